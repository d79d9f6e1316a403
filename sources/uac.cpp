/*
 * Keeps a queue of usage events in a file and hands them one at a time to a registered reporter.
 * The file starts with a u64 giving the offset of the oldest unsent record, and new records are
 * appended at the end. Sending copies the record at that offset into a packet but leaves the
 * offset alone; the offset moves only when uac_on_event_sent is called, which then queues the next
 * record. Once the last record is passed, the file is recreated with just its head. Summaries use
 * the same record layout and sequence counter but go straight to the reporter without touching the
 * file.
 */
#include "sources/uac.h"

#include "base/kx_buf_cursor.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"

#include <mutex>

namespace {

// Everything below is guarded by g_lock.
std::recursive_mutex g_lock;
char g_version[UAC_VERSION_MAX + 1] = "0.0.0";
// Holds the directory with its trailing backslash, hence two bytes beyond UAC_DIR_MAX.
char g_dir[UAC_DIR_MAX + 2] = "";
// Scratch for the one record being built or sent. Its content lasts only until the next build or
// read, so it has to be written to the file or copied into a packet before g_lock is released.
u8 g_record[UAC_RECORD_MAX];
u32 g_sequence = UAC_FIRST_SEQUENCE;
// Both callbacks run with g_lock held; the mutex is recursive, so a callback may call back into
// this module on the same thread.
uac_reporter_ops g_reporter{};
bool g_have_reporter = false;

// Offsets inside a record.
enum : u32 {
    // The rest length doesn't count these 12 bytes. With version "0.0.0" and no data an event
    // takes 61 bytes and stores 49.
    REC_PREFIX = 12, // u32 1, u32 sequence, u32 rest length
    REC_COMMAND = 12,
    REC_VERSION_LEN = 16,
    REC_MIN_READ = 13, // fewer bytes after the head's offset are damage
};

void file_path(char *out, u32 size) {
    out[0] = '\0';
    kx_strncat(out, g_dir, size - 1);
    kx_strncat(out, "uac", size - 1 - kx_strlen(out));
}

// Writes the u64 head. Caller holds g_lock.
i32 write_head(kx_file_handle h, u64 value) {
    u8 head[UAC_HEAD_SIZE];
    u8 *pos = head;
    i32 remaining = sizeof head;
    kx_buf_put_u64(&pos, &remaining, value);
    u32 done = 0;
    i32 err = kx_file_write_at(h, head, sizeof head, 0, 0, &done);
    // A short write counts as a failure even when the call itself succeeded.
    if (err == KX_OK && done != sizeof head) err = KX_FILE_ERR_GEN_FAILURE;
    return err;
}

// Deletes the file and creates it again holding just its head. Caller holds g_lock.
i32 reset_file() {
    // Every record still in the file is lost, so callers come here only when all are sent or the
    // file can't be parsed. They close their own handle first, since the path is deleted and
    // reopened here.
    char path[KX_PATH_MAX];
    file_path(path, sizeof path);
    kx_fs_delete(path);
    kx_file_handle h = KX_FILE_INVALID;
    i32 err = kx_fs_open(path, 0, &h);
    if (err != KX_OK) return err;
    err = write_head(h, UAC_HEAD_SIZE);
    kx_file_close(h);
    return err;
}

// Fails on a short read too, so callers never parse bytes that were not filled. The offset goes
// down as low and high halves.
i32 read_exact(kx_file_handle h, void *buf, u32 len, u64 at) {
    u32 done = 0;
    i32 err = kx_file_read_at(h, buf, len, static_cast<u32>(at), static_cast<u32>(at >> 32), &done);
    if (err != KX_OK) return err;
    return done == len ? static_cast<i32>(KX_OK) : static_cast<i32>(KX_FILE_ERR_GEN_FAILURE);
}

// The common front of both record kinds, up to and including the peer-id
// field. Caller holds g_lock.
i32 put_front(u8 **pos, i32 *remaining, u32 sequence, u32 command, const char *peer_id) {
    // The first failing put stops the ones after it, and its error is returned. A null peer_id
    // stores 16 zero bytes to keep the field's place; send_next_locked fills them in just before
    // sending.
    u32 vlen = kx_strlen(g_version);
    u8 zero[16] = {0};
    u32 now = 0;
    i32 err = kx_buf_put_u32(pos, remaining, 1);
    if (!err) err = kx_buf_put_u32(pos, remaining, sequence);
    if (!err) err = kx_buf_put_u32(pos, remaining, 0); // rest length, patched when done
    if (!err) err = kx_buf_put_u32(pos, remaining, command);
    if (!err) err = kx_buf_put_u32(pos, remaining, vlen);
    if (!err) err = kx_buf_put_bytes(pos, remaining, g_version, vlen);
    if (!err) err = kx_buf_put_u32(pos, remaining, 16);
    if (!err) err = kx_buf_put_bytes(pos, remaining, peer_id ? peer_id : (const char *)zero, 16);
    // A clock failure doesn't lose the record; it is stamped 0 instead.
    if (kx_time(&now) != 0) now = 0;
    if (!err) err = kx_buf_put_u32(pos, remaining, now);
    return err;
}

// Writes the rest length into a built record of total bytes.
void patch_length(u32 total) {
    u8 *pos = g_record + 8;
    i32 remaining = 4;
    kx_buf_put_u32(&pos, &remaining, total - REC_PREFIX);
}

// Builds a 9101 record into g_record; its length in *total. Caller holds g_lock.
i32 build_event(u32 category, u32 event, const void *data, u32 data_len, u32 *total) {
    u8 *pos = g_record;
    i32 remaining = sizeof g_record;
    i32 err = put_front(&pos, &remaining, g_sequence, UAC_CMD_EVENT, nullptr);
    if (!err) err = kx_buf_put_u32(&pos, &remaining, event);
    if (!err) err = kx_buf_put_u32(&pos, &remaining, category);
    if (!err) err = kx_buf_put_u32(&pos, &remaining, data_len);
    if (!err) err = kx_buf_put_bytes(&pos, &remaining, data, data_len);
    if (err) return err;
    // Counted only after a complete build, so an event that doesn't fit uses up no number.
    ++g_sequence;
    *total = static_cast<u32>(pos - g_record);
    patch_length(*total);
    return KX_OK;
}

// Puts the reporter's header in front of the record and queues the packet.
// Caller holds g_lock.
i32 queue_packet(u16 command, u32 record_len, u32 user_value) {
    // The record is copied behind the header, so g_record is free for reuse on return. user_value
    // is passed through to enqueue; both callers give the record's sequence.
    if (!g_have_reporter) return -1;
    char header[UAC_HEADER_MAX];
    u32 header_len = sizeof header;
    i32 err = g_reporter.build_http_header(header, &header_len, record_len, UAC_REPORT_LINK);
    if (err != KX_OK) return err;
    // header_len goes in as the capacity and comes back as the length used, so it is checked
    // before anything is copied by it.
    if (header_len > sizeof header) return BUFFER_OVERFLOW;
    void *packet = nullptr;
    err = kx_malloc(header_len + record_len, &packet);
    if (err != KX_OK) return err;
    kx_memcpy(packet, header, header_len);
    kx_memcpy(static_cast<u8 *>(packet) + header_len, g_record, record_len);
    err = g_reporter.enqueue(UAC_REPORT_LINK, command, static_cast<u8 *>(packet),
                             header_len + record_len, user_value);
    // Ownership of the packet passes to the reporter only on success; after a refusal it is still
    // ours to free.
    if (err != KX_OK) kx_free(packet);
    return err;
}

// Reads the head and the length of the record it points to. 1: a record at
// *head of *whole bytes; 0: no record left; -1: damage; >1: a file error.
// Caller holds g_lock.
i32 locate_record(kx_file_handle h, u64 size, u64 *head, u32 *whole, u32 *sequence) {
    if (size < UAC_HEAD_SIZE) return -1;
    u8 buf[REC_PREFIX];
    i32 err = read_exact(h, buf, UAC_HEAD_SIZE, 0);
    if (err != KX_OK) return err;
    const u8 *pos = buf;
    i32 remaining = UAC_HEAD_SIZE;
    kx_buf_get_u64(&pos, &remaining, head);
    if (*head == size) return 0;
    // Only a head strictly inside the file gets this far, so the subtraction can't wrap.
    if (*head < UAC_HEAD_SIZE || *head > size || size - *head < REC_MIN_READ) return -1;
    err = read_exact(h, buf, REC_PREFIX, *head);
    if (err != KX_OK) return err;
    // Skips the leading u32 1 and reads the sequence and rest length behind it.
    pos = buf + 4;
    remaining = 8;
    u32 rest = 0;
    kx_buf_get_u32(&pos, &remaining, sequence);
    kx_buf_get_u32(&pos, &remaining, &rest);
    // A record must hold its command, fit the buffer and end within the file.
    if (rest < 4 || rest > static_cast<u32>(UAC_RECORD_MAX) - static_cast<u32>(REC_PREFIX))
        return -1;
    *whole = REC_PREFIX + rest;
    // Catches a record whose tail never reached the file.
    if (*whole > size - *head) return -1;
    return 1;
}

// Caller holds g_lock.
i32 send_next_locked() {
    // Queues the record at the head without moving past it, so calling this again before
    // uac_on_event_sent queues the same record again.
    char peer_id[16];
    kx_get_peer_id(peer_id, sizeof peer_id);
    if (!g_have_reporter) return -1;
    char path[KX_PATH_MAX];
    file_path(path, sizeof path);
    kx_file_handle h = KX_FILE_INVALID;
    i32 err = kx_fs_open(path, 0, &h);
    if (err != KX_OK) return err;
    u64 size = 0;
    err = kx_file_get_size(h, &size);
    if (err != KX_OK) {
        kx_file_close(h);
        return err;
    }
    u64 head = 0;
    u32 whole = 0, sequence = 0;
    i32 found = locate_record(h, size, &head, &whole, &sequence);
    if (found > 1) {
        kx_file_close(h);
        return found;
    }
    // A file shorter than its head, such as an empty one, also counts as damage and gets a fresh
    // head from reset_file below.
    bool damaged = found < 0;
    if (found == 1 && read_exact(h, g_record, whole, head) != KX_OK) damaged = true;
    kx_file_close(h);
    if (found == 0) {
        // Nothing left to send: nothing is queued.
        return size > UAC_HEAD_SIZE ? reset_file() : KX_OK;
    }
    u32 command = 0;
    if (!damaged) {
        const u8 *pos = g_record + REC_COMMAND;
        // At least 4, because locate_record refuses a rest length below 4; the command can always
        // be read.
        i32 remaining = static_cast<i32>(whole) - REC_COMMAND;
        kx_buf_get_u32(&pos, &remaining, &command);
        if (command == UAC_CMD_EVENT) {
            // The peer id goes into the copy being sent, behind the version.
            u32 vlen = 0;
            kx_buf_get_u32(&pos, &remaining, &vlen);
            // Testing vlen alone first keeps the sum from wrapping. For a 5-byte version the id
            // starts at offset 29 and the record must have at least 45 bytes.
            if (vlen > whole || REC_VERSION_LEN + 4 + vlen + 4 + 16 > whole)
                damaged = true;
            else
                kx_memcpy(g_record + REC_VERSION_LEN + 4 + vlen + 4, peer_id, 16);
        }
    }
    // Damage gives up the whole file, since without a trustworthy length the next record can't be
    // found. Nothing is queued, and the result is that of the reset.
    if (damaged) return reset_file();
    return queue_packet(static_cast<u16>(UAC_CMD_EVENT), whole, sequence);
}

// Caller holds g_lock.
i32 record_locked(u32 category, u32 event, const void *data, u32 data_len) {
    // Appends only; the head stays put and nothing is sent. The sequence number is used up by the
    // build, so a full file or a failed write leaves a gap in the numbering.
    if (data_len && !data) return INVALID_ARGUMENT;
    u32 total = 0;
    i32 err = build_event(category, event, data, data_len, &total);
    if (err != KX_OK) return err;
    char path[KX_PATH_MAX];
    file_path(path, sizeof path);
    kx_file_handle h = KX_FILE_INVALID;
    err = kx_fs_open(path, 0, &h);
    if (err != KX_OK) return err;
    u64 size = 0;
    err = kx_file_get_size(h, &size);
    // Tested before the append, so the last record accepted may carry the file past the cap.
    if (err == KX_OK && size >= UAC_FILE_CAP) err = UAC_FILE_FULL;
    // A newly created file has no head yet; it is written first and the record goes right behind
    // it.
    if (err == KX_OK && size < UAC_HEAD_SIZE) {
        err = write_head(h, UAC_HEAD_SIZE);
        size = UAC_HEAD_SIZE;
    }
    if (err == KX_OK) {
        u32 done = 0;
        err = kx_file_write_at(h, g_record, total, static_cast<u32>(size),
                               static_cast<u32>(size >> 32), &done);
        if (err == KX_OK && done != total) err = KX_FILE_ERR_GEN_FAILURE;
    }
    kx_file_close(h);
    return err;
}

} // namespace

void uac_set_reporter(const uac_reporter_ops *ops) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // A reporter lacking either function counts as none. Recording still works then, but sending
    // returns -1.
    g_have_reporter = ops && ops->build_http_header && ops->enqueue;
    g_reporter = g_have_reporter ? *ops : uac_reporter_ops{};
}

void uac_set_client_version(const char *text, u32 len) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!text) return;
    // Stops at len, at UAC_VERSION_MAX or at a zero byte, whichever comes first; longer text is
    // cut. Records already stored keep the version they were built with.
    u32 n = 0;
    while (n < len && n < UAC_VERSION_MAX && text[n])
        ++n;
    kx_memcpy(g_version, text, n);
    g_version[n] = '\0';
}

i32 uac_init(const char *dir, u32 len) {
    // dir needs no terminator and should come without a trailing backslash, as one is added.
    if (!dir || len > UAC_DIR_MAX) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    kx_memcpy(g_dir, dir, len);
    g_dir[len] = '\\';
    g_dir[len + 1] = '\0';
    char path[KX_PATH_MAX];
    file_path(path, sizeof path);
    // The existence test has to precede any recording, because recording creates the file.
    // Failures to record are ignored, so init still returns 0.
    if (!kx_fs_exist(path)) record_locked(0, UAC_EVENT_FIRST_START, nullptr, 0);
    record_locked(0, UAC_EVENT_START, nullptr, 0);
    return 0;
}

i32 uac_uninit() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return record_locked(0, UAC_EVENT_EXIT, nullptr, 0);
}

i32 uac_record_event(u32 category, u32 event, const void *data, u32 data_len) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return record_locked(category, event, data, data_len);
}

i32 uac_get_file_path(char *buf, u32 size) {
    if (!buf) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // Room for "uac" and the terminator; g_dir already counts its backslash. A 4-character
    // directory needs 9 bytes.
    if (kx_strlen(g_dir) + 3 + 1 > size) return -1;
    file_path(buf, size);
    return 0;
}

i32 uac_get_peer_id(char *buf, u32 len) {
    if (!buf || len < 16) return -1;
    if (kx_get_peer_id(buf, len) != KX_OK) return -1;
    // Only an id whose 16th character is 'V' is accepted; on a refusal the buffer has already been
    // filled.
    return buf[15] == 'V' ? 0 : -1;
}

i32 uac_send_summary() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_have_reporter) return -1;
    char peer_id[16];
    kx_get_peer_id(peer_id, sizeof peer_id);
    u8 *pos = g_record;
    i32 remaining = sizeof g_record;
    // Kept aside because the counter moves on before the packet is queued. A summary that can't be
    // queued is not stored anywhere for a retry.
    u32 sequence = g_sequence;
    i32 err = put_front(&pos, &remaining, sequence, UAC_CMD_SUMMARY, peer_id);
    if (!err) err = kx_buf_put_u32(&pos, &remaining, kx_get_local_ip());
    if (!err) err = kx_buf_put_u32(&pos, &remaining, kx_net_get_connection_type());
    if (!err) err = kx_buf_put_u64(&pos, &remaining, 0);
    if (!err) err = kx_buf_put_u64(&pos, &remaining, 0);
    if (err) return err;
    ++g_sequence;
    u32 total = static_cast<u32>(pos - g_record);
    patch_length(total);
    return queue_packet(static_cast<u16>(UAC_CMD_SUMMARY), total, sequence);
}

i32 uac_send_next_event() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return send_next_locked();
}

namespace {

// Caller holds g_lock.
i32 on_event_sent_locked(bool check, u32 answered) {
    char path[KX_PATH_MAX];
    file_path(path, sizeof path);
    kx_file_handle h = KX_FILE_INVALID;
    if (kx_fs_open(path, 0, &h) != KX_OK) return -1;
    u64 size = 0, head = 0;
    u32 whole = 0, sequence = 0;
    i32 found = -1;
    if (kx_file_get_size(h, &size) == KX_OK)
        found = locate_record(h, size, &head, &whole, &sequence);
    // Unlike sending, this leaves a damaged file as it is and just returns -1.
    if (found != 1) {
        kx_file_close(h);
        return -1;
    }
    if (check && sequence != answered) {
        // A second answer for a record already moved past: moving again would
        // drop the next record unsent.
        kx_file_close(h);
        return 0;
    }
    // With two 61-byte records the file is 130 bytes: the first answer moves the head from 8 to
    // 69, the second reaches 130, the file size, and resets the file.
    head += whole;
    i32 err = KX_OK;
    if (head >= size) {
        kx_file_close(h);
        err = reset_file();
    } else {
        err = write_head(h, head);
        kx_file_close(h);
    }
    if (err != KX_OK) return err;
    // The head has already moved, so an error from here concerns queuing the next record, not the
    // one just answered.
    return send_next_locked();
}

} // namespace

// Moves past the head record unconditionally, so it must be called just once per record sent.
i32 uac_on_event_sent() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return on_event_sent_locked(false, 0);
}

i32 uac_on_event_sent(u32 sequence) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return on_event_sent_locked(true, sequence);
}

// The counter lives only in memory and restarts at UAC_FIRST_SEQUENCE. To cover the start records
// too, this must be called before uac_init; stored records keep their numbers.
void uac_set_next_sequence(u32 sequence) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_sequence = sequence;
}
