#include "taskmgr/ovk_tree_store.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_tree.h"

namespace {

std::string g_path;
kx_file_handle g_fh = KX_FILE_INVALID;
u32 g_last_access = 0;
u32 g_append = OVK_TREE_STORE_HEAD;
u32 g_walk = OVK_TREE_STORE_HEAD;
u32 g_deleted = 0;
bool g_compact_wanted = false;
u32 g_check_calls = 0;

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

// Opens the store when closed and notes the access.
i32 use_file() {
    g_last_access = now_ms();
    if (g_fh != KX_FILE_INVALID) return 0;
    if (g_path.empty()) return -1;
    if (kx_tm_file_open(g_path.c_str(), 0, &g_fh) != 0) {
        g_fh = KX_FILE_INVALID;
        return -1;
    }
    return 0;
}

void close_file() {
    if (g_fh != KX_FILE_INVALID) kx_tm_file_close(g_fh);
    g_fh = KX_FILE_INVALID;
}

i32 read_at(u32 off, void *buf, u32 len, u32 *done) {
    *done = 0;
    i32 err = use_file();
    if (err == 0) err = kx_tm_file_read_at(g_fh, buf, len, off, 0, done);
    return err;
}

i32 write_at(u32 off, const void *buf, u32 len) {
    u32 done = 0;
    i32 err = use_file();
    if (err == 0) err = kx_tm_file_write_at(g_fh, buf, len, off, 0, &done);
    if (err == 0 && done != len) err = INVALID_WRITE_SIZE;
    return err;
}

// Reads exactly len bytes; a short read is INVALID_READ_SIZE.
i32 read_exact(u32 off, void *buf, u32 len) {
    u32 done = 0;
    i32 err = read_at(off, buf, len, &done);
    if (err == 0 && done != len) err = INVALID_READ_SIZE;
    return err;
}

// Replaces the store whole by bytes: ".tmp" written and synced, then moved over it.
i32 write_image(const std::vector<u8> &bytes) {
    close_file();
    std::string tmp = g_path + ".tmp";
    kx_tm_file_delete(tmp.c_str());
    kx_file_handle h = KX_FILE_INVALID;
    i32 err = kx_tm_file_open(tmp.c_str(), 0, &h);
    if (err != 0) return err;
    u32 done = 0;
    err = kx_tm_file_write_at(h, bytes.data(), (u32)bytes.size(), 0, 0, &done);
    if (err == 0 && done != bytes.size()) err = INVALID_WRITE_SIZE;
    if (err == 0) err = kx_file_sync(h);
    kx_tm_file_close(h);
    if (err == 0) err = kx_fs_replace(tmp.c_str(), g_path.c_str());
    if (err != 0) kx_tm_file_delete(tmp.c_str());
    return err;
}

void put_head(std::vector<u8> *out, u32 counter) {
    u8 head[OVK_TREE_STORE_HEAD];
    u8 *p = head;
    i32 left = sizeof head;
    kx_buf_put_u16(&p, &left, 0);
    kx_buf_put_u16(&p, &left, 1);
    kx_buf_put_u32(&p, &left, 0);
    kx_buf_put_u32(&p, &left, counter);
    out->insert(out->end(), head, head + sizeof head);
}

u32 link_id(const ovk_tree_node *n) {
    return n ? n->id : 0;
}

void link_ids(const ovk_tree_node *n, u32 ids[5]) {
    ids[0] = link_id(n->parent);
    ids[1] = link_id(n->prev);
    ids[2] = link_id(n->next);
    ids[3] = link_id(n->first_child);
    ids[4] = link_id(n->last_child);
}

// The 32 bytes from the id to the name length.
void put_fields(u8 **p, i32 *left, const ovk_tree_node *n) {
    u32 ids[5];
    link_ids(n, ids);
    kx_buf_put_u32(p, left, n->id);
    for (u32 id : ids) kx_buf_put_u32(p, left, id);
    kx_buf_put_u32(p, left, n->child_count);
    kx_buf_put_u32(p, left, n->data_len);
    kx_buf_put_u32(p, left, n->name_len);
}

// The record's CRC: the id, each present link, the count and the two
// lengths (4 bytes each), then the data and the name. *length := the length
// field's value.
u16 record_crc(u32 id, const u32 links[5], u32 child_count, const u8 *data, u32 data_len,
               const u8 *name, u32 name_len, u32 *length) {
    u32 crc = 0xFFFF, present = 0;
    u8 word[4];
    auto crc_word = [&](u32 v) {
        u8 *p = word;
        i32 left = 4;
        kx_buf_put_u32(&p, &left, v);
        crc = kx_crc16_update(crc, word, 4);
    };
    crc_word(id);
    for (u32 i = 0; i < 5; i++)
        if (links[i]) crc_word(links[i]), present++;
    crc_word(child_count);
    crc_word(data_len);
    crc_word(name_len);
    crc = kx_crc16_update(crc, data, data_len);
    crc = kx_crc16_update(crc, name, name_len);
    *length = 16 + 4 * present + data_len + name_len;
    return (u16)kx_crc16_final(crc);
}

// The whole record of a node: head, data, name. Every write of a record
// writes it whole, so that its CRC and length always match what it holds.
void put_record(std::vector<u8> *out, const ovk_tree_node *n) {
    u32 ids[5];
    link_ids(n, ids);
    u32 length = 0;
    u16 crc = record_crc(n->id, ids, n->child_count, n->data, n->data_len,
                         reinterpret_cast<const u8 *>(n->name), n->name_len, &length);
    u8 head[OVK_TREE_RECORD_HEAD];
    u8 *p = head;
    i32 left = sizeof head;
    kx_buf_put_u16(&p, &left, 1);
    kx_buf_put_u16(&p, &left, crc);
    kx_buf_put_u32(&p, &left, length);
    put_fields(&p, &left, n);
    out->insert(out->end(), head, head + sizeof head);
    if (n->data_len) out->insert(out->end(), n->data, n->data + n->data_len);
    if (n->name_len) out->insert(out->end(), n->name, n->name + n->name_len);
}

struct head_view {
    u16 valid, crc;
    u32 length, id, links[5], child_count, data_len, name_len;
};

void get_head(const u8 *buf, head_view *h) {
    const u8 *p = buf;
    i32 left = OVK_TREE_RECORD_HEAD;
    kx_buf_get_u16(&p, &left, &h->valid);
    kx_buf_get_u16(&p, &left, &h->crc);
    kx_buf_get_u32(&p, &left, &h->length);
    kx_buf_get_u32(&p, &left, &h->id);
    for (u32 &l : h->links) kx_buf_get_u32(&p, &left, &l);
    kx_buf_get_u32(&p, &left, &h->child_count);
    kx_buf_get_u32(&p, &left, &h->data_len);
    kx_buf_get_u32(&p, &left, &h->name_len);
}

// Reads the live head at offset and checks that it holds id.
i32 read_live_head(u32 offset, u32 id, u8 *buf) {
    if (offset < OVK_TREE_STORE_HEAD) return INVALID_NODE_ID;
    i32 err = read_exact(offset, buf, OVK_TREE_RECORD_HEAD);
    if (err != 0) return err;
    head_view h;
    get_head(buf, &h);
    return h.valid == 1 && h.id == id ? 0 : (i32)INVALID_NODE_ID;
}

// ---- finding records ----
//
// A record counts as intact when its head can be one (a valid word of 0 or
// 1, a node id, a name that fits, a body inside the file) and its length
// field and CRC match what it holds. A record whose head can be one but whose
// CRC fails is still taken when no intact record begins inside it: an
// in-place rewrite torn by a crash, or a store written before records kept
// their CRC current, damages nothing else. Otherwise its bytes are damage,
// and the walk goes on at the next record that is taken.

// The whole store file as bytes; empty when it cannot be read.
std::vector<u8> file_image() {
    std::vector<u8> bytes;
    u64 size = 0;
    if (use_file() != 0 || kx_tm_file_get_size(g_fh, &size) != 0 || size > 0xFFFFFFFFu)
        return bytes;
    bytes.resize((size_t)size);
    u32 done = 0;
    if (!bytes.empty() && (read_at(0, bytes.data(), (u32)size, &done) != 0 || done != size))
        bytes.clear();
    return bytes;
}

// True when the bytes at q begin a head that can be a record wholly inside
// the image; *h its fields.
bool plausible(const std::vector<u8> &img, u64 q, head_view *h) {
    if (q + OVK_TREE_RECORD_HEAD > img.size()) return false;
    get_head(img.data() + q, h);
    if (h->valid > 1 || h->id == 0 || h->name_len >= OVK_TREE_NAME_SIZE) return false;
    return q + OVK_TREE_RECORD_HEAD + (u64)h->data_len + h->name_len <= img.size();
}

u64 record_end(u64 q, const head_view &h) {
    return q + OVK_TREE_RECORD_HEAD + (u64)h.data_len + h.name_len;
}

bool crc_matches(const std::vector<u8> &img, u64 q, const head_view &h) {
    const u8 *data = img.data() + q + OVK_TREE_RECORD_HEAD;
    u32 length = 0;
    u16 crc = record_crc(h.id, h.links, h.child_count, data, h.data_len, data + h.data_len,
                         h.name_len, &length);
    return crc == h.crc && length == h.length;
}

bool intact(const std::vector<u8> &img, u64 q) {
    head_view h;
    return plausible(img, q, &h) && crc_matches(img, q, h);
}

// A record at q is taken when it is intact, or plausible with no intact
// record beginning inside it.
bool acceptable(const std::vector<u8> &img, u64 q, head_view *h) {
    if (!plausible(img, q, h)) return false;
    if (crc_matches(img, q, *h)) return true;
    u64 end = record_end(q, *h);
    for (u64 r = q + 1; r < end; ++r)
        if (intact(img, r)) return false;
    return true;
}

// The record taken at or after *pos: true with *at and *h, *pos behind it;
// false at the end of the image.
bool next_in_image(const std::vector<u8> &img, u64 *pos, u64 *at, head_view *h) {
    for (u64 q = *pos; q + OVK_TREE_RECORD_HEAD <= img.size(); ++q) {
        if (acceptable(img, q, h)) {
            *at = q;
            *pos = record_end(q, *h);
            return true;
        }
    }
    *pos = img.size();
    return false;
}

// Appends go at the end of the file; a tail too short to hold a record head
// (the spare byte of a new store) is written over.
u32 append_position(u64 size) {
    return size < (u64)OVK_TREE_STORE_HEAD + OVK_TREE_RECORD_HEAD ? (u32)OVK_TREE_STORE_HEAD
                                                                   : (u32)size;
}

std::vector<u8> g_walk_image;
bool g_walk_loaded = false;

} // namespace

i32 ovk_tree_store_open(const char *path) {
    close_file();
    g_path = path ? path : "";
    g_append = g_walk = OVK_TREE_STORE_HEAD;
    g_deleted = 0;
    g_check_calls = 0;
    g_compact_wanted = false;
    if (kx_tm_file_exist(g_path.c_str())) {
        u8 head[8];
        u32 done = 0;
        read_at(0, head, sizeof head, &done);
        if (done == sizeof head && head[2] == 1 && head[3] == 0) return 0;
        close_file();
        std::string old = g_path + ".old";
        kx_tm_file_delete(old.c_str());
        i32 err = kx_tm_file_rename(g_path.c_str(), old.c_str());
        if (err != 0) return err;
    }
    // A new store: the head with the root's id as the counter, and one byte more.
    std::vector<u8> image;
    put_head(&image, OVK_TREE_ROOT_ID);
    image.push_back(0);
    return write_image(image);
}

i32 ovk_tree_store_read_counter(u32 *out) {
    u8 buf[4];
    u32 done = 0;
    i32 err = read_at(8, buf, 4, &done);
    if (err != 0 || done == 0) return err;
    if (done != 4) return INVALID_READ_SIZE;
    const u8 *p = buf;
    i32 left = 4;
    return kx_buf_get_u32(&p, &left, out);
}

i32 ovk_tree_store_write_counter(u32 value) {
    u8 buf[4];
    u32 done = 0;
    i32 err = read_at(8, buf, 4, &done);
    if (err != 0) return err;
    if (done != 0 && done != 4) return INVALID_READ_SIZE;
    u8 *p = buf;
    i32 left = 4;
    kx_buf_put_u32(&p, &left, value);
    return write_at(8, buf, 4);
}

i32 ovk_tree_store_append(ovk_tree_node *node) {
    if (node->store_offset) return 0;
    std::vector<u8> rec;
    put_record(&rec, node);
    i32 err = write_at(g_append, rec.data(), (u32)rec.size());
    if (err != 0) return err;
    node->store_offset = g_append;
    g_append += (u32)rec.size();
    node->dirty = 0;
    return 0;
}

i32 ovk_tree_store_delete_at(u32 offset, u32 id) {
    u8 head[OVK_TREE_RECORD_HEAD];
    i32 err = read_live_head(offset, id, head);
    if (err != 0) return err;
    u8 zero[2] = {0, 0};
    return write_at(offset, zero, 2);
}

i32 ovk_tree_store_delete_record(ovk_tree_node *node) {
    return ovk_tree_store_delete_at(node->store_offset, node->id);
}

i32 ovk_tree_store_update(ovk_tree_node *node) {
    if (node->dirty & OVK_TREE_D_SIZE) {
        // The new record first: a crash before the old one is marked leaves both
        // live, and the load keeps the later one; the other order lost the node.
        u32 old = node->store_offset;
        node->store_offset = 0;
        i32 err = ovk_tree_store_append(node);
        if (err != 0) {
            node->store_offset = old;
            return err;
        }
        if (old) ovk_tree_store_delete_at(old, node->id);
        return 0;
    }
    u8 head[OVK_TREE_RECORD_HEAD];
    i32 err = read_live_head(node->store_offset, node->id, head);
    if (err != 0) return err;
    if (node->dirty & (OVK_TREE_D_LINKS | OVK_TREE_D_DATA | OVK_TREE_D_NAME)) {
        // The lengths are unchanged (else the record was appended anew): the
        // record is written whole in its place, with its CRC and length.
        std::vector<u8> rec;
        put_record(&rec, node);
        if ((err = write_at(node->store_offset, rec.data(), (u32)rec.size())) != 0) return err;
    }
    node->dirty = 0;
    return 0;
}

void ovk_tree_store_walk_start() {
    g_walk = OVK_TREE_STORE_HEAD;
    g_deleted = 0;
    g_walk_image.clear();
    g_walk_loaded = false;
}

i32 ovk_tree_store_next_record(ovk_tree_image *out) {
    if (!g_walk_loaded) {
        i32 err = use_file();
        if (err != 0) return err;
        g_walk_image = file_image();
        g_walk_loaded = true;
    }
    const std::vector<u8> &img = g_walk_image;
    for (;;) {
        u64 pos = g_walk, at = 0;
        head_view h;
        if (!next_in_image(img, &pos, &at, &h)) {
            // Damaged bytes stay where they are: whatever follows them was
            // taken, and new records go behind the end of the file.
            g_append = append_position(img.size());
            g_compact_wanted = g_deleted >= OVK_TREE_COMPACT_DELETED;
            g_deleted = 0;
            g_walk_image.clear();
            g_walk_image.shrink_to_fit();
            g_walk_loaded = false;
            return 0;
        }
        g_walk = (u32)pos;
        if (h.valid != 1) {
            g_deleted++;
            continue;
        }
        memset(out, 0, sizeof(*out));
        out->offset = (u32)at;
        out->id = h.id;
        memcpy(out->links, h.links, sizeof h.links);
        out->child_count = h.child_count;
        out->data_len = h.data_len;
        out->name_len = h.name_len;
        const u8 *data = img.data() + at + OVK_TREE_RECORD_HEAD;
        if (h.data_len) {
            void *mem = nullptr;
            i32 err = kx_malloc(h.data_len, &mem);
            if (err != 0) return err;
            out->data = static_cast<u8 *>(mem);
            memcpy(out->data, data, h.data_len);
        }
        if (h.name_len) memcpy(out->name, data + h.data_len, h.name_len);
        return 1;
    }
}

i32 ovk_tree_store_check(u32 nodes_in_map) {
    if (++g_check_calls < OVK_TREE_CHECK_EVERY) return 0;
    g_check_calls = 0;
    u32 live = 0;
    std::vector<u8> img = file_image();
    if (img.size() < OVK_TREE_STORE_HEAD) return INVALID_READ_SIZE;
    u64 pos = OVK_TREE_STORE_HEAD, at = 0;
    head_view h;
    while (pos < g_append && next_in_image(img, &pos, &at, &h)) {
        if (h.valid != 1) continue;
        ovk_tree_node *n = ovk_tree_find(h.id);
        if (!n || n->store_offset != at) return INVALID_NODE_ID;
        for (u32 l : h.links)
            if (l && !ovk_tree_find(l)) return INVALID_NODE_ID;
        live++;
    }
    return live == nodes_in_map ? 0 : (i32)INVALID_NODE_ID;
}

i32 ovk_tree_store_rewrite(u32 counter) {
    std::vector<u8> image;
    put_head(&image, counter);
    std::vector<std::pair<ovk_tree_node *, u32>> placed;
    struct ctx_t {
        std::vector<u8> *image;
        std::vector<std::pair<ovk_tree_node *, u32>> *placed;
    } ctx = {&image, &placed};
    ovk_tree_each(
        [](ovk_tree_node *n, void *user) {
            auto *c = static_cast<ctx_t *>(user);
            c->placed->push_back({n, (u32)c->image->size()});
            put_record(c->image, n);
            return (i32)0;
        },
        &ctx);
    i32 err = write_image(image);
    if (err != 0) return err;
    for (auto &p : placed) {
        p.first->store_offset = p.second;
        p.first->dirty = 0;
    }
    g_append = (u32)image.size();
    g_compact_wanted = false;
    return 0;
}

bool ovk_tree_store_compaction_due() {
    return g_fh == KX_FILE_INVALID && g_compact_wanted &&
           (u32)(now_ms() - g_last_access) > OVK_TREE_COMPACT_IDLE_MS;
}

i32 ovk_tree_store_close_idle(bool force) {
    if (g_fh == KX_FILE_INVALID) return 0;
    if (force || (u32)(now_ms() - g_last_access) > OVK_TREE_STORE_IDLE_MS) close_file();
    return 0;
}
