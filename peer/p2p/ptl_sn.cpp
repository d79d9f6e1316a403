#include "peer/p2p/ptl_sn.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_timer.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"

namespace {

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

std::string id16(const char *text) {
    return std::string(text, strnlen(text, PTL_PEER_ID_LEN));
}

std::string own_peer_id() {
    char own[PTL_PEER_ID_LEN + 1] = {};
    kx_get_peer_id(own, sizeof own);
    return own;
}

struct query {
    std::string peer;
    ptl_sn_callback cb;
    void *user;
    u32 state; // 0 waiting for the server, 1 answer from the cache posted
    u32 last_send;
    u32 sends;
    u32 notice; // the posted cache answer
    u32 timer;  // resends, every req_timeout from the last send
    u32 ref;
};

struct cache_entry {
    u32 address;
    u16 port;
    u32 stored;
};

struct registration {
    bool running = false; // registration was started (not cellular, server set)
    bool registered = false;
    std::string sn;
    u32 sn_address = 0;
    u16 sn_port = 0;
    u32 timer = 0;
    u32 misses = 0;
};

struct sn_globals {
    bool up = false;
    u32 server_address = 0;
    u16 server_port = PTL_SN_DEFAULT_NET_PORT;
    u32 req_timeout = PTL_SN_DEFAULT_REQ_TIMEOUT;
    u32 cache_timeout = PTL_SN_DEFAULT_CACHE_TIMEOUT;
    u32 sweep_timer = 0;
    // Keyed by peer id, then by the asker: several may ask for one peer.
    std::map<std::pair<std::string, std::pair<void *, ptl_sn_callback>>, query *> queries;
    std::map<std::string, cache_entry> cache;
    registration reg;
};
sn_globals g;

u32 setting(const char *name, u32 def) {
    i32 v = (i32)def;
    return kx_cfg_get_int(name, &v) == 0 && v > 0 ? (u32)v : def;
}

i32 send_to_server(const u8 *data, u32 length) {
    if (g.server_address == 0 || length == 0) return PTL_ERR_SN_NO_SERVER;
    return ptl_udp_send(data, length, g.server_address, g.server_port);
}

i32 send_query(const std::string &peer) {
    u8 buf[64];
    return send_to_server(buf, ptl_build_sn_query(buf, sizeof buf, peer.c_str()));
}

void remove_query(query *q) {
    ptl_timer_cancel(&q->notice);
    ptl_timer_cancel(&q->timer);
    ptl_ref_drop(q->ref);
    g.queries.erase({q->peer, {q->user, q->cb}});
    delete q;
}

// Calls back and forgets the query; the callback may start new queries.
void answer(query *q, i32 error, u32 address, u16 port) {
    ptl_sn_callback cb = q->cb;
    void *user = q->user;
    remove_query(q);
    cb(error, address, port, user);
}

const cache_entry *fresh_entry(const std::string &peer) {
    auto it = g.cache.find(peer);
    if (it == g.cache.end()) return nullptr;
    if ((u32)(now_ms() - it->second.stored) >= g.cache_timeout) return nullptr;
    return &it->second;
}

i32 ask_server(query *q);

void on_cache_notice(u32 ref) {
    auto *q = static_cast<query *>(ptl_ref_get(ref));
    if (!q) return;
    q->notice = 0;
    if (const cache_entry *e = fresh_entry(q->peer)) {
        answer(q, 0, e->address, e->port);
        return;
    }
    // The entry aged meanwhile: ask the server after all (a failing send is
    // retried by the resends, as for any query already out).
    if (ask_server(q) != 0 && q->timer == 0) answer(q, -1, 0, 0);
}

// Each query resends on a timer of its own, started with its first send to
// the server: one timer for all that fired every time-out would find a query
// sent just after it fired not yet due at the next expiry, and resend only
// one expiry later (every 20 s for a time-out of 10).
void on_resend_timer(u32 ref) {
    auto *q = static_cast<query *>(ptl_ref_get(ref));
    if (!q) return;
    if (q->sends < PTL_SN_MAX_SENDS) {
        q->sends++;
        q->last_send = now_ms();
        send_query(q->peer);
    } else {
        answer(q, -1, 0, 0);
    }
}

// The query goes to the server now, and again every time-out until answered.
i32 ask_server(query *q) {
    q->state = 0;
    q->last_send = now_ms();
    i32 rc = send_query(q->peer);
    i32 timer_rc =
        q->timer ? 0 : ptl_timer_start(on_resend_timer, q->ref, g.req_timeout, true, &q->timer);
    return rc != 0 ? rc : timer_rc;
}

void on_sweep_timer(u32) {
    if (g.cache.size() < PTL_SN_SWEEP_FLOOR) return;
    u32 now = now_ms();
    for (auto it = g.cache.begin(); it != g.cache.end();) {
        if ((u32)(now - it->second.stored) >= g.cache_timeout)
            it = g.cache.erase(it);
        else
            ++it;
    }
}

// ---- registration ----

void send_register(const char *previous) {
    u8 buf[64];
    std::string own = own_peer_id();
    send_to_server(buf, ptl_build_register(buf, sizeof buf, own.c_str(), previous));
}

void send_ping() {
    u8 buf[64];
    std::string own = own_peer_id();
    u32 n = ptl_build_ping(buf, sizeof buf, own.c_str());
    if (n) ptl_udp_send(buf, n, g.reg.sn_address, g.reg.sn_port);
}

void clear_registration() {
    ptl_timer_cancel(&g.reg.timer);
    g.reg.registered = false;
    g.reg.sn.clear();
    g.reg.sn_address = 0;
    g.reg.sn_port = 0;
    g.reg.misses = 0;
}

// Lost the SN (pings unanswered, or it told us to go): register anew and
// name it as the previous one.
void register_again() {
    std::string previous = g.reg.sn;
    clear_registration();
    send_register(previous.c_str());
}

void on_ping_timer(u32) {
    if (!g.reg.registered) return;
    g.reg.misses++;
    if (g.reg.misses < PTL_SN_MAX_MISSED_PINGS)
        send_ping();
    else
        register_again();
}

} // namespace

// ---- settings and lifetime ----

void ptl_server_settings_init() {
    char host[KX_CFG_TEXT_MAX] = "";
    kx_cfg_get_string("p2p_setting.net_server_addr", host);
    g.server_address = 0;
    if (host[0]) {
        in_addr a{};
        if (inet_pton(AF_INET, host, &a) == 1)
            g.server_address = a.s_addr;
        else if (kx_gethostbyname(host, &g.server_address) != 0)
            g.server_address = 0;
    }
    u32 port = setting("p2p_setting.net_server_port", PTL_SN_DEFAULT_NET_PORT);
    g.server_port = port <= 0xFFFF ? (u16)port : (u16)PTL_SN_DEFAULT_NET_PORT;
}

u32 ptl_net_server_address() {
    return g.server_address;
}
u16 ptl_net_server_port() {
    return g.server_port;
}

i32 ptl_sn_init() {
    if (g.up) return 0;
    g.req_timeout = setting("p2p_setting.peersn_req_timeout", PTL_SN_DEFAULT_REQ_TIMEOUT);
    g.cache_timeout = setting("p2p_setting.cache_peersn_timeout", PTL_SN_DEFAULT_CACHE_TIMEOUT);
    g.queries.clear();
    g.cache.clear();
    i32 rc = ptl_timer_start(on_sweep_timer, 0, g.cache_timeout, true, &g.sweep_timer);
    if (rc != 0) return rc;
    g.up = true;
    return 0;
}

void ptl_sn_uninit() {
    if (!g.up) return;
    g.up = false;
    while (!g.queries.empty())
        answer(g.queries.begin()->second, -2, 0, 0);
    g.cache.clear();
    ptl_timer_cancel(&g.sweep_timer);
    ptl_register_stop();
}

i32 ptl_sn_query(const char *peer_id, ptl_sn_callback cb, void *user) {
    if (!peer_id || !cb) return INVALID_ARGUMENT;
    if (!g.up || g.server_address == 0) return PTL_ERR_SN_NO_SERVER;
    std::string peer = id16(peer_id);
    auto key = std::make_pair(peer, std::make_pair(user, cb));
    if (g.queries.count(key)) return -1;
    auto *q = new query{peer, cb, user, 0, now_ms(), 1, 0, 0, 0};
    q->ref = ptl_ref_add(q);
    g.queries.emplace(key, q);
    if (fresh_entry(peer)) {
        q->state = 1;
        i32 rc = ptl_timer_start(on_cache_notice, q->ref, 0, false, &q->notice);
        if (rc != 0) remove_query(q);
        return rc;
    }
    i32 rc = ask_server(q);
    if (rc != 0) remove_query(q);
    return rc;
}

void ptl_sn_cancel(ptl_sn_callback cb, void *user) {
    for (auto &kv : g.queries) {
        if (kv.second->cb == cb && kv.second->user == user) {
            remove_query(kv.second);
            return;
        }
    }
}

u32 ptl_sn_pending_count() {
    return (u32)g.queries.size();
}
u32 ptl_sn_cache_count() {
    return (u32)g.cache.size();
}

i32 ptl_sn_on_reply(const u8 *data, u32 length, u32 address, u16 port) {
    if (!ptl_from_net_server(address, port)) return -1;
    ptl_sn_reply_msg m;
    i32 rc = ptl_parse_sn_reply(data, length, &m);
    if (rc != 0) return rc;
    // Without the wanted peer's id (an old server) no query can be told apart.
    if (!m.has_wanted) return 0;
    std::string peer = id16(m.wanted.text);
    query *found = nullptr;
    for (auto &kv : g.queries) {
        if (kv.first.first == peer && kv.second->state == 0) {
            found = kv.second;
            break;
        }
    }
    if (!found) return 0;
    // Only an answer that names an SN is worth keeping: a "not known" kept
    // for two minutes would fail every query in that time without asking.
    if (m.result == 1) g.cache[peer] = cache_entry{m.sn_address, m.sn_port, now_ms()};
    answer(found, m.result == 1 ? 0 : PTL_ERR_SN_UNKNOWN_PEER, m.sn_address, m.sn_port);
    return 0;
}

// ---- registration ----

void ptl_register_start() {
    clear_registration();
    g.reg.running = g.server_address != 0;
    if (g.reg.running) send_register(nullptr);
}

void ptl_register_stop() {
    clear_registration();
    g.reg.running = false;
}

bool ptl_registered() {
    return g.reg.registered;
}

bool ptl_registered_sn(u32 *address, u16 *port) {
    if (!g.reg.registered) return false;
    if (address) *address = g.reg.sn_address;
    if (port) *port = g.reg.sn_port;
    return true;
}

bool ptl_from_net_server(u32 address, u16 port) {
    return g.server_address != 0 && address == g.server_address && port == g.server_port;
}

bool ptl_from_own_sn(u32 address, u16 port) {
    return g.reg.registered && address == g.reg.sn_address && port == g.reg.sn_port;
}

i32 ptl_register_on_reply(const u8 *data, u32 length, u32 address, u16 port) {
    if (!g.reg.running || !ptl_from_net_server(address, port)) return -1;
    ptl_register_reply_msg m;
    i32 rc = ptl_parse_register_reply(data, length, &m);
    if (rc != 0) return rc;
    if (m.result != 1 || !m.has_sn || g.reg.registered) return 0;
    if (m.sn_address == 0 || m.sn_port == 0) return 0;
    g.reg.registered = true;
    g.reg.sn = id16(m.sn.text);
    g.reg.sn_address = m.sn_address;
    g.reg.sn_port = m.sn_port;
    g.reg.misses = 0;
    send_ping();
    g.reg.misses++;
    if (ptl_timer_start(on_ping_timer, 0, PTL_SN_PING_PERIOD, true, &g.reg.timer) != 0)
        g.reg.timer = 0;
    return 0;
}

i32 ptl_register_on_ping_reply(const u8 *data, u32 length, u32 address, u16 port) {
    if (!ptl_from_own_sn(address, port)) return -1;
    ptl_peer_id m;
    i32 rc = ptl_parse_ping_reply(data, length, &m);
    if (rc != 0) return rc;
    if (id16(m.text) == g.reg.sn) g.reg.misses = 0;
    return 0;
}

i32 ptl_register_on_new(const u8 *data, u32 length, u32 address, u16 port) {
    if (!ptl_from_own_sn(address, port)) return -1;
    ptl_peer_id m;
    i32 rc = ptl_parse_new_registration(data, length, &m);
    if (rc != 0) return rc;
    register_again();
    return 0;
}
