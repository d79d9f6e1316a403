#include "peer/emule/emule_task.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "base/kx_cfg.h"
#include "base/kx_codec.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/progress_file.h"
#include "engine/task_manager.h"
#include "peer/emule/emule_hub.h"
#include "sources/connect_manager.h"
#include "sources/reporter_packets.h"

// Parts of emule_file.cpp the task drives.
void *emule_target_check_begin(const char *path, u64 size, const u8 hash[16]);
i32 emule_target_check_step(void *handle);
void emule_target_check_end(void *handle);

namespace {

enum : u32 {
    END_STOPPED = 0,
    END_SUCCESS = 1,
    END_FAILED = 2,
    TARGET_CHECK_STEPS = 8, // chunks read per firing of the check's timer
    TARGET_CHECK_PERIOD_MS = 1,
};

// Every eMule task, in creation order: the duplicate check and the query
// timer walk it.
kx_list g_tasks;
bool g_ready = false;
u32 g_enabled = 1;
u32 g_query_timer = 0;

emule_task *as_emule(task *t) {
    return reinterpret_cast<emule_task *>(t);
}

void list_remove(emule_task *t) {
    if (!g_ready) return;
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next)
        if (n->item == t) {
            kx_list_erase(&g_tasks, n);
            return;
        }
}

bool p2sp_enabled() {
    i32 on = 1;
    kx_cfg_get_bool("emule.enable_p2sp", &on);
    return on != 0;
}

std::string directory_of(emule_task *t) {
    char *dir = nullptr;
    file_info_get_directory(&t->file.fi, &dir);
    return dir ? dir : "";
}

// The reporter's picture of the task, read from the data manager's getters.
void report_end(emule_task *t, u32 end_kind) {
    emule_file *f = &t->file;
    reporter_emule_info e{};
    emule_file_get_ed2k_hash(f, e.ed2k_hash);
    u8 *hashes = nullptr, *hub = nullptr;
    emule_file_get_part_hashes(f, &hashes, &e.part_hashes_len);
    e.part_hashes = hashes;
    emule_file_get_hub_hash(f, &hub, &e.hub_hash_len);
    e.hub_hash = hub;
    e.has_cid = (u32)emule_file_get_cid(f, e.cid);
    if (emule_file_get_gcid(f, e.gcid))
        e.gcid_from = REPORTER_GCID_KNOWN;
    else if (emule_file_compute_gcid(f, e.gcid))
        e.gcid_from = REPORTER_GCID_COMPUTED;
    e.size = f->size;
    e.name = f->target_name;
    e.block_size = emule_file_get_block_size(f);
    u8 *blocks = nullptr;
    emule_file_get_block_hashes(f, &e.block_count, &blocks);
    e.block_hashes = blocks;
    emule_file_get_source_bytes(f, &e.server_bytes, &e.peer_bytes, &e.class105_bytes,
                                &e.cdn_bytes);
    u32 now = 0;
    kx_time(&now);
    e.run_seconds = (i32)(now - t->hdr.start_time);
    e.end_kind = end_kind;
    e.error = t->hdr.error;
    e.percent = file_info_get_progress_percent(&f->fi);
    e.hub_knew = t->hub_unknown ? 0 : 1;
    e.stats = file_info_get_statistics(&f->fi);
    e.conn_stats = cm_get_res_stats(&t->hdr.cm, -1);
    e.query_stats = t->hdr.query_stats;
    reporter_on_emule_end(&t->hdr, &e);
}

i32 may_release(task *t, resource *res) {
    if (t) emule_file_forget_resource(&as_emule(t)->file, res);
    return 1;
}

i32 peer_content(task *t, i32, u8 gcid[20], u64 *size) {
    emule_file *f = &as_emule(t)->file;
    if (!emule_file_get_gcid(f, gcid)) return -1;
    *size = f->size;
    return 0;
}

const task_kind_hooks k_hooks = {nullptr, peer_content};

void free_sources(emule_task *t) {
    void *item = nullptr;
    while (kx_list_size(&t->sources) > 0 && kx_list_pop_front(&t->sources, &item) == 0)
        kx_free(item);
}

void free_record(emule_task *t) {
    free_sources(t);
    kx_free(t);
}

// The download goes beside a file of that name that is not its own:
// "<stem>_<n><ext>" with neither the name nor its work file taken (a work
// file with its progress file is this download's own, left by an earlier run).
bool beside_name(const std::string &dir, const char *name, std::string *out) {
    std::string n = name, stem = n, ext;
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = n.substr(0, dot);
        ext = n.substr(dot);
    }
    for (u32 i = 1; i < 1000; ++i) {
        std::string candidate = stem + "_" + std::to_string(i) + ext;
        if (candidate.size() + 3 > FILE_INFO_NAME_MAX) return false;
        std::string path = dir + candidate;
        if (kx_fs_exist(path.c_str())) continue;
        bool work = kx_fs_exist((path + ".qv").c_str()) != 0;
        bool cfg = kx_fs_exist((path + ".qv.cfg").c_str()) != 0;
        if (work != cfg) continue;
        *out = candidate;
        return true;
    }
    return false;
}

void start_queries(emule_task *t) {
    if (p2sp_enabled() && t->query[EMULE_Q_HUB] != EMULE_QUERY_RUNNING && !t->file.ids_known)
        emule_hub_query_send(t);
}

// The refresh shows the end at once rather than at the next tick.
i32 refresh_snapshot_cmd(void *) {
    return tm_refresh_task_snapshot();
}

void succeed(emule_task *t) {
    t->hdr.state = TASK_STATE_SUCCESS;
    t->hdr.error = 0;
    t->hdr.percent = 100;
    t->hdr.file_size = t->file.size;
    t->hdr.received = t->hdr.written = t->file.size;
    kx_msg_post_command(refresh_snapshot_cmd, nullptr);
}

// ---- the file already at the target ----

void *g_target_checks[64];

void end_target_check(emule_task *t) {
    if (!t->target_check) return;
    if (t->target_timer) kx_timer_cancel(t->target_timer);
    t->target_timer = 0;
    for (void *&slot : g_target_checks) {
        auto *entry = static_cast<std::pair<emule_task *, void *> *>(slot);
        if (entry && entry->first == t) {
            emule_target_check_end(entry->second);
            delete entry;
            slot = nullptr;
        }
    }
    t->target_check = 0;
}

// The check found the file at the target to be another one: it stays as it
// is and the download takes a name beside it.
void target_is_another_file(emule_task *t) {
    emule_file *f = &t->file;
    f->complete_file_present = 0;
    std::string dir = directory_of(t), name;
    if (!beside_name(dir, f->target_name, &name)) return emule_task_fail(t, EMULE_ERR_TARGET_TAKEN);
    std::string work = name + ".qv", cfg = dir + work + ".cfg";
    if (file_info_set_file_name(&f->fi, work.c_str()) != 0)
        return emule_task_fail(t, DT_ERR_INVALID_FILE_NAME);
    kx_strncpy(f->target_name, name.c_str(), ED2K_NAME_SIZE - 1);
    if (kx_fs_exist(cfg.c_str())) {
        if (!file_info_load_cfg(&f->fi, cfg.c_str()) || f->fi.file_size != f->size)
            return emule_task_fail(t, EMULE_ERR_TARGET_TAKEN);
        range_list_clear(&f->fi.verified);
        emule_part_queue_unverified(&f->checker);
    }
    i32 rc = dispatcher_start(&t->hdr.dispatcher);
    if (rc != 0) return emule_task_fail(t, rc);
    start_queries(t);
}

// The file at the target is this download's: a crash between its final
// rename and the progress file's deletion left that progress file beside it
// (naming every byte, with no data file). It goes now. A data file still
// there, or a progress file with gaps or of another size, is not such a
// leftover and stays.
void drop_stale_progress_file(emule_task *t) {
    const emule_file *f = &t->file;
    const std::string work = directory_of(t) + f->target_name + ".qv", cfg = work + ".cfg";
    u64 whole = 0;
    if (kx_fs_exist(work.c_str()) || !file_info_cfg_names_whole_file(cfg.c_str(), &whole) ||
        whole != f->size)
        return;
    kx_fs_delete(cfg.c_str());
}

i32 on_target_step(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -2) return 0;
    for (void *&slot : g_target_checks) {
        auto *entry = static_cast<std::pair<emule_task *, void *> *>(slot);
        if (!entry || entry->first->target_timer != id) continue;
        emule_task *t = entry->first;
        i32 rc = 0;
        for (u32 i = 0; i < TARGET_CHECK_STEPS && rc == 0; ++i) rc = emule_target_check_step(entry->second);
        if (rc == 0) return 0;
        end_target_check(t);
        if (rc == 1) {
            drop_stale_progress_file(t);
            succeed(t);
        } else
            target_is_another_file(t);
        return 0;
    }
    return 0;
}

// A file of the link's size is at the target: it is this file only when its
// parts hash to the link's ed2k hash, read a few chunks per engine pass.
void begin_target_check(emule_task *t) {
    emule_file *f = &t->file;
    std::string path = directory_of(t) + f->target_name;
    void *h = emule_target_check_begin(path.c_str(), f->size, f->ed2k_hash);
    void **slot = nullptr;
    for (void *&s : g_target_checks)
        if (!s) {
            slot = &s;
            break;
        }
    if (!h || !slot ||
        kx_timer_start(on_target_step, -1, TARGET_CHECK_PERIOD_MS, 0, 0, &t->target_timer) != 0) {
        if (h) emule_target_check_end(h);
        t->target_timer = 0;
        return target_is_another_file(t);
    }
    *slot = new std::pair<emule_task *, void *>(t, h);
    t->target_check = 1;
}

// ---- the kind ----

i32 create_failed(emule_task *t, i32 error, bool file_made, task **out) {
    task_base_uninit(&t->hdr);
    list_remove(t);
    if (!file_made) { // the data manager was never set up
        free_record(t);
        return error;
    }
    // The file record may hold the data file open: it closes first.
    t->file.destroy_pending = 1;
    emule_file_close(&t->file);
    *out = &t->hdr;
    return error;
}

i32 kind_create(const void *p, task **out) {
    return emule_task_create(static_cast<const emule_task_create_param *>(p), out);
}

const tm_kind_ops k_ops = {
    kind_create,
    [](task *t) { return emule_task_start(as_emule(t)); },
    [](task *t) { return emule_task_stop(as_emule(t)); },
    [](task *t) { return emule_task_destroy(as_emule(t)); },
    [](task *t) { return emule_task_update_status(as_emule(t)); },
    nullptr,
    [](task *t, char *buf, u32 *len) { return emule_task_get_file_name(as_emule(t), buf, len); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](task *t, const u8 *gcid) { return emule_task_match_gcid(as_emule(t), gcid); },
    nullptr,
    nullptr,
    [](task *t) {
        // The engine thread is ending: no file completion comes any more.
        emule_task *e = as_emule(t);
        emule_queries_cancel(e);
        end_target_check(e);
        dispatcher_stop(&t->dispatcher);
        task_base_uninit(t);
        list_remove(e);
        emule_file_destroy(&e->file);
        free_record(e);
        return 0;
    },
};

i32 on_query_timer(kx_dev_op *, i32 result, i16, u32, u32) {
    if (result == -2) return 0;
    emule_query_timer_run();
    return 0;
}

} // namespace

// ---- module ----

i32 emule_module_init() {
    i32 on = 1;
    kx_cfg_get_bool("emule.enable_bt_download", &on);
    g_enabled = on ? 1 : 0;
    if (!g_ready) {
        kx_list_init(&g_tasks);
        g_ready = true;
    }
    i32 rc = emule_file_module_init();
    if (rc != 0) return rc;
    rc = kx_timer_start(on_query_timer, -1, EMULE_QUERY_TIMER_MS, 0, 0, &g_query_timer);
    if (rc != 0) {
        g_query_timer = 0;
        emule_file_module_uninit();
        return rc;
    }
    task_register_kind_hooks(TASK_KIND_EMULE, &k_hooks);
    return tm_register_kind(TASK_KIND_EMULE, &k_ops);
}

i32 emule_module_uninit() {
    tm_unregister_kind(TASK_KIND_EMULE);
    task_register_kind_hooks(TASK_KIND_EMULE, nullptr);
    if (g_query_timer) kx_timer_cancel(g_query_timer);
    g_query_timer = 0;
    emule_file_module_uninit();
    if (g_ready) kx_list_clear(&g_tasks);
    g_ready = false;
    return 0;
}

void emule_query_timer_run() {
    if (!g_ready) return;
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head;) {
        kx_list_node *next = n->next;
        emule_queries_on_timer(static_cast<emule_task *>(n->item));
        n = next;
    }
}

// ---- life ----

i32 emule_task_create(const emule_task_create_param *param, task **out) {
    if (out) *out = nullptr;
    if (!param || !out) return DT_ERR_INVALID_PARAMETER;
    if (!g_enabled) return EMULE_ERR_DOWNLOAD_OFF;
    if (!param->directory || !kx_fs_is_dir(param->directory)) return DT_ERR_INVALID_FILE_PATH;
    if (!param->ed2k_link) return EMULE_ERR_BAD_LINK;
    std::string text = param->ed2k_link;
    ed2k_link link;
    if (ed2k_parse_link(text.data(), &link) != 0) {
        ed2k_link_free(&link);
        return EMULE_ERR_BAD_LINK;
    }
    char name[ED2K_NAME_SIZE];
    kx_strncpy(name, link.name, sizeof name);
    name[sizeof name - 1] = '\0';
    if (param->file_name && param->file_name[0]) {
        // The user's name follows the same rules as the link's.
        kx_strncpy(name, param->file_name, ED2K_NAME_SIZE - 1);
        name[ED2K_NAME_SIZE - 1] = '\0';
        if (ed2k_clean_file_name(name, sizeof name) != 0) {
            ed2k_link_free(&link);
            return DT_ERR_INVALID_FILE_NAME;
        }
    }
    if (!g_ready) {
        kx_list_init(&g_tasks);
        g_ready = true;
    }
    for (kx_list_node *n = g_tasks.head.next; n != &g_tasks.head; n = n->next) {
        // A task that ended or was stopped downloads nothing any more.
        const emule_task *other = static_cast<emule_task *>(n->item);
        u32 state = other->hdr.state;
        if (state != TASK_STATE_IDLE && state != TASK_STATE_RUNNING) continue;
        if (std::memcmp(other->file.ed2k_hash, link.hash, 16) == 0) {
            ed2k_link_free(&link);
            return DT_ERR_ORIGIN_RESOURCE_EXIST;
        }
    }
    void *mem = nullptr;
    if (kx_malloc(sizeof(emule_task), &mem) != 0 || !mem) {
        ed2k_link_free(&link);
        return OUT_OF_MEMORY;
    }
    emule_task *t = static_cast<emule_task *>(mem);
    std::memset(t, 0, sizeof *t);
    task_base_init(&t->hdr, TASK_KIND_EMULE);
    t->requester = task_requester{&t->hdr, -1};
    kx_list_init(&t->sources);
    kx_list_splice(&t->sources, &link.sources);
    i32 rc = cm_init_emule(&t->hdr.cm, &t->hdr, may_release, dm_interface_get_emule_ops());
    dispatcher_ops ops;
    emule_file_fill_dispatcher_ops(&t->file, &ops);
    dispatcher_init(&t->hdr.dispatcher, &ops, &t->hdr.cm);
    if (rc == 0) rc = kx_list_push_back(&g_tasks, t);
    if (rc != 0) {
        ed2k_link_free(&link);
        std::memset(&t->file, 0, sizeof t->file);
        task_base_uninit(&t->hdr);
        free_record(t);
        return rc;
    }
    // A file of another size at the final name is not this one: the download
    // goes beside it (one of the link's size is checked at the start).
    std::string dir = param->directory, target = dir + name, beside;
    u64 have = 0;
    u32 mtime = 0;
    if (kx_fs_exist(target.c_str()) &&
        (kx_fs_stat(target.c_str(), &have, &mtime) != 0 || have != link.size)) {
        if (!beside_name(dir, name, &beside)) {
            ed2k_link_free(&link);
            return create_failed(t, EMULE_ERR_TARGET_TAKEN, false, out);
        }
        kx_strncpy(name, beside.c_str(), sizeof name - 1);
    }
    rc = emule_file_create(&t->file, t, &link, name, param->directory);
    if (rc == 0 && link.part_hashes) {
        i32 taken = emule_file_set_part_hashes(&t->file, link.part_hashes, link.part_hash_bytes);
        if (taken == OUT_OF_MEMORY) rc = OUT_OF_MEMORY;
    }
    if (rc == 0 && link.source_address[0])
        rc = cm_add_server_res(&t->hdr.cm, -1, link.source_address,
                               kx_strlen(link.source_address), "", 0, 0, 0);
    ed2k_link_free(&link);
    // A source address the connect manager already has is no reason to fail.
    if (rc == CM_ERR_DUP_SERVER_RES) rc = 0;
    if (rc != 0) return create_failed(t, rc, true, out);
    *out = &t->hdr;
    return 0;
}

i32 emule_task_start(emule_task *t) {
    if (t->hdr.state != TASK_STATE_IDLE) return DT_ERR_TASK_IS_RUNNING;
    kx_time(&t->hdr.start_time);
    dispatcher_ops ops;
    emule_file_fill_dispatcher_ops(&t->file, &ops);
    dispatcher_init(&t->hdr.dispatcher, &ops, &t->hdr.cm);
    t->hdr.state = TASK_STATE_RUNNING;
    // The link's sources name eDonkey peers, which this program does not speak.
    free_sources(t);
    if (t->file.complete_file_present) {
        // Nothing is fetched while the file at the target is checked.
        begin_target_check(t);
        return 0;
    }
    emule_task_note_sources(t); // the link's own "s=" address
    i32 rc = dispatcher_start(&t->hdr.dispatcher);
    if (rc != 0) {
        t->hdr.state = TASK_STATE_IDLE;
        return rc;
    }
    start_queries(t);
    return 0;
}

i32 emule_task_stop(emule_task *t) {
    if (t->hdr.state == TASK_STATE_STOPPED) return DT_ERR_TASK_NOT_RUNNING;
    emule_queries_cancel(t);
    end_target_check(t);
    if (t->hdr.state == TASK_STATE_RUNNING) report_end(t, END_STOPPED);
    dispatcher_stop(&t->hdr.dispatcher);
    t->hdr.state = TASK_STATE_STOPPED;
    return 0;
}

i32 emule_task_destroy(emule_task *t) {
    emule_queries_cancel(t);
    end_target_check(t);
    dispatcher_stop(&t->hdr.dispatcher);
    task_base_uninit(&t->hdr);
    list_remove(t);
    t->file.destroy_pending = 1;
    // A close already on its way (the finish) completes the destroy too.
    if (!t->file.finishing) emule_file_close(&t->file);
    return TM_ERR_WAIT_FOR_SIGNAL;
}

// Nothing of the manager or its sub managers is in play: no resource to try
// or retry, no pipe, and each dropped resource given up for good (none is
// taken up again while the side never had any speed).
static bool nothing_in_play(connect_manager *cm) {
    const kx_list *in_play[] = {&cm->idle_server_res,         &cm->idle_peer_res,
                                &cm->used_server_res,         &cm->used_peer_res,
                                &cm->slow_server_res,         &cm->slow_peer_res,
                                &cm->retry_server_res,        &cm->retry_peer_res,
                                &cm->connecting_server_pipes, &cm->connecting_peer_pipes,
                                &cm->working_server_pipes,    &cm->working_peer_pipes,
                                &cm->cdn_res,                 &cm->cdn_pipes};
    for (const kx_list *l : in_play)
        if (kx_list_size(l) != 0) return false;
    if (kx_list_size(&cm->discarded_server_res) && cm->top_server_speed) return false;
    if (kx_list_size(&cm->discarded_peer_res) && cm->top_peer_speed) return false;
    for (kx_set_node *n = cm->sub_managers.set.nil.left; n != &cm->sub_managers.set.nil;
         n = kx_set_next(&cm->sub_managers.set, n))
        if (!nothing_in_play(static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value)))
            return false;
    return true;
}

i32 emule_task_update_status(emule_task *t) {
    if (t->hdr.state != TASK_STATE_RUNNING && t->hdr.state != TASK_STATE_PLAY_COMPLETE)
        return DT_ERR_TASK_NOT_RUNNING;
    emule_file *f = &t->file;
    // Idle for the connect manager's idle steps, or every source it had is
    // gone for good (another size than the link's, refused) while no hub is
    // being asked for more: the minutes of idle steps would bring nothing.
    bool asking = false;
    for (u32 q : t->query) asking = asking || q == EMULE_QUERY_RUNNING;
    bool empty = nothing_in_play(&t->hdr.cm);
    if (!empty) t->had_sources = 1;
    bool idle = cm_is_idle(&t->hdr.cm, -1) && cm_is_idle(&t->hdr.cm, 0);
    bool spent = t->had_sources && empty && !asking;
    if (!t->target_check && !f->finishing && (idle || spent))
        emule_task_fail(t, EMULE_ERR_SOURCES_IDLE);
    t->hdr.percent = file_info_get_progress_percent(&f->fi);
    t->hdr.file_size = f->size;
    t->hdr.received = file_info_get_received_size(&f->fi);
    t->hdr.written = file_info_get_written_size(&f->fi);
    task_update_statistics(&t->hdr);
    return 0;
}

i32 emule_task_match_gcid(emule_task *t, const u8 gcid[20]) {
    u8 own[20];
    return gcid && emule_file_get_gcid(&t->file, own) && std::memcmp(own, gcid, 20) == 0 ? 1 : 0;
}

i32 emule_task_get_file_name(emule_task *t, char *buf, u32 *len) {
    const char *name = t->file.fi.name;
    u32 n = kx_strlen(name);
    if (n == 0) return DT_ERR_INVALID_FILE_NAME;
    if (t->file.fi.temp_name && n > 3) n -= 3;
    if (!len || !buf || *len < n + 1) {
        if (len) *len = n + 1;
        return DT_ERR_BUFFER_NOT_ENOUGH;
    }
    std::memcpy(buf, name, n);
    buf[n] = '\0';
    return 0;
}

i32 emule_resource_destroy(resource *res) {
    if (!res || res->type != 105) return -1;
    kx_free(res);
    return 0;
}

// ---- for the data manager ----

void emule_task_fail(emule_task *t, i32 error) {
    if (t->hdr.state == TASK_STATE_SUCCESS || t->hdr.state == TASK_STATE_FAILED) return;
    bool was_running = t->hdr.state == TASK_STATE_RUNNING;
    task_set_failed(&t->hdr, error);
    emule_queries_cancel(t);
    dispatcher_stop(&t->hdr.dispatcher);
    if (was_running) report_end(t, END_FAILED);
    kx_msg_post_command(refresh_snapshot_cmd, nullptr);
}

void emule_task_on_all_verified(emule_task *t) {
    emule_file *f = &t->file;
    if (f->finishing || t->hdr.state != TASK_STATE_RUNNING) return;
    report_end(t, END_SUCCESS);
    f->finishing = 1;
    emule_queries_cancel(t);
    dispatcher_stop(&t->hdr.dispatcher);
    emule_file_close(f);
}

void emule_task_on_file_closed(emule_task *t) {
    emule_file *f = &t->file;
    if (f->finishing) {
        f->finishing = 0;
        // The finished file takes its name only when no other file has it:
        // nothing this download did not make is replaced.
        std::string dir = directory_of(t);
        std::string target = dir + f->target_name;
        char work[KX_PATH_MAX];
        i32 rc = file_info_path(&f->fi, "", work);
        if (rc == 0 && kx_fs_exist(target.c_str())) rc = EMULE_ERR_TARGET_TAKEN;
        if (rc == 0) rc = kx_fs_rename(work, target.c_str());
        if (rc == 0) {
            file_info_delete_cfg(&f->fi);
            file_info_strip_temp_suffix(&f->fi);
            succeed(t);
        } else {
            t->hdr.state = TASK_STATE_RUNNING; // so the failure is reported
            emule_task_fail(t, rc);
        }
    }
    f->close_pending = 0;
    if (f->destroy_pending) {
        emule_file_destroy(f);
        free_record(t);
        tm_complete_pending_call(0);
    }
}

void emule_task_note_sources(emule_task *t) {
    if (!nothing_in_play(&t->hdr.cm)) t->had_sources = 1;
}

void emule_task_set_file_state(emule_task *t, u32 state) {
    t->hdr.file_state = state;
}

emule_task *emule_task_of_pipe(data_pipe *pipe) {
    // The pipe's owner word is the task for server pipes but the connect
    // manager for peer pipes (those we open and those that connected to us):
    // the data-manager record, which lives in the task's connect manager or
    // in its sub manager, names the task for every kind of pipe.
    if (!pipe || !pipe->dm) return nullptr;
    if (pipe->dm->kind != DM_KIND_EMULE && pipe->dm->kind != DM_KIND_EMULE_SECOND) return nullptr;
    char *record = reinterpret_cast<char *>(pipe->dm);
    auto *cm = reinterpret_cast<connect_manager *>(record - offsetof(connect_manager, dm));
    task *t = cm->owner_task;
    return t && t->kind == TASK_KIND_EMULE ? as_emule(t) : nullptr;
}
