// The manifest by which the browser finds the host: written whole, naming the
// host's absolute path and the extension, and removed again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bho/bho_json.h"
#include "bho/bho_register.h"
#include "test_support.h"

namespace {

TEST(bho_register, writes_and_removes_the_manifest) {
    std::string home = make_temp_dir("brivane-bho-home-");
    std::string why;
    std::string host = "/opt/b \"q\"/brivane_bho_host";
    ASSERT_EQ(bho_register(home, host, &why), 0) << why;
    std::string path = home + "/.mozilla/native-messaging-hosts/brivane_bho.json";
    EXPECT_EQ(bho_manifest_path(home), path);
    std::string text = read_host(path);
    EXPECT_NE(text.find("\"name\": \"brivane_bho\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"path\": \"/opt/b \\\"q\\\"/brivane_bho_host\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"type\": \"stdio\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"allowed_extensions\": [\"bho@brivane\"]"), std::string::npos) << text;
    EXPECT_FALSE(host_exists(path + ".tmp"));

    // Again over the old one, then away; away once more is no error.
    ASSERT_EQ(bho_register(home, "/other/brivane_bho_host", &why), 0) << why;
    EXPECT_NE(read_host(path).find("/other/brivane_bho_host"), std::string::npos);
    EXPECT_EQ(bho_unregister(home, &why), 0) << why;
    EXPECT_FALSE(host_exists(path));
    EXPECT_EQ(bho_unregister(home, &why), 0) << why;

    EXPECT_EQ(bho_register(home, "relative/host", &why), 1);
    EXPECT_EQ(bho_register("", "/h", &why), 1);
    remove_temp_dir(home);
    // A home where the folder cannot be made.
    home = make_temp_dir("brivane-bho-home-");
    write_host(home + "/.mozilla", "a file");
    EXPECT_EQ(bho_register(home, host, &why), 1);
    EXPECT_NE(why.find(".mozilla"), std::string::npos) << why;
    remove_temp_dir(home);
}

} // namespace
