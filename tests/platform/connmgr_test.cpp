/*
 * Exercises the connection manager interface against two backends: "host", which offers a single
 * destination named Internet, and "scripted", where the test supplies the destinations, the
 * statuses and the failures. A test selects the backend first and then follows a client's path:
 * find a destination, establish a connection to its GUID, query it and release it. The backend
 * choice and the host connection type outlive a test, so the fixture puts both back. Small helpers
 * build the request, read the detailed records and write the XML query for an access point name.
 */
#include "platform/connmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Connmgr : public ::testing::Test {
  protected:
    // Both settings belong to the process, not to the fixture: a word such as 0x10002 left behind
    // by one test would turn the next test's host connection into a cellular one.
    void TearDown() override {
        connmgr_host_set_connection_type(0x80000);
        connmgr_use_backend("host");
    }
};

// EXPECT records a failure but does not stop the test, so a caller that cannot go on without a
// connection has to assert that the handle is nonzero.
connmgr_handle establish_to(const connmgr_guid &guid) {
    connmgr_conn_info info{};
    info.params = CONNMGR_PARAM_DEST_GUID;
    info.flags = CONNMGR_PROXY_HTTP | CONNMGR_PROXY_WAP;
    info.priority = CONNMGR_PRIORITY_USER_INTERACTIVE;
    info.destination = guid;
    connmgr_handle h = 0;
    EXPECT_EQ(connmgr_establish(&info, &h), CONNMGR_OK);
    return h;
}

// Reads the records in two calls: the first passes no buffer and is expected to fail while storing
// the needed size in bytes, the second fills the vector. For one record the size is
// sizeof(connmgr_detailed_status) and the division gives 1.
std::vector<connmgr_detailed_status> detailed() {
    std::uint32_t size = 0;
    EXPECT_EQ(connmgr_query_detailed_status(nullptr, &size), CONNMGR_ERR_INSUFFICIENT_BUFFER);
    std::vector<connmgr_detailed_status> recs(size / sizeof(connmgr_detailed_status));
    EXPECT_EQ(connmgr_query_detailed_status(recs.data(), &size), CONNMGR_OK);
    // The second call updates size as well, so the vector is cut to what was really written.
    recs.resize(size / sizeof(connmgr_detailed_status));
    return recs;
}

// The name goes into the type attribute unchanged, so the caller must escape it. The test of
// malformed names relies on this to send raw quotes and brackets.
std::string apn_query(const std::string &escaped_name) {
    return "<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\"><characteristic type=\"" +
           escaped_name +
           "\"><characteristic type=\"DevSpecificCellular\"><parm-query "
           "name=\"GPRSInfoAccessPointName\"/></characteristic></characteristic></"
           "characteristic></wap-provisioningdoc>";
}

TEST_F(Connmgr, HostOffersOneDestinationThatConnectsAtOnceAndIsNotCellular) {
    ASSERT_EQ(connmgr_use_backend("host"), CONNMGR_OK);
    EXPECT_EQ(connmgr_api_ready(2000), 1);
    connmgr_destination d{};
    ASSERT_EQ(connmgr_enum_destinations(0, &d), CONNMGR_OK);
    EXPECT_STREQ(d.description, "Internet");
    EXPECT_TRUE(connmgr_guid_equal(d.guid, CONNMGR_GUID_HOST));
    EXPECT_EQ(connmgr_enum_destinations(1, &d), CONNMGR_ERR_NO_MORE_ITEMS);

    connmgr_guid g{};
    // Starts at 99 so that the 0 expected below must have been written by the call.
    std::uint32_t index = 99;
    ASSERT_EQ(connmgr_map_url("", &g, &index), CONNMGR_OK);
    EXPECT_EQ(index, 0u);

    connmgr_handle h = establish_to(CONNMGR_GUID_HOST);
    ASSERT_NE(h, 0u);
    std::uint32_t status = 0;
    ASSERT_EQ(connmgr_status(h, &status), CONNMGR_OK);
    EXPECT_EQ(status, CONNMGR_STATUS_CONNECTED);

    auto recs = detailed();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, CONNMGR_TYPE_NIC);
    EXPECT_EQ(recs[0].status, CONNMGR_STATUS_CONNECTED);

    char out[512];
    // The destination exists, but as a NIC it has no access point name to report; the same query
    // succeeds in the next test, where the type is cellular.
    EXPECT_EQ(connmgr_process_config_xml(apn_query("Internet").c_str(), CONNMGR_CONFIG_PROCESS, out,
                                         sizeof out),
              CONNMGR_ERR_NOT_FOUND);
    EXPECT_EQ(connmgr_release(h, 0), CONNMGR_OK);
    EXPECT_EQ(connmgr_status(h, &status), CONNMGR_ERR_INVALID_ARG);
    // An unknown destination cannot be requested.
    connmgr_conn_info info{};
    info.params = CONNMGR_PARAM_DEST_GUID;
    info.destination = CONNMGR_GUID_WAP;
    // h still holds the released handle here, so the zero checked next shows that a failed
    // establish clears its output.
    EXPECT_EQ(connmgr_establish(&info, &h), CONNMGR_ERR_NOT_FOUND);
    EXPECT_EQ(h, 0u);
}

TEST_F(Connmgr, HostNamedTypeBecomesACellularConnectionWithTheMatchingName) {
    // In these words the upper half picks the kind of name (2 for NET, 1 for WAP) and the lower
    // half the family (1 for CM, 2 for CU and UNI): 0x10002 is therefore UNIWAP.
    const struct {
        std::uint32_t word;
        const char *apn;
    } cases[] = {{0x20001, "CMNET"}, {0x10001, "CMWAP"}, {0x20002, "CUINET"}, {0x10002, "UNIWAP"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.apn);
        ASSERT_EQ(connmgr_host_set_connection_type(c.word), CONNMGR_OK);
        ASSERT_EQ(connmgr_use_backend("host"), CONNMGR_OK);
        connmgr_handle h = establish_to(CONNMGR_GUID_HOST);
        auto recs = detailed();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].type, CONNMGR_TYPE_CELLULAR);
        EXPECT_STREQ(recs[0].description, "Internet");
        char out[512];
        ASSERT_EQ(connmgr_process_config_xml(apn_query("Internet").c_str(), CONNMGR_CONFIG_PROCESS,
                                             out, sizeof out),
                  CONNMGR_OK);
        EXPECT_NE(std::string(out).find(std::string("value=\"") + c.apn + "\""), std::string::npos)
            << out;
        connmgr_release(h, 0);
    }
    // Near misses of the table: 0x10000 has a known upper half but nothing in the lower one, and
    // 0x20003 has a lower half of 3 where the table knows 1 and 2.
    for (std::uint32_t bad : {0u, 0x10000u, 0x40000u, 0x20003u})
        EXPECT_EQ(connmgr_host_set_connection_type(bad), CONNMGR_ERR_INVALID_ARG) << bad;
    EXPECT_EQ(connmgr_use_backend("other"), CONNMGR_ERR_INVALID_ARG);
}

TEST_F(Connmgr, ScriptedStatusesStepPerQueryAndTheLastRepeats) {
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    // CONNMGR_STATUS_QUERY_FAILS is a step of the script, not a status the client gets to see: the
    // query that reaches it returns CONNMGR_ERR_FAILED.
    const std::uint32_t seq[] = {CONNMGR_STATUS_WAITING, CONNMGR_STATUS_QUERY_FAILS,
                                 CONNMGR_STATUS_WAITING_FOR_PATH, CONNMGR_STATUS_CONNECTED};
    connmgr_script_destination d{"GPRS", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cmnet", seq,
                                 4};
    // The 0 is also the index by which connmgr_script_set_statuses addresses this destination
    // below.
    ASSERT_EQ(connmgr_script_add(&d), 0);
    connmgr_handle h = establish_to(CONNMGR_GUID_INTERNET);
    ASSERT_NE(h, 0u);

    // One row per query: the four scripted steps, then a fifth query that finds the sequence used
    // up and gets the last status again.
    const struct {
        int32_t rc;
        std::uint32_t status;
    } want[] = {{CONNMGR_OK, CONNMGR_STATUS_WAITING},
                {CONNMGR_ERR_FAILED, 0},
                {CONNMGR_OK, CONNMGR_STATUS_WAITING_FOR_PATH},
                {CONNMGR_OK, CONNMGR_STATUS_CONNECTED},
                {CONNMGR_OK, CONNMGR_STATUS_CONNECTED}};
    for (const auto &w : want) {
        std::uint32_t status = 0;
        EXPECT_EQ(connmgr_status(h, &status), w.rc);
        // The status is compared only after a successful query; the 0 in the failing row is a
        // filler.
        if (w.rc == CONNMGR_OK) {
            EXPECT_EQ(status, w.status);
        }
    }
    // A new sequence starts over at the next query, on the live connection too.
    const std::uint32_t drop[] = {CONNMGR_STATUS_DISCONNECTED};
    ASSERT_EQ(connmgr_script_set_statuses(0, drop, 1), CONNMGR_OK);
    std::uint32_t status = 0;
    EXPECT_EQ(connmgr_status(h, &status), CONNMGR_OK);
    EXPECT_EQ(status, CONNMGR_STATUS_DISCONNECTED);

    connmgr_script_counts n = connmgr_script_get_counts();
    EXPECT_EQ(n.establish, 1u);
    // Five queries in the loop and one after the new sequence; the query scripted to fail is
    // counted too.
    EXPECT_EQ(n.status, 6u);
    // A DISCONNECTED status does not end the connection: it counts as live until its handle is
    // released.
    EXPECT_EQ(connmgr_script_live_connections(), 1u);
    EXPECT_EQ(connmgr_release(h, 0), CONNMGR_OK);
    EXPECT_EQ(connmgr_script_get_counts().release, 1u);
    EXPECT_EQ(connmgr_script_live_connections(), 0u);
}

TEST_F(Connmgr, ScriptedSwitchesMakeTheirCallsFail) {
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    connmgr_script_destination d{"GPRS",  CONNMGR_GUID_WAP, CONNMGR_TYPE_CELLULAR,
                                 nullptr, nullptr,          0};
    ASSERT_EQ(connmgr_script_add(&d), 0);
    connmgr_guid g{};
    std::uint32_t index = 0;
    EXPECT_EQ(connmgr_map_url("http://x/", &g, &index), CONNMGR_OK);
    // The same URL was mapped just before, so the failure can only come from the switch.
    connmgr_script_set_map_url(-1);
    EXPECT_NE(connmgr_map_url("http://x/", &g, &index), CONNMGR_OK);
    connmgr_script_set_api_ready(false);
    EXPECT_EQ(connmgr_api_ready(2000), 0);

    connmgr_script_set_establish_fails(true);
    connmgr_conn_info info{};
    info.params = CONNMGR_PARAM_DEST_GUID;
    info.destination = CONNMGR_GUID_WAP;
    // A nonzero start value, so that the zero expected after the failed call proves that the
    // output was cleared.
    connmgr_handle h = 7;
    EXPECT_NE(connmgr_establish(&info, &h), CONNMGR_OK);
    EXPECT_EQ(h, 0u);
    connmgr_script_set_establish_fails(false);
    h = establish_to(CONNMGR_GUID_WAP);

    // With this switch on, even the size probe answers CONNMGR_ERR_FAILED instead of the usual
    // CONNMGR_ERR_INSUFFICIENT_BUFFER.
    connmgr_script_set_detailed_status_fails(true);
    std::uint32_t size = 0;
    EXPECT_EQ(connmgr_query_detailed_status(nullptr, &size), CONNMGR_ERR_FAILED);
    connmgr_script_set_detailed_status_fails(false);
    EXPECT_EQ(detailed().size(), 1u);

    // The host backend is not scriptable.
    connmgr_use_backend("host");
    EXPECT_EQ(connmgr_script_add(&d), -1);
}

TEST_F(Connmgr, ConfigQueryReadsEscapedNamesAndRefusesMalformedOnes) {
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    // The description contains all the characters that the query below escapes, and the access
    // point name an ampersand, so both directions are covered: the query is unescaped before the
    // names are compared, and the reply is escaped again. No connection is established, since the
    // lookup needs only the destination.
    connmgr_script_destination d{
        "Work & \"Home\" <1>", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cm&wap", nullptr, 0};
    ASSERT_EQ(connmgr_script_add(&d), 0);
    char out[512];
    ASSERT_EQ(connmgr_process_config_xml(apn_query("Work &amp; &quot;Home&quot; &lt;1&gt;").c_str(),
                                         CONNMGR_CONFIG_PROCESS, out, sizeof out),
              CONNMGR_OK);
    EXPECT_NE(std::string(out).find("value=\"cm&amp;wap\""), std::string::npos) << out;

    // In order: nothing escaped, only the quotes left raw, only the angle brackets left raw, and
    // an entity that is not accepted.
    const char *malformed[] = {"Work & \"Home\" <1>", "Work &amp; \"Home\" &lt;1&gt;",
                               "Work &amp; &quot;Home&quot; <1>", "Work &nbsp;"};
    for (const char *name : malformed)
        EXPECT_EQ(connmgr_process_config_xml(apn_query(name).c_str(), CONNMGR_CONFIG_PROCESS, out,
                                             sizeof out),
                  CONNMGR_ERR_INVALID_ARG)
            << name;
    EXPECT_EQ(connmgr_process_config_xml(apn_query("Other").c_str(), CONNMGR_CONFIG_PROCESS, out,
                                         sizeof out),
              CONNMGR_ERR_NOT_FOUND);
    // The same query succeeded above; only the 40 bytes of room make it fail.
    EXPECT_EQ(connmgr_process_config_xml(apn_query("Work &amp; &quot;Home&quot; &lt;1&gt;").c_str(),
                                         CONNMGR_CONFIG_PROCESS, out, 40),
              CONNMGR_ERR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(connmgr_process_config_xml("<wap-provisioningdoc/>", CONNMGR_CONFIG_PROCESS, out,
                                         sizeof out),
              CONNMGR_ERR_INVALID_ARG);
    // Calls count whatever their result: one success, four malformed names, one unknown name, one
    // short buffer and one document without a query.
    EXPECT_EQ(connmgr_script_get_counts().config_queries, 8u);
}

} // namespace
