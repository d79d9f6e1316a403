/*
 * Finds download sources for a running P2SP task by asking a server hub, a peer hub, a tracker and
 * two CDN services. The server hub is asked first, by address or content id; its answer fills in
 * the file's size, ids and block hashes, and once both ids are known the other queries go out.
 * Successful answers lead to a dispatch over the connection manager, and two repeating timers per
 * task ask again while more sources are wanted. Each query's state word in the task record
 * prevents a second send while one runs. Starting the queries fills in the requester that
 * callbacks use to reach the task, so it must come first, and stopping them must precede the
 * release of the task.
 */
#include "engine/p2sp_query.h"

#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_codepage.h"
#include "base/kx_list.h"
#include "base/kx_msg.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/p2sp_task.h"
#include "engine/task_manager.h"
#include "engine/url.h"
#include "sources/connect_manager.h"
#include "sources/res_query.h"

namespace {

// The DETAIL values are bits ORed into failure_detail. SHUB, PHUB and TRACKER index both
// query_state and the statistics, so their order is tied to the array layout. In query_stats the
// first three words hold the tick of the last send per hub, then five words follow per hub: hub 0
// has words 3 to 7, hub 1 has 8 to 12, hub 2 has 13 to 17.
enum : u32 {
    DETAIL_PHUB_ANSWERED = 0x1000000,
    DETAIL_TRACKER_ANSWERED = 0x400000,
    DETAIL_SHUB_IDENTIFIED = 0x2000000,
    DETAIL_SHUB_FOUND = 0x8000000,
    SHUB = 0,
    PHUB = 1,
    TRACKER = 2,
    CDN_MANAGER = 0, // of cdn_query_state
    PARTNER_CDN = 1,
    SUFFIX_FIELD = 16,
    VARIANT_ROOM = 2048, // a converted address may grow
    STAT_FIRST_WORD = 3,
    STAT_WORDS = 5,
};

// CDN nodes come with an address but no peer id, so they are added under this placeholder of
// sixteen zeros.
const char k_no_peer_id[] = "0000000000000000";

// Tasks with a re-query timer pending: a timer's delivery finds its task here.
kx_list g_timed;
bool g_timed_ready = false;

// The cast holds only while hdr is the first member of p2sp_task and t really is a P2SP task.
p2sp_task *as_p2sp(task *t) {
    return reinterpret_cast<p2sp_task *>(t);
}

// The requester is embedded in the task record, so a callback may use it only while that record
// lives. A requester without a task gives null, and the callbacks then drop the answer.
p2sp_task *task_of(void *requester) {
    task_requester *r = static_cast<task_requester *>(requester);
    return r && r->t ? as_p2sp(r->t) : nullptr;
}

u32 now_ms() {
    u32 now = 0;
    kx_get_tick_ms(&now);
    return now;
}

// The queries carry the number in one byte, so a configured 300 is sent as 255 rather than
// wrapping to 44.
u8 bonus_number() {
    u32 n = kx_cfg_get_count("res_query._bonus_res_num", 20, nullptr);
    return n > 255 ? 255 : (u8)n;
}

u32 shub_retry_limit() {
    return kx_cfg_get_count("res_query.max_query_shub_retry_count", 2, nullptr);
}

void stamp(p2sp_task *p, u32 hub) {
    p->hdr.query_stats[hub] = now_ms();
}

void note(p2sp_task *p, u32 hub, bool failed) {
    p2sp_query_note_answer(p->hdr.query_stats, hub, now_ms(), failed);
}

// Once the data side has finished, stopped or failed, its status is no longer 101 and answers are
// discarded.
bool downloading(p2sp_task *p) {
    return dm_get_status(&p->dm) == DM_STATUS_RUNNING;
}

// Zero is ignored, so callers can pass the result of a send straight in.
void fail(p2sp_task *p, i32 error) {
    if (error != 0) task_set_failed(&p->hdr, error);
}

// ---- the timer registry ----

kx_list_node *timed_node(p2sp_task *p) {
    if (!g_timed_ready) return nullptr;
    for (kx_list_node *n = g_timed.head.next; n != &g_timed.head; n = n->next)
        if (n->item == p) return n;
    return nullptr;
}

// Initialises the list on demand, so a timer may start before the module's init has run. A task
// with both timers running is still listed once.
void track(p2sp_task *p) {
    if (!g_timed_ready) {
        kx_list_init(&g_timed);
        g_timed_ready = true;
    }
    if (!timed_node(p)) kx_list_push_back(&g_timed, p);
}

// The two timers share one list entry, so it goes only when both ids are zero.
void untrack_if_idle(p2sp_task *p) {
    if (p->shub_timer || p->peer_timer) return;
    kx_list_node *n = timed_node(p);
    if (n) kx_list_erase(&g_timed, n);
}

// A delivery carries only the timer's id, so the task is looked up by it. A timer that was
// cancelled in the meantime finds no match, and its late firing ends there without touching a
// task.
p2sp_task *task_of_timer(u32 id, bool shub) {
    if (!g_timed_ready || id == 0) return nullptr;
    for (kx_list_node *n = g_timed.head.next; n != &g_timed.head; n = n->next) {
        p2sp_task *p = static_cast<p2sp_task *>(n->item);
        if ((shub ? p->shub_timer : p->peer_timer) == id) return p;
    }
    return nullptr;
}

// The id must be cleared before the idle check, otherwise the task would still count as timed and
// its entry would stay in the list, pointing to a record that may later be freed.
void cancel_timer(p2sp_task *p, u32 *id) {
    if (*id) kx_timer_cancel(*id);
    *id = 0;
    untrack_if_idle(p);
}

i32 on_shub_timer(kx_dev_op *, i32 result, i16, u32, u32 id);
i32 on_peer_timer(kx_dev_op *, i32 result, i16, u32, u32 id);

// Starts a repeating re-query timer when none runs; a failure fails the task.
void start_timer(p2sp_task *p, bool shub) {
    // A nonzero id means the timer runs already, which lets every answer call this without
    // stacking timers.
    u32 *id = shub ? &p->shub_timer : &p->peer_timer;
    if (*id) return;
    i32 rc = kx_timer_start(shub ? on_shub_timer : on_peer_timer, -1, P2SP_REQUERY_MS, 0, 0, id);
    if (rc != 0) {
        *id = 0;
        fail(p, rc);
        return;
    }
    track(p);
}

// ---- server hub ----

void on_shub(void *requester, i32 result, const res_query_server_reply *rep);

i32 send_by_url(p2sp_task *p, const char *url) {
    const char *ref = dm_get_ref_url(&p->dm);
    // State and send time are set before the call because on_shub drops an answer unless the state
    // is running, and the response time is measured from the stamp. A failed send puts the state
    // back, so a later start or timer firing can try again.
    p->query_state[SHUB] = P2SP_QUERY_RUNNING;
    stamp(p, SHUB);
    // The answer may come before the call returns (a hub without a host).
    i32 rc = res_query_server_res_by_url(&p->requester, on_shub, url, kx_strlen(url), ref,
                                         kx_strlen(ref), bonus_number(), ++p->shub_counter);
    if (rc != 0) p->query_state[SHUB] = P2SP_QUERY_NONE;
    return rc;
}

// By content id, with the GCID as key when the task knows it.
i32 send_by_cid(p2sp_task *p, const u8 cid[20]) {
    u8 gcid[20];
    // Without a known GCID the query goes out with a null key. The state is set ahead of the call
    // for the same reason as in send_by_url.
    bool keyed = p->gcid_known && dm_get_gcid(&p->dm, gcid);
    p->query_state[SHUB] = P2SP_QUERY_RUNNING;
    stamp(p, SHUB);
    i32 rc = res_query_server_res_by_cid(&p->requester, on_shub, cid, dm_get_file_size(&p->dm),
                                         keyed ? gcid : nullptr, bonus_number(),
                                         ++p->shub_counter);
    if (rc != 0) p->query_state[SHUB] = P2SP_QUERY_NONE;
    return rc;
}

// The two buffers hold valid ids only when this returns true; on false one of them may be
// unfilled.
bool both_ids(p2sp_task *p, u8 cid[20], u8 gcid[20]) {
    return p->cid_known && p->gcid_known && dm_get_tcid(&p->dm, cid) && dm_get_gcid(&p->dm, gcid);
}

// Nothing found, or found without a GCID: another form of the address while
// there is one, else the lookup failed. True when a new query went out.
bool try_next_variant(p2sp_task *p) {
    // Other spellings of the address are pointless once the content id is known, and from state 4
    // on no form is left. The caller then records the lookup as failed and relies on the timer.
    if (p->cid_known || p->url_variant_state >= 4) return false;
    const char *url = dm_get_origin_url(&p->dm);
    if (!url[0]) {
        // True also covers a task that has just been failed, here or by a failed send below, so
        // that on_shub leaves it alone and starts no timer.
        fail(p, DT_ERR_GETTING_ORIGIN_URL);
        return true;
    }
    char variant[VARIANT_ROOM];
    if (p2sp_task_next_url_variant(&p->url_variant_state, url, variant, sizeof variant) != 0)
        return false;
    fail(p, send_by_url(p, variant));
    return true;
}

// A found answer with a GCID: the file's identity, its block hashes and more
// sources. Errors fail the task.
void take_identity(p2sp_task *p, const res_query_server_reply *rep) {
    task *t = &p->hdr;
    dm_note_hub_answer(&p->dm);
    p->shub_identified = 1;
    // The hub's size is taken once per task, and it does not replace a size the task already has;
    // on_shub has checked that the two agree. A size above the origin-only limit also opens the
    // task to other sources.
    if (rep->file_size && !p->shub_size) {
        p->shub_size = 1;
        if (!dm_get_file_size(&p->dm)) {
            i32 rc = dm_set_file_size(&p->dm, rep->file_size, nullptr);
            if (rc != 0) return fail(p, rc);
        }
        if (rep->file_size > P2SP_ORIGIN_ONLY_SIZE) p2sp_task_set_origin_only(t, 0);
    }
    p->hub_word = p->hub_report_word = rep->hub_word;
    if (rep->text && rep->text_len) {
        // A suffix that is no file name is not taken; the download goes on.
        char field[SUFFIX_FIELD] = {};
        // At most 15 bytes are copied into the zeroed 16-byte field, so the text stays terminated:
        // a 20-byte suffix is cut to 15.
        std::memcpy(field, rep->text, rep->text_len < SUFFIX_FIELD ? rep->text_len : SUFFIX_FIELD - 1);
        dm_set_file_suffix(&p->dm, field);
    }
    p->failure_detail |= DETAIL_SHUB_IDENTIFIED;
    t->hub_value = rep->passed_word;
    // A task restricted to its origin takes neither ids nor hashes and asks for no peers. Ids
    // already known are kept, so a later answer cannot replace them.
    if (!cm_is_origin_only(&t->cm)) {
        if (!p->cid_known && rep->cid) {
            dm_set_cid(&p->dm, rep->cid);
            p->cid_known = 1;
        }
        if (!p->gcid_known && rep->gcid) {
            dm_set_gcid(&p->dm, rep->gcid);
            p->gcid_known = 1;
        }
        // Each hash is 20 bytes, so 65 bytes count as 3 hashes and the rest is ignored. A table is
        // offered only while the data manager has none.
        if (rep->hash_bytes >= 20 && rep->file_size && !dm_has_block_hashes(&p->dm)) {
            // Hashes that do not fit the file are not taken; only a lack of
            // memory stops the task (the data manager says so itself).
            dm_set_block_hashes(&p->dm, rep->hub_word, rep->hashes, rep->hash_bytes / 20,
                                rep->block_size, rep->file_size);
        }
        u8 cid[20], gcid[20];
        // This is where the server hub's answer leads to the peer queries, as both ids may have
        // just become known. Queries already running are skipped by send_once, so repeated answers
        // do no harm.
        if (cm_global_res_room() && cm_need_more_peer_res(&t->cm, -1) && both_ids(p, cid, gcid)) {
            i32 rc = p2sp_task_start_peer_queries(t, cid, gcid, dm_get_file_size(&p->dm),
                                                  bonus_number());
            if (rc != 0) return fail(p, rc);
        }
    }
    // Runs for origin-only tasks too, since the size and the hub's answer may have changed what
    // can be scheduled.
    cm_dispatch(&t->cm);
}

void on_shub(void *requester, i32 result, const res_query_server_reply *rep) {
    p2sp_task *p = task_of(requester);
    if (!p) return;
    // This test comes before the running test so that a query whose task ended is marked stopped
    // and does not keep counting as running.
    if (!downloading(p)) {
        p->query_state[SHUB] = P2SP_QUERY_STOPPED;
        return;
    }
    // An answer to a query that was stopped or already settled is dropped here, before it can
    // touch statistics or ids.
    if (p->query_state[SHUB] != P2SP_QUERY_RUNNING) return;
    bool failed = result != 0 || !rep;
    note(p, P2SP_STAT_SHUB, failed);
    if (failed) {
        p->query_state[SHUB] = P2SP_QUERY_FAILED;
        return start_timer(p, true);
    }
    p->query_state[SHUB] = P2SP_QUERY_ANSWERED;
    if (rep->result) p->failure_detail |= DETAIL_SHUB_FOUND;
    // A file found without a GCID is treated like no file, because take_identity and the peer
    // queries build on that id. The data manager is told that the hub answered only once the
    // address forms are used up.
    if (!rep->result || !rep->gcid) {
        if (try_next_variant(p)) return;
        p->query_state[SHUB] = P2SP_QUERY_FAILED;
        dm_note_hub_answer(&p->dm);
        return start_timer(p, true);
    }
    // A task of 1000 bytes rejects an answer of 1001, and also one of 0. No timer is started on
    // this path, though one already running goes on.
    u64 have = dm_get_file_size(&p->dm);
    if (have && have != rep->file_size) {
        // Another file than the one the task has: nothing of it is used.
        p->query_state[SHUB] = P2SP_QUERY_FAILED;
        dm_note_hub_answer(&p->dm);
        return;
    }
    take_identity(p, rep);
    // The timer starts after success as well, so that more server sources can be asked for later.
    start_timer(p, true);
}

i32 on_shub_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -2) return 0;
    p2sp_task *p = task_of_timer(id, true);
    if (!p) return 0;
    task *t = &p->hdr;
    u32 limit = shub_retry_limit();
    // Done at every firing, even when no query follows: by the first re-query time the task may
    // use sources other than its origin.
    p2sp_task_set_origin_only(t, 0);
    // A query still under way is not doubled. At the limit the timer ends, but the answer may
    // start it again through on_shub; the next firing then cancels it, as the retry count is kept.
    if (p->query_state[SHUB] == P2SP_QUERY_RUNNING) {
        if (p->shub_retries >= limit) cancel_timer(p, &p->shub_timer);
        return 0;
    }
    // By content id with the default limit of 2, counting from 0, the first two firings send and
    // raise the count to 1 and 2, and the third cancels the timer.
    if (p->shub_retries >= limit) {
        cancel_timer(p, &p->shub_timer);
        return 0;
    }
    // A firing that is skipped because the task is not running or wants no more sources does not
    // use up a retry.
    if (t->state != TASK_STATE_RUNNING || !cm_global_res_room() ||
        !cm_need_more_server_res(&t->cm, -1))
        return 0;
    u8 cid[20];
    i32 rc;
    // The content id is preferred as soon as the data manager has one, even for a task created
    // from an address.
    if (dm_get_tcid(&p->dm, cid)) {
        rc = send_by_cid(p, cid);
    } else {
        const char *url = dm_get_origin_url(&p->dm);
        // Failures reach the task through fail; the timer callback itself still returns 0.
        if (!url[0]) return fail(p, DT_ERR_GETTING_ORIGIN_URL), 0;
        // By address every firing asks again: the count starts over.
        p->url_variant_state = 0;
        p->shub_retries = 0;
        rc = send_by_url(p, url);
    }
    if (rc != 0) return fail(p, rc), 0;
    p->shub_retries++;
    return 0;
}

// ---- peer hub, tracker, CDN manager, partner CDN ----

// Each answer first checks that the task still downloads: else the query
// counts as stopped and its answer is dropped.
bool answer_applies(p2sp_task *p, u32 *state) {
    if (downloading(p)) return true;
    *state = P2SP_QUERY_STOPPED;
    return false;
}

// Shared end of the peer hub and tracker queries. The hub number selects both the state word and
// the statistics, so it must mean the same in both arrays. The state is settled before the
// dispatch, and the timer is started after success and failure alike to keep asking.
void peer_answer(p2sp_task *p, u32 hub, i32 result, u32 detail, u32 *named) {
    u32 *state = &p->query_state[hub];
    if (!answer_applies(p, state)) return;
    note(p, hub, result != 0);
    if (result != 0) {
        *state = P2SP_QUERY_FAILED;
    } else {
        p->failure_detail |= detail;
        *named = 1;
        *state = P2SP_QUERY_ANSWERED;
        cm_dispatch(&p->hdr.cm);
    }
    start_timer(p, false);
}

void on_phub(void *requester, i32 result, u8, u32, u32) {
    p2sp_task *p = task_of(requester);
    if (p) peer_answer(p, PHUB, result, DETAIL_PHUB_ANSWERED, &p->phub_named);
}

void on_tracker(void *requester, i32 result, u8, u32, u32 passed) {
    p2sp_task *p = task_of(requester);
    if (!p) return;
    // The tracker's word is stored before the common handling and sent back with the next tracker
    // query. A failed answer leaves the earlier word in place.
    if (result == 0 && downloading(p)) p->tracker_passed = passed;
    peer_answer(p, TRACKER, result, DETAIL_TRACKER_ANSWERED, &p->tracker_named);
}

void on_partner_cdn(void *requester, i32 result, u8, u32, u32) {
    p2sp_task *p = task_of(requester);
    if (!p) return;
    // The statistics have room for the three hubs only, so the CDN queries keep a state but no
    // timings.
    u32 *state = &p->cdn_query_state[PARTNER_CDN];
    if (!answer_applies(p, state)) return;
    *state = result != 0 ? P2SP_QUERY_FAILED : P2SP_QUERY_ANSWERED;
    if (result == 0) cm_dispatch(&p->hdr.cm);
    start_timer(p, false);
}

// Once per CDN node, then once at the end.
void on_cdn_manager(i32 result, void *requester, u8, u32 end, const char *address, u32 port) {
    p2sp_task *p = task_of(requester);
    if (!p) return;
    u32 *state = &p->cdn_query_state[CDN_MANAGER];
    if (!answer_applies(p, state)) return;
    if (result != 0) {
        *state = P2SP_QUERY_FAILED;
        return start_timer(p, false);
    }
    // The state stays running while nodes arrive one by one, which keeps send_once from starting a
    // second query. Only the end call settles it and dispatches, so the nodes are scheduled
    // together.
    if (end) {
        *state = P2SP_QUERY_ANSWERED;
        cm_dispatch(&p->hdr.cm);
        return start_timer(p, false);
    }
    u32 ip = 0;
    u8 gcid[20];
    // A node with an unusable address or a port that does not fit 16 bits is skipped alone; the
    // query goes on with the next one.
    if (!address || port > 0xFFFF || kx_parse_ipv4(address, &ip) != 0) return;
    if (!p->gcid_known || !dm_get_gcid(&p->dm, gcid)) return;
    cm_add_cdn_res(&p->hdr.cm, -1, k_no_peer_id, gcid, dm_get_file_size(&p->dm), 0, ip,
                   (u16)port, 0, 0, CM_CLASS_CDN_MANAGER);
}

i32 on_peer_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -2) return 0;
    p2sp_task *p = task_of_timer(id, false);
    if (!p) return 0;
    task *t = &p->hdr;
    u8 cid[20], gcid[20];
    // Unlike the server hub's timer this one has no retry limit. It keeps firing until the queries
    // are stopped, and sends nothing while the task has enough peers or lacks an id.
    if (t->state != TASK_STATE_RUNNING || !cm_global_res_room() ||
        !cm_need_more_peer_res(&t->cm, -1) || !both_ids(p, cid, gcid))
        return 0;
    fail(p, p2sp_task_start_peer_queries(t, cid, gcid, dm_get_file_size(&p->dm), bonus_number()));
    return 0;
}

// Sends one query unless it runs already: the state is 1 while it is being
// sent and goes back to 0 when the send fails.
template <class Send>
i32 send_once(u32 *state, Send send) {
    // The state is set first because the answer may arrive inside send. After a successful send it
    // is left untouched, since that answer may already have changed it.
    if (*state == P2SP_QUERY_RUNNING) return 0;
    *state = P2SP_QUERY_RUNNING;
    i32 rc = send();
    if (rc != 0) *state = P2SP_QUERY_NONE;
    return rc;
}

// ---- the client's source callbacks ----

void on_server_res(void *requester, const char *url, u32 url_len, const char *referer,
                   u32 referer_len, u32 origin, u8 cls) {
    task_on_server_res(static_cast<task_requester *>(requester), url, url_len, referer,
                       referer_len, origin, cls);
}

void on_peer_res(void *requester, const char *peer_id, const u8 *gcid, u64 size, u8 capability,
                 u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 cls) {
    // The capability moves behind the ports here: the two callbacks take the same values in a
    // different order.
    task_on_peer_res(static_cast<task_requester *>(requester), peer_id, gcid, size, ip, tcp_port,
                     udp_port, capability, level, cls);
}

// ---- address forms ----

// Converts text with conv into out; true for a non-empty result that a query
// can carry.
bool convert(i32 (*conv)(const char *, u32, char *, u32 *), const char *text, char *out,
             u32 size) {
    // The length goes in as the room in out and comes back as the length of the result. A result
    // of RES_QUERY_URL_MAX bytes or more is refused although it fits the buffer.
    u32 len = size;
    if (conv(text, kx_strlen(text), out, &len) != 0 || len == 0) return false;
    return len < RES_QUERY_URL_MAX;
}

} // namespace

void p2sp_query_module_init() {
    if (!g_timed_ready) {
        kx_list_init(&g_timed);
        g_timed_ready = true;
    }
    res_query_set_callbacks(on_server_res, on_peer_res);
}

// The callbacks are removed first, so no further sources are delivered. Clearing the list does not
// cancel timers; a later firing finds no task and returns.
void p2sp_query_module_uninit() {
    res_query_set_callbacks(nullptr, nullptr);
    if (g_timed_ready) kx_list_clear(&g_timed);
    g_timed_ready = false;
}

// Records one answer's response time for a hub. Failures count in the average too, and a smallest
// value of 0 means none recorded yet.
void p2sp_query_note_answer(u32 *stats, u32 hub, u32 now, bool failed) {
    // The signed difference survives the wrap of the tick counter: sent at 0xFFFFFFF0 and answered
    // at 0x10 gives 32 ms. A negative difference counts as 0.
    i32 signed_elapsed = (i32)(now - stats[hub]);
    u32 elapsed = signed_elapsed < 0 ? 0 : (u32)signed_elapsed;
    u32 *w = stats + STAT_FIRST_WORD + hub * STAT_WORDS;
    u32 &largest = w[0], &smallest = w[1], &average = w[2], &answers = w[3], &failures = w[4];
    if (elapsed > largest) largest = elapsed;
    if (smallest == 0 || elapsed < smallest) smallest = elapsed;
    u64 before = (u64)answers + failures;
    // The old average is weighted by the answers before this one: 100 ms over 3 answers and a new
    // 200 ms give (200 + 300) / 4 = 125. The 64-bit product avoids overflow, and the count is
    // raised only afterwards.
    average = (u32)(((u64)elapsed + (u64)average * before) / (before + 1));
    (failed ? failures : answers)++;
}

i32 p2sp_task_start_queries(task *t) {
    p2sp_task *p = as_p2sp(t);
    if (p->query_state[SHUB] == P2SP_QUERY_RUNNING) return 0;
    p->requester = task_requester{t, -1};
    u32 type = p->creation_type;
    // A resumed task goes by address only while its content id is unknown; the remaining creation
    // types need the id and fail without one.
    if (type == P2SP_CREATE_URL || (type == P2SP_RESUME_URL && !p->cid_known)) {
        const char *url = dm_get_origin_url(&p->dm);
        if (!url[0]) {
            p->query_state[SHUB] = P2SP_QUERY_NONE;
            return DT_ERR_GETTING_ORIGIN_URL;
        }
        p->url_variant_state = 0;
        return send_by_url(p, url);
    }
    u8 cid[20], gcid[20];
    if (!dm_get_tcid(&p->dm, cid)) {
        p->query_state[SHUB] = P2SP_QUERY_NONE;
        return DT_ERR_GETTING_CID;
    }
    // The GCID is copied before the send, which may already deliver the answer. Peer queries that
    // the answer started are then skipped below by send_once.
    bool with_gcid = p->gcid_known && dm_get_gcid(&p->dm, gcid);
    i32 rc = send_by_cid(p, cid);
    if (rc != 0 || !with_gcid || p->creation_type == P2SP_CREATE_TCID) return rc;
    return p2sp_task_start_peer_queries(t, cid, gcid, dm_get_file_size(&p->dm), bonus_number());
}

i32 p2sp_task_start_peer_queries(task *t, const u8 cid[20], const u8 gcid[20], u64 size,
                                 u32 bonus) {
    p2sp_task *p = as_p2sp(t);
    void *req = &p->requester;
    u8 wanted = bonus > 255 ? 255 : (u8)bonus;
    i32 first = 0;
    // Keeps the first error while the remaining queries are still sent, so one failing service
    // does not hold back the others.
    auto keep = [&first](i32 rc) {
        if (first == 0) first = rc;
    };
    // The peer hub and the tracker may be asked again after an answer, which is what the peer
    // timer relies on. The two CDN queries below are not repeated once answered.
    keep(send_once(&p->query_state[PHUB], [&] {
        stamp(p, P2SP_STAT_PHUB);
        return res_query_peer_res(req, on_phub, cid, gcid, size, wanted, 4);
    }));
    keep(send_once(&p->query_state[TRACKER], [&] {
        stamp(p, P2SP_STAT_TRACKER);
        return res_query_tracker(req, on_tracker, p->tracker_passed, gcid, size);
    }));
    u32 *cdn = &p->cdn_query_state[CDN_MANAGER];
    if (p->from_cid_link && *cdn != P2SP_QUERY_ANSWERED && cm_need_more_cdn_res(&t->cm, -1) == 1)
        keep(send_once(cdn, [&] { return res_query_cdn(gcid, on_cdn_manager, req); }));
    u32 *partner = &p->cdn_query_state[PARTNER_CDN];
    if (*partner != P2SP_QUERY_ANSWERED)
        keep(send_once(partner, [&] {
            return res_query_partner_cdn_peer_res(req, on_partner_cdn, cid, gcid, size);
        }));
    return first;
}

void p2sp_task_stop_queries(task *t) {
    p2sp_task *p = as_p2sp(t);
    struct {
        u32 *state;
        u32 kind;
    } queries[] = {{&p->query_state[SHUB], RES_QUERY_SERVER_HUB},
                   {&p->query_state[PHUB], RES_QUERY_PEER_HUB},
                   {&p->query_state[TRACKER], RES_QUERY_TRACKER},
                   {&p->cdn_query_state[CDN_MANAGER], RES_QUERY_CDN_MANAGER},
                   {&p->cdn_query_state[PARTNER_CDN], RES_QUERY_PARTNER_CDN}};
    for (auto &q : queries) {
        // Whatever the state says, the client keeps nothing of this task.
        res_query_cancel(&p->requester, q.kind);
        // Only a running query becomes stopped; an answered or failed one keeps its outcome. With
        // both timers cancelled afterwards, the task also leaves the timer list.
        if (*q.state == P2SP_QUERY_RUNNING) *q.state = P2SP_QUERY_STOPPED;
    }
    cancel_timer(p, &p->shub_timer);
    cancel_timer(p, &p->peer_timer);
}

// A pending timer does not count, only a query that awaits its answer.
u32 p2sp_task_queries_running(task *t) {
    p2sp_task *p = as_p2sp(t);
    for (u32 state : p->query_state)
        if (state == P2SP_QUERY_RUNNING) return 1;
    for (u32 state : p->cdn_query_state)
        if (state == P2SP_QUERY_RUNNING) return 1;
    return 0;
}

// Gives the next spelling of an address and moves the state on. State 0 starts, 1 means the
// normalised form was given, 2 that Big5 to UTF-8 comes next, 3 that UTF-8 to GBK comes next; 4
// and 5 are the end. A GBK address that url_normalize returns 0 for gives its UTF-8 form first
// (state 2), then the Big5 reading (3), then the GBK conversion (4), as far as each conversion
// succeeds.
i32 p2sp_task_next_url_variant(u32 *state, const char *url, char *out, u32 size) {
    if (!state || !url || !out || size < RES_QUERY_URL_MAX) return -1;
    char normal[URL_TEXT_MAX];
    if (*state <= 1) {
        i32 rc = url_normalize(url, normal, sizeof normal);
        if (rc < 0) return DT_ERR_URL_NOAUTH_DECODE;
        // With a result of 0 there is no separate normalised form to try, so the same call goes on
        // to the encodings. The next call after state 1 normalises again, as only the state is
        // kept between calls.
        if (*state == 0 && rc != 0) {
            *state = 1;
            std::memcpy(out, normal, kx_strlen(normal) + 1);
            return 0;
        }
        // Plain ASCII reads the same in these encodings, so there is nothing to convert and the
        // search ends.
        switch (kx_detect_encoding(normal)) {
        case KX_ENCODING_ASCII:
            *state = 5;
            return -1;
        case KX_ENCODING_UTF8:
            if (convert(kx_utf8_to_gbk, normal, out, size)) {
                *state = 4;
                return 0;
            }
            *state = 5;
            return -1;
        case KX_ENCODING_GBK:
            *state = 2;
            // When this conversion fails, the same call falls through to the Big5 step instead of
            // reporting the end.
            if (convert(kx_gbk_to_utf8, normal, out, size)) return 0;
            break;
        default: // Big5: as the next form
            *state = 2;
            break;
        }
    } else if (*state <= 3) {
        if (url_normalize(url, normal, sizeof normal) < 0) return DT_ERR_URL_NOAUTH_DECODE;
    }
    // The state moves on before the conversion, so a failure continues with the last form below
    // and a success makes the next call start there.
    if (*state == 2) {
        *state = 3;
        if (convert(kx_big5_to_utf8, normal, out, size)) return 0;
    }
    if (*state == 3 && convert(kx_utf8_to_gbk, normal, out, size)) {
        *state = 4;
        return 0;
    }
    *state = 5;
    return -1;
}
