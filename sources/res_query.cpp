/*
 * Queries the resource hubs over HTTP, with one link per hub and one request at a time on each
 * link. A query is built, queued and sent by send_next; connect, send and receive completions then
 * carry it on until the reply is complete, its callback is called and the next request is taken.
 * Failures on the way meet in fail_link, which queues the request again for a later try or answers
 * it as failed. The links sit in one module state, and each socket operation carries a token with
 * the link's slot and generation, so that a completion arriving after a teardown is recognised as
 * stale. res_query_init must run before queries can reach a hub.
 */
#include "sources/res_query.h"

#include <string>
#include <utility>
#include <vector>

#include <cstdio>
#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"

namespace {

enum : u32 {
    // Must stay at 16 or below, since the token of an operation has four bits for the slot.
    LINK_COUNT = 7,
    RETRY_MS = 5000,
    // First size of a link's buffer. A hub reply grows it to its announced size, up to REPLY_MAX;
    // the CDN page has to show its script part within it.
    RECV_BUFFER = 1024,
    REPLY_MAX = 1048576,
    PEER_WAIT_S = 600,
    CDN_QUERY_MAX = 511,
    HOST_MAX = 64,
};

struct res_query_request {
    // Kept until the request is answered or dropped, not just until it is sent, because a retry
    // sends the same bytes again.
    u8 *data; // owned
    u32 length;
    // A union of the callback forms: command, together with the link's kind, tells which member
    // was set, so both must match the function that queued the request.
    res_query_cb callback;
    void *requester; // null once cancelled
    u16 command;     // 0 for the eMule hub
    u16 unused;
    // Failed attempts so far, compared with g.retry_times in fail_link.
    u32 retries;
    // Compared with the number in a server, peer, tracker or BT reply; another number makes the
    // reply count as failed.
    u32 sequence;
};

// Ownership: the link owns its queue, current request and buffer. While
// op_pending, the socket layer holds the buffer or the current request's
// data; a link torn down then parks them in orphan_* until the operation's
// completion (or res_query_forget_sockets) frees them.
struct res_query_link {
    u32 kind;
    u32 socket;
    u8 *buffer;
    u32 size;
    u32 received;
    // Requests waiting their turn; the one being worked on has been taken out and is in current.
    kx_list queue;
    res_query_request *current;
    // Nonzero while the link waits before trying again; enqueue starts nothing during that time.
    u32 retry_timer;
    char host[HOST_MAX];
    u16 port;
    u32 generation; // stamped into every operation; a completion of another is stale
    // At most one operation runs per link. Set before the call that starts it and cleared by the
    // first completion that matches.
    u32 op_pending;
    u32 head_len; // HTTP head of the reply, 0 until its empty line arrived
    u32 total;    // expected reply bytes, 0 until the message head arrived
    u32 queried;  // a 59 query was sent on this link during this run
    u8 *orphan_buffer;
    res_query_request *orphan_request;
};

// Order of the links (and of the settings' keys).
const u32 LINK_KINDS[LINK_COUNT] = {RES_QUERY_SERVER_HUB, RES_QUERY_PEER_HUB,
                                    RES_QUERY_PARTNER_CDN, RES_QUERY_TRACKER,
                                    RES_QUERY_CDN_MANAGER, RES_QUERY_BT_HUB,
                                    RES_QUERY_EMULE_HUB};
struct setting_keys {
    u32 kind;
    const char *addr;
    const char *port;
    i32 default_port;
};
// Looked up by kind and not by index: the BT hub and the CDN manager stand in another order here
// than in LINK_KINDS.
const setting_keys SETTINGS[LINK_COUNT] = {
    {RES_QUERY_SERVER_HUB, "res_query_setting.shub_addr", "res_query_setting.shub_port", 3076},
    {RES_QUERY_PEER_HUB, "res_query_setting.phub_addr", "res_query_setting.phub_port", 3076},
    {RES_QUERY_PARTNER_CDN, "res_query_setting.partner_cdn_addr",
     "res_query_setting.partner_cdn_port", 80},
    {RES_QUERY_TRACKER, "res_query_setting.tracker_addr", "res_query_setting.tracker_port", 3076},
    {RES_QUERY_BT_HUB, "res_query_setting.bt_hub_addr", "res_query_setting.bt_hub_port", 3076},
    {RES_QUERY_CDN_MANAGER, "res_query_setting.cdn_manager_addr",
     "res_query_setting.cdn_manager_port", 80},
    {RES_QUERY_EMULE_HUB, "res_query_setting.emule_hub_addr", "res_query_setting.emule_hub_port",
     3076},
};

struct module_state {
    bool ready;
    res_query_link links[LINK_COUNT];
    u32 retry_times;
    u32 hello_constant;
    res_query_server_res_cb server_res;
    res_query_peer_res_cb peer_res;
};
module_state g;

// Answers null for each kind before init and after uninit, which makes the public functions
// harmless then: queries hear "nothing found" and a cancel returns 0.
res_query_link *link_of(u32 kind) {
    if (!g.ready) return nullptr;
    for (auto &l : g.links)
        if (l.kind == kind) return &l;
    return nullptr;
}

// Slot in the low four bits, generation above them: generation 3 on slot 2 gives 3 * 16 + 2 = 50.
// A number is used instead of the link's address because the address would look the same before
// and after a teardown.
void *token(const res_query_link *l) {
    return reinterpret_cast<void *>((uintptr_t)l->generation << 4 | (uintptr_t)(l - g.links));
}
// The link an operation belongs to, or null for a stale one (whose parked
// memory is freed here, now that the socket layer gave it back).
res_query_link *link_of_token(void *user) {
    uintptr_t t = reinterpret_cast<uintptr_t>(user);
    u32 slot = (u32)(t & 0xF);
    if (slot >= LINK_COUNT) return nullptr;
    res_query_link *l = &g.links[slot];
    // Stale when the connection was closed since the start of the operation, or when the link no
    // longer expects a completion.
    if ((u32)(t >> 4) != l->generation || !l->op_pending) {
        if (l->orphan_buffer) kx_free(l->orphan_buffer);
        if (l->orphan_request) {
            kx_free(l->orphan_request->data);
            kx_free(l->orphan_request);
        }
        l->orphan_buffer = nullptr;
        l->orphan_request = nullptr;
        return nullptr;
    }
    l->op_pending = 0;
    return l;
}

void free_request(res_query_request *r) {
    if (!r) return;
    kx_free(r->data);
    kx_free(r);
}

// Leaves queue and current alone, so callers can queue the request again or finish it afterwards.
// The buffer goes too, so nothing may still point into a reply when this is called.
void close_connection(res_query_link *l) {
    if (l->socket != KX_SOCKET_NONE) kx_socket_close(l->socket);
    l->socket = KX_SOCKET_NONE;
    if (l->buffer) kx_free(l->buffer);
    l->buffer = nullptr;
    l->size = l->received = 0;
    l->head_len = l->total = 0;
    // From here on a completion started on the old connection no longer matches its token.
    l->generation++;
}

// ---- answers ----

bool dialect_a(u32 kind) {
    return kind == RES_QUERY_SERVER_HUB || kind == RES_QUERY_BT_HUB;
}

// The failure form of the request's callback.
void answer_failure(res_query_link *l, res_query_request *r, i32 code) {
    // Handled before the requester test, because an eMule request may be queued with a null user
    // and still wants its answer.
    if (l->kind == RES_QUERY_EMULE_HUB) {
        if (r->callback.emule) r->callback.emule(-1, nullptr, 0, r->requester);
        return;
    }
    if (!r->requester) return;
    switch (r->command) {
    case RES_QUERY_CMD_SERVER:
        r->callback.server(r->requester, -1, nullptr);
        break;
    case RES_QUERY_CMD_PEER:
    case RES_QUERY_CMD_TRACKER:
        r->callback.peer(r->requester, -1, 0, 0, 0);
        break;
    case RES_QUERY_CMD_BT:
        r->callback.bt(r->requester, code, nullptr);
        break;
    case 0:
        if (l->kind == RES_QUERY_CDN_MANAGER)
            r->callback.cdn(RES_QUERY_GAVE_UP, r->requester, 255, 1, nullptr, 0);
        break;
    default:
        break; // the hello has nobody to tell
    }
}

// "Nothing found", for a hub that has no host.
void answer_nothing(u32 kind, u16 command, res_query_cb cb, void *requester) {
    switch (command) {
    case RES_QUERY_CMD_SERVER: {
        res_query_server_reply none{};
        cb.server(requester, 0, &none);
        break;
    }
    case RES_QUERY_CMD_PEER:
    case RES_QUERY_CMD_TRACKER:
        cb.peer(requester, 0, 0, PEER_WAIT_S, 0);
        break;
    case RES_QUERY_CMD_BT: {
        res_query_bt_reply none{};
        cb.bt(requester, 0, &none);
        break;
    }
    default:
        if (kind == RES_QUERY_CDN_MANAGER) cb.cdn(0, requester, 0, 1, nullptr, 0);
        if (kind == RES_QUERY_EMULE_HUB) cb.emule(-1, nullptr, 0, requester);
        break;
    }
}

struct entry_ctx {
    void *requester;
    u8 cls;
    // Points into the parsed reply structure on answer_reply's stack, so it is valid only during
    // the entry callback.
    const u8 *gcid;
    u64 file_size;
};
void on_server_entry(void *ctx, const res_query_server_res *e) {
    auto *c = static_cast<entry_ctx *>(ctx);
    // An address with a NUL inside is not what its length says.
    if (!g.server_res || memchr(e->url, 0, e->url_len)) return;
    g.server_res(c->requester, e->url, e->url_len, e->referer, e->referer_len, 0, e->cls);
}
void on_peer_entry(void *ctx, const res_query_peer *p) {
    auto *c = static_cast<entry_ctx *>(ctx);
    if (!g.peer_res) return;
    // The id in the reply is 16 bytes without a terminator; the callback gets a C string.
    char id[17];
    memcpy(id, p->peer_id, 16);
    id[16] = '\0';
    g.peer_res(c->requester, id, c->gcid, c->file_size, p->capability, p->ip, p->tcp_port,
               p->udp_port, p->level, c->cls);
}

// The reply for the request r, msg its decrypted bytes from the message head.
void answer_reply(res_query_link *l, res_query_request *r, const u8 *msg, u32 length) {
    void *who = r->requester;
    bool same = res_query_reply_sequence(msg) == r->sequence;
    // The class 0, null gcid and all-ones size are what tracker entries are reported with; for the
    // peer hubs they are replaced below by the values in the reply.
    entry_ctx ctx{who, 0, nullptr, ~0ull};
    switch (r->command) {
    case RES_QUERY_CMD_SERVER: {
        res_query_server_reply rep;
        // The whole reply is checked before any source is passed on.
        if (!same || res_query_parse_server_reply(msg, length, &rep, nullptr, nullptr) != 0)
            return r->callback.server(who, -1, nullptr);
        res_query_parse_server_reply(msg, length, &rep, on_server_entry, &ctx);
        return r->callback.server(who, 0, &rep);
    }
    case RES_QUERY_CMD_PEER:
    case RES_QUERY_CMD_TRACKER: {
        bool tracker = r->command == RES_QUERY_CMD_TRACKER;
        auto parse = tracker ? res_query_parse_tracker_reply : res_query_parse_peer_reply;
        res_query_peer_reply rep;
        // First pass without an entry callback, to validate the whole reply; only the second pass
        // hands peers out. One broken entry at the end thus keeps earlier ones from being
        // delivered.
        if (!same || parse(msg, length, &rep, nullptr, nullptr) != 0)
            return r->callback.peer(who, -1, 0, 0, 0);
        // Tells the receiver where a peer came from: 0 for the tracker, 3 for the partner CDN, 1
        // for the peer hub.
        ctx.cls = tracker ? 0 : l->kind == RES_QUERY_PARTNER_CDN ? 3 : 1;
        if (!tracker) {
            ctx.gcid = rep.gcid;
            ctx.file_size = rep.file_size;
        }
        parse(msg, length, &rep, on_peer_entry, &ctx);
        return r->callback.peer(who, 0, rep.result, PEER_WAIT_S, rep.passed_word);
    }
    case RES_QUERY_CMD_BT: {
        res_query_bt_reply rep;
        if (!same || res_query_parse_bt_reply(msg, length, &rep) != 0)
            return r->callback.bt(who, RES_QUERY_BAD_REPLY, nullptr);
        return r->callback.bt(who, 0, &rep);
    }
    default:
        return; // the hello's answer is dropped
    }
}

u16 reply_command_for(u16 request) {
    switch (request) {
    case RES_QUERY_CMD_HELLO: return RES_QUERY_CMD_HELLO_REPLY;
    case RES_QUERY_CMD_SERVER: return RES_QUERY_CMD_SERVER_REPLY;
    case RES_QUERY_CMD_PEER: return RES_QUERY_CMD_PEER_REPLY;
    case RES_QUERY_CMD_TRACKER: return RES_QUERY_CMD_TRACKER_REPLY;
    case RES_QUERY_CMD_BT: return RES_QUERY_CMD_BT_REPLY;
    // Commands without a reply of their own map to 0.
    default: return 0;
    }
}

// Opens the message in the link's buffer and routes it; what callbacks get may point into that
// buffer, which the caller closes right afterwards, so it must be used or copied during the
// callback. The request stays current throughout: finish_request frees it later, and a query made
// from a callback is only queued.
void dispatch(res_query_link *l, u8 *msg, u32 length) {
    res_query_request *r = l->current;
    u32 usable = 0;
    if (!r) return;
    // A reply that does not open into a whole message, or that answers
    // another command, still ends its request: the requester hears of the
    // failure instead of waiting for an answer that never comes.
    if (res_query_decrypt(msg, length, &usable) != 0)
        return answer_failure(l, r, RES_QUERY_BAD_REPLY);
    if (l->kind == RES_QUERY_EMULE_HUB) {
        // The opened message is handed over whole, with no check of command or sequence here.
        if (r->callback.emule) r->callback.emule(0, msg, usable, r->requester);
        return;
    }
    u16 command = 0;
    if (res_query_reply_command(msg, usable, dialect_a(l->kind), &command) != 0 ||
        command != reply_command_for(r->command))
        return answer_failure(l, r, RES_QUERY_BAD_REPLY);
    // Parsed although nobody asked for it: the hello is sent without a requester, so it has to be
    // taken before the requester test below.
    if (command == RES_QUERY_CMD_HELLO_REPLY) {
        res_query_parse_hello_reply(msg, usable);
        return;
    }
    if (r->requester) answer_reply(l, r, msg, usable);
}

// ---- sending and receiving ----

i32 send_next(res_query_link *l);
void fail_link(res_query_link *l);

// Waiting ends here even when nothing is sent, so that enqueue may start the link again. The
// comparison with id leaves a newer timer's number alone.
i32 on_retry_timer(kx_dev_op *op, i32 result, i16, u32, u32 id) {
    if (op->user >= LINK_COUNT) return 0;
    res_query_link *l = &g.links[op->user];
    if (l->retry_timer == id) l->retry_timer = 0;
    // A cancelled timer or a closed module must not start any traffic.
    if (result == -2 || !g.ready) return 0;
    if (!l->current && !l->op_pending && l->socket == KX_SOCKET_NONE) send_next(l);
    return 0;
}

// The common end of each failed attempt: connection closed, then the current request is dropped,
// answered as failed, or put back for another try. After a drop or an answer the queue goes on at
// once; after a put-back it waits for the timer. Callers must not touch the request afterwards, as
// it may be freed.
void fail_link(res_query_link *l) {
    close_connection(l);
    res_query_request *r = l->current;
    if (!r) return;
    l->current = nullptr;
    // A null requester means cancelled, so there is no point in trying again. The hello and eMule
    // requests are excepted, since null is a normal value for them.
    if (!r->requester && r->command != RES_QUERY_CMD_HELLO && l->kind != RES_QUERY_EMULE_HUB) {
        free_request(r);
        send_next(l); // the rest of the queue still goes out
        return;
    }
    // With 3 retries a request is sent up to four times: the first three failures give 1, 2 and 3
    // and go on, the fourth gives 4 and ends it.
    if (++r->retries > g.retry_times) {
        answer_failure(l, r, RES_QUERY_GAVE_UP);
        free_request(r);
        send_next(l);
        return;
    }
    // Goes to the back, so requests already waiting get their turn before it is tried again.
    if (kx_list_push_back(&l->queue, r) != 0) {
        answer_failure(l, r, RES_QUERY_GAVE_UP);
        free_request(r);
    }
    // One timer serves the whole link; if it is already running, the request simply waits for it.
    if (!l->retry_timer &&
        kx_timer_start(on_retry_timer, 1, RETRY_MS, 0, (u32)(l - g.links), &l->retry_timer) != 0) {
        l->retry_timer = 0;
    }
}

// Starts an operation with the link's token; an error at once takes the same
// failure path as one reported later.
template <class F>
void start_op(res_query_link *l, F call) {
    // Set before the call, because the completion might run inside it and would otherwise be taken
    // for a stale one.
    l->op_pending = 1;
    i32 rc = call(token(l));
    // If the completion has already run, it cleared the flag and dealt with the outcome; failing
    // the link again would count one failure twice.
    if (rc != 0 && l->op_pending) {
        l->op_pending = 0;
        fail_link(l);
    }
}

i32 on_recv(i32 result, i32, char *, u32 got, void *user);

// Two ways of reading: until the total is known, whatever arrives is taken up to the free room;
// after that exactly the rest is asked for, 500 bytes when 1000 of 1500 are there. The second way
// needs a buffer of at least total bytes, which hub_read provides first.
void read_more(res_query_link *l) {
    u32 want;
    bool exact = l->total != 0;
    if (exact)
        want = l->total - l->received;
    else
        want = l->size - l->received;
    if (want == 0) return fail_link(l); // a head that does not fit
    char *at = reinterpret_cast<char *>(l->buffer) + l->received;
    u32 sock = l->socket;
    start_op(l, [&](void *t) {
        return exact ? kx_socket_recv(sock, at, want, on_recv, t)
                     : kx_socket_recv_some(sock, at, want, on_recv, t);
    });
}

i32 on_send(i32 result, i32, const char *, u32, void *user) {
    res_query_link *l = link_of_token(user);
    if (!l) return 0;
    if (result != 0) return fail_link(l), 0;
    // A connection can carry more than one request, so the counters of the previous reply are
    // cleared before reading.
    l->received = l->head_len = l->total = 0;
    // The buffer is created at the first reply of a connection and reused for later ones on it.
    if (!l->buffer) {
        void *p = nullptr;
        if (kx_malloc(RECV_BUFFER, &p) != 0 || !p) return fail_link(l), 0;
        l->buffer = static_cast<u8 *>(p);
        l->size = RECV_BUFFER;
    }
    read_more(l);
    return 0;
}

void send_current(res_query_link *l) {
    res_query_request *r = l->current;
    u32 sock = l->socket;
    start_op(l, [&](void *t) {
        return kx_socket_send(sock, reinterpret_cast<const char *>(r->data), r->length, on_send,
                              t);
    });
}

i32 on_connect(i32 result, i32, void *user) {
    res_query_link *l = link_of_token(user);
    if (!l) return 0;
    if (result != 0) return fail_link(l), 0;
    send_current(l);
    return 0;
}

// Moves an idle link on and is harmless to call at any time: a busy link is left alone, an empty
// queue closes the connection. It always returns 0, because a failure to start goes through
// fail_link and is reported by the callback.
i32 send_next(res_query_link *l) {
    if (l->current || l->op_pending) return 0;
    if (l->queue.count == 0) {
        close_connection(l);
        return 0;
    }
    void *item = nullptr;
    kx_list_pop_front(&l->queue, &item);
    // Set before the socket is created, so that fail_link finds the request if creation or
    // connecting fails.
    l->current = static_cast<res_query_request *>(item);
    // Only a connection left open by the previous request gets here, which happens on the CDN
    // link; hub_read closes its own first.
    if (l->socket != KX_SOCKET_NONE) {
        send_current(l);
        return 0;
    }
    u32 sock = KX_SOCKET_NONE;
    if (kx_socket_create(&sock, KX_SOCK_STREAM) != 0) {
        fail_link(l);
        return 0;
    }
    // Stored before connecting, so that an immediate error closes it.
    l->socket = sock;
    start_op(l, [&](void *t) {
        return kx_socket_connect_host(sock, l->host, l->port, on_connect, t);
    });
    return 0;
}

// The reply is complete: answer it and go on with the queue.
void finish_request(res_query_link *l) {
    res_query_request *r = l->current;
    // Detached before it is freed; send_next refuses to start while current is set.
    l->current = nullptr;
    free_request(r);
    l->received = l->head_len = l->total = 0;
    send_next(l);
}

// Works on lengths because the receive buffer has no terminating NUL. A needle longer than the
// text is never found, as the loop does not start.
const char *find_text(const char *hay, u32 len, const char *needle) {
    u32 n = kx_strlen(needle);
    for (u32 i = 0; i + n <= len; ++i)
        if (memcmp(hay + i, needle, n) == 0) return hay + i;
    return nullptr;
}

// Entries {ip:"a.b.c.d",port:80} of the page's script part.
void cdn_entries(res_query_link *l, const char *text, u32 len) {
    res_query_request *r = l->current;
    const char *end = find_text(text, len, "</script>");
    const char *pos = find_text(text, len, "<script>");
    const char *stop = text + len;
    while (pos) {
        const char *a = find_text(pos, (u32)(stop - pos), "{ip:\"");
        if (!a || a > end) break;
        // Skips the five characters of {ip:" so a is at the address; b stops at its closing quote,
        // and b + 7 skips ",port: to the first digit.
        a += 5;
        const char *b = find_text(a, (u32)(stop - a), "\",port:");
        if (!b || b > end) break;
        const char *p = b + 7;
        const char *c = find_text(p, (u32)(stop - p), "}");
        if (!c || c > end) break;
        // The limits keep the address within its 129 bytes and the port within eight digits, at
        // most 99999999, so the sum below cannot overflow.
        if (b - a > 128 || c - p > 8) break;
        char address[129];
        memcpy(address, a, (size_t)(b - a));
        address[b - a] = '\0';
        u32 port = 0;
        // Stops at the first character that is not a digit; a port text without leading digits
        // gives 0.
        for (const char *d = p; d < c && *d >= '0' && *d <= '9'; ++d) port = port * 10 + (u32)(*d - '0');
        r->callback.cdn(0, r->requester, 0, 0, address, port);
        // res_query_cancel only clears the requester of a current request, so this must be looked
        // at after each callback, before the next one would use it.
        if (!r->requester) return; // cancelled by its own callback
        pos = c + 1;
    }
    r->callback.cdn(0, r->requester, 0, 1, nullptr, 0);
}

// Reads on until both script tags are there; neither the HTTP head nor a length is consulted.
// Since this buffer does not grow, a page that fills it without showing both tags fails.
void cdn_read(res_query_link *l) {
    const char *text = reinterpret_cast<const char *>(l->buffer);
    if (!find_text(text, l->received, "<script>") || !find_text(text, l->received, "</script>")) {
        if (l->received >= l->size) return fail_link(l);
        return read_more(l);
    }
    // A cancelled request is finished quietly, so that the queue still goes on.
    if (l->current->requester) cdn_entries(l, text, l->received);
    finish_request(l);
}

// Called again after each piece received and picks up where head_len and total say it stopped:
// first the end of the HTTP head, then the message head, then the body. The size comes from the
// message's own length field, not from the HTTP head, whose status and fields are not examined.
void hub_read(res_query_link *l) {
    char *text = reinterpret_cast<char *>(l->buffer);
    if (l->head_len == 0) {
        const char *end = find_text(text, l->received, "\r\n\r\n");
        if (!end) return read_more(l);
        l->head_len = (u32)(end - text) + 4;
        // On a WAP connection the gateway may answer with a page of its own in place of the hub.
        // The request is then sent again on the same connection, without counting as a retry.
        if ((kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT) &&
            kx_is_wap_gateway_page(text, l->head_len)) {
            l->received = l->head_len = 0;
            return send_current(l);
        }
    }
    if (l->total == 0) {
        if (l->received < l->head_len + RES_QUERY_HEAD_SIZE) return read_more(l);
        const u8 *h = l->buffer + l->head_len + 8;
        // Little-endian length of the body, in 64 bits so that a huge value cannot wrap round and
        // pass the limit below: bytes 10 02 00 00 in hexadecimal are 528.
        u64 body = (u64)h[0] | (u64)h[1] << 8 | (u64)h[2] << 16 | (u64)h[3] << 24;
        u64 total = (u64)l->head_len + RES_QUERY_HEAD_SIZE + body;
        if (total > REPLY_MAX) return fail_link(l);
        l->total = (u32)total;
    }
    if (l->received < l->total) {
        // Grown once to the full size, keeping what has arrived, since the read that follows asks
        // for all the rest in one go.
        if (l->size < l->total) {
            void *p = nullptr;
            if (kx_malloc(l->total, &p) != 0 || !p) return fail_link(l);
            memcpy(p, l->buffer, l->received);
            kx_free(l->buffer);
            l->buffer = static_cast<u8 *>(p);
            l->size = l->total;
        }
        return read_more(l);
    }
    // Every hub request asks the hub to close the connection after its
    // answer, so the next request goes on a new one whether or not the hub
    // says so: one sent into the closing connection would fail and wait out
    // a retry.
    // Bytes past the announced length are not part of the message.
    dispatch(l, l->buffer + l->head_len, l->total - l->head_len);
    // Only after dispatch, because this frees the buffer its callbacks read from.
    close_connection(l);
    finish_request(l);
}

i32 on_recv(i32 result, i32, char *, u32 got, void *user) {
    res_query_link *l = link_of_token(user);
    if (!l) return 0;
    if (result == -2) {
        // Cancelled: the link closes quietly.
        free_request(l->current);
        // The requester is not told of this; the request just disappears and the rest of the queue
        // is not started here.
        l->current = nullptr;
        close_connection(l);
        return 0;
    }
    // Zero bytes mean that the other side closed before the reply was complete, which counts as a
    // failed attempt.
    if (result != 0 || got == 0) return fail_link(l), 0;
    l->received += got;
    if (l->kind == RES_QUERY_CDN_MANAGER)
        cdn_read(l);
    else
        hub_read(l);
    return 0;
}

// ---- queueing ----

i32 enqueue(res_query_link *l, u16 command, u8 *data, u32 length, res_query_cb cb,
            void *requester, u32 sequence) {
    void *p = nullptr;
    if (kx_malloc(sizeof(res_query_request), &p) != 0 || !p) {
        kx_free(data);
        return RES_QUERY_NO_MEMORY;
    }
    auto *r = static_cast<res_query_request *>(p);
    *r = {data, length, cb, requester, command, 0, 0, sequence};
    if (kx_list_push_back(&l->queue, r) != 0) {
        free_request(r);
        return RES_QUERY_NO_MEMORY;
    }
    // Starts only a fully idle link, where the new request is the sole one waiting. Otherwise it
    // is picked up when the current request ends or the retry timer fires.
    if (l->socket == KX_SOCKET_NONE && !l->current && !l->retry_timer && l->queue.count == 1)
        return send_next(l);
    return 0;
}

// The link of kind with a host, or null after answering "nothing found".
res_query_link *usable_link(u32 kind, u16 command, res_query_cb cb, void *requester) {
    res_query_link *l = link_of(kind);
    if (l && l->host[0]) return l;
    answer_nothing(kind, command, cb, requester);
    return nullptr;
}

i32 enqueue_built(res_query_link *l, u16 command, i32 rc, const res_query_built &built,
                  res_query_cb cb, void *requester) {
    // A message that could not be built is reported by the return value alone, without a callback.
    if (rc != 0) return rc;
    return enqueue(l, command, built.data, built.length, cb, requester, built.sequence);
}

} // namespace

// ---- module ----

std::vector<std::pair<std::string, std::string>> &presets() {
    static std::vector<std::pair<std::string, std::string>> p;
    return p;
}

// Takes effect at the next init; a running module has already copied its hosts and ports. A null
// name forgets all presets, a null value is stored as empty text.
void res_query_preset_setting(const char *name, const char *value) {
    if (!name) {
        presets().clear();
        return;
    }
    presets().push_back({name, value ? value : ""});
}

i32 res_query_init() {
    if (g.ready) return 0;
    // This clears the two resource callbacks as well, so res_query_set_callbacks has to be called
    // after init.
    memset(&g, 0, sizeof g);
    kx_list_pool_init();
    // Written before the links read their settings below, so that presets win over values already
    // there.
    for (const auto &kv : presets())
        kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    for (u32 i = 0; i < LINK_COUNT; ++i) {
        res_query_link *l = &g.links[i];
        l->kind = LINK_KINDS[i];
        l->socket = KX_SOCKET_NONE;
        kx_list_init(&l->queue);
        for (const auto &s : SETTINGS) {
            if (s.kind != l->kind) continue;
            // Starts empty and the port starts at its default, so a missing setting leaves a link
            // without a host, which answers "nothing found". Hosts are cut to 63 characters.
            char value[KX_CFG_TEXT_MAX] = "";
            kx_cfg_get_string(s.addr, value);
            snprintf(l->host, sizeof l->host, "%s", value);
            i32 port = s.default_port;
            kx_cfg_get_int(s.port, &port);
            l->port = (u16)port;
        }
    }
    i32 retries = 3;
    kx_cfg_get_int("res_query_setting.cmd_retry_times", &retries);
    g.retry_times = retries < 0 ? 0 : (u32)retries;
    i32 constant = 1;
    kx_cfg_get_int("res_query_setting.hello_constant", &constant);
    g.hello_constant = (u32)constant;
    // Has to come before link_of, which finds nothing while the module is not ready.
    g.ready = true;
    res_query_link *hub = link_of(RES_QUERY_SERVER_HUB);
    if (hub->host[0]) {
        res_query_local local;
        res_query_local_values(&local);
        res_query_built built;
        // No callback and no requester: the hello's answer is only parsed, and its failure is told
        // to nobody.
        res_query_cb none{};
        i32 rc = res_query_build_hello(&local, g.hello_constant, &built);
        enqueue_built(hub, RES_QUERY_CMD_HELLO, rc, built, none, nullptr);
    }
    return 0;
}

// Requests still queued are freed without calling their callbacks, so requesters must not wait for
// an answer after this.
i32 res_query_uninit() {
    if (!g.ready) return 0;
    for (auto &l : g.links) {
        // Comes before the check of op_pending, so an operation whose completion is delivered
        // during the cancel is no longer treated as outstanding.
        if (l.socket != KX_SOCKET_NONE) kx_socket_cancel(l.socket, KX_DEV_TCP);
        if (l.op_pending) {
            // The socket layer still holds these: freed when it gives them back.
            l.orphan_buffer = l.buffer;
            l.orphan_request = l.current;
            l.buffer = nullptr;
            l.current = nullptr;
            l.op_pending = 0;
        }
        free_request(l.current);
        l.current = nullptr;
        close_connection(&l);
        void *item = nullptr;
        while (kx_list_pop_front(&l.queue, &item) == 0 && item)
            free_request(static_cast<res_query_request *>(item));
        if (l.retry_timer) kx_timer_cancel(l.retry_timer);
        l.retry_timer = 0;
    }
    g.ready = false;
    return 0;
}

// Closes nothing: the socket numbers are simply dropped. To be used when no completion will come
// any more, since the parked memory is freed here and a later completion could still be using it.
void res_query_forget_sockets() {
    for (auto &l : g.links) {
        l.socket = KX_SOCKET_NONE;
        if (l.orphan_buffer) kx_free(l.orphan_buffer);
        if (l.orphan_request) free_request(l.orphan_request);
        l.orphan_buffer = nullptr;
        l.orphan_request = nullptr;
    }
}

void res_query_set_callbacks(res_query_server_res_cb server, res_query_peer_res_cb peer) {
    g.server_res = server;
    g.peer_res = peer;
}

// length is the buffer's size on the way in and the head's length without the NUL on the way out;
// it is left unchanged on failure. On a WAP connection the hub's name goes into X-Online-Host in
// place of Host.
i32 res_query_build_http_header(char *buffer, u32 *length, u32 content_length, u32 kind) {
    res_query_link *l = link_of(kind);
    if (!l || !buffer || !length) return -1;
    int n;
    if (kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT)
        n = snprintf(buffer, *length,
                     "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: "
                     "%u\r\nContent-Type: application/octet-stream\r\nConnection: "
                     "Close\r\nAccept: */*\r\n\r\n",
                     l->host, l->port, l->host, l->port, content_length);
    else
        n = snprintf(buffer, *length,
                     "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: "
                     "%u\r\nContent-Type: application/octet-stream\r\nConnection: "
                     "Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n",
                     l->host, l->port, l->host, l->port, content_length);
    // snprintf returns the length it would have needed, so a value at or above the size means a
    // cut head, which must not be sent.
    if (n < 0 || (u32)n >= *length) return -1;
    *length = (u32)n;
    return 0;
}

namespace {

// One hub query: "nothing found" at once without a host, else the message
// built by build(local values, link, out) and queued.
template <class Build>
i32 hub_query(u32 kind, u16 command, res_query_cb c, void *requester, Build build) {
    res_query_link *l = usable_link(kind, command, c, requester);
    if (!l) return 0;
    res_query_local local;
    res_query_local_values(&local);
    res_query_built built;
    i32 rc = build(&local, l, &built);
    return enqueue_built(l, command, rc, built, c, requester);
}

i32 peer_query(u32 kind, void *requester, res_query_peer_done_cb cb, const u8 *cid,
               const u8 *gcid, u64 file_size, u8 wanted, u8 caller_kind) {
    if (!cb || !cid || !gcid) return RES_QUERY_BAD_ARGUMENT;
    res_query_cb c;
    c.peer = cb;
    return hub_query(kind, RES_QUERY_CMD_PEER, c, requester,
                     [&](const res_query_local *local, res_query_link *l, res_query_built *out) {
                         // The peer hub gets the caller's kind. The partner CDN gets 2 for the
                         // first query of a run and 4 for later ones, whatever the caller gave; on
                         // a WAP connection 7 replaces either.
                         u8 request_kind = kind == RES_QUERY_PEER_HUB ? caller_kind
                                           : l->queried              ? 4
                                                                     : 2;
                         if (kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT) request_kind = 7;
                         // Set after the kind was chosen, or the first query would already count
                         // as a later one.
                         l->queried = 1;
                         res_query_peer_req req{cid, gcid, file_size, wanted, request_kind};
                         return res_query_build_peer_query(local, kind, &req, out);
                     });
}

i32 server_query(void *requester, res_query_server_done_cb cb, const res_query_server_req &req) {
    res_query_cb c;
    c.server = cb;
    return hub_query(RES_QUERY_SERVER_HUB, RES_QUERY_CMD_SERVER, c, requester,
                     [&](const res_query_local *local, res_query_link *, res_query_built *out) {
                         return res_query_build_server_query(local, &req, out);
                     });
}

} // namespace

i32 res_query_server_res_by_cid(void *requester, res_query_server_done_cb cb, const u8 *cid,
                                u64 file_size, const u8 *gcid_key, u8 bonus, u32 counter) {
    if (!cb || !cid) return RES_QUERY_BAD_ARGUMENT;
    // The leading 1 marks a query by cid, where the URL fields stay empty; the query by URL uses 0
    // and leaves cid and gcid null.
    res_query_server_req req{1, cid, gcid_key, file_size, nullptr, 0, nullptr, 0, bonus, counter};
    return server_query(requester, cb, req);
}

i32 res_query_server_res_by_url(void *requester, res_query_server_done_cb cb, const char *url,
                                u32 url_len, const char *referer, u32 referer_len, u8 bonus,
                                u32 counter) {
    if (!cb || !url) return RES_QUERY_BAD_ARGUMENT;
    res_query_server_req req{0,       nullptr, nullptr,     0,     url,
                             url_len, referer, referer_len, bonus, counter};
    return server_query(requester, cb, req);
}

i32 res_query_peer_res(void *requester, res_query_peer_done_cb cb, const u8 *cid, const u8 *gcid,
                       u64 file_size, u8 wanted, u8 kind) {
    return peer_query(RES_QUERY_PEER_HUB, requester, cb, cid, gcid, file_size, wanted, kind);
}

i32 res_query_partner_cdn_peer_res(void *requester, res_query_peer_done_cb cb, const u8 *cid,
                                   const u8 *gcid, u64 file_size) {
    return peer_query(RES_QUERY_PARTNER_CDN, requester, cb, cid, gcid, file_size, 20, 4);
}

i32 res_query_tracker(void *requester, res_query_peer_done_cb cb, u32 counter, const u8 *gcid,
                      u64 file_size) {
    if (!cb || !gcid) return RES_QUERY_BAD_ARGUMENT;
    res_query_cb c;
    c.peer = cb;
    return hub_query(RES_QUERY_TRACKER, RES_QUERY_CMD_TRACKER, c, requester,
                     [&](const res_query_local *local, res_query_link *, res_query_built *out) {
                         res_query_tracker_req req{counter, gcid, file_size};
                         return res_query_build_tracker_query(local, &req, out);
                     });
}

i32 res_query_bt_hub(void *requester, res_query_bt_done_cb cb, const u8 *info_hash,
                     u32 file_index, u8 flag, u32 counter) {
    if (!cb || !info_hash) return RES_QUERY_BAD_ARGUMENT;
    res_query_cb c;
    c.bt = cb;
    return hub_query(RES_QUERY_BT_HUB, RES_QUERY_CMD_BT, c, requester,
                     [&](const res_query_local *local, res_query_link *, res_query_built *out) {
                         res_query_bt_req req{info_hash, file_index, counter, flag};
                         return res_query_build_bt_query(local, &req, out);
                     });
}

i32 res_query_cdn(const u8 *gcid, res_query_cdn_cb cb, void *requester) {
    if (!gcid || !cb) return RES_QUERY_BAD_ARGUMENT;
    res_query_cb c;
    c.cdn = cb;
    res_query_link *l = usable_link(RES_QUERY_CDN_MANAGER, 0, c, requester);
    // Checked before the text is made, because the request names the link's host and port.
    if (!l) return 0;
    char hex[41];
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; ++i) {
        // High half of each byte first: the byte 175 is written as "AF", so 20 bytes fill 40
        // characters.
        hex[2 * i] = digits[gcid[i] >> 4];
        hex[2 * i + 1] = digits[gcid[i] & 15];
    }
    hex[40] = '\0';
    char text[CDN_QUERY_MAX + 1];
    int n;
    if (kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT)
        n = snprintf(text, sizeof text,
                     "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nX-Online-Host: "
                     "%s:%u\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
                     hex, l->host, l->port);
    else
        n = snprintf(text, sizeof text,
                     "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nHost: "
                     "%s:%u\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: "
                     "*/*\r\n\r\n",
                     hex, l->host, l->port);
    if (n < 0 || (u32)n >= sizeof text) return -1;
    void *data = nullptr;
    if (kx_malloc((u32)n, &data) != 0 || !data) return RES_QUERY_NO_MEMORY;
    memcpy(data, text, (size_t)n);
    // Command 0 has no reply command; answers and failures are told apart by the link's kind
    // instead. The length leaves out the NUL, which is not part of the request.
    return enqueue(l, 0, static_cast<u8 *>(data), (u32)n, c, requester,
                   res_query_next_cdn_sequence());
}

// Takes the message over as soon as there is one: the caller's pointer is nulled and the bytes are
// freed here on each path that does not queue them, so the caller never frees it after this call.
i32 res_query_enqueue_emule(u32 kind, u32 sequence, u8 **message, u32 length,
                            res_query_emule_cb cb, void *user) {
    if (!message || !*message) return RES_QUERY_BAD_ARGUMENT;
    u8 *msg = *message;
    *message = nullptr;
    res_query_link *l = kind == RES_QUERY_EMULE_HUB ? link_of(kind) : nullptr;
    if (!l) {
        kx_free(msg);
        return RES_QUERY_BAD_ARGUMENT;
    }
    res_query_cb c;
    c.emule = cb;
    if (!l->host[0]) {
        kx_free(msg);
        answer_nothing(kind, 0, c, user);
        return 0;
    }
    return enqueue(l, 0, msg, length, c, user, sequence);
}

// A cancelled requester gets no failure callback from here. Returns -1 when the link has no
// request of this requester, but 0 when there is no such link.
i32 res_query_cancel(void *requester, u32 kind) {
    res_query_link *l = link_of(kind);
    if (!l) return 0;
    bool found = false;
    for (kx_list_node *n = l->queue.head.next; n != &l->queue.head;) {
        // Read before the erase, which invalidates n.
        kx_list_node *next = n->next;
        auto *r = static_cast<res_query_request *>(n->item);
        if (r->requester == requester) {
            kx_list_erase(&l->queue, n);
            free_request(r);
            found = true;
        }
        n = next;
    }
    if (l->current && l->current->requester == requester) {
        // Not freed, because the socket layer may still be sending its data. The request runs to
        // its end with a null requester, and a reply to it is then dropped.
        l->current->requester = nullptr;
        found = true;
    }
    // With nothing left to retry the timer would only keep the link counted as busy.
    if (l->queue.count == 0 && !l->current && l->retry_timer) {
        kx_timer_cancel(l->retry_timer);
        l->retry_timer = 0;
    }
    return found ? 0 : -1;
}

// Counts a link once, whatever keeps it busy; an open socket is enough, even with no request left.
// After uninit it is 0, although memory may still be parked for a late completion.
u32 res_query_busy_links() {
    u32 n = 0;
    if (!g.ready) return 0;
    for (auto &l : g.links)
        if (l.queue.count || l.current || l.retry_timer || l.op_pending ||
            l.socket != KX_SOCKET_NONE)
            ++n;
    return n;
}
