// Member servers, their fall-over slots and the requests' road to the UI thread.
#include "ui/app/member/member_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/kx_str.h"
#include "taskmgr/ovk_api.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"

namespace {

// The reply widget, read by the task manager's thread when it posts: its
// pointer and id are kept apart so that thread never reads the widget.
std::atomic<widget *> g_target{nullptr};
std::atomic<u32> g_target_id{0};
// The default id matches no running thread, so until member_client_set_reply_target has run,
// on_complete never takes its direct path.
std::thread::id g_ui_thread;

// One request in flight: what the completion needs to reach its handler.
struct reply_record {
    member_reply_fn handler;
    // Borrowed: record_free leaves the client alone, so the client must outlive every record that
    // names it.
    member_client *client;
    i32 status;
    // Owned by the record, MEMBER_BUF_SIZE bytes. It stays null for a download to a file.
    u8 *reply;
    u32 received;
};

// Takes a void pointer so that it can also serve as the free function of a posted event. A file
// download's null buffer needs no test, since free ignores null.
void record_free(void *data) {
    reply_record *r = static_cast<reply_record *>(data);
    if (!r) return;
    std::free(r->reply);
    std::free(r);
}

// For a record that never became an event: nothing else owns it, so it is freed right after the
// handler returns. The handler must copy whatever it wants to keep from the reply.
void run_record(reply_record *r) {
    r->handler(r->client, r->status, r->reply, r->status == 0 ? r->received : 0);
    record_free(r);
}

// Task manager's thread (or the UI thread): hands the reply to the UI thread.
void on_complete(void *user, i32 status, void *, u32 received, const ovk_http_reply_info *) {
    reply_record *r = static_cast<reply_record *>(user);
    r->status = status;
    // The count is capped at the size of the reply buffer, so a handler that trusts it cannot read
    // past the end.
    r->received = received > MEMBER_BUF_SIZE ? MEMBER_BUF_SIZE : received;
    // On the UI thread the handler runs inside this call, which can be before the function that
    // started the request has returned. Callers should have their own state in place before they
    // send.
    if (std::this_thread::get_id() == g_ui_thread && g_target.load() != nullptr) {
        run_record(r);
        return;
    }
    // Loaded once into a local, so the null test and the event use the same pointer even if the UI
    // thread changes the target meanwhile. With no target the reply is dropped and its handler
    // never runs.
    widget *target = g_target.load();
    if (target == nullptr) {
        record_free(r);
        return;
    }
    // The event is given record_free along with the record, so from here on the record goes with
    // the event. Only when no event could be made is it still freed by hand.
    ui_event *e = ui_event_create(nullptr, MEMBER_EV_REPLY, r, record_free);
    if (e == nullptr) {
        record_free(r);
        return;
    }
    e->target = target;
    e->target_id = g_target_id.load();
    ui_event_post(e); // frees the record when refused
}

// The settings calls answer OVK_BUSY while another thread's call runs (the
// task manager's loader at start-up): they are tried again for up to 2 s.
template <class Fn>
int settled(Fn fn) {
    // Starting from OVK_BUSY makes the loop call fn at least once. Any other result, success or
    // error, ends it at once; if the store stays busy through all 2000 tries, the caller gets
    // OVK_BUSY and must treat it as a failure. The calling thread sleeps meanwhile.
    int rc = OVK_BUSY;
    for (int i = 0; i < 2000 && rc == OVK_BUSY; i++) {
        rc = fn();
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rc;
}

void read_endpoint(member_endpoint *ep, const char *host_key, const char *host_default,
                   const char *port_key, int port_default) {
    char value[256] = {0};
    std::snprintf(value, sizeof value, "%s", host_default);
    // The default is written again on failure, so the result does not depend on what the failed
    // call left in the buffer.
    if (settled([&] { return ovk_get_string_setting(host_key, value); }) != 0) std::snprintf(value, sizeof value, "%s", host_default);
    value[63] = 0; // the store keeps at most 63 characters
    std::snprintf(ep->host, sizeof ep->host, "%.63s", value);
    ep->host_len = (u32)std::strlen(ep->host);
    int port = port_default;
    if (settled([&] { return ovk_get_int_setting(port_key, &port); }) != 0) port = port_default;
    // The range is tested before the cast, which would otherwise wrap: 70000 would become port
    // 4464. Zero, negative and too large values all give the default.
    ep->port = (port > 0 && port < 65536) ? (u16)port : (u16)port_default;
}

// One slot, with the index on it: the next request goes to slot 0, and raising the index once
// already exhausts the group until more slots are counted.
void group_init(member_server_group *g) {
    g->slot_count = 1;
    g->slot_index = 0;
}

// Errors from choosing the target pass through unchanged, while every failure to start the post,
// lack of memory included, becomes MEMBER_ERR_SEND.
i32 post_to_group(member_client *c, const member_server_group *g, u32 len, member_reply_fn handler) {
    char host[128];
    u16 port = 0;
    i32 err = member_group_target(g, host, sizeof host, &port);
    if (err) return err;
    if (host[0] == 0) return MEMBER_ERR_SEND;
    if (member_http_post(host, port, c->timeout_s, c->request, len, c, handler) != 0) return MEMBER_ERR_SEND;
    return 0;
}

} // namespace

i32 member_setting_get(const char *name, char *value) {
    return settled([&] { return ovk_get_string_setting(name, value); });
}
i32 member_setting_set(const char *name, const char *value) {
    return settled([&] { return ovk_set_string_setting(name, value); });
}
i32 member_setting_get_bool(const char *name, int *value) {
    return settled([&] { return ovk_get_bool_setting(name, value); });
}
i32 member_setting_set_bool(const char *name, int value) {
    return settled([&] { return ovk_set_bool_setting(name, value); });
}

i32 member_client_init(member_client *client, const char *avatar_dir, u32 dir_len, u32 timeout_s) {
    if (!client || !avatar_dir || dir_len < 2) return INVALID_ARGUMENT;
    // Clears the slots, account and session too, so this must not run on a client that is in use.
    // The zeroed slot 0 is what makes member_group_target choose the host name.
    std::memset(client, 0, sizeof *client);
    read_endpoint(&client->main.server, MEMBER_KEY_MAIN_HOST, "", MEMBER_KEY_MAIN_PORT, 80);
    read_endpoint(&client->main.portal, MEMBER_KEY_PORTAL_HOST, "", MEMBER_KEY_PORTAL_PORT, 80);
    read_endpoint(&client->vip.server, MEMBER_KEY_VIP_HOST, "", MEMBER_KEY_VIP_PORT, 8001);
    // The main portal's host is the default here, so the main portal has to be read before this
    // one.
    read_endpoint(&client->vip.portal, MEMBER_KEY_VIP_PORTAL_HOST, client->main.portal.host,
                  MEMBER_KEY_VIP_PORTAL_PORT, 80);
    group_init(&client->main);
    group_init(&client->vip);
    client->timeout_s = timeout_s;
    // At most 78 characters are kept, which leaves room for the terminator in the 80-byte field; a
    // longer folder is cut.
    u32 n = dir_len < sizeof client->avatar_dir - 2 ? dir_len : (u32)sizeof client->avatar_dir - 2;
    std::memcpy(client->avatar_dir, avatar_dir, n);
    client->avatar_dir[n] = 0;

    char modulus[256] = "", exponent[256] = "10001";
    if (settled([&] { return ovk_get_string_setting(MEMBER_KEY_RSA_MODULUS, modulus); }) != 0) modulus[0] = 0;
    if (settled([&] { return ovk_get_string_setting(MEMBER_KEY_RSA_EXPONENT, exponent); }) != 0) std::strcpy(exponent, "10001");
    // A missing host or bad key does not fail the call: it still returns 0, and the caller has to
    // look at config_error.
    client->config_error = 0;
    if (client->main.server.host_len == 0 || member_key_parse(&client->key, modulus, exponent) != 0)
        client->config_error = MEMBER_ERR_OFF;
    return 0;
}

void member_client_set_reply_target(widget *w) {
    // The calling thread is recorded as the UI thread, even when the widget is null.
    g_ui_thread = std::this_thread::get_id();
    // The id is stored before the pointer, and on_complete loads them the other way round. A
    // completion that sees the new pointer therefore cannot pair it with the previous id.
    g_target_id.store(w ? w->id : 0);
    g_target.store(w);
}

i32 member_client_on_reply_event(widget *, i32, void *data, i32 *handled) {
    if (handled) *handled = 1;
    reply_record *r = static_cast<reply_record *>(data);
    if (!r) return 0;
    // The event keeps ownership of the record and frees it after this call;
    // the handler runs on a copy whose buffer the event still frees.
    r->handler(r->client, r->status, r->reply, r->status == 0 ? r->received : 0);
    return 0;
}

void member_groups_reset(member_client *client) {
    group_init(&client->main);
    group_init(&client->vip);
}

i32 member_group_target(const member_server_group *g, char *host, u32 size, u16 *port) {
    // With 3 slots, indexes 0 to 2 are usable and 3 means that all have been used up. Host and
    // port are left unwritten in that case.
    if (g->slot_index >= g->slot_count) return MEMBER_ERR_NO_SERVER;
    const member_addr &slot = g->slots[g->slot_index];
    // Only slot 0 can stand for the host name, and only while its address is 0; otherwise the
    // slot's own address and port are used.
    if (g->slot_index == 0 && slot.ip == 0) {
        std::snprintf(host, size, "%s", g->server.host);
        *port = g->server.port;
        return 0;
    }
    if (kx_inet_ntoa(slot.ip, host, size) != 0) return MEMBER_ERR_NO_SERVER;
    *port = slot.port;
    return 0;
}

i32 member_http_post(const char *host, u16 port, u32 timeout_s, const u8 *body, u32 len,
                     member_client *client, member_reply_fn handler) {
    char url[128];
    int n = std::snprintf(url, sizeof url, "http://%s:%u", host, (unsigned)port);
    // snprintf returns the length the full text needs, so a cut URL is refused here. With a
    // five-digit port the host can have up to 114 characters.
    if (n <= 0 || n >= (int)sizeof url) return INVALID_ARGUMENT;
    reply_record *r = static_cast<reply_record *>(std::calloc(1, sizeof *r));
    u8 *reply = static_cast<u8 *>(std::malloc(MEMBER_BUF_SIZE));
    if (!r || !reply) {
        std::free(r);
        std::free(reply);
        return OUT_OF_MEMORY;
    }
    r->handler = handler;
    r->client = client;
    r->reply = reply;
    ovk_http_request req{};
    req.url = url;
    req.url_len = (u32)n;
    req.body = body;
    req.body_len = len;
    req.reply_buffer = reply;
    req.reply_buffer_size = MEMBER_BUF_SIZE;
    req.callback = on_complete;
    req.user = r;
    req.timeout_s = timeout_s;
    // Once this succeeds the record belongs to on_complete, which may already have freed it, so it
    // must not be touched again. On an error it is freed here, which relies on a refused request
    // not calling on_complete.
    int rc = ovk_http_post(&req);
    if (rc != 0) record_free(r);
    return rc;
}

i32 member_http_get_file(const char *url, const char *dir, const char *name, u32 timeout_s,
                         member_client *client, member_reply_fn handler) {
    // No reply buffer is allocated, so the handler gets a null reply pointer and should go by the
    // status, whatever the received count says.
    reply_record *r = static_cast<reply_record *>(std::calloc(1, sizeof *r));
    if (!r) return OUT_OF_MEMORY;
    r->handler = handler;
    r->client = client;
    ovk_http_request req{};
    req.url = url;
    req.url_len = (u32)std::strlen(url);
    req.to_file = 1;
    std::snprintf(req.dir, sizeof req.dir, "%s", dir);
    // Measured on the copy, not the argument, so the length still fits if the folder was cut; the
    // file name is handled the same way.
    req.dir_len = (u32)std::strlen(req.dir);
    std::snprintf(req.file_name, sizeof req.file_name, "%s", name);
    req.name_len = (u32)std::strlen(req.file_name);
    req.callback = on_complete;
    req.user = r;
    req.timeout_s = timeout_s;
    int rc = ovk_http_get(&req);
    if (rc != 0) record_free(r);
    return rc;
}

i32 member_send_login(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    // Tested before anything is built, so an exhausted group costs no encryption and leaves the
    // request buffer as it was.
    if (c->main.slot_index >= c->main.slot_count) return MEMBER_ERR_NO_SERVER;
    char encrypted[65];
    member_encrypt_password(encrypted, c->check, &c->key);
    u32 len = 0;
    i32 err = member_build_login(c->name, c->name_len, encrypted, c->check, c->request, sizeof c->request, &len);
    std::memset(encrypted, 0, sizeof encrypted);
    if (err) return err;
    return post_to_group(c, &c->main, len, handler);
}

// Identifies itself from the account of the login being made, whereas keepalive, report and logout
// use the client's own user and session ids.
i32 member_send_user_info(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    if (c->main.slot_index >= c->main.slot_count) return MEMBER_ERR_NO_SERVER;
    u32 len = 0;
    i32 err = member_build_user_info(c->account.user_id, c->account.session_id, c->account.session_id_len,
                                     c->request, sizeof c->request, &len);
    if (err) return err;
    return post_to_group(c, &c->main, len, handler);
}

i32 member_send_vip_info(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    // The VIP group has its own slot index, so it can run out or move on independently of the main
    // group.
    if (c->vip.slot_index >= c->vip.slot_count) return MEMBER_ERR_NO_SERVER;
    u32 len = 0;
    i32 err = member_build_vip_info(c->account.user_id, c->request, sizeof c->request, &len);
    if (err) return err;
    return post_to_group(c, &c->vip, len, handler);
}

namespace {
// Asks the group's portal about the group's server, named by host. The slots play no part, so this
// still works when they are used up, which is when a new list is needed.
i32 query(member_client *c, member_server_group *g, u32 kind, member_reply_fn handler) {
    u32 len = 0;
    i32 err = member_build_server_list(g->server.host, g->server.host_len, kind, c->request,
                                       sizeof c->request, &len);
    if (err) return err;
    if (g->portal.host_len == 0) return MEMBER_ERR_SEND;
    if (member_http_post(g->portal.host, g->portal.port, c->timeout_s, c->request, len, c, handler) != 0)
        return MEMBER_ERR_SEND;
    return 0;
}
} // namespace

i32 member_query_servers(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    return query(c, &c->main, MEMBER_KIND_MAIN, handler);
}

i32 member_query_vip_servers(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    return query(c, &c->vip, MEMBER_KIND_VIP, handler);
}

i32 member_send_keepalive(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    if (c->main.slot_index >= c->main.slot_count) return MEMBER_ERR_NO_SERVER;
    u32 len = 0;
    i32 err = member_build_keepalive(c->user_id, c->session_id, c->session_id_len, c->request,
                                     sizeof c->request, &len);
    if (err) return err;
    return post_to_group(c, &c->main, len, handler);
}

i32 member_send_report(member_client *c, u64 file_size, const char *identifier, const char *text,
                       u32 text_len, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    if (c->main.slot_index >= c->main.slot_count) return MEMBER_ERR_NO_SERVER;
    u32 len = 0;
    i32 err = member_build_report(c->user_id, c->session_id, c->session_id_len, file_size, identifier,
                                  text, text_len, c->request, sizeof c->request, &len);
    if (err) return err;
    return post_to_group(c, &c->main, len, handler);
}

i32 member_send_logout(member_client *c, member_reply_fn handler) {
    if (!c) return INVALID_ARGUMENT;
    // No slot test here: logout goes to the host name directly, so it can be sent even after the
    // main group has run out of slots.
    u32 len = 0;
    i32 err = member_build_logout(c->user_id, c->session_id, c->session_id_len, c->request,
                                  sizeof c->request, &len);
    if (err) return err;
    if (c->main.server.host_len == 0) return MEMBER_ERR_SEND;
    if (member_http_post(c->main.server.host, c->main.server.port, c->timeout_s, c->request, len, c,
                         handler) != 0)
        return MEMBER_ERR_SEND;
    return 0;
}
