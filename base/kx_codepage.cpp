// Code pages: GBK, UTF-8, Big5 and UCS-2 through our own tables, and encoding
// detection. Pure functions over constant data: safe on any thread.
#include "base/kx_codepage.h"

#include <cstring>

#include "kx_codepage_tables.h"

namespace {

// ---- tables ---------------------------------------------------------------

// Index of a GBK code in kx_gbk_chars, or -1 outside the code space. The
// layout: leads 81-A0 (190 trails each), the sorted symbol codes, AA-AF (96
// trails up to A0), B0-F7 (190), F8-FE (96, the last lead up to FE4F).
constexpr i32 GBK_SYMBOL_BASE = 32 * 190;
constexpr i32 GBK_AA_BASE = GBK_SYMBOL_BASE + KX_GBK_SYMBOLS;
constexpr i32 GBK_B0_BASE = GBK_AA_BASE + 6 * 96;
constexpr i32 GBK_F8_BASE = GBK_B0_BASE + 72 * 190;
static_assert(GBK_F8_BASE + 6 * 96 + 16 == KX_GBK_SLOTS, "GBK layout and table disagree");

i32 gbk_index(u32 lead, u32 trail) {
    if (trail < 0x40 || trail > 0xFE || trail == 0x7F) return -1;
    i32 t = static_cast<i32>(trail) - 0x40 - (trail > 0x7F ? 1 : 0);
    i32 l = static_cast<i32>(lead);
    if (l >= 0x81 && l <= 0xA0) return (l - 0x81) * 190 + t;
    if (l >= 0xA1 && l <= 0xA9) {
        u16 code = static_cast<u16>(lead << 8 | trail);
        u32 lo = 0, hi = KX_GBK_SYMBOLS;
        while (lo < hi) {
            u32 mid = (lo + hi) / 2;
            if (kx_gbk_symbol_codes[mid] < code)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < KX_GBK_SYMBOLS && kx_gbk_symbol_codes[lo] == code)
            return GBK_SYMBOL_BASE + static_cast<i32>(lo);
        return -1;
    }
    if (l >= 0xAA && l <= 0xAF) return trail <= 0xA0 ? GBK_AA_BASE + (l - 0xAA) * 96 + t : -1;
    if (l >= 0xB0 && l <= 0xF7) return GBK_B0_BASE + (l - 0xB0) * 190 + t;
    if (l >= 0xF8 && l <= 0xFE && trail <= 0xA0 && (l < 0xFE || trail <= 0x4F))
        return GBK_F8_BASE + (l - 0xF8) * 96 + t;
    return -1;
}

// Index of a Big5 code in kx_big5_chars, or -1 outside the table: leads A1-F9,
// trails 40-7E and A1-FE (157), up to F9D5, without A3C0-A3FE and the C8 lead.
constexpr i32 big5_index(u32 lead, u32 trail) {
    if (lead < 0xA1 || lead > 0xF9 || lead == 0xC8) return -1;
    i32 t;
    if (trail >= 0x40 && trail <= 0x7E)
        t = static_cast<i32>(trail) - 0x40;
    else if (trail >= 0xA1 && trail <= 0xFE)
        t = 63 + static_cast<i32>(trail) - 0xA1;
    else
        return -1;
    u32 code = lead << 8 | trail;
    if (code >= 0xA3C0 && code <= 0xA3FE) return -1;
    if (code > 0xF9D5) return -1;
    i32 index = static_cast<i32>(lead - 0xA1) * 157 + t;
    if (code > 0xA3FE) index -= 63;
    if (lead > 0xC8) index -= 157;
    return index;
}
static_assert(big5_index(0xF9, 0xD5) + 1 == KX_BIG5_SLOTS, "Big5 layout and table disagree");

// The code whose table entry is ch, or 0.
u16 inverse(const uint16_t *chars, const uint16_t *codes, u32 n, u32 ch) {
    u32 lo = 0, hi = n;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (chars[mid] < ch)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && chars[lo] == ch ? codes[lo] : 0;
}

u16 gbk_code_of(u32 ch) {
    return inverse(kx_gbk_inv_chars, kx_gbk_inv_codes, KX_GBK_CHARS, ch);
}
u16 big5_code_of(u32 ch) {
    return inverse(kx_big5_inv_chars, kx_big5_inv_codes, KX_BIG5_CHARS, ch);
}

// ---- decoders: one character from a NUL-terminated byte text ----------------

// What a decoder read: used bytes and the character (0 = none; then the
// conversion fails, except that a GBK code of the code space without a
// character is reported as `unmapped`).
struct step {
    u32 used;
    u32 ch;
    bool unmapped;
};

// ASCII is itself. Any other byte must start a pair of the code space: a lone
// 0x80 or a lead byte before the NUL cannot be represented.
step gbk_next(const u8 *s) {
    u32 c = s[0];
    if (c < 0x80) return {1, c, false};
    if (c == 0x80 || s[1] == 0) return {1, 0, false};
    i32 index = gbk_index(c, s[1]);
    if (index < 0) return {2, 0, false};
    u32 ch = kx_gbk_chars[index];
    return {2, ch, ch == 0};
}

step big5_next(const u8 *s) {
    u32 c = s[0];
    if (c < 0x80) return {1, c, false};
    if (c <= 0xA0 || s[1] == 0) return {1, 0, false};
    i32 index = big5_index(c, s[1]);
    return {2, index < 0 ? 0u : kx_big5_chars[index], false};
}

bool continuation(u8 b) {
    return (b & 0xC0) == 0x80;
}

// One to three bytes up to U+FFFF. A stray continuation byte, an overlong form
// (C0/C1 leads, E0 below A0), a sequence cut short and leads F0 and above fail.
step utf8_next(const u8 *s) {
    u32 c = s[0];
    if (c < 0x80) return {1, c, false};
    if (c < 0xC2 || c >= 0xF0 || !continuation(s[1])) return {1, 0, false};
    if (c < 0xE0) return {2, (c & 0x1F) << 6 | (s[1] & 0x3Fu), false};
    if (!continuation(s[2]) || (c == 0xE0 && s[1] < 0xA0)) return {2, 0, false};
    return {3, (c & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu), false};
}

// ---- encoders ---------------------------------------------------------------

// Output of a conversion: counts only when dst is null; otherwise the output
// and its NUL must fit in cap.
template <typename T>
struct sink {
    T *dst;
    u32 cap;
    u32 n;

    bool put(const u32 *v, u32 count) {
        if (dst) {
            if (cap - n <= count) return false; // no room left for the NUL
            for (u32 i = 0; i < count; i++)
                dst[n + i] = static_cast<T>(v[i]);
        }
        n += count;
        return true;
    }
};

// Bytes of ch in UTF-8 (0 for a character the program does not encode).
u32 utf8_encode(u32 ch, u32 *out) {
    if (ch < 0x80) {
        out[0] = ch;
        return 1;
    }
    if (ch < 0x800) {
        out[0] = 0xC0 | ch >> 6;
        out[1] = 0x80 | (ch & 0x3F);
        return 2;
    }
    if (ch > 0xFFE5 || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
    out[0] = 0xE0 | ch >> 12;
    out[1] = 0x80 | (ch >> 6 & 0x3F);
    out[2] = 0x80 | (ch & 0x3F);
    return 3;
}

// ASCII as one byte, anything else by its code in the table (0 = none).
u32 table_encode(u32 ch, u16 (*code_of)(u32), u32 *out) {
    if (ch < 0x80) {
        out[0] = ch;
        return 1;
    }
    u16 code = code_of(ch);
    if (!code) return 0;
    out[0] = code >> 8;
    out[1] = code & 0xFF;
    return 2;
}

enum target { TO_UTF8, TO_GBK, TO_BIG5, TO_UCS2 };

i32 fail(u32 *len) {
    if (len) *len = 0;
    return -1;
}

// Whether text is NUL-terminated right at len (reads no further than that).
bool text_of_length(const char *text, u32 len) {
    return strnlen(text, static_cast<size_t>(len) + 1) == len;
}

// The common frame of the byte-text converters: argument checks, the size
// query, zeroing, one character at a time, all or nothing.
template <typename T>
i32 convert(const char *src, u32 src_len, T *dst, u32 *dst_len, step (*next)(const u8 *),
            target to) {
    if (!src || !dst_len || !text_of_length(src, src_len)) return fail(dst_len);
    sink<T> out{dst, dst ? *dst_len : 0, 0};
    if (dst) {
        if (out.cap == 0) return fail(dst_len);
        std::memset(dst, 0, out.cap * sizeof(T));
    }
    const u8 *s = reinterpret_cast<const u8 *>(src);
    for (u32 i = 0; i < src_len;) {
        step st = next(s + i);
        u32 bytes[3];
        u32 n;
        if (to == TO_UCS2) { // a code without a character becomes 0xFFFF
            bytes[0] = st.unmapped ? 0xFFFF : st.ch;
            n = st.ch || st.unmapped ? 1 : 0;
        } else if (to == TO_UTF8) {
            n = st.ch ? utf8_encode(st.ch, bytes) : 0;
        } else {
            n = st.ch ? table_encode(st.ch, to == TO_GBK ? gbk_code_of : big5_code_of, bytes) : 0;
        }
        if (n == 0 || !out.put(bytes, n)) return fail(dst_len);
        i += st.used;
    }
    *dst_len = out.n;
    return 0;
}

// Big5 text to GBK through each character.
i32 big5_to_gbk(const char *src, u32 src_len, char *dst, u32 *dst_len) {
    return convert(src, src_len, dst, dst_len, big5_next, TO_GBK);
}

// ---- detection --------------------------------------------------------------

// Area of a GBK code, areas 0 and 3 counted together; -1 for none.
i32 gbk_area(u32 lead, u32 trail) {
    if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA0 && trail <= 0xFE) return 0;
    if (lead >= 0x81 && lead <= 0xA0 && trail >= 0x40 && trail <= 0xFE) return 1;
    if (lead >= 0xAA && lead <= 0xFE && trail >= 0x40 && trail <= 0xA0) return 2;
    if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA0 && trail <= 0xEF) return 0;
    return -1;
}

// Adds one to the area count of the GBK code of ch, when it has one. Returns
// whether it has a code.
bool count_area_of(u32 ch, u32 *areas) {
    u16 code = ch >= 0x80 ? gbk_code_of(ch) : 0;
    if (!code) return false;
    i32 area = gbk_area(code >> 8, code & 0xFF);
    if (area >= 0) areas[area]++;
    return true;
}

bool lead_byte(u8 c) {
    return c >= 0x81 && c <= 0xFE;
}

} // namespace

i32 kx_gbk_to_utf8(const char *src, u32 src_len, char *dst, u32 *dst_len) {
    return convert(src, src_len, dst, dst_len, gbk_next, TO_UTF8);
}

i32 kx_utf8_to_gbk(const char *src, u32 src_len, char *dst, u32 *dst_len) {
    return convert(src, src_len, dst, dst_len, utf8_next, TO_GBK);
}

i32 kx_big5_to_utf8(const char *src, u32 src_len, char *dst, u32 *dst_len) {
    return convert(src, src_len, dst, dst_len, big5_next, TO_UTF8);
}

i32 kx_utf8_to_big5(const char *src, u32 src_len, char *dst, u32 *dst_len) {
    return convert(src, src_len, dst, dst_len, utf8_next, TO_BIG5);
}

i32 kx_gbk_to_ucs2(const char *src, u32 src_len, u16 *dst, u32 *dst_units) {
    return convert(src, src_len, dst, dst_units, gbk_next, TO_UCS2);
}

i32 kx_ucs2_to_gbk(const u16 *src, u32 count, char *dst, u32 *dst_len) {
    if (!src || !dst_len) return fail(dst_len);
    sink<char> out{dst, dst ? *dst_len : 0, 0};
    if (dst) {
        if (out.cap == 0) return fail(dst_len);
        std::memset(dst, 0, out.cap);
    }
    for (u32 i = 0; i < count && src[i]; i++) {
        u32 bytes[2];
        u32 n = table_encode(src[i], gbk_code_of, bytes);
        if (n == 0 || !out.put(bytes, n)) return fail(dst_len);
    }
    *dst_len = out.n;
    return 0;
}

i32 kx_ucs2_to_utf8(const u16 *src, u32 count, char *dst, u32 *size) {
    if (!src || !size) return fail(size);
    sink<char> out{dst, dst ? *size : 0, 0};
    if (dst) {
        if (out.cap == 0) return fail(size);
        std::memset(dst, 0, out.cap);
    }
    for (u32 i = 0; i < count; i++) {
        u32 bytes[3];
        u32 n = utf8_encode(src[i], bytes);
        if (n == 0 || !out.put(bytes, n)) return fail(size);
    }
    *size = out.n;
    return 0;
}

i32 kx_to_gbk(const char *text, u32 len, char *dst, u32 *dst_len) {
    if (!text || len == 0 || !dst_len) return fail(dst_len);
    switch (kx_detect_encoding(text)) {
    case KX_ENCODING_ASCII:
    case KX_ENCODING_UTF8:
        return kx_utf8_to_gbk(text, len, dst, dst_len);
    case KX_ENCODING_BIG5:
        return big5_to_gbk(text, len, dst, dst_len);
    case KX_ENCODING_GBK:
        break;
    }
    // Already GBK: copied whole, with its NUL, or not at all.
    if (!text_of_length(text, len)) return fail(dst_len);
    if (dst) {
        if (len >= *dst_len) return fail(dst_len);
        std::memset(dst, 0, *dst_len);
        std::memcpy(dst, text, len);
    }
    *dst_len = len;
    return 0;
}

kx_encoding kx_detect_encoding(const char *text) {
    if (!text) return KX_ENCODING_ASCII;
    const u8 *s = reinterpret_cast<const u8 *>(text);

    // Double-byte pass: every pair under both readings until both have ended.
    u32 g = 0, b = 0, ga[3] = {0, 0, 0}, ba[3] = {0, 0, 0};
    bool g_alive = true, b_alive = true;
    for (u32 i = 0; s[i];) {
        if (!lead_byte(s[i])) {
            i++;
            continue;
        }
        u32 lead = s[i], trail = s[i + 1];
        if (trail == 0) {
            g = b = 0;
            break;
        }
        if (g_alive) {
            if (gbk_index(lead, trail) >= 0) {
                g++;
                i32 area = gbk_area(lead, trail);
                if (area >= 0) ga[area]++;
            } else {
                g_alive = false;
                g = 0;
            }
        }
        if (b_alive) {
            i32 index = big5_index(lead, trail);
            if (index >= 0) {
                b++;
                count_area_of(kx_big5_chars[index], ba);
            } else {
                b_alive = false;
                b = 0;
            }
        }
        if (!g_alive && !b_alive) break;
        i += 2;
    }

    // UTF-8 pass: two- and three-byte sequences and how they fare in GBK.
    u32 u = 0, uf = 0, ua[3] = {0, 0, 0};
    for (u32 i = 0; s[i];) {
        u8 c = s[i];
        if (!lead_byte(c)) {
            i++;
            continue;
        }
        if (c < 0xC0 || c > 0xEF || !continuation(s[i + 1])) {
            u = 0;
            break;
        }
        u++;
        step st = utf8_next(s + i);
        if (!st.ch || !count_area_of(st.ch, ua)) uf++;
        i += c >= 0xE0 && continuation(s[i + 2]) ? 3 : 2;
    }

    if (g == 0 && b == 0) return u > 0 ? KX_ENCODING_UTF8 : KX_ENCODING_ASCII;
    kx_encoding cand = g >= b ? KX_ENCODING_GBK : KX_ENCODING_BIG5;
    u32 n = g >= b ? g : b;
    const u32 *c = g >= b ? ga : ba;
    if (u == 0) return cand;
    if (ua[0] == 0 && ua[1] == 0 && ua[2] == 0 && uf > 0 && c[0] == 0) return KX_ENCODING_UTF8;
    if (n == c[0]) return cand;
    if (u == ua[0] + uf) return KX_ENCODING_UTF8;
    if (c[0] > ua[0]) return cand;
    if (c[0] < ua[0]) return KX_ENCODING_UTF8;
    if (n == c[0] + c[1]) {
        if (u != ua[0] + ua[1] + uf) return cand;
    } else if (u == ua[0] + ua[1] + uf) {
        return KX_ENCODING_UTF8;
    }
    if (c[1] > ua[1]) return cand;
    if (c[1] < ua[1]) return KX_ENCODING_UTF8;
    return c[2] >= ua[2] ? cand : KX_ENCODING_UTF8;
}
