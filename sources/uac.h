// Usage-statistics file: a few usage events (first start, start, exit, two
// events of the user interface) are appended to the file "uac" in the program's
// directory, and the reporter sends them one by one, together with a periodic
// summary, to the report server of link kind 5.
//
// File layout (little-endian, through the byte cursor):
//   0  u64 offset of the first unsent record (8 when none was sent since the last reset)
//   8  records, one after another
// Record (also the body of a report packet):
//   u32 1, u32 sequence, u32 length of the rest (from the command on), u32 command,
//   u32 version length + the client version (no NUL), u32 16 + 16-byte peer id
//   (zero in the file, filled in when sent), u32 time (seconds since 1970), then
//   9101: u32 event, u32 category, u32 data length + data;
//   9103: u32 local IPv4 address, u32 connection-type word, two u64 zero.
// A 9101 record is 40 + version + 16 + data bytes, a 9103 record 52 + version +
// 16; no record exceeds 1024 bytes. Summaries are never stored.
//
// Recording runs on the user-interface thread and the task-manager thread,
// sending and advancing on the engine thread: every call below holds the
// module's one lock for its whole run (open to close).
#pragma once

#include "base/kx_types.h"

enum : i32 {
    UAC_FILE_FULL = 2298, // the file has reached 102400 bytes; the event is dropped
};

enum : u32 {
    UAC_CMD_EVENT = 9101,
    UAC_CMD_SUMMARY = 9103,
    UAC_HEAD_SIZE = 8,
    UAC_FILE_CAP = 102400,
    UAC_RECORD_MAX = 1024,
    UAC_HEADER_MAX = 1024, // the reporter's HTTP header in front of a record
    UAC_VERSION_MAX = 31,
    UAC_DIR_MAX = 236,
    UAC_FIRST_SEQUENCE = 0xA0000000,
    UAC_REPORT_LINK = 5, // the reporter's link kind that carries usage packets
    // Events recorded by the system (category 0).
    UAC_EVENT_FIRST_START = 1,
    UAC_EVENT_START = 2,
    UAC_EVENT_EXIT = 3,
};

// What the module needs of the reporter; the reporter installs it when it starts.
struct uac_reporter_ops {
    // Writes the HTTP header of link kind `kind` for a body of content_length
    // bytes into buffer; *length is the buffer's size on entry and the
    // header's length on return. 0 or an error.
    i32 (*build_http_header)(char *buffer, u32 *length, u32 content_length, u32 kind);
    // Queues a packet (header and record) on the link of kind `kind`; on
    // success the reporter owns data (from kx_malloc), on an error the caller keeps it.
    i32 (*enqueue)(u32 kind, u16 command, u8 *data, u32 length, u32 user_value);
};

// Null removes the reporter; the send calls then return -1.
void uac_set_reporter(const uac_reporter_ops *ops);

// Keeps at most 31 characters of the client version (initially "0.0.0").
void uac_set_client_version(const char *text, u32 len);
// Keeps dir (len bytes, at most 236) plus '\' as the file's directory, records
// (0, 1) when the file does not exist yet, then (0, 2). -1 for a null or too
// long directory; otherwise 0 (a failed record does not fail the start).
i32 uac_init(const char *dir, u32 len);
// Records (0, 3); its result.
i32 uac_uninit();
// Appends one 9101 record. 0; UAC_FILE_FULL when the file has reached 102400
// bytes (nothing written); 1624 for data_len without data; 1424 when the
// record would exceed 1024 bytes; file errors as they come.
i32 uac_record_event(u32 category, u32 event, const void *data, u32 data_len);
// The directory followed by "uac". -1 for a null buffer or one too small.
i32 uac_get_file_path(char *buf, u32 size);
// The 16-character peer id (device serial followed by 'V'). -1 when len is
// under 16 or the device has no serial yet.
i32 uac_get_peer_id(char *buf, u32 len);

// Engine thread, from the reporter's usage timer. Queues a summary built now
// as command 9103. 0 or the error of building or queueing it.
i32 uac_send_summary();
// Engine thread. Queues the first unsent record as command 9101, with its
// sequence number as the packet's user value. When nothing is left nothing is
// queued (a file longer than its head is then reset to it); a damaged file is
// replaced by an empty one. 0 or an error.
i32 uac_send_next_event();
// Engine thread, when the report server answered a 9101 packet: moves the head
// past the first unsent record (resetting the file when none is left), then
// sends the next event. -1 when the record cannot be read (the file is left
// as it is), else the result of sending the next event.
i32 uac_on_event_sent();
// The same for the answer to the packet whose user value was sequence: an
// answer that is not for the first unsent record (the same record queued
// twice, by the timer and by the previous answer) changes nothing and gives 0.
i32 uac_on_event_sent(u32 sequence);

// Test seam: the sequence number of the next record built.
void uac_set_next_sequence(u32 sequence);
