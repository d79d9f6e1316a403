// The member session against fake member servers on 127.0.0.1: the login
// sequence with its portal fall-over, the password on the wire, the states,
// the keepalive on the injected clock, reports, the avatar, automatic login
// and the settings; ranks, thresholds and days from a table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "base/kx_codepage.h"
#include "member_fixture.h"
#include "ui/app/app_events.h"
#include "ui/app/member/member_crypt.h"

#include <openssl/sha.h>

namespace {

// A 2x2 24-bit BMP.
std::string tiny_bmp() {
    wire w;
    w.raw("BM").u32(54 + 16).u32(0).u32(54).u32(40).u32(2).u32(2).u16(1).u16(24).u32(0).u32(16)
        .u32(2835).u32(2835).u32(0).u32(0);
    w.raw(std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8)).raw(std::string("\xff\x00\x00\xff\xff\xff\x00\x00", 8));
    return w.b;
}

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

class MemberSession : public member_fixture {};

// The first server sends the client on (6); the portal names a dead address
// and then a live server, which takes the login; the password check and the
// RSA blocks decrypt right; user info, VIP and the avatar follow.
TEST_F(MemberSession, LoginFallsOverThroughThePortalAndFillsTheInfo) {
    std::string avatar = tiny_bmp();
    fake_member_server live([&](const fake_member_request &r) {
        return accepting_server(r, "", avatar);
    });
    std::string avatar_url = "http://127.0.0.1:" + std::to_string(live.port()) + "/face/4242.jpg";
    fake_member_server live2([&](const fake_member_request &r) { return accepting_server(r, avatar_url, avatar); });
    fake_member_server first([](const fake_member_request &r) -> std::optional<std::string> {
        return reply_result(r.command, 6);
    });
    fake_member_server dead([](const fake_member_request &) -> std::optional<std::string> { return std::nullopt; });
    fake_member_server portal([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command != 23) return std::nullopt;
        return reply_servers({{"127.0.0.1", dead.port()}, {"127.0.0.1", live2.port()}});
    });
    ASSERT_TRUE(first.ok() && portal.ok() && live.ok() && live2.ok() && dead.ok());
    start_member(first.port(), portal.port(), live2.port(), portal.port());

    ASSERT_EQ(member_login(gbk("alice").c_str(), "secret", 0), 0);
    EXPECT_EQ(member_is_logging_in(), 1);
    EXPECT_EQ(member_login("alice", "secret", 0), MEMBER_ERR_STATE) << "a second login while logging in";
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_LOGGED_IN) || notice_seen(MEMBER_NOTICE_LOGIN_FAILED); }));
    ASSERT_FALSE(notice_seen(MEMBER_NOTICE_LOGIN_FAILED)) << notice_code(MEMBER_NOTICE_LOGIN_FAILED);
    EXPECT_EQ(member_is_logged_in(), 1);

    // The road: login to the first server, the portal's list (kind 3, the
    // first server's host name), login to the dead slot, then to the live one.
    ASSERT_EQ(first.of(1).size(), 1u);
    auto lists = portal.of(23);
    ASSERT_EQ(lists.size(), 1u);
    wire_reader lr(lists[0].body);
    lr.num(1);
    lr.str();
    EXPECT_EQ(lr.str(), "127.0.0.1");
    EXPECT_EQ(lr.str(), "0.0.0.0");
    EXPECT_EQ(lr.num(2), 0u);
    EXPECT_EQ(lr.num(4), 3u);
    EXPECT_EQ(dead.of(1).size(), 1u);
    auto logins = live2.of(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(live2.of(3).size(), 1u);
    EXPECT_EQ(live2.of(19).size(), 1u) << "the VIP group's server";

    // The password: check = md5(md5(password)), in clear and inside the blocks.
    login_request_fields f = read_login_request(logins[0].body);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.name, "alice");
    EXPECT_EQ(f.peer, "000000000000000V");
    std::string check = md5(md5("secret"));
    EXPECT_EQ(f.check, check);
    ASSERT_EQ(f.encrypted.size(), 64u);
    std::string upper = check;
    for (auto &c : upper) c = (char)toupper(c);
    EXPECT_EQ(key().decrypt_block(f.encrypted.substr(0, 32)).substr(0, 16), upper.substr(0, 16));
    EXPECT_EQ(key().decrypt_block(f.encrypted.substr(32)).substr(0, 16), upper.substr(16));
    for (auto &r : live2.requests()) EXPECT_EQ(r.body.find("secret"), std::string::npos);

    member_info info{};
    ASSERT_EQ(member_get_info(&info), 0);
    EXPECT_EQ(info.user_id, 4242u);
    EXPECT_EQ(std::string(info.account_text), "alice");
    EXPECT_EQ(std::string(info.nickname), gbk("小明"));
    EXPECT_EQ(std::string(info.rank_name), gbk("少将"));
    EXPECT_EQ(info.level, 12);
    EXPECT_EQ(info.is_vip, 1u);
    EXPECT_EQ(info.vip_grade, 3);
    EXPECT_EQ(info.experience, 1400u);
    EXPECT_EQ(info.next_level_experience, member_level_threshold(13));
    EXPECT_EQ(info.global_rank, 77u);
    EXPECT_EQ(info.days_to_next_level, member_days_to_next_level(1400, 3));

    // The avatar arrives under the user id, as a file whose bytes are an image.
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_AVATAR); }));
    char path[260];
    ASSERT_EQ(member_get_avatar_path(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir + "/member\\4242.jpg");
    EXPECT_EQ(read_host(dir + "/member/4242.jpg"), avatar);
    EXPECT_FALSE(host_exists(dir + "/member/4242.jpg.tmp"));
    EXPECT_EQ(member_get_avatar_path(path, (u32)std::strlen(path)), -1);
}

struct failure_case {
    const char *name;
    // What the main server answers to a login, and what the portal lists.
    uint8_t login_result;
    bool portal_lists_nothing;
    i32 want;
    bool portal_asked;
};

TEST_F(MemberSession, LoginFailuresEndWithTheirCode) {
    const failure_case cases[] = {
        {"locked: no portal", 7, false, 7, false},
        {"wrong password", 3, false, 3, false},
        {"unknown result", 44, false, 44, false},
        {"next server, the portal lists none", 6, true, MEMBER_ERR_NO_SERVER, true},
        {"8, then the only listed server says 8 again", 8, false, MEMBER_ERR_NO_SERVER, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        member_notices().clear();
        fake_member_server main([&](const fake_member_request &r) -> std::optional<std::string> {
            return reply_result(r.command, c.login_result);
        });
        fake_member_server portal([&](const fake_member_request &) -> std::optional<std::string> {
            if (c.portal_lists_nothing) return reply_servers({});
            return reply_servers({{"127.0.0.1", main.port()}});
        });
        start_member(main.port(), portal.port());
        ASSERT_EQ(member_login("bob", "pw", 0), 0);
        ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_LOGIN_FAILED); }));
        EXPECT_EQ(notice_code(MEMBER_NOTICE_LOGIN_FAILED), c.want);
        EXPECT_EQ(portal.count() > 0, c.portal_asked);
        EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
        member_info info;
        EXPECT_EQ(member_get_info(&info), MEMBER_ERR_STATE);
        member_uninit();
    }
}

// A VIP reply whose result bytes are 00 01 ends the login with 256; a
// session can start again after that.
TEST_F(MemberSession, VipResultOfTwoBytesEndsTheLoginAndANewLoginMayFollow) {
    bool refuse = true;
    fake_member_server main([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command == 19) return refuse ? member_reply(19, wire().u8(0).u8(1).b) : reply_vip(0, 0, 0);
        return accepting_server(r, "", "");
    });
    start_member(main.port(), main.port());
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_LOGIN_FAILED); }));
    EXPECT_EQ(notice_code(MEMBER_NOTICE_LOGIN_FAILED), 256);
    refuse = false;
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    member_info info;
    ASSERT_EQ(member_get_info(&info), 0);
    EXPECT_EQ(info.is_vip, 0u);
    EXPECT_EQ(std::string(info.avatar_path), "") << "no avatar address, no avatar";
}

TEST_F(MemberSession, CallsInTheWrongStateAreRefused) {
    fake_member_server main([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_member(main.port(), main.port());
    member_info info;
    EXPECT_EQ(member_logout(), MEMBER_ERR_STATE);
    EXPECT_EQ(member_get_info(&info), MEMBER_ERR_STATE);
    EXPECT_EQ(member_report_download(1, std::string(40, 'A').c_str(), "x", 1), MEMBER_ERR_STATE);
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    EXPECT_EQ(member_login("bob", "pw", 0), MEMBER_ERR_STATE);
    ASSERT_EQ(member_logout(), 0);
    EXPECT_EQ(member_state(), MEMBER_STATE_LOGGED_OUT);
    ASSERT_TRUE(pump_until([&] { return main.of(9).size() == 1; }));
    EXPECT_EQ(member_logout(), MEMBER_ERR_STATE);
    EXPECT_STREQ(member_error_text(MEMBER_ERR_STATE), gbk("本次操作不允许").c_str());
    ASSERT_EQ(member_login("bob", "pw", 0), 0) << "a new login after a logout";
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    EXPECT_TRUE(member_notices().size() >= 2);
}

// Login is off without a main server or a usable key.
TEST_F(MemberSession, LoginIsOffWithoutServerOrKey) {
    init_session(); // nothing configured: the host defaults are empty
    EXPECT_EQ(member_config_error(), MEMBER_ERR_OFF);
    EXPECT_EQ(member_login("bob", "pw", 0), MEMBER_ERR_OFF);
    EXPECT_EQ(member_state(), MEMBER_STATE_IDLE);
    EXPECT_EQ(get("member.main_server_host"), "");
    EXPECT_EQ(get("member.rsa_exponent"), "10001");
    EXPECT_STRNE(member_error_text(MEMBER_ERR_OFF), member_error_text(-103));
    member_uninit();
    for (const char *modulus : {"", "1234", "ZZ", "0123456789ABCDEF0123456789ABCDEF"}) {
        SCOPED_TRACE(modulus);
        fake_member_server main([](const fake_member_request &r) { return accepting_server(r, "", ""); });
        start_member(main.port(), main.port());
        member_uninit();
        set("member.rsa_modulus", modulus);
        init_session();
        EXPECT_EQ(member_login("bob", "pw", 0), MEMBER_ERR_OFF);
        EXPECT_EQ(main.count(), 0u);
        member_uninit();
    }
}

// With no keepalive answers the session ends at the third tick of the
// five-minute timer; answers keep it alive; status 1 and 2 end it.
TEST_F(MemberSession, KeepaliveOnTheInjectedClock) {
    std::atomic<int> mode{0}; // 0 answer alive, 1 no answer, 2 elsewhere, 3 expired
    fake_member_server main([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command == 17) {
            if (mode == 1) return std::nullopt;
            return reply_keepalive(mode == 2 ? 1 : mode == 3 ? 2 : 0);
        }
        return accepting_server(r, "", "");
    });
    start_member(main.port(), main.port());
    auto login = [&] {
        member_notices().clear();
        ASSERT_EQ(member_login("bob", "pw", 0), 0);
        ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
        EXPECT_EQ(member_keepalives_unanswered(), 1u) << "the first keepalive goes with the login";
    };
    auto tick = [&](size_t keepalives_before) {
        host_null_advance(MEMBER_KEEPALIVE_MS);
        host_pump();
        // Each tick's keepalive reaches the server before the next tick.
        ASSERT_TRUE(pump_until([&] { return main.of(17).size() > keepalives_before || !member_is_logged_in(); }));
        if (mode == 0) {
            ASSERT_TRUE(pump_until([] { return member_keepalives_unanswered() == 0; }));
        }
    };

    mode = 0;
    login();
    for (int i = 0; i < 5; i++) tick(main.of(17).size());
    EXPECT_EQ(member_is_logged_in(), 1) << "answered keepalives keep the session";

    mode = 1;
    size_t sent = main.of(17).size();
    ASSERT_EQ(member_logout(), 0);
    login();
    ASSERT_TRUE(pump_until([&] { return main.of(17).size() > sent; })) << "the first keepalive goes at once";
    tick(main.of(17).size());
    tick(main.of(17).size());
    EXPECT_EQ(member_is_logged_in(), 1) << "two ticks: still in";
    EXPECT_EQ(member_keepalives_unanswered(), 3u);
    host_null_advance(MEMBER_KEEPALIVE_MS);
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_EXPIRED); }));
    EXPECT_EQ(notice_code(MEMBER_NOTICE_EXPIRED), MEMBER_ERR_EXPIRED);
    EXPECT_STREQ(member_error_text(MEMBER_ERR_EXPIRED), gbk("网络连接超时,请重新登录").c_str());
    EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);

    struct row { int mode; int notice; i32 code; };
    for (row r : {row{2, MEMBER_NOTICE_ELSEWHERE, MEMBER_ERR_ELSEWHERE}, row{3, MEMBER_NOTICE_EXPIRED, MEMBER_ERR_EXPIRED}}) {
        SCOPED_TRACE(r.mode);
        mode = 0;
        login();
        mode = r.mode;
        host_null_advance(MEMBER_KEEPALIVE_MS);
        ASSERT_TRUE(pump_until([&] { return notice_seen(r.notice); }));
        EXPECT_EQ(notice_code(r.notice), r.code);
        EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
    }
}

// Reports go only with a 40-digit identifier and an address without its
// user and password; the answer's experience reaches member_info.
TEST_F(MemberSession, DownloadReportCarriesSizeIdentifierAndCleanAddress) {
    fake_member_server main([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_member(main.port(), main.port());
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    const std::string ident = "0123456789ABCDEF0123456789abcdef01234567";
    EXPECT_EQ(member_report_download(5, "", "x", 1), INVALID_ARGUMENT);
    EXPECT_EQ(member_report_download(5, std::string(39, 'A').c_str(), "x", 1), INVALID_ARGUMENT);
    EXPECT_EQ(member_report_download(5, std::string(41, 'A').c_str(), "x", 1), INVALID_ARGUMENT);
    EXPECT_EQ(member_report_download(5, std::string(40, 'G').c_str(), "x", 1), INVALID_ARGUMENT);
    const std::string url = "http://joe:s3cret@127.0.0.1:8080/music/song.wav?x=@y";
    ASSERT_EQ(member_report_download(123456789012ull, ident.c_str(), url.c_str(), (u32)url.size()), 0);
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_EXPERIENCE); }));
    auto reports = main.of(5);
    ASSERT_EQ(reports.size(), 1u);
    wire_reader r(reports[0].body);
    EXPECT_EQ(r.num(8), 4242u);
    EXPECT_EQ(r.str(), "S-1");
    r.num(1);
    r.str();
    EXPECT_EQ(r.num(8), 123456789012ull);
    EXPECT_EQ(r.str(), ident);
    EXPECT_EQ(r.str(), "http://127.0.0.1:8080/music/song.wav?x=@y");
    member_info info;
    ASSERT_EQ(member_get_info(&info), 0);
    EXPECT_EQ(info.experience, 1555u);
}

TEST(MemberAddress, UserAndPasswordLeaveTheAddress) {
    struct row { const char *in, *out; };
    const row rows[] = {
        {"http://u:p@host/f", "http://host/f"},
        {"ftp://user@host:21/a@b", "ftp://host:21/a@b"},
        {"http://host/p?q=a@b", "http://host/p?q=a@b"},
        {"http://a@b@host", "http://host"},
        {"no scheme@host", "no scheme@host"},
        {"", ""},
    };
    for (const auto &r : rows) {
        char out[128];
        member_strip_userinfo(r.in, (u32)std::strlen(r.in), out, sizeof out, nullptr);
        EXPECT_STREQ(out, r.out) << r.in;
    }
}

// A stored short password is hashed and stored back before the automatic
// login uses it; ovk.cfg stays private and never holds the plain text again.
TEST_F(MemberSession, AutoLoginHashesAStoredPlainPassword) {
    fake_member_server main([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_member(main.port(), main.port());
    set("ui.member.name", "carol");
    set("ui.member.password", "abc");
    member_auto_login();
    EXPECT_EQ(main.count(), 0u) << "automatic login is off by default";
    ASSERT_EQ(settled([] { return ovk_set_bool_setting("ui.member.auto_login", 1); }), 0);
    member_auto_login();
    EXPECT_EQ(get("ui.member.password"), md5("abc"));
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    auto logins = main.of(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(read_login_request(logins[0].body).check, md5(md5("abc")));
    EXPECT_EQ(read_login_request(logins[0].body).name, "carol");

    // A stored 32-digit hash is used as it is.
    ASSERT_EQ(member_logout(), 0);
    member_auto_login();
    ASSERT_TRUE(pump_until([&] { return main.of(1).size() == 2 && member_is_logged_in() == 1; }));
    EXPECT_EQ(read_login_request(main.of(1)[1].body).check, md5(md5("abc")));

    struct stat st;
    ASSERT_EQ(stat((dir + "/ovk.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string cfg = read_host(dir + "/ovk.cfg");
    EXPECT_EQ(cfg.find("=abc"), std::string::npos);
}

TEST(MemberLevels, RanksThresholdsAndDays) {
    struct rank_row { u32 level; const char *name; };
    const rank_row ranks[] = {
        {1, "列兵"}, {2, "少尉"}, {7, "上校"}, {8, "大校"}, {11, "大校"}, {12, "少将"}, {15, "少将"},
        {16, "中将"}, {31, "中将"}, {32, "上将"}, {36, "大将"}, {42, "元帅"}, {48, "大元帅"},
        {54, "大元帅"}, {55, "全球联军司令"}, {200, "全球联军司令"},
    };
    for (const auto &r : ranks) EXPECT_STREQ(member_rank_name(r.level), gbk(r.name).c_str()) << r.level;
    EXPECT_STREQ(member_rank_name(0), "");

    struct threshold_row { u32 index, want; };
    const threshold_row thresholds[] = {{1, 200}, {2, 500}, {3, 900}, {4, 1400}, {5, 2000},
                                        {53, 148400}, {54, 153900}, {55, 159500}, {56, 99999999}};
    for (const auto &t : thresholds) EXPECT_EQ(member_level_threshold(t.index), t.want) << t.index;

    struct days_row { u32 exp, grade, want; };
    const days_row days[] = {
        {1400, 0, 9},        // 600 / 70 rounded up
        {0, 0, 3},           // 200 / 70
        {199, 6, 1},         // 1 / 130
        {1400, 7, 5},        // 600 / 140: any grade above 6
        {1400, 1000, 5},
        {159500, 0, (99999999 - 159500 + 69) / 70},
        {2000000, 0, (99999999 - 2000000 + 69) / 70},
    };
    for (const auto &d : days) EXPECT_EQ(member_days_to_next_level(d.exp, d.grade), d.want) << d.exp << " " << d.grade;
}

} // namespace

namespace {

// A login reply cut short ends the login with 1424; an avatar whose bytes
// are no image is dropped with its temporary file and no notice.
TEST_F(MemberSession, ShortRepliesAndBadAvatarsAreRefused) {
    bool cut = true;
    std::string avatar_url;
    fake_member_server main([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command == 1 && cut) return reply_login_ok(7, "bob", "S", "").substr(0, 40);
        if (r.command == 0) return std::string("<html>not a picture</html>");
        return accepting_server(r, avatar_url, "");
    });
    avatar_url = "http://127.0.0.1:" + std::to_string(main.port()) + "/a.jpg";
    start_member(main.port(), main.port());
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_LOGIN_FAILED); }));
    EXPECT_EQ(notice_code(MEMBER_NOTICE_LOGIN_FAILED), BUFFER_OVERFLOW);

    cut = false;
    u32 avatars = member_avatar_replies();
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));
    ASSERT_TRUE(pump_until([&] { return member_avatar_replies() == avatars + 1; }));
    EXPECT_EQ(main.of(0).size(), 1u);
    EXPECT_FALSE(host_exists(dir + "/member/7.jpg.tmp"));
    EXPECT_FALSE(notice_seen(MEMBER_NOTICE_AVATAR));
    EXPECT_FALSE(host_exists(dir + "/member/7.jpg"));
    char path[260];
    ASSERT_EQ(member_get_avatar_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "");
}

} // namespace

namespace {

// The VIP step falls over on its own: its server does not answer, its portal
// (kind 4) names a live one. The avatar, done before the VIP answer, keeps
// its path; an account without a user name shows its number.
TEST_F(MemberSession, VipStepFallsOverThroughItsPortalAndKeepsAnEarlyAvatar) {
    std::string avatar = tiny_bmp();
    std::atomic<bool> avatar_seen{false};
    std::string avatar_url;
    fake_member_server main([&](const fake_member_request &r) -> std::optional<std::string> {
        if (r.command == 1) return reply_login_ok(99, "", "S-9", avatar_url, 0, 123456789);
        return accepting_server(r, avatar_url, avatar);
    });
    avatar_url = "http://127.0.0.1:" + std::to_string(main.port()) + "/99.jpg";
    fake_member_server vip_dead([](const fake_member_request &) -> std::optional<std::string> { return std::nullopt; });
    fake_member_server vip_live([&](const fake_member_request &r) -> std::optional<std::string> {
        for (int i = 0; i < 2000 && !avatar_seen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return r.command == 19 ? std::optional<std::string>(reply_vip(0, 0, 0)) : std::nullopt;
    });
    fake_member_server vip_portal([&](const fake_member_request &r) -> std::optional<std::string> {
        return r.command == 23 ? std::optional<std::string>(reply_servers({{"127.0.0.1", vip_live.port()}}))
                               : std::nullopt;
    });
    start_member(main.port(), main.port(), vip_dead.port(), vip_portal.port());
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_avatar_replies() > 0 || !member_is_logging_in(); }));
    avatar_seen = true;
    ASSERT_TRUE(pump_until([] { return !member_is_logging_in(); }));
    ASSERT_EQ(member_is_logged_in(), 1) << notice_code(MEMBER_NOTICE_LOGIN_FAILED);
    EXPECT_EQ(vip_dead.of(19).size(), 1u);
    auto lists = vip_portal.of(23);
    ASSERT_EQ(lists.size(), 1u);
    wire_reader lr(lists[0].body);
    lr.num(1);
    lr.str();
    lr.str();
    lr.str();
    lr.num(2);
    EXPECT_EQ(lr.num(4), 4u) << "the VIP group's kind";
    EXPECT_EQ(main.of(23).size(), 0u);
    member_info info;
    ASSERT_EQ(member_get_info(&info), 0);
    EXPECT_STREQ(info.account_text, "123456789");
    EXPECT_EQ(std::string(info.avatar_path), dir + "/member\\99.jpg");
}

} // namespace

namespace {

std::string upper_hex(const unsigned char *b, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

class MemberReportFields : public member_fixture {
  protected:
    u32 create(ovk_create_task_param p) {
        p.start_paused = 1; // nothing leaves for the network
        u32 id = 0;
        EXPECT_EQ(settled([&] { return ovk_create_task(&p, &id); }), 0) << p.type;
        return id;
    }
    static ovk_task_info info_of(u32 id) {
        ovk_task_info info{};
        settled([&] { return ovk_get_task_info(id, &info); });
        return info;
    }
    struct fields {
        int reported;
        std::string id, text;
    };
    static fields of(u32 task) {
        char id[41];
        const char *text = nullptr;
        u32 len = 0;
        int r = app_member_report_fields(info_of(task), id, &text, &len);
        return {r, r ? std::string(id) : "", text ? std::string(text, len) : ""};
    }
};

// What a finished task tells the member server, by task type: the content id
// and the page text of a task by content id; the torrent's info hash in
// upper-case digits and no text; the ed2k hash with its link; nothing for a
// task whose identifier is not known, for type 3, or for an ed2k link that
// cannot be read (zeros are not an identifier).
TEST_F(MemberReportFields, IdentifierAndTextByTaskType) {
    const std::string cid = "0123456789abcdef0123456789abcdef01234567";
    ovk_create_task_param by_cid{};
    by_cid.type = OVK_TASK_TYPE_TCID;
    by_cid.cid = cid.c_str();
    by_cid.file_size = 1000;
    by_cid.file_name = "by_cid.bin";
    by_cid.file_name_len = 10;
    by_cid.user_data = "the page";
    by_cid.user_data_len = 8;

    const std::string pieces(20, 'p');
    const std::string info = "d6:lengthi6000e4:name5:a.mp312:piece lengthi16384e6:pieces20:" + pieces + "e";
    write_host(dir + "/a.torrent", "d4:info" + info + "e");
    unsigned char sha[20];
    SHA1(reinterpret_cast<const unsigned char *>(info.data()), info.size(), sha);
    const std::string seed = dir + "/a.torrent";
    ovk_create_task_param bt{};
    bt.type = OVK_TASK_TYPE_BT;
    bt.seed_path = seed.c_str();
    bt.seed_path_len = (u32)seed.size();

    const std::string link = "ed2k://|file|e.bin|1000|00112233445566778899AABBCCDDEEFF|/";
    ovk_create_task_param ed2k{};
    ed2k.type = OVK_TASK_TYPE_EMULE;
    ed2k.url = link.c_str();
    ed2k.url_len = (u32)link.size();

    const std::string address = "http://u:p@127.0.0.1:9/x.bin";
    ovk_create_task_param url{};
    url.type = OVK_TASK_TYPE_URL;
    url.url = address.c_str();
    url.url_len = (u32)address.size();
    url.file_name = "x.bin";
    url.file_name_len = 5;

    u32 id_cid = create(by_cid), id_bt = create(bt), id_ed2k = create(ed2k), id_url = create(url);
    struct row {
        const char *what;
        u32 task;
        fields want;
    };
    const row rows[] = {
        {"by content id", id_cid, {1, "0123456789ABCDEF0123456789ABCDEF01234567", "the page"}},
        {"torrent", id_bt, {1, upper_hex(sha, 20), ""}},
        {"ed2k", id_ed2k, {1, "00112233445566778899AABBCCDDEEFF00000000", link}},
        {"address, content id not known yet", id_url, {0, "", ""}},
    };
    for (const row &r : rows) {
        fields got = of(r.task);
        EXPECT_EQ(got.reported, r.want.reported) << r.what;
        EXPECT_EQ(got.id, r.want.id) << r.what;
        EXPECT_EQ(got.text, r.want.text) << r.what;
    }
    ovk_task_info three{};
    three.type = OVK_TASK_TYPE_TCID_GCID;
    char id[41];
    const char *text = nullptr;
    u32 len = 0;
    EXPECT_EQ(app_member_report_fields(three, id, &text, &len), 0) << "type 3 is not reported";

    // Without a data connection the ed2k link is not read: no report.
    ASSERT_EQ(settled([] { return ovk_disconnect(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() != OVK_NET_CONNECTED; }));
    EXPECT_EQ(of(id_ed2k).reported, 0);
}

} // namespace
