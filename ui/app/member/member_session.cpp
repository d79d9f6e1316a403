// Member login sequence, keepalive, logout, download reports and the avatar.
#include "ui/app/member/member_session.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "taskmgr/ovk_api.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

namespace {

struct member_session {
    window *timer_window;
    u32 timer_running;
    // Raised by send_keepalive, set back to 0 by a keepalive reply that parses and at the start or
    // end of a login; on_timer ends the session once it reaches MEMBER_MAX_UNANSWERED.
    u32 unanswered;
    u32 state;
    member_notice_fn notice;
    u64 user_id;
    char session_id[65];
    u32 session_id_len;
};

member_session g_session;
member_client g_client;
member_info g_info;
// Set as the last step of member_init. When the client setup fails it stays false although the
// window exists, which is why member_uninit tests the window as well.
bool g_ready = false;
u32 g_avatar_replies = 0;

// The callback runs inside the caller and may call back into the session, for instance to log out.
// Set the state before calling this, and read it again afterwards if more work follows.
void notify(i32 kind, i32 code) {
    if (g_session.notice) g_session.notice(kind, code);
}

// Needs the window alive, so it has to come before window_destroy. With no timer running it stops
// nothing, so a session's end may call it in any case.
void timer_stop() {
    if (g_session.timer_running && g_session.timer_window)
        ui_timer_stop(&g_session.timer_window->w, MEMBER_KEEPALIVE_TIMER);
    g_session.timer_running = 0;
}

// The end of a login or of a session; reset: the server groups go back to
// their host names (not when keepalives merely went unanswered).
void session_end(i32 code, bool reset) {
    // The state at entry picks the notice: a login that ends reports LOGIN_FAILED, a running
    // session ELSEWHERE or EXPIRED, and other states end without a notice.
    u32 was = g_session.state;
    // Changed before notify, so a callback that starts a new login finds a state member_login
    // accepts.
    g_session.state = MEMBER_STATE_ENDED;
    g_session.unanswered = 0;
    timer_stop();
    if (reset) member_groups_reset(&g_client);
    if (was == MEMBER_STATE_LOGGING_IN) notify(MEMBER_NOTICE_LOGIN_FAILED, code);
    else if (was == MEMBER_STATE_LOGGED_IN)
        notify(code == MEMBER_ERR_ELSEWHERE ? MEMBER_NOTICE_ELSEWHERE : MEMBER_NOTICE_EXPIRED, code);
}

void login_fail(i32 code) { session_end(code, true); }

bool logging_in() { return g_session.state == MEMBER_STATE_LOGGING_IN; }

// UTF-8 into GBK, at most max bytes, cut at a whole GBK character.
void utf8_to_gbk_field(const char *utf8, u32 len, char *out, u32 max) {
    char buf[256];
    u32 n = sizeof buf;
    if (kx_utf8_to_gbk(utf8, len, buf, &n) != 0) n = 0;
    u32 keep = 0;
    while (keep < n) {
        // A byte from 0x81 up starts a two-byte GBK character. With max 31 and sixteen such
        // characters the loop stops at 30 bytes, as 30 + 2 exceeds 31, so no half character is
        // left. out needs max + 1 bytes for the terminator.
        u32 step = ((u8)buf[keep] >= 0x81 && keep + 1 < n) ? 2 : 1;
        if (keep + step > max) break;
        keep += step;
    }
    std::memcpy(out, buf, keep);
    out[keep] = 0;
}

void on_login_reply(member_client *, i32 status, const u8 *reply, u32 received);
void on_user_info_reply(member_client *, i32 status, const u8 *reply, u32 received);
void on_vip_reply(member_client *, i32 status, const u8 *reply, u32 received);
void on_keepalive_reply(member_client *, i32 status, const u8 *reply, u32 received);

// A request that could not be sent ends the login at once. MEMBER_ERR_NO_SERVER keeps its own
// code; the others are reported as MEMBER_ERR_SEND. Callers that go on afterwards must check
// logging_in again.
void send_or_fail(i32 err) {
    if (err) login_fail(err == MEMBER_ERR_NO_SERVER ? err : MEMBER_ERR_SEND);
}

void on_server_list(member_client *, i32 status, const u8 *reply, u32 received, bool vip) {
    if (!logging_in()) return;
    if (status != 0) return login_fail(MEMBER_ERR_NO_SERVER);
    member_server_list list{};
    i32 err = member_parse_server_list(reply, received, &list);
    if (err) return login_fail(err);
    if (list.count == 0) return login_fail(MEMBER_ERR_NO_SERVER);
    member_server_group *g = vip ? &g_client.vip : &g_client.main;
    // Slot 0 keeps its entry and the addresses go in from slot 1. Three addresses give slot_count
    // 4 and slot_index 1, so the first of them is tried next; slots must have room for one more
    // than the list holds.
    for (u32 i = 0; i < list.count; i++) g->slots[i + 1] = list.addrs[i];
    g->slot_count = list.count + 1;
    g->slot_index = 1;
    send_or_fail(vip ? member_send_vip_info(&g_client, on_vip_reply)
                     : member_send_login(&g_client, on_login_reply));
}
void on_main_servers(member_client *c, i32 s, const u8 *r, u32 n) { on_server_list(c, s, r, n, false); }
void on_vip_servers(member_client *c, i32 s, const u8 *r, u32 n) { on_server_list(c, s, r, n, true); }

// The login or user-info step found no server or was told to move on.
void main_fall_over() {
    member_server_group *g = &g_client.main;
    // One slot at index 0 means the list has not been fetched yet, so it is asked for. With four
    // slots the next calls move to 2 and 3, and the one that reaches 4 fails the login.
    if (g->slot_count == 1 && g->slot_index == 0) {
        send_or_fail(member_query_servers(&g_client, on_main_servers));
        return;
    }
    g->slot_index++;
    if (g->slot_index >= g->slot_count) return login_fail(MEMBER_ERR_NO_SERVER);
    send_or_fail(member_send_login(&g_client, on_login_reply));
}

// Same walk over the VIP group. It repeats the VIP request alone, so the login and user info
// already received are kept; running out of servers still fails the whole login.
void vip_fall_over() {
    member_server_group *g = &g_client.vip;
    if (g->slot_count == 1 && g->slot_index == 0) {
        send_or_fail(member_query_vip_servers(&g_client, on_vip_servers));
        return;
    }
    g->slot_index++;
    if (g->slot_index >= g->slot_count) return login_fail(MEMBER_ERR_NO_SERVER);
    send_or_fail(member_send_vip_info(&g_client, on_vip_reply));
}

void on_login_reply(member_client *, i32 status, const u8 *reply, u32 received) {
    if (!logging_in()) return;
    if (status != 0) return main_fall_over();
    i32 rc = member_parse_login(reply, received, &g_client.account);
    // Codes 6 and 8 are treated like a server that did not answer: the next one is tried. Any
    // other nonzero code ends the login and reaches the notice unchanged.
    if (rc == 6 || rc == 8) return main_fall_over();
    if (rc) return login_fail(rc);
    send_or_fail(member_send_user_info(&g_client, on_user_info_reply));
}

void on_avatar(member_client *, i32 status, const u8 *, u32);

void start_avatar() {
    const member_account &a = g_client.account;
    if (a.avatar_url_len == 0) return;
    char name[48];
    // on_avatar builds the same name again to find the download: for user 42 it is 42.jpg.tmp here
    // and avatar_dir plus 42.jpg.tmp there. Change both together.
    std::snprintf(name, sizeof name, "%lld.jpg.tmp", (long long)a.user_id);
    // A failure to start is of no consequence: the default picture stays.
    member_http_get_file(a.avatar_url, g_client.avatar_dir, name, MEMBER_TIMEOUT_S, &g_client, on_avatar);
}

void on_user_info_reply(member_client *, i32 status, const u8 *reply, u32 received) {
    if (!logging_in()) return;
    if (status != 0) return main_fall_over();
    i32 rc = member_parse_user_info(reply, received, &g_client.account);
    if (rc == 6 || rc == 8) return main_fall_over();
    if (rc) return login_fail(rc);
    send_or_fail(member_send_vip_info(&g_client, on_vip_reply));
    if (logging_in()) start_avatar();
}

void fill_info() {
    const member_account &a = g_client.account;
    char avatar[sizeof g_info.avatar_path];
    // The avatar download runs beside the VIP request and may finish first. Its path is carried
    // over the memset, or the picture already announced would be lost.
    std::memcpy(avatar, g_info.avatar_path, sizeof avatar);
    std::memset(&g_info, 0, sizeof g_info);
    std::memcpy(g_info.avatar_path, avatar, sizeof avatar);
    g_info.is_vip = a.vip_flag;
    g_info.user_id = a.user_id;
    if (a.name_kind == 1) utf8_to_gbk_field(a.user_name, a.user_name_len, g_info.account_text, 31);
    else std::snprintf(g_info.account_text, sizeof g_info.account_text, "%llu", (unsigned long long)a.user_number);
    utf8_to_gbk_field(a.nickname, a.nickname_len, g_info.nickname, 31);
    std::snprintf(g_info.rank_name, sizeof g_info.rank_name, "%s", member_rank_name(a.level));
    g_info.level = a.level;
    g_info.vip_grade = a.vip_grade;
    g_info.experience = a.experience;
    g_info.next_level_experience = member_level_threshold((u32)a.level + 1);
    g_info.global_rank = a.global_rank;
    g_info.days_to_next_level = member_days_to_next_level(a.experience, a.vip_grade);
}

// Counted as unanswered right away, whether or not the send worked, so a dead connection also
// leads on_timer to the limit.
void send_keepalive() {
    member_send_keepalive(&g_client, on_keepalive_reply);
    g_session.unanswered++;
}

void on_vip_reply(member_client *, i32 status, const u8 *reply, u32 received) {
    if (!logging_in()) return;
    if (status != 0) return vip_fall_over();
    i32 rc = member_parse_vip_info(reply, received, &g_client.account);
    if (rc) return login_fail(rc);
    fill_info();
    g_session.user_id = g_client.account.user_id;
    // Copies the whole 65-byte array, so the account's array must be at least that long, and the
    // client's array filled below must not be longer.
    std::memcpy(g_session.session_id, g_client.account.session_id, sizeof g_session.session_id);
    g_session.session_id_len = g_client.account.session_id_len;
    g_client.user_id = g_session.user_id;
    std::memcpy(g_client.session_id, g_session.session_id, sizeof g_client.session_id);
    g_client.session_id_len = g_session.session_id_len;
    // fill_info and the ids come before this, and this before the notice: a callback that asks
    // member_get_info then passes the state check and gets complete data.
    g_session.state = MEMBER_STATE_LOGGED_IN;
    g_session.unanswered = 0;
    notify(MEMBER_NOTICE_LOGGED_IN, 0);
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return; // the notice ended it
    if (ui_timer_start(&g_session.timer_window->w, MEMBER_KEEPALIVE_TIMER, MEMBER_KEEPALIVE_MS) == 0)
        g_session.timer_running = 1;
    send_keepalive();
}

void on_keepalive_reply(member_client *, i32 status, const u8 *reply, u32 received) {
    if (status != 0 || g_session.state != MEMBER_STATE_LOGGED_IN) return;
    u8 session_status = 0;
    // Failed or unreadable replies return before the counter is cleared, so they count like
    // silence.
    if (member_parse_keepalive(reply, received, &session_status) != 0) return;
    g_session.unanswered = 0;
    if (session_status == 1) session_end(MEMBER_ERR_ELSEWHERE, true);
    else if (session_status == 2) session_end(MEMBER_ERR_EXPIRED, true);
}

i32 on_timer(widget *, i32, void *data, i32 *handled) {
    if ((u32)(uintptr_t)data != MEMBER_KEEPALIVE_TIMER) return 0;
    if (handled) *handled = 1;
    // Login sends the first keepalive, so the count is 1. The ticks at 5 and 10 minutes raise it
    // to 2 and 3, and the tick at 15 minutes finds 3 and ends the session.
    if (g_session.unanswered >= MEMBER_MAX_UNANSWERED) {
        session_end(MEMBER_ERR_EXPIRED, false);
        return 0;
    }
    if (g_session.state == MEMBER_STATE_LOGGED_IN) send_keepalive();
    return 0;
}

void on_report_reply(member_client *, i32 status, const u8 *reply, u32 received) {
    if (status != 0) return;
    u32 exp = 0;
    if (member_parse_report(reply, received, &exp) != 0) return;
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return;
    g_info.experience = exp;
    g_info.days_to_next_level = member_days_to_next_level(exp, g_info.vip_grade);
    notify(MEMBER_NOTICE_EXPERIENCE, 0);
}

void on_logout_reply(member_client *, i32, const u8 *, u32) { member_groups_reset(&g_client); }

// The first bytes of a BMP, PNG or JPEG file.
bool image_bytes(const char *path) {
    kx_file_handle f;
    if (kx_ui_fs_open_read(path, &f) != 0) return false;
    u8 head[8] = {0};
    u32 done = 0;
    kx_ui_file_read(f, head, sizeof head, &done);
    kx_ui_file_close(f);
    if (done >= 2 && head[0] == 'B' && head[1] == 'M') return true;
    if (done >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return true;
    if (done >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return true;
    return false;
}

void on_avatar(member_client *, i32 status, const u8 *, u32) {
    g_avatar_replies++;
    char tmp[sizeof g_info.avatar_path], cached[sizeof g_info.avatar_path];
    std::snprintf(cached, sizeof cached, "%s%lld.jpg", g_client.avatar_dir, (long long)g_client.account.user_id);
    std::snprintf(tmp, sizeof tmp, "%.250s.tmp", cached);
    // A download can succeed and still bring something that is no picture, such as an error page;
    // it is deleted and the old path stays.
    if (status != 0 || !image_bytes(tmp)) {
        kx_ui_fs_delete(tmp);
        return;
    }
    if (kx_ui_fs_exist(cached)) kx_ui_fs_delete(cached);
    if (kx_ui_fs_rename(tmp, cached) != 0) return;
    std::memcpy(g_info.avatar_path, cached, sizeof cached);
    // This may come before the logged-in notice; until then member_get_avatar_path answers
    // MEMBER_ERR_STATE.
    notify(MEMBER_NOTICE_AVATAR, 0);
}

// A shorter string fails at its terminator, so nothing beyond it is read; a longer one fails at
// position 40.
bool is_hex40(const char *s) {
    if (!s) return false;
    for (int i = 0; i < 40; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return s[40] == 0;
}

} // namespace

const char *member_gbk(const char *utf8) {
    // Keyed by the pointer, not the text: pass strings with a fixed address and content, such as
    // literals. Entries are not removed and a rehash does not move the strings, so returned
    // pointers stay valid. A failed conversion is kept as an empty string.
    static std::unordered_map<const char *, std::string> cache;
    auto it = cache.find(utf8);
    if (it != cache.end()) return it->second.c_str();
    char out[512];
    u32 n = sizeof out - 1;
    if (kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &n) != 0) n = 0;
    out[n] = 0;
    return cache.emplace(utf8, std::string(out, n)).first->second.c_str();
}

i32 member_init(member_notice_fn notice, const char *avatar_dir, u32 dir_len) {
    if (!avatar_dir || dir_len < 2 || dir_len > 62) return INVALID_ARGUMENT;
    member_uninit();
    std::memset(&g_session, 0, sizeof g_session);
    std::memset(&g_info, 0, sizeof g_info);
    char dir[80];
    std::memcpy(dir, avatar_dir, dir_len);
    dir[dir_len] = 0;
    if (dir[dir_len - 1] != '\\' && dir[dir_len - 1] != '/') {
        dir[dir_len++] = '\\';
        dir[dir_len] = 0;
    }
    kx_ui_fs_mkdirs(dir);
    gfx_rect r{0, 0, 1, 1};
    g_session.timer_window = window_create(0x4d454d42, &r, 0, 0);
    if (!g_session.timer_window) return MEMBER_ERR_INIT;
    ui_event_connect(&g_session.timer_window->w, UI_EV_TIMER, nullptr, on_timer, 0);
    ui_event_connect(&g_session.timer_window->w, MEMBER_EV_REPLY, nullptr, member_client_on_reply_event, 0);
    member_client_set_reply_target(&g_session.timer_window->w);
    g_session.notice = notice;
    g_session.state = MEMBER_STATE_IDLE;
    // On failure the window stays and g_ready is false: member_login refuses, and the next
    // member_init or member_uninit removes the window.
    i32 err = member_client_init(&g_client, dir, dir_len, MEMBER_TIMEOUT_S);
    if (err) return err;
    g_ready = true;
    return 0;
}

void member_uninit() {
    if (!g_ready && !g_session.timer_window) return;
    timer_stop();
    // The reply target is taken away before the window goes, so that replies are not sent to a
    // destroyed window.
    member_client_set_reply_target(nullptr);
    if (g_session.timer_window) window_destroy(g_session.timer_window);
    g_session.timer_window = nullptr;
    std::memset(&g_client.check, 0, sizeof g_client.check);
    g_ready = false;
}

i32 member_login(const char *name, const char *password, i32 password_is_hash) {
    if (!g_ready) return MEMBER_ERR_INIT;
    if (!name || !password) return INVALID_ARGUMENT;
    char utf8[1024];
    u32 n = sizeof utf8;
    if (kx_gbk_to_utf8(name, (u32)std::strlen(name), utf8, &n) != 0) return INVALID_ARGUMENT;
    char hash[33];
    // check ends up as the MD5 of the hexadecimal MD5 of the password. A stored hash has the first
    // round behind it, so it gets the second alone; it is cut to 32 characters.
    if (!password_is_hash) member_md5_hex(password, (u32)std::strlen(password), hash);
    else std::snprintf(hash, sizeof hash, "%s", password);
    u32 s = g_session.state;
    if (s != MEMBER_STATE_IDLE && s != MEMBER_STATE_LOGGED_OUT && s != MEMBER_STATE_ENDED) return MEMBER_ERR_STATE;
    if (g_client.config_error) return g_client.config_error;
    n = member_utf8_cut(utf8, n, MEMBER_NAME_MAX);
    std::memcpy(g_client.name, utf8, n);
    g_client.name[n] = 0;
    g_client.name_len = n;
    member_md5_hex(hash, (u32)std::strlen(hash), g_client.check);
    std::memset(hash, 0, sizeof hash);
    std::memset(&g_client.account, 0, sizeof g_client.account);
    std::memset(&g_info, 0, sizeof g_info);
    // The state changes only after a successful send, so a failure leaves the caller in the state
    // it had and needs no notice. The earlier account and info are already cleared by then.
    i32 err = member_send_login(&g_client, on_login_reply);
    if (err) {
        member_groups_reset(&g_client);
        return err;
    }
    g_session.state = MEMBER_STATE_LOGGING_IN;
    g_session.unanswered = 0;
    return 0;
}

i32 member_logout() {
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_STATE;
    member_groups_reset(&g_client);
    member_send_logout(&g_client, on_logout_reply);
    g_session.state = MEMBER_STATE_LOGGED_OUT;
    timer_stop();
    return 0;
}

void member_strip_userinfo(const char *url, u32 len, char *out, u32 size, u32 *out_len) {
    std::string s(url, len);
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        size_t host = scheme + 3;
        size_t end = s.find_first_of("/?#", host);
        if (end == std::string::npos) end = s.size();
        // The last @ before the path counts, so a password containing @ goes whole and an @ in the
        // path stays. After a three-letter scheme host is 6; for u:p@host/x there, end is 14 and
        // at is 9, and four characters are erased.
        size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= host && at < end) s.erase(host, at + 1 - host);
    }
    u32 n = (u32)s.size() < size - 1 ? (u32)s.size() : size - 1;
    std::memcpy(out, s.data(), n);
    out[n] = 0;
    if (out_len) *out_len = n;
}

i32 member_report_download(u64 file_size, const char *identifier, const char *text, u32 text_len) {
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_STATE;
    if (!is_hex40(identifier)) return INVALID_ARGUMENT;
    char clean[1024];
    u32 n = 0;
    member_strip_userinfo(text ? text : "", text ? text_len : 0, clean, sizeof clean, &n);
    return member_send_report(&g_client, file_size, identifier, clean, n, on_report_reply);
}

i32 member_get_info(member_info *out) {
    if (!out) return INVALID_ARGUMENT;
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_STATE;
    *out = g_info;
    return 0;
}

i32 member_get_avatar_path(char *buffer, u32 size) {
    if (g_session.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_STATE;
    u32 n = (u32)std::strlen(g_info.avatar_path);
    if (!buffer || size <= n) return -1;
    std::memcpy(buffer, g_info.avatar_path, n + 1);
    return 0;
}

i32 member_is_logged_in() { return g_session.state == MEMBER_STATE_LOGGED_IN ? 1 : 0; }
i32 member_is_logging_in() { return g_session.state == MEMBER_STATE_LOGGING_IN ? 1 : 0; }
u32 member_state() { return g_session.state; }
u32 member_avatar_replies() { return g_avatar_replies; }
u32 member_keepalives_unanswered() { return g_session.unanswered; }
i32 member_config_error() { return g_ready ? g_client.config_error : MEMBER_ERR_INIT; }

void member_auto_login() {
    if (member_is_logged_in() || member_is_logging_in()) return;
    int on = 0;
    if (member_setting_get_bool(MEMBER_KEY_AUTO_LOGIN, &on) != 0 || !on) return;
    char name[256] = "", pwd[256] = "";
    if (member_setting_get(MEMBER_KEY_NAME, name) != 0) return;
    if (member_setting_get(MEMBER_KEY_PASSWORD, pwd) != 0) return;
    // The length tells the two forms apart: up to 20 characters is taken as a plain password,
    // which is hashed and written back so that the setting holds the hash from then on; a 32-digit
    // hash passes as it is.
    if (std::strlen(pwd) <= 20) {
        char hash[33];
        member_md5_hex(pwd, (u32)std::strlen(pwd), hash);
        member_setting_set(MEMBER_KEY_PASSWORD, hash);
        std::snprintf(pwd, sizeof pwd, "%s", hash);
    }
    member_login(name, pwd, 1);
    std::memset(pwd, 0, sizeof pwd);
}

const char *member_error_text(i32 code) {
    switch (code) {
    case MEMBER_ERR_INIT: return member_gbk("初始化失败");
    case MEMBER_ERR_NOT_LOGGED_IN: return member_gbk("账号未登录");
    case 2:
    case 3: return member_gbk("账号或密码错误");
    case 7: return member_gbk("账号已锁定");
    case MEMBER_ERR_OFF: return member_gbk("会员服务未设置");
    case MEMBER_ERR_STATE: return member_gbk("本次操作不允许");
    case MEMBER_ERR_ELSEWHERE: return member_gbk("账号在另一地点登录,您将被迫下线!");
    case MEMBER_ERR_EXPIRED: return member_gbk("网络连接超时,请重新登录");
    default: return member_gbk("连接服务器失败");
    }
}

const char *member_rank_name(u32 level) {
    static const char *const names[] = {"列兵", "少尉", "中尉", "上尉", "少校", "中校", "上校"};
    if (level < 1) return "";
    if (level <= 7) return member_gbk(names[level - 1]);
    if (level <= 11) return member_gbk("大校");
    if (level <= 15) return member_gbk("少将");
    if (level <= 31) return member_gbk("中将");
    if (level <= 35) return member_gbk("上将");
    if (level <= 41) return member_gbk("大将");
    if (level <= 47) return member_gbk("元帅");
    if (level <= 54) return member_gbk("大元帅");
    return member_gbk("全球联军司令");
}

namespace {
// Rises with i: 200, 500, 900 for 0, 1, 2 and 159500 for 54, the last one used.
u32 threshold(u32 i) { return 50 * (i + 1) * (i + 4); }
} // namespace

u32 member_level_threshold(u32 index) {
    // Indexes 0 and 1 both give 200; past 55 the value is a limit no table entry reaches.
    if (index >= 1 && index <= 55) return threshold(index - 1);
    if (index == 0) return threshold(0);
    return 99999999;
}

u32 member_days_to_next_level(u32 experience, u32 vip_grade) {
    i32 i = -1;
    for (u32 k = 0; k < 55; k++)
        if (threshold(k) <= experience) i = (i32)k;
    u32 next = i <= 53 ? threshold((u32)(i + 1)) : 99999999;
    static const u32 daily[] = {70, 80, 90, 100, 110, 120, 130};
    u32 per_day = vip_grade < 7 ? daily[vip_grade] : 140;
    if (next <= experience) return 0;
    // Rounded up: 600 experience at grade 0 lies between 500 and 900, so 300 points at 70 a day
    // are (300 + 69) / 70 = 5 days.
    return (next - experience + per_day - 1) / per_day;
}
