// Clocks: wall-clock seconds since 1970 (UTC), a millisecond tick for timers,
// time-outs and speed meters, and local broken-down time for what the user sees.
//
// Every timer of the program reads its tick through kx_get_tick_ms and every
// stored time through kx_time, so that tests can drive both through the seams
// below. Tick arithmetic must be wrap-safe: elapsed = (u32)(now - then).
#pragma once

#include "base/kx_types.h"

// Local broken-down time (eight signed 32-bit fields, in this order).
struct kx_calendar {
    i32 sec;  // 0-59
    i32 min;  // 0-59
    i32 hour; // 0-23
    i32 mday; // 1-31
    i32 mon;  // 0-11
    i32 year; // full year, e.g. 2010
    i32 wday; // 0 Sunday .. 6 Saturday
    i32 yday; // 0 for 1 January
};

// Current UTC time as seconds since 1970-01-01 00:00. Returns 0, or -1 when the
// clock cannot be read or lies outside what 32 unsigned bits hold.
i32 kx_time(u32 *seconds);

// Milliseconds since the machine started (monotonic; wraps after ~49.7 days).
// Returns 0. Any thread.
i32 kx_get_tick_ms(u32 *ms);

// Local broken-down time of seconds in the zone's standard time (daylight
// saving is never applied). out is zeroed first; returns 1 (out left zero) for
// a null out, for seconds 0xFFFFFFFF or when the zone cannot be read; 0 otherwise.
// The zone (TZ) is read again at each call. Any thread.
i32 kx_time_to_calendar(u32 seconds, kx_calendar *out);

// Local broken-down time of now. Returns 1 when the current time cannot be
// read (or not turned into a date), else 0; a null out is left alone (0).
i32 kx_now_calendar(kx_calendar *out);

// Test seams. A non-null source replaces the real clock for every thread; null
// restores the real one. The wall source returns 0 and the seconds, or non-zero
// to simulate a clock that cannot be read. Sources are called from whatever
// thread reads the clock.
typedef u32 (*kx_tick_source)(void);
typedef i32 (*kx_wall_source)(u32 *seconds);
void kx_time_set_tick_source(kx_tick_source fn);
// Whether a tick source is installed (loops that sleep until a tick then
// wake often enough to see a test move it).
bool kx_time_tick_injected();
void kx_time_set_wall_source(kx_wall_source fn);
