// Small numbers that stand for HTTP records in the u32 words of timers
// (a timer carries a tag and a user word, not a pointer). A number is never
// reused while its record lives, and a timer that fires after its record was
// dropped finds nothing. Engine thread only.
#pragma once

#include "base/kx_types.h"

// A new number for p (never 0).
u32 http_ref_add(void *p);
// The record, or null when the number was dropped.
void *http_ref_get(u32 ref);
void http_ref_drop(u32 ref);
