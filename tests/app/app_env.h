// One program directory, one device root, one home and one runtime folder
// (where the single-instance socket lives) per test process: the file layer
// learns them once, so every test of the process shares them, and no program
// of this test meets one of another test or of an earlier run. The program's
// directory holds a link to the resources built beside the program.
//
// A process that runs a test again in a child (under an X server) makes the
// folder itself and hands it down in BRIVANE_APP_TEST_ROOT: it removes the
// folder after the child, however the child ended. Otherwise the folder goes
// when the process ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_session.h"
#include "test_support.h"

inline const std::string &app_test_home() {
    static const std::string home = [] {
        static std::string root;
        const char *given = std::getenv("BRIVANE_APP_TEST_ROOT");
        if (given != nullptr && *given == '/') {
            root = given;
        } else {
            // The folder goes with the process, however it ends (the resource
            // link, not its target).
            root = make_temp_dir("brivane_app");
            remove_when_this_process_ends(root);
        }
        std::string home = root + "/home", device = root + "/device", run = root + "/run",
                    user = root + "/user";
        mkdir(home.c_str(), 0755);
        mkdir(device.c_str(), 0755);
        mkdir(run.c_str(), 0700);
        mkdir(user.c_str(), 0700);
        symlink(BRIVANE_RESOURCE_DIR, (home + "/resource").c_str());
        setenv("BRIVANE_HOME", home.c_str(), 1);
        setenv("BRIVANE_DEVICE_ROOT", device.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // The user's home: what the dialogs and libraries the program starts
        // keep there stays with the test too.
        setenv("HOME", user.c_str(), 1);
        return home;
    }();
    return home;
}

inline std::string app_test_device() {
    std::string home = app_test_home();
    return home.substr(0, home.size() - 5) + "/device";
}

// A playable WAV of the given length: 16-bit mono 22050 Hz, a soft tone.
inline std::string app_test_wav(unsigned ms) {
    auto put_le = [](std::string &out, unsigned v, int bytes) {
        for (int i = 0; i < bytes; i++) out.push_back((char)(v >> (8 * i)));
    };
    const unsigned rate = 22050, frames = rate * ms / 1000, data = frames * 2;
    std::string w = "RIFF";
    put_le(w, 36 + data, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);
    put_le(w, 1, 2);
    put_le(w, rate, 4);
    put_le(w, rate * 2, 4);
    put_le(w, 2, 2);
    put_le(w, 16, 2);
    w += "data";
    put_le(w, data, 4);
    for (unsigned i = 0; i < frames; i++)
        put_le(w, (unsigned)(short)(5000 * std::sin(2 * M_PI * 523 * i / rate)) & 0xffff, 2);
    return w;
}
