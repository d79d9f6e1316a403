// MD5, SHA-1 and MD4 written from their published descriptions; CRC-16 over
// the reflected polynomial 0x8408; signed byte sum.
#include "base/kx_digest.h"

#include <array>
#include <cstring>

namespace {

inline u32 rotl(u32 x, u32 n) {
    return (x << n) | (x >> (32 - n));
}

inline u32 load_le32(const u8 *p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

inline void store_le32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

inline u32 load_be32(const u8 *p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

inline void store_be32(u8 *p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// ---- MD5 ----

constexpr u32 MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr u32 MD5_S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(u32 state[4], const u8 block[64]) {
    u32 x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (u32 i = 0; i < 64; ++i) {
        u32 f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        u32 t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + MD5_K[i] + x[g], MD5_S[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- SHA-1 ----

void sha1_block(u32 state[5], const u8 block[64]) {
    u32 w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        u32 t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// ---- MD4 ----

void md4_block(u32 state[4], const u8 block[64]) {
    u32 x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];

    static constexpr u32 S1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        u32 t = a + ((b & c) | (~b & d)) + x[i];
        a = d;
        d = c;
        c = b;
        b = rotl(t, S1[i & 3]);
    }
    static constexpr u32 S2[4] = {3, 5, 9, 13};
    static constexpr int O2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
        u32 t = a + ((b & c) | (b & d) | (c & d)) + x[O2[i]] + 0x5A827999;
        a = d;
        d = c;
        c = b;
        b = rotl(t, S2[i & 3]);
    }
    static constexpr u32 S3[4] = {3, 9, 11, 15};
    static constexpr int O3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        u32 t = a + (b ^ c ^ d) + x[O3[i]] + 0x6ED9EBA1;
        a = d;
        d = c;
        c = b;
        b = rotl(t, S3[i & 3]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Feeds bytes through a 64-byte block buffer; `used` is how many bytes of the
// buffer are already filled.
template <typename Block, typename State>
void feed(State *state, u8 buffer[64], u32 used, const u8 *p, u32 len, Block block) {
    if (used) {
        u32 take = 64 - used;
        if (take > len) take = len;
        std::memcpy(buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        if (used < 64) return;
        block(state, buffer);
    }
    while (len >= 64) {
        block(state, p);
        p += 64;
        len -= 64;
    }
    if (len) std::memcpy(buffer, p, len);
}

// ---- CRC-16, reflected polynomial 0x8408 ----

constexpr std::array<u16, 256> make_crc16_table() {
    std::array<u16, 256> t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
        t[i] = (u16)c;
    }
    return t;
}

constexpr std::array<u16, 256> CRC16_TABLE = make_crc16_table();

} // namespace

// ---- MD5 ----

i32 kx_md5_init(kx_md5_ctx *ctx) {
    if (!ctx) return INVALID_ARGUMENT;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    return 0;
}

i32 kx_md5_update(kx_md5_ctx *ctx, const void *data, u32 len) {
    if (!ctx || (!data && len)) return INVALID_ARGUMENT;
    if (!len) return 0;
    u32 used = (ctx->count[0] >> 3) & 63;
    u32 bits_lo = len << 3;
    ctx->count[0] += bits_lo;
    if (ctx->count[0] < bits_lo) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, md5_block);
    return 0;
}

i32 kx_md5_final(kx_md5_ctx *ctx, u8 *digest) {
    if (!ctx || !digest) return INVALID_ARGUMENT;
    u8 length[8];
    store_le32(length, ctx->count[0]);
    store_le32(length + 4, ctx->count[1]);
    static const u8 pad[64] = {0x80};
    u32 used = (ctx->count[0] >> 3) & 63;
    u32 pad_len = used < 56 ? 56 - used : 120 - used;
    kx_md5_update(ctx, pad, pad_len);
    kx_md5_update(ctx, length, 8);
    kx_md5_encode(digest, ctx->state, 16);
    return kx_md5_init(ctx);
}

i32 kx_md5_encode(u8 *out, const u32 *words, u32 byte_count) {
    if ((byte_count & 3) != 0 || (byte_count && (!out || !words))) return INVALID_ARGUMENT;
    for (u32 i = 0; i < byte_count / 4; ++i)
        store_le32(out + 4 * i, words[i]);
    return 0;
}

// ---- SHA-1 ----

i32 kx_sha1_init(kx_sha1_ctx *ctx) {
    if (!ctx) return INVALID_ARGUMENT;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    return 0;
}

i32 kx_sha1_update(kx_sha1_ctx *ctx, const void *data, u32 len) {
    if (!ctx) return INVALID_ARGUMENT;
    if (!len) return 0;
    if (!data) return INVALID_ARGUMENT;
    u32 used = ctx->count[0] & 63;
    ctx->count[0] += len;
    if (ctx->count[0] < len) ctx->count[1]++;
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, sha1_block);
    return 0;
}

i32 kx_sha1_final(kx_sha1_ctx *ctx, u8 *digest) {
    if (!ctx || !digest) return INVALID_ARGUMENT;
    // Length in bits, big-endian, from the 64-bit byte count.
    u8 length[8];
    store_be32(length, (ctx->count[1] << 3) | (ctx->count[0] >> 29));
    store_be32(length + 4, ctx->count[0] << 3);
    static const u8 pad[64] = {0x80};
    u32 used = ctx->count[0] & 63;
    u32 pad_len = used < 56 ? 56 - used : 120 - used;
    kx_sha1_update(ctx, pad, pad_len);
    kx_sha1_update(ctx, length, 8);
    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, ctx->state[i]);
    return kx_sha1_init(ctx);
}

// ---- MD4 ----

i32 kx_md4_init(kx_md4_ctx *ctx) {
    if (!ctx) return INVALID_ARGUMENT;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    return 0;
}

i32 kx_md4_update(kx_md4_ctx *ctx, const void *data, u32 len) {
    if (!ctx) return INVALID_ARGUMENT;
    if (!data || !len) return 0;
    u32 used = ctx->count[0] & 63;
    ctx->count[0] += len;
    if (ctx->count[0] < len) ctx->count[1]++;
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, md4_block);
    return 0;
}

i32 kx_md4_final(kx_md4_ctx *ctx, u8 *digest) {
    if (!ctx || !digest) return INVALID_ARGUMENT;
    // Padding runs on a copy: the caller's context stays as it was.
    kx_md4_ctx c = *ctx;
    u8 length[8];
    store_le32(length, c.count[0] << 3);
    store_le32(length + 4, (c.count[1] << 3) | (c.count[0] >> 29));
    static const u8 pad[64] = {0x80};
    u32 used = c.count[0] & 63;
    u32 pad_len = used < 56 ? 56 - used : 120 - used;
    kx_md4_update(&c, pad, pad_len);
    kx_md4_update(&c, length, 8);
    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, c.state[i]);
    return 0;
}

// ---- CRC-16 and byte sum ----

u32 kx_crc16_update(u32 crc, const void *data, u32 len) {
    if (!data) return crc;
    const u8 *p = (const u8 *)data;
    for (u32 i = 0; i < len; ++i)
        crc = CRC16_TABLE[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

u32 kx_crc16_final(u32 crc) {
    return ~crc & 0xFFFF;
}

i32 kx_byte_sum(const char *text, u32 n, i32 *sum) {
    if (!text || !sum || n == 0) return -1;
    i32 s = 0;
    for (u32 i = 0; i < n; ++i) {
        if (text[i] == '\0') return -1; // shorter than n
        s += (i8)text[i];
    }
    *sum = s;
    return 0;
}
