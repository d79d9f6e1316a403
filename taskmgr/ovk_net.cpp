/*
 * Brings up, watches and drops one data connection through the platform's connection manager. A
 * connect call picks a destination, requests the connection and sets the shared state to
 * connecting; the outcome comes later, when a poll reads the status and calls the callback kept
 * from that call. State, connection type and handle are held by the kx_net functions, while the
 * destination index, callback and wait count are kept here. Once connected, the type is worked out
 * from the access point name of the live cellular connection, or else from the destination's GUID.
 */
#include "taskmgr/ovk_net.h"

#include "base/kx_net.h"
#include "base/kx_str.h"
#include "platform/connmgr.h"

#include <string>
#include <vector>

namespace {

// Task-manager thread only.
i32 g_access_point = -1;
ovk_gprs_callback g_callback = nullptr;
// Undecided ticks in the current attempt; a wait for a path sets it back to 0, so that waiting
// does not use up the limit.
u32 g_wait_count = 0;
std::string g_default_url;

// Escapes the five XML special characters, because the text goes inside a quoted attribute: A&B
// becomes A&amp;B. Unescaped, a quote in a connection's name would end the attribute early.
void append_escaped(std::string &out, const char *text) {
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(*p);
        }
    }
}

// Matches without regard to case; a name not listed counts as CMNET.
u32 word_for_apn(const char *apn) {
    if (kx_stricmp(apn, "CMNET") == 0) return KX_NET_TYPE_CMNET;
    if (kx_stricmp(apn, "CMWAP") == 0) return KX_NET_TYPE_CMWAP;
    if (kx_stricmp(apn, "CUINET") == 0) return KX_NET_TYPE_CUINET;
    if (kx_stricmp(apn, "UNIWAP") == 0) return KX_NET_TYPE_UNIWAP;
    return KX_NET_TYPE_CMNET;
}

// Ends the attempt and reports it. Task-manager thread.
void end_attempt(i32 result, u32 type) {
    g_wait_count = 0;
    kx_net_set_state(KX_NET_STATE_IDLE);
    // A failed attempt never reports 0, which means connected: the platform's
    // status 0 (unknown) is reported as -1.
    if (result == 0) result = -1;
    // Called last, with the state already idle, so the callback may itself start a new attempt.
    // The connection handle is still held here; the next establish or disconnect releases it.
    if (g_callback) g_callback(g_access_point, result, type);
}

// The stored handle is cleared before the release, so a second call finds 0 and does nothing.
void release_held() {
    u32 handle = kx_net_get_connection_handle();
    if (handle == 0) return;
    kx_net_set_connection_handle(0);
    connmgr_release(handle, 0);
}

} // namespace

i32 ovk_gprs_get_state() {
    return kx_net_get_state();
}

i32 ovk_gprs_get_access_point() {
    return g_access_point;
}

void ovk_gprs_set_default_url(const char *url) {
    g_default_url = url ? url : "";
}

// Returns the index of the destination that serves the default URL, or -1. The index from the
// mapping is accepted only if the entry there carries the same GUID.
i32 ovk_gprs_map_url() {
    connmgr_guid guid{};
    u32 index = 0;
    if (connmgr_map_url(g_default_url.c_str(), &guid, &index) != CONNMGR_OK) return -1;
    connmgr_destination d{};
    if (connmgr_enum_destinations(index, &d) == CONNMGR_OK && connmgr_guid_equal(d.guid, guid))
        return static_cast<i32>(index);
    // The index did not name that destination: look for it from the start.
    for (u32 i = 0;; ++i) {
        if (connmgr_enum_destinations(i, &d) != CONNMGR_OK) return -1;
        if (connmgr_guid_equal(d.guid, guid)) return static_cast<i32>(i);
        // The largest index that fits the signed result; one more would turn negative and look
        // like a failure.
        if (i == 0x7FFFFFFF) return -1;
    }
}

// Returns 1 when the request was made and 0 on failure, unlike its neighbours, where 0 is success.
// The old handle is released first, even when the index is then refused.
i32 ovk_gprs_establish(i32 index) {
    release_held();
    if (index < 0) return 0;
    connmgr_destination d{};
    if (connmgr_enum_destinations(static_cast<u32>(index), &d) != CONNMGR_OK) return 0;
    connmgr_conn_info info{};
    info.params = CONNMGR_PARAM_DEST_GUID;
    info.flags =
        CONNMGR_PROXY_HTTP | CONNMGR_PROXY_WAP | CONNMGR_PROXY_SOCKS4 | CONNMGR_PROXY_SOCKS5;
    info.priority = CONNMGR_PRIORITY_USER_INTERACTIVE;
    info.exclusive = 0;
    info.disabled = 0;
    info.destination = d.guid;
    connmgr_handle handle = 0;
    if (connmgr_establish(&info, &handle) != CONNMGR_OK || handle == 0) {
        kx_net_set_connection_handle(0);
        return 0;
    }
    kx_net_set_connection_handle(handle);
    return 1;
}

// Returning 0 means only that the attempt has begun; the callback reports its end. An access point
// of -1 selects the destination by the default URL, and anything but the idle state is refused.
i32 ovk_gprs_connect(i32 access_point, ovk_gprs_callback cb) {
    if (kx_net_get_state() != KX_NET_STATE_IDLE) return -1;
    if (access_point < -1) return -1;
    if (connmgr_api_ready(OVK_GPRS_READY_WAIT_MS) != 1) return -1;
    i32 index = access_point == -1 ? ovk_gprs_map_url() : access_point;
    if (index < 0) return -1;
    if (!ovk_gprs_establish(index)) return -1;
    g_access_point = index;
    g_callback = cb;
    g_wait_count = 0;
    kx_net_set_connection_type(0);
    kx_net_set_state(KX_NET_STATE_CONNECTING);
    return 0;
}

namespace {

// One look at the attempt in progress. An undecided status counts towards the
// attempt's limit only when count_undecided is set (the tick's polls): an
// extra early look never shortens the time an attempt is given.
i32 poll_attempt(bool count_undecided) {
    // Only an attempt in progress is polled: a connection already reported is
    // not reported again.
    if (kx_net_get_state() != KX_NET_STATE_CONNECTING) return 0;
    u32 status = 0xFFFFFFFF; // stays so when the status cannot be read
    if (kx_connmgr_is_connected(&status)) {
        g_wait_count = 0;
        u32 type = ovk_gprs_connection_type(g_access_point);
        // The word first: a reader that sees state 2 sees this connection's word.
        kx_net_set_connection_type(type);
        kx_net_set_state(KX_NET_STATE_CONNECTED);
        if (g_callback) g_callback(g_access_point, 0, type);
        return 0;
    }
    switch (status) {
    case CONNMGR_STATUS_CANCELLED:
        end_attempt(OVK_GPRS_CANCELLED, 0);
        break;
    // These statuses end the attempt at once and reach the callback as their own number, so 0x21
    // arrives as 33.
    case 0x20:
    case 0x21:
    case 0x23:
    case 0x24:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x81:
        end_attempt(static_cast<i32>(status), 0);
        break;
    case CONNMGR_STATUS_WAITING_FOR_PATH:
        g_wait_count = 0;
        break;
    default:
        // The count is compared before it is raised: with a limit of 3, three undecided ticks pass
        // and the fourth ends the attempt. An unreadable status also lands here and is reported as
        // -1.
        if (count_undecided && g_wait_count++ >= static_cast<u32>(OVK_GPRS_MAX_WAITS))
            end_attempt(static_cast<i32>(status), 0);
        break;
    }
    return 0;
}

} // namespace

i32 ovk_gprs_poll() {
    return poll_attempt(true);
}

i32 ovk_gprs_poll_early() {
    return poll_attempt(false);
}

// Does not call the callback. With the state idle, later polls return without looking at the
// status.
i32 ovk_gprs_disconnect() {
    kx_net_set_state(KX_NET_STATE_IDLE);
    kx_net_set_connection_type(0);
    release_held();
    g_access_point = -1;
    g_wait_count = 0;
    return 0;
}

// Asks the configuration for the entry named by description and copies the first quoted text after
// "value=" in the answer. Once the arguments pass, apn is emptied, so a later failure leaves an
// empty string.
i32 ovk_gprs_get_apn(const char *description, char *apn, u32 size) {
    if (!description || !description[0] || !apn || size == 0) return -1;
    apn[0] = '\0';
    std::string query = "<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\">"
                        "<characteristic type=\"";
    append_escaped(query, description);
    query += "\"><characteristic type=\"DevSpecificCellular\">"
             "<parm-query name=\"GPRSInfoAccessPointName\"/>"
             "</characteristic></characteristic></characteristic></wap-provisioningdoc>";
    std::vector<char> answer(query.size() + 1024);
    if (connmgr_process_config_xml(query.c_str(), CONNMGR_CONFIG_PROCESS, answer.data(),
                                   static_cast<u32>(answer.size())) != CONNMGR_OK)
        return -1;
    // Ends the buffer so that the searches below stay inside it.
    answer.back() = '\0';
    const char *v = kx_strstr(answer.data(), "value=", 0);
    if (!v) return -1;
    const char *open = kx_strchr(v, '"', 0);
    if (!open) return -1;
    const char *start = open + 1;
    const char *close = kx_strchr(start, '"', 0);
    if (!close) return -1;
    u32 len = static_cast<u32>(close - start);
    if (len > static_cast<u32>(OVK_GPRS_APN_MAX)) len = OVK_GPRS_APN_MAX;
    // Leaves room for the NUL: with size 4, CMNET is cut to CMN.
    if (len > size - 1) len = size - 1;
    kx_memcpy(apn, start, len);
    apn[len] = '\0';
    return 0;
}

// The first query passes no buffer and is expected to fail with the size needed; the second fills
// the records.
u32 ovk_gprs_connection_type(i32 index) {
    u32 type = 0;
    u32 size = 0;
    if (connmgr_query_detailed_status(nullptr, &size) == CONNMGR_ERR_INSUFFICIENT_BUFFER &&
        size >= sizeof(connmgr_detailed_status)) {
        std::vector<connmgr_detailed_status> recs(size / sizeof(connmgr_detailed_status));
        size = static_cast<u32>(recs.size() * sizeof(connmgr_detailed_status));
        if (connmgr_query_detailed_status(recs.data(), &size) == CONNMGR_OK) {
            // The second query may return fewer records than there was room for; the rest are
            // dropped.
            recs.resize(size / sizeof(connmgr_detailed_status));
            const u32 wanted = CONNMGR_DSP_TYPE | CONNMGR_DSP_DESCRIPTION | CONNMGR_DSP_STATUS;
            for (auto &r : recs) {
                if (!(r.params & wanted)) continue;
                if (r.type != CONNMGR_TYPE_CELLULAR || r.status != CONNMGR_STATUS_CONNECTED)
                    continue;
                if (!(r.params & CONNMGR_DSP_DESCRIPTION)) continue;
                r.description[CONNMGR_DESCRIPTION_MAX - 1] = '\0';
                if (!r.description[0]) continue;
                char apn[OVK_GPRS_APN_MAX + 1];
                if (ovk_gprs_get_apn(r.description, apn, sizeof apn) == 0)
                    type = word_for_apn(apn); // a later connection overrides
            }
        }
    }
    // No cellular connection gave a name, so the destination's GUID decides; an index that cannot
    // be read gives 0.
    if (type) return type;
    connmgr_destination d{};
    if (index < 0 || connmgr_enum_destinations(static_cast<u32>(index), &d) != CONNMGR_OK) return 0;
    if (connmgr_guid_equal(d.guid, CONNMGR_GUID_INTERNET)) return KX_NET_TYPE_CMNET;
    if (connmgr_guid_equal(d.guid, CONNMGR_GUID_WAP)) return KX_NET_TYPE_CMWAP;
    return KX_NET_TYPE_NOT_CELLULAR;
}
