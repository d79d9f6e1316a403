// The AES block cipher (FIPS-197) on single 16-byte blocks; callers choose the
// mode. Keys of 16, 24 or 32 bytes (10, 12 or 14 rounds).
//
// A context belongs to one thread at a time (the block functions use its state
// as their working area).
#pragma once

#include "base/kx_types.h"

#define KX_AES_BLOCK_SIZE 16

struct kx_aes_ctx {
    u32 block_words; // 4
    u32 key_words;   // 4, 6 or 8
    u32 rounds;      // 10, 12 or 14
    u8 state[16];
    u8 key[32];
    u8 round_keys[240];
};

// Key schedule. Returns 0, or INVALID_ARGUMENT for a null ctx or key or a key
// length other than 16, 24 or 32 (ctx is then unusable for the block calls).
i32 kx_aes_set_key(kx_aes_ctx *ctx, u32 key_len, const u8 *key);
// One block; in and out may be the same buffer. INVALID_ARGUMENT for null
// pointers or a context without a key.
i32 kx_aes_encrypt_block(kx_aes_ctx *ctx, const u8 *in, u8 *out);
i32 kx_aes_decrypt_block(kx_aes_ctx *ctx, const u8 *in, u8 *out);
