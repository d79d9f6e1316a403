// A report server's reply as the reporter reads it: the framing decides how
// much of the bytes (at most 1024) belong to the reply, then each link kind's
// reader takes the message. Every verdict must stay inside what arrived.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sources/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The link never holds more than its 1024-byte buffer.
    u32 received = size > REPORTER_RECV_BUFFER ? REPORTER_RECV_BUFFER : (u32)size;
    u32 head = 0, total = 0;
    i32 rc = reporter_reply_frame(data, received, &head, &total);
    if (rc != 0 && rc != 1 && rc != REPORTER_REPLY_TOO_LONG) abort();
    if (total > REPORTER_RECV_BUFFER || (total && total < head + 12)) abort();
    if (rc != 0) return 0;
    if (total > received || head < 4) abort();
    for (u32 kind = 0; kind <= 6; ++kind) {
        std::vector<u8> msg(data + head, data + total);
        reporter_reply r{};
        if (reporter_parse_reply(kind, msg.data(), (u32)msg.size(), &r) != 0) continue;
        if (r.command == 4102 &&
            (r.interval_s < REPORTER_INTERVAL_MIN_S || r.interval_s > REPORTER_INTERVAL_MAX_S))
            abort();
    }
    return 0;
}
