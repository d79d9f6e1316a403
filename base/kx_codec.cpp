// Hexadecimal, base32 and base64 conversions, each bounded by its input
// length and its output size.
#include "base/kx_codec.h"

#include <cstring>

namespace {

const char HEX_DIGITS[] = "0123456789ABCDEF";
const char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Guards the strict parsers: kx_hex_digit_value gives 0 for a bad character as well as for '0', so
// they must ask here first.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Base64 value of a character: 0-63 in the alphabet, 64 for '=', 0 otherwise.
u32 b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return (u32)(c - 'A');
    if (c >= 'a' && c <= 'z') return (u32)(c - 'a') + 26;
    if (c >= '0' && c <= '9') return (u32)(c - '0') + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return 0;
}

// A started group counts whole: 4 bytes give 2 groups. The sum is made in 64 bits because len + 2
// would wrap to a small number for a len near 0xFFFFFFFF.
u32 groups_of(u32 len) {
    return (u32)(((u64)len + 2) / 3);
}

i32 base64_encode(const char *text, char *out, u32 out_size, bool wrap) {
    if (!text || !out) return -1;
    size_t n = std::strlen(text);
    // With n held to half the 32-bit range, four characters per three bytes plus the line feeds
    // and the NUL still fit in a u32, so need cannot wrap and pass the room check below.
    if (n > 0xFFFFFFFFull / 2) {
        if (out_size) out[0] = '\0';
        return -1;
    }
    u32 need = wrap ? kx_base64_encoded_size((u32)n) : kx_base64_line_encoded_size((u32)n);
    if (out_size < need) {
        if (out_size) out[0] = '\0';
        return -1;
    }
    const u8 *p = (const u8 *)text;
    char *o = out;
    u32 line = 0;
    for (size_t i = 0; i < n; i += 3) {
        // The line feed goes in before a group that would overflow the line, so the text never
        // ends in one. 57 bytes make 19 groups and 76 characters without a feed; byte 58 starts
        // group 20, and the feed comes first. This must agree with the feeds counted by
        // kx_base64_encoded_size.
        if (wrap && line + 4 > 76) {
            *o++ = '\n';
            line = 0;
        }
        size_t left = n - i;
        // The missing bytes of a short last group stay zero in v. For "M" (77) v is 0x4D0000, the
        // first two indices are 19 and 16, and the output is "TQ==".
        u32 v = (u32)p[i] << 16;
        if (left > 1) v |= (u32)p[i + 1] << 8;
        if (left > 2) v |= p[i + 2];
        o[0] = B64_ALPHABET[(v >> 18) & 63];
        o[1] = B64_ALPHABET[(v >> 12) & 63];
        o[2] = left > 1 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        o[3] = left > 2 ? B64_ALPHABET[v & 63] : '=';
        o += 4;
        line += 4;
    }
    *o = '\0';
    return 0;
}

} // namespace

// ---- Hexadecimal ----

i32 kx_bytes_to_hex(const u8 *data, u32 len, char *out, u32 out_size) {
    u32 n = len < out_size / 2 ? len : out_size / 2;
    if (n && (!data || !out)) return -1;
    for (u32 i = 0; i < n; ++i) {
        out[2 * i] = HEX_DIGITS[data[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[data[i] & 15];
    }
    return 0;
}

i32 kx_byte_to_hex(u8 byte, char *out, u32 size) {
    if (!out || size < 3) return -1;
    out[0] = HEX_DIGITS[byte >> 4];
    out[1] = HEX_DIGITS[byte & 15];
    out[2] = '\0';
    return 0;
}

u32 kx_hex_digit_value(char ch) {
    if (ch >= '0' && ch <= '9') return (u32)(ch - '0');
    if (ch >= 'a' && ch <= 'f') return (u32)(ch - 'a') + 10;
    if (ch >= 'A' && ch <= 'F') return (u32)(ch - 'A') + 10;
    return 0;
}

u32 kx_parse_hex(const char *text, u32 len) {
    if (!text || len > 10) return 0;
    u32 start = 0;
    // The prefix is skipped before the digits are counted, so at most eight reach the loop and no
    // shift drops a bit. "0x1F" gives 1, then 1 << 4 | 15 = 31; a bare "0x" gives 0.
    if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
    if (len - start > 8) return 0;
    u32 v = 0;
    for (u32 i = start; i < len; ++i)
        v = (v << 4) | kx_hex_digit_value(text[i]);
    return v;
}

i32 kx_hex40_to_id20(const char *text, u8 *out) {
    if (!text || !out || strnlen(text, 40) < 40) return -1;
    u8 any = 0;
    for (u32 i = 0; i < 20; ++i) {
        char hi = text[2 * i], lo = text[2 * i + 1];
        if (!is_hex_digit(hi) || !is_hex_digit(lo)) return -1;
        out[i] = (u8)(kx_hex_digit_value(hi) << 4 | kx_hex_digit_value(lo));
        any |= out[i];
    }
    return any ? 0 : 1;
}

i32 kx_hex_to_bytes(const char *hex, u32 hex_len, u8 *out, u32 out_size) {
    // The sum in 64 bits keeps a hex_len of 0xFFFFFFFF from wrapping to a need of 0. An odd length
    // rounds up: "ABC" needs two bytes and gives AB C0.
    if ((u64)out_size < ((u64)hex_len + 1) / 2) return -1;
    if (hex_len && (!hex || !out)) return -1;
    for (u32 i = 0; i < hex_len; ++i) {
        char c = hex[i];
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        // The seven characters between '9' and 'A' are refused like any other
        // non-digit.
        if (!is_hex_digit(c)) return -1;
        u8 v = (u8)kx_hex_digit_value(c);
        if ((i & 1) == 0)
            out[i / 2] = (u8)(v << 4);
        else
            out[i / 2] |= v;
    }
    return 0;
}

// ---- Base32 ----

i32 kx_base32_decode(const char *text, u32 len, u8 *out, u32 out_size) {
    u64 n = (u64)len * 5 / 8;
    if (out_size < n) return -1;
    if (len && !text) return -1;
    if (n && !out) return -1;
    u32 acc = 0, bits = 0;
    u64 written = 0;
    for (u32 i = 0; i < len; ++i) {
        char c = text[i];
        u32 v;
        if (c >= 'A' && c <= 'Z')
            v = (u32)(c - 'A');
        else if (c >= 'a' && c <= 'z')
            v = (u32)(c - 'a');
        else if (c >= '2' && c <= '7')
            v = (u32)(c - '2') + 26;
        else
            return -1;
        // acc holds the bits not yet written, at most 7 before a character and 12 after it. For
        // "MF" the values 12 and 5 make 389 with 10 bits: 389 >> 2 = 97 goes out as 'a', and the
        // mask keeps the last two bits, value 1, for the next byte.
        acc = (acc << 5) | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (written < n) out[written++] = (u8)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return 0;
}

// ---- Base64 ----

u32 kx_base64_encoded_size(u32 len) {
    u32 g = groups_of(len);
    u32 feeds = g ? (g - 1) / 19 : 0; // 19 groups of four make a 76-character line
    return 4 * g + feeds + 1;
}

u32 kx_base64_line_encoded_size(u32 len) {
    return 4 * groups_of(len) + 1;
}

i32 kx_base64_encode(const char *text, char *out, u32 out_size) {
    return base64_encode(text, out, out_size, true);
}

i32 kx_base64_encode_line(const char *text, char *out, u32 out_size) {
    return base64_encode(text, out, out_size, false);
}

i32 kx_base64_decode(const char *text, char *out, u32 out_size) {
    if (!text || !out) return -1;
    size_t len = strnlen(text, 512);
    if (len >= 512) return -1;
    const u32 padded = (u32)((len + 3) & ~(size_t)3);
    // The text is read as if completed with '=' to a multiple of four.
    auto at = [&](u32 i) -> char { return i < len ? text[i] : '='; };

    // Find where the data ends (the first group closed by '=') to check the
    // room before anything is written.
    u32 groups = 0;
    bool closed = false;
    for (u32 i = 0; i < padded; i += 4) {
        ++groups;
        if (at(i + 3) == '=') {
            closed = true;
            break;
        }
    }
    // The closing group's third byte is left out of the count because the loop below writes it
    // only if there is room: "TWE=" passes with an out_size of 2.
    u32 counted = 3 * groups - (closed ? 1 : 0);
    if (out_size < counted) return -1;

    u8 *o = (u8 *)out;
    for (u32 g = 0; g < groups; ++g) {
        u32 i = 4 * g;
        // '=' has the value 64, which adds nothing when it stands for c: 64 >> 2 is 16, cleared by
        // the mask 0x0F, and 64 << 6 has a zero low byte.
        u32 a = b64_value(at(i)), b = b64_value(at(i + 1)), c = b64_value(at(i + 2)),
            d = b64_value(at(i + 3));
        o[0] = (u8)((a << 2) | (b >> 4));
        o[1] = (u8)((b << 4) | ((c >> 2) & 0x0F));
        if (at(i + 3) == '=') {
            if (3 * g + 2 < out_size) o[2] = (u8)(c << 6);
            break;
        }
        o[2] = (u8)((c << 6) | d);
        o += 3;
    }
    return 0;
}

i32 kx_base64_decode_len(const char *text, u32 len, u8 *out, u32 out_size, u32 *out_len) {
    if (!text || !out || !out_len || len >= 512) return -1;
    len = (u32)strnlen(text, len);
    auto at = [&](u32 i) -> char { return i < len ? text[i] : '='; };
    u32 n = 0;
    for (u32 i = 0; i < len; i += 4) {
        u32 a = b64_value(at(i)), b = b64_value(at(i + 1)), c = b64_value(at(i + 2)),
            d = b64_value(at(i + 3));
        u8 bytes[3] = {(u8)((a << 2) | (b >> 4)), (u8)((b << 4) | ((c >> 2) & 0x0F)),
                       (u8)((c << 6) | d)};
        bool last = at(i + 3) == '=';
        u32 take = last ? (at(i + 2) == '=' ? 1 : 2) : 3;
        // n never exceeds out_size, so the subtraction cannot wrap. A failure here leaves the
        // earlier groups in out and *out_len unset.
        if (out_size - n < take) return -1;
        std::memcpy(out + n, bytes, take);
        n += take;
        if (last) break;
    }
    *out_len = n;
    return 0;
}
