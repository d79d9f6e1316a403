/*
 * Checks single-block AES against published vectors and against OpenSSL, then checks what it
 * refuses. The vector test proves known answers in both directions; the random test gives the same
 * key and block to the kx_aes calls and to an OpenSSL ECB helper and compares the bytes. A context
 * has to be keyed by kx_aes_set_key before a block call can succeed, and the last test pins the
 * INVALID_ARGUMENT result for contexts where that did not happen.
 */
#include "base/kx_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time, so "2b7e" gives 0x2b, 0x7e. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoul throw.
std::vector<u8> unhex(const char *s) {
    std::vector<u8> v;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        v.push_back((u8)std::stoul(std::string(s + i, 2), nullptr, 16));
    return v;
}

TEST(KxAes, StandardVectorsBothWays) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        // The worked example of the standard's appendix B.
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        // Appendix C: one block under keys of 128, 192 and 256 bits.
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<u8> key = unhex(c.key), plain = unhex(c.plain), cipher = unhex(c.cipher);
        kx_aes_ctx ctx;
        ASSERT_EQ(kx_aes_set_key(&ctx, (u32)key.size(), key.data()), 0);
        // Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds.
        EXPECT_EQ(ctx.rounds, key.size() / 4 + 6);
        u8 out[16];
        ASSERT_EQ(kx_aes_encrypt_block(&ctx, plain.data(), out), 0);
        EXPECT_EQ(std::vector<u8>(out, out + 16), cipher);
        ASSERT_EQ(kx_aes_decrypt_block(&ctx, cipher.data(), out), 0);
        EXPECT_EQ(std::vector<u8>(out, out + 16), plain);
        // In place.
        u8 buf[16];
        std::memcpy(buf, plain.data(), 16);
        ASSERT_EQ(kx_aes_encrypt_block(&ctx, buf, buf), 0);
        EXPECT_EQ(std::vector<u8>(buf, buf + 16), cipher);
        ASSERT_EQ(kx_aes_decrypt_block(&ctx, buf, buf), 0);
        EXPECT_EQ(std::vector<u8>(buf, buf + 16), plain);
    }
}

// An ASSERT in a helper leaves only the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE to
// stop as well. Padding is off because a padded decrypt would hold back the last block and n would
// be 0.
void openssl_ecb(const EVP_CIPHER *cipher, const u8 *key, const u8 *in, u8 *out, bool enc) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ASSERT_NE(c, nullptr);
    int n = 0;
    bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_CipherUpdate(c, out, &n, in, 16) == 1;
    // Freed before the result is asserted, so a failed step does not leak the context.
    EVP_CIPHER_CTX_free(c);
    ASSERT_TRUE(ok);
    ASSERT_EQ(n, 16);
}

TEST(KxAes, RandomKeysAndBlocksMatchOpenSsl) {
    // The fixed seed repeats the same keys and blocks on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    struct Size {
        u32 len;
        const EVP_CIPHER *cipher;
    } sizes[] = {{16, EVP_aes_128_ecb()}, {24, EVP_aes_192_ecb()}, {32, EVP_aes_256_ecb()}};
    for (const Size &s : sizes) {
        for (int round = 0; round < 50; ++round) {
            u8 key[32], block[16], ours[16], theirs[16];
            for (u8 &b : key)
                b = (u8)rng();
            for (u8 &b : block)
                b = (u8)rng();
            kx_aes_ctx ctx;
            ASSERT_EQ(kx_aes_set_key(&ctx, s.len, key), 0);
            SCOPED_TRACE(s.len);
            ASSERT_EQ(kx_aes_encrypt_block(&ctx, block, ours), 0);
            ASSERT_NO_FATAL_FAILURE(openssl_ecb(s.cipher, key, block, theirs, true));
            ASSERT_EQ(std::memcmp(ours, theirs, 16), 0);
            // Decrypts the random block, not the ciphertext made above, so decryption is judged on
            // its own and not as the inverse of encryption.
            ASSERT_EQ(kx_aes_decrypt_block(&ctx, block, ours), 0);
            ASSERT_NO_FATAL_FAILURE(openssl_ecb(s.cipher, key, block, theirs, false));
            ASSERT_EQ(std::memcmp(ours, theirs, 16), 0);
        }
    }
}

TEST(KxAes, RefusesBadKeysAndUnkeyedContexts) {
    // 33 bytes, so that even the longest length tried below stays inside the array.
    u8 key[33] = {0}, in[16] = {0}, out[16];
    kx_aes_ctx ctx;
    for (u32 len : {0u, 8u, 15u, 17u, 20u, 31u, 33u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(kx_aes_set_key(&ctx, len, key), INVALID_ARGUMENT);
        // A refused key leaves a context that cannot be used by mistake.
        EXPECT_EQ(kx_aes_encrypt_block(&ctx, in, out), INVALID_ARGUMENT);
        EXPECT_EQ(kx_aes_decrypt_block(&ctx, in, out), INVALID_ARGUMENT);
    }
    EXPECT_EQ(kx_aes_set_key(&ctx, 16, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_aes_set_key(nullptr, 16, key), INVALID_ARGUMENT);
    kx_aes_ctx zero{};
    EXPECT_EQ(kx_aes_encrypt_block(&zero, in, out), INVALID_ARGUMENT);
    // Keys the context properly first, so the refusals that follow can come only from the null
    // pointers.
    ASSERT_EQ(kx_aes_set_key(&ctx, 16, key), 0);
    EXPECT_EQ(kx_aes_encrypt_block(&ctx, nullptr, out), INVALID_ARGUMENT);
    EXPECT_EQ(kx_aes_decrypt_block(&ctx, in, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_aes_encrypt_block(nullptr, in, out), INVALID_ARGUMENT);
}

} // namespace
