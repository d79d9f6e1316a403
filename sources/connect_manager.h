// The connect manager: the per-task owner of download sources (resources) and
// of the connections on them (data pipes). It admits sources, keeps them on
// lists by state (idle, used, slow, retry, discarded; CDN sources apart),
// opens pipes within the limits of cm_settings, retries failed sources in the
// order of a score, gives up sources that keep failing, measures the task's
// server and peer speed and counts what it admitted and connected.
//
// Ownership: the manager owns every resource on its lists and every pipe it
// created; a pipe references its resource. Sub managers (one per torrent file
// or eMule part, addressed by file index; -1 is the manager itself) are owned
// through `sub_managers`. Engine thread only; nothing here takes a lock.
//
// Server kinds (HTTP/HTTPS, FTP) are reached through a table each kind
// registers at its module start; peers through the peer modules.
#pragma once

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_types.h"
#include "engine/dm_interface.h"
#include "sources/cm_filter.h"

struct resource;
struct data_pipe;
struct task;
struct peer_resource;
struct p2p_pipe;

enum : i32 {
    CM_ERR_REFUSED = 7169,
    CM_ERR_PEER_CONNECTED = 7170,
    CM_ERR_NO_SUB_MANAGER = 7171,
    CM_ERR_DUP_SERVER_RES = 7172,
    CM_ERR_DUP_PEER_RES = 7173,
};

// Last errors that change how a source is retried.
enum : i32 {
    CM_LAST_ERROR_SERVER_BUSY = 9262, // the server answered 502 or 503
    CM_LAST_ERROR_PEER_REFUSED_HS = 11269,
    CM_LAST_ERROR_PEER_BUSY = 11271, // handshake answered with 'j'
};

// Connection classes of peers, from the query that named them.
enum : u8 {
    CM_CLASS_TRACKER = 0,
    CM_CLASS_PEER_HUB = 1,
    CM_CLASS_CDN_MANAGER = 2,
    CM_CLASS_PARTNER_CDN = 3,
    CM_CLASS_CDN_SERVER = 0x6A, // 'j': a server resource named by the CDN query
};

// Pipe states seen by the manager.
enum : u32 {
    CM_PIPE_CONNECTING = 1,
    CM_PIPE_CONNECTED = 3,
    CM_PIPE_DOWNLOADING = 4,
    CM_PIPE_FAILED = 5,
};

enum cm_stat : u32 {
    CM_STAT_SERVER_ADMITTED = 0,
    CM_STAT_SERVER_CONNECTED,
    CM_STAT_CLASS2_ADMITTED,
    CM_STAT_CLASS2_CONNECTED,
    CM_STAT_CLASS3_ADMITTED,
    CM_STAT_CLASS3_CONNECTED,
    CM_STAT_CDN_TOP,
    CM_STAT_CDN_FAILURES,
    CM_STAT_LPRIV_PPUB_ADMITTED,
    CM_STAT_LPRIV_PPUB_CONNECTED,
    CM_STAT_BOTH_PRIV_ADMITTED,
    CM_STAT_BOTH_PRIV_CONNECTED,
    CM_STAT_SAME_NAT_ADMITTED,
    CM_STAT_SAME_NAT_CONNECTED,
    CM_STAT_BOTH_PUB_ADMITTED,
    CM_STAT_BOTH_PUB_CONNECTED,
    CM_STAT_LPUB_PPRIV_ADMITTED,
    CM_STAT_LPUB_PPRIV_CONNECTED,
    CM_STAT_CLASS1_ADMITTED,
    CM_STAT_CLASS1_CONNECTED,
    CM_STAT_CLASS0_ADMITTED,
    CM_STAT_CLASS0_CONNECTED,
    CM_STAT_COUNT
};

// What a server kind (resource type 102 HTTP/HTTPS, 103 FTP) gives the manager.
struct cm_server_kind {
    i32 (*res_create)(const char *url, u32 url_len, const char *referer, u32 referer_len,
                      u32 origin, resource **out);
    void (*res_destroy)(resource *res);
    // Optional: attaches a cookie to a resource.
    i32 (*res_set_cookie)(resource *res, const char *cookie, u32 len);
    // 1 when more than one pipe may share the resource (ranges or resuming).
    u32 (*res_accepts_ranges)(resource *res);
    // 1 when a file name taken from the resource's address was written to buf.
    i32 (*res_get_file_name)(resource *res, char *buf, u32 len);
    i32 (*pipe_create)(void *owner, resource *res, data_pipe **out);
    i32 (*pipe_open)(data_pipe *pipe);
    void (*pipe_destroy)(data_pipe *pipe);
    void (*pipe_update_speed)(data_pipe *pipe);
};
// Module start of a server kind; null unregisters.
void cm_register_server_kind(i32 res_type, const cm_server_kind *kind);

typedef i32 (*cm_may_release_fn)(task *t, resource *res);

struct connect_manager {
    task *owner_task;
    kx_list idle_server_res;
    kx_list idle_peer_res;
    kx_list used_server_res;
    kx_list used_peer_res;
    kx_list slow_server_res;
    kx_list slow_peer_res;
    kx_list retry_server_res;
    kx_list retry_peer_res;
    kx_list discarded_server_res;
    kx_list discarded_peer_res;
    kx_list connecting_server_pipes;
    kx_list connecting_peer_pipes;
    kx_list working_server_pipes;
    kx_list working_peer_pipes;
    cm_filter filter;
    u32 res_count;
    u32 pipe_count;
    u32 origin_only;
    u32 idle;
    resource *origin_res;
    u32 idle_ticks;
    u32 step_count;
    kx_map live_server_keys;
    kx_map live_peer_keys;
    kx_map dropped_server_keys;
    kx_map dropped_peer_keys;
    u32 global_mode;
    u32 need_server_res;
    u32 need_peer_res;
    u32 refuse_res;
    u32 server_speed;
    u32 peer_speed;
    u32 reserved;
    u32 top_server_speed;
    u32 top_peer_speed;
    u32 slow_server_steps;
    u32 slow_peer_steps;
    u32 new_res_quota;
    u32 retry_quota;
    u32 start_tick;
    u32 all_waiting;
    kx_map sub_managers;
    dm_interface dm;
    cm_may_release_fn may_release;
    kx_list cdn_res;
    kx_list cdn_pipes;
    u32 top_cdn_speed;
    u32 stats[CM_STAT_COUNT];
};

// ---- module and lifetime ----
i32 cm_module_init();
void cm_module_uninit();

i32 cm_init_p2sp(connect_manager *cm, task *t, cm_may_release_fn may_release);
i32 cm_init_bt(connect_manager *cm, task *t, cm_may_release_fn may_release, void *file_map);
i32 cm_init_emule(connect_manager *cm, task *t, cm_may_release_fn may_release,
                  const dm_interface_ops *ops);
i32 cm_create_sub_manager(connect_manager *parent, i32 file_index);
i32 cm_destroy_sub_manager(connect_manager *parent, i32 file_index);
i32 cm_teardown(connect_manager *cm);
i32 cm_teardown_emule(connect_manager *cm);
i32 cm_uninit(connect_manager *cm);

// ---- adding sources ----
i32 cm_add_origin_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                             const char *referer, const char *cookie, resource **out);
i32 cm_add_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                      const char *referer, u32 referer_len, u32 origin, u8 res_class);
i32 cm_add_cdn_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                          const char *referer, u32 referer_len);
i32 cm_add_peer_res(connect_manager *cm, i32 file_index, const char *peer_id, const u8 cid[20],
                    u64 size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                    u8 res_class);
i32 cm_add_cdn_res(connect_manager *cm, i32 file_index, const char *peer_id, const u8 cid[20],
                   u64 size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                   u8 res_class);
i32 cm_add_passive_peer_pipe(connect_manager *cm, i32 file_index, peer_resource *res,
                             p2p_pipe *pipe);

// ---- steps and queries ----
i32 cm_dispatch(connect_manager *cm);
i32 cm_dispatch_file(connect_manager *cm, i32 file_index);
i32 cm_collect_managers(connect_manager *cm, kx_list *out);
kx_list *cm_get_connecting_server_pipes(connect_manager *cm);
kx_list *cm_get_working_server_pipes(connect_manager *cm);
kx_list *cm_get_connecting_peer_pipes(connect_manager *cm);
kx_list *cm_get_working_peer_pipes(connect_manager *cm);
kx_list *cm_get_cdn_pipes(connect_manager *cm);
u32 cm_count_connecting_server_pipes(connect_manager *cm);
u32 cm_count_working_server_pipes(connect_manager *cm);
u32 cm_count_connecting_peer_pipes(connect_manager *cm);
u32 cm_count_working_peer_pipes(connect_manager *cm);
u32 cm_count_cdn_pipes(connect_manager *cm);
u32 cm_get_server_speed(connect_manager *cm);
u32 cm_get_peer_speed(connect_manager *cm);
u32 cm_update_speed(connect_manager *cm);
i32 cm_get_server_file_name(connect_manager *cm, char *buf, u32 len);
u32 cm_need_more_server_res(connect_manager *cm, i32 file_index);
u32 cm_need_more_peer_res(connect_manager *cm, i32 file_index);
i32 cm_need_more_cdn_res(connect_manager *cm, i32 file_index);
u32 cm_global_res_room();
u32 cm_is_idle(connect_manager *cm, i32 file_index);
// 1 when every source the manager held has been given up for good: no pipe
// is open, nothing is idle, in use, slow or waiting for a retry, no CDN
// source is held, at least one resource was discarded and none of them can
// come back (a side that never had any speed cannot bring its discarded
// resources back). Only a new source from a query can then help the task.
u32 cm_sources_failed(connect_manager *cm);
void cm_clear_idle(connect_manager *cm, i32 file_index);
u32 *cm_get_res_stats(connect_manager *cm, i32 file_index);
u32 cm_get_reserved_word(connect_manager *cm);
void cm_keep_only_origin_res(connect_manager *cm, resource *origin);
void cm_set_origin_only(connect_manager *cm, u32 flag);
u32 cm_is_origin_only(connect_manager *cm);
void cm_set_max_connections(u32 n);
void cm_global_tick();

// ---- the step's pieces, shared with the filter and the global balancing ----
void cm_close_pipe(connect_manager *cm, data_pipe *pipe);
void cm_destroy_resource(connect_manager *cm, resource *res);
i32 cm_update_lists(connect_manager *cm);
u32 cm_server_pipe_budget(connect_manager *cm);
u32 cm_peer_pipe_budget(connect_manager *cm);
// Opens pipes on up to `budget` resources taken from the front of `from`
// (peers: skipping those whose retry wait has not passed when `wait`); each
// moves to the used list of its kind, or to the discarded list when its pipe
// cannot be opened. How many succeeded.
u32 cm_open_from_list(connect_manager *cm, kx_list *from, u32 budget, bool peer, bool wait);
// Opens one pipe on res (server or peer by its type).
i32 cm_open_pipe(connect_manager *cm, resource *res);
// Moves res from one list to another (no-op when absent from `from`).
void cm_move_res(kx_list *from, kx_list *to, resource *res);

// The key of a server address (its scheme lowered first).
u32 cm_server_key(const char *url, u32 len);
