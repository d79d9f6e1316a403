// Task objects: records, creation, duplicates and the engine side of a task.
#include "taskmgr/ovk_task.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_codec.h"
#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "peer/bt/bt_seed.h"
#include "peer/emule/ed2k_link.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_link.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_seed.h"
#include "taskmgr/ovk_store_glue.h"
#include "taskmgr/ovk_tm.h"

namespace {

// Goes to the engine's create_bt as its encoding argument. The torrent reading in this file takes
// its mode from the setting system.encoding_mode instead, so changing one leaves the other as it
// was.
enum : u32 { DEFAULT_ENCODING_BT = 5 };

// Starts a stopped engine and then asks again whether it runs, so the answer tells how the start
// turned out, not that it was tried.
i32 engine_ready_default() {
    if (!ovk_engine_running()) ovk_start_engine();
    return ovk_engine_running();
}

// The initialisers are positional: the entries have to stand in the order of the fields of
// ovk_task_engine_ops. Neighbours with like signatures could change places and still compile.
const ovk_task_engine_ops g_default_ops = {
    ovk_connect_on_demand,
    engine_ready_default,
    ovk_engine_create_task_by_url,
    ovk_engine_create_continue_task_by_url,
    ovk_engine_create_task_by_tcid,
    ovk_engine_create_continue_task_by_tcid,
    ovk_engine_create_task_by_tcid_gcid,
    ovk_engine_create_emule_task,
    ovk_engine_stub_not_implemented,
    ovk_engine_start_task,
    ovk_engine_stop_task,
    ovk_engine_destroy_task,
    ovk_engine_get_task_info,
    ovk_engine_get_task_file_name,
    ovk_engine_get_task_tcid,
    ovk_engine_delete_task_files,
    ovk_engine_create_bt_task,
    ovk_engine_get_bt_sub_file_info,
};
// The functions below reach the engine through this pointer, so a table given to
// ovk_task_set_engine_ops takes effect from the next call.
const ovk_task_engine_ops *g_ops = &g_default_ops;

// The address schemes a task accepts, exactly as written here.
const char *const k_schemes[] = {"http://",  "ftp://",  "brivane://", "https://", "ed2k://",
                                 "HTTP://",  "FTP://",  "BRIVANE://", "HTTPS://", "ED2K://"};

// The length is tested first, so memcmp stays inside text, which need not be NUL-ended.
bool has_prefix(const char *text, u32 len, const char *prefix) {
    u32 n = kx_strlen(prefix);
    return len >= n && std::memcmp(text, prefix, n) == 0;
}

// A NUL-ended copy of len bytes from the base allocator, or null.
char *dup_text(const char *text, u32 len) {
    void *p = nullptr;
    if (kx_malloc(len + 1, &p) != 0 || !p) return nullptr;
    std::memcpy(p, text, len);
    static_cast<char *>(p)[len] = '\0';
    return static_cast<char *>(p);
}

void free_text(void *p) {
    if (p) kx_free(p);
}

// A folder: 1-255 bytes naming an existing directory.
bool folder_ok(const char *path, u32 len) {
    if (!path || len == 0 || len > OVK_PATH_LEN_MAX) return false;
    if (std::memchr(path, '\0', len)) return false;
    char buf[OVK_NAME_MAX];
    std::memcpy(buf, path, len);
    buf[len] = '\0';
    return kx_fs_is_dir(buf) == 1;
}

// "<folder>/<name>" into out; false when it does not fit.
bool join_path(const char *folder, const char *name, char *out, u32 size) {
    // The strict comparison keeps one byte spare beyond the NUL: with size 10 a text of 8 bytes
    // passes (9 < 10) and one of 9 bytes is refused.
    i32 n = kx_snprintf(out, size, "%s/%s", folder, name);
    return n > 0 && (u32)n + 1 < size;
}

// The target file, or its temporary ".qv" file, exists.
bool target_exists(const char *folder, const char *name) {
    char path[KX_PATH_MAX];
    char qv[KX_PATH_MAX];
    // A path too long to build counts as taken, so the caller refuses the name instead of going on
    // with a path that could not be looked up on disk.
    if (!join_path(folder, name, path, sizeof path)) return true;
    if (kx_fs_exist(path)) return true;
    i32 n = kx_snprintf(qv, sizeof qv, "%s.qv", path);
    if (n <= 0 || (u32)n + 1 >= sizeof qv) return true;
    return kx_fs_exist(qv) == 1;
}

// The task's own data file "<folder>/<name>.qv" left without its progress
// file (a disk too full to take the progress file, or a stop between the two
// files' creation) holds nothing a resume can use; left there, it would push
// the task's new start onto the next free name. It goes; true when it went.
bool drop_own_data_file(const char *folder, const char *name) {
    char path[KX_PATH_MAX];
    char qv[KX_PATH_MAX];
    char cfg[KX_PATH_MAX];
    // An empty name stops here, since it would otherwise stand for the file "<folder>/.qv".
    if (!name[0] || !join_path(folder, name, path, sizeof path)) return false;
    i32 n = kx_snprintf(qv, sizeof qv, "%s.qv", path);
    if (n <= 0 || (u32)n + 1 >= sizeof qv) return false;
    n = kx_snprintf(cfg, sizeof cfg, "%s.qv.cfg", path);
    if (n <= 0 || (u32)n + 1 >= sizeof cfg) return false;
    // The tests narrow the delete to one case: no progress file, a data file that is there, and no
    // directory of that name. With a progress file present the data may still be resumed, so both
    // stay.
    if (kx_fs_exist(cfg) || kx_fs_exist(qv) != 1 || kx_fs_is_dir(qv) == 1) return false;
    return kx_fs_delete(qv) == 0;
}

// Lower-cases the scheme word of a stored address where it is one of the
// upper-case forms that are stored lower-case.
void lower_scheme(char *url, u32 len) {
    static const char *const words[] = {"HTTP", "BRIVANE", "ED2K"};
    for (const char *w : words) {
        u32 n = kx_strlen(w);
        if (len > n && std::memcmp(url, w, n) == 0) {
            for (u32 i = 0; i < n; ++i) url[i] = (char)(url[i] - 'A' + 'a');
            return;
        }
    }
}

i32 alloc_full(ovk_full_record **out) {
    *out = nullptr;
    void *p = nullptr;
    i32 err = kx_slab_alloc(ovk_tm()->full_pool, &p);
    if (err != 0) return err;
    // Zeroing leaves each pointer of the record null, which lets free_full_strings run on a record
    // whose builder stopped half way.
    std::memset(p, 0, sizeof(ovk_full_record));
    *out = static_cast<ovk_full_record *>(p);
    return 0;
}

// Takes a partly built record too, as free_text skips null. The pointers are cleared afterwards,
// so a second call finds nothing left to free.
void free_full_strings(ovk_full_record *f) {
    free_text(f->path);
    free_text(f->name);
    free_text(f->url);
    free_text(f->referer);
    free_text(f->user_data);
    free_text(f->seed_path);
    free_text(f->index_array);
    free_text(f->file_records);
    f->path = f->name = f->url = f->referer = f->seed_path = nullptr;
    f->user_data = nullptr;
    f->index_array = nullptr;
    f->file_records = nullptr;
}

// Names the target file of a new task: checks and registers nothing, tests
// the name key against the registered ones and the disk.
i32 check_target(const char *folder, const char *name, u32 name_len, u32 *key) {
    // Two tests with different reach: the key finds a name that another task has registered, even
    // before its file exists, and the disk finds files that no task knows of. The key is handed
    // back for the caller to keep or drop.
    i32 err = ovk_name_key(folder, kx_strlen(folder), name, name_len, key);
    if (err != 0) return INVALID_FILE_NAME;
    if (ovk_name_key_find(*key) || target_exists(folder, name)) return FILE_ALREADY_EXIST;
    return 0;
}

// The file name an ed2k link gives (OVK_NAME_MAX bytes); false for a link
// that does not parse.
bool ed2k_name_of(const char *url, u32 len, char *name) {
    // The copy ends at a NUL inside len if there is one, and gives the parser a NUL-ended text.
    // The name is copied out of the link before ed2k_link_free, which runs whether or not the
    // parse worked.
    std::string text(url, strnlen(url, len));
    ed2k_link link;
    bool ok = ed2k_parse_link(text.data(), &link) == 0;
    if (ok) {
        kx_strncpy(name, link.name, OVK_NAME_MAX);
        name[OVK_NAME_MAX - 1] = '\0';
    }
    ed2k_link_free(&link);
    return ok;
}

// Fills f step by step and returns at the first error without freeing anything;
// ovk_task_create_record releases what was gathered so far. The identity comes first, so a
// duplicate task is refused before strings are copied or the disk is looked at.
i32 build_record(const ovk_create_task_param *p, ovk_full_record *f) {
    ovk_task_record *rec = &f->rec;
    i32 err = ovk_task_eigenvalue(p, rec->eigen);
    if (err != 0) return err;
    if (ovk_eigen_find(p->type, rec->eigen)) return TASK_ALREADY_EXIST;
    // An ed2k link is read whether or not a name comes with it: one that does
    // not parse would only fail in the engine once the task has been made.
    char link_name[OVK_NAME_MAX];
    if (p->type == OVK_TASK_TYPE_EMULE && (!p->url || !ed2k_name_of(p->url, p->url_len, link_name)))
        return INVALID_URL;

    if (p->path) {
        if (!folder_ok(p->path, p->path_len)) return INVALID_FILE_PATH;
        f->path = dup_text(p->path, p->path_len);
    } else {
        // "./" is in place before the setting is read, so the buffer holds a usable folder even if
        // the read leaves it alone.
        char value[KX_CFG_TEXT_MAX] = "./";
        ovk_cfg_get_string(OVK_KEY_DOWNLOAD_PATH, value);
        f->path = dup_text(value, kx_strlen(value));
    }
    if (!f->path) return OUT_OF_MEMORY;
    rec->path_len = (u8)kx_strlen(f->path);

    if (p->file_name) {
        if (!ovk_task_name_ok(p->file_name, p->file_name_len)) return INVALID_FILE_NAME;
        u32 key = 0;
        err = check_target(f->path, p->file_name, p->file_name_len, &key);
        if (err != 0) return err;
        f->name = dup_text(p->file_name, p->file_name_len);
        if (!f->name) return OUT_OF_MEMORY;
        rec->name_len = (u8)p->file_name_len;
        // A name given by the caller is final: its key is kept and the fixed flag is set, and
        // create_in_engine then passes the name to a new engine task instead of letting the engine
        // choose.
        rec->name_key = key;
        rec->flags |= OVK_FLAG_NAME_FIXED;
    } else {
        // Only an address or an ed2k link can yield a name. The two content-id types have nothing
        // to derive one from, so for them a missing name is an error.
        if (p->type != OVK_TASK_TYPE_URL && p->type != OVK_TASK_TYPE_EMULE) return INVALID_FILE_NAME;
        char name[OVK_NAME_MAX];
        if (p->type == OVK_TASK_TYPE_EMULE) {
            // The engine's own reading of the link, so both sides name the file alike.
            kx_strncpy(name, link_name, sizeof name);
        } else {
            const char *from_link = p->url ? ovk_file_name_from_url(p->url, p->url_len) : nullptr;
            if (!from_link) return INVALID_URL;
            kx_strncpy(name, from_link, sizeof name);
        }
        name[sizeof name - 1] = '\0';
        u32 len = kx_strlen(name);
        if (!ovk_task_name_ok(name, len)) return INVALID_URL;
        // This key serves the check and is then dropped. name_key stays 0, which ovk_task_set_name
        // reads as not registered yet, so it goes through with the registration even when the
        // engine reports this very name.
        u32 key = 0;
        err = check_target(f->path, name, len, &key);
        if (err != 0) return err;
        // The engine chooses the name; it is registered once the engine reports it.
        f->name = dup_text(name, len);
        if (!f->name) return OUT_OF_MEMORY;
        rec->name_len = (u8)len;
    }

    if (p->user_data_len != 0) {
        if (!p->user_data) return INVALID_ARGUMENT;
        const char *ud = static_cast<const char *>(p->user_data);
        // A cookie line goes into the request as it is: a CR or LF in it
        // would add header lines of the caller's choosing.
        if (p->type == OVK_TASK_TYPE_URL && p->user_data_len >= OVK_COOKIE_PREFIX_LEN &&
            std::memcmp(ud, "Cookie:", OVK_COOKIE_PREFIX_LEN) == 0 &&
            (std::memchr(ud, '\r', p->user_data_len) || std::memchr(ud, '\n', p->user_data_len)))
            return INVALID_USER_DATA;
        // User data is kept as raw bytes with a length and gets no NUL at its end, unlike the
        // texts made by dup_text. Readers have to go by user_data_len.
        void *copy = nullptr;
        err = kx_malloc(p->user_data_len, &copy);
        if (err != 0) return err;
        std::memcpy(copy, ud, p->user_data_len);
        f->user_data = static_cast<u8 *>(copy);
        rec->user_data_len = p->user_data_len;
        rec->flags |= OVK_FLAG_USER_DATA;
    }

    if (p->type == OVK_TASK_TYPE_URL || p->type == OVK_TASK_TYPE_EMULE) {
        // The length limit also makes the cast to u16 below hold and lets the address fit the
        // buffer of OVK_URL_LEN_MAX + 1 bytes in create_in_engine.
        if (!p->url || p->url_len == 0 || p->url_len > OVK_URL_LEN_MAX) return INVALID_URL;
        f->url = dup_text(p->url, p->url_len);
        if (!f->url) return OUT_OF_MEMORY;
        lower_scheme(f->url, p->url_len);
        rec->url_len = (u16)p->url_len;
        // A referer is optional: one that is empty or too long is left out and the task is still
        // made. The flag is set only together with a stored referer, and create_in_engine reads
        // one only when it sees the flag.
        if (p->type == OVK_TASK_TYPE_URL && p->referer && p->referer_len > 0 &&
            p->referer_len <= OVK_URL_LEN_MAX) {
            f->referer = dup_text(p->referer, p->referer_len);
            if (!f->referer) return OUT_OF_MEMORY;
            rec->referer_len = (u16)p->referer_len;
            rec->flags |= OVK_FLAG_REFERER;
        }
    } else if (p->type == OVK_TASK_TYPE_TCID_GCID) {
        // For this type the eigenvalue is made from the gcid, so the content id needs a place of
        // its own in f->cid. The helper also refuses an id of all zeros.
        if (ovk_cid_eigenvalue(p->cid, f->cid) != 0) return INVALID_TCID;
        rec->flags |= OVK_FLAG_CID;
        // This type needs the size up front, as create_in_engine hands it to the engine along with
        // both ids. For the other types handled here a size of 0 is let through.
        if (p->file_size == 0) return KX_INVALID_FILE_SIZE;
    }
    rec->file_size = p->file_size;
    return 0;
}

// A torrent task's record: the torrent's title is its name, its info hash
// its eigenvalue, the selected files' sizes its size.
i32 build_bt_record(const ovk_create_task_param *p, ovk_full_record *f) {
    ovk_task_record *rec = &f->rec;
    // The strlen test refuses a path with a NUL before its stated length, so the copy in seed and
    // the stored length agree.
    if (!p->seed_path || p->seed_path_len == 0 || p->seed_path_len > OVK_SEED_PATH_LEN_MAX ||
        kx_strlen(p->seed_path) < p->seed_path_len)
        return INVALID_SEED_FILE;
    char seed[OVK_SEED_PATH_LEN_MAX + 1];
    std::memcpy(seed, p->seed_path, p->seed_path_len);
    seed[p->seed_path_len] = '\0';
    i32 mode = 2;
    ovk_cfg_get_int("system.encoding_mode", &mode);
    ovk_torrent_seed_info *info = nullptr;
    i32 err = ovk_seed_info_build(seed, (u32)mode, &info);
    if (err != 0) return err;
    // Frees the torrent summary on each return below. What the record keeps from it, such as the
    // title, is therefore copied and not pointed to.
    struct release {
        ovk_torrent_seed_info *i;
        ~release() { ovk_seed_info_free(i); }
    } keep{info};
    // A torrent without files or without bytes has nothing to select or download, so it is refused
    // before its info hash is looked up.
    if (info->file_count == 0 || info->total_size == 0) return INVALID_SEED_FILE;
    std::memcpy(rec->eigen, info->info_hash, OVK_EIGEN_SIZE);
    if (ovk_eigen_find(OVK_TASK_TYPE_BT, rec->eigen)) return TASK_ALREADY_EXIST;
    if (p->path) {
        if (!folder_ok(p->path, p->path_len)) return INVALID_FILE_PATH;
        f->path = dup_text(p->path, p->path_len);
    } else {
        char value[KX_CFG_TEXT_MAX] = "./";
        ovk_cfg_get_string(OVK_KEY_DOWNLOAD_PATH, value);
        f->path = dup_text(value, kx_strlen(value));
    }
    if (!f->path) return OUT_OF_MEMORY;
    rec->path_len = (u8)kx_strlen(f->path);
    if (info->title_len == 0 || info->title_len > OVK_FILE_NAME_LEN_MAX) return INVALID_SEED_FILE;
    f->name = dup_text(info->title, info->title_len);
    if (!f->name) return OUT_OF_MEMORY;
    rec->name_len = (u8)info->title_len;
    // Both name flags are set at once because the title is final; ovk_task_take_engine_name leaves
    // torrent tasks alone. No name key is computed here, so name_key stays 0.
    rec->flags |= OVK_FLAG_NAME_FIXED | OVK_FLAG_ENGINE_NAME;
    rec->bt_file_count = info->file_count;
    if (p->user_data_len != 0) {
        if (!p->user_data) return INVALID_ARGUMENT;
        void *copy = nullptr;
        if ((err = kx_malloc(p->user_data_len, &copy)) != 0) return err;
        std::memcpy(copy, p->user_data, p->user_data_len);
        f->user_data = static_cast<u8 *>(copy);
        rec->user_data_len = p->user_data_len;
        rec->flags |= OVK_FLAG_USER_DATA;
    }
    f->seed_path = dup_text(seed, p->seed_path_len);
    if (!f->seed_path) return OUT_OF_MEMORY;
    // A torrent record uses two length fields for other things: referer_len holds the length of
    // the seed path, and url_len, set further down, holds the number of selected files.
    // ovk_task_bt_indexes reads its count from there.
    rec->referer_len = (u16)p->seed_path_len;
    // Indexes are 16 bits wide, so a default selection needs at most 65535 places. The caller's
    // list may be longer than that before repeats are dropped, and ovk_bt_select_files writes it
    // out in full first, so the room grows to fit it.
    u32 room = info->file_count < 65535 ? info->file_count : 65535;
    if (p->file_index_array && p->file_index_count > room) room = p->file_index_count;
    void *mem = nullptr;
    if ((err = kx_malloc_array((u64)room + 1, sizeof(u16), &mem)) != 0) return err;
    f->index_array = static_cast<u16 *>(mem);
    u32 kept = 0;
    if (p->file_index_array) {
        // No array asks for the default selection, whereas an array with a count of 0 selects
        // nothing and is an error.
        if (p->file_index_count == 0) return OVK_ERR_NO_SUCH_FILE_INDEX;
        err = ovk_bt_select_files(p->file_index_array, p->file_index_count, info->file_count,
                                  f->index_array, &kept);
    } else {
        err = ovk_bt_default_files(info, f->index_array, &kept);
    }
    if (err != 0) return err;
    // Both selection functions can succeed with nothing kept, for instance when each index given
    // lies beyond the torrent's files. Such a task is refused here, so the sizes and records below
    // are made for at least one file.
    if (kept == 0) return OVK_ERR_NO_SUCH_FILE_INDEX;
    if ((err = kx_malloc(kept * OVK_BT_FILE_RECORD_BYTES, &mem)) != 0) return err;
    f->file_records = static_cast<u8 *>(mem);
    std::memset(f->file_records, 0, kept * OVK_BT_FILE_RECORD_BYTES);
    // Each selected file needs a file of its own on disk: two at one place
    // would take each other's data and progress files.
    std::vector<bt_target_ref> targets;
    targets.reserve(kept);
    for (u32 i = 0; i < kept; ++i) {
        const ovk_torrent_file_info &e = info->files[f->index_array[i]];
        targets.push_back(bt_target_ref{e.path, e.path_len, e.name, e.name_len});
    }
    if (bt_targets_collide(targets.data(), kept)) return FILE_ALREADY_EXIST;
    u64 total = 0;
    for (u32 i = 0; i < kept; ++i) {
        u16 index = f->index_array[i];
        // The summary lists each file at its own index.
        u64 size = index < info->file_count ? info->files[index].size : 0;
        // One fixed-size record per selected file, placed by its position in the selection and not
        // by its torrent index. Bytes 0-1 hold the index and bytes 8-15 the size, low byte first:
        // index 300 (0x012C) is stored as 2C 01. The zeroed rest is filled by
        // ovk_task_save_bt_files.
        u8 *r = f->file_records + i * OVK_BT_FILE_RECORD_BYTES;
        r[0] = (u8)index;
        r[1] = (u8)(index >> 8);
        for (int b = 0; b < 8; ++b) r[8 + b] = (u8)(size >> (8 * b));
        total += size;
    }
    rec->url_len = (u16)kept;
    rec->file_size = total;
    return 0;
}

// Folder and name of a task, from memory or the store, copied.
bool task_strings(ovk_task *t, char *path, char *name) {
    // The getters may return a cache entry or the store's static buffer, which a later read can
    // replace, so callers that go on to other calls work on copies. A missing name becomes an
    // empty text; a missing folder is a failure.
    const char *p = ovk_task_get_path(t);
    if (!p) return false;
    kx_strncpy(path, p, OVK_NAME_MAX);
    path[OVK_NAME_MAX - 1] = '\0';
    const char *n = ovk_task_get_name(t);
    kx_strncpy(name, n ? n : "", OVK_NAME_MAX);
    name[OVK_NAME_MAX - 1] = '\0';
    return true;
}

// Takes a started task's engine task away (stop, destroy).
void drop_engine_task(ovk_task *t) {
    // The per-file status is saved first, because it is asked for by the engine task id, which is
    // gone after the destroy. The end time is set even if there was no engine task.
    if (t->engine_task_id != 0) {
        ovk_task_save_bt_files(t);
        g_ops->stop_task(t->engine_task_id);
        g_ops->destroy_task(t->engine_task_id);
    }
    t->engine_task_id = 0;
    ovk_task_set_end_time(t, ovk_now_seconds());
}

// The engine task goes first, then the code and the state are recorded. The running table and the
// queue are not touched here.
void fail_task(ovk_task *t, i32 code) {
    drop_engine_task(t);
    ovk_task_set_error(t, code);
    ovk_task_set_state(t, OVK_TASK_FAILED);
}

// Makes the engine task for t and puts its id in *id, without starting it or changing the task's
// state. Strings come from the full record when there is one and from the store otherwise, and are
// copied into local buffers because the store reuses its own.
i32 create_in_engine(ovk_task *t, u32 *id) {
    char path[OVK_NAME_MAX];
    char name[OVK_NAME_MAX];
    if (!task_strings(t, path, name)) return INVALID_FILE_PATH;
    char folder[OVK_NAME_MAX];
    // Kept with its separators as they were: the file functions used by drop_own_data_file get
    // this copy, while path is rewritten for the engine.
    std::memcpy(folder, path, sizeof folder);
    // The task manager takes either separator in a folder; the engine's file
    // layer reads only '\\' as one and would take "/x/dl" for a name inside
    // the program's directory. GBK has no '/' inside a two-byte character.
    for (char *c = path; *c; ++c)
        if (*c == '/') *c = '\\';
    u32 path_len = kx_strlen(path);
    u32 name_len = kx_strlen(name);
    ovk_task_record *rec = t->record;
    ovk_full_record *f = ovk_task_full(t);
    u32 type = ovk_task_get_type(t);
    if (type == OVK_TASK_TYPE_URL || type == OVK_TASK_TYPE_EMULE) {
        char url[OVK_URL_LEN_MAX + 1];
        const char *u = f ? f->url : ovk_sg_read_address(t);
        if (!u) return INVALID_URL;
        kx_strncpy(url, u, sizeof url);
        url[sizeof url - 1] = '\0';
        if (type == OVK_TASK_TYPE_EMULE)
            return g_ops->create_emule(url, kx_strlen(url), path, path_len, name, name_len, id);
        char referer[OVK_URL_LEN_MAX + 1] = "";
        if (rec->flags & OVK_FLAG_REFERER) {
            const char *r = f ? f->referer : ovk_sg_read_referer(t);
            if (r) kx_strncpy(referer, r, sizeof referer);
            referer[sizeof referer - 1] = '\0';
        }
        char cookie[OVK_URL_LEN_MAX + 1] = "";
        u32 cookie_len = 0;
        // Data that would not fit the buffer is not sent as a cookie; the task is created without
        // it. The same goes for a failed store read, which sets the length to 0, and for user data
        // that does not begin with "Cookie:".
        if ((rec->flags & OVK_FLAG_USER_DATA) && rec->user_data_len >= OVK_COOKIE_PREFIX_LEN &&
            rec->user_data_len < sizeof cookie) {
            u32 len = sizeof cookie;
            if (f) {
                std::memcpy(cookie, f->user_data, rec->user_data_len);
                len = rec->user_data_len;
            } else if (ovk_sg_read_user_data(t, cookie, &len) != 0) {
                len = 0;
            }
            if (len >= OVK_COOKIE_PREFIX_LEN && std::memcmp(cookie, "Cookie:", 7) == 0)
                cookie_len = len;
        }
        u32 url_len = kx_strlen(url);
        u32 ref_len = kx_strlen(referer);
        const char *ck = cookie_len ? cookie : nullptr;
        // Resuming is tried first, under the recorded name. Only a missing or unusable progress
        // file leads to a fresh task; other results, such as a file already complete, go back to
        // the caller as they are.
        i32 rc = g_ops->create_continue_by_url(url, url_len, ref_len ? referer : nullptr, ref_len,
                                               ck, cookie_len, path, path_len, name, name_len, id);
        if (rc == OVK_ENGINE_NO_PROGRESS_FILE || rc == OVK_ENGINE_PROGRESS_FILE_BAD) {
            // On a fresh start a name that is not fixed is withheld, so the engine picks one and
            // ovk_task_take_engine_name can register it later.
            bool fixed = (rec->flags & OVK_FLAG_NAME_FIXED) != 0;
            if (rc == OVK_ENGINE_NO_PROGRESS_FILE) drop_own_data_file(folder, name);
            rc = g_ops->create_by_url(url, url_len, ref_len ? referer : nullptr, ref_len, ck,
                                      cookie_len, path, path_len, fixed ? name : nullptr,
                                      fixed ? name_len : 0, id);
        }
        return rc;
    }
    if (type == OVK_TASK_TYPE_BT) {
        const char *seed = ovk_task_seed_path(t);
        if (!seed) return INVALID_SEED_FILE;
        char seed_copy[OVK_SEED_PATH_LEN_MAX + 1];
        kx_strncpy(seed_copy, seed, sizeof seed_copy);
        seed_copy[sizeof seed_copy - 1] = '\0';
        u32 count = 0;
        u16 *indexes = ovk_task_bt_indexes(t, &count);
        if (!indexes) return INVALID_FILE_INDEX_ARRAY;
        void *mem = nullptr;
        if (count == 0 || kx_malloc(count * (u32)sizeof(u32), &mem) != 0) {
            kx_free(indexes);
            return INVALID_FILE_INDEX_ARRAY;
        }
        u32 *wide = static_cast<u32 *>(mem);
        // The selection is stored with 16-bit indexes while the engine call takes 32-bit ones,
        // hence the widened copy. Both arrays belong to this function and are freed before it
        // returns.
        for (u32 i = 0; i < count; ++i) wide[i] = indexes[i];
        kx_free(indexes);
        // The table may leave create_bt null, in which case torrent tasks fail with
        // KX_NOT_AVAILABLE.
        i32 rc = g_ops->create_bt ? g_ops->create_bt(seed_copy, kx_strlen(seed_copy), path,
                                                     path_len, wide, count, DEFAULT_ENCODING_BT, id)
                                  : KX_NOT_AVAILABLE;
        kx_free(wide);
        return rc;
    }
    if (type == OVK_TASK_TYPE_TCID) {
        // For this type the eigenvalue is the content id itself, so nothing more has to be read
        // from the store. The fresh start also needs the file size, which the resume does without.
        i32 rc = g_ops->create_continue_by_tcid(rec->eigen, name, name_len, path, path_len, id);
        if (rc == OVK_ENGINE_NO_PROGRESS_FILE || rc == OVK_ENGINE_PROGRESS_FILE_BAD)
            rc = g_ops->create_by_tcid(rec->eigen, rec->file_size, name, name_len, path, path_len,
                                       id);
        return rc;
    }
    if (type == OVK_TASK_TYPE_TCID_GCID) {
        // Here eigen holds the gcid and the content id is kept apart, in the full record or in the
        // store, so both have to be brought together for the call.
        u8 cid[OVK_CID_SIZE];
        if (f) {
            std::memcpy(cid, f->cid, sizeof cid);
        } else {
            const u8 *c = ovk_sg_read_cid(t);
            if (!c) return INVALID_TCID;
            std::memcpy(cid, c, sizeof cid);
        }
        return g_ops->create_by_tcid_gcid(cid, rec->file_size, rec->eigen, name, name_len, path,
                                          path_len, id);
    }
    return INVALID_TASK_TYPE;
}

// One element of a path below the download folder: never empty, "." or
// "..", and without a separator.
bool plain_element(const char *text, u32 len) {
    // Names from a torrent are joined to the download folder and then deleted by path, so an
    // element that could climb out of it or name a second level is refused.
    if (len == 0 || (len == 1 && text[0] == '.') || (len == 2 && text[0] == '.' && text[1] == '.'))
        return false;
    for (u32 i = 0; i < len; ++i)
        if (text[i] == '/' || text[i] == '\\' || text[i] == '\0') return false;
    return true;
}

// "dir/dir/" made of plain elements (or empty).
bool plain_dirs(const char *path, u32 len) {
    // Each element has to be closed by a slash: "a/b/" passes with start at 4, equal to len, while
    // "a/b" ends with start at 2 and fails. An empty path gives 0 == 0 and passes, for files
    // directly in the folder.
    u32 start = 0;
    for (u32 i = 0; i < len; ++i) {
        if (path[i] != '/') continue;
        if (!plain_element(path + start, i - start)) return false;
        start = i + 1;
    }
    return start == len;
}

// A finished file stays unless the task's record says it finished it and
// it has the torrent's size: a file the download went beside is not ours.
bool finished_here(ovk_task *t, u32 n, const std::string &path, u64 size) {
    // n is the position in the selection, not the torrent's file index. Bytes 2-3 of the record
    // hold the state, which has to be 2, and a file without a readable record is kept.
    ovk_full_record *f = ovk_task_full(t);
    const u8 *r = f && f->file_records ? f->file_records + n * OVK_BT_FILE_RECORD_BYTES
                                       : ovk_sg_read_file_record(t, n);
    u64 on_disk = 0;
    u32 mtime = 0;
    return r && (r[2] | r[3] << 8) == 2 && kx_fs_stat(path.c_str(), &on_disk, &mtime) == 0 &&
           on_disk == size;
}

// Deletes what a torrent task wrote: each selected file's temporary data and
// progress files, each file it finished, the piece store and its range file
// (named by the info hash, in the download folder or the title's folder),
// and the folders that are left empty. The torrent names the files; without
// it only the piece store can be found.
void delete_bt_files(ovk_task *t) {
    // Needs the task's record and its stored strings, so ovk_task_delete calls it before it
    // removes either. Deletes that fail are passed over, since many of these files may not exist.
    char folder[OVK_NAME_MAX];
    char title[OVK_NAME_MAX];
    if (!task_strings(t, folder, title)) return;
    std::string base(folder);
    if (base.empty()) return;
    if (base.back() != '/' && base.back() != '\\') base += '/';
    char hex[41] = {};
    kx_bytes_to_hex(t->record->eigen, 20, hex, 40);
    std::vector<std::string> dirs;
    // The title's folder is looked in only when the title is a plain element, so that a title such
    // as ".." cannot lead outside the download folder.
    if (plain_element(title, kx_strlen(title))) dirs.push_back(base + title + "/");
    dirs.push_back(base);
    for (const std::string &d : dirs) {
        kx_fs_delete((d + hex + ".tmp").c_str());
        kx_fs_delete((d + hex + ".tmp.cfg").c_str());
    }
    const char *seed = ovk_task_seed_path(t);
    if (!seed) return;
    char seed_copy[OVK_SEED_PATH_LEN_MAX + 1];
    kx_strncpy(seed_copy, seed, sizeof seed_copy);
    seed_copy[sizeof seed_copy - 1] = '\0';
    u32 count = 0;
    u16 *indexes = ovk_task_bt_indexes(t, &count);
    if (!indexes) return;
    // The same setting and the same starting value as in build_bt_record, so that the torrent is
    // read in the same way as when the task was made, unless the setting has changed since.
    i32 mode = 2;
    ovk_cfg_get_int("system.encoding_mode", &mode);
    ovk_torrent_seed_info *info = nullptr;
    if (ovk_seed_info_build(seed_copy, (u32)mode, &info) == 0) {
        for (u32 n = 0; n < count; ++n) {
            // The torrent file is read anew from disk, so a stored index is checked against its
            // present file count before it is used.
            if (indexes[n] >= info->file_count) continue;
            const ovk_torrent_file_info &e = info->files[indexes[n]];
            if (!e.name || !e.path || !plain_element(e.name, e.name_len) ||
                !plain_dirs(e.path, e.path_len))
                continue;
            std::string dir = base + std::string(e.path, e.path_len);
            std::string file = dir + std::string(e.name, e.name_len);
            kx_fs_delete((file + ".qv").c_str());
            kx_fs_delete((file + ".qv.cfg").c_str());
            if (finished_here(t, n, file, e.size)) kx_fs_delete(file.c_str());
            // The file's folders, deepest first, while they are empty.
            while (dir.size() > base.size()) {
                if (!kx_fs_is_dir(dir.c_str()) || kx_fs_rmdir(dir.c_str()) != 0) break;
                // With base "/dl/" and dir "/dl/a/b/", the search starts before the closing slash
                // and finds the one at 5, which leaves "/dl/a/". The next round leaves "/dl/", as
                // long as base, and the loop ends, so the download folder itself is not removed.
                size_t cut = dir.find_last_of('/', dir.size() - 2);
                if (cut == std::string::npos || cut + 1 < base.size()) break;
                dir.resize(cut + 1);
            }
        }
        ovk_seed_info_free(info);
    }
    kx_free(indexes);
}

} // namespace

const ovk_task_engine_ops *ovk_task_engine() {
    return g_ops;
}

// Null puts the default table back. The table is not copied, so it has to outlive its use here.
void ovk_task_set_engine_ops(const ovk_task_engine_ops *ops) {
    g_ops = ops ? ops : &g_default_ops;
}

// Gives 0 when the clock cannot be read. As a first start time 0 also means not started yet, so
// ovk_task_start_result would then set it again at the next start.
u32 ovk_now_seconds() {
    u32 s = 0;
    if (kx_time(&s) != 0) return 0;
    return s;
}

// ---- identities ----

u32 ovk_elf_hash(const char *text, u32 len) {
    // Each byte shifts the hash left by four bits and is added; whatever reaches the top four bits
    // is folded back lower down and cleared, so the result fits in 28 bits. "ab" gives 0x61, then
    // 0x610 + 0x62 = 0x672.
    u32 h = 0;
    for (u32 i = 0; i < len; ++i) {
        h = (h << 4) + (u8)text[i];
        u32 g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

i32 ovk_url_eigenvalue(const char *url, u32 len, u8 *out) {
    if (!url) return INVALID_EIGENVALUE;
    if (len < OVK_URL_LEN_MIN) return INVALID_URL;
    bool accepted = false;
    for (const char *s : k_schemes) accepted = accepted || has_prefix(url, len, s);
    if (!accepted) return INVALID_URL;
    i32 sum = 0;
    if (kx_byte_sum(url, len, &sum) != 0) return INVALID_EIGENVALUE;
    u32 hash = ovk_elf_hash(url, len) & 0x7FFFFFFFu;
    std::memset(out, 0, OVK_EIGEN_SIZE);
    std::memcpy(out, &len, 4);
    std::memcpy(out + 4, &hash, 4);
    std::memcpy(out + 8, &sum, 4);
    return 0;
}

// Turns 40 hex digits into the 20-byte id. An id of all zeros is refused, so a value that was
// simply left unset does not become an identity.
i32 ovk_cid_eigenvalue(const char *hex, u8 *out) {
    if (!hex || kx_hex40_to_id20(hex, out) != 0) return INVALID_EIGENVALUE;
    for (u32 i = 0; i < OVK_EIGEN_SIZE; ++i)
        if (out[i] != 0) return 0;
    return INVALID_EIGENVALUE;
}

// Picks what identifies a task by its type. Torrents end in the default case, because
// build_bt_record takes the info hash from the torrent and does not come through here.
i32 ovk_task_eigenvalue(const ovk_create_task_param *p, u8 *out) {
    switch (p->type) {
    case OVK_TASK_TYPE_URL:
    case OVK_TASK_TYPE_EMULE:
        if (!p->url || p->url_len == 0 || p->url_len > OVK_URL_LEN_MAX) return INVALID_URL;
        return ovk_url_eigenvalue(p->url, p->url_len, out);
    case OVK_TASK_TYPE_TCID:
        return ovk_cid_eigenvalue(p->cid, out);
    case OVK_TASK_TYPE_TCID_GCID:
        return ovk_cid_eigenvalue(p->gcid, out);
    default:
        return INVALID_TASK_TYPE;
    }
}

// The low half is a CRC-16 running over the folder and then the name, the high half the lower 16
// bits of the name's hash. For the name "ab" (hash 0x672) and a CRC of 0x1234 the key is
// 0x06721234. The folder's spelling counts, so two ways of writing one folder give separate sums.
i32 ovk_name_key(const char *folder, u32 folder_len, const char *name, u32 name_len, u32 *out) {
    if (!folder || !name || !out) return INVALID_FILE_NAME;
    u32 crc = kx_crc16_update(0xFFFF, folder, folder_len);
    crc = kx_crc16_final(kx_crc16_update(crc, name, name_len)) & 0xFFFF;
    *out = crc | ((ovk_elf_hash(name, name_len) & 0xFFFF) << 16);
    return 0;
}

i32 ovk_task_name_ok(const char *name, u32 len) {
    if (!name || len == 0 || len > OVK_FILE_NAME_LEN_MAX) return 0;
    char buf[OVK_NAME_MAX];
    std::memcpy(buf, name, len);
    buf[len] = '\0';
    // A NUL inside the stated length makes strlen come out shorter, and the name is refused;
    // otherwise the checks below would see only part of it.
    if (kx_strlen(buf) != len) return 0;
    // Control characters are refused. The cast to u8 matters where char is signed: bytes of 0x80
    // and up, as in multi-byte names, would otherwise compare as negative and be refused as well.
    for (u32 i = 0; i < len; ++i)
        if ((u8)buf[i] < 0x20) return 0;
    return kx_file_name_valid(buf) == 1 ? 1 : 0;
}

// ---- record image ----

void ovk_record_to_image(const ovk_task_record *r, u8 *image) {
    // The order and widths of these calls are the stored format and have to match
    // ovk_record_from_image. They add up to 80 bytes: 20 up to user_data_len, 20 for eigen, 16 for
    // the two sizes and 24 for the last six words. The reserved places are written as 0.
    u8 *pos = image;
    i32 left = OVK_TASK_RECORD_BYTES;
    kx_buf_put_u32(&pos, &left, r->id);
    kx_buf_put_u32(&pos, &left, r->flags);
    kx_buf_put_u8(&pos, &left, r->path_len);
    kx_buf_put_u8(&pos, &left, r->name_len);
    kx_buf_put_u16(&pos, &left, r->url_len);
    kx_buf_put_u16(&pos, &left, r->referer_len);
    kx_buf_put_u16(&pos, &left, 0);
    kx_buf_put_u32(&pos, &left, r->user_data_len);
    kx_buf_put_bytes(&pos, &left, r->eigen, OVK_EIGEN_SIZE);
    kx_buf_put_u64(&pos, &left, r->file_size);
    kx_buf_put_u64(&pos, &left, r->downloaded);
    kx_buf_put_u32(&pos, &left, r->first_start_time);
    kx_buf_put_u32(&pos, &left, r->end_time);
    kx_buf_put_u32(&pos, &left, (u32)r->error_code);
    kx_buf_put_u32(&pos, &left, r->bt_file_count);
    kx_buf_put_u32(&pos, &left, r->name_key);
    kx_buf_put_u32(&pos, &left, 0);
}

// The reserved places are read to move past them and then cleared, so old contents do not linger
// in memory. The error code travels as an unsigned word and gets its sign back at the end.
void ovk_record_from_image(const u8 *image, ovk_task_record *r) {
    const u8 *pos = image;
    i32 left = OVK_TASK_RECORD_BYTES;
    u32 error = 0;
    std::memset(r, 0, sizeof *r);
    kx_buf_get_u32(&pos, &left, &r->id);
    kx_buf_get_u32(&pos, &left, &r->flags);
    kx_buf_get_u8(&pos, &left, &r->path_len);
    kx_buf_get_u8(&pos, &left, &r->name_len);
    kx_buf_get_u16(&pos, &left, &r->url_len);
    kx_buf_get_u16(&pos, &left, &r->referer_len);
    kx_buf_get_u16(&pos, &left, &r->reserved0);
    kx_buf_get_u32(&pos, &left, &r->user_data_len);
    kx_buf_get_bytes(&pos, &left, r->eigen, OVK_EIGEN_SIZE);
    kx_buf_get_u64(&pos, &left, &r->file_size);
    kx_buf_get_u64(&pos, &left, &r->downloaded);
    kx_buf_get_u32(&pos, &left, &r->first_start_time);
    kx_buf_get_u32(&pos, &left, &r->end_time);
    kx_buf_get_u32(&pos, &left, &error);
    kx_buf_get_u32(&pos, &left, &r->bt_file_count);
    kx_buf_get_u32(&pos, &left, &r->name_key);
    kx_buf_get_u32(&pos, &left, &r->reserved1);
    r->error_code = (i32)error;
    r->reserved0 = 0;
    r->reserved1 = 0;
}

// ---- creation ----

i32 ovk_task_create_record(const ovk_create_task_param *p, ovk_task_record **out) {
    *out = nullptr;
    // The test relies on OVK_TASK_TYPE_EMULE being the highest type value. A new type above it
    // would be refused until this line changes.
    if (p->type > OVK_TASK_TYPE_EMULE) return INVALID_TASK_TYPE;
    ovk_full_record *f = nullptr;
    i32 err = alloc_full(&f);
    if (err != 0) return err;
    f->rec.flags = OVK_FLAG_FULL;
    err = p->type == OVK_TASK_TYPE_BT ? build_bt_record(p, f) : build_record(p, f);
    // The record joins the cache only after it is built completely. If either step fails, its
    // strings and the slab block are released here and *out stays null.
    if (err == 0) err = ovk_cache_add_full_record(&f->rec);
    if (err != 0) {
        free_full_strings(f);
        kx_slab_free(ovk_tm()->full_pool, f);
        return err;
    }
    f->rec.flags = (f->rec.flags & ~OVK_FLAG_TYPE_MASK) | (p->type & OVK_FLAG_TYPE_MASK);
    if (p->flag & 1) f->rec.flags |= OVK_FLAG_CREATE;
    *out = &f->rec;
    return 0;
}

// The full flag decides which pool the block returns to, so it has to stay true to how the record
// was allocated. A full record leaves the cache before its memory goes, or the cache would keep a
// dangling pointer.
void ovk_task_free_record(ovk_task_record *rec) {
    if (!rec) return;
    if (rec->flags & OVK_FLAG_FULL) {
        ovk_cache_remove(rec);
        ovk_full_record *f = reinterpret_cast<ovk_full_record *>(rec);
        free_full_strings(f);
        kx_slab_free(ovk_tm()->full_pool, f);
    } else {
        kx_slab_free(ovk_tm()->record_pool, rec);
    }
}

// ---- accessors ----

bool ovk_task_is_full(const ovk_task *t) {
    return (t->record->flags & OVK_FLAG_FULL) != 0;
}

// The cast depends on rec being the first member of ovk_full_record. For a short record the result
// is null, which the callers take as the sign to read from the store.
ovk_full_record *ovk_task_full(const ovk_task *t) {
    return ovk_task_is_full(t) ? reinterpret_cast<ovk_full_record *>(t->record) : nullptr;
}

// The deleted flag outranks the state bits, which ovk_task_set_state leaves as they were when it
// marks a task deleted.
u32 ovk_task_get_state(const ovk_task *t) {
    if (t->record->flags & OVK_FLAG_DELETED) return OVK_TASK_DELETED;
    return (t->record->flags & OVK_FLAG_STATE_MASK) >> 4;
}

u32 ovk_task_get_type(const ovk_task *t) {
    return t->record->flags & OVK_FLAG_TYPE_MASK;
}

// Looks in the full record, then the cache, then the store. A path read from the store is put in
// the cache and returned from there; if the cache does not take it, the result is the store's
// static buffer and holds only until the next path read.
const char *ovk_task_get_path(ovk_task *t) {
    if (ovk_full_record *f = ovk_task_full(t)) return f->path;
    if (const char *p = ovk_path_cache_find(t)) return p;
    const char *p = ovk_sg_read_path(t);
    if (!p) return nullptr;
    if (ovk_path_cache_put(t, p, kx_strlen(p)) == 0) return ovk_path_cache_find(t);
    return p;
}

const char *ovk_task_get_name(ovk_task *t) {
    if (ovk_full_record *f = ovk_task_full(t)) return f->name;
    // A length of 0 means that no name is stored, which spares a search in cache and store.
    if (t->record->name_len == 0) return nullptr;
    if (const char *n = ovk_name_cache_find(t)) return n;
    const char *n = ovk_sg_read_name(t);
    if (!n) return nullptr;
    if (ovk_name_cache_put(t, n, kx_strlen(n)) == 0) return ovk_name_cache_find(t);
    return n;
}

// The bits gather on the task until ovk_sg_update writes the record and clears them. The call to
// ovk_tm_note_dirty tells the task manager that there is something to write.
void ovk_task_mark(ovk_task *t, u32 bits) {
    t->dirty |= bits;
    ovk_tm_note_dirty();
}

void ovk_task_set_state(ovk_task *t, u32 state) {
    if (state == OVK_TASK_DELETED) {
        t->record->flags |= OVK_FLAG_DELETED;
        ovk_task_mark(t, OVK_DIRTY_DELETED);
        return;
    }
    // The state sits in the four bits above the type: state 2 is stored as 0x20 and read back by
    // the shift in ovk_task_get_state.
    t->record->flags = (t->record->flags & ~OVK_FLAG_STATE_MASK) | ((state & 0xF) << 4);
    ovk_task_mark(t, OVK_DIRTY_STATE);
    // Each change to waiting also asks for a scheduling pass; writing the state bits directly
    // would leave the task waiting without that request.
    if (state == OVK_TASK_WAITING) ovk_tm()->schedule_pending = 1;
}

void ovk_task_set_file_size(ovk_task *t, u64 size) {
    t->record->file_size = size;
    ovk_task_mark(t, OVK_DIRTY_FILE_SIZE);
}

// Without persist the count changes in memory only. It still reaches the store with the next
// update made for another reason, as the whole 80-byte record is rewritten then.
void ovk_task_set_downloaded(ovk_task *t, u64 size, bool persist) {
    t->record->downloaded = size;
    if (persist) ovk_task_mark(t, OVK_DIRTY_DOWNLOADED);
}

void ovk_task_set_first_start(ovk_task *t, u32 seconds) {
    t->record->first_start_time = seconds;
    ovk_task_mark(t, OVK_DIRTY_FIRST_START);
}

void ovk_task_set_end_time(ovk_task *t, u32 seconds) {
    t->record->end_time = seconds;
    ovk_task_mark(t, OVK_DIRTY_END_TIME);
}

void ovk_task_set_error(ovk_task *t, i32 code) {
    t->record->error_code = code;
    ovk_task_mark(t, OVK_DIRTY_ERROR);
}

// ---- names and content id ----

i32 ovk_task_set_name(ovk_task *t, const char *name, u32 len) {
    const char *cur = ovk_task_get_name(t);
    // An unchanged name is done only if its key is registered. With name_key at 0 the function
    // goes on, so that a task whose engine confirms the derived name still gets its key.
    if (cur && t->record->name_len == len && std::memcmp(cur, name, len) == 0 &&
        t->record->name_key != 0)
        return 0;
    if (!ovk_task_name_ok(name, len)) return INVALID_FILE_NAME;
    const char *folder = ovk_task_get_path(t);
    if (!folder) return INVALID_FILE_PATH;
    u32 key = 0;
    if (ovk_name_key(folder, kx_strlen(folder), name, len, &key) != 0) return INVALID_FILE_NAME;
    // The task's own key is no conflict; it can come up when the name stays the same.
    if (key != t->record->name_key && ovk_name_key_find(key)) return FILE_ALREADY_EXIST;

    i32 err = 0;
    if (ovk_full_record *f = ovk_task_full(t)) {
        char *copy = dup_text(name, len);
        if (!copy) return OUT_OF_MEMORY;
        // The stored record is appended anew with the new name before the
        // old one is given up.
        u32 old_offset = t->store_offset;
        char *old_name = f->name;
        u8 old_len = f->rec.name_len;
        u32 old_flags = f->rec.flags;
        // The new name, length and flag are in place before the rewrite, since the record is
        // appended from the task. If the append fails, the three old values return and the copy is
        // freed, so memory still matches the stored record.
        f->name = copy;
        f->rec.name_len = (u8)len;
        f->rec.flags |= OVK_FLAG_NAME_FIXED;
        // An offset of 0 means that the task has no stored record yet, so there is nothing to
        // rewrite and the name changes in memory alone.
        if (old_offset != 0) {
            err = ovk_sg_rewrite_with_name(t, name, len);
            if (err != 0) {
                f->name = old_name;
                f->rec.name_len = old_len;
                f->rec.flags = old_flags;
                free_text(copy);
                return err;
            }
        }
        free_text(old_name);
    } else {
        // A short record keeps no name in memory, so the store is changed first and the length and
        // flag follow only once that has worked.
        err = ovk_sg_rewrite_with_name(t, name, len);
        if (err != 0) return err;
        t->record->name_len = (u8)len;
        t->record->flags |= OVK_FLAG_NAME_FIXED;
    }
    if (key != t->record->name_key) {
        // The old key is given up only now, after the steps that can fail, so a refused rename
        // leaves the old name registered.
        if (t->record->name_key != 0) ovk_name_key_erase(t->record->name_key);
        ovk_name_key_insert(key, t->record->id);
        t->record->name_key = key;
    }
    // The cache may still hold the old name for this task. The mark then gets the new key into the
    // stored record, because name_key changed after the rewrite.
    ovk_name_cache_drop(t);
    ovk_task_mark(t, OVK_DIRTY_FLAGS);
    return 0;
}

i32 ovk_task_take_engine_name(ovk_task *t) {
    if (ovk_task_get_type(t) == OVK_TASK_TYPE_BT) return 0;
    char buf[OVK_NAME_MAX + 1];
    // len goes in as the room and comes back as the length. The buffer has one byte more than that
    // room, so the NUL fits even after a name of full length.
    i32 len = OVK_NAME_MAX;
    i32 err = g_ops->get_task_file_name(t->engine_task_id, buf, &len);
    if (err != 0) return err;
    if (len < 0 || len > (i32)OVK_NAME_MAX) return INVALID_FILE_NAME;
    buf[len] = '\0';
    u32 n = kx_strlen(buf);
    char *dot = std::strrchr(buf, '.');
    // The engine may report its temporary file: "film.avi.qv" is cut to the 8 bytes of "film.avi".
    // Only the last extension counts, and its case does not matter.
    if (dot && kx_stricmp(dot, ".qv") == 0) n = (u32)(dot - buf);
    // A name from the engine passes the same check as the caller's: it
    // names the file a later rename or delete acts on.
    err = ovk_task_set_name(t, buf, n);
    if (err != 0) return err;
    u32 both = OVK_FLAG_NAME_FIXED | OVK_FLAG_ENGINE_NAME;
    if ((t->record->flags & both) != both) {
        t->record->flags |= both;
        ovk_task_mark(t, OVK_DIRTY_FLAGS);
    }
    return 0;
}

i32 ovk_task_set_cid(ovk_task *t, const u8 *cid) {
    i32 err = 0;
    if (ovk_full_record *f = ovk_task_full(t)) std::memcpy(f->cid, cid, OVK_CID_SIZE);
    err = ovk_sg_rewrite_with_cid(t, cid);
    // The flag goes up only after the store has taken the id, so a failed rewrite leaves it as it
    // was and ovk_task_release_engine can still see that an id is wanted.
    if (err != 0) return err;
    t->record->flags |= OVK_FLAG_CID;
    return 0;
}

// Asks by the engine task id, so it has to run before that task is destroyed.
i32 ovk_task_take_cid(ovk_task *t) {
    u8 cid[OVK_CID_SIZE];
    i32 err = g_ops->get_task_tcid(t->engine_task_id, cid);
    if (err != 0) return err;
    return ovk_task_set_cid(t, cid);
}

// Renames the finished file on disk together with the task's name; the temporary and progress
// files are not moved. The file goes first and the record second, and if the record cannot follow,
// the file is moved back, so that the two keep naming the same thing.
i32 ovk_task_rename_file(ovk_task *t, const char *name, u32 len) {
    const char *cur = ovk_task_get_name(t);
    if (cur && t->record->name_len == len && std::memcmp(cur, name, len) == 0) return 0;
    if (!ovk_task_name_ok(name, len)) return INVALID_FILE_NAME;
    char folder[OVK_NAME_MAX];
    char old_name[OVK_NAME_MAX];
    if (!task_strings(t, folder, old_name)) return INVALID_FILE_PATH;
    if (old_name[0] == '\0') return INVALID_FILE_NAME;
    char new_name[OVK_NAME_MAX];
    std::memcpy(new_name, name, len);
    new_name[len] = '\0';
    u32 key = 0;
    if (ovk_name_key(folder, kx_strlen(folder), new_name, len, &key) != 0) return INVALID_FILE_NAME;
    if (ovk_name_key_find(key)) return FILE_ALREADY_EXIST;
    char from[KX_PATH_MAX];
    char to[KX_PATH_MAX];
    if (!join_path(folder, old_name, from, sizeof from) ||
        !join_path(folder, new_name, to, sizeof to))
        return INVALID_FILE_NAME;
    if (kx_fs_exist(to)) return FILE_ALREADY_EXIST;
    // The move itself never replaces a file that appeared meanwhile.
    i32 err = kx_fs_rename(from, to);
    if (err == KX_FILE_ERR_ALREADY_EXISTS) return FILE_ALREADY_EXIST;
    if (err != 0) return err;
    err = ovk_task_set_name(t, new_name, len);
    if (err != 0) kx_fs_rename(to, from);
    return err;
}

// ---- engine side ----

i32 ovk_task_start(ovk_task *t) {
    // A task already in the engine keeps its engine task and its slot.
    if (t->engine_task_id != 0 || ovk_running_has(t)) return 0;
    // The order matters: engine_ready may start the engine, so it is asked last, after the
    // connection and a free slot are certain. If one of them is missing, the task goes to waiting,
    // which also requests another scheduling pass.
    if (!g_ops->connect_on_demand(1) || ovk_running_table_full() || !g_ops->engine_ready()) {
        ovk_task_set_state(t, OVK_TASK_WAITING);
        return OVK_ERR_NOT_CONNECTED_WAITING;
    }
    u32 id = 0;
    i32 rc = create_in_engine(t, &id);
    // The id has to be on the task before ovk_task_start_result, which starts the engine task by
    // it. The return of 0 only says that the attempt was carried through; a failure shows in the
    // task's state and error code.
    if (rc == 0) t->engine_task_id = id;
    ovk_task_start_result(t, rc);
    return 0;
}

// Takes the result of the engine's create call. On success it starts the engine task and takes a
// running slot; otherwise it records how the task ended.
void ovk_task_start_result(ovk_task *t, i32 result) {
    u32 now = ovk_now_seconds();
    if (t->record->first_start_time == 0) ovk_task_set_first_start(t, now);
    if (result != 0) {
        t->engine_task_id = 0;
        ovk_task_set_end_time(t, now);
        // The engine found the file already complete, so this non-zero result is a success: the
        // task leaves the queue and no error is stored.
        if (result == OVK_ENGINE_FILE_COMPLETE) {
            if (ovk_queue_contains(t)) ovk_queue_remove(t);
            ovk_task_set_state(t, OVK_TASK_SUCCESS);
        } else {
            ovk_task_set_error(t, result);
            ovk_task_set_state(t, OVK_TASK_FAILED);
        }
        return;
    }
    i32 rc = 0;
    if (t->record->flags & OVK_FLAG_CREATE) rc = g_ops->stub_not_implemented();
    if (rc == 0) rc = g_ops->start_task(t->engine_task_id);
    // The slot is taken after the engine has started the task. If it cannot be had, fail_task
    // stops and destroys the engine task, so none keeps running without a place in the table.
    if (rc == 0) rc = ovk_running_add(t);
    if (rc != 0) {
        fail_task(t, rc);
        return;
    }
    // Traces of an earlier run are cleared, but only where there are any, so that no needless
    // dirty bits are set.
    if (t->record->end_time != 0) ovk_task_set_end_time(t, 0);
    if (t->record->error_code != 0) ovk_task_set_error(t, 0);
    ovk_task_set_state(t, OVK_TASK_RUNNING);
}

// Stops the engine task, looks at how it ended and then destroys it. The info, the name and the
// content id are all asked for by the engine id, so they have to come between the stop and the
// destroy. True means that the task turned out finished and is already set to success; otherwise
// the caller sets the state.
bool ovk_task_release_engine(ovk_task *t) {
    bool finished = false;
    if (t->engine_task_id != 0) {
        ovk_task_save_bt_files(t);
        g_ops->stop_task(t->engine_task_id);
        engine_task_info info;
        std::memset(&info, 0, sizeof info);
        if (g_ops->get_task_info(t->engine_task_id, &info) == 0 && info.state == OVK_TASK_SUCCESS) {
            // Taken as a poll takes an end: the bytes, the size, the engine's
            // name and the content id.
            finished = true;
            if (info.file_size != 0 && info.file_size != t->record->file_size)
                ovk_task_set_file_size(t, info.file_size);
            ovk_task_set_downloaded(t, info.received, true);
            if (info.file_state == 1) {
                // The name and id are taken where they are still missing. A failure here is passed
                // over: the download is complete all the same.
                if (!(t->record->flags & OVK_FLAG_ENGINE_NAME)) ovk_task_take_engine_name(t);
                if (ovk_task_get_type(t) == OVK_TASK_TYPE_URL && !(t->record->flags & OVK_FLAG_CID))
                    ovk_task_take_cid(t);
            }
            ovk_task_set_state(t, OVK_TASK_SUCCESS);
            if (ovk_queue_contains(t)) ovk_queue_remove(t);
        }
        g_ops->destroy_task(t->engine_task_id);
    }
    t->engine_task_id = 0;
    ovk_task_set_end_time(t, ovk_now_seconds());
    return finished;
}

i32 ovk_task_pause(ovk_task *t) {
    if (ovk_running_has(t)) ovk_running_remove(t);
    // A download can finish just as it is paused. It then keeps the success state that
    // ovk_task_release_engine gave it, and only an unfinished one becomes paused. Without an
    // engine task the end time stays as it was.
    bool finished = t->engine_task_id != 0 && ovk_task_release_engine(t);
    if (!finished) ovk_task_set_state(t, OVK_TASK_PAUSED);
    t->stop_requested = 0;
    return 0;
}

// Neither an engine task nor a running slot is given up here, so t has to be out of both before
// the call. Afterwards t itself is gone and must not be used.
i32 ovk_task_delete(ovk_task *t, bool delete_files) {
    if (delete_files && ovk_task_get_type(t) == OVK_TASK_TYPE_BT) {
        delete_bt_files(t);
    } else if (delete_files) {
        char folder[OVK_NAME_MAX];
        char name[OVK_NAME_MAX];
        // Only a name that passed the name check: nothing outside the folder.
        if (task_strings(t, folder, name) && ovk_task_name_ok(name, kx_strlen(name)))
            g_ops->delete_task_files(folder, name);
    }
    // The order follows what each step reads: the indexes need the type, eigenvalue and name key
    // from the record, and the store needs the task, so the record is freed after them and the
    // task last of all.
    if (ovk_queue_contains(t)) ovk_queue_remove(t);
    ovk_eigen_erase(ovk_task_get_type(t), t->record->eigen);
    if (t->record->name_key != 0) ovk_name_key_erase(t->record->name_key);
    ovk_tm_erase_task(t);
    ovk_sg_delete(t);
    ovk_name_cache_drop(t);
    ovk_path_cache_drop(t);
    ovk_task_free_record(t->record);
    kx_slab_free(ovk_tm()->task_pool, t);
    return 0;
}

// ---- torrent selections ----

i32 ovk_bt_select_files(const u32 *indexes, u32 count, u32 file_count, u16 *out, u32 *kept) {
    *kept = 0;
    // out needs room for count entries, as repeats are removed only after copying. A list longer
    // than the torrent's file count is refused even if it is all repeats.
    if (count == 0 || file_count == 0 || count > file_count) return INVALID_FILE_NUM;
    // Indexes the torrent does not have are dropped and repeats kept once: the
    // selection is the distinct indexes that exist, ascending. Sorted rather than
    // inserted one by one, so a long list costs n log n.
    u32 n = 0;
    for (u32 i = 0; i < count; ++i)
        if (indexes[i] < file_count && indexes[i] < 65535) out[n++] = (u16)indexes[i];
    // unique drops neighbours only, so the sort has to come first. With 5 files, the list 4, 1, 4,
    // 9 loses the 9, sorts to 1, 4, 4 and leaves 1, 4 with *kept at 2.
    std::sort(out, out + n);
    *kept = (u32)(std::unique(out, out + n) - out);
    return 0;
}

i32 ovk_bt_default_files(const ovk_torrent_seed_info *info, u16 *out, u32 *kept) {
    *kept = 0;
    if (!info || info->file_count == 0) return INVALID_FILE_NUM;
    static const char pad[] = "_____padding_file";
    // out needs room for the smaller of file_count and 65535. If each file is small or padding,
    // nothing is kept and the result is still 0, so the caller has to look at *kept.
    for (u32 i = 0; i < info->file_count && i < 65535; ++i) {
        const ovk_torrent_file_info &f = info->files[i];
        if (f.file_index >= 65535) break;
        if (f.size <= OVK_BT_DEFAULT_MIN_SIZE) continue;
        if (f.name && std::strncmp(f.name, pad, sizeof pad - 1) == 0) continue;
        out[(*kept)++] = (u16)f.file_index;
    }
    return 0;
}

// Returns a fresh array on both paths, so the caller frees it in the same way whether it came from
// memory or from the store. *count is set even when the result is null.
u16 *ovk_task_bt_indexes(const ovk_task *t, u32 *count) {
    *count = t->record->url_len;
    ovk_full_record *f = ovk_task_full(t);
    if (!f) return ovk_sg_read_index_array(t);
    if (!f->index_array || *count == 0) return nullptr;
    void *mem = nullptr;
    if (kx_malloc(*count * 2, &mem) != 0) return nullptr;
    std::memcpy(mem, f->index_array, *count * 2);
    return static_cast<u16 *>(mem);
}

const char *ovk_task_seed_path(const ovk_task *t) {
    ovk_full_record *f = ovk_task_full(t);
    return f ? f->seed_path : ovk_sg_read_seed_path(t);
}

void ovk_task_save_bt_files(ovk_task *t) {
    // Does nothing without an engine task, so it has to be called before the engine id is cleared.
    // The table may also lack the status call.
    if (ovk_task_get_type(t) != OVK_TASK_TYPE_BT || t->engine_task_id == 0 ||
        !g_ops->get_bt_sub_file_info)
        return;
    u32 count = 0;
    u16 *indexes = ovk_task_bt_indexes(t, &count);
    if (!indexes) return;
    ovk_full_record *f = ovk_task_full(t);
    for (u32 n = 0; n < count; ++n) {
        bt_sub_file_status st{};
        // A file whose status cannot be read keeps the record it had.
        if (g_ops->get_bt_sub_file_info(t->engine_task_id, indexes[n], &st) != 0) continue;
        u8 r[OVK_BT_FILE_RECORD_BYTES] = {};
        r[0] = (u8)indexes[n];
        r[1] = (u8)(indexes[n] >> 8);
        r[2] = (u8)st.state;
        r[3] = (u8)(st.state >> 8);
        // The same layout as in build_bt_record, now with the state in bytes 2-3, the bytes
        // received in 16-23 and the error in 24-27, low byte first. finished_here reads the state
        // from here when files are deleted.
        for (int b = 0; b < 8; ++b) {
            r[8 + b] = (u8)(st.file_size >> (8 * b));
            r[16 + b] = (u8)(st.downloaded >> (8 * b));
        }
        for (int b = 0; b < 4; ++b) r[24 + b] = (u8)((u32)st.error >> (8 * b));
        // A full record has its own copy in memory, which finished_here prefers, so memory and
        // store are both brought up to date.
        if (f && f->file_records) std::memcpy(f->file_records + n * OVK_BT_FILE_RECORD_BYTES, r, sizeof r);
        ovk_sg_write_file_record(t, n, r);
    }
    kx_free(indexes);
}
