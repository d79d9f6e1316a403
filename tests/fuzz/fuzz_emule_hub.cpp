// The eMule hub's answer to 5001 as the task reads it: whatever the bytes,
// the reader either refuses them or hands out hashes that lie inside the
// answer, with whole 16-byte part hashes and 20-byte ids.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "peer/emule/emule_hub.h"
#include "sources/res_query_msg.h"

namespace {

void inside(const u8 *p, u32 len, const u8 *lo, const u8 *hi) {
    if (p && (p < lo || p + len > hi)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<u8> msg(data, data + size);
    u32 usable = (u32)msg.size();
    // As the client hands it over: decrypted when its length says it is sealed.
    if (res_query_decrypt(msg.data(), (u32)msg.size(), &usable) != 0) return 0;
    if (usable > msg.size()) abort();
    emule_hub_answer a;
    if (emule_hub_parse_answer(msg.data(), usable, &a) != 0) return 0;
    const u8 *lo = msg.data(), *hi = msg.data() + usable;
    if (a.result && a.found) {
        if (!a.hub_hash || !a.cid || !a.gcid) abort();
        inside(a.hub_hash, 20, lo, hi);
        inside(a.cid, 20, lo, hi);
        inside(a.gcid, 20, lo, hi);
        if (a.part_hash_bytes % 16) abort();
        inside(a.part_hashes, a.part_hash_bytes, lo, hi);
    }
    return 0;
}
