// The take-over rules of the browser helper: which navigation address and
// which response content type make a link the program's download. Texts are
// UTF-16 as the browser gives them (the limits count UTF-16 units); letters
// compare by folding A-Z onto a-z only. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kx_types.h"

enum : u32 {
    BHO_URL_MIN = 3,           // shorter addresses are never checked
    BHO_URL_MAX = 1024,        // longer ones neither
    BHO_EXTENSION_MAX = 63,    // an extension of 64 units or more is too long
    BHO_CONTENT_TYPE_MAX = 63, // a longer content type counts as none
};

// The built-in lists; each entry closed by ';'.
extern const std::u16string_view bho_suffix_list;
extern const std::u16string_view bho_content_type_list;

// First position of pattern in text, letters folded; npos when absent or the
// text is empty.
size_t bho_find_nocase(std::u16string_view text, std::u16string_view pattern);
// Whether token is one whole entry of the ';'-closed list, letters folded.
bool bho_list_has_token(std::u16string_view list, std::u16string_view token);
bool bho_suffix_list_has(std::u16string_view extension);
bool bho_content_type_list_has(std::u16string_view content_type);

// "http://" or "ftp://", letter case as written.
bool bho_url_scheme_ok(std::u16string_view address);
// The extension of the address's last path segment, cut before '?' and ';'.
// 0 with it; -1 when there is none; -2 when it is too long.
i32 bho_url_extension(std::u16string_view address, std::u16string *out);
// The extension is one of the suffix list's; the extension found, if any,
// goes to *extension (may be null).
bool bho_url_suffix_ok(std::u16string_view address, std::u16string *extension = nullptr);
// Whether the text holds a control character (C0, DEL or C1). The link text
// separates its records and header lines with CR LF and TABs, so a text
// holding one could forge a second link or a header; such text is refused.
bool bho_has_control(std::u16string_view text);
// The navigation rule: a checked length, no control character, an http or
// ftp address, and the program's own marker anywhere or a listed suffix.
bool bho_url_decision(std::u16string_view address);

// The Content-Type value of response header text (lines closed by CR LF or
// a bare LF): the header name in any letter case at a line's start, spaces
// after the colon or none, the value up to ';', CR or the line's end with
// spaces trimmed.
// 0 with it; -1 when there is none or it is longer than 63 units.
i32 bho_response_content_type(std::u16string_view headers, std::u16string *out);
// The response rule's test: the content type is one of the list's.
bool bho_response_is_download(std::u16string_view headers);

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string bho_utf16(std::string_view utf8);
