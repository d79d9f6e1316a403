// The torrent parser and the seed object: decoder edge cases on bytes, seeds of
// hand-made torrents (encodings, hostile paths, hybrid and padded torrents), and
// torrents made by two independent tools checked against rhash's info hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "peer/bt/bencode.h"
#include "peer/bt/bt_seed.h"
#include "test_support.h"

namespace {

// ---- a tiny bencode writer for fixtures ----
std::string S(const std::string &s) {
    return std::to_string(s.size()) + ":" + s;
}
std::string I(long long v) {
    return "i" + std::to_string(v) + "e";
}
std::string L(const std::vector<std::string> &items) {
    std::string r = "l";
    for (auto &i : items) r += i;
    return r + "e";
}
// Keys in the order given (a torrent writer sorts them; the parser must not care).
std::string D(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string r = "d";
    for (auto &p : kv) r += S(p.first) + p.second;
    return r + "e";
}
std::string file_entry(long long len, const std::vector<std::string> &path) {
    std::vector<std::string> els;
    for (auto &e : path) els.push_back(S(e));
    return D({{"length", I(len)}, {"path", L(els)}});
}
std::string pieces(u32 n) {
    return S(std::string(20 * n, 'x'));
}

std::string hex(const u8 *p, u32 n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (u32 i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

std::string sha1_hex(const std::string &bytes) {
    kx_sha1_ctx c;
    u8 out[20];
    kx_sha1_init(&c);
    kx_sha1_update(&c, bytes.data(), (u32)bytes.size());
    kx_sha1_final(&c, out);
    return hex(out, 20);
}

std::string run(const std::string &cmd) {
    return run_command(cmd);
}

class SeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kx_set_pool_init(), 0);
        ASSERT_EQ(kx_map_pool_init(), 0);
        ASSERT_EQ(kx_list_pool_init(), 0);
        dir_ = make_temp_dir("bt_seed_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        ASSERT_EQ(bt_seed_module_init(&m_, BT_SEED_DEFAULT_MODE, BT_SEED_DEFAULT_WINDOW), 0);
    }
    void TearDown() override {
        bt_seed_module_uninit(&m_);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    // Writes bytes as a torrent file and returns its path.
    std::string put(const std::string &bytes, const char *name = "t.torrent") {
        std::string p = dir_ + "/" + name;
        write_host(p, bytes);
        return p;
    }
    // Decodes bytes held in memory through a window of the given size.
    i32 decode(const std::string &bytes, bencode_item **root, u32 window = 16) {
        std::vector<u8> win(window);
        bencode_parser *p = nullptr;
        i32 err = bencode_parser_create(&m_.items, win.data(), window, 0, &p);
        if (err != 0) return err;
        bencode_parser_open_memory(p, reinterpret_cast<const u8 *>(bytes.data()), (u32)bytes.size());
        err = bencode_decode(p, root);
        bencode_parser_destroy(p);
        return err;
    }
    // Peek then load, as the callers do; the seed is kept in seed_.
    i32 load(const std::string &path, u32 mode = 1, const u32 *sel = nullptr, u32 nsel = 0) {
        u32 enc = 0, count = 0, len = 256;
        char title[256] = {};
        i32 err = bt_seed_peek(&m_, path.c_str(), mode, &enc, &count, title, &len);
        if (err != 0) return err;
        peek_count_ = count;
        if ((err = bt_seed_create(&m_, &seed_, mode, sel, nsel)) != 0) return err;
        bt_seed_set_title(seed_, title, len);
        bt_seed_set_text_encoding(seed_, enc);
        return bt_seed_load_files(seed_, path.c_str());
    }
    void drop() {
        bt_seed_destroy(seed_);
        seed_ = nullptr;
    }
    // "path|name|offset|size" of every offered file.
    std::vector<std::string> listing() {
        std::vector<std::string> r;
        for (u32 i = 0; i < bt_seed_get_file_count(seed_); i++) {
            bt_seed_file *f = nullptr;
            EXPECT_EQ(bt_seed_get_file(seed_, i, &f), 0) << i;
            if (!f) continue;
            r.push_back(std::string(f->path) + "|" + f->name + "|" + std::to_string(f->offset) + "|" +
                        std::to_string(f->size));
        }
        return r;
    }
    std::string dir_;
    bt_seed_module m_;
    bt_seed *seed_ = nullptr;
    u32 peek_count_ = 0;
};

TEST_F(SeedTest, DecoderValuesAndErrors) {
    struct {
        std::string in;
        i32 err;
        u64 value;
    } cases[] = {
        {"i42e", 0, 42},
        {"i-3e", 1624, 0},
        {"ie", 1624, 0},
        {"i18446744073709551615e", 0, 18446744073709551615ull},
        {"i18446744073709551616e", 1624, 0},
        {"0:", 0, 0},
        {"4:abc", 15362, 0},
        {"", 15362, 0},
        {"x", 15362, 0},
        {"4294967294:ab", 15362, 0}, // claims more than the input holds: nothing allocated
        {"d3:keyi1e3:keyi2ee", 1274, 0},
        {"di1ei2ee", 15362, 0},
        {"l" + std::string(70, 'l') + std::string(71, 'e'), 15362, 0}, // nesting too deep
        {std::string(62, 'l') + std::string(62, 'e'), 0, 0},
    };
    for (auto &c : cases) {
        bencode_item *it = nullptr;
        EXPECT_EQ(decode(c.in, &it), c.err) << c.in;
        if (c.err == 0 && it && it->kind == BENCODE_INT) {
            EXPECT_EQ(it->value, c.value) << c.in;
        }
        if (c.err != 0) {
            EXPECT_EQ(it, nullptr);
        }
        bencode_item_free(it);
    }
}

// A torrent made of tiny items (an empty list is two bytes, its item a
// hundred times more) or of many string copies is refused once the tree it
// builds would pass the budget, by the decoder and by a peek at the file;
// everything built is freed, and a torrent below the budget still decodes.
TEST_F(SeedTest, TreeMemoryIsBudgeted) {
    const size_t items = BENCODE_MEMORY_BUDGET / sizeof(bencode_item) + 1;
    std::string lists = "l", strings = "l";
    for (size_t i = 0; i < items; i++) lists += "le";
    const std::string piece = "4096:" + std::string(4096, 's');
    for (size_t i = 0; i < BENCODE_MEMORY_BUDGET / 4096 + 1; i++) strings += piece;
    lists += "e";
    strings += "e";
    for (const std::string *in : {&lists, &strings}) {
        bencode_item *it = nullptr;
        EXPECT_EQ(decode(*in, &it, 4096), BT_TORRENT_TOO_LARGE);
        EXPECT_EQ(it, nullptr);
        bencode_item_free(it);
        EXPECT_EQ(m_.items.held, 0u) << "what was built is freed";
    }
    std::string hostile = "d8:announce1:a13:announce-list" + lists +
                          "4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:" +
                          std::string(20, 'p') + "ee";
    u32 enc = 0, count = 0, len = 256;
    char title[256] = {};
    EXPECT_EQ(bt_seed_peek(&m_, put(hostile).c_str(), 1, &enc, &count, title, &len),
              BT_TORRENT_TOO_LARGE);
    std::string fair = "l";
    for (int i = 0; i < 10000; i++) fair += "le";
    bencode_item *it = nullptr;
    EXPECT_EQ(decode(fair + "e", &it, 4096), 0);
    EXPECT_GT(m_.items.held, 0u);
    bencode_item_free(it);
    EXPECT_EQ(m_.items.held, 0u);
}

// Every file of a torrent is kept once loaded: a file list longer than the
// limit is refused as soon as the entry past it is met (peek and load alike,
// so that nothing is built for it), and the entries a load keeps are
// charged against the seed's budget.
TEST_F(SeedTest, FileListsAreBoundedByCountAndByWhatTheyKeep) {
    auto many = [](u32 n, const std::string &stem) {
        std::string list = "l";
        for (u32 i = 0; i < n; i++) list += file_entry(0, {stem + std::to_string(i)});
        return D({{"info", D({{"files", list + "e"}, {"name", S("T")}, {"piece length", I(16384)},
                              {"pieces", S("")}})}});
    };
    // The limit of the program's instances is BENCODE_MAX_FILE_ENTRIES (the
    // task manager's tests meet it); a lower one keeps this test quick.
    m_.items.max_file_entries = 2000;
    const std::string over = put(many(2001, "f"), "over.torrent");
    u32 enc = 0, count = 0, len = 256;
    char title[256] = {};
    EXPECT_EQ(bt_seed_peek(&m_, over.c_str(), 1, &enc, &count, title, &len), BT_TORRENT_TOO_LARGE);
    ASSERT_EQ(bt_seed_create(&m_, &seed_, 1, nullptr, 0), 0);
    EXPECT_EQ(bt_seed_load_files(seed_, over.c_str()), BT_TORRENT_TOO_LARGE);
    drop();
    EXPECT_EQ(m_.items.held, 0u);
    // Exactly the limit is a torrent like any other.
    ASSERT_EQ(load(put(many(2000, "f"), "full.torrent")), 0);
    EXPECT_EQ(bt_seed_get_file_count(seed_), 2000u);
    drop();

    // What a load keeps: a few long names pass a small budget, more do not;
    // files outside the selection keep no names and cost less.
    m_.kept_budget = 64 << 10;
    const std::string names = put(many(300, std::string(200, 'n')), "names.torrent");
    EXPECT_EQ(load(names), BT_TORRENT_TOO_LARGE);
    drop();
    u32 sel[] = {7, 3};
    EXPECT_EQ(load(names, 1, sel, 2), 0);
    bt_seed_file *f = nullptr;
    EXPECT_EQ(bt_seed_get_file(seed_, 3, &f), 0);
    EXPECT_EQ(bt_seed_get_file(seed_, 5, &f), 15408);
    drop();
    EXPECT_EQ(load(put(many(50, std::string(200, 'n')), "few.torrent")), 0);
    drop();
}

TEST_F(SeedTest, ValuesAcrossTheWindowEdgeAndLongStrings) {
    // A 20-digit integer and a 20000-byte string through a 16-byte window, with
    // every shift of the start so that each straddles the edge somewhere.
    std::string big(20000, 'q');
    for (u32 shift = 0; shift < 16; shift++) {
        std::string in = "l" + S(std::string(shift, 'a')) + I(1234567890123456789LL) + S(big) +
                         "i7ee";
        bencode_item *it = nullptr;
        ASSERT_EQ(decode(in, &it), 0) << shift;
        ASSERT_EQ(it->list.count, 4u);
        kx_list_node *n = it->list.head.next->next;
        EXPECT_EQ(static_cast<bencode_item *>(n->item)->value, 1234567890123456789ull);
        EXPECT_EQ(static_cast<bencode_item *>(n->next->item)->len, 20000u);
        EXPECT_EQ(static_cast<bencode_item *>(n->next->next->item)->value, 7u);
        bencode_item_free(it);
    }
}

TEST_F(SeedTest, InfoHashCoversEveryKeyOfInfoOnly) {
    // "private" and unknown keys inside info are hashed; keys after info, and an
    // "info" key nested elsewhere, are not.
    std::string info = D({{"length", I(5)}, {"name", S("f.txt")}, {"piece length", I(16384)},
                          {"pieces", pieces(1)}, {"private", I(1)}, {"zz", D({{"info", I(3)}})}});
    std::string t = D({{"announce", S("http://127.0.0.1:1/a")}, {"extra", D({{"info", S("no")}})},
                       {"info", info}, {"url-list", L({S("x")})}});
    ASSERT_EQ(load(put(t)), 0);
    u8 *h = nullptr;
    bt_seed_get_info_hash(seed_, &h);
    EXPECT_EQ(hex(h, 20), sha1_hex(info));
    EXPECT_EQ(bt_seed_is_multi_file(seed_), 0u);
    EXPECT_EQ(listing(), std::vector<std::string>{"|f.txt|0|5"});
    drop();
}

TEST_F(SeedTest, MultiFileListingOffsetsAndSelection) {
    std::string info = D({{"files", L({file_entry(10, {"a.txt"}), file_entry(20, {"x", "y", "b.txt"}),
                                       file_entry(30, {"c.txt"})})},
                          {"name", S("T")}, {"piece length", I(16)}, {"pieces", pieces(4)}});
    std::string path = put(D({{"info", info}}));
    ASSERT_EQ(load(path), 0);
    EXPECT_EQ(peek_count_, 3u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"T/|a.txt|0|10", "T/x/y/|b.txt|10|20",
                                                   "T/|c.txt|30|30"}));
    EXPECT_EQ(bt_seed_get_total_size(seed_), 60u);
    EXPECT_EQ(bt_seed_get_piece_count(seed_), 4u);
    char full[64];
    u32 size = sizeof full;
    u64 fsize = 0;
    EXPECT_EQ(bt_seed_get_file_full_path(seed_, 1, full, &size, &fsize), 0);
    EXPECT_STREQ(full, "T/x/y/b.txt");
    size = 5;
    EXPECT_EQ(bt_seed_get_file_full_path(seed_, 1, full, &size, &fsize), 1424);
    bt_seed_file *f = nullptr;
    EXPECT_EQ(bt_seed_get_file(seed_, 3, &f), 15364);
    drop();

    u32 sel[] = {1};
    ASSERT_EQ(load(path, 1, sel, 1), 0);
    EXPECT_EQ(bt_seed_get_file(seed_, 0, &f), 15408);
    EXPECT_EQ(bt_seed_get_file(seed_, 1, &f), 0);
    EXPECT_EQ(bt_seed_get_file(seed_, 2, &f), 15408);
    u64 sz = 0;
    EXPECT_EQ(bt_seed_get_file_size(seed_, 2, &sz), 0);
    EXPECT_EQ(sz, 30u);
    drop();
}

TEST_F(SeedTest, HostilePathsAreRefusedOrReplaced) {
    struct {
        std::string name;
        std::vector<std::string> path;
        i32 err;
        std::string expect; // path|name
    } cases[] = {
        {"T", {"..", "evil"}, 15362, ""},
        {"T", {"a", "..", "evil"}, 15362, ""},
        {"T", {".."}, 15362, ""},
        {"T", {"a", "", "b"}, 15362, ""},
        {"T", {"."}, 15362, ""},
        {"T", {"/etc", "passwd"}, 0, "T/_etc/|passwd"},
        {"T", {"a\\..\\..\\b"}, 0, "T/|a_.._.._b"},
        {"T", {"C:", "x"}, 0, "T/C_/|x"},
        {"T", {"a/../b"}, 0, "T/|a_.._b"},
        {"..", {"a"}, 15362, ""},
        {"", {"a"}, 15362, ""},
        {"x/../..", {"a"}, 0, "x_.._../|a"},
    };
    for (auto &c : cases) {
        std::string info = D({{"files", L({file_entry(1, c.path)})}, {"name", S(c.name)},
                              {"piece length", I(16)}, {"pieces", pieces(1)}});
        i32 err = load(put(D({{"info", info}})));
        EXPECT_EQ(err, c.err) << c.name << " " << c.path[0];
        if (err == 0) {
            auto l = listing();
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0], c.expect + "|0|1");
        }
        drop();
    }
}

// A byte that opens a multi-byte character takes the next byte only when that
// byte can continue one: a separator after it is still a separator.
TEST_F(SeedTest, ALeadByteDoesNotHideASeparator) {
    struct {
        const char *encoding;
        u32 mode;
        std::string element, expect;
    } cases[] = {
        {"GBK", 1, "a\xe9/../b", "a\xe9_.._b"},
        {"GBK", 1, "\xe9:x", "\xe9_x"},
        {"GBK", 1, "\xe9\\y", "\xe9\\y"}, // 0x5C is a trail byte: one character
        {"UTF-8", 2, "a\xe4/../b", "a\xe4_.._b"},
        {"UTF-8", 2, "\xf0\x9f/x", "\xf0\x9f_x"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.expect);
        std::string info = D({{"files", L({file_entry(1, {c.element})})}, {"name", S("T")},
                              {"piece length", I(16)}, {"pieces", pieces(1)}});
        ASSERT_EQ(load(put(D({{"encoding", S(c.encoding)}, {"info", info}})), c.mode), 0);
        EXPECT_EQ(listing(), std::vector<std::string>{"T/|" + c.expect + "|0|1"});
        drop();
    }
}

TEST_F(SeedTest, PieceLengthZeroAndMissingKeysRefused) {
    struct {
        std::string info;
        i32 err;
    } cases[] = {
        {D({{"length", I(5)}, {"name", S("a")}, {"piece length", I(0)}, {"pieces", pieces(1)}}), 15362},
        {D({{"length", I(5)}, {"name", S("a")}, {"pieces", pieces(1)}}), 15362},
        {D({{"length", I(5)}, {"name", S("a")}, {"piece length", I(16)}}), 15362},
        {D({{"length", I(5)}, {"piece length", I(16)}, {"pieces", pieces(1)}}), 15362},
        {D({{"files", L({D({{"length", I(1)}})})}, {"name", S("a")}, {"piece length", I(16)},
            {"pieces", pieces(1)}}),
         15362},
        // Single-file and a file list at once.
        {D({{"files", L({file_entry(1, {"b"})})}, {"length", I(5)}, {"name", S("a")},
            {"piece length", I(16)}, {"pieces", pieces(1)}}),
         15362},
    };
    for (auto &c : cases) {
        EXPECT_EQ(load(put(D({{"info", c.info}}))), c.err) << c.info;
        drop();
    }
    EXPECT_EQ(load(put("")), 15362);
    EXPECT_EQ(load(put(L({S("x")}))), 15362);
    EXPECT_EQ(load(dir_ + "/missing.torrent"), 15361);
}

TEST_F(SeedTest, LongTitleIsCutOnACharacterAndTerminated) {
    // 100 three-byte characters: 300 bytes of UTF-8.
    std::string name;
    for (int i = 0; i < 100; i++) name += "\xe4\xb8\xad";
    std::string info = D({{"length", I(5)}, {"name", S(name)}, {"name.utf-8", S(name)},
                          {"piece length", I(16)}, {"pieces", pieces(1)}});
    ASSERT_EQ(load(put(D({{"encoding", S("UTF-8")}, {"info", info}})), 2), 0);
    char *title = nullptr;
    bt_seed_get_title(seed_, &title);
    EXPECT_EQ(strlen(title), 246u); // 82 whole characters
    EXPECT_EQ(seed_->title_len, 246u);
    EXPECT_EQ(std::string(title), name.substr(0, 246));
    drop();
}

TEST_F(SeedTest, GbkAndBig5NamesByMode) {
    const std::string gbk = "\xd6\xd0\xce\xc4";  // the two characters for "Chinese"
    const std::string big5 = "\xa4\xa4\xa4\xe5"; // the same two in Big5
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87";
    auto torrent = [&](const std::string &enc_key, const std::string &enc, const std::string &nm) {
        std::string info = D({{"files", L({file_entry(3, {nm, nm + ".txt"})})}, {"name", S(nm)},
                              {"piece length", I(16)}, {"pieces", pieces(1)}});
        return D({{enc_key, enc}, {"info", info}});
    };
    struct {
        std::string bytes;
        u32 mode;
        i32 err;
        std::string title;
    } cases[] = {
        {torrent("encoding", S("GBK"), gbk), 2, 0, utf8},
        {torrent("encoding", S("GBK"), gbk), 1, 0, gbk},
        {torrent("encoding", S("GBK"), gbk), 0, 0, gbk},
        {torrent("encoding", S("Big5"), big5), 2, 0, utf8},
        {torrent("codepage", I(950), big5), 2, 0, utf8},
        {torrent("codepage", I(950), big5), 3, 0, big5},
        {torrent("encoding", S("Big5"), big5), 1, 15373, ""},
        {torrent("encoding", S("GBK"), gbk), 4, 15375, ""},
        // A GBK character whose trail byte is 0x5C keeps it: it is no separator.
        {torrent("encoding", S("GBK"), "\x81\x5c"), 1, 0, "\x81\x5c"},
    };
    for (auto &c : cases) {
        i32 err = load(put(c.bytes), c.mode);
        EXPECT_EQ(err, c.err) << c.mode;
        if (err == 0) {
            EXPECT_EQ(std::string(seed_->title), c.title);
            EXPECT_EQ(listing(), std::vector<std::string>{c.title + "/" + c.title + "/|" + c.title +
                                                          ".txt|0|3"});
        }
        drop();
    }
}

TEST_F(SeedTest, HybridTorrentListsItsRealFilesOnly) {
    // v1 list with a padding file between the real ones, and the v2 file tree
    // whose leaves hold "length" too.
    std::string leaf = D({{"", D({{"length", I(10)}, {"pieces root", S(std::string(32, 'r'))}})}});
    std::string tree = D({{"a.bin", leaf}, {"b.bin", D({{"", D({{"length", I(20)}})}})}});
    std::string pad = D({{"attr", S("p")}, {"length", I(16374)}, {"path", L({S(".pad"), S("16374")})}});
    std::string old_pad = file_entry(6, {"_____padding_file_0_"});
    std::string info = D({{"file tree", tree},
                          {"files", L({file_entry(10, {"a.bin"}), pad, file_entry(20, {"b.bin"}), old_pad})},
                          {"meta version", I(2)}, {"name", S("H")}, {"piece length", I(16384)},
                          {"pieces", pieces(2)}});
    ASSERT_EQ(load(put(D({{"info", info}, {"piece layers", D({})}}))), 0);
    EXPECT_EQ(peek_count_, 2u);
    EXPECT_EQ(bt_seed_get_file_count(seed_), 2u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"H/|a.bin|0|10", "H/|b.bin|16384|20"}));
    EXPECT_EQ(bt_seed_get_total_size(seed_), 30u);
    EXPECT_EQ(bt_seed_get_piece_count(seed_), 2u);
    drop();
}

TEST_F(SeedTest, ModesAndWindowSettings) {
    EXPECT_EQ(bt_seed_module_set_mode(&m_, 6), 15368);
    EXPECT_EQ(m_.default_mode, 1u);
    EXPECT_EQ(bt_seed_module_set_mode(&m_, 5), 0);
    bt_seed *s = nullptr;
    EXPECT_EQ(bt_seed_create(&m_, &s, 5, nullptr, 0), 0);
    EXPECT_EQ(s->mode, 5u);
    bt_seed_destroy(s);
    EXPECT_EQ(bt_seed_create(&m_, &s, 6, nullptr, 0), 15368);
    bt_seed_destroy(s);
    std::string path = put(D({{"info", D({{"length", I(1)}, {"name", S("a")}, {"piece length", I(1)},
                                          {"pieces", pieces(1)}})}}));
    m_.window_size = 15;
    EXPECT_EQ(load(path), 15407);
    m_.window_size = 16;
    EXPECT_EQ(load(path), 0);
    drop();
}

// ---- torrents made by real tools ----

struct tool_case {
    const char *tool;
    bool multi;
    bool priv;
    u32 piece_kib;
};

class ToolTorrentTest : public SeedTest {
protected:
    // The content tree every tool torrent is made of.
    void SetUp() override {
        SeedTest::SetUp();
        // scripts/install-deps.sh installs all three.
        for (const char *tool : {"mktorrent", "transmission-create", "rhash"})
            ASSERT_NE(run(std::string("command -v ") + tool), "") << tool << " missing";
        src_ = dir_ + "/content";
        ASSERT_EQ(system(("mkdir -p " + src_ + "/sub && head -c 100000 /dev/urandom > " + src_ +
                          "/a.bin && printf hello > " + src_ + "/sub/b.txt && head -c 40000 /dev/zero > " +
                          src_ + "/sub/c.dat")
                             .c_str()),
                  0);
    }
    void check(const tool_case &c) {
        std::string out = dir_ + "/tool.torrent";
        unlink(out.c_str());
        std::string target = c.multi ? src_ : src_ + "/a.bin";
        std::string cmd;
        bool mk = std::string(c.tool) == "mktorrent";
        if (mk) {
            u32 log2 = 0;
            while ((1u << log2) < c.piece_kib * 1024) log2++;
            cmd = "mktorrent -l " + std::to_string(log2) + (c.priv ? " -p" : "") + " -o " + out + " " + target;
        } else {
            cmd = "transmission-create -s " + std::to_string(c.piece_kib) +
                  (c.priv ? " -p -t http://127.0.0.1:1/announce" : "") + " -o " + out + " " + target;
        }
        SCOPED_TRACE(cmd);
        ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0);
        // rhash makes the same single-file info dictionary from the content itself
        // (transmission adds "private" 0 to a public one); elsewhere the bytes of
        // "info" are hashed.
        std::string want;
        if (!c.multi && (c.priv || mk)) {
            want = run("rhash --btih --bt-piece-length=" + std::to_string(c.piece_kib * 1024) +
                       (c.priv ? " --bt-private " : " ") + target)
                       .substr(0, 40);
        } else {
            std::string bytes = read_host(out);
            size_t at = bytes.find("4:infod");
            ASSERT_NE(at, std::string::npos);
            want = sha1_hex(bytes.substr(at + 6, bytes.size() - at - 7));
        }
        ASSERT_EQ(load(out, 2), 0);
        u8 *h = nullptr;
        bt_seed_get_info_hash(seed_, &h);
        EXPECT_EQ(hex(h, 20), want);
        EXPECT_EQ(bt_seed_get_piece_length(seed_), c.piece_kib * 1024);
        if (c.multi) {
            EXPECT_EQ(std::string(seed_->title), "content");
            EXPECT_EQ(listing(), (std::vector<std::string>{"content/|a.bin|0|100000",
                                                           "content/sub/|b.txt|100000|5",
                                                           "content/sub/|c.dat|100005|40000"}));
            EXPECT_EQ(bt_seed_get_total_size(seed_), 140005u);
        } else {
            EXPECT_EQ(listing(), std::vector<std::string>{"|a.bin|0|100000"});
        }
        drop();
    }
    std::string src_;
};

TEST_F(ToolTorrentTest, MktorrentMatchesRhashAndItsFiles) {
    tool_case cases[] = {{"mktorrent", true, false, 32}, {"mktorrent", true, true, 4096},
                         {"mktorrent", false, true, 256}, {"mktorrent", false, false, 1024}};
    for (auto &c : cases) check(c);
}

TEST_F(ToolTorrentTest, TransmissionCreateMatchesRhashAndItsFiles) {
    tool_case cases[] = {{"transmission-create", true, true, 16},
                         {"transmission-create", true, false, 4096},
                         {"transmission-create", false, false, 16},
                         {"transmission-create", false, true, 512}};
    for (auto &c : cases) check(c);
}

} // namespace
