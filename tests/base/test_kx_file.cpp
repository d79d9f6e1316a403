// File layer: normalising, where inside paths land on the host, directories,
// growth, full volumes, moves that never replace, sizes of missing files, free
// space and the file-name checks (by GBK character).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kx_file.h"
#include "test_support.h"

namespace {

// Two GBK characters whose trail bytes are '\' (0x5C) and '|' (0x7C).
const char kTrailBackslash[] = "\x95\x5C"; // U+661E
const char kTrailBar[] = "\x95\x7C";       // U+6650

bool host_is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A temporary program directory and device root for every test.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = make_temp_dir("kx_file_");
        ASSERT_FALSE(tmp_.empty());
        prog_ = tmp_ + "/prog";
        root_ = tmp_ + "/device";
        ASSERT_EQ(mkdir(prog_.c_str(), 0755), 0);
        kx_file_set_program_dir(prog_.c_str());
        kx_file_set_device_root(root_.c_str());
    }
    void TearDown() override {
        kx_file_set_program_dir(nullptr);
        kx_file_set_device_root(nullptr);
        kx_file_set_free_space_fn(nullptr);
        remove_temp_dir(tmp_);
    }
    // The inside form of the program's directory, ending in '\'.
    std::string prog_inside() {
        char buf[KX_PATH_MAX];
        EXPECT_EQ(kx_file_program_dir(buf, sizeof(buf)), 0);
        return buf;
    }
    std::string tmp_, prog_, root_;
};

TEST(FilePath, NormalizeTable) {
    struct Case {
        std::string in;
        std::string out;
        bool dir;
    };
    const std::string bs(kTrailBackslash), bar(kTrailBar);
    const Case cases[] = {
        {"a//b\\\\c", "a\\b\\c", false},
        {"./download.cfg", ".\\download.cfg", false},
        {"\\My Documents//x\\", "\\My Documents\\x\\", false},
        {"dir", "dir\\", true},
        {"dir\\", "dir\\", true},
        {"a/b//", "a\\b\\", true},
        {"", "", false},
        // A trail byte 0x5C is no separator: it neither collapses with the
        // real separator after it nor turns into '\' on its own.
        {"a\\" + bs + "\\\\b", "a\\" + bs + "\\b", false},
        {"a/" + bs + "/" + bar, "a\\" + bs + "\\" + bar, false},
        {bs, bs + "\\", true},
        // UTF-8 "下载" arrives as the same text in GBK.
        {"d/\xE4\xB8\x8B\xE8\xBD\xBD", "d\\\xCF\xC2\xD4\xD8", false},
        // Big5 "下載" (A4 55 is no GBK code) arrives as the same text in GBK.
        {"d/\xA4\x55\xB8\xFC", "d\\\xCF\xC2\xDD\x64", false},
    };
    for (const Case &c : cases) {
        char out[KX_PATH_MAX];
        u32 len = 99;
        i32 err = c.dir ? kx_path_normalize_dir(c.in.c_str(), out, sizeof(out), &len)
                        : kx_path_normalize(c.in.c_str(), out, sizeof(out), &len);
        EXPECT_EQ(err, 0) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
        EXPECT_EQ(len, c.out.size()) << c.in;
    }
}

TEST(FilePath, EndsWithSeparatorReadsGbkCharacters) {
    const std::string bs(kTrailBackslash);
    struct Case {
        std::string text;
        u32 len;
        bool want;
    } cases[] = {
        {"dir\\", 4, true},
        {"dir/", 4, true},
        {"dir", 3, false},
        {"", 0, false},
        {"\\", 1, true},
        {"dir\\x", 4, true}, // only the first len bytes count
        {"dir\\x", 5, false},
        // A name ending in a character whose trail byte is 0x5C has no separator;
        // a separator after it does; a lone lead byte at the end is no separator.
        {"dir\\" + bs, 6, false},
        {bs, 2, false},
        {bs + "\\", 3, true},
        {"d\\\\" + bs + "/", 6, true},
        {"a\\\x95", 3, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kx_path_ends_with_separator(c.text.c_str(), c.len), c.want) << c.text;
    EXPECT_FALSE(kx_path_ends_with_separator(nullptr, 4));
}

TEST(FilePath, NormalizeRefusals) {
    char out[16];
    u32 len = 0;
    EXPECT_EQ(kx_path_normalize(nullptr, out, sizeof(out), &len), INVALID_ARGUMENT);
    EXPECT_EQ(kx_path_normalize("a", nullptr, sizeof(out), &len), INVALID_ARGUMENT);
    EXPECT_EQ(kx_path_normalize("a", out, sizeof(out), nullptr), INVALID_ARGUMENT);

    std::string longest(KX_PATH_MAX - 1, 'x'), too_long(KX_PATH_MAX, 'x');
    char big[KX_PATH_MAX];
    EXPECT_EQ(kx_path_normalize(longest.c_str(), big, sizeof(big), &len), 0);
    EXPECT_EQ(len, KX_PATH_MAX - 1);
    EXPECT_EQ(kx_path_normalize(too_long.c_str(), big, sizeof(big), &len), INVALID_ARGUMENT);

    // The result and its NUL must fit; a directory needs room for its '\'.
    EXPECT_EQ(kx_path_normalize("0123456789abcde", out, sizeof(out), &len), 0);
    EXPECT_EQ(kx_path_normalize("0123456789abcdef", out, sizeof(out), &len), KX_PATH_OVERFLOW);
    EXPECT_EQ(kx_path_normalize_dir("0123456789abcde", out, sizeof(out), &len), KX_PATH_OVERFLOW);
    EXPECT_EQ(kx_path_normalize_dir("0123456789abcd", out, sizeof(out), &len), 0);
    EXPECT_STREQ(out, "0123456789abcd\\");
    EXPECT_EQ(kx_path_normalize_dir("", out, sizeof(out), &len), KX_PATH_OVERFLOW);
    // A GBK character is never split by the end of the buffer.
    char two[3];
    EXPECT_EQ(kx_path_normalize((std::string("a") + kTrailBar).c_str(), two, sizeof(two), &len),
              KX_PATH_OVERFLOW);
}

TEST_F(FileTest, InsidePathsLandOnTheHost) {
    struct Case {
        std::string inside;
        std::string host;
    };
    const Case cases[] = {
        {"download.cfg", prog_ + "/download.cfg"},
        {".\\download.cfg", prog_ + "/download.cfg"},
        {"a\\b", prog_ + "/a/b"},
        {"\\My Documents\\x.mp3", root_ + "/My Documents/x.mp3"},
        {"\\Storage Card\\dl\\", root_ + "/Storage Card/dl/"},
        {"C:\\y", root_ + "/y"},
        {prog_inside() + "z", prog_ + "/z"},
        {"\\My Documents\\\xCF\xC2\xD4\xD8", root_ + "/My Documents/\xE4\xB8\x8B\xE8\xBD\xBD"},
        {std::string("\\") + kTrailBackslash, root_ + "/\xE6\x98\x9E"},
    };
    for (const Case &c : cases) {
        char host[4096];
        EXPECT_EQ(kx_file_host_path(c.inside.c_str(), host, sizeof(host)), 0) << c.inside;
        EXPECT_EQ(std::string(host), c.host) << c.inside;
    }
    // A device root given as a host path passes through unchanged.
    std::string root_inside = root_;
    for (char &ch : root_inside)
        if (ch == '/') ch = '\\';
    char host[4096];
    EXPECT_EQ(kx_file_host_path((root_inside + "\\q").c_str(), host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), root_ + "/q");
}

// A program directory or device root whose name holds a character outside
// GBK has no inside form; relative and phone paths still land under it, the
// host prefix joined as host bytes.
TEST_F(FileTest, DirectoriesOutsideGbkStillTakeRelativePaths) {
    for (const char *name : {"bj\xC3\xB6rn", "ni\xC3\xB1o", "s\xC3\xB8ren", "\xC3\xA5sa"}) {
        SCOPED_TRACE(name);
        std::string prog = tmp_ + "/" + name, root = prog + "-device";
        ASSERT_EQ(mkdir(prog.c_str(), 0755), 0);
        kx_file_set_program_dir(prog.c_str());
        kx_file_set_device_root(root.c_str());
        kx_file_handle h = KX_FILE_INVALID;
        ASSERT_EQ(kx_fs_open("ovk.cfg", 0, &h), 0);
        kx_file_close(h);
        EXPECT_TRUE(host_exists(prog + "/ovk.cfg"));
        ASSERT_EQ(kx_tm_file_open(".\\dl.tmp", 0, &h), 0);
        kx_file_close(h);
        EXPECT_TRUE(host_exists(prog + "/dl.tmp"));
        EXPECT_EQ(kx_fs_mkdirs("cache\\\xCF\xC2\xD4\xD8"), 0);
        EXPECT_TRUE(host_is_dir(prog + "/cache/\xE4\xB8\x8B\xE8\xBD\xBD"));
        const std::pair<std::string, std::string> cases[] = {
            {"a\\b", prog + "/a/b"},
            {prog_inside() + "z", prog + "/z"},
            {"\\My Documents\\x", root + "/My Documents/x"},
        };
        for (const auto &c : cases) {
            char host[4096];
            EXPECT_EQ(kx_file_host_path(c.first.c_str(), host, sizeof(host)), 0) << c.first;
            EXPECT_EQ(std::string(host), c.second);
        }
        u32 kb = 0;
        EXPECT_EQ(kx_fs_get_free_disk("ovk.cfg", &kb), 0);
    }
}

// A ".." component would climb out of the device root (or the program's
// directory) onto the rest of the host, where a phone path never reaches: such
// a path is refused as an invalid name and nothing is made. Names that merely
// contain dots are ordinary names.
TEST_F(FileTest, ParentComponentsNeverLeaveTheDeviceRoot) {
    ASSERT_EQ(kx_fs_mkdir("\\My Documents"), 0);
    const std::string refused[] = {
        "\\My Documents\\..\\..\\escaped.txt",
        "\\..\\escaped.txt",
        "C:\\..\\escaped.txt",
        "..\\escaped.txt",
        "cache\\..\\..\\escaped.txt",
        "\\My Documents\\..",
    };
    for (const std::string &path : refused) {
        char host[4096];
        EXPECT_EQ(kx_file_host_path(path.c_str(), host, sizeof(host)), KX_FILE_ERR_INVALID_NAME)
            << path;
        kx_file_handle h = KX_FILE_INVALID;
        EXPECT_EQ(kx_fs_open(path.c_str(), 0, &h), KX_FILE_ERR_INVALID_NAME) << path;
        EXPECT_EQ(h, KX_FILE_INVALID);
        EXPECT_EQ(kx_file_open(path.c_str(), 0, &h), KX_FILE_ERR_INVALID_NAME) << path;
        EXPECT_EQ(kx_tm_file_open(path.c_str(), 0, &h), KX_FILE_ERR_INVALID_NAME) << path;
        EXPECT_EQ(kx_fs_exist(path.c_str()), 0) << path;
    }
    EXPECT_FALSE(host_exists(tmp_ + "/escaped.txt"));
    EXPECT_FALSE(host_exists(tmp_ + "/../escaped.txt"));

    const std::pair<std::string, std::string> ordinary[] = {
        {"\\My Documents\\...", root_ + "/My Documents/..."},
        {"\\My Documents\\..x", root_ + "/My Documents/..x"},
        {"\\My Documents\\x..", root_ + "/My Documents/x.."},
    };
    for (const auto &o : ordinary) {
        char host[4096];
        EXPECT_EQ(kx_file_host_path(o.first.c_str(), host, sizeof(host)), 0) << o.first;
        EXPECT_EQ(std::string(host), o.second);
    }
}

// A program directory or device root given as a relative path (an environment
// setting) is taken from the current directory once, not stacked on itself.
TEST_F(FileTest, RelativeSettingsOfTheDirectoriesAreMadeAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmp_.c_str()), 0);
    kx_file_set_program_dir("prog/");
    kx_file_set_device_root("./sub/../device");
    char host[4096];
    EXPECT_EQ(kx_file_host_path("x.cfg", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), prog_ + "/x.cfg");
    EXPECT_EQ(kx_file_host_path("\\My Documents\\y", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), root_ + "/My Documents/y");
    kx_file_handle h = KX_FILE_INVALID;
    EXPECT_EQ(kx_fs_open("x.cfg", 0, &h), 0);
    kx_file_close(h);
    EXPECT_TRUE(host_exists(prog_ + "/x.cfg"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileTest, OpenCreatesAndRoundTripsThroughTheFrontEnd) {
    kx_file_handle h = KX_FILE_INVALID;
    ASSERT_EQ(kx_fs_open("./download.cfg", 0, &h), 0);
    u32 done = 0;
    ASSERT_EQ(kx_file_write(h, "hello", 5, &done), 0);
    EXPECT_EQ(done, 5u);
    ASSERT_EQ(kx_file_write_at(h, "J", 1, 0, 0, &done), 0);
    u64 size = 0;
    EXPECT_EQ(kx_file_get_size(h, &size), 0);
    EXPECT_EQ(size, 5u);
    char buf[8] = {};
    EXPECT_EQ(kx_file_read_at(h, buf, 8, 1, 0, &done), 0);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(kx_file_read(h, buf, 8, &done), 0);
    EXPECT_EQ(done, 0u) << "the position follows the positioned read";
    EXPECT_EQ(kx_file_seek(h, 0, 0), 0);
    EXPECT_EQ(kx_file_read(h, buf, 8, &done), 0);
    EXPECT_EQ(std::string(buf, done), "Jello");
    EXPECT_EQ(kx_file_close(h), 0);
    EXPECT_EQ(read_host(prog_ + "/download.cfg"), "Jello");

    // A UTF-8 name is stored as UTF-8 on disk, whichever form the caller used.
    ASSERT_EQ(kx_fs_mkdir("\\My Documents"), 0);
    ASSERT_EQ(kx_fs_open("\\My Documents/\xE4\xB8\x8B\xE8\xBD\xBD.txt", 0, &h), 0);
    kx_file_close(h);
    EXPECT_TRUE(host_exists(root_ + "/My Documents/\xE4\xB8\x8B\xE8\xBD\xBD.txt"));
    EXPECT_EQ(kx_fs_exist("\\My Documents\\\xCF\xC2\xD4\xD8.txt"), 1);
}

TEST_F(FileTest, DirectoriesNestedUnderTheDeviceRoot) {
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/Storage Card").c_str(), 0755), 0);
    EXPECT_EQ(kx_fs_mkdir("\\Storage Card\\a\\b\\c"), 0);
    EXPECT_TRUE(host_is_dir(root_ + "/Storage Card/a/b/c"));
    EXPECT_EQ(kx_fs_mkdir("\\Storage Card\\a\\b\\c"), 0) << "an existing directory";
    EXPECT_EQ(kx_fs_mkdirs("/Storage Card/x//y/z/"), 0);
    EXPECT_TRUE(host_is_dir(root_ + "/Storage Card/x/y/z"));
    // Missing parents below the root itself, and the parent of a file path.
    EXPECT_EQ(kx_dir_create_parents("\\p\\q\\file.txt"), 0);
    EXPECT_TRUE(host_is_dir(root_ + "/p/q"));
    EXPECT_FALSE(host_exists(root_ + "/p/q/file.txt"));
    EXPECT_EQ(kx_dir_create("\\Storage Card\\a"), 0);
    EXPECT_EQ(kx_dir_create("\\none\\deeper"), KX_FILE_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(kx_dir_create_parents("nosep"), KX_DIR_NO_SEPARATOR);
    EXPECT_EQ(kx_dir_create_all("\\all\\the\\way"), 0);
    EXPECT_TRUE(host_is_dir(root_ + "/all/the/way"));
    // Relative directories belong to the program's directory.
    EXPECT_EQ(kx_fs_mkdir("cache\\img"), 0);
    EXPECT_TRUE(host_is_dir(prog_ + "/cache/img"));
    // A GBK trail byte 0x5C inside a directory name does not split it.
    EXPECT_EQ(kx_fs_mkdir((std::string("\\Storage Card\\") + kTrailBackslash + "x").c_str()), 0);
    EXPECT_TRUE(host_is_dir(root_ + "/Storage Card/\xE6\x98\x9Ex"));

    // A file in the way is not a directory.
    write_host(root_ + "/Storage Card/file", "x");
    EXPECT_EQ(kx_dir_create("\\Storage Card\\file"), KX_FILE_ERR_ALREADY_EXISTS);
    EXPECT_NE(kx_fs_mkdir("\\Storage Card\\file"), 0);

    EXPECT_EQ(kx_fs_rmdir("\\Storage Card\\a"), KX_FILE_ERR_DIR_NOT_EMPTY);
    EXPECT_EQ(kx_fs_rmdir("\\Storage Card\\a\\b\\c"), 0);
    EXPECT_FALSE(host_exists(root_ + "/Storage Card/a/b/c"));
    write_host(root_ + "/Storage Card/a/b/f", "data");
    EXPECT_EQ(kx_fs_rmtree("\\Storage Card\\a"), 0);
    EXPECT_FALSE(host_exists(root_ + "/Storage Card/a"));
    EXPECT_EQ(kx_fs_rmtree("\\Storage Card\\a"), KX_FILE_ERR_NOT_FOUND);
}

// A tree delete whose path comes out empty or as a root ("" joined with an empty
// folder name, "\", "C:\") must not wipe the program's directory (its settings
// and stores) or the whole device; everything below them can still go.
TEST_F(FileTest, TreeDeleteNeverTakesTheProgramDirectoryOrTheDeviceRoot) {
    write_host(prog_ + "/ovk.cfg", "a=1\n");
    ASSERT_EQ(kx_fs_mkdirs("\\My Documents\\dl"), 0);
    write_host(root_ + "/My Documents/dl/f", "data");
    const std::string parent = tmp_; // holds both the program's directory and the root
    const std::pair<std::string, i32> refused[] = {
        {"", KX_FILE_ERR_ACCESS_DENIED},
        {".", KX_FILE_ERR_ACCESS_DENIED},
        {".\\", KX_FILE_ERR_ACCESS_DENIED},
        {"/", KX_FILE_ERR_ACCESS_DENIED},
        {"\\", KX_FILE_ERR_ACCESS_DENIED},
        {"\\.", KX_FILE_ERR_ACCESS_DENIED},
        {"C:\\", KX_FILE_ERR_ACCESS_DENIED},
        {prog_inside(), KX_FILE_ERR_ACCESS_DENIED},
        // Climbing to a parent is no path at all.
        {"..", KX_FILE_ERR_INVALID_NAME},
        {"\\..", KX_FILE_ERR_INVALID_NAME},
        {"cache\\..", KX_FILE_ERR_INVALID_NAME},
    };
    for (const auto &[path, err] : refused) {
        EXPECT_EQ(kx_fs_rmtree(path.c_str()), err) << "'" << path << "'";
        EXPECT_EQ(read_host(prog_ + "/ovk.cfg"), "a=1\n") << "'" << path << "'";
        EXPECT_EQ(read_host(root_ + "/My Documents/dl/f"), "data") << "'" << path << "'";
    }
    kx_file_set_device_root("/");
    std::string parent_inside = parent;
    for (char &ch : parent_inside)
        if (ch == '/') ch = '\\';
    EXPECT_EQ(kx_fs_rmtree(parent_inside.c_str()), KX_FILE_ERR_ACCESS_DENIED)
        << "a directory that holds the program's directory";
    EXPECT_EQ(read_host(prog_ + "/ovk.cfg"), "a=1\n");
    kx_file_set_device_root(root_.c_str());
    EXPECT_EQ(kx_fs_rmtree("\\My Documents"), 0);
    EXPECT_FALSE(host_exists(root_ + "/My Documents"));
    EXPECT_TRUE(host_is_dir(root_));
}

TEST_F(FileTest, GrowsInStepsOfOneMegabyteKeepingData) {
    kx_file_handle h = KX_FILE_INVALID;
    ASSERT_EQ(kx_fs_open("grow.bin", 0, &h), 0);
    u32 done = 0;
    ASSERT_EQ(kx_file_write_at(h, "abc", 3, 0, 0, &done), 0);
    u64 size = 0; // the caller's idea of the size; the bytes already there stay
    const u64 target = 2621440;
    const u64 steps[] = {1048576, 2097152, 2621440};
    for (u64 expect : steps) {
        ASSERT_EQ(kx_file_grow(h, (u32)target, (u32)(target >> 32), &size), 0);
        EXPECT_EQ(size, expect);
        u64 real = 0;
        EXPECT_EQ(kx_file_get_size(h, &real), 0);
        EXPECT_EQ(real, expect);
    }
    EXPECT_EQ(kx_file_grow(h, (u32)target, 0, &size), 0);
    EXPECT_EQ(size, target) << "a reached target does nothing";
    EXPECT_EQ(kx_file_grow(h, 10, 0, &size), 0);
    EXPECT_EQ(size, target) << "a smaller target never shrinks or writes";
    char buf[3];
    EXPECT_EQ(kx_file_read_at(h, buf, 3, 0, 0, &done), 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    struct stat st;
    ASSERT_EQ(stat((prog_ + "/grow.bin").c_str(), &st), 0);
    EXPECT_GE((u64)st.st_blocks * 512, target) << "space is reserved, not a hole";
    kx_file_close(h);

    // The task manager's instance grows the same way.
    ASSERT_EQ(kx_tm_file_open("./grow2.bin", 0, &h), 0);
    size = 0;
    EXPECT_EQ(kx_tm_file_grow(h, 1500000, 0, &size), 0);
    EXPECT_EQ(size, 1048576u);
    EXPECT_EQ(kx_tm_file_grow(h, 1500000, 0, &size), 0);
    EXPECT_EQ(size, 1500000u);
    kx_file_close(h);
}

TEST_F(FileTest, FullDeviceIsAnError) {
    // With the device root at "/", the phone path \dev\full is the host's /dev/full.
    kx_file_set_device_root("/");
    kx_file_handle h = KX_FILE_INVALID;
    ASSERT_EQ(kx_file_open("\\dev\\full", 0, &h), 0);
    u32 done = 77;
    EXPECT_EQ(kx_file_write(h, "0123456789", 10, &done), KX_FILE_ERR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    done = 77;
    EXPECT_EQ(kx_file_write_at(h, "0123456789", 10, 0, 0, &done), KX_FILE_ERR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    char buffer[16];
    u32 used = 10;
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(kx_file_write_buffered(h, buffer, sizeof(buffer), &used, "0123456789", 10),
              KX_FILE_ERR_DISK_FULL);
    EXPECT_EQ(used, 10u) << "the buffered bytes are not lost on a failed flush";
    kx_file_close(h);
}

TEST_F(FileTest, BufferedWriteTable) {
    struct Case {
        u32 used;  // bytes already in the 2048-byte buffer
        u32 len;   // bytes appended
        u32 file;  // bytes that reach the file at once
        u32 after; // bytes left in the buffer
    };
    const Case cases[] = {
        {2045, 10, 2045, 10}, {2038, 10, 0, 2048},  {0, 2048, 0, 2048},
        {0, 2049, 2049, 0},   {100, 3000, 3100, 0}, {5, 0, 0, 5},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "buf" + std::to_string(n++);
        kx_file_handle h = KX_FILE_INVALID;
        ASSERT_EQ(kx_fs_open(name.c_str(), 0, &h), 0);
        std::string buffer(2048, 'b');
        std::string data(c.len, 'd');
        u32 used = c.used;
        EXPECT_EQ(kx_file_write_buffered(h, buffer.data(), 2048, &used, data.data(), c.len), 0);
        EXPECT_EQ(used, c.after) << c.used << "+" << c.len;
        u64 size = 0;
        kx_file_get_size(h, &size);
        EXPECT_EQ(size, c.file) << c.used << "+" << c.len;
        kx_file_close(h);
        // What reaches the file keeps the order: buffered bytes, then direct data.
        std::string expect_disk;
        if (c.file > 0) expect_disk = std::string(c.used, 'b') + (c.after == 0 ? data : "");
        EXPECT_EQ(read_host(prog_ + "/" + name), expect_disk) << c.used << "+" << c.len;
        if (c.len > 0 && c.after > 0) {
            u32 at = c.file > 0 ? 0 : c.used; // after a flush the data starts the buffer
            EXPECT_EQ(buffer.substr(at, c.len), data) << c.used << "+" << c.len;
        }
    }
}

TEST_F(FileTest, MovesAndCopiesNeverReplace) {
    write_host(prog_ + "/a", "AAA");
    write_host(prog_ + "/b", "BB");
    EXPECT_EQ(kx_fs_rename("a", "b"), KX_FILE_ERR_ALREADY_EXISTS);
    EXPECT_EQ(read_host(prog_ + "/b"), "BB");
    EXPECT_EQ(kx_fs_copy("a", "b"), KX_FILE_ERR_ALREADY_EXISTS);
    EXPECT_EQ(read_host(prog_ + "/b"), "BB");
    EXPECT_EQ(kx_fs_copy("a", "c"), 0);
    EXPECT_EQ(read_host(prog_ + "/c"), "AAA");
    EXPECT_EQ(kx_fs_rename("a", "d"), 0);
    EXPECT_FALSE(host_exists(prog_ + "/a"));
    EXPECT_EQ(read_host(prog_ + "/d"), "AAA");
    EXPECT_EQ(kx_fs_rename("a", "e"), KX_FILE_ERR_NOT_FOUND);
    EXPECT_EQ(kx_tm_file_rename("./d", "./b"), KX_FILE_ERR_ALREADY_EXISTS);
    EXPECT_EQ(kx_tm_file_rename("./d", "./e"), 0);
    EXPECT_EQ(kx_fs_copy("nothing", "f"), KX_FILE_ERR_NOT_FOUND);
    EXPECT_FALSE(host_exists(prog_ + "/f"));

    // Replacing is a separate, explicit call.
    EXPECT_EQ(kx_fs_replace("e", "b"), 0);
    EXPECT_EQ(read_host(prog_ + "/b"), "AAA");
    EXPECT_FALSE(host_exists(prog_ + "/e"));
}

TEST_F(FileTest, StatOfAMissingFileCreatesNothing) {
    u64 size = 5;
    u32 mtime = 5;
    EXPECT_EQ(kx_fs_stat("missing.bin", &size, &mtime), KX_FILE_ERR_NOT_FOUND);
    EXPECT_FALSE(host_exists(prog_ + "/missing.bin"));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(kx_fs_stat("nodir\\missing.bin", &size, &mtime), KX_FILE_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(host_exists(prog_ + "/nodir"));
    EXPECT_EQ(kx_fs_stat("", &size, &mtime), KX_FILE_ERR_ACCESS_DENIED) << "a directory";

    write_host(prog_ + "/seven", "1234567");
    EXPECT_EQ(kx_fs_stat("seven", &size, &mtime), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_GT(mtime, 1600000000u);
}

TEST_F(FileTest, ReadOnlyOpenNeverCreatesAndNeverWrites) {
    kx_file_handle h = 7;
    EXPECT_EQ(kx_ui_fs_open_read("missing.png", &h), KX_FILE_ERR_NOT_FOUND);
    EXPECT_EQ(h, KX_FILE_INVALID);
    EXPECT_FALSE(host_exists(prog_ + "/missing.png"));
    EXPECT_EQ(kx_ui_fs_open_read("nodir/missing.png", &h), KX_FILE_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(host_exists(prog_ + "/nodir"));

    write_host(prog_ + "/seven", "1234567");
    ASSERT_EQ(kx_ui_fs_open_read("seven", &h), 0);
    char buf[8] = {};
    u32 done = 0;
    EXPECT_EQ(kx_ui_file_read(h, buf, sizeof(buf), &done), 0);
    EXPECT_EQ(std::string(buf, done), "1234567");
    EXPECT_NE(kx_ui_file_write(h, "x", 1, &done), 0) << "the handle is read-only";
    kx_ui_file_close(h);
    EXPECT_EQ(read_host(prog_ + "/seven"), "1234567");
}

TEST_F(FileTest, HostErrorsAreMapped) {
    kx_file_handle h = 1234;
    EXPECT_EQ(kx_fs_open("nodir\\x", 0, &h), KX_FILE_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(h, KX_FILE_INVALID);
    EXPECT_EQ(kx_fs_delete("nofile"), KX_FILE_ERR_NOT_FOUND);
    EXPECT_EQ(kx_fs_delete("nodir\\nofile"), KX_FILE_ERR_PATH_NOT_FOUND);
    ASSERT_EQ(mkdir((prog_ + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(kx_fs_open("sub", 0, &h), KX_FILE_ERR_ACCESS_DENIED);
    EXPECT_EQ(kx_fs_delete("sub"), KX_FILE_ERR_ACCESS_DENIED);
    std::string long_name(300, 'n');
    EXPECT_EQ(kx_fs_open(long_name.c_str(), 0, &h), KX_FILE_ERR_NAME_TOO_LONG);
    u64 size = 0;
    EXPECT_EQ(kx_file_get_size(KX_FILE_INVALID, &size), KX_FILE_ERR_INVALID_HANDLE);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((prog_ + "/sub").c_str(), 0500), 0);
        EXPECT_EQ(kx_fs_open("sub\\x", 0, &h), KX_FILE_ERR_ACCESS_DENIED);
        chmod((prog_ + "/sub").c_str(), 0755);
    }
    // A resolved path that does not fit its buffer is refused, never cut.
    std::string rel(KX_PATH_MAX - 2, 'r');
    EXPECT_EQ(kx_file_open(rel.c_str(), 0, &h), KX_FILE_ERR_NAME_TOO_LONG);
}

TEST_F(FileTest, ExistenceTest) {
    write_host(prog_ + "/here", "");
    EXPECT_EQ(kx_fs_exist("here"), 1);
    EXPECT_EQ(kx_fs_exist("./here"), 1);
    EXPECT_EQ(kx_fs_exist(""), 1) << "the program's directory";
    EXPECT_EQ(kx_fs_exist("gone"), 0);
    EXPECT_EQ(kx_fs_exist(std::string(600, 'x').c_str()), 0);
    EXPECT_EQ(kx_fs_exist(nullptr), 0);
    EXPECT_EQ(kx_tm_file_exist("./here"), 1);
    EXPECT_EQ(kx_tm_file_exist("gone"), 0);
}

TEST_F(FileTest, DirectoryTestTellsDirectoriesFromEverythingElse) {
    write_host(prog_ + "/plain", "x");
    ASSERT_EQ(mkdir((prog_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prog_ + "/sub/inner").c_str(), 0755), 0);
    ASSERT_EQ(symlink((prog_ + "/sub").c_str(), (prog_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((prog_ + "/none").c_str(), (prog_ + "/dangling").c_str()), 0);
    ASSERT_EQ(kx_fs_mkdir(kTrailBackslash), 0);
    const std::string long_path(600, 'x');
    struct Case {
        const char *path;
        i32 want;
    } cases[] = {
        {"sub", 1},
        {"sub\\inner\\", 1},
        {"sub/inner", 1},
        {"", 1}, // the program's directory
        {"link", 1},
        {kTrailBackslash, 1},
        {"plain", 0},
        {"plain\\", 0},
        {"gone", 0},
        {"dangling", 0},
        {"sub\\..\\sub", 0}, // refused, never looked up
        {long_path.c_str(), 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kx_fs_is_dir(c.path), c.want) << (c.path ? c.path : "(null)");
    if (geteuid() != 0) {
        // A directory the program may not enter is still a directory; what
        // lies behind it cannot be looked at and is not taken for one.
        ASSERT_EQ(chmod((prog_ + "/sub").c_str(), 0), 0);
        EXPECT_EQ(kx_fs_is_dir("sub"), 1);
        EXPECT_EQ(kx_fs_is_dir("sub\\inner"), 0);
        chmod((prog_ + "/sub").c_str(), 0755);
    }
}

u64 g_seam_bytes;
std::string g_seam_path;
i32 seam_space(const char *host, u64 *bytes) {
    g_seam_path = host;
    *bytes = g_seam_bytes;
    return g_seam_bytes == 1 ? KX_FILE_ERR_IO : 0;
}

TEST_F(FileTest, FreeSpaceIsClampedNeverWrapped) {
    u32 kb = 1;
    EXPECT_EQ(kx_get_free_disk("x.bin", &kb), 0) << "the real volume";
    EXPECT_GT(kb, 0u);

    kx_file_set_free_space_fn(seam_space);
    struct Case {
        u64 bytes;
        i32 err;
        u32 kb;
    };
    const Case cases[] = {
        {5ull << 30, 0, 5242880u},
        {(4ull << 40) - 1024, 0, 0xFFFFFFFFu},
        {4ull << 40, 0, 0xFFFFFFFFu},
        {~0ull, 0, 0xFFFFFFFFu},
        {1023, 0, 0},
        {1, KX_FILE_ERR_IO, 0},
    };
    for (const Case &c : cases) {
        g_seam_bytes = c.bytes;
        kb = 7;
        EXPECT_EQ(kx_get_free_disk("\\Storage Card\\dl\\f.mp3", &kb), c.err) << c.bytes;
        EXPECT_EQ(kb, c.kb) << c.bytes;
    }
    // The volume asked about: the file's directory, the root entry itself, the
    // program's directory for a relative path.
    g_seam_bytes = 0;
    const std::pair<const char *, std::string> asked[] = {
        {"\\Storage Card\\dl\\f.mp3", root_ + "/Storage Card/dl"},
        {"\\My Documents", root_ + "/My Documents"},
        {"f.mp3", prog_},
    };
    for (const auto &a : asked) {
        EXPECT_EQ(kx_get_free_disk(a.first, &kb), 0);
        EXPECT_EQ(g_seam_path, a.second) << a.first;
    }
    EXPECT_EQ(kx_fs_get_free_disk("/Storage Card//dl/f.mp3", &kb), 0);
    EXPECT_EQ(g_seam_path, root_ + "/Storage Card/dl");
}

TEST(FileName, ValidTable) {
    struct Case {
        std::string text;
        i32 valid;
    };
    const std::string bs(kTrailBackslash), bar(kTrailBar);
    const Case cases[] = {
        {"song.mp3", 1},  {"...", 1},     {"a b", 1},   {"a<b", 0},    {"a>b", 0},     {"a/b", 0},
        {"a\\b", 0},      {"a|b", 0},     {"a:b", 0},   {"a\"b", 0},   {"a*b", 0},     {"a?b", 0},
        {"a\tb", 0},      {"a\rb", 0},    {"a\nb", 0},  {".", 0},      {"..", 0},      {"", 0},
        {bs + ".txt", 1}, {bar + bar, 1}, {"\x95:", 0}, {"ab\x95", 1}, {bs + "\\", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kx_file_name_valid(c.text.c_str()), c.valid) << c.text;
    EXPECT_EQ(kx_file_name_valid(nullptr), 0);
}

TEST(FileName, SanitizeTable) {
    struct Case {
        std::string name;
        std::string ext;
        u32 size;
        i32 err;
        std::string out;
        std::string ext_out;
    };
    const std::string bs(kTrailBackslash);
    const Case cases[] = {
        {"a:b", ".txt", 64, 0, "a_b.txt", ".txt"},
        {"song.MP3", ".mp3", 64, 0, "song.MP3", ".mp3"},
        {"", "", 64, 0, "UNKNOWN_FILE_NAME", ""},
        {"", ".mp3", 64, 0, ".mp3", ".mp3"},
        {"x.tar", ".gz", 64, 0, "x.tar.gz", ".gz"},
        {"a", ".", 64, 0, "a", "."},
        {"a", ".m?3", 64, 0, "a.m_3", ".m_3"},
        {bs + "|" + bs, ".txt", 64, 0, bs + "_" + bs + ".txt", ".txt"},
        {"..", "", 64, 0, "UNKNOWN_FILE_NAME", ""},
        {"..", ".mp3", 64, 0, ".mp3", ".mp3"},
        // An extension that would make the name "..", the parent directory.
        {"", "..", 64, 0, "UNKNOWN_FILE_NAME", ".."},
        {".", "..", 64, 0, "UNKNOWN_FILE_NAME", ".."},
        {"abcdef", ".txt", 11, 0, "abcdef.txt", ".txt"},
        {"abcdef", ".txt", 10, BUFFER_OVERFLOW, "abcdef", ".txt"},
        {"", "", 8, BUFFER_OVERFLOW, "", ""},
    };
    for (const Case &c : cases) {
        std::string buf = c.name;
        buf.resize(c.size + 8, 'Z'); // bytes past size must stay untouched
        buf[c.name.size()] = '\0';
        std::string ext = c.ext;
        ext.push_back('\0');
        EXPECT_EQ(kx_sanitize_file_name(buf.data(), c.size, ext.data()), c.err) << c.name;
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.name << " + " << c.ext;
        EXPECT_EQ(std::string(ext.c_str()), c.ext_out) << c.name;
        EXPECT_EQ(buf.substr(c.size), std::string(8, 'Z')) << c.name;
    }
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    char ext[] = ".x";
    EXPECT_EQ(kx_sanitize_file_name(unterminated, 4, ext), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sanitize_file_name(nullptr, 4, ext), INVALID_ARGUMENT);
}

TEST_F(FileTest, TaskManagerInstance) {
    ASSERT_EQ(mkdir((prog_ + "/store").c_str(), 0755), 0);
    kx_file_handle h = KX_FILE_INVALID;
    ASSERT_EQ(kx_tm_file_open("./store/tasks.dat", 0, &h), 0);
    u32 done = 0;
    EXPECT_EQ(kx_tm_file_write_at(h, "xyz", 3, 4, 0, &done), 0);
    u64 size = 0;
    EXPECT_EQ(kx_tm_file_get_size(h, &size), 0);
    EXPECT_EQ(size, 7u);
    char buf[3];
    EXPECT_EQ(kx_tm_file_read_at(h, buf, 3, 4, 0, &done), 0);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    kx_tm_file_close(h);
    EXPECT_EQ(kx_tm_file_exist(".\\store\\tasks.dat"), 1);
    EXPECT_EQ(kx_tm_file_exist((prog_inside() + "store/tasks.dat").c_str()), 1);
    EXPECT_EQ(kx_tm_file_delete("./store/tasks.dat"), 0);
    EXPECT_EQ(kx_tm_file_delete("./store/tasks.dat"), KX_FILE_ERR_NOT_FOUND);

    // A failed size query reads as all bits set.
    EXPECT_EQ(kx_tm_file_get_size(KX_FILE_INVALID, &size), 0);
    EXPECT_EQ(size, ~0ull);

    // A resolved path of 256 bytes or more is refused, not cut.
    std::string prefix = prog_inside();
    std::string fits = prefix + std::string(KX_TM_PATH_MAX - 1 - prefix.size(), 'f');
    std::string too_long = fits + "g";
    ASSERT_EQ(kx_tm_file_open(fits.c_str(), 0, &h), 0);
    kx_tm_file_close(h);
    h = 5;
    EXPECT_EQ(kx_tm_file_open(too_long.c_str(), 0, &h), KX_FILE_ERR_NAME_TOO_LONG);
    EXPECT_EQ(h, KX_FILE_INVALID);
    EXPECT_EQ(kx_tm_file_exist(too_long.c_str()), 0);
}

} // namespace
