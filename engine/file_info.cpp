/*
 * Holds the state of one download file: texts, size, block hash table, range lists, identifiers
 * and counters, with the operations that open, close, rename and delete it on disk. The size comes
 * first in the flow of data, because it picks the block size and makes the table on which block
 * ranges, verified bits and the gcid rest. Opening stores the file manager's handle in fm_file;
 * closing moves it to closing_file until the manager reports back, and only then is on_closed
 * called. A record goes through file_info_alloc, file_info_init, use, file_info_uninit and
 * file_info_free in that order. Range lists count in units of range_get_data_unit_size() while
 * sizes are in bytes, so sums of units are rounded and capped at the file size.
 */
#include "engine/file_info.h"

#include <strings.h>

#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"
#include "engine/progress_file.h"
#include "engine/resource.h"
#include "engine/url.h"
#include "peer/peer_resource.h"
#include "peer/p2p/ptl.h"

namespace {

u32 g_cfg_save_interval_ms = FILE_INFO_CFG_SAVE_INTERVAL_MS;
// Null means records come from the plain heap. file_info_alloc and file_info_free both choose
// their allocator by this pointer, so it must not change while a record is out, or the record
// would go back to the wrong one.
kx_slab *g_pool = nullptr;

const char *const k_media_ext[] = {"asf", "avi", "mp3", "mpeg", "mpga", "rm", "rmvb",
                                   "wma", "wmp", "wmv", "flv", "mov", "mpg", "mkv"};

// Copies text into a field of `field` bytes; false (field unchanged) when it
// holds more than `max` bytes.
bool copy_text(char *field, const char *text, size_t max) {
    // The copy takes the terminator too, so the field needs max + 1 bytes.
    size_t n = std::strlen(text);
    if (n > max) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

// Hands out a pointer into the record itself, not a copy: it shows later changes and ends with the
// record. An empty text gives null and 0; out may be null to ask only whether there is a text.
u32 get_text(char *field, char **out) {
    if (out) *out = field[0] ? field : nullptr;
    return field[0] ? 1 : 0;
}

// The extension of a name: the text after its last '.', or null.
const char *extension_of(const char *name, size_t len) {
    // Only the first len bytes are searched, so a caller can look inside a prefix. A name ending
    // in '.' gives an empty extension, not null.
    for (size_t i = len; i > 0; --i)
        if (name[i - 1] == '.') return name + i;
    return nullptr;
}

// The length is compared first because ext need not end at len: for the inner extension of
// "film.avi.qv" it points at "avi.qv" with a length of 3.
bool ext_in(const char *ext, size_t len, const char *const *table, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strlen(table[i]) == len && strncasecmp(ext, table[i], len) == 0) return true;
    return false;
}

// Clearing the pointers and the count makes a repeated call harmless and lets the bit functions
// refuse every block until a new table is made.
void free_block_table(file_info *fi) {
    if (fi->blocks.hashes) kx_free(fi->blocks.hashes);
    if (fi->blocks.bitmap) kx_free(fi->blocks.bitmap);
    fi->blocks.hashes = nullptr;
    fi->blocks.bitmap = nullptr;
    fi->blocks.block_count = 0;
}

// Makes the table hold `count` blocks: kept when the count is unchanged, else
// made anew with a clear bitmap. 1025 leaves a table of no blocks.
i32 size_block_table(file_info *fi, u64 count) {
    // An unchanged count keeps the hashes and bits already there, so setting the same size again
    // loses no verified blocks.
    if (count == fi->blocks.block_count && (count == 0 || fi->blocks.hashes)) return 0;
    free_block_table(fi);
    if (count == 0) return 0;
    // A size from a damaged progress file or a hostile source must not make
    // the table take gigabytes: 2^20 blocks of 2 MiB cover 2 TiB.
    if (count > FILE_INFO_MAX_BLOCKS) return OUT_OF_MEMORY;
    void *h = nullptr, *b = nullptr;
    // One bit per block, rounded up to whole bytes: 9 blocks take 2 bytes. The limit on count also
    // keeps the 32-bit size products below from wrapping.
    u32 bitmap_len = (u32)((count + 7) / 8);
    if (kx_malloc((u32)count * FILE_INFO_HASH_SIZE, &h) != 0 || !h ||
        kx_malloc(bitmap_len, &b) != 0 || !b) {
        if (h) kx_free(h);
        return OUT_OF_MEMORY;
    }
    std::memset(h, 0, (u32)count * FILE_INFO_HASH_SIZE);
    std::memset(b, 0, bitmap_len);
    // The table is published only after both allocations succeeded, so hashes and bitmap are
    // either both present or both null.
    fi->blocks.hashes = static_cast<u8 *>(h);
    fi->blocks.bitmap = static_cast<u8 *>(b);
    fi->blocks.block_count = (u32)count;
    return 0;
}

u64 unit_size() {
    return range_get_data_unit_size();
}

void set_block_size(file_info *fi, u32 block_size) {
    fi->block_size = block_size;
    // Rounds up so that a partial unit at the end would still count. file_info_set_block_hashes
    // accepts only whole multiples of the unit.
    fi->units_per_block = (u32)((block_size + unit_size() - 1) / unit_size());
}

// Used when there is no open file to close: on_closed then arrives through a posted command
// instead of from inside file_info_close. The record must stay alive until that command has run.
i32 closed_cmd(void *p) {
    file_info *fi = static_cast<file_info *>(p);
    if (fi->callbacks.on_closed) fi->callbacks.on_closed(fi->user_data, fi);
    return 0;
}

// The closing state is reset before the callback, and nothing touches the record after it, so the
// owner may release the record there.
void fm_closed(fm_file *, void *user, i32) {
    file_info *fi = static_cast<file_info *>(user);
    fi->closing = 0;
    fi->closing_file = nullptr;
    if (fi->callbacks.on_closed) fi->callbacks.on_closed(fi->user_data, fi);
}

} // namespace

// ---- module ----

i32 file_info_module_init() {
    i32 v = FILE_INFO_CFG_SAVE_INTERVAL_MS;
    kx_cfg_get_int("file_info.cfg_save_interval_ms", &v);
    // A negative setting falls back to the default; 0 is accepted as it is.
    g_cfg_save_interval_ms = v < 0 ? FILE_INFO_CFG_SAVE_INTERVAL_MS : (u32)v;
    return 0;
}

u32 file_info_cfg_save_interval() {
    return g_cfg_save_interval_ms;
}


i32 file_info_pool_create() {
    if (g_pool) return 0;
    i32 rc = kx_slab_create(sizeof(file_info), 10, 0, &g_pool);
    if (rc != 0) g_pool = nullptr;
    return rc;
}

i32 file_info_pool_destroy() {
    if (g_pool) kx_slab_destroy(g_pool);
    g_pool = nullptr;
    return 0;
}

i32 file_info_alloc(file_info **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    void *p = nullptr;
    i32 rc = g_pool ? kx_slab_alloc(g_pool, &p) : kx_malloc(sizeof(file_info), &p);
    // Success with a null pointer is turned into an error, so a result of 0 guarantees a usable
    // *out. The contents are not set up here; file_info_init has to follow.
    if (rc == 0 && !p) rc = OUT_OF_MEMORY;
    if (rc == 0) *out = static_cast<file_info *>(p);
    return rc;
}

void file_info_free(file_info *fi) {
    if (!fi) return;
    if (g_pool)
        kx_slab_free(g_pool, fi);
    else
        kx_free(fi);
}

// ---- life ----

void file_info_init(file_info *fi, void *user_data) {
    // Everything is zeroed without releasing anything, so a record in use must pass through
    // file_info_uninit before it is initialised again.
    std::memset(fi, 0, sizeof(*fi));
    fi->cfg_handle = KX_FILE_INVALID;
    fi->block_verify = 1;
    fi->block_hashing = 1;
    // 1 means undecided. The first bad range settles it to 2 (tolerate) or 3 (do not) in
    // file_info_tolerate_bad_range.
    fi->tolerate_state = 1;
    // 0 is a valid block index, so a free check slot is marked -1.
    for (i32 &c : fi->check_blocks)
        c = -1;
    fi->user_data = user_data;
    range_list_init(&fi->verified);
    range_list_init(&fi->written);
    range_list_init(&fi->tolerated);
    range_list_init(&fi->sync_snapshot);
    data_receiver_init(&fi->receiver);
    data_receiver_init_buffer_list(&fi->pending_writes);
    kx_list_init(&fi->check_queue);
    kx_list_init(&fi->batches_out);
    kx_list_init(&fi->stale_ranges);
    // Size 0 selects the smallest block size, which keeps units_per_block above zero before the
    // real size is known.
    set_block_size(fi, file_info_block_size_for(0));
}

void file_info_set_callbacks(file_info *fi, const file_info_callbacks *cb) {
    if (fi && cb) fi->callbacks = *cb;
}

// fm_file and closing_file are only forgotten here, not closed, so the close has to be finished
// first: fm_closed receives this record as its user pointer. Texts, identifiers and counters stay
// as they were, and file_info_init is needed before the record is used again.
void file_info_uninit(file_info *fi) {
    range_list_clear(&fi->verified);
    range_list_clear(&fi->written);
    range_list_clear(&fi->sync_snapshot);
    fi->sync_pending = 0;
    fi->closing_file = nullptr;
    data_receiver_uninit(&fi->receiver);
    data_receiver_free_buffer_list(&fi->pending_writes);
    kx_list_clear(&fi->check_queue);
    kx_list_clear(&fi->batches_out);
    file_info_forget_stale(fi, 0xFFFFFFFFu);
    free_block_table(fi);
    if (fi->loaded_bitmap) kx_free(fi->loaded_bitmap);
    fi->loaded_bitmap = nullptr;
    fi->loaded_bitmap_len = 0;
    fi->fm_file = nullptr;
    fi->closing = 0;
    fi->bitmap_loaded = 0;
    fi->reverified = 0;
    range_list_clear(&fi->tolerated);
    fi->tolerate_state = 1;
}

void file_info_set_block_verify(file_info *fi, u32 on) {
    fi->block_verify = on ? 1 : 0;
}

void file_info_set_block_hashing(file_info *fi, u32 on) {
    fi->block_hashing = on ? 1 : 0;
}

// ---- names and paths ----

i32 file_info_set_paths(file_info *fi, const char *given_name, const char *directory) {
    if (!fi) return INVALID_ARGUMENT;
    // Both lengths are checked before either text is copied, so a refusal leaves both fields
    // unchanged. A null argument keeps the current text.
    if ((given_name && std::strlen(given_name) > FILE_INFO_DIR_MAX) ||
        (directory && std::strlen(directory) > FILE_INFO_DIR_MAX))
        return FILE_INFO_TEXT_TOO_LONG;
    // The 4 bytes leave room for ".cfg", and >= leaves room for the terminator.
    // file_info_set_file_name makes the same check from the other side, so directory and name can
    // be set in either order.
    if (directory && fi->name[0] &&
        std::strlen(directory) + std::strlen(fi->name) + 4 >= KX_PATH_MAX)
        return FILE_INFO_TEXT_TOO_LONG;
    if (given_name) copy_text(fi->given_name, given_name, FILE_INFO_DIR_MAX);
    if (directory) copy_text(fi->directory, directory, FILE_INFO_DIR_MAX);
    return 0;
}

i32 file_info_set_file_name(file_info *fi, const char *name) {
    if (!fi) return INVALID_ARGUMENT;
    if (!name) return 0;
    size_t n = std::strlen(name);
    if (n > FILE_INFO_NAME_MAX || std::strlen(fi->directory) + n + 4 >= KX_PATH_MAX)
        return FILE_INFO_TEXT_TOO_LONG;
    copy_text(fi->name, name, FILE_INFO_NAME_MAX);
    return 0;
}

i32 file_info_set_urls(file_info *fi, const char *url, const char *ref_url) {
    if (!fi) return INVALID_ARGUMENT;
    // Checked together before copying: a referer that is too long leaves the URL unchanged as
    // well.
    if ((url && std::strlen(url) > FILE_INFO_URL_MAX) ||
        (ref_url && std::strlen(ref_url) > FILE_INFO_URL_MAX))
        return FILE_INFO_TEXT_TOO_LONG;
    if (url) copy_text(fi->url, url, FILE_INFO_URL_MAX);
    if (ref_url) copy_text(fi->ref_url, ref_url, FILE_INFO_URL_MAX);
    return 0;
}

void file_info_mark_temp_name(file_info *fi) {
    fi->temp_name = 1;
}

// Cuts the last three characters without looking at them, so "film.avi.qv" becomes "film.avi".
// Clearing the flag keeps a second call from cutting into the real name.
void file_info_strip_temp_suffix(file_info *fi) {
    if (!fi->temp_name) return;
    size_t n = std::strlen(fi->name);
    fi->name[n >= 3 ? n - 3 : 0] = 0;
    fi->temp_name = 0;
}

u32 file_info_get_file_name(file_info *fi, char **out) {
    return get_text(fi->name, out);
}
u32 file_info_get_given_name(file_info *fi, char **out) {
    return get_text(fi->given_name, out);
}
u32 file_info_get_directory(file_info *fi, char **out) {
    return get_text(fi->directory, out);
}
u32 file_info_get_url(file_info *fi, char **out) {
    return get_text(fi->url, out);
}
u32 file_info_get_ref_url(file_info *fi, char **out) {
    return get_text(fi->ref_url, out);
}

i32 file_info_path(const file_info *fi, const char *suffix, char *out) {
    // The parts are joined with no separator, so the directory has to end with its own. out must
    // hold KX_PATH_MAX bytes and is untouched on failure.
    size_t d = std::strlen(fi->directory), n = std::strlen(fi->name), s = std::strlen(suffix);
    if (d + n + s >= KX_PATH_MAX) return FILE_INFO_TEXT_TOO_LONG;
    std::memcpy(out, fi->directory, d);
    std::memcpy(out + d, fi->name, n);
    std::memcpy(out + d + n, suffix, s + 1);
    return 0;
}

// ---- sizes, blocks, identifiers ----

u32 file_info_block_size_for(u64 size) {
    // The first three steps hold the table to 512 blocks: 134217728 / 262144, 268435456 / 524288
    // and 536870912 / 1048576 are all 512. Beyond that the block size stays at 2 MiB and the count
    // grows with the file.
    if (size <= 134217728ull) return 262144;
    if (size <= 268435456ull) return 524288;
    if (size <= 536870912ull) return 1048576;
    return 2097152;
}

i32 file_info_set_file_size(file_info *fi, u64 size) {
    fi->file_size = size;
    set_block_size(fi, file_info_block_size_for(size));
    // The next set of given hashes counts as the first again, which makes
    // file_info_set_block_hashes drop bits earned against computed hashes.
    fi->hashes_given = 0;
    // Rounded up so the short last block counts: 300000 bytes with blocks of 262144 give 2. An
    // unknown size of 0 gives no blocks.
    u64 count = size ? (size + fi->block_size - 1) / fi->block_size : 0;
    i32 rc = size_block_table(fi, count);
    if (rc != 0) {
        file_info_report_status(fi, FILE_INFO_NO_BLOCK_TABLE);
        return rc;
    }
    if (fi->fm_file) {
        file_manager_set_size(fi->fm_file, size);
        // Data may have been written before the size was known, when there were no blocks to check
        // it against; verification can start now.
        if (fi->written.head && fi->block_verify) file_info_verify_next_block(fi);
    }
    return 0;
}

i32 file_info_set_block_hashes(file_info *fi, u64 size, u32 bcid_tag, const u8 *hashes, u32 count,
                               u32 block_size) {
    // The count must cover the size exactly, rounded up: 5 MiB in blocks of 2 MiB needs 3 hashes.
    // Input refused here changes nothing.
    if (!fi || !hashes || size == 0 || block_size == 0 || block_size % unit_size() != 0 ||
        count != (size + block_size - 1) / block_size)
        return INVALID_ARGUMENT;
    fi->file_size = size;
    set_block_size(fi, block_size);
    bool first = !fi->hashes_given;
    if (fi->blocks.block_count != count) {
        i32 rc = size_block_table(fi, count);
        if (rc != 0) return rc;
    }
    std::memcpy(fi->blocks.hashes, hashes, (size_t)count * FILE_INFO_HASH_SIZE);
    fi->blocks.bcid_tag = bcid_tag;
    if (first) {
        // Blocks that passed against hashes this file computed itself must
        // pass against the given ones; only what the progress file vouched
        // for keeps its bit.
        for (u32 b = 0; b < count; ++b) {
            u32 vouched = fi->bitmap_loaded && fi->loaded_bitmap && b / 8 < fi->loaded_bitmap_len &&
                          (fi->loaded_bitmap[b / 8] >> (b & 7) & 1);
            if (vouched || !file_info_block_bit(fi, b)) continue;
            // The bit and the block's units in the verified list go together, because
            // file_info_compute_gcid relies on the bits and file_info_is_complete on the list.
            file_info_set_block_bit(fi, b, 0);
            range r = file_info_block_range(fi, b);
            range_list_delete(&fi->verified, &r, nullptr, nullptr);
        }
    }
    fi->hashes_given = 1;
    return 0;
}

u64 file_info_get_file_size(const file_info *fi) {
    return fi->file_size;
}
u32 file_info_has_file_size(const file_info *fi) {
    return fi->file_size ? 1 : 0;
}
u32 file_info_get_block_size(const file_info *fi) {
    return fi->block_size;
}
u32 file_info_get_block_count(const file_info *fi) {
    return fi->blocks.block_count;
}
const u8 *file_info_get_block_hashes(const file_info *fi) {
    return fi->blocks.hashes;
}
u32 file_info_has_block_hashes(const file_info *fi) {
    return fi->hashes_given;
}

// The result is in units, not bytes, and {0, 0} for a block outside the table. The last block is
// cut at the file end: with 300000 bytes and blocks of 262144, block 1 covers 37856 bytes, rounded
// up to whole units. With no known size each block has full length.
range file_info_block_range(const file_info *fi, u32 b) {
    if (b >= fi->blocks.block_count || !fi->units_per_block) return range{0, 0};
    u64 start = (u64)b * fi->block_size;
    u64 len = fi->block_size;
    if (fi->file_size && start + len > fi->file_size)
        len = fi->file_size > start ? fi->file_size - start : 0;
    return range{b * fi->units_per_block, (u32)((len + unit_size() - 1) / unit_size())};
}

u32 file_info_block_bit(const file_info *fi, u32 b) {
    if (b >= fi->blocks.block_count || !fi->blocks.bitmap) return 0;
    // The lowest bit of a byte is its first block: block 10 is bit 2 of byte 1. A block outside
    // the table reads as not verified.
    return (fi->blocks.bitmap[b / 8] >> (b & 7)) & 1;
}

void file_info_set_block_bit(file_info *fi, u32 b, u32 on) {
    if (b >= fi->blocks.block_count || !fi->blocks.bitmap) return;
    if (on)
        fi->blocks.bitmap[b / 8] |= (u8)(1u << (b & 7));
    else
        fi->blocks.bitmap[b / 8] &= (u8)~(1u << (b & 7));
}

// Only the bits are cleared; the hashes and the verified range list stay.
void file_info_clear_bitmap(file_info *fi) {
    if (fi->blocks.bitmap) std::memset(fi->blocks.bitmap, 0, (fi->blocks.block_count + 7) / 8);
}

void file_info_set_cid(file_info *fi, const u8 cid[20]) {
    std::memcpy(fi->cid, cid, 20);
    fi->cid_known = 1;
}
void file_info_set_gcid(file_info *fi, const u8 gcid[20]) {
    std::memcpy(fi->gcid, gcid, 20);
    fi->gcid_known = 1;
}
void file_info_clear_cid(file_info *fi) {
    // The bytes stay in the record, but the getters and checks go by the flag alone.
    fi->cid_known = 0;
}
void file_info_clear_gcid(file_info *fi) {
    fi->gcid_known = 0;
}
u32 file_info_get_cid(const file_info *fi, u8 out[20]) {
    if (!fi->cid_known) return 0;
    std::memcpy(out, fi->cid, 20);
    return 1;
}
u32 file_info_get_gcid(const file_info *fi, u8 out[20]) {
    if (!fi->gcid_known) return 0;
    std::memcpy(out, fi->gcid, 20);
    return 1;
}
u32 file_info_has_cid(const file_info *fi) {
    return fi->cid_known;
}
u32 file_info_has_gcid(const file_info *fi) {
    return fi->gcid_known;
}

namespace {

struct cid_sample {
    u64 pos;
    u64 len;
};

// A file up to FILE_INFO_CID_WHOLE_MAX is one sample covering all of it; a larger one gives three
// of equal length, at the start, at a third of the size and at the very end. An empty file gives
// none.
u32 cid_samples(u64 size, cid_sample out[3]) {
    if (size <= FILE_INFO_CID_WHOLE_MAX) {
        out[0] = cid_sample{0, size};
        return size ? 1 : 0;
    }
    out[0] = cid_sample{0, FILE_INFO_CID_SAMPLE};
    out[1] = cid_sample{size / 3, FILE_INFO_CID_SAMPLE};
    out[2] = cid_sample{size - FILE_INFO_CID_SAMPLE, FILE_INFO_CID_SAMPLE};
    return 3;
}

} // namespace

// Yields the units that enclose the samples, so that they can be fetched before the cid is
// computed. They are added to what the list already holds, and those added before a failure
// remain.
i32 file_info_cid_sample_ranges(u64 size, range_list *out) {
    if (!out) return INVALID_ARGUMENT;
    cid_sample s[3];
    u32 n = cid_samples(size, s);
    for (u32 i = 0; i < n; ++i) {
        range r;
        range_from_bytes(&r, s[i].pos, s[i].len, size);
        if (!r.num) continue;
        i32 rc = range_list_add(out, &r, nullptr, nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

// Hashes the samples from the data file itself. It returns 0 without touching *error when there is
// no file or no size, so the caller should preset *error to tell that apart from a failed read or
// allocation.
u32 file_info_compute_cid(file_info *fi, u8 out[20], i32 *error) {
    if (!fi->fm_file || !fi->file_size) return 0;
    cid_sample s[3];
    u32 n = cid_samples(fi->file_size, s);
    void *buf = nullptr;
    u32 buf_size = 0;
    kx_sha1_ctx ctx;
    kx_sha1_init(&ctx);
    i32 err = 0;
    for (u32 i = 0; i < n && err == 0; ++i) {
        range r;
        range_from_bytes(&r, s[i].pos, s[i].len, fi->file_size);
        u64 len = range_byte_length(&r, fi->file_size);
        // One buffer serves all samples and is replaced only when a sample's enclosing units need
        // more room.
        if (len > buf_size) {
            if (buf) kx_free(buf);
            buf = nullptr;
            if (kx_malloc((u32)len, &buf) != 0 || !buf) {
                err = FILE_INFO_CID_NO_MEMORY;
                break;
            }
            buf_size = (u32)len;
        }
        range_buffer req{r, (u32)len, buf_size, buf};
        if (file_manager_read_direct(fi->fm_file, &req) != 0) {
            err = FILE_INFO_CID_READ_FAILED;
            break;
        }
        // The read starts on a unit boundary, which may lie before the sample. With units of 16384
        // bytes, a sample at 20000 would begin 3616 bytes into the buffer.
        u64 offset = s[i].pos - range_unit_to_byte(r.index);
        kx_sha1_update(&ctx, static_cast<u8 *>(buf) + offset, (u32)s[i].len);
    }
    if (buf) kx_free(buf);
    if (err != 0) {
        if (error) *error = err;
        return 0;
    }
    kx_sha1_final(&ctx, out);
    return 1;
}

u32 file_info_all_blocks_verified(const file_info *fi) {
    u32 count = fi->blocks.block_count;
    if (!count || !fi->blocks.bitmap) return 0;
    for (u32 i = 0; i < count / 8; ++i)
        if (fi->blocks.bitmap[i] != 0xFF) return 0;
    // The last, partial byte must equal exactly its used bits: with 10 blocks, byte 1 must be 3.
    // This needs the spare bits to stay 0, which file_info_set_block_bit ensures by refusing
    // blocks past the count.
    if (count % 8) return fi->blocks.bitmap[count / 8] == (u8)((1u << (count % 8)) - 1);
    return 1;
}

// The gcid is the SHA-1 of the block hashes in order, so the data file is not read. Requiring
// every block to be verified is what ties those hashes to the data on disk.
u32 file_info_compute_gcid(file_info *fi, u8 out[20]) {
    if (!fi->file_size || !fi->blocks.block_count || !file_info_all_blocks_verified(fi)) return 0;
    kx_sha1_ctx ctx;
    kx_sha1_init(&ctx);
    kx_sha1_update(&ctx, fi->blocks.hashes, fi->blocks.block_count * FILE_INFO_HASH_SIZE);
    kx_sha1_final(&ctx, out);
    return 1;
}

// A 0 covers an unknown cid, a cid that could not be computed and a mismatch; only a failed read
// or allocation also sets *error.
u32 file_info_check_cid(file_info *fi, i32 *error) {
    u8 d[20];
    return fi->cid_known && file_info_compute_cid(fi, d, error) && std::memcmp(d, fi->cid, 20) == 0;
}

u32 file_info_check_gcid(file_info *fi) {
    u8 d[20];
    return fi->gcid_known && file_info_compute_gcid(fi, d) && std::memcmp(d, fi->gcid, 20) == 0;
}

// ---- ranges and progress ----

namespace {
// The last unit may reach past the end of the file, so the byte total is capped at the size once
// that is known.
u64 units_to_size(const file_info *fi, u64 units) {
    u64 bytes = units * unit_size();
    return fi->file_size && bytes > fi->file_size ? fi->file_size : bytes;
}
// Compares amounts, not positions, so it holds only while the list has no units beyond the file.
// The last unit may overshoot, hence >=.
bool covers(const range_list *l, u64 size) {
    return range_list_unit_count(l) * unit_size() >= size;
}
} // namespace

u64 file_info_get_received_size(const file_info *fi) {
    return units_to_size(fi, range_list_unit_count(&fi->receiver.received));
}

u64 file_info_get_written_size(const file_info *fi) {
    return units_to_size(fi, range_list_unit_count(&fi->written));
}

// Received, written and verified must each cover the whole file; an unknown size is never
// complete.
u32 file_info_is_complete(const file_info *fi) {
    u64 s = fi->file_size;
    return s && covers(&fi->verified, s) && covers(&fi->receiver.received, s) &&
           covers(&fi->written, s);
}

u32 file_info_checks_pending(const file_info *fi) {
    if (fi->check_queue.count) return 1;
    for (i32 c : fi->check_blocks)
        if (c >= 0) return 1;
    return 0;
}

// 100 is kept for a complete file with no check, queued write or buffered data outstanding. A
// fully written file whose last block is still being checked therefore shows 99.
u32 file_info_get_progress_percent(const file_info *fi) {
    if (!fi->file_size) return 0;
    bool checks_pending =
        file_info_checks_pending(fi) || fi->pending_writes.count || fi->receiver.buffered.head;
    if (file_info_is_complete(fi) && !checks_pending) return 100;
    u64 pct = range_list_unit_count(&fi->written) * unit_size() * 100 / fi->file_size;
    return pct >= 100 ? 99 : (u32)pct;
}

u32 file_info_is_range_received(const file_info *fi, const range *r) {
    return range_list_is_include(&fi->receiver.received, r);
}
u32 file_info_is_range_written(const file_info *fi, const range *r) {
    return range_list_is_include(&fi->written, r);
}
u32 file_info_is_range_verified(const file_info *fi, const range *r) {
    return range_list_is_include(&fi->verified, r);
}
u32 file_info_is_range_buffered(const file_info *fi, const range *r) {
    return range_list_is_include(&fi->receiver.buffered, r);
}
u32 file_info_written_includes(const file_info *fi, const range_list *list) {
    return range_list_is_include_list(&fi->written, list);
}
// This is the receiver's own list, not a copy: a change made through it changes the download's
// state.
range_list *file_info_get_received_ranges(file_info *fi) {
    return fi ? &fi->receiver.received : nullptr;
}
range_list *file_info_get_verified_ranges(file_info *fi) {
    return fi ? &fi->verified : nullptr;
}
// Only the list changes; the matching bit has to be set through file_info_set_block_bit.
i32 file_info_add_verified_range(file_info *fi, const range *r) {
    return range_list_add(&fi->verified, r, nullptr, nullptr);
}

// ---- byte counters ----

void file_info_add_peer_bytes(file_info *fi, resource *res, u32 bytes) {
    if (!fi || !res || res->type != RESOURCE_TYPE_PEER) return;
    u8 cap = peer_resource_get_capability(res);
    u8 kind = peer_resource_get_source_kind(res);
    bool nat = (cap & PTL_CAP_PRIVATE_ADDRESS) != 0;
    bool same_nat = (cap & PTL_CAP_SAME_NAT) != 0;
    if (kind == 0 || kind == 1) {
        u32 k = kind == 1 ? 0 : 1; // the kind-1 counter comes first of each pair
        // The counters come in pairs: from 2 when the local address is a LAN one, from 8 when it
        // is not, each 2 higher for a peer with a private address. On a LAN, a kind-0 peer with
        // both flags adds to 5 and also to 7, so 6 and 7 are a part of 4 and 5, not an addition to
        // them.
        if (kx_is_lan_ip(kx_get_local_ip())) {
            fi->stats[(nat ? 4 : 2) + k] += bytes;
            if (nat && same_nat) fi->stats[6 + k] += bytes;
        } else {
            fi->stats[(nat ? 10 : 8) + k] += bytes;
        }
    }
    if (kind == 3) fi->stats[12] += bytes;
}

void file_info_add_failed_bytes(file_info *fi, resource *res, u32 bytes) {
    if (!fi || !res) return;
    if (res->type == RESOURCE_TYPE_PEER) {
        u8 kind = peer_resource_get_source_kind(res);
        // Source kinds 2 and 3 have their own counters and the other peer kinds share 15. HTTP and
        // FTP sources share 16, and other resource types are not counted.
        fi->stats[kind == 2 ? 13 : kind == 3 ? 14 : 15] += bytes;
    } else if (res->type == RESOURCE_TYPE_HTTP || res->type == RESOURCE_TYPE_FTP) {
        fi->stats[16] += bytes;
    }
}

void file_info_add_discarded_bytes(file_info *fi, u32 bytes) {
    fi->stats[1] += bytes;
}

const u64 *file_info_get_statistics(const file_info *fi) {
    return fi->stats;
}

// ---- media tolerance ----

u32 file_name_has_known_extension(const char *name) {
    if (!name) return 0;
    const char *ext = extension_of(name, std::strlen(name));
    if (!ext) return 0;
    // The URL utilities keep the list, each with its leading '.'.
    for (u32 i = 0; const char *known = url_known_extension(i); ++i)
        if (strcasecmp(ext, known + 1) == 0) return 1;
    return 0;
}

u32 file_name_is_media(const char *name) {
    if (!name) return 0;
    size_t len = std::strlen(name);
    const char *ext = extension_of(name, len);
    if (!ext) return 0;
    if (strcasecmp(ext, "qv") == 0) {
        // Looks behind the temporary suffix: in "film.avi.qv" the length drops from 11 to 8 and
        // the search then finds "avi" at offset 5, with length 3.
        len = (size_t)(ext - name) - 1;
        ext = extension_of(name, len);
        if (!ext) return 0;
    }
    size_t ext_len = len - (size_t)(ext - name);
    return ext_in(ext, ext_len, k_media_ext, sizeof k_media_ext / sizeof *k_media_ext);
}

u32 file_info_tolerate_bad_range(file_info *fi, const range *r) {
    // The name is judged once, at the first bad range, and the answer holds until
    // file_info_uninit, even if the name changes.
    if (fi->tolerate_state == 1) fi->tolerate_state = file_name_is_media(fi->name) ? 2 : 3;
    if (fi->tolerate_state != 2) return 0;
    if (range_list_add(&fi->tolerated, r, nullptr, nullptr) != 0) return 0;
    // The limit is on the sum of all bad ranges, three blocks' worth: 786432 bytes with blocks of
    // 262144. The range that exceeds it has already been added, so later ones are refused too.
    return range_list_unit_count(&fi->tolerated) <= 3ull * fi->units_per_block ? 1 : 0;
}

// ---- data file ----

i32 file_info_open_file(file_info *fi) {
    if (fi->fm_file) return 0;
    if (!fi->directory[0]) return FILE_INFO_NO_DIRECTORY;
    if (!fi->name[0]) return FILE_INFO_NO_NAME;
    // The progress file is there before the data file is made: a stop in
    // between leaves a download that resumes, never a full-size data file
    // that nothing names (a later start would take another name beside it).
    if (!fi->cfg_save_seq) file_info_save_cfg(fi);
    fm_file *f = nullptr;
    i32 rc = file_manager_create_file(fi->name, fi->directory, fi->file_size, fi,
                                      file_info_on_open_done, &f);
    if (rc != 0) return FILE_INFO_OPEN_REFUSED;
    // The handle is set as soon as the request is accepted, which can be before the file is
    // opened. file_info_is_open therefore answers 1 early, and file_info_close asks the file
    // manager before it flushes.
    fi->fm_file = f;
    return 0;
}

i32 file_info_resize_file(file_info *fi, u64 size) {
    if (!fi->fm_file) return 0;
    return file_manager_resize(fi->fm_file, size, fi, file_info_on_open_done);
}

u32 file_info_is_open(const file_info *fi) {
    return fi->fm_file ? 1 : 0;
}

i32 file_info_close(file_info *fi) {
    // With nothing open the owner still gets on_closed, so it can wait for the same callback in
    // both cases.
    if (!fi->fm_file) return kx_msg_post_command(closed_cmd, fi);
    if (file_manager_is_opened(fi->fm_file)) {
        file_info_flush(fi, 1);
        // Writes that completed since the last save are named once a sync
        // behind the queued writes is done (the close waits for it); the
        // writes still queued are saved as they complete. A sync here would
        // hold the engine thread, and every other download, for as long as
        // the device takes.
        if ((u32)range_list_unit_count(&fi->written) != fi->cfg_saved_units)
            file_info_save_cfg_synced(fi);
    }
    // From here file_info_report_status stays silent, and fm_closed lifts that again.
    fi->closing = 1;
    kx_list_clear(&fi->check_queue);
    fm_file *f = fi->fm_file;
    // Detached before the close is requested, so that a resize or a new size no longer reaches a
    // file on its way out.
    fi->fm_file = nullptr;
    fi->closing_file = f; // the writes still queued are synced and saved through it
    return file_manager_close(f, fm_closed, fi);
}

// With the temporary mark "film.avi.qv" is renamed to "film.avi"; without it ".qv" is appended
// instead. fi->name stays as it is, so file_info_strip_temp_suffix belongs after this call: before
// it, the source path would already lack the suffix.
i32 file_info_rename_final(file_info *fi) {
    char from[KX_PATH_MAX], to[KX_PATH_MAX];
    i32 rc = file_info_path(fi, "", from);
    if (rc != 0) return rc;
    std::memcpy(to, from, sizeof from);
    size_t n = std::strlen(to);
    if (fi->temp_name) {
        if (n < 3) return FILE_INFO_TEXT_TOO_LONG;
        to[n - 3] = 0;
    } else {
        if (n + 3 >= KX_PATH_MAX) return FILE_INFO_TEXT_TOO_LONG;
        std::memcpy(to + n, ".qv", 4);
    }
    // One rename over the target: at every instant the target is the old
    // file or the finished one, never missing.
    return kx_fs_replace(from, to);
}

// The path is built from the current name, so the progress file of "film.avi.qv" is found only
// while the name still has its suffix.
i32 file_info_delete_cfg(file_info *fi) {
    char path[KX_PATH_MAX];
    i32 rc = file_info_path(fi, ".cfg", path);
    if (rc != 0) return rc;
    fi->cfg_handle = KX_FILE_INVALID;
    return kx_fs_delete(path);
}

// Deletes whatever the current name points at: once the suffix is stripped, that is the finished
// file.
i32 file_info_delete_data_file(file_info *fi) {
    char path[KX_PATH_MAX];
    i32 rc = file_info_path(fi, "", path);
    if (rc != 0) return rc;
    return kx_fs_delete(path);
}

void file_info_report_status(file_info *fi, i32 code) {
    if (!fi->closing && fi->callbacks.on_status) fi->callbacks.on_status(fi->user_data, fi, code);
}
