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
// "|file|" and a '|' after the name. The name never holds a path separator.
char *ovk_file_name_from_url(const char *link, u32 len);
