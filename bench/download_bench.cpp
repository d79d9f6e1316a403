// One whole download through the engine's API alone, for
// bench/download_vs_curl.sh: brivane_download_bench <url> <host dir> <name>.
// The file lands as <host dir>/<name>; exit status 0 only when the task ends
// in success. Every wait is bounded (BENCH_TIMEOUT_S, default 600 s).
// With BENCH_LIMIT_KBS set, the engine's download limit is set to that many
// KB/s and, instead of waiting for the end, the engine's receive meter is read
// once a second for 10 s after a 3-second warm-up and its mean printed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "base/kx_net.h"
#include "engine/engine_api.h"
#include "engine/task_manager.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <url> <host dir> <name>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const char *name = argv[3];
    const char *limit = std::getenv("BENCH_TIMEOUT_S");
    const int timeout_s = limit && std::atoi(limit) > 0 ? std::atoi(limit) : 600;

    if (engine_memory_init() != 0) {
        std::fprintf(stderr, "engine_memory_init failed\n");
        return 1;
    }
    // The engine works in its program directory; the download goes there too.
    kx_file_set_program_dir(argv[2]);
    char inside[KX_PATH_MAX];
    if (kx_file_program_dir(inside, sizeof inside) != 0) {
        std::fprintf(stderr, "bad dir %s\n", argv[2]);
        return 1;
    }
    // A connected network as the data-connection module would report it.
    kx_net_set_state(2);
    kx_net_set_connection_type(0x80000);

    i32 rc = engine_init(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "engine_init: %d\n", rc);
        return 1;
    }
    const char *limit_kbs = std::getenv("BENCH_LIMIT_KBS");
    const int kbs = limit_kbs ? std::atoi(limit_kbs) : 0;
    if (kbs > 0 && (rc = engine_set_speed_limit(kbs, -1)) != 0) {
        std::fprintf(stderr, "engine_set_speed_limit: %d\n", rc);
        return 1;
    }
    u32 id = 0;
    rc = engine_create_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0, nullptr, 0, inside,
                                   (u32)std::strlen(inside), name, (u32)std::strlen(name), &id);
    if (rc == 0) rc = engine_start_task(id);
    engine_task_info info{};
    if (rc == 0 && kbs > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double sum = 0;
        for (int i = 0; i < 10; i++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sum += engine_get_download_speed();
        }
        std::printf("limit %d KB/s: measured %.1f KB/s over 10 s\n", kbs, sum / 10 / 1024.0);
        engine_stop_task(id);
        engine_destroy_task(id);
        return engine_uninit() == 0 ? 0 : 1;
    }
    if (rc == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < until) {
            if (engine_get_task_info(id, &info) == 0 && info.state != TASK_STATE_RUNNING &&
                info.state != TASK_STATE_IDLE)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const bool ok = rc == 0 && info.state == TASK_STATE_SUCCESS;
    if (!ok)
        std::fprintf(stderr, "download failed: rc %d state %u error %d received %llu\n", rc,
                     info.state, info.error, (unsigned long long)info.received);
    i32 down = engine_uninit();
    if (down != 0) std::fprintf(stderr, "engine_uninit: %d\n", down);
    return ok && down == 0 ? 0 : 1;
}
