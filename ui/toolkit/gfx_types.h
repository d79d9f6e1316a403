// The small value records every drawing call of the toolkit takes: colours,
// rectangles, sizes, pens and brushes. Plain data; callers own them.
#pragma once

#include "base/kx_types.h"

// 0xAARRGGBB: alpha in the top byte, then red, green, blue.
typedef u32 gfx_colour;

// A rectangle holds the columns left .. right - 1 and the rows top .. bottom - 1;
// it is empty when left >= right or top >= bottom.
struct gfx_rect {
    i32 left;
    i32 top;
    i32 right;
    i32 bottom;
};

struct gfx_size {
    i32 width;
    i32 height;
};

enum : i32 {
    GFX_PEN_SOLID = 257,
    GFX_PEN_DOTTED = 258, // any other style draws solid
    GFX_BRUSH_SOLID = 257,
};

struct gfx_pen {
    gfx_colour colour;
    i32 style;
    i32 width; // pixels
};

struct gfx_brush {
    gfx_colour colour;
    i32 style;
    void *pattern; // not used by the drawing operations
};
