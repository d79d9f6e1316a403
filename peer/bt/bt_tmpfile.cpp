/*
 * Moves single units between memory and slots of the data file, and keeps the lists that say which
 * unit lies where. Requests wait in a write and a read queue; pump opens the file on first need
 * and has at most one write and one read running. A finished write makes its unit stored, gives it
 * a slot and saves the range file, and each completion pumps again. Closing cuts running requests
 * loose by clearing their owner, so a late completion does not touch the store.
 */
#include "peer/bt/bt_tmpfile.h"

#include <cstring>
#include <string>

#include "base/kx_buf_cursor.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/file_manager.h"

// unit keeps the task's numbering while pump rewrites request->range into a slot; the completions
// rely on it to know which unit ended.
struct bt_tmpfile_op {
    u32 is_write;
    range unit;
    range_buffer *request; // reads: the caller's; writes: ours
    bt_tmpfile_write_done write_done;
    bt_tmpfile_read_done read_done;
    void *user;
    bt_tmpfile *owner; // null once the store is closed
};

namespace {

// The parts are joined without a separator, so the directory has to end in one: "d/" + "ab" +
// ".cfg" gives "d/ab.cfg".
std::string path_of(const bt_tmpfile *t, const char *suffix) {
    return std::string(t->directory) + t->name + suffix;
}

// One {first, count} pair: a count of 0 or a run past unit 2^32 - 1 is damage.
bool read_range(const u8 **pos, i32 *left, range *out) {
    u32 first = 0, count = 0;
    if (kx_buf_get_u32(pos, left, &first) != 0 || kx_buf_get_u32(pos, left, &count) != 0)
        return false;
    // Summed in 64 bits so the end cannot wrap: first 4294967294 with count 1 passes, first
    // 4294967295 with count 1 is refused.
    if (count == 0 || (u64)first + count > 0xFFFFFFFFull) return false;
    *out = range{first, count};
    return true;
}

// A list of ranges whose count is bounded by the bytes left.
bool read_list(const u8 **pos, i32 *left, range_list *out) {
    u32 n = 0;
    // Each range takes 8 bytes, so 3 ranges need 24. The product is 64 bits wide because a count
    // of 0x20000000 would wrap to 0 in 32.
    if (kx_buf_get_u32(pos, left, &n) != 0 || (u64)n * 8 > (u64)*left) return false;
    for (u32 i = 0; i < n; ++i) {
        range r{};
        if (!read_range(pos, left, &r) || range_list_add(out, &r, nullptr, nullptr) != 0)
            return false;
    }
    return true;
}

// Empties the store before answering, so a parse that gives up halfway leaves no partly read lists
// or slots behind.
i32 damaged(bt_tmpfile *t) {
    bt_tmpfile_clear(t);
    return BT_TMPFILE_DAMAGED;
}

// A write owns its record and buffer, and both go with it; a read's request belongs to the caller
// and is left alone. A write whose request is already null loses just the op.
void free_op(bt_tmpfile_op *op) {
    if (op->is_write && op->request) {
        data_receiver_free_buffer(op->request);
        data_receiver_free_range_buffer(op->request);
    }
    kx_free(op);
}

void pump(bt_tmpfile *t);

i32 on_open(fm_file *, void *user, i32 code) {
    bt_tmpfile *t = static_cast<bt_tmpfile *>(user);
    // A close during the open has already set CLOSED; the late answer must not bring the store
    // back to life.
    if (t->file_state != BT_TMPFILE_OPENING) return 0;
    if (code != 0) {
        // The queued work cannot be done: each is told.
        t->file_state = BT_TMPFILE_CLOSED;
        void *item = nullptr;
        // The state is CLOSED before the first callback runs, so a callback that queues new work
        // is refused instead of refilling these lists.
        while (kx_list_pop_front(&t->write_queue, &item) == 0 && item) {
            bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(item);
            if (op->write_done) op->write_done(t, op->user, &op->unit, code);
            free_op(op);
        }
        while (kx_list_pop_front(&t->read_queue, &item) == 0 && item) {
            bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(item);
            if (op->read_done) op->read_done(t, op->user, op->request, code);
            free_op(op);
        }
        return 0;
    }
    t->file_state = BT_TMPFILE_OPEN;
    pump(t);
    return 0;
}

// Turns a finished write into a stored unit. The slot is recorded here and not in pump, so a
// failed write uses up no slot and the next new unit gets the same one.
void on_written(fm_file *, void *user, kx_list *batch, i32 code) {
    bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(user);
    // The file manager hands the records back; the op's record is among them.
    void *item = nullptr;
    while (kx_list_pop_front(batch, &item) == 0 && item)
        data_receiver_free_range_buffer(static_cast<range_buffer *>(item));
    // The record was freed with the batch; without this free_op would free it a second time.
    op->request = nullptr;
    bt_tmpfile *t = op->owner;
    if (!t) {
        free_op(op);
        return;
    }
    t->writing = nullptr;
    if (code == 0) {
        range_list_add(&t->stored, &op->unit, nullptr, nullptr);
        kx_set_node *node = nullptr;
        kx_map_find_node(&t->slots, kx_u32_key(op->unit.index), &node);
        // A new unit takes the slot pump wrote to: with the counter at 3 it gets slot 3 and the
        // counter becomes 4. The two agree because one write runs at a time. A unit written again
        // keeps its slot.
        if (node == &t->slots.set.nil) {
            kx_pair p{kx_u32_key(op->unit.index), kx_u32_key(t->slot_counter)};
            if (kx_map_insert(&t->slots, &p) == 0) ++t->slot_counter;
        }
    }
    // The callback gets a pointer into the op, so the op is freed after it.
    if (op->write_done) op->write_done(t, op->user, &op->unit, code);
    free_op(op);
    // Saved after the data is written, so the range file does not list a unit whose write is still
    // running.
    if (code == 0) bt_tmpfile_save(t);
    pump(t);
}

void on_read(fm_file *, void *user, range_buffer *request, i32 code, u32 bytes) {
    bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(user);
    bt_tmpfile *t = op->owner;
    // Puts the task's unit back where pump had placed the slot, so the caller sees the range it
    // asked for.
    request->range = op->unit;
    // Fewer bytes than a whole unit count as a failure, even when the file manager reports
    // success.
    if (code == 0 && bytes < request->data_len) code = BT_TMPFILE_REFUSED;
    if (!t) {
        // Closed meanwhile: the request and its buffer are the caller's to
        // drop, through its callback.
        if (op->read_done) op->read_done(nullptr, op->user, request, FM_READ_DROPPED);
        kx_free(op);
        return;
    }
    // Cleared ahead of the callback, so a read queued from inside it can start at once.
    t->reading = nullptr;
    if (op->read_done) op->read_done(t, op->user, request, code);
    kx_free(op);
    pump(t);
}

// True when the file can be used now. Otherwise it starts the open if none was tried and answers
// false; on_open pumps again once the file is there.
bool open_file(bt_tmpfile *t) {
    if (t->file_state == BT_TMPFILE_OPEN) return true;
    if (t->file_state != BT_TMPFILE_NOT_OPEN) return false;
    kx_fs_mkdirs(t->directory);
    // Set before the create call, because on_open ignores an answer in any other state. A refused
    // create goes back to NOT_OPEN, so a later pump tries again.
    t->file_state = BT_TMPFILE_OPENING;
    if (file_manager_create_file(t->name, t->directory, 0, t, on_open, &t->file) != 0) {
        t->file = nullptr;
        t->file_state = BT_TMPFILE_NOT_OPEN;
    }
    return false;
}

void pump(bt_tmpfile *t) {
    // With nothing queued the file is not even created, so a store without requests leaves no data
    // file.
    if (kx_list_size(&t->write_queue) + kx_list_size(&t->read_queue) == 0) return;
    if (!open_file(t)) return;
    void *item = nullptr;
    if (!t->writing && kx_list_pop_front(&t->write_queue, &item) == 0 && item) {
        bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(item);
        i64 slot = bt_tmpfile_slot_of(t, op->unit.index);
        // A known unit goes over its old slot, a new one to the end. With the counter at 5, slot 2
        // keeps the file at 5 units, while a new unit gets slot 5 and makes it 6. The size
        // therefore covers each slot in use.
        u32 s = slot >= 0 ? (u32)slot : t->slot_counter;
        u64 size = (u64)(s >= t->slot_counter ? s + 1 : t->slot_counter) * t->unit_size;
        file_manager_set_size(t->file, size);
        // From here the request speaks of slots in the file, not of task units.
        op->request->range = range{s, 1};
        kx_list batch;
        kx_list_init(&batch);
        kx_list_push_back(&batch, op->request);
        t->writing = op;
        if (file_manager_write_buffers(t->file, &batch, on_written, op) != 0) {
            t->writing = nullptr;
            // The refused record is still ours: the list lets go of it and free_op releases it
            // with its buffer.
            kx_list_clear(&batch);
            if (op->write_done) op->write_done(t, op->user, &op->unit, BT_TMPFILE_REFUSED);
            free_op(op);
        }
    }
    item = nullptr;
    if (!t->reading && kx_list_pop_front(&t->read_queue, &item) == 0 && item) {
        bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(item);
        i64 slot = bt_tmpfile_slot_of(t, op->unit.index);
        // Slot 0 is a mere filler for a unit without a slot; the test below refuses that read
        // before it reaches the file.
        op->request->range = range{slot >= 0 ? (u32)slot : 0, 1};
        op->request->data_len = t->unit_size;
        t->reading = op;
        if (slot < 0 || file_manager_read(t->file, op->request, on_read, op) != 0) {
            t->reading = nullptr;
            // The caller gets its request back with the unit in it, as on_read does.
            op->request->range = op->unit;
            if (op->read_done) op->read_done(t, op->user, op->request, BT_TMPFILE_REFUSED);
            kx_free(op);
        }
    }
}

i32 new_op(bt_tmpfile *t, bt_tmpfile_op **out) {
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(bt_tmpfile_op), &p);
    if (rc != 0) return rc;
    *out = static_cast<bt_tmpfile_op *>(p);
    **out = bt_tmpfile_op{};
    (*out)->owner = t;
    return 0;
}

} // namespace

// Lists, map and queues are set up before the lengths are checked, so the record can be cleared or
// closed even after 6152. An empty name is refused too.
i32 bt_tmpfile_init(bt_tmpfile *t, const char *directory, const char *name, u32 unit_size) {
    std::memset(t, 0, sizeof *t);
    range_list_init(&t->boundary);
    range_list_init(&t->stored);
    kx_map_init(&t->slots, kx_compare_u32_key);
    kx_list_init(&t->read_queue);
    kx_list_init(&t->write_queue);
    t->unit_size = unit_size;
    size_t dl = std::strlen(directory), nl = std::strlen(name);
    if (dl > BT_TMPFILE_DIR_MAX || nl > BT_TMPFILE_NAME_MAX || nl == 0) return 6152;
    std::memcpy(t->directory, directory, dl + 1);
    std::memcpy(t->name, name, nl + 1);
    return 0;
}

// Map and counter are reset together because the counter has to equal the number of slots. Queued
// requests and the file's state stay as they are.
void bt_tmpfile_clear(bt_tmpfile *t) {
    range_list_clear(&t->boundary);
    range_list_clear(&t->stored);
    kx_map_clear(&t->slots);
    t->slot_counter = 0;
}

// Checks each part before the next relies on it, and sets the slot counter last, once the records
// have proved to match the stored list.
i32 bt_tmpfile_parse(bt_tmpfile *t, const u8 *data, u32 len) {
    bt_tmpfile_clear(t);
    if (!data || len > 0x7FFFFFFFu) return damaged(t);
    const u8 *pos = data;
    i32 left = (i32)len;
    u32 version = 0, unit = 0;
    if (kx_buf_get_u32(&pos, &left, &version) != 0 || version != BT_RANGE_FILE_VERSION)
        return damaged(t);
    // Slots are found by multiplying with the unit size, so a file made with another size would
    // point at the wrong bytes.
    if (kx_buf_get_u32(&pos, &left, &unit) != 0 || unit != t->unit_size) return damaged(t);
    if (!read_list(&pos, &left, &t->boundary) || !read_list(&pos, &left, &t->stored))
        return damaged(t);
    // Stored units have to be boundary units, as queue_write ensures for new ones.
    if (!range_list_is_include_list(&t->boundary, &t->stored)) return damaged(t);
    u32 counter = 0, records = 0;
    if (kx_buf_get_u32(&pos, &left, &counter) != 0 || kx_buf_get_u32(&pos, &left, &records) != 0)
        return damaged(t);
    // A record is 12 bytes, so 10 records need 120. This bounds the bit table below and lets the
    // loop read its fields without checking each result.
    if (counter != records || (u64)records * 12 > (u64)left) return damaged(t);
    // Each slot may be named once: a bit per slot of the counter.
    std::string used((counter + 7) / 8, '\0');
    for (u32 i = 0; i < records; ++i) {
        u32 unit_index = 0, count = 0, slot = 0;
        kx_buf_get_u32(&pos, &left, &unit_index);
        kx_buf_get_u32(&pos, &left, &count);
        kx_buf_get_u32(&pos, &left, &slot);
        if (count != 1 || slot >= counter) return damaged(t);
        // Slot 10, for example, is bit 2 of byte 1. With as many records as slots and no slot
        // twice, each slot below the counter is taken exactly once.
        u8 bit = (u8)(1u << (slot % 8));
        if (used[slot / 8] & bit) return damaged(t);
        used[slot / 8] = (char)(used[slot / 8] | bit);
        // The writer keeps one record per stored unit and one slot per
        // record; a record of a unit that is not stored breaks that count.
        range r{unit_index, 1};
        if (!range_list_is_include(&t->stored, &r)) return damaged(t);
        kx_pair p{kx_u32_key(unit_index), kx_u32_key(slot)};
        if (kx_map_insert(&t->slots, &p) != 0) return damaged(t); // a unit named twice
    }
    // Each record names a different stored unit, so equal counts mean that no stored unit lacks a
    // slot.
    if (records != range_list_unit_count(&t->stored)) return damaged(t);
    t->slot_counter = counter;
    return 0;
}

i32 bt_tmpfile_image(const bt_tmpfile *t, u8 **out, u32 *len) {
    *out = nullptr;
    *len = 0;
    // Must match what is put below: 2 boundary ranges, 1 stored range and 3 slots give 8 + 20 + 12
    // + 8 + 36 = 84 bytes.
    u64 bytes = 8 + 4 + 8ull * t->boundary.node_count + 4 + 8ull * t->stored.node_count + 8 +
                12ull * t->slots.set.count;
    if (bytes > 0x7FFFFFFFull) return 1025;
    void *p = nullptr;
    i32 rc = kx_malloc((u32)bytes, &p);
    if (rc != 0) return rc;
    u8 *pos = static_cast<u8 *>(p);
    i32 left = (i32)bytes;
    kx_buf_put_u32(&pos, &left, BT_RANGE_FILE_VERSION);
    kx_buf_put_u32(&pos, &left, t->unit_size);
    for (const range_list *l : {&t->boundary, &t->stored}) {
        kx_buf_put_u32(&pos, &left, l->node_count);
        for (range_node *n = l->head; n; n = n->next) {
            kx_buf_put_u32(&pos, &left, n->index);
            kx_buf_put_u32(&pos, &left, n->num);
        }
    }
    kx_buf_put_u32(&pos, &left, t->slot_counter);
    kx_buf_put_u32(&pos, &left, t->slots.set.count);
    for (kx_set_node *n = t->slots.set.nil.left; n != &t->slots.set.nil;
         n = kx_set_next(&t->slots.set, n)) {
        const kx_pair *pair = static_cast<const kx_pair *>(n->element);
        kx_buf_put_u32(&pos, &left, (u32)reinterpret_cast<uintptr_t>(pair->key));
        // One unit per record; parse refuses any other count.
        kx_buf_put_u32(&pos, &left, 1);
        kx_buf_put_u32(&pos, &left, (u32)reinterpret_cast<uintptr_t>(pair->value));
    }
    *out = static_cast<u8 *>(p);
    *len = (u32)bytes;
    return 0;
}

i32 bt_tmpfile_load(bt_tmpfile *t) {
    bt_tmpfile_clear(t);
    std::string data = path_of(t, "");
    // Without a data file a leftover range file describes nothing, so the store starts empty and
    // this is no damage.
    if (!kx_fs_exist(data.c_str())) return 0;
    std::string cfg = path_of(t, ".cfg");
    kx_file_handle h{};
    if (kx_fs_open_read(cfg.c_str(), &h) != 0) return damaged(t);
    u64 size = 0;
    i32 rc = kx_file_get_size(h, &size);
    // A range file of a store of two pieces per file stays far below this.
    if (rc != 0 || size > (64u << 20)) {
        kx_file_close(h);
        return damaged(t);
    }
    std::string bytes((size_t)size, '\0');
    u32 done = 0;
    // An empty file skips the read and is then found damaged by parse, which misses the version.
    rc = size ? kx_file_read(h, bytes.data(), (u32)size, &done) : 0;
    kx_file_close(h);
    if (rc != 0 || done != size) return damaged(t);
    return bt_tmpfile_parse(t, reinterpret_cast<const u8 *>(bytes.data()), (u32)size);
}

i32 bt_tmpfile_save(bt_tmpfile *t) {
    u8 *image = nullptr;
    u32 len = 0;
    // The image is complete in memory before the disk is touched, so a failure here leaves the
    // previous range file as it was.
    i32 rc = bt_tmpfile_image(t, &image, &len);
    if (rc != 0) return rc;
    kx_fs_mkdirs(t->directory);
    rc = kx_fs_replace_private(path_of(t, ".cfg").c_str(), image, len);
    kx_free(image);
    return rc;
}

namespace {
// The path comes as its own string, null when the file is to be kept, so this late answer needs
// nothing from the store.
void on_closed(fm_file *, void *user, i32) {
    // The data file of a discarded store goes once its last write is done.
    std::string *path = static_cast<std::string *>(user);
    if (path) {
        kx_fs_delete(path->c_str());
        delete path;
    }
}
} // namespace

void bt_tmpfile_close(bt_tmpfile *t) {
    // Makes a second close harmless. The state alone is not enough: a failed open also sets CLOSED
    // but leaves the lists to be dealt with.
    if (t->file_state == BT_TMPFILE_CLOSED && !t->file && t->boundary.node_count == 0 &&
        t->slots.set.count == 0 && kx_list_size(&t->write_queue) == 0)
        return;
    void *item = nullptr;
    // Queued writes vanish without a callback; queued reads are reported with a null store, since
    // their requests have to go back to the caller.
    while (kx_list_pop_front(&t->write_queue, &item) == 0 && item)
        free_op(static_cast<bt_tmpfile_op *>(item));
    while (kx_list_pop_front(&t->read_queue, &item) == 0 && item) {
        bt_tmpfile_op *op = static_cast<bt_tmpfile_op *>(item);
        if (op->read_done) op->read_done(nullptr, op->user, op->request, FM_READ_DROPPED);
        kx_free(op);
    }
    // What is in flight comes back to a closed store: it only frees itself.
    if (t->writing) t->writing->owner = nullptr;
    if (t->reading) t->reading->owner = nullptr;
    t->writing = t->reading = nullptr;
    // Has to come before the clear at the end, which empties the lists the image is built from. A
    // write still running is not in them, so its unit counts as missing after the next load.
    if (t->discard) kx_fs_delete(path_of(t, ".cfg").c_str());
    else if (t->boundary.node_count || t->slots.set.count) bt_tmpfile_save(t);
    if (t->file) {
        std::string *path = t->discard ? new std::string(path_of(t, "")) : nullptr;
        file_manager_close(t->file, on_closed, path);
        t->file = nullptr;
    } else if (t->discard) {
        // The file is not open here, so it can be deleted without waiting for a close.
        kx_fs_delete(path_of(t, "").c_str());
    }
    t->file_state = BT_TMPFILE_CLOSED;
    bt_tmpfile_clear(t);
}

i32 bt_tmpfile_add_boundary(bt_tmpfile *t, const range *units) {
    return range_list_add(&t->boundary, units, nullptr, nullptr);
}

u32 bt_tmpfile_in_boundary(const bt_tmpfile *t, const range *units) {
    return range_list_is_include(&t->boundary, units);
}

u32 bt_tmpfile_in_stored(const bt_tmpfile *t, const range *units) {
    return range_list_is_include(&t->stored, units);
}

// With boundary units 10 to 13, 11 stored and 13 queued, the answer is 10 and 12. The first
// failing step ends the work and its code is returned.
i32 bt_tmpfile_missing_units(const bt_tmpfile *t, range_list *out) {
    range_list_clear(out);
    i32 rc = range_list_copy(&t->boundary, out);
    if (rc == 0) rc = range_list_delete_list(out, &t->stored);
    for (kx_list_node *n = t->write_queue.head.next; rc == 0 && n != &t->write_queue.head;
         n = n->next)
        rc = range_list_delete(out, &static_cast<bt_tmpfile_op *>(n->item)->unit, nullptr,
                               nullptr);
    // The running write has left the queue, so it is taken out separately or it would be fetched
    // again.
    if (rc == 0 && t->writing) rc = range_list_delete(out, &t->writing->unit, nullptr, nullptr);
    return rc;
}

i64 bt_tmpfile_slot_of(const bt_tmpfile *t, u32 unit) {
    kx_set_node *node = nullptr;
    kx_map_find_node(const_cast<kx_map *>(&t->slots), kx_u32_key(unit), &node);
    if (node == &t->slots.set.nil) return -1;
    // Goes through u32 before widening, so no slot can be mistaken for the -1 of an unknown unit.
    return (i64)(u32)reinterpret_cast<uintptr_t>(static_cast<kx_pair *>(node->element)->value);
}

// Until *data is set to null the buffer stays the caller's, so after any error the caller still
// has to free it. A 0 means queued, not written.
i32 bt_tmpfile_queue_write(bt_tmpfile *t, const range *unit, void **data, u32 len, u32 buf_size,
                           bt_tmpfile_write_done done, void *user) {
    if (unit->num != 1 || !bt_tmpfile_in_boundary(t, unit) || t->file_state == BT_TMPFILE_CLOSED)
        return BT_TMPFILE_REFUSED;
    bt_tmpfile_op *op = nullptr;
    i32 rc = new_op(t, &op);
    if (rc != 0) return rc;
    range_buffer *rb = nullptr;
    rc = data_receiver_alloc_range_buffer(&rb);
    if (rc != 0) {
        kx_free(op);
        return rc;
    }
    rb->range = *unit;
    rb->data_len = len;
    rb->buffer_size = buf_size;
    rb->buffer = *data;
    *data = nullptr;
    op->is_write = 1;
    op->unit = *unit;
    op->request = rb;
    op->write_done = done;
    op->user = user;
    kx_list_push_back(&t->write_queue, op);
    // The op has to be complete by now: pump may start it at once, and if the file manager refuses
    // it, done runs before this function returns.
    pump(t);
    return 0;
}

i32 bt_tmpfile_queue_read(bt_tmpfile *t, range_buffer *request, bt_tmpfile_read_done done,
                          void *user) {
    // pump asks for a whole unit whatever data_len says, so a smaller buffer would be overrun.
    if (request->range.num != 1 || !bt_tmpfile_in_stored(t, &request->range) ||
        request->buffer_size < t->unit_size || t->file_state == BT_TMPFILE_CLOSED)
        return BT_TMPFILE_REFUSED;
    bt_tmpfile_op *op = nullptr;
    i32 rc = new_op(t, &op);
    if (rc != 0) return rc;
    op->unit = request->range;
    op->request = request;
    op->read_done = done;
    op->user = user;
    kx_list_push_back(&t->read_queue, op);
    // Once queued, the outcome comes through done, possibly before this returns; the request must
    // stay alive until then.
    pump(t);
    return 0;
}
