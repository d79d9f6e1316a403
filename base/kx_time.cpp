// Clocks over CLOCK_REALTIME and CLOCK_MONOTONIC; local time from the zone's
// standard offset as glibc's TZ machinery reports it.
#include "base/kx_time.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

std::atomic<kx_tick_source> g_tick_source{nullptr};
std::atomic<kx_wall_source> g_wall_source{nullptr};

i32 real_wall(u32 *seconds) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    // Before 1970 or past what the stored 32-bit seconds can hold: no answer
    // rather than a wrapped one.
    if (ts.tv_sec < 0 || (u64)ts.tv_sec > 0xFFFFFFFFull) return -1;
    *seconds = (u32)ts.tv_sec;
    return 0;
}

u32 real_tick() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u64 ms = (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
    return (u32)ms;
}

// Seconds west of UTC of the zone's standard time (UTC = local + bias).
// Daylight saving is deliberately ignored: the same instant always shows the
// same offset, summer or winter.
i64 standard_bias_seconds() {
    tzset();
    return (i64)timezone;
}

i64 floor_div(i64 a, i64 b) {
    i64 q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// Day count of a date (month 1-12); only differences of it are used.
i64 day_count(i64 y, i64 m, i64 d) {
    if (m < 3) {
        y -= 1;
        m += 12;
    }
    return 365 * y + y / 4 - y / 100 + y / 400 + (153 * m - 457) / 5 + d;
}

// Proleptic Gregorian date of a day number counted from 1970-01-01 (may be negative).
void civil_from_days(i64 z, i64 *year, i64 *month, i64 *day) {
    z += 719468;
    i64 era = floor_div(z, 146097);
    i64 doe = z - era * 146097;
    i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 y = yoe + era * 400;
    i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    i64 mp = (5 * doy + 2) / 153;
    i64 d = doy - (153 * mp + 2) / 5 + 1;
    i64 m = mp < 10 ? mp + 3 : mp - 9;
    *year = m <= 2 ? y + 1 : y;
    *month = m;
    *day = d;
}

} // namespace

i32 kx_time(u32 *seconds) {
    if (!seconds) return INVALID_ARGUMENT;
    kx_wall_source fn = g_wall_source.load(std::memory_order_acquire);
    if (fn) return fn(seconds) == 0 ? 0 : -1;
    return real_wall(seconds);
}

i32 kx_get_tick_ms(u32 *ms) {
    if (!ms) return INVALID_ARGUMENT;
    kx_tick_source fn = g_tick_source.load(std::memory_order_acquire);
    *ms = fn ? fn() : real_tick();
    return 0;
}

i32 kx_time_to_calendar(u32 seconds, kx_calendar *out) {
    if (!out) return 1;
    std::memset(out, 0, sizeof(*out));
    if (seconds == 0xFFFFFFFFu) return 1;

    // Signed arithmetic: a zone west of UTC turns the first hours of 1970
    // into the last day of 1969, not into a date in 2106.
    i64 local = (i64)seconds - standard_bias_seconds();
    i64 days = floor_div(local, 86400);
    i64 in_day = local - days * 86400;

    i64 y, m, d;
    civil_from_days(days, &y, &m, &d);

    out->sec = (i32)(in_day % 60);
    out->min = (i32)(in_day / 60 % 60);
    out->hour = (i32)(in_day / 3600);
    out->mday = (i32)d;
    out->mon = (i32)(m - 1);
    out->year = (i32)y;
    out->wday = (i32)(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
    out->yday = (i32)(day_count(y, m, d) - day_count(y, 1, 1));
    return 0;
}

i32 kx_now_calendar(kx_calendar *out) {
    u32 now;
    if (kx_time(&now) != 0) return 1;
    if (!out) return 0;
    return kx_time_to_calendar(now, out) == 0 ? 0 : 1;
}

void kx_time_set_tick_source(kx_tick_source fn) {
    g_tick_source.store(fn, std::memory_order_release);
}

bool kx_time_tick_injected() {
    return g_tick_source.load(std::memory_order_acquire) != nullptr;
}

void kx_time_set_wall_source(kx_wall_source fn) {
    g_wall_source.store(fn, std::memory_order_release);
}
