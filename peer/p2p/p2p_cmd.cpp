/*
 * Turns the messages of a peer stream into bytes and back. A builder calls begin, which allocates
 * the packet and writes its header, puts its fields in wire order, and calls finish, which hands
 * the packet out or frees it. A parser calls open_packet, which bounds a read cursor, and then
 * reads the fields in the same order, later protocol versions having added theirs at the end. The
 * body size given to begin must equal the sum of the fields written.
 */
#include "peer/p2p/p2p_cmd.h"

#include <cstring>

#include "base/kx_buf_cursor.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"

namespace {

// A packet being written: header room, then the 9-byte header, then the body.
struct out_packet {
    u8 *buf = nullptr;
    u32 len = 0;
    u8 *pos = nullptr;
    i32 left = 0;
};

i32 begin(out_packet *p, ptl_device *dev, u8 command, u32 body_len) {
    u32 len = P2P_HEADER_SIZE + body_len;
    u32 room = 0;
    // len goes in as header plus body and comes back with the room added, which is why left is len
    // minus room: exactly the bytes still to be written.
    i32 rc = ptl_alloc_packet(&p->buf, &len, &room, dev);
    if (rc != 0) return rc;
    p->len = len;
    p->pos = p->buf + room;
    p->left = (i32)(len - room);
    kx_buf_put_u32(&p->pos, &p->left, P2P_PROTOCOL_VERSION);
    // The length field counts the command byte but not the 8 bytes before it, so an empty body
    // gives length 1 and a packet of 9 bytes.
    kx_buf_put_u32(&p->pos, &p->left, body_len + 1);
    kx_buf_put_u8(&p->pos, &p->left, command);
    return 0;
}

// Hands the packet out when every field fitted; else frees it.
i32 finish(out_packet *p, i32 rc, u8 **out, u32 *out_len) {
    // Bytes left over mean that begin was given a larger body than the fields fill; the packet
    // would announce bytes it does not carry.
    if (rc == 0 && p->left != 0) rc = BUFFER_OVERFLOW;
    if (rc != 0) {
        ptl_free_packet(p->buf);
        return rc;
    }
    *out = p->buf;
    *out_len = p->len;
    return 0;
}

i32 put_ext(out_packet *p, u32 words) {
    // words may be at most 6, the size of the table. With 6 it writes 24 bytes, and the callers
    // add one byte to complete the 25-byte extension block.
    static const u32 k_ext[6] = {0, 0, 0, 0, 105, 4};
    i32 rc = 0;
    for (u32 i = 0; i < words && rc == 0; ++i)
        rc = kx_buf_put_u32(&p->pos, &p->left, k_ext[i]);
    return rc;
}

i32 empty_command(u8 **out, u32 *out_len, ptl_device *dev, u8 command) {
    if (!out || !out_len) return INVALID_ARGUMENT;
    out_packet p;
    i32 rc = begin(&p, dev, command, 0);
    if (rc != 0) return rc;
    return finish(&p, 0, out, out_len);
}

// Reading: every short read becomes the parser's one error.
struct in_packet {
    const u8 *pos;
    i32 left;
    // Sticky: after the first failed read the later ones do nothing and return 0, so a parser can
    // read a run of fields and check rc once at the end.
    i32 rc = 0;
    u8 u8v() {
        u8 v = 0;
        if (rc == 0) rc = kx_buf_get_u8(&pos, &left, &v);
        return v;
    }
    u32 u32v() {
        u32 v = 0;
        if (rc == 0) rc = kx_buf_get_u32(&pos, &left, &v);
        return v;
    }
    u64 u64v() {
        u64 v = 0;
        if (rc == 0) rc = kx_buf_get_u64(&pos, &left, &v);
        return v;
    }
    void bytes(void *out, u32 n) {
        if (rc == 0) rc = kx_buf_get_bytes(&pos, &left, out, n);
    }
    void skip(u32 n) {
        if (rc != 0) return;
        if (left < 0 || (u32)left < n) {
            rc = BUFFER_OVERFLOW;
            return;
        }
        pos += n;
        left -= (i32)n;
    }
};

bool open_packet(const u8 *packet, u32 len, in_packet *in, p2p_header *h) {
    if (!packet || p2p_read_header(packet, len, h) != 0) return false;
    // Never past the packet the header announces, nor past what was given.
    u64 whole = (u64)h->length + 8;
    // The sum is taken in 64 bits, so a length of 0xFFFFFFFF does not wrap to 7. A length of 0
    // gives 8, less than a header, and is refused.
    u32 end = whole < len ? (u32)whole : len;
    if (end < P2P_HEADER_SIZE) return false;
    in->pos = packet + P2P_HEADER_SIZE;
    in->left = (i32)(end - P2P_HEADER_SIZE);
    return true;
}

// text must hold P2P_MAX_TEXT + 1 bytes. A text of 300 keeps 255 bytes, skips 45 so that the
// cursor still ends behind it, and reports 300.
void read_text(in_packet *in, u32 *len_out, char *text) {
    u32 m = in->u32v();
    if (in->rc != 0) return;
    u32 keep = m < P2P_MAX_TEXT ? m : P2P_MAX_TEXT;
    in->bytes(text, keep);
    in->skip(m - keep);
    if (in->rc == 0) {
        text[keep] = 0;
        *len_out = m;
    }
}

} // namespace

i32 p2p_read_header(const u8 *packet, u32 len, p2p_header *out) {
    if (!packet || !out || len < P2P_HEADER_SIZE) return BUFFER_OVERFLOW;
    const u8 *pos = packet;
    i32 left = P2P_HEADER_SIZE;
    kx_buf_get_u32(&pos, &left, &out->version);
    kx_buf_get_u32(&pos, &left, &out->length);
    kx_buf_get_u8(&pos, &left, &out->command);
    return 0;
}

bool p2p_header_sane(const p2p_header *h, u32 min_version) {
    return h->version >= min_version && h->length >= 1 && (u64)h->length + 8 <= P2P_MAX_PACKET;
}

u8 p2p_own_public_flag() {
    return kx_is_lan_ip(kx_get_local_ip()) ? 0 : 1;
}

// ---- builders ----

i32 p2p_build_handshake(u8 **out, u32 *out_len, ptl_device *dev, u32 sequence_id, const u8 cid[20],
                        u64 file_size) {
    if (!out || !out_len || !cid) return INVALID_ARGUMENT;
    char peer_id[17] = {};
    kx_get_peer_id(peer_id, sizeof peer_id);
    char address[24] = {};
    kx_inet_ntoa(kx_get_local_ip(), address, sizeof address);
    u32 n = kx_strlen(address);
    out_packet p;
    // The fixed fields add up to 116 bytes and the address text adds n: with 8 characters the body
    // is 124, the length field 125 and the packet 133 bytes. A field added below must be counted
    // here too.
    i32 rc = begin(&p, dev, P2P_CMD_HANDSHAKE, 116 + n);
    if (rc != 0) return rc;
    kx_buf_put_u32(&p.pos, &p.left, sequence_id);
    kx_buf_put_u8(&p.pos, &p.left, 1);
    kx_buf_put_u32(&p.pos, &p.left, 20);
    kx_buf_put_bytes(&p.pos, &p.left, cid, 20);
    kx_buf_put_u64(&p.pos, &p.left, file_size);
    kx_buf_put_u8(&p.pos, &p.left, 1);
    kx_buf_put_u32(&p.pos, &p.left, 16);
    kx_buf_put_bytes(&p.pos, &p.left, peer_id, 16);
    kx_buf_put_u32(&p.pos, &p.left, n);
    kx_buf_put_bytes(&p.pos, &p.left, address, n);
    kx_buf_put_u32(&p.pos, &p.left, ptl_get_local_tcp_port());
    kx_buf_put_u32(&p.pos, &p.left, engine_get_p2p_client_code());
    kx_buf_put_u64(&p.pos, &p.left, 0);
    kx_buf_put_u64(&p.pos, &p.left, 0);
    kx_buf_put_u8(&p.pos, &p.left, p2p_own_public_flag());
    put_ext(&p, 6);
    kx_buf_put_u8(&p.pos, &p.left, 0);
    rc = kx_buf_put_u32(&p.pos, &p.left, 0);
    return finish(&p, rc, out, out_len);
}

i32 p2p_build_handshake_reply(u8 **out, u32 *out_len, ptl_device *dev, u8 code) {
    if (!out || !out_len) return INVALID_ARGUMENT;
    char peer_id[17] = {};
    kx_get_peer_id(peer_id, sizeof peer_id);
    out_packet p;
    // 71 is 1 for the code, 20 for the id with its length, 21 up to the public flag, 25 for the
    // extension block and 4 for an empty text.
    i32 rc = begin(&p, dev, P2P_CMD_HANDSHAKE_REPLY, 71);
    if (rc != 0) return rc;
    kx_buf_put_u8(&p.pos, &p.left, code);
    kx_buf_put_u32(&p.pos, &p.left, 16);
    kx_buf_put_bytes(&p.pos, &p.left, peer_id, 16);
    kx_buf_put_u32(&p.pos, &p.left, engine_get_p2p_client_code());
    kx_buf_put_u64(&p.pos, &p.left, 0);
    kx_buf_put_u64(&p.pos, &p.left, 0);
    kx_buf_put_u8(&p.pos, &p.left, p2p_own_public_flag());
    put_ext(&p, 6);
    kx_buf_put_u8(&p.pos, &p.left, 0);
    rc = kx_buf_put_u32(&p.pos, &p.left, 0);
    return finish(&p, rc, out, out_len);
}

i32 p2p_build_ask_ranges(u8 **out, u32 *out_len, ptl_device *dev) {
    if (!out || !out_len) return INVALID_ARGUMENT;
    out_packet p;
    i32 rc = begin(&p, dev, P2P_CMD_ASK_RANGES, 9);
    if (rc != 0) return rc;
    kx_buf_put_u8(&p.pos, &p.left, 1);
    kx_buf_put_u32(&p.pos, &p.left, 0);
    rc = kx_buf_put_u32(&p.pos, &p.left, 0xFFFFFFFFu);
    return finish(&p, rc, out, out_len);
}

i32 p2p_build_ranges(u8 **out, u32 *out_len, ptl_device *dev) {
    if (!out || !out_len) return INVALID_ARGUMENT;
    out_packet p;
    i32 rc = begin(&p, dev, P2P_CMD_RANGES, 5);
    if (rc != 0) return rc;
    kx_buf_put_u8(&p.pos, &p.left, 0);
    rc = kx_buf_put_u32(&p.pos, &p.left, 0);
    return finish(&p, rc, out, out_len);
}

i32 p2p_build_keepalive(u8 **out, u32 *out_len, ptl_device *dev) {
    return empty_command(out, out_len, dev, P2P_CMD_KEEPALIVE);
}

i32 p2p_build_request(u8 **out, u32 *out_len, ptl_device *dev, u64 offset, u64 length) {
    if (!out || !out_len) return INVALID_ARGUMENT;
    out_packet p;
    // 47 is 22 bytes of fields plus the 25-byte block. The block is stepped over, so pos and left
    // must move together for finish to find left at 0.
    i32 rc = begin(&p, dev, P2P_CMD_REQUEST, 47);
    if (rc != 0) return rc;
    kx_buf_put_u8(&p.pos, &p.left, 1);
    kx_buf_put_u64(&p.pos, &p.left, offset);
    kx_buf_put_u64(&p.pos, &p.left, length);
    kx_buf_put_u32(&p.pos, &p.left, 8192);
    kx_buf_put_u8(&p.pos, &p.left, 5);
    // The extension block, all zero (the buffer is cleared).
    p.pos += P2P_EXT_BLOCK_SIZE;
    p.left -= P2P_EXT_BLOCK_SIZE;
    return finish(&p, rc, out, out_len);
}

i32 p2p_build_cancel(u8 **out, u32 *out_len, ptl_device *dev) {
    return empty_command(out, out_len, dev, P2P_CMD_CANCEL);
}

i32 p2p_build_cancel_reply(u8 **out, u32 *out_len, ptl_device *dev) {
    return empty_command(out, out_len, dev, P2P_CMD_CANCEL_REPLY);
}

i32 p2p_build_reply_116(u8 **out, u32 *out_len, ptl_device *dev) {
    return empty_command(out, out_len, dev, P2P_CMD_QUERY_REPLY);
}

// ---- parsers ----

i32 p2p_parse_handshake(const u8 *packet, u32 len, p2p_handshake *out) {
    if (!out) return INVALID_ARGUMENT;
    // Clearing first gives 0 to the fields a sender's version does not carry, and gives peer_id
    // and address their terminators.
    std::memset(out, 0, sizeof *out);
    in_packet in;
    p2p_header h;
    if (!open_packet(packet, len, &in, &h)) return P2P_ERR_MALFORMED;
    out->version = h.version;
    out->sequence_id = in.u32v();
    in.u8v();
    // The two id lengths must be exactly 20 and 16, because the arrays that take them are fixed.
    // When the read itself failed, rc carries the error to the final return.
    if (in.u32v() != 20 && in.rc == 0) return P2P_ERR_MALFORMED;
    in.bytes(out->cid, 20);
    out->file_size = in.u64v();
    in.u8v();
    if (in.u32v() != 16 && in.rc == 0) return P2P_ERR_MALFORMED;
    in.bytes(out->peer_id, 16);
    u32 n = in.u32v();
    // address has 24 bytes, so at most 23 characters leave room for the terminator.
    if (n >= 24 && in.rc == 0) return P2P_ERR_MALFORMED;
    in.bytes(out->address, n);
    out->tcp_port = in.u32v();
    out->client_code = in.u32v();
    // The packet's version decides how far to read: 52 brings two 8-byte values and the flag, 55
    // four extension words, 58 and 59 one more each, 61 the byte and the text. The fields have no
    // tags, so this order must hold.
    if (h.version >= 52) {
        in.u64v();
        in.u64v();
        out->public_flag = in.u8v();
    }
    if (h.version >= 55)
        for (u32 i = 0; i < 4; ++i)
            out->ext.words[i] = in.u32v();
    if (h.version >= 58) out->ext.words[4] = in.u32v();
    if (h.version >= 59) out->ext.words[5] = in.u32v();
    if (h.version >= 61) {
        out->ext.byte = in.u8v();
        read_text(&in, &out->text_len, out->text);
    }
    return in.rc == 0 ? 0 : P2P_ERR_MALFORMED;
}

i32 p2p_parse_handshake_reply(const u8 *packet, u32 len, p2p_handshake_reply *out) {
    if (!out) return INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    in_packet in;
    p2p_header h;
    if (!open_packet(packet, len, &in, &h)) return P2P_ERR_MALFORMED;
    out->version = h.version;
    out->code = in.u8v();
    if (in.rc != 0) return P2P_ERR_MALFORMED;
    // A refusal needs only its code: the rest stays 0 and is not checked.
    if (out->code != 0) return 0;
    if (in.u32v() != 16 && in.rc == 0) return P2P_ERR_MALFORMED;
    in.bytes(out->peer_id, 16);
    out->client_code = in.u32v();
    if (h.version >= 52) {
        in.u64v();
        in.u64v();
        out->public_flag = in.u8v();
    }
    if (h.version >= 55)
        for (u32 i = 0; i < 4; ++i)
            out->ext.words[i] = in.u32v();
    if (h.version >= 58) out->ext.words[4] = in.u32v();
    if (h.version >= 59) out->ext.words[5] = in.u32v();
    // The reply carries the last byte and the text from version 60, the handshake from 61. The
    // text is read only to prove that it lies within the packet, then dropped.
    if (h.version >= 60) {
        out->ext.byte = in.u8v();
        u32 m = 0;
        char text[P2P_MAX_TEXT + 1];
        read_text(&in, &m, text);
    }
    return in.rc == 0 ? 0 : P2P_ERR_MALFORMED;
}

i32 p2p_parse_ranges(const u8 *packet, u32 len, p2p_ranges *out) {
    if (!out) return INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    in_packet in;
    p2p_header h;
    if (!open_packet(packet, len, &in, &h)) return P2P_ERR_MALFORMED;
    out->flag = in.u8v();
    out->count = in.u32v();
    if (in.rc != 0) return P2P_ERR_MALFORMED;
    // The cursor points into the packet, which must outlive it. count is the sender's number,
    // unchecked against the bytes; p2p_ranges_next fails when they run out.
    out->pos = in.pos;
    out->remaining = in.left;
    return 0;
}

i32 p2p_ranges_next(p2p_ranges *r, u64 *start, u64 *length) {
    u8 desc = 0;
    i32 rc = kx_buf_get_u8(&r->pos, &r->remaining, &desc);
    u64 values[2] = {0, 0};
    // The low half of the first byte is the width of the start, the high half that of the length.
    // The bytes 12 00 10 80 in hex give a 2-byte start of 4096 and a 1-byte length of 128. A width
    // of 0 gives the value 0.
    u32 widths[2] = {(u32)(desc & 0x0F), (u32)(desc >> 4)};
    for (u32 v = 0; v < 2 && rc == 0; ++v)
        for (u32 i = 0; i < widths[v] && rc == 0; ++i) {
            u8 b = 0;
            rc = kx_buf_get_u8(&r->pos, &r->remaining, &b);
            // Bytes past the eighth are read and add nothing.
            if (i < 8) values[v] |= (u64)b << (8 * i);
        }
    if (rc != 0) return rc;
    *start = values[0];
    *length = values[1];
    return 0;
}

i32 p2p_parse_data_header(const u8 *packet, u32 len, p2p_data_header *out) {
    if (!out) return INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    in_packet in;
    p2p_header h;
    if (!open_packet(packet, len, &in, &h)) return P2P_ERR_MALFORMED;
    out->result = in.u8v();
    if (in.rc != 0) return P2P_ERR_MALFORMED;
    // From 54 on, offset and length follow the result byte: 1 + 8 + 4 is 13, so the data starts at
    // byte 22.
    if (h.version >= 54) {
        out->offset = in.u64v();
        out->data_len = in.u32v();
        out->data_at = P2P_HEADER_SIZE + 13;
    } else {
        // Older senders: everything after the result byte is data.
        if (h.length < 2) return P2P_ERR_MALFORMED;
        // length counts the command and the result byte too, so 8194 means 8192 bytes of data,
        // starting at byte 10.
        out->data_len = h.length - 2;
        out->data_at = P2P_HEADER_SIZE + 1;
    }
    out->has_trailer = h.version >= 58 ? 1 : 0;
    return in.rc == 0 ? 0 : P2P_ERR_MALFORMED;
}

i32 p2p_parse_cancel_reply(const u8 *packet, u32 len) {
    in_packet in;
    p2p_header h;
    if (!open_packet(packet, len, &in, &h)) return P2P_ERR_MALFORMED;
    return h.command == P2P_CMD_CANCEL_REPLY ? 0 : P2P_ERR_MALFORMED;
}
