// The HTTP server resource: what addresses it takes, where a Location leads
// (RFC 3986 against the current target), the cookie line, the referer
// filter, the name hint and the file names it offers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "sources/http_resource.h"

namespace {

class HttpResourceTest : public ::testing::Test {
  protected:
    http_resource *res_ = nullptr;
    void SetUp() override {
        ASSERT_EQ(kx_list_pool_init(), 0);
        ASSERT_EQ(kx_cfg_init(), 0);
    }
    void TearDown() override {
        http_res_destroy(&res_);
        kx_cfg_uninit();
    }
    i32 make(const std::string &url, const std::string &referer = "") {
        http_res_destroy(&res_);
        return http_res_create(url.c_str(), (u32)url.size(), referer.c_str(), (u32)referer.size(),
                               1, &res_);
    }
    std::string redirect(const std::string &loc) {
        i32 rc = http_res_set_redirect(res_, loc.c_str(), (u32)loc.size());
        if (rc != 0) return "error " + std::to_string(rc);
        char text[600];
        http_url_to_text(http_res_get_redirect(res_), text, sizeof text);
        return text;
    }
};

TEST_F(HttpResourceTest, AddressesItTakesAndRefuses) {
    EXPECT_EQ(make("http://files.example/a.zip"), 0);
    EXPECT_EQ(res_->header.type, RESOURCE_TYPE_HTTP);
    EXPECT_EQ(res_->header.max_retries, 3u);
    EXPECT_EQ(res_->accepts_ranges, 1u);
    EXPECT_EQ(res_->keep_alive, 1u);
    EXPECT_EQ(make("https://files.example:8443/a.zip"), 0);
    EXPECT_EQ(res_->url.port, 8443u);
    EXPECT_EQ(make("https://files.example/a.zip"), 0);
    EXPECT_EQ(res_->url.port, 443u);
    for (const char *bad : {"", "ftp://files.example/a.zip", "http://ab/a.zip", "http://x.example:8a/",
                            "mailto:someone@files.example"})
        EXPECT_EQ(make(bad), HTTP_RES_BAD_ADDRESS) << bad;
    EXPECT_EQ(make("http://files.example/" + std::string(500, 'a')), HTTP_RES_BAD_ADDRESS);
    // An address from a hub's answer or a page that carries a line break.
    EXPECT_EQ(make("http://files.example/a.zip\r\nX-Evil: 1\r\n\r\nGET /b"), HTTP_RES_BAD_ADDRESS);
    // A referer that would write header lines is not sent.
    ASSERT_EQ(make("http://h.example/a.zip", "http://pages.example/list\r\nX-Evil: 1"), 0);
    EXPECT_EQ(http_res_get_referer(res_), nullptr);
}

TEST_F(HttpResourceTest, LocationResolvesAgainstTheCurrentTarget) {
    struct row {
        const char *own;
        const char *location;
        const char *want;
    } rows[] = {
        {"http://h.example/a/b?q=1", "/x/y.zip", "http://h.example/x/y.zip"},
        {"http://h.example/a/b?q=1", "y.zip", "http://h.example/a/y.zip"},
        {"http://h.example/a/b.zip", "y.zip", "http://h.example/a/y.zip"},
        {"http://h.example/a/b/c.zip", "../d/e.zip", "http://h.example/a/d/e.zip"},
        {"http://h.example/a/b/c.zip", "./e.zip#part", "http://h.example/a/b/e.zip"},
        {"http://h.example/a/b/c.zip", "?v=2", "http://h.example/a/b/c.zip?v=2"},
        {"https://h.example:8443/a/c.zip", "//cdn.example/f.zip", "https://cdn.example/f.zip"},
        {"https://h.example:8443/a/c.zip", "/f.zip", "https://h.example:8443/f.zip"},
        {"http://h.example/a", "http://other.example:81/z.bin", "http://other.example:81/z.bin"},
        {"http://h.example/a", "mailto:x@y.example", "error 9237"},
        {"http://h.example/a", "", "error 9237"},
    };
    for (auto &r : rows) {
        ASSERT_EQ(make(r.own), 0) << r.own;
        EXPECT_EQ(redirect(r.location), r.want) << r.own << " + " << r.location;
    }
    // A second Location resolves against the first one's target.
    ASSERT_EQ(make("http://h.example/one/start.bin"), 0);
    redirect("/two/mid.bin");
    EXPECT_EQ(redirect("end.bin"), "http://h.example/two/end.bin");
}

TEST_F(HttpResourceTest, CookieLinesBelongToTheirHost) {
    ASSERT_EQ(make("http://h.example/a.zip"), 0);
    EXPECT_EQ(http_res_set_cookie(res_, "Cookie: a=1", 11), 0);
    EXPECT_STREQ(http_res_get_cookie(res_), "Cookie: a=1\r\n");
    EXPECT_STREQ(http_res_cookie_for(res_, "h.example"), "Cookie: a=1\r\n");
    EXPECT_EQ(http_res_cookie_for(res_, "other.example"), nullptr);
    // Lower-case "cookie" is not a cookie line, and the old line is gone.
    EXPECT_EQ(http_res_set_cookie(res_, "cookie: b=2", 11), 0);
    EXPECT_EQ(http_res_get_cookie(res_), nullptr);
    // A line cannot smuggle a header of its own.
    const char *sneaky = "Cookie: c=3\r\nX-Evil: 1\r\n";
    EXPECT_EQ(http_res_set_cookie(res_, sneaky, (u32)std::strlen(sneaky)), 0);
    EXPECT_STREQ(http_res_get_cookie(res_), "Cookie: c=3\r\n");
}

TEST_F(HttpResourceTest, RefererIntoOwnServicesIsDropped) {
    ASSERT_EQ(kx_cfg_set_string("http_resource.own_domain_1", ".svc.example"), 0);
    ASSERT_EQ(make("http://h.example/a.zip", "http://www.svc.example/page"), 0);
    EXPECT_EQ(http_res_get_referer(res_), nullptr);
    ASSERT_EQ(make("http://h.example/a.zip", "http://pages.example/list"), 0);
    EXPECT_STREQ(http_res_get_referer(res_), "http://pages.example/list");
    ASSERT_EQ(make("http://h.example/a.zip", "not an address"), 0);
    EXPECT_EQ(http_res_get_referer(res_), nullptr);
}

TEST_F(HttpResourceTest, NameHintAndFileNames) {
    char out[260];
    ASSERT_EQ(make("http://h.example/"), 0);
    EXPECT_EQ(http_res_get_file_name(res_, out, sizeof out, false), 0);
    EXPECT_EQ(http_res_get_file_name(res_, out, sizeof out, true), 1);
    EXPECT_STREQ(out, "h.example.html");

    ASSERT_EQ(make("http://h.example/dl/setup%20v2.exe"), 0);
    EXPECT_EQ(http_res_get_file_name(res_, out, sizeof out, false), 1);
    EXPECT_STREQ(out, "setup v2.exe");

    ASSERT_EQ(make("http://h.example/get?id=7"), 0);
    ASSERT_EQ(redirect("/files/movie.avi"), "http://h.example/files/movie.avi");
    EXPECT_EQ(http_res_get_file_name(res_, out, sizeof out, false), 1);
    EXPECT_STREQ(out, "movie.avi");

    std::string hint(300, 'h');
    hint.replace(290, 4, ".zip");
    ASSERT_EQ(http_res_set_name_hint(res_, hint.c_str(), (u32)hint.size()), 0);
    EXPECT_EQ(std::strlen(res_->name_hint), 247u);
    ASSERT_EQ(http_res_set_name_hint(res_, "report.pdf", 10), 0);
    EXPECT_EQ(http_res_get_file_name(res_, out, sizeof out, false), 1);
    EXPECT_STREQ(out, "report.pdf");
}

} // namespace
