// The task store "ovk_task_store.dat": every task kept across restarts in one
// file. A fixed head (262220 bytes: version, the task-id counter, the ids of
// the 16 running-table slots, the list order of unfinished tasks), then one
// record per task: an 8-byte record head {i16 valid (1 live, 0 deleted), u16
// CRC-16/X-25 of the body, u32 body length} and the body: the 80-byte task
// record, then its variable part (folder, name, address or seed path,
// referer, user data, content id or index array and per-file records).
// Little-endian throughout.
//
// The store works on record images: the caller passes the task's 80-byte
// record as it is stored, and the store reads from it only the id, the flags
// and the lengths. A task's place in the file is its store offset (0 while
// not stored; a stored record never lies below OVK_STORE_RECORDS).
//
// Durability: a record is appended at the end of the file in one write and
// synced before anyone is told it exists; a record whose variable part
// changes is appended anew before its old copy is marked deleted; in-place
// rewrites keep the CRC equal to the body's, so the walk can tell an intact
// record from a torn or damaged one and skips only the damaged bytes, never
// an intact record behind them; a compaction writes a new file beside the
// store and moves it over the store in one step.
//
// One instance. Task-manager thread, except the walk of the load, which runs
// on the loader thread while the task-manager thread keeps away; each
// operation first cancels a running background job (compaction, backup,
// restore), which then abandons itself.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    OVK_STORE_HEAD_SIZE = 8,
    OVK_STORE_LAST_ID_AT = 8,
    OVK_STORE_RUNNING_AT = 12,
    OVK_STORE_RUNNING_COUNT = 16,
    OVK_STORE_ORDER_COUNT_AT = 76,
    OVK_STORE_ORDER_AT = 80,
    OVK_STORE_ORDER_MAX = 65535,
    OVK_STORE_RECORDS = 262220,  // where the first record goes
    OVK_STORE_NEW_SIZE = 262221, // a new store: the head and one spare byte
    OVK_RECORD_HEAD_SIZE = 8,
    OVK_RECORD_SIZE = 80,
    OVK_BT_FILE_RECORD_SIZE = 32,
    OVK_STORE_COMPACT_DELETED = 50,  // deleted records seen by a load that ask for a compaction
    OVK_STORE_IDLE_CLOSE_MS = 600000,
    OVK_STORE_COMPACT_IDLE_MS = 300000,
};

// Record flags the store reads (the task record's own flag word).
enum : u32 {
    OVK_STORE_FLAG_TYPE_MASK = 0x0F,
    OVK_STORE_FLAG_STATE_MASK = 0xF0,
    OVK_STORE_FLAG_DELETED = 0x100,
    OVK_STORE_FLAG_NAME_FIXED = 0x200,
    OVK_STORE_FLAG_CID = 0x800,
    OVK_STORE_FLAG_REFERER = 0x1000,
    OVK_STORE_FLAG_USER_DATA = 0x2000,
    OVK_STORE_FLAG_FULL = 0x4000,
};

// The variable part of a record to append; each piece is read for the length
// the record gives it (a piece whose length is 0 may be null). Torrents
// (type 1): address is the seed path (its length in the referer-length field),
// referer and cid are unused, index_array holds one u16 per selected file and
// file_records 32 bytes per selected file (their number in the
// address-length field). Other types: index_array and file_records unused, cid
// 20 bytes when the flags carry OVK_STORE_FLAG_CID.
struct ovk_store_pieces {
    const char *folder;
    const char *name;
    const char *address;
    const char *referer;
    const u8 *user_data;
    const u8 *cid;
    const u16 *index_array;
    const u8 *file_records;
};

// A record yielded by the load's walk.
struct ovk_store_entry {
    u8 record[OVK_RECORD_SIZE]; // flag 0x4000 cleared, state normalised
    u32 offset;                 // of its record head
    bool state_changed;         // the normalising changed the state (dirty bit 0x1)
    bool schedule;              // the task now waits to be scheduled
};

// Sets the store's path (at most 255 bytes; '/' or '\' separators) and
// clears the module's state. 0; 1624 for a null, empty or too long path.
i32 ovk_store_init(const char *path);
// Closes the file.
void ovk_store_uninit();

// Opens and checks the store: a store whose head is short or whose version is
// not 1 is moved aside to "<path>.old" (replacing an older one), replaced by
// "<path>.bak" when there is one, else a new store is made (as one image).
i32 ovk_store_open();

// Head. Short reads give INVALID_READ_SIZE, short writes INVALID_WRITE_SIZE.
i32 ovk_store_read_last_id(u32 *out); // a short read gives 0 and success
i32 ovk_store_write_last_id(u32 id);
const u32 *ovk_store_read_running_ids(); // 16 ids in a static buffer, or null
i32 ovk_store_write_running_ids(const u32 *ids);
u32 ovk_store_read_order_count(); // 0 on any failure; never above 65535
i32 ovk_store_read_order(u32 *ids, u32 bytes);
// count (at most 65535) and, when ids is given, count ids, in one write.
i32 ovk_store_write_order(u32 count, const u32 *ids);

// Records.
// Appends record and pieces at the end of the file and sets *offset; a task
// that already has an offset (non-zero *offset) writes nothing.
i32 ovk_store_append_record(const u8 *record, const ovk_store_pieces *pieces, u32 *offset);
// Marks the record at offset deleted; INVALID_TASK unless it is a live record
// of this id.
i32 ovk_store_delete_record(u32 offset, u32 id);
// Rewrites the 80-byte record at offset in place (CRC kept); INVALID_TASK
// unless the record there is live and carries the record's id.
i32 ovk_store_update_record(u32 offset, const u8 *record);
// Appends a record in full form anew (its variable part changed), then marks
// the copy at *offset deleted and sets *offset to the new one.
i32 ovk_store_reappend_record(const u8 *record, const ovk_store_pieces *pieces, u32 *offset);
// For a record in plain form: reads its pieces back from the store, appends
// it anew with the content id (flag OVK_STORE_FLAG_CID set in record) or with the
// new name (its length and OVK_STORE_FLAG_NAME_FIXED set in record), then marks the
// old copy deleted; *offset and record take the new values. A piece that
// cannot be read back gives INVALID_READ_SIZE (INVALID_FILE_INDEX_ARRAY for
// the index array) and nothing is written.
i32 ovk_store_rewrite_with_cid(u32 *offset, u8 *record, const u8 *cid);
i32 ovk_store_rewrite_with_name(u32 *offset, u8 *record, const char *name, u32 len);

// Reads of the variable part of the record at offset (record: its current
// image). Static buffers hold a value until the next read of the same kind.
const char *ovk_store_read_path(u32 offset, const u8 *record);
const char *ovk_store_read_name(u32 offset, const u8 *record);
const char *ovk_store_read_address(u32 offset, const u8 *record);   // types other than 1
const char *ovk_store_read_seed_path(u32 offset, const u8 *record); // type 1
const char *ovk_store_read_referer(u32 offset, const u8 *record);   // with OVK_STORE_FLAG_REFERER
const u8 *ovk_store_read_cid(u32 offset, const u8 *record);         // with OVK_STORE_FLAG_CID
// *len: in, the buffer's size; out, the stored length (NOT_ENOUGH_BUFFER when
// it does not fit). INVALID_USER_DATA without OVK_STORE_FLAG_USER_DATA.
i32 ovk_store_read_user_data(u32 offset, const u8 *record, u8 *buf, u32 *len);
// A new array (free with ovk_store_free_buffer), or null.
u16 *ovk_store_read_index_array(u32 offset, const u8 *record);
void ovk_store_free_buffer(void *buf);
const u8 *ovk_store_read_file_record(u32 offset, const u8 *record, u32 n);
i32 ovk_store_write_file_record(u32 offset, const u8 *record, u32 n, const u8 *file_record);

// The load's walk, from the first record: 1 with the next live record in
// out, 0 at the end. Damaged bytes (a head that cannot be one, a length that
// runs past the file, a body whose CRC does not match) are skipped up to the
// next intact record. auto_start: the setting system.task_auto_start.
i32 ovk_store_next_record(ovk_store_entry *out, bool auto_start);
// Starts the walk again from the first record.
void ovk_store_rewind();

// Maintenance.
// Store offset of the task with this id in memory, 0 when there is none.
typedef u32 (*ovk_store_offset_of_fn)(u32 id, void *ctx);
// Every 14th call: each live record must name a task in memory stored at
// that offset (INVALID_TASK_ID, INVALID_TASK), and their count must be
// tasks_in_memory (INVALID_TASK). 0 otherwise.
i32 ovk_store_check(u32 tasks_in_memory, ovk_store_offset_of_fn offset_of, void *ctx);
// Every 16th call, the backup hook: the store is closed; no copy is written.
void ovk_store_backup();
// Replaces the store by "<path>.bak" when there is one; true when it did, and
// the caller then loads the store again.
bool ovk_store_restore_backup();
// True when the file is closed, idle for more than 300000 ms, the last load
// saw 50 deleted records or more and no background job runs.
bool ovk_store_compaction_due();
// Copies the head and every intact live record into "<path>.tmp", syncs it
// and moves it over the store. 0; the store is untouched on any failure. The
// caller loads the store again afterwards (offsets change).
i32 ovk_store_compact();
// Closes the file: forced, at once (cancelling a background job); else only
// after 600000 ms without access.
i32 ovk_store_close_idle(bool force);

// For tests: whether the store file is open; the offset of the next append.
bool ovk_store_is_open();
u32 ovk_store_append_position();
