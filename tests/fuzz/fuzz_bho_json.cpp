// The browser helper's channel carries whatever the browser's side writes:
// frames are read from a stream and each is parsed as a question. Nothing may
// read past its frame, and a string the host writes must read back the same.
#include <cstdint>
#include <string>
#include <unistd.h>

#include "bho/bho_json.h"
#include "bho/bho_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0; // all of it fits in a pipe at once
    std::string bytes((const char *)data, size);

    int p[2];
    if (pipe(p) != 0) return 0;
    if (!bho_write_all(p[1], bytes)) __builtin_trap();
    close(p[1]);
    std::string frame;
    while (bho_read_frame(p[0], &frame) == BHO_FRAME_OK) {
        if (frame.size() > BHO_FRAME_MAX) __builtin_trap();
        bho_request q;
        if (bho_json_parse(frame, &q)) {
            if (!q.has_id) __builtin_trap();
            bho_url_decision(bho_utf16(q.url));
            bho_response_is_download(bho_utf16(q.headers));
        }
    }
    close(p[0]);

    bho_request q;
    bho_json_parse(bytes, &q);
    bho_request back;
    if (!bho_json_parse("{\"id\":1,\"url\":" + bho_json_quote(bytes) + "}", &back) ||
        back.url != bytes)
        __builtin_trap();
    return 0;
}
