/*
 * Installs and removes the JSON manifest that points the browser at the helper host. Registration
 * checks both paths, creates the folder chain, writes the text to a temporary file beside the
 * target and renames it into place, so a reader meets either the old manifest or the complete new
 * one. Both operations derive the target from the same path builder and return 0, or 1 with a
 * message in *why.
 */
#include "bho/bho_register.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bho/bho_json.h"

const char bho_host_name[] = "brivane_bho";
const char bho_extension_id[] = "bho@brivane";

namespace {

// Cuts the path at each '/' and at its end: "/a/b" makes "/a", then "/a/b". Starting at 1 skips
// the root, and EEXIST counts as success so that registering again works.
bool make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Reads errno, so it must run before a clean-up call such as unlink can change it.
std::string reason(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

std::string bho_manifest_path(const std::string &home) {
    return home + "/.mozilla/native-messaging-hosts/" + bho_host_name + ".json";
}

std::string bho_manifest_text(const std::string &host_path) {
    return std::string("{\n  \"name\": ") + bho_json_quote(bho_host_name) +
           ",\n  \"description\": \"手机斐澜 browser helper\",\n  \"path\": " +
           bho_json_quote(host_path) + ",\n  \"type\": \"stdio\",\n  \"allowed_extensions\": [" +
           bho_json_quote(bho_extension_id) + "]\n}\n";
}

i32 bho_register(const std::string &home, const std::string &host_path, std::string *why) {
    if (home.empty() || home[0] != '/' || host_path.empty() || host_path[0] != '/') {
        *why = "the home folder and the host must be absolute paths";
        return 1;
    }
    std::string path = bho_manifest_path(home);
    std::string dir = path.substr(0, path.rfind('/'));
    if (!make_dirs(dir)) {
        *why = reason("cannot make", dir);
        return 1;
    }
    std::string tmp = path + ".tmp";
    std::string text = bho_manifest_text(host_path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = reason("cannot write", tmp);
        return 1;
    }
    bool ok = bho_write_all(fd, text) && fsync(fd) == 0;
    // close stands left of && so that the descriptor is released even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = reason("cannot write", path);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

i32 bho_unregister(const std::string &home, std::string *why) {
    if (home.empty()) {
        *why = "no home folder";
        return 1;
    }
    std::string path = bho_manifest_path(home);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *why = reason("cannot remove", path);
        return 1;
    }
    return 0;
}
