// The password's way onto the wire: MD5 hashes in lower-case hexadecimal and
// a small RSA without padding under the member servers' 128-bit public key,
// computed with a fixed-size big integer of our own.
//
// A bignum is 36 u32 words: word 0 is the number of used words (1 to 35),
// words 1 to 35 the magnitude, least significant first; words above the used
// count are 0 and a value never keeps leading zero words (zero is one used
// word holding 0). Every operation copies its operands into the result first,
// so the result may not be an operand of the same call. Results are kept
// within 35 words by the callers (the largest here is a product of two
// 128-bit numbers). Nothing allocates; UI thread only by use, no state.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    BIGNUM_WORDS = 36,
    BIGNUM_MAX_USED = 35,
};

struct bignum {
    u32 w[BIGNUM_WORDS];
};

i32 bignum_compare(const bignum *a, const bignum *b);
void bignum_set_u64(bignum *n, u32 low, u32 high);
void bignum_add(bignum *out, const bignum *a, const bignum *b);
void bignum_add_u32(bignum *out, const bignum *a, u32 v);
// a - b, or 0 when a <= b.
void bignum_sub(bignum *out, const bignum *a, const bignum *b);
void bignum_mul_u32(bignum *out, const bignum *a, u32 v);
// v = 0 gives 0.
void bignum_div_u32(bignum *out, const bignum *a, u32 v);
u32 bignum_mod_u32(const bignum *a, u32 v);
// Characters other than hexadecimal digits count as 0.
void bignum_from_hex(bignum *n, const char *text, u32 length);
// Upper-case digits without leading zeros; -1 when size <= 8 x used words.
i32 bignum_to_hex(const bignum *n, char *out, u32 size);
void bignum_mul(bignum *out, const bignum *a, const bignum *b);
// a mod m; 0 for m = 0.
void bignum_mod(bignum *out, const bignum *a, const bignum *m);
// base^exponent mod modulus, base below the modulus.
void bignum_mod_exp(bignum *out, const bignum *base, const bignum *exponent, const bignum *modulus);

// MD5 of the data as 32 lower-case hexadecimal digits and a NUL.
i32 member_md5_hex(const void *data, u32 length, char out[33]);

// The public key, read from hexadecimal text: the modulus must be exactly 32
// hexadecimal digits with a nonzero first digit (a 128-bit number, above
// every block), the exponent 1 to 8 hexadecimal digits and not 0. 0, or
// INVALID_ARGUMENT (1624) when either is malformed.
struct member_key {
    bignum modulus;
    bignum exponent;
};
i32 member_key_parse(member_key *key, const char *modulus_hex, const char *exponent_hex);

// out receives 64 upper-case hexadecimal characters and a NUL: the first and
// the last 16 characters of the 32-character check, each followed by 8 random
// hexadecimal digits (from getrandom), raised to the exponent modulo the
// modulus and written as 32 digits with leading zeros. 0, or -1 when a block
// could not be written.
i32 member_encrypt_password(char out[65], const char *check, const member_key *key);
