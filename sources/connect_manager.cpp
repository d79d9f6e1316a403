/*
 * Holds the server and peer sources of a task with their pipes, and decides at each step which
 * pipes to close and open. The add calls screen a source by settings and address keys and put it
 * on an idle list. cm_dispatch opens it: the source moves to used, its pipe to connecting and then
 * working, and after a failure the source goes to retry or discarded. CDN sources run beside this
 * on their own two lists, outside the pipe and source counts. Sub managers, addressed by file
 * index, repeat the same step. cm_module_init must run first, since new records read the settings.
 */
#include "sources/connect_manager.h"

#include <string>

#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/resource.h"
#include "engine/task_manager.h"
#include "engine/url.h"
#include "peer/p2p/p2p_pipe.h"
#include "peer/peer_resource.h"
#include "peer/p2p/ptl.h"
#include "sources/cm_ftp.h"
#include "sources/cm_global.h"
#include "sources/cm_http.h"
#include "sources/cm_settings.h"

namespace {

// Slot 0 serves HTTP and slot 1 FTP. Both are null until cm_register_server_kind fills them, so
// code that calls through a slot checks it first.
const cm_server_kind *g_server_kinds[2] = {};

// Null for a peer or an unknown type as well as for a kind not registered, which lets callers
// handle the three cases with one test.
const cm_server_kind *server_kind(i32 res_type) {
    if (res_type == RESOURCE_TYPE_HTTP) return g_server_kinds[0];
    if (res_type == RESOURCE_TYPE_FTP) return g_server_kinds[1];
    return nullptr;
}

// The map keys are numbers stored in the pointer itself, so the pointers are compared as values
// and not followed. Comparing instead of subtracting keeps the sign right for keys far apart.
i32 compare_u32_key(const void *a, const void *b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// File indexes are signed, hence the way back through intptr_t and i32: an index of -1 sorts
// before 0 instead of after every positive one.
i32 compare_index_key(const void *a, const void *b) {
    i32 x = (i32)reinterpret_cast<intptr_t>(a), y = (i32)reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Widens the key without sign, matching compare_u32_key: 0xFFFFFFFF stays the largest key on a
// 64-bit build too.
void *key_word(u32 key) {
    return reinterpret_cast<void *>((uintptr_t)key);
}

void *index_word(i32 index) {
    return reinterpret_cast<void *>((intptr_t)index);
}

// List items are untyped; the caller must know that the list holds resources. pipe_of is the
// counterpart for the pipe lists, and mixing the two would not be noticed by the compiler.
resource *res_of(kx_list_node *n) {
    return static_cast<resource *>(n->item);
}
data_pipe *pipe_of(kx_list_node *n) {
    return static_cast<data_pipe *>(n->item);
}

bool is_peer(const resource *res) {
    return res->type == RESOURCE_TYPE_PEER;
}

// The manager addressed by a file index: -1 the manager itself, else a sub manager.
connect_manager *target(connect_manager *cm, i32 file_index) {
    // A null manager and an unknown index both give null, so the public calls that take a file
    // index need one check for either case.
    if (!cm) return nullptr;
    if (file_index == -1) return cm;
    void *v = nullptr;
    kx_map_find(&cm->sub_managers, index_word(file_index), &v);
    return static_cast<connect_manager *>(v);
}

// The address with its scheme (what stands before the first ':') lowered.
std::string normalised(const char *text, u32 len) {
    // A null text becomes an empty string whatever its length says. The text need not end in a
    // zero, as the length decides.
    std::string s(text ? text : "", text ? len : 0);
    size_t colon = s.find(':');
    if (colon != std::string::npos)
        for (size_t i = 0; i < colon; i++)
            if (s[i] >= 'A' && s[i] <= 'Z') s[i] = (char)(s[i] - 'A' + 'a');
    return s;
}

// The server kind an address names by its scheme (0 for none we serve).
i32 scheme_type(const std::string &url) {
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return RESOURCE_TYPE_HTTP;
    if (url.rfind("ftp://", 0) == 0) return RESOURCE_TYPE_FTP;
    return 0;
}

// Tests for the node and not for the value: the dropped maps store a null value under each key, so
// a lookup by value could not tell a dropped key from an absent one. An absent key yields the
// set's nil node.
bool map_has(kx_map *m, u32 key) {
    void *v = nullptr;
    kx_set_node *node = nullptr;
    kx_map_find_node(m, key_word(key), &node);
    (void)v;
    return node != &m->set.nil;
}

// The value is the resource in the live maps and null in the dropped ones. The caller must handle
// a failed insert, since nothing is undone here.
i32 map_put(kx_map *m, u32 key, void *value) {
    kx_pair p = {key_word(key), value};
    return kx_map_insert(m, &p);
}

// An address with a scheme no kind serves passes this check if the general switches allow it; the
// callers reject it afterwards through scheme_type or make_server_res.
bool admit_server(connect_manager *cm, const std::string &url, u32 origin) {
    if (!cm_setting(CMS_ENABLE_SERVER_DOWNLOAD)) return false;
    // In origin-only mode a server address gets through only when the caller marks it as the
    // origin.
    if (cm->origin_only && !origin) return false;
    i32 type = scheme_type(url);
    if (type == RESOURCE_TYPE_HTTP && !cm_setting(CMS_ENABLE_HTTP_DOWNLOAD)) return false;
    // https addresses fall under the HTTP switch as well, because scheme_type gives both the same
    // type.
    if (type == RESOURCE_TYPE_FTP && !cm_setting(CMS_ENABLE_FTP_DOWNLOAD)) return false;
    return true;
}

// Peers need both general switches and a manager that is not limited to its origin. After that the
// kind of connection chosen from the capability byte has its own switch.
bool admit_peer(connect_manager *cm, u8 cap) {
    if (!cm_setting(CMS_ENABLE_PEER_DOWNLOAD) || cm->origin_only ||
        !cm_setting(CMS_ENABLE_P2P_DOWNLOAD))
        return false;
    // Kind 0 is refused whatever the settings say, while a kind that is not listed here has no
    // switch and is admitted.
    switch (ptl_choose_connect_kind(cap)) {
    case 0: return false;
    case 1: return cm_setting(CMS_ENABLE_P2P_SAME_NAT) != 0;
    case 3: return cm_setting(CMS_ENABLE_P2P_TCP) != 0;
    case 5: return cm_setting(CMS_ENABLE_P2P_UDT) != 0;
    case 7: return cm_setting(CMS_ENABLE_P2P_PUNCH_HOLE) != 0;
    case 9: return cm_setting(CMS_ENABLE_P2P_UDP_BROKER) != 0;
    case 11: return cm_setting(CMS_ENABLE_P2P_TCP_BROKER) != 0;
    default: return true;
    }
}

// The address-kind counter pair (admitted index; connected is +1) of a peer.
u32 address_stat(u8 cap) {
    // Two yes/no answers, whether the local address is a LAN one and whether the peer is behind
    // NAT, select one of four counter pairs. A local LAN address with a public peer gives the
    // LPRIV_PPUB pair.
    bool local_private = kx_is_lan_ip(kx_get_local_ip()) != 0;
    bool peer_private = cm_peer_cap_behind_nat(cap) != 0;
    if (local_private && peer_private) return CM_STAT_BOTH_PRIV_ADMITTED;
    if (local_private) return CM_STAT_LPRIV_PPUB_ADMITTED;
    if (peer_private) return CM_STAT_LPUB_PPRIV_ADMITTED;
    return CM_STAT_BOTH_PUB_ADMITTED;
}

u32 class_stat(u8 cls) {
    // Classes 0 to 2 have their own counters; 3 and everything above share the last one, so an
    // unexpected class cannot index outside the table.
    switch (cls) {
    case 0: return CM_STAT_CLASS0_ADMITTED;
    case 1: return CM_STAT_CLASS1_ADMITTED;
    case 2: return CM_STAT_CLASS2_ADMITTED;
    default: return CM_STAT_CLASS3_ADMITTED;
    }
}

// Admission (connected = 0) or first-connection (connected = 1) counters of a peer.
void count_peer(connect_manager *cm, u8 cap, u8 cls, u32 connected) {
    // Adding `connected` to an index works because the connected counter stands right after its
    // admitted one. Keep the pairs adjacent when counters are added to the enum.
    cm->stats[class_stat(cls) + connected]++;
    u32 a = address_stat(cap);
    cm->stats[a + connected]++;
    // A peer in the same NAT is counted here in addition to the both-private pair, so the two
    // figures overlap and must not be summed.
    if (a == CM_STAT_BOTH_PRIV_ADMITTED && cm_peer_cap_same_nat(cap))
        cm->stats[CM_STAT_SAME_NAT_ADMITTED + connected]++;
}

// Called on the first connection of a source. The cast relies on the generic resource header
// standing at the start of peer_resource.
void count_connected(connect_manager *cm, resource *res) {
    if (is_peer(res)) {
        peer_resource *p = reinterpret_cast<peer_resource *>(res);
        count_peer(cm, p->capability, p->source_kind, 1);
    } else {
        cm->stats[CM_STAT_SERVER_CONNECTED]++;
    }
}

// Keeps the highest number of CDN sources held at once; the figure does not fall when sources are
// given up. Call it after each push onto cdn_res.
void note_cdn_count(connect_manager *cm) {
    if (kx_list_size(&cm->cdn_res) > cm->stats[CM_STAT_CDN_TOP])
        cm->stats[CM_STAT_CDN_TOP] = kx_list_size(&cm->cdn_res);
}

// A linear search by pointer that returns the first match, or null. The returned node belongs to
// the list and is good for an erase or an insert position.
kx_list_node *find_node(kx_list *list, void *item) {
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next)
        if (n->item == item) return n;
    return nullptr;
}

// Refreshes pipe->speed through the code of its kind. A server pipe finds its kind through its
// resource; without a resource or a hook the old speed simply stays.
void pipe_update_speed(data_pipe *pipe) {
    if (pipe->type == PIPE_TYPE_PEER) {
        p2p_pipe_update_speed(reinterpret_cast<p2p_pipe *>(pipe));
        return;
    }
    const cm_server_kind *k = pipe->resource ? server_kind(pipe->resource->type) : nullptr;
    if (k && k->pipe_update_speed) k->pipe_update_speed(pipe);
}

// Destroys a pipe by its kind; nothing else is touched.
void destroy_pipe_by_kind(data_pipe *pipe) {
    // A server pipe is destroyed through the type of its resource, so the resource must still
    // exist at this point. That is why pipes are closed before sources wherever both go.
    if (pipe->type == PIPE_TYPE_PEER) {
        p2p_pipe_close(reinterpret_cast<p2p_pipe *>(pipe));
        return;
    }
    const cm_server_kind *k = pipe->resource ? server_kind(pipe->resource->type) : nullptr;
    if (k && k->pipe_destroy) k->pipe_destroy(pipe);
}

// Frees the source alone. Its list node, its key and the counts are the caller's business;
// cm_destroy_resource and destroy_cdn_resource wrap this call with the rest.
void destroy_res_by_kind(resource *res) {
    if (is_peer(res)) {
        peer_resource *p = reinterpret_cast<peer_resource *>(res);
        peer_resource_destroy(&p);
        return;
    }
    const cm_server_kind *k = server_kind(res->type);
    if (k && k->res_destroy) k->res_destroy(res);
}

// Moves the key of res from the live map of its kind to the dropped map.
void drop_key(connect_manager *cm, resource *res) {
    // The maps are picked by source type because server keys hash an address text and peer keys
    // hash id, ip and port; equal numbers in the two sets mean nothing.
    kx_map *live = is_peer(res) ? &cm->live_peer_keys : &cm->live_server_keys;
    kx_map *dropped = is_peer(res) ? &cm->dropped_peer_keys : &cm->dropped_server_keys;
    // Searched by value, since only the resource pointer is at hand and not its key; the cost
    // grows with the number of live sources. A source that has no key, such as a CDN peer, leaves
    // both maps unchanged.
    for (kx_set_node *n = live->set.nil.left; n != &live->set.nil; n = kx_set_next(&live->set, n)) {
        kx_pair *p = static_cast<kx_pair *>(n->element);
        if (p->value != res) continue;
        u32 key = (u32)reinterpret_cast<uintptr_t>(p->key);
        kx_map_erase_node(live, n);
        // While the key stays in the dropped map the add calls answer a new offer of the same
        // address as a duplicate. dropped_key_rule lifts this when the side has been slow for
        // long.
        map_put(dropped, key, nullptr);
        return;
    }
}

// A CDN resource is not counted in res_count.
void destroy_cdn_resource(connect_manager *cm, resource *res) {
    // The release and the key move come before the destruction because both still use the
    // resource. res_count and the global source count are left alone, as adding a CDN source did
    // not raise them.
    gcm_entry_release(&res->global_entry);
    drop_key(cm, res);
    destroy_res_by_kind(res);
}

// Creates a pipe through its kind and ties it to this manager, without counting it or putting it
// on a list. Ordinary and CDN pipes share this step and differ in the bookkeeping done by the
// callers.
data_pipe *create_pipe(connect_manager *cm, resource *res, i32 *rc) {
    data_pipe *pipe = nullptr;
    if (is_peer(res)) {
        p2p_pipe *pp = nullptr;
        *rc = p2p_pipe_create(cm, reinterpret_cast<peer_resource *>(res), &pp, nullptr);
        pipe = reinterpret_cast<data_pipe *>(pp);
    } else {
        const cm_server_kind *k = server_kind(res->type);
        *rc = k && k->pipe_create ? k->pipe_create(cm->owner_task, res, &pipe) : CM_ERR_REFUSED;
    }
    // Success without a pipe is turned into an error here, so a caller that sees 0 in *rc may use
    // the pipe without a further check.
    if (*rc == 0 && !pipe) *rc = CM_ERR_REFUSED;
    if (*rc != 0) return nullptr;
    // The pipe points into the manager's record, so the record must stay at its address and
    // outlive its pipes.
    pipe->dm = &cm->dm;
    pipe->start_tick = cm_now();
    return pipe;
}

// A kind without an open hook counts as a refusal, which sends the caller down its normal failure
// path.
i32 open_pipe_by_kind(data_pipe *pipe) {
    if (pipe->type == PIPE_TYPE_PEER) return p2p_pipe_open(reinterpret_cast<p2p_pipe *>(pipe));
    const cm_server_kind *k = server_kind(pipe->resource->type);
    return k && k->pipe_open ? k->pipe_open(pipe) : CM_ERR_REFUSED;
}

// The retry fields after a failure, from the resource's last error.
void set_retry(connect_manager *cm, resource *res) {
    u32 interval = cm_setting(CMS_PIPE_RETRY_INTERVAL);
    // A busy server waits longer each time, by count: with an interval of 10 the first three
    // failures wait 10, 20 and 30 seconds. It also gets three times the usual number of retries.
    if (res->last_error == CM_LAST_ERROR_SERVER_BUSY) {
        res->retry_count++;
        res->retry_wait_s = interval * res->retry_count;
        res->max_retries = 3 * cm_setting(CMS_MAX_RES_RETRY_TIMES);
    } else if (res->last_error == CM_LAST_ERROR_PEER_BUSY) {
        // A busy peer keeps a constant wait and its count is not raised; with the limit at the
        // largest u32 it goes back to the retry list however often this happens.
        res->retry_wait_s = interval;
        res->max_retries = 0xFFFFFFFFu;
    } else {
        res->retry_count++;
        // Other errors add one interval to whatever wait is already set. After a peer-busy wait of
        // 10 the next ordinary failure therefore waits 20, even if it is the first one counted.
        res->retry_wait_s += interval;
        res->max_retries = cm_setting(CMS_MAX_RES_RETRY_TIMES);
    }
    // Comes last on purpose: the origin has its own retry limit, which replaces the one chosen
    // above for any kind of error.
    if (res == cm->origin_res) res->max_retries = cm_setting(CMS_MAX_ORIGIN_RES_RETRY_TIMES);
}

// Puts res on the retry list R by its score: lower scores first, equal ones
// in arrival order, faster sources ahead.
void insert_retry(kx_list *retry, resource *res) {
    // The list is sorted by score, so its last entry holds the highest one and a new source starts
    // one above it. Without the bonus it would join at the end.
    u32 base = kx_list_size(retry) == 0 ? cm_setting(CMS_RETRY_RES_INIT_SCORE)
                                        : res_of(retry->head.prev)->retry_score + 1;
    u32 ratio = cm_setting(CMS_RETRY_RES_SCORE_RATIO);
    // With a last score of 100, a ratio of 1024 and a top speed of 5000, the base is 101 and the
    // bonus 4, giving 97. The source passes entries with scores above 97. A zero ratio means no
    // bonus, and a bonus above the base stops at 0.
    u32 bonus = ratio ? res->max_speed / ratio : 0;
    res->retry_score = bonus < base ? base - bonus : 0;
    kx_list_node *at = retry->head.next;
    // Using <= puts the newcomer behind entries with the same score, which keeps arrival order
    // among equals.
    while (at != &retry->head && res_of(at)->retry_score <= res->retry_score)
        at = at->next;
    kx_list_insert(retry, res, at);
}

// Pointers to one half of a manager, server or peer, so that the step can be written once for
// both. It copies no lists or speeds: what reap or measure writes through it lands in the manager.
struct side {
    kx_list *idle, *used, *slow, *retry, *discarded, *connecting, *working;
    u32 *speed, *top, *slow_steps;
    kx_map *dropped;
    bool peer;
};

// The values are matched to the members of `side` by position, and many share a type. A swapped
// pair would compile and send sources to the wrong list.
side server_side(connect_manager *cm) {
    return {&cm->idle_server_res,        &cm->used_server_res,       &cm->slow_server_res,
            &cm->retry_server_res,       &cm->discarded_server_res,  &cm->connecting_server_pipes,
            &cm->working_server_pipes,   &cm->server_speed,          &cm->top_server_speed,
            &cm->slow_server_steps,      &cm->dropped_server_keys,   false};
}

// Must name the peer counterpart of each entry in server_side, in the same order.
side peer_side(connect_manager *cm) {
    return {&cm->idle_peer_res,      &cm->used_peer_res,      &cm->slow_peer_res,
            &cm->retry_peer_res,     &cm->discarded_peer_res, &cm->connecting_peer_pipes,
            &cm->working_peer_pipes, &cm->peer_speed,         &cm->top_peer_speed,
            &cm->slow_peer_steps,    &cm->dropped_peer_keys,  true};
}

// Closes pipes that failed or whose source is abandoned, then files the source. It must run before
// promote, which takes any connecting pipe that left the CONNECTING state as connected, a failed
// one included.
void reap(connect_manager *cm, const side &s, kx_list *pipes, bool connecting) {
    kx_list_node *n = pipes->head.next;
    while (n != &pipes->head) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        // Both the next node and the resource are fetched before the erase and the close, because
        // the node and the pipe are gone afterwards.
        resource *res = p->resource;
        if (p->state != CM_PIPE_FAILED && !(res && res->use_state == RESOURCE_STATE_ABANDONED)) {
            n = next;
            continue;
        }
        kx_list_erase(pipes, n);
        // cm_close_pipe lowers the pipe counts but not connecting_count, so this is done here, and
        // just for pipes taken from the connecting list.
        if (connecting && res && res->connecting_count) res->connecting_count--;
        cm_close_pipe(cm, p);
        n = next;
        if (!res) continue;
        if (res->use_state == RESOURCE_STATE_ABANDONED) {
            // An abandoned source leaves the used list with its last pipe and gets no retry. Until
            // then it stays there, and its remaining pipes are closed as they are met.
            if (res->pipe_count == 0) cm_move_res(s.used, s.discarded, res);
            continue;
        }
        // Judged with the count before this failure, as set_retry runs further down. With a limit
        // of 3, sources that failed 0, 1 or 2 times go to retry; one already at 3 is discarded. A
        // source with other pipes left stays on the used list.
        if (res->pipe_count == 0 && res->retry_count < res->max_retries) {
            kx_list_node *u = find_node(s.used, res);
            if (u) {
                // cm_move_res is not used here because the retry list is ordered by score and a
                // plain append would break that order.
                kx_list_erase(s.used, u);
                insert_retry(s.retry, res);
            }
        } else if (res->pipe_count == 0) {
            cm_move_res(s.used, s.discarded, res);
        }
        set_retry(cm, res);
        // cm_open_from_list measures the retry wait from this tick.
        res->fail_tick = cm_now();
    }
}

// The source answers again: its failures start counting from zero.
void clear_retry(resource *res) {
    res->retry_count = 0;
    res->retry_wait_s = 0;
}

// Brings the two pipe lists in line with the pipe states: pipes that got through move to working,
// and working pipes that are connecting again move back. Expects reap to have removed the failed
// ones and each moved pipe to have a resource.
void promote(connect_manager *cm, const side &s) {
    kx_list_node *n = s.connecting->head.next;
    while (n != &s.connecting->head) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        if (p->state != CM_PIPE_CONNECTING) {
            resource *res = p->resource;
            kx_list_erase(s.connecting, n);
            // Counts a source once, on its first connection: setting the state to CONNECTED below
            // makes this false for its later pipes. A source that failed before is not counted
            // either.
            if (res->retry_count == 0 && res->use_state == RESOURCE_STATE_NEW)
                count_connected(cm, res);
            res->use_state = RESOURCE_STATE_CONNECTED;
            // A server pipe leaves connecting once its socket is up, before the
            // server has answered: its failures stay counted until data flows
            // (see measure), or a server answering every request with an error
            // would be retried without end.
            if (s.peer) clear_retry(res);
            kx_list_push_back(s.working, p);
            if (res->connecting_count) res->connecting_count--;
            // With global balancing in force for this manager, a pipe needs an entry there from
            // the moment it works; cm_close_pipe releases it.
            if (gcm_is_strategy_on() && cm->global_mode != 0) gcm_add_pipe_entry(cm, p);
        }
        n = next;
    }
    n = s.working->head.next;
    while (n != &s.working->head) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        if (p->state == CM_PIPE_CONNECTING) {
            // A working pipe that reconnects takes up connecting room again, so it is moved and
            // counted back. Otherwise the budget would allow too many attempts at once.
            kx_list_erase(s.working, n);
            kx_list_push_back(s.connecting, p);
            p->resource->connecting_count++;
        }
        n = next;
    }
}

// The speed a connected pipe that does not yet receive is expected to reach.
u32 expected_speed(data_pipe *p, u32 now) {
    u32 span = cm_setting(CMS_CHOKE_RES_SPEED_SPAN);
    u32 time_span = cm_setting(CMS_CHOKE_RES_TIME_SPAN);
    u32 elapsed = cm_pipe_age(p, now);
    u32 start;
    // A peer that still chokes us has shown no speed of its own, so its level decides: below the
    // standard it is credited one span during the first time span and then nothing; otherwise it
    // starts from the fixed excellent speed.
    if (p->type == PIPE_TYPE_PEER && !p2p_pipe_is_unchoked(reinterpret_cast<p2p_pipe *>(p))) {
        u8 level = peer_resource_get_level(reinterpret_cast<peer_resource *>(p->resource));
        if (level < cm_setting(CMS_CHOKE_RES_LEVEL_STANDARD)) return elapsed < time_span ? span : 0;
        start = cm_setting(CMS_EXCELLENT_CHOKE_RES_SPEED);
    } else {
        // The pipe's top speed is rounded down to whole spans: 5000 with a span of 1024 becomes
        // 4096. A zero span leaves it as it is and avoids the division.
        start = span ? p->max_speed / span * span : p->max_speed;
    }
    // The expectation falls by one span per full time span: from 4096, with two and a half time
    // spans elapsed, 2048 is taken off and 2048 remains. The product is 64 bits wide, so a long
    // wait ends at 0 instead of wrapping.
    u64 decay = (u64)span * (time_span ? elapsed / time_span : 0);
    return decay >= start ? 0 : (u32)(start - decay);
}

// Refreshes the working pipes of one side and stores their sum as the side's speed. Real and
// expected speed are kept apart: the sum takes real speed, while effective_speed also covers
// connected pipes that receive nothing yet.
void measure(const side &s) {
    u32 now = cm_now();
    u64 sum = 0;
    for (kx_list_node *n = s.working->head.next; n != &s.working->head; n = n->next) {
        data_pipe *p = pipe_of(n);
        if (p->state == CM_PIPE_DOWNLOADING) {
            pipe_update_speed(p);
            p->effective_speed = p->speed;
            // Data has arrived, so the server did answer; this is where its failure count and wait
            // go back to zero, later than for peers.
            if (!s.peer && p->speed > 0 && p->resource) clear_retry(p->resource);
        } else if (p->state == CM_PIPE_CONNECTED) {
            p->effective_speed = expected_speed(p, now);
            p->speed = 0;
        }
        // The peak goes from pipe to resource while the pipe lives, since retry scores and the
        // choice of servers for extra pipes read the resource's value.
        if (p->speed > p->max_speed) p->max_speed = p->speed;
        if (p->resource && p->max_speed > p->resource->max_speed)
            p->resource->max_speed = p->max_speed;
        // Summed in 64 bits and capped at the largest u32 on storing, so a very high total cannot
        // wrap round to a small one.
        sum += p->speed;
    }
    *s.speed = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)sum;
}

// Destroyed sources may come back once the side has been slow for long.
void dropped_key_rule(connect_manager *cm, const side &s) {
    if (*s.speed > *s.top) *s.top = *s.speed;
    // A side is slow when its speed times the ratio is below its peak. With a peak of 1000 and a
    // ratio of 10, a speed of 100 is still fine and 99 is slow. A side that has had no speed yet
    // gives 0 >= 0 and is not counted as slow.
    if ((u64)cm_setting(CMS_CLEAR_HASH_MAP_SPEED_RATIO) * *s.speed >= *s.top) {
        *s.slow_steps = 0;
        return;
    }
    // The slow steps must follow one another, since a good step resets the count. With a limit of
    // 3 the fourth slow step in a row gets past this line.
    if (++*s.slow_steps <= cm_setting(CMS_CLEAR_HASH_MAP_TICKS)) return;
    kx_map_clear(s.dropped);
    *s.slow_steps = 0;
    // Besides forgetting the dropped keys, the side tries some of its discarded sources again,
    // provided the manager holds few sources.
    if (cm->res_count < cm_setting(CMS_DISCARD_RES_USE_LIMIT))
        cm_open_from_list(cm, s.discarded, cm_setting(CMS_DISCARD_RES_MAX_USE_NUM), s.peer, false);
}

// Discarded sources are kept until the owner's callback agrees to their release; without a
// callback they stay until cm_uninit. The origin is skipped because origin_res still refers to it.
void release_discarded(connect_manager *cm, kx_list *discarded) {
    kx_list_node *n = discarded->head.next;
    while (n != &discarded->head) {
        kx_list_node *next = n->next;
        resource *res = res_of(n);
        if (res != cm->origin_res && cm->may_release && cm->may_release(cm->owner_task, res)) {
            kx_list_erase(discarded, n);
            cm_destroy_resource(cm, res);
        }
        n = next;
    }
}

// Subtraction that stops at 0. Limits can be lowered below what is already in use, and a plain
// unsigned difference would then turn into a huge budget.
u32 sub(u32 limit, u32 used) {
    return limit > used ? limit - used : 0;
}

u32 least(u32 a, u32 b) {
    return a < b ? a : b;
}

// The smallest of four rooms: all pipes, connecting pipes of this side, pipes of this side, and
// connecting pipes of both sides. Rooms of 5, 3, 8 and 2 give a budget of 2.
u32 side_budget(connect_manager *cm, bool peer) {
    u32 max_pipes = cm_setting(CMS_MAX_PIPE_NUM);
    u32 conn_server = kx_list_size(&cm->connecting_server_pipes);
    u32 conn_peer = kx_list_size(&cm->connecting_peer_pipes);
    u32 conn = peer ? conn_peer : conn_server;
    u32 work = kx_list_size(peer ? &cm->working_peer_pipes : &cm->working_server_pipes);
    u32 max_conn_side = cm_setting(peer ? CMS_MAX_CONNECTING_PEER_PIPE_NUM
                                        : CMS_MAX_CONNECTING_SERVER_PIPE_NUM);
    u32 max_side = cm_setting(peer ? CMS_MAX_PEER_PIPE_NUM : CMS_MAX_SERVER_PIPE_NUM);
    u32 max_conn = cm_setting(CMS_MAX_CONNECTING_NUM);
    if (cm->pipe_count >= max_pipes || conn > max_conn_side || conn_server + conn_peer > max_conn)
        return 0;
    u32 b = sub(max_pipes, cm->pipe_count);
    b = least(b, sub(max_conn_side, conn));
    // Pipes still connecting count against the side's limit together with the working ones, as
    // they are expected to become working.
    b = least(b, sub(max_side, work + conn));
    b = least(b, sub(max_conn, conn_server + conn_peer));
    return b;
}

// A busy server may take another pipe.
bool may_add_pipe(resource *res, data_pipe *p) {
    // The limit is per source within this manager and counts its connecting pipes too.
    if (res->pipe_count >= cm_setting(CMS_MAX_PIPE_NUM_EACH_SERVER)) return false;
    // One attempt at a time per server. As cm_open_pipe raises this count, a server with several
    // working pipes gets at most one new pipe in a single walk of open_servers.
    if (res->connecting_count > 0) return false;
    // A server that gives nothing now and has not reached 1024 before is not worth a second pipe.
    if (p->speed == 0 && res->max_speed < 1024) return false;
    const cm_server_kind *k = server_kind(res->type);
    // A second pipe helps when it can fetch another part of the file, so the server must accept
    // ranges; a kind that cannot tell is taken as not accepting them.
    if (!k || !k->res_accepts_ranges || !k->res_accepts_ranges(res)) return false;
    return true;
}

// Spends the server budget in order of promise: idle sources, further pipes to working servers,
// slow sources, then retries. Each stage gets what the earlier ones left.
void open_servers(connect_manager *cm) {
    u32 budget = cm_server_pipe_budget(cm);
    if (budget == 0) return;
    u32 ok = cm_open_from_list(cm, &cm->idle_server_res, budget, false, false);
    u32 left = budget - ok;
    // Stops if some budget is left but more idle sources than that remain. With a budget of 5 and
    // 3 opened, 2 are left; 3 idle sources end the step here and the next step tries them first.
    if (ok < budget && left < kx_list_size(&cm->idle_server_res) + kx_list_size(&cm->idle_peer_res))
        return;
    for (kx_list_node *n = cm->working_server_pipes.head.next;
         left > 0 && n != &cm->working_server_pipes.head; n = n->next) {
        data_pipe *p = pipe_of(n);
        resource *res = p->resource;
        if (!res || !may_add_pipe(res, p)) continue;
        // The new pipe goes to the connecting list, so the working list being walked does not
        // change. The source is already on the used list and needs no move.
        if (cm_open_pipe(cm, res) == 0) left--;
    }
    // With nothing left this and the next call take no source, which is why a fully spent budget
    // needs no early return.
    left -= cm_open_from_list(cm, &cm->slow_server_res, left, false, false);
    cm_open_from_list(cm, &cm->retry_server_res, left, false, false);
}

// Follows open_servers without the stage of extra pipes, so a peer gets no second pipe from here.
// The budget is computed afresh and thus sees what the other side has just opened.
void open_peers(connect_manager *cm) {
    if (cm->origin_only) return;
    u32 budget = cm_peer_pipe_budget(cm);
    if (budget == 0) return;
    u32 ok = cm_open_from_list(cm, &cm->idle_peer_res, budget, true, false);
    u32 left = budget - ok;
    if (ok < budget && left < kx_list_size(&cm->idle_server_res) + kx_list_size(&cm->idle_peer_res))
        return;
    left -= cm_open_from_list(cm, &cm->slow_peer_res, left, true, false);
    // The last argument makes a peer sit out its retry wait before it is opened again.
    cm_open_from_list(cm, &cm->retry_peer_res, left, true, true);
}

// The CDN counterpart of cm_open_pipe. The pipe raises the source's count but not the manager's or
// the global one, so CDN pipes use none of the ordinary budget.
i32 open_cdn_pipe(connect_manager *cm, resource *res) {
    i32 rc = 0;
    data_pipe *p = create_pipe(cm, res, &rc);
    if (rc != 0) {
        cm->stats[CM_STAT_CDN_FAILURES]++;
        return rc;
    }
    res->pipe_count++;
    rc = open_pipe_by_kind(p);
    if (rc != 0) {
        cm->stats[CM_STAT_CDN_FAILURES]++;
        // Destroyed directly and not through cm_close_pipe, which would lower counts that were not
        // raised here.
        destroy_pipe_by_kind(p);
        res->pipe_count--;
        return rc;
    }
    kx_list_push_back(&cm->cdn_pipes, p);
    return 0;
}

// Off cellular a CDN source gets one pipe at a time, and among peers just the partner class
// qualifies, unless it refused the handshake. On cellular only HTTP sources qualify, with up to
// three pipes.
bool wants_cdn_pipe(resource *res) {
    if (!cm_is_cellular()) {
        if (res->pipe_count != 0) return false;
        if (!is_peer(res)) return true;
        return peer_resource_get_source_kind(res) == CM_CLASS_PARTNER_CDN &&
               res->last_error != CM_LAST_ERROR_PEER_REFUSED_HS;
    }
    return res->type == RESOURCE_TYPE_HTTP && res->pipe_count < 3;
}

// Looks after the CDN pipes first and the sources second, so a source whose last pipe failed in
// this step can be given up or reopened at once.
void cdn_step(connect_manager *cm) {
    kx_list_node *n = cm->cdn_pipes.head.next;
    while (n != &cm->cdn_pipes.head) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        resource *res = p->resource;
        if (p->state == CM_PIPE_DOWNLOADING) {
            pipe_update_speed(p);
            // CDN sources are counted as connected when data flows, not when the socket is up. The
            // state change keeps this to one count per source.
            if (res->retry_count == 0 && res->use_state == RESOURCE_STATE_NEW) {
                count_connected(cm, res);
                res->use_state = RESOURCE_STATE_CONNECTED;
            }
        } else {
            p->speed = 0;
        }
        if (p->state == CM_PIPE_FAILED) {
            cm->stats[CM_STAT_CDN_FAILURES]++;
            // Failures are counted on the source and not on the pipe, which is gone after this
            // block; the second loop compares the count with the limit.
            res->retry_count++;
            kx_list_erase(&cm->cdn_pipes, n);
            destroy_pipe_by_kind(p);
            if (res->pipe_count) res->pipe_count--;
        }
        n = next;
    }
    // A CDN source that keeps failing is given up like any other source
    // instead of being reopened at every step.
    u32 max_failures = cm_setting(CMS_MAX_RES_RETRY_TIMES);
    n = cm->cdn_res.head.next;
    while (n != &cm->cdn_res.head) {
        kx_list_node *next = n->next;
        resource *res = res_of(n);
        // A source is given up only once it has no pipe left, because its pipes still point to it.
        // On cellular one failing pipe of three therefore does not end it while the others run.
        if (res->pipe_count == 0 && res->retry_count >= max_failures) {
            kx_list_erase(&cm->cdn_res, n);
            destroy_cdn_resource(cm, res);
        } else if (wants_cdn_pipe(res) &&
                   !(is_peer(res) &&
                     peer_resource_get_source_kind(res) == CM_CLASS_CDN_MANAGER)) {
            // At most one pipe per source and step, so an HTTP source on cellular reaches its
            // three pipes over several steps.
            open_cdn_pipe(cm, res);
        }
        n = next;
    }
}

void idle_check(connect_manager *cm) {
    // An idle step has no speed, no idle sources to try and no pipes that merely wait for buffers.
    // top_cdn_speed is a peak, so a manager whose CDN pipes have once delivered does not become
    // idle through this rule.
    if (cm->server_speed + cm->peer_speed == 0 && cm->top_cdn_speed == 0 &&
        kx_list_size(&cm->idle_server_res) == 0 && kx_list_size(&cm->idle_peer_res) == 0 &&
        cm->all_waiting == 0)
        cm->idle_ticks++;
    else
        cm->idle_ticks = 0;
    // With a limit of 10 the eleventh idle step in a row sets the flag. Later activity resets the
    // ticks but not the flag; cm_clear_idle does that.
    if (cm->idle_ticks > cm_setting(CMS_STATUS_IDLE_TICKS)) cm->idle = 1;
}

// Brings a record, even raw memory, to its starting state. It frees nothing, so it must not run on
// a manager in use. The order matters: zero first, then the lists and maps that need set-up, then
// values from the settings.
void init_record(connect_manager *cm, task *t, cm_may_release_fn may_release, u32 kind,
                 i32 file_index, void *context, const dm_interface_ops *ops) {
    *cm = connect_manager{};
    cm->owner_task = t;
    kx_list *lists[] = {&cm->idle_server_res,         &cm->idle_peer_res,
                        &cm->used_server_res,         &cm->used_peer_res,
                        &cm->slow_server_res,         &cm->slow_peer_res,
                        &cm->retry_server_res,        &cm->retry_peer_res,
                        &cm->discarded_server_res,    &cm->discarded_peer_res,
                        &cm->connecting_server_pipes, &cm->connecting_peer_pipes,
                        &cm->working_server_pipes,    &cm->working_peer_pipes,
                        &cm->cdn_res,                 &cm->cdn_pipes};
    // The lists are circular with the head inside the record, so a zeroed head is not an empty
    // list. A list added to the record has to be added here as well.
    for (kx_list *l : lists)
        kx_list_init(l);
    kx_map_init(&cm->live_server_keys, compare_u32_key);
    kx_map_init(&cm->live_peer_keys, compare_u32_key);
    kx_map_init(&cm->dropped_server_keys, compare_u32_key);
    kx_map_init(&cm->dropped_peer_keys, compare_u32_key);
    kx_map_init(&cm->sub_managers, compare_index_key);
    // Both needs start at 1 so that sources are asked for before the first step has looked at the
    // lists.
    cm->need_server_res = 1;
    cm->need_peer_res = 1;
    cm->origin_only = cm_setting(CMS_IS_ONLY_USING_ORIGIN_SERVER);
    cm->start_tick = cm_now();
    cm->may_release = may_release;
    dm_interface_init(&cm->dm, kind, file_index, context, ops);
    // Comes last, when the record is complete, because from here on the global balancing knows the
    // manager. It must be removed there before its memory is freed.
    gcm_add_manager(cm);
}

// Each pipe is taken off its list before it is closed, as cm_close_pipe does not touch the lists.
void close_all(connect_manager *cm, kx_list *pipes) {
    void *item = nullptr;
    while (kx_list_size(pipes) > 0 && kx_list_pop_front(pipes, &item) == 0)
        cm_close_pipe(cm, static_cast<data_pipe *>(item));
}

// For lists whose sources have no pipes left. Each destroyed source moves its key to the dropped
// map, so the maps must still be usable at this time.
void destroy_all(connect_manager *cm, kx_list *list) {
    void *item = nullptr;
    while (kx_list_size(list) > 0 && kx_list_pop_front(list, &item) == 0)
        cm_destroy_resource(cm, static_cast<resource *>(item));
}

// Adds a figure of the manager and of its sub managers at any depth. `of` gives the value of one
// record and must not include sub managers itself, or they would count twice.
u32 sum_over(connect_manager *cm, u32 (*of)(connect_manager *)) {
    u32 total = of(cm);
    for (kx_set_node *n = cm->sub_managers.set.nil.left; n != &cm->sub_managers.set.nil;
         n = kx_set_next(&cm->sub_managers.set, n))
        total += sum_over(static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value),
                          of);
    return total;
}

// A lighter variant of measure for speed queries between steps: it leaves effective_speed, the
// source's peak and the retry fields alone.
u32 side_speed(kx_list *working) {
    u64 sum = 0;
    for (kx_list_node *n = working->head.next; n != &working->head; n = n->next) {
        data_pipe *p = pipe_of(n);
        if (p->state == CM_PIPE_DOWNLOADING) {
            pipe_update_speed(p);
        } else {
            p->speed = 0;
        }
        if (p->speed > p->max_speed) p->max_speed = p->speed;
        sum += p->speed;
    }
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)sum;
}

// An empty list gives true and adds nothing to the count, so the caller has to check the count
// before it reads the answer as "all wait".
bool all_wait(kx_list *working, u32 *count) {
    bool all = true;
    for (kx_list_node *n = working->head.next; n != &working->head; n = n->next) {
        data_pipe *p = pipe_of(n);
        (*count)++;
        if (p->state != CM_PIPE_DOWNLOADING || !p->waiting_buffer) all = false;
    }
    return all;
}

// Moves everything except `keep` to discarded; a null keep moves the whole list. Nothing is freed
// here, as that is left to release_discarded.
void discard_others(kx_list *list, kx_list *discarded, resource *keep) {
    kx_list_node *n = list->head.next;
    while (n != &list->head) {
        kx_list_node *next = n->next;
        if (res_of(n) != keep) {
            kx_list_push_back(discarded, res_of(n));
            kx_list_erase(list, n);
        }
        n = next;
    }
}

// With a null keep each pipe is closed, which is how the peer side uses it. `connecting` must be
// true for the connecting lists so that the source's connecting_count goes down with the pipe.
void close_pipes_not_on(connect_manager *cm, kx_list *pipes, resource *keep, bool connecting) {
    kx_list_node *n = pipes->head.next;
    while (n != &pipes->head) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        if (!keep || p->resource != keep) {
            if (connecting && p->resource && p->resource->connecting_count)
                p->resource->connecting_count--;
            kx_list_erase(pipes, n);
            cm_close_pipe(cm, p);
        }
        n = next;
    }
}

} // namespace

// ---- registration of server kinds ----

void cm_register_server_kind(i32 res_type, const cm_server_kind *kind) {
    // The pointer is stored, not the table behind it, so the table must live as long as it is
    // registered. Other types are ignored.
    if (res_type == RESOURCE_TYPE_HTTP) g_server_kinds[0] = kind;
    if (res_type == RESOURCE_TYPE_FTP) g_server_kinds[1] = kind;
}

u32 cm_server_key(const char *url, u32 len) {
    std::string s = normalised(url, len);
    u32 h = 0;
    url_elf_hash(s.c_str(), (u32)s.size(), &h);
    return h;
}

// ---- module and lifetime ----

i32 cm_module_init() {
    // The order follows the needs: the settings are loaded before gcm_create, and a failure of
    // either undoes the settings and the interface tables. A failure right here returns before the
    // later stages have begun.
    i32 rc = data_iface_build_all();
    if (rc != 0) return rc;
    cm_http_register();
    cm_ftp_register();
    rc = cm_load_settings();
    if (rc == 0) rc = gcm_create();
    if (rc != 0) {
        cm_clear_settings();
        data_iface_clear_all();
    }
    return rc;
}

// Managers should be torn down before this call, since closing their pipes goes through the server
// kinds and the global balancing that end here.
void cm_module_uninit() {
    cm_ftp_unregister();
    cm_http_unregister();
    gcm_destroy();
    cm_clear_settings();
    data_iface_clear_all();
}

// A plain manager has no sub managers and the index -1, which stands for the task itself in the
// calls that take a file index.
i32 cm_init_p2sp(connect_manager *cm, task *t, cm_may_release_fn may_release) {
    init_record(cm, t, may_release, DM_KIND_P2SP, -1, nullptr, dm_interface_get_p2sp_ops());
    return 0;
}

// The file map becomes the context of the data interface, and sub managers added later are given
// the same pointer. It is not freed in cm_teardown or cm_uninit.
i32 cm_init_bt(connect_manager *cm, task *t, cm_may_release_fn may_release, void *file_map) {
    init_record(cm, t, may_release, DM_KIND_BT_PIECE, -1, file_map, dm_interface_get_bt_piece_ops());
    return 0;
}

namespace {
// Creates a sub manager that shares the parent's task, release callback and interface context but
// has its own lists, keys and counts. The parent's map holds it until it is destroyed.
i32 add_sub(connect_manager *parent, i32 file_index, u32 kind, const dm_interface_ops *ops) {
    void *mem = nullptr;
    if (kx_malloc(sizeof(connect_manager), &mem) != 0 || !mem) return 1025;
    connect_manager *sub_cm = static_cast<connect_manager *>(mem);
    init_record(sub_cm, parent->owner_task, parent->may_release, kind, file_index,
                parent->dm.context, ops);
    kx_pair p = {index_word(file_index), sub_cm};
    i32 rc = kx_map_insert(&parent->sub_managers, &p);
    if (rc != 0) {
        // init_record has already made the record known to the global balancing, so it is taken
        // out there before the memory goes.
        gcm_remove_manager(sub_cm);
        kx_free(sub_cm);
    }
    return rc;
}
} // namespace

i32 cm_create_sub_manager(connect_manager *parent, i32 file_index) {
    return add_sub(parent, file_index, DM_KIND_BT_SUB_FILE, dm_interface_get_bt_sub_file_ops());
}

i32 cm_destroy_sub_manager(connect_manager *parent, i32 file_index) {
    // Index -1 is refused here because target would return the parent itself, and freeing that
    // would be fatal.
    connect_manager *sub_cm = file_index == -1 ? nullptr : target(parent, file_index);
    if (!sub_cm) return CM_ERR_NO_SUB_MANAGER;
    // Erased from the map first, so the parent no longer leads to a manager that is being taken
    // apart. The global removal follows cm_uninit, which still reports closed pipes and removed
    // sources there.
    kx_map_erase(&parent->sub_managers, index_word(file_index));
    cm_uninit(sub_cm);
    gcm_remove_manager(sub_cm);
    kx_free(sub_cm);
    return 0;
}

i32 cm_init_emule(connect_manager *cm, task *t, cm_may_release_fn may_release,
                  const dm_interface_ops *ops) {
    // The main record is set up first because add_sub copies task, callback and context from it.
    // The second manager has index 0, which cm_teardown_emule relies on.
    init_record(cm, t, may_release, DM_KIND_EMULE, -1, nullptr, ops);
    return add_sub(cm, 0, DM_KIND_EMULE_SECOND, ops);
}

// Ends a manager together with its sub managers, deepest first. The record of `cm` itself is not
// freed and remains the caller's.
i32 cm_teardown(connect_manager *cm) {
    kx_set_node *n = cm->sub_managers.set.nil.left;
    while (n != &cm->sub_managers.set.nil) {
        connect_manager *sub_cm =
            static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value);
        cm_teardown(sub_cm);
        // The map still holds this pointer until it is cleared after the walk; until then only the
        // nodes may be read, not the managers behind them.
        kx_free(sub_cm);
        n = kx_set_next(&cm->sub_managers.set, n);
    }
    kx_map_clear(&cm->sub_managers);
    i32 rc = cm_uninit(cm);
    if (rc == 0) gcm_remove_manager(cm);
    return rc;
}

i32 cm_teardown_emule(connect_manager *cm) {
    // The result is ignored: if the second manager was not created, there is nothing to destroy
    // and the main one must still be ended.
    cm_destroy_sub_manager(cm, 0);
    i32 rc = cm_uninit(cm);
    gcm_remove_manager(cm);
    return rc;
}

// Pipes go before sources, because closing a pipe reads its resource. Sub managers are not
// touched, and the removal from the global balancing is left to the caller.
i32 cm_uninit(connect_manager *cm) {
    close_all(cm, &cm->working_server_pipes);
    close_all(cm, &cm->connecting_server_pipes);
    close_all(cm, &cm->working_peer_pipes);
    close_all(cm, &cm->connecting_peer_pipes);
    void *item = nullptr;
    while (kx_list_size(&cm->cdn_pipes) > 0 && kx_list_pop_front(&cm->cdn_pipes, &item) == 0) {
        data_pipe *p = static_cast<data_pipe *>(item);
        resource *res = p->resource;
        // CDN pipes are not in the manager's or global counts, so cm_close_pipe would be wrong for
        // them.
        destroy_pipe_by_kind(p);
        if (res && res->pipe_count) res->pipe_count--;
    }
    kx_list *server_lists[] = {&cm->idle_server_res, &cm->used_server_res, &cm->slow_server_res,
                               &cm->retry_server_res, &cm->discarded_server_res};
    kx_list *peer_lists[] = {&cm->idle_peer_res, &cm->used_peer_res, &cm->slow_peer_res,
                             &cm->retry_peer_res, &cm->discarded_peer_res};
    for (kx_list *l : server_lists)
        destroy_all(cm, l);
    for (kx_list *l : peer_lists)
        destroy_all(cm, l);
    while (kx_list_size(&cm->cdn_res) > 0 && kx_list_pop_front(&cm->cdn_res, &item) == 0)
        destroy_cdn_resource(cm, static_cast<resource *>(item));
    // The maps come last: destroying the sources above has just moved their keys into the dropped
    // maps, and clearing earlier would leave those entries behind.
    kx_map_clear(&cm->live_server_keys);
    kx_map_clear(&cm->live_peer_keys);
    kx_map_clear(&cm->dropped_server_keys);
    kx_map_clear(&cm->dropped_peer_keys);
    return 0;
}

// ---- adding sources ----

namespace {
// Creates a server resource for an admitted address; 0 and *out, or the
// kind's error (4200 for a scheme no kind serves).
i32 make_server_res(const std::string &url, const std::string &referer, u32 origin,
                    resource **out) {
    *out = nullptr;
    // The resource is created by the kind the scheme selects, so the address must be normalised.
    // The referer is passed on as it is given.
    const cm_server_kind *k = server_kind(scheme_type(url));
    if (!k || !k->res_create) return DT_ERR_INVALID_URL;
    i32 rc = k->res_create(url.c_str(), (u32)url.size(), referer.c_str(), (u32)referer.size(),
                           origin, out);
    if (rc == 0 && !*out) rc = 1025;
    return rc;
}

// Takes over the resource in either case: after an error it is already destroyed, and the caller
// must not use it again.
i32 hold_server_res(connect_manager *cm, u32 key, resource *res) {
    i32 rc = map_put(&cm->live_server_keys, key, res);
    // The insert is the one step here that reports failure, so it comes before the counts and the
    // list and nothing else has to be undone.
    if (rc != 0) {
        destroy_res_by_kind(res);
        return rc;
    }
    cm->res_count++;
    kx_list_push_back(&cm->idle_server_res, res);
    gcm_res_added();
    return 0;
}

bool global_room_used(connect_manager *cm) {
    // Even without global room a manager may hold a small number of sources: with a minimum of 5,
    // one that has 5 still takes another and one that has 6 does not.
    return !cm_global_res_room() && cm->res_count > cm_setting(CMS_MIN_RES_NUM);
}
} // namespace

// Adds the task's own address and remembers it as origin_res, which gives it its own retry limit
// and keeps it from release_discarded. The global room is not checked. A result of 0 with a null
// *out means the source was not taken.
i32 cm_add_origin_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                             const char *referer, const char *cookie, resource **out) {
    if (out) *out = nullptr;
    connect_manager *m = target(cm, file_index);
    if (!m) return 0;
    std::string u = normalised(url, url_len);
    std::string r = normalised(referer, kx_strlen(referer));
    u32 key = cm_server_key(u.c_str(), (u32)u.size());
    // Dropped addresses count as duplicates too, so a source given up earlier is not taken back
    // through this call while its key is kept.
    if (map_has(&m->live_server_keys, key) || map_has(&m->dropped_server_keys, key))
        return CM_ERR_DUP_SERVER_RES;
    if (!admit_server(m, u, 1)) return 0;
    m->stats[CM_STAT_SERVER_ADMITTED]++;
    if (scheme_type(u) == 0) return DT_ERR_INVALID_URL;
    resource *res = nullptr;
    i32 rc = make_server_res(u, r, 1, &res);
    if (rc != 0) return rc;
    const cm_server_kind *k = server_kind(res->type);
    // The cookie is set before the resource joins the idle list, so no pipe can be opened without
    // it.
    if (cookie && cookie[0] && k->res_set_cookie) k->res_set_cookie(res, cookie, kx_strlen(cookie));
    rc = hold_server_res(m, key, res);
    if (rc != 0) return rc;
    // Set only after hold_server_res succeeded, because on failure the resource no longer exists.
    m->origin_res = res;
    if (out) *out = res;
    return 0;
}

// Adds an ordinary server source at the end of the idle list. 0 also covers quiet refusals, such
// as an unknown index, no global room or a switch that is off, so it does not prove that the
// source was added.
i32 cm_add_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                      const char *referer, u32 referer_len, u32 origin, u8 res_class) {
    if (res_class == CM_CLASS_CDN_SERVER)
        return cm_add_cdn_server_res(cm, file_index, url, url_len, referer, referer_len);
    connect_manager *m = target(cm, file_index);
    if (!m) return 0;
    std::string u = normalised(url, url_len);
    std::string r = normalised(referer, referer_len);
    u32 key = cm_server_key(u.c_str(), (u32)u.size());
    if (map_has(&m->live_server_keys, key) || map_has(&m->dropped_server_keys, key))
        return CM_ERR_DUP_SERVER_RES;
    if (global_room_used(m)) return 0;
    if (!admit_server(m, u, origin)) return 0;
    m->stats[CM_STAT_SERVER_ADMITTED]++;
    resource *res = nullptr;
    if (make_server_res(u, r, 0, &res) != 0) return 0;
    hold_server_res(m, key, res);
    return 0;
}

// CDN servers skip the download switches and the global room; their own limit is the CDN number
// from the store. An unknown index is an error here, unlike in cm_add_server_res.
i32 cm_add_cdn_server_res(connect_manager *cm, i32 file_index, const char *url, u32 url_len,
                          const char *referer, u32 referer_len) {
    connect_manager *m = target(cm, file_index);
    if (!m) return CM_ERR_NO_SUB_MANAGER;
    std::string u = normalised(url, url_len);
    std::string r = normalised(referer, referer_len);
    u32 key = cm_server_key(u.c_str(), (u32)u.size());
    if (map_has(&m->live_server_keys, key) || map_has(&m->dropped_server_keys, key))
        return CM_ERR_DUP_SERVER_RES;
    if (kx_list_size(&m->cdn_res) >= cm_cdn_res_num()) return 0;
    resource *res = nullptr;
    if (scheme_type(u) == 0) return 0;
    i32 rc = make_server_res(u, r, 0, &res);
    if (rc != 0) return rc;
    // The key shares a map with the ordinary servers, so one address cannot be held both as a CDN
    // source and as an ordinary one.
    rc = map_put(&m->live_server_keys, key, res);
    if (rc != 0) {
        destroy_res_by_kind(res);
        return rc;
    }
    kx_list_push_back(&m->cdn_res, res);
    note_cdn_count(m);
    // On cellular the first pipe is opened at once; otherwise the next cdn_step does it. A failure
    // to open does not fail the call, as the source is already held.
    if (cm_is_cellular()) open_cdn_pipe(m, res);
    return 0;
}

i32 cm_add_peer_res(connect_manager *cm, i32 file_index, const char *peer_id, const u8 cid[20],
                    u64 size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                    u8 res_class) {
    if (res_class == CM_CLASS_PARTNER_CDN)
        return cm_add_cdn_res(cm, file_index, peer_id, cid, size, capability, ip, tcp_port,
                              udp_port, level, res_class);
    connect_manager *m = target(cm, file_index);
    if (!m) return 0;
    u32 key = 0;
    // The key covers the id, the ip and the tcp port, so the same peer under a new address is a
    // new source.
    if (peer_resource_hash(peer_id, 16, ip, tcp_port, &key) != 0) return 0;
    if (map_has(&m->live_peer_keys, key) || map_has(&m->dropped_peer_keys, key))
        return CM_ERR_DUP_PEER_RES;
    if (!admit_peer(m, capability)) return 0;
    if (global_room_used(m)) return 0;
    // Counted before the resource is created, so the figure covers admitted offers, including
    // those that fail below.
    count_peer(m, capability, res_class, 0);
    // Sixteen characters and a closing zero, which the zeroed array supplies; the incoming id need
    // not end in one.
    char id[17] = {};
    kx_memcpy(id, peer_id, 16);
    peer_resource *pr = nullptr;
    if (peer_resource_create(&pr, id, cid, (u32)size, (u32)(size >> 32), capability, ip, tcp_port,
                             udp_port, level, res_class) != 0 ||
        !pr)
        return 0;
    resource *res = &pr->header;
    if (map_put(&m->live_peer_keys, key, res) != 0) {
        peer_resource_destroy(&pr);
        return 0;
    }
    m->res_count++;
    // Kept sorted by level, highest first, and cm_open_from_list takes from the front. A new peer
    // of level 7 in 9, 7, 7, 3 goes before the 3, behind its equals.
    kx_list_node *at = m->idle_peer_res.head.next;
    while (at != &m->idle_peer_res.head &&
           peer_resource_get_level(reinterpret_cast<peer_resource *>(res_of(at))) >= level)
        at = at->next;
    kx_list_insert(&m->idle_peer_res, res, at);
    gcm_res_added();
    return 0;
}

i32 cm_add_cdn_res(connect_manager *cm, i32 file_index, const char *peer_id, const u8 cid[20],
                   u64 size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                   u8 res_class) {
    connect_manager *m = target(cm, file_index);
    if (!cm_setting(CMS_ENABLE_PEER_DOWNLOAD) || !cm_setting(CMS_ENABLE_P2P_DOWNLOAD) || !m ||
        m->origin_only)
        return 0;
    if (kx_list_size(&m->cdn_res) >= cm_cdn_res_num()) return 0;
    // CDN peers have no entry in the key maps, so duplicates are found by comparing ip and port
    // with the held ones. Servers on the same list are skipped, as the cast would not hold for
    // them.
    for (kx_list_node *n = m->cdn_res.head.next; n != &m->cdn_res.head; n = n->next) {
        resource *r = res_of(n);
        if (!is_peer(r)) continue;
        peer_resource *pr = reinterpret_cast<peer_resource *>(r);
        if (pr->ip == ip && pr->tcp_port == tcp_port) return CM_ERR_DUP_PEER_RES;
    }
    char id[17] = {};
    // This class gets a fixed id and capability in place of what the caller passed, so peer_id is
    // not read for it.
    if (res_class == CM_CLASS_CDN_MANAGER) {
        capability = 0x1A;
        kx_memcpy(id, "0000000000000000", 16);
    } else {
        kx_memcpy(id, peer_id, 16);
    }
    count_peer(m, capability, res_class, 0);
    peer_resource *pr = nullptr;
    if (peer_resource_create(&pr, id, cid, (u32)size, (u32)(size >> 32), capability, ip, tcp_port,
                             udp_port, level, res_class) != 0 ||
        !pr)
        return 0;
    kx_list_push_back(&m->cdn_res, &pr->header);
    note_cdn_count(m);
    // A partner source is opened at once. Other peer classes are just held, because wants_cdn_pipe
    // picks no other peers.
    if (res_class == CM_CLASS_PARTNER_CDN) open_cdn_pipe(m, &pr->header);
    return 0;
}

// Takes in a pipe the remote peer opened. When an error is returned nothing has been adopted, and
// both the resource and the pipe remain with the caller.
i32 cm_add_passive_peer_pipe(connect_manager *cm, i32 file_index, peer_resource *res,
                             p2p_pipe *pp) {
    if (!cm_setting(CMS_ENABLE_PEER_DOWNLOAD) || !cm_setting(CMS_ENABLE_P2P_DOWNLOAD))
        return CM_ERR_REFUSED;
    if (!cm) return CM_ERR_NO_SUB_MANAGER;
    connect_manager *m = target(cm, file_index);
    if (!m || m->origin_only || global_room_used(m)) return CM_ERR_REFUSED;
    kx_list *active[] = {&m->connecting_peer_pipes, &m->working_peer_pipes};
    for (kx_list *l : active)
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
            data_pipe *p = pipe_of(n);
            // Relies on the numeric order of the pipe states: what lies below CONNECTED does not
            // block the new pipe.
            if (p->state < CM_PIPE_CONNECTED || peer_resource_equal(p->resource, &res->header) != 1)
                continue;
            // The existing pipe is connected but not downloading; its source gets a random wait of
            // 0 to 8 seconds.
            if (p->state == CM_PIPE_CONNECTED) p->resource->retry_wait_s = (u32)(kx_rand() % 9);
            return CM_ERR_PEER_CONNECTED;
        }
    kx_list *held[] = {&m->idle_peer_res, &m->slow_peer_res, &m->retry_peer_res,
                       &m->discarded_peer_res};
    for (kx_list *l : held)
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
            resource *old = res_of(n);
            if (peer_resource_equal(old, &res->header) != 1) continue;
            // The old source is replaced by the new one, which first takes over its address data
            // and retry limit. These must be copied before the old one is destroyed.
            peer_resource_copy_address(res, reinterpret_cast<peer_resource *>(old));
            res->header.max_retries = old->max_retries;
            kx_list_erase(l, n);
            cm_destroy_resource(m, old);
            // Leaves both loops at once, since the node the inner loop stands on has just been
            // erased. The destroyed source lowered res_count and the increment below restores it.
            goto adopted;
        }
adopted:
    data_pipe *p = reinterpret_cast<data_pipe *>(pp);
    p->dm = &m->dm;
    p->resource = &res->header;
    // Does by hand what cm_open_pipe and cm_open_from_list do for an outgoing pipe. The connection
    // already exists, so the pipe goes straight to working and connecting_count is not raised.
    m->res_count++;
    m->pipe_count++;
    res->header.pipe_count++;
    kx_list_push_back(&m->used_peer_res, &res->header);
    kx_list_push_back(&m->working_peer_pipes, p);
    gcm_count_pipe(m, p);
    gcm_add_pipe_entry(m, p);
    gcm_res_added();
    return 0;
}

// ---- the step ----

void cm_move_res(kx_list *from, kx_list *to, resource *res) {
    kx_list_node *n = find_node(from, res);
    // A source that is not on `from` is not added to `to` either, so it cannot end up on two lists
    // through this call.
    if (!n) return;
    kx_list_erase(from, n);
    kx_list_push_back(to, res);
}

// Undoes the counting of cm_open_pipe and destroys the pipe. The caller must already have taken it
// off its list and, for a connecting pipe, have lowered connecting_count.
void cm_close_pipe(connect_manager *cm, data_pipe *pipe) {
    resource *res = pipe->resource;
    // The peak has to be saved before the pipe is gone; insert_retry uses it for the source's
    // place on the retry list.
    if (res && pipe->max_speed > res->max_speed) res->max_speed = pipe->max_speed;
    if (pipe->global_entry) gcm_entry_release(&pipe->global_entry);
    gcm_uncount_pipe(cm);
    destroy_pipe_by_kind(pipe);
    if (res && res->pipe_count) res->pipe_count--;
    if (cm->pipe_count) cm->pipe_count--;
}

// The source must be off its list and without pipes. The order matters: the origin pointer, the
// global entry and the key are cleared while the resource can still be read.
void cm_destroy_resource(connect_manager *cm, resource *res) {
    if (cm->origin_res == res) cm->origin_res = nullptr;
    gcm_entry_release(&res->global_entry);
    drop_key(cm, res);
    destroy_res_by_kind(res);
    if (cm->res_count) cm->res_count--;
    gcm_res_removed();
}

i32 cm_open_pipe(connect_manager *cm, resource *res) {
    i32 rc = 0;
    data_pipe *p = create_pipe(cm, res, &rc);
    if (rc != 0) return rc;
    // Counted before opening, so that a failure can go through cm_close_pipe, which lowers the
    // same counts. connecting_count is raised only after success and needs no undoing there.
    cm->pipe_count++;
    res->pipe_count++;
    gcm_count_pipe(cm, p);
    rc = open_pipe_by_kind(p);
    if (rc != 0) {
        cm_close_pipe(cm, p);
        return rc;
    }
    res->connecting_count++;
    if (is_peer(res)) {
        kx_list_push_back(&cm->connecting_peer_pipes, p);
        return 0;
    }
    // For a file inside a BT task a server pipe is told at once that the whole file, from 0 to its
    // size, is available from it.
    if (cm->dm.kind == DM_KIND_BT_SUB_FILE) {
        u64 size = dm_interface_get_file_size(p);
        range whole = {0, 0};
        range_from_bytes(&whole, 0, size, size);
        pipe_add_available_range(p, &whole);
    }
    kx_list_push_back(&cm->connecting_server_pipes, p);
    return 0;
}

// Opens sources from the front of a list and files them under used or discarded. The budget limits
// attempts, not successes: with 5 allowed and 2 failing, 3 is returned and no sixth is tried.
u32 cm_open_from_list(connect_manager *cm, kx_list *from, u32 budget, bool peer, bool wait) {
    u32 ok = 0, taken = 0;
    u32 now = cm_now();
    kx_list *used = peer ? &cm->used_peer_res : &cm->used_server_res;
    kx_list *discarded = peer ? &cm->discarded_peer_res : &cm->discarded_server_res;
    kx_list_node *n = from->head.next;
    while (taken < budget && n != &from->head) {
        // Saved before the erase. When `from` is the discarded list itself, failed sources return
        // to its end and may be met again; the count of attempts still ends the walk.
        kx_list_node *next = n->next;
        resource *res = res_of(n);
        if (wait) {
            // The signed difference survives the wrap of the tick counter: now 5 and fail_tick
            // 0xFFFFFFFB give 10. A failure that seems to lie ahead counts as no time waited.
            i32 d = (i32)(now - res->fail_tick);
            u32 waited = d < 0 ? 0 : (u32)d;
            // The wait is in seconds and the ticks in milliseconds. The product is taken in 64
            // bits, so a long wait cannot wrap to a short one.
            if (waited < (u64)res->retry_wait_s * 1000) {
                n = next;
                continue;
            }
        }
        kx_list_erase(from, n);
        taken++;
        if (cm_open_pipe(cm, res) == 0) {
            kx_list_push_back(used, res);
            ok++;
        } else {
            kx_list_push_back(discarded, res);
        }
        n = next;
    }
    return ok;
}

u32 cm_server_pipe_budget(connect_manager *cm) {
    return side_budget(cm, false);
}

u32 cm_peer_pipe_budget(connect_manager *cm) {
    return side_budget(cm, true);
}

i32 cm_update_lists(connect_manager *cm) {
    // Released before the sides are worked through, so a source discarded in this step stays at
    // least until the next one.
    release_discarded(cm, &cm->discarded_server_res);
    release_discarded(cm, &cm->discarded_peer_res);
    const side sides[2] = {server_side(cm), peer_side(cm)};
    for (const side &s : sides) {
        // For each side the order is fixed: reap removes failures, promote sorts the rest by
        // state, measure then sees the final working list, and dropped_key_rule needs the speed
        // just measured.
        reap(cm, s, s.working, false);
        reap(cm, s, s.connecting, true);
        promote(cm, s);
        measure(s);
        dropped_key_rule(cm, s);
        if (!s.peer)
            cm->need_server_res =
                kx_list_size(s.idle) <= cm_setting(CMS_NEED_IDLE_SERVER_RES_NUM) ? 1 : 0;
        else
            cm->need_peer_res =
                kx_list_size(s.idle) <= cm_setting(CMS_NEED_IDLE_PEER_RES_NUM) &&
                        kx_list_size(s.retry) <= cm_setting(CMS_NEED_RETRY_PEER_RES_NUM)
                    ? 1
                    : 0;
    }
    // Added in 64 bits so that two high speeds cannot wrap below the limit. While the flag is set,
    // the need-more calls for servers and peers answer 0.
    cm->refuse_res =
        (u64)cm->server_speed + cm->peer_speed > cm_setting(CMS_REFUSE_MORE_RES_SPEED_LIMIT) ? 1
                                                                                            : 0;
    idle_check(cm);
    return 0;
}

// One step for a manager and then its sub managers. CDN pipes are served first and in both modes,
// as they do not take part in the balancing.
i32 cm_dispatch(connect_manager *cm) {
    if (!cm) return 0;
    cdn_step(cm);
    // With the global strategy in force for this manager, the step merely sorts its working pipes;
    // list updates, filtering and opening from here belong to the other branch.
    if (gcm_is_strategy_on() && cm->global_mode != 0) {
        cm_sort_working_pipes(cm);
    } else {
        i32 rc = cm_update_lists(cm);
        if (rc != 0) return rc;
        // Both sides draw on the same overall limits, so the one that opens first has the
        // advantage. It alternates by the lowest bit of step_count; when idle peers are fewer than
        // idle servers the count restarts at 0 and servers go first.
        if (kx_list_size(&cm->idle_peer_res) < kx_list_size(&cm->idle_server_res))
            cm->step_count = 0;
        cm_speed_filter(cm);
        if (cm->step_count & 1) {
            open_peers(cm);
            open_servers(cm);
        } else {
            open_servers(cm);
            open_peers(cm);
        }
        cm->step_count++;
    }
    for (kx_set_node *n = cm->sub_managers.set.nil.left; n != &cm->sub_managers.set.nil;
         n = kx_set_next(&cm->sub_managers.set, n)) {
        i32 rc = cm_dispatch(
            static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value));
        if (rc != 0) return rc;
    }
    return 0;
}

i32 cm_dispatch_file(connect_manager *cm, i32 file_index) {
    // -1 does nothing here: this call is for sub managers, and the manager itself is stepped by
    // cm_dispatch.
    connect_manager *m = file_index == -1 ? nullptr : target(cm, file_index);
    return m ? cm_dispatch(m) : 0;
}

// Appends the manager before its sub managers. It stops at the first failed push, so after an
// error the list may hold part of them.
i32 cm_collect_managers(connect_manager *cm, kx_list *out) {
    i32 rc = kx_list_push_back(out, cm);
    for (kx_set_node *n = cm->sub_managers.set.nil.left; rc == 0 && n != &cm->sub_managers.set.nil;
         n = kx_set_next(&cm->sub_managers.set, n))
        rc = cm_collect_managers(
            static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value), out);
    return rc;
}

kx_list *cm_get_connecting_server_pipes(connect_manager *cm) {
    return &cm->connecting_server_pipes;
}
kx_list *cm_get_working_server_pipes(connect_manager *cm) {
    return &cm->working_server_pipes;
}
kx_list *cm_get_connecting_peer_pipes(connect_manager *cm) {
    return &cm->connecting_peer_pipes;
}
kx_list *cm_get_working_peer_pipes(connect_manager *cm) {
    return &cm->working_peer_pipes;
}
kx_list *cm_get_cdn_pipes(connect_manager *cm) {
    return &cm->cdn_pipes;
}

u32 cm_count_connecting_server_pipes(connect_manager *cm) {
    // The lambda captures nothing, so it converts to the plain function pointer sum_over takes.
    // The same holds for the counters below.
    return sum_over(cm, [](connect_manager *m) { return kx_list_size(&m->connecting_server_pipes); });
}
u32 cm_count_working_server_pipes(connect_manager *cm) {
    return sum_over(cm, [](connect_manager *m) { return kx_list_size(&m->working_server_pipes); });
}
u32 cm_count_connecting_peer_pipes(connect_manager *cm) {
    return sum_over(cm, [](connect_manager *m) { return kx_list_size(&m->connecting_peer_pipes); });
}
u32 cm_count_working_peer_pipes(connect_manager *cm) {
    return sum_over(cm, [](connect_manager *m) { return kx_list_size(&m->working_peer_pipes); });
}
u32 cm_count_cdn_pipes(connect_manager *cm) {
    return sum_over(cm, [](connect_manager *m) { return kx_list_size(&m->cdn_pipes); });
}
u32 cm_get_server_speed(connect_manager *cm) {
    // Adds the speeds stored by the last step or cm_update_speed; nothing is measured here.
    return sum_over(cm, [](connect_manager *m) { return m->server_speed; });
}
u32 cm_get_peer_speed(connect_manager *cm) {
    return sum_over(cm, [](connect_manager *m) { return m->peer_speed; });
}

// Measures now and returns the speed of the manager, its sub managers and its CDN pipes together.
// The stored server and peer speeds cover just this manager without CDN.
u32 cm_update_speed(connect_manager *cm) {
    cm->server_speed = side_speed(&cm->working_server_pipes);
    cm->peer_speed = side_speed(&cm->working_peer_pipes);
    cm->reserved = 0;
    u32 working = 0;
    bool all = all_wait(&cm->working_server_pipes, &working);
    // The call stands before the && so that it runs, and counts the peer pipes, even when the
    // server side already said no.
    all = all_wait(&cm->working_peer_pipes, &working) && all;
    cm->all_waiting = all && working > 0 ? 1 : 0;
    u64 total = (u64)cm->server_speed + cm->peer_speed;
    for (kx_set_node *n = cm->sub_managers.set.nil.left; n != &cm->sub_managers.set.nil;
         n = kx_set_next(&cm->sub_managers.set, n))
        total += cm_update_speed(
            static_cast<connect_manager *>(static_cast<kx_pair *>(n->element)->value));
    u64 cdn = 0;
    for (kx_list_node *n = cm->cdn_pipes.head.next; n != &cm->cdn_pipes.head; n = n->next) {
        data_pipe *p = pipe_of(n);
        if (p->state == CM_PIPE_DOWNLOADING)
            pipe_update_speed(p);
        else
            p->speed = 0;
        cdn += p->speed;
    }
    // The peak is kept per manager and is what idle_check looks at.
    if (cdn > cm->top_cdn_speed) cm->top_cdn_speed = cdn > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)cdn;
    total += cdn;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)total;
}

i32 cm_get_server_file_name(connect_manager *cm, char *buf, u32 len) {
    auto ask = [&](resource *res) {
        const cm_server_kind *k = res ? server_kind(res->type) : nullptr;
        return k && k->res_get_file_name && k->res_get_file_name(res, buf, len) == 1;
    };
    // Servers in use are asked first and the origin last, wherever it is held. The first one that
    // answers 1 has filled the buffer and ends the search.
    for (kx_list_node *n = cm->used_server_res.head.next; n != &cm->used_server_res.head;
         n = n->next)
        if (ask(res_of(n))) return 1;
    return ask(cm->origin_res) ? 1 : 0;
}

// Uses the flags of the last cm_update_lists. An unknown index, a speed above the refusal limit
// and origin-only mode all give 0.
u32 cm_need_more_server_res(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    return m && !m->refuse_res && m->need_server_res && !m->origin_only ? 1 : 0;
}

u32 cm_need_more_peer_res(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    return m && !m->refuse_res && m->need_peer_res && !m->origin_only ? 1 : 0;
}

i32 cm_need_more_cdn_res(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    // The result is signed because it mixes an error code with the answers 0 and 1; testing it
    // just for non-zero would take an unknown index for a need.
    if (!m) return CM_ERR_NO_SUB_MANAGER;
    return kx_list_size(&m->cdn_res) < cm_cdn_res_num() ? 1 : 0;
}

u32 cm_global_res_room() {
    return gcm_res_room();
}

u32 cm_is_idle(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    // A sub manager that does not exist counts as idle, so nobody waits for it.
    return m ? m->idle : 1;
}

void cm_clear_idle(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    if (!m) return;
    // The ticks go with the flag, or the next idle step would set it again at once.
    m->idle = 0;
    m->idle_ticks = 0;
}

u32 *cm_get_res_stats(connect_manager *cm, i32 file_index) {
    connect_manager *m = target(cm, file_index);
    // Points into the record itself: the figures go on changing, and the pointer ends with the
    // manager.
    return m ? m->stats : nullptr;
}

u32 cm_get_reserved_word(connect_manager *cm) {
    return cm->reserved;
}

// Cuts the manager down to its origin: pipes to other sources are closed and those sources
// discarded. A null origin changes nothing, as it would otherwise close every server pipe too. CDN
// sources and sub managers are not touched.
void cm_keep_only_origin_res(connect_manager *cm, resource *origin) {
    if (!origin) return;
    cm->origin_only = 1;
    // Pipes are closed before the sources move, so what arrives on the discarded lists has no open
    // pipes and can be released in a later step.
    close_pipes_not_on(cm, &cm->working_server_pipes, origin, false);
    close_pipes_not_on(cm, &cm->connecting_server_pipes, origin, true);
    kx_list *server_lists[] = {&cm->idle_server_res, &cm->used_server_res, &cm->slow_server_res,
                               &cm->retry_server_res};
    for (kx_list *l : server_lists)
        discard_others(l, &cm->discarded_server_res, origin);
    close_pipes_not_on(cm, &cm->working_peer_pipes, nullptr, false);
    close_pipes_not_on(cm, &cm->connecting_peer_pipes, nullptr, true);
    kx_list *peer_lists[] = {&cm->idle_peer_res, &cm->used_peer_res, &cm->slow_peer_res,
                             &cm->retry_peer_res};
    for (kx_list *l : peer_lists)
        discard_others(l, &cm->discarded_peer_res, nullptr);
}

void cm_set_origin_only(connect_manager *cm, u32 flag) {
    // The flag can always be set, but it is cleared only if the settings do not demand origin-only
    // mode themselves.
    if (flag)
        cm->origin_only = 1;
    else if (!cm_setting(CMS_IS_ONLY_USING_ORIGIN_SERVER))
        cm->origin_only = 0;
}

u32 cm_is_origin_only(connect_manager *cm) {
    return cm->origin_only;
}

void cm_set_max_connections(u32 n) {
    // Values above 20 are cut, so 50 acts as 20. The limit then goes to whichever part is in
    // charge, the global balancing or the managers' own settings.
    if (n > 20) n = 20;
    if (gcm_is_strategy_on())
        gcm_set_max_pipe_num(n);
    else
        cm_set_max_pipe_num(n);
}

void cm_global_tick() {
    gcm_tick();
}
