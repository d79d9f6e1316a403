// The download source for one peer (resource type 101). Engine thread only.
// Records come from the peer-resource pool; the creator destroys them.
#pragma once

#include "base/kx_types.h"
#include "engine/resource.h"

struct peer_resource {
    resource header;
    u8 cid[20];
    u64 file_size;
    u32 ip;       // network order
    u16 tcp_port; // host order, as the hubs give it
    u16 udp_port; // host order
    char peer_id[17];
    u8 capability;
    u8 level;
    u8 source_kind;
};

i32 peer_resource_create(peer_resource **out, const char peer_id[17], const u8 cid[20],
                         u32 file_size_low, u32 file_size_high, u8 capability, u32 ip, u16 tcp_port,
                         u16 udp_port, u8 level, u8 source_kind);
i32 peer_resource_destroy(peer_resource **res);
// -1 unless both are peer resources; 1 when content id, size and peer id are equal.
i32 peer_resource_equal(resource *a, resource *b);
// 0 unless both are peer resources; else copies the address fields and answers 1.
i32 peer_resource_copy_address(peer_resource *dst, peer_resource *src);
u8 peer_resource_get_level(peer_resource *res);
u8 peer_resource_get_capability(resource *res);
u8 peer_resource_get_source_kind(resource *res);
u32 peer_resource_is_direct_tcp(resource *res);
i32 peer_resource_hash(const char *peer_id, u32 length, u32 ip, u16 port, u32 *out);
