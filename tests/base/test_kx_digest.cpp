#include "base/kx_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const u8 *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One digest behind a common shape so that the tables can run all three.
// `at` digests n bytes at msg, updating up to each cut in turn.
struct Algo {
    const char *name;
    size_t size;
    std::string (*at)(const u8 *msg, size_t n, const std::vector<size_t> &cuts);
    std::string whole(const std::vector<u8> &msg, const std::vector<size_t> &cuts) const {
        return at(msg.data(), msg.size(), cuts);
    }
};

template <typename Ctx, i32 (*Init)(Ctx *), i32 (*Update)(Ctx *, const void *, u32),
          i32 (*Final)(Ctx *, u8 *), size_t N>
std::string run(const u8 *msg, size_t n, const std::vector<size_t> &cuts) {
    Ctx ctx;
    EXPECT_EQ(Init(&ctx), 0);
    size_t at = 0;
    for (size_t cut : cuts) {
        EXPECT_EQ(Update(&ctx, msg + at, (u32)(cut - at)), 0);
        at = cut;
    }
    EXPECT_EQ(Update(&ctx, msg + at, (u32)(n - at)), 0);
    u8 out[N];
    EXPECT_EQ(Final(&ctx, out), 0);
    return hex(out, N);
}

const Algo MD5 = {"MD5", 16, run<kx_md5_ctx, kx_md5_init, kx_md5_update, kx_md5_final, 16>};
const Algo SHA1 = {"SHA1", 20, run<kx_sha1_ctx, kx_sha1_init, kx_sha1_update, kx_sha1_final, 20>};
const Algo MD4 = {"MD4", 16, run<kx_md4_ctx, kx_md4_init, kx_md4_update, kx_md4_final, 16>};

std::vector<u8> bytes(const std::string &s) {
    return std::vector<u8>(s.begin(), s.end());
}

TEST(KxDigest, PublishedVectors) {
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string digits80 =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    struct Case {
        const Algo *algo;
        std::string msg;
        const char *want;
    } cases[] = {
        {&MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {&MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {&MD5, alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
        {&MD5, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
        {&SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {&MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {&MD4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {&MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {&MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {&MD4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {&MD4, alnum, "043f8582f241db351ce627e153e7f0e4"},
        {&MD4, digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.algo->name) + " of " + c.msg.substr(0, 20));
        EXPECT_EQ(c.algo->whole(bytes(c.msg), {}), c.want);
    }
}

// Pieces of 1, 63, 64 and 65 bytes, and every boundary of the padding block,
// must give the same digest as one update.
TEST(KxDigest, PiecewiseUpdatesMatchOneUpdate) {
    std::vector<u8> msg(300);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (u8)(i * 7 + 3);
    for (const Algo *a : {&MD5, &SHA1, &MD4}) {
        for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
            std::vector<u8> m(msg.begin(), msg.begin() + len);
            std::string want = a->whole(m, {});
            for (size_t piece : {1u, 63u, 64u, 65u}) {
                std::vector<size_t> cuts;
                for (size_t c = piece; c < len; c += piece)
                    cuts.push_back(c);
                SCOPED_TRACE(std::string(a->name) + " len " + std::to_string(len) + " piece " +
                             std::to_string(piece));
                EXPECT_EQ(a->whole(m, cuts), want);
            }
        }
    }
}

std::string openssl_digest(const EVP_MD *md, const std::vector<u8> &msg) {
    u8 out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out, &n, md, nullptr), 1);
    return hex(out, n);
}

// OpenSSL's MD4, or null. MD4 lives in OpenSSL 3's legacy provider; without
// it MD4 rests on the published vectors above. Loading one provider stops the
// default one from loading by itself, so both are loaded, and stay loaded for
// the other tests; the fetched digest is kept for them too.
const EVP_MD *openssl_md4() {
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    static EVP_MD *md4 = legacy && deflt ? EVP_MD_fetch(nullptr, "MD4", nullptr) : nullptr;
    EXPECT_NE(deflt, nullptr);
    if (!md4) {
        // Said on every run that leaves it out, so a comparison that quietly stopped shows.
        std::fprintf(stderr, "MD4 is left out of the comparison with OpenSSL: its legacy provider did "
                             "not load; MD4 rests on the published vectors alone\n");
        ::testing::Test::RecordProperty("md4_compared", "no");
    }
    return md4;
}

TEST(KxDigest, RandomMessagesInRandomSplitsMatchOpenSsl) {
    const EVP_MD *md4 = openssl_md4();
    struct Pair {
        const Algo *algo;
        const EVP_MD *md;
    } pairs[] = {{&MD5, EVP_md5()}, {&SHA1, EVP_sha1()}, {&MD4, md4}};

    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        std::vector<u8> msg(rng() % 1200);
        for (u8 &b : msg)
            b = (u8)rng();
        std::vector<size_t> cuts;
        size_t at = 0;
        while (!msg.empty() && at < msg.size()) {
            at += 1 + rng() % 150;
            if (at < msg.size()) cuts.push_back(at);
        }
        for (const Pair &p : pairs) {
            if (!p.md) continue;
            SCOPED_TRACE(std::string(p.algo->name) + " len " + std::to_string(msg.size()));
            ASSERT_EQ(p.algo->whole(msg, cuts), openssl_digest(p.md, msg));
        }
    }
}

// One update that runs over many whole blocks at once: with 0..65 bytes
// already waiting in the context (so the run starts after a completed buffer
// or straight from the caller's bytes) and from a source that is not 4-byte
// aligned.
TEST(KxDigest, LongUpdatesAfterBufferedBytesMatchOpenSsl) {
    const EVP_MD *md4 = openssl_md4();
    struct Pair {
        const Algo *algo;
        const EVP_MD *md;
    } pairs[] = {{&MD5, EVP_md5()}, {&SHA1, EVP_sha1()}, {&MD4, md4}};

    std::mt19937 rng(9);
    std::vector<u8> base(5000);
    for (u8 &b : base)
        b = (u8)rng();
    for (const Pair &p : pairs) {
        const std::string want = p.md ? openssl_digest(p.md, base) : p.algo->whole(base, {});
        for (size_t shift : {0u, 1u, 3u}) {
            // The message starts `shift` bytes into its storage.
            std::vector<u8> store(shift + base.size());
            std::memcpy(store.data() + shift, base.data(), base.size());
            for (size_t head : {0u, 1u, 7u, 55u, 63u, 64u, 65u}) {
                for (size_t run : {64u, 127u, 128u, 1000u, 4096u}) {
                    SCOPED_TRACE(std::string(p.algo->name) + " shift " + std::to_string(shift) +
                                 " head " + std::to_string(head) + " run " + std::to_string(run));
                    ASSERT_EQ(p.algo->at(store.data() + shift, base.size(), {head, head + run}),
                              want);
                }
            }
        }
    }
}

// Both compressions of SHA-1 (the portable one, and the SHA instructions
// when the CPU has them) against OpenSSL, over random messages fed in random
// splits and from unaligned storage; the choice made at start-up is restored.
TEST(KxDigest, Sha1EveryImplementationMatchesOpenSsl) {
    const u32 chosen = kx_sha1_impl();
    EXPECT_EQ(chosen, kx_sha1_has_sha_ext() ? (u32)KX_SHA1_SHA_EXT : (u32)KX_SHA1_PORTABLE);
    EXPECT_EQ(kx_sha1_use(7), INVALID_ARGUMENT);
    std::vector<u32> impls = {KX_SHA1_PORTABLE};
    if (kx_sha1_has_sha_ext())
        impls.push_back(KX_SHA1_SHA_EXT);
    else
        EXPECT_EQ(kx_sha1_use(KX_SHA1_SHA_EXT), INVALID_ARGUMENT);
    std::mt19937 rng(77);
    for (u32 impl : impls) {
        ASSERT_EQ(kx_sha1_use(impl), 0);
        ASSERT_EQ(kx_sha1_impl(), impl);
        for (int round = 0; round < 150; ++round) {
            size_t shift = rng() % 4;
            std::vector<u8> store(shift + rng() % 5000);
            for (u8 &b : store)
                b = (u8)rng();
            std::vector<u8> msg(store.begin() + (long)shift, store.end());
            std::vector<size_t> cuts;
            for (size_t at = 1 + rng() % 200; at < msg.size(); at += 1 + rng() % 700)
                cuts.push_back(at);
            SCOPED_TRACE("impl " + std::to_string(impl) + " len " + std::to_string(msg.size()));
            ASSERT_EQ(SHA1.at(store.data() + shift, msg.size(), cuts),
                      openssl_digest(EVP_sha1(), msg));
        }
        ASSERT_EQ(SHA1.whole(bytes(std::string(1000000, 'a')), {}),
                  "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    }
    ASSERT_EQ(kx_sha1_use(chosen), 0);
}

// Two messages hashed side by side give each its own digest, with every
// implementation: from fresh contexts, after bytes that leave a context off a
// block boundary (then they go one by one), with a tail shorter than a block.
TEST(KxDigest, Sha1TwoMessagesSideBySideMatchOpenSsl) {
    const u32 chosen = kx_sha1_impl();
    std::vector<u32> impls = {KX_SHA1_PORTABLE};
    if (kx_sha1_has_sha_ext()) impls.push_back(KX_SHA1_SHA_EXT);
    std::mt19937 rng(91);
    struct Case {
        size_t lead_a, lead_b, len;
    };
    const Case cases[] = {{0, 0, 0}, {0, 0, 64}, {0, 0, 131072 + 37}, {64, 128, 5000},
                          {3, 0, 4096},  {0, 70, 4096}, {0, 0, 63}};
    for (u32 impl : impls) {
        ASSERT_EQ(kx_sha1_use(impl), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE("impl " + std::to_string(impl) + " lead " + std::to_string(c.lead_a) +
                         "/" + std::to_string(c.lead_b) + " len " + std::to_string(c.len));
            std::vector<u8> a(c.lead_a + c.len), b(c.lead_b + c.len);
            for (u8 &x : a)
                x = (u8)rng();
            for (u8 &x : b)
                x = (u8)rng();
            kx_sha1_ctx ca, cb;
            kx_sha1_init(&ca);
            kx_sha1_init(&cb);
            kx_sha1_update(&ca, a.data(), (u32)c.lead_a);
            kx_sha1_update(&cb, b.data(), (u32)c.lead_b);
            ASSERT_EQ(kx_sha1_update2(&ca, a.data() + c.lead_a, &cb, b.data() + c.lead_b,
                                      (u32)c.len),
                      0);
            u8 da[20], db[20];
            kx_sha1_final(&ca, da);
            kx_sha1_final(&cb, db);
            EXPECT_EQ(hex(da, 20), openssl_digest(EVP_sha1(), a));
            EXPECT_EQ(hex(db, 20), openssl_digest(EVP_sha1(), b));
        }
    }
    ASSERT_EQ(kx_sha1_use(chosen), 0);
    kx_sha1_ctx one;
    kx_sha1_init(&one);
    EXPECT_EQ(kx_sha1_update2(nullptr, "x", &one, "y", 1), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update2(&one, nullptr, &one, "y", 1), INVALID_ARGUMENT);
}

// Up to sixteen messages hashed together give each the digest it has alone,
// with every way of running them (two at a time on the compression, AVX-512
// from a few lanes up, AVX-512 for any number): lanes fed different bytes
// beforehand (some left off a block boundary, some past several blocks),
// lengths that are not whole blocks, data at unaligned addresses.
TEST(KxDigest, Sha1LanesMatchOneByOne) {
    const u32 chosen = kx_sha1_lanes_impl();
    EXPECT_EQ(chosen, kx_sha1_has_avx512() ? (u32)KX_SHA1_LANES_AVX512 : (u32)KX_SHA1_LANES_PAIRED);
    EXPECT_EQ(kx_sha1_lanes_use(9), INVALID_ARGUMENT);
    std::vector<u32> impls = {KX_SHA1_LANES_PAIRED};
    if (kx_sha1_has_avx512()) {
        impls.push_back(KX_SHA1_LANES_AVX512);
        impls.push_back(KX_SHA1_LANES_AVX512_ALL);
    } else {
        EXPECT_EQ(kx_sha1_lanes_use(KX_SHA1_LANES_AVX512_ALL), INVALID_ARGUMENT);
    }
    struct Case {
        u32 n, len;
        std::vector<u32> prefeed; // bytes each lane had before (cycled over the lanes)
    };
    const Case cases[] = {
        {1, 64, {0}},
        {1, 1000, {5}},
        {2, 4096, {0, 64}},
        {3, 127, {0}},
        {4, 65536, {0}},
        {5, 64 * 7 + 1, {1, 63, 0, 64, 200}},
        {8, 63, {0}},
        {15, 131072 + 37, {0, 3}},
        {16, 0, {10}},
        {16, 64, {0}},
        {16, 2 * 65536, {0}},
        {16, 5000, {0, 1, 2, 60, 61, 62, 63, 64, 65, 127, 128, 129, 1000, 4095, 7, 33}},
    };
    std::mt19937 rng(123);
    for (u32 impl : impls) {
        ASSERT_EQ(kx_sha1_lanes_use(impl), 0);
        EXPECT_EQ(kx_sha1_lanes_impl(), impl);
        for (const Case &c : cases) {
            SCOPED_TRACE("impl " + std::to_string(impl) + " n " + std::to_string(c.n) + " len " +
                         std::to_string(c.len));
            std::vector<std::vector<u8>> msg(c.n);
            std::vector<u32> lead(c.n), shift(c.n);
            std::vector<kx_sha1_ctx> ctx(c.n);
            std::vector<kx_sha1_ctx *> cp(c.n);
            std::vector<const void *> dp(c.n);
            for (u32 i = 0; i < c.n; ++i) {
                lead[i] = c.prefeed[i % c.prefeed.size()];
                shift[i] = (i * 7 + 1) % 16; // unaligned, and differently so per lane
                msg[i].resize(shift[i] + lead[i] + c.len);
                for (u8 &x : msg[i])
                    x = (u8)rng();
                kx_sha1_init(&ctx[i]);
                ASSERT_EQ(kx_sha1_update(&ctx[i], msg[i].data() + shift[i], lead[i]), 0);
                cp[i] = &ctx[i];
                dp[i] = msg[i].data() + shift[i] + lead[i];
            }
            ASSERT_EQ(kx_sha1_update_lanes(cp.data(), dp.data(), c.len, c.n), 0);
            for (u32 i = 0; i < c.n; ++i) {
                u8 d[20];
                kx_sha1_final(&ctx[i], d);
                kx_sha1_ctx one;
                kx_sha1_init(&one);
                kx_sha1_update(&one, msg[i].data() + shift[i], lead[i] + c.len);
                u8 want[20];
                kx_sha1_final(&one, want);
                ASSERT_EQ(hex(d, 20), hex(want, 20)) << "lane " << i;
                std::vector<u8> whole(msg[i].begin() + shift[i], msg[i].end());
                ASSERT_EQ(hex(d, 20), openssl_digest(EVP_sha1(), whole)) << "lane " << i;
            }
        }
        // Published digests: a million 'a' in sixteen lanes, the lanes of a
        // short batch each a different message.
        const std::string million(1000000, 'a');
        std::vector<kx_sha1_ctx> ctx(16);
        std::vector<kx_sha1_ctx *> cp(16);
        std::vector<const void *> dp(16, million.data());
        for (u32 i = 0; i < 16; ++i) {
            kx_sha1_init(&ctx[i]);
            cp[i] = &ctx[i];
        }
        ASSERT_EQ(kx_sha1_update_lanes(cp.data(), dp.data(), (u32)million.size(), 16), 0);
        for (u32 i = 0; i < 16; ++i) {
            u8 d[20];
            kx_sha1_final(&ctx[i], d);
            EXPECT_EQ(hex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << "lane " << i;
        }
        const std::string q1 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        const std::string q2 =
            "bcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopqX"; // same length
        for (u32 i = 0; i < 2; ++i)
            kx_sha1_init(&ctx[i]);
        const void *two[2] = {q1.data(), q2.data()};
        ASSERT_EQ(kx_sha1_update_lanes(cp.data(), two, (u32)q1.size(), 2), 0);
        u8 d1[20], d2[20];
        kx_sha1_final(&ctx[0], d1);
        kx_sha1_final(&ctx[1], d2);
        EXPECT_EQ(hex(d1, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
        EXPECT_EQ(hex(d2, 20), openssl_digest(EVP_sha1(), bytes(q2)));
    }
    ASSERT_EQ(kx_sha1_lanes_use(chosen), 0);
    kx_sha1_ctx a, b;
    kx_sha1_init(&a);
    kx_sha1_init(&b);
    kx_sha1_ctx *same[2] = {&a, &a};
    kx_sha1_ctx *pair[2] = {&a, &b};
    const void *data[2] = {"xy", "zw"};
    const void *null_data[2] = {"xy", nullptr};
    EXPECT_EQ(kx_sha1_update_lanes(same, data, 2, 2), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update_lanes(pair, null_data, 2, 2), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update_lanes(pair, data, 2, 0), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update_lanes(pair, data, 2, 17), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update_lanes(nullptr, data, 2, 1), INVALID_ARGUMENT);
}

// MD5 and SHA-1 are ready for a new message after final; MD4 is left as it
// was, so a second message without a new init is not digested on its own.
TEST(KxDigest, ContextAfterFinal) {
    u8 d[20];
    kx_md5_ctx m5;
    kx_md5_init(&m5);
    kx_md5_update(&m5, "first", 5);
    kx_md5_final(&m5, d);
    kx_md5_update(&m5, "abc", 3);
    kx_md5_final(&m5, d);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");

    kx_sha1_ctx s1;
    kx_sha1_init(&s1);
    kx_sha1_update(&s1, "first", 5);
    kx_sha1_final(&s1, d);
    kx_sha1_update(&s1, "abc", 3);
    kx_sha1_final(&s1, d);
    EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    kx_md4_ctx m4;
    kx_md4_init(&m4);
    kx_md4_update(&m4, "ab", 2);
    kx_md4_ctx before = m4;
    u8 first[16], again[16];
    kx_md4_final(&m4, first);
    EXPECT_EQ(std::memcmp(&before, &m4, sizeof(m4)), 0);
    kx_md4_final(&m4, again);
    EXPECT_EQ(hex(again, 16), hex(first, 16));
    kx_md4_update(&m4, "c", 1);
    kx_md4_final(&m4, d);
    EXPECT_EQ(hex(d, 16), "a448017aaf21d8525fc10ae87aa6729d"); // "abc": the context ran on
}

TEST(KxDigest, ArgumentChecks) {
    kx_md5_ctx m5;
    kx_sha1_ctx s1;
    kx_md4_ctx m4;
    u8 d[20];
    EXPECT_EQ(kx_md5_init(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_init(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_md4_init(nullptr), INVALID_ARGUMENT);
    kx_md5_init(&m5);
    kx_sha1_init(&s1);
    kx_md4_init(&m4);
    EXPECT_EQ(kx_md5_update(&m5, nullptr, 3), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update(&s1, nullptr, 3), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_update(&s1, nullptr, 0), 0);
    EXPECT_EQ(kx_md4_update(&m4, nullptr, 3), 0); // nothing to do
    EXPECT_EQ(kx_md5_final(&m5, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_sha1_final(&s1, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kx_md4_final(&m4, nullptr), INVALID_ARGUMENT);
    // The rejected calls changed nothing: still the empty message.
    kx_md5_final(&m5, d);
    EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
    kx_md4_final(&m4, d);
    EXPECT_EQ(hex(d, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(KxDigest, Md5EncodeWritesLittleEndianWords) {
    const u32 words[2] = {0x04030201u, 0xDDCCBBAAu};
    u8 out[9];
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(kx_md5_encode(out, words, 8), 0);
    EXPECT_EQ(hex(out, 9), "01020304aabbccddee");
    EXPECT_EQ(kx_md5_encode(out, words, 6), INVALID_ARGUMENT);
    EXPECT_EQ(kx_md5_encode(out, words, 0), 0);
}

// Bit-at-a-time form of the same CRC, independent of the table.
u32 crc16_bitwise(u32 crc, const u8 *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
}

TEST(KxCrc16, X25CheckValueAndPieces) {
    EXPECT_EQ(kx_crc16_final(kx_crc16_update(0xFFFF, "123456789", 9)), 0x906Eu);
    EXPECT_EQ(kx_crc16_final(kx_crc16_update(0xFFFF, "", 0)), 0x0000u);
    // The first entries of the published table, seen through one-byte updates.
    EXPECT_EQ(kx_crc16_update(0, "\x01", 1), 0x1189u);
    EXPECT_EQ(kx_crc16_update(0, "\x02", 1), 0x2312u);
    EXPECT_EQ(kx_crc16_update(0, "\x80", 1), 0x8408u);
    EXPECT_EQ(kx_crc16_update(0, "\xFF", 1), 0x0F78u);
    EXPECT_EQ(kx_crc16_update(0x1234, nullptr, 5), 0x1234u);

    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        std::vector<u8> msg(rng() % 300);
        for (u8 &b : msg)
            b = (u8)rng();
        size_t cut = msg.empty() ? 0 : rng() % msg.size();
        u32 crc = kx_crc16_update(0xFFFF, msg.data(), (u32)cut);
        crc = kx_crc16_update(crc, msg.data() + cut, (u32)(msg.size() - cut));
        ASSERT_EQ(crc, crc16_bitwise(0xFFFF, msg.data(), msg.size()));
        ASSERT_LE(crc, 0xFFFFu);
    }
    EXPECT_EQ(kx_crc16_final(0xABCD1234u), 0xEDCBu);
}

TEST(KxByteSum, SignedSumsAndRefusals) {
    struct Case {
        const char *text;
        u32 n;
        i32 rc;
        i32 sum;
    } cases[] = {
        {"abc", 3, 0, 'a' + 'b' + 'c'},
        {"abc", 2, 0, 'a' + 'b'},
        {"\xFF", 1, 0, -1},
        {"a\x80", 2, 0, 'a' - 128},
        {"ab", 3, -1, 0}, // shorter than n
        {"abc", 0, -1, 0},
        {nullptr, 1, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        i32 sum = 0;
        EXPECT_EQ(kx_byte_sum(c.text, c.n, &sum), c.rc);
        EXPECT_EQ(sum, c.sum);
    }
    EXPECT_EQ(kx_byte_sum("a", 1, nullptr), -1);
}

} // namespace
