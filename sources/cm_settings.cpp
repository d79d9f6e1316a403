/*
 * Holds the connect managers' settings in one array indexed by setting id. cm_load_settings fills
 * it from the configuration store, then fits the limits to one another and applies a profile for
 * the current kind of connection. Readers go through cm_setting, which gives 0 for each id until a
 * load has run. Later changes to the pipe limits update both the array and the store.
 */
#include "sources/cm_settings.h"

#include "base/kx_cfg.h"
#include "base/kx_net.h"

namespace {

struct setting_def {
    const char *key;
    u32 def;
    bool flag; // read as 0 or 1
};

// Indexed by cm_setting_id, so the rows must stay in the order of that enum; a row put in the
// wrong place shifts the keys and defaults of those after it. Because the size is given, a missing
// row would still compile and leave a null key at the end.
const setting_def k_defs[CMS_COUNT] = {
    {"connect_manager.max_pipe_num", 6, false},
    {"connect_manager.max_server_pipe_num", 6, false},
    {"connect_manager.max_peer_pipe_num", 6, false},
    {"connect_manager.max_pipe_num_each_server", 5, false},
    {"connect_manager.max_connecting_num", 6, false},
    {"connect_manager.max_connecting_server_pipe_num", 6, false},
    {"connect_manager.max_connecting_peer_pipe_num", 6, false},
    {"connect_manager.max_res_retry_times", 3, false},
    {"connect_manager.max_orgin_res_retry_times", 10, false},
    {"connect_manager.status_idle_ticks", 150, false},
    {"connect_manager.retry_res_init_score", 2000, false},
    {"connect_manager.retry_res_score_ratio", 2048, false},
    {"connect_manager.enable_peer_download", 1, true},
    {"connect_manager.enable_server_download", 1, true},
    {"connect_manager.enable_http_download", 1, true},
    {"connect_manager.enable_ftp_download", 1, true},
    {"connect_manager.enable_p2p_download", 1, true},
    {"connect_manager.enable_bt_download", 1, true},
    {"connect_manager.enable_p2p_tcp", 1, true},
    {"connect_manager.enable_p2p_same_nat", 1, true},
    {"connect_manager.enable_p2p_tcp_broker", 1, true},
    {"connect_manager.enable_p2p_udp_broker", 1, true},
    {"connect_manager.enable_p2p_udt", 1, true},
    {"connect_manager.enable_p2p_punch_hole", 1, true},
    {"connect_manager.is_only_using_origin_server", 0, true},
    {"connect_manager.clear_hash_map_speed_ratio", 4, false},
    {"connect_manager.clear_hash_map_ticks", 10, false},
    {"connect_manager.discard_res_max_use_num", 3, false},
    {"connect_manager.discard_res_use_limit", 10, false},
    {"connect_manager.filt_max_speed", 10240, false},
    {"connect_manager.filt_speed", 40960, false},
    {"connect_manager.filt_max_speed_time", 3, false},
    {"connect_manager.pipe_speed_test_time", 20000, false},
    {"connect_manager.pipe_retry_interval", 2, false},
    {"connect_manager.task_speed_filter_ratio", 90, false},
    {"connect_manager.pipe_low_speed_filter", 4096, false},
    {"connect_manager.pipes_num_low_limit", 5, false},
    {"connect_manager.need_idle_server_res_num", 25, false},
    {"connect_manager.need_idle_peer_res_num", 25, false},
    {"connect_manager.need_retry_peer_res_num", 50, false},
    {"connect_manager.refuse_more_res_speed_limit", 2097152, false},
    {"connect_manager.global_normal_speed_ratio", 20, false},
    {"connect_manager.global_task_test_time", 60000, false},
    {"connect_manager.global_dispatch_period", 4, false},
    {"connect_manager.global_max_pipe_num", 20, false},
    {"connect_manager.global_test_speed_pipe_num", 5, false},
    {"connect_manager.global_max_filter_pipe_num", 20, false},
    {"connect_manager.global_pipes_num_low_limit", 2, false},
    {"connect_manager.global_max_connecting_pipe_num", 10, false},
    {"connect_manager.is_use_global_strategy", 1, true},
    {"connect_manager.choke_res_level_standard", 8, false},
    {"connect_manager.choke_res_time_span", 20000, false},
    {"connect_manager.excellent_choke_res_speed", 30720, false},
    {"connect_manager.choke_res_speed_span", 10240, false},
    {"connect_manager.max_res_num", 300, false},
    {"connect_manager.min_res_num", 20, false},
};

u32 g_block[CMS_COUNT] = {};

// Does not check the id, unlike cm_setting(); for use with known ids only.
u32 &field(cm_setting_id id) {
    return g_block[id];
}

u32 min3(u32 a, u32 b, u32 c) {
    u32 m = a < b ? a : b;
    return m < c ? m : c;
}

// The pipe floor of the local filter follows the limits it works within.
void adjust_low_limit() {
    // The old floor is one of the three values, so this can lower it but never raise it. With a
    // floor of 5 and limits of 6 and 6 the result is 2; limits of 2 bring it to 0, and raising the
    // limits later does not bring it back.
    field(CMS_PIPES_NUM_LOW_LIMIT) = min3(field(CMS_PIPES_NUM_LOW_LIMIT),
                                          field(CMS_MAX_PIPE_NUM) / 3,
                                          field(CMS_MAX_CONNECTING_NUM) / 3);
}

void cap_low_limit() {
    if (field(CMS_PIPES_NUM_LOW_LIMIT) >= 2) field(CMS_PIPES_NUM_LOW_LIMIT) = 2;
}

// Sets a field and writes it back into the store under its key.
void store_field(cm_setting_id id, u32 value) {
    // The array is written directly, so the new value takes effect at once, without another load.
    field(id) = value;
    kx_cfg_set_int(k_defs[id].key, (i32)value);
}

// Overrides what was loaded, whatever the store held, but changes only the array and not the
// store. The first group applies to every connection; the part after the early return is for
// cellular ones alone.
void apply_profile() {
    const cm_setting_id six[] = {CMS_MAX_PIPE_NUM,
                                 CMS_MAX_SERVER_PIPE_NUM,
                                 CMS_MAX_PEER_PIPE_NUM,
                                 CMS_MAX_CONNECTING_NUM,
                                 CMS_MAX_CONNECTING_SERVER_PIPE_NUM,
                                 CMS_MAX_CONNECTING_PEER_PIPE_NUM};
    for (cm_setting_id id : six)
        field(id) = 6;
    field(CMS_MAX_PIPE_NUM_EACH_SERVER) = 5;
    field(CMS_GLOBAL_MAX_PIPE_NUM) = 20;
    field(CMS_GLOBAL_TEST_SPEED_PIPE_NUM) = 1;
    field(CMS_STATUS_IDLE_TICKS) = 150;
    if (!cm_is_cellular()) {
        field(CMS_GLOBAL_MAX_FILTER_PIPE_NUM) = 6;
        return;
    }
    // On cellular the global balancing is off, so managers keep to their local limits and
    // gcm_tick() does nothing.
    field(CMS_IS_USE_GLOBAL_STRATEGY) = 0;
    field(CMS_ENABLE_P2P_TCP_BROKER) = 0;
    field(CMS_ENABLE_P2P_UDP_BROKER) = 0;
    field(CMS_ENABLE_P2P_UDT) = 0;
    field(CMS_ENABLE_P2P_PUNCH_HOLE) = 0;
    // Both times are ten times their defaults, so a pipe is measured for 200 seconds before the
    // filter may judge it.
    field(CMS_GLOBAL_TASK_TEST_TIME) = 600000;
    field(CMS_PIPE_SPEED_TEST_TIME) = 200000;
    field(CMS_FILT_MAX_SPEED) = 10240;
    field(CMS_FILT_SPEED) = 2048;
    field(CMS_REFUSE_MORE_RES_SPEED_LIMIT) = 15360;
    field(CMS_EXCELLENT_CHOKE_RES_SPEED) = 6144;
    // Lowers the value to 6 but keeps a smaller one, whereas the other branch sets 6 outright.
    // With a stored global maximum of 9 the load has already cut it to 3, and 3 stays.
    if (field(CMS_GLOBAL_MAX_FILTER_PIPE_NUM) >= 6) field(CMS_GLOBAL_MAX_FILTER_PIPE_NUM) = 6;
}

} // namespace

u32 cm_is_cellular() {
    // Relies on the cellular types being numbered below the constant. The profile looks at this
    // only during a load, so a change of connection takes effect with the next one.
    return kx_net_get_connection_type() < CM_NOT_CELLULAR_TYPE ? 1 : 0;
}

// Stops at the first read error and returns its code. The settings read so far are then in place,
// but the adjustments and the profile have not been applied.
i32 cm_load_settings() {
    for (u32 i = 0; i < CMS_COUNT; i++) {
        const setting_def &d = k_defs[i];
        // The default goes in as the starting value, to be replaced by the call.
        i32 v = (i32)d.def;
        i32 rc = d.flag ? kx_cfg_get_bool(d.key, &v) : kx_cfg_get_int(d.key, &v);
        if (rc != 0) return rc;
        g_block[i] = (u32)v;
    }
    adjust_low_limit();
    // At most a third of the global pipes may be given up to filtering: with the defaults, 20 / 3
    // = 6 replaces 20. It uses the stored maximum, as the profile sets its own only afterwards.
    u32 filter_cap = field(CMS_GLOBAL_MAX_PIPE_NUM) / 3;
    if (filter_cap < field(CMS_GLOBAL_MAX_FILTER_PIPE_NUM))
        field(CMS_GLOBAL_MAX_FILTER_PIPE_NUM) = filter_cap;
    apply_profile();
    cap_low_limit();
    return 0;
}

void cm_clear_settings() {
    for (u32 &v : g_block)
        v = 0;
}

u32 cm_setting(cm_setting_id id) {
    // An id out of range reads as 0 and, in the key lookup below, as an empty string.
    return id < CMS_COUNT ? g_block[id] : 0;
}

const char *cm_setting_key(cm_setting_id id) {
    return id < CMS_COUNT ? k_defs[id].key : "";
}

// Leaves the connecting limits alone, yet they still count when the floor is worked out: n = 3
// gives a floor of at most 1, while a large n is held back by the connecting limit.
void cm_set_max_pipe_num(u32 n) {
    store_field(CMS_MAX_PIPE_NUM, n);
    store_field(CMS_MAX_SERVER_PIPE_NUM, n);
    store_field(CMS_MAX_PEER_PIPE_NUM, n);
    adjust_low_limit();
    cap_low_limit();
}

// Called by the global manager with each manager's even share. The settings are common to all
// managers, so one call sets the limits for every one of them. The cap of 2 need not be applied
// again, since the floor can only go down here.
void cm_set_local_limits(u32 n) {
    const cm_setting_id ids[] = {CMS_MAX_PIPE_NUM,
                                 CMS_MAX_SERVER_PIPE_NUM,
                                 CMS_MAX_PEER_PIPE_NUM,
                                 CMS_MAX_CONNECTING_NUM,
                                 CMS_MAX_CONNECTING_SERVER_PIPE_NUM,
                                 CMS_MAX_CONNECTING_PEER_PIPE_NUM};
    for (cm_setting_id id : ids)
        store_field(id, n);
    adjust_low_limit();
}

u32 cm_cdn_res_num() {
    // The result of the read is not checked, so v must start with a usable value. A negative
    // setting counts as 0.
    i32 v = 2;
    kx_cfg_get_int("connect_manager.cdn_res_num", &v);
    return v < 0 ? 0 : (u32)v;
}
