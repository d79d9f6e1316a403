/*
 * Runs a torrent download as one kind of task: it checks the torrent and the chosen files, builds
 * the data manager, connect manager and dispatcher around them, and moves the task's state on with
 * each status update. A record for each selected file carries its hub query state, its
 * acceleration state and the figures copied to a shared status board. A hub answer supplies a
 * file's ids, and only then can an update pick that file for acceleration, which sends further
 * queries for servers and peers. Answers and timers arrive later, so they are matched against the
 * list of live tasks first. The module must be initialised before a task is created.
 */
#include "peer/bt/bt_task.h"

#include <cstddef>
#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_shareboard.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/dispatcher.h"
#include "engine/dm_interface.h"
#include "engine/file_info.h"
#include "engine/task_manager.h"
#include "peer/bt/bt_seed.h"
#include "sources/connect_manager.h"
#include "sources/reporter_packets.h"
#include "sources/res_query.h"

namespace {

// Both the hub retry timer and the requery timers carry this tag, so bt_task_on_timer tells them
// apart by timer id alone.
enum : u32 { BT_TIMER_TAG = 40 };

kx_slab *g_pool = nullptr;
// Live tasks, for the timers (whose word cannot carry a pointer).
kx_list g_tasks;
// Gates each walk of g_tasks that a timer or a late answer can start: outside init and uninit the
// list head is not valid to follow.
bool g_tasks_ready = false;

// The cast works only while the task header is the first member of bt_task, so that both have the
// same address.
bt_task *as_bt(task *t) {
    return reinterpret_cast<bt_task *>(t);
}

void report_task(bt_task *t, u32 event);

// Walks the map from its first node to the sentinel. The next node is looked up after fn returns,
// so fn may change or free the record but must not erase entries from t->files.
template <class F> void each_state(bt_task *t, F fn) {
    for (kx_set_node *n = t->files.set.nil.left; n != &t->files.set.nil;
         n = kx_set_next(&t->files.set, n))
        fn(static_cast<bt_file_state *>(static_cast<kx_pair *>(n->element)->value));
}

bt_accel_ctx *accel_of(bt_task *t, u32 index) {
    void *v = nullptr;
    kx_map_find(&t->accel, kx_u32_key(index), &v);
    return static_cast<bt_accel_ctx *>(v);
}

u32 now_ms() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return ms;
}

u32 setting(const char *name, u32 def) {
    return kx_cfg_get_count(name, def, nullptr);
}

// The setting counts units of 1024 bytes. With the default of 1 the threshold is 1024, and since
// callers accept only sizes above it, a file of exactly 1024 bytes is not accelerated.
u64 min_accel_size() {
    return (u64)setting("bt.min_bt_accelerate_file_size", 1) * 1024;
}

// Compares addresses and never reads through t, so it can be asked about a task that has already
// been released.
bool is_live(bt_task *t) {
    if (!g_tasks_ready) return false;
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next)
        if (n->item == t) return true;
    return false;
}

void forget_task(bt_task *t) {
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next)
        if (n->item == t) {
            kx_list_erase(&g_tasks, n);
            return;
        }
}

i32 on_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    // Only a result of -1 is passed on; with other results the tasks are left untouched.
    if (result != -1) return 0;
    bt_task_on_timer(id);
    return 0;
}

// ---- the status board ----

void publish(bt_task *t, bt_file_state *fs) {
    void *data = nullptr;
    if (!t->board || kx_shareboard_try_write(t->board, &data) != 0) return;
    bt_sub_file_status *arr = static_cast<bt_sub_file_status *>(data);
    for (u32 i = 0; i < t->selected_count; ++i) {
        if (arr[i].file_index != fs->file_index) continue;
        arr[i].state = fs->status;
        arr[i].file_size = fs->size;
        arr[i].downloaded = fs->received;
        arr[i].error = fs->error;
        break;
    }
    kx_shareboard_end_write(t->board);
    // A downloading file keeps its flag and is written on each refresh. In any other state one
    // successful write is enough until something sets the flag again.
    if (fs->status != BT_SUB_DOWNLOADING) fs->publish = 0;
}

// Records are freed while the map nodes still stand, because the walk needs the nodes to move on;
// the map is cleared only afterwards.
void free_states(bt_task *t) {
    each_state(t, [](bt_file_state *fs) { kx_free(fs); });
    kx_map_clear(&t->files);
}

// The board was created over the status array, so it goes first. Both pointers are nulled, which
// makes a second call harmless.
void free_board(bt_task *t) {
    if (t->board) kx_shareboard_destroy(t->board);
    t->board = nullptr;
    if (t->status) kx_free(t->status);
    t->status = nullptr;
}

// Last step of a task's life. It leaves the live list first, so that later timers and answers no
// longer find it, and the seed is destroyed before the memset wipes the pointer to it.
void release(bt_task *t) {
    forget_task(t);
    if (t->seed) bt_seed_destroy(t->seed);
    std::memset(t, 0, sizeof *t);
    kx_slab_free(g_pool, t);
}

// Handed to the connect manager as its release callback. Both tables of the data manager drop
// their entries for res before the 1 goes back, so neither still refers to it afterwards.
i32 may_release(task *t, resource *res) {
    bt_task *b = as_bt(t);
    correct_manager_forget_resource(&b->dm.correct, res);
    res_range_map_remove_resource(&b->dm.res_ranges, res);
    return 1;
}

task *pipe_owner_task(void *owner) {
    return static_cast<task *>(owner);
}

// The initialisers are positional: each lambda or null must stay in the slot that tm_kind_ops
// declares at that place, and a new member there shifts everything after it.
const tm_kind_ops k_bt_ops = {
    [](const void *p, task **out) {
        return bt_task_create(static_cast<const bt_task_create_param *>(p), out);
    },
    [](task *t) { return bt_task_start(as_bt(t)); },
    [](task *t) { return bt_task_stop(as_bt(t)); },
    [](task *t) { return bt_task_destroy(as_bt(t)); },
    [](task *t) { return bt_task_update_status(as_bt(t)); },
    [](task *t) {
        bt_dm_on_tick(&as_bt(t)->dm);
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](task *t, const u8 *hash) { return bt_task_match_info_hash(as_bt(t), hash); },
    [](task *t, const u8 *gcid) { return bt_task_match_gcid(as_bt(t), gcid); },
    [](task *t, const u8 *gcid, u32 *index) {
        return bt_task_find_sub_file_by_gcid(as_bt(t), gcid, index);
    },
    [](task *t, tm_bt_table_entry *out) { return bt_task_get_file_status_board(as_bt(t), out); },
    [](task *t) { return bt_task_drop(as_bt(t)); },
};

i32 start_seed_module() {
    i32 mode = BT_SEED_DEFAULT_MODE;
    kx_cfg_get_int("bt.encoding_switch_mode", &mode);
    // A mode outside 0 to 5 falls back to the default. A negative window becomes 0, since the cast
    // to u32 below would turn it into a huge length.
    if (mode < 0 || mode > 5) mode = BT_SEED_DEFAULT_MODE;
    i32 window = BT_SEED_DEFAULT_WINDOW;
    kx_cfg_get_int("bt.seed_read_max_len", &window);
    if (window < 0) window = 0;
    return bt_seed_module_init(bt_seed_engine_module(), (u32)mode, (u32)window);
}

i32 compare_u32(const void *a, const void *b) {
    u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

} // namespace

// ---- module ----

i32 bt_module_init() {
    i32 rc = start_seed_module();
    if (rc != 0) return rc;
    if (!g_pool && (rc = kx_slab_create(sizeof(bt_task), 1, 0, &g_pool)) != 0) {
        g_pool = nullptr;
        bt_seed_module_uninit(bt_seed_engine_module());
        return rc;
    }
    kx_list_init(&g_tasks);
    g_tasks_ready = true;
    if ((rc = bt_dm_module_init()) != 0 || (rc = tm_register_kind(TASK_KIND_BT, &k_bt_ops)) != 0) {
        bt_module_uninit();
        return rc;
    }
    pipe_set_owner_task_getter(DM_KIND_BT_SUB_FILE, pipe_owner_task);
    return 0;
}

// Takes things down in the reverse order of bt_module_init. It also serves as that function's
// failure path, so the list and the pool are tested before they are touched.
i32 bt_module_uninit() {
    pipe_set_owner_task_getter(DM_KIND_BT_SUB_FILE, nullptr);
    tm_unregister_kind(TASK_KIND_BT);
    bt_dm_module_uninit();
    if (g_tasks_ready) kx_list_clear(&g_tasks);
    g_tasks_ready = false;
    if (g_pool) kx_slab_destroy(g_pool);
    g_pool = nullptr;
    bt_seed_module_uninit(bt_seed_engine_module());
    return 0;
}

// ---- life ----

// The selected files of a seed must each have a file of their own on disk:
// two that shared one would share its data and progress files too.
static i32 check_targets(bt_seed *seed) {
    u32 n = seed->selection_count;
    void *mem = nullptr;
    if (kx_malloc_array(n, sizeof(bt_target_ref), &mem) != 0 || !mem) return OUT_OF_MEMORY;
    auto *refs = static_cast<bt_target_ref *>(mem);
    u32 k = 0;
    for (u32 i = 0; i < n; ++i) {
        bt_seed_file *f = nullptr;
        if (bt_seed_get_file(seed, seed->selection[i], &f) != 0) continue;
        refs[k++] = bt_target_ref{f->path, f->path_len, f->name, f->name_len};
    }
    bool shared = bt_targets_collide(refs, k);
    kx_free(refs);
    return shared ? DT_ERR_INVALID_FILE_NAME : 0;
}

// Validates first and builds afterwards: torrent, piece hashes, info hash, indexes and targets,
// then the board, the file records and the managers. Nearly every step is guarded by rc == 0, so
// the first error skips the rest and reaches the shared cleanup. On failure the out pointer stays
// null.
i32 bt_task_create(const bt_task_create_param *p, task **out) {
    *out = nullptr;
    if (!p || !p->torrent_path || !p->download_path) return TM_ERR_INVALID_PARAMETER;
    u32 dir_len = (u32)std::strlen(p->download_path);
    if (!kx_fs_is_dir(p->download_path)) return DT_ERR_INVALID_FILE_PATH;
    if (p->file_count != 0 && !p->file_indexes) return BT_ERR_FILE_INDEX;
    void *mem = nullptr;
    i32 rc = kx_slab_alloc(g_pool, &mem);
    // A null block reported with code 0 still has to become a nonzero error, because callers read
    // 0 as a created task.
    if (rc != 0 || !mem) return rc ? rc : 1025;
    bt_task *t = static_cast<bt_task *>(mem);
    std::memset(t, 0, sizeof *t);
    kx_map_init(&t->files, kx_compare_u32_key);
    kx_map_init(&t->accel, kx_compare_u32_key);
    kx_list_init(&t->hub_queries);
    bt_seed_module *m = bt_seed_engine_module();
    u32 enc = 0, count = 0;
    char title[BT_SEED_TITLE_SIZE + 1] = {};
    u32 tlen = sizeof title;
    rc = bt_seed_peek(m, p->torrent_path, p->encoding_mode, &enc, &count, title, &tlen);
    if (rc == 0) rc = bt_seed_create(m, &t->seed, p->encoding_mode, p->file_indexes, p->file_count);
    // A repeated index is refused before the torrent is read: the seed holds
    // the selection sorted, so a repeat stands next to itself.
    for (u32 i = 1; rc == 0 && i < p->file_count; ++i)
        if (t->seed->selection[i] == t->seed->selection[i - 1]) rc = BT_ERR_FILE_INDEX;
    if (rc == 0) {
        bt_seed_set_title(t->seed, title, tlen);
        bt_seed_set_text_encoding(t->seed, enc);
        bt_seed_set_keep_pieces(t->seed, 1);
        rc = bt_seed_load_files(t->seed, p->torrent_path);
    }
    // The checker indexes 20 bytes a piece: the hashes must be exactly that.
    if (rc == 0) {
        u8 *pieces = nullptr;
        u32 plen = 0;
        bt_seed_get_pieces(t->seed, &pieces, &plen);
        u64 stream = t->seed->next_offset, pl = bt_seed_get_piece_length(t->seed);
        // Piece count rounded up. A stream of 2500000 bytes with pieces of 1048576 gives 2 whole
        // pieces and a rest of 402848, so n is 3 and the hashes must be exactly 60 bytes long.
        u64 n = pl ? stream / pl + (stream % pl != 0) : 0;
        if (pl == 0 || n > 0xFFFFFFFFull || (u64)plen != n * 20) rc = BT_SEED_NOT_TORRENT;
    }
    u8 *hash = nullptr;
    if (rc == 0) {
        bt_seed_get_info_hash(t->seed, &hash);
        // Refuses a torrent that another task already holds. The info hash is available only once
        // the files have been loaded, so the test cannot come earlier.
        if (tm_has_bt_task_with_info_hash(hash)) rc = DT_ERR_ORIGIN_RESOURCE_EXIST;
    }
    u32 files = rc == 0 ? bt_seed_get_file_count(t->seed) : 0;
    // The upper bound can be tested only now, since the file count comes from the loaded torrent.
    // An empty selection is refused here as well.
    if (rc == 0 && (p->file_count == 0 || p->file_count > files)) rc = BT_ERR_FILE_INDEX;
    for (u32 i = 0; rc == 0 && i < p->file_count; ++i)
        if (p->file_indexes[i] >= files) rc = BT_ERR_FILE_INDEX;
    if (rc == 0) rc = check_targets(t->seed);
    if (rc == 0) {
        t->selected_count = p->file_count;
        rc = kx_malloc_array(p->file_count, sizeof(bt_sub_file_status), &mem);
        if (rc == 0 && !mem) rc = OUT_OF_MEMORY;
        if (rc == 0) {
            t->status = static_cast<bt_sub_file_status *>(mem);
            std::memset(t->status, 0, (size_t)p->file_count * sizeof(bt_sub_file_status));
            for (u32 i = 0; i < p->file_count; ++i) {
                t->status[i].file_index = p->file_indexes[i];
                bt_seed_get_file_size(t->seed, p->file_indexes[i], &t->status[i].file_size);
            }
            // compare_u32 reads the first four bytes of each row, so file_index must remain the
            // first member of bt_sub_file_status. bt_task_get_sub_file_status does a binary search
            // over this order.
            qsort(t->status, p->file_count, sizeof(bt_sub_file_status), compare_u32);
            rc = kx_shareboard_create(t->status, &t->board);
        }
    }
    u64 threshold = min_accel_size();
    for (u32 i = 0; rc == 0 && i < p->file_count; ++i) {
        rc = kx_malloc(sizeof(bt_file_state), &mem);
        if (rc != 0) break;
        bt_file_state *fs = static_cast<bt_file_state *>(mem);
        std::memset(fs, 0, sizeof *fs);
        fs->file_index = p->file_indexes[i];
        bt_seed_file *sf = nullptr;
        if (bt_seed_get_file(t->seed, fs->file_index, &sf) == 0) {
            // The name is borrowed from the seed's entry, so the seed has to outlive the file
            // records; the teardown paths free the records first.
            fs->name = sf->name;
            fs->name_len = sf->name_len;
            fs->size = sf->size;
        }
        fs->publish = 1;
        // Files at or below the threshold start out as ended, which keeps bt_task_accelerate_next
        // from ever choosing them.
        if (fs->size <= threshold) fs->accel = BT_ACCEL_ENDED;
        kx_pair pair{kx_u32_key(fs->file_index), fs};
        if ((rc = kx_map_insert(&t->files, &pair)) != 0) kx_free(fs);
        t->hdr.file_size += fs->size;
    }
    if (rc == 0) {
        task_base_init(&t->hdr, TASK_KIND_BT);
        rc = bt_dm_init(&t->dm, t, t->seed, p->file_indexes, p->file_count, p->download_path,
                        dir_len);
    }
    if (rc == 0) {
        // The connect manager hands the map to the sub-file and piece handles.
        rc = cm_init_bt(&t->hdr.cm, &t->hdr, may_release, bt_dm_get_file_map(&t->dm));
        // The data manager was already set up at this point, so it needs its own undo before the
        // general cleanup. A failure inside bt_dm_init skips this.
        if (rc != 0) bt_dm_drop(&t->dm);
    }
    // Shared cleanup for each failure above. The map may be empty and the board, status and seed
    // may be null, depending on how far creation came. The task is not in g_tasks yet, so release,
    // which would search that list, is not used.
    if (rc != 0) {
        free_states(t);
        free_board(t);
        if (t->seed) bt_seed_destroy(t->seed);
        t->seed = nullptr;
        std::memset(t, 0, sizeof *t);
        kx_slab_free(g_pool, t);
        return rc;
    }
    dispatcher_ops ops;
    bt_dm_fill_dispatcher_ops(&t->dm, &ops);
    dispatcher_init(&t->hdr.dispatcher, &ops, &t->hdr.cm);
    t->hdr.kind = TASK_KIND_BT;
    t->hdr.state = TASK_STATE_IDLE;
    // Listing comes last: until here timers and query answers treat the task as not live and leave
    // it alone.
    kx_list_push_back(&g_tasks, t);
    *out = &t->hdr;
    return 0;
}

// The state becomes RUNNING only after the dispatcher has started. If that fails, open hub queries
// are cancelled before the task is marked failed, and the dispatcher's code is returned.
i32 bt_task_start(bt_task *t) {
    kx_time(&t->hdr.start_time);
    i32 rc = dispatcher_start(&t->hdr.dispatcher);
    if (rc != 0) {
        bt_task_hub_stop_all(t);
        task_set_failed(&t->hdr, rc);
        return rc;
    }
    t->hdr.state = TASK_STATE_RUNNING;
    return 0;
}

i32 bt_task_stop(bt_task *t) {
    // Reported before anything is stopped or changed, so the report takes its end kind from the
    // state the task was in, not from STOPPED.
    report_task(t, REPORTER_BT_TASK_STOPPED);
    bt_task_hub_stop_all(t);
    bt_task_accel_stop_all(t);
    dispatcher_stop(&t->hdr.dispatcher);
    t->hdr.state = TASK_STATE_STOPPED;
    return 0;
}

// Tears down in two stages. Everything but the task block and its seed goes now; the caller gets
// TM_ERR_WAIT_FOR_SIGNAL, and bt_task_on_sub_files_closed later releases the rest and completes
// the pending call.
i32 bt_task_destroy(bt_task *t) {
    bt_task_hub_stop_all(t);
    bt_task_accel_stop_all(t);
    dispatcher_stop(&t->hdr.dispatcher);
    free_board(t);
    dispatcher_uninit(&t->hdr.dispatcher);
    cm_teardown(&t->hdr.cm);
    free_states(t);
    // Must be set before bt_dm_uninit: bt_task_on_sub_files_closed ignores the call without it,
    // and the task would never be released. It also silences the closed reports. After the next
    // call t is not touched again, as it may be gone.
    t->destroying = 1;
    bt_dm_uninit(&t->dm);
    return TM_ERR_WAIT_FOR_SIGNAL;
}

// Same teardown as bt_task_destroy but finished before it returns. The destroying flag stays 0, so
// a closed callback during bt_dm_drop does not release the task a second time.
i32 bt_task_drop(bt_task *t) {
    bt_task_hub_stop_all(t);
    bt_task_accel_stop_all(t);
    dispatcher_stop(&t->hdr.dispatcher);
    free_board(t);
    dispatcher_uninit(&t->hdr.dispatcher);
    cm_teardown(&t->hdr.cm);
    free_states(t);
    bt_dm_drop(&t->dm);
    release(t);
    return 0;
}

void bt_task_on_sub_files_closed(bt_task *t) {
    if (!t->destroying) return;
    release(t);
    tm_complete_pending_call(0);
}

// The periodic step of a running task: it takes the overall result from the data manager, copies
// the totals to the header, refreshes the file records and then tries to start one more
// acceleration.
i32 bt_task_update_status(bt_task *t) {
    task *h = &t->hdr;
    if (h->state != TASK_STATE_RUNNING && h->state != TASK_STATE_PLAY_COMPLETE)
        return DT_ERR_TASK_NOT_RUNNING;
    bt_sub_files_refresh(&t->dm.files);
    u32 status = bt_dm_get_status(&t->dm);
    if (status == BT_DM_RUNNING) {
        h->error = 0;
    } else if (status == BT_DM_SUCCESS) {
        h->state = TASK_STATE_SUCCESS;
        h->error = 0;
    } else {
        h->state = TASK_STATE_FAILED;
        // Any status other than running or success doubles as the error code of the failed task.
        h->error = (i32)status;
    }
    h->percent = bt_dm_get_percent(&t->dm);
    h->received = bt_dm_get_received(&t->dm);
    h->written = bt_dm_get_written(&t->dm);
    if (h->written) h->file_state = TASK_FILE_OPEN;
    task_update_statistics(h);
    // Also runs in the pass that ends the task, so the final state of each file still reaches the
    // board. Acceleration below needs a state that is still RUNNING.
    bt_task_refresh_file_states(t);
    if (h->state == TASK_STATE_RUNNING) bt_task_accelerate_next(t);
    return 0;
}

i32 bt_task_match_info_hash(bt_task *t, const u8 hash[20]) {
    u8 *own = nullptr;
    if (!t->seed || !hash) return 0;
    bt_seed_get_info_hash(t->seed, &own);
    return std::memcmp(own, hash, 20) == 0 ? 1 : 0;
}

i32 bt_task_match_gcid(bt_task *t, const u8 gcid[20]) {
    if (!gcid) return 0;
    i32 found = 0;
    each_state(t, [&](bt_file_state *fs) {
        u8 own[20];
        // The walk cannot be broken off, so once a match is found the remaining files are skipped
        // here. That also avoids computing a GCID for them.
        if (found) return;
        // A file whose blocks all verified has a GCID even when no hub named it.
        if (bt_dm_get_sub_file_gcid(&t->dm, fs->file_index, own) ||
            bt_dm_compute_sub_file_gcid(&t->dm, fs->file_index, own))
            found = std::memcmp(own, gcid, 20) == 0;
    });
    return found;
}

// Unlike bt_task_match_gcid, this looks only at GCIDs already known and computes none. On a match
// it returns the task's connect manager and sets the index; without one it returns null and leaves
// the index as it was.
void *bt_task_find_sub_file_by_gcid(bt_task *t, const u8 gcid[20], u32 *index) {
    void *found = nullptr;
    each_state(t, [&](bt_file_state *fs) {
        u8 own[20];
        if (!found && gcid && bt_dm_get_sub_file_gcid(&t->dm, fs->file_index, own) &&
            std::memcmp(own, gcid, 20) == 0) {
            *index = fs->file_index;
            found = &t->hdr.cm;
        }
    });
    return found;
}

// Lends out the board and the status array without passing ownership. Both are freed when the task
// is destroyed or dropped, so the entry must not be used beyond that.
i32 bt_task_get_file_status_board(bt_task *t, tm_bt_table_entry *out) {
    if (!t->board) return BT_ERR_FILE_INDEX;
    out->task_id = t->hdr.id;
    out->file_count = t->selected_count;
    out->board = t->board;
    out->status = t->status;
    return 0;
}

i32 bt_task_get_sub_file_status(tm_bt_table_entry *entry, u32 index, bt_sub_file_status *out) {
    if (!entry || !entry->board) return BT_ERR_FILE_INDEX;
    void *data = nullptr;
    i32 rc = kx_shareboard_try_read(entry->board, &data);
    if (rc != 0) return rc;
    const bt_sub_file_status *arr = static_cast<const bt_sub_file_status *>(data);
    // Binary search over rows sorted by file_index. With indexes 2, 5, 9 and a search for 9: mid
    // is 1, 5 is smaller, lo becomes 2, and the next mid hits. The loop breaks instead of
    // returning so that the read is always ended.
    u32 lo = 0, hi = entry->file_count;
    rc = BT_ERR_FILE_INDEX;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (arr[mid].file_index == index) {
            *out = arr[mid];
            rc = 0;
            break;
        }
        if (arr[mid].file_index < index) lo = mid + 1;
        else hi = mid;
    }
    kx_shareboard_end_read(entry->board);
    return rc;
}

// ---- reports ----

namespace {

// Title and statistics in the report point into the seed and the task header, so it is valid only
// while the task lives. A task that was never started reports 0 run seconds.
void fill_task_report(bt_task *t, reporter_bt_task_info *r) {
    *r = reporter_bt_task_info{};
    u8 *hash = nullptr;
    bt_seed_get_info_hash(t->seed, &hash);
    std::memcpy(r->info_hash, hash, 20);
    char *title = nullptr;
    bt_seed_get_title(t->seed, &title);
    r->title = title;
    r->file_count = bt_seed_get_file_count(t->seed);
    r->total_size = bt_seed_get_total_size(t->seed);
    r->piece_length = bt_seed_get_piece_length(t->seed);
    u32 now = 0;
    kx_time(&now);
    r->run_seconds = t->hdr.start_time ? (i32)(now - t->hdr.start_time) : 0;
    const bt_sub_file_manager &m = t->dm.files;
    r->server_bytes = m.server_bytes;
    r->peer_bytes = m.peer_bytes;
    r->cdn_bytes = m.cdn2_bytes + m.cdn3_bytes;
    r->end_kind = reporter_end_kind(t->hdr.state);
    r->error = t->hdr.error;
    r->percent = bt_dm_get_percent(&t->dm);
    // The hub query statistics of the task are the header's block.
    static_assert(sizeof(bt_query_stats) == sizeof(t->hdr.query_stats));
    std::memcpy(t->hdr.query_stats, &t->stats, sizeof t->hdr.query_stats);
    r->query_stats = t->hdr.query_stats;
}

// The file's record for the reporter; false without a sub file.
bool fill_file_report(bt_task *t, u32 index, reporter_bt_file_info *r) {
    *r = reporter_bt_file_info{};
    bt_sub_file *f = bt_sub_file_find(&t->dm.files, index);
    bt_file_state *fs = bt_task_file_state(t, index);
    if (!f || index >= t->dm.map.file_count) return false;
    r->index = index;
    r->offset = t->dm.map.items[index].offset;
    r->size = f->size;
    r->name = fs ? fs->name : nullptr;
    if (f->fi) {
        r->has_cid = file_info_get_cid(f->fi, r->cid);
        if (file_info_get_gcid(f->fi, r->gcid)) r->gcid_from = REPORTER_GCID_KNOWN;
        if (file_info_has_block_hashes(f->fi)) {
            r->block_size = file_info_get_block_size(f->fi);
            r->block_hashes = file_info_get_block_hashes(f->fi);
            r->block_count = file_info_get_block_count(f->fi);
        }
        r->stats = file_info_get_statistics(f->fi);
    }
    u32 now = 0;
    kx_time(&now);
    // Adds the run in progress to the finished ones. With 40 seconds stored, a start at 1000 and
    // now at 1025, the result is 65; without open file info or a start time only the 40 count.
    r->download_seconds = f->seconds_run + (f->fi && f->start_time ? now - f->start_time : 0);
    r->server_bytes = f->server_bytes;
    r->peer_bytes = f->peer_bytes;
    r->cdn_bytes = f->cdn2_bytes + f->cdn3_bytes;
    r->status = f->status;
    // The hub that named the file's ids knows it already.
    r->finished_verified = fs && fs->hub_ids;
    r->conn_stats = cm_get_res_stats(&t->hdr.cm, (i32)index);
    r->error = f->result;
    r->percent = bt_sub_file_percent(f);
    return true;
}

void report_file(bt_task *t, u32 index, u32 event) {
    reporter_bt_task_info bt;
    reporter_bt_file_info f;
    fill_task_report(t, &bt);
    if (fill_file_report(t, index, &f)) reporter_on_bt_event(&t->hdr, event, &bt, &f);
}

void report_task(bt_task *t, u32 event) {
    reporter_bt_task_info bt;
    fill_task_report(t, &bt);
    reporter_on_bt_event(&t->hdr, event, &bt, nullptr);
}

} // namespace

// ---- from the data manager ----

void bt_task_on_all_files_complete(bt_task *t) {
    report_task(t, REPORTER_BT_TASK_FINISHED);
}

// Only raises the publish flag; the board itself is written by the next refresh. An index without
// a record is ignored, which is also the case once the records have been freed.
void bt_task_on_sub_file_end(bt_task *t, u32 index, u32 success) {
    bt_file_state *fs = bt_task_file_state(t, index);
    if (!fs) return;
    fs->publish = 1;
    report_file(t, index, success ? REPORTER_BT_FILE_FINISHED : REPORTER_BT_FILE_FAILED);
}

void bt_task_on_sub_file_closed(bt_task *t, u32 index) {
    if (!t->destroying) report_file(t, index, REPORTER_BT_FILE_CLOSED);
}

bt_file_state *bt_task_file_state(bt_task *t, u32 index) {
    void *v = nullptr;
    kx_map_find(&t->files, kx_u32_key(index), &v);
    return static_cast<bt_file_state *>(v);
}

// ---- hub queries ----

namespace {

// The query layer hands back the address of the req member, so the context is found by stepping
// back by that member's offset.
bt_hub_query_ctx *hub_ctx_of(void *requester) {
    return reinterpret_cast<bt_hub_query_ctx *>(static_cast<char *>(requester) -
                                                offsetof(bt_hub_query_ctx, req));
}

// Returns true only to the caller that actually took c off the list, and that caller then owns it
// and frees it. It compares pointers only, so c may already have been freed.
bool unlist(bt_task *t, bt_hub_query_ctx *c) {
    for (kx_list_node *n = t->hub_queries.head.next; n != &t->hub_queries.head; n = n->next)
        if (n->item == c) {
            kx_list_erase(&t->hub_queries, n);
            return true;
        }
    return false;
}

bool listed(bt_task *t, bt_hub_query_ctx *c) {
    for (kx_list_node *n = t->hub_queries.head.next; n != &t->hub_queries.head; n = n->next)
        if (n->item == c) return true;
    return false;
}

// A null pointer counts as zero too, so one test covers both a missing id and an empty one.
bool all_zero(const u8 *p) {
    if (!p) return true;
    for (int i = 0; i < 20; ++i)
        if (p[i]) return false;
    return true;
}

i32 send_hub_query(bt_task *t, bt_hub_query_ctx *c) {
    bt_file_state *fs = bt_task_file_state(t, (u32)c->req.file_index);
    u8 *hash = nullptr;
    bt_seed_get_info_hash(t->seed, &hash);
    ++t->query_seq;
    // Set before sending, because the answer can arrive inside the call and store its own state,
    // which a later assignment would overwrite. For the same reason c may already be freed when
    // this function returns.
    if (fs) fs->hub_state = BT_HUB_QUERYING;
    // A hub without a host answers before the call returns.
    return res_query_bt_hub(&c->req, bt_task_on_hub_answer, hash, (u32)c->req.file_index, 1,
                            t->query_seq);
}

} // namespace

i32 bt_task_hub_query_file(bt_task *t, u32 index) {
    void *mem = nullptr;
    i32 rc = kx_malloc(sizeof(bt_hub_query_ctx), &mem);
    if (rc != 0) return rc;
    bt_hub_query_ctx *c = static_cast<bt_hub_query_ctx *>(mem);
    c->req = task_requester{&t->hdr, (i32)index};
    if ((rc = kx_list_push_back(&t->hub_queries, c)) != 0) {
        kx_free(c);
        return rc;
    }
    rc = send_hub_query(t, c);
    // If the answer came during the send, the context may have been taken off the list and freed
    // already. unlist then returns false and the block is skipped, which avoids freeing it twice.
    if (rc != 0 && unlist(t, c)) {
        bt_file_state *fs = bt_task_file_state(t, index);
        if (fs) fs->hub_state = BT_HUB_NONE;
        kx_free(c);
    }
    return rc;
}

void bt_task_request_hub_data(bt_task *t, u32 index) {
    bt_file_state *fs = bt_task_file_state(t, index);
    // In both of these states a context is already listed for the file: one awaits its answer and
    // the other awaits the retry timer. A second query would only duplicate it.
    if (!fs || fs->hub_state == BT_HUB_QUERYING || fs->hub_state == BT_HUB_RETRY) return;
    bt_task_hub_query_file(t, index);
}

void bt_task_on_hub_answer(void *requester, i32 result, const res_query_bt_reply *reply) {
    if (!requester) return;
    bt_hub_query_ctx *c = hub_ctx_of(requester);
    bt_task *t = as_bt(c->req.t);
    // The context must belong to a live task and still be on its list; otherwise the answer is
    // dropped.
    if (!is_live(t) || !listed(t, c)) return;
    u32 index = (u32)c->req.file_index;
    bt_file_state *fs = bt_task_file_state(t, index);
    if (!fs || bt_dm_get_sub_file_status(&t->dm, index) != BT_SUB_DOWNLOADING) {
        unlist(t, c);
        kx_free(c);
        if (fs) fs->hub_state = BT_HUB_ENDED;
        return;
    }
    if (result != 0 || !reply || reply->result != 1) {
        // The context stays listed so the timer can send it again. One timer serves all failed
        // queries of the task, so it is started only when none is pending; if it cannot start,
        // nothing would ever retry and the task fails.
        fs->hub_state = BT_HUB_RETRY;
        fs->error = BT_ERR_HUB_QUERY;
        if (!t->hub_retry_timer &&
            kx_timer_start(on_timer, 1, BT_HUB_RETRY_MS, BT_TIMER_TAG, 0, &t->hub_retry_timer) != 0)
            task_set_failed(&t->hdr, DT_ERR_UNKNOWN);
        return;
    }
    // From here the context is finished with. The index was copied out earlier because req is part
    // of the memory being freed.
    unlist(t, c);
    kx_free(c);
    fs->hub_state = BT_HUB_ANSWERED;
    fs->error = 0;
    u32 hashes_usable = 0;
    if (!bt_hub_ids_usable(reply, fs->size, &hashes_usable)) {
        fs->hub_state = BT_HUB_ENDED;
        return;
    }
    fs->hub_ids = 1;
    const u8 *gcid = all_zero(reply->gcid) ? nullptr : reply->gcid;
    // w1 is the block size, w2 the hub value (the block-hash tag).
    u32 block = reply->w1;
    const u8 *hashes = hashes_usable ? reply->hashes : nullptr;
    u32 count = reply->hash_bytes / 20;
    i32 rc = bt_dm_set_sub_file_ids(&t->dm, index, reply->cid, gcid, hashes, count, block,
                                    reply->w2);
    if (rc == 1025) task_set_failed(&t->hdr, rc);
}

// Judges the ids and the block hashes separately: a result of 1 with hashes_usable at 0 means the
// ids may be used without the hashes.
u32 bt_hub_ids_usable(const res_query_bt_reply *r, u64 file_size, u32 *hashes_usable) {
    *hashes_usable = 0;
    // The hub's ids count only for a file of the torrent's size.
    if (!r || r->found != 1 || r->file_size == 0 || r->file_size != file_size || all_zero(r->cid))
        return 0;
    u32 block = r->w1;
    // The hashes must cover the file with less than one block to spare. For 5000000 bytes and
    // blocks of 2097152, 3 hashes cover 6291456 and pass, while 4 leave 3388608 spare and fail.
    // Coverage is tested first so the subtraction cannot wrap, and the 64-bit count keeps the
    // product from overflowing.
    u64 count = r->hash_bytes / 20;
    *hashes_usable = r->hashes && r->hash_bytes && r->hash_bytes % 20 == 0 && block > 0 &&
                     count * block >= file_size &&
                     count * block - file_size < block; // not a block more than the file has
    return 1;
}

// Empties the list whether a query is in flight or waiting for a retry. Each one is cancelled
// before its context is freed, since an answer finds the context by its address.
void bt_task_hub_stop_all(bt_task *t) {
    if (t->hub_retry_timer) kx_timer_cancel(t->hub_retry_timer);
    t->hub_retry_timer = 0;
    void *item = nullptr;
    while (kx_list_pop_front(&t->hub_queries, &item) == 0 && item) {
        bt_hub_query_ctx *c = static_cast<bt_hub_query_ctx *>(item);
        bt_file_state *fs = bt_task_file_state(t, (u32)c->req.file_index);
        res_query_cancel(&c->req, RES_QUERY_BT_HUB);
        if (fs) fs->hub_state = BT_HUB_ENDED;
        kx_free(c);
    }
}

// ---- acceleration ----

namespace {

bt_accel_ctx *accel_ctx_of(void *requester) {
    return reinterpret_cast<bt_accel_ctx *>(static_cast<char *>(requester) -
                                            offsetof(bt_accel_ctx, req));
}

// Updates the timing figures of one query kind: 0 for the server hub, 1 for the peer hub, 2 for
// the tracker, the same slots send_queries stamps in last_send.
void count_answer(bt_task *t, u32 kind, bool failed) {
    auto &k = t->stats.kind[kind];
    // Unsigned subtraction survives a wrap of the tick counter: sent at 0xFFFFFF00 and answered at
    // 0x100 gives 512 ms. A difference that reads as negative is counted as 0.
    u32 d = now_ms() - t->stats.last_send[kind];
    if ((i32)d < 0) d = 0;
    if (d > k.longest) k.longest = d;
    k.shortest = k.shortest == 0 ? d : (d < k.shortest ? d : k.shortest);
    u64 n = (u64)k.answered + k.failed;
    // Running mean over the answers counted so far, which is why the counters are raised only
    // afterwards. With a mean of 100 over 3 answers, a new 200 gives (300 + 200) / 4 = 125.
    k.average = (u32)(((u64)k.average * n + d) / (n + 1));
    if (failed) ++k.failed;
    else ++k.answered;
}

void on_shub(void *requester, i32 result, const res_query_server_reply *rep);
void on_phub(void *requester, i32 result, u8, u32, u32);
void on_tracker(void *requester, i32 result, u8, u32, u32 passed);

// Sends whichever of the three queries are due. It returns an error only when the file record or
// its CID is missing; a query that cannot be sent is just marked for retry, so callers end the
// acceleration solely for the former.
i32 send_queries(bt_task *t, bt_accel_ctx *c) {
    u32 index = (u32)c->req.file_index;
    bt_file_state *fs = bt_task_file_state(t, index);
    u8 cid[20], gcid[20];
    if (!fs || !bt_dm_get_sub_file_cid(&t->dm, index, cid)) return DT_ERR_GETTING_CID;
    connect_manager *cm = &t->hdr.cm;
    c->gcid_known = bt_dm_get_sub_file_gcid(&t->dm, index, gcid);
    if (c->shub_count < setting("res_query.max_query_shub_retry_count", 2) &&
        c->shub_state != BT_HUB_QUERYING && cm_need_more_server_res(cm, (i32)index)) {
        // Counts attempts, including those that fail to go out, and is never reset for this
        // context. With the default limit of 2 there are at most two server queries per
        // acceleration.
        ++c->shub_count;
        // on_shub drops an answer unless the state is QUERYING, so it has to be set before the
        // query goes out.
        c->shub_state = BT_HUB_QUERYING;
        t->stats.last_send[0] = now_ms();
        if (res_query_server_res_by_cid(&c->req, on_shub, cid, fs->size,
                                        c->gcid_known ? gcid : nullptr, 20, c->shub_seq++) != 0)
            c->shub_state = BT_HUB_RETRY;
    }
    // Peer hub and tracker are asked by GCID. Without one only the server query is sent; its
    // answer can supply the GCID, and a later requery then gets past this point.
    if (!c->gcid_known) return 0;
    if (c->phub_state != BT_HUB_QUERYING && cm_need_more_peer_res(cm, (i32)index)) {
        c->phub_state = BT_HUB_QUERYING;
        t->stats.last_send[1] = now_ms();
        if (res_query_peer_res(&c->req, on_phub, cid, gcid, fs->size, 20, 4) != 0)
            c->phub_state = BT_HUB_RETRY;
    }
    if (c->tracker_state != BT_HUB_QUERYING && cm_need_more_peer_res(cm, (i32)index)) {
        c->tracker_state = BT_HUB_QUERYING;
        t->stats.last_send[2] = now_ms();
        if (res_query_tracker(&c->req, on_tracker, c->tracker_passed, gcid, fs->size) != 0)
            c->tracker_state = BT_HUB_RETRY;
    }
    return 0;
}

// Common head of the answers: the context, or null when nothing is to be done.
bt_accel_ctx *answer_ctx(void *requester, u32 *state_slot_kind, bt_task **out) {
    (void)state_slot_kind;
    if (!requester) return nullptr;
    bt_accel_ctx *c = accel_ctx_of(requester);
    bt_task *t = as_bt(c->req.t);
    // The context must still be the one mapped for its file. After a stop and a new start the same
    // index has another context, and an answer to the earlier one is ignored.
    if (!is_live(t) || accel_of(t, (u32)c->req.file_index) != c) return nullptr;
    *out = t;
    return c;
}

// One timer per context, and it keeps its id between firings. If it cannot be started the
// acceleration stops, which frees c, so callers must not touch c after this call.
void arm_requery(bt_task *t, bt_accel_ctx *c) {
    if (c->requery_timer) return;
    if (kx_timer_start(on_timer, -1, BT_ACCEL_REQUERY_MS, BT_TIMER_TAG, 0, &c->requery_timer) != 0)
        bt_task_accel_stop(t, (u32)c->req.file_index);
}

void on_shub(void *requester, i32 result, const res_query_server_reply *rep) {
    bt_task *t = nullptr;
    bt_accel_ctx *c = answer_ctx(requester, nullptr, &t);
    if (!c) return;
    u32 index = (u32)c->req.file_index;
    if (bt_dm_get_sub_file_status(&t->dm, index) != BT_SUB_DOWNLOADING) {
        c->shub_state = BT_HUB_ENDED;
        return;
    }
    if (c->shub_state != BT_HUB_QUERYING) return;
    bool failed = result != 0 || !rep;
    count_answer(t, 0, failed);
    if (failed) {
        c->shub_state = BT_HUB_RETRY;
        arm_requery(t, c);
        return;
    }
    c->shub_state = BT_HUB_ANSWERED;
    // A reply without a result or GCID says nothing against the file, so it leads to a retry. A
    // differing GCID or file size further down ends the acceleration, because the servers would
    // hold other data.
    if (rep->result == 0 || all_zero(rep->gcid)) {
        c->shub_state = BT_HUB_RETRY;
        arm_requery(t, c);
        return;
    }
    bt_file_state *fs = bt_task_file_state(t, index);
    u8 own[20];
    if (bt_dm_get_sub_file_gcid(&t->dm, index, own) && std::memcmp(own, rep->gcid, 20) != 0) {
        bt_task_accel_stop(t, index);
        return;
    }
    if (!fs || rep->file_size != fs->size) {
        bt_task_accel_stop(t, index);
        return;
    }
    if (rep->hashes && rep->hash_bytes) {
        cm_dispatch_file(&t->hdr.cm, (i32)index);
        // Hashes already in place are kept; those from the reply are installed only when there are
        // none. They must be whole 20-byte entries and cover the file, with the product in 64 bits
        // so that large files do not overflow it.
        if (!bt_dm_has_block_hashes(&t->dm, index)) {
            u32 count = rep->hash_bytes / 20;
            if (rep->hash_bytes % 20 != 0 || rep->block_size == 0 ||
                (u64)count * rep->block_size < fs->size ||
                bt_dm_set_sub_file_ids(&t->dm, index, nullptr, rep->gcid, rep->hashes, count,
                                       rep->block_size, rep->hub_word) != 0) {
                bt_task_accel_stop(t, index);
                return;
            }
        }
        c->hashes_set = 1;
    } else if (!bt_dm_has_block_hashes(&t->dm, index)) {
        bt_task_accel_stop(t, index);
        return;
    }
    arm_requery(t, c);
}

// Shared by the peer hub (kind 1) and the tracker (kind 2); kind selects both the state field and
// the statistics slot. Success or failure, the requery timer is armed so the sources are asked
// again.
void peer_answer(void *requester, i32 result, u32 kind, u32 passed) {
    bt_task *t = nullptr;
    bt_accel_ctx *c = answer_ctx(requester, nullptr, &t);
    if (!c) return;
    u32 *state = kind == 1 ? &c->phub_state : &c->tracker_state;
    u32 index = (u32)c->req.file_index;
    if (bt_dm_get_sub_file_status(&t->dm, index) != BT_SUB_DOWNLOADING) {
        *state = BT_HUB_ENDED;
        return;
    }
    count_answer(t, kind, result != 0);
    if (result != 0) {
        *state = BT_HUB_RETRY;
    } else {
        *state = BT_HUB_ANSWERED;
        // Only the tracker returns this value, and it is sent back with the next tracker query.
        if (kind == 2) c->tracker_passed = passed;
        cm_dispatch_file(&t->hdr.cm, (i32)index);
    }
    arm_requery(t, c);
}

void on_phub(void *requester, i32 result, u8, u32, u32) {
    peer_answer(requester, result, 1, 0);
}

void on_tracker(void *requester, i32 result, u8, u32, u32 passed) {
    peer_answer(requester, result, 2, passed);
}

// Creates the file's sub manager, then the context, then the map entry, and undoes them if a later
// step fails. Such failures mark the file as ended and return 0, so the download goes on without
// acceleration.
i32 accelerate(bt_task *t, bt_file_state *fs) {
    u32 index = fs->file_index;
    if (!bt_dm_sub_task_usable(&t->dm, index)) {
        fs->accel = BT_ACCEL_ENDED;
        return BT_ERR_NO_FILE;
    }
    if (cm_create_sub_manager(&t->hdr.cm, (i32)index) != 0) {
        bt_dm_set_accel_ended(&t->dm, index);
        fs->accel = BT_ACCEL_ENDED;
        return 0;
    }
    void *mem = nullptr;
    i32 rc = kx_malloc(sizeof(bt_accel_ctx), &mem);
    bt_accel_ctx *c = static_cast<bt_accel_ctx *>(mem);
    if (rc == 0) {
        std::memset(c, 0, sizeof *c);
        u8 id[20];
        c->gcid_known = bt_dm_get_sub_file_gcid(&t->dm, index, id);
        c->hashes_set = bt_dm_has_block_hashes(&t->dm, index);
        c->req = task_requester{&t->hdr, (i32)index};
        kx_pair pair{kx_u32_key(index), c};
        rc = kx_map_insert(&t->accel, &pair);
    }
    if (rc != 0) {
        cm_destroy_sub_manager(&t->hdr.cm, (i32)index);
        bt_dm_set_accel_ended(&t->dm, index);
        if (c) kx_free(c);
        fs->accel = BT_ACCEL_ENDED;
        return 0;
    }
    // Set before the queries go out: if they fail, bt_task_accel_stop marks the file as ended, and
    // a later assignment would wrongly turn it on again.
    fs->accel = BT_ACCEL_ON;
    if (send_queries(t, c) != 0) bt_task_accel_stop(t, index);
    return 0;
}

} // namespace

u32 bt_accel_count(bt_task *t) {
    return t->accel.set.count;
}

// Starts at most one acceleration per call and only while fewer than the configured number run, 1
// by default. The largest file qualifies first; of equal sizes the first in map order wins,
// because the comparison is strict.
void bt_task_accelerate_next(bt_task *t) {
    if (t->hdr.state != TASK_STATE_RUNNING) return;
    if (bt_accel_count(t) >= setting("bt.max_bt_accelerate_num", 1)) return;
    u64 threshold = min_accel_size();
    bt_file_state *best = nullptr;
    each_state(t, [&](bt_file_state *fs) {
        if (fs->size > threshold && fs->status == BT_SUB_DOWNLOADING &&
            fs->accel == BT_ACCEL_NOT_YET && fs->hub_state == BT_HUB_ANSWERED && fs->hub_ids &&
            (!best || fs->size > best->size))
            best = fs;
    });
    // Called after the walk has finished, with the chosen record still owned by the map.
    if (best) accelerate(t, best);
}

// The single place where a running context ends. Does nothing without a context, so repeated calls
// do no harm. The timer and the queries still in flight are cancelled before the context is freed,
// and the ended mark keeps the file from being chosen again.
void bt_task_accel_stop(bt_task *t, u32 index) {
    bt_accel_ctx *c = accel_of(t, index);
    if (!c) return;
    if (c->requery_timer) kx_timer_cancel(c->requery_timer);
    if (c->shub_state == BT_HUB_QUERYING) res_query_cancel(&c->req, RES_QUERY_SERVER_HUB);
    if (c->phub_state == BT_HUB_QUERYING) res_query_cancel(&c->req, RES_QUERY_PEER_HUB);
    if (c->tracker_state == BT_HUB_QUERYING) res_query_cancel(&c->req, RES_QUERY_TRACKER);
    cm_destroy_sub_manager(&t->hdr.cm, (i32)index);
    bt_dm_set_accel_ended(&t->dm, index);
    bt_file_state *fs = bt_task_file_state(t, index);
    if (fs) fs->accel = BT_ACCEL_ENDED;
    kx_map_erase(&t->accel, kx_u32_key(index));
    kx_free(c);
}

void bt_task_accel_stop_all(bt_task *t) {
    // Takes the first entry each time instead of iterating, because bt_task_accel_stop erases it.
    // The key holds the file index itself as a pointer value and is read before the erase.
    while (t->accel.set.count) {
        kx_pair *p = static_cast<kx_pair *>(t->accel.set.nil.left->element);
        bt_task_accel_stop(t, (u32)reinterpret_cast<uintptr_t>(p->key));
    }
}

void bt_task_refresh_file_states(bt_task *t) {
    each_state(t, [&](bt_file_state *fs) {
        // Complete and failed are final: the figures are no longer polled, and the row is only
        // written until one write succeeds.
        if (fs->status == BT_SUB_COMPLETE || fs->status == BT_SUB_FAILED) {
            if (fs->publish) publish(t, fs);
            return;
        }
        u32 index = fs->file_index;
        fs->status = bt_dm_get_sub_file_status(&t->dm, index);
        if (fs->status != BT_SUB_WAITING) {
            fs->error = bt_dm_get_sub_file_error(&t->dm, index);
            fs->percent = bt_dm_get_sub_file_percent(&t->dm, index);
            fs->received = bt_dm_get_sub_file_received(&t->dm, index);
            fs->written = bt_dm_get_sub_file_written(&t->dm, index);
            if (fs->accel == BT_ACCEL_ON) {
                if (fs->status == BT_SUB_DOWNLOADING) {
                    bt_sub_file *f = bt_sub_file_find(&t->dm.files, index);
                    // A file that is still opening but has received bytes gets its idle mark
                    // cleared. Otherwise an idle sub manager ends the acceleration, which frees
                    // the slot for another file.
                    if (f && f->state == BT_SUB_OPENING && fs->received)
                        cm_clear_idle(&t->hdr.cm, (i32)index);
                    else if (cm_is_idle(&t->hdr.cm, (i32)index))
                        bt_task_accel_stop(t, index);
                } else {
                    bt_task_accel_stop(t, index);
                }
            }
            fs->publish = 1;
        } else if (fs->accel == BT_ACCEL_ON) {
            bt_task_accel_stop(t, index);
            // bt_task_accel_stop leaves the file marked as ended. A file that went back to waiting
            // is set to not yet, so it can be chosen again once it downloads.
            fs->accel = BT_ACCEL_NOT_YET;
        }
        if (fs->publish) publish(t, fs);
    });
}

// Finds the owner of a timer by id, first among the hub retry timers and then among the
// accelerated files of each task. An id that matches nothing is ignored.
void bt_task_on_timer(u32 id) {
    if (!g_tasks_ready) return;
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next) {
        bt_task *t = static_cast<bt_task *>(n->item);
        if (t->hub_retry_timer == id) {
            // Cleared at once so that a query failing again, even during the loop below, can start
            // a new timer.
            t->hub_retry_timer = 0;
            if (t->hdr.state != TASK_STATE_RUNNING) return;
            for (kx_list_node *q = t->hub_queries.head.next; q != &t->hub_queries.head;) {
                bt_hub_query_ctx *c = static_cast<bt_hub_query_ctx *>(q->item);
                // Advance before sending: an answer delivered inside the call can take this
                // context off the list and free it together with its node.
                q = q->next;
                bt_file_state *fs = bt_task_file_state(t, (u32)c->req.file_index);
                if (fs && fs->hub_state == BT_HUB_RETRY &&
                    bt_dm_get_sub_file_status(&t->dm, fs->file_index) == BT_SUB_DOWNLOADING) {
                    i32 rc = send_hub_query(t, c);
                    if (rc != 0) {
                        task_set_failed(&t->hdr, rc);
                        return;
                    }
                }
            }
            return;
        }
        for (kx_set_node *a = t->accel.set.nil.left; a != &t->accel.set.nil;
             a = kx_set_next(&t->accel.set, a)) {
            bt_accel_ctx *c = static_cast<bt_accel_ctx *>(static_cast<kx_pair *>(a->element)->value);
            if (c->requery_timer != id) continue;
            u32 index = (u32)c->req.file_index;
            connect_manager *cm = &t->hdr.cm;
            // Queries go out only for a downloading file that still needs sources, and
            // send_queries is evaluated last. The timer id is left set, since this timer goes on
            // firing until the acceleration stops.
            if (bt_dm_get_sub_file_status(&t->dm, index) == BT_SUB_DOWNLOADING &&
                cm_global_res_room() &&
                (cm_need_more_server_res(cm, (i32)index) || cm_need_more_peer_res(cm, (i32)index)) &&
                send_queries(t, c) != 0)
                bt_task_accel_stop(t, index);
            // Returning here also matters for the walk, because a stop has just erased the node
            // that a points to.
            return;
        }
    }
}

// Returns a borrowed pointer, or null when the module is not initialised or no listed task has
// this id.
bt_task *bt_task_find_for_test(u32 task_id) {
    if (!g_tasks_ready) return nullptr;
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next) {
        bt_task *t = static_cast<bt_task *>(n->item);
        if (t->hdr.id == task_id) return t;
    }
    return nullptr;
}
