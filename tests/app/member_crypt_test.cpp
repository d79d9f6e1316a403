// The fixed-size big integers against OpenSSL's BN on random operands, their
// edge cases, and the password blocks decrypted with a key pair the test makes.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "ui/app/member/member_crypt.h"

namespace {

struct bn_ctx_del { void operator()(BN_CTX *c) const { BN_CTX_free(c); } };
struct bn_del { void operator()(BIGNUM *b) const { BN_free(b); } };
using bn_ptr = std::unique_ptr<BIGNUM, bn_del>;

bn_ptr bn_hex(const std::string &hex) {
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex.c_str());
    return bn_ptr(b);
}
std::string hex_of(const BIGNUM *b) {
    char *h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    // OpenSSL writes whole bytes; ours has no leading zeros.
    size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}
std::string hex_of(const bignum &n) {
    char out[8 * BIGNUM_MAX_USED + 2];
    EXPECT_EQ(bignum_to_hex(&n, out, sizeof out), 0);
    return out;
}
bignum from(const std::string &hex) {
    bignum n;
    bignum_from_hex(&n, hex.data(), (u32)hex.size());
    return n;
}

// A random number of `bits` bits (top bit set) as upper-case hex.
std::string random_hex(std::mt19937_64 &rng, int bits) {
    bn_ptr b(BN_new());
    BN_zero(b.get());
    for (int i = 0; i < bits; i += 32) {
        BN_lshift(b.get(), b.get(), 32);
        BN_add_word(b.get(), (BN_ULONG)(u32)rng());
    }
    BN_mask_bits(b.get(), bits);
    BN_set_bit(b.get(), bits - 1);
    return hex_of(b.get());
}

TEST(Bignum, EdgeCases) {
    bignum a = from("00ff"), b = from("FF");
    EXPECT_EQ(bignum_compare(&a, &b), 0);
    EXPECT_EQ(a.w[0], 1u);
    EXPECT_EQ(a.w[1], 255u);
    bignum z = from("");
    EXPECT_EQ(z.w[0], 1u);
    EXPECT_EQ(z.w[1], 0u);
    EXPECT_EQ(hex_of(z), "0");

    bignum p32;
    bignum_set_u64(&p32, 0, 1);
    EXPECT_EQ(p32.w[0], 2u);
    EXPECT_EQ(hex_of(p32), "100000000");
    char small[8];
    EXPECT_EQ(bignum_to_hex(&b, small, 8), -1) << "size 8 for one word is too small";
    char nine[9];
    EXPECT_EQ(bignum_to_hex(&b, nine, 9), 0);
    EXPECT_STREQ(nine, "FF");

    bignum five, seven, d;
    bignum_set_u64(&five, 5, 0);
    bignum_set_u64(&seven, 7, 0);
    bignum_sub(&d, &five, &seven);
    EXPECT_EQ(hex_of(d), "0");
    bignum_sub(&d, &seven, &seven);
    EXPECT_EQ(hex_of(d), "0");

    bignum max1, sum;
    bignum_set_u64(&max1, 0xffffffffu, 0);
    bignum_add_u32(&sum, &max1, 1);
    EXPECT_EQ(sum.w[0], 2u);
    EXPECT_EQ(sum.w[1], 0u);
    EXPECT_EQ(sum.w[2], 1u);

    bignum g = from("0x1z"); // other characters count as 0
    EXPECT_EQ(hex_of(g), "10");

    bignum m, e, base, r;
    bignum_set_u64(&m, 3233, 0);
    bignum_set_u64(&e, 17, 0);
    bignum_set_u64(&base, 65, 0);
    bignum_mod_exp(&r, &base, &e, &m);
    EXPECT_EQ(bignum_mod_u32(&r, 0xffffffffu), 2790u);

    // A product with a zero word is zero in one word, so a following
    // reduction ends.
    bignum big = from("123456789ABCDEF0123456789"), zero, prod, mod;
    bignum_set_u64(&zero, 0, 0);
    bignum_mul_u32(&prod, &big, 0);
    EXPECT_EQ(prod.w[0], 1u);
    bignum_mul(&prod, &zero, &big);
    EXPECT_EQ(prod.w[0], 1u);
    bignum_mod(&mod, &prod, &big);
    EXPECT_EQ(hex_of(mod), "0");
}

// Every operation on random operands of many sizes, checked by OpenSSL.
TEST(Bignum, MatchesOpenSslOnRandomOperands) {
    std::unique_ptr<BN_CTX, bn_ctx_del> ctx(BN_CTX_new());
    std::mt19937_64 rng(20261217);
    for (int round = 0; round < 400; round++) {
        int abits = 1 + (int)(rng() % 512), bbits = 1 + (int)(rng() % 512);
        std::string ah = random_hex(rng, abits), bh = random_hex(rng, bbits);
        SCOPED_TRACE(ah + " " + bh);
        bn_ptr A = bn_hex(ah), B = bn_hex(bh), R(BN_new());
        bignum a = from(ah), b = from(bh), r;
        EXPECT_EQ(hex_of(a), ah);

        bignum_add(&r, &a, &b);
        BN_add(R.get(), A.get(), B.get());
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "add";

        bignum_sub(&r, &a, &b);
        if (BN_cmp(A.get(), B.get()) > 0) BN_sub(R.get(), A.get(), B.get());
        else BN_zero(R.get());
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "sub";
        EXPECT_EQ(bignum_compare(&a, &b), BN_cmp(A.get(), B.get())) << "compare";

        bignum_mul(&r, &a, &b);
        BN_mul(R.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "mul";

        u32 v = (u32)rng() | 1u;
        if (round % 4 == 0) v = 0xffffffffu;
        bignum_mul_u32(&r, &a, v);
        BN_copy(R.get(), A.get());
        BN_mul_word(R.get(), v);
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "mul_u32";
        bignum_add_u32(&r, &a, v);
        BN_copy(R.get(), A.get());
        BN_add_word(R.get(), v);
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "add_u32";
        bignum_div_u32(&r, &a, v);
        BN_copy(R.get(), A.get());
        BN_ULONG rem = BN_div_word(R.get(), v);
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "div_u32";
        EXPECT_EQ(bignum_mod_u32(&a, v), (u32)rem) << "mod_u32";

        bignum_mod(&r, &a, &b);
        BN_mod(R.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(hex_of(r), hex_of(R.get())) << "mod";
    }
}

TEST(Bignum, ModExpMatchesOpenSslForKeysOfManySizes) {
    std::unique_ptr<BN_CTX, bn_ctx_del> ctx(BN_CTX_new());
    std::mt19937_64 rng(7);
    for (int round = 0; round < 120; round++) {
        int mbits = 2 + (int)(rng() % 255);
        std::string mh = random_hex(rng, mbits);
        std::string eh = round % 3 == 0 ? "10001" : random_hex(rng, 1 + (int)(rng() % 64));
        bn_ptr M = bn_hex(mh), E = bn_hex(eh), X(BN_new()), R(BN_new());
        // A base below the modulus.
        BN_rand_range(X.get(), M.get());
        std::string xh = hex_of(X.get());
        SCOPED_TRACE(mh + " ^" + eh + " " + xh);
        bignum m = from(mh), e = from(eh), x = from(xh), r;
        bignum_mod_exp(&r, &x, &e, &m);
        BN_mod_exp(R.get(), X.get(), E.get(), M.get(), ctx.get());
        EXPECT_EQ(hex_of(r), hex_of(R.get()));
    }
}

TEST(MemberCrypt, Md5HexIsLowerCase) {
    char out[33];
    member_md5_hex("abc", 3, out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    member_md5_hex("", 0, out);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MemberCrypt, KeyTextsAreChecked) {
    member_key k;
    const std::string good = "C0FFEE0123456789ABCDEF0123456789";
    EXPECT_EQ(member_key_parse(&k, good.c_str(), "10001"), 0);
    struct row { const char *mod; const char *exp; };
    const row bad[] = {
        {"", "10001"},
        {"C0FFEE0123456789ABCDEF012345678", "10001"},   // 31 digits
        {"C0FFEE0123456789ABCDEF01234567890", "10001"}, // 33 digits
        {"C0FFEE0123456789ABCDEF012345678G", "10001"},
        {"00FFEE0123456789ABCDEF0123456789", "10001"},  // not a 128-bit number
        {"C0FFEE0123456789ABCDEF0123456789", ""},
        {"C0FFEE0123456789ABCDEF0123456789", "0"},
        {"C0FFEE0123456789ABCDEF0123456789", "1000000001"},
        {"C0FFEE0123456789ABCDEF0123456789", "1 001"},
    };
    for (const auto &r : bad) {
        SCOPED_TRACE(std::string(r.mod) + " / " + r.exp);
        EXPECT_EQ(member_key_parse(&k, r.mod, r.exp), INVALID_ARGUMENT);
    }
}

// A 128-bit RSA key pair made here; the blocks decrypt to the check's halves
// followed by 8 upper-case hexadecimal filler digits, and two encryptions of
// one check differ.
TEST(MemberCrypt, BlocksDecryptWithTheTestsOwnKeyPair) {
    std::unique_ptr<BN_CTX, bn_ctx_del> ctx(BN_CTX_new());
    bn_ptr p(BN_new()), q(BN_new()), n(BN_new()), phi(BN_new()), e(BN_new()), d(BN_new());
    bn_ptr p1(BN_new()), q1(BN_new());
    BN_set_word(e.get(), 65537);
    do {
        BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q.get(), 64, 0, nullptr, nullptr, nullptr);
        BN_mul(n.get(), p.get(), q.get(), ctx.get());
        BN_sub(p1.get(), p.get(), BN_value_one());
        BN_sub(q1.get(), q.get(), BN_value_one());
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    } while (BN_num_bits(n.get()) != 128 || !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()));
    std::string mod_hex = hex_of(n.get());
    ASSERT_EQ(mod_hex.size(), 32u);
    member_key key;
    ASSERT_EQ(member_key_parse(&key, mod_hex.c_str(), "10001"), 0);

    char stored[33], check[33];
    member_md5_hex("secret", 6, stored);
    member_md5_hex(stored, 32, check);
    std::set<std::string> seen;
    for (int round = 0; round < 8; round++) {
        char out[65];
        ASSERT_EQ(member_encrypt_password(out, check, &key), 0);
        ASSERT_EQ(std::strlen(out), 64u);
        seen.insert(out);
        for (int half = 0; half < 2; half++) {
            bn_ptr c = bn_hex(std::string(out + 32 * half, 32)), m(BN_new());
            BN_mod_exp(m.get(), c.get(), d.get(), n.get(), ctx.get());
            std::string plain = hex_of(m.get());
            plain.insert(0, 24 - std::min<size_t>(24, plain.size()), '0');
            ASSERT_EQ(plain.size(), 24u);
            std::string want_half(check + 16 * half, 16);
            for (auto &ch : want_half) ch = (char)toupper(ch); // OpenSSL writes upper case
            EXPECT_EQ(plain.substr(0, 16), want_half);
            EXPECT_EQ(plain.substr(16).find_first_not_of("0123456789ABCDEF"), std::string::npos);
        }
    }
    EXPECT_EQ(seen.size(), 8u) << "the filler digits differ between logins";
}

// A block whose result is small is still written as 32 digits: with exponent
// 1 the result is the block itself (96 bits), so each half starts with eight
// zeros.
TEST(MemberCrypt, BlocksAreAlwaysThirtyTwoDigits) {
    member_key key;
    ASSERT_EQ(member_key_parse(&key, "F0000000000000000000000000000001", "1"), 0);
    char out[65];
    ASSERT_EQ(member_encrypt_password(out, "0123456789abcdef0123456789abcdef", &key), 0);
    EXPECT_EQ(std::string(out, 8), "00000000");
    EXPECT_EQ(std::string(out + 8, 16), "0123456789ABCDEF");
    EXPECT_EQ(std::string(out + 32, 8), "00000000");
    EXPECT_EQ(std::strlen(out), 64u);
}

} // namespace
