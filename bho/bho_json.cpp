/*
 * Turns bytes on a descriptor into a question and an answer back into bytes. Incoming,
 * bho_read_frame yields one whole text and bho_json_parse walks it once with a reader, filling a
 * bho_request without building a tree. Outgoing, bho_json_reply makes the text, bho_frame puts the
 * length before it and bho_write_all sends it. Nothing here takes a lock, so threads that share an
 * output descriptor must keep their frames from interleaving themselves.
 */
#include "bho/bho_json.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Reads exactly len bytes; the count read before the end or an error.
size_t read_full(int fd, char *buf, size_t len) {
    // The partial count lets bho_read_frame tell a close between frames (0 bytes) from one inside
    // a frame.
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

// For example 0x20ac becomes e2 82 ac. The caller has already replaced surrogates, and a joined
// pair reaches at most 0x10ffff, so four bytes are enough.
void put_utf8(std::string *out, u32 cp) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xc0 | cp >> 6));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xe0 | cp >> 12));
        out->push_back((char)(0x80 | (cp >> 6 & 0x3f)));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    } else {
        out->push_back((char)(0xf0 | cp >> 18));
        out->push_back((char)(0x80 | (cp >> 12 & 0x3f)));
        out->push_back((char)(0x80 | (cp >> 6 & 0x3f)));
        out->push_back((char)(0x80 | (cp & 0x3f)));
    }
}

// A cursor over text it does not own, which must outlive it. i never passes s.size(), which keeps
// s.size() - i and substr(i) valid. Tokens skip the space before them, not after. When string,
// number or skip_value fails, the cursor may stand inside a token, so the parse has to be given
// up.
struct reader {
    std::string_view s;
    size_t i = 0;

    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            i++;
    }
    bool eat(char c) {
        skip_space();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool hex4(u32 *v) {
        if (s.size() - i < 4) return false;
        *v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            u32 d;
            if (c >= '0' && c <= '9')
                d = (u32)(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = (u32)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = (u32)(c - 'A' + 10);
            else
                return false;
            *v = *v << 4 | d;
        }
        return true;
    }
    // A string literal; out may be null to read past it.
    bool string(std::string *out) {
        if (!eat('"')) return false;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
            // and be refused as control characters. They are copied as they are, without a check
            // that they form valid UTF-8.
            if ((u8)c < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(c);
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            u32 cp;
            switch (e) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                if (!hex4(&cp)) return false;
                if (cp >= 0xd800 && cp <= 0xdbff && s.size() - i >= 6 && s[i] == '\\' &&
                    s[i + 1] == 'u') {
                    size_t back = i;
                    i += 2;
                    u32 low;
                    if (!hex4(&low)) return false;
                    if (low >= 0xdc00 && low <= 0xdfff)
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    else
                        i = back; // the next escape stands on its own
                }
                if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd; // a lone half
                break;
            }
            default:
                return false;
            }
            if (out) put_utf8(out, cp);
        }
        return false;
    }
    // A JSON number; *integer holds it when it is a whole number that fits.
    bool number(i64 *integer, bool *whole) {
        skip_space();
        size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        // A leading zero stands alone: for 012 this reads 0 and leaves 12, which the caller
        // refuses because neither a comma nor a closing bracket follows.
        if (s[i] == '0')
            i++;
        else
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                i++;
        // A fraction or exponent moves i past this point, so 1.0 and 1e3 are valid but not whole,
        // and *integer stays untouched. The length tested below includes the minus sign, leaving a
        // negative number 17 digits.
        size_t int_end = i;
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                i++;
        }
        *whole = int_end == i && int_end - start <= 18; // 18 digits always fit
        if (*whole) {
            bool neg = s[start] == '-';
            i64 v = 0;
            for (size_t k = start + (neg ? 1 : 0); k < int_end; k++)
                v = v * 10 + (s[k] - '0');
            *integer = neg ? -v : v;
        }
        return true;
    }
    bool word(std::string_view w) {
        skip_space();
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    // Any value, read past.
    bool skip_value(u32 depth) {
        // Bounds the recursion, so nested input cannot exhaust the stack. Counting starts at 1, so
        // 32 nested arrays pass and a 33rd is refused.
        if (depth > BHO_JSON_DEPTH_MAX) return false;
        skip_space();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '"') return string(nullptr);
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            i++;
            // Emptiness is settled here because the loop demands a value after each comma, which
            // refuses [1,].
            if (eat(close)) return true;
            do {
                if (c == '{' && (!string(nullptr) || !eat(':'))) return false;
                if (!skip_value(depth + 1)) return false;
            } while (eat(','));
            return eat(close);
        }
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        i64 v;
        bool whole;
        return number(&v, &whole);
    }
};

} // namespace

bho_frame_result bho_read_frame(int fd, std::string *out) {
    u32 len = 0;
    size_t got = read_full(fd, reinterpret_cast<char *>(&len), sizeof len);
    // A read that fails before the first byte counts as the end too.
    if (got == 0) return BHO_FRAME_END;
    if (got < sizeof len) return BHO_FRAME_TRUNCATED;
    // Tested before the resize, so a bad length never decides how much is allocated. A length of 0
    // passes and gives an empty text, which bho_json_parse refuses.
    if (len > BHO_FRAME_MAX) return BHO_FRAME_OVERSIZED;
    out->resize(len);
    if (read_full(fd, out->data(), len) < len) return BHO_FRAME_TRUNCATED;
    return BHO_FRAME_OK;
}

std::string bho_frame(std::string_view json) {
    u32 len = (u32)json.size();
    std::string bytes(reinterpret_cast<const char *>(&len), sizeof len);
    bytes.append(json);
    return bytes;
}

bool bho_write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Part of the bytes may already be out by now, leaving the reader at the other end inside
        // a frame.
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Members that are absent keep their defaults, since *out is reset first. On false it may be
// partly filled and should not be used.
bool bho_json_parse(std::string_view text, bho_request *out) {
    *out = bho_request{};
    reader r{text};
    if (!r.eat('{')) return false;
    if (!r.eat('}')) {
        do {
            std::string key;
            if (!r.string(&key) || !r.eat(':')) return false;
            // The tests below look at text[r.i] directly, so it must already be the value's first
            // character.
            r.skip_space();
            std::string *target = key == "kind"      ? &out->kind
                                  : key == "request" ? &out->request
                                  : key == "url"     ? &out->url
                                  : key == "headers" ? &out->headers
                                                     : nullptr;
            i64 *number = key == "id" ? &out->id : key == "tab" ? &out->tab : nullptr;
            // A known member with a value of another type falls through to the last branch and is
            // read past, keeping what it held.
            if (target != nullptr && r.i < text.size() && text[r.i] == '"') {
                // string() appends, so without this a repeated member would join both values; now
                // the last one wins.
                target->clear();
                if (!r.string(target)) return false;
            } else if (number != nullptr && r.i < text.size() &&
                       (text[r.i] == '-' || (text[r.i] >= '0' && text[r.i] <= '9'))) {
                i64 v = 0;
                bool whole = false;
                if (!r.number(&v, &whole)) return false;
                if (whole) *number = v;
                // The last id decides: 5 followed by 1.5 leaves has_id false and the question is
                // refused. A tab that is not whole just keeps its earlier value.
                if (number == &out->id) out->has_id = whole;
            } else {
                if (number == &out->id) out->has_id = false;
                if (!r.skip_value(1)) return false;
            }
        } while (r.eat(','));
        if (!r.eat('}')) return false;
    }
    // Space may follow the closing brace, but anything else there fails the parse.
    r.skip_space();
    return r.i == text.size() && out->has_id;
}

std::string bho_json_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if ((u8)c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[(u8)c >> 4]);
                out.push_back(hex[(u8)c & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

// A number and a boolean need no escaping, so bho_json_quote is not used: id 7 with cancel set
// gives {"id":7,"cancel":true}.
std::string bho_json_reply(i64 id, bool cancel) {
    return "{\"id\":" + std::to_string(id) + ",\"cancel\":" + (cancel ? "true" : "false") + "}";
}
