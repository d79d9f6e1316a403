// The FTP control-reply parser as the pipe drives it: bytes arrive in pieces
// into the 4 KB control buffer, every complete reply is taken out of it in
// turn (what it passed over is dropped), and the texts the pipe acts on are
// read as addresses, sizes and directories. The first input byte chooses the
// piece sizes and whether a PASV is outstanding. Every span the parser gives
// must lie inside the bytes received.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sources/ftp_reply.h"

namespace {

void inside(const char *p, u32 len, const char *buf, u32 filled) {
    if (!p || p < buf || p + len > buf + filled) abort();
}

void read_texts(const ftp_line &l) {
    char host[FTP_PASV_HOST_MAX + 1];
    u16 port = 0;
    if (ftp_parse_pasv(l.text, l.text_len, host, &port) == 0 &&
        (port == 0 || strlen(host) > FTP_PASV_HOST_MAX))
        abort();
    u64 size = 0;
    ftp_parse_size(l.text, l.text_len, &size);
    ftp_parse_transfer_size(l.text, l.text_len, &size);
    char dir[FTP_DIR_TEXT_MAX + 2];
    if (ftp_parse_550_dir(l.text, l.text_len, dir) == 0) {
        size_t n = strlen(dir);
        if (n == 0 || n > FTP_DIR_TEXT_MAX + 1 || dir[0] != '/' || dir[n - 1] != '/') abort();
        for (size_t i = 0; i < n; ++i)
            if ((unsigned char)dir[i] < 0x20) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    u32 step = (data[0] & 0x7f) + 1;
    bool pasv = (data[0] & 0x80) != 0;
    ++data;
    --size;
    char buf[FTP_REPLY_BUFFER + 2];
    u32 filled = 0;
    size_t at = 0;
    while (at < size) {
        u32 room = FTP_REPLY_BUFFER - filled;
        if (room == 0) break; // the pipe fails here (10241)
        u32 n = step < room ? step : room;
        if (n > size - at) n = (u32)(size - at);
        std::memcpy(buf + filled, data + at, n);
        at += n;
        filled += n;
        for (;;) {
            ftp_line l{};
            u32 used = 0;
            i32 rc = ftp_reply_next(buf, filled, pasv, &l, &used);
            if (used > filled) abort();
            if (rc == 0) {
                if (l.code < 100 || l.code > 599 || used == 0) abort();
                inside(l.text, l.text_len, buf, filled);
                inside(l.whole, l.whole_len, buf, filled);
                read_texts(l);
            } else if (rc != FTP_REPLY_INCOMPLETE) {
                abort();
            }
            std::memmove(buf, buf + used, filled - used);
            filled -= used;
            if (rc != 0) break;
        }
    }
    return 0;
}
