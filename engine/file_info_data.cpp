#include "engine/file_info_data.h"

#include <cstring>

#include "base/kx_digest.h"
#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "engine/data_buffer.h"
#include "engine/progress_file.h"

struct file_info_stale {
    range r;
    u32 seq; // batches numbered below this were handed over before the discard
};

namespace {

u64 unit_size() {
    return range_get_data_unit_size();
}

range_buffer *rb_of(const kx_list_node *n) {
    return static_cast<range_buffer *>(n->item);
}

u32 word_of(const kx_list_node *n) {
    return (u32)reinterpret_cast<uintptr_t>(n->item);
}

void *as_item(u32 v) {
    return reinterpret_cast<void *>((uintptr_t)v);
}

// Puts block b into the ascending check queue once.
i32 queue_check(file_info *fi, u32 b) {
    kx_list_node *at = fi->check_queue.head.next;
    while (at != &fi->check_queue.head && word_of(at) < b)
        at = at->next;
    if (at != &fi->check_queue.head && word_of(at) == b) return 0;
    return kx_list_insert(&fi->check_queue, as_item(b), at);
}

// Remembers r as discarded for the batches already at the file manager.
void mark_stale(file_info *fi, const range *r) {
    if (!fi->batches_out.count) return;
    void *p = nullptr;
    if (kx_malloc(sizeof(file_info_stale), &p) != 0 || !p) return;
    file_info_stale *s = static_cast<file_info_stale *>(p);
    s->r = *r;
    s->seq = fi->batch_seq;
    if (kx_list_push_back(&fi->stale_ranges, s) != 0) kx_free(s);
}

// Hashes block b from the buffered records in unit order. 0 with the digest,
// or 6148 when a unit of it is not in memory. Records wholly inside the
// block that add nothing (duplicates) are dropped with their buffers.
i32 hash_block_in_memory(file_info *fi, const range *br, u8 digest[20]) {
    kx_sha1_ctx ctx;
    kx_sha1_init(&ctx);
    const u64 U = unit_size();
    u64 next = br->index;
    const u64 end = range_end(br);
    u64 left = range_byte_length(br, fi->file_size);
    kx_list *l = &fi->receiver.buffers;
    for (kx_list_node *n = l->head.next; n != &l->head && left > 0;) {
        kx_list_node *following = n->next;
        range_buffer *rb = rb_of(n);
        u64 rb_end = range_end(&rb->range);
        if (rb_end <= next) {
            if (rb->range.index >= br->index && rb_end <= end && rb_end > br->index) {
                kx_list_erase(l, n);
                data_receiver_free_buffer(rb);
                data_receiver_free_range_buffer(rb);
            }
            n = following;
            continue;
        }
        if (rb->range.index > next) break; // a hole
        u64 offset = (next - rb->range.index) * U;
        if (offset >= rb->data_len) break;
        u64 take = (rb_end < end ? rb_end - next : end - next) * U;
        if (take > rb->data_len - offset) take = rb->data_len - offset;
        if (take > left) take = left;
        kx_sha1_update(&ctx, static_cast<u8 *>(rb->buffer) + offset, (u32)take);
        left -= take;
        next += (take + U - 1) / U;
        n = following;
    }
    if (left > 0) return FILE_INFO_BLOCK_INCOMPLETE;
    kx_sha1_final(&ctx, digest);
    return 0;
}

// Step 4 of storing: the block that holds r's first unit, when all of it is
// in memory, is checked there.
void check_block_in_memory(file_info *fi, const range *r) {
    if (!fi->file_size || !fi->units_per_block) return;
    u32 b = r->index / fi->units_per_block;
    if (b >= fi->blocks.block_count) return;
    range br = file_info_block_range(fi, b);
    if (!br.num || !range_list_is_include(&fi->receiver.buffered, &br)) return;
    if (range_list_is_include(&fi->tolerated, &br)) return;
    bool ok = true;
    if (fi->block_hashing) {
        u8 digest[20];
        if (hash_block_in_memory(fi, &br, digest) != 0) return;
        u8 *slot = fi->blocks.hashes + (size_t)b * FILE_INFO_HASH_SIZE;
        if (fi->hashes_given)
            ok = std::memcmp(slot, digest, 20) == 0;
        else
            std::memcpy(slot, digest, 20);
    }
    if (ok) {
        file_info_set_block_bit(fi, b, 1);
    } else {
        data_receiver_discard(&fi->receiver, &br);
        range_list_delete(&fi->receiver.received, &br, nullptr, nullptr);
        range_list_delete(&fi->receiver.buffered, &br, nullptr, nullptr);
    }
    file_info_block_checked(fi, b, ok ? 1 : 0);
}

// Moves the buffered records of wholly received blocks into out; then, when
// that left more than half of the buffered units in memory, all the rest.
i32 take_complete_blocks(file_info *fi, kx_list *out) {
    kx_list *l = &fi->receiver.buffers;
    u64 before = range_list_unit_count(&fi->receiver.buffered);
    for (kx_list_node *n = l->head.next; n != &l->head;) {
        kx_list_node *following = n->next;
        range_buffer *rb = rb_of(n);
        u32 b = fi->units_per_block ? rb->range.index / fi->units_per_block : 0;
        range br = file_info_block_range(fi, b);
        if (br.num && range_list_is_include(&fi->receiver.received, &br)) {
            i32 rc = range_list_delete(&fi->receiver.buffered, &rb->range, nullptr, nullptr);
            if (rc != 0) return rc;
            rc = kx_list_push_back(out, rb);
            if (rc != 0) return rc;
            kx_list_erase(l, n);
        }
        n = following;
    }
    if (range_list_unit_count(&fi->receiver.buffered) * 2 > before)
        return data_receiver_take_all(&fi->receiver, out);
    return 0;
}

void free_records(kx_list *batch) {
    data_receiver_clear_buffer_list(batch);
}

// The batch's record ranges that may be marked written: still received, and
// not discarded after the batch was handed over.
i32 mark_written(file_info *fi, kx_list *batch, u32 seq) {
    range_list add;
    range_list_init(&add);
    i32 rc = data_receiver_add_list_ranges(&add, batch);
    if (rc == 0) rc = range_list_intersect_with(&add, &fi->receiver.received);
    for (kx_list_node *n = fi->stale_ranges.head.next; rc == 0 && n != &fi->stale_ranges.head;
         n = n->next) {
        file_info_stale *s = static_cast<file_info_stale *>(n->item);
        if ((i32)(s->seq - seq) > 0) rc = range_list_delete(&add, &s->r, nullptr, nullptr);
    }
    if (rc == 0) rc = range_list_add_list(&fi->written, &add);
    range_list_clear(&add);
    return rc;
}

// Abandons the block being read back (its read still comes back).
void abandon_check(file_info *fi) {
    for (i32 &c : fi->check_blocks)
        c = -1;
}

bool in_check(const file_info *fi, u32 b) {
    for (i32 c : fi->check_blocks)
        if (c >= 0 && (u32)c == b) return true;
    return false;
}

} // namespace

void file_info_forget_stale(file_info *fi, u32 before) {
    kx_list *l = &fi->stale_ranges;
    for (kx_list_node *n = l->head.next; n != &l->head;) {
        kx_list_node *following = n->next;
        file_info_stale *s = static_cast<file_info_stale *>(n->item);
        if (before == 0xFFFFFFFFu || (i32)(s->seq - before) <= 0) {
            kx_list_erase(l, n);
            kx_free(s);
        }
        n = following;
    }
}

// ---- receiving ----

i32 file_info_put_data(file_info *fi, const range *r_in, void **buf, u32 len, u32 buf_size) {
    if (!fi || !r_in || !buf) return OUT_OF_MEMORY;
    range r = *r_in;
    const u64 U = unit_size();
    const u64 S = fi->file_size;
    u64 start = (u64)r.index * U;
    if (S) {
        if (start >= S) return FILE_INFO_NOTHING_USABLE; // nothing of it lies in the file
        if (start + len > S) {
            len = (u32)(S - start);
            r.num = (u32)((len + U - 1) / U);
        }
        if ((u64)len != (u64)r.num * U && start + len < S) {
            r.num = (u32)(len / U);
            len = (u32)(r.num * U);
        }
    }
    if (len == 0 || r.num == 0 || r.index == 0xFFFFFFFFu) return FILE_INFO_NOTHING_USABLE;
    i32 rc = file_info_take_unreceived(fi, &r, *buf, &len);
    if (rc != 0) return rc;
    return file_info_store_data(fi, &r, buf, len, buf_size);
}

i32 file_info_take_unreceived(const file_info *fi, range *r, void *buf, u32 *len) {
    const range_list *got = &fi->receiver.received;
    if (range_list_is_include(got, r)) return FILE_INFO_ALREADY_RECEIVED;
    if (!range_list_is_intersect(got, r)) return 0;
    // Units received before keep what they hold: their block may have passed
    // its check and gone to disk, where a second copy written after them
    // would replace the checked bytes unseen. The first run of new units is
    // taken (moved to the buffer's start); the rest stays wanted. Not only a
    // leading run: a source that always sends the same stretch from the same
    // start would otherwise never fill the units behind a received one.
    u32 first = 0;
    range one{r->index, 1};
    while (first < r->num && range_list_is_include(got, &one)) {
        ++first;
        ++one.index;
    }
    if (first == r->num) return FILE_INFO_ALREADY_RECEIVED;
    u32 n = 0;
    while (first + n < r->num && !range_list_is_include(got, &one)) {
        ++n;
        ++one.index;
    }
    const u64 U = unit_size();
    const u64 skip = first * U;
    if (skip >= *len) return FILE_INFO_ALREADY_RECEIVED;
    // Up to r's end the bytes given (a short last unit stays short), else
    // whole units: the file goes on after them.
    u32 take = first + n == r->num ? (u32)(*len - skip) : (u32)(n * U);
    if (skip && buf) std::memmove(buf, static_cast<u8 *>(buf) + skip, take);
    r->index += first;
    r->num = n;
    *len = take;
    return 0;
}

i32 file_info_store_data(file_info *fi, const range *r, void **buf, u32 len, u32 buf_size) {
    i32 rc = data_receiver_put(&fi->receiver, r, *buf, len, buf_size);
    if (rc != 0) return rc;
    *buf = nullptr;
    if (!fi->fm_file) file_info_open_file(fi);
    check_block_in_memory(fi, r);
    file_info_flush(fi, 0);
    return 0;
}

i32 file_info_flush(file_info *fi, u32 force) {
    kx_list aside;
    kx_list_init(&aside);
    kx_list_splice(&aside, &fi->pending_writes);
    const u64 U = unit_size();
    const u64 S = fi->file_size;
    i32 rc = 0;
    if (force || !S || range_list_unit_count(&fi->receiver.received) * U >= S) {
        rc = data_receiver_take_all(&fi->receiver, &fi->pending_writes);
    } else if (range_list_unit_count(&fi->receiver.buffered) >= data_receiver_max_flush_unit_num()) {
        rc = take_complete_blocks(fi, &fi->pending_writes);
    }
    i32 mrc = data_receiver_merge_buffer_list(&fi->pending_writes, &aside);
    if (rc == 0) rc = mrc;
    if (rc != 0 || !fi->pending_writes.count) return rc;
    if (fi->fm_file && file_manager_is_opened(fi->fm_file)) {
        u32 seq = fi->batch_seq;
        rc = kx_list_push_back(&fi->batches_out, as_item(seq));
        if (rc != 0) return rc;
        rc = file_manager_write_buffers(fi->fm_file, &fi->pending_writes, file_info_on_write_done,
                                        fi);
        if (rc != 0) {
            kx_list_erase(&fi->batches_out, fi->batches_out.head.prev);
            return rc;
        }
        ++fi->batch_seq;
        return 0;
    }
    if (!fi->fm_file) file_info_open_file(fi);
    return 0;
}

// ---- completions ----

namespace {

void on_synced(fm_file *file, void *user, i32 code);

} // namespace

// Asks for a sync behind the writes queued now; the ranges written so far are
// named once it is done.
void file_info_save_cfg_synced(file_info *fi) {
    fm_file *f = fi->fm_file ? fi->fm_file : fi->closing_file;
    if (fi->sync_pending || !f) return;
    if (range_list_copy(&fi->written, &fi->sync_snapshot) != 0) return;
    fi->sync_pending = 1;
    fi->sync_save_seq = fi->cfg_save_seq;
    if (file_manager_sync(f, on_synced, fi) != 0) {
        fi->sync_pending = 0;
        range_list_clear(&fi->sync_snapshot);
    }
}

namespace {

bool save_due(file_info *fi) {
    if (fi->closing || (fi->file_size && file_info_get_written_size(fi) >= fi->file_size))
        return true;
    u32 now = 0;
    kx_get_tick_ms(&now);
    return (u32)(now - fi->cfg_saved_tick) >= file_info_cfg_save_interval();
}

// After a write: the progress file is saved when the last save is a while
// ago, when the record closes, or when every byte of the file is written;
// otherwise a later write or the close saves it. A crash in between costs
// the ranges written since, never names bytes that are not on disk.
void save_cfg_when_due(file_info *fi) {
    if ((u32)range_list_unit_count(&fi->written) != fi->cfg_saved_units && save_due(fi))
        file_info_save_cfg_synced(fi);
}

void on_synced(fm_file *, void *user, i32 code) {
    file_info *fi = static_cast<file_info *>(user);
    fi->sync_pending = 0;
    // Only what was written when the sync was asked for, and is still written
    // (a failed block check takes ranges away); not when a save made since
    // the sync was asked for already named a later state.
    if (code == 0 && fi->cfg_save_seq == fi->sync_save_seq &&
        range_list_intersect_with(&fi->sync_snapshot, &fi->written) == 0)
        progress_file_write(fi, &fi->sync_snapshot);
    const u64 named = range_list_unit_count(&fi->sync_snapshot);
    range_list_clear(&fi->sync_snapshot);
    // Writes that completed while it ran, at the close or the file's end. Not
    // again for the same state: a save that fails is not retried in a loop.
    if (code == 0 && range_list_unit_count(&fi->written) != named) save_cfg_when_due(fi);
}

} // namespace

i32 file_info_on_open_done(fm_file *, void *user, i32 code) {
    file_info *fi = static_cast<file_info *>(user);
    if (code == FM_CLOSED_OPENING) return code;
    if (code != 0) {
        if (!fi->closing && fi->callbacks.on_open_result)
            fi->callbacks.on_open_result(fi->user_data, fi,
                                         code == 3173 ? FILE_INFO_DISK_FULL : FILE_INFO_OPEN_FAILED);
        return code;
    }
    if (!fi->closing && fi->callbacks.on_open_result)
        fi->callbacks.on_open_result(fi->user_data, fi, 0);
    if (!fi->fm_file) return 0; // closed from the callback
    file_info_save_cfg(fi);
    if (fi->file_size && fi->block_size) file_manager_set_size(fi->fm_file, fi->file_size);
    if (fi->pending_writes.count)
        file_info_flush(fi, 0);
    else
        file_info_verify_next_block(fi);
    return 0;
}

void file_info_on_write_done(fm_file *, void *user, kx_list *batch, i32 code) {
    file_info *fi = static_cast<file_info *>(user);
    u32 seq = fi->batch_seq;
    void *item = nullptr;
    if (kx_list_pop_front(&fi->batches_out, &item) == 0) seq = (u32)reinterpret_cast<uintptr_t>(item);
    if (code == 0) {
        mark_written(fi, batch, seq);
        save_cfg_when_due(fi);
        if (!fi->closing && fi->file_size && fi->units_per_block) {
            for (kx_list_node *n = batch->head.next; n != &batch->head; n = n->next) {
                u32 b = rb_of(n)->range.index / fi->units_per_block;
                range br = file_info_block_range(fi, b);
                if (br.num && !file_info_block_bit(fi, b) &&
                    range_list_is_include(&fi->written, &br))
                    queue_check(fi, b);
            }
        }
    } else if (code != FM_BATCH_DROPPED) {
        file_info_report_status(fi, FILE_INFO_WRITE_FAILED);
    }
    free_records(batch);
    file_info_forget_stale(fi, fi->batches_out.count ? word_of(fi->batches_out.head.next)
                                                     : 0xFFFFFFFFu);
    if (code == 0) file_info_verify_next_block(fi);
}

// ---- block checks ----

u32 file_info_queue_block_checks(file_info *fi) {
    u32 queued = 0;
    if (fi->block_hashing) {
        for (u32 b = 0; b < fi->blocks.block_count; ++b) {
            if (file_info_block_bit(fi, b) || in_check(fi, b)) continue;
            range br = file_info_block_range(fi, b);
            if (br.num && range_list_is_include(&fi->written, &br) && queue_check(fi, b) == 0)
                queued = 1;
        }
    }
    if (!queued && file_info_is_complete(fi)) file_info_report_status(fi, 0);
    return queued;
}

i32 file_info_verify_next_block(file_info *fi) {
    if (!fi->block_hashing) {
        // Nothing is hashed or read back: a block passes once all of it is
        // written (else the file could never count as complete).
        for (u32 b = 0; b < fi->blocks.block_count; ++b) {
            range br = file_info_block_range(fi, b);
            if (file_info_block_bit(fi, b) || !br.num || !range_list_is_include(&fi->written, &br))
                continue;
            file_info_set_block_bit(fi, b, 1);
            file_info_block_checked(fi, b, 1);
        }
        if (file_info_is_complete(fi)) file_info_report_status(fi, 0);
        return 0;
    }
    if (!fi->check_queue.count && !file_info_queue_block_checks(fi)) return 0;
    if (fi->check_in_flight) return 0;
    for (i32 c : fi->check_blocks)
        if (c >= 0) return 0;
    if (!fi->fm_file || !file_manager_is_opened(fi->fm_file)) return 0;
    // While more of the file is still to come, blocks wait until a full
    // check's worth is queued: hashed side by side they cost the processor
    // far less than one by one. Once all of it is here (the last bytes may
    // stay in memory a while before they are written), every block queued
    // goes at once.
    if (fi->check_queue.count < FILE_INFO_CHECK_LANES && fi->file_size &&
        file_info_get_received_size(fi) < fi->file_size)
        return 0;
    // The file worker reads the blocks back and hashes them; the engine
    // thread only compares the digests.
    u32 picked[FILE_INFO_CHECK_LANES];
    fm_hash_range ranges[FILE_INFO_CHECK_LANES];
    u32 count = 0;
    while (count < FILE_INFO_CHECK_LANES && fi->check_queue.count) {
        void *item = nullptr;
        kx_list_pop_front(&fi->check_queue, &item);
        u32 b = (u32)reinterpret_cast<uintptr_t>(item);
        if (b >= fi->blocks.block_count) {
            for (u32 i = 0; i < count; ++i)
                queue_check(fi, picked[i]);
            return FILE_INFO_BAD_BLOCK_INDEX;
        }
        range br = file_info_block_range(fi, b);
        picked[count] = b;
        ranges[count].pos = range_unit_to_byte(br.index);
        ranges[count].len = (u32)range_byte_length(&br, fi->file_size);
        kx_sha1_init(&ranges[count].ctx);
        ++count;
    }
    for (u32 i = 0; i < FILE_INFO_CHECK_LANES; ++i)
        fi->check_blocks[i] = i < count ? (i32)picked[i] : -1;
    i32 rc = file_manager_hash(fi->fm_file, ranges, count, file_info_on_block_hashed, fi);
    if (rc != 0) {
        abandon_check(fi);
        for (u32 i = 0; i < count; ++i)
            queue_check(fi, picked[i]);
        if (rc == OUT_OF_MEMORY) file_info_report_status(fi, FILE_INFO_NO_CHECK_MEMORY);
        return rc;
    }
    fi->check_in_flight = 1;
    return 0;
}

void file_info_on_block_hashed(fm_file *, void *user, i32 code, const fm_hash_range *ranges,
                               u32 count) {
    file_info *fi = static_cast<file_info *>(user);
    if (fi->closing) {
        fi->check_in_flight = 0;
        abandon_check(fi);
        return;
    }
    if (code != 0 || !ranges) {
        fi->check_in_flight = 0;
        abandon_check(fi);
        file_info_report_status(fi, code ? code : FILE_INFO_STALE_READ);
        return;
    }
    // check_in_flight stays set while the results are applied, so nothing a
    // result's report does starts another check into these fields. A block
    // whose slot was cleared meanwhile (discarded, reverified) is skipped.
    i32 asked[FILE_INFO_CHECK_LANES];
    std::memcpy(asked, fi->check_blocks, sizeof(asked));
    for (u32 i = 0; i < count && i < FILE_INFO_CHECK_LANES; ++i) {
        if (asked[i] < 0 || fi->check_blocks[i] != asked[i] || fi->closing) continue;
        kx_sha1_ctx done = ranges[i].ctx;
        u8 digest[20];
        kx_sha1_final(&done, digest);
        u32 b = (u32)asked[i];
        fi->check_blocks[i] = -1;
        if (b >= fi->blocks.block_count) continue;
        bool ok = true;
        u8 *slot = fi->blocks.hashes + (size_t)b * FILE_INFO_HASH_SIZE;
        range br = file_info_block_range(fi, b);
        if (!fi->hashes_given)
            std::memcpy(slot, digest, 20);
        else if (!range_list_is_include(&fi->tolerated, &br))
            ok = std::memcmp(slot, digest, 20) == 0;
        if (ok) file_info_set_block_bit(fi, b, 1);
        file_info_block_checked(fi, b, ok ? 1 : 0);
    }
    fi->check_in_flight = 0;
    abandon_check(fi);
    if (!fi->closing) file_info_verify_next_block(fi);
}

void file_info_block_checked(file_info *fi, u32 block, u32 ok) {
    if (!fi->block_verify) return;
    range br = file_info_block_range(fi, block);
    if (!br.num) return;
    if (ok) {
        range_list_add(&fi->verified, &br, nullptr, nullptr);
    } else {
        range_list_delete(&fi->receiver.received, &br, nullptr, nullptr);
        range_list_delete(&fi->written, &br, nullptr, nullptr);
        range_list_delete(&fi->verified, &br, nullptr, nullptr);
    }
    if (!fi->closing && fi->callbacks.on_range_checked)
        fi->callbacks.on_range_checked(fi->user_data, fi, &br, ok);
}

void file_info_reverify_blocks(file_info *fi) {
    if (fi->reverified) return;
    fi->reverified = 1;
    kx_list_clear(&fi->check_queue);
    abandon_check(fi);
    file_info_clear_bitmap(fi);
    file_info_verify_next_block(fi);
}

void file_info_discard_range(file_info *fi, const range *r) {
    if (!r || !r->num) return;
    mark_stale(fi, r);
    range_list_delete(&fi->verified, r, nullptr, nullptr);
    range_list_delete(&fi->written, r, nullptr, nullptr);
    data_receiver_discard(&fi->receiver, r);
    range_list_delete(&fi->receiver.received, r, nullptr, nullptr);
    range_list_delete(&fi->receiver.buffered, r, nullptr, nullptr);
    if (fi->units_per_block) {
        u32 first = r->index / fi->units_per_block;
        u32 last = (u32)((range_end(r) - 1) / fi->units_per_block);
        for (u32 b = first; b <= last && b < fi->blocks.block_count; ++b)
            file_info_set_block_bit(fi, b, 0);
        // Only the blocks it touches leave a check in flight: the others'
        // bytes are as they were hashed.
        for (i32 &c : fi->check_blocks)
            if (c >= 0 && (u32)c >= first && (u32)c <= last) c = -1;
    }
    kx_list_clear(&fi->check_queue);
}

void file_info_reset_to_received(file_info *fi) {
    range_list_copy(&fi->receiver.received, &fi->written);
    range_list_clear(&fi->verified);
    data_receiver_keep_received(&fi->receiver);
    kx_list_clear(&fi->check_queue);
}

void file_info_clear_progress(file_info *fi) {
    range everything{0, 0xFFFFFFFFu};
    mark_stale(fi, &everything);
    range_list_clear(&fi->receiver.received);
    file_info_reset_to_received(fi);
}

// ---- reading stored data ----

i32 file_info_get_buffered_data(file_info *fi, range r, kx_list *out) {
    if (!fi || !out || !r.num) return -1;
    if (!range_list_is_intersect(&fi->receiver.buffered, &r)) return -1;
    u32 before = out->count;
    if (data_receiver_find(&fi->receiver, &r, out) != 0) return -1;
    return out->count > before ? 0 : -1;
}

i32 file_info_read_range(file_info *fi, range_buffer *request, fm_read_callback callback,
                         void *user) {
    if (!fi || !request || !callback || !fi->fm_file) return -1;
    if (!range_list_is_include(&fi->written, &request->range)) return -1;
    return file_manager_read(fi->fm_file, request, callback, user);
}

i32 file_info_read_data(file_info *fi, range_buffer *request, fm_read_callback callback,
                        void *user) {
    if (!fi || !request || !callback || !fi->fm_file) return -1;
    const range *r = &request->range;
    if (!range_list_is_include(&fi->receiver.received, r)) return -1;
    if (range_list_is_include(&fi->receiver.buffered, r)) {
        // The record that holds the request's first unit, read from there.
        kx_list *l = &fi->receiver.buffers;
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
            range_buffer *rb = rb_of(n);
            if (rb->range.index > r->index || range_end(&rb->range) <= r->index) continue;
            u64 offset = (u64)(r->index - rb->range.index) * unit_size();
            if (offset >= rb->data_len) continue;
            u32 n_bytes = rb->data_len - (u32)offset;
            if (n_bytes > request->buffer_size) n_bytes = request->buffer_size;
            std::memcpy(request->buffer, static_cast<u8 *>(rb->buffer) + offset, n_bytes);
            request->data_len = n_bytes;
            return 0;
        }
    }
    if (range_list_is_include(&fi->written, r)) {
        i32 rc = file_info_read_range(fi, request, callback, user);
        return rc == 0 ? FILE_INFO_READ_QUEUED : rc;
    }
    return FILE_INFO_DATA_ON_ITS_WAY;
}
