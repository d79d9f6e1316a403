// The file reactor: three worker threads that perform the engine thread's
// file operations (open 520, read 521, write 522, close 523, data sync 524).
// Worker 1 serves the opens that bring a file to an expected size, which may
// take many 1 MB growth steps, and the hashing reads (kx_device.h), which keep
// a processor busy; worker 2 serves the data syncs, which wait for the
// device; worker 0 serves everything else. So reads and writes never wait
// behind a growing file, a hash or a sync, and a hash never behind a sync.
// (A sync covers the writes completed before it was posted; the file manager
// posts it only once they are done.)
//
// A disk call may hang longer than the stop waits for its worker; the stop
// then abandons the worker and the engine frees its messages. So a worker
// touches a message only under its queue's lock while the stop has not
// abandoned it: it performs each operation on its own copies (the record, the
// path, the data to write, the room to read into) and puts the results back,
// and hands the message back, under that lock. An abandoned worker closes what
// its open made and ends without touching the message.
//
// A read or write whose buffer is lent (kx_dev_rw_param in kx_device.h) is
// not copied: the worker takes the block over under the lock, works in it and
// hands it back with the completion; an abandoned worker frees the block
// itself. A gathered write's pieces are read in place, outside the lock: their
// poster keeps them alive even past a stop that abandons the worker.
#pragma once

#include "base/kx_device.h"
#include "base/kx_msg.h"
#include "base/kx_thread.h"
#include "base/kx_types.h"

enum : u32 { KX_FILE_WORKER_STACK = 0x20000, KX_FILE_WORKERS = 3 };

// Engine thread (start-up and teardown). init starts the threads and hands
// back their completion notices, worker i's in notices[i].
i32 kx_file_reactor_init(kx_handle notices[KX_FILE_WORKERS]);
i32 kx_file_reactor_uninit();
bool kx_file_reactor_running();

// Engine thread: to the worker that serves the operation (above).
i32 kx_file_reactor_submit(kx_msg *m);
// Engine thread: a sized open not yet taken comes back without being
// performed; any other operation is still performed and handed back.
i32 kx_file_reactor_cancel(kx_msg *m, u8 new_state);
// Engine thread: a finished operation, worker 1's before worker 0's, or null.
i32 kx_file_reactor_take(kx_msg **m);

// Test seams. The hook runs on a file worker before each disk call (it may
// block there) and after it (after = true); null removes it. The stop waits for each worker at most
// stop_wait_ms before it abandons it; 0 restores the default (10 s).
typedef void (*kx_file_worker_hook)(u16 code, bool after);
void kx_file_worker_set_hook(kx_file_worker_hook hook);
void kx_file_reactor_set_stop_wait(u32 stop_wait_ms);
