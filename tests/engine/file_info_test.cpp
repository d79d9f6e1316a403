#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/data_buffer.h"
#include "base/kx_file_worker.h"
#include "engine/file_info.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"
#include "engine/progress_file.h"
#include "tests/engine/engine_test_env.h"
#include "tests/engine/file_side_env.h"
#include "tests/test_support.h"

namespace {

// ---- the progress file as bytes, written here from its field table ----

struct CfgBuilder {
    std::string b;
    CfgBuilder &u8v(u8 v) {
        b += (char)v;
        return *this;
    }
    CfgBuilder &u32v(u32 v) {
        for (int i = 0; i < 4; ++i)
            b += (char)(v >> (8 * i));
        return *this;
    }
    CfgBuilder &u64v(u64 v) {
        for (int i = 0; i < 8; ++i)
            b += (char)(v >> (8 * i));
        return *this;
    }
    CfgBuilder &text(const std::string &s) {
        u32v((u32)s.size());
        b += s;
        return *this;
    }
};

// Fields 1 to 16 of a progress file (version 5 carries the unit size).
CfgBuilder cfg_head(u32 version, u32 unit, u64 size, const std::string &name,
                    const std::string &url, u32 block_size, const Runs &ranges,
                    u32 hash_len = 20) {
    CfgBuilder c;
    c.u32v(version);
    if (version == 5) c.u32v(unit);
    c.u64v(size).u8v(1).text(name).text(url).text("").u32v(block_size).u32v(hash_len).u32v(0);
    c.u32v((u32)ranges.size());
    for (auto &r : ranges)
        c.u32v(r.first).u32v(r.second);
    return c;
}

std::vector<u32> shuffled_units(u32 count, u32 seed) {
    std::vector<u32> v(count);
    for (u32 i = 0; i < count; ++i)
        v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

std::vector<u32> units_in_order(u32 first, u32 count) {
    std::vector<u32> v;
    for (u32 i = first; i < first + count; ++i)
        v.push_back(i);
    return v;
}

u64 range_list_unit_count_of(const Runs &runs) {
    u64 n = 0;
    for (auto &r : runs)
        n += r.second;
    return n;
}

u32 file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- rules without a data file ----

TEST(FileInfoRules, BlockSizeByFileSize) {
    struct {
        u64 size;
        u32 block;
    } cases[] = {{0, 262144},          {134217728, 262144},  {134217729, 524288},
                 {268435456, 524288},  {268435457, 1048576}, {536870912, 1048576},
                 {536870913, 2097152}, {1ull << 40, 2097152}};
    for (auto &c : cases)
        EXPECT_EQ(file_info_block_size_for(c.size), c.block) << c.size;
}

TEST(FileInfoRules, OneNameLimitForEveryFieldANamePassesThrough) {
    engine_test_env_up();
    file_info fi;
    file_info_init(&fi, nullptr);
    ASSERT_EQ(file_info_set_paths(&fi, "given", "\\dl\\"), 0);
    EXPECT_EQ(file_info_set_file_name(&fi, std::string(247, 'a').c_str()), 0);
    EXPECT_EQ(file_info_set_file_name(&fi, std::string(248, 'b').c_str()), FILE_INFO_TEXT_TOO_LONG);
    EXPECT_EQ(std::string(fi.name), std::string(247, 'a')); // unchanged
    // A folder that leaves no room for the progress file's path.
    std::string dir(255, 'd'); // 255 bytes, a backslash at each end
    dir.front() = dir.back() = '\\';
    EXPECT_EQ(file_info_set_paths(&fi, nullptr, dir.c_str()), FILE_INFO_TEXT_TOO_LONG);
    ASSERT_EQ(file_info_set_file_name(&fi, "x.qv"), 0);
    ASSERT_EQ(file_info_set_paths(&fi, nullptr, dir.c_str()), 0);
    EXPECT_EQ(file_info_set_file_name(&fi, std::string(247, 'c').c_str()), FILE_INFO_TEXT_TOO_LONG);
    EXPECT_EQ(file_info_set_urls(&fi, std::string(511, 'u').c_str(), ""), 0);
    EXPECT_EQ(file_info_set_urls(&fi, std::string(512, 'u').c_str(), nullptr),
              FILE_INFO_TEXT_TOO_LONG);
    file_info_mark_temp_name(&fi);
    file_info_strip_temp_suffix(&fi);
    EXPECT_STREQ(fi.name, "x");
    file_info_uninit(&fi);
}

TEST(FileInfoRules, GivenBlockHashesAreValidated) {
    engine_test_env_up();
    file_info fi;
    file_info_init(&fi, nullptr);
    std::string hashes(20 * 4, 'h');
    const u8 *h = reinterpret_cast<const u8 *>(hashes.data());
    struct {
        u64 size;
        u32 count, block;
        i32 rc;
    } cases[] = {
        {1000000, 4, 262144, 0},
        {1000000, 4, 0, INVALID_ARGUMENT},      // no block size
        {1000000, 4, 262145, INVALID_ARGUMENT}, // not whole units
        {1000000, 3, 262144, INVALID_ARGUMENT}, // too few hashes for the size
        {1000000, 5, 262144, INVALID_ARGUMENT}, // too many
        {0, 0, 262144, INVALID_ARGUMENT},
        {1000000, 1, 1048576, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(file_info_set_block_hashes(&fi, c.size, 7, h, c.count, c.block), c.rc)
            << c.size << " " << c.count << " " << c.block;
        if (c.rc == 0) {
            EXPECT_EQ(file_info_get_block_count(&fi), c.count);
            EXPECT_EQ(file_info_get_block_size(&fi), c.block);
        }
    }
    // A size no block table of sane size covers is refused, not allocated.
    EXPECT_EQ(file_info_set_file_size(&fi, 1ull << 50), OUT_OF_MEMORY);
    EXPECT_EQ(file_info_get_block_count(&fi), 0u);
    ASSERT_EQ(file_info_set_block_hashes(&fi, 1000000, 7, h, 1, 1048576), 0);
    // Nothing is read or set beyond the table.
    EXPECT_EQ(file_info_block_range(&fi, 1).num, 0u);
    file_info_set_block_bit(&fi, 9, 1);
    EXPECT_EQ(file_info_block_bit(&fi, 9), 0u);
    file_info_uninit(&fi);
}

TEST(FileInfoRules, BitmapFullMediaToleranceAndExtensions) {
    engine_test_env_up();
    file_info fi;
    file_info_init(&fi, nullptr);
    ASSERT_EQ(file_info_set_file_size(&fi, 9ull * 262144), 0);
    ASSERT_EQ(file_info_get_block_count(&fi), 9u);
    fi.blocks.bitmap[0] = 255;
    fi.blocks.bitmap[1] = 0;
    EXPECT_EQ(file_info_all_blocks_verified(&fi), 0u);
    fi.blocks.bitmap[1] = 1;
    EXPECT_EQ(file_info_all_blocks_verified(&fi), 1u);
    fi.blocks.bitmap[1] = 3;
    EXPECT_EQ(file_info_all_blocks_verified(&fi), 0u);

    ASSERT_EQ(file_info_set_file_name(&fi, "song.mp3.qv"), 0);
    const u32 upb = fi.units_per_block; // 16 units per block
    for (u32 i = 0; i < 3; ++i) {
        range r{i * upb, upb};
        EXPECT_EQ(file_info_tolerate_bad_range(&fi, &r), 1u) << i;
    }
    range more{5 * upb, 1};
    EXPECT_EQ(file_info_tolerate_bad_range(&fi, &more), 0u);
    file_info_uninit(&fi);

    file_info_init(&fi, nullptr);
    ASSERT_EQ(file_info_set_file_name(&fi, "setup.exe.qv"), 0);
    range r{0, 1};
    EXPECT_EQ(file_info_tolerate_bad_range(&fi, &r), 0u);
    file_info_uninit(&fi);

    struct {
        const char *name;
        u32 known, media;
    } names[] = {{"a.MP3", 1, 1},  {"b.mkv.qv", 0, 1}, {"c.qv", 0, 0},  {"noext", 0, 0},
                 {"d.tar", 1, 0},  {"e.torrent", 1, 0}, {"f.rmvb.QV", 0, 1}, {"g.", 0, 0}};
    for (auto &n : names) {
        EXPECT_EQ(file_name_has_known_extension(n.name), n.known) << n.name;
        EXPECT_EQ(file_name_is_media(n.name), n.media) << n.name;
    }
}

TEST(FileInfoRules, ProgressIsNinetyNineUntilEverythingIsChecked) {
    engine_test_env_up();
    file_info fi;
    file_info_init(&fi, nullptr);
    ASSERT_EQ(file_info_set_file_size(&fi, 100000), 0); // 7 units, the last short
    range all{0, 7};
    EXPECT_EQ(file_info_get_progress_percent(&fi), 0u);
    ASSERT_EQ(range_list_add(&fi.written, &all, nullptr, nullptr), 0);
    EXPECT_EQ(file_info_get_progress_percent(&fi), 99u); // 114688 of 100000 counts 99
    ASSERT_EQ(range_list_add(&fi.receiver.received, &all, nullptr, nullptr), 0);
    ASSERT_EQ(range_list_add(&fi.verified, &all, nullptr, nullptr), 0);
    EXPECT_EQ(file_info_is_complete(&fi), 1u);
    EXPECT_EQ(file_info_get_progress_percent(&fi), 100u);
    ASSERT_EQ(kx_list_push_back(&fi.check_queue, nullptr), 0); // block 0 waits for its check
    EXPECT_EQ(file_info_get_progress_percent(&fi), 99u);
    kx_list_clear(&fi.check_queue);
    fi.check_blocks[3] = 0; // any slot of a check in flight
    EXPECT_EQ(file_info_get_progress_percent(&fi), 99u);
    fi.check_blocks[3] = -1;
    file_info_uninit(&fi);
}

TEST(FileInfoRules, CidSampleRanges) {
    engine_test_env_up();
    struct {
        u64 size;
        Runs runs;
    } cases[] = {
        {61440, {{0, 4}}},
        {61441, {{0, 4}}}, // 0..20479, 20480..40959, 40961..61440: units 0..3 merged
        {1000000, {{0, 2}, {20, 2}, {59, 3}}},
    };
    for (auto &c : cases) {
        range_list l;
        range_list_init(&l);
        ASSERT_EQ(file_info_cid_sample_ranges(c.size, &l), 0);
        EXPECT_EQ(runs_of(l), c.runs) << c.size;
        range_list_clear(&l);
    }
}

// ---- the data path on the engine thread ----

class FileInfoData : public FileSide {
  protected:
    void TearDown() override {
        on_engine([&] {
            if (live_) file_info_uninit(&fi_);
        });
        FileSide::TearDown();
    }
    void make(const char *name, u64 size) {
        on_engine([&] { ev_ = FileEvents{}; });
        make_record(&fi_, &ev_, name, size);
        live_ = true;
    }
    std::string qv(const char *name) { return read_host(host_dir() + name + ".qv"); }
    std::string cfg(const char *name) { return read_host(host_dir() + name + ".qv.cfg"); }
    void close() { close_record(&fi_, &ev_); }
    bool idle() {
        return !fi_.fm_file ||
               (!fi_.fm_file->write_queue.count && !fi_.fm_file->read_queue.count &&
                !fi_.fm_file->write_in_flight && !fi_.fm_file->read_in_flight &&
                !fi_.fm_file->side_in_flight && !fi_.sync_pending && !fi_.check_in_flight &&
                !fi_.pending_writes.count);
    }
    file_info fi_;
    FileEvents ev_;
    bool live_ = false;
};

TEST_F(FileInfoData, ShuffledSourceGivesIdenticalFileAndExactProgressFile) {
    const std::string src = random_bytes(1 << 20, 11);
    make("report.pdf", src.size());
    feed(&fi_, src, shuffled_units(64, 12));
    ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.head && fi_.written.head->num == 64; }));
    on_engine([&] {
        EXPECT_EQ(ev_.open_results, std::vector<i32>{0});
        EXPECT_EQ(file_info_is_complete(&fi_), 1u);
        EXPECT_EQ(file_info_get_progress_percent(&fi_), 100u);
        EXPECT_EQ(file_info_all_blocks_verified(&fi_), 1u);
        // Every block was hashed in memory: the block hashes are the SHA-1s
        // of the source's 256 KiB pieces, the GCID their SHA-1.
        std::string hashes;
        for (int b = 0; b < 4; ++b)
            hashes += sha1_raw(src.substr(b * 262144, 262144));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(fi_.blocks.hashes), 80), hashes);
        u8 gcid[20];
        ASSERT_EQ(file_info_compute_gcid(&fi_, gcid), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(gcid), 20), sha1_raw(hashes));
        EXPECT_EQ(ev_.statuses.empty() ? -1 : ev_.statuses.back(), 0); // complete
    });
    std::string want =
        cfg_head(5, 16384, 1 << 20, "report.pdf.qv", "http://h.example/report.pdf", 262144, {{0, 64}})
            .u32v(0)
            .b;
    EXPECT_EQ(cfg("report.pdf"), want);
    EXPECT_EQ(file_mode(host_dir() + "report.pdf.qv.cfg"), 0600u);
    close();
    EXPECT_EQ(qv("report.pdf"), src);
}

// With hashing off nothing is read back: every block passes once written,
// so the file still ends complete.
TEST_F(FileInfoData, WithoutHashingWrittenBlocksPassAndTheFileCompletes) {
    const std::string src = random_bytes(1 << 20, 13);
    make("plain.bin", src.size());
    on_engine([&] { file_info_set_block_hashing(&fi_, 0); });
    feed(&fi_, src, shuffled_units(64, 14));
    ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.head && fi_.written.head->num == 64; }));
    on_engine([&] {
        EXPECT_EQ(file_info_all_blocks_verified(&fi_), 1u);
        EXPECT_EQ(file_info_is_complete(&fi_), 1u);
        EXPECT_EQ(ev_.statuses.empty() ? -1 : ev_.statuses.back(), 0);
        EXPECT_EQ(ev_.checked.size(), 4u);
    });
    close();
    EXPECT_EQ(qv("plain.bin"), src);
}

TEST_F(FileInfoData, PartialFileProgressFileIsByteExact) {
    const std::string src = random_bytes(100000, 13);
    make("report.pdf", src.size());
    feed(&fi_, src, {0, 1, 2});
    // The close writes what is buffered and names it in the progress file.
    ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty(); }));
    close();
    std::string want =
        cfg_head(5, 16384, 100000, "report.pdf.qv", "http://h.example/report.pdf", 262144, {{0, 3}})
            .u32v(0)
            .b;
    EXPECT_EQ(cfg("report.pdf"), want);
    EXPECT_EQ(qv("report.pdf").substr(0, 3 * 16384), src.substr(0, 3 * 16384));
}

TEST_F(FileInfoData, PutDataCutsToTheFile) {
    make("cut.bin", 100000);
    on_engine([&] {
        struct Case {
            range r;
            u32 len;
            i32 rc;
            Runs received;
        } cases[] = {
            {{0, 2}, 20000, 0, {{0, 1}}},                  // the partial second unit is dropped
            {{0, 1}, 16384, FILE_INFO_ALREADY_RECEIVED, {{0, 1}}},
            {{7, 1}, 16384, FILE_INFO_NOTHING_USABLE, {{0, 1}}}, // starts past the end
            {{9, 2}, 32768, FILE_INFO_NOTHING_USABLE, {{0, 1}}},
            {{3, 1}, 100, FILE_INFO_NOTHING_USABLE, {{0, 1}}}, // less than a unit inside the file
            {{6, 2}, 32768, 0, {{0, 1}, {6, 1}}},            // cut to the file's last 1696 bytes
        };
        for (auto &c : cases) {
            u32 size = c.len > 16384 ? 32768 : 16384;
            void *buf = nullptr;
            ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
            EXPECT_EQ(file_info_put_data(&fi_, &c.r, &buf, c.len, size), c.rc) << c.r.index;
            if (c.rc == 0)
                EXPECT_EQ(buf, nullptr);
            else
                data_buffer_free(size, &buf);
            EXPECT_EQ(runs_of(fi_.receiver.received), c.received) << c.r.index;
        }
    });
    on_engine([&] { file_info_clear_progress(&fi_); });
    // A 20000-byte file takes the same offer whole, as two units.
    on_engine([&] {
        ASSERT_EQ(file_info_set_file_size(&fi_, 20000), 0);
        u32 size = 32768;
        void *buf = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
        range r{0, 2};
        EXPECT_EQ(file_info_put_data(&fi_, &r, &buf, 20000, size), 0);
        EXPECT_EQ(runs_of(fi_.receiver.received), (Runs{{0, 2}}));
    });
    ASSERT_TRUE(wait_engine([&] { return idle(); }));
    close();
}

TEST_F(FileInfoData, FlushWritesWholeBlocksAtTheThreshold) {
    const std::string src = random_bytes(4 << 20, 14); // 256 units, 16 blocks
    make("big.bin", src.size());
    // 127 units: units 0..119 (7.5 blocks) and 7 units of block 15.
    std::vector<u32> units = units_in_order(0, 120);
    for (u32 u = 240; u < 247; ++u)
        units.push_back(u);
    feed(&fi_, src, units);
    on_engine([&] {
        EXPECT_EQ(fi_.written.head, nullptr);
        EXPECT_EQ(range_list_unit_count(&fi_.receiver.buffered), 127u);
    });
    feed(&fi_, src, {120}); // 128: the seven whole blocks go (112 units), more than half
    ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.head; }));
    on_engine([&] {
        EXPECT_EQ(runs_of(fi_.written), (Runs{{0, 112}}));
        EXPECT_EQ(runs_of(fi_.receiver.buffered), (Runs{{112, 9}, {240, 7}}));
        // Reading back: from memory at an offset inside a record, or queued from the file.
        range_buffer rq{{113, 1}, 0, 16384, std::malloc(16384)};
        EXPECT_EQ(file_info_read_data(&fi_, &rq, [](fm_file *, void *, range_buffer *, i32, u32) {},
                                      nullptr),
                  0);
        EXPECT_EQ(rq.data_len, 16384u);
        EXPECT_EQ(std::memcmp(rq.buffer, src.data() + 113 * 16384, 16384), 0);
        // A record of two units: its second unit is read from its middle.
        u32 size = 32768;
        void *buf = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
        std::memcpy(buf, src.data() + 200 * 16384, 32768);
        range two{200, 2};
        ASSERT_EQ(file_info_put_data(&fi_, &two, &buf, 32768, size), 0);
        rq.range = range{201, 1};
        EXPECT_EQ(file_info_read_data(&fi_, &rq, [](fm_file *, void *, range_buffer *, i32, u32) {},
                                      nullptr),
                  0);
        EXPECT_EQ(std::memcmp(rq.buffer, src.data() + 201 * 16384, 16384), 0);
        rq.range = range{250, 1};
        EXPECT_EQ(file_info_read_data(&fi_, &rq, [](fm_file *, void *, range_buffer *, i32, u32) {},
                                      nullptr),
                  -1); // not received
        std::free(rq.buffer);
    });
    close();
}

// A batch at the file manager when its ranges are cleared or discarded: its
// completion marks nothing of them written, also once they are received again.
TEST_F(FileInfoData, AWriteThatCompletesAfterAClearOrDiscardMarksNothing) {
    const std::string src = random_bytes(1 << 20, 15);
    struct Case {
        const char *what;
        void (*drop)(file_info *);
        Runs written;
    } cases[] = {
        {"clear", [](file_info *fi) { file_info_clear_progress(fi); }, {}},
        {"discard of the second block",
         [](file_info *fi) {
             range r{16, 16};
             file_info_discard_range(fi, &r);
         },
         {{0, 16}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make("clr.bin", src.size());
        feed(&fi_, src, units_in_order(0, 32)); // two whole blocks, hashed and buffered
        ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty(); }));
        on_engine([&] {
            file_info_flush(&fi_, 1);
            ASSERT_EQ(fi_.batches_out.count, 1u); // at the file manager now
            c.drop(&fi_);
            // Received again at once: the new data is buffered, not yet written.
            range again{16, 1};
            u32 size = 16384;
            void *buf = nullptr;
            ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
            std::memcpy(buf, src.data() + 16 * 16384, 16384);
            ASSERT_EQ(file_info_put_data(&fi_, &again, &buf, 16384, size), 0);
        });
        ASSERT_TRUE(wait_engine([&] { return !fi_.batches_out.count; }));
        on_engine([&] {
            EXPECT_EQ(runs_of(fi_.written), c.written);
            EXPECT_EQ(fi_.stale_ranges.count, 0u);
        });
        close();
        on_engine([&] { file_info_uninit(&fi_); });
        live_ = false;
    }
}

TEST_F(FileInfoData, CorruptBlockOnDiskIsCaughtAndFetchedAgain) {
    const std::string src = random_bytes(1 << 20, 16);
    make("bad.bin", src.size());
    feed(&fi_, src, units_in_order(0, 64));
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
    // Damage block 2 on disk, then check every block against the true hashes.
    std::string onto = qv("bad.bin");
    onto[2 * 262144 + 5] ^= 0x55;
    write_host(host_dir() + "bad.bin.qv", onto);
    std::string hashes;
    for (int b = 0; b < 4; ++b)
        hashes += sha1_raw(src.substr(b * 262144, 262144));
    on_engine([&] {
        ev_.checked.clear();
        ASSERT_EQ(file_info_set_block_hashes(&fi_, src.size(), 1,
                                             reinterpret_cast<const u8 *>(hashes.data()), 4, 262144),
                  0);
        file_info_reverify_blocks(&fi_);
    });
    ASSERT_TRUE(wait_engine([&] { return ev_.checked.size() == 4 && idle(); }));
    on_engine([&] {
        for (auto &c : ev_.checked)
            EXPECT_EQ(c.second, c.first.index == 32 ? 0u : 1u) << c.first.index;
        EXPECT_EQ(runs_of(fi_.written), (Runs{{0, 32}, {48, 16}}));
        EXPECT_EQ(runs_of(fi_.receiver.received), (Runs{{0, 32}, {48, 16}}));
        EXPECT_EQ(file_info_block_bit(&fi_, 2), 0u);
    });
    feed(&fi_, src, units_in_order(32, 16)); // fetched again
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
    close();
    EXPECT_EQ(qv("bad.bin"), src);
}

// Two pipes near the end of a download can bring the same units: a good copy
// that completes a block (checked in memory) and then a damaged copy that
// reaches past it. The block's bytes must stay those that passed the check;
// the file ends equal to the source, whatever the second copy holds.
TEST_F(FileInfoData, ASecondCopyOfCheckedUnitsNeverReplacesThemOnDisk) {
    struct Case {
        const char *name;
        u32 block;        // its good copy arrives first and is checked in memory
        range copy;       // arrives second, overlapping it
        u32 damaged_from; // the copy's units from here to the block's end are damaged
        bool on_disk;     // the block was written out before the copy came
    } cases[] = {
        {"tail-mem.bin", 0, {14, 4}, 14, false}, // reaches past the block's end
        {"tail-disk.bin", 0, {14, 4}, 14, true},
        {"head-disk.bin", 2, {28, 5}, 32, true}, // starts before the block, new units first
    };
    const std::string src = random_bytes(1 << 20, 21);
    std::string hashes;
    for (int b = 0; b < 4; ++b)
        hashes += sha1_raw(src.substr(b * 262144, 262144));
    const u64 U = range_get_data_unit_size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.name, src.size());
        on_engine([&] {
            ASSERT_EQ(file_info_set_block_hashes(&fi_, src.size(), 1,
                                                 reinterpret_cast<const u8 *>(hashes.data()), 4,
                                                 262144),
                      0);
        });
        const u32 block_end = (c.block + 1) * 16;
        auto offer = [&](range r, u32 damaged_from, std::vector<i32> ok) {
            on_engine([&] {
                u32 len = (u32)(r.num * U), size = len;
                void *buf = nullptr;
                ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
                std::memcpy(buf, src.data() + r.index * U, len);
                for (u32 u = std::max(r.index, damaged_from); u < block_end && u < r.index + r.num;
                     ++u)
                    static_cast<u8 *>(buf)[(u - r.index) * U + 7] ^= 0xA5;
                i32 rc = file_info_put_data(&fi_, &r, &buf, len, size);
                if (rc != 0) data_buffer_free(size, &buf);
                EXPECT_NE(std::find(ok.begin(), ok.end(), rc), ok.end()) << rc;
            });
        };
        // As a pipe brings it: a few units at a time.
        for (u32 u = c.block * 16; u < block_end; u += 5)
            offer(range{u, std::min(5u, block_end - u)}, 0xFFFFFFFFu, {0});
        on_engine([&] { EXPECT_EQ(file_info_block_bit(&fi_, c.block), 1u); });
        if (c.on_disk) {
            on_engine([&] { file_info_flush(&fi_, 1); });
            ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.head; }));
        }
        // Taking none of it, or only units not held yet, are both sound.
        offer(c.copy, c.damaged_from, {0, FILE_INFO_ALREADY_RECEIVED});
        std::vector<u32> rest;
        on_engine([&] {
            for (u32 u = 0; u < 64; ++u) {
                range one{u, 1};
                if (!range_list_is_include(&fi_.receiver.received, &one)) rest.push_back(u);
            }
        });
        feed(&fi_, src, rest);
        ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
        close();
        live_ = false;
        on_engine([&] { file_info_uninit(&fi_); });
        EXPECT_TRUE(qv(c.name) == src) << "the data file differs from the source";
    }
}

TEST_F(FileInfoData, CidMatchesAnIndependentSha1AtTheSampleEdge) {
    for (u64 size : {61440ull, 61441ull, 1000001ull}) {
        SCOPED_TRACE(size);
        const std::string src = random_bytes(size, (u32)size);
        std::string name = "cid" + std::to_string(size);
        make(name.c_str(), size);
        u32 units = (u32)((size + 16383) / 16384);
        feed(&fi_, src, units_in_order(0, units));
        ASSERT_TRUE(wait_engine([&] { return idle() && file_info_is_complete(&fi_); }));
        std::string want = size <= 61440
                               ? sha1_raw(src)
                               : sha1_raw(src.substr(0, 20480) + src.substr(size / 3, 20480) +
                                          src.substr(size - 20480, 20480));
        on_engine([&] {
            u8 cid[20];
            i32 err = 0;
            ASSERT_EQ(file_info_compute_cid(&fi_, cid, &err), 1u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(cid), 20), want);
            file_info_set_cid(&fi_, cid);
            EXPECT_EQ(file_info_check_cid(&fi_, &err), 1u);
            std::string hashes;
            for (u64 at = 0; at < size; at += 262144)
                hashes += sha1_raw(src.substr(at, 262144));
            u8 gcid[20];
            ASSERT_EQ(file_info_compute_gcid(&fi_, gcid), 1u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(gcid), 20), sha1_raw(hashes));
        });
        close();
        on_engine([&] { file_info_uninit(&fi_); });
        live_ = false;
    }
}

TEST_F(FileInfoData, SizedOpenWithoutRoomReportsDiskFull) {
    kx_file_set_free_space_fn([](const char *, u64 *free_bytes) {
        *free_bytes = 100 << 10;
        return 0;
    });
    make("huge.bin", 1ull << 30);
    on_engine([&] { EXPECT_EQ(file_info_open_file(&fi_), 0); });
    ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty(); }));
    on_engine([&] { EXPECT_EQ(ev_.open_results, std::vector<i32>{FILE_INFO_DISK_FULL}); });
    close();
}

TEST_F(FileInfoData, FinishingReplacesTheTargetInOneStep) {
    const std::string src = random_bytes(50000, 17);
    write_host(host_dir() + "fin.bin", "an older file of that name");
    make("fin.bin", src.size());
    feed(&fi_, src, units_in_order(0, 4));
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_is_complete(&fi_); }));
    close();
    on_engine([&] {
        EXPECT_EQ(file_info_rename_final(&fi_), 0);
        EXPECT_EQ(file_info_delete_cfg(&fi_), 0);
        file_info_strip_temp_suffix(&fi_);
    });
    EXPECT_EQ(read_host(host_dir() + "fin.bin"), src);
    EXPECT_FALSE(host_exists(host_dir() + "fin.bin.qv"));
    EXPECT_FALSE(host_exists(host_dir() + "fin.bin.qv.cfg"));
}

// The close names the last writes in the progress file without holding the
// engine thread while the device syncs: with the sync held on its worker the
// engine thread still answers and the record is not closed yet; once the
// sync is let go the close ends with every written unit named.
TEST_F(FileInfoData, CloseSavesTheLastWritesWithoutHoldingTheEngineThread) {
    const std::string src = random_bytes(1 << 20, 23);
    make("last.bin", src.size());
    feed(&fi_, src, units_in_order(0, 20));
    on_engine([&] { file_info_flush(&fi_, 1); });
    ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.head && fi_.written.head->num == 20; }));
    on_engine([&] { ASSERT_NE(fi_.cfg_saved_units, 20u) << "saved already: nothing to show"; });
    hold(KX_OP_FILE_SYNC);
    auto t0 = std::chrono::steady_clock::now();
    on_engine([&] { file_info_close(&fi_); });
    ASSERT_TRUE(wait_until([] { return held() == 1; }, 3000));
    on_engine([&] { EXPECT_EQ(ev_.closed, 0u); }); // answers while the sync waits
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    let_go();
    ASSERT_TRUE(wait_engine([&] { return ev_.closed > 0; }));
    kx_file_worker_set_hook(nullptr);
    std::string want =
        cfg_head(5, 16384, 1 << 20, "last.bin.qv", "http://h.example/report.pdf", 262144, {{0, 20}})
            .u32v(0)
            .b;
    EXPECT_EQ(cfg("last.bin"), want);
}

// The progress file is on disk before the data file is made, so a stop in
// between leaves a download that resumes rather than a nameless data file.
TEST_F(FileInfoData, TheProgressFileComesBeforeTheDataFile) {
    make("early.bin", 1 << 20);
    hold(KX_OP_FILE_OPEN);
    on_engine([&] { ASSERT_EQ(file_info_open_file(&fi_), 0); });
    ASSERT_TRUE(wait_until([] { return held() == 1; }, 3000));
    EXPECT_TRUE(host_exists(host_dir() + "early.bin.qv.cfg"));
    EXPECT_FALSE(host_exists(host_dir() + "early.bin.qv"));
    let_go();
    ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty(); }));
    kx_file_worker_set_hook(nullptr);
    EXPECT_EQ(ev_.open_results, std::vector<i32>{0});
    EXPECT_TRUE(host_exists(host_dir() + "early.bin.qv"));
    close();
}

// ---- stop, reload and stored files of every version ----

TEST_F(FileInfoData, StopAndReloadResumesWithTheSameWrittenRanges) {
    const std::string src = random_bytes(1 << 20, 18);
    make("res.bin", src.size());
    feed(&fi_, src, units_in_order(0, 20));
    feed(&fi_, src, units_in_order(40, 5));
    on_engine([&] { file_info_flush(&fi_, 1); });
    ASSERT_TRUE(wait_engine([&] { return idle() && fi_.written.node_count == 2; }));
    close();
    Runs before;
    on_engine([&] {
        before = runs_of(fi_.written);
        file_info_uninit(&fi_);
    });
    live_ = false;
    make("res.bin", 0);
    on_engine([&] {
        ASSERT_EQ(file_info_load_cfg(&fi_, (inside_dir() + "res.bin.qv.cfg").c_str()), 1u);
        EXPECT_EQ(runs_of(fi_.written), before);
        EXPECT_EQ(runs_of(fi_.receiver.received), before);
        EXPECT_EQ(file_info_get_file_size(&fi_), src.size());
        EXPECT_EQ(fi_.stats[0], 25u * 16384);
        EXPECT_EQ(fi_.bitmap_loaded, 0u); // no bitmap without given hashes
    });
    ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty() && idle(); }));
    // The rest arrives; the blocks written before the stop are read back.
    std::vector<u32> rest = units_in_order(20, 20);
    for (u32 u = 45; u < 64; ++u)
        rest.push_back(u);
    feed(&fi_, src, rest);
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
    close();
    EXPECT_EQ(qv("res.bin"), src);
}

TEST_F(FileInfoData, StoredFilesOfEachVersionLoadAsWritten) {
    const std::string data = random_bytes(600000, 19);
    write_host(host_dir() + "v.bin.qv", data);
    const std::string url = "http://h.example/v.bin";
    struct Case {
        const char *what;
        std::string bytes;
        u32 ok;
        Runs written;
        Runs verified;
    } cases[] = {
        {"version 3, 65536-byte units", cfg_head(3, 0, 600000, "v.bin.qv", url, 262144, {{0, 5}}).b, 1,
         {{0, 20}}, {{0, 16}}},
        {"version 4 with a bitmap of block 1",
         cfg_head(4, 0, 600000, "v.bin.qv", url, 262144, {{0, 9}}).u32v(1).u32v(1).u8v(2).b, 1,
         {{0, 36}}, {{16, 16}}},
        {"version 5, same unit", cfg_head(5, 16384, 600000, "v.bin.qv", url, 262144, {{3, 4}, {9, 2}}).u32v(0).b,
         1, {{3, 4}, {9, 2}}, {}},
        {"version 5, 20000-byte units",
         cfg_head(5, 20000, 600000, "v.bin.qv", url, 262144, {{1, 1}, {4, 4}}).u32v(0).b, 1,
         {{5, 4}}, {}},
        {"a stale tail after the last field",
         cfg_head(5, 16384, 600000, "v.bin.qv", url, 262144, {{0, 2}}).u32v(0).b + "old tail", 1,
         {{0, 2}}, {}},
        {"a bitmap longer than the block table is cut",
         cfg_head(5, 16384, 600000, "v.bin.qv", url, 262144, {{0, 37}})
                 .u32v(1)
                 .u32v(0x7FFFFFFF)
                 .u8v(7)
                 .b,
         1, {{0, 37}}, {{0, 37}}},
        {"version 2", cfg_head(2, 0, 600000, "v.bin.qv", url, 262144, {}).b, 0, {}, {}},
        {"version 6", cfg_head(6, 0, 600000, "v.bin.qv", url, 262144, {}).b, 0, {}, {}},
        {"unit size 0", cfg_head(5, 0, 600000, "v.bin.qv", url, 262144, {}).u32v(0).b, 0, {}, {}},
        {"a name of 249 bytes", cfg_head(5, 16384, 600000, std::string(249, 'n'), url, 262144, {}).b,
         0, {}, {}},
        {"a hash length of 16", cfg_head(5, 16384, 600000, "v.bin.qv", url, 262144, {}, 16).b, 0, {}, {}},
        {"an address of 512 bytes",
         cfg_head(5, 16384, 600000, "v.bin.qv", std::string(512, 'u'), 262144, {}).b, 0, {}, {}},
        {"cut inside the range list",
         cfg_head(5, 16384, 600000, "v.bin.qv", url, 262144, {{0, 2}}).b.substr(0, 70), 0, {}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_host(host_dir() + "v.bin.qv.cfg", c.bytes);
        u64 shown = file_info_read_cfg_size((inside_dir() + "v.bin.qv.cfg").c_str());
        EXPECT_EQ(shown, c.ok ? std::min<u64>(range_list_unit_count_of(c.written) * 16384, 600000) : 0u);
        make("v.bin", 0);
        on_engine([&] {
            EXPECT_EQ(file_info_load_cfg(&fi_, (inside_dir() + "v.bin.qv.cfg").c_str()), c.ok);
            if (c.ok) {
                EXPECT_EQ(runs_of(fi_.written), c.written);
                EXPECT_EQ(runs_of(fi_.verified), c.verified);
                EXPECT_STREQ(fi_.name, "v.bin.qv");
                EXPECT_EQ(fi_.temp_name, 1u);
            }
        });
        if (c.ok) {
            ASSERT_TRUE(wait_engine([&] { return !ev_.open_results.empty(); }));
            on_engine([&] { file_info_clear_progress(&fi_); }); // no read-back of the fixture
            ASSERT_TRUE(wait_engine([&] { return idle(); }));
            close();
        }
        on_engine([&] { file_info_uninit(&fi_); });
        live_ = false;
        write_host(host_dir() + "v.bin.qv", data);
    }
}

TEST_F(FileInfoData, BlocksReadBackBeforeTheHashesArriveAreCheckedAgain) {
    const std::string src = random_bytes(1 << 20, 20);
    std::string onto = src;
    onto[3 * 262144 + 9] ^= 1; // block 3 on disk is not what the hashes say
    write_host(host_dir() + "hub.bin.qv", onto);
    // Version 5 with given hashes: a bitmap that vouches for block 0 only.
    write_host(host_dir() + "hub.bin.qv.cfg",
               cfg_head(5, 16384, 1 << 20, "hub.bin.qv", "http://h/", 262144, {{0, 64}})
                   .u32v(1)
                   .u32v(1)
                   .u8v(1)
                   .b);
    make("hub.bin", 0);
    on_engine([&] {
        ASSERT_EQ(file_info_load_cfg(&fi_, (inside_dir() + "hub.bin.qv.cfg").c_str()), 1u);
        EXPECT_EQ(runs_of(fi_.verified), (Runs{{0, 16}}));
    });
    // Before the hub answers, blocks 1..3 are read back against their own data.
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
    std::string hashes;
    for (int b = 0; b < 4; ++b)
        hashes += sha1_raw(src.substr(b * 262144, 262144));
    on_engine([&] {
        EXPECT_EQ(runs_of(fi_.verified), (Runs{{0, 64}}));
        ev_.checked.clear();
        ASSERT_EQ(file_info_set_block_hashes(&fi_, src.size(), 0,
                                             reinterpret_cast<const u8 *>(hashes.data()), 4, 262144),
                  0);
        // Only the vouched block keeps its bit; the rest are checked again.
        EXPECT_EQ(runs_of(fi_.verified), (Runs{{0, 16}}));
        u8 gcid[20];
        EXPECT_EQ(file_info_compute_gcid(&fi_, gcid), 0u);
        file_info_verify_next_block(&fi_);
    });
    ASSERT_TRUE(wait_engine([&] { return ev_.checked.size() == 3 && idle(); }));
    on_engine([&] {
        EXPECT_EQ(runs_of(fi_.verified), (Runs{{0, 48}}));
        EXPECT_EQ(runs_of(fi_.written), (Runs{{0, 48}}));
        EXPECT_EQ(ev_.checked.back().second, 0u);
    });
    close();
}

// Blocks wait to be checked together, up to sixteen in one read-back, and
// every block's result is its own. A file already on disk is loaded with all
// (or only part) of it written: its blocks are checked against their own data
// in as few read-backs as the rule allows, then against given hashes that one
// block on disk does not match (only that block fails, leaves the written
// ranges and passes once fetched again). With
// part still to be written, a full check goes and the rest waits until the
// file's last bytes arrive.
TEST_F(FileInfoData, BlockChecksGoTogetherAndEachBlockGetsItsOwnResult) {
    const u32 B = 262144, U = 16384;
    struct Case {
        u32 blocks;
        u32 written_blocks; // blocks already written when the file is loaded
        u32 first_reads;    // read-backs until nothing more can go
        u32 bad;            // block whose given hash is wrong
    };
    const Case cases[] = {
        {1, 1, 1, 0},   {2, 2, 1, 1},    {15, 15, 1, 14},
        {16, 16, 1, 7}, {17, 17, 2, 16}, {20, 17, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("blocks " + std::to_string(c.blocks) + " written " +
                     std::to_string(c.written_blocks));
        const std::string name = "batch" + std::to_string(c.blocks) + ".bin";
        const u64 size = (u64)c.blocks * B - 1000; // the last block short
        const u32 units = (u32)((size + U - 1) / U);
        const std::string src = random_bytes(size, 300 + c.blocks);
        const u32 written_units = c.written_blocks == c.blocks ? units : c.written_blocks * (B / U);
        std::string onto = src.substr(0, std::min<u64>(size, (u64)written_units * U));
        onto[(size_t)c.bad * B + 77] ^= 0x10; // passes its own check, fails the given hash
        write_host(host_dir() + name + ".qv", onto);
        write_host(
            host_dir() + name + ".qv.cfg",
            cfg_head(5, U, size, name + ".qv", "http://h/", B, {{0, written_units}}).u32v(0).b);
        hold(KX_OP_FILE_READ);
        make(name.c_str(), 0);
        on_engine([&] {
            ASSERT_EQ(file_info_load_cfg(&fi_, (inside_dir() + name + ".qv.cfg").c_str()), 1u);
        });
        ASSERT_TRUE(wait_until([] { return held() == 1; }, 5000));
        on_engine([&] {
            u32 in_check = 0;
            for (i32 b : fi_.check_blocks)
                in_check += b >= 0;
            EXPECT_EQ(in_check, std::min(c.written_blocks, (u32)FILE_INFO_CHECK_LANES));
        });
        let_go();
        const u32 first_checked = c.written_blocks == c.blocks
                                      ? c.blocks
                                      : std::min(c.written_blocks, (u32)FILE_INFO_CHECK_LANES);
        ASSERT_TRUE(wait_engine([&] { return idle() && ev_.checked.size() == first_checked; }));
        EXPECT_EQ(held(), (int)c.first_reads);
        on_engine([&] {
            for (auto &ck : ev_.checked)
                EXPECT_EQ(ck.second, 1u) << ck.first.index;
            EXPECT_EQ(fi_.check_queue.count, c.written_blocks - first_checked);
        });
        if (c.written_blocks < c.blocks) {
            // The file's last bytes arrive: the block that waited goes with
            // the blocks they complete.
            feed(&fi_, src, units_in_order(written_units, units - written_units));
            ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
        }
        kx_file_worker_set_hook(nullptr);
        std::string hashes;
        for (u32 b = 0; b < c.blocks; ++b)
            hashes += sha1_raw(src.substr((size_t)b * B, B));
        on_engine([&] {
            ev_.checked.clear();
            ASSERT_EQ(file_info_set_block_hashes(
                          &fi_, size, 0, reinterpret_cast<const u8 *>(hashes.data()), c.blocks, B),
                      0);
            file_info_verify_next_block(&fi_);
        });
        // The bad block fails and leaves the written ranges; blocks queued
        // behind it may wait for its bytes to come again.
        ASSERT_TRUE(wait_engine([&] {
            return idle() &&
                   std::any_of(ev_.checked.begin(), ev_.checked.end(),
                               [](const std::pair<range, u32> &ck) { return ck.second == 0; });
        }));
        const u32 per = B / U;
        on_engine([&] {
            Runs want;
            if (c.bad) want.push_back({0, c.bad * per});
            if (c.bad + 1 < c.blocks)
                want.push_back({(c.bad + 1) * per, units - (c.bad + 1) * per});
            EXPECT_EQ(runs_of(fi_.written), want);
        });
        feed(&fi_, src, units_in_order(c.bad * per, std::min(per, units - c.bad * per)));
        ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
        on_engine([&] {
            std::vector<std::vector<u32>> seen(c.blocks);
            for (auto &ck : ev_.checked) {
                const u32 b = ck.first.index / per;
                ASSERT_LT(b, c.blocks);
                seen[b].push_back(ck.second);
            }
            for (u32 b = 0; b < c.blocks; ++b)
                EXPECT_EQ(seen[b], (b == c.bad ? std::vector<u32>{0, 1} : std::vector<u32>{1}))
                    << "block " << b;
        });
        close();
        EXPECT_EQ(qv(name.c_str()), src);
        on_engine([&] { file_info_uninit(&fi_); });
        live_ = false;
    }
}

// A block discarded while it is being checked with fifteen others: the
// others' results apply, the discarded one's is dropped, and it is checked
// again once its bytes are written anew.
TEST_F(FileInfoData, ADiscardDuringABatchedCheckDropsOnlyThatBlock) {
    const u32 B = 262144, U = 16384, blocks = 16, gone = 5;
    const u64 size = (u64)blocks * B;
    const std::string src = random_bytes(size, 41);
    write_host(host_dir() + "gone.bin.qv", src);
    write_host(
        host_dir() + "gone.bin.qv.cfg",
        cfg_head(5, U, size, "gone.bin.qv", "http://h/", B, {{0, (u32)(size / U)}}).u32v(0).b);
    hold(KX_OP_FILE_READ);
    make("gone.bin", 0);
    on_engine([&] {
        ASSERT_EQ(file_info_load_cfg(&fi_, (inside_dir() + "gone.bin.qv.cfg").c_str()), 1u);
    });
    ASSERT_TRUE(wait_until([] { return held() == 1; }, 5000));
    on_engine([&] {
        EXPECT_EQ(fi_.check_blocks[FILE_INFO_CHECK_LANES - 1], (i32)(blocks - 1));
        range r{gone * (B / U) + 3, 2}; // part of the block is enough
        file_info_discard_range(&fi_, &r);
    });
    let_go();
    ASSERT_TRUE(wait_engine([&] { return idle() && ev_.checked.size() == blocks - 1; }));
    kx_file_worker_set_hook(nullptr);
    on_engine([&] {
        for (auto &ck : ev_.checked) {
            EXPECT_NE(ck.first.index / (B / U), gone);
            EXPECT_EQ(ck.second, 1u);
        }
        for (u32 b = 0; b < blocks; ++b)
            EXPECT_EQ(file_info_block_bit(&fi_, b), b == gone ? 0u : 1u) << "block " << b;
        EXPECT_EQ(
            runs_of(fi_.verified),
            (Runs{{0, gone * (B / U)}, {(gone + 1) * (B / U), (blocks - gone - 1) * (B / U)}}));
        ev_.checked.clear();
    });
    feed(&fi_, src, units_in_order(gone * (B / U) + 3, 2));
    ASSERT_TRUE(wait_engine([&] { return idle() && file_info_all_blocks_verified(&fi_); }));
    on_engine([&] {
        ASSERT_EQ(ev_.checked.size(), 1u);
        EXPECT_EQ(ev_.checked[0].first.index, gone * (B / U));
        EXPECT_EQ(ev_.checked[0].second, 1u);
    });
    close();
    EXPECT_EQ(qv("gone.bin"), src);
}

} // namespace
