/*
 * Keeps a bit count over an owned byte array that is reused when the count shrinks and replaced
 * when it must grow. Sizing goes through ensure_capacity, so a failed allocation leaves the old
 * bytes and count in place. Both bit orders share the same bytes, so a set has to be read in the
 * order it was written.
 */
#include "peer/bt/bt_bitset.h"

#include <cstring>

#include "base/kx_mem.h"

namespace {

u32 bytes_for(u32 bits) {
    // Rounds up without adding 7 first, which could wrap near the u32 limit: 17 bits give 2 + 1 =
    // 3 bytes.
    return bits / 8 + (bits % 8 != 0);
}

// Makes room for n bytes; the old bytes are dropped when it grows.
i32 ensure_capacity(bt_bitset *b, u32 n) {
    if (b->byte_capacity >= n && (b->bytes || n == 0)) return 0;
    void *p = nullptr;
    i32 rc = kx_malloc(n, &p);
    if (rc != 0) return rc;
    if (b->bytes) kx_free(b->bytes);
    b->bytes = static_cast<u8 *>(p);
    b->byte_capacity = n;
    return 0;
}

} // namespace

void bt_bitset_init(bt_bitset *b) {
    *b = bt_bitset{};
}

void bt_bitset_free(bt_bitset *b) {
    if (b->bytes) kx_free(b->bytes);
    *b = bt_bitset{};
}

i32 bt_bitset_resize(bt_bitset *b, u32 bits) {
    i32 rc = ensure_capacity(b, bytes_for(bits));
    if (rc != 0) return rc;
    b->bit_count = bits;
    if (b->bytes) std::memset(b->bytes, 0, b->byte_capacity);
    return 0;
}

i32 bt_bitset_set(bt_bitset *b, u32 bit, u32 value) {
    if (!b->bytes || bit >= b->bit_count) return -1;
    u8 mask = (u8)(128u >> (bit % 8));
    if (value) b->bytes[bit / 8] |= mask;
    else b->bytes[bit / 8] &= (u8)~mask;
    return 0;
}

i32 bt_bitset_set_lsb(bt_bitset *b, u32 bit, u32 value) {
    if (!b->bytes || bit >= b->bit_count) return -1;
    u8 mask = (u8)(1u << (bit % 8));
    if (value) b->bytes[bit / 8] |= mask;
    else b->bytes[bit / 8] &= (u8)~mask;
    return 0;
}

u32 bt_bitset_test(const bt_bitset *b, u32 bit) {
    if (!b->bytes || bit >= b->bit_count) return 0;
    return (b->bytes[bit / 8] & (128u >> (bit % 8))) != 0;
}

u32 bt_bitset_test_lsb(const bt_bitset *b, u32 bit) {
    if (!b->bytes || bit >= b->bit_count) return 0;
    return (b->bytes[bit / 8] & (1u << (bit % 8))) != 0;
}

i32 bt_bitset_load(bt_bitset *b, const u8 *bytes, u32 length, u32 bits) {
    // For 10 bits length must be 2; the 6 spare bits are kept as given.
    if (length != bytes_for(bits) || (length && !bytes)) return -1;
    i32 rc = ensure_capacity(b, length);
    if (rc != 0) return rc;
    if (length) std::memcpy(b->bytes, bytes, length);
    b->bit_count = bits;
    return 0;
}

u32 bt_bitset_all_set(const bt_bitset *b, u32 first, u32 last) {
    if (!b->bytes || first >= b->bit_count || last >= b->bit_count || first > last) return 0;
    static const u8 head[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    static const u8 tail[8] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    u32 fb = first / 8, lb = last / 8;
    if (fb == lb) {
        // Bits 2 to 5 give 0x3F & 0xFC = 0x3C.
        u8 m = head[first % 8] & tail[last % 8];
        return (b->bytes[fb] & m) == m;
    }
    // Bits 3 to 12 test byte 0 with 0x1F and byte 1 with 0xF8; whole bytes between the ends must
    // be 0xFF.
    if ((b->bytes[fb] & head[first % 8]) != head[first % 8]) return 0;
    if ((b->bytes[lb] & tail[last % 8]) != tail[last % 8]) return 0;
    for (u32 i = fb + 1; i < lb; ++i)
        if (b->bytes[i] != 0xFF) return 0;
    return 1;
}
