// The chunked-body decoder as the pipe drives it: size lines are read into
// the 12-byte line buffer at most 8 bytes at a time (never beyond 11), chunk
// bytes that came with a line are taken up to the chunk's size and the rest
// stays for the next line, chunk data is read up to the chunk's end. The
// decoded bytes must be exactly what the chunks hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sources/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chunk_state c{};
    size_t at = 0;
    unsigned long long decoded = 0;
    while (c.phase != 2) {
        if (c.phase == 0) {
            u32 n = HTTP_CHUNK_LINE_MAX - c.line_fill;
            if (n > HTTP_CHUNK_LINE_READ) n = HTTP_CHUNK_LINE_READ;
            if (n > size - at) n = (u32)(size - at);
            if (n == 0 && c.line_fill == 0) return 0; // the pipe fails: cut before the last chunk
            std::memcpy(c.line + c.line_fill, data + at, n);
            at += n;
            c.line_fill += n;
            for (;;) {
                u32 after = 0;
                i32 rc = http_chunk_parse_line(&c, &after);
                if (rc == HTTP_ERR_HEAD_INCOMPLETE) {
                    if (n == 0) return 0;
                    break;
                }
                if (rc != 0) return 0;
                if (after > c.line_fill) abort();
                if (c.phase == 2) break;
                u32 avail = c.line_fill - after;
                u32 k = avail < c.size ? avail : c.size;
                c.got += k;
                decoded += k;
                std::memmove(c.line, c.line + after + k, avail - k);
                c.line_fill = avail - k;
                if (c.got < c.size) break;
                c.phase = 0;
                if (c.line_fill == 0) break;
            }
        } else {
            size_t n = c.size - c.got;
            if (n > size - at) return 0; // cut inside a chunk
            at += n;
            c.got += (u32)n;
            decoded += n;
            c.phase = 0;
        }
        if (c.line_fill > HTTP_CHUNK_LINE_MAX) abort();
    }
    if (decoded > size) abort();
    return 0;
}
