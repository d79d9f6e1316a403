// One program directory and one device root per test process: the file layer
// learns both once, so every test of the process shares them. The program's
// directory holds a link to the resources built beside the program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

inline const std::string &app_test_home() {
    static const std::string home = [] {
        std::string root = make_temp_dir("brivane_app");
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
