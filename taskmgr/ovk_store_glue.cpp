// The task model's calls into the task store. Until the store file is wired
// in here, the store is an image kept in memory for the life of the process
// (one per store path, so a new ovk_init on the same directory finds its
// tasks again), with the same head words, record offsets and record walk as
// the file.
#include "taskmgr/ovk_store_glue.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/kx_str.h"
#include "taskmgr/ovk_cfg.h"

namespace {

struct stored_record {
    bool live;
    u32 offset;
    std::vector<u8> body; // the 80-byte record, then the variable part
};

struct store_image {
    u32 last_id = 0;
    u32 running_ids[16] = {};
    std::vector<u32> order;
    std::vector<stored_record> records;
    u32 next_offset = OVK_STORE_RECORDS_START;
};

std::mutex g_lock; // the loader and the task-manager thread share the image
std::map<std::string, store_image> g_images;
store_image *g_cur = nullptr;
size_t g_walk = 0;

stored_record *find_record(const ovk_task *t) {
    if (!g_cur || !t || t->store_offset < OVK_STORE_RECORDS_START) return nullptr;
    for (auto &r : g_cur->records)
        if (r.offset == t->store_offset) {
            u32 id = 0;
            std::memcpy(&id, r.body.data(), 4);
            if (!r.live || id != t->record->id) return nullptr;
            return &r;
        }
    return nullptr;
}

// The pieces of the variable part, in stored order.
struct pieces {
    const u8 *path, *name, *url, *referer, *user_data, *cid;
};

ovk_task_record record_of(const std::vector<u8> &body) {
    ovk_task_record rec;
    ovk_record_from_image(body.data(), &rec);
    return rec;
}

pieces locate(const std::vector<u8> &body) {
    ovk_task_record rec = record_of(body);
    pieces p{};
    const u8 *at = body.data() + OVK_RECORD_SIZE;
    p.path = at;
    at += rec.path_len;
    p.name = at;
    at += rec.name_len;
    p.url = at;
    at += rec.url_len;
    p.referer = at;
    at += rec.referer_len;
    p.user_data = at;
    at += rec.user_data_len;
    p.cid = (rec.flags & OVK_FLAG_CID) ? at : nullptr;
    return p;
}

void put(std::vector<u8> &out, const void *data, u32 len) {
    if (len == 0 || !data) return;
    const u8 *b = static_cast<const u8 *>(data);
    out.insert(out.end(), b, b + len);
}

// The body of a full record as it is stored.
std::vector<u8> body_of(const ovk_full_record *f) {
    std::vector<u8> body(OVK_RECORD_SIZE);
    ovk_record_to_image(&f->rec, body.data());
    put(body, f->path, f->rec.path_len);
    put(body, f->name, f->rec.name_len);
    put(body, f->url, f->rec.url_len);
    put(body, f->referer, f->rec.referer_len);
    put(body, f->user_data, f->rec.user_data_len);
    if (f->rec.flags & OVK_FLAG_CID) put(body, f->cid, OVK_CID_SIZE);
    return body;
}

u32 append_body(std::vector<u8> body) {
    u32 offset = g_cur->next_offset;
    g_cur->next_offset += 8 + (u32)body.size();
    g_cur->records.push_back(stored_record{true, offset, std::move(body)});
    return offset;
}

const char *read_text(const ovk_task *t, u32 which, char *buf, u32 size) {
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return nullptr;
    pieces p = locate(r->body);
    ovk_task_record stored = record_of(r->body);
    const ovk_task_record *rec = &stored;
    const u8 *src = nullptr;
    u32 len = 0;
    switch (which) {
    case 0: src = p.path; len = rec->path_len; break;
    case 1: src = p.name; len = rec->name_len; break;
    case 2: src = p.url; len = rec->url_len; break;
    default:
        if (!(rec->flags & OVK_FLAG_REFERER)) return nullptr;
        src = p.referer;
        len = rec->referer_len;
        break;
    }
    if (len == 0 || len >= size) return nullptr;
    std::memcpy(buf, src, len);
    buf[len] = '\0';
    return buf;
}

// A copy of the stored record with the name or the content id replaced.
i32 rewrite(ovk_task *t, const char *name, u32 name_len, const u8 *cid) {
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return INVALID_TASK;
    ovk_task_record rec;
    std::memcpy(&rec, t->record, OVK_RECORD_SIZE);
    rec.flags &= ~OVK_FLAG_FULL;
    pieces p = locate(r->body);
    ovk_task_record stored = record_of(r->body);
    const ovk_task_record *old = &stored;
    std::vector<u8> body(OVK_RECORD_SIZE);
    put(body, p.path, old->path_len);
    if (name) {
        rec.name_len = (u8)name_len;
        rec.flags |= OVK_FLAG_NAME_FIXED;
        put(body, name, name_len);
    } else {
        put(body, p.name, old->name_len);
    }
    put(body, p.url, old->url_len);
    put(body, p.referer, old->referer_len);
    put(body, p.user_data, old->user_data_len);
    if (cid) {
        rec.flags |= OVK_FLAG_CID;
        put(body, cid, OVK_CID_SIZE);
    } else if (p.cid) {
        put(body, p.cid, OVK_CID_SIZE);
    }
    ovk_record_to_image(&rec, body.data());
    // The new copy first: the task is never without a live record.
    u32 offset = append_body(std::move(body));
    r = find_record(t);
    if (r) r->live = false;
    t->store_offset = offset;
    return 0;
}

} // namespace

i32 ovk_sg_open(const char *system_dir) {
    char path[KX_CFG_TEXT_MAX * 8];
    kx_snprintf(path, sizeof path, "%s/%s", system_dir ? system_dir : "", OVK_TASK_STORE_NAME);
    char setting[KX_CFG_TEXT_MAX] = "";
    std::string key = path;
    // A default the settings file cannot hold whole is not added: stored cut,
    // it would name another file at the next start.
    i32 err = kx_strlen(path) < KX_CFG_TEXT_MAX
                  ? (kx_strncpy(setting, path, sizeof setting),
                     ovk_cfg_get_string(OVK_KEY_TASK_STORE_FILE, setting))
                  : ovk_cfg_find_string(OVK_KEY_TASK_STORE_FILE, setting);
    if (err == 0 && setting[0] != '\0') key = setting;
    std::lock_guard<std::mutex> guard(g_lock);
    g_cur = &g_images[key];
    g_walk = 0;
    return 0;
}

void ovk_sg_close() {}

i32 ovk_sg_read_last_id(u32 *out) {
    std::lock_guard<std::mutex> guard(g_lock);
    *out = g_cur ? g_cur->last_id : 0;
    return 0;
}

i32 ovk_sg_write_last_id(u32 id) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur) return -1;
    g_cur->last_id = id;
    return 0;
}

const u32 *ovk_sg_read_running_ids() {
    static u32 ids[16];
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur) return nullptr;
    std::memcpy(ids, g_cur->running_ids, sizeof ids);
    return ids;
}

i32 ovk_sg_write_running_ids(const u32 *ids) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur) return -1;
    std::memcpy(g_cur->running_ids, ids, sizeof g_cur->running_ids);
    return 0;
}

u32 ovk_sg_read_order_count() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_cur ? (u32)g_cur->order.size() : 0;
}

i32 ovk_sg_read_order(u32 *ids, u32 count) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur || count > g_cur->order.size()) return INVALID_READ_SIZE;
    std::memcpy(ids, g_cur->order.data(), count * 4u);
    return 0;
}

i32 ovk_sg_write_order(u32 count, const u32 *ids) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur || count > OVK_STORE_ORDER_MAX) return -1;
    g_cur->order.assign(ids, ids + count);
    return 0;
}

i32 ovk_sg_append(ovk_task *t) {
    if (t->store_offset != 0) return 0;
    ovk_full_record *f = ovk_task_full(t);
    if (!f) return INVALID_TASK;
    ovk_full_record copy = *f;
    copy.rec.flags &= ~OVK_FLAG_FULL;
    std::vector<u8> body = body_of(&copy);
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cur) return -1;
    t->store_offset = append_body(std::move(body));
    t->dirty = 0;
    return 0;
}

i32 ovk_sg_delete(ovk_task *t) {
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return INVALID_TASK;
    r->live = false;
    return 0;
}

i32 ovk_sg_update(ovk_task *t) {
    if (t->dirty == 0) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return INVALID_TASK;
    ovk_task_record rec = *t->record;
    rec.flags &= ~OVK_FLAG_FULL;
    ovk_record_to_image(&rec, r->body.data());
    t->dirty = 0;
    return 0;
}

const char *ovk_sg_read_path(const ovk_task *t) {
    static char buf[256];
    return read_text(t, 0, buf, sizeof buf);
}

const char *ovk_sg_read_name(const ovk_task *t) {
    static char buf[256];
    return read_text(t, 1, buf, sizeof buf);
}

const char *ovk_sg_read_address(const ovk_task *t) {
    static char buf[512];
    return read_text(t, 2, buf, sizeof buf);
}

const char *ovk_sg_read_referer(const ovk_task *t) {
    static char buf[512];
    return read_text(t, 3, buf, sizeof buf);
}

const u8 *ovk_sg_read_cid(const ovk_task *t) {
    static u8 buf[OVK_CID_SIZE];
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return nullptr;
    pieces p = locate(r->body);
    if (!p.cid) return nullptr;
    std::memcpy(buf, p.cid, OVK_CID_SIZE);
    return buf;
}

i32 ovk_sg_read_user_data(const ovk_task *t, void *buf, u32 *len) {
    std::lock_guard<std::mutex> guard(g_lock);
    stored_record *r = find_record(t);
    if (!r) return INVALID_READ_SIZE;
    ovk_task_record stored = record_of(r->body);
    const ovk_task_record *rec = &stored;
    if (!(rec->flags & OVK_FLAG_USER_DATA) || rec->user_data_len == 0) return INVALID_USER_DATA;
    if (!buf || *len < rec->user_data_len) {
        *len = rec->user_data_len;
        return NOT_ENOUGH_BUFFER;
    }
    std::memcpy(buf, locate(r->body).user_data, rec->user_data_len);
    *len = rec->user_data_len;
    return 0;
}

i32 ovk_sg_rewrite_with_name(ovk_task *t, const char *name, u32 len) {
    return rewrite(t, name, len, nullptr);
}

i32 ovk_sg_rewrite_with_cid(ovk_task *t, const u8 *cid) {
    return rewrite(t, nullptr, 0, cid);
}

i32 ovk_sg_next_record(ovk_task_record *out, u32 *offset, bool auto_start, bool *state_changed,
                       bool *schedule) {
    std::lock_guard<std::mutex> guard(g_lock);
    *state_changed = false;
    *schedule = false;
    if (!g_cur) return 0;
    while (g_walk < g_cur->records.size()) {
        const stored_record &r = g_cur->records[g_walk++];
        if (!r.live) continue;
        ovk_record_from_image(r.body.data(), out);
        out->flags &= ~OVK_FLAG_FULL;
        *offset = r.offset;
        if (out->flags & OVK_FLAG_DELETED) return 1;
        u32 state = (out->flags & OVK_FLAG_STATE_MASK) >> 4;
        u32 next = state;
        if (state == OVK_TASK_WAITING || state == OVK_TASK_RUNNING) {
            next = auto_start ? OVK_TASK_WAITING : OVK_TASK_PAUSED;
        } else if (state == OVK_TASK_PAUSED && auto_start) {
            for (u32 id : g_cur->running_ids)
                if (id == out->id) next = OVK_TASK_WAITING;
        }
        *state_changed = next != state;
        *schedule = next == OVK_TASK_WAITING;
        out->flags = (out->flags & ~OVK_FLAG_STATE_MASK) | (next << 4);
        return 1;
    }
    g_walk = 0;
    return 0;
}

void ovk_sg_rewind() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_walk = 0;
}

i32 ovk_sg_check(u32) {
    return 0;
}

void ovk_sg_backup() {}

bool ovk_sg_restore_backup() {
    return false;
}

bool ovk_sg_compaction_due() {
    return false;
}

void ovk_sg_compact() {}

void ovk_sg_close_idle(bool) {}

void ovk_sg_reset_for_test() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_images.clear();
    g_cur = nullptr;
    g_walk = 0;
}
