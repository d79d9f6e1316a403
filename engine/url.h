// Addresses and file names: splitting an address into its parts, the scheme
// and default-port tables, percent-decoding and -escaping, re-encoding a path
// between code pages when a server refuses it, making a file name from an
// address, rebuilding an address in a normal form, the address hash and the
// table of known file extensions.
//
// Pure functions: no state, no lock, any thread. Text is NUL-terminated bytes
// (GBK inside the engine); addresses fit 512-byte buffers. Every function
// that writes takes the size of its output (or a fixed size stated here) and
// never writes beyond it.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    URL_SCHEME_HTTP = 0,
    URL_SCHEME_FTP = 1,
    URL_SCHEME_MMS = 2,
    URL_SCHEME_HTTPS = 3,
    URL_SCHEME_MMST = 4,
    URL_SCHEME_PEER = 5,
    URL_SCHEME_RTSP = 6,
    URL_SCHEME_RTSPT = 7,
    URL_SCHEME_FTPS = 8,
    URL_SCHEME_SFTP = 9,
    URL_SCHEME_UNKNOWN = 10,
};

enum : u32 {
    URL_TEXT_MAX = 512,      // an address with its NUL
    URL_USER_MAX = 64,       // user name or password with its NUL
    URL_HOST_MAX = 128,      // host with its NUL
    URL_PATH_MAX = 512,      // path with its NUL
    URL_DIR_LEN_MAX = 503,   // directory part, both '/' included
    URL_FILE_LEN_MAX = 247,  // file-name part
    URL_NAME_SIZE = 248,     // a file name with its NUL
    URL_EXT_SIZE = 16,       // an extension with its '.' and NUL
    URL_KNOWN_EXT_COUNT = 40,
};

// Charset classes of url_get_charset_class: the encoding, plus
// URL_CHARSET_ESCAPED when %XX sequences were decoded.
enum : u32 {
    URL_CHARSET_ASCII = 0,
    URL_CHARSET_ESCAPED = 1,
    URL_CHARSET_GBK = 2,
    URL_CHARSET_BIG5 = 4,
    URL_CHARSET_UTF8 = 6,
};

// The parts of an address. dir and file point into the record's own path:
// a copied record must have its path set again (url_set_path) before they are
// used.
struct url_record {
    i32 scheme; // URL_SCHEME_HTTP, _FTP or _HTTPS
    char user[URL_USER_MAX];     // percent-decoded
    char password[URL_USER_MAX]; // percent-decoded
    char host[URL_HOST_MAX];     // 3 to 127 characters
    u32 port;                    // as given, or the scheme's default
    char path[URL_PATH_MAX];     // from the first '/' after the host, not decoded; "/" when none
    char *dir;                   // directory part inside path; null when the path has one '/'
    char *file;                  // file-name part inside path, or null
    u32 dir_len;                 // with its leading and trailing '/'
    u32 file_len;
    char ext[URL_EXT_SIZE];      // with its '.'; ".html" when the address names no file
    u32 dir_charset;
    u32 file_charset;
    u8 reserved[8];
    i32 has_query;               // a '?' follows the last '/' of the path
    i32 known_ext;               // the file name carries one of the known extensions
};

// 0, 1 or 3 when "http://", "ftp://" or "https://" lies within the first 9
// characters (lower case only); URL_SCHEME_UNKNOWN otherwise, also for a null
// text or len of at most 8.
i32 url_get_scheme_type(const char *text, u32 len);
// The first "http://", else "ftp://", else "https://" that begins before
// offset len - 9 (at most 511 bytes are searched); null when none or len < 9.
const char *url_find_scheme_start(const char *text, u32 len);
// Default port of a scheme type; 80 for a type outside the table.
u32 url_default_port(i32 type);
// Scheme text of a type ("http://", ...); "UNKNOWN" outside the table.
const char *url_scheme_text(i32 type);

// ELF hash of the first len bytes (bytes taken as signed), top bit cleared.
// 0; -1 for a null text or out, len 0 or a text shorter than len.
i32 url_elf_hash(const char *text, u32 len, u32 *out);
// ASCII letters lowered in place.
void url_to_lower(char *text);
// 1 when text holds one of the 40 known extensions (with its '.') anywhere,
// ASCII case ignored; the first match in table order is copied to out,
// lower case and without terminator, when out is given. The text itself is
// left as it is. 0 otherwise (also for a null text).
i32 url_has_known_extension(const char *text, char *out);
// The known extension at index i (".exe", ...), null past the table.
const char *url_known_extension(u32 i);

// Unsafe: space " # % < > [ \ ] ^ ` { | } ~, 0-31 and 127.
i32 url_is_unsafe_char(u8 c);
// Reserved: $ & + , / : ; = ? @
i32 url_is_reserved_char(u8 c);

// dst (dst_size bytes) is cleared, then receives src with every '%' and two
// hex digits turned into their byte. The number of sequences decoded; -1 for
// a null argument or a dst_size below strlen(src) or too small for the
// decoded text and its NUL (dst is then left empty).
i32 url_decode(const char *src, char *dst, u32 dst_size);
// As url_decode, but a sequence that gives a reserved character stays encoded.
i32 url_decode_unreserved(const char *src, char *dst, u32 dst_size);
// A '%' with two hex digits is copied; any other '%' becomes %25; an unsafe
// byte or one of 128 or more becomes '%' and two upper-case digits. The
// number of escapes made; -1 for a null argument or a dst_size below
// strlen(src). Output stops before a byte or escape that would not fit with
// the NUL.
i32 url_escape(const char *src, char *dst, u32 dst_size);
// Charset class of the first len bytes (at most 511).
u32 url_get_charset_class(const char *text, u32 len);

// Splits an address (len 9 to 511; other text may come before the scheme)
// into out. 0, or -1 when it does not parse.
i32 url_parse(const char *text, u32 len, url_record *out);
// Replaces the path of a parsed address (a redirect) and derives directory,
// file name, charset classes, extension and has_query again. The path begins
// with '/'; -1 for a null argument, another path or len outside 1..511.
i32 url_set_path(url_record *rec, const char *path, u32 len);
// Sets ext and known_ext from the path and file name.
void url_fill_extension(url_record *rec);

// Turns name (a buffer of URL_NAME_SIZE bytes) into a file name in place:
// percent-decoded; only the text after the last '/' when at least two
// characters follow it; cut at the first ';'; ext appended unless the name
// already ends in it (ASCII case ignored). 1; 0 for a null or empty name, a
// name not terminated within its buffer, a failed decoding or an extension
// that does not fit.
i32 url_make_file_name(char *name, const char *ext);
// The last steps of a file name made from an address, in place: cut at the
// first ';', then ext (when given) appended unless the name already ends in
// it (a '.' that is not the first character, two or more characters after
// it; ASCII case ignored). 1; 0 when the extension does not fit name_size.
i32 url_finish_file_name(char *name, u32 name_size, const char *ext);
// A file name for an address into out (URL_NAME_SIZE bytes): its file-name
// part made usable, or the host followed by ".html". 0; -1 for a null text or
// out, len outside 1..512, a text shorter than len or an address that does
// not parse.
i32 url_make_name_from_url(const char *text, u32 len, char *out);
// 1 when the address parses and names a user.
i32 url_has_user_info(const char *text);
// out (out_size at least 512) := scheme, host, ":port" when not the default,
// the path with unreserved sequences decoded; no user or password; trailing
// blanks removed. 0 when out equals text, else the number of sequences
// decoded, or 1 when none; -1 for a failed parse or a short out.
i32 url_normalize(const char *text, char *out, u32 out_size);
// "http://" host "/" segment "/" cid "/" gcid "/" size "/" ... "/" name, cid
// and gcid 40 hex digits, size hexadecimal (added into *size, which must be
// 0 on entry; a size beyond 64 bits is refused). name receives at most 247
// bytes and a NUL. 0; 1 when cid or gcid is all zeros; -1 otherwise.
i32 url_parse_cid_link(const char *text, u32 len, u8 *cid, u8 *gcid, u64 *size, char *name);

// Path re-encodings for a server that refuses a path.
enum : i32 {
    URL_MODE_NONE = 0,
    URL_MODE_DECODE = 1,
    URL_MODE_ESCAPE = 2,
    URL_MODE_GBK_UTF8_ESCAPE = 3,
    URL_MODE_GBK_UTF8 = 4,
    URL_MODE_UTF8_GBK_ESCAPE = 5,
    URL_MODE_UTF8_GBK = 6,
    URL_MODE_BIG5_UTF8_ESCAPE = 7,
    URL_MODE_BIG5_UTF8 = 8,
    URL_MODE_EXHAUSTED = 9,
};
// Applies one mode to the first len bytes of text (at most 511) into out. 0;
// -1 when a step fails, the mode is unknown or the result does not fit.
i32 url_convert_by_mode(const char *text, u32 len, char *out, u32 out_size, i32 mode);
// Tries the modes that follow *mode and keeps the first that applies: 0 with
// *mode the mode applied, or -1 with *mode URL_MODE_EXHAUSTED.
i32 url_convert_next_mode(const char *text, u32 len, char *out, u32 out_size, i32 *mode);
