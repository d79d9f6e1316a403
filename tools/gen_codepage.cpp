// Build-time generator of the GBK and Big5 tables of base/kx_codepage.cpp.
//
// Every double-byte code of the two layouts is decoded by the system's iconv
// (GBK, BIG5), a few Big5 rows are then set to our own characters, and the
// result is written as arrays of 16-bit characters plus the inverse indexes
// (character -> code, sorted by character). Every count is checked against the
// layout the runtime indexes by; any difference fails the build rather than
// shipping a table that the index arithmetic would read wrongly.
//
// usage: gen_codepage <output header>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Counts the runtime relies on.
constexpr unsigned GBK_SLOTS = 21796;
constexpr unsigned GBK_SYMBOLS = 868;
constexpr unsigned GBK_CHARS = 21791; // the five codes D7FA-D7FE have none
constexpr unsigned BIG5_SLOTS = 13712;
constexpr unsigned BIG5_CHARS = 13705; // after the rows set to no character below

// Big5 codes whose character differs from the system's table; 0 = no character.
constexpr std::pair<unsigned, unsigned> BIG5_ROWS[] = {
    {0xA145, 0x2022}, {0xA14E, 0xFF64}, {0xA15A, 0},      {0xA1C2, 0x203E}, {0xA1C3, 0},
    {0xA1C5, 0},      {0xA1E3, 0x223C}, {0xA1F2, 0x2641}, {0xA1F3, 0x2609}, {0xA1FE, 0},
    {0xA240, 0},      {0xA241, 0xFF0F}, {0xA242, 0xFF3C}, {0xA244, 0x00A5}, {0xA246, 0x00A2},
    {0xA247, 0x00A3}, {0xA2CC, 0},      {0xA2CE, 0},
};

[[noreturn]] void fail(const char *what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "gen_codepage: %s (%u, %u / 0x%X, 0x%X)\n", what, a, b, a, b);
    std::exit(1);
}

void expect(const char *what, unsigned got, unsigned want) {
    if (got != want) fail(what, got, want);
}

// The character of one double-byte code, or 0 when iconv has none. A code
// that decodes to more than one character or beyond 16 bits stops the build.
unsigned decode(iconv_t cd, unsigned code) {
    char in[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    unsigned char out[16];
    char *ip = in;
    char *op = reinterpret_cast<char *>(out);
    size_t il = sizeof in, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
    if (sizeof out - ol != 4) fail("code decodes to more than one character", code);
    unsigned ch = out[0] | out[1] << 8 | out[2] << 16 | static_cast<unsigned>(out[3]) << 24;
    if (ch < 0x80 || ch > 0xFFE5 || (ch >= 0xD800 && ch <= 0xDFFF))
        fail("character outside the table's range", code, ch);
    return ch;
}

iconv_t open_decoder(const char *charset) {
    iconv_t cd = iconv_open("UCS-4LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) fail(charset);
    return cd;
}

bool valid_trail(unsigned t) {
    return t >= 0x40 && t <= 0xFE && t != 0x7F;
}

// Inverse index: (character, code) sorted by character. A character must map
// back to exactly one code.
std::vector<std::pair<unsigned, unsigned>> inverse(const std::vector<unsigned> &codes,
                                                   const std::vector<unsigned> &chars) {
    std::vector<std::pair<unsigned, unsigned>> inv;
    for (size_t i = 0; i < codes.size(); i++)
        if (chars[i]) inv.emplace_back(chars[i], codes[i]);
    std::sort(inv.begin(), inv.end());
    for (size_t i = 1; i < inv.size(); i++)
        if (inv[i].first == inv[i - 1].first)
            fail("character has two codes", inv[i - 1].second, inv[i].second);
    return inv;
}

void emit(std::string &out, const char *name, const std::vector<unsigned> &v) {
    out += "static const uint16_t " + std::string(name) + "[" + std::to_string(v.size()) + "] = {";
    for (size_t i = 0; i < v.size(); i++) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s0x%04X,", i % 12 ? " " : "\n    ", v[i]);
        out += buf;
    }
    out += "\n};\n";
}

void emit_inverse(std::string &out, const char *prefix,
                  const std::vector<std::pair<unsigned, unsigned>> &inv) {
    std::vector<unsigned> chars, codes;
    for (auto &e : inv) {
        chars.push_back(e.first);
        codes.push_back(e.second);
    }
    emit(out, (std::string(prefix) + "_inv_chars").c_str(), chars);
    emit(out, (std::string(prefix) + "_inv_codes").c_str(), codes);
}

// GBK layout, in code order: leads 81-A0 whole; the defined codes from A1A1 to
// A9EF; AA-AF trails up to A0; B0-F7 whole; F8-FE trails up to A0, FE up to 4F.
bool gbk_in_fixed_layout(unsigned code) {
    unsigned l = code >> 8, t = code & 0xFF;
    if (!valid_trail(t)) return false;
    if (l >= 0x81 && l <= 0xA0) return true;
    if (l >= 0xAA && l <= 0xAF) return t <= 0xA0;
    if (l >= 0xB0 && l <= 0xF7) return true;
    if (l >= 0xF8 && l <= 0xFE) return t <= 0xA0 && code <= 0xFE4F;
    return false;
}

void build_gbk(std::string &out) {
    iconv_t cd = open_decoder("GBK");
    std::vector<unsigned> codes, chars, symbols, missing;
    unsigned dropped = 0;
    for (unsigned l = 0x81; l <= 0xFE; l++)
        for (unsigned t = 0x40; t <= 0xFE; t++) {
            unsigned code = l << 8 | t;
            if (!valid_trail(t)) continue;
            unsigned ch = decode(cd, code);
            bool symbol = l >= 0xA1 && l <= 0xA9 && code >= 0xA1A1 && code <= 0xA9EF && ch;
            if (symbol) symbols.push_back(code);
            if (symbol || gbk_in_fixed_layout(code)) {
                codes.push_back(code);
                chars.push_back(ch);
                if (!ch) missing.push_back(code);
            } else if (ch) {
                dropped++;
            }
        }
    iconv_close(cd);
    expect("GBK slots", codes.size(), GBK_SLOTS);
    expect("GBK symbol codes", symbols.size(), GBK_SYMBOLS);
    expect("GBK codes with a character", GBK_SLOTS - missing.size(), GBK_CHARS);
    for (unsigned i = 0; i < missing.size(); i++)
        expect("GBK code without a character", missing[i], 0xD7FA + i);
    expect("GBK characters outside the layout", dropped, 0);
    auto inv = inverse(codes, chars);
    expect("GBK inverse entries", inv.size(), GBK_CHARS);
    emit(out, "kx_gbk_symbol_codes", symbols);
    emit(out, "kx_gbk_chars", chars);
    emit_inverse(out, "kx_gbk", inv);
}

// Big5 layout, in code order: leads A1-F9, trails 40-7E and A1-FE, up to F9D5,
// without A3C0-A3FE and the C8 lead.
void build_big5(std::string &out) {
    iconv_t cd = open_decoder("BIG5");
    std::vector<unsigned> codes, chars;
    for (unsigned l = 0xA1; l <= 0xF9; l++)
        for (unsigned t = 0x40; t <= 0xFE; t++) {
            unsigned code = l << 8 | t;
            if (t > 0x7E && t < 0xA1) continue;
            if (code > 0xF9D5 || l == 0xC8 || (code >= 0xA3C0 && code <= 0xA3FE)) continue;
            unsigned ch = decode(cd, code);
            if (!ch) fail("Big5 slot without a character in iconv", code);
            codes.push_back(code);
            chars.push_back(ch);
        }
    iconv_close(cd);
    expect("Big5 slots", codes.size(), BIG5_SLOTS);
    for (auto &row : BIG5_ROWS) {
        auto at = std::lower_bound(codes.begin(), codes.end(), row.first);
        if (at == codes.end() || *at != row.first) fail("Big5 row outside the layout", row.first);
        chars[at - codes.begin()] = row.second;
    }
    auto inv = inverse(codes, chars);
    expect("Big5 codes with a character", inv.size(), BIG5_CHARS);
    emit(out, "kx_big5_chars", chars);
    emit_inverse(out, "kx_big5", inv);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) fail("usage: gen_codepage <output header>");
    std::string out = "// Generated at build time by tools/gen_codepage from the system's iconv.\n"
                      "// Do not edit.\n#pragma once\n#include <cstdint>\n\n";
    char counts[256];
    std::snprintf(counts, sizeof counts,
                  "enum : uint32_t {\n    KX_GBK_SLOTS = %u,\n    KX_GBK_SYMBOLS = %u,\n"
                  "    KX_GBK_CHARS = %u,\n    KX_BIG5_SLOTS = %u,\n    KX_BIG5_CHARS = %u,\n};\n",
                  GBK_SLOTS, GBK_SYMBOLS, GBK_CHARS, BIG5_SLOTS, BIG5_CHARS);
    out += counts;
    build_gbk(out);
    build_big5(out);
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) fail("cannot create the output", errno);
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !ok) fail("cannot write the output", errno);
    return 0;
}
