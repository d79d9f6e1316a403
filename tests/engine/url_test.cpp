#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/url.h"

namespace {

std::string part(const char *p, u32 n) {
    return p ? std::string(p, n) : std::string("<null>");
}

i32 parse(const std::string &text, url_record *rec) {
    return url_parse(text.c_str(), (u32)text.size(), rec);
}

// ---- parsing ----

TEST(UrlParse, SplitsDirectoriesFilesAndQueries) {
    struct Case {
        const char *text;
        i32 scheme;
        const char *host;
        u32 port;
        const char *path, *dir, *file, *ext;
        i32 has_query, known_ext;
    } cases[] = {
        {"http://a.b/x/y/file.mp3?k=1", 0, "a.b", 80, "/x/y/file.mp3?k=1", "/x/y/", "file.mp3", ".mp3", 1, 1},
        {"http://www.h.com", 0, "www.h.com", 80, "/", "<null>", "<null>", ".html", 0, 0},
        {"http://www.h.com/", 0, "www.h.com", 80, "/", "<null>", "<null>", ".html", 0, 0},
        {"http://www.h.com/d1/d2/", 0, "www.h.com", 80, "/d1/d2/", "/d1/d2/", "<null>", ".html", 0, 0},
        {"http://h.com/?song.mp3_77", 0, "h.com", 80, "/?song.mp3_77", "<null>", "song.mp3", ".mp3", 1, 1},
        {"http://h.com/get?id=7", 0, "h.com", 80, "/get?id=7", "<null>", "get", "", 1, 0},
        {"http://h.com/d/?a=1&f=x.zip", 0, "h.com", 80, "/d/?a=1&f=x.zip", "/d/", "x.zip", ".zip", 1, 1},
        {"http://h.com/?plain", 0, "h.com", 80, "/?plain", "<null>", "plain", "", 1, 0},
        {"https://h.com:8443/f.TXT", 3, "h.com", 8443, "/f.TXT", "<null>", "f.TXT", ".TXT", 0, 0},
        {"ftp://h.com/pub/a%20b.rar", 1, "h.com", 21, "/pub/a%20b.rar", "/pub/", "a%20b.rar", ".rar", 0, 1},
        {"ftp://h.com/a?b.iso", 1, "h.com", 21, "/a?b.iso", "<null>", "a?b.iso", ".iso", 0, 1},
        {"http://h.com:0/x#frag", 0, "h.com", 80, "/x#frag", "<null>", "x#frag", "", 0, 0},
        {"see http://h.com/a.exe", 0, "h.com", 80, "/a.exe", "<null>", "a.exe", ".exe", 0, 1},
        {"http://h.com/a.zip http://x.com/b", 0, "h.com", 80, "/a.zip", "<null>", "a.zip", ".zip", 0, 1},
        {"http://h.com/a.gz  \r\n", 0, "h.com", 80, "/a.gz", "<null>", "a.gz", ".gz", 0, 1},
        {"http://h.com?domain=x.cn/d/f.mp3", 0, "h.com", 80, "/d/f.mp3", "/d/", "f.mp3", ".mp3", 0, 1},
        {"http://h.com?domain=x.cn/d/f?q=1", 0, "h.com", 80, "/d/f?q=1", "/d/", "f", "", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        url_record rec;
        ASSERT_EQ(parse(c.text, &rec), 0);
        EXPECT_EQ(rec.scheme, c.scheme);
        EXPECT_STREQ(rec.host, c.host);
        EXPECT_EQ(rec.port, c.port);
        EXPECT_STREQ(rec.path, c.path);
        EXPECT_EQ(part(rec.dir, rec.dir_len), c.dir);
        EXPECT_EQ(part(rec.file, rec.file_len), c.file);
        EXPECT_STREQ(rec.ext, c.ext);
        EXPECT_EQ(rec.has_query, c.has_query);
        EXPECT_EQ(rec.known_ext, c.known_ext);
    }
}

TEST(UrlParse, RefusesMalformedAddresses) {
    const std::string long_name(248, 'n');
    const std::string long_host(128, 'h');
    const char *cases[] = {
        "ftp://h.com/pub/",             // an FTP address must name a file
        "ftp://h.com",                  //
        "http://ab/x",                  // host of two characters
        "http://h.com:8a/x",            // letter in the port
        "http://h.com:70000/x",         // port beyond 16 bits
        "http://h.com?x=1/a",           // '?' before any '/' without the domain form
        "http://h.com?domain=x?y/a",    // a second '?' without '/' before it
        "http://localhost:8080/x",      // ':' in an authority without '.'
        "mms://h.com/stream",           // scheme not taken in addresses
        "http:/h.com/x",                //
        "http://",                      // too short
        // Control bytes would end the request line and write header lines.
        "http://h.com/a\r\nX-Evil: 1",
        "http://h.com/a\nb.zip",
        "http://h.com/a\tb.zip",
        "http://h\r\n.com/a.zip",
        "http://h.com/a\x7f.zip",
        "http://h.com/a.zip?x=\r\nX-Evil: 1",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        url_record rec;
        EXPECT_EQ(parse(text, &rec), -1);
    }
    url_record rec;
    EXPECT_EQ(parse("http://h.com/a.zip\r\n", &rec), 0); // trailing blanks are not part of it
    EXPECT_STREQ(rec.path, "/a.zip");
    EXPECT_EQ(parse("http://h.com/" + long_name, &rec), -1);
    EXPECT_EQ(parse("http://h.com/" + std::string(247, 'n'), &rec), 0);
    EXPECT_EQ(parse("http://" + long_host + "/a", &rec), -1);
    EXPECT_EQ(parse("http://" + std::string(127, 'h') + "/a", &rec), 0);
    EXPECT_EQ(parse("http://h.com/" + std::string(498, 'p'), &rec), -1); // 511 + 1 bytes
    EXPECT_EQ(url_parse(nullptr, 20, &rec), -1);
    EXPECT_EQ(url_parse("http://h.com/a", 14, nullptr), -1);
}

TEST(UrlParse, UserInformationIsDecodedAndLeftOutOfTheHost) {
    struct Case {
        const char *text, *user, *password, *host;
        u32 port;
    } cases[] = {
        {"http://u%41:p%40ss@h.com:81/f", "uA", "p@ss", "h.com", 81},
        {"ftp://anon@h.com/f.bin", "anon", "", "h.com", 21},
        {"http://a@b@h.com/f", "a@b", "", "h.com", 80},
        {"http://user:h.com/f", "user", "", "h.com", 80},
        {"http://1.2.3.4:8080/f", "", "", "1.2.3.4", 8080},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        url_record rec;
        ASSERT_EQ(parse(c.text, &rec), 0);
        EXPECT_STREQ(rec.user, c.user);
        EXPECT_STREQ(rec.password, c.password);
        EXPECT_STREQ(rec.host, c.host);
        EXPECT_EQ(rec.port, c.port);
    }
    EXPECT_EQ(url_has_user_info("http://u:p@h.com/f"), 1);
    EXPECT_EQ(url_has_user_info("http://h.com/f"), 0);
    url_record rec;
    EXPECT_EQ(parse("http://" + std::string(64, 'u') + "@h.com/f", &rec), -1);
}

TEST(UrlParse, SetPathDerivesThePartsAgain) {
    url_record rec;
    ASSERT_EQ(parse("http://h.com/a/b.mp3", &rec), 0);
    const char *p = "/x/y/z.zip?t=1";
    ASSERT_EQ(url_set_path(&rec, p, (u32)strlen(p)), 0);
    EXPECT_EQ(part(rec.dir, rec.dir_len), "/x/y/");
    EXPECT_EQ(part(rec.file, rec.file_len), "z.zip");
    EXPECT_STREQ(rec.ext, ".zip");
    EXPECT_EQ(rec.has_query, 1);

    for (const char *q : {"/", "/dir/?a=/"}) {
        SCOPED_TRACE(q);
        ASSERT_EQ(url_set_path(&rec, q, (u32)strlen(q)), 0);
        EXPECT_EQ(rec.file, nullptr);
        EXPECT_STREQ(rec.ext, ".html");
        EXPECT_EQ(rec.has_query, 0);
    }
    // A refused path leaves the record as it was.
    ASSERT_EQ(url_set_path(&rec, "/k.rar", 6), 0);
    std::string long_name = "/" + std::string(300, 'n');
    EXPECT_EQ(url_set_path(&rec, long_name.c_str(), (u32)long_name.size()), -1);
    EXPECT_STREQ(rec.path, "/k.rar");
    EXPECT_EQ(part(rec.file, rec.file_len), "k.rar");
    EXPECT_EQ(url_set_path(&rec, "k.rar", 5), -1);
    EXPECT_EQ(url_set_path(&rec, "", 0), -1);
}

TEST(UrlScheme, TypesPortsAndStart) {
    EXPECT_EQ(url_get_scheme_type("http://h.com", 12), URL_SCHEME_HTTP);
    EXPECT_EQ(url_get_scheme_type("ftp://h.com", 11), URL_SCHEME_FTP);
    EXPECT_EQ(url_get_scheme_type("https://h.com", 13), URL_SCHEME_HTTPS);
    EXPECT_EQ(url_get_scheme_type("HTTP://h.com", 12), URL_SCHEME_UNKNOWN);
    EXPECT_EQ(url_get_scheme_type("http://h", 8), URL_SCHEME_UNKNOWN);
    EXPECT_EQ(url_get_scheme_type(nullptr, 20), URL_SCHEME_UNKNOWN);
    const u32 ports[] = {80, 21, 1755, 443, 1755, 3077, 554, 554, 21, 80, 80};
    for (i32 t = 0; t <= URL_SCHEME_UNKNOWN; ++t)
        EXPECT_EQ(url_default_port(t), ports[t]) << t;

    const char *text = "go to ftp://x.com/f then http://y.com/g";
    EXPECT_EQ(url_find_scheme_start(text, (u32)strlen(text)), strstr(text, "http://"));
    EXPECT_EQ(url_find_scheme_start("x http://a", 10), nullptr); // begins too late
    EXPECT_EQ(url_find_scheme_start("http://", 7), nullptr);
}

// ---- hashing and extensions ----

TEST(UrlHash, ElfHash) {
    u32 h = 0;
    ASSERT_EQ(url_elf_hash("a", 1, &h), 0);
    EXPECT_EQ(h, 97u);
    ASSERT_EQ(url_elf_hash("ab", 2, &h), 0);
    EXPECT_EQ(h, 97u * 16 + 98);
    // Bytes above 0x7F count as negative; the top bit is always clear.
    ASSERT_EQ(url_elf_hash("\xFF", 1, &h), 0);
    EXPECT_EQ(h, 0x0FFFFF0Fu);
    ASSERT_EQ(url_elf_hash("http://www.example-host.com/a/very/long/path.bin", 48, &h), 0);
    EXPECT_EQ(h & 0x80000000u, 0u);
    EXPECT_EQ(url_elf_hash("a", 2, &h), -1); // shorter than len
    EXPECT_EQ(url_elf_hash("a", 0, &h), -1);
    EXPECT_EQ(url_elf_hash(nullptr, 1, &h), -1);
    EXPECT_EQ(url_elf_hash("a", 1, nullptr), -1);
}

TEST(UrlExtension, KnownExtensionsAreFoundWithoutTouchingTheText) {
    struct Case {
        const char *text;
        i32 found;
        const char *ext;
    } cases[] = {
        {"/a/Movie.RMVB", 1, ".rmvb"}, {"/a/b.rm", 1, ".rm"},       {"song.Mp3?x", 1, ".mp3"},
        {"/x.exe/y.mp3", 1, ".exe"},   {"/a/b.txt", 0, ""},         {"mp3", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char text[64];
        strcpy(text, c.text);
        char ext[16] = {};
        EXPECT_EQ(url_has_known_extension(text, ext), c.found);
        EXPECT_STREQ(ext, c.ext);
        EXPECT_STREQ(text, c.text); // the caller's text keeps its case
    }
    EXPECT_EQ(url_has_known_extension(nullptr, nullptr), 0);
    EXPECT_STREQ(url_known_extension(0), ".exe");
    EXPECT_STREQ(url_known_extension(39), ".tar");
    EXPECT_EQ(url_known_extension(40), nullptr);
}

// ---- decoding and escaping ----

TEST(UrlCodec, DecodeEscapeAndTheirCounts) {
    struct Case {
        const char *src, *decoded, *unreserved, *escaped;
        i32 n_decoded, n_unreserved, n_escaped;
    } cases[] = {
        {"a%41b", "aAb", "aAb", "a%41b", 1, 1, 0},
        {"%2Fx%2f", "/x/", "%2Fx%2f", "%2Fx%2f", 2, 0, 0},
        {"100%", "100%", "100%", "100%25", 0, 0, 1},
        {"a b\"c", "a b\"c", "a b\"c", "a%20b%22c", 0, 0, 2},
        {"%4g%", "%4g%", "%4g%", "%254g%25", 0, 0, 2},
        {"\xD6\xD0{|}", "\xD6\xD0{|}", "\xD6\xD0{|}", "%D6%D0%7B%7C%7D", 0, 0, 5},
        {"", "", "", "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        char out[64];
        EXPECT_EQ(url_decode(c.src, out, sizeof(out)), c.n_decoded);
        EXPECT_STREQ(out, c.decoded);
        EXPECT_EQ(url_decode_unreserved(c.src, out, sizeof(out)), c.n_unreserved);
        EXPECT_STREQ(out, c.unreserved);
        EXPECT_EQ(url_escape(c.src, out, sizeof(out)), c.n_escaped);
        EXPECT_STREQ(out, c.escaped);
    }
    for (int ch = 0; ch < 256; ++ch) {
        bool unsafe = ch < 32 || ch == 127 || strchr(" \"#%<>[\\]^`{|}~", ch);
        bool reserved = ch && strchr("$&+,/:;=?@", ch);
        EXPECT_EQ(url_is_unsafe_char((u8)ch), unsafe ? 1 : 0) << ch;
        EXPECT_EQ(url_is_reserved_char((u8)ch), reserved ? 1 : 0) << ch;
    }
}

TEST(UrlCodec, NeverWritesPastTheDestination) {
    // dst_size equal to the source length leaves no room for the NUL of an
    // undecoded text: refused, and nothing written beyond the buffer.
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(url_decode("abcd", buf, 4), -1);
    EXPECT_EQ(buf[4], '#');
    EXPECT_STREQ(buf, "");
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(url_decode_unreserved("%2F%2F", buf, 6), -1);
    EXPECT_EQ(buf[6], '#');
    // When the decoded text fits, the same size is fine.
    EXPECT_EQ(url_decode("a%41", buf, 4), 1);
    EXPECT_STREQ(buf, "aA");
    EXPECT_EQ(url_decode("abcd", buf, 3), -1);
    EXPECT_EQ(url_decode(nullptr, buf, 3), -1);
    EXPECT_EQ(url_decode("a", nullptr, 3), -1);

    // Escaping stops before an escape that would not fit with the NUL.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(url_escape("ab  ", buf, 5), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(buf[5], '#');
    EXPECT_EQ(url_escape("abcd", buf, 3), -1);
}

TEST(UrlCodec, CharsetClass) {
    struct Case {
        const char *text;
        u32 cls;
    } cases[] = {
        {"/plain/", URL_CHARSET_ASCII},
        {"/%41/", URL_CHARSET_ASCII | URL_CHARSET_ESCAPED},
        {"/\xD6\xD0\xCE\xC4/", URL_CHARSET_GBK},
        {"/%D6%D0%CE%C4/", URL_CHARSET_GBK | URL_CHARSET_ESCAPED},
        {"/%E4%B8%AD%E6%96%87/", URL_CHARSET_UTF8 | URL_CHARSET_ESCAPED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(url_get_charset_class(c.text, (u32)strlen(c.text)), c.cls) << c.text;
}

// ---- names and normal forms ----

TEST(UrlName, MakeFileName) {
    struct Case {
        const char *name, *ext, *want;
    } cases[] = {
        {"a%2Fb.mp3", ".mp3", "b.mp3"},
        {"page", ".html", "page.html"},
        {"x.TXT;jsessionid=1", ".txt", "x.TXT"},
        {"x.tar", nullptr, "x.tar"},
        {"a%2Fb", nullptr, "a/b"}, // one character after the '/' is not a name
        {".mp3", ".mp3", ".mp3.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char name[URL_NAME_SIZE];
        strcpy(name, c.name);
        EXPECT_EQ(url_make_file_name(name, c.ext), 1);
        EXPECT_STREQ(name, c.want);
    }
    char name[URL_NAME_SIZE] = "";
    EXPECT_EQ(url_make_file_name(name, ".mp3"), 0);
    EXPECT_EQ(url_make_file_name(nullptr, ".mp3"), 0);
    // An extension that would not fit is refused, not written past the buffer.
    memset(name, 'n', 245);
    name[245] = '\0';
    EXPECT_EQ(url_make_file_name(name, ".mp3"), 0);
}

TEST(UrlName, NameFromAddress) {
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"http://h.com/d/song%20one.mp3", "song one.mp3"},
        {"http://h.com/", "h.com.html"},
        {"http://h.com/get.php?file=a.zip", "get.php.zip"},
        {"http://h.com/a%3Fb%2A.txt", "a_b_.txt"},
        {"http://h.com/..", "UNKNOWN_FILE_NAME"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[URL_NAME_SIZE];
        ASSERT_EQ(url_make_name_from_url(c.text, (u32)strlen(c.text), out), 0);
        EXPECT_STREQ(out, c.want);
    }
    char out[URL_NAME_SIZE];
    EXPECT_EQ(url_make_name_from_url("http://ab/x", 11, out), -1);
    EXPECT_EQ(url_make_name_from_url("http://h.com/x", 20, out), -1); // shorter than len
    EXPECT_EQ(url_make_name_from_url(nullptr, 10, out), -1);
}

TEST(UrlNormalize, RebuildsTheAddress) {
    struct Case {
        const char *text, *want;
        i32 answer;
    } cases[] = {
        {"http://h.com:80/a%41", "http://h.com/aA", 1},
        {"http://h.com/a", "http://h.com/a", 0},
        {"http://u:p@h.com/a", "http://h.com/a", 1},
        {"https://h.com:80/%41%42%2F", "https://h.com:80/AB%2F", 2},
        {"ftp://h.com:21/f%20g", "ftp://h.com/f g", 1},
        {"http://h.com", "http://h.com/", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[URL_TEXT_MAX];
        EXPECT_EQ(url_normalize(c.text, out, sizeof(out)), c.answer);
        EXPECT_STREQ(out, c.want);
    }
    char small[100];
    EXPECT_EQ(url_normalize("http://h.com/a", small, sizeof(small)), -1);
    // The longest address grows by the "/" of an empty path and must still fit.
    std::string longest = "http://" + std::string(127, 'h') + "." + std::string(376, 'c');
    ASSERT_EQ(longest.size(), 511u);
    char out[URL_TEXT_MAX + 1];
    EXPECT_EQ(url_normalize(longest.c_str(), out, URL_TEXT_MAX), -1);
}

// ---- content-id links ----

TEST(UrlCidLink, ParsesAndRefuses) {
    const std::string cid = "0123456789abcdef0123456789ABCDEF01234567";
    const std::string gcid = "ffffffffffffffffffffffffffffffffffffffff";
    const std::string zeros(40, '0');
    auto link = [&](const std::string &c, const std::string &g, const std::string &size,
                    const std::string &tail) {
        return "http://h.com/seg/" + c + "/" + g + "/" + size + "/" + tail;
    };
    struct Case {
        std::string text;
        i32 answer;
        u64 size;
        const char *name;
    } cases[] = {
        {link(cid, gcid, "1A2b", "x/y/movie.avi"), 0, 0x1A2B, "movie.avi"},
        {link(cid, gcid, "ffffffffffffffff", "n"), 0, ~(u64)0, "n"},
        {link(cid, gcid, "10zz", "n"), 0, 0x10, "n"},
        {link(zeros, gcid, "10", "n"), 1, 0x10, "n"},
        {link(cid, gcid, "10000000000000000", "n"), -1, 0, ""}, // beyond 64 bits
        {link(cid, gcid, "10", ""), -1, 0, ""},
        {link(cid.substr(1), gcid, "10", "n"), -1, 0, ""},
        {link(cid, gcid + "0", "10", "n"), -1, 0, ""},
        {link("g" + cid.substr(1), gcid, "10", "n"), -1, 0, ""},
        {"http://h.com/seg/" + cid + "/" + gcid + "/10", -1, 0, ""},
        {"https://h.com/seg/" + cid + "/" + gcid + "/10/n", -1, 0, ""},
        {link(cid, gcid, "10", std::string(248, 'n')), -1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        u8 id[20], gid[20];
        u64 size = 0;
        char name[URL_NAME_SIZE] = "";
        EXPECT_EQ(url_parse_cid_link(c.text.c_str(), (u32)c.text.size(), id, gid, &size, name),
                  c.answer);
        EXPECT_EQ(size, c.size);
        EXPECT_STREQ(name, c.name);
        if (c.answer == 0) {
            EXPECT_EQ(id[0], 0x01);
            EXPECT_EQ(id[19], 0x67);
            EXPECT_EQ(gid[5], 0xFF);
        }
    }
    u8 id[20], gid[20];
    u64 size = 5; // must be 0 on entry
    char name[URL_NAME_SIZE];
    std::string ok = link(cid, gcid, "10", "n");
    EXPECT_EQ(url_parse_cid_link(ok.c_str(), (u32)ok.size(), id, gid, &size, name), -1);
}

// ---- re-encoding ----

TEST(UrlConvert, ModesInTheirOrder) {
    // "中" is D6 D0 in GBK and E4 B8 AD in UTF-8.
    const char *gbk_escaped = "/%D6%D0.mp3";
    char out[URL_TEXT_MAX];
    struct Step {
        i32 from, to;
        const char *text;
    } steps[] = {
        {0, 1, "/\xD6\xD0.mp3"},
        {1, 3, "/%E4%B8%AD.mp3"}, // escaping changes nothing: by the encoding, GBK
        {2, 3, "/%E4%B8%AD.mp3"},
        {3, 4, "/\xE4\xB8\xAD.mp3"},
        {5, 6, nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.from);
        i32 mode = s.from;
        i32 r = url_convert_next_mode(gbk_escaped, (u32)strlen(gbk_escaped), out, sizeof(out), &mode);
        if (s.text) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(mode, s.to);
            EXPECT_STREQ(out, s.text);
        } else {
            // UTF-8 to GBK of a GBK text fails: nothing applies.
            EXPECT_EQ(r, -1);
            EXPECT_EQ(mode, URL_MODE_EXHAUSTED);
        }
    }
    // A plain ASCII path offers nothing to try.
    i32 mode = 0;
    EXPECT_EQ(url_convert_next_mode("/abc", 4, out, sizeof(out), &mode), -1);
    EXPECT_EQ(mode, URL_MODE_EXHAUSTED);
    // A path with a space is escaped first.
    mode = 0;
    ASSERT_EQ(url_convert_next_mode("/a b", 4, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, URL_MODE_ESCAPE);
    EXPECT_STREQ(out, "/a%20b");
    // UTF-8 text goes to GBK once escaping has been tried.
    const char *utf8 = "/\xE4\xB8\xAD";
    mode = 0;
    ASSERT_EQ(url_convert_next_mode(utf8, 4, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, URL_MODE_ESCAPE);
    EXPECT_STREQ(out, "/%E4%B8%AD");
    ASSERT_EQ(url_convert_next_mode(utf8, 4, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, URL_MODE_UTF8_GBK_ESCAPE);
    EXPECT_STREQ(out, "/%D6%D0");
    ASSERT_EQ(url_convert_next_mode(utf8, 4, out, sizeof(out), &mode), 0);
    EXPECT_EQ(mode, URL_MODE_UTF8_GBK);
    EXPECT_STREQ(out, "/\xD6\xD0");
    mode = 6;
    EXPECT_EQ(url_convert_next_mode(utf8, 4, out, sizeof(out), &mode), -1);
    EXPECT_EQ(mode, URL_MODE_EXHAUSTED);

    EXPECT_EQ(url_convert_by_mode(utf8, 4, out, sizeof(out), URL_MODE_UTF8_GBK), 0);
    EXPECT_STREQ(out, "/\xD6\xD0");
    EXPECT_EQ(url_convert_by_mode(utf8, 4, out, sizeof(out), 42), -1);
    EXPECT_EQ(url_convert_by_mode(utf8, 4, out, 4, URL_MODE_UTF8_GBK_ESCAPE), -1); // does not fit
    // The longest path escaped from GBK to UTF-8 still comes out whole.
    std::string big = "/";
    while (big.size() + 2 <= 511)
        big += "\xD6\xD0";
    static char wide[8192];
    ASSERT_EQ(url_convert_by_mode(big.c_str(), (u32)big.size(), wide, sizeof(wide),
                                  URL_MODE_GBK_UTF8_ESCAPE),
              0);
    EXPECT_EQ(strlen(wide), 1 + (big.size() - 1) / 2 * 9);
}

} // namespace
