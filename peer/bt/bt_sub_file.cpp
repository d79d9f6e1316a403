/*
 * Runs the selected files of a torrent as separate sub tasks and takes them from waiting to
 * complete or failed. bt_sub_files_init makes the records and looks at the disk;
 * bt_sub_files_schedule, whose calls count as ticks, then refreshes totals, checks found files,
 * drops idle ones and starts waiting ones. Data enters through bt_sub_file_write, and the sub task
 * answers through the callbacks in k_callbacks. A verified file is first closed by
 * bt_sub_file_complete, then renamed and released in on_closed. After bt_sub_files_stop_all the
 * records are freed once the last sub task has closed.
 */
#include "peer/bt/bt_sub_file.h"

#include <cstring>
#include <string>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_time.h"
#include "engine/data_buffer.h"
#include "engine/file_info.h"
#include "engine/file_info_data.h"
#include "engine/progress_file.h"
#include "engine/resource.h"
#include "peer/bt/bt_dm.h"
#include "peer/bt/bt_seed.h"
#include "peer/peer_resource.h"

namespace {

// Defaults until bt_sub_files_module_init replaces them: 300 idle ticks, 3 files at a time, and
// 314572800 bytes (300 MiB) in progress.
bt_sub_file_settings g_settings = {300, 3, 314572800ull};

// DIR_LIMIT and NAME_LIMIT are the largest lengths accepted, while PATH_LIMIT is the first length
// refused.
enum : u32 { DIR_LIMIT = 503, PATH_LIMIT = 504, NAME_LIMIT = 248 };

// The user pointer is the record that create_task hands to file_info_init.
bt_sub_file *of(void *user) {
    return static_cast<bt_sub_file *>(user);
}

u64 unit() {
    return range_get_data_unit_size();
}

u32 now_s() {
    u32 s = 0;
    kx_time(&s);
    return s;
}

// Walks the records in key order. The next node is looked up after fn returns, so fn may change a
// record but must not remove nodes from the map.
template <class F> void each_file(bt_sub_file_manager *m, F fn) {
    for (kx_set_node *n = m->files.set.nil.left; n != &m->files.set.nil;
         n = kx_set_next(&m->files.set, n))
        fn(static_cast<bt_sub_file *>(static_cast<kx_pair *>(n->element)->value));
}

// The file's folder (directory + its path) and its name, from the seed.
i32 folder_and_name(bt_sub_file_manager *m, u32 index, std::string *folder, std::string *name) {
    bt_seed_file *sf = nullptr;
    i32 rc = bt_seed_get_file(m->seed, index, &sf);
    if (rc != 0) return rc;
    if (m->directory_len > DIR_LIMIT) return BT_ERR_PATH_TOO_LONG;
    // The sum must stay below 504: 200 + 100 + 203 = 503 passes, one more byte gives 1424. The
    // outputs are written only after both checks, so on an error they keep what they held.
    if (m->directory_len + sf->path_len + sf->name_len >= PATH_LIMIT) return 1424;
    *folder = std::string(m->directory, m->directory_len) + std::string(sf->path, sf->path_len);
    *name = std::string(sf->name, sf->name_len);
    return 0;
}

// Raises the file's counters and adds just the growth to the task totals. With 100 recorded and
// 160 reported, the total gains 60; a later report of 120 changes nothing. The totals come first
// because they need the file's old values.
void add_totals(bt_sub_file_manager *m, bt_sub_file *f, u64 received, u64 written) {
    if (received > f->received) m->received_total += received - f->received;
    if (written > f->written) m->written_total += written - f->written;
    if (received > f->received) f->received = received;
    if (written > f->written) f->written = written;
}

void end_check(bt_sub_file_manager *m);

// ---- the sub task's callbacks ----

void on_open_result(void *user, file_info *, i32 code) {
    bt_sub_file *f = of(user);
    // A result that arrives after closing began is dropped; setting BT_SUB_OPEN here would let
    // bt_sub_file_write accept data again.
    if (f->state == BT_SUB_CLOSING || f->state == BT_SUB_CLOSED) return;
    if (code != 0) {
        bt_sub_file_fail(f, BT_ERR_OPEN_FAILED);
        return;
    }
    f->state = BT_SUB_OPEN;
}

// A free name beside a file the task did not make: "stem_N.ext".
std::string beside(const std::string &folder, const std::string &name) {
    const char *dot = std::strrchr(name.c_str(), '.');
    std::string stem = dot ? name.substr(0, (size_t)(dot - name.c_str())) : name;
    std::string ext = dot ? std::string(dot) : std::string();
    for (u32 i = 1; i < 10000; ++i) {
        std::string candidate = stem + "_" + std::to_string(i) + ext;
        std::string path = folder + candidate;
        if (path.size() >= PATH_LIMIT) break;
        // The ".qv" name must be free too, or the result could collide with the temporary file of
        // another download.
        if (!kx_fs_exist(path.c_str()) && !kx_fs_exist((path + ".qv").c_str())) return path;
    }
    return std::string();
}

// The data file takes its final name. A file that stands there and that the
// task did not make stays: the download goes beside it.
i32 rename_final(bt_sub_file *f) {
    file_info *fi = f->fi;
    char from[KX_PATH_MAX];
    i32 rc = file_info_path(fi, "", from);
    if (rc != 0) return rc;
    std::string to(from);
    // Cuts the temporary suffix: "film.mkv.qv" becomes "film.mkv".
    if (to.size() > 3 && to.compare(to.size() - 3, 3, ".qv") == 0) to.resize(to.size() - 3);
    rc = kx_fs_rename(from, to.c_str());
    // Another name is tried only when the rename failed and something stands at the target; other
    // failures go back to the caller as they are.
    if (rc != 0 && kx_fs_exist(to.c_str())) {
        std::string folder(fi->directory);
        std::string name = to.substr(folder.size());
        std::string other = beside(folder, name);
        if (other.empty()) return rc;
        rc = kx_fs_rename(from, other.c_str());
    }
    // The progress file goes only after the rename succeeded, since until then a later run needs
    // it to resume.
    if (rc == 0) {
        file_info_delete_cfg(fi);
        file_info_strip_temp_suffix(fi);
    }
    return rc;
}

// Last step of a sub task's life: it settles the result, gives back the slot and bytes taken in
// start, and frees the file_info. The rename waits until here because the data file is closed by
// now.
void on_closed(void *user, file_info *fi) {
    bt_sub_file *f = of(user);
    bt_sub_file_manager *m = f->mgr;
    if (f->finished) {
        i32 rc = rename_final(f);
        if (rc == 0) {
            f->status = BT_SUB_COMPLETE;
        } else {
            // The data stays under its temporary name with its progress
            // file: a later run finds it again.
            f->status = BT_SUB_FAILED;
            f->result = rc;
        }
        f->finished = 0;
    }
    if (m->running) --m->running;
    // The comparison keeps the unsigned sum from wrapping to a huge value, which would stop fill
    // from starting anything.
    if (m->current_size >= f->size) m->current_size -= f->size;
    f->hashes_given = 0;
    // Giving up the window position means that a large file added again begins at its first
    // window.
    if (m->large_file == f) {
        m->large_file = nullptr;
        m->window_count = 0;
    }
    f->state = BT_SUB_CLOSED;
    f->seconds_run += now_s() - f->start_time;
    file_info_uninit(fi);
    file_info_free(fi);
    f->fi = nullptr;
    // While stopping, this may free f along with all the other records, so it has to stay the last
    // statement.
    if (m->stopping) end_check(m);
}

// Passes a block verdict on to the data manager in task coordinates. It does so only when the file
// was given its own hashes; otherwise the torrent's pieces decide.
void on_range_checked(void *user, file_info *, const range *r, u32 ok) {
    bt_sub_file *f = of(user);
    if (!f->hashes_given) return;
    range t{};
    if (bt_file_range_to_task_range(&f->mgr->dm->map, f->file_index, r, &t) == 0)
        bt_dm_on_range_verdict(f->mgr->dm, &t, ok, 0);
}

// With hashes given, a success leads straight to the final check. Without them the file stays in
// BT_SUB_DOWNLOADING with BT_ERR_WAIT_PIECES as its result, and bt_sub_files_retry_results asks
// for the piece check again.
void on_status(void *user, file_info *, i32 code) {
    bt_sub_file *f = of(user);
    if (f->status != BT_SUB_DOWNLOADING) return;
    if (code == 0) {
        if (f->hashes_given) {
            bt_sub_file_complete(f);
        } else {
            f->result = BT_ERR_WAIT_PIECES;
            f->check_next = f->check_pieces = f->check_failed = 0;
            bt_dm_check_pieces_of_file(f->mgr->dm, f->file_index);
        }
    } else if (code == FILE_INFO_NO_BLOCK_TABLE) {
        // The status stays BT_SUB_DOWNLOADING; the nonzero result takes the file out of the idle
        // check in bt_sub_files_schedule.
        f->result = BT_ERR_NO_BLOCK_TABLE;
    } else {
        bt_sub_file_fail(f, code);
    }
}

void on_reserved(void *, file_info *) {}

const file_info_callbacks k_callbacks = {on_open_result, on_closed, on_range_checked, on_status,
                                         on_reserved};

// ---- creation, probe, start ----

void probe_disk(bt_sub_file_manager *m, bt_sub_file *f) {
    std::string folder, name;
    if (folder_and_name(m, f->file_index, &folder, &name) != 0) return;
    std::string target = folder + name;
    std::string data = target + ".qv", cfg = target + ".qv.cfg";
    if (kx_fs_exist(target.c_str())) {
        u64 size = 0;
        u32 mtime = 0;
        // A file at the target is taken only when the torrent's pieces over
        // it verify; any other file there stays as it is.
        if (kx_fs_stat(target.c_str(), &size, &mtime) == 0 && size == f->size) {
            if (f->size == 0) {
                f->status = BT_SUB_COMPLETE;
                return;
            }
            // Its pieces are checked over the ticks; until then it waits.
            f->disk_check = 1;
            return;
        }
        f->target_taken = 1;
    }
    if (kx_fs_exist(data.c_str()) && kx_fs_exist(cfg.c_str())) {
        u64 done = file_info_read_cfg_size(cfg.c_str());
        // A progress file may claim more than the file holds; the clamp keeps the totals within
        // the file's size.
        if (done > f->size) done = f->size;
        add_totals(m, f, done, done);
        return;
    }
    // One without the other cannot be resumed, and create_task would refuse a progress file that
    // has no data file.
    if (kx_fs_exist(cfg.c_str())) kx_fs_delete(cfg.c_str());
    if (kx_fs_exist(data.c_str())) kx_fs_delete(data.c_str());
    if (f->size == 0) {
        // An empty file is made at once (beside a file of another size).
        std::string path = f->target_taken ? beside(folder, name) : target;
        kx_fs_mkdirs(folder.c_str());
        kx_file_handle h{};
        if (!path.empty() && kx_fs_open(path.c_str(), 2, &h) == 0) {
            kx_file_close(h);
            f->status = BT_SUB_COMPLETE;
        }
    }
}

// Builds and opens the sub task, resuming from the progress file if it loads and names the same
// size. f->fi is set only on success; on failure the file_info is freed here, so bt_sub_file_fail
// finds nothing to close.
i32 create_task(bt_sub_file *f) {
    bt_sub_file_manager *m = f->mgr;
    std::string folder, name;
    i32 rc = folder_and_name(m, f->file_index, &folder, &name);
    if (rc != 0) return rc;
    if (folder.size() >= 256 || name.size() > NAME_LIMIT) return BT_ERR_PATH_TOO_LONG;
    file_info *fi = nullptr;
    rc = file_info_alloc(&fi);
    if (rc != 0) return rc;
    file_info_init(fi, f);
    file_info_set_callbacks(fi, &k_callbacks);
    kx_fs_mkdirs(folder.c_str());
    rc = file_info_set_paths(fi, name.c_str(), folder.c_str());
    if (rc == 0) rc = file_info_set_file_name(fi, (name + ".qv").c_str());
    if (rc == 0) {
        file_info_mark_temp_name(fi);
        rc = file_info_set_file_size(fi, f->size);
    }
    std::string cfg = folder + name + ".qv.cfg";
    if (rc == 0 && cfg.size() > DIR_LIMIT) rc = BT_ERR_PATH_TOO_LONG;
    if (rc == 0 && kx_fs_exist(cfg.c_str())) {
        if (!kx_fs_exist((folder + name + ".qv").c_str())) rc = BT_ERR_CFG_WITHOUT_DATA;
        else if (!file_info_load_cfg(fi, cfg.c_str()) || fi->file_size != f->size) {
            // Not a progress file of this file: start afresh.
            file_info_clear_progress(fi);
            file_info_set_file_name(fi, (name + ".qv").c_str());
            file_info_mark_temp_name(fi);
            rc = file_info_set_file_size(fi, f->size);
        }
    }
    if (rc == 0 && !file_info_is_open(fi)) rc = file_info_open_file(fi);
    if (rc != 0) {
        file_info_uninit(fi);
        file_info_free(fi);
        return rc;
    }
    f->fi = fi;
    f->state = BT_SUB_OPENING;
    return 0;
}

// A failed start marks the file failed before any slot or bytes are counted, so running and
// current_size need no undoing.
i32 start(bt_sub_file *f) {
    bt_sub_file_manager *m = f->mgr;
    f->start_time = now_s();
    i32 rc = create_task(f);
    if (rc != 0) {
        bt_sub_file_fail(f, rc);
        return rc;
    }
    f->started = 1;
    f->status = BT_SUB_DOWNLOADING;
    kx_speed_meter_init(&f->meter);
    // Bytes resumed from disk count as already metered, or the first refresh would show them as
    // download speed.
    f->metered = file_info_get_received_size(f->fi);
    f->idle_ticks = 0;
    ++m->running;
    m->current_size += f->size;
    bt_sub_file_add_window(f);
    bt_dm_on_sub_file_started(m->dm, f);
    // Checked again because the calls above may have given the hashes or ended the file.
    if (!f->hashes_given && f->status == BT_SUB_DOWNLOADING)
        bt_dm_request_hub_data(m->dm, f->file_index);
    return 0;
}

void close_file(bt_sub_file *f) {
    bt_dm_on_sub_file_closed(f->mgr->dm, f);
    if (f->state == BT_SUB_CLOSING || f->state == BT_SUB_CLOSED) return;
    // Set before the close call, since on_closed sets BT_SUB_CLOSED and a later write here would
    // undo that if the callback came from within the call.
    f->state = BT_SUB_CLOSING;
    file_info_close(f->fi);
}

// Counts ticks in a row without speed. The count is held at zero while given hashes are still in
// use, when everything is written, or while an open file waits for its open result, as silence is
// no sign of a stalled download then.
bool is_idle(bt_sub_file *f) {
    u32 rate = 0;
    kx_speed_meter_get(&f->meter, &rate);
    if (rate == 0) ++f->idle_ticks;
    else f->idle_ticks = 0;
    bool keep = (f->hashes_given && !f->accel_ended) || f->written == f->size ||
                (f->state == BT_SUB_OPENING && f->fi && file_info_is_open(f->fi));
    if (keep) {
        f->idle_ticks = 0;
        return false;
    }
    return f->idle_ticks >= g_settings.idle_ticks;
}

// Starts the largest waiting file first, at most max_files attempts per call. A failed start
// leaves BT_SUB_WAITING, so the next round picks another file.
void fill(bt_sub_file_manager *m) {
    for (u32 round = 0; m->running < g_settings.max_files; ++round) {
        if (round >= g_settings.max_files) return;
        // The cap is tested before the pick is added: with a cap of 300 and 250 in progress, a
        // file of 200 still starts, and the next round stops at 450.
        if (m->current_size >= g_settings.max_size) return;
        bt_sub_file *best = nullptr;
        each_file(m, [&](bt_sub_file *f) {
            if (f->status == BT_SUB_WAITING && f->state == BT_SUB_CLOSED && !f->disk_check &&
                (!best || f->size > best->size))
                best = f;
        });
        if (!best) return;
        start(best);
    }
}

// Frees the records once all are closed and no closing_done command is pending. dm is read first
// and its callback comes last, because m lives inside the data manager and may be gone afterwards.
void end_check(bt_sub_file_manager *m) {
    if (m->closing) return;
    bool all_closed = true;
    each_file(m, [&](bt_sub_file *f) { all_closed = all_closed && f->state == BT_SUB_CLOSED; });
    if (!all_closed) return;
    bt_dm *dm = m->dm;
    bt_sub_files_drop(m);
    bt_dm_on_sub_files_closed(dm);
}

i32 closing_done(void *data) {
    bt_sub_file_manager *m = static_cast<bt_sub_file_manager *>(data);
    m->closing = 0;
    end_check(m);
    return 0;
}

} // namespace

i32 bt_sub_files_module_init() {
    i32 idle = 300, files = 3, cap = 314572800;
    kx_cfg_get_int("bt.sub_file_idle_ticks", &idle);
    kx_cfg_get_int("bt.sub_file_max_num", &files);
    kx_cfg_get_int("bt.max_cur_downloading_size", &cap);
    // A setting that would stop every download is clamped to the least that works.
    g_settings.idle_ticks = idle < 1 ? 1u : (u32)idle;
    g_settings.max_files = files < 1 ? 1u : (u32)files;
    u64 floor = range_get_data_unit_size();
    // A negative cap is caught before the cast, which would turn it into a huge one.
    g_settings.max_size = cap < 0 || (u64)cap < floor ? floor : (u64)cap;
    return 0;
}

const bt_sub_file_settings *bt_sub_files_settings() {
    return &g_settings;
}

i32 bt_sub_files_init(bt_sub_file_manager *m, bt_dm *dm, bt_seed *seed, const u32 *indexes,
                      u32 count, const char *directory, u32 directory_len) {
    std::memset(m, 0, sizeof *m);
    kx_map_init(&m->files, kx_compare_u32_key);
    m->dm = dm;
    m->seed = seed;
    if (directory_len >= sizeof m->directory) return BT_ERR_PATH_TOO_LONG;
    std::memcpy(m->directory, directory, directory_len);
    m->directory_len = directory_len;
    u32 file_count = bt_seed_get_file_count(seed);
    for (u32 i = 0; i < count; ++i) {
        if (indexes[i] >= file_count) {
            bt_sub_files_drop(m);
            return BT_ERR_NO_SUB_FILE;
        }
        void *p = nullptr;
        i32 rc = kx_malloc(sizeof(bt_sub_file), &p);
        if (rc != 0) {
            bt_sub_files_drop(m);
            return rc;
        }
        bt_sub_file *f = static_cast<bt_sub_file *>(p);
        std::memset(f, 0, sizeof *f);
        f->file_index = indexes[i];
        f->mgr = m;
        // The zeroed record already reads BT_SUB_WAITING, but zero as a state is BT_SUB_OPENING,
        // so the closed state has to be set by hand.
        f->state = BT_SUB_CLOSED;
        bt_seed_get_file_size(seed, indexes[i], &f->size);
        kx_pair pair{kx_u32_key(f->file_index), f};
        if ((rc = kx_map_insert(&m->files, &pair)) != 0) {
            // The record is not in the map yet, so bt_sub_files_drop would miss it.
            kx_free(f);
            bt_sub_files_drop(m);
            return rc == 0 ? 0 : BT_ERR_NO_SUB_FILE;
        }
        m->selected_size += f->size;
    }
    m->torrent_size = bt_seed_get_total_size(seed);
    bool all = true;
    each_file(m, [&](bt_sub_file *f) {
        probe_disk(m, f);
        all = all && f->status == BT_SUB_COMPLETE;
    });
    // Remembered so that bt_sub_files_schedule does not announce completion for files that were
    // there from the start.
    m->all_complete = all ? 1 : 0;
    return 0;
}

bt_sub_file *bt_sub_file_find(bt_sub_file_manager *m, u32 index) {
    void *v = nullptr;
    kx_map_find(&m->files, kx_u32_key(index), &v);
    return static_cast<bt_sub_file *>(v);
}

i32 bt_sub_file_target(bt_sub_file_manager *m, u32 index, char *out, u32 size) {
    std::string folder, name;
    i32 rc = folder_and_name(m, index, &folder, &name);
    if (rc != 0) return rc;
    std::string t = folder + name;
    // Strictly smaller, because the copy below includes the terminating zero.
    if (t.size() >= size) return 1424;
    std::memcpy(out, t.c_str(), t.size() + 1);
    return 0;
}

// A file within max_size is added whole. A larger one goes in windows of w units: with 1000 units
// and w = 400, the calls add {0, 400}, {400, 400} and {800, 200}, and a fourth returns since 3 *
// 400 >= 1000.
void bt_sub_file_add_window(bt_sub_file *f) {
    if (f->size == 0) return;
    bt_sub_file_manager *m = f->mgr;
    bt_dm *dm = m->dm;
    // Rounds up, so a partial last unit counts as a unit.
    u32 units = (u32)(f->size / unit() + (f->size % unit() != 0));
    range add{0, units};
    if (f->size > g_settings.max_size) {
        u32 w = (u32)(g_settings.max_size / unit());
        if (w == 0) w = 1;
        u64 n = m->large_file == f ? m->window_count : 0;
        if (n * w >= units) return;
        // The window before this one leaves the needed ranges when the next is added, so one
        // window of the file is asked for at a time.
        if (n > 0) {
            range prev{(u32)((n - 1) * w), w}, t{};
            if (bt_file_range_to_task_range(&dm->map, f->file_index, &prev, &t) == 0)
                range_list_delete(&dm->needed, &t, nullptr, nullptr);
        }
        u32 left = units - (u32)(n * w);
        add = range{(u32)(n * w), left < w ? left : w};
        m->large_file = f;
        m->window_count = (u32)n + 1;
    }
    range t{};
    if (bt_file_range_to_task_range(&dm->map, f->file_index, &add, &t) == 0)
        range_list_add(&dm->needed, &t, nullptr, nullptr);
}

void bt_sub_files_refresh(bt_sub_file_manager *m) {
    each_file(m, [&](bt_sub_file *f) {
        if (!f->fi) return;
        u64 r = file_info_get_received_size(f->fi), w = file_info_get_written_size(f->fi);
        // metered is kept apart from received, which add_totals may raise without any transfer, as
        // when a file is found on disk.
        if (r > f->metered) {
            u64 grow = r - f->metered;
            kx_speed_meter_add(&f->meter, grow > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)grow);
            f->metered = r;
        }
        add_totals(m, f, r, w);
    });
}

// An open sub task knows its own progress; without one, the recorded bytes decide, so 50 written
// of 200 gives 25. The zero size is handled before the division.
u32 bt_sub_file_percent(const bt_sub_file *f) {
    if (f->status == BT_SUB_COMPLETE) return 100;
    if (f->fi) return file_info_get_progress_percent(f->fi);
    if (f->size == 0) return 100;
    return (u32)(f->written * 100 / f->size);
}

// Verifies the data and begins the close. With hashes given, both must match; without them the cid
// is computed and stored if the sub task has none. Running out of memory is not a failure: the
// result stays BT_ERR_CHECK_NO_MEMORY for a later retry.
void bt_sub_file_complete(bt_sub_file *f) {
    bt_sub_file_manager *m = f->mgr;
    if (!f->fi || f->finished || f->status != BT_SUB_DOWNLOADING) return;
    i32 err = 0;
    u8 id[20];
    if (f->hashes_given) {
        if (!file_info_check_cid(f->fi, &err)) {
            if (err == FILE_INFO_CID_NO_MEMORY) {
                f->result = BT_ERR_CHECK_NO_MEMORY;
                return;
            }
            bt_sub_file_fail(f, BT_ERR_CID_MISMATCH);
            return;
        }
        if (!file_info_check_gcid(f->fi)) {
            bt_sub_file_fail(f, BT_ERR_GCID_MISMATCH);
            return;
        }
    } else if (!file_info_has_cid(f->fi)) {
        if (!file_info_compute_cid(f->fi, id, &err)) {
            if (err == FILE_INFO_CID_NO_MEMORY) {
                f->result = BT_ERR_CHECK_NO_MEMORY;
                return;
            }
            bt_sub_file_fail(f, BT_ERR_CID_FAILED);
            return;
        }
        file_info_set_cid(f->fi, id);
    }
    f->result = 0;
    // Tells on_closed to rename the file and blocks a second completion, as the status stays
    // BT_SUB_DOWNLOADING until then.
    f->finished = 1;
    // With written equal to size, is_idle leaves the file alone while it closes.
    add_totals(m, f, f->size, f->size);
    bt_dm_on_sub_file_end(m->dm, f->file_index, 1);
    close_file(f);
}

// The status changes before the close, so late status callbacks and retries pass the file over.
void bt_sub_file_fail(bt_sub_file *f, i32 code) {
    f->status = BT_SUB_FAILED;
    f->result = code;
    bt_dm_on_sub_file_end(f->mgr->dm, f->file_index, 0);
    if (f->fi) close_file(f);
}

void bt_sub_files_retry_results(bt_sub_file_manager *m) {
    each_file(m, [&](bt_sub_file *f) {
        if (f->status != BT_SUB_DOWNLOADING) return;
        if (f->result == BT_ERR_WAIT_PIECES) {
            // Hashes may have arrived during the wait; they then replace the piece check.
            if (f->hashes_given) bt_sub_file_complete(f);
            else bt_dm_check_pieces_of_file(m->dm, f->file_index);
        } else if (f->result == BT_ERR_CHECK_NO_MEMORY) {
            bt_sub_file_complete(f);
        }
    });
}

// Files found at their targets are checked a few megabytes a tick, so that
// the engine thread never reads a whole large file at once.
static void disk_checks(bt_sub_file_manager *m) {
    // One budget serves all files: if the first uses 5 MiB of the 8, the next gets 3, and the rest
    // wait for a later tick.
    u64 budget = BT_DISK_CHECK_BYTES_PER_TICK;
    each_file(m, [&](bt_sub_file *f) {
        if (!f->disk_check || budget == 0) return;
        u64 used = 0;
        u32 taken = 0;
        u32 done = bt_dm_disk_check_step(m->dm, f, budget, &used, &taken);
        budget = used >= budget ? 0 : budget - used;
        if (!done) return;
        f->disk_check = 0;
        if (taken) {
            f->status = BT_SUB_COMPLETE;
            add_totals(m, f, f->size, f->size);
        } else {
            f->target_taken = 1;
        }
    });
}

void bt_sub_files_schedule(bt_sub_file_manager *m) {
    if (m->stopping) return;
    bt_sub_files_refresh(m);
    disk_checks(m);
    each_file(m, [&](bt_sub_file *f) {
        // A nonzero result means the file waits for a check and not for data, so its idle ticks do
        // not count.
        if (f->status == BT_SUB_DOWNLOADING && f->result == 0 && is_idle(f))
            bt_sub_file_fail(f, BT_ERR_IDLE);
    });
    bool all_complete = true, any_open = false;
    each_file(m, [&](bt_sub_file *f) {
        all_complete = all_complete && f->status == BT_SUB_COMPLETE;
        // A file under disk check is still BT_SUB_WAITING, which keeps the task from being judged
        // failed too early.
        any_open = any_open || f->status == BT_SUB_WAITING || f->status == BT_SUB_DOWNLOADING;
    });
    if (all_complete) {
        if (!m->reported && !m->all_complete) bt_dm_on_all_complete(m->dm);
        // Also when every file was complete at creation: a store left from
        // an earlier run has nothing more to verify.
        if (!m->reported) bt_dm_discard_store(m->dm);
        m->reported = m->all_complete = 1;
        m->dm->status = BT_DM_SUCCESS;
        return;
    }
    if (!any_open) {
        m->dm->status = BT_ERR_SOME_FAILED;
        return;
    }
    if (m->running < g_settings.max_files) fill(m);
}

// closing holds the records until the posted command has run, as that command carries m; if the
// post fails, the end_check below can finish at once. stopping is set after the walk, so that an
// on_closed during it cannot free the records being walked.
void bt_sub_files_stop_all(bt_sub_file_manager *m) {
    bt_sub_files_retry_results(m);
    m->closing = 1;
    if (kx_msg_post_command(closing_done, m) != 0) m->closing = 0;
    each_file(m, [&](bt_sub_file *f) {
        if (f->state == BT_SUB_OPENING || f->state == BT_SUB_OPEN) close_file(f);
    });
    m->stopping = 1;
    end_check(m);
}

void bt_sub_files_drop(bt_sub_file_manager *m) {
    each_file(m, [&](bt_sub_file *f) {
        if (f->fi) {
            file_info_uninit(f->fi);
            file_info_free(f->fi);
        }
        kx_free(f);
    });
    kx_map_clear(&m->files);
}

// Stores a received range and credits its bytes to the source, in the file and in the task.
// Refused data is counted as discarded.
i32 bt_sub_file_write(bt_sub_file_manager *m, u32 index, const range *r, void **buf, u32 len,
                      u32 buf_size, resource *res) {
    bt_sub_file *f = bt_sub_file_find(m, index);
    if (!f) return BT_ERR_NO_SUB_FILE;
    if (f->state == BT_SUB_CLOSING || f->state == BT_SUB_CLOSED) return BT_ERR_SUB_CLOSING;
    if (!f->fi) return BT_ERR_NO_SUB_TASK;
    if (file_info_is_range_received(f->fi, r)) return FILE_INFO_ALREADY_RECEIVED;
    range take = *r;
    if (range_list_is_intersect(&f->fi->receiver.received, r)) {
        // Units received before keep what they hold: they may have passed
        // their block check already, and a second copy written after them
        // would replace checked bytes on disk. Only the leading units not
        // received yet are taken.
        u32 n = 0;
        // For units 10 to 13 with 12 already received, n stops at 2: units 10 and 11 are stored,
        // and len shrinks to two units.
        for (range one{r->index, 1}; n < r->num; ++n, ++one.index)
            if (file_info_is_range_received(f->fi, &one)) break;
        if (n == 0) return FILE_INFO_ALREADY_RECEIVED;
        take.num = n;
        len = n * range_get_data_unit_size();
    }
    r = &take;
    i32 rc = file_info_store_data(f->fi, r, buf, len, buf_size);
    if (rc != 0) {
        file_info_add_discarded_bytes(f->fi, len);
        return rc;
    }
    if (!res) return 0;
    file_info_add_peer_bytes(f->fi, res, len);
    // Peer bytes are the default; servers and the source kinds 2 and 3 have counters of their own,
    // so a length is counted in one class only.
    u64 *file_class = &f->peer_bytes, *task_class = &m->peer_bytes;
    if (res->type == RESOURCE_TYPE_HTTP || res->type == RESOURCE_TYPE_FTP) {
        file_class = &f->server_bytes;
        task_class = &m->server_bytes;
    } else if (res->type == RESOURCE_TYPE_PEER) {
        u8 kind = peer_resource_get_source_kind(res);
        if (kind == 2) file_class = &f->cdn2_bytes, task_class = &m->cdn2_bytes;
        else if (kind == 3) file_class = &f->cdn3_bytes, task_class = &m->cdn3_bytes;
    }
    *file_class += len;
    *task_class += len;
    return 0;
}
