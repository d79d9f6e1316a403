// The task manager's settings instance and its private, one-image save.
#include "taskmgr/ovk_cfg.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"

namespace {

kx_cfg_store g_store{};
bool g_made = false;
std::atomic<u32> g_fail_saves{0}; // test seam
std::atomic<i32> g_fail_error{0};

i32 map_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return KX_FILE_ERR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
        return KX_FILE_ERR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return KX_FILE_ERR_DISK_FULL;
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

// Creates host_path afresh with mode 0600 (never through a link, never an
// existing file), writes data and syncs it. The base's file layer creates
// files readable by everyone, which this file must not be.
i32 write_private(const char *host_path, const std::string &data) {
    if (unlink(host_path) != 0 && errno != ENOENT) return map_errno(errno);
    int fd = open(host_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return map_errno(errno);
    i32 err = KX_OK;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = map_errno(errno);
            break;
        }
        done += (size_t)n;
    }
    if (err == KX_OK && fsync(fd) != 0) err = map_errno(errno);
    if (close(fd) != 0 && err == KX_OK) err = map_errno(errno);
    if (err != KX_OK) unlink(host_path);
    return err;
}

// The host form of a path as the file layer resolves it.
i32 host_path_of(const char *path, char *out, u32 size) {
    char norm[KX_PATH_MAX];
    u32 len = 0;
    i32 err = kx_path_normalize(path, norm, sizeof norm, &len);
    if (err != KX_OK) return err;
    return kx_file_host_path(norm, out, size);
}

bool unreadable(const kx_cfg_record *rec) {
    if (rec->name[0] == '\0') return true;
    for (const char *p = rec->name; *p; ++p)
        if ((u8)*p < 0x20 || *p == 0x7F) return true;
    for (const char *p = rec->value; *p; ++p)
        if ((u8)*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// Drops the records that no setter could have written.
void drop_unreadable() {
    kx_list_node *n = g_store.list.head.next;
    while (n != &g_store.list.head) {
        kx_list_node *next = n->next;
        kx_cfg_record *rec = static_cast<kx_cfg_record *>(n->item);
        if (unreadable(rec)) {
            kx_list_erase(&g_store.list, n);
            kx_slab_free(g_store.slab, rec);
        }
        n = next;
    }
}

} // namespace

// Task-manager thread.
i32 ovk_cfg_init(const char *system_dir) {
    if (g_made) ovk_cfg_uninit();
    if (!system_dir || system_dir[0] == '\0') return KX_CFG_EMPTY_PATH;
    u32 len = kx_strlen(system_dir);
    char last = system_dir[len - 1];
    char path[KX_PATH_MAX];
    i32 n = kx_snprintf(path, sizeof path, (last == '/' || last == '\\') ? "%s%s" : "%s/%s",
                        system_dir, OVK_CFG_FILE_NAME);
    if (n <= 0 || (u32)n >= sizeof path - 4) return KX_FILE_ERR_NAME_TOO_LONG; // room for ".tmp"
    i32 err = kx_list_pool_init();
    if (err != KX_OK) return err;
    g_store = kx_cfg_store{};
    err = kx_cfg_store_init(&g_store, OVK_CFG_POOL_RECORDS, 1, path);
    if (err != KX_OK) return err;
    g_store.skip_long_lines = 1;
    err = kx_cfg_store_load(&g_store);
    if (err != KX_OK) {
        kx_cfg_store_free(&g_store);
        return err;
    }
    drop_unreadable();
    g_made = true;
    return KX_OK;
}

// Task-manager thread.
i32 ovk_cfg_uninit() {
    if (!g_made) return KX_OK;
    i32 err = ovk_cfg_save();
    // An empty list is never written; that is no failure of the shut-down.
    if (err == KX_CFG_EMPTY_STORE) err = KX_OK;
    kx_cfg_store_free(&g_store);
    g_made = false;
    return err;
}

// Task-manager thread.
i32 ovk_cfg_save() {
    if (!g_made) return -1;
    if (!g_store.use_file) return KX_OK;
    if (kx_list_size(&g_store.list) == 0) return KX_CFG_EMPTY_STORE;
    if (g_store.path[0] == '\0') return KX_CFG_EMPTY_PATH;
    if (g_fail_saves.load() > 0) {
        --g_fail_saves;
        return g_fail_error.load();
    }
    std::string image;
    for (kx_list_node *n = g_store.list.head.next; n != &g_store.list.head; n = n->next) {
        const kx_cfg_record *rec = static_cast<const kx_cfg_record *>(n->item);
        image += rec->name;
        image += '=';
        image += rec->value;
        image += '\n';
    }
    char tmp[KX_PATH_MAX];
    kx_snprintf(tmp, sizeof tmp, "%s.tmp", g_store.path);
    char host_tmp[4096];
    i32 err = host_path_of(tmp, host_tmp, sizeof host_tmp);
    if (err != KX_OK) return err;
    err = write_private(host_tmp, image);
    if (err != KX_OK) return err;
    err = kx_fs_replace(tmp, g_store.path);
    if (err != KX_OK) unlink(host_tmp);
    return err;
}

const char *ovk_cfg_path() {
    return g_store.path;
}

// Task-manager thread.
i32 ovk_cfg_set_string(const char *name, const char *value) {
    if (!g_made) return -1;
    i32 err = kx_cfg_store_put_string(&g_store, name, value, nullptr);
    if (err != KX_OK) return err;
    return ovk_cfg_save();
}

i32 ovk_cfg_set_int(const char *name, i32 value) {
    char text[KX_CFG_TEXT_MAX];
    kx_snprintf(text, sizeof text, "%d", value);
    return ovk_cfg_set_string(name, text);
}

i32 ovk_cfg_set_bool(const char *name, i32 value) {
    return ovk_cfg_set_int(name, value != 0 ? 1 : 0);
}

// Task-manager thread.
i32 ovk_cfg_get_string(const char *name, char *value) {
    if (!g_made) return -1;
    return kx_cfg_store_get_string(&g_store, name, value);
}

i32 ovk_cfg_get_int(const char *name, i32 *value) {
    if (!g_made) return -1;
    return kx_cfg_store_get_int(&g_store, name, value);
}

i32 ovk_cfg_get_bool(const char *name, i32 *value) {
    if (!g_made) return -1;
    return kx_cfg_store_get_bool(&g_store, name, value);
}

void ovk_cfg_fail_saves(u32 n, i32 error) {
    g_fail_error.store(error);
    g_fail_saves.store(n);
}
