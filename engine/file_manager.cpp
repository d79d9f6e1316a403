#include "engine/file_manager.h"

#include <cstring>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "engine/data_buffer.h"
#include "engine/range.h"

enum : i32 { FM_TEXT_TOO_LONG = 6152 };

struct fm_request {
    fm_file *file;
    void *user_data;
    fm_open_callback open_cb;   // open and re-open requests
    fm_close_callback close_cb; // the close request
};

// One queued operation. A write's `batch` is the list its record belongs to;
// `last` marks the batch's final write (and every read).
struct fm_op {
    range_buffer *data;
    kx_list *batch;
    fm_write_callback write_cb;
    fm_read_callback read_cb;
    fm_open_callback resize_cb;
    fm_sync_callback sync_cb;
    fm_hash_callback hash_cb;
    void *user_data;
    i16 attempts;
    u16 code; // 520 resize, 521 read, 522 write, 524 sync, 525 hash
    u32 last;
    u32 cancelled;
};

namespace {

enum : u16 { OP_RESIZE = 520, OP_READ = 521, OP_WRITE = 522, OP_SYNC = 524, OP_HASH = 525 };
enum : u32 { kAttempts = 3 };

// A posted operation's user word is a token into this table (a u32 cannot
// hold a pointer): 1 + the slot of its in-flight record. Engine thread only.
enum token_kind : u32 { TOKEN_OPEN = 1, TOKEN_RW = 2, TOKEN_CLOSE = 3 };
struct fm_inflight {
    token_kind kind;
    fm_file *file;
    fm_op *op;           // reads and writes
    fm_request *request; // opens and closes
};

kx_slab *g_file_pool, *g_op_pool, *g_open_pool, *g_close_pool, *g_inflight_pool, *g_batch_pool;
u32 g_open_timeout = KX_TIMEOUT_NONE;
u32 g_rw_timeout = 15000;
u32 g_close_timeout = 5000;
std::vector<fm_inflight *> g_tokens;
std::vector<u32> g_free_tokens;

i32 take(kx_slab *pool, u32 size, void **out) {
    *out = nullptr;
    i32 rc = pool ? kx_slab_alloc(pool, out) : kx_malloc(size, out);
    if (rc == 0 && !*out) rc = OUT_OF_MEMORY;
    return rc;
}

void give(kx_slab *pool, void *p) {
    if (!p) return;
    if (pool)
        kx_slab_free(pool, p);
    else
        kx_free(p);
}

template <typename T> i32 take_rec(kx_slab *pool, T **out) {
    void *p = nullptr;
    i32 rc = take(pool, sizeof(T), &p);
    *out = static_cast<T *>(p);
    if (rc == 0) std::memset(p, 0, sizeof(T));
    return rc;
}

u32 token_put(fm_inflight *rec) {
    if (!g_free_tokens.empty()) {
        u32 t = g_free_tokens.back();
        g_free_tokens.pop_back();
        g_tokens[t - 1] = rec;
        return t;
    }
    g_tokens.push_back(rec);
    return (u32)g_tokens.size();
}

fm_inflight *token_take(u32 t) {
    if (t == 0 || t > g_tokens.size() || !g_tokens[t - 1]) return nullptr;
    fm_inflight *rec = g_tokens[t - 1];
    g_tokens[t - 1] = nullptr;
    g_free_tokens.push_back(t);
    return rec;
}

u32 read_timeout_setting(const char *key, i32 fallback) {
    i32 v = fallback;
    kx_cfg_get_int(key, &v);
    return v < 0 ? KX_TIMEOUT_NONE : (u32)v;
}

fm_op *head_op(const kx_list *q) {
    return q->count ? static_cast<fm_op *>(q->head.next->item) : nullptr;
}

void path_of(const fm_file *f, char out[KX_PATH_MAX]) {
    std::memcpy(out, f->directory, f->dir_len);
    std::memcpy(out + f->dir_len, f->name, f->name_len + 1);
}

i32 on_done(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id);

// Posts a file operation carrying a token for rec; the token is dropped
// again when the post fails.
i32 post(fm_inflight *rec, u16 code, kx_file_handle handle, void *param, u32 timeout, u32 *id) {
    kx_dev_op op{};
    op.device = handle == KX_FILE_INVALID ? KX_DEV_NO_HANDLE : (u32)handle;
    op.fixed = 2;
    op.kind = code ? KX_DEV_FILE : KX_DEV_NONE;
    op.code = code;
    op.param = param;
    op.user = token_put(rec);
    i32 rc = kx_msg_post(&op, on_done, 1, timeout, id);
    if (rc != 0) token_take(op.user);
    return rc;
}

// Posts the open (or re-open) of the file at `size` for request req.
i32 post_open(fm_file *f, fm_request *req) {
    fm_inflight *rec = nullptr;
    i32 rc = take_rec(g_inflight_pool, &rec);
    if (rc != 0) return rc;
    *rec = fm_inflight{TOKEN_OPEN, f, nullptr, req};
    char path[KX_PATH_MAX];
    path_of(f, path);
    kx_dev_open_param p{path, f->dir_len + f->name_len, 1, f->size, 0};
    u32 id = 0;
    rc = post(rec, KX_OP_FILE_OPEN, KX_FILE_INVALID, &p, g_open_timeout, &id);
    if (rc != 0) {
        give(g_inflight_pool, rec);
        return rc;
    }
    f->open_msg_id = id;
    f->open_in_flight = 1;
    return 0;
}

// How many writes from the head of the write queue continue one another on
// disk (whole units, back to back, none cancelled) and fit one gathered write.
u32 contiguous_writes(const fm_file *f, u32 *bytes) {
    const u64 U = range_get_data_unit_size();
    u32 n = 0, total = 0;
    u64 next = 0;
    for (const kx_list_node *x = f->write_queue.head.next; x != &f->write_queue.head; x = x->next) {
        const fm_op *o = static_cast<const fm_op *>(x->item);
        if (o->code != OP_WRITE || o->cancelled) break; // a resize or a sync ends the run
        const range_buffer *rb = o->data;
        if (n > 0 && (rb->range.index != next || total + rb->data_len > FM_RUN_BYTES ||
                      n == KX_DEV_WRITE_PIECES))
            break;
        ++n;
        total += rb->data_len;
        next = range_end(&rb->range);
        if ((u64)rb->data_len != rb->range.num * U) break; // a short unit ends the run
    }
    *bytes = total;
    return n;
}

i32 post_rw(fm_file *f, fm_op *o) {
    fm_inflight *rec = nullptr;
    i32 rc = take_rec(g_inflight_pool, &rec);
    if (rc != 0) return rc;
    *rec = fm_inflight{TOKEN_RW, f, o, nullptr};
    range_buffer *rb = o->data;
    kx_dev_rw_param p{static_cast<u8 *>(rb->buffer), rb->data_len,
                      range_unit_to_byte(rb->range.index), 0};
    if (o->code == OP_WRITE) f->run_ops = 1;
    u32 bytes = 0;
    if (o->code == OP_WRITE && !f->pieces) {
        void *b = nullptr;
        if (kx_sys_malloc(sizeof(kx_dev_write_pieces), &b) == 0)
            f->pieces = static_cast<kx_dev_write_pieces *>(b);
    }
    if (o->code == OP_WRITE && f->pieces) {
        // The write and those that follow it on disk go out as one write of
        // their own buffers, which the worker reads in place: no copy on
        // either side, and a stream of units costs one hand-over per run
        // instead of one per unit. The buffers stay with their queued writes
        // until the completion comes back.
        u32 n = contiguous_writes(f, &bytes);
        kx_dev_write_pieces *w = f->pieces;
        w->count = n;
        const kx_list_node *x = f->write_queue.head.next;
        for (u32 i = 0; i < n; ++i, x = x->next) {
            const range_buffer *r = static_cast<const fm_op *>(x->item)->data;
            w->piece[i] = kx_file_piece{r->buffer, r->data_len};
        }
        p.buf = reinterpret_cast<u8 *>(w);
        p.len = bytes;
        p.lent = KX_DEV_RW_LENT;
        p.pieces = 1;
        // A stream's blocks go to the device as they are written, so the sync
        // before a progress save (and at the end) waits for the last few only.
        p.writeback = 1;
        f->run_ops = n;
    }
    rc = post(rec, o->code == OP_READ ? KX_OP_FILE_READ : KX_OP_FILE_WRITE, f->handle, &p,
              g_rw_timeout, nullptr);
    if (rc != 0) {
        give(g_inflight_pool, rec);
        return rc;
    }
    // The block is the worker's until the completion hands it back.
    if (p.lent == KX_DEV_RW_LENT) f->pieces = nullptr;
    return 0;
}

// The bytes of a file's hash block: the contexts' head and the room.
constexpr u32 kHashBlockBytes = (u32)KX_DEV_HASH_HEAD + (u32)FM_HASH_ROOM;
static_assert((u32)FM_HASH_LANES <= (u32)KX_DEV_HASH_LANES, "a slot for every range of a hash");

// A lent block back from a worker: kept in the file's slot for the next
// operation, or freed when the slot was filled again meanwhile.
void keep_block(u8 **slot, u8 *block, u32 bytes) {
    if (!*slot)
        *slot = block;
    else
        kx_sys_free(block, bytes);
}

// Engine thread, on a write's delivery: the lent block of pieces comes back.
void take_back_pieces(fm_file *f, kx_dev_op *op) {
    kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(op->param);
    if (!p || p->lent == KX_DEV_RW_OWN || !p->buf) return;
    if (!f->pieces)
        f->pieces = reinterpret_cast<kx_dev_write_pieces *>(p->buf);
    else
        kx_sys_free(p->buf, sizeof(kx_dev_write_pieces));
    p->lent = KX_DEV_RW_OWN;
}

void free_file(fm_file *f) {
    if (f->pieces) kx_sys_free(f->pieces, sizeof(kx_dev_write_pieces));
    f->pieces = nullptr;
    if (f->hash_block) kx_sys_free(f->hash_block, kHashBlockBytes);
    f->hash_block = nullptr;
    kx_list_clear(&f->read_queue);
    kx_list_clear(&f->write_queue);
    give(g_file_pool, f);
}

void free_batch(kx_list *batch) {
    kx_list_clear(batch);
    give(g_batch_pool, batch);
}

void return_buffer(fm_op *o) {
    if (o->data) data_receiver_free_buffer(o->data);
}

// Drops a cancelled op at the head of its queue (it leaves the queue).
void drop_head(fm_file *f, kx_list *q) {
    fm_op *o = head_op(q);
    kx_list_erase(q, q->head.next);
    if (o->code == OP_READ) {
        o->read_cb(f, o->user_data, o->data, FM_READ_DROPPED, 0);
    } else if (o->code == OP_WRITE) {
        return_buffer(o);
        if (o->last) {
            o->write_cb(f, o->user_data, o->batch, FM_BATCH_DROPPED);
            free_batch(o->batch);
        }
    } else if (o->code == OP_SYNC) {
        o->sync_cb(f, o->user_data, FM_BATCH_DROPPED);
    }
    // A superseded resize reports nothing: the later resize reports for both.
    give(g_op_pool, o);
}

bool resize_queued(const fm_file *f) {
    for (const kx_list_node *n = f->write_queue.head.next; n != &f->write_queue.head; n = n->next)
        if (static_cast<fm_op *>(n->item)->code == OP_RESIZE) return true;
    return false;
}

void close_when_idle(fm_file *f) {
    if (f->read_queue.count || f->write_queue.count) return;
    if (f->open_in_flight) {
        if (f->open_msg_id) kx_msg_cancel(f->open_msg_id);
        f->open_msg_id = 0;
        return;
    }
    if (f->close_posted || f->read_in_flight || f->write_in_flight || f->side_in_flight) return;
    fm_inflight *rec = nullptr;
    if (take_rec(g_inflight_pool, &rec) != 0) return;
    *rec = fm_inflight{TOKEN_CLOSE, f, nullptr, f->close_request};
    i32 rc = f->handle != KX_FILE_INVALID
                 ? post(rec, KX_OP_FILE_CLOSE, f->handle, nullptr, g_close_timeout, nullptr)
                 : post(rec, 0, KX_FILE_INVALID, nullptr, 0, nullptr);
    if (rc != 0) {
        give(g_inflight_pool, rec);
        return;
    }
    f->close_posted = 1;
}

// The step of a resize at the head of the write queue: the old handle is
// closed here, a file larger than asked is deleted (its contents are given up,
// and the re-open makes it afresh at the size asked), then the re-open goes out.
void start_resize(fm_file *f, fm_op *o) {
    char path[KX_PATH_MAX];
    path_of(f, path);
    if (f->handle != KX_FILE_INVALID) kx_file_close(f->handle);
    f->handle = KX_FILE_INVALID;
    f->opened = 0;
    u64 actual = 0;
    u32 mtime = 0;
    if (kx_file_stat(path, &actual, &mtime) == 0 && actual > f->new_size) kx_file_delete(path);
    f->size = f->new_size;
    fm_request *req = nullptr;
    i32 rc = take_rec(g_open_pool, &req);
    if (rc == 0) {
        *req = fm_request{f, o->user_data, o->resize_cb, nullptr};
        rc = post_open(f, req);
        if (rc != 0) give(g_open_pool, req);
    }
    if (rc != 0) {
        // Nothing went out: the resize ends here with the error.
        kx_list_erase(&f->write_queue, f->write_queue.head.next);
        f->resizing = resize_queued(f) ? 1 : 0;
        o->resize_cb(f, o->user_data, rc);
        give(g_op_pool, o);
        return;
    }
    f->write_in_flight = 1;
}

void run_writes(fm_file *f);

i32 post_sync(fm_file *f, fm_op *o) {
    fm_inflight *rec = nullptr;
    i32 rc = take_rec(g_inflight_pool, &rec);
    if (rc != 0) return rc;
    *rec = fm_inflight{TOKEN_RW, f, o, nullptr};
    rc = post(rec, KX_OP_FILE_SYNC, f->handle, nullptr, g_rw_timeout, nullptr);
    if (rc != 0) give(g_inflight_pool, rec);
    return rc;
}

// A sync came back (it left the write queue when it went out).
void sync_done(fm_file *f, fm_op *o, i32 result) {
    --f->side_in_flight;
    // A sync that outlived its time-out on a busy device comes back failed
    // although the data may be down by now; it goes out again as a write
    // would. Failed, the progress save behind it is dropped, and a download
    // that writes nothing more never names its ranges again.
    if (result != 0 && !f->closing && f->handle != KX_FILE_INVALID &&
        ++o->attempts < (i16)kAttempts && post_sync(f, o) == 0) {
        ++f->side_in_flight;
        return;
    }
    o->sync_cb(f, o->user_data, result);
    give(g_op_pool, o);
    run_writes(f);
}

// A hash came back: its contexts out of the block, the block kept for the next.
void hash_done(fm_file *f, fm_op *o, kx_dev_op *op, i32 result) {
    --f->side_in_flight;
    kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(op->param);
    fm_hash_range ranges[FM_HASH_LANES] = {};
    const u32 count = o->last; // ranges asked for
    if (p && p->lent == KX_DEV_RW_LENT && p->buf) {
        for (u32 i = 0; i < count; ++i) {
            kx_dev_hash_lane lane;
            std::memcpy(&lane, p->buf + i * KX_DEV_HASH_SLOT, sizeof(lane));
            ranges[i].pos = lane.pos;
            ranges[i].len = lane.len;
            ranges[i].ctx = lane.ctx;
            if (result == 0 && lane.done < lane.len) result = END_OF_FILE;
        }
        keep_block(&f->hash_block, p->buf, kHashBlockBytes);
        p->lent = KX_DEV_RW_OWN;
    } else if (result == 0) {
        result = -1; // finished without its block: nothing to answer with
    }
    fm_hash_callback cb = o->hash_cb;
    void *user = o->user_data;
    give(g_op_pool, o);
    cb(f, user, result, result == 0 ? ranges : nullptr, count);
    run_writes(f);
    if (f->closing) close_when_idle(f);
}

void read_done(fm_file *f, fm_op *o, u32 done, i32 result);
void write_done(fm_file *f, fm_op *o, i32 result);

// A read or write that cannot go out (the file is not open and no open is on
// its way, or the post failed) ends as a failed attempt.
void run_writes(fm_file *f) {
    while (!f->write_in_flight) {
        fm_op *o = head_op(&f->write_queue);
        if (!o) {
            if (f->closing) close_when_idle(f);
            return;
        }
        if (o->cancelled) {
            drop_head(f, &f->write_queue);
            continue;
        }
        if (o->code == OP_RESIZE) {
            if (f->side_in_flight) return; // the handle stays until they are back
            // An open still on its worker would make the file at its own size
            // after the resize looked at it: the re-open would find the file
            // larger than asked and fail, and the writes would go on through
            // the first open's handle into a file of the old size. The resize
            // goes once the open is back (its completion runs the queue).
            if (f->open_in_flight) return;
            start_resize(f, o);
            continue; // in flight now, or ended with its error
        }
        if (o->code == OP_SYNC) {
            // Every write ahead of it is done; the worker puts them on the
            // device while the writes behind it go on.
            kx_list_erase(&f->write_queue, f->write_queue.head.next);
            i32 rc = f->handle != KX_FILE_INVALID ? post_sync(f, o) : 0;
            if (rc == 0 && f->handle != KX_FILE_INVALID) {
                ++f->side_in_flight;
                continue;
            }
            o->sync_cb(f, o->user_data, rc);
            give(g_op_pool, o);
            continue;
        }
        if (!f->opened) {
            if (f->open_in_flight) return;
            o->attempts = kAttempts - 1;
            write_done(f, o, KX_FILE_ERR_INVALID_HANDLE);
            return;
        }
        i32 rc = post_rw(f, o);
        if (rc != 0) {
            write_done(f, o, rc);
            return;
        }
        f->write_in_flight = 1;
    }
}

void run_reads(fm_file *f) {
    while (!f->read_in_flight && !f->resizing) {
        fm_op *o = head_op(&f->read_queue);
        if (!o) {
            if (f->closing) close_when_idle(f);
            return;
        }
        if (o->cancelled) {
            drop_head(f, &f->read_queue);
            continue;
        }
        if (!f->opened) {
            if (f->open_in_flight) return;
            o->attempts = kAttempts - 1;
            read_done(f, o, 0, KX_FILE_ERR_INVALID_HANDLE);
            return;
        }
        i32 rc = post_rw(f, o);
        if (rc != 0) {
            read_done(f, o, 0, rc);
            return;
        }
        f->read_in_flight = 1;
    }
}

// Engine thread: a re-open or first open came back.
void open_done(fm_inflight *rec, kx_dev_op *op, i32 result) {
    fm_file *f = rec->file;
    fm_request *req = rec->request;
    bool reopen = req != f->open_request;
    if (op->device != KX_DEV_NO_HANDLE) f->handle = (kx_file_handle)op->device;
    if (result == 0 && f->handle != KX_FILE_INVALID) f->opened = 1;
    f->open_in_flight = 0;
    f->open_msg_id = 0;
    if (!reopen) {
        f->open_request = nullptr;
        req->open_cb(f, req->user_data, f->closing ? FM_CLOSED_OPENING : result);
        // What was queued while the open was on its way goes now (or fails
        // with the open).
        if (!f->closing) {
            run_writes(f);
            run_reads(f);
        }
    } else {
        f->write_in_flight = 0;
        fm_op *o = head_op(&f->write_queue);
        if (o && o->code == OP_RESIZE) {
            kx_list_erase(&f->write_queue, f->write_queue.head.next);
            give(g_op_pool, o);
        }
        f->resizing = resize_queued(f) ? 1 : 0;
        if (f->closing) {
            req->open_cb(f, req->user_data, FM_CLOSED_OPENING);
        } else if (req->open_cb(f, req->user_data, result) == 0 && result == 0) {
            run_writes(f);
            run_reads(f);
        }
    }
    give(g_open_pool, req);
    if (f->closing && !f->read_in_flight && !f->write_in_flight) {
        // Writes still queued run before the close.
        run_writes(f);
        run_reads(f);
        close_when_idle(f);
    }
}

// A read that met the end of the file after some bytes hands back what it read.
void read_done(fm_file *f, fm_op *o, u32 done, i32 result) {
    if (result == END_OF_FILE && done > 0) result = 0;
    f->read_in_flight = 0;
    if (!o->cancelled) {
        if (result != 0 && ++o->attempts < (i16)kAttempts) {
            // Stays at the head and goes out again.
        } else {
            kx_list_erase(&f->read_queue, f->read_queue.head.next);
            o->read_cb(f, o->user_data, o->data, result, result == 0 ? done : 0);
            give(g_op_pool, o);
        }
    }
    run_reads(f);
}

void write_done(fm_file *f, fm_op *o, i32 result) {
    f->write_in_flight = 0;
    if (!o->cancelled) {
        if (result != 0 && ++o->attempts < (i16)kAttempts) {
            // Stays at the head and goes out again.
        } else if (result != 0) {
            // The whole batch ends with the error.
            kx_list *batch = o->batch;
            fm_write_callback cb = o->write_cb;
            void *user = o->user_data;
            for (;;) {
                fm_op *h = head_op(&f->write_queue);
                kx_list_erase(&f->write_queue, f->write_queue.head.next);
                return_buffer(h);
                bool last = h->last != 0;
                give(g_op_pool, h);
                if (last) break;
            }
            cb(f, user, batch, result);
            free_batch(batch);
        } else {
            // Every write the posted one carried is done. A batch's callback
            // may queue writes and run the queue: until all the carried writes
            // have left it, nothing goes out (the next post would carry some
            // of them again, and they are freed here under it).
            f->write_in_flight = 1;
            for (u32 i = 0; i < f->run_ops && f->write_queue.count; ++i) {
                fm_op *h = head_op(&f->write_queue);
                kx_list_erase(&f->write_queue, f->write_queue.head.next);
                return_buffer(h);
                if (h->last) {
                    h->write_cb(f, h->user_data, h->batch, 0);
                    free_batch(h->batch);
                }
                give(g_op_pool, h);
            }
            f->write_in_flight = 0;
        }
    }
    f->run_ops = 0;
    run_writes(f);
}

i32 on_done(kx_dev_op *op, i32 result, i16, u32, u32) {
    fm_inflight *rec = token_take(op->user);
    if (!rec) return 0;
    fm_file *f = rec->file;
    switch (rec->kind) {
    case TOKEN_OPEN:
        open_done(rec, op, result);
        break;
    case TOKEN_RW:
        if (rec->op->code == OP_READ) {
            read_done(f, rec->op, op->param ? static_cast<kx_dev_rw_param *>(op->param)->done : 0,
                      result);
        } else if (rec->op->code == OP_SYNC) {
            sync_done(f, rec->op, result);
        } else if (rec->op->code == OP_HASH) {
            hash_done(f, rec->op, op, result);
        } else {
            take_back_pieces(f, op);
            write_done(f, rec->op, result);
        }
        break;
    case TOKEN_CLOSE: {
        fm_request *req = rec->request;
        i32 code = op->code == KX_OP_FILE_CLOSE ? result : 0;
        req->close_cb(f, req->user_data, code);
        give(g_close_pool, req);
        free_file(f);
        break;
    }
    }
    give(g_inflight_pool, rec);
    return 0;
}

// A new op, a copy of proto, at the end of queue q.
i32 queue_op(kx_list *q, const fm_op &proto, fm_op **out) {
    fm_op *o = nullptr;
    i32 rc = take_rec(g_op_pool, &o);
    if (rc != 0) return rc;
    *o = proto;
    rc = kx_list_push_back(q, o);
    if (rc != 0) {
        give(g_op_pool, o);
        return rc;
    }
    if (out) *out = o;
    return 0;
}

void destroy_pools() {
    kx_slab **pools[] = {&g_file_pool,  &g_op_pool,       &g_open_pool,
                         &g_close_pool, &g_inflight_pool, &g_batch_pool};
    for (kx_slab **p : pools) {
        if (*p) kx_slab_destroy(*p);
        *p = nullptr;
    }
}

} // namespace

i32 file_manager_module_init() {
    struct {
        kx_slab **pool;
        u32 size, count;
    } pools[] = {
        {&g_file_pool, sizeof(fm_file), 8},      {&g_op_pool, sizeof(fm_op), 32},
        {&g_open_pool, sizeof(fm_request), 8},   {&g_close_pool, sizeof(fm_request), 8},
        {&g_inflight_pool, sizeof(fm_inflight), 16}, {&g_batch_pool, sizeof(kx_list), 32},
    };
    for (auto &p : pools) {
        if (*p.pool) continue;
        i32 rc = kx_slab_create(p.size, p.count, 0, p.pool);
        if (rc != 0) {
            *p.pool = nullptr;
            destroy_pools();
            return rc;
        }
    }
    g_open_timeout = read_timeout_setting("file_manager.open_file_timeout", -1);
    g_rw_timeout = read_timeout_setting("file_manager.rw_file_timeout", 15000);
    g_close_timeout = read_timeout_setting("file_manager.close_file_timeout", 5000);
    return 0;
}

// Operations still posted when the engine stops never come back (the devices
// are quiesced before the modules' uninit): what they carried is let go here,
// and a file whose close never ran has its handle closed. The data buffers of
// a write still posted are left alone: a worker the stop abandoned may still
// be writing from them.
void drop_posted() {
    for (fm_inflight *rec : g_tokens) {
        if (!rec) continue;
        if (rec->kind == TOKEN_CLOSE) {
            if (rec->file->handle != KX_FILE_INVALID) kx_file_close(rec->file->handle);
            give(g_close_pool, rec->request);
            free_file(rec->file);
        }
        give(g_inflight_pool, rec);
    }
}

i32 file_manager_module_uninit() {
    drop_posted();
    destroy_pools();
    g_tokens.clear();
    g_tokens.shrink_to_fit();
    g_free_tokens.clear();
    g_free_tokens.shrink_to_fit();
    return 0;
}

i32 file_manager_create_file(const char *name, const char *directory, u64 size, void *user_data,
                             fm_open_callback open_callback, fm_file **out) {
    if (out) *out = nullptr;
    if (!name || !directory || !user_data || !open_callback || !out) return INVALID_ARGUMENT;
    size_t name_len = std::strlen(name), dir_len = std::strlen(directory);
    if (name_len >= FM_NAME_MAX || dir_len >= FM_DIR_MAX || name_len + dir_len >= KX_PATH_MAX)
        return FM_TEXT_TOO_LONG;
    fm_file *f = nullptr;
    i32 rc = take_rec(g_file_pool, &f);
    if (rc != 0) return rc;
    std::memcpy(f->name, name, name_len + 1);
    std::memcpy(f->directory, directory, dir_len + 1);
    f->name_len = (u32)name_len;
    f->dir_len = (u32)dir_len;
    f->size = size;
    f->handle = KX_FILE_INVALID;
    kx_list_init(&f->read_queue);
    kx_list_init(&f->write_queue);
    fm_request *req = nullptr;
    rc = take_rec(g_open_pool, &req);
    if (rc == 0) {
        *req = fm_request{f, user_data, open_callback, nullptr};
        f->open_request = req;
        rc = post_open(f, req);
        if (rc != 0) give(g_open_pool, req);
    }
    if (rc != 0) {
        free_file(f);
        return rc;
    }
    *out = f;
    return 0;
}

void file_manager_set_size(fm_file *file, u64 size) {
    if (file) file->size = size;
}

i32 file_manager_resize(fm_file *file, u64 size, void *user_data, fm_open_callback callback) {
    if (!file || !callback) return INVALID_ARGUMENT;
    if (file->closing) return FM_CLOSING;
    if (size == file->size) return 0;
    fm_op proto{};
    proto.code = OP_RESIZE;
    proto.resize_cb = callback;
    proto.user_data = user_data;
    fm_op *o = nullptr;
    i32 rc = queue_op(&file->write_queue, proto, &o);
    if (rc != 0) return rc;
    // Everything queued before is given up, except what a worker holds now.
    kx_list *queues[] = {&file->write_queue, &file->read_queue};
    for (kx_list *q : queues) {
        // Ops a worker holds now: the head read, or the writes of the posted one.
        u32 held = q == &file->write_queue ? (file->write_in_flight ? file->run_ops : 0)
                                           : (file->read_in_flight ? 1 : 0);
        u32 i = 0;
        for (kx_list_node *n = q->head.next; n != &q->head; n = n->next, ++i) {
            fm_op *x = static_cast<fm_op *>(n->item);
            if (x == o || i < held) continue;
            x->cancelled = 1;
        }
    }
    file->new_size = size;
    file->resizing = 1;
    run_writes(file);
    return 0;
}

i32 file_manager_write_buffers(fm_file *file, kx_list *buffers, fm_write_callback callback,
                               void *user_data) {
    if (!file || !buffers || !callback) return INVALID_ARGUMENT;
    if (file->closing) return FM_CLOSING;
    if (!buffers->count) return 0;
    kx_list *batch = nullptr;
    i32 rc = take_rec(g_batch_pool, &batch);
    if (rc != 0) return rc;
    kx_list_init(batch);
    // Make every op first, so that a failure leaves the caller's list whole.
    kx_list ops;
    kx_list_init(&ops);
    for (kx_list_node *n = buffers->head.next; n != &buffers->head && rc == 0; n = n->next) {
        fm_op *o = nullptr;
        rc = take_rec(g_op_pool, &o);
        if (rc != 0) break;
        o->data = static_cast<range_buffer *>(n->item);
        o->batch = batch;
        o->write_cb = callback;
        o->user_data = user_data;
        o->code = OP_WRITE;
        o->last = n->next == &buffers->head;
        rc = kx_list_push_back(&ops, o);
        if (rc != 0) give(g_op_pool, o);
    }
    if (rc != 0) {
        void *item = nullptr;
        while (kx_list_pop_front(&ops, &item) == 0 && item)
            give(g_op_pool, item);
        free_batch(batch);
        return rc;
    }
    kx_list_splice(batch, buffers);
    kx_list_splice(&file->write_queue, &ops);
    run_writes(file);
    return 0;
}

i32 file_manager_sync(fm_file *file, fm_sync_callback callback, void *user_data) {
    if (!file || !callback) return INVALID_ARGUMENT;
    if (file->close_posted) return FM_CLOSING;
    fm_op proto{};
    proto.code = OP_SYNC;
    proto.sync_cb = callback;
    proto.user_data = user_data;
    i32 rc = queue_op(&file->write_queue, proto, nullptr);
    if (rc != 0) return rc;
    run_writes(file);
    return 0;
}

i32 file_manager_hash(fm_file *file, const fm_hash_range *ranges, u32 count,
                      fm_hash_callback callback, void *user_data) {
    if (!file || !ranges || count < 1 || count > FM_HASH_LANES || !callback)
        return INVALID_ARGUMENT;
    if (file->closing) return FM_CLOSING;
    if (!file->opened || file->handle == KX_FILE_INVALID) return KX_FILE_ERR_INVALID_HANDLE;
    if (!file->hash_block) {
        void *b = nullptr;
        i32 rc = kx_sys_malloc(kHashBlockBytes, &b);
        if (rc != 0 || !b) return rc ? rc : OUT_OF_MEMORY;
        file->hash_block = static_cast<u8 *>(b);
    }
    fm_op *o = nullptr;
    i32 rc = take_rec(g_op_pool, &o);
    if (rc != 0) return rc;
    o->code = OP_HASH;
    o->last = count;
    o->hash_cb = callback;
    o->user_data = user_data;
    fm_inflight *rec = nullptr;
    rc = take_rec(g_inflight_pool, &rec);
    if (rc != 0) {
        give(g_op_pool, o);
        return rc;
    }
    *rec = fm_inflight{TOKEN_RW, file, o, nullptr};
    // Each range reads through 64 KiB of the room, however few they are: the
    // memory a check touches grows with the ranges it hashes, not beyond.
    kx_dev_rw_param p{
        file->hash_block, 0, 0, 0, KX_DEV_RW_LENT, 0, count * (FM_HASH_ROOM / FM_HASH_LANES)};
    p.lanes = count;
    for (u32 i = 0; i < count; ++i) {
        kx_dev_hash_lane lane{ranges[i].ctx, ranges[i].pos, ranges[i].len, 0};
        std::memcpy(file->hash_block + i * KX_DEV_HASH_SLOT, &lane, sizeof(lane));
        p.len += ranges[i].len;
    }
    rc = post(rec, KX_OP_FILE_READ, file->handle, &p, g_rw_timeout, nullptr);
    if (rc != 0) {
        give(g_inflight_pool, rec);
        give(g_op_pool, o);
        return rc;
    }
    file->hash_block = nullptr; // the worker's until the completion
    ++file->side_in_flight;
    return 0;
}

i32 file_manager_read(fm_file *file, range_buffer *request, fm_read_callback callback,
                      void *user_data) {
    if (!file || !request || !callback) return INVALID_ARGUMENT;
    if (file->closing) return FM_CLOSING;
    fm_op proto{};
    proto.data = request;
    proto.read_cb = callback;
    proto.user_data = user_data;
    proto.code = OP_READ;
    proto.last = 1;
    i32 rc = queue_op(&file->read_queue, proto, nullptr);
    if (rc != 0) return rc;
    run_reads(file);
    return 0;
}

i32 file_manager_close(fm_file *file, fm_close_callback callback, void *user_data) {
    if (!file || !callback) return INVALID_ARGUMENT;
    if (file->closing) return FM_CLOSING;
    fm_request *req = nullptr;
    i32 rc = take_rec(g_close_pool, &req);
    if (rc != 0) return rc;
    *req = fm_request{file, user_data, nullptr, callback};
    file->closing = 1;
    file->close_request = req;
    for (kx_list_node *n = file->read_queue.head.next; n != &file->read_queue.head; n = n->next)
        static_cast<fm_op *>(n->item)->cancelled = 1;
    run_writes(file);
    run_reads(file);
    close_when_idle(file);
    return 0;
}

u32 file_manager_is_opened(const fm_file *file) {
    return file ? file->opened : 0;
}

i32 file_manager_read_direct(fm_file *file, range_buffer *request) {
    if (!file || !request || (!request->buffer && request->data_len)) return INVALID_ARGUMENT;
    char path[KX_PATH_MAX];
    path_of(file, path);
    kx_file_handle h = KX_FILE_INVALID;
    i32 rc = kx_file_open(path, 0, &h);
    if (rc != 0) return rc;
    u64 pos = range_unit_to_byte(request->range.index);
    u32 done = 0;
    rc = kx_file_read_at(h, request->buffer, request->data_len, (u32)pos, (u32)(pos >> 32), &done);
    if (rc == 0 && done < request->data_len) rc = END_OF_FILE;
    kx_file_close(h);
    return rc;
}

i32 file_manager_sync_data(fm_file *file) {
    if (!file) return INVALID_ARGUMENT;
    if (file->handle == KX_FILE_INVALID) return 0;
    return kx_file_datasync(file->handle);
}
