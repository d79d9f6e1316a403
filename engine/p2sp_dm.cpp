/*
 * Keeps the data side of one P2SP task: where received ranges go, who supplied them, and when the
 * file counts as done. Pipes come in through the k_data_ops slots; dm_put_data trims a range,
 * drops what is unwanted and hands the rest to file_info. file_info calls back with each checked
 * range, which either clears or records an error block, and once all ranges are verified
 * dm_finish_check compares the content ids and closes the file. on_closed then renames it. status,
 * finish_pending and close_pending tie these steps together, and the dispatcher callbacks read the
 * same state to decide what to fetch next.
 */
#include "engine/p2sp_dm.h"

#include <cstring>
#include <string>

#include "base/kx_file.h"
#include "base/kx_msg.h"
#include "base/kx_str.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/file_info_data.h"
#include "engine/p2sp_task.h"
#include "engine/progress_file.h"
#include "engine/task_manager.h"
#include "engine/url.h"
#include "peer/peer_resource.h"
#include "sources/connect_manager.h"

namespace {

// NAME_CUT leaves room for the three bytes of ".qv": 244 + 3 = 247, and with the terminator that
// fills the 248 bytes of FM_NAME_MAX.
enum : u32 { NAME_MAX_BYTES = 247, NAME_CUT = 244, PATH_LIMIT = 504, SMALL_SIZE = 16384 };

p2sp_data_manager *dm_of(void *user) {
    return static_cast<p2sp_data_manager *>(user);
}

u64 unit() {
    return range_get_data_unit_size();
}


// The flag makes dm_put_data discard data from every other resource, also what was already on its
// way; the task is told separately so that it can act on its sources.
void keep_only_origin(p2sp_data_manager *dm) {
    dm->origin_only = 1;
    if (dm->owner) p2sp_task_keep_only_origin(dm->owner, dm->origin);
}

// The sample units of the content id; added to the priority ranges while
// the content id is unknown.
void compute_samples(p2sp_data_manager *dm, u64 size) {
    // Cleared first because this runs again for the same task, after a hub answer or a changed
    // size, and samples of another size must not stay in the list.
    range_list_clear(&dm->cid_samples);
    file_info_cid_sample_ranges(size, &dm->cid_samples);
    if (!file_info_has_cid(&dm->fi)) correct_manager_add_priority_ranges(&dm->correct, &dm->cid_samples);
}

// ---- file callbacks ----

void on_open_result(void *user, file_info *, i32 code) {
    p2sp_data_manager *dm = dm_of(user);
    if (dm->owner) p2sp_task_set_data_file_state(dm->owner, code == 0 ? 1 : 0);
    // An open failure replaces only RUNNING, so a stop or an earlier failure keeps its own code.
    if (code != 0 && dm->status == DM_STATUS_RUNNING) dm->status = (u32)code;
}

// The task's end is shown at once rather than at the next one-second tick.
i32 refresh_snapshot_cmd(void *) {
    return tm_refresh_task_snapshot();
}

// One close can serve two ends. If dm_stop comes while the finishing close is under way, both
// flags are set: the file still gets its final name first, then the record is torn down and the
// task released.
void on_closed(void *user, file_info *fi) {
    p2sp_data_manager *dm = dm_of(user);
    if (dm->finish_pending) {
        dm->finish_pending = 0;
        // The final name must not belong to another file; a failed rename
        // keeps the data file and its progress file for a later try.
        char final_path[KX_PATH_MAX];
        i32 rc = file_info_path(fi, "", final_path);
        size_t n = std::strlen(final_path);
        if (rc == 0 && fi->temp_name && n > 3) {
            // Cuts the ".qv" added by dm_choose_file_name, so "/d/film.mkv.qv" is looked up as
            // "/d/film.mkv".
            final_path[n - 3] = 0;
            if (kx_fs_exist(final_path)) rc = DM_ERR_TARGET_EXISTS;
        }
        if (rc == 0) rc = file_info_rename_final(fi);
        if (rc == 0) {
            file_info_delete_cfg(fi);
            file_info_strip_temp_suffix(fi);
            // A task stopped during the close stays STOPPED even though its file was completed and
            // renamed.
            if (dm->status != DM_STATUS_STOPPED) dm->status = DM_STATUS_DONE;
        } else if (dm->status != DM_STATUS_STOPPED) {
            dm->status = (u32)rc;
        }
        kx_msg_post_command(refresh_snapshot_cmd, nullptr);
    }
    // The manager is a member of the task's record (see dm_of_pipe), so the release comes last and
    // dm is not touched after it.
    if (dm->close_pending) {
        dm->close_pending = 0;
        file_info_uninit(fi);
        if (dm->owner) p2sp_task_release(dm->owner);
    }
}

void on_range_checked(void *user, file_info *, const range *r, u32 ok) {
    if (ok)
        dm_range_passed(dm_of(user), r);
    else
        dm_range_failed(dm_of(user), r);
}

// Code 0 means that every range is verified. Another code replaces RUNNING or the retryable
// CHECK_NO_MEMORY, while any other status stands.
void on_status(void *user, file_info *, i32 code) {
    p2sp_data_manager *dm = dm_of(user);
    if (code == 0) {
        // Every range verified ends the download only while it still runs: a
        // failure already found (the data file's open failed, a size was not
        // believed) stands, and the file is not made final over it.
        if (dm_get_status(dm) == DM_STATUS_RUNNING) dm_finish_check(dm);
    } else if (dm->status == DM_STATUS_RUNNING || dm->status == DM_STATUS_CHECK_NO_MEMORY)
        dm->status = (u32)code;
}

void on_reserved(void *, file_info *) {}

const file_info_callbacks k_file_callbacks = {on_open_result, on_closed, on_range_checked,
                                              on_status, on_reserved};

// ---- dispatcher callbacks ----

u64 disp_size(void *u) {
    return dm_get_file_size(dm_of(u));
}
u32 disp_origin_only(void *u) {
    return dm_of(u)->origin_only;
}
u32 disp_is_origin(void *u, resource *r) {
    return dm_of(u)->origin && dm_of(u)->origin == r ? 1 : 0;
}
// Gives the priority units still to be received. The result is 1 only at the call that finds them
// all received; that call also clears the list, so the next one returns 0 until new ranges are
// added.
u32 disp_priority(void *u, range_list *out) {
    p2sp_data_manager *dm = dm_of(u);
    if (dm->correct.priority.node_count == 0) return 0;
    range_list_copy(&dm->correct.priority, out);
    range_list_delete_list(out, file_info_get_received_ranges(&dm->fi));
    if (out->node_count) return 0;
    correct_manager_clear_priority_ranges(&dm->correct);
    return 1;
}
// The whole file less the received ranges. While the size is unknown, out is left as the caller
// passed it.
u32 disp_uncomplete(void *u, range_list *out) {
    p2sp_data_manager *dm = dm_of(u);
    u64 size = dm_get_file_size(dm);
    if (!size) return 0;
    range_list_clear(out);
    range all = {0, range_bytes_to_units(size)};
    range_list_add(out, &all, nullptr, nullptr);
    range_list_delete_list(out, file_info_get_received_ranges(&dm->fi));
    return 0;
}
// Hands out the live list of the correct manager, not a copy, and null instead of an empty list.
i32 disp_errors(void *u, kx_list **out) {
    p2sp_data_manager *dm = dm_of(u);
    *out = kx_list_size(&dm->correct.error_blocks) ? &dm->correct.error_blocks : nullptr;
    return 0;
}
u32 disp_vod(void *) {
    return 0;
}

// ---- data interface slots ----

p2sp_data_manager *dm_of_pipe(data_pipe *pipe) {
    // Null when the pipe has no task, which each slot has to handle. The cast holds only for pipes
    // owned by a P2SP task whose record begins with its task part.
    task *t = p2sp_task_of_pipe(pipe);
    return t ? &reinterpret_cast<p2sp_task *>(t)->dm : nullptr;
}

u64 slot_get_size(data_pipe *pipe) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    return dm ? dm_get_file_size(dm) : 0;
}
i32 slot_set_size(data_pipe *pipe, u64 size) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    return dm ? dm_set_file_size(dm, size, pipe->resource) : -1;
}
i32 slot_get_buffer(data_pipe *pipe, void **buf, u32 *len) {
    i32 rc = data_buffer_alloc(len, buf);
    // On these two codes the data held in memory is flushed, since buffers return to the pool when
    // their writes complete. The pipe still gets the error and has to ask again later.
    if (rc == 1025 || rc == 6146) {
        p2sp_data_manager *dm = dm_of_pipe(pipe);
        if (dm) file_info_flush(&dm->fi, 1);
    }
    return rc;
}
i32 slot_put(data_pipe *pipe, const range *r, void **buf, u32 len, u32 size, resource *res) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    // A put hands over the buffer, so it is freed even when there is no manager left to take the
    // data.
    if (!dm) return data_buffer_free(size, buf);
    return dm_put_data(dm, r, buf, len, size, res);
}
i32 slot_read(data_pipe *pipe, range_buffer *req, dm_read_callback cb, void *user) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    if (!dm || !file_info_is_open(&dm->fi)) return -1;
    return file_info_read_range(&dm->fi, req, cb, user);
}
i32 slot_range_done(data_pipe *pipe) {
    task_notify_range_done(p2sp_task_of_pipe(pipe), pipe);
    return 0;
}
// Answers 0 when no suffix is known, 1 for a known extension and 2 for any other. The array holds
// the dot, up to 16 characters and the terminator, 18 bytes in all.
i32 slot_file_type(data_pipe *pipe) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    if (!dm || !dm->suffix[0]) return 0;
    char dotted[18] = ".";
    kx_strncat(dotted, dm->suffix, 16);
    return url_has_known_extension(dotted, nullptr) ? 1 : 2;
}
range_list *slot_checked(data_pipe *pipe) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    return dm ? file_info_get_verified_ranges(&dm->fi) : nullptr;
}

task *pipe_owner_as_task(void *owner) {
    return static_cast<task *>(owner);
}

void discard(p2sp_data_manager *dm, void **buf, u32 buf_size, u32 counted) {
    data_buffer_free(buf_size, buf);
    file_info_add_discarded_bytes(&dm->fi, counted);
}

// The stem (up to the last '.') and the extension (from it) of a name.
void split_name(const char *name, std::string *stem, std::string *ext) {
    // Only the last dot counts: "a.tar.gz" splits into "a.tar" and ".gz". A name without a dot is
    // all stem, so stem + ext gives the name back in both cases.
    const char *dot = std::strrchr(name, '.');
    if (!dot) {
        *stem = name;
        ext->clear();
        return;
    }
    stem->assign(name, (size_t)(dot - name));
    *ext = dot;
}

std::string cut(const std::string &s, size_t n) {
    return s.size() >= n ? s.substr(0, n) : s;
}

// A name without a known extension takes the hub's suffix in place of its own.
std::string with_suffix(p2sp_data_manager *dm, const std::string &name) {
    // The suffix is stored without a dot (dm_set_file_suffix refuses one), so it is added here:
    // with the suffix "mkv", "film" becomes "film.mkv".
    if (file_name_has_known_extension(name.c_str()) || !dm->suffix[0]) return name;
    std::string stem, ext;
    split_name(name.c_str(), &stem, &ext);
    return stem + "." + dm->suffix;
}

// The ".qv" name counts too: an unfinished download there will want the final name later.
bool taken(const std::string &dir, const std::string &name) {
    std::string path = dir + name;
    return kx_fs_exist(path.c_str()) || kx_fs_exist((path + ".qv").c_str());
}

} // namespace

// ---- module ----

const dm_data_ops k_data_ops = {slot_get_size, slot_set_size,   slot_get_buffer, slot_put,
                                slot_read,     slot_range_done, slot_file_type,  slot_checked};

i32 dm_module_init() {
    i32 rc = file_info_module_init();
    if (rc != 0) return rc;
    // The connect manager built the tables before this module started:
    // install the operations and build the P2SP table again.
    dm_interface_set_p2sp_data_ops(&k_data_ops);
    rc = dm_interface_build_p2sp_ops(&k_data_ops);
    if (rc != 0) return rc;
    pipe_set_owner_task_getter(DM_KIND_P2SP, pipe_owner_as_task);
    return 0;
}

i32 dm_module_uninit() {
    pipe_set_owner_task_getter(DM_KIND_P2SP, nullptr);
    dm_interface_set_p2sp_data_ops(nullptr);
    dm_interface_build_p2sp_ops(nullptr);
    return 0;
}

// ---- life ----

void dm_init(p2sp_data_manager *dm, task *t) {
    // dm becomes the user pointer of every file callback, so the record must stay at its address
    // until on_closed has run file_info_uninit.
    file_info_init(&dm->fi, dm);
    file_info_set_callbacks(&dm->fi, &k_file_callbacks);
    res_range_map_init(&dm->res_ranges);
    correct_manager_init(&dm->correct);
    range_list_init(&dm->cid_samples);
    dm->origin = nullptr;
    dm->status = DM_STATUS_RUNNING;
    dm->origin_only = dm->hub_answered = dm->finish_pending = dm->close_pending = 0;
    std::memset(dm->suffix, 0, sizeof dm->suffix);
    dm->vod = 0;
    std::memset(dm->reserved, 0, sizeof dm->reserved);
    dm->server_bytes = dm->peer_bytes = dm->tcp_peer_bytes = 0;
    dm->owner = t;
    dm->file_changes = 0;
}

void dm_fill_dispatcher_ops(p2sp_data_manager *dm, dispatcher_ops *ops) {
    *ops = dispatcher_ops{disp_size,       disp_origin_only, disp_is_origin, disp_priority,
                          disp_uncomplete, disp_errors,      disp_vod,       dm};
}

// The stop is only begun here: the record stays in use until on_closed releases the task. A close
// already asked for, by an earlier stop or by dm_finish_check, is not asked for again. From now on
// dm_put_data discards whatever pipes still deliver.
void dm_stop(p2sp_data_manager *dm) {
    correct_manager_clear(&dm->correct);
    res_range_map_clear(&dm->res_ranges);
    range_list_clear(&dm->cid_samples);
    dm->origin_only = 1;
    dm->hub_answered = 0;
    std::memset(dm->suffix, 0, sizeof dm->suffix);
    if (!dm->close_pending && !dm->finish_pending) file_info_close(&dm->fi);
    dm->close_pending = 1;
    dm->status = DM_STATUS_STOPPED;
}

i32 dm_set_names(p2sp_data_manager *dm, const char *given_name, const char *directory,
                 const char *url, const char *ref_url) {
    i32 rc = file_info_set_paths(&dm->fi, given_name, directory);
    return rc != 0 ? rc : dm_set_urls(dm, url, ref_url);
}

i32 dm_set_urls(p2sp_data_manager *dm, const char *url, const char *ref_url) {
    return file_info_set_urls(&dm->fi, url, ref_url);
}

void dm_set_origin(p2sp_data_manager *dm, resource *origin) {
    dm->origin = origin;
    correct_manager_set_origin(&dm->correct, origin);
}

i32 dm_load_cfg(p2sp_data_manager *dm, const char *cfg_path) {
    u32 n = kx_strlen(cfg_path);
    if (!cfg_path || n > PATH_LIMIT || n < 4 || !kx_fs_exist(cfg_path)) return DM_ERR_NO_CFG;
    // The data file's path is the progress file's path less its last four characters, which is why
    // shorter paths were refused above: n - 4 would wrap. Both files must exist to resume.
    std::string data(cfg_path, n - 4);
    if (!kx_fs_exist(data.c_str())) return DM_ERR_NO_CFG;
    return file_info_load_cfg(&dm->fi, cfg_path) ? 0 : DM_ERR_NO_CFG;
}

void dm_set_cid(p2sp_data_manager *dm, const u8 cid[20]) {
    file_info_set_cid(&dm->fi, cid);
}

void dm_set_gcid(p2sp_data_manager *dm, const u8 gcid[20]) {
    file_info_set_gcid(&dm->fi, gcid);
}

i32 dm_set_file_suffix(p2sp_data_manager *dm, const char field[16]) {
    // The field may fill all 16 bytes without a terminator, so the copy has one more. An empty
    // field is accepted and clears the suffix; a stored one keeps at most 15 characters.
    char s[17] = {};
    std::memcpy(s, field, 16);
    // The suffix becomes part of a file name: it must be a file name itself.
    if (s[0] && (!kx_file_name_valid(s) || std::strchr(s, '.'))) return 4202;
    std::memcpy(dm->suffix, field, 16);
    dm->suffix[15] = 0;
    return 0;
}

i32 dm_set_block_hashes(p2sp_data_manager *dm, u32 bcid_tag, const u8 *hashes, u32 count,
                        u32 block_size, u64 size) {
    // Set before the checks, so even an answer refused below counts as one, and dm_set_file_size
    // then accepts small sizes.
    dm->hub_answered = 1;
    if (size == 0) return DM_ERR_SIZE_ZERO;
    if (file_info_has_file_size(&dm->fi)) {
        if (file_info_get_file_size(&dm->fi) != size) {
            // The hub describes a file of another size than the one being downloaded. Its ids
            // cannot be used for this one, nor can sources other than the origin be relied on to
            // have the same contents.
            dm->origin_only = 1;
            file_info_clear_cid(&dm->fi);
            file_info_clear_gcid(&dm->fi);
            keep_only_origin(dm);
            return DM_ERR_SIZE_ZERO;
        }
    } else {
        i32 rc = file_info_set_file_size(&dm->fi, size);
        if (rc != 0) return rc;
        compute_samples(dm, size);
    }
    // This also takes back the samples that compute_samples may have queued a moment ago.
    correct_manager_clear_priority_ranges(&dm->correct);
    i32 rc = file_info_set_block_hashes(&dm->fi, size, bcid_tag, hashes, count, block_size);
    if (rc == 1025) dm->status = DM_STATUS_NO_BLOCK_TABLE;
    return rc;
}

// For an answer that brings no block hashes. Small sizes are accepted from here on, and while the
// content id is unknown its sample units are fetched first.
void dm_note_hub_answer(p2sp_data_manager *dm) {
    dm->hub_answered = 1;
    if (file_info_has_file_size(&dm->fi)) compute_samples(dm, file_info_get_file_size(&dm->fi));
}

// Retries a check that ran out of memory. The status goes back to RUNNING before the call, because
// the retry may set the no-memory status again and that must not be overwritten.
void dm_on_tick(p2sp_data_manager *dm) {
    if (dm->status == DM_STATUS_CHECK_NO_MEMORY) {
        dm->status = DM_STATUS_RUNNING;
        file_info_verify_next_block(&dm->fi);
    } else if (dm->status == DM_STATUS_CID_NO_MEMORY) {
        dm->status = DM_STATUS_RUNNING;
        dm_finish_check(dm);
    }
}

void dm_delete_files(p2sp_data_manager *dm) {
    file_info_delete_cfg(&dm->fi);
    file_info_delete_data_file(&dm->fi);
}

// ---- queries ----

u32 dm_get_status(p2sp_data_manager *dm) {
    // The two no-memory states are waits for dm_on_tick, not ends, so callers see the task as
    // still running.
    if (dm->status == DM_STATUS_CHECK_NO_MEMORY || dm->status == DM_STATUS_CID_NO_MEMORY)
        return DM_STATUS_RUNNING;
    return dm->status;
}
u64 dm_get_file_size(p2sp_data_manager *dm) {
    // 0 stands for an unknown size; dm_set_file_size and dm_set_block_hashes refuse a real 0, so
    // the two do not mix.
    return file_info_has_file_size(&dm->fi) ? file_info_get_file_size(&dm->fi) : 0;
}
u32 dm_get_block_size(p2sp_data_manager *dm) {
    return file_info_has_file_size(&dm->fi) ? file_info_get_block_size(&dm->fi) : 0;
}
u32 dm_get_progress_percent(p2sp_data_manager *dm) {
    return file_info_get_progress_percent(&dm->fi);
}
u64 dm_get_received_size(p2sp_data_manager *dm) {
    return file_info_get_received_size(&dm->fi);
}
u64 dm_get_written_size(p2sp_data_manager *dm) {
    return file_info_get_written_size(&dm->fi);
}
const char *dm_get_origin_url(p2sp_data_manager *dm) {
    char *s = nullptr;
    file_info_get_url(&dm->fi, &s);
    return s ? s : "";
}
const char *dm_get_ref_url(p2sp_data_manager *dm) {
    char *s = nullptr;
    file_info_get_ref_url(&dm->fi, &s);
    return s ? s : "";
}
const char *dm_get_file_name(p2sp_data_manager *dm) {
    // Never null, so dm_put_data can test the first character to see whether a name was chosen.
    char *s = nullptr;
    file_info_get_file_name(&dm->fi, &s);
    return s ? s : "";
}
const char *dm_get_file_suffix(p2sp_data_manager *dm) {
    return dm->suffix;
}

// Without a known content id, it is computed as soon as all sample units are on disk; received but
// unwritten units do not count. The result is stored, so later calls return at the first line. A
// failed computation gives 0 and leaves the status alone, so a later call can try again.
u32 dm_get_tcid(p2sp_data_manager *dm, u8 out[20]) {
    if (file_info_get_cid(&dm->fi, out)) return 1;
    if (!file_info_has_file_size(&dm->fi) || dm->cid_samples.node_count == 0) return 0;
    for (range_node *n = dm->cid_samples.head; n; n = n->next) {
        range r = {n->index, n->num};
        if (range_list_locate(&dm->fi.written, &r) == 0 &&
            !range_list_is_include(&dm->fi.written, &r))
            return 0;
        if (!range_list_is_include(&dm->fi.written, &r)) return 0;
    }
    i32 err = 0;
    if (!file_info_compute_cid(&dm->fi, out, &err)) return 0;
    file_info_set_cid(&dm->fi, out);
    return 1;
}

u32 dm_get_gcid(p2sp_data_manager *dm, u8 out[20]) {
    return file_info_get_gcid(&dm->fi, out);
}

u32 dm_has_block_hashes(p2sp_data_manager *dm) {
    return file_info_has_block_hashes(&dm->fi);
}

// Hashes are given out only when they came from outside or when every block is verified; a table
// still being filled is reported as none, with count 0 and null.
u32 dm_get_block_hashes(p2sp_data_manager *dm, u32 *count, const u8 **hashes) {
    bool have = dm->fi.hashes_given ||
                (file_info_has_file_size(&dm->fi) && file_info_all_blocks_verified(&dm->fi));
    *count = have ? file_info_get_block_count(&dm->fi) : 0;
    *hashes = have ? file_info_get_block_hashes(&dm->fi) : nullptr;
    return have ? 1 : 0;
}

void dm_get_source_byte_counts(p2sp_data_manager *dm, u64 *server, u64 *peer, u64 *tcp_peer) {
    *server = dm->server_bytes;
    *peer = dm->peer_bytes;
    *tcp_peer = dm->tcp_peer_bytes;
}

const u64 *dm_get_file_statistics(p2sp_data_manager *dm) {
    return file_info_get_statistics(&dm->fi);
}

u32 dm_is_vod_mode(p2sp_data_manager *) {
    return 0;
}

i32 dm_forget_resource(p2sp_data_manager *dm, resource *res) {
    correct_manager_forget_resource(&dm->correct, res);
    res_range_map_remove_resource(&dm->res_ranges, res);
    return 1;
}

// ---- the algorithms ----

i32 dm_choose_file_name(p2sp_data_manager *dm) {
    // The order of choice is: the given name if its extension is known, the given stem with the
    // server's extension, the given name with the hub's suffix, the server's name, and last a name
    // made from the address. Given "film" and the server's "x.mkv", the result is "film.mkv".
    char *given_p = nullptr;
    file_info_get_given_name(&dm->fi, &given_p);
    std::string given = given_p ? given_p : "";
    char hint_buf[FILE_INFO_TEXT_FIELD] = {};
    bool hint = dm->owner &&
                p2sp_task_get_server_file_name(dm->owner, hint_buf, sizeof hint_buf) == 1 &&
                hint_buf[0];
    std::string hint_name = hint ? hint_buf : "";
    std::string name;
    if (!given.empty() && file_name_has_known_extension(given.c_str())) {
        name = cut(given, NAME_CUT);
    } else if (!given.empty() && hint && file_name_has_known_extension(hint_name.c_str())) {
        std::string stem, ext, hstem, hext;
        split_name(given.c_str(), &stem, &ext);
        split_name(hint_name.c_str(), &hstem, &hext);
        name = cut(stem, NAME_CUT) + hext;
    } else if (!given.empty()) {
        name = with_suffix(dm, given);
    } else if (hint) {
        name = hint_name;
    } else {
        char *url = nullptr;
        char made[FILE_INFO_TEXT_FIELD * 2] = {};
        file_info_get_url(&dm->fi, &url);
        u32 url_len = url ? (u32)std::strlen(url) : 0;
        if (!url_len || url_make_name_from_url(url, url_len, made) != 0 || !made[0])
            return DM_ERR_NO_NAME;
        name = with_suffix(dm, made);
    }
    // Names from servers and addresses pass the same check as a given name.
    if (name.empty() || name.size() > NAME_MAX_BYTES || !kx_file_name_valid(name.c_str()))
        return DM_ERR_NO_NAME;
    char *dir_p = nullptr;
    file_info_get_directory(&dm->fi, &dir_p);
    std::string dir = dir_p ? dir_p : "";
    if (taken(dir, name)) {
        std::string stem, ext;
        split_name(name.c_str(), &stem, &ext);
        // Numbers go between stem and extension: "film.mkv" becomes "film_1.mkv", then
        // "film_2.mkv". The length test ends the search when directory, stem and number reach 504
        // bytes.
        for (u32 i = 1;; i++) {
            std::string number = "_";
            number += std::to_string(i);
            if (dir.size() + stem.size() + number.size() >= PATH_LIMIT) return DM_ERR_NO_NAME;
            std::string candidate = stem + number + ext;
            if (!taken(dir, candidate)) {
                name = candidate;
                break;
            }
        }
    }
    // Checked again after numbering, which may have lengthened the name: at most 244 bytes leave
    // room for ".qv".
    if (name.size() + 3 > NAME_MAX_BYTES) return DM_ERR_NO_NAME;
    i32 rc = file_info_set_file_name(&dm->fi, (name + ".qv").c_str());
    if (rc != 0) return DM_ERR_NO_NAME;
    // The mark tells on_closed that the name carries ".qv", which has to come off at the end.
    file_info_mark_temp_name(&dm->fi);
    return 0;
}

static i32 forget_the_file(p2sp_data_manager *dm, u64 size);

i32 dm_set_file_size(p2sp_data_manager *dm, u64 size, resource *from) {
    if (size == 0) return DM_ERR_SIZE_ZERO;
    // Sizes that arrive after the end, or while the file is closing, are ignored without an error.
    if (dm->status != DM_STATUS_RUNNING || dm->close_pending || dm->finish_pending) return 0;
    if (!file_info_has_file_size(&dm->fi)) {
        // A first size of 16383 bytes is refused until the hub has answered; 16384 is taken at
        // once.
        if (size < SMALL_SIZE && !dm->hub_answered) return DM_ERR_SIZE_TOO_SMALL;
        compute_samples(dm, size);
        i32 rc = file_info_set_file_size(&dm->fi, size);
        // The size is what the dispatcher waited for to cut the file among
        // pipes: it looks early, not at its next period.
        if (rc == 0 && dm->owner) p2sp_task_on_size_known(dm->owner);
        return rc;
    }
    u64 known = file_info_get_file_size(&dm->fi);
    if (size == known) return 0;
    // Refused even from the origin: with 5 MiB known, an announced 2000 bytes leaves everything as
    // it is. With less than 1 MiB known, the same announcement goes on to the checks below.
    if (known >= 1048576 && size < SMALL_SIZE) return DM_ERR_SIZE_NOT_BELIEVED;
    // Only the origin may change the size: a mirror announcing another total
    // is dropped as a source, and what was downloaded stays.
    if (from && from != dm->origin) {
        from->use_state = RESOURCE_STATE_ABANDONED;
        return DM_ERR_NOT_THE_ORIGIN;
    }
    return forget_the_file(dm, size);
}

// For a file whose contents changed though its size may be the same. Before a size is known there
// is nothing to forget. A null source is treated like the origin, here and in dm_set_file_size.
i32 dm_file_changed(p2sp_data_manager *dm, resource *from) {
    if (dm->status != DM_STATUS_RUNNING || dm->close_pending || dm->finish_pending) return 0;
    if (!file_info_has_file_size(&dm->fi)) return 0;
    if (from && from != dm->origin) {
        from->use_state = RESOURCE_STATE_ABANDONED;
        return DM_ERR_NOT_THE_ORIGIN;
    }
    return forget_the_file(dm, file_info_get_file_size(&dm->fi));
}

i32 dm_pipe_file_changed(data_pipe *pipe) {
    p2sp_data_manager *dm = dm_of_pipe(pipe);
    return dm ? dm_file_changed(dm, pipe->resource) : 0;
}

// The origin's file is another now (size size): what was received belongs to
// the old one. Engine thread.
static i32 forget_the_file(p2sp_data_manager *dm, u64 size) {
    // Counted over the task's whole life: DM_FILE_CHANGES_MAX changes are carried out, and the
    // next one ends the task, so an origin that keeps changing cannot restart it without end.
    if (++dm->file_changes > DM_FILE_CHANGES_MAX) {
        dm->status = DM_ERR_SIZE_NOT_BELIEVED;
        return DM_ERR_SIZE_NOT_BELIEVED;
    }
    // The data file's resize is asked for first: once the new size is set it
    // would find the file at that size already, and the file would keep the
    // old size (and a shrunk file its old tail).
    file_info_resize_file(&dm->fi, size);
    file_info_set_file_size(&dm->fi, size);
    file_info_clear_bitmap(&dm->fi);
    file_info_clear_cid(&dm->fi);
    file_info_clear_gcid(&dm->fi);
    file_info_clear_progress(&dm->fi);
    correct_manager_free_error_blocks(&dm->correct);
    // The old size's samples may lie past the new end: asked for again and
    // again, they would hold the task for ever.
    correct_manager_clear_priority_ranges(&dm->correct);
    keep_only_origin(dm);
    // Comes after the ids and the priority ranges are cleared: samples are queued only while there
    // is no content id, and an earlier call would have its ranges wiped.
    compute_samples(dm, size);
    return 0;
}

// Takes over *buf on every path: it is either stored or freed here. Dropped data returns 0, so the
// pipe carries on; only a missing name or a failed store returns an error.
i32 dm_put_data(p2sp_data_manager *dm, const range *r_in, void **buf, u32 len, u32 buf_size,
                resource *res) {
    range r = *r_in;
    if (dm->status == DM_STATUS_STOPPED) {
        discard(dm, buf, buf_size, len);
        return 0;
    }
    u64 size = dm_get_file_size(dm);
    u32 usable = len;
    if (size) {
        u64 start = (u64)r.index * unit();
        // A full unit for a short last unit is cut to the file size.
        if (start < size && start + len > size) usable = (u32)(size - start);
        // Reached when the bytes do not match the range's units. Before the file's end only whole
        // units count: with 16384-byte units, 20000 bytes become one unit and the rest is dropped.
        // At the end a short last unit is kept: at 32768 in a 40000-byte file, 7232 bytes remain.
        if (usable != (u64)r.num * unit()) {
            u64 end = start + usable;
            if (end < size) {
                r.num = (u32)(usable / unit());
                usable = (u32)((u64)r.num * unit());
            } else {
                r.num = range_bytes_to_units(usable);
            }
            if (usable == 0 || r.index == 0xFFFFFFFFu || start + usable > size) {
                discard(dm, buf, buf_size, usable);
                return 0;
            }
        }
    }
    if (dm->origin_only && res != dm->origin) {
        discard(dm, buf, buf_size, usable);
        return 0;
    }
    // Two pipes may bring the same units: only the first run not received
    // yet is stored, the other bytes count as discarded.
    u32 whole = usable;
    // Narrows r and usable to the part that is new, while whole keeps the earlier count. If 16384
    // of 65536 bytes are new, the other 49152 are added to the discarded bytes below.
    if (file_info_take_unreceived(&dm->fi, &r, *buf, &usable) != 0) {
        discard(dm, buf, buf_size, whole);
        return 0;
    }
    // The name is chosen only when the first data is about to be stored, so a server name or hub
    // suffix that arrived by then can still shape it.
    if (!file_info_is_open(&dm->fi) && !dm_get_file_name(dm)[0]) {
        i32 rc = dm_choose_file_name(dm);
        if (rc != 0) {
            // Without a name nothing can reach the disk: the task fails
            // instead of holding data in memory.
            discard(dm, buf, buf_size, usable);
            dm->status = (u32)rc;
            return rc;
        }
    }
    // dm_range_failed looks in this map for the resources to blame.
    if (res) res_range_map_add(&dm->res_ranges, res, &r);
    i32 rc = file_info_store_data(&dm->fi, &r, buf, usable, buf_size);
    if (rc != 0) {
        discard(dm, buf, buf_size, whole);
        return rc;
    }
    if (whole > usable) file_info_add_discarded_bytes(&dm->fi, whole - usable);
    if (res) {
        file_info_add_peer_bytes(&dm->fi, res, usable);
        if (res->type == RESOURCE_TYPE_HTTP || res->type == RESOURCE_TYPE_FTP)
            dm->server_bytes += usable;
        else if (peer_resource_is_direct_tcp(res))
            dm->tcp_peer_bytes += usable;
        else
            dm->peer_bytes += usable;
    }
    return 0;
}

void dm_range_passed(p2sp_data_manager *dm, const range *r) {
    // A block that failed before and passes now is no longer offered for correction by
    // disp_errors.
    correct_manager_remove_error_block(&dm->correct, r);
    res_range_map_remove_range(&dm->res_ranges, r, dm->origin);
}

// Finds who supplied the bad range and lets the correct manager decide: fetch it again, go on with
// the origin alone, or give up. Giving up fails the task unless file_info tolerates the range.
void dm_range_failed(p2sp_data_manager *dm, const range *r) {
    kx_list suppliers;
    kx_list_init(&suppliers);
    res_range_map_find_resources(&dm->res_ranges, r, &suppliers);
    if (kx_list_size(&suppliers) == 1) {
        resource *res = static_cast<resource *>(suppliers.head.next->item);
        file_info_add_failed_bytes(&dm->fi, res, (u32)((u64)r->num * unit()));
        // A single supplier is blamed only if it delivered the whole range. If it brought 5 of 8
        // units, the fault may lie in the other 3, so the list is emptied.
        if (!res_range_map_contains(&dm->res_ranges, res, r)) kx_list_clear(&suppliers);
    }
    i32 rc = correct_manager_add_error_block(&dm->correct, r, &suppliers);
    kx_list_clear(&suppliers);
    if (rc == CORRECT_GIVE_UP) {
        if (!file_info_tolerate_bad_range(&dm->fi, r)) {
            dm->status = DM_STATUS_CORRECT_FAILED;
            return;
        }
    } else if (rc == CORRECT_ORIGIN_ONLY) {
        file_info_clear_bitmap(&dm->fi);
        file_info_clear_cid(&dm->fi);
        file_info_clear_gcid(&dm->fi);
        if (!file_info_is_range_written(&dm->fi, r))
            res_range_map_remove_range(&dm->res_ranges, r, nullptr);
        // Rebuild from what the origin delivered and what is on disk only.
        range_list keep, drop;
        range_list_init(&keep);
        range_list_init(&drop);
        if (dm->origin) res_range_map_get_ranges(&dm->res_ranges, dm->origin, &keep);
        // Only what came from the origin and is already on disk is kept. If the origin brought
        // units 0-9, units 0-4 and 20-29 are written and 0-29 received, keep is 0-4 and drop is
        // 5-29. Without an origin, everything is dropped.
        range_list_intersect_with(&keep, &dm->fi.written);
        range_list_copy(file_info_get_received_ranges(&dm->fi), &drop);
        range_list_add_list(&drop, &dm->fi.written);
        range_list_delete_list(&drop, &keep);
        // Walks a separate list, because discarding changes the received and written lists it was
        // built from.
        for (range_node *n = drop.head; n; n = n->next) {
            range d = {n->index, n->num};
            file_info_discard_range(&dm->fi, &d);
        }
        file_info_reset_to_received(&dm->fi);
        range_list_clear(&keep);
        range_list_clear(&drop);
        correct_manager_free_error_blocks(&dm->correct);
        keep_only_origin(dm);
        correct_manager_clear_priority_ranges(&dm->correct);
        return;
    }
    // Whoever delivered the bad data is forgotten, so if the range fails again the blame falls on
    // those who deliver it next.
    res_range_map_remove_range(&dm->res_ranges, r, nullptr);
}

// Each id is compared if it was given and computed if it was not. Any failure ends here with its
// status and leaves the file under its temporary name.
void dm_finish_check(p2sp_data_manager *dm) {
    u8 id[20];
    i32 err = 0;
    // Running out of memory gets its own status, which dm_on_tick retries from the top. A read
    // failure is kept apart as well, so it is not reported as a mismatch; everything else gets the
    // caller's code.
    auto cid_status = [](i32 e, u32 other) {
        return e == FILE_INFO_CID_NO_MEMORY    ? (u32)DM_STATUS_CID_NO_MEMORY
               : e == FILE_INFO_CID_READ_FAILED ? (u32)DM_STATUS_CID_READ_FAILED
                                                : other;
    };
    if (!file_info_has_cid(&dm->fi)) {
        if (!file_info_compute_cid(&dm->fi, id, &err)) {
            dm->status = cid_status(err, DM_STATUS_CID_FAILED);
            return;
        }
        file_info_set_cid(&dm->fi, id);
    } else if (!file_info_check_cid(&dm->fi, &err)) {
        dm->status = cid_status(err, DM_STATUS_CID_MISMATCH);
        return;
    }
    if (!file_info_has_gcid(&dm->fi)) {
        if (!file_info_compute_gcid(&dm->fi, id)) {
            dm->status = DM_STATUS_GCID_FAILED;
            return;
        }
        file_info_set_gcid(&dm->fi, id);
    } else if (!file_info_check_gcid(&dm->fi)) {
        dm->status = DM_STATUS_GCID_MISMATCH;
        return;
    }
    if (dm->finish_pending || dm->close_pending) return;
    // Set before the close, since on_closed renames the file only if it finds this flag. The
    // status stays RUNNING until then and becomes DONE only after the rename.
    dm->finish_pending = 1;
    file_info_close(&dm->fi);
}
