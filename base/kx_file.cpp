// The file layer over POSIX: inside paths (GBK, '\') are turned into host
// paths (UTF-8, '/') at the last moment, errno is mapped once to the program's
// Win32-style codes.
#include "base/kx_file.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/kx_codepage.h"
#include "base/kx_str.h"

namespace {

// ---- configuration: program directory, device root, free-space seam ----

struct file_config {
    // Guards the other fields. The accessors below copy strings out while holding it, so a setter
    // may run while another thread resolves a path.
    std::mutex lock;
    // False means the default is worked out at the next use. Setting a null directory puts it back
    // to false, and the environment is then read again.
    bool program_dir_known = false;
    std::string program_dir; // host form, no trailing '/' (except "/")
    bool device_root_known = false;
    bool device_root_made = false;
    std::string device_root;
    // Null means statvfs is asked. A function set here gets the host path and delivers free bytes,
    // not kilobytes.
    kx_free_space_fn free_space_fn = nullptr;
};

file_config &config() {
    // A function-local static is built on first use, under the language's own lock, so the first
    // call may come from any thread and at any point of start-up.
    static file_config c;
    return c;
}

std::string strip_trailing_slashes(std::string dir) {
    // At least one character stays, so "/" survives while "/a//" becomes "/a". under_dir relies on
    // directories having no trailing slash.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// An absolute form without "." or ".." components: a relative setting is taken
// from the current directory once, and no inside path built on it holds "..".
std::string canonical_dir(const std::string &dir) {
    std::error_code ec;
    // The error_code form does not throw; when the current directory cannot be read, the text is
    // used as given. lexically_normal works on the text alone, so the directory need not exist and
    // links are not followed: "/a/b/../c/" gives "/a/c/", then "/a/c" after the strip.
    std::filesystem::path p = std::filesystem::absolute(dir, ec);
    if (ec) p = dir;
    return strip_trailing_slashes(p.lexically_normal().string());
}

std::string default_program_dir() {
    // Order of choice: the environment variable if it is set and not empty, then the directory
    // holding the running executable, then "/".
    const char *home = getenv("BRIVANE_HOME");
    if (home != nullptr && home[0] != '\0') return canonical_dir(home);
    char exe[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is held back here and the NUL is stored by
    // hand below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "/";
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    // For an executable directly in the root, such as "/prog", cutting at the slash would leave an
    // empty string, hence "/".
    if (slash == nullptr || slash == exe) return "/";
    *slash = '\0';
    return exe;
}

std::string default_device_root() {
    const char *root = getenv("BRIVANE_DEVICE_ROOT");
    if (root != nullptr && root[0] != '\0') return canonical_dir(root);
    const char *home = getenv("HOME");
    // With HOME at "/home/u" the default becomes "/home/u/.local/share/brivane/device"; without a
    // usable HOME the same subpath is put under "/tmp".
    std::string base = (home != nullptr && home[0] != '\0') ? home : "/tmp";
    return canonical_dir(base + "/.local/share/brivane/device");
}

std::string program_dir_host() {
    // Returns a copy, so the caller can go on using it after the lock is released. The default is
    // computed once, and later changes of the environment have no effect until the setting is
    // reset.
    file_config &c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.program_dir_known) {
        c.program_dir = default_program_dir();
        c.program_dir_known = true;
    }
    return c.program_dir;
}

// The device root, created (with its parents) the first time it is used.
std::string device_root_of(bool make) {
    file_config &c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.device_root_known) {
        c.device_root = default_device_root();
        c.device_root_known = true;
    }
    // Prefix comparisons pass make = false so that merely looking at a path creates nothing on
    // disk. The flag is set after one attempt whatever its outcome, so creation is tried again
    // only after kx_file_set_device_root.
    if (make && !c.device_root_made) {
        std::error_code ec;
        std::filesystem::create_directories(c.device_root, ec);
        c.device_root_made = true;
    }
    return c.device_root;
}

std::string device_root_host() {
    return device_root_of(true);
}

bool under_dir(const std::string &path, const std::string &dir) {
    // Matches at component boundaries only: with dir "/data/app", both "/data/app" and
    // "/data/app/x" are under it, while "/data/apple" is not, since the byte after the prefix is
    // 'l'. "/" needs its own case because it already ends in the separator the last test looks
    // for.
    if (dir == "/") return true;
    if (path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

// ---- debug output ----

bool debug_enabled() {
    // Evaluated once per process. Unset, empty and exactly "0" mean off; other values turn the
    // output on.
    static const bool on = [] {
        const char *v = getenv("BRIVANE_DEBUG");
        return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0;
    }();
    return on;
}

void debug_line(const char *format, ...) KX_PRINTF(1, 2);
void debug_line(const char *format, ...) {
    if (!debug_enabled()) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// ---- GBK characters ----

// True when p starts a double-byte GBK character (lead 0x81-0xFE, trail
// 0x40-0xFE without 0x7F); its trail byte is then never a separator.
inline bool gbk_pair(const char *p) {
    // In NUL-terminated text p[1] can be read, because a lead byte is not the terminator, and a
    // NUL fails the trail range. For text with only a length, the caller must first check that a
    // second byte exists.
    u8 lead = (u8)p[0];
    if (lead < 0x81 || lead > 0xFE) return false;
    u8 trail = (u8)p[1];
    return trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

inline bool is_sep(char ch) {
    return ch == '\\' || ch == '/';
}

// Position of the last character ch (an ASCII byte) in text, skipping the trail
// bytes of GBK characters; -1 when absent.
i32 gbk_last_char(const char *text, char ch) {
    i32 found = -1;
    // The scan has to run forwards: seen from the end, a byte 0x5C could be a '\' or the trail of
    // a GBK character. For the bytes 'a', '\', 0x95, 0x5C the result is 1, where strrchr would
    // give 3.
    for (i32 i = 0; text[i] != '\0';) {
        if (gbk_pair(text + i)) {
            i += 2;
            continue;
        }
        if (text[i] == ch) found = i;
        ++i;
    }
    return found;
}

// ---- errno mapping ----

bool host_exists(const std::string &host) {
    // lstat looks at the link itself, so a link whose target is gone still counts as existing. The
    // no-replace test in rename_host depends on that.
    struct stat st;
    return lstat(host.c_str(), &st) == 0;
}

bool host_is_dir(const std::string &host) {
    // stat follows links, so a link to a directory counts as a directory.
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

i32 map_errno(int err, const std::string &host) {
    // host matters only for ENOENT; the other codes follow from err alone. An err of 0 still maps
    // to a failure, so a failed call without an errno is not reported as success.
    switch (err) {
    case 0:
        return KX_FILE_ERR_GEN_FAILURE;
    case ENOENT: {
        // 2 when the file alone is missing, 3 when its directory is.
        std::string parent = host;
        // Trailing slashes go first, so that the parent of "/a/b/" is "/a" and not "/a/b".
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        size_t slash = parent.rfind('/');
        if (slash == std::string::npos) return KX_FILE_ERR_NOT_FOUND;
        // A slash at position 0 is kept: the parent of "/f" is "/". The directory is examined now,
        // after the failed call, so the answer reflects the disk at this moment.
        parent.resize(slash == 0 ? 1 : slash);
        return host_is_dir(parent) ? KX_FILE_ERR_NOT_FOUND : KX_FILE_ERR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
        return KX_FILE_ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return KX_FILE_ERR_TOO_MANY_OPEN;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return KX_FILE_ERR_ACCESS_DENIED;
    case EBADF:
        return KX_FILE_ERR_INVALID_HANDLE;
    case ENOMEM:
        return KX_FILE_ERR_NO_MEMORY;
    case EXDEV:
        return KX_FILE_ERR_NOT_SAME_DEVICE;
    case EINVAL:
        return KX_FILE_ERR_INVALID_PARAM;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return KX_FILE_ERR_DISK_FULL;
    case ENOTEMPTY:
        return KX_FILE_ERR_DIR_NOT_EMPTY;
    case EEXIST:
        return KX_FILE_ERR_ALREADY_EXISTS;
    case ENAMETOOLONG:
        return KX_FILE_ERR_NAME_TOO_LONG;
    case EIO:
        return KX_FILE_ERR_IO;
    default:
        return KX_FILE_ERR_GEN_FAILURE;
    }
}

i32 map_errno_fd(int err) {
    // With no path there is no parent to look at, so ENOENT comes out as the plain not-found code.
    return map_errno(err, std::string());
}

// ---- resolving and host paths ----

// A host directory in the inside form, without a trailing '\'. A directory
// with a character outside GBK keeps its host bytes: such a prefix is only
// ever matched back byte for byte (host_prefix), never converted.
std::string inside_form(const std::string &host) {
    std::string text = host;
    u32 len = 0;
    // A character that takes two GBK bytes takes at least two in UTF-8, so the converted text does
    // not outgrow the host form. len goes in as the room and comes back as the length.
    std::string gbk(host.size() + 1, '\0');
    len = (u32)gbk.size();
    if (!host.empty() && kx_utf8_to_gbk(host.c_str(), (u32)host.size(), gbk.data(), &len) == 0)
        text.assign(gbk.data(), len);
    // A plain byte pass is enough: '/' is 0x2F, below the trail range of GBK, so it cannot be half
    // of a character.
    for (char &ch : text)
        if (ch == '/') ch = '\\';
    if (text == "\\") text.clear(); // the root: "\" + name
    return text;
}

// The program's directory in the inside form, without a trailing '\'.
std::string program_dir_inside() {
    return inside_form(program_dir_host());
}

// Length of the inside form of dir that opens path at a component boundary
// (either separator), 0 when it does not.
size_t prefix_match(const std::string &path, const std::string &dir) {
    // The inside form of "/" is empty and is refused here; such a directory is handled by to_host
    // after conversion. With dir "\data\app" the path "/data/app/x" gives 9 and "\data\apple"
    // gives 0.
    if (dir.empty() || path.size() < dir.size()) return 0;
    for (size_t i = 0; i < dir.size(); ++i) {
        char a = path[i] == '/' ? '\\' : path[i];
        if (a != dir[i]) return 0;
    }
    if (path.size() > dir.size() && path[dir.size()] != '\\' && path[dir.size()] != '/') return 0;
    return dir.size();
}

// When inside opens with the program's directory or the device root in the
// inside form, the byte count of that prefix and its host form: the host
// prefix is joined as host bytes and never goes through GBK.
size_t host_prefix(const std::string &inside, std::string *host) {
    size_t best = 0;
    for (std::string dir : {program_dir_host(), device_root_of(false)}) {
        size_t n = prefix_match(inside, inside_form(dir));
        // The longest match wins, which matters when one directory lies inside the other: with
        // "/p" and "/p/dev", the path "\p\dev\f" matches 2 and then 6 bytes, and the second is
        // taken. *host is left alone when the result is 0.
        if (n > best) {
            best = n;
            *host = dir;
        }
    }
    return best;
}

bool is_absolute(const char *path, bool tm) {
    // tm also admits '/' as the leading separator. "C:\x" is absolute, but "C:" and "C:x" are not
    // and get joined to the program's directory.
    if (path[0] == '\\') return true;
    if (tm && path[0] == '/') return true;
    if (path[0] != '\0' && path[1] == ':') {
        if (path[2] == '\\') return true;
        if (tm && path[2] == '/') return true;
    }
    return false;
}

// Resolves path against the program's directory into out (limit bytes with the
// NUL). 206 when the resolved path does not fit.
i32 resolve(const char *path, bool tm, u32 limit, std::string *out) {
    if (is_absolute(path, tm)) {
        out->assign(path);
    } else {
        const char *rest = path;
        // Just one leading ".\" is dropped; a second one stays in the path and is left to the file
        // system.
        if (rest[0] == '.' && (rest[1] == '\\' || (tm && rest[1] == '/'))) rest += 2;
        *out = program_dir_inside();
        // The directory comes without a trailing '\', and as an empty string for the root, so this
        // one separator is right in both cases: "\data\app" + "\" + "f", or "\" + "f".
        out->push_back('\\');
        out->append(rest);
    }
    // The NUL counts against limit, so the longest accepted path has limit - 1 bytes.
    if (out->size() + 1 > limit) return KX_FILE_ERR_NAME_TOO_LONG;
    return KX_OK;
}

// True when a component of the '/'-separated path is "..". Such a path would
// climb out of the device root or the program's directory onto the rest of the
// host, where no path of the phone reaches.
bool has_parent_component(const std::string &path) {
    size_t start = 0;
    // The test is <= so that the piece after the last '/' is examined too: in "/a/.." the third
    // component starts at 3 and matches. Names such as "..." or "..a" do not.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The host path of a resolved inside path; 123 for a ".." component.
i32 to_host(const std::string &inside_path, std::string *host) {
    // Two routes lead to the host path. If the path opens with the program's directory or the
    // device root, that prefix is kept as host bytes and only the rest is converted. Otherwise the
    // whole text is converted, a drive letter is dropped, and the result goes below the program's
    // directory when relative, or below the device root when absolute and not already under one of
    // the two.
    std::string prefix;
    size_t skip = host_prefix(inside_path, &prefix);
    std::string inside = inside_path.substr(skip);
    std::string text;
    bool ascii = true;
    for (char ch : inside)
        if ((u8)ch >= 0x80) ascii = false;
    // ASCII bytes are the same in GBK and UTF-8, so pure ASCII text skips the conversion.
    if (ascii || inside.empty()) {
        text = inside;
    } else {
        // A two-byte GBK character needs up to three bytes in UTF-8, hence 3/2, plus a little
        // slack: 10 bytes hold 5 such characters, need 15 and get 19.
        u32 len = (u32)inside.size() * 3 / 2 + 4;
        std::string utf8(len, '\0');
        if (kx_gbk_to_utf8(inside.c_str(), (u32)inside.size(), utf8.data(), &len) != 0)
            return KX_FILE_ERR_INVALID_NAME;
        text.assign(utf8.data(), len);
    }
    // UTF-8 has no ASCII byte inside a multi-byte character: every '\' left is a separator.
    std::string slashed;
    slashed.reserve(text.size() + 1);
    for (char ch : text) {
        if (ch == '\\') ch = '/';
        // Runs of separators shrink to one, "\a\\b" giving "/a/b", because under_dir compares byte
        // for byte with directories that have single slashes.
        if (ch == '/' && !slashed.empty() && slashed.back() == '/') continue;
        slashed.push_back(ch);
    }
    if (skip > 0) { // the rest is empty or starts with a separator
        // Only the rest is searched; the prefix came out of canonical_dir, which has already
        // resolved such components.
        if (has_parent_component(slashed)) return KX_FILE_ERR_INVALID_NAME;
        *host = slashed == "/" ? prefix : prefix + slashed;
        // PATH_MAX includes the terminating NUL, so a host path of exactly PATH_MAX bytes is
        // already too long.
        if (host->size() >= PATH_MAX) return KX_FILE_ERR_NAME_TOO_LONG;
        return KX_OK;
    }
    // "C:" must be followed by a separator or the end; "C:x" keeps its colon and is treated as a
    // plain relative name.
    if (slashed.size() >= 2 && slashed[1] == ':' && (slashed.size() == 2 || slashed[2] == '/')) {
        slashed.erase(0, 2); // "X:\rest" is "\rest" on the phone
        if (slashed.empty()) slashed.push_back('/');
    }
    if (has_parent_component(slashed)) return KX_FILE_ERR_INVALID_NAME;
    // An empty inside path yields an empty host path together with KX_OK, so a caller has to test
    // for it; open_host turns it into path-not-found.
    if (slashed.empty()) {
        *host = std::string();
        return KX_OK;
    }
    if (slashed[0] != '/') {
        *host = program_dir_host() + "/" + slashed;
    } else {
        // host_prefix compared the text with its drive letter still on, so "C:\data\app\f" arrives
        // here as "/data/app/f" and is recognised as lying in a program directory "/data/app" only
        // now. With the program directory at "/", every absolute path passes this test and is used
        // unchanged.
        std::string prog = program_dir_host();
        if (under_dir(slashed, prog)) {
            *host = slashed;
        } else {
            // This call creates the device root if that was not yet tried, even when the caller
            // only asks whether a file exists. A path already below the root is not prefixed a
            // second time.
            std::string root = device_root_host();
            *host = under_dir(slashed, root) ? slashed : root + slashed;
        }
    }
    if (host->size() >= PATH_MAX) return KX_FILE_ERR_NAME_TOO_LONG;
    return KX_OK;
}

// Resolve and map in one step.
i32 host_of(const char *path, bool tm, std::string *host) {
    if (path == nullptr) return INVALID_ARGUMENT;
    std::string inside;
    // tm selects two things at once: whether '/' counts as a leading separator, and which length
    // limit applies to the resolved path.
    i32 err = resolve(path, tm, tm ? KX_TM_PATH_MAX : KX_PATH_MAX, &inside);
    if (err != KX_OK) return err;
    return to_host(inside, host);
}

inline int fd_of(kx_file_handle handle) {
    // The handle is the descriptor number itself; there is no table behind it.
    return (int)handle;
}

inline u64 pos64(u32 low, u32 high) {
    // The cast has to come before the shift, which would otherwise be done in 32 bits. low 0x10
    // with high 1 gives 0x100000010.
    return ((u64)high << 32) | low;
}

// ---- shared bodies of both instances ----

// Read-only opens never create: a missing file stays missing (2 or 3).
i32 open_host(const std::string &host, bool read_only, kx_file_handle *handle) {
    if (host.empty()) return KX_FILE_ERR_PATH_NOT_FOUND;
    // The writable open creates a missing file but does not truncate an existing one, so earlier
    // contents stay. The mode 0644 is further reduced by the process's umask.
    int fd = read_only ? open(host.c_str(), O_RDONLY | O_CLOEXEC)
                       : open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return map_errno(errno, host);
    struct stat st;
    // Opening a directory for reading succeeds on POSIX, so it has to be refused here; the
    // writable open fails with EISDIR, which maps to the same code.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return KX_FILE_ERR_ACCESS_DENIED;
    }
    // Tells the kernel to expect scattered access, which turns read-ahead off on Linux. It is a
    // hint only, so its result is not looked at.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    *handle = fd;
    return KX_OK;
}

i32 open_path(const char *path, bool tm, bool read_only, kx_file_handle *handle) {
    // The handle is made invalid before anything can fail, so after an error the caller can still
    // pass it to kx_file_close.
    if (handle == nullptr) return INVALID_ARGUMENT;
    *handle = KX_FILE_INVALID;
    std::string host;
    i32 err = host_of(path, tm, &host);
    if (err != KX_OK) return err;
    return open_host(host, read_only, handle);
}

i32 read_all(int fd, void *buf, u32 len, u32 *done) {
    u32 got = 0;
    // read may deliver less than asked, so it is repeated until len bytes are in. *done is set on
    // each way out, and after an error it tells how many bytes arrived before it.
    while (got < len) {
        ssize_t n = read(fd, (char *)buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = got;
            return map_errno_fd(errno);
        }
        // End of file is not an error: the result is KX_OK with *done below len, and the caller
        // has to compare the two.
        if (n == 0) break;
        got += (u32)n;
    }
    *done = got;
    return KX_OK;
}

i32 write_all(int fd, const void *buf, u32 len, u32 *done) {
    u32 put = 0;
    while (put < len) {
        ssize_t n = write(fd, (const char *)buf + put, len - put);
        if (n < 0) {
            // A signal arrived before anything was written; the same call is simply made again.
            if (errno == EINTR) continue;
            *done = put;
            return map_errno_fd(errno);
        }
        // A write that accepts nothing without an error would repeat forever, so it is reported as
        // a full disk.
        if (n == 0) {
            *done = put;
            return KX_FILE_ERR_DISK_FULL;
        }
        put += (u32)n;
    }
    *done = put;
    return KX_OK;
}

i32 pread_all(int fd, void *buf, u32 len, u64 pos, u32 *done) {
    u32 got = 0;
    i32 err = KX_OK;
    while (got < len) {
        ssize_t n = pread(fd, (char *)buf + got, len - got, (off_t)(pos + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = map_errno_fd(errno);
            break;
        }
        if (n == 0) break;
        got += (u32)n;
    }
    *done = got;
    // pread leaves the file position alone, so it is moved behind the last byte read, and a
    // following kx_file_read continues there: 50 bytes read at 100 leave it at 150. After an error
    // the position stays as it was.
    if (err == KX_OK && lseek(fd, (off_t)(pos + got), SEEK_SET) < 0) err = map_errno_fd(errno);
    return err;
}

i32 pwrite_all(int fd, const void *buf, u32 len, u64 pos, u32 *done) {
    u32 put = 0;
    i32 err = KX_OK;
    while (put < len) {
        ssize_t n = pwrite(fd, (const char *)buf + put, len - put, (off_t)(pos + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = map_errno_fd(errno);
            break;
        }
        if (n == 0) {
            err = KX_FILE_ERR_DISK_FULL;
            break;
        }
        put += (u32)n;
    }
    *done = put;
    // As in pread_all, a complete write leaves the file position right behind its last byte, while
    // a failed one does not move it.
    if (err == KX_OK && lseek(fd, (off_t)(pos + put), SEEK_SET) < 0) err = map_errno_fd(errno);
    return err;
}

// As many iovecs as one call takes from the pieces, starting `at` bytes into them.
u32 pieces_to_iov(const kx_file_piece *pieces, u32 count, u64 at, iovec *iov, u32 room) {
    u32 i = 0;
    // Skips the pieces already used up, and leading empty ones with them. With lengths 4, 0, 6 and
    // at = 5, the first leaves at = 1, the empty one changes nothing, and the third is entered at
    // offset 1 with 5 bytes left.
    while (i < count && at >= pieces[i].len) {
        at -= pieces[i].len;
        ++i;
    }
    u32 n = 0;
    for (; i < count && n < room; ++i) {
        // Past the first piece at is 0, so this drops empty pieces and no zero-length entry takes
        // up room in iov.
        if (pieces[i].len == at) {
            at = 0;
            continue;
        }
        // iovec has no const form; pwritev only reads from the buffer.
        iov[n].iov_base = const_cast<char *>(static_cast<const char *>(pieces[i].buf)) + at;
        iov[n].iov_len = pieces[i].len - at;
        at = 0;
        ++n;
    }
    return n;
}

i32 pwritev_all(int fd, const kx_file_piece *pieces, u32 count, u64 pos, u32 skip, u32 *done) {
    u64 total = 0;
    for (u32 i = 0; i < count; ++i)
        total += pieces[i].len;
    // skip counts bytes from the start of the first piece that are taken as already on disk, so
    // both the source and the file offset start that far in.
    u64 at = skip;
    i32 err = KX_OK;
    while (at < total) {
        // Up to 64 pieces go out per call, and longer lists take more rounds. The array is rebuilt
        // each time because a partial write can end in the middle of a piece. As at < total, at
        // least one entry is filled.
        iovec iov[64];
        u32 n = pieces_to_iov(pieces, count, at, iov, 64);
        ssize_t w = pwritev(fd, iov, (int)n, (off_t)(pos + at));
        if (w < 0) {
            if (errno == EINTR) continue;
            err = map_errno_fd(errno);
            break;
        }
        if (w == 0) {
            err = KX_FILE_ERR_DISK_FULL;
            break;
        }
        at += (u64)w;
    }
    *done = at > skip ? (u32)(at - skip) : 0;
    // *done counts only what this call wrote, without skip, and is 0 when skip reaches past the
    // end. The file position is not moved here, unlike in pwrite_all.
    return err;
}

i32 write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used, const void *data,
                   u32 len) {
    // Small writes collect in the caller's buffer and reach the file only when the next one does
    // not fit. Closing the handle does not write out what is still held, so the owner must write
    // the last *used bytes itself.
    if (buffer == nullptr || used == nullptr || (data == nullptr && len > 0) || *used > capacity)
        return INVALID_ARGUMENT;
    u32 done = 0;
    u32 held = *used;
    // Added in 64 bits so that a large len cannot wrap. With capacity 100 and 80 bytes held, 30
    // more make 110: the 80 are written and the 30 become the new contents. A sum of exactly 100
    // still stays in the buffer.
    if ((u64)held + len > capacity) {
        i32 err = write_all(fd_of(handle), buffer, held, &done);
        if (err != KX_OK) return err;
        held = 0;
        *used = 0;
    }
    // A block larger than the whole buffer always went through the flush above, so the buffer is
    // empty by now and the direct write keeps the bytes in order.
    if (len > capacity) return write_all(fd_of(handle), data, len, &done);
    if (len > 0) memcpy(buffer + held, data, len);
    *used = held + len;
    return KX_OK;
}

i32 grow(kx_file_handle handle, u32 target_low, u32 target_high, u64 *size) {
    if (size == nullptr) return INVALID_ARGUMENT;
    u64 target = pos64(target_low, target_high);
    // *size is both the size the caller believes the file has and the result. A target at or below
    // it changes nothing, so the file is not shrunk here.
    if (target <= *size) return KX_OK;
    // Each call adds at most one step, so the caller repeats it until *size reaches the target;
    // that keeps a single call on a large file short.
    u64 next = *size + KX_FILE_GROW_STEP;
    if (next > target) next = target;
    // Reserving the space (rather than writing one byte at the end) makes a full
    // volume fail here and not in a later data write; it never touches bytes
    // that are already there.
    int rc = posix_fallocate(fd_of(handle), (off_t)*size, (off_t)(next - *size));
    // The file system cannot reserve space, so the file is extended instead by writing one zero as
    // the new last byte: for next = 4096 that is offset 4095.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        u32 done = 0;
        char zero = 0;
        struct stat st;
        if (fstat(fd_of(handle), &st) != 0) return map_errno_fd(errno);
        // The file may already be longer than the caller's *size. Writing the zero then would
        // overwrite a byte of existing data.
        if ((u64)st.st_size < next) {
            i32 err = pwrite_all(fd_of(handle), &zero, 1, next - 1, &done);
            if (err != KX_OK) return err;
        }
        rc = 0;
    }
    // posix_fallocate returns the error number and does not set errno, so rc itself is mapped.
    if (rc != 0) return map_errno_fd(rc);
    *size = next;
    return KX_OK;
}

i32 rename_host(const std::string &from, const std::string &to);

i32 delete_host(const std::string &host) {
    // unlink removes a link and not its target, and it does not remove directories.
    if (unlink(host.c_str()) != 0) return map_errno(errno, host);
    return KX_OK;
}

// Copies the file at from to a new file at to (never replacing one).
i32 copy_host(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return map_errno(errno, from);
    struct stat st;
    if (fstat(in, &st) != 0) {
        // close may change errno, so the cause is saved before it.
        int e = errno;
        close(in);
        return map_errno_fd(e);
    }
    if (S_ISDIR(st.st_mode)) {
        close(in);
        return KX_FILE_ERR_ACCESS_DENIED;
    }
    // O_EXCL makes the creation fail if anything already has that name, links included. The
    // source's permission bits are carried over, less the umask.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        return map_errno(e, to);
    }
    i32 err = KX_OK;
    char buf[16384];
    for (;;) {
        u32 got = 0;
        err = read_all(in, buf, sizeof(buf), &got);
        // Reading 0 bytes without an error marks the end of the source.
        if (err != KX_OK || got == 0) break;
        u32 put = 0;
        err = write_all(out, buf, got, &put);
        if (err != KX_OK) break;
    }
    // The data must be on disk before success is reported, since rename_host deletes the source
    // right after this returns.
    if (err == KX_OK && fsync(out) != 0) err = map_errno_fd(errno);
    close(in);
    // close can report a late write error; it counts only if nothing failed earlier, so that the
    // first cause is the one returned.
    if (close(out) != 0 && err == KX_OK) err = map_errno_fd(errno);
    // A partial copy is not left behind. Thanks to O_EXCL the file at this name was created by
    // this call, so no older file is lost.
    if (err != KX_OK) unlink(to.c_str());
    return err;
}

i32 rename_host(const std::string &from, const std::string &to) {
    // Test and move are one atomic step in the kernel; an existing target gives EEXIST and stays
    // untouched.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return KX_OK;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // A file system without the no-replace move: test first, then move.
        if (host_exists(to)) return KX_FILE_ERR_ALREADY_EXISTS;
        if (rename(from.c_str(), to.c_str()) == 0) return KX_OK;
        e = errno;
    }
    if (e == EXDEV) {
        // Another volume: a file moves by copy and delete (a directory does not).
        struct stat st;
        // lstat keeps a link from being mistaken for the file it points to: only regular files are
        // moved by copying.
        if (lstat(from.c_str(), &st) != 0) return map_errno(errno, from);
        if (!S_ISREG(st.st_mode)) return KX_FILE_ERR_NOT_SAME_DEVICE;
        i32 err = copy_host(from, to);
        if (err != KX_OK) return err;
        // If the delete fails, its error is returned although the copy is complete, and the file
        // then exists under both names.
        return delete_host(from);
    }
    // ENOENT can mean a missing source or a missing target directory. With the source absent its
    // own path is examined; otherwise the target's path is, which yields the path-not-found code.
    return map_errno(e, e == ENOENT && !host_exists(from) ? from : to);
}

i32 file_exist(const char *path, bool tm) {
    std::string host;
    i32 ret = 0;
    // A path that cannot be mapped counts as not existing. Directories count as existing too.
    if (host_of(path, tm, &host) == KX_OK && !host.empty() && host_exists(host)) ret = 1;
    debug_line("kx_file_exist +++++++++++++++ file: %s, ret_val: %d \n", host.c_str(), ret);
    return ret;
}

// Fsyncs the directory that holds host, so that a rename in it is durable.
void sync_parent(const std::string &host) {
    size_t slash = host.rfind('/');
    // "/a/f" gives "/a", "/f" gives "/", and a bare name gives ".".
    std::string dir = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Errors are dropped: the rename has already taken place and cannot be taken back from here.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Copies the normalised form of path into out; dir appends a final '\'.
i32 normalize(const char *path, char *out, u32 size, u32 *len, bool dir) {
    if (path == nullptr || out == nullptr || len == nullptr || size == 0) return INVALID_ARGUMENT;
    u32 path_len = (u32)strlen(path);
    // An input that is too long is an invalid argument, while a result that does not fit into out
    // is KX_PATH_OVERFLOW.
    if (path_len >= KX_PATH_MAX) return INVALID_ARGUMENT;
    char gbk[KX_PATH_MAX];
    const char *src = path;
    u32 gbk_len = sizeof(gbk);
    // The converted text is used only if it fits with its NUL; if the conversion fails, the path
    // goes on with its bytes as given.
    if (path_len > 0 && kx_to_gbk(path, path_len, gbk, &gbk_len) == 0 && gbk_len < sizeof(gbk)) {
        gbk[gbk_len] = '\0';
        src = gbk;
    }
    // Clears the full size bytes, so size must not exceed the real buffer. It also keeps out
    // terminated when an overflow ends the copy early.
    memset(out, 0, size);
    u32 n = 0;
    bool after_sep = false; // the last character written is a separator
    for (u32 i = 0; src[i] != '\0';) {
        if (gbk_pair(src + i)) {
            // Two bytes plus the NUL must fit; a GBK character is copied whole or not at all, and
            // a trail byte 0x5C does not count as a separator.
            if (n + 2 + 1 > size) return KX_PATH_OVERFLOW;
            out[n++] = src[i++];
            out[n++] = src[i++];
            after_sep = false;
            continue;
        }
        char ch = src[i++];
        if (is_sep(ch)) {
            // Only the first separator of a run is written, and as '\': "a//b\\c" becomes "a\b\c".
            if (after_sep) continue;
            ch = '\\';
        }
        if (n + 1 + 1 > size) return KX_PATH_OVERFLOW;
        out[n++] = ch;
        after_sep = ch == '\\';
    }
    if (dir) {
        // Appending '\' to an empty name would turn it into the root, so it is refused.
        if (n == 0) return KX_PATH_OVERFLOW;
        if (!after_sep) {
            if (n + 1 + 1 > size) return KX_PATH_OVERFLOW;
            out[n++] = '\\';
        }
    }
    out[n] = '\0';
    *len = n;
    return KX_OK;
}

} // namespace

// ---- first level ----

i32 kx_file_open(const char *path, u32 mode, kx_file_handle *handle) {
    (void)mode;
    // mode has no influence: the file is opened for reading and writing and is created when
    // missing.
    return open_path(path, false, false, handle);
}

// Follows the same path rules as kx_file_open but does not create a missing file.
i32 kx_file_open_read(const char *path, kx_file_handle *handle) {
    return open_path(path, false, true, handle);
}

// Closing an invalid handle is allowed and does nothing. A valid one must not be used afterwards,
// because the system may give the same number to the next file opened.
i32 kx_file_close(kx_file_handle handle) {
    if (handle != KX_FILE_INVALID) close(fd_of(handle));
    return KX_OK;
}

// Positions are counted from the start of the file. Going past the end is allowed and does not
// change the size.
i32 kx_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high) {
    if (lseek(fd_of(handle), (off_t)pos64(pos_low, pos_high), SEEK_SET) < 0)
        return map_errno_fd(errno);
    return KX_OK;
}

// Shrinking drops the tail; growing adds bytes that read as zero without reserving disk space for
// them, which is what kx_file_grow does.
i32 kx_file_set_size(kx_file_handle handle, u64 size) {
    if (ftruncate(fd_of(handle), (off_t)size) != 0) return map_errno_fd(errno);
    return KX_OK;
}

// *size is written only on success.
i32 kx_file_get_size(kx_file_handle handle, u64 *size) {
    if (size == nullptr) return INVALID_ARGUMENT;
    struct stat st;
    if (fstat(fd_of(handle), &st) != 0) return map_errno_fd(errno);
    *size = (u64)st.st_size;
    debug_line("\nGetFileSize =%llu", (unsigned long long)*size);
    return KX_OK;
}

// A read that meets the end of the file returns KX_OK with *done below len.
i32 kx_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done) {
    if (done == nullptr || (buf == nullptr && len > 0)) return INVALID_ARGUMENT;
    return read_all(fd_of(handle), buf, len, done);
}

i32 kx_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done) {
    if (done == nullptr || (buf == nullptr && len > 0)) return INVALID_ARGUMENT;
    return write_all(fd_of(handle), buf, len, done);
}

// Needs no seek beforehand, but on success it leaves the file position behind the bytes read, so
// it affects a later kx_file_read on the same handle.
i32 kx_file_read_at(kx_file_handle handle, void *buf, u32 len, u32 pos_low, u32 pos_high,
                    u32 *done) {
    if (done == nullptr || (buf == nullptr && len > 0)) return INVALID_ARGUMENT;
    return pread_all(fd_of(handle), buf, len, pos64(pos_low, pos_high), done);
}

i32 kx_file_write_at(kx_file_handle handle, const void *buf, u32 len, u32 pos_low, u32 pos_high,
                     u32 *done) {
    if (done == nullptr || (buf == nullptr && len > 0)) return INVALID_ARGUMENT;
    return pwrite_all(fd_of(handle), buf, len, pos64(pos_low, pos_high), done);
}

// Writes the pieces end to end from pos, going on after a partial write when skip is given. Pieces
// of 10 and 20 bytes at pos 1000 with skip 15 send the last 15 bytes to offset 1015 and set *done
// to 15.
i32 kx_file_write_pieces_at(kx_file_handle handle, const kx_file_piece *pieces, u32 count, u64 pos,
                            u32 skip, u32 *done) {
    if (done == nullptr) return INVALID_ARGUMENT;
    *done = 0;
    if (pieces == nullptr && count > 0) return INVALID_ARGUMENT;
    for (u32 i = 0; i < count; ++i)
        if (pieces[i].buf == nullptr && pieces[i].len > 0) return INVALID_ARGUMENT;
    return pwritev_all(fd_of(handle), pieces, count, pos, skip, done);
}

i32 kx_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                           const void *data, u32 len) {
    return write_buffered(handle, buffer, capacity, used, data, len);
}

i32 kx_file_grow(kx_file_handle handle, u32 target_low, u32 target_high, u64 *size) {
    return grow(handle, target_low, target_high, size);
}

// Waits until both data and file attributes are on disk.
i32 kx_file_sync(kx_file_handle handle) {
    if (fsync(fd_of(handle)) != 0) return map_errno_fd(errno);
    return KX_OK;
}

// Narrows the file to reading and writing by its owner; a new file from kx_file_open starts out
// with the wider 0644.
i32 kx_file_make_private(kx_file_handle handle) {
    if (fchmod(fd_of(handle), 0600) != 0) return map_errno_fd(errno);
    return KX_OK;
}

// Like kx_file_sync, but attributes not needed to read the data back, such as the modification
// time, may be left for later.
i32 kx_file_datasync(kx_file_handle handle) {
    if (fdatasync(fd_of(handle)) != 0) return map_errno_fd(errno);
    return KX_OK;
}

// Starts writing the range's changed pages without waiting for them, so a later sync has less to
// do. It makes nothing durable by itself, and does nothing where the system lacks the call.
i32 kx_file_start_writeback(kx_file_handle handle, u64 pos, u64 len) {
#ifdef SYNC_FILE_RANGE_WRITE
    // ESPIPE and EINVAL are passed over as success, since this step only hurries the writing
    // along.
    if (sync_file_range(fd_of(handle), (off_t)pos, (off_t)len, SYNC_FILE_RANGE_WRITE) != 0 &&
        errno != ESPIPE && errno != EINVAL)
        return map_errno_fd(errno);
#else
    (void)handle;
    (void)pos;
    (void)len;
#endif
    return KX_OK;
}

// An existing target is not replaced; kx_fs_replace is the call for that.
i32 kx_file_rename(const char *old_path, const char *new_path) {
    std::string from, to;
    i32 err = host_of(old_path, false, &from);
    if (err == KX_OK) err = host_of(new_path, false, &to);
    if (err != KX_OK) return err;
    return rename_host(from, to);
}

i32 kx_file_copy(const char *src, const char *dst) {
    std::string from, to;
    i32 err = host_of(src, false, &from);
    if (err == KX_OK) err = host_of(dst, false, &to);
    if (err != KX_OK) return err;
    return copy_host(from, to);
}

i32 kx_file_delete(const char *path) {
    std::string host;
    i32 err = host_of(path, false, &host);
    if (err != KX_OK) return err;
    return delete_host(host);
}

i32 kx_file_exist(const char *path) {
    return file_exist(path, false);
}

// Both results are zeroed first, so they are 0 after any later error. Links are followed and
// directories refused. A time before 1970 becomes 0, and one beyond 32 bits becomes 0xFFFFFFFF.
i32 kx_file_stat(const char *path, u64 *size, u32 *mtime) {
    if (size == nullptr || mtime == nullptr) return INVALID_ARGUMENT;
    *size = 0;
    *mtime = 0;
    std::string host;
    i32 err = host_of(path, false, &host);
    if (err != KX_OK) return err;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return map_errno(errno, host);
    if (S_ISDIR(st.st_mode)) return KX_FILE_ERR_ACCESS_DENIED;
    *size = (u64)st.st_size;
    *mtime = st.st_mtime < 0                    ? 0
             : st.st_mtime > (time_t)0xFFFFFFFF ? 0xFFFFFFFFu
                                                : (u32)st.st_mtime;
    return KX_OK;
}

// Creates one level. A directory that is already there is a success; a file of that name is not.
i32 kx_dir_create(const char *path) {
    std::string host;
    i32 err = host_of(path, false, &host);
    if (err != KX_OK) return err;
    if (host.empty()) return KX_FILE_ERR_PATH_NOT_FOUND;
    if (mkdir(host.c_str(), 0755) == 0) return KX_OK;
    int e = errno;
    if (e == EEXIST) return host_is_dir(host) ? (i32)KX_OK : (i32)KX_FILE_ERR_ALREADY_EXISTS;
    // Returned directly, without map_errno's look at the parent, because kx_dir_create_parents
    // climbs a level on exactly this code.
    if (e == ENOENT) return KX_FILE_ERR_PATH_NOT_FOUND; // mkdir: the parent is missing
    return map_errno(e, host);
}

// Creates what stands before the last '\', so the last component itself is left out unless the
// path ends in '\'. For "\a\b\c" with only the root present, "\a\b" fails, "\a" succeeds, and then
// "\a\b" is made on the way back.
i32 kx_dir_create_parents(const char *path) {
    if (path == nullptr) return INVALID_ARGUMENT;
    u32 len = (u32)strlen(path);
    if (len >= KX_PATH_MAX) return KX_FILE_ERR_NAME_TOO_LONG;
    char buf[KX_PATH_MAX];
    memcpy(buf, path, len + 1);
    // Cut at the last '\' and create that directory; while its parent is
    // missing, cut further up; then create the cut levels downwards again.
    // A cut at the leading '\' keeps it: that level is the root.
    u16 cuts[KX_PATH_MAX];
    char saved[KX_PATH_MAX];
    u32 depth = 0;
    i32 err = KX_FILE_ERR_PATH_NOT_FOUND;
    while (err == KX_FILE_ERR_PATH_NOT_FOUND) {
        i32 at = gbk_last_char(buf, '\\');
        // Only '\' is looked for, not '/', so callers pass a normalised path. Running out of
        // separators means a relative path with no further level to cut.
        if (at < 0) return KX_DIR_NO_SEPARATOR;
        if (at == 0) {
            if (buf[1] == '\0') return err; // the root itself is missing
            at = 1;
        }
        cuts[depth] = (u16)at;
        // The byte itself is saved because it is not always '\': a cut at position 1 removes the
        // first letter of a name, as in "\abc", which leaves "\".
        saved[depth++] = buf[at];
        buf[at] = '\0';
        err = kx_dir_create(buf);
    }
    if (err != KX_OK) return err;
    // Puts the cuts back from the highest level down. Index 0 is left out: it is the first cut,
    // and what follows it is not to be created here.
    for (u32 i = depth - 1; i > 0; --i) {
        buf[cuts[i]] = saved[i];
        err = kx_dir_create(buf);
        if (err != KX_OK) return err;
    }
    return KX_OK;
}

// The direct attempt settles the usual case in which the parent exists. If the path ends in '\',
// the parents step has already made the directory, and the last call then finds it and succeeds.
i32 kx_dir_create_all(const char *path) {
    i32 err = kx_dir_create(path);
    if (err != KX_FILE_ERR_PATH_NOT_FOUND) return err;
    err = kx_dir_create_parents(path);
    if (err != KX_OK) return err;
    return kx_dir_create(path);
}

// Removes an empty directory only; one with contents gives the not-empty code. kx_fs_rmtree
// removes whole trees.
i32 kx_dir_remove(const char *path) {
    std::string host;
    i32 err = host_of(path, false, &host);
    if (err != KX_OK) return err;
    if (rmdir(host.c_str()) != 0) return map_errno(errno, host);
    return KX_OK;
}

i32 kx_get_free_disk(const char *path, u32 *kilobytes) {
    if (path == nullptr || kilobytes == nullptr) return INVALID_ARGUMENT;
    *kilobytes = 0;
    std::string inside;
    if (is_absolute(path, false)) {
        inside = path;
        i32 at = gbk_last_char(path, '\\');
        // The last component is cut off, so the question can be asked for a file that does not
        // exist yet: "\a\b.bin" asks about "\a". A path with its only '\' in front is kept whole.
        if (at > 0) inside.resize((size_t)at);
    } else {
        // For a relative path the volume of the program's directory is asked, whatever the path
        // says.
        inside = program_dir_inside();
        if (inside.empty()) inside.push_back('\\');
        debug_line("The   current   directory   is:   %s ", inside.c_str());
    }
    if (inside.size() + 1 > KX_PATH_MAX) return KX_FILE_ERR_NAME_TOO_LONG;
    std::string host;
    i32 err = to_host(inside, &host);
    if (err != KX_OK) return err;
    kx_free_space_fn fn;
    {
        file_config &c = config();
        std::lock_guard<std::mutex> guard(c.lock);
        // Copied under the lock but called after its release, so the function may itself use this
        // layer without a deadlock.
        fn = c.free_space_fn;
    }
    u64 bytes = 0;
    if (fn != nullptr) {
        err = fn(host.c_str(), &bytes);
        if (err != KX_OK) return err;
    } else {
        struct statvfs vfs;
        if (statvfs(host.c_str(), &vfs) != 0) return map_errno(errno, host);
        // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize; blocks
        // reserved for root are left out.
        bytes = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    }
    // Rounded down to whole kilobytes. 5 TiB are 5368709120 KB, more than 32 bits hold, and are
    // reported as 0xFFFFFFFF.
    u64 kb = bytes / 1024;
    *kilobytes = kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)kb; // clamped, never wrapped
    debug_line("******************* kx_get_free_disk : %u\n", *kilobytes);
    return KX_OK;
}

// ---- normalising front end ----

i32 kx_path_normalize(const char *path, char *out, u32 size, u32 *len) {
    return normalize(path, out, size, len, false);
}

i32 kx_path_normalize_dir(const char *path, char *out, u32 size, u32 *len) {
    return normalize(path, out, size, len, true);
}

// Works on len bytes, which need no NUL, so a pair is tested only while a second byte remains.
// Walking from the start tells a trailing separator from a GBK trail byte: 0x95 0x5C gives false.
// Length 0 gives false.
bool kx_path_ends_with_separator(const char *path, u32 len) {
    if (path == nullptr) return false;
    bool sep = false;
    for (u32 i = 0; i < len;) {
        if (i + 1 < len && gbk_pair(path + i)) {
            sep = false;
            i += 2;
            continue;
        }
        sep = is_sep(path[i]);
        ++i;
    }
    return sep;
}

// The kx_fs_ functions that take a path normalise it first and then work with the result, so '/'
// and doubled separators are accepted here. The handle is invalid after any error.
i32 kx_fs_open(const char *path, u32 mode, kx_file_handle *handle) {
    if (handle == nullptr) return INVALID_ARGUMENT;
    *handle = KX_FILE_INVALID;
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_file_open(norm, mode, handle);
}

i32 kx_fs_open_read(const char *path, kx_file_handle *handle) {
    if (handle == nullptr) return INVALID_ARGUMENT;
    *handle = KX_FILE_INVALID;
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_file_open_read(norm, handle);
}

// Both names are normalised before anything is touched, so a bad second name leaves the first file
// where it is.
i32 kx_fs_rename(const char *old_path, const char *new_path) {
    char a[KX_PATH_MAX], b[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(old_path, a, sizeof(a), &len);
    if (err == KX_OK) err = kx_path_normalize(new_path, b, sizeof(b), &len);
    if (err != KX_OK) return err;
    return kx_file_rename(a, b);
}

i32 kx_fs_copy(const char *src, const char *dst) {
    char a[KX_PATH_MAX], b[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(src, a, sizeof(a), &len);
    if (err == KX_OK) err = kx_path_normalize(dst, b, sizeof(b), &len);
    if (err != KX_OK) return err;
    return kx_file_copy(a, b);
}

i32 kx_fs_delete(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_file_delete(norm);
}

// A path that cannot be normalised is reported as absent, not as an error.
i32 kx_fs_exist(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    if (kx_path_normalize(path, norm, sizeof(norm), &len) != KX_OK) return 0;
    return kx_file_exist(norm);
}

// Returns 0 for a missing path, a file, or a path that cannot be mapped; a link to a directory
// gives 1.
i32 kx_fs_is_dir(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    if (kx_path_normalize(path, norm, sizeof(norm), &len) != KX_OK) return 0;
    std::string host;
    if (host_of(norm, false, &host) != KX_OK || host.empty()) return 0;
    return host_is_dir(host) ? 1 : 0;
}

// Missing parents are created as well. The normalised name ends in '\', so kx_dir_create_parents
// takes the directory itself as the part before the last separator: "\a\b\" makes "\a" and "\a\b".
i32 kx_fs_mkdir(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize_dir(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    std::string host;
    err = host_of(norm, false, &host);
    if (err != KX_OK) return err;
    if (host_is_dir(host)) return KX_OK;
    return kx_dir_create_parents(norm);
}

i32 kx_fs_mkdirs(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize_dir(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_dir_create_all(norm);
}

i32 kx_fs_rmdir(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize_dir(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_dir_remove(norm);
}

// Deletes the path with everything below it; links inside are removed as links and their targets
// stay.
i32 kx_fs_rmtree(const char *path) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    std::string host;
    err = host_of(norm, false, &host);
    if (err != KX_OK) return err;
    if (host.empty()) return KX_FILE_ERR_PATH_NOT_FOUND;
    // An empty folder name or a bare root ("", "\", "C:\", "..") must never take
    // the program's directory (settings, stores) or the whole device with it.
    std::string target = strip_trailing_slashes(std::filesystem::path(host).lexically_normal());
    // Refuses a target that is one of the two directories or lies above it. With the program in
    // "/data/app", "/data" and "/data/app" are refused, while "/data/app/tmp" may go.
    if (under_dir(program_dir_host(), target) || under_dir(device_root_host(), target))
        return KX_FILE_ERR_ACCESS_DENIED;
    struct stat st;
    // remove_all treats a missing path as success, so this test is what reports it.
    if (lstat(host.c_str(), &st) != 0) return map_errno(errno, host);
    std::error_code ec;
    std::filesystem::remove_all(host, ec);
    if (ec) return map_errno(ec.value(), host);
    return KX_OK;
}

i32 kx_fs_stat(const char *path, u64 *size, u32 *mtime) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_file_stat(norm, size, mtime);
}

i32 kx_fs_get_free_disk(const char *path, u32 *kilobytes) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &len);
    if (err != KX_OK) return err;
    return kx_get_free_disk(norm, kilobytes);
}

// Unlike kx_fs_rename, it replaces an existing dst in one step. Only the directory entry is synced
// here, so the contents of src must have been synced by the caller if they have to survive a power
// loss.
i32 kx_fs_replace(const char *src, const char *dst) {
    char a[KX_PATH_MAX], b[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(src, a, sizeof(a), &len);
    if (err == KX_OK) err = kx_path_normalize(dst, b, sizeof(b), &len);
    if (err != KX_OK) return err;
    std::string from, to;
    err = host_of(a, false, &from);
    if (err == KX_OK) err = host_of(b, false, &to);
    if (err != KX_OK) return err;
    if (rename(from.c_str(), to.c_str()) != 0)
        return map_errno(errno, errno == ENOENT && !host_exists(from) ? from : to);
    sync_parent(to);
    return KX_OK;
}

// Writes the new contents to a temporary file beside the target and then renames it over, so a
// reader sees either the old or the new contents in full. The temporary name is fixed per target,
// so two calls for the same path must not overlap.
i32 kx_fs_replace_private(const char *path, const void *data, u32 len) {
    if (path == nullptr || (data == nullptr && len > 0)) return INVALID_ARGUMENT;
    char norm[KX_PATH_MAX];
    u32 norm_len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof(norm), &norm_len);
    if (err != KX_OK) return err;
    std::string to;
    err = host_of(norm, false, &to);
    if (err != KX_OK) return err;
    if (to.empty()) return KX_FILE_ERR_PATH_NOT_FOUND;
    const std::string tmp = to + ".tmp";
    // A leftover from an interrupted run is removed, because O_EXCL below would fail on it. ENOENT
    // is the normal case.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return map_errno(errno, tmp);
    // The mode is 0600 from the moment of creation, so at no time can other users open the
    // contents, as they could if the mode were narrowed afterwards.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return map_errno(errno, tmp);
    u32 done = 0;
    err = write_all(fd, data, len, &done);
    // Must come before the rename; otherwise a power loss could leave the final name on a file
    // whose data never reached the disk.
    if (err == KX_OK && fsync(fd) != 0) err = map_errno_fd(errno);
    if (close(fd) != 0 && err == KX_OK) err = map_errno_fd(errno);
    if (err == KX_OK && rename(tmp.c_str(), to.c_str()) != 0) err = map_errno(errno, to);
    // On failure the old file is still in place under its name; only the temporary one is removed.
    if (err != KX_OK) {
        unlink(tmp.c_str());
        return err;
    }
    sync_parent(to);
    return KX_OK;
}

// ---- file names ----

namespace {

bool refused_char(char ch) {
    // The characters that Windows forbids in names, with both separators among them, plus tab and
    // the line ends.
    switch (ch) {
    case '<':
    case '>':
    case '/':
    case '\\':
    case '|':
    case ':':
    case '"':
    case '*':
    case '?':
    case '\t':
    case '\r':
    case '\n':
        return true;
    default:
        return false;
    }
}

// Replaces every refused character of text by '_', leaving GBK characters whole.
void repair_chars(char *text) {
    for (u32 i = 0; text[i] != '\0';) {
        // Stepping over pairs keeps a trail byte such as 0x5C or 0x7C from being replaced, which
        // would break the character. One byte replaces one byte, so the length stays the same.
        if (gbk_pair(text + i)) {
            i += 2;
            continue;
        }
        if (refused_char(text[i])) text[i] = '_';
        ++i;
    }
}

bool dots_only_name(const char *text) {
    // As a path component these two mean the directory itself and its parent, so they cannot name
    // a file.
    return strcmp(text, ".") == 0 || strcmp(text, "..") == 0;
}

} // namespace

// Tests without changing anything, by the same character rules as kx_sanitize_file_name. The
// length is not checked.
i32 kx_file_name_valid(const char *text) {
    if (text == nullptr || text[0] == '\0' || dots_only_name(text)) return 0;
    for (u32 i = 0; text[i] != '\0';) {
        if (gbk_pair(text + i)) {
            i += 2;
            continue;
        }
        if (refused_char(text[i])) return 0;
        ++i;
    }
    return 1;
}

// Repairs both texts in place, so extension must be writable too. It is expected with its dot, as
// in ".rar", and is appended unless name already ends in it.
i32 kx_sanitize_file_name(char *name, u32 name_size, char *extension) {
    if (name == nullptr || extension == nullptr || name_size == 0) return INVALID_ARGUMENT;
    // The NUL must lie within name_size, since the scans that follow run until they meet it.
    if (memchr(name, '\0', name_size) == nullptr) return INVALID_ARGUMENT;
    repair_chars(name);
    repair_chars(extension);
    u32 name_len = (u32)strlen(name);
    u32 ext_len = (u32)strlen(extension);
    if (dots_only_name(name)) {
        name[0] = '\0';
        name_len = 0;
    }
    i32 err = KX_OK;
    // A lone "." is no extension; a dot and at least one more character are needed.
    if (ext_len >= 2) {
        i32 dot = gbk_last_char(name, '.');
        // Compared without regard to case: "A.RAR" with ".rar" stays as it is, while "a.txt"
        // becomes "a.txt.rar".
        if (dot < 0 || kx_stricmp(name + dot, extension) != 0) {
            if (name_len + ext_len + 1 <= name_size) {
                memcpy(name + name_len, extension, ext_len + 1);
                name_len += ext_len;
            } else {
                // The name is kept without the extension, and the caller learns of it through the
                // code.
                err = BUFFER_OVERFLOW;
            }
        }
    }
    if (dots_only_name(name)) { // the extension alone made it ".."
        name[0] = '\0';
        name_len = 0;
    }
    // Reached only when neither name nor extension left any text. The substitute needs 18 bytes
    // with its NUL; in a smaller buffer the name stays empty and the code is BUFFER_OVERFLOW.
    if (name_len == 0) {
        static const char fallback[] = "UNKNOWN_FILE_NAME";
        if (sizeof(fallback) <= name_size)
            memcpy(name, fallback, sizeof(fallback));
        else
            err = BUFFER_OVERFLOW;
    }
    return err;
}

// ---- the user interface's entry points ----

i32 kx_ui_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high) {
    // The kx_ui_ functions add no behaviour of their own: those taking a path forward to the
    // normalising kx_fs_ functions, those taking a handle to the kx_file_ ones.
    return kx_file_seek(handle, pos_low, pos_high);
}
i32 kx_ui_file_get_size(kx_file_handle handle, u64 *size) {
    return kx_file_get_size(handle, size);
}
i32 kx_ui_fs_open(const char *path, u32 mode, kx_file_handle *handle) {
    return kx_fs_open(path, mode, handle);
}
i32 kx_ui_fs_open_read(const char *path, kx_file_handle *handle) {
    return kx_fs_open_read(path, handle);
}
i32 kx_ui_file_close(kx_file_handle handle) {
    return kx_file_close(handle);
}
i32 kx_ui_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done) {
    return kx_file_read(handle, buf, len, done);
}
i32 kx_ui_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done) {
    return kx_file_write(handle, buf, len, done);
}
i32 kx_ui_fs_rename(const char *old_path, const char *new_path) {
    return kx_fs_rename(old_path, new_path);
}
i32 kx_ui_fs_delete(const char *path) {
    return kx_fs_delete(path);
}
i32 kx_ui_fs_copy(const char *src, const char *dst) {
    return kx_fs_copy(src, dst);
}
i32 kx_ui_fs_exist(const char *path) {
    return kx_fs_exist(path);
}
i32 kx_ui_fs_mkdir(const char *path) {
    return kx_fs_mkdir(path);
}
i32 kx_ui_fs_mkdirs(const char *path) {
    return kx_fs_mkdirs(path);
}
i32 kx_ui_fs_rmtree(const char *path) {
    return kx_fs_rmtree(path);
}
i32 kx_ui_fs_stat(const char *path, u64 *size, u32 *mtime) {
    return kx_fs_stat(path, size, mtime);
}
i32 kx_ui_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                              const void *data, u32 len) {
    return kx_file_write_buffered(handle, buffer, capacity, used, data, len);
}

// ---- the task manager's instance ----

i32 kx_tm_file_open(const char *path, u32 mode, kx_file_handle *handle) {
    (void)mode;
    // Here the path is not normalised; '/' is accepted as a leading separator and the limit is
    // KX_TM_PATH_MAX. mode has no influence.
    return open_path(path, true, false, handle);
}
i32 kx_tm_file_close(kx_file_handle handle) {
    return kx_file_close(handle);
}
i32 kx_tm_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high) {
    return kx_file_seek(handle, pos_low, pos_high);
}
// Differs from kx_file_get_size: if the size cannot be read, the result is still KX_OK and *size
// has all bits set, so the caller has to test for that value.
i32 kx_tm_file_get_size(kx_file_handle handle, u64 *size) {
    if (size == nullptr) return INVALID_ARGUMENT;
    struct stat st;
    *size = fstat(fd_of(handle), &st) == 0 ? (u64)st.st_size : ~(u64)0;
    return KX_OK;
}
i32 kx_tm_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done) {
    return kx_file_read(handle, buf, len, done);
}
i32 kx_tm_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done) {
    return kx_file_write(handle, buf, len, done);
}
i32 kx_tm_file_read_at(kx_file_handle handle, void *buf, u32 len, u32 pos_low, u32 pos_high,
                       u32 *done) {
    return kx_file_read_at(handle, buf, len, pos_low, pos_high, done);
}
i32 kx_tm_file_write_at(kx_file_handle handle, const void *buf, u32 len, u32 pos_low, u32 pos_high,
                        u32 *done) {
    if (done == nullptr || (buf == nullptr && len > 0)) return INVALID_ARGUMENT;
    return pwrite_all(fd_of(handle), buf, len, pos64(pos_low, pos_high), done);
}
// Uses the task manager's path rules for both names; like kx_file_rename it does not replace an
// existing target.
i32 kx_tm_file_rename(const char *old_path, const char *new_path) {
    std::string from, to;
    i32 err = host_of(old_path, true, &from);
    if (err == KX_OK) err = host_of(new_path, true, &to);
    if (err != KX_OK) return err;
    return rename_host(from, to);
}
i32 kx_tm_file_delete(const char *path) {
    std::string host;
    i32 err = host_of(path, true, &host);
    if (err != KX_OK) return err;
    return delete_host(host);
}
i32 kx_tm_file_exist(const char *path) {
    return file_exist(path, true);
}
i32 kx_tm_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                              const void *data, u32 len) {
    return write_buffered(handle, buffer, capacity, used, data, len);
}
i32 kx_tm_file_grow(kx_file_handle handle, u32 target_low, u32 target_high, u64 *size) {
    return grow(handle, target_low, target_high, size);
}

// ---- where paths live ----

i32 kx_file_program_dir(char *out, u32 size) {
    if (out == nullptr || size == 0) return INVALID_ARGUMENT;
    // The result ends in '\' so that a name can be appended directly; for a program directory of
    // "/" it is just "\".
    std::string dir = program_dir_inside() + "\\";
    if (dir.size() + 1 > size) {
        out[0] = '\0';
        return BUFFER_OVERFLOW;
    }
    memcpy(out, dir.c_str(), dir.size() + 1);
    return KX_OK;
}

i32 kx_file_host_path(const char *path, char *out, u32 size) {
    if (out == nullptr || size == 0) return INVALID_ARGUMENT;
    // Emptied first, so that out holds an empty string, not stale text, after any error below.
    out[0] = '\0';
    std::string host;
    i32 err = host_of(path, false, &host);
    if (err != KX_OK) return err;
    if (host.size() + 1 > size) return BUFFER_OVERFLOW;
    memcpy(out, host.c_str(), host.size() + 1);
    return KX_OK;
}

void kx_file_set_program_dir(const char *host_dir) {
    file_config &c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    // Null returns to the default, which is worked out again at the next use. Handles already open
    // are not affected.
    c.program_dir_known = host_dir != nullptr;
    c.program_dir = host_dir != nullptr ? canonical_dir(host_dir) : std::string();
}

void kx_file_set_device_root(const char *host_dir) {
    file_config &c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    c.device_root_known = host_dir != nullptr;
    // Cleared so that the new root, too, is created when it is first used.
    c.device_root_made = false;
    c.device_root = host_dir != nullptr ? canonical_dir(host_dir) : std::string();
}

// Null goes back to asking the file system.
void kx_file_set_free_space_fn(kx_free_space_fn fn) {
    file_config &c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    c.free_space_fn = fn;
}
