// The task manager's side of the download engine: starting it once the data
// connection is up, stopping and restarting it, pushing the settings to it,
// and the thin layer through which the task manager calls the engine's API
// (one function per engine call, arguments passed unchanged, the engine's
// result returned).
//
// Threads: everything here runs on the task-manager thread, except
// ovk_engine_running (any thread reads the word), ovk_engine_version_ok and
// the forwarders of the calls the engine answers on the caller's thread
// (traffic totals, version, task file deletion).
//
// The engine is never started while the connection is down: a start then
// dials the connection on demand, marks restart pending and answers 0; the
// 1-second tick starts the engine once the connection is up.
#pragma once

#include "base/kx_types.h"
#include "engine/engine_api.h"

// ---- lifecycle (task-manager thread) ----

// 1 while the engine has been started by ovk_start_engine and not stopped,
// else 0. Any thread.
i32 ovk_engine_running();
// Clears restart pending and, when the connection is up, starts the engine
// and pushes the settings (engine running 1); when it is not up, dials on
// demand, sets restart pending and answers 0. INVALID_SYSTEM_PATH without a
// system path; otherwise the engine's error.
i32 ovk_start_engine();
// Stops the engine when this layer started it (also one left initialised by a
// failed settings push); engine running 0. Bounded by the engine's own stop.
void ovk_stop_engine();
// A restart of the engine: OV_RESTART_CRASH within 1000 ms of the last one;
// otherwise waits 50 ms and starts the engine (its error is returned).
i32 ovk_restart_engine();
// 1 when a key of ovk.cfg belongs to the engine and is handed to its store
// before its modules start: the families "emule.", "bt.", "ptl_setting.",
// "p2p_setting." and "connect_manager.", and the hub addresses and ports of
// the resource queries and the reporter ("res_query_setting." and
// "reporter_setting." keys ending "_addr", "_port" or "_host"). Any thread.
i32 ovk_engine_key_handed_over(const char *name);
// Hands every such key of ovk.cfg to the next engine start.
void ovk_hand_over_engine_settings();
// Passes the stored settings to the engine, in order: encoding mode, max
// tasks, speed limits, max connections. The first error. The piece size is
// not among them: only its setter, while the engine runs, writes the engine's
// system.max_cmwap_range.
i32 ovk_push_settings_to_engine();
// The engine's error state while it runs, else 0.
i32 ovk_engine_error_state();
// Forgets the last restart time: the words as at the thread's start.
void ovk_engine_reset_words();

// 1 when text's first three dot-separated numbers are 1, 3 and 3 (the
// engine versions this task manager speaks to), else 0. Any thread.
i32 ovk_engine_version_ok(const char *text);
// The engine's version text (the engine's own unless a test replaced it).
const char *ovk_engine_version();
// Test seam: replaces where the version text comes from; null restores it.
typedef const char *(*ovk_engine_version_fn)();
void ovk_engine_set_version_source(ovk_engine_version_fn fn);

// ---- the engine layer ----
// Each passes its arguments to the engine call of the same name and returns
// the engine's result (-1 while the engine is not initialised). The seven
// task-creating calls first start the engine when it is not running and
// return the start's error; a start left to the tick leaves the engine
// stopped, so the creating call then answers the engine's -1.

i32 ovk_engine_create_task_by_url(const char *url, u32 url_len, const char *referer,
                                  u32 referer_len, const char *cookie, u32 cookie_len,
                                  const char *path, u32 path_len, const char *name, u32 name_len,
                                  u32 *task_id);
i32 ovk_engine_create_continue_task_by_url(const char *url, u32 url_len, const char *referer,
                                           u32 referer_len, const char *cookie, u32 cookie_len,
                                           const char *path, u32 path_len, const char *name,
                                           u32 name_len, u32 *task_id);
i32 ovk_engine_create_task_by_tcid(const u8 *tcid, u64 file_size, const char *name, u32 name_len,
                                   const char *path, u32 path_len, u32 *task_id);
i32 ovk_engine_create_continue_task_by_tcid(const u8 *tcid, const char *name, u32 name_len,
                                            const char *path, u32 path_len, u32 *task_id);
i32 ovk_engine_create_task_by_tcid_gcid(const u8 *tcid, u64 file_size, const u8 *gcid,
                                        const char *name, u32 name_len, const char *path,
                                        u32 path_len, u32 *task_id);
i32 ovk_engine_create_bt_task(const char *torrent_path, u32 torrent_path_len,
                              const char *download_path, u32 download_path_len,
                              const u32 *file_indexes, u32 file_count, u32 encoding_mode,
                              u32 *task_id);
i32 ovk_engine_create_emule_task(const char *ed2k_link, u32 link_len, const char *path,
                                 u32 path_len, const char *name, u32 name_len, u32 *task_id);

i32 ovk_engine_stub_not_implemented();
i32 ovk_engine_start_task(u32 task_id);
i32 ovk_engine_stop_task(u32 task_id);
i32 ovk_engine_destroy_task(u32 task_id);
i32 ovk_engine_get_task_info(u32 task_id, engine_task_info *out);
i32 ovk_engine_get_task_file_name(u32 task_id, char *buf, i32 *len);
i32 ovk_engine_get_task_tcid(u32 task_id, u8 *tcid);
i32 ovk_engine_get_bt_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out);
i32 ovk_engine_delete_task_files(const char *path, const char *name);

i32 ovk_engine_set_encoding_mode(u32 mode);
i32 ovk_engine_set_max_tasks(u32 n);
i32 ovk_engine_set_speed_limit(i32 download_kbs, i32 upload_kbs);
i32 ovk_engine_get_speed_limit(i32 *download_kbs, i32 *upload_kbs);
i32 ovk_engine_set_max_connections(u32 n);
u32 ovk_engine_get_download_speed();
i32 ovk_engine_get_traffic_totals(u32 *received, u32 *sent);

i32 ovk_engine_http_get(const mini_http_request *request, u32 *job_id);
i32 ovk_engine_http_post(const mini_http_request *request, u32 *job_id);
i32 ovk_engine_http_cancel(u32 job_id);
