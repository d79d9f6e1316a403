// Text and number helpers of the whole program: thin wrappers over the C
// runtime under the base's names, the program's own string functions, its
// formatter, number-to-text conversions, IPv4 helpers and the local peer id.
//
// Text is a NUL-terminated byte string (GBK unless a caller says otherwise);
// buffers are passed with their size in bytes. Case-insensitive helpers fold
// the ASCII letters only: bytes above 0x7F are never folded, so the trail
// bytes of GBK characters always compare as themselves.
//
// None of these functions keeps state or takes a lock except kx_srand/kx_rand,
// which share the C runtime's generator (kx_random_bytes asks the system).
#pragma once

#include <cstdarg>

#include "base/kx_types.h"

struct kx_list;

// ---- wrappers of the C runtime ----
u32 kx_strlen(const char *text);                            // 0 for null
i32 kx_strcmp(const char *a, const char *b);                // null compares as ""
i32 kx_strncmp(const char *a, const char *b, u32 n);        // null compares as ""
i32 kx_stricmp(const char *a, const char *b);               // ASCII case folded; 0 when equal
const char *kx_strchr(const char *text, i32 ch, u32 start); // from offset start; null if absent
char *kx_strchr(char *text, i32 ch, u32 start);
const char *kx_strstr(const char *text, const char *pattern, u32 start);
char *kx_strstr(char *text, const char *pattern, u32 start);
const char *kx_strrchr(const char *text, i32 ch);
char *kx_strrchr(char *text, i32 ch);
// Appends at most n characters of src and a NUL; returns 0.
i32 kx_strncat(char *dst, const char *src, u32 n);
i32 kx_memcpy(void *dst, const void *src, u32 n);  // returns 0
i32 kx_memmove(void *dst, const void *src, u32 n); // returns 0
i32 kx_memset(void *dst, i32 value, u32 n);        // returns 0
i32 kx_atoi(const char *text);                     // out-of-range values saturate; 0 for null
i32 kx_srand(u32 seed);                            // returns 0
i32 kx_rand();
// n bytes from the system's random source (getrandom, else /dev/urandom):
// for ids and seeds a stranger must not guess. -1 when neither gives them.
i32 kx_random_bytes(void *out, u32 n);
// Four such bytes; should the system's source fail, kx_rand's value.
u32 kx_random_u32();
i32 kx_abs(i32 n); // kx_abs(INT32_MIN) is INT32_MIN
i32 kx_toupper(i32 ch);
char *kx_strlwr(char *text); // 'A'-'Z' lowered in place; returns text
// Dotted IPv4 text to a network-order address; all ones (INADDR_NONE) when invalid.
u32 kx_inet_addr(const char *text);
// Dotted text of a network-order address; 1424 (buffer left empty) when it does not fit.
i32 kx_inet_ntoa(u32 addr, char *buf, u32 size);
u16 kx_htons(u16 v);
u16 kx_ntohs(u16 v);

// ---- the program's own functions ----
// Copies at most n characters, stopping after the terminating NUL; when n is
// reached no NUL is added. Returns 0.
i32 kx_strncpy(char *dst, const char *src, u32 n);
// First pattern in text from offset start, ASCII case folded. Null when absent
// or when the text from start is empty; an empty pattern matches at start.
const char *kx_stristr(const char *text, const char *pattern, u32 start);
char *kx_stristr(char *text, const char *pattern, u32 start);
// a[i] - b[i] of the first differing bytes taken as signed bytes; 0 when equal.
i32 kx_memcmp(const void *a, const void *b, u32 n);
i32 kx_mem_equal(const void *a, const void *b, u32 n); // 1 equal, else 0
// 1 when both are non-null, the lengths are equal and all bytes match.
i32 kx_bytes_equal(const void *a, u32 a_len, const void *b, u32 b_len);
i32 kx_id20_equal(const u8 *a, const u8 *b); // 0 when either is null
i32 kx_id20_is_set(const u8 *id);            // non-null and not all zero
// Remove leading / trailing spaces, tabs, CR and LF in place; 0 (1624 for null).
i32 kx_trim_left(char *text);
i32 kx_trim_right(char *text);
// Cuts text at each separator into new strings (kx_malloc) appended to list in
// order. Empty pieces between separators are added; the rest after the last
// separator only when not empty; a text without any separator adds nothing.
// On an error the strings this call added are unlinked and freed and the error
// is returned. The caller frees the strings with kx_free.
i32 kx_str_split(const char *text, char separator, kx_list *list);
// Replaces every occurrence of old by new in place (old and new must not lie in
// text). 0; -1 (nothing changed) when new is longer than old; 1624 for a null
// argument or an empty old.
i32 kx_str_replace(char *text, const char *old_text, const char *new_text);

// The program's formatter: conversions d i u x X o c s p and %% with the flags
// '-', '0', '+', ' ', '#', a width and a precision (both may be '*'), and the
// length modifiers hh h l ll z j t. x and X both give the digits 0-9A-F. A
// floating-point or unknown conversion consumes its argument and is copied
// literally; %n writes nothing. The output is always NUL-terminated within
// size and is the longest prefix of the full text that fits; the result is
// its length (0 when buf is null or size is 0).
i32 kx_vsnprintf(char *buf, u32 size, const char *format, va_list args) KX_PRINTF(3, 0);
i32 kx_snprintf(char *buf, u32 size, const char *format, ...) KX_PRINTF(3, 4);

// Number to text in base 2 to 16 (digits 0-9A-F). 0; 1624 for another base or
// a null buffer; 1424 when the digits (and sign) do not fit in size - 1 bytes,
// in which case the buffer is left empty.
i32 kx_u64_to_str_base(u64 value, char *buf, u32 size, u32 base);
i32 kx_s64_to_str_base(i64 value, char *buf, u32 size, u32 base);
i32 kx_u32_to_str_base(u32 value, char *buf, u32 size, u32 base);
i32 kx_s32_to_str_base(i32 value, char *buf, u32 size, u32 base);
// Decimal text of value; the length, or -1 (buffer left empty) when it does not fit.
i32 kx_u64_to_str(u64 value, char *buf, u32 size);
i32 kx_u32_to_str(u32 value, char *buf, u32 size);
// The len characters must all be decimal digits. 1624 for a null or empty
// text, any other character, or a value above 2^64 - 1; *value is set only on success.
i32 kx_str_to_u64(const char *digits, u32 len, u64 *value);
// kx_inet_addr; 1924 when the result is the all-ones address (which also
// refuses 255.255.255.255), *addr is set only on success.
i32 kx_parse_ipv4(const char *text, u32 *addr);

// Local peer id of 16 bytes from the device serial: -1 when size is under 16;
// otherwise the buffer is zeroed, the serial's first 15 characters copied and
// byte 15 set to 'V'. Without a serial (null or empty) the buffer stays zero; 0.
i32 kx_get_peer_id(char *buf, u32 size);
// The same from a given serial; kx_get_peer_id passes the device's.
i32 kx_make_peer_id(const char *serial, char *buf, u32 size);
