/*
 * Picks a device serial by trying sources in turn and stopping at the first that yields one. The
 * two setters only store strings under a shared mutex; the reader copies what it needs under that
 * mutex, then consults the environment and files without it. Nothing is cached, so each read
 * repeats the search and sees a changed setting at once.
 */
#include "platform/serial.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

std::mutex g_lock;
std::string g_setting;         // empty: no setting
std::string g_machine_id_path; // empty: the system's

// A usable serial: printable ASCII, no blanks, not empty.
bool usable(const char *text) {
    if (!text || !text[0]) return false;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Bytes from 0x80 up fail the second test, so UTF-8 text beyond ASCII is refused whole.
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// buf must hold PLATFORM_SERIAL_MAX + 1 bytes: a 20-character text keeps its first 15, with the
// NUL at buf[15].
void copy_cut(const char *text, char *buf) {
    std::size_t n = std::strlen(text);
    if (n > PLATFORM_SERIAL_MAX) n = PLATFORM_SERIAL_MAX;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

// The first line of a small text file, blanks trimmed; empty when unreadable.
std::string read_first_line(const char *path) {
    std::string out;
    std::FILE *f = std::fopen(path, "r");
    if (!f) return out;
    char line[256];
    if (std::fgets(line, sizeof line, f)) out = line;
    std::fclose(f);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

} // namespace

void platform_serial_from_machine_id(const char *machine_id, char out[16]) {
    // FNV-1a over the id, reduced to 15 digits; zero-padded on the left.
    std::uint64_t h = 1469598103934665603ULL;
    for (const char *p = machine_id ? machine_id : ""; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 1099511628211ULL;
    }
    std::uint64_t v = h % 1000000000000000ULL;
    for (int i = 14; i >= 0; --i) {
        // Fills from the right: v = 42 puts '2' in out[14], '4' in out[13] and '0' in the rest.
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out[15] = '\0';
}

int platform_read_serial(char *buf, std::uint32_t size) {
    if (!buf || size < PLATFORM_SERIAL_MAX + 1) return -1;
    std::string id_path;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_setting.empty()) {
            copy_cut(g_setting.c_str(), buf);
            return static_cast<int>(std::strlen(buf));
        }
        // Copied so that the file reads below run without the lock.
        id_path = g_machine_id_path;
    }
    const char *env = std::getenv("BRIVANE_SERIAL");
    if (usable(env)) {
        copy_cut(env, buf);
        return static_cast<int>(std::strlen(buf));
    }
    std::string id;
    // A set path replaces both system files; if it is unreadable, the host name is next.
    if (!id_path.empty()) {
        id = read_first_line(id_path.c_str());
    } else {
        id = read_first_line("/etc/machine-id");
        if (id.empty()) id = read_first_line("/var/lib/dbus/machine-id");
    }
    if (id.empty()) {
        // No machine id at all: the host name still keeps the identity stable.
        char host[256] = {0};
        // The zeroed last byte keeps a truncated name terminated.
        if (gethostname(host, sizeof host - 1) == 0) id = host;
    }
    platform_serial_from_machine_id(id.c_str(), buf);
    return PLATFORM_SERIAL_MAX;
}

void platform_set_serial_setting(const char *serial) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (usable(serial)) {
        char cut[PLATFORM_SERIAL_MAX + 1];
        copy_cut(serial, cut);
        g_setting = cut;
    } else {
        // An unusable value also drops an earlier setting.
        g_setting.clear();
    }
}

void platform_set_machine_id_path(const char *path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_machine_id_path = path ? path : "";
}
