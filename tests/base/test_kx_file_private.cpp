// Private one-image replacement of a file: a fresh "<name>.tmp" with mode 0600
// that never follows a link, synced and moved over the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/kx_file.h"
#include "test_support.h"

namespace {

// Uses lstat, so a link left at the path reports its own mode and not its target's. The failure
// value has bits outside 07777, so it can't be mistaken for a real mode.
u32 mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

class FilePrivate : public ::testing::Test {
  protected:
    // Names handed to kx_fs_replace_private are relative to this program directory; host() gives
    // the absolute path of the same file for checking.
    void SetUp() override {
        dir_ = make_temp_dir("kx_file_private_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
    }
    void TearDown() override {
        // Cleared before the removal, so the setting never names a directory that is gone.
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    std::string host(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(FilePrivate, NewAndExistingFilesBecomeTheImageWithOwnerOnlyMode) {
    const std::string image = "a=1\nb=2\n";
    ASSERT_EQ(kx_fs_replace_private("secret.cfg", image.data(), (u32)image.size()), 0);
    EXPECT_EQ(read_host(host("secret.cfg")), image);
    EXPECT_EQ(mode_of(host("secret.cfg")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(host("secret.cfg.tmp")));

    // A file readable by everyone, and a stale ".tmp" of a crashed save.
    write_host(host("open.cfg"), "old contents that are longer than the new ones\n");
    // Set explicitly because the umask affects the mode a new file gets.
    chmod(host("open.cfg").c_str(), 0644);
    write_host(host("open.cfg.tmp"), "half a save");
    // Were the stale file reused with its mode, the move would carry 0666 over to open.cfg.
    chmod(host("open.cfg.tmp").c_str(), 0666);
    ASSERT_EQ(kx_fs_replace_private("open.cfg", "x=y\n", 4), 0);
    // The exact match also rules out a tail of the longer old contents.
    EXPECT_EQ(read_host(host("open.cfg")), "x=y\n");
    EXPECT_EQ(mode_of(host("open.cfg")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(host("open.cfg.tmp")));

    // An empty image is an empty file.
    ASSERT_EQ(kx_fs_replace_private("open.cfg", nullptr, 0), 0);
    // Null data is accepted here because the length is 0; with length 3 it is INVALID_ARGUMENT, as
    // the failure table below expects.
    EXPECT_EQ(read_host(host("open.cfg")), "");
}

// A ".tmp" planted as a link never carries the image anywhere else.
TEST_F(FilePrivate, LinkInPlaceOfTheTemporaryFileIsNotFollowed) {
    write_host(host("victim"), "untouched");
    ASSERT_EQ(symlink(host("victim").c_str(), host("s.cfg.tmp").c_str()), 0);
    // This link dangles: a create that followed it would make "nowhere", while the first link
    // would overwrite an existing file.
    ASSERT_EQ(symlink(host("nowhere").c_str(), host("t.cfg.tmp").c_str()), 0);
    ASSERT_EQ(kx_fs_replace_private("s.cfg", "k=v\n", 4), 0);
    ASSERT_EQ(kx_fs_replace_private("t.cfg", "k=v\n", 4), 0);
    EXPECT_EQ(read_host(host("victim")), "untouched");
    EXPECT_FALSE(std::filesystem::exists(host("nowhere")));
    EXPECT_EQ(read_host(host("s.cfg")), "k=v\n");
    // On Linux a symlink's own mode is 0777, so 0600 also shows that the link itself was not moved
    // into place.
    EXPECT_EQ(mode_of(host("s.cfg")), 0600u);
    EXPECT_EQ(mode_of(host("t.cfg")), 0600u);
}

TEST_F(FilePrivate, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    std::filesystem::create_directory(host("dir.cfg"));
    // Gives the directory content whose survival is checked after the loop.
    write_host(host("dir.cfg/inside"), "kept");
    struct {
        const char *path;
        const void *data;
        u32 len;
        i32 expected;
    } cases[] = {
        {"missing/dir/a.cfg", "x", 1, KX_FILE_ERR_PATH_NOT_FOUND},
        {"dir.cfg", "x", 1, KX_FILE_ERR_ACCESS_DENIED}, // a directory is never replaced
        {"b.cfg", nullptr, 3, INVALID_ARGUMENT},
        {nullptr, "x", 1, INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kx_fs_replace_private(c.path, c.data, c.len), c.expected)
            << (c.path ? c.path : "null");
        // A null path can't be joined into a string, so that case checks only the return code.
        if (c.path) {
            EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + c.path + ".tmp")) << c.path;
        }
    }
    EXPECT_EQ(read_host(host("dir.cfg/inside")), "kept");
    // The rejected null image must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(host("b.cfg")));
}

} // namespace
