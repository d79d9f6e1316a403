// Digests and checksums: MD5 (RFC 1321), SHA-1 (FIPS 180-1), MD4 (RFC 1320),
// the reflected CRC-16 of polynomial 0x8408 (CRC-16/X-25 when started at 0xFFFF
// and finished with kx_crc16_final) and a signed byte sum.
//
// Each digest is an init, update, final trio over a context the caller owns;
// a context belongs to one thread at a time. The functions return 0, or
// INVALID_ARGUMENT for a null context/digest or null data with a length.
#pragma once

#include "base/kx_types.h"

#define KX_MD5_DIGEST_SIZE 16
#define KX_SHA1_DIGEST_SIZE 20
#define KX_MD4_DIGEST_SIZE 16

struct kx_md5_ctx {
    u32 state[4];
    u32 count[2]; // message length in bits: low, high
    u8 buffer[64];
};

struct kx_sha1_ctx {
    u32 state[5];
    u32 count[2]; // message length in bytes: low, high
    u8 buffer[64];
};

struct kx_md4_ctx {
    u32 count[2]; // message length in bytes: low, high
    u32 state[4];
    u8 buffer[64];
};

i32 kx_md5_init(kx_md5_ctx *ctx);
i32 kx_md5_update(kx_md5_ctx *ctx, const void *data, u32 len);
// Writes the 16-byte digest and initialises ctx again for a new message.
i32 kx_md5_final(kx_md5_ctx *ctx, u8 *digest);
// Writes byte_count / 4 words as little-endian bytes; byte_count must be a
// multiple of 4 (INVALID_ARGUMENT otherwise).
i32 kx_md5_encode(u8 *out, const u32 *words, u32 byte_count);

i32 kx_sha1_init(kx_sha1_ctx *ctx);
// len 0 does nothing.
i32 kx_sha1_update(kx_sha1_ctx *ctx, const void *data, u32 len);
// Two messages of the same length at once (a and b must differ); with the
// CPU's SHA instructions their rounds run interleaved, much faster than two
// kx_sha1_update calls. Same result as those two calls.
i32 kx_sha1_update2(kx_sha1_ctx *a, const void *data_a, kx_sha1_ctx *b, const void *data_b,
                    u32 len);
// n (1..KX_SHA1_LANES_MAX) messages of the same length at once, ctx[i]
// continued with len bytes at data[i] (contexts distinct, in any state).
// Same result as n kx_sha1_update calls; the whole blocks run side by side
// (sixteen at a time with AVX-512), which costs much less than n calls.
enum : u32 { KX_SHA1_LANES_MAX = 16 };
i32 kx_sha1_update_lanes(kx_sha1_ctx *const ctx[], const void *const data[], u32 len, u32 n);
// Writes the 20-byte digest and initialises ctx again for a new message.
i32 kx_sha1_final(kx_sha1_ctx *ctx, u8 *digest);

// SHA-1 runs on the CPU's SHA instructions when it has them (chosen once at
// start-up), else on the portable code; both give the same digests.
enum : u32 { KX_SHA1_PORTABLE = 0, KX_SHA1_SHA_EXT = 1 };
bool kx_sha1_has_sha_ext();
// Test and bench seam: makes every context use that implementation from now
// on. INVALID_ARGUMENT for an unknown one or one the CPU lacks.
i32 kx_sha1_use(u32 impl);
u32 kx_sha1_impl();

// Messages hashed together (kx_sha1_update_lanes) use AVX-512 when the CPU
// has it and enough of them come at once (the start-up choice), else the
// compression above, two at a time on the SHA instructions. Test and bench
// seam: _PAIRED never uses AVX-512, _AVX512_ALL uses it for any number.
// INVALID_ARGUMENT for an unknown choice or AVX-512 the CPU lacks.
enum : u32 { KX_SHA1_LANES_PAIRED = 0, KX_SHA1_LANES_AVX512 = 1, KX_SHA1_LANES_AVX512_ALL = 2 };
bool kx_sha1_has_avx512();
i32 kx_sha1_lanes_use(u32 impl);
u32 kx_sha1_lanes_impl();

i32 kx_md4_init(kx_md4_ctx *ctx);
// Null data or len 0 does nothing.
i32 kx_md4_update(kx_md4_ctx *ctx, const void *data, u32 len);
// Writes the 16-byte digest; ctx is left unchanged and must be initialised
// before it is used for another message.
i32 kx_md4_final(kx_md4_ctx *ctx, u8 *digest);

// One table step per byte: crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8).
// Returns the new value (16 bits carried in a 32-bit word). Null data with a
// length leaves crc as it is.
u32 kx_crc16_update(u32 crc, const void *data, u32 len);
// The ones' complement of the low 16 bits.
u32 kx_crc16_final(u32 crc);

// Sum of the first n bytes of text taken as signed values (0xFF counts -1).
// Returns 0, or -1 for a null text or sum, n = 0, or a text shorter than n.
i32 kx_byte_sum(const char *text, u32 n, i32 *sum);
