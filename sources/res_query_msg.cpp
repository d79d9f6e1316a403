/*
 * Turns query values into encrypted hub messages with an HTTP head in front, and reads the hubs'
 * replies back into structs. Each builder passes through begin, the put helpers and finish, while
 * each parser starts at body_after and reads on with the get helpers; both sides keep the first
 * error and skip the work after it. A reply has to go through res_query_decrypt before its command
 * or body is read. The parsers copy no strings or hashes: the pointers they give out lead into the
 * message buffer and last only as long as it does. The shared state is the set of sequence
 * counters, which are advanced without a lock.
 */
#include "sources/res_query_msg.h"

#include <cstring>

#include "base/kx_aes.h"
#include "base/kx_buf_cursor.h"
#include "base/kx_digest.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"
#include "sources/res_query.h"

namespace {

// Fills the address fields of a query by content id, which has no real address to send.
const char LOOPBACK_URL[] = "http://127.0.0.1";

// Sequence counters, engine thread: server hub (hello and server query), the
// 59 query (peer hub and partner CDN), tracker, BitTorrent hub, CDN query.
u32 g_seq_server, g_seq_peer, g_seq_tracker, g_seq_bt, g_seq_cdn;

// The AES key is the MD5 of the message's own first 8 bytes, its version and sequence number. Both
// must be final before encryption and stay unencrypted, or the receiver could not derive the same
// 16-byte key.
i32 message_key(const u8 *msg, kx_aes_ctx *aes) {
    kx_md5_ctx md5;
    u8 key[KX_MD5_DIGEST_SIZE];
    kx_md5_init(&md5);
    kx_md5_update(&md5, msg, 8);
    kx_md5_final(&md5, key);
    return kx_aes_set_key(aes, sizeof key, key);
}

// ---- writing ----

struct writer {
    u8 *pos;
    i32 remaining;
    // First error of the message. Once it is nonzero each put does nothing, so a builder can write
    // all its fields unchecked and leave the one test to finish.
    i32 rc;
};
void put8(writer *w, u8 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u8(&w->pos, &w->remaining, v);
}
void put16(writer *w, u16 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u16(&w->pos, &w->remaining, v);
}
void put32(writer *w, u32 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u32(&w->pos, &w->remaining, v);
}
void put64(writer *w, u64 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u64(&w->pos, &w->remaining, v);
}
void put_bytes(writer *w, const void *p, u32 n) {
    if (w->rc == 0) w->rc = kx_buf_put_bytes(&w->pos, &w->remaining, p, n);
}
// A string on the wire is a 32-bit length and then the bytes, without a terminator: a 20-byte id
// takes 24 bytes.
void put_str(writer *w, const void *p, u32 n) {
    put32(w, n);
    put_bytes(w, p, n);
}
void put_text(writer *w, const char *s) {
    put_str(w, s, kx_strlen(s));
}

// Room for the body of the largest request (two 512-byte texts in 2001).
constexpr u32 BODY_MAX = 2048;

// One message being built: its bytes, then the head and the encryption.
struct builder {
    // The last 16 bytes are left out of the writer's room in begin. They are kept for the padding,
    // which is a full 16 bytes when the body is a multiple of 16, as at exactly BODY_MAX.
    u8 msg[RES_QUERY_HEAD_SIZE + BODY_MAX + 16];
    writer w;
    u32 sequence;
};
// Starts a message and takes its sequence number. The counter moves on even if the message later
// fails to build, so numbers can be skipped but are not reused until the counter wraps. Dialect A
// puts a zero word and a zero half word before a 16-bit command; the other dialect has a single
// command byte.
void begin(builder *b, u32 version, u32 *counter, u16 command, u32 dialect_a) {
    b->sequence = (*counter)++;
    b->w = {b->msg, (i32)(RES_QUERY_HEAD_SIZE + BODY_MAX), 0};
    put32(&b->w, version);
    put32(&b->w, b->sequence);
    put32(&b->w, 0); // length, set at the end
    if (dialect_a) {
        put32(&b->w, 0);
        put16(&b->w, 0);
        put16(&b->w, command);
    } else {
        put8(&b->w, (u8)command);
    }
}
// Closes the message and joins it to its HTTP head in one allocation. On success that block
// belongs to the caller; on failure out stays cleared, so there is nothing to free.
i32 finish(builder *b, u32 link, res_query_built *out) {
    *out = {nullptr, 0, 0};
    if (b->w.rc != 0) return b->w.rc;
    u32 length = (u32)(b->w.pos - b->msg);
    // The length word sits at offset 8, behind version and sequence. It gets the unpadded body
    // length here, and res_query_encrypt replaces it with the padded one.
    u8 *p = b->msg + 8;
    i32 room = 4;
    kx_buf_put_u32(&p, &room, length - RES_QUERY_HEAD_SIZE);
    if (res_query_encrypt(b->msg, &length) != 0) return -1;
    char head[RES_QUERY_HTTP_HEAD_MAX];
    u32 head_len = sizeof head;
    // The head can only be built after encryption, because the content length it announces must
    // include the padding.
    i32 rc = res_query_build_http_header(head, &head_len, length, link);
    if (rc != 0) return rc;
    void *data = nullptr;
    if (kx_malloc(head_len + length + 16, &data) != 0 || !data) return RES_QUERY_NO_MEMORY;
    memcpy(data, head, head_len);
    memcpy(static_cast<u8 *>(data) + head_len, b->msg, length);
    *out = {static_cast<u8 *>(data), head_len + length, b->sequence};
    return 0;
}

// ---- reading ----

struct reader {
    const u8 *pos;
    i32 remaining;
    // Works like the writer's rc: after the first error the get helpers return 0 or null without
    // moving, so a parser may read a run of fields and test once.
    i32 rc;
};
// The reply's body after its result byte; false when the reply is too short.
reader body_after(const u8 *msg, u32 length, u32 at, u8 *result) {
    reader r{msg, (i32)length, 0};
    // The upper limit keeps length within the signed remaining count. On this error result is not
    // written, so callers see the zero they set before.
    if (length < at + 1 || length > 0x7FFFFFFFu) {
        r.rc = 1424;
        return r;
    }
    r.pos = msg + at;
    r.remaining = (i32)(length - at);
    r.rc = kx_buf_get_u8(&r.pos, &r.remaining, result);
    return r;
}
u8 get8(reader *r) {
    u8 v = 0;
    if (r->rc == 0) r->rc = kx_buf_get_u8(&r->pos, &r->remaining, &v);
    return v;
}
u16 get16(reader *r) {
    u16 v = 0;
    if (r->rc == 0) r->rc = kx_buf_get_u16(&r->pos, &r->remaining, &v);
    return v;
}
u32 get32(reader *r) {
    u32 v = 0;
    if (r->rc == 0) r->rc = kx_buf_get_u32(&r->pos, &r->remaining, &v);
    return v;
}
u64 get64(reader *r) {
    u64 v = 0;
    if (r->rc == 0) r->rc = kx_buf_get_u64(&r->pos, &r->remaining, &v);
    return v;
}
void fail(reader *r, i32 rc) {
    if (r->rc == 0) r->rc = rc;
}
// n bytes in place; null on error.
const u8 *take(reader *r, u32 n) {
    if (r->rc != 0) return nullptr;
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // one and let the read through.
    if (r->remaining < 0 || n > (u32)r->remaining) {
        r->rc = 1424;
        return nullptr;
    }
    const u8 *p = r->pos;
    r->pos += n;
    r->remaining -= (i32)n;
    return p;
}
void skip(reader *r, u32 n) {
    take(r, n);
}
// A string whose length must be at most max (RES_QUERY_BAD_FIELD otherwise).
const u8 *get_str(reader *r, u32 max, u32 *len) {
    u32 n = get32(r);
    *len = 0;
    if (r->rc != 0) return nullptr;
    if (n > max) {
        fail(r, RES_QUERY_BAD_FIELD);
        return nullptr;
    }
    *len = n;
    return take(r, n);
}
// A content id: a string of exactly 20 bytes, or of none when allow_empty.
const u8 *get_id(reader *r, bool allow_empty) {
    u32 n = 0;
    const u8 *p = get_str(r, 20, &n);
    if (r->rc != 0) return nullptr;
    if (n == 20) return p;
    if (n != 0 || !allow_empty) fail(r, RES_QUERY_BAD_FIELD);
    return nullptr;
}
i32 done(const reader &r) {
    return r.rc;
}

// Limits peers only while the connection type has the WAP bit. Then bit 0x8000 must be set and bit
// 0x01 clear: 0x8000 passes, 0x8001 and 0x0004 do not.
bool peer_passes_gateway_filter(u32 flags) {
    if (!(kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT)) return true;
    return (flags & 0x8000) && !(flags & 0x01);
}

} // namespace

// ---- the cipher ----

i32 res_query_encrypt(u8 *msg, u32 *length) {
    if (!msg || !length || *length < RES_QUERY_HEAD_SIZE) return -1;
    u32 body = *length - RES_QUERY_HEAD_SIZE;
    // Padding is always added, even to a full block, so that the last byte can be read as the pad
    // count. A body of 20 gets 12 bytes of value 12 and becomes 32; a body of 32 gets 16 and
    // becomes 48.
    u32 pad = 16 - body % 16;
    memset(msg + *length, (int)pad, pad);
    body += pad;
    kx_aes_ctx aes;
    if (message_key(msg, &aes) != 0) return -1;
    for (u32 at = 0; at < body; at += 16) {
        u8 *block = msg + RES_QUERY_HEAD_SIZE + at;
        kx_aes_encrypt_block(&aes, block, block);
    }
    u8 *p = msg + 8;
    i32 room = 4;
    kx_buf_put_u32(&p, &room, body);
    *length = RES_QUERY_HEAD_SIZE + body;
    return 0;
}

// Decrypts in place. A failure found in the padding comes after the blocks were decrypted, so the
// buffer no longer holds the received bytes and must not be decrypted again.
i32 res_query_decrypt(u8 *msg, u32 length, u32 *usable) {
    if (!msg || !usable || length < RES_QUERY_HEAD_SIZE) return -1;
    u32 body = length - RES_QUERY_HEAD_SIZE;
    // Encrypted bodies are whole blocks, so any other size is taken as plain text: the message
    // stays as it is and its full length is usable.
    if (body % 16 != 0) {
        *usable = length;
        return 0;
    }
    if (body == 0) return -1; // no block, so no padding byte
    kx_aes_ctx aes;
    if (message_key(msg, &aes) != 0) return -1;
    for (u32 at = 0; at < body; at += 16) {
        u8 *block = msg + RES_QUERY_HEAD_SIZE + at;
        kx_aes_decrypt_block(&aes, block, block);
    }
    // The pad byte counts itself: 12 at the end of a 32-byte body leaves 20 usable bytes. Values
    // outside 1 to 16 cannot come from res_query_encrypt.
    u8 pad = msg[length - 1];
    if (pad < 1 || pad > 16) return -1;
    *usable = length - pad;
    return 0;
}

// ---- requests ----

void res_query_local_values(res_query_local *out) {
    memset(out, 0, sizeof *out);
    kx_get_peer_id(out->peer_id, sizeof out->peer_id);
    out->ip = kx_get_local_ip();
    // Only what this build knows of itself: whether its address is private.
    out->capability = kx_is_lan_ip(out->ip) ? PTL_CAP_PRIVATE_ADDRESS : 0;
    out->client_flag = engine_get_client_flag();
    engine_copy_partner_id(out->partner_id, sizeof out->partner_id);
    out->product_code = ptl_product_code();
    out->tcp_port = ptl_get_local_tcp_port();
    out->udp_port = ptl_get_local_udp_port();
}

i32 res_query_build_hello(const res_query_local *local, u32 client_constant,
                          res_query_built *out) {
    builder b;
    begin(&b, RES_QUERY_VERSION_A, &g_seq_server, RES_QUERY_CMD_HELLO, 1);
    writer *w = &b.w;
    put_text(w, local->peer_id);
    // Exactly the longest dotted address, 15 characters, and its terminator.
    char dotted[16];
    kx_inet_ntoa(local->ip, dotted, sizeof dotted);
    put_text(w, dotted);
    put32(w, local->client_flag);
    put_str(w, "", 1);
    put32(w, 0xFFFFFFFFu);
    put32(w, 0xFFFFFFFFu);
    put32(w, 0);
    put32(w, 0);
    put32(w, 0);
    put32(w, client_constant);
    put32(w, 0);
    put32(w, 0);
    put_text(w, local->partner_id);
    put32(w, 0);
    return finish(&b, RES_QUERY_SERVER_HUB, out);
}

u32 res_query_strip_userinfo(const char *url, u32 len, char *out) {
    u32 start = len; // without a scheme there is no authority to clean
    for (u32 i = 0; i + 2 < len; ++i) {
        if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') {
            start = i + 3;
            break;
        }
        // A path, query or fragment before any "://" means there is no scheme in front, so a full
        // address inside a query string is not mistaken for the authority.
        if (url[i] == '/' || url[i] == '?' || url[i] == '#') break;
    }
    u32 end = start;
    while (end < len && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
    // The last one counts because a password may itself contain '@'. One in the path lies beyond
    // end and is kept.
    u32 at = 0; // one past the last '@' of the authority
    for (u32 i = start; i < end; ++i)
        if (url[i] == '@') at = i + 1;
    u32 n = 0;
    memcpy(out, url, start);
    n = start;
    u32 from = at ? at : start;
    memcpy(out + n, url + from, len - from);
    n += len - from;
    out[n] = '\0';
    return n;
}

i32 res_query_build_server_query(const res_query_local *local, const res_query_server_req *req,
                                 res_query_built *out) {
    if (!req) return RES_QUERY_BAD_ARGUMENT;
    // The hub never sees a user name or password of the addresses.
    char url[RES_QUERY_URL_MAX + 1], referer[RES_QUERY_URL_MAX + 1];
    u32 url_len = 0, referer_len = 0;
    if (req->by_cid) {
        if (!req->cid) return RES_QUERY_BAD_ARGUMENT;
    } else {
        // Lengths of RES_QUERY_URL_MAX or more are refused before the copy, which keeps the text
        // and its terminator within the local buffers.
        if (!req->url || req->url_len >= RES_QUERY_URL_MAX) return -1;
        if (req->referer_len >= RES_QUERY_URL_MAX) return -1;
        url_len = res_query_strip_userinfo(req->url, req->url_len, url);
        referer_len = req->referer ? res_query_strip_userinfo(req->referer, req->referer_len,
                                                              referer)
                                   : 0;
    }
    builder b;
    begin(&b, RES_QUERY_VERSION_A, &g_seq_server, RES_QUERY_CMD_SERVER, 1);
    writer *w = &b.w;
    if (req->by_cid) {
        // The first byte tells the hub how to read the next field: 5 for a GCID, 1 for a content
        // id query without one, 0 for an address.
        put8(w, req->gcid ? 5 : 1);
        if (req->gcid)
            put_str(w, req->gcid, 20);
        else
            put_text(w, LOOPBACK_URL);
        put_str(w, req->cid, 20);
        put64(w, req->file_size);
        put_text(w, LOOPBACK_URL);
    } else {
        put8(w, 0);
        put_str(w, url, url_len);
        // An address query keeps the same field order as one by content id: a zero length stands
        // for the empty content id, and the file size is 0.
        put32(w, 0);
        put64(w, 0);
        put_str(w, url, url_len);
    }
    put32(w, 20);
    put8(w, req->bonus);
    put_text(w, local->peer_id);
    // The address is copied as it lies in memory, not written as a number; the peer parsers take
    // addresses in the same way.
    put_bytes(w, &local->ip, 4);
    put8(w, local->capability);
    put32(w, req->query_counter);
    put8(w, 0);
    if (req->by_cid)
        put_text(w, LOOPBACK_URL);
    else
        put_str(w, referer, referer_len);
    put_text(w, local->partner_id);
    put32(w, local->client_flag);
    return finish(&b, RES_QUERY_SERVER_HUB, out);
}

// The message is the same for either hub that answers this query; link only selects the HTTP head,
// and a kind without a head makes finish fail.
i32 res_query_build_peer_query(const res_query_local *local, u32 link,
                               const res_query_peer_req *req, res_query_built *out) {
    if (!req || !req->cid || !req->gcid) return RES_QUERY_BAD_ARGUMENT;
    builder b;
    begin(&b, RES_QUERY_VERSION_B, &g_seq_peer, RES_QUERY_CMD_PEER, 0);
    writer *w = &b.w;
    put_text(w, local->peer_id);
    put_str(w, req->cid, 20);
    put64(w, req->file_size);
    put_str(w, req->gcid, 20);
    put32(w, local->capability);
    put_bytes(w, &local->ip, 4);
    put32(w, 0);
    put8(w, req->wanted);
    put8(w, req->kind);
    put32(w, 0);
    put32(w, 0);
    put32(w, local->product_code);
    put32(w, 0);
    put16(w, 0);
    put8(w, 1);
    put_text(w, local->partner_id);
    put32(w, local->client_flag);
    return finish(&b, link, out);
}

// Asks by GCID and size alone, with no content id. Unlike the peer query it also reports this
// client's TCP and UDP ports.
i32 res_query_build_tracker_query(const res_query_local *local, const res_query_tracker_req *req,
                                  res_query_built *out) {
    if (!req || !req->gcid) return RES_QUERY_BAD_ARGUMENT;
    builder b;
    begin(&b, RES_QUERY_VERSION_B, &g_seq_tracker, RES_QUERY_CMD_TRACKER, 0);
    writer *w = &b.w;
    put32(w, req->query_counter);
    put8(w, 1);
    put_str(w, req->gcid, 20);
    put64(w, req->file_size);
    put_text(w, local->peer_id);
    put_bytes(w, &local->ip, 4);
    put16(w, local->tcp_port);
    put8(w, 20);
    put32(w, 0);
    put8(w, 0);
    put64(w, 0);
    put32(w, local->capability);
    put32(w, 0);
    put32(w, 0);
    put16(w, 0);
    put32(w, local->product_code);
    put16(w, local->udp_port);
    put8(w, 1);
    put_text(w, local->partner_id);
    put32(w, local->client_flag);
    return finish(&b, RES_QUERY_TRACKER, out);
}

i32 res_query_build_bt_query(const res_query_local *local, const res_query_bt_req *req,
                             res_query_built *out) {
    if (!req || !req->info_hash) return RES_QUERY_BAD_ARGUMENT;
    builder b;
    begin(&b, RES_QUERY_VERSION_A, &g_seq_bt, RES_QUERY_CMD_BT, 1);
    writer *w = &b.w;
    put_text(w, local->peer_id);
    put_str(w, req->info_hash, 20);
    put32(w, req->file_index);
    put32(w, req->query_counter);
    // Any nonzero flag is sent as 1.
    put8(w, req->flag ? 1 : 0);
    return finish(&b, RES_QUERY_BT_HUB, out);
}

u32 res_query_next_cdn_sequence() {
    return g_seq_cdn++;
}

// ---- replies ----

i32 res_query_reply_command(const u8 *msg, u32 length, u32 dialect_a, u16 *command) {
    if (!msg || !command) return -1;
    if (dialect_a) {
        if (length < RES_QUERY_HEAD_A) return -1;
        *command = (u16)(msg[18] | (msg[19] << 8));
    } else {
        if (length < RES_QUERY_HEAD_B) return -1;
        *command = msg[12];
    }
    return 0;
}

// Readable before decryption, since the cipher leaves the head alone. There is no length check, so
// the caller must hold at least 8 bytes. Bytes 2A 01 00 00 give 298.
u32 res_query_reply_sequence(const u8 *msg) {
    return (u32)msg[4] | (u32)msg[5] << 8 | (u32)msg[6] << 16 | (u32)msg[7] << 24;
}

namespace {

// One resource entry of a 2002 reply; the bytes read must be its length.
void read_server_entry(reader *r, res_query_server_res *e) {
    u32 len = get32(r);
    const u8 *p = take(r, len);
    if (r->rc != 0) return;
    reader in{p, (i32)len, 0};
    e->url = reinterpret_cast<const char *>(get_str(&in, 511, &e->url_len));
    e->referer = reinterpret_cast<const char *>(get_str(&in, 511, &e->referer_len));
    get32(&in);
    get8(&in);
    get32(&in);
    skip(&in, 3);
    get32(&in);
    get8(&in);
    get32(&in);
    get8(&in);
    e->cls = get8(&in);
    if (in.rc == 0 && in.remaining != 0) in.rc = RES_QUERY_BAD_FIELD;
    // Running out of bytes inside the entry means its own length was wrong, not that the reply was
    // cut short, so 1424 becomes a bad field.
    if (in.rc != 0) fail(r, in.rc == 1424 ? RES_QUERY_BAD_FIELD : in.rc);
}

} // namespace

// Entries go to fn as they are read, before the fields behind them. A reply that fails later has
// therefore already delivered some, and the caller must allow for that.
i32 res_query_parse_server_reply(const u8 *msg, u32 length, res_query_server_reply *out,
                                 res_query_server_entry_fn fn, void *ctx) {
    memset(out, 0, sizeof *out);
    reader r = body_after(msg, length, RES_QUERY_HEAD_A, &out->result);
    if (r.rc != 0) return r.rc;
    if (out->result == 0) {
        // With nothing found, the body is one word, or two when the first is 1. Bytes left after
        // that are an error, while the found form below ignores what follows its last field.
        if (get32(&r) == 1) get32(&r);
        if (r.rc == 0 && r.remaining != 0) return -1;
        return done(r);
    }
    out->file_size = get64(&r);
    out->cid = get_id(&r, true);
    get64(&r);
    out->count = get32(&r);
    // The loop stops at the first error, so a count larger than the bytes present ends there.
    for (u32 i = 0; i < out->count && r.rc == 0; ++i) {
        res_query_server_res e{};
        read_server_entry(&r, &e);
        if (r.rc == 0 && fn) fn(ctx, &e);
    }
    get8(&r);
    out->gcid = get_id(&r, true);
    out->block_size = get32(&r);
    out->hub_word = get32(&r);
    get8(&r);
    // No limit of its own here; take still refuses a length beyond the bytes that remain.
    out->hashes = get_str(&r, 0xFFFFFFFFu, &out->hash_bytes);
    skip(&r, 4);
    get32(&r);
    out->passed_word = get32(&r);
    skip(&r, 12);
    get8(&r);
    get32(&r);
    get8(&r);
    out->passed_byte = get8(&r);
    skip(&r, 3);
    out->text = reinterpret_cast<const char *>(get_str(&r, 15, &out->text_len));
    get32(&r);
    get8(&r);
    get8(&r);
    return done(r);
}

namespace {

void read_peer_entry(reader *r, res_query_peer *p) {
    u32 len = get32(r);
    const u8 *bytes = take(r, len);
    if (r->rc != 0) return;
    reader in{bytes, (i32)len, 0};
    u32 id_len = 0;
    p->peer_id = reinterpret_cast<const char *>(get_str(&in, 16, &id_len));
    if (in.rc == 0 && id_len != 16) in.rc = RES_QUERY_BAD_FIELD;
    u32 skipped = 0;
    get_str(&in, 0xFFFFFFFFu, &skipped);
    const u8 *ip = take(&in, 4);
    if (ip) memcpy(&p->ip, ip, 4);
    p->tcp_port = get16(&in);
    // Two layouts exist, told apart by what is left after the TCP port. One byte is the short
    // form, where UDP port and level stay 0; otherwise 8 bytes must follow. With an empty second
    // string the entry is 31 or 38 bytes long.
    if (in.rc == 0 && in.remaining == 1) {
        p->capability = get8(&in);
        // A single byte cannot hold bit 0x8000, so peers in the short form never pass the gateway
        // filter on a WAP connection.
        p->flags = p->capability;
    } else {
        p->udp_port = get16(&in);
        p->level = get8(&in);
        get8(&in);
        p->flags = get32(&in);
        p->capability = (u8)p->flags;
    }
    if (in.rc == 0 && in.remaining != 0) in.rc = RES_QUERY_BAD_FIELD;
    if (in.rc != 0) fail(r, in.rc == 1424 ? RES_QUERY_BAD_FIELD : in.rc);
}

} // namespace

// A result of 0 returns success with the other fields zero, so the caller has to look at
// out->result too. The count is the hub's own and may be higher than the number of calls to fn, as
// filtered peers are dropped silently.
i32 res_query_parse_peer_reply(const u8 *msg, u32 length, res_query_peer_reply *out,
                               res_query_peer_entry_fn fn, void *ctx) {
    memset(out, 0, sizeof *out);
    reader r = body_after(msg, length, RES_QUERY_HEAD_B, &out->result);
    if (r.rc != 0 || out->result == 0) return r.rc;
    out->cid = get_id(&r, true);
    out->file_size = get64(&r);
    out->gcid = get_id(&r, false);
    get8(&r);
    out->count = get32(&r);
    for (u32 i = 0; i < out->count && r.rc == 0; ++i) {
        res_query_peer p{};
        read_peer_entry(&r, &p);
        if (r.rc == 0 && fn && peer_passes_gateway_filter(p.flags)) fn(ctx, &p);
    }
    get32(&r);
    get16(&r);
    return done(r);
}

// Peers stand here without a length of their own, 34 bytes each. A bad one leaves no way to find
// the next, so its error ends the whole reply.
i32 res_query_parse_tracker_reply(const u8 *msg, u32 length, res_query_peer_reply *out,
                                  res_query_peer_entry_fn fn, void *ctx) {
    memset(out, 0, sizeof *out);
    reader r = body_after(msg, length, RES_QUERY_HEAD_B, &out->result);
    if (r.rc != 0 || out->result == 0) return r.rc;
    out->count = get32(&r);
    for (u32 i = 0; i < out->count && r.rc == 0; ++i) {
        res_query_peer p{};
        u32 id_len = 0;
        p.peer_id = reinterpret_cast<const char *>(get_str(&r, 16, &id_len));
        if (r.rc == 0 && id_len != 16) fail(&r, RES_QUERY_BAD_FIELD);
        const u8 *ip = take(&r, 4);
        if (ip) memcpy(&p.ip, ip, 4);
        p.tcp_port = get16(&r);
        p.udp_port = get16(&r);
        p.level = get8(&r);
        get8(&r);
        p.flags = get32(&r);
        // The capability is the low byte of the flags: 0x8004 gives 0x04.
        p.capability = (u8)p.flags;
        if (r.rc == 0 && fn && peer_passes_gateway_filter(p.flags)) fn(ctx, &p);
    }
    get32(&r);
    out->passed_word = get32(&r);
    get16(&r);
    return done(r);
}

i32 res_query_parse_bt_reply(const u8 *msg, u32 length, res_query_bt_reply *out) {
    memset(out, 0, sizeof *out);
    reader r = body_after(msg, length, RES_QUERY_HEAD_A, &out->result);
    if (r.rc != 0 || out->result == 0) return r.rc;
    out->found = get32(&r);
    // Nothing found ends the reading here with success; the ids stay null.
    if (r.rc != 0 || out->found == 0) return done(r);
    out->file_size = get64(&r);
    out->cid = get_id(&r, false);
    out->gcid = get_id(&r, true);
    out->w1 = get32(&r);
    out->w2 = get32(&r);
    out->w3 = get32(&r);
    out->hash_bytes = get32(&r);
    // The hashes must fill the rest of the reply exactly: with 40 bytes left, both 39 and 41 are
    // refused.
    if (r.rc == 0 && (r.remaining < 0 || out->hash_bytes != (u32)r.remaining))
        fail(&r, RES_QUERY_BAD_FIELD);
    out->hashes = take(&r, out->hash_bytes);
    return done(r);
}

// Checks the layout and keeps none of the values. A result of 0 also returns 0, so success does
// not tell whether the hub accepted the hello.
i32 res_query_parse_hello_reply(const u8 *msg, u32 length) {
    u8 result = 0;
    reader r = body_after(msg, length, RES_QUERY_HEAD_A, &result);
    if (r.rc != 0 || result == 0) return r.rc;
    u32 n = 0;
    get_str(&r, 23, &n);
    get8(&r);
    get_str(&r, 255, &n);
    get_str(&r, 255, &n);
    u32 count = get32(&r);
    for (u32 i = 0; i < count && r.rc == 0; ++i)
        for (int s = 0; s < 3; ++s) get_str(&r, 127, &n);
    // The further records have no layout this client knows; they are dropped
    // with the rest of the reply.
    return done(r);
}
