/*
 * Adapts the HTTP resource and pipe to the generic tables used by the connect managers, and
 * answers what an HTTP pipe asks of its task. Calls from the managers go through k_http_kind,
 * where each wrapper casts the generic header back to the HTTP type. Calls from a pipe go the
 * other way through k_task_ops, which first finds the task that owns the pipe. Both tables are
 * static, so the registered pointers stay valid until unregistration sets them to null.
 */
#include "sources/cm_http.h"

#include "engine/data_pipe.h"
#include "engine/p2sp_dm.h"
#include "engine/p2sp_task.h"
#include "engine/resource.h"
#include "sources/connect_manager.h"
#include "sources/http_pipe.h"
#include "sources/http_resource.h"

namespace {

// Valid only for a resource made by res_create below, which hands out the header inside the HTTP
// object.
http_resource *as_http(resource *res) {
    return reinterpret_cast<http_resource *>(res);
}

i32 res_create(const char *url, u32 url_len, const char *referer, u32 referer_len, u32 origin,
               resource **out) {
    // *out is null whenever no object was made, even if the code returned is 0.
    http_resource *r = nullptr;
    i32 rc = http_res_create(url, url_len, referer, referer_len, origin, &r);
    *out = rc == 0 && r ? &r->header : nullptr;
    return rc;
}

void res_destroy(resource *res) {
    // The destroy call gets the address of this local copy, so the caller's pointer is left as it
    // was and must not be used again.
    http_resource *r = as_http(res);
    http_res_destroy(&r);
}

i32 res_set_cookie(resource *res, const char *cookie, u32 len) {
    return http_res_set_cookie(as_http(res), cookie, len);
}

u32 res_accepts_ranges(resource *res) {
    return http_res_accepts_ranges(as_http(res));
}

i32 res_get_file_name(resource *res, char *buf, u32 len) {
    return http_res_get_file_name(as_http(res), buf, len, false);
}

i32 pipe_create(void *owner, resource *res, data_pipe **out) {
    http_data_pipe *p = nullptr;
    i32 rc = http_pipe_create(owner, as_http(res), &p);
    *out = rc == 0 && p ? &p->header : nullptr;
    return rc;
}

i32 pipe_open(data_pipe *pipe) {
    return http_pipe_open(reinterpret_cast<http_data_pipe *>(pipe));
}

void pipe_destroy(data_pipe *pipe) {
    http_pipe_destroy(reinterpret_cast<http_data_pipe *>(pipe));
}

void pipe_update_speed(data_pipe *pipe) {
    http_pipe_update_speed(reinterpret_cast<http_data_pipe *>(pipe));
}

const cm_server_kind k_http_kind = {res_create,   res_destroy, res_set_cookie,
                                    res_accepts_ranges, res_get_file_name, pipe_create,
                                    pipe_open,    pipe_destroy, pipe_update_speed};

i32 add_server_resource(data_pipe *pipe, const char *url, u32 len, const char *referer,
                        u32 origin) {
    task *t = p2sp_task_of_pipe(pipe);
    // A pipe without a task has nowhere to put the new source; it is dropped and 0 is returned.
    if (!t) return 0;
    task_requester req = {t, -1};
    // The pipe passes the referer as a terminated string while the task wants a length. A null
    // referer gives length 0.
    u32 ref_len = 0;
    while (referer && referer[ref_len])
        ref_len++;
    return task_on_server_res(&req, url, len, referer, ref_len, origin, 0);
}

void origin_exhausted(data_pipe *pipe) {
    task *t = p2sp_task_of_pipe(pipe);
    if (t) p2sp_task_set_origin_only(t, 0);
}

void disable_hub_report(data_pipe *pipe) {
    p2sp_task_disable_hub_report(p2sp_task_of_pipe(pipe));
}

u32 hub_query_pending(data_pipe *pipe) {
    // The task reports whether the query is settled and the pipe asks whether it is pending, so
    // the answer is inverted.
    return p2sp_task_shub_query_settled(p2sp_task_of_pipe(pipe)) ? 0 : 1;
}

i32 file_changed(data_pipe *pipe) {
    return dm_pipe_file_changed(pipe);
}

const http_pipe_task_ops k_task_ops = {add_server_resource, origin_exhausted, disable_hub_report,
                                       hub_query_pending, file_changed};

} // namespace

void cm_http_register() {
    cm_register_server_kind(RESOURCE_TYPE_HTTP, &k_http_kind);
    http_pipe_set_task_ops(&k_task_ops);
}

void cm_http_unregister() {
    cm_register_server_kind(RESOURCE_TYPE_HTTP, nullptr);
    http_pipe_set_task_ops(nullptr);
}
