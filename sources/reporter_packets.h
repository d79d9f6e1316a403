// Report packets: what the engine tells the report servers when a P2SP,
// torrent or eMule download ends, each packet built field by field and
// queued on its reporter link (reporter.h).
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
    REPORTER_CMD_BT_FILE_RESOURCE = 4003,
    REPORTER_CMD_BT_FILE_SUCCESS = 4007,
    REPORTER_CMD_BT_TASK_SUCCESS = 4011,
    REPORTER_CMD_EMULE_RESOURCE = 5003,
    REPORTER_CMD_EMULE_SUCCESS = 5005,
    REPORTER_CMD_EMB_BT_TASK_SUCCESS = 2103,
    REPORTER_CMD_EMB_BT_FILE_SUCCESS = 2105,
    REPORTER_CMD_EMB_BT_FILE_FAILURE = 2109,
    REPORTER_CMD_EMB_BT_TASK_STAT = 5103,
    REPORTER_CMD_EMB_BT_FILE_STAT = 5105,
    REPORTER_CMD_EMB_EMULE_STAT = 5107,
};

enum : i32 {
    REPORTER_PACKET_OVERFLOW = 16385, // the fields do not fit the packet
    REPORTER_NO_CID = 16402,
    REPORTER_NO_URL = 16403,
    REPORTER_NO_GCID = 16404,
    REPORTER_NO_FILE_NAME = 16405,
    REPORTER_NO_BLOCK_HASHES = 16406,
    REPORTER_NO_STATISTICS = 16408, // a sub file without statistics or query statistics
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

// ---- torrent and eMule tasks ----
//
// Their layers fill these records from their own state and call the event
// functions below; the common values (peer id, version, partner id, client
// flag, local address, connection type) are read here. Texts may be null
// (sent empty) and are cut where a packet bounds them.

// Where a GCID came from: 2101-style packets that take "known only" send
// a computed one as empty.
enum : u32 {
    REPORTER_GCID_NONE = 0,
    REPORTER_GCID_COMPUTED = 1, // from the verified block hashes
    REPORTER_GCID_KNOWN = 2,
};

// End kind of a task or sub file: 0 running or stopped, 1 complete, 2 failed.
u32 reporter_end_kind(u32 task_state);

struct reporter_bt_task_info {
    u8 info_hash[20];
    const char *title;
    u32 file_count;
    u64 total_size;
    u32 piece_length;
    i32 run_seconds; // last running time minus start time
    u64 server_bytes, peer_bytes, cdn_bytes;
    u32 sequential; // the torrent's sequential mode
    u32 end_kind;
    i32 error;
    u32 percent;
    const u32 *query_stats; // the task's TASK_QUERY_STATS_WORDS words, or null
};

struct reporter_bt_file_info {
    u32 index;
    u64 offset; // in the torrent's data
    u64 size;
    const char *name;
    u32 has_cid;
    u8 cid[20];
    u32 gcid_from; // REPORTER_GCID_*
    u8 gcid[20];
    u32 block_size;
    const u8 *block_hashes; // 20 bytes per block
    u32 block_count;
    u32 download_seconds;
    u64 server_bytes, peer_bytes, cdn_bytes;
    u32 status; // 0 none, 1 downloading, 2 complete on disk, 3 failed
    u32 finished_verified;
    i32 error;
    u32 percent;
    const u64 *stats;      // FILE_INFO_STATS words, or null
    const u32 *conn_stats; // CM_STAT_COUNT words, or null (sent as zeros)
};

struct reporter_emule_info {
    u8 ed2k_hash[16];
    const u8 *part_hashes; // 16 bytes each
    u32 part_hashes_len;   // in bytes
    const u8 *hub_hash;    // 20 bytes, or none until the eMule hub answered
    u32 hub_hash_len;
    u32 has_cid;
    u8 cid[20];
    u32 gcid_from; // REPORTER_GCID_*
    u8 gcid[20];
    u64 size;
    const char *name;
    u32 block_size;
    const u8 *block_hashes;
    u32 block_count;
    u64 server_bytes, peer_bytes, class105_bytes, cdn_bytes;
    i32 run_seconds;
    u32 end_kind;
    i32 error;
    u32 percent;
    u32 hub_knew; // the eMule hub knew the file
    const u64 *stats;       // or null (zeros)
    const u32 *conn_stats;  // or null (zeros)
    const u32 *query_stats; // TASK_QUERY_STATS_WORDS words, or null (zeros)
};

// The builders (the task, of its kind, as owner; 0 or the first error).
i32 reporter_insert_bt_file_resource(task *t, const reporter_bt_task_info *bt,
                                     const reporter_bt_file_info *f); // 4003, BitTorrent hub
i32 reporter_report_bt_file_success(task *t, const reporter_bt_task_info *bt,
                                    const reporter_bt_file_info *f); // 4007, statistics hub
i32 reporter_report_bt_task_success(task *t, const reporter_bt_task_info *bt); // 4011
i32 reporter_emb_bt_task_success(task *t, const reporter_bt_task_info *bt);    // 2103
i32 reporter_emb_bt_file_success(task *t, const reporter_bt_task_info *bt,
                                 const reporter_bt_file_info *f); // 2105
i32 reporter_emb_bt_file_failure(task *t, const reporter_bt_task_info *bt,
                                 const reporter_bt_file_info *f); // 2109
i32 reporter_emb_bt_task_download_stat(task *t, const reporter_bt_task_info *bt); // 5103
i32 reporter_emb_bt_file_download_stat(task *t, const reporter_bt_task_info *bt,
                                       const reporter_bt_file_info *f); // 5105
i32 reporter_insert_emule_resource(task *t, const reporter_emule_info *e);    // 5003, eMule hub
i32 reporter_report_emule_success(task *t, const reporter_emule_info *e);     // 5005
i32 reporter_emb_emule_download_stat(task *t, const reporter_emule_info *e);  // 5107

// Torrent events.
enum : u32 {
    REPORTER_BT_FILE_FINISHED = 1, // 4003 when due, 4007, 2105
    REPORTER_BT_FILE_FAILED,       // 2109
    REPORTER_BT_FILE_CLOSED,       // 5105 when the file downloaded 10 s or more
    REPORTER_BT_TASK_FINISHED,     // 4011, 2103
    REPORTER_BT_TASK_STOPPED,      // 5103 when the task ran 10 s or more
};
// Queues the packets of a torrent event in their order (f: the sub file, for
// the file events). Every packet is tried whatever the others gave. The
// caller of REPORTER_BT_FILE_CLOSED has already left out a closing whose
// report the BitTorrent layer suppresses.
void reporter_on_bt_event(task *t, u32 event, const reporter_bt_task_info *bt,
                          const reporter_bt_file_info *f);
// An eMule task stopped (end kind 0), finished (1) or failed (2): 5107; when
// finished also 5005 and, when the eMule hub did not know the file, 5003.
void reporter_on_emule_end(task *t, const reporter_emule_info *e);

// The sequence number the next packet gets.
u32 reporter_next_sequence();
