/*
 * Downloads file data from one peer over a stream device. A pipe is created with a new or an
 * accepted device, opened or started passive, and then driven by device callbacks: on_recv gathers
 * a packet and on_command acts on it, pump sends requests for assigned units, and the data of a
 * 107 goes straight into a block that take_data hands to the data manager. One receive and one
 * send are out at a time; further packets wait in the send queue. Errors only mark the pipe closed
 * and record the reason; p2p_pipe_close is what leads to its memory being freed.
 */
#include "peer/p2p/p2p_pipe.h"

#include <cstring>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_device.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_speed_limit.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/dm_interface.h"
#include "engine/resource.h"
#include "engine/task.h"
#include "engine/task_manager.h"
#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/p2p_send_queue.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/peer_resource.h"
#include "sources/connect_manager.h"

namespace {

enum : u32 {
    STATE_CONNECTING = 1,
    STATE_CONNECTED = 3,
    STATE_DOWNLOADING = 4,
    STATE_CLOSED = 5,
    HEADER_BUFFER = 256,
    TIMER_RETRY = 1,
    TIMER_KEEPALIVE = 2,
    // What the receive of a 107's data goes into.
    TARGET_NONE = 0,
    TARGET_BLOCK = 1,
    TARGET_DISCARD = 2,
};

struct send_item {
    u8 *buf;
    u32 len;
};

} // namespace

struct p2p_pipe_io {
    u8 *hdr;
    u32 hdr_cap;
    u32 hdr_received;
    u32 block_valid;
    // Lent by the data manager for one unit. block_len is the unit's size in bytes, block_buf_size
    // what the buffer holds, and block_received both the fill level and the place of the next
    // packet's data.
    void *block_buf;
    u32 block_buf_size;
    u32 block_received;
    u32 block_len;
    u32 data_len;    // of the 107 being received
    u32 data_target; // TARGET_*
    u32 data_out;    // a data receive is out at the device
    u32 drop_block;  // give the block buffer back when that receive returns
    u8 *discard;     // data nobody asked for lands here
    p2p_send_queue queue;
    send_item inflight;
    u32 sending;
    kx_speed_meter meter;
    u32 retry_timer;
    u32 keepalive_timer;
};

struct p2p_pipe {
    // Must stay the first member: the change-range callback casts a data_pipe pointer straight to
    // the pipe.
    data_pipe header;
    p2p_pipe_io *io;
    ptl_device *device;
    u32 sequence_id;
    u32 peer_public;
    u32 peer_version;
    // Set from the cancel (108) until the peer's 109. Data arriving in between belongs to dropped
    // requests and is discarded, and no new request goes out.
    u32 cancel_pending;
    u32 unchoked;
    u32 requests[P2P_MAX_REQUESTS]; // unit indexes asked for, oldest first
    u32 request_count;
    // A handle given to timers in place of the pointer; once free_pipe drops it, a late timer
    // finds no pipe.
    u32 ref;
    u32 passive;
    u32 closed; // p2p_pipe_close ran; the device's close frees the pipe
    // Calls into the task (the data manager takes a unit and may check its
    // block at once) can close this very pipe: a failed check can leave the
    // task to its origin alone. While a delivery is inside such a call, a close
    // leaves the pipe and its device standing and the delivery ends the close
    // on its way out.
    u32 in_delivery;
    u32 close_deferred;
};

namespace {

u32 g_live = 0;
i32 (*g_content_check)(const u8 gcid[20]) = nullptr;

void on_connected(i32 error, ptl_device *dev);
void on_send(i32 error, ptl_device *dev, u32 length);
void on_recv(i32 error, ptl_device *dev, u32 length);
void on_recv_data(i32 error, ptl_device *dev, u32 length);
void on_recv_extra(i32 error, ptl_device *dev, u32 length);
void on_close(ptl_device *dev);

const ptl_device_callbacks k_pipe_table = {on_connected, on_send,       on_recv,
                                           on_recv_data, on_recv_extra, on_close};

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

p2p_pipe *pipe_of(ptl_device *dev) {
    return static_cast<p2p_pipe *>(dev->user);
}

peer_resource *res_of(p2p_pipe *p) {
    resource *r = p->header.resource;
    return r && r->type == RESOURCE_TYPE_PEER ? reinterpret_cast<peer_resource *>(r) : nullptr;
}

void set_state(p2p_pipe *p, u32 state) {
    if (p->header.state != state && (state == 1 || state == 3 || state == 4))
        p->header.start_tick = now_ms();
    if (state == STATE_DOWNLOADING) p->header.last_data_tick = (i32)now_ms();
    p->header.state = state;
}

void cancel_timer(u32 *id) {
    if (*id) kx_timer_cancel(*id);
    *id = 0;
}

void fail(p2p_pipe *p, i32 error) {
    // The first error wins. Nothing is freed here, because callers still on the stack go on using
    // the pipe; it stays until p2p_pipe_close. The retry timer may still fire and then sees the
    // closed state.
    if (p->header.state == STATE_CLOSED) return;
    p->header.state = STATE_CLOSED;
    if (p->header.resource) resource_set_last_error(p->header.resource, error);
    if (p->io) cancel_timer(&p->io->keepalive_timer);
}

u64 file_size_of(p2p_pipe *p) {
    u64 size = dm_interface_get_file_size(&p->header);
    if (size == 0 && res_of(p)) size = res_of(p)->file_size;
    return size;
}

void free_block(p2p_pipe *p) {
    p2p_pipe_io *io = p->io;
    if (io->block_buf) dm_interface_free_buffer(&p->header, &io->block_buf, io->block_buf_size);
    io->block_buf = nullptr;
    io->block_buf_size = io->block_received = io->block_len = 0;
}

// Gives the block buffer back now, or when the data receive into it returns.
void release_block(p2p_pipe *p) {
    // The device writes into the block while data_out is set, so freeing it then would leave the
    // device writing to memory already given back. take_data frees it when it finds drop_block
    // set.
    if (p->io->data_out && p->io->data_target == TARGET_BLOCK)
        p->io->drop_block = 1;
    else
        free_block(p);
}

// Reached once per pipe, from finish_close or on_close. The block goes back before pipe_uninit,
// because the data manager call is made through the header.
void free_pipe(p2p_pipe *p) {
    p2p_pipe_io *io = p->io;
    if (io) {
        cancel_timer(&io->retry_timer);
        cancel_timer(&io->keepalive_timer);
        free_block(p);
        p2p_send_queue_clear(&io->queue);
        if (io->hdr) kx_free(io->hdr);
        if (io->discard) kx_free(io->discard);
        delete io;
    }
    if (p->device) ptl_device_destroy(p->device);
    ptl_ref_drop(p->ref);
    pipe_uninit(&p->header);
    delete p;
    g_live--;
}

// The second half of p2p_pipe_close: the device goes, and the pipe with it
// now or when the device's close completes.
void finish_close(p2p_pipe *p) {
    // With the close pending, on_close runs later, sees closed set and frees the pipe; freeing it
    // here as well would free it twice.
    if (ptl_device_close(p->device) == P2P_ERR_CLOSE_PENDING) return;
    free_pipe(p);
}

// ---- sending ----

i32 send_now(p2p_pipe *p, send_item it) {
    p->io->inflight = it;
    p->io->sending = 1;
    i32 rc = ptl_device_send(p->device, it.buf, it.len);
    if (rc != 0) {
        p->io->sending = 0;
        p->io->inflight = {nullptr, 0};
    }
    return rc;
}

// Sends or queues a built packet; the packet is the pipe's (or freed) after.
i32 send_packet(p2p_pipe *p, u8 command, u8 *buf, u32 len) {
    if (!p->io->sending) return send_now(p, {buf, len});
    return p2p_send_queue_push(&p->io->queue, command, buf, len);
}

typedef i32 (*simple_builder)(u8 **, u32 *, ptl_device *);

// command only labels the packet in the queue; the builder writes its own into the bytes, so the
// two must agree.
i32 send_simple(p2p_pipe *p, u8 command, simple_builder build) {
    u8 *buf = nullptr;
    u32 len = 0;
    i32 rc = build(&buf, &len, p->device);
    return rc != 0 ? rc : send_packet(p, command, buf, len);
}

i32 send_reply(p2p_pipe *p, u8 code) {
    u8 *buf = nullptr;
    u32 len = 0;
    i32 rc = p2p_build_handshake_reply(&buf, &len, p->device, code);
    return rc != 0 ? rc : send_packet(p, P2P_CMD_HANDSHAKE_REPLY, buf, len);
}

void on_send(i32 error, ptl_device *dev, u32) {
    p2p_pipe *p = pipe_of(dev);
    p->io->sending = 0;
    p->io->inflight = {nullptr, 0}; // the device freed it
    if (error != 0) {
        fail(p, error);
        return;
    }
    if (p->header.state == STATE_CLOSED) return;
    p2p_send_item next;
    if (!p2p_send_queue_pop(&p->io->queue, &next)) return;
    i32 rc = send_now(p, {next.buf, next.len});
    if (rc != 0) fail(p, rc);
}

// ---- timers ----

i32 on_timer(kx_dev_op *op, i32, i16, u32, u32);

i32 start_timer(p2p_pipe *p, u32 which) {
    u32 *slot = which == TIMER_RETRY ? &p->io->retry_timer : &p->io->keepalive_timer;
    // The retry fires once and its handler clears the slot; the keep-alive repeats, so its id
    // stays in place for cancel_timer. The timer kind comes back to on_timer as op->device.
    i16 repeats = which == TIMER_RETRY ? 1 : -1;
    u32 ms = which == TIMER_RETRY ? P2P_BUFFER_RETRY_MS : P2P_KEEPALIVE_MS;
    i32 rc = kx_timer_start(on_timer, repeats, ms, which, p->ref, slot);
    if (rc != 0) *slot = 0;
    return rc;
}

// ---- receiving ----

i32 read_header(p2p_pipe *p) {
    // A new packet starts at 0 and asks for the 9 header bytes alone, since where the rest goes
    // depends on the command.
    p->io->hdr_received = 0;
    return ptl_device_recv(p->device, p->io->hdr, P2P_HEADER_SIZE);
}

void next_header(p2p_pipe *p) {
    if (p->header.state == STATE_CLOSED) return;
    i32 rc = read_header(p);
    if (rc != 0) fail(p, rc);
}

i32 begin_stream(p2p_pipe *p) {
    p2p_pipe_io *io = p->io;
    if (!io->hdr) {
        void *b = nullptr;
        if (kx_malloc(HEADER_BUFFER, &b) != 0 || !b) return -1;
        io->hdr = static_cast<u8 *>(b);
        io->hdr_cap = HEADER_BUFFER;
    }
    return read_header(p);
}

i32 pump(p2p_pipe *p);

// The 107's data goes into the block of the unit asked for, or is thrown away.
i32 receive_data(p2p_pipe *p, u32 target) {
    p2p_pipe_io *io = p->io;
    u8 *into;
    if (target == TARGET_DISCARD) {
        if (!io->discard) {
            void *b = nullptr;
            if (kx_malloc(P2P_MAX_PACKET, &b) != 0 || !b) return OUT_OF_MEMORY;
            io->discard = static_cast<u8 *>(b);
        }
        into = io->discard;
    } else {
        into = static_cast<u8 *>(io->block_buf) + io->block_received;
    }
    // Set before the receive goes out, as release_block and p2p_pipe_close decide by these two
    // whether the block may be freed.
    io->data_target = target;
    io->data_out = 1;
    i32 rc = ptl_device_recv_data(p->device, into, io->data_len);
    if (rc != 0) io->data_out = 0;
    return rc;
}

// Steps 1 to 3 of taking a valid 107's data: the block buffer, room checks, the receive.
i32 start_block(p2p_pipe *p) {
    p2p_pipe_io *io = p->io;
    // A unit can arrive in several 107s: the first one gets the buffer, the later ones append to
    // it.
    if (!io->block_buf) {
        range unit{p->header.current.index, 1};
        u64 len = range_byte_length(&unit, file_size_of(p));
        if (len == 0 || len > 0xFFFFFFFFull) return -1;
        void *buf = nullptr;
        u32 size = (u32)len;
        i32 rc = dm_interface_get_buffer(&p->header, &buf, &size);
        // These two results are not failures. No receive is started, so the stream stands still
        // with this 107's data unread, until the retry timer calls start_block again with the
        // data_len kept in io.
        if (rc == OUT_OF_MEMORY || rc == 6146) {
            pipe_set_waiting_buffer(&p->header, 1);
            if (!io->retry_timer) start_timer(p, TIMER_RETRY);
            return 0;
        }
        if (rc != 0) return rc;
        io->block_buf = buf;
        io->block_buf_size = size;
        io->block_len = (u32)len;
        io->block_received = 0;
    }
    // Both limits count: the unit's own bytes and the buffer really handed out. With block_len
    // 16384 and 8192 received, a 107 of 8193 bytes is refused.
    if ((u64)io->block_len - io->block_received < io->data_len) return -1;
    if ((u64)io->block_buf_size - io->block_received < io->data_len) return -1;
    return receive_data(p, TARGET_BLOCK);
}

i32 handle_data_header(p2p_pipe *p, const p2p_header &h) {
    p2p_pipe_io *io = p->io;
    p2p_data_header d;
    if (p2p_parse_data_header(io->hdr, io->hdr_received, &d) != 0) return -1;
    if (d.result != 0) return P2P_ERR_DATA_RESULT;
    if (d.data_len == 0 || d.data_len > P2P_MAX_PACKET) return -1;
    // The data and its trailer must lie inside the packet the header announced.
    u64 whole = (u64)h.length + 8;
    // At version 58 with 8192 data bytes this is 22 + 8192 + 25 = 8239, so the length field must
    // be at least 8231. Otherwise the data receive would run into the next packet.
    if ((u64)d.data_at + d.data_len + (d.has_trailer ? (u64)P2P_EXT_BLOCK_SIZE : 0) > whole)
        return -1;
    io->data_len = d.data_len;
    bool valid = !p->cancel_pending && p->request_count > 0 && p->header.current.num > 0;
    // From 54 on the offset must be the next byte missing in the current unit. Older senders give
    // none, so their data is taken as that next piece.
    if (valid && h.version >= 54)
        valid = d.offset == range_unit_to_byte(p->header.current.index) + (u64)io->block_received;
    io->block_valid = valid ? 1 : 0;
    // Unwanted data still has to be read, or its bytes would be taken for the next header.
    if (!valid) return receive_data(p, TARGET_DISCARD);
    return start_block(p);
}

i32 on_ranges(p2p_pipe *p) {
    p2p_ranges r;
    i32 rc = p2p_parse_ranges(p->io->hdr, p->io->hdr_received, &r);
    if (rc != 0) return rc;
    u64 size = file_size_of(p);
    // Each 103 replaces the former list. r.count is the peer's number; a count beyond the entries
    // present ends in an error from p2p_ranges_next.
    pipe_clear_available_ranges(&p->header);
    for (u32 i = 0; i < r.count; ++i) {
        u64 start = 0, len = 0;
        rc = p2p_ranges_next(&r, &start, &len);
        if (rc != 0) return rc;
        // An entry past the file or whose end wraps is cut to the file.
        if (len == 0 || start >= size) continue;
        range units;
        range_from_bytes_inner(&units, start, len, size);
        if (units.num > 0) pipe_add_available_range(&p->header, &units);
    }
    pipe_trim_assigned_ranges(&p->header);
    // For peers before 58 the ranges themselves start the download, with no unchoke needed. Later
    // peers have to send a 114 first, and here only a downloading pipe with nothing in flight is
    // pumped.
    if (p->peer_version < 58) {
        p->unchoked = 1;
        set_state(p, STATE_DOWNLOADING);
        if (pipe_available_range_count(&p->header) > 0) return pump(p);
        return 0;
    }
    if (p->header.state == STATE_DOWNLOADING && p->header.current.num == 0) return pump(p);
    return 0;
}

i32 on_command(p2p_pipe *p, const p2p_header &h) {
    p2p_pipe_io *io = p->io;
    switch (h.command) {
    case P2P_CMD_HANDSHAKE:
        return send_reply(p, P2P_REPLY_ESTABLISHED);
    case P2P_CMD_HANDSHAKE_REPLY: {
        p2p_handshake_reply r;
        i32 rc = p2p_parse_handshake_reply(io->hdr, io->hdr_received, &r);
        if (rc != 0) return rc;
        if (r.code == P2P_REPLY_BUSY) return P2P_ERR_BUSY;
        if (r.code != 0) return P2P_ERR_REFUSED;
        p->peer_public = r.public_flag;
        // Only the side that opened the connection sends keep-alives, and the test of the timer id
        // keeps a second reply from starting another timer.
        if (!p->passive && !io->keepalive_timer) start_timer(p, TIMER_KEEPALIVE);
        peer_resource *res = res_of(p);
        i32 (*has)(const u8 *) = g_content_check ? g_content_check : tm_has_task_with_gcid;
        if (!res || !has(res->cid)) return -1;
        return send_simple(p, P2P_CMD_ASK_RANGES, p2p_build_ask_ranges);
    }
    case P2P_CMD_ASK_RANGES:
        return send_simple(p, P2P_CMD_RANGES, p2p_build_ranges);
    case P2P_CMD_RANGES:
        return on_ranges(p);
    case P2P_CMD_DATA:
        return handle_data_header(p, h);
    case P2P_CMD_CANCEL:
        return send_simple(p, P2P_CMD_CANCEL_REPLY, p2p_build_cancel_reply);
    case P2P_CMD_CANCEL_REPLY:
        // No data receive is out while a header is handled, so the block can go at once.
        // cancel_pending must be cleared before pump, which does nothing while it is set.
        free_block(p);
        p->cancel_pending = 0;
        io->block_valid = 1;
        return pump(p);
    case P2P_CMD_REFUSAL:
        return P2P_ERR_PEER_REFUSAL;
    case P2P_CMD_CHOKE:
        // The choke drops every request in flight and the partly filled block. In state CONNECTED
        // pump sends nothing until the state is DOWNLOADING again.
        set_state(p, STATE_CONNECTED);
        pipe_clear_current_range(&p->header);
        p->request_count = 0;
        free_block(p);
        return 0;
    case P2P_CMD_UNCHOKE:
        p->unchoked = 1;
        set_state(p, STATE_DOWNLOADING);
        if (pipe_available_range_count(&p->header) > 0) return pump(p);
        return 0;
    case P2P_CMD_QUERY:
        return send_simple(p, P2P_CMD_QUERY_REPLY, p2p_build_reply_116);
    default:
        return 0; // 105, 106, 116 and the unknown
    }
}

void on_recv(i32 error, ptl_device *dev, u32 n) {
    p2p_pipe *p = pipe_of(dev);
    if (p->header.state == STATE_CLOSED) return;
    if (error != 0) {
        fail(p, error);
        return;
    }
    p2p_pipe_io *io = p->io;
    // Called again for each part of a packet: 9 bytes first, then the rest, with hdr_received as
    // the progress. The first part must be complete, or p2p_read_header's error fails the pipe.
    io->hdr_received += n;
    p2p_header h;
    if (p2p_read_header(io->hdr, io->hdr_received, &h) != 0) {
        fail(p, -1);
        return;
    }
    p->peer_version = h.version;
    // Lengths are judged in 64 bits: length + 8 wraps in 32.
    if (!p2p_header_sane(&h, P2P_MIN_VERSION)) {
        fail(p, -1);
        return;
    }
    u64 whole = (u64)h.length + 8;
    if (io->hdr_received == whole) {
        // A 107 that is complete here has no data behind its fields, and handle_data_header
        // refuses it.
        i32 rc = on_command(p, h);
        if (p->header.state == STATE_CLOSED) return;
        if (rc != 0) {
            fail(p, rc);
            return;
        }
        // A 107 went on to its data; everything else reads the next header.
        if (h.command != P2P_CMD_DATA) next_header(p);
        return;
    }
    if (whole < io->hdr_received) {
        fail(p, -1);
        return;
    }
    i32 rc = 0;
    // A 107 is read in steps so that its data can go to the block and not through hdr: first the
    // result byte, then from version 54 the 12 bytes of offset and length, 22 bytes in all with
    // the header. The data receive that follows ends in on_recv_data.
    if (h.command == P2P_CMD_DATA) {
        if (io->hdr_received == P2P_HEADER_SIZE) {
            rc = ptl_device_recv(dev, io->hdr + io->hdr_received, 1);
        } else if (io->hdr[P2P_HEADER_SIZE] != 0) {
            rc = P2P_ERR_DATA_RESULT;
        } else if (h.version >= 54 && io->hdr_received == P2P_HEADER_SIZE + 1) {
            if (whole < P2P_HEADER_SIZE + 13)
                rc = -1;
            else
                rc = ptl_device_recv(dev, io->hdr + io->hdr_received, 12);
        } else {
            rc = handle_data_header(p, h);
        }
        if (rc != 0) fail(p, rc);
        return;
    }
    u32 missing = (u32)(whole - io->hdr_received);
    // A handshake reply of 80 bytes fits the first 256. A longer packet moves what has arrived
    // into a buffer of its full size, at most 65536 after p2p_header_sane, and that buffer is
    // kept.
    if (io->hdr_received + missing > io->hdr_cap) {
        void *b = nullptr;
        if (kx_malloc((u32)whole, &b) != 0 || !b) {
            fail(p, OUT_OF_MEMORY);
            return;
        }
        std::memcpy(b, io->hdr, io->hdr_received);
        kx_free(io->hdr);
        io->hdr = static_cast<u8 *>(b);
        io->hdr_cap = (u32)whole;
    }
    rc = ptl_device_recv(dev, io->hdr + io->hdr_received, missing);
    if (rc != 0) fail(p, rc);
}

void after_data(p2p_pipe *p) {
    if (p->header.state == STATE_CLOSED) return;
    if (p->peer_version >= 58) {
        // From 58 on, 25 trailer bytes follow the data and must be read off before the next
        // header. hdr is free for them, since this packet's fields have been used.
        i32 rc = ptl_device_recv_extra(p->device, p->io->hdr, P2P_EXT_BLOCK_SIZE);
        if (rc != 0) fail(p, rc);
        return;
    }
    next_header(p);
}

void take_data(p2p_pipe *p, i32 error, u32 n) {
    p2p_pipe_io *io = p->io;
    // The device is done with the buffer, so a postponed release can happen now, even when the
    // pipe is closed or the receive failed. The bytes then count as discarded.
    io->data_out = 0;
    if (io->drop_block) {
        io->drop_block = 0;
        free_block(p);
        io->data_target = TARGET_DISCARD;
    }
    if (p->header.state == STATE_CLOSED) return;
    if (error != 0) {
        fail(p, error);
        return;
    }
    kx_speed_meter_add(&io->meter, n);
    if (io->data_target == TARGET_BLOCK) {
        p->header.last_data_tick = (i32)now_ms();
        io->block_received += n;
        if (io->block_received >= io->block_len) {
            range unit{p->header.current.index, 1};
            // The pipe forgets the buffer whatever the result, so free_block cannot give it back a
            // second time.
            i32 rc = dm_interface_put_data(&p->header, &unit, &io->block_buf, io->block_len,
                                           io->block_buf_size, p->header.resource);
            io->block_buf = nullptr;
            io->block_buf_size = io->block_received = io->block_len = 0;
            // in_delivery keeps the pipe's memory alive up to the end of on_recv_data, which
            // completes the close, but no further request or receive may start.
            if (p->closed) return; // the task let go of this pipe meanwhile
            if (rc != 0) {
                fail(p, rc);
                return;
            }
            // The oldest request is done. With requests 40, 41, 42 and current range {40, 3}, they
            // become 41, 42 and {41, 2}, and pump may then ask for more.
            if (p->request_count > 0) {
                std::memmove(p->requests, p->requests + 1, (p->request_count - 1) * sizeof(u32));
                p->request_count--;
            }
            range c = p->header.current;
            c.index++;
            c.num--;
            pipe_set_current_range(&p->header, &c);
            rc = pump(p);
            if (rc != 0) {
                fail(p, rc);
                return;
            }
        }
    }
    io->data_target = TARGET_NONE;
    after_data(p);
}

void on_recv_data(i32 error, ptl_device *dev, u32 n) {
    p2p_pipe *p = pipe_of(dev);
    p->in_delivery++;
    take_data(p, error, n);
    // finish_close may free the pipe, so this is the last use of p.
    if (--p->in_delivery == 0 && p->close_deferred) finish_close(p);
}

void on_recv_extra(i32 error, ptl_device *dev, u32) {
    p2p_pipe *p = pipe_of(dev);
    if (p->header.state == STATE_CLOSED) return;
    if (error != 0) {
        fail(p, error);
        return;
    }
    next_header(p);
}

// ---- the request pump ----

i32 pump(p2p_pipe *p) {
    if (p->cancel_pending || p->header.state != STATE_DOWNLOADING) return 0;
    range r;
    pipe_get_first_assigned_range(&p->header, &r);
    if (r.num == 0) return dm_interface_notify_range_done(&p->header);
    // The units in flight. With {10, 2} here, work starting at 12 extends it, while work at 20 has
    // to wait, because arriving data is matched against one unbroken range.
    range c = p->header.current;
    // New work that does not follow what is in flight waits for it to end.
    if (p->request_count > 0 && (u64)r.index != (u64)c.index + c.num) return 0;
    if (c.num == 0) c = range{r.index, 0};
    u64 size = file_size_of(p);
    // Tops the requests up to the limit. The current range is stored after each send, so it
    // matches what was asked even if a later send fails.
    while (p->request_count < P2P_MAX_REQUESTS && r.num > 0) {
        range unit{r.index, 1};
        u64 len = range_byte_length(&unit, size);
        if (len == 0) break; // past the file: nothing to ask
        u8 *buf = nullptr;
        u32 blen = 0;
        i32 rc = p2p_build_request(&buf, &blen, p->device, range_unit_to_byte(r.index), len);
        if (rc == 0) rc = send_packet(p, P2P_CMD_REQUEST, buf, blen);
        if (rc != 0) return rc;
        p->requests[p->request_count++] = r.index;
        c.num++;
        pipe_set_current_range(&p->header, &c);
        r.index++;
        r.num--;
    }
    // c also holds the units asked for earlier and still in flight; taking it off the assigned
    // ranges keeps them from being asked for twice.
    pipe_remove_assigned_range(&p->header, &c);
    return 0;
}

i32 on_timer(kx_dev_op *op, i32, i16, u32, u32) {
    auto *p = static_cast<p2p_pipe *>(ptl_ref_get(op->user));
    if (!p || p->closed) return 0;
    if (op->device == TIMER_KEEPALIVE) {
        if (p->header.state == STATE_CLOSED) return 0;
        i32 rc = send_simple(p, P2P_CMD_KEEPALIVE, p2p_build_keepalive);
        if (rc != 0) fail(p, rc);
        return 0;
    }
    // The timer has fired, so its id is cleared first; start_block starts a new one only when it
    // is 0.
    p->io->retry_timer = 0;
    if (p->header.state == STATE_CLOSED || !p->header.owner) return 0;
    i32 rc;
    if (p->cancel_pending) {
        // Cancelled while waiting: the data that waited is no longer wanted.
        pipe_set_waiting_buffer(&p->header, 0);
        rc = receive_data(p, TARGET_DISCARD);
    } else {
        rc = start_block(p);
        // start_block also returns 0 when it still has no buffer, so the block itself shows
        // whether the wait is over.
        if (rc == 0 && p->io->block_buf) pipe_set_waiting_buffer(&p->header, 0);
    }
    if (rc != 0) fail(p, rc);
    return 0;
}

// ---- connecting ----

void on_connected(i32 error, ptl_device *dev) {
    p2p_pipe *p = pipe_of(dev);
    // A peer TCP cannot reach may still answer on its UDP port; the device
    // reports again when that connection is made or given up.
    peer_resource *peer = res_of(p);
    if (error == PTL_ERR_TCP_CONNECT && peer && p->header.state != STATE_CLOSED &&
        ptl_device_fall_back_to_udt(dev, peer->peer_id, peer->ip, peer->udp_port) == 0)
        return;
    if (p->header.state == STATE_CLOSED) return;
    i32 rc = error;
    if (rc == 0) {
        set_state(p, STATE_CONNECTED);
        peer_resource *res = res_of(p);
        if (!res) rc = -1;
        u8 *buf = nullptr;
        u32 len = 0;
        if (rc == 0)
            rc = p2p_build_handshake(&buf, &len, p->device, p->sequence_id, res->cid,
                                     res->file_size);
        // The handshake goes before the first read: through the gateway's
        // tunnel a read with nothing sent would go out as a GET first.
        if (rc == 0) rc = send_packet(p, P2P_CMD_HANDSHAKE, buf, len);
        if (rc == 0) rc = begin_stream(p);
    }
    if (rc != 0) fail(p, rc);
}

void on_close(ptl_device *dev) {
    p2p_pipe *p = pipe_of(dev);
    if (p->closed) {
        free_pipe(p);
        return;
    }
    // The transport went on its own: the pipe is done.
    fail(p, P2P_ERR_CONNECT);
}

} // namespace

// ---- module ----

i32 p2p_pipe_module_init() {
    ptl_tcp_set_accept_handler(p2p_pipe_on_passive_connect);
    dm_interface_register_change_range(
        PIPE_TYPE_PEER, [](data_pipe *pipe, const range *r, u32 flag) {
            return p2p_pipe_change_range(reinterpret_cast<p2p_pipe *>(pipe), r, flag);
        });
    return 0;
}

void p2p_pipe_module_uninit() {
    ptl_tcp_set_accept_handler(nullptr);
}

void p2p_pipe_set_content_check(i32 (*fn)(const u8 gcid[20])) {
    g_content_check = fn;
}

u32 p2p_pipe_live_count() {
    return g_live;
}

i32 p2p_pipe_create(void *owner, peer_resource *res, p2p_pipe **out, void *accepted_device) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    auto *p = new (std::nothrow) p2p_pipe();
    if (!p) return OUT_OF_MEMORY;
    p->io = new (std::nothrow) p2p_pipe_io();
    if (!p->io) {
        delete p;
        return OUT_OF_MEMORY;
    }
    if (accepted_device) {
        // An accepted device is taken over as it is, with its user and callbacks pointed at this
        // pipe. Both allocations are behind it, so when create fails the device is still the
        // caller's.
        p->device = static_cast<ptl_device *>(accepted_device);
        p->device->user = p;
        p->device->callbacks = &k_pipe_table;
        p->passive = 1;
    } else {
        i32 rc = ptl_device_create(&p->device, p, &k_pipe_table);
        if (rc != 0) {
            delete p->io;
            delete p;
            return rc;
        }
    }
    pipe_init(&p->header, PIPE_TYPE_PEER, res ? &res->header : nullptr, owner);
    p->io->block_valid = 1;
    kx_speed_meter_init(&p->io->meter);
    p->sequence_id = (u32)kx_rand() | 0x80000000u;
    p->ref = ptl_ref_add(p);
    g_live++;
    *out = p;
    return 0;
}

i32 p2p_pipe_open(p2p_pipe *p) {
    if (!p) return INVALID_ARGUMENT;
    peer_resource *res = res_of(p);
    if (!res) return INVALID_ARGUMENT;
    set_state(p, STATE_CONNECTING);
    return ptl_device_connect(p->device, res->capability, res->cid, res->file_size, res->peer_id,
                              res->ip, res->tcp_port, res->udp_port);
}

i32 p2p_pipe_start_passive(p2p_pipe *p, u32 flag) {
    set_state(p, STATE_CONNECTED);
    // The peer's handshake was read before the pipe existed, so the answer goes first and
    // begin_stream reads from the packet after it.
    i32 rc = send_reply(p, P2P_REPLY_ACCEPT);
    if (rc == 0 && flag == 1) rc = send_simple(p, P2P_CMD_ASK_RANGES, p2p_build_ask_ranges);
    if (rc == 0) rc = begin_stream(p);
    if (rc != 0) fail(p, rc);
    return rc;
}

i32 p2p_pipe_close(p2p_pipe *p) {
    if (!p) return INVALID_ARGUMENT;
    p->header.resource = nullptr;
    p->header.owner = nullptr;
    if (p->header.state != STATE_CLOSED) p->header.state = STATE_CLOSED;
    cancel_timer(&p->io->retry_timer);
    cancel_timer(&p->io->keepalive_timer);
    // A block the device is still writing into stays until free_pipe.
    if (!(p->io->data_out && p->io->data_target == TARGET_BLOCK)) free_block(p);
    p->header.dm = nullptr;
    p->closed = 1;
    // take_data is still on the stack, and on_recv_data finishes the close. For the caller the
    // pipe is gone in either case.
    if (p->in_delivery) {
        p->close_deferred = 1;
        return 0;
    }
    finish_close(p);
    return 0;
}

i32 p2p_pipe_change_range(p2p_pipe *p, const range *r, u32 flag) {
    if (!p || !r || p->header.state != STATE_DOWNLOADING) return 0;
    // The new range replaces what was assigned, and an empty one just clears it. During a cancel
    // it only waits here: the pump after the 109 picks it up.
    pipe_clear_assigned_ranges(&p->header);
    if (r->num > 0) pipe_add_assigned_range(&p->header, r);
    if (p->cancel_pending) return 0;
    if (flag == 1) {
        i32 rc = send_simple(p, P2P_CMD_CANCEL, p2p_build_cancel);
        // Requests and the current range are dropped at once, without waiting for the peer's
        // answer; cancel_pending makes handle_data_header discard what still arrives.
        p->request_count = 0;
        p->cancel_pending = 1;
        pipe_clear_current_range(&p->header);
        release_block(p);
        p->io->block_received = 0;
        p->io->block_valid = 0;
        if (rc != 0) fail(p, rc);
        return rc;
    }
    i32 rc = pump(p);
    if (rc != 0) fail(p, rc);
    return rc;
}

void p2p_pipe_update_speed(p2p_pipe *p) {
    if (!p) return;
    u32 rate = 0;
    kx_speed_meter_get(&p->io->meter, &rate);
    p->header.speed = rate;
}

u32 p2p_pipe_is_unchoked(p2p_pipe *p) {
    return p ? p->unchoked : 0;
}

data_pipe *p2p_pipe_header(p2p_pipe *p) {
    return p ? &p->header : nullptr;
}

ptl_device *p2p_pipe_device(p2p_pipe *p) {
    return p ? p->device : nullptr;
}

u32 p2p_pipe_outstanding(p2p_pipe *p) {
    return p ? p->request_count : 0;
}

u32 p2p_pipe_cancel_pending(p2p_pipe *p) {
    return p ? p->cancel_pending : 0;
}

// ---- connections peers open to us ----

i32 p2p_pipe_on_passive_connect(ptl_accept_record *record, const u8 *packet, u32 length) {
    p2p_handshake hs;
    i32 rc = p2p_parse_handshake(packet, length, &hs);
    if (rc != 0) return rc;
    // record->device is cleared only once a pipe has taken it; on the returns before that, with 0
    // or an error, it stays in the record.
    if (!tm_has_task_with_gcid(hs.cid)) return 0;
    u32 index = 0;
    auto *cm = static_cast<connect_manager *>(tm_find_task_by_gcid(hs.cid, &index));
    // Only a running task of this very file takes the peer.
    task *t = cm ? cm->owner_task : nullptr;
    if (!t || t->state != TASK_STATE_RUNNING || t->file_size != hs.file_size) return 0;
    peer_resource *res = nullptr;
    // The size is passed as two halves: 5 GiB becomes low 0x40000000 and high 1.
    rc = peer_resource_create(&res, hs.peer_id, hs.cid, (u32)hs.file_size,
                              (u32)(hs.file_size >> 32), 0, 0, 0, 0, 0, 4);
    if (rc != 0) return rc;
    res->header.use_state = 0;
    p2p_pipe *p = nullptr;
    rc = p2p_pipe_create(nullptr, nullptr, &p, record->device);
    if (rc != 0) {
        peer_resource_destroy(&res);
        return rc;
    }
    // The pipe holds the device from here, so if the connect manager refuses, p2p_pipe_close
    // disposes of it.
    record->device = nullptr;
    if (cm_add_passive_peer_pipe(cm, (i32)index, res, p) != 0) {
        p2p_pipe_close(p);
        peer_resource_destroy(&res);
        return 0;
    }
    p->header.owner = cm;
    p2p_pipe_start_passive(p, 1);
    return 0;
}
