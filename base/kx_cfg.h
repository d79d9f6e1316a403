// Settings store: name=value pairs of text ("connect_manager.max_pipe_num")
// kept as an ordered list of fixed-size records. A read names a default, which
// is the answer when the name is new and is remembered as the setting from then
// on. A store may be backed by a text file of "name=value\n" lines.
//
// Two kinds of use share one design (kx_cfg_store):
//   - the engine's store (kx_cfg_*): memory only, made at engine start; its
//     modules read their keys with built-in defaults, and the task manager
//     writes a few values while the engine runs, so every kx_cfg_* call holds
//     the store's one lock for its whole run;
//   - a store with a file (the task manager's settings file), used on one
//     thread through the kx_cfg_store_* functions, which take no lock.
//
// Ownership: a store owns its records (from its slab, or from the pool when the
// slab is used up) and frees them at uninit. Names compare byte for byte and
// case-sensitively, in their stored form (the first 63 bytes, trimmed); the
// first record with an equal name is the setting.
//
// File format, in list order, nothing else: name '=' value LF (no CR, no
// spaces around '=', no header or comments). Loading also takes CR LF ends,
// spaces and tabs around names and values, '=' inside values; it skips lines
// without '=' and ignores a last line without LF. A save writes the whole file
// to "<path>.tmp", syncs it and renames it over the file, so an interruption
// leaves either the old file or the new one.
#pragma once

#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_types.h"

struct kx_slab;

enum : i32 {
    KX_CFG_EMPTY_PATH = 14337,    // load or save of a store without a path
    KX_CFG_LINE_TOO_LONG = 14339, // a line longer than the 256-byte line buffer
    KX_CFG_NULL_NAME = 14340,
    KX_CFG_NULL_VALUE = 14341,
    KX_CFG_EMPTY_STORE = 14342, // save of an empty store (the file is left alone)
};

enum : u32 {
    KX_CFG_TEXT_MAX = 64, // name and value: at most 63 bytes and a NUL
    KX_CFG_LINE_BUFFER = 256,
    KX_CFG_READ_CHUNK = 127,
    KX_CFG_WRITE_BUFFER = 2048,
    KX_CFG_ENGINE_RECORDS = 128, // records in the engine store's slab
};

struct kx_cfg_record {
    char name[KX_CFG_TEXT_MAX];
    char value[KX_CFG_TEXT_MAX];
};

struct kx_cfg_store {
    kx_list list;           // kx_cfg_record *, in insertion (or file) order
    kx_slab *slab;          // null until kx_cfg_store_init
    u8 use_file;            // 0: load and save never touch a file
    u8 skip_long_lines;     // load skips a line over the line buffer instead of failing
    u8 private_file;        // saved as a private image (kx_fs_replace_private): it holds secrets
    char path[KX_PATH_MAX]; // the file (front-end path); empty when none
};

// ---- any store (no lock: the owner's thread only) ----

// A store starts zeroed (kx_cfg_store s{}) before its first init.
// Makes the record slab (slab_records, at least 1) when the store has none,
// frees any records and starts an empty list. path may be null (no file).
// 1624 for a path of KX_PATH_MAX bytes or more.
i32 kx_cfg_store_init(kx_cfg_store *store, u32 slab_records, u8 use_file, const char *path);
// Saves (when use_file is on), frees every record and destroys the slab. The
// records are freed even when the save fails; its error is returned.
i32 kx_cfg_store_uninit(kx_cfg_store *store);
// Frees every record and destroys the slab without saving: the end of a store
// whose load failed, so that its partial list never replaces the file.
i32 kx_cfg_store_free(kx_cfg_store *store);
// Frees every record; the list is empty afterwards.
i32 kx_cfg_store_clear(kx_cfg_store *store);
// The first record named name (taken in its stored form), or null.
const kx_cfg_record *kx_cfg_store_find(const kx_cfg_store *store, const char *name);

// Copies the setting into value (at least KX_CFG_TEXT_MAX bytes). When the
// name is new, a record of name and the caller's value (each cut to 63 bytes
// and trimmed) is appended and value is left as it was, so the default is the
// answer; nothing is saved. 14340 null name, 14341 null value; 1624 (nothing
// added) when the name holds '=' or the name or default holds CR or LF.
i32 kx_cfg_store_get_string(kx_cfg_store *store, const char *name, char *value);
// The default *number as "%d"; *number becomes the decimal value of the answer
// (leading digits count, anything else reads 0).
i32 kx_cfg_store_get_int(kx_cfg_store *store, const char *name, i32 *number);
// Default 1 for a non-zero *flag, else 0; *flag becomes 1 for a non-zero answer.
i32 kx_cfg_store_get_bool(kx_cfg_store *store, const char *name, i32 *flag);

// Sets a value without saving: an existing record gets the first 63 bytes of
// value (not trimmed); a new name is appended, name and value cut and trimmed,
// and *added (when given) becomes 1. 14340, 14341; 1624 when the name holds
// '=', CR or LF or the value holds CR or LF (no value can add a line).
i32 kx_cfg_store_put_string(kx_cfg_store *store, const char *name, const char *value, u8 *added);
// kx_cfg_store_put_string, then a save when the name was new.
i32 kx_cfg_store_set_string(kx_cfg_store *store, const char *name, const char *value);
i32 kx_cfg_store_set_int(kx_cfg_store *store, const char *name, i32 number);
i32 kx_cfg_store_set_bool(kx_cfg_store *store, const char *name, i32 flag);

// Empties the list and reads the store's file into it (a missing file is
// created and loads empty). 14337 without a path; 14339 for an over-long line
// unless skip_long_lines; file and allocation errors pass through, and the
// records read so far stay in the list.
i32 kx_cfg_store_load(kx_cfg_store *store);
// Writes the list to the store's file as one image: 0 at once when use_file is
// off; 14342 for an empty list and 14337 without a path, the file untouched;
// on any error the old file stays as it was. A private_file store is written
// readable by its owner only, whichever call saves it.
i32 kx_cfg_store_save(kx_cfg_store *store);

// Reads the file at path into list (records from kx_malloc; the caller frees
// each with kx_free). Same rules and errors as kx_cfg_store_load, over-long
// lines failing with 14339.
i32 kx_cfg_load(const char *path, kx_list *list);

// ---- the engine's store: memory only; every call holds the store's lock ----

i32 kx_cfg_init();
i32 kx_cfg_uninit();
i32 kx_cfg_get_string(const char *name, char *value);
i32 kx_cfg_get_int(const char *name, i32 *number);
i32 kx_cfg_get_bool(const char *name, i32 *flag);
i32 kx_cfg_set_string(const char *name, const char *value);
i32 kx_cfg_set_int(const char *name, i32 number);
i32 kx_cfg_set_bool(const char *name, i32 flag);
i32 kx_cfg_save();
// A count from the engine's store: def (also registered as the default) when
// the key cannot be read or holds a negative value. The first read error is
// kept in *first_error when it is given and still 0.
u32 kx_cfg_get_count(const char *name, u32 def, i32 *first_error);
