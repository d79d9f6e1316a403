// AES written from FIPS-197: byte-oriented rounds with the S-box and its
// inverse built once from the field arithmetic of GF(2^8).
#include "base/kx_aes.h"

#include <array>
#include <cstring>

namespace {

constexpr u8 xtime(u8 x) {
    // Doubling in GF(2^8): the cast drops bit 8, and when bit 7 was set the XOR with 0x1B reduces
    // the result. For example 0x80 becomes 0x1B, while 0x57 becomes plain 0xAE.
    return (u8)((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add without carries: each set bit of b XORs in the matching doubling of a. For
// gmul(0x57, 3), r becomes 0x57, a becomes 0xAE, and the second bit gives 0x57 ^ 0xAE = 0xF9.
constexpr u8 gmul(u8 a, u8 b) {
    u8 r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct Sboxes {
    std::array<u8, 256> fwd{};
    std::array<u8, 256> inv{};
};

// S-box: multiplicative inverse in GF(2^8) followed by the affine transform.
constexpr Sboxes make_sboxes() {
    Sboxes s;
    for (u32 x = 0; x < 256; ++x) {
        // Zero has no inverse and keeps 0, so fwd[0] comes out as 0x63.
        u8 inv = 0;
        if (x) {
            for (u32 y = 1; y < 256; ++y) {
                if (gmul((u8)x, (u8)y) == 1) {
                    inv = (u8)y;
                    break;
                }
            }
        }
        u8 b = inv;
        u8 r = b;
        // XORs b with its left rotations by 1 to 4 bits. For x = 1 the inverse is 1, r becomes
        // 0x1F, and the constant below makes it 0x7C.
        for (int k = 1; k <= 4; ++k)
            r ^= (u8)((b << k) | (b >> (8 - k)));
        r ^= 0x63;
        s.fwd[x] = r;
        // The forward map is one-to-one, so this fills every slot of inv exactly once.
        s.inv[r] = (u8)x;
    }
    return s;
}

// Built at compile time, so no start-up order matters and threads can share the tables.
constexpr Sboxes SBOX = make_sboxes();

// Rejects the zeroed context that a failed kx_aes_set_key leaves. Holding rounds to 14 also keeps
// the last round key, at offset 224, inside the 240 bytes.
bool usable(const kx_aes_ctx *ctx) {
    return ctx && ctx->block_words == 4 &&
           ((ctx->key_words == 4 && ctx->rounds == 10) ||
            (ctx->key_words == 6 && ctx->rounds == 12) ||
            (ctx->key_words == 8 && ctx->rounds == 14));
}

// The state is column-major: byte r + 4c is row r of column c.
void add_round_key(u8 s[16], const u8 *rk) {
    for (int i = 0; i < 16; ++i)
        s[i] ^= rk[i];
}

void sub_bytes(u8 s[16], const std::array<u8, 256> &box) {
    for (int i = 0; i < 16; ++i)
        s[i] = box[s[i]];
}

// Row r moves left by r columns, for example t[13] (row 1, column 3) takes s[1]. The copy is
// needed because writing in place would overwrite bytes still to be read.
void shift_rows(u8 s[16]) {
    u8 t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * c] = s[r + 4 * ((c + r) & 3)];
    std::memcpy(s, t, 16);
}

void inv_shift_rows(u8 s[16]) {
    u8 t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * ((c + r) & 3)] = s[r + 4 * c];
    std::memcpy(s, t, 16);
}

void mix_columns(u8 s[16]) {
    for (int c = 0; c < 4; ++c) {
        u8 *p = s + 4 * c;
        u8 a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        // With all as the column's XOR, a0 ^ all ^ xtime(a0 ^ a1) equals 2*a0 ^ 3*a1 ^ a2 ^ a3, so
        // each output byte costs one doubling.
        u8 all = a0 ^ a1 ^ a2 ^ a3;
        p[0] = a0 ^ all ^ xtime(a0 ^ a1);
        p[1] = a1 ^ all ^ xtime(a1 ^ a2);
        p[2] = a2 ^ all ^ xtime(a2 ^ a3);
        p[3] = a3 ^ all ^ xtime(a3 ^ a0);
    }
}

void inv_mix_columns(u8 s[16]) {
    for (int c = 0; c < 4; ++c) {
        u8 *p = s + 4 * c;
        u8 a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        p[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
        p[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
        p[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
        p[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
    }
}

} // namespace

i32 kx_aes_set_key(kx_aes_ctx *ctx, u32 key_len, const u8 *key) {
    if (!ctx) return INVALID_ARGUMENT;
    // Cleared before the key is checked, so a rejected key also wipes the previous one. The key
    // must therefore not point into ctx.
    std::memset(ctx, 0, sizeof(*ctx));
    if (!key || (key_len != 16 && key_len != 24 && key_len != 32)) return INVALID_ARGUMENT;

    const u32 nk = key_len / 4;
    ctx->block_words = 4;
    ctx->key_words = nk;
    ctx->rounds = nk + 6;
    std::memcpy(ctx->key, key, key_len);

    u8 *w = ctx->round_keys;
    // Four words for each of rounds + 1 keys: 44, 52 or 60 words, the last filling round_keys
    // exactly.
    const u32 total_words = 4 * (ctx->rounds + 1);
    std::memcpy(w, key, key_len);
    u8 rcon = 0x01;
    for (u32 i = nk; i < total_words; ++i) {
        u8 t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // Every nk-th word is rotated by one byte, substituted and mixed with rcon. The old t[0]
        // is saved because it is overwritten before t[3] needs it.
        if (i % nk == 0) {
            u8 first = t[0];
            t[0] = (u8)(SBOX.fwd[t[1]] ^ rcon);
            t[1] = SBOX.fwd[t[2]];
            t[2] = SBOX.fwd[t[3]];
            t[3] = SBOX.fwd[first];
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys get this extra substitution, halfway between two rotated words.
            for (int k = 0; k < 4; ++k)
                t[k] = SBOX.fwd[t[k]];
        }
        for (int k = 0; k < 4; ++k)
            w[4 * i + k] = (u8)(w[4 * (i - nk) + k] ^ t[k]);
    }
    return 0;
}

i32 kx_aes_encrypt_block(kx_aes_ctx *ctx, const u8 *in, u8 *out) {
    if (!usable(ctx) || !in || !out) return INVALID_ARGUMENT;
    u8 *s = ctx->state;
    std::memcpy(s, in, 16);
    add_round_key(s, ctx->round_keys);
    for (u32 round = 1; round < ctx->rounds; ++round) {
        sub_bytes(s, SBOX.fwd);
        shift_rows(s);
        mix_columns(s);
        add_round_key(s, ctx->round_keys + 16 * round);
    }
    // The last round has no mix_columns, so it stands outside the loop.
    sub_bytes(s, SBOX.fwd);
    shift_rows(s);
    add_round_key(s, ctx->round_keys + 16 * ctx->rounds);
    std::memcpy(out, s, 16);
    return 0;
}

i32 kx_aes_decrypt_block(kx_aes_ctx *ctx, const u8 *in, u8 *out) {
    if (!usable(ctx) || !in || !out) return INVALID_ARGUMENT;
    u8 *s = ctx->state;
    std::memcpy(s, in, 16);
    add_round_key(s, ctx->round_keys + 16 * ctx->rounds);
    // Undoes the encryption steps in reverse. The round key comes off before inv_mix_columns
    // because encryption added it after mixing, which lets both directions share one key schedule.
    for (u32 round = ctx->rounds - 1; round > 0; --round) {
        inv_shift_rows(s);
        sub_bytes(s, SBOX.inv);
        add_round_key(s, ctx->round_keys + 16 * round);
        inv_mix_columns(s);
    }
    inv_shift_rows(s);
    sub_bytes(s, SBOX.inv);
    add_round_key(s, ctx->round_keys);
    std::memcpy(out, s, 16);
    return 0;
}
