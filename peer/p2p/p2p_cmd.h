// The messages of a P2P stream (a TCP or reliable-UDP connection to another
// peer): the 9-byte packet header, the builders of what this system sends and
// the parsers of what a peer sends. All integers are little-endian.
//
// Builders allocate the whole packet through ptl_alloc_packet for the given
// device (header room in front for a non-TCP device); the out length counts
// that room, and the device's send frees the packet. Parsers take the packet
// from its header on and never read past the given length. No state; any
// thread.
#pragma once

#include "base/kx_types.h"

struct ptl_device;

enum : u32 {
    P2P_PROTOCOL_VERSION = 62,
    P2P_MIN_VERSION = 51, // a pipe refuses packets of older senders
    P2P_HEADER_SIZE = 9,
    P2P_MAX_PACKET = 65536, // length + 8 may not exceed it
    P2P_EXT_BLOCK_SIZE = 25,
    P2P_MAX_TEXT = 255, // of the trailing text a reader keeps
    P2P_CLIENT_CODE = 339967,
};

enum : u8 {
    P2P_CMD_HANDSHAKE = 100,
    P2P_CMD_HANDSHAKE_REPLY = 101,
    P2P_CMD_ASK_RANGES = 102,
    P2P_CMD_RANGES = 103,
    P2P_CMD_KEEPALIVE = 105,
    P2P_CMD_REQUEST = 106,
    P2P_CMD_DATA = 107,
    P2P_CMD_CANCEL = 108,
    P2P_CMD_CANCEL_REPLY = 109,
    P2P_CMD_REFUSAL = 112,
    P2P_CMD_CHOKE = 113,
    P2P_CMD_UNCHOKE = 114,
    P2P_CMD_QUERY = 115,
    P2P_CMD_QUERY_REPLY = 116,
    P2P_CMD_BROKER_ANSWER = 132,
    P2P_CMD_BROKER_ACK = 133,
};

enum : i32 {
    P2P_ERR_CLOSE_PENDING = 11267,
    P2P_ERR_REFUSED = 11269,
    P2P_ERR_DATA_RESULT = 11270,
    P2P_ERR_BUSY = 11271,
    P2P_ERR_PEER_REFUSAL = 11272,
    P2P_ERR_MALFORMED = 11276,
    P2P_ERR_CONNECT = 11279,
};

// Handshake reply codes.
enum : u8 {
    P2P_REPLY_ACCEPT = 0,
    P2P_REPLY_ESTABLISHED = 105,
    P2P_REPLY_BUSY = 106, // 'j'
};

struct p2p_header {
    u32 version;
    u32 length; // bytes after the first 8 (the command byte included)
    u8 command;
};

// The extension block: six words and a byte.
struct p2p_ext_block {
    u32 words[6];
    u8 byte;
};

struct p2p_handshake {
    u32 version; // of the packet, from its header
    u32 sequence_id;
    u8 cid[20];
    u64 file_size;
    char peer_id[17];
    char address[24]; // dotted text, terminated
    u32 tcp_port;
    u32 client_code;
    u8 public_flag;
    p2p_ext_block ext;
    u32 text_len; // as announced; at most P2P_MAX_TEXT of it kept
    char text[P2P_MAX_TEXT + 1];
};

struct p2p_handshake_reply {
    u32 version;
    u8 code;
    char peer_id[17];
    u32 client_code;
    u8 public_flag;
    p2p_ext_block ext;
};

// A cursor over the entries of a 103.
struct p2p_ranges {
    u8 flag;
    u32 count;
    const u8 *pos;
    i32 remaining;
};

struct p2p_data_header {
    u8 result;
    u64 offset;   // 0 before version 54
    u32 data_len; // from the packet's field (54 on), else length - 2
    u32 data_at;  // where the data starts in the packet
    u32 has_trailer;
};

// Reads the 9 header bytes (1424 when fewer are given).
i32 p2p_read_header(const u8 *packet, u32 len, p2p_header *out);
// Whether a header may be acted on: version at least `min_version`, a length
// that holds the command byte and length + 8 within P2P_MAX_PACKET, counted
// in 64 bits.
bool p2p_header_sane(const p2p_header *h, u32 min_version);

// Builders (the record fields that are the system's own are filled here:
// own peer id, address, listener port, client code, public flag, extension block).
i32 p2p_build_handshake(u8 **out, u32 *out_len, ptl_device *dev, u32 sequence_id, const u8 cid[20],
                        u64 file_size);
i32 p2p_build_handshake_reply(u8 **out, u32 *out_len, ptl_device *dev, u8 code);
i32 p2p_build_ask_ranges(u8 **out, u32 *out_len, ptl_device *dev);
i32 p2p_build_ranges(u8 **out, u32 *out_len, ptl_device *dev);
i32 p2p_build_keepalive(u8 **out, u32 *out_len, ptl_device *dev);
i32 p2p_build_request(u8 **out, u32 *out_len, ptl_device *dev, u64 offset, u64 length);
i32 p2p_build_cancel(u8 **out, u32 *out_len, ptl_device *dev);
i32 p2p_build_cancel_reply(u8 **out, u32 *out_len, ptl_device *dev);
i32 p2p_build_reply_116(u8 **out, u32 *out_len, ptl_device *dev);

// Parsers: 0, or P2P_ERR_MALFORMED (bad id or text length, short packet).
i32 p2p_parse_handshake(const u8 *packet, u32 len, p2p_handshake *out);
i32 p2p_parse_handshake_reply(const u8 *packet, u32 len, p2p_handshake_reply *out);
i32 p2p_parse_ranges(const u8 *packet, u32 len, p2p_ranges *out);
// The next entry's byte start and length; the cursor's 1424 when the packet
// ends inside it.
i32 p2p_ranges_next(p2p_ranges *r, u64 *start, u64 *length);
i32 p2p_parse_data_header(const u8 *packet, u32 len, p2p_data_header *out);
i32 p2p_parse_cancel_reply(const u8 *packet, u32 len);

// The own side of a handshake: the public flag of the own address (1 unless
// it is a private address).
u8 p2p_own_public_flag();
