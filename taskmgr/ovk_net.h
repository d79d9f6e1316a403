// The data connection, dialled through the platform's Connection Manager: a
// request to a destination (an access point), a poll of the attempt once a
// second, and, once connected, the connection-type word that tells every layer
// whether traffic must go through the operator's WAP gateway. The state, the
// word and the connection handle live in the base's network state (base/kx_net.h),
// where other threads read them; the rest of the module is the task-manager
// thread's alone.
//
// States: 0 idle -> 1 connecting (ovk_gprs_connect) -> 2 connected or 0
// (failed, cancelled) by ovk_gprs_poll; any -> 0 by ovk_gprs_disconnect. The
// result callback runs exactly once per attempt, from the poll that ends it.
#pragma once

#include "base/kx_types.h"

// fn(access point index, result, connection-type word); result 0 connected,
// OVK_GPRS_CANCELLED when the platform cancelled the attempt, otherwise the
// platform's connection status (-1 when the status could not be read or was
// 0, which would read as connected).
typedef void (*ovk_gprs_callback)(i32 access_point, i32 result, u32 connection_type);

enum : i32 {
    OVK_GPRS_CANCELLED = 1727,
    OVK_GPRS_MAX_WAITS = 20,       // undecided polls that still keep an attempt going
    OVK_GPRS_READY_WAIT_MS = 2000, // how long the Connection Manager may take to be ready
    OVK_GPRS_APN_MAX = 200,        // characters of an access point name
};

// Task-manager thread. Requests a connection to the destination at
// access_point, or, for -1, to the one that serves the default destination
// address. -1 when the state is not 0, the Connection Manager is not ready,
// no destination can be mapped or the request fails; else state 1 and 0.
i32 ovk_gprs_connect(i32 access_point, ovk_gprs_callback cb);
// Task-manager thread, once a second while an attempt is in progress. Does
// nothing unless the state is 1. Returns 0.
i32 ovk_gprs_poll();
// Task-manager thread, right after an attempt has started: the same look, so
// that an attempt the platform has already decided is reported without
// waiting for the tick; an undecided status is left to the tick's polls and
// does not count towards the attempt's limit. Returns 0.
i32 ovk_gprs_poll_early();
// Task-manager thread. Releases the connection (not cached); access point -1,
// connection type 0, state 0. Returns 0.
i32 ovk_gprs_disconnect();
// Any thread: 0, 1 or 2.
i32 ovk_gprs_get_state();
// Task-manager thread: the destination index in use, -1 when none.
i32 ovk_gprs_get_access_point();

// ---- steps, exposed for the network glue and for tests (task-manager thread) ----

// The destination index that serves the default destination address, -1 when none.
i32 ovk_gprs_map_url();
// Releases any connection held, then requests one to the destination at index:
// 1 when requested, 0 when not.
i32 ovk_gprs_establish(i32 index);
// The connection-type word of the established connection to the destination
// at index (see base/kx_net.h), 0 when nothing can be told.
u32 ovk_gprs_connection_type(i32 index);
// The GPRS access point name of the connection entry named description, read
// through the configuration service (at most OVK_GPRS_APN_MAX characters, cut
// to fit size). 0, or -1 when it cannot be read.
i32 ovk_gprs_get_apn(const char *description, char *apn, u32 size);

// The default destination address (a web address handed to the Connection
// Manager only to choose a destination); empty until set. Task-manager thread.
void ovk_gprs_set_default_url(const char *url);
