// Helpers for tests that start programs, browsers or X servers: folders of
// their own that go with the test, however it ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "test_support.h"

// Removes dir once this process has ended, however it ends (a crash or a
// kill included): a small child of its own process group waits for the end
// of a pipe only this process holds (closed on exec, so the programs a test
// starts do not hold it), removes dir and exits.
inline void remove_when_this_process_ends(const std::string &dir) {
    int fds[2];
    if (dir.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // outlives a kill of the test's group
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Nothing of the test's (its output pipes, sockets, the write end)
        // stays open here.
        dup2(fds[0], 3);
        for (int fd = 4; fd < 4096; fd++) close(fd);
        char c;
        while (read(3, &c, 1) < 0 && errno == EINTR) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        _exit(0);
    }
    close(fds[0]);
    if (pid < 0) close(fds[1]); // else held, unused, until this process ends
}

// Removes the directory when it goes out of scope, so a test that stops at a
// failed assertion leaves nothing behind. Declare it before whatever serves
// from the directory, so that goes first.
struct temp_dir_owner {
    std::string dir;
    explicit temp_dir_owner(std::string d) : dir(std::move(d)) {}
    temp_dir_owner(const temp_dir_owner &) = delete;
    temp_dir_owner &operator=(const temp_dir_owner &) = delete;
    ~temp_dir_owner() { remove_temp_dir(dir); }
};

// The start of a shell line that runs its command with a home and a runtime
// folder of its own under dir (made here): what a dialog, a toolkit or the
// program keeps there (caches, settings, the single-instance socket) stays
// with the test and goes with dir. Empty when the folders cannot be made.
inline std::string own_session_env(const std::string &dir) {
    std::string home = dir + "/home", run = dir + "/run";
    if ((mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) || (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST))
        return std::string();
    return "env HOME='" + home + "' XDG_RUNTIME_DIR='" + run + "' ";
}
