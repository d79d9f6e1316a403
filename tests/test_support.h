// Small helpers the test binaries share: whole host files read and written as
// bytes, existence checks, a private temporary directory per test, and a
// bounded wait.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

// The whole file as bytes; empty when it cannot be read.
inline std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's bytes, creating it where it is missing.
inline void write_host(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// True where anything stands at path, a dangling link included.
inline bool host_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory "/tmp/<prefix>XXXXXX"; empty when it cannot be made.
inline std::string make_temp_dir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return std::string();
    return tmpl;
}

// Removes a directory and all below it; nothing when it is gone already.
inline void remove_temp_dir(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Waits until pred holds, looking every millisecond; false when ms pass first.
// The default is generous: a loaded machine running the suite in parallel
// under the sanitizers can take seconds for a disk sync or a process start.
template <class Pred>
inline bool wait_until(Pred pred, int ms = 20000) {
    using clock_type = std::chrono::steady_clock;
    auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// n bytes of a fixed pseudo-random run picked by seed: a body whose every
// byte matters when a download is compared with it.
inline std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// An injectable millisecond tick (kx_time_set_tick_source(test_offset_tick)):
// the real monotonic one plus an offset the test moves, so that timers of
// seconds pass without waiting for them.
inline std::atomic<std::uint32_t> &test_tick_offset() {
    static std::atomic<std::uint32_t> offset{0};
    return offset;
}
inline std::uint32_t test_offset_tick() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    return (std::uint32_t)now + test_tick_offset().load();
}

// What a shell command writes to its standard output; empty when it cannot run.
inline std::string run_command(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}
