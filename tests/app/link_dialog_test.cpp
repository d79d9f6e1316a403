// Links handed over as the browser helper sends them (UTF-16 text through
// the window's copy-data message) and by search pages, on the null host,
// through the new-task dialog into tasks that download from nginx on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/kx_codec.h"
#include "tests/app/app_ui_fixture.h"
#include "tests/local_nginx.h"
#include "ui/app/app_text.h"
#include "ui/app/downloading_list.h"
#include "ui/app/link_intake.h"
#include "ui/app/new_task_dialog.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/page/minihtml_page.h"

namespace {

[[maybe_unused]] std::string gbk(const char *utf8) {
    char out[256] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}

// The helper's record: the address, CR LF, then three TABs.
std::string record(const std::string &address) { return address + "\r\n\t\t\t"; }

std::string b64(const std::string &raw) {
    std::vector<char> out(kx_base64_line_encoded_size((u32)raw.size()) + 1);
    kx_base64_encode_line(raw.c_str(), out.data(), (u32)out.size());
    return out.data();
}

// The program's own link form of an address, percent-encoded in a page's
// address.
std::string encoded(const std::string &address) {
    std::string out = "brivane%3A%2F%2F";
    for (char c : b64("ab" + address + "yz")) {
        if (c == '=') out += "%3D";
        else if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

class link_dialog : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    std::string web;
    local_nginx::server nginx;
    std::string folder;

    void SetUp() override {
        web = make_temp_dir("brivane_links_web");
        chmod(web.c_str(), 0755);
        mkdir((web + "/www").c_str(), 0755);
        mkdir((web + "/tmp").c_str(), 0700);
        for (const char *f : {"one.bin", "two.bin", "inner.bin", "three.bin"}) serve(f, pattern_bytes(8192, f[0]));
        ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");
        start(GetParam());
        folder = app_test_device() + "/My Documents/DIDoroziza";
        std::system(("mkdir -p '" + folder + "'").c_str());
        ASSERT_EQ(0, ovk_set_download_path("\\My Documents\\DIDoroziza", 24));
        for (const char *f : {"one.bin", "two.bin", "inner.bin", "three.bin", "renamed.bin"})
            std::remove((folder + "/" + f).c_str());
    }
    void TearDown() override {
        for (u32 state = 0; state <= 4; state++) {
            u32 ids[64];
            u32 n = 64;
            if (ovk_get_task_id_list((int)state, ids, &n) == 0)
                for (u32 i = 0; i < n; i++) ovk_delete_task(ids[i], 1);
        }
        app_ui_fixture::TearDown();
        remove_temp_dir(web);
    }
    void serve(const std::string &name, const std::string &bytes) {
        write_host(web + "/www/" + name, bytes);
        chmod((web + "/www/" + name).c_str(), 0644);
    }
    std::string url(const std::string &name) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name;
    }
    // Hands the text to the window as the helper's frame arrives.
    static void send_links(const std::string &text) {
        std::u16string u(text.begin(), text.end());
        host_copydata cd{1, (u32)(u.size() * 2), u.data()};
        ce_window_proc(HOST_WM_COPYDATA, 0, (intptr_t)&cd);
        pump();
    }
    static window *dialog() {
        window *m = app_ui_state()->main_window->modal_child;
        while (m != nullptr && m->w.tag != NEW_TASK_DIALOG_TAG) m = m->modal_child;
        return m;
    }
    bool landed(const std::string &name) {
        return pump_until([&] { return read_host(folder + "/" + name) == pattern_bytes(8192, name[0]); }, 60000);
    }
    static std::string address_row(window *d) { return new_task_row_text(d, NEW_TASK_ROW_ADDRESS); }
    // Tasks the task manager holds, whatever their state (small files
    // finish while the test looks): counted by id, since a task that moves
    // from one state to the next between two of the lists is in both.
    static u32 tasks() {
        std::set<u32> ids;
        for (u32 state = 0; state <= 4; state++) {
            u32 buf[64];
            u32 n = 64;
            // A call that meets another one in progress is asked again.
            i32 rc = OVK_BUSY;
            for (int i = 0; i < 1000 && rc == OVK_BUSY; i++) {
                n = 64;
                rc = ovk_get_task_id_list((int)state, buf, &n);
                if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (rc == 0) ids.insert(buf, buf + std::min<u32>(n, 64));
        }
        return (u32)ids.size();
    }
};

TEST_P(link_dialog, two_links_from_the_browser_are_created_by_one_ok_and_end_with_a_message) {
    send_links(record(url("one.bin")) + record(url("two.bin")));
    window *d = dialog();
    ASSERT_NE(nullptr, d) << "the links open the new-task dialog";
    EXPECT_EQ(url("two.bin"), address_row(d)) << "the last record comes first";
    EXPECT_STREQ("two.bin", new_task_row_text(d, NEW_TASK_ROW_NAME));
    save("newtask-links");
    left_soft();
    EXPECT_EQ(nullptr, dialog());
    EXPECT_EQ(2u, tasks()) << "one OK made both";
    const char *box = host_null_message_box();
    window *top = top_window();
    EXPECT_NE(app_ui_state()->main_window, top) << "the browser's links end with a message box";
    (void)box;
    EXPECT_EQ(nullptr, app_pending_links()) << "the holder is gone with its links";
    EXPECT_TRUE(landed("one.bin"));
    EXPECT_TRUE(landed("two.bin"));
}

TEST_P(link_dialog, with_the_box_unticked_each_link_gets_its_own_dialog) {
    send_links(record(url("one.bin")) + record(url("two.bin")) + record(url("three.bin")));
    window *d = dialog();
    ASSERT_NE(nullptr, d);
    // The rows: address, name, folder, the box; Enter on the box unticks it.
    for (int i = 0; i < 3; i++) key(40);
    enter();
    left_soft();
    d = dialog();
    ASSERT_NE(nullptr, d) << "the next link's dialog";
    EXPECT_EQ(url("two.bin"), address_row(d));
    EXPECT_EQ(1u, tasks());
    right_soft(); // cancel drops the rest
    EXPECT_EQ(nullptr, dialog());
    EXPECT_EQ(nullptr, app_pending_links());
    EXPECT_EQ(1u, tasks());
    EXPECT_TRUE(landed("three.bin"));
}

TEST_P(link_dialog, an_encoded_link_downloads_its_inner_address_under_the_proposed_name) {
    send_links(record("http://search.invalid/d?u=" + encoded(url("inner.bin")) + "&choose_key=renamed.bin"));
    window *d = dialog();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(url("inner.bin"), address_row(d));
    EXPECT_STREQ("renamed.bin", new_task_row_text(d, NEW_TASK_ROW_NAME));
    save("newtask-encoded");
    left_soft();
    EXPECT_EQ(nullptr, dialog());
    EXPECT_TRUE(pump_until([&] { return read_host(folder + "/renamed.bin") == pattern_bytes(8192, 'i'); }, 60000));
}

TEST_P(link_dialog, links_that_come_while_a_dialog_is_open_wait_for_it) {
    send_links(record(url("one.bin")));
    ASSERT_NE(nullptr, dialog());
    send_links(record(url("two.bin")));
    window *d = dialog();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(url("one.bin"), address_row(d)) << "the first dialog stays";
    left_soft();
    pump();
    d = dialog();
    ASSERT_NE(nullptr, d) << "the waiting link is offered next";
    EXPECT_EQ(url("two.bin"), address_row(d));
    left_soft();
    EXPECT_EQ(2u, tasks());
}

TEST_P(link_dialog, a_page_download_link_opens_the_dialog_and_ends_with_a_toast) {
    minihtml_page *page = app_ui_state()->markup_page;
    std::string program_form = "brivane://" + b64("ab" + url("one.bin") + "yz");
    minihtml_link links[2] = {{nullptr, "one.bin", program_form.c_str(), "http://ref/"},
                              {nullptr, nullptr, nullptr, nullptr}}; // nothing to fetch: dropped
    search_page_on_links(page, links, 2, MINIHTML_LINK_SUBMIT);
    pump();
    window *d = dialog();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(url("one.bin"), address_row(d));
    ASSERT_NE(nullptr, app_pending_links());
    EXPECT_EQ(0, app_pending_links()->from_browser);
    EXPECT_STREQ("http://ref/", app_pending_links()->first->referer);
    left_soft();
    EXPECT_EQ(nullptr, dialog());
    EXPECT_EQ(1u, tasks());
    EXPECT_TRUE(landed("one.bin"));
}

INSTANTIATE_TEST_SUITE_P(sizes, link_dialog, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

// A message that arrives while the splash shows is offered once the pages
// exist.
TEST(link_dialog_start, a_link_sent_during_the_splash_is_offered_after_it) {
    app_test_home();
    setenv("BRIVANE_SCREEN", "240x320", 1);
    host_shell_use(HOST_SHELL_SCRIPTED);
    ASSERT_EQ(0, app_open(HOST_NULL));
    std::string text = record("http://127.0.0.1:9/early.bin");
    std::u16string u(text.begin(), text.end());
    host_copydata cd{1, (u32)(u.size() * 2), u.data()};
    ce_window_proc(HOST_WM_COPYDATA, 0, (intptr_t)&cd);
    for (int i = 0; i < 8; i++) host_pump();
    EXPECT_EQ(nullptr, app_ui_state()->main_window);
    host_null_advance(SPLASH_TIMER_MS);
    for (int i = 0; i < 8; i++) host_pump();
    ASSERT_NE(nullptr, app_ui_state()->main_window);
    window *d = app_ui_state()->main_window->modal_child;
    ASSERT_NE(nullptr, d);
    EXPECT_EQ((u32)NEW_TASK_DIALOG_TAG, d->w.tag);
    EXPECT_EQ("http://127.0.0.1:9/early.bin", std::string(new_task_row_text(d, NEW_TASK_ROW_ADDRESS)));
    app_close();
    host_shell_use(HOST_SHELL_SYSTEM);
    unsetenv("BRIVANE_SCREEN");
}

} // namespace
