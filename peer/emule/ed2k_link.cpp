/*
 * Turns the text of an ed2k link into a record. The text is cut at '|', the first five fields are
 * taken by position, and each field is then offered to the reader of optional fields as well. The
 * first error ends the walk. Memory is hung on the record as soon as it is complete, so the free
 * function finds it whatever happens afterwards.
 */
#include "peer/emule/ed2k_link.h"

#include <cstring>

#include "base/kx_codec.h"
#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "engine/task_manager.h"
#include "engine/url.h"

namespace {

// Positions in the list that the split yields. FIELD_COUNT_MIN is a count: fields 0 to 4 make
// five, which is enough.
enum : u32 {
    FIELD_SCHEME = 0,
    FIELD_KIND = 1,
    FIELD_NAME = 2,
    FIELD_SIZE = 3,
    FIELD_HASH = 4,
    FIELD_COUNT_MIN = 5,
};

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// An empty text passes, so callers test the length as well.
bool all_hex(const char *text, u32 len) {
    for (u32 i = 0; i < len; ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// 32 hexadecimal digits into 16 bytes.
bool hash_from_hex(const char *text, u32 len, u8 out[ED2K_HASH_SIZE]) {
    return len == 32 && all_hex(text, len) && kx_hex_to_bytes(text, len, out, ED2K_HASH_SIZE) == 0;
}

// The pieces of text between separators, the last one only when not empty
// (as the link's own fields are cut); a text without a separator is one piece.
template <class Fn>
bool for_each_piece(const char *text, char sep, Fn fn) {
    // Pieces are not NUL-terminated; fn gets a start and a length. "a,b," gives "a" and "b", while
    // "a,,b" also gives the empty middle piece. The result is false only when fn stopped the walk.
    const char *start = text;
    for (const char *p = text;; ++p) {
        if (*p == sep || *p == '\0') {
            u32 len = (u32)(p - start);
            // The test p != text lets an empty text through as one piece of length 0, which is how
            // a bare "p=" comes to be refused.
            if (*p == '\0' && len == 0 && p != text) return true;
            if (!fn(start, len)) return false;
            if (*p == '\0') return true;
            start = p + 1;
        }
    }
}

// The longest prefix of at most max bytes that keeps GBK characters whole.
u32 gbk_prefix(const char *text, u32 max) {
    u32 i = 0;
    while (i < max && text[i]) {
        // A lead byte takes its follower along. With max 3 and two double-byte characters, i
        // reaches 2, the next step would reach 4, and 2 is returned.
        u32 step = (u8)text[i] >= 0x81 && (u8)text[i] <= 0xFE && text[i + 1] ? 2 : 1;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

i32 take_name(const char *field, ed2k_link *out) {
    // A name of many escaped characters is longer in the link than on disk:
    // it is decoded and converted whole, then cut to the record's room.
    enum : u32 { ROOM = 4096 };
    char decoded[ROOM];
    char converted[ROOM];
    if (kx_strlen(field) >= ROOM || url_decode_unreserved(field, decoded, ROOM) < 0)
        return DT_ERR_INVALID_FILE_NAME;
    u32 len = kx_strlen(decoded);
    const char *name = decoded;
    switch (kx_detect_encoding(decoded)) {
    case KX_ENCODING_UTF8:
    case KX_ENCODING_BIG5: {
        // Names are GBK inside the program, whatever the link carried.
        u32 room = ROOM;
        if (kx_to_gbk(decoded, len, converted, &room) != 0) return -1;
        name = converted;
        break;
    }
    default:
        break;
    }
    // The cut leaves room for the terminator, 247 bytes at most, and comes before the cleaning, so
    // the name that is checked is the name that is kept.
    u32 keep = gbk_prefix(name, ED2K_NAME_SIZE - 1);
    std::memcpy(out->name, name, keep);
    out->name[keep] = '\0';
    return ed2k_clean_file_name(out->name, ED2K_NAME_SIZE);
}

i32 take_size(const char *field, ed2k_link *out) {
    u64 size = 0;
    if (kx_str_to_u64(field, kx_strlen(field), &size) != 0) return -1;
    // 2^38 itself is still accepted and makes 28257 parts, so part numbers stay far inside 32
    // bits.
    if (size == 0 || size > ED2K_MAX_FILE_SIZE) return -1;
    out->size = size;
    return 0;
}

i32 take_sources(const char *list, ed2k_link *out) {
    bool first = true;
    i32 rc = 0;
    // Returning true after a skip goes on with the next element; only a lack of memory ends the
    // walk. Several "sources," fields add to one list.
    for_each_piece(list, ',', [&](const char *piece, u32 len) {
        if (first) { // the word "sources" itself
            first = false;
            return true;
        }
        char entry[64];
        // An element of 64 characters or more is skipped, so the copy and its terminator fit the
        // array.
        if (len >= sizeof entry) return true;
        std::memcpy(entry, piece, len);
        entry[len] = '\0';
        char *colon = std::strchr(entry, ':');
        if (!colon) return true;
        *colon = '\0';
        u32 ip = 0;
        // An address that is none is skipped like an element without a port.
        if (kx_parse_ipv4(entry, &ip) != 0) return true;
        void *mem = nullptr;
        if (kx_malloc(sizeof(ed2k_source), &mem) != 0 || !mem) {
            rc = OUT_OF_MEMORY;
            return false;
        }
        ed2k_source *s = static_cast<ed2k_source *>(mem);
        s->ip = ip;
        s->port = (u16)kx_atoi(colon + 1);
        // The list owns the entry only once the push has succeeded; until then it is freed here.
        if (kx_list_push_back(&out->sources, s) != 0) {
            kx_free(s);
            rc = OUT_OF_MEMORY;
            return false;
        }
        return true;
    });
    return rc;
}

i32 take_part_hashes(const char *list, ed2k_link *out) {
    // Two passes: the first checks and counts, the second writes. Two hashes give a count of 2 and
    // one block of 32 bytes. A bad list returns before the block of an earlier "p=" is touched.
    u32 count = 0;
    bool bad = false;
    for_each_piece(list, ':', [&](const char *piece, u32 len) {
        if (len != 32 || !all_hex(piece, len)) bad = true;
        ++count;
        return !bad;
    });
    if (bad || count == 0) return -1;
    // A second "p=" replaces the first.
    if (out->part_hashes) kx_free(out->part_hashes);
    // Cleared before the allocation, so that a failure leaves no pointer to freed memory in the
    // record.
    out->part_hashes = nullptr;
    out->part_hash_bytes = 0;
    void *mem = nullptr;
    if (kx_malloc_array(count, ED2K_HASH_SIZE, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    u8 *hashes = static_cast<u8 *>(mem);
    u32 i = 0;
    for_each_piece(list, ':', [&](const char *piece, u32 len) {
        hash_from_hex(piece, len, hashes + i * ED2K_HASH_SIZE);
        ++i;
        return true;
    });
    out->part_hashes = hashes;
    out->part_hash_bytes = count * ED2K_HASH_SIZE;
    return 0;
}

i32 take_optional(const char *field, ed2k_link *out) {
    // The prefixes are case-sensitive. A root hash that does not decode fails the whole link,
    // whereas a field with no known prefix, such as the closing "/", is passed over.
    if (starts_with(field, "h=")) {
        const char *b32 = field + 2;
        return kx_base32_decode(b32, kx_strlen(b32), out->root_hash, ED2K_ROOT_HASH_SIZE) == 0 ? 0
                                                                                            : -1;
    }
    if (starts_with(field, "sources,")) return take_sources(field, out);
    if (starts_with(field, "p=")) return take_part_hashes(field + 2, out);
    if (starts_with(field, "s=")) {
        // An address that does not fit is left out rather than cut into another one.
        u32 len = kx_strlen(field + 2);
        if (len < ED2K_SOURCE_ADDRESS_SIZE) std::memcpy(out->source_address, field + 2, len + 1);
        return 0;
    }
    return 0;
}

} // namespace

i32 ed2k_clean_file_name(char *name, u32 size) {
    // The terminator is looked for first because the comparisons below would otherwise run past
    // the buffer.
    if (!name || size == 0 || !std::memchr(name, '\0', size)) return DT_ERR_INVALID_FILE_NAME;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return DT_ERR_INVALID_FILE_NAME;
    char none[1] = "";
    kx_sanitize_file_name(name, size, none);
    return kx_file_name_valid(name) ? 0 : DT_ERR_INVALID_FILE_NAME;
}

i32 ed2k_parse_link(char *text, ed2k_link *out) {
    if (!out) return -1;
    // The record is reset before text is looked at, so it can be freed even after a null text.
    // Anything an earlier parse left in it must be freed beforehand, or it is lost.
    std::memset(out, 0, sizeof *out);
    kx_list_init(&out->sources);
    if (!text) return -1;
    // Done only when no '|' is there: in a link with real bars, a "%7C" belongs to a field and is
    // left for the name's own decoding.
    if (!std::strchr(text, '|')) kx_str_replace(text, "%7C", "|");
    kx_list fields;
    kx_list_init(&fields);
    i32 rc = kx_str_split(text, '|', &fields);
    if (rc != 0) return rc == OUT_OF_MEMORY ? OUT_OF_MEMORY : -1;
    if (kx_list_size(&fields) < FIELD_COUNT_MIN) rc = -1;
    u32 i = 0;
    // With too few fields rc is already -1, so the loop is skipped and control goes straight to
    // the release of the fields.
    for (kx_list_node *n = fields.head.next; rc == 0 && n != &fields.head; n = n->next, ++i) {
        const char *f = static_cast<const char *>(n->item);
        switch (i) {
        case FIELD_SCHEME:
            if (kx_stricmp(f, "ed2k://") != 0) rc = -1;
            break;
        case FIELD_KIND:
            if (kx_stricmp(f, "file") != 0) rc = -1;
            break;
        case FIELD_NAME:
            rc = take_name(f, out);
            break;
        case FIELD_SIZE:
            rc = take_size(f, out);
            break;
        case FIELD_HASH:
            if (!hash_from_hex(f, kx_strlen(f), out->hash)) rc = -1;
            break;
        default:
            break;
        }
        // Every field, the five fixed ones included, may carry an optional
        // one: a link whose name field reads "s=..." also names that source.
        if (rc == 0) rc = take_optional(f, out);
    }
    // The fields can go now on success and failure alike: what the record needs was copied out of
    // them.
    void *item = nullptr;
    while (kx_list_size(&fields) > 0 && kx_list_pop_front(&fields, &item) == 0)
        kx_free(item);
    return rc;
}

void ed2k_link_free(ed2k_link *link) {
    if (!link) return;
    if (link->part_hashes) kx_free(link->part_hashes);
    link->part_hashes = nullptr;
    link->part_hash_bytes = 0;
    void *item = nullptr;
    while (kx_list_size(&link->sources) > 0 && kx_list_pop_front(&link->sources, &item) == 0)
        kx_free(item);
}

u32 ed2k_part_count(u64 size) {
    // 9728000 bytes give 1 part and 9728001 give 2. Zero is handled apart because size - 1 would
    // wrap around.
    return size == 0 ? 0 : (u32)((size - 1) / ED2K_PART_SIZE) + 1;
}
