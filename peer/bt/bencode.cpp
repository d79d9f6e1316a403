/*
 * Turns bencoded bytes into a tree of bencode_item records by recursive descent over a sliding
 * window. bencode_decode enters decode_value at depth 1, which picks a kind from the first byte
 * and hands over to the matching reader; lists and dictionaries call back into decode_value for
 * their children. The readers look ahead through peek_byte or top_up and advance through consume,
 * which keeps the window, the consumed count and the info hash in step. Hashing, the file callback
 * and the other options must be set before decoding, and the digest is fetched after it. Trees
 * have to be freed before their pools are destroyed.
 */
#include "peer/bt/bencode.h"

#include <cstring>

#include "base/kx_mem.h"

// Unread bytes kept in the window before a value or a following byte is looked at.
static const u32 kWindowLow = 15;
// More digits than a u64 holds (integers) or than a u32 length holds.
static const u32 kMaxIntDigits = 20;
static const u32 kMaxLenDigits = 10;

// The unread bytes are buf[pos .. pos + avail), and read == consumed + avail holds between calls:
// top_up raises read and avail together, consume moves bytes from avail to consumed.
struct bencode_parser {
    bencode_pools *pools;
    u8 *buf;
    u32 size;
    u32 pos;   // parse point inside the window
    u32 avail; // unread bytes from pos
    u64 read;  // file offset up to which bytes are in the window
    // File offset of the parse point; gives each item's encoded_len and the number of bytes a
    // string may still claim.
    u64 consumed;
    kx_file_handle fh;
    const u8 *mem; // in-memory source instead of fh
    u64 file_size;
    u32 hash_on;
    kx_sha1_ctx sha;
    // Set only while the value of the root's "info" key is decoded; it switches on both hashing
    // and the search for file entries.
    u32 inside_info;
    u32 file_entries;  // offered files met (padding files not counted)
    u32 entries_met;   // every file entry met, padding included
    // The info dictionary holds "length" itself, which counts as one file.
    u32 info_has_length;
    u32 drop_files;
    u32 keep_pieces;
    bencode_file_callback cb;
    bt_seed *seed;
    void *user;
    // One-shot: decode_dict raises it for "pieces", and decode_str clears it as soon as it has
    // looked at it.
    u32 skip_value;
};

// ---- pools and items ----

i32 bencode_item_pools_create(bencode_pools *pools) {
    // The slab pointers and the limit are read before they are written, so the record must be
    // zeroed before the first call. A repeated call keeps existing slabs and their held count.
    if (!pools->slab[0]) pools->held = 0;
    if (!pools->max_file_entries) pools->max_file_entries = BENCODE_MAX_FILE_ENTRIES;
    // Slab k serves items of kind k, which is why allocation and free both index by kind.
    for (u32 k = 0; k < 4; k++) {
        if (pools->slab[k]) continue;
        i32 err = kx_slab_create(sizeof(bencode_item), BENCODE_ITEMS_PER_SLAB, 0, &pools->slab[k]);
        if (err != 0) {
            // A failure takes down the whole set, slabs from an earlier call included.
            bencode_item_pools_destroy(pools);
            return OUT_OF_MEMORY;
        }
    }
    return 0;
}

// String copies come from kx_malloc, not from the slabs, so destroying the pools does not release
// them, and an item freed afterwards would be handed to a null slab.
void bencode_item_pools_destroy(bencode_pools *pools) {
    for (u32 k = 0; k < 4; k++) {
        if (pools->slab[k]) kx_slab_destroy(pools->slab[k]);
        pools->slab[k] = nullptr;
    }
    pools->held = 0;
}

// Byte-wise order of key texts; a prefix sorts first.
static i32 key_compare(const void *a, const void *b) {
    auto *x = static_cast<const bencode_item *>(a);
    auto *y = static_cast<const bencode_item *>(b);
    // "info" against "info2" compares 4 equal bytes, then 4 < 5 gives -1. With an empty key the
    // lengths alone decide.
    u32 n = x->len < y->len ? x->len : y->len;
    int c = n ? memcmp(x->data, y->data, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return x->len == y->len ? 0 : (x->len < y->len ? -1 : 1);
}

// Charges n bytes to the pools' budget; false when it would be passed.
static bool charge(bencode_pools *pools, u64 n) {
    if (pools->held + n > BENCODE_MEMORY_BUDGET) return false;
    pools->held += n;
    return true;
}

// The charge comes before the allocation and is given back if that fails, so held counts live
// items only.
static i32 item_new(bencode_parser *p, u32 kind, bencode_item **out) {
    void *mem = nullptr;
    *out = nullptr;
    if (!charge(p->pools, sizeof(bencode_item))) return BT_TORRENT_TOO_LARGE;
    if (kx_slab_alloc(p->pools->slab[kind], &mem) != 0 || !mem) {
        p->pools->held -= sizeof(bencode_item);
        return OUT_OF_MEMORY;
    }
    auto *it = static_cast<bencode_item *>(mem);
    // Null data lets bencode_item_free take a string whose decoding failed before its text was
    // allocated.
    memset(it, 0, sizeof(*it));
    it->kind = kind;
    it->pools = p->pools;
    if (kind == BENCODE_LIST) kx_list_init(&it->list);
    if (kind == BENCODE_DICT) kx_map_init(&it->dict, key_compare);
    *out = it;
    return 0;
}

// Frees children before their parent and returns exactly what item_new and decode_str charged. The
// recursion goes as deep as the tree, which decode_value bounds.
void bencode_item_free(bencode_item *item) {
    if (!item) return;
    if (item->kind == BENCODE_LIST) {
        // Only the items are freed during the walk; the nodes it steps over live until
        // kx_list_clear.
        for (kx_list_node *n = item->list.head.next; n && n != &item->list.head; n = n->next)
            bencode_item_free(static_cast<bencode_item *>(n->item));
        kx_list_clear(&item->list);
    } else if (item->kind == BENCODE_DICT) {
        kx_set *set = &item->dict.set;
        for (kx_set_node *n = set->nil.left; n != &set->nil; n = kx_set_next(set, n)) {
            auto *pair = static_cast<kx_pair *>(n->element);
            // Once its keys are freed the map must not be searched, since key_compare would read
            // them; it is only cleared.
            bencode_item_free(static_cast<bencode_item *>(pair->key));
            bencode_item_free(static_cast<bencode_item *>(pair->value));
        }
        kx_map_clear(&item->dict);
    } else if (item->kind == BENCODE_STR && item->data) {
        kx_free(item->data);
        // A skipped string has null data and was not charged for text, so it does not come here.
        item->pools->held -= (u64)item->len + 1;
    }
    item->pools->held -= sizeof(bencode_item);
    kx_slab_free(item->pools->slab[item->kind], item);
}

i32 bencode_dict_find(bencode_item *dict, const char *key, bencode_item **value) {
    if (value) *value = nullptr;
    if (!dict || !key || !value) return INVALID_ARGUMENT;
    // Another kind of item is no error: the result is 0 with a null value, so callers have to test
    // the value.
    if (dict->kind != BENCODE_DICT) return 0;
    // The probe carries only data and len, the two fields key_compare reads.
    bencode_item probe;
    memset(&probe, 0, sizeof(probe));
    probe.data = const_cast<char *>(key);
    probe.len = (u32)strlen(key);
    void *v = nullptr;
    kx_map_find(&dict->dict, &probe, &v);
    *value = static_cast<bencode_item *>(v);
    return 0;
}

static bool str_is(const bencode_item *it, const char *text) {
    u32 n = (u32)strlen(text);
    // Compares by stored length, so a NUL inside the text does not end it: "info" followed by NUL
    // and "x" has length 6 and is not "info".
    return it && it->kind == BENCODE_STR && it->data && it->len == n && memcmp(it->data, text, n) == 0;
}

bool bencode_entry_is_padding(bencode_item *entry) {
    bencode_item *attr = nullptr, *path = nullptr;
    bencode_dict_find(entry, "attr", &attr);
    if (attr && attr->kind == BENCODE_STR && attr->data && memchr(attr->data, 'p', attr->len))
        return true;
    bencode_dict_find(entry, "path", &path);
    if (!path || path->kind != BENCODE_LIST || path->list.count == 0) return false;
    // The list is circular, so head.prev is the last path component; the count test keeps an empty
    // list from yielding the head itself.
    auto *last = static_cast<bencode_item *>(path->list.head.prev->item);
    static const char kPad[] = "_____padding_file";
    // A prefix match over 17 characters, so "_____padding_file_0" counts as padding too.
    return last && last->kind == BENCODE_STR && last->data && last->len >= sizeof(kPad) - 1 &&
           memcmp(last->data, kPad, sizeof(kPad) - 1) == 0;
}

// ---- parser ----

i32 bencode_parser_create(bencode_pools *pools, u8 *window, u32 window_size, u32,
                          bencode_parser **out) {
    *out = nullptr;
    // top_up runs only below 15 unread bytes, so a window of 16 has at least 2 bytes of room at
    // each refill.
    if (window_size < BENCODE_MIN_WINDOW) return BT_WINDOW_TOO_SMALL;
    if (!pools || !window) return INVALID_ARGUMENT;
    void *mem = nullptr;
    if (kx_malloc(sizeof(bencode_parser), &mem) != 0 || !mem) return OUT_OF_MEMORY;
    auto *p = static_cast<bencode_parser *>(mem);
    memset(p, 0, sizeof(*p));
    p->pools = pools;
    // Borrowed from the caller: it must outlive the parser, and bencode_parser_destroy does not
    // free it.
    p->buf = window;
    p->size = window_size;
    // The zero left by memset is not the "no file" value; bencode_parser_destroy would try to
    // close it.
    p->fh = KX_FILE_INVALID;
    p->keep_pieces = 1;
    *out = p;
    return 0;
}

i32 bencode_parser_open_file(bencode_parser *p, const char *path) {
    u64 size = 0;
    u32 mtime = 0;
    i32 err = kx_fs_stat(path, &size, &mtime);
    if (err == KX_FILE_ERR_NOT_FOUND || err == KX_FILE_ERR_PATH_NOT_FOUND) return BT_TORRENT_NOT_FOUND;
    if (err != 0) return BT_TORRENT_MALFORMED;
    if (size >= 0x100000000ull) return BT_TORRENT_TOO_LARGE;
    if (kx_fs_open(path, 0, &p->fh) != 0) {
        p->fh = KX_FILE_INVALID;
        return BT_TORRENT_NOT_FOUND;
    }
    // top_up trusts this size: a file that shrinks afterwards fails with BT_TORRENT_READ_FAILED,
    // and bytes appended later are not read.
    p->file_size = size;
    return 0;
}

i32 bencode_parser_open_memory(bencode_parser *p, const u8 *data, u32 len) {
    if (!data && len) return INVALID_ARGUMENT;
    // Even empty input needs a non-null pointer, because bencode_decode takes a null one to mean
    // that nothing was opened.
    p->mem = data ? data : reinterpret_cast<const u8 *>("");
    p->file_size = len;
    return 0;
}

u64 bencode_parser_file_size(const bencode_parser *p) {
    return p->file_size;
}

i32 bencode_parser_enable_info_hash(bencode_parser *p) {
    // Bytes consumed before this call are not added to the hash later.
    p->hash_on = 1;
    return kx_sha1_init(&p->sha);
}

void bencode_parser_set_keep_pieces(bencode_parser *p, u32 flag) {
    p->keep_pieces = flag;
}

void bencode_parser_set_drop_files(bencode_parser *p, u32 flag) {
    p->drop_files = flag;
}

void bencode_parser_set_file_callback(bencode_parser *p, bencode_file_callback cb, bt_seed *seed,
                                      void *user) {
    p->cb = cb;
    p->seed = seed;
    p->user = user;
}

u32 bencode_parser_file_count(const bencode_parser *p) {
    return p->file_entries + p->info_has_length;
}

i32 bencode_parser_finish_info_hash(bencode_parser *p, u8 *out20) {
    // Without an "info" value in the input the digest is that of zero bytes, so its presence has
    // to be checked in the tree.
    if (!p->hash_on) return INVALID_ARGUMENT;
    return kx_sha1_final(&p->sha, out20);
}

void bencode_parser_destroy(bencode_parser *p) {
    // A decoded tree outlives its parser, since items refer to the pools and not to the parser.
    if (!p) return;
    if (p->fh != KX_FILE_INVALID) kx_file_close(p->fh);
    kx_free(p);
}

// Keeps at least kWindowLow unread bytes in the window while the file has more.
static i32 top_up(bencode_parser *p) {
    if (p->avail >= kWindowLow || p->read >= p->file_size) return 0;
    // Slides the unread tail to the front so that one read can fill the rest: with a 16-byte
    // window, pos 10 and avail 6, six bytes move and up to ten are read. The two areas may
    // overlap, hence memmove.
    if (p->avail && p->pos) memmove(p->buf, p->buf + p->pos, p->avail);
    p->pos = 0;
    u64 left = p->file_size - p->read;
    u32 n = p->size - p->avail;
    if (left < n) n = (u32)left;
    u32 done = 0;
    if (p->mem) memcpy(p->buf + p->avail, p->mem + p->read, n);
    else if (kx_file_read(p->fh, p->buf + p->avail, n, &done) != 0 || done != n)
        return BT_TORRENT_READ_FAILED;
    p->avail += n;
    p->read += n;
    return 0;
}

static i32 peek_byte(bencode_parser *p, u8 *c) {
    i32 err = top_up(p);
    if (err != 0) return err;
    // Callers peek only where the syntax still needs a byte, so the end of the input is an error
    // here.
    if (p->avail == 0) return BT_TORRENT_MALFORMED;
    *c = p->buf[p->pos];
    return 0;
}

static void consume(bencode_parser *p, u32 n) {
    // Hashed before pos moves. As each byte passes here once, the digest covers the info value
    // from its first marker to its last byte, skipped text included. The caller guarantees n <=
    // avail.
    if (p->hash_on && p->inside_info) kx_sha1_update(&p->sha, p->buf + p->pos, n);
    p->pos += n;
    p->avail -= n;
    p->consumed += n;
}

// Decimal digits up to the terminator, which is consumed. A byte that is neither
// gives bad_byte; no digits or too many give bad_digits.
static i32 read_digits(bencode_parser *p, u8 terminator, u32 max_digits, i32 bad_byte,
                       i32 bad_digits, u64 *value) {
    u64 v = 0;
    u32 digits = 0;
    for (;;) {
        u8 c = 0;
        i32 err = peek_byte(p, &c);
        if (err != 0) return err;
        if (c == terminator) break;
        if (c < '0' || c > '9') return bad_byte;
        if (++digits > max_digits) return bad_digits;
        u64 d = (u64)(c - '0');
        // Tests v * 10 + d for overflow without computing it: at v = 1844674407370955161 the digit
        // 5 still passes and gives the largest u64, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return bad_digits;
        v = v * 10 + d;
        consume(p, 1);
    }
    // Reached by "ie"; a string's length has been seen to start with a digit before this is
    // called.
    if (digits == 0) return bad_digits;
    consume(p, 1);
    *value = v;
    return 0;
}

static i32 decode_value(bencode_parser *p, u32 depth, bencode_item **out);

static i32 decode_int(bencode_parser *p, bencode_item *it) {
    consume(p, 1); // 'i'
    // Values are unsigned: a minus sign is a bad byte and ends the parse with INVALID_ARGUMENT.
    return read_digits(p, 'e', kMaxIntDigits, INVALID_ARGUMENT, INVALID_ARGUMENT, &it->value);
}

static i32 decode_str(bencode_parser *p, bencode_item *it) {
    u64 len = 0;
    i32 err = read_digits(p, ':', kMaxLenDigits, BT_TORRENT_MALFORMED, BT_TORRENT_MALFORMED, &len);
    if (err != 0) return err;
    // A length the rest of the file cannot hold is refused before anything is allocated.
    if (len >= 0xFFFFFFFFull || len > p->file_size - p->consumed) return BT_TORRENT_MALFORMED;
    bool skip = p->skip_value != 0;
    p->skip_value = 0;
    // Set even for a skipped string, so the size of "pieces" stays known without its text.
    it->len = (u32)len;
    if (!skip) {
        void *mem = nullptr;
        if (!charge(p->pools, (u64)it->len + 1)) return BT_TORRENT_TOO_LARGE;
        // len is below 0xFFFFFFFF here, so adding the terminator cannot wrap.
        if (kx_malloc(it->len + 1, &mem) != 0 || !mem) {
            p->pools->held -= (u64)it->len + 1;
            return OUT_OF_MEMORY;
        }
        it->data = static_cast<char *>(mem);
        it->data[it->len] = 0;
    }
    u32 copied = 0;
    // Text longer than the window passes in pieces: 40 bytes through a full 16-byte window go as
    // 16, 16 and 8. Skipped text is consumed the same way, for the hash and the offsets.
    while (copied < it->len) {
        if ((err = top_up(p)) != 0) return err;
        if (p->avail == 0) return BT_TORRENT_MALFORMED;
        u32 n = it->len - copied < p->avail ? it->len - copied : p->avail;
        if (!skip) memcpy(it->data + copied, p->buf + p->pos, n);
        consume(p, n);
        copied += n;
    }
    return 0;
}

// A dictionary that holds "length" inside a list of the root's "info" value.
static bool is_file_entry(bencode_parser *p, bencode_item *v) {
    return p->inside_info && v->kind == BENCODE_DICT && v->holds_length;
}

static i32 decode_list(bencode_parser *p, bencode_item *it, u32 depth) {
    consume(p, 1); // 'l'
    for (;;) {
        u8 c = 0;
        i32 err = peek_byte(p, &c);
        if (err != 0) return err;
        if (c == 'e') break;
        bencode_item *v = nullptr;
        if ((err = decode_value(p, depth + 1, &v)) != 0) return err;
        if (is_file_entry(p, v)) {
            u32 limit = p->pools->max_file_entries ? p->pools->max_file_entries
                                                   : (u32)BENCODE_MAX_FILE_ENTRIES;
            // Counts over the whole parse, not per list, and before the padding test.
            if (++p->entries_met > limit) {
                bencode_item_free(v);
                return BT_TORRENT_TOO_LARGE;
            }
            if (!bencode_entry_is_padding(v)) p->file_entries++;
            if (p->cb || p->drop_files) {
                err = p->cb ? p->cb(p->seed, p->user, v) : 0;
                // Freed whatever the callback returned, so the callback must copy what it wants to
                // keep. The entry does not appear in the list.
                bencode_item_free(v);
                if (err != 0) return err;
                continue;
            }
        }
        if ((err = kx_list_push_back(&it->list, v)) != 0) {
            bencode_item_free(v);
            return OUT_OF_MEMORY;
        }
    }
    consume(p, 1);
    return 0;
}

static i32 decode_dict(bencode_parser *p, bencode_item *it, u32 depth) {
    // bencode_decode starts at depth 1, so only the outermost dictionary qualifies.
    bool root = depth == 1;
    consume(p, 1); // 'd'
    for (;;) {
        u8 c = 0;
        i32 err = peek_byte(p, &c);
        if (err != 0) return err;
        if (c == 'e') break;
        if (c < '0' || c > '9') return BT_TORRENT_MALFORMED;
        bencode_item *key = nullptr, *val = nullptr;
        if ((err = item_new(p, BENCODE_STR, &key)) != 0) return err;
        if ((err = decode_str(p, key)) != 0) {
            bencode_item_free(key);
            return err;
        }
        // Only the root's "info" is the info dictionary: its bytes are hashed and
        // its lists searched for file entries.
        bool info = root && str_is(key, "info");
        // Raised after the key is consumed, so the hash begins at the first byte of the value.
        if (info) p->inside_info = 1;
        if (str_is(key, "pieces") && !p->keep_pieces) {
            u8 next = 0;
            if ((err = peek_byte(p, &next)) != 0) {
                bencode_item_free(key);
                return err;
            }
            // Only a string may take the flag; set before a list, it would drop the text of the
            // first string inside.
            if (next >= '0' && next <= '9') p->skip_value = 1;
        }
        err = decode_value(p, depth + 1, &val);
        // Covers a failure that comes before decode_str could clear the flag.
        p->skip_value = 0;
        if (info) {
            p->inside_info = 0;
            if (val && val->kind == BENCODE_DICT && val->holds_length) p->info_has_length = 1;
        }
        if (err != 0) {
            // decode_value has already freed its partial value and left val null, so only the key
            // remains.
            bencode_item_free(key);
            return err;
        }
        if (str_is(key, "length")) it->holds_length = 1;
        kx_pair pair = {key, val};
        // From here the map holds key and value, and freeing the dictionary frees them. A repeated
        // key ends the parse instead of replacing the first value.
        if ((err = kx_map_insert(&it->dict, &pair)) != 0) {
            bencode_item_free(key);
            bencode_item_free(val);
            return err == MAP_DUPLICATE_KEY ? MAP_DUPLICATE_KEY : OUT_OF_MEMORY;
        }
    }
    // For the info dictionary this closing byte is still hashed, as the caller lowers inside_info
    // only after the return.
    consume(p, 1);
    return 0;
}

static i32 decode_value(bencode_parser *p, u32 depth, bencode_item **out) {
    *out = nullptr;
    if (depth > BENCODE_MAX_DEPTH) return BT_TORRENT_MALFORMED;
    u8 c = 0;
    i32 err = peek_byte(p, &c);
    if (err != 0) return err;
    u32 kind;
    if (c == 'i') kind = BENCODE_INT;
    else if (c == 'l') kind = BENCODE_LIST;
    else if (c == 'd') kind = BENCODE_DICT;
    else if (c >= '0' && c <= '9') kind = BENCODE_STR;
    else return BT_TORRENT_MALFORMED;
    bencode_item *it = nullptr;
    if ((err = item_new(p, kind, &it)) != 0) return err;
    // peek_byte consumed nothing, so the count includes the marker: "i42e" gives 4 and "4:spam"
    // gives 6.
    u64 start = p->consumed;
    switch (kind) {
    case BENCODE_INT: err = decode_int(p, it); break;
    case BENCODE_STR: err = decode_str(p, it); break;
    case BENCODE_LIST: err = decode_list(p, it, depth); break;
    default: err = decode_dict(p, it, depth); break;
    }
    if (err != 0) {
        // Releases the children gathered so far, so a failed decode leaves nothing to free.
        bencode_item_free(it);
        return err;
    }
    it->encoded_len = (u32)(p->consumed - start);
    *out = it;
    return 0;
}

i32 bencode_decode(bencode_parser *p, bencode_item **out) {
    if (!p || !out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (p->fh == KX_FILE_INVALID && !p->mem) return BT_TORRENT_MALFORMED;
    // Decodes one value; bytes that follow it are not looked at.
    return decode_value(p, 1, out);
}
