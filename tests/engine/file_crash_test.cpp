// A download killed at random instants: whatever the progress file names
// must be on disk with the right bytes. The parent runs this binary again as
// a child that writes and saves progress until it is killed (SIGKILL), then
// reads the progress file and the data file the child left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "engine/file_info_data.h"
#include "engine/progress_file.h"
#include "tests/engine/engine_test_env.h"
#include "tests/engine/file_side_env.h"
#include "tests/test_support.h"
#include "tests/test_session.h"

extern char **environ;

namespace {

constexpr u64 kCrashFileSize = 8ull << 20;
constexpr u32 kCrashSeed = 4242;
const char *const kCrashDirEnv = "BRIVANE_CRASH_DIR";

// The child: continues the download from its progress file when there is
// one, feeding the missing units in a shuffled order with a progress save
// after every completed write, until it is killed.
class FileCrashChild : public FileSide {};

TEST_F(FileCrashChild, WritesUntilKilled) {
    const char *dir = std::getenv(kCrashDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    remove_temp_dir(host_);
    host_ = dir;
    kx_file_set_program_dir(dir);
    char buf[KX_PATH_MAX];
    ASSERT_EQ(kx_file_program_dir(buf, sizeof buf), 0);
    inside_ = buf;
    on_engine([] {
        kx_cfg_set_int("file_info.cfg_save_interval_ms", 0);
        file_info_module_init();
    });
    const std::string src = random_bytes(kCrashFileSize, kCrashSeed);
    static file_info fi;
    static FileEvents ev;
    make_record(&fi, &ev, "crash.bin", 0);
    std::string cfg = inside_dir() + "crash.bin.qv.cfg";
    bool resumed = false;
    if (host_exists(host_dir() + "crash.bin.qv.cfg"))
        on_engine([&] { resumed = file_info_load_cfg(&fi, cfg.c_str()) == 1; });
    if (!resumed) on_engine([&] { ASSERT_EQ(file_info_set_file_size(&fi, kCrashFileSize), 0); });
    std::vector<u32> missing;
    on_engine([&] {
        for (u32 u = 0; u < kCrashFileSize / 16384; ++u) {
            range r{u, 1};
            if (!range_list_is_include(&fi.written, &r)) missing.push_back(u);
        }
    });
    // Blocks in a shuffled order, the units of each in order: scattered
    // ranges on disk, written a block at a time.
    std::vector<std::vector<u32>> blocks;
    for (u32 u : missing) {
        if (blocks.empty() || u / 16 != blocks.back().front() / 16) blocks.push_back({});
        blocks.back().push_back(u);
    }
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937((u32)getpid()));
    for (auto &b : blocks)
        feed(&fi, src, b);
    on_engine([&] { file_info_flush(&fi, 1); });
    std::this_thread::sleep_for(std::chrono::seconds(30)); // the parent kills it first
    std::_Exit(0);
}

// Starts this binary as the child, writing into dir.
pid_t spawn_child(const std::string &dir) {
    std::string filter = "--gtest_filter=FileCrashChild.WritesUntilKilled";
    char *argv[] = {const_cast<char *>("brivane_engine_tests"), filter.data(), nullptr};
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e)
        env_store.push_back(*e);
    env_store.push_back(std::string(kCrashDirEnv) + "=" + dir);
    std::vector<char *> envp;
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(FileCrash, EveryRangeTheProgressFileNamesHoldsTheRightBytes) {
    engine_test_env_up();
    const std::string dir = make_temp_dir("brivane_crash_");
    ASSERT_FALSE(dir.empty());
    temp_dir_owner dir_owner(dir);
    ASSERT_EQ(mkdir((dir + "/dl").c_str(), 0700), 0);
    const std::string src = random_bytes(kCrashFileSize, kCrashSeed);
    std::mt19937 rng(7);
    u64 named_before = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string before = read_host(dir + "/dl/crash.bin.qv.cfg");
        pid_t pid = spawn_child(dir);
        ASSERT_GT(pid, 0);
        // Killed at a random instant once the child has saved new progress
        // (however slowly this machine runs it), while it goes on writing.
        wait_until(
            [&] {
                std::string now = read_host(dir + "/dl/crash.bin.qv.cfg");
                return now.size() > 88 && now != before;
            },
            15000);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string cfg = read_host(dir + "/dl/crash.bin.qv.cfg");
        if (cfg.empty()) continue; // killed before its first save
        file_info fi;
        file_info_init(&fi, nullptr);
        ASSERT_EQ(progress_file_apply(&fi, reinterpret_cast<const u8 *>(cfg.data()), (u32)cfg.size()),
                  1u);
        EXPECT_EQ(fi.file_size, kCrashFileSize);
        const std::string data = read_host(dir + "/dl/crash.bin.qv");
        u64 named = 0;
        for (range_node *n = fi.written.head; n; n = n->next) {
            u64 at = (u64)n->index * 16384, len = (u64)n->num * 16384;
            named += len;
            ASSERT_LE(at + len, data.size());
            ASSERT_TRUE(data.compare(at, len, src, at, len) == 0)
                << "units " << n->index << "+" << n->num << " named but not on disk";
        }
        EXPECT_GE(named, named_before); // a resumed child never names less
        named_before = named;
        file_info_uninit(&fi);
    }
    EXPECT_GT(named_before, 0u);
}

} // namespace
