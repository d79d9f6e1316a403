// The page cache's names and files: documents and images are cached under
// names made of the MD5 of their addresses, fresh for a day by the wall clock
// (kx_time, which tests can move), and gzip replies are unpacked in place.
// Any thread: these touch only the files they are given.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    MINIHTML_FRESH_SECONDS = 86400,
    // A gzip reply unpacks to at most this many bytes.
    MINIHTML_GUNZIP_MAX = 4u << 20,
};

// 32 upper-case hex digits of the MD5 of the whole address into out (33 bytes).
void minihtml_address_md5(const char *address, char *out);
// The image cache's file-name format for an address, found by searching it
// (ASCII case ignored) for ".png", ".jpg", ".bmp", ".gif" and ".xxx" in that
// order: "%s.png" ... "%s.XXX", or "%s" when none is there.
const char *minihtml_image_name_format(const char *address);
// Whether the file exists (*exists) and was modified less than a day ago.
bool minihtml_cache_fresh(const char *path, bool *exists);

// Length of the gzip member header at the start of buf (the flags' optional
// fields included); -1 when buf is too short to hold it.
i32 minihtml_gzip_header_length(const u8 *buf, u32 len);
// Unpacks the one gzip member of gz_path into out_path: 0, or -1 when a file
// cannot be opened, the stream is broken or ends early, the CRC-32 or the size
// in the trailer does not match, or the output would pass MINIHTML_GUNZIP_MAX.
// On -1 no output file is left.
i32 minihtml_gunzip_file(const char *gz_path, const char *out_path);
// gunzip into path + ".temp", then the result moved over path; on failure both
// are deleted. 0 or -1.
i32 minihtml_gunzip_in_place(const char *path);
