// Code pages: the tables against the system's iconv, conversions, buffer room,
// invalid input and encoding detection.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/kx_codepage.h"

namespace {

using std::string;

// The system's converter from one charset to another.
struct sys_codec {
    // Owned by this object: opened in the constructor, closed in the destructor. One object serves
    // a whole loop of conversions because each call resets the descriptor first.
    iconv_t cd;
    // iconv_open takes the target charset first, so the two names are passed in swapped order
    // here.
    sys_codec(const char *from, const char *to) : cd(iconv_open(to, from)) {
        // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor
        // does not allow.
        EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " > " << to;
    }
    ~sys_codec() { iconv_close(cd); }

    // The conversion of `in`, or nothing when the system refuses it.
    std::optional<string> operator()(const string &in) const {
        // Four output bytes for each input byte, plus 8, is more than the conversions here need,
        // so a refusal means bad input and not a full buffer. A two-byte code gets 16 bytes and
        // uses at most 3 of them in UTF-8.
        string out(in.size() * 4 + 8, '\0');
        char *ip = const_cast<char *>(in.data());
        char *op = out.data();
        size_t il = in.size(), ol = out.size();
        // Puts the descriptor back into its initial state. Without it, state left by an earlier
        // refused text could carry over into this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv returns -1 for an invalid or an incomplete sequence and otherwise leaves il at the
        // count of unread bytes. Either sign means that the text was not converted whole.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
            return std::nullopt;
        // ol has become the room left over, so the difference is what was written: for the GBK
        // bytes C4 E3, 16 - 13 = 3.
        out.resize(out.size() - ol);
        return out;
    }
};

// Opens and closes a codec for a single text, which suits fixtures; the table loops keep one
// sys_codec instead. Some callers dereference the result at once, so their text must exist in both
// charsets.
std::optional<string> sys_recode(const string &in, const char *from, const char *to) {
    return sys_codec(from, to)(in);
}

// Builds at most three bytes, so `ch` must not exceed 0xFFFF. Surrogates are not refused here; the
// loop over the basic plane skips them itself.
string utf8_of(u32 ch) {
    char b[4] = {};
    if (ch < 0x80) return string(1, static_cast<char>(ch));
    if (ch < 0x800) {
        // Example: U+00B7 gives C0 | 2 = C2, then 80 | 37 = B7. The shift binds tighter than the
        // bitwise operators, so no more parentheses are needed.
        b[0] = static_cast<char>(0xC0 | ch >> 6);
        b[1] = static_cast<char>(0x80 | (ch & 0x3F));
        return string(b, 2);
    }
    // Example: U+4F60 gives E0 | 4 = E4, then 80 | 3D = BD, then 80 | 20 = A0.
    b[0] = static_cast<char>(0xE0 | ch >> 12);
    b[1] = static_cast<char>(0x80 | (ch >> 6 & 0x3F));
    b[2] = static_cast<char>(0x80 | (ch & 0x3F));
    return string(b, 3);
}

// The high byte comes first, as both GBK and Big5 store a code: 0xC4E3 becomes C4 E3.
string pair_of(u32 code) {
    return string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Arguments are the source, its length in bytes, the destination and a length that works both
// ways: the capacity going in, the bytes written without the NUL coming out. A null destination
// asks for the size only.
typedef i32 (*byte_converter)(const char *, u32, char *, u32 *);

// Runs a byte converter into a heap buffer of exactly `cap` bytes, so that a
// write past it is caught; nothing when it fails. Also checks the size query
// and the failure contract (length 0).
std::optional<string> run(byte_converter f, const string &in, u32 cap = 256) {
    // Starts at a value that no text here needs, so a converter that leaves it untouched is
    // noticed.
    u32 need = 12345;
    // The result is kept for later, because a query may succeed on a text whose conversion then
    // fails for lack of room.
    i32 qr = f(in.c_str(), static_cast<u32>(in.size()), nullptr, &need);
    // An empty vector may hand out a null pointer, which the converter would take for a size
    // query, and the capacity of 0 would go untested.
    std::vector<char> buf(cap ? cap : 1, 'x'); // never a null destination
    // Passes `cap` and not the vector's size, since the two differ when `cap` is 0.
    u32 len = cap;
    i32 r = f(in.c_str(), static_cast<u32>(in.size()), buf.data(), &len);
    if (r != 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(len, 0u);
        // The query must report 0 only when it failed itself. For C4 E3 into 3 bytes the query
        // rightly answers 3 while the conversion fails, because the NUL has no room.
        if (qr != 0) {
            EXPECT_EQ(need, 0u);
        }
        return std::nullopt;
    }
    EXPECT_EQ(qr, 0);
    EXPECT_EQ(need, len) << "size query and conversion disagree";
    // Strictly less, since the NUL at buf[len] has to lie inside the capacity too.
    EXPECT_LT(len, cap);
    EXPECT_EQ(buf[len], '\0');
    // Built with the explicit length, so a NUL inside the output is kept and compared.
    return string(buf.data(), len);
}

// The counterpart of run() for 16-bit output: `cap` and the returned lengths count units, not
// bytes.
std::optional<std::u16string> run_gbk_to_ucs2(const string &in, u32 cap = 64) {
    std::vector<u16> buf(cap, 0x7777);
    u32 len = cap;
    if (kx_gbk_to_ucs2(in.c_str(), static_cast<u32>(in.size()), buf.data(), &len) != 0) {
        EXPECT_EQ(len, 0u);
        return std::nullopt;
    }
    EXPECT_LT(len, cap);
    EXPECT_EQ(buf[len], 0);
    // The size query is made only after a success, when it has to agree with the conversion.
    u32 need = 0;
    EXPECT_EQ(kx_gbk_to_ucs2(in.c_str(), static_cast<u32>(in.size()), nullptr, &need), 0);
    EXPECT_EQ(need, len);
    return std::u16string(buf.begin(), buf.begin() + len);
}

// The source length counts 16-bit units while the output length counts bytes.
typedef i32 (*ucs2_converter)(const u16 *, u32, char *, u32 *);

// Makes the same checks as run(). The unit count comes from size(), so NUL units inside the text
// are passed on and each converter shows what it does with them.
std::optional<string> run_ucs2(ucs2_converter f, const std::u16string &in, u32 cap = 64) {
    const u16 *units = reinterpret_cast<const u16 *>(in.data());
    u32 count = static_cast<u32>(in.size());
    u32 need = 12345;
    i32 qr = f(units, count, nullptr, &need);
    std::vector<char> buf(cap ? cap : 1, 'x'); // never a null destination
    u32 len = cap;
    if (f(units, count, buf.data(), &len) != 0) {
        EXPECT_EQ(len, 0u);
        return std::nullopt;
    }
    EXPECT_EQ(qr, 0);
    EXPECT_EQ(need, len);
    EXPECT_LT(len, cap);
    EXPECT_EQ(buf[len], '\0');
    return string(buf.data(), len);
}

std::optional<string> to_gbk(const string &in, u32 cap = 256) {
    return run(kx_to_gbk, in, cap);
}

} // namespace

// Every double-byte GBK code decodes as the system's GBK does, or fails where it
// has no character, and every decoded character goes back to its code. (The
// system also reads a single 0x80; that byte is no part of our table.)
TEST(KxCodepageTables, GbkMatchesSystemForEveryDoubleByteCode) {
    const sys_codec sys("GBK", "UTF-8");
    u32 decoded = 0;
    // FF is no lead byte but is included so that its refusal is checked. Trail bytes start at 01,
    // because a 00 would end the C string and the converters refuse a length that is not the
    // text's.
    for (u32 lead = 0x81; lead <= 0xFF; lead++)
        for (u32 trail = 0x01; trail <= 0xFF; trail++) {
            string in = pair_of(lead << 8 | trail);
            auto want = sys(in);
            // One character needs at most 3 bytes and the NUL, so 8 leaves room and a failure
            // below can only come from the code itself.
            u32 len = 8;
            char out[8];
            i32 r = kx_gbk_to_utf8(in.c_str(), 2, out, &len);
            // Holds in both directions: a missing character and an invented one both fail. ASSERT
            // stops at the first bad code, which the message prints in hex.
            ASSERT_EQ(r == 0, want.has_value()) << std::hex << (lead << 8 | trail);
            if (!want) continue;
            decoded++;
            ASSERT_EQ(string(out, len), *want) << std::hex << (lead << 8 | trail);
            u32 back_len = 8;
            char back[8];
            // The way back proves that no two codes share a character, as only one of them could
            // be returned.
            ASSERT_EQ(
                kx_utf8_to_gbk(want->c_str(), static_cast<u32>(want->size()), back, &back_len), 0);
            ASSERT_EQ(string(back, back_len), in);
            u16 unit[4];
            // The room is counted in units; a result of 1 shows that the two bytes became one
            // unit.
            u32 units = 4;
            ASSERT_EQ(kx_gbk_to_ucs2(in.c_str(), 2, unit, &units), 0);
            ASSERT_EQ(units, 1u);
            // Encoding the unit again ties the UCS-2 result to the UTF-8 one, so the two decoders
            // cannot drift apart.
            ASSERT_EQ(utf8_of(unit[0]), *want);
        }
    // Fixes the number of characters as well. The comparison alone would still pass if the table
    // and the system lost the same codes.
    EXPECT_EQ(decoded, 21791u);
}

// Every character of the basic plane maps to GBK exactly when the system's GBK
// has a double-byte code for it, to the same code.
TEST(KxCodepageTables, EveryCharacterEncodesToGbkAsTheSystemDoes) {
    const sys_codec sys("UTF-8", "GBK");
    // Starts above ASCII, which is the same single byte in both encodings.
    for (u32 ch = 0x80; ch <= 0xFFFF; ch++) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (ch >= 0xD800 && ch <= 0xDFFF) continue;
        string in = utf8_of(ch);
        auto want = sys(in);
        if (want && want->size() == 1) want.reset(); // the system's single-byte 0x80
        char out[8];
        u32 len = 8;
        i32 r = kx_utf8_to_gbk(in.c_str(), static_cast<u32>(in.size()), out, &len);
        // A character without a code has to fail; a substitute such as a question mark would count
        // as success and be caught here.
        ASSERT_EQ(r == 0, want.has_value()) << std::hex << ch;
        if (want) {
            ASSERT_EQ(string(out, len), *want) << std::hex << ch;
        }
    }
}

// Every Big5 slot decodes as the system's Big5 except for our own rows and the
// codes left out of the table, and goes back to its code.
TEST(KxCodepageTables, Big5MatchesSystemWithOwnRows) {
    // Maps a code to the character we expect in place of the system's. A value of 0 means that the
    // code must not decode.
    const std::map<u32, u32> own = {
        {0xA145, 0x2022}, {0xA14E, 0xFF64}, {0xA15A, 0},      {0xA1C2, 0x203E}, {0xA1C3, 0},
        {0xA1C5, 0},      {0xA1E3, 0x223C}, {0xA1F2, 0x2641}, {0xA1F3, 0x2609}, {0xA1FE, 0},
        {0xA240, 0},      {0xA241, 0xFF0F}, {0xA242, 0xFF3C}, {0xA244, 0x00A5}, {0xA246, 0x00A2},
        {0xA247, 0x00A3}, {0xA2CC, 0},      {0xA2CE, 0},
    };
    const sys_codec sys("BIG5", "UTF-8");
    u32 decoded = 0;
    // Starts below A1, the first lead byte in use, so that the refusal of lower leads is covered
    // too.
    for (u32 lead = 0x80; lead <= 0xFF; lead++)
        for (u32 trail = 0x01; trail <= 0xFF; trail++) {
            u32 code = lead << 8 | trail;
            string in = pair_of(code);
            std::optional<string> want;
            // Three areas are absent from the table: the codes after F9D5, the whole C8 row, and
            // A3C0 to A3FE.
            bool left_out = code > 0xF9D5 || lead == 0xC8 || (code >= 0xA3C0 && code <= 0xA3FE);
            // Our own rows are looked up before the system is asked, so they win over its answer.
            // A 0 leaves `want` empty, which demands a failure.
            if (auto it = own.find(code); it != own.end()) {
                if (it->second) want = utf8_of(it->second);
            } else if (!left_out && lead >= 0xA1) {
                want = sys(in);
            }
            auto got = run(kx_big5_to_utf8, in, 8);
            // Comparing the optionals checks success and content at once: two empty ones match, an
            // empty and a filled one do not.
            ASSERT_EQ(got, want) << std::hex << code;
            if (!want) continue;
            decoded++;
            // The way back must give the same two bytes, for our own rows as well.
            ASSERT_EQ(run(kx_utf8_to_big5, *want, 8), in) << std::hex << code;
        }
    // The fixed count catches a change in the coverage that both sides would otherwise hide.
    EXPECT_EQ(decoded, 13705u);
}

// Conversions of the documented examples, in every direction that applies.
TEST(KxCodepageConvert, Examples) {
    struct {
        const char *what;
        byte_converter f;
        string in;
        // An empty value means that the conversion must fail.
        std::optional<string> out;
    } cases[] = {
        {"ascii gbk>utf8", kx_gbk_to_utf8, "abc", "abc"},
        {"ascii utf8>gbk", kx_utf8_to_gbk, "abc", "abc"},
        {"ascii big5>utf8", kx_big5_to_utf8, "abc", "abc"},
        {"ascii utf8>big5", kx_utf8_to_big5, "abc", "abc"},
        {"empty", kx_gbk_to_utf8, "", ""},
        {"ni gbk>utf8", kx_gbk_to_utf8, "\xC4\xE3", "\xE4\xBD\xA0"},
        {"ni utf8>gbk", kx_utf8_to_gbk, "\xE4\xBD\xA0", "\xC4\xE3"},
        {"mixed gbk>utf8", kx_gbk_to_utf8, "a\xC4\xE3z\xBA\xC3", "a\xE4\xBD\xA0z\xE5\xA5\xBD"},
        {"middle dot is two bytes", kx_gbk_to_utf8, "\xA1\xA4", "\xC2\xB7"},
        {"81 7F is no GBK code", kx_gbk_to_utf8, "a\x81\x7F", std::nullopt},
        {"D7FA has no character", kx_gbk_to_utf8, "\xD7\xFA", std::nullopt},
        {"yi big5>utf8", kx_big5_to_utf8, "\xA4\x40", "\xE4\xB8\x80"},
        {"chou big5>utf8", kx_big5_to_utf8, "\xA4\xA1", "\xE4\xB8\x91"},
        {"yi utf8>big5", kx_utf8_to_big5, "\xE4\xB8\x80", "\xA4\x40"},
        {"four-byte utf8>gbk", kx_utf8_to_gbk, "\xF0\x9F\x98\x80", std::nullopt},
        {"four-byte utf8>big5", kx_utf8_to_big5, "\xF0\x9F\x98\x80", std::nullopt},
        {"no big5 code", kx_utf8_to_big5, "\xE4\xBD\xA0\xE4\xBA\x9A" /* 你亚 */, std::nullopt},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(c.f, c.in), c.out) << c.what;

    EXPECT_EQ(run_gbk_to_ucs2("abc"), u"abc");
    EXPECT_EQ(run_gbk_to_ucs2("\xC4\xE3"), u"\u4F60");
    // D7FA has the form of a GBK code but no character. The UCS-2 conversion puts FFFF in its
    // place and goes on, while the UTF-8 one above refuses the same code.
    EXPECT_EQ(run_gbk_to_ucs2("x\xD7\xFA"), std::u16string(u"x\uFFFF"));
    // 81 7F is not a possible code at all, so it fails here too and gets no FFFF.
    EXPECT_EQ(run_gbk_to_ucs2("\x81\x7F"), std::nullopt);
    EXPECT_EQ(run_ucs2(kx_ucs2_to_gbk, u"abc"), "abc");
    EXPECT_EQ(run_ucs2(kx_ucs2_to_gbk, u"a\u4F60"), "a\xC4\xE3");
    EXPECT_EQ(run_ucs2(kx_ucs2_to_gbk, std::u16string(u"a\0b", 3)), "a") << "stops at a NUL unit";
    // Covers the one-, two- and three-byte forms in one text. FFE5 becomes EF BF A5; its neighbour
    // FFE6 is refused further down.
    EXPECT_EQ(run_ucs2(kx_ucs2_to_utf8, u"a\u00B7\u4F60\uFFE5"),
              "a\xC2\xB7\xE4\xBD\xA0\xEF\xBF\xA5");
    EXPECT_EQ(run_ucs2(kx_ucs2_to_utf8, std::u16string(u"a\0b", 3)), string("a\0b", 3))
        << "NUL units are encoded";
    EXPECT_EQ(run_ucs2(kx_ucs2_to_utf8, u""), "");

    u32 need = 0;
    EXPECT_EQ(kx_gbk_to_utf8("\xC4\xE3", 2, nullptr, &need), 0);
    // The size leaves out the NUL: a caller that allocates after a query needs 3 + 1 = 4 bytes.
    EXPECT_EQ(need, 3u);
}

// Any detected encoding becomes GBK; GBK itself is copied whole.
TEST(KxCodepageConvert, ToGbk) {
    const string gbk = *sys_recode("下载管理", "UTF-8", "GBK");
    // Uses the traditional characters, since Big5 has no code for the simplified ones.
    const string big5 = *sys_recode("下載管理", "UTF-8", "BIG5");
    // The expected GBK text keeps the traditional characters: Big5 input is converted character by
    // character, not simplified.
    const string big5_as_gbk = *sys_recode("下載管理", "UTF-8", "GBK");
    struct {
        const char *what;
        string in;
        std::optional<string> out;
    } cases[] = {
        {"ascii", "abc", "abc"},
        {"utf8", "下载管理", gbk},
        {"gbk copied", gbk, gbk},
        {"big5 through its characters", big5, big5_as_gbk},
        {"big5 yi", "\xA4\x40", "\xD2\xBB"},
        {"lead byte before the end", "abc\xC4", std::nullopt},
        {"overlong slash in UTF-8", "\xE4\xBD\xA0\xC0\xAF", std::nullopt},
        {"overlong slash alone reads as GBK", "a\xC0\xAF", "a\xC0\xAF"},
        {"four-byte UTF-8 reads as two GBK codes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (auto &c : cases)
        EXPECT_EQ(to_gbk(c.in), c.out) << c.what;

    // Not 0 beforehand, so that the reset to 0 on failure can be seen.
    u32 len = 7;
    char out[8];
    EXPECT_EQ(kx_to_gbk(nullptr, 3, out, &len), -1);
    EXPECT_EQ(len, 0u);
    len = 7;
    EXPECT_EQ(kx_to_gbk("abc", 0, out, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kx_to_gbk("abc", 3, out, nullptr), -1);
}

// The output and its NUL must fit; a conversion that does not fit fails whole
// and reports no length.
TEST(KxCodepageConvert, BufferRoom) {
    struct {
        const char *what;
        byte_converter f;
        string in;
        // Capacity in bytes, the NUL included. C4 E3 becomes three bytes of UTF-8, so 3 is too
        // small and 4 fits exactly.
        u32 cap;
        bool ok;
    } cases[] = {
        {"gbk>utf8 no room for NUL", kx_gbk_to_utf8, "\xC4\xE3", 3, false},
        {"gbk>utf8 exact", kx_gbk_to_utf8, "\xC4\xE3", 4, true},
        {"gbk>utf8 ascii tail", kx_gbk_to_utf8, "\xC4\xE3z", 4, false},
        {"utf8>gbk", kx_utf8_to_gbk, "\xE4\xBD\xA0", 2, false},
        {"utf8>gbk exact", kx_utf8_to_gbk, "\xE4\xBD\xA0", 3, true},
        {"ascii", kx_utf8_to_gbk, "abc", 3, false},
        {"ascii exact", kx_utf8_to_gbk, "abc", 4, true},
        {"big5>utf8", kx_big5_to_utf8, "\xA4\x40", 3, false},
        {"big5>utf8 exact", kx_big5_to_utf8, "\xA4\x40", 4, true},
        {"utf8>big5", kx_utf8_to_big5, "\xE4\xB8\x80", 2, false},
        {"gbk copy", kx_to_gbk, "\xC4\xE3\xBA\xC3", 4, false},
        {"gbk copy exact", kx_to_gbk, "\xC4\xE3\xBA\xC3", 5, true},
        {"big5>gbk", kx_to_gbk, "\xA4\x40", 2, false},
        {"empty into nothing", kx_gbk_to_utf8, "", 0, false},
        {"empty", kx_gbk_to_utf8, "", 1, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(c.f, c.in, c.cap).has_value(), c.ok) << c.what;

    struct {
        const char *what;
        ucs2_converter f;
        std::u16string in;
        // Capacity in output bytes, not units: four characters of three bytes each need 12 + 1 =
        // 13.
        u32 cap;
        bool ok;
    } unit_cases[] = {
        {"ucs2>utf8 ascii exact", kx_ucs2_to_utf8, u"abc", 4, true},
        {"ucs2>utf8 ascii", kx_ucs2_to_utf8, u"abc", 3, false},
        {"ucs2>utf8 three bytes", kx_ucs2_to_utf8, u"\u4F60", 3, false},
        {"ucs2>utf8 three bytes exact", kx_ucs2_to_utf8, u"\u4F60", 4, true},
        {"ucs2>utf8 long text", kx_ucs2_to_utf8, u"\u4F60\u597D\u4F60\u597D", 12, false},
        {"ucs2>utf8 long text exact", kx_ucs2_to_utf8, u"\u4F60\u597D\u4F60\u597D", 13, true},
        {"ucs2>utf8 size 0", kx_ucs2_to_utf8, u"a", 0, false},
        {"ucs2>gbk", kx_ucs2_to_gbk, u"\u4F60", 2, false},
        {"ucs2>gbk exact", kx_ucs2_to_gbk, u"\u4F60", 3, true},
    };
    for (auto &c : unit_cases)
        EXPECT_EQ(run_ucs2(c.f, c.in, c.cap).has_value(), c.ok) << c.what;

    // Three bytes of GBK make two units, and the NUL unit needs a third.
    EXPECT_FALSE(run_gbk_to_ucs2("\xC4\xE3z", 2).has_value());
    EXPECT_TRUE(run_gbk_to_ucs2("\xC4\xE3z", 3).has_value());
}

// Input that the target cannot represent fails the whole conversion.
TEST(KxCodepageConvert, InvalidInputFails) {
    struct {
        const char *what;
        string in;
    } bad_utf8[] = {
        {"overlong slash", "\xC0\xAF"},
        {"overlong A", "\xC1\x81"},
        {"overlong three-byte slash", "\xE0\x80\xAF"},
        {"overlong three-byte middle dot", "\xE0\x82\xB7"},
        {"stray continuation", "a\x80z"},
        {"stray continuation BF", "\xBF"},
        {"lead before ASCII", "\xC4"
                              "A"},
        {"gbk bytes", "\xC4\xE3"},
        {"second byte not continuation", "\xE4\xC4\xA0"},
        {"third byte not continuation", "\xE4\xBD"
                                        "a"},
        {"cut short", "a\xE4\xBD"},
        {"surrogate", "\xED\xA0\x80"},
        {"four-byte lead", "\xF0\x9F\x98\x80"},
        {"FF", "\xFF"},
        {"character without a code", "\xC3\x80" /* U+00C0 */},
    };
    // Both converters get each text, since both have to check the UTF-8 form themselves before
    // they look up a code.
    for (auto &c : bad_utf8) {
        EXPECT_EQ(run(kx_utf8_to_gbk, c.in), std::nullopt) << c.what;
        EXPECT_EQ(run(kx_utf8_to_big5, c.in), std::nullopt) << c.what;
    }

    struct {
        const char *what;
        byte_converter f;
        string in;
    } bad_pairs[] = {
        {"lone 80", kx_gbk_to_utf8, "a\x80z"},
        {"gbk lead before the end", kx_gbk_to_utf8, "abc\xC4"},
        {"gbk FF lead", kx_gbk_to_utf8, "\xFF\x41"},
        {"gbk trail below 40", kx_gbk_to_utf8, "\xC4\x30"},
        {"gbk user area", kx_gbk_to_utf8, "\xAA\xA1"},
        {"big5 single 80", kx_big5_to_utf8,
         "\x80"
         "a"},
        {"big5 A0 lead", kx_big5_to_utf8, "\xA0\x40"},
        {"big5 lead before the end", kx_big5_to_utf8, "\xA4"},
        {"big5 left-out A3E1", kx_big5_to_utf8, "\xA3\xE1"},
        {"big5 left-out F9D6", kx_big5_to_utf8, "\xF9\xD6"},
        {"big5 left-out C8 lead", kx_big5_to_utf8, "\xC8\xA1"},
        {"big5 row without a character", kx_big5_to_utf8, "\xA2\xCC"},
        {"big5 character without a GBK code", kx_to_gbk, "\xA1\x45" /* U+2022 */},
    };
    for (auto &c : bad_pairs)
        EXPECT_EQ(run(c.f, c.in), std::nullopt) << c.what;
    // Malformed bytes still fail the UCS-2 conversion; only a well-formed code without a character
    // becomes FFFF.
    EXPECT_EQ(run_gbk_to_ucs2("a\x80"), std::nullopt);
    EXPECT_EQ(run_gbk_to_ucs2("a\xC4"), std::nullopt);

    struct {
        const char *what;
        std::u16string in;
    } bad_units[] = {
        {"high surrogate", u"a\xD800"},
        {"low surrogate", u"\xDC00z"},
        {"surrogate pair", u"\U0001F600"},
        {"above the table", u"\xFFE6"},
        {"FFFF", u"\xFFFF"},
    };
    for (auto &c : bad_units) {
        EXPECT_EQ(run_ucs2(kx_ucs2_to_utf8, c.in), std::nullopt) << c.what;
        EXPECT_EQ(run_ucs2(kx_ucs2_to_gbk, c.in), std::nullopt) << c.what;
        u32 size = 99;
        // The query must refuse the text as well. It has to examine the units, not just multiply
        // their count, or a caller would allocate for a text that cannot be converted.
        EXPECT_EQ(kx_ucs2_to_utf8(reinterpret_cast<const u16 *>(c.in.data()),
                                  static_cast<u32>(c.in.size()), nullptr, &size),
                  -1)
            << c.what << ": size query";
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(run_ucs2(kx_ucs2_to_gbk, u"\x0080"), std::nullopt);

    // Argument checks: a missing source or length, a length that is not the
    // text's, and a null size pointer.
    char out[8];
    u32 len = 8;
    // A null source is refused even with length 0, although an empty string with length 0 converts
    // to an empty text.
    EXPECT_EQ(kx_gbk_to_utf8(nullptr, 0, out, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kx_gbk_to_utf8("abc", 3, out, nullptr), -1);
    len = 8;
    // The length has to match the text exactly: 2 and 4 are both refused for a text of three
    // bytes.
    EXPECT_EQ(kx_utf8_to_gbk("abc", 2, out, &len), -1);
    EXPECT_EQ(len, 0u);
    len = 8;
    EXPECT_EQ(kx_utf8_to_gbk("abc", 4, out, &len), -1);
    EXPECT_EQ(kx_ucs2_to_utf8(nullptr, 1, out, &len), -1);
    const u16 a[] = {'a'};
    EXPECT_EQ(kx_ucs2_to_utf8(a, 1, out, nullptr), -1);
    EXPECT_EQ(kx_ucs2_to_gbk(nullptr, 1, out, &len), -1);
}

TEST(KxCodepageDetect, Encodings) {
    struct {
        const char *what;
        string text;
        kx_encoding want;
    } cases[] = {
        {"empty", "", KX_ENCODING_ASCII},
        {"ascii", "abc", KX_ENCODING_ASCII},
        {"lead byte before the end", "abc\xC4", KX_ENCODING_ASCII},
        {"utf8 ni", "\xE4\xBD\xA0", KX_ENCODING_UTF8},
        {"gbk nihao", "\xC4\xE3\xBA\xC3", KX_ENCODING_GBK},
        {"utf8 words", "下载管理.zip", KX_ENCODING_UTF8},
        {"gbk words", *sys_recode("下载管理.zip", "UTF-8", "GBK"), KX_ENCODING_GBK},
        {"big5 words", *sys_recode("下載管理.zip", "UTF-8", "BIG5"), KX_ENCODING_BIG5},
        {"big5 yi", "\xA4\x40", KX_ENCODING_BIG5},
        {"valid as big5 and gbk alike: gbk", "\xA4\xA4\xA4\xE5", KX_ENCODING_GBK},
        {"utf8 character GBK lacks", "\xC3\x80", KX_ENCODING_UTF8},
        {"utf8 middle dot also reads as gbk", "\xC2\xB7", KX_ENCODING_GBK},
        {"stray 80 and FF are skipped", "a\x80\xFF\xC4\xE3", KX_ENCODING_GBK},
        // Texts that read as both GBK and UTF-8: the area counts decide.
        {"utf8 chars all in the common area", "你好", KX_ENCODING_UTF8},
        {"more common-area pairs as gbk", "丂a", KX_ENCODING_GBK},
        {"more common-area chars as utf8", "丂a场a场a", KX_ENCODING_UTF8},
        {"every utf8 char accounted for", "丂a场a", KX_ENCODING_UTF8},
    };
    // Detection gets no length and reads up to the NUL, so none of these texts may contain one.
    for (auto &c : cases)
        EXPECT_EQ(kx_detect_encoding(c.text.c_str()), c.want) << c.what;
    // A null text is answered like an empty one and must not be read.
    EXPECT_EQ(kx_detect_encoding(nullptr), KX_ENCODING_ASCII);
}
