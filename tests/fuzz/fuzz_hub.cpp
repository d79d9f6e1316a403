// The hub reply decoder as the client drives it: a reply (decrypted when its
// length says so) goes to every parser, once to check it and once with the
// entry functions. Every pointer a parser hands out must lie inside the
// reply's usable bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sources/res_query_msg.h"

namespace {

const u8 *g_lo;
const u8 *g_hi;

void inside(const void *p, u32 len) {
    if (!p) return;
    auto *b = static_cast<const u8 *>(p);
    if (b < g_lo || b + len > g_hi) abort();
}
void on_server(void *, const res_query_server_res *r) {
    inside(r->url, r->url_len);
    inside(r->referer, r->referer_len);
}
void on_peer(void *, const res_query_peer *p) {
    inside(p->peer_id, 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<u8> msg(data, data + size);
    u32 usable = 0;
    if (res_query_decrypt(msg.data(), (u32)msg.size(), &usable) != 0) return 0;
    if (usable > msg.size()) abort();
    g_lo = msg.data();
    g_hi = msg.data() + usable;
    u16 command = 0;
    res_query_reply_command(msg.data(), usable, 1, &command);
    res_query_reply_command(msg.data(), usable, 0, &command);

    res_query_server_reply s;
    if (res_query_parse_server_reply(msg.data(), usable, &s, on_server, nullptr) == 0) {
        inside(s.cid, s.cid ? 20 : 0);
        inside(s.gcid, s.gcid ? 20 : 0);
        inside(s.hashes, s.hash_bytes);
        inside(s.text, s.text_len);
    }
    res_query_peer_reply p;
    if (res_query_parse_peer_reply(msg.data(), usable, &p, on_peer, nullptr) == 0) {
        inside(p.cid, p.cid ? 20 : 0);
        inside(p.gcid, p.gcid ? 20 : 0);
    }
    res_query_parse_tracker_reply(msg.data(), usable, &p, on_peer, nullptr);
    res_query_bt_reply b;
    if (res_query_parse_bt_reply(msg.data(), usable, &b) == 0) {
        inside(b.cid, b.cid ? 20 : 0);
        inside(b.gcid, b.gcid ? 20 : 0);
        inside(b.hashes, b.hash_bytes);
    }
    res_query_parse_hello_reply(msg.data(), usable);
    return 0;
}
