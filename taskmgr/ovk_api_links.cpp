// The API's direct functions on links and HTTP replies: they work on the
// caller's thread, without ovk_init, and never wait for the task-manager thread.
#include <cstring>

#include "base/kx_str.h"
#include "taskmgr/ovk_api.h"

namespace {

enum : u32 { STATUS_TEXT_SIZE = 16 };

// A text field of the reply record, null when empty or not terminated.
const char *field_text(const char *text, u32 size) {
    if (!std::memchr(text, '\0', size) || text[0] == '\0') return nullptr;
    return text;
}

} // namespace

const char *ovk_http_reply_field(const ovk_http_reply_info *info, int which) {
    static char status[STATUS_TEXT_SIZE];
    if (!info) return nullptr;
    switch (which) {
    case 0:
        kx_snprintf(status, sizeof status, "%u", (u32)info->status);
        return field_text(status, sizeof status);
    case 1: return field_text(info->last_modified, sizeof info->last_modified);
    case 2: return field_text(info->cookie, sizeof info->cookie);
    case 3: return field_text(info->content_encoding, sizeof info->content_encoding);
    default: return nullptr;
    }
}
