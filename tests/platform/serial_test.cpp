/*
 * Checks where the device serial comes from: an explicit setting wins over an environment
 * variable, which wins over digits derived from the machine id, and without an id there is still a
 * stable fallback. The fixture clears the variable and points the reader at a temporary id file,
 * so the values of the machine running the tests play no part. Setting, path and variable are
 * process-wide, so they are reset after each test.
 */
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class Serial : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *env = std::getenv("BRIVANE_SERIAL");
        // Kept apart from the saved text because an unset variable and an empty one must be
        // restored differently.
        had_env_ = env != nullptr;
        if (had_env_) saved_env_ = env;
        unsetenv("BRIVANE_SERIAL");
        char tmpl[] = "/tmp/brivane_serial_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique file name is needed; write_id opens the file again by its path.
        close(fd);
        id_path_ = tmpl;
        write_id("0123456789abcdef0123456789abcdef\n");
        platform_set_machine_id_path(id_path_.c_str());
    }
    void TearDown() override {
        platform_set_serial_setting(nullptr);
        platform_set_machine_id_path(nullptr);
        std::remove(id_path_.c_str());
        if (had_env_)
            setenv("BRIVANE_SERIAL", saved_env_.c_str(), 1);
        else
            unsetenv("BRIVANE_SERIAL");
    }
    void write_id(const char *text) {
        std::FILE *f = std::fopen(id_path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    static std::string read() {
        // Room for 15 characters and the terminator; the returned length leaves the terminator
        // out.
        char buf[16];
        int n = platform_read_serial(buf, sizeof buf);
        EXPECT_GT(n, 0);
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
        return buf;
    }
    std::string id_path_;

  private:
    bool had_env_ = false;
    std::string saved_env_;
};

// An empty string passes too, so the tests check the length separately.
bool all_digits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

TEST_F(Serial, SettingThenEnvironmentThenMachineId) {
    std::string from_id = read();
    EXPECT_EQ(from_id.size(), 15u);
    EXPECT_TRUE(all_digits(from_id)) << from_id;
    char direct[16];
    platform_serial_from_machine_id("0123456789abcdef0123456789abcdef", direct);
    EXPECT_EQ(from_id, direct);

    setenv("BRIVANE_SERIAL", "ENV0000000000001", 1); // 16 characters: cut to 15
    EXPECT_EQ(read(), "ENV000000000000");
    platform_set_serial_setting("353000000000042");
    EXPECT_EQ(read(), "353000000000042");

    // Unusable values are ignored, not taken.
    platform_set_serial_setting("has space");
    EXPECT_EQ(read(), "ENV000000000000");
    setenv("BRIVANE_SERIAL", "", 1);
    EXPECT_EQ(read(), from_id);
    setenv("BRIVANE_SERIAL", "tab\there", 1);
    EXPECT_EQ(read(), from_id);

    // One byte too few for 15 characters and the terminator: the read fails instead of shortening
    // the serial.
    char small[15];
    EXPECT_EQ(platform_read_serial(small, sizeof small), -1);
    EXPECT_EQ(platform_read_serial(nullptr, 16), -1);
}

TEST_F(Serial, MachineIdDigitsAreStableAndDifferPerMachine) {
    char a[16], b[16], again[16];
    platform_serial_from_machine_id("0123456789abcdef0123456789abcdef", a);
    platform_serial_from_machine_id("fedcba9876543210fedcba9876543210", b);
    platform_serial_from_machine_id("0123456789abcdef0123456789abcdef", again);
    EXPECT_STREQ(a, again);
    EXPECT_STRNE(a, b);
    EXPECT_TRUE(all_digits(b));
    EXPECT_EQ(std::strlen(b), 15u);
}

TEST_F(Serial, WithoutAnyMachineIdTheSerialIsStillFifteenDigits) {
    std::remove(id_path_.c_str());
    std::string s = read();
    EXPECT_EQ(s.size(), 15u);
    EXPECT_TRUE(all_digits(s));
    // An empty id file has to give the same serial as a missing one.
    write_id("");
    EXPECT_EQ(read(), s);
}

} // namespace
