// The member screens on the null host against a fake member server: the
// login bar out, logging in and in; the login dialog's boxes, check boxes
// and stored settings; the member page; screenshots at 240x320 and 480x800.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/kx_codepage.h"
#include "member_fixture.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/member/member_crypt.h"
#include "ui/app/member/member_screens.h"
#include "platform/host/host_input.h"
#include "ui/toolkit/input_box.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

std::string gbk(const char *utf8) {
    char out[256];
    u32 n = sizeof out;
    EXPECT_EQ(kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &n), 0);
    return std::string(out, n);
}
std::string md5(const std::string &s) {
    char out[33];
    member_md5_hex(s.data(), (u32)s.size(), out);
    return out;
}

// The text-input dialog, scripted by prompt: the answer, or a cancel.
std::map<std::string, std::string> &answers() {
    static std::map<std::string, std::string> a;
    return a;
}
i32 scripted_input(char *buffer, i32 *length, const char *prompt, i32, i32 max) {
    auto it = answers().find(prompt);
    if (it == answers().end()) return 0;
    i32 n = std::min<i32>((i32)it->second.size(), max);
    std::memcpy(buffer, it->second.data(), (size_t)n);
    buffer[n] = 0;
    *length = n;
    return 1;
}

void both_notices(i32 kind, i32 code) {
    record_member_notice(kind, code);
    member_screens_on_notice(kind, code);
}

i32 morning() { return 7; }

class MemberScreens : public member_fixture {
  protected:
    window *page_window = nullptr;
    widget *panel = nullptr;
    std::string size_name;

    void SetUp() override {
        member_fixture::SetUp();
        // The program's resources beside the test's program folder.
        std::filesystem::create_directory_symlink(std::string(BRIVANE_BUILD_DIR) + "/resource", dir + "/resource");
        setenv("BRIVANE_HOME", dir.c_str(), 1);
        ASSERT_EQ(0, ce_paths_init());
        gfx_size screen{0, 0};
        gfx_screen_size(&screen);
        size_name = std::to_string(screen.width) + "x" + std::to_string(screen.height);
        app_size_config(&screen);
        layout_metrics_select(&screen);
        skin_load(&screen);
        editbox_set_input_dialog(scripted_input);
        answers().clear();
        member_screens_set_hour_source(morning);
        // The search page's panel stands in a full-screen window.
        gfx_rect all{0, 0, screen.width, screen.height};
        page_window = window_create(7, &all, 1, 0);
        ASSERT_NE(page_window, nullptr);
        gfx_rect r7 = layout_rect(7);
        panel = widget_create(8, &page_window->w, &r7, 1, 0, WIDGET_KIND_CONTAINER);
        ASSERT_NE(panel, nullptr);
        member_login_bar bar{};
        ASSERT_EQ(member_login_bar_create(panel, &bar), 0);
    }
    void TearDown() override {
        member_uninit();
        for (window *w : {member_login_dialog_current(), member_info_page_current()})
            if (w) {
                window_close(w);
                window_destroy(w);
            }
        window_destroy(page_window);
        skin_unload();
        ce_paths_free();
        unsetenv("BRIVANE_HOME");
        editbox_set_input_dialog(nullptr);
        member_screens_set_hour_source(nullptr);
        member_fixture::TearDown();
    }
    void start_screens(uint16_t port) {
        start_member(port, port);
        member_uninit();
        std::string avatars = dir + "/member";
        ASSERT_EQ(member_init(both_notices, avatars.c_str(), (u32)avatars.size()), 0);
    }
    static void pump() {
        for (int i = 0; i < 16; i++) host_pump();
    }
    void shot(const std::string &name) {
        widget_invalidate(&page_window->w);
        if (member_login_dialog_current()) widget_invalidate(&member_login_dialog_current()->w);
        if (member_info_page_current()) widget_invalidate(&member_info_page_current()->w);
        pump();
        std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
        ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp,
                                      (std::string(BRIVANE_SCREENS_DIR) + "/" + name + "-" + size_name + ".png").c_str()));
    }
    // Clicks the middle of a widget of a window.
    static void click_on(widget *w) {
        gfx_rect r;
        widget_get_screen_rect(w, &r);
        host_null_mouse(HOST_WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        host_null_mouse(HOST_WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        pump();
    }
    std::string bar_text() {
        char t[160];
        member_login_bar_text(t, sizeof t);
        return t;
    }

    // The whole road through the dialog with pictures of each state.
    void login_through_the_dialog() {
        std::atomic<bool> hold{true};
        std::string avatar = read_host(std::string(BRIVANE_BUILD_DIR) + "/resource/member/vip.jpg");
        ASSERT_FALSE(avatar.empty());
        std::string avatar_url;
        fake_member_server server([&](const fake_member_request &r) -> std::optional<std::string> {
            if (r.command == 1)
                for (int i = 0; i < 2000 && hold; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return accepting_server(r, avatar_url, avatar);
        });
        avatar_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/face.jpg";
        start_screens(server.port());

        EXPECT_EQ(bar_text(), gbk(size_name == "176x208" ? "早上好!:)" : "亲爱的澜友,早上好!:)"));
        shot("login-bar-out");

        click_on(&g_button()->w);
        window *d = member_login_dialog_current();
        ASSERT_NE(d, nullptr);
        member_login_dialog_parts *p = member_login_dialog_parts_of(d);
        answers()[gbk("账号:")] = "alice";
        answers()[gbk("密码:")] = "secret";
        click_on(&p->account->l.w);
        click_on(&p->password->l.w);
        EXPECT_EQ(p->typed, 1);
        shot("login-dialog");

        click_on(&p->login->w);
        EXPECT_EQ(member_login_dialog_current(), nullptr) << "the dialog closes on a started login";
        EXPECT_EQ(bar_text(), gbk("正在登录..."));
        shot("login-bar-logging-in");
        hold = false;
        ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
        ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_AVATAR); }));
        EXPECT_EQ(bar_text(), gbk("小明(少将)"));
        shot("login-bar-in");

        // Remembered: the name and the hash, never the password itself.
        EXPECT_EQ(get(MEMBER_KEY_NAME), "alice");
        EXPECT_EQ(get(MEMBER_KEY_PASSWORD), md5("secret"));
        EXPECT_EQ(read_host(dir + "/ovk.cfg").find("secret"), std::string::npos);
        EXPECT_EQ(read_login_request(server.of(1)[0].body).check, md5(md5("secret")));

        ASSERT_NE(member_info_page_open(), nullptr);
        EXPECT_NE(app_ui_state()->skin[SKIN_MEMBER_AVATAR], nullptr) << "the avatar decodes from its bytes";
        shot("member-page");
        // The left soft key closes the page.
        host_null_key(112, true);
        host_null_key(112, false);
        pump();
        EXPECT_EQ(member_info_page_current(), nullptr);

        // The bar's button now logs out.
        click_on(&g_button()->w);
        EXPECT_EQ(member_state(), MEMBER_STATE_LOGGED_OUT);
        ASSERT_TRUE(pump_until([&] { return server.of(9).size() == 1; }));
    }

    static button *g_button() {
        widget *line = app_ui_state()->login_bar;
        return reinterpret_cast<button *>(widget_find_child(line->parent, 0x4d420003));
    }
};

TEST_F(MemberScreens, LoginThroughTheDialogAt240x320) { login_through_the_dialog(); }

class MemberScreens480 : public MemberScreens {
  protected:
    const char *screen() const override { return "480x800"; }
};
TEST_F(MemberScreens480, LoginThroughTheDialogAt480x800) { login_through_the_dialog(); }

// Reopening after a remembered login shows the name and the placeholder and
// sends the stored hash; a changed account empties the password box;
// unchecking "remember" empties what was stored; the check boxes pull each
// other along; empty boxes are refused.
TEST_F(MemberScreens, DialogBoxesCheckBoxesAndStoredSettings) {
    fake_member_server server([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_screens(server.port());
    set(MEMBER_KEY_NAME, "bob");
    set(MEMBER_KEY_PASSWORD, "hunter2"); // a plain password left by an old version
    window *d = member_login_dialog_open();
    ASSERT_NE(d, nullptr);
    member_login_dialog_parts *p = member_login_dialog_parts_of(d);
    char text[64] = "";
    editbox_get_text(p->account, text, sizeof text - 1);
    EXPECT_STREQ(text, "bob");
    std::memset(text, 0, sizeof text);
    editbox_get_text(p->password, text, sizeof text - 1);
    EXPECT_STREQ(text, "804279");
    EXPECT_EQ(get(MEMBER_KEY_PASSWORD), md5("hunter2")) << "hashed in place at once";
    EXPECT_EQ(checkbox_is_checked(p->remember), 1);
    EXPECT_EQ(checkbox_is_checked(p->auto_login), 0);

    // Check boxes: auto login checks remember; unchecking remember unchecks auto.
    checkbox_set_checked(p->remember, 0);
    click_on(&p->auto_login->w);
    EXPECT_EQ(checkbox_is_checked(p->auto_login), 1);
    EXPECT_EQ(checkbox_is_checked(p->remember), 1);
    click_on(&p->remember->w);
    EXPECT_EQ(checkbox_is_checked(p->remember), 0);
    EXPECT_EQ(checkbox_is_checked(p->auto_login), 0);
    click_on(&p->remember->w);

    // Without touching the password box the stored hash is sent.
    member_login_dialog_on_login(d);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    EXPECT_EQ(read_login_request(server.of(1)[0].body).check, md5(md5("hunter2")));
    ASSERT_EQ(member_logout(), 0);

    // A changed account empties the password box; empty boxes are refused.
    d = member_login_dialog_open();
    p = member_login_dialog_parts_of(d);
    answers()[gbk("账号:")] = "carol";
    click_on(&p->account->l.w);
    std::memset(text, 0, sizeof text);
    editbox_get_text(p->password, text, sizeof text - 1);
    EXPECT_STREQ(text, "");
    member_login_dialog_on_login(d);
    EXPECT_EQ(member_login_dialog_current(), d) << "an empty password keeps the dialog";
    EXPECT_EQ(member_state(), MEMBER_STATE_LOGGED_OUT);
    EXPECT_EQ(std::string(host_null_message_box()).find("secret"), std::string::npos);

    // Unchecking "remember" and logging in empties the stored name and hash.
    answers()[gbk("密码:")] = "pw2";
    click_on(&p->password->l.w);
    checkbox_set_checked(p->remember, 0);
    member_login_dialog_on_login(d);
    EXPECT_EQ(member_login_dialog_current(), nullptr);
    EXPECT_EQ(get(MEMBER_KEY_NAME), "");
    EXPECT_EQ(get(MEMBER_KEY_PASSWORD), "");
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    EXPECT_EQ(read_login_request(server.of(1).back().body).check, md5(md5("pw2")));
}

// The real text-input dialog against a stand-in zenity that records every
// argument list: typing the password, opening its box again (the box then
// holds what was typed), logging in and reopening the dialog after a
// remembered login never put the password or its hash on a command line,
// where every local user could read it.
TEST_F(MemberScreens, PasswordNeverOnADialogsCommandLine) {
    fake_member_server server([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_screens(server.port());
    const std::string stub = dir + "/zenity", log = dir + "/zenity-args";
    write_host(stub, "#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0-args\"\n"
                     "printf -- '--\\n' >> \"$0-args\"\n"
                     "for a in \"$@\"; do [ \"$a\" = --hide-text ] && { echo 'Pw-s3cret'; exit 0; }; done\n"
                     "echo alice\n");
    chmod(stub.c_str(), 0755);
    editbox_set_input_dialog(ce_input_box);
    host_input_use(HOST_INPUT_ZENITY);
    host_input_set_program(stub.c_str());
    struct restore {
        ~restore() {
            host_input_set_program(nullptr);
            editbox_set_input_dialog(scripted_input);
        }
    } restore_input;

    window *d = member_login_dialog_open();
    ASSERT_NE(d, nullptr);
    member_login_dialog_parts *p = member_login_dialog_parts_of(d);
    click_on(&p->account->l.w);
    click_on(&p->password->l.w);
    click_on(&p->password->l.w);
    char text[64] = "";
    editbox_get_text(p->password, text, sizeof text - 1);
    EXPECT_STREQ(text, "Pw-s3cret") << "the answer reached the box";
    member_login_dialog_on_login(d);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    ASSERT_EQ(member_logout(), 0);
    d = member_login_dialog_open(); // remembered: the name and the placeholder
    ASSERT_NE(d, nullptr);
    click_on(&member_login_dialog_parts_of(d)->account->l.w);
    click_on(&member_login_dialog_parts_of(d)->password->l.w);

    std::string args = read_host(log);
    ASSERT_NE(args.find("--hide-text"), std::string::npos) << args;
    EXPECT_NE(args.find("--entry-text=alice"), std::string::npos) << "a plain entry shows its text";
    for (const std::string &secret : {std::string("Pw-s3cret"), md5("Pw-s3cret"), std::string("804279")})
        EXPECT_EQ(args.find(secret), std::string::npos) << secret << " in\n" << args;
}

TEST(MemberGreeting, ByTheLocalHour) {
    struct row { int hour; bool small; const char *want; };
    const row rows[] = {
        {7, false, "亲爱的澜友,早上好!:)"}, {6, true, "早上好!:)"}, {11, false, "亲爱的澜友,早上好!:)"},
        {12, false, "亲爱的澜友,中午好!:)"}, {13, true, "中午好!:)"}, {14, false, "亲爱的澜友,下午好!:)"},
        {19, true, "下午好!:)"}, {20, false, "亲爱的澜友,晚上好!:)"}, {5, true, "晚上好!:)"},
        {0, false, "亲爱的澜友,晚上好!:)"},
    };
    for (const auto &r : rows) EXPECT_STREQ(member_greeting(r.hour, r.small), gbk(r.want).c_str()) << r.hour;
}

} // namespace
