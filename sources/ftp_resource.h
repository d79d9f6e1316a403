// An FTP server resource: one ftp:// address a task's file can come from
// (the task's own address or another source), and what its server taught
// the pipes: the file size, whether it resumes (REST), which spelling of the
// directory and file name it took, and a directory it named itself.
//
// Ownership: the connect manager creates and destroys it; FTP pipes read and
// update it. Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/resource.h"
#include "engine/url.h"

enum : i32 {
    FTP_RES_NOT_FTP = 10246,     // destroy of something that is not an FTP resource
    FTP_RES_BAD_ADDRESS = 10247, // unusable ftp:// address
};

struct ftp_resource {
    resource header; // type 103
    url_record url;  // user and password empty: anonymous
    u64 file_size;   // 0 unknown
    u32 origin;
    u32 size_known;
    u32 path_fixed;     // the directory was taken from a 550 reply (at most once)
    u32 rest_supported; // 1 until the server refuses a REST
    u32 dir_mode;       // the directory spelling that worked (URL_MODE_*; 0 none yet)
    u32 file_mode;      // the same for the file name
};

i32 ftp_res_pool_create();
void ftp_res_pool_destroy();

// FTP_RES_BAD_ADDRESS unless the address is 1 to 511 bytes, parses, is
// ftp://, has no query, a file name, and no control byte in its user,
// password or path (they go into commands).
i32 ftp_res_create(const char *url, u32 len, u32 origin, ftp_resource **out);
i32 ftp_res_destroy(ftp_resource **res);
// 1 when a file name was written to out (size bytes): the address's file
// name when it has a known extension, or (fallback) whatever it has.
i32 ftp_res_get_file_name(ftp_resource *res, char *out, u32 size, bool fallback);
u32 ftp_res_rest_supported(ftp_resource *res);
// Makes dir (a '/'-ended directory) and the file name the address's path. -1 when it does not fit.
i32 ftp_res_set_dir(ftp_resource *res, const char *dir);
