// The running-task table, progress polling and the scheduler.
#include "taskmgr/ovk_running.h"

#include <cstring>

#include "base/kx_list.h"
#include "base/kx_thread.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_store_glue.h"

namespace {

// Three tries sleep at most twice, eleven at most ten times. The write-back gets the longer wait
// because its pass has already changed the task records. PERSIST_EVERY counts polls in which the
// byte count moved: at one poll a second that is 15 seconds of steady progress.
enum : u32 {
    TABLE_TRIES = 3,
    WRITE_BACK_TRIES = 11,
    PERSIST_EVERY = 15,
    FAILED_RESTART_ERROR = 130,
};

// Takes the busy flag: up to `tries` tests 1 ms apart.
bool take_table(u32 tries) {
    ovk_task_manager *tm = ovk_tm();
    for (u32 i = 0; i < tries; ++i) {
        // The exchange returns the old value, so 0 means the flag was free and is now ours.
        // Acquire pairs with the release store in release_table: the next holder sees the finished
        // slot changes.
        if (!tm->table_busy.exchange(1, std::memory_order_acquire)) return true;
        // No sleep follows the last test, so a caller passing 1 gets its answer at once and never
        // blocks.
        if (i + 1 < tries) kx_sleep(1);
    }
    return false;
}

void release_table() {
    ovk_tm()->table_busy.store(0, std::memory_order_release);
}

// A free slot is all zero, so slot_of(0) finds the first free one; ovk_running_add relies on that.
i32 slot_of(u32 task_id) {
    ovk_task_manager *tm = ovk_tm();
    for (u32 i = 0; i < OVK_RUNNING_SLOTS; ++i)
        if (tm->running[i].task_id == task_id) return (i32)i;
    return -1;
}

void copy_out(ovk_running_slot *out) {
    std::memcpy(out, ovk_tm()->running, sizeof ovk_tm()->running);
}

// Takes the task out of the engine and back to waiting (a lowered limit).
void set_back_to_waiting(ovk_task *t) {
    // The slot goes first, so the table does not keep an engine id that has been released. A stop
    // request left set would make ovk_running_reap take the task out again once it had a new slot.
    ovk_running_remove(t);
    if (!ovk_task_release_engine(t)) ovk_task_set_state(t, OVK_TASK_WAITING);
    t->stop_requested = 0;
}

// Walks the queue and starts the tasks `want` selects; false when a full table
// or a task left waiting ended the walk early.
template <class Want>
bool start_queued(Want want) {
    ovk_task_manager *tm = ovk_tm();
    for (kx_list_node *n = tm->queue.head.next; n != &tm->queue.head;) {
        ovk_task *t = static_cast<ovk_task *>(n->item);
        n = n->next; // a start that completes the file takes the task out of the queue
        if (!want(t)) continue;
        // Tested only once a wanted task turns up. With a limit of 3 and three waiting tasks, all
        // three start and the walk returns true; a fourth makes it return false, and the caller
        // keeps its pending flag.
        if (ovk_running_table_full()) return false;
        // Other start errors do not end the walk, so one task that cannot start does not hold up
        // those queued behind it.
        if (ovk_task_start(t) == OVK_ERR_NOT_CONNECTED_WAITING) return false;
    }
    return true;
}

} // namespace

bool ovk_running_table_full() {
    ovk_task_manager *tm = ovk_tm();
    return tm->running_count >= tm->max_running_tasks || tm->running_count >= OVK_RUNNING_SLOTS;
}

bool ovk_running_has(const ovk_task *t) {
    if (ovk_tm()->running_count == 0) return false;
    return slot_of(t->record->id) >= 0;
}

// Claims a free slot and fills in a first status, so readers see a running task before the first
// poll. The engine task id must already be set in the task, because the poll asks the engine by
// the copy kept here.
i32 ovk_running_add(ovk_task *t) {
    ovk_task_manager *tm = ovk_tm();
    if (!take_table(TABLE_TRIES)) return RUNNING_TASK_LOCK_CRASH;
    i32 i = slot_of(0);
    if (i < 0) {
        release_table();
        return TOO_MANY_RUNNING_TASKS;
    }
    ovk_running_slot &s = tm->running[i];
    std::memset(&s, 0, sizeof s);
    s.status.type = ovk_task_get_type(t);
    s.status.state = OVK_TASK_RUNNING;
    s.status.file_size = t->record->file_size;
    s.task_id = t->record->id;
    s.engine_task_id = t->engine_task_id;
    s.task = t;
    tm->running_count++;
    tm->running_ids_dirty = 1;
    release_table();
    return 0;
}

i32 ovk_running_remove(ovk_task *t) {
    ovk_task_manager *tm = ovk_tm();
    // With nothing running this is a success, even for a task without a slot; INVALID_TASK_ID
    // comes back only while other tasks run.
    if (tm->running_count == 0) return 0;
    if (!take_table(TABLE_TRIES)) return RUNNING_TASK_LOCK_CRASH;
    i32 i = slot_of(t->record->id);
    if (i < 0) {
        release_table();
        return INVALID_TASK_ID;
    }
    std::memset(&tm->running[i], 0, sizeof tm->running[i]);
    tm->running_count--;
    tm->running_ids_dirty = 1;
    release_table();
    return 0;
}

i32 ovk_running_copy_slot(u32 task_id, ovk_running_task_status *out) {
    ovk_task_manager *tm = ovk_tm();
    // Id 0 is refused up front because it would match a free slot and hand back an empty status as
    // if it were a task.
    if (task_id == 0 || tm->running_count == 0) return INVALID_TASK_ID;
    if (!take_table(TABLE_TRIES)) return RUNNING_TASK_LOCK_CRASH;
    i32 i = slot_of(task_id);
    if (i >= 0) std::memcpy(out, &tm->running[i].status, sizeof *out);
    release_table();
    return i >= 0 ? 0 : INVALID_TASK_ID;
}

i32 ovk_running_total_speed(u32 *out) {
    ovk_task_manager *tm = ovk_tm();
    *out = 0;
    if (tm->running_count == 0) return 0;
    for (u32 i = 0; i < 3 && tm->table_busy.load(std::memory_order_acquire); ++i) kx_sleep(1);
    u32 sum = 0;
    for (u32 i = 0; i < OVK_RUNNING_SLOTS; ++i)
        if (tm->running[i].task_id != 0) sum += tm->running[i].status.speed;
    *out = sum;
    return 0;
}

u32 ovk_running_count_get() {
    return ovk_tm()->running_count;
}

// Works in three steps: copy the table under the flag, ask the engine and update the task records
// with the flag down, then write the slots back under the flag. The calls in the middle may
// themselves add or remove slots, which needs the flag free.
i32 ovk_running_poll() {
    ovk_task_manager *tm = ovk_tm();
    if (tm->running_count == 0) return 0;
    if (!take_table(1)) return RUNNING_TASK_LOCK_CRASH;
    ovk_running_slot slots[OVK_RUNNING_SLOTS];
    copy_out(slots);
    release_table();

    const ovk_task_engine_ops *e = ovk_task_engine();
    for (ovk_running_slot &s : slots) {
        if (s.task_id == 0 || !s.task) continue;
        engine_task_info info;
        std::memset(&info, 0, sizeof info);
        // When the engine cannot answer, the slot keeps its last values and is tried again at the
        // next poll.
        if (e->get_task_info(s.engine_task_id, &info) != 0) continue;
        ovk_task *t = s.task;
        s.status.connected_pipes = info.working_server_pipes + info.working_peer_pipes;
        s.status.connecting_pipes = info.connecting_server_pipes + info.connecting_peer_pipes;
        s.status.speed = info.speed;
        s.status.reserved = 0;
        // A failed task's bytes in memory are lost with it (a full disk, a
        // file that cannot be written): it has what reached its file.
        u64 got = info.state == OVK_TASK_FAILED ? info.written : info.received;
        // Tested for a difference, not for growth: a task that received 10 MB but wrote 8 MB
        // before failing goes down to 8 MB here.
        if (got != s.status.downloaded) {
            s.status.downloaded = got;
            // Only the fifteenth change passes persist as true; the fourteen before it pass false.
            // The counter lives in the slot, so it carries over between polls through the
            // write-back.
            bool persist = ++s.change_count >= PERSIST_EVERY;
            if (persist) s.change_count = 0;
            ovk_task_set_downloaded(t, got, persist);
        }
        // A size of 0 from the engine does not overwrite the size in the record.
        if (info.file_size != 0 && info.file_size != t->record->file_size) {
            s.status.file_size = info.file_size;
            ovk_task_set_file_size(t, info.file_size);
        }
        if (info.file_state == 1) {
            if (!(t->record->flags & OVK_FLAG_ENGINE_NAME)) ovk_task_take_engine_name(t);
            if (ovk_task_get_type(t) == OVK_TASK_TYPE_URL && !(t->record->flags & OVK_FLAG_CID))
                ovk_task_take_cid(t);
        }
        // The test against the slot's own state lets an end be handled once, though the ended task
        // keeps its slot until ovk_running_reap runs.
        if (info.state == OVK_TASK_SUCCESS && s.status.state != OVK_TASK_SUCCESS) {
            s.status.state = OVK_TASK_SUCCESS;
            tm->finish_pending = 1;
            ovk_task_set_state(t, OVK_TASK_SUCCESS);
        } else if (info.state == OVK_TASK_FAILED && s.status.state != OVK_TASK_FAILED) {
            tm->finish_pending = 1;
            if (t->record->name_len != 0 && !(t->record->flags & OVK_FLAG_NAME_FIXED)) {
                t->record->flags |= OVK_FLAG_NAME_FIXED;
                ovk_task_mark(t, OVK_DIRTY_FLAGS);
            }
            s.status.state = OVK_TASK_FAILED;
            // The error goes in before the state, so a record that reads as failed already has the
            // code that the restart test looks at.
            ovk_task_set_error(t, info.error);
            ovk_task_set_state(t, OVK_TASK_FAILED);
        }
    }

    // If a call above freed slot 2, it stays empty instead of coming back from the copy. If the
    // flag cannot be had, the table still says running, and the next poll finds the end again.
    if (!take_table(WRITE_BACK_TRIES)) return RUNNING_TASK_LOCK_CRASH;
    // Only slots that still hold the same task take the pass's changes.
    for (u32 i = 0; i < OVK_RUNNING_SLOTS; ++i)
        if (tm->running[i].task_id != 0 && tm->running[i].task_id == slots[i].task_id)
            tm->running[i] = slots[i];
    release_table();
    return 0;
}

i32 ovk_running_reap() {
    ovk_task_manager *tm = ovk_tm();
    if (!tm->finish_pending && !tm->stop_pending) return 0;
    // A busy table leaves both pending flags set, so the next call does the work.
    if (!take_table(1)) return RUNNING_TASK_LOCK_CRASH;
    ovk_running_slot slots[OVK_RUNNING_SLOTS];
    copy_out(slots);
    release_table();

    for (ovk_running_slot &s : slots) {
        if (s.task_id == 0 || !s.task) continue;
        ovk_task *t = s.task;
        bool ended = s.status.state == OVK_TASK_SUCCESS || s.status.state == OVK_TASK_FAILED;
        if (!ended && !t->stop_requested) continue;
        // ovk_running_remove takes the busy flag itself, which is why this loop runs on a copy
        // with the flag released.
        ovk_running_remove(t);
        ovk_task_release_engine(t);
        u32 state = ovk_task_get_state(t);
        // Failed and paused tasks stay in the queue; the restart walk in ovk_tm_schedule finds
        // failed ones there.
        if (state == OVK_TASK_SUCCESS && ovk_queue_contains(t)) ovk_queue_remove(t);
        if (t->stop_requested) {
            // A task that ended by itself before its stop was handled keeps its success or
            // failure; only one still running becomes paused.
            if (state == OVK_TASK_RUNNING) ovk_task_set_state(t, OVK_TASK_PAUSED);
            t->stop_requested = 0;
        }
        if (state == OVK_TASK_FAILED && t->record->error_code == (i32)FAILED_RESTART_ERROR)
            ovk_tm_arm_failed_restart();
    }
    tm->finish_pending = 0;
    tm->stop_pending = 0;
    return 0;
}

// Waiting tasks go before failed ones. A walk cut short returns with its flag still set, so a
// later call starts again at the head of the queue, and failed tasks get their turn only after a
// complete walk over the waiting ones.
void ovk_tm_schedule() {
    ovk_task_manager *tm = ovk_tm();
    if (!tm->schedule_pending && !tm->failed_restart_pending) return;
    if (ovk_running_table_full()) return;
    if (tm->schedule_pending) {
        if (!start_queued([](ovk_task *t) { return ovk_task_get_state(t) == OVK_TASK_WAITING; }))
            return;
        tm->schedule_pending = 0;
    }
    if (tm->failed_restart_pending) {
        if (!start_queued([](ovk_task *t) {
                return ovk_task_get_state(t) == OVK_TASK_FAILED &&
                       t->record->error_code == (i32)FAILED_RESTART_ERROR;
            }))
            return;
        tm->failed_restart_pending = 0;
    }
}

void ovk_tm_restart_previous() {
    ovk_task_manager *tm = ovk_tm();
    const u32 *stored = ovk_sg_read_running_ids();
    if (stored) {
        u32 ids[OVK_RUNNING_SLOTS];
        // The list belongs to the store, so the loop runs on a copy that the starts below cannot
        // change.
        std::memcpy(ids, stored, sizeof ids);
        for (u32 id : ids) {
            if (id == 0) continue;
            ovk_task *t = ovk_tm_find_task(id);
            u32 state = t ? ovk_task_get_state(t) : OVK_TASK_DELETED;
            // Finished and deleted tasks stay as they are.
            if (t && state != OVK_TASK_SUCCESS && state != OVK_TASK_DELETED) ovk_task_start(t);
        }
    }
    tm->running_ids_restored = 1;
}

void ovk_tm_pause_waiting() {
    ovk_task_manager *tm = ovk_tm();
    if (!tm->schedule_pending) return;
    // Reads n->next after the pause, unlike start_queued, so ovk_task_pause must leave the task in
    // the queue.
    for (kx_list_node *n = tm->queue.head.next; n != &tm->queue.head; n = n->next) {
        ovk_task *t = static_cast<ovk_task *>(n->item);
        if (ovk_task_get_state(t) == OVK_TASK_WAITING) ovk_task_pause(t);
    }
    tm->schedule_pending = 0;
}

i32 ovk_tm_pause_running() {
    ovk_task_manager *tm = ovk_tm();
    if (tm->running_count == 0) return 0;
    if (!take_table(TABLE_TRIES)) return RUNNING_TASK_LOCK_CRASH;
    ovk_running_slot slots[OVK_RUNNING_SLOTS];
    copy_out(slots);
    release_table();
    for (ovk_running_slot &s : slots)
        if (s.task_id != 0 && s.task) ovk_task_pause(s.task);
    return 0;
}

// Clamps the limit to 1 through 16: 0 becomes 1 and 40 becomes 16. Tasks nearest the head of the
// queue go back first: with five running and a new limit of 3, the first two running ones return
// to waiting. While the loader runs, only the limit is stored.
void ovk_tm_set_max_running(u32 n, bool loader_running) {
    ovk_task_manager *tm = ovk_tm();
    if (n == 0) n = 1;
    if (n > OVK_RUNNING_SLOTS) n = OVK_RUNNING_SLOTS;
    tm->max_running_tasks = n;
    if (loader_running) return;
    // Only tasks beyond the limit go back: at exactly the limit all keep running.
    for (kx_list_node *q = tm->queue.head.next;
         q != &tm->queue.head && tm->running_count > tm->max_running_tasks;) {
        ovk_task *t = static_cast<ovk_task *>(q->item);
        q = q->next;
        if (ovk_running_has(t)) set_back_to_waiting(t);
    }
}

void ovk_tm_arm_failed_restart() {
    ovk_task_manager *tm = ovk_tm();
    if (tm->failed_restart_pending) return;
    i32 on = 0;
    ovk_cfg_get_bool(OVK_KEY_FAILED_AUTO_RESTART, &on);
    if (on) tm->failed_restart_pending = 1;
}

// Needed together with the task's stop_requested: without this flag, or a finished task,
// ovk_running_reap returns before it looks at the slots.
void ovk_tm_mark_stop() {
    ovk_tm()->stop_pending = 1;
}
