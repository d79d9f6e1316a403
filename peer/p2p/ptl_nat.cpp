/*
 * Reaches peers through their super node, and plays the peer's part when others ask for us that
 * way. A requester looks up its target's SN, sends the request there, repeats it on a timer, and
 * ends with a working transport or an error in on_connect. A broker then waits for the target to
 * come to us, while a punch hole takes the target's address from the SN's 252 reply and sends SYNs
 * to it. Responders start from a forwarded request and contact the requester directly. Records
 * live in the sets and maps below, and timers name them by ref number.
 */
#include "peer/p2p/ptl_nat.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/p2p/ptl_timer.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"

namespace {

// The length is bounded because a full-length id may have no terminator; a shorter one ends at its
// first zero byte.
std::string id16(const char *text) {
    return std::string(text, strnlen(text, PTL_PEER_ID_LEN));
}

std::string own_peer_id() {
    char own[PTL_PEER_ID_LEN + 1] = {};
    kx_get_peer_id(own, sizeof own);
    return own;
}

// Packs the three parts without overlap: a in bits 48 to 63, b in 32 to 47, hash below, so
// key_word(5, 0, 0x1234) is 0x0005000000001234. The casts must come before the shifts, since a u16
// would only be widened to int.
u64 key_word(u16 a, u16 b, u32 hash) {
    return ((u64)a << 48) | ((u64)b << 32) | hash;
}

// Up to three ports, each once and none 0, in the order given.
std::vector<u16> distinct_ports(u16 a, u16 b, u16 c) {
    // Keeps a datagram from going twice to one port: (4000, 0, 4000) gives just 4000.
    std::vector<u16> out;
    for (u16 p : {a, b, c})
        if (p != 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

// ---- brokers, requester side ----

struct broker_req {
    bool udp; // kind 9, else 11
    ptl_device *device;
    // Holds a 16-bit value, because for a UDP broker it becomes our connection id when the
    // target's SYN arrives.
    u32 request_id;
    u32 timer;
    u32 expiries;
    u32 sn_address;
    u16 sn_port;
    std::string target;
    u32 ref;
    bool asked; // the SN query is still out
};

// Both broker kinds share one set, told apart by their udp flag. While up is false no request
// starts and no forward is taken.
struct nat_globals {
    bool up = false;
    std::set<broker_req *> brokers;
};
nat_globals g;

// Declared ahead because free_broker needs it to name the query it cancels.
void broker_sn_answer(i32 error, u32 address, u16 port, void *user);

broker_req *broker_by_id(bool udp, u32 id) {
    for (broker_req *r : g.brokers)
        if (r->udp == udp && r->request_id == id) return r;
    return nullptr;
}

// Ends a request silently. The query, the timer and the ref must go before the memory does, as
// each of them can lead back to the record.
void free_broker(broker_req *r) {
    if (r->asked) ptl_sn_cancel(broker_sn_answer, r);
    ptl_timer_cancel(&r->timer);
    ptl_ref_drop(r->ref);
    g.brokers.erase(r);
    delete r;
}

// Ends the request; the device (when still attached) hears the result.
void finish_broker(broker_req *r, i32 error) {
    ptl_device *dev = r->device;
    // The record goes before the call, so a user who closes the device or starts another request
    // from on_connect meets no trace of the old one.
    free_broker(r);
    if (dev) ptl_on_connect(error, dev);
}

// Built anew for each send, so a repeat carries the local address and port of that moment. When
// the builder returns 0 nothing is sent and the next expiry tries again.
void send_broker_request(broker_req *r) {
    u8 buf[64];
    u32 n;
    if (r->udp) {
        std::string own = own_peer_id();
        n = ptl_build_udp_broker_request(buf, sizeof buf, r->request_id, kx_get_local_ip(),
                                         ptl_get_local_udp_port(), r->target.c_str(), own.c_str());
    } else {
        n = ptl_build_tcp_broker_request(buf, sizeof buf, r->request_id, kx_get_local_ip(),
                                         ptl_get_local_tcp_port(), r->target.c_str());
    }
    if (n) ptl_udp_send(buf, n, r->sn_address, r->sn_port);
}

// With a period of 6000 and a limit of 3, requests go out at 0, 6000 and 12000, and the device
// hears -1 at 18000.
void on_broker_timer(u32 ref) {
    auto *r = static_cast<broker_req *>(ptl_ref_get(ref));
    if (!r) return;
    r->expiries++;
    if (r->expiries < PTL_NAT_BROKER_EXPIRIES)
        send_broker_request(r);
    else
        finish_broker(r, -1);
}

// The id is all that ties the target's answer to its request (the answer
// comes from an address nobody told us), so each is drawn afresh from the
// system's random source: no id seen tells another. Never 0 (it would read
// as "no connection id" in the SYN that answers a UDP broker), none that a
// pending request of the kind holds, and for the UDP broker none that a
// reliable-UDP connection holds (the answer's SYN names it as ours).
u16 new_request_id(bool udp) {
    u16 id = (u16)kx_random_u32();
    // A draw that is taken moves on to the next id, wrapping from 65535 to 0, which the test
    // skips. The bound stops the search after one full round.
    for (u32 tries = 0; tries < 0x10000u; ++tries, ++id)
        if (id != 0 && !broker_by_id(udp, id) && !(udp && udt_local_id_in_use(id))) break;
    return id == 0 ? 1 : id;
}

// Returns 0 when the outcome will come through on_connect; on an error the record is already gone
// and the device is not called.
i32 broker_start(ptl_device *dev, const char *target, bool udp) {
    if (!g.up || !dev || !target) return -1;
    auto *r = new broker_req{};
    r->udp = udp;
    r->device = dev;
    r->request_id = new_request_id(udp);
    r->target = id16(target);
    r->ref = ptl_ref_add(r);
    // The record is complete and in the set before the query starts, so the answer handler can
    // rely on it.
    r->asked = true;
    g.brokers.insert(r);
    i32 rc = ptl_sn_query(r->target.c_str(), broker_sn_answer, r);
    if (rc != 0) {
        // No query is out, so free_broker must not try to cancel one.
        r->asked = false;
        free_broker(r);
    }
    return rc;
}

void broker_sn_answer(i32 error, u32 address, u16 port, void *user) {
    auto *r = static_cast<broker_req *>(user);
    // Cleared first: the query is over, and finish_broker would otherwise cancel it. It also opens
    // the request to answers from the target.
    r->asked = false;
    if (error != 0 || !r->device) {
        finish_broker(r, error != 0 ? error : -1);
        return;
    }
    r->sn_address = address;
    r->sn_port = port;
    send_broker_request(r);
    // The first request has just gone, so the timer only brings the repeats and the final failure.
    // Without it the request could wait for ever, hence the end when it cannot start.
    if (r->timer == 0 &&
        ptl_timer_start(on_broker_timer, r->ref, PTL_NAT_BROKER_PERIOD, true, &r->timer) != 0)
        finish_broker(r, -1);
}

// ---- punch hole, requester side ----

struct punch_rec {
    u16 conn_id;
    u32 target_hash;
    std::string target;
    // Counts within the current stage and starts again at 0 for the SYN stage.
    u32 expiries;
    u32 timer;
    // Stays 0 until the SN's 252 names the target; punch_reached takes no answer before that.
    u32 address;
    u16 port, port2, port3;
    bool sent; // command 3 went to the SN
    bool asked;
    u32 sn_address;
    u16 sn_port;
    u32 ref;
};

std::map<u64, punch_rec *> g_punch; // by {own connection id, 0, target hash}

// The middle part is 0 as in the g_punch key, so record and connection are found by the same
// values.
udt_connection *punch_connection(punch_rec *r) {
    return udt_find(udt_key{r->conn_id, 0, r->target_hash});
}

void punch_sn_answer(i32 error, u32 address, u16 port, void *user);

void free_punch(punch_rec *r) {
    if (r->asked) ptl_sn_cancel(punch_sn_answer, r);
    ptl_timer_cancel(&r->timer);
    ptl_ref_drop(r->ref);
    g_punch.erase(key_word(r->conn_id, 0, r->target_hash));
    delete r;
}

// The connection is looked up first because the record supplies its key, and the record is freed
// before the call so that on_connect may close the device. The connection itself is left to its
// device.
void fail_punch(punch_rec *r, i32 error) {
    udt_connection *c = punch_connection(r);
    free_punch(r);
    if (c && c->device) ptl_on_connect(error, static_cast<ptl_device *>(c->device));
}

void send_punch_request(punch_rec *r) {
    u8 buf[80];
    std::string own = own_peer_id();
    u32 n = ptl_build_punch_request(buf, sizeof buf, own.c_str(), r->target.c_str(), r->conn_id);
    if (n) ptl_udp_send(buf, n, r->sn_address, r->sn_port);
}

// If the connection has gone nothing is sent, and the timer goes on counting until it removes the
// record.
void send_punch_syns(punch_rec *r) {
    udt_connection *c = punch_connection(r);
    if (!c) return;
    for (u16 p : distinct_ports(r->port, r->port2, r->port3))
        udt_send_syn_to(c, r->address, p);
}

// Requests go to the SN at 0, 10000 and 20000, and the attempt fails at 30000 unless a 252 has
// moved it to the SYN stage.
void on_punch_sn_timer(u32 ref) {
    auto *r = static_cast<punch_rec *>(ptl_ref_get(ref));
    if (!r) return;
    r->expiries++;
    if (r->expiries < PTL_NAT_PUNCH_SN_EXPIRIES)
        send_punch_request(r);
    else
        fail_punch(r, -1);
}

// The first SYNs leave when the 252 arrives and nine expiries repeat them, so with a period of
// 4000 the last go at 36000 and the failure comes at 40000.
void on_punch_syn_timer(u32 ref) {
    auto *r = static_cast<punch_rec *>(ptl_ref_get(ref));
    if (!r) return;
    r->expiries++;
    if (r->expiries < PTL_NAT_PUNCH_SYN_EXPIRIES)
        send_punch_syns(r);
    else
        fail_punch(r, -1);
}

void punch_sn_answer(i32 error, u32 address, u16 port, void *user) {
    auto *r = static_cast<punch_rec *>(user);
    r->asked = false;
    if (error != 0) {
        fail_punch(r, error);
        return;
    }
    r->sn_address = address;
    r->sn_port = port;
    // From here a 252 may match this record; nat_on_punch_reply passes over records not yet sent.
    r->sent = true;
    send_punch_request(r);
    if (ptl_timer_start(on_punch_sn_timer, r->ref, PTL_NAT_PUNCH_SN_PERIOD, true, &r->timer) != 0)
        fail_punch(r, -1);
}

// The record of a connection that now connects to address:port (the peer's
// answer came from there): the record goes, the connection takes over.
// Only an answer from the address the SN's 252 named for the target counts
// (anyone can answer in the target's name, and would get our SYNs); its port
// may be another than the SN saw, as the target's NAT may map it anew.
void punch_reached(u64 key, u32 address, u16 port) {
    auto it = g_punch.find(key);
    if (it == g_punch.end()) return;
    punch_rec *r = it->second;
    // A mismatch leaves the record and its timer alone, so the target's own answer can still
    // arrive.
    if (r->address == 0 || address != r->address) return;
    udt_connection *c = punch_connection(r);
    // Stops the SYN timer before the connection takes over; c was fetched first because its key is
    // in the record.
    free_punch(r);
    if (c) udt_connect_if_idle(c, address, port);
}

// ---- punch hole, responder side ----

struct punch_resp {
    // A promise to keep answering one requester until its SYN arrives or the count runs out. It
    // has no device, so nobody is told how it ends.
    u16 conn_id; // the requester's
    u32 hash;    // the requester's
    u32 address;
    u16 port, port2, port3;
    u32 expiries;
    u32 timer;
    u32 ref;
};

std::map<u64, punch_resp *> g_punch_resp; // by {0, requester's connection id, its hash}

void free_punch_resp(punch_resp *r) {
    ptl_timer_cancel(&r->timer);
    ptl_ref_drop(r->ref);
    g_punch_resp.erase(key_word(0, r->conn_id, r->hash));
    delete r;
}

// Sending from our side also makes our own NAT expect traffic from the requester, which is why
// every port it may use gets an answer.
void send_punch_answers(punch_resp *r) {
    u8 buf[48];
    std::string own = own_peer_id();
    u32 n = ptl_build_punch_answer(buf, sizeof buf, own.c_str(), r->conn_id);
    if (!n) return;
    for (u16 p : distinct_ports(r->port, r->port2, r->port3))
        ptl_udp_send(buf, n, r->address, p);
}

// Answers go out on arrival of the forward and at nine expiries, the last at 45000; at 50000 the
// record is dropped.
void on_punch_resp_timer(u32 ref) {
    auto *r = static_cast<punch_resp *>(ptl_ref_get(ref));
    if (!r) return;
    r->expiries++;
    if (r->expiries < PTL_NAT_RESP_EXPIRIES)
        send_punch_answers(r);
    else
        free_punch_resp(r);
}

// ---- TCP broker, responder side ----

struct tcp_resp {
    ptl_device *device;
    u32 request_id;
    u32 address;
    u16 port;
    u8 buf[13];
};

std::set<tcp_resp *> g_tcp_resp;

void tcp_resp_on_connect(i32 error, ptl_device *dev);
void tcp_resp_on_send(i32 error, ptl_device *dev, u32 length);
void tcp_resp_on_recv(i32 error, ptl_device *dev, u32 length);
void tcp_resp_on_close(ptl_device *dev);
// The two null entries are on_recv_data and on_recv_extra; this exchange receives only through
// ptl_device_recv.
const ptl_device_callbacks k_tcp_resp_table = {
    tcp_resp_on_connect, tcp_resp_on_send, tcp_resp_on_recv, nullptr, nullptr, tcp_resp_on_close};

// The record leaves the set now; its device and memory go when the socket
// has nothing pending (tcp_resp_on_close otherwise).
void end_tcp_resp(tcp_resp *r) {
    g_tcp_resp.erase(r);
    ptl_device *dev = r->device;
    // With operations still out, the record must stay alive, since on_close reads it through
    // dev->user and a receive may still point into buf.
    if (dev && ptl_device_close(dev) == P2P_ERR_CLOSE_PENDING) return;
    ptl_device_destroy(dev);
    delete r;
}

void tcp_resp_on_close(ptl_device *dev) {
    auto *r = static_cast<tcp_resp *>(dev->user);
    ptl_device_destroy(dev);
    // A record no longer in the set has been through end_tcp_resp, which left the deletion to this
    // call.
    if (!g_tcp_resp.count(r)) delete r;
}

void tcp_resp_on_connect(i32 error, ptl_device *dev) {
    auto *r = static_cast<tcp_resp *>(dev->user);
    if (error != 0) {
        end_tcp_resp(r);
        return;
    }
    u8 *packet = nullptr;
    // length goes in as the message's 21 bytes and comes back as the whole packet's, so the
    // message is written behind room and the send takes the larger value.
    u32 length = 21, room = 0;
    if (ptl_alloc_packet(&packet, &length, &room, dev) != 0 ||
        ptl_build_tcp_broker_answer(packet + room, 21, r->request_id) != 21 ||
        ptl_device_send(dev, packet, length) != 0) {
        end_tcp_resp(r);
    }
}

void tcp_resp_on_send(i32 error, ptl_device *dev, u32) {
    auto *r = static_cast<tcp_resp *>(dev->user);
    // The answer is out, so the next thing on this connection is the requester's verdict.
    if (error != 0 || ptl_device_recv(dev, r->buf, sizeof r->buf) != 0) end_tcp_resp(r);
}

// Only a complete 13-byte message that parses and carries the value 1 passes the connection on.
// Anything else, an error included, closes it.
void tcp_resp_on_recv(i32 error, ptl_device *dev, u32 length) {
    auto *r = static_cast<tcp_resp *>(dev->user);
    u32 value = 0;
    if (error == 0 && length == sizeof r->buf &&
        ptl_parse_tcp_broker_accept(r->buf, sizeof r->buf, &value) == 0 && value == 1 &&
        dev->kind == PTL_KIND_TCP && dev->impl) {
        // Accepted: the requester's handshake comes on this connection, which
        // the listener takes like one it accepted.
        auto *tcp = static_cast<ptl_tcp_device *>(dev->impl);
        // The device lets go of the transport before the listener takes it, so that end_tcp_resp
        // below does not close a socket that now has another owner. If the listener refuses, the
        // transport is still ours to close.
        dev->impl = nullptr;
        dev->kind = PTL_KIND_NONE;
        if (ptl_accept_adopt_tcp(tcp) != 0) ptl_tcp_device_close(tcp);
    }
    end_tcp_resp(r);
}

// ---- UDP broker, responder side ----

struct udp_resp {
    u32 request_id;
    u32 address;
    u16 port;
    std::string requester;
    u32 hash;
};

// The requester's id is part of the key because two requesters can draw the same request id.
std::map<std::pair<u32, std::string>, udp_resp *> g_udp_resp;

} // namespace

// ---- lifetime ----

i32 nat_init() {
    if (g.up) return 0;
    g.up = true;
    return 0;
}

// Drops every record without calling on_connect for the waiting devices. Clearing up first keeps
// new requests and forwards out meanwhile, and each loop takes the first element anew because the
// free functions erase it.
void nat_uninit() {
    if (!g.up) return;
    g.up = false;
    while (!g_udp_resp.empty()) {
        delete g_udp_resp.begin()->second;
        g_udp_resp.erase(g_udp_resp.begin());
    }
    // This ends even when a socket has operations pending, because end_tcp_resp takes the record
    // out of the set before it closes.
    while (!g_tcp_resp.empty())
        end_tcp_resp(*g_tcp_resp.begin());
    while (!g_punch_resp.empty())
        free_punch_resp(g_punch_resp.begin()->second);
    while (!g_punch.empty())
        free_punch(g_punch.begin()->second);
    while (!g.brokers.empty())
        free_broker(*g.brokers.begin());
}

u32 nat_record_count(u32 which) {
    u32 n = 0;
    switch (which) {
    case 0:
        return (u32)g_punch.size();
    case 1:
        return (u32)g_punch_resp.size();
    case 2:
    case 4:
        for (broker_req *r : g.brokers)
            if (r->udp == (which == 4)) n++;
        return n;
    case 3:
        return (u32)g_tcp_resp.size();
    case 5:
        return (u32)g_udp_resp.size();
    default:
        return 0;
    }
}

// ---- requesters ----

i32 nat_tcp_broker_start(ptl_device *dev, const char *target) {
    return broker_start(dev, target, false);
}

i32 nat_udp_broker_start(ptl_device *dev, const char *target) {
    return broker_start(dev, target, true);
}

// Collected first and freed afterwards, since free_broker erases from the set being walked.
void nat_broker_detach(ptl_device *dev) {
    std::vector<broker_req *> mine;
    for (broker_req *r : g.brokers)
        if (r->device == dev) mine.push_back(r);
    for (broker_req *r : mine)
        free_broker(r);
}

ptl_device *nat_tcp_broker_waiting(u32 request_id) {
    broker_req *r = broker_by_id(false, request_id);
    // Before the request has gone to the SN nobody can be answering it.
    return r && !r->asked ? r->device : nullptr;
}

void nat_tcp_broker_done(u32 request_id) {
    if (broker_req *r = broker_by_id(false, request_id)) free_broker(r);
}

// Returns true once the SYN is known to be the answer, even if no connection can be made from it.
// In that case the request stays pending, and its timer repeats or ends it.
bool nat_udp_broker_on_syn(const udt_syn_msg *syn, u32 address, u16 port) {
    broker_req *r = broker_by_id(true, syn->dst_id);
    if (!r || !r->device || r->asked) return false;
    // Only the target answers: its SYN carries the hash of the peer id we
    // asked for (a stranger would also have to guess the request id).
    if (syn->peer_hash != udt_peer_hash(r->target.c_str())) return false;
    ptl_device *dev = r->device;
    udt_connection *c = nullptr;
    // The SYN's dst_id, which is our request id, becomes the local id of the new connection, and
    // its src_id is the peer's.
    if (udt_create(&c, syn->dst_id, syn->src_id, syn->peer_hash, dev) != 0) return true;
    if (udt_register(c) != 0) {
        udt_destroy(c);
        return true;
    }
    // The request is answered, so its timer must not report a failure later. The device gets its
    // kind and transport before udt_accept, so that anything reported from there finds it
    // complete.
    free_broker(r);
    dev->kind = PTL_KIND_UDT;
    dev->impl = c;
    udt_accept(c, syn, address, port);
    return true;
}

i32 nat_punch_start(udt_connection *c, const char *target) {
    if (!g.up || !c || !target) return -1;
    auto *r = new punch_rec{};
    r->conn_id = c->key.local_id;
    r->target = id16(target);
    // Taken from the connection so that punch_connection finds it again. It must equal
    // udt_peer_hash of the target, because the 252 handler computes its key that way.
    r->target_hash = c->key.peer_hash;
    u64 key = key_word(r->conn_id, 0, r->target_hash);
    // Deleted directly, because free_punch would erase the map entry of the attempt that already
    // holds this key.
    if (g_punch.count(key)) {
        delete r;
        return -1;
    }
    r->ref = ptl_ref_add(r);
    r->asked = true;
    g_punch[key] = r;
    i32 rc = ptl_sn_query(r->target.c_str(), punch_sn_answer, r);
    if (rc != 0) {
        r->asked = false;
        free_punch(r);
    }
    return rc;
}

void nat_punch_detach(udt_connection *c) {
    if (!c) return;
    auto it = g_punch.find(key_word(c->key.local_id, 0, c->key.peer_hash));
    if (it != g_punch.end()) free_punch(it->second);
}

// Handles both outcomes of the SN's lookup: an unknown target fails the matching attempts, a found
// one moves its attempt to the SYN stage. A 252 from any other address or port than the SN we
// asked changes nothing.
i32 nat_on_punch_reply(const u8 *data, u32 length, u32 address, u16 port) {
    ptl_punch_reply_msg m;
    i32 rc = ptl_parse_punch_reply(data, length, &m);
    if (rc != 0) return rc;
    std::string target = id16(m.target.text);
    if (!m.found) {
        // Only the request for this very peer, asked of this SN, fails.
        std::vector<punch_rec *> failed;
        // Gathered before any is failed, because fail_punch erases from the map and calls the
        // user.
        for (auto &kv : g_punch) {
            punch_rec *r = kv.second;
            if (r->sent && r->target == target && r->sn_address == address && r->sn_port == port)
                failed.push_back(r);
        }
        for (punch_rec *r : failed)
            fail_punch(r, PTL_ERR_PUNCH_NOT_FOUND);
        return 0;
    }
    // The key holds only a hash of the target, so the id itself is compared below before the reply
    // counts.
    auto it = g_punch.find(key_word(m.conn_id, 0, udt_peer_hash(target.c_str())));
    if (it == g_punch.end()) return 0;
    punch_rec *r = it->second;
    if (!r->sent || r->sn_address != address || r->sn_port != port || r->target != target)
        return -1;
    if (!punch_connection(r)) {
        free_punch(r);
        return 0;
    }
    // The SN stage is over: its timer must stop before the same field takes the SYN timer. A
    // repeated 252 passes here again, sending SYNs to the newly named address and starting the
    // count afresh.
    ptl_timer_cancel(&r->timer);
    r->expiries = 0;
    r->address = m.address;
    r->port = m.port;
    r->port2 = m.port2;
    r->port3 = m.port3;
    send_punch_syns(r);
    if (ptl_timer_start(on_punch_syn_timer, r->ref, PTL_NAT_PUNCH_SYN_PERIOD, true, &r->timer) != 0)
        fail_punch(r, -1);
    return 0;
}

// Returns 0 for any answer that parses, even when punch_reached ignores it.
i32 nat_on_punch_answer(const u8 *data, u32 length, u32 address, u16 port) {
    ptl_punch_answer_msg m;
    i32 rc = ptl_parse_punch_answer(data, length, &m);
    if (rc != 0) return rc;
    punch_reached(key_word(m.conn_id, 0, udt_peer_hash(m.sender.text)), address, port);
    return 0;
}

void nat_on_private_syn(const udt_syn_msg *syn, u32 address, u16 port) {
    if (syn->flag == 1) {
        punch_reached(key_word(syn->dst_id, syn->src_id, syn->peer_hash), address, port);
        return;
    }
    // The requester's SYN reached us: the hole is open, stop answering.
    auto it = g_punch_resp.find(key_word(syn->dst_id, syn->src_id, syn->peer_hash));
    if (it != g_punch_resp.end()) free_punch_resp(it->second);
}

// ---- responders ----

i32 nat_on_punch_forward(const u8 *data, u32 length) {
    ptl_punch_forward_msg m;
    i32 rc = ptl_parse_punch_forward(data, length, &m);
    if (rc != 0) return rc;
    u32 hash = udt_peer_hash(m.requester.text);
    u64 key = key_word(0, m.conn_id, hash);
    if (!g.up || g_punch_resp.count(key) || g_punch_resp.size() >= PTL_NAT_MAX_RESPONDERS) return 0;
    // The three zeros at the end are expiries, timer and ref.
    auto *r = new punch_resp{m.conn_id, hash, m.address, m.port, m.port2, m.port3, 0, 0, 0};
    r->ref = ptl_ref_add(r);
    if (ptl_timer_start(on_punch_resp_timer, r->ref, PTL_NAT_RESP_PERIOD, true, &r->timer) != 0) {
        // Undone by hand, since the record is not in the map yet.
        ptl_ref_drop(r->ref);
        delete r;
        return -1;
    }
    g_punch_resp[key] = r;
    send_punch_answers(r);
    return 0;
}

i32 nat_on_tcp_broker_forward(const u8 *data, u32 length) {
    ptl_tcp_broker_forward_msg m;
    i32 rc = ptl_parse_tcp_broker_forward(data, length, &m);
    if (rc != 0) return rc;
    if (!g.up || m.address == 0 || m.port == 0) return 0;
    // The request id alone would not do, as different requesters may use the same one; address and
    // port must match too.
    for (tcp_resp *r : g_tcp_resp)
        if (r->request_id == m.request_id && r->address == m.address && r->port == m.port) return 0;
    if (g_tcp_resp.size() >= PTL_NAT_MAX_RESPONDERS) return 0;
    auto *r = new tcp_resp{};
    r->request_id = m.request_id;
    r->address = m.address;
    r->port = m.port;
    // The record becomes the device's user, which is how the callbacks get back to it.
    if (ptl_device_create(&r->device, r, &k_tcp_resp_table) != 0) {
        delete r;
        return -1;
    }
    ptl_tcp_device *tcp = nullptr;
    rc = ptl_tcp_device_create(&tcp, KX_SOCKET_NONE, r->device);
    if (rc != 0) {
        ptl_device_destroy(r->device);
        delete r;
        return rc;
    }
    r->device->kind = PTL_KIND_TCP;
    r->device->impl = tcp;
    r->device->path = PTL_PATH_TCP_BROKER_ANSWER;
    // Until this insertion a failure is undone by hand; from here on end_tcp_resp does it,
    // including the case of a socket with operations pending.
    g_tcp_resp.insert(r);
    if (ptl_tcp_device_connect(tcp, m.address, m.port) != 0) end_tcp_resp(r);
    return 0;
}

i32 nat_on_udp_broker_forward(const u8 *data, u32 length) {
    ptl_udp_broker_forward_msg m;
    i32 rc = ptl_parse_udp_broker_forward(data, length, &m);
    if (rc != 0) return rc;
    if (!g.up || m.address == 0 || m.port == 0) return 0;
    std::string requester = id16(m.requester.text);
    auto key = std::make_pair(m.request_id, requester);
    if (g_udp_resp.count(key) || g_udp_resp.size() >= PTL_NAT_MAX_RESPONDERS) return 0;
    auto *r =
        new udp_resp{m.request_id, m.address, m.port, requester, udt_peer_hash(requester.c_str())};
    g_udp_resp[key] = r;
    rc = ptl_accept_udp_broker_answer(r->request_id, r->address, r->port, r->hash);
    // Forgotten at once on failure, so that a later forward of the same request can try again.
    if (rc != 0) {
        g_udp_resp.erase(key);
        delete r;
    }
    return rc;
}

// Walks the map because the caller has only the requester's hash, not the id that is in the key.
// It returns right after the erase, which makes the iterator invalid.
void nat_udp_resp_remove(u32 request_id, u32 requester_hash) {
    for (auto it = g_udp_resp.begin(); it != g_udp_resp.end(); ++it) {
        if (it->second->request_id == request_id && it->second->hash == requester_hash) {
            delete it->second;
            g_udp_resp.erase(it);
            return;
        }
    }
}
