/*
 * Receives, checks and completes the file of one eMule download. Pipes deliver data to put_data,
 * which passes it to the file record, updates the lists of wanted, taken and supplied ranges, and
 * queues parts that have become complete. The checker reads one part at a time back in data units,
 * hashes it with MD4, and either marks it as passed or sends its units back to the window for the
 * dispatcher to fetch again. Reads may finish at once, in a callback or after a retry timer, so
 * the checker's state must survive between calls. The functions for the target path work apart
 * from this, on their own file handle.
 */
#include "peer/emule/emule_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_str.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/file_info_data.h"
#include "engine/progress_file.h"
#include "engine/task_manager.h"
#include "peer/emule/emule_task.h"
#include "peer/peer_resource.h"

namespace {

// Part size in bytes. A part need not begin on a data unit, so spans are converted and clipped
// wherever the two meet.
constexpr u64 P = ED2K_PART_SIZE;

u64 unit_bytes() {
    return range_get_data_unit_size();
}

u64 min64(u64 a, u64 b) {
    return a < b ? a : b;
}

// ---- part bits ----

u32 bit(const emule_file *f, u32 i) {
    // A missing bitmap or a part beyond it reads as not passed. Part 10 is bit 2 of byte 1.
    if (!f->part_bits || i >= f->part_bit_count) return 0;
    return (f->part_bits[i / 8] >> (i % 8)) & 1u;
}
void set_bit(emule_file *f, u32 i) {
    if (f->part_bits && i < f->part_bit_count) f->part_bits[i / 8] |= (u8)(1u << (i % 8));
}
u32 part_count(const emule_file *f) {
    return ed2k_part_count(f->size);
}

// ---- the window ----

// Feeds the next 300 MiB of the file that is not received yet.
bool fill_window(emule_file *f) {
    if (f->window_end >= f->size) return false;
    u64 end = min64(f->window_end + EMULE_WINDOW_BYTES, f->size);
    range r{};
    range_from_bytes(&r, f->window_end, end - f->window_end, f->size);
    // The end moves on even when the whole stretch turns out to be received already. A true result
    // therefore means that the window advanced, not that it holds something to fetch.
    f->window_end = end;
    range_list_add(&f->window, &r, nullptr, nullptr);
    range_list_delete_list(&f->window, file_info_get_received_ranges(&f->fi));
    return true;
}

// ---- file-record callbacks ----

emule_file *of(void *user) {
    return static_cast<emule_file *>(user);
}

void on_open_result(void *user, file_info *, i32 code) {
    emule_file *f = of(user);
    emule_task_set_file_state(f->task, code == 0 ? TASK_FILE_OPEN : TASK_FILE_FAILED);
    if (code != 0) emule_task_fail(f->task, code);
}

void on_closed(void *user, file_info *) {
    emule_task_on_file_closed(of(user)->task);
}

void on_range_checked(void *, file_info *, const range *, u32) {
    // Blocks are not verified by the file record: the part checker decides.
}

void on_status(void *user, file_info *, i32 code) {
    emule_file *f = of(user);
    if (code == 0) {
        // Success may be reported while units are still missing, so the file must be complete
        // before the task hears of it, and nothing is reported once finishing has begun.
        if (f->finishing || !file_info_is_complete(&f->fi)) return;
        // Block hashes still being made (a file the hub did not know is
        // offered to it with them) come in first: their check reports again.
        const file_info *fi = &f->fi;
        if (fi->block_hashing && (fi->check_in_flight || file_info_checks_pending(fi))) return;
        emule_task_on_all_verified(f->task);
        return;
    }
    // The file record's own block hashing only serves the content ids; a
    // write that failed or a block table that could not be made stops the task.
    if (code == FILE_INFO_WRITE_FAILED || code == FILE_INFO_NO_BLOCK_TABLE)
        emule_task_fail(f->task, code);
}

void on_reserved(void *, file_info *) {}

const file_info_callbacks k_callbacks = {on_open_result, on_closed, on_range_checked, on_status,
                                         on_reserved};

// ---- dispatcher callbacks ----

u64 disp_size(void *u) {
    return of(u)->size;
}
u32 disp_zero(void *) {
    return 0;
}
// No resource is treated as the origin of the file.
u32 disp_is_origin(void *, resource *) {
    return 0;
}
u32 disp_priority(void *u, range_list *out) {
    emule_file *f = of(u);
    // With no priority ranges, out is left as the caller passed it. Otherwise it gets a copy
    // without the units already taken, and f->priority itself stays unchanged.
    if (f->priority.node_count == 0) return 0;
    range_list_copy(&f->priority, out);
    range_list_delete_list(out, &f->taken);
    return 0;
}
u32 disp_uncomplete(void *u, range_list *out) {
    emule_file *f = of(u);
    bool moved = false;
    // The next stretch is opened only when the window has run empty. Units of failed parts rejoin
    // the window too, so they are fetched before the download moves further ahead. The result 1
    // tells the caller that the window moved.
    if (f->window.node_count == 0) moved = fill_window(f);
    range_list_copy(&f->window, out);
    return moved ? 1 : 0;
}
// Hands out the corrector's own list, not a copy, and null instead of an empty list.
i32 disp_errors(void *u, kx_list **out) {
    emule_file *f = of(u);
    *out = kx_list_size(&f->correct.error_blocks) ? &f->correct.error_blocks : nullptr;
    return 0;
}

// ---- data-interface slots ----

emule_file *file_of_pipe(data_pipe *pipe) {
    emule_task *t = emule_task_of_pipe(pipe);
    return t ? &t->file : nullptr;
}

u64 slot_size(data_pipe *pipe) {
    emule_file *f = file_of_pipe(pipe);
    return f ? f->size : 0;
}
// The size comes from the link and stays fixed, so a size reported by a pipe is ignored.
i32 slot_set_size(data_pipe *, u64) {
    return 0;
}
i32 slot_get_buffer(data_pipe *pipe, void **buf, u32 *len) {
    i32 rc = data_buffer_alloc(len, buf);
    // The failure still goes back to the pipe. The flush only pushes held data towards the disk,
    // so that a later request has a chance to get a buffer.
    if (rc == OUT_OF_MEMORY || rc == 6146) {
        emule_file *f = file_of_pipe(pipe);
        if (f) file_info_flush(&f->fi, 1);
    }
    return rc;
}

// Bytes without a resource are counted nowhere, so the totals can stay below the file's size.
// Peers of source kind 2 or 3 count as cdn and other peers as peer; a type with no case here still
// reaches the file record's count.
void count_bytes(emule_file *f, resource *res, u32 bytes) {
    if (!res) return;
    file_info_add_peer_bytes(&f->fi, res, bytes);
    switch (res->type) {
    case RESOURCE_TYPE_HTTP:
    case RESOURCE_TYPE_FTP:
        f->server_bytes += bytes;
        break;
    case RESOURCE_TYPE_PEER: {
        u8 kind = peer_resource_get_source_kind(res);
        (kind == 2 || kind == 3 ? f->cdn_bytes : f->peer_bytes) += bytes;
        break;
    }
    case 105:
        f->class105_bytes += bytes;
        break;
    default:
        break;
    }
}

i32 put_data(emule_file *f, const range *r_in, void **buf, u32 len, u32 buf_size,
             resource *res) {
    // Data that arrives after the task has stopped running, or during finishing or closing, is
    // released without being counted. From here on the buffer belongs to this function: it is
    // either taken by the file record or freed with buf_size.
    if (!f->task || f->task->hdr.state != TASK_STATE_RUNNING || f->finishing || f->close_pending)
        return data_buffer_free(buf_size, buf);
    // The range the file takes: cut at the file's end, whole units elsewhere.
    const u64 U = unit_bytes(), S = f->size;
    range r = *r_in;
    u64 start = (u64)r.index * U;
    u32 usable = len;
    if (start >= S) usable = 0;
    // The last unit may be short. With 16384-byte units and a 40000-byte file, a full unit at
    // index 2 starts at 32768, so usable becomes 7232 and num rounds up to 1.
    if (usable && start + usable > S) {
        usable = (u32)(S - start);
        r.num = (u32)((usable + U - 1) / U);
    }
    // A short delivery inside the file keeps only whole units. With 16384-byte units, 40000 bytes
    // for a range of 3 become 2 units and 32768 bytes; less than one unit leaves nothing usable.
    if (usable && (u64)usable != (u64)r.num * U && start + usable < S) {
        r.num = (u32)(usable / U);
        usable = (u32)((u64)r.num * U);
    }
    // Units another copy brought already keep their bytes: the range is cut
    // to its first run of new units first, so what is counted below is what the
    // file took.
    const u32 whole = usable;
    i32 rc = usable && r.num ? file_info_take_unreceived(&f->fi, &r, *buf, &usable)
                             : FILE_INFO_NOTHING_USABLE;
    if (rc == 0) rc = file_info_put_data(&f->fi, &r, buf, usable, buf_size);
    // Refused or duplicate data is no error for the pipe: the bytes are counted as discarded and 0
    // is returned. The window is still unchanged, so a range that could not be stored stays
    // wanted.
    if (rc != 0) {
        data_buffer_free(buf_size, buf);
        file_info_add_discarded_bytes(&f->fi, whole);
        return 0;
    }
    if (whole > usable) file_info_add_discarded_bytes(&f->fi, whole - usable);
    // The lists change only after the file record has accepted the data.
    range_list_delete(&f->window, &r, nullptr, nullptr);
    range_list_add(&f->taken, &r, nullptr, nullptr);
    if (res) res_range_map_add(&f->res_ranges, res, &r);
    count_bytes(f, res, usable);
    // This comes last because it can check the part at once. A failed check takes the units out of
    // the taken list, returns them to the window and looks up their suppliers, so all three
    // records must be up to date.
    emule_part_queue_received(&f->checker, &r);
    return 0;
}

i32 slot_put(data_pipe *pipe, const range *r, void **buf, u32 len, u32 size, resource *res) {
    emule_file *f = file_of_pipe(pipe);
    if (!f) return data_buffer_free(size, buf);
    return put_data(f, r, buf, len, size, res);
}
i32 slot_read(data_pipe *, range_buffer *, dm_read_callback, void *) {
    return 0;
}
i32 slot_range_done(data_pipe *pipe) {
    emule_task *t = emule_task_of_pipe(pipe);
    if (t) task_notify_range_done(&t->hdr, pipe);
    return 0;
}
i32 slot_file_type(data_pipe *) {
    return 2;
}
range_list *slot_checked(data_pipe *pipe) {
    emule_file *f = file_of_pipe(pipe);
    return f ? file_info_get_verified_ranges(&f->fi) : nullptr;
}

const dm_data_ops k_data_ops = {slot_size, slot_set_size,   slot_get_buffer, slot_put,
                                slot_read, slot_range_done, slot_file_type,  slot_checked};

// The owner of an eMule pipe is the task itself, so the lookup is only a cast.
task *pipe_owner_as_task(void *owner) {
    return static_cast<task *>(owner);
}

// ---- the part checker ----

// Checkers with a retry timer: a timer's firing finds its checker here.
std::vector<emule_part_checker *> g_waiting;

// Does nothing for a checker that is not waiting, so teardown can call it without asking first.
void forget_waiting(emule_part_checker *c) {
    for (size_t i = 0; i < g_waiting.size(); ++i)
        if (g_waiting[i] == c) {
            g_waiting.erase(g_waiting.begin() + (long)i);
            return;
        }
}

void read_units(emule_part_checker *c);

i32 on_retry(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -2) return 0;
    // The checker is looked up by timer id instead of being carried by the timer, so a firing that
    // comes after the checker's teardown finds nothing.
    for (emule_part_checker *c : g_waiting) {
        if (c->retry_timer != id) continue;
        // Both the timer id and the list entry go before reading resumes, because the read may
        // start a new timer. The return below is needed as well: the list has changed under the
        // loop.
        c->retry_timer = 0;
        forget_waiting(c);
        read_units(c);
        return 0;
    }
    return 0;
}

void retry_after(emule_part_checker *c, u32 ms) {
    // The part, the unit and the running digest stay as they are, so the retry goes on with the
    // unit that could not be read. While the timer id is set, no other part is started.
    if (kx_timer_start(on_retry, 1, ms, 0, 0, &c->retry_timer) != 0) {
        c->retry_timer = 0;
        return;
    }
    g_waiting.push_back(c);
}

void part_result(emule_part_checker *c, u32 part, bool ok);

// No part hashes are known: the part's digest waits for the others. Once
// every part has one, they are the part hashes when their MD4 is the file's
// ed2k hash (every part passes), else every part fails.
void judge_by_file_hash(emule_part_checker *c, u32 part, const u8 digest[16]) {
    emule_file *f = c->file;
    u32 parts = part_count(f);
    // Made with the first digest: 16 bytes for each part's digest and one byte for each part that
    // says whether it is in.
    if (!c->computed) {
        void *a = nullptr, *b = nullptr;
        if (kx_malloc(parts * 16, &a) != 0 || kx_malloc(parts, &b) != 0) {
            if (a) kx_free(a);
            return;
        }
        c->computed = static_cast<u8 *>(a);
        c->have = static_cast<u8 *>(b);
        std::memset(c->have, 0, parts);
    }
    std::memcpy(c->computed + (size_t)part * 16, digest, 16);
    c->have[part] = 1;
    for (u32 i = 0; i < parts; ++i)
        if (!c->have[i]) return;
    bool ok = emule_part_hashes_match(c->computed, parts, f->size, f->ed2k_hash) != 0;
    // The digests are now confirmed as the part hashes and are stored as such, so a later check
    // compares directly.
    if (ok) emule_file_set_part_hashes(f, c->computed, parts * 16);
    // The flags are cleared before the verdicts, so after a failure a new judgement waits for a
    // fresh digest of every part.
    std::memset(c->have, 0, parts);
    // A verdict can fail the task, which ends the loop. Parts that have already passed are left
    // alone.
    for (u32 i = 0; i < parts && !f->task->hdr.error; ++i)
        if (!bit(f, i)) part_result(c, i, ok);
}

// Hashes the bytes of the unit just read that lie inside the part; true when
// more units of the part follow.
bool hash_unit(emule_part_checker *c, u32 bytes) {
    emule_file *f = c->file;
    const u64 U = unit_bytes();
    // Clips the unit to the part. With 16384-byte units, unit 593 covers bytes 9715712 to 9732095:
    // its first 12288 bytes belong to part 0 and the other 4096 to part 1, so each part's digest
    // takes only its own share.
    u64 us = (u64)c->unit * U, ue = us + bytes;
    u64 ps = (u64)(u32)c->part * P, pe = min64(ps + P, f->size);
    u64 from = us > ps ? us : ps, to = ue < pe ? ue : pe;
    if (to > from) kx_md4_update(&c->md4, c->unit_buf + (from - us), (u32)(to - from));
    if (c->unit < c->last_unit) {
        ++c->unit;
        return true;
    }
    u8 digest[16];
    kx_md4_final(&c->md4, digest);
    u32 part = (u32)c->part;
    // The checker is set idle before the verdict, because the verdict can lead back to
    // emule_part_check_next, which starts nothing while a part is set.
    c->part = -1;
    if (!c->part_hashes) {
        judge_by_file_hash(c, part, digest);
        return false;
    }
    // A part without an entry in the hash block fails. The sum is done in 64 bits so that a large
    // part number cannot wrap.
    bool ok = (u64)(part + 1) * 16 <= c->part_hash_bytes &&
              std::memcmp(c->part_hashes + (size_t)part * 16, digest, 16) == 0;
    part_result(c, part, ok);
    return false;
}

void on_unit_read(fm_file *, void *user, range_buffer *, i32 code, u32 bytes) {
    emule_part_checker *c = static_cast<emule_part_checker *>(user);
    // Cleared first, since emule_part_check_next starts nothing while a read is marked as queued.
    c->read_queued = 0;
    // The check ended while the read was under way, so its bytes are dropped.
    if (c->part < 0) return;
    if (code == 6248) {
        // The file is closing: the check ends here.
        c->part = -1;
        return;
    }
    if (code != 0) return retry_after(c, EMULE_UNREADABLE_RETRY_MS);
    if (hash_unit(c, bytes))
        read_units(c);
    else
        emule_part_check_next(c);
}

void read_units(emule_part_checker *c) {
    emule_file *f = c->file;
    const u64 U = unit_bytes();
    // Loops as long as reads are answered at once. It leaves when the part is done, when a read is
    // queued and on_unit_read carries on, or when a timer is set and on_retry does.
    while (c->part >= 0) {
        u64 left = f->size - (u64)c->unit * U;
        // A read from the file reads data_len bytes; a copy from memory sets it.
        u32 want = (u32)min64(U, left);
        // The request and its buffer live in the checker because a queued read is still using them
        // after this function has returned. The last unit of the file asks only for the bytes that
        // are left.
        c->request = range_buffer{range{c->unit, 1}, want, (u32)U, c->unit_buf};
        i32 rc = file_info_read_data(&f->fi, &c->request, on_unit_read, c);
        if (rc == 0) {
            if (!hash_unit(c, c->request.data_len)) return emule_part_check_next(c);
            continue;
        }
        if (rc == FILE_INFO_READ_QUEUED) {
            c->read_queued = 1;
            return;
        }
        // Data on its way to the disk gets its own delay; every other failure waits for the
        // unreadable one.
        return retry_after(c, rc == FILE_INFO_DATA_ON_ITS_WAY ? EMULE_READ_RETRY_MS
                                                              : EMULE_UNREADABLE_RETRY_MS);
    }
}

void queue_part(emule_part_checker *c, u32 part) {
    // A part is queued once at most: not when it has passed, is being hashed now or is already
    // waiting. The list holds the part number itself in place of a pointer, so its items are not
    // freed.
    if (bit(c->file, part) || c->part == (i32)part) return;
    for (kx_list_node *n = c->pending.head.next; n != &c->pending.head; n = n->next)
        if ((u32)reinterpret_cast<uintptr_t>(n->item) == part) return;
    kx_list_push_back(&c->pending, reinterpret_cast<void *>((uintptr_t)part));
}

// The parts a byte span touches.
void parts_of(const emule_file *f, const range *r, u32 *first, u32 *last) {
    const u64 U = unit_bytes();
    u64 start = (u64)r->index * U;
    // The end is exclusive, hence end - 1 below: a span ending at byte 9728000 touches part 0
    // only. A span with no bytes inside the file gives last equal to first.
    u64 end = min64(range_end(r) * U, f->size);
    *first = (u32)(start / P);
    *last = end > start ? (u32)((end - 1) / P) : *first;
}

void part_result(emule_part_checker *c, u32 part, bool ok) {
    emule_file *f = c->file;
    const u64 S = f->size;
    // Whole units, including those shared with a neighbouring part at either edge.
    range ur = emule_part_unit_range(S, part);
    if (!ok) {
        kx_list suppliers;
        kx_list_init(&suppliers);
        res_range_map_find_resources(&f->res_ranges, &ur, &suppliers);
        // Failed bytes are charged to a resource only when it is the sole supplier found, and they
        // are counted in whole units.
        if (kx_list_size(&suppliers) == 1) {
            resource *res = static_cast<resource *>(suppliers.head.next->item);
            file_info_add_failed_bytes(&f->fi, res, (u32)((u64)ur.num * unit_bytes()));
            // A resource is the suspect only when it supplied all of the part.
            if (!res_range_map_contains(&f->res_ranges, res, &ur)) kx_list_clear(&suppliers);
        }
        i32 rc = correct_manager_add_error_block(&f->correct, &ur, &suppliers);
        kx_list_clear(&suppliers);
        // Giving up on a part fails the task unless the file record tolerates the bad range, in
        // which case the part goes on below as if it had passed.
        if (rc == CORRECT_GIVE_UP && !file_info_tolerate_bad_range(&f->fi, &ur)) {
            emule_task_fail(f->task, EMULE_ERR_PART_GIVEN_UP);
            return;
        }
        if (rc != CORRECT_GIVE_UP) {
            // Fetched again: its data goes and its units go back to the window.
            file_info_discard_range(&f->fi, &ur);
            range_list_delete(&f->taken, &ur, nullptr, nullptr);
            range_list_add(&f->window, &ur, nullptr, nullptr);
            // The supplier record is dropped because the units will come anew; for
            // CORRECT_ORIGIN_ONLY it is kept.
            if (rc != CORRECT_ORIGIN_ONLY) res_range_map_remove_range(&f->res_ranges, &ur, nullptr);
            // The window has work again, and the dispatcher is asked to hand it out soon.
            if (f->task) dispatcher_dispatch_soon(&f->task->hdr.dispatcher);
            return;
        }
        // A media file keeps a range it cannot correct: it counts as checked.
        res_range_map_remove_range(&f->res_ranges, &ur, nullptr);
    }
    set_bit(f, part);
    u64 start = (u64)part * P, end = min64(start + P, S);
    // A unit across a part boundary depends on both parts, so the span is widened over neighbours
    // that have passed before it is turned into units. With 16384-byte units, unit 593 holds bytes
    // of parts 0 and 1 and needs both.
    if (part > 0 && bit(f, part - 1)) start -= P;
    if (part + 1 < part_count(f) && bit(f, part + 1)) end = min64(end + P, S);
    range vr{};
    range_from_bytes_inner(&vr, start, end - start, S);
    if (vr.num) file_info_add_verified_range(&f->fi, &vr);
    // The part is settled: nobody has to be blamed for it any more, and it stops being an error
    // block.
    res_range_map_remove_range(&f->res_ranges, &ur, nullptr);
    correct_manager_remove_error_block(&f->correct, &ur);
    file_info_queue_block_checks(&f->fi);
}

// ---- the file at the target ----

struct target_reader {
    // Open from begin to end; emule_target_check_end closes it.
    kx_file_handle h;
    // pos is the next byte to read and runs from 0 to size.
    u64 size, pos;
    u8 hash[16];
    // Running digest of the part that pos is in, restarted at each part's end.
    kx_md4_ctx part;
    // Digests of the finished parts, 16 bytes each in file order.
    std::string parts;
    std::vector<u8> buf;
};

} // namespace

// ---- module ----

i32 emule_file_module_init() {
    // The operations come first and the owner lookups only after they were built. Stopping goes
    // the other way: lookups are removed before the operations.
    dm_interface_set_emule_data_ops(&k_data_ops);
    i32 rc = dm_interface_build_emule_ops(&k_data_ops);
    if (rc != 0) return rc;
    pipe_set_owner_task_getter(DM_KIND_EMULE, pipe_owner_as_task);
    pipe_set_owner_task_getter(DM_KIND_EMULE_SECOND, pipe_owner_as_task);
    return 0;
}

void emule_file_module_uninit() {
    pipe_set_owner_task_getter(DM_KIND_EMULE, nullptr);
    pipe_set_owner_task_getter(DM_KIND_EMULE_SECOND, nullptr);
    dm_interface_set_emule_data_ops(nullptr);
    dm_interface_build_emule_ops(nullptr);
}

// ---- life ----

i32 emule_file_create(emule_file *f, emule_task *task, const ed2k_link *link, const char *name,
                      const char *directory) {
    // Everything that emule_file_destroy releases is zeroed or initialised before the first return
    // below, so a create that failed can still be followed by destroy.
    std::memset(f, 0, sizeof *f);
    f->task = task;
    file_info_init(&f->fi, f);
    file_info_set_callbacks(&f->fi, &k_callbacks);
    file_info_set_block_verify(&f->fi, 0);
    range_list_init(&f->priority);
    range_list_init(&f->taken);
    range_list_init(&f->window);
    res_range_map_init(&f->res_ranges);
    correct_manager_init(&f->correct);
    i32 rc = emule_part_init(&f->checker, f);
    if (rc != 0) return rc;
    std::memcpy(f->ed2k_hash, link->hash, 16);
    f->size = link->size;
    kx_strncpy(f->target_name, name, ED2K_NAME_SIZE - 1);
    f->target_name[ED2K_NAME_SIZE - 1] = '\0';
    rc = file_info_set_paths(&f->fi, name, directory);
    // Data is gathered under the name with ".qv" added, and progress under that name with ".cfg"
    // added; the final name is kept in target_name.
    std::string work = std::string(name) + ".qv";
    if (rc == 0) rc = file_info_set_file_name(&f->fi, work.c_str());
    if (rc != 0) return DT_ERR_INVALID_FILE_NAME;
    file_info_mark_temp_name(&f->fi);
    rc = file_info_set_file_size(&f->fi, f->size);
    if (rc != 0) return rc;

    // The directory is joined to the name as it stands, so it must end in a separator.
    std::string target = std::string(directory) + name;
    u64 have = 0;
    u32 mtime = 0;
    // Only the size is compared here. The flag says that a file of this size is present, not that
    // its content matches.
    if (kx_fs_stat(target.c_str(), &have, &mtime) == 0 && have == f->size)
        f->complete_file_present = 1;
    std::string data = std::string(directory) + work, cfg = data + ".cfg";
    // Earlier progress is taken up only when both the data file and its progress file exist.
    if (kx_fs_exist(data.c_str()) && kx_fs_exist(cfg.c_str())) {
        if (!file_info_load_cfg(&f->fi, cfg.c_str()) || f->fi.file_size != f->size) {
            // Not this file's progress: nothing of it is taken or touched.
            return EMULE_ERR_TARGET_TAKEN;
        }
        // Blocks the progress file vouched for say nothing of ed2k parts.
        range_list_clear(&f->fi.verified);
    }
    // For an exact multiple this is one bit more than there are parts: 19456000 bytes have 2 parts
    // and get 3 bits, in one byte.
    f->part_bit_count = (u32)(f->size / P) + 1;
    rc = kx_malloc((f->part_bit_count + 7) / 8, reinterpret_cast<void **>(&f->part_bits));
    if (rc != 0 || !f->part_bits) return OUT_OF_MEMORY;
    std::memset(f->part_bits, 0, (f->part_bit_count + 7) / 8);
    // Must follow the loading of progress, since it leaves out units that are already received.
    fill_window(f);
    // A file below one part is its own part: its ed2k hash is the part hash.
    if (f->size < P) emule_file_set_part_hashes(f, f->ed2k_hash, 16);
    emule_part_queue_unverified(&f->checker);
    return 0;
}

void emule_file_close(emule_file *f) {
    // A second call does nothing. The flag also stops new data and new part checks from this
    // moment; the end of the close is reported through on_closed.
    if (f->close_pending) return;
    f->close_pending = 1;
    file_info_close(&f->fi);
}

void emule_file_destroy(emule_file *f) {
    // The checker goes first, so that its timer cannot fire into a file that is half taken apart.
    emule_part_uninit(&f->checker);
    correct_manager_clear(&f->correct);
    res_range_map_clear(&f->res_ranges);
    range_list_clear(&f->priority);
    range_list_clear(&f->taken);
    range_list_clear(&f->window);
    if (f->part_bits) kx_free(f->part_bits);
    f->part_bits = nullptr;
    file_info_uninit(&f->fi);
}

// f is the user pointer behind each callback, so it must outlive the dispatcher's use of these
// operations.
void emule_file_fill_dispatcher_ops(emule_file *f, dispatcher_ops *ops) {
    *ops = dispatcher_ops{disp_size,       disp_zero,   disp_is_origin, disp_priority,
                          disp_uncomplete, disp_errors, disp_zero,      f};
}

void emule_file_set_ids(emule_file *f, const u8 cid[20], const u8 gcid[20]) {
    std::memcpy(f->cid, cid, 20);
    std::memcpy(f->gcid, gcid, 20);
    f->ids_known = 1;
    file_info_set_cid(&f->fi, cid);
    file_info_set_gcid(&f->fi, gcid);
    // Block hashing serves to find the content ids, and these are now known.
    file_info_set_block_hashing(&f->fi, 0);
}

u32 emule_part_hashes_match(const u8 *hashes, u32 count, u64 size, const u8 hash[16]) {
    u32 parts = ed2k_part_count(size);
    if (!hashes || size == 0) return 0;
    // Below one part the file's hash is the part's own digest. A file of exactly 9728000 bytes
    // already takes the route below, where the part digests are hashed once more.
    if (size < P) return count == 1 && std::memcmp(hashes, hash, 16) == 0;
    kx_md4_ctx empty;
    u8 empty_hash[16];
    kx_md4_init(&empty);
    kx_md4_final(&empty, empty_hash);
    // Hashes the first n part digests, on request followed by the MD4 of no data, and compares the
    // result with the file's hash.
    auto root_is = [&](u32 n, bool with_empty) {
        kx_md4_ctx ctx;
        u8 digest[16];
        kx_md4_init(&ctx);
        kx_md4_update(&ctx, hashes, n * 16);
        if (with_empty) kx_md4_update(&ctx, empty_hash, 16);
        kx_md4_final(&ctx, digest);
        return std::memcmp(digest, hash, 16) == 0;
    };
    // For a whole number of parts both forms of the root are accepted. With 19456000 bytes and 2
    // digests, MD4 is tried over 32 bytes and then over 48, the empty digest added; 3 digests are
    // accepted only when the third is the empty one.
    if (count == parts) return root_is(count, false) || (size % P == 0 && root_is(count, true));
    // A whole number of parts may come with the empty part's hash after them.
    if (size % P == 0 && count == parts + 1 &&
        std::memcmp(hashes + (size_t)parts * 16, empty_hash, 16) == 0)
        return root_is(count, false);
    return 0;
}

i32 emule_file_set_part_hashes(emule_file *f, const u8 *hashes, u32 bytes) {
    emule_part_checker *c = &f->checker;
    // The first set that matches is kept. The result is 1 when the hashes were taken, 0 when they
    // were ignored, or OUT_OF_MEMORY.
    if (c->part_hashes || !hashes || bytes == 0 || bytes % 16 != 0) return 0;
    // Hashes of another file would fail every part, or pass wrong data.
    if (!emule_part_hashes_match(hashes, bytes / 16, f->size, f->ed2k_hash)) return 0;
    void *mem = nullptr;
    // The checker keeps a copy of its own, which is why the computed digests or the file's own
    // hash can be passed in.
    if (kx_malloc(bytes, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    std::memcpy(mem, hashes, bytes);
    c->part_hashes = static_cast<u8 *>(mem);
    c->part_hash_bytes = bytes;
    emule_part_check_next(c);
    return 1;
}

void emule_file_set_hub_hash(emule_file *f, const u8 *hash, u32 len) {
    emule_part_checker *c = &f->checker;
    // Only the first hash of 20 bytes is kept; later ones change nothing.
    if (c->hub_hash_len || !hash || len != 20) return;
    std::memcpy(c->hub_hash, hash, 20);
    c->hub_hash_len = 20;
}

void emule_file_forget_resource(emule_file *f, resource *res) {
    // The corrector and the supplier map both refer to the resource, so this must run before the
    // resource goes away.
    correct_manager_forget_resource(&f->correct, res);
    res_range_map_remove_resource(&f->res_ranges, res);
}

void *emule_target_check_begin(const char *path, u64 size, const u8 hash[16]) {
    kx_file_handle h = KX_FILE_INVALID;
    u64 have = 0;
    if (kx_file_open_read(path, &h) != 0) return nullptr;
    // A wrong size is refused before anything is hashed. A non-null result must be given to
    // emule_target_check_end.
    if (kx_file_get_size(h, &have) != 0 || have != size) {
        kx_file_close(h);
        return nullptr;
    }
    target_reader *r = new target_reader{};
    r->h = h;
    r->size = size;
    std::memcpy(r->hash, hash, 16);
    kx_md4_init(&r->part);
    r->buf.resize(EMULE_TARGET_CHECK_CHUNK);
    return r;
}

i32 emule_target_check_step(void *handle) {
    target_reader *r = static_cast<target_reader *>(handle);
    // A chunk stops at the part's end, so a digest does not mix two parts: at position 9700000 the
    // end is 9728000 and at most 28000 bytes are read. The step returns 0 while more is to come, 1
    // for a match and -1 for a failed read or a mismatch.
    u64 part_end = min64((r->pos / P + 1) * P, r->size);
    u32 want = (u32)min64(EMULE_TARGET_CHECK_CHUNK, part_end - r->pos);
    u32 done = 0;
    if (kx_file_read(r->h, r->buf.data(), want, &done) != 0 || done != want) return -1;
    kx_md4_update(&r->part, r->buf.data(), done);
    r->pos += done;
    if (r->pos == part_end) {
        u8 digest[16];
        kx_md4_final(&r->part, digest);
        r->parts.append(reinterpret_cast<char *>(digest), 16);
        kx_md4_init(&r->part);
    }
    if (r->pos < r->size) return 0;
    return emule_part_hashes_match(reinterpret_cast<const u8 *>(r->parts.data()),
                                   (u32)(r->parts.size() / 16), r->size, r->hash)
               ? 1
               : -1;
}

void emule_target_check_end(void *handle) {
    target_reader *r = static_cast<target_reader *>(handle);
    if (!r) return;
    kx_file_close(r->h);
    delete r;
}

u32 emule_file_matches(const char *path, u64 size, const u8 hash[16]) {
    void *h = emule_target_check_begin(path, size, hash);
    if (!h) return 0;
    i32 rc = 0;
    // Runs all steps in one go, so the caller waits until the whole file has been read. Callers
    // that cannot wait drive the steps themselves.
    while ((rc = emule_target_check_step(h)) == 0) {
    }
    emule_target_check_end(h);
    return rc == 1 ? 1 : 0;
}

// ---- getters ----

u64 emule_file_get_file_size(emule_file *f) {
    return f->size;
}

i32 emule_file_get_gcid(emule_file *f, u8 out[20]) {
    // Gives only an id set through emule_file_set_ids; it computes nothing.
    if (!f->ids_known) return 0;
    std::memcpy(out, f->gcid, 20);
    return 1;
}

void emule_file_get_source_bytes(emule_file *f, u64 *server, u64 *peer, u64 *class105, u64 *cdn) {
    if (server) *server = f->server_bytes;
    if (peer) *peer = f->peer_bytes;
    if (class105) *class105 = f->class105_bytes;
    if (cdn) *cdn = f->cdn_bytes;
}

void emule_file_get_ed2k_hash(emule_file *f, u8 out[16]) {
    std::memcpy(out, f->ed2k_hash, 16);
}

// The block stays the checker's own and is valid until emule_part_uninit; the length is 0 when the
// pointer is null.
void emule_file_get_part_hashes(emule_file *f, u8 **hashes, u32 *length) {
    *hashes = f->checker.part_hashes;
    *length = f->checker.part_hashes ? f->checker.part_hash_bytes : 0;
}

void emule_file_get_hub_hash(emule_file *f, u8 **hash, u32 *length) {
    *hash = f->checker.hub_hash_len ? f->checker.hub_hash : nullptr;
    *length = f->checker.hub_hash_len;
}

i32 emule_file_get_cid(emule_file *f, u8 out[20]) {
    // Ids that were set come first, then the file record's own, and only then is the id computed.
    // A computed one is stored in the file record, so the next call need not repeat the work.
    if (f->ids_known) {
        std::memcpy(out, f->cid, 20);
        return 1;
    }
    if (file_info_get_cid(&f->fi, out)) return 1;
    i32 err = 0;
    if (!file_info_compute_cid(&f->fi, out, &err)) return 0;
    file_info_set_cid(&f->fi, out);
    return 1;
}

i32 emule_file_compute_gcid(emule_file *f, u8 out[20]) {
    // All blocks must be verified before the id is computed; otherwise the result is 0.
    return file_info_all_blocks_verified(&f->fi) && file_info_compute_gcid(&f->fi, out) ? 1 : 0;
}

u32 emule_file_get_block_size(emule_file *f) {
    return file_info_get_block_size(&f->fi);
}

i32 emule_file_get_block_hashes(emule_file *f, u32 *count, u8 **hashes) {
    // Count and pointer are given together or not at all. The hashes stay in the file record and
    // must not be freed by the caller.
    bool all = file_info_all_blocks_verified(&f->fi) != 0;
    *count = all ? file_info_get_block_count(&f->fi) : 0;
    *hashes = all ? const_cast<u8 *>(file_info_get_block_hashes(&f->fi)) : nullptr;
    return all ? 1 : 0;
}

u32 emule_file_part_checked(emule_file *f, u32 part) {
    return bit(f, part);
}

// ---- the part checker ----

range emule_part_unit_range(u64 size, u32 part) {
    // Part 1 of a large file with 16384-byte units runs from byte 9728000 to 19455999, which is
    // units 593 to 1187, so num is 595. A part beyond the end gives a range with num 0, which
    // callers test for.
    const u64 U = unit_bytes();
    u64 start = (u64)part * P;
    if (start >= size) return range{0, 0};
    u64 last_byte = min64(start + P, size) - 1;
    u32 first = (u32)(start / U), last = (u32)(last_byte / U);
    return range{first, last - first + 1};
}

i32 emule_part_init(emule_part_checker *c, emule_file *f) {
    std::memset(c, 0, sizeof *c);
    c->file = f;
    // -1 means that no part is being checked.
    c->part = -1;
    kx_list_init(&c->pending);
    void *mem = nullptr;
    if (kx_malloc((u32)unit_bytes(), &mem) != 0 || !mem) return OUT_OF_MEMORY;
    c->unit_buf = static_cast<u8 *>(mem);
    return 0;
}

void emule_part_uninit(emule_part_checker *c) {
    // The timer and the waiting entry go before the buffers, since a retry would read into them.
    // Pointers are cleared afterwards, so a second call frees nothing twice.
    if (c->retry_timer) kx_timer_cancel(c->retry_timer);
    c->retry_timer = 0;
    forget_waiting(c);
    kx_list_clear(&c->pending);
    if (c->unit_buf) kx_free(c->unit_buf);
    c->unit_buf = nullptr;
    if (c->part_hashes) kx_free(c->part_hashes);
    c->part_hashes = nullptr;
    c->part_hash_bytes = 0;
    if (c->computed) kx_free(c->computed);
    if (c->have) kx_free(c->have);
    c->computed = c->have = nullptr;
    c->part = -1;
}

void emule_part_queue_received(emule_part_checker *c, const range *r) {
    emule_file *f = c->file;
    u32 first = 0, last = 0;
    parts_of(f, r, &first, &last);
    // Each part the range touches is tried, because a unit at a boundary can complete two parts at
    // once. Only a part whose units have all been received is queued.
    for (u32 p = first; p <= last; ++p) {
        range ur = emule_part_unit_range(f->size, p);
        if (ur.num && range_list_is_include(file_info_get_received_ranges(&f->fi), &ur))
            queue_part(c, p);
    }
    emule_part_check_next(c);
}

void emule_part_queue_unverified(emule_part_checker *c) {
    emule_file *f = c->file;
    range_list *received = file_info_get_received_ranges(&f->fi);
    for (range_node *n = received->head; n; n = n->next) {
        range r{n->index, n->num};
        u32 first = 0, last = 0;
        parts_of(f, &r, &first, &last);
        for (u32 p = first; p <= last && p < ed2k_part_count(f->size); ++p) queue_part(c, p);
    }
    emule_part_check_next(c);
}

void emule_part_check_next(emule_part_checker *c) {
    emule_file *f = c->file;
    // One check at a time: nothing starts while a part is being hashed, a retry is due or a read
    // still uses the buffer. Queued parts simply wait for the next call.
    if (c->part >= 0 || c->retry_timer || c->read_queued) return;
    // Without an open file the pending list is left untouched, so parts can be queued before the
    // file is there.
    if (f->finishing || f->close_pending || !f->fi.fm_file) return;
    void *item = nullptr;
    while (kx_list_size(&c->pending) > 0 && kx_list_pop_front(&c->pending, &item) == 0) {
        u32 p = (u32)reinterpret_cast<uintptr_t>(item);
        // The part may have passed since it was queued.
        if (bit(f, p)) continue;
        range ur = emule_part_unit_range(f->size, p);
        if (!ur.num) continue;
        kx_md4_init(&c->md4);
        c->part = (i32)p;
        c->unit = ur.index;
        c->last_unit = ur.index + ur.num - 1;
        read_units(c);
        // Only one part is started here; whoever finishes it calls this function again for the
        // next.
        return;
    }
}
