// Code pages: conversions between GBK (the program's own text encoding), UTF-8,
// Big5 and UCS-2 (16-bit units), and a guess of the encoding of a byte text.
//
// The GBK and Big5 tables are constant data generated at build time, so every
// function here is safe on any thread and needs no init.
//
// Byte-text converters take (source, source length, destination or null,
// &destination length). The source must be NUL-terminated and its length must
// be its strlen. A null destination asks for the size: the length becomes what
// the conversion would write, without the NUL. Otherwise the destination (its
// length in bytes, or units for UCS-2 output) is zeroed first and the output
// together with its terminating NUL must fit. On success the length is what was
// written. Any input that the target cannot represent (a code or character
// missing from the table, a stray or truncated byte, an overlong or 4-byte UTF-8
// sequence, a surrogate) fails the whole conversion: -1 with the length set to 0.
#pragma once

#include "base/kx_types.h"

// Result of kx_detect_encoding.
enum kx_encoding : i32 {
    KX_ENCODING_ASCII = 0,
    KX_ENCODING_GBK = 1,
    KX_ENCODING_UTF8 = 2,
    KX_ENCODING_BIG5 = 3,
};

i32 kx_gbk_to_utf8(const char *src, u32 src_len, char *dst, u32 *dst_len);
i32 kx_utf8_to_gbk(const char *src, u32 src_len, char *dst, u32 *dst_len);
i32 kx_big5_to_utf8(const char *src, u32 src_len, char *dst, u32 *dst_len);
i32 kx_utf8_to_big5(const char *src, u32 src_len, char *dst, u32 *dst_len);

// GBK to UCS-2: the destination length counts units. A GBK code that has no
// character becomes the unit 0xFFFF.
i32 kx_gbk_to_ucs2(const char *src, u32 src_len, u16 *dst, u32 *dst_units);

// UCS-2 to GBK: units are read until count units or a NUL unit.
i32 kx_ucs2_to_gbk(const u16 *src, u32 count, char *dst, u32 *dst_len);

// UCS-2 to UTF-8: exactly count units are encoded (NUL units too), 1 to 3 bytes
// each. -1 for null units or size, a size of 0 with a destination, a surrogate or
// a unit above U+FFE5, or output that does not fit with its NUL.
i32 kx_ucs2_to_utf8(const u16 *src, u32 count, char *dst, u32 *size);

// Any detected encoding to GBK: ASCII and UTF-8 through kx_utf8_to_gbk, Big5
// through its characters, GBK copied (it must fit with its NUL). -1 for a null
// text or length pointer, a length of 0, or a failed conversion.
i32 kx_to_gbk(const char *text, u32 len, char *dst, u32 *dst_len);

// The encoding of a NUL-terminated text (ASCII for a null text).
kx_encoding kx_detect_encoding(const char *text);
