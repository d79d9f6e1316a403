// The engine lifecycle while the engine's API is not built: the engine never
// runs and a start fails with -1. Replaced whole by the engine layer.
#include "taskmgr/ovk_engine.h"

i32 ovk_engine_running() {
    return 0;
}

i32 ovk_start_engine() {
    return -1;
}

void ovk_stop_engine() {}

i32 ovk_restart_engine() {
    return -1;
}

i32 ovk_push_settings_to_engine() {
    return -1;
}

i32 ovk_engine_error_state() {
    return 0;
}

i32 ovk_engine_set_encoding_mode(i32) {
    return 0;
}

i32 ovk_engine_set_max_tasks(u32) {
    return 0;
}

i32 ovk_engine_set_speed_limit(i32, i32) {
    return 0;
}
