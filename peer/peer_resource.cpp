/*
 * Builds, compares and frees allocated records for peers, each starting with a generic resource
 * header whose type tag marks it. Functions that take the generic pointer check the tag before
 * casting to the larger record, which works because the header is its first member. Creation hands
 * the record to the caller; destruction frees it and clears the caller's pointer, so repeating it
 * with the same variable returns -1.
 */
#include "peer/peer_resource.h"

#include <cstring>

#include "base/kx_mem.h"
#include "peer/p2p/ptl.h"

namespace {

bool is_peer(const resource *r) {
    return r && r->type == RESOURCE_TYPE_PEER;
}

// Folds the top four bits back in and clears them, so the result stays below 2^28: 0x01234567 with
// byte 0x61 becomes 0x123456D1, then 0x023456C1.
u32 elf_step(u32 h, u8 byte) {
    h = (h << 4) + byte;
    u32 top = h & 0xF0000000u;
    if (top) h ^= top >> 24;
    return h & ~top;
}

} // namespace

i32 peer_resource_create(peer_resource **out, const char peer_id[17], const u8 cid[20],
                         u32 file_size_low, u32 file_size_high, u8 capability, u32 ip, u16 tcp_port,
                         u16 udp_port, u8 level, u8 source_kind) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(peer_resource), &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    peer_resource *r = static_cast<peer_resource *>(p);
    std::memset(r, 0, sizeof(*r));
    resource_init(&r->header, RESOURCE_TYPE_PEER);
    if (cid) std::memcpy(r->cid, cid, sizeof(r->cid));
    // Copies 16 bytes without a length check, so a non-null id must be at least that long; a null
    // id leaves the zeros from the memset.
    if (peer_id) std::memcpy(r->peer_id, peer_id, 16);
    r->peer_id[16] = 0;
    r->file_size = ((u64)file_size_high << 32) | file_size_low;
    r->capability = capability;
    r->ip = ip;
    r->tcp_port = tcp_port;
    r->udp_port = udp_port;
    r->level = level;
    r->source_kind = source_kind;
    *out = r;
    return 0;
}

i32 peer_resource_destroy(peer_resource **res) {
    if (!res || !*res || !is_peer(&(*res)->header)) return -1;
    kx_free(*res);
    *res = nullptr;
    return 0;
}

i32 peer_resource_equal(resource *a, resource *b) {
    if (!is_peer(a) || !is_peer(b)) return -1;
    const peer_resource *x = reinterpret_cast<const peer_resource *>(a);
    const peer_resource *y = reinterpret_cast<const peer_resource *>(b);
    // Address, ports and level are left out, so one peer found at two addresses still counts as
    // equal.
    return std::memcmp(x->cid, y->cid, sizeof(x->cid)) == 0 && x->file_size == y->file_size &&
                   std::memcmp(x->peer_id, y->peer_id, 16) == 0
               ? 1
               : 0;
}

i32 peer_resource_copy_address(peer_resource *dst, peer_resource *src) {
    if (!dst || !src || !is_peer(&dst->header) || !is_peer(&src->header)) return 0;
    dst->capability = src->capability;
    dst->level = src->level;
    dst->ip = src->ip;
    dst->tcp_port = src->tcp_port;
    dst->udp_port = src->udp_port;
    return 1;
}

u8 peer_resource_get_level(peer_resource *res) {
    return res ? res->level : 0;
}

u8 peer_resource_get_capability(resource *res) {
    return is_peer(res) ? reinterpret_cast<peer_resource *>(res)->capability : 0;
}

u8 peer_resource_get_source_kind(resource *res) {
    return is_peer(res) ? reinterpret_cast<peer_resource *>(res)->source_kind : 5;
}

u32 peer_resource_is_direct_tcp(resource *res) {
    return (peer_resource_get_capability(res) & PTL_CAP_DIRECT_TCP) ? 1 : 0;
}

i32 peer_resource_hash(const char *peer_id, u32 length, u32 ip, u16 port, u32 *out) {
    if (!peer_id || length != 16 || !out) return -1;
    u32 h = 0;
    for (u32 i = 0; i < 16; i++)
        h = elf_step(h, (u8)peer_id[i]);
    u8 tail[6];
    // Address and port enter as their bytes lie in memory, so the hash depends on the machine's
    // byte order.
    std::memcpy(tail, &ip, 4);
    std::memcpy(tail + 4, &port, 2);
    for (u8 b : tail)
        h = elf_step(h, b);
    *out = h & 0x7fffffffu;
    return 0;
}
