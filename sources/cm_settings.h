// The limits of the connect managers, their speed filter and the global
// balancing: one block of values read once from the engine's settings store
// (each key with its default, which also registers it), then shaped by the
// connection type of the moment (cellular or not). Engine thread only.
//
// Fields are addressed by `cm_setting_id`; the order is the block's own.
#pragma once

#include "base/kx_types.h"

enum cm_setting_id : u32 {
    CMS_MAX_PIPE_NUM = 0,
    CMS_MAX_SERVER_PIPE_NUM,
    CMS_MAX_PEER_PIPE_NUM,
    CMS_MAX_PIPE_NUM_EACH_SERVER,
    CMS_MAX_CONNECTING_NUM,
    CMS_MAX_CONNECTING_SERVER_PIPE_NUM,
    CMS_MAX_CONNECTING_PEER_PIPE_NUM,
    CMS_MAX_RES_RETRY_TIMES,
    CMS_MAX_ORIGIN_RES_RETRY_TIMES,
    CMS_STATUS_IDLE_TICKS,
    CMS_RETRY_RES_INIT_SCORE,
    CMS_RETRY_RES_SCORE_RATIO,
    CMS_ENABLE_PEER_DOWNLOAD,
    CMS_ENABLE_SERVER_DOWNLOAD,
    CMS_ENABLE_HTTP_DOWNLOAD,
    CMS_ENABLE_FTP_DOWNLOAD,
    CMS_ENABLE_P2P_DOWNLOAD,
    CMS_ENABLE_BT_DOWNLOAD,
    CMS_ENABLE_P2P_TCP,
    CMS_ENABLE_P2P_SAME_NAT,
    CMS_ENABLE_P2P_TCP_BROKER,
    CMS_ENABLE_P2P_UDP_BROKER,
    CMS_ENABLE_P2P_UDT,
    CMS_ENABLE_P2P_PUNCH_HOLE,
    CMS_IS_ONLY_USING_ORIGIN_SERVER,
    CMS_CLEAR_HASH_MAP_SPEED_RATIO,
    CMS_CLEAR_HASH_MAP_TICKS,
    CMS_DISCARD_RES_MAX_USE_NUM,
    CMS_DISCARD_RES_USE_LIMIT,
    CMS_FILT_MAX_SPEED,
    CMS_FILT_SPEED,
    CMS_FILT_MAX_SPEED_TIME,
    CMS_PIPE_SPEED_TEST_TIME,
    CMS_PIPE_RETRY_INTERVAL,
    CMS_TASK_SPEED_FILTER_RATIO,
    CMS_PIPE_LOW_SPEED_FILTER,
    CMS_PIPES_NUM_LOW_LIMIT,
    CMS_NEED_IDLE_SERVER_RES_NUM,
    CMS_NEED_IDLE_PEER_RES_NUM,
    CMS_NEED_RETRY_PEER_RES_NUM,
    CMS_REFUSE_MORE_RES_SPEED_LIMIT,
    CMS_GLOBAL_NORMAL_SPEED_RATIO,
    CMS_GLOBAL_TASK_TEST_TIME,
    CMS_GLOBAL_DISPATCH_PERIOD,
    CMS_GLOBAL_MAX_PIPE_NUM,
    CMS_GLOBAL_TEST_SPEED_PIPE_NUM,
    CMS_GLOBAL_MAX_FILTER_PIPE_NUM,
    CMS_GLOBAL_PIPES_NUM_LOW_LIMIT,
    CMS_GLOBAL_MAX_CONNECTING_PIPE_NUM,
    CMS_IS_USE_GLOBAL_STRATEGY,
    CMS_CHOKE_RES_LEVEL_STANDARD,
    CMS_CHOKE_RES_TIME_SPAN,
    CMS_EXCELLENT_CHOKE_RES_SPEED,
    CMS_CHOKE_RES_SPEED_SPAN,
    CMS_MAX_RES_NUM,
    CMS_MIN_RES_NUM,
    CMS_COUNT
};

// Connection-type words at or above this are not cellular.
enum : u32 { CM_NOT_CELLULAR_TYPE = 0x40000 };

// Reads every key with its default, then the adjustments and the profile of
// the connection type of the moment. 0, or the store's error (the block keeps
// what was read so far).
i32 cm_load_settings();
void cm_clear_settings();

// The current value of a field (0 for an id out of range).
u32 cm_setting(cm_setting_id id);
// The store key of a field ("connect_manager....").
const char *cm_setting_key(cm_setting_id id);

// Fields 1-3 := n (each also written into the store), then the low-limit
// adjustment and its final cap of 2.
void cm_set_max_pipe_num(u32 n);
// Fields 1-3 and 5-7 := n (each written into the store), then the low-limit
// adjustment without the final cap. The global classification's share.
void cm_set_local_limits(u32 n);

// The number of CDN resources a manager holds, read from the store at each
// call ("connect_manager.cdn_res_num", default 2).
u32 cm_cdn_res_num();

// 1 when the connection type of the moment is cellular (or the network is down).
u32 cm_is_cellular();
