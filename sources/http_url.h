// What the HTTP resource needs of addresses beyond the URL utilities: a copy
// of a parsed address with its inner pointers aimed at its own path, the
// resolution of a Location against the address it answered (RFC 3986), and
// the address as text. Pure functions; any thread.
#pragma once

#include "base/kx_types.h"
#include "engine/url.h"

// dst := src, dir and file re-aimed at dst's own path.
void http_url_copy(url_record *dst, const url_record *src);
// Resolves a Location (absolute, scheme-relative, absolute-path, query-only or
// relative reference; a fragment is dropped; "." and ".." segments removed)
// against base. 0, or -1 when the result is not an address url_parse takes.
i32 http_url_resolve(const url_record *base, const char *ref, u32 len, url_record *out);
// Scheme, host, ":port" when not the scheme's default, and path.
void http_url_to_text(const url_record *u, char *out, u32 size);
