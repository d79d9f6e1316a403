// A settings store that holds secrets: every way the store reaches its file
// (the save of a new key, an explicit save, the save at uninit) leaves the
// file readable by its owner only, with the same bytes as a plain save.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "test_support.h"

namespace {

u32 mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

class CfgPrivateStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kx_list_pool_init(), 0);
        dir_ = make_temp_dir("kx_cfg_private_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
    }
    void TearDown() override {
        if (store_.slab != nullptr) kx_cfg_store_uninit(&store_);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    std::string file() const { return dir_ + "/secret.cfg"; }
    std::string dir_;
    kx_cfg_store store_{};
};

TEST_F(CfgPrivateStore, EverySaveKeepsTheFileOwnerOnly) {
    // A file left readable by everyone by an earlier version.
    write_host(file(), "user=me\n");
    chmod(file().c_str(), 0644);
    ASSERT_EQ(kx_cfg_store_init(&store_, 16, 1, "secret.cfg"), 0);
    store_.private_file = 1;
    ASSERT_EQ(kx_cfg_store_load(&store_), 0);

    // A new key is saved at once by the setter.
    ASSERT_EQ(kx_cfg_store_set_string(&store_, "password", "hunter2"), 0);
    EXPECT_EQ(read_host(file()), "user=me\npassword=hunter2\n");
    EXPECT_EQ(mode_of(file()), 0600u);

    chmod(file().c_str(), 0644);
    ASSERT_EQ(kx_cfg_store_put_string(&store_, "user", "you", nullptr), 0);
    ASSERT_EQ(kx_cfg_store_save(&store_), 0);
    EXPECT_EQ(read_host(file()), "user=you\npassword=hunter2\n");
    EXPECT_EQ(mode_of(file()), 0600u);

    chmod(file().c_str(), 0644);
    ASSERT_EQ(kx_cfg_store_put_string(&store_, "password", "other", nullptr), 0);
    ASSERT_EQ(kx_cfg_store_uninit(&store_), 0);
    EXPECT_EQ(read_host(file()), "user=you\npassword=other\n");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file() + ".tmp"), 0xFFFFFFFFu);
}

} // namespace
