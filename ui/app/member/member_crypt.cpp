// Fixed-size big integers, the member password hashes and the RSA blocks.
#include "ui/app/member/member_crypt.h"

#include <sys/random.h>

#include <cstring>

#include "base/kx_digest.h"

namespace {

// Word 0 is both the count and the index of the top word, since the magnitude starts at index 1.
// It must be at least 1, or top() would return the count itself.
inline u32 used(const bignum *n) { return n->w[0]; }
inline u32 top(const bignum *n) { return n->w[used(n)]; }

// Clears all 36 words, not just the used ones: bignum_add and bignum_sub read the shorter operand
// past its count and rely on zeros there.
void set_zero(bignum *n) {
    std::memset(n, 0, sizeof *n);
    n->w[0] = 1;
}

// Drops leading zero words, keeping at least one.
void trim(bignum *n) {
    while (n->w[0] > 1 && n->w[n->w[0]] == 0) n->w[0]--;
}

// Puts a carry into the next word when there is room (the callers keep
// results within the capacity; a carry past it is dropped).
void push_word(bignum *n, u32 v) {
    if (n->w[0] < BIGNUM_MAX_USED) n->w[++n->w[0]] = v;
}

// a shifted up by s whole words.
void shift_words(bignum *out, const bignum *a, u32 s) {
    set_zero(out);
    u32 n = used(a);
    // Keeps the writes inside the array. The highest words of a are lost when the shifted value
    // would not fit.
    if (n + s > BIGNUM_MAX_USED) n = BIGNUM_MAX_USED - s;
    for (u32 i = 1; i <= n; i++) out->w[i + s] = a->w[i];
    out->w[0] = n + s;
    // A shifted zero arrives here as s + 1 zero words and goes back to one.
    trim(out);
}

u32 bit_length32(u32 v) {
    u32 n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// x * y mod m, one word of x at a time from the top (the intermediate values
// stay below m x 2^33).
void mul_mod(bignum *out, const bignum *x, const bignum *y, const bignum *m) {
    // Horner's scheme in base 2^32: acc starts as top(x) * y mod m, then each lower word turns it
    // into (acc * 2^32 + word * y) mod m. Reducing in every round keeps the numbers short, so the
    // full product is never formed. x and y may be the same number, as in the squaring step of
    // bignum_mod_exp.
    bignum t, acc, shifted;
    bignum_mul_u32(&t, y, top(x));
    bignum_mod(&acc, &t, m);
    for (u32 i = used(x) - 1; i >= 1; i--) {
        shift_words(&shifted, &acc, 1);
        bignum_mul_u32(&t, y, x->w[i]);
        bignum sum;
        bignum_add(&sum, &shifted, &t);
        bignum_mod(&acc, &sum, m);
    }
    *out = acc;
}

} // namespace

// Comparing the counts first is right only because values carry no leading zero words. A value
// left untrimmed would count as larger than its magnitude.
i32 bignum_compare(const bignum *a, const bignum *b) {
    if (used(a) != used(b)) return used(a) > used(b) ? 1 : -1;
    for (u32 i = used(a); i >= 1; i--) {
        if (a->w[i] != b->w[i]) return a->w[i] > b->w[i] ? 1 : -1;
    }
    return 0;
}

void bignum_set_u64(bignum *n, u32 low, u32 high) {
    set_zero(n);
    n->w[1] = low;
    if (high) {
        n->w[2] = high;
        n->w[0] = 2;
    }
}

// The sum is built in r and copied out last. Example: 0xFFFFFFFF + 1 gives word 0 and carry 1,
// which push_word stores as a second word.
void bignum_add(bignum *out, const bignum *a, const bignum *b) {
    bignum r = *a;
    u32 n = used(a) > used(b) ? used(a) : used(b);
    u64 carry = 0;
    for (u32 i = 1; i <= n; i++) {
        u64 s = (u64)a->w[i] + b->w[i] + carry;
        r.w[i] = (u32)s;
        carry = s >> 32;
    }
    r.w[0] = n;
    if (carry) push_word(&r, (u32)carry);
    *out = r;
}

void bignum_add_u32(bignum *out, const bignum *a, u32 v) {
    bignum r = *a;
    u64 carry = v;
    // v enters as the first carry, and the loop ends as soon as a word absorbs it.
    for (u32 i = 1; i <= used(a) && carry; i++) {
        u64 s = (u64)r.w[i] + carry;
        r.w[i] = (u32)s;
        carry = s >> 32;
    }
    if (carry) push_word(&r, (u32)carry);
    *out = r;
}

void bignum_sub(bignum *out, const bignum *a, const bignum *b) {
    if (bignum_compare(a, b) <= 0) {
        set_zero(out);
        return;
    }
    bignum r = *a;
    u64 borrow = 0;
    for (u32 i = 1; i <= used(a); i++) {
        // The 64-bit difference wraps below zero, which sets its high half and marks a borrow.
        // Example: 0 - 1 stores 0xFFFFFFFF and borrows 1. Because a > b here, no borrow is left
        // after the top word.
        u64 d = (u64)a->w[i] - b->w[i] - borrow;
        r.w[i] = (u32)d;
        borrow = (d >> 32) ? 1 : 0;
    }
    trim(&r);
    *out = r;
}

void bignum_mul_u32(bignum *out, const bignum *a, u32 v) {
    bignum r = *a;
    u64 carry = 0;
    for (u32 i = 1; i <= used(a); i++) {
        // Cannot overflow: (2^32 - 1)^2 plus a carry below 2^32 still fits in 64 bits.
        u64 p = (u64)a->w[i] * v + carry;
        r.w[i] = (u32)p;
        carry = p >> 32;
    }
    if (carry) push_word(&r, (u32)carry);
    trim(&r); // a product with 0 is zero, not a row of zero words
    *out = r;
}

void bignum_div_u32(bignum *out, const bignum *a, u32 v) {
    bignum r = *a;
    if (v == 0) {
        set_zero(out);
        return;
    }
    if (used(a) == 1) {
        r.w[1] = a->w[1] / v;
        *out = r;
        return;
    }
    u64 rem = 0;
    // Long division from the top word down. rem is always below v, so each quotient word fits in
    // 32 bits.
    for (u32 i = used(a); i >= 1; i--) {
        u64 cur = (rem << 32) | a->w[i];
        r.w[i] = (u32)(cur / v);
        rem = cur % v;
    }
    trim(&r);
    *out = r;
}

u32 bignum_mod_u32(const bignum *a, u32 v) {
    if (v == 0) return 0;
    u64 rem = 0;
    for (u32 i = used(a); i >= 1; i--) rem = ((rem << 32) | a->w[i]) % v;
    return (u32)rem;
}

// Each digit multiplies the value so far by 16 and adds itself: "1A" goes 0, 1, 26. Length 0 gives
// zero. Foreign characters pass silently, so member_key_parse runs all_hex first.
void bignum_from_hex(bignum *n, const char *text, u32 length) {
    bignum r, t;
    set_zero(&r);
    for (u32 i = 0; i < length; i++) {
        char c = text[i];
        u32 d = 0;
        if (c >= '0' && c <= '9') d = (u32)(c - '0');
        else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
        bignum_mul_u32(&t, &r, 16);
        bignum_add_u32(&r, &t, d);
    }
    *n = r;
}

i32 bignum_to_hex(const bignum *n, char *out, u32 size) {
    // A word takes up to 8 digits and the text needs a NUL: a four-word number needs 33 bytes. The
    // memset below supplies that NUL.
    if (size <= 8 * used(n)) return -1;
    std::memset(out, 0, size);
    static const char digits[] = "0123456789ABCDEF";
    char rev[8 * BIGNUM_MAX_USED + 1];
    u32 k = 0;
    bignum cur = *n, next;
    // Digits come out lowest first and are reversed afterwards. The body runs once even for zero,
    // which gives "0".
    do {
        rev[k++] = digits[bignum_mod_u32(&cur, 16)];
        bignum_div_u32(&next, &cur, 16);
        cur = next;
    } while (!(used(&cur) == 1 && cur.w[1] == 0));
    for (u32 i = 0; i < k; i++) out[i] = rev[k - 1 - i];
    return 0;
}

void bignum_mul(bignum *out, const bignum *a, const bignum *b) {
    if (used(b) == 1) {
        bignum_mul_u32(out, a, b->w[1]);
        return;
    }
    bignum r;
    set_zero(&r);
    u32 na = used(a), nb = used(b);
    for (u32 i = 1; i <= na; i++) {
        u64 carry = 0;
        for (u32 j = 1; j <= nb && i + j - 1 <= BIGNUM_MAX_USED; j++) {
            // The largest case, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 - 1, so the sum
            // never overflows.
            u64 p = (u64)a->w[i] * b->w[j] + r.w[i + j - 1] + carry;
            r.w[i + j - 1] = (u32)p;
            carry = p >> 32;
        }
        // Earlier rows reached at most word i + nb - 1, so this word is still 0 and the carry can
        // be stored without adding.
        if (i + nb <= BIGNUM_MAX_USED) r.w[i + nb] = (u32)carry;
    }
    // A product has na + nb - 1 or na + nb words; the word above decides which.
    u32 n = na + nb - 1;
    if (n < BIGNUM_MAX_USED && r.w[n + 1]) n++;
    r.w[0] = n > BIGNUM_MAX_USED ? BIGNUM_MAX_USED : n;
    trim(&r);
    *out = r;
}

void bignum_mod(bignum *out, const bignum *a, const bignum *m) {
    bignum r = *a;
    if (used(m) == 1 && m->w[1] == 0) {
        set_zero(out);
        return;
    }
    // Each pass subtracts a multiple of m until the rest is below it. Example with single words,
    // 100 mod 7: q = 100 / 8 = 12 leaves 16, then q = 16 / 8 = 2 leaves 2.
    while (bignum_compare(&r, m) >= 0) {
        // With equal length and equal top word, r is below 2m, so one subtraction finishes. The
        // estimate below would be 0 here and the loop would not advance.
        if (used(&r) == used(m) && top(&r) == top(m)) {
            bignum d;
            bignum_sub(&d, &r, m);
            r = d;
            break;
        }
        u32 s = used(&r) - used(m);
        u64 num = top(&r);
        // When the top word alone would give q = 0, the top two words are divided and the shift is
        // one word less. q is then at least 1 and still fits in 32 bits.
        if (top(m) >= num && used(&r) != used(m)) {
            num = (num << 32) | r.w[used(&r) - 1];
            s--;
        }
        // The estimate q = num / (top(m) + 1) never exceeds the true quotient.
        u64 q = num / ((u64)top(m) + 1);
        bignum mq, shifted, d;
        bignum_mul_u32(&mq, m, (u32)q);
        shift_words(&shifted, &mq, s);
        bignum_sub(&d, &r, &shifted);
        r = d;
    }
    *out = r;
}

void bignum_mod_exp(bignum *out, const bignum *base, const bignum *exponent, const bignum *modulus) {
    u32 bits = 32 * (used(exponent) - 1) + bit_length32(top(exponent));
    if (bits == 0) {
        // x^0 is 1 (0 for the modulus 1).
        bignum one;
        bignum_set_u64(&one, 1, 0);
        bignum_mod(out, &one, modulus);
        return;
    }
    // Square and multiply from the highest exponent bit, which the starting value already covers;
    // hence bits - 2. Exponent 5 (binary 101): square to x^2, square to x^4, multiply to x^5. i is
    // signed so that exponent 1 skips the loop.
    bignum result, t;
    bignum_mod(&result, base, modulus);
    for (i32 i = (i32)bits - 2; i >= 0; i--) {
        mul_mod(&t, &result, &result, modulus);
        result = t;
        if ((exponent->w[1 + i / 32] >> (i % 32)) & 1) {
            mul_mod(&t, &result, base, modulus);
            result = t;
        }
    }
    *out = result;
}

i32 member_md5_hex(const void *data, u32 length, char out[33]) {
    kx_md5_ctx ctx;
    u8 digest[KX_MD5_DIGEST_SIZE];
    kx_md5_init(&ctx);
    kx_md5_update(&ctx, data, length);
    kx_md5_final(&ctx, digest);
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < KX_MD5_DIGEST_SIZE; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = 0;
    return 0;
}

namespace {
// True for n = 0, so callers must check the length themselves.
bool all_hex(const char *s, u32 n) {
    for (u32 i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}
} // namespace

i32 member_key_parse(member_key *key, const char *modulus_hex, const char *exponent_hex) {
    if (!key || !modulus_hex || !exponent_hex) return INVALID_ARGUMENT;
    // The scan stops at 64 characters; a longer text reads as 64 and fails both length checks.
    u32 mn = (u32)strnlen(modulus_hex, 64), en = (u32)strnlen(exponent_hex, 64);
    // A nonzero first digit puts the modulus at 2^124 or more, above any 24-digit (96-bit) block,
    // as bignum_mod_exp expects of its base.
    if (mn != 32 || !all_hex(modulus_hex, mn) || modulus_hex[0] == '0') return INVALID_ARGUMENT;
    if (en == 0 || en > 8 || !all_hex(exponent_hex, en)) return INVALID_ARGUMENT;
    bignum_from_hex(&key->modulus, modulus_hex, mn);
    bignum_from_hex(&key->exponent, exponent_hex, en);
    // Catches an exponent such as "000". Both numbers are already stored in key at this point,
    // unlike with the rejections above.
    if (key->exponent.w[0] == 1 && key->exponent.w[1] == 0) return INVALID_ARGUMENT;
    return 0;
}

namespace {
// 16 random hexadecimal digits, upper case, from the kernel's generator.
void fill_random_digits(char out[16]) {
    u8 bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may deliver fewer bytes than asked or return -1; the loop goes on until all 16
        // are there.
        if (n > 0) got += (size_t)n;
    }
    static const char digits[] = "0123456789ABCDEF";
    // One digit per byte: the low four bits make all 16 digits equally likely.
    for (int i = 0; i < 16; i++) out[i] = digits[bytes[i] & 15];
}

i32 encrypt_block(const char text[24], const member_key *key, char out32[32]) {
    bignum block, r;
    // text has no NUL, so its length is passed explicitly.
    bignum_from_hex(&block, text, 24);
    bignum_mod_exp(&r, &block, &key->exponent, &key->modulus);
    char hex[33];
    if (bignum_to_hex(&r, hex, sizeof hex) != 0) return -1;
    u32 n = (u32)std::strlen(hex);
    // bignum_to_hex drops leading zeros, but each block must fill 32 characters. A 30-digit result
    // gets two '0' in front.
    std::memset(out32, '0', 32);
    std::memcpy(out32 + (32 - n), hex, n);
    return 0;
}
} // namespace

// check must have 32 readable characters, because they are copied without a length test. They
// should be hexadecimal digits, since bignum_from_hex turns anything else into 0.
i32 member_encrypt_password(char out[65], const char *check, const member_key *key) {
    char filler[16];
    fill_random_digits(filler);
    char a[24], b[24];
    std::memcpy(a, check, 16);
    std::memcpy(a + 16, filler, 8);
    std::memcpy(b, check + 16, 16);
    std::memcpy(b + 16, filler + 8, 8);
    // encrypt_block writes no NUL; the one at out[64] comes from here.
    std::memset(out, 0, 65);
    if (encrypt_block(a, key, out) != 0) return -1;
    if (encrypt_block(b, key, out + 32) != 0) return -1;
    return 0;
}
