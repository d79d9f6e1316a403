// Bit sets of a fixed bit count over a byte array: the piece bitset of a
// BitTorrent task, eMule part maps and the reliable-UDP windows.
//
// Two bit orders over the same bytes: MSB first (bit i is 128 >> (i % 8) of
// byte i / 8, the order torrents and peers exchange) and LSB first (1 << (i % 8)).
// The record owns its bytes; the capacity only grows. Not locked: one thread.
#pragma once

#include "base/kx_types.h"

struct bt_bitset {
    u8 *bytes;
    u32 bit_count;
    u32 byte_capacity;
};

void bt_bitset_init(bt_bitset *b);
void bt_bitset_free(bt_bitset *b);
// The count becomes bits and every byte of the capacity is cleared; the
// capacity grows to ceil(bits / 8) when smaller (old bytes dropped). 1025
// when the bytes cannot be had (the set is then left as it was).
i32 bt_bitset_resize(bt_bitset *b, u32 bits);
// -1 without bytes or for a bit not below the count.
i32 bt_bitset_set(bt_bitset *b, u32 bit, u32 value);
i32 bt_bitset_set_lsb(bt_bitset *b, u32 bit, u32 value);
// 0 for a bit not below the count.
u32 bt_bitset_test(const bt_bitset *b, u32 bit);
u32 bt_bitset_test_lsb(const bt_bitset *b, u32 bit);
// Takes length bytes as the set of `bits` bits; -1 unless length is
// ceil(bits / 8), 1025 when the capacity cannot grow.
i32 bt_bitset_load(bt_bitset *b, const u8 *bytes, u32 length, u32 bits);
// MSB first: 1 when every bit from first to last (both included) is set; 0
// when either bound is not below the count or first > last.
u32 bt_bitset_all_set(const bt_bitset *b, u32 first, u32 last);
