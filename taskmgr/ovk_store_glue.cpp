// The task model's calls into the task store file (taskmgr/ovk_task_store.h):
// the task's record goes to the store as its 80-byte image, its strings as
// the record's pieces, and its place in the file is its store offset.
#include "taskmgr/ovk_store_glue.h"

#include <cstring>

#include "base/kx_str.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_task_store.h"
#include "taskmgr/ovk_tm.h"

namespace {

// The image of a task's record as it is stored (the full-form flag cleared).
void image_of(const ovk_task *t, u8 *image) {
    // Works on a copy, so the record in memory keeps its full-form flag.
    ovk_task_record rec = *t->record;
    rec.flags &= ~OVK_FLAG_FULL;
    ovk_record_to_image(&rec, image);
}

// The pieces borrow the full record's strings and copy nothing, so the record must stay alive and
// unchanged until the store call returns.
ovk_store_pieces pieces_of(const ovk_full_record *f) {
    ovk_store_pieces p{};
    p.folder = f->path;
    p.name = f->name;
    p.address = f->url;
    p.referer = f->referer;
    p.user_data = f->user_data;
    // The cid counts only when its flag is set; otherwise the store gets null, whatever the field
    // holds.
    p.cid = (f->rec.flags & OVK_FLAG_CID) ? f->cid : nullptr;
    if ((f->rec.flags & OVK_FLAG_TYPE_MASK) == OVK_TASK_TYPE_BT) {
        // A torrent task has no address of its own kind: its seed path takes the place of the url,
        // and the index array and file records are added.
        p.address = f->seed_path;
        p.index_array = f->index_array;
        p.file_records = f->file_records;
    }
    return p;
}

// Lets ovk_sg_check look up a task's place by id. The answer is 0 both for an unknown task and for
// one not yet stored.
u32 offset_of(u32 id, void *) {
    ovk_task *t = ovk_tm_find_task(id);
    return t ? t->store_offset : 0;
}

// A plain record takes what a rewrite changed in the stored image: the name's
// length and the flags the store set.
void take_back(ovk_task *t, const u8 *image) {
    ovk_task_record rec;
    ovk_record_from_image(image, &rec);
    t->record->name_len = rec.name_len;
    // The full-form flag describes the record in memory, so it is kept from there, while the other
    // flags come from the image, where that bit was cleared.
    t->record->flags = (t->record->flags & OVK_FLAG_FULL) | (rec.flags & ~OVK_FLAG_FULL);
}

} // namespace

i32 ovk_sg_open(const char *system_dir) {
    char path[KX_PATH_MAX];
    i32 n = kx_snprintf(path, sizeof path, "%s/%s", system_dir ? system_dir : "",
                        OVK_TASK_STORE_NAME);
    // The count excludes the terminator. Cut paths are refused; the longest one accepted has
    // KX_PATH_MAX - 2 characters.
    if (n <= 0 || (u32)n + 1 >= sizeof path) return INVALID_FILE_PATH;
    char setting[KX_CFG_TEXT_MAX] = "";
    // A default the settings file cannot hold whole is not added: stored cut,
    // it would name another file at the next start.
    i32 err = kx_strlen(path) < KX_CFG_TEXT_MAX
                  ? (kx_strncpy(setting, path, sizeof setting),
                     ovk_cfg_get_string(OVK_KEY_TASK_STORE_FILE, setting))
                  : ovk_cfg_find_string(OVK_KEY_TASK_STORE_FILE, setting);
    // A non-empty path from the settings wins; a failed read or an empty setting falls back to the
    // path built from the system folder.
    const char *use = (err == 0 && setting[0] != '\0') ? setting : path;
    err = ovk_store_init(use);
    if (err != 0) return err;
    return ovk_store_open();
}

void ovk_sg_close() {
    ovk_store_uninit();
}

i32 ovk_sg_read_last_id(u32 *out) {
    return ovk_store_read_last_id(out);
}

i32 ovk_sg_write_last_id(u32 id) {
    return ovk_store_write_last_id(id);
}

const u32 *ovk_sg_read_running_ids() {
    return ovk_store_read_running_ids();
}

i32 ovk_sg_write_running_ids(const u32 *ids) {
    return ovk_store_write_running_ids(ids);
}

u32 ovk_sg_read_order_count() {
    return ovk_store_read_order_count();
}

i32 ovk_sg_read_order(u32 *ids, u32 count) {
    // The store takes a size in bytes, at 4 per id: three ids make 12. The caller's array must
    // have room for count ids.
    return ovk_store_read_order(ids, count * 4u);
}

i32 ovk_sg_write_order(u32 count, const u32 *ids) {
    return ovk_store_write_order(count, ids);
}

// A non-zero offset means the task is already in the file, so a second append does nothing and
// succeeds. The strings come from the full record; without one the task cannot be appended. The
// offset is set only after success, and dirty is cleared because the image just written holds the
// whole record.
i32 ovk_sg_append(ovk_task *t) {
    if (t->store_offset != 0) return 0;
    ovk_full_record *f = ovk_task_full(t);
    if (!f) return INVALID_TASK;
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    ovk_store_pieces p = pieces_of(f);
    u32 offset = 0;
    i32 err = ovk_store_append_record(image, &p, &offset);
    if (err != 0) return err;
    t->store_offset = offset;
    t->dirty = 0;
    return 0;
}

// The id goes along with the offset. The task's own offset is left as it was, so the caller must
// not use it to reach the record afterwards.
i32 ovk_sg_delete(ovk_task *t) {
    if (t->store_offset == 0) return INVALID_TASK;
    return ovk_store_delete_record(t->store_offset, t->record->id);
}

i32 ovk_sg_update(ovk_task *t) {
    if (t->dirty == 0) return 0;
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    i32 err = ovk_store_update_record(t->store_offset, image);
    // After a failed write the dirty bits stay, so a later call tries again.
    if (err == 0) t->dirty = 0;
    return err;
}

// This and the reads below build the image from the record in memory, so changes not yet written
// to the file count too. The task itself is left unchanged.
const char *ovk_sg_read_path(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_path(t->store_offset, image);
}

const char *ovk_sg_read_name(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_name(t->store_offset, image);
}

const char *ovk_sg_read_address(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_address(t->store_offset, image);
}

const char *ovk_sg_read_seed_path(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_seed_path(t->store_offset, image);
}

u16 *ovk_sg_read_index_array(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_index_array(t->store_offset, image);
}

const u8 *ovk_sg_read_file_record(const ovk_task *t, u32 n) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_file_record(t->store_offset, image, n);
}

i32 ovk_sg_write_file_record(const ovk_task *t, u32 n, const u8 *file_record) {
    // A task not yet stored has no record to change, which counts as success: for a torrent task,
    // ovk_sg_append takes the file records from the full record.
    if (t->store_offset == 0) return 0;
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_write_file_record(t->store_offset, image, n, file_record);
}

const char *ovk_sg_read_referer(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_referer(t->store_offset, image);
}

const u8 *ovk_sg_read_cid(const ovk_task *t) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    return ovk_store_read_cid(t->store_offset, image);
}

i32 ovk_sg_read_user_data(const ovk_task *t, void *buf, u32 *len) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    // Without a buffer this asks for the length alone. The store gets a local count of 0, so the
    // caller need not set *len first; with a buffer, the caller's own *len is passed on.
    if (!buf) {
        u32 none = 0;
        i32 err = ovk_store_read_user_data(t->store_offset, image, nullptr, &none);
        *len = none;
        return err;
    }
    return ovk_store_read_user_data(t->store_offset, image, static_cast<u8 *>(buf), len);
}

// A rewrite can move the record, so the store works on a local offset and the task takes the new
// one only after success; on failure it still points at its old place. The name and len arguments
// are used only for a plain record.
i32 ovk_sg_rewrite_with_name(ovk_task *t, const char *name, u32 len) {
    u8 image[OVK_TASK_RECORD_BYTES];
    image_of(t, image);
    u32 offset = t->store_offset;
    if (ovk_full_record *f = ovk_task_full(t)) {
        // The full record already holds the new name.
        ovk_store_pieces p = pieces_of(f);
        i32 err = ovk_store_reappend_record(image, &p, &offset);
        if (err != 0) return err;
        t->store_offset = offset;
        return 0;
    }
    i32 err = ovk_store_rewrite_with_name(&offset, image, name, len);
    if (err != 0) return err;
    t->store_offset = offset;
    take_back(t, image);
    return 0;
}

i32 ovk_sg_rewrite_with_cid(ovk_task *t, const u8 *cid) {
    u8 image[OVK_TASK_RECORD_BYTES];
    u32 offset = t->store_offset;
    if (ovk_full_record *f = ovk_task_full(t)) {
        ovk_full_record copy = *f;
        std::memcpy(copy.cid, cid, OVK_CID_SIZE);
        // The flag is set on the copy before pieces_of runs, which would otherwise leave the cid
        // out. The full-form flag is cleared by hand because image_of, which normally does it, is
        // not used on this path.
        copy.rec.flags = (copy.rec.flags | OVK_FLAG_CID) & ~OVK_FLAG_FULL;
        ovk_record_to_image(&copy.rec, image);
        ovk_store_pieces p = pieces_of(&copy);
        i32 err = ovk_store_reappend_record(image, &p, &offset);
        if (err != 0) return err;
        t->store_offset = offset;
        return 0;
    }
    image_of(t, image);
    i32 err = ovk_store_rewrite_with_cid(&offset, image, cid);
    if (err != 0) return err;
    t->store_offset = offset;
    // Brings the cid flag and the other flags the store set back into the plain record; without
    // this, the next update would write the old flags over them.
    take_back(t, image);
    return 0;
}

i32 ovk_sg_next_record(ovk_task_record *out, u32 *offset, bool auto_start, bool *state_changed,
                       bool *schedule) {
    ovk_store_entry e{};
    *state_changed = false;
    *schedule = false;
    // Anything but 1 from the store ends the reading, so an error looks the same as the end of the
    // file. In that case out and offset are untouched and both bools are false.
    if (ovk_store_next_record(&e, auto_start) != 1) return 0;
    ovk_record_from_image(e.record, out);
    out->flags &= ~OVK_FLAG_FULL;
    *offset = e.offset;
    *state_changed = e.state_changed;
    *schedule = e.schedule;
    return 1;
}

void ovk_sg_rewind() {
    ovk_store_rewind();
}

i32 ovk_sg_check(u32 tasks_in_memory) {
    // The store gets a lookup function instead of a list, so it can compare its records with the
    // tasks in memory by id.
    return ovk_store_check(tasks_in_memory, offset_of, nullptr);
}

void ovk_sg_backup() {
    ovk_store_backup();
}

bool ovk_sg_restore_backup() {
    return ovk_store_restore_backup();
}

bool ovk_sg_compaction_due() {
    return ovk_store_compaction_due();
}

void ovk_sg_compact() {
    ovk_store_compact();
}

void ovk_sg_close_idle(bool force) {
    ovk_store_close_idle(force);
}
