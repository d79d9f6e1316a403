// Byte cursor: every stored record and wire message of the program's own
// formats is read and written through these calls. A cursor is two variables
// owned by the caller: the position (a byte pointer into the buffer) and the
// remaining byte count. Each call checks the room left first, fixes the byte
// order (multi-byte values are little-endian in the buffer), then advances the
// position and lowers the remaining count by what it read or wrote.
//
// Every call returns 0, or 1424 (BUFFER_OVERFLOW) when fewer bytes remain than
// it needs (a negative remaining count counts as none); on that error neither
// the buffer, the cursor nor the value is changed. Byte counts are unsigned, so
// a count taken from the wire can never make a call reach past the buffer.
#pragma once

#include "base/kx_types.h"

// The two cursor variables, for callers that keep them together.
struct kx_buf_cursor {
    u8 *pos;
    i32 remaining;
};

// Recomputes the host-order flag (set when the host is little-endian); returns
// arg unchanged. The engine thread calls it when it starts.
i32 kx_detect_byte_order(i32 arg = 0);
// The host-order flag: 1 when the host keeps the least significant byte first.
u32 kx_host_is_little_endian();

i32 kx_buf_get_u8(const u8 **pos, i32 *remaining, u8 *value);
i32 kx_buf_get_u16(const u8 **pos, i32 *remaining, u16 *value);
i32 kx_buf_get_u32(const u8 **pos, i32 *remaining, u32 *value);
i32 kx_buf_get_u64(const u8 **pos, i32 *remaining, u64 *value);
// Copies n bytes out; n = 0 does nothing and succeeds.
i32 kx_buf_get_bytes(const u8 **pos, i32 *remaining, void *out, u32 n);

// The same reads for a cursor over a writable buffer.
inline i32 kx_buf_get_u8(u8 **pos, i32 *remaining, u8 *value) {
    return kx_buf_get_u8(const_cast<const u8 **>(pos), remaining, value);
}
inline i32 kx_buf_get_u16(u8 **pos, i32 *remaining, u16 *value) {
    return kx_buf_get_u16(const_cast<const u8 **>(pos), remaining, value);
}
inline i32 kx_buf_get_u32(u8 **pos, i32 *remaining, u32 *value) {
    return kx_buf_get_u32(const_cast<const u8 **>(pos), remaining, value);
}
inline i32 kx_buf_get_u64(u8 **pos, i32 *remaining, u64 *value) {
    return kx_buf_get_u64(const_cast<const u8 **>(pos), remaining, value);
}
inline i32 kx_buf_get_bytes(u8 **pos, i32 *remaining, void *out, u32 n) {
    return kx_buf_get_bytes(const_cast<const u8 **>(pos), remaining, out, n);
}

i32 kx_buf_put_u8(u8 **pos, i32 *remaining, u8 value);
i32 kx_buf_put_u16(u8 **pos, i32 *remaining, u16 value);
i32 kx_buf_put_u32(u8 **pos, i32 *remaining, u32 value);
i32 kx_buf_put_u64(u8 **pos, i32 *remaining, u64 value);
// Copies n bytes in; n = 0 does nothing and succeeds.
i32 kx_buf_put_bytes(u8 **pos, i32 *remaining, const void *data, u32 n);
