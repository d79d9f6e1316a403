/*
 * Runs an HTTP download connection as a state machine held in the pipe's conn field: connect, TLS
 * handshake for https, send the request, read the reply head, then leave the body to the http_body
 * functions. Completions and the body code come back to http_pipe_proceed, which picks the next
 * step from conn. Work arrives as ranges through http_pipe_change_range, or as a prebuilt request
 * text that is sent as it stands. Every socket or TLS operation raises ops before it starts and
 * lowers it when it completes, and a running timer keeps its slot non-zero; a destroyed pipe is
 * freed only when all of these are zero. http_pipe_module_init has to come first, and every pipe
 * must be released before http_pipe_module_uninit.
 */
#include "sources/http_pipe.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/data_buffer.h"
#include "engine/dm_interface.h"
#include "sources/http_ref.h"
#include "sources/http_tls.h"

#include <atomic>
#include <cstring>

namespace {

// http_pipe_create and release both choose between slab and heap by testing this pointer, so it
// must not change while a pipe is alive.
kx_slab *g_pipes = nullptr;
std::atomic<u32> g_live{0}; // pipes created and not yet released
// Upper limit, in units, of the piece a pipe works on at a time. Set once by http_pipe_module_init
// and at least 1.
u32 g_receive_ranges = 1;
// Counts the gateway's own 403 pages in a row over all pipes together. A reply with another status
// on any pipe sets it back to 0; a 403 that is not the gateway's page leaves it as it is.
u32 g_gateway_403 = 0;
http_pipe_task_ops g_task{};
http_pipe_job_ops g_job{};

// The number travels with the timer as its device value, and on_timer reads it back from
// op->device to know which slot to clear.
enum : u32 { TIMER_RETRY = 1, TIMER_BUFFER = 2, TIMER_SIZE = 3 };

// The type tag is checked as well as null, because callers may hold a general data_pipe that was
// cast to this type.
bool is_pipe(const http_data_pipe *p) {
    return p && p->header.type == PIPE_TYPE_HTTP;
}

void try_free(http_data_pipe *p);
void send_request(http_data_pipe *p);
// The cast holds only as long as the data_pipe header is the first member of http_data_pipe.
i32 change_range_entry(data_pipe *pipe, const range *r, u32) {
    return http_pipe_change_range(reinterpret_cast<http_data_pipe *>(pipe), r);
}

// Goes by the pipe's own flag, not by whether the resource has a redirect stored, so a pipe that
// met no redirect itself starts at the original address.
url_record *target_of(http_data_pipe *p) {
    return p->redirected ? http_res_get_target(p->resource) : &p->resource->url;
}

// ---- completions ----

i32 on_timer(kx_dev_op *op, i32, i16, u32, u32) {
    // The timer carries a reference number instead of a pointer. release drops that reference, so
    // a late timer gets null here and not freed memory.
    auto *p = static_cast<http_data_pipe *>(http_ref_get(op->user));
    if (!p) return 0;
    u32 which = op->device;
    // The slot is cleared before the destroy check, because http_pipe_destroy takes a non-zero
    // slot for a running timer and would cancel it and wait again.
    if (which == TIMER_RETRY) p->retry_timer = 0;
    if (which == TIMER_BUFFER) {
        p->buffer_timer = 0;
        http_body_buffer_timer_back(p);
    }
    if (which == TIMER_SIZE) p->size_timer = 0;
    // http_pipe_destroy cancels one timer and returns. The cancellation arrives here and calls it
    // again for the next timer, until it reaches the socket and the release.
    if (p->destroy_requested) {
        http_pipe_destroy(p);
        return 0;
    }
    if (which == TIMER_RETRY) {
        p->connect_tries++;
        p->conn = CONN_IDLE;
        http_pipe_open(p);
    } else {
        http_body_on_timer(p, which);
    }
    return 0;
}

// Common end of the plain and the TLS connect. State and conn are set before the notification at
// the end, since a range assigned from inside it is sent at once only if http_pipe_change_range
// finds state 4 and CONN_CONNECTED.
void connected(http_data_pipe *p) {
    p->header.state = 4;
    p->connected = 1;
    p->header.start_tick = http_now_ms();
    p->conn = CONN_CONNECTED;
    // With nothing known about what the server holds, the pipe offers everything: unit 0 with the
    // count 0xFFFFFFFF stands for the whole file.
    if (pipe_available_range_count(&p->header) == 0) {
        range all{0, 0xFFFFFFFFu};
        pipe_add_available_range(&p->header, &all);
    }
    if (pipe_assigned_range_count(&p->header) > 0)
        send_request(p);
    else
        dm_interface_notify_range_done(&p->header);
}

// An operation came back: false when the pipe is going (destroyed, or failed by result).
bool op_back(http_data_pipe *p, i32 result) {
    p->ops--;
    // ops has to be lowered before this, or try_free would still see the operation as outstanding.
    // After a false return p may be freed, so callers must leave without touching it.
    if (p->destroy_requested) return try_free(p), false;
    if (result != 0) return http_pipe_fail(p, result), false;
    return true;
}

i32 on_tls_ready(i32 result, i32, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    if (op_back(p, result)) connected(p);
    return 0;
}

i32 on_connect(i32 result, i32, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    p->ops--;
    if (p->destroy_requested) return try_free(p), 0;
    if (result != 0) {
        http_pipe_close_socket(p);
        if (p->connect_tries < p->max_connect_tries) {
            p->conn = CONN_WAIT_RETRY;
            http_pipe_start_timer(p, TIMER_RETRY, 1000);
        } else {
            http_pipe_fail(p, result);
        }
        return 0;
    }
    url_record *u = target_of(p);
    if (u->scheme == URL_SCHEME_HTTPS) {
        i32 rc = http_tls_create(u->host, p->socket, p->job == 0, &p->tls);
        if (rc == 0) {
            // Raised before the call, so that a completion running inside it finds the operation
            // counted. A refused start takes the count back.
            p->ops++;
            rc = http_tls_handshake(p->tls, on_tls_ready, p);
            if (rc != 0) p->ops--;
        }
        if (rc != 0) http_pipe_fail(p, rc);
        return 0;
    }
    connected(p);
    return 0;
}

void handle_reply(http_data_pipe *p);

i32 on_head(i32 result, i32, char *, u32 got, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    p->ops--;
    if (p->destroy_requested) return try_free(p), 0;
    p->header.last_data_tick = (i32)http_now_ms();
    p->total += got;
    // Head bytes are no download speed: a server that answers every request
    // with a redirect or an error page must look idle to its connect manager.
    http_reply *r = &p->reply;
    // The bytes are added and parsed even when result reports a close or an error, so a head
    // completed by the last bytes is still answered. Heads may arrive in pieces; received is where
    // the next piece goes.
    r->received += got;
    // The terminator has room because http_pipe_proceed asks for at most HTTP_REPLY_BUFFER - 1 -
    // received bytes.
    r->buffer[r->received] = '\0';
    i32 rc = got > 0 ? http_parse_reply_header(r) : HTTP_ERR_HEAD_INCOMPLETE;
    if (rc == HTTP_ERR_HEAD_INCOMPLETE && result == 0) {
        // Only the terminator's byte is left, so another receive would have no room to ask for.
        if (r->received >= HTTP_REPLY_BUFFER - 1) {
            http_pipe_fail(p, HTTP_ERR_HEAD_TOO_LONG);
            return 0;
        }
        http_pipe_proceed(p);
        return 0;
    }
    if (rc == HTTP_ERR_HEAD_INCOMPLETE) {
        // The connection ended before a head: a re-sent gateway request
        // that got nothing is made again on a new connection.
        if (p->resent && r->received == 0 && result == SOCKET_CLOSED) {
            // Cleared first so that this happens once per resend: if the new connection also ends
            // without a byte, the pipe fails below.
            p->resent = 0;
            p->conn = CONN_REOPEN;
            http_pipe_proceed(p);
            return 0;
        }
        http_pipe_fail(p, result != 0 ? result : HTTP_ERR_HEAD_INCOMPLETE);
        return 0;
    }
    if (rc != 0) {
        http_pipe_fail(p, rc);
        return 0;
    }
    p->header_parsed = 1;
    handle_reply(p);
    return 0;
}

i32 on_sent(i32 result, i32, const char *, u32, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    if (!op_back(p, result)) return 0;
    p->header.last_data_tick = (i32)http_now_ms();
    p->conn = CONN_RECEIVING;
    // One connection can carry several requests, so what the last reply left is cleared before a
    // new head is read. With header_parsed at 0, http_pipe_proceed reads a head and does not
    // continue a body.
    http_reply_reset(&p->reply);
    http_body_clear(p, true);
    p->header_parsed = 0;
    char *buf = nullptr;
    i32 rc = http_reply_buffer_alloc(&buf);
    if (rc != 0) {
        http_pipe_fail(p, rc);
        return 0;
    }
    p->reply.buffer = buf;
    p->reply.buffer_size = HTTP_REPLY_BUFFER;
    buf[0] = '\0';
    http_pipe_proceed(p);
    return 0;
}

// ---- requests ----

// The request's range in bytes for the first assigned range.
i32 compute_request(http_data_pipe *p) {
    range r{0, 0};
    pipe_get_first_assigned_range(&p->header, &r);
    if (r.num == 0) return HTTP_PIPE_BAD_RANGE;
    // With 16384-byte units and a 100000-byte file, the range {2, 2} starts at 32768 and ends at
    // 65536. The range {4, 4} starts at 65536 and reaches the end of the file, so its end stays
    // open as HTTP_ALL_ONES.
    u64 unit = range_get_data_unit_size();
    u64 start = (u64)r.index * unit;
    u64 size = p->resource->file_size ? p->resource->file_size
                                      : dm_interface_get_file_size(&p->header);
    // A size of 0 means unknown, and then no start can be refused as lying past the end.
    if (size && start >= size) return HTTP_PIPE_BAD_RANGE;
    u64 bytes = range_byte_length(&r, size);
    bool whole = r.index == 0 && r.num == 0xFFFFFFFFu;
    u64 end = (whole || size == 0 || start + bytes >= size) ? HTTP_ALL_ONES : start + bytes;
    // A server without range support sends everything anyway, so no end is named; expected still
    // holds the length of the assigned range.
    if (!p->resource->accepts_ranges) end = HTTP_ALL_ONES;
    p->received = 0;
    p->range_requested = 0;
    p->expected = bytes;
    // Through the gateway even an open end is capped. By default that is 18 units: with 16384-byte
    // units, a request from 0 for a 1000000-byte file ends at 294912, and expected is cut to the
    // same length.
    if (http_pipe_gateway_mode()) {
        i32 max = 18;
        kx_cfg_get_int("system.max_cmwap_range", &max);
        u64 cap = unit * (u64)(max > 0 ? max : 1);
        if (end == HTTP_ALL_ONES || end - start > cap) {
            end = start + cap;
            if (size && end > size) end = size;
        }
        if (p->expected > end - start) p->expected = end - start;
    }
    p->request_start = start;
    p->request_end = end;
    // Must follow the assignment of request_end, because http_pipe_take_current clips the range to
    // it.
    http_pipe_take_current(p, &r);
    return 0;
}

// The prebuilt text aimed at a new target: request target and host line
// replaced, cookie lines dropped when the host changes.
i32 rebuild_prebuilt(http_data_pipe *p, const url_record *from, const url_record *to) {
    const char *text = p->request;
    // The first line must have two spaces before its line break, as in "GET /a HTTP/1.1". The text
    // before the first is kept as the method; the second is only looked for to check the form,
    // since http_write_request_line writes the whole line anew.
    const char *sp1 = std::strchr(text, ' ');
    const char *line_end = std::strstr(text, "\r\n");
    if (!sp1 || !line_end) return HTTP_RES_BAD_LOCATION;
    const char *sp2 = sp1 + 1;
    while (sp2 < line_end && *sp2 != ' ') ++sp2;
    if (sp2 >= line_end) return HTTP_RES_BAD_LOCATION;
    char hostport[160];
    if (to->port == 80)
        kx_snprintf(hostport, sizeof hostport, "%s", to->host);
    else
        kx_snprintf(hostport, sizeof hostport, "%s:%u", to->host, to->port);
    bool gateway = http_pipe_gateway_mode();
    // The Cookie line goes by the host alone, as cookies are not kept apart by port. The
    // Authorization line needs the same port too.
    bool same_host = kx_stricmp(from->host, to->host) == 0;
    // Credentials belong to the server they were given for: another host or
    // another port does not get them.
    bool same_server = same_host && from->port == to->port;
    char method[16];
    if (sp1 - text >= (long)sizeof method) return HTTP_RES_BAD_LOCATION;
    kx_snprintf(method, sizeof method, "%.*s", (int)(sp1 - text), text);
    char prefix[sizeof hostport + 8] = "";
    if (gateway) kx_snprintf(prefix, sizeof prefix, "http://%s", hostport);
    // The old text plus the new path, with 1024 bytes to spare for a longer host, which can appear
    // in the request line and in two header lines.
    u32 size = p->request_len + 1024 + kx_strlen(to->path);
    void *mem = nullptr;
    i32 rc = kx_malloc(size, &mem);
    if (rc != 0) return rc;
    char *out = static_cast<char *>(mem);
    u32 n = 0;
    rc = http_write_request_line(out, size, method, prefix, to->path, kx_strlen(to->path), &n);
    if (rc != 0) {
        kx_free(out);
        return rc;
    }
    const char *line = line_end + 2;
    const char *end = text + p->request_len;
    // Header lines up to the empty one; what follows it (a POST's body, any
    // bytes) is carried over by length.
    while (line < end && *line && !(line[0] == '\r' && line[1] == '\n') && n < size) {
        const char *e = std::strstr(line, "\r\n");
        u32 len = e ? (u32)(e - line) + 2 : kx_strlen(line);
        if (strncasecmp(line, "Host:", 5) == 0)
            n += (u32)kx_snprintf(out + n, size - n, "Host: %s\r\n", hostport);
        else if (strncasecmp(line, "X-Online-Host:", 14) == 0)
            n += (u32)kx_snprintf(out + n, size - n, "X-Online-Host: %s\r\n", hostport);
        else if (!(strncasecmp(line, "Cookie:", 7) == 0 && !same_host) &&
                 !(strncasecmp(line, "Authorization:", 14) == 0 && !same_server))
            n += (u32)kx_snprintf(out + n, size - n, "%.*s", (int)len, line);
        line += len;
    }
    // The loop stops on the empty line without copying it, so the rest includes the blank line
    // that ends the head as well as any body.
    u32 rest = line < end ? (u32)(end - line) : 0;
    // n + rest must stay below size, as the terminator is written at out[n].
    if (n + rest >= size) {
        kx_free(out);
        return HTTP_RES_BAD_LOCATION;
    }
    std::memcpy(out + n, line, rest);
    n += rest;
    out[n] = '\0';
    // The old text is freed last: line and end point into it until the copy is done, and every
    // failure above leaves the pipe with its old request intact.
    kx_free(p->request);
    p->request = out;
    p->request_size = size;
    p->request_len = n;
    return 0;
}

void send_request(http_data_pipe *p) {
    // conn goes to CONN_IDLE so that http_pipe_open accepts the pipe. Once the connection stands,
    // connected comes back here while a range is still assigned.
    if (!p->connected) {
        p->conn = CONN_IDLE;
        http_pipe_open(p);
        return;
    }
    i32 rc = 0;
    if (p->prebuilt) {
        // The given text has no path to convert, so the modes count as used up and a 404 makes
        // not_found fail at once.
        p->path_mode = URL_MODE_EXHAUSTED;
        if (p->path_retry) return http_pipe_fail(p, 400);
        p->received = 0;
        p->expected = HTTP_ALL_ONES;
        p->request_start = 0;
        p->request_end = HTTP_ALL_ONES;
        p->range_requested = 0;
        range first{0, 0};
        pipe_get_first_assigned_range(&p->header, &first);
        http_pipe_take_current(p, &first);
    } else {
        rc = compute_request(p);
        if (rc != 0) return http_pipe_fail(p, rc);
        url_record *u = target_of(p);
        char path[URL_TEXT_MAX * 2];
        kx_snprintf(path, sizeof path, "%s", u->path);
        // Set by not_found: the path goes out again in the next spelling. path_mode remembers the
        // last one tried, so repeated 404s walk through the modes one after another.
        if (p->path_retry) {
            p->path_retry = 0;
            i32 mode = (i32)p->path_mode;
            rc = url_convert_next_mode(u->path, kx_strlen(u->path), path, sizeof path, &mode);
            p->path_mode = (u32)mode;
            if (rc != 0) {
                // No spelling is left. Only a request from byte 0 gets one last attempt with the
                // path unconverted; marking it exhausted makes the next 404 final.
                if (p->request_start != 0) return http_pipe_fail(p, HTTP_PIPE_NOT_FOUND);
                kx_snprintf(path, sizeof path, "%s", u->path);
                p->path_mode = URL_MODE_EXHAUSTED;
            }
        } else if (!p->redirected && p->resource->path_mode >= 1 && p->resource->path_mode <= 8) {
            // A spelling that already worked for this resource is used right away. It was learnt
            // from the resource's own path, so it is not applied to a redirect's target.
            if (url_convert_by_mode(u->path, kx_strlen(u->path), path, sizeof path,
                                    (i32)p->resource->path_mode) == 0)
                p->path_mode = p->resource->path_mode;
        }
        // Checked after conversion, since converting can lengthen the path. The longest one let
        // through has 511 characters.
        if (kx_strlen(path) >= 512) return http_pipe_fail(p, HTTP_ERR_PATH_TOO_LONG);
        http_get_request q{};
        q.path = path;
        q.referer = http_res_get_referer(p->resource);
        q.host = u->host;
        q.port = u->port;
        q.user = u->user;
        q.password = u->password;
        q.extra = http_res_cookie_for(p->resource, u->host);
        q.start = p->request_start;
        q.end = p->request_end;
        // A request for the whole file passes HTTP_ALL_ONES as its start in place of 0; the last
        // attempt, marked URL_MODE_EXHAUSTED, keeps the 0.
        if (q.start == 0 && q.end == HTTP_ALL_ONES && p->path_mode != URL_MODE_EXHAUSTED)
            q.start = HTTP_ALL_ONES;
        q.accept_encoding = p->job != 0;
        q.gateway = http_pipe_gateway_mode();
        rc = http_build_get_request(&p->request, &p->request_size, &q);
        if (rc != 0) return http_pipe_fail(p, rc);
        p->request_len = kx_strlen(p->request);
    }
    // Set before the send so that on_sent, whenever it runs, has the last word when it moves conn
    // to CONN_RECEIVING.
    p->conn = CONN_SENDING;
    p->header.last_data_tick = (i32)http_now_ms();
    p->ops++;
    if (p->tls)
        rc = http_tls_send(p->tls, p->request, p->request_len, on_sent, p);
    else if (p->job == 0)
        rc = kx_socket_send(p->socket, p->request, p->request_len, on_sent, p);
    else
        rc = kx_socket_send_now(p->socket, p->request, p->request_len, on_sent, p);
    if (rc != 0) {
        p->ops--;
        http_pipe_fail(p, rc);
    }
}

// ---- replies ----

void leave_reply(http_data_pipe *p) {
    http_reply_reset(&p->reply);
    http_body_clear(p, true);
    p->header_parsed = 0;
}

void follow_redirect(http_data_pipe *p) {
    http_reply *r = &p->reply;
    // Counted before the comparison: HTTP_PIPE_MAX_REDIRECTS hops are followed and the next one
    // fails. success_reply sets the count back to 0 once a reply is accepted.
    if (++p->redirects > HTTP_PIPE_MAX_REDIRECTS)
        return http_pipe_fail(p, HTTP_PIPE_TOO_MANY_REDIRECTS);
    if (!r->location || r->location_len == 0) return http_pipe_fail(p, HTTP_RES_BAD_LOCATION);
    // This pipe cannot speak FTP, so the address is offered to the task as a new resource. The
    // error used here also makes http_pipe_fail mark the HTTP resource as abandoned.
    if (r->location_len >= 6 && kx_strncmp(r->location, "ftp://", 6) == 0) {
        if (http_pipe_task(p)->add_server_resource)
            http_pipe_task(p)->add_server_resource(&p->header, r->location, r->location_len,
                                       http_res_get_referer(p->resource), p->resource->origin);
        return http_pipe_fail(p, HTTP_PIPE_REDIRECT_TO_FTP);
    }
    // The reply's cookie belongs to the host that sent it, which is the
    // target before the redirect moves on.
    if (r->cookie && r->cookie_len > 0) http_res_set_cookie(p->resource, r->cookie, r->cookie_len);
    // A copy, because http_res_set_redirect replaces the target that target_of may be pointing to,
    // and rebuild_prebuilt has to compare the old host with the new one.
    url_record before;
    http_url_copy(&before, target_of(p));
    i32 rc = http_res_set_redirect(p->resource, r->location, r->location_len);
    if (rc != 0) return http_pipe_fail(p, rc);
    url_record *to = http_res_get_target(p->resource);
    if (to->scheme != URL_SCHEME_HTTP && to->scheme != URL_SCHEME_HTTPS)
        return http_pipe_fail(p, HTTP_RES_BAD_LOCATION);
    if (p->prebuilt) {
        if (!to->known_ext && !to->has_query) return http_pipe_fail(p, HTTP_RES_BAD_LOCATION);
        rc = rebuild_prebuilt(p, &before, to);
        if (rc != 0) return http_pipe_fail(p, rc);
    }
    // Comes after the cookie and the location have been used, as both are read from the reply that
    // is cleared here.
    leave_reply(p);
    // This flag with CONN_IDLE makes http_pipe_proceed close the connection and open one to the
    // new target, even when the host is the same.
    p->redirected = 1;
    p->conn = CONN_IDLE;
    http_pipe_proceed(p);
}

void not_found(http_data_pipe *p) {
    const url_record *own = &p->resource->url;
    // Another spelling is worth trying only if the directory or file name has a charset noted, no
    // working mode is known for the resource yet, and the modes are not used up.
    if ((own->dir_charset == 0 && own->file_charset == 0) ||
        (p->resource->path_mode >= 1 && p->resource->path_mode <= 8) ||
        p->path_mode == URL_MODE_EXHAUSTED)
        return http_pipe_fail(p, HTTP_PIPE_NOT_FOUND);
    // Back to the resource's own address, since the other spellings are made from its path and not
    // from the redirect's target.
    http_res_clear_redirect(p->resource);
    p->redirected = 0;
    p->path_retry = 1;
    leave_reply(p);
    p->conn = CONN_IDLE;
    http_pipe_proceed(p);
}

void success_reply(http_data_pipe *p) {
    http_reply *r = &p->reply;
    http_resource *res = p->resource;
    if (http_pipe_gateway_mode() && r->wap_content) {
        // The gateway's own page: the same request again on this connection.
        leave_reply(p);
        // http_pipe_proceed looks at this flag before conn, which is still CONN_RECEIVING here.
        // resent stays set so that on_head can tell an empty answer to the repeat from an ordinary
        // failure.
        p->gateway_resend = 1;
        p->resent = 1;
        http_pipe_proceed(p);
        return;
    }
    p->resent = 0;
    // A web page where a file was expected is probably an error page. After a redirect it counts
    // as not found, with a Location it is followed, and otherwise it is accepted as the content.
    if (!r->not_html && http_pipe_binary_expected(p)) {
        if (p->redirected) return not_found(p);
        if (r->location) return follow_redirect(p);
    }
    p->redirects = 0;
    if (p->path_mode >= 1 && p->path_mode <= 8 && res->path_mode == 0 && !p->redirected)
        res->path_mode = p->path_mode;
    if (r->file_name && r->file_name_len > 0)
        http_res_set_name_hint(res, r->file_name, r->file_name_len);
    // Recorded on the resource as well as the pipe: from now on compute_request names no end of
    // its own and http_pipe_change_range only reads on or starts over.
    if (!r->accept_ranges) {
        res->accepts_ranges = 0;
        p->header.range_support = 0;
    }
    // Makes http_pipe_proceed open a new connection for the next request to this resource.
    if (!r->keep_alive) res->keep_alive = 0;
    // A 200 to a request that did not start at byte 0 carries the file from
    // its start, whatever length it names: never at the range's offset.
    if (r->status == 200 && p->request_start > 0 && !p->prebuilt) {
        res->accepts_ranges = 0;
        p->header.range_support = 0;
        return http_pipe_fail(p, HTTP_PIPE_RANGES_IGNORED);
    }
    // A part that starts elsewhere than asked would land at the wrong offset.
    if (r->status == 206 && r->has_range_start && r->range_start != p->request_start &&
        !p->prebuilt)
        return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
    // A part that does not say where it starts, to a request that did not
    // start at byte 0, may well be the file from its start: such a server
    // counts as one that ignores ranges.
    if (r->status == 206 && !r->has_range_start && p->request_start > 0 && !p->prebuilt) {
        res->accepts_ranges = 0;
        p->header.range_support = 0;
        return http_pipe_fail(p, HTTP_PIPE_RANGES_IGNORED);
    }
    if (!http_body_note_version(p)) return;
    http_body_start(p);
}

void handle_reply(http_data_pipe *p) {
    http_reply *r = &p->reply;
    bool wap403 = r->status == 403 && http_pipe_gateway_mode() && r->wap_content;
    if (r->status != 403) g_gateway_403 = 0;
    switch (r->status) {
    case 200:
    case 206: return success_reply(p);
    case 202: return http_pipe_fail(p, 202);
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return follow_redirect(p);
    case 304: return http_pipe_fail(p, HTTP_PIPE_NOT_MODIFIED);
    case 400:
    case 404: return not_found(p);
    case 403:
        if (wap403) {
            // The test comes before the increment. With a limit of 2, three such pages in a row
            // bring the count to 3, and the fourth raises the error and starts the count again.
            if (g_gateway_403 > HTTP_PIPE_GATEWAY_403_LIMIT) {
                g_gateway_403 = 0;
                kx_frame_set_error(HTTP_PIPE_GATEWAY_UNUSABLE);
            } else {
                g_gateway_403++;
            }
        }
        return http_pipe_fail(p, 403);
    case 407: return http_pipe_fail(p, HTTP_PIPE_PROXY_AUTH);
    case 416: return http_pipe_fail(p, HTTP_PIPE_BAD_REQUEST_RANGE);
    case 502:
    case 503: return http_pipe_fail(p, HTTP_PIPE_SERVER_BUSY);
    default: return http_pipe_fail(p, r->status);
    }
}

// ---- lifecycle ----

void release(http_data_pipe *p) {
    http_pipe_close_socket(p);
    if (p->held_dm) p->header.dm = p->held_dm; // a held buffer goes back where it came from
    pipe_uninit(&p->header);
    http_body_clear(p, false);
    http_reply_reset(&p->reply);
    if (p->request) kx_free(p->request);
    // Dropped before the memory is given back, so that on_timer can no longer reach the pipe
    // through its reference.
    http_ref_drop(p->ref);
    if (g_pipes)
        kx_slab_free(g_pipes, p);
    else
        kx_free(p);
    // Pairs with the acquire load in http_pipe_live_count: a thread that reads 0 there also sees
    // the frees above as done.
    g_live.fetch_sub(1, std::memory_order_release);
}

// Frees a destroyed pipe once nothing of it is outstanding.
void try_free(http_data_pipe *p) {
    // Called by completions of socket and TLS operations. While a timer slot is set it does
    // nothing; on_timer clears the slot and goes on through http_pipe_destroy instead.
    if (p->ops > 0 || p->retry_timer || p->buffer_timer || p->size_timer) return;
    release(p);
}

} // namespace

void http_pipe_set_task_ops(const http_pipe_task_ops *ops) {
    // The table is copied, so the caller need not keep it. Null empties it, which is why each
    // operation is tested before it is called.
    g_task = ops ? *ops : http_pipe_task_ops{};
}
const http_pipe_task_ops *http_pipe_task(const http_data_pipe *p) {
    // A job's pipe has no task: the task operations would take its data
    // interface for a connect manager's.
    static const http_pipe_task_ops none{};
    return p && p->job ? &none : &g_task;
}

void http_pipe_set_job_ops(const http_pipe_job_ops *ops) {
    g_job = ops ? *ops : http_pipe_job_ops{};
}
const http_pipe_job_ops *http_pipe_job() {
    return &g_job;
}

i32 http_pipe_module_init() {
    i32 rc = http_res_pool_create();
    if (rc == 0) rc = http_reply_pool_create();
    if (rc == 0 && !g_pipes) rc = kx_slab_create(sizeof(http_data_pipe), 16, 0, &g_pipes);
    if (rc == 0) rc = http_tls_module_init();
    // The first failure undoes everything, so http_pipe_module_uninit must cope with steps that
    // were not reached.
    if (rc != 0) {
        http_pipe_module_uninit();
        return rc;
    }
    // Units per hand-over, and so per data buffer and per body receive: by
    // default the largest data buffer there is. One 16 KiB unit per receive
    // costs about 2.8 s of CPU per GiB on loopback, five (80 KiB) about 0.8 s.
    i32 max_block = 5;
    kx_cfg_get_int("data_buffer.max_block", &max_block);
    if (max_block < 1) max_block = 1;
    i32 n = max_block;
    kx_cfg_get_int("http_data_pipe.receive_ranges_number", &n);
    // Kept between 1 and max_block: with max_block at 5, a configured 8 becomes 5 and a 0 becomes
    // 1.
    g_receive_ranges = n < 1 ? 1 : n > max_block ? (u32)max_block : (u32)n;
    g_gateway_403 = 0;
    dm_interface_register_change_range(PIPE_TYPE_HTTP, change_range_entry);
    data_buffer_add_waker(http_body_buffers_back);
    return 0;
}

i32 http_pipe_module_uninit() {
    // The hooks go first, so that neither a returning buffer nor a range change can enter this
    // code while the pools are being taken down.
    data_buffer_remove_waker(http_body_buffers_back);
    dm_interface_register_change_range(PIPE_TYPE_HTTP, nullptr);
    http_tls_module_uninit();
    if (g_pipes) kx_slab_destroy(g_pipes);
    g_pipes = nullptr;
    http_reply_pool_destroy();
    http_res_pool_destroy();
    return 0;
}

range http_pipe_take_current(http_data_pipe *p, const range *first) {
    range cur{first->index, first->num < g_receive_ranges ? first->num : g_receive_ranges};
    // Never past the request's end: what the response carries is read on it.
    u64 unit = range_get_data_unit_size();
    u64 start = (u64)cur.index * unit;
    if (p->request_end != HTTP_ALL_ONES && start < p->request_end) {
        // Rounded up so that a partly covered last unit counts. With 16384-byte units, a request
        // end of 40000 and a start at unit 1, 23616 bytes are left, which gives 2 units.
        u64 left = (p->request_end - start + unit - 1) / unit;
        if (cur.num > left) cur.num = (u32)left;
    }
    pipe_set_current_range(&p->header, &cur);
    return cur;
}

u32 http_pipe_live_count() {
    return g_live.load(std::memory_order_acquire);
}

u32 http_pipe_receive_ranges_number() {
    return g_receive_ranges;
}
u32 http_pipe_gateway_403_count() {
    return g_gateway_403;
}

// The 32-bit count wraps after about 49.7 days, so times should be compared by their unsigned
// difference.
u32 http_now_ms() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return ms;
}

bool http_pipe_gateway_mode() {
    return (kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT) != 0;
}

i32 http_pipe_create(void *owner, http_resource *res, http_data_pipe **out) {
    if (!out) return INVALID_ARGUMENT;
    // The caller must pass a pointer already set to null. It is written only on success, so an
    // existing pipe cannot be overwritten and lost.
    if (*out) return HTTP_PIPE_OUT_NOT_EMPTY;
    if (!res) return HTTP_PIPE_NO_RESOURCE;
    if (res->header.type != RESOURCE_TYPE_HTTP) return HTTP_PIPE_NOT_HTTP_RESOURCE;
    if (!res->url.host[0] ||
        (res->url.scheme != URL_SCHEME_HTTP && res->url.scheme != URL_SCHEME_HTTPS))
        return HTTP_RES_BAD_ADDRESS;
    void *item = nullptr;
    i32 rc = g_pipes ? kx_slab_alloc(g_pipes, &item) : kx_malloc(sizeof(http_data_pipe), &item);
    if (rc != 0) return rc;
    auto *p = static_cast<http_data_pipe *>(item);
    // Zero means no operation, no running timer and no flag set. The lines below give the
    // remaining fields their starting values.
    std::memset(p, 0, sizeof *p);
    pipe_init(&p->header, PIPE_TYPE_HTTP, &res->header, owner);
    p->resource = res;
    kx_speed_meter_init(&p->meter);
    http_reply_reset(&p->reply);
    p->conn = CONN_IDLE;
    p->socket = KX_SOCKET_NONE;
    p->request_end = HTTP_ALL_ONES;
    p->ref = http_ref_add(p);
    g_live.fetch_add(1, std::memory_order_release);
    *out = p;
    return 0;
}

i32 http_pipe_set_request_text(http_data_pipe *p, const char *text, u32 len) {
    if (!is_pipe(p)) return HTTP_PIPE_WRONG_PIPE;
    if (p->destroy_requested) return HTTP_PIPE_DESTROYING;
    if (!text) return INVALID_ARGUMENT;
    // The buffer is reused if the text and its terminator fit. Otherwise the new one is allocated
    // before the old is freed, so running out of memory leaves the former request in place.
    if (!p->request || p->request_size < len + 1) {
        u32 size = len + 1 < HTTP_REQUEST_MIN ? HTTP_REQUEST_MIN : len + 1;
        void *mem = nullptr;
        i32 rc = kx_malloc(size, &mem);
        if (rc != 0) return rc;
        if (p->request) kx_free(p->request);
        p->request = static_cast<char *>(mem);
        p->request_size = size;
    }
    std::memcpy(p->request, text, len);
    p->request[len] = '\0';
    p->request_len = len;
    p->prebuilt = 1;
    return 0;
}

i32 http_pipe_open(http_data_pipe *p) {
    if (!is_pipe(p)) return HTTP_PIPE_WRONG_PIPE;
    if (p->destroy_requested) return HTTP_PIPE_DESTROYING;
    // State 0 is a pipe never connected, and 4 one that was connected before and needs a new
    // connection. The old socket must have been closed, as that is what clears connected.
    if ((p->header.state != 0 && p->header.state != 4) ||
        (p->conn != CONN_IDLE && p->conn != CONN_NEXT_REQUEST && p->conn != CONN_RANGE_DONE) ||
        p->connected)
        return HTTP_PIPE_BAD_STATE;
    url_record *u = target_of(p);
    if (u->scheme == URL_SCHEME_HTTPS && http_pipe_gateway_mode()) {
        http_pipe_fail(p, HTTP_PIPE_HTTPS_THROUGH_GATEWAY);
        return HTTP_PIPE_HTTPS_THROUGH_GATEWAY;
    }
    i32 rc = kx_socket_create(&p->socket, KX_SOCK_STREAM);
    if (rc != 0) {
        http_pipe_fail(p, rc);
        return rc;
    }
    p->header.last_data_tick = -1;
    p->header.state = 1;
    p->conn = CONN_CONNECTING;
    p->ops++;
    rc = kx_socket_connect_host(p->socket, u->host, (u16)u->port, on_connect, p);
    if (rc != 0) {
        // The connect did not start, so its count is taken back here. The socket stays with the
        // pipe until it is closed, at the latest in release.
        p->ops--;
        http_pipe_fail(p, rc);
    }
    return rc;
}

i32 http_pipe_change_range(http_data_pipe *p, const range *r) {
    if (!is_pipe(p)) return HTTP_PIPE_WRONG_PIPE;
    if (p->destroy_requested) return HTTP_PIPE_DESTROYING;
    if (!r || r->num == 0) return HTTP_PIPE_BAD_RANGE;
    if (p->conn == CONN_FAILED || p->header.state == 5) return HTTP_PIPE_FAILED_STATE;
    range take = *r;
    if (!p->resource->accepts_ranges) {
        // Only the current stream can be read on: from where it stands, or from the start.
        range cur{0, 0};
        pipe_get_dispatch_range(&p->header, &cur);
        u64 unit = range_get_data_unit_size();
        u64 req_end_unit = p->request_end == HTTP_ALL_ONES ? HTTP_ALL_ONES
                                                           : (p->request_end + unit - 1) / unit;
        bool streaming = p->conn == CONN_RECEIVING && cur.num > 0;
        // With the stream at unit 10, a request for {12, 4} becomes {10, 6}, reading through units
        // 10 and 11 on the way. A request for {3, 2} lies behind the stream and becomes {0, 5},
        // from the start of the file.
        if (!streaming || r->index < cur.index || (u64)r->index >= req_end_unit)
            take = range{0, (u32)(range_end(r) > 0xFFFFFFFFu ? 0xFFFFFFFFu : range_end(r))};
        else
            take = range{cur.index, (u32)(range_end(r) - cur.index)};
    }
    // The new range replaces what was assigned before; it is not added to it.
    pipe_clear_assigned_ranges(&p->header);
    pipe_add_assigned_range(&p->header, &take);
    p->range_requested = 1;
    // While the pipe waits for a buffer or the file size, the range is only recorded. The same
    // holds while a reply is being received: nothing is sent then, and range_requested marks the
    // change.
    if (p->waiting_buffer || p->waiting_size) return 0;
    if (p->header.state == 4 && (p->conn == CONN_CONNECTED || p->conn == CONN_RANGE_DONE)) {
        send_request(p);
    } else if ((p->header.state == 0 || p->header.state == 4) && p->conn == CONN_IDLE) {
        http_pipe_open(p);
    }
    return 0;
}

void http_pipe_update_speed(http_data_pipe *p) {
    if (!is_pipe(p)) return;
    u32 rate = 0;
    kx_speed_meter_get(&p->meter, &rate);
    p->header.speed = rate;
    if (rate > p->header.max_speed) p->header.max_speed = rate;
}

i32 http_pipe_destroy(http_data_pipe *p) {
    if (!is_pipe(p)) return HTTP_PIPE_WRONG_PIPE;
    p->destroy_requested = 1;
    p->range_requested = 0;
    p->redirected = 0;
    // The interface is copied into the pipe and detached from the header, so late completions no
    // longer reach the owner through it, while release can still hand buffers back. On repeated
    // rounds dm is already null, so the copy is kept.
    if (p->header.dm) {
        p->held_copy = *p->header.dm;
        p->held_dm = &p->held_copy;
    }
    p->header.dm = nullptr;
    // One timer per round: the rest happens when it reports its cancellation.
    if (p->retry_timer) return kx_timer_cancel(p->retry_timer), 0;
    if (p->buffer_timer) return kx_timer_cancel(p->buffer_timer), 0;
    if (p->size_timer) return kx_timer_cancel(p->size_timer), 0;
    if (p->ops > 0) {
        // The cancelled operation still completes, and its callback then frees the pipe through
        // try_free.
        if (p->socket != KX_SOCKET_NONE) kx_socket_cancel(p->socket, KX_DEV_TCP);
        return 0;
    }
    release(p);
    return 0;
}

void http_pipe_fail(http_data_pipe *p, i32 error) {
    http_resource *res = p->resource;
    p->last_error = error;
    resource_set_last_error(&res->header, error);
    if (error == HTTP_ERR_REPLY_MISFIT || error == HTTP_PIPE_REDIRECT_TO_FTP)
        res->header.use_state = RESOURCE_STATE_ABANDONED;
    // The current attempt counts as well: with max_retries at 3, a retry_count of 2 already
    // reports the origin as exhausted.
    if (res->origin && res->header.retry_count + 1 >= res->header.max_retries &&
        http_pipe_task(p)->origin_exhausted)
        http_pipe_task(p)->origin_exhausted(&p->header);
    // Read before conn is overwritten. The pipe can fail more than once, but its job hears of it
    // only the first time.
    bool first = p->conn != CONN_FAILED;
    p->header.state = 5;
    p->conn = CONN_FAILED;
    // Last, so that nothing here touches p after the job has been told. Failing neither frees the
    // pipe nor closes its socket; that is left to http_pipe_destroy.
    if (first && p->job && !p->destroy_requested && g_job.failed) g_job.failed(p, error);
}

void http_pipe_close_socket(http_data_pipe *p) {
    // The TLS session goes before the socket it runs over.
    http_tls_destroy(&p->tls);
    if (p->socket != KX_SOCKET_NONE) kx_socket_close(p->socket);
    p->socket = KX_SOCKET_NONE;
    p->connected = 0;
}

i32 http_pipe_recv(http_data_pipe *p, char *buf, u32 len, u32 some,
                   i32 (*cb)(i32, i32, char *, u32, void *)) {
    p->ops++;
    i32 rc;
    if (p->tls) {
        rc = http_tls_recv(p->tls, buf, len, some, cb, p);
    } else if (p->job == 0) {
        rc = kx_socket_recv_limited(p->socket, buf, len, cb, p, some);
    } else {
        // The posted form reports its own failure through the callback.
        return kx_socket_post_recv(p->socket, buf, len, cb, p, some), 0;
    }
    // A non-zero return means the pipe has failed already, so callers need not report the error
    // again.
    if (rc != 0) {
        p->ops--;
        http_pipe_fail(p, rc);
    }
    return rc;
}

i32 http_pipe_start_timer(http_data_pipe *p, u32 which, u32 ms) {
    u32 *slot = which == TIMER_RETRY ? &p->retry_timer
                : which == TIMER_BUFFER ? &p->buffer_timer
                                        : &p->size_timer;
    // Passes the reference, not p, and hands over the slot so that it holds the timer's id;
    // http_pipe_destroy and try_free rely on it to see that the timer is running.
    i32 rc = kx_timer_start(on_timer, 1, ms, which, p->ref, slot);
    if (rc != 0) http_pipe_fail(p, rc);
    return rc;
}

void http_pipe_proceed(http_data_pipe *p) {
    if (p->destroy_requested || p->conn == CONN_FAILED) return;
    if (p->gateway_resend) {
        p->gateway_resend = 0;
        p->conn = CONN_CONNECTED;
        // The same text again: the request's range was computed already.
        p->ops++;
        i32 rc = p->tls ? http_tls_send(p->tls, p->request, p->request_len, on_sent, p)
                        : kx_socket_send(p->socket, p->request, p->request_len, on_sent, p);
        if (rc != 0) {
            p->ops--;
            http_pipe_fail(p, rc);
        }
        return;
    }
    switch (p->conn) {
    case CONN_RECEIVING:
        if (!p->header_parsed) {
            http_reply *r = &p->reply;
            // Compacting comes first, because the receive address and the room left are worked out
            // from the buffer's state after it.
            http_compact_header_buffer(r);
            http_pipe_recv(p, r->buffer + r->received, HTTP_REPLY_BUFFER - 1 - r->received, 1,
                           on_head);
        } else {
            http_body_continue(p);
        }
        return;
    case CONN_NEXT_REQUEST:
        // Through the gateway every request asked for "Connection: close";
        // a body not read to its end would be taken for the next reply.
        if (p->connected && p->resource->keep_alive && !http_pipe_gateway_mode() &&
            http_body_fully_read(p)) {
            send_request(p);
        } else {
            http_pipe_close_socket(p);
            p->conn = CONN_IDLE;
            http_pipe_open(p);
        }
        return;
    case CONN_REOPEN:
        http_pipe_close_socket(p);
        p->conn = CONN_IDLE;
        // With neither an assigned range nor a prebuilt text, a new connection would have nothing
        // to ask for.
        if (pipe_assigned_range_count(&p->header) == 0 && !p->prebuilt)
            return http_pipe_fail(p, HTTP_ERR_HEAD_TOO_LONG);
        http_pipe_open(p);
        return;
    case CONN_IDLE:
        // An idle pipe moves by itself only for a redirect or another path spelling. Otherwise it
        // waits for http_pipe_change_range or http_pipe_open.
        if (p->path_retry || p->redirected) {
            http_pipe_close_socket(p);
            http_pipe_open(p);
        }
        return;
    default: return;
    }
}

bool http_pipe_binary_expected(http_data_pipe *p) {
    // The owner's answer decides: 1 is yes and 2 is no. For other values the reply's type and the
    // extensions of the original and redirected addresses are used.
    i32 type = pipe_di_slot10(&p->header);
    if (type == 1) return true;
    if (type == 2) return false;
    url_record *redirect = http_res_get_redirect(p->resource);
    return p->reply.not_html || p->resource->url.known_ext || (redirect && redirect->known_ext);
}

bool http_pipe_is_html_page(const char *data, u32 len) {
    // The shortest mark is 14 characters long. Only the first 254 bytes are searched, and case
    // matters, so a page that begins with "<!doctype html" is not recognised.
    if (!data || len <= 14) return false;
    if (len > 254) len = 254;
    static const char *const marks[] = {"<!DOCTYPE HTML", "<!DOCTYPE html",
                                        "<html>\r\n<head>\r\n"};
    for (const char *m : marks)
        if (memmem(data, len, m, std::strlen(m))) return true;
    return false;
}
