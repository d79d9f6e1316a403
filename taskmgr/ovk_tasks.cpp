// Task handlers, the task-store loader and the write-back pass.
#include "taskmgr/ovk_tasks.h"

#include <atomic>
#include <cstring>

#include "base/kx_codec.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "base/kx_thread.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_store_glue.h"
#include "taskmgr/ovk_thread.h"
#include "taskmgr/ovk_tm.h"
#include "engine/task_manager.h"

namespace {

// The loader-running flag: written by both threads.
std::atomic<u32> g_loader_running{0};
// The loader's run request: cleared to ask it to stop between records.
std::atomic<u32> g_loader_run{0};
kx_thread *g_loader = nullptr;
// The last load read every record (a stopped one did not).
std::atomic<u32> g_load_complete{0};
u32 g_flush_timer = 0;
u32 g_flush_in_progress = 0;
u32 g_inited = 0;
// An end notice is queued on this thread; later ones wait for it to run. A
// notice dropped with the queue at a stop leaves it set: each init clears it.
std::atomic<bool> g_end_queued{false};
u32 g_loader_started = 0; // the loader of this init has been started
// A load has completed and the first pass after it has not run yet.
std::atomic<u32> g_load_fresh{0};

void undo_creation(ovk_task *t, u32 steps) {
    if (steps >= 4) ovk_queue_remove(t);
    if (steps >= 3 && t->record->name_key != 0) ovk_name_key_erase(t->record->name_key);
    if (steps >= 2) ovk_eigen_erase(ovk_task_get_type(t), t->record->eigen);
    if (steps >= 1) ovk_tm_erase_task(t);
    if (t->store_offset) ovk_sg_delete(t);
    if (ovk_tm()->last_task_id == t->record->id) ovk_tm_give_back_task_id();
    ovk_task_free_record(t->record);
    kx_slab_free(ovk_tm()->task_pool, t);
}

// Registers a built task under id: store, maps, queue, state.
i32 register_task(ovk_task_record *rec, u32 id, u32 state, ovk_task **out) {
    void *tp = nullptr;
    i32 err = kx_slab_alloc(ovk_tm()->task_pool, &tp);
    if (err != 0) {
        ovk_task_free_record(rec);
        return err;
    }
    ovk_task *t = static_cast<ovk_task *>(tp);
    std::memset(t, 0, sizeof *t);
    t->record = rec;
    rec->id = id;
    rec->flags = (rec->flags & ~OVK_FLAG_STATE_MASK) | (state << 4);
    u32 steps = 0;
    err = ovk_sg_append(t);
    if (err == 0) {
        err = ovk_tm_insert_task(t);
        if (err == 0) steps = 1;
    }
    if (err == 0) {
        err = ovk_eigen_insert(ovk_task_get_type(t), rec->eigen, id);
        if (err == 0) steps = 2;
    }
    if (err == 0 && rec->name_key != 0) {
        err = ovk_name_key_insert(rec->name_key, id);
        if (err == 0) steps = 3;
    } else if (err == 0) {
        steps = 3;
    }
    if (err == 0 && state != OVK_TASK_SUCCESS) {
        err = ovk_queue_append(t);
        if (err == 0) steps = 4;
    }
    if (err != 0) {
        undo_creation(t, steps);
        return err;
    }
    ovk_task_set_state(t, state);
    *out = t;
    return 0;
}

i32 create_direct(const ovk_create_task_param *p, u32 *task_id) {
    ovk_task_record *rec = nullptr;
    i32 err = ovk_task_create_record(p, &rec);
    if (err != 0) return err;
    u32 id = ovk_tm_next_task_id();
    u32 state = p->start_paused ? OVK_TASK_PAUSED : OVK_TASK_WAITING;
    ovk_task *t = nullptr;
    err = register_task(rec, id, state, &t);
    if (err != 0) return err;
    *task_id = id;
    return 0;
}

// After a load that found no task, ids start again at 1. The task-manager
// thread does it: the counter has one owner.
void after_load() {
    if (!g_load_fresh.exchange(0)) return;
    ovk_task_manager *tm = ovk_tm();
    if (tm->loaded == 0 && tm->tasks.set.count == 0) {
        tm->last_task_id = 0;
        ovk_tm_save_last_id();
    }
}

// ---- the loader ----

void load_body() {
    for (u32 round = 0; round < 2; ++round) {
        i32 err = ovk_tm_load_tasks(&g_loader_run);
        if (err != 0 || !g_loader_run.load()) {
            ovk_queue_clear();
            ovk_tm_clear_key_maps();
            ovk_tm_free_all_tasks();
            break;
        }
        err = ovk_tm_load_list_order();
        if (err == 0) {
            g_load_complete.store(1);
            g_load_fresh.store(1);
            break;
        }
        ovk_queue_clear();
        ovk_tm_clear_key_maps();
        ovk_tm_free_all_tasks();
        if (!ovk_sg_restore_backup()) break;
    }
    ovk_sg_close_idle(true);
}

std::atomic<void (*)()> g_loader_hook{nullptr};

void loader_entry(void *) {
    if (void (*hook)() = g_loader_hook.load()) hook();
    load_body();
    g_loader_running.store(0, std::memory_order_release);
}

// Asks a running loader to stop and waits for it to end.
void stop_loader() {
    g_loader_run.store(0);
    if (g_loader) {
        kx_thread_join(g_loader);
        g_loader = nullptr;
    }
    g_loader_running.store(0);
}

i32 on_flush_timer(kx_dev_op *, i32, i16, u32, u32 id) {
    if (id == g_flush_timer) {
        g_flush_timer = 0;
        ovk_task_flush();
    }
    return 0;
}

// Writes the model's state back and pauses the running tasks (stop-all and
// the shut-down share it). Nothing while a load is incomplete: the model then
// does not hold every task, and writing its order or ids would lose the rest.
i32 write_back_and_pause(bool engine_stopping) {
    if (!g_load_complete.load()) return 0;
    i32 err = ovk_tm_save_running_ids(engine_stopping);
    ovk_tm_save_list_order();
    i32 e2 = ovk_tm_pause_running();
    if (err == 0) err = e2;
    ovk_tm_enable_events(false);
    ovk_tm_flush();
    return err;
}

bool busy() {
    return g_loader_running.load(std::memory_order_acquire) != 0;
}

// A task that ended in the engine arms a write-back pass, which takes its end,
// tells the interface and starts the next waiting task.
i32 on_engine_end(void *) {
    g_end_queued.store(false);
    if (g_inited && !busy() && ovk_tm()->running_count != 0) ovk_tasks_arm_flush();
    return 0;
}

// Waits (1 ms at a time, at most OVK_ID_LIST_WAITS times) for the load to
// end, starting the loader first when its deferred start has not come yet
// (it needs this thread). True when the model is there.
bool wait_for_load() {
    if (busy() && !g_loader_started) ovk_tasks_start_loader();
    for (u32 i = 0; busy(); ++i) {
        if (i >= OVK_ID_LIST_WAITS) return false;
        kx_sleep(1);
    }
    // The loader has ended: its thread is collected before the registry is read.
    if (g_loader) {
        kx_thread_join(g_loader);
        g_loader = nullptr;
    }
    after_load();
    return true;
}

ovk_task *find(u32 id, i32 *err) {
    ovk_task *t = ovk_tm_find_task(id);
    *err = t ? 0 : INVALID_TASK_ID;
    return t;
}

} // namespace

// ---- module ----

i32 ovk_tasks_init() {
    i32 err = ovk_tm_pools_create();
    if (err != 0) return err;
    err = ovk_tm_init(0);
    if (err != 0) {
        ovk_tm_pools_destroy();
        return err;
    }
    // The store is not loaded yet: until the loader has run, task calls wait
    // or answer busy as while it runs.
    g_loader_running.store(1);
    g_loader_started = 0;
    g_load_complete.store(0);
    g_flush_timer = 0;
    g_flush_in_progress = 0;
    g_end_queued.store(false);
    g_inited = 1;
    engine_set_task_end_notice(ovk_tasks_on_engine_end);
    return 0;
}

void ovk_tasks_uninit() {
    if (!g_inited) return;
    if (g_flush_timer != 0) ovk_cancel_timer(g_flush_timer);
    g_flush_timer = 0;
    engine_set_task_end_notice(nullptr);
    stop_loader();
    if (g_load_complete.load()) {
        ovk_tm_save_last_id();
        write_back_and_pause(true);
    }
    ovk_tm_uninit();
    ovk_tm_pools_destroy();
    g_load_complete.store(0);
    g_inited = 0;
}

i32 ovk_tasks_start_loader() {
    if (!g_inited || g_loader_started) return 0;
    g_loader_started = 1;
    ovk_sg_close_idle(true);
    g_loader_running.store(1);
    g_loader_run.store(1);
    g_load_complete.store(0);
    i32 err = kx_create_thread(loader_entry, OVK_LOADER_STACK, nullptr, &g_loader);
    if (err != 0) {
        g_loader = nullptr;
        // Loaded on this thread instead: the model is never left unloaded.
        load_body();
        g_loader_running.store(0);
    }
    return 0;
}

void ovk_tasks_set_auto_start(u32 on) {
    ovk_tm()->auto_start = on ? 1 : 0;
}

void ovk_tasks_set_loader_hook(void (*hook)()) {
    g_loader_hook.store(hook);
}

bool ovk_tasks_loader_running() {
    return busy();
}

void ovk_tasks_on_engine_end() {
    // One notice in the queue is enough: the pass it arms reads every end.
    // Keeping to one also means the engine thread never waits for room in
    // this thread's queue (only the single synchronous call shares it).
    if (g_end_queued.exchange(true)) return;
    if (ovk_post_message(on_engine_end, nullptr) != 0) g_end_queued.store(false);
}

void ovk_tasks_arm_flush() {
    if (g_flush_timer != 0) return;
    if (ovk_start_timer(on_flush_timer, 1, 0, 0, 0, &g_flush_timer) != 0) g_flush_timer = 0;
}

void ovk_task_flush() {
    if (!g_inited || busy() || g_flush_in_progress) return;
    g_flush_in_progress = 1;
    if (g_loader) {
        kx_thread_join(g_loader);
        g_loader = nullptr;
    }
    ovk_task_manager *tm = ovk_tm();
    after_load();
    ovk_running_poll();
    ovk_running_reap();
    if (ovk_task_engine()->connect_on_demand(0)) {
        if (tm->auto_start && !tm->running_ids_restored) ovk_tm_restart_previous();
        ovk_tm_enable_events(true);
        ovk_tm_schedule();
    }
    if (g_load_complete.load()) {
        ovk_tm_save_running_ids(false);
        ovk_tm_save_list_order();
    }
    ovk_tm_flush();
    ovk_sg_close_idle(false);
    if (tm->running_count == 0 && g_load_complete.load() && ovk_sg_compaction_due()) {
        write_back_and_pause(false);
        ovk_tm_save_last_id();
        ovk_tm_unload();
        // Counted as a load from the unload on: no handler touches the model.
        g_loader_running.store(1);
        g_load_complete.store(0);
        ovk_sg_compact();
        g_loader_run.store(1);
        load_body();
        g_loader_running.store(0);
    }
    g_flush_in_progress = 0;
}

i32 ovk_tasks_stop_all() {
    if (!g_inited) return 0;
    // A load in progress goes on: stopping it here would leave the model
    // without the tasks it had not reached. No task runs while it loads.
    if (busy()) return 0;
    return write_back_and_pause(true);
}

i32 ovk_tasks_resume_running() {
    if (busy()) return OVK_BUSY;
    ovk_task_manager *tm = ovk_tm();
    // The list read at start-up is the previous session's: those tasks start
    // again only with task auto-start on. A list saved at an engine stop of
    // this session names tasks the user left running.
    if (tm->running_ids_saved || tm->auto_start) ovk_tm_restart_previous();
    ovk_tm_flush();
    return 0;
}

bool ovk_tasks_any_running() {
    return ovk_tm()->running_count != 0;
}

// ---- handlers ----

i32 ovk_h_create_task(const ovk_create_task_param *p, u32 *task_id) {
    if (!g_inited) return -1;
    // A creation that comes while the store loads waits for the load and is
    // then made at once: a task reported created is in the store, and one
    // that cannot be made is refused to its caller. Never held in memory.
    if (!wait_for_load()) return OVK_BUSY;
    i32 err = create_direct(p, task_id);
    if (err != 0) return err;
    if (!p->start_paused) ovk_task_engine()->connect_on_demand(1);
    ovk_tasks_arm_flush();
    return 0;
}

i32 ovk_h_start_task(u32 id) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    u32 state = ovk_task_get_state(t);
    if (state != OVK_TASK_PAUSED && state != OVK_TASK_FAILED) return INVALID_TASK_STATE;
    if (!ovk_queue_contains(t)) {
        err = ovk_queue_append(t);
        if (err != 0) return err;
    }
    err = ovk_task_start(t);
    if (err == OVK_ERR_NOT_CONNECTED_WAITING) err = 0;
    ovk_tasks_arm_flush();
    return err;
}

i32 ovk_h_stop_task(u32 id) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    u32 state = ovk_task_get_state(t);
    if (state == OVK_TASK_WAITING) {
        ovk_task_pause(t);
    } else if (state == OVK_TASK_RUNNING) {
        t->stop_requested = 1;
        ovk_tm_mark_stop();
    } else {
        return INVALID_TASK_STATE;
    }
    ovk_tasks_arm_flush();
    return 0;
}

i32 ovk_h_delete_task(u32 id, bool delete_files) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    if (ovk_task_get_state(t) == OVK_TASK_RUNNING || t->engine_task_id != 0) ovk_task_pause(t);
    err = ovk_task_delete(t, delete_files);
    ovk_tasks_arm_flush();
    return err;
}

i32 ovk_h_rename_task_file(u32 id, const char *name, u32 len) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    if (ovk_task_get_type(t) == OVK_TASK_TYPE_BT) return INVALID_TASK_TYPE;
    if (ovk_task_get_state(t) != OVK_TASK_SUCCESS) return INVALID_TASK_STATE;
    return ovk_task_rename_file(t, name, len);
}

i32 ovk_h_get_task_info(u32 id, ovk_task_info *out) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    return ovk_tm_fill_info(t, out);
}

i32 ovk_h_get_task_url(u32 id, char *out, u32 size) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    u32 type = ovk_task_get_type(t);
    if (type != OVK_TASK_TYPE_URL && type != OVK_TASK_TYPE_EMULE) return INVALID_TASK_TYPE;
    ovk_full_record *f = ovk_task_full(t);
    const char *url = f ? f->url : ovk_sg_read_address(t);
    if (!url || url[0] == '\0') return INVALID_URL;
    kx_strncpy(out, url, size);
    out[size - 1] = '\0';
    return 0;
}

i32 ovk_h_get_task_cid(u32 id, char *out, u32 size) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    u32 type = ovk_task_get_type(t);
    const u8 *cid = nullptr;
    if (type == OVK_TASK_TYPE_TCID) {
        cid = t->record->eigen;
    } else if (type == OVK_TASK_TYPE_URL || type == OVK_TASK_TYPE_TCID_GCID) {
        if (!(t->record->flags & OVK_FLAG_CID)) return INVALID_TCID;
        ovk_full_record *f = ovk_task_full(t);
        cid = f ? f->cid : ovk_sg_read_cid(t);
        if (!cid) return INVALID_TCID;
    } else {
        return INVALID_TASK_TYPE;
    }
    if (kx_bytes_to_hex(cid, OVK_CID_SIZE, out, size) != 0) return INVALID_TCID;
    for (char *c = out; *c; ++c)
        if (*c >= 'a' && *c <= 'f') *c = (char)(*c - 'a' + 'A');
    return 0;
}

i32 ovk_h_get_task_seed_path(u32 id, char *out, u32 size) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    if (ovk_task_get_type(t) != OVK_TASK_TYPE_BT) return INVALID_TASK_TYPE;
    const char *seed = ovk_task_seed_path(t);
    if (!seed || !out || kx_strlen(seed) >= size) return INVALID_SEED_FILE;
    kx_strncpy(out, seed, size);
    return 0;
}

// A running task's files are read from the engine; any other from the
// selection and the stored per-file records.
i32 ovk_h_get_bt_sub_file_info(u32 id, u32 file_index, ovk_bt_sub_file_info *out) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    if (ovk_task_get_type(t) != OVK_TASK_TYPE_BT) return INVALID_TASK_TYPE;
    std::memset(out, 0, sizeof *out);
    const ovk_task_engine_ops *ops = ovk_task_engine();
    if (t->engine_task_id != 0 && ops->get_bt_sub_file_info) {
        bt_sub_file_status st{};
        err = ops->get_bt_sub_file_info(t->engine_task_id, file_index, &st);
        if (err != 0) return err;
        out->file_index = st.file_index;
        out->valid = 1;
        out->state = st.state;
        out->file_size = st.file_size;
        out->downloaded = st.downloaded;
        out->error_code = (u32)st.error;
        return 0;
    }
    u32 count = 0;
    u16 *indexes = ovk_task_bt_indexes(t, &count);
    if (!indexes) return INVALID_FILE_INDEX_ARRAY;
    u32 at = count;
    for (u32 i = 0; i < count; ++i)
        if (indexes[i] == file_index) at = i;
    kx_free(indexes);
    if (at == count) return OVK_ERR_NO_SUCH_FILE_INDEX;
    ovk_full_record *f = ovk_task_full(t);
    const u8 *r = f ? f->file_records + at * OVK_BT_FILE_RECORD_BYTES : ovk_sg_read_file_record(t, at);
    if (!r || (u32)(r[0] | r[1] << 8) != file_index) return OVK_ERR_NO_SUCH_FILE_INDEX;
    auto u64_at = [r](u32 o) {
        u64 v = 0;
        for (int b = 7; b >= 0; --b) v = v << 8 | r[o + b];
        return v;
    };
    out->file_index = file_index;
    out->valid = 1;
    out->state = (u32)(r[2] | r[3] << 8);
    out->file_size = u64_at(8);
    out->downloaded = u64_at(16);
    out->error_code = (u32)(r[24] | r[25] << 8 | r[26] << 16 | (u32)r[27] << 24);
    // A finished task finished every file it had.
    if (ovk_task_get_state(t) == OVK_TASK_SUCCESS) {
        out->state = 2;
        out->downloaded = out->file_size;
    }
    return 0;
}

i32 ovk_h_get_task_user_data(u32 id, void *buf, u32 *len) {
    if (busy()) return OVK_BUSY;
    i32 err = 0;
    ovk_task *t = find(id, &err);
    if (!t) return err;
    const ovk_task_record *r = t->record;
    if (!(r->flags & OVK_FLAG_USER_DATA) || r->user_data_len == 0) return INVALID_USER_DATA;
    ovk_full_record *f = ovk_task_full(t);
    if (!f) return ovk_sg_read_user_data(t, buf, len);
    if (!buf || *len < r->user_data_len) {
        *len = r->user_data_len;
        return NOT_ENOUGH_BUFFER;
    }
    std::memcpy(buf, f->user_data, r->user_data_len);
    *len = r->user_data_len;
    return 0;
}

i32 ovk_h_get_task_id_list(u32 state, u32 *ids, u32 *count) {
    if (!wait_for_load()) return OVK_BUSY;
    return ovk_tm_list_ids_by_state(state, ids, count);
}

i32 ovk_h_get_download_speed(u32 *out) {
    *out = 0;
    if (busy()) return 0;
    return ovk_running_total_speed(out);
}

i32 ovk_h_set_max_running(u32 n) {
    ovk_tm_set_max_running(n, busy());
    ovk_tasks_arm_flush();
    return 0;
}

i32 ovk_tasks_running_status(u32 id, ovk_running_task_status *out) {
    if (busy()) return OVK_BUSY;
    return ovk_running_copy_slot(id, out);
}
