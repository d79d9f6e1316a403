/*
 * Adapts the FTP resource and pipe to the generic tables the connect managers and the FTP pipe
 * call through. The managers hold only the generic headers; each wrapper casts back to the FTP
 * type and forwards the call. Registration installs both tables and unregistration replaces both
 * with null.
 */
#include "sources/cm_ftp.h"

#include "engine/data_pipe.h"
#include "engine/p2sp_task.h"
#include "engine/resource.h"
#include "sources/connect_manager.h"
#include "sources/ftp_pipe.h"
#include "sources/ftp_resource.h"

namespace {

// Valid only for a resource made by res_create below, which hands out the address of the FTP
// object's header.
ftp_resource *as_ftp(resource *res) {
    return reinterpret_cast<ftp_resource *>(res);
}

ftp_data_pipe *as_pipe(data_pipe *pipe) {
    return reinterpret_cast<ftp_data_pipe *>(pipe);
}

// FTP sends no referer: the address alone makes the resource.
i32 res_create(const char *url, u32 url_len, const char *, u32, u32 origin, resource **out) {
    // The caller gets null in *out on failure, and also if the call reports 0 without giving an
    // object.
    ftp_resource *r = nullptr;
    i32 rc = ftp_res_create(url, url_len, origin, &r);
    *out = rc == 0 && r ? &r->header : nullptr;
    return rc;
}

void res_destroy(resource *res) {
    // Only this local copy is passed by address, so the caller's own pointer is not cleared.
    ftp_resource *r = as_ftp(res);
    ftp_res_destroy(&r);
}

u32 res_accepts_ranges(resource *res) {
    return ftp_res_rest_supported(as_ftp(res));
}

i32 res_get_file_name(resource *res, char *buf, u32 len) {
    return ftp_res_get_file_name(as_ftp(res), buf, len, false);
}

i32 pipe_create(void *owner, resource *res, data_pipe **out) {
    ftp_data_pipe *p = nullptr;
    i32 rc = ftp_pipe_create(owner, as_ftp(res), &p);
    *out = rc == 0 && p ? &p->header : nullptr;
    return rc;
}

i32 pipe_open(data_pipe *pipe) {
    return ftp_pipe_open(as_pipe(pipe));
}

void pipe_destroy(data_pipe *pipe) {
    ftp_pipe_destroy(as_pipe(pipe));
}

void pipe_update_speed(data_pipe *pipe) {
    ftp_pipe_update_speed(as_pipe(pipe));
}

// Slots are filled by position; the null third one is where the HTTP table has its cookie setter.
const cm_server_kind k_ftp_kind = {res_create, res_destroy,  nullptr,  res_accepts_ranges,
                                   res_get_file_name, pipe_create, pipe_open, pipe_destroy,
                                   pipe_update_speed};

void origin_exhausted(data_pipe *pipe) {
    task *t = p2sp_task_of_pipe(pipe);
    if (t) p2sp_task_set_origin_only(t, 0);
}

const ftp_pipe_task_ops k_task_ops = {origin_exhausted};

} // namespace

void cm_ftp_register() {
    cm_register_server_kind(RESOURCE_TYPE_FTP, &k_ftp_kind);
    ftp_pipe_set_task_ops(&k_task_ops);
}

void cm_ftp_unregister() {
    cm_register_server_kind(RESOURCE_TYPE_FTP, nullptr);
    ftp_pipe_set_task_ops(nullptr);
}
