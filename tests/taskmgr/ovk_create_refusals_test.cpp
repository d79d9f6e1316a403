// What ovk_create_task and ovk_get_torrent_info refuse of hostile or
// mistaken input: torrents too long to hold (in a child process whose peak
// memory is measured), torrents whose files would share a place on disk,
// selections that repeat or miss, and ed2k links that do not parse. The
// torrents are made here, at run time.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/kx_file.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_task.h"
#include "test_support.h"

extern char **environ;

namespace {

std::string S(const std::string &s) {
    return std::to_string(s.size()) + ":" + s;
}

// A multi-file torrent titled T of the given (path, length) files.
std::string torrent(const std::vector<std::pair<std::vector<std::string>, int>> &files) {
    std::string list;
    long total = 0;
    for (const auto &f : files) {
        list += "d6:lengthi" + std::to_string(f.second) + "e4:pathl";
        for (const auto &e : f.first) list += S(e);
        list += "ee";
        total += f.second;
    }
    long pieces = (total + 16383) / 16384;
    return "d4:infod5:filesl" + list + "e4:name1:T12:piece lengthi16384e6:pieces" +
           std::to_string(pieces * 20) + ":" + std::string((size_t)pieces * 20, 'p') + "ee";
}

// A torrent of `count` empty files, written piece by piece: a file list far
// longer than any phone can hold, without holding it here either.
void write_long_torrent(const std::string &path, u32 count) {
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs("d4:infod5:filesl", out);
    static char chunk[1 << 16];
    size_t used = 0;
    for (u32 i = 0; i < count; ++i) {
        char name[16];
        int n = snprintf(name, sizeof name, "f%u", i);
        used += (size_t)snprintf(chunk + used, sizeof chunk - used, "d6:lengthi0e4:pathl%d:%see", n, name);
        if (used > sizeof chunk - 64) {
            fwrite(chunk, 1, used, out);
            used = 0;
        }
    }
    fwrite(chunk, 1, used, out);
    fputs("e4:name1:T12:piece lengthi16384e6:pieces0:ee", out);
    fclose(out);
}

const char *const kChildEnv = "BRIVANE_REFUSALS_CHILD_TORRENT";

class CreateRefusals : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("ovk_refusals_");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
        ASSERT_TRUE(wait_until([] {
            u32 count = 0;
            return ovk_get_task_id_list(0, nullptr, &count) != OVK_BUSY;
        }));
    }
    void TearDown() override {
        ovk_uninit();
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    std::string put(const std::string &bytes, const char *name) {
        std::string p = dir_ + "/" + name;
        write_host(p, bytes);
        return p;
    }
    // A paused torrent task of the given files (null: the default selection).
    int create_bt(const std::string &seed, const std::vector<u32> *indexes) {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_BT;
        p.seed_path = seed.c_str();
        p.seed_path_len = (u32)seed.size();
        std::string dl = dir_ + "/dl";
        p.path = dl.c_str();
        p.path_len = (u32)dl.size();
        p.start_paused = 1;
        if (indexes) {
            p.file_indexes = indexes->data();
            p.file_index_count = (u32)indexes->size();
        }
        u32 id = 0;
        return ovk_create_task(&p, &id);
    }
    std::string dir_;
};

// KiB of one "VmRSS:"/"VmHWM:" line of this process.
long status_kib(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
    return -1;
}

// The child's half of the test below: run only in the child it starts, whose
// device root holds the torrent. What the two calls add to the process's
// resident size is measured here (the sanitizers' own share of a process
// is larger than a phone's whole budget, so only growth is compared).
TEST_F(CreateRefusals, ChildReadsTheLongTorrent) {
    const char *seed = getenv(kChildEnv);
    if (!seed) GTEST_SKIP() << "run by LongFileListIsRefusedInBoundedMemory";
    const long before = status_kib("VmRSS:");
    ovk_torrent_seed_info *info = nullptr;
    EXPECT_EQ(ovk_get_torrent_info(seed, 2, &info), 15363);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(create_bt(seed, nullptr), 15363);
    EXPECT_LT(status_kib("VmHWM:") - before, 32L * 1024) << "KiB added at the peak";
}

// A torrent of 1.5 million files is refused with the parser's error by the
// summary and by a torrent task's creation, in a process that stays far
// below 64 MiB: its file entries are never all kept, and the parse stops
// as soon as the list is longer than any torrent a phone can hold.
TEST_F(CreateRefusals, LongFileListIsRefusedInBoundedMemory) {
    ASSERT_NO_FATAL_FAILURE(write_long_torrent(dir_ + "/long.torrent", 1500000));
    std::string filter = "--gtest_filter=CreateRefusals.ChildReadsTheLongTorrent";
    std::string env_seed = std::string(kChildEnv) + "=/long.torrent";
    std::string env_root = "BRIVANE_DEVICE_ROOT=" + dir_;
    // The sanitizer keeps freed blocks aside for a while; in the child it
    // must not, or its resident size would measure the quarantine.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0";
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "BRIVANE_DEVICE_ROOT=", 20) != 0)
            envp.push_back(*e);
    envp.push_back(env_seed.data());
    envp.push_back(env_root.data());
    envp.push_back(asan.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's expectations failed";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(ru.ru_maxrss, 64L * 1024) << "peak resident KiB";
#endif
}

// Two selected files at one place on disk, or one at the other's temporary
// or progress file, would take each other's data: such a selection is
// refused at creation. One of the two alone is a task like any other.
TEST_F(CreateRefusals, FilesThatWouldShareAPlaceOnDiskAreRefused) {
    std::string same = put(torrent({{{"d", "a.bin"}, 9000}, {{"d", "a.bin"}, 7000}, {{"b.bin"}, 6000}}),
                           "same.torrent");
    std::string temp = put(torrent({{{"x"}, 9000}, {{"x.qv"}, 7000}}), "temp.torrent");
    std::string progress = put(torrent({{{"y"}, 9000}, {{"y.qv.cfg"}, 7000}}), "progress.torrent");
    const struct {
        std::string seed;
        std::vector<u32> sel;
        int rc;
    } cases[] = {
        {same, {0, 1}, FILE_ALREADY_EXIST},
        {temp, {1, 0}, FILE_ALREADY_EXIST},
        {progress, {0, 1}, FILE_ALREADY_EXIST},
        {same, {1, 2}, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(create_bt(c.seed, &c.sel), c.rc) << c.seed;
    // Without a selection the default one (both a.bin) is refused as well.
    EXPECT_EQ(create_bt(put(torrent({{{"a.bin"}, 9000}, {{"a.bin"}, 7000}}), "pair.torrent"), nullptr),
              FILE_ALREADY_EXIST);
}

// A selection keeps the distinct indexes the torrent has, ascending; one that
// keeps none is refused (15364), and a task is made of what is kept.
TEST_F(CreateRefusals, SelectionKeepsTheDistinctIndexesTheTorrentHas) {
    const struct {
        std::vector<u32> sel;
        u32 files;
        int rc;
        std::vector<u16> kept;
    } picks[] = {
        {{5, 2, 2, 9}, 6, 0, {2, 5}},
        {{2, 2}, 3, 0, {2}},
        {{0xFFFFFFFFu, 1}, 3, 0, {1}},
        {{3}, 3, 0, {}},
        {{0, 1, 2, 0}, 3, INVALID_FILE_NUM, {}},
        {{}, 3, INVALID_FILE_NUM, {}},
    };
    for (const auto &c : picks) {
        std::vector<u16> out(c.sel.size() + 1, 0xEEEE);
        u32 kept = 7;
        EXPECT_EQ(ovk_bt_select_files(c.sel.data(), (u32)c.sel.size(), c.files, out.data(), &kept), c.rc)
            << c.sel.size();
        if (c.rc != 0) continue;
        EXPECT_EQ(std::vector<u16>(out.begin(), out.begin() + kept), c.kept) << c.sel.size();
    }
    // One torrent each: a task made of one selection holds that torrent.
    const struct {
        const char *file;
        std::vector<u32> sel;
        int rc;
    } cases[] = {
        {"none", {3}, OVK_ERR_NO_SUCH_FILE_INDEX},
        {"twice", {2, 2}, 0},
        {"beyond", {0, 5}, 0},
    };
    for (const auto &c : cases) {
        std::string seed = put(torrent({{{c.file}, 9000}, {{"b"}, 8000}, {{"c"}, 7000}}),
                               (std::string(c.file) + ".torrent").c_str());
        EXPECT_EQ(create_bt(seed, &c.sel), c.rc) << c.file;
    }
}

// The eMule dialog always passes a name: the link is read all the same.
TEST_F(CreateRefusals, Ed2kLinkThatDoesNotParseIsRefusedWithOrWithoutAName) {
    const std::string good = "ed2k://|file|x.bin|5|0123456789ABCDEF0123456789abcdef|/";
    const struct {
        std::string url;
        const char *name;
        int rc;
    } cases[] = {
        {"ed2k://garbage", "x.bin", INVALID_URL},
        {"ed2k://garbage", nullptr, INVALID_URL},
        {"ed2k://|file|x.bin|0|0123456789ABCDEF0123456789abcdef|/", "x.bin", INVALID_URL},
        {good, "y.bin", 0},
    };
    std::string dl = dir_ + "/dl";
    for (const auto &c : cases) {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_EMULE;
        p.url = c.url.c_str();
        p.url_len = (u32)c.url.size();
        p.file_name = c.name;
        p.file_name_len = c.name ? (u32)strlen(c.name) : 0;
        p.path = dl.c_str();
        p.path_len = (u32)dl.size();
        p.start_paused = 1;
        u32 id = 0;
        EXPECT_EQ(ovk_create_task(&p, &id), c.rc) << c.url;
    }
}

} // namespace
