// One whole download through the ovk_ calls alone, as the user interface
// makes them, for bench/download_vs_curl.sh:
//   brivane_ovk_download_bench <url> <program dir> <download dir>
// The file lands in <download dir> under the name the task chooses; exit
// status 0 only when the task-event callback reports success. Every wait is
// bounded (BENCH_TIMEOUT_S, default 600 s).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"

namespace {

std::atomic<u32> g_task{0};
std::atomic<u32> g_end{0}; // the reported end state of g_task, 0 while running
std::mutex g_mu;
std::condition_variable g_cv; // a task event came

int on_task_event(u32 id, const ovk_task_info *info) {
    if (id == g_task.load() &&
        (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED)) {
        std::lock_guard<std::mutex> l(g_mu);
        g_end = info->state;
    }
    g_cv.notify_all();
    return 0;
}

// Waits for done: woken by task events (as the user interface is), and
// asking again every `step` for what no event reports.
template <typename Pred>
bool wait_for(Pred done, std::chrono::steady_clock::time_point until,
              std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait_for(l, step, [] { return g_end.load() != 0; });
    }
    return true;
}

int fail(const char *what, int rc) {
    std::fprintf(stderr, "%s: %d\n", what, rc);
    ovk_uninit();
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <url> <program dir> <download dir>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1], home = argv[2], dl = argv[3];
    const char *limit = std::getenv("BENCH_TIMEOUT_S");
    const int timeout_s = limit && std::atoi(limit) > 0 ? std::atoi(limit) : 600;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);

    if (engine_memory_init() != 0) {
        std::fprintf(stderr, "engine_memory_init failed\n");
        return 1;
    }
    kx_file_set_program_dir(home.c_str());
    connmgr_use_backend("host");
    int rc = ovk_init(home.c_str(), (u32)home.size());
    if (rc != 0) return fail("ovk_init", rc);
    if ((rc = ovk_set_task_event_callback(on_task_event)) != 0)
        return fail("ovk_set_task_event_callback", rc);
    if ((rc = ovk_set_access_point(0)) != 0) return fail("ovk_set_access_point", rc);
    if (!wait_for([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }, until))
        return fail("network", ovk_get_network_state());
    if ((rc = ovk_set_download_path(dl.c_str(), (u32)dl.size())) != 0)
        return fail("ovk_set_download_path", rc);
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_URL;
    p.url = url.c_str();
    p.url_len = (u32)url.size();
    u32 id = 0;
    // The task store loads first: creations are refused as busy until then.
    if (!wait_for([&] { return (rc = ovk_create_task(&p, &id)) != OVK_BUSY; }, until) || rc != 0)
        return fail("ovk_create_task", rc);
    g_task = id;
    ovk_task_info info{};
    // A task may end before its id is known here: its state is asked too.
    bool ended = wait_for(
        [&] {
            if (g_end.load() != 0) return true;
            return ovk_get_task_info(id, &info) == 0 &&
                   (info.state == OVK_TASK_SUCCESS || info.state == OVK_TASK_FAILED);
        },
        until, std::chrono::milliseconds(100));
    u32 state = g_end.load() ? g_end.load() : info.state;
    const bool ok = ended && state == OVK_TASK_SUCCESS;
    if (!ok) {
        ovk_get_task_info(id, &info);
        std::fprintf(stderr, "download failed: state %u error %u\n", info.state, info.error_code);
    }
    int down = ovk_uninit();
    if (down != 0) std::fprintf(stderr, "ovk_uninit: %d\n", down);
    return ok && down == 0 ? 0 : 1;
}
