// Stands in for the program in the browser tests: listens on the program's
// socket and keeps what arrives. Each link text goes whole into
// $BHO_RECEIVER_OUT/link-<n>.bin and every message into .../log; the pid
// goes into .../pid once it listens. It ends on SIGTERM or after
// $BHO_RECEIVER_SECONDS (default 120), so a test that dies leaves nothing.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/instance.h"

namespace {

std::string out;
int links = 0;
volatile sig_atomic_t stop = 0;

void put_file(const std::string &path, const std::string &bytes) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    std::rename(tmp.c_str(), path.c_str());
}

void log_line(const std::string &line) {
    std::ofstream f(out + "/log", std::ios::app);
    f << line << "\n";
}

intptr_t proc(u32 msg, uintptr_t, intptr_t lparam) {
    if (msg == HOST_WM_COPYDATA) {
        auto *cd = reinterpret_cast<const host_copydata *>(lparam);
        links++;
        put_file(out + "/link-" + std::to_string(links) + ".bin",
                 std::string(static_cast<const char *>(cd->bytes), cd->size));
        log_line("copydata " + std::to_string(cd->data) + " " + std::to_string(cd->size));
        return 1;
    }
    if (msg == HOST_WM_ACTIVATE) log_line("raise");
    return 0;
}

} // namespace

int main(int argc, char **) {
    const char *dir = std::getenv("BHO_RECEIVER_OUT");
    if (dir == nullptr || argc != 1) return 2; // the program is started without arguments
    out = dir;
    const char *secs = std::getenv("BHO_RECEIVER_SECONDS");
    time_t end = time(nullptr) + (secs != nullptr ? std::atoi(secs) : 120);
    std::signal(SIGTERM, [](int) { stop = 1; });
    if (host_init(HOST_NULL, nullptr, 0) != 0 ||
        host_window_create("receiver", 240, 320, 0, proc) != 0)
        return 1;
    if (instance_listen() != 0) return 1;
    put_file(out + "/pid", std::to_string(getpid()));
    while (!stop && time(nullptr) < end) {
        host_pump();
        usleep(2000);
    }
    instance_stop();
    host_window_destroy();
    host_uninit();
    return 0;
}
