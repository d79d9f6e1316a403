#include "engine/progress_file.h"

#include <cstring>

#include "base/kx_buf_cursor.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"

namespace {

u64 unit_size() {
    return range_get_data_unit_size();
}

// A whole progress file in memory.
struct image {
    u8 *data;
    u32 len;
};

void image_free(image *im) {
    if (im->data) kx_free(im->data);
    im->data = nullptr;
}

// Reads the file at path whole; false when it is missing, unreadable or
// larger than any progress file of ours.
bool read_image(const char *path, image *im) {
    *im = image{nullptr, 0};
    u64 size = 0;
    u32 mtime = 0;
    if (kx_fs_stat(path, &size, &mtime) != 0 || size == 0 || size > PROGRESS_FILE_MAX_BYTES)
        return false;
    void *p = nullptr;
    if (kx_malloc((u32)size, &p) != 0 || !p) return false;
    im->data = static_cast<u8 *>(p);
    kx_file_handle h = KX_FILE_INVALID;
    bool ok = kx_fs_open(path, 0, &h) == 0;
    u32 got = 0;
    while (ok && got < size) {
        u32 n = 0;
        ok = kx_file_read(h, im->data + got, (u32)size - got, &n) == 0 && n > 0;
        got += n;
    }
    if (h != KX_FILE_INVALID) kx_file_close(h);
    im->len = got;
    if (!ok) image_free(im);
    return ok;
}

// The fields up to and including the range list, as read.
struct header {
    u32 version;
    u32 unit_size;
    u64 file_size;
    u8 temp_name;
    u32 cid_known;
};

// Reads a length-prefixed text of at most max bytes into out (NUL-terminated).
bool get_text(const u8 **pos, i32 *left, char *out, u32 max) {
    u32 len = 0;
    if (kx_buf_get_u32(pos, left, &len) != 0 || len > max) return false;
    if (kx_buf_get_bytes(pos, left, out, len) != 0) return false;
    out[len] = 0;
    return true;
}

// Converts a stored range to the current unit: first = ceil(index x stored /
// U), end = floor((index + num) x stored / U), cut at the file's last unit.
range convert_range(u32 index, u32 num, u32 stored_unit, u64 file_size) {
    const u64 U = unit_size();
    u64 first = ((u64)index * stored_unit + U - 1) / U;
    u64 end = ((u64)index + num) * stored_unit / U;
    if (file_size) {
        u64 units = (file_size + U - 1) / U;
        if (end > units) end = units;
    }
    if (end <= first || first > 0xFFFFFFFFull) return range{0, 0};
    if (end - first > 0xFFFFFFFFull) end = first + 0xFFFFFFFFull;
    return range{(u32)first, (u32)(end - first)};
}

// Reads fields 1 to 16. With fi the names, addresses, CID and size go into
// the record and the ranges into `written`; without it into scratch space,
// and *units sums the stored ranges in the current unit.
bool read_header(const u8 **pos, i32 *left, header *h, file_info *fi, u64 *units) {
    char scratch[FILE_INFO_URL_FIELD];
    if (kx_buf_get_u32(pos, left, &h->version) != 0) return false;
    if (h->version == 5) {
        if (kx_buf_get_u32(pos, left, &h->unit_size) != 0 || h->unit_size == 0) return false;
    } else if (h->version == 3 || h->version == 4) {
        h->unit_size = PROGRESS_FILE_OLD_UNIT;
    } else {
        return false;
    }
    if (kx_buf_get_u64(pos, left, &h->file_size) != 0) return false;
    if (fi && h->file_size && file_info_set_file_size(fi, h->file_size) != 0) return false;
    if (kx_buf_get_u8(pos, left, &h->temp_name) != 0) return false;
    if (fi) fi->temp_name = h->temp_name != 0;
    if (!get_text(pos, left, fi ? fi->name : scratch, FILE_INFO_NAME_MAX)) return false;
    if (!get_text(pos, left, fi ? fi->url : scratch, FILE_INFO_URL_MAX)) return false;
    if (!get_text(pos, left, fi ? fi->ref_url : scratch, FILE_INFO_URL_MAX)) return false;
    u32 block_size = 0, hash_len = 0;
    if (kx_buf_get_u32(pos, left, &block_size) != 0) return false;
    if (kx_buf_get_u32(pos, left, &hash_len) != 0 || hash_len != FILE_INFO_HASH_SIZE) return false;
    if (kx_buf_get_u32(pos, left, &h->cid_known) != 0) return false;
    if (h->cid_known == 1) {
        u8 cid[20];
        if (kx_buf_get_bytes(pos, left, cid, 20) != 0) return false;
        if (fi) file_info_set_cid(fi, cid);
    }
    u32 count = 0;
    if (kx_buf_get_u32(pos, left, &count) != 0) return false;
    for (u32 i = 0; i < count; ++i) {
        u32 index = 0, num = 0;
        if (kx_buf_get_u32(pos, left, &index) != 0 || kx_buf_get_u32(pos, left, &num) != 0)
            return false;
        range r = convert_range(index, num, h->unit_size, h->file_size);
        if (!r.num) continue;
        if (fi && range_list_add(&fi->written, &r, nullptr, nullptr) != 0) return false;
        if (units) *units += r.num;
    }
    return true;
}

// The image of the record as a version-5 progress file.
i32 build_image(const file_info *fi, const range_list *ranges, image *im) {
    u32 name_len = (u32)std::strlen(fi->name), url_len = (u32)std::strlen(fi->url),
        ref_len = (u32)std::strlen(fi->ref_url);
    bool bitmap = fi->hashes_given || !fi->block_verify;
    u32 bitmap_len = (fi->blocks.block_count + 7) / 8;
    u64 size = 4 + 4 + 8 + 1 + 12 + (u64)name_len + url_len + ref_len + 12 +
               (fi->cid_known ? 20 : 0) + 4 + 8ull * ranges->node_count + 4 +
               (bitmap ? 4 + bitmap_len : 0);
    if (size > PROGRESS_FILE_MAX_BYTES) return BUFFER_OVERFLOW;
    void *p = nullptr;
    if (kx_malloc((u32)size, &p) != 0 || !p) return OUT_OF_MEMORY;
    im->data = static_cast<u8 *>(p);
    im->len = (u32)size;
    u8 *pos = im->data;
    i32 left = (i32)size;
    i32 rc = kx_buf_put_u32(&pos, &left, PROGRESS_FILE_VERSION);
    rc |= kx_buf_put_u32(&pos, &left, (u32)unit_size());
    rc |= kx_buf_put_u64(&pos, &left, fi->file_size);
    rc |= kx_buf_put_u8(&pos, &left, (u8)fi->temp_name);
    rc |= kx_buf_put_u32(&pos, &left, name_len);
    rc |= kx_buf_put_bytes(&pos, &left, fi->name, name_len);
    rc |= kx_buf_put_u32(&pos, &left, url_len);
    rc |= kx_buf_put_bytes(&pos, &left, fi->url, url_len);
    rc |= kx_buf_put_u32(&pos, &left, ref_len);
    rc |= kx_buf_put_bytes(&pos, &left, fi->ref_url, ref_len);
    rc |= kx_buf_put_u32(&pos, &left, fi->block_size);
    rc |= kx_buf_put_u32(&pos, &left, FILE_INFO_HASH_SIZE);
    rc |= kx_buf_put_u32(&pos, &left, fi->cid_known);
    if (fi->cid_known) rc |= kx_buf_put_bytes(&pos, &left, fi->cid, 20);
    rc |= kx_buf_put_u32(&pos, &left, ranges->node_count);
    for (const range_node *n = ranges->head; n; n = n->next) {
        rc |= kx_buf_put_u32(&pos, &left, n->index);
        rc |= kx_buf_put_u32(&pos, &left, n->num);
    }
    rc |= kx_buf_put_u32(&pos, &left, bitmap ? 1 : 0);
    if (bitmap) {
        rc |= kx_buf_put_u32(&pos, &left, bitmap_len);
        rc |= kx_buf_put_bytes(&pos, &left, fi->blocks.bitmap, bitmap_len);
    }
    if (rc != 0 || left != 0) {
        image_free(im);
        return BUFFER_OVERFLOW;
    }
    return 0;
}

} // namespace

i32 file_info_open_cfg(file_info *fi) {
    char path[KX_PATH_MAX];
    return file_info_path(fi, ".cfg", path);
}

u32 file_info_save_cfg(file_info *fi) {
    // Data before metadata: the ranges named below are on the device first.
    u32 units = (u32)range_list_unit_count(&fi->written);
    fm_file *f = fi->fm_file ? fi->fm_file : fi->closing_file;
    if (units != fi->cfg_saved_units && f && file_manager_sync_data(f) != 0) return 0;
    return progress_file_write(fi, &fi->written);
}

u32 progress_file_write(file_info *fi, const range_list *ranges) {
    char path[KX_PATH_MAX];
    if (!fi->name[0] || !fi->directory[0] || file_info_path(fi, ".cfg", path) != 0) return 0;
    image im{nullptr, 0};
    if (build_image(fi, ranges, &im) != 0) return 0;
    i32 rc = kx_fs_replace_private(path, im.data, im.len);
    image_free(&im);
    if (rc != 0) return 0;
    fi->cfg_saved_units = (u32)range_list_unit_count(ranges);
    ++fi->cfg_save_seq;
    kx_get_tick_ms(&fi->cfg_saved_tick);
    return 1;
}

u32 file_info_load_cfg(file_info *fi, const char *path) {
    if (!fi || !path) return 0;
    image im;
    if (!read_image(path, &im)) return 0;
    u32 ok = progress_file_apply(fi, im.data, im.len);
    image_free(&im);
    if (!ok) return 0;
    if (file_info_open_file(fi) != 0) return 0;
    fi->stats[0] = file_info_get_written_size(fi);
    return 1;
}

u32 progress_file_apply(file_info *fi, const u8 *data, u32 len) {
    if (!fi || !data || len > PROGRESS_FILE_MAX_BYTES) return 0;
    const u8 *pos = data;
    i32 left = (i32)len;
    header h{};
    bool ok = read_header(&pos, &left, &h, fi, nullptr);
    if (ok) ok = range_list_copy(&fi->written, &fi->receiver.received) == 0;
    const u8 *bitmap = nullptr;
    u32 bitmap_len = 0, has_bitmap = 0;
    if (ok && h.version >= 4) {
        ok = kx_buf_get_u32(&pos, &left, &has_bitmap) == 0;
        if (ok && has_bitmap == 1) {
            ok = kx_buf_get_u32(&pos, &left, &bitmap_len) == 0;
            // Only the bytes the block table can use are taken; a longer
            // stored bitmap is cut, a shorter one leaves the rest clear.
            u32 count = h.file_size ? (u32)((h.file_size + file_info_block_size_for(h.file_size) - 1) /
                                            file_info_block_size_for(h.file_size))
                                    : 0;
            u32 want = (count + 7) / 8;
            if (bitmap_len > want) bitmap_len = want;
            if (ok && (i32)bitmap_len > left) ok = false;
            if (ok) bitmap = pos;
        }
    }
    if (ok && h.file_size) {
        ok = file_info_set_file_size(fi, h.file_size) == 0;
        u32 count = fi->blocks.block_count;
        for (u32 b = 0; ok && b < count; ++b) {
            range br = file_info_block_range(fi, b);
            if (!br.num || !range_list_is_include(&fi->written, &br)) continue;
            bool set = h.version == 3 || (bitmap && b / 8 < bitmap_len && (bitmap[b / 8] >> (b & 7) & 1));
            if (!set) continue;
            file_info_set_block_bit(fi, b, 1);
            range_list_add(&fi->verified, &br, nullptr, nullptr);
        }
        fi->bitmap_loaded = (h.version == 3 || bitmap) ? 1 : 0;
        if (fi->bitmap_loaded && fi->blocks.bitmap) {
            // What the file vouched for, kept to tell later checks apart.
            u32 len = (count + 7) / 8;
            void *p = nullptr;
            if (fi->loaded_bitmap) kx_free(fi->loaded_bitmap);
            fi->loaded_bitmap = nullptr;
            fi->loaded_bitmap_len = 0;
            if (len && kx_malloc(len, &p) == 0 && p) {
                std::memcpy(p, fi->blocks.bitmap, len);
                fi->loaded_bitmap = static_cast<u8 *>(p);
                fi->loaded_bitmap_len = len;
            }
        }
    }
    if (!ok) return 0;
    fi->cfg_saved_units = (u32)range_list_unit_count(&fi->written);
    return 1;
}

u64 file_info_read_cfg_size(const char *path) {
    if (!path) return 0;
    image im;
    if (!read_image(path, &im)) return 0;
    u64 size = progress_file_written_size(im.data, im.len);
    image_free(&im);
    return size;
}

bool file_info_cfg_names_whole_file(const char *path, u64 *file_size) {
    *file_size = 0;
    if (!path) return false;
    image im;
    if (!read_image(path, &im)) return false;
    const u8 *pos = im.data;
    i32 left = (i32)im.len;
    header h{};
    u64 units = 0;
    bool ok = im.len <= PROGRESS_FILE_MAX_BYTES && read_header(&pos, &left, &h, nullptr, &units);
    image_free(&im);
    if (!ok || h.file_size == 0 || units * unit_size() < h.file_size) return false;
    *file_size = h.file_size;
    return true;
}

u64 progress_file_written_size(const u8 *data, u32 len) {
    if (!data || len > PROGRESS_FILE_MAX_BYTES) return 0;
    const u8 *pos = data;
    i32 left = (i32)len;
    header h{};
    u64 units = 0;
    if (!read_header(&pos, &left, &h, nullptr, &units)) return 0;
    u64 bytes = units * unit_size();
    return h.file_size && bytes > h.file_size ? h.file_size : bytes;
}
