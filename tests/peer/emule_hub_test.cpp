// The eMule hub's wire form (5001 and its answer), the rules for part hashes
// from outside, part offsets of large files and the dispatcher's window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "engine/correct_manager.h"
#include "engine/data_receiver.h"
#include "engine/dispatcher.h"
#include "engine/range.h"
#include "peer/emule/emule_file.h"
#include "peer/emule/emule_hub.h"
#include "tests/fakes/fake_hub.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

namespace {

// Copies the value as it lies in memory, so the expected bytes are little-endian only on a
// little-endian host.
std::string u32s(u32 v) {
    return std::string(reinterpret_cast<const char *>(&v), 4);
}
// A length word and then the bytes; an empty string still gives the four zero bytes of its length.
std::string field(const std::string &bytes) {
    return u32s((u32)bytes.size()) + bytes;
}

TEST(EmuleHubQuery, MessageIsByteExact) {
    const char peer_id[] = "123456789012345V";
    const u8 hash[16] = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xF0};
    u8 *msg = nullptr;
    u32 len = 0;
    ASSERT_EQ(emule_hub_build_query(peer_id, hash, 20000000, false, &msg, &len), 0);
    std::string sealed(reinterpret_cast<char *>(msg), len);
    // The builder hands over a buffer from the kx allocator, so it is copied first and then given
    // back with kx_free, not delete.
    kx_free(msg);
    // 12 bytes of head and the 68-byte body padded to 80.
    EXPECT_EQ(len, 92u);
    EXPECT_EQ(fake_hub::read_u32(sealed, 0), 54u);
    EXPECT_EQ(fake_hub::read_u32(sealed, 4), 0u);
    // The third head word counts the padded body alone: 92 bytes in all less the 12 of the head.
    EXPECT_EQ(fake_hub::read_u32(sealed, 8), 80u);
    // The opened message keeps its 12-byte head and has lost its padding, so everything from byte
    // 12 on must be the 68-byte body.
    std::string clear = fake_hub::open(sealed);
    u64 size = 20000000;
    // Strings holding zero bytes are built with an explicit length, or they would end at the first
    // zero. The bytes 89 13 are 0x1389, which is 5001 in little-endian order.
    std::string body = u32s(0) + std::string("\0\0", 2) + std::string("\x89\x13", 2) + u32s(16) +
                       peer_id + u32s(16) + std::string((const char *)hash, 16) +
                       std::string((const char *)&size, 8) + u32s(1) + u32s(0) + u32s(0);
    ASSERT_EQ(body.size(), 68u);
    EXPECT_EQ(clear.substr(12), body);
}

// The last three columns are compared only in rows with rc 0; a refused answer is judged by its
// return code alone.
struct answer_case {
    const char *what;
    std::string bytes;
    i32 rc;
    u8 result;
    u32 found;
    u32 part_bytes;
};

TEST(EmuleHubAnswer, ReaderTakesWholeAnswersAndRefusesTheRest) {
    // 12 + 4 + 2 + 2 = 20 bytes, ending in 0x138A, which is 5002. The row cut at 17 bytes
    // therefore stops before the command.
    const std::string head = std::string(12, '\0') + u32s(0) + std::string(2, '\0') + "\x8a\x13";
    const std::string hub(20, 'h'), parts(48, 'p'), cid(20, 'c'), gcid(20, 'g');
    const std::string words = u32s(1) + u32s(2) + u32s(3);
    // Result 1 and a count of 1 announce that the four length-prefixed fields and three words
    // follow.
    auto found = [&](const std::string &rest) { return head + "\x01" + u32s(1) + rest; };
    const std::string whole = field(hub) + field(parts) + field(cid) + field(gcid) + words;
    // A result of 0, or a result of 1 with a count of 0, ends the answer early and is still valid.
    // Once a record is announced, each field must have its size: 20 bytes for the hub hash, CID
    // and GCID, and a multiple of 16 for the part hashes, which may be empty.
    const answer_case cases[] = {
        {"whole", found(whole), 0, 1, 1, 48},
        {"without part hashes", found(field(hub) + field("") + field(cid) + field(gcid) + words),
         0, 1, 1, 0},
        {"nothing", head + std::string("\0", 1), 0, 0, 0, 0},
        {"not known", head + "\x01" + u32s(0), 0, 1, 0, 0},
        {"CID of 16 bytes", found(field(hub) + field(parts) + field(cid.substr(4)) + field(gcid) +
                                  words),
         -1, 1, 1, 48},
        {"hub hash of 21 bytes", found(field(hub + "x") + field(parts) + field(cid) + field(gcid) +
                                       words),
         -1, 1, 1, 0},
        {"part hashes not whole", found(field(hub) + field(parts.substr(1)) + field(cid) +
                                        field(gcid) + words),
         -1, 1, 1, 47},
        {"part hashes beyond the end", found(field(hub) + u32s(5000) + parts), -1, 1, 1, 0},
        {"a word missing", found(whole.substr(0, whole.size() - 4)), -1, 1, 1, 48},
        {"ends after result", head + "\x01", -1, 1, 0, 0},
        {"ends inside the head", head.substr(0, 17), -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        emule_hub_answer a;
        i32 rc = emule_hub_parse_answer(reinterpret_cast<const u8 *>(c.bytes.data()),
                                        (u32)c.bytes.size(), &a);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc != 0) continue;
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.found, c.found) << c.what;
        EXPECT_EQ(a.part_hash_bytes, c.part_bytes) << c.what;
        // The ids are in the answer only when both values are set; the two short valid answers
        // carry none to compare.
        if (a.result && a.found) {
            EXPECT_EQ(std::string((const char *)a.cid, 20), cid) << c.what;
            EXPECT_EQ(std::string((const char *)a.gcid, 20), gcid) << c.what;
            // The third word is the last thing in the answer, so its value shows that the reader
            // stayed in step through all the fields before it.
            EXPECT_EQ(a.words[2], 3u) << c.what;
        }
    }
}

TEST(EmulePartHashes, TakenOnlyWhenTheyMakeTheFilesHash) {
    // Two full parts and 1000 bytes more make three part hashes, 48 bytes.
    const std::string three = pattern_bytes(2 * ed2k_ref::PART + 1000, 4);
    const std::string whole = pattern_bytes(ed2k_ref::PART, 5);
    const std::string small = pattern_bytes(5000000, 6);
    // The file's hash is worked out afresh from the data, so a list passes only if it leads to
    // that hash. The count handed over is the list's length divided by 16.
    auto match = [](const std::string &hashes, const std::string &data) {
        std::string h = ed2k_ref::file_hash(data);
        return emule_part_hashes_match(reinterpret_cast<const u8 *>(hashes.data()),
                                       (u32)(hashes.size() / 16), data.size(),
                                       reinterpret_cast<const u8 *>(h.data()));
    };
    const std::string parts = ed2k_ref::part_hashes(three);
    EXPECT_EQ(match(parts, three), 1u);
    EXPECT_EQ(match(parts.substr(0, 32), three), 0u) << "one part hash missing";
    EXPECT_EQ(match(parts + parts.substr(0, 16), three), 0u) << "one too many";
    std::string other = parts;
    // Changes one byte inside the second hash. The count stays right, so only the comparison with
    // the file's hash can refuse the list.
    other[20] ^= 1;
    EXPECT_EQ(match(other, three), 0u) << "hashes of another file";
    // A whole number of parts, with and without the empty part's hash after them.
    EXPECT_EQ(match(ed2k_ref::part_hashes(whole), whole), 1u);
    // Both lists are held against the same file hash, so for exactly one part the count may be one
    // or two.
    EXPECT_EQ(match(ed2k_ref::part_hashes(whole) + ed2k_ref::md4(""), whole), 1u);
    // Below one part the file's hash is its only part hash.
    EXPECT_EQ(match(ed2k_ref::md4(small), small), 1u);
    EXPECT_EQ(match(ed2k_ref::md4(small.substr(1)), small), 0u);
}

TEST(EmulePartRanges, OffsetsHold64Bits) {
    const u64 P = ed2k_ref::PART, U = 16384, big = 1ull << 38;
    // A range covers each unit the part touches, so neighbours can share one: part 0 ends in unit
    // 593 and part 1 starts there. For 20000000 bytes, part 2 starts at 19456000, unit 1187, and
    // the last byte is in unit 1220, which gives 34 units. In the 2^38-byte file, part 28256 is
    // the short last one, units 16777000 to 16777215.
    const struct {
        u64 size;
        u32 part;
        u32 first, num;
    } cases[] = {
        {5000000, 0, 0, 306},                     // one short part
        {P, 0, 0, 594},                           // 593.75 units
        {2 * P, 1, 593, 595},                     // starts inside unit 593
        {20000000, 2, 1187, 34},                  // the short last part
        {big, 442, (u32)(442 * P / U), 595},      // 442 x P is beyond 32 bits
        {big, 28256, (u32)(28256 * P / U), (u32)((big - 1) / U - 28256 * P / U + 1)},
        {20000000, 3, 0, 0},                      // no such part
    };
    for (const auto &c : cases) {
        range r = emule_part_unit_range(c.size, c.part);
        EXPECT_EQ(r.index, c.first) << c.size << " part " << c.part;
        EXPECT_EQ(r.num, c.num) << c.size << " part " << c.part;
    }
}

class EmuleWindow : public ::testing::Test {
  protected:
    // Memory and the pools come first, then the configuration, then the engine modules; the
    // teardown takes the modules down in reverse order.
    static void SetUpTestSuite() {
        kx_mem_init_default();
        kx_list_pool_init();
        kx_map_pool_init();
        kx_set_pool_init();
        ASSERT_EQ(kx_cfg_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(data_receiver_module_init(), 0);
        ASSERT_EQ(correct_manager_module_init(), 0);
    }
    static void TearDownTestSuite() {
        correct_manager_module_uninit();
        data_receiver_module_uninit();
        range_module_uninit();
        kx_cfg_uninit();
    }
};

TEST_F(EmuleWindow, SixHundredMiBGoOutInTwoWindowsOf300) {
    std::string dir = make_temp_dir("emule_window_") + "/";
    const u64 size = 600ull << 20;
    std::string text = "ed2k://|file|big.bin|" + std::to_string(size) +
                       "|0123456789ABCDEF0123456789ABCDEF|/";
    ed2k_link link;
    ASSERT_EQ(ed2k_parse_link(text.data(), &link), 0);
    emule_file *f = new emule_file;
    ASSERT_EQ(emule_file_create(f, nullptr, &link, "big.bin", dir.c_str()), 0);
    dispatcher_ops ops;
    emule_file_fill_dispatcher_ops(f, &ops);
    EXPECT_EQ(ops.get_file_size(ops.user), size);
    range_list out;
    range_list_init(&out);
    // 300 MiB in units of 16384 bytes is 19200, half of the file's 38400 units.
    const u32 half = (u32)((300ull << 20) / 16384);
    ops.get_uncomplete_ranges(ops.user, &out);
    ASSERT_EQ(out.node_count, 1u);
    EXPECT_EQ(out.head->index, 0u);
    EXPECT_EQ(out.head->num, half);
    // The first window is taken: the next call feeds the second one.
    range_list_clear(&f->window);
    EXPECT_EQ(ops.get_uncomplete_ranges(ops.user, &out), 1u);
    // The list still held the first window before this call, so a single node starting at the
    // second half shows that the old content is replaced, not added to.
    ASSERT_EQ(out.node_count, 1u);
    EXPECT_EQ(out.head->index, half);
    EXPECT_EQ(out.head->num, half);
    range_list_clear(&out);
    range_list_clear(&f->window);
    EXPECT_EQ(ops.get_uncomplete_ranges(ops.user, &out), 0u) << "nothing after the end";
    EXPECT_EQ(out.node_count, 0u);
    // The destroy call releases what the file object holds, and delete then frees the object
    // itself, which came from new. The folder goes last, after the file is done with it.
    emule_file_destroy(f);
    delete f;
    ed2k_link_free(&link);
    remove_temp_dir(dir);
}

} // namespace
