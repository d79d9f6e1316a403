/*
 * Names cached pages by address, judges cached files by age and unpacks gzip replies on disk.
 * minihtml_gunzip_in_place works through minihtml_gunzip_file, which asks
 * minihtml_gzip_header_length where the deflate data starts and then streams it through two fixed
 * buffers, counting and checksumming the output. The output is kept only when length and checksum
 * agree with the trailer. The functions share no state, so each call stands alone.
 */
#include "ui/toolkit/page/minihtml_cache.h"

#include <zlib.h>

#include <cstring>
#include <string>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_str.h"
#include "base/kx_time.h"

namespace {

enum : u32 { BLOCK = 4096, TRAILER = 8 };

// Closes both files; on failure the output is deleted.
i32 end_gunzip(kx_file_handle in, kx_file_handle out, const char *out_path, z_stream *zs, bool zs_live, i32 rc) {
    // zs_live is false on exits taken before inflateInit2 has succeeded, when there is no inflate
    // state to release.
    if (zs_live) inflateEnd(zs);
    kx_file_close(in);
    kx_file_close(out);
    if (rc != 0) kx_fs_delete(out_path);
    return rc;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 78 56 34 12 gives
// 0x12345678.
u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

} // namespace

void minihtml_address_md5(const char *address, char *out) {
    static const char hex[] = "0123456789ABCDEF";
    kx_md5_ctx ctx;
    u8 digest[KX_MD5_DIGEST_SIZE];
    kx_md5_init(&ctx);
    kx_md5_update(&ctx, address, kx_strlen(address));
    kx_md5_final(&ctx, digest);
    for (int i = 0; i < KX_MD5_DIGEST_SIZE; i++) {
        // High nibble first: the byte 0x3A is written as "3A".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
}

const char *minihtml_image_name_format(const char *address) {
    struct ext {
        const char *needle;
        const char *format;
    };
    static const ext exts[] = {
        {".png", "%s.png"}, {".jpg", "%s.jpg"}, {".bmp", "%s.bmp"}, {".gif", "%s.gif"}, {".xxx", "%s.XXX"},
    };
    std::string lower = address != nullptr ? address : "";
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    // Table order decides, not the place in the address: "a.gif?x=.png" gives "%s.png".
    for (const ext &e : exts)
        if (lower.find(e.needle) != std::string::npos) return e.format;
    return "%s";
}

bool minihtml_cache_fresh(const char *path, bool *exists) {
    u64 size = 0;
    u32 mtime = 0, now = 0;
    bool there = kx_fs_stat(path, &size, &mtime) == 0;
    if (exists != nullptr) *exists = there;
    // When the clock cannot be read the file counts as stale, but *exists still reports it.
    if (!there || kx_time(&now) != 0) return false;
    // A file from the future (a clock set back) counts as fresh, as a day's age would.
    return (i64)now - (i64)mtime < (i64)MINIHTML_FRESH_SECONDS;
}

i32 minihtml_gzip_header_length(const u8 *buf, u32 len) {
    if (buf == nullptr || len < 10) return -1;
    u8 flags = buf[3];
    u32 at = 10;
    // The extra field is a two-byte little-endian length and then that many bytes: a length of 6
    // moves at from 10 to 18.
    if (flags & 0x04) {
        if (len < at + 2) return -1;
        u32 extra = (u32)buf[at] | (u32)buf[at + 1] << 8;
        at += 2 + extra;
        if (at > len) return -1;
    }
    // Name and comment are both zero-terminated and stand in this order. The name "a.xml" alone
    // moves at from 10 to 16.
    for (u8 bit : {(u8)0x08, (u8)0x10}) {
        if (!(flags & bit)) continue;
        while (at < len && buf[at] != 0) at++;
        if (at >= len) return -1;
        at++; // the terminating zero
    }
    if (flags & 0x02) {
        at += 2;
        if (at > len) return -1;
    }
    return (i32)at;
}

i32 minihtml_gunzip_file(const char *gz_path, const char *out_path) {
    kx_file_handle in = KX_FILE_INVALID, out = KX_FILE_INVALID;
    if (kx_fs_open_read(gz_path, &in) != 0) return -1;
    kx_fs_delete(out_path); // opening keeps old contents; the output starts empty
    if (kx_fs_open(out_path, 0, &out) != 0) {
        kx_file_close(in);
        return -1;
    }
    z_stream zs{};
    u64 file_size = 0;
    // The smallest size let through is 18, a bare header plus the trailer; the upper limit keeps
    // the trailer's offset within a u32.
    if (kx_file_get_size(in, &file_size) != 0 || file_size < 10 + TRAILER || file_size > 0xffffffffu)
        return end_gunzip(in, out, out_path, &zs, false, -1);
    u8 trailer[TRAILER];
    u32 got = 0;
    u64 body_end = file_size - TRAILER;
    if (kx_file_read_at(in, trailer, TRAILER, (u32)body_end, 0, &got) != 0 || got != TRAILER ||
        kx_file_seek(in, 0, 0) != 0)
        return end_gunzip(in, out, out_path, &zs, false, -1);

    static_assert(BLOCK > 0);
    u8 inbuf[BLOCK], outbuf[BLOCK];
    u32 n = 0;
    if (kx_file_read(in, inbuf, BLOCK, &n) != 0) return end_gunzip(in, out, out_path, &zs, false, -1);
    if ((u64)n > body_end) n = (u32)body_end; // the trailer is never inflated
    // The whole header has to lie within this first block; a longer one ends in -1.
    i32 head = minihtml_gzip_header_length(inbuf, n);
    // Negative window bits select raw deflate: the header is skipped by hand and the trailer
    // checked below, so zlib must expect neither.
    if (head < 0 || inflateInit2(&zs, -15) != Z_OK) return end_gunzip(in, out, out_path, &zs, false, -1);
    // Counts file bytes read, header included, so body_end - consumed is what may still be read.
    u64 consumed = n;
    zs.next_in = inbuf + head;
    zs.avail_in = n - (u32)head;
    uLong crc = crc32(0L, Z_NULL, 0);
    u64 total = 0;
    int zr = Z_OK;
    while (zr != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            if (consumed >= body_end) break; // the stream ended before its end mark
            u32 want = body_end - consumed < BLOCK ? (u32)(body_end - consumed) : BLOCK;
            if (kx_file_read(in, inbuf, want, &n) != 0 || n == 0) break;
            consumed += n;
            zs.next_in = inbuf;
            zs.avail_in = n;
        }
        zs.next_out = outbuf;
        zs.avail_out = BLOCK;
        zr = inflate(&zs, Z_NO_FLUSH);
        if (zr != Z_OK && zr != Z_STREAM_END) break;
        u32 made = BLOCK - zs.avail_out;
        total += made;
        // Checked before the write, so the file on disk never passes the limit either.
        if (total > MINIHTML_GUNZIP_MAX) return end_gunzip(in, out, out_path, &zs, true, -1);
        u32 wrote = 0;
        if (made > 0 && (kx_file_write(out, outbuf, made, &wrote) != 0 || wrote != made))
            return end_gunzip(in, out, out_path, &zs, true, -1);
        crc = crc32(crc, outbuf, made);
    }
    if (zr != Z_STREAM_END || (u32)crc != le32(trailer) || (u32)total != le32(trailer + 4))
        return end_gunzip(in, out, out_path, &zs, true, -1);
    return end_gunzip(in, out, out_path, &zs, true, 0);
}

i32 minihtml_gunzip_in_place(const char *path) {
    std::string temp = std::string(path) + ".temp";
    if (minihtml_gunzip_file(path, temp.c_str()) != 0) {
        // The compressed file goes too, so that a broken reply does not stay under the cache name.
        kx_fs_delete(path);
        return -1;
    }
    kx_fs_delete(path);
    if (kx_fs_copy(temp.c_str(), path) != 0) {
        kx_fs_delete(temp.c_str());
        // A copy that failed midway must not be left as the cached file.
        kx_fs_delete(path);
        return -1;
    }
    kx_fs_delete(temp.c_str());
    return 0;
}
