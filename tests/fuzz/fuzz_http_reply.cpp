// The HTTP reply head parser as the pipe drives it: bytes arrive in pieces
// into the 1 KB receive buffer, the parse is retried after each piece and
// the buffer is compacted before the next. The first input byte chooses the
// piece sizes. Every field the parser fills must point inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sources/http_reply.h"

namespace {

void inside(const char *p, u32 len, const char *buf, u32 received) {
    if (!p) return;
    if (p < buf || p + len > buf + received) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    u32 step = (data[0] % 64) + 1;
    ++data;
    --size;
    char buf[HTTP_REPLY_BUFFER];
    http_reply r{};
    http_reply_reset(&r);
    r.buffer = buf;
    r.buffer_size = sizeof buf;
    buf[0] = '\0';
    size_t at = 0;
    while (at < size) {
        http_compact_header_buffer(&r);
        u32 room = HTTP_REPLY_BUFFER - 1 - r.received;
        if (room == 0) break; // the pipe fails here (9217)
        u32 n = step < room ? step : room;
        if (n > size - at) n = (u32)(size - at);
        std::memcpy(buf + r.received, data + at, n);
        at += n;
        r.received += n;
        buf[r.received] = '\0';
        i32 rc = http_parse_reply_header(&r);
        if (rc == HTTP_ERR_HEAD_INCOMPLETE) continue;
        if (rc == 0) {
            if (r.status <= 0) abort();
            inside(r.body, r.body_bytes, buf, r.received);
            inside(r.location, r.location_len, buf, r.received);
            inside(r.file_name, r.file_name_len, buf, r.received);
            inside(r.cookie, r.cookie_len, buf, r.received);
            inside(r.last_modified, r.last_modified_len, buf, r.received);
            inside(r.content_encoding, r.content_encoding_len, buf, r.received);
            if (r.file_name_len > HTTP_FILE_NAME_MAX) abort();
        }
        break;
    }
    return 0;
}
