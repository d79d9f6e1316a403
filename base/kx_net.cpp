/*
 * Keeps the connection state, type word, handle, local address and gateway in separate atomic
 * words, so setters and getters on different threads need no lock, but two words read one after
 * the other can belong to different connections. kx_net_is_connected checks the state word first
 * and then asks the platform's connection manager about the stored handle. The serial takes
 * another path: the first successful read fills a buffer under a mutex, and a flag then lets later
 * callers skip that mutex. The address and gateway-page tests use their arguments alone.
 */
#include "base/kx_net.h"

#include "platform/connmgr.h"
#include "platform/serial.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<i32> g_state{KX_NET_STATE_IDLE};
std::atomic<u32> g_type{0};
std::atomic<u32> g_handle{0};
std::atomic<u32> g_local_ip{0};
std::atomic<u32> g_gateway{0};
std::atomic<u16> g_gateway_port{KX_NET_WAP_GATEWAY_PORT};

// The serial cache: filled once under g_serial_lock, then final. Readers that
// see g_serial_cached set read g_serial without the lock.
std::mutex g_serial_lock;
char g_serial[16];
std::atomic<bool> g_serial_cached{false};
kx_serial_source g_serial_source = nullptr;
const char g_empty[1] = {'\0'};

i32 platform_source(char *buf, u32 size) {
    return platform_read_serial(buf, size);
}

// Offset of the first occurrence of pat wholly inside data[from, length), or -1.
i64 find_within(const char *data, u32 length, u32 from, const char *pat) {
    u32 n = static_cast<u32>(std::strlen(pat));
    // Testing from > length first keeps the unsigned length - from from wrapping; an empty pattern
    // counts as not found.
    if (n == 0 || from > length || length - from < n) return -1;
    for (u32 i = from; i + n <= length; ++i)
        if (std::memcmp(data + i, pat, n) == 0) return i;
    return -1;
}

} // namespace

u32 kx_net_get_connection_type() {
    if (g_state.load(std::memory_order_acquire) != KX_NET_STATE_CONNECTED) return 0;
    return g_type.load(std::memory_order_acquire);
}

i32 kx_net_is_connected() {
    if (g_state.load(std::memory_order_acquire) != KX_NET_STATE_CONNECTED) return 0;
    return kx_connmgr_is_connected(nullptr);
}

i32 kx_connmgr_is_connected(u32 *status) {
    u32 handle = g_handle.load(std::memory_order_acquire);
    if (handle == 0) return 0;
    // The status goes into a local first, so a failed query leaves the caller's *status as it was.
    u32 s = 0;
    if (connmgr_status(handle, &s) != CONNMGR_OK) return 0;
    if (status) *status = s;
    return s == CONNMGR_STATUS_CONNECTED ? 1 : 0;
}

const char *kx_read_device_serial() {
    if (g_serial_cached.load(std::memory_order_acquire)) return g_serial;
    std::lock_guard<std::mutex> hold(g_serial_lock);
    // Another thread may have filled the cache while this one waited for the lock; filling it
    // again would rewrite the text under lock-free readers.
    if (g_serial_cached.load(std::memory_order_relaxed)) return g_serial;
    kx_serial_source fn = g_serial_source ? g_serial_source : platform_source;
    char buf[64] = {0};
    i32 n = fn(buf, sizeof buf);
    if (n < 0) return nullptr;
    // Only the sign of n is used, so a text that fills all 64 bytes needs its end forced here.
    buf[sizeof buf - 1] = '\0';
    if (buf[0] == '\0') return g_empty;
    // At most 15 characters are kept; the cache is then final.
    std::memset(g_serial, 0, sizeof g_serial);
    std::memcpy(g_serial, buf, strnlen(buf, sizeof g_serial - 1));
    // Stored after the copy with release order, so a reader whose acquire load sees the flag also
    // sees the whole text.
    g_serial_cached.store(true, std::memory_order_release);
    return g_serial;
}

const char *kx_get_device_id() {
    return kx_read_device_serial();
}

u32 kx_get_local_ip() {
    return g_local_ip.load(std::memory_order_acquire);
}

void kx_set_local_ip(u32 addr) {
    g_local_ip.store(addr, std::memory_order_release);
}

i32 kx_is_lan_ip(u32 addr) {
    // The address is in network order: its first octet is the lowest byte in memory.
    const u8 *b = reinterpret_cast<const u8 *>(&addr);
    if (b[0] == 10) return 1;
    // The mask accepts second octets 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and fails.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return 1;
    if (b[0] == 192 && b[1] == 168) return 1;
    return 0;
}

i32 kx_is_wap_gateway_page(const char *data, u32 length) {
    if (!data) return 0;
    if (find_within(data, length, 0, "HTTP/1.1 200 ") < 0) return 0;
    i64 ct = find_within(data, length, 0, "Content-Type:");
    if (ct < 0) return 0;
    // 13 is the length of "Content-Type:". Searching for the line end from here also keeps end -
    // value from going negative.
    u32 value = static_cast<u32>(ct) + 13;
    i64 end = find_within(data, length, value, "\r\n");
    if (end < 0) return 0;
    u32 len = static_cast<u32>(end) - value;
    if (len > 63) len = 63;
    return find_within(data + value, len, 0, "vnd.wap.") >= 0 ? 1 : 0;
}

u32 kx_net_get_wap_gateway() {
    return g_gateway.load(std::memory_order_acquire);
}

u16 kx_net_get_wap_gateway_port() {
    return g_gateway_port.load(std::memory_order_acquire);
}

void kx_net_set_wap_gateway(u32 addr) {
    g_gateway.store(addr, std::memory_order_release);
}

void kx_net_set_state(i32 state) {
    g_state.store(state, std::memory_order_release);
}

i32 kx_net_get_state() {
    return g_state.load(std::memory_order_acquire);
}

void kx_net_set_connection_type(u32 word) {
    g_type.store(word, std::memory_order_release);
}

void kx_net_set_connection_handle(u32 handle) {
    g_handle.store(handle, std::memory_order_release);
}

u32 kx_net_get_connection_handle() {
    return g_handle.load(std::memory_order_acquire);
}

void kx_net_set_serial_source(kx_serial_source fn) {
    // Shares the lock with the fill, so a text read from the old source cannot be cached after the
    // switch.
    std::lock_guard<std::mutex> hold(g_serial_lock);
    g_serial_source = fn;
    g_serial_cached.store(false, std::memory_order_release);
    std::memset(g_serial, 0, sizeof g_serial);
}

void kx_net_set_wap_gateway_port(u16 port) {
    g_gateway_port.store(port ? port : static_cast<u16>(KX_NET_WAP_GATEWAY_PORT),
                         std::memory_order_release);
}
