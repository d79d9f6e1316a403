// Settings store: a list of name/value records, a tolerant line loader and a
// save that replaces the file as one image.
#include "base/kx_cfg.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/kx_mem.h"
#include "base/kx_str.h"

namespace {

// Copies the first 63 bytes of text (up to len) into out and trims both ends.
void copy_cut_trim(char *out, const char *text, u32 len) {
    // The cut comes before the trim, so leading blanks use up part of the 63 bytes: two spaces and
    // 63 letters are stored as 61 letters.
    if (len > KX_CFG_TEXT_MAX - 1) len = KX_CFG_TEXT_MAX - 1;
    memcpy(out, text, len);
    out[len] = '\0';
    kx_trim_right(out);
    kx_trim_left(out);
}

bool has_line_break(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// A name that would not read back as itself: '=' splits a line, CR or LF adds one.
bool bad_name(const char *name) {
    return strpbrk(name, "=\r\n") != nullptr;
}

i32 alloc_record(kx_slab *slab, kx_cfg_record **rec) {
    void *p = nullptr;
    // A null slab means the record comes from kx_malloc. free_record must later be given the same
    // slab argument, or the record goes back to the wrong allocator.
    i32 err = slab != nullptr ? kx_slab_alloc(slab, &p) : kx_malloc(sizeof(kx_cfg_record), &p);
    if (err != KX_OK) return err;
    if (p == nullptr) return OUT_OF_MEMORY;
    *rec = static_cast<kx_cfg_record *>(p);
    return KX_OK;
}

void free_record(kx_slab *slab, kx_cfg_record *rec) {
    if (slab != nullptr)
        kx_slab_free(slab, rec);
    else
        kx_free(rec);
}

// Appends a record of name and value (each cut to 63 bytes and trimmed).
i32 append_record(kx_list *list, kx_slab *slab, const char *name, u32 name_len, const char *value,
                  u32 value_len) {
    // No check for an equal name is made here. Duplicate lines in a file all become records, and
    // find_stored returns the earliest.
    kx_cfg_record *rec = nullptr;
    i32 err = alloc_record(slab, &rec);
    if (err != KX_OK) return err;
    copy_cut_trim(rec->name, name, name_len);
    copy_cut_trim(rec->value, value, value_len);
    err = kx_list_push_back(list, rec);
    // The list owns the record only once the push has succeeded; until then it must be freed here.
    if (err != KX_OK) free_record(slab, rec);
    return err;
}

kx_cfg_record *find_stored(const kx_list *list, const char *name) {
    // The list is circular with head as its sentinel, so the walk ends on returning to head, at
    // once for an empty list.
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next) {
        kx_cfg_record *rec = static_cast<kx_cfg_record *>(n->item);
        if (strcmp(rec->name, name) == 0) return rec;
    }
    return nullptr;
}

// The record of name as a caller gives it: names are stored cut to 63 bytes and
// trimmed, so they are looked up in that form too (else every read of such a
// name would append one more record).
kx_cfg_record *find(const kx_list *list, const char *name) {
    char key[KX_CFG_TEXT_MAX];
    // Bytes past the 63rd would be cut anyway, so the length scan stops there.
    copy_cut_trim(key, name, (u32)strnlen(name, KX_CFG_TEXT_MAX - 1));
    return find_stored(list, key);
}

// Turns every complete line of buf[0, *have) into a record and moves the
// unfinished rest to the start.
i32 take_lines(char *buf, u32 *have, kx_list *list, kx_slab *slab) {
    // start is the first byte not yet taken. With "a=1\nb=" the LF at index 3 yields name "a" and
    // value "1" (3 - 1 - 1 = 1 byte), start becomes 4, and "b=" moves to the front with *have = 2.
    u32 start = 0;
    for (u32 i = 0; i < *have; ++i) {
        if (buf[i] != '\n') continue;
        const char *line = buf + start;
        u32 len = i - start;
        // The search is bounded by len so that it cannot pick up an '=' from a later line. The
        // first '=' splits, which lets values contain the character.
        const char *eq = static_cast<const char *>(memchr(line, '=', len));
        if (eq != nullptr) {
            u32 name_len = (u32)(eq - line);
            i32 err = append_record(list, slab, line, name_len, eq + 1, len - name_len - 1);
            if (err != KX_OK) return err;
        }
        start = i + 1;
    }
    // The two ranges may overlap, hence memmove.
    memmove(buf, buf + start, *have - start);
    *have -= start;
    return KX_OK;
}

i32 load_into(const char *path, kx_list *list, kx_slab *slab, bool skip_long) {
    if (path == nullptr || path[0] == '\0') return KX_CFG_EMPTY_PATH;
    if (list == nullptr) return INVALID_ARGUMENT;
    kx_file_handle h = KX_FILE_INVALID;
    i32 err = kx_fs_open(path, 0, &h);
    if (err != KX_OK) return err;
    char buf[KX_CFG_LINE_BUFFER];
    u32 have = 0;
    bool skipping = false; // dropping the rest of an over-long line
    for (;;) {
        u32 room = KX_CFG_LINE_BUFFER - have;
        // take_lines leaves only an unfinished line behind, so a full buffer means 256 bytes
        // without LF. A line of 255 characters plus its LF still fits.
        if (room == 0) {
            if (!skip_long) {
                err = KX_CFG_LINE_TOO_LONG;
                break;
            }
            // Dropping the start as well means no part of the long line becomes a record. have
            // stays 0 while skipping, so each further chunk overwrites the one before.
            skipping = true;
            have = 0;
            continue;
        }
        u32 got = 0;
        err =
            kx_file_read(h, buf + have, room < KX_CFG_READ_CHUNK ? room : KX_CFG_READ_CHUNK, &got);
        if (err != KX_OK || got == 0) break; // a last line without LF is ignored
        if (skipping) {
            // The LF ends the long line, and what follows it is kept as the start of the next one.
            // With 100 bytes read and the LF at index 39, 60 bytes move to the front and go on to
            // take_lines.
            char *lf = static_cast<char *>(memchr(buf + have, '\n', got));
            if (lf == nullptr) continue;
            u32 rest = (u32)(buf + have + got - (lf + 1));
            memmove(buf, lf + 1, rest);
            have = rest;
            skipping = false;
        } else {
            have += got;
        }
        err = take_lines(buf, &have, list, slab);
        if (err != KX_OK) break;
    }
    kx_file_close(h);
    return err;
}

// Writes every record of list to the open file h through a write buffer.
i32 write_records(kx_file_handle h, const kx_list *list) {
    char buffer[KX_CFG_WRITE_BUFFER];
    u32 used = 0;
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next) {
        const kx_cfg_record *rec = static_cast<const kx_cfg_record *>(n->item);
        // The longest line is 63 + 1 + 63 + 1 characters and a NUL, 129 bytes, so a record always
        // fits in these 130.
        char line[2 * KX_CFG_TEXT_MAX + 2];
        i32 len = kx_snprintf(line, sizeof(line), "%s=%s\n", rec->name, rec->value);
        i32 err = kx_file_write_buffered(h, buffer, sizeof(buffer), &used, line, (u32)len);
        if (err != KX_OK) return err;
    }
    // Writes out what is still waiting in the buffer; without this the end of the file would be
    // lost.
    u32 done = 0;
    return kx_file_write(h, buffer, used, &done);
}

} // namespace

i32 kx_cfg_store_init(kx_cfg_store *store, u32 slab_records, u8 use_file, const char *path) {
    if (store == nullptr) return INVALID_ARGUMENT;
    // Checked before anything is changed, so a path that is too long leaves the store as it was.
    if (path != nullptr && strlen(path) >= KX_PATH_MAX) return INVALID_ARGUMENT;
    // A repeated init keeps the existing slab and ignores slab_records. This test reads the field,
    // which is why the store has to be zeroed before its first init.
    if (store->slab != nullptr) {
        kx_cfg_store_clear(store);
    } else {
        i32 err =
            kx_slab_create(sizeof(kx_cfg_record), slab_records ? slab_records : 1, 0, &store->slab);
        if (err != KX_OK) return err;
    }
    kx_list_init(&store->list);
    // skip_long_lines and private_file are not touched here; the owner sets them separately and
    // they survive a repeated init.
    store->use_file = use_file;
    store->path[0] = '\0';
    if (path != nullptr) memcpy(store->path, path, strlen(path) + 1);
    return KX_OK;
}

i32 kx_cfg_store_uninit(kx_cfg_store *store) {
    if (store == nullptr) return INVALID_ARGUMENT;
    // The save must come before the clear, which empties the list. With use_file on, an empty
    // store therefore returns KX_CFG_EMPTY_STORE from here, yet is still torn down.
    i32 err = kx_cfg_store_save(store);
    kx_cfg_store_clear(store);
    // Destroyed only after the clear, because records are handed back through the slab.
    if (store->slab != nullptr) kx_slab_destroy(store->slab);
    store->slab = nullptr;
    return err;
}

i32 kx_cfg_store_free(kx_cfg_store *store) {
    if (store == nullptr) return INVALID_ARGUMENT;
    // Without a slab there is nothing to release, and the list may never have been initialised, so
    // it is not walked. A second call thus succeeds too.
    if (store->slab == nullptr) return KX_OK;
    kx_cfg_store_clear(store);
    kx_slab_destroy(store->slab);
    store->slab = nullptr;
    return KX_OK;
}

i32 kx_cfg_store_clear(kx_cfg_store *store) {
    if (store == nullptr) return INVALID_ARGUMENT;
    void *item = nullptr;
    while (kx_list_pop_front(&store->list, &item) == KX_OK && item != nullptr)
        free_record(store->slab, static_cast<kx_cfg_record *>(item));
    kx_list_init(&store->list);
    return KX_OK;
}

// The returned record still belongs to the store: a later put can change its value, and a clear,
// load or uninit frees it.
const kx_cfg_record *kx_cfg_store_find(const kx_cfg_store *store, const char *name) {
    if (store == nullptr || name == nullptr) return nullptr;
    return find(&store->list, name);
}

i32 kx_cfg_store_get_string(kx_cfg_store *store, const char *name, char *value) {
    if (store == nullptr) return INVALID_ARGUMENT;
    if (name == nullptr) return KX_CFG_NULL_NAME;
    if (value == nullptr) return KX_CFG_NULL_VALUE;
    const kx_cfg_record *rec = find(&store->list, name);
    if (rec != nullptr) {
        // A stored value has at most 63 bytes and its NUL, which is why value must have room for
        // KX_CFG_TEXT_MAX.
        memcpy(value, rec->value, strlen(rec->value) + 1);
        return KX_OK;
    }
    // value is both the default going in and the answer coming out. Only the record is trimmed: a
    // default of " 5 " comes back unchanged from this call, while the next read of the name gives
    // "5".
    u32 value_len = (u32)strnlen(value, KX_CFG_TEXT_MAX - 1);
    char deflt[KX_CFG_TEXT_MAX];
    memcpy(deflt, value, value_len);
    deflt[value_len] = '\0';
    // deflt holds only the part that could be stored, so a line break after the 63rd byte of the
    // default does not matter.
    if (bad_name(name) || has_line_break(deflt)) return INVALID_ARGUMENT;
    return append_record(&store->list, store->slab, name, (u32)strlen(name), deflt, value_len);
}

i32 kx_cfg_store_get_int(kx_cfg_store *store, const char *name, i32 *number) {
    if (number == nullptr) return KX_CFG_NULL_VALUE;
    // text carries the default in and the setting out, so a new and a known name take the same
    // path. *number is written only on success.
    char text[KX_CFG_TEXT_MAX];
    kx_snprintf(text, sizeof(text), "%d", *number);
    i32 err = kx_cfg_store_get_string(store, name, text);
    if (err != KX_OK) return err;
    *number = kx_atoi(text);
    return KX_OK;
}

i32 kx_cfg_store_get_bool(kx_cfg_store *store, const char *name, i32 *flag) {
    if (flag == nullptr) return KX_CFG_NULL_VALUE;
    // Normalised first, so a new flag is recorded as "0" or "1" whatever non-zero number the
    // caller used.
    i32 number = *flag != 0 ? 1 : 0;
    i32 err = kx_cfg_store_get_int(store, name, &number);
    if (err != KX_OK) return err;
    *flag = number != 0 ? 1 : 0;
    return KX_OK;
}

i32 kx_cfg_store_put_string(kx_cfg_store *store, const char *name, const char *value, u8 *added) {
    // Cleared ahead of every check, so the caller can read it after any result.
    if (added != nullptr) *added = 0;
    if (store == nullptr) return INVALID_ARGUMENT;
    if (name == nullptr) return KX_CFG_NULL_NAME;
    if (value == nullptr) return KX_CFG_NULL_VALUE;
    // Unlike the default in kx_cfg_store_get_string, the whole value is checked, including bytes
    // that the cut would drop.
    if (bad_name(name) || has_line_break(value)) return INVALID_ARGUMENT;
    kx_cfg_record *rec = find(&store->list, name);
    u32 value_len = (u32)strlen(value);
    if (rec != nullptr) {
        // Overwrites the record in place, keeping its position in the list. Outer blanks stay in
        // memory, but a save followed by a load trims them.
        if (value_len > KX_CFG_TEXT_MAX - 1) value_len = KX_CFG_TEXT_MAX - 1;
        memcpy(rec->value, value, value_len);
        rec->value[value_len] = '\0';
        return KX_OK;
    }
    i32 err = append_record(&store->list, store->slab, name, (u32)strlen(name), value, value_len);
    if (err == KX_OK && added != nullptr) *added = 1;
    return err;
}

i32 kx_cfg_store_set_string(kx_cfg_store *store, const char *name, const char *value) {
    u8 added = 0;
    i32 err = kx_cfg_store_put_string(store, name, value, &added);
    // Changing a known name stops here, so the new value reaches the file only with a later save
    // or at uninit.
    if (err != KX_OK || !added) return err;
    // If this save fails its error is returned, but the new record stays in the list.
    return kx_cfg_store_save(store);
}

i32 kx_cfg_store_set_int(kx_cfg_store *store, const char *name, i32 number) {
    char text[KX_CFG_TEXT_MAX];
    kx_snprintf(text, sizeof(text), "%d", number);
    return kx_cfg_store_set_string(store, name, text);
}

i32 kx_cfg_store_set_bool(kx_cfg_store *store, const char *name, i32 flag) {
    return kx_cfg_store_set_int(store, name, flag != 0 ? 1 : 0);
}

i32 kx_cfg_store_load(kx_cfg_store *store) {
    if (store == nullptr) return INVALID_ARGUMENT;
    // Runs before the path is checked, so the old settings are gone even when the load then fails.
    kx_cfg_store_clear(store);
    return load_into(store->path, &store->list, store->slab, store->skip_long_lines != 0);
}

i32 kx_cfg_store_save(kx_cfg_store *store) {
    if (store == nullptr) return INVALID_ARGUMENT;
    // Tested first, so a memory-only store reports success even when it is empty or has no path.
    if (!store->use_file) return KX_OK;
    // Refusing here keeps an empty list from replacing a file that holds settings.
    if (kx_list_size(&store->list) == 0) return KX_CFG_EMPTY_STORE;
    if (store->path[0] == '\0') return KX_CFG_EMPTY_PATH;
    if (store->private_file) {
        // The whole image is built in memory and handed over in one call, instead of going through
        // the ".tmp" file used below.
        std::string image;
        for (kx_list_node *n = store->list.head.next; n != &store->list.head; n = n->next) {
            const kx_cfg_record *rec = static_cast<const kx_cfg_record *>(n->item);
            image.append(rec->name).append(1, '=').append(rec->value).append(1, '\n');
        }
        return kx_fs_replace_private(store->path, image.data(), (u32)image.size());
    }
    char tmp[KX_PATH_MAX];
    // The path itself may have up to KX_PATH_MAX - 1 bytes, which leaves no room for the 4 of
    // ".tmp". A name cut to fit could equal the path itself, and the delete below would then
    // remove the settings file.
    if (kx_snprintf(tmp, sizeof(tmp), "%s.tmp", store->path) != (i32)strlen(store->path) + 4)
        return KX_PATH_OVERFLOW;
    // A ".tmp" left by an interrupted save is stale; start it empty.
    i32 err = kx_fs_delete(tmp);
    // Not found is the usual case, as a finished save leaves no ".tmp" behind.
    if (err != KX_OK && err != KX_FILE_ERR_NOT_FOUND) return err;
    kx_file_handle h = KX_FILE_INVALID;
    err = kx_fs_open(tmp, 0, &h);
    if (err != KX_OK) return err;
    err = write_records(h, &store->list);
    // The data must be on disk before the rename; otherwise a power loss could leave the final
    // name on a file with missing contents.
    if (err == KX_OK) err = kx_file_sync(h);
    kx_file_close(h);
    if (err == KX_OK) err = kx_fs_replace(tmp, store->path);
    // The result of this delete is ignored so that err still reports what went wrong first.
    if (err != KX_OK) kx_fs_delete(tmp);
    return err;
}

i32 kx_cfg_load(const char *path, kx_list *list) {
    if (path == nullptr || path[0] == '\0') return KX_CFG_EMPTY_PATH;
    if (list == nullptr) return INVALID_ARGUMENT;
    // Records are appended to what list already holds, so the caller must have initialised it.
    return load_into(path, list, nullptr, false);
}

// ---- the engine's store ----

namespace {

// Not recursive: code holding it may call the kx_cfg_store functions, which take no lock, but not
// another engine call such as kx_cfg_get_int.
std::mutex g_engine_lock;
// Static storage starts zeroed, so a null slab marks the time before kx_cfg_init, and
// kx_cfg_uninit restores that mark. The calls below test it under the lock.
kx_cfg_store g_engine;

} // namespace

// Any thread; holds the engine store's lock.
i32 kx_cfg_init() {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    // With use_file at 0 every later save returns at once. Calling this again drops all the
    // settings but keeps the slab.
    return kx_cfg_store_init(&g_engine, KX_CFG_ENGINE_RECORDS, 0, nullptr);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_uninit() {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return KX_OK;
    return kx_cfg_store_uninit(&g_engine);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_get_string(const char *name, char *value) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    // value is left untouched, so a caller that ignores the error still holds its default.
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_get_string(&g_engine, name, value);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_get_int(const char *name, i32 *number) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_get_int(&g_engine, name, number);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_get_bool(const char *name, i32 *flag) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_get_bool(&g_engine, name, flag);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_set_string(const char *name, const char *value) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_set_string(&g_engine, name, value);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_set_int(const char *name, i32 number) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_set_int(&g_engine, name, number);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_set_bool(const char *name, i32 flag) {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    if (g_engine.slab == nullptr) return -1;
    return kx_cfg_store_set_bool(&g_engine, name, flag);
}

// Any thread; holds the engine store's lock.
i32 kx_cfg_save() {
    std::lock_guard<std::mutex> guard(g_engine_lock);
    // Having no store counts as success here, unlike in the get and set calls, which return -1.
    if (g_engine.slab == nullptr) return KX_OK;
    return kx_cfg_store_save(&g_engine);
}

u32 kx_cfg_get_count(const char *name, u32 def, i32 *first_error) {
    i32 v = (i32)def;
    // Takes the engine lock itself, so this function must be called without it.
    i32 rc = kx_cfg_get_int(name, &v);
    // Only the first failure is kept, so a caller can read many keys with one variable and test it
    // once at the end.
    if (rc != 0 && first_error && *first_error == 0) *first_error = rc;
    // A negative setting gives def without being recorded as an error.
    return rc == 0 && v >= 0 ? (u32)v : def;
}
