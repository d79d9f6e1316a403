// The search tab: its home page per screen, the keys of the page and the
// search box, the category dialog, and the addresses the search service
// sees, from a service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/app/app_ui_fixture.h"
#include "tests/local_nginx.h"
#include "tests/test_session.h"
#include "ui/app/app_text.h"
#include "ui/app/search_page.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/page/minihtml_page.h"

namespace {

// Expected texts are written here as UTF-8 literals and compared as GBK, the encoding the box
// holds. The zeroed 512-byte buffer bounds what one call can return.
std::string gbk(const char *utf8) {
    char out[512] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}

// The sr value is the size of the home page picked for the screen, not the screen itself: 480x800
// asks for 360x640, and 320x240 for 240x320. The keyword is escaped byte by byte from its GBK
// form, so a literal "%41" goes out as "%2541" and is not taken for an escape.
TEST(search_address, table) {
    const char *svc = "http://127.0.0.1:8080";
    struct row {
        std::string keyword; // GBK
        i32 category, w, h;
        const char *want;
    } rows[] = {
        {"a b&c=d", 1, 240, 320, "http://127.0.0.1:8080/wap_search?search=a%20b%26c%3Dd&c=1&x=1&sr=240x320"},
        {gbk("歌"), 4, 480, 800, "http://127.0.0.1:8080/wap_search?search=%E6%AD%8C&c=4&x=1&sr=360x640"},
        {"x", 2, 320, 240, "http://127.0.0.1:8080/wap_search?search=x&c=2&x=1&sr=240x320"},
        {"%41+#", 3, 176, 208, "http://127.0.0.1:8080/wap_search?search=%2541%2B%23&c=3&x=1&sr=176x208"},
        {"x", 5, 240, 320, ""}, // no such category
        {"x", 0, 240, 320, ""},
    };
    // The returned count is the length without the terminator, and 0 stands for a refused
    // category. The buffer is compared only when something was written, so the two refused rows
    // check the count alone.
    for (const row &r : rows) {
        char out[SEARCH_ADDRESS_SIZE];
        u32 n = search_address(svc, r.keyword.c_str(), r.category, r.w, r.h, out, sizeof out);
        EXPECT_EQ(std::strlen(r.want), n) << r.want;
        if (n > 0) {
            EXPECT_STREQ(r.want, out);
        }
    }
    // A long keyword gives way whole escapes at a time; the query's tail stays.
    std::string long_kw(400, '&');
    // Escaped in full, the 400 ampersands would need 1200 characters as "%26", which is how this
    // case forces the keyword to be shortened.
    char out[SEARCH_ADDRESS_SIZE];
    u32 n = search_address(svc, long_kw.c_str(), 1, 240, 320, out, sizeof out);
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, (u32)SEARCH_ADDRESS_SIZE);
    std::string s(out);
    // The tail is 19 characters long: 4 for "&c=1", 4 for "&x=1" and 11 for "&sr=240x320".
    EXPECT_EQ("&c=1&x=1&sr=240x320", s.substr(s.size() - 19));
    // Adding 7 steps over "search=". The first match is the parameter and not the path, because
    // "wap_search" is followed by a question mark.
    std::string kw = s.substr(s.find("search=") + 7, s.size() - 19 - s.find("search=") - 7);
    // Each ampersand takes three characters, so a remainder would mean that an escape was cut in
    // the middle.
    EXPECT_EQ(0u, kw.size() % 3) << kw;
}

// Both orientations of a screen share one upright page. 480x800 borrows the 360x640 page but has
// its own drag threshold, 20 instead of 15, so the threshold follows the screen and not the file.
TEST(search_home, by_screen) {
    struct row {
        i32 w, h;
        const char *file;
        i32 cw, ch, drag;
    } rows[] = {
        {176, 208, "wimbel_home_176_208.xml", 176, 208, 5},  {240, 320, "wimbel_home_240_320.xml", 240, 320, 8},
        {320, 240, "wimbel_home_240_320.xml", 240, 320, 8},  {360, 640, "wimbel_home_360_640.xml", 360, 640, 15},
        {640, 360, "wimbel_home_360_640.xml", 360, 640, 15}, {480, 800, "wimbel_home_360_640.xml", 360, 640, 20},
    };
    for (const row &r : rows) {
        search_home h = search_home_for(r.w, r.h);
        EXPECT_STREQ(r.file, h.file_name) << r.w << "x" << r.h;
        EXPECT_EQ(r.cw, h.width);
        EXPECT_EQ(r.ch, h.height);
        EXPECT_EQ(r.drag, h.drag_threshold);
    }
    char out[128];
    // The index address is built from the page's own width and height, here 240 and 320.
    search_index_address("http://s:1", search_home_for(240, 320), out, sizeof out);
    EXPECT_STREQ("http://s:1/wap_index?sr=240x320&x=1", out);
}

// The parameter is the screen size as text. SetUp starts the program without a service address, so
// a test that needs one has to close it and start again.
class search_page : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override { start(GetParam()); }
    // The box keeps its text behind the widget's user_data. A null pointer reads as an empty
    // string, so comparisons need no check of their own.
    static std::string box() {
        const char *t = static_cast<const char *>(app_ui_state()->search_box->w.user_data);
        return t != nullptr ? t : "";
    }
    // Looked up at each call instead of being kept, because one test closes and restarts the
    // program midway.
    static minihtml_page *page() { return app_ui_state()->markup_page; }
};

TEST_P(search_page, shows_the_home_page_of_its_screen_and_the_hint) {
    ASSERT_NE(nullptr, page());
    ASSERT_NE(nullptr, page()->current);
    gfx_size s{};
    // The expected file and threshold come from the real screen size, so one body serves both
    // parameters.
    gfx_screen_size(&s);
    std::string cache = page()->current->cache_file;
    EXPECT_NE(std::string::npos, cache.find(search_home_for(s.width, s.height).file_name)) << cache;
    EXPECT_EQ(search_home_for(s.width, s.height).drag_threshold, page()->drag_threshold);
    EXPECT_NE(nullptr, page()->current->first_box) << "the cached home page is shown";
    EXPECT_TRUE(widget_is_visible(&page()->w));
    EXPECT_EQ(gbk("按#号或点击开始搜索"), box());
    save("search-page");
}

TEST_P(search_page, hash_focuses_the_box_star_the_login_button_and_down_goes_back_to_the_page) {
    // Focus starts on the page, so the first key has to be handled there and not by the box it is
    // meant to reach.
    widget_set_focus(&page()->w);
    key(35);
    EXPECT_TRUE(widget_has_focus(&app_ui_state()->search_box->w));
    key(42);
    EXPECT_FALSE(widget_has_focus(&app_ui_state()->search_box->w));
    // The login bar is a container here; the widget that takes the focus is the one its user_data
    // points to.
    EXPECT_TRUE(widget_has_focus(static_cast<widget *>(app_ui_state()->login_bar->user_data)));
    // From the login button the way back takes two steps down, first to the box and then to the
    // page.
    key(40);
    EXPECT_TRUE(widget_has_focus(&app_ui_state()->search_box->w));
    key(40);
    EXPECT_TRUE(widget_has_focus(&page()->w));
}

TEST_P(search_page, a_keyword_opens_the_categories_and_cancel_keeps_it_in_the_box) {
    // The scripted answer is queued before the key that opens the input, because enter() runs the
    // input through and returns with the text already in the box.
    host_input_script_push(HOST_INPUT_OK, "电影");
    widget_set_focus(&app_ui_state()->search_box->w);
    enter();
    // The input started empty: the box showed its hint.
    EXPECT_EQ("", host_input_script_seen()->text);
    EXPECT_EQ(gbk("电影"), box());
    window *dialog = top_window();
    ASSERT_NE(nullptr, dialog);
    ASSERT_NE(app_ui_state()->main_window, dialog) << "the category dialog is open";
    save("search-dialog");
    // The four categories come first in the dialog, so four steps down from the first one reach
    // the cancel entry.
    for (int i = 0; i < 4; i++) key(40);
    enter(); // "取消"
    EXPECT_EQ(app_ui_state()->main_window, top_window());
    EXPECT_EQ(gbk("电影"), box());
    // The next input starts with the last keyword; cancel changes nothing.
    host_input_script_push(HOST_INPUT_CANCEL, "");
    widget_set_focus(&app_ui_state()->search_box->w);
    enter();
    // The program hands the keyword back as UTF-8 here, while the box holds the same word in GBK.
    EXPECT_EQ("电影", host_input_script_seen()->text);
    EXPECT_EQ(app_ui_state()->main_window, top_window());
}

TEST_P(search_page, without_a_service_a_search_says_so_and_fetches_nothing) {
    host_input_script_push(HOST_INPUT_OK, "x");
    widget_set_focus(&app_ui_state()->search_box->w);
    enter();
    enter(); // the first category
    window *toast = top_window();
    ASSERT_NE(nullptr, toast);
    EXPECT_NE(app_ui_state()->main_window, toast) << "a toast tells that no service is set";
    // A busy count of 0 shows that no fetch was begun for the page.
    EXPECT_EQ(0, page()->busy);
}

TEST_P(search_page, the_service_sees_the_index_and_the_search_addresses) {
    std::string dir = make_temp_dir("brivane_search");
    ASSERT_FALSE(dir.empty());
    temp_dir_owner dir_owner(dir);
    std::string www = dir + "/www";
    mkdir(www.c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0700);
    // The nginx workers may run under another account and need to enter this directory to reach
    // what is below it.
    chmod(dir.c_str(), 0755);
    // Declared after dir_owner and so destroyed before it: the server goes first, while its
    // directory still has an owner.
    local_nginx::server nginx;
    // Every path gets the same small page, so what tells the requests apart is the access log and
    // not the answer.
    ASSERT_TRUE(nginx.start(dir, www, "location / { default_type text/xml; return 200 "
                                      "'<minihtml><element><text>result</text></element></minihtml>'; }"));
    std::string svc = "http://127.0.0.1:" + std::to_string(nginx.port);
    // SetUp started the program without a service, so it is closed and started again with the
    // address of this server.
    app_close();
    start(GetParam(), svc);
    // The text is wrapped in std::string because comparing two char pointers would compare
    // addresses. The 480x800 run expects 360x640, the size of the page it borrows.
    std::string sr = std::string(GetParam()) == "240x320" ? "240x320" : "360x640";

    // The home page's reload link asks the service for its index.
    widget_set_focus(&page()->w);
    ASSERT_NE(nullptr, page()->current->selected) << "the home page's link is selected";
    enter();
    // The space at the end closes the address in the request line, so a longer address with the
    // same beginning is not counted.
    const std::string index = "GET /wap_index?sr=" + sr + "&x=1 ";
    EXPECT_TRUE(pump_until([&] { return local_nginx::count_lines(dir + "/access.log", index) == 1; }))
        << read_host(dir + "/access.log");

    host_input_script_push(HOST_INPUT_OK, "a b&c=d");
    widget_set_focus(&app_ui_state()->search_box->w);
    enter();
    // One step down from the first category gives c=2 in the address below.
    key(40);
    enter(); // the second category
    const std::string search = "GET /wap_search?search=a%20b%26c%3Dd&c=2&x=1&sr=" + sr + " ";
    EXPECT_TRUE(pump_until([&] { return local_nginx::count_lines(dir + "/access.log", search) == 1; }))
        << read_host(dir + "/access.log");
    // The log line appears before the answer has been taken in. The focus is checked only after
    // the page is idle and the remaining messages have run.
    EXPECT_TRUE(pump_until([&] { return page()->busy == 0; }));
    pump();
    EXPECT_TRUE(widget_has_focus(&page()->w));

    // A long keyword is searched in full and shown cut to the box.
    std::string long_kw(200, 'k');
    host_input_script_push(HOST_INPUT_OK, long_kw.c_str());
    widget_set_focus(&app_ui_state()->search_box->w);
    enter();
    // The box shows 127 of the 200 characters, while the address checked below carries all of
    // them. That the two differ proves the search does not read its keyword back from the box.
    EXPECT_EQ(std::string(127, 'k'), box());
    enter();
    const std::string full = "GET /wap_search?search=" + long_kw + "&c=1&x=1&sr=" + sr + " ";
    EXPECT_TRUE(pump_until([&] { return local_nginx::count_lines(dir + "/access.log", full) == 1; }))
        << read_host(dir + "/access.log");
    EXPECT_TRUE(pump_until([&] { return page()->busy == 0; }));
    pump();
    // Back ("4") shows the earlier entry again, forward ("6") the result. The
    // entries are told by their addresses: the connection coming up reloads
    // the page shown, which can land at any point here on a busy machine.
    auto shown = [&] {
        // Either pointer may be null while a page is being replaced, and the empty string then
        // simply fails the comparison.
        return page()->current && page()->current->address ? std::string(page()->current->address)
                                                           : std::string();
    };
    const std::string result = shown();
    // Going back and forward means something only if the long search is the entry shown now, so
    // the test stops here if it is not.
    ASSERT_NE(std::string::npos, result.find("search=" + long_kw)) << result;
    key(52);
    EXPECT_NE(std::string::npos, shown().find("search=a%20b%26c%3Dd")) << shown();
    key(54);
    EXPECT_EQ(result, shown());
    // The program is taken off the server before the server is destroyed at the end of the test,
    // and is running again when the fixture's TearDown comes.
    app_close();
    start(GetParam());
}

// Each test above runs once per size and is listed with the suffix qvga or wvga.
INSTANTIATE_TEST_SUITE_P(sizes, search_page, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace
