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
    MSG_HEAD = 12,
    BODY_MAX = 4096, // a packet's fixed fields and bounded texts
    // Hash lists and texts that no packet bounds come on top of BODY_MAX, up
    // to this much.
    EXTRA_MAX = 1u << 20,
    URL_MAX = 511,
    REFERER_MAX = 511,
    EMB_REFERER_MAX = 512,
    SUFFIX_MAX = 15,
    NAME_MAX_3009 = 247,
    NAME_MAX_2101 = 248,
    STAT_ZERO_WORDS = 11,
    BT_TEXT_MAX = 255,     // 4007, 4011: titles and names
    BT_EMB_TEXT_MAX = 256, // 2103, 2105: titles and names; 5003: names
    EMULE_HUB_WORD = 81,
};

u32 g_sequence; // engine thread

// ---- writing ----

struct packet {
    u8 *msg = nullptr; // BODY_MAX + the extra room + the cipher's padding
    u8 *pos = nullptr;
    i32 remaining = 0;
    i32 rc = 0;
    u32 kind = 0;
    u16 command = 0;
    packet() = default;
    packet(const packet &) = delete;
    packet &operator=(const packet &) = delete;
    ~packet() {
        if (msg) kx_free(msg);
    }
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

// extra: room for the variable-length fields beyond BODY_MAX (hash lists).
void begin(packet *w, u32 kind, u16 command, u64 extra = 0) {
    w->kind = kind;
    w->command = command;
    if (extra > EXTRA_MAX) {
        w->rc = REPORTER_PACKET_OVERFLOW;
        return;
    }
    u32 room = BODY_MAX + (u32)extra;
    void *m = nullptr;
    if (kx_malloc(room + 16, &m) != 0 || !m) {
        w->rc = REPORTER_NO_MEMORY;
        return;
    }
    w->msg = static_cast<u8 *>(m);
    w->pos = w->msg;
    w->remaining = (i32)room;
    w->rc = 0;
    bool hub = kind != REPORTER_EMB;
    put32(w, hub ? REPORTER_HUB_VERSION : REPORTER_EMB_VERSION);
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
    if (w->rc == REPORTER_NO_MEMORY) return w->rc;
    if (w->rc != 0) return REPORTER_PACKET_OVERFLOW;
    u32 length = (u32)(w->pos - w->msg);
    u8 *p = w->msg + 8;
    i32 room = 4;
    kx_buf_put_u32(&p, &room, length - MSG_HEAD);
    if (w->kind != REPORTER_EMB && res_query_encrypt(w->msg, &length) != 0)
        return REPORTER_PACKET_OVERFLOW;
    char head[REPORTER_HEAD_MAX];
    u32 head_len = sizeof head;
    i32 rc = reporter_build_http_header(head, &head_len, length, w->kind);
    if (rc != 0) return rc;
    void *data = nullptr;
    if (kx_malloc(head_len + length, &data) != 0 || !data) return REPORTER_NO_MEMORY;
    memcpy(data, head, head_len);
    memcpy(static_cast<u8 *>(data) + head_len, w->msg, length);
    rc = reporter_enqueue(reporter_get_link(w->kind), w->command, static_cast<u8 *>(data),
                          head_len + length, owner, 0);
    if (rc != 0) kx_free(data);
    return rc;
}

// ---- what the packets say of a P2SP task ----

// The values every packet takes from the engine.
struct common_values {
    char peer_id[17];
    char version[32];
    char partner_id[16];
    u32 client_flag;
    u32 local_ip; // network order
};

void gather_common(common_values *c) {
    kx_get_peer_id(c->peer_id, sizeof c->peer_id);
    engine_copy_version(c->version, sizeof c->version);
    engine_copy_partner_id(c->partner_id, sizeof c->partner_id);
    c->client_flag = engine_get_client_flag();
    c->local_ip = kx_get_local_ip();
}

struct p2sp_values : common_values {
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
    bool has_gcid; // known or computed
    u64 file_size;
    u32 block_size;
    char name[FILE_INFO_TEXT_FIELD];
    const char *suffix;
    u64 server_bytes, peer_bytes, tcp_peer_bytes;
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

void gather(task *t, p2sp_values *v) {
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    p2sp_data_manager *dm = &p->dm;
    memset(v, 0, sizeof *v);
    gather_common(v);
    v->creation_type = p->creation_type;
    v->creation_kind = p->creation_type;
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
    if (dm->fi.temp_name && n > 3 && kx_strcmp(v->name + n - 3, ".qv") == 0) v->name[n - 3] = '\0';
    v->suffix = dm_get_file_suffix(dm);
    dm_get_source_byte_counts(dm, &v->server_bytes, &v->peer_bytes, &v->tcp_peer_bytes);
    v->run_seconds = (i32)(t->last_running_time - t->start_time);
    v->percent = dm_get_progress_percent(dm);
}

u32 positive(i32 s) {
    return s > 0 ? (u32)s : 0;
}
u32 speed(u64 bytes, u32 seconds) {
    return seconds ? (u32)(bytes / seconds) : 0;
}
u32 average_speed(const p2sp_values &v, u32 seconds) {
    return speed(v.server_bytes + v.peer_bytes + v.tcp_peer_bytes, seconds);
}
void put_ip_bytes(packet *w, u32 ip) {
    put_bytes(w, &ip, 4); // network order: the first octet first
}
void put_cid(packet *w, const p2sp_values &v) {
    put_str(w, v.cid, v.has_cid ? 20 : 0);
}
void put_gcid(packet *w, const p2sp_values &v, bool known_only) {
    bool have = known_only ? v.gcid_known : v.has_gcid;
    put_str(w, v.gcid, have ? 20 : 0);
}
// What every emb packet opens with: version, partner id, peer id.
void put_emb_ids(packet *w, const common_values &c) {
    put_text(w, c.version);
    put_text(w, c.partner_id);
    put_text(w, c.peer_id, 16);
}
// The front of the P2SP emb packets: the ids, creation kind, URL and referer.
void put_emb_front(packet *w, const p2sp_values &v, u32 referer_max) {
    put_emb_ids(w, v);
    put32(w, v.creation_kind);
    put_text(w, v.url);
    put_text(w, v.referer, referer_max);
}

// The run's words of the download-statistics packets: seconds, average
// speed, flags and six zero words.
void put_run_words(packet *w, u32 seconds, u32 avg, u32 flags) {
    put32(w, seconds);
    put32(w, avg);
    put32(w, flags);
    put_zero32(w, 6);
}
// The tail of the download-statistics packets: end kind, error, progress,
// eleven zero words, the file statistics (17 u64), the connection statistics
// (22 u32), the query statistics less their three send ticks and the
// connection type. A missing block goes out as zeros.
void put_stat_tail(packet *w, u32 end_kind, i32 error, u32 percent, const u64 *fs,
                   const u32 *cs, const u32 *qs) {
    put32(w, end_kind);
    put32(w, (u32)error);
    put32(w, percent);
    put_zero32(w, STAT_ZERO_WORDS);
    for (u32 i = 0; i < FILE_INFO_STATS; ++i)
        put64(w, fs ? fs[i] : 0);
    for (u32 i = 0; i < CM_STAT_COUNT; ++i)
        put32(w, cs ? cs[i] : 0);
    for (u32 i = 3; i < TASK_QUERY_STATS_WORDS; ++i)
        put32(w, qs ? qs[i] : 0);
    put32(w, kx_net_get_connection_type());
}

i32 check_kind(task *t, u32 task_kind) {
    return t && t->kind == task_kind ? 0 : REPORTER_WRONG_TASK;
}
i32 check_p2sp(task *t) {
    return check_kind(t, TASK_KIND_P2SP);
}
// 0 when the packet can go: a task of task_kind; *skip when the link has no
// server (nothing is built then).
i32 ready_for(task *t, u32 link_kind, bool *skip, u32 task_kind = TASK_KIND_P2SP) {
    *skip = !reporter_link_has_server(reporter_get_link(link_kind));
    return check_kind(t, task_kind);
}

} // namespace

u32 reporter_end_kind(u32 task_state) {
    if (task_state == TASK_STATE_PLAY_COMPLETE || task_state == TASK_STATE_SUCCESS) return 1;
    return task_state == TASK_STATE_FAILED ? 2 : 0;
}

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
    put32(&w, v.creation_type >= P2SP_CREATE_TCID ? 2 : 0);
    put64(&w, v.file_size);
    put64(&w, v.server_bytes);
    put64(&w, v.peer_bytes);
    put64(&w, v.tcp_peer_bytes);
    put32(&w, 0);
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
    if (!dm_get_block_hashes(&p->dm, &count, &hashes) || !hashes || !count)
        return REPORTER_NO_BLOCK_HASHES;
    packet w;
    begin(&w, REPORTER_SHUB, REPORTER_CMD_P2SP_RESOURCE, (u64)count * FILE_INFO_HASH_SIZE);
    put_text(&w, v.peer_id, 16);
    put_text(&w, v.url);
    put_text(&w, v.referer, REFERER_MAX);
    put_empty(&w);
    put64(&w, v.file_size);
    put_cid(&w, v);
    put_gcid(&w, v, false);
    put32(&w, p->hub_report_word);
    put32(&w, v.block_size);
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
    // flags: never in play-while-downloading mode here
    put_run_words(&w, run, average_speed(v, run), 0);
    put64(&w, v.server_bytes);
    put64(&w, v.peer_bytes);
    put64(&w, v.tcp_peer_bytes);
    put_stat_tail(&w, reporter_end_kind(t->state), t->error, v.percent,
                  dm_get_file_statistics(&p->dm), cm_get_res_stats(&t->cm, -1),
                  task_get_query_statistics(t));
    return finish(&w, t);
}

void reporter_on_p2sp_stop(task *t) {
    if (check_p2sp(t) != 0) return;
    p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
    if ((i32)(t->last_running_time - t->start_time) >= (i32)REPORTER_STAT_MIN_SECONDS)
        reporter_emb_p2sp_download_stat(t);
    if (t->state == TASK_STATE_PLAY_COMPLETE || t->state == TASK_STATE_SUCCESS) {
        if (!p->shub_identified && !p->hub_report_disabled) {
            if (p->hub_report_word == 0) p->hub_report_word = REPORTER_HUB_WORD_DEFAULT;
            p->report_words[2] = 1;
            // Only files worth naming to others: big enough, of a known kind.
            const char *suffix = dm_get_file_suffix(&p->dm);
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

// ---- torrent and eMule tasks ----

namespace {

u32 text_len(const char *s) {
    return s ? kx_strlen(s) : 0;
}
// A text that may be null, cut to max bytes.
void put_opt_text(packet *w, const char *s, u32 max = 0xFFFFFFFFu) {
    put_text(w, s ? s : "", max);
}
void put_hash_cid(packet *w, u32 has, const u8 cid[20]) {
    put_str(w, cid, has ? 20 : 0);
}
// known_only: a GCID computed from the block hashes goes out as empty.
void put_hash_gcid(packet *w, u32 from, const u8 gcid[20], bool known_only) {
    bool have = known_only ? from == REPORTER_GCID_KNOWN : from != REPORTER_GCID_NONE;
    put_str(w, gcid, have ? 20 : 0);
}
u32 at_least_1(i32 s) {
    return s > 0 ? (u32)s : 1;
}

// The torrent emb packets' front: ids, info hash, title, file count, total
// size, piece length.
void put_bt_front(packet *w, const common_values &c, const reporter_bt_task_info *bt,
                  u32 title_max) {
    put_emb_ids(w, c);
    put_str(w, bt->info_hash, 20);
    put_opt_text(w, bt->title, title_max);
    put32(w, bt->file_count);
    put64(w, bt->total_size);
    put32(w, bt->piece_length);
}
// The sub file in the torrent emb packets: index, offset, CID, GCID, size, name.
void put_bt_file(packet *w, const reporter_bt_file_info *f, bool gcid_known_only,
                 u32 name_max) {
    put32(w, f->index);
    put64(w, f->offset);
    put_hash_cid(w, f->has_cid, f->cid);
    put_hash_gcid(w, f->gcid_from, f->gcid, gcid_known_only);
    put64(w, f->size);
    put_opt_text(w, f->name, name_max);
}
u32 file_speed(const reporter_bt_file_info *f) {
    return speed(f->server_bytes + f->peer_bytes + f->cdn_bytes, f->download_seconds);
}
// Room beyond BODY_MAX for the texts and lists no packet bounds.
u64 bt_extra(const reporter_bt_task_info *bt, const reporter_bt_file_info *f) {
    u64 n = text_len(bt->title);
    if (f) n += text_len(f->name) + (u64)f->block_count * FILE_INFO_HASH_SIZE;
    return n;
}
u64 emule_extra(const reporter_emule_info *e) {
    return (u64)text_len(e->name) + e->part_hashes_len + e->hub_hash_len +
           (u64)e->block_count * FILE_INFO_HASH_SIZE;
}
// 0 when a torrent packet for link_kind can be built; *skip without a server.
i32 bt_ready(task *t, u32 link_kind, const reporter_bt_task_info *bt,
             const reporter_bt_file_info *f, bool need_file, bool *skip) {
    i32 rc = ready_for(t, link_kind, skip, TASK_KIND_BT);
    if (rc == 0 && (!bt || (need_file && !f))) rc = REPORTER_WRONG_TASK;
    return rc;
}
i32 emule_ready(task *t, u32 link_kind, const reporter_emule_info *e, bool *skip) {
    i32 rc = ready_for(t, link_kind, skip, TASK_KIND_EMULE);
    if (rc == 0 && !e) rc = REPORTER_WRONG_TASK;
    return rc;
}
// The required content ids of a sub file or eMule file.
i32 need_ids(u32 has_cid, u32 gcid_from, bool need_gcid) {
    if (!has_cid) return REPORTER_NO_CID;
    if (need_gcid && gcid_from == REPORTER_GCID_NONE) return REPORTER_NO_GCID;
    return 0;
}
// The eMule packets' hashes: ed2k hash, then part hashes and hub hash in the
// order the packet gives.
void put_part_hashes(packet *w, const reporter_emule_info *e) {
    put_str(w, e->part_hashes, e->part_hashes ? e->part_hashes_len : 0);
}
void put_hub_hash(packet *w, const reporter_emule_info *e) {
    put_str(w, e->hub_hash, e->hub_hash ? e->hub_hash_len : 0);
}
u64 emule_bytes(const reporter_emule_info *e) {
    return e->server_bytes + e->peer_bytes + e->class105_bytes + e->cdn_bytes;
}

} // namespace

i32 reporter_insert_bt_file_resource(task *t, const reporter_bt_task_info *bt,
                                     const reporter_bt_file_info *f) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_BT_HUB, bt, f, true, &skip);
    if (rc != 0 || skip) return rc;
    rc = need_ids(f->has_cid, f->gcid_from, true);
    if (rc != 0) return rc;
    if (!f->block_hashes || !f->block_count) return REPORTER_NO_BLOCK_HASHES;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_BT_HUB, REPORTER_CMD_BT_FILE_RESOURCE, bt_extra(bt, f));
    put_text(&w, c.peer_id, 16);
    put_str(&w, bt->info_hash, 20);
    put32(&w, f->index);
    put32(&w, 1);
    put64(&w, f->size);
    put_hash_cid(&w, f->has_cid, f->cid);
    put_hash_gcid(&w, f->gcid_from, f->gcid, false);
    put32(&w, 1);
    put32(&w, f->block_size);
    put_str(&w, f->block_hashes, f->block_count * FILE_INFO_HASH_SIZE);
    put64(&w, bt->total_size);
    put64(&w, f->offset);
    put32(&w, bt->piece_length);
    put_text(&w, c.partner_id);
    put32(&w, c.client_flag);
    return finish(&w, t);
}

i32 reporter_report_bt_file_success(task *t, const reporter_bt_task_info *bt,
                                    const reporter_bt_file_info *f) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_STAT_HUB, bt, f, true, &skip);
    if (rc != 0 || skip) return rc;
    rc = need_ids(f->has_cid, f->gcid_from, true);
    if (rc != 0) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_STAT_HUB, REPORTER_CMD_BT_FILE_SUCCESS);
    put_text(&w, c.peer_id, 16);
    put_str(&w, bt->info_hash, 20);
    put32(&w, f->index);
    put_opt_text(&w, bt->title, BT_TEXT_MAX);
    put64(&w, f->size);
    put_hash_cid(&w, f->has_cid, f->cid);
    put_hash_gcid(&w, f->gcid_from, f->gcid, false);
    put_opt_text(&w, f->name, BT_TEXT_MAX);
    put64(&w, f->size);
    put64(&w, 0);
    put64(&w, 0);
    u32 seconds = f->download_seconds ? f->download_seconds : 1;
    put32(&w, seconds);
    put32(&w, (u32)(f->size / seconds));
    put32(&w, c.client_flag);
    put_text(&w, c.version);
    put_text(&w, c.partner_id);
    put64(&w, bt->total_size);
    put64(&w, f->offset);
    put32(&w, bt->piece_length);
    put64(&w, 0);
    put64(&w, 0);
    return finish(&w, t);
}

i32 reporter_report_bt_task_success(task *t, const reporter_bt_task_info *bt) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_STAT_HUB, bt, nullptr, false, &skip);
    if (rc != 0 || skip) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_STAT_HUB, REPORTER_CMD_BT_TASK_SUCCESS);
    put_text(&w, c.peer_id, 16);
    put_str(&w, bt->info_hash, 20);
    put_opt_text(&w, bt->title, BT_TEXT_MAX);
    put32(&w, bt->file_count);
    put64(&w, bt->total_size);
    put32(&w, bt->piece_length);
    u32 seconds = at_least_1(bt->run_seconds);
    put32(&w, seconds);
    put32(&w, (u32)(bt->total_size / seconds));
    put_empty(&w);
    put_empty(&w);
    put_empty(&w);
    put32(&w, c.client_flag);
    put_text(&w, c.version);
    put_text(&w, c.partner_id);
    put32(&w, 0);
    put32(&w, 0);
    return finish(&w, t);
}

i32 reporter_emb_bt_task_success(task *t, const reporter_bt_task_info *bt) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_EMB, bt, nullptr, false, &skip);
    if (rc != 0 || skip) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_BT_TASK_SUCCESS);
    put_bt_front(&w, c, bt, BT_EMB_TEXT_MAX);
    u32 run = positive(bt->run_seconds);
    put32(&w, run);
    put32(&w, speed(bt->server_bytes + bt->peer_bytes + bt->cdn_bytes, run));
    return finish(&w, t);
}

i32 reporter_emb_bt_file_success(task *t, const reporter_bt_task_info *bt,
                                 const reporter_bt_file_info *f) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_EMB, bt, f, true, &skip);
    if (rc != 0 || skip) return rc;
    rc = need_ids(f->has_cid, f->gcid_from, true);
    if (rc != 0) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_BT_FILE_SUCCESS);
    put_bt_front(&w, c, bt, BT_EMB_TEXT_MAX);
    put_bt_file(&w, f, false, BT_EMB_TEXT_MAX);
    put32(&w, f->download_seconds);
    put32(&w, file_speed(f));
    put32(&w, 0);
    return finish(&w, t);
}

i32 reporter_emb_bt_file_failure(task *t, const reporter_bt_task_info *bt,
                                 const reporter_bt_file_info *f) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_EMB, bt, f, true, &skip);
    if (rc != 0 || skip) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_BT_FILE_FAILURE, bt_extra(bt, f));
    put_bt_front(&w, c, bt, 0xFFFFFFFFu);
    put_bt_file(&w, f, true, 0xFFFFFFFFu);
    put32(&w, (u32)f->error);
    put32(&w, f->percent);
    char dotted[16];
    kx_inet_ntoa(c.local_ip, dotted, sizeof dotted);
    put_text(&w, dotted);
    put32(&w, f->download_seconds);
    put32(&w, file_speed(f));
    put32(&w, 0);
    return finish(&w, t);
}

i32 reporter_emb_bt_task_download_stat(task *t, const reporter_bt_task_info *bt) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_EMB, bt, nullptr, false, &skip);
    if (rc != 0 || skip) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_BT_TASK_STAT, bt_extra(bt, nullptr));
    put_bt_front(&w, c, bt, 0xFFFFFFFFu);
    u32 run = positive(bt->run_seconds);
    put32(&w, run);
    put32(&w, speed(bt->server_bytes + bt->peer_bytes + bt->cdn_bytes, run));
    put32(&w, bt->sequential ? 1 : 0);
    put64(&w, bt->server_bytes);
    put64(&w, bt->peer_bytes);
    put64(&w, bt->cdn_bytes);
    put32(&w, bt->end_kind);
    put32(&w, (u32)bt->error);
    put32(&w, bt->percent);
    put32(&w, kx_net_get_connection_type());
    return finish(&w, t);
}

i32 reporter_emb_bt_file_download_stat(task *t, const reporter_bt_task_info *bt,
                                       const reporter_bt_file_info *f) {
    bool skip = false;
    i32 rc = bt_ready(t, REPORTER_EMB, bt, f, true, &skip);
    if (rc != 0 || skip) return rc;
    if (!f->stats || !bt->query_stats) return REPORTER_NO_STATISTICS;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_BT_FILE_STAT, bt_extra(bt, f));
    put_bt_front(&w, c, bt, 0xFFFFFFFFu);
    put_bt_file(&w, f, false, 0xFFFFFFFFu);
    put_run_words(&w, f->download_seconds, file_speed(f), 0);
    put64(&w, f->server_bytes);
    put64(&w, f->peer_bytes);
    put64(&w, f->cdn_bytes);
    // The file's end from its status: still downloading counts as complete
    // once the file is marked finished and verified.
    u32 end_kind = f->status == 1 ? (f->finished_verified ? 1u : 0u)
                   : f->status == 2 ? 1u
                   : f->status == 3 ? 2u
                                    : 0u;
    put_stat_tail(&w, end_kind, f->error, f->percent, f->stats, f->conn_stats, bt->query_stats);
    return finish(&w, t);
}

i32 reporter_insert_emule_resource(task *t, const reporter_emule_info *e) {
    bool skip = false;
    i32 rc = emule_ready(t, REPORTER_EMULE_HUB, e, &skip);
    if (rc != 0 || skip) return rc;
    rc = need_ids(e->has_cid, e->gcid_from, false);
    if (rc != 0) return rc;
    if (!e->block_hashes || !e->block_count) return REPORTER_NO_BLOCK_HASHES;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMULE_HUB, REPORTER_CMD_EMULE_RESOURCE, emule_extra(e));
    put_text(&w, c.peer_id, 16);
    put_str(&w, e->ed2k_hash, 16);
    put64(&w, e->size);
    put32(&w, 1);
    put_opt_text(&w, e->name, BT_EMB_TEXT_MAX);
    put_hub_hash(&w, e);
    put_part_hashes(&w, e);
    put_hash_cid(&w, e->has_cid, e->cid);
    put_hash_gcid(&w, e->gcid_from, e->gcid, false);
    put32(&w, EMULE_HUB_WORD);
    put32(&w, e->block_size);
    put_str(&w, e->block_hashes, e->block_count * FILE_INFO_HASH_SIZE);
    put_empty(&w);
    put_empty(&w);
    put32(&w, c.client_flag);
    return finish(&w, t);
}

i32 reporter_report_emule_success(task *t, const reporter_emule_info *e) {
    bool skip = false;
    i32 rc = emule_ready(t, REPORTER_STAT_HUB, e, &skip);
    if (rc != 0 || skip) return rc;
    rc = need_ids(e->has_cid, e->gcid_from, false);
    if (rc != 0) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_STAT_HUB, REPORTER_CMD_EMULE_SUCCESS, emule_extra(e));
    put_text(&w, c.peer_id, 16);
    put_str(&w, e->ed2k_hash, 16);
    put64(&w, e->size);
    put_opt_text(&w, e->name);
    put_hub_hash(&w, e);
    put_part_hashes(&w, e);
    put_hash_cid(&w, e->has_cid, e->cid);
    put_hash_gcid(&w, e->gcid_from, e->gcid, false);
    put64(&w, e->class105_bytes);
    put64(&w, e->server_bytes);
    put64(&w, e->peer_bytes);
    u32 run = positive(e->run_seconds);
    put32(&w, run);
    put32(&w, speed(emule_bytes(e), run));
    put32(&w, c.client_flag);
    put_text(&w, c.version);
    put_text(&w, c.partner_id);
    put_empty(&w);
    put_empty(&w);
    put32(&w, 0);
    put64(&w, 0);
    put32(&w, 0);
    put64(&w, 0);
    put8(&w, e->hub_knew ? 1 : 0);
    return finish(&w, t);
}

i32 reporter_emb_emule_download_stat(task *t, const reporter_emule_info *e) {
    bool skip = false;
    i32 rc = emule_ready(t, REPORTER_EMB, e, &skip);
    if (rc != 0 || skip) return rc;
    common_values c;
    gather_common(&c);
    packet w;
    begin(&w, REPORTER_EMB, REPORTER_CMD_EMB_EMULE_STAT, emule_extra(e));
    put_emb_ids(&w, c);
    put_str(&w, e->ed2k_hash, 16);
    put_part_hashes(&w, e);
    put_hub_hash(&w, e);
    put_hash_cid(&w, e->has_cid, e->cid);
    put_hash_gcid(&w, e->gcid_from, e->gcid, false);
    put64(&w, e->size);
    put_opt_text(&w, e->name);
    u32 run = positive(e->run_seconds);
    put_run_words(&w, run, speed(emule_bytes(e), run), 0);
    put64(&w, e->server_bytes);
    put64(&w, e->peer_bytes);
    put64(&w, e->class105_bytes);
    put64(&w, e->cdn_bytes);
    put_stat_tail(&w, e->end_kind, e->error, e->percent, e->stats, e->conn_stats,
                  e->query_stats);
    return finish(&w, t);
}

void reporter_on_bt_event(task *t, u32 event, const reporter_bt_task_info *bt,
                          const reporter_bt_file_info *f) {
    if (check_kind(t, TASK_KIND_BT) != 0 || !bt) return;
    bool file_event = event == REPORTER_BT_FILE_FINISHED || event == REPORTER_BT_FILE_FAILED ||
                      event == REPORTER_BT_FILE_CLOSED;
    if (file_event && !f) return;
    switch (event) {
    case REPORTER_BT_FILE_FINISHED:
        // A file already finished and verified was named to the hub before.
        if (!f->finished_verified && f->size >= REPORTER_RESOURCE_MIN_SIZE)
            reporter_insert_bt_file_resource(t, bt, f);
        reporter_report_bt_file_success(t, bt, f);
        reporter_emb_bt_file_success(t, bt, f);
        break;
    case REPORTER_BT_FILE_FAILED:
        reporter_emb_bt_file_failure(t, bt, f);
        break;
    case REPORTER_BT_FILE_CLOSED:
        if (f->download_seconds >= REPORTER_STAT_MIN_SECONDS)
            reporter_emb_bt_file_download_stat(t, bt, f);
        break;
    case REPORTER_BT_TASK_FINISHED:
        reporter_report_bt_task_success(t, bt);
        reporter_emb_bt_task_success(t, bt);
        break;
    case REPORTER_BT_TASK_STOPPED:
        if (bt->run_seconds >= (i32)REPORTER_STAT_MIN_SECONDS)
            reporter_emb_bt_task_download_stat(t, bt);
        break;
    default:
        break;
    }
}

void reporter_on_emule_end(task *t, const reporter_emule_info *e) {
    if (check_kind(t, TASK_KIND_EMULE) != 0 || !e) return;
    reporter_emb_emule_download_stat(t, e);
    if (e->end_kind != 1) return;
    reporter_report_emule_success(t, e);
    if (!e->hub_knew) reporter_insert_emule_resource(t, e);
}
