/*
 * Moves integers and byte blocks between memory and a little-endian buffer through a position and
 * a remaining count owned by the caller. The typed functions only fix the width; get_value and
 * put_value check pointers, then room, then copy through copy_ordered and advance the cursor last.
 * Byte blocks follow the same steps without reordering. The one shared state is an atomic
 * host-order flag that starts as little-endian, so a big-endian host must run kx_detect_byte_order
 * before its first transfer.
 */
#include "base/kx_buf_cursor.h"

#include <atomic>
#include <cstring>

namespace {

// Set when the host keeps the least significant byte first.
std::atomic<int> g_host_little_endian{1};

// The sign test must come first: -1 cast to u32 is 4294967295 and would pass for any n.
inline bool has_room(const i32 *remaining, u32 n) {
    return *remaining >= 0 && static_cast<u32>(*remaining) >= n;
}

// Copies n bytes of a value between memory and the buffer's little-endian form.
inline void copy_ordered(void *dst, const void *src, u32 n) {
    if (g_host_little_endian.load(std::memory_order_relaxed)) {
        std::memcpy(dst, src, n);
        return;
    }
    const u8 *s = static_cast<const u8 *>(src);
    u8 *d = static_cast<u8 *>(dst);
    // Reversal is its own inverse, so reads and writes share it: on a big-endian host 0x1234, held
    // as 12 34, is stored as 34 12.
    for (u32 i = 0; i < n; ++i)
        d[i] = s[n - 1 - i];
}

template <typename T>
i32 get_value(const u8 **pos, i32 *remaining, T *value) {
    if (!pos || !*pos || !remaining || !value) return INVALID_ARGUMENT;
    if (!has_room(remaining, sizeof(T))) return BUFFER_OVERFLOW;
    T v;
    copy_ordered(&v, *pos, sizeof(T));
    *value = v;
    *pos += sizeof(T);
    *remaining -= static_cast<i32>(sizeof(T));
    return KX_OK;
}

// T comes from the argument, so the parameter type of each kx_buf_put function decides how many
// bytes enter the buffer.
template <typename T>
i32 put_value(u8 **pos, i32 *remaining, T value) {
    if (!pos || !*pos || !remaining) return INVALID_ARGUMENT;
    if (!has_room(remaining, sizeof(T))) return BUFFER_OVERFLOW;
    copy_ordered(*pos, &value, sizeof(T));
    *pos += sizeof(T);
    *remaining -= static_cast<i32>(sizeof(T));
    return KX_OK;
}

} // namespace

i32 kx_detect_byte_order(i32 arg) {
    const u32 one = 1;
    u8 first;
    // The lowest-addressed byte of 1 is 1 on a little-endian host and 0 on a big-endian one.
    std::memcpy(&first, &one, 1);
    g_host_little_endian.store(first == 1 ? 1 : 0, std::memory_order_relaxed);
    return arg;
}

u32 kx_host_is_little_endian() {
    return g_host_little_endian.load(std::memory_order_relaxed) ? 1u : 0u;
}

i32 kx_buf_get_u8(const u8 **pos, i32 *remaining, u8 *value) {
    return get_value(pos, remaining, value);
}

i32 kx_buf_get_u16(const u8 **pos, i32 *remaining, u16 *value) {
    return get_value(pos, remaining, value);
}

i32 kx_buf_get_u32(const u8 **pos, i32 *remaining, u32 *value) {
    return get_value(pos, remaining, value);
}

i32 kx_buf_get_u64(const u8 **pos, i32 *remaining, u64 *value) {
    return get_value(pos, remaining, value);
}

i32 kx_buf_get_bytes(const u8 **pos, i32 *remaining, void *out, u32 n) {
    if (!pos || !remaining) return INVALID_ARGUMENT;
    // Tested before the buffer pointers, so an empty block may come with a null position or out.
    if (n == 0) return KX_OK;
    if (!*pos || !out) return INVALID_ARGUMENT;
    if (!has_room(remaining, n)) return BUFFER_OVERFLOW;
    std::memcpy(out, *pos, n);
    *pos += n;
    *remaining -= static_cast<i32>(n);
    return KX_OK;
}

i32 kx_buf_put_u8(u8 **pos, i32 *remaining, u8 value) {
    return put_value(pos, remaining, value);
}

i32 kx_buf_put_u16(u8 **pos, i32 *remaining, u16 value) {
    return put_value(pos, remaining, value);
}

i32 kx_buf_put_u32(u8 **pos, i32 *remaining, u32 value) {
    return put_value(pos, remaining, value);
}

i32 kx_buf_put_u64(u8 **pos, i32 *remaining, u64 value) {
    return put_value(pos, remaining, value);
}

i32 kx_buf_put_bytes(u8 **pos, i32 *remaining, const void *data, u32 n) {
    if (!pos || !remaining) return INVALID_ARGUMENT;
    if (n == 0) return KX_OK;
    if (!*pos || !data) return INVALID_ARGUMENT;
    // Once this passes, n is at most *remaining, so the cast to i32 below cannot overflow.
    if (!has_room(remaining, n)) return BUFFER_OVERFLOW;
    std::memcpy(*pos, data, n);
    *pos += n;
    *remaining -= static_cast<i32>(n);
    return KX_OK;
}
