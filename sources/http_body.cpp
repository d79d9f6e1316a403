// The body half of the HTTP data pipe: data buffers lent by the task, the
// chunked decoder, bodies without a length, the HTML-page check, file-size
// reports and the hand-over of data with the choice of what comes next.
#include "base/kx_mem.h"
#include "base/kx_socket.h"
#include "base/kx_speed_limit.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/dm_interface.h"
#include "sources/http_pipe.h"

#include <cstring>

namespace {

enum : u32 { TIMER_BUFFER = 2, TIMER_SIZE = 3 };
enum : u32 { THEN_LENGTHS = 1, THEN_TOTAL = 2, THEN_RANGE_DONE = 3 };

u64 task_size(http_data_pipe *p) {
    return dm_interface_get_file_size(&p->header);
}

// The size of the file this reply was cut from: its Content-Range total, or
// the length of a whole-file 200; 0 when the reply does not tell.
u64 reply_file_size(const http_data_pipe *p) {
    const http_reply *r = &p->reply;
    if (r->has_instance_length) return r->instance_length;
    if (r->status == 200 && r->has_content_length && !r->chunked && p->request_start == 0)
        return r->content_length;
    return 0;
}

// True when the file changed size or version since this reply began
// (another pipe told the task): its bytes belong to the old file and must
// not be written.
bool reply_is_stale(http_data_pipe *p) {
    if (p->job) return false;
    if (p->reply_version != p->resource->version) return true;
    u64 told = reply_file_size(p), now = task_size(p);
    return told && now && told != now;
}

// A text's hash, never 0 (0 stands for no text).
u64 text_hash(const char *text, u32 len) {
    if (!text || len == 0) return 0;
    u64 h = 14695981039346656037ull;
    for (u32 i = 0; i < len; ++i)
        h = (h ^ (u8)text[i]) * 1099511628211ull;
    return h | 1;
}

u64 min64(u64 a, u64 b) {
    return a < b ? a : b;
}

void hand_over(http_data_pipe *p, bool ended);
void range_done_step(http_data_pipe *p, bool had_next, u64 pos);
void start_from(http_data_pipe *p, u32 stage);

// Offers the size to the task: 0 taken, 1 waiting for it to be taken, else failed.
i32 offer_size(http_data_pipe *p, u64 size) {
    u64 known = task_size(p);
    if (known > 10240 && size < 1024) return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT), -1;
    i32 rc = dm_interface_set_file_size(&p->header, size);
    if (rc == 0) return 0;
    if (rc == DM_SIZE_NOT_YET) {
        p->waiting_size = 1;
        p->size_offer = size;
        return http_pipe_start_timer(p, TIMER_SIZE, 1000) == 0 ? 1 : -1;
    }
    http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
    return -1;
}

// The size is known and taken: ranges and expected follow it.
void size_settled(http_data_pipe *p, u64 size, bool whole_file) {
    if (whole_file && http_pipe_task(p)->disable_hub_report)
        http_pipe_task(p)->disable_hub_report(&p->header);
    range all{0, range_bytes_to_units(size)};
    if ((u64)all.num * range_get_data_unit_size() < size) all.num++;
    pipe_clear_available_ranges(&p->header);
    pipe_add_available_range(&p->header, &all);
    pipe_trim_assigned_ranges(&p->header);
    if (p->expected > size) p->expected = size;
}

// Pipes whose buffer timer runs because no data buffer was free. A buffer
// coming back ends their wait at once by cancelling the timer (its report
// carries on like its expiry); the timer stays for a buffer that comes back
// elsewhere. A pipe leaves the list when its timer reports, which is always
// before the pipe is freed.
enum : u32 { BUFFER_WAITERS_MAX = 64 };
http_data_pipe *g_buffer_waiters[BUFFER_WAITERS_MAX];
u32 g_buffer_waiter_count = 0;

void wait_for_buffer(http_data_pipe *p) {
    p->waiting_buffer = 1;
    pipe_set_waiting_buffer(&p->header, 1);
    if (http_pipe_start_timer(p, TIMER_BUFFER, http_buffer_wait_ms(&p->meter)) != 0) return;
    if (g_buffer_waiter_count < BUFFER_WAITERS_MAX) g_buffer_waiters[g_buffer_waiter_count++] = p;
}

// A data buffer for the current range, cut to what the request has left.
bool ensure_buffer(http_data_pipe *p) {
    http_body_state *b = &p->body;
    if (b->data_buf) return true;
    range cur{0, 0};
    pipe_get_dispatch_range(&p->header, &cur);
    u64 size = p->resource->file_size ? p->resource->file_size : task_size(p);
    u64 want = range_byte_length(&cur, size);
    if (p->expected != HTTP_ALL_ONES) want = min64(want, p->expected - p->received);
    if (want == 0 || want > 0xFFFFFFFFu) {
        http_pipe_fail(p, HTTP_PIPE_BAD_RANGE);
        return false;
    }
    u32 len = (u32)want;
    void *buf = nullptr;
    i32 rc = dm_interface_get_buffer(&p->header, &buf, &len);
    if (rc != 0 || !buf) {
        wait_for_buffer(p);
        return false;
    }
    b->data_buf = buf;
    b->data_buf_size = len;
    b->data_target = (u32)want;
    b->data_len = 0;
    return true;
}

// Chunk bytes that came with a size line: into the data buffer while the
// buffer and the request take them, the rest into the 8-byte area.
i32 take_chunk_bytes(http_data_pipe *p, const char *src, u32 n) {
    http_body_state *b = &p->body;
    if (!b->data_buf) return HTTP_PIPE_DATA_MISFIT;
    u64 left = p->expected - p->received;
    u32 direct = (u32)min64(min64(n, b->data_target - b->data_len), left);
    if (b->chunk->early_count > 0) direct = 0; // keep the order of the bytes
    std::memcpy((char *)b->data_buf + b->data_len, src, direct);
    b->data_len += direct;
    p->received += direct;
    u32 rest = n - direct;
    if (b->chunk->early_count + rest > sizeof b->chunk->early) return HTTP_ERR_REPLY_MISFIT;
    std::memcpy(b->chunk->early + b->chunk->early_count, src + direct, rest);
    b->chunk->early_count += rest;
    return 0;
}

// Decodes the size lines held in the line buffer. 0 (more bytes wanted, or
// a line done), or the error the pipe failed with.
i32 chunk_lines(http_data_pipe *p) {
    chunk_state *c = p->body.chunk;
    while (c->phase == 0 && c->line_fill > 0) {
        u32 after = 0;
        i32 rc = http_chunk_parse_line(c, &after);
        if (rc == HTTP_ERR_HEAD_INCOMPLETE) return 0;
        if (rc != 0) return http_pipe_fail(p, HTTP_ERR_BAD_CHUNK), HTTP_ERR_BAD_CHUNK;
        u32 avail = c->line_fill - after;
        if (c->phase == 2) {
            c->line_fill = 0; // trailers are not read
            return 0;
        }
        u32 k = avail < c->size ? avail : c->size;
        rc = take_chunk_bytes(p, c->line + after, k);
        if (rc != 0) return http_pipe_fail(p, rc), rc;
        c->got += k;
        u32 leftover = avail - k;
        std::memmove(c->line, c->line + after + k, leftover);
        c->line_fill = leftover;
        if (c->got == c->size) c->phase = 0;
    }
    return 0;
}

// Moves waiting bytes (chunk bytes of the 8-byte area, then the body bytes
// that came with the head) into the data buffer. Non-zero when the pipe failed.
i32 drain_waiting(http_data_pipe *p) {
    http_body_state *b = &p->body;
    chunk_state *c = b->chunk;
    if (c && c->early_count > 0) {
        u32 n = (u32)min64(min64(c->early_count, b->data_target - b->data_len),
                           p->expected - p->received);
        std::memcpy((char *)b->data_buf + b->data_len, c->early, n);
        std::memmove(c->early, c->early + n, c->early_count - n);
        c->early_count -= n;
        b->data_len += n;
        p->received += n;
    }
    while (b->spill && b->spill_off < b->spill_len) {
        const char *src = b->spill + b->spill_off;
        u32 rest = b->spill_len - b->spill_off;
        u32 room = (u32)min64(b->data_target - b->data_len, p->expected - p->received);
        if (!c) {
            u32 n = rest < room ? rest : room;
            if (n == 0) break;
            std::memcpy((char *)b->data_buf + b->data_len, src, n);
            b->data_len += n;
            p->received += n;
            b->spill_off += n;
        } else if (c->phase == 0) {
            u32 n = HTTP_CHUNK_LINE_MAX - c->line_fill;
            if (n > HTTP_CHUNK_LINE_READ) n = HTTP_CHUNK_LINE_READ;
            if (n > rest) n = rest;
            if (c->early_count > 0 || n == 0) break;
            std::memcpy(c->line + c->line_fill, src, n);
            c->line_fill += n;
            b->spill_off += n;
            if (chunk_lines(p) != 0) return -1;
        } else if (c->phase == 1) {
            u32 n = (u32)min64(min64(rest, c->size - c->got), room);
            if (n == 0) break;
            std::memcpy((char *)b->data_buf + b->data_len, src, n);
            b->data_len += n;
            p->received += n;
            c->got += n;
            b->spill_off += n;
            if (c->got == c->size) c->phase = 0;
        } else {
            break;
        }
    }
    if (b->spill && b->spill_off >= b->spill_len) {
        http_reply_buffer_free(b->spill);
        b->spill = nullptr;
        b->spill_len = b->spill_off = 0;
    }
    return 0;
}

void count_bytes(http_data_pipe *p, u32 got) {
    p->header.last_data_tick = (i32)http_now_ms();
    p->total += got;
    kx_speed_meter_add(&p->meter, got);
}

// The connection ended, or a receive gave nothing, before the pipe had all
// it wanted. The whole units in hand go to the task. A reply cut short of its
// own length fails the pipe, so that the cut counts against its server (which
// is retried after its wait and given up after its retries) instead of being
// asked again at once without end; a reply that was whole but shorter than
// the range asked for is followed by a request for the rest.
void request_rest_again(http_data_pipe *p) {
    http_body_state *b = &p->body;
    bool cut = !p->reply.has_content_length || p->received < p->reply.content_length;
    u64 unit = range_get_data_unit_size();
    range r{0, 0};
    pipe_get_dispatch_range(&p->header, &r);
    u32 units = (u32)(b->data_len / unit);
    if (units < r.num) r.num = units;
    if (b->data_buf && r.num > 0 && !p->job && !reply_is_stale(p)) {
        p->ops++;
        i32 rc = dm_interface_put_data(&p->header, &r, &b->data_buf, (u32)((u64)r.num * unit),
                                       b->data_buf_size, &p->resource->header);
        p->ops--;
        if (p->destroy_requested) return (void)http_pipe_destroy(p);
        if (rc == 0) pipe_remove_assigned_range(&p->header, &r);
    }
    if (b->data_buf) dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
    b->data_buf = nullptr;
    b->data_len = 0;
    pipe_clear_current_range(&p->header);
    if (p->conn == CONN_FAILED) return;
    // A job's request asks for the whole reply again: what its caller has
    // been handed already would come twice.
    if (cut || pipe_assigned_range_count(&p->header) == 0 || p->job)
        return http_pipe_fail(p, HTTP_PIPE_ENDED_EARLY);
    http_pipe_close_socket(p);
    p->conn = CONN_NEXT_REQUEST;
    http_pipe_proceed(p);
}

i32 on_chunk_line(i32 result, i32, char *, u32 got, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    p->ops--;
    if (p->destroy_requested) return http_pipe_destroy(p), 0;
    count_bytes(p, got);
    if (got == 0) {
        // A chunked body cut before its last chunk never counts as complete.
        http_pipe_fail(p, result == 0 || result == SOCKET_CLOSED ? HTTP_ERR_BAD_CHUNK : result);
        return 0;
    }
    p->body.chunk->line_fill += got;
    if (chunk_lines(p) != 0) return 0;
    if (p->body.chunk->phase == 2) return hand_over(p, true), 0;
    http_body_continue(p);
    return 0;
}

i32 on_body(i32 result, i32, char *, u32 got, void *user) {
    auto *p = static_cast<http_data_pipe *>(user);
    p->ops--;
    if (p->destroy_requested) return http_pipe_destroy(p), 0;
    count_bytes(p, got);
    http_body_state *b = &p->body;
    b->data_len += got;
    p->received += got;
    chunk_state *c = b->chunk;
    if (c) {
        c->got += got;
        if (c->got == c->size) c->phase = 0;
    }
    bool no_length = !c && !p->reply.has_content_length;
    if (result == SOCKET_CLOSED && no_length) {
        b->ends_at_close = 1;
        hand_over(p, true);
        return 0;
    }
    if (c && result != 0) {
        http_pipe_fail(p, result == SOCKET_CLOSED ? HTTP_ERR_BAD_CHUNK : result);
        return 0;
    }
    if (result == SOCKET_CLOSED || (result == 0 && got == 0 && !no_length)) {
        request_rest_again(p);
        return 0;
    }
    if (result != 0) {
        http_pipe_fail(p, result);
        return 0;
    }
    if (b->data_len >= b->data_target || p->received >= p->expected)
        hand_over(p, false);
    else
        http_body_continue(p);
    return 0;
}

// After the reply's head: the lengths it names (stage 1), its total (stage
// 2), then the body. A size the task cannot take yet resumes here.
void start_from(http_data_pipe *p, u32 stage) {
    http_reply *r = &p->reply;
    if (stage <= THEN_LENGTHS && r->has_content_length && !r->chunked) {
        u64 len = r->content_length;
        if (len == 0 && p->job) {
            // A job's reply may be empty (a POST answered with nothing): done.
            if (http_pipe_job()->reply) http_pipe_job()->reply(p);
            p->conn = CONN_RANGE_DONE;
            pipe_clear_assigned_ranges(&p->header);
            dm_interface_notify_range_done(&p->header);
            return;
        }
        if (len == 0) return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
        if (p->request_start > 0) {
            u64 total = r->has_instance_length ? r->instance_length : task_size(p);
            if (!total) total = p->resource->file_size;
            if (total && total > p->request_start) {
                u64 left = total - p->request_start;
                if (len > left) {
                    p->resource->accepts_ranges = 0;
                    p->header.range_support = 0;
                    return http_pipe_fail(p, HTTP_PIPE_RANGES_IGNORED);
                }
                if (len < p->expected && left >= p->expected)
                    return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
            }
        } else if (!r->has_instance_length &&
                   (p->request_end == HTTP_ALL_ONES || task_size(p) == 0)) {
            p->size_then = THEN_TOTAL;
            i32 rc = http_body_report_size(p, len, false);
            if (rc != 0) return;
        }
        if (p->expected > len) p->expected = len;
    }
    if (stage <= THEN_TOTAL && r->has_instance_length) {
        if (r->instance_length == 0) return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
        if (r->instance_length != task_size(p)) {
            p->size_then = THEN_RANGE_DONE + 1; // straight to the body
            i32 rc = http_body_report_size(p, r->instance_length, false);
            if (rc != 0) return;
        }
    }
    if (p->job && http_pipe_job()->reply) http_pipe_job()->reply(p);
    http_pipe_proceed(p);
}

void hand_over(http_data_pipe *p, bool ended) {
    http_body_state *b = &p->body;
    if (!b->data_buf) return http_pipe_fail(p, HTTP_PIPE_NO_BUFFER_HANDOVER);
    u64 unit = range_get_data_unit_size();
    range cur{0, 0};
    pipe_get_dispatch_range(&p->header, &cur);
    bool complete = ended || p->received >= p->expected;
    if (!b->html_checked && !p->reply.not_html && http_pipe_binary_expected(p) &&
        http_pipe_is_html_page((const char *)b->data_buf, b->data_len))
        return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
    b->html_checked = 1;
    range r = cur;
    // A whole-file response whose end only the connection or the last chunk told.
    bool told_by_end = !p->reply.has_content_length && !(b->chunk && p->reply.has_instance_length);
    u32 put_len = b->data_len;
    if (complete) {
        // A short last unit only at the file's end: a reply that stops inside
        // a unit elsewhere hands over its whole units, the rest is asked again.
        u64 start = (u64)r.index * unit;
        u64 size = p->resource->file_size ? p->resource->file_size : task_size(p);
        bool at_end = (ended && told_by_end) || (size && start + b->data_len >= size);
        u32 units = (u32)(at_end ? (b->data_len + unit - 1) / unit : b->data_len / unit);
        if (units < r.num) r.num = units;
        if (!at_end) put_len = (u32)min64(b->data_len, (u64)units * unit);
        p->expected = p->received;
    }
    if (p->resource->origin && r.index == 0 && b->data_len < unit &&
        http_pipe_task(p)->hub_query_pending && http_pipe_task(p)->hub_query_pending(&p->header)) {
        dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
        b->data_buf = nullptr;
        p->conn = CONN_REOPEN;
        return http_pipe_proceed(p);
    }
    if (reply_is_stale(p)) {
        // The range is asked for again, from the file as it is now.
        dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
        b->data_buf = nullptr;
        b->data_len = 0;
        pipe_clear_current_range(&p->header);
        p->conn = CONN_REOPEN;
        return http_pipe_proceed(p);
    }
    // Where the reply's stream stands: past every byte received for this
    // range, also those of a short tail not handed over. A range that follows
    // on from the put units only would otherwise take the bytes after that
    // tail as its own start.
    u64 pos = (u64)cur.index * unit + b->data_len;
    if (put_len > 0 && r.num > 0) {
        // Taking the data may close this very pipe (a block that fails its
        // check can leave only the origin): the pipe is kept until the call
        // has returned, and then let go.
        p->ops++;
        i32 rc = dm_interface_put_data(&p->header, &r, &b->data_buf, put_len, b->data_buf_size,
                                       &p->resource->header);
        p->ops--;
        if (p->destroy_requested) return (void)http_pipe_destroy(p);
        if (b->data_buf) dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
        b->data_buf = nullptr;
        if (rc != 0) return http_pipe_fail(p, rc);
        pipe_remove_assigned_range(&p->header, &r);
        if (complete) p->header.served = 1;
    } else {
        dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
        b->data_buf = nullptr;
    }
    b->data_len = 0;
    pipe_clear_current_range(&p->header);
    if (p->destroy_requested || p->conn == CONN_FAILED) return;
    if (complete && ended && told_by_end) {
        p->whole_file = 1;
        p->size_then = THEN_RANGE_DONE;
        p->size_offer = pos;
        i32 rc = http_body_report_size(p, pos, true);
        if (rc != 0) return;
        return range_done_step(p, false, pos);
    }
    range next{0, 0};
    pipe_get_first_assigned_range(&p->header, &next);
    if (next.num == 0) return range_done_step(p, false, pos);
    range cur2 = http_pipe_take_current(p, &next);
    if (next.num <= http_pipe_receive_ranges_number()) {
        dm_interface_notify_range_done(&p->header);
        if (p->destroy_requested || p->conn == CONN_FAILED) return;
        pipe_get_first_assigned_range(&p->header, &next);
        if (next.num == 0) return range_done_step(p, false, pos);
        cur2 = http_pipe_take_current(p, &next);
    }
    u64 size = p->resource->file_size ? p->resource->file_size : task_size(p);
    u64 next_start = (u64)next.index * unit;
    if (size && next_start >= size) return http_pipe_fail(p, HTTP_PIPE_BAD_RANGE);
    u64 cur_bytes = range_byte_length(&cur2, size);
    if (next_start == pos && !ended &&
        (p->request_end == HTTP_ALL_ONES || next_start + cur_bytes <= p->request_end)) {
        u64 want = p->received + cur_bytes;
        if (want > p->expected) p->expected = want;
        p->conn = CONN_RECEIVING;
        return http_body_continue(p);
    }
    if (next_start < pos) {
        if (!p->resource->accepts_ranges) {
            range from0{0, (u32)min64(range_end(&next), 0xFFFFFFFFu)};
            pipe_clear_assigned_ranges(&p->header);
            pipe_add_assigned_range(&p->header, &from0);
        }
        p->conn = CONN_REOPEN;
    } else if (pos == p->request_end || (complete && p->request_end == HTTP_ALL_ONES)) {
        if (!p->resource->accepts_ranges) return http_pipe_fail(p, HTTP_PIPE_RANGES_IGNORED);
        p->conn = CONN_NEXT_REQUEST;
    } else {
        p->conn = CONN_REOPEN;
    }
    http_pipe_proceed(p);
}

// Step 7 of a hand-over: all assigned ranges done.
void range_done_step(http_data_pipe *p, bool had_next, u64 pos) {
    p->conn = CONN_RANGE_DONE;
    u64 size = p->resource->file_size ? p->resource->file_size : task_size(p);
    bool more_to_come = (p->request_end != HTTP_ALL_ONES && pos < p->request_end) ||
                        (size && pos < size && p->received < p->expected) ||
                        !http_body_fully_read(p);
    if (!had_next && p->connected && (more_to_come || p->body.ends_at_close))
        http_pipe_close_socket(p);
    if (!p->waiting_size) dm_interface_notify_range_done(&p->header);
}

} // namespace

u32 http_buffer_wait_ms(kx_speed_meter *meter) {
    u32 rate = 0;
    kx_speed_meter_get(meter, &rate);
    return rate > 100000 ? 50 : rate > 50000 ? 100 : rate <= 20000 ? 300 : 200;
}

bool http_body_fully_read(http_data_pipe *p) {
    if (p->body.chunk) return p->body.chunk->phase == 2;
    if (!p->reply.has_content_length) return false; // it ends with the connection
    return p->received >= p->reply.content_length;
}

void http_body_clear(http_data_pipe *p, bool keep_expected) {
    http_body_state *b = &p->body;
    if (b->chunk) kx_free(b->chunk);
    if (b->data_buf) dm_interface_free_buffer(&p->header, &b->data_buf, b->data_buf_size);
    if (b->spill) http_reply_buffer_free(b->spill);
    std::memset(b, 0, sizeof *b);
    if (!keep_expected) p->expected = 0;
}

void http_body_start(http_data_pipe *p) {
    http_reply *r = &p->reply;
    http_body_state *b = &p->body;
    if (r->chunked) {
        void *mem = nullptr;
        i32 rc = kx_malloc(sizeof(chunk_state), &mem);
        if (rc != 0) return http_pipe_fail(p, rc);
        b->chunk = static_cast<chunk_state *>(mem);
        std::memset(b->chunk, 0, sizeof *b->chunk);
    }
    u64 n = r->body_bytes;
    if (!r->chunked && r->has_content_length) n = min64(n, r->content_length);
    if (!r->chunked && r->has_instance_length) n = min64(n, r->instance_length);
    if (n > 0) {
        char *spill = nullptr;
        i32 rc = http_reply_buffer_alloc(&spill);
        if (rc != 0) return http_pipe_fail(p, rc);
        std::memcpy(spill, r->body, (size_t)n);
        b->spill = spill;
        b->spill_len = (u32)n;
        kx_speed_meter_add(&p->meter, (u32)n);
    }
    start_from(p, THEN_LENGTHS);
}

void http_body_continue(http_data_pipe *p) {
    http_body_state *b = &p->body;
    chunk_state *c = b->chunk;
    if (p->waiting_buffer || p->waiting_size) return;
    if (!ensure_buffer(p)) return;
    if (drain_waiting(p) != 0 || p->conn == CONN_FAILED) return;
    if (c && c->phase == 2) return hand_over(p, true);
    if (b->data_len >= b->data_target || p->received >= p->expected) return hand_over(p, false);
    u64 room = min64(b->data_target - b->data_len, p->expected - p->received);
    u32 rs = kx_speed_limit_get_receive_size();
    char *dst = (char *)b->data_buf + b->data_len;
    if (c && c->phase == 0) {
        u32 n = HTTP_CHUNK_LINE_MAX - c->line_fill;
        if (n > HTTP_CHUNK_LINE_READ) n = HTTP_CHUNK_LINE_READ;
        http_pipe_recv(p, c->line + c->line_fill, n, 1, on_chunk_line);
    } else if (c) {
        u32 n = (u32)min64(min64(room, rs), c->size - c->got);
        http_pipe_recv(p, dst, n, 0, on_body);
    } else if (p->reply.has_content_length) {
        http_pipe_recv(p, dst, (u32)min64(room, rs), 0, on_body);
    } else {
        http_pipe_recv(p, dst, (u32)min64(room, rs), 1, on_body);
    }
}

i32 http_body_report_size(http_data_pipe *p, u64 size, bool whole_file) {
    http_resource *res = p->resource;
    if (size == 0) return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT), -1;
    if (size != res->file_size) {
        res->file_size = size;
        u64 known = task_size(p);
        if (!res->origin) {
            if (known && size != known) return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT), -1;
        } else if (size != known) {
            if (http_pipe_binary_expected(p) && !p->reply.not_html) {
                const char *data = p->body.spill ? p->body.spill : (const char *)p->body.data_buf;
                u32 len = p->body.spill ? p->body.spill_len : p->body.data_len;
                if (http_pipe_is_html_page(data, len))
                    return http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT), -1;
            }
            p->whole_file = whole_file ? 1 : 0;
            i32 rc = offer_size(p, size);
            if (rc != 0) return rc;
        }
    }
    size_settled(p, size, whole_file);
    return 0;
}

bool http_body_note_version(http_data_pipe *p) {
    if (p->job) return true;
    http_resource *res = p->resource;
    const http_reply *r = &p->reply;
    u64 etag = text_hash(r->etag, r->etag_len);
    u64 date = text_hash(r->last_modified, r->last_modified_len);
    // Only what both replies name is compared: a server that sends one of
    // them only now and then has not changed the file for that.
    bool changed = (etag && res->etag_hash && etag != res->etag_hash) ||
                   (date && res->date_hash && date != res->date_hash);
    if (!changed) {
        if (etag) res->etag_hash = etag;
        if (date) res->date_hash = date;
        p->reply_version = res->version;
        return true;
    }
    res->etag_hash = etag;
    res->date_hash = date;
    res->version++;
    p->reply_version = res->version;
    // A new size forgets the old file by itself when the reply reports it.
    u64 told = reply_file_size(p), known = task_size(p);
    if (told && known && told != known) return true;
    if (!http_pipe_task(p)->file_changed) return true;
    i32 rc = http_pipe_task(p)->file_changed(&p->header);
    if (rc != 0) {
        http_pipe_fail(p, HTTP_ERR_REPLY_MISFIT);
        return false;
    }
    return true;
}

void http_body_buffers_back() {
    for (u32 i = 0; i < g_buffer_waiter_count; i++) {
        http_data_pipe *p = g_buffer_waiters[i];
        if (p->buffer_timer) kx_timer_cancel(p->buffer_timer);
    }
    g_buffer_waiter_count = 0;
}

void http_body_buffer_timer_back(http_data_pipe *p) {
    for (u32 i = 0; i < g_buffer_waiter_count; i++) {
        if (g_buffer_waiters[i] != p) continue;
        g_buffer_waiters[i] = g_buffer_waiters[--g_buffer_waiter_count];
        return;
    }
}

void http_body_on_timer(http_data_pipe *p, u32 which) {
    if (p->conn == CONN_FAILED) return;
    if (which == TIMER_BUFFER) {
        p->waiting_buffer = 0;
        pipe_set_waiting_buffer(&p->header, 0);
        if (p->conn == CONN_RECEIVING) http_body_continue(p);
        return;
    }
    if (!p->waiting_size) return;
    if (p->conn != CONN_RECEIVING && p->conn != CONN_RANGE_DONE)
        return http_pipe_fail(p, HTTP_PIPE_SIZE_WAIT_LEFT);
    p->waiting_size = 0;
    i32 rc = offer_size(p, p->size_offer);
    if (rc != 0) return;
    size_settled(p, p->size_offer, p->whole_file);
    if (p->size_then == THEN_RANGE_DONE) return range_done_step(p, false, p->size_offer);
    start_from(p, p->size_then);
}
