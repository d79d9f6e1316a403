/*
 * Finds download sources for an eMule task by asking the hub which content ids belong to an ed2k
 * hash and size, then using those ids to query the server, peer, tracker and partner CDN services.
 * The timer sends the hub query; its answer stores the ids and part hashes in the file record and
 * can start the source queries at once. Each query has a state slot in the task, and the answer
 * callbacks act only while their slot is running. Cancelling resets running slots and withdraws
 * the task's requester from the query client, which holds a pointer into the task until then.
 */
#include "peer/emule/emule_hub.h"

#include <cstring>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_codec.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/file_info_data.h"
#include "engine/p2sp_query.h"
#include "engine/task_manager.h"
#include "peer/emule/emule_task.h"
#include "sources/connect_manager.h"
#include "sources/res_query.h"

namespace {

enum : u32 {
    // These bytes cover the same fields the query writes before its command: four u32 and one u16,
    // 4 * 4 + 2 = 18.
    ANSWER_SKIP = 18, // head, u32, u16
    HASH20 = 20,
    STAT_SERVER = P2SP_STAT_SHUB,
    STAT_PEER = P2SP_STAT_PHUB,
    STAT_TRACKER = P2SP_STAT_TRACKER,
    PEER_QUERY_KIND = 4,
};

u32 now_ms() {
    u32 now = 0;
    kx_get_tick_ms(&now);
    return now;
}

u8 bonus_number() {
    // The count travels as one byte, so it is capped first: a configured 300 would otherwise wrap
    // to 44.
    u32 n = kx_cfg_get_count("res_query._bonus_res_num", 20, nullptr);
    return n > 255 ? 255 : (u8)n;
}

bool p2sp_enabled() {
    i32 on = 1;
    kx_cfg_get_bool("emule.enable_p2sp", &on);
    return on != 0;
}

// The cast works only while the header that r->t points to sits at the very start of emule_task.
// Null means the answer has no task to go to.
emule_task *task_of(void *requester) {
    task_requester *r = static_cast<task_requester *>(requester);
    return r && r->t ? reinterpret_cast<emule_task *>(r->t) : nullptr;
}

// The ids the server and peer queries carry; false while the hub has not named them.
bool ids(emule_task *t, const u8 **cid, const u8 **gcid) {
    emule_file *f = &t->file;
    // On false the output pointers are left untouched. On true they point into the file record, so
    // they are valid only as long as the task.
    if (!f->ids_known || !kx_id20_is_set(f->cid) || !kx_id20_is_set(f->gcid)) return false;
    *cid = f->cid;
    *gcid = f->gcid;
    return true;
}

bool running(emule_task *t) {
    return t->hdr.state == TASK_STATE_RUNNING;
}

// ---- reading ----

struct cursor {
    const u8 *pos;
    i32 left;
    // The first error sticks: later reads return 0 and leave the position alone, so a caller may
    // read several fields and test rc once.
    i32 rc;
};
u32 get32(cursor *c) {
    u32 v = 0;
    if (c->rc == 0) c->rc = kx_buf_get_u32(&c->pos, &c->left, &v);
    return v;
}
// A u32 length and that many bytes inside the answer.
const u8 *get_bytes(cursor *c, u32 *len) {
    *len = get32(c);
    if (c->rc != 0) return nullptr;
    // Compared unsigned, so a length such as 0xFFFFFFFF is refused and does not turn into -1. Past
    // this test the length also fits the i32 subtraction below.
    if (*len > (u32)c->left) {
        c->rc = -1;
        return nullptr;
    }
    const u8 *p = c->pos;
    c->pos += *len;
    c->left -= (i32)*len;
    return p;
}

// ---- answers ----

void on_hub_answer(i32 result, const u8 *reply, u32 length, void *user) {
    emule_task *t = task_of(user);
    if (!t) return;
    u32 *state = &t->query[EMULE_Q_HUB];
    // A callback that arrives after a cancel finds the slot reset and is dropped here.
    if (*state != EMULE_QUERY_RUNNING) return;
    if (result != 0) {
        *state = EMULE_QUERY_FAILED;
        return;
    }
    emule_hub_answer a;
    if (emule_hub_parse_answer(reply, length, &a) != 0) {
        // Nothing of a malformed answer is used; the timer asks again.
        *state = EMULE_QUERY_FAILED;
        return;
    }
    emule_file *f = &t->file;
    if (a.result && a.found) {
        *state = EMULE_QUERY_ANSWERED;
        // The ids go in first because the source queries below read them from the file record. The
        // pointers in the parsed answer lead into the reply buffer, so they are handed over within
        // this callback.
        emule_file_set_ids(f, a.cid, a.gcid);
        emule_file_set_part_hashes(f, a.part_hashes, a.part_hash_bytes);
        emule_file_set_hub_hash(f, a.hub_hash, HASH20);
        if (p2sp_enabled() && running(t)) {
            emule_query_server_res(t);
            emule_query_peer_res(t);
        }
        return;
    }
    *state = EMULE_QUERY_FAILED;
    // Reached when the answer was well formed but its result or found field is 0. hub_unknown
    // tells this case apart from a failed or malformed answer, which also leaves the slot failed.
    file_info_reverify_blocks(&f->fi);
    t->hub_unknown = 1;
}

void note(emule_task *t, u32 stat, bool failed) {
    p2sp_query_note_answer(t->hdr.query_stats, stat, now_ms(), failed);
}

void on_server(void *requester, i32 result, const res_query_server_reply *) {
    emule_task *t = task_of(requester);
    if (!t || t->query[EMULE_Q_SERVER] != EMULE_QUERY_RUNNING) return;
    note(t, STAT_SERVER, result != 0);
    t->query[EMULE_Q_SERVER] = result != 0 ? EMULE_QUERY_FAILED : EMULE_QUERY_ANSWERED;
    emule_task_note_sources(t);
    if (result == 0 && running(t)) cm_dispatch(&t->hdr.cm);
}

void peer_answer(emule_task *t, u32 q, u32 stat, i32 result) {
    if (t->query[q] != EMULE_QUERY_RUNNING) return;
    note(t, stat, result != 0);
    t->query[q] = result != 0 ? EMULE_QUERY_FAILED : EMULE_QUERY_ANSWERED;
    emule_task_note_sources(t);
    if (result == 0 && running(t)) cm_dispatch(&t->hdr.cm);
}

void on_peer(void *requester, i32 result, u8, u32, u32) {
    emule_task *t = task_of(requester);
    if (t) peer_answer(t, EMULE_Q_PEER, STAT_PEER, result);
}

void on_tracker(void *requester, i32 result, u8, u32, u32 passed) {
    emule_task *t = task_of(requester);
    if (!t) return;
    // Has to run before peer_answer, which moves the slot out of the running state. The stored
    // value is sent back with the next tracker query.
    if (result == 0 && t->query[EMULE_Q_TRACKER] == EMULE_QUERY_RUNNING) t->tracker_value = passed;
    peer_answer(t, EMULE_Q_TRACKER, STAT_TRACKER, result);
}

void on_partner_cdn(void *requester, i32 result, u8, u32, u32) {
    emule_task *t = task_of(requester);
    if (!t || t->query[EMULE_Q_PARTNER_CDN] != EMULE_QUERY_RUNNING) return;
    t->query[EMULE_Q_PARTNER_CDN] = result != 0 ? EMULE_QUERY_FAILED : EMULE_QUERY_ANSWERED;
}

// Sends one query unless it runs: state 1 when sent, 3 when it could not be.
// The answer may come before the send returns (a hub without a host).
template <class Send>
void send_once(u32 *state, Send send) {
    if (*state == EMULE_QUERY_RUNNING) return;
    *state = EMULE_QUERY_RUNNING;
    // Running is set before the call, so a callback that fires inside send() passes its state
    // test, and the outcome it stores survives a zero return.
    if (send() != 0) *state = EMULE_QUERY_FAILED;
}

} // namespace

// On success the caller receives a heap buffer holding the optional HTTP header followed by the
// encrypted message. On error the output stays null and the length 0.
i32 emule_hub_build_query(const char peer_id[16], const u8 ed2k_hash[16], u64 size,
                          bool with_http, u8 **out, u32 *length) {
    *out = nullptr;
    *length = 0;
    u8 msg[(u32)RES_QUERY_HEAD_SIZE + (u32)EMULE_HUB_BODY_BYTES + 16u] = {};
    u8 *p = msg;
    i32 room = (i32)sizeof msg;
    i32 rc = 0;
    auto u32v = [&](u32 v) {
        // After one failed write the remaining ones are skipped, and rc is tested once when all
        // fields are done.
        if (rc == 0) rc = kx_buf_put_u32(&p, &room, v);
    };
    auto bytes = [&](const void *d, u32 n) {
        if (rc == 0) rc = kx_buf_put_bytes(&p, &room, d, n);
    };
    u32v(RES_QUERY_VERSION_A);
    u32v(0); // sequence
    // The length is a constant and is not measured, so a change to the body fields below needs a
    // matching change to it.
    u32v(EMULE_HUB_BODY_BYTES);
    u32v(0);
    u16 zero = 0, command = EMULE_HUB_CMD_QUERY;
    if (rc == 0) rc = kx_buf_put_u16(&p, &room, zero);
    if (rc == 0) rc = kx_buf_put_u16(&p, &room, command);
    u32v(16);
    bytes(peer_id, 16);
    u32v(16);
    bytes(ed2k_hash, 16);
    if (rc == 0) rc = kx_buf_put_u64(&p, &room, size);
    u32v(1);
    u32v(0); // no optional block
    u32v(0);
    if (rc != 0) return rc;
    u32 msg_len = (u32)(p - msg);
    // Encryption comes before the HTTP header is built, because it may change msg_len and the
    // header is given the final length.
    if (res_query_encrypt(msg, &msg_len) != 0) return -1;
    char head[RES_QUERY_HTTP_HEAD_MAX];
    u32 head_len = 0;
    if (with_http) {
        head_len = sizeof head;
        rc = res_query_build_http_header(head, &head_len, msg_len, RES_QUERY_EMULE_HUB);
        if (rc != 0) return rc;
    }
    void *mem = nullptr;
    if (kx_malloc(head_len + msg_len, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    std::memcpy(mem, head, head_len);
    std::memcpy(static_cast<u8 *>(mem) + head_len, msg, msg_len);
    *out = static_cast<u8 *>(mem);
    *length = head_len + msg_len;
    return 0;
}

// The pointers set in out lead into data, so they are valid only as long as that buffer. An answer
// with result or found at 0 still parses successfully, with the remaining fields zeroed.
i32 emule_hub_parse_answer(const u8 *data, u32 length, emule_hub_answer *out) {
    std::memset(out, 0, sizeof *out);
    // The upper bound keeps the remaining length positive once it is stored as an i32.
    if (!data || length < ANSWER_SKIP || length > 0x7FFFFFFFu) return -1;
    cursor c{data + ANSWER_SKIP, (i32)(length - ANSWER_SKIP), 0};
    u16 command = 0;
    c.rc = kx_buf_get_u16(&c.pos, &c.left, &command);
    if (c.rc == 0) c.rc = kx_buf_get_u8(&c.pos, &c.left, &out->result);
    if (c.rc != 0) return -1;
    if (out->result == 0) return 0;
    out->found = get32(&c);
    if (c.rc != 0) return -1;
    if (out->found == 0) return 0;
    u32 len = 0;
    out->hub_hash = get_bytes(&c, &len);
    if (c.rc != 0 || len != HASH20) return -1;
    out->part_hashes = get_bytes(&c, &out->part_hash_bytes);
    // Part hashes are whole 16-byte entries.
    if (c.rc != 0 || out->part_hash_bytes % 16 != 0) return -1;
    // get_bytes returns a non-null pointer even for length 0, so an empty list is turned into null
    // here.
    if (out->part_hash_bytes == 0) out->part_hashes = nullptr;
    out->cid = get_bytes(&c, &len);
    if (c.rc != 0 || len != HASH20) return -1;
    out->gcid = get_bytes(&c, &len);
    if (c.rc != 0 || len != HASH20) return -1;
    for (u32 &w : out->words) w = get32(&c);
    return c.rc == 0 ? 0 : -1;
}

void emule_hub_query_send(emule_task *t) {
    u32 *state = &t->query[EMULE_Q_HUB];
    char peer_id[17] = {};
    if (kx_get_peer_id(peer_id, sizeof peer_id) != 0) {
        *state = EMULE_QUERY_FAILED;
        return;
    }
    u8 *msg = nullptr;
    u32 len = 0;
    if (emule_hub_build_query(peer_id, t->file.ed2k_hash, t->file.size, true, &msg, &len) != 0) {
        *state = EMULE_QUERY_FAILED;
        return;
    }
    *state = EMULE_QUERY_RUNNING;
    // Without a hub host the answer (a failure) comes before this returns.
    if (res_query_enqueue_emule(RES_QUERY_EMULE_HUB, 0, &msg, len, on_hub_answer,
                                &t->requester) != 0)
        *state = EMULE_QUERY_FAILED;
}

void emule_query_server_res(emule_task *t) {
    const u8 *cid = nullptr, *gcid = nullptr;
    u32 *state = &t->query[EMULE_Q_SERVER];
    // No query goes out without the ids: a zero content id names no file.
    if (!ids(t, &cid, &gcid) || *state == EMULE_QUERY_RUNNING) return;
    // Tested after the running check, so a call made while a query is under way does not use up
    // one of the allowed tries. A send that fails does use one.
    if (t->server_queries >= EMULE_MAX_SERVER_QUERIES) return;
    t->hdr.query_stats[STAT_SERVER] = now_ms();
    ++t->server_queries;
    send_once(state, [&] {
        return res_query_server_res_by_cid(&t->requester, on_server, cid, t->file.size, gcid,
                                           bonus_number(), t->server_queries);
    });
}

void emule_query_peer_res(emule_task *t) {
    const u8 *cid = nullptr, *gcid = nullptr;
    if (!ids(t, &cid, &gcid)) return;
    u64 size = t->file.size;
    void *req = &t->requester;
    send_once(&t->query[EMULE_Q_PEER], [&] {
        // Stamped inside the lambda, so a call that finds the query still running does not
        // overwrite its start time.
        t->hdr.query_stats[STAT_PEER] = now_ms();
        return res_query_peer_res(req, on_peer, cid, gcid, size, bonus_number(), PEER_QUERY_KIND);
    });
    send_once(&t->query[EMULE_Q_TRACKER], [&] {
        t->hdr.query_stats[STAT_TRACKER] = now_ms();
        return res_query_tracker(req, on_tracker, t->tracker_value, gcid, size);
    });
    send_once(&t->query[EMULE_Q_PARTNER_CDN], [&] {
        return res_query_partner_cdn_peer_res(req, on_partner_cdn, cid, gcid, size);
    });
}

void emule_queries_cancel(emule_task *t) {
    const struct {
        u32 q;
        u32 kind;
    } links[] = {{EMULE_Q_HUB, RES_QUERY_EMULE_HUB},
                 {EMULE_Q_SERVER, RES_QUERY_SERVER_HUB},
                 {EMULE_Q_PEER, RES_QUERY_PEER_HUB},
                 {EMULE_Q_TRACKER, RES_QUERY_TRACKER},
                 {EMULE_Q_PARTNER_CDN, RES_QUERY_PARTNER_CDN}};
    for (const auto &l : links) {
        // Whatever the state says, the client keeps nothing of this task.
        res_query_cancel(&t->requester, l.kind);
        // Answered and failed slots keep their outcome; only a running one goes back to none.
        if (t->query[l.q] == EMULE_QUERY_RUNNING) t->query[l.q] = EMULE_QUERY_NONE;
    }
}

void emule_queries_on_timer(emule_task *t) {
    if (!running(t) || !cm_global_res_room() || !p2sp_enabled()) return;
    // While the hub query runs without known ids, the two calls below return at their id check, so
    // this branch then only prevents a second hub query. After a failure, or an answer that named
    // no file, the timer falls through and asks the hub again.
    if (t->query[EMULE_Q_HUB] == EMULE_QUERY_RUNNING || t->file.ids_known) {
        if (cm_need_more_server_res(&t->hdr.cm, -1)) emule_query_server_res(t);
        if (cm_need_more_peer_res(&t->hdr.cm, -1)) emule_query_peer_res(t);
        return;
    }
    emule_hub_query_send(t);
}
