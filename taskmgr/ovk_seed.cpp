/*
 * Builds a summary of a torrent file for the API and frees it again. A build reads the torrent
 * twice: a peek gives the title, encoding and file count that size the list, then a walk fills the
 * list through a callback and yields the totals and info hash. Both passes share one parser
 * instance, which must be initialised before a build. The API functions check their arguments and
 * pass them in a call record to handlers, which do the work and report the result.
 */
#include "taskmgr/ovk_seed.h"

#include <cstring>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "peer/bt/bt_seed.h"
#include "taskmgr/ovk_api_internal.h"

namespace {

bt_seed_module g_parser; // the task manager's own instance
// Set only by a successful init; ovk_seed_info_build refuses to run without it.
bool g_ready = false;

// The list being filled by a walk, with the count it was sized for.
struct fill_ctx {
    ovk_torrent_file_info *files;
    u32 count;
};

// The length excludes the terminator, so one more byte is allocated and set to 0. The caller owns
// the copy and frees it with kx_free.
i32 copy_text(const char *text, u32 len, char **out) {
    void *mem = nullptr;
    if (kx_malloc(len + 1, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    memcpy(mem, text ? text : "", len);
    static_cast<char *>(mem)[len] = 0;
    *out = static_cast<char *>(mem);
    return 0;
}

// When the path copy fails, the name already stays in the entry; ovk_seed_info_free releases it
// with the rest of the list.
i32 copy_entry(const bt_seed_file *f, ovk_torrent_file_info *to) {
    to->file_index = f->index;
    to->offset = f->offset;
    to->size = f->size;
    to->name_len = f->name_len;
    to->path_len = f->path_len;
    i32 err = copy_text(f->name, f->name_len, &to->name);
    if (err == 0) err = copy_text(f->path, f->path_len, &to->path);
    return err;
}

// Each file of the walk goes to the list at its index. An index the list was
// not sized for (the file changed since the peek) ends the walk: nothing is
// ever written past the list.
i32 on_file(bt_seed *seed, void *user, bencode_item *entry) {
    auto *ctx = static_cast<fill_ctx *>(user);
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_file_alloc(seed->module, &f);
    if (err != 0) return err;
    err = torrent_read_file_entry(seed, entry, f);
    // The index comes from the file, so it is checked before it selects an entry: with a count of
    // 3, indexes 0 to 2 pass and 3 is malformed.
    if (err == 0 && f->index >= ctx->count) err = BT_TORRENT_MALFORMED;
    if (err == 0) err = copy_entry(f, &ctx->files[f->index]);
    bt_seed_file_free(seed->module, f);
    // A padding entry is not copied, and its code becomes 0 so that the walk goes on to the next
    // file.
    return err == BT_SEED_PADDING_ENTRY ? 0 : err;
}

} // namespace

i32 ovk_seed_module_init() {
    i32 err = bt_seed_module_init(&g_parser, BT_SEED_DEFAULT_MODE, BT_SEED_DEFAULT_WINDOW);
    g_ready = err == 0;
    return err;
}

void ovk_seed_module_uninit() {
    bt_seed_module_uninit(&g_parser);
    g_ready = false;
}

i32 ovk_seed_set_default_encoding(u32 mode) {
    return bt_seed_module_set_mode(&g_parser, mode);
}

// Also clears up half-built summaries: the list is zeroed when made, so entries not yet filled
// hold null pointers and are skipped. The strings go before the list that points to them.
i32 ovk_seed_info_free(ovk_torrent_seed_info *info) {
    if (!info) return 0;
    if (info->files) {
        for (u32 i = 0; i < info->file_count; i++) {
            if (info->files[i].name) kx_free(info->files[i].name);
            if (info->files[i].path) kx_free(info->files[i].path);
        }
        kx_free(info->files);
    }
    kx_free(info);
    return 0;
}

i32 ovk_seed_info_build(const char *seed_path, u32 mode, ovk_torrent_seed_info **out) {
    *out = nullptr;
    if (!g_ready) return -1;
    char title[256] = {};
    u32 title_len = sizeof title, encoding = 0, count = 0;
    i32 err = bt_seed_peek(&g_parser, seed_path, mode, &encoding, &count, title, &title_len);
    if (err != 0) return err;
    void *mem = nullptr;
    if (kx_malloc(sizeof(ovk_torrent_seed_info), &mem) != 0 || !mem) return OUT_OF_MEMORY;
    auto *info = static_cast<ovk_torrent_seed_info *>(mem);
    memset(info, 0, sizeof *info);
    if (count) {
        // The count comes from the torrent: the list's size is computed
        // without wrap and refused when it does not fit.
        if (kx_malloc_array(count, sizeof(ovk_torrent_file_info), &mem) != 0 || !mem) {
            kx_free(info);
            return OUT_OF_MEMORY;
        }
        info->files = static_cast<ovk_torrent_file_info *>(mem);
        memset(info->files, 0, (size_t)count * sizeof(ovk_torrent_file_info));
    }
    info->file_count = count; // the list's size, so a failed build frees what it holds
    bt_seed *seed = nullptr;
    err = bt_seed_create(&g_parser, &seed, mode, nullptr, 0);
    if (err == 0) {
        // The second pass takes over the title and encoding the peek found, so both passes agree
        // on them.
        bt_seed_set_title(seed, title, title_len);
        bt_seed_set_text_encoding(seed, encoding);
        bt_seed_set_keep_pieces(seed, 0);
        fill_ctx ctx = {info->files, count};
        err = bt_seed_walk_files(seed, seed_path, on_file, &ctx);
    }
    // The walk must give exactly the files the peek counted.
    if (err == 0 && bt_seed_get_file_count(seed) != count) err = BT_TORRENT_MALFORMED;
    bt_seed_file *single = nullptr;
    // A single-file torrent gets its one entry from the seed after the walk, so this must come
    // before the seed is destroyed.
    if (err == 0 && !bt_seed_is_multi_file(seed) && bt_seed_get_file(seed, 0, &single) == 0)
        err = copy_entry(single, &info->files[0]);
    if (err == 0) {
        info->encoding = encoding;
        info->total_size = bt_seed_get_total_size(seed);
        // Title and hash are copied by value, which lets the summary outlive the seed.
        memcpy(info->title, seed->title, sizeof info->title);
        info->title_len = seed->title_len;
        memcpy(info->info_hash, seed->info_hash, sizeof info->info_hash);
    }
    bt_seed_destroy(seed);
    if (err != 0) {
        ovk_seed_info_free(info);
        return err;
    }
    *out = info;
    return 0;
}

// ---- the API ----

namespace {

i32 h_get_torrent_info(void *c) {
    auto *call = static_cast<ovk_call *>(c);
    return ovk_api_finish(c, ovk_seed_info_build(static_cast<const char *>(call->arg[0].p), (u32)call->arg[1].n,
                                                 static_cast<ovk_torrent_seed_info **>(call->arg[2].p)));
}

i32 h_release_torrent_info(void *c) {
    return ovk_api_finish(c, ovk_seed_info_free(static_cast<ovk_torrent_seed_info *>(static_cast<ovk_call *>(c)->arg[0].p)));
}

} // namespace

int ovk_get_torrent_info(const char *seed_path, int encoding_mode, ovk_torrent_seed_info **out) {
    // Cleared before the gate, so a refused call also leaves the caller with null.
    if (out) *out = nullptr;
    if (i32 g = ovk_api_gate()) return g;
    if (!seed_path || !seed_path[0] || strlen(seed_path) >= KX_PATH_MAX || !out ||
        kx_fs_exist(seed_path) != 1)
        return INVALID_ARGUMENT;
    // The call record is on this stack and holds the caller's pointers, so ovk_api_call must not
    // return before the handler has finished with it.
    ovk_call c;
    memset(&c, 0, sizeof c);
    c.arg[0].p = const_cast<char *>(seed_path);
    c.arg[1].n = (u32)encoding_mode;
    c.arg[2].p = out;
    return ovk_api_call(h_get_torrent_info, &c);
}

int ovk_release_torrent_info(ovk_torrent_seed_info *info) {
    if (i32 g = ovk_api_gate()) return g;
    // Null is an error here, though ovk_seed_info_free itself accepts it. After a successful
    // release the caller's pointer must not be used again.
    if (!info) return INVALID_ARGUMENT;
    ovk_call c;
    memset(&c, 0, sizeof c);
    c.arg[0].p = info;
    return ovk_api_call(h_release_torrent_info, &c);
}
