/*
 * Runs an Expat parse and turns its events into the caller's element, attribute, text and end
 * callbacks. Both entry points take the same path: start clears the state and makes a parser, feed
 * passes chunks until the last one or a failure, and finish frees the parser and gives the result.
 * The Expat handlers share two parallel stacks, with the caller's node and value for each open
 * element, and one text buffer for the element being collected. A refusal sticks until the next
 * start, and the element and text handlers test it because Expat may still deliver some events
 * after a stop.
 */
#include "ui/toolkit/page/minihtml_reader.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/kx_file.h"

struct minihtml_reader {
    XML_Parser parser;
    // Moves together with the stacks, so between events it equals nodes.size() - 1.
    i32 depth; // -1 before the root
    // Owned by the caller: the reader only hands them back and never frees them.
    std::vector<void *> nodes;
    std::vector<i32> values;
    std::string text;
    bool collecting;    // text of the current element is still wanted
    bool in_cdata;
    bool pending_space; // white space was trimmed after the last piece
    bool refused;
    void *user;
    minihtml_element_fn on_element;
    minihtml_end_fn on_end;
    minihtml_attribute_fn on_attribute;
    minihtml_text_fn on_text;
};

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The flag is set before the stop so that handlers Expat still calls do nothing. XML_FALSE makes
// the stop final rather than a pause that could be resumed.
void refuse(minihtml_reader *r) {
    if (r->refused) return;
    r->refused = true;
    XML_StopParser(r->parser, XML_FALSE);
}

void on_start(void *data, const XML_Char *name, const XML_Char **atts) {
    minihtml_reader *r = static_cast<minihtml_reader *>(data);
    if (r->refused) return;
    u32 count = 0;
    for (const XML_Char **a = atts; a != nullptr && a[0] != nullptr; a += 2) count++;
    // depth + 2 is the nesting level of the new element: 1 for the root, where depth is -1. At
    // depth 62 the new element is level 64 and passes; at depth 63 it is refused before any
    // callback sees it.
    if ((u32)(r->depth + 2) > MINIHTML_MAX_DEPTH || count > MINIHTML_MAX_ATTRIBUTES) {
        refuse(r);
        return;
    }
    r->depth++;
    void *parent = r->nodes.empty() ? nullptr : r->nodes.back();
    i32 parent_value = r->values.empty() ? 0 : r->values.back();
    i32 value = 0;
    void *node = r->on_element(r->user, parent, parent_value, name, &value);
    // Pushed even when the callback returned null, so the two stacks stay the same height and the
    // matching end tag pops the right pair.
    r->nodes.push_back(node);
    r->values.push_back(value);
    // Attributes come after on_element since they need its node. The refused test ends the loop as
    // soon as a callback calls minihtml_reader_refuse.
    for (const XML_Char **a = atts; a != nullptr && a[0] != nullptr && !r->refused; a += 2)
        if (r->on_attribute != nullptr) r->on_attribute(r->user, node, value, a[0], a[1]);
    // Drops what the parent had collected before this child.
    r->text.clear();
    r->collecting = true;
    r->pending_space = false;
}

void on_end_element(void *data, const XML_Char *) {
    minihtml_reader *r = static_cast<minihtml_reader *>(data);
    if (r->refused || r->nodes.empty()) return;
    void *node = r->nodes.back();
    i32 value = r->values.back();
    r->nodes.pop_back();
    r->values.pop_back();
    // Text is delivered before the end callback, so on_end sees a finished element; an empty text
    // gives no call. The pointer is into the reader's buffer, cleared below, so a callback that
    // keeps the text must copy it.
    if (!r->text.empty() && r->on_text != nullptr) r->on_text(r->user, node, value, r->text.c_str());
    if (r->on_end != nullptr) r->on_end(r->user, node, value);
    r->text.clear();
    r->collecting = false; // a parent's text after its first child is not wanted
    r->pending_space = false;
    r->depth--;
}

// Tests the limit before growing the buffer, so the text never exceeds it, even by the joining
// space.
void append(minihtml_reader *r, const char *s, size_t n) {
    if (r->text.size() + n > MINIHTML_MAX_TEXT) {
        refuse(r);
        return;
    }
    r->text.append(s, n);
}

// Expat may split one run of text at entities, line ends and chunk borders, so spacing must
// survive between calls. For "a &amp; b" the pieces can be "a ", "&" and " b": the first leaves
// pending_space set, the third starts with a space, and the result is "a & b".
void on_chars(void *data, const XML_Char *s, int len) {
    minihtml_reader *r = static_cast<minihtml_reader *>(data);
    if (r->refused || !r->collecting || len <= 0) return;
    if (r->in_cdata) {
        append(r, s, (size_t)len);
        return;
    }
    size_t b = 0, e = (size_t)len;
    while (b < e && is_space(s[b])) b++;
    while (e > b && is_space(s[e - 1])) e--;
    if (b == e) { // white space only
        r->pending_space = true;
        return;
    }
    // With nothing collected yet no space is added, which drops leading white space; trailing
    // white space only sets the flag and is never written.
    if (!r->text.empty() && (r->pending_space || b > 0)) append(r, " ", 1);
    append(r, s + b, e - b);
    r->pending_space = e < (size_t)len;
}

// Turns collecting back on, so a later section replaces an earlier one.
void on_cdata_start(void *data) {
    minihtml_reader *r = static_cast<minihtml_reader *>(data);
    if (r->refused) return;
    r->text.clear();
    r->collecting = true;
    r->in_cdata = true;
}

void on_cdata_end(void *data) {
    minihtml_reader *r = static_cast<minihtml_reader *>(data);
    r->in_cdata = false;
    r->collecting = false;
}

// Resets the per-parse state and makes a fresh Expat parser.
bool start(minihtml_reader *r, void *user, minihtml_element_fn on_element, minihtml_end_fn on_end,
           minihtml_attribute_fn on_attribute, minihtml_text_fn on_text) {
    // Expat parsers are made for one document, so each parse gets a new one.
    if (r->parser != nullptr) XML_ParserFree(r->parser);
    r->parser = XML_ParserCreate(nullptr);
    if (r->parser == nullptr) return false;
    r->depth = -1;
    r->nodes.clear();
    r->values.clear();
    r->text.clear();
    r->collecting = r->in_cdata = r->pending_space = r->refused = false;
    r->user = user;
    r->on_element = on_element;
    r->on_end = on_end;
    r->on_attribute = on_attribute;
    r->on_text = on_text;
    XML_SetUserData(r->parser, r);
    XML_SetElementHandler(r->parser, on_start, on_end_element);
    XML_SetCharacterDataHandler(r->parser, on_chars);
    XML_SetCdataSectionHandler(r->parser, on_cdata_start, on_cdata_end);
    return true;
}

// Feeds one chunk; false when the parse is over (an error or a refusal).
bool feed(minihtml_reader *r, const u8 *data, u32 len, bool last) {
    if (XML_Parse(r->parser, reinterpret_cast<const char *>(data), (int)len, last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK)
        return false;
    // Catches a refusal raised during a chunk that Expat still reported as parsed.
    return !r->refused;
}

// Elements still open after an error or refusal are dropped without their on_end call, so callers
// cannot count on one for every element. Clearing the parser pointer makes a late
// minihtml_reader_refuse do nothing.
i32 finish(minihtml_reader *r) {
    i32 rc = r->refused ? 2 : 0;
    XML_ParserFree(r->parser);
    r->parser = nullptr;
    r->nodes.clear();
    r->values.clear();
    return rc;
}

} // namespace

minihtml_reader *minihtml_reader_create() {
    minihtml_reader *r = new (std::nothrow) minihtml_reader{};
    if (r != nullptr) r->depth = -1;
    return r;
}

void minihtml_reader_destroy(minihtml_reader *reader) {
    if (reader == nullptr) return;
    if (reader->parser != nullptr) XML_ParserFree(reader->parser);
    delete reader;
}

void minihtml_reader_refuse(minihtml_reader *reader) {
    if (reader != nullptr && reader->parser != nullptr) refuse(reader);
}

i32 minihtml_parse_file(minihtml_reader *reader, const char *path, void *user, minihtml_element_fn on_element,
                        minihtml_end_fn on_end, minihtml_attribute_fn on_attribute, minihtml_text_fn on_text) {
    if (reader == nullptr || on_element == nullptr) return 1;
    if (!start(reader, user, on_element, on_end, on_attribute, on_text)) return 1;
    kx_file_handle f = KX_FILE_INVALID;
    if (path == nullptr || kx_ui_fs_open_read(path, &f) != 0) return finish(reader);
    u8 buf[MINIHTML_CHUNK];
    for (;;) {
        u32 got = 0;
        // A failed read counts as the end of the file: Expat gets an empty final chunk and reports
        // an error if the document is incomplete.
        if (kx_ui_file_read(f, buf, sizeof buf, &got) != 0) got = 0;
        // A short read marks the end. A file of exactly 2048 bytes takes three rounds of 1024,
        // 1024 and 0, the empty one telling Expat that the input is over.
        bool last = got < sizeof buf;
        if (!feed(reader, buf, got, last) || last) break;
    }
    kx_ui_file_close(f);
    return finish(reader);
}

i32 minihtml_parse_bytes(minihtml_reader *reader, const u8 *data, u32 len, void *user,
                         minihtml_element_fn on_element, minihtml_end_fn on_end, minihtml_attribute_fn on_attribute,
                         minihtml_text_fn on_text) {
    if (reader == nullptr || on_element == nullptr) return 1;
    if (!start(reader, user, on_element, on_end, on_attribute, on_text)) return 1;
    u32 at = 0;
    for (;;) {
        // Written as len - at, which cannot wrap because at never passes len. For 2500 bytes the
        // chunks are 1024, 1024 and 452.
        u32 n = len - at < MINIHTML_CHUNK ? len - at : MINIHTML_CHUNK;
        bool last = n < MINIHTML_CHUNK;
        if (!feed(reader, data + at, n, last) || last) break;
        at += n;
    }
    return finish(reader);
}
