// MD5, SHA-1 and MD4 written from their published descriptions; CRC-16 over
// the reflected polynomial 0x8408; signed byte sum.
#include "base/kx_digest.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KX_SHA1_HAVE_SHA_EXT 1
#endif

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

// The compression functions below take any number of whole 64-byte blocks
// straight from the caller's buffer, keep the chaining state in locals across
// them and spell every round out, so the compiler sees straight-line code with
// constant shift counts and message-word indices.

// ---- MD5 ----

// One MD5 step: a = b + rotl(a + f(b, c, d) + x + k, s). The message word and
// constant go in first: they do not wait for the previous step.
#define MD5_STEP(f, a, b, c, d, x, k, s)                                                           \
    do {                                                                                           \
        (a) += (x) + (u32)(k);                                                                     \
        (a) += f((b), (c), (d));                                                                   \
        (a) = rotl((a), (s)) + (b);                                                                \
    } while (0)

// Round two's G is (b & d) | (c & ~d); the two halves never share a bit, so
// they can be added one at a time, and c & ~d does not wait for b.
#define MD5_STEP_G(a, b, c, d, x, k, s)                                                            \
    do {                                                                                           \
        (a) += (x) + (u32)(k) + ((c) & ~(d));                                                      \
        (a) += (b) & (d);                                                                          \
        (a) = rotl((a), (s)) + (b);                                                                \
    } while (0)

// F in its two-operation form: same value as (b & c) | (~b & d).
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

void md5_blocks(u32 state[4], const u8 *p, size_t blocks) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks; --blocks, p += 64) {
        u32 x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(p + 4 * i);
        const u32 aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_STEP_G
#undef MD5_H
#undef MD5_I

// ---- SHA-1 ----

// Choice, parity and majority in forms with fewer operations; same values as
// (b & c) | (~b & d), b ^ c ^ d and (b & c) | (b & d) | (c & d).
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PAR(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// The message schedule lives in a 16-word window: w[i & 15] is word i, and
// word i (i >= 16) replaces word i - 16 in place.
#define SHA1_W(i)                                                                                  \
    (w[(i)&15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))

// One round with the variables renamed instead of moved: e takes the new
// value and b is rotated in place.
#define SHA1_ROUND(f, k, a, b, c, d, e, wi)                                                        \
    do {                                                                                           \
        (e) += rotl((a), 5) + f((b), (c), (d)) + (u32)(k) + (wi);                                  \
        (b) = rotl((b), 30);                                                                       \
    } while (0)

// Five rounds: after them the names line up with the starting ones again.
#define SHA1_FIVE(f, k, i, W)                                                                      \
    SHA1_ROUND(f, k, a, b, c, d, e, W(i));                                                         \
    SHA1_ROUND(f, k, e, a, b, c, d, W((i) + 1));                                                   \
    SHA1_ROUND(f, k, d, e, a, b, c, W((i) + 2));                                                   \
    SHA1_ROUND(f, k, c, d, e, a, b, W((i) + 3));                                                   \
    SHA1_ROUND(f, k, b, c, d, e, a, W((i) + 4))

// Rounds 0..15 take the loaded words as they are.
#define SHA1_W0(i) w[(i)]

void sha1_blocks(u32 state[5], const u8 *p, size_t blocks) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blocks; --blocks, p += 64) {
        u32 w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        const u32 aa = a, bb = b, cc = c, dd = d, ee = e;

        SHA1_FIVE(SHA1_CH, 0x5A827999, 0, SHA1_W0);
        SHA1_FIVE(SHA1_CH, 0x5A827999, 5, SHA1_W0);
        SHA1_FIVE(SHA1_CH, 0x5A827999, 10, SHA1_W0);
        SHA1_ROUND(SHA1_CH, 0x5A827999, a, b, c, d, e, w[15]);
        SHA1_ROUND(SHA1_CH, 0x5A827999, e, a, b, c, d, SHA1_W(16));
        SHA1_ROUND(SHA1_CH, 0x5A827999, d, e, a, b, c, SHA1_W(17));
        SHA1_ROUND(SHA1_CH, 0x5A827999, c, d, e, a, b, SHA1_W(18));
        SHA1_ROUND(SHA1_CH, 0x5A827999, b, c, d, e, a, SHA1_W(19));

        SHA1_FIVE(SHA1_PAR, 0x6ED9EBA1, 20, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0x6ED9EBA1, 25, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0x6ED9EBA1, 30, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0x6ED9EBA1, 35, SHA1_W);

        SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDC, 40, SHA1_W);
        SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDC, 45, SHA1_W);
        SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDC, 50, SHA1_W);
        SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDC, 55, SHA1_W);

        SHA1_FIVE(SHA1_PAR, 0xCA62C1D6, 60, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0xCA62C1D6, 65, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0xCA62C1D6, 70, SHA1_W);
        SHA1_FIVE(SHA1_PAR, 0xCA62C1D6, 75, SHA1_W);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
        e += ee;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#if KX_SHA1_HAVE_SHA_EXT
// The same compression with the CPU's SHA instructions. The state lives as
// ABCD in one register (A in the top lane) and E in the top lane of another;
// the message schedule is four registers of four words, m[g & 3] holding the
// words of round group g (rounds 4g..4g+3). Group g finishes the schedule of
// the groups after it: msg2 completes group g + 1, the xor and msg1 prepare
// groups g + 2 and g + 3. Only called when the CPU reports the extension.
// SHA1_GROUP_OF is round group g of one message's registers.
#define SHA1_GROUP_OF(g, abcd, e, prev, m)                                                         \
    do {                                                                                           \
        e = _mm_sha1nexte_epu32(prev, m[(g)&3]);                                                   \
        prev = abcd;                                                                               \
        if ((g) >= 3 && (g) <= 18) m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g)&3]); \
        abcd = _mm_sha1rnds4_epu32(abcd, e, (g) / 5);                                              \
        if ((g) >= 1 && (g) <= 16) m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g)&3]); \
        if ((g) >= 2 && (g) <= 17) m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g)&3]);  \
    } while (0)
__attribute__((target("sha,sse4.1"))) void sha1_blocks_sha_ext(u32 state[5], const u8 *p,
                                                                size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0x1B);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; blocks; --blocks, p += 64) {
        const __m128i abcd_save = abcd, e_save = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * i)), byte_swap);
        __m128i prev = abcd;
        __m128i e = _mm_add_epi32(e0, m[0]);
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
#define SHA1_GROUP(g) SHA1_GROUP_OF(g, abcd, e, prev, m)
        SHA1_GROUP(1);
        SHA1_GROUP(2);
        SHA1_GROUP(3);
        SHA1_GROUP(4);
        SHA1_GROUP(5);
        SHA1_GROUP(6);
        SHA1_GROUP(7);
        SHA1_GROUP(8);
        SHA1_GROUP(9);
        SHA1_GROUP(10);
        SHA1_GROUP(11);
        SHA1_GROUP(12);
        SHA1_GROUP(13);
        SHA1_GROUP(14);
        SHA1_GROUP(15);
        SHA1_GROUP(16);
        SHA1_GROUP(17);
        SHA1_GROUP(18);
        SHA1_GROUP(19);
#undef SHA1_GROUP
        e0 = _mm_sha1nexte_epu32(prev, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128((__m128i *)state, _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = (u32)_mm_extract_epi32(e0, 3);
}

// Two independent messages through the same compression, their rounds
// interleaved: one message's rounds wait on the latency of the previous
// round instruction, so a second message fills the gaps (close to twice
// the bytes per second of one). Both advance by the same number of blocks.
__attribute__((target("sha,sse4.1"))) void sha1_blocks_sha_ext_x2(u32 sa[5], const u8 *pa,
                                                                   u32 sb[5], const u8 *pb,
                                                                   size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)sa), 0x1B);
    __m128i e0 = _mm_set_epi32((int)sa[4], 0, 0, 0);
    __m128i abcd_b = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)sb), 0x1B);
    __m128i e0_b = _mm_set_epi32((int)sb[4], 0, 0, 0);
    for (; blocks; --blocks, pa += 64, pb += 64) {
        const __m128i abcd_save = abcd, e_save = e0, abcd_save_b = abcd_b, e_save_b = e0_b;
        __m128i m[4], m_b[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(pa + 16 * i)), byte_swap);
            m_b[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(pb + 16 * i)), byte_swap);
        }
        __m128i prev = abcd, prev_b = abcd_b;
        __m128i e = _mm_add_epi32(e0, m[0]), e_b = _mm_add_epi32(e0_b, m_b[0]);
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        abcd_b = _mm_sha1rnds4_epu32(abcd_b, e_b, 0);
#define SHA1_GROUP_X2(g)                                                                           \
    do {                                                                                           \
        SHA1_GROUP_OF(g, abcd, e, prev, m);                                                        \
        SHA1_GROUP_OF(g, abcd_b, e_b, prev_b, m_b);                                                \
    } while (0)
        SHA1_GROUP_X2(1);
        SHA1_GROUP_X2(2);
        SHA1_GROUP_X2(3);
        SHA1_GROUP_X2(4);
        SHA1_GROUP_X2(5);
        SHA1_GROUP_X2(6);
        SHA1_GROUP_X2(7);
        SHA1_GROUP_X2(8);
        SHA1_GROUP_X2(9);
        SHA1_GROUP_X2(10);
        SHA1_GROUP_X2(11);
        SHA1_GROUP_X2(12);
        SHA1_GROUP_X2(13);
        SHA1_GROUP_X2(14);
        SHA1_GROUP_X2(15);
        SHA1_GROUP_X2(16);
        SHA1_GROUP_X2(17);
        SHA1_GROUP_X2(18);
        SHA1_GROUP_X2(19);
#undef SHA1_GROUP_X2
#undef SHA1_GROUP_OF
        e0 = _mm_sha1nexte_epu32(prev, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        e0_b = _mm_sha1nexte_epu32(prev_b, e_save_b);
        abcd_b = _mm_add_epi32(abcd_b, abcd_save_b);
    }
    _mm_storeu_si128((__m128i *)sa, _mm_shuffle_epi32(abcd, 0x1B));
    sa[4] = (u32)_mm_extract_epi32(e0, 3);
    _mm_storeu_si128((__m128i *)sb, _mm_shuffle_epi32(abcd_b, 0x1B));
    sb[4] = (u32)_mm_extract_epi32(e0_b, 3);
}

// Sixteen independent messages at once on AVX-512: each 32-bit lane of a
// 512-bit register is one message's variable, so every instruction does a
// step of all sixteen. Rotates are single instructions and each round
// function is one three-input logic instruction. All lanes advance by the
// same number of blocks.
// GCC 12 takes the intrinsics' deliberately undefined pass-through operand
// for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define SHA1_X16 __attribute__((target("avx512f,avx512bw")))
#define V_ADD(x, y) _mm512_add_epi32((x), (y))
#define V_ROL(x, n) _mm512_rol_epi32((x), (n))
// Truth tables of choice, parity and majority over (b, c, d).
#define V_CH(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0xCA)
#define V_PAR(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0x96)
#define V_MAJ(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0xE8)
#define V_W(i)                                                                                     \
    (w[(i)&15] =                                                                                   \
         V_ROL(_mm512_xor_si512(_mm512_ternarylogic_epi32(w[((i) + 13) & 15], w[((i) + 8) & 15],   \
                                                          w[((i) + 2) & 15], 0x96),                \
                                w[(i)&15]),                                                        \
               1))
#define V_W0(i) w[(i)]
#define V_ROUND(f, k, a, b, c, d, e, wi)                                                           \
    do {                                                                                           \
        (e) = V_ADD(V_ADD((e), V_ROL((a), 5)), V_ADD(f((b), (c), (d)), V_ADD((k), (wi))));         \
        (b) = V_ROL((b), 30);                                                                      \
    } while (0)
#define V_FIVE(f, k, i, W)                                                                         \
    V_ROUND(f, k, a, b, c, d, e, W(i));                                                            \
    V_ROUND(f, k, e, a, b, c, d, W((i) + 1));                                                      \
    V_ROUND(f, k, d, e, a, b, c, W((i) + 2));                                                      \
    V_ROUND(f, k, c, d, e, a, b, W((i) + 3));                                                      \
    V_ROUND(f, k, b, c, d, e, a, W((i) + 4))

// st[v][j] is variable v of message j; p[j] the blocks of message j.
SHA1_X16 void sha1_blocks_x16(u32 st[5][16], const u8 *const p[16], size_t blocks) {
    const __m512i byte_swap =
        _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    const __m512i k0 = _mm512_set1_epi32(0x5A827999), k1 = _mm512_set1_epi32(0x6ED9EBA1),
                  k2 = _mm512_set1_epi32((int)0x8F1BBCDC), k3 = _mm512_set1_epi32((int)0xCA62C1D6);
    __m512i a = _mm512_loadu_si512(st[0]), b = _mm512_loadu_si512(st[1]),
            c = _mm512_loadu_si512(st[2]), d = _mm512_loadu_si512(st[3]),
            e = _mm512_loadu_si512(st[4]);
    for (size_t off = 0; blocks; --blocks, off += 64) {
        // Row j holds message j's sixteen words; turned into w[i], word i of
        // every message, by a 16 x 16 transpose: pairs of words within each
        // 128-bit quarter, then the quarters across four registers.
        __m512i w[16], u[16];
        for (int g = 0; g < 4; ++g) {
            __m512i r0 = _mm512_loadu_si512(p[4 * g] + off),
                    r1 = _mm512_loadu_si512(p[4 * g + 1] + off),
                    r2 = _mm512_loadu_si512(p[4 * g + 2] + off),
                    r3 = _mm512_loadu_si512(p[4 * g + 3] + off);
            __m512i t0 = _mm512_unpacklo_epi32(r0, r1), t1 = _mm512_unpackhi_epi32(r0, r1),
                    t2 = _mm512_unpacklo_epi32(r2, r3), t3 = _mm512_unpackhi_epi32(r2, r3);
            u[4 * g] = _mm512_unpacklo_epi64(t0, t2);
            u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
            u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
            u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
        }
        for (int k = 0; k < 4; ++k) {
            __m512i x0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44),
                    x1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE),
                    x2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44),
                    x3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
            w[k] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(x0, x2, 0x88), byte_swap);
            w[4 + k] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(x0, x2, 0xDD), byte_swap);
            w[8 + k] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(x1, x3, 0x88), byte_swap);
            w[12 + k] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(x1, x3, 0xDD), byte_swap);
        }
        const __m512i aa = a, bb = b, cc = c, dd = d, ee = e;

        V_FIVE(V_CH, k0, 0, V_W0);
        V_FIVE(V_CH, k0, 5, V_W0);
        V_FIVE(V_CH, k0, 10, V_W0);
        V_ROUND(V_CH, k0, a, b, c, d, e, w[15]);
        V_ROUND(V_CH, k0, e, a, b, c, d, V_W(16));
        V_ROUND(V_CH, k0, d, e, a, b, c, V_W(17));
        V_ROUND(V_CH, k0, c, d, e, a, b, V_W(18));
        V_ROUND(V_CH, k0, b, c, d, e, a, V_W(19));

        V_FIVE(V_PAR, k1, 20, V_W);
        V_FIVE(V_PAR, k1, 25, V_W);
        V_FIVE(V_PAR, k1, 30, V_W);
        V_FIVE(V_PAR, k1, 35, V_W);

        V_FIVE(V_MAJ, k2, 40, V_W);
        V_FIVE(V_MAJ, k2, 45, V_W);
        V_FIVE(V_MAJ, k2, 50, V_W);
        V_FIVE(V_MAJ, k2, 55, V_W);

        V_FIVE(V_PAR, k3, 60, V_W);
        V_FIVE(V_PAR, k3, 65, V_W);
        V_FIVE(V_PAR, k3, 70, V_W);
        V_FIVE(V_PAR, k3, 75, V_W);

        a = V_ADD(a, aa);
        b = V_ADD(b, bb);
        c = V_ADD(c, cc);
        d = V_ADD(d, dd);
        e = V_ADD(e, ee);
    }
    _mm512_storeu_si512(st[0], a);
    _mm512_storeu_si512(st[1], b);
    _mm512_storeu_si512(st[2], c);
    _mm512_storeu_si512(st[3], d);
    _mm512_storeu_si512(st[4], e);
}
#undef V_ADD
#undef V_ROL
#undef V_CH
#undef V_PAR
#undef V_MAJ
#undef V_W
#undef V_W0
#undef V_ROUND
#undef V_FIVE

// n (1..16) messages through the sixteen lanes; the lanes beyond n repeat
// the first message and are thrown away.
SHA1_X16 void sha1_lanes_x16(kx_sha1_ctx *const ctx[], const u8 *const p[], u32 n, size_t blocks) {
    alignas(64) u32 st[5][16];
    const u8 *q[16];
    for (u32 j = 0; j < 16; ++j) {
        const u32 from = j < n ? j : 0;
        q[j] = p[from];
        for (int v = 0; v < 5; ++v)
            st[v][j] = ctx[from]->state[v];
    }
    sha1_blocks_x16(st, q, blocks);
    for (u32 j = 0; j < n; ++j)
        for (int v = 0; v < 5; ++v)
            ctx[j]->state[v] = st[v][j];
}
#undef SHA1_X16
#pragma GCC diagnostic pop

bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// CPUID leaf 7: EBX bit 29 is the SHA extension; SSSE3 and SSE4.1 (leaf 1,
// ECX bits 9 and 19) carry the shuffles and the lane extract used beside it.
bool cpu_has_sha_ext() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & (1u << 9)) || !(c & (1u << 19))) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;
}
#else
bool cpu_has_sha_ext() {
    return false;
}
bool cpu_has_avx512() {
    return false;
}
#endif

typedef void (*sha1_blocks_fn)(u32 state[5], const u8 *p, size_t blocks);

// The compression every SHA-1 context uses, chosen once from the CPU.
sha1_blocks_fn sha1_pick(u32 impl) {
#if KX_SHA1_HAVE_SHA_EXT
    if (impl == KX_SHA1_SHA_EXT) return sha1_blocks_sha_ext;
#endif
    (void)impl;
    return sha1_blocks;
}

std::atomic<sha1_blocks_fn> g_sha1_blocks{
    sha1_pick(cpu_has_sha_ext() ? KX_SHA1_SHA_EXT : KX_SHA1_PORTABLE)};

void sha1_blocks_current(u32 state[5], const u8 *p, size_t blocks) {
    g_sha1_blocks.load(std::memory_order_relaxed)(state, p, blocks);
}

#undef SHA1_CH
#undef SHA1_PAR
#undef SHA1_MAJ
#undef SHA1_W
#undef SHA1_W0
#undef SHA1_ROUND
#undef SHA1_FIVE

// ---- MD4 ----

#define MD4_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD4_G(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define MD4_H(b, c, d) ((b) ^ (c) ^ (d))

// One MD4 step: a = rotl(a + f(b, c, d) + x + k, s).
#define MD4_STEP(f, a, b, c, d, x, k, s)                                                           \
    do {                                                                                           \
        (a) += f((b), (c), (d)) + (x) + (u32)(k);                                                  \
        (a) = rotl((a), (s));                                                                      \
    } while (0)

// Four steps over message words i0..i3 with shifts s0..s3; the names come back
// to where they started.
#define MD4_FOUR(f, k, i0, i1, i2, i3, s0, s1, s2, s3)                                             \
    MD4_STEP(f, a, b, c, d, x[i0], k, s0);                                                         \
    MD4_STEP(f, d, a, b, c, x[i1], k, s1);                                                         \
    MD4_STEP(f, c, d, a, b, x[i2], k, s2);                                                         \
    MD4_STEP(f, b, c, d, a, x[i3], k, s3)

void md4_blocks(u32 state[4], const u8 *p, size_t blocks) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks; --blocks, p += 64) {
        u32 x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(p + 4 * i);
        const u32 aa = a, bb = b, cc = c, dd = d;

        MD4_FOUR(MD4_F, 0, 0, 1, 2, 3, 3, 7, 11, 19);
        MD4_FOUR(MD4_F, 0, 4, 5, 6, 7, 3, 7, 11, 19);
        MD4_FOUR(MD4_F, 0, 8, 9, 10, 11, 3, 7, 11, 19);
        MD4_FOUR(MD4_F, 0, 12, 13, 14, 15, 3, 7, 11, 19);

        MD4_FOUR(MD4_G, 0x5A827999, 0, 4, 8, 12, 3, 5, 9, 13);
        MD4_FOUR(MD4_G, 0x5A827999, 1, 5, 9, 13, 3, 5, 9, 13);
        MD4_FOUR(MD4_G, 0x5A827999, 2, 6, 10, 14, 3, 5, 9, 13);
        MD4_FOUR(MD4_G, 0x5A827999, 3, 7, 11, 15, 3, 5, 9, 13);

        MD4_FOUR(MD4_H, 0x6ED9EBA1, 0, 8, 4, 12, 3, 9, 11, 15);
        MD4_FOUR(MD4_H, 0x6ED9EBA1, 2, 10, 6, 14, 3, 9, 11, 15);
        MD4_FOUR(MD4_H, 0x6ED9EBA1, 1, 9, 5, 13, 3, 9, 11, 15);
        MD4_FOUR(MD4_H, 0x6ED9EBA1, 3, 11, 7, 15, 3, 9, 11, 15);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD4_F
#undef MD4_G
#undef MD4_H
#undef MD4_STEP
#undef MD4_FOUR

// Feeds bytes through a 64-byte block buffer; `used` is how many bytes of the
// buffer are already filled. Whole blocks of the input are compressed where
// they lie; only a head that completes the buffered bytes and the tail are
// copied.
template <typename State>
void feed(State *state, u8 buffer[64], u32 used, const u8 *p, u32 len,
          void (*blocks)(State *, const u8 *, size_t)) {
    if (used) {
        u32 take = 64 - used;
        if (take > len) take = len;
        std::memcpy(buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        if (used < 64) return;
        blocks(state, buffer, 1);
    }
    if (len >= 64) {
        blocks(state, p, len / 64);
        p += len & ~63u;
        len &= 63;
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
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, md5_blocks);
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
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, sha1_blocks_current);
    return 0;
}

namespace {
void sha1_count(kx_sha1_ctx *ctx, u32 len) {
    ctx->count[0] += len;
    if (ctx->count[0] < len) ctx->count[1]++;
}
} // namespace

i32 kx_sha1_update2(kx_sha1_ctx *a, const void *data_a, kx_sha1_ctx *b, const void *data_b,
                    u32 len) {
    if (!a || !b) return INVALID_ARGUMENT;
    if (!len) return 0;
    if (!data_a || !data_b) return INVALID_ARGUMENT;
    const u8 *pa = static_cast<const u8 *>(data_a), *pb = static_cast<const u8 *>(data_b);
#if KX_SHA1_HAVE_SHA_EXT
    // Side by side while both stand at a block boundary; the rest one by one.
    if (g_sha1_blocks.load(std::memory_order_relaxed) == sha1_blocks_sha_ext &&
        (a->count[0] & 63) == 0 && (b->count[0] & 63) == 0 && len >= 64) {
        u32 whole = len & ~63u;
        sha1_blocks_sha_ext_x2(a->state, pa, b->state, pb, whole / 64);
        sha1_count(a, whole);
        sha1_count(b, whole);
        pa += whole;
        pb += whole;
        len -= whole;
    }
#endif
    kx_sha1_update(a, pa, len);
    kx_sha1_update(b, pb, len);
    return 0;
}

namespace {
// How many messages AVX-512 takes at the least: with fewer, most of its
// sixteen lanes would idle and the SHA instructions, two at a time, go faster.
constexpr u32 kLanesAvx512Min = 5;

std::atomic<u32> g_sha1_lanes{cpu_has_avx512() ? (u32)KX_SHA1_LANES_AVX512
                                               : (u32)KX_SHA1_LANES_PAIRED};

// Whole blocks of n messages, the same number for each, at block boundaries.
void sha1_lanes_blocks(kx_sha1_ctx *const ctx[], const u8 *const p[], u32 n, size_t blocks) {
#if KX_SHA1_HAVE_SHA_EXT
    const u32 lanes = g_sha1_lanes.load(std::memory_order_relaxed);
    if (lanes == KX_SHA1_LANES_AVX512_ALL ||
        (lanes == KX_SHA1_LANES_AVX512 && n >= kLanesAvx512Min)) {
        sha1_lanes_x16(ctx, p, n, blocks);
        return;
    }
    if (g_sha1_blocks.load(std::memory_order_relaxed) == sha1_blocks_sha_ext) {
        u32 i = 0;
        for (; i + 1 < n; i += 2)
            sha1_blocks_sha_ext_x2(ctx[i]->state, p[i], ctx[i + 1]->state, p[i + 1], blocks);
        if (i < n) sha1_blocks_sha_ext(ctx[i]->state, p[i], blocks);
        return;
    }
#endif
    for (u32 i = 0; i < n; ++i)
        sha1_blocks_current(ctx[i]->state, p[i], blocks);
}
} // namespace

i32 kx_sha1_update_lanes(kx_sha1_ctx *const ctx[], const void *const data[], u32 len, u32 n) {
    if (!ctx || !data || n < 1 || n > KX_SHA1_LANES_MAX) return INVALID_ARGUMENT;
    for (u32 i = 0; i < n; ++i) {
        if (!ctx[i] || (len && !data[i])) return INVALID_ARGUMENT;
        for (u32 k = 0; k < i; ++k)
            if (ctx[k] == ctx[i]) return INVALID_ARGUMENT;
    }
    if (!len) return 0;
    // A context holding part of a block first completes it on its own; then
    // the whole blocks every message still has go in lockstep, and the rest
    // of each message goes on its own again.
    const u8 *p[KX_SHA1_LANES_MAX];
    u32 left[KX_SHA1_LANES_MAX];
    u32 whole = len & ~63u;
    for (u32 i = 0; i < n; ++i) {
        const u32 used = ctx[i]->count[0] & 63;
        u32 head = used ? 64 - used : 0;
        if (head > len) head = len;
        p[i] = static_cast<const u8 *>(data[i]);
        kx_sha1_update(ctx[i], p[i], head);
        p[i] += head;
        left[i] = len - head;
        if ((left[i] & ~63u) < whole) whole = left[i] & ~63u;
    }
    if (whole) {
        sha1_lanes_blocks(ctx, p, n, whole / 64);
        for (u32 i = 0; i < n; ++i) {
            sha1_count(ctx[i], whole);
            p[i] += whole;
        }
    }
    for (u32 i = 0; i < n; ++i)
        kx_sha1_update(ctx[i], p[i], left[i] - whole);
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
    feed(ctx->state, ctx->buffer, used, (const u8 *)data, len, md4_blocks);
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

// ---- SHA-1 implementation choice ----

bool kx_sha1_has_sha_ext() {
    static const bool has = cpu_has_sha_ext();
    return has;
}

i32 kx_sha1_use(u32 impl) {
    if (impl != KX_SHA1_PORTABLE && impl != KX_SHA1_SHA_EXT) return INVALID_ARGUMENT;
    if (impl == KX_SHA1_SHA_EXT && !kx_sha1_has_sha_ext()) return INVALID_ARGUMENT;
    g_sha1_blocks.store(sha1_pick(impl));
    return 0;
}

u32 kx_sha1_impl() {
    return g_sha1_blocks.load() == sha1_blocks ? KX_SHA1_PORTABLE : KX_SHA1_SHA_EXT;
}

bool kx_sha1_has_avx512() {
    static const bool has = cpu_has_avx512();
    return has;
}

i32 kx_sha1_lanes_use(u32 impl) {
    if (impl > KX_SHA1_LANES_AVX512_ALL) return INVALID_ARGUMENT;
    if (impl != KX_SHA1_LANES_PAIRED && !kx_sha1_has_avx512()) return INVALID_ARGUMENT;
    g_sha1_lanes.store(impl);
    return 0;
}

u32 kx_sha1_lanes_impl() {
    return g_sha1_lanes.load();
}
