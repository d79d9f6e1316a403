#include "base/kx_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>

namespace {

// Runs each test in a chosen zone and puts the process's zone back afterwards.
class KxTimeZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
        use_zone("CST-8");
    }
    void TearDown() override {
        kx_time_set_wall_source(nullptr);
        kx_time_set_tick_source(nullptr);
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

struct CalendarCase {
    const char *zone;
    u32 seconds;
    kx_calendar want; // sec, min, hour, mday, mon, year, wday, yday
};

void expect_calendar(const kx_calendar &got, const kx_calendar &want) {
    EXPECT_EQ(got.year, want.year);
    EXPECT_EQ(got.mon, want.mon);
    EXPECT_EQ(got.mday, want.mday);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.sec, want.sec);
    EXPECT_EQ(got.wday, want.wday);
    EXPECT_EQ(got.yday, want.yday);
}

TEST_F(KxTimeZone, CalendarOfKnownInstants) {
    const CalendarCase cases[] = {
        // The epoch in UTC+8: a Thursday, first day of the year.
        {"CST-8", 0, {0, 0, 8, 1, 0, 1970, 4, 0}},
        // Last second of a leap year, and the last day of a common year.
        {"CST-8", 1356969599u, {59, 59, 23, 31, 11, 2012, 1, 365}},
        {"CST-8", 1325260800u, {0, 0, 0, 31, 11, 2011, 6, 364}},
        // 2000 is a leap year (divisible by 400), 2100 is not.
        {"CST-8", 951796800u, {0, 0, 12, 29, 1, 2000, 2, 59}},
        {"CST-8", 4107513600u, {0, 0, 0, 1, 2, 2100, 1, 59}},
        // Past the signed 32-bit limit, and the last representable second.
        {"CST-8", 2147483648u, {8, 14, 11, 19, 0, 2038, 2, 18}},
        {"CST-8", 0xFFFFFFFEu, {14, 28, 14, 7, 1, 2106, 0, 37}},
        // West of UTC the first hours of 1970 belong to 31 December 1969.
        {"EST5", 0, {0, 0, 19, 31, 11, 1969, 3, 364}},
        {"UTC0", 0, {0, 0, 0, 1, 0, 1970, 4, 0}},
        // A half-hour zone.
        {"IST-5:30", 0, {0, 30, 5, 1, 0, 1970, 4, 0}},
        // Daylight saving is never applied: summer and winter noon UTC both
        // show 07:00 in a zone five hours west with summer time.
        {"EST5EDT,M3.2.0,M11.1.0", 1277985600u, {0, 0, 7, 1, 6, 2010, 4, 181}},
        {"EST5EDT,M3.2.0,M11.1.0", 1262347200u, {0, 0, 7, 1, 0, 2010, 5, 0}},
    };
    for (const CalendarCase &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
        use_zone(c.zone);
        kx_calendar got;
        std::memset(&got, 0x5A, sizeof(got));
        ASSERT_EQ(kx_time_to_calendar(c.seconds, &got), 0);
        expect_calendar(got, c.want);
    }
}

TEST_F(KxTimeZone, CalendarAgreesWithShiftedUtcForRandomSeconds) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; ++i) {
        u32 s = rng();
        if (s == 0xFFFFFFFFu) continue;
        time_t shifted = (time_t)s + 8 * 3600;
        tm ref;
        ASSERT_NE(gmtime_r(&shifted, &ref), nullptr);
        kx_calendar got;
        ASSERT_EQ(kx_time_to_calendar(s, &got), 0);
        SCOPED_TRACE(s);
        expect_calendar(got, {ref.tm_sec, ref.tm_min, ref.tm_hour, ref.tm_mday, ref.tm_mon,
                              ref.tm_year + 1900, ref.tm_wday, ref.tm_yday});
        if (HasFailure()) break;
    }
}

TEST_F(KxTimeZone, CalendarRefusesAllBitsSetAndNullOut) {
    kx_calendar got;
    std::memset(&got, 0x5A, sizeof(got));
    EXPECT_EQ(kx_time_to_calendar(0xFFFFFFFFu, &got), 1);
    const kx_calendar zero{};
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof(got)), 0);
    EXPECT_EQ(kx_time_to_calendar(0, nullptr), 1);
}

u32 g_fake_wall = 0;
i32 fake_wall(u32 *s) {
    *s = g_fake_wall;
    return 0;
}
i32 broken_wall(u32 *) {
    return -1;
}

TEST_F(KxTimeZone, NowCalendarReadsTheWallClockSeam) {
    kx_time_set_wall_source(fake_wall);

    g_fake_wall = 0;
    kx_calendar got;
    ASSERT_EQ(kx_now_calendar(&got), 0);
    expect_calendar(got, {0, 0, 8, 1, 0, 1970, 4, 0});
    EXPECT_EQ(kx_now_calendar(nullptr), 0);

    // A now that has no date is reported, not shown as 1970.
    g_fake_wall = 0xFFFFFFFFu;
    EXPECT_EQ(kx_now_calendar(&got), 1);

    kx_time_set_wall_source(broken_wall);
    u32 s = 7;
    EXPECT_EQ(kx_time(&s), -1);
    EXPECT_EQ(kx_now_calendar(&got), 1);
    EXPECT_EQ(kx_now_calendar(nullptr), 1);
}

TEST_F(KxTimeZone, WallClockFollowsTheSystemAndTheSeamRestores) {
    kx_time_set_wall_source(fake_wall);
    g_fake_wall = 123456;
    u32 s = 0;
    ASSERT_EQ(kx_time(&s), 0);
    EXPECT_EQ(s, 123456u);

    kx_time_set_wall_source(nullptr);
    ASSERT_EQ(kx_time(&s), 0);
    time_t now = std::time(nullptr);
    EXPECT_LE(std::llabs((long long)now - (long long)s), 2);
    EXPECT_EQ(kx_time(nullptr), INVALID_ARGUMENT);
}

u32 g_fake_tick = 0;
u32 fake_tick() {
    return g_fake_tick;
}

TEST_F(KxTimeZone, TickSeamCanStartNearTheWrap) {
    kx_time_set_tick_source(fake_tick);
    g_fake_tick = 0xFFFFFFF0u;
    u32 then = 0, now = 0;
    ASSERT_EQ(kx_get_tick_ms(&then), 0);
    EXPECT_EQ(then, 0xFFFFFFF0u);
    g_fake_tick += 0x30; // wraps past zero
    ASSERT_EQ(kx_get_tick_ms(&now), 0);
    EXPECT_EQ(now, 0x20u);
    EXPECT_EQ((u32)(now - then), 0x30u);
    EXPECT_EQ(kx_get_tick_ms(nullptr), INVALID_ARGUMENT);
}

TEST_F(KxTimeZone, RealTickAdvancesInMilliseconds) {
    kx_time_set_tick_source(fake_tick);
    kx_time_set_tick_source(nullptr); // back to the real clock
    u32 a = 0, b = 0;
    ASSERT_EQ(kx_get_tick_ms(&a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(kx_get_tick_ms(&b), 0);
    u32 elapsed = (u32)(b - a);
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);
}

} // namespace
