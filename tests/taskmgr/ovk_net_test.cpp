/*
 * Drives the GPRS connection code through a scripted connection manager, where a test decides
 * which statuses the polls will see. A test adds destinations, calls ovk_gprs_connect with
 * on_result as the callback and then polls; nothing moves forward without a poll. Outcomes are
 * gathered in g_reports and compared with the state, the connection word that kx_net hands out and
 * the script's call counts. The connection state and the chosen backend outlive a single test, so
 * the fixture resets them before and after. The last test runs the same path on the host backend.
 */
#include "taskmgr/ovk_net.h"

#include "base/kx_net.h"
#include "platform/connmgr.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One callback call. On success result is 0 and type holds the connection word; on failure result
// is non-zero and type is 0.
struct report {
    i32 access_point;
    i32 result;
    u32 type;
    bool operator==(const report &o) const {
        return access_point == o.access_point && result == o.result && type == o.type;
    }
};

// Filled by on_result and emptied between cases, so its size tells how often the callback has run
// since the last clear.
std::vector<report> g_reports;

void on_result(i32 access_point, i32 result, u32 type) {
    g_reports.push_back({access_point, result, type});
}

// Lets gtest print a readable report when a comparison fails. The stream is set back to decimal,
// or later numbers in the same message would come out in hex.
std::ostream &operator<<(std::ostream &os, const report &r) {
    return os << "(" << r.access_point << ", " << r.result << ", 0x" << std::hex << r.type
              << std::dec << ")";
}

// Matches none of the named destinations, so in the type test only the access point name or the
// connection type can decide the word.
const connmgr_guid kOtherGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class OvkNet : public ::testing::Test {
  protected:
    // Loops also call this directly to start each case afresh: choosing the scripted backend again
    // empties the destination list, which is why the next add is expected to return index 0. A
    // request still held is dropped before the backend changes.
    void SetUp() override {
        g_reports.clear();
        ovk_gprs_disconnect();
        ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    }
    // The default URL, the host connection type and the backend are global settings, so they are
    // put back here to keep them from leaking into later tests.
    void TearDown() override {
        ovk_gprs_disconnect();
        ovk_gprs_set_default_url(nullptr);
        connmgr_host_set_connection_type(0x80000);
        connmgr_use_backend("host");
    }
    // Returns the index of the new destination, which is the number ovk_gprs_connect takes. With
    // no statuses given, the destination is connected at the first poll.
    static i32 add(const char *description, const connmgr_guid &guid, const char *apn,
                   std::vector<u32> statuses = {}, u32 type = CONNMGR_TYPE_CELLULAR) {
        // d points into statuses, a parameter that is gone once add returns, so the script must
        // not depend on that pointer after connmgr_script_add is done.
        connmgr_script_destination d{
            description, guid, type, apn, statuses.data(), static_cast<u32>(statuses.size())};
        return connmgr_script_add(&d);
    }
    static void poll(int times) {
        for (int i = 0; i < times; ++i)
            ovk_gprs_poll();
    }
};

TEST_F(OvkNet, CellularWapConnectionIsReportedOnceWithItsWord) {
    ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmwap",
                  {CONNMGR_STATUS_WAITING, CONNMGR_STATUS_WAITING, CONNMGR_STATUS_CONNECTED}),
              0);
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTING);
    EXPECT_EQ(ovk_gprs_get_access_point(), 0);
    // The script gives two waiting statuses and then connected, so polls 1 and 2 stay silent.
    poll(2);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(kx_net_is_connected(), 0);
    // Poll 3 reports the connection. Polls 4 to 7 must add nothing, which the report count of 1
    // proves.
    poll(5);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], (report{0, 0, KX_NET_TYPE_CMWAP}));
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTED);
    EXPECT_EQ(kx_net_get_connection_type(), KX_NET_TYPE_CMWAP);
    EXPECT_EQ(kx_net_is_connected(), 1);
    EXPECT_EQ(connmgr_script_get_counts().establish, 1u);
}

TEST_F(OvkNet, TwentyUndecidedPollsKeepConnectingAndTheNextEndsTheAttempt) {
    const struct {
        u32 status;
        i32 result;
    } cases[] = {{CONNMGR_STATUS_WAITING, CONNMGR_STATUS_WAITING},
                 // Status 0 would read as "connected" to the caller: a failure
                 // with no status to tell is -1.
                 {CONNMGR_STATUS_UNKNOWN, -1},
                 {CONNMGR_STATUS_QUERY_FAILS, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        SetUp();
        ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmnet", {c.status}), 0);
        ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
        // The script holds a single status that repeats, so polls 1 to 20 all see it and the
        // attempt is still open. Poll 21 is the one that gives up.
        poll(20);
        EXPECT_TRUE(g_reports.empty());
        EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTING);
        poll(1);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0], (report{0, c.result, 0}));
        EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_IDLE);
        poll(3); // an ended attempt is not polled again
        EXPECT_EQ(g_reports.size(), 1u);
    }
}

TEST_F(OvkNet, WaitingForAPathRestartsTheCount) {
    // 19 waiting polls, then the wait for a path as poll 20, which sets the count back. Polls 21
    // to 40 are the 20 tolerated ones, and poll 41 ends the attempt. Without the restart it would
    // have ended by poll 21.
    std::vector<u32> seq(19, CONNMGR_STATUS_WAITING);
    seq.push_back(CONNMGR_STATUS_WAITING_FOR_PATH);
    seq.push_back(CONNMGR_STATUS_WAITING);
    ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmnet", seq), 0);
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    poll(40);
    EXPECT_TRUE(g_reports.empty());
    poll(1);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].result, static_cast<i32>(CONNMGR_STATUS_WAITING));
}

TEST_F(OvkNet, FinalStatusesEndTheAttemptAtOnce) {
    // These statuses do not use up the allowance of undecided polls. Each is handed to the
    // callback unchanged, except 0x22, which is reported as OVK_GPRS_CANCELLED.
    const struct {
        u32 status;
        i32 result;
    } cases[] = {{0x22, OVK_GPRS_CANCELLED},
                 {0x20, 0x20},
                 {0x21, 0x21},
                 {0x23, 0x23},
                 {0x24, 0x24},
                 {0x29, 0x29},
                 {0x2A, 0x2A},
                 {0x2B, 0x2B},
                 {0x81, 0x81}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        SetUp();
        ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmnet", {CONNMGR_STATUS_WAITING, c.status}),
                  0);
        ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
        poll(2);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0], (report{0, c.result, 0}));
        EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_IDLE);
        EXPECT_EQ(kx_net_get_connection_type(), 0u);
    }
}

TEST_F(OvkNet, ConnectRefusals) {
    ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmnet", {CONNMGR_STATUS_WAITING}), 0);

    // While connecting and while connected: -1, nothing requested, nothing changed.
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    EXPECT_EQ(ovk_gprs_connect(0, on_result), -1);
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTING);
    EXPECT_EQ(connmgr_script_get_counts().establish, 1u);
    // An empty status list makes destination 0 connect at the next poll, which moves the open
    // attempt on to the connected state.
    connmgr_script_set_statuses(0, nullptr, 0);
    poll(1);
    ASSERT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTED);
    // Asking for the default destination with -1 is refused as well while a connection stands, and
    // the establish count stays at 1.
    EXPECT_EQ(ovk_gprs_connect(-1, on_result), -1);
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_CONNECTED);
    EXPECT_EQ(connmgr_script_get_counts().establish, 1u);
    ovk_gprs_disconnect();

    // Every case starts idle with one destination in the list, so only index 0 exists: a mapped
    // index of 5 and a direct index of 3 both lie past the end.
    const struct {
        const char *what;
        i32 access_point;
        void (*arrange)();
    } cases[] = {
        {"not ready", 0, [] { connmgr_script_set_api_ready(false); }},
        {"no mapped destination", -1, [] { connmgr_script_set_map_url(-1); }},
        {"mapped past the list", -1, [] { connmgr_script_set_map_url(5); }},
        {"no such destination", 3, [] {}},
        {"bad index", -2, [] {}},
        {"request refused", 0, [] { connmgr_script_set_establish_fails(true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(ovk_gprs_connect(c.access_point, on_result), -1);
        EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_IDLE);
        EXPECT_EQ(kx_net_get_connection_handle(), 0u);
        // All three switches are set back after each case; a setting left over would refuse the
        // next request for the wrong reason.
        connmgr_script_set_api_ready(true);
        connmgr_script_set_map_url(0);
        connmgr_script_set_establish_fails(false);
    }
    EXPECT_EQ(g_reports.size(), 1u); // only the connection made above was reported
}

TEST_F(OvkNet, DefaultDestinationIsMappedAndVerified) {
    ASSERT_EQ(add("Work", CONNMGR_GUID_CORPORATE, nullptr), 0);
    // The mapped destination is the second entry, so a connection that simply took the first one
    // would be noticed.
    ASSERT_EQ(add("WAP", CONNMGR_GUID_WAP, nullptr), 1);
    ovk_gprs_set_default_url("http://example.invalid/");
    connmgr_script_set_map_url(1);
    EXPECT_EQ(ovk_gprs_map_url(), 1);
    ASSERT_EQ(ovk_gprs_connect(-1, on_result), 0);
    poll(1);
    ASSERT_EQ(g_reports.size(), 1u);
    // The report carries the index that -1 was resolved to, not -1 itself.
    EXPECT_EQ(g_reports[0], (report{1, 0, KX_NET_TYPE_CMWAP}));
    // One mapping comes from the direct ovk_gprs_map_url call and one from ovk_gprs_connect, which
    // maps again and does not reuse the earlier answer.
    EXPECT_EQ(connmgr_script_get_counts().map_url, 2u);
}

TEST_F(OvkNet, ConnectionTypeFromTheAccessPointNameOrTheDestination) {
    // The order of precedence: a connection that is not cellular ignores the name, as the NIC
    // entry called "cmwap" shows. Otherwise the access point name decides, in any letter case, and
    // an unknown name gives CMNET even for the WAP destination. Only without a name does the
    // destination GUID count.
    const struct {
        const char *what;
        connmgr_guid guid;
        const char *apn;
        u32 type;
        u32 word;
    } cases[] = {
        {"CMNET", kOtherGuid, "CMNET", CONNMGR_TYPE_CELLULAR, KX_NET_TYPE_CMNET},
        {"cmwap lower case", kOtherGuid, "cmwap", CONNMGR_TYPE_CELLULAR, KX_NET_TYPE_CMWAP},
        {"CUINET", kOtherGuid, "CUINET", CONNMGR_TYPE_CELLULAR, KX_NET_TYPE_CUINET},
        {"UniWap", kOtherGuid, "UniWap", CONNMGR_TYPE_CELLULAR, KX_NET_TYPE_UNIWAP},
        {"unknown name", CONNMGR_GUID_WAP, "internet", CONNMGR_TYPE_CELLULAR, KX_NET_TYPE_CMNET},
        {"no name, WAP destination", CONNMGR_GUID_WAP, nullptr, CONNMGR_TYPE_CELLULAR,
         KX_NET_TYPE_CMWAP},
        {"no name, Internet destination", CONNMGR_GUID_INTERNET, nullptr, CONNMGR_TYPE_CELLULAR,
         KX_NET_TYPE_CMNET},
        {"no name, corporate", CONNMGR_GUID_CORPORATE, nullptr, CONNMGR_TYPE_CELLULAR,
         KX_NET_TYPE_NOT_CELLULAR},
        {"not cellular", kOtherGuid, "cmwap", CONNMGR_TYPE_NIC, KX_NET_TYPE_NOT_CELLULAR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(add("Entry", c.guid, c.apn, {}, c.type), 0);
        ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
        poll(1);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0], (report{0, 0, c.word}));
        EXPECT_EQ(kx_net_get_connection_type(), c.word);
        ovk_gprs_disconnect();
    }
    // Without the detailed status only the destination tells.
    SetUp();
    ASSERT_EQ(add("Entry", CONNMGR_GUID_WAP, "cmnet"), 0);
    // ovk_gprs_establish answers 1 on success, unlike ovk_gprs_connect, which answers 0.
    ASSERT_EQ(ovk_gprs_establish(0), 1);
    connmgr_script_set_detailed_status_fails(true);
    // The entry is named "cmnet" but has the WAP GUID, so CMWAP proves that the name was not used.
    EXPECT_EQ(ovk_gprs_connection_type(0), KX_NET_TYPE_CMWAP);
    // The list has one entry, so index 1 does not exist and the word is 0.
    EXPECT_EQ(ovk_gprs_connection_type(1), 0u);
}

TEST_F(OvkNet, EntryNamesWithMarkupCharactersStillFindTheirAccessPoint) {
    // An unescaped name breaks the configuration query and the WAP connection
    // would be taken for a corporate one.
    const char *names[] = {"Work & \"Home\"", "<cmwap>", "it's"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        SetUp();
        ASSERT_EQ(add(name, CONNMGR_GUID_CORPORATE, "cmwap"), 0);
        char apn[32];
        ASSERT_EQ(ovk_gprs_get_apn(name, apn, sizeof apn), 0);
        EXPECT_STREQ(apn, "cmwap");
        ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
        poll(1);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].type, KX_NET_TYPE_CMWAP);
        ovk_gprs_disconnect();
    }
    char apn[4];
    // The last pass of the loop left "it's" as the only entry. Three characters and the NUL fill
    // the 4 bytes, and a shortened name still counts as success.
    ASSERT_EQ(ovk_gprs_get_apn("it's", apn, sizeof apn), 0);
    EXPECT_STREQ(apn, "cmw"); // cut to the buffer
    EXPECT_EQ(ovk_gprs_get_apn("missing", apn, sizeof apn), -1);
    EXPECT_EQ(ovk_gprs_get_apn("", apn, sizeof apn), -1);
}

TEST_F(OvkNet, DisconnectReleasesAndANewRequestReplacesAHeldOne) {
    ASSERT_EQ(add("GPRS", CONNMGR_GUID_INTERNET, "cmnet"), 0);
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    poll(1);
    ASSERT_EQ(kx_net_get_connection_type(), KX_NET_TYPE_CMNET);
    EXPECT_EQ(ovk_gprs_disconnect(), 0);
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_IDLE);
    EXPECT_EQ(ovk_gprs_get_access_point(), -1);
    EXPECT_EQ(kx_net_get_connection_type(), 0u);
    EXPECT_EQ(kx_net_is_connected(), 0);
    EXPECT_EQ(connmgr_script_get_counts().release, 1u);
    EXPECT_EQ(connmgr_script_live_connections(), 0u);

    // A failed attempt keeps its request until the next one replaces it.
    connmgr_script_set_statuses(0, std::vector<u32>{0x21}.data(), 1);
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    poll(1);
    EXPECT_EQ(ovk_gprs_get_state(), KX_NET_STATE_IDLE);
    connmgr_script_set_statuses(0, nullptr, 0);
    ASSERT_EQ(ovk_gprs_connect(0, on_result), 0);
    // The first release came from the disconnect above, the second from dropping the failed
    // request when the new one was made. One live connection shows that the old request did not
    // linger.
    EXPECT_EQ(connmgr_script_get_counts().release, 2u);
    EXPECT_EQ(connmgr_script_live_connections(), 1u);
    poll(1);
    EXPECT_EQ(g_reports.back(), (report{0, 0, KX_NET_TYPE_CMNET}));
}

TEST_F(OvkNet, HostBackendConnectsAtOnce) {
    const struct {
        u32 named;
        u32 word;
    } cases[] = {{0x80000, KX_NET_TYPE_NOT_CELLULAR},
                 {0x10001, KX_NET_TYPE_CMWAP},
                 {0x20002, KX_NET_TYPE_CUINET}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        // Only the reports are cleared here, since SetUp would switch back to the scripted
        // backend.
        g_reports.clear();
        ASSERT_EQ(connmgr_host_set_connection_type(c.named), CONNMGR_OK);
        ASSERT_EQ(connmgr_use_backend("host"), CONNMGR_OK);
        ASSERT_EQ(ovk_gprs_connect(-1, on_result), 0);
        poll(1);
        ASSERT_EQ(g_reports.size(), 1u);
        // On the host backend the default destination resolves to index 0, and the first poll
        // already reports success.
        EXPECT_EQ(g_reports[0], (report{0, 0, c.word}));
        EXPECT_EQ(kx_net_is_connected(), 1);
        ovk_gprs_disconnect();
    }
}

} // namespace
