#include "engine/dispatcher.h"

#include <cstdlib>

#include "base/kx_cfg.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_time.h"
#include "engine/correct_manager.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "sources/connect_manager.h"

namespace {

u32 g_interval_s = 2;
u32 g_min_block = 1;
u32 g_alloc_items = 128;
u32 g_test_period_ms = 0;
kx_slab *g_marker_pool = nullptr;
// Dispatchers with a timer pending, so that a timer finds its dispatcher.
kx_list g_timed;
bool g_timed_ready = false;

enum : u32 { PIPE_STATE_DOWNLOADING = 4, PIPE_STATE_FAILED = 5, WHOLE_OPEN = 0xFFFFFFFFu };

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

data_pipe *pipe_of(kx_list_node *n) {
    return static_cast<data_pipe *>(n->item);
}

// An entry of the marker map: pipes whose range begins (boundary) or ends
// (open, the pipes held) at its unit.
struct marker {
    u32 registered;
    u32 boundary;
    u32 count;
    kx_list pipes;
};

i32 compare_unit(const void *a, const void *b) {
    u32 x = (u32)reinterpret_cast<uintptr_t>(a), y = (u32)reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Everything one cycle builds; cleared at its end.
struct cycle {
    dispatcher *d;
    u32 file_units;
    range_list N, R, H, EP, EU;
    // Everything still missing (N may hold only the priority ranges): a pipe
    // that cannot take ranges streams on while its position is missing.
    range_list missing;
    kx_list working_ready, working_not_ready, working_no_range, partial, idle_ready,
        idle_not_ready, idle_no_range, working_peer, idle_peer;
    kx_map markers;
    u32 first_needed;
};

kx_list *classes(cycle *c, u32 i) {
    kx_list *all[] = {&c->working_ready, &c->working_not_ready, &c->working_no_range,
                      &c->partial,       &c->idle_ready,        &c->idle_not_ready,
                      &c->idle_no_range, &c->working_peer,      &c->idle_peer};
    return i < 9 ? all[i] : nullptr;
}

void cycle_begin(cycle *c, dispatcher *d) {
    c->d = d;
    u64 size = d->ops.get_file_size(d->ops.user);
    u64 units = (size + range_get_data_unit_size() - 1) / range_get_data_unit_size();
    c->file_units = units > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)units;
    range_list *lists[] = {&c->N, &c->R, &c->H, &c->EP, &c->EU, &c->missing};
    for (range_list *l : lists)
        range_list_init(l);
    for (u32 i = 0; classes(c, i); i++)
        kx_list_init(classes(c, i));
    kx_map_init(&c->markers, compare_unit);
    c->first_needed = 0;
}

void cycle_end(cycle *c) {
    range_list *lists[] = {&c->N, &c->R, &c->H, &c->EP, &c->EU, &c->missing};
    for (range_list *l : lists)
        range_list_clear(l);
    for (u32 i = 0; classes(c, i); i++)
        kx_list_clear(classes(c, i));
    for (kx_set_node *n = c->markers.set.nil.left; n != &c->markers.set.nil;
         n = kx_set_next(&c->markers.set, n)) {
        marker *m = static_cast<marker *>(static_cast<kx_pair *>(n->element)->value);
        kx_list_clear(&m->pipes);
        kx_slab_free(g_marker_pool, m);
    }
    kx_map_clear(&c->markers);
}

marker *marker_at(cycle *c, u32 unit) {
    void *v = nullptr;
    kx_map_find(&c->markers, reinterpret_cast<void *>((uintptr_t)unit), &v);
    if (v) return static_cast<marker *>(v);
    if (kx_slab_alloc(g_marker_pool, &v) != 0 || !v) return nullptr;
    marker *m = static_cast<marker *>(v);
    *m = marker{};
    kx_list_init(&m->pipes);
    kx_pair p = {reinterpret_cast<void *>((uintptr_t)unit), m};
    if (kx_map_insert(&c->markers, &p) != 0) {
        kx_slab_free(g_marker_pool, m);
        return nullptr;
    }
    return m;
}

void mark_boundary(cycle *c, u32 unit, bool registered) {
    marker *m = marker_at(c, unit);
    if (!m) return;
    m->boundary = 1;
    m->count++;
    if (registered) m->registered = 1;
}

void unmark_open(cycle *c, data_pipe *p) {
    void *v = nullptr;
    u64 end = range_end(&p->current);
    if (end > 0xFFFFFFFFu) return;
    kx_map_find(&c->markers, reinterpret_cast<void *>((uintptr_t)end), &v);
    if (!v) return;
    kx_list *l = &static_cast<marker *>(v)->pipes;
    for (kx_list_node *n = l->head.next; n != &l->head; n = n->next)
        if (n->item == p) {
            kx_list_erase(l, n);
            return;
        }
}

// The run of `list` that holds unit, or null.
range_node *run_holding(const range_list *list, u32 unit) {
    for (range_node *n = list->head; n; n = n->next)
        if (unit >= n->index && (u64)unit < (u64)n->index + n->num) return n;
    return nullptr;
}

range one_unit(u32 unit) {
    return range{unit, 1};
}

void add_range(range_list *l, const range &r) {
    if (r.num) range_list_add(l, &r, nullptr, nullptr);
}

// Hands r to the pipe when its source has all of r. True when it took it.
bool assign(data_pipe *p, const range &r) {
    if (r.num == 0) return true;
    if (p->available.node_count && !range_list_is_include(&p->available, &r)) return false;
    u32 abandon = p->abandoned;
    p->abandoned = 0;
    return dm_interface_change_range(p, &r, abandon) == 0;
}

// The needed list: priority ranges, else the uncomplete ones. 1 when a callback
// says the set has just moved on.
u32 needed(dispatcher *d, range_list *out) {
    u32 changed = d->ops.get_priority_ranges(d->ops.user, out);
    if (out->node_count == 0) changed |= d->ops.get_uncomplete_ranges(d->ops.user, out);
    return changed;
}

void set_first_unit(dispatcher *d, u32 unit) {
    d->first_unit = (i32)unit;
    d->first_unit_tick = (i32)now_ms();
}

// Of a run of n units from first: one unit whole, else its last floor(n/2).
range last_half(const range_node *run) {
    if (run->num == 1) return range{run->index, 1};
    u32 keep = run->num - run->num / 2;
    return range{run->index + keep, run->num / 2};
}

// A random unit of a random run of list; false when the list is empty.
bool random_unit(const range_list *list, range *out) {
    range_node *n = nullptr;
    if (range_list_random_node(list, &n) == 0 || !n || n->num == 0) return false;
    *out = one_unit(n->index + (u32)std::rand() % n->num);
    return true;
}

void classify(cycle *c, data_pipe *p, bool peer_class) {
    dispatcher *d = c->d;
    const range &cur = p->current;
    bool covers = cur.num && (p->available.node_count == 0 ||
                              range_list_is_include(&p->available, &cur));
    range first = one_unit(cur.index);
    // A pipe that cannot take ranges streams the file from its start: taking
    // its range away would only start it again from the beginning.
    bool useful = covers && (p->range_support
                                 ? p->retry.num || range_list_is_intersect(&c->N, &first)
                                 : c->missing.node_count > 0);
    if (useful) {
        p->abandoned = 0;
        if (p->range_support) {
            kx_list *cls = peer_class ? &c->working_peer
                                      : (p->ready ? &c->working_ready : &c->working_not_ready);
            kx_list_push_back(cls, p);
            mark_boundary(c, cur.index, true);
            range_node *run = run_holding(&c->N, cur.index);
            if (run && range_end(&cur) < range_end(reinterpret_cast<range *>(run))) {
                marker *m = marker_at(c, (u32)range_end(&cur));
                if (m) kx_list_push_back(&m->pipes, p);
            } else {
                pipe_clear_assigned_ranges(p);
            }
        } else {
            kx_list_push_back(&c->working_no_range, p);
        }
        if (p->retry.num) {
            if (range_is_overlap(&p->retry, &cur) && p->retry.index <= cur.index &&
                range_end(&p->retry) >= range_end(&cur))
                add_range(&c->R, p->retry);
            else
                p->retry = range{0, 0};
        } else {
            add_range(&c->H, cur);
        }
        return;
    }
    if (cur.num) p->abandoned = 1;
    pipe_clear_assigned_ranges(p);
    p->retry = range{0, 0};
    if (p->abandoned && p->type == PIPE_TYPE_PEER) {
        range none = {0, 0};
        p->abandoned = 0;
        dm_interface_change_range(p, &none, 1);
        return;
    }
    (void)d;
    if (p->available.node_count && !range_list_is_include_list(&p->available, &c->N))
        kx_list_push_back(&c->partial, p);
    else if (!p->range_support)
        kx_list_push_back(peer_class ? &c->idle_peer : &c->idle_no_range, p);
    else if (peer_class)
        kx_list_push_back(&c->idle_peer, p);
    else
        kx_list_push_back(p->ready ? &c->idle_ready : &c->idle_not_ready, p);
}

// Walks the pipes of every manager of the task (or only the origin's server
// pipes) and sorts those downloading into the cycle's classes.
void classify_all(cycle *c, bool origin_only) {
    dispatcher *d = c->d;
    kx_list managers;
    kx_list_init(&managers);
    cm_collect_managers(d->cm, &managers);
    for (kx_list_node *mn = managers.head.next; mn != &managers.head; mn = mn->next) {
        connect_manager *m = static_cast<connect_manager *>(mn->item);
        struct {
            kx_list *list;
            bool peer;
        } lists[] = {{cm_get_working_server_pipes(m), false},
                     {cm_get_connecting_server_pipes(m), false},
                     {cm_get_working_peer_pipes(m), true},
                     {cm_get_connecting_peer_pipes(m), true},
                     {cm_get_cdn_pipes(m), true}};
        u32 count = origin_only ? 2 : 5;
        for (u32 i = 0; i < count; i++)
            for (kx_list_node *n = lists[i].list->head.next; n != &lists[i].list->head;
                 n = n->next) {
                data_pipe *p = pipe_of(n);
                if (p->state != PIPE_STATE_DOWNLOADING) continue;
                if (origin_only && !d->ops.is_origin_resource(d->ops.user, p->resource)) continue;
                classify(c, p, lists[i].peer);
            }
        if (origin_only) break;
    }
    kx_list_clear(&managers);
    if (origin_only) kx_list_clear(&c->partial);
}

u32 count_ranged(cycle *c, bool with_peers) {
    u32 e = kx_list_size(&c->working_ready) + kx_list_size(&c->working_not_ready) +
            kx_list_size(&c->idle_ready) + kx_list_size(&c->idle_not_ready);
    if (with_peers) e += kx_list_size(&c->working_peer) + kx_list_size(&c->idle_peer);
    return e;
}

// The next idle pipe with range support: ready servers, then peers, then the
// servers that are not ready. It leaves its class.
data_pipe *next_idle(cycle *c, bool with_peers) {
    kx_list *order[] = {&c->idle_ready, with_peers ? &c->idle_peer : nullptr, &c->idle_not_ready};
    for (kx_list *l : order) {
        void *item = nullptr;
        if (l && kx_list_size(l) > 0 && kx_list_pop_front(l, &item) == 0)
            return static_cast<data_pipe *>(item);
    }
    return nullptr;
}

u32 idle_left(cycle *c, bool with_peers) {
    return kx_list_size(&c->idle_ready) + kx_list_size(&c->idle_not_ready) +
           (with_peers ? kx_list_size(&c->idle_peer) : 0);
}

// Gives the whole file to the first idle pipe without range support.
bool give_whole_file(cycle *c) {
    if (kx_list_size(&c->idle_no_range) == 0) return false;
    data_pipe *p = pipe_of(c->idle_no_range.head.next);
    range whole = {0, c->file_units};
    if (!assign(p, whole)) return false;
    kx_list_erase(&c->idle_no_range, c->idle_no_range.head.next);
    return true;
}

// Cuts every run of `list` into blocks of b units for idle pipes, in order;
// the size of the block that found no pipe, or 0 when every block was placed.
u32 hand_out_fresh(cycle *c, const range_list *list, u32 b, bool with_peers) {
    dispatcher *d = c->d;
    for (range_node *run = list->head; run; run = run->next) {
        u64 at = run->index, end = range_end(reinterpret_cast<range *>(run));
        while (at < end) {
            u32 n = (u32)(end - at < b ? end - at : b);
            range block = {(u32)at, n};
            bool placed = false;
            while (!placed) {
                data_pipe *p = next_idle(c, with_peers);
                if (!p) return n;
                placed = assign(p, block);
            }
            add_range(&c->H, block);
            add_range(&d->heads, one_unit(block.index));
            if (d->first_unit == -1 && block.index == c->first_needed) set_first_unit(d, block.index);
            at += n;
        }
    }
    return 0;
}

// An open entry's pipes continue from unit j up to k in blocks of b.
void continue_open(cycle *c, marker *m, u32 j, u32 k, u32 b) {
    for (kx_list_node *n = m->pipes.head.next; n != &m->pipes.head; n = n->next) {
        data_pipe *p = pipe_of(n);
        if (p->retry.num && range_end(&p->retry) > range_end(&p->current)) {
            u32 retry_end = (u32)range_end(&p->retry);
            if (retry_end > j && assign(p, range{j, retry_end - j}))
                j = retry_end;
            else
                p->retry = range{0, 0};
            continue;
        }
        u32 old = p->current.num;
        if ((u64)j + b < k) {
            range r = {j, b};
            if (assign(p, r)) {
                if (old < b) add_range(&c->H, r);
                j += b;
            }
        } else if (j < k) {
            range r = {j, k - j};
            if (assign(p, r)) add_range(&c->H, r);
            j = k;
        }
    }
}

// The walk over the marker map (the normal cycle's step 8). The origin-only
// cycle walks the same way: besides continuing the open entries, it notes the
// heads of the pipes in hand and who serves the first unit, so the answer to
// a new pipe before the next cycle does not repeat a run another pipe is on.
void walk_markers(cycle *c, u32 b) {
    dispatcher *d = c->d;
    for (kx_set_node *n = c->markers.set.nil.left; n != &c->markers.set.nil;
         n = kx_set_next(&c->markers.set, n)) {
        kx_pair *pair = static_cast<kx_pair *>(n->element);
        u32 j = (u32)reinterpret_cast<uintptr_t>(pair->key);
        marker *m = static_cast<marker *>(pair->value);
        kx_set_node *next = kx_set_next(&c->markers.set, n);
        u32 k = next != &c->markers.set.nil
                    ? (u32)reinterpret_cast<uintptr_t>(static_cast<kx_pair *>(next->element)->key)
                    : c->file_units;
        if (m->boundary && m->registered) {
            if (d->first_unit == -1 && j == c->first_needed) set_first_unit(d, j);
            add_range(&d->heads, one_unit(j));
            if (m->count > DISPATCHER_CROWDING_LIMIT) add_range(&d->crowded_heads, one_unit(j));
        }
        if (kx_list_size(&m->pipes)) continue_open(c, m, j, k, b);
    }
}

// Every needed run's end is a boundary, so that a pipe in hand continues at
// most to the end of the run it is in: the units after it have arrived, and
// streaming on would fetch them again.
void mark_run_ends(cycle *c) {
    for (range_node *run = c->N.head; run; run = run->next) {
        u64 end = range_end(reinterpret_cast<range *>(run));
        if (end <= 0xFFFFFFFFu) mark_boundary(c, (u32)end, false);
    }
}

u32 block_size(const range_list *list, u32 pipes) {
    u64 units = range_list_unit_count(list);
    u64 b = pipes ? units / pipes : units;
    if (b < g_min_block) b = g_min_block;
    return b > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)b;
}

// The task's error blocks (items: error_block*), or null.
kx_list *error_blocks(dispatcher *d) {
    kx_list *blocks = nullptr;
    d->ops.get_error_blocks(d->ops.user, &blocks);
    return blocks;
}

void place_error_blocks(cycle *c) {
    dispatcher *d = c->d;
    kx_list *blocks = error_blocks(d);
    if (!blocks) return;
    for (kx_list_node *bn = blocks->head.next; bn != &blocks->head; bn = bn->next) {
        error_block *b = static_cast<error_block *>(bn->item);
        // Only the units of the block still missing are fetched again. The
        // whole block, units already taken again included, would start every
        // pipe it goes to at the block's first unit: a slow source replaced at
        // the next cycle would then bring those taken units over and over and
        // never reach the ones still missing.
        range want = range_list_first_overlap(&c->N, &b->range);
        if (want.num == 0) continue;
        if (range_list_is_include(&c->R, &want)) {
            // In hand already; the rest of the block waits for it.
            add_range(&c->EP, b->range);
            continue;
        }
        kx_list *order[] = {&c->idle_ready,   &c->idle_peer,    &c->idle_not_ready,
                            &c->working_ready, &c->working_peer, &c->working_not_ready,
                            b->mode == ERROR_BLOCK_ORIGIN ? nullptr : &c->partial};
        bool placed = false;
        for (u32 i = 0; i < 7 && !placed; i++) {
            kx_list *l = order[i];
            if (!l) continue;
            for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
                data_pipe *p = pipe_of(n);
                if (b->mode == ERROR_BLOCK_ORIGIN) {
                    if (!d->ops.is_origin_resource(d->ops.user, p->resource) || p->retry.num)
                        continue;
                } else {
                    bool supplied = false;
                    for (kx_list_node *s = b->resources.head.next; s != &b->resources.head;
                         s = s->next)
                        if (s->item == p->resource) supplied = true;
                    if (supplied) continue;
                }
                bool working = i >= 3 && i <= 5;
                if (working) unmark_open(c, p);
                if (!assign(p, want)) continue;
                p->retry = want;
                kx_list_erase(l, n);
                placed = true;
                break;
            }
        }
        // The whole block stays out of the fresh work: a run of it behind
        // `want` waits for the next cycle's placement, not for any pipe.
        add_range(placed ? &c->EP : &c->EU, b->range);
    }
}

void exhaust_error_blocks(cycle *c) {
    kx_list *blocks = error_blocks(c->d);
    if (!blocks) return;
    for (kx_list_node *bn = blocks->head.next; bn != &blocks->head; bn = bn->next) {
        error_block *b = static_cast<error_block *>(bn->item);
        if (range_list_is_include(&c->EU, &b->range)) b->times = correct_manager_max_times() + 1;
    }
}

void steal(cycle *c) {
    dispatcher *d = c->d;
    for (u32 pass = 0; pass < DISPATCHER_CROWDING_LIMIT && idle_left(c, true) > 0; pass++) {
        range_list w;
        range_list_init(&w);
        range_list_copy(&c->H, &w);
        range_list_delete_list(&w, &d->heads);
        if (w.node_count == 0) {
            range_list_delete_list(&d->heads, &d->crowded_heads);
            range_list_copy(&d->heads, &w);
        }
        u32 b2 = block_size(&w, idle_left(c, true) + (u32)range_list_unit_count(&d->heads));
        for (range_node *run = w.head; run && idle_left(c, true) > 0; run = run->next) {
            u64 at = b2 < run->num ? (u64)run->index + b2 : run->index;
            u64 end = range_end(reinterpret_cast<range *>(run));
            while (at < end) {
                data_pipe *p = next_idle(c, true);
                if (!p) break;
                u32 n = (u32)(end - at < b2 ? end - at : b2);
                range r = {(u32)at, n};
                if (assign(p, r)) add_range(&d->heads, one_unit(r.index));
                at += n;
            }
        }
        range_list_clear(&w);
    }
}

void normal_cycle(cycle *c) {
    dispatcher *d = c->d;
    classify_all(c, false);
    place_error_blocks(c);
    range_list_delete_list(&c->N, &c->R);
    range_list_delete_list(&c->N, &c->EP);
    if (c->EU.node_count) {
        if (c->R.node_count || c->EP.node_count)
            range_list_delete_list(&c->N, &c->EU);
        else
            exhaust_error_blocks(c);
    }
    u32 missed_block = 0;
    u64 needed_units = range_list_unit_count(&c->N);
    if (c->N.node_count) {
        c->first_needed = c->N.head->index;
        for (kx_list_node *n = c->partial.head.next; n != &c->partial.head; n = n->next) {
            data_pipe *p = pipe_of(n);
            range_list part;
            range_list_init(&part);
            range_list_intersection(&p->available, &c->N, &part);
            range_node *run = nullptr;
            if (range_list_largest_node(&part, &run) && run) {
                range r = last_half(run);
                if (assign(p, r)) {
                    add_range(&c->H, r);
                    add_range(&d->heads, one_unit(r.index));
                    if (r.index == c->first_needed) set_first_unit(d, r.index);
                }
            }
            range_list_clear(&part);
        }
        u32 e = count_ranged(c, true);
        u32 f = kx_list_size(&c->idle_no_range);
        if (e == 0 && f == 0) return;
        if (kx_list_size(&c->working_no_range) == 0 && f > 0 && e <= DISPATCHER_NO_RANGE_THRESHOLD)
            give_whole_file(c);
        if (e == 0) return;
        kx_list *idle[] = {&c->idle_ready, &c->idle_not_ready, &c->idle_peer};
        for (kx_list *l : idle) {
            kx_list fast, slow;
            kx_list_init(&fast);
            kx_list_init(&slow);
            void *item = nullptr;
            while (kx_list_size(l) > 0 && kx_list_pop_front(l, &item) == 0)
                kx_list_push_back(static_cast<data_pipe *>(item)->speed ? &fast : &slow, item);
            kx_list_splice(l, &fast);
            kx_list_splice(l, &slow);
        }
        mark_run_ends(c);
        u32 b = block_size(&c->N, e);
        walk_markers(c, b);
        range_list_delete_list(&c->N, &c->H);
        missed_block = hand_out_fresh(c, &c->N, b, true);
    }
    if (idle_left(c, true) > 0) {
        steal(c);
    } else if (missed_block && needed_units < 2ull * missed_block) {
        give_whole_file(c);
    }
}

void origin_only_cycle(cycle *c) {
    dispatcher *d = c->d;
    range_list_clear(&d->heads);
    range_list_clear(&d->crowded_heads);
    d->first_unit = d->first_unit_tick = -1;
    classify_all(c, true);
    if (c->N.node_count == 0) return; // everything is here or on its way
    c->first_needed = c->N.head->index;
    u32 e = count_ranged(c, false);
    if (kx_list_size(&c->idle_no_range) && kx_list_size(&c->working_no_range) == 0) {
        if (give_whole_file(c)) return;
    }
    if (e == 0) return;
    mark_run_ends(c);
    u32 b = block_size(&c->N, e);
    walk_markers(c, b);
    // What no pipe holds yet goes out in blocks to the idle origin pipes.
    range_list fresh;
    range_list_init(&fresh);
    range_list_copy(&c->N, &fresh);
    range_list_delete_list(&fresh, &c->H);
    hand_out_fresh(c, &fresh, b, false);
    range_list_clear(&fresh);
    for (range_node *r = c->H.head; r && idle_left(c, false) > 0; r = r->next) {
        data_pipe *p = next_idle(c, false);
        if (p) assign(p, range{r->index, r->num});
    }
}

void sizeless_cycle(dispatcher *d) {
    range_list_clear(&d->heads);
    range_list_clear(&d->crowded_heads);
    d->first_unit = d->first_unit_tick = -1;
    kx_list *pipes = cm_get_working_server_pipes(d->cm);
    if (kx_list_size(pipes) == 0) pipes = cm_get_connecting_server_pipes(d->cm);
    for (kx_list_node *n = pipes->head.next; n != &pipes->head; n = n->next)
        if (pipe_of(n)->assigned.node_count) return;
    for (kx_list_node *n = pipes->head.next; n != &pipes->head; n = n->next) {
        data_pipe *p = pipe_of(n);
        if (p->state == PIPE_STATE_FAILED) continue;
        assign(p, range{0, WHOLE_OPEN});
        return;
    }
}

u64 missing_units(dispatcher *d) {
    range_list m;
    range_list_init(&m);
    d->ops.get_uncomplete_ranges(d->ops.user, &m);
    u64 n = range_list_unit_count(&m);
    range_list_clear(&m);
    return n;
}

u32 period_ms() {
    return g_test_period_ms ? g_test_period_ms : g_interval_s * 1000;
}

void early_look(dispatcher *d) {
    if (!d->ops.get_file_size || d->ops.get_file_size(d->ops.user) == 0) return;
    u64 now_missing = missing_units(d);
    if (now_missing == 0) return;
    u32 elapsed = (u32)(now_ms() - d->early_tick);
    u64 done = d->early_missing > now_missing ? d->early_missing - now_missing : 0;
    // Units a period takes at the pace kept since the size became known.
    u64 per_period = elapsed ? done * period_ms() / elapsed : 0;
    if (now_missing > per_period) dispatcher_dispatch(d);
}

i32 on_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result != -1 || !g_timed_ready) return 0;
    for (kx_list_node *n = g_timed.head.next; n != &g_timed.head; n = n->next) {
        dispatcher *d = static_cast<dispatcher *>(n->item);
        if (id == d->soon_timer_id) {
            d->soon_timer_id = 0;
            dispatcher_dispatch(d);
            return 0;
        }
        if (id == d->timer_id) {
            dispatcher_dispatch(d);
            return 0;
        }
        if (id == d->early_timer_id) {
            d->early_timer_id = 0;
            early_look(d);
            return 0;
        }
    }
    return 0;
}

void track(dispatcher *d) {
    if (!g_timed_ready) {
        kx_list_init(&g_timed);
        g_timed_ready = true;
    }
    for (kx_list_node *n = g_timed.head.next; n != &g_timed.head; n = n->next)
        if (n->item == d) return;
    kx_list_push_back(&g_timed, d);
}

void untrack(dispatcher *d) {
    if (!g_timed_ready) return;
    for (kx_list_node *n = g_timed.head.next; n != &g_timed.head; n = n->next)
        if (n->item == d) {
            kx_list_erase(&g_timed, n);
            return;
        }
}

// The answer to a pipe that has finished its range (or has just connected).
void answer_finished_pipe(dispatcher *d, data_pipe *pipe);

} // namespace

i32 dispatcher_module_init() {
    i32 rc = 0;
    g_interval_s = kx_cfg_get_count("dispatcher.dispatcher_time_interval_s", 2, &rc);
    g_min_block = kx_cfg_get_count("dispatcher.min_dispatch_block_num", 1, &rc);
    g_alloc_items = kx_cfg_get_count("dispatcher.min_alloc_dispatch_item_num", 128, &rc);
    if (g_min_block == 0) g_min_block = 1;
    if (rc != 0) return rc;
    if (!g_marker_pool) rc = kx_slab_create(sizeof(marker), g_alloc_items ? g_alloc_items : 128, 0,
                                            &g_marker_pool);
    return rc;
}

i32 dispatcher_module_uninit() {
    if (g_marker_pool) kx_slab_destroy(g_marker_pool);
    g_marker_pool = nullptr;
    if (g_timed_ready) kx_list_clear(&g_timed);
    g_timed_ready = false;
    return 0;
}

void dispatcher_init(dispatcher *d, const dispatcher_ops *ops, connect_manager *cm) {
    d->ops = *ops;
    d->cm = cm;
    range_list_init(&d->heads);
    range_list_init(&d->crowded_heads);
    d->first_unit = d->first_unit_tick = -1;
    d->timer_id = d->soon_timer_id = d->early_timer_id = 0;
}

void dispatcher_uninit(dispatcher *d) {
    untrack(d);
    range_list_clear(&d->heads);
    range_list_clear(&d->crowded_heads);
    dispatcher_ops none = {};
    dispatcher_init(d, &none, nullptr);
}

i32 dispatcher_start(dispatcher *d) {
    i32 rc = kx_timer_start(on_timer, -1, period_ms(), DISPATCHER_TIMER_TAG, 0, &d->timer_id);
    if (rc != 0) return rc;
    track(d);
    dispatcher_dispatch(d);
    return 0;
}

void dispatcher_stop(dispatcher *d) {
    if (d->timer_id) kx_timer_cancel(d->timer_id);
    if (d->soon_timer_id) kx_timer_cancel(d->soon_timer_id);
    if (d->early_timer_id) kx_timer_cancel(d->early_timer_id);
    d->timer_id = d->soon_timer_id = d->early_timer_id = 0;
    untrack(d);
}

void dispatcher_dispatch_soon(dispatcher *d) {
    if (d->soon_timer_id) return;
    u32 id = 0;
    if (kx_timer_start(on_timer, 1, 0, DISPATCHER_SOON_TAG, 0, &id) == 0) {
        d->soon_timer_id = id;
        track(d);
    }
}

void dispatcher_on_size_known(dispatcher *d) {
    if (d->early_timer_id || !d->timer_id || !d->ops.get_file_size) return;
    d->early_missing = missing_units(d);
    d->early_tick = now_ms();
    u32 id = 0;
    if (kx_timer_start(on_timer, 1, DISPATCHER_EARLY_LOOK_MS, DISPATCHER_EARLY_TAG, 0, &id) == 0) {
        d->early_timer_id = id;
        track(d);
    }
}

void dispatcher_dispatch(dispatcher *d) {
    if (!d->cm || !d->ops.get_file_size) return;
    cm_dispatch(d->cm);
    if (d->ops.get_file_size(d->ops.user) == 0) {
        sizeless_cycle(d);
        return;
    }
    cycle c;
    cycle_begin(&c, d);
    needed(d, &c.N);
    d->ops.get_uncomplete_ranges(d->ops.user, &c.missing);
    if (d->ops.is_origin_only(d->ops.user)) {
        origin_only_cycle(&c);
    } else {
        range_list_clear(&d->heads);
        range_list_clear(&d->crowded_heads);
        d->first_unit = d->first_unit_tick = -1;
        normal_cycle(&c);
    }
    cycle_end(&c);
}

void dispatcher_on_range_done(dispatcher *d, data_pipe *pipe) {
    if (!d->ops.get_file_size || d->ops.get_file_size(d->ops.user) == 0) return;
    if (pipe->state == PIPE_STATE_FAILED || !pipe->range_support) return;
    // A pipe that has just connected asks for its first range: the connect
    // manager may now open the next pipe of its budget, so a step comes now
    // rather than at the next period. A pipe that has finished a range is
    // answered below; a step after every such answer would cut the other
    // pipes' runs again each time, and every cut is one more request.
    bool first_ask = !pipe->asked;
    pipe->asked = 1;
    if (first_ask && pipe->current.num == 0 && pipe->assigned.node_count == 0)
        dispatcher_dispatch_soon(d);
    answer_finished_pipe(d, pipe);
    // One that the answer left without a range waits for no period either.
    if (pipe->state != PIPE_STATE_FAILED && pipe->current.num == 0 &&
        pipe->assigned.node_count == 0 && d->ops.get_file_size &&
        d->ops.get_file_size(d->ops.user) != 0)
        dispatcher_dispatch_soon(d);
}

void dispatcher_set_period_ms_for_test(u32 ms) {
    g_test_period_ms = ms;
}

namespace {

void answer_finished_pipe(dispatcher *d, data_pipe *pipe) {
    range_list n;
    range_list_init(&n);
    if (needed(d, &n)) {
        dispatcher_dispatch_soon(d);
        d->first_unit = d->first_unit_tick = -1;
    }
    kx_list *blocks = error_blocks(d);
    if (n.node_count && blocks && kx_list_size(blocks)) {
        range_list rest;
        range_list_init(&rest);
        range_list_copy(&n, &rest);
        for (kx_list_node *bn = blocks->head.next; bn != &blocks->head; bn = bn->next)
            range_list_delete(&rest, &static_cast<error_block *>(bn->item)->range, nullptr, nullptr);
        bool empty = rest.node_count == 0;
        range_list_clear(&rest);
        if (empty) {
            dispatcher_dispatch_soon(d);
            range_list_clear(&n);
            return;
        }
    }
    if (n.node_count == 0) return;
    range_list_intersect_with(&d->heads, &n);
    range_list_intersect_with(&d->crowded_heads, &n);
    range_list_add_list(&d->heads, &d->crowded_heads);
    auto done = [&] { range_list_clear(&n); };
    if (pipe->current.num) {
        if (pipe->ready) return done();
        u32 e = (u32)range_end(&pipe->current);
        range_node *run = nullptr;
        for (range_node *r = n.head; r; r = r->next)
            if (r->index == e || r->index == e + 1) run = r;
        if (run && assign(pipe, range{e, (u32)(range_end(reinterpret_cast<range *>(run)) - e)}))
            return done();
    }
    if (pipe->available.node_count == 0) return done();
    if (d->first_unit == -1) {
        range first = {n.head->index, n.head->num};
        range offer = {0, 0};
        if (range_list_is_include(&pipe->available, &first)) {
            offer = first;
        } else {
            range part = range_list_first_overlap(&pipe->available, &first);
            if (part.num && part.index == first.index) offer = part;
        }
        if (offer.num && assign(pipe, offer)) {
            set_first_unit(d, offer.index);
            return done();
        }
    }
    bool covers = range_list_is_include_list(&pipe->available, &n) != 0;
    range_list pool, rest;
    range_list_init(&pool);
    range_list_init(&rest);
    if (covers)
        range_list_copy(&n, &pool);
    else
        range_list_intersection(&pipe->available, &n, &pool);
    range_list_copy(&pool, &rest);
    range_list_delete_list(&rest, &d->heads);
    range_node *run = nullptr;
    if (range_list_largest_node(&rest, &run) && run) {
        range r = last_half(run);
        if (assign(pipe, r)) add_range(&d->heads, one_unit(r.index));
    } else {
        // Every needed unit is a head: fetch one that is not crowded again.
        range_list spare;
        range_list_init(&spare);
        if (covers) {
            range_list_delete_list(&d->heads, &d->crowded_heads);
            range_list_copy(&d->heads, &spare);
        } else {
            range_list_copy(&pool, &spare);
            range_list_delete_list(&spare, &d->crowded_heads);
        }
        range u = {0, 0};
        if (random_unit(&spare, &u)) assign(pipe, u);
        range_list_clear(&spare);
    }
    range_list_clear(&pool);
    range_list_clear(&rest);
    done();
}

} // namespace
