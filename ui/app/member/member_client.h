// The member client: the two groups of member servers (main and VIP) with the
// addresses their portals name, and the sending of each request to its
// group's current target as an HTTP POST through the task manager. Replies
// come back on the UI thread: the completion, which runs on the task
// manager's thread, only posts a record as event 1291 to the reply widget;
// the widget's handler (member_client_on_reply_event) runs the reply handler
// and frees the record and its reply buffer.
//
// UI thread only, except the completions. One client lives as long as the
// program; records in flight name it, so it is never freed while requests run.
#pragma once

#include "base/kx_types.h"
#include "ui/app/member/member_crypt.h"
#include "ui/app/member/member_proto.h"

struct widget;

enum : i32 {
    MEMBER_EV_REPLY = 1291,
};

struct member_endpoint {
    char host[128];
    u32 host_len;
    u16 port;
};

struct member_server_group {
    member_endpoint server;
    member_endpoint portal;
    u32 slot_count; // 1 while only the server's host name is known
    u32 slot_index; // slot the next request goes to
    member_addr slots[MEMBER_MAX_SLOTS + 1]; // slot 0 stands for the host name
};

struct member_client;
// status 0: `received` bytes of reply in `reply`; otherwise the exchange failed.
typedef void (*member_reply_fn)(member_client *client, i32 status, const u8 *reply, u32 received);

struct member_client {
    member_server_group main;
    member_server_group vip;
    u32 timeout_s;
    char avatar_dir[80]; // ends in a separator
    member_key key;
    i32 config_error; // 0, or why member login is off (MEMBER_ERR_OFF)
    u8 request[MEMBER_BUF_SIZE];
    // The login being made: the UTF-8 name, the password check and its blocks.
    char name[64];
    u32 name_len;
    char check[33];
    member_account account;
    // The session's identity for keepalive, report and logout.
    u64 user_id;
    char session_id[65];
    u32 session_id_len;
};

// Settings of the member servers and the key (defaults: hosts empty, which
// keeps member login off; ports 80, 80, 8001, 80; exponent "10001").
#define MEMBER_KEY_MAIN_HOST "member.main_server_host"
#define MEMBER_KEY_MAIN_PORT "member.main_server_port"
#define MEMBER_KEY_PORTAL_HOST "member.portal_server_host"
#define MEMBER_KEY_PORTAL_PORT "member.portal_server_port"
#define MEMBER_KEY_VIP_HOST "member.vip_main_server_host"
#define MEMBER_KEY_VIP_PORT "member.vip_main_server_port"
#define MEMBER_KEY_VIP_PORTAL_HOST "member.vip_portal_server_host"
#define MEMBER_KEY_VIP_PORTAL_PORT "member.vip_portal_server_port"
#define MEMBER_KEY_RSA_MODULUS "member.rsa_modulus"
#define MEMBER_KEY_RSA_EXPONENT "member.rsa_exponent"

// The settings calls, tried again while the task manager answers OVK_BUSY
// (for up to 2 s). value holds the default on entry (room for 64 bytes).
i32 member_setting_get(const char *name, char *value);
i32 member_setting_set(const char *name, const char *value);
i32 member_setting_get_bool(const char *name, int *value);
i32 member_setting_set_bool(const char *name, int value);

// 1624 for a missing client or folder or a folder length under 2. Reads the
// settings (absent keys are added with their defaults) into the groups and
// the key; a missing main host or a malformed key sets config_error.
i32 member_client_init(member_client *client, const char *avatar_dir, u32 dir_len, u32 timeout_s);
// The widget that receives event 1291, made on the UI thread (null: none).
void member_client_set_reply_target(widget *w);
// The handler of event 1291 on the reply widget.
i32 member_client_on_reply_event(widget *w, i32 event_id, void *data, i32 *handled);

// Both groups back to their host names (slot contents stay).
void member_groups_reset(member_client *client);
// The group's current target as host text and port; -103 when slot_index
// has reached slot_count.
i32 member_group_target(const member_server_group *g, char *host, u32 size, u16 *port);

// One message to "http://host:port"; 0 or the error of ovk_http_post.
i32 member_http_post(const char *host, u16 port, u32 timeout_s, const u8 *body, u32 len,
                     member_client *client, member_reply_fn handler);
// A GET of `url` into dir + name (the reply handler gets no bytes).
i32 member_http_get_file(const char *url, const char *dir, const char *name, u32 timeout_s,
                         member_client *client, member_reply_fn handler);

// Each builds its request and posts it to the group's current target: 0;
// -103 when no slot is left; -105 when the post could not be started; 1624
// for a missing client; a builder's 1424.
i32 member_send_login(member_client *c, member_reply_fn handler);
i32 member_send_user_info(member_client *c, member_reply_fn handler);
i32 member_send_vip_info(member_client *c, member_reply_fn handler);
i32 member_query_servers(member_client *c, member_reply_fn handler);
i32 member_query_vip_servers(member_client *c, member_reply_fn handler);
i32 member_send_keepalive(member_client *c, member_reply_fn handler);
i32 member_send_report(member_client *c, u64 file_size, const char *identifier, const char *text,
                       u32 text_len, member_reply_fn handler);
// Always to the main server's host name.
i32 member_send_logout(member_client *c, member_reply_fn handler);
