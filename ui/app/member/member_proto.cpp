// Member message builders and parsers over the byte cursor.
#include "ui/app/member/member_proto.h"

#include <cstring>

#include "base/kx_buf_cursor.h"
#include "base/kx_str.h"

namespace {

// UI thread only: the first message built carries 1.
u32 g_sequence = 1;

// Writes fields one after another and keeps the first error: once err is set, later calls do
// nothing. Builders can therefore chain writes and leave the check to finish(). start is kept so
// that finish() can go back to the length field.
struct writer {
    u8 *start;
    u8 *pos;
    i32 remaining;
    i32 err = 0;

    // remaining is signed, so a larger capacity is capped at the highest i32.
    writer(u8 *buf, u32 capacity)
        : start(buf), pos(buf), remaining(capacity > 0x7fffffffu ? 0x7fffffff : (i32)capacity) {}
    void u8_(u8 v) { if (!err) err = kx_buf_put_u8(&pos, &remaining, v); }
    void u16_(u16 v) { if (!err) err = kx_buf_put_u16(&pos, &remaining, v); }
    void u32_(u32 v) { if (!err) err = kx_buf_put_u32(&pos, &remaining, v); }
    void u64_(u64 v) { if (!err) err = kx_buf_put_u64(&pos, &remaining, v); }
    // The byte count goes first. With n = 0 only the count is written and s is not touched, so a
    // null s is fine then.
    void str(const char *s, u32 n) {
        u32_(n);
        if (!err && n) err = kx_buf_put_bytes(&pos, &remaining, s, n);
    }
    void str(const char *s) { str(s, s ? (u32)std::strlen(s) : 0); }
    void tail() {
        u8_(MEMBER_CLIENT_KIND);
        str(MEMBER_CLIENT_VERSION);
    }
};

// The head with length 6 and the command word; the length is fixed at the end.
void begin(writer &w, u16 command) {
    w.u32_(MEMBER_PROTOCOL);
    // The number is taken before anything is known to fit, so a failed build leaves a gap in the
    // sequence.
    w.u32_(g_sequence++);
    w.u32_(6);
    w.u32_(0);
    w.u16_(0);
    w.u16_(command);
}

// Fills in the real length at offset 8, after protocol and sequence. It excludes the 12 bytes up
// to its own end. Example, the VIP request: 20 bytes of head and command, 8 of user id and 12 of
// tail make 40, so the field gets 28. A write error is returned first and leaves *length
// untouched.
i32 finish(writer &w, u32 *length) {
    if (w.err) return w.err;
    u32 total = (u32)(w.pos - w.start);
    u8 *at = w.start + 8;
    i32 room = 4;
    kx_buf_put_u32(&at, &room, total - 12);
    if (length) *length = total;
    return 0;
}

// The session part shared by user info, keepalive, logout and report.
void session_fields(writer &w, u64 user_id, const char *session, u32 session_len) {
    w.u64_(user_id);
    w.str(session, session_len);
    w.tail();
}

// The counterpart of writer: after the first error every read returns 0 and the position stays
// put. A parser may read many fields in a row and test err once, but it must test it before acting
// on a value, because 0 could also be real data.
struct reader {
    const u8 *pos;
    i32 remaining;
    i32 err = 0;

    reader(const u8 *buf, u32 len) : pos(buf), remaining(len > 0x7fffffffu ? 0x7fffffff : (i32)len) {}
    u8 u8_() { u8 v = 0; if (!err) err = kx_buf_get_u8(&pos, &remaining, &v); return err ? 0 : v; }
    u16 u16_() { u16 v = 0; if (!err) err = kx_buf_get_u16(&pos, &remaining, &v); return err ? 0 : v; }
    u32 u32_() { u32 v = 0; if (!err) err = kx_buf_get_u32(&pos, &remaining, &v); return err ? 0 : v; }
    u64 u64_() { u64 v = 0; if (!err) err = kx_buf_get_u64(&pos, &remaining, &v); return err ? 0 : v; }
    // Reads a string into out (capacity bytes + NUL); the part past the
    // capacity is passed over. utf8: cut at a whole character.
    void str(char *out, u32 capacity, u32 *out_len, bool utf8 = false) {
        u32 n = u32_();
        if (err) return;
        // Checked before any byte is touched, so a false count cannot lead the copy or the
        // position past the reply.
        if (n > (u32)remaining) {
            err = BUFFER_OVERFLOW;
            return;
        }
        u32 keep = n < capacity ? n : capacity;
        if (utf8) keep = member_utf8_cut(reinterpret_cast<const char *>(pos), n, capacity);
        if (out) {
            std::memcpy(out, pos, keep);
            out[keep] = 0;
        }
        // Reports the bytes kept, not the count on the wire. A plain 70-byte string read with
        // capacity 64 gives 64, while the position moves on by 70 to the next field.
        if (out_len) *out_len = keep;
        pos += n;
        remaining -= (i32)n;
    }
    // Capacity 0 keeps nothing, so the null out is never written.
    void skip_str() { str(nullptr, 0, nullptr); }
    // The head and the command word, read and not checked.
    void head() {
        u32_(); u32_(); u32_(); u32_(); u16_(); u16_();
    }
};

} // namespace

// Only looks at the counter; begin() is what moves it on.
u32 member_next_sequence() { return g_sequence; }

// Example: "a" and a two-byte character (C3 A9) with max 2. s[2] is A9, a continuation byte, so
// back moves to C3 at index 1 and the result is 1. The search goes back at most three bytes,
// enough for the longest character; if no lead byte turns up, the cut stays at max.
u32 member_utf8_cut(const char *text, u32 len, u32 max) {
    if (len <= max) return len;
    const u8 *s = reinterpret_cast<const u8 *>(text);
    // s[max] is the first byte left out; when it continues a character, the
    // cut moves back to that character's lead byte.
    u32 back = max;
    while (back > 0 && max - back < 3 && (s[back] & 0xC0) == 0x80) back--;
    if (back < max && s[back] >= 0xC0) return back;
    return max;
}

// The server reads the fields by position, so the order of the writes is the format. The zero
// fields have to stay as well, or everything behind them would shift.
i32 member_build_login(const char *name, u32 name_len, const char *encrypted, const char *check,
                       u8 *buf, u32 capacity, u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_LOGIN);
    w.str(name, member_utf8_cut(name, name_len, MEMBER_NAME_MAX));
    w.u8_(0);
    w.u32_(0);
    w.tail();
    // strnlen caps the text at 64 bytes and a null pointer is sent as an empty string; check is
    // handled the same way with 32.
    w.str(encrypted, encrypted ? (u32)strnlen(encrypted, 64) : 0);
    w.str(MEMBER_PEER_TEXT);
    w.str(check, check ? (u32)strnlen(check, 32) : 0);
    return finish(w, length);
}

i32 member_build_user_info(u64 user_id, const char *session, u32 session_len, u8 *buf,
                           u32 capacity, u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_USER_INFO);
    session_fields(w, user_id, session, session_len);
    return finish(w, length);
}

i32 member_build_report(u64 user_id, const char *session, u32 session_len, u64 file_size,
                        const char *identifier, const char *text, u32 text_len, u8 *buf,
                        u32 capacity, u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_REPORT);
    session_fields(w, user_id, session, session_len);
    w.u64_(file_size);
    // Reads at most 40 bytes, so an identifier of full length needs no NUL.
    w.str(identifier, identifier ? (u32)strnlen(identifier, 40) : 0);
    w.str(text, text_len > MEMBER_REPORT_TEXT_MAX ? MEMBER_REPORT_TEXT_MAX : text_len);
    w.u8_(0);
    w.u32_(0);
    return finish(w, length);
}

i32 member_build_logout(u64 user_id, const char *session, u32 session_len, u8 *buf, u32 capacity,
                        u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_LOGOUT);
    session_fields(w, user_id, session, session_len);
    return finish(w, length);
}

i32 member_build_keepalive(u64 user_id, const char *session, u32 session_len, u8 *buf,
                           u32 capacity, u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_KEEPALIVE);
    session_fields(w, user_id, session, session_len);
    return finish(w, length);
}

// Carries no session, only the user id and the client tail, and so does not use session_fields().
i32 member_build_vip_info(u64 user_id, u8 *buf, u32 capacity, u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_VIP_INFO);
    w.u64_(user_id);
    w.tail();
    return finish(w, length);
}

i32 member_build_server_list(const char *host, u32 host_len, u32 kind, u8 *buf, u32 capacity,
                             u32 *length) {
    writer w(buf, capacity);
    begin(w, MEMBER_CMD_SERVER_LIST);
    // The tail precedes the request's own fields here, whereas login sends the name first.
    w.tail();
    w.str(host, host_len);
    // Slot 0 always stands for the host name and stays empty: address 0, port 0.
    w.str("0.0.0.0");
    w.u16_(0);
    w.u32_(kind);
    return finish(w, length);
}

i32 member_parse_login(const u8 *buf, u32 len, member_account *acct) {
    reader r(buf, len);
    r.head();
    u8 result = r.u8_();
    // err comes before result: a failed read returns 0, which would otherwise pass for success.
    if (r.err) return r.err;
    // A refusal by the server leaves acct unchanged. Past this point fields are stored as they are
    // read, so a reply that breaks off leaves acct partly filled and the return value must be
    // checked first.
    if (result) return result;
    acct->user_id = r.u64_();
    r.str(acct->user_name, 64, &acct->user_name_len, true);
    acct->user_number = r.u64_();
    acct->name_kind = r.u8_();
    r.str(acct->session_id, 64, &acct->session_id_len);
    // Passed over only to reach the avatar address behind it.
    r.skip_str();
    r.str(acct->avatar_url, 128, &acct->avatar_url_len);
    return r.err;
}

i32 member_parse_user_info(const u8 *buf, u32 len, member_account *acct) {
    reader r(buf, len);
    r.head();
    u8 result = r.u8_();
    if (r.err) return r.err;
    if (result) return result;
    r.str(acct->nickname, 64, &acct->nickname_len, true);
    acct->experience = r.u32_();
    acct->level = r.u8_();
    acct->global_rank = r.u32_();
    // The remaining fields are not stored, but reading them makes a reply that ends early return
    // an error, even though the fields above are already set.
    r.u8_();
    r.skip_str();
    r.skip_str();
    r.skip_str();
    r.u8_();
    r.u8_();
    r.u32_();
    r.u32_();
    r.skip_str();
    return r.err;
}

i32 member_parse_vip_info(const u8 *buf, u32 len, member_account *acct) {
    reader r(buf, len);
    r.head();
    u16 result = r.u16_();
    if (r.err) return r.err;
    if (result) return result;
    // flag and grade wait in locals until the whole reply has been read, so acct changes only on
    // success.
    u8 flag = r.u8_();
    r.u32_();
    u16 grade = r.u16_();
    r.u32_();
    r.u32_();
    r.skip_str();
    r.skip_str();
    r.u8_();
    r.u8_();
    r.u32_();
    if (r.err) return r.err;
    acct->vip_flag = flag;
    acct->vip_grade = grade;
    return 0;
}

i32 member_parse_keepalive(const u8 *buf, u32 len, u8 *status) {
    reader r(buf, len);
    r.head();
    u8 result = r.u8_();
    if (r.err) return r.err;
    if (result) return result;
    // These fields are read only to reach the status byte behind them.
    r.u64_();
    r.u8_();
    r.skip_str();
    u8 s = r.u8_();
    if (r.err) return r.err;
    *status = s;
    return 0;
}

i32 member_parse_report(const u8 *buf, u32 len, u32 *new_experience) {
    reader r(buf, len);
    r.head();
    u8 result = r.u8_();
    if (r.err) return r.err;
    if (result) return result;
    r.u32_();
    r.u32_();
    // The third of four numbers is the one handed out; the fourth is still read, so a reply
    // without it fails.
    u32 exp = r.u32_();
    r.u32_();
    if (r.err) return r.err;
    *new_experience = exp;
    return 0;
}

i32 member_parse_logout(const u8 *buf, u32 len) {
    reader r(buf, len);
    r.head();
    u8 result = r.u8_();
    if (r.err) return r.err;
    // With the head and result readable, the server's code is the return value, 0 for success.
    return result;
}

i32 member_parse_server_list(const u8 *buf, u32 len, member_server_list *out) {
    reader r(buf, len);
    r.head();
    u32 count = r.u32_();
    if (r.err) return r.err;
    // addrs has 16 places, so the count is capped before the loop. Entries beyond that stay
    // unread.
    if (count > MEMBER_MAX_SLOTS) count = MEMBER_MAX_SLOTS;
    // Built aside and zeroed: places past count stay empty, and *out changes only when every entry
    // was good.
    member_server_list list{};
    for (u32 i = 0; i < count; i++) {
        char text[32];
        u32 n = 0;
        r.str(text, 31, &n);
        u16 port = r.u16_();
        // Must come before the address is parsed: after a failed read, text may never have been
        // filled.
        if (r.err) return r.err;
        u32 ip = 0;
        i32 err = kx_parse_ipv4(text, &ip);
        // One bad address rejects the whole list. None is skipped, so each entry keeps the index
        // it had in the reply.
        if (err) return err;
        list.addrs[i] = {ip, port};
    }
    list.count = count;
    *out = list;
    return 0;
}
