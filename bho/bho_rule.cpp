/*
 * Decides from an address or from response headers whether a link is a download for the program,
 * and converts UTF-8 to the UTF-16 these tests work on. An address passes through length,
 * control-character and scheme checks before its marker or extension is looked at; headers are
 * reduced to a bare content type. Both paths end in the same search for a whole entry in a
 * ';'-closed list. Nothing here changes shared state, and the extractors write their output only
 * on success.
 */
#include "bho/bho_rule.h"

const std::u16string_view bho_suffix_list = u"3gp;mp4;rmvb;rm;avi;wmv;mov;asf;mpeg;mpg;kv;flv;3g2;"
                                            u"dat;m4v;asx;dv;ram;mp3;wma;mid;mmf;wav;wmp;"
                                            u"aac;ape;aiff;nth;txt;umd;chm;pdf;ppt;excel;doc;sis;"
                                            u"sisx;jar;cab;exe;rpm;jad;mrp;zip;rar;nes;bin;"
                                            u"apk;torrent;iso;mpga;ra;tar;mdf;mgz;";

const std::u16string_view bho_content_type_list =
    u"application/octet-stream;application/apk;application/sis;application/sisx;application/cab;"
    u"application/jar;application/jad;text/vnd.sun.j2me.app-descriptor;application/msword;"
    u"application/pdf;application/vnd.ms-excel;application/vnd.ms-outlook;application/"
    u"vnd.ms-powerpoint;"
    u"application/vnd.ms-works;application/vnd.symbian.install;application/x-compress;"
    u"application/x-compressed;application/x-gtar;application/x-gzip;application/x-iphone;"
    u"application/x-msaccess;application/x-msdownload;application/x-tar;application/zip;"
    u"application/java-archive;audio/basic;audio/mid;audio/mpeg;audio/x-aiff;audio/x-wav;audio/"
    u"x-mpeg;"
    u"audio/x-mpeg-2;application/x-pn-realaudio;application/vnd.music-niff;x-music/x-midi;"
    u"x-epoc/x-sisx-app;video/mpeg;video/mpeg-2;video/quicktime;video/x-la-asf;video/x-ms-asf;"
    u"video/x-msvideo;video/x-sgi-movie;video/vdo;video/vnd.vivo;video/vivo;";

namespace {

// The program's own links carry its scheme percent-encoded.
constexpr std::u16string_view program_marker = u"brivane%3A%2F%2F";

// Folds ASCII letters alone, so the result does not depend on the locale.
char16_t fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c;
}

bool is_space(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

// An empty pattern in a non-empty text matches at 0, which is why bho_list_has_token refuses empty
// tokens itself.
size_t bho_find_nocase(std::u16string_view text, std::u16string_view pattern) {
    if (text.empty() || pattern.size() > text.size()) return std::u16string_view::npos;
    for (size_t at = 0; at + pattern.size() <= text.size(); at++) {
        size_t i = 0;
        while (i < pattern.size() && fold(text[at + i]) == fold(pattern[i]))
            i++;
        if (i == pattern.size()) return at;
    }
    return std::u16string_view::npos;
}

// A hit counts only between entry borders. Looking for "rm" in the suffix list first hits "rmvb"
// at 8, where 'v' follows instead of ';'; the search resumes at 9 and finds the real entry at 13.
// The last entry needs its closing ';' too, or it would never match.
bool bho_list_has_token(std::u16string_view list, std::u16string_view token) {
    if (token.empty()) return false;
    size_t from = 0;
    while (from < list.size()) {
        size_t hit = bho_find_nocase(list.substr(from), token);
        if (hit == std::u16string_view::npos) return false;
        size_t at = from + hit, end = at + token.size();
        if ((at == 0 || list[at - 1] == u';') && end < list.size() && list[end] == u';')
            return true;
        from = at + 1;
    }
    return false;
}

bool bho_suffix_list_has(std::u16string_view extension) {
    return bho_list_has_token(bho_suffix_list, extension);
}

bool bho_content_type_list_has(std::u16string_view content_type) {
    return bho_list_has_token(bho_content_type_list, content_type);
}

bool bho_url_scheme_ok(std::u16string_view address) {
    return address.starts_with(u"http://") || address.starts_with(u"ftp://");
}

i32 bho_url_extension(std::u16string_view address, std::u16string *out) {
    if (address.empty() || address.size() > BHO_URL_MAX || out == nullptr) return -1;
    size_t scheme_end = address.find(u"://");
    if (scheme_end == std::u16string_view::npos) return -1;
    std::u16string_view rest = address.substr(scheme_end + 3);
    // The query goes first, because a '/' or '.' inside it would mislead the searches from the
    // right. When the mark is absent, find gives npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find(u'?'));
    rest = rest.substr(0, rest.find(u';'));
    size_t slash = rest.rfind(u'/');
    if (slash == std::u16string_view::npos) return -1;
    std::u16string_view name = rest.substr(slash + 1);
    if (name.size() < 2) return -1;
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 >= name.size()) return -1;
    std::u16string_view ext = name.substr(dot + 1);
    if (ext.size() > BHO_EXTENSION_MAX) return -2;
    out->assign(ext);
    return 0;
}

bool bho_url_suffix_ok(std::u16string_view address, std::u16string *extension) {
    std::u16string ext;
    if (bho_url_extension(address, &ext) != 0) return false;
    // Handed out before the list is asked, so the caller gets the extension even when the answer
    // is false.
    if (extension != nullptr) *extension = ext;
    return bho_suffix_list_has(ext);
}

bool bho_has_control(std::u16string_view text) {
    for (char16_t c : text)
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    return false;
}

bool bho_url_decision(std::u16string_view address) {
    if (address.size() < BHO_URL_MIN || address.size() > BHO_URL_MAX) return false;
    if (bho_has_control(address)) return false;
    if (!bho_url_scheme_ok(address)) return false;
    // The marker replaces the suffix test only; length, control characters and scheme have been
    // checked by now. Its hex digits match in either letter case.
    return bho_find_nocase(address, program_marker) != std::u16string_view::npos ||
           bho_url_suffix_ok(address);
}

// The first Content-Type line decides, and later ones are not read. "Content-Type: text/html ;
// charset=x" yields "text/html". An empty value still returns 0, and the list search then rejects
// it.
i32 bho_response_content_type(std::u16string_view headers, std::u16string *out) {
    constexpr std::u16string_view name = u"content-type:";
    size_t line = 0;
    while (line < headers.size()) {
        size_t eol = headers.find(u'\n', line);
        if (eol == std::u16string_view::npos) return -1; // an unfinished line holds no value
        std::u16string_view text = headers.substr(line, eol - line);
        // Only the line's first 13 units are searched, so a match can lie nowhere but at 0 and the
        // name inside another header's value does not count.
        if (text.size() >= name.size() && bho_find_nocase(text.substr(0, name.size()), name) == 0) {
            std::u16string_view value = text.substr(name.size());
            // The cut comes before the trimming, so that blanks standing before ';' or CR become
            // trailing ones and are removed too.
            value = value.substr(0, value.find_first_of(u";\r"));
            while (!value.empty() && is_space(value.front()))
                value.remove_prefix(1);
            while (!value.empty() && is_space(value.back()))
                value.remove_suffix(1);
            if (value.size() > BHO_CONTENT_TYPE_MAX) return -1;
            out->assign(value);
            return 0;
        }
        line = eol + 1;
    }
    return -1;
}

bool bho_response_is_download(std::u16string_view headers) {
    std::u16string type;
    return bho_response_content_type(headers, &type) == 0 && bho_content_type_list_has(type);
}

// Decodes one sequence per round: the lead byte gives the number of continuation bytes in need,
// and cp gathers six bits from each of them.
std::u16string bho_utf16(std::string_view s) {
    std::u16string out;
    // Enough for the whole result: no sequence yields more units than it has bytes, as four bytes
    // give two units at most.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        u8 b = (u8)s[i];
        u32 cp;
        size_t need;
        if (b < 0x80) {
            cp = b, need = 0;
        } else if (b >= 0xc2 && b <= 0xdf) {
            cp = b & 0x1f, need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            cp = b & 0x0f, need = 2;
        } else if (b >= 0xf0 && b <= 0xf4) {
            cp = b & 0x07, need = 3;
        } else {
            // A stray continuation byte, 0xC0, 0xC1 or a byte above 0xF4 cannot start a sequence;
            // it is replaced alone.
            out.push_back(u'\xfffd');
            i++;
            continue;
        }
        size_t j = 1;
        // Stops at the first byte that does not continue the sequence and leaves it for the next
        // round: E2 82 41 becomes U+FFFD followed by 'A'.
        for (; j <= need && i + j < s.size() && ((u8)s[i + j] & 0xc0) == 0x80; j++)
            cp = cp << 6 | ((u8)s[i + j] & 0x3f);
        // Short, overlong, surrogate or beyond U+10FFFF: one replacement for
        // the bytes looked at.
        bool bad = j <= need || (need == 2 && cp < 0x800) ||
                   (need == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff);
        if (bad) {
            out.push_back(u'\xfffd');
            i += j;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the 20 remaining bits into a surrogate pair: U+1F600 leaves 0xF600, giving
            // D83D and DE00.
            cp -= 0x10000;
            out.push_back((char16_t)(0xd800 + (cp >> 10)));
            out.push_back((char16_t)(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back((char16_t)cp);
        }
        i += need + 1;
    }
    return out;
}
