// Report packets: what the engine tells the report servers when a P2SP
// download ends, each packet built field by field and queued on its
// reporter link (reporter.h).
//
// Two framings, all integers little-endian, a "str" a u32 length and its
// bytes:
//   - hub framing (links 1-4): {u32 54, u32 sequence, u32 length}, u32 0,
//     u16 0, u16 command, fields; sealed as a hub message (res_query_msg.h),
//     so the POST carries (length & ~15) + 28 bytes;
//   - emb framing (link 5), in the clear: {u32 1, u32 sequence, u32 length},
//     u32 command, fields.
// One sequence counter, from 0 at program start, numbers every packet built.
//
// No address in a packet carries the user information of the task's
// addresses: they go out normalised, without "user:password@".
//
// A builder checks and builds the whole packet before queueing it: the first
// error ends it and nothing is sent. A link without a server builds nothing
// and answers 0. Engine thread only.
#pragma once

#include "base/kx_types.h"

struct task;

enum : u16 {
    REPORTER_CMD_P2SP_RESOURCE = 2005,
    REPORTER_CMD_P2SP_SUCCESS = 3009,
    REPORTER_CMD_P2SP_FAILURE = 3011,
    REPORTER_CMD_EMB_P2SP_SUCCESS = 2101,
    REPORTER_CMD_EMB_P2SP_FAILURE = 2107,
    REPORTER_CMD_EMB_P2SP_STAT = 5101,
};

enum : i32 {
    REPORTER_PACKET_OVERFLOW = 16385, // the fields do not fit the packet
    REPORTER_NO_CID = 16402,
    REPORTER_NO_URL = 16403,
    REPORTER_NO_GCID = 16404,
    REPORTER_NO_FILE_NAME = 16405,
    REPORTER_NO_BLOCK_HASHES = 16406,
    REPORTER_WRONG_TASK = 16410,
};

enum : u32 {
    REPORTER_HUB_VERSION = 54,
    REPORTER_EMB_VERSION = 1,
    REPORTER_STAT_MIN_SECONDS = 10, // shorter runs send no download statistics
    REPORTER_RESOURCE_MIN_SIZE = 10240,
    REPORTER_HUB_WORD_DEFAULT = 90,
};

// The builders (each: the task as owner; 0 or the first error).
i32 reporter_report_p2sp_success(task *t);   // 3009, statistics hub
i32 reporter_report_p2sp_failure(task *t);   // 3011, statistics hub
i32 reporter_insert_p2sp_resource(task *t);  // 2005, server hub
i32 reporter_emb_p2sp_success(task *t);      // 2101, emb
i32 reporter_emb_p2sp_failure(task *t);      // 2107, emb
i32 reporter_emb_p2sp_download_stat(task *t); // 5101, emb

// A P2SP task is being stopped (before its state becomes 5): 5101 when it ran
// 10 s or more; then in state 2 or 3 the resource report when due (which
// sets the task's hub word for it), 3009 and 2101, or in state 4 3011 and
// 2107. Every packet is tried whatever the others gave.
void reporter_on_p2sp_stop(task *t);

// The sequence number the next packet gets.
u32 reporter_next_sequence();
