#include "ui/toolkit/image_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jpeglib.h>
#include <png.h>

#include "base/kx_mem.h"

namespace {

// Where a reader's bytes come from: an open file or a block of memory.
struct image_source {
    kx_file_handle file;
    const u8 *data;
    u32 len;
    u32 pos;
};

image_source file_source(kx_file_handle file) {
    return {file, nullptr, 0, 0};
}

image_source memory_source(const u8 *data, u32 len) {
    return {KX_FILE_INVALID, data, data == nullptr ? 0 : len, 0};
}

// Up to size bytes; the count actually read.
u32 source_read(image_source *src, void *buf, u32 size) {
    if (src->data == nullptr) return jpeg_file_read(src->file, buf, size);
    u32 n = src->len - src->pos < size ? src->len - src->pos : size;
    std::memcpy(buf, src->data + src->pos, n);
    src->pos += n;
    return n;
}

bool source_read_all(image_source *src, void *buf, u32 size) {
    return source_read(src, buf, size) == size;
}

// The whole length of the source; 0 when it cannot be told.
u64 source_size(const image_source *src) {
    if (src->data != nullptr) return src->len;
    u64 size = 0;
    return kx_ui_file_get_size(src->file, &size) == KX_OK ? size : 0;
}

bool source_seek(image_source *src, u32 pos) {
    if (src->data == nullptr) return kx_ui_file_seek(src->file, pos, 0) == KX_OK;
    if (pos > src->len) return false;
    src->pos = pos;
    return true;
}

// An owned bitmap of the given layout over a fresh buffer of stride x height
// bytes; null when the size is zero, over the cap, or memory runs out.
bitmap *reader_bitmap(i64 width, i64 height, i32 bpp, i64 stride) {
    i32 bytes = bpp / 8;
    if (width <= 0 || height <= 0 || stride < width * bytes) return nullptr;
    if (stride > BITMAP_MAX_BYTES || height > BITMAP_MAX_BYTES) return nullptr;
    if (stride * height > (i64)BITMAP_MAX_BYTES) return nullptr;
    i32 format = bpp == 16 ? PIXEL_RGB565 : bpp == 24 ? PIXEL_XRGB : PIXEL_ARGB;
    // Made as wide as the padded rows, so that the buffer holds every row.
    bitmap *bm = bitmap_create((i32)((stride + bytes - 1) / bytes), (i32)height, bpp, format);
    if (bm == nullptr) return nullptr;
    bm->width = (i32)width;
    bm->stride = (i32)stride;
    bm->alpha_flag = bpp == 32 ? 1 : 0;
    return bm;
}

// ---- BMP ----

u32 le16(const u8 *p) {
    return (u32)p[0] | (u32)p[1] << 8;
}

u32 le32(const u8 *p) {
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

bitmap *read_bmp(image_source *src, const char *name) {
    u8 fh[14], ih[40];
    if (!source_read_all(src, fh, sizeof(fh)) || !source_read_all(src, ih, sizeof(ih)))
        return nullptr;
    if (fh[0] != 'B' || fh[1] != 'M') {
        std::printf("Error : %s not BMP file\n", name);
        return nullptr;
    }
    u32 offset = le32(fh + 10);
    i64 width = (i32)le32(ih + 4);
    i64 height = (i32)le32(ih + 8);
    i32 bits = (i32)le16(ih + 14);
    bool top_down = height < 0;
    if (top_down) height = -height;
    if (bits != 16 && bits != 24 && bits != 32) {
        std::printf("%d\n", bits);
        std::printf("Error : file format not supported ..\n");
        return nullptr;
    }
    // The size is checked in 64 bits before anything is allocated.
    if (width <= 0 || height <= 0 || width > BITMAP_MAX_BYTES || height > BITMAP_MAX_BYTES)
        return nullptr;
    i64 stride = (bits * width + 31) / 32 * 4;
    if (stride * height > (i64)BITMAP_MAX_BYTES) return nullptr;
    // A file too short for its rows is refused before their buffer is made.
    if ((u64)offset + (u64)(stride * height) > source_size(src)) return nullptr;
    bitmap *bm = reader_bitmap(width, height, bits, stride);
    if (bm == nullptr) {
        std::printf("Error: not enough memory\n");
        return nullptr;
    }
    bool ok = source_seek(src, offset);
    if (ok && top_down) {
        ok = source_read_all(src, bm->pixels, (u32)(stride * height));
    } else {
        for (i64 row = height - 1; ok && row >= 0; --row)
            ok = source_read_all(src, bm->pixels + row * stride, (u32)stride);
    }
    if (!ok) {
        bitmap_free(bm);
        return nullptr;
    }
    return bm;
}

// ---- PNG ----

// Lives in the caller's frame, so that what the reader sets before a libpng
// error is still there after the jump back.
struct png_read_state {
    image_source *src;
    png_structp png;
    png_infop info;
    bitmap *bm;
    png_bytep *rows;
};

// A chunk's length comes from the file, and libpng allocates what an
// ancillary chunk claims (gigabytes for a few bytes of file), only warning
// that it is over its own limit, before it finds the data missing. Its
// allocations are capped here instead: a refused one makes it skip that
// chunk. Nothing libpng itself keeps for an image here comes near the cap
// (the pixels are the reader's own allocation).
enum : u32 { kPngAllocMax = 8u << 20 };

png_voidp png_capped_malloc(png_structp, png_alloc_size_t size) {
    return size > kPngAllocMax ? nullptr : std::malloc(size);
}

void png_plain_free(png_structp, png_voidp p) {
    std::free(p);
}

void png_silent(png_structp, png_const_charp) {}

void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void png_reader(png_structp png, png_bytep buf, png_size_t len) {
    auto *src = static_cast<image_source *>(png_get_io_ptr(png));
    if (len > 0xFFFFFFFFu || source_read(src, buf, (u32)len) != len)
        png_error(png, "png_reader failed");
}

// Nothing with a destructor lives in this frame: a libpng error jumps out of it.
bool png_decode(png_read_state *st) {
    if (setjmp(png_jmpbuf(st->png))) return false;
    png_set_read_fn(st->png, st->src, png_reader);
    png_set_sig_bytes(st->png, 8);
    png_set_user_limits(st->png, 0x7FFF, 0x7FFF);
    png_read_info(st->png, st->info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(st->png, st->info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (depth == 16) png_set_strip_16(st->png);
    if (colour == PNG_COLOR_TYPE_GRAY) {
        png_set_gray_to_rgb(st->png);
        png_set_expand(st->png);
    }
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_expand(st->png);
    if ((colour == PNG_COLOR_TYPE_PALETTE || colour == PNG_COLOR_TYPE_RGB) && depth < 8)
        png_set_expand(st->png);
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(st->png);
        png_set_expand(st->png);
    }
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA || colour == PNG_COLOR_TYPE_RGB_ALPHA)
        png_set_filler(st->png, 0xFF, PNG_FILLER_AFTER);
    if (colour & PNG_COLOR_MASK_COLOR) png_set_bgr(st->png);
    if (png_get_valid(st->png, st->info, PNG_INFO_tRNS)) png_set_expand(st->png);
    png_set_interlace_handling(st->png);
    png_read_update_info(st->png, st->info);

    i64 stride = (i64)png_get_rowbytes(st->png, st->info);
    int pixel_depth = png_get_channels(st->png, st->info) * png_get_bit_depth(st->png, st->info);
    if (pixel_depth != 24 && pixel_depth != 32) png_error(st->png, "unsupported pixel depth");
    if (stride < (i64)width * (pixel_depth / 8)) png_error(st->png, "short rows");
    st->bm = reader_bitmap(width, height, pixel_depth, stride);
    if (st->bm == nullptr) png_error(st->png, "PNG: out of memory");
    void *p = nullptr;
    if (kx_ui_mem_alloc((u32)(height * sizeof(png_bytep)), &p) != KX_OK || p == nullptr)
        png_error(st->png, "PNG: out of memory");
    st->rows = static_cast<png_bytep *>(p);
    for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = st->bm->pixels + (i64)y * stride;
    png_read_image(st->png, st->rows);
    png_read_end(st->png, nullptr);
    return true;
}

bitmap *read_png(image_source *src) {
    u8 sig[8];
    if (!source_read_all(src, sig, sizeof(sig)) || png_sig_cmp(sig, 0, sizeof(sig)) != 0)
        return nullptr;
    png_read_state st = {src, nullptr, nullptr, nullptr, nullptr};
    st.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent, nullptr,
                                      png_capped_malloc, png_plain_free);
    if (st.png == nullptr) return nullptr;
    st.info = png_create_info_struct(st.png);
    bool ok = st.info != nullptr && png_decode(&st);
    png_destroy_read_struct(&st.png, st.info != nullptr ? &st.info : nullptr, nullptr);
    if (st.rows != nullptr) kx_ui_mem_free(st.rows);
    if (!ok && st.bm != nullptr) {
        bitmap_free(st.bm);
        st.bm = nullptr;
    }
    return st.bm;
}

// ---- JPEG ----

enum : u32 { JPEG_READ_CHUNK = 4096 };

struct jpeg_reader {
    jpeg_source_mgr pub; // first: libjpeg hands this address back
    image_source *src;
    bool ended;          // the data ran out before the image did
    u8 buf[JPEG_READ_CHUNK];
};

struct jpeg_error {
    jpeg_error_mgr pub; // first
    std::jmp_buf jump;
};

struct jpeg_read_state {
    jpeg_decompress_struct cinfo;
    jpeg_error err;
    jpeg_reader reader;
    bitmap *bm;
};

void jpeg_init_source(j_decompress_ptr) {}
void jpeg_term_source(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr cinfo) {
    auto *r = reinterpret_cast<jpeg_reader *>(cinfo->src);
    u32 n = source_read(r->src, r->buf, sizeof(r->buf));
    if (n == 0) {
        // An end-of-image marker of our own lets the decoder stop cleanly;
        // the image is refused afterwards.
        r->ended = true;
        r->buf[0] = 0xFF;
        r->buf[1] = JPEG_EOI;
        n = 2;
    }
    r->pub.next_input_byte = r->buf;
    r->pub.bytes_in_buffer = n;
    return TRUE;
}

void jpeg_skip(j_decompress_ptr cinfo, long count) {
    auto *r = reinterpret_cast<jpeg_reader *>(cinfo->src);
    while (count > 0) {
        if (count <= (long)r->pub.bytes_in_buffer) {
            r->pub.next_input_byte += count;
            r->pub.bytes_in_buffer -= count;
            return;
        }
        count -= (long)r->pub.bytes_in_buffer;
        r->pub.bytes_in_buffer = 0;
        jpeg_fill(cinfo);
        if (r->ended) return;
    }
}

void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<jpeg_error *>(cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Nothing with a destructor lives in this frame: a decoding error jumps out of it.
bool jpeg_decode(jpeg_read_state *st) {
    jpeg_decompress_struct *c = &st->cinfo;
    if (setjmp(st->err.jump)) return false;
    jpeg_create_decompress(c);
    st->reader.pub.init_source = jpeg_init_source;
    st->reader.pub.fill_input_buffer = jpeg_fill;
    st->reader.pub.skip_input_data = jpeg_skip;
    st->reader.pub.resync_to_restart = jpeg_resync_to_restart;
    st->reader.pub.term_source = jpeg_term_source;
    c->src = &st->reader.pub;
    // Progressive images are held whole inside the decoder: bound what it may take.
    c->mem->max_memory_to_use = 4L * BITMAP_MAX_BYTES;
    jpeg_read_header(c, TRUE);
    if (st->reader.ended) return false;
    if (c->jpeg_color_space != JCS_GRAYSCALE && c->jpeg_color_space != JCS_YCbCr &&
        c->jpeg_color_space != JCS_RGB)
        return false; // CMYK and YCCK have no three-component form here
    // The size is checked before the decoder allocates for it.
    if ((i64)c->image_width * c->image_height * 3 > (i64)BITMAP_MAX_BYTES) return false;
    // Grey images are widened by the library, so every row has three bytes a pixel.
#ifdef JCS_EXTENSIONS
    c->out_color_space = JCS_EXT_BGR;
#else
    c->out_color_space = JCS_RGB;
#endif
    jpeg_start_decompress(c);
    if (st->reader.ended || c->output_components != 3) return false;
    i64 stride = (i64)c->output_width * 3;
    st->bm = reader_bitmap(c->output_width, c->output_height, 24, stride);
    if (st->bm == nullptr) return false;
    while (c->output_scanline < c->output_height && !st->reader.ended) {
        JSAMPROW row = st->bm->pixels + (i64)c->output_scanline * stride;
        if (jpeg_read_scanlines(c, &row, 1) != 1) return false;
#ifndef JCS_EXTENSIONS
        for (i64 x = 0; x < stride; x += 3) std::swap(row[x], row[x + 2]);
#endif
    }
    if (st->reader.ended) return false;
    jpeg_finish_decompress(c);
    return !st->reader.ended;
}

bitmap *read_jpeg(image_source *src) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(jpeg_read_state), &p) != KX_OK || p == nullptr) return nullptr;
    auto *st = static_cast<jpeg_read_state *>(p);
    std::memset(st, 0, sizeof(*st));
    st->cinfo.err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = jpeg_fail;
    st->err.pub.output_message = jpeg_quiet;
    st->reader.src = src;
    bool ok = jpeg_decode(st);
    // Safe on a decompressor that was never made: it has no memory manager then.
    jpeg_destroy_decompress(&st->cinfo);
    bitmap *bm = st->bm;
    if (!ok && bm != nullptr) {
        bitmap_free(bm);
        bm = nullptr;
    }
    kx_ui_mem_free(st);
    return bm;
}

// ---- dispatch ----

typedef bitmap *(*reader_fn)(image_source *src, const char *name);

bitmap *bmp_reader(image_source *src, const char *name) {
    return read_bmp(src, name);
}
bitmap *png_reader_fn(image_source *src, const char *) {
    return read_png(src);
}
bitmap *jpeg_reader_fn(image_source *src, const char *) {
    return read_jpeg(src);
}

reader_fn reader_for(const u8 magic[2]) {
    switch (le16(magic)) {
    case 0x4D42:
        return bmp_reader;
    case 0x5089:
        return png_reader_fn;
    case 0xD8FF:
        return jpeg_reader_fn;
    default:
        return nullptr;
    }
}

bitmap *read_path(const char *path, reader_fn fn) {
    if (path == nullptr || fn == nullptr) return nullptr;
    kx_file_handle h = KX_FILE_INVALID;
    if (kx_ui_fs_open_read(path, &h) != KX_OK) return nullptr;
    image_source src = file_source(h);
    bitmap *bm = fn(&src, path);
    kx_ui_file_close(h);
    return bm;
}

bitmap *read_memory(const u8 *data, u32 len, reader_fn fn) {
    if (data == nullptr || fn == nullptr) return nullptr;
    image_source src = memory_source(data, len);
    return fn(&src, "<memory>");
}

gfx_image *load_as_image(bitmap *bm, u32 flags) {
    if (bm == nullptr) return nullptr;
    gfx_image *image = gfx_image_wrap(bm, GFX_IMAGE_KIND_FILE, flags);
    if (image == nullptr) bitmap_free(bm);
    return image;
}

} // namespace

u32 jpeg_file_read(kx_file_handle file, void *buf, u32 size) {
    u32 done = 0;
    if (kx_ui_file_read(file, buf, size, &done) != KX_OK) return 0;
    return done;
}

bitmap *bitmap_read_image(const char *path) {
    if (path == nullptr) return nullptr;
    kx_file_handle h = KX_FILE_INVALID;
    if (kx_ui_fs_open_read(path, &h) != KX_OK) return nullptr;
    u8 magic[2];
    u32 done = 0;
    bool ok = kx_ui_file_read(h, magic, 2, &done) == KX_OK && done == 2;
    kx_ui_file_close(h);
    return ok ? read_path(path, reader_for(magic)) : nullptr;
}

bitmap *bitmap_read_bmp(const char *path) {
    return read_path(path, bmp_reader);
}
bitmap *bitmap_read_png(const char *path) {
    return read_path(path, png_reader_fn);
}
bitmap *bitmap_read_jpeg(const char *path) {
    return read_path(path, jpeg_reader_fn);
}

bitmap *bitmap_decode_image(const u8 *data, u32 len) {
    if (data == nullptr || len < 2) return nullptr;
    return read_memory(data, len, reader_for(data));
}
bitmap *bitmap_decode_bmp(const u8 *data, u32 len) {
    return read_memory(data, len, bmp_reader);
}
bitmap *bitmap_decode_png(const u8 *data, u32 len) {
    return read_memory(data, len, png_reader_fn);
}
bitmap *bitmap_decode_jpeg(const u8 *data, u32 len) {
    return read_memory(data, len, jpeg_reader_fn);
}

gfx_image *gfx_image_load(const char *path, u32, u32 flags) {
    return load_as_image(bitmap_read_image(path), flags);
}
gfx_image *gfx_image_load_bmp(const char *path, u32, u32 flags) {
    return load_as_image(bitmap_read_bmp(path), flags);
}
gfx_image *gfx_image_load_jpeg(const char *path, u32, u32 flags) {
    return load_as_image(bitmap_read_jpeg(path), flags);
}

// ---- PNG out ----

namespace {

struct png_write_state {
    std::FILE *file;
    png_structp png;
    png_infop info;
    const bitmap *bm;
    u8 *row;
};

bool png_encode(png_write_state *st) {
    if (setjmp(png_jmpbuf(st->png))) return false;
    const bitmap *bm = st->bm;
    png_init_io(st->png, st->file);
    png_set_IHDR(st->png, st->info, bm->width, bm->height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(st->png, st->info);
    for (i32 y = 0; y < bm->height; ++y) {
        for (i32 x = 0; x < bm->width; ++x) {
            gfx_colour c = pixel_decode(bm->pixel_format, bitmap_get_value(bm, x, y));
            st->row[x * 3] = (u8)(c >> 16);
            st->row[x * 3 + 1] = (u8)(c >> 8);
            st->row[x * 3 + 2] = (u8)c;
        }
        png_write_row(st->png, st->row);
    }
    png_write_end(st->png, nullptr);
    return true;
}

} // namespace

i32 bitmap_write_png(const bitmap *bm, const char *host_path) {
    if (bm == nullptr || bm->pixels == nullptr || host_path == nullptr) return -1;
    png_write_state st = {nullptr, nullptr, nullptr, bm, nullptr};
    void *p = nullptr;
    if (kx_ui_mem_alloc((u32)bm->width * 3, &p) != KX_OK || p == nullptr) return -1;
    st.row = static_cast<u8 *>(p);
    st.file = std::fopen(host_path, "wb");
    bool ok = false;
    if (st.file != nullptr) {
        st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent);
        if (st.png != nullptr) {
            st.info = png_create_info_struct(st.png);
            ok = st.info != nullptr && png_encode(&st);
            png_destroy_write_struct(&st.png, st.info != nullptr ? &st.info : nullptr);
        }
        ok = std::fclose(st.file) == 0 && ok;
        if (!ok) std::remove(host_path);
    }
    kx_ui_mem_free(st.row);
    return ok ? 0 : -1;
}
