/*
 * Checks downloaded pieces against their SHA-1 hashes, one piece at a time. bt_piece_checker_queue
 * lines up pieces whose units are at hand, and run takes them through start_next, step and finish,
 * which passes the verdict to the bt_dm. Bytes come unit by unit from the boundary store or from
 * the open sub files; a read that must wait re-enters run from its callback. The timer starts
 * newly queued work and retries paused checks. Units of pieces at file edges are kept in the
 * store, filled through bt_piece_checker_store_unit. A checker must be closed or dropped before
 * its memory goes, since g_live points to it.
 */
#include "peer/bt/bt_piece_checker.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/kx_digest.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/file_info.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"
#include "peer/bt/bt_dm.h"

// One piece being read and hashed.
struct bt_piece_check {
    bt_piece_checker *owner; // null once the checker closed under a read
    u32 piece;
    // The task units that hold the piece's bytes, which may reach beyond the piece at both ends.
    range cover;
    u32 from_store;
    // Set when a buffer or a file was not available; the next tick clears it and the same unit is
    // tried again.
    u32 paused;
    u32 busy; // a read is on its way
    kx_sha1_ctx sha;
    bt_stream_part *parts;
    u32 count;
    // Index of the current part; equal to count once the whole piece has been hashed.
    u32 at;
    u64 pos;  // in the current part's file
    u64 left; // bytes of the current part still to hash
};

namespace {

enum : u32 { BT_CHECK_TIMER_TAG = 41 };

// Live checkers, for the timer (whose word cannot carry a pointer).
std::vector<bt_piece_checker *> g_live;

u32 unit_size() {
    return range_get_data_unit_size();
}

// Shifted by one so that piece 0 is not a null item, which start_next takes as the end of the
// queue.
void *as_item(u32 piece) {
    return reinterpret_cast<void *>((uintptr_t)piece + 1);
}
u32 as_piece(void *item) {
    return (u32)(reinterpret_cast<uintptr_t>(item) - 1);
}

i32 on_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result != -1) return 0;
    for (bt_piece_checker *c : g_live)
        if (c->timer == id) {
            // The loop ends right after this call and does not touch g_live again, which matters
            // should the call lead to a checker being closed, as forget erases from that list.
            bt_piece_checker_on_timer(c);
            break;
        }
    return 0;
}

// For a check without a read under way: a pending read carries this pointer to its callback.
void free_check(bt_piece_check *k) {
    kx_free(k->parts);
    kx_free(k);
}

void free_request(range_buffer *req) {
    if (!req) return;
    // The buffer goes back with the size the allocator reported, before the request that records
    // it.
    if (req->buffer) data_buffer_free(req->buffer_size, &req->buffer);
    data_receiver_free_range_buffer(req);
}

// A request for one unit of real_len bytes (the unit's bytes in its file).
range_buffer *new_request(const range &r, u32 real_len) {
    range_buffer *req = nullptr;
    if (data_receiver_alloc_range_buffer(&req) != 0) return nullptr;
    u32 len = unit_size();
    void *buf = nullptr;
    // len is read back after the call, and a buffer smaller than a unit is refused because a read
    // may fill a whole unit.
    if (data_buffer_alloc(&len, &buf) != 0 || len < unit_size()) {
        if (buf) data_buffer_free(len, &buf);
        data_receiver_free_range_buffer(req);
        return nullptr;
    }
    req->range = r;
    req->buffer = buf;
    // buffer_size is what was allocated and is needed to free it; data_len is what the unit holds
    // in its file, less than a unit at a file's end.
    req->buffer_size = len;
    req->data_len = real_len;
    return req;
}

void load_part(bt_piece_check *k) {
    // Past the last part, pos and left keep their old values; run compares at with count before
    // they are used again.
    if (k->at < k->count) {
        k->pos = k->parts[k->at].file_offset;
        k->left = k->parts[k->at].length;
    }
}

// Hashes what the unit under k->pos gives (its bytes in data, from the
// unit's start); false when data is too short.
bool consume(bt_piece_check *k, const u8 *data, u32 len) {
    u64 u = unit_size();
    u64 in_unit = k->pos % u;
    // Takes the rest of the unit or the rest of the part, whichever is less. With units of 16, a
    // part of 32 bytes at file offset 29 is hashed as 3, 16 and 13 bytes.
    u64 n = u - in_unit < k->left ? u - in_unit : k->left;
    if (in_unit + n > len) return false;
    kx_sha1_update(&k->sha, data + in_unit, (u32)n);
    k->pos += n;
    k->left -= n;
    // Parts come from bt_stream_range_split, which makes none of zero length, so moving on by one
    // part is enough.
    if (k->left == 0) {
        ++k->at;
        load_part(k);
    }
    return true;
}

// Declared early because the read callbacks call run, while run reaches them through step.
void run(bt_piece_checker *c);

// Ends a check without a verdict and without marking the piece. Its queued bit was cleared when it
// started, so the piece can be queued again. No read may be under way here.
void abandon(bt_piece_checker *c) {
    if (c->current) free_check(c->current);
    c->current = nullptr;
}

void on_store_read(bt_tmpfile *, void *user, range_buffer *req, i32 code) {
    bt_piece_check *k = static_cast<bt_piece_check *>(user);
    bt_piece_checker *c = k->owner;
    // The checker closed during the read and left the check to this callback, so both request and
    // check are freed here.
    if (!c) {
        free_request(req);
        free_check(k);
        return;
    }
    k->busy = 0;
    // A failed or short read abandons this piece, and run below goes on to the next one. The
    // request is freed after hashing because data lies in its buffer.
    bool ok = code == 0 && consume(k, static_cast<const u8 *>(req->buffer), req->data_len);
    free_request(req);
    if (!ok) abandon(c);
    run(c);
}

void on_file_read(fm_file *, void *user, range_buffer *req, i32 code, u32 bytes) {
    bt_piece_check *k = static_cast<bt_piece_check *>(user);
    bt_piece_checker *c = k->owner;
    if (!c) {
        free_request(req);
        free_check(k);
        return;
    }
    k->busy = 0;
    // Hashes no more than was actually read; if that does not reach the bytes needed, consume
    // fails.
    bool ok = code == 0 && consume(k, static_cast<const u8 *>(req->buffer),
                                   bytes < req->data_len ? bytes : req->data_len);
    free_request(req);
    if (!ok) abandon(c);
    run(c);
}

// One step of the current check: 0 went on at once, 1 waits for a read or
// the next tick, -1 the check is abandoned.
i32 step(bt_piece_checker *c, bt_piece_check *k) {
    bt_dm *dm = c->dm;
    const bt_stream_part &p = k->parts[k->at];
    const bt_file_map_item &it = dm->map.items[p.file_index];
    u32 fu = (u32)(k->pos / unit_size());
    u64 unit_start = (u64)fu * unit_size();
    // Bytes the unit has in its file: unit 2 of a 35-byte file with units of 16 starts at 32 and
    // has 3.
    u32 real = (u32)(it.size - unit_start < unit_size() ? it.size - unit_start : unit_size());
    if (k->from_store) {
        // The store is addressed in task units, hence first_unit is added; the sub file read below
        // takes the file's own unit number.
        range_buffer *req = new_request(range{it.first_unit + fu, 1}, real);
        if (!req) {
            k->paused = 1;
            return 1;
        }
        if (bt_tmpfile_queue_read(&c->store, req, on_store_read, k) != 0) {
            free_request(req);
            return -1;
        }
        k->busy = 1;
        return 1;
    }
    bt_sub_file *f = bt_sub_file_find(&dm->files, p.file_index);
    if (f && f->fi && (f->state == BT_SUB_OPEN || f->state == BT_SUB_OPENING)) {
        range_buffer *req = new_request(range{fu, 1}, real);
        if (!req) {
            k->paused = 1;
            return 1;
        }
        i32 rc = file_info_read_data(f->fi, req, on_file_read, k);
        if (rc == 0) {
            // Still in the sub task's memory: hashed without waiting for the write.
            bool ok = consume(k, static_cast<const u8 *>(req->buffer), req->data_len);
            free_request(req);
            return ok ? 0 : -1;
        }
        if (rc == FILE_INFO_READ_QUEUED) {
            // The request now stays alive until on_file_read frees it, and busy keeps run from
            // starting a second read for this check.
            k->busy = 1;
            return 1;
        }
        // Other results are taken as passing: the position is unchanged, so the next tick asks for
        // the same unit again.
        free_request(req);
        k->paused = 1;
        return 1;
    }
    // The file is not open. The check waits for it, until bt_piece_checker_on_timer finds that
    // none of its units belongs to a checked file.
    k->paused = 1;
    return 1;
}

u32 overlaps_checks(bt_piece_checker *c, const range &cover) {
    return range_list_is_intersect(&c->check_list, &cover);
}

// Drops waiting pieces that share units with a failed one, since they would be hashed over the
// same bad data. Clearing their bits lets bt_piece_checker_queue take them again.
void unqueue_under(bt_piece_checker *c, const range &cover) {
    for (kx_list_node *n = c->queue.head.next; n != &c->queue.head;) {
        // Read before the erase, which removes n from the list.
        kx_list_node *next = n->next;
        u32 p = as_piece(n->item);
        range other{};
        // Two half-open ranges overlap when each starts before the other ends; units 2 to 4 and 4
        // to 6 share unit 4.
        if (bt_piece_to_task_range(&c->dm->map, p, &other) == 0 &&
            other.index < range_end(&cover) && cover.index < range_end(&other)) {
            bt_bitset_set(&c->queued, p, 0);
            kx_list_erase(&c->queue, n);
        }
        n = next;
    }
}

void finish(bt_piece_checker *c) {
    bt_piece_check *k = c->current;
    // Cleared before the verdict goes out, so that code called from there finds no check in
    // progress.
    c->current = nullptr;
    u8 digest[20];
    kx_sha1_final(&k->sha, digest);
    // A piece without a hash in the table counts as failed. Each digest takes 20 bytes, and the
    // offset is computed in 64 bits.
    u32 ok = k->piece < c->hash_count &&
             std::memcmp(digest, c->hashes + (u64)k->piece * 20, 20) == 0;
    range cover = k->cover;
    if (!ok) {
        // Stored units that hash wrong are fetched into the store again.
        if (k->from_store) range_list_delete(&c->store.stored, &cover, nullptr, nullptr);
        unqueue_under(c, cover);
    }
    bt_bitset_set(&c->dm->pieces, k->piece, ok);
    free_check(k);
    // Comes last, when the piece bit is set and the check is freed; cover is a copy for that
    // reason. run reads c again afterwards, so the checker's memory must outlive this call.
    bt_dm_on_range_verdict(c->dm, &cover, ok, 1);
}

bool start_next(bt_piece_checker *c) {
    void *item = nullptr;
    while (kx_list_size(&c->queue) && kx_list_pop_front(&c->queue, &item) == 0 && item) {
        u32 p = as_piece(item);
        bt_bitset_set(&c->queued, p, 0);
        range cover{};
        // Tested again because the files of the piece may have been removed since it was queued.
        if (bt_piece_to_task_range(&c->dm->map, p, &cover) != 0 || !overlaps_checks(c, cover)) continue;
        bt_byte_range b = bt_piece_byte_range(&c->dm->map, p);
        bt_stream_part *parts = nullptr;
        u32 n = 0;
        if (bt_stream_range_split(&c->dm->map, &b, &parts, &n) != 0 || n == 0) {
            kx_free(parts);
            continue;
        }
        void *mem = nullptr;
        if (kx_malloc(sizeof(bt_piece_check), &mem) != 0 || !mem) {
            kx_free(parts);
            return false;
        }
        bt_piece_check *k = static_cast<bt_piece_check *>(mem);
        std::memset(k, 0, sizeof *k);
        k->owner = c;
        k->piece = p;
        k->cover = cover;
        // Decided once for the whole piece: its reads all go to the store when the cover is
        // boundary, otherwise to the sub files.
        k->from_store = bt_tmpfile_in_boundary(&c->store, &cover);
        k->parts = parts;
        k->count = n;
        kx_sha1_init(&k->sha);
        load_part(k);
        c->current = k;
        return true;
    }
    return false;
}

// Drives the checks until one waits for a read or a tick, or none is left.
void run(bt_piece_checker *c) {
    while (c->current || kx_list_size(&c->queue)) {
        // False means that nothing startable was left in the queue or that memory ran out.
        if (!c->current && !start_next(c)) return;
        bt_piece_check *k = c->current;
        if (k->busy || k->paused) return;
        if (k->at >= k->count) {
            finish(c);
            continue;
        }
        i32 rc = step(c, k);
        // An abandoned check lets the loop go on to the next piece, so one unreadable piece does
        // not hold up the rest.
        if (rc < 0) abandon(c);
        else if (rc > 0) return;
    }
}

void on_unit_written(bt_tmpfile *, void *user, const range *unit, i32 code) {
    bt_piece_checker *c = static_cast<bt_piece_checker *>(user);
    if (code != 0) return;
    // The bt_dm hears of the stored unit before the pieces over it are considered for checking.
    bt_dm_on_store_written(c->dm, unit);
    bt_piece_checker_queue(c, unit);
}

void forget(bt_piece_checker *c) {
    for (auto it = g_live.begin(); it != g_live.end(); ++it)
        if (*it == c) {
            g_live.erase(it);
            break;
        }
    if (c->timer) kx_timer_cancel(c->timer);
    c->timer = 0;
    kx_list_clear(&c->queue);
    if (c->current) {
        // A pending read still holds the check, so it cannot be freed here; the null owner tells
        // the callback to do it.
        if (c->current->busy) c->current->owner = nullptr;
        else free_check(c->current);
    }
    c->current = nullptr;
    range_list_clear(&c->check_list);
    bt_bitset_free(&c->queued);
}

} // namespace

i32 bt_piece_checker_init(bt_piece_checker *c, bt_dm *dm, const u8 *hashes, u32 hash_count,
                          u32 piece_count, const char *directory, const char *store_name) {
    c->dm = dm;
    // The table is kept by pointer, not copied, so it must stay valid while pieces are checked.
    c->hashes = hashes;
    c->hash_count = hash_count;
    range_list_init(&c->check_list);
    kx_list_init(&c->queue);
    bt_bitset_init(&c->queued);
    c->current = nullptr;
    c->timer = 0;
    i32 rc = bt_bitset_resize(&c->queued, piece_count);
    if (rc == 0) rc = bt_tmpfile_init(&c->store, directory, store_name, unit_size());
    if (rc != 0) {
        bt_bitset_free(&c->queued);
        return rc;
    }
    // A damaged range file leaves the store empty; the task goes on.
    bt_tmpfile_load(&c->store);
    g_live.push_back(c);
    if (kx_timer_start(on_timer, -1, BT_CHECK_PERIOD_MS, BT_CHECK_TIMER_TAG, 0, &c->timer) != 0)
        c->timer = 0;
    return 0;
}

void bt_piece_checker_add_file(bt_piece_checker *c, u32 index) {
    const bt_file_map *m = &c->dm->map;
    range t{};
    // An empty file has no units to check, so it adds neither checks nor boundary units.
    if (bt_file_map_get_task_range(m, index, &t) != 0 || !t.num) return;
    // From here on, pieces that share a unit with this file pass the overlaps_checks test.
    range_list_add(&c->check_list, &t, nullptr, nullptr);
    const bt_file_map_item &it = m->items[index];
    range cover{};
    // The piece that holds the file's first byte, unless the file opens the stream.
    if (it.offset > 0 && bt_piece_to_task_range(m, (u32)(it.offset / m->piece_length), &cover) == 0)
        bt_tmpfile_add_boundary(&c->store, &cover);
    // The piece that holds the stream byte just after the file, unless it ends the stream.
    u64 after = it.offset + it.size;
    if (after < m->total_size && bt_piece_to_task_range(m, (u32)(after / m->piece_length), &cover) == 0)
        bt_tmpfile_add_boundary(&c->store, &cover);
}

void bt_piece_checker_remove_file(bt_piece_checker *c, u32 index) {
    range t{};
    // The boundary units stay marked in the store. Queued pieces that no longer touch a checked
    // file are dropped by start_next, and a current one by the timer.
    if (bt_file_map_get_task_range(&c->dm->map, index, &t) == 0 && t.num)
        range_list_delete(&c->check_list, &t, nullptr, nullptr);
}

void bt_piece_checker_queue(bt_piece_checker *c, const range *r) {
    if (!r->num) return;
    u32 first = 0, last = 0;
    // Every piece with bytes in these units is considered. With units of 16, pieces of 32 and
    // files of 35 and 100 bytes, task unit 4 holds stream bytes 51 to 66 and so concerns pieces 1
    // and 2.
    if (bt_task_range_to_pieces(&c->dm->map, r, &first, &last) != 0) return;
    for (u32 p = first; p <= last && p < c->dm->map.piece_count; ++p) {
        if (bt_bitset_test(&c->queued, p)) continue;
        range cover{};
        if (bt_piece_to_task_range(&c->dm->map, p, &cover) != 0 || !overlaps_checks(c, cover)) continue;
        // A boundary piece must be complete in the store, any other in the received list, matching
        // the source that start_next will choose.
        bool at_hand = bt_tmpfile_in_boundary(&c->store, &cover)
                           ? bt_tmpfile_in_stored(&c->store, &cover)
                           : range_list_is_include(&c->dm->received, &cover);
        // The bit is set after a successful push, so it stands for a piece that is really in the
        // queue. Hashing starts later, from run.
        if (!at_hand || kx_list_push_back(&c->queue, as_item(p)) != 0) continue;
        bt_bitset_set(&c->queued, p, 1);
    }
}

u32 bt_piece_checker_is_boundary(const bt_piece_checker *c, const range *r) {
    for (u32 u = r->index; u < range_end(r); ++u) {
        // Asked unit by unit, so a range that is partly boundary also answers 1.
        range one{u, 1};
        if (bt_tmpfile_in_boundary(&c->store, &one)) return 1;
    }
    return 0;
}

i32 bt_piece_checker_store_unit(bt_piece_checker *c, const range *r, const void *data, u32 len) {
    u32 taken = 0;
    for (u32 u = r->index; u < range_end(r); ++u) {
        // data holds the units one after another from r->index on. With units of 16 and a len of
        // 35, three units get 16, 16 and 3 bytes.
        u64 at = (u64)(u - r->index) * unit_size();
        if (at >= len) break;
        range one{u, 1};
        // Units already stored are not written again, so a repeated delivery does not replace
        // them.
        if (!bt_tmpfile_in_boundary(&c->store, &one) || bt_tmpfile_in_stored(&c->store, &one)) continue;
        u32 bytes = (u32)(len - at < unit_size() ? len - at : unit_size());
        u32 size = unit_size();
        void *copy = nullptr;
        if (data_buffer_alloc(&size, &copy) != 0) continue;
        std::memcpy(copy, static_cast<const u8 *>(data) + at, bytes);
        // Once queued, the copy is left to the store; it is freed here when queueing fails.
        if (bt_tmpfile_queue_write(&c->store, &one, &copy, bytes, size, on_unit_written, c) != 0) {
            data_buffer_free(size, &copy);
            continue;
        }
        ++taken;
    }
    // One queued unit is enough for success. The error also covers boundary units that were
    // already stored or could not be queued.
    return taken ? 0 : BT_ERR_NOT_BOUNDARY;
}

void bt_piece_checker_add_missing(bt_piece_checker *c, range_list *out) {
    range_list missing;
    range_list_init(&missing);
    bt_tmpfile_missing_units(&c->store, &missing);
    range_list_add_list(out, &missing);
    range_list_clear(&missing);
}

i32 bt_piece_checker_read_stored(bt_piece_checker *c, range_buffer *request,
                                 bt_tmpfile_read_done done, void *user) {
    // Goes straight to the store without a bt_piece_check, so the current check's state does not
    // change.
    return bt_tmpfile_queue_read(&c->store, request, done, user);
}

void bt_piece_checker_on_timer(bt_piece_checker *c) {
    bt_piece_check *k = c->current;
    // A busy check is left alone because its read callback still uses it.
    if (k && !k->busy && !overlaps_checks(c, k->cover)) {
        // Its files stopped meanwhile: waiting on would hold up every other check.
        abandon(c);
    } else if (k && k->paused) {
        // The position in the piece is unchanged, so run repeats the step that paused.
        k->paused = 0;
    }
    run(c);
}

void bt_piece_checker_close(bt_piece_checker *c) {
    // The check is detached before the store closes, so a read that completes meanwhile finds a
    // null owner and does not touch the checker.
    forget(c);
    bt_tmpfile_close(&c->store);
}

void bt_piece_checker_drop(bt_piece_checker *c) {
    forget(c);
    bt_tmpfile_clear(&c->store);
}
