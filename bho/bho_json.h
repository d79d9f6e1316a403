// The browser's native-messaging channel: frames of a u32 length in the
// machine's byte order and that many bytes of UTF-8 JSON, each way. The
// extension's questions are flat JSON objects; anything nested is read past.
// A frame above 64 KiB is refused unread: the browser never sends one that
// large, so such a length means the channel is out of step.
#pragma once

#include <string>
#include <string_view>

#include "base/kx_types.h"

enum : u32 {
    BHO_FRAME_MAX = 64 * 1024,
    BHO_JSON_DEPTH_MAX = 32,
};

enum bho_frame_result : i32 {
    BHO_FRAME_OK = 0,
    BHO_FRAME_END = 1,       // the browser closed the channel between frames
    BHO_FRAME_OVERSIZED = 2, // the length is above BHO_FRAME_MAX
    BHO_FRAME_TRUNCATED = 3, // the channel closed or failed inside a frame
};

// One question of the extension.
struct bho_request {
    i64 id = 0;
    bool has_id = false;
    std::string kind;    // "navigate" or "response"
    i64 tab = -1;        // the browser's tab
    std::string request; // the browser's request id
    std::string url;
    std::string headers; // response header lines, CR LF closed
};

// Reads one frame from fd (blocking).
bho_frame_result bho_read_frame(int fd, std::string *out);
// The frame's bytes for json.
std::string bho_frame(std::string_view json);
// Writes all of bytes to fd; false when the channel is gone.
bool bho_write_all(int fd, std::string_view bytes);

// Parses one question; false when the text is not a JSON object or its id is
// missing or not an integer. Members other than the known ones are ignored.
bool bho_json_parse(std::string_view text, bho_request *out);
// The answer to question id.
std::string bho_json_reply(i64 id, bool cancel);
// A JSON string literal (quotes included) for UTF-8 text.
std::string bho_json_quote(std::string_view text);
