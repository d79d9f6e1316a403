// The resolver: one worker thread that performs the DNS lookups (operation
// code 1) of the engine thread with the platform's blocking resolver.
//
// A lookup works on its own copy of the name and writes its answer into the
// message only while the engine thread still waits for it: when the engine
// stops during a lookup that does not return, the stop abandons the resolver
// thread at once; the thread finishes the call later, touches nothing but its
// own record and ends.
#pragma once

#include "base/kx_device.h"
#include "base/kx_msg.h"
#include "base/kx_thread.h"
#include "base/kx_types.h"

enum : u32 { KX_RESOLVER_STACK = 0x40000 };

// The blocking lookup: the first IPv4 address of name, network order, into
// *addr; 0 or an error. The default is kx_gethostbyname (kx_socket.h).
typedef i32 (*kx_resolve_fn)(const char *name, u32 *addr);
// Test seam; null restores the default. Read by the resolver thread at each lookup.
void kx_resolver_set_lookup_fn(kx_resolve_fn fn);

// Engine thread (start-up and teardown). init starts the thread and hands
// back the completion notice for the engine thread's wait set.
i32 kx_dns_reactor_init(kx_handle *completion_notice);
i32 kx_dns_reactor_uninit();
bool kx_dns_reactor_running();

// Engine thread: hand a lookup over, cancel it (state 3 or 4), take a finished one.
i32 kx_dns_reactor_submit(kx_msg *m);
i32 kx_dns_reactor_cancel(kx_msg *m, u8 new_state);
i32 kx_dns_reactor_take(kx_msg **m);
