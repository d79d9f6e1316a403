// The task store file. Records are found by walking their heads from the
// first record on; a record counts as intact when its head is plausible (a
// valid word of 0 or 1, a body that lies inside the file and whose length
// matches the lengths its task record gives) and its CRC matches the body.
// Every write keeps the CRC of an intact record current, so a mismatch means
// a torn append or damage. A plausible record whose CRC fails is still taken
// when no intact record begins inside it (an in-place rewrite torn by a
// crash damages only that record); otherwise it is a torn append that later
// records were written over, and the walk goes on at the intact record.
#include "taskmgr/ovk_task_store.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"

namespace {

enum : u32 {
    STORE_VERSION = 1,
    BODY_MAX = 64u << 20, // far beyond any task's record; a larger length is damage
    CID_SIZE = 20,
    CHECK_EVERY = 14,
    BACKUP_EVERY = 16,
};

struct store_state {
    char path[KX_TM_PATH_MAX];
    kx_file_handle fh;
    u32 last_access;
    u32 append_pos;
    u32 walk_pos;
    u32 deleted_seen;
    bool compaction_wanted;
    u32 check_calls;
    u32 backup_calls;
    u32 running_copy[OVK_STORE_RUNNING_COUNT];
    bool running_copy_valid;
};

store_state g = {{0}, KX_FILE_INVALID, 0, OVK_STORE_RECORDS, OVK_STORE_RECORDS, 0, false, 0, 0, {0}, false};
// Set while a compaction, backup or restore runs; any other access clears it
// and the job abandons itself.
std::atomic<bool> g_job{false};

u32 now_ms() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return ms;
}

void pause_ms(long ms) {
    timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// ---- little-endian fields through the byte cursor ----

u32 get_u32(const u8 *p) {
    u32 v = 0;
    i32 left = 4;
    kx_buf_get_u32(&p, &left, &v);
    return v;
}
u16 get_u16(const u8 *p) {
    u16 v = 0;
    i32 left = 2;
    kx_buf_get_u16(&p, &left, &v);
    return v;
}
void put_u32(u8 *p, u32 v) {
    i32 left = 4;
    kx_buf_put_u32(&p, &left, v);
}
void put_u16(u8 *p, u16 v) {
    i32 left = 2;
    kx_buf_put_u16(&p, &left, v);
}

// Where the pieces of a record lie, from its 80-byte image; positions count
// from the start of the body.
struct layout {
    u32 id, flags, type;
    u32 folder, name, address, referer, user, cid, index, files, count;
    u64 body;
    u32 folder_at() const { return OVK_RECORD_SIZE; }
    u32 name_at() const { return folder_at() + folder; }
    u32 address_at() const { return name_at() + name; }
    u32 referer_at() const { return address_at() + address; }
    u32 user_at() const { return referer_at() + referer; }
    u32 cid_at() const { return user_at() + user; }
    u32 index_at() const { return cid_at() + cid; }
    u32 files_at() const { return index_at() + index; }
};

layout layout_of(const u8 *rec) {
    layout l = {};
    l.id = get_u32(rec);
    l.flags = get_u32(rec + 4);
    l.type = l.flags & OVK_STORE_FLAG_TYPE_MASK;
    l.folder = rec[8];
    l.name = rec[9];
    u16 a = get_u16(rec + 10), r = get_u16(rec + 12);
    l.user = get_u32(rec + 16);
    if (l.type == OVK_TASK_TYPE_BT) {
        l.address = r; // the seed path
        l.count = a;
        l.index = 2u * a;
        l.files = OVK_BT_FILE_RECORD_SIZE * a;
    } else {
        l.address = a;
        l.referer = r;
        l.cid = (l.flags & OVK_STORE_FLAG_CID) ? (u32)CID_SIZE : 0u;
    }
    l.body = (u64)OVK_RECORD_SIZE + l.folder + l.name + l.address + l.referer + l.user + l.cid +
             l.index + l.files;
    return l;
}

u32 body_crc(const u8 *body, u32 len) {
    return kx_crc16_final(kx_crc16_update(0xFFFF, body, len));
}

// The change of a body's CRC when delta (n bytes) is XORed into it at some
// position with tail bytes after it: the CRC is linear, so this is the raw
// register over delta and the zeros of the tail.
u32 crc_delta(const u8 *delta, u32 n, u64 tail) {
    static const u8 zeros[4096] = {0};
    u32 c = kx_crc16_update(0, delta, n);
    while (tail > 0 && c != 0) {
        u32 step = tail < sizeof(zeros) ? (u32)tail : (u32)sizeof(zeros);
        c = kx_crc16_update(c, zeros, step);
        tail -= step;
    }
    return c & 0xFFFF;
}

// ---- the file ----

void cancel_job() {
    if (g_job.exchange(false)) pause_ms(5);
}

void close_file() {
    if (g.fh != KX_FILE_INVALID) {
        kx_tm_file_close(g.fh);
        g.fh = KX_FILE_INVALID;
    }
    g.last_access = now_ms();
}

i32 ensure_open() {
    g.last_access = now_ms();
    if (g.fh != KX_FILE_INVALID) return 0;
    if (g.path[0] == '\0') return -1;
    if (kx_tm_file_open(g.path, 0, &g.fh) != 0) {
        g.fh = KX_FILE_INVALID;
        return -1;
    }
    // The store keeps the cookies of address tasks for resuming: owner only,
    // also for a store an earlier version left readable by others.
    kx_file_make_private(g.fh);
    return 0;
}

// Every operation begins here.
i32 begin_op() {
    cancel_job();
    return ensure_open();
}

i32 read_at(u64 pos, void *buf, u32 len) {
    if (len == 0) return 0;
    u32 done = 0;
    i32 err = kx_tm_file_read_at(g.fh, buf, len, (u32)pos, (u32)(pos >> 32), &done);
    if (err) return err;
    return done == len ? 0 : INVALID_READ_SIZE;
}

i32 write_at(u64 pos, const void *buf, u32 len) {
    u32 done = 0;
    i32 err = kx_tm_file_write_at(g.fh, buf, len, (u32)pos, (u32)(pos >> 32), &done);
    if (err) return err;
    return done == len ? 0 : INVALID_WRITE_SIZE;
}

// A write that must be on the disk before the caller goes on.
i32 write_durable(u64 pos, const void *buf, u32 len) {
    i32 err = write_at(pos, buf, len);
    return err ? err : kx_file_sync(g.fh);
}

u64 file_size() {
    u64 size = 0;
    if (kx_tm_file_get_size(g.fh, &size) != 0 || size == ~(u64)0) return 0;
    return size;
}

// Appends go at the end of the file; a tail too short to hold a record head
// (the spare byte of a new store) is written over.
u32 append_position(u64 size) {
    if (size < (u64)OVK_STORE_RECORDS + OVK_RECORD_HEAD_SIZE) return OVK_STORE_RECORDS;
    return (u32)size;
}

void sibling_path(char *out, u32 size, const char *suffix) {
    kx_snprintf(out, size, "%s%s", g.path, suffix);
}

// ---- finding intact records ----

// True when bytes (avail of them, at file position pos) begin a plausible
// record head of a file of size bytes; *len its body length.
bool plausible(const u8 *bytes, u64 avail, u64 pos, u64 size, u32 *len) {
    if (avail < OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE) return false;
    u16 valid = get_u16(bytes);
    u32 body = get_u32(bytes + 4);
    if (valid > 1 || body < OVK_RECORD_SIZE || body > BODY_MAX) return false;
    if (pos + OVK_RECORD_HEAD_SIZE + body > size) return false;
    if (layout_of(bytes + OVK_RECORD_HEAD_SIZE).body != body) return false;
    *len = body;
    return true;
}

bool intact_in_memory(const u8 *bytes, u64 avail, u64 pos, u64 size) {
    u32 len = 0;
    if (!plausible(bytes, avail, pos, size, &len)) return false;
    if (avail < (u64)OVK_RECORD_HEAD_SIZE + len) return false;
    return body_crc(bytes + OVK_RECORD_HEAD_SIZE, len) == get_u16(bytes + 2);
}

// The bytes of the file from base to its end.
struct file_tail {
    u64 base, size;
    std::vector<u8> bytes;
    const u8 *at(u64 q) const { return bytes.data() + (q - base); }
};

bool load_tail(u64 base, u64 size, file_tail *t) {
    t->base = base;
    t->size = size;
    t->bytes.resize(base < size ? size - base : 0);
    return t->bytes.empty() || read_at(base, t->bytes.data(), (u32)t->bytes.size()) == 0;
}

// The first intact record that begins in [from, to); 0 when none.
u64 first_intact(const file_tail &t, u64 from, u64 to) {
    for (u64 q = from; q < to && q + OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE <= t.size; ++q)
        if (intact_in_memory(t.at(q), t.size - q, q, t.size)) return q;
    return 0;
}

// A record at q is taken when it is intact, or when its head is plausible
// and no intact record begins inside it: only its own bytes were damaged.
bool acceptable(const file_tail &t, u64 q) {
    u32 len = 0;
    if (!plausible(t.at(q), t.size - q, q, t.size, &len)) return false;
    if (body_crc(t.at(q) + OVK_RECORD_HEAD_SIZE, len) == get_u16(t.at(q) + 2)) return true;
    return first_intact(t, q + 1, q + OVK_RECORD_HEAD_SIZE + len) == 0;
}

// The first record at or after from that is taken; 0 when none.
u32 find_acceptable(u64 from, u64 size) {
    file_tail t;
    if (from >= size || !load_tail(from, size, &t)) return 0;
    for (u64 q = from; q + OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE <= size; ++q)
        if (acceptable(t, q)) return (u32)q;
    return 0;
}

struct walk_item {
    u32 offset;
    u32 body_len;
    bool live;
    std::vector<u8> bytes; // head and body
};

// The next record at or after *pos, skipping damaged bytes; false at the end
// of the file. *pos moves behind the record.
bool walk_next(u32 *pos, walk_item *item, u32 *damaged) {
    u64 size = file_size();
    while ((u64)*pos + OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE <= size) {
        u8 head[OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE];
        if (read_at(*pos, head, sizeof(head)) != 0) return false;
        u32 len = 0;
        if (plausible(head, sizeof(head), *pos, size, &len)) {
            item->bytes.resize((size_t)OVK_RECORD_HEAD_SIZE + len);
            if (read_at(*pos, item->bytes.data(), (u32)item->bytes.size()) != 0) return false;
            u64 end = (u64)*pos + OVK_RECORD_HEAD_SIZE + len;
            bool crc_ok = body_crc(item->bytes.data() + OVK_RECORD_HEAD_SIZE, len) == get_u16(head + 2);
            file_tail t;
            if (crc_ok || (load_tail(*pos, size, &t) && first_intact(t, (u64)*pos + 1, end) == 0)) {
                item->offset = *pos;
                item->body_len = len;
                item->live = get_u16(head) == 1;
                *pos = (u32)end;
                return true;
            }
        }
        // Damaged: go on at the next intact record.
        if (damaged) ++*damaged;
        u32 next = find_acceptable((u64)*pos + 1, size);
        if (next == 0) {
            *pos = (u32)(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
            return false;
        }
        *pos = next;
    }
    return false;
}

// Reads the head and the 80-byte record at offset and checks that it is a
// live record of id. INVALID_TASK otherwise.
i32 read_live_record(u32 offset, u32 id, u8 *head_and_record) {
    if (offset < OVK_STORE_RECORDS) return INVALID_TASK;
    if (read_at(offset, head_and_record, OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE) != 0)
        return INVALID_TASK;
    if (get_u16(head_and_record) != 1 || get_u32(head_and_record + OVK_RECORD_HEAD_SIZE) != id)
        return INVALID_TASK;
    return 0;
}

// ---- building records ----

void append_piece(std::vector<u8> &out, const void *data, u32 len) {
    const u8 *p = (const u8 *)data;
    out.insert(out.end(), p, p + len);
}

// The record image (head and body) of record and pieces; false when a piece
// with a length is missing.
bool build_image(const u8 *record, const ovk_store_pieces *p, std::vector<u8> &out) {
    layout l = layout_of(record);
    if (l.body > BODY_MAX) return false;
    struct piece {
        const void *data;
        u32 len;
    } pieces[] = {{p->folder, l.folder},   {p->name, l.name},   {p->address, l.address},
                  {p->referer, l.referer}, {p->user_data, l.user}, {p->cid, l.cid},
                  {p->index_array, l.index}, {p->file_records, l.files}};
    out.clear();
    out.resize(OVK_RECORD_HEAD_SIZE);
    append_piece(out, record, OVK_RECORD_SIZE);
    for (const piece &pc : pieces) {
        if (pc.len && !pc.data) return false;
        append_piece(out, pc.data, pc.len);
    }
    u32 body = (u32)(out.size() - OVK_RECORD_HEAD_SIZE);
    put_u16(out.data(), 1);
    put_u16(out.data() + 2, (u16)body_crc(out.data() + OVK_RECORD_HEAD_SIZE, body));
    put_u32(out.data() + 4, body);
    return true;
}

i32 append_image(const std::vector<u8> &image, u32 *offset) {
    u32 pos = g.append_pos;
    i32 err = write_durable(pos, image.data(), (u32)image.size());
    if (err) return err;
    g.append_pos = pos + (u32)image.size();
    *offset = pos;
    return 0;
}

i32 delete_at(u32 offset, u32 id) {
    u8 head[OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE];
    i32 err = read_live_record(offset, id, head);
    if (err) return err;
    const u8 zero[2] = {0, 0};
    return write_durable(offset, zero, sizeof(zero));
}

// Appends the new image, then marks the old copy deleted: a crash between
// the two leaves both live, and the load keeps the later one.
i32 replace_record(const std::vector<u8> &image, u32 *offset, u32 id) {
    u32 fresh = 0;
    i32 err = append_image(image, &fresh);
    if (err) return err;
    if (*offset) {
        err = delete_at(*offset, id);
        if (err) return err;
    }
    *offset = fresh;
    return 0;
}

// A new store written as one image beside the path and moved over it.
i32 make_new_store() {
    char tmp[KX_TM_PATH_MAX + 8];
    sibling_path(tmp, sizeof(tmp), ".tmp");
    if (kx_tm_file_exist(tmp)) kx_tm_file_delete(tmp);
    std::vector<u8> image(OVK_STORE_NEW_SIZE, 0);
    put_u16(image.data() + 2, STORE_VERSION);
    kx_file_handle fh = KX_FILE_INVALID;
    i32 err = kx_tm_file_open(tmp, 0, &fh);
    if (err) return err;
    kx_file_make_private(fh);
    u32 done = 0;
    err = kx_tm_file_write_at(fh, image.data(), (u32)image.size(), 0, 0, &done);
    if (!err && done != image.size()) err = INVALID_WRITE_SIZE;
    if (!err) err = kx_file_sync(fh);
    kx_tm_file_close(fh);
    if (!err) err = kx_fs_replace(tmp, g.path);
    if (err) kx_tm_file_delete(tmp);
    return err;
}

} // namespace

// ---- module ----

i32 ovk_store_init(const char *path) {
    if (!path || !path[0] || strnlen(path, KX_TM_PATH_MAX) >= KX_TM_PATH_MAX) return INVALID_ARGUMENT;
    ovk_store_uninit();
    g = store_state{{0}, KX_FILE_INVALID, now_ms(), OVK_STORE_RECORDS, OVK_STORE_RECORDS, 0, false, 0, 0, {0}, false};
    std::memcpy(g.path, path, strlen(path) + 1);
    return 0;
}

void ovk_store_uninit() {
    cancel_job();
    close_file();
}

i32 ovk_store_open() {
    cancel_job();
    close_file();
    g.append_pos = OVK_STORE_RECORDS;
    g.walk_pos = OVK_STORE_RECORDS;
    g.running_copy_valid = false;
    while (kx_tm_file_exist(g.path)) {
        if (ensure_open() != 0) return -1;
        u8 head[OVK_STORE_HEAD_SIZE];
        if (read_at(0, head, sizeof(head)) == 0 && get_u16(head + 2) == STORE_VERSION) {
            g.append_pos = append_position(file_size());
            return 0;
        }
        // Damaged head: set the store aside and take the backup, if any.
        close_file();
        char old[KX_TM_PATH_MAX + 8];
        sibling_path(old, sizeof(old), ".old");
        i32 err = kx_fs_replace(g.path, old);
        if (err) return err;
        if (!ovk_store_restore_backup()) break;
    }
    i32 err = make_new_store();
    if (err) return err;
    if (ensure_open() != 0) return -1;
    g.append_pos = OVK_STORE_RECORDS;
    return 0;
}

// ---- head ----

i32 ovk_store_read_last_id(u32 *out) {
    if (!out) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    u8 b[4];
    *out = read_at(OVK_STORE_LAST_ID_AT, b, 4) == 0 ? get_u32(b) : 0;
    return 0;
}

i32 ovk_store_write_last_id(u32 id) {
    if (begin_op()) return -1;
    u8 b[4];
    i32 err = read_at(OVK_STORE_LAST_ID_AT, b, 4);
    if (err) return err;
    put_u32(b, id);
    return write_durable(OVK_STORE_LAST_ID_AT, b, 4);
}

const u32 *ovk_store_read_running_ids() {
    static u32 ids[OVK_STORE_RUNNING_COUNT];
    if (begin_op()) return nullptr;
    u8 b[4 * OVK_STORE_RUNNING_COUNT];
    if (read_at(OVK_STORE_RUNNING_AT, b, sizeof(b)) != 0) return nullptr;
    for (u32 i = 0; i < OVK_STORE_RUNNING_COUNT; ++i)
        ids[i] = get_u32(b + 4 * i);
    return ids;
}

i32 ovk_store_write_running_ids(const u32 *ids) {
    if (!ids) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    u8 b[4 * OVK_STORE_RUNNING_COUNT];
    i32 err = read_at(OVK_STORE_RUNNING_AT, b, sizeof(b));
    if (err) return err;
    for (u32 i = 0; i < OVK_STORE_RUNNING_COUNT; ++i)
        put_u32(b + 4 * i, ids[i]);
    g.running_copy_valid = false;
    return write_durable(OVK_STORE_RUNNING_AT, b, sizeof(b));
}

u32 ovk_store_read_order_count() {
    if (begin_op()) return 0;
    u8 b[4];
    if (read_at(OVK_STORE_ORDER_COUNT_AT, b, 4) != 0) return 0;
    u32 count = get_u32(b);
    return count > OVK_STORE_ORDER_MAX ? 0 : count;
}

i32 ovk_store_read_order(u32 *ids, u32 bytes) {
    if (!ids || bytes > 4 * OVK_STORE_ORDER_MAX) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    std::vector<u8> b(bytes);
    i32 err = read_at(OVK_STORE_ORDER_AT, b.data(), bytes);
    if (err) return err;
    for (u32 i = 0; i + 4 <= bytes; i += 4)
        ids[i / 4] = get_u32(b.data() + i);
    return 0;
}

i32 ovk_store_write_order(u32 count, const u32 *ids) {
    if (count > OVK_STORE_ORDER_MAX) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    // The count and the ids lie side by side: one write keeps them together.
    std::vector<u8> b(4 + (ids ? 4 * (size_t)count : 0));
    put_u32(b.data(), count);
    for (u32 i = 0; ids && i < count; ++i)
        put_u32(b.data() + 4 + 4 * i, ids[i]);
    return write_durable(OVK_STORE_ORDER_COUNT_AT, b.data(), (u32)b.size());
}

// ---- records ----

i32 ovk_store_append_record(const u8 *record, const ovk_store_pieces *pieces, u32 *offset) {
    if (!record || !pieces || !offset) return INVALID_ARGUMENT;
    if (*offset) return 0;
    if (begin_op()) return -1;
    std::vector<u8> image;
    if (!build_image(record, pieces, image)) return INVALID_ARGUMENT;
    return append_image(image, offset);
}

i32 ovk_store_delete_record(u32 offset, u32 id) {
    if (begin_op()) return -1;
    return delete_at(offset, id);
}

i32 ovk_store_update_record(u32 offset, const u8 *record) {
    if (!record) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    u8 old[OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE];
    i32 err = read_live_record(offset, get_u32(record), old);
    if (err) return err;
    u32 body = get_u32(old + 4);
    if (body < OVK_RECORD_SIZE || layout_of(record).body != body) return INVALID_ARGUMENT;
    // CRC, length and record are contiguous: one write keeps them together.
    u8 out[2 + 4 + OVK_RECORD_SIZE];
    u8 delta[OVK_RECORD_SIZE];
    for (u32 i = 0; i < OVK_RECORD_SIZE; ++i)
        delta[i] = old[OVK_RECORD_HEAD_SIZE + i] ^ record[i];
    u32 crc = get_u16(old + 2) ^ crc_delta(delta, OVK_RECORD_SIZE, body - OVK_RECORD_SIZE);
    put_u16(out, (u16)crc);
    put_u32(out + 2, body);
    std::memcpy(out + 6, record, OVK_RECORD_SIZE);
    return write_durable((u64)offset + 2, out, sizeof(out));
}

i32 ovk_store_reappend_record(const u8 *record, const ovk_store_pieces *pieces, u32 *offset) {
    if (!record || !pieces || !offset) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    std::vector<u8> image;
    if (!build_image(record, pieces, image)) return INVALID_ARGUMENT;
    return replace_record(image, offset, get_u32(record));
}

namespace {

// Reads the whole stored body of the live record of id at offset.
i32 read_body(u32 offset, u32 id, std::vector<u8> &body) {
    u8 head[OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE];
    i32 err = read_live_record(offset, id, head);
    if (err) return err;
    u32 len = get_u32(head + 4);
    if (len < OVK_RECORD_SIZE || len > BODY_MAX || layout_of(head + OVK_RECORD_HEAD_SIZE).body != len)
        return INVALID_READ_SIZE;
    body.resize(len);
    return read_at((u64)offset + OVK_RECORD_HEAD_SIZE, body.data(), len);
}

// Appends record (the caller's current image) with the stored variable part,
// in which [at, at + old_len) is replaced by piece; then deletes the old copy.
i32 rewrite_spliced(u32 *offset, const u8 *record, u32 at, u32 old_len, const void *piece,
                    u32 len) {
    std::vector<u8> body;
    i32 err = read_body(*offset, get_u32(record), body);
    if (err) return err;
    if ((u64)at + old_len > body.size()) return INVALID_READ_SIZE;
    std::vector<u8> image(OVK_RECORD_HEAD_SIZE);
    append_piece(image, record, OVK_RECORD_SIZE);
    image.insert(image.end(), body.begin() + OVK_RECORD_SIZE, body.begin() + at);
    append_piece(image, piece, len);
    image.insert(image.end(), body.begin() + at + old_len, body.end());
    u32 n = (u32)(image.size() - OVK_RECORD_HEAD_SIZE);
    if (layout_of(record).body != n) return INVALID_ARGUMENT;
    put_u16(image.data(), 1);
    put_u16(image.data() + 2, (u16)body_crc(image.data() + OVK_RECORD_HEAD_SIZE, n));
    put_u32(image.data() + 4, n);
    return replace_record(image, offset, get_u32(record));
}

} // namespace

i32 ovk_store_rewrite_with_cid(u32 *offset, u8 *record, const u8 *cid) {
    if (!offset || !record || !cid) return INVALID_ARGUMENT;
    layout l = layout_of(record);
    if (l.type == OVK_TASK_TYPE_BT) return INVALID_TASK_TYPE;
    if (begin_op()) return -1;
    u8 next[OVK_RECORD_SIZE];
    std::memcpy(next, record, sizeof(next));
    put_u32(next + 4, l.flags | OVK_STORE_FLAG_CID);
    i32 err = rewrite_spliced(offset, next, l.cid_at(), l.cid, cid, CID_SIZE);
    if (err) return err;
    std::memcpy(record, next, sizeof(next));
    return 0;
}

i32 ovk_store_rewrite_with_name(u32 *offset, u8 *record, const char *name, u32 len) {
    if (!offset || !record || !name || len == 0 || len > 255) return INVALID_ARGUMENT;
    layout l = layout_of(record);
    if (begin_op()) return -1;
    u8 next[OVK_RECORD_SIZE];
    std::memcpy(next, record, sizeof(next));
    next[9] = (u8)len;
    put_u32(next + 4, l.flags | OVK_STORE_FLAG_NAME_FIXED);
    i32 err = rewrite_spliced(offset, next, l.name_at(), l.name, name, len);
    if (err) return err;
    std::memcpy(record, next, sizeof(next));
    return 0;
}

namespace {

// Reads len bytes of a piece at body position at into buf (size bytes) as a
// text; null when absent, too long or unreadable.
const char *read_text(u32 offset, u32 at, u32 len, char *buf, u32 size) {
    if (len == 0 || len >= size || offset < OVK_STORE_RECORDS) return nullptr;
    if (begin_op()) return nullptr;
    if (read_at((u64)offset + OVK_RECORD_HEAD_SIZE + at, buf, len) != 0) return nullptr;
    buf[len] = '\0';
    return buf;
}

} // namespace

const char *ovk_store_read_path(u32 offset, const u8 *record) {
    static char buf[256];
    if (!record) return nullptr;
    layout l = layout_of(record);
    return read_text(offset, l.folder_at(), l.folder, buf, sizeof(buf));
}

const char *ovk_store_read_name(u32 offset, const u8 *record) {
    static char buf[256];
    if (!record) return nullptr;
    layout l = layout_of(record);
    return read_text(offset, l.name_at(), l.name, buf, sizeof(buf));
}

const char *ovk_store_read_address(u32 offset, const u8 *record) {
    static char buf[512];
    if (!record) return nullptr;
    layout l = layout_of(record);
    if (l.type == OVK_TASK_TYPE_BT) return nullptr;
    return read_text(offset, l.address_at(), l.address, buf, sizeof(buf));
}

const char *ovk_store_read_seed_path(u32 offset, const u8 *record) {
    static char buf[512];
    if (!record) return nullptr;
    layout l = layout_of(record);
    if (l.type != OVK_TASK_TYPE_BT) return nullptr;
    return read_text(offset, l.address_at(), l.address, buf, sizeof(buf));
}

const char *ovk_store_read_referer(u32 offset, const u8 *record) {
    static char buf[512];
    if (!record) return nullptr;
    layout l = layout_of(record);
    if (!(l.flags & OVK_STORE_FLAG_REFERER)) return nullptr;
    return read_text(offset, l.referer_at(), l.referer, buf, sizeof(buf));
}

const u8 *ovk_store_read_cid(u32 offset, const u8 *record) {
    static u8 buf[CID_SIZE];
    if (!record || offset < OVK_STORE_RECORDS) return nullptr;
    layout l = layout_of(record);
    if (l.cid != CID_SIZE || begin_op()) return nullptr;
    if (read_at((u64)offset + OVK_RECORD_HEAD_SIZE + l.cid_at(), buf, CID_SIZE) != 0) return nullptr;
    return buf;
}

i32 ovk_store_read_user_data(u32 offset, const u8 *record, u8 *buf, u32 *len) {
    if (!record || !buf || !len || offset < OVK_STORE_RECORDS) return INVALID_ARGUMENT;
    layout l = layout_of(record);
    if (!(l.flags & OVK_STORE_FLAG_USER_DATA)) return INVALID_USER_DATA;
    if (*len < l.user) {
        *len = l.user;
        return NOT_ENOUGH_BUFFER;
    }
    if (begin_op()) return -1;
    i32 err = read_at((u64)offset + OVK_RECORD_HEAD_SIZE + l.user_at(), buf, l.user);
    if (err) return err;
    *len = l.user;
    return 0;
}

u16 *ovk_store_read_index_array(u32 offset, const u8 *record) {
    if (!record || offset < OVK_STORE_RECORDS) return nullptr;
    layout l = layout_of(record);
    if (l.type != OVK_TASK_TYPE_BT || l.count == 0 || begin_op()) return nullptr;
    std::vector<u8> raw(l.index);
    if (read_at((u64)offset + OVK_RECORD_HEAD_SIZE + l.index_at(), raw.data(), l.index) != 0)
        return nullptr;
    void *mem = nullptr;
    if (kx_malloc(l.index, &mem) != 0 || !mem) return nullptr;
    u16 *out = (u16 *)mem;
    for (u32 i = 0; i < l.count; ++i)
        out[i] = get_u16(raw.data() + 2 * i);
    return out;
}

void ovk_store_free_buffer(void *buf) {
    if (buf) kx_free(buf);
}

const u8 *ovk_store_read_file_record(u32 offset, const u8 *record, u32 n) {
    static u8 buf[OVK_BT_FILE_RECORD_SIZE];
    if (!record || offset < OVK_STORE_RECORDS) return nullptr;
    layout l = layout_of(record);
    if (l.type != OVK_TASK_TYPE_BT || n >= l.count || begin_op()) return nullptr;
    u64 at = (u64)offset + OVK_RECORD_HEAD_SIZE + l.files_at() + (u64)OVK_BT_FILE_RECORD_SIZE * n;
    if (read_at(at, buf, sizeof(buf)) != 0) return nullptr;
    return buf;
}

i32 ovk_store_write_file_record(u32 offset, const u8 *record, u32 n, const u8 *file_record) {
    if (!record || !file_record) return INVALID_ARGUMENT;
    layout l = layout_of(record);
    if (l.type != OVK_TASK_TYPE_BT || n >= l.count) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    u8 head[OVK_RECORD_HEAD_SIZE + OVK_RECORD_SIZE];
    i32 err = read_live_record(offset, l.id, head);
    if (err) return err;
    u32 body = get_u32(head + 4);
    u32 at = l.files_at() + OVK_BT_FILE_RECORD_SIZE * n;
    if (body != l.body) return INVALID_TASK;
    u64 pos = (u64)offset + OVK_RECORD_HEAD_SIZE + at;
    u8 old[OVK_BT_FILE_RECORD_SIZE];
    err = read_at(pos, old, sizeof(old));
    if (err) return err;
    for (u32 i = 0; i < OVK_BT_FILE_RECORD_SIZE; ++i)
        old[i] ^= file_record[i];
    u32 crc = get_u16(head + 2) ^ crc_delta(old, OVK_BT_FILE_RECORD_SIZE, body - at - OVK_BT_FILE_RECORD_SIZE);
    err = write_at(pos, file_record, OVK_BT_FILE_RECORD_SIZE);
    if (err) return err;
    u8 c[2];
    put_u16(c, (u16)crc);
    return write_durable((u64)offset + 2, c, sizeof(c));
}

// ---- the load's walk ----

i32 ovk_store_next_record(ovk_store_entry *out, bool auto_start) {
    if (!out) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    if (!g.running_copy_valid) {
        const u32 *ids = ovk_store_read_running_ids();
        if (ids)
            std::memcpy(g.running_copy, ids, sizeof(g.running_copy));
        else
            std::memset(g.running_copy, 0, sizeof(g.running_copy));
        g.running_copy_valid = true;
    }
    walk_item item;
    while (walk_next(&g.walk_pos, &item, nullptr)) {
        if (!item.live) {
            ++g.deleted_seen;
            continue;
        }
        u8 *rec = out->record;
        std::memcpy(rec, item.bytes.data() + OVK_RECORD_HEAD_SIZE, OVK_RECORD_SIZE);
        out->offset = item.offset;
        out->state_changed = false;
        out->schedule = false;
        u32 flags = get_u32(rec + 4) & ~(u32)OVK_STORE_FLAG_FULL;
        u32 state = (flags & OVK_STORE_FLAG_STATE_MASK) >> 4;
        u32 next = state;
        if (!(flags & OVK_STORE_FLAG_DELETED)) {
            if (state == OVK_TASK_WAITING || state == OVK_TASK_RUNNING) {
                next = auto_start ? OVK_TASK_WAITING : OVK_TASK_PAUSED;
                out->schedule = auto_start && state == OVK_TASK_RUNNING;
            } else if (state == OVK_TASK_PAUSED && auto_start) {
                u32 id = get_u32(rec);
                for (u32 running : g.running_copy) {
                    if (running != 0 && running == id) {
                        next = OVK_TASK_WAITING;
                        out->schedule = true;
                    }
                }
            }
        }
        out->state_changed = next != state;
        flags = (flags & ~(u32)OVK_STORE_FLAG_STATE_MASK) | (next << 4);
        put_u32(rec + 4, flags);
        return 1;
    }
    if (g.deleted_seen >= OVK_STORE_COMPACT_DELETED) g.compaction_wanted = true;
    g.deleted_seen = 0;
    return 0;
}

void ovk_store_rewind() {
    g.walk_pos = OVK_STORE_RECORDS;
    g.deleted_seen = 0;
}

// ---- maintenance ----

i32 ovk_store_check(u32 tasks_in_memory, ovk_store_offset_of_fn offset_of, void *ctx) {
    if (++g.check_calls < CHECK_EVERY) return 0;
    g.check_calls = 0;
    if (!offset_of) return INVALID_ARGUMENT;
    if (begin_op()) return -1;
    u32 pos = OVK_STORE_RECORDS, live = 0;
    walk_item item;
    while (walk_next(&pos, &item, nullptr)) {
        if (!item.live) continue;
        u32 id = get_u32(item.bytes.data() + OVK_RECORD_HEAD_SIZE);
        u32 at = offset_of(id, ctx);
        if (at == 0) return INVALID_TASK_ID;
        if (at != item.offset) return INVALID_TASK;
        ++live;
    }
    return live == tasks_in_memory ? 0 : INVALID_TASK;
}

void ovk_store_backup() {
    if (++g.backup_calls < BACKUP_EVERY) return;
    g.backup_calls = 0;
    if (g_job.load()) return;
    cancel_job();
    close_file();
    // The copy itself is not made: the store keeps no backup file.
}

bool ovk_store_restore_backup() {
    if (g_job.load()) return false;
    close_file();
    char bak[KX_TM_PATH_MAX + 8];
    sibling_path(bak, sizeof(bak), ".bak");
    if (!kx_tm_file_exist(bak)) return false;
    g_job.store(true);
    i32 err = kx_fs_replace(bak, g.path);
    g_job.store(false);
    if (err) return false;
    // The store is another file now: walk it again from the start.
    g.append_pos = OVK_STORE_RECORDS;
    g.walk_pos = OVK_STORE_RECORDS;
    g.running_copy_valid = false;
    if (ensure_open() == 0) g.append_pos = append_position(file_size());
    return true;
}

bool ovk_store_compaction_due() {
    return g.fh == KX_FILE_INVALID && (u32)(now_ms() - g.last_access) > OVK_STORE_COMPACT_IDLE_MS &&
           g.compaction_wanted && !g_job.load();
}

i32 ovk_store_compact() {
    cancel_job();
    if (ensure_open()) return -1;
    char tmp[KX_TM_PATH_MAX + 8];
    sibling_path(tmp, sizeof(tmp), ".tmp");
    if (kx_tm_file_exist(tmp) && kx_tm_file_delete(tmp) != 0) return -1;
    kx_file_handle out = KX_FILE_INVALID;
    i32 err = kx_tm_file_open(tmp, 0, &out);
    if (err) return err;
    kx_file_make_private(out);
    g_job.store(true);
    auto copy_to = [&](u64 pos, const void *data, u32 len) {
        u32 done = 0;
        i32 e = kx_tm_file_write_at(out, data, len, (u32)pos, (u32)(pos >> 32), &done);
        return e ? e : (done == len ? 0 : (i32)INVALID_WRITE_SIZE);
    };
    std::vector<u8> head(OVK_STORE_RECORDS);
    err = read_at(0, head.data(), OVK_STORE_RECORDS);
    if (!err) err = copy_to(0, head.data(), OVK_STORE_RECORDS);
    u64 dst = OVK_STORE_RECORDS;
    u32 pos = OVK_STORE_RECORDS;
    walk_item item;
    while (!err && walk_next(&pos, &item, nullptr)) {
        if (!g_job.load()) {
            err = -1; // another access came: give way
            break;
        }
        if (!item.live) continue;
        err = copy_to(dst, item.bytes.data(), (u32)item.bytes.size());
        dst += item.bytes.size();
    }
    if (!err && dst == OVK_STORE_RECORDS) err = copy_to(dst, "", 1); // a new store's spare byte
    if (!err) err = kx_file_sync(out);
    kx_tm_file_close(out);
    if (!err && !g_job.load()) err = -1;
    if (!err) {
        close_file();
        err = kx_fs_replace(tmp, g.path);
    }
    if (err) {
        kx_tm_file_delete(tmp);
    } else {
        g.compaction_wanted = false;
        g.walk_pos = OVK_STORE_RECORDS;
        g.append_pos = append_position(dst);
    }
    g_job.store(false);
    return err;
}

i32 ovk_store_close_idle(bool force) {
    if (g.fh == KX_FILE_INVALID) return 0;
    if (force) {
        cancel_job();
        close_file();
    } else if ((u32)(now_ms() - g.last_access) > OVK_STORE_IDLE_CLOSE_MS) {
        close_file();
    }
    return 0;
}

bool ovk_store_is_open() {
    return g.fh != KX_FILE_INVALID;
}

u32 ovk_store_append_position() {
    return g.append_pos;
}
