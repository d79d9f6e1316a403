// A 128-bit RSA key pair made by the test with OpenSSL, and the decryption of
// the member password blocks with its private half.
#pragma once

#include <openssl/bn.h>

#include <string>

// Makes a fresh 128-bit key on construction, hands out its modulus as hex for the encrypting side,
// and keeps n and d so that decrypt_block can turn an encrypted block back into its text.
struct member_test_key {
    std::string modulus_hex; // 32 upper-case digits
    BIGNUM *n = nullptr;
    BIGNUM *d = nullptr;

    member_test_key() {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *p = BN_new(), *q = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *e = BN_new();
        n = BN_new();
        d = BN_new();
        BN_set_word(e, 65537);
        // Repeats until the product has exactly 128 bits, so its hex is 32 digits with no leading
        // zero, and until 65537 has an inverse modulo phi, which becomes d.
        do {
            BN_generate_prime_ex(p, 64, 0, nullptr, nullptr, nullptr);
            BN_generate_prime_ex(q, 64, 0, nullptr, nullptr, nullptr);
            BN_mul(n, p, q, ctx);
            BN_sub(p1, p, BN_value_one());
            BN_sub(q1, q, BN_value_one());
            BN_mul(phi, p1, q1, ctx);
        } while (BN_num_bits(n) != 128 || !BN_mod_inverse(d, e, phi, ctx));
        char *h = BN_bn2hex(n);
        modulus_hex = h;
        OPENSSL_free(h);
        for (BIGNUM *b : {p, q, p1, q1, phi, e}) BN_free(b);
        BN_CTX_free(ctx);
    }
    ~member_test_key() {
        BN_free(n);
        BN_free(d);
    }
    // The destructor frees n and d, so a copy would free them twice.
    member_test_key(const member_test_key &) = delete;
    member_test_key &operator=(const member_test_key &) = delete;

    // The 24-character block text of one 32-digit encrypted block.
    std::string decrypt_block(const std::string &block32) const {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *c = nullptr, *m = BN_new();
        BN_hex2bn(&c, block32.c_str());
        BN_mod_exp(m, c, d, n, ctx);
        char *h = BN_bn2hex(m);
        std::string s = h;
        OPENSSL_free(h);
        BN_free(c);
        BN_free(m);
        BN_CTX_free(ctx);
        // OpenSSL prints whole bytes, so 0xABC comes back as "0ABC"; stripping and padding again
        // gives "ABC" behind 21 zeros.
        size_t first = s.find_first_not_of('0');
        s = first == std::string::npos ? "" : s.substr(first);
        if (s.size() < 24) s.insert(0, 24 - s.size(), '0');
        return s;
    }
};
