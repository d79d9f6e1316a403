// The FTP control connection's replies: cutting the received bytes into
// replies (multi-line replies read to their end line), and reading the
// texts the pipe acts on (227 passive address, SIZE and transfer sizes, the
// directory a 550 names). All of it is outside input.
//
// Pure functions over caller-owned bytes: no state, no lock, any thread.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    FTP_REPLY_INCOMPLETE = 10266, // no complete reply in the buffer yet
    FTP_REPLY_BAD_PASV = 10268,   // a 227 text that does not name an address
    FTP_REPLY_PASV_TOO_LONG = 10269,
    FTP_REPLY_BAD_SIZE = 10267,   // a SIZE answer that is not a number
    FTP_REPLY_BAD_TRANSFER_SIZE = 10271,
};

enum : u32 {
    FTP_REPLY_BUFFER = 4096, // the control buffer; 2 spare bytes follow it
    FTP_PASV_HOST_MAX = 127,
    FTP_DIR_TEXT_MAX = 509,
};

// One reply found in the buffer. text is the final line's text after the
// code and its blank (not terminated); whole spans every line of the reply,
// continuation lines of a multi-line reply included.
struct ftp_line {
    i32 code;
    const char *text;
    u32 text_len;
    const char *whole;
    u32 whole_len;
};

// The next reply to act on in buf[0, len): greetings (220) and 451 lines are
// passed over; a 226 while a PASV is outstanding is passed over when "227"
// follows it in the buffer. A line that is not a reply line (no 3-digit code
// with a first digit 1 to 5, no blank after the code) is passed over. A
// multi-line reply ("ddd-" ... "ddd ") counts only once its end line has
// arrived, and lines inside it are never taken for replies of their own.
// *consumed is the number of bytes up to the end of the reply (or of what
// was passed over when the answer is FTP_REPLY_INCOMPLETE).
i32 ftp_reply_next(const char *buf, u32 len, bool pasv_outstanding, ftp_line *out, u32 *consumed);

// The 227 text: "(h1,h2,h3,h4,p1,p2)". host receives "h1.h2.h3.h4"
// (FTP_PASV_HOST_MAX + 1 bytes), *port p1 * 256 + p2. 0, FTP_REPLY_BAD_PASV
// for anything that is not six numbers 0..255 (port 0 included), or
// FTP_REPLY_PASV_TOO_LONG for an address part beyond FTP_PASV_HOST_MAX.
i32 ftp_parse_pasv(const char *text, u32 len, char *host, u16 *port);

// The SIZE answer: the text without surrounding blanks, 1 to 20 digits that
// fit 64 bits. 0 or FTP_REPLY_BAD_SIZE.
i32 ftp_parse_size(const char *text, u32 len, u64 *size);

// The size a transfer reply announces: the number after the last '(' up to
// the first blank ("... (1234 bytes)"). 0 or FTP_REPLY_BAD_TRANSFER_SIZE.
i32 ftp_parse_transfer_size(const char *text, u32 len, u64 *size);

// The directory a 550 reply to CWD names: the text before the last ':',
// 1 to FTP_DIR_TEXT_MAX bytes, beginning with '/', with no control byte; a
// '/' is appended when its last segment is longer than one character.
// out needs FTP_DIR_TEXT_MAX + 2 bytes. 0, or -1 when the text names none.
i32 ftp_parse_550_dir(const char *text, u32 len, char *out);
