// A member server's reply as the client reads it: at most the 1024-byte reply
// buffer, read by every reply parser. Strings must end inside their fields and
// inside what arrived; counts must stay within their limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/app/member/member_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    u32 n = size > MEMBER_BUF_SIZE ? MEMBER_BUF_SIZE : (u32)size;
    std::vector<u8> buf(data, data + n);
    buf.reserve(1);
    member_account a{};
    if (member_parse_login(buf.data(), n, &a) == 0) {
        if (a.user_name_len > 64 || a.session_id_len > 64 || a.avatar_url_len > 128) abort();
        if (std::strlen(a.session_id) > a.session_id_len) abort();
    }
    if (member_parse_user_info(buf.data(), n, &a) == 0 && a.nickname_len > 64) abort();
    member_parse_vip_info(buf.data(), n, &a);
    u8 status;
    member_parse_keepalive(buf.data(), n, &status);
    u32 exp;
    member_parse_report(buf.data(), n, &exp);
    member_parse_logout(buf.data(), n);
    member_server_list list{};
    if (member_parse_server_list(buf.data(), n, &list) == 0 && list.count > MEMBER_MAX_SLOTS) abort();
    return 0;
}
