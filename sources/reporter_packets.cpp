/*
 * Collects one snapshot of a P2SP task's values and turns it into binary report packets, each
 * queued on a reporter link with the task as owner. Each builder follows the same path: check the
 * task and the link, gather the values, refuse if a required one is missing, then begin, put the
 * fields in wire order and finish. The put calls share a sticky error in the packet, so only
 * finish has to look at it. The order and width of the put calls are the wire format; moving one
 * shifts what the server reads after it. The stop handler at the end picks the packets to send
 * from the task's final state.
 */
#include "sources/reporter_packets.h"

#include <cstring>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/p2sp_task.h"
#include "engine/url.h"
#include "sources/reporter.h"
#include "sources/res_query_msg.h"

namespace {

enum : u32 {
    // Bytes before the part that the length field counts: three u32, the last of them the length
    // itself.
    MSG_HEAD = 12,
    BODY_MAX = 4096,
    URL_MAX = 511,
    REFERER_MAX = 511,
    EMB_REFERER_MAX = 512,
    SUFFIX_MAX = 15,
    NAME_MAX_3009 = 247,
    NAME_MAX_2101 = 248,
    STAT_ZERO_WORDS = 11,
};

u32 g_sequence; // engine thread

// ---- writing ----

struct packet {
    // Only BODY_MAX bytes are offered to the writers; the 16 beyond them are for sealing. A full
    // packet of 4096 bytes has a body of 4084, which seals to 4080 + 28 = 4108 bytes and so still
    // fits the 4112 here.
    u8 msg[BODY_MAX + 16]; // room for the cipher's padding
    u8 *pos;
    i32 remaining;
    // First error of any put call; once it is set the later ones do nothing, so pos stops moving.
    i32 rc;
    u32 kind;
    u16 command;
};

void put8(packet *w, u8 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u8(&w->pos, &w->remaining, v);
}
void put16(packet *w, u16 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u16(&w->pos, &w->remaining, v);
}
void put32(packet *w, u32 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u32(&w->pos, &w->remaining, v);
}
void put64(packet *w, u64 v) {
    if (w->rc == 0) w->rc = kx_buf_put_u64(&w->pos, &w->remaining, v);
}
void put_bytes(packet *w, const void *p, u32 n) {
    if (w->rc == 0) w->rc = kx_buf_put_bytes(&w->pos, &w->remaining, p, n);
}
// A length of 0 leaves just the four length bytes, the same form as put_empty, so an absent value
// still holds its place in the field order.
void put_str(packet *w, const void *p, u32 n) {
    put32(w, n);
    put_bytes(w, p, n);
}
// A text cut to max bytes.
void put_text(packet *w, const char *s, u32 max = 0xFFFFFFFFu) {
    u32 n = kx_strlen(s);
    put_str(w, s, n < max ? n : max);
}
void put_empty(packet *w) {
    put32(w, 0);
}
void put_zero32(packet *w, u32 count) {
    for (u32 i = 0; i < count; ++i)
        put32(w, 0);
}

// Must run before any put call, since it sets the cursor and clears the error. Fields start at
// offset 20 in hub framing (12 + 4 + 2 + 2) and at 16 in emb framing (12 + 4).
void begin(packet *w, u32 kind, u16 command) {
    w->pos = w->msg;
    w->remaining = BODY_MAX;
    w->rc = 0;
    w->kind = kind;
    w->command = command;
    bool hub = kind != REPORTER_EMB;
    put32(w, hub ? REPORTER_HUB_VERSION : REPORTER_EMB_VERSION);
    // The number is used up here, so a packet that later fails in finish leaves a gap in the
    // sequence. A builder that returns before begin uses none.
    put32(w, g_sequence++);
    put32(w, 0); // length, set at the end
    if (hub) {
        put32(w, 0);
        put16(w, 0);
        put16(w, command);
    } else {
        put32(w, command);
    }
}

// Seals the packet (hub framing), puts the POST head in front and queues it.
i32 finish(packet *w, task *owner) {
    if (w->rc != 0) return REPORTER_PACKET_OVERFLOW;
    u32 length = (u32)(w->pos - w->msg);
    // A second cursor goes back to offset 8 for the length field, leaving w->pos at the end of the
    // fields. This has to happen before sealing: the value is the plain body length, 100 for a
    // packet of 112 bytes, while sealing changes length itself.
    u8 *p = w->msg + 8;
    i32 room = 4;
    kx_buf_put_u32(&p, &room, length - MSG_HEAD);
    // Updates length to the sealed size, which the POST head below must announce. A sealing
    // failure is reported with the overflow code as well.
    if (w->kind != REPORTER_EMB && res_query_encrypt(w->msg, &length) != 0)
        return REPORTER_PACKET_OVERFLOW;
    char head[REPORTER_HEAD_MAX];
    u32 head_len = sizeof head;
    i32 rc = reporter_build_http_header(head, &head_len, length, w->kind);
    if (rc != 0) return rc;
    void *data = nullptr;
    // Head and message go into one heap block because the packet lives on the builder's stack and
    // is gone when the builder returns, while the queue sends later.
    if (kx_malloc(head_len + length, &data) != 0 || !data) return REPORTER_NO_MEMORY;
    memcpy(data, head, head_len);
    memcpy(static_cast<u8 *>(data) + head_len, w->msg, length);
    rc = reporter_enqueue(reporter_get_link(w->kind), w->command, static_cast<u8 *>(data),
                          head_len + length, owner, 0);
    // The block is freed here just when the queue refused it; after a successful call it is no
    // longer this function's to free.
    if (rc != 0) kx_free(data);
    return rc;
}

// ---- what the packets say of a P2SP task ----

struct p2sp_values {
    char peer_id[17];
    char version[32];
    char partner_id[16];
    u32 client_flag;
    u32 local_ip; // network order
    u32 creation_type;
    u32 creation_kind;
    bool url_task;
    char url[URL_MAX + 1]; // normalised, empty for a content-id task
    u8 url_has_user;
    char referer[EMB_REFERER_MAX + 1];
    u8 cid[20];
    bool has_cid;
    u8 gcid[20];
    bool gcid_known;
    // Wider than gcid_known: also true when the value had to be computed from the file. put_gcid
    // chooses between the two.
    bool has_gcid; // known or computed
    u64 file_size;
    u32 block_size;
    char name[FILE_INFO_TEXT_FIELD];
    const char *suffix;
    u64 server_bytes, peer_bytes, tcp_peer_bytes;
    // Signed on purpose: it is a difference of two times, and the builders clamp it before using
    // it as a count or a divisor.
    i32 run_seconds; // may be 0 or negative
    u32 percent;
};

// out (URL_MAX + 1 bytes or more, cut to max): the address without its
// user information, normalised when it parses.
void clean_address(const char *text, char *out, u32 max) {
    out[0] = '\0';
    if (!text || !text[0]) return;
    char normal[URL_TEXT_MAX * 2];
    u32 n;
    if (url_normalize(text, normal, sizeof normal) >= 0) {
        n = kx_strlen(normal);
    } else {
        // Unparsable: kept as it is, less any "user:password@".
        u32 len = (u32)strnlen(text, URL_TEXT_MAX);
        n = res_query_strip_userinfo(text, len, normal);
    }
    if (n > max) n = max;
    memcpy(out, normal, n);
    out[n] = '\0';
}

// Fills v with everything the builders need, so that one packet describes one moment of the task.
// Missing values are left as zeros or empty text; deciding whether that is acceptable is up to
// each builder.
void gather(task *t, p2sp_values *v) {
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    p2sp_data_manager *dm = &p->dm;
    // The zeros also serve as terminators: the name below is copied with one byte less than its
    // field, so its last byte stays NUL.
    memset(v, 0, sizeof *v);
    kx_get_peer_id(v->peer_id, sizeof v->peer_id);
    engine_copy_version(v->version, sizeof v->version);
    engine_copy_partner_id(v->partner_id, sizeof v->partner_id);
    v->client_flag = engine_get_client_flag();
    v->local_ip = kx_get_local_ip();
    v->creation_type = p->creation_type;
    v->creation_kind = p->creation_type;
    // Only the kind is shifted for a task that came from a cid link; creation_type keeps the plain
    // value, which the URL test below and the success report depend on.
    if (p->from_cid_link && (v->creation_kind == P2SP_CREATE_TCID ||
                             v->creation_kind == P2SP_RESUME_TCID))
        v->creation_kind += 2;
    v->url_task = p->creation_type == P2SP_CREATE_URL || p->creation_type == P2SP_RESUME_URL;
    const char *origin = dm_get_origin_url(dm);
    if (v->url_task) {
        clean_address(origin, v->url, URL_MAX);
        v->url_has_user = url_has_user_info(origin) == 1 ? 1 : 0;
    }
    clean_address(dm_get_ref_url(dm), v->referer, EMB_REFERER_MAX);
    v->has_cid = dm_get_tcid(dm, v->cid) != 0;
    v->gcid_known = dm_get_gcid(dm, v->gcid) != 0;
    // The computation is tried only when the task has no gcid of its own. If it fails too, the
    // buffer is cleared, so no partial result can be left in it.
    v->has_gcid = v->gcid_known || file_info_compute_gcid(&dm->fi, v->gcid) != 0;
    if (!v->has_gcid) memset(v->gcid, 0, sizeof v->gcid);
    v->file_size = dm_get_file_size(dm);
    v->block_size = dm_get_block_size(dm);
    // The file's own name, not the temporary one it has while incomplete.
    // A task that never opened its file has only the name it was given.
    char *given = nullptr;
    file_info_get_given_name(&dm->fi, &given);
    const char *name = dm_get_file_name(dm);
    kx_strncpy(v->name, name[0] || !given ? name : given, sizeof v->name - 1);
    u32 n = kx_strlen(v->name);
    // The ending goes only when the task uses a temporary name and something is left before it:
    // "a.qv" has length 4 and becomes "a", while ".qv" alone has length 3 and stays.
    if (dm->fi.temp_name && n > 3 && kx_strcmp(v->name + n - 3, ".qv") == 0) v->name[n - 3] = '\0';
    v->suffix = dm_get_file_suffix(dm);
    dm_get_source_byte_counts(dm, &v->server_bytes, &v->peer_bytes, &v->tcp_peer_bytes);
    v->run_seconds = (i32)(t->last_running_time - t->start_time);
    v->percent = dm_get_progress_percent(dm);
}

u32 positive(i32 s) {
    return s > 0 ? (u32)s : 0;
}
// Whole bytes per second over all three sources: 3000000 bytes in 10 seconds give 300000. Zero
// seconds give 0 instead of a division by zero.
u32 average_speed(const p2sp_values &v, u32 seconds) {
    u64 bytes = v.server_bytes + v.peer_bytes + v.tcp_peer_bytes;
    return seconds ? (u32)(bytes / seconds) : 0;
}
void put_ip_bytes(packet *w, u32 ip) {
    put_bytes(w, &ip, 4); // network order: the first octet first
}
void put_cid(packet *w, const p2sp_values &v) {
    put_str(w, v.cid, v.has_cid ? 20 : 0);
}
// With known_only a gcid that was merely computed is left out and the field goes empty; the emb
// failure packet asks for that, the others accept both.
void put_gcid(packet *w, const p2sp_values &v, bool known_only) {
    bool have = known_only ? v.gcid_known : v.has_gcid;
    put_str(w, v.gcid, have ? 20 : 0);
}
// The front of the emb packets: version, partner id, peer id, creation kind,
// URL and referer.
void put_emb_front(packet *w, const p2sp_values &v, u32 referer_max) {
    put_text(w, v.version);
    put_text(w, v.partner_id);
    put_text(w, v.peer_id, 16);
    put32(w, v.creation_kind);
    put_text(w, v.url);
    put_text(w, v.referer, referer_max);
}

i32 check_p2sp(task *t) {
    return t && t->kind == TASK_KIND_P2SP ? 0 : REPORTER_WRONG_TASK;
}
// 0 when the packet can go: a P2SP task and a server for the link.
i32 ready_for(task *t, u32 kind, bool *skip) {
    *skip = !reporter_link_has_server(reporter_get_link(kind));
    return check_p2sp(t);
}

} // namespace

u32 reporter_next_sequence() {
    return g_sequence;
}

i32 reporter_report_p2sp_success(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_STAT_HUB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    // These checks come before begin, so a refused report takes no sequence number and allocates
    // no packet memory.
    if (!v.has_cid) return REPORTER_NO_CID;
    if (v.url_task && !v.url[0]) return REPORTER_NO_URL;
    if (!v.has_gcid) return REPORTER_NO_GCID;
    if (!v.name[0]) return REPORTER_NO_FILE_NAME;
    packet w;
    begin(&w, REPORTER_STAT_HUB, REPORTER_CMD_P2SP_SUCCESS);
    put_text(&w, v.peer_id, 16);
    put_cid(&w, v);
    put_text(&w, v.url);
    put_text(&w, v.referer, REFERER_MAX);
    // Relies on the order of the creation constants: everything from P2SP_CREATE_TCID upwards is
    // written as 2, anything below as 0.
    put32(&w, v.creation_type >= P2SP_CREATE_TCID ? 2 : 0);
    put64(&w, v.file_size);
    put64(&w, v.server_bytes);
    put64(&w, v.peer_bytes);
    put64(&w, v.tcp_peer_bytes);
    put32(&w, 0);
    // This packet never reports a run of zero length: 0 and negative times both become 1. The emb
    // packets send 0 for them instead.
    put32(&w, v.run_seconds > 0 ? (u32)v.run_seconds : 1);
    put_text(&w, v.suffix, SUFFIX_MAX);
    put8(&w, (u8)t->report_head[0]);
    put8(&w, (u8)t->report_head[1]);
    put8(&w, 0);
    for (int i = 0; i < 5; ++i) {
        put8(&w, 0);
        put8(&w, 0);
        put64(&w, 0);
        put64(&w, 0);
    }
    put32(&w, 0);
    put32(&w, v.client_flag);
    put_text(&w, v.version);
    put_text(&w, v.partner_id);
    put64(&w, 0);
    put64(&w, 0);
    put_empty(&w);
    put32(&w, 0);
    put_ip_bytes(&w, v.local_ip);
    put32(&w, 0);
    put32(&w, 0);
    put_gcid(&w, v, false);
    put8(&w, 0);
    put_empty(&w);
    i32 only_origin = 0;
    kx_cfg_get_bool("connect_manager.is_only_using_origin_server", &only_origin);
    // One bit per fact, so values add up: a task identified by the server hub (2) with a named
    // tracker (16) gives 18. only_origin starts at 0, so bit 4 stays clear unless the setting
    // turns it on.
    u32 bits = (p->shub_size ? 1u : 0) | (p->shub_identified ? 2u : 0) | (only_origin ? 4u : 0) |
               (p->phub_named ? 8u : 0) | (p->tracker_named ? 16u : 0);
    put32(&w, bits);
    put32(&w, 0);
    put_empty(&w);
    put_text(&w, v.name, NAME_MAX_3009);
    for (int i = 0; i < 4; ++i)
        put64(&w, 0);
    put_empty(&w);
    return finish(&w, t);
}

// Unlike the emb failure packet, this one needs a cid and, for a URL task, a URL. A failed task
// without them is not reported to this hub, and a missing gcid does not matter, as the packet has
// no field for it.
i32 reporter_report_p2sp_failure(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_STAT_HUB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    if (v.url_task && !v.url[0]) return REPORTER_NO_URL;
    if (!v.has_cid) return REPORTER_NO_CID;
    packet w;
    begin(&w, REPORTER_STAT_HUB, REPORTER_CMD_P2SP_FAILURE);
    put_text(&w, v.peer_id, 16);
    put_text(&w, v.url);
    put32(&w, (u32)t->error);
    put_text(&w, v.referer, REFERER_MAX);
    put_cid(&w, v);
    put64(&w, v.file_size);
    put32(&w, 0);
    put32(&w, v.client_flag);
    put_text(&w, v.version);
    put_text(&w, v.partner_id);
    put_empty(&w);
    put32(&w, 0);
    put_ip_bytes(&w, v.local_ip);
    put32(&w, 0);
    put32(&w, 0);
    put32(&w, t->report_head[0]);
    put32(&w, 0);
    put8(&w, 0);
    put_empty(&w);
    put32(&w, 0);
    put32(&w, v.percent);
    return finish(&w, t);
}

i32 reporter_insert_p2sp_resource(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_SHUB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    if (v.url_task && !v.url[0]) return REPORTER_NO_URL;
    if (!v.has_cid) return REPORTER_NO_CID;
    if (!v.has_gcid) return REPORTER_NO_GCID;
    u32 count = 0;
    const u8 *hashes = nullptr;
    // The block hashes are what this report is for, so a task without them is refused here, before
    // a packet is begun.
    if (!dm_get_block_hashes(&p->dm, &count, &hashes) || !hashes || !count)
        return REPORTER_NO_BLOCK_HASHES;
    packet w;
    begin(&w, REPORTER_SHUB, REPORTER_CMD_P2SP_RESOURCE);
    put_text(&w, v.peer_id, 16);
    put_text(&w, v.url);
    put_text(&w, v.referer, REFERER_MAX);
    put_empty(&w);
    put64(&w, v.file_size);
    put_cid(&w, v);
    put_gcid(&w, v, false);
    put32(&w, p->hub_report_word);
    put32(&w, v.block_size);
    // The whole hash array has to fit in the room left in the packet. When it does not, the error
    // sticks and finish answers REPORTER_PACKET_OVERFLOW without queueing anything.
    put_str(&w, hashes, count * FILE_INFO_HASH_SIZE);
    put_text(&w, v.suffix, SUFFIX_MAX);
    put32(&w, 0);
    put8(&w, v.url_has_user);
    put32(&w, v.local_ip);
    put32(&w, 0);
    put32(&w, 1);
    put_text(&w, v.partner_id);
    put32(&w, v.client_flag);
    put8(&w, 0);
    return finish(&w, t);
}

i32 reporter_emb_p2sp_success(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_EMB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    if (!v.has_cid) return REPORTER_NO_CID;
    if (!v.has_gcid) return REPORTER_NO_GCID;
    if (!v.name[0]) return REPORTER_NO_FILE_NAME;
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_P2SP_SUCCESS);
    put_emb_front(&w, v, EMB_REFERER_MAX);
    put_cid(&w, v);
    put_gcid(&w, v, false);
    put64(&w, v.file_size);
    put32(&w, v.block_size);
    put_text(&w, v.name, NAME_MAX_2101);
    u32 run = positive(v.run_seconds);
    put32(&w, run);
    put32(&w, average_speed(v, run));
    put32(&w, 0);
    return finish(&w, t);
}

// Requires no cid, gcid, URL or name: a download may fail before it has learnt them, and such
// fields go out empty.
i32 reporter_emb_p2sp_failure(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_EMB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_P2SP_FAILURE);
    put_emb_front(&w, v, REFERER_MAX);
    put_cid(&w, v);
    put_gcid(&w, v, true);
    put64(&w, v.file_size);
    put32(&w, v.block_size);
    put_text(&w, v.name);
    put32(&w, (u32)t->error);
    put32(&w, v.percent);
    char dotted[16];
    kx_inet_ntoa(v.local_ip, dotted, sizeof dotted);
    put_text(&w, dotted);
    u32 run = positive(v.run_seconds);
    put32(&w, run);
    put32(&w, average_speed(v, run));
    put32(&w, 0);
    return finish(&w, t);
}

// Sent for any outcome of the task, so it has no required values either. The counter blocks near
// the end have a fixed number of words, and a missing file or connection block is written as zeros
// to keep the later fields in place.
i32 reporter_emb_p2sp_download_stat(task *t) {
    bool skip = false;
    i32 rc = ready_for(t, REPORTER_EMB, &skip);
    if (rc != 0 || skip) return rc;
    p2sp_values v;
    gather(t, &v);
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_P2SP_STAT);
    put_emb_front(&w, v, REFERER_MAX);
    put_cid(&w, v);
    put_gcid(&w, v, false);
    put64(&w, v.file_size);
    put32(&w, v.block_size);
    put_text(&w, v.name);
    u32 run = positive(v.run_seconds);
    put32(&w, run);
    put32(&w, average_speed(v, run));
    put32(&w, 0); // flags: never in play-while-downloading mode here
    put_zero32(&w, 6);
    put64(&w, v.server_bytes);
    put64(&w, v.peer_bytes);
    put64(&w, v.tcp_peer_bytes);
    // 1 for a finished download, including one complete for playing, 2 for a failed one, 0 for a
    // task stopped in any other state.
    u32 end_kind = t->state == TASK_STATE_PLAY_COMPLETE || t->state == TASK_STATE_SUCCESS ? 1
                   : t->state == TASK_STATE_FAILED                                       ? 2
                                                                                         : 0;
    put32(&w, end_kind);
    put32(&w, (u32)t->error);
    put32(&w, v.percent);
    put_zero32(&w, STAT_ZERO_WORDS);
    const u64 *fs = dm_get_file_statistics(&p->dm);
    for (u32 i = 0; i < FILE_INFO_STATS; ++i)
        put64(&w, fs ? fs[i] : 0);
    const u32 *cs = cm_get_res_stats(&t->cm, -1);
    for (u32 i = 0; i < CM_STAT_COUNT; ++i)
        put32(&w, cs ? cs[i] : 0);
    const u32 *qs = task_get_query_statistics(t);
    // The first three words are left out of the packet, so the loop writes TASK_QUERY_STATS_WORDS
    // - 3 values.
    for (u32 i = 3; i < TASK_QUERY_STATS_WORDS; ++i)
        put32(&w, qs[i]);
    put32(&w, kx_net_get_connection_type());
    return finish(&w, t);
}

void reporter_on_p2sp_stop(task *t) {
    if (check_p2sp(t) != 0) return;
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    // Compared as signed numbers: a last running time before the start time gives a negative run
    // and no packet, where an unsigned difference would look like a very long one.
    if ((i32)(t->last_running_time - t->start_time) >= (i32)REPORTER_STAT_MIN_SECONDS)
        reporter_emb_p2sp_download_stat(t);
    if (t->state == TASK_STATE_PLAY_COMPLETE || t->state == TASK_STATE_SUCCESS) {
        // The resource report is only due when the server hub did not identify the file and the
        // task does not forbid it; the other two reports below go out regardless.
        if (!p->shub_identified && !p->hub_report_disabled) {
            // Set before the builder runs, because the builder writes this word into the packet. A
            // word that is already nonzero is kept.
            if (p->hub_report_word == 0) p->hub_report_word = REPORTER_HUB_WORD_DEFAULT;
            p->report_words[2] = 1;
            // Only files worth naming to others: big enough, of a known kind.
            const char *suffix = dm_get_file_suffix(&p->dm);
            // The extension test wants a file name, so one is made up: suffix "mp4" is tested as
            // "x.mp4". The size is exact: 2 for "x.", up to 15 for the suffix and 1 for the NUL. A
            // file without a suffix passes untested.
            char probe[SUFFIX_MAX + 3] = "x.";
            kx_strncat(probe, suffix, SUFFIX_MAX);
            if (dm_get_file_size(&p->dm) >= REPORTER_RESOURCE_MIN_SIZE &&
                (!suffix[0] || file_name_has_known_extension(probe)))
                reporter_insert_p2sp_resource(t);
        }
        reporter_report_p2sp_success(t);
        reporter_emb_p2sp_success(t);
    } else if (t->state == TASK_STATE_FAILED) {
        reporter_report_p2sp_failure(t);
        reporter_emb_p2sp_failure(t);
    }
}
