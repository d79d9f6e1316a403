// eMule task creation through the engine's API: the link, the folder, the
// user's name and a second task for the same file.
#include <gtest/gtest.h>

#include <string>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "engine/task_manager.h"
#include "peer/emule/emule_task.h"
#include "test_support.h"

namespace {

class EmuleTaskCreate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("emule_task_") + "/";
        // Folders are taken under the program's directory.
        kx_file_set_program_dir(dir_.c_str());
        ASSERT_EQ(engine_init(nullptr), 0);
    }
    void TearDown() override {
        engine_uninit();
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    i32 create(const std::string &link, const char *name, u32 *id, const std::string &dir = "") {
        // The engine's file layer takes '\\' as the separator.
        std::string d = dir.empty() ? dir_ : dir;
        for (char &ch : d)
            if (ch == '/') ch = '\\';
        u32 name_len = name ? (u32)std::string(name).size() : 0;
        return engine_create_emule_task(link.c_str(), (u32)link.size(), d.c_str(), (u32)d.size(),
                                        name, name_len, id);
    }
    std::string file_name(u32 id) {
        char buf[256] = {};
        i32 len = sizeof buf;
        if (engine_get_task_file_name(id, buf, &len) != 0) return "<none>";
        return buf;
    }
    std::string dir_;
};

std::string link_for(const char *name, char digit) {
    return std::string("ed2k://|file|") + name + "|1000|" + std::string(32, digit) + "|/";
}

TEST_F(EmuleTaskCreate, LinkFolderNameAndDuplicateAreChecked) {
    u32 id = 0;
    ASSERT_EQ(create(link_for("a.bin", '1'), nullptr, &id), 0);
    EXPECT_EQ(file_name(id), "a.bin");
    u32 other = 0;
    const struct {
        const char *what;
        std::string link;
        const char *name;
        std::string dir;
        i32 code;
    } refused[] = {
        {"same ed2k hash", link_for("b.bin", '1'), nullptr, "", DT_ERR_ORIGIN_RESOURCE_EXIST},
        {"not a link", "ed2k://|file|x|0|" + std::string(32, '2') + "|/", nullptr, "",
         EMULE_ERR_BAD_LINK},
        {"a name of nothing", link_for("%2E%2E", '3'), nullptr, "", EMULE_ERR_BAD_LINK},
        {"no such folder", link_for("c.bin", '4'), nullptr, dir_ + "missing/",
         DT_ERR_INVALID_FILE_PATH},
        {"user name ..", link_for("d.bin", '5'), "..", "", DT_ERR_INVALID_FILE_NAME},
    };
    for (const auto &c : refused)
        EXPECT_EQ(create(c.link, c.name, &other, c.dir), c.code) << c.what;
    // The user's name follows the link's rules: no step out of the folder.
    ASSERT_EQ(create(link_for("e.bin", '6'), "..\\..\\evil.bin", &other), 0);
    EXPECT_EQ(file_name(other), ".._.._evil.bin");
    ASSERT_EQ(create(link_for("..%2F..%5Cf.bin", '7'), nullptr, &other), 0);
    EXPECT_EQ(file_name(other), "..%2F.._f.bin");
    // A file of another size at the final name: the download goes beside it.
    write_host(dir_ + "g.bin", "a file of the user's");
    ASSERT_EQ(create(link_for("g.bin", '8'), nullptr, &other), 0);
    EXPECT_EQ(file_name(other), "g_1.bin");
    EXPECT_EQ(read_host(dir_ + "g.bin"), "a file of the user's");
}

// "emule.enable_bt_download" is read once, at the engine's start.
TEST(EmuleTaskSwitch, DownloadsOffAnswer20483) {
    ASSERT_EQ(engine_memory_init(), 0);
    std::string dir = make_temp_dir("emule_off_") + "/";
    kx_file_set_program_dir(dir.c_str());
    const engine_start_setting off[] = {{"emule.enable_bt_download", "0"}};
    engine_set_start_settings(off, 1);
    ASSERT_EQ(engine_init(nullptr), 0);
    std::string d = dir;
    for (char &ch : d)
        if (ch == '/') ch = '\\';
    std::string link = link_for("x.bin", '9');
    u32 id = 0;
    EXPECT_EQ(engine_create_emule_task(link.c_str(), (u32)link.size(), d.c_str(), (u32)d.size(),
                                       nullptr, 0, &id),
              EMULE_ERR_DOWNLOAD_OFF);
    engine_uninit();
    engine_set_start_settings(nullptr, 0);
    // The next start reads the default again.
    ASSERT_EQ(engine_init(nullptr), 0);
    EXPECT_EQ(engine_create_emule_task(link.c_str(), (u32)link.size(), d.c_str(), (u32)d.size(),
                                       nullptr, 0, &id),
              0);
    engine_uninit();
    kx_file_set_program_dir(nullptr);
    remove_temp_dir(dir);
}

} // namespace
