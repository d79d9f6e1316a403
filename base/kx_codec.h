// Bytes to and from their text forms: hexadecimal (content ids, hashes, colour
// values), base32 (the hash field of ed2k links) and base64 (the HTTP
// authorisation header and the addresses inside the program's own links).
//
// Every function that writes takes the size of its output and never writes
// beyond it.
#pragma once

#include "base/kx_types.h"

// ---- Hexadecimal (digits are written in upper case) ----

// Two digits per byte for as many bytes as fit completely into out_size; no
// terminator. Returns 0 (-1 for a null data or out with something to do).
i32 kx_bytes_to_hex(const u8 *data, u32 len, char *out, u32 out_size);
// The two digits of byte and a NUL; -1 for a null out or size under 3.
i32 kx_byte_to_hex(u8 byte, char *out, u32 size);
// 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; 0 for any other character.
u32 kx_hex_digit_value(char ch);
// The value of a hexadecimal number of len characters with an optional "0x" or
// "0X" prefix; 0 when len is over 10, or over 8 without the prefix (or text is
// null). Characters that are not hexadecimal digits count as 0.
u32 kx_parse_hex(const char *text, u32 len);
// 40 hexadecimal digits (either case) to 20 bytes. -1 for a null text or out,
// a text shorter than 40 characters or a character that is not a hexadecimal
// digit (bytes before it are already written); else 1 when all 20 bytes are
// zero and 0 when not.
i32 kx_hex40_to_id20(const char *text, u8 *out);
// hex_len digits (either case) to bytes, an odd last digit filling the high
// half of a last byte. -1 when out_size is under (hex_len + 1) / 2, or at the
// first character that is not a hexadecimal digit (bytes before it are
// already written); 0 otherwise.
i32 kx_hex_to_bytes(const char *hex, u32 hex_len, u8 *out, u32 out_size);

// ---- Base32 (RFC 4648 alphabet, either case, no '=' fill) ----

// Writes exactly len * 5 / 8 bytes; left-over bits are dropped. -1 when
// out_size is under that or a character lies outside the alphabet ('='
// included); 0 otherwise.
i32 kx_base32_decode(const char *text, u32 len, u8 *out, u32 out_size);

// ---- Base64 (standard alphabet, '=' fill) ----

// Output sizes, terminating NUL included, for a text of len bytes.
u32 kx_base64_encoded_size(u32 len);      // lines of 76 characters
u32 kx_base64_line_encoded_size(u32 len); // one line
// Encodes a NUL-terminated text, starting a new line (line feed) before a group
// of four characters that would make the line longer than 76 characters; out
// is NUL-terminated. -1 for a null text or out or an out_size under
// kx_base64_encoded_size (out is then the empty text when it has room); 0
// otherwise. For MIME-style bodies; never for a header or a link.
i32 kx_base64_encode(const char *text, char *out, u32 out_size);
// The same on one line, never wrapped: what an HTTP header (Authorization) or
// a link must carry.
i32 kx_base64_encode_line(const char *text, char *out, u32 out_size);
// Decodes a NUL-terminated text of under 512 characters, completed with '=' to
// a multiple of four. Characters outside the alphabet count as 0. Each group
// gives three bytes; a group whose fourth character is '=' ends the data: it
// gives two bytes plus a third (always written when it fits, not counted)
// that is zero for a canonical text. No terminator is written: callers clear
// out first. -1 for a null text or out, a text of 512 characters or more, or
// an out_size smaller than the counted bytes; 0 otherwise.
i32 kx_base64_decode(const char *text, char *out, u32 out_size);
// Decodes len characters (under 512; a NUL ends them earlier), completed with
// '=' to a multiple of four, with the same values as kx_base64_decode. The
// data ends with the first group whose fourth character is '=': such a group
// gives two bytes, or one when its third character is '=' too. Only those
// bytes are written; *out_len tells how many. -1 for a null argument, len of
// 512 or more, or an out_size smaller than the result; 0 otherwise.
i32 kx_base64_decode_len(const char *text, u32 len, u8 *out, u32 out_size, u32 *out_len);
