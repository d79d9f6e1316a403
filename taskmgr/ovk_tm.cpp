// The task registry: pools, maps, queue, record cache and the flush pass.
#include "taskmgr/ovk_tm.h"

#include <cstring>
#include <vector>

#include "base/kx_str.h"
#include "base/kx_thread.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_store_glue.h"

namespace {

// Static storage starts zeroed, so before ovk_tm_init the pool pointers are null and inited is 0,
// which makes ovk_tm_find_task, ovk_tm_unload and ovk_tm_uninit return at once.
ovk_task_manager g_tm;

enum : u32 {
    RECORDS_PER_BLOCK = 16,
    TASKS_PER_BLOCK = 16,
    FULL_PER_BLOCK = 3,
};

// One entry of the folder and name caches.
struct string_entry {
    u32 task_id;
    // Heap copy owned by the entry. It is non-null for every listed entry, because cache_put frees
    // an entry whose text it could not copy.
    char *text;
};

// Map order for eigenvalues: byte-wise over OVK_EIGEN_SIZE bytes. A null key sorts before a
// non-null one and two nulls are equal.
i32 compare_eigen(const void *a, const void *b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    return std::memcmp(a, b, OVK_EIGEN_SIZE);
}

// Ids and name keys travel through the maps as pointer-sized integers. Such a pointer is never to
// be dereferenced, and only maps made with kx_compare_u32_key take these keys.
void *as_key(u32 v) {
    return reinterpret_cast<void *>((uintptr_t)v);
}

// The family map of a task type, or null.
kx_map *family(u32 type) {
    switch (type) {
    case OVK_TASK_TYPE_URL:
    case OVK_TASK_TYPE_EMULE: return &g_tm.eigen[0];
    case OVK_TASK_TYPE_TCID: return &g_tm.eigen[1];
    case OVK_TASK_TYPE_TCID_GCID: return &g_tm.eigen[2];
    case OVK_TASK_TYPE_BT: return &g_tm.eigen[3];
    default: return nullptr;
    }
}

// An eigenvalue of all zero bytes means that the task has no content identity, so it is kept out
// of the family maps during the load.
bool eigen_zero(const u8 *e) {
    for (u32 i = 0; i < OVK_EIGEN_SIZE; ++i)
        if (e[i]) return false;
    return true;
}

// ---- string caches ----

i32 cache_put(kx_list *cache, u32 id, const char *text, u32 len) {
    string_entry *e = nullptr;
    if (kx_list_size(cache) < g_tm.max_cache_num) {
        void *p = nullptr;
        i32 err = kx_malloc(sizeof(string_entry), &p);
        if (err != 0) return err;
        e = static_cast<string_entry *>(p);
        e->text = nullptr;
    } else {
        void *item = nullptr;
        kx_list_pop_front(cache, &item);
        if (!item) return NOT_ENOUGH_CACHE;
        e = static_cast<string_entry *>(item);
    }
    e->task_id = id;
    // A reused entry keeps its buffer when the text is identical; otherwise the old text is freed
    // and a new copy made. text needs no terminator, since len bytes are copied and the zero is
    // added here.
    if (!e->text || kx_strlen(e->text) != len || std::memcmp(e->text, text, len) != 0) {
        if (e->text) kx_free(e->text);
        e->text = nullptr;
        void *p = nullptr;
        if (kx_malloc(len + 1, &p) == 0) {
            std::memcpy(p, text, len);
            static_cast<char *>(p)[len] = '\0';
            e->text = static_cast<char *>(p);
        }
    }
    // The entry is on no list at this point, so it must be freed here or it would leak. If it was
    // a reused one, the cache is then one entry shorter.
    if (!e->text) {
        kx_free(e);
        return OUT_OF_MEMORY;
    }
    i32 err = kx_list_push_back(cache, e);
    if (err != 0) {
        kx_free(e->text);
        kx_free(e);
    }
    return err;
}

// Returns the entry's own buffer, not a copy. It stays valid only until that entry is dropped,
// reused by a later put or cleared. With several entries for one id, the oldest is found.
const char *cache_find(kx_list *cache, u32 id) {
    for (kx_list_node *n = cache->head.next; n != &cache->head; n = n->next) {
        string_entry *e = static_cast<string_entry *>(n->item);
        if (e->task_id == id) return e->text;
    }
    return nullptr;
}

// Walks the whole list instead of stopping at the first match, since cache_put can leave more than
// one entry for an id.
void cache_drop(kx_list *cache, u32 id) {
    for (kx_list_node *n = cache->head.next; n != &cache->head;) {
        // The successor is read first because n may be erased below.
        kx_list_node *next = n->next;
        string_entry *e = static_cast<string_entry *>(n->item);
        if (e->task_id == id) {
            kx_free(e->text);
            kx_free(e);
            kx_list_erase(cache, n);
        }
        n = next;
    }
}

// The entries are freed while the nodes still stand; kx_list_clear then drops the nodes, whose
// items already dangle.
void cache_clear(kx_list *cache) {
    for (kx_list_node *n = cache->head.next; n != &cache->head; n = n->next) {
        string_entry *e = static_cast<string_entry *>(n->item);
        kx_free(e->text);
        kx_free(e);
    }
    kx_list_clear(cache);
}

// A setting of at least 1, with its default.
u32 positive_setting(const char *key, i32 deflt, u32 max) {
    i32 v = deflt;
    // A failed read, zero, a negative value or one above max all give the default, not the nearest
    // bound: with max 1024 and default 8, a setting of 2000 yields 8.
    if (ovk_cfg_get_int(key, &v) != 0 || v <= 0 || (u32)v > max) v = deflt;
    return (u32)v;
}

// Takes a loaded task out of the maps and frees it (its store record stays
// unless drop_stored).
void discard_loaded(ovk_task *t, bool drop_stored) {
    if (!eigen_zero(t->record->eigen)) {
        void *holder = nullptr;
        kx_map *m = family(ovk_task_get_type(t));
        if (m) kx_map_find(m, t->record->eigen, &holder);
        // Erased only when the map names this task. A second task with the same eigenvalue may be
        // the real holder, and its entry must survive. This also has to come before the record is
        // freed, because the map's key points into it.
        if (holder == as_key(t->record->id)) ovk_eigen_erase(ovk_task_get_type(t), t->record->eigen);
    }
    if (t->record->name_key != 0) {
        void *holder = nullptr;
        kx_map_find(&g_tm.name_keys, as_key(t->record->name_key), &holder);
        if (holder == as_key(t->record->id)) ovk_name_key_erase(t->record->name_key);
    }
    // The task leaves the id map and, if asked, the store while its record is still there, as both
    // steps read it. The record and then the task object go last.
    ovk_tm_erase_task(t);
    if (drop_stored) ovk_sg_delete(t);
    ovk_task_free_record(t->record);
    kx_slab_free(g_tm.task_pool, t);
}

} // namespace

ovk_task_manager *ovk_tm() {
    return &g_tm;
}

// ---- module ----

i32 ovk_tm_pools_create() {
    i32 err = kx_set_pool_init();
    if (err == 0) err = kx_map_pool_init();
    if (err == 0) err = kx_list_pool_init();
    if (err != 0) return err;
    err = kx_slab_create(sizeof(ovk_task_record), RECORDS_PER_BLOCK, 0, &g_tm.record_pool);
    if (err == 0) err = kx_slab_create(sizeof(ovk_task), TASKS_PER_BLOCK, 0, &g_tm.task_pool);
    if (err == 0)
        err = kx_slab_create(sizeof(ovk_full_record), FULL_PER_BLOCK, 0, &g_tm.full_pool);
    // A partial failure is undone here: the destroy skips pools that are still null.
    if (err != 0) ovk_tm_pools_destroy();
    return err;
}

// Pointers are nulled after the destroy, so a second call does nothing. Tasks and records live in
// these pools, so ovk_tm_uninit has to run first.
void ovk_tm_pools_destroy() {
    if (g_tm.full_pool) kx_slab_destroy(g_tm.full_pool);
    if (g_tm.task_pool) kx_slab_destroy(g_tm.task_pool);
    if (g_tm.record_pool) kx_slab_destroy(g_tm.record_pool);
    g_tm.full_pool = nullptr;
    g_tm.task_pool = nullptr;
    g_tm.record_pool = nullptr;
}

i32 ovk_tm_init(u32 auto_start) {
    // The pools are made before this call and must outlive the wipe below, so their pointers are
    // saved and put back.
    kx_slab *pools[3] = {g_tm.record_pool, g_tm.task_pool, g_tm.full_pool};
    std::memset(static_cast<void *>(&g_tm), 0, sizeof g_tm);
    g_tm.record_pool = pools[0];
    g_tm.task_pool = pools[1];
    g_tm.full_pool = pools[2];
    g_tm.auto_start = auto_start ? 1 : 0;
    g_tm.max_cache_num = positive_setting(OVK_KEY_MAX_CACHE_NUM, OVK_DEFAULT_MAX_CACHE, 1024);
    g_tm.max_running_tasks = positive_setting(
        OVK_KEY_MAX_RUNNING_TASKS, OVK_DEFAULT_MAX_RUNNING_TASKS, OVK_MAX_RUNNING_TASKS_LIMIT);
    kx_list_init(&g_tm.queue);
    kx_list_init(&g_tm.full_records);
    kx_list_init(&g_tm.path_cache);
    kx_list_init(&g_tm.name_cache);
    kx_map_init(&g_tm.tasks, kx_compare_u32_key);
    for (kx_map &m : g_tm.eigen) kx_map_init(&m, compare_eigen);
    kx_map_init(&g_tm.name_keys, kx_compare_u32_key);
    // Both flags start set, so that scheduling and a first flush are due without waiting for a
    // change.
    g_tm.schedule_pending = 1;
    g_tm.flush_pending = 1;
    i32 err = ovk_sg_open(ovk_get_system_path());
    if (err == 0) err = ovk_sg_read_last_id(&g_tm.last_task_id);
    if (err != 0) {
        // inited is still 0 on this path, so a later ovk_tm_uninit would return without closing
        // anything; the store is closed here instead.
        ovk_sg_close_idle(true);
        return err;
    }
    // A stored counter outside the id range restarts the numbering: the next id tried is 1.
    if (g_tm.last_task_id >= OVK_TASK_ID_LIMIT) g_tm.last_task_id = 0;
    g_tm.inited = 1;
    return 0;
}

// The order matters. The queue holds task pointers and the eigenvalue maps hold keys inside the
// records, so both are emptied before the tasks are freed. inited stays 1, which lets a new load
// follow.
void ovk_tm_unload() {
    if (!g_tm.inited) return;
    ovk_queue_clear();
    ovk_tm_clear_key_maps();
    ovk_tm_free_all_tasks();
    ovk_cache_clear();
    cache_clear(&g_tm.path_cache);
    cache_clear(&g_tm.name_cache);
    ovk_sg_close_idle(true);
}

void ovk_tm_uninit() {
    if (!g_tm.inited) return;
    ovk_tm_unload();
    ovk_sg_close();
    g_tm.inited = 0;
}

// ---- load ----

i32 ovk_tm_load_tasks(const std::atomic<u32> *run) {
    // A null run means the walk cannot be interrupted. On an early end or an allocation failure
    // the tasks entered so far stay in the maps; freeing them is left to ovk_tm_free_all_tasks.
    g_tm.loaded = 0;
    ovk_task_record rec;
    u32 offset = 0;
    bool state_changed = false;
    bool schedule = false;
    ovk_sg_rewind();
    while ((!run || run->load()) &&
           ovk_sg_next_record(&rec, &offset, g_tm.auto_start != 0, &state_changed, &schedule) == 1) {
        void *tp = nullptr;
        void *rp = nullptr;
        if (kx_slab_alloc(g_tm.task_pool, &tp) != 0) return OUT_OF_MEMORY;
        if (kx_slab_alloc(g_tm.record_pool, &rp) != 0) {
            kx_slab_free(g_tm.task_pool, tp);
            return OUT_OF_MEMORY;
        }
        ovk_task *t = static_cast<ovk_task *>(tp);
        std::memset(t, 0, sizeof *t);
        // The record is copied out of the stack buffer before any map sees it, because the
        // eigenvalue map keeps a pointer to its key and rec is overwritten on each turn.
        std::memcpy(rp, &rec, sizeof rec);
        t->record = static_cast<ovk_task_record *>(rp);
        t->store_offset = offset;
        if (rec.id == 0 || rec.id >= OVK_TASK_ID_LIMIT) {
            // Such an id could never be found again through ovk_tm_find_task. The task is given up
            // in memory only; its store record stays.
            discard_loaded(t, false);
            continue;
        }
        i32 err = ovk_tm_insert_task(t);
        if (err == MAP_DUPLICATE_KEY) {
            // The later copy of an id wins; the earlier one is given up.
            ovk_task *earlier = ovk_tm_find_task(rec.id);
            if (earlier) {
                discard_loaded(earlier, true);
                // Keeps the count right for a repeated id: the first copy of id 7 makes it 1, its
                // removal 0, and the second copy 1 again.
                g_tm.loaded--;
            }
            err = ovk_tm_insert_task(t);
        }
        if (err != 0) {
            kx_slab_free(g_tm.record_pool, t->record);
            kx_slab_free(g_tm.task_pool, t);
            continue;
        }
        // A creation that failed after the load has no content identity.
        if (!eigen_zero(rec.eigen) &&
            ovk_eigen_insert(ovk_task_get_type(t), t->record->eigen, rec.id) != 0) {
            // For eigenvalues the first holder wins, unlike for ids: a task that cannot enter its
            // family map is taken back out of the id map and freed, while its store record stays.
            ovk_tm_erase_task(t);
            kx_slab_free(g_tm.record_pool, t->record);
            kx_slab_free(g_tm.task_pool, t);
            continue;
        }
        // The result is ignored on purpose of keeping the task: if another task already holds this
        // target file, that one remains the holder and this task is still loaded.
        if (rec.name_key != 0) ovk_name_key_insert(rec.name_key, rec.id);
        if (state_changed) {
            // The state in memory now differs from the stored one, so the task is marked for the
            // next flush to write.
            t->dirty |= OVK_DIRTY_STATE;
            g_tm.flush_pending = 1;
        }
        if (schedule) g_tm.schedule_pending = 1;
        g_tm.loaded++;
    }
    // The flag is read again, so a walk that reached the end just as run was cleared also reports
    // OVK_BUSY.
    return (run && !run->load()) ? OVK_BUSY : 0;
}

// Rebuilds the queue from the stored order and the loaded tasks, so it must run after
// ovk_tm_load_tasks. Stored order 5, 3, 9 with unfinished tasks 2, 3 and 5 gives the queue 5, 3,
// 2. An unreadable order, or one longer than OVK_SG_ORDER_MAX, counts as empty, and all unfinished
// tasks then queue by id.
i32 ovk_tm_load_list_order() {
    u32 count = ovk_sg_read_order_count();
    std::vector<u32> ids;
    if (count > 0 && count <= OVK_SG_ORDER_MAX) {
        ids.resize(count);
        if (ovk_sg_read_order(ids.data(), count) != 0) ids.clear();
    }
    ovk_queue_clear();
    // Ids that name no loaded task are dropped; the rest keep their order.
    for (u32 id : ids) {
        ovk_task *t = ovk_tm_find_task(id);
        // The membership test also drops an id that the stored order lists twice; ovk_queue_append
        // itself does not check.
        if (!t || ovk_queue_contains(t)) continue;
        u32 state = ovk_task_get_state(t);
        if (state != OVK_TASK_SUCCESS && state != OVK_TASK_DELETED) ovk_queue_append(t);
    }
    // Unfinished tasks the stored order misses join the end, in id order.
    for (kx_set_node *n = g_tm.tasks.set.nil.left; n != &g_tm.tasks.set.nil;
         n = kx_set_next(&g_tm.tasks.set, n)) {
        ovk_task *t = static_cast<ovk_task *>(static_cast<kx_pair *>(n->element)->value);
        u32 state = ovk_task_get_state(t);
        if (state != OVK_TASK_SUCCESS && state != OVK_TASK_DELETED && !ovk_queue_contains(t))
            ovk_queue_append(t);
    }
    // The rebuilt queue may differ from what is stored, so the next ovk_tm_save_list_order writes
    // it.
    g_tm.queue_dirty = 1;
    return 0;
}

void ovk_tm_free_all_tasks() {
    for (kx_set_node *n = g_tm.tasks.set.nil.left; n != &g_tm.tasks.set.nil;
         n = kx_set_next(&g_tm.tasks.set, n)) {
        ovk_task *t = static_cast<ovk_task *>(static_cast<kx_pair *>(n->element)->value);
        // The flag tells which pool the record came from and whether it is the head of an
        // ovk_full_record with heap strings. A wrong flag would hand the block to the wrong pool.
        if (t->record->flags & OVK_FLAG_FULL) {
            ovk_full_record *f = reinterpret_cast<ovk_full_record *>(t->record);
            kx_free(f->path);
            kx_free(f->name);
            kx_free(f->url);
            kx_free(f->referer);
            kx_free(f->user_data);
            kx_free(f->seed_path);
            kx_free(f->index_array);
            kx_free(f->file_records);
            kx_slab_free(g_tm.full_pool, f);
        } else {
            kx_slab_free(g_tm.record_pool, t->record);
        }
        kx_slab_free(g_tm.task_pool, t);
    }
    // Cleared only after the walk, which steps through the map's own nodes. The id keys are plain
    // numbers, so freeing the tasks does not disturb them.
    kx_map_clear(&g_tm.tasks);
    kx_list_clear(&g_tm.full_records);
    ovk_queue_clear();
    // The running slots hold task pointers as well, so they are emptied with the tasks.
    std::memset(g_tm.running, 0, sizeof g_tm.running);
    g_tm.running_count = 0;
}

void ovk_tm_clear_key_maps() {
    for (kx_map &m : g_tm.eigen) kx_map_clear(&m);
    kx_map_clear(&g_tm.name_keys);
}

// ---- task ids ----

u32 ovk_tm_next_task_id() {
    u32 id = g_tm.last_task_id;
    // Ids still in use after the counter wrapped are skipped.
    for (u32 tries = 0; tries < OVK_TASK_ID_LIMIT; ++tries) {
        id = id + 1;
        // The numbering wraps past 0 to 1: after 0x7FFFFFFF comes 1, since 0 stands for no task.
        if (id >= OVK_TASK_ID_LIMIT) id = 1;
        if (!ovk_tm_find_task(id)) break;
    }
    g_tm.last_task_id = id;
    ovk_sg_write_last_id(id);
    return id;
}

// Undoes the latest ovk_tm_next_task_id by stepping the counter back one. If 5 was in use and 6
// was handed out, the counter becomes 5 and the next call yields 6 again. From 1 it steps to
// 0x7FFFFFFF, after which the next id tried is 1.
void ovk_tm_give_back_task_id() {
    u32 id = g_tm.last_task_id - 1;
    if (id == 0 || id >= OVK_TASK_ID_LIMIT) id = OVK_TASK_ID_LIMIT - 1;
    g_tm.last_task_id = id;
    ovk_sg_write_last_id(id);
}

void ovk_tm_save_last_id() {
    ovk_sg_write_last_id(g_tm.last_task_id);
}

// ---- maps ----

ovk_task *ovk_tm_find_task(u32 id) {
    if (id == 0 || id >= OVK_TASK_ID_LIMIT || !g_tm.inited) return nullptr;
    void *v = nullptr;
    kx_map_find(&g_tm.tasks, as_key(id), &v);
    return static_cast<ovk_task *>(v);
}

i32 ovk_tm_insert_task(ovk_task *t) {
    kx_pair pair{as_key(t->record->id), t};
    return kx_map_insert(&g_tm.tasks, &pair);
}

void ovk_tm_erase_task(ovk_task *t) {
    void *v = nullptr;
    kx_map_find(&g_tm.tasks, as_key(t->record->id), &v);
    // During the load a task can share its id with another that is in the map, so the entry goes
    // only if it is this very object.
    if (v == t) kx_map_erase(&g_tm.tasks, as_key(t->record->id));
}

bool ovk_eigen_find(u32 type, const u8 *eigen) {
    kx_map *m = family(type);
    if (!m) return false;
    kx_set_node *node = nullptr;
    kx_map_find_node(m, eigen, &node);
    return node != &m->set.nil;
}

// The map keeps the pointer, not the bytes: eigen must lie in memory that outlives the entry, in
// practice the task's record. A type without a family map reports success and stores nothing.
i32 ovk_eigen_insert(u32 type, const u8 *eigen, u32 id) {
    kx_map *m = family(type);
    if (!m) return 0;
    kx_pair pair{const_cast<u8 *>(eigen), as_key(id)};
    return kx_map_insert(m, &pair);
}

i32 ovk_eigen_erase(u32 type, const u8 *eigen) {
    kx_map *m = family(type);
    if (!m) return 0;
    return kx_map_erase(m, eigen);
}

bool ovk_name_key_find(u32 key) {
    if (key == 0) return false;
    kx_set_node *node = nullptr;
    kx_map_find_node(&g_tm.name_keys, as_key(key), &node);
    return node != &g_tm.name_keys.set.nil;
}

// Zero means no name key and ovk_name_key_find never reports it, so callers test for it before
// inserting.
i32 ovk_name_key_insert(u32 key, u32 id) {
    kx_pair pair{as_key(key), as_key(id)};
    return kx_map_insert(&g_tm.name_keys, &pair);
}

i32 ovk_name_key_erase(u32 key) {
    return kx_map_erase(&g_tm.name_keys, as_key(key));
}

// ---- queue ----

i32 ovk_queue_append(ovk_task *t) {
    // A full queue gives up one entry: the first failed task, else the first paused, else the
    // first waiting. A running task is never chosen, so a queue of nothing but running tasks
    // returns TOO_MANY_TASKS.
    if (kx_list_size(&g_tm.queue) >= OVK_QUEUE_MAX) {
        kx_list_node *victim = nullptr;
        for (u32 want : {OVK_TASK_FAILED, OVK_TASK_PAUSED, OVK_TASK_WAITING}) {
            for (kx_list_node *n = g_tm.queue.head.next; n != &g_tm.queue.head && !victim;
                 n = n->next)
                if (ovk_task_get_state(static_cast<ovk_task *>(n->item)) == want) victim = n;
            if (victim) break;
        }
        if (!victim) return TOO_MANY_TASKS;
        // The state is set before the erase because the task is reached through the node.
        ovk_task_set_state(static_cast<ovk_task *>(victim->item), OVK_TASK_DELETED);
        kx_list_erase(&g_tm.queue, victim);
        g_tm.queue_dirty = 1;
    }
    i32 err = kx_list_push_back(&g_tm.queue, t);
    if (err == 0) g_tm.queue_dirty = 1;
    return err;
}

i32 ovk_queue_remove(ovk_task *t) {
    for (kx_list_node *n = g_tm.queue.head.next; n != &g_tm.queue.head; n = n->next)
        if (n->item == t) {
            kx_list_erase(&g_tm.queue, n);
            g_tm.queue_dirty = 1;
            return 0;
        }
    return INVALID_TASK;
}

bool ovk_queue_contains(const ovk_task *t) {
    for (kx_list_node *n = g_tm.queue.head.next; n != &g_tm.queue.head; n = n->next)
        if (n->item == t) return true;
    return false;
}

void ovk_queue_clear() {
    // Emptying a non-empty queue counts as a change, so a save right after this writes an empty
    // order. Save the order first if it is to be kept.
    if (kx_list_size(&g_tm.queue) != 0) g_tm.queue_dirty = 1;
    kx_list_clear(&g_tm.queue);
}

// ---- record cache ----

i32 ovk_cache_make_plain(ovk_task *t) {
    ovk_full_record *f = ovk_task_full(t);
    if (!f) return 0;
    // Pending changes are written while the full record is still attached, since the plain copy
    // has no room for its path, name, URL and other heap data.
    if (t->dirty) ovk_sg_update(t);
    void *p = nullptr;
    i32 err = kx_slab_alloc(g_tm.record_pool, &p);
    if (err != 0) return err;
    ovk_task_record *plain = static_cast<ovk_task_record *>(p);
    std::memcpy(plain, &f->rec, sizeof *plain);
    // Without this the copy would later be freed as a full record from the wrong pool.
    plain->flags &= ~OVK_FLAG_FULL;
    u32 type = ovk_task_get_type(t);
    // The eigenvalue key points into the record: it moves to the copy.
    bool keyed = false;
    if (kx_map *m = family(type)) {
        void *holder = nullptr;
        kx_map_find(m, f->rec.eigen, &holder);
        keyed = holder == as_key(f->rec.id);
    }
    if (keyed) {
        // The old key goes first, because the new one has equal bytes and would be refused as a
        // duplicate. If the insert fails, the old key is put back and the task keeps its full
        // record.
        ovk_eigen_erase(type, f->rec.eigen);
        err = ovk_eigen_insert(type, plain->eigen, plain->id);
        if (err != 0) {
            ovk_eigen_insert(type, f->rec.eigen, f->rec.id);
            kx_slab_free(g_tm.record_pool, plain);
            return err;
        }
    }
    // The switch comes after the last step that can fail, and the full record is freed only once
    // neither the task nor the map points to it.
    t->record = plain;
    ovk_task_free_record(&f->rec);
    return 0;
}

i32 ovk_cache_add_full_record(ovk_task_record *rec) {
    // At the limit, the earliest listed record whose task is not running is turned into a plain
    // one to make room. If every candidate is running, the result is NOT_ENOUGH_CACHE and rec is
    // not added; it stays with the caller.
    if (kx_list_size(&g_tm.full_records) >= g_tm.max_cache_num) {
        ovk_task *victim = nullptr;
        for (kx_list_node *n = g_tm.full_records.head.next;
             n != &g_tm.full_records.head && !victim; n = n->next) {
            ovk_task_record *r = static_cast<ovk_task_record *>(n->item);
            ovk_task *t = ovk_tm_find_task(r->id);
            // Passes over a record that is not the one its task currently uses, as converting that
            // task would not release this record.
            if (!t || t->record != r) continue;
            u32 state = ovk_task_get_state(t);
            if (state == OVK_TASK_DELETED || state != OVK_TASK_RUNNING) victim = t;
        }
        if (!victim) return NOT_ENOUGH_CACHE;
        i32 err = ovk_cache_make_plain(victim);
        if (err != 0) return err;
    }
    return kx_list_push_back(&g_tm.full_records, rec);
}

// Only unlinks the record; freeing it is up to the caller.
i32 ovk_cache_remove(ovk_task_record *rec) {
    for (kx_list_node *n = g_tm.full_records.head.next; n != &g_tm.full_records.head; n = n->next)
        if (n->item == rec) {
            kx_list_erase(&g_tm.full_records, n);
            return 0;
        }
    return INVALID_TASK_INFO;
}

void ovk_cache_clear() {
    kx_list_clear(&g_tm.full_records);
}

i32 ovk_path_cache_put(const ovk_task *t, const char *text, u32 len) {
    return cache_put(&g_tm.path_cache, t->record->id, text, len);
}

const char *ovk_path_cache_find(const ovk_task *t) {
    return cache_find(&g_tm.path_cache, t->record->id);
}

i32 ovk_name_cache_put(const ovk_task *t, const char *text, u32 len) {
    return cache_put(&g_tm.name_cache, t->record->id, text, len);
}

const char *ovk_name_cache_find(const ovk_task *t) {
    return cache_find(&g_tm.name_cache, t->record->id);
}

void ovk_name_cache_drop(const ovk_task *t) {
    cache_drop(&g_tm.name_cache, t->record->id);
}

void ovk_path_cache_drop(const ovk_task *t) {
    cache_drop(&g_tm.path_cache, t->record->id);
}

// ---- lists, flush and events ----

i32 ovk_tm_list_ids_by_state(u32 state, u32 *ids, u32 *count) {
    // With null ids only the count is wanted, and *count is not read. For 5 matches and room for
    // 3, the first three ids are written, *count becomes 5 and NOT_ENOUGH_BUFFER is returned.
    u32 room = ids ? *count : 0;
    u32 found = 0;
    if (state == OVK_TASK_RUNNING && g_tm.running_count == 0) {
        *count = 0;
        return 0;
    }
    for (kx_set_node *n = g_tm.tasks.set.nil.left; n != &g_tm.tasks.set.nil;
         n = kx_set_next(&g_tm.tasks.set, n)) {
        ovk_task *t = static_cast<ovk_task *>(static_cast<kx_pair *>(n->element)->value);
        if (ovk_task_get_state(t) != state) continue;
        if (found < room) ids[found] = t->record->id;
        found++;
    }
    *count = found;
    return found > room ? NOT_ENOUGH_BUFFER : 0;
}

i32 ovk_tm_flush() {
    if (!g_tm.flush_pending) return 0;
    // The store is checked against the number of tasks before anything is written. If the check
    // fails and no backup can be restored, flush_pending stays set, so the next call tries again.
    if (ovk_sg_check((u32)g_tm.tasks.set.count) != 0) {
        if (!ovk_sg_restore_backup()) return INVALID_TASK;
    }
    ovk_sg_backup();
    for (kx_set_node *n = g_tm.tasks.set.nil.left; n != &g_tm.tasks.set.nil;
         n = kx_set_next(&g_tm.tasks.set, n)) {
        ovk_task *t = static_cast<ovk_task *>(static_cast<kx_pair *>(n->element)->value);
        if (t->dirty == 0) continue;
        // Read before the write, because this loop does not clear the dirty bits itself and leaves
        // that to ovk_sg_update. Changes other than state or deletion are written without an
        // event.
        bool state_changed = (t->dirty & (OVK_DIRTY_STATE | OVK_DIRTY_DELETED)) != 0;
        ovk_sg_update(t);
        if (state_changed && g_tm.events_enabled) ovk_notify_task_changed(t);
    }
    g_tm.flush_pending = 0;
    return 0;
}

i32 ovk_tm_save_list_order() {
    if (!g_tm.queue_dirty) return 0;
    std::vector<u32> ids;
    ids.reserve(kx_list_size(&g_tm.queue));
    for (kx_list_node *n = g_tm.queue.head.next; n != &g_tm.queue.head; n = n->next)
        ids.push_back(static_cast<ovk_task *>(n->item)->record->id);
    i32 err = ovk_sg_write_order((u32)ids.size(), ids.data());
    // The mark is cleared only after a successful write, so a failed one is repeated by the next
    // call.
    if (err == 0) g_tm.queue_dirty = 0;
    return err;
}

i32 ovk_tm_save_running_ids(bool engine_stopping) {
    if (!engine_stopping && !ovk_engine_running()) return 0;
    if (engine_stopping) g_tm.running_ids_restored = 0;
    if (!g_tm.running_ids_dirty) return 0;
    u32 ids[OVK_RUNNING_SLOTS];
    // table_busy is a spin flag: the exchange returns 0 to whoever takes it. Three attempts are
    // made with 1 ms sleeps between them; giving up leaves running_ids_dirty set for a later call.
    for (u32 tries = 0;; ++tries) {
        if (!g_tm.table_busy.exchange(1, std::memory_order_acquire)) break;
        if (tries >= 2) return RUNNING_TASK_LOCK_CRASH;
        kx_sleep(1);
    }
    for (u32 i = 0; i < OVK_RUNNING_SLOTS; ++i) ids[i] = g_tm.running[i].task_id;
    // Released before the store is written, so that the table is held only for the copy. Free
    // slots go into the list as 0.
    g_tm.table_busy.store(0, std::memory_order_release);
    i32 err = ovk_sg_write_running_ids(ids);
    if (err == 0) {
        g_tm.running_ids_dirty = 0;
        g_tm.running_ids_saved = 1;
    }
    return err;
}

void ovk_tm_enable_events(bool on) {
    g_tm.events_enabled = on ? 1 : 0;
}

i32 ovk_tm_fill_info(ovk_task *t, ovk_task_info *info) {
    std::memset(info, 0, sizeof *info);
    const ovk_task_record *r = t->record;
    info->id = r->id;
    info->state = ovk_task_get_state(t);
    info->type = ovk_task_get_type(t);
    info->deleted = (r->flags & OVK_FLAG_DELETED) ? 1 : 0;
    info->file_size = r->file_size;
    info->downloaded = r->downloaded;
    info->first_start_time = r->first_start_time;
    info->end_time = r->end_time;
    info->error_code = (u32)r->error_code;
    info->bt_file_count = r->bt_file_count;
    info->flag = (r->flags & OVK_FLAG_CREATE) ? 1 : 0;
    const char *path = ovk_task_get_path(t);
    if (!path) return INVALID_FILE_PATH;
    kx_strncpy(info->path, path, sizeof info->path);
    // kx_strncpy may fill the whole field without a terminator, so the last byte is set and a
    // longer path is cut off.
    info->path[sizeof info->path - 1] = '\0';
    const char *name = ovk_task_get_name(t);
    // A missing name is an error only when the name is fixed; otherwise file_name stays empty and
    // the call succeeds.
    if (!name) return (r->flags & OVK_FLAG_NAME_FIXED) ? INVALID_FILE_NAME : 0;
    kx_strncpy(info->file_name, name, sizeof info->file_name);
    info->file_name[sizeof info->file_name - 1] = '\0';
    return 0;
}

// The callback runs at once on the calling thread and gets a pointer to a local, valid only during
// the call. If the info cannot be filled, the callback is not called.
i32 ovk_notify_task_changed(ovk_task *t) {
    ovk_task_info info;
    i32 err = ovk_tm_fill_info(t, &info);
    if (err != 0) return err;
    ovk_task_event_callback cb = ovk_ctl_task_event_callback();
    if (cb) cb(info.id, &info);
    return 0;
}

void ovk_tm_note_dirty() {
    // ovk_tm_flush returns early without this flag, so a dirty bit set without it stays unwritten
    // until something else sets it.
    g_tm.flush_pending = 1;
}
