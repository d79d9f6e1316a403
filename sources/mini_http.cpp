#include "sources/mini_http.h"

#include <cstring>

#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "sources/http_pipe.h"
#include "sources/http_reply.h"
#include "sources/http_resource.h"

namespace {

// One request. The record comes zeroed from the job pool; the map holds it
// from a successful start until it is freed.
struct mini_http_job {
    u32 id;
    u32 complete; // the whole reply has been handed over
    mini_http_request request; // callback only: the texts were copied into resource and pipe
    http_data_pipe *pipe;
    http_resource *resource;
    u32 unused;
    u64 received; // body bytes handed to the caller
    u64 size;     // what the pipe reported (0 unknown)
    u32 done;     // kinds 1 and 3 delivered
    http_reply *reply; // the pipe's reply record once a 200/206 head was accepted
};

bool g_ready = false;
kx_slab *g_jobs = nullptr;
kx_map g_map;
u32 g_counter = 0;
dm_interface g_handle;

mini_http_job *find_job(u32 id) {
    if (!g_ready || id == 0) return nullptr;
    void *v = nullptr;
    kx_map_find(&g_map, kx_u32_key(id), &v);
    return static_cast<mini_http_job *>(v);
}

mini_http_job *job_of(data_pipe *pipe) {
    if (!pipe || pipe->type != PIPE_TYPE_HTTP) return nullptr;
    return find_job(reinterpret_cast<http_data_pipe *>(pipe)->job);
}

// Kinds 1 and 3, once.
void deliver_end(mini_http_job *j, i32 result) {
    if (j->done) return;
    j->done = 1;
    j->request.callback(j->id, MINI_HTTP_REPLY, j->reply);
    j->request.callback(j->id, MINI_HTTP_RESULT, &result);
}

// The error a job that is not complete ends with.
i32 failure_of(mini_http_job *j) {
    if (j->complete) return 0;
    if (j->resource && j->resource->header.last_error != 0) return j->resource->header.last_error;
    if (j->pipe && j->pipe->last_error != 0) return j->pipe->last_error;
    return -1;
}

void mark_complete(mini_http_job *j) {
    j->complete = 1;
    deliver_end(j, 0);
}

// ---- the service's data interface (slots 3 to 11; 0 to 2 and 6 shared) ----

i32 di_change_range(data_pipe *pipe, const range *r, u32) {
    return http_pipe_change_range(reinterpret_cast<http_data_pipe *>(pipe), r);
}

u64 di_get_file_size(data_pipe *pipe) {
    mini_http_job *j = job_of(pipe);
    return j ? j->size : 0;
}

i32 di_set_file_size(data_pipe *pipe, u64 size) {
    mini_http_job *j = job_of(pipe);
    if (!j) return -1;
    j->size = size;
    return 0;
}

i32 di_get_buffer(data_pipe *, void **buf, u32 *len) {
    return data_buffer_alloc(len, buf);
}

// True when the reply has really ended: its length (Content-Length, or the
// end a reply without one reached, which the pipe reports as the size before
// it says the range is done) has all been handed over, or it was empty. A
// buffer handed over less than full says nothing: the pipe does that in the
// middle of a reply too, whenever a receive brings little.
bool reply_ended(const mini_http_job *j) {
    if (j->size != 0) return j->received >= j->size;
    const http_reply *r = j->reply;
    return r && r->has_content_length && r->content_length == 0 && !r->chunked && j->received == 0;
}

i32 di_put_data(data_pipe *pipe, const range *, void **buf, u32 data_len, u32 buf_size,
                resource *) {
    mini_http_job *j = job_of(pipe);
    if (j && !j->done && data_len > 0) {
        mini_http_data piece{*buf, data_len};
        j->request.callback(j->id, MINI_HTTP_DATA, &piece);
        j->received += data_len;
        if (reply_ended(j)) mark_complete(j);
    }
    if (*buf) data_buffer_free(buf_size, buf);
    return 0;
}

i32 di_read_data(data_pipe *, range_buffer *, dm_read_callback, void *) {
    return 0;
}

// The pipe also says so in the middle of a reply, when what it has left to
// fetch fits its current range: only a reply that has ended completes.
i32 di_range_done(data_pipe *pipe) {
    mini_http_job *j = job_of(pipe);
    if (j && reply_ended(j)) mark_complete(j);
    return 0;
}

i32 di_file_type(data_pipe *) {
    return 0;
}

range_list *di_checked_ranges(data_pipe *) {
    return nullptr;
}

const dm_interface_ops k_ops = {
    di_change_range,
    dm_interface_default_copy_range,
    dm_interface_default_copy_range,
    di_get_file_size,
    di_set_file_size,
    di_get_buffer,
    dm_interface_default_free_buffer,
    di_put_data,
    di_read_data,
    di_range_done,
    di_file_type,
    di_checked_ranges,
};

// ---- what the pipes tell the service ----

void on_reply(http_data_pipe *pipe) {
    mini_http_job *j = find_job(pipe->job);
    if (j && (pipe->reply.status == 200 || pipe->reply.status == 206)) j->reply = &pipe->reply;
}

// A failed pipe ends its job at once: the caller learns the error instead of
// waiting for a time-out that may never come.
void on_failed(http_data_pipe *pipe, i32) {
    mini_http_job *j = find_job(pipe->job);
    if (j && !j->done) deliver_end(j, failure_of(j));
}

const http_pipe_job_ops k_job_ops = {on_reply, on_failed};

// ---- jobs ----

void release(mini_http_job *j) {
    if (j->pipe) http_pipe_destroy(j->pipe);
    if (j->resource) http_res_destroy(&j->resource);
    j->pipe = nullptr;
    j->resource = nullptr;
    kx_slab_free(g_jobs, j);
}

void finish(mini_http_job *j) {
    deliver_end(j, failure_of(j));
    release(j);
}

// "host" or "host:port" when the port is not the scheme's default.
void host_text(const url_record *u, char *out, u32 size) {
    if (u->port == url_default_port(u->scheme))
        kx_snprintf(out, size, "%s", u->host);
    else
        kx_snprintf(out, size, "%s:%u", u->host, u->port);
}

// The request text of a POST: the whole address as the request target, the
// host, the length, then the body bytes (which may hold any byte).
i32 post_text(const mini_http_request *req, const url_record *u, char **text, u32 *len) {
    if (req->url_len > MINI_HTTP_POST_URL_MAX) return HTTP_RES_BAD_ADDRESS;
    if (req->body_len > 0 && !req->body) return INVALID_ARGUMENT;
    char host[URL_HOST_MAX + 16];
    host_text(u, host, sizeof host);
    char head[MINI_HTTP_POST_URL_MAX + sizeof host + 200];
    // The address stands in the request line as given (by length: it need
    // not be terminated); a blank or a control byte in it is refused there.
    u32 line = 0;
    if (http_write_request_line(head, sizeof head, "POST", "", req->url, req->url_len, &line) != 0)
        return HTTP_RES_BAD_ADDRESS;
    i32 n = kx_snprintf(head + line, sizeof head - line,
                        "Host: %s\r\nContent-Length: %u\r\n"
                        "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                        host, req->body_len);
    if (n <= 0 || line + (u32)n + 1 >= sizeof head) return HTTP_RES_BAD_ADDRESS;
    n += (i32)line;
    u32 total = (u32)n + req->body_len;
    if (total < (u32)n || total == 0xFFFFFFFFu) return INVALID_ARGUMENT;
    void *mem = nullptr;
    i32 rc = kx_malloc(total + 1, &mem);
    if (rc != 0) return rc;
    char *out = static_cast<char *>(mem);
    std::memcpy(out, head, (u32)n);
    if (req->body_len) std::memcpy(out + n, req->body, req->body_len);
    out[total] = '\0';
    *text = out;
    *len = total;
    return 0;
}

// The GET text of the download pipes for the address, with Accept-Encoding
// and without Range, Referer or cookie.
i32 get_text(const url_record *u, char **text, u32 *len) {
    http_get_request q{};
    q.path = u->path;
    q.host = u->host;
    q.port = u->port;
    q.user = u->user;
    q.password = u->password;
    q.start = HTTP_ALL_ONES;
    q.end = HTTP_ALL_ONES;
    q.accept_encoding = true;
    q.gateway = http_pipe_gateway_mode();
    u32 size = 0;
    *text = nullptr;
    i32 rc = http_build_get_request(text, &size, &q);
    if (rc != 0) return rc;
    *len = kx_strlen(*text);
    return 0;
}

// 0 and 4294967295 are never ids; after a wrap an id still in use is passed over.
u32 next_id() {
    do {
        if (g_counter >= 0xFFFFFFFEu) g_counter = 0;
        ++g_counter;
    } while (find_job(g_counter));
    return g_counter;
}

i32 start(const mini_http_request *req, bool post, u32 *job_id) {
    if (!g_ready) return -1;
    if (!req || !req->url || req->url_len == 0 || !req->callback || !job_id)
        return INVALID_ARGUMENT;
    void *item = nullptr;
    i32 rc = kx_slab_alloc(g_jobs, &item);
    if (rc != 0) return rc;
    auto *j = static_cast<mini_http_job *>(item);
    std::memset(j, 0, sizeof *j);
    j->request.callback = req->callback;
    rc = http_res_create(req->url, req->url_len, nullptr, 0, 1, &j->resource);
    if (rc == 0) rc = http_pipe_create(nullptr, j->resource, &j->pipe);
    if (rc != 0) {
        release(j);
        return rc;
    }
    pipe_set_dm_interface(&j->pipe->header, &g_handle);
    j->pipe->max_connect_tries = MINI_HTTP_CONNECT_RETRIES;
    char *text = nullptr;
    u32 len = 0;
    rc = post ? post_text(req, &j->resource->url, &text, &len)
              : get_text(&j->resource->url, &text, &len);
    if (rc == 0) rc = http_pipe_set_request_text(j->pipe, text, len);
    if (text) kx_free(text);
    if (rc != 0) {
        release(j);
        return rc;
    }
    u32 before = g_counter;
    j->id = next_id();
    j->pipe->job = j->id;
    // The pipe connects later, on a pass of the engine thread: the job is in
    // the map before anything of it can be reported.
    rc = http_pipe_open(j->pipe);
    range all{0, 0xFFFFFFFFu};
    if (rc == 0) rc = k_ops.change_range(&j->pipe->header, &all, 0);
    kx_pair pair{kx_u32_key(j->id), j};
    if (rc == 0) rc = kx_map_insert(&g_map, &pair);
    if (rc != 0) {
        g_counter = before;
        release(j);
        return rc;
    }
    *job_id = j->id;
    return 0;
}

} // namespace

i32 mini_http_module_init() {
    if (g_ready) return 0;
    if (!g_jobs) {
        i32 rc = kx_slab_create(sizeof(mini_http_job), 1, 0, &g_jobs);
        if (rc != 0) return rc;
    }
    kx_map_init(&g_map, kx_compare_u32_key);
    dm_interface_init(&g_handle, DM_KIND_P2SP, 0, nullptr, &k_ops);
    http_pipe_set_job_ops(&k_job_ops);
    g_counter = 0;
    g_ready = true;
    return 0;
}

i32 mini_http_module_uninit() {
    mini_http_cancel_all();
    http_pipe_set_job_ops(nullptr);
    g_ready = false;
    if (g_jobs) kx_slab_destroy(g_jobs);
    g_jobs = nullptr;
    return 0;
}

i32 mini_http_get(const mini_http_request *request, u32 *job_id) {
    return start(request, false, job_id);
}

i32 mini_http_post(const mini_http_request *request, u32 *job_id) {
    return start(request, true, job_id);
}

i32 mini_http_cancel(u32 job_id) {
    mini_http_job *j = find_job(job_id);
    if (!j) return -1;
    // Out of the map first: nothing the pipe reports while it goes finds the job.
    kx_map_erase(&g_map, kx_u32_key(job_id));
    finish(j);
    return 0;
}

void mini_http_cancel_all() {
    if (!g_ready) return;
    while (g_map.set.count > 0) {
        kx_set_node *n = g_map.set.nil.left;
        auto *j = static_cast<mini_http_job *>(static_cast<kx_pair *>(n->element)->value);
        kx_map_erase_node(&g_map, n);
        finish(j);
    }
}

void mini_http_set_counter(u32 counter) {
    g_counter = counter;
}

u32 mini_http_job_count() {
    return g_ready ? g_map.set.count : 0;
}
