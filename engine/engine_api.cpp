#include "engine/engine_api.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_engine_thread.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_queue.h"
#include "base/kx_socket.h"
#include "base/kx_speed_limit.h"
#include "base/kx_str.h"
#include "base/kx_thread.h"
#include "engine/correct_manager.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/dispatcher.h"
#include "engine/dm_interface.h"
#include "engine/file_info.h"
#include "engine/file_manager.h"
#include "engine/p2sp_task.h"
#include "engine/range.h"
#include "peer/bt_task.h"
#include "peer/emule/emule_task.h"
#include "peer/p2p/p2p_pipe.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_tcp.h"
#include "sources/connect_manager.h"
#include "sources/ftp_pipe.h"
#include "sources/http_pipe.h"
#include "sources/mini_http.h"
#include "sources/reporter.h"
#include "sources/res_query.h"

namespace {

std::atomic<bool> g_initialised{false};
std::mutex g_life_lock; // engine_init and engine_uninit, one at a time
// What the engine thread's stop answered (4109 when tasks were left).
std::atomic<i32> g_stop_error{0};

// ---- the engine's modules, in start order ----

// A module of the engine start. An entry without functions is a module this
// engine does not carry yet; the start passes over it.
struct engine_module {
    const char *name;
    i32 (*init)();
    i32 (*uninit)();
};
#define ENGINE_MODULE_ABSENT(name)                                                                 \
    { name, nullptr, nullptr }

// The settings handed over for the next start (engine_set_start_settings).
std::mutex g_start_settings_lock;
std::vector<std::pair<std::string, std::string>> g_start_settings;

// The engine's store, with the handed-over settings in it before the first
// module after it reads its keys.
i32 settings_store_init() {
    i32 rc = kx_cfg_init();
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> hold(g_start_settings_lock);
    for (const auto &s : g_start_settings) {
        // A pair the store refuses (a name with '=') is left out; only a
        // lack of memory stops the start.
        rc = kx_cfg_set_string(s.first.c_str(), s.second.c_str());
        if (rc == OUT_OF_MEMORY) {
            kx_cfg_uninit();
            return rc;
        }
    }
    return 0;
}

// The byte cursor's host-order flag, which every stored record and wire
// message is converted through.
i32 detect_byte_order() {
    return kx_detect_byte_order(0);
}

// The data side that exists so far: buffers, the sorted receivers and the
// correction of failed blocks. A failed start undoes the steps before it.
i32 p2sp_data_modules_init() {
    i32 err = data_buffer_module_init();
    if (err != 0) return err;
    err = data_receiver_module_init();
    if (err != 0) {
        data_buffer_module_uninit();
        return err;
    }
    err = correct_manager_module_init();
    if (err != 0) {
        data_receiver_module_uninit();
        data_buffer_module_uninit();
        return err;
    }
    err = dm_module_init();
    if (err != 0) {
        correct_manager_module_uninit();
        data_receiver_module_uninit();
        data_buffer_module_uninit();
    }
    return err;
}

i32 p2sp_data_modules_uninit() {
    dm_module_uninit();
    correct_manager_module_uninit();
    data_receiver_module_uninit();
    data_buffer_module_uninit();
    return 0;
}

const engine_module k_core_modules[] = {
    {"host byte order", detect_byte_order, nullptr},
    {"settings store", settings_store_init, kx_cfg_uninit},
    {"ranges", range_module_init, range_module_uninit},
    {"dispatcher", dispatcher_module_init, dispatcher_module_uninit},
    {"connect manager", cm_module_init,
     [] {
         cm_module_uninit();
         return 0;
     }},
    {"P2SP data modules", p2sp_data_modules_init, p2sp_data_modules_uninit},
    {"file manager", file_manager_module_init, file_manager_module_uninit},
    {"socket layer and speed limiter", kx_socket_layer_init, kx_socket_layer_uninit},
};
constexpr u32 k_core_count = sizeof k_core_modules / sizeof k_core_modules[0];

const engine_module k_service_modules[] = {
    {"P2P pipes", p2p_pipe_module_init,
     [] {
         p2p_pipe_module_uninit();
         return 0;
     }},
    {"resource query", res_query_init, res_query_uninit},
    {"P2P transport", ptl_init, ptl_uninit},
    {"HTTP pipes", http_pipe_module_init, http_pipe_module_uninit},
    {"FTP pipes", ftp_pipe_module_init, ftp_pipe_module_uninit},
    {"reporter", reporter_init, reporter_uninit},
    {"P2SP tasks", p2sp_task_module_init, p2sp_task_module_uninit},
    {"BitTorrent", bt_module_init, bt_module_uninit},
    {"eMule", emule_module_init, emule_module_uninit},
    {"engine HTTP service", mini_http_module_init, mini_http_module_uninit},
};
constexpr u32 k_service_count = sizeof k_service_modules / sizeof k_service_modules[0];
// The order in which a running engine stops its service modules.
const u32 k_service_stop_order[] = {9, 7, 8, 6, 5, 4, 3, 2, 1, 0};
static_assert(sizeof k_service_stop_order / sizeof k_service_stop_order[0] == k_service_count);

// Engine thread: stops the first `count` modules of a table in reverse order.
void stop_reverse(const engine_module *table, u32 count) {
    while (count > 0) {
        const engine_module &m = table[--count];
        if (m.uninit) m.uninit();
    }
}

void stop_services_in_stop_order() {
    for (u32 i : k_service_stop_order)
        if (k_service_modules[i].uninit) k_service_modules[i].uninit();
}

// ---- synchronous calls ----

// Caller's thread: posts handler(call) to the engine thread and waits for its answer.
i32 engine_sync_call(kx_cmd_handler handler, engine_call_params *call) {
    kx_frame *f = kx_frame_thread();
    if (!f) return -1;
    call->event = KX_INVALID_HANDLE;
    call->result = 0;
    return kx_frame_call(f, handler, call, &call->event, &call->result);
}

// -1 while not initialised; the error word when `error_first` and it is set.
i32 engine_ready(bool error_first) {
    if (!g_initialised.load(std::memory_order_acquire)) return -1;
    if (error_first) return kx_frame_get_error();
    return 0;
}

// The bytes of text up to its terminator, at most max (0 for null).
u32 text_len(const char *text, u32 max) {
    return text ? (u32)strnlen(text, max) : 0;
}

// True when the first len bytes of text hold no terminator: a text given by
// pointer and length is read no further than its length (a null text is
// whole only when empty).
bool whole_text(const char *text, u32 len) {
    return text_len(text, len) == len;
}

// Copies at most len bytes of text (fewer when it ends earlier) and a terminator.
void copy_text(char *dst, const char *text, u32 len) {
    u32 n = text_len(text, len);
    if (n) std::memcpy(dst, text, n);
    dst[n] = 0;
}

// A create call with room for its texts, on the caller's stack.
struct p2sp_create_block {
    tm_create_call call;
    p2sp_create_param param;
    char url[ENGINE_URL_MAX];
    char referer[ENGINE_URL_MAX];
    char cookie[ENGINE_URL_MAX];
    char path[ENGINE_PATH_MAX];
    char name[ENGINE_NAME_MAX];
};

i32 run_p2sp_create(p2sp_create_block *b, u32 creation_type, u32 *task_id) {
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    b->param.creation_type = creation_type;
    b->param.url = b->url;
    b->param.referer = b->referer;
    b->param.cookie = b->cookie;
    b->param.path = b->path;
    b->param.name = b->name;
    b->call.kind = TASK_KIND_P2SP;
    b->call.param = &b->param;
    b->call.task_id = task_id;
    return engine_sync_call(tm_on_create, &b->call.call);
}

// Checks shared by the creates by address.
i32 check_url_create(const char *url, u32 url_len, const char *referer, u32 referer_len,
                     const char *cookie, u32 cookie_len, const char *path, u32 path_len,
                     const char *name, u32 name_len, u32 *task_id, bool name_required) {
    if (!url || url_len == 0 || url_len >= ENGINE_URL_MAX || url[0] == 0) return DT_ERR_INVALID_URL;
    if (referer_len >= ENGINE_URL_MAX || cookie_len >= ENGINE_URL_MAX)
        return TM_ERR_INVALID_PARAMETER;
    // A length with no text behind it would be read from a null pointer.
    if ((!referer && referer_len) || (!cookie && cookie_len)) return TM_ERR_INVALID_PARAMETER;
    if (!path || path_len == 0 || path_len >= ENGINE_PATH_MAX || path[0] == 0)
        return DT_ERR_INVALID_FILE_PATH;
    if (name_len >= ENGINE_NAME_MAX || !whole_text(name, name_len)) return DT_ERR_INVALID_FILE_NAME;
    if (name_required && name_len == 0) return DT_ERR_INVALID_FILE_NAME;
    if (!task_id) return TM_ERR_INVALID_PARAMETER;
    return 0;
}

i32 create_by_url(u32 type, const char *url, u32 url_len, const char *referer, u32 referer_len,
                  const char *cookie, u32 cookie_len, const char *path, u32 path_len,
                  const char *name, u32 name_len, u32 *task_id) {
    i32 rc =
        check_url_create(url, url_len, referer, referer_len, cookie, cookie_len, path, path_len,
                         name, name_len, task_id, type == P2SP_CREATE_CONTINUE_BY_URL);
    if (rc != 0) return rc;
    p2sp_create_block b{};
    copy_text(b.url, url, url_len);
    copy_text(b.referer, referer, referer_len);
    copy_text(b.cookie, cookie, cookie_len);
    copy_text(b.path, path, path_len);
    copy_text(b.name, name, name_len);
    return run_p2sp_create(&b, type, task_id);
}

// Checks shared by the two creates by content id.
i32 check_tcid_create(const u8 *tcid, const char *name, u32 name_len, const char *path,
                      u32 path_len, u32 *task_id) {
    if (!tcid) return DT_ERR_INVALID_TCID;
    if (!path || path_len == 0 || path_len >= ENGINE_PATH_MAX || path[0] == 0)
        return DT_ERR_INVALID_FILE_PATH;
    if (!name || name_len == 0 || name_len >= ENGINE_NAME_MAX || name[0] == 0)
        return DT_ERR_INVALID_FILE_NAME;
    if (!task_id) return TM_ERR_INVALID_PARAMETER;
    return 0;
}

i32 create_by_tcid(u32 type, const u8 *tcid, u64 file_size, const u8 *gcid, const char *name,
                   u32 name_len, const char *path, u32 path_len, u32 *task_id) {
    p2sp_create_block b{};
    copy_text(b.path, path, path_len);
    copy_text(b.name, name, name_len);
    b.param.tcid = tcid;
    b.param.gcid = gcid;
    b.param.file_size = file_size;
    return run_p2sp_create(&b, type, task_id);
}

i32 task_call(kx_cmd_handler handler, u32 task_id, bool error_first) {
    if (task_id == 0) return TM_ERR_INVALID_TASK_ID;
    i32 rc = engine_ready(error_first);
    if (rc != 0) return rc;
    tm_task_call c{};
    c.task_id = task_id;
    return engine_sync_call(handler, &c.call);
}

i32 value_call(kx_cmd_handler handler, i32 a, i32 b, i32 *out_a, i32 *out_b) {
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    tm_value_call c{};
    c.a = a;
    c.b = b;
    c.out_a = out_a;
    c.out_b = out_b;
    return engine_sync_call(handler, &c.call);
}

i32 http_call(kx_cmd_handler handler, const mini_http_request *request, u32 *job_id) {
    if (!request || !request->url || request->url_len == 0 || !request->callback || !job_id)
        return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    tm_http_call c{};
    c.request = request;
    c.job_id = job_id;
    return engine_sync_call(handler, &c.call);
}

i32 copy_constant(const char *text, char *buf, u32 size) {
    u32 len = (u32)std::strlen(text);
    if (!buf || size <= len) return TM_ERR_INVALID_PARAMETER;
    std::memcpy(buf, text, len + 1);
    return 0;
}

} // namespace

// ---- memory ----

i32 engine_memory_init() {
    i32 rc = kx_mem_init_default();
    if (rc == 0) rc = kx_queue_pool_init();
    if (rc == 0) rc = kx_list_pool_init();
    if (rc == 0) rc = kx_set_pool_init();
    if (rc == 0) rc = kx_map_pool_init();
    return rc;
}

i32 engine_memory_uninit() {
    // A stop that gave up waiting leaves the engine thread tearing down (a
    // worker stuck in a disk call can hold it for seconds); give it the stop's
    // bounded wait (and join) once more before deciding. A running engine is
    // not asked to stop here.
    u32 state = kx_frame_thread_state();
    if (state == KX_THREAD_STOP_REQUESTED || state == KX_THREAD_STOPPING) {
        kx_frame_thread_stop();
        state = kx_frame_thread_state();
    }
    if (state != KX_THREAD_STOPPED) return ENGINE_THREAD_NOT_ENDED;
    i32 rc = kx_map_pool_uninit();
    i32 r = kx_set_pool_uninit();
    if (rc == 0) rc = r;
    r = kx_list_pool_uninit();
    if (rc == 0) rc = r;
    r = kx_queue_pool_uninit();
    if (rc == 0) rc = r;
    r = kx_mem_uninit_default();
    if (rc == 0) rc = r;
    return rc;
}

// ---- the engine thread's start and stop ----

// Engine thread, before its loop.
i32 engine_thread_init(void *proxy) {
    if (tm_check_initialised() == 0) return TM_ERR_TASK_MANAGER_EXIST;
    for (u32 i = 0; i < k_core_count; ++i) {
        if (!k_core_modules[i].init) continue;
        i32 rc = k_core_modules[i].init();
        if (rc != 0) {
            stop_reverse(k_core_modules, i);
            return rc;
        }
    }
    for (u32 i = 0; i < k_service_count; ++i) {
        if (!k_service_modules[i].init) continue;
        i32 rc = k_service_modules[i].init();
        if (rc != 0) {
            stop_reverse(k_service_modules, i);
            stop_reverse(k_core_modules, k_core_count);
            return rc;
        }
    }
    i32 rc = tm_init(static_cast<const engine_proxy_settings *>(proxy));
    if (rc != 0) {
        stop_services_in_stop_order();
        stop_reverse(k_core_modules, k_core_count);
    }
    return rc;
}

// Engine thread, on its way out. The thread ends whatever happens here, so
// nothing may stay behind: tasks still listed (left by a loop error, or by a
// kind that refused its destroy) are dropped by their kinds and the modules
// stop all the same, so that the engine can start again. The stop then
// reports TM_ERR_TASK_IS_RUNNING: tasks were left and dropped.
i32 engine_thread_uninit(void *) {
    i32 rc = tm_uninit();
    if (rc == TM_ERR_TASK_IS_RUNNING) {
        tm_drop_all_tasks();
        tm_uninit();
    }
    g_stop_error.store(rc, std::memory_order_release);
    stop_services_in_stop_order();
    stop_reverse(k_core_modules, k_core_count);
    // The socket layer is gone: what its operations still held is freed.
    reporter_forget_sockets();
    return rc;
}

// Engine thread.
i32 engine_store_proxy_settings(const engine_proxy_settings *p) {
    if (!p) return TM_ERR_INVALID_PARAMETER;
    char text[sizeof p->host + 1];
    i32 rc = kx_cfg_set_int("proxy.type", (i32)p->type);
    if (rc == 0) {
        copy_text(text, p->host, sizeof p->host);
        rc = kx_cfg_set_string("proxy.host", text);
    }
    if (rc == 0) rc = kx_cfg_set_int("proxy.port", (i32)p->port);
    if (rc == 0) {
        copy_text(text, p->user, sizeof p->user);
        rc = kx_cfg_set_string("proxy.user", text);
    }
    if (rc == 0) {
        copy_text(text, p->password, sizeof p->password);
        rc = kx_cfg_set_string("proxy.password", text);
    }
    return rc;
}

u32 engine_host_is_little_endian() {
    return kx_host_is_little_endian();
}

// ---- start and stop ----

void engine_set_start_settings(const engine_start_setting *settings, u32 count) {
    std::vector<std::pair<std::string, std::string>> copy;
    for (u32 i = 0; settings && i < count; ++i) {
        if (!settings[i].name || !settings[i].value) continue;
        copy.emplace_back(std::string(settings[i].name).substr(0, KX_CFG_TEXT_MAX - 1),
                          std::string(settings[i].value).substr(0, KX_CFG_TEXT_MAX - 1));
    }
    std::lock_guard<std::mutex> hold(g_start_settings_lock);
    g_start_settings.swap(copy);
}

i32 engine_init(const engine_proxy_settings *proxy) {
    std::lock_guard<std::mutex> hold(g_life_lock);
    if (g_initialised.load(std::memory_order_acquire)) return ENGINE_ALREADY_INIT;
    kx_frame_set_error(0);
    g_stop_error.store(0, std::memory_order_release);
    i32 rc = kx_frame_thread_start(engine_thread_init, const_cast<engine_proxy_settings *>(proxy),
                                   engine_thread_uninit, nullptr);
    if (rc == 0) g_initialised.store(true, std::memory_order_release);
    return rc;
}

i32 engine_uninit() {
    std::lock_guard<std::mutex> hold(g_life_lock);
    if (!g_initialised.load(std::memory_order_acquire)) return -1;
    i32 count = (i32)TM_SNAPSHOT_SLOTS;
    u32 ids[TM_SNAPSHOT_SLOTS];
    if (engine_get_task_ids(&count, ids) == 0) {
        for (i32 i = count - 1; i >= 0; --i) {
            if (ids[i] == 0) continue;
            engine_stop_task(ids[i]);
            engine_destroy_task(ids[i]);
        }
    }
    engine_call_params nothing{};
    engine_sync_call(tm_on_nothing, &nothing);
    engine_call_params cancel{};
    engine_sync_call(tm_on_http_cancel_all, &cancel);
    // Destroyed HTTP pipes and closed peer connections go once their socket
    // operations are back, which takes a pass or two of the loop: the thread
    // is not stopped under them (bounded: a second at most).
    for (int i = 0; i < 100 && (http_pipe_live_count() > 0 || ptl_tcp_closing_count() > 0); ++i) {
        engine_call_params pass{};
        engine_sync_call(tm_on_nothing, &pass);
        kx_sleep(10);
    }
    // The stop error is not cleared here: a thread that ended on a loop error
    // has run its uninit already and left what it did there.
    i32 rc = kx_frame_thread_stop();
    // The socket layer has closed these sockets already.
    ptl_forget_sockets();
    res_query_forget_sockets();
    kx_frame_set_error(0);
    g_initialised.store(false, std::memory_order_release);
    // A stop that had to drop tasks is not reported as a clean one.
    i32 stop_error = g_stop_error.exchange(0, std::memory_order_acq_rel);
    return rc != 0 ? rc : stop_error;
}

i32 engine_poll_error_state() {
    return g_initialised.load(std::memory_order_acquire) ? kx_frame_get_error() : 0;
}

// ---- tasks ----

i32 engine_create_task_by_url(const char *url, u32 url_len, const char *referer, u32 referer_len,
                              const char *cookie, u32 cookie_len, const char *path, u32 path_len,
                              const char *name, u32 name_len, u32 *task_id) {
    return create_by_url(P2SP_CREATE_BY_URL, url, url_len, referer, referer_len, cookie, cookie_len,
                         path, path_len, name, name_len, task_id);
}

i32 engine_create_continue_task_by_url(const char *url, u32 url_len, const char *referer,
                                       u32 referer_len, const char *cookie, u32 cookie_len,
                                       const char *path, u32 path_len, const char *name,
                                       u32 name_len, u32 *task_id) {
    return create_by_url(P2SP_CREATE_CONTINUE_BY_URL, url, url_len, referer, referer_len, cookie,
                         cookie_len, path, path_len, name, name_len, task_id);
}

i32 engine_create_task_by_tcid(const u8 *tcid, u64 file_size, const char *name, u32 name_len,
                               const char *path, u32 path_len, u32 *task_id) {
    i32 rc = check_tcid_create(tcid, name, name_len, path, path_len, task_id);
    if (rc != 0) return rc;
    return create_by_tcid(P2SP_CREATE_BY_TCID, tcid, file_size, nullptr, name, name_len, path,
                          path_len, task_id);
}

i32 engine_create_continue_task_by_tcid(const u8 *tcid, const char *name, u32 name_len,
                                        const char *path, u32 path_len, u32 *task_id) {
    i32 rc = check_tcid_create(tcid, name, name_len, path, path_len, task_id);
    if (rc != 0) return rc;
    return create_by_tcid(P2SP_CREATE_CONTINUE_BY_TCID, tcid, 0, nullptr, name, name_len, path,
                          path_len, task_id);
}

i32 engine_create_task_by_tcid_gcid(const u8 *tcid, u64 file_size, const u8 *gcid, const char *name,
                                    u32 name_len, const char *path, u32 path_len, u32 *task_id) {
    if (!tcid || !gcid || !name || file_size == 0 || name[0] == 0 || name_len == 0 ||
        name_len >= ENGINE_NAME_MAX || !path || path[0] == 0 || path_len == 0 ||
        path_len >= ENGINE_PATH_MAX || !task_id)
        return TM_ERR_INVALID_PARAMETER;
    return create_by_tcid(P2SP_CREATE_BY_TCID_GCID, tcid, file_size, gcid, name, name_len, path,
                          path_len, task_id);
}

i32 engine_create_bt_task(const char *torrent_path, u32 torrent_path_len, const char *download_path,
                          u32 download_path_len, const u32 *file_indexes, u32 file_count,
                          u32 encoding_mode, u32 *task_id) {
    if (!torrent_path || torrent_path_len == 0 || torrent_path_len >= ENGINE_TORRENT_PATH_MAX ||
        !whole_text(torrent_path, torrent_path_len))
        return TM_ERR_INVALID_PARAMETER;
    if (!download_path || download_path_len == 0 || download_path_len >= ENGINE_PATH_MAX ||
        !whole_text(download_path, download_path_len))
        return TM_ERR_INVALID_PARAMETER;
    if (!file_indexes || file_count == 0 || !task_id) return TM_ERR_INVALID_PARAMETER;
    bool has_sep = kx_path_ends_with_separator(download_path, download_path_len);
    if (download_path_len == ENGINE_PATH_MAX - 1 && !has_sep) return DT_ERR_INVALID_FILE_PATH;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    char torrent[ENGINE_TORRENT_PATH_MAX];
    char dir[ENGINE_PATH_MAX];
    copy_text(torrent, torrent_path, torrent_path_len);
    copy_text(dir, download_path, download_path_len);
    if (!has_sep) {
        dir[download_path_len] = '/';
        dir[download_path_len + 1] = 0;
    }
    bt_task_create_param param{torrent, dir, file_indexes, file_count, encoding_mode};
    tm_create_call c{};
    c.kind = TASK_KIND_BT;
    c.param = &param;
    c.task_id = task_id;
    return engine_sync_call(tm_on_create, &c.call);
}

i32 engine_create_emule_task(const char *ed2k_link, u32 link_len, const char *path, u32 path_len,
                             const char *name, u32 name_len, u32 *task_id) {
    // The directory gets a '/' appended in a field of ENGINE_PATH_MAX bytes, so
    // a path of that size or more, or one that fills it without its '/', is
    // refused rather than cut or overrun.
    if (!ed2k_link || link_len > ENGINE_ED2K_LINK_MAX || !path || path_len == 0 ||
        path_len >= ENGINE_PATH_MAX || path[0] == 0 || !task_id)
        return TM_ERR_INVALID_PARAMETER;
    if (name_len >= ENGINE_NAME_MAX || !whole_text(name, name_len)) return DT_ERR_INVALID_FILE_NAME;
    u32 dir_len = text_len(path, path_len);
    bool has_sep = kx_path_ends_with_separator(path, dir_len);
    if (dir_len == ENGINE_PATH_MAX - 1 && !has_sep) return DT_ERR_INVALID_FILE_PATH;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    struct {
        char link[ENGINE_ED2K_LINK_MAX + 1];
        char dir[ENGINE_PATH_MAX];
        char name[ENGINE_NAME_MAX];
    } texts;
    copy_text(texts.link, ed2k_link, link_len);
    copy_text(texts.dir, path, dir_len);
    if (!has_sep) {
        texts.dir[dir_len] = '/';
        texts.dir[dir_len + 1] = 0;
    }
    copy_text(texts.name, name, name_len);
    emule_task_create_param param{texts.link, texts.dir, name_len ? texts.name : nullptr};
    tm_create_call c{};
    c.kind = TASK_KIND_EMULE;
    c.param = &param;
    c.task_id = task_id;
    return engine_sync_call(tm_on_create, &c.call);
}

i32 engine_stub_not_implemented() {
    return ENGINE_NOT_PROVIDED;
}

i32 engine_start_task(u32 task_id) {
    return task_call(tm_on_start, task_id, true);
}

i32 engine_stop_task(u32 task_id) {
    return task_call(tm_on_stop, task_id, false);
}

i32 engine_destroy_task(u32 task_id) {
    return task_call(tm_on_destroy, task_id, false);
}

i32 engine_get_task_info(u32 task_id, engine_task_info *out) {
    if (task_id == 0) return TM_ERR_INVALID_TASK_ID;
    if (!out) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    return tm_get_task_info(task_id, out);
}

void engine_set_task_end_notice(void (*notice)()) {
    tm_set_end_notice(notice);
}

i32 engine_get_task_file_name(u32 task_id, char *buf, i32 *len) {
    if (task_id == 0) return TM_ERR_INVALID_TASK_ID;
    if (!buf || !len || *len <= 0) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    tm_file_name_call c{};
    c.task_id = task_id;
    c.buf = buf;
    c.len = len;
    return engine_sync_call(tm_on_get_file_name, &c.call);
}

i32 engine_get_task_tcid(u32 task_id, u8 *tcid) {
    if (task_id == 0) return TM_ERR_INVALID_TASK_ID;
    if (!tcid) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    tm_tcid_call c{};
    c.task_id = task_id;
    c.tcid = tcid;
    return engine_sync_call(tm_on_get_tcid, &c.call);
}

i32 engine_get_bt_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out) {
    if (task_id == 0) return TM_ERR_INVALID_TASK_ID;
    if (!out || file_index == 0xFFFFFFFFu) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    return tm_bt_table_get_sub_file_info(task_id, file_index, out);
}

i32 engine_get_task_ids(i32 *count, u32 *ids) {
    if (!count || *count <= 0 || !ids) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(false);
    if (rc != 0) return rc;
    tm_task_ids_call c{};
    c.count = count;
    c.ids = ids;
    return engine_sync_call(tm_on_get_task_ids, &c.call);
}

// ---- settings ----

i32 engine_set_max_tasks(u32 n) {
    if (n < 1 || n > TM_MAX_TASKS_LIMIT) return TM_ERR_INVALID_PARAMETER;
    return value_call(tm_on_set_max_tasks, (i32)n, 0, nullptr, nullptr);
}

i32 engine_set_speed_limit(i32 download_kbs, i32 upload_kbs) {
    if (download_kbs == 0 || upload_kbs == 0) return TM_ERR_INVALID_PARAMETER;
    return value_call(tm_on_set_speed_limit, download_kbs, upload_kbs, nullptr, nullptr);
}

i32 engine_get_speed_limit(i32 *download_kbs, i32 *upload_kbs) {
    if (!download_kbs || !upload_kbs) return TM_ERR_INVALID_PARAMETER;
    return value_call(tm_on_get_speed_limit, 0, 0, download_kbs, upload_kbs);
}

i32 engine_set_max_connections(u32 n) {
    if (n < 1 || n > 200) return TM_ERR_INVALID_PARAMETER;
    return value_call(tm_on_set_max_connections, (i32)n, 0, nullptr, nullptr);
}

i32 engine_set_encoding_mode(u32 mode) {
    return value_call(tm_on_set_encoding_mode, (i32)mode, 0, nullptr, nullptr);
}

u32 engine_get_download_speed() {
    i32 rc = engine_ready(true);
    if (rc != 0) return (u32)rc;
    // The limiter's meter moves its window as it is read, so it is read on
    // the engine thread, which alone feeds it.
    tm_value_call c{};
    i32 speed = 0;
    c.out_a = &speed;
    rc = engine_sync_call(tm_on_get_download_speed, &c.call);
    return rc != 0 ? (u32)rc : (u32)speed;
}

// ---- engine HTTP service ----

i32 engine_http_get(const mini_http_request *request, u32 *job_id) {
    return http_call(tm_on_http_get, request, job_id);
}

i32 engine_http_post(const mini_http_request *request, u32 *job_id) {
    return http_call(tm_on_http_post, request, job_id);
}

i32 engine_http_cancel(u32 job_id) {
    if (job_id == 0) return TM_ERR_INVALID_PARAMETER;
    i32 rc = engine_ready(true);
    if (rc != 0) return rc;
    tm_http_call c{};
    c.cancel_id = job_id;
    return engine_sync_call(tm_on_http_cancel, &c.call);
}

// ---- caller's thread ----

i32 engine_get_traffic_totals(u32 *received, u32 *sent) {
    if (received) *received = kx_get_tcp_recv_total() + kx_get_udp_recv_total();
    if (sent) *sent = kx_get_tcp_send_total() + kx_get_udp_send_total();
    return 0;
}

i32 engine_delete_task_files(const char *path, const char *name) {
    u32 path_len = text_len(path, ENGINE_PATH_MAX);
    u32 name_len = text_len(name, ENGINE_NAME_MAX);
    if (!path || path_len >= ENGINE_PATH_MAX || !kx_fs_exist(path)) return TM_ERR_INVALID_PARAMETER;
    if (!name || name_len >= ENGINE_NAME_MAX || !kx_file_name_valid(name))
        return TM_ERR_INVALID_PARAMETER;
    // path, separator, name and ".qv.cfg" with its terminator.
    char file[ENGINE_PATH_MAX + 1 + ENGINE_NAME_MAX + 8];
    std::memcpy(file, path, path_len);
    u32 len = path_len;
    if (!kx_path_ends_with_separator(path, path_len)) file[len++] = '/';
    std::memcpy(file + len, name, name_len);
    len += name_len;
    file[len] = 0;
    if (kx_fs_delete(file) == 0) return 0;
    // No final file: the download was not finished; its data and progress go.
    std::memcpy(file + len, ".qv", 4);
    i32 rc = kx_fs_delete(file);
    std::memcpy(file + len, ".qv.cfg", 8);
    kx_fs_delete(file);
    return rc;
}

const char *engine_get_version() {
    static char version[64] = ENGINE_VERSION;
    return version;
}

i32 engine_copy_version(char *buf, u32 size) {
    return copy_constant(ENGINE_VERSION, buf, size);
}

i32 engine_copy_partner_id(char *buf, u32 size) {
    return copy_constant(ENGINE_PARTNER_ID, buf, size);
}

u32 engine_get_client_flag() {
    return ENGINE_CLIENT_FLAG;
}

u32 engine_get_p2p_client_code() {
    return ENGINE_P2P_CLIENT_CODE;
}
