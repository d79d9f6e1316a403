// Torrent summaries through the API: a real tool's torrent, hand-made ones
// (single file, padded hybrid, broken) and the argument checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/kx_file.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "test_support.h"

namespace {

// A bencoded string is its length in bytes, a colon and the bytes, so "pack" becomes "4:pack".
std::string S(const std::string &s) {
    return std::to_string(s.size()) + ":" + s;
}
// One item of a torrent's file list; entry(10, "a") gives "d6:lengthi10e4:pathl1:aee". The path is
// a list of components, so b adds a second level, and the last two 'e' close the list and the
// dictionary.
std::string entry(int len, const std::string &a, const std::string &b = "") {
    return "d6:lengthi" + std::to_string(len) + "e4:pathl" + S(a) + (b.empty() ? "" : S(b)) + "ee";
}

class TorrentInfo : public ::testing::Test {
protected:
    // The program directory and the tick period are set before ovk_init, so the API starts up with
    // them in place and works inside a directory of its own.
    void SetUp() override {
        dir_ = make_temp_dir("ovk_seed_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
    }
    // The API is shut down first, while its directory still exists; the directory is removed last.
    void TearDown() override {
        ovk_uninit();
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    // Calls without a name all write t.torrent, so a test has to finish with one torrent before it
    // puts the next.
    std::string put(const std::string &bytes, const char *name = "t.torrent") {
        std::string p = dir_ + "/" + name;
        write_host(p, bytes);
        return p;
    }
    // "index|path|name|offset|size" of every entry.
    static std::vector<std::string> files(const ovk_torrent_seed_info *info) {
        std::vector<std::string> r;
        for (u32 i = 0; i < info->file_count; i++) {
            const ovk_torrent_file_info &f = info->files[i];
            r.push_back(std::to_string(f.file_index) + "|" + f.path + "|" + f.name + "|" +
                        std::to_string(f.offset) + "|" + std::to_string(f.size));
        }
        return r;
    }
    std::string dir_;
};

TEST_F(TorrentInfo, MktorrentDirectoryListsTitleFilesAndOffsets) {
    std::string src = dir_ + "/pack";
    // Needs mktorrent on the path, or the test stops here. File a has 3000 bytes and d/b has 2,
    // which gives the total of 3002 and places b at offset 3000.
    ASSERT_EQ(system(("mkdir -p " + src + "/d && head -c 3000 /dev/zero > " + src + "/a && printf xy > " +
                      src + "/d/b && mktorrent -l 15 -p -o " + dir_ + "/m.torrent " + src + " >/dev/null 2>&1")
                         .c_str()),
              0);
    ovk_torrent_seed_info *info = nullptr;
    ASSERT_EQ(ovk_get_torrent_info((dir_ + "/m.torrent").c_str(), 2, &info), 0);
    EXPECT_STREQ(info->title, "pack");
    EXPECT_EQ(info->title_len, 4u);
    EXPECT_EQ(info->total_size, 3002u);
    EXPECT_EQ(files(info), (std::vector<std::string>{"0|pack/|a|0|3000", "1|pack/d/|b|3000|2"}));
    EXPECT_EQ(ovk_release_torrent_info(info), 0);
}

TEST_F(TorrentInfo, SingleFileAndPaddedHybrid) {
    std::string single = "d4:infod6:lengthi42e4:name5:x.bin12:piece lengthi16384e6:pieces20:" +
                         std::string(20, 'p') + "ee";
    ovk_torrent_seed_info *info = nullptr;
    ASSERT_EQ(ovk_get_torrent_info(put(single).c_str(), 5, &info), 0);
    // A single-file torrent has no directory, so the path part is empty and the name comes from
    // the info dictionary.
    EXPECT_EQ(files(info), std::vector<std::string>{"0||x.bin|0|42"});
    EXPECT_EQ(info->total_size, 42u);
    EXPECT_EQ(ovk_release_torrent_info(info), 0);

    // The padding fills the first piece: 10 + 16374 = 16384, so file b starts exactly on a piece
    // boundary.
    std::string pad = "d4:attr1:p6:lengthi16374e4:pathl4:.pad5:16374ee";
    std::string hybrid = "d4:infod9:file treed1:ad0:d6:lengthi10eee1:bd0:d6:lengthi20eeee5:filesl" +
                         entry(10, "a") + pad + entry(20, "b") +
                         "e12:meta versioni2e4:name1:H12:piece lengthi16384e6:pieces40:" +
                         std::string(40, 'p') + "ee";
    ASSERT_EQ(ovk_get_torrent_info(put(hybrid).c_str(), 2, &info), 0);
    EXPECT_EQ(info->file_count, 2u);
    // The padding entry is neither listed nor numbered, so b has index 1, yet its bytes still
    // count towards b's offset of 16384.
    EXPECT_EQ(files(info), (std::vector<std::string>{"0|H/|a|0|10", "1|H/|b|16384|20"}));
    // Only the real files are added up: 10 + 20, without the 16374 bytes of padding.
    EXPECT_EQ(info->total_size, 30u);
    EXPECT_EQ(ovk_release_torrent_info(info), 0);
}

TEST_F(TorrentInfo, FailuresLeaveNothing) {
    // The three unusable paths, missing, empty and 600 characters long, share code 1624. A piece
    // length of 0 and a path of "../x" give 15362, while mode 6 gives 15368.
    struct {
        std::string path;
        int mode;
        int err;
    } cases[] = {
        {dir_ + "/missing.torrent", 2, 1624},
        {"", 2, 1624},
        {std::string(600, 'a'), 2, 1624},
        {put("d4:infod6:lengthi1e4:name1:a12:piece lengthi0e6:pieces0:ee", "zero.torrent"), 2, 15362},
        {put("d4:infod6:lengthi1e4:name1:a12:piece lengthi1e6:pieces0:ee", "ok.torrent"), 6, 15368},
        {put("d4:infod5:filesl" + entry(1, "..", "x") + "e4:name1:a12:piece lengthi1e6:pieces0:ee",
             "climb.torrent"),
         2, 15362},
    };
    for (auto &c : cases) {
        // Starts as a non-null value that is never dereferenced, so the check for null proves that
        // a failed call clears the caller's pointer.
        ovk_torrent_seed_info *info = reinterpret_cast<ovk_torrent_seed_info *>(1);
        EXPECT_EQ(ovk_get_torrent_info(c.path.c_str(), c.mode, &info), c.err) << c.path;
        EXPECT_EQ(info, nullptr);
    }
    // With both pointers null the call must return its error without writing through the output
    // pointer.
    EXPECT_EQ(ovk_get_torrent_info(nullptr, 2, nullptr), 1624);
    EXPECT_EQ(ovk_release_torrent_info(nullptr), 1624);
}

} // namespace
