// The API's calling scheme, shared by the files that hold its functions.
#pragma once

#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_thread.h"

// -1 before ovk_init, then the task-manager thread's last error, else 0.
i32 ovk_api_gate();
// The synchronous call; a call refused because the thread is not running
// answers as the gate would.
i32 ovk_api_call(ovk_call_handler handler, ovk_call *c);
// Task-manager thread: a handler's last act (result written, caller woken).
i32 ovk_api_finish(void *c, i32 result);
