// The member session: log in with a user name and password through the
// login sequence of the member client, keep the session alive with a
// keepalive every five minutes on the toolkit timer, notice a login elsewhere
// or an expired session, log out, report finished downloads, cache the
// member's avatar and turn the server's answers into member_info. It tells
// the screens what happened through one notice callback.
//
// UI thread only. One session lives from member_init to member_uninit (the
// program's life); its hidden 1x1 window receives the keepalive timer and
// the member replies (event 1291).
#pragma once

#include "base/kx_types.h"
#include "ui/app/member/member_client.h"

enum : u32 {
    MEMBER_STATE_IDLE = 0,
    MEMBER_STATE_LOGGING_IN = 1,
    MEMBER_STATE_LOGGED_IN = 2,
    MEMBER_STATE_LOGGED_OUT = 3,
    MEMBER_STATE_ENDED = 4,
};

enum : i32 {
    MEMBER_NOTICE_LOGGED_IN = 0,
    MEMBER_NOTICE_LOGIN_FAILED = 1,
    MEMBER_NOTICE_AVATAR = 2,
    MEMBER_NOTICE_ELSEWHERE = 3,
    MEMBER_NOTICE_EXPIRED = 4,
    MEMBER_NOTICE_EXPERIENCE = 5,
};

enum : u32 {
    MEMBER_KEEPALIVE_TIMER = 1,
    MEMBER_KEEPALIVE_MS = 300000,
    MEMBER_MAX_UNANSWERED = 3,
};

#define MEMBER_KEY_NAME "ui.member.name"
#define MEMBER_KEY_PASSWORD "ui.member.password"
#define MEMBER_KEY_REMEMBER "ui.member.remember_pwd"
#define MEMBER_KEY_AUTO_LOGIN "ui.member.auto_login"

struct member_info {
    u32 is_vip;
    u64 user_id;
    char account_text[32]; // GBK
    char nickname[32];     // GBK
    char rank_name[16];    // GBK
    u16 level;
    u16 vip_grade;
    u32 experience;
    u32 next_level_experience;
    u32 global_rank;
    u32 days_to_next_level;
    char avatar_path[260]; // empty until the avatar is cached
};

typedef void (*member_notice_fn)(i32 kind, i32 code);

// avatar_dir: at most 62 characters; a separator is appended and the folder
// made. 0, or 1624 / -101 when the session cannot be set up.
i32 member_init(member_notice_fn notice, const char *avatar_dir, u32 dir_len);
// Stops the timer and destroys the hidden window; replies still in flight
// are dropped.
void member_uninit();

// name: GBK; password: plain (password_is_hash 0) or the 32-digit stored
// hash. 0 when the login was sent; -106 in a state other than idle, logged
// out or ended; -104 when member login is off (no main server or no valid
// key in the settings); the sending error otherwise (the state stays).
i32 member_login(const char *name, const char *password, i32 password_is_hash);
i32 member_logout();
// Only while logged in (-106), with a 40-hexadecimal-digit identifier (1624
// otherwise); the address is sent without a "user:password@" part.
i32 member_report_download(u64 file_size, const char *identifier, const char *text, u32 text_len);
i32 member_get_info(member_info *out);
i32 member_get_avatar_path(char *buffer, u32 size);
i32 member_is_logged_in();
i32 member_is_logging_in();
u32 member_state();
// Avatar downloads that have ended, whatever their outcome.
u32 member_avatar_replies();
// Keepalives sent and not answered yet.
u32 member_keepalives_unanswered();
// Why member login is off (MEMBER_ERR_OFF), or 0.
i32 member_config_error();
void member_auto_login();

// GBK text for a code.
const char *member_error_text(i32 code);
// GBK rank name of a level ("" below 1).
const char *member_rank_name(u32 level);
u32 member_level_threshold(u32 index);
u32 member_days_to_next_level(u32 experience, u32 vip_grade);

// A UTF-8 text of the program's as GBK (kept for the program's life).
const char *member_gbk(const char *utf8);

// The address without its "user:password@" part (written into out).
void member_strip_userinfo(const char *url, u32 len, char *out, u32 size, u32 *out_len);
