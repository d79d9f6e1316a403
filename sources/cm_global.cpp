/*
 * Balances pipes over all registered connect managers. gcm_tick starts a pass every few ticks: it
 * lets managers join, sums their speeds, sorts them into speed classes, closes slow pipes, turns
 * the remaining budget into quotas and then opens pipes. All of it works on the single record g,
 * and two pools supply the entries that link pipes and slow resources to its lists. The managers
 * report pipes, resources and closings through the gcm_ functions, which mostly do nothing until
 * the record exists, the strategy is on and the manager has joined.
 */
#include "sources/cm_global.h"

#include <initializer_list>

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/resource.h"
#include "sources/cm_settings.h"
#include "sources/connect_manager.h"

namespace {

cm_global_manager *g = nullptr;
kx_slab *g_pipe_pool = nullptr;
kx_slab *g_res_pool = nullptr;

connect_manager *cm_of(kx_list_node *n) {
    return static_cast<connect_manager *>(n->item);
}
gcm_entry *entry_of(kx_list_node *n) {
    return static_cast<gcm_entry *>(n->item);
}
data_pipe *pipe_of(kx_list_node *n) {
    return static_cast<data_pipe *>(n->item);
}
resource *res_of(kx_list_node *n) {
    return static_cast<resource *>(n->item);
}

bool joined(const connect_manager *cm) {
    return cm->global_mode != 0;
}

u32 speed_of(const connect_manager *cm) {
    return cm->server_speed + cm->peer_speed;
}

// The list owns the entry and *slot is the object's link back to it. On failure nothing stays
// allocated and *slot is untouched, so the object simply has no entry and a later call can try
// again.
i32 new_entry(kx_slab *pool, kx_list *list, void *object, void **slot) {
    void *mem = nullptr;
    i32 rc = kx_slab_alloc(pool, &mem);
    if (rc != 0 || !mem) return rc ? rc : 1025;
    gcm_entry *e = static_cast<gcm_entry *>(mem);
    e->object = object;
    e->removed = 0;
    rc = kx_list_push_back(list, e);
    if (rc != 0) {
        kx_slab_free(pool, e);
        return rc;
    }
    *slot = e;
    return 0;
}

void free_entries(kx_slab *pool, kx_list *list) {
    void *item = nullptr;
    while (kx_list_size(list) > 0 && kx_list_pop_front(list, &item) == 0) {
        gcm_entry *e = static_cast<gcm_entry *>(item);
        if (!e->removed && e->object) {
            // The object outlives the registry: forget its link.
            void **slot = pool == g_pipe_pool ? &static_cast<data_pipe *>(e->object)->global_entry
                                              : &static_cast<resource *>(e->object)->global_entry;
            *slot = nullptr;
        }
        kx_slab_free(pool, e);
    }
}

// Re-sorts a list of entries by key, highest first, dropping removed entries.
template <typename Key> void resort(kx_slab *pool, kx_list *list, Key key) {
    kx_list sorted;
    kx_list_init(&sorted);
    void *item = nullptr;
    while (kx_list_size(list) > 0 && kx_list_pop_front(list, &item) == 0) {
        gcm_entry *e = static_cast<gcm_entry *>(item);
        if (e->removed || !e->object) {
            kx_slab_free(pool, e);
            continue;
        }
        u32 k = key(e->object);
        kx_list_node *at = sorted.head.next;
        while (at != &sorted.head && key(entry_of(at)->object) >= k)
            at = at->next;
        kx_list_insert(&sorted, e, at);
    }
    kx_list_swap(list, &sorted);
}

// Sets the pass budget, gives managers that have not joined an even share, and classes the joined
// ones by speed. With 20 pipes and 3 managers a share is 6; if two have not joined, the budget for
// the rest is 20 - 12 = 8. The average comes from the values prepare() last stored.
void classify() {
    u32 n = kx_list_size(&g->managers);
    if (n == 0) return;
    g->budget = (i32)g->max_pipes;
    u32 avg = g->joined ? g->filter.task_speed / g->joined : 0;
    // An average of 1000 with a ratio of 20 gives a band of 200: above 1200 is mode 4, below 800
    // is mode 2, and both limits themselves fall in mode 3.
    u32 band = (u32)((u64)avg * cm_setting(CMS_GLOBAL_NORMAL_SPEED_RATIO) / 100);
    u32 share = g->max_pipes / n;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next) {
        connect_manager *cm = cm_of(it);
        if (!joined(cm)) {
            cm_set_local_limits(share);
            g->budget -= (i32)share;
            continue;
        }
        u32 s = speed_of(cm);
        if ((u64)s > (u64)avg + band)
            cm->global_mode = 4;
        else if ((u64)s + band < avg)
            cm->global_mode = 2;
        else
            cm->global_mode = 3;
    }
}

// Brings what the manager already has into the global books. Connecting pipes are only counted;
// working pipes and slow resources also get entries.
void join(connect_manager *cm) {
    // Must be set before the loops below, since the add functions ignore a manager that has not
    // joined. The classify() that follows in the same pass replaces the 1 with a speed class.
    cm->global_mode = 1;
    g->pipe_count += kx_list_size(&cm->connecting_server_pipes) +
                     kx_list_size(&cm->connecting_peer_pipes) +
                     kx_list_size(&cm->working_server_pipes) + kx_list_size(&cm->working_peer_pipes);
    kx_list *working[] = {&cm->working_server_pipes, &cm->working_peer_pipes};
    for (kx_list *l : working)
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next)
            gcm_add_pipe_entry(cm, pipe_of(n));
    kx_list *slow[] = {&cm->slow_server_res, &cm->slow_peer_res};
    for (kx_list *l : slow)
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next)
            gcm_add_res_entry(cm, res_of(n));
}

void prepare() {
    u32 now = cm_now();
    u64 sum = 0;
    u32 count = 0;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next) {
        connect_manager *cm = cm_of(it);
        // The subtraction is read as signed so that it holds across a tick wrap: start 1000 and a
        // test time of 60000 join at tick 61000, where the result is 0.
        if (!joined(cm) &&
            (i32)(now - cm->start_tick - cm_setting(CMS_GLOBAL_TASK_TEST_TIME)) >= 0)
            join(cm);
        // Quotas last for one pass. Clearing them here means a manager opens nothing from an old
        // quota when distribute() returns early.
        cm->new_res_quota = 0;
        cm->retry_quota = 0;
        if (!joined(cm)) continue;
        cm_update_lists(cm);
        sum += speed_of(cm);
        count++;
    }
    // Summed in 64 bits and clamped, so many fast managers cannot wrap round to a small speed.
    g->filter.task_speed = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)sum;
    g->joined = count;
}

// Decides whether the global filter runs at all: pipes are closed only when some resource could
// take their place. Managers that have not joined are looked at too, and an entry marked removed
// still counts until its list is re-sorted.
bool anything_to_open() {
    if (kx_list_size(&g->res_entries) > 0) return true;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next) {
        connect_manager *cm = cm_of(it);
        if (kx_list_size(&cm->idle_server_res) || kx_list_size(&cm->idle_peer_res) ||
            kx_list_size(&cm->retry_server_res) || kx_list_size(&cm->retry_peer_res))
            return true;
    }
    return false;
}

u32 idle_count(connect_manager *cm) {
    return kx_list_size(&cm->idle_server_res) + kx_list_size(&cm->idle_peer_res);
}

// Closes the marked pipes of one list while the manager keeps more than the floor.
void close_marked(connect_manager *cm, kx_list *pipes, kx_list *used, kx_list *slow, u32 *w) {
    u32 floor = cm_setting(CMS_GLOBAL_PIPES_NUM_LOW_LIMIT);
    kx_list_node *n = pipes->head.next;
    while (n != &pipes->head && *w > floor) {
        kx_list_node *next = n->next;
        data_pipe *p = pipe_of(n);
        if (p->global_drop) {
            // Kept because p is not used after the close. Once its last pipe is gone the resource
            // moves to the slow list and gets an entry, which lets bring_back_slow() pick it
            // later.
            resource *res = p->resource;
            kx_list_erase(pipes, n);
            cm_close_pipe(cm, p);
            (*w)--;
            if (res && res->pipe_count == 0) {
                cm_move_res(used, slow, res);
                gcm_add_res_entry(cm, res);
            }
        }
        n = next;
    }
}

// Works in two stages: first it marks pipes over the global list from the slowest up, then it
// closes the marked ones manager by manager, where the per-manager floor can still spare some. The
// fastest entry is never examined.
void global_filter() {
    // Passes the filter its own speed: the sum stays as prepare() left it, while the threshold and
    // tick are set for this pass.
    cm_filter_reset(&g->filter, g->filter.task_speed);
    resort(g_pipe_pool, &g->pipe_entries,
           [](void *o) { return static_cast<data_pipe *>(o)->effective_speed; });
    // q is how many slow pipes may be dropped. With a maximum of 20 and 6 filter pipes, keep is
    // 14; 18 open pipes give 4, and 6 idle resources add 3, so q is 7.
    u32 keep = g->max_pipes > g->filter_pipes ? g->max_pipes - g->filter_pipes : 0;
    u32 q = g->pipe_count > keep ? g->pipe_count - keep : 0;
    u32 idle = 0;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next)
        if (joined(cm_of(it))) idle += idle_count(cm_of(it));
    q += idle / 2;
    u32 test_time = cm_setting(CMS_PIPE_SPEED_TEST_TIME);
    kx_list_node *first = g->pipe_entries.head.next;
    for (kx_list_node *n = g->pipe_entries.head.prev; n != &g->pipe_entries.head && n != first;
         n = n->prev) {
        data_pipe *p = static_cast<data_pipe *>(entry_of(n)->object);
        p->global_drop = 0;
        if ((p->state != CM_PIPE_CONNECTED && p->state != CM_PIPE_DOWNLOADING) ||
            cm_pipe_age(p, g->filter.tick) < test_time)
            continue;
        if (cm_filter_is_slow(&g->filter, p)) {
            // A pipe with no effective speed goes even when q is used up.
            if (p->effective_speed == 0 || q > 0) {
                p->global_drop = 1;
                // Lowering the speed makes each further drop harder, as the threshold stays fixed.
                // From 1000 with a threshold of 900, two pipes at 40 go and leave 920; a third
                // would leave 880, so it is kept.
                g->filter.task_speed =
                    g->filter.task_speed > p->speed ? g->filter.task_speed - p->speed : 0;
            }
            if (q > 0) q--;
        }
        // The walk runs from slow to fast, so after the first pipe with a nonzero effective speed
        // no zero ones follow, and without q nothing more can be marked.
        if (p->effective_speed != 0 && q == 0) break;
    }
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next) {
        connect_manager *cm = cm_of(it);
        if (!joined(cm)) continue;
        u32 w = kx_list_size(&cm->working_server_pipes) + kx_list_size(&cm->working_peer_pipes);
        close_marked(cm, &cm->working_server_pipes, &cm->used_server_res, &cm->slow_server_res, &w);
        close_marked(cm, &cm->working_peer_pipes, &cm->used_peer_res, &cm->slow_peer_res, &w);
    }
}

// Picks the slow resources with the highest recorded speed, one per unit of budget. It only sets
// reopen; the pipe is opened later in the pass by reopen_list().
void bring_back_slow() {
    if (g->budget <= 0) return;
    resort(g_res_pool, &g->res_entries,
           [](void *o) { return static_cast<resource *>(o)->max_speed; });
    while (g->budget > 0 && kx_list_size(&g->res_entries) > 0) {
        void *item = nullptr;
        kx_list_pop_front(&g->res_entries, &item);
        gcm_entry *e = static_cast<gcm_entry *>(item);
        resource *res = static_cast<resource *>(e->object);
        res->reopen = 1;
        // The link is cleared before the entry goes back to the pool, so the resource never points
        // at freed memory and can be given a new entry when it is next dropped.
        res->global_entry = nullptr;
        kx_slab_free(g_res_pool, e);
        g->budget--;
    }
}

// Hands `budget` out among the joined managers for which pick() is true.
template <typename Pick, typename Have, typename Set>
void share_out(Pick pick, Have have, Set set) {
    u32 k = 0;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next)
        if (pick(cm_of(it))) k++;
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head && k > 0; it = it->next) {
        connect_manager *cm = cm_of(it);
        if (!pick(cm)) continue;
        u32 b = g->budget > 0 ? (u32)g->budget : 0;
        u32 quota = have(cm) < b / k ? have(cm) : b / k;
        set(cm, quota);
        g->budget -= (i32)quota;
        if (g->budget <= 0 || k == 1) break;
        k--;
    }
}

void retry_quotas() {
    // Fastest class first; slower classes get only what is left. No joined manager is still in
    // mode 1 here, because classify() has already run.
    for (u32 mode : {4u, 3u, 2u}) {
        if (g->budget <= 0) return;
        share_out([mode](connect_manager *cm) { return cm->global_mode == mode; },
                  [](connect_manager *cm) {
                      return kx_list_size(&cm->retry_server_res) +
                             kx_list_size(&cm->retry_peer_res);
                  },
                  [](connect_manager *cm, u32 q) { cm->retry_quota = q; });
    }
}

// Turns the budget into quotas, after taking off the pipes already open. When those exceed the
// budget it returns at once, and the quotas stay at the zero set by prepare().
void distribute() {
    if (g->budget < (i32)g->pipe_count) return;
    g->budget -= (i32)g->pipe_count;
    // A budget below test_pipes is raised to it. Usually this happens before new resources are
    // served; on every sixth counted pass it happens after them, so that the raised amount goes to
    // retries and slow resources instead.
    bool sixth = g->pass_count % 6 == 0;
    if (g->budget < (i32)g->test_pipes && !sixth) g->budget = (i32)g->test_pipes;
    share_out([](connect_manager *cm) { return joined(cm); }, idle_count,
              [](connect_manager *cm, u32 q) { cm->new_res_quota = q; });
    if (g->budget < (i32)g->test_pipes && sixth) g->budget = (i32)g->test_pipes;
    i32 half = g->budget / 2;
    g->budget -= half;
    // Both draw on the same budget, so the order changes with each counted pass and neither always
    // gets just the remainder.
    if (g->pass_count & 1) {
        bring_back_slow();
        retry_quotas();
    } else {
        retry_quotas();
        bring_back_slow();
    }
    g->budget += half;
    g->pass_count++;
}

// Opens the resources marked by bring_back_slow() and moves them to the used list. The mark is
// cleared only after a successful open, so on an error the resource stays in the slow list, still
// marked, for a later pass.
i32 reopen_list(connect_manager *cm, kx_list *slow, kx_list *used) {
    kx_list_node *n = slow->head.next;
    while (n != &slow->head) {
        // Read first, because the erase below removes n.
        kx_list_node *next = n->next;
        resource *res = res_of(n);
        if (res->reopen) {
            i32 rc = cm_open_pipe(cm, res);
            if (rc != 0) return rc;
            res->reopen = 0;
            kx_list_erase(slow, n);
            kx_list_push_back(used, res);
        }
        n = next;
    }
    return 0;
}

// Opens up to `quota` pipes on a peer list and a server list, the first
// named by peers_first, the second with what is left; peers wait out their
// retry wait when `wait`.
void open_two(connect_manager *cm, kx_list *peers, kx_list *servers, u32 quota, bool peers_first,
              bool wait) {
    if (peers_first) {
        quota -= cm_open_from_list(cm, peers, quota, true, wait);
        cm_open_from_list(cm, servers, quota, false, false);
    } else {
        quota -= cm_open_from_list(cm, servers, quota, false, false);
        cm_open_from_list(cm, peers, quota, true, wait);
    }
}

// Opens in a fixed order: new resources, then slow ones brought back, then retries. An error while
// reopening skips the rest of the work, but the step still counts.
void open_joined(connect_manager *cm) {
    // With fewer idle peers than idle servers the count restarts at 0, an even step, so servers go
    // first.
    if (kx_list_size(&cm->idle_peer_res) < kx_list_size(&cm->idle_server_res)) cm->step_count = 0;
    bool peers_first = cm->step_count & 1;
    open_two(cm, &cm->idle_peer_res, &cm->idle_server_res, cm->new_res_quota, peers_first, false);
    i32 rc = peers_first ? reopen_list(cm, &cm->slow_peer_res, &cm->used_peer_res) : 0;
    if (rc == 0) rc = reopen_list(cm, &cm->slow_server_res, &cm->used_server_res);
    if (rc == 0 && !peers_first) rc = reopen_list(cm, &cm->slow_peer_res, &cm->used_peer_res);
    if (rc == 0) open_two(cm, &cm->retry_peer_res, &cm->retry_server_res, cm->retry_quota,
                          peers_first, true);
    cm->step_count++;
}

// The order matters: prepare() supplies the speed sum, the joined count and cleared quotas,
// classify() the budget and modes, and the filter closes pipes before distribute() compares the
// budget with the open count. Opening comes last because it spends the quotas.
void balancing_pass() {
    prepare();
    classify();
    if (anything_to_open()) global_filter();
    distribute();
    for (kx_list_node *it = g->managers.head.next; it != &g->managers.head; it = it->next)
        if (joined(cm_of(it))) open_joined(cm_of(it));
}

} // namespace

// Calling it again is harmless and returns 0. The settings must be loaded first, since the limits
// are copied from them here and read as 0 before that.
i32 gcm_create() {
    if (g) return 0;
    void *mem = nullptr;
    if (kx_malloc(sizeof(cm_global_manager), &mem) != 0 || !mem) return 1025;
    g = static_cast<cm_global_manager *>(mem);
    *g = cm_global_manager{};
    g->max_pipes = cm_setting(CMS_GLOBAL_MAX_PIPE_NUM);
    g->test_pipes = cm_setting(CMS_GLOBAL_TEST_SPEED_PIPE_NUM);
    g->filter_pipes = cm_setting(CMS_GLOBAL_MAX_FILTER_PIPE_NUM);
    g->max_connecting = cm_setting(CMS_GLOBAL_MAX_CONNECTING_PIPE_NUM);
    g->strategy_on = cm_setting(CMS_IS_USE_GLOBAL_STRATEGY);
    kx_list_init(&g->managers);
    kx_list_init(&g->pipe_entries);
    kx_list_init(&g->res_entries);
    i32 rc = kx_slab_create(sizeof(gcm_entry), 50, 0, &g_pipe_pool);
    if (rc == 0) rc = kx_slab_create(sizeof(gcm_entry), 50, 0, &g_res_pool);
    // Copes with a half-built record, as gcm_destroy() tests each pool; g is null again
    // afterwards.
    if (rc != 0) gcm_destroy();
    return rc;
}

void gcm_destroy() {
    if (!g) return;
    // Entries go first, while their pools exist; this also clears the links held by pipes and
    // resources that live on. The managers are only unlisted, not destroyed.
    if (g_pipe_pool) free_entries(g_pipe_pool, &g->pipe_entries);
    if (g_res_pool) free_entries(g_res_pool, &g->res_entries);
    kx_list_clear(&g->managers);
    if (g_pipe_pool) kx_slab_destroy(g_pipe_pool);
    if (g_res_pool) kx_slab_destroy(g_res_pool);
    g_pipe_pool = g_res_pool = nullptr;
    kx_free(g);
    g = nullptr;
}

cm_global_manager *gcm_get() {
    return g;
}

u32 gcm_is_strategy_on() {
    return g ? g->strategy_on : 0;
}

// Changes the live record and the stored value together. For n = 12 filter_pipes becomes 4, and
// test_pipes also becomes 4 if it was 12 or more.
void gcm_set_max_pipe_num(u32 n) {
    if (!g) return;
    g->max_pipes = n;
    kx_cfg_set_int(cm_setting_key(CMS_GLOBAL_MAX_PIPE_NUM), (i32)n);
    if (g->test_pipes >= n) g->test_pipes = n / 3;
    g->filter_pipes = n / 3;
}

void gcm_add_manager(connect_manager *cm) {
    // Set even without a record, so that joined() has a defined answer for this manager.
    cm->global_mode = 0;
    if (!g) return;
    kx_list_push_back(&g->managers, cm);
    classify();
}

// The shares are not divided again here; that waits for the next registration or pass.
void gcm_remove_manager(connect_manager *cm) {
    if (!g) return;
    for (kx_list_node *n = g->managers.head.next; n != &g->managers.head; n = n->next)
        if (n->item == cm) {
            kx_list_erase(&g->managers, n);
            return;
        }
}

// Pipes opened before the manager joined are not counted here; join() adds them all at once.
void gcm_count_pipe(connect_manager *cm, data_pipe *) {
    if (g && g->strategy_on && joined(cm)) g->pipe_count++;
}

void gcm_uncount_pipe(connect_manager *cm) {
    if (g && g->strategy_on && joined(cm) && g->pipe_count > 0) g->pipe_count--;
}

void gcm_add_pipe_entry(connect_manager *cm, data_pipe *pipe) {
    // A link that is already set means the pipe has an entry, so repeated calls add no duplicate.
    if (!g || !g->strategy_on || !joined(cm) || pipe->global_entry) return;
    new_entry(g_pipe_pool, &g->pipe_entries, pipe, &pipe->global_entry);
}

void gcm_add_res_entry(connect_manager *cm, resource *res) {
    if (!g || !g->strategy_on || !joined(cm) || res->global_entry) return;
    new_entry(g_res_pool, &g->res_entries, res, &res->global_entry);
}

// Only marks the entry, which avoids searching the list for its node. The memory stays valid until
// resort() or free_entries() returns it to the pool.
void gcm_entry_release(void **slot) {
    if (!slot || !*slot) return;
    gcm_entry *e = static_cast<gcm_entry *>(*slot);
    e->removed = 1;
    e->object = nullptr;
    *slot = nullptr;
}

u32 gcm_res_room() {
    // Without a record there is no limit and the answer is 1.
    return !g || g->res_count < cm_setting(CMS_MAX_RES_NUM) ? 1 : 0;
}

void gcm_res_added() {
    if (g) g->res_count++;
}

void gcm_res_removed() {
    if (g && g->res_count) g->res_count--;
}

void gcm_tick() {
    if (!g || !g->strategy_on) return;
    g->tick_count++;
    u32 period = cm_setting(CMS_GLOBAL_DISPATCH_PERIOD);
    // Passes fall in the middle of each period: with 4 they run on ticks 2, 6, 10. A period of 0
    // turns balancing off, and the test for it also guards the modulo.
    if (period == 0 || g->tick_count % period != period / 2) return;
    balancing_pass();
}
