// Reporter: carries the report packets (reporter_packets.h) and the
// usage-statistics packets (uac.h) to the report servers, one link per
// server kind.
//
// Each link owns a queue of packets (the whole HTTP POST, head included) and
// sends them one at a time: connect, send, read the reply (an HTTP head and a
// hub message of at most 1024 bytes in all), then the next packet. A failed
// attempt closes the connection and puts the packet back at the end of the
// queue; a 5000 ms timer then sends the queue's head. A packet is dropped
// after reporter_setting.cmd_retry_times attempts. Nobody is told of a
// dropped packet: reports are best effort.
//
// Every server's host is a setting with an empty default: a packet for a link
// without a host is dropped at once, so nothing is sent until one is set.
//
// A link owns its packets and its receive buffer; none of them is freed while
// an operation of the socket layer still holds it (it is parked until that
// operation comes back). Engine thread only.
#pragma once

#include "base/kx_types.h"

// Link kinds.
enum : u32 {
    REPORTER_SHUB = 1,     // server hub
    REPORTER_STAT_HUB = 2, // statistics hub
    REPORTER_BT_HUB = 3,   // BitTorrent hub
    REPORTER_EMULE_HUB = 4,
    REPORTER_EMB = 5, // report server of the emb reports and the usage packets
};

enum : i32 {
    REPORTER_NO_MEMORY = 1025,
    REPORTER_BAD_KIND = 16389,
    REPORTER_BAD_COMMAND = 16390,
    REPORTER_REPLY_TOO_LONG = 16391,
    REPORTER_NO_CURRENT = 16400,
    REPORTER_DROPPED = 16401,
};

enum : u32 {
    REPORTER_RECV_BUFFER = 1024, // the largest reply, HTTP head included
    REPORTER_HEAD_MAX = 1024,    // the largest HTTP head of a packet
    REPORTER_RETRY_MS = 5000,
    REPORTER_FIRST_USAGE_MS = 2000,
    // The usage interval a server may set, in seconds: a reply of 0 must not
    // make the timer spin, nor a huge value stop the rounds for good.
    REPORTER_INTERVAL_MIN_S = 60,
    REPORTER_INTERVAL_MAX_S = 86400,
};

struct reporter_link;

i32 reporter_init();
i32 reporter_uninit();
// After the socket layer was torn down as a whole: every link forgets its
// socket (already closed) and frees what an operation still held.
void reporter_forget_sockets();

// The link of a kind (1-5), null for another kind or before init.
reporter_link *reporter_get_link(u32 kind);
reporter_link *reporter_get_emb_link();
// 1 when the link has a server host set (a packet for it would be sent).
u32 reporter_link_has_server(const reporter_link *link);

// Appends a packet with retry count 0; sending starts at once when the link
// is idle. The packet takes data (from kx_malloc); on REPORTER_NO_MEMORY or
// REPORTER_BAD_KIND (null link) the caller keeps it. A link without a host
// frees data and answers 0.
i32 reporter_enqueue(reporter_link *link, u16 command, u8 *data, u32 length, void *owner,
                     u32 user_value);

// The POST head of the link of kind for a body of content_length bytes;
// *length: in the room of buffer (at most REPORTER_HEAD_MAX is used), out the
// head's length. REPORTER_BAD_KIND for another kind, -1 for too little room.
i32 reporter_build_http_header(char *buffer, u32 *length, u32 content_length, u32 kind);

// ---- replies ----

// Where a reply in buf (received bytes so far) stands: 0 complete (*head_len
// the HTTP head with its empty line, *total the head plus the message as its
// header announces it; bytes past *total are not part of it), 1 more bytes
// are needed (*total set once the message header is there, else 0), or
// REPORTER_REPLY_TOO_LONG when the head or the whole reply would pass
// REPORTER_RECV_BUFFER bytes.
i32 reporter_reply_frame(const u8 *buf, u32 received, u32 *head_len, u32 *total);

// What a reply says: its command and, for 4102, the usage interval the
// server asks for (seconds, already clamped), else 0.
struct reporter_reply {
    u32 command;
    u32 interval_s;
};
// Reads a reply message (after the HTTP head) of a link of kind; a hub
// reply (kinds 1-4) is decrypted in place. REPORTER_BAD_KIND,
// REPORTER_BAD_COMMAND, a cipher or cursor error; no state is touched.
i32 reporter_parse_reply(u32 kind, u8 *msg, u32 length, reporter_reply *out);
// reporter_parse_reply, then acts on it for the link: a 4102 sets the usage
// interval and restarts the usage timer.
i32 reporter_dispatch_reply(u8 *msg, u32 length, reporter_link *link);

// Links with a packet queued, in flight or waiting for its retry, or an open
// connection (0 when everything is idle).
u32 reporter_busy_links();
// The usage interval in force, seconds.
u32 reporter_usage_interval_s();

// Test seam: settings (name, value) written into the engine's store at the
// next reporter_init before its keys are read, as a host program's settings
// file would give them. Null name clears the list.
void reporter_preset_setting(const char *name, const char *value);
