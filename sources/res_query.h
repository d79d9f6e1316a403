// Resource-query client: the queries to the hubs that name further sources
// of a file (mirror servers, peers, CDN peers, a torrent's content ids).
//
// One link per hub, each with a queue of requests sent one at a time over
// HTTP (a POST of a hub message, res_query_msg.h, or the CDN manager's GET).
// A failed attempt closes the connection and puts the request back at the end
// of the queue; a 5000 ms timer then sends the next one. A request is tried at
// most 1 + res_query_setting.cmd_retry_times times, then its requester gets
// the failure form of its callback. A reply is taken only for the request in
// flight and only when it carries that request's sequence number; a reply
// that cannot be opened or read, or answers another command, gives the
// failure form too.
//
// Every hub's host is a setting with an empty default: a query for a hub
// without a host answers "nothing found" at once (its callback runs before
// the query call returns).
//
// A link owns its requests, their messages and its receive buffer; none of
// them is freed while an operation of the socket layer still holds it.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "sources/res_query_msg.h"

// Sources found, one call each (registered by the task module).
typedef void (*res_query_server_res_cb)(void *requester, const char *url, u32 url_len,
                                        const char *referer, u32 referer_len, u32 origin,
                                        u8 cls);
typedef void (*res_query_peer_res_cb)(void *requester, const char *peer_id, const u8 *gcid,
                                      u64 file_size, u8 capability, u32 ip, u16 tcp_port,
                                      u16 udp_port, u8 level, u8 cls);

// The requesters' callbacks. result 0 with the reply, else the failure form:
// -1 (2001, 59, 22) or 8195/8196 (4001), with reply null.
// 2001: reply->result 0 means nothing found.
typedef void (*res_query_server_done_cb)(void *requester, i32 result,
                                         const res_query_server_reply *reply);
// 59 and 22: the hub's result byte, the wait in seconds before asking again
// (600) and the tracker's passed-on word (0 for 59).
typedef void (*res_query_peer_done_cb)(void *requester, i32 result, u8 hub_result, u32 wait_s,
                                       u32 passed);
typedef void (*res_query_bt_done_cb)(void *requester, i32 result, const res_query_bt_reply *reply);
// eMule hub: (0, the decrypted reply, its usable length, user) or (-1, null, 0, user).
typedef void (*res_query_emule_cb)(i32 result, const u8 *reply, u32 length, void *user);
// CDN manager: (0, requester, 0, 0, address, port) per entry, then
// (0, requester, 0, 1, null, 0); failure (8195, requester, 255, 1, null, 0).
typedef void (*res_query_cdn_cb)(i32 result, void *requester, u8 status, u32 end,
                                 const char *address, u32 port);

union res_query_cb {
    res_query_server_done_cb server;
    res_query_peer_done_cb peer;
    res_query_bt_done_cb bt;
    res_query_emule_cb emule;
    res_query_cdn_cb cdn;
};

i32 res_query_init();
i32 res_query_uninit();
// After the engine stopped: every link forgets its socket (the socket layer
// closed it) and frees what an operation still held at uninit.
void res_query_forget_sockets();

void res_query_set_callbacks(res_query_server_res_cb server, res_query_peer_res_cb peer);

// Queries; each returns the builder's or the queue's error.
// gcid_key: the GCID to ask by, or null to ask by the content id only.
i32 res_query_server_res_by_cid(void *requester, res_query_server_done_cb cb, const u8 *cid,
                                u64 file_size, const u8 *gcid_key, u8 bonus, u32 counter);
i32 res_query_server_res_by_url(void *requester, res_query_server_done_cb cb, const char *url,
                                u32 url_len, const char *referer, u32 referer_len, u8 bonus,
                                u32 counter);
i32 res_query_peer_res(void *requester, res_query_peer_done_cb cb, const u8 *cid, const u8 *gcid,
                       u64 file_size, u8 wanted, u8 kind);
i32 res_query_partner_cdn_peer_res(void *requester, res_query_peer_done_cb cb, const u8 *cid,
                                   const u8 *gcid, u64 file_size);
i32 res_query_tracker(void *requester, res_query_peer_done_cb cb, u32 counter, const u8 *gcid,
                      u64 file_size);
// RES_QUERY_BAD_ARGUMENT for a null callback or info hash.
i32 res_query_bt_hub(void *requester, res_query_bt_done_cb cb, const u8 *info_hash,
                     u32 file_index, u8 flag, u32 counter);
// RES_QUERY_BAD_ARGUMENT for a null GCID (20 bytes) or callback.
i32 res_query_cdn(const u8 *gcid, res_query_cdn_cb cb, void *requester);
// Queues a message the eMule task built (kind must be RES_QUERY_EMULE_HUB) and
// takes it over: *message is cleared; on failure it is freed.
i32 res_query_enqueue_emule(u32 kind, u32 sequence, u8 **message, u32 length,
                            res_query_emule_cb cb, void *user);

// The POST head of the hub of that kind for a message of content_length
// bytes; *length: in the room of buffer, out the head's length. -1 for
// another kind or too little room.
i32 res_query_build_http_header(char *buffer, u32 *length, u32 content_length, u32 kind);

// Frees every queued request of requester on the link of kind; a request in
// flight only loses its requester. -1 when none was found.
i32 res_query_cancel(void *requester, u32 kind);

// Test seam: settings written into the engine's store at every
// res_query_init, before the hub addresses are read (null name: forget them
// all). The engine's start clears the store, so a test cannot set them first.
void res_query_preset_setting(const char *name, const char *value);

// Links with a request queued, in flight or waiting for its retry, or an
// open connection (0 when everything is idle).
u32 res_query_busy_links();
