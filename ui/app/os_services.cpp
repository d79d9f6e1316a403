#include "ui/app/os_services.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "platform/connmgr.h"
#include "platform/host/host_audio.h"
#include "platform/host/host_shell.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/input_box.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

namespace {

kx_list *destinations = nullptr;
bool audio_open = false;
// The software file waiting for the user's yes; one question at a time.
std::string pending_open;

const char folder_name[] = "DIDoroziza";

// Extensions of files that run code when opened: the opener asks first.
const char *const software_extensions[] = {".exe", ".sh",  ".jar", ".jad", ".cab",  ".msi",     ".bat",
                                           ".cmd", ".com", ".bin", ".run", ".apk",  ".deb",     ".rpm",
                                           ".py",  ".pl",  ".sis", ".sisx", ".desktop", ".appimage"};

bool starts_with_ci(const char *text, const char *prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (*text == '\0' || kx_toupper((u8)*text) != kx_toupper((u8)*prefix)) return false;
    return true;
}

bool is_web_address(const char *t) { return starts_with_ci(t, "http://") || starts_with_ci(t, "https://"); }

// An absolute path of the phone: "\..." or "X:\...".
bool is_absolute_path(const char *t) {
    if (t[0] == '\\') return true;
    return ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':' && t[2] == '\\';
}

// GBK to UTF-8 in a string; false when it cannot be converted.
bool gbk_to_utf8(const char *gbk, std::string *out) {
    u32 len = (u32)std::strlen(gbk), need = 0;
    if (kx_gbk_to_utf8(gbk, len, nullptr, &need) != 0) return false;
    std::string s(need + 1, '\0');
    u32 got = need + 1;
    if (kx_gbk_to_utf8(gbk, len, s.data(), &got) != 0) return false;
    s.resize(got);
    *out = s;
    return true;
}

// UTF-8 to UTF-16 units (the basic plane; anything else becomes U+FFFD), at
// most max units.
u32 utf8_to_utf16(const char *s, u16 *out, u32 max) {
    u32 n = 0;
    const u8 *p = reinterpret_cast<const u8 *>(s);
    while (*p != 0 && n < max) {
        u32 c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more > 0) c &= 0x3F >> more;
        else if (c >= 0x80) c = 0xFFFD;
        for (int i = 0; i < more; i++) {
            if ((*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = c << 6 | (*p++ & 0x3F);
        }
        out[n++] = (u16)(c > 0xFFFF ? 0xFFFD : c);
    }
    return n;
}

// Units of a GBK text as UTF-16 would count them; -1 when it is not GBK.
i32 utf16_length(const char *gbk) {
    std::string utf8;
    if (!gbk_to_utf8(gbk, &utf8)) return -1;
    i32 units = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) units++;
    return units;
}

void tell_open_failed() {
    char text[64];
    u32 n = app_gbk("打开文件失败!", text, sizeof text);
    toast_show(text, n);
}

void open_confirmed(window *box) {
    std::string target;
    target.swap(pending_open);
    message_box_close(box);
    // The user said yes: an opener that fails now is told.
    if (!target.empty() && host_shell_open(target.c_str()) != 0) tell_open_failed();
}

void open_cancelled(window *box) {
    pending_open.clear();
    message_box_close(box);
}

// The storage entries the walk reaches: the device's own store first, then
// the cards, up to the first that is not a directory.
struct storage_entry {
    std::string gbk_name; // empty for the device's own store
};

std::vector<storage_entry> storage_entries() {
    std::vector<storage_entry> entries;
    for (const std::string &utf8 : host_shell_cards()) {
        storage_entry e;
        if (!utf8.empty()) {
            char gbk[512];
            u32 len = sizeof gbk;
            if (kx_utf8_to_gbk(utf8.c_str(), (u32)utf8.size(), gbk, &len) != 0) break;
            e.gbk_name.assign(gbk, len);
        }
        std::string dir = "\\" + e.gbk_name;
        if (!e.gbk_name.empty() && kx_fs_is_dir(dir.c_str()) != 1) break;
        entries.push_back(e);
    }
    return entries;
}

// "\<card>\" or "\My Documents\" for the device's own store.
std::string entry_root(const storage_entry &e) {
    return e.gbk_name.empty() ? std::string("\\My Documents\\") : "\\" + e.gbk_name + "\\";
}

// Free and total bytes of the volume under an inside path, or false.
bool volume_sizes(const char *path, u64 *free_bytes, u64 *total) {
    char host[1024];
    if (kx_file_host_path(path, host, sizeof host) != 0) return false;
    struct statvfs vfs;
    if (statvfs(host, &vfs) != 0) return false;
    *free_bytes = (u64)vfs.f_bavail * vfs.f_frsize;
    *total = (u64)vfs.f_blocks * vfs.f_frsize;
    return true;
}

template <class T>
T *ui_new() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(T), &p) != 0 || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

} // namespace

namespace {

// Larger than any torrent the program would take.
constexpr u64 torrent_import_max = 16u << 20;

// The bytes of a regular host file of at most torrent_import_max bytes.
bool read_host_file(const std::string &host, std::string *bytes) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (u64)st.st_size <= torrent_import_max;
    std::string got;
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got.append(buf, (size_t)n);
        if (got.size() > torrent_import_max) ok = false;
    }
    close(fd);
    if (ok) bytes->swap(got);
    return ok;
}

// Whether the inside file holds exactly these bytes.
bool same_bytes(const std::string &inside, const std::string &bytes) {
    char host[2048];
    std::string there;
    return kx_file_host_path(inside.c_str(), host, sizeof host) == 0 && read_host_file(host, &there) &&
           there == bytes;
}

bool write_new_file(const std::string &inside, const std::string &bytes) {
    kx_file_handle h = KX_FILE_INVALID;
    if (kx_fs_open(inside.c_str(), 0, &h) != 0) return false;
    u32 done = 0;
    bool ok = kx_file_write_at(h, bytes.data(), (u32)bytes.size(), 0, 0, &done) == 0 && done == bytes.size();
    kx_file_close(h);
    if (!ok) kx_fs_delete(inside.c_str());
    return ok;
}

// A torrent picked outside the phone's storage and the program's folder has
// no path inside the program: its bytes are copied into the download folder
// under its own name ("name(1).torrent" and on when another file holds that
// name; the same bytes already there are taken as they are). The inside path
// of the copy, or false.
bool import_torrent(const std::string &host, std::string *inside) {
    std::string bytes;
    if (!read_host_file(host, &bytes)) return false;
    const char *folder = ovk_get_download_path();
    if (folder == nullptr || folder[0] == '\0') return false;
    std::string base = host.substr(host.rfind('/') + 1);
    char gbk[512];
    u32 len = sizeof gbk - 1;
    if (base.empty() || kx_utf8_to_gbk(base.c_str(), (u32)base.size(), gbk, &len) != 0) return false;
    gbk[len] = '\0';
    if (kx_file_name_valid(gbk) != 1) return false;
    std::string name(gbk, len), dir = folder;
    if (!kx_path_ends_with_separator(dir.c_str(), (u32)dir.size())) dir += '\\';
    if (kx_fs_mkdir(dir.c_str()) != 0) return false;
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = stem.size() == name.size() ? std::string() : name.substr(dot);
    for (int k = 0; k < 100; k++) {
        std::string path = dir + (k == 0 ? name : stem + "(" + std::to_string(k) + ")" + ext);
        if (kx_fs_exist(path.c_str()) == 1) {
            if (!same_bytes(path, bytes)) continue;
        } else if (!write_new_file(path, bytes)) {
            return false;
        }
        *inside = path;
        return true;
    }
    return false;
}

} // namespace

i32 os_choose_torrent_file(char *out, u32 *size) {
    if (out == nullptr || size == nullptr || *size == 0) return 0;
    // The chooser starts in the phone's storage; a file picked elsewhere on
    // this machine is copied into the download folder (import_torrent).
    char root[1024];
    std::string start;
    if (kx_file_host_path("\\", root, sizeof root) == 0) {
        start = root;
        while (!start.empty() && start.back() == '/') start.pop_back();
        start += '/';
    }
    std::string host;
    if (host_shell_choose_file("TORRENT", "*.torrent", start.empty() ? nullptr : start.c_str(), &host) != 1)
        return 0;
    std::string inside;
    if (!start.empty() && host.compare(0, start.size(), start) == 0) {
        inside = '\\';
        inside.append(host, start.size(), std::string::npos);
    } else {
        char prog[1024];
        std::string prog_host;
        if (kx_file_program_dir(prog, sizeof prog) == 0 && kx_file_host_path(prog, root, sizeof root) == 0)
            prog_host = std::string(root);
        if (!prog_host.empty() && prog_host.back() != '/') prog_host += '/';
        if (!prog_host.empty() && host.compare(0, prog_host.size(), prog_host) == 0)
            inside = std::string(prog) + host.substr(prog_host.size());
    }
    std::string gbk_path;
    if (!inside.empty()) {
        for (char &c : inside)
            if (c == '/') c = '\\';
        char gbk[1024];
        u32 len = sizeof gbk;
        if (kx_utf8_to_gbk(inside.c_str(), (u32)inside.size(), gbk, &len) == 0) gbk_path.assign(gbk, len);
    } else if (!import_torrent(host, &gbk_path)) {
        gbk_path.clear();
    }
    // The user picked a file: when it cannot be taken, say so rather than
    // leave the row empty without a word.
    if (gbk_path.empty() || gbk_path.size() >= *size) {
        char text[64];
        u32 n = app_gbk("无法读取该种子文件!", text, sizeof text);
        toast_show(text, n);
        return 0;
    }
    std::memcpy(out, gbk_path.c_str(), gbk_path.size() + 1);
    *size = (u32)gbk_path.size();
    return 1;
}

i32 os_is_software_file(const char *target) {
    if (target == nullptr) return 0;
    std::string t = target;
    if (is_web_address(target)) t = t.substr(0, t.find_first_of("?#"));
    size_t dot = t.rfind('.');
    size_t sep = t.find_last_of("\\/");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return 0;
    std::string ext = t.substr(dot);
    for (const char *e : software_extensions)
        if (kx_stricmp(ext.c_str(), e) == 0) return 1;
    return 0;
}

i32 os_open_with_shell(const char *target) {
    if (target == nullptr || target[0] == '\0') return 1;
    // The phone's shell took 256 UTF-16 units: a longer name is refused
    // whole, never cut into another one.
    i32 units = utf16_length(target);
    if (units < 0 || units >= (i32)OS_OPEN_PATH_MAX) return 1;
    std::string arg;
    if (is_web_address(target)) {
        if (!gbk_to_utf8(target, &arg)) return 1;
        // One argument, and a plain address: no controls or blanks in it.
        for (unsigned char c : arg)
            if (c <= 0x20 || c == 0x7F) return 1;
    } else if (is_absolute_path(target)) {
        if (kx_fs_exist(target) != 1) return 1;
        char host[2048];
        if (kx_file_host_path(target, host, sizeof host) != 0) return 1;
        arg = host;
    } else {
        return 1; // relative paths and other schemes are not opened
    }
    if (os_is_software_file(target)) {
        char text[128];
        u32 n = app_gbk("这是一个可执行的程序文件,确定要打开吗?", text, sizeof text);
        pending_open = arg;
        if (message_box_show(text, n, open_confirmed, open_cancelled) == nullptr) {
            pending_open.clear();
            return 1;
        }
        return 0;
    }
    return host_shell_open(arg.c_str());
}

i32 os_open_file_for_user(const char *path) {
    i32 rc = os_open_with_shell(path);
    if (rc != 0) tell_open_failed();
    return rc;
}

i32 os_open_portal_site() {
    char url[512] = {0};
    if (ovk_get_string_setting("ui.portal_url", url) != 0 || url[0] == '\0') return 1;
    return os_open_with_shell(url);
}

i32 os_play_wav(const char *path) {
    if (path == nullptr || std::strlen(path) > OS_WAV_PATH_MAX) return 1;
    char host[2048];
    if (kx_file_host_path(path, host, sizeof host) != 0) return 1;
    char why[128];
    if (!audio_open) {
        if (host_audio_open(why, sizeof why) != 0) return 1;
        audio_open = true;
    }
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    return host_audio_play_sound_fd(fd, why, sizeof why) == 0 ? 0 : 1;
}

void os_play_completion_sound(void *) {
    const char *dir = ce_resource_dir();
    if (dir == nullptr) return;
    char path[OS_WAV_PATH_MAX + 1];
    int n = std::snprintf(path, sizeof path, "%saudios\\download-complete.wav", dir);
    if (n < 0 || (u32)n >= sizeof path) return;
    os_play_wav(path);
}

void os_vibrate() { host_shell_vibrate(OS_VIBRATE_MS); }

void os_clipboard_get_text(char *out, u32 *size) {
    if (out == nullptr || size == nullptr || *size == 0) return;
    std::memset(out, 0, *size);
    u32 cap = *size;
    *size = 0;
    std::string text;
    if (host_shell_clipboard_text(&text) != 1) return;
    u32 len = cap;
    if (kx_utf8_to_gbk(text.c_str(), (u32)text.size(), out, &len) != 0) {
        std::memset(out, 0, cap);
        return;
    }
    *size = len;
}

u64 os_free_disk_space(const char *path) {
    u32 kb = 0;
    if (path == nullptr || kx_get_free_disk(path, &kb) != 0) return 0;
    return (u64)kb * 1024;
}

kx_list *os_storage_folder_list() {
    kx_list *list = ui_new<kx_list>();
    if (list == nullptr) return nullptr;
    kx_list_init(list);
    for (const storage_entry &e : storage_entries()) {
        std::string text = entry_root(e) + folder_name + "\\  ";
        // A name that does not fit is left out, never cut.
        if (text.size() >= OS_FOLDER_TEXT_SIZE) continue;
        u64 free_bytes = 0, total = 0;
        std::string root = "\\" + e.gbk_name + (e.gbk_name.empty() ? "" : "\\");
        if (volume_sizes(root.c_str(), &free_bytes, &total)) {
            char f[16], t[16];
            size_text(free_bytes, SIZE_UNIT_B, f, sizeof f, 1);
            size_text(total, SIZE_UNIT_B, t, sizeof t, 1);
            std::string sizes = std::string(f) + "/" + t;
            if (text.size() + sizes.size() < OS_FOLDER_TEXT_SIZE) text += sizes;
        }
        char *item = nullptr;
        void *p = nullptr;
        if (kx_ui_mem_alloc(OS_FOLDER_TEXT_SIZE, &p) != 0 || p == nullptr) continue;
        item = static_cast<char *>(p);
        std::memset(item, 0, OS_FOLDER_TEXT_SIZE);
        std::memcpy(item, text.data(), text.size());
        if (kx_list_push_back(list, item) != 0) {
            kx_ui_mem_free(item);
            os_storage_folder_list_free(list);
            return nullptr;
        }
    }
    return list;
}

void os_storage_folder_list_free(kx_list *list) {
    if (list == nullptr) return;
    void *item = nullptr;
    while (kx_list_size(list) > 0 && kx_list_pop_front(list, &item) == 0) kx_ui_mem_free(item);
    kx_ui_mem_free(list);
}

i32 app_default_download_root(char *out, u32 *size) {
    if (out == nullptr || size == nullptr || *size == 0) return 1;
    const u32 cap = *size;
    std::memset(out, 0, cap);
    *size = 0;
    // Room is kept for the folder name the caller appends.
    const u32 room = cap > sizeof folder_name ? cap - sizeof folder_name : 0;
    u64 best = 0;
    std::string chosen;
    for (const storage_entry &e : storage_entries()) {
        std::string root = entry_root(e);
        if (root.size() > room) continue; // refused whole, never cut
        std::string volume = "\\" + e.gbk_name + (e.gbk_name.empty() ? "" : "\\");
        u64 free_bytes = os_free_disk_space(volume.c_str());
        if (free_bytes > best) {
            best = free_bytes;
            chosen = root;
        }
    }
    // No entry reported free space: the device's own documents folder, not
    // a folder relative to wherever the program happens to run.
    if (chosen.empty()) chosen = "\\My Documents\\";
    if (chosen.size() > room) return 1;
    std::memcpy(out, chosen.data(), chosen.size());
    *size = (u32)chosen.size();
    return 0;
}

i32 os_input_text(char *buffer, i32 *length, const char *prompt) {
    return ce_input_box(buffer, length, prompt, INPUT_BOX_TEXT, 255);
}

i32 os_input_number(i32 *value, const char *prompt) {
    char buf[16] = {0};
    i32 len = 0;
    i32 rc = ce_input_box(buf, &len, prompt, INPUT_BOX_DIGITS, 8);
    if (rc == 1 && value != nullptr) *value = kx_atoi(buf);
    return rc;
}

kx_list *os_network_destinations() {
    os_network_destinations_free();
    kx_list *list = ui_new<kx_list>();
    if (list == nullptr) return nullptr;
    kx_list_init(list);
    auto append = [&](const char *utf8, i32 id) {
        os_network_destination *d = ui_new<os_network_destination>();
        if (d == nullptr) return false;
        d->name_len = utf8_to_utf16(utf8, d->name, OS_DESTINATION_NAME_MAX);
        d->id = id;
        if (kx_list_push_back(list, d) != 0) {
            kx_ui_mem_free(d);
            return false;
        }
        return true;
    };
    destinations = list;
    if (!append("系统默认", -1)) {
        os_network_destinations_free();
        return nullptr;
    }
    for (u32 i = 0;; i++) {
        connmgr_destination dest{};
        if (connmgr_enum_destinations(i, &dest) != CONNMGR_OK) break;
        dest.description[sizeof dest.description - 1] = '\0';
        if (!append(dest.description, (i32)i)) {
            os_network_destinations_free();
            return nullptr;
        }
    }
    return destinations;
}

const os_network_destination *os_network_destination_find(i32 id) {
    if (destinations == nullptr && os_network_destinations() == nullptr) return nullptr;
    for (kx_list_node *n = destinations->head.next; n != &destinations->head; n = n->next) {
        const os_network_destination *d = static_cast<const os_network_destination *>(n->item);
        if (d->id == id) return d;
    }
    return nullptr;
}

void os_network_destinations_free() {
    if (destinations == nullptr) return;
    void *item = nullptr;
    while (kx_list_size(destinations) > 0 && kx_list_pop_front(destinations, &item) == 0) kx_ui_mem_free(item);
    kx_ui_mem_free(destinations);
    destinations = nullptr;
}

void os_services_uninit() {
    os_network_destinations_free();
    pending_open.clear();
    if (audio_open) host_audio_close();
    audio_open = false;
}

// ---- shared dialog handlers ----

i32 os_on_row_focus_forward(widget *w, i32, void *, i32 *) {
    if (w == nullptr || w->children == nullptr || w->children->empty()) return 0;
    // Children are kept highest layer first, in insertion order within a
    // layer: the row's own control is its first child.
    widget_set_focus(w->children->front());
    return 0;
}

i32 os_on_destroy_free_user_data(widget *w, i32, void *, i32 *) {
    if (w == nullptr) return 0;
    ui_text_free(static_cast<char *>(w->user_data));
    w->user_data = nullptr;
    return 0;
}

i32 os_on_destroy_free_row_texts(widget *w, i32, void *, i32 *) {
    if (w == nullptr) return 0;
    for (u32 tag : {1u, 2u}) {
        widget *row = widget_find_child(w, tag);
        if (row == nullptr || row->children == nullptr || row->children->empty()) continue;
        widget *first = row->children->front();
        ui_text_free(static_cast<char *>(first->user_data));
        first->user_data = nullptr;
    }
    return 0;
}

i32 os_on_destroy_free_destinations(widget *, i32, void *, i32 *) {
    os_network_destinations_free();
    return 0;
}

i32 os_on_destroy_free_folder_list(widget *w, i32, void *, i32 *) {
    widget *child = w != nullptr ? widget_find_child(w, 1) : nullptr;
    if (child == nullptr) return 0;
    os_storage_folder_list_free(static_cast<kx_list *>(child->user_data));
    child->user_data = nullptr;
    return 0;
}
