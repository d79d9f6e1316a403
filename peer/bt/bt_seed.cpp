/*
 * Turns a torrent file into a seed record and answers questions about it. A load or walk opens a
 * decoding window on the file; file entries reach a callback while decoding is still under way,
 * and the info dictionary is read from the finished tree afterwards. Entry paths therefore use the
 * title and encoding already on the seed, so a caller peeks for both, creates a seed, sets them,
 * and only then loads. The entry reader moves a shared index, stream offset and kept-bytes count
 * that nothing here resets, so a seed serves one load or walk. Getters hand out the seed's own
 * memory or copy from it.
 */
#include "peer/bt/bt_seed.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/kx_cfg.h"
#include "base/kx_codepage.h"
#include "base/kx_mem.h"

// A name or path element longer than this is refused before it is converted.
static const u32 kMaxElement = 65536;

// ---- module ----

i32 bt_seed_module_init(bt_seed_module *m, u32 default_mode, u32 window_size) {
    if (!m) return INVALID_ARGUMENT;
    // Zeroing comes before any check or pool creation, so that the uninit below can tell by null
    // pointers which slab pools exist when creation stops halfway.
    memset(m, 0, sizeof(*m));
    if (default_mode > 5) return BT_SEED_BAD_MODE;
    i32 err = kx_slab_create(sizeof(bt_seed), 2, 0, &m->seed_pool);
    if (err == 0) err = kx_slab_create(sizeof(bt_seed_file), 1, 0, &m->file_pool);
    if (err == 0) err = bencode_item_pools_create(&m->items);
    if (err != 0) {
        bt_seed_module_uninit(m);
        return OUT_OF_MEMORY;
    }
    m->default_mode = default_mode;
    m->window_size = window_size;
    m->kept_budget = BT_SEED_KEPT_BUDGET;
    return 0;
}

// Seeds go back to their module's slab pools when destroyed, so destroy every seed of this module
// before calling this.
i32 bt_seed_module_uninit(bt_seed_module *m) {
    if (!m) return 0;
    bencode_item_pools_destroy(&m->items);
    if (m->file_pool) kx_slab_destroy(m->file_pool);
    if (m->seed_pool) kx_slab_destroy(m->seed_pool);
    m->file_pool = nullptr;
    m->seed_pool = nullptr;
    return 0;
}

i32 bt_seed_module_set_mode(bt_seed_module *m, u32 mode) {
    if (mode > 5) return BT_SEED_BAD_MODE;
    m->default_mode = mode;
    return 0;
}

bt_seed_module *bt_seed_engine_module() {
    // Starts without pools: bt_seed_create reports OUT_OF_MEMORY on it until bt_seed_module_init
    // has run, and that init replaces the mode and window size given here.
    static bt_seed_module engine_instance = {{}, nullptr, nullptr, BT_SEED_DEFAULT_MODE,
                                             BT_SEED_DEFAULT_WINDOW, BT_SEED_KEPT_BUDGET};
    return &engine_instance;
}

// Only an accepted mode is written to the configuration. Seeds that already exist keep the mode
// they resolved at creation; the new one reaches seeds created later with mode 5.
i32 bt_seed_set_encoding_mode(u32 mode) {
    i32 err = bt_seed_module_set_mode(bt_seed_engine_module(), mode);
    if (err == 0) kx_cfg_set_int("bt.encoding_switch_mode", (i32)mode);
    return err;
}

// ---- text ----

// Encoding a text ends up in under a mode, given the torrent's own encoding.
static u32 target_encoding(u32 mode, u32 declared) {
    switch (mode) {
    // Mode 0 keeps the declared encoding, so source and target agree and the stored bytes are
    // copied without conversion.
    case 0: return declared;
    case 2:
    case 4: return BT_TEXT_UTF8;
    case 3: return BT_TEXT_BIG5;
    // Modes 1 and 5 land here. A seed can hold 5 only when the module's default is itself 5, and
    // then behaves as with mode 1.
    default: return BT_TEXT_GBK;
    }
}

// Bytes of the character that starts at s[0] (at least 1). A lead byte takes
// only the bytes that can continue a character (UTF-8 continuation bytes; a
// GBK or Big5 trail byte, 0x40 to 0xFE but 0x7F): otherwise a hostile name
// could hide a '/' or ':' behind it from the separator check.
static u32 char_width(const char *s, u32 left, u32 enc) {
    u8 c = (u8)s[0];
    if (enc == BT_TEXT_UTF8) {
        // The lead byte gives only the width hoped for; the loop stops at the first byte that is
        // no continuation. For E4 2F it returns 1, so the caller meets the '/' as a character of
        // its own.
        u32 w = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        u32 i = 1;
        while (i < w && i < left && ((u8)s[i] & 0xC0) == 0x80)
            ++i;
        return i;
    }
    if (c < 0x81 || c == 0xFF || left < 2) return 1;
    u8 t = (u8)s[1];
    // With a lead byte of 0x81, a trail byte of 0x5C counts as half of a character and not as a
    // backslash, so the pair has width 2 and is left whole.
    return t >= 0x40 && t <= 0xFE && t != 0x7F ? 2 : 1;
}

// The longest prefix of at most max bytes that ends on a character boundary.
static u32 cut_text(const char *s, u32 len, u32 max, u32 enc) {
    if (len <= max) return len;
    u32 i = 0;
    while (i < len) {
        u32 w = char_width(s + i, len - i, enc);
        // A character that would cross max is dropped whole. With 100 three-byte characters and
        // max 247, 82 of them fill 246 bytes and the next would reach 249, so 246 is returned.
        if (i + w > max) break;
        i += w;
    }
    return i;
}

// One element of a name or path: empty, "." and ".." would leave the torrent's
// folder and refuse the torrent; separators and drive colons inside become '_'.
static i32 sanitize_element(char *s, u32 len, u32 enc) {
    if (len == 0 || (len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.'))
        return BT_TORRENT_MALFORMED;
    for (u32 i = 0; i < len;) {
        u32 w = char_width(s + i, len - i, enc);
        // Only one-byte characters are replaced, and one byte by one byte, so the length stays as
        // it was and trail bytes with the same value survive.
        if (w == 1 && (s[i] == '/' || s[i] == '\\' || s[i] == ':')) s[i] = '_';
        i += w;
    }
    return 0;
}

i32 torrent_convert_text(const bencode_item *item, u32 from, u32 to, char *buf, u32 size,
                         u32 *len) {
    *len = 0;
    // Size 0 has to be refused first: size - 1 below is unsigned and would wrap to a huge limit.
    if (size == 0 || !item || item->kind != BENCODE_STR || !item->data) return BT_TORRENT_MALFORMED;
    // The converters read up to the first NUL: a text holding one is no name.
    if (strlen(item->data) != item->len) return BT_TORRENT_MALFORMED;
    if (from == to) {
        // Without conversion, a text longer than the buffer is clipped to size - 1 bytes and still
        // succeeds. This cut ignores character boundaries, so callers that care pass a buffer big
        // enough for the whole text.
        u32 n = item->len < size - 1 ? item->len : size - 1;
        memcpy(buf, item->data, n);
        buf[n] = 0;
        *len = n;
        return 0;
    }
    // There is no direct route between GBK and Big5; those pairs return a refusal code. A torrent
    // declaring Big5 and read in mode 1 thus needs its UTF-8 form, because its plain text would
    // have to go from Big5 to GBK.
    i32 (*conv)(const char *, u32, char *, u32 *) = nullptr;
    i32 fail = 0;
    if (from == BT_TEXT_GBK && to == BT_TEXT_UTF8) conv = kx_gbk_to_utf8, fail = BT_GBK_TO_UTF8_FAILED;
    else if (from == BT_TEXT_UTF8 && to == BT_TEXT_GBK) conv = kx_utf8_to_gbk, fail = BT_UTF8_TO_GBK_FAILED;
    else if (from == BT_TEXT_UTF8 && to == BT_TEXT_BIG5) conv = kx_utf8_to_big5, fail = BT_UTF8_TO_BIG5_FAILED;
    else if (from == BT_TEXT_BIG5 && to == BT_TEXT_UTF8) conv = kx_big5_to_utf8, fail = BT_BIG5_TO_UTF8_FAILED;
    else if (from == BT_TEXT_GBK) return BT_GBK_TO_BIG5_REFUSED;
    else return BT_BIG5_TO_GBK_REFUSED;
    // The converter takes the buffer size through n and leaves the text length in it.
    u32 n = size;
    if (conv(item->data, item->len, buf, &n) != 0) return fail;
    *len = n;
    return 0;
}

static bool is_conversion_failure(i32 err) {
    // A range test: it relies on the conversion failure codes standing together between these two
    // values, so keep them adjacent if codes are added.
    return err >= BT_GBK_TO_UTF8_FAILED && err <= BT_BIG5_TO_UTF8_FAILED;
}

// Converts one element into a new allocation large enough for any conversion
// and checks it as a name element.
static i32 convert_element(const bencode_item *item, u32 from, u32 to, char **out, u32 *len) {
    *out = nullptr;
    // The length cap also keeps the size computed below far from 32-bit overflow: 65536 * 2 + 16
    // is 131088.
    if (!item || item->kind != BENCODE_STR || !item->data || item->len > kMaxElement)
        return BT_TORRENT_MALFORMED;
    u32 size = item->len * 2 + 16;
    void *mem = nullptr;
    if (kx_malloc(size, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    char *buf = static_cast<char *>(mem);
    i32 err = torrent_convert_text(item, from, to, buf, size, len);
    // The check runs on the converted bytes and so walks them in the target encoding; using the
    // source encoding would misjudge where characters begin. On success the caller owns the buffer
    // and frees it with kx_free.
    if (err == 0) err = sanitize_element(buf, *len, to);
    if (err != 0) {
        kx_free(buf);
        return err;
    }
    *out = buf;
    return 0;
}

// The text of key (or key.utf-8) chosen as the mode says: mode 4 takes only the
// UTF-8 form, mode 0 only the stored one, the others the UTF-8 form first and
// the stored one when that is absent or does not convert. fn converts one
// candidate (from encoding) and returns its result.
template <typename F>
static i32 pick_by_mode(bt_seed *seed, bencode_item *dict, const char *key, const char *key_utf8,
                        F fn) {
    bencode_item *plain = nullptr, *utf8 = nullptr;
    bencode_dict_find(dict, key, &plain);
    bencode_dict_find(dict, key_utf8, &utf8);
    u32 to = target_encoding(seed->mode, seed->encoding);
    if (seed->mode == 4) {
        if (!utf8) return BT_MISSING_UTF8_NAME;
        return fn(utf8, BT_TEXT_UTF8, to);
    }
    if (seed->mode != 0 && utf8) {
        i32 err = fn(utf8, BT_TEXT_UTF8, to);
        // Only a conversion failure falls through to the plain key. Success ends the search, and
        // so does any other error, such as an element of "..", which must refuse the torrent and
        // not be retried with the other text.
        if (!is_conversion_failure(err)) return err;
    }
    if (!plain) return BT_TORRENT_MALFORMED;
    return fn(plain, seed->encoding, to);
}

// Clips by bytes alone, so a caller with a longer text shortens it on a character boundary first,
// as torrent_read_name does. The rest of the array is zeroed, which also supplies the terminator.
void bt_seed_set_title(bt_seed *seed, const char *text, u32 length) {
    u32 n = length < BT_SEED_TITLE_SIZE - 1 ? length : BT_SEED_TITLE_SIZE - 1;
    memcpy(seed->title, text, n);
    memset(seed->title + n, 0, BT_SEED_TITLE_SIZE - n);
    seed->title_len = n;
}

void torrent_read_encoding(bt_seed *seed, bencode_item *root) {
    bencode_item *enc = nullptr, *cp = nullptr;
    bencode_dict_find(root, "encoding", &enc);
    if (enc) {
        // An encoding key decides alone, even when it is no string or names something not listed:
        // the seed then keeps the encoding it had, and codepage is not consulted. The comparison
        // is exact, so "gbk" is not recognised.
        if (enc->kind != BENCODE_STR || !enc->data) return;
        const char *t = enc->data;
        if (!strcmp(t, "GBK")) seed->encoding = BT_TEXT_GBK;
        else if (!strcmp(t, "UTF-8") || !strcmp(t, "UTF8") || !strcmp(t, "utf-8") || !strcmp(t, "utf8"))
            seed->encoding = BT_TEXT_UTF8;
        else if (!strcmp(t, "Big5")) seed->encoding = BT_TEXT_BIG5;
        return;
    }
    bencode_dict_find(root, "codepage", &cp);
    // Without an encoding key, codepage 950 means Big5; any other value, or no codepage at all,
    // means GBK.
    seed->encoding = cp && cp->kind == BENCODE_INT && cp->value == 950 ? BT_TEXT_BIG5 : BT_TEXT_GBK;
}

i32 torrent_read_name(bt_seed *seed, bencode_item *info) {
    return pick_by_mode(seed, info, "name", "name.utf-8", [seed](bencode_item *it, u32 from, u32 to) {
        char *text = nullptr;
        u32 len = 0;
        if (it->kind != BENCODE_STR) return (i32)BT_TORRENT_MALFORMED;
        i32 err = convert_element(it, from, to, &text, &len);
        if (err != 0) return err;
        // A title of 248 bytes or more is cut on a character boundary and terminated.
        u32 n = cut_text(text, len, BT_SEED_TITLE_SIZE - 1, to);
        bt_seed_set_title(seed, text, n);
        kx_free(text);
        return (i32)0;
    });
}

// Directory text and name of a path list: every element but the last followed
// by '/', into 256 bytes; the last into 248 (1424 when either does not fit).
static i32 join_path(bencode_item *list, u32 from, u32 to, char *dir, u32 *dir_len, char *name,
                     u32 *name_len) {
    if (list->kind != BENCODE_LIST || list->list.count == 0) return BT_TORRENT_MALFORMED;
    *dir_len = 0;
    dir[0] = 0;
    // Counts down the elements still to come, so that 1 marks the last one, the file name. For a,
    // b, c.txt the directory becomes "a/b/" and the name "c.txt".
    u32 left = list->list.count;
    for (kx_list_node *n = list->list.head.next; n != &list->list.head; n = n->next, left--) {
        char *text = nullptr;
        u32 len = 0;
        i32 err = convert_element(static_cast<bencode_item *>(n->item), from, to, &text, &len);
        if (err != 0) return err;
        if (left == 1) {
            // len + 1 takes the terminator along; the size test before it leaves room, as the
            // longest name accepted is 247 bytes.
            if (len >= BT_SEED_TITLE_SIZE) err = BUFFER_OVERFLOW;
            else memcpy(name, text, len + 1), *name_len = len;
        } else if (*dir_len + len + 1 >= BT_SEED_DIR_SIZE) {
            // The test counts the slash and leaves a byte for the terminator: with 250 bytes used,
            // an element of 4 ends at 255 and fits, one of 5 does not.
            err = BUFFER_OVERFLOW;
        } else {
            memcpy(dir + *dir_len, text, len);
            *dir_len += len;
            dir[(*dir_len)++] = '/';
            dir[*dir_len] = 0;
        }
        kx_free(text);
        if (err != 0) return err;
    }
    return 0;
}

// Joins two texts given by length, so neither needs a terminator, into one allocation that gets
// its own. Two empty texts still give a real one-byte string, which keeps the pointer from being
// null.
static i32 dup_text(const char *a, u32 alen, const char *b, u32 blen, char **out, u32 *len) {
    void *mem = nullptr;
    if (kx_malloc(alen + blen + 1, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    char *s = static_cast<char *>(mem);
    memcpy(s, a, alen);
    memcpy(s + alen, b, blen);
    s[alen + blen] = 0;
    *out = s;
    *len = alen + blen;
    return 0;
}

static bool selected(const bt_seed *seed, u32 index) {
    // Null selects every file, whereas a selection that is present but has no members selects
    // none. The binary search depends on the ascending order set up in bt_seed_create.
    if (!seed->selection) return true;
    return std::binary_search(seed->selection, seed->selection + seed->selection_count, index);
}

// Charges what one entry keeps; false once the seed would pass its budget.
static bool charge_entry(bt_seed *seed, const bt_seed_file *f) {
    // The record and overhead are charged for unselected entries too, so a huge file list meets
    // the budget even when few names are wanted. Freeing an entry does not give its charge back.
    u64 n = sizeof(bt_seed_file) + BT_SEED_ENTRY_OVERHEAD;
    if (f->name) n += (u64)f->name_len + 1;
    if (f->path) n += (u64)f->path_len + 1;
    u64 budget = seed->module->kept_budget ? seed->module->kept_budget : (u64)BT_SEED_KEPT_BUDGET;
    if (seed->kept_bytes + n > budget) return false;
    seed->kept_bytes += n;
    return true;
}

// Adds len to the stream offset and (for an offered file) the total; a sum
// beyond 64 bits is a malformed torrent.
static i32 advance(bt_seed *seed, u64 len, bool offered) {
    // Unsigned addition wraps, so a sum smaller than its start has overflowed: 2^64 - 10 plus 20
    // gives 10. The total needs no test of its own because it adds up a subset of the same
    // lengths.
    if (seed->next_offset + len < seed->next_offset) return BT_TORRENT_MALFORMED;
    seed->next_offset += len;
    if (offered) seed->total_size += len;
    return 0;
}

// May fail with the path already allocated in out, so the caller releases out with
// bt_seed_file_free whatever the result was, unless it keeps the entry.
i32 torrent_read_file_entry(bt_seed *seed, bencode_item *entry, bt_seed_file *out) {
    bencode_item *length = nullptr, *path = nullptr, *path_utf8 = nullptr;
    bencode_dict_find(entry, "length", &length);
    bencode_dict_find(entry, "path", &path);
    bencode_dict_find(entry, "path.utf-8", &path_utf8);
    if (!length || length->kind != BENCODE_INT || !path) return BT_TORRENT_MALFORMED;
    if (seed->mode == 4 && !path_utf8) return BT_MISSING_UTF8_NAME;
    // Padding moves the offset but not the index. After a 100-byte file and 156 bytes of padding,
    // the next file has index 1 and offset 256.
    if (bencode_entry_is_padding(entry)) {
        i32 err = advance(seed, length->value, false);
        return err ? err : (i32)BT_SEED_PADDING_ENTRY;
    }
    // The index counts offered files only, and the selection is matched against that same number.
    // Unselected files still record index, offset and size, so later offsets and size queries stay
    // right.
    out->index = seed->file_count;
    out->offset = seed->next_offset;
    out->size = length->value;
    if (selected(seed, seed->file_count)) {
        char dir[BT_SEED_DIR_SIZE], name[BT_SEED_TITLE_SIZE];
        u32 dir_len = 0, name_len = 0;
        i32 err = pick_by_mode(seed, entry, "path", "path.utf-8", [&](bencode_item *it, u32 from, u32 to) {
            return join_path(it, from, to, dir, &dir_len, name, &name_len);
        });
        if (err != 0) return err;
        // The title, at most 247 bytes, and its slash fit here without a terminator, since
        // dup_text works by length. Title "T" with elements "a" and "b.txt" gives path "T/a/" and
        // name "b.txt".
        char title[BT_SEED_TITLE_SIZE + 1];
        memcpy(title, seed->title, seed->title_len);
        title[seed->title_len] = '/';
        if ((err = dup_text(title, seed->title_len + 1, dir, dir_len, &out->path, &out->path_len)) != 0)
            return err;
        if ((err = dup_text(name, name_len, "", 0, &out->name, &out->name_len)) != 0) return err;
    }
    // Charged after the strings exist, because their lengths are part of the charge, and before
    // the count and offset move, so a refused entry leaves those untouched.
    if (!charge_entry(seed, out)) return BT_TORRENT_TOO_LARGE;
    i32 err = advance(seed, length->value, true);
    if (err != 0) return err;
    seed->file_count++;
    return 0;
}

i32 torrent_read_piece_length(bt_seed *seed, bencode_item *info) {
    bencode_item *pl = nullptr;
    bencode_dict_find(info, "piece length", &pl);
    // A piece length of 0 would divide by zero wherever pieces are counted.
    if (!pl || pl->kind != BENCODE_INT || pl->value == 0 || pl->value > 0xFFFFFFFFull)
        return BT_TORRENT_MALFORMED;
    seed->piece_length = (u32)pl->value;
    return 0;
}

i32 torrent_read_pieces(bt_seed *seed, bencode_item *info) {
    bencode_item *pieces = nullptr;
    bencode_dict_find(info, "pieces", &pieces);
    if (!pieces || pieces->kind != BENCODE_STR || !pieces->data) return BT_TORRENT_MALFORMED;
    void *mem = nullptr;
    // The new buffer is obtained before the old one is freed, so running out of memory leaves the
    // previous hashes in place. An empty string still allocates one byte, so the pointer is not
    // null.
    if (kx_malloc(pieces->len ? pieces->len : 1, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    if (seed->pieces) kx_free(seed->pieces);
    seed->pieces = static_cast<u8 *>(mem);
    memcpy(seed->pieces, pieces->data, pieces->len);
    seed->pieces_len = pieces->len;
    return 0;
}

static i32 insert_file(bt_seed *seed, bt_seed_file *f) {
    // The entry is its own key. The map compares the first word, so index must remain the first
    // field of bt_seed_file and must not change once the entry is inserted.
    kx_pair pair = {f, f};
    return kx_map_insert(&seed->files, &pair);
}

i32 torrent_add_single_file(bt_seed *seed, bencode_item *length) {
    if (!length || length->kind != BENCODE_INT) return BT_TORRENT_MALFORMED;
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_file_alloc(seed->module, &f);
    if (err != 0) return err;
    f->size = length->value;
    // The single file is named after the title, so the name must have been read before this. The
    // selection is not consulted, and the path is an empty string, not null, because
    // bt_seed_get_file takes null for an incomplete entry.
    err = dup_text(seed->title, seed->title_len, "", 0, &f->name, &f->name_len);
    if (err == 0) err = dup_text("", 0, "", 0, &f->path, &f->path_len);
    if (err == 0) err = insert_file(seed, f);
    if (err != 0) {
        bt_seed_file_free(seed->module, f);
        return err;
    }
    seed->total_size = length->value;
    seed->next_offset = length->value;
    seed->file_count = 1;
    seed->multi_file = 0;
    return 0;
}

i32 torrent_read_info(bt_seed *seed, bencode_item *root, bencode_parser *p) {
    bencode_item *info = nullptr, *length = nullptr;
    bencode_dict_find(root, "info", &info);
    if (!info || info->kind != BENCODE_DICT) return BT_TORRENT_MALFORMED;
    // The encoding comes first because reading the name converts from it, and the title must be in
    // place before a single file borrows it at the end.
    torrent_read_encoding(seed, root);
    i32 err = torrent_read_name(seed, info);
    if (err != 0) return err;
    if (p && (err = bencode_parser_finish_info_hash(p, seed->info_hash)) != 0) return err;
    if ((err = torrent_read_piece_length(seed, info)) != 0) return err;
    if (seed->keep_pieces && (err = torrent_read_pieces(seed, info)) != 0) return err;
    bencode_dict_find(info, "length", &length);
    // Present only for a single-file torrent; the files of a list have already gone through the
    // callback by now.
    if (length) {
        // A torrent that is single-file and has a file list as well is no torrent.
        if (seed->file_count != 0) return BT_TORRENT_MALFORMED;
        return torrent_add_single_file(seed, length);
    }
    return 0;
}

// ---- seed ----

i32 bt_seed_file_alloc(bt_seed_module *m, bt_seed_file **out) {
    void *mem = nullptr;
    *out = nullptr;
    if (!m || !m->file_pool || kx_slab_alloc(m->file_pool, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    memset(mem, 0, sizeof(bt_seed_file));
    *out = static_cast<bt_seed_file *>(mem);
    return 0;
}

void bt_seed_file_free(bt_seed_module *m, bt_seed_file *f) {
    if (!f) return;
    if (f->name) kx_free(f->name);
    if (f->path) kx_free(f->path);
    kx_slab_free(m->file_pool, f);
}

i32 bt_seed_create(bt_seed_module *m, bt_seed **out, u32 mode, const u32 *selection,
                   u32 selection_count) {
    void *mem = nullptr;
    *out = nullptr;
    if (!m || !m->seed_pool || kx_slab_alloc(m->seed_pool, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    auto *seed = static_cast<bt_seed *>(mem);
    memset(seed, 0, sizeof(*seed));
    seed->module = m;
    kx_map_init(&seed->files, kx_compare_first_word);
    seed->keep_pieces = 1;
    seed->multi_file = 1;
    *out = seed;
    if (selection) {
        // Looked up once per file entry: sorted, so that a long selection
        // of a long file list costs a search, not a walk.
        void *copy = nullptr;
        if (kx_malloc_array(selection_count ? selection_count : 1, sizeof(u32), &copy) != 0 || !copy)
            return OUT_OF_MEMORY;
        seed->selection = static_cast<u32 *>(copy);
        std::memcpy(seed->selection, selection, (size_t)selection_count * sizeof(u32));
        std::sort(seed->selection, seed->selection + selection_count);
        seed->selection_count = selection_count;
    }
    if (mode > 5) return BT_SEED_BAD_MODE;
    // Mode 5 stands for the module's default and is resolved here once, not looked up again while
    // reading.
    seed->mode = mode == 5 ? m->default_mode : mode;
    return 0;
}

void bt_seed_set_text_encoding(bt_seed *seed, u32 encoding) {
    seed->encoding = encoding;
}

void bt_seed_set_keep_pieces(bt_seed *seed, u32 flag) {
    seed->keep_pieces = flag;
}

void bt_seed_destroy(bt_seed *seed) {
    if (!seed) return;
    kx_set *set = &seed->files.set;
    // The map holds only pointers, so the entries are freed by hand before its nodes. Until the
    // clear that follows, the keys point at freed entries, and no lookup or insert may come in
    // between.
    for (kx_set_node *n = set->nil.left; n != &set->nil; n = kx_set_next(set, n))
        bt_seed_file_free(seed->module, static_cast<bt_seed_file *>(static_cast<kx_pair *>(n->element)->value));
    kx_map_clear(&seed->files);
    if (seed->pieces) kx_free(seed->pieces);
    if (seed->selection) kx_free(seed->selection);
    kx_slab_free(seed->module->seed_pool, seed);
}

// One parse of a torrent file: the window, the parser and the decoded root,
// each freed by parse_end whatever happened.
struct parse_run {
    u8 *window;
    bencode_parser *parser;
    bencode_item *root;
};

static i32 parse_start(bt_seed_module *m, const char *path, parse_run *run) {
    // Zeroed before anything can fail, so parse_end can follow a start that stopped at any step.
    memset(run, 0, sizeof(*run));
    if (m->window_size < BENCODE_MIN_WINDOW) return BT_WINDOW_TOO_SMALL;
    void *mem = nullptr;
    if (kx_malloc(m->window_size, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    run->window = static_cast<u8 *>(mem);
    i32 err = bencode_parser_create(&m->items, run->window, m->window_size, 0, &run->parser);
    if (err == 0) err = bencode_parser_open_file(run->parser, path);
    return err;
}

static i32 parse_root(parse_run *run) {
    i32 err = bencode_decode(run->parser, &run->root);
    if (err == 0 && run->root->kind != BENCODE_DICT) err = BT_TORRENT_MALFORMED;
    return err;
}

static void parse_end(parse_run *run) {
    bencode_item_free(run->root);
    // The parser works in the window, so it is destroyed before the window is freed.
    bencode_parser_destroy(run->parser);
    if (run->window) kx_free(run->window);
    memset(run, 0, sizeof(*run));
}

i32 bt_seed_peek(bt_seed_module *m, const char *path, u32 mode, u32 *declared, u32 *file_count,
                 char *title, u32 *length) {
    if (!m || !path || !declared || !file_count || !title || !length) return INVALID_ARGUMENT;
    if (mode > 5) return BT_SEED_BAD_MODE;
    parse_run run;
    i32 err = parse_start(m, path, &run);
    if (err == 0) {
        // A peek needs neither the file entries nor the piece hashes, so the parser is told not to
        // keep them; the number of files comes from the parser's own count.
        bencode_parser_set_drop_files(run.parser, 1);
        bencode_parser_set_keep_pieces(run.parser, 0);
        err = parse_root(&run);
    }
    bencode_item *info = nullptr;
    if (err == 0) {
        bencode_dict_find(run.root, "info", &info);
        if (!info || info->kind != BENCODE_DICT) err = BT_TORRENT_MALFORMED;
    }
    bt_seed *seed = nullptr;
    // This seed is only scratch space for the encoding and name readers and is destroyed before
    // returning.
    if (err == 0) err = bt_seed_create(m, &seed, mode, nullptr, 0);
    if (err == 0) {
        torrent_read_encoding(seed, run.root);
        err = torrent_read_name(seed, info);
    }
    // On entry length is the size of the title buffer, on success the text length. A 10-byte title
    // needs at least 11, for the terminator.
    if (err == 0 && seed->title_len >= *length) err = BUFFER_OVERFLOW;
    if (err == 0) {
        memcpy(title, seed->title, seed->title_len + 1);
        *length = seed->title_len;
        *declared = seed->encoding;
        *file_count = bencode_parser_file_count(run.parser);
    }
    bt_seed_destroy(seed);
    parse_end(&run);
    return err;
}

static i32 parse_files(bt_seed *seed, const char *path, bencode_file_callback cb, void *user) {
    parse_run run;
    i32 err = parse_start(seed->module, path, &run);
    if (err == 0) {
        bencode_parser_enable_info_hash(run.parser);
        bencode_parser_set_keep_pieces(run.parser, seed->keep_pieces);
        bencode_parser_set_file_callback(run.parser, cb, seed, user);
        seed->torrent_size = bencode_parser_file_size(run.parser);
        err = parse_root(&run);
    }
    // Runs while the tree still exists. Title and hashes are copied into the seed, so nothing in
    // it refers to the tree once parse_end has freed that.
    if (err == 0) err = torrent_read_info(seed, run.root, run.parser);
    parse_end(&run);
    return err;
}

// Each file entry of a load becomes an entry of the seed's map.
static i32 bt_seed_add_file_entry(bt_seed *seed, void *, bencode_item *entry) {
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_file_alloc(seed->module, &f);
    if (err != 0) return err;
    // The map owns the entry only after a successful insert; on any other result, padding
    // included, it is freed here. Padding is then reported as 0 so that decoding goes on.
    err = torrent_read_file_entry(seed, entry, f);
    if (err == 0) err = insert_file(seed, f);
    if (err != 0) bt_seed_file_free(seed->module, f);
    return err == BT_SEED_PADDING_ENTRY ? 0 : err;
}

i32 bt_seed_load_files(bt_seed *seed, const char *path) {
    if (!seed || !path) return INVALID_ARGUMENT;
    return parse_files(seed, path, bt_seed_add_file_entry, nullptr);
}

i32 bt_seed_walk_files(bt_seed *seed, const char *path, bencode_file_callback cb, void *user) {
    if (!seed || !path || !cb) return INVALID_ARGUMENT;
    return parse_files(seed, path, cb, user);
}

bool bt_targets_collide(const bt_target_ref *files, u32 count) {
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        // Path and name are compared joined, as they would be on disk.
        std::string t(files[i].path, files[i].path_len);
        t.append(files[i].name, files[i].name_len);
        if (!seen.insert(std::move(t)).second) return true;
    }
    // The second pass waits until all targets are in the set, so the order of the files does not
    // matter: "T/a.qv" before "T/a" is found just as well as after it.
    for (const std::string &t : seen)
        if (seen.count(t + ".qv") || seen.count(t + ".qv.cfg")) return true;
    return false;
}

// ---- getters ----

i32 bt_seed_get_title(bt_seed *seed, char **out) {
    *out = seed->title;
    return 0;
}

u32 bt_seed_get_file_count(bt_seed *seed) {
    return seed->file_count;
}

static bt_seed_file *find_file(bt_seed *seed, u32 index) {
    if (index >= seed->file_count) return nullptr;
    void *v = nullptr;
    // The address of the index can serve as a key because the map's comparison looks at the first
    // word alone.
    kx_map_find(&seed->files, &index, &v);
    return static_cast<bt_seed_file *>(v);
}

i32 bt_seed_get_file(bt_seed *seed, u32 index, bt_seed_file **out) {
    *out = nullptr;
    bt_seed_file *f = find_file(seed, index);
    if (!f) return BT_SEED_BAD_INDEX;
    // Files outside the selection have no strings and end here; bt_seed_get_file_size goes round
    // this check and still answers for them.
    if (!f->name || !f->path) return BT_SEED_ENTRY_INCOMPLETE;
    *out = f;
    return 0;
}

i32 bt_seed_get_file_path_name(bt_seed *seed, u32 index, char *path, u32 *path_size, char *name,
                               u32 *name_size) {
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_get_file(seed, index, &f);
    if (err != 0) return err;
    // The sizes are capacities on entry and lengths without the terminator on success. On overflow
    // both are set to the bytes needed, terminator included, so the caller can allocate and ask
    // again.
    if (f->path_len >= *path_size || f->name_len >= *name_size) {
        *path_size = f->path_len + 1;
        *name_size = f->name_len + 1;
        return BUFFER_OVERFLOW;
    }
    memcpy(path, f->path, f->path_len + 1);
    memcpy(name, f->name, f->name_len + 1);
    *path_size = f->path_len;
    *name_size = f->name_len;
    return 0;
}

i32 bt_seed_get_file_name(bt_seed *seed, u32 index, char *buf, u32 *size) {
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_get_file(seed, index, &f);
    if (err != 0) return err;
    if (f->name_len >= *size) return BUFFER_OVERFLOW;
    memcpy(buf, f->name, f->name_len + 1);
    *size = f->name_len;
    return 0;
}

i32 bt_seed_get_file_full_path(bt_seed *seed, u32 index, char *buf, u32 *size, u64 *file_size) {
    bt_seed_file *f = nullptr;
    i32 err = bt_seed_get_file(seed, index, &f);
    if (err != 0) return err;
    // Added in 64 bits so that two large lengths cannot wrap round and pass the test.
    if ((u64)f->path_len + f->name_len >= *size) return BUFFER_OVERFLOW;
    memcpy(buf, f->path, f->path_len);
    memcpy(buf + f->path_len, f->name, f->name_len + 1);
    *size = f->path_len + f->name_len;
    *file_size = f->size;
    return 0;
}

i32 bt_seed_get_file_size(bt_seed *seed, u32 index, u64 *out) {
    bt_seed_file *f = find_file(seed, index);
    if (!f) return BT_SEED_BAD_INDEX;
    *out = f->size;
    return 0;
}

i32 bt_seed_get_info_hash(bt_seed *seed, u8 **out) {
    *out = seed->info_hash;
    return 0;
}

u64 bt_seed_get_total_size(bt_seed *seed) {
    return seed->total_size;
}

u32 bt_seed_get_piece_length(bt_seed *seed) {
    return seed->piece_length;
}

u32 bt_seed_get_piece_count(bt_seed *seed) {
    if (seed->piece_length == 0) return 0;
    // Uses the stream offset, not total_size, because padding occupies pieces as well. A stream of
    // 1000 bytes with pieces of 256 gives 3 full ones and a remainder, so 4.
    u64 n = seed->next_offset / seed->piece_length;
    return (u32)(n + (seed->next_offset % seed->piece_length != 0));
}

// Lends the seed's own buffer, valid until the seed is destroyed or the hashes are read again. It
// is null if the seed was told not to keep them.
i32 bt_seed_get_pieces(bt_seed *seed, u8 **out, u32 *length) {
    *out = seed->pieces;
    *length = seed->pieces_len;
    return 0;
}

u32 bt_seed_is_multi_file(bt_seed *seed) {
    return seed->multi_file;
}
