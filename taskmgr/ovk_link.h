// Link and file-name helpers of the task manager: the file name of a new task
// taken from its link before the engine has seen the server. They decode the
// program's own "brivane://" links, take the name out of ed2k and HTTP or FTP
// links, decode percent escapes and make the result a valid file name.
//
// Any thread; no lock. The only state is the result buffer of
// ovk_file_name_from_url, which belongs to the calling thread.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    OVK_NAME_SIZE = 256,     // a file name with its NUL
    OVK_LINK_MAX = 512,      // the longest link taken
    OVK_LINK_NAME_MAX = 247, // a name taken from a link is cut to this many bytes
};

// The file name for the first len bytes of a link, in the calling thread's
// buffer of OVK_NAME_SIZE bytes (valid until its next call); null for a null
// link, len 0 or above OVK_LINK_MAX, a link without "://", a "brivane://"
// link whose body is too short to carry an address, or an ed2k link without
// "|file|" and a '|' after the name. The name never holds a path separator
// and is never "." or "..".
char *ovk_file_name_from_url(const char *link, u32 len);

// Decodes len characters of standard Base64 (under 512), completed with '='
// to a multiple of four, into out (out_size bytes); a group ending in "="
// gives two bytes, one ending in "==" one. No terminator is written. The
// number of bytes written, or -1 for a null argument, a text of 512
// characters or more, or an out too small.
i32 ovk_base64_decode(const char *text, u32 len, u8 *out, u32 out_size);

// dst (dst_size bytes) is zeroed and receives src with every '%' and two hex
// digits (either case) turned into their byte; a lone '%' and '+' stay as
// they are. The number of escapes decoded; -1 for a null argument or a
// dst_size below the source's length or too small for the result and its NUL.
i32 ovk_percent_decode(const char *src, char *dst, u32 dst_size);

// Turns name (a buffer of OVK_NAME_SIZE bytes) into a file name in place:
// percent-decoded; the text from the last '/' on (the '/' included) when it
// is longer than 2 characters; at most 248 bytes, cut at a character's
// boundary; cut at the first ';'; then extension (when given) appended unless
// the name already ends in it, ASCII case ignored. 1; 0 for a null or empty
// name, a name not terminated within its buffer, a failed decoding or an
// extension that does not fit.
i32 ovk_url_file_name(char *name, const char *extension);

// 1 when name is a usable file name: not empty, not "." or "..", and none of
// < > / \ | : " * ? TAB CR LF; 0 otherwise (also for null).
i32 ovk_name_is_valid(const char *name);

// Repairs name (a buffer of OVK_NAME_SIZE bytes) in place: every refused
// character of name and extension becomes '_'; the extension (when given,
// with its '.', at least 2 characters) is appended unless the name already
// ends in it; an empty name becomes "UNKNOWN_FILE_NAME".
void ovk_sanitize_file_name(char *name, const char *extension);
