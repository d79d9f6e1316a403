/*
 * Checks the hexadecimal, Base32 and Base64 conversions, mostly through tables of input, output
 * size, return code and the exact bytes expected. Many tests fill the output with a marker byte
 * first, so they can also tell that nothing was written past the result. Encoded Base64 is
 * compared with OpenSSL's single-line output, to which wrap76 adds line feeds for the wrapping
 * form. At the end, random texts go through the encoder and both decoders; they hold no zero byte,
 * because the encoders take C strings.
 */
#include "base/kx_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- Hexadecimal ----

TEST(KxHex, BytesToHexWritesWholeBytesOnly) {
    // The row {2, 3} has room for one pair and a spare character, so "0A" is written and the spare
    // is left alone. The call still returns 0, so a caller can't tell from the result that the
    // output was cut short.
    const u8 data[] = {0x0A, 0xFF, 0x5C};
    struct Case {
        u32 len, out_size;
        const char *want;
    } cases[] = {
        {2, 4, "0AFF"}, {2, 3, "0A"}, {3, 6, "0AFF5C"}, {3, 100, "0AFF5C"}, {3, 1, ""}, {0, 8, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + "/" + std::to_string(c.out_size));
        char out[16];
        std::memset(out, '#', sizeof(out));
        ASSERT_EQ(kx_bytes_to_hex(data, c.len, out, c.out_size), 0);
        size_t n = std::strlen(c.want);
        // Compared by length because the output has no terminator; reading it as a C string would
        // run on into the markers.
        EXPECT_EQ(std::string(out, n), c.want);
        EXPECT_EQ(out[n], '#'); // no terminator, nothing beyond
    }
    // A null source is accepted here only because an output size of 0 leaves nothing to convert.
    // With room for two bytes, the call below refuses it.
    EXPECT_EQ(kx_bytes_to_hex(nullptr, 2, (char *)"", 0), 0); // nothing fits, nothing read
    char out[4];
    EXPECT_EQ(kx_bytes_to_hex(nullptr, 2, out, 4), -1);
}

TEST(KxHex, ByteToHex) {
    char out[4] = {'#', '#', '#', '#'};
    // 171 is 10 * 16 + 11, hence "AB". Unlike kx_bytes_to_hex this adds a terminator, so it needs
    // 3 bytes for 2 digits.
    ASSERT_EQ(kx_byte_to_hex(171, out, 3), 0);
    EXPECT_STREQ(out, "AB");
    ASSERT_EQ(kx_byte_to_hex(0x07, out, 4), 0);
    EXPECT_STREQ(out, "07");
    // Puts the marker back, to show that a call refused for size writes nothing, not even the
    // first digit.
    out[0] = '#';
    EXPECT_EQ(kx_byte_to_hex(0xAB, out, 2), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(kx_byte_to_hex(0xAB, nullptr, 3), -1);
}

TEST(KxHex, DigitValueAndParse) {
    // ':' and '@' are the characters right after '9' and right before 'A', and 'g' and 'G' follow
    // the last letters, so a range that is off by one shows up. The result 0 stands for '0' and
    // for a non-digit alike; a caller that must tell them apart has to check the character itself.
    struct Digit {
        char ch;
        u32 value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                  {'g', 0}, {'G', 0}, {':', 0},  {'@', 0},  {' ', 0},  {'\xFF', 0}};
    for (const Digit &d : digits)
        EXPECT_EQ(kx_hex_digit_value(d.ch), d.value) << d.ch;

    // The limit is eight digits, not counting the prefix: ten characters pass as "0xFFFFFFFF" but
    // give 0 as "123456789A". In "1G" the bad digit still takes its place, so the value is 1 * 16
    // + 0 = 16.
    struct Parse {
        const char *text;
        u32 len;
        u32 value;
    } parses[] = {
        {"0x1A", 4, 26},
        {"0X1a", 4, 26},
        {"1A", 2, 26},
        {"FFFFFFFF", 8, 0xFFFFFFFFu},
        {"0xFFFFFFFF", 10, 0xFFFFFFFFu},
        {"123456789A", 10, 0}, // ten digits without the prefix
        {"0x123456789", 11, 0},
        {"1G", 2, 0x10},   // a non-digit counts as 0
        {"ff00", 2, 0xFF}, // only len characters
        {"", 0, 0},
    };
    for (const Parse &p : parses)
        EXPECT_EQ(kx_parse_hex(p.text, p.len), p.value) << p.text;
    EXPECT_EQ(kx_parse_hex(nullptr, 4), 0u);
}

TEST(KxHex, Hex40ToId20) {
    // One byte more than an ID needs, to catch a write past the 20th.
    u8 out[21];
    const std::string zeros(40, '0');
    // An ID of zeros is well formed but gets its own result, 1, so a caller that tests only for 0
    // treats it as a failure.
    EXPECT_EQ(kx_hex40_to_id20(zeros.c_str(), out), 1);
    EXPECT_EQ(kx_hex40_to_id20(zeros.substr(0, 39).c_str(), out), -1);

    const std::string id = "0123456789abcdefABCDEF0123456789aBcDeF00";
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(kx_hex40_to_id20(id.c_str(), out), 0);
    const u8 want[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD,
                         0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00};
    EXPECT_EQ(std::memcmp(out, want, 20), 0);
    EXPECT_EQ(out[20], 0xEE);

    // A bad character stops the conversion; the bytes before it are written.
    std::string bad = id;
    // Character 5 is the second digit of byte 2. Bytes 0 and 1 are complete by then, byte 3 must
    // still hold the marker, and byte 2 is left unchecked.
    bad[5] = 'x';
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(kx_hex40_to_id20(bad.c_str(), out), -1);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x23);
    EXPECT_EQ(out[3], 0xEE);
    EXPECT_EQ(kx_hex40_to_id20(nullptr, out), -1);
    EXPECT_EQ(kx_hex40_to_id20(zeros.c_str(), nullptr), -1);
}

TEST(KxHex, HexToBytes) {
    // With an odd length the last digit becomes the high half of its byte: "abc" gives AB C0 and
    // needs two bytes. Bad characters are refused here, where kx_parse_hex counts them as 0. In "1
    // " the high half is already stored when the space is met, so 0x10 stays in the output.
    struct Case {
        const char *hex;
        u32 out_size;
        i32 rc;
        std::vector<u8> want; // the bytes written (for -1: those before the bad character)
    } cases[] = {
        {"abc", 2, 0, {0xAB, 0xC0}}, {"ABCD", 2, 0, {0xAB, 0xCD}}, {"0aFf", 8, 0, {0x0A, 0xFF}},
        {"abc", 1, -1, {}},                                   // needs (3 + 1) / 2 bytes
        {"12g4", 2, -1, {0x12}},     {"12:4", 2, -1, {0x12}}, // between '9' and 'A': refused
        {"12@4", 2, -1, {0x12}},     {"1 ", 1, -1, {0x10}},        {"", 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        u8 out[8];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(kx_hex_to_bytes(c.hex, (u32)std::strlen(c.hex), out, c.out_size), c.rc);
        EXPECT_EQ(std::vector<u8>(out, out + c.want.size()), c.want);
        // After a failure, the bytes past those listed are not promised to be untouched, so the
        // marker is checked on success only.
        if (c.rc == 0) {
            EXPECT_EQ(out[c.want.size()], 0xEE);
        }
    }
    u8 out[4];
    EXPECT_EQ(kx_hex_to_bytes(nullptr, 2, out, 4), -1);
    EXPECT_EQ(kx_hex_to_bytes("ab", 2, nullptr, 4), -1);
}

// ---- Base32 ----

TEST(KxBase32, DecodeTable) {
    // Each character carries 5 bits and only whole bytes come out: "MY" has 10 bits, giving one
    // byte with 2 bits dropped. "MFR1G" fails at '1' after 15 bits, when "a" has already been
    // written, so the output of a failed call is not empty.
    struct Case {
        const char *text;
        u32 out_size;
        i32 rc;
        std::string want;
    } cases[] = {
        {"MFRGG", 3, 0, "abc"},
        {"mfrgg", 3, 0, "abc"},
        {"MFRGG===", 8, -1, ""}, // '=' is not part of the alphabet
        {"MY", 1, 0, "f"},
        {"MZXQ", 2, 0, "fo"},
        {"MZXW6", 3, 0, "foo"},
        {"MZXW6YQ", 4, 0, "foob"},
        {"MZXW6YTB", 5, 0, "fooba"},
        {"MZXW6YTBOI", 6, 0, "foobar"},
        {"77777777", 5, 0, "\xFF\xFF\xFF\xFF\xFF"},
        {"MFRGG", 2, -1, ""},  // needs 5 * 5 / 8 = 3 bytes
        {"MFR1G", 3, -1, "a"}, // '1' is outside the alphabet
        {"MFR8G", 3, -1, "a"},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[12];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(kx_base32_decode(c.text, (u32)std::strlen(c.text), out, c.out_size), c.rc);
        EXPECT_EQ(std::string((const char *)out, c.want.size()), c.want);
        if (c.rc == 0) {
            EXPECT_EQ(out[c.want.size()], 0xEE); // exactly len * 5 / 8 bytes
        }
    }
    u8 out[4];
    EXPECT_EQ(kx_base32_decode(nullptr, 2, out, 4), -1);
}

// ---- Base64 ----

// Reference: OpenSSL's single-line encoding.
std::string openssl_b64(const std::string &s) {
    // Four characters for every started group of three bytes, plus the terminator that
    // EVP_EncodeBlock writes but leaves out of its count. Two bytes give 4 * ((2 + 2) / 3) + 1 =
    // 5.
    std::vector<unsigned char> out(4 * ((s.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), (const unsigned char *)s.data(), (int)s.size());
    return std::string((const char *)out.data(), (size_t)n);
}

std::string wrap76(const std::string &s) {
    std::string r;
    // The line feed goes in front of each piece but the first, so a text of exactly 76 characters
    // gets none and the result never ends in one.
    for (size_t i = 0; i < s.size(); i += 76) {
        if (i) r += '\n';
        r += s.substr(i, 76);
    }
    return r;
}

// These texts are all far below one full line, so the wrapping and the single-line form must
// agree. The row of high bytes brings in '/', and would show sign trouble where char is signed.
TEST(KxBase64, EncodeTable) {
    struct Case {
        std::string text;
        const char *want;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"\xFF\xFE\xFD", "//79"},
        {"user:pa ss", "dXNlcjpwYSBzcw=="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64];
        ASSERT_EQ(kx_base64_encode(c.text.c_str(), out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.want);
        ASSERT_EQ(kx_base64_encode_line(c.text.c_str(), out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.want);
    }
}

// Lines of 76 characters only in the wrapping form; a header value never
// holds a line feed however long the credentials are.
TEST(KxBase64, OnlyTheWrappingFormBreaksLines) {
    // 57 bytes fill one line, as 57 / 3 * 4 = 76, and byte 58 starts the next. 114 bytes are two
    // full lines with a single feed between them; 300 bytes give 400 characters, five full lines
    // and 20 more, so 5 feeds.
    struct Case {
        size_t len;
        size_t feeds;
    } cases[] = {{57, 0}, {58, 1}, {114, 1}, {115, 2}, {127, 2}, {300, 5}};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string text(c.len, 'x');
        // The values run from 1 to 255. A zero byte would end the C string early and the encoded
        // text would be shorter than the reference.
        for (char &ch : text)
            ch = (char)(1 + rng() % 255);
        const std::string flat = openssl_b64(text);

        std::vector<char> out(kx_base64_encoded_size((u32)c.len));
        // The size function has to count line feeds and the terminator: for 58 bytes, 80 + 1 + 1 =
        // 82. The buffer is exactly that large, so the encoder must accept a size with nothing to
        // spare.
        ASSERT_EQ(out.size(), flat.size() + c.feeds + 1);
        ASSERT_EQ(kx_base64_encode(text.c_str(), out.data(), (u32)out.size()), 0);
        EXPECT_EQ(std::string(out.data()), wrap76(flat));

        std::vector<char> line(kx_base64_line_encoded_size((u32)c.len));
        ASSERT_EQ(line.size(), flat.size() + 1);
        ASSERT_EQ(kx_base64_encode_line(text.c_str(), line.data(), (u32)line.size()), 0);
        EXPECT_EQ(std::string(line.data()), flat);
    }
    // The 58-byte case spelled out: 76 characters, a line feed and 4 more.
    std::string t58(58, 'a');
    char out[100];
    ASSERT_EQ(kx_base64_encode(t58.c_str(), out, sizeof(out)), 0);
    ASSERT_EQ(std::strlen(out), 81u);
    EXPECT_EQ(std::strchr(out, '\n') - out, 76);
}

TEST(KxBase64, EncodeRefusesTooSmallOutput) {
    std::string t58(58, 'a');
    char out[100];
    std::memset(out, '#', sizeof(out));
    // One byte short is refused as a whole and leaves an empty string, not a shortened one, so a
    // caller that ignores the result never sees half an encoding.
    EXPECT_EQ(kx_base64_encode(t58.c_str(), out, 81), -1); // needs 82 with the NUL
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
    EXPECT_EQ(kx_base64_encode_line(t58.c_str(), out, 80), -1); // needs 81
    EXPECT_EQ(kx_base64_encode_line("abc", out, 4), -1);
    ASSERT_EQ(kx_base64_encode_line("abc", out, 5), 0);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(kx_base64_encode(nullptr, out, 100), -1);
    EXPECT_EQ(kx_base64_encode("abc", nullptr, 100), -1);
    EXPECT_EQ(kx_base64_encode_line(nullptr, out, 100), -1);
}

TEST(KxBase64, DecodeTable) {
    // This form reports no length, and the zeros that stand for '=' are written where there is
    // room. "YQ==" holds one data byte, yet it fills 3 bytes, accepts 2 and refuses 1. In "Y!Jj"
    // the digits are 24, 0, 9 and 35, which pack into 0x60, 0x02 and 0x63.
    struct Case {
        const char *text;
        u32 out_size;
        i32 rc;
        std::string want; // every byte written; the rest of out is untouched
    } cases[] = {
        {"YWJj", 3, 0, "abc"},
        {"YQ", 8, 0, std::string("a\0\0", 3)}, // completed to "YQ=="
        {"YQ==", 8, 0, std::string("a\0\0", 3)},
        {"YWI=", 8, 0, std::string("ab\0", 3)},
        {"Zm9vYmFy", 6, 0, "foobar"},
        {"Zm9vYg", 8, 0, std::string("foob\0\0", 6)},
        // Room for the counted bytes only: the uncounted zero is left out.
        {"YQ==", 2, 0, std::string("a\0", 2)},
        {"YWJjYQ", 5, 0, std::string("abca\0", 5)},
        // Too small for the counted bytes: nothing written.
        {"YQ==", 1, -1, ""},
        {"YWJj", 2, -1, ""},
        {"Zm9vYmFy", 5, -1, ""},
        // The data ends at the first group closed by '='.
        {"YQ==YWJj", 8, 0, std::string("a\0\0", 3)},
        // Outside the alphabet counts as 0.
        {"Y!Jj", 3, 0, std::string("`\x02\x63", 3)},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[12];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(kx_base64_decode(c.text, out, c.out_size), c.rc);
        EXPECT_EQ(std::string(out, c.want.size()), c.want);
        // Checked for failing rows too: their expected text is empty, so the marker must still be
        // in the first byte.
        EXPECT_EQ(out[c.want.size()], '#');
    }
}

TEST(KxBase64, DecodeLengthLimitAndArguments) {
    char out[400];
    // 511 characters are completed to 512 and give 384 bytes, which fit. A full 512 would give the
    // same 384, so its refusal comes from the limit on the text's length and not from the output
    // size.
    std::string t511(511, 'A');
    EXPECT_EQ(kx_base64_decode(t511.c_str(), out, sizeof(out)), 0);
    std::string t512(512, 'A');
    EXPECT_EQ(kx_base64_decode(t512.c_str(), out, sizeof(out)), -1);
    EXPECT_EQ(kx_base64_decode(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(kx_base64_decode("YWJj", nullptr, 3), -1);
}

TEST(KxBase64, DecodeWithLengthCountsOnlyTheDataBytes) {
    // Here the padding decides the count: "YQ==" yields 1 and writes one byte, where
    // kx_base64_decode writes zeros as well. Text after the first closed group is ignored, so the
    // last four characters of "YWJjYQ==YWJj" add nothing.
    struct Case {
        const char *text;
        u32 len, out_size;
        i32 rc;
        std::string want; // exactly the bytes written
    } cases[] = {
        {"YWJj", 4, 8, 0, "abc"},
        {"YQ==", 4, 8, 0, "a"}, // "==" closes a group of one byte
        {"YQ", 2, 8, 0, "a"},
        {"YWI=", 4, 8, 0, "ab"},
        {"YWI", 3, 8, 0, "ab"},
        {"YWJjYQ==YWJj", 12, 8, 0, "abca"},
        {"YWJjZGVm", 4, 8, 0, "abc"}, // len counts, not the NUL
        {"YWJj", 4, 2, -1, ""},
        {"", 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[12];
        std::memset(out, '#', sizeof(out));
        // Starts at a value that no row expects, so a call that succeeds without setting the count
        // fails the test.
        u32 n = 99;
        EXPECT_EQ(kx_base64_decode_len(c.text, c.len, out, c.out_size, &n), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(n, c.want.size());
        }
        EXPECT_EQ(std::string((char *)out, c.want.size()), c.want);
        EXPECT_EQ(out[c.want.size()], '#');
    }
    u8 out[400];
    u32 n;
    std::string t512(512, 'A');
    EXPECT_EQ(kx_base64_decode_len(t512.c_str(), 512, out, sizeof(out), &n), -1);
    EXPECT_EQ(kx_base64_decode_len(nullptr, 4, out, sizeof(out), &n), -1);
    // The count can't be left out, even when the output has plenty of room.
    EXPECT_EQ(kx_base64_decode_len("YWJj", 4, out, sizeof(out), nullptr), -1);
}

TEST(KxBase64, RandomTextsRoundTrip) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 381, and 381 / 3 * 4 = 508 stays below the 512 characters that the
        // decoders refuse.
        std::string text(rng() % 382, 'x'); // encodes to at most 508 characters
        for (char &ch : text)
            ch = (char)(1 + rng() % 255);
        std::vector<char> enc(kx_base64_line_encoded_size((u32)text.size()));
        ASSERT_EQ(kx_base64_encode_line(text.c_str(), enc.data(), (u32)enc.size()), 0);
        ASSERT_EQ(std::string(enc.data()), openssl_b64(text));
        // Zeroed and 3 bytes larger than the longest text, so a zero byte always follows the
        // decoded text and it can be read as a C string. The second decoder is compared by its
        // count instead.
        std::vector<char> dec(384, '\0');
        ASSERT_EQ(kx_base64_decode(enc.data(), dec.data(), (u32)dec.size()), 0);
        ASSERT_EQ(std::string(dec.data()), text) << "length " << text.size();
        u32 n = 0;
        ASSERT_EQ(kx_base64_decode_len(enc.data(), (u32)strlen(enc.data()), (u8 *)dec.data(),
                                       (u32)dec.size(), &n),
                  0);
        ASSERT_EQ(std::string(dec.data(), n), text);
    }
}

} // namespace
