// The task manager's settings instance and its private, one-image save.
#include "taskmgr/ovk_cfg.h"

#include <atomic>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"

namespace {

kx_cfg_store g_store{};
// True only between a successful load and ovk_cfg_uninit; the functions that use the list test it
// first.
bool g_made = false;
std::atomic<u32> g_fail_saves{0}; // test seam
std::atomic<i32> g_fail_error{0};

// The cast to u8 matters where char is signed: a UTF-8 byte such as 0xE4 would otherwise be
// negative and count as a control character. Tab (0x09) does count as one.
bool has_control(const char *text) {
    for (const char *p = text; *p; ++p)
        if ((u8)*p < 0x20 || *p == 0x7F) return true;
    return false;
}

bool unreadable(const kx_cfg_record *rec) {
    return rec->name[0] == '\0' || has_control(rec->name) || has_control(rec->value);
}

// Drops the records that no setter could have written.
void drop_unreadable() {
    kx_list_node *n = g_store.list.head.next;
    while (n != &g_store.list.head) {
        // Taken before the erase, after which n can no longer be followed.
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
    // A second init saves and frees the old instance first, even if the new directory is then
    // refused.
    if (g_made) ovk_cfg_uninit();
    if (!system_dir || system_dir[0] == '\0') return KX_CFG_EMPTY_PATH;
    bool has_sep = kx_path_ends_with_separator(system_dir, kx_strlen(system_dir));
    char path[KX_PATH_MAX];
    i32 n =
        kx_snprintf(path, sizeof path, has_sep ? "%s%s" : "%s/%s", system_dir, OVK_CFG_FILE_NAME);
    // The longest path accepted has KX_PATH_MAX - 5 characters; ".tmp" and the terminator then
    // fill a buffer of KX_PATH_MAX exactly.
    if (n <= 0 || (u32)n >= sizeof path - 4) return KX_FILE_ERR_NAME_TOO_LONG; // room for ".tmp"
    i32 err = kx_list_pool_init();
    if (err != KX_OK) return err;
    g_store = kx_cfg_store{};
    err = kx_cfg_store_init(&g_store, OVK_CFG_POOL_RECORDS, 1, path);
    if (err != KX_OK) return err;
    // The file holds the member's secrets: never readable by other users.
    g_store.private_file = 1;
    // Must be set before the load, so that an overlong line is skipped and does not stop start-up.
    g_store.skip_long_lines = 1;
    err = kx_cfg_store_load(&g_store);
    if (err != KX_OK) {
        kx_cfg_store_free(&g_store);
        return err;
    }
    // Only the list changes here; the file keeps the dropped lines until a later save writes a new
    // image.
    drop_unreadable();
    g_made = true;
    return KX_OK;
}

// Task-manager thread.
i32 ovk_cfg_uninit() {
    if (!g_made) return KX_OK;
    // The records are freed even when this save fails; the error is only reported, and the unsaved
    // changes are gone.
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
    // An empty list does not use up a planned failure: it goes on to the real save and gets that
    // answer.
    if (g_fail_saves.load() > 0 && kx_list_size(&g_store.list) != 0) {
        --g_fail_saves;
        return g_fail_error.load();
    }
    return kx_cfg_store_save(&g_store);
}

const char *ovk_cfg_path() {
    return g_store.path;
}

// Task-manager thread.
i32 ovk_cfg_set_string(const char *name, const char *value) {
    if (!g_made) return -1;
    // What the next load would drop as unreadable is refused, not stored.
    if (name && value && (has_control(name) || has_control(value))) return INVALID_ARGUMENT;
    // A null name or value skips the check above and is left for the store to judge.
    i32 err = kx_cfg_store_put_string(&g_store, name, value, nullptr);
    if (err != KX_OK) return err;
    return ovk_cfg_save();
}

// Stored as decimal text through ovk_cfg_set_string, which brings the made check and the save with
// it.
i32 ovk_cfg_set_int(const char *name, i32 value) {
    char text[KX_CFG_TEXT_MAX];
    kx_snprintf(text, sizeof text, "%d", value);
    return ovk_cfg_set_string(name, text);
}

i32 ovk_cfg_set_bool(const char *name, i32 value) {
    // Normalised first, so 7 is stored as "1".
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

i32 ovk_cfg_find_string(const char *name, char *value) {
    if (!g_made) return -1;
    if (!name || !value) return INVALID_ARGUMENT;
    const kx_cfg_record *rec = kx_cfg_store_find(&g_store, name);
    if (!rec) return MAP_KEY_NOT_FOUND;
    kx_strncpy(value, rec->value, KX_CFG_TEXT_MAX);
    // Ends the text whatever the copy did, so value must have KX_CFG_TEXT_MAX bytes even for a
    // short setting.
    value[KX_CFG_TEXT_MAX - 1] = '\0';
    return KX_OK;
}

void ovk_cfg_for_each(void (*fn)(const kx_cfg_record *rec, void *user), void *user) {
    if (!g_made || !fn) return;
    // The next node is read after fn returns, so fn must not remove the record it is given.
    for (kx_list_node *n = g_store.list.head.next; n != &g_store.list.head; n = n->next)
        fn(static_cast<const kx_cfg_record *>(n->item), user);
}

void ovk_cfg_fail_saves(u32 n, i32 error) {
    // The error is stored before the count, so a save that sees the new count also finds its
    // error. An n of 0 turns the seam off.
    g_fail_error.store(error);
    g_fail_saves.store(n);
}
