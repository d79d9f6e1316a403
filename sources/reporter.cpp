#include "sources/reporter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "sources/res_query_msg.h"
#include "sources/uac.h"

namespace {

enum : u32 {
    LINK_COUNT = 5,
    HOST_MAX = 64, // 63 characters and a NUL
    MSG_HEAD = 12, // u32 version, u32 sequence, u32 length of the rest
    HUB_COMMAND_AT = 18,
    EMB_COMMAND_AT = 12,
    HUB_BODY_AT = 20,
    EMB_BODY_AT = 16,
};

struct reporter_packet {
    u8 *data; // owned: the whole request, HTTP head included
    u32 length;
    void *owner; // what the packet reports on; null for the usage packets
    u16 command;
    u16 unused;
    u32 retries;
    u32 user_value;
};

} // namespace

// Ownership: the link owns its queue, its current packet and its buffer.
// While op_pending the socket layer holds the buffer or the current packet's
// data; a link torn down then parks them in orphan_* until the operation's
// completion (or reporter_forget_sockets) frees them.
struct reporter_link {
    u32 kind;
    u32 socket;
    u8 *buffer;
    u32 size;
    u32 received;
    kx_list queue;
    reporter_packet *current;
    u32 retry_timer;
    char host[HOST_MAX];
    u16 port;
    u32 generation; // stamped into every operation; a completion of another is stale
    u32 op_pending;
    u8 *orphan_buffer;
    reporter_packet *orphan_packet;
};

namespace {

struct setting_keys {
    u32 kind;
    const char *addr;
    const char *port;
    i32 default_port;
};
// Indexed by kind - 1.
const setting_keys SETTINGS[LINK_COUNT] = {
    {REPORTER_SHUB, "reporter_setting.shub_addr", "reporter_setting.shub_port", 3076},
    {REPORTER_STAT_HUB, "reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", 3076},
    {REPORTER_BT_HUB, "reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port", 3076},
    {REPORTER_EMULE_HUB, "reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port",
     3076},
    {REPORTER_EMB, "reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port",
     83},
};
const char KEY_INTERVAL[] = "reporter_setting._online_peer_report_interval";
const char KEY_RETRIES[] = "reporter_setting.cmd_retry_times";
const u32 UNINIT_ORDER[LINK_COUNT] = {5, 3, 4, 2, 1};

struct module_state {
    bool ready;
    reporter_link links[LINK_COUNT];
    u32 retry_times;
    u32 interval_s;
    u32 usage_timer; // id of the usage timer in force, 0 when none
};
module_state g;

std::vector<std::pair<std::string, std::string>> &presets() {
    static std::vector<std::pair<std::string, std::string>> p;
    return p;
}

u32 clamp_interval(u32 s) {
    if (s < REPORTER_INTERVAL_MIN_S) return REPORTER_INTERVAL_MIN_S;
    if (s > REPORTER_INTERVAL_MAX_S) return REPORTER_INTERVAL_MAX_S;
    return s;
}

void *token(const reporter_link *l) {
    return reinterpret_cast<void *>((uintptr_t)l->generation << 4 | (uintptr_t)(l - g.links));
}

void free_packet(reporter_packet *p) {
    if (!p) return;
    kx_free(p->data);
    kx_free(p);
}

// The link an operation belongs to, or null for a stale one (whose parked
// memory is freed here, now that the socket layer gave it back).
reporter_link *link_of_token(void *user) {
    uintptr_t t = reinterpret_cast<uintptr_t>(user);
    u32 slot = (u32)(t & 0xF);
    if (slot >= LINK_COUNT) return nullptr;
    reporter_link *l = &g.links[slot];
    if ((u32)(t >> 4) != l->generation || !l->op_pending) {
        if (l->orphan_buffer) kx_free(l->orphan_buffer);
        free_packet(l->orphan_packet);
        l->orphan_buffer = nullptr;
        l->orphan_packet = nullptr;
        return nullptr;
    }
    l->op_pending = 0;
    return l;
}

void close_socket(reporter_link *l) {
    if (l->socket != KX_SOCKET_NONE) kx_socket_close(l->socket);
    l->socket = KX_SOCKET_NONE;
    l->received = 0;
    l->generation++;
}

// ---- sending ----

void send_next(reporter_link *l);

i32 on_retry_timer(kx_dev_op *op, i32 result, i16, u32, u32 id) {
    if (op->user >= LINK_COUNT) return 0;
    reporter_link *l = &g.links[op->user];
    if (l->retry_timer != id) return 0; // cancelled, or an older timer's run
    l->retry_timer = 0;
    if (result == -2 || !g.ready) return 0;
    send_next(l);
    return 0;
}

// The failure path of the link. Its code (16400 without a current packet,
// 16401 for a dropped one) goes nowhere: reports are best effort.
void on_failure(reporter_link *l, i32) {
    close_socket(l);
    reporter_packet *p = l->current;
    l->current = nullptr;
    if (!p) {
        if (l->queue.count && !l->retry_timer) send_next(l);
        return;
    }
    if (++p->retries >= g.retry_times || kx_list_push_back(&l->queue, p) != 0)
        free_packet(p); // dropped
    // The rest of the queue waits out the pause too: the server just failed,
    // and a dropped packet must not leave the others stuck behind it.
    if (l->queue.count && !l->retry_timer &&
        kx_timer_start(on_retry_timer, 1, REPORTER_RETRY_MS, 0, (u32)(l - g.links),
                       &l->retry_timer) != 0)
        l->retry_timer = 0;
}

// Starts an operation with the link's token; an error at once takes the same
// failure path as one reported later.
template <class F>
void start_op(reporter_link *l, F call) {
    l->op_pending = 1;
    i32 rc = call(token(l));
    if (rc != 0 && l->op_pending) {
        l->op_pending = 0;
        on_failure(l, rc);
    }
}

i32 on_recv(i32 result, i32, char *, u32 got, void *user);

void receive(reporter_link *l, u32 want, bool exact) {
    char *at = reinterpret_cast<char *>(l->buffer) + l->received;
    u32 sock = l->socket;
    start_op(l, [&](void *t) {
        return exact ? kx_socket_recv(sock, at, want, on_recv, t)
                     : kx_socket_recv_some(sock, at, want, on_recv, t);
    });
}

i32 on_send(i32 result, i32, const char *, u32, void *user) {
    reporter_link *l = link_of_token(user);
    if (!l) return 0;
    if (result != 0) return on_failure(l, result), 0;
    memset(l->buffer, 0, REPORTER_RECV_BUFFER);
    l->received = 0;
    receive(l, REPORTER_RECV_BUFFER - 1, false);
    return 0;
}

void send_current(reporter_link *l) {
    reporter_packet *p = l->current;
    u32 sock = l->socket;
    start_op(l, [&](void *t) {
        return kx_socket_send_data(sock, reinterpret_cast<const char *>(p->data), p->length,
                                   on_send, t);
    });
}

i32 on_connect(i32 result, i32, void *user) {
    reporter_link *l = link_of_token(user);
    if (!l) return 0;
    if (result != 0) return on_failure(l, result), 0;
    send_current(l);
    return 0;
}

void send_next(reporter_link *l) {
    if (!g.ready || l->current || l->op_pending) return;
    if (l->queue.count == 0) {
        close_socket(l);
        return;
    }
    void *item = nullptr;
    kx_list_pop_front(&l->queue, &item);
    l->current = static_cast<reporter_packet *>(item);
    if (l->socket != KX_SOCKET_NONE) return send_current(l);
    u32 sock = KX_SOCKET_NONE;
    i32 rc = kx_socket_create(&sock, KX_SOCK_STREAM);
    if (rc != 0) return on_failure(l, rc);
    l->socket = sock;
    start_op(l, [&](void *t) {
        return kx_socket_connect_host(sock, l->host, l->port, on_connect, t);
    });
}

// ---- replies ----

// The whole reply is there: act on it and go on with the queue.
void finish_reply(reporter_link *l, u32 head_len, u32 total) {
    // Every packet asks the server to close the connection after its reply,
    // so the next packet goes on a new connection whether or not the server
    // says so: one sent into the closing connection would fail and wait out
    // a retry.
    reporter_packet *p = l->current;
    i32 rc = reporter_dispatch_reply(l->buffer + head_len, total - head_len, l);
    l->current = nullptr;
    l->received = 0;
    u16 command = p->command;
    u32 sequence = p->user_value;
    free_packet(p);
    close_socket(l);
    if (rc == 0 && command == UAC_CMD_EVENT) uac_on_event_sent(sequence);
    send_next(l);
}

i32 on_recv(i32 result, i32, char *, u32 got, void *user) {
    reporter_link *l = link_of_token(user);
    if (!l) return 0;
    if (result == -2) {
        // Cancelled: the packet goes with its connection.
        free_packet(l->current);
        l->current = nullptr;
        on_failure(l, REPORTER_NO_CURRENT);
        return 0;
    }
    if (result != 0 || got == 0) return on_failure(l, result ? result : -1), 0;
    l->received += got;
    u32 head_len = 0, total = 0;
    i32 rc = reporter_reply_frame(l->buffer, l->received, &head_len, &total);
    if (rc == 0) return finish_reply(l, head_len, total), 0;
    if (rc != 1) return on_failure(l, rc), 0;
    if (total) return receive(l, total - l->received, true), 0;
    receive(l, l->size - l->received, false);
    return 0;
}

// ---- the usage timer ----

void arm_usage(u32 ms);

i32 on_usage_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -2 || !g.ready || id != g.usage_timer) return 0;
    g.usage_timer = 0;
    char peer_id[16];
    reporter_link *emb = &g.links[REPORTER_EMB - 1];
    if (uac_get_peer_id(peer_id, sizeof peer_id) == 0 && kx_net_is_connected() &&
        emb->host[0]) {
        uac_send_summary();
        uac_send_next_event();
        arm_usage(g.interval_s * 1000);
    } else {
        arm_usage(REPORTER_FIRST_USAGE_MS);
    }
    return 0;
}

void arm_usage(u32 ms) {
    if (g.usage_timer) kx_timer_cancel(g.usage_timer);
    g.usage_timer = 0;
    if (kx_timer_start(on_usage_timer, 1, ms, 0, 0, &g.usage_timer) != 0) g.usage_timer = 0;
}

// ---- what the usage-statistics file needs ----

i32 uac_enqueue(u32 kind, u16 command, u8 *data, u32 length, u32 user_value) {
    return reporter_enqueue(reporter_get_link(kind), command, data, length, nullptr, user_value);
}
const uac_reporter_ops UAC_OPS = {reporter_build_http_header, uac_enqueue};

void uninit_link(reporter_link *l) {
    if (l->retry_timer) kx_timer_cancel(l->retry_timer);
    l->retry_timer = 0;
    if (l->socket != KX_SOCKET_NONE) kx_socket_cancel(l->socket, KX_DEV_TCP);
    if (l->op_pending) {
        // The socket layer still holds these: freed when it gives them back.
        l->orphan_buffer = l->buffer;
        l->orphan_packet = l->current;
        l->buffer = nullptr;
        l->current = nullptr;
        l->op_pending = 0;
    }
    close_socket(l);
    free_packet(l->current);
    l->current = nullptr;
    if (l->buffer) kx_free(l->buffer);
    l->buffer = nullptr;
    void *item = nullptr;
    while (kx_list_pop_front(&l->queue, &item) == 0 && item)
        free_packet(static_cast<reporter_packet *>(item));
}

} // namespace

// ---- module ----

i32 reporter_init() {
    if (g.ready) return 0;
    memset(&g, 0, sizeof g);
    kx_list_pool_init();
    for (const auto &kv : presets())
        kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    for (u32 i = 0; i < LINK_COUNT; ++i) {
        reporter_link *l = &g.links[i];
        const setting_keys &s = SETTINGS[i];
        l->kind = s.kind;
        l->socket = KX_SOCKET_NONE;
        kx_list_init(&l->queue);
        char value[KX_CFG_TEXT_MAX] = "";
        kx_cfg_get_string(s.addr, value);
        snprintf(l->host, sizeof l->host, "%s", value);
        i32 port = s.default_port;
        kx_cfg_get_int(s.port, &port);
        l->port = (u16)port;
        void *p = nullptr;
        if (kx_malloc(REPORTER_RECV_BUFFER, &p) != 0 || !p) {
            for (u32 k = 0; k < i; ++k)
                kx_free(g.links[k].buffer);
            memset(&g, 0, sizeof g);
            return REPORTER_NO_MEMORY;
        }
        l->buffer = static_cast<u8 *>(p);
        l->size = REPORTER_RECV_BUFFER;
    }
    i32 interval = 600;
    kx_cfg_get_int(KEY_INTERVAL, &interval);
    g.interval_s = clamp_interval(interval < 0 ? 0 : (u32)interval);
    i32 retries = 2;
    kx_cfg_get_int(KEY_RETRIES, &retries);
    g.retry_times = retries < 0 ? 0 : (u32)retries;
    g.ready = true;
    uac_set_reporter(&UAC_OPS);
    arm_usage(REPORTER_FIRST_USAGE_MS);
    return 0;
}

i32 reporter_uninit() {
    if (!g.ready) return 0;
    uac_set_reporter(nullptr);
    g.ready = false;
    for (u32 n = 0; n < LINK_COUNT; ++n) {
        uninit_link(&g.links[UNINIT_ORDER[n] - 1]);
        if (n == 0 && g.usage_timer) {
            kx_timer_cancel(g.usage_timer);
            g.usage_timer = 0;
        }
    }
    return 0;
}

void reporter_forget_sockets() {
    for (auto &l : g.links) {
        l.socket = KX_SOCKET_NONE;
        if (l.orphan_buffer) kx_free(l.orphan_buffer);
        free_packet(l.orphan_packet);
        l.orphan_buffer = nullptr;
        l.orphan_packet = nullptr;
    }
}

reporter_link *reporter_get_link(u32 kind) {
    if (!g.ready || kind < 1 || kind > LINK_COUNT) return nullptr;
    return &g.links[kind - 1];
}

reporter_link *reporter_get_emb_link() {
    return reporter_get_link(REPORTER_EMB);
}

u32 reporter_link_has_server(const reporter_link *link) {
    return link && link->host[0] ? 1 : 0;
}

i32 reporter_enqueue(reporter_link *l, u16 command, u8 *data, u32 length, void *owner,
                     u32 user_value) {
    if (!l || !g.ready) return REPORTER_BAD_KIND;
    if (!l->host[0]) {
        kx_free(data); // no server: nothing is sent
        return 0;
    }
    void *mem = nullptr;
    if (kx_malloc(sizeof(reporter_packet), &mem) != 0 || !mem) return REPORTER_NO_MEMORY;
    auto *p = static_cast<reporter_packet *>(mem);
    *p = {data, length, owner, command, 0, 0, user_value};
    if (kx_list_push_back(&l->queue, p) != 0) {
        kx_free(p);
        return REPORTER_NO_MEMORY;
    }
    if (!l->current && !l->op_pending && !l->retry_timer && l->queue.count == 1) send_next(l);
    return 0;
}

i32 reporter_build_http_header(char *buffer, u32 *length, u32 content_length, u32 kind) {
    if (kind < 1 || kind > LINK_COUNT) return REPORTER_BAD_KIND;
    if (!buffer || !length) return -1;
    const reporter_link *l = &g.links[kind - 1];
    u32 room = *length < REPORTER_HEAD_MAX ? *length : REPORTER_HEAD_MAX;
    int n = snprintf(buffer, room,
                     "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\nContent-Type: "
                     "application/octet-stream\r\nConnection: Close\r\n\r\n",
                     l->host, (u32)l->port, content_length);
    if (n < 0 || (u32)n >= room) return -1;
    *length = (u32)n;
    return 0;
}

i32 reporter_reply_frame(const u8 *buf, u32 received, u32 *head_len, u32 *total) {
    *head_len = 0;
    *total = 0;
    u32 end = 0;
    for (u32 i = 0; i + 4 <= received && !end; ++i)
        if (memcmp(buf + i, "\r\n\r\n", 4) == 0) end = i + 4;
    if (!end) return received >= REPORTER_RECV_BUFFER ? REPORTER_REPLY_TOO_LONG : 1;
    *head_len = end;
    if (received < end + MSG_HEAD) {
        // Not even the message header would fit behind this head.
        return end + MSG_HEAD > REPORTER_RECV_BUFFER ? REPORTER_REPLY_TOO_LONG : 1;
    }
    const u8 *h = buf + end + 8;
    u64 body = (u64)h[0] | (u64)h[1] << 8 | (u64)h[2] << 16 | (u64)h[3] << 24;
    u64 whole = (u64)end + MSG_HEAD + body;
    if (whole > REPORTER_RECV_BUFFER) return REPORTER_REPLY_TOO_LONG;
    *total = (u32)whole;
    return received >= whole ? 0 : 1;
}

namespace {

// Reads n u32 (and then, when given, two u16 and a byte) of an answer's body;
// the values carry nothing this client uses but the last word.
i32 read_words(const u8 *at, i32 remaining, u32 n, bool tail, u32 *last) {
    u32 v = 0;
    for (u32 i = 0; i < n; ++i) {
        i32 rc = kx_buf_get_u32(&at, &remaining, &v);
        if (rc != 0) return rc;
    }
    if (tail) {
        u16 w = 0;
        u8 b = 0;
        i32 rc = kx_buf_get_u16(&at, &remaining, &w);
        if (rc == 0) rc = kx_buf_get_u16(&at, &remaining, &w);
        if (rc == 0) rc = kx_buf_get_bytes(&at, &remaining, &b, 1);
        if (rc != 0) return rc;
    }
    if (last) *last = v;
    return 0;
}

bool in_list(u32 command, const u32 *list, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (list[i] == command) return true;
    return false;
}

const u32 HUB_ANSWERS[] = {2006, 3010, 3012, 4004, 4008, 4012, 5004, 5006};
const u32 EMB_ANSWERS[] = {2102, 2104, 2106, 2108, 2110, 3102, 5102, 5104, 5106, 5108, 9102, 9104};
const u32 INTERVAL_ANSWER = 4102;

// with_owner: the answered packet reports on something (its answer body is read).
i32 parse_reply(u32 kind, u8 *msg, u32 length, bool with_owner, reporter_reply *out) {
    *out = {0, 0};
    u32 at = 0;
    if (kind >= REPORTER_SHUB && kind <= REPORTER_EMULE_HUB) {
        u32 usable = 0;
        i32 rc = res_query_decrypt(msg, length, &usable);
        if (rc != 0) return rc;
        if (usable < HUB_BODY_AT) return REPORTER_BAD_COMMAND;
        out->command = (u32)msg[HUB_COMMAND_AT] | (u32)msg[HUB_COMMAND_AT + 1] << 8;
        length = usable;
        at = HUB_BODY_AT;
    } else if (kind == REPORTER_EMB) {
        if (length < EMB_BODY_AT) return REPORTER_BAD_COMMAND;
        const u8 *c = msg + EMB_COMMAND_AT;
        out->command = (u32)c[0] | (u32)c[1] << 8 | (u32)c[2] << 16 | (u32)c[3] << 24;
        at = EMB_BODY_AT;
    } else {
        return REPORTER_BAD_KIND;
    }
    const u8 *body = msg + at;
    i32 remaining = (i32)(length - at);
    if (in_list(out->command, HUB_ANSWERS, sizeof HUB_ANSWERS / sizeof HUB_ANSWERS[0]))
        return with_owner ? read_words(body, remaining, 4, true, nullptr) : 0;
    if (in_list(out->command, EMB_ANSWERS, sizeof EMB_ANSWERS / sizeof EMB_ANSWERS[0]))
        return read_words(body, remaining, 5, false, nullptr);
    if (out->command == INTERVAL_ANSWER) {
        u32 s = 0;
        i32 rc = read_words(body, remaining, 6, false, &s);
        if (rc != 0) return rc;
        out->interval_s = clamp_interval(s);
        return 0;
    }
    return REPORTER_BAD_COMMAND;
}

} // namespace

i32 reporter_parse_reply(u32 kind, u8 *msg, u32 length, reporter_reply *out) {
    if (!msg || !out) return -1;
    return parse_reply(kind, msg, length, true, out);
}

i32 reporter_dispatch_reply(u8 *msg, u32 length, reporter_link *l) {
    if (!l || !msg) return REPORTER_BAD_KIND;
    reporter_reply r;
    bool with_owner = l->current && l->current->owner;
    i32 rc = parse_reply(l->kind, msg, length, with_owner, &r);
    if (rc != 0) return rc;
    if (r.command == INTERVAL_ANSWER) {
        g.interval_s = r.interval_s;
        kx_cfg_set_int(KEY_INTERVAL, (i32)r.interval_s);
        // A run of the previous timer that still comes is ignored.
        if (g.ready) arm_usage(REPORTER_FIRST_USAGE_MS);
    }
    return 0;
}

u32 reporter_busy_links() {
    u32 n = 0;
    if (!g.ready) return 0;
    for (auto &l : g.links)
        if (l.queue.count || l.current || l.retry_timer || l.op_pending ||
            l.socket != KX_SOCKET_NONE)
            ++n;
    return n;
}

u32 reporter_usage_interval_s() {
    return g.interval_s;
}

void reporter_preset_setting(const char *name, const char *value) {
    if (!name) {
        presets().clear();
        return;
    }
    presets().push_back({name, value ? value : ""});
}
