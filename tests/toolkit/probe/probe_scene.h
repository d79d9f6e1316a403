// A small scene that both hosts show: three boxes (the focused one blue), Tab
// moving the focus, and a line showing the text of the last copy-data frame.
// The SDL probe program and the null-host test build it the same way, so their
// back buffers can be compared pixel for pixel.
#pragma once

#include <cstdint>

#include "ui/toolkit/ui_app.h"

enum : u32 {
    PROBE_DATA_TEXT = 1, // the frame's bytes are the text to show
    PROBE_DATA_DUMP = 2, // write the back buffer to the PNG path in the bytes, then quit
    PROBE_DATA_STATE = 3, // answered by the SDL probe: the focused box and the keyboard focus
};

// Builds the scene in the running toolkit; 1 on failure.
i32 probe_scene_build();
// Repaints the whole scene every millisecond, each time in other colours
// (the SDL probe under a display that goes away).
i32 probe_scene_keep_painting();
// Which box has the focus: 1 to 3, 0 for none.
i32 probe_scene_focus();
// The copy-data callback of the probe's ce_app.
intptr_t probe_scene_copy_data(uintptr_t wparam, const host_copydata *block);
