// One program directory and one device root per test process: the file layer
// learns both once, so every test of the process shares them. The program's
// directory holds a link to the resources built beside the program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

inline const std::string &app_test_home() {
    static const std::string home = [] {
        static std::string root;
        root = make_temp_dir("brivane_app");
        // The folder goes with the process (the resource link, not its target).
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        std::string home = root + "/home", device = root + "/device", run = root + "/run";
        mkdir(home.c_str(), 0755);
        mkdir(device.c_str(), 0755);
        mkdir(run.c_str(), 0700);
        symlink(BRIVANE_RESOURCE_DIR, (home + "/resource").c_str());
        setenv("BRIVANE_HOME", home.c_str(), 1);
        setenv("BRIVANE_DEVICE_ROOT", device.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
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
