// brivane_bho_host: the browser helper's native-messaging host. Started by
// the browser for the extension bho@brivane, it answers the extension's
// questions on stdin/stdout. "--register" and "--unregister" write and remove
// the manifest by which the browser finds it.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bho/bho_host.h"
#include "bho/bho_link.h"
#include "bho/bho_register.h"

namespace {

std::string home_dir() {
    const char *home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string own_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 &&
        (std::strcmp(argv[1], "--register") == 0 || std::strcmp(argv[1], "--unregister") == 0)) {
        bool add = std::strcmp(argv[1], "--register") == 0;
        std::string why;
        i32 rc =
            add ? bho_register(home_dir(), own_path(), &why) : bho_unregister(home_dir(), &why);
        if (rc != 0) {
            std::fprintf(stderr, "brivane_bho_host: %s\n", why.c_str());
            return 1;
        }
        std::printf("%s %s\n", add ? "registered" : "unregistered",
                    bho_manifest_path(home_dir()).c_str());
        return 0;
    }
    // The browser starts us with the manifest's path and the extension's id;
    // everything else arrives on stdin.
    std::signal(SIGPIPE, SIG_IGN);
    static bho_helper_context ctx;
    bho_context_init(&ctx);
    bho_host *host = bho_host_create(&ctx);
    bho_serve_end end = bho_host_serve(host, 0, 1);
    bho_host_destroy(host);
    if (end != BHO_SERVE_CLOSED) {
        const char *what = end == BHO_SERVE_OVERSIZED   ? "a message above 64 KiB"
                           : end == BHO_SERVE_TRUNCATED ? "a message cut short"
                                                        : "a message that is not a question";
        std::fprintf(stderr, "brivane_bho_host: %s; closing\n", what);
        return 1;
    }
    return 0;
}
