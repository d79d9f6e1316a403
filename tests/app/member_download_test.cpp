// The member area in the whole program on the null host, against member
// servers of our own on 127.0.0.1 and a key pair the test makes: the login
// bar of the search page opens the login dialog; the first server sends the
// client to the portal, which names the server that takes the login; user
// info, VIP and the avatar follow while the bar goes out, logging in, in;
// the menu opens the member page. A link then arrives over the program's
// socket as the browser helper sends it; when its task finishes the server
// gets a report with the size, the 40-digit content id and the address
// without its user and password. A login elsewhere then ends the session
// with a box; the next connection logs in again by itself; the file plays to
// its end. Pictures of each state at 240x320 and 480x800.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "member_keys.h"
#include "member_wire.h"
#include "platform/host/instance.h"
#include "tests/app/app_ui_fixture.h"
#include "tests/fakes/fake_member.h"
#include "tests/local_nginx.h"
#include "ui/app/app_text.h"
#include "ui/app/member/member_crypt.h"
#include "ui/app/member/member_screens.h"
#include "ui/app/member/member_session.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/player/player_page.h"
#include "ui/toolkit/controls.h"

namespace {

std::string gbk(const char *utf8) {
    char out[256] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}
std::string md5(const std::string &s) {
    char out[33];
    member_md5_hex(s.data(), (u32)s.size(), out);
    return out;
}
member_test_key &test_key() {
    static member_test_key k;
    return k;
}

// The helper's frame: UTF-16 little-endian, the address, CR LF, three TABs.
std::string helper_bytes(const std::string &address) {
    std::string text = address + "\r\n\t\t\t", bytes;
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

class member_program : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    std::string web, folder, avatars;
    u64 user_id = 0;

    void TearDown() override {
        instance_stop();
        for (u32 state = 0; state <= 4; state++) {
            u32 ids[64];
            u32 n = 64;
            if (ovk_get_task_id_list((int)state, ids, &n) == 0)
                for (u32 i = 0; i < n; i++) ovk_delete_task(ids[i], 1);
        }
        // The avatar cache sits beside the member images the build made.
        if (!avatars.empty()) std::remove((avatars + "/" + std::to_string(user_id) + ".jpg").c_str());
        // Member login off again for the tests that share the program folder.
        for (const char *k : {"member.main_server_host", "member.portal_server_host", "member.vip_main_server_host",
                              "member.vip_portal_server_host", MEMBER_KEY_NAME, MEMBER_KEY_PASSWORD})
            ovk_set_string_setting(k, "");
        app_ui_fixture::TearDown();
        if (!web.empty()) remove_temp_dir(web);
    }

    static void click_on(widget *w) {
        gfx_rect r;
        widget_get_screen_rect(w, &r);
        host_null_mouse(HOST_WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        host_null_mouse(HOST_WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        pump();
    }
    static std::string bar_text() {
        char t[160];
        member_login_bar_text(t, sizeof t);
        return t;
    }
    static button *login_button() { return static_cast<button *>(app_ui_state()->login_bar->user_data); }
    static window *new_task_dialog() {
        window *m = app_ui_state()->main_window->modal_child;
        while (m != nullptr && m->w.tag != NEW_TASK_DIALOG_TAG) m = m->modal_child;
        return m;
    }
    // Sends on another thread while this one runs the UI loop, as the
    // helper's process would.
    static bool send_as_helper(const std::string &bytes) {
        std::atomic<bool> done{false};
        i32 rc = 1;
        u32 answer = 0;
        std::thread t([&] {
            rc = instance_send(HOST_WM_COPYDATA, 1, bytes.data(), (u32)bytes.size(), &answer);
            done = true;
        });
        pump_until([&] { return done.load(); }, 30000);
        t.join();
        return rc == 0 && answer != 0xffffffffu;
    }
};

TEST_P(member_program, login_from_the_search_page_a_finished_download_reported_a_login_elsewhere_and_the_automatic_login) {
    // The file to download, on nginx.
    web = make_temp_dir("brivane_member_web");
    chmod(web.c_str(), 0755);
    mkdir((web + "/www").c_str(), 0755);
    mkdir((web + "/tmp").c_str(), 0700);
    const std::string song = app_test_wav(400);
    write_host(web + "/www/song.wav", song);
    chmod((web + "/www/song.wav").c_str(), 0644);
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");

    // The member servers: the first sends the client on (6), the portal
    // names the live one, which answers everything and serves the avatar.
    // Each screen size has its own user, so their avatar files stay apart.
    user_id = std::string(GetParam()) == "240x320" ? 4242 : 4848;
    const std::string avatar = read_host(std::string(BRIVANE_RESOURCE_DIR) + "/member/vip.jpg");
    ASSERT_FALSE(avatar.empty());
    std::atomic<bool> hold{true}, elsewhere{false};
    std::string avatar_url;
    fake_member_server live([&](const fake_member_request &r) -> std::optional<std::string> {
        switch (r.command) {
        case 0: return avatar;
        case 1:
            // Held while the bar is looked at logging in (bounded).
            for (int i = 0; i < 2000 && hold; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return reply_login_ok(user_id, "alice", "S-1", avatar_url);
        case 3: return reply_user_info("\xe5\xb0\x8f\xe6\x98\x8e", 1400, 12, 77);
        case 19: return reply_vip(0, 1, 3);
        case 17: return reply_keepalive(elsewhere ? 1 : 0);
        case 5: return reply_report(1555);
        case 9: return reply_result(9, 0);
        default: return std::nullopt;
        }
    });
    avatar_url = "http://127.0.0.1:" + std::to_string(live.port()) + "/face.jpg";
    fake_member_server first([](const fake_member_request &r) -> std::optional<std::string> {
        return reply_result(r.command, 6);
    });
    fake_member_server portal([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command != 23) return std::nullopt;
        return reply_servers({{"127.0.0.1", live.port()}});
    });
    ASSERT_TRUE(live.ok() && first.ok() && portal.ok());

    start(GetParam(), "",
          {{"member.main_server_host", "127.0.0.1"},
           {"member.main_server_port", std::to_string(first.port())},
           {"member.portal_server_host", "127.0.0.1"},
           {"member.portal_server_port", std::to_string(portal.port())},
           {"member.vip_main_server_host", "127.0.0.1"},
           {"member.vip_main_server_port", std::to_string(live.port())},
           {"member.vip_portal_server_host", "127.0.0.1"},
           {"member.vip_portal_server_port", std::to_string(portal.port())},
           {"member.rsa_modulus", test_key().modulus_hex}});
    ASSERT_EQ(member_config_error(), 0) << "member login is on with the hosts and the key set";
    avatars = app_test_home() + "/resource/member";
    folder = app_test_device() + "/My Documents/DIDoroziza";
    std::system(("mkdir -p '" + folder + "'").c_str());
    std::remove((folder + "/song.wav").c_str());
    ASSERT_EQ(0, ovk_set_download_path("\\My Documents\\DIDoroziza", 24));
    // The data connection is up, as for any member request.
    ASSERT_EQ(0, ovk_set_access_point(0));
    ASSERT_TRUE(pump_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    pump();

    // Out: the greeting, the login button.
    EXPECT_EQ(bar_text().find(gbk("好!:)")) != std::string::npos, true) << "a greeting while out";
    save("search-login-out");

    // The bar's button opens the login dialog; name and password typed.
    click_on(&login_button()->w);
    window *d = member_login_dialog_current();
    ASSERT_NE(d, nullptr) << "the login button opens the dialog";
    member_login_dialog_parts *parts = member_login_dialog_parts_of(d);
    host_input_script_push(HOST_INPUT_OK, "alice");
    click_on(&parts->account->l.w);
    host_input_script_push(HOST_INPUT_OK, "secret");
    click_on(&parts->password->l.w);
    EXPECT_EQ(parts->typed, 1);
    save("search-login-dialog");

    // Logging in: the dialog closes and the bar says so.
    click_on(&parts->login->w);
    EXPECT_EQ(member_login_dialog_current(), nullptr) << "the dialog closes on a started login";
    EXPECT_EQ(bar_text(), gbk("正在登录..."));
    save("search-login-logging-in");
    hold = false;

    // In: the road went through the portal; info, VIP and the avatar came.
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; })) << host_null_message_box();
    ASSERT_TRUE(pump_until([] { return app_ui_state()->skin[SKIN_MEMBER_AVATAR] != nullptr; }))
        << "the avatar decodes from its bytes";
    EXPECT_EQ(first.of(1).size(), 1u);
    EXPECT_EQ(portal.of(23).size(), 1u);
    ASSERT_EQ(live.of(1).size(), 1u);
    EXPECT_EQ(live.of(3).size(), 1u);
    EXPECT_EQ(live.of(19).size(), 1u);
    EXPECT_EQ(live.of(0).size(), 1u) << "the avatar GET";
    login_request_fields f = read_login_request(live.of(1)[0].body);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.name, "alice");
    std::string check = md5(md5("secret"));
    EXPECT_EQ(f.check, check);
    std::string upper = check;
    for (char &c : upper) c = (char)std::toupper((unsigned char)c);
    ASSERT_EQ(f.encrypted.size(), 64u);
    EXPECT_EQ(test_key().decrypt_block(f.encrypted.substr(0, 32)).substr(0, 16), upper.substr(0, 16));
    EXPECT_EQ(test_key().decrypt_block(f.encrypted.substr(32)).substr(0, 16), upper.substr(16));
    EXPECT_EQ(bar_text(), gbk("小明(少将)"));
    save("search-login-in");
    EXPECT_EQ(read_host(app_test_home() + "/ovk.cfg").find("secret"), std::string::npos);

    // The search menu's member item opens the member page; its left soft
    // key closes it.
    left_soft();
    key(50); // "2." 会员
    key(40); // 注销 -> 用户中心
    enter();
    ASSERT_NE(member_info_page_current(), nullptr) << "the menu's member page";
    save("search-member-page");
    left_soft();
    EXPECT_EQ(member_info_page_current(), nullptr);

    // A link with a user and password arrives over the program's socket;
    // the new-task dialog's OK makes the task.
    ASSERT_EQ(0, instance_listen());
    const std::string url = "http://joe:s3cret@127.0.0.1:" + std::to_string(nginx.port) + "/song.wav";
    ASSERT_TRUE(send_as_helper(helper_bytes(url)));
    ASSERT_TRUE(pump_until([] { return new_task_dialog() != nullptr; }, 20000)) << "the link opens the dialog";
    left_soft();
    EXPECT_EQ(new_task_dialog(), nullptr);
    // The helper's links end with a message box; its OK closes it.
    EXPECT_NE(top_window(), app_ui_state()->main_window);
    left_soft();
    EXPECT_EQ(top_window(), app_ui_state()->main_window);
    ASSERT_TRUE(pump_until([&] { return read_host(folder + "/song.wav") == song; }, 60000));

    // Its finish is reported, from the task event alone.
    ASSERT_TRUE(pump_until([&] { return live.of(5).size() == 1; }, 20000)) << "no report for the finished task";
    auto reports = live.of(5);
    wire_reader r(reports[0].body);
    EXPECT_EQ(r.num(8), user_id);
    EXPECT_EQ(r.str(), "S-1");
    r.num(1);
    r.str();
    EXPECT_EQ(r.num(8), (u64)song.size());
    std::string cid = r.str();
    EXPECT_EQ(cid.size(), 40u);
    EXPECT_EQ(cid.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << cid;
    u32 ids[8];
    u32 n = 8;
    ASSERT_EQ(0, ovk_get_task_id_list(OVK_TASK_SUCCESS, ids, &n));
    ASSERT_EQ(n, 1u);
    const char *known = ovk_get_task_cid(ids[0]);
    EXPECT_EQ(cid, known != nullptr ? known : "") << "the task's own content id";
    EXPECT_EQ(r.str(), "http://127.0.0.1:" + std::to_string(nginx.port) + "/song.wav");
    for (const auto &q : live.requests()) EXPECT_EQ(q.body.find("s3cret"), std::string::npos);
    member_info info{};
    ASSERT_TRUE(pump_until([&] { return member_get_info(&info) == 0 && info.experience == 1555; }))
        << "the report's answer is the new experience";

    // A login elsewhere, told by the next keepalive's answer, ends the
    // session with a box the user closes; the bar is out again.
    elsewhere = true;
    host_null_advance(MEMBER_KEEPALIVE_MS);
    ASSERT_TRUE(pump_until([] { return member_state() == MEMBER_STATE_ENDED; }));
    pump();
    EXPECT_NE(top_window(), app_ui_state()->main_window) << "a box says the session has ended";
    EXPECT_EQ(bar_text().find(gbk("好!:)")) != std::string::npos, true) << "the greeting again";
    save("search-login-ended");
    left_soft();
    EXPECT_EQ(top_window(), app_ui_state()->main_window);

    // With automatic login on, the next connection logs the remembered
    // member in again with the stored hash.
    elsewhere = false;
    ASSERT_EQ(0, ovk_set_bool_setting(MEMBER_KEY_AUTO_LOGIN, 1));
    ASSERT_EQ(0, ovk_disconnect());
    ASSERT_TRUE(pump_until([] { return ovk_get_network_state() != OVK_NET_CONNECTED; }));
    ASSERT_EQ(0, ovk_set_access_point(0));
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; })) << "no automatic login on the connection";
    ASSERT_GE(live.of(1).size(), 2u);
    EXPECT_EQ(read_login_request(live.of(1).back().body).check, check);
    ovk_set_bool_setting(MEMBER_KEY_AUTO_LOGIN, 0);

    // The finished file plays to its end (sequential mode stops after it).
    gfx_size screen{};
    gfx_screen_size(&screen);
    gfx_rect all{0, 0, screen.width, screen.height};
    window *win = window_create(1, &all, 0, 0);
    ASSERT_NE(win, nullptr);
    player_page *page = player_page_create(100, &win->w, &all, 1, 0, nullptr, "", 12, 13);
    ASSERT_NE(page, nullptr);
    player_set_mode(page, PLAYER_MODE_SEQUENCE);
    std::string path = folder + "/song.wav";
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY_PATH, (intptr_t)path.c_str()), 0);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PLAYING);
    ASSERT_TRUE(pump_until([&] { return player_get_state(page) == PLAYER_STATE_STOPPED; }));
    window_destroy(win);
}

INSTANTIATE_TEST_SUITE_P(sizes, member_program, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string("s") + (i.param[0] == '2' ? "240x320" : "480x800");
                         });

// Right after a start no data connection is up. A login typed then dials
// and waits for the connection instead of failing with "连接服务器失败"; and
// with automatic login on, the program logs in by itself at start, with
// nothing else bringing the connection up.
class member_first_login : public app_ui_fixture {
  protected:
    void TearDown() override {
        for (const char *k : {"member.main_server_host", "member.portal_server_host", "member.vip_main_server_host",
                              "member.vip_portal_server_host", MEMBER_KEY_NAME, MEMBER_KEY_PASSWORD})
            ovk_set_string_setting(k, "");
        ovk_set_bool_setting(MEMBER_KEY_AUTO_LOGIN, 0);
        app_ui_fixture::TearDown();
    }
    static std::vector<std::pair<std::string, std::string>> servers(uint16_t port) {
        std::string p = std::to_string(port);
        return {{"member.main_server_host", "127.0.0.1"},      {"member.main_server_port", p},
                {"member.portal_server_host", "127.0.0.1"},    {"member.portal_server_port", p},
                {"member.vip_main_server_host", "127.0.0.1"},  {"member.vip_main_server_port", p},
                {"member.vip_portal_server_host", "127.0.0.1"}, {"member.vip_portal_server_port", p},
                {"member.rsa_modulus", test_key().modulus_hex}};
    }
    static std::optional<std::string> accept_all(const fake_member_request &r) {
        switch (r.command) {
        case 1: return reply_login_ok(7, "alice", "S-7", "");
        case 3: return reply_user_info("alice", 10, 1, 1);
        case 19: return reply_vip(0, 0, 0);
        case 17: return reply_keepalive(0);
        case 9: return reply_result(9, 0);
        default: return std::nullopt;
        }
    }
};

TEST_F(member_first_login, a_login_right_after_the_start_waits_for_the_connection) {
    fake_member_server live(accept_all);
    ASSERT_TRUE(live.ok());
    start("240x320", "", servers(live.port()));
    ASSERT_NE(OVK_NET_CONNECTED, ovk_get_network_state()) << "nothing has connected yet";
    ASSERT_EQ(0, member_login(gbk("alice").c_str(), "secret", 0));
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; })) << host_null_message_box();
    EXPECT_EQ(live.of(1).size(), 1u);
}

TEST_F(member_first_login, automatic_login_runs_at_the_start) {
    fake_member_server live(accept_all);
    ASSERT_TRUE(live.ok());
    start("240x320", "", servers(live.port()));
    ASSERT_EQ(0, ovk_set_string_setting(MEMBER_KEY_NAME, "alice"));
    ASSERT_EQ(0, ovk_set_string_setting(MEMBER_KEY_PASSWORD, md5("secret").c_str()));
    ASSERT_EQ(0, ovk_set_bool_setting(MEMBER_KEY_AUTO_LOGIN, 1));
    app_close();
    start("240x320", "", servers(live.port()));
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; })) << "no automatic login at the start";
    ASSERT_GE(live.of(1).size(), 1u);
    EXPECT_EQ(read_login_request(live.of(1).back().body).check, md5(md5("secret")));
}

} // namespace
