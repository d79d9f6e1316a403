// Hub messages: the binary requests the resource-query client sends to the
// hubs and the parsers of their replies.
//
// A message is a clear 12-byte head {u32 version, u32 sequence, u32 length of
// what follows} and a body, everything little-endian through the byte cursor;
// a string is a u32 length and its bytes. Dialect A (version 54: server hub,
// BitTorrent hub, eMule hub) goes on with u32 0, u16 0, u16 command; dialect B
// (version 65: peer hub, partner CDN, tracker) with a byte command. Replies
// add a result byte. The body is AES-128-ECB encrypted with PKCS#7-style
// padding under the MD5 digest of the message's first 8 bytes.
//
// The parsers read a decrypted reply that the caller owns; every pointer they
// hand out points into it. They call the optional per-entry function for each
// entry, so a caller can run a parse once without it to check the whole reply
// before acting on any entry. Any thread; no state but the sequence counters
// (engine thread).
#pragma once

#include "base/kx_types.h"

enum : u32 {
    RES_QUERY_VERSION_A = 54,
    RES_QUERY_VERSION_B = 65,
    RES_QUERY_HEAD_SIZE = 12,
    RES_QUERY_HEAD_A = 20, // clear head + u32 + u16 + u16 command
    RES_QUERY_HEAD_B = 13, // clear head + byte command
    RES_QUERY_HTTP_HEAD_MAX = 1024,
    RES_QUERY_URL_MAX = 512,
};

enum : u16 {
    RES_QUERY_CMD_HELLO = 1005,
    RES_QUERY_CMD_HELLO_REPLY = 1006,
    RES_QUERY_CMD_SERVER = 2001,
    RES_QUERY_CMD_SERVER_REPLY = 2002,
    RES_QUERY_CMD_PEER = 59,
    RES_QUERY_CMD_PEER_REPLY = 60,
    RES_QUERY_CMD_TRACKER = 22,
    RES_QUERY_CMD_TRACKER_REPLY = 236,
    RES_QUERY_CMD_BT = 4001,
    RES_QUERY_CMD_BT_REPLY = 4002,
};

enum : i32 {
    RES_QUERY_NO_MEMORY = 1025,
    RES_QUERY_BAD_FIELD = 8193, // a reply field that breaks the rules
    RES_QUERY_BAD_ARGUMENT = 8194,
    RES_QUERY_GAVE_UP = 8195,   // the retries were used up
    RES_QUERY_BAD_REPLY = 8196, // unreadable reply or another sequence number
};

// The links (hub kinds), as the client numbers them.
enum : u32 {
    RES_QUERY_SERVER_HUB = 0,
    RES_QUERY_PEER_HUB = 1,
    RES_QUERY_PARTNER_CDN = 2,
    RES_QUERY_TRACKER = 3,
    RES_QUERY_BT_HUB = 4,
    RES_QUERY_EMULE_HUB = 5,
    RES_QUERY_CDN_MANAGER = 9,
};

// ---- the cipher ----

// Pads and encrypts everything after the head in place and rewrites the length
// field; msg must have 16 spare bytes after *length. -1 for a null message or
// one shorter than its head.
i32 res_query_encrypt(u8 *msg, u32 *length);
// Decrypts a reply of total length bytes in place; *usable gets the length
// without the padding. A length that is not 12 more than a multiple of 16 is
// taken as clear (*usable = length). -1 for a refused padding, a null reply or
// one shorter than its head.
i32 res_query_decrypt(u8 *msg, u32 length, u32 *usable);

// ---- requests ----

// What every request carries about this client.
struct res_query_local {
    char peer_id[17];
    u32 ip;  // network order
    u8 capability;
    u32 client_flag;
    char partner_id[9];
    u32 product_code;
    u16 tcp_port;
    u16 udp_port;
};
// Fills it from the engine's values.
void res_query_local_values(res_query_local *out);

struct res_query_server_req {
    u32 by_cid;        // 1: by content id, 0: by address
    const u8 *cid;     // 20 bytes (by content id)
    const u8 *gcid;    // 20 bytes or null: the key when given (by content id)
    u64 file_size;     // by content id
    const char *url;   // by address
    u32 url_len;
    const char *referer; // by address
    u32 referer_len;
    u8 bonus;
    u32 query_counter;
};
struct res_query_peer_req {
    const u8 *cid;  // 20 bytes
    const u8 *gcid; // 20 bytes
    u64 file_size;
    u8 wanted;
    u8 kind; // request kind byte
};
struct res_query_tracker_req {
    u32 query_counter;
    const u8 *gcid; // 20 bytes
    u64 file_size;
};
struct res_query_bt_req {
    const u8 *info_hash; // 20 bytes
    u32 file_index;
    u32 query_counter;
    u8 flag;
};

// A built request: the hub's HTTP head and the encrypted message in one
// buffer from kx_malloc (the caller frees it), and the sequence it carries.
struct res_query_built {
    u8 *data;
    u32 length;
    u32 sequence;
};

// The builders stamp the next number of their counter. -1 for a text too long
// (2001), RES_QUERY_BAD_ARGUMENT for a missing id, RES_QUERY_NO_MEMORY.
i32 res_query_build_hello(const res_query_local *local, u32 client_constant,
                          res_query_built *out);
i32 res_query_build_server_query(const res_query_local *local, const res_query_server_req *req,
                                 res_query_built *out);
// link: RES_QUERY_PEER_HUB or RES_QUERY_PARTNER_CDN (the HTTP head's host).
i32 res_query_build_peer_query(const res_query_local *local, u32 link,
                               const res_query_peer_req *req, res_query_built *out);
i32 res_query_build_tracker_query(const res_query_local *local, const res_query_tracker_req *req,
                                  res_query_built *out);
i32 res_query_build_bt_query(const res_query_local *local, const res_query_bt_req *req,
                             res_query_built *out);
// The CDN query's own counter.
u32 res_query_next_cdn_sequence();

// Copies url without the user information of its authority ("user:pass@");
// returns the new length (out holds at least len + 1 bytes).
u32 res_query_strip_userinfo(const char *url, u32 len, char *out);

// ---- replies (msg is the decrypted reply from its head on) ----

// The command of a reply: the u16 at byte 18 (dialect A) or the byte at 12.
// -1 when the reply is too short.
i32 res_query_reply_command(const u8 *msg, u32 length, u32 dialect_a, u16 *command);
u32 res_query_reply_sequence(const u8 *msg);

struct res_query_server_res {
    const char *url;
    u32 url_len;
    const char *referer;
    u32 referer_len;
    u8 cls; // 'j' a CDN server
};
struct res_query_server_reply {
    u8 result;
    u64 file_size;
    const u8 *cid; // null when absent
    const u8 *gcid;
    u32 block_size;
    u32 hub_word;
    const u8 *hashes;
    u32 hash_bytes;
    u32 passed_word;
    u8 passed_byte;
    const char *text;
    u32 text_len;
    u32 count;
};
typedef void (*res_query_server_entry_fn)(void *ctx, const res_query_server_res *res);
i32 res_query_parse_server_reply(const u8 *msg, u32 length, res_query_server_reply *out,
                                 res_query_server_entry_fn fn, void *ctx);

struct res_query_peer {
    const char *peer_id; // 16 bytes
    u32 ip;              // network order
    u16 tcp_port;
    u16 udp_port;
    u8 level;
    u8 capability;
    u32 flags;
};
struct res_query_peer_reply {
    u8 result;
    const u8 *cid;
    u64 file_size;
    const u8 *gcid;
    u32 count;
    u32 passed_word; // 236 only
};
typedef void (*res_query_peer_entry_fn)(void *ctx, const res_query_peer *peer);
i32 res_query_parse_peer_reply(const u8 *msg, u32 length, res_query_peer_reply *out,
                               res_query_peer_entry_fn fn, void *ctx);
i32 res_query_parse_tracker_reply(const u8 *msg, u32 length, res_query_peer_reply *out,
                                  res_query_peer_entry_fn fn, void *ctx);

struct res_query_bt_reply {
    u8 result;
    u32 found;
    u64 file_size;
    const u8 *cid;
    const u8 *gcid;
    u32 w1, w2, w3;
    const u8 *hashes;
    u32 hash_bytes;
};
i32 res_query_parse_bt_reply(const u8 *msg, u32 length, res_query_bt_reply *out);
i32 res_query_parse_hello_reply(const u8 *msg, u32 length);
