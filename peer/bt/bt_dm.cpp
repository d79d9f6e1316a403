/*
 * Presents the files of a torrent as one run of task units and tracks which of them are needed and
 * received. Pipes deliver through bt_dm_put_piece_data or bt_dm_put_sub_file_data, which write to
 * the sub file and queue the touched pieces for checking; bt_dm_on_range_verdict then confirms a
 * range or puts it back up for download. Boundary units held in the piece store flow back into
 * their file one at a time, driven by ticks and by each finished read. Ranges exist in file units
 * and in task units, and the file map converts between them. Shutdown starts in bt_dm_uninit and
 * ends in bt_dm_on_sub_files_closed.
 */
#include "peer/bt/bt_dm.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/dispatcher.h"
#include "engine/file_info.h"
#include "engine/file_info_data.h"
#include "engine/task.h"
#include "peer/bt/bt_seed.h"
#include "peer/bt/bt_task.h"

namespace {

// The test seam's word: file index in the high half, unit in the low; all ones: off.
std::atomic<u64> g_corrupt{~0ull};

bt_dm *of(void *user) {
    return static_cast<bt_dm *>(user);
}

// Returned as u64 so that index * unit() is computed in 64 bits for large files.
u64 unit() {
    return range_get_data_unit_size();
}

// ---- dispatcher callbacks ----

u64 disp_size(void *u) {
    return u ? of(u)->map.total_size : 0;
}
u32 disp_zero(void *) {
    return 0;
}
u32 disp_not_origin(void *, resource *) {
    return 0;
}
// Lists the priority units still missing. Returns 1 only on the call that finds them all received
// and clears the list; with priority {5, 3} and received {5, 2}, out holds unit 7 and the result
// is 0. Without priority ranges out is left untouched.
u32 disp_priority(void *u, range_list *out) {
    bt_dm *dm = of(u);
    if (dm->correct.priority.node_count == 0) return 0;
    range_list_clear(out);
    range_list_copy(&dm->correct.priority, out);
    range_list_delete_list(out, &dm->received);
    if (out->node_count) return 0;
    correct_manager_clear_priority_ranges(&dm->correct);
    return 1;
}
u32 disp_uncomplete(void *u, range_list *out) {
    bt_dm *dm = of(u);

    if (dm->map.total_size == 0) return 0;
    range_list_clear(out);
    range_list_copy(&dm->needed, out);
    range_list_delete_list(out, &dm->received);
    u32 moved = 0;
    if (out->node_count == 0 && dm->files.large_file) {
        // With nothing left to fetch, a large file gets its next window, and needed is read again
        // to pick up what that added. out is empty here, so no clearing is needed.
        bt_sub_file_add_window(dm->files.large_file);
        range_list_copy(&dm->needed, out);
        range_list_delete_list(out, &dm->received);
        moved = 1;
    }
    // Boundary units the piece store lacks, of a neighbour file that is not
    // downloaded among them.
    bt_piece_checker_add_missing(&dm->checker, out);
    return moved;
}
i32 disp_errors(void *u, kx_list **out) {
    // Hands out the correct manager's own list rather than a copy, and null when it is empty.
    bt_dm *dm = of(u);
    *out = kx_list_size(&dm->correct.error_blocks) ? &dm->correct.error_blocks : nullptr;
    return 0;
}

// ---- reading stream bytes for a piece check ----

struct source {
    std::string path;
    u64 base; // where the part's file offset 0 lies in that file
};

// A short read counts as failure, so the caller gets len bytes or nothing it may use. The offset
// is passed as two halves: 0x100000010 becomes low 0x10 and high 1.
bool read_at(const std::string &path, u64 pos, u8 *out, u32 len) {
    kx_file_handle h{};
    if (kx_fs_open_read(path.c_str(), &h) != 0) return false;
    u32 done = 0;
    i32 rc = kx_file_read_at(h, out, len, (u32)pos, (u32)(pos >> 32), &done);
    kx_file_close(h);
    return rc == 0 && done == len;
}

bool target_of(bt_dm *dm, u32 index, std::string *out) {
    char buf[KX_PATH_MAX];
    if (bt_sub_file_target(&dm->files, index, buf, sizeof buf) != 0) return false;
    *out = buf;
    return true;
}

// Reads one part of a piece: the checked file from `own`, another file from
// its target when that has the file's size, else unit by unit from the store.
bool read_part(bt_dm *dm, const bt_stream_part &p, u32 checked, const char *own, u8 *out) {
    // The whole file's size, not the part's: another file's target is read only when it has its
    // full length.
    u64 size = dm->map.items[p.file_index].size;
    std::string path;
    if (p.file_index == checked && own) {
        path = own;
    } else if (target_of(dm, p.file_index, &path)) {
        u64 s = 0;
        u32 mtime = 0;
        if (kx_fs_stat(path.c_str(), &s, &mtime) != 0 || s != size) path.clear();
    }
    if (!path.empty()) return read_at(path, p.file_offset, out, (u32)p.length);
    // Directory and name are joined as they stand, so the directory already ends in a separator.
    std::string store = std::string(dm->checker.store.directory) + dm->checker.store.name;
    u64 at = p.file_offset, left = p.length;
    while (left) {
        // Were a unit 16384 bytes, offset 40000 would give file_unit 2, in_unit 7232 and at most
        // 9152 bytes in this round; later rounds start at a unit's beginning.
        u32 file_unit = (u32)(at / unit());
        u32 task_unit = dm->map.items[p.file_index].first_unit + file_unit;
        // The store has its own slot order, so each unit is looked up. One missing unit makes the
        // whole part unavailable.
        i64 slot = bt_tmpfile_slot_of(&dm->checker.store, task_unit);
        if (slot < 0) return false;
        u64 in_unit = at - (u64)file_unit * unit();
        u64 n = unit() - in_unit < left ? unit() - in_unit : left;
        if (!read_at(store, (u64)slot * unit() + in_unit, out, (u32)n)) return false;
        out += n;
        at += n;
        left -= n;
    }
    return true;
}

// 1 match, 0 mismatch, -1 its bytes are not all at hand.
i32 check_piece(bt_dm *dm, u32 piece, u32 file_index, const char *own) {
    // The digest must lie inside the hash table: piece 3 ends at byte 80 and needs at least 4
    // hashes.
    if ((u64)piece * 20 + 20 > dm->checker.hash_count * 20ull) return -1;
    bt_byte_range b = bt_piece_byte_range(&dm->map, piece);
    bt_stream_part *parts = nullptr;
    u32 n = 0;
    // A piece may run over several files. Its parts are hashed in the order of the split, and the
    // array is freed below on each path.
    if (bt_stream_range_split(&dm->map, &b, &parts, &n) != 0) return -1;
    kx_sha1_ctx ctx;
    kx_sha1_init(&ctx);
    i32 verdict = 1;
    std::string buf;
    for (u32 i = 0; i < n && verdict == 1; ++i) {
        buf.resize((size_t)parts[i].length);
        if (!read_part(dm, parts[i], file_index, own, reinterpret_cast<u8 *>(buf.data())))
            verdict = -1;
        else
            kx_sha1_update(&ctx, buf.data(), (u32)buf.size());
    }
    kx_free(parts);
    // Missing bytes stay apart from a mismatch, so a piece that cannot be read yet is not held
    // against its data.
    if (verdict != 1) return verdict;
    u8 digest[20];
    kx_sha1_final(&ctx, digest);
    return std::memcmp(digest, dm->checker.hashes + (u64)piece * 20, 20) == 0 ? 1 : 0;
}

// What a running file holds is what its sub task holds: a block check that
// fails drops the block there (and at times more, such as units written
// while the check ran), so the task's list follows the sub task's.
void resync_received(bt_dm *dm, bt_sub_file *f) {
    range t{};
    if (!f->fi || bt_file_map_get_task_range(&dm->map, f->file_index, &t) != 0 || !t.num) return;
    // Replaces the file's share of the list and leaves other files alone: with first_unit 100 and
    // a sub task holding {0, 4}, what remains for this file is {100, 4}.
    range_list_delete(&dm->received, &t, nullptr, nullptr);
    for (range_node *n = f->fi->receiver.received.head; n; n = n->next) {
        range local{n->index, n->num}, task_range{};
        if (bt_file_range_to_task_range(&dm->map, f->file_index, &local, &task_range) == 0)
            range_list_add(&dm->received, &task_range, nullptr, nullptr);
    }
}

} // namespace

// ---- module ----

i32 bt_dm_module_init() {
    i32 rc = file_info_pool_create();
    if (rc != 0) return rc;
    return bt_sub_files_module_init();
}

i32 bt_dm_module_uninit() {
    return 0;
}

// ---- life ----

i32 bt_dm_init(bt_dm *dm, bt_task *owner, bt_seed *seed, const u32 *indexes, u32 count,
               const char *directory, u32 directory_len) {
    // The containers are set up before the first step that can fail, because the error path runs
    // bt_dm_drop over them.
    std::memset(dm, 0, sizeof *dm);
    dm->owner = owner;
    bt_bitset_init(&dm->pieces);
    range_list_init(&dm->received);
    range_list_init(&dm->needed);
    range_list_init(&dm->checker.check_list);
    kx_list_init(&dm->checker.queue);
    bt_bitset_init(&dm->checker.queued);
    range_list_init(&dm->read_back);
    correct_manager_init(&dm->correct);
    res_range_map_init(&dm->res_ranges);
    kx_map_init(&dm->files.files, kx_compare_u32_key);
    dm->status = BT_DM_RUNNING;
    // From here rc carries the first error, and the steps that build on earlier ones run only
    // while it is 0.
    i32 rc = bt_bitset_resize(&dm->pieces, bt_seed_get_piece_count(seed));
    u8 *hash = nullptr;
    bt_seed_get_info_hash(seed, &hash);
    char name[48];
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; ++i) {
        // Two upper-case digits per byte, high half first: 0x3F gives "3F". The store's name thus
        // depends on the info hash alone.
        name[2 * i] = digits[hash[i] >> 4];
        name[2 * i + 1] = digits[hash[i] & 15];
    }
    // Five bytes: the suffix and its terminator, which makes 45 of the 48.
    std::memcpy(name + 40, ".tmp", 5);
    if (rc == 0) rc = bt_file_map_init(&dm->map, seed, indexes, count);
    if (rc == 0 && directory_len >= 256) rc = BT_ERR_PATH_TOO_LONG;
    // The title is appended directly, so the passed directory must end in a separator.
    std::string data_dir(directory, directory_len);
    if (rc == 0 && bt_seed_is_multi_file(seed)) {
        char *title = nullptr;
        bt_seed_get_title(seed, &title);
        std::string t = title ? title : "";
        // The parser cleans the title; the folder it names must still be
        // one folder inside the download folder.
        if (t.empty() || t == "." || t == ".." || t.find('/') != std::string::npos ||
            t.find('\\') != std::string::npos)
            rc = BT_SEED_NOT_TORRENT;
        data_dir += t + "/";
    }
    u8 *pieces = nullptr;
    u32 pieces_len = 0;
    bt_seed_get_pieces(seed, &pieces, &pieces_len);
    if (rc == 0)
        rc = bt_piece_checker_init(&dm->checker, dm, pieces, pieces_len / 20, dm->map.piece_count,
                                   data_dir.c_str(), name);
    // Takes the plain download directory; the title folder in data_dir was only for the checker's
    // store.
    if (rc == 0) rc = bt_sub_files_init(&dm->files, dm, seed, indexes, count, directory, directory_len);
    if (rc != 0) {
        bt_dm_drop(dm);
        return rc;
    }
    return 0;
}

// Tears down at once, as a failed bt_dm_init needs, without waiting for sub files to close.
void bt_dm_drop(bt_dm *dm) {
    bt_sub_files_drop(&dm->files);
    // The token belongs to the read on its way: on_read_back frees it and, finding dm null,
    // touches nothing here.
    if (dm->read_back_busy) dm->read_back_busy->dm = nullptr;
    dm->read_back_busy = nullptr;
    bt_piece_checker_drop(&dm->checker);
    range_list_clear(&dm->read_back);
    correct_manager_clear(&dm->correct);
    res_range_map_clear(&dm->res_ranges);
    range_list_clear(&dm->received);
    range_list_clear(&dm->needed);
    bt_file_map_free(&dm->map);
    bt_bitset_free(&dm->pieces);
}

void bt_dm_uninit(bt_dm *dm) {
    // Set first: ticks, incoming data and read-backs test for BT_DM_RUNNING and stop from here on.
    // The map and the range lists stay, because bt_dm_on_sub_file_closed still uses them while the
    // files close.
    dm->status = BT_DM_STOPPED;
    // A read-back on its way finds no data manager when it comes back.
    if (dm->read_back_busy) dm->read_back_busy->dm = nullptr;
    dm->read_back_busy = nullptr;
    bt_piece_checker_close(&dm->checker);
    bt_sub_files_stop_all(&dm->files);
}

void bt_dm_on_sub_files_closed(bt_dm *dm) {
    // The records are gone; what is left of the data manager goes with them.
    bt_piece_checker_drop(&dm->checker);
    range_list_clear(&dm->read_back);
    correct_manager_clear(&dm->correct);
    res_range_map_clear(&dm->res_ranges);
    range_list_clear(&dm->received);
    range_list_clear(&dm->needed);
    bt_file_map_free(&dm->map);
    bt_bitset_free(&dm->pieces);
    // Comes last: dm is a member of the owner's bt_task, so nothing here may be touched after the
    // owner has been told.
    if (dm->owner) bt_task_on_sub_files_closed(dm->owner);
}

void bt_dm_on_tick(bt_dm *dm) {
    if (dm->status != BT_DM_RUNNING) return;
    for (kx_set_node *n = dm->files.files.set.nil.left; n != &dm->files.files.set.nil;
         n = kx_set_next(&dm->files.files.set, n)) {
        bt_sub_file *f = static_cast<bt_sub_file *>(static_cast<kx_pair *>(n->element)->value);
        // Picks up blocks a sub task dropped since the last tick. They leave received, so
        // disp_uncomplete offers them for download again.
        if (f->status == BT_SUB_DOWNLOADING && f->state == BT_SUB_OPEN) resync_received(dm, f);
    }
    bt_sub_files_retry_results(&dm->files);
    bt_dm_read_back_next(dm);
    bt_sub_files_schedule(&dm->files);
}

// dm is stored as the callbacks' user pointer, so the table must not be used after dm is gone. The
// initialiser goes by position and has to follow the field order of dispatcher_ops.
void bt_dm_fill_dispatcher_ops(bt_dm *dm, dispatcher_ops *ops) {
    *ops = dispatcher_ops{disp_size,       disp_zero,   disp_not_origin, disp_priority,
                          disp_uncomplete, disp_errors, disp_zero,       dm};
}

bt_file_map *bt_dm_get_file_map(bt_dm *dm) {
    return &dm->map;
}

bt_dm *bt_dm_of_pipe_owner(void *owner) {
    task *t = static_cast<task *>(owner);
    // The cast below relies on the task header lying at the start of bt_task, so the kind is
    // tested first and another kind of task yields null.
    if (!t || t->kind != TASK_KIND_BT) return nullptr;
    return &reinterpret_cast<bt_task *>(t)->dm;
}

// ---- conversions for the data interface ----

i32 bt_map_task_to_file(void *file_map, u32 index, const range *in, range *out) {
    if (!file_map) return BT_ERR_NO_FILE;
    return bt_task_range_to_file_range(static_cast<bt_file_map *>(file_map), index, in, out);
}

i32 bt_map_file_to_task(void *file_map, u32 index, const range *in, range *out) {
    if (!file_map) {
        *out = range{0, 0};
        return BT_ERR_NO_FILE;
    }
    return bt_file_range_to_task_range(static_cast<bt_file_map *>(file_map), index, in, out);
}

// Piece pipes count in whole units of the stream.
i32 bt_map_task_to_stream(void *file_map, const range *in, range *out) {
    if (!file_map) return BT_ERR_NO_FILE;
    bt_file_map *m = static_cast<bt_file_map *>(file_map);
    bt_byte_range b{};
    i32 rc = bt_task_range_to_stream(m, in, &b);
    if (rc != 0) return rc;
    // Rounds outward to whole units: with a unit of 100, offset 250 and length 300, first is 2 and
    // last is 6, giving {2, 4}. The result may thus cover bytes outside the asked range.
    u64 first = b.offset / m->unit_size, last = (b.offset + b.length + m->unit_size - 1) / m->unit_size;
    *out = range{(u32)first, (u32)(last - first)};
    return 0;
}

i32 bt_map_stream_to_task(void *file_map, const range *in, range *out) {
    if (!file_map) return BT_ERR_NO_FILE;
    bt_file_map *m = static_cast<bt_file_map *>(file_map);
    bt_byte_range b{(u64)in->index * m->unit_size, (u64)in->num * m->unit_size};
    // The torrent's last unit may be short: with a unit of 100 and a total of 950, {9, 1} becomes
    // 50 bytes at offset 900. A start at or past the end is left for the conversion to judge.
    if (b.offset + b.length > m->total_size && b.offset < m->total_size)
        b.length = m->total_size - b.offset;
    return bt_stream_range_to_task_range(m, &b, out);
}

// ---- data ----

i32 bt_dm_get_data_buffer(bt_dm *dm, void **buf, u32 *len) {
    i32 rc = data_buffer_alloc(len, buf);
    // A shortage still goes back to the caller as an error. The open sub files are asked to flush
    // so that a later attempt may find buffers released.
    if ((rc == 1025 || rc == DATA_BUFFER_LIMIT_REACHED) && dm) {
        for (kx_set_node *n = dm->files.files.set.nil.left; n != &dm->files.files.set.nil;
             n = kx_set_next(&dm->files.files.set, n)) {
            bt_sub_file *f = static_cast<bt_sub_file *>(static_cast<kx_pair *>(n->element)->value);
            if (f->fi && f->state == BT_SUB_OPEN) file_info_flush(f->fi, 1);
        }
    }
    return rc;
}

i32 bt_dm_put_sub_file_data(bt_dm *dm, u32 index, const range *r, void **buf, u32 len,
                            u32 buf_size, resource *src) {
    // Takes over the buffer whatever happens: it goes to the sub file or is freed here, and the
    // caller must not use it again. Data that is dropped still returns 0; only a bad index or a
    // null dm is reported.
    if (!dm || index >= dm->map.file_count) {
        data_buffer_free(buf_size, buf);
        return BT_ERR_NO_SUB_FILE;
    }
    range t{};
    const bt_file_map_item &it = dm->map.items[index];
    u64 start = (u64)r->index * unit();
    // Whole units, or exactly up to the file's end; anything else is dropped.
    bool whole = (u64)len == (u64)r->num * unit();
    // With a unit of 100 and a file of 950 bytes, {9, 1} with 50 bytes passes: 900 + 50 == 950 and
    // one unit covers it. The same 50 bytes at {3, 1} would not.
    bool to_end = start + len == it.size && r->num == (len + unit() - 1) / unit();
    if (dm->status != BT_DM_RUNNING || (!whole && !to_end) ||
        bt_file_range_to_task_range(&dm->map, index, r, &t) != 0 ||
        range_end(&t) > (u64)it.first_unit + it.unit_count) {
        data_buffer_free(buf_size, buf);
        return 0;
    }
    u64 corrupt = g_corrupt.load(std::memory_order_relaxed);
    if (corrupt != ~0ull && (u32)(corrupt >> 32) == index && *buf) {
        u32 cu = (u32)corrupt;
        // The exchange lets the seam fire once even if several threads get here; it flips the
        // first byte of the chosen unit.
        if (cu >= r->index && cu < range_end(r) && g_corrupt.compare_exchange_strong(corrupt, ~0ull))
            static_cast<u8 *>(*buf)[(u64)(cu - r->index) * unit()] ^= 0xFF;
    }
    // Units of a piece that straddles a file's edge are kept in the store
    // too, so that the piece can be verified whatever its other file does.
    u32 stored = *buf && bt_piece_checker_is_boundary(&dm->checker, &t) &&
                 bt_piece_checker_store_unit(&dm->checker, &t, *buf, len) == 0;
    // Counted as received before the write and taken back below if the write fails.
    range_list_add(&dm->received, &t, nullptr, nullptr);
    // Remembers who sent the range, so that bt_dm_on_range_verdict can tell whose data failed.
    if (src) res_range_map_add(&dm->res_ranges, src, &t);
    i32 rc = bt_sub_file_write(&dm->files, index, r, buf, len, buf_size, src);

    if (rc != 0) {
        // A refused buffer is still owned here; after success it belongs to the sub file.
        data_buffer_free(buf_size, buf);
        // "Already received" means the file holds the range, so the mark stays.
        if (rc != FILE_INFO_ALREADY_RECEIVED) range_list_delete(&dm->received, &t, nullptr, nullptr);
    }
    // The file may have taken only part of the range (units it held already
    // keep their bytes): what the task counts as received follows the file.
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (f && f->fi && (rc == 0 || rc == FILE_INFO_ALREADY_RECEIVED)) resync_received(dm, f);
    if (rc == 0 || stored) {
        // Every piece whose bytes are now all at hand is checked; waiting
        // for a store write alone would leave the inner pieces unchecked.
        bt_piece_checker_queue(&dm->checker, &t);
    } else if (rc != FILE_INFO_ALREADY_RECEIVED) {
        // Neither file nor store kept the bytes, so their sender must not be blamed for the range
        // later.
        res_range_map_remove_range(&dm->res_ranges, &t, nullptr);
    }
    return 0;
}

i32 bt_dm_put_piece_data(bt_dm *dm, const range *r, void **buf, u32 len, u32 buf_size,
                         resource *src) {
    // A piece pipe's range must lie inside one file.
    u32 index = 0;
    range local{};
    if (!dm || bt_task_range_to_file(&dm->map, r, &index, &local) != 0) {
        // A range that spans files is dropped without an error to the pipe.
        data_buffer_free(buf_size, buf);
        return 0;
    }
    return bt_dm_put_sub_file_data(dm, index, &local, buf, len, buf_size, src);
}

i32 bt_dm_read_data(bt_dm *dm, range_buffer *request, dm_read_callback cb, void *user, u32 index) {
    bt_sub_file *f = dm ? bt_sub_file_find(&dm->files, index) : nullptr;
    if (!f) return BT_ERR_NO_SUB_FILE;
    if (!f->fi) return BT_ERR_NO_SUB_TASK;
    if (f->state != BT_SUB_OPEN) return BT_ERR_SUB_CLOSING;
    return file_info_read_range(f->fi, request, cb, user);
}

u64 bt_dm_get_sub_file_size(bt_dm *dm, u32 index) {
    bt_sub_file *f = dm ? bt_sub_file_find(&dm->files, index) : nullptr;
    return f ? f->size : 0;
}

u64 bt_dm_get_torrent_size(bt_dm *dm) {
    return dm ? dm->map.total_size : 0;
}

i32 bt_dm_check_sub_file_size(bt_dm *dm, u32 index, u64 size) {
    bt_sub_file *f = dm ? bt_sub_file_find(&dm->files, index) : nullptr;
    return f && f->size == size ? 0 : BT_ERR_SIZE_MISMATCH;
}

u32 bt_dm_get_sub_file_type(bt_dm *, u32) {
    return 0;
}

i32 bt_dm_notify_range_done(bt_dm *dm, data_pipe *pipe) {
    if (dm && dm->owner) task_notify_range_done(&dm->owner->hdr, pipe);
    return 0;
}

range_list *bt_dm_get_sub_file_checked_ranges(bt_dm *dm, u32 index) {
    bt_sub_file *f = dm ? bt_sub_file_find(&dm->files, index) : nullptr;
    return f && f->fi ? file_info_get_verified_ranges(f->fi) : nullptr;
}

// ---- per file ----

u32 bt_dm_get_sub_file_status(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    // A file without a record reads as waiting, not as an error.
    return f ? f->status : BT_SUB_WAITING;
}

i32 bt_dm_get_sub_file_error(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f ? f->result : BT_ERR_NO_RECORD;
}

u32 bt_dm_get_sub_file_percent(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f ? bt_sub_file_percent(f) : 0;
}

u64 bt_dm_get_sub_file_received(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f ? f->received : 0;
}

u64 bt_dm_get_sub_file_written(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f ? f->written : 0;
}

u32 bt_dm_is_sub_file_finished(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f && (f->finished || f->status == BT_SUB_COMPLETE);
}

u32 bt_dm_get_sub_file_cid(bt_dm *dm, u32 index, u8 out[20]) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (!f || !f->fi) return 0;
    if (file_info_get_cid(f->fi, out)) return 1;
    i32 err = 0;
    // Computed only from a complete file, then stored, so the next call is answered by the lookup
    // above.
    if (!file_info_is_complete(f->fi) || !file_info_compute_cid(f->fi, out, &err)) return 0;
    file_info_set_cid(f->fi, out);
    return 1;
}

u32 bt_dm_get_sub_file_gcid(bt_dm *dm, u32 index, u8 out[20]) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f && f->fi && file_info_get_gcid(f->fi, out) ? 1 : 0;
}

u32 bt_dm_compute_sub_file_gcid(bt_dm *dm, u32 index, u8 out[20]) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    // Computes anew on each call, unlike bt_dm_get_sub_file_gcid, which only reports a value
    // already set.
    if (!f || !f->fi || !file_info_compute_gcid(f->fi, out)) return 0;
    file_info_set_gcid(f->fi, out);
    return 1;
}

u32 bt_dm_has_block_hashes(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    return f && f->hashes_given ? 1 : 0;
}

i32 bt_dm_set_sub_file_ids(bt_dm *dm, u32 index, const u8 *cid, const u8 *gcid, const u8 *hashes,
                           u32 count, u32 block_size, u32 hub_value) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (!f) return BT_ERR_NO_RECORD;
    if (!f->fi) return BT_ERR_NO_SUB_TASK;
    // A null id leaves the present one alone. Ids set here stay even if the block hashes are then
    // refused.
    if (cid) file_info_set_cid(f->fi, cid);
    if (gcid) file_info_set_gcid(f->fi, gcid);
    if (!hashes) return 0;
    i32 rc = file_info_set_block_hashes(f->fi, f->size, hub_value, hashes, count, block_size);
    if (rc != 0) return rc;
    // From here the file is judged by its own block hashes: it leaves the piece checker,
    // bt_dm_check_pieces_of_file skips it, and failed pieces no longer discard its data.
    f->hashes_given = 1;
    bt_piece_checker_remove_file(&dm->checker, index);
    file_info_verify_next_block(f->fi);
    return 0;
}

u32 bt_dm_sub_task_usable(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    // An opening sub task counts as usable, although bt_dm_read_data refuses it until it is open.
    return f && f->status == BT_SUB_DOWNLOADING && f->fi &&
           (f->state == BT_SUB_OPENING || f->state == BT_SUB_OPEN);
}

void bt_dm_set_accel_ended(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (f) f->accel_ended = 1;
}

// ---- whole task ----

u32 bt_dm_get_status(bt_dm *dm) {
    return dm->status;
}
u64 bt_dm_get_received(bt_dm *dm) {
    return dm->files.received_total;
}
u64 bt_dm_get_written(bt_dm *dm) {
    return dm->files.written_total;
}
u64 bt_dm_get_selected_size(bt_dm *dm) {
    return dm->files.selected_size;
}
u32 bt_dm_get_percent(bt_dm *dm) {
    // With nothing selected the task counts as done, which also avoids dividing by zero.
    if (dm->files.selected_size == 0) return 100;
    // Rounds down, so 199 of 200 bytes gives 99, and 100 appears only once everything selected is
    // written.
    return (u32)(dm->files.written_total * 100 / dm->files.selected_size);
}

// ---- from the sub files ----

void bt_dm_on_sub_file_started(bt_dm *dm, bt_sub_file *f) {
    bt_piece_checker_add_file(&dm->checker, f->file_index);
    // A file that already has block hashes is not checked by pieces.
    if (f->hashes_given) bt_piece_checker_remove_file(&dm->checker, f->file_index);
    range t{};
    if (!f->fi || bt_file_map_get_task_range(&dm->map, f->file_index, &t) != 0 || !t.num) return;
    // Data already on disk from before counts as received, and its pieces are queued since their
    // bytes may now be complete.
    for (range_node *n = f->fi->written.head; n; n = n->next) {
        range w{n->index, n->num}, wt{};
        if (bt_file_range_to_task_range(&dm->map, f->file_index, &w, &wt) != 0) continue;
        range_list_add(&dm->received, &wt, nullptr, nullptr);
        bt_piece_checker_queue(&dm->checker, &wt);
    }
    // What the store holds of the file and the file does not: read back.
    range_list file_units, own;
    range_list_init(&file_units);
    range_list_init(&own);
    range_list_add(&file_units, &t, nullptr, nullptr);
    // Say the file covers {10, 10}, the store holds {8, 4} and unit 10 is received: the
    // intersection is {10, 2}, and {11, 1} is left to read back.
    range_list_intersection(&file_units, &dm->checker.store.stored, &own);
    range_list_delete_list(&own, &dm->received);
    range_list_add_list(&dm->read_back, &own);
    // Marked received ahead of the read so that the dispatcher does not fetch these units
    // meanwhile; on_read_back removes the mark if the read or the write fails.
    range_list_add_list(&dm->received, &own);
    range_list_clear(&file_units);
    range_list_clear(&own);
    bt_dm_read_back_next(dm);
}

void bt_dm_on_sub_file_closed(bt_dm *dm, bt_sub_file *f) {
    if (dm->owner && f->fi) bt_task_on_sub_file_closed(dm->owner, f->file_index);
    // Drops what was received outside the needed ranges, such as units that came along with a
    // neighbour's piece.
    range_list_intersect_with(&dm->received, &dm->needed);
    range t{};
    if (bt_file_map_get_task_range(&dm->map, f->file_index, &t) != 0 || !t.num) return;
    // Takes the file out of each list so that nothing fetches, counts or reads back units for it
    // any more.
    range_list_delete(&dm->needed, &t, nullptr, nullptr);
    range_list_delete(&dm->received, &t, nullptr, nullptr);
    range_list_delete(&dm->read_back, &t, nullptr, nullptr);
    bt_piece_checker_remove_file(&dm->checker, f->file_index);
    // Only the inner pieces lose their bit; a piece shared with a neighbouring file keeps its
    // result.
    u32 first = 0, last = 0;
    if (bt_file_map_inner_pieces(&dm->map, f->file_index, &first, &last) == 0)
        for (u32 p = first; p <= last; ++p) bt_bitset_set(&dm->pieces, p, 0);
}

void bt_dm_on_store_written(bt_dm *dm, const range *unit) {
    u32 index = 0;
    range local{};
    // A unit in an error block is left alone too, as reading it back could bring the rejected
    // bytes into the file again.
    if (range_list_is_include(&dm->received, unit) ||
        correct_manager_overlaps_error_block(&dm->correct, unit) ||
        bt_task_range_to_file(&dm->map, unit, &index, &local) != 0)
        return;
    // Only a running file can take it; the others' units stay in the store.
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (!f || f->status != BT_SUB_DOWNLOADING || !f->fi) return;
    // No read starts here; the next tick or the running chain of read-backs takes the unit up.
    range_list_add(&dm->read_back, unit, nullptr, nullptr);
    range_list_add(&dm->received, unit, nullptr, nullptr);
}

namespace {

void on_read_back(bt_tmpfile *, void *user, range_buffer *req, i32 code) {
    bt_read_back_token *token = static_cast<bt_read_back_token *>(user);
    // Null once bt_dm_uninit or bt_dm_drop has cut the token loose.
    bt_dm *dm = token->dm;
    // Copied because req is given back before the last use of the range would be convenient to
    // track.
    range one = req->range;
    if (!dm) {
        // The data manager went while the read was on its way.
        kx_free(token);
        if (req->buffer) data_buffer_free(req->buffer_size, &req->buffer);
        data_receiver_free_range_buffer(req);
        return;
    }
    // Cleared before anything else so that bt_dm_read_back_next can start another read.
    dm->read_back_busy = nullptr;
    kx_free(token);
    if (code != 0) {
        // Read again at a later tick; meanwhile the unit may be fetched.
        range_list_delete(&dm->received, &one, nullptr, nullptr);
        data_buffer_free(req->buffer_size, &req->buffer);
        data_receiver_free_range_buffer(req);
        return;
    }
    range_list_delete(&dm->read_back, &one, nullptr, nullptr);
    u32 index = 0;
    range local{};
    i32 rc = bt_task_range_to_file(&dm->map, &one, &index, &local);
    if (rc == 0) {
        // The store reads whole slots: the file's last unit takes only its own bytes.
        u64 start = (u64)local.index * unit(), size = dm->map.items[index].size;
        // With a unit of 100 and a file of 950 bytes, unit 9 writes 50 bytes and not the whole
        // slot.
        u32 len = (u32)(size - start < unit() ? size - start : unit());
        rc = bt_sub_file_write(&dm->files, index, &local, &req->buffer, len, req->buffer_size, nullptr);
    }
    if (rc != 0) {
        if (req->buffer) data_buffer_free(req->buffer_size, &req->buffer);
        if (rc != FILE_INFO_ALREADY_RECEIVED) range_list_delete(&dm->received, &one, nullptr, nullptr);
    } else {
        bt_piece_checker_queue(&dm->checker, &one);
    }
    data_receiver_free_range_buffer(req);
    // Continues the chain. The failed-read path above does not, since the same unit still heads
    // the list and would be tried again at once.
    bt_dm_read_back_next(dm);
}

} // namespace

void bt_dm_read_back_next(bt_dm *dm) {
    // One read at a time: the busy token blocks a second until on_read_back clears it.
    if (dm->read_back_busy || dm->status != BT_DM_RUNNING || !dm->read_back.head) return;
    // Takes a single unit from the front: {20, 5} yields unit 20.
    range one{dm->read_back.head->index, 1};
    u32 index = 0;
    range local{};
    if (bt_task_range_to_file(&dm->map, &one, &index, &local) != 0) {
        range_list_delete(&dm->read_back, &one, nullptr, nullptr);
        return;
    }
    const bt_file_map_item &it = dm->map.items[index];
    u64 start = (u64)local.index * unit();
    range_buffer *req = nullptr;
    // A shortage of memory is not reported; the unit stays in read_back and a later tick tries
    // again.
    if (data_receiver_alloc_range_buffer(&req) != 0) return;
    u32 len = (u32)unit();
    void *buf = nullptr;
    if (data_buffer_alloc(&len, &buf) != 0) {
        data_receiver_free_range_buffer(req);
        return;
    }
    req->range = one;
    req->buffer = buf;
    // data_buffer_alloc gets len by address, so the size it leaves there is the one to free with.
    req->buffer_size = len;
    req->data_len = (u32)(it.size - start < unit() ? it.size - start : unit());
    void *mem = nullptr;
    // The token is a separate allocation so that it can outlive the data manager while a read is
    // pending.
    if (kx_malloc(sizeof(bt_read_back_token), &mem) != 0 || !mem) {
        data_buffer_free(req->buffer_size, &req->buffer);
        data_receiver_free_range_buffer(req);
        return;
    }
    bt_read_back_token *token = static_cast<bt_read_back_token *>(mem);
    token->dm = dm;
    // Set before the read is issued, because on_read_back resets it when the read completes.
    dm->read_back_busy = token;
    // A non-zero result is taken to mean that on_read_back will not run, so the token, buffer and
    // request are released here.
    if (bt_piece_checker_read_stored(&dm->checker, req, on_read_back, token) != 0) {
        dm->read_back_busy = nullptr;
        kx_free(token);
        // Not in the store after all: fetched like any other unit.
        range_list_delete(&dm->read_back, &one, nullptr, nullptr);
        range_list_delete(&dm->received, &one, nullptr, nullptr);
        data_buffer_free(req->buffer_size, &req->buffer);
        data_receiver_free_range_buffer(req);
    }
}

// Checks a file already at its target piece by piece, within a byte budget per call. Returns 0 to
// be called again and 1 when done; check_next in the record carries the position over. taken is
// set only if at least one piece matched and none failed.
u32 bt_dm_disk_check_step(bt_dm *dm, bt_sub_file *f, u64 budget, u64 *used, u32 *taken) {
    *used = 0;
    *taken = 0;
    u32 first = 0, last = 0;
    std::string target;
    if (!target_of(dm, f->file_index, &target) ||
        bt_file_map_overlapping_pieces(&dm->map, f->file_index, &first, &last) != 0)
        return 1;
    if (f->check_next < first) f->check_next = first;
    // Reading the target only reports: nothing is fetched again for it.
    while (f->check_next <= last && *used < budget && f->check_failed == 0) {
        // The budget is tested before each piece, so a call may overrun it by up to one piece.
        u32 p = f->check_next++;
        i32 v = check_piece(dm, p, f->file_index, target.c_str());
        *used += bt_piece_byte_range(&dm->map, p).length;
        // A piece whose other file's bytes are not at hand counts neither way: verdicts 1, -1, 1
        // leave check_pieces at 2 and the file is taken.
        if (v < 0) continue;
        bt_bitset_set(&dm->pieces, p, (u32)v);
        if (v == 1) ++f->check_pieces;
        else ++f->check_failed;
    }
    // The first mismatch ends the check early, with the remaining pieces unread.
    if (f->check_next <= last && f->check_failed == 0) return 0;
    *taken = f->check_pieces > 0 && f->check_failed == 0;
    return 1;
}

void bt_dm_check_pieces_of_file(bt_dm *dm, u32 index) {
    bt_sub_file *f = bt_sub_file_find(&dm->files, index);
    if (!f || !f->fi || f->hashes_given) return;
    u32 first = 0, last = 0;
    if (bt_file_map_overlapping_pieces(&dm->map, index, &first, &last) != 0) return;
    // The pieces at both edges are included, so a file may have to wait for bytes of its
    // neighbours.
    if (bt_bitset_all_set(&dm->pieces, first, last)) {
        bt_sub_file_complete(f);
        return;
    }
    // A piece whose check was abandoned (a read failed, the neighbour's
    // units came late) is queued again, so the file cannot wait forever on
    // a check nobody runs.
    for (u32 p = first; p <= last; ++p) {
        if (bt_bitset_test(&dm->pieces, p)) continue;
        range cover{};
        if (bt_piece_to_task_range(&dm->map, p, &cover) == 0) bt_piece_checker_queue(&dm->checker, &cover);
    }
}

// Handles the result of a block or piece check on a range in task units. A good range clears its
// error entry and its suppliers; a bad one is registered for correction and taken out of received
// so that it is fetched again.
void bt_dm_on_range_verdict(bt_dm *dm, const range *r, u32 ok, u32 from_piece_check) {
    if (ok) {
        correct_manager_remove_error_block(&dm->correct, r);
        res_range_map_remove_range(&dm->res_ranges, r, nullptr);
        return;
    }
    kx_list suppliers;
    kx_list_init(&suppliers);
    res_range_map_find_resources(&dm->res_ranges, r, &suppliers);
    // Blame can be placed only when a single resource supplied data for the range.
    if (kx_list_size(&suppliers) == 1) {
        resource *res = static_cast<resource *>(suppliers.head.next->item);
        // Failed bytes are booked to the sub task's resource only after a block check.
        if (!from_piece_check) {
            u32 index = 0;
            range local{};
            if (bt_task_range_to_file(&dm->map, r, &index, &local) == 0) {
                bt_sub_file *f = bt_sub_file_find(&dm->files, index);
                if (f && f->fi) file_info_add_failed_bytes(f->fi, res, (u32)((u64)r->num * unit()));
            }
        }
        // A lone known supplier that sent just part of the range may not be the cause, so the
        // correct manager is given no name.
        if (!res_range_map_contains(&dm->res_ranges, res, r)) kx_list_clear(&suppliers);
    }
    i32 rc = correct_manager_add_error_block(&dm->correct, r, &suppliers);
    kx_list_clear(&suppliers);
    if (rc == CORRECT_ORIGIN_ONLY) {
        // A torrent has no origin to fall back on.
        dm->status = BT_ERR_NO_RECORD;
        return;
    }
    bt_task_part *parts = nullptr;
    u32 n = 0;
    // A bad piece can lie across files, and each part is undone in its own file.
    if (bt_task_range_split(&dm->map, r, &parts, &n) == 0) {
        for (u32 i = 0; i < n; ++i) {
            bt_sub_file *f = bt_sub_file_find(&dm->files, parts[i].file_index);
            // Such a file trusts its own block hashes, so a failed piece does not cost it data.
            if (from_piece_check && f && f->hashes_given) continue;
            range part{parts[i].first_unit, parts[i].unit_count};
            range local{};
            bt_task_range_to_file_range(&dm->map, parts[i].file_index, &part, &local);
            // The sub task did not make this check and has to be told to drop the units; after a
            // failed block check it has dropped them itself.
            if (from_piece_check && f && f->fi) file_info_discard_range(f->fi, &local);
            // Needed for files without an open sub task, which resync_received below does not
            // cover.
            range_list_delete(&dm->received, &part, nullptr, nullptr);
            if (f && f->state == BT_SUB_OPEN) resync_received(dm, f);
            // When the correct manager gives up, the file fails unless its sub task agrees to live
            // with the bad range.
            if (rc == CORRECT_GIVE_UP && f && f->fi && !file_info_tolerate_bad_range(f->fi, &local))
                bt_sub_file_fail(f, BT_ERR_BAD_RANGE);
        }
        kx_free(parts);
    }
    // Forgets the old senders, so the next verdict on this range concerns only the data fetched
    // anew.
    res_range_map_remove_range(&dm->res_ranges, r, nullptr);
}

void bt_dm_corrupt_once_for_test(u32 file_index, u32 file_unit) {
    // File 2 and unit 5 give 0x0000000200000005; file 0xFFFFFFFF switches the seam off.
    g_corrupt = file_index == 0xFFFFFFFFu ? ~0ull : ((u64)file_index << 32 | file_unit);
}

void bt_dm_request_hub_data(bt_dm *dm, u32 index) {
    if (dm->owner) bt_task_request_hub_data(dm->owner, index);
}

void bt_dm_on_sub_file_end(bt_dm *dm, u32 index, u32 success) {
    if (dm->owner) bt_task_on_sub_file_end(dm->owner, index, success);
}

void bt_dm_on_all_complete(bt_dm *dm) {
    if (dm->owner) bt_task_on_all_files_complete(dm->owner);
}

void bt_dm_discard_store(bt_dm *dm) {
    // Nothing is left to verify: the store goes now rather than when the
    // task is destroyed, so a finished download leaves no file of its own.
    dm->checker.store.discard = 1;
    // The flag must be set before this close. bt_dm_uninit closes the checker again later, so
    // closing has to stand being repeated.
    bt_piece_checker_close(&dm->checker);
}
