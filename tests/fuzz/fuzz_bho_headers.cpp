// Response headers and addresses come from any server: the content type read
// from the header text and the extension read from an address must stay
// within their limits and hold none of the characters that end them.
#include <cstdint>
#include <string>

#include "bho/bho_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::u16string text = bho_utf16(std::string((const char *)data, size));

    std::u16string type;
    if (bho_response_content_type(text, &type) == 0) {
        if (type.size() > BHO_CONTENT_TYPE_MAX) __builtin_trap();
        if (type.find_first_of(u";\r\n") != std::u16string::npos) __builtin_trap();
        if (!type.empty() && (type.front() == u' ' || type.back() == u' ')) __builtin_trap();
    }
    bho_response_is_download(text);

    std::u16string ext;
    if (bho_url_extension(text, &ext) == 0) {
        if (ext.empty() || ext.size() > BHO_EXTENSION_MAX) __builtin_trap();
        if (ext.find_first_of(u"/?;.") != std::u16string::npos) __builtin_trap();
    }
    bool taken = bho_url_decision(text);
    if (taken &&
        (text.size() < BHO_URL_MIN || text.size() > BHO_URL_MAX || !bho_url_scheme_ok(text)))
        __builtin_trap();
    return 0;
}
