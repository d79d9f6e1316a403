#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_digest.h"
#include "base/kx_file_worker.h"
#include "engine/data_buffer.h"
#include "engine/file_manager.h"
#include "tests/engine/file_side_env.h"
#include "tests/test_support.h"

namespace {

// What the file manager reported for one file. Engine thread only.
struct FmLog {
    std::vector<i32> opens;
    std::vector<i32> resizes;
    std::vector<i32> batches;
    std::vector<std::pair<i32, u32>> reads;
    std::vector<std::string> read_data;
    std::vector<i32> closes;
    std::vector<std::string> order; // every callback by kind, in order
};

i32 fm_opened(fm_file *, void *u, i32 code) {
    auto *l = static_cast<FmLog *>(u);
    l->opens.push_back(code);
    l->order.push_back("open");
    return 0;
}
i32 fm_resized(fm_file *, void *u, i32 code) {
    auto *l = static_cast<FmLog *>(u);
    l->resizes.push_back(code);
    l->order.push_back("resize");
    return 0;
}
void fm_written(fm_file *, void *u, kx_list *batch, i32 code) {
    auto *l = static_cast<FmLog *>(u);
    l->batches.push_back(code);
    l->order.push_back("write");
    data_receiver_clear_buffer_list(batch);
}
void fm_read(fm_file *, void *u, range_buffer *rq, i32 code, u32 bytes) {
    auto *l = static_cast<FmLog *>(u);
    l->reads.push_back({code, bytes});
    l->read_data.push_back(code == 0 ? std::string(static_cast<char *>(rq->buffer), bytes) : "");
    l->order.push_back("read");
    std::free(rq->buffer);
    data_receiver_free_range_buffer(rq);
}
void fm_synced(fm_file *, void *u, i32 code) {
    auto *l = static_cast<FmLog *>(u);
    l->order.push_back("sync " + std::to_string(code));
}
void fm_closed(fm_file *, void *u, i32 code) {
    auto *l = static_cast<FmLog *>(u);
    l->closes.push_back(code);
    l->order.push_back("close");
}

// A write batch of whole units from src, one record per unit (engine thread).
void make_batch(kx_list *list, const std::string &src, u32 first, u32 count) {
    kx_list_init(list);
    const u32 U = range_get_data_unit_size();
    for (u32 i = first; i < first + count; ++i) {
        u32 size = U;
        void *buf = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
        u32 len = (u32)std::min<size_t>(U, src.size() - (size_t)i * U);
        std::memcpy(buf, src.data() + (size_t)i * U, len);
        range_buffer *rb = nullptr;
        ASSERT_EQ(data_receiver_alloc_range_buffer(&rb), 0);
        *rb = range_buffer{{i, 1}, len, size, buf};
        ASSERT_EQ(kx_list_push_back(list, rb), 0);
    }
}

range_buffer *read_request(u32 unit, u32 len) {
    range_buffer *rb = nullptr;
    EXPECT_EQ(data_receiver_alloc_range_buffer(&rb), 0);
    *rb = range_buffer{{unit, (len + 16383) / 16384}, len, len, std::malloc(len)};
    return rb;
}

u64 host_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (u64)st.st_size : ~0ull;
}

class FileManager : public FileSide {
  protected:
    fm_file *open_file(FmLog *log, const char *name, u64 size) {
        fm_file *f = nullptr;
        on_engine([&] {
            ASSERT_EQ(file_manager_create_file(name, inside_dir().c_str(), size, log, fm_opened, &f),
                      0);
        });
        return f;
    }
    void close_file(fm_file *f, FmLog *log) {
        on_engine([&] { ASSERT_EQ(file_manager_close(f, fm_closed, log), 0); });
        ASSERT_TRUE(wait_engine([&] { return !log->closes.empty(); }));
    }
};

TEST_F(FileManager, WritesLandInOrderAndReadBack) {
    FmLog log;
    const std::string src = random_bytes(5 * 16384 + 100, 1);
    fm_file *f = open_file(&log, "a.bin", 0);
    // Written before the open completed: the batches wait, then go in order.
    on_engine([&] {
        kx_list a, b;
        make_batch(&a, src, 0, 3);
        make_batch(&b, src, 3, 3);
        ASSERT_EQ(file_manager_write_buffers(f, &a, fm_written, &log), 0);
        EXPECT_EQ(a.count, 0u); // taken over
        ASSERT_EQ(file_manager_write_buffers(f, &b, fm_written, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return log.batches.size() == 2; }));
    on_engine([&] {
        EXPECT_EQ(log.opens, std::vector<i32>{0});
        EXPECT_EQ(log.batches, (std::vector<i32>{0, 0}));
        ASSERT_EQ(file_manager_read(f, read_request(2, 16384), fm_read, &log), 0);
        // The last unit is short: the read hands back what the file holds.
        ASSERT_EQ(file_manager_read(f, read_request(5, 16384), fm_read, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return log.reads.size() == 2; }));
    on_engine([&] {
        EXPECT_EQ(log.reads[0], (std::pair<i32, u32>{0, 16384}));
        EXPECT_EQ(log.read_data[0], src.substr(2 * 16384, 16384));
        EXPECT_EQ(log.reads[1], (std::pair<i32, u32>{0, 100}));
        EXPECT_EQ(log.read_data[1], src.substr(5 * 16384));
        range_buffer direct{{1, 1}, 16384, 16384, std::malloc(16384)};
        EXPECT_EQ(file_manager_read_direct(f, &direct), 0);
        EXPECT_EQ(std::string(static_cast<char *>(direct.buffer), 16384), src.substr(16384, 16384));
        std::free(direct.buffer);
    });
    close_file(f, &log);
    EXPECT_EQ(read_host(host_dir() + "a.bin"), src);
    EXPECT_EQ(log.closes, std::vector<i32>{0});
}

// A batch's callback that asks for a sync, as the progress save does.
void fm_written_then_sync(fm_file *f, void *u, kx_list *batch, i32 code) {
    fm_written(f, u, batch, code);
    if (static_cast<FmLog *>(u)->batches.size() == 1) file_manager_sync(f, fm_synced, u);
}

// Three one-unit batches queued before the open go out as one gathered write.
// The first batch's callback queues a sync while the other two are still at
// the head of the queue: they must not go out a second time (ASan sees their
// records freed under the second post).
TEST_F(FileManager, CallbackQueuingMoreLeavesTheGatheredWritesAlone) {
    FmLog log;
    const std::string src = random_bytes(3 * 16384, 9);
    fm_file *f = open_file(&log, "g.bin", 0);
    on_engine([&] {
        for (u32 i = 0; i < 3; ++i) {
            kx_list l;
            make_batch(&l, src, i, 1);
            ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written_then_sync, &log), 0);
        }
    });
    ASSERT_TRUE(wait_engine([&] { return log.order.size() == 5; }));
    on_engine([&] {
        EXPECT_EQ(log.order,
                  (std::vector<std::string>{"open", "write", "write", "write", "sync 0"}));
    });
    close_file(f, &log);
    EXPECT_EQ(read_host(host_dir() + "g.bin"), src);
}

// A sync comes after the writes queued before it, a resize drops one queued
// behind a write, and a sync may still be asked for while the close waits.
TEST_F(FileManager, SyncFollowsTheWritesAheadOfIt) {
    FmLog log;
    const std::string src = random_bytes(4 * 16384, 6);
    fm_file *f = open_file(&log, "s.bin", 0);
    on_engine([&] {
        kx_list a;
        make_batch(&a, src, 0, 2);
        ASSERT_EQ(file_manager_write_buffers(f, &a, fm_written, &log), 0);
        ASSERT_EQ(file_manager_sync(f, fm_synced, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return log.order.size() == 3; }));
    on_engine([&] {
        EXPECT_EQ(log.order, (std::vector<std::string>{"open", "write", "sync 0"}));
        kx_list b;
        make_batch(&b, src, 2, 1);
        ASSERT_EQ(file_manager_write_buffers(f, &b, fm_written, &log), 0);
        kx_list c;
        make_batch(&c, src, 3, 1);
        ASSERT_EQ(file_manager_write_buffers(f, &c, fm_written, &log), 0);
        ASSERT_EQ(file_manager_sync(f, fm_synced, &log), 0);
        ASSERT_EQ(file_manager_resize(f, 100, &log, fm_resized), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return !log.resizes.empty(); }));
    on_engine([&] {
        EXPECT_EQ(log.order.back(), "resize");
        EXPECT_NE(std::find(log.order.begin(), log.order.end(), "sync 6247"), log.order.end());
        ASSERT_EQ(file_manager_close(f, fm_closed, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return !log.closes.empty(); }));
}

// What a hash reported. Engine thread only.
struct HashLog {
    std::vector<i32> codes;
    std::vector<std::vector<std::string>> digests; // per answer, of each range's hash, finished
};
void fm_hashed(fm_file *, void *u, i32 code, const fm_hash_range *ranges, u32 count) {
    auto *l = static_cast<HashLog *>(u);
    l->codes.push_back(code);
    std::vector<std::string> d;
    for (u32 i = 0; ranges && i < count; ++i) {
        kx_sha1_ctx c = ranges[i].ctx;
        u8 digest[20];
        kx_sha1_final(&c, digest);
        d.emplace_back(reinterpret_cast<char *>(digest), 20);
    }
    l->digests.push_back(d);
}
fm_hash_range fresh_range(u64 pos, u32 len) {
    fm_hash_range r{pos, len, {}};
    kx_sha1_init(&r.ctx);
    return r;
}

// The file worker reads ranges back and hashes them: each digest is its
// range's SHA-1, also when continued from a context begun by the caller, when
// a range is longer than one read, and for two ranges of other lengths hashed
// side by side, up to the most one hash takes (ranges of other lengths, some
// begun by the caller off a block boundary, overlapping); a range past the
// file's end fails; the close waits for a hash still out, and a hash asked
// after the close is refused.
TEST_F(FileManager, HashesRangesOnTheWorker) {
    FmLog log;
    HashLog hl;
    const u32 size = FM_HASH_ROOM + FM_HASH_ROOM / 2 + 1000;
    const std::string src = random_bytes(size, 21);
    fm_file *f = open_file(&log, "h.bin", 0);
    on_engine([&] {
        kx_list l;
        make_batch(&l, src, 0, (size + 16383) / 16384);
        ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return log.batches.size() == 1; }));
    on_engine([&] {
        fm_hash_range whole = fresh_range(0, size);
        ASSERT_EQ(file_manager_hash(f, &whole, 1, fm_hashed, &hl), 0);
        // Begun by the caller over the first 1000 bytes, continued by the worker.
        fm_hash_range begun = fresh_range(1000, 50000);
        kx_sha1_update(&begun.ctx, src.data(), 1000);
        ASSERT_EQ(file_manager_hash(f, &begun, 1, fm_hashed, &hl), 0);
        fm_hash_range two[2] = {fresh_range(0, FM_HASH_ROOM + 5000),
                                fresh_range(300000, size - 300000)};
        ASSERT_EQ(file_manager_hash(f, two, 2, fm_hashed, &hl), 0);
        fm_hash_range past = fresh_range(size - 10, 20);
        ASSERT_EQ(file_manager_hash(f, &past, 1, fm_hashed, &hl), 0);
        EXPECT_EQ(file_manager_hash(f, two, 0, fm_hashed, &hl), INVALID_ARGUMENT);
        EXPECT_EQ(file_manager_hash(f, two, FM_HASH_LANES + 1, fm_hashed, &hl), INVALID_ARGUMENT);
    });
    ASSERT_TRUE(wait_engine([&] { return hl.codes.size() == 4; }));
    on_engine([&] {
        EXPECT_EQ(hl.codes, (std::vector<i32>{0, 0, 0, END_OF_FILE}));
        EXPECT_EQ(hl.digests[0], std::vector<std::string>{sha1_raw(src)});
        EXPECT_EQ(hl.digests[1], std::vector<std::string>{sha1_raw(src.substr(0, 51000))});
        EXPECT_EQ(hl.digests[2],
                  (std::vector<std::string>{sha1_raw(src.substr(0, FM_HASH_ROOM + 5000)),
                                            sha1_raw(src.substr(300000))}));
        EXPECT_TRUE(hl.digests[3].empty());
    });
    struct Lanes {
        u32 count;
        u32 begun_every; // every this many ranges one is begun by the caller (0 none)
    };
    const Lanes lanes_cases[] = {{3, 0}, {FM_HASH_LANES - 1, 2}, {FM_HASH_LANES, 3}};
    for (const Lanes &lc : lanes_cases) {
        SCOPED_TRACE("ranges " + std::to_string(lc.count));
        std::vector<fm_hash_range> rs;
        std::vector<std::string> want;
        for (u32 i = 0; i < lc.count; ++i) {
            const u64 pos = i * 12345ull;
            const u32 len = 70000 + i * 33333 + (i % 3) * (FM_HASH_ROOM / FM_HASH_LANES);
            const u32 lead = lc.begun_every && i % lc.begun_every == 0 ? 17 * (i + 1) : 0;
            fm_hash_range r = fresh_range(pos + lead, len - lead);
            kx_sha1_update(&r.ctx, src.data() + pos, lead);
            rs.push_back(r);
            want.push_back(sha1_raw(src.substr(pos, len)));
        }
        const size_t before = hl.codes.size();
        on_engine([&] { ASSERT_EQ(file_manager_hash(f, rs.data(), lc.count, fm_hashed, &hl), 0); });
        ASSERT_TRUE(wait_engine([&] { return hl.codes.size() == before + 1; }));
        on_engine([&] {
            EXPECT_EQ(hl.codes.back(), 0);
            EXPECT_EQ(hl.digests.back(), want);
        });
    }
    const size_t asked = hl.codes.size();

    // A hash held at the worker when the close is asked for: the close waits.
    hold(KX_OP_FILE_READ);
    on_engine([&] {
        fm_hash_range head = fresh_range(0, 4096);
        ASSERT_EQ(file_manager_hash(f, &head, 1, fm_hashed, &hl), 0);
    });
    ASSERT_TRUE(wait_until([] { return held() == 1; }, 5000));
    on_engine([&] {
        ASSERT_EQ(file_manager_close(f, fm_closed, &log), 0);
        fm_hash_range head = fresh_range(0, 10);
        EXPECT_EQ(file_manager_hash(f, &head, 1, fm_hashed, &hl), FM_CLOSING);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_engine([&] { EXPECT_TRUE(log.closes.empty()); });
    let_go();
    ASSERT_TRUE(wait_engine([&] { return !log.closes.empty(); }));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] {
        ASSERT_EQ(hl.codes.size(), asked + 1);
        EXPECT_EQ(hl.codes.back(), 0);
        EXPECT_EQ(hl.digests.back(), std::vector<std::string>{sha1_raw(src.substr(0, 4096))});
        EXPECT_EQ(log.closes, std::vector<i32>{0});
    });
}

// A sync waits for the device beside the writes: writes queued behind it
// complete while it is held, and its answer still comes.
TEST_F(FileManager, WritesGoOnWhileASyncWaits) {
    FmLog log;
    const std::string src = random_bytes(4 * 16384, 22);
    fm_file *f = open_file(&log, "w.bin", 0);
    ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
    hold(KX_OP_FILE_SYNC);
    on_engine([&] {
        kx_list a;
        make_batch(&a, src, 0, 2);
        ASSERT_EQ(file_manager_write_buffers(f, &a, fm_written, &log), 0);
        ASSERT_EQ(file_manager_sync(f, fm_synced, &log), 0);
        kx_list b;
        make_batch(&b, src, 2, 2);
        ASSERT_EQ(file_manager_write_buffers(f, &b, fm_written, &log), 0);
    });
    // The sync is held on its worker (for up to 5 s); the second write must
    // not wait for it.
    ASSERT_TRUE(wait_until([] { return held() == 1; }, 3000));
    ASSERT_TRUE(wait_engine([&] { return log.batches.size() == 2; }, 2000));
    on_engine([&] {
        EXPECT_EQ(log.order, (std::vector<std::string>{"open", "write", "write"}));
    });
    let_go();
    ASSERT_TRUE(wait_engine([&] { return log.order.size() == 4; }));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] { EXPECT_EQ(log.order.back(), "sync 0"); });
    close_file(f, &log);
    EXPECT_EQ(read_host(host_dir() + "w.bin"), src);
}

TEST_F(FileManager, RequestsAfterCloseAreRefused) {
    FmLog log;
    fm_file *f = open_file(&log, "b.bin", 0);
    ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
    on_engine([&] {
        ASSERT_EQ(file_manager_close(f, fm_closed, &log), 0);
        kx_list l;
        kx_list_init(&l);
        range_buffer rq{{0, 1}, 1, 1, nullptr};
        EXPECT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), FM_CLOSING);
        EXPECT_EQ(file_manager_read(f, &rq, fm_read, &log), FM_CLOSING);
        EXPECT_EQ(file_manager_resize(f, 5, &log, fm_resized), FM_CLOSING);
        EXPECT_EQ(file_manager_close(f, fm_closed, &log), FM_CLOSING);
    });
    ASSERT_TRUE(wait_engine([&] { return !log.closes.empty(); }));
    on_engine([&] {
        fm_file *g = nullptr;
        EXPECT_EQ(file_manager_create_file(nullptr, "x", 0, &log, fm_opened, &g), INVALID_ARGUMENT);
        EXPECT_EQ(file_manager_create_file("x", "d\\", 0, nullptr, fm_opened, &g), INVALID_ARGUMENT);
        EXPECT_EQ(file_manager_create_file(std::string(248, 'n').c_str(), "d\\", 0, &log, fm_opened,
                                           &g),
                  6152);
    });
}

// A disk call held on the worker: the open still in flight when the close comes.
TEST_F(FileManager, CloseWhileOpeningReportsClosedThenCloses) {
    FmLog log;
    hold(KX_OP_FILE_OPEN);
    fm_file *f = open_file(&log, "c.bin", 0);
    ASSERT_TRUE(wait_until([] { return held() > 0; }));
    on_engine([&] {
        kx_list l;
        make_batch(&l, random_bytes(16384, 3), 0, 1);
        ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
        range_buffer *rq = read_request(0, 16384);
        ASSERT_EQ(file_manager_read(f, rq, fm_read, &log), 0);
        ASSERT_EQ(file_manager_close(f, fm_closed, &log), 0);
    });
    let_go();
    ASSERT_TRUE(wait_engine([&] { return !log.closes.empty(); }));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] {
        EXPECT_EQ(log.opens, std::vector<i32>{FM_CLOSED_OPENING});
        EXPECT_EQ(log.reads.size(), 1u);
        EXPECT_EQ(log.reads[0].first, FM_READ_DROPPED);
        EXPECT_EQ(log.order.back(), "close");
    });
}

TEST_F(FileManager, ResizeSetsTheExactSizeAndDropsWhatWasQueued) {
    FmLog log;
    const std::string src = random_bytes(6 * 16384, 4);
    fm_file *f = open_file(&log, "d.bin", 0);
    ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
    on_engine([&] {
        kx_list l;
        make_batch(&l, src, 0, 6);
        ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
    });
    ASSERT_TRUE(wait_engine([&] { return log.batches.size() == 1; }));
    EXPECT_EQ(host_size(host_dir() + "d.bin"), 6u * 16384);

    struct Case {
        u64 size;
        bool keeps; // the first bytes survive
    } cases[] = {{10000, false}, {50000, true}, {50000, true}, {0, false}, {70000, true}};
    for (const Case &c : cases) {
        size_t before = log.resizes.size();
        bool asked = false;
        on_engine([&] {
            // The first read goes out at once; the second waits behind it
            // and is dropped by the resize.
            ASSERT_EQ(file_manager_read(f, read_request(0, 16384), fm_read, &log), 0);
            ASSERT_EQ(file_manager_read(f, read_request(1, 16384), fm_read, &log), 0);
            kx_list l;
            make_batch(&l, src, 0, 1);
            ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
            asked = f->size != c.size;
            ASSERT_EQ(file_manager_resize(f, c.size, &log, fm_resized), 0);
        });
        if (asked) {
            ASSERT_TRUE(wait_engine([&] { return log.resizes.size() == before + 1; }));
        }
        ASSERT_TRUE(wait_engine([&] { return !f->read_in_flight && !f->write_in_flight; }));
        EXPECT_EQ(host_size(host_dir() + "d.bin"), c.size) << c.size;
        if (asked) {
            EXPECT_EQ(log.resizes.back(), 0) << c.size;
        }
    }
    on_engine([&] {
        // Every batch was written (the first unit ahead of the resize was in
        // flight) or dropped; no buffer is left out.
        for (i32 b : log.batches)
            EXPECT_TRUE(b == 0 || b == FM_BATCH_DROPPED) << b;
        size_t dropped = 0;
        for (auto &r : log.reads) {
            EXPECT_TRUE(r.first == 0 || r.first == FM_READ_DROPPED || r.first == END_OF_FILE)
                << r.first;
            dropped += r.first == FM_READ_DROPPED;
        }
        EXPECT_GE(dropped, 3u);
    });
    close_file(f, &log);
}

// A resize asked for while the file's first open is still on its worker (a
// download whose server changed the file's size before its data file was
// made): the open makes the file at its size first, then the resize brings it
// to the size asked for, smaller or larger, and a write after it lands in it.
TEST_F(FileManager, ResizeWhileTheFirstOpenIsOutSetsTheSizeAskedFor) {
    const u32 U = 16384;
    struct Case {
        const char *name;
        u64 size;
    } cases[] = {{"shrunk.bin", 2 * U + 7}, {"grown.bin", 9 * U + 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FmLog log;
        const std::string src = random_bytes((size_t)c.size, 9);
        hold(KX_OP_FILE_OPEN);
        fm_file *f = open_file(&log, c.name, 6 * U + 100);
        ASSERT_TRUE(wait_until([] { return held() > 0; }));
        on_engine([&] {
            ASSERT_EQ(file_manager_resize(f, c.size, &log, fm_resized), 0);
            kx_list l;
            make_batch(&l, src, 0, (u32)((c.size + U - 1) / U));
            ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
        });
        let_go();
        ASSERT_TRUE(wait_engine([&] { return !log.resizes.empty(); }));
        kx_file_worker_set_hook(nullptr);
        on_engine([&] {
            EXPECT_EQ(log.opens, std::vector<i32>{0});
            EXPECT_EQ(log.resizes, std::vector<i32>{0});
        });
        ASSERT_TRUE(wait_engine([&] { return !log.batches.empty(); }));
        on_engine([&] { EXPECT_EQ(log.batches, std::vector<i32>{0}); });
        close_file(f, &log);
        EXPECT_EQ(read_host(host_dir() + c.name), src);
    }
}

// The first disk call of one kind outlives its 40 ms time-out: it is held at
// its worker until a timer of the engine frame, due at 500 ms, lets it go.
// The frame fires its timers in due order, so the time-out has been taken by
// then however busy the machine is. The attempts after it get the long bound
// back (set right after the post), so a slow disk cannot fail them too.
std::atomic<u16> g_slow_code{0};
std::atomic<int> g_slow_calls{0};
std::atomic<bool> g_slow_go{false};
void slow_first_call(u16 code, bool after) {
    if (after || code != g_slow_code.load()) return;
    if (g_slow_calls++ == 0) wait_until([] { return g_slow_go.load(); }, 30000);
}
i32 let_slow_call_go(kx_dev_op *, i32, i16, u32, u32) {
    g_slow_go = true;
    return 0;
}
void hold_first_call(u16 code) {
    g_slow_code = code;
    g_slow_calls = 0;
    g_slow_go = false;
    on_engine([] {
        kx_cfg_set_int("file_manager.rw_file_timeout", 40);
        file_manager_module_init();
    });
    kx_file_worker_set_hook(slow_first_call);
}
// Engine thread, once the call is posted.
void long_bound_and_timer() {
    kx_cfg_set_int("file_manager.rw_file_timeout", 15000);
    file_manager_module_init();
    u32 id = 0;
    ASSERT_EQ(kx_timer_start(let_slow_call_go, 1, 500, 0, 0, &id), 0);
}

// A sync whose first attempt outlives its time-out on a busy device goes out
// again: failed, the progress save waiting on it would be dropped.
TEST_F(FileManager, TimedOutSyncIsRetriedAndSucceeds) {
    FmLog log;
    const std::string src = random_bytes(2 * 16384, 6);
    fm_file *f = open_file(&log, "s.bin", 0);
    ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
    hold_first_call(KX_OP_FILE_SYNC);
    on_engine([&] {
        kx_list l;
        make_batch(&l, src, 0, 2);
        ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
        ASSERT_EQ(file_manager_sync(f, fm_synced, &log), 0);
    });
    // The sync goes out once the writes before it are down.
    ASSERT_TRUE(wait_until([] { return g_slow_calls.load() > 0; }, 30000));
    on_engine([] { long_bound_and_timer(); });
    // The sync's one answer, whichever it is.
    ASSERT_TRUE(wait_engine([&] {
        return std::any_of(log.order.begin(), log.order.end(),
                           [](const std::string &s) { return s.rfind("sync ", 0) == 0; });
    }, 30000));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] {
        std::vector<std::string> syncs;
        for (const std::string &s : log.order)
            if (s.rfind("sync ", 0) == 0) syncs.push_back(s);
        EXPECT_EQ(syncs, std::vector<std::string>{"sync 0"});
    });
    EXPECT_GE(g_slow_calls.load(), 2); // the slow attempt and its retry
    close_file(f, &log);
    EXPECT_EQ(read_host(host_dir() + "s.bin"), src);
}

// A write whose first attempt outlives its time-out is retried; its buffer is
// not given back before the worker handed the timed-out attempt back.
TEST_F(FileManager, TimedOutWriteIsRetriedAndSucceeds) {
    FmLog log;
    const std::string src = random_bytes(2 * 16384, 5);
    fm_file *f = open_file(&log, "e.bin", 0);
    ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
    hold_first_call(KX_OP_FILE_WRITE);
    on_engine([&] {
        kx_list l;
        make_batch(&l, src, 0, 2);
        ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
        long_bound_and_timer();
    });
    ASSERT_TRUE(wait_engine([&] { return !log.batches.empty(); }, 30000));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] { EXPECT_EQ(log.batches, std::vector<i32>{0}); });
    EXPECT_GE(g_slow_calls.load(), 2); // the slow attempt (both units in one write) and its retry
    close_file(f, &log);
    EXPECT_EQ(read_host(host_dir() + "e.bin"), src);
}

// The worker writes from the queued writes' own buffers: while it holds a
// gathered write, a resize or a close must leave them alone (a buffer given
// back early goes to the pool's cache, which writes into it), and the bytes
// land as they were. Writes queued behind it are dropped by the resize.
TEST_F(FileManager, BuffersOfAWriteAtTheWorkerOutliveAResizeOrClose) {
    const u32 U = range_get_data_unit_size();
    struct Case {
        const char *what;
        bool resize; // else the close
    } cases[] = {{"a resize to a larger size", true}, {"the close", false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FmLog log;
        const std::string src = random_bytes(4 * U, 40 + n);
        const std::string name = "held" + std::to_string(n++) + ".bin";
        fm_file *f = open_file(&log, name.c_str(), 0);
        ASSERT_TRUE(wait_engine([&] { return !log.opens.empty(); }));
        hold(KX_OP_FILE_WRITE);
        on_engine([&] {
            kx_list l;
            make_batch(&l, src, 0, 3);
            ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
        });
        ASSERT_TRUE(wait_until([] { return held() == 1; }, 5000));
        on_engine([&] {
            kx_list behind;
            make_batch(&behind, src, 3, 1);
            ASSERT_EQ(file_manager_write_buffers(f, &behind, fm_written, &log), 0);
            if (c.resize) {
                ASSERT_EQ(file_manager_resize(f, 8ull * U, &log, fm_resized), 0);
            } else {
                ASSERT_EQ(file_manager_close(f, fm_closed, &log), 0);
            }
            // Buffers given back now would be reused by these.
            for (int i = 0; i < 8; ++i) {
                u32 size = U;
                void *buf = nullptr;
                if (data_buffer_alloc(&size, &buf) != 0) break;
                std::memset(buf, 0x5A, size);
                data_buffer_free(size, &buf);
            }
        });
        let_go();
        if (c.resize) {
            ASSERT_TRUE(wait_engine([&] { return !log.resizes.empty(); }));
            kx_file_worker_set_hook(nullptr);
            on_engine([&] {
                EXPECT_EQ(log.resizes, std::vector<i32>{0});
                EXPECT_EQ(log.batches, (std::vector<i32>{0, FM_BATCH_DROPPED}));
            });
            close_file(f, &log);
            const std::string disk = read_host(host_dir() + name);
            ASSERT_EQ(disk.size(), 8ull * U);
            EXPECT_TRUE(disk.substr(0, 3 * U) == src.substr(0, 3 * U));
        } else {
            ASSERT_TRUE(wait_engine([&] { return !log.closes.empty(); }));
            kx_file_worker_set_hook(nullptr);
            on_engine([&] { EXPECT_EQ(log.batches, (std::vector<i32>{0, 0})); });
            EXPECT_TRUE(read_host(host_dir() + name) == src);
        }
    }
}

// The volume takes bytes only up to a limit, which the first write attempt
// meets in the middle of a run of gathered writes (each unit its own batch,
// so the run carries its buffers in place): what fits is written, the rest
// fails. When room is back before the next attempt, the retry writes the
// whole run again and every byte lands where it belongs; when it never
// comes back, every batch ends with the error and no buffer is lost.
std::atomic<bool> g_room_back_after_first{false};
std::atomic<int> g_write_calls{0};
rlimit g_old_fsize;
void room_after_first_write(u16 code, bool after) {
    if (!after || code != KX_OP_FILE_WRITE) return;
    if (g_write_calls++ == 0 && g_room_back_after_first) setrlimit(RLIMIT_FSIZE, &g_old_fsize);
}

TEST_F(FileManager, AGatheredRunCutShortLandsExactlyOnTheRetry) {
    const u32 U = range_get_data_unit_size();
    const u32 units = 4;
    struct Case {
        const char *what;
        u64 limit;
        bool room_back;
    } cases[] = {
        {"inside the second unit", U + 100, true},
        {"at a unit boundary", 2ull * U, true},
        {"inside the last unit", 3ull * U + 7, true},
        {"room never comes back", U + 100, false},
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &g_old_fsize), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FmLog log;
        const std::string src = random_bytes(units * U, 30 + n);
        const std::string name = "cut" + std::to_string(n++) + ".bin";
        // The open is held, so that every batch is queued behind it and the
        // four go out as one write.
        hold(KX_OP_FILE_OPEN);
        fm_file *f = open_file(&log, name.c_str(), 0);
        ASSERT_TRUE(wait_until([] { return held() == 1; }, 5000));
        on_engine([&] {
            for (u32 i = 0; i < units; ++i) {
                kx_list l;
                make_batch(&l, src, i, 1);
                ASSERT_EQ(file_manager_write_buffers(f, &l, fm_written, &log), 0);
            }
        });
        rlimit small = g_old_fsize;
        small.rlim_cur = c.limit;
        g_write_calls = 0;
        g_room_back_after_first = c.room_back;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        kx_file_worker_set_hook(room_after_first_write);
        let_go();
        bool all = wait_engine([&] { return log.batches.size() == units; });
        kx_file_worker_set_hook(nullptr);
        setrlimit(RLIMIT_FSIZE, &g_old_fsize);
        ASSERT_TRUE(all);
        on_engine([&] {
            for (i32 code : log.batches) {
                if (c.room_back) {
                    EXPECT_EQ(code, 0);
                } else {
                    EXPECT_NE(code, 0);
                }
            }
        });
        close_file(f, &log);
        const std::string disk = read_host(host_dir() + name);
        if (c.room_back) {
            EXPECT_EQ(disk, src);
            EXPECT_EQ(g_write_calls.load(), 2); // the cut attempt and one whole retry
        } else {
            EXPECT_EQ(disk, src.substr(0, c.limit));
        }
    }
    signal(SIGXFSZ, old_handler);
}

} // namespace
