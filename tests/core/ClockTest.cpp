/*
 * Checks the platform clock under POSIX zone rules set for each test's scope: daylight and
 * standard offset are decided for the moment asked, Now() gives local wall time in days, and a
 * clock installed through ScopedTime replaces the system one only while the ScopedTime lives.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/core/TestSupport.h"

using coretest::ScopedTimeZone;

TEST(Clock, DaylightIsDecidedForTheMomentAsked) {
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    const auto& clock = qor::platform::CurrentClock();
    EXPECT_FALSE(clock.IsDaylightAt(1704067200));  // 2024-01-01 00:00 UTC
    EXPECT_TRUE(clock.IsDaylightAt(1719792000));   // 2024-07-01 00:00 UTC
}

TEST(Clock, NowIsLocalWallTimeInDays) {
    ScopedTimeZone tz("UTC0");
    const double now = qor::platform::Now();
    // Under UTC0 local time equals Unix time, so Now() should be the epoch's day number plus
    // elapsed seconds over 86400, within five seconds.
    const double expected = qor::platform::kUnixEpochDateTime + static_cast<double>(std::time(nullptr)) / 86400.0;
    EXPECT_NEAR(now, expected, 5.0 / 86400.0);
}

TEST(Clock, InstalledClockReplacesTheSystemOne) {
    struct Fixed : qor::platform::Clock {
        double Now() const override { return 45000.5; }
    } fixed;
    {
        const qor::platform::ScopedTime time(&fixed);
        EXPECT_EQ(qor::platform::Now(), 45000.5);
    }
    EXPECT_NE(qor::platform::Now(), 45000.5);
}

TEST(Clock, StandardOffsetLeavesDaylightOut) {
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto& clock = qor::platform::CurrentClock();
    EXPECT_EQ(clock.StandardOffsetAt(1704067200), 3600);  // winter
    EXPECT_EQ(clock.StandardOffsetAt(1719792000), 3600);  // summer
    // The clock fetched earlier is still used, so its offset must follow whichever zone is set
    // now.
    ScopedTimeZone west("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(clock.StandardOffsetAt(1719792000), -5 * 3600);
}
