// The task manager's engine lifecycle: starting the download engine once the
// data connection is up, stopping and restarting it, and pushing the settings
// to it. Every function runs on the task-manager thread.
//
// Not built yet: the engine's API does not exist. Until it does, the engine is
// never running, a start answers -1 and sets nothing, and the engine's error
// state reads 0 (taskmgr/ovk_engine_pending.cpp). The control loop
// (taskmgr/ovk_ctl.cpp) already calls these at the places where the engine
// takes part.
#pragma once

#include "base/kx_types.h"

// 1 while the engine has been started and not stopped, else 0.
i32 ovk_engine_running();
// Starts the engine when the connection is up (else dials and leaves the
// start to the tick); 0 or the error.
i32 ovk_start_engine();
// Stops a running engine.
void ovk_stop_engine();
// A restart of the engine with the previously running tasks; OV_RESTART_CRASH
// within 1000 ms of the last one.
i32 ovk_restart_engine();
// Passes the stored settings to the running engine.
i32 ovk_push_settings_to_engine();
// The engine's error state (0 when none, or while the engine is not running).
i32 ovk_engine_error_state();
// Passes one changed setting to a running engine (0 while it is not running).
i32 ovk_engine_set_encoding_mode(i32 mode);
i32 ovk_engine_set_max_tasks(u32 n);
i32 ovk_engine_set_speed_limit(i32 download_kb, i32 upload_kb);
