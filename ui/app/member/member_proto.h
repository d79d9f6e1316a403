// The member servers' wire format: small binary messages carried as the
// bodies of HTTP POST requests. Every request and reply opens with an 18-byte
// head {u32 protocol 100, u32 sequence, u32 length after this field, u32 0,
// u16 0}, then a u16 command word and the command's fields; integers are
// little-endian, a string is a u32 byte count and its bytes. Builders write a
// whole request into the caller's buffer; parsers read one reply into a
// caller's record and never copy a string past its field (a longer one is
// cut: UTF-8 texts at a whole character).
//
// Pure code without state except the process-wide sequence counter, which the
// UI thread alone moves on.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    MEMBER_PROTOCOL = 100,
    MEMBER_HEAD_SIZE = 18,
    MEMBER_BUF_SIZE = 1024,
    MEMBER_TIMEOUT_S = 30,
    MEMBER_MAX_SLOTS = 16,
    MEMBER_NAME_MAX = 63,   // user name bytes sent
    MEMBER_REPORT_TEXT_MAX = 256,
    MEMBER_CLIENT_KIND = 4,
};

enum : u16 {
    MEMBER_CMD_LOGIN = 1,
    MEMBER_CMD_USER_INFO = 3,
    MEMBER_CMD_REPORT = 5,
    MEMBER_CMD_LOGOUT = 9,
    MEMBER_CMD_KEEPALIVE = 17,
    MEMBER_CMD_VIP_INFO = 19,
    MEMBER_CMD_SERVER_LIST = 23,
};

// Codes of the member client and session (server results pass through as they are).
enum : i32 {
    MEMBER_ERR_INIT = -101,
    MEMBER_ERR_NOT_LOGGED_IN = -102,
    MEMBER_ERR_NO_SERVER = -103,
    MEMBER_ERR_OFF = -104, // login is off: no server or no valid key configured
    MEMBER_ERR_SEND = -105,
    MEMBER_ERR_STATE = -106,
    MEMBER_ERR_ELSEWHERE = -107,
    MEMBER_ERR_EXPIRED = -108,
};

// Server kinds of the server-list request.
enum : u32 {
    MEMBER_KIND_MAIN = 3,
    MEMBER_KIND_VIP = 4,
};

#define MEMBER_CLIENT_VERSION "1.1.2.1"
#define MEMBER_PEER_TEXT "000000000000000V"

// What the login, user-info and VIP replies fill in turn during a login. Each
// text keeps its byte count and a NUL after it.
struct member_account {
    u64 user_id;
    char user_name[65];
    u32 user_name_len;
    u64 user_number;
    u8 name_kind; // 1: the account has a user name
    char session_id[65];
    u32 session_id_len;
    char avatar_url[129];
    u32 avatar_url_len;
    char nickname[65]; // UTF-8
    u32 nickname_len;
    u32 experience;
    u8 level;
    u32 global_rank;
    u8 vip_flag;
    u16 vip_grade;
};

// An address a portal named: IPv4 in network order and a port; 0 is empty.
struct member_addr {
    u32 ip;
    u16 port;
};

struct member_server_list {
    u32 count;
    member_addr addrs[MEMBER_MAX_SLOTS];
};

// The number the next message built will carry.
u32 member_next_sequence();

// Length of the longest prefix of at most max bytes that ends on a whole UTF-8
// character (a broken sequence counts byte by byte).
u32 member_utf8_cut(const char *text, u32 len, u32 max);

// ---- builders: 0 and *length, or 1424 when the buffer is too small ----
// Every builder takes the next sequence number, even when it then fails.

// name: UTF-8 (cut to 63 bytes at a whole character); encrypted: 64
// hexadecimal characters; check: 32 lower-case hexadecimal digits.
i32 member_build_login(const char *name, u32 name_len, const char *encrypted, const char *check,
                       u8 *buf, u32 capacity, u32 *length);
i32 member_build_user_info(u64 user_id, const char *session, u32 session_len, u8 *buf,
                           u32 capacity, u32 *length);
// identifier: exactly 40 characters; text cut to 256 bytes.
i32 member_build_report(u64 user_id, const char *session, u32 session_len, u64 file_size,
                        const char *identifier, const char *text, u32 text_len, u8 *buf,
                        u32 capacity, u32 *length);
i32 member_build_logout(u64 user_id, const char *session, u32 session_len, u8 *buf, u32 capacity,
                        u32 *length);
i32 member_build_keepalive(u64 user_id, const char *session, u32 session_len, u8 *buf,
                           u32 capacity, u32 *length);
i32 member_build_vip_info(u64 user_id, u8 *buf, u32 capacity, u32 *length);
// kind: MEMBER_KIND_MAIN or MEMBER_KIND_VIP.
i32 member_build_server_list(const char *host, u32 host_len, u32 kind, u8 *buf, u32 capacity,
                             u32 *length);

// ---- parsers: 0, the reply's nonzero result, or 1424 when it is short ----

i32 member_parse_login(const u8 *buf, u32 len, member_account *acct);
i32 member_parse_user_info(const u8 *buf, u32 len, member_account *acct);
// The result is two bytes here.
i32 member_parse_vip_info(const u8 *buf, u32 len, member_account *acct);
// *status: 1 logged in elsewhere, 2 expired, other values alive.
i32 member_parse_keepalive(const u8 *buf, u32 len, u8 *status);
i32 member_parse_report(const u8 *buf, u32 len, u32 *new_experience);
i32 member_parse_logout(const u8 *buf, u32 len);
// More than 16 addresses are taken as 16; 1924 for a text that is no IPv4 address.
i32 member_parse_server_list(const u8 *buf, u32 len, member_server_list *out);
