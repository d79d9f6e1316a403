// The eMule task's queries: message 5001 to the eMule hub (the file's content
// ids, part hashes and hub hash for an ed2k hash and size), then the server
// query (2001) and the peer queries (peer hub 59, tracker 22, partner CDN 59)
// by those ids, their answer-time statistics and the 60-second query timer.
//
// Message 5001 (little-endian): the clear head {54, 0, length} and the body
// {u32 0, u16 0, u16 5001, u32 16, 16-byte peer id, u32 16, 16-byte ed2k
// hash, u64 size, u32 1, u32 0, u32 0}, encrypted as every hub message.
// Answer, after the 18 bytes of head and words: u16 command, u8 result, u32
// found, then (when both are non-zero) the hub hash, the part hashes, the CID
// and the GCID, each a u32 length and its bytes (20 for the three hashes,
// the part hashes whole 16-byte entries), and three u32 words.
//
// Engine thread only; the parser has no state (any thread).
#pragma once

#include "base/kx_types.h"

struct emule_task;

enum : u16 { EMULE_HUB_CMD_QUERY = 5001 };
enum : u32 { EMULE_HUB_BODY_BYTES = 68 };

struct emule_hub_answer {
    u8 result;
    u32 found;
    const u8 *hub_hash; // 20 bytes, inside the answer
    const u8 *part_hashes;
    u32 part_hash_bytes;
    const u8 *cid; // 20 bytes
    const u8 *gcid;
    u32 words[3];
};

// The message (head and encrypted body) in a kx_malloc block of *length
// bytes with the HTTP head in front when with_http (the caller frees it).
i32 emule_hub_build_query(const char peer_id[16], const u8 ed2k_hash[16], u64 size,
                          bool with_http, u8 **out, u32 *length);
// The decrypted answer from its head on. 0; -1 when it is malformed. result 0
// or found 0 end the answer there (0, the rest left empty).
i32 emule_hub_parse_answer(const u8 *data, u32 length, emule_hub_answer *out);

// The hub query of the task: hub state 1 when queued, 3 when it could not be.
void emule_hub_query_send(emule_task *t);
// The server query and the peer queries, each only when the ids are known
// and it is not running.
void emule_query_server_res(emule_task *t);
void emule_query_peer_res(emule_task *t);
// Cancels every running query of the task with the resource-query client.
void emule_queries_cancel(emule_task *t);
// What the query timer does for one running task.
void emule_queries_on_timer(emule_task *t);
