// Our stand-in for the phone's Connection Manager and its configuration
// service: the calls the task manager's data-connection module makes to dial,
// poll and release a data connection and to learn what kind of access point
// carries it.
//
// Two backends share one model (a list of destinations, each with what its
// connection reports):
//   "host"      the default: one destination "Internet" that connects at once
//               and reports a connection that is not cellular, or, when a
//               connection-type word was named (connmgr_host_set_connection_type),
//               a cellular connection whose access point name gives that word;
//   "scripted"  for tests: destinations, a status sequence per destination (one
//               value per status query), an access point name per destination,
//               switchable failures and counters of the calls.
//
// Every call may come from any thread; the model is guarded by one lock.
// Results are 0 for success or one of the CONNMGR_ERR_* codes.
#pragma once

#include <cstdint>

struct connmgr_guid {
    std::uint32_t d1;
    std::uint16_t d2;
    std::uint16_t d3;
    std::uint8_t d4[8];
};

// Destinations the platform publishes, and the host backend's own destination.
extern const connmgr_guid CONNMGR_GUID_INTERNET;  // {436EF144-B4FB-4863-A041-8F905A62C572}
extern const connmgr_guid CONNMGR_GUID_WAP;       // {7022E968-5A97-4051-BC1C-C578E2FBA5D9}
extern const connmgr_guid CONNMGR_GUID_CORPORATE; // {A1182988-0D73-439E-87AD-2A5B369F808B}
extern const connmgr_guid CONNMGR_GUID_HOST;      // this machine's own network

bool connmgr_guid_equal(const connmgr_guid &a, const connmgr_guid &b);

// A requested connection; 0 is none.
typedef std::uint32_t connmgr_handle;

enum : std::int32_t {
    CONNMGR_OK = 0,
    CONNMGR_ERR_FAILED = 31,
    CONNMGR_ERR_INVALID_ARG = 87,
    CONNMGR_ERR_INSUFFICIENT_BUFFER = 122,
    CONNMGR_ERR_NO_MORE_ITEMS = 259,
    CONNMGR_ERR_NOT_FOUND = 1168,
};

// Connection statuses. Anything else a connection may report counts as
// undecided for the caller.
enum : std::uint32_t {
    CONNMGR_STATUS_UNKNOWN = 0x00,
    CONNMGR_STATUS_CONNECTED = 0x10,
    CONNMGR_STATUS_DISCONNECTED = 0x20,
    CONNMGR_STATUS_FAILED = 0x21,
    CONNMGR_STATUS_CANCELLED = 0x22,
    CONNMGR_STATUS_DISABLED = 0x23,
    CONNMGR_STATUS_NO_PATH = 0x24,
    CONNMGR_STATUS_WAITING_FOR_PATH = 0x40,
    CONNMGR_STATUS_WAITING = 0x41,
    // In a script only: the status query itself fails at this step.
    CONNMGR_STATUS_QUERY_FAILS = 0xFFFFFFFF,
};

// Kinds of connection in the detailed status.
enum : std::uint32_t {
    CONNMGR_TYPE_UNKNOWN = 0,
    CONNMGR_TYPE_CELLULAR = 1,
    CONNMGR_TYPE_NIC = 2,
};

// Which fields of a detailed-status record are valid.
enum : std::uint32_t {
    CONNMGR_DSP_TYPE = 0x1,
    CONNMGR_DSP_DESCRIPTION = 0x2,
    CONNMGR_DSP_STATUS = 0x4,
    CONNMGR_DSP_DESTINATION = 0x8,
};

// Connection-request fields.
enum : std::uint32_t {
    CONNMGR_PARAM_DEST_GUID = 0x1,
    CONNMGR_PROXY_HTTP = 0x1,
    CONNMGR_PROXY_WAP = 0x2,
    CONNMGR_PROXY_SOCKS4 = 0x4,
    CONNMGR_PROXY_SOCKS5 = 0x8,
    CONNMGR_PRIORITY_USER_INTERACTIVE = 0x8000,
    CONNMGR_CONFIG_PROCESS = 0x1, // flag of connmgr_process_config_xml
};

enum : std::uint32_t {
    CONNMGR_DESCRIPTION_MAX = 128, // bytes, NUL included
};

struct connmgr_destination {
    connmgr_guid guid;
    char description[CONNMGR_DESCRIPTION_MAX];
};

struct connmgr_conn_info {
    std::uint32_t params; // CONNMGR_PARAM_*
    std::uint32_t flags;  // CONNMGR_PROXY_*
    std::uint32_t priority;
    std::int32_t exclusive;
    std::int32_t disabled;
    connmgr_guid destination;
};

struct connmgr_detailed_status {
    std::uint32_t params; // CONNMGR_DSP_*
    std::uint32_t type;   // CONNMGR_TYPE_*
    std::uint32_t status; // CONNMGR_STATUS_*
    connmgr_guid destination;
    char description[CONNMGR_DESCRIPTION_MAX];
};

// ---- the calls ----

// 1 when the Connection Manager is ready to take requests (the stand-in knows
// at once, so it never waits the wait_ms), else 0.
std::int32_t connmgr_api_ready(std::uint32_t wait_ms);
// The destination at index; CONNMGR_ERR_NO_MORE_ITEMS past the last.
std::int32_t connmgr_enum_destinations(std::uint32_t index, connmgr_destination *out);
// The destination that serves a web address.
std::int32_t connmgr_map_url(const char *url, connmgr_guid *guid, std::uint32_t *index);
// Requests a connection to info->destination; *handle is 0 on failure.
std::int32_t connmgr_establish(const connmgr_conn_info *info, connmgr_handle *handle);
// The connection's current status; each call is one step of a scripted sequence.
std::int32_t connmgr_status(connmgr_handle handle, std::uint32_t *status);
// Releases a connection; cache is accepted and ignored.
std::int32_t connmgr_release(connmgr_handle handle, std::int32_t cache);
// Every live connection. *size is the buffer's size in bytes; without a buffer
// or with one too small the answer is CONNMGR_ERR_INSUFFICIENT_BUFFER with
// *size the bytes needed; on success *size is the bytes filled.
std::int32_t connmgr_query_detailed_status(connmgr_detailed_status *buf, std::uint32_t *size);
// The configuration service: answers a provisioning document. Understood is a
// query of one GPRS entry's access point name:
//   <wap-provisioningdoc><characteristic type="CM_GPRSEntries">
//   <characteristic type="NAME"><characteristic type="DevSpecificCellular">
//   <parm-query name="GPRSInfoAccessPointName"/></characteristic>
//   </characteristic></characteristic></wap-provisioningdoc>
// (attribute values XML-escaped), answered with the same document in which the
// query became <parm name="GPRSInfoAccessPointName" value="APN"/>. A malformed
// document is CONNMGR_ERR_INVALID_ARG, an unknown entry CONNMGR_ERR_NOT_FOUND,
// an answer that does not fit out_size CONNMGR_ERR_INSUFFICIENT_BUFFER.
std::int32_t connmgr_process_config_xml(const char *xml, std::uint32_t flags, char *out,
                                        std::uint32_t out_size);

// ---- backends ----

// Selects "host" or "scripted" and starts it afresh (no connections, counters
// 0, an empty script); CONNMGR_ERR_INVALID_ARG for any other name.
std::int32_t connmgr_use_backend(const char *name);
// The word the host backend's connection should give: 0x20001, 0x10001,
// 0x20002 or 0x10002 (a cellular connection with the matching access point
// name) or 0x80000 (not cellular, the default). Other words are
// CONNMGR_ERR_INVALID_ARG. Takes effect at once, also for a live connection.
std::int32_t connmgr_host_set_connection_type(std::uint32_t word);

// A scripted destination. Strings are copied.
struct connmgr_script_destination {
    const char *description;
    connmgr_guid guid;
    std::uint32_t type; // CONNMGR_TYPE_* of its connection
    const char *apn;    // null: the configuration service has no entry for it
    // Status per status query, the last one repeating; none: connected at once.
    const std::uint32_t *statuses;
    std::uint32_t status_count;
};

struct connmgr_script_counts {
    std::uint32_t establish;
    std::uint32_t release;
    std::uint32_t status;
    std::uint32_t map_url;
    std::uint32_t config_queries;
};

// Adds a destination to the scripted backend; returns its index, or -1 when
// the scripted backend is not selected or the description does not fit.
std::int32_t connmgr_script_add(const connmgr_script_destination *dest);
// What connmgr_map_url answers: a destination index, or -1 to fail. Default 0.
void connmgr_script_set_map_url(std::int32_t index);
void connmgr_script_set_api_ready(bool ready);
void connmgr_script_set_establish_fails(bool fails);
void connmgr_script_set_detailed_status_fails(bool fails);
// Replaces a destination's status sequence; a live connection to it starts
// the new sequence at its next status query.
std::int32_t connmgr_script_set_statuses(std::uint32_t index, const std::uint32_t *statuses,
                                         std::uint32_t count);
connmgr_script_counts connmgr_script_get_counts();
// Live connections (established and not released).
std::uint32_t connmgr_script_live_connections();
