// Received data waiting in memory until the file info writes it: range_buffer
// records kept sorted by position, with the lists of received and of
// still-buffered ranges. Engine thread only; no lock.
//
// Ownership: a range_buffer owns its data buffer (from the shared data
// buffers). A receiver owns the records in its `buffers` list.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/range.h"

struct range_buffer {
    struct range range;
    u32 data_len;    // bytes of data
    u32 buffer_size; // bytes the buffer holds
    void *buffer;
};

struct data_receiver {
    u32 reserved;
    range_list received;
    range_list buffered; // received and still in memory
    kx_list buffers;     // range_buffer*, ascending by range index
};

// Reads "data_receiver.max_flush_unit_num" and
// "data_receiver.min_alloc_range_data_buffer_num" and makes the record pool.
i32 data_receiver_module_init();
i32 data_receiver_module_uninit();
u32 data_receiver_max_flush_unit_num();

i32 data_receiver_alloc_range_buffer(range_buffer **out);
void data_receiver_free_range_buffer(range_buffer *rb);

void data_receiver_init(data_receiver *recv);
void data_receiver_uninit(data_receiver *recv);
// Takes over buffer on success. 1025 without a record (nothing changes then).
i32 data_receiver_put(data_receiver *recv, const range *r, void *buffer, u32 data_len,
                      u32 buffer_size);
i32 data_receiver_discard(data_receiver *recv, const range *r);
i32 data_receiver_take_all(data_receiver *recv, kx_list *out);
i32 data_receiver_unreceive(data_receiver *recv, const range *r);
i32 data_receiver_keep_received(data_receiver *recv);
u32 data_receiver_is_received(const data_receiver *recv, const range *r);
i32 data_receiver_find(data_receiver *recv, const range *r, kx_list *out);

// Helpers on kx_lists of range_buffer records.
void data_receiver_init_buffer_list(kx_list *list);
i32 data_receiver_insert_range_buffer(kx_list *list, range_buffer *rb);
i32 data_receiver_merge_buffer_list(kx_list *list, kx_list *other);
void data_receiver_clear_buffer_list(kx_list *list);
void data_receiver_free_buffer_list(kx_list *list);
void data_receiver_free_buffer(range_buffer *rb);
i32 data_receiver_add_list_ranges(range_list *ranges, const kx_list *list);
i32 data_receiver_remove_list_ranges(range_list *ranges, const kx_list *list);
