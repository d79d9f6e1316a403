// The byte cursor: little-endian values of every width, byte runs, and the
// room check that must leave everything untouched when it refuses.
#include "base/kx_buf_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Occurs in none of the encodings in WIDTHS, so a stray write over a filled byte shows up.
const u8 FILL = 0xEE;

// One width of value, with its expected little-endian bytes and the calls that
// move it, so that every width runs through the same checks.
struct width_case {
    const char *name;
    u32 size;
    u64 value;
    std::vector<u8> bytes;
    // Both calls carry the value as u64, which holds each of the widths; put_as and get_as convert
    // to and from the real type.
    i32 (*put)(u8 **, i32 *, u64);
    i32 (*get)(const u8 **, i32 *, u64 *);
};

// The cursor call is a template argument, so each instantiation is a plain function whose address
// fits the table's put field.
template <typename T, i32 (*Put)(u8 **, i32 *, T)>
i32 put_as(u8 **pos, i32 *remaining, u64 v) {
    return Put(pos, remaining, static_cast<T>(v));
}

// Reads *v before the call, so the caller must initialise it. The value passes through T even when
// Get refuses: 0x5A5A comes back as 0x5A for u8.
template <typename T, i32 (*Get)(const u8 **, i32 *, T *)>
i32 get_as(const u8 **pos, i32 *remaining, u64 *v) {
    T t = static_cast<T>(*v); // so an untouched value reads back as it was
    i32 ret = Get(pos, remaining, &t);
    *v = t;
    return ret;
}

// The bytes within each multi-byte value all differ, so a wrong order cannot pass: 0x1122 must be
// stored as 22 11.
const width_case WIDTHS[] = {
    {"u8", 1, 0xAB, {0xAB}, put_as<u8, kx_buf_put_u8>, get_as<u8, kx_buf_get_u8>},
    {"u16", 2, 0x1122, {0x22, 0x11}, put_as<u16, kx_buf_put_u16>, get_as<u16, kx_buf_get_u16>},
    {"u32",
     4,
     0x11223344,
     {0x44, 0x33, 0x22, 0x11},
     put_as<u32, kx_buf_put_u32>,
     get_as<u32, kx_buf_get_u32>},
    {"u64",
     8,
     0x1122334455667788ULL,
     {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
     put_as<u64, kx_buf_put_u64>,
     get_as<u64, kx_buf_get_u64>},
};

TEST(KxBufCursor, EveryWidthIsLittleEndianAndAdvances) {
    kx_detect_byte_order();
    for (const auto &w : WIDTHS) {
        SCOPED_TRACE(w.name);
        u8 buf[12];
        std::memset(buf, FILL, sizeof buf);
        u8 *pos = buf + 1; // unaligned on purpose
        // Two bytes more than needed, so the count left proves that exactly the width was taken:
        // for u32, 6 becomes 2.
        i32 remaining = static_cast<i32>(w.size) + 2;
        ASSERT_EQ(w.put(&pos, &remaining, w.value), KX_OK);
        EXPECT_EQ(pos, buf + 1 + w.size);
        EXPECT_EQ(remaining, 2);
        EXPECT_EQ(std::vector<u8>(buf + 1, buf + 1 + w.size), w.bytes);
        EXPECT_EQ(buf[0], FILL);
        EXPECT_EQ(buf[1 + w.size], FILL);

        const u8 *rpos = buf + 1;
        // Exactly the width this time: a value that just fits must be accepted and leave 0.
        i32 rremaining = static_cast<i32>(w.size);
        u64 v = 0;
        ASSERT_EQ(w.get(&rpos, &rremaining, &v), KX_OK);
        EXPECT_EQ(v, w.value);
        EXPECT_EQ(rpos, buf + 1 + w.size);
        EXPECT_EQ(rremaining, 0);
    }
}

TEST(KxBufCursor, TooLittleRoomChangesNothing) {
    for (const auto &w : WIDTHS) {
        // One byte short, empty, and negative counts. INT32_MIN catches a check that subtracts the
        // width and wraps round, or that reads the count as unsigned and sees plenty of room.
        for (i32 room : {static_cast<i32>(w.size) - 1, 0, -1, INT32_MIN}) {
            SCOPED_TRACE(::testing::Message() << w.name << " with " << room << " left");
            u8 buf[8];
            std::memset(buf, FILL, sizeof buf);
            u8 *pos = buf;
            i32 remaining = room;
            EXPECT_EQ(w.put(&pos, &remaining, w.value), BUFFER_OVERFLOW);
            EXPECT_EQ(pos, buf);
            EXPECT_EQ(remaining, room);
            EXPECT_EQ(std::vector<u8>(buf, buf + 8), std::vector<u8>(8, FILL));

            const u8 *rpos = buf;
            u64 v = 0x5A5A;
            // Uses the same remaining as the refused put, which must have left it at room.
            EXPECT_EQ(w.get(&rpos, &remaining, &v), BUFFER_OVERFLOW);
            EXPECT_EQ(rpos, buf);
            EXPECT_EQ(remaining, room);
            // For u8 the expected value is 0x5A, since get_as narrows it on the way through; the
            // wider types keep 0x5A5A.
            EXPECT_EQ(v, static_cast<u64>(0x5A5A) & (w.size == 1 ? 0xFFu : ~0ULL));
        }
    }
}

TEST(KxBufCursor, RecordFilledExactlyThenOneMore) {
    // 18 bytes, the exact sum of the five writes below, so the last one brings remaining to 0.
    u8 buf[1 + 2 + 4 + 8 + 3];
    u8 *pos = buf;
    i32 remaining = sizeof buf;
    ASSERT_EQ(kx_buf_put_u8(&pos, &remaining, 7), KX_OK);
    ASSERT_EQ(kx_buf_put_u16(&pos, &remaining, 0xBEEF), KX_OK);
    ASSERT_EQ(kx_buf_put_u32(&pos, &remaining, 0xCAFEF00Du), KX_OK);
    ASSERT_EQ(kx_buf_put_u64(&pos, &remaining, 0x0102030405060708ULL), KX_OK);
    ASSERT_EQ(kx_buf_put_bytes(&pos, &remaining, "xyz", 3), KX_OK);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(pos, buf + sizeof buf);
    EXPECT_EQ(kx_buf_put_u8(&pos, &remaining, 1), BUFFER_OVERFLOW);
    EXPECT_EQ(kx_buf_put_bytes(&pos, &remaining, "", 0), KX_OK); // n = 0 needs no room
    EXPECT_EQ(pos, buf + sizeof buf);

    // Read back through a cursor kept in the record form.
    kx_buf_cursor c{buf, static_cast<i32>(sizeof buf)};
    u8 a = 0;
    u16 b = 0;
    u32 d = 0;
    u64 e = 0;
    // Zeroed and one byte longer than the run read into it, so the text is terminated for
    // EXPECT_STREQ.
    char text[4] = {};
    ASSERT_EQ(kx_buf_get_u8(&c.pos, &c.remaining, &a), KX_OK);
    ASSERT_EQ(kx_buf_get_u16(&c.pos, &c.remaining, &b), KX_OK);
    ASSERT_EQ(kx_buf_get_u32(&c.pos, &c.remaining, &d), KX_OK);
    ASSERT_EQ(kx_buf_get_u64(&c.pos, &c.remaining, &e), KX_OK);
    ASSERT_EQ(kx_buf_get_bytes(&c.pos, &c.remaining, text, 3), KX_OK);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 0xBEEF);
    EXPECT_EQ(d, 0xCAFEF00Du);
    EXPECT_EQ(e, 0x0102030405060708ULL);
    EXPECT_STREQ(text, "xyz");
    EXPECT_EQ(c.remaining, 0);
    // An empty read succeeds on a used-up cursor, matching the empty write above.
    EXPECT_EQ(kx_buf_get_bytes(&c.pos, &c.remaining, text, 0), KX_OK);
}

// A byte count read from the wire is unsigned: counts that would be negative
// as signed numbers must be refused, not treated as fitting.
TEST(KxBufCursor, HugeByteCountsAreRefused) {
    // 17 is just one over the 16 bytes there are. The others are negative as i32 (0xFFFFFFFF is
    // -1), so a signed comparison with remaining would let them through.
    for (u32 n : {17u, 0x80000000u, 0xFFFFFFFFu, 0x80000010u}) {
        SCOPED_TRACE(n);
        u8 buf[16];
        std::memset(buf, FILL, sizeof buf);
        u8 out[16];
        // Filled with a value other than FILL, because out is the target of the get and then the
        // source of the put: a copy in either direction would show.
        std::memset(out, 0x11, sizeof out);

        const u8 *rpos = buf;
        i32 remaining = sizeof buf;
        EXPECT_EQ(kx_buf_get_bytes(&rpos, &remaining, out, n), BUFFER_OVERFLOW);
        EXPECT_EQ(rpos, buf);
        EXPECT_EQ(remaining, 16);
        EXPECT_EQ(std::vector<u8>(out, out + 16), std::vector<u8>(16, 0x11));

        u8 *wpos = buf;
        EXPECT_EQ(kx_buf_put_bytes(&wpos, &remaining, out, n), BUFFER_OVERFLOW);
        EXPECT_EQ(wpos, buf);
        EXPECT_EQ(remaining, 16);
        EXPECT_EQ(std::vector<u8>(buf, buf + 16), std::vector<u8>(16, FILL));
    }
}

TEST(KxBufCursor, DetectByteOrderReturnsItsArgument) {
    // 42 is an arbitrary value that must come back unchanged.
    EXPECT_EQ(kx_detect_byte_order(42), 42);
    u8 buf[4];
    u8 *pos = buf;
    i32 remaining = 4;
    ASSERT_EQ(kx_buf_put_u32(&pos, &remaining, 1), KX_OK);
    // Little-endian 1 is 01 00 00 00; in big-endian order the 1 would be in buf[3].
    EXPECT_EQ(buf[0], 1); // still written little-endian after detection
}

} // namespace
