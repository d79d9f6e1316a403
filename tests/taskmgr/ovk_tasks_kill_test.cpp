// A child process drives tasks through the API (create, finish, rename,
// delete, with the write-back pass running all along) and is killed at a
// random instant; the next start must hold every task the child had been told
// was created, without those it had been told were deleted, under the names
// it had been told they took.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "base/kx_file.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_task.h"
#include "test_support.h"
#include "tests/test_session.h"

namespace {

// ---- the child's engine: every task is complete as soon as it is made ----

std::atomic<u32> g_next{1};
i32 k_connect(i32) {
    return 1;
}
i32 k_ready() {
    return 1;
}
i32 k_url(const char *, u32, const char *, u32, const char *, u32, const char *, u32,
          const char *, u32, u32 *id) {
    *id = g_next++;
    return 0;
}
i32 k_tcid(const u8 *, u64, const char *, u32, const char *, u32, u32 *id) {
    *id = g_next++;
    return 0;
}
i32 k_ctcid(const u8 *, const char *, u32, const char *, u32, u32 *id) {
    *id = g_next++;
    return 0;
}
i32 k_gcid(const u8 *, u64, const u8 *, const char *, u32, const char *, u32, u32 *id) {
    *id = g_next++;
    return 0;
}
i32 k_emule(const char *, u32, const char *, u32, const char *, u32, u32 *id) {
    *id = g_next++;
    return 0;
}
i32 k_ok() {
    return 0;
}
i32 k_id(u32) {
    return 0;
}
i32 k_info(u32 id, engine_task_info *out) {
    std::memset(out, 0, sizeof *out);
    out->task_id = id;
    out->state = 3;
    return 0;
}
i32 k_name(u32, char *, i32 *) {
    return -1;
}
i32 k_cid(u32, u8 *) {
    return -1;
}
i32 k_del(const char *, const char *) {
    return 0;
}
const ovk_task_engine_ops k_complete = {k_connect, k_ready, k_url,  k_url,  k_tcid, k_ctcid,
                                        k_gcid,    k_emule, k_ok,   k_id,   k_id,   k_id,
                                        k_info,    k_name,  k_cid,  k_del, nullptr, nullptr};

// Reports from the child, one line each: "c <id>" created; "D <id>" before a
// delete and "d <id>" once it answered; "R <id> <name>" before a rename and
// "r <id> <name>" once it answered. An operation the kill cut short may or
// may not have taken effect; one that answered must have.
void report(int fd, const std::string &line) {
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    (void)n;
}

[[noreturn]] void child(const std::string &dir, int fd, u32 seed) {
    kx_file_set_program_dir(dir.c_str());
    ovk_ctl_set_tick_period(5);
    ovk_task_set_engine_ops(&k_complete);
    if (ovk_init(dir.c_str(), (u32)dir.size()) != 0) _exit(2);
    u32 count = 0;
    while (ovk_get_task_id_list(0, nullptr, &count) == OVK_BUSY) usleep(1000); // loaded
    std::mt19937 rng(seed);
    std::string dl = dir + "/dl";
    std::vector<u32> live;
    bool started = false;
    for (u32 i = 0;; ++i) {
        u32 pick = rng() % 3;
        if (pick == 0 || live.empty()) {
            std::string url = "http://127.0.0.1/" + std::to_string(seed) + "_" +
                              std::to_string(i) + ".bin";
            std::string name = "n" + std::to_string(i) + ".bin";
            ovk_create_task_param p{};
            p.type = OVK_TASK_TYPE_URL;
            p.url = url.c_str();
            p.url_len = (u32)url.size();
            p.path = dl.c_str();
            p.path_len = (u32)dl.size();
            p.file_name = name.c_str();
            p.file_name_len = (u32)name.size();
            u32 id = 0;
            if (ovk_create_task(&p, &id) == 0) {
                report(fd, "c " + std::to_string(id));
                // The kill's window opens once the first task is reported.
                if (!started) report(fd, "s 0");
                started = true;
                live.push_back(id);
            }
        } else if (pick == 1) {
            u32 id = live[rng() % live.size()];
            std::string name = "r" + std::to_string(i) + ".bin";
            ovk_task_info info{};
            if (ovk_get_task_info(id, &info) != 0 || info.state != OVK_TASK_SUCCESS) continue;
            write_host(dl + "/" + info.file_name, "x");
            report(fd, "R " + std::to_string(id) + " " + name);
            if (ovk_rename_task_file(id, name.c_str(), (u32)name.size()) == 0)
                report(fd, "r " + std::to_string(id) + " " + name);
        } else {
            size_t at = rng() % live.size();
            u32 id = live[at];
            report(fd, "D " + std::to_string(id));
            if (ovk_delete_task(id, 0) == 0) {
                report(fd, "d " + std::to_string(id));
                live.erase(live.begin() + (long)at);
            }
        }
    }
}

enum : u32 { RUNS_PER_CASE = 5, CASES = 10 }; // 50 kills

class OvkTasksKill : public ::testing::TestWithParam<u32> {};

TEST_P(OvkTasksKill, AChildKilledAtRandomLosesNoReportedTask) {
    std::mt19937 rng(20261217 + GetParam());
    for (u32 run = GetParam() * RUNS_PER_CASE; run < (GetParam() + 1) * RUNS_PER_CASE; ++run) {
        SCOPED_TRACE(run);
        std::string dir = make_temp_dir("ovk_kill_");
        ASSERT_FALSE(dir.empty());
        temp_dir_owner dir_owner(dir);
        std::filesystem::create_directory(dir + "/dl");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child(dir, fds[1], run + 1);
        }
        close(fds[1]);
        // Killed at a random instant once the child has started its work.
        std::string lines;
        char buf[4096];
        ssize_t n = 0;
        pollfd pfd{fds[0], POLLIN, 0};
        while (lines.find("s 0\n") == std::string::npos && poll(&pfd, 1, 10000) == 1 &&
               (n = read(fds[0], buf, sizeof buf)) > 0)
            lines.append(buf, (size_t)n);
        bool started = lines.find("s 0\n") != std::string::npos;
        if (started) usleep(rng() % 100000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(started) << "the child never created a task";
        while ((n = read(fds[0], buf, sizeof buf)) > 0) lines.append(buf, (size_t)n);
        close(fds[0]);

        std::set<u32> created;
        std::set<u32> deleted;
        std::set<u32> deleting;                       // a delete the kill cut short
        std::map<u32, std::string> renamed;           // the last name a rename answered
        std::map<u32, std::set<std::string>> names;   // names a task may carry
        std::istringstream in(lines);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            char kind = 0;
            u32 id = 0;
            ls >> kind >> id;
            std::string name;
            ls >> name;
            if (kind == 'c') created.insert(id);
            if (kind == 'D') deleting.insert(id);
            if (kind == 'd') {
                created.erase(id);
                deleting.erase(id);
                deleted.insert(id);
            }
            if (kind == 'R') names[id].insert(name);
            if (kind == 'r') {
                renamed[id] = name;
                names[id] = {name};
            }
        }

        kx_file_set_program_dir(dir.c_str());
        ovk_task_set_engine_ops(&k_complete);
        ASSERT_EQ(ovk_init(dir.c_str(), (u32)dir.size()), 0);
        u32 count = 0;
        ASSERT_TRUE(wait_until([&] {
            count = 0;
            return ovk_get_task_id_list(OVK_TASK_SUCCESS, nullptr, &count) != OVK_BUSY;
        }));
        for (u32 id : created) {
            ovk_task_info info{};
            i32 rc = ovk_get_task_info(id, &info);
            if (deleting.count(id) && rc == INVALID_TASK_ID) continue;
            EXPECT_EQ(rc, 0) << "task " << id;
            if (renamed.count(id)) {
                EXPECT_TRUE(names[id].count(info.file_name))
                    << "task " << id << " " << info.file_name;
            }
        }
        for (u32 id : deleted) {
            ovk_task_info info{};
            EXPECT_EQ(ovk_get_task_info(id, &info), INVALID_TASK_ID) << "deleted task " << id;
        }
        EXPECT_EQ(ovk_uninit(), 0);
        ovk_task_set_engine_ops(nullptr);
        kx_file_set_program_dir(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, OvkTasksKill, ::testing::Range(0u, (u32)CASES));

} // namespace
