/*
 * Wraps C library calls for strings, memory, random numbers and IPv4 text, and adds number
 * conversion, splitting, replacing and a printf-style formatter of its own. In the formatter,
 * kx_vsnprintf walks the format, parse_spec reads one conversion, signed_arg or unsigned_arg
 * fetches an integer, and out_integer and out_padded lay it out through out_char, which drops what
 * does not fit. The plain number converters meet in write_number, which shares digits_reversed
 * with the formatter but reports a short buffer instead of cutting the text. Results are status
 * codes in some functions and lengths in others, so check before treating one as the other.
 */
#include "base/kx_str.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/kx_mem.h"
#include "base/kx_net.h"

#include "base/kx_list.h"

namespace {

// Only A to Z change, whatever the locale; bytes from 0x80 up pass through untouched.
inline u8 fold_ascii(u8 c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c;
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Replaces null by a literal, since the C library functions that get the result may not be given a
// null pointer.
const char *safe(const char *s) {
    return s ? s : "";
}

// Used for every base, so %x and %X both print upper-case digits.
const char kDigits[] = "0123456789ABCDEF";

// Digits of v in base, least significant first; returns their count.
u32 digits_reversed(u64 v, u32 base, char *tmp) {
    u32 n = 0;
    // The body runs once even for 0, which gives the single digit '0'. For 26 in base 16 it stores
    // 'A' and then '1', and callers copy the digits out backwards. A 64-bit value in base 2 fills
    // 64 characters, the size of the callers' arrays.
    do {
        tmp[n++] = kDigits[v % base];
        v /= base;
    } while (v != 0);
    return n;
}

// Writes an optional '-' and the digits of magnitude; the buffer is left empty
// and 1424 returned when they do not fit in size - 1 bytes.
i32 write_number(char *buf, u32 size, bool negative, u64 magnitude, u32 base) {
    if (!buf) return INVALID_ARGUMENT;
    // Base 0 would divide by zero and base 1 would never bring v down to 0; above 16 there are no
    // digits in kDigits.
    if (base < 2 || base > 16) return INVALID_ARGUMENT;
    char tmp[64];
    u32 n = digits_reversed(magnitude, base, tmp);
    u32 need = n + (negative ? 1 : 0);
    // Must come before the size - 1 below, which would wrap to a huge number for size 0. Writing
    // -128 needs 4 characters and so a size of at least 5.
    if (size == 0) return BUFFER_OVERFLOW;
    if (need > size - 1) {
        buf[0] = '\0';
        return BUFFER_OVERFLOW;
    }
    u32 pos = 0;
    if (negative) buf[pos++] = '-';
    while (n > 0)
        buf[pos++] = tmp[--n];
    buf[pos] = '\0';
    return KX_OK;
}

// ---- formatter ----

struct out_text {
    char *buf;
    u32 size; // at least 1
    u32 pos;  // always below size: the last byte is kept for the NUL
};

// With size 4 this turns true at pos 3, after three characters, which leaves the last byte for the
// NUL.
inline bool out_full(const out_text &o) {
    return o.pos + 1 >= o.size;
}

inline void out_char(out_text &o, char c) {
    if (!out_full(o)) o.buf[o.pos++] = c;
}

// Stops as soon as the buffer is full, so a huge width costs no more than the space that is left.
void out_repeat(out_text &o, char c, i64 count) {
    for (i64 i = 0; i < count && !out_full(o); ++i)
        out_char(o, c);
}

void out_chars(out_text &o, const char *s, u32 n) {
    for (u32 i = 0; i < n && !out_full(o); ++i)
        out_char(o, s[i]);
}

enum : u32 {
    F_LEFT = 1,
    F_ZERO = 2,
    F_PLUS = 4,
    F_SPACE = 8,
    F_ALT = 16,
};

enum length_mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_J, LEN_T, LEN_BIG_L };

struct conv_spec {
    u32 flags = 0;
    bool width_star = false;
    i64 width = 0;
    bool has_prec = false;
    bool prec_star = false;
    i64 prec = 0;
    length_mod len = LEN_NONE;
    char conv = 0;
    const char *end = nullptr; // first format character after the conversion
};

// Leaves p on the first character that is not a digit. Further digits are skipped once v has
// reached 100000, so "1234567" gives 123456; the result stays below 1000000 and cannot overflow.
i64 read_decimal(const char *&p) {
    i64 v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 100000) v = v * 10 + (*p - '0'); // widths beyond this are meaningless
        ++p;
    }
    return v;
}

// Parses the conversion after '%' without touching the arguments. Returns
// false when there is no well-formed conversion there.
bool parse_spec(const char *p, conv_spec &s) {
    // Zeros count as flags only ahead of the width: "%08d" sets F_ZERO with width 8, while in
    // "%10d" the '1' ends this loop and the width is 10.
    for (;; ++p) {
        if (*p == '-')
            s.flags |= F_LEFT;
        else if (*p == '0')
            s.flags |= F_ZERO;
        else if (*p == '+')
            s.flags |= F_PLUS;
        else if (*p == ' ')
            s.flags |= F_SPACE;
        else if (*p == '#')
            s.flags |= F_ALT;
        else
            break;
    }
    if (*p == '*') {
        s.width_star = true;
        ++p;
    } else {
        s.width = read_decimal(p);
    }
    if (*p == '.') {
        ++p;
        // Set even when no digits follow, so "%.d" has a precision of 0, which is not the same as
        // having none.
        s.has_prec = true;
        if (*p == '*') {
            s.prec_star = true;
            ++p;
        } else {
            s.prec = read_decimal(p);
        }
    }
    switch (*p) {
    case 'h':
        ++p;
        if (*p == 'h') {
            ++p;
            s.len = LEN_HH;
        } else {
            s.len = LEN_H;
        }
        break;
    case 'l':
        ++p;
        if (*p == 'l') {
            ++p;
            s.len = LEN_LL;
        } else {
            s.len = LEN_L;
        }
        break;
    case 'q':
        ++p;
        s.len = LEN_LL;
        break;
    case 'z':
        ++p;
        s.len = LEN_Z;
        break;
    case 'j':
        ++p;
        s.len = LEN_J;
        break;
    case 't':
        ++p;
        s.len = LEN_T;
        break;
    case 'L':
        ++p;
        s.len = LEN_BIG_L;
        break;
    default:
        break;
    }
    // A NUL matches none of these cases, so a format that ends in the middle of a conversion
    // returns false and is not read past its end. On false, s may be partly filled and must not be
    // used.
    switch (*p) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
    case 's':
    case 'p':
    case 'n':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
    case '%':
        s.conv = *p;
        s.end = p + 1;
        return true;
    default:
        return false;
    }
}

// The list is taken by reference so that the caller's position moves on with each fetch. Types
// shorter than int arrive promoted to int and are narrowed here: %hhd with 300 prints 44.
i64 signed_arg(length_mod len, va_list &ap) {
    switch (len) {
    case LEN_HH:
        return static_cast<signed char>(va_arg(ap, int));
    case LEN_H:
        return static_cast<short>(va_arg(ap, int));
    case LEN_L:
        return va_arg(ap, long);
    case LEN_LL:
        return va_arg(ap, long long);
    case LEN_Z:
        return static_cast<i64>(va_arg(ap, size_t));
    case LEN_J:
        return va_arg(ap, intmax_t);
    case LEN_T:
        return va_arg(ap, ptrdiff_t);
    default:
        return va_arg(ap, int);
    }
}

// Reads the type that matches each length modifier; taking one of another size could misplace the
// arguments after it.
u64 unsigned_arg(length_mod len, va_list &ap) {
    switch (len) {
    case LEN_HH:
        return static_cast<unsigned char>(va_arg(ap, unsigned));
    case LEN_H:
        return static_cast<unsigned short>(va_arg(ap, unsigned));
    case LEN_L:
        return va_arg(ap, unsigned long);
    case LEN_LL:
        return va_arg(ap, unsigned long long);
    case LEN_Z:
        return va_arg(ap, size_t);
    case LEN_J:
        return va_arg(ap, uintmax_t);
    case LEN_T:
        return static_cast<u64>(va_arg(ap, ptrdiff_t));
    default:
        return va_arg(ap, unsigned);
    }
}

// Pads `body` (sign and prefix, then digits) to the conversion's width.
void out_padded(out_text &o, const conv_spec &s, const char *head, u32 head_len, u32 zeros,
                const char *body, u32 body_len) {
    // The order written is spaces, head, fill zeros, precision zeros, body, then trailing spaces.
    // The fill goes after the head so that the sign stays in front: "%06d" with -42 has total 3
    // and pad 3 and gives "-00042". The left flag switches the zero fill off.
    i64 total = static_cast<i64>(head_len) + zeros + body_len;
    i64 pad = s.width > total ? s.width - total : 0;
    bool zero_fill = (s.flags & F_ZERO) && !(s.flags & F_LEFT);
    if (!(s.flags & F_LEFT) && !zero_fill) out_repeat(o, ' ', pad);
    out_chars(o, head, head_len);
    if (zero_fill) out_repeat(o, '0', pad);
    out_repeat(o, '0', zeros);
    out_chars(o, body, body_len);
    if (s.flags & F_LEFT) out_repeat(o, ' ', pad);
}

void out_integer(out_text &o, conv_spec s, bool negative, u64 magnitude, u32 base) {
    char rev[64];
    char digits[64];
    u32 n = 0;
    // A zero printed with precision 0 has no digits at all, as in standard printf.
    if (!(s.has_prec && s.prec == 0 && magnitude == 0)) {
        u32 r = digits_reversed(magnitude, base, rev);
        while (r > 0)
            digits[n++] = rev[--r];
    }
    char head[3];
    u32 head_len = 0;
    bool is_signed = s.conv == 'd' || s.conv == 'i';
    if (negative)
        head[head_len++] = '-';
    else if (is_signed && (s.flags & F_PLUS))
        head[head_len++] = '+';
    else if (is_signed && (s.flags & F_SPACE))
        head[head_len++] = ' ';
    // The prefix is left out for the value 0 and takes its letter from the conversion, so %#X
    // writes "0X".
    if ((s.flags & F_ALT) && magnitude != 0 && (s.conv == 'x' || s.conv == 'X')) {
        head[head_len++] = '0';
        head[head_len++] = s.conv;
    }
    // Written for null as well, which prints as "0x0".
    if (s.conv == 'p') {
        head[head_len++] = '0';
        head[head_len++] = 'x';
    }
    i64 zeros = 0;
    if (s.has_prec) {
        // "%.5d" with 42 has two digits and gets three zeros, "00042". They are kept apart from
        // the width's padding, which may still add spaces in front.
        zeros = s.prec > n ? s.prec - n : 0;
        s.flags &= ~F_ZERO; // a precision overrides the zero flag
    }
    // For %#o one leading zero is enough: 8 gives "010", and a number that already starts with a
    // zero gets no second one. With n == 0 it also brings back the single "0" that precision 0 had
    // removed.
    if ((s.flags & F_ALT) && s.conv == 'o' && zeros == 0 && (n == 0 || digits[0] != '0')) zeros = 1;
    out_padded(o, s, head, head_len, static_cast<u32>(zeros), digits, n);
}

} // namespace

// ---- wrappers of the C runtime ----

u32 kx_strlen(const char *text) {
    return text ? static_cast<u32>(std::strlen(text)) : 0;
}

i32 kx_strcmp(const char *a, const char *b) {
    return std::strcmp(safe(a), safe(b));
}

i32 kx_strncmp(const char *a, const char *b, u32 n) {
    return std::strncmp(safe(a), safe(b), n);
}

// Compares the folded characters as unsigned bytes and returns the difference of the first pair
// that differs, so "abc" against "ABD" gives -1.
i32 kx_stricmp(const char *a, const char *b) {
    const u8 *x = reinterpret_cast<const u8 *>(safe(a));
    const u8 *y = reinterpret_cast<const u8 *>(safe(b));
    for (;; ++x, ++y) {
        u8 cx = fold_ascii(*x), cy = fold_ascii(*y);
        if (cx != cy || cx == 0) return static_cast<i32>(cx) - static_cast<i32>(cy);
    }
}

const char *kx_strchr(const char *text, i32 ch, u32 start) {
    // A start equal to the length is allowed and points at the NUL; one beyond it is refused
    // before the pointer is moved outside the text.
    if (!text || start > std::strlen(text)) return nullptr;
    return std::strchr(text + start, ch);
}

char *kx_strchr(char *text, i32 ch, u32 start) {
    return const_cast<char *>(kx_strchr(static_cast<const char *>(text), ch, start));
}

const char *kx_strstr(const char *text, const char *pattern, u32 start) {
    if (!text || !pattern || start > std::strlen(text)) return nullptr;
    return std::strstr(text + start, pattern);
}

char *kx_strstr(char *text, const char *pattern, u32 start) {
    return const_cast<char *>(kx_strstr(static_cast<const char *>(text), pattern, start));
}

const char *kx_strrchr(const char *text, i32 ch) {
    return text ? std::strrchr(text, ch) : nullptr;
}

char *kx_strrchr(char *text, i32 ch) {
    return text ? std::strrchr(text, ch) : nullptr;
}

// n limits the characters taken from src, not the size of dst: dst must already hold a string and
// have room for n more characters and the NUL.
i32 kx_strncat(char *dst, const char *src, u32 n) {
    if (!dst) return INVALID_ARGUMENT;
    std::strncat(dst, safe(src), n);
    return KX_OK;
}

// With n at 0 the pointers are not used, so they may be null then.
i32 kx_memcpy(void *dst, const void *src, u32 n) {
    if (n) std::memcpy(dst, src, n);
    return KX_OK;
}

i32 kx_memmove(void *dst, const void *src, u32 n) {
    if (n) std::memmove(dst, src, n);
    return KX_OK;
}

i32 kx_memset(void *dst, i32 value, u32 n) {
    if (n) std::memset(dst, value, n);
    return KX_OK;
}

// Values out of range are clamped, so "99999999999" gives INT32_MAX. Reading stops at the first
// character that is not part of the number, and text without a number gives 0.
i32 kx_atoi(const char *text) {
    if (!text) return 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<i32>(v);
}

i32 kx_srand(u32 seed) {
    std::srand(seed);
    return KX_OK;
}

i32 kx_rand() {
    return std::rand();
}

// Fills the buffer from getrandom and, if that stops early, gets the remaining bytes from
// /dev/urandom. Both loops go on after a partial read and repeat one interrupted by a signal. On
// -1 the buffer may be partly filled and must not be used.
i32 kx_random_bytes(void *out, u32 n) {
    auto *p = static_cast<u8 *>(out);
    u32 got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r > 0) {
            got += (u32)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return KX_OK;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r > 0)
            got += (u32)r;
        else if (!(r < 0 && errno == EINTR))
            break;
    }
    close(fd);
    return got == n ? KX_OK : -1;
}

u32 kx_random_u32() {
    u32 v = 0;
    if (kx_random_bytes(&v, sizeof v) != KX_OK) v = (u32)std::rand();
    return v;
}

// Negates in unsigned arithmetic because -INT32_MIN does not fit in an i32. That one input comes
// back unchanged, and so still negative.
i32 kx_abs(i32 n) {
    return n < 0 ? static_cast<i32>(0u - static_cast<u32>(n)) : n;
}

i32 kx_toupper(i32 ch) {
    return (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
}

char *kx_strlwr(char *text) {
    if (!text) return text;
    for (char *p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    return text;
}

u32 kx_inet_addr(const char *text) {
    return text ? inet_addr(text) : INADDR_NONE;
}

i32 kx_inet_ntoa(u32 addr, char *buf, u32 size) {
    if (!buf || size == 0) return INVALID_ARGUMENT;
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    u32 n = static_cast<u32>(std::strlen(text));
    if (n + 1 > size) {
        buf[0] = '\0';
        return BUFFER_OVERFLOW;
    }
    std::memcpy(buf, text, n + 1);
    return KX_OK;
}

u16 kx_htons(u16 v) {
    return htons(v);
}

u16 kx_ntohs(u16 v) {
    return ntohs(v);
}

// ---- the program's own functions ----

i32 kx_strncpy(char *dst, const char *src, u32 n) {
    if (!dst) return INVALID_ARGUMENT;
    src = safe(src);
    // Unlike std::strncpy it does not fill the rest with zeros. When src has n or more characters
    // no NUL is written, so the caller has to provide one: "abcd" with n = 3 stores just a, b and
    // c.
    for (u32 i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0') break;
    }
    return KX_OK;
}

const char *kx_stristr(const char *text, const char *pattern, u32 start) {
    if (!text || !pattern || start > std::strlen(text)) return nullptr;
    const u8 *t = reinterpret_cast<const u8 *>(text + start);
    const u8 *pat = reinterpret_cast<const u8 *>(pattern);
    // An empty rest of the text gives null even for an empty pattern, whereas kx_strstr would
    // return a pointer to the end.
    if (*t == 0) return nullptr;
    for (; *t; ++t) {
        u32 i = 0;
        while (pat[i] && t[i] && fold_ascii(t[i]) == fold_ascii(pat[i]))
            ++i;
        // Checked before the end of the text, so a match that finishes exactly there is still
        // found.
        if (pat[i] == 0) return reinterpret_cast<const char *>(t);
        if (t[i] == 0) return nullptr; // the rest of text is shorter than the pattern
    }
    return nullptr;
}

char *kx_stristr(char *text, const char *pattern, u32 start) {
    return const_cast<char *>(kx_stristr(static_cast<const char *>(text), pattern, start));
}

// Compares the bytes as signed values, so 0x80 sorts below 0x01, the reverse of std::memcmp.
// Callers that need only equality can use kx_mem_equal.
i32 kx_memcmp(const void *a, const void *b, u32 n) {
    const i8 *x = static_cast<const i8 *>(a);
    const i8 *y = static_cast<const i8 *>(b);
    for (u32 i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<i32>(x[i]) - static_cast<i32>(y[i]);
    return 0;
}

// Length 0 is equal whatever the pointers are, so that test comes before the null check.
// kx_bytes_equal does it the other way round: a null pointer there is unequal even with both
// lengths 0.
i32 kx_mem_equal(const void *a, const void *b, u32 n) {
    if (n == 0) return 1;
    if (!a || !b) return 0;
    return std::memcmp(a, b, n) == 0 ? 1 : 0;
}

i32 kx_bytes_equal(const void *a, u32 a_len, const void *b, u32 b_len) {
    if (!a || !b || a_len != b_len) return 0;
    return a_len == 0 || std::memcmp(a, b, a_len) == 0 ? 1 : 0;
}

i32 kx_id20_equal(const u8 *a, const u8 *b) {
    if (!a || !b) return 0;
    return std::memcmp(a, b, 20) == 0 ? 1 : 0;
}

i32 kx_id20_is_set(const u8 *id) {
    if (!id) return 0;
    for (u32 i = 0; i < 20; ++i)
        if (id[i]) return 1;
    return 0;
}

i32 kx_trim_left(char *text) {
    if (!text) return INVALID_ARGUMENT;
    u32 skip = 0;
    while (text[skip] && is_blank(text[skip]))
        ++skip;
    // The ranges overlap, hence memmove; the + 1 brings the NUL along.
    if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
    return KX_OK;
}

i32 kx_trim_right(char *text) {
    if (!text) return INVALID_ARGUMENT;
    size_t n = std::strlen(text);
    // The n > 0 test keeps a text made only of blanks from being read before its start.
    while (n > 0 && is_blank(text[n - 1]))
        --n;
    text[n] = '\0';
    return KX_OK;
}

namespace {

// Frees the last `count` strings of list together with their nodes.
void drop_last(kx_list *list, u32 count) {
    // Takes from the back, where the newest pieces are, so entries the caller already had in the
    // list stay.
    while (count-- > 0 && list->head.prev != &list->head) {
        kx_list_node *node = list->head.prev;
        kx_free(node->item);
        kx_list_erase(list, node);
    }
}

} // namespace

// Appends a kx_malloc copy of each piece, which belongs to the list's owner from then on. "a,,b,"
// gives "a", "" and "b": empty pieces count except one after the last separator. A text without
// the separator adds nothing and still returns KX_OK. If a piece fails, those added by this call
// are removed again.
i32 kx_str_split(const char *text, char separator, kx_list *list) {
    if (!text || !list) return INVALID_ARGUMENT;
    if (separator == '\0' || !std::strchr(text, separator)) return KX_OK;
    u32 added = 0;
    const char *piece = text;
    for (;;) {
        const char *sep = std::strchr(piece, separator);
        u32 len = sep ? static_cast<u32>(sep - piece) : static_cast<u32>(std::strlen(piece));
        if (!sep && len == 0) break;
        void *mem = nullptr;
        i32 err = kx_malloc(len + 1, &mem);
        if (err == KX_OK) {
            std::memcpy(mem, piece, len);
            static_cast<char *>(mem)[len] = '\0';
            err = kx_list_push_back(list, mem);
            // The list did not take the string, and drop_last frees only those in the list.
            if (err != KX_OK) kx_free(mem);
        }
        if (err != KX_OK) {
            drop_last(list, added);
            return err;
        }
        ++added;
        if (!sep) break;
        piece = sep + 1;
    }
    return KX_OK;
}

// Works in place, so a longer new_text is refused with -1 before anything is changed. Text already
// written is not searched again: replacing "ab" by "b" in "aab" gives "ab". new_text must not lie
// inside text, which is overwritten on the way.
i32 kx_str_replace(char *text, const char *old_text, const char *new_text) {
    if (!text || !old_text || !new_text || old_text[0] == '\0') return INVALID_ARGUMENT;
    size_t old_len = std::strlen(old_text);
    size_t new_len = std::strlen(new_text);
    if (new_len > old_len) return -1;
    // The text only shrinks, so the write position never passes the read one.
    char *r = text;
    char *w = text;
    while (*r) {
        if (std::strncmp(r, old_text, old_len) == 0) {
            std::memcpy(w, new_text, new_len);
            w += new_len;
            r += old_len;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return KX_OK;
}

// Returns the number of characters written, not the length the full text would have had: a result
// cut to fit gives size - 1, where the standard function would give more.
i32 kx_vsnprintf(char *buf, u32 size, const char *format, va_list args) {
    if (!buf || size == 0) return 0;
    out_text o{buf, size, 0};
    buf[size - 1] = '\0';
    va_list ap;
    // signed_arg and unsigned_arg need a real va_list to refer to. Where that type is an array,
    // the parameter args is only a pointer and could not be bound to their reference.
    va_copy(ap, args);
    const char *f = format ? format : "";
    while (*f && !out_full(o)) {
        if (*f != '%') {
            out_char(o, *f++);
            continue;
        }
        conv_spec s;
        if (!parse_spec(f + 1, s)) {
            // Not a conversion: the '%' is text and no argument is used.
            out_char(o, '%');
            ++f;
            continue;
        }
        // Remembers the '%' so that conversions which are not carried out can be copied to the
        // output as they were written.
        const char *pct = f;
        f = s.end;
        if (s.conv == '%') {
            out_char(o, '%');
            continue;
        }
        // Star arguments come before the value, width first and then precision, so they must be
        // fetched in this order.
        if (s.width_star) {
            int w = va_arg(ap, int);
            s.width = w;
            if (w < 0) {
                s.flags |= F_LEFT;
                // Widened before the minus, so that the smallest int can be negated too.
                s.width = -static_cast<i64>(w);
            }
        }
        if (s.prec_star) {
            int p = va_arg(ap, int);
            // A negative precision counts as none, so "%.*s" with -1 prints the whole string.
            if (p < 0)
                s.has_prec = false;
            else
                s.prec = p;
        }
        switch (s.conv) {
        case 'd':
        case 'i': {
            i64 v = signed_arg(s.len, ap);
            // The unsigned subtraction also holds for INT64_MIN, whose magnitude of 2^63 does not
            // fit in an i64.
            u64 mag = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
            out_integer(o, s, v < 0, mag, 10);
            break;
        }
        case 'u':
            out_integer(o, s, false, unsigned_arg(s.len, ap), 10);
            break;
        case 'x':
        case 'X':
            out_integer(o, s, false, unsigned_arg(s.len, ap), 16);
            break;
        case 'o':
            out_integer(o, s, false, unsigned_arg(s.len, ap), 8);
            break;
        case 'p': {
            void *p = va_arg(ap, void *);
            s.len = LEN_NONE;
            s.has_prec = false;
            out_integer(o, s, false, reinterpret_cast<uintptr_t>(p), 16);
            break;
        }
        case 'c': {
            int c = va_arg(ap, int);
            if (s.len == LEN_L) {
                out_chars(o, pct, static_cast<u32>(f - pct)); // wide characters are not converted
                break;
            }
            char ch = static_cast<char>(c);
            out_padded(o, s, nullptr, 0, 0, &ch, 1);
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            if (s.len == LEN_L) {
                out_chars(o, pct, static_cast<u32>(f - pct)); // wide strings are not converted
                break;
            }
            str = safe(str);
            // The precision is checked first: with one, the argument need not end
            // in a NUL within it, and no byte beyond it may be read.
            u32 n = 0;
            while ((!s.has_prec || n < s.prec) && str[n])
                ++n;
            // "%5.3s" with "abcdef" stops at n = 3 and pads to "  abc".
            out_padded(o, s, nullptr, 0, 0, str, n);
            break;
        }
        case 'n':
            // Writing through an argument pointer is never done.
            (void)va_arg(ap, void *);
            break;
        default: {
            // Floating point is not formatted: its argument is taken so the
            // ones after it stay in place, and the conversion shows as text.
            if (s.len == LEN_BIG_L)
                (void)va_arg(ap, long double);
            else
                (void)va_arg(ap, double);
            out_chars(o, pct, static_cast<u32>(f - pct));
            break;
        }
        }
    }
    va_end(ap);
    // Ends the text where the output stopped; pos is at most size - 1, so this stays inside the
    // buffer.
    buf[o.pos] = '\0';
    return static_cast<i32>(o.pos);
}

i32 kx_snprintf(char *buf, u32 size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    i32 n = kx_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

i32 kx_u64_to_str_base(u64 value, char *buf, u32 size, u32 base) {
    return write_number(buf, size, false, value, base);
}

i32 kx_s64_to_str_base(i64 value, char *buf, u32 size, u32 base) {
    u64 mag = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
    return write_number(buf, size, value < 0, mag, base);
}

i32 kx_u32_to_str_base(u32 value, char *buf, u32 size, u32 base) {
    return kx_u64_to_str_base(value, buf, size, base);
}

i32 kx_s32_to_str_base(i32 value, char *buf, u32 size, u32 base) {
    return kx_s64_to_str_base(value, buf, size, base);
}

// Returns the length, or -1 when the number does not fit, unlike the _base functions, which return
// a status. The largest value has 20 digits and needs a size of 21.
i32 kx_u64_to_str(u64 value, char *buf, u32 size) {
    if (kx_u64_to_str_base(value, buf, size, 10) != KX_OK) return -1;
    return static_cast<i32>(std::strlen(buf));
}

i32 kx_u32_to_str(u32 value, char *buf, u32 size) {
    return kx_u64_to_str(value, buf, size);
}

// Reads exactly len characters, so digits need no NUL. A sign, a blank or any other character
// makes the whole input invalid, and *value is written only on success.
i32 kx_str_to_u64(const char *digits, u32 len, u64 *value) {
    if (!digits || len == 0 || !value) return INVALID_ARGUMENT;
    u64 v = 0;
    for (u32 i = 0; i < len; ++i) {
        char c = digits[i];
        if (c < '0' || c > '9') return INVALID_ARGUMENT;
        u64 d = static_cast<u64>(c - '0');
        // Tests before multiplying, as the result would wrap silently. With v at
        // 1844674407370955161 a last digit of 5 still passes and gives UINT64_MAX; a 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return INVALID_ARGUMENT;
        v = v * 10 + d;
    }
    *value = v;
    return KX_OK;
}

// *addr is in network byte order and stays as it was when the text is not accepted.
i32 kx_parse_ipv4(const char *text, u32 *addr) {
    if (!addr) return INVALID_ARGUMENT;
    u32 a = kx_inet_addr(text);
    if (a == INADDR_NONE) return ERROR_INVALID_INADDR;
    *addr = a;
    return KX_OK;
}

// Builds a 16-byte field, not a string: up to 15 characters of the serial, zeros up to index 14,
// and 'V' at index 15. With size 16 and a serial of 15 characters there is no NUL. Without a
// serial the buffer is left zeroed and the result is still KX_OK.
i32 kx_make_peer_id(const char *serial, char *buf, u32 size) {
    if (!buf || size < 16) return -1;
    // Needed before the copy, because kx_strncpy does not clear what follows a short serial.
    std::memset(buf, 0, size);
    if (serial && serial[0]) {
        kx_strncpy(buf, serial, 15);
        buf[15] = 'V';
    }
    return KX_OK;
}

i32 kx_get_peer_id(char *buf, u32 size) {
    if (!buf || size < 16) return -1;
    return kx_make_peer_id(kx_get_device_id(), buf, size);
}
