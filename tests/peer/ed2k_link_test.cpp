// ed2k links: what the parser takes out of links made by rhash and by hand,
// and the malformed links it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "peer/emule/ed2k_link.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

namespace {

// These 32 hex digits make 16 bytes and mix upper and lower case, so each link built from them
// that parses also shows that both cases are read.
const char HASH[] = "0123456789ABCDEF0123456789abcdef";

// All parses of one test share the single record link_. A test calls parse(), then reads link_
// directly or through sources() and hash(), and those results hold only until the next parse().
class Ed2kLink : public ::testing::Test {
  protected:
    // The sources of a link sit in a kx_list, so memory and then the list pool are set up once,
    // before any test parses.
    static void SetUpTestSuite() {
        kx_mem_init_default();
        kx_list_pool_init();
    }
    void TearDown() override { ed2k_link_free(&link_); }
    // Freeing first lets one test parse many links without leaking the previous result. It also
    // means ed2k_link_free runs on a record that is still all zero, and on whatever a refused link
    // left behind. The text is kept in a member, so the buffer given to the parser stays in place
    // until the next call.
    i32 parse(std::string text) {
        ed2k_link_free(&link_);
        text_ = text;
        return ed2k_parse_link(text_.data(), &link_);
    }
    std::vector<std::pair<std::string, u16>> sources() {
        std::vector<std::pair<std::string, u16>> out;
        // The list is circular and its head carries no item, so the walk ends on coming back to
        // the head; an empty list gives an empty vector.
        for (kx_list_node *n = link_.sources.head.next; n != &link_.sources.head; n = n->next) {
            auto *s = static_cast<ed2k_source *>(n->item);
            const u8 *b = reinterpret_cast<const u8 *>(&s->ip);
            out.push_back({std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                               std::to_string(b[2]) + "." + std::to_string(b[3]),
                           s->port});
        }
        return out;
    }
    std::string hash() { return ed2k_ref::hex(std::string((char *)link_.hash, 16)); }
    ed2k_link link_{};
    std::string text_;
};

TEST_F(Ed2kLink, LinksFromRhashGiveNameSizeAndTheIndependentHash) {
    std::string dir = make_temp_dir("ed2k_rhash_");
    // One part, exactly one part, and three parts.
    const size_t sizes[] = {11, ed2k_ref::PART, 2 * ed2k_ref::PART + 544000};
    // At exactly 9,728,000 bytes file_hash() takes MD4 over two digests, the part's and the empty
    // part's, which a plain MD4 of the body would not match. The last size is 19,456,000 + 544,000
    // = 20,000,000 bytes.
    for (size_t size : sizes) {
        std::string body = pattern_bytes(size, (unsigned)size);
        std::string path = dir + "/file_" + std::to_string(size) + ".bin";
        write_host(path, body);
        std::string out = run_command("rhash --ed2k-link '" + path + "'");
        ASSERT_NE(out.find("ed2k://"), std::string::npos) << "rhash is missing";
        std::string text = out.substr(out.find("ed2k://"));
        // The tool's output goes on with a line break, which must not reach the parser as part of
        // the link.
        text = text.substr(0, text.find_first_of("\r\n"));
        ASSERT_EQ(parse(text), 0) << text;
        EXPECT_STREQ(link_.name, ("file_" + std::to_string(size) + ".bin").c_str());
        EXPECT_EQ(link_.size, size);
        EXPECT_EQ(hash(), ed2k_ref::hex(ed2k_ref::file_hash(body))) << size;
        // rhash adds the AICH root: 20 bytes, not all zero.
        EXPECT_NE(std::string((char *)link_.root_hash, 20), std::string(20, '\0'));
    }
    remove_temp_dir(dir);
}

TEST_F(Ed2kLink, OptionalFieldsAfterTheHash) {
    // Two full parts and 5 bytes make three parts, so p_field() writes three hashes with ':'
    // between them.
    std::string body = pattern_bytes(2 * ed2k_ref::PART + 5, 3);
    std::string link = "ed2k://|file|movie.avi|" + std::to_string(body.size()) + "|" +
                       ed2k_ref::hex(ed2k_ref::file_hash(body)) + "|" + ed2k_ref::p_field(body) +
                       "|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" +
                       "|sources,127.0.0.1:4662,nocolon,127.0.0.2:80" +
                       "|s=http://127.0.0.1:8080/movie.avi|/";
    ASSERT_EQ(parse(link), 0);
    EXPECT_STREQ(link_.name, "movie.avi");
    // Three hashes of 16 bytes. This has to be an ASSERT, because the next check reads 48 bytes
    // from part_hashes.
    ASSERT_EQ(link_.part_hash_bytes, 48u);
    EXPECT_EQ(std::string((char *)link_.part_hashes, 48), ed2k_ref::part_hashes(body));
    // The "h=" value is base32: 32 characters of 5 bits give 160 bits, or 20 bytes. "ABCD" stands
    // for 0, 1, 2, 3, whose bits 00000 00001 00010 00011 begin the bytes 00 44 3.
    const u8 root[20] = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6, 0x35, 0xcf,
                         0x84, 0x65, 0x3a, 0x56, 0xd7, 0xc6, 0x75, 0xbe, 0x77, 0xdf};
    EXPECT_EQ(std::memcmp(link_.root_hash, root, 20), 0);
    // The element without ':' is skipped; the others stay in order.
    auto s = sources();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (std::pair<std::string, u16>{"127.0.0.1", 4662}));
    EXPECT_EQ(s[1], (std::pair<std::string, u16>{"127.0.0.2", 80}));
    EXPECT_STREQ(link_.source_address, "http://127.0.0.1:8080/movie.avi");

    // Every separator written "%7C" reads like '|'.
    std::string escaped = link;
    // The loop ends because the replacement text holds no '|' itself.
    for (size_t at; (at = escaped.find('|')) != std::string::npos;)
        escaped.replace(at, 1, "%7C");
    // Copies are needed here, since the next parse() frees and refills link_.
    const std::string name = link_.name, address = link_.source_address, first_hash = hash();
    const u64 size = link_.size;
    ASSERT_EQ(parse(escaped), 0);
    EXPECT_EQ(link_.name, name);
    EXPECT_EQ(link_.size, size);
    EXPECT_EQ(hash(), first_hash);
    EXPECT_EQ(link_.part_hash_bytes, 48u);
    EXPECT_EQ(sources().size(), 2u);
    EXPECT_EQ(link_.source_address, address);
}

TEST_F(Ed2kLink, PrefixesAreReadInEveryField) {
    // The name field is the name, and also the optional field it reads as.
    const std::string src = "http://127.0.0.1:8080/x.bin";
    ASSERT_EQ(parse("ed2k://|file|s=" + src + "|5|" + HASH + "|/"), 0);
    EXPECT_STREQ(link_.source_address, src.c_str());
    ASSERT_EQ(parse(std::string("ed2k://|file|p=") + HASH + "|5|" + HASH + "|/"), 0);
    EXPECT_EQ(link_.part_hash_bytes, 16u);
    // A bad value refuses the whole link even when it stands in the name's place.
    EXPECT_EQ(parse(std::string("ed2k://|file|p=zz|5|") + HASH + "|/"), -1);
    ASSERT_EQ(parse(std::string("ed2k://|file|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|5|") + HASH + "|/"),
              0);
    EXPECT_NE(std::string((char *)link_.root_hash, 20), std::string(20, '\0'));
    ASSERT_EQ(parse(std::string("ed2k://|file|sources,127.0.0.1:4662|5|") + HASH + "|/"), 0);
    EXPECT_EQ(sources(), (std::vector<std::pair<std::string, u16>>{{"127.0.0.1", 4662}}));
    // An address too long for its field is left out, not cut.
    std::string long_address = "http://127.0.0.1/" + std::string(600, 'a');
    ASSERT_EQ(parse(std::string("ed2k://|file|x|5|") + HASH + "|s=" + long_address + "|/"), 0);
    EXPECT_STREQ(link_.source_address, "");
    // Exactly five fields, no closing "/".
    ASSERT_EQ(parse(std::string("ed2k://|file|x.bin|5|") + HASH), 0);
    EXPECT_EQ(link_.size, 5u);
    // A single part hash is one part hash.
    ASSERT_EQ(parse(std::string("ed2k://|file|x.bin|5|") + HASH + "|p=" + HASH + "|/"), 0);
    EXPECT_EQ(link_.part_hash_bytes, 16u);
}

TEST_F(Ed2kLink, NamesAreDecodedAndNeverLeaveTheFolder) {
    // Each row pairs the field as written with the name expected. In "C:\x.bin" both ':' and '\'
    // turn into '_', giving "C__x.bin", while an escaped '/' stays as "%2F" and so separates
    // nothing.
    const struct {
        const char *field;
        const char *name;
    } cases[] = {
        {"%41.txt", "A.txt"},
        {"a%2Fb.txt", "a%2Fb.txt"}, // a reserved character stays escaped
        {"..%5C..%5Cevil.bin", ".._.._evil.bin"},
        {"..\\evil.bin", ".._evil.bin"},
        {"dir/x.bin", "dir_x.bin"},
        {"C:\\x.bin", "C__x.bin"},
        {"%2E%2E%2Fx", "..%2Fx"},
        {"%E4%B8%AD.txt", "\xD6\xD0.txt"}, // UTF-8 becomes GBK
        {"a%7Cb.txt", "a_b.txt"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parse(std::string("ed2k://|file|") + c.field + "|5|" + HASH + "|/"), 0)
            << c.field;
        EXPECT_STREQ(link_.name, c.name) << c.field;
    }
    // A long name of escaped characters is cut to the record, whole characters kept.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "%E4%B8%AD";
    ASSERT_EQ(parse("ed2k://|file|" + many + "|5|" + HASH + "|/"), 0);
    // Each character takes 2 bytes in GBK, so 200 of them would need 400; 246 bytes are 123 whole
    // characters.
    EXPECT_EQ(std::strlen(link_.name), 246u);
}

TEST_F(Ed2kLink, MalformedLinksAreRefused) {
    const std::string h = HASH;
    // Code -1 stands for a link whose form or values are wrong, 4202 for a well-formed link whose
    // decoded name is empty, "." or "..". The hash rows try 31 digits, 33 digits, and 32 with one
    // that is not hex.
    const struct {
        std::string link;
        i32 code;
    } cases[] = {
        {"ed2k://|file|x|0|" + h + "|/", -1},
        {"ed2k://|file|x|274877906945|" + h + "|/", -1},
        {"ed2k://|file|x|12a|" + h + "|/", -1},
        {"ed2k://|file|x|-5|" + h + "|/", -1},
        {"ed2k://|file|x|5|" + h.substr(1) + "|/", -1},
        {"ed2k://|file|x|5|" + h + "0|/", -1},
        {"ed2k://|file|x|5|" + h.substr(1) + "g|/", -1},
        {"ed2k://|server|127.0.0.1|4661|/", -1},
        {"http://|file|x|5|" + h + "|/", -1},
        {"ed2k://|file|x|5|/", -1},
        {"ed2k://|file|x|5|" + h + "|p=" + h + ":12|/", -1},
        {"ed2k://|file|x|5|" + h + "|p=" + h + "::" + h + "|/", -1},
        {"ed2k://|file|x|5|" + h + "|h=1111|/", -1},
        {"ed2k://|file|x|5|" + h + "|h=" + std::string(40, 'A') + "|/", -1},
        {"ed2k://|file|x|5|" + h + "|%7C/", 0}, // a real '|' keeps the escapes
        {"ed2k%3A%2F%2F%7Cfile%7Cx%7C5%7C" + h + "%7C%2F", -1},
        {"ed2k://|file||5|" + h + "|/", 4202},
        {"ed2k://|file|.|5|" + h + "|/", 4202},
        {"ed2k://|file|%2E%2E|5|" + h + "|/", 4202},
        {"ed2k://|file|%00|5|" + h + "|/", 4202},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.link), c.code) << c.link;
    // The largest size there is.
    EXPECT_EQ(parse("ed2k://|file|x|274877906944|" + h + "|/"), 0);
    // 2^38 is 274877906944; the table above refuses the size one byte larger.
    EXPECT_EQ(link_.size, 1ull << 38);
}

// The count rounds up: 9,728,000 bytes are one part and one byte more makes two. Unlike the file
// hash, it adds no empty part for a whole number of parts. For 2^38 bytes, 28,256 full parts leave
// 3,538,944 bytes over, hence 28,257.
TEST(Ed2kParts, CountAndLastIndex) {
    const struct {
        u64 size;
        u32 parts;
    } cases[] = {{1, 1}, {5000000, 1}, {9728000, 1}, {9728001, 2}, {20000000, 3},
                 {1ull << 38, 28257}};
    for (const auto &c : cases) EXPECT_EQ(ed2k_part_count(c.size), c.parts) << c.size;
}

} // namespace
