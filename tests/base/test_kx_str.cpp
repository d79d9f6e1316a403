// Text and number helpers: the formatter, number conversions both ways, the
// string functions and the peer id.
#include "base/kx_str.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"

namespace {

// A stray write of this same byte value would go unnoticed, so it has to stay a character that no
// expected text contains.
const char CANARY = '\x5A';

// One formatter call into a 64-byte buffer prefilled with a canary; the bytes
// at and after `size` must come back untouched.
struct fmt_result {
    // Copied out of the local buffer before F returns, so a result stays valid for as long as the
    // case table does.
    std::string text;
    i32 ret;
    bool tail_intact;
};

// The numbers count parameters from one: the format is the second and the variable arguments start
// at the third. They must move along if the signature changes.
fmt_result F(u32 size, const char *format, ...) KX_PRINTF(2, 3);
// The size must not exceed the 64 bytes of buf. A larger one would let the formatter run past the
// array, and the canary loop would have nothing left to look at. The calls here use at most 32.
fmt_result F(u32 size, const char *format, ...) {
    char buf[64];
    std::memset(buf, CANARY, sizeof buf);
    va_list ap;
    va_start(ap, format);
    i32 ret = kx_vsnprintf(buf, size, format, ap);
    va_end(ap);
    bool intact = true;
    // Starting at size rather than at the end of the text means the formatter may use all of its
    // own room. With size 0 every one of the 64 bytes must still hold the canary.
    for (u32 i = size; i < sizeof buf; ++i)
        intact = intact && buf[i] == CANARY;
    // With size 0 nothing is written, so buf holds no terminator and building a string from it
    // would read beyond the array. Any other size relies on the formatter having terminated its
    // text.
    std::string text = size ? std::string(buf) : std::string();
    return {text, ret, intact};
}

// The result is computed while the table is being initialised, so all formatter calls of a table
// have run before its first comparison. The label is what identifies the row in a failure.
struct fmt_case {
    const char *what;
    fmt_result got;
    const char *want;
    i32 want_ret;
};

// Formats the compiler would warn about on purpose: a trailing '%' and a
// character that is no conversion are printed as text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
fmt_result trailing_percent() {
    // The number becomes "50", and the final '%' has no conversion after it and is copied as it
    // is, giving "50%" and a count of 3.
    return F(32, "%d%", 50);
}
fmt_result unknown_conversion() {
    // The unknown %y must not consume an argument. The 7 then still belongs to %d and the text is
    // "%y|7".
    return F(32, "%y|%d", 7);
}
fmt_result lone_percent_before_space() {
    // Two malformed cases in one: '%' followed by '!', and a flag that runs into the end of the
    // format. All 8 characters come out as written, and no argument may be fetched because none is
    // passed.
    return F(32, "100%! %-");
}
fmt_result zero_flag_with_precision() {
    // Precision 3 turns 7 into "007", and width 5 then pads with blanks, not zeros, because a
    // precision switches the zero flag off.
    return F(32, "%05.3d", 7);
}
#pragma GCC diagnostic pop

// A null text the compiler cannot see is null: passing one to %s is a case
// our formatter defines, not a mistake to warn about.
const char *volatile null_source = nullptr;

TEST(KxFormat, ConversionsWidthsAndTruncation) {
    const char *null_text = null_source;
    // In standard C, "a%nb" would store 1 here, the count of characters so far. Starting from 0
    // makes such a write visible in the check after the loop.
    int n_sink = 0;
    // Several rows differ from C's printf on purpose: %x prints upper-case digits, a null %s
    // prints nothing, and a cut result returns the characters stored, so 12345 in 4 bytes gives 3
    // where snprintf would give 5. %f is printed as text, yet its double is still consumed, so the
    // 3 after it reaches %d. The narrowing row keeps the low bits: 0x1FF becomes 0xFF, which is -1
    // as a signed char, and 0x12345 becomes 0x2345, which is 9029. The %ld and %lu rows need a
    // 64-bit long.
    const fmt_case cases[] = {
        // conversions
        {"d zero", F(32, "%d", 0), "0", 1},
        {"d negative", F(32, "%d", -5), "-5", 2},
        {"d min", F(32, "%d", INT32_MIN), "-2147483648", 11},
        {"d max", F(32, "%d", INT32_MAX), "2147483647", 10},
        {"i", F(32, "%i", -12), "-12", 3},
        {"u max", F(32, "%u", 4294967295u), "4294967295", 10},
        {"x upper digits", F(32, "%x", 255u), "FF", 2},
        {"X", F(32, "%X", 0xDEADBEEFu), "DEADBEEF", 8},
        {"x zero", F(32, "%x", 0u), "0", 1},
        {"s", F(32, "<%s>", "abc"), "<abc>", 5},
        {"s null writes nothing", F(32, "[%s]%d", null_text, 4), "[]4", 3},
        {"ld is a long", F(32, "%ld", -5000000000L), "-5000000000", 11},
        {"lu is a long", F(32, "%lu", 4294967296UL), "4294967296", 10},
        {"lld min", F(32, "%lld", LLONG_MIN), "-9223372036854775808", 20},
        {"llu max", F(32, "%llu", ULLONG_MAX), "18446744073709551615", 20},
        {"64-bit then 32-bit stay aligned", F(32, "%lld|%d|%s", 1LL << 40, 7, "z"),
         "1099511627776|7|z", 17},
        {"hh and h narrow", F(32, "%hhd %hu", 0x1FF, 0x12345), "-1 9029", 7},
        {"zu", F(32, "%zu", static_cast<size_t>(123)), "123", 3},
        {"c", F(32, "%c%c", 'o', 'k'), "ok", 2},
        {"o", F(32, "%o", 8u), "10", 2},
        {"percent", F(32, "%%d%d", 3), "%d3", 3},
        {"trailing percent", trailing_percent(), "50%", 3},
        {"unknown conversion is text", unknown_conversion(), "%y|7", 4},
        {"percent before no conversion", lone_percent_before_space(), "100%! %-", 8},
        {"floating point keeps later args aligned", F(32, "%f|%d", 1.5, 3), "%f|3", 4},
        {"n writes nothing", F(32, "a%nb", &n_sink), "ab", 2},
        // widths, flags and precision
        {"width", F(32, "%5d", 42), "   42", 5},
        {"left", F(32, "%-5d|", 42), "42   |", 6},
        {"clock", F(32, "%02d:%02d", 5, 7), "05:07", 5},
        {"zero pad narrower than value", F(32, "%02d", 123), "123", 3},
        {"zero pad after sign", F(32, "%05d", -42), "-0042", 5},
        {"zero pad hex", F(32, "%08X", 0xBEEFu), "0000BEEF", 8},
        {"zero pad 64-bit", F(32, "%020llu", 7ULL), "00000000000000000007", 20},
        {"alternate hex", F(32, "%#x", 255u), "0xFF", 4},
        {"plus", F(32, "%+d", 3), "+3", 2},
        {"string width", F(32, "%3s|%-3s|", "a", "b"), "  a|b  |", 8},
        {"star width", F(32, "%*d", 4, 9), "   9", 4},
        {"negative star width is left", F(32, "%*d|", -3, 9), "9  |", 4},
        {"string precision", F(32, "%.2s", "abcd"), "ab", 2},
        {"star precision", F(32, "%.*s", 3, "abcdef"), "abc", 3},
        {"integer precision", F(32, "%.3d", 7), "007", 3},
        {"precision beats zero flag", zero_flag_with_precision(), "  007", 5},
        // buffer room: the text is the longest prefix that fits, the result its length
        {"string cut", F(8, "%s", "abcdefghij"), "abcdefg", 7},
        {"number cut keeps its leading digits", F(4, "%d", 12345), "123", 3},
        {"negative cut", F(5, "%lld", -123456LL), "-123", 4},
        {"padding cut", F(3, "%05d", 1), "00", 2},
        {"exact fit", F(6, "%u", 12345u), "12345", 5},
        {"text then number", F(6, "ab%dcd", 123), "ab123", 5},
        {"size one", F(1, "%d", 5), "", 0},
        {"size zero writes nothing", F(0, "%d", 5), "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.text, c.want);
        EXPECT_EQ(c.got.ret, c.want_ret);
        EXPECT_TRUE(c.got.tail_intact) << "wrote past the buffer size";
    }
    // The argument of %n must be consumed without being written through, so a format string can
    // never change memory outside the output buffer.
    EXPECT_EQ(n_sink, 0) << "%n must never write through its argument";
}

TEST(KxFormat, NullBufferOrFormat) {
    EXPECT_EQ(kx_snprintf(nullptr, 10, "%d", 1), 0);
    // Starts with visible text, so the empty string expected below proves that the formatter
    // stored a terminator even without a format.
    char buf[4] = "xyz";
    // Passed through a variable because a literal null would be diagnosed at the call.
    const char *no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_EQ(kx_snprintf(buf, sizeof buf, no_format), 0);
#pragma GCC diagnostic pop
    EXPECT_STREQ(buf, "");
}

// A precision bounds how much of a %s argument is read, so a fixed-size field
// without a terminating NUL may be printed with it. The field here ends right
// before an unreadable page: a single byte read past it would fault.
TEST(KxFormat, PrecisionBoundsTheStringRead) {
    // Protection works on whole pages, so the size is asked for at run time; a fixed 4096 would
    // misplace the guard on systems with larger pages.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *guard = static_cast<char *>(map) + page;
    // Only the second page loses access. The first stays writable, so the field can sit directly
    // against the boundary.
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    char *field = guard - 3;
    // Copies three letters and no terminator. A formatter that measured the argument with strlen
    // before applying the precision would walk into the guard page and crash the test.
    std::memcpy(field, "abc", 3);
    // No precision here may exceed 3, the length of the field. The "%5.3s" row matters because
    // padding needs the length first, and that measurement has to respect the precision too: three
    // characters in width 5 leave two blanks.
    struct {
        const char *format;
        const char *want;
    } cases[] = {{"[%.3s]", "[abc]"}, {"[%.2s]", "[ab]"}, {"[%5.3s]", "[  abc]"}, {"[%.0s]", "[]"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        char buf[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        i32 n = kx_snprintf(buf, sizeof buf, c.format, field);
#pragma GCC diagnostic pop
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, static_cast<i32>(std::strlen(c.want)));
    }
    char buf[16];
    // The same bound supplied as an argument: the 3 is taken first as the precision, then the
    // pointer, which gives "abc" plus the bar, 4 characters.
    EXPECT_EQ(kx_snprintf(buf, sizeof buf, "%.*s|", 3, field), 4);
    EXPECT_STREQ(buf, "abc|");
    munmap(map, 2 * page);
}

// ---- numbers ----

struct to_str_case {
    u64 value;
    bool negative; // value is then the magnitude of an i64
    u32 size;
    u32 base;
    // The outcome also fixes the buffer: an overflow leaves an empty string, while an invalid base
    // leaves the earlier content alone.
    i32 want_ret;
    // Null stands for the one result too long to spell out, 64 binary ones.
    const char *want;
};

TEST(KxNumber, ToTextInBase) {
    // Sizes include the terminator, so the rows come in pairs around the limit: 12345 needs 6
    // bytes and fails with 5. UINT64_MAX has 20 decimal digits and needs 21, or 65 in binary. The
    // smallest i64 has 19 digits plus a sign, so it needs 21 as well. Bases 0, 1 and 17 are
    // refused.
    const to_str_case cases[] = {
        {0, false, 2, 10, KX_OK, "0"},
        {0, false, 1, 10, BUFFER_OVERFLOW, ""},
        {12345, false, 4, 10, BUFFER_OVERFLOW, ""}, // never a cut-off "345"
        {12345, false, 6, 10, KX_OK, "12345"},
        {12345, false, 5, 10, BUFFER_OVERFLOW, ""},
        {255, false, 3, 16, KX_OK, "FF"},
        {5, false, 8, 2, KX_OK, "101"},
        {64, false, 8, 8, KX_OK, "100"},
        {UINT64_MAX, false, 21, 10, KX_OK, "18446744073709551615"},
        {UINT64_MAX, false, 20, 10, BUFFER_OVERFLOW, ""},
        {UINT64_MAX, false, 17, 16, KX_OK, "FFFFFFFFFFFFFFFF"},
        {UINT64_MAX, false, 65, 2, KX_OK, nullptr}, // 64 ones
        {10, false, 8, 17, INVALID_ARGUMENT, "untouched"},
        {10, false, 8, 1, INVALID_ARGUMENT, "untouched"},
        {10, false, 8, 0, INVALID_ARGUMENT, "untouched"},
        {5, true, 3, 10, KX_OK, "-5"},
        {5, true, 2, 10, BUFFER_OVERFLOW, ""},
        {255, true, 8, 16, KX_OK, "-FF"},
        {0x8000000000000000ULL, true, 21, 10, KX_OK, "-9223372036854775808"},
        {0x8000000000000000ULL, true, 20, 10, BUFFER_OVERFLOW, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.negative ? "-" : "") << c.value << " size "
                                          << c.size << " base " << c.base);
        // Must stay larger than the biggest size in the table, 65, so that some canary bytes
        // remain behind it to check.
        char buf[80];
        std::memset(buf, CANARY, sizeof buf);
        std::strcpy(buf, "untouched");
        // Negation is done in unsigned arithmetic, where it wraps instead of overflowing. A
        // magnitude of 5 becomes 2^64 - 5, which converts to -5, and 0x8000000000000000 maps to
        // itself, the smallest i64, whose magnitude no positive i64 can hold.
        i32 ret = c.negative
                      ? kx_s64_to_str_base(static_cast<i64>(0 - c.value), buf, c.size, c.base)
                      : kx_u64_to_str_base(c.value, buf, c.size, c.base);
        EXPECT_EQ(ret, c.want_ret);
        if (c.want)
            EXPECT_STREQ(buf, c.want);
        else
            EXPECT_EQ(std::string(buf), std::string(64, '1'));
        // The first ten bytes were overwritten by "untouched" and its terminator, so the canary
        // can be expected from index 10 at the earliest, or from size when that is larger.
        for (u32 i = std::max<u32>(c.size, 10); i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], CANARY) << "wrote past the buffer at " << i;
    }
}

TEST(KxNumber, ThirtyTwoBitFormsAndDecimalText) {
    char buf[24];
    EXPECT_EQ(kx_s32_to_str_base(INT32_MIN, buf, sizeof buf, 10), KX_OK);
    EXPECT_STREQ(buf, "-2147483648");
    EXPECT_EQ(kx_u32_to_str_base(UINT32_MAX, buf, sizeof buf, 16), KX_OK);
    EXPECT_STREQ(buf, "FFFFFFFF");
    // Negative values print as a sign and a magnitude in every base tested, so -1 in base 16 is
    // "-1" and not the bit pattern "FFFFFFFF".
    EXPECT_EQ(kx_s32_to_str_base(-1, buf, sizeof buf, 16), KX_OK);
    EXPECT_STREQ(buf, "-1");

    // These decimal forms return the number of digits, or -1 when the text does not fit, unlike
    // the base forms above, which return a status code. The size still counts the terminator:
    // 12345 needs 6 and returns 5.
    struct {
        u64 value;
        u32 size;
        i32 want_ret;
        const char *want;
    } cases[] = {
        {12345, 6, 5, "12345"},
        {12345, 5, -1, ""},
        {0, 2, 1, "0"},
        {UINT64_MAX, 21, 20, "18446744073709551615"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Old content makes the failing row meaningful: the buffer must be emptied, not left with
        // the previous text.
        std::strcpy(buf, "junk");
        EXPECT_EQ(kx_u64_to_str(c.value, buf, c.size), c.want_ret);
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(kx_u32_to_str(4294967295u, buf, 11), 10);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(kx_u32_to_str(4294967295u, buf, 10), -1);
    EXPECT_STREQ(buf, "");
}

TEST(KxNumber, DecimalTextToU64RefusesOverflowAndNonDigits) {
    // Differs from every value the table expects on success, so a failed conversion that still
    // stored something would show up.
    const u64 UNSET = 0xABCDABCDABCDABCDULL;
    // Overflow is judged by value, not by length: 42 characters with leading zeros still give
    // UINT64_MAX, while the 20 characters of UINT64_MAX + 1 are refused. The 21-digit row is
    // UINT64_MAX times ten, which overflows in the multiplication step rather than in adding a
    // digit. Signs and blanks are not accepted, and a length of 0 is an error even if the text
    // holds a digit.
    struct {
        const char *text;
        u32 len;
        i32 want_ret;
        u64 want;
    } cases[] = {
        {"0", 1, KX_OK, 0},
        {"42", 2, KX_OK, 42},
        {"123abc", 3, KX_OK, 123}, // only len characters count
        {"18446744073709551615", 20, KX_OK, UINT64_MAX},
        {"000000000000000000000018446744073709551615", 42, KX_OK, UINT64_MAX},
        {"18446744073709551616", 20, INVALID_ARGUMENT, UNSET},
        {"99999999999999999999", 20, INVALID_ARGUMENT, UNSET},
        {"184467440737095516150", 21, INVALID_ARGUMENT, UNSET},
        {"12a", 3, INVALID_ARGUMENT, UNSET},
        {"-1", 2, INVALID_ARGUMENT, UNSET},
        {"+1", 2, INVALID_ARGUMENT, UNSET},
        {" 1", 2, INVALID_ARGUMENT, UNSET},
        {"", 0, INVALID_ARGUMENT, UNSET},
        {"5", 0, INVALID_ARGUMENT, UNSET},
        {nullptr, 3, INVALID_ARGUMENT, UNSET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        u64 v = UNSET;
        EXPECT_EQ(kx_str_to_u64(c.text, c.len, &v), c.want_ret);
        EXPECT_EQ(v, c.want);
    }
}

TEST(KxNumber, AtoiAndAbsStayDefinedAtTheLimits) {
    EXPECT_EQ(kx_atoi("123"), 123);
    EXPECT_EQ(kx_atoi("  -45x"), -45);
    // Out-of-range text saturates at the nearest limit instead of wrapping.
    EXPECT_EQ(kx_atoi("99999999999"), INT32_MAX);
    EXPECT_EQ(kx_atoi("-99999999999"), INT32_MIN);
    EXPECT_EQ(kx_atoi(nullptr), 0);
    EXPECT_EQ(kx_abs(-3), 3);
    // 2147483648 does not fit in an i32, so the input comes back unchanged. Callers must not
    // assume that the result is non-negative.
    EXPECT_EQ(kx_abs(INT32_MIN), INT32_MIN);
}

// ---- addresses ----

TEST(KxAddress, ParseAndPrintIpv4) {
    u32 addr = 0x12345678;
    EXPECT_EQ(kx_parse_ipv4("10.1.2.3", &addr), KX_OK);
    // The parsed address is in network byte order, which is why the expected value goes through
    // htonl.
    EXPECT_EQ(addr, htonl(0x0A010203));
    // The broadcast address is well formed but refused: its all-ones value is the one inet_addr
    // uses to report an error. Each failure must also leave the output variable as it was.
    for (const char *bad : {"host", "255.255.255.255", "1.2.3.999", ""}) {
        SCOPED_TRACE(bad);
        u32 a = 0x12345678;
        EXPECT_EQ(kx_parse_ipv4(bad, &a), ERROR_INVALID_INADDR);
        EXPECT_EQ(a, 0x12345678u);
    }
    EXPECT_EQ(kx_parse_ipv4(nullptr, &addr), ERROR_INVALID_INADDR);

    char buf[16];
    EXPECT_EQ(kx_inet_ntoa(kx_inet_addr("10.1.2.3"), buf, 9), KX_OK);
    EXPECT_STREQ(buf, "10.1.2.3");
    EXPECT_EQ(kx_inet_ntoa(kx_inet_addr("10.1.2.3"), buf, 8), BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, ""); // never an unterminated cut
    // Printing accepts the address that parsing refuses. Its 15 characters and terminator fill the
    // buffer exactly.
    EXPECT_EQ(kx_inet_ntoa(0xFFFFFFFFu, buf, 16), KX_OK);
    EXPECT_STREQ(buf, "255.255.255.255");

    EXPECT_EQ(kx_htons(0x1234), htons(0x1234));
    EXPECT_EQ(kx_ntohs(kx_htons(0xBEEF)), 0xBEEF);
}

// ---- string helpers ----

TEST(KxString, StrncpyStopsAfterNulAndAddsNoneAtTheLimit) {
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(kx_strncpy(buf, "ab", 6), KX_OK);
    // The explicit length keeps the embedded NUL in the comparison. Copying stops after the
    // terminator, so the bytes up to the limit of 6 stay 'z', where C's strncpy would fill them
    // with zeros.
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0zzzzz", 8));
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(kx_strncpy(buf, "abcdef", 3), KX_OK);
    // The limit was reached before the end of the source, so no terminator was written. A caller
    // who needs a string has to add one.
    EXPECT_EQ(std::string(buf, 8), "abczzzzz");

    char cat[16] = "ab";
    EXPECT_EQ(kx_strncat(cat, "cdef", 2), KX_OK);
    EXPECT_STREQ(cat, "abcd");
}

TEST(KxString, SearchesFromAnOffset) {
    const char *t = "a/b/c";
    EXPECT_EQ(kx_strchr(t, '/', 0), t + 1);
    // The slashes sit at offsets 1 and 3. A search from 2 skips the first, and the result still
    // points into the original text rather than counting from the offset.
    EXPECT_EQ(kx_strchr(t, '/', 2), t + 3);
    EXPECT_EQ(kx_strchr(t, '/', 4), nullptr);
    EXPECT_EQ(kx_strchr(t, '/', 50), nullptr); // past the end is absent, not a wild read
    EXPECT_EQ(kx_strrchr(t, '/'), t + 3);
    EXPECT_EQ(kx_strrchr(t, 'x'), nullptr);
    EXPECT_EQ(kx_strstr(t, "b/", 0), t + 2);
    EXPECT_EQ(kx_strstr(t, "a", 1), nullptr);
    EXPECT_EQ(kx_strstr(t, "c", 50), nullptr);
    EXPECT_EQ(kx_strchr(static_cast<const char *>(nullptr), 'a', 0), nullptr);
    EXPECT_EQ(kx_strlen(nullptr), 0u);
}

TEST(KxString, CaseInsensitiveSearchFoldsAsciiOnly) {
    // The high-byte rows use pairs that differ by 0x20, the same distance as between ASCII cases:
    // 0xC1 and 0xE1, for example. Folding them as letters would report matches between different
    // double-byte characters. The last row shows that an ASCII letter beside such a byte is still
    // folded.
    struct {
        const char *text;
        const char *pattern;
        u32 start;
        int want; // offset in text, -1 for absent
    } cases[] = {
        {"text/html; charset=x", "TEXT/HTML", 0, 0},
        {"Content-Type: x", "content-type", 0, 0},
        {"aXb AXB", "axb", 1, 4},
        {"aab", "AB", 0, 1}, // a partial match must not swallow the real start
        {"abc", "", 1, 1},   // an empty pattern matches at start
        {"abc", "", 3, -1},  // but not in an empty rest
        {"abc", "c", 9, -1},
        {"abc", "abcd", 0, -1},
        {"", "a", 0, -1},
        // bytes above 0x7F (GBK lead and trail bytes) are never folded
        {"x\xE1y", "\xC1", 0, -1},
        {"x\xC1y", "\xE1", 0, -1},
        {"\xD5\xC5\xC8\xFD", "\xF5\xE5", 0, -1},
        {"x\xC1y", "\xC1Y", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " / " << c.pattern << " @" << c.start);
        const char *got = kx_stristr(c.text, c.pattern, c.start);
        // Turns the returned pointer into an offset, so that absence and position fit in one
        // expected number.
        EXPECT_EQ(got ? static_cast<int>(got - c.text) : -1, c.want);
    }

    EXPECT_EQ(kx_stricmp("HeLLo", "hello"), 0);
    EXPECT_NE(kx_stricmp("\xC1", "\xE1"), 0);
    // Holds only after folding: 'a' is 97 and 'B' is 66, so raw bytes would compare the other way
    // round.
    EXPECT_LT(kx_stricmp("a", "B"), 0);
    EXPECT_GT(kx_stricmp("\x80", "a"), 0); // bytes compare unsigned
    EXPECT_GT(kx_stricmp("ab", "A"), 0);

    // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so an off-by-one in the range test
    // would change them.
    char lower[] = "AbZ\xC1\xDA@[";
    kx_strlwr(lower);
    EXPECT_STREQ(lower, "abz\xC1\xDA@[");
    // Takes in both neighbours of the lower-case range, '`' and '{', two values above 0x7F, and
    // -1. Everything outside 'a' to 'z' must come back unchanged.
    const i32 chars[] = {'a', 'z', 'A', '{', '`', 0xE1, 0xC1, -1, 0};
    for (i32 ch : chars) {
        i32 want = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
        EXPECT_EQ(kx_toupper(ch), want) << ch;
    }
}

TEST(KxString, ByteComparisons) {
    const u8 a[] = {1, 2, 0x80};
    const u8 b[] = {1, 2, 0x01};
    const u8 c[] = {1, 3, 0x00};
    EXPECT_EQ(kx_memcmp(a, a, 3), 0);
    // The result is the difference of the first unequal bytes, read as signed. Its sign is
    // therefore the opposite of what the standard memcmp gives for 0x80 against 0x01, so the two
    // are not interchangeable for ordering.
    EXPECT_EQ(kx_memcmp(a, b, 3), -129); // signed bytes: -128 - 1
    EXPECT_EQ(kx_memcmp(b, c, 3), -1);
    EXPECT_EQ(kx_memcmp(a, b, 2), 0);

    // Returns 1 for equal, the reverse of the zero that kx_memcmp returns.
    EXPECT_EQ(kx_mem_equal(a, b, 2), 1);
    EXPECT_EQ(kx_mem_equal(a, b, 3), 0);
    EXPECT_EQ(kx_bytes_equal(a, 2, b, 2), 1);
    EXPECT_EQ(kx_bytes_equal(a, 2, b, 3), 0);
    // A null pointer is unequal even at length 0, whereas two real pointers with length 0 compare
    // equal on the next line.
    EXPECT_EQ(kx_bytes_equal(nullptr, 0, b, 0), 0);
    EXPECT_EQ(kx_bytes_equal(a, 0, b, 0), 1);

    u8 id1[20] = {};
    u8 id2[20] = {};
    EXPECT_EQ(kx_id20_is_set(id1), 0);
    EXPECT_EQ(kx_id20_is_set(nullptr), 0);
    EXPECT_EQ(kx_id20_equal(id1, id2), 1);
    EXPECT_EQ(kx_id20_equal(id1, nullptr), 0);
    // Changes only the last of the 20 bytes, so both helpers have to look at the whole id to
    // notice it.
    id2[19] = 1;
    EXPECT_EQ(kx_id20_is_set(id2), 1);
    EXPECT_EQ(kx_id20_equal(id1, id2), 0);
}

TEST(KxString, Trim) {
    struct {
        const char *in;
        const char *left;
        const char *right;
    } cases[] = {
        {"  a b \r\n", "a b \r\n", "  a b"},
        {"\t\r\n ", "", ""},
        {"", "", ""},
        {"x", "x", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char l[32], r[32];
        // Each trim gets its own copy because both edit the text in place. The left trim must move
        // the remaining text to the front, since the caller goes on using the same pointer.
        std::strcpy(l, c.in);
        std::strcpy(r, c.in);
        EXPECT_EQ(kx_trim_left(l), KX_OK);
        EXPECT_EQ(kx_trim_right(r), KX_OK);
        EXPECT_STREQ(l, c.left);
        EXPECT_STREQ(r, c.right);
    }
    EXPECT_EQ(kx_trim_left(nullptr), INVALID_ARGUMENT);
}

TEST(KxString, ReplaceInPlace) {
    // Replaced text is not scanned again: "aaaa" gives "aa", where rescanning would shrink it to
    // "a". A replacement longer than the old text returns -1 and changes nothing, since the
    // function is given no buffer size to grow into.
    struct {
        const char *text;
        const char *old_text;
        const char *new_text;
        i32 want_ret;
        const char *want;
    } cases[] = {
        {"x%7Cy%7C", "%7C", "|", KX_OK, "x|y|"},
        {"aaaa", "aa", "a", KX_OK, "aa"}, // scanning goes on after each replacement
        {"abab", "ab", "ba", KX_OK, "baba"},
        {"abc", "abc", "", KX_OK, ""},
        {"abc", "x", "", KX_OK, "abc"},
        {"abc", "a", "bb", -1, "abc"},
        {"abc", "", "", INVALID_ARGUMENT, "abc"}, // an empty old would never advance
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " " << c.old_text << "->" << c.new_text);
        char buf[32];
        std::strcpy(buf, c.text);
        EXPECT_EQ(kx_str_replace(buf, c.old_text, c.new_text), c.want_ret);
        EXPECT_STREQ(buf, c.want);
    }
    char buf[8] = "abc";
    EXPECT_EQ(kx_str_replace(buf, nullptr, "x"), INVALID_ARGUMENT);
    EXPECT_EQ(kx_str_replace(buf, "a", nullptr), INVALID_ARGUMENT);
}

// Empties the list and frees each item after copying it. The pieces made by the split belong to
// the caller, so this must only see lists whose items came from the kx allocator.
std::vector<std::string> take_strings(kx_list *list) {
    std::vector<std::string> out;
    void *item = nullptr;
    while (kx_list_size(list) > 0) {
        EXPECT_EQ(kx_list_pop_front(list, &item), KX_OK);
        out.emplace_back(static_cast<char *>(item));
        kx_free(item);
    }
    return out;
}

TEST(KxString, SplitKeepsEmptyInnerPiecesOnly) {
    ASSERT_EQ(kx_list_pool_init(), KX_OK);
    // Each separator ends one piece, even an empty one, and text after the last separator counts
    // only if it is not empty. Text with no separator at all therefore yields nothing, not itself:
    // "abc" gives an empty list.
    struct {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},
        {",a", {"", "a"}},
        {",", {""}},
        {"abc", {}},
        {"", {}},
        {"ed2k,file,x,12,hash,", {"ed2k", "file", "x", "12", "hash"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kx_list list;
        kx_list_init(&list);
        EXPECT_EQ(kx_str_split(c.text, ',', &list), KX_OK);
        EXPECT_EQ(take_strings(&list), c.want);
    }

    // Pieces are appended after what the list already holds.
    kx_list list;
    kx_list_init(&list);
    char first[] = "keep";
    ASSERT_EQ(kx_list_push_back(&list, first), KX_OK);
    EXPECT_EQ(kx_str_split("p|q", '|', &list), KX_OK);
    ASSERT_EQ(kx_list_size(&list), 3u);
    void *item = nullptr;
    // Popped by hand because this item is a local array, and take_strings would pass it to
    // kx_free. Comparing pointers also shows that the list stores the pointer itself.
    kx_list_pop_front(&list, &item);
    EXPECT_EQ(item, first);
    EXPECT_EQ(take_strings(&list), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(kx_str_split(nullptr, ',', &list), INVALID_ARGUMENT);
}

// ---- peer id ----

TEST(KxPeerId, FormedFromTheSerial) {
    // The id takes 16 bytes: up to 15 serial characters, zeros for a shorter serial, and 'V' at
    // index 15. Longer serials are cut and any room beyond 16 is zeroed. Without a serial the
    // whole buffer is zero, with no 'V'. A size below 16 fails before anything is written.
    struct {
        const char *serial;
        u32 size;
        i32 want_ret;
        std::string want; // the whole buffer; empty when it must stay untouched
    } cases[] = {
        {"123456789012345", 16, KX_OK, "123456789012345V"},
        {"1234567890", 16, KX_OK, std::string("1234567890\0\0\0\0\0V", 16)},
        {"12345678901234567890", 16, KX_OK, "123456789012345V"},
        {"123456789012345", 20, KX_OK, std::string("123456789012345V\0\0\0\0", 20)},
        {nullptr, 16, KX_OK, std::string(16, '\0')},
        {"", 16, KX_OK, std::string(16, '\0')},
        {"123456789012345", 15, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "(none)");
        char buf[24];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(kx_make_peer_id(c.serial, buf, c.size), c.want_ret);
        if (c.want.empty())
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
        else
            EXPECT_EQ(std::string(buf, c.size), c.want);
        // Index 23 lies beyond the largest size in the table, 20, so it must keep its fill in
        // every row.
        EXPECT_EQ(buf[sizeof buf - 1], 'x');
    }
}

// Stands in for a device: it fills the buffer and returns the number of characters, without the
// terminator.
i32 serial_ten(char *buf, u32 size) {
    kx_strncpy(buf, "1234567890", size);
    return 10;
}

// Reports no serial by returning 0, and stores the empty string only if there is room for its
// terminator.
i32 serial_none(char *buf, u32 size) {
    if (size) buf[0] = '\0';
    return 0;
}

TEST(KxPeerId, TakesTheDeviceSerial) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // The source stays registered until it is replaced, so the test ends by setting it back to
    // null; otherwise later tests in the process would still get this serial.
    kx_net_set_serial_source(serial_ten);
    EXPECT_EQ(kx_get_peer_id(buf, 15), -1);
    // The fill is intact, so the size check comes before any write to the caller's buffer.
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'x'));
    EXPECT_EQ(kx_get_peer_id(buf, 16), KX_OK);
    EXPECT_EQ(std::string(buf, 16), std::string("1234567890\0\0\0\0\0V", 16));
    kx_net_set_serial_source(serial_none);
    EXPECT_EQ(kx_get_peer_id(buf, 16), KX_OK);
    EXPECT_EQ(std::string(buf, 16), std::string(16, '\0'));
    kx_net_set_serial_source(nullptr);
}

} // namespace
