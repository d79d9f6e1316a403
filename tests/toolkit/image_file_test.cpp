// Image files: BMP, PNG and JPEG fixtures made here load to the stated
// layouts; damaged, truncated and oversized files give null (run under ASan);
// loading never creates a missing file.
#include "ui/toolkit/image_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "test_support.h"

#include "toolkit/toolkit_test_support.h"

namespace {

// Builds small image files byte by byte or through libpng and libjpeg, then checks the bitmaps
// that the loaders make of them. The make_ functions turn a description and raw rows into a byte
// vector; a test either writes that vector through the fixture and reads it back by relative name,
// or hands it straight to a decode function. Most damaged inputs start as a good file that is then
// cut or patched at a known offset, so that one fault is tested at a time. The tests share the
// process-wide program directory, which SetUp points at a fresh temporary directory and TearDown
// resets.
typedef std::vector<u8> bytes;

// Low byte first, as BMP stores its numbers: 0x1234 is appended as 34 12. Bits above the low 16
// are dropped.
void put16(bytes &b, u32 v) {
    b.push_back((u8)v);
    b.push_back((u8)(v >> 8));
}

void put32(bytes &b, u32 v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A BMP file: rows of raw pixel bytes (top row first), padded to 4 bytes.
struct bmp_spec {
    i32 width = 3;
    i32 height = 2; // negative: stored top-down
    u32 bits = 24;
    char type[2] = {'B', 'M'};
    u32 offset = 54;
};

// Writes a 14-byte file header and a 40-byte info header, 54 bytes together, then the pixel rows.
// The file size field stays 0. Nothing checks the rows against the width, height or bits, so a
// test can state a size that the data does not match.
bytes make_bmp(const bmp_spec &s, const std::vector<bytes> &rows) {
    bytes b;
    b.push_back((u8)s.type[0]);
    b.push_back((u8)s.type[1]);
    put32(b, 0);
    put32(b, 0);
    put32(b, s.offset);
    put32(b, 40);
    put32(b, (u32)s.width);
    put32(b, (u32)s.height);
    put16(b, 1);
    put16(b, s.bits);
    // The last 24 bytes of the info header, beginning with the compression field, where 0 means
    // uncompressed.
    for (int i = 0; i < 6; ++i) put32(b, 0);
    // Does nothing at the usual offset of 54; a larger offset gets a zero-filled gap. An offset
    // under 54 would cut off the end of the header just written.
    b.resize(s.offset, 0);
    bool top_down = s.height < 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A positive height means the file holds the bottom row first, so with two rows i = 0
        // takes rows[1]. The row is a copy because padding is added to it: 9 bytes become 12.
        bytes row = rows[top_down ? i : rows.size() - 1 - i];
        while (row.size() % 4) row.push_back(0);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// A PNG in memory through libpng.
struct png_spec {
    u32 width = 2, height = 2;
    int depth = 8;
    int colour = PNG_COLOR_TYPE_RGB;
    bool interlace = false;
    std::vector<png_color> palette;
    // Alpha values for the first palette entries, one byte each; make_png writes the chunk only
    // when this is not empty.
    bytes trns;
};

void png_to_string(png_structp png, png_bytep data, png_size_t len) {
    auto *out = static_cast<bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// Returns an empty vector when libpng reports an error. The calls keep the order libpng needs:
// output function, header, palette, transparency, then png_write_info before any pixels.
bytes make_png(const png_spec &s, const std::vector<bytes> &rows) {
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where setjmp then returns nonzero.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return bytes();
    }
    png_set_write_fn(png, &out, png_to_string, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), (int)s.palette.size());
    if (!s.trns.empty()) {
        png_color_16 grey = {0, 0, 0, 0, 0};
        png_set_tRNS(png, info, s.trns.data(), (int)s.trns.size(), &grey);
    }
    png_write_info(png, info);
    std::vector<png_bytep> ptrs;
    // libpng takes pointers to non-const rows, so it gets a copy. The copy has to outlive
    // png_write_image, since ptrs points into it.
    std::vector<bytes> copy = rows;
    for (auto &r : copy) ptrs.push_back(r.data());
    // Writes all Adam7 passes itself when interlacing is on, so callers supply full rows in either
    // case.
    png_write_image(png, ptrs.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A JPEG in memory through libjpeg: width x height of one colour (grey when
// components is 1, CMYK when 4).
bytes make_jpeg(u32 width, u32 height, int components, const u8 *pixel) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it. The standard handler ends the process on a fatal error, so there is no failure
    // result to check.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer makes libjpeg allocate the memory. mem and size are final only
    // after jpeg_finish_compress, and the buffer is the caller's to free, separately from
    // jpeg_destroy_compress.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    bytes row(width * components);
    for (u32 x = 0; x < width; ++x) std::memcpy(&row[x * components], pixel, components);
    // jpeg_write_scanlines advances next_scanline; the same row is sent each time because the
    // picture has one colour.
    while (c.next_scanline < height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + size);
    free(mem);
    return out;
}

// Files live in a temporary program directory and are named relative to it.
class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("toolkit_img_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
    }
    void TearDown() override {
        // Drops the program directory setting before the directory it names is deleted.
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    void write(const std::string &name, const bytes &b) {
        write_host(dir_ + "/" + name, std::string(b.begin(), b.end()));
    }
    std::string dir_;
};

// The bytes of row y of a bitmap, without the padding.
bytes row_of(const bitmap *bm, i32 y) {
    // The stride includes padding, so it and not the width steps between rows. The product is
    // taken in 64 bits to keep it from overflowing.
    const u8 *p = bm->pixels + (i64)y * bm->stride;
    return bytes(p, p + bm->width * (bm->bpp / 8));
}

TEST_F(ImageFileTest, BmpLayoutsAndRowOrder) {
    const std::vector<bytes> rows24 = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}};
    bmp_spec up;
    bmp_spec down;
    // Same rows stored in the opposite order; both files must load with the same row at the top.
    down.height = -2;
    write("up.bmp", make_bmp(up, rows24));
    write("down.bmp", make_bmp(down, rows24));
    bitmap_ptr a(bitmap_read_bmp("up.bmp"));
    bitmap_ptr b(bitmap_read_image("down.bmp"));
    ASSERT_NE(a.bm, nullptr);
    ASSERT_NE(b.bm, nullptr);
    for (const bitmap *bm : {a.bm, b.bm}) {
        EXPECT_EQ(bm->bpp, 24);
        EXPECT_EQ(bm->pixel_format, PIXEL_XRGB);
        // Three pixels of 3 bytes make 9, rounded up to 12.
        EXPECT_EQ(bm->stride, 12) << "rows keep the file's padding";
        EXPECT_EQ(bm->alpha_flag, 0);
        EXPECT_EQ(row_of(bm, 0), rows24[0]);
        EXPECT_EQ(row_of(bm, 1), rows24[1]);
    }

    bmp_spec s32;
    s32.width = 2;
    s32.height = 1;
    s32.bits = 32;
    write("a32.bmp", make_bmp(s32, {{0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0xFF}}));
    bitmap_ptr c(bitmap_read_bmp("a32.bmp"));
    ASSERT_NE(c.bm, nullptr);
    EXPECT_EQ(c->pixel_format, PIXEL_ARGB);
    EXPECT_EQ(c->alpha_flag, 1);
    // The file holds blue, green, red, alpha, so 10 20 30 00 reads as 0x00302010.
    EXPECT_EQ(bitmap_get_value(c, 0, 0), 0x00302010u);
    // Its fourth bytes are alpha: the transparent pixel draws nothing.
    bitmap_ptr back(bitmap_create(2, 1, 32, PIXEL_ARGB));
    const gfx_rect r = {0, 0, 2, 1};
    ASSERT_EQ(bitmap_blit(back, c, &r, &r, 255, BLEND_SOURCE_ALPHA), 0);
    EXPECT_EQ(bitmap_get_value(back, 0, 0), 0xFF000000u);
    EXPECT_EQ(bitmap_get_value(back, 1, 0), 0xFF605040u);

    bmp_spec s16;
    s16.width = 1;
    s16.height = 1;
    s16.bits = 16;
    // Little-endian 00 FC is 0xFC00. The 2-byte row is padded to 4, hence the stride below.
    write("a16.bmp", make_bmp(s16, {{0x00, 0xFC}}));
    bitmap_ptr d(bitmap_read_image("a16.bmp"));
    ASSERT_NE(d.bm, nullptr);
    EXPECT_EQ(d->pixel_format, PIXEL_RGB565);
    EXPECT_EQ(d->stride, 4);
    EXPECT_EQ(bitmap_get_value(d, 0, 0), 0xFC00u);
}

TEST_F(ImageFileTest, BmpDiagnostics) {
    bmp_spec bad_type;
    bad_type.type[1] = 'X';
    write("bx.bmp", make_bmp(bad_type, {bytes(9), bytes(9)}));
    // Each capture must be fetched before the next begins, and the expected text is compared
    // exactly.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bitmap_read_bmp("bx.bmp"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error : bx.bmp not BMP file\n");

    bmp_spec eight;
    eight.bits = 8;
    write("b8.bmp", make_bmp(eight, {bytes(3), bytes(3)}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(bitmap_read_bmp("b8.bmp"), nullptr);
    // The unsupported bit count is printed on a line of its own before the message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "8\nError : file format not supported ..\n");
}

TEST_F(ImageFileTest, HostileBmpHeadersGiveNull) {
    struct bad_case {
        const char *name;
        i32 width, height;
        u32 bits, offset;
        size_t keep; // bytes of the file kept; 0 = all
    };
    // Each case spoils one aspect of a 3 x 2, 24-bit file. In the 32-bit wrap case, 0x40000001
    // pixels of 4 bytes are 0x100000004, which wraps to 4; four such rows seem to need 16 bytes,
    // which the 24 bytes present would satisfy.
    const bad_case cases[] = {
        {"zero width", 0, 2, 24, 54, 0},
        {"negative width", -3, 2, 24, 54, 0},
        {"zero height", 3, 0, 24, 54, 0},
        {"most negative height", 3, INT_MIN, 24, 54, 0},
        {"15 bits", 3, 2, 15, 54, 0},
        {"48 bits", 3, 2, 48, 54, 0},
        {"huge", 100000, 100000, 32, 54, 0},
        {"width times bits overflows 32 bits", INT_MAX, 1, 32, 54, 0},
        {"row bytes times height overflows 64 bits", INT_MAX, INT_MAX, 32, 54, 0},
        {"rows wrap to a small size in 32 bits", 0x40000001, 4, 32, 54, 0},
        {"pixel data cut short", 3, 2, 24, 54, 60},
        {"offset beyond the end", 3, 2, 24, 0x7FFFFFF0, 0},
        {"header cut short", 3, 2, 24, 54, 30},
        {"file header only", 3, 2, 24, 54, 14},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        bmp_spec s;
        s.width = c.width;
        s.height = c.height;
        s.bits = c.bits;
        // The file is built with the normal offset and patched afterwards, because make_bmp pads
        // up to the offset and 0x7FFFFFF0 would allocate about 2 GB.
        s.offset = 54;
        // Two rows of 12 bytes are exactly what 3 x 2 at 24 bits needs, so the unpatched file has
        // no shortage of data.
        bytes b = make_bmp(s, {bytes(12), bytes(12)});
        // The offset field follows the 2-byte type and two 4-byte fields, so it fills bytes 10 to
        // 13, low byte first.
        b[10] = (u8)c.offset;
        b[11] = (u8)(c.offset >> 8);
        b[12] = (u8)(c.offset >> 16);
        b[13] = (u8)(c.offset >> 24);
        if (c.keep) b.resize(c.keep);
        write("bad.bmp", b);
        // Keeps the loaders' messages out of the test log; their text is not compared here.
        testing::internal::CaptureStdout();
        EXPECT_EQ(bitmap_read_bmp("bad.bmp"), nullptr);
        EXPECT_EQ(bitmap_decode_bmp(b.data(), (u32)b.size()), nullptr);
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(ImageFileTest, PngColourTypesLoadToTheStatedLayouts) {
    struct png_case {
        const char *name;
        png_spec spec;
        std::vector<bytes> rows;
        i32 bpp;
        u32 first_pixel; // value at (0, 0)
    };
    png_spec rgb;
    png_spec rgba;
    rgba.colour = PNG_COLOR_TYPE_RGB_ALPHA;
    png_spec rgba16 = rgba;
    rgba16.depth = 16;
    png_spec pal;
    pal.colour = PNG_COLOR_TYPE_PALETTE;
    pal.palette = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
    png_spec pal_trns = pal;
    // One alpha for two palette entries: entry 0 gets 0x80, and entry 1, having none, counts as
    // opaque.
    pal_trns.trns = {0x80};
    png_spec grey;
    grey.colour = PNG_COLOR_TYPE_GRAY;
    png_spec grey_alpha;
    grey_alpha.colour = PNG_COLOR_TYPE_GRAY_ALPHA;
    png_spec grey1;
    grey1.colour = PNG_COLOR_TYPE_GRAY;
    grey1.depth = 1;
    png_spec laced = rgb;
    laced.interlace = true;
    // One more than Adam7's 8-pixel tile, so the passes also meet an incomplete tile.
    laced.width = laced.height = 9;
    // PNG stores 16-bit samples high byte first, so 01 00 reduces to 1. In the 1-bit row the top
    // bit is the leftmost pixel, so 0x80 starts with white. Palette rows hold indices: a first
    // byte of 1 selects 0x445566.
    const png_case cases[] = {
        {"RGB", rgb, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 24, 0x010203},
        {"RGBA", rgba, {{1, 2, 3, 4, 0, 0, 0, 0}, bytes(8)}, 32, 0x04010203},
        {"16-bit RGBA", rgba16, {{1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bytes(16)}, 32,
         0x04010203},
        {"palette", pal, {{1, 0}, {0, 0}}, 24, 0x445566},
        {"palette with transparency", pal_trns, {{0, 1}, {0, 0}}, 32, 0x80112233},
        {"grey", grey, {{0x7F, 0}, {0, 0}}, 24, 0x7F7F7F},
        {"grey and alpha", grey_alpha, {{0x7F, 0x10, 0, 0}, bytes(4)}, 32, 0x107F7F7F},
        {"1-bit grey", grey1, {{0x80}, {0x00}}, 24, 0xFFFFFF},
        {"interlaced", laced, std::vector<bytes>(9, bytes(27, 0x42)), 24, 0x424242},
    };
    for (const png_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes file = make_png(c.spec, c.rows);
        ASSERT_FALSE(file.empty());
        write("a.png", file);
        bitmap_ptr bm(bitmap_read_image("a.png"));
        ASSERT_NE(bm.bm, nullptr);
        EXPECT_EQ(bm->bpp, c.bpp);
        EXPECT_EQ(bm->pixel_format, c.bpp == 32 ? PIXEL_ARGB : PIXEL_XRGB);
        EXPECT_EQ(bm->alpha_flag, c.bpp == 32 ? 1 : 0);
        EXPECT_EQ(bm->width, (i32)c.spec.width);
        EXPECT_EQ(bitmap_get_value(bm, 0, 0), c.first_pixel);
    }
}

TEST_F(ImageFileTest, DamagedPngsGiveNull) {
    png_spec s;
    s.width = s.height = 16;
    bytes good = make_png(s, std::vector<bytes>(16, bytes(48, 0x33)));
    // The undamaged file must load, or the nulls below would prove nothing.
    bitmap_ptr whole(bitmap_decode_png(good.data(), (u32)good.size()));
    ASSERT_NE(whole.bm, nullptr);
    // Cut anywhere: in the signature, the header, the data, before the end.
    for (size_t keep : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(20), size_t(33),
                        good.size() / 2, good.size() - 13}) {
        SCOPED_TRACE(keep);
        write("cut.png", bytes(good.begin(), good.begin() + keep));
        EXPECT_EQ(bitmap_read_png("cut.png"), nullptr);
        // The buffer still holds the whole file and only the length is short, so a decoder reading
        // past the length would find the intact rest.
        EXPECT_EQ(bitmap_decode_image(good.data(), (u32)keep), nullptr);
    }
    bytes bad_crc = good;
    bad_crc[29] ^= 0xFF; // the header's CRC
    EXPECT_EQ(bitmap_decode_png(bad_crc.data(), (u32)bad_crc.size()), nullptr);
    bytes bad_sig = good;
    bad_sig[3] = 'X';
    EXPECT_EQ(bitmap_decode_png(bad_sig.data(), (u32)bad_sig.size()), nullptr);

    // A header claiming 30000 x 30000 pixels, with a valid checksum.
    bytes huge = good;
    // Width is at byte 16 and height at 20, both high byte first; 0x7530 is 30000.
    for (int i : {16, 20}) {
        huge[i] = 0;
        huge[i + 1] = 0;
        huge[i + 2] = 0x75;
        huge[i + 3] = 0x30;
    }
    // The checksum covers the chunk's 4-byte type and 13 data bytes, from byte 12. It is
    // recomputed so that the file is not refused merely for a bad checksum, as bad_crc is.
    u32 crc = (u32)crc32(0, huge.data() + 12, 17);
    for (int i = 0; i < 4; ++i) huge[29 + i] = (u8)(crc >> (24 - 8 * i));
    EXPECT_EQ(bitmap_decode_png(huge.data(), (u32)huge.size()), nullptr);
}

TEST_F(ImageFileTest, JpegColourAndGreyBecomeBgr) {
    const u8 orange[3] = {0xF0, 0x80, 0x10};
    const u8 grey[1] = {0x60};
    write("c.jpg", make_jpeg(16, 8, 3, orange));
    write("g.jpg", make_jpeg(5, 3, 1, grey));
    bitmap_ptr c(bitmap_read_image("c.jpg"));
    ASSERT_NE(c.bm, nullptr);
    EXPECT_EQ(c->bpp, 24);
    EXPECT_EQ(c->pixel_format, PIXEL_XRGB);
    EXPECT_EQ(c->stride, 48);
    EXPECT_EQ(c->alpha_flag, 0);
    // The far corner shows that the last row and column were filled. JPEG is lossy, so the
    // channels are compared within a tolerance.
    gfx_colour px = pixel_decode(PIXEL_XRGB, bitmap_get_value(c, 15, 7));
    EXPECT_NEAR((int)(px >> 16 & 0xFF), 0xF0, 3);
    EXPECT_NEAR((int)(px >> 8 & 0xFF), 0x80, 3);
    EXPECT_NEAR((int)(px & 0xFF), 0x10, 3);

    bitmap_ptr g(bitmap_read_jpeg("g.jpg"));
    ASSERT_NE(g.bm, nullptr);
    EXPECT_EQ(g->bpp, 24) << "grey is widened to three channels";
    // Five pixels of 3 bytes with no padding, unlike rows loaded from a BMP.
    EXPECT_EQ(g->stride, 15);
    for (i32 y = 0; y < 3; ++y)
        for (i32 x = 0; x < 5; ++x) {
            u32 v = bitmap_get_value(g, x, y);
            EXPECT_EQ(v & 0xFF, v >> 8 & 0xFF);
            EXPECT_EQ(v & 0xFF, v >> 16 & 0xFF);
            EXPECT_NEAR((int)(v & 0xFF), 0x60, 2);
        }
}

TEST_F(ImageFileTest, DamagedJpegsGiveNull) {
    const u8 blue[3] = {0, 0, 0xFF};
    bytes good = make_jpeg(32, 32, 3, blue);
    // 2 bytes are the start marker alone. Dropping the last 2 removes just the end marker, so even
    // a picture with all its pixel data is refused.
    for (size_t keep : {size_t(2), size_t(20), good.size() / 2, good.size() - 2}) {
        SCOPED_TRACE(keep);
        EXPECT_EQ(bitmap_decode_jpeg(good.data(), (u32)keep), nullptr);
    }
    const u8 junk[] = {0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0x12};
    write("junk.jpg", bytes(junk, junk + sizeof(junk)));
    EXPECT_EQ(bitmap_read_image("junk.jpg"), nullptr);

    // The frame header's size raised to 60000 x 60000.
    bytes huge = good;
    // Finds the baseline frame header, FF C0. After the marker come a 2-byte length and 1 byte of
    // precision, so height is at i + 5 and width at i + 7, high byte first; 0xEA60 is 60000. Were
    // no header found, the file would stay good and the check below would fail.
    for (size_t i = 2; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xEA;
            huge[i + 6] = 0x60;
            huge[i + 7] = 0xEA;
            huge[i + 8] = 0x60;
            break;
        }
    EXPECT_EQ(bitmap_decode_jpeg(huge.data(), (u32)huge.size()), nullptr);

    const u8 cmyk[4] = {0, 0x80, 0xFF, 0x10};
    bytes c = make_jpeg(8, 8, 4, cmyk);
    EXPECT_EQ(bitmap_decode_jpeg(c.data(), (u32)c.size()), nullptr) << "no three-channel form";
}

TEST_F(ImageFileTest, DispatchAndMissingFiles) {
    write("empty.img", {});
    // 0x42 is 'B', the first byte of a BMP's type with nothing after it.
    write("one.img", {0x42});
    write("text.img", {'G', 'I', 'F', '8'});
    for (const char *name : {"empty.img", "one.img", "text.img", "missing.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bitmap_read_image(name), nullptr);
        EXPECT_EQ(gfx_image_load(name, 0, 1), nullptr);
    }
    EXPECT_EQ(bitmap_read_png("missing.png"), nullptr);
    EXPECT_EQ(bitmap_read_bmp("missing.bmp"), nullptr);
    EXPECT_EQ(bitmap_read_jpeg("missing.jpg"), nullptr);
    // Checked after the reads above, which would have left a file behind had they opened it for
    // writing.
    for (const char *name : {"missing.png", "missing.bmp", "missing.jpg"})
        EXPECT_FALSE(host_exists(dir_ + "/" + name)) << "loading never creates " << name;

    bmp_spec s;
    write("ok.bmp", make_bmp(s, {bytes(9), bytes(9)}));
    gfx_image *im = gfx_image_load("ok.bmp", 0, GFX_IMAGE_SOURCE);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->kind, 3u);
    EXPECT_EQ(im->flags, 1u);
    EXPECT_EQ(im->x, 0);
    gfx_image_free(im);
    gfx_image *b = gfx_image_load_bmp("ok.bmp", 0, 1);
    EXPECT_NE(b, nullptr);
    gfx_image_free(b);
    const u8 grey[1] = {0x60};
    write("ok.jpg", make_jpeg(2, 2, 1, grey));
    gfx_image *j = gfx_image_load_jpeg("ok.jpg", 0, 1);
    EXPECT_NE(j, nullptr);
    gfx_image_free(j);
}

TEST_F(ImageFileTest, PngWriterRoundTrips) {
    bitmap_ptr bm(bitmap_create(3, 2, 16, PIXEL_RGB565));
    // 0xF8 fits in 5 bits and 0x80 in 6 without loss, so the colour is expected back unchanged as
    // 0xF88000.
    bitmap_set_pixel(bm, 2, 1, 0xFFF88000);
    std::string path = dir_ + "/out.png";
    // The writer is given a full host path, while the reader below takes a name relative to the
    // program directory; both reach the same file.
    ASSERT_EQ(bitmap_write_png(bm, path.c_str()), 0);
    bitmap_ptr back(bitmap_read_png("out.png"));
    ASSERT_NE(back.bm, nullptr);
    EXPECT_EQ(back->bpp, 24);
    EXPECT_EQ(bitmap_get_value(back, 2, 1), 0xF88000u);
    EXPECT_EQ(bitmap_get_value(back, 0, 0), 0u);
    EXPECT_EQ(bitmap_write_png(bm, (dir_ + "/no/such/dir.png").c_str()), -1);
}

} // namespace
