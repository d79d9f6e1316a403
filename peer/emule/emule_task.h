// eMule tasks: downloads of the file an ed2k link names. The task asks the
// program's own eMule hub for the file's content ids and part hashes (message
// 5001, emule_hub.h), then fetches the data like a P2SP task from the server
// and peer resources the other hubs name and from the link's "s=" address,
// through its data manager (emule_file.h), which checks it part by part.
//
// Ownership: the kind creates and frees its records; the engine task manager
// lists them. A destroy closes the data file first and answers 4120; the
// record is freed when the file is closed. Engine thread only.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/task.h"
#include "peer/emule/emule_file.h"

enum : i32 {
    EMULE_ERR_BAD_LINK = 20482,
    EMULE_ERR_DOWNLOAD_OFF = 20483,
    EMULE_ERR_SOURCES_IDLE = 130,
};

enum : u32 {
    EMULE_QUERY_NONE = 0,
    EMULE_QUERY_RUNNING = 1,
    EMULE_QUERY_ANSWERED = 2,
    EMULE_QUERY_FAILED = 3,
    EMULE_QUERY_TIMER_MS = 60000,
    EMULE_MAX_SERVER_QUERIES = 3,
};

// The queries of a task (index into emule_task.query).
enum : u32 {
    EMULE_Q_HUB = 0,
    EMULE_Q_SERVER,
    EMULE_Q_PEER,
    EMULE_Q_TRACKER,
    EMULE_Q_PARTNER_CDN,
    EMULE_Q_COUNT
};

// What engine_create_emule_task passes on.
struct emule_task_create_param {
    const char *ed2k_link;
    const char *directory; // ends in a separator
    const char *file_name; // optional
};

struct emule_task {
    task hdr; // type 2
    emule_file file;
    task_requester requester;
    kx_list sources; // ed2k_source*, from the link, freed at start
    u32 query[EMULE_Q_COUNT];
    u32 tracker_value;
    u32 server_queries;
    u32 hub_unknown; // the hub did not know the file
    u32 listed;      // in the list the query timer walks
    u32 target_check; // the file at the target is being checked (emule_target_check)
    u32 target_timer;
    u64 target_pos;
    u32 target_ok;
    u32 had_sources; // the connect manager held a source at some refresh
};

i32 emule_module_init();
i32 emule_module_uninit();

i32 emule_task_create(const emule_task_create_param *param, task **out);
i32 emule_task_start(emule_task *t);
i32 emule_task_stop(emule_task *t);
i32 emule_task_destroy(emule_task *t);
i32 emule_task_update_status(emule_task *t);
i32 emule_task_match_gcid(emule_task *t, const u8 gcid[20]);
i32 emule_task_get_file_name(emule_task *t, char *buf, u32 *len);
// Frees a resource of type 105 (-1 for other types).
i32 emule_resource_destroy(resource *res);

// For the data manager and the hub query.
void emule_task_fail(emule_task *t, i32 error);
// Every data byte is verified: reports the success and closes the data file.
void emule_task_on_all_verified(emule_task *t);
// The data file is closed (finishing, stopping or destroying).
void emule_task_on_file_closed(emule_task *t);
void emule_task_set_file_state(emule_task *t, u32 state);
// Remembers that the connect manager holds a source now (after a hub answer
// and at start): a task whose sources are later all gone for good ends.
void emule_task_note_sources(emule_task *t);
emule_task *emule_task_of_pipe(struct data_pipe *pipe);
// The tasks the query timer walks (test seam: the timer's work at once).
void emule_query_timer_run();
