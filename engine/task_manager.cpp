#include "engine/task_manager.h"

#include <atomic>
#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_shareboard.h"
#include "base/kx_speed_limit.h"
#include "base/kx_str.h"
#include "engine/engine_api.h"
#include "peer/bt/bt_seed.h"
#include "peer/bt/bt_task.h"
#include "sources/connect_manager.h"
#include "sources/mini_http.h"

namespace {

struct engine_task_manager {
    u32 task_count;
    u32 last_task_id;
    u32 tick_timer_id; // 0: not running
    kx_list tasks;     // task *, in creation order
    u32 max_tasks;
    engine_call_params *pending; // the one create or destroy waiting for a task
};

// Engine thread only.
engine_task_manager *g_tm = nullptr;
// Test seam: the error the next start of the tick timer fails with (0: none).
i32 g_tick_start_error = 0;
// Read by other threads to answer -1 without touching the manager.
std::atomic<bool> g_tm_exists{false};

// The snapshot lives in static storage, so a reader that raced with the
// manager's end never reads freed memory; the global board's data pointer is
// null while no manager exists.
engine_task_info g_snapshot[TM_SNAPSHOT_SLOTS];

// Which tasks the last published snapshot showed ended, so that an end is
// told once, by the refresh that first publishes it (engine thread only).
u32 g_ended_shown[TM_SNAPSHOT_SLOTS];
// Called on the engine thread after such a refresh (any thread sets it).
std::atomic<void (*)()> g_end_notice{nullptr};

bool ended_state(u32 state) {
    return state == TASK_STATE_SUCCESS || state == TASK_STATE_FAILED;
}

// The BT table and its board (static for the same reason).
tm_bt_table_entry g_bt_table[TM_BT_TABLE_ENTRIES];
kx_shareboard g_bt_board;

// ---- kinds ----

// The operations each kind's module registered at its start; a kind without
// operations is not part of this engine (its creates answer
// ENGINE_NOT_PROVIDED). Tests may put their own operations over them.
const tm_kind_ops *g_kind_ops[TM_KIND_COUNT] = {};
const tm_kind_ops *g_test_ops[TM_KIND_COUNT] = {};

const tm_kind_ops *kind_ops(u32 kind) {
    if (kind >= TM_KIND_COUNT) return nullptr;
    return g_test_ops[kind] ? g_test_ops[kind] : g_kind_ops[kind];
}

// ---- helpers ----

// Engine thread: writes the result and wakes the caller.
i32 answer(engine_call_params *call, i32 result) {
    call->result = result;
    return kx_event_set(call);
}

kx_list_node *find_node(u32 id) {
    for (kx_list_node *n = g_tm->tasks.head.next; n != &g_tm->tasks.head; n = n->next)
        if (static_cast<task *>(n->item)->id == id) return n;
    return nullptr;
}

// Engine thread: the task of id, or an error (4113 no tasks, 4107 unknown id).
i32 lookup(u32 id, task **out, kx_list_node **node = nullptr) {
    *out = nullptr;
    if (g_tm->task_count == 0) return TM_ERR_NO_TASK;
    kx_list_node *n = find_node(id);
    if (!n) return TM_ERR_INVALID_TASK_ID;
    *out = static_cast<task *>(n->item);
    if (node) *node = n;
    return 0;
}

bool is_running(const task *t) {
    return t->state == TASK_STATE_RUNNING || t->state == TASK_STATE_PLAY_COMPLETE;
}

u32 next_task_id() {
    u32 id = g_tm->last_task_id + 1;
    if (id == 0) id = 1;
    g_tm->last_task_id = id;
    return id;
}

// Takes the writer side of a board, waiting for readers that hold it (they
// hold it only for a copy). Used only when a board is set up or released.
bool board_take_for_reset(kx_shareboard *b) {
    for (u32 i = 0; i < 2000; ++i) {
        if (kx_shareboard_try_write(b, nullptr) == 0) return true;
        kx_sleep(1);
    }
    return false;
}
bool global_board_take_for_reset() {
    for (u32 i = 0; i < 2000; ++i) {
        if (kx_global_board_try_write(nullptr) == 0) return true;
        kx_sleep(1);
    }
    return false;
}

// Engine thread. Publishes the snapshot over the 16 slots. The writer side is
// taken first so that the slots are not cleared under a reader's copy; a
// reader still inside after the wait keeps its count across the reset (the
// slots are static, so its copy stays in bounds) and ends normally.
void snapshot_board_set(void *data) {
    global_board_take_for_reset();
    std::memset(g_snapshot, 0, sizeof g_snapshot);
    std::memset(g_ended_shown, 0, sizeof g_ended_shown);
    if (data) {
        kx_global_board_init(data);
    } else {
        kx_global_board_uninit();
    }
}

void bt_board_set(void *data) {
    bool held = board_take_for_reset(&g_bt_board);
    std::memset(g_bt_table, 0, sizeof g_bt_table);
    g_bt_board.data = data;
    if (held) kx_shareboard_end_write(&g_bt_board);
}

// Engine thread: clears the task's slot unless a reader holds the board.
void snapshot_clear_slot(u32 id) {
    void *data = nullptr;
    if (kx_global_board_try_write(&data) != 0) return;
    auto *slots = static_cast<engine_task_info *>(data);
    for (u32 i = 0; slots && i < TM_SNAPSHOT_SLOTS; ++i)
        if (slots[i].task_id == id) std::memset(&slots[i], 0, sizeof slots[i]);
    kx_global_board_end_write();
}

void fill_slot(engine_task_info *s, const task *t) {
    s->task_id = t->id;
    s->speed = t->speed;
    s->server_speed = t->server_speed;
    s->peer_speed = t->peer_speed;
    s->reserved = t->reserved;
    s->percent = t->percent;
    s->working_server_pipes = t->working_server_pipes;
    s->connecting_server_pipes = t->connecting_server_pipes;
    s->working_peer_pipes = t->working_peer_pipes;
    s->connecting_peer_pipes = t->connecting_peer_pipes;
    s->file_size = t->file_size;
    s->state = t->state == TASK_STATE_STOPPED && t->end_before_stop ? t->end_before_stop : t->state;
    s->error = t->error;
    s->start_time = t->start_time;
    s->last_running_time = t->last_running_time;
    s->file_state = t->file_state;
    s->received = t->received;
    s->written = t->written;
}

// Engine thread: the 1-second task tick.
i32 tm_on_tick(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (!g_tm || result != -1 || id != g_tm->tick_timer_id) return 0;
    if (kx_frame_get_error() != 0) return 0;
    tm_refresh_task_snapshot();
    cm_global_tick();
    for (kx_list_node *n = g_tm->tasks.head.next; n != &g_tm->tasks.head; n = n->next) {
        task *t = static_cast<task *>(n->item);
        const tm_kind_ops *ops = kind_ops(t->kind);
        if (is_running(t) && ops && ops->tick) ops->tick(t);
    }
    return 0;
}

void cancel_tick() {
    if (g_tm->tick_timer_id != 0) kx_timer_cancel(g_tm->tick_timer_id);
    g_tm->tick_timer_id = 0;
}

// Wakes the caller of the pending call with the result stored so far.
void release_pending() {
    if (!g_tm->pending) return;
    engine_call_params *call = g_tm->pending;
    g_tm->pending = nullptr;
    kx_event_set(call);
}

i32 value_in_range(i32 v, i32 lo, i32 hi) {
    return v >= lo && v <= hi;
}

} // namespace

// ---- error names ----

const char *tm_error_name(i32 code) {
    static const char *const tm_names[] = {
        "TM_ERR_UNKNOWN",
        "TM_ERR_TASK_MANAGER_EXIST",
        "TM_ERR_FILE_NOT_EXIST",
        "TM_ERR_CFG_FILE_NOT_EXIST",
        "TM_ERR_INVALID_URL",
        "TM_ERR_INVALID_FILE_PATH",
        "TM_ERR_INVALID_FILE_NAME",
        "TM_ERR_TASK_FULL",
        "TM_ERR_RUNNING_TASK_FULL",
        "TM_ERR_INVALID_TCID",
        "TM_ERR_INVALID_FILE_SIZE",
        "TM_ERR_INVALID_TASK_ID",
        "TM_ERR_INVALID_DOWNLOAD_TASK",
        "TM_ERR_TASK_IS_RUNNING",
        "TM_ERR_TASK_NOT_RUNNING",
        "TM_ERR_IVALID_GCID",
        "TM_ERR_INVALID_PARAMETER",
        "TM_ERR_NO_TASK",
        "TM_ERR_RES_QUERY_REQING",
        "TM_ERR_BUFFER_NOT_ENOUGH",
        "TM_ERR_TASK_TYPE",
        "TM_ERR_TASK_IS_NOT_READY",
        nullptr,
        "TM_ERR_OPERATION_CLASH",
        "TM_ERR_WAIT_FOR_SIGNAL",
    };
    static const char *const dt_names[] = {
        "DT_ERR_UNKNOWN",
        "DT_ERR_TASK_MANAGER_EXIST",
        "DT_ERR_FILE_NOT_EXIST",
        "DT_ERR_CFG_FILE_NOT_EXIST",
        "DT_ERR_INVALID_URL",
        "DT_ERR_INVALID_FILE_PATH",
        "DT_ERR_INVALID_FILE_NAME",
        "DT_ERR_TASK_FULL",
        "DT_ERR_RUNNING_TASK_FULL",
        "DT_ERR_INVALID_TCID",
        "DT_ERR_INVALID_FILE_SIZE",
        "DT_ERR_INVALID_TASK_ID",
        "DT_ERR_INVALID_DOWNLOAD_TASK",
        "DT_ERR_TASK_IS_RUNNING",
        "DT_ERR_TASK_NOT_RUNNING",
        "DT_ERR_INVALID_GCID",
        "DT_ERR_INVALID_PARAMETER",
        "DT_ERR_NO_TASK",
        "DT_ERR_RES_QUERY_REQING",
        "DT_ERR_BUFFER_NOT_ENOUGH",
        "DT_ERR_ORIGIN_RESOURCE_EXIST",
        "DT_ERR_INVALID_BCID",
        "DT_ERR_GETTING_ORIGIN_URL",
        "DT_ERR_GETTING_CID",
        "DT_ERR_TASK_IS_NOT_READY",
        "DT_ERR_URL_NOAUTH_DECODE",
        "DT_ERR_FILE_EXIST",
    };
    constexpr i32 tm_count = (i32)(sizeof tm_names / sizeof tm_names[0]);
    constexpr i32 dt_count = (i32)(sizeof dt_names / sizeof dt_names[0]);
    if (code >= TM_ERR_UNKNOWN && code < TM_ERR_UNKNOWN + tm_count)
        return tm_names[code - TM_ERR_UNKNOWN];
    if (code >= DT_ERR_UNKNOWN && code < DT_ERR_UNKNOWN + dt_count)
        return dt_names[code - DT_ERR_UNKNOWN];
    return nullptr;
}

// ---- lifecycle ----

// Engine thread.
i32 tm_init(const engine_proxy_settings *proxy) {
    if (g_tm) return TM_ERR_TASK_MANAGER_EXIST;
    void *p = nullptr;
    if (kx_malloc((u32)sizeof(engine_task_manager), &p) != 0 || !p) return OUT_OF_MEMORY;
    auto *tm = static_cast<engine_task_manager *>(p);
    std::memset(tm, 0, sizeof *tm);
    i32 max_tasks = TM_DEFAULT_MAX_TASKS;
    i32 rc = kx_cfg_get_int("system.max_tasks", &max_tasks);
    if (rc == 0 && proxy) rc = engine_store_proxy_settings(proxy);
    if (rc == 0) rc = kx_list_init(&tm->tasks);
    if (rc != 0) {
        kx_free(tm);
        return rc;
    }
    // A stored value above the limit is capped; one below 1 admits nothing,
    // which no caller can ask for, so the default stands in for it.
    if (max_tasks > (i32)TM_MAX_TASKS_LIMIT) max_tasks = TM_MAX_TASKS_LIMIT;
    if (max_tasks < 1) max_tasks = TM_DEFAULT_MAX_TASKS;
    tm->max_tasks = (u32)max_tasks;
    snapshot_board_set(g_snapshot);
    bt_board_set(g_bt_table);
    g_tm = tm;
    g_tm_exists.store(true, std::memory_order_release);
    return 0;
}

// Engine thread.
i32 tm_uninit() {
    if (!g_tm) return -1;
    // The engine thread ends after this whatever the answer: a caller still
    // waiting for an asynchronous teardown must not wait for ever.
    release_pending();
    if (g_tm->task_count != 0) return TM_ERR_TASK_IS_RUNNING;
    cancel_tick();
    g_tm_exists.store(false, std::memory_order_release);
    bt_board_set(nullptr);
    snapshot_board_set(nullptr);
    kx_list_clear(&g_tm->tasks);
    kx_free(g_tm);
    g_tm = nullptr;
    return 0;
}

u32 tm_drop_all_tasks() {
    if (!g_tm) return 0;
    release_pending();
    u32 dropped = 0;
    while (g_tm->task_count != 0 && g_tm->tasks.head.next != &g_tm->tasks.head) {
        kx_list_node *n = g_tm->tasks.head.next;
        task *t = static_cast<task *>(n->item);
        kx_list_erase(&g_tm->tasks, n);
        --g_tm->task_count;
        // Out of the BT table before its state goes.
        if (t->kind == TASK_KIND_BT) tm_bt_table_remove(t->id);
        const tm_kind_ops *ops = kind_ops(t->kind);
        if (ops && ops->drop) {
            ops->drop(t);
        } else if (ops) {
            if (is_running(t) && ops->stop) ops->stop(t);
            if (ops->destroy) ops->destroy(t);
        }
        ++dropped;
    }
    // A task that finished its teardown from inside may have answered a call
    // again; nothing is left pending.
    g_tm->pending = nullptr;
    return dropped;
}

i32 tm_check_initialised() {
    return g_tm_exists.load(std::memory_order_acquire) ? 0 : -1;
}

// ---- handlers ----

// Engine thread.
i32 tm_on_create(void *data) {
    auto *c = static_cast<tm_create_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    const tm_kind_ops *ops = kind_ops(c->kind);
    if (!ops) return answer(&c->call, ENGINE_NOT_PROVIDED);
    if (!ops->create) return answer(&c->call, TM_ERR_TASK_TYPE);
    if (g_tm->task_count >= g_tm->max_tasks) return answer(&c->call, TM_ERR_TASK_FULL);
    if (g_tm->pending) return answer(&c->call, TM_ERR_OPERATION_CLASH);
    g_tm->pending = &c->call;
    task *t = nullptr;
    i32 rc = ops->create(c->param, &t);
    if (rc == 0 && !t) rc = TM_ERR_UNKNOWN;
    // A kind that finished its teardown at once has answered already.
    if (g_tm->pending != &c->call) return 0;
    if (rc != 0) {
        if (t) {
            // The task is being torn down; its end answers the caller.
            c->call.result = rc;
            return 0;
        }
        g_tm->pending = nullptr;
        return answer(&c->call, rc);
    }
    g_tm->pending = nullptr;
    u32 id = next_task_id();
    t->id = id;
    rc = kx_list_push_back(&g_tm->tasks, t);
    if (rc == 0) {
        ++g_tm->task_count;
        if (t->kind == TASK_KIND_BT) {
            rc = tm_bt_table_add(t);
            if (rc != 0) {
                // Not admitted after all: out of the list and torn down.
                kx_list_node *n = find_node(id);
                if (n) kx_list_erase(&g_tm->tasks, n);
                --g_tm->task_count;
            }
        }
    }
    if (rc != 0) {
        i32 drc = ops->destroy ? ops->destroy(t) : 0;
        if (drc == TM_ERR_WAIT_FOR_SIGNAL) {
            g_tm->pending = &c->call;
            c->call.result = rc;
            return 0;
        }
        return answer(&c->call, rc);
    }
    *c->task_id = id;
    return answer(&c->call, 0);
}

// Engine thread.
i32 tm_on_start(void *data) {
    auto *c = static_cast<tm_task_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    task *t = nullptr;
    i32 rc = lookup(c->task_id, &t);
    if (rc != 0) return answer(&c->call, rc);
    if (t->state != TASK_STATE_IDLE) return answer(&c->call, TM_ERR_TASK_IS_NOT_READY);
    const tm_kind_ops *ops = kind_ops(t->kind);
    if (!ops || !ops->start) return answer(&c->call, TM_ERR_UNKNOWN);
    // The tick first: a task running without it would never be stepped, so a
    // timer that cannot start fails the start and leaves the task idle.
    bool new_tick = g_tm->tick_timer_id == 0;
    if (new_tick) {
        u32 id = 0;
        rc = g_tick_start_error != 0 ? g_tick_start_error
                                     : kx_timer_start(tm_on_tick, -1, TM_TICK_MS, 0, 0, &id);
        g_tick_start_error = 0;
        if (rc != 0) return answer(&c->call, rc);
        g_tm->tick_timer_id = id;
    }
    rc = ops->start(t);
    if (rc == 0) {
        tm_refresh_task_snapshot();
    } else if (new_tick) {
        cancel_tick(); // it runs only once a task has started
    }
    return answer(&c->call, rc);
}

// Engine thread.
i32 tm_on_stop(void *data) {
    auto *c = static_cast<tm_task_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    task *t = nullptr;
    i32 rc = lookup(c->task_id, &t);
    if (rc != 0) return answer(&c->call, rc);
    if (t->state == TASK_STATE_IDLE || t->state == TASK_STATE_STOPPED)
        return answer(&c->call, TM_ERR_TASK_NOT_RUNNING);
    if (is_running(t)) tm_refresh_task_snapshot();
    // That pass can find the file made final just now. The caller tells a
    // finished task from one stopped half-way by the status it reads after
    // the stop, so the end stays shown, also past the next tick.
    u32 end = ended_state(t->state) ? t->state : 0;
    const tm_kind_ops *ops = kind_ops(t->kind);
    rc = ops && ops->stop ? ops->stop(t) : TM_ERR_UNKNOWN;
    if (rc == 0) t->end_before_stop = end;
    return answer(&c->call, rc);
}

// Engine thread.
i32 tm_on_destroy(void *data) {
    auto *c = static_cast<tm_task_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    task *t = nullptr;
    kx_list_node *node = nullptr;
    i32 rc = lookup(c->task_id, &t, &node);
    if (rc != 0) return answer(&c->call, rc);
    if (t->state != TASK_STATE_IDLE && t->state != TASK_STATE_STOPPED)
        return answer(&c->call, TM_ERR_TASK_IS_RUNNING);
    if (g_tm->pending) return answer(&c->call, TM_ERR_OPERATION_CLASH);
    const tm_kind_ops *ops = kind_ops(t->kind);
    if (!ops || !ops->destroy) return answer(&c->call, TM_ERR_UNKNOWN);
    g_tm->pending = &c->call;
    u32 id = t->id;
    u32 kind = t->kind;
    // Out of the list and the BT table first: the kind's destroy may free the
    // record, and the BT table entry points into it.
    kx_list_erase(&g_tm->tasks, node);
    --g_tm->task_count;
    if (kind == TASK_KIND_BT) tm_bt_table_remove(id);
    rc = ops->destroy(t);
    snapshot_clear_slot(id);
    if (g_tm->task_count == 0) cancel_tick();
    if (rc == TM_ERR_WAIT_FOR_SIGNAL) {
        if (g_tm->pending == &c->call) {
            c->call.result = 0;
            return 0;
        }
        return 0; // already answered from inside the destroy
    }
    if (g_tm->pending != &c->call) return 0;
    g_tm->pending = nullptr;
    return answer(&c->call, rc);
}

// Engine thread.
i32 tm_on_get_file_name(void *data) {
    auto *c = static_cast<tm_file_name_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    task *t = nullptr;
    i32 rc = lookup(c->task_id, &t);
    if (rc != 0) return answer(&c->call, rc);
    const tm_kind_ops *ops = kind_ops(t->kind);
    if (!ops || !ops->get_file_name) return answer(&c->call, TM_ERR_TASK_TYPE);
    if (t->kind == TASK_KIND_P2SP && t->state == TASK_STATE_IDLE)
        return answer(&c->call, TM_ERR_TASK_NOT_RUNNING);
    u32 len = (u32)*c->len;
    rc = ops->get_file_name(t, c->buf, &len);
    *c->len = (i32)len;
    return answer(&c->call, rc);
}

// Engine thread.
i32 tm_on_get_tcid(void *data) {
    auto *c = static_cast<tm_tcid_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    task *t = nullptr;
    i32 rc = lookup(c->task_id, &t);
    if (rc != 0) return answer(&c->call, rc);
    const tm_kind_ops *ops = kind_ops(t->kind);
    if (t->kind != TASK_KIND_P2SP || !ops || !ops->get_tcid)
        return answer(&c->call, TM_ERR_TASK_TYPE);
    if (t->state == TASK_STATE_IDLE) return answer(&c->call, TM_ERR_TASK_NOT_RUNNING);
    return answer(&c->call, ops->get_tcid(t, c->tcid));
}

// Engine thread.
i32 tm_on_get_task_ids(void *data) {
    auto *c = static_cast<tm_task_ids_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    i32 capacity = *c->count;
    if (capacity > 0) std::memset(c->ids, 0, sizeof(u32) * (u32)capacity);
    if (g_tm->task_count == 0) return answer(&c->call, TM_ERR_NO_TASK);
    *c->count = (i32)g_tm->task_count;
    if (capacity < 0 || g_tm->task_count > (u32)capacity)
        return answer(&c->call, TM_ERR_BUFFER_NOT_ENOUGH);
    u32 i = 0;
    for (kx_list_node *n = g_tm->tasks.head.next; n != &g_tm->tasks.head; n = n->next)
        c->ids[i++] = static_cast<task *>(n->item)->id;
    return answer(&c->call, 0);
}

// Engine thread.
i32 tm_on_set_max_tasks(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    if (!value_in_range(c->a, 1, TM_MAX_TASKS_LIMIT))
        return answer(&c->call, TM_ERR_INVALID_PARAMETER);
    g_tm->max_tasks = (u32)c->a;
    return answer(&c->call, kx_cfg_set_int("system.max_tasks", c->a));
}

// Engine thread: the limiter's limits, kept in the settings for the next start.
i32 tm_on_set_speed_limit(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    kx_speed_limit_set(c->a, c->b);
    i32 rc = kx_cfg_set_int("system.download_limit_speed", c->a);
    i32 rc2 = kx_cfg_set_int("system.upload_limit_speed", c->b);
    return answer(&c->call, rc != 0 ? rc : rc2);
}

// Engine thread: the limiter's limits in KB/s (no limit reads 0x3FFFFF).
i32 tm_on_get_speed_limit(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    u32 down = 0, up = 0;
    kx_speed_limit_get(&down, &up);
    *c->out_a = (i32)down;
    *c->out_b = (i32)up;
    return answer(&c->call, 0);
}

// Engine thread: the limiter's download speed in bytes/s.
i32 tm_on_get_download_speed(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    *c->out_a = (i32)kx_speed_limit_get_download_speed();
    return answer(&c->call, 0);
}

// Engine thread. The connection limit belongs to the connect managers.
i32 tm_on_set_max_connections(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    cm_set_max_connections((u32)c->a);
    return answer(&c->call, 0);
}

// Engine thread.
i32 tm_on_set_encoding_mode(void *data) {
    auto *c = static_cast<tm_value_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    return answer(&c->call, bt_seed_set_encoding_mode((u32)c->a));
}

// Engine thread: the engine HTTP service.
i32 tm_on_http_get(void *data) {
    auto *c = static_cast<tm_http_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    return answer(&c->call,
                  mini_http_get(static_cast<const mini_http_request *>(c->request), c->job_id));
}
i32 tm_on_http_post(void *data) {
    auto *c = static_cast<tm_http_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    return answer(&c->call,
                  mini_http_post(static_cast<const mini_http_request *>(c->request), c->job_id));
}
i32 tm_on_http_cancel(void *data) {
    auto *c = static_cast<tm_http_call *>(data);
    if (!g_tm) return answer(&c->call, -1);
    return answer(&c->call, mini_http_cancel(c->cancel_id));
}
i32 tm_on_http_cancel_all(void *data) {
    mini_http_cancel_all();
    return answer(static_cast<engine_call_params *>(data), 0);
}

i32 tm_on_nothing(void *data) {
    return answer(static_cast<engine_call_params *>(data), 0);
}

// Engine thread.
i32 tm_complete_pending_call(i32 result) {
    if (!g_tm || !g_tm->pending) return result;
    engine_call_params *call = g_tm->pending;
    g_tm->pending = nullptr;
    return kx_event_set(call);
}

// Engine thread.
i32 tm_refresh_task_snapshot() {
    if (!g_tm || g_tm->task_count == 0) return 0;
    void *data = nullptr;
    if (kx_global_board_try_write(&data) != 0) return 0; // a reader holds it: next tick
    auto *slots = static_cast<engine_task_info *>(data);
    if (slots) std::memset(slots, 0, sizeof(engine_task_info) * TM_SNAPSHOT_SLOTS);
    u32 i = 0;
    u32 ended[TM_SNAPSHOT_SLOTS] = {};
    u32 ended_count = 0;
    bool new_end = false;
    for (kx_list_node *n = g_tm->tasks.head.next; n != &g_tm->tasks.head; n = n->next) {
        task *t = static_cast<task *>(n->item);
        const tm_kind_ops *ops = kind_ops(t->kind);
        if (is_running(t) && ops && ops->update_status) ops->update_status(t);
        if (!slots || i >= TM_SNAPSHOT_SLOTS) continue;
        fill_slot(&slots[i++], t);
        if (!ended_state(t->state)) continue;
        ended[ended_count++] = t->id;
        bool shown = false;
        for (u32 id : g_ended_shown)
            shown = shown || id == t->id;
        new_end = new_end || !shown;
    }
    kx_global_board_end_write();
    std::memcpy(g_ended_shown, ended, sizeof ended);
    if (new_end)
        if (void (*notice)() = g_end_notice.load(std::memory_order_acquire)) notice();
    return 0;
}

void tm_set_end_notice(void (*notice)()) {
    g_end_notice.store(notice, std::memory_order_release);
}

// ---- duplicate checks ----

namespace {
template <typename Fn>
task *first_task(Fn &&match) {
    if (!g_tm) return nullptr;
    for (kx_list_node *n = g_tm->tasks.head.next; n != &g_tm->tasks.head; n = n->next) {
        task *t = static_cast<task *>(n->item);
        const tm_kind_ops *ops = kind_ops(t->kind);
        if (ops && match(t, ops)) return t;
    }
    return nullptr;
}
} // namespace

i32 tm_has_task_with_url(const char *url) {
    if (!url) return 0;
    return first_task([&](task *t, const tm_kind_ops *ops) {
               return t->kind == TASK_KIND_P2SP && ops->match_url && ops->match_url(t, url) == 1;
           }) != nullptr;
}

i32 tm_has_task_with_tcid(const u8 tcid[20]) {
    if (!tcid) return 0;
    return first_task([&](task *t, const tm_kind_ops *ops) {
               return t->kind == TASK_KIND_P2SP && ops->match_tcid && ops->match_tcid(t, tcid) == 1;
           }) != nullptr;
}

i32 tm_has_bt_task_with_info_hash(const u8 hash[20]) {
    if (!hash) return 0;
    return first_task([&](task *t, const tm_kind_ops *ops) {
               return t->kind == TASK_KIND_BT && ops->match_info_hash &&
                      ops->match_info_hash(t, hash) == 1;
           }) != nullptr;
}

i32 tm_has_task_with_gcid(const u8 gcid[20]) {
    if (!gcid) return 0;
    return first_task([&](task *t, const tm_kind_ops *ops) {
               return ops->match_gcid && ops->match_gcid(t, gcid) == 1;
           }) != nullptr;
}

void *tm_find_task_by_gcid(const u8 gcid[20], u32 *file_index) {
    if (!gcid) return nullptr;
    task *t = first_task([&](task *t, const tm_kind_ops *ops) {
        return ops->match_gcid && ops->match_gcid(t, gcid) == 1;
    });
    if (!t) return nullptr;
    const tm_kind_ops *ops = kind_ops(t->kind);
    u32 index = t->kind == TASK_KIND_P2SP ? (u32)TM_P2SP_PEER_FILE_INDEX : 0;
    // A kind without its own lookup answers with the task's connect manager.
    void *cm = ops->find_by_gcid ? ops->find_by_gcid(t, gcid, &index) : &t->cm;
    if (file_index) *file_index = index;
    return cm;
}

i32 tm_find_task(u32 task_id, task **out) {
    if (!out) return TM_ERR_INVALID_PARAMETER;
    *out = nullptr;
    if (!g_tm) return -1;
    return lookup(task_id, out);
}

// ---- readers ----

// Any thread.
i32 tm_get_task_info(u32 task_id, engine_task_info *out) {
    if (!g_tm_exists.load(std::memory_order_acquire)) return -1;
    void *data = nullptr;
    kx_global_board_read(&data);
    i32 rc = TM_ERR_INVALID_TASK_ID;
    if (!data) {
        rc = -1;
    } else {
        auto *slots = static_cast<const engine_task_info *>(data);
        for (u32 i = 0; i < TM_SNAPSHOT_SLOTS; ++i) {
            if (slots[i].task_id == task_id) {
                *out = slots[i];
                rc = 0;
                break;
            }
        }
    }
    kx_global_board_end_read();
    return rc;
}

namespace {
// Engine thread: the writer side of the BT table, 4 tries 1 ms apart.
i32 bt_table_write(tm_bt_table_entry **table) {
    void *data = nullptr;
    i32 rc = LOCK_SHAREBRD_FAILED;
    for (u32 i = 0; i < 4; ++i) {
        if (i > 0) kx_sleep(1);
        rc = kx_shareboard_try_write(&g_bt_board, &data);
        if (rc == 0) break;
    }
    if (rc != 0) return rc;
    if (!data) {
        kx_shareboard_end_write(&g_bt_board);
        return -1;
    }
    *table = static_cast<tm_bt_table_entry *>(data);
    return 0;
}
} // namespace

// Engine thread.
i32 tm_bt_table_add(task *t) {
    if (!t) return TM_ERR_INVALID_PARAMETER;
    const tm_kind_ops *ops = kind_ops(t->kind);
    tm_bt_table_entry entry{};
    i32 rc = ops && ops->bt_board ? ops->bt_board(t, &entry) : TM_ERR_TASK_TYPE;
    if (rc != 0) return rc;
    entry.task_id = t->id;
    tm_bt_table_entry *table = nullptr;
    rc = bt_table_write(&table);
    if (rc != 0) return rc;
    rc = TM_ERR_TASK_FULL;
    for (u32 i = 0; i < TM_BT_TABLE_ENTRIES; ++i) {
        if (table[i].task_id == 0) {
            table[i] = entry;
            rc = 0;
            break;
        }
    }
    kx_shareboard_end_write(&g_bt_board);
    return rc;
}

// Engine thread.
i32 tm_bt_table_remove(u32 task_id) {
    tm_bt_table_entry *table = nullptr;
    i32 rc = bt_table_write(&table);
    if (rc != 0) return rc;
    for (u32 i = 0; i < TM_BT_TABLE_ENTRIES; ++i)
        if (table[i].task_id == task_id && task_id != 0) table[i] = tm_bt_table_entry{};
    kx_shareboard_end_write(&g_bt_board);
    return 0;
}

// API caller's thread.
i32 tm_bt_table_get_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out) {
    if (!out) return TM_ERR_INVALID_PARAMETER;
    if (!g_tm_exists.load(std::memory_order_acquire)) return -1;
    void *data = nullptr;
    i32 rc = kx_shareboard_try_read(&g_bt_board, &data);
    if (rc != 0) return rc;
    rc = TM_ERR_INVALID_TASK_ID;
    if (!data) {
        rc = -1;
    } else {
        auto *table = static_cast<tm_bt_table_entry *>(data);
        for (u32 i = 0; i < TM_BT_TABLE_ENTRIES; ++i) {
            if (task_id != 0 && table[i].task_id == task_id) {
                rc = bt_task_get_sub_file_status(&table[i], file_index, out);
                break;
            }
        }
    }
    kx_shareboard_end_read(&g_bt_board);
    if (rc == TM_ERR_INVALID_TASK_ID) out->error = rc;
    return rc;
}

// ---- introspection and test seams ----

u32 tm_task_count() {
    return g_tm ? g_tm->task_count : 0;
}
u32 tm_max_tasks() {
    return g_tm ? g_tm->max_tasks : 0;
}
u32 tm_tick_timer_running() {
    return g_tm && g_tm->tick_timer_id != 0;
}

i32 tm_register_kind(u32 kind, const tm_kind_ops *ops) {
    if (kind >= TM_KIND_COUNT || !ops) return TM_ERR_INVALID_PARAMETER;
    if (g_kind_ops[kind] && g_kind_ops[kind] != ops) return TM_ERR_OPERATION_CLASH;
    g_kind_ops[kind] = ops;
    return 0;
}

void tm_unregister_kind(u32 kind) {
    if (kind < TM_KIND_COUNT) g_kind_ops[kind] = nullptr;
}

const tm_kind_ops *tm_registered_kind(u32 kind) {
    return kind < TM_KIND_COUNT ? g_kind_ops[kind] : nullptr;
}

void tm_set_kind_ops_for_test(u32 kind, const tm_kind_ops *ops) {
    if (kind < TM_KIND_COUNT) g_test_ops[kind] = ops;
}

void tm_fail_next_tick_start_for_test(i32 error) {
    g_tick_start_error = error;
}

void tm_set_last_task_id_for_test(u32 last_id) {
    if (g_tm) g_tm->last_task_id = last_id;
}
