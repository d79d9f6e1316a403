/*
 * Downloads ranges of a file over FTP, running one control connection and one passive data
 * connection from socket and timer callbacks. A reply on the control connection picks the next
 * command, from USER through FEAT, CWD, SIZE and PASV to RETR; the data connection then fills a
 * buffer that goes to the task. The assigned ranges and range_requested decide whether another
 * transfer follows. An error puts the pipe in state 5, where it stays until it is destroyed, and
 * its memory is released once the operations and timers still outstanding have come back.
 */
#include "sources/ftp_pipe.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/dm_interface.h"
#include "sources/http_pipe.h"
#include "sources/http_ref.h"

#include <cstring>

namespace {

// Null until ftp_pipe_module_init has run; pipes then come from kx_malloc. Creation and release
// both go by this pointer, so it must not change while a pipe exists.
kx_slab *g_pipes = nullptr;
ftp_pipe_task_ops g_task{};

enum : u32 { TIMER_BUFFER = 1, TIMER_SIZE = 2 };
// What known_size returns when no size is known; a start offset compared with it then passes as
// inside the file.
enum : u64 { ALL_ONES = ~0ull };
const char k_anonymous_password[] = "brivane@example.com";

bool is_pipe(const ftp_data_pipe *p) {
    return p && p->header.type == PIPE_TYPE_FTP;
}

u32 now_ms() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return ms;
}

u64 min64(u64 a, u64 b) {
    return a < b ? a : b;
}

// True when the pipe is being destroyed or has failed, so no further step may start. Calls into
// the task can bring about either, which is why it is tested again after them.
bool going(const ftp_data_pipe *p) {
    return p->destroy_requested || p->header.state == 5;
}

void fail(ftp_data_pipe *p, i32 error);
void send_command(ftp_data_pipe *p, u32 cmd);
void try_free(ftp_data_pipe *p);
void receive_data(ftp_data_pipe *p);
void close_conn(ftp_data_pipe *p, ftp_conn *c);
i32 ftp_open(ftp_data_pipe *p);

// Gives ftp_pipe_change_range the signature that dm_interface registers. The cast relies on the
// header standing at the start of ftp_data_pipe.
i32 change_range_entry(data_pipe *pipe, const range *r, u32) {
    return ftp_pipe_change_range(reinterpret_cast<ftp_data_pipe *>(pipe), r);
}

// ---- paths ----

bool has_control_byte(const char *text) {
    // The cast to u8 keeps bytes of 0x80 and above from turning negative where char is signed and
    // so counting as below 0x20.
    for (; *text; ++text)
        if ((u8)*text < 0x20 || *text == 0x7f) return true;
    return false;
}

// text in the spelling due: the next one when a retry is pending, else the
// one that worked before, else as it is. -1 when no spelling is left.
i32 spell(const char *text, u32 len, u32 *mode_now, u32 *retry, u32 stored, char *out, u32 size) {
    // One call uses up the retry, while mode_now remembers how far the search has come, so
    // refusals in a row walk through the spellings.
    if (*retry) {
        *retry = 0;
        i32 m = (i32)*mode_now;
        i32 rc = url_convert_next_mode(text, len, out, size, &m);
        *mode_now = (u32)m;
        return rc;
    }
    *mode_now = 0;
    // With mode_now back at 0, text sent as it is makes the reply handlers record no mode. A
    // stored mode that fails to convert also falls through to the plain text.
    if (stored >= 1 && stored <= 8 && url_convert_by_mode(text, len, out, size, (i32)stored) == 0) {
        *mode_now = stored;
        return 0;
    }
    kx_snprintf(out, size, "%.*s", (int)len, text);
    return 0;
}

// The directory as CWD sends it: "./" without one, else without its
// trailing '/', and relative when only its leading '/' is left.
void dir_argument(const url_record *u, char *out, u32 size) {
    if (!u->dir || u->dir_len == 0) {
        kx_snprintf(out, size, "./");
        return;
    }
    u32 n = u->dir_len;
    // "/pub/files/" becomes "/pub/files", which has two slashes and stays absolute; "/pub/"
    // becomes "/pub" and, with one slash left, is sent as "pub".
    if (n > 1 && u->dir[n - 1] == '/') n--;
    u32 slashes = 0;
    for (u32 i = 0; i < n; ++i)
        slashes += u->dir[i] == '/';
    const char *from = u->dir;
    if (slashes == 1 && from[0] == '/') {
        from++;
        n--;
    }
    kx_snprintf(out, size, "%.*s", (int)n, from);
}

// ---- sockets ----

bool conn_back(ftp_data_pipe *p, ftp_conn *c);

// Frees the pipe once it is destroyed and nothing of it is outstanding.
void release(ftp_data_pipe *p) {
    if (p->held_dm) p->header.dm = p->held_dm; // a held buffer goes back where it came from
    if (p->data_buf) dm_interface_free_buffer(&p->header, &p->data_buf, p->data_buf_size);
    pipe_uninit(&p->header);
    if (p->reply) kx_free(p->reply);
    http_ref_drop(p->ref);
    if (g_pipes)
        kx_slab_free(g_pipes, p);
    else
        kx_free(p);
}

// Runs again as outstanding work comes back after destruction; the last to return finds the counts
// and timer slots at zero. The pipe may be gone after this call, so callers return without
// touching it.
void try_free(ftp_data_pipe *p) {
    if (p->ctrl.ops || p->data.ops || p->buffer_timer || p->size_timer) return;
    close_conn(p, &p->ctrl);
    close_conn(p, &p->data);
    release(p);
}

// Closes a connection; with an operation outstanding it is cancelled first
// and the socket closed when it has come back.
void close_conn(ftp_data_pipe *p, ftp_conn *c) {
    (void)p;
    // Cleared even when the socket has to stay for a while, so that send_command refuses a
    // connection on its way out.
    c->connected = 0;
    if (c->socket == KX_SOCKET_NONE) return;
    if (c->ops > 0) {
        // The closing flag prevents a second cancel. When the operation has come back, conn_back
        // or try_free calls this function again to close the socket.
        if (!c->closing) kx_socket_cancel(c->socket, KX_DEV_TCP);
        c->closing = 1;
        return;
    }
    kx_socket_close(c->socket);
    c->socket = KX_SOCKET_NONE;
    c->closing = 0;
}

// Readies the pipe for a fresh connection and starts one when ranges are still assigned. The
// states are set first, because ftp_open fails the pipe unless may_open agrees.
void after_ctrl_closed(ftp_data_pipe *p) {
    if (going(p) || p->ctrl_state == FTP_CTRL_FAILED) return;
    p->ctrl_state = FTP_CTRL_IDLE;
    p->login_done = 0;
    if (p->header.state == 1) p->header.state = 0; // closed before its login was done
    if (pipe_assigned_range_count(&p->header) > 0) ftp_open(p);
}

// Closes the control connection; a pipe with work left connects again.
void reopen_ctrl(ftp_data_pipe *p) {
    close_conn(p, &p->data);
    close_conn(p, &p->ctrl);
    p->ctrl_state = FTP_CTRL_CLOSING;
    // With an operation outstanding the socket is still there, and conn_back calls
    // after_ctrl_closed later instead.
    if (p->ctrl.socket == KX_SOCKET_NONE) after_ctrl_closed(p);
}

// An operation of c came back: false when the pipe no longer acts on it.
bool conn_back(ftp_data_pipe *p, ftp_conn *c) {
    // The socket callbacks call this first, since the count must drop even for a pipe that is
    // failing or closing. After false the pipe may already be freed, so the callback has to return
    // at once.
    c->ops--;
    if (p->destroy_requested) return try_free(p), false;
    if (c->closing) {
        close_conn(p, c);
        if (c == &p->ctrl && c->socket == KX_SOCKET_NONE) after_ctrl_closed(p);
        return false;
    }
    return p->header.state != 5;
}

void give_back_buffer(ftp_data_pipe *p) {
    if (p->data_buf) dm_interface_free_buffer(&p->header, &p->data_buf, p->data_buf_size);
    p->data_buf = nullptr;
    p->data_len = 0;
}

u64 task_size(ftp_data_pipe *p) {
    return dm_interface_get_file_size(&p->header);
}

// The size from the server comes first, then the task's own, then ALL_ONES.
u64 known_size(ftp_data_pipe *p) {
    if (p->resource->file_size) return p->resource->file_size;
    u64 t = task_size(p);
    return t ? t : ALL_ONES;
}

i32 start_timer(ftp_data_pipe *p, u32 which, u32 ms);

// ---- sizes ----

// The size is known and taken: the pipe's ranges follow it.
void size_settled(ftp_data_pipe *p, u64 size) {
    // The units must cover a last partial one. With a unit of 1024 bytes, say, 2500 bytes rounded
    // down give 2; 2 * 1024 < 2500, so num becomes 3.
    range all{0, range_bytes_to_units(size)};
    if ((u64)all.num * range_get_data_unit_size() < size) all.num++;
    pipe_clear_available_ranges(&p->header);
    pipe_add_available_range(&p->header, &all);
    pipe_trim_assigned_ranges(&p->header);
    range now{0, 0};
    pipe_get_dispatch_range(&p->header, &now);
    // A current range from 0 without an end is cut to one take of receive_ranges_number units, or
    // to the file when that is shorter.
    if (now.index == 0 && now.num == 0xFFFFFFFFu) {
        range cur{0, all.num < p->receive_ranges_number ? all.num : p->receive_ranges_number};
        pipe_set_current_range(&p->header, &cur);
    }
}

// A size the server told: 0 go on, 1 waiting for the task to take it (after
// SIZE only), else the pipe failed.
i32 report_size(ftp_data_pipe *p, u64 size, bool from_size_cmd) {
    ftp_resource *res = p->resource;
    res->file_size = size;
    res->size_known = 1;
    u64 known = task_size(p);
    // A resource that is not the origin must agree with the task's size if there is one. The
    // origin hands its own size to the task when the two differ.
    if (!res->origin) {
        if (known && size != known) return fail(p, FTP_PIPE_SIZE_MISMATCH), -1;
    } else if (size != known) {
        i32 rc = dm_interface_set_file_size(&p->header, size);
        // After SIZE, result 6160 makes on_timer offer the same size again in 1000 ms. In a call
        // from transfer_running the same result counts as a mismatch.
        if (rc == 6160 && from_size_cmd) {
            p->waiting_size = 1;
            p->size_offer = size;
            return start_timer(p, TIMER_SIZE, 1000) == 0 ? 1 : -1;
        }
        if (rc != 0) return fail(p, FTP_PIPE_SIZE_MISMATCH), -1;
    }
    size_settled(p, size);
    return 0;
}

// ---- transfers ----

i32 on_data_connect(i32 result, i32, void *user) {
    auto *p = static_cast<ftp_data_pipe *>(user);
    if (!conn_back(p, &p->data)) return 0;
    if (result != 0) return fail(p, result), 0;
    p->data.connected = 1;
    // RETR waits for the data connection, because its 125 or 150 reply leads straight to reading
    // from that socket.
    send_command(p, FTP_CMD_RETR);
    return 0;
}

void open_data(ftp_data_pipe *p) {
    // The earlier data socket must be fully closed; one still waiting for its cancelled operation
    // counts as open too.
    if (p->data.connected || p->data.socket != KX_SOCKET_NONE) return fail(p, FTP_REPLY_BAD_PASV);
    i32 rc = kx_socket_create(&p->data.socket, KX_SOCK_STREAM);
    if (rc != 0) return fail(p, rc);
    p->ctrl_state = FTP_CTRL_TRANSFER;
    p->data_state = FTP_DATA_CONNECTING;
    // Counted before the call and taken back when it fails, as no callback will then lower the
    // count. The other socket operations keep the same order.
    p->data.ops++;
    rc = kx_socket_connect_host(p->data.socket, p->peer_host, p->pasv_port, on_data_connect, p);
    if (rc != 0) {
        p->data.ops--;
        fail(p, rc);
    }
}

// The current range from the first assigned one: at most
// receive_ranges_number units; expected is its length within the file.
bool take_current(ftp_data_pipe *p, const range *first) {
    // With receive_ranges_number at 4, an assigned range of index 8 and 10 units gives a current
    // range of index 8 and 4 units; hand_over goes on with the rest.
    range cur{first->index, first->num < p->receive_ranges_number ? first->num
                                                                  : p->receive_ranges_number};
    u64 size = known_size(p);
    u64 start = (u64)cur.index * range_get_data_unit_size();
    if (start >= size) return fail(p, FTP_PIPE_BEYOND_SIZE), false;
    pipe_set_current_range(&p->header, &cur);
    p->expected = range_byte_length(&cur, size);
    p->received = 0;
    return true;
}

// After a 227: where the transfer starts, then REST or the data connection.
void start_transfer(ftp_data_pipe *p) {
    range first{0, 0};
    pipe_get_first_assigned_range(&p->header, &first);
    if (first.num == 0) return fail(p, FTP_PIPE_BAD_RANGE);
    give_back_buffer(p);
    if (!take_current(p, &first)) return;
    // The request is now being served. A range assigned from here on sets the flag again, and
    // transfer_ended reads it to choose between another PASV and stopping.
    p->range_requested = 0;
    // The offset in bytes: with a unit of 1024, index 8 gives 8192. At 0 the REST step is left
    // out.
    p->transfer_start = (u64)first.index * range_get_data_unit_size();
    if (p->transfer_start > 0) return send_command(p, FTP_CMD_REST);
    open_data(p);
}

// Ends the running transfer: the data connection goes, then ABOR (or QUIT
// when the login no longer holds); the replies lead to the next PASV.
void stop_transfer(ftp_data_pipe *p) {
    give_back_buffer(p);
    close_conn(p, &p->data);
    send_command(p, p->login_done ? FTP_CMD_ABOR : FTP_CMD_QUIT);
}

void wait_for_buffer(ftp_data_pipe *p) {
    // buffer_timer has room for one handle, and ftp_pipe_destroy needs that handle for its cancel,
    // so a second wait must not overwrite it.
    if (p->buffer_timer) return fail(p, FTP_PIPE_SECOND_WAIT);
    // Keeps receive_data from starting reads until on_timer clears the flag and calls it again.
    p->waiting_buffer = 1;
    pipe_set_waiting_buffer(&p->header, 1);
    start_timer(p, TIMER_BUFFER, http_buffer_wait_ms(&p->meter));
}

// A full buffer goes to the task; the transfer then reads on, or stops.
void hand_over(ftp_data_pipe *p) {
    range got{0, 0};
    pipe_get_dispatch_range(&p->header, &got);
    u64 unit = range_get_data_unit_size();
    // The byte offset just behind the received data. With a unit of 1024, index 4 and 2048 bytes
    // give 6144, so a next range at index 6 follows on.
    u64 end = (u64)got.index * unit + p->data_len;
    // Taking the data may close this very pipe (a block that fails its check
    // can leave only the origin): the pipe is kept until the call has
    // returned, and then let go.
    p->data.ops++;
    i32 rc = dm_interface_put_data(&p->header, &got, &p->data_buf, p->data_len, p->data_buf_size,
                                   &p->resource->header);
    p->data.ops--;
    if (p->destroy_requested) return try_free(p);
    give_back_buffer(p);
    if (rc != 0) return fail(p, rc);
    // Struck off after the task took the data, so a failed handover leaves the range assigned.
    pipe_remove_assigned_range(&p->header, &got);
    pipe_clear_current_range(&p->header);
    if (going(p)) return;
    range next{0, 0};
    pipe_get_first_assigned_range(&p->header, &next);
    if (next.num == 0) {
        // Nothing is left, so the task is told. It may assign a range from inside the call, which
        // is why the first range is read once more afterwards.
        p->header.served = 1;
        dm_interface_notify_range_done(&p->header);
        if (going(p)) return;
        pipe_get_first_assigned_range(&p->header, &next);
    }
    if (next.num > 0 && (u64)next.index * unit == end && end < known_size(p)) {
        // The next range follows on: the same transfer carries it.
        if (!take_current(p, &next)) return;
        // The rest fits in one take, so the task hears of it now and can assign more before this
        // transfer runs out.
        if (next.num <= p->receive_ranges_number) {
            dm_interface_notify_range_done(&p->header);
            if (going(p)) return;
        }
        return receive_data(p);
    }
    if (next.num == 0) {
        p->data_state = FTP_DATA_DONE;
    } else {
        // The next range lies elsewhere. range_requested makes transfer_ended answer the end of
        // this transfer with a new PASV, after which start_transfer works out the new offset.
        p->data_state = FTP_DATA_GAP;
        p->ctrl_state = FTP_CTRL_NEW_TRANSFER;
        p->range_requested = 1;
    }
    stop_transfer(p);
}

i32 on_data(i32 result, i32, char *, u32 got, void *user) {
    auto *p = static_cast<ftp_data_pipe *>(user);
    if (!conn_back(p, &p->data)) return 0;
    p->header.last_data_tick = (i32)now_ms();
    p->total += got;
    kx_speed_meter_add(&p->meter, got);
    p->data_len += got;
    p->received += got;
    // The length is tested before the result, because the last bytes can arrive together with the
    // close. With 4096 expected, reaching 4096 hands the block over whatever the result says;
    // closing at 3000 is a failure.
    if (p->data_len >= p->expected) return hand_over(p), 0;
    if (got == 0 || result == SOCKET_CLOSED) return fail(p, FTP_PIPE_CLOSED), 0;
    if (result != 0) return fail(p, result), 0;
    receive_data(p);
    return 0;
}

void receive_data(ftp_data_pipe *p) {
    if (p->waiting_buffer || going(p)) return;
    // Set before a buffer is asked for: a wait for one resumes through on_timer, which accepts no
    // other data state.
    p->data_state = FTP_DATA_RECEIVING;
    if (!p->data_buf) {
        u32 len = (u32)p->expected;
        void *buf = nullptr;
        i32 rc = dm_interface_get_buffer(&p->header, &buf, &len);
        // The block is handed over in one piece, so a buffer shorter than expected is of no use.
        // It goes back at once and the request is repeated after a wait.
        if (rc != 0 || !buf || len < p->expected) {
            if (buf) dm_interface_free_buffer(&p->header, &buf, len);
            return wait_for_buffer(p);
        }
        p->data_buf = buf;
        p->data_buf_size = len;
        p->data_len = 0;
    }
    // Asking for no more than the rest of the block leaves the bytes of a following range in the
    // socket; the speed limit can make the read smaller still.
    u32 n = (u32)min64(p->expected - p->data_len, kx_speed_limit_get_receive_size());
    p->data.ops++;
    i32 rc = kx_socket_recv_limited(p->data.socket, (char *)p->data_buf + p->data_len, n, on_data,
                                    p, 0);
    if (rc != 0) {
        p->data.ops--;
        fail(p, rc);
    }
}

// ---- replies ----

void feat_done(ftp_data_pipe *p, bool rest) {
    // A feature list without REST does not withdraw range_support, which ftp_pipe_create set to 1.
    // That happens in rest_refused, when the server turns the command down.
    if (rest) {
        p->header.range_support = 1;
        p->resource->rest_supported = 1;
    }
    p->login_done = 1;
    // Both states are in place before the task is told, because a range assigned from within that
    // call sends CWD in just this combination.
    p->ctrl_state = FTP_CTRL_LOGGED_IN;
    p->header.state = 4;
    if (p->range_requested)
        send_command(p, FTP_CMD_CWD);
    else
        dm_interface_notify_range_done(&p->header);
}

void cwd_refused(ftp_data_pipe *p, const ftp_line *l) {
    ftp_resource *res = p->resource;
    url_record *u = &res->url;
    // While no spelling is known to work, a directory with a charset is tried in the next one. The
    // round ends when ftp_pipe_build_command finds none left and fails the command.
    if (u->dir_charset != 0 && res->dir_mode == 0) {
        p->dir_retry = 1;
        return send_command(p, FTP_CMD_CWD);
    }
    char dir[FTP_DIR_TEXT_MAX + 2];
    // The 550 text may name a directory of its own, which is worth a try if it differs from the
    // present one. path_fixed keeps this from being repeated without end.
    if (!res->path_fixed && ftp_parse_550_dir(l->text, l->text_len, dir) == 0 &&
        !(u->dir && kx_strlen(dir) == u->dir_len && kx_strncmp(dir, u->dir, u->dir_len) == 0)) {
        res->path_fixed = 1;
        if (ftp_res_set_dir(res, dir) == 0) {
            p->dir_mode = 0;
            return send_command(p, FTP_CMD_CWD);
        }
    }
    res->dir_mode = URL_MODE_EXHAUSTED;
    fail(p, FTP_PIPE_CWD_REFUSED);
}

void retr_refused(ftp_data_pipe *p) {
    ftp_resource *res = p->resource;
    if (res->url.file_charset != 0 && res->file_mode == 0) {
        p->file_retry = 1;
        // A new RETR needs a fresh data connection, so the retry goes back to PASV. file_retry
        // stays set until that RETR is built.
        close_conn(p, &p->data);
        return send_command(p, FTP_CMD_PASV);
    }
    res->file_mode = URL_MODE_EXHAUSTED;
    fail(p, FTP_PIPE_RETR_REFUSED);
}

void transfer_running(ftp_data_pipe *p, const ftp_line *l) {
    ftp_resource *res = p->resource;
    // The server accepted this name, so its mode goes into the resource for later RETR commands.
    // Mode 0, the text as it is, is not recorded.
    if (p->file_mode >= 1 && p->file_mode <= 8) res->file_mode = p->file_mode;
    if (res->file_size == 0 || res->file_size == ALL_ONES) {
        // Many servers name no size here; the task's own size then serves.
        u64 size = 0;
        bool named = ftp_parse_transfer_size(l->text, l->text_len, &size) == 0;
        if (!named && task_size(p) == 0) return fail(p, FTP_PIPE_SIZE_MISMATCH);
        if (named && report_size(p, size, false) != 0) return;
        // The expected length was worked out without the server's size and is computed again. With
        // a unit of 1024, 4 units from index 0 expect 4096 bytes, but 3000 in a file of 3000
        // bytes.
        range cur{0, 0};
        pipe_get_dispatch_range(&p->header, &cur);
        if (!take_current(p, &cur)) return;
    }
    p->ctrl_state = FTP_CTRL_TRANSFER;
    receive_data(p);
}

void after_pasv(ftp_data_pipe *p, const ftp_line *l) {
    char host[FTP_PASV_HOST_MAX + 1];
    u16 port = 0;
    i32 rc = ftp_parse_pasv(l->text, l->text_len, host, &port);
    if (rc != 0) return fail(p, rc);
    if (p->data.connected) return fail(p, FTP_REPLY_BAD_PASV);
    // The address in the reply is not followed: a server could send the
    // pipe anywhere. The data connection goes where the control one does.
    p->pasv_port = port;
    start_transfer(p);
}

void rest_refused(ftp_data_pipe *p) {
    p->header.range_support = 0;
    p->resource->rest_supported = 0;
    range cur{0, 0};
    pipe_get_dispatch_range(&p->header, &cur);
    // Without REST the server sends from byte 0, which is of use just to a current range that
    // begins there.
    if (cur.index != 0) return fail(p, FTP_PIPE_NO_REST);
    p->transfer_start = 0;
    open_data(p);
}

// The transfer's end was acknowledged (226 or 225 to ABOR, 426): the next
// transfer starts, or the pipe waits for a range.
void transfer_ended(ftp_data_pipe *p, bool may_pasv) {
    close_conn(p, &p->data);
    p->data_state = FTP_DATA_NONE;
    if (!p->range_requested) {
        // The connection stays open with nothing to do; ftp_pipe_change_range picks it up from
        // this state.
        p->ctrl_state = FTP_CTRL_STOPPED;
        return;
    }
    // may_pasv is false for a 426 that arrives when the login no longer holds, after ABOR was
    // refused. A new connection then logs in again.
    if (may_pasv) return send_command(p, FTP_CMD_PASV);
    reopen_ctrl(p);
}

// Acts on one reply. True when the pipe waits for a further reply.
bool handle_reply(ftp_data_pipe *p, const ftp_line *l, const char *rest, u32 rest_len) {
    // The same code means different things after different commands, so code and last command
    // decide together. Pairs not handled in the switch fall out of it and fail the pipe, except
    // for 225 and 226.
    u32 c = p->last_cmd;
    p->reply_code = l->code;
    switch (l->code) {
    case 331:
        if (c == FTP_CMD_USER) return send_command(p, FTP_CMD_PASS), false;
        break;
    case 230:
        // A 230 straight after USER means that no password is wanted, so PASS is skipped.
        if (c == FTP_CMD_USER || c == FTP_CMD_PASS) return send_command(p, FTP_CMD_FEAT), false;
        break;
    case 211:
        if (c == FTP_CMD_FEAT) {
            // The features stand on separate lines of a multi-line reply, so the whole reply is
            // searched and not just its text part.
            bool rest_listed = memmem(l->whole, l->whole_len, "REST", 4) != nullptr;
            return feat_done(p, rest_listed), false;
        }
        break;
    case 250:
        if (c == FTP_CMD_CWD) {
            if (p->dir_mode >= 1 && p->dir_mode <= 8) p->resource->dir_mode = p->dir_mode;
            return send_command(p, FTP_CMD_TYPE), false;
        }
        break;
    case 200:
        if (c == FTP_CMD_TYPE) return send_command(p, FTP_CMD_MDTM), false;
        break;
    case 213:
        // The time itself is not read here. A refusal of MDTM with 502 or 550 moves on to SIZE in
        // the same way.
        if (c == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE), false;
        if (c == FTP_CMD_SIZE) {
            u64 size = 0;
            i32 rc = ftp_parse_size(l->text, l->text_len, &size);
            if (rc != 0) return fail(p, rc), false;
            // On 1 the task has yet to take the size and on_timer sends PASV later; on -1 the pipe
            // has failed.
            if (report_size(p, size, true) != 0) return false;
            return send_command(p, FTP_CMD_PASV), false;
        }
        break;
    case 227:
        if (c == FTP_CMD_PASV) return after_pasv(p, l), false;
        break;
    case 350:
        if (c == FTP_CMD_REST) {
            p->header.range_support = 1;
            p->resource->rest_supported = 1;
            return open_data(p), false;
        }
        break;
    case 125:
    case 150:
        if (c == FTP_CMD_RETR) return transfer_running(p, l), false;
        break;
    case 225: // no transfer was running when ABOR came, or the data connection was closed
    case 226:
        if (c == FTP_CMD_ABOR) return transfer_ended(p, true), false;
        // The end of the old transfer can be reported ahead of the 221 to QUIT. If the 221 is
        // already in the buffer, the connection is reopened below; if not, reading goes on until
        // it comes.
        if (c == FTP_CMD_QUIT && memmem(rest, rest_len, "221", 3)) break;
        // A completion left over from a stopped transfer can also arrive after a later command
        // such as PASV. It is passed over, and the wait for the real answer continues.
        close_conn(p, &p->data);
        p->ctrl_state = FTP_CTRL_WAITING;
        return true;
    case 426: return transfer_ended(p, p->login_done), false;
    case 221:
        if (c == FTP_CMD_QUIT) return reopen_ctrl(p), false;
        break;
    case 502:
        if (c == FTP_CMD_FEAT) return feat_done(p, false), false;
        if (c == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE), false;
        if (c == FTP_CMD_SIZE) return send_command(p, FTP_CMD_PASV), false;
        if (c == FTP_CMD_REST) return rest_refused(p), false;
        if (c == FTP_CMD_ABOR) {
            // This server cannot abort. Dropping login_done turns the next step into QUIT and a
            // new connection, either here or later in ftp_pipe_change_range.
            p->login_done = 0;
            if (p->range_requested) return send_command(p, FTP_CMD_QUIT), false;
            p->ctrl_state = FTP_CTRL_STOPPED;
            return false;
        }
        return fail(p, FTP_PIPE_UNKNOWN_COMMAND), false;
    case 530:
        return fail(p, c == FTP_CMD_USER || c == FTP_CMD_PASS ? FTP_PIPE_LOGIN_REFUSED
                                                               : FTP_PIPE_UNEXPECTED_REPLY),
               false;
    case 550:
        if (c == FTP_CMD_FEAT) return feat_done(p, false), false;
        if (c == FTP_CMD_CWD) return cwd_refused(p, l), false;
        if (c == FTP_CMD_MDTM) return send_command(p, FTP_CMD_SIZE), false;
        if (c == FTP_CMD_SIZE) return send_command(p, FTP_CMD_PASV), false;
        if (c == FTP_CMD_RETR) return retr_refused(p), false;
        if (c == FTP_CMD_USER || c == FTP_CMD_PASS) return fail(p, FTP_PIPE_LOGIN_REFUSED), false;
        break;
    default: break;
    }
    if (l->code == 225 || l->code == 226) return reopen_ctrl(p), false; // QUIT, 221 behind it
    fail(p, FTP_PIPE_UNEXPECTED_REPLY);
    return false;
}

void receive_ctrl(ftp_data_pipe *p);

// Acts on the complete replies in the buffer; receives more when needed.
void process_replies(ftp_data_pipe *p) {
    for (;;) {
        ftp_line l{};
        u32 consumed = 0;
        i32 rc = ftp_reply_next(p->reply, p->reply_len, p->last_cmd == FTP_CMD_PASV, &l, &consumed);
        // No complete reply is there yet. Consumed bytes are dropped and the rest moves to the
        // front, where receive_ctrl adds to it.
        if (rc != 0) {
            std::memmove(p->reply, p->reply + consumed, p->reply_len - consumed);
            p->reply_len -= consumed;
            return receive_ctrl(p);
        }
        bool more = handle_reply(p, &l, p->reply + consumed, p->reply_len - consumed);
        if (!more || going(p)) {
            // What else came stays until the next command is on its way.
            std::memmove(p->reply, p->reply + consumed, p->reply_len - consumed);
            p->reply_len -= consumed;
            return;
        }
        std::memmove(p->reply, p->reply + consumed, p->reply_len - consumed);
        p->reply_len -= consumed;
    }
}

i32 on_ctrl_recv(i32 result, i32, char *, u32 got, void *user) {
    auto *p = static_cast<ftp_data_pipe *>(user);
    if (!conn_back(p, &p->ctrl)) return 0;
    p->header.last_data_tick = (i32)now_ms();
    p->total += got;
    if (got == 0) {
        p->ctrl.connected = 0;
        return fail(p, result == 0 || result == SOCKET_CLOSED ? FTP_PIPE_CLOSED : result), 0;
    }
    p->reply_len += got;
    // There is room for the terminator even when the buffer is full: on_ctrl_connect allocates
    // FTP_REPLY_BUFFER + 2 bytes, and receive_ctrl asks for no more than FTP_REPLY_BUFFER in
    // total.
    p->reply[p->reply_len] = '\0';
    process_replies(p);
    return 0;
}

void receive_ctrl(ftp_data_pipe *p) {
    if (p->reply_len >= FTP_REPLY_BUFFER) return fail(p, FTP_PIPE_BUFFER_FULL);
    p->ctrl.ops++;
    i32 rc = kx_socket_recv_limited(p->ctrl.socket, p->reply + p->reply_len,
                                    FTP_REPLY_BUFFER - p->reply_len, on_ctrl_recv, p, 1);
    if (rc != 0) {
        p->ctrl.ops--;
        fail(p, rc);
    }
}

i32 on_cmd_sent(i32 result, i32, const char *, u32, void *user) {
    auto *p = static_cast<ftp_data_pipe *>(user);
    if (!conn_back(p, &p->ctrl)) return 0;
    if (result != 0) return fail(p, result), 0;
    p->header.last_data_tick = (i32)now_ms();
    p->ctrl_state = FTP_CTRL_WAITING;
    // Leftovers of the previous reply are dropped before the first receive for this command, so
    // they cannot pass for its answer.
    p->reply_len = 0;
    p->reply_code = 0;
    receive_ctrl(p);
    return 0;
}

// The text is sent from p->cmd, which has to stay unchanged until on_cmd_sent runs, so a second
// command must not be started before then.
void send_command(ftp_data_pipe *p, u32 cmd) {
    if (going(p)) return;
    if (!p->ctrl.connected) return fail(p, FTP_PIPE_CLOSED);
    i32 rc = ftp_pipe_build_command(p, cmd);
    if (rc != 0) return fail(p, rc);
    p->last_cmd = cmd;
    p->ctrl_state = FTP_CTRL_SENDING;
    p->ctrl.ops++;
    rc = kx_socket_send(p->ctrl.socket, p->cmd, p->cmd_len, on_cmd_sent, p);
    if (rc != 0) {
        p->ctrl.ops--;
        fail(p, rc);
    }
}

i32 on_ctrl_connect(i32 result, i32, void *user) {
    auto *p = static_cast<ftp_data_pipe *>(user);
    if (!conn_back(p, &p->ctrl)) return 0;
    if (result != 0) return fail(p, result), 0;
    p->ctrl.connected = 1;
    // Through the operator's gateway the peer is the gateway: the data
    // connections then name the host as the control one did.
    kx_sockaddr peer{};
    kx_snprintf(p->peer_host, sizeof p->peer_host, "%s", p->resource->url.host);
    if (!(kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT) &&
        kx_sock_getpeername(p->ctrl.socket, &peer) == 0)
        kx_inet_ntoa(peer.addr, p->peer_host, sizeof p->peer_host);
    // The buffer is kept when the control connection is made again, and release frees it.
    if (!p->reply) {
        void *mem = nullptr;
        i32 rc = kx_malloc(FTP_REPLY_BUFFER + 2, &mem);
        if (rc != 0) return fail(p, rc), 0;
        p->reply = static_cast<char *>(mem);
    }
    p->reply_len = 0;
    if (pipe_available_range_count(&p->header) == 0) {
        // Open-ended until the size is known; size_settled then puts the real extent in its place.
        range all{0, 0xFFFFFFFFu};
        pipe_add_available_range(&p->header, &all);
    }
    send_command(p, FTP_CMD_USER);
    return 0;
}

// A control connection may be opened: pipe state 0 or 4, control state 0,
// 6 or 8, and no control socket.
bool may_open(const ftp_data_pipe *p) {
    return (p->header.state == 0 || p->header.state == 4) &&
           (p->ctrl_state == FTP_CTRL_IDLE || p->ctrl_state == FTP_CTRL_NEW_TRANSFER ||
            p->ctrl_state == FTP_CTRL_STOPPED) &&
           !p->ctrl.connected && p->ctrl.socket == KX_SOCKET_NONE;
}

i32 ftp_open(ftp_data_pipe *p) {
    // A wrong state here fails the pipe, whereas ftp_pipe_open tests beforehand and just returns
    // the error.
    if (!may_open(p)) {
        fail(p, FTP_PIPE_BAD_STATE);
        return FTP_PIPE_BAD_STATE;
    }
    i32 rc = kx_socket_create(&p->ctrl.socket, KX_SOCK_STREAM);
    if (rc != 0) return fail(p, rc), rc;
    p->header.state = 1;
    p->ctrl_state = FTP_CTRL_CONNECTING;
    p->header.last_data_tick = -1;
    p->login_done = 0;
    p->ctrl.ops++;
    const url_record *u = &p->resource->url;
    rc = kx_socket_connect_host(p->ctrl.socket, u->host, (u16)u->port, on_ctrl_connect, p);
    if (rc != 0) {
        p->ctrl.ops--;
        fail(p, rc);
    }
    return rc;
}

// ---- timers ----

i32 on_timer(kx_dev_op *op, i32, i16, u32, u32) {
    // The timer carries a reference instead of the pointer, so one whose pipe can no longer be
    // found does nothing.
    auto *p = static_cast<ftp_data_pipe *>(http_ref_get(op->user));
    if (!p) return 0;
    u32 which = op->device;
    // The slots are cleared first, because try_free and ftp_pipe_destroy take a non-zero slot for
    // a timer still running.
    if (which == TIMER_BUFFER) p->buffer_timer = 0;
    if (which == TIMER_SIZE) p->size_timer = 0;
    // Carries on with the destruction: this round cancels the other timer if it runs, or else
    // closes the connections.
    if (p->destroy_requested) return ftp_pipe_destroy(p), 0;
    if (p->header.state == 5) return 0;
    if (which == TIMER_BUFFER) {
        p->waiting_buffer = 0;
        pipe_set_waiting_buffer(&p->header, 0);
        if (p->data_state != FTP_DATA_RECEIVING) return fail(p, FTP_PIPE_TIMER_STATE), 0;
        receive_data(p);
        return 0;
    }
    if (!p->waiting_size || p->ctrl_state != FTP_CTRL_WAITING)
        return fail(p, FTP_PIPE_TIMER_STATE), 0;
    p->waiting_size = 0;
    // The task may still not take the size; report_size has then started another wait and returned
    // 1, and PASV is held back.
    if (report_size(p, p->size_offer, true) == 0) send_command(p, FTP_CMD_PASV);
    return 0;
}

i32 start_timer(ftp_data_pipe *p, u32 which, u32 ms) {
    u32 *slot = which == TIMER_BUFFER ? &p->buffer_timer : &p->size_timer;
    i32 rc = kx_timer_start(on_timer, 1, ms, which, p->ref, slot);
    if (rc != 0) fail(p, rc);
    return rc;
}

// Marks the pipe as failed but leaves its sockets, buffer and timers to ftp_pipe_destroy. The
// states set at the end make callbacks that arrive later return without acting.
void fail(ftp_data_pipe *p, i32 error) {
    ftp_resource *res = p->resource;
    p->last_error = error;
    resource_set_last_error(&res->header, error);
    if (error == FTP_PIPE_SIZE_MISMATCH) res->header.use_state = RESOURCE_STATE_ABANDONED;
    // The failure at hand is counted in: with max_retries 3 and retry_count 2, 2 + 1 >= 3, so the
    // task learns that the origin has no attempt left.
    if (res->origin && res->header.retry_count + 1 >= res->header.max_retries &&
        g_task.origin_exhausted)
        g_task.origin_exhausted(&p->header);
    p->header.state = 5;
    p->ctrl_state = FTP_CTRL_FAILED;
    p->data_state = FTP_DATA_FAILED;
}

} // namespace

void ftp_pipe_set_task_ops(const ftp_pipe_task_ops *ops) {
    g_task = ops ? *ops : ftp_pipe_task_ops{};
}

i32 ftp_pipe_module_init() {
    i32 rc = ftp_res_pool_create();
    if (rc == 0 && !g_pipes) rc = kx_slab_create(sizeof(ftp_data_pipe), 32, 0, &g_pipes);
    if (rc != 0) {
        // Undoes whichever part succeeded; a null g_pipes is skipped there.
        ftp_pipe_module_uninit();
        return rc;
    }
    dm_interface_register_change_range(PIPE_TYPE_FTP, change_range_entry);
    return 0;
}

i32 ftp_pipe_module_uninit() {
    // Unregistered before the pools go, so range changes are no longer routed here while they are
    // torn down.
    dm_interface_register_change_range(PIPE_TYPE_FTP, nullptr);
    if (g_pipes) kx_slab_destroy(g_pipes);
    g_pipes = nullptr;
    ftp_res_pool_destroy();
    return 0;
}

i32 ftp_pipe_create(void *owner, ftp_resource *res, ftp_data_pipe **out) {
    if (!out) return INVALID_ARGUMENT;
    if (*out) return FTP_PIPE_OUT_NOT_EMPTY;
    if (!res || res->header.type != RESOURCE_TYPE_FTP) return FTP_PIPE_NOT_FTP_RESOURCE;
    if (!owner) return FTP_PIPE_NO_OWNER;
    if (!res->url.host[0]) return FTP_PIPE_NO_HOST;
    void *item = nullptr;
    i32 rc = g_pipes ? kx_slab_alloc(g_pipes, &item) : kx_malloc(sizeof(ftp_data_pipe), &item);
    if (rc != 0) return rc;
    auto *p = static_cast<ftp_data_pipe *>(item);
    // Zero is the idle state with no operation counted and no timer running. The sockets are set
    // separately, since close_conn recognises a missing one by KX_SOCKET_NONE.
    std::memset(p, 0, sizeof *p);
    pipe_init(&p->header, PIPE_TYPE_FTP, &res->header, owner);
    p->header.range_support = 1;
    p->resource = res;
    p->ctrl.socket = KX_SOCKET_NONE;
    p->data.socket = KX_SOCKET_NONE;
    kx_speed_meter_init(&p->meter);
    p->ref = http_ref_add(p);
    i32 n = 1;
    kx_cfg_get_int("ftp_data_pipe.receive_ranges_number", &n);
    // At least 1, because with 0 take_current would build empty ranges.
    p->receive_ranges_number = n < 1 ? 1 : (u32)n;
    *out = p;
    return 0;
}

i32 ftp_pipe_open(ftp_data_pipe *p) {
    if (!is_pipe(p)) return FTP_PIPE_WRONG_PIPE;
    if (p->destroy_requested) return FTP_PIPE_DESTROYING;
    if (!may_open(p)) return FTP_PIPE_BAD_STATE;
    return ftp_open(p);
}

i32 ftp_pipe_change_range(ftp_data_pipe *p, const range *r) {
    if (!is_pipe(p)) return FTP_PIPE_WRONG_PIPE;
    if (p->destroy_requested) return FTP_PIPE_DESTROYING;
    if (!r || r->num == 0) return FTP_PIPE_BAD_RANGE;
    if (p->header.state == 5 || p->ctrl_state == FTP_CTRL_FAILED) return FTP_PIPE_FAILED_STATE;
    // Tested before the assigned ranges are replaced, so a refused range leaves the earlier ones
    // as they were.
    if (!p->header.range_support && r->index != 0) return FTP_PIPE_REST_REFUSED_RANGE;
    pipe_clear_assigned_ranges(&p->header);
    pipe_add_assigned_range(&p->header, r);
    p->range_requested = 1;
    // If no branch below fits, a step is already under way. feat_done and transfer_ended then find
    // range_requested set, and after_ctrl_closed sees the assigned range.
    u32 st = p->header.state;
    if (st == 4 && p->ctrl_state == FTP_CTRL_LOGGED_IN) {
        send_command(p, FTP_CMD_CWD);
    } else if ((st == 0 || st == 4) && p->ctrl.connected &&
               (p->ctrl_state == FTP_CTRL_IDLE || p->ctrl_state == FTP_CTRL_STOPPED)) {
        // Without a login (ABOR was refused) the connection is ended and made again.
        send_command(p, p->login_done ? FTP_CMD_PASV : FTP_CMD_QUIT);
    } else if ((st == 0 || st == 4) && p->ctrl.socket == KX_SOCKET_NONE &&
               (p->ctrl_state == FTP_CTRL_IDLE || p->ctrl_state == FTP_CTRL_STOPPED)) {
        ftp_open(p);
    }
    return 0;
}

void ftp_pipe_update_speed(ftp_data_pipe *p) {
    if (!is_pipe(p)) return;
    u32 rate = 0;
    kx_speed_meter_get(&p->meter, &rate);
    p->header.speed = rate;
    if (rate > p->header.max_speed) p->header.max_speed = rate;
}

i32 ftp_pipe_destroy(ftp_data_pipe *p) {
    if (!is_pipe(p)) return FTP_PIPE_WRONG_PIPE;
    p->destroy_requested = 1;
    p->range_requested = 0;
    // In a second round, entered from on_timer, header.dm is already null; the test keeps held_dm
    // from being overwritten with it.
    if (p->header.dm) p->held_dm = p->header.dm;
    p->header.dm = nullptr;
    // One timer per round: the rest happens when it reports its cancellation.
    if (p->buffer_timer) return kx_timer_cancel(p->buffer_timer), 0;
    if (p->size_timer) return kx_timer_cancel(p->size_timer), 0;
    close_conn(p, &p->data);
    close_conn(p, &p->ctrl);
    try_free(p);
    return 0;
}

// Puts the line into p->cmd and its length into cmd_len without sending it. CWD and RETR use up a
// pending spelling retry on the way, so a second call can give a different line.
i32 ftp_pipe_build_command(ftp_data_pipe *p, u32 cmd) {
    const url_record *u = &p->resource->url;
    char arg[URL_TEXT_MAX];
    arg[0] = '\0';
    const char *verb = nullptr;
    switch (cmd) {
    case FTP_CMD_USER:
        verb = "USER ";
        kx_snprintf(arg, sizeof arg, "%s", u->user[0] ? u->user : "anonymous");
        break;
    case FTP_CMD_PASS: {
        verb = "PASS ";
        char anon[KX_CFG_TEXT_MAX] = "";
        if (kx_cfg_get_string("ftp_data_pipe.anonymous_password", anon) != 0 || !anon[0])
            kx_snprintf(anon, sizeof anon, "%s", k_anonymous_password);
        kx_snprintf(arg, sizeof arg, "%s", u->user[0] ? u->password : anon);
        break;
    }
    case FTP_CMD_FEAT: verb = "FEAT"; break;
    case FTP_CMD_CWD: {
        verb = "CWD ";
        char dir[URL_PATH_MAX];
        dir_argument(u, dir, sizeof dir);
        if (spell(dir, kx_strlen(dir), &p->dir_mode, &p->dir_retry, p->resource->dir_mode, arg,
                  sizeof arg) != 0) {
            // Marks the search as finished in the resource, so that a later refusal of CWD does
            // not start it over.
            p->resource->dir_mode = URL_MODE_EXHAUSTED;
            return FTP_PIPE_CWD_REFUSED;
        }
        break;
    }
    // Binary transfer, so that the size and the REST offset count bytes as they are stored.
    case FTP_CMD_TYPE: verb = "TYPE I"; break;
    case FTP_CMD_MDTM:
    case FTP_CMD_SIZE:
    case FTP_CMD_RETR:
        verb = cmd == FTP_CMD_MDTM ? "MDTM " : cmd == FTP_CMD_SIZE ? "SIZE " : "RETR ";
        if (!u->file || u->file_len == 0) return FTP_PIPE_NO_FILE_NAME;
        // MDTM and SIZE take the plain name and leave file_retry alone, since it is meant for
        // RETR. handle_reply carries on when the server refuses either of them.
        if (cmd != FTP_CMD_RETR) {
            kx_snprintf(arg, sizeof arg, "%.*s", (int)u->file_len, u->file);
        } else if (spell(u->file, u->file_len, &p->file_mode, &p->file_retry,
                         p->resource->file_mode, arg, sizeof arg) != 0) {
            p->resource->file_mode = URL_MODE_EXHAUSTED;
            return FTP_PIPE_RETR_REFUSED;
        }
        break;
    case FTP_CMD_PASV: verb = "PASV"; break;
    case FTP_CMD_REST:
        verb = "REST ";
        kx_snprintf(arg, sizeof arg, "%llu", (unsigned long long)p->transfer_start);
        break;
    case FTP_CMD_ABOR: verb = "ABOR"; break;
    case FTP_CMD_QUIT: verb = "QUIT"; break;
    default: return FTP_PIPE_UNKNOWN_COMMAND;
    }
    // A spelling that decoded a line break would add a command of its own.
    if (has_control_byte(arg)) return FTP_RES_BAD_ADDRESS;
    i32 n = kx_snprintf(p->cmd, sizeof p->cmd, "%s%s\r\n", verb, arg);
    // n leaves out the terminator, so a value equal to the buffer size already means a cut line,
    // which would name another path or lack its line end.
    if (n < 0 || (u32)n >= sizeof p->cmd) return FTP_RES_BAD_ADDRESS;
    p->cmd_len = (u32)n;
    return 0;
}
