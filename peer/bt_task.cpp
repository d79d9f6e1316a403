#include "peer/bt_task.h"

#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/task_manager.h"
#include "base/kx_cfg.h"
#include "peer/bt/bt_seed.h"

namespace {

bt_task *as_bt(task *t) {
    return reinterpret_cast<bt_task *>(t);
}

// The BitTorrent kind as the engine task manager drives it.
const tm_kind_ops k_bt_ops = {
    [](const void *p, task **out) {
        return bt_task_create(static_cast<const bt_task_create_param *>(p), out);
    },
    [](task *t) { return bt_task_start(as_bt(t)); },
    [](task *t) { return bt_task_stop(as_bt(t)); },
    [](task *t) { return bt_task_destroy(as_bt(t)); },
    [](task *t) { return bt_task_update_status(as_bt(t)); },
    nullptr, // the BitTorrent data manager's tick joins with it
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
    nullptr, // dropped through stop and destroy
};

// The task behind a BitTorrent pipe's owner (its data manager). With the
// subsystem switched off no such pipe exists.
task *bt_pipe_owner_task(void *) {
    return nullptr;
}

// Engine thread: the engine's torrent parser (its pools, window and default
// text-encoding mode from the engine's settings store). A stored mode outside
// 0..5 falls back to the default rather than stopping the engine's start; a
// window below 16 bytes is refused by each parse.
i32 start_seed_module() {
    i32 mode = BT_SEED_DEFAULT_MODE;
    kx_cfg_get_int("bt.encoding_switch_mode", &mode);
    if (mode < 0 || mode > 5) mode = BT_SEED_DEFAULT_MODE;
    i32 window = BT_SEED_DEFAULT_WINDOW;
    kx_cfg_get_int("bt.seed_read_max_len", &window);
    if (window < 0) window = 0;
    return bt_seed_module_init(bt_seed_engine_module(), (u32)mode, (u32)window);
}

} // namespace

// Engine thread: the parser, the kind and the pipes' task lookup are there
// from the module's start to its stop.
i32 bt_module_init() {
    i32 rc = start_seed_module();
    if (rc != 0) return rc;
    rc = tm_register_kind(TASK_KIND_BT, &k_bt_ops);
    if (rc != 0) {
        bt_seed_module_uninit(bt_seed_engine_module());
        return rc;
    }
    pipe_set_owner_task_getter(DM_KIND_BT_SUB_FILE, bt_pipe_owner_task);
    return 0;
}

i32 bt_module_uninit() {
    pipe_set_owner_task_getter(DM_KIND_BT_SUB_FILE, nullptr);
    tm_unregister_kind(TASK_KIND_BT);
    bt_seed_module_uninit(bt_seed_engine_module());
    return 0;
}

i32 bt_task_create(const bt_task_create_param *, task **out) {
    if (out) *out = nullptr;
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_start(bt_task *) {
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_stop(bt_task *) {
    return 0;
}

i32 bt_task_destroy(bt_task *) {
    return 0;
}

i32 bt_task_update_status(bt_task *) {
    return 4210;
}

i32 bt_task_match_info_hash(bt_task *, const u8 *) {
    return 0;
}

i32 bt_task_match_gcid(bt_task *, const u8 *) {
    return 0;
}

void *bt_task_find_sub_file_by_gcid(bt_task *, const u8 *, u32 *) {
    return nullptr;
}

i32 bt_task_get_file_status_board(bt_task *, tm_bt_table_entry *) {
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_get_sub_file_status(tm_bt_table_entry *, u32, bt_sub_file_status *) {
    return BT_ERR_FILE_INDEX;
}
