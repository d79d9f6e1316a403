// The P2SP download task (kind 0): one file from its origin server, further
// servers, CDN nodes and peers at once. It joins its data manager (file,
// progress file, checks), its connect manager (sources and connections) and
// its dispatcher, and it may resume from the progress file beside its
// temporary data file.
//
// Records come from a pool; the engine task manager lists them. A destroy
// finishes once the data manager reports the task's files closed. Engine
// thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/p2sp_dm.h"
#include "engine/task.h"

enum : u32 {
    P2SP_CREATE_URL = 0,
    P2SP_RESUME_URL = 1,
    P2SP_CREATE_TCID = 2,
    P2SP_RESUME_TCID = 3,
    P2SP_CREATE_TCID_GCID_SIZE = 4,
};

enum : i32 { P2SP_ERR_SOURCES_RAN_OUT = 130 };

struct p2sp_task {
    task hdr;
    p2sp_data_manager dm;
    task_requester requester;
    u32 shub_timer;     // re-query timers (ids; 0 none)
    u32 peer_timer;
    u32 tracker_passed; // the tracker's continuation value
    u32 shub_counter;   // query counter of the server-hub queries
    u32 shub_retries;
    u32 creation_type;
    u32 query_state[3];
    u32 url_variant_state;
    u32 hub_word;
    u32 hub_report_word;
    u32 cid_known;
    u32 gcid_known;
    u32 report_words[3];
    u32 shub_size;
    u32 shub_identified;
    u32 phub_named;
    u32 tracker_named;
    u32 cdn_query_state[2];
    u32 from_cid_link;
    u32 hub_report_disabled;
    u32 failure_detail;
    u32 destroying;
};

i32 p2sp_task_module_init();
i32 p2sp_task_module_uninit();

i32 p2sp_task_check_create_args(u32 *type, const char *path, u32 path_len, const char *name,
                                u32 name_len, const char *url, u32 url_len, const char *referer,
                                u32 referer_len, const u8 *cid);
i32 p2sp_task_create(task **out, u32 type, const char *path, u32 path_len, const char *name,
                     u32 name_len, const char *url, u32 url_len, const char *referer,
                     u32 referer_len, const char *cookie, u32 cookie_len, const u8 *cid, u64 size,
                     const u8 *gcid);
void p2sp_task_init(task *t);
i32 p2sp_task_start(task *t);
i32 p2sp_task_tick(task *t);
i32 p2sp_task_stop(task *t);
i32 p2sp_task_destroy(task *t);
// Frees the task at once: the engine thread is ending.
i32 p2sp_task_drop(task *t);
i32 p2sp_task_update_status(task *t);
u32 p2sp_task_match_url(task *t, const char *url);
u32 p2sp_task_match_tcid(task *t, const u8 cid[20]);
u32 p2sp_task_match_gcid(task *t, const u8 gcid[20]);
i32 p2sp_task_get_file_name(task *t, char *buf, i32 *len);
i32 p2sp_task_get_tcid(task *t, u8 out[20]);
i32 p2sp_task_set_data_file_state(task *t, u32 opened);
i32 p2sp_task_get_server_file_name(task *t, char *buf, u32 len);
void p2sp_task_keep_only_origin(task *t, resource *origin);
// The file's size has just become known: the dispatcher looks early whether
// to cut it among more pipes (dispatcher_on_size_known). Engine thread.
void p2sp_task_on_size_known(task *t);
void p2sp_task_set_origin_only(task *t, u32 flag);
u32 p2sp_task_shub_query_settled(task *t);
void p2sp_task_disable_hub_report(task *t);
// The data manager reports the task's files closed after a destroy.
void p2sp_task_release(task *t);
// The task of a pipe whose data interface is a P2SP task's own.
task *p2sp_task_of_pipe(data_pipe *pipe);
