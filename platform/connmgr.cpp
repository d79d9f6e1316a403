/*
 * Emulates a connection manager in memory: destinations are enumerated or mapped from a URL,
 * established into handles, polled for status and released, with no network touched. One model
 * behind a single mutex holds all the state, and public calls lock it while they use it. The host
 * backend offers one ready-made destination; the scripted one starts empty and plays back the
 * status sequences and failures set through the script calls. Switching backends resets the model,
 * so choose the backend before adding destinations.
 */
#include "platform/connmgr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

const connmgr_guid CONNMGR_GUID_INTERNET = {
    0x436EF144, 0xB4FB, 0x4863, {0xA0, 0x41, 0x8F, 0x90, 0x5A, 0x62, 0xC5, 0x72}};
const connmgr_guid CONNMGR_GUID_WAP = {
    0x7022E968, 0x5A97, 0x4051, {0xBC, 0x1C, 0xC5, 0x78, 0xE2, 0xFB, 0xA5, 0xD9}};
const connmgr_guid CONNMGR_GUID_CORPORATE = {
    0xA1182988, 0x0D73, 0x439E, {0x87, 0xAD, 0x2A, 0x5B, 0x36, 0x9F, 0x80, 0x8B}};
const connmgr_guid CONNMGR_GUID_HOST = {
    0x6B0C2F61, 0x3E55, 0x4D2A, {0x9C, 0x47, 0x1F, 0x52, 0x0A, 0xB3, 0x7E, 0x19}};

bool connmgr_guid_equal(const connmgr_guid &a, const connmgr_guid &b) {
    return a.d1 == b.d1 && a.d2 == b.d2 && a.d3 == b.d3 && std::memcmp(a.d4, b.d4, 8) == 0;
}

namespace {

using u32 = std::uint32_t;
using i32 = std::int32_t;

enum class backend { host, scripted };

struct destination {
    connmgr_guid guid;
    std::string description;
    u32 type;
    bool has_apn;
    std::string apn;
    // With an empty list the destination counts as connected at once; otherwise the entries are
    // played in order and the last one repeats.
    std::vector<u32> statuses;
};

struct connection {
    connmgr_handle handle;
    // An index stays good where a pointer would not, because adding a destination may move the
    // vector's elements. Destinations are never removed singly, so the index holds as long as the
    // connection does.
    u32 dest;
    u32 pos; // status queries answered so far
};

struct model {
    backend kind = backend::host;
    std::vector<destination> dests;
    std::vector<connection> conns;
    connmgr_handle next_handle = 1;
    i32 map_url_index = 0;
    bool api_ready = true;
    bool establish_fails = false;
    bool detailed_fails = false;
    u32 host_word = 0x80000;
    connmgr_script_counts counts{};
};

std::mutex g_lock;

// The access point name that gives each cellular word.
const char *apn_for_word(u32 word) {
    switch (word) {
    case 0x20001:
        return "CMNET";
    case 0x10001:
        return "CMWAP";
    case 0x20002:
        return "CUINET";
    case 0x10002:
        return "UNIWAP";
    default:
        return nullptr;
    }
}

// Caller holds g_lock.
void host_destination(model &m) {
    destination d;
    d.guid = CONNMGR_GUID_HOST;
    d.description = "Internet";
    const char *apn = apn_for_word(m.host_word);
    d.type = apn ? CONNMGR_TYPE_CELLULAR : CONNMGR_TYPE_NIC;
    d.has_apn = apn != nullptr;
    d.apn = apn ? apn : "";
    m.dests.assign(1, d);
}

// Returns the one model, built on first use with the host destination in place. The language makes
// that construction thread-safe but not later access, so callers take g_lock first.
model &state() {
    static model m = [] {
        model init;
        host_destination(init);
        return init;
    }();
    return m;
}

// Caller holds g_lock.
connection *find_conn(model &m, connmgr_handle h) {
    for (auto &c : m.conns)
        if (c.handle == h) return &c;
    return nullptr;
}

// The status a connection shows without stepping its sequence. Caller holds g_lock.
u32 current_status(const model &m, const connection &c) {
    const auto &seq = m.dests[c.dest].statuses;
    if (seq.empty()) return CONNMGR_STATUS_CONNECTED;
    // connmgr_status has already moved pos past the entry it answered, hence the minus one: with
    // three entries and two queries made, the second entry shows. Before any query it is the
    // first.
    std::size_t at = c.pos == 0 ? 0 : std::min<std::size_t>(c.pos - 1, seq.size() - 1);
    return seq[at] == CONNMGR_STATUS_QUERY_FAILS ? CONNMGR_STATUS_UNKNOWN : seq[at];
}

// ---- a small reader for the one provisioning query we understand ----

struct xml_reader {
    // Walks a NUL-terminated string and never goes back: a failed step leaves the position
    // wherever it stopped, so callers give up on the first false.
    const char *p;

    void blanks() {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
    }
    bool lit(const char *s) {
        blanks();
        std::size_t n = std::strlen(s);
        if (std::strncmp(p, s, n) != 0) return false;
        p += n;
        return true;
    }
    // A double-quoted attribute value with the five named entities resolved.
    // Raw '<' or a stray '&' make the document malformed.
    bool value(std::string &out) {
        out.clear();
        if (*p != '"') return false;
        ++p;
        static const struct {
            const char *ent;
            char ch;
        } ents[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        while (*p && *p != '"') {
            if (*p == '<') return false;
            if (*p == '&') {
                bool known = false;
                for (const auto &e : ents) {
                    std::size_t n = std::strlen(e.ent);
                    if (std::strncmp(p, e.ent, n) == 0) {
                        out.push_back(e.ch);
                        p += n;
                        known = true;
                        break;
                    }
                }
                if (!known) return false;
                continue;
            }
            out.push_back(*p++);
        }
        if (*p != '"') return false;
        ++p;
        return true;
    }
    bool open_tag(const char *tag, const char *attr, std::string &val, bool self_closing) {
        if (!lit("<") || !lit(tag)) return false;
        // Demands a blank after the tag name, so a longer name with the same beginning is refused.
        // Exactly one attribute fits, since the closing bracket must follow its value.
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
        if (!lit(attr) || !lit("=")) return false;
        blanks();
        if (!value(val)) return false;
        return lit(self_closing ? "/>" : ">");
    }
};

// The entry name a query asks for; false for a malformed or foreign document.
bool parse_apn_query(const char *xml, std::string &name) {
    // Reads the nested elements strictly in order; the second type value is the entry name, the
    // one value accepted whatever it says. An XML declaration, a comment or an extra attribute
    // makes the query fail, as does anything but blanks after the end.
    xml_reader r{xml};
    std::string v;
    if (!r.lit("<wap-provisioningdoc>")) return false;
    if (!r.open_tag("characteristic", "type", v, false) || v != "CM_GPRSEntries") return false;
    if (!r.open_tag("characteristic", "type", name, false)) return false;
    if (!r.open_tag("characteristic", "type", v, false) || v != "DevSpecificCellular") return false;
    if (!r.open_tag("parm-query", "name", v, true) || v != "GPRSInfoAccessPointName") return false;
    for (int i = 0; i < 3; ++i)
        if (!r.lit("</characteristic>")) return false;
    if (!r.lit("</wap-provisioningdoc>")) return false;
    r.blanks();
    return *r.p == '\0';
}

// Reverses the decoding done by xml_reader, so a name read from a query goes back out with its
// special characters intact. Working per input character keeps the ampersands it adds from being
// escaped again.
std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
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
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::int32_t connmgr_api_ready(std::uint32_t) {
    std::lock_guard<std::mutex> hold(g_lock);
    return state().api_ready ? 1 : 0;
}

std::int32_t connmgr_enum_destinations(std::uint32_t index, connmgr_destination *out) {
    if (!out) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    if (index >= m.dests.size()) return CONNMGR_ERR_NO_MORE_ITEMS;
    const destination &d = m.dests[index];
    std::memset(out, 0, sizeof *out);
    out->guid = d.guid;
    // Copies the terminator too, without a length check of its own: it relies on
    // connmgr_script_add refusing descriptions that reach CONNMGR_DESCRIPTION_MAX.
    std::memcpy(out->description, d.description.c_str(), d.description.size() + 1);
    return CONNMGR_OK;
}

std::int32_t connmgr_map_url(const char *url, connmgr_guid *guid, std::uint32_t *index) {
    if (!url || !guid || !index) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    ++m.counts.map_url;
    // The text of the URL plays no part; the result depends on the scripted index, 0 by default.
    // The sign is tested before the cast, and a call that finds no destination has still been
    // counted.
    if (m.map_url_index < 0 || static_cast<u32>(m.map_url_index) >= m.dests.size())
        return CONNMGR_ERR_NOT_FOUND;
    *guid = m.dests[m.map_url_index].guid;
    *index = static_cast<u32>(m.map_url_index);
    return CONNMGR_OK;
}

std::int32_t connmgr_establish(const connmgr_conn_info *info, connmgr_handle *handle) {
    // Cleared first, so the failures below leave the caller with handle 0, which is never issued:
    // the counter skips it when it wraps.
    if (handle) *handle = 0;
    if (!info || !handle) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    ++m.counts.establish;
    if (!(info->params & CONNMGR_PARAM_DEST_GUID)) return CONNMGR_ERR_INVALID_ARG;
    if (m.establish_fails) return CONNMGR_ERR_FAILED;
    for (u32 i = 0; i < m.dests.size(); ++i) {
        if (!connmgr_guid_equal(m.dests[i].guid, info->destination)) continue;
        connection c{m.next_handle++, i, 0};
        if (m.next_handle == 0) m.next_handle = 1;
        m.conns.push_back(c);
        *handle = c.handle;
        return CONNMGR_OK;
    }
    return CONNMGR_ERR_NOT_FOUND;
}

std::int32_t connmgr_status(connmgr_handle handle, std::uint32_t *status) {
    if (!status) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    ++m.counts.status;
    connection *c = find_conn(m, handle);
    if (!c) return CONNMGR_ERR_INVALID_ARG;
    const auto &seq = m.dests[c->dest].statuses;
    if (seq.empty()) {
        *status = CONNMGR_STATUS_CONNECTED;
        return CONNMGR_OK;
    }
    // Each query takes one step until the list ends: with the entries A, QUERY_FAILS, B the calls
    // give A, an error, then B for good. The failing entry uses up its step too and leaves the
    // caller's status untouched.
    u32 v = seq[std::min<std::size_t>(c->pos, seq.size() - 1)];
    if (c->pos < seq.size()) ++c->pos;
    if (v == CONNMGR_STATUS_QUERY_FAILS) return CONNMGR_ERR_FAILED;
    *status = v;
    return CONNMGR_OK;
}

std::int32_t connmgr_release(connmgr_handle handle, std::int32_t) {
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    ++m.counts.release;
    for (auto it = m.conns.begin(); it != m.conns.end(); ++it) {
        if (it->handle == handle) {
            m.conns.erase(it);
            return CONNMGR_OK;
        }
    }
    return CONNMGR_ERR_INVALID_ARG;
}

std::int32_t connmgr_query_detailed_status(connmgr_detailed_status *buf, std::uint32_t *size) {
    if (!size) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    if (m.detailed_fails) return CONNMGR_ERR_FAILED;
    u32 need = static_cast<u32>(m.conns.size() * sizeof(connmgr_detailed_status));
    // Serves the usual pair of calls: the first, with no buffer or a small one, returns the size
    // needed, and the second fills it. The lock is dropped in between, so a connection made
    // meanwhile can make the second call ask for more.
    if (!buf || *size < need || need == 0) {
        // Even an empty list needs room for one record, as the phone's does.
        if (need == 0) need = sizeof(connmgr_detailed_status);
        if (!buf || *size < need) {
            *size = need;
            return CONNMGR_ERR_INSUFFICIENT_BUFFER;
        }
        *size = 0;
        return CONNMGR_OK;
    }
    for (std::size_t i = 0; i < m.conns.size(); ++i) {
        const connection &c = m.conns[i];
        const destination &d = m.dests[c.dest];
        connmgr_detailed_status &r = buf[i];
        std::memset(&r, 0, sizeof r);
        r.params = CONNMGR_DSP_TYPE | CONNMGR_DSP_STATUS | CONNMGR_DSP_DESTINATION;
        r.type = d.type;
        // Reading the status here does not step the sequence, so detailed queries leave later
        // connmgr_status answers unchanged.
        r.status = current_status(m, c);
        r.destination = d.guid;
        if (!d.description.empty()) {
            r.params |= CONNMGR_DSP_DESCRIPTION;
            std::memcpy(r.description, d.description.c_str(), d.description.size() + 1);
        }
    }
    *size = need;
    return CONNMGR_OK;
}

std::int32_t connmgr_process_config_xml(const char *xml, std::uint32_t flags, char *out,
                                        std::uint32_t out_size) {
    if (!xml || !out || out_size == 0 || !(flags & CONNMGR_CONFIG_PROCESS))
        return CONNMGR_ERR_INVALID_ARG;
    // From here on a failure leaves an empty string in out, not old text.
    out[0] = '\0';
    std::string name;
    std::string apn;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        model &m = state();
        ++m.counts.config_queries;
        if (!parse_apn_query(xml, name)) return CONNMGR_ERR_INVALID_ARG;
        const destination *found = nullptr;
        // The scan does not stop at a match, so among entries of the same name the last one added
        // wins; those without an access point are passed over.
        for (const auto &d : m.dests)
            if (d.has_apn && d.description == name) found = &d;
        if (!found) return CONNMGR_ERR_NOT_FOUND;
        // Copied under the lock, because found points into the destination list, which another
        // thread may change once the lock is gone.
        apn = found->apn;
    }
    std::string answer = "<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\">"
                         "<characteristic type=\"" +
                         escape(name) +
                         "\"><characteristic type=\"DevSpecificCellular\">"
                         "<parm name=\"GPRSInfoAccessPointName\" value=\"" +
                         escape(apn) +
                         "\"/></characteristic></characteristic></characteristic>"
                         "</wap-provisioningdoc>";
    // The terminator counts: an answer of 300 characters needs 301 bytes. A smaller buffer gets an
    // error, not a shortened answer.
    if (answer.size() + 1 > out_size) return CONNMGR_ERR_INSUFFICIENT_BUFFER;
    std::memcpy(out, answer.c_str(), answer.size() + 1);
    return CONNMGR_OK;
}

std::int32_t connmgr_use_backend(const char *name) {
    if (!name) return CONNMGR_ERR_INVALID_ARG;
    backend kind;
    if (std::strcmp(name, "host") == 0)
        kind = backend::host;
    else if (std::strcmp(name, "scripted") == 0)
        kind = backend::scripted;
    else
        return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    // The reset drops destinations, connections, counters and forced failures and restarts handles
    // at 1; only the host word is carried over. An unknown name has returned before this point,
    // leaving the model as it was.
    u32 word = m.host_word;
    m = model{};
    m.kind = kind;
    m.host_word = word;
    if (kind == backend::host) host_destination(m);
    return CONNMGR_OK;
}

std::int32_t connmgr_host_set_connection_type(std::uint32_t word) {
    // 0x80000 has no access point name and selects the NIC type; any other word must be one that
    // apn_for_word knows. Under the scripted backend the word is only stored, and takes effect
    // once the host backend is chosen.
    if (word != 0x80000 && !apn_for_word(word)) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    m.host_word = word;
    if (m.kind == backend::host) {
        // Keep the live connections: only the destination's facts change.
        std::vector<connection> live = m.conns;
        host_destination(m);
        m.conns = live;
    }
    return CONNMGR_OK;
}

// Copies the strings and statuses, so the caller may free its own afterwards. The returned index
// is what connmgr_script_set_map_url and connmgr_script_set_statuses take.
std::int32_t connmgr_script_add(const connmgr_script_destination *dest) {
    if (!dest || !dest->description) return -1;
    if (std::strlen(dest->description) >= CONNMGR_DESCRIPTION_MAX) return -1;
    if (dest->status_count && !dest->statuses) return -1;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    if (m.kind != backend::scripted) return -1;
    destination d;
    d.guid = dest->guid;
    d.description = dest->description;
    d.type = dest->type;
    d.has_apn = dest->apn != nullptr;
    d.apn = dest->apn ? dest->apn : "";
    d.statuses.assign(dest->statuses, dest->statuses + dest->status_count);
    m.dests.push_back(d);
    return static_cast<i32>(m.dests.size() - 1);
}

// The index is not checked here, so it may be set before the destination exists; connmgr_map_url
// checks the range at each call, and a negative index makes it fail.
void connmgr_script_set_map_url(std::int32_t index) {
    std::lock_guard<std::mutex> hold(g_lock);
    state().map_url_index = index;
}

void connmgr_script_set_api_ready(bool ready) {
    std::lock_guard<std::mutex> hold(g_lock);
    state().api_ready = ready;
}

void connmgr_script_set_establish_fails(bool fails) {
    std::lock_guard<std::mutex> hold(g_lock);
    state().establish_fails = fails;
}

void connmgr_script_set_detailed_status_fails(bool fails) {
    std::lock_guard<std::mutex> hold(g_lock);
    state().detailed_fails = fails;
}

std::int32_t connmgr_script_set_statuses(std::uint32_t index, const std::uint32_t *statuses,
                                         std::uint32_t count) {
    if (count && !statuses) return CONNMGR_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> hold(g_lock);
    model &m = state();
    if (index >= m.dests.size()) return CONNMGR_ERR_INVALID_ARG;
    m.dests[index].statuses.assign(statuses, statuses + count);
    // Connections already open start the new list from its first entry; with their old position
    // kept, they would skip entries.
    for (auto &c : m.conns)
        if (c.dest == index) c.pos = 0;
    return CONNMGR_OK;
}

connmgr_script_counts connmgr_script_get_counts() {
    std::lock_guard<std::mutex> hold(g_lock);
    return state().counts;
}

std::uint32_t connmgr_script_live_connections() {
    std::lock_guard<std::mutex> hold(g_lock);
    return static_cast<u32>(state().conns.size());
}
