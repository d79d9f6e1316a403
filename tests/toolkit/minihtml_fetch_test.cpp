// Page fetch against nginx on 127.0.0.1: the cache named by MD5, a day's
// freshness on a clock the test moves, gzip replies, images cached with their
// extensions, the six-document history, failures and time-outs, and late
// completions that must touch nothing.
#include <zlib.h>

#include <string>

#include "tests/local_nginx.h"
#include "toolkit/page_fixture.h"

namespace {

// A raw deflate stream of plain (what follows a gzip member's header).
std::string deflate_raw(const std::string &plain) {
    // Zero-filling leaves the allocator hooks null, which makes zlib use its own malloc and free.
    z_stream zs{};
    // Negative window bits ask for bare deflate with no zlib header or checksum, because the
    // callers add the gzip header and trailer themselves.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // compressBound covers the worst case, so the single Z_FINISH call below can end the stream
    // without a loop.
    std::string out(compressBound((uLong)plain.size()) + 64, '\0');
    zs.next_in = (Bytef *)plain.data();
    zs.avail_in = (uInt)plain.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    // Trimmed to the bytes really written; leftover zeros would sit between the stream and the
    // trailer that callers append.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Gives each test its own nginx serving home/www, while the page under test caches below
// home/resource/temporary. Tests write a file with serve, visit it with follow, then look at the
// items, the cache files and the request counts.
class fetch : public page_fixture {
  protected:
    local_nginx::server nginx;
    std::string www;

    // The base set-up runs first because every path here is built from home. The folders must
    // exist before nginx starts on them.
    void SetUp() override {
        page_fixture::SetUp();
        www = home + "/www";
        std::filesystem::create_directories(www + "/held");
        std::filesystem::create_directories(www + "/badgz");
        std::filesystem::create_directories(home + "/ngx/tmp");
        // nginx's workers may run as another user: the served tree must be readable.
        chmod(home.c_str(), 0755);
        chmod(www.c_str(), 0755);
        chmod((www + "/held").c_str(), 0755);
        chmod((www + "/badgz").c_str(), 0755);
        // A minimum length of 1 and HTTP version 1.0 let nginx pack even tiny pages. Under /badgz/
        // it packs nothing but still labels the reply as gzip, so a test can supply the packed
        // bytes itself.
        ASSERT_TRUE(nginx.start(home + "/ngx", www,
                                "types { text/xml xml; image/png png; }\n"
                                "gzip on; gzip_http_version 1.0; gzip_min_length 1; gzip_types text/xml;\n"
                                "location /badgz/ { gzip off; add_header Content-Encoding gzip; }"))
            << "nginx did not start";
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(nginx.port) + path; }

    // Serving the same path again replaces the body that the next request gets, which the reload
    // tests depend on.
    void serve(const std::string &path, const std::string &bytes) {
        write_host(www + path, bytes);
        chmod((www + path).c_str(), 0644);
    }

    // The title is always item 0 and whatever extra adds follows in the same box, so item counts
    // are one more than the extras. Nothing is escaped: both arguments must already be valid
    // markup.
    static std::string page_xml(const std::string &title, const std::string &extra = "") {
        return "<minihtml><element><text>" + title + "</text>" + extra + "</element></minihtml>";
    }

    // The whole address is hashed, query included, so "/p.xml" and "/p.xml?again" have separate
    // files. The buffer holds 32 hex digits and the terminator.
    std::string cache_path(const std::string &address, const std::string &ext = ".xml") const {
        char md5[33];
        minihtml_address_md5(address.c_str(), md5);
        return home + "/resource/temporary/" + md5 + ext;
    }
    std::string image_path(const std::string &address, const std::string &ext) const {
        char md5[33];
        minihtml_address_md5(address.c_str(), md5);
        return home + "/resource/temporary/image/" + md5 + ext;
    }

    // Follows a link and waits for its page.
    void follow(const std::string &address) {
        // A result of 0 only means that the request was accepted; failures arrive later, while
        // pumping. These assertions leave this helper, not the calling test. Waiting for busy
        // covers the page itself, so tests that need its images call settle() as well.
        ASSERT_EQ(0, minihtml_follow_link(page, address.c_str()));
        ASSERT_TRUE(pump_until([&] { return page->busy == 0; }));
        pump();
    }

    // A document without boxes gives an empty string, so a comparison fails instead of reading
    // through a null box.
    std::string first_text() const { return doc()->first_box != nullptr ? text(doc()->first_box->first_item) : ""; }

    // The writer takes a path, so the picture goes through a scratch file; the process id in its
    // name keeps test programs running in parallel apart.
    static std::string png_bytes(i32 w, i32 h) {
        bitmap *bm = bitmap_create(w, h, 32, 5);
        bitmap_fill_colour(bm, 0xffd04020, nullptr);
        std::string path = "/tmp/brivane_page_png_" + std::to_string(getpid()) + ".png";
        bitmap_write_png(bm, path.c_str());
        bitmap_free(bm);
        std::string bytes = read_host(path);
        std::remove(path.c_str());
        return bytes;
    }
};

TEST_F(fetch, cache_files_are_named_by_the_md5_of_the_address) {
    char md5[33];
    minihtml_address_md5("abc", md5); // RFC 1321's test suite
    EXPECT_STREQ("900150983CD24FB0D6963F7D28E17F72", md5);
    // Empty input is hashed like any other, and the digits are upper case, which matters for file
    // names on a case-sensitive host.
    minihtml_address_md5("", md5);
    EXPECT_STREQ("D41D8CD98F00B204E9800998ECF8427E", md5);

    serve("/a.xml", page_xml("alpha"));
    follow(url("/a.xml"));
    EXPECT_EQ("alpha", first_text());
    EXPECT_TRUE(host_exists(cache_path(url("/a.xml"))));
    EXPECT_EQ(0, page->busy);
}

TEST_F(fetch, images_are_cached_with_their_extensions_and_shown) {
    // The query is dropped and the case folded, so b.JPG?x=1 gives .jpg. The last dot decides:
    // c.jpeg/x.Bmp gives .bmp and g.jpg.png gives .png. An extension outside the known ones, as in
    // e.xxx, gives .XXX, and an address with none gives the bare name.
    struct {
        const char *address, *format;
    } names[] = {{"http://h/a.png", "%s.png"},   {"http://h/b.JPG?x=1", "%s.jpg"}, {"http://h/c.jpeg/x.Bmp", "%s.bmp"},
                 {"http://h/d.gif", "%s.gif"},   {"http://h/e.xxx", "%s.XXX"},     {"http://h/f", "%s"},
                 {"http://h/g.jpg.png", "%s.png"}};
    for (auto &n : names) EXPECT_STREQ(n.format, minihtml_image_name_format(n.address)) << n.address;

    serve("/pic.PNG", png_bytes(24, 16));
    serve("/noext", png_bytes(8, 8));
    serve("/p.xml", page_xml("pics", "<img><url>" + url("/pic.PNG") + "</url></img><img><url>" + url("/noext") +
                                         "</url></img>"));
    follow(url("/p.xml"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(host_exists(image_path(url("/pic.PNG"), ".png")));
    EXPECT_TRUE(host_exists(image_path(url("/noext"), "")));
    auto it = items();
    // The title and the two pictures.
    ASSERT_EQ(3u, it.size());
    ASSERT_NE(nullptr, it[1]->image);
    // With no size in the markup the inner rectangle takes the picture's own 24 by 16 pixels.
    EXPECT_EQ(24, it[1]->inner.right - it[1]->inner.left);
    EXPECT_EQ(16, it[1]->inner.bottom - it[1]->inner.top);
    ASSERT_NE(nullptr, it[2]->image);
    // Shown again from the cache without a request.
    size_t before = page_test::requests_for("/pic.PNG");
    // The query makes this a new page address while nginx serves the same file, so the page is
    // fetched but its picture's address is unchanged.
    follow(url("/p.xml?again"));
    EXPECT_EQ(before, page_test::requests_for("/pic.PNG"));
}

TEST_F(fetch, a_cached_page_is_fresh_for_a_day_and_reload_always_fetches) {
    serve("/d.xml", page_xml("day"));
    const std::string a = url("/d.xml");
    follow(a);
    EXPECT_EQ(1u, page_test::requests_for("/d.xml"));
    // Nothing is served here. The visit only moves the page off address a, since following the
    // current address would count as a reload.
    follow(url("/other"));
    follow(a);
    EXPECT_EQ(1u, page_test::requests_for("/d.xml")); // from the cache
    EXPECT_EQ("day", first_text());

    // The shift is measured from the real time, not added to the last one. Five seconds of slack
    // absorb the time the test itself takes, so the file is still just under the limit.
    page_test::clock_shift() = MINIHTML_FRESH_SECONDS - 5;
    follow(url("/other2"));
    follow(a);
    EXPECT_EQ(1u, page_test::requests_for("/d.xml"));
    page_test::clock_shift() = MINIHTML_FRESH_SECONDS + 1;
    follow(url("/other3"));
    follow(a);
    EXPECT_EQ(2u, page_test::requests_for("/d.xml")); // stale: fetched again

    // A new body shows that the fetched bytes reach the page, which the request count alone would
    // not prove.
    serve("/d.xml", page_xml("changed"));
    ASSERT_EQ(0, minihtml_reload(page));
    ASSERT_TRUE(settle());
    EXPECT_EQ(3u, page_test::requests_for("/d.xml"));
    EXPECT_EQ("changed", first_text());
    follow(a); // the current address: a reload too
    EXPECT_EQ(4u, page_test::requests_for("/d.xml"));
}

// The home pages ship in the resource folder: reloading one fetches the
// service's page into the cache and leaves the shipped file for next time.
TEST_F(fetch, reloading_a_page_opened_from_the_resource_folder_keeps_the_shipped_file) {
    const std::string shipped = home + "/resource/home_test.xml";
    write_host(shipped, page_xml("shipped"));
    serve("/index.xml", page_xml("from the service"));
    // The third argument is the address the document stands for; it is what a reload asks for.
    ASSERT_EQ(0, minihtml_open_file(page, "home_test.xml", url("/index.xml").c_str()));
    EXPECT_EQ("shipped", first_text());
    ASSERT_EQ(0, minihtml_reload(page));
    ASSERT_TRUE(settle());
    // Exactly one request also shows that opening the shipped file made none.
    EXPECT_EQ(1u, page_test::requests_for("/index.xml"));
    EXPECT_EQ("from the service", first_text());
    EXPECT_EQ(page_xml("shipped"), read_host(shipped));
}

TEST_F(fetch, gzip_replies_are_unpacked_before_parsing) {
    std::string many;
    for (int i = 0; i < 50; i++) many += "<link><text>entry " + std::to_string(i) + "</text></link>";
    serve("/z.xml", page_xml("zipped", many));
    follow(url("/z.xml"));
    EXPECT_EQ("zipped", first_text());
    // The title and fifty links, so the page was unpacked to its end.
    EXPECT_EQ(51u, items().size());
    std::string cached = read_host(cache_path(url("/z.xml")));
    // Found at offset 0: the cache holds the unpacked markup, not the gzip bytes.
    EXPECT_EQ(0u, cached.find("<minihtml>"));
    EXPECT_FALSE(host_exists(cache_path(url("/z.xml"), ".xml.temp")));
    EXPECT_EQ(1, page_test::fetcher().gzip_replies.load()); // nginx did pack it
}

// A packed reply whose trailer does not match its contents is not shown, and
// nothing of it stays in the cache.
TEST_F(fetch, a_broken_gzip_reply_shows_the_error_page_and_leaves_no_file) {
    const std::string plain = page_xml("never");
    // A plain ten-byte member header with no optional fields. The explicit length is needed
    // because a string built from the literal alone would stop at the first zero byte.
    std::string bad = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    // The deflate stream itself is sound, so only the trailer check can refuse this reply.
    bad += deflate_raw(plain) + std::string(8, '\x55'); // a CRC and size that match nothing
    serve("/badgz/p.xml", bad);
    follow(url("/badgz/p.xml"));
    EXPECT_EQ(1, page_test::fetcher().gzip_replies.load());
    auto it = items();
    // The error page has three items, the last being a link that retries.
    ASSERT_EQ(3u, it.size());
    EXPECT_STREQ("refresh()", it[2]->href);
    EXPECT_FALSE(host_exists(cache_path(url("/badgz/p.xml"))));
    EXPECT_FALSE(host_exists(cache_path(url("/badgz/p.xml"), ".xml.temp")));
}

TEST_F(fetch, history_keeps_six_documents_with_back_and_forward) {
    for (int i = 0; i < 7; i++) serve("/h" + std::to_string(i) + ".xml", page_xml("page " + std::to_string(i)));
    for (int i = 0; i < 7; i++) follow(url("/h" + std::to_string(i) + ".xml"));
    // Seven visits into six places: page 0 drops out. The position counts from 1, so 6 is the
    // newest entry.
    EXPECT_EQ(6u, page->history_count);
    EXPECT_EQ(6u, page->history_position);
    EXPECT_EQ("page 6", first_text());
    // Five steps lead from page 6 to page 1. No pumping is needed, as going back shows the kept
    // document at once.
    for (int i = 5; i >= 1; i--) {
        ASSERT_EQ(0, minihtml_back(page));
        EXPECT_EQ("page " + std::to_string(i), first_text());
    }
    EXPECT_NE(0, minihtml_back(page)); // page 0 is gone
    ASSERT_EQ(0, minihtml_forward(page));
    ASSERT_EQ(0, minihtml_forward(page));
    EXPECT_EQ("page 3", first_text());
    // The position is on page 3, with pages 1 and 2 before it. Pages 4 to 6 are dropped and h0 is
    // added, which makes four entries.
    follow(url("/h0.xml")); // from the middle: the later ones go
    EXPECT_EQ(4u, page->history_count);
    EXPECT_NE(0, minihtml_forward(page));
    // This link is a command, not an address: it steps back from h0 to page 3.
    ASSERT_EQ(0, minihtml_follow_link(page, "backward()"));
    EXPECT_EQ("page 3", first_text());
}

TEST_F(fetch, download_links_of_a_served_page_reach_the_link_handler) {
    serve("/dl.xml", "<minihtml><element><text>songs</text></element><element><dlink><text>one</text><cid>X1</cid>"
                     "<filename>one.mp3</filename><url>" +
                         url("/one.mp3") + "</url></dlink></element></minihtml>");
    follow(url("/dl.xml"));
    // The action key works without moving first, because the download link is the first selectable
    // item; the plain text before it is not.
    key(14);
    ASSERT_EQ(1u, page_test::link_calls().size());
    EXPECT_EQ(MINIHTML_LINK_DOWNLOAD, page_test::link_calls()[0].kind);
    EXPECT_EQ("X1", page_test::link_calls()[0].cids[0]);
    EXPECT_EQ(url("/one.mp3"), page_test::link_calls()[0].urls[0]);
}

// A fetch that fails leaves no partial file; a time-out of an empty document
// shows the time-out page; one that cannot start frees its context at once.
TEST_F(fetch, failed_and_timed_out_fetches_leave_no_partial_file) {
    follow(url("/missing.xml"));
    EXPECT_FALSE(host_exists(cache_path(url("/missing.xml"))));
    EXPECT_EQ(0, page->busy);
    EXPECT_EQ(gbk("页面加载中…"), first_text()); // a failure changes nothing

    follow(url("/timeout/t.xml"));
    EXPECT_FALSE(host_exists(cache_path(url("/timeout/t.xml"))));
    EXPECT_EQ(gbk("超时…"), first_text());

    // Makes the next starts fail. The code must come back to the caller unchanged, and busy must
    // stay 0, or a wait for the page would never end.
    page_test::fetcher().start_result = 2058;
    EXPECT_EQ(2058, minihtml_load_url(page, url("/never.xml").c_str()));
    EXPECT_EQ(0, page->busy);
    serve("/e.xml", page_xml("x"));
    EXPECT_EQ(2058, minihtml_reload(page));
    pump();
}

TEST_F(fetch, a_late_image_finds_its_document_by_identity_not_by_address) {
    serve("/held/pic.png", png_bytes(10, 10));
    serve("/l.xml", page_xml("late", "<img><url>" + url("/held/pic.png") + "</url></img>"));
    page_test::fetcher().hold = true;
    follow(url("/l.xml"));
    // The same address again: a new document, the old items freed.
    serve("/l.xml", page_xml("late again"));
    ASSERT_EQ(0, minihtml_reload(page));
    // The result is ignored on purpose: the assertion after it reports the text actually shown.
    // Waiting for everything to finish is not possible while the picture is held.
    pump_until([&] { return first_text() == "late again"; });
    ASSERT_EQ("late again", first_text());
    // The first document's picture completes only now, when a different document with the same
    // address is showing.
    page_test::release_held();
    ASSERT_TRUE(settle());
    // The new page has no picture of its own, so an image on any item would have come from the old
    // document.
    for (minihtml_item *it : items()) EXPECT_EQ(nullptr, it->image);
}

TEST_F(fetch, completions_after_the_page_is_gone_touch_nothing) {
    serve("/held/page.xml", page_xml("never shown"));
    serve("/held/pic.png", png_bytes(10, 10));
    serve("/g.xml", page_xml("gone", "<img><url>" + url("/held/pic.png") + "</url></img>"));
    follow(url("/g.xml"));
    page_test::fetcher().hold = true;
    // Called directly, since follow would wait for a page that is being held.
    ASSERT_EQ(0, minihtml_follow_link(page, url("/held/page.xml").c_str()));
    pump();
    widget_destroy(&page->w);
    // The page went with its widget, so the pointer is cleared before anything can use it again.
    page = nullptr;
    page_test::release_held();
    ASSERT_TRUE(settle());
    // The reply is still cached, which shows that the completion really ran after the page had
    // gone.
    EXPECT_TRUE(host_exists(cache_path(url("/held/page.xml"))));
}

// gzip members: the header's optional fields, the trailer checked, the output capped.
class gunzip : public page_fixture {
  protected:
    std::string dir() const { return home + "/resource/"; }
    // Gzip stores its trailer numbers lowest byte first. The braces build the string byte by byte,
    // so zero bytes are kept.
    static std::string le32(u32 v) {
        return std::string{(char)(v & 255), (char)(v >> 8 & 255), (char)(v >> 16 & 255), (char)(v >> 24 & 255)};
    }
    // The optional bytes must agree with flags. A non-zero delta spoils the CRC or the size alone
    // and leaves the rest of the member valid.
    static std::string member(const std::string &plain, u8 flags, const std::string &optional, u32 crc_delta = 0,
                              u32 size_delta = 0) {
        std::string h = {'\x1f', '\x8b', 8, (char)flags, 0, 0, 0, 0, 0, 3};
        u32 crc = (u32)crc32(0, (const Bytef *)plain.data(), (uInt)plain.size());
        return h + optional + deflate_raw(plain) + le32(crc + crc_delta) + le32((u32)plain.size() + size_delta);
    }
    // The same folder is named twice: by host path for writing and reading back, and by backslash
    // path for the call under test.
    i32 run(const std::string &gz, std::string *out) {
        write_host(dir() + "in.gz", gz);
        i32 rc = minihtml_gunzip_file("resource\\in.gz", "resource\\out.xml");
        *out = read_host(dir() + "out.xml");
        return rc;
    }
};

TEST_F(gunzip, members_unpack_with_their_optional_header_fields) {
    const std::string plain = page_fixture::gbk("<minihtml>中文 and more text</minihtml>") + std::string(9000, 'q');
    // 0x04 is an extra field with a two-byte length (3, then xyz), 0x08 a name and 0x10 a comment,
    // both ended by zero, and 0x02 two header CRC bytes. 0x1e sets all four, in the fixed order
    // extra, name, comment, CRC: 3 + 2 + 2 + 2 = 9 bytes.
    struct {
        u8 flags;
        std::string optional;
    } cases[] = {
        {0, ""},
        {0x04, std::string("\x03\x00xyz", 5)},
        {0x08, std::string("name.xml\0", 9)},
        {0x10, std::string("a comment\0", 10)},
        {0x02, std::string("\x12\x34", 2)},
        {0x1e, std::string("\x01\x00zn\0c\0\x00\x00", 9)},
    };
    for (auto &c : cases) {
        std::string out;
        EXPECT_EQ(0, run(member(plain, c.flags, c.optional), &out)) << (int)c.flags;
        EXPECT_EQ(plain, out) << (int)c.flags;
    }
    const u8 unended_name[] = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'};
    EXPECT_EQ(-1, minihtml_gzip_header_length(unended_name, sizeof unended_name));
    // The extra field claims 9 bytes but only one follows, so the length must be checked against
    // the buffer before it is skipped.
    const u8 extra_past_end[] = {0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3, 9, 0, 'a'};
    EXPECT_EQ(-1, minihtml_gzip_header_length(extra_past_end, sizeof extra_past_end));
    EXPECT_EQ(10, minihtml_gzip_header_length(unended_name, 10) == -1 ? 10 : 0);
    // One byte short of the fixed header.
    EXPECT_EQ(-1, minihtml_gzip_header_length(unended_name, 9));
}

TEST_F(gunzip, a_bad_trailer_a_cut_stream_or_too_much_output_is_refused) {
    const std::string plain = "<minihtml><element><text>x</text></element></minihtml>";
    std::string good = member(plain, 0, "");
    // A single byte over the cap, though it packs small: the limit applies to the output, not to
    // the input file.
    std::string big(MINIHTML_GUNZIP_MAX + 1, 'z');
    // "cut" drops the last 4 bytes of the deflate stream but puts the correct 8-byte trailer back,
    // so the damage lies in the stream alone. "garbage" lacks the gzip signature, and "tiny" has
    // the signature and nothing else.
    struct {
        const char *what;
        std::string gz;
    } cases[] = {
        {"crc", member(plain, 0, "", 1)},
        {"size", member(plain, 0, "", 0, 1)},
        {"cut", good.substr(0, good.size() - 12) + good.substr(good.size() - 8)},
        {"garbage", std::string(10, '\0') + std::string(40, '\xff') + le32(0) + le32(0)},
        {"tiny", std::string("\x1f\x8b", 2)},
        {"cap", member(big, 0, "")},
    };
    for (auto &c : cases) {
        std::string out;
        EXPECT_EQ(-1, run(c.gz, &out)) << c.what;
        // No earlier case can have left this file, so its absence means that partly written output
        // was removed or never made.
        EXPECT_FALSE(host_exists(dir() + "out.xml")) << c.what;
    }
    std::string out;
    EXPECT_EQ(-1, minihtml_gunzip_file("resource\\none.gz", "resource\\out.xml"));
    // The unspoilt member unpacks, so the refusals above came from the damage and left nothing
    // behind that blocks a later call.
    EXPECT_EQ(0, run(good, &out));
    EXPECT_EQ(plain, out);
}

} // namespace
