// The engine's API: flat engine_* functions that the task manager calls from
// its own thread (the application calls the two memory functions at start-up
// and shut-down).
//
// Most functions check their arguments on the caller's thread, always before
// anything reaches the engine thread, and then run the work there through a
// synchronous call: the caller blocks until the engine thread has answered.
// A few answer on the caller's thread from state that is safe to read there
// (the snapshot, the BT table, traffic totals, constants, the file system).
//
// Every function returns an error code (0 success) unless noted. While the
// engine is not initialised the functions that need it answer -1; while the
// engine-wide error word is set, the functions marked E answer it instead of
// doing anything (engine_stop_task and engine_destroy_task never do, so that
// a broken engine can still be emptied).
#pragma once

#include "base/kx_types.h"
#include "engine/task_manager.h"

struct bt_sub_file_status;

enum : i32 {
    ENGINE_ALREADY_INIT = 3672,
    // engine_memory_uninit while the engine thread has not ended: nothing is freed.
    ENGINE_THREAD_NOT_ENDED = 3673,
};

// Identity constants carried by reports, hub commands and peer handshakes.
#define ENGINE_VERSION "1.3.3.8"
#define ENGINE_PARTNER_ID "20010000"
enum : u32 {
    ENGINE_CLIENT_FLAG = 0x10000000,
    ENGINE_P2P_CLIENT_CODE = 339967,
};

enum : u32 {
    ENGINE_URL_MAX = 512,  // url, referer and cookie lengths stay below
    ENGINE_PATH_MAX = 256, // download paths stay below
    ENGINE_NAME_MAX = 248, // file names stay below
    ENGINE_TORRENT_PATH_MAX = 504,
    ENGINE_ED2K_LINK_MAX = 2048,
};

// Optional argument of engine_init: written into the engine's settings store
// as proxy.type, proxy.host, proxy.port, proxy.user and proxy.password.
struct engine_proxy_settings {
    char host[128];
    char user[64];
    char password[64];
    u32 port;
    u32 type;
};

// A request of the engine HTTP service, copied into its job. The callback runs
// on the engine thread as callback(job id, kind, arg): kind 1 the reply
// record, kind 2 a {data, length} pair, kind 3 the result.
typedef void (*mini_http_callback)(u32 job_id, u32 kind, void *arg);
struct mini_http_request {
    const char *url;
    u32 url_len;
    const void *body;
    u32 body_len;
    mini_http_callback callback;
};

// ---- memory (application start-up and shut-down, caller's thread) ----
i32 engine_memory_init();
// Refused with ENGINE_THREAD_NOT_ENDED, freeing nothing, while the engine
// thread runs or has not finished its stop within a further 10 s: it would
// free memory that thread still uses (leaving it to the process's exit).
i32 engine_memory_uninit();

// ---- start and stop (caller's thread) ----
// Settings the engine's store holds before any of its modules reads one: the
// next engine_init writes each pair into the fresh store right after making
// it, so a module start reads them in place of its built-in defaults. The
// pairs are copied (names and values cut to the store's 63 bytes); a later
// call replaces them, count 0 clears them. Any thread.
struct engine_start_setting {
    const char *name;
    const char *value;
};
void engine_set_start_settings(const engine_start_setting *settings, u32 count);
// 3672 when initialised; else clears the error word and starts the engine
// thread, which brings the engine's modules up in order.
i32 engine_init(const engine_proxy_settings *proxy);
// -1 when not initialised; stops and destroys every task, stops the thread.
// TM_ERR_TASK_IS_RUNNING when tasks were still there as the thread ended (a
// loop error): their kinds dropped them and the engine can start again.
i32 engine_uninit();
// The error word while initialised, else 0.
i32 engine_poll_error_state();

// ---- tasks ----
// Sync, E. Each text is a pointer and a length (no terminator needed): no
// check reads past the length. A URL, referer, cookie or path that ends
// early is taken as it is; a file name or a torrent or download path with a
// terminator inside its length is refused.
i32 engine_create_task_by_url(const char *url, u32 url_len, const char *referer, u32 referer_len,
                              const char *cookie, u32 cookie_len, const char *path, u32 path_len,
                              const char *name, u32 name_len, u32 *task_id);
i32 engine_create_continue_task_by_url(const char *url, u32 url_len, const char *referer,
                                       u32 referer_len, const char *cookie, u32 cookie_len,
                                       const char *path, u32 path_len, const char *name,
                                       u32 name_len, u32 *task_id);
i32 engine_create_task_by_tcid(const u8 *tcid, u64 file_size, const char *name, u32 name_len,
                               const char *path, u32 path_len, u32 *task_id);
i32 engine_create_continue_task_by_tcid(const u8 *tcid, const char *name, u32 name_len,
                                        const char *path, u32 path_len, u32 *task_id);
i32 engine_create_task_by_tcid_gcid(const u8 *tcid, u64 file_size, const u8 *gcid, const char *name,
                                    u32 name_len, const char *path, u32 path_len, u32 *task_id);
i32 engine_create_bt_task(const char *torrent_path, u32 torrent_path_len, const char *download_path,
                          u32 download_path_len, const u32 *file_indexes, u32 file_count,
                          u32 encoding_mode, u32 *task_id);
i32 engine_create_emule_task(const char *ed2k_link, u32 link_len, const char *path, u32 path_len,
                             const char *name, u32 name_len, u32 *task_id);
// 2058 always: an operation this engine does not provide.
i32 engine_stub_not_implemented();
i32 engine_start_task(u32 task_id);   // sync, E
i32 engine_stop_task(u32 task_id);    // sync
i32 engine_destroy_task(u32 task_id); // sync
// Caller's thread, E: the task's slot of the snapshot.
i32 engine_get_task_info(u32 task_id, engine_task_info *out);
// Any thread: `notice` (null: none) is called on the engine thread once the
// snapshot first shows a task finished or failed.
void engine_set_task_end_notice(void (*notice)());
// Sync, E. *len: in the size of buf, out the size needed.
i32 engine_get_task_file_name(u32 task_id, char *buf, i32 *len);
i32 engine_get_task_tcid(u32 task_id, u8 *tcid); // sync, E; 20 bytes
// Caller's thread, E: one try of the BT table (1174 while the engine writes it).
i32 engine_get_bt_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out);
// Sync. *count: in the capacity of ids, out the number of tasks.
i32 engine_get_task_ids(i32 *count, u32 *ids);

// ---- settings (sync, E) ----
i32 engine_set_max_tasks(u32 n);                              // 1..16
i32 engine_set_speed_limit(i32 download_kbs, i32 upload_kbs); // -1 none, 0 refused
// The limiter's limits in KB/s; no limit reads 0x3FFFFF.
i32 engine_get_speed_limit(i32 *download_kbs, i32 *upload_kbs);
i32 engine_set_max_connections(u32 n); // 1..200
i32 engine_set_encoding_mode(u32 mode);
// Sync, E: the limiter's download speed in bytes/s; (u32)-1 when not initialised.
u32 engine_get_download_speed();

// ---- engine HTTP service (sync, E) ----
i32 engine_http_get(const mini_http_request *request, u32 *job_id);
i32 engine_http_post(const mini_http_request *request, u32 *job_id);
i32 engine_http_cancel(u32 job_id);

// ---- caller's thread, no initialisation needed ----
// TCP + UDP bytes received and sent since the engine started; either may be null.
i32 engine_get_traffic_totals(u32 *received, u32 *sent);
// Deletes the final file "path/name"; when there is none, "name.qv" and
// "name.qv.cfg" (the result is that of the ".qv" deletion).
i32 engine_delete_task_files(const char *path, const char *name);
const char *engine_get_version();
// Copies the constant with its terminator; 4112 for a null or short buffer.
i32 engine_copy_version(char *buf, u32 size);
i32 engine_copy_partner_id(char *buf, u32 size);
u32 engine_get_client_flag();
u32 engine_get_p2p_client_code();

// ---- engine thread ----
// The engine thread's start and stop: modules in order, the task manager last.
i32 engine_thread_init(void *proxy);
i32 engine_thread_uninit(void *unused);
// Writes the proxy keys into the engine's settings store.
i32 engine_store_proxy_settings(const engine_proxy_settings *proxy);
// The host's byte order, detected at engine start: 1 little-endian.
u32 engine_host_is_little_endian();
