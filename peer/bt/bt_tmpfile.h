// The piece store of a BitTorrent task: units of the pieces that straddle a
// file boundary, kept so that such a piece can be verified even when one of
// its files is not downloaded. A data file ("<40 hex digits of the info
// hash>.tmp") holds one unit per slot at slot x unit size; its range file
// (the same name and ".cfg") says which units are boundary units, which are
// stored, and in which slot each lies:
//
//   u32 version (2), u32 unit size,
//   u32 n, n x {u32 first unit, u32 count}   boundary list
//   u32 n, n x {u32 first unit, u32 count}   stored list
//   u32 slot counter, u32 record count (equal),
//   record count x {u32 task unit, u32 unit count (1), u32 slot}
//
// all little-endian. The range file lives on the user's storage and may be
// damaged: it is read with every count bounded by the bytes that are there,
// and anything that does not add up leaves the store empty (its slots are
// then used again from 0).
//
// Engine thread only. The record owns its lists, slot map and the read and
// write requests queued on it.
#pragma once

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_types.h"
#include "engine/range.h"

struct fm_file;
struct range_buffer;

enum : u32 {
    BT_RANGE_FILE_VERSION = 2,
    BT_TMPFILE_DIR_MAX = 255,
    BT_TMPFILE_NAME_MAX = 247,
};

enum : i32 {
    BT_TMPFILE_DAMAGED = 15402,
    BT_TMPFILE_REFUSED = -1,
};

enum : u32 {
    BT_TMPFILE_NOT_OPEN = 0,
    BT_TMPFILE_OPENING = 1,
    BT_TMPFILE_OPEN = 2,
    BT_TMPFILE_CLOSED = 4,
};

struct bt_tmpfile;
// A queued write ended (code 0 when the unit is stored).
typedef void (*bt_tmpfile_write_done)(bt_tmpfile *t, void *user, const range *unit, i32 code);
// A queued read ended; the request's buffer holds the unit when code is 0.
typedef void (*bt_tmpfile_read_done)(bt_tmpfile *t, void *user, range_buffer *request, i32 code);

struct bt_tmpfile_op;

struct bt_tmpfile {
    range_list boundary;
    range_list stored;
    u32 slot_counter;
    kx_map slots; // task unit -> slot, both as kx_u32_key words
    fm_file *file;
    u32 file_state;
    kx_list read_queue;  // bt_tmpfile_op*
    kx_list write_queue; // bt_tmpfile_op*
    bt_tmpfile_op *reading;
    bt_tmpfile_op *writing;
    char directory[BT_TMPFILE_DIR_MAX + 1];
    char name[BT_TMPFILE_NAME_MAX + 1];
    u32 unit_size;
    u32 discard;
};

// 6152 for a directory or name that is too long.
i32 bt_tmpfile_init(bt_tmpfile *t, const char *directory, const char *name, u32 unit_size);
// Reads the range file when the data file exists; a damaged one leaves the
// store empty and answers BT_TMPFILE_DAMAGED (not an error of the task).
i32 bt_tmpfile_load(bt_tmpfile *t);
// Rewrites the range file as one image.
i32 bt_tmpfile_save(bt_tmpfile *t);
// Drops queued work, closes the data file; with the discard flag the range
// file and the data file are deleted, otherwise the range file is saved.
void bt_tmpfile_close(bt_tmpfile *t);

// The range file's bytes into the store's lists and slots (replacing them);
// on damage the store is left empty and BT_TMPFILE_DAMAGED is answered.
i32 bt_tmpfile_parse(bt_tmpfile *t, const u8 *data, u32 len);
// The range file's bytes (kx_malloc; the caller frees).
i32 bt_tmpfile_image(const bt_tmpfile *t, u8 **out, u32 *len);
// Empties the lists and slots.
void bt_tmpfile_clear(bt_tmpfile *t);

i32 bt_tmpfile_add_boundary(bt_tmpfile *t, const range *units);
u32 bt_tmpfile_in_boundary(const bt_tmpfile *t, const range *units);
u32 bt_tmpfile_in_stored(const bt_tmpfile *t, const range *units);
// boundary - stored - units queued or being written.
i32 bt_tmpfile_missing_units(const bt_tmpfile *t, range_list *out);
// The slot of a stored unit, or -1.
i64 bt_tmpfile_slot_of(const bt_tmpfile *t, u32 unit);

// Queues one unit's write: data (len bytes of a data buffer of buf_size,
// taken over on success). -1 for a unit outside the boundary list.
i32 bt_tmpfile_queue_write(bt_tmpfile *t, const range *unit, void **data, u32 len, u32 buf_size,
                           bt_tmpfile_write_done done, void *user);
// Queues one unit's read into request (its buffer at least one unit). -1 for
// a unit not stored or a short buffer.
i32 bt_tmpfile_queue_read(bt_tmpfile *t, range_buffer *request, bt_tmpfile_read_done done,
                          void *user);
