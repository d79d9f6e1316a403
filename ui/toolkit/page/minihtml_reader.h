// The XML reader under the page document: an Expat parser fed from a file in
// 1024-byte chunks that hands each element, attribute and leaf text to the
// caller's callbacks, keeping a stack of the caller's nodes and values.
//
// Text: character data is collected from the start of an element until its
// first child element starts or ends; outside CDATA each piece the parser gives
// is trimmed of white space (TAB, LF, CR, space) and pieces that had white
// space between them are joined by one space; a CDATA section replaces what
// was collected and is kept as it is; text after it is ignored. In effect only
// elements without child elements deliver text.
//
// Pages come from the network: the reader refuses (stops with 2) a page that
// nests deeper than MINIHTML_MAX_DEPTH, gives an element more than
// MINIHTML_MAX_ATTRIBUTES attributes, or collects a text longer than
// MINIHTML_MAX_TEXT bytes; the caller bounds the elements it builds. Expat
// reads no external entity. UI thread only; a reader serves one parse at a time.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    MINIHTML_MAX_DEPTH = 64,
    MINIHTML_MAX_ATTRIBUTES = 32,
    MINIHTML_MAX_TEXT = 65536,
    MINIHTML_MAX_ELEMENTS = 8192,
    MINIHTML_CHUNK = 1024,
};

// The new element's node and value, from its parent's (null and 0 for the root).
typedef void *(*minihtml_element_fn)(void *user, void *parent_node, i32 parent_value, const char *name,
                                     i32 *value);
typedef void (*minihtml_end_fn)(void *user, void *node, i32 value);
typedef void (*minihtml_attribute_fn)(void *user, void *node, i32 value, const char *name, const char *attr_value);
typedef void (*minihtml_text_fn)(void *user, void *node, i32 value, const char *text);

struct minihtml_reader;

minihtml_reader *minihtml_reader_create();
void minihtml_reader_destroy(minihtml_reader *reader);
// Asks the running parse to stop as refused (a callback that met a bound).
void minihtml_reader_refuse(minihtml_reader *reader);

// 0 when the file was read to its end or its first parse error (whatever was
// built stays); 1 when no parser can be made; 2 when the page was refused.
// A file that cannot be opened reads as empty (0).
i32 minihtml_parse_file(minihtml_reader *reader, const char *path, void *user, minihtml_element_fn on_element,
                        minihtml_end_fn on_end, minihtml_attribute_fn on_attribute, minihtml_text_fn on_text);
// The same over bytes in memory (the fuzz target's entry).
i32 minihtml_parse_bytes(minihtml_reader *reader, const u8 *data, u32 len, void *user,
                         minihtml_element_fn on_element, minihtml_end_fn on_end, minihtml_attribute_fn on_attribute,
                         minihtml_text_fn on_text);
