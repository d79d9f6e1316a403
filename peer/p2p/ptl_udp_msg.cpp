/*
 * Converts the packets of the peer transport between byte buffers and message structs. A build
 * function writes fields in wire order into the caller's buffer and returns the packet length, or
 * 0 when it cannot; a parse function reads the same order back and returns 0 or an error code.
 * Both lean on a small cursor object that remembers its first failure, so fields are chained
 * without checks and the outcome is tested once at the end. Where a message has both a builder and
 * a parser, the two must change together, since field order is the whole format. Parsed payloads
 * and bitmaps point into the input buffer, which must outlive them.
 */
#include "peer/p2p/ptl_udp_msg.h"

#include <cstring>

#include "base/kx_buf_cursor.h"

namespace {

// A writer that remembers the first overflow; the length is 0 after one.
struct writer {
    u8 *pos;
    // Signed because the cursor functions count in i32.
    i32 remaining;
    u8 *start;
    bool bad = false;
    // Room above 0x7FFFFFFF is clamped, as the cast would otherwise give a negative count. A null
    // buffer starts out bad, so builders need no null test of their own.
    writer(u8 *buf, u32 room)
        : pos(buf), remaining(room > 0x7FFFFFFF ? 0x7FFFFFFF : (i32)room), start(buf) {
        if (!buf) bad = true;
    }
    // The order of the || matters: once bad is set the put is skipped, so a small field cannot
    // slip in behind a larger one that did not fit and shift the layout.
    void u8_(u8 v) { bad = bad || kx_buf_put_u8(&pos, &remaining, v) != 0; }
    void u16_(u16 v) { bad = bad || kx_buf_put_u16(&pos, &remaining, v) != 0; }
    void u32_(u32 v) { bad = bad || kx_buf_put_u32(&pos, &remaining, v) != 0; }
    void u64_(u64 v) { bad = bad || kx_buf_put_u64(&pos, &remaining, v) != 0; }
    // An address kept in network order goes out as its 4 bytes as stored.
    void addr(u32 v) { bad = bad || kx_buf_put_bytes(&pos, &remaining, &v, 4) != 0; }
    void head(u8 command) {
        u32_(PTL_UDP_VERSION);
        u8_(command);
    }
    // u32 length 16, then 16 characters (a shorter text is padded with NULs).
    void peer_id(const char *id) {
        // The zeroed array supplies the padding, and strnlen keeps the copy within 16 characters
        // even when the id has no NUL there. A null id goes out as 16 NULs.
        char text[PTL_PEER_ID_LEN] = {};
        if (id) std::memcpy(text, id, strnlen(id, PTL_PEER_ID_LEN));
        u32_(PTL_PEER_ID_LEN);
        bad = bad || kx_buf_put_bytes(&pos, &remaining, text, PTL_PEER_ID_LEN) != 0;
    }
    u32 done() const { return bad ? 0 : (u32)(pos - start); }
};

// A reader that remembers the first failure.
struct reader {
    const u8 *pos;
    i32 remaining;
    i32 error = 0;
    reader(const u8 *data, u32 length)
        : pos(data), remaining(length > 0x7FFFFFFF ? 0x7FFFFFFF : (i32)length) {
        if (!data) error = PTL_ERR_UDP_MALFORMED;
    }
    // Keeps the first error; later failures are only consequences of it.
    void fail(i32 rc) {
        if (error == 0) error = rc;
    }
    // After a failure the getters return 0 without touching the input. A caller that only stores
    // values may read on; one that branches on a value tests error first.
    u8 u8_() {
        u8 v = 0;
        if (error == 0 && kx_buf_get_u8(&pos, &remaining, &v) != 0) fail(PTL_ERR_UDP_MALFORMED);
        return v;
    }
    u16 u16_() {
        u16 v = 0;
        if (error == 0 && kx_buf_get_u16(&pos, &remaining, &v) != 0) fail(PTL_ERR_UDP_MALFORMED);
        return v;
    }
    u32 u32_() {
        u32 v = 0;
        if (error == 0 && kx_buf_get_u32(&pos, &remaining, &v) != 0) fail(PTL_ERR_UDP_MALFORMED);
        return v;
    }
    u64 u64_() {
        u64 v = 0;
        if (error == 0 && kx_buf_get_u64(&pos, &remaining, &v) != 0) fail(PTL_ERR_UDP_MALFORMED);
        return v;
    }
    u32 addr() {
        // The 4 bytes are copied as they stand, so the value stays in network order, unlike the
        // ports and ids read through u16_.
        u32 v = 0;
        if (error == 0 && kx_buf_get_bytes(&pos, &remaining, &v, 4) != 0)
            fail(PTL_ERR_UDP_MALFORMED);
        return v;
    }
    // The record is cleared first, so a failed read leaves zeros and not an older id. A length
    // other than 16 is refused before any character is copied.
    void peer_id(ptl_peer_id *out) {
        std::memset(out, 0, sizeof *out);
        u32 n = u32_();
        if (error == 0 && n != PTL_PEER_ID_LEN) fail(PTL_ERR_UDP_MALFORMED);
        if (error == 0 && kx_buf_get_bytes(&pos, &remaining, out->text, PTL_PEER_ID_LEN) != 0)
            fail(PTL_ERR_UDP_MALFORMED);
    }
    // Reads the head and returns its version (the command is not checked).
    u32 head() {
        // The version is handed back because some replies gained fields in later versions. It is 0
        // when the head cannot be read.
        u32 version = u32_();
        u8_();
        return version;
    }
    u32 left() const { return remaining > 0 ? (u32)remaining : 0; }
};

} // namespace

// ---- head ----

i32 ptl_udp_parse_head(const u8 *data, u32 length, ptl_udp_head *out) {
    reader r(data, length);
    out->version = r.u32_();
    out->command = r.u8_();
    // A packet under 5 bytes (u32 version, u8 command) is reported as malformed before its version
    // is judged. The parsers below do not repeat the version test.
    if (r.error) return r.error;
    return out->version < PTL_UDP_MIN_VERSION ? PTL_ERR_UDP_VERSION : 0;
}

// ---- reliable-UDP packets ----

u32 udt_build_syn(u8 *buf, u32 room, const udt_syn_msg &m) {
    writer w(buf, room);
    w.head(PTL_UDP_UDT_SYN);
    w.u32_(m.flag);
    w.u16_(m.src_id);
    w.u16_(m.dst_id);
    w.u32_(m.peer_hash);
    w.u32_(m.seq);
    w.u32_(m.ack);
    w.u32_(m.window);
    // A filler word that udt_parse_syn reads and drops; the packet is 33 bytes with it.
    w.u32_(0);
    return w.done();
}

u32 udt_build_data_header(u8 *buf, u32 room, const udt_data_msg &m) {
    // Room is compared with the header size first, so the subtraction cannot wrap below zero;
    // adding m.length to the header size instead could overflow for a huge length.
    if (room < UDT_DATA_HEADER_SIZE || room - UDT_DATA_HEADER_SIZE < m.length) return 0;
    writer w(buf, UDT_DATA_HEADER_SIZE);
    w.head(PTL_UDP_UDT_DATA);
    w.u16_(m.src_id);
    w.u16_(m.dst_id);
    w.u32_(m.peer_hash);
    w.u32_(m.seq);
    w.u32_(m.ack);
    w.u32_(m.window);
    w.u32_(m.length);
    w.u32_(m.packet_no);
    // Only the header is written here. The returned length also counts m.length payload bytes,
    // which the caller has to place directly behind the header.
    return w.done() ? UDT_DATA_HEADER_SIZE + m.length : 0;
}

u32 udt_build_ack(u8 *buf, u32 room, const udt_ack_msg &m) {
    writer w(buf, room);
    w.head(PTL_UDP_UDT_ACK);
    w.u16_(m.src_id);
    w.u16_(m.dst_id);
    w.u32_(m.peer_hash);
    w.u32_(m.window);
    w.u32_(m.next_seq);
    w.u32_(m.ack);
    w.u32_(m.echo);
    w.u32_(m.base);
    w.u32_(m.bits);
    // Rounds up to whole bytes: 8 bits take 1 byte, 9 bits take 2. The sum is made in 64 bits so
    // that a count near the top of u32 does not wrap. A null bitmap is accepted only with 0 bits.
    u32 bytes = (u32)(((u64)m.bits + 7) / 8);
    if (bytes && !m.bitmap) return 0;
    if (!w.bad && kx_buf_put_bytes(&w.pos, &w.remaining, m.bitmap, bytes) != 0) w.bad = true;
    return w.done();
}

// For commands whose body is just the two connection ids and the peer hash, 13 bytes in all; the
// caller picks the command.
u32 udt_build_short(u8 *buf, u32 room, u8 command, const udt_short_msg &m) {
    writer w(buf, room);
    w.head(command);
    w.u16_(m.src_id);
    w.u16_(m.dst_id);
    w.u32_(m.peer_hash);
    return w.done();
}

// Bytes behind the last field are accepted here, whereas the data and ack parsers require an exact
// length. On an error, fields from the failed one on are 0.
i32 udt_parse_syn(const u8 *data, u32 length, udt_syn_msg *out) {
    reader r(data, length);
    r.head();
    out->flag = r.u32_();
    out->src_id = r.u16_();
    out->dst_id = r.u16_();
    out->peer_hash = r.u32_();
    out->seq = r.u32_();
    out->ack = r.u32_();
    out->window = r.u32_();
    r.u32_();
    // A further u16 may follow; it carries nothing this side uses.
    return r.error;
}

i32 udt_parse_data(const u8 *data, u32 length, udt_data_msg *out) {
    reader r(data, length);
    r.head();
    out->src_id = r.u16_();
    out->dst_id = r.u16_();
    out->peer_hash = r.u32_();
    out->seq = r.u32_();
    out->ack = r.u32_();
    out->window = r.u32_();
    out->length = r.u32_();
    out->packet_no = r.u32_();
    if (r.error) return r.error;
    // The stated length must equal what is left, so both a cut-off payload and trailing bytes are
    // refused.
    if (out->length != r.left()) return PTL_ERR_UDP_MALFORMED;
    // No copy is made: the payload is valid only as long as the datagram's buffer is held.
    out->payload = r.pos;
    return 0;
}

i32 udt_parse_ack(const u8 *data, u32 length, udt_ack_msg *out) {
    reader r(data, length);
    r.head();
    out->src_id = r.u16_();
    out->dst_id = r.u16_();
    out->peer_hash = r.u32_();
    out->window = r.u32_();
    out->next_seq = r.u32_();
    out->ack = r.u32_();
    out->echo = r.u32_();
    out->base = r.u32_();
    out->bits = r.u32_();
    if (r.error) return r.error;
    // In 64 bits: a count near 2^32 must not wrap into a small byte count.
    u64 bytes = ((u64)out->bits + 7) / 8;
    // With bits 0xFFFFFFFF the count is 0x20000000 bytes and no datagram matches; in 32 bits the
    // sum would wrap to 6 and give 0 bytes, which an empty rest would satisfy.
    if (bytes != r.left()) return PTL_ERR_UDP_MALFORMED;
    out->bitmap = bytes ? r.pos : nullptr;
    return 0;
}

i32 udt_parse_short(const u8 *data, u32 length, udt_short_msg *out) {
    reader r(data, length);
    r.head();
    out->src_id = r.u16_();
    out->dst_id = r.u16_();
    out->peer_hash = r.u32_();
    return r.error;
}

// ---- commands this side sends ----

u32 ptl_build_sn_query(u8 *buf, u32 room, const char *wanted_peer_id) {
    writer w(buf, room);
    w.head(PTL_UDP_SN_QUERY);
    w.peer_id(wanted_peer_id);
    return w.done();
}

// The u32 after the own id tells whether a second id follows: 29 bytes without a previous super
// node, 49 with one. Null is what means none; an empty string would still send 1 and 16 NULs.
u32 ptl_build_register(u8 *buf, u32 room, const char *own_peer_id, const char *previous_sn) {
    writer w(buf, room);
    w.head(PTL_UDP_REGISTER);
    w.peer_id(own_peer_id);
    w.u32_(previous_sn ? 1 : 0);
    if (previous_sn) w.peer_id(previous_sn);
    return w.done();
}

u32 ptl_build_ping(u8 *buf, u32 room, const char *own_peer_id) {
    writer w(buf, room);
    w.head(PTL_UDP_PING);
    w.peer_id(own_peer_id);
    // These zero fields hold their places in the layout, as do those at the end of the punch
    // request.
    w.u32_(0);
    w.u16_(0);
    w.u32_(0);
    w.u32_(0);
    return w.done();
}

u32 ptl_build_punch_request(u8 *buf, u32 room, const char *own_peer_id, const char *target_peer_id,
                            u16 own_conn_id) {
    writer w(buf, room);
    w.head(PTL_UDP_PUNCH_REQUEST);
    w.peer_id(own_peer_id);
    w.peer_id(target_peer_id);
    w.u16_(own_conn_id);
    w.u32_(0);
    w.u16_(0);
    w.u32_(0);
    w.u32_(0);
    return w.done();
}

u32 ptl_build_punch_answer(u8 *buf, u32 room, const char *own_peer_id, u16 requester_conn_id) {
    writer w(buf, room);
    w.head(PTL_UDP_PUNCH_ANSWER);
    w.peer_id(own_peer_id);
    // The first u16 is sent as 0 and skipped by ptl_parse_punch_answer; the requester's connection
    // id is the second.
    w.u16_(0);
    w.u16_(requester_conn_id);
    return w.done();
}

u32 ptl_build_tcp_broker_request(u8 *buf, u32 room, u32 request_id, u32 own_address, u16 tcp_port,
                                 const char *target_peer_id) {
    writer w(buf, room);
    w.head(PTL_UDP_TCP_BROKER_REQUEST);
    w.u32_(request_id);
    w.addr(own_address);
    // The port is passed as a number through u16_, while the address before it is already in
    // network order and goes out raw.
    w.u16_(tcp_port);
    w.peer_id(target_peer_id);
    return w.done();
}

u32 ptl_build_udp_broker_request(u8 *buf, u32 room, u32 request_id, u32 own_address, u16 udp_port,
                                 const char *target_peer_id, const char *own_peer_id) {
    writer w(buf, room);
    w.head(PTL_UDP_UDP_BROKER_REQUEST);
    w.u32_(request_id);
    w.addr(own_address);
    w.u16_(udp_port);
    w.peer_id(target_peer_id);
    w.peer_id(own_peer_id);
    return w.done();
}

// ---- commands this side receives ----

i32 ptl_parse_punch_forward(const u8 *data, u32 length, ptl_punch_forward_msg *out) {
    reader r(data, length);
    r.head();
    r.peer_id(&out->requester);
    out->address = r.addr();
    out->port = r.u16_();
    out->conn_id = r.u16_();
    // Unused, but it has to be read to reach the two ports behind it.
    r.u32_();
    out->port2 = r.u16_();
    out->port3 = r.u16_();
    // An optional u16 and u8 may follow; nothing here uses them.
    return r.error;
}

i32 ptl_parse_punch_answer(const u8 *data, u32 length, ptl_punch_answer_msg *out) {
    reader r(data, length);
    r.head();
    r.peer_id(&out->sender);
    r.u16_();
    out->conn_id = r.u16_();
    return r.error;
}

i32 ptl_parse_new_registration(const u8 *data, u32 length, ptl_peer_id *out) {
    reader r(data, length);
    r.head();
    r.peer_id(out);
    return r.error;
}

i32 ptl_parse_tcp_broker_forward(const u8 *data, u32 length, ptl_tcp_broker_forward_msg *out) {
    reader r(data, length);
    r.head();
    out->request_id = r.u32_();
    out->address = r.addr();
    out->port = r.u16_();
    return r.error;
}

i32 ptl_parse_udp_broker_forward(const u8 *data, u32 length, ptl_udp_broker_forward_msg *out) {
    reader r(data, length);
    r.head();
    out->request_id = r.u32_();
    out->address = r.addr();
    out->port = r.u16_();
    r.peer_id(&out->requester);
    return r.error;
}

i32 ptl_parse_punch_reply(const u8 *data, u32 length, ptl_punch_reply_msg *out) {
    // The address part is read only for a found target, so clearing first makes those fields 0 in
    // a reply that found none.
    std::memset(out, 0, sizeof *out);
    reader r(data, length);
    u32 version = r.head();
    r.peer_id(&out->requester);
    r.peer_id(&out->target);
    out->found = r.u8_();
    if (r.error == 0 && out->found) {
        out->address = r.addr();
        out->port = r.u16_();
        out->conn_id = r.u16_();
        r.u32_();
        out->port2 = r.u16_();
        // A reply below version 59 ends at port2 and leaves port3 at 0; reading on regardless
        // would reject it as malformed.
        if (version >= 59) out->port3 = r.u16_();
    }
    return r.error;
}

i32 ptl_parse_ping_reply(const u8 *data, u32 length, ptl_peer_id *out) {
    reader r(data, length);
    r.head();
    r.peer_id(out);
    return r.error;
}

i32 ptl_parse_register_reply(const u8 *data, u32 length, ptl_register_reply_msg *out) {
    std::memset(out, 0, sizeof *out);
    reader r(data, length);
    r.head();
    out->result = r.u8_();
    r.u16_();
    out->has_sn = r.u32_();
    // Without a super node the reply ends here and still succeeds, with the id, address and port
    // left at 0.
    if (r.error == 0 && out->has_sn) {
        r.peer_id(&out->sn);
        out->sn_address = r.addr();
        out->sn_port = r.u16_();
    }
    return r.error;
}

i32 ptl_parse_sn_reply(const u8 *data, u32 length, ptl_sn_reply_msg *out) {
    std::memset(out, 0, sizeof *out);
    reader r(data, length);
    u32 version = r.head();
    out->result = r.u8_();
    r.u32_();
    r.peer_id(&out->sn);
    out->sn_address = r.addr();
    out->sn_port = r.u16_();
    // The tail grows with the version: 50 has neither field, 51 adds the wanted id, 52 a further
    // u32. has_wanted is set before the final error test, so it counts only when 0 is returned.
    if (version >= 51) {
        r.peer_id(&out->wanted);
        out->has_wanted = 1;
    }
    // The value is dropped, but a packet of version 52 or later that lacks it is malformed.
    if (version >= 52) r.u32_();
    return r.error;
}

// ---- TCP broker stream commands ----

namespace {
// Constants of the peer network's check value; every peer uses the same.
constexpr u64 CHECK_SEED = 0x6A09E667F3BCC908ull;
constexpr u64 CHECK_MASK = 0xFFFFFull;
constexpr u64 CHECK_STEP = 0x9E3779B9ull;
} // namespace

// Folds the bytes into a 64-bit state; overflow wraps and is part of the result. The step grows by
// CHECK_STEP per byte, so a byte's contribution depends on its position. With length 0 the seed
// comes back unchanged.
u64 ptl_broker_check_value(const u8 *data, u32 length) {
    u64 state = CHECK_SEED;
    u64 step = 0;
    for (u32 i = 0; i < length; ++i) {
        step += CHECK_STEP;
        // The right side uses the old state throughout. A zero byte removes the product, yet the
        // shifted state is still mixed in, so zeros also count.
        state ^= (state << 8) + (u64)data[i] * ((state & CHECK_MASK) + step);
    }
    return state;
}

u32 ptl_build_tcp_broker_answer(u8 *buf, u32 room, u32 request_id) {
    writer w(buf, room);
    w.u32_(PTL_UDP_VERSION);
    // The length covers what follows it: command 1, request id 4 and check value 8 make 13, for 21
    // bytes in all.
    w.u32_(13);
    w.u8_(PTL_TCP_BROKER_ANSWER);
    w.u32_(request_id);
    // Tested before the check value is computed, because that reads 13 bytes of buf, which may be
    // null or shorter.
    if (w.bad) return 0;
    // This 13 is a different span from the length field: version 4, length 4, command 1 and
    // request id 4, everything written so far.
    w.u64_(ptl_broker_check_value(buf, 13));
    return w.done();
}

u32 ptl_build_tcp_broker_accept(u8 *buf, u32 room, u32 value) {
    writer w(buf, room);
    w.u32_(PTL_UDP_VERSION);
    // Command 1 and value 4; this packet carries no check value and is 13 bytes long.
    w.u32_(5);
    w.u8_(PTL_TCP_BROKER_ACCEPT);
    w.u32_(value);
    return w.done();
}

i32 ptl_parse_tcp_broker_answer(const u8 *data, u32 length, u32 *request_id) {
    reader r(data, length);
    r.u32_();
    u32 len = r.u32_();
    u8 command = r.u8_();
    *request_id = r.u32_();
    r.u64_();
    if (r.error) return r.error;
    // The request id is stored before this test, so it counts only when 0 is returned.
    return command == PTL_TCP_BROKER_ANSWER && len == 13 ? 0 : PTL_ERR_UDP_MALFORMED;
}

i32 ptl_parse_tcp_broker_accept(const u8 *data, u32 length, u32 *value) {
    reader r(data, length);
    r.u32_();
    u32 len = r.u32_();
    u8 command = r.u8_();
    *value = r.u32_();
    if (r.error) return r.error;
    // The fixed length separates this from other commands in the same framing; as above, the value
    // counts only on success.
    return command == PTL_TCP_BROKER_ACCEPT && len == 5 ? 0 : PTL_ERR_UDP_MALFORMED;
}
