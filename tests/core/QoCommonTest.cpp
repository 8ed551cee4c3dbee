/*
 * Checks the common helpers on fixed cases: 6- and 8-byte loop bit sets, and fixed-layout
 * little-endian records written to and read back from memory streams. It checks the device type
 * name and loop count chosen from a device ID. It also checks conversion between device time,
 * seconds in local standard time since 1970, and date-time values counted in days. Time tests put
 * in a clock or a TZ zone for their scope, so that daylight saving is decided from a known rule.
 */
#include "core/QoCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/core/TestSupport.h"

namespace {

// Copies a field of a packed record, which gtest must not bind by reference.
template <typename T>
T Val(T value) {
    return value;
}

// ---- loop sets ---------------------------------------------------------------

TEST(LoopSets, SingleLoopBitsAtTheEdges) {
    struct Case {
        std::uint8_t loop;
        std::size_t byte;  // 99: outside the set
        std::uint8_t bit;
    };
    // Loop n maps to byte n/8 and bit 1 << (n % 8); for example, 47 gives byte 5 and bit 0x80, and
    // 48 falls past the six bytes.
    const Case loopCases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {47, 5, 0x80}, {48, 99, 0}, {255, 99, 0}};
    for (const auto& c : loopCases) {
        SCOPED_TRACE(int(c.loop));
        TQoLoopMask mask{};
        SetLoopInMask(c.loop, mask, true);
        TQoLoopMask expected{};
        if (c.byte != 99) expected[c.byte] = c.bit;
        EXPECT_EQ(mask, expected);
        EXPECT_EQ(IsLoopInMask(c.loop, mask), c.byte != 99);
        // An index past the set reads false even on a full set.
        TQoLoopMask full;
        full.fill(0xFF);
        EXPECT_EQ(IsLoopInMask(c.loop, full), c.byte != 99);
        SetLoopInMask(c.loop, full, false);
        // Clearing a loop outside the set writes nothing, so byte 0 stays at 0xFF.
        EXPECT_EQ(full[c.byte == 99 ? 0 : c.byte], c.byte == 99 ? 0xFF : static_cast<std::uint8_t>(~c.bit));
    }

    // The 8-byte object set holds 64 loops, so 48..63 are valid here and 64 is past it.
    const Case objectCases[] = {{0, 0, 0x01}, {47, 5, 0x80}, {48, 6, 0x01}, {63, 7, 0x80}, {64, 99, 0}};
    for (const auto& c : objectCases) {
        SCOPED_TRACE(int(c.loop));
        TQoObjectLoopMask mask{};
        SetObjectLoopInMask(c.loop, mask, true);
        TQoObjectLoopMask expected{};
        if (c.byte != 99) expected[c.byte] = c.bit;
        EXPECT_EQ(mask, expected);
        EXPECT_EQ(IsObjectLoopInMask(c.loop, mask), c.byte != 99);
        TQoObjectLoopMask full;
        full.fill(0xFF);
        SetObjectLoopInMask(c.loop, full, false);
        EXPECT_EQ(IsObjectLoopInMask(c.loop, full), false);
    }
}

TEST(LoopSets, IntersectAndAnd) {
    TQoObjectLoopMask a{};
    TQoObjectLoopMask b{};
    TQoLoopMask c{};
    EXPECT_FALSE(ObjectLoopMasksIntersect(a, b));
    EXPECT_FALSE(LoopMasksIntersect(a, c));

    // Only loops 49 to 64 in common: the 8-byte test sees them, the 6-byte one does not.
    a[7] = 0x80;
    b[7] = 0x80;
    EXPECT_TRUE(ObjectLoopMasksIntersect(a, b));
    // LoopMasksIntersect compares an 8-byte mask with a 6-byte one, so it never looks at bytes 6
    // and 7.
    EXPECT_FALSE(LoopMasksIntersect(a, c));

    a[5] = 0x81;
    c[5] = 0x01;
    c[0] = 0xFF;
    EXPECT_TRUE(LoopMasksIntersect(a, c));
    // Byte 5 gives 0x81 & 0x01 = 0x01. Byte 0 of a is 0, so c's 0xFF there drops out, and the
    // result keeps only six bytes.
    EXPECT_EQ(AndLoopMask(a, c), (TQoLoopMask{0, 0, 0, 0, 0, 0x01}));
    // Bits set in only one of them never meet.
    b = {0x0F, 0, 0, 0, 0, 0, 0, 0};
    TQoObjectLoopMask d{0xF0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(ObjectLoopMasksIntersect(b, d));
}

// ---- records on streams ------------------------------------------------------

TEST(Records, EventMessageHas21BytesInFieldOrder) {
    // 21 bytes: a 4-byte ID, an 8-byte date, the bytes Code, Arg1 and Arg2, then the 6 bytes of
    // Arg3.
    TQoEventMsg msg;
    msg.ID = 0x10203040;
    msg.Date = 45000.5;
    msg.Code = 7;
    msg.Arg1 = 8;
    msg.Arg2 = 9;
    msg.Arg3 = {1, 2, 3, 4, 5, 6};

    TQoMemoryStream stream;
    WriteEventMsg(stream, msg);
    const auto& b = stream.Bytes();
    ASSERT_EQ(b.size(), 21u);
    // The ID is stored low byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4), (std::vector<std::uint8_t>{0x40, 0x30, 0x20, 0x10}));
    // 45000.5 as an IEEE double, little-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 4, b.begin() + 12),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x10, 0xF9, 0xE5, 0x40}));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 12, b.end()),
              (std::vector<std::uint8_t>{7, 8, 9, 1, 2, 3, 4, 5, 6}));

    stream.SetPosition(0);
    const TQoEventMsg back = ReadEventMsg(stream);
    // Val copies the packed fields so gtest compares values and never binds a reference to them.
    EXPECT_EQ(Val(back.ID), Val(msg.ID));
    EXPECT_EQ(Val(back.Date), Val(msg.Date));
    EXPECT_EQ(back.Code, 7);
    EXPECT_EQ(back.Arg1, 8);
    EXPECT_EQ(back.Arg2, 9);
    EXPECT_EQ(back.Arg3, msg.Arg3);

    // A log stream cut inside a record is an error, not a half-filled message.
    TQoMemoryStream cut(std::vector<std::uint8_t>(b.begin(), b.begin() + 20));
    EXPECT_THROW(ReadEventMsg(cut), EQoStreamError);
}

// 44 bytes: two 6-byte masks, then four alarm records of 7 bytes each (a mask byte and six loop
// bytes), then a 4-byte LogNum.
TEST(Records, StatusDataHas44BytesInFieldOrder) {
    TQoStatusData st;
    st.ZoneOnGuardMask = {0x01, 0, 0, 0, 0, 0x02};
    st.LoopOnGuardMask = {0x03, 0, 0, 0, 0, 0x04};
    st.AlarmLevel1Status = {0xA1, {0x11, 0, 0, 0, 0, 0x12}};
    st.AlarmLevel2Status = {0xA2, {0x21, 0, 0, 0, 0, 0x22}};
    st.TroubleStatus = {0xA3, {0x31, 0, 0, 0, 0, 0x32}};
    st.WarningStatus = {0xA4, {0x41, 0, 0, 0, 0, 0x42}};
    st.LogNum = 0x01020304;

    TQoMemoryStream stream;
    WriteStatusData(stream, st);
    const auto& b = stream.Bytes();
    ASSERT_EQ(b.size(), 44u);
    struct At {
        std::size_t offset;
        std::uint8_t value;
    };
    // The alarm masks sit at 12, 19, 26 and 33. Byte 39 ends the warning loops, and LogNum
    // 0x01020304 sits low byte first at 40..43.
    for (const At& at : {At{0, 0x01}, At{5, 0x02}, At{6, 0x03}, At{11, 0x04}, At{12, 0xA1}, At{13, 0x11}, At{18, 0x12},
                         At{19, 0xA2}, At{26, 0xA3}, At{33, 0xA4}, At{39, 0x42}, At{40, 0x04}, At{43, 0x01}}) {
        EXPECT_EQ(b[at.offset], at.value) << "offset " << at.offset;
    }
    stream.SetPosition(0);
    const TQoStatusData back = ReadStatusData(stream);
    EXPECT_TRUE(IsSameStatusData(back, st));
    EXPECT_EQ(Val(back.LogNum), Val(st.LogNum));
    // Writing the read-back record again must reproduce the bytes exactly.
    TQoMemoryStream again;
    WriteStatusData(again, back);
    EXPECT_EQ(again.Bytes(), b);
}

TEST(Records, KeyAndAlarmRoundTrip) {
    TQoMemoryStream stream;
    const TQoKey key{'1', '2', '3', '4', 0, 0, 0};
    WriteKey(stream, key);
    WriteAlarmStruct(stream, TQoAlarmStruct{0x5A, {1, 2, 3, 4, 5, 6}});
    WriteObjectLoopMask(stream, TQoObjectLoopMask{1, 2, 3, 4, 5, 6, 7, 8});
    // The key, alarm record and object mask take 7, 7 and 8 bytes.
    ASSERT_EQ(stream.Size(), 7u + 7u + 8u);
    stream.SetPosition(0);
    EXPECT_EQ(ReadKey(stream), key);
    const TQoAlarmStruct alarm = ReadAlarmStruct(stream);
    EXPECT_EQ(alarm.AlarmMask, 0x5A);
    EXPECT_EQ(alarm.LoopMask, (TQoLoopMask{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ReadObjectLoopMask(stream), (TQoObjectLoopMask{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Records, SameStatusComparesEverythingButLogNum) {
    const TQoStatusData base{};
    TQoStatusData other = base;
    other.LogNum = 1234;
    EXPECT_TRUE(IsSameStatusData(base, other));

    using Change = void (*)(TQoStatusData&);
    // Each change touches one field other than LogNum and must break equality in both argument
    // orders.
    const Change changes[] = {
        [](TQoStatusData& s) { s.ZoneOnGuardMask[5] = 0x80; },
        [](TQoStatusData& s) { s.LoopOnGuardMask[0] = 1; },
        [](TQoStatusData& s) { s.AlarmLevel1Status.AlarmMask = 1; },
        [](TQoStatusData& s) { s.AlarmLevel1Status.LoopMask[3] = 1; },
        [](TQoStatusData& s) { s.AlarmLevel2Status.AlarmMask = 0x40; },
        [](TQoStatusData& s) { s.AlarmLevel2Status.LoopMask[5] = 1; },
        [](TQoStatusData& s) { s.TroubleStatus.AlarmMask = 2; },
        [](TQoStatusData& s) { s.TroubleStatus.LoopMask[1] = 1; },
        [](TQoStatusData& s) { s.WarningStatus.AlarmMask = 0x80; },
        [](TQoStatusData& s) { s.WarningStatus.LoopMask[4] = 1; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        TQoStatusData changed = base;
        changes[i](changed);
        EXPECT_FALSE(IsSameStatusData(base, changed)) << "change " << i;
        EXPECT_FALSE(IsSameStatusData(changed, base)) << "change " << i;
    }
}

// ---- models ------------------------------------------------------------------

TEST(Models, TypeNameAndLoopCountById) {
    struct Case {
        std::uint32_t id;
        const char* name;
        int loops;
    };
    // The first byte of the ID picks the family, and in one family the second byte picks among
    // three names with 4, 2 or 6 loops. Family bytes with no match give a fixed unknown-type text
    // and 0 loops.
    const Case cases[] = {
        {0x10200001, "Pelna-2", 4},
        {0x10300001, "Pelna-1", 2},
        {0x10000000, "Pelna-3", 6},
        {0x10F12345, "Pelna-3", 6},
        {0x18000000, "Vistor-K", 48},
        {0x18312345, "Vistor-K", 48},
        {0x40000001, "Zentor", 0},
        {0x60200000, "Ampora", 0},
        {0x20300000, "Неизвестный тип прибора", 0},
        {0x00000000, "Неизвестный тип прибора", 0},
        {0xFFFFFFFF, "Неизвестный тип прибора", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDeviceTypeName(c.id), c.name) << std::hex << c.id;
        EXPECT_EQ(GetDeviceLoopCount(c.id), c.loops) << std::hex << c.id;
    }
}

// ---- device time ---------------------------------------------------------------

using coretest::ScopedTimeZone;

// A clock that answers daylight saving the same for every moment, UTC+0.
class FixedDaylightClock : public qor::platform::Clock {
public:
    // Reports the same daylight flag for every moment, with a standard offset of zero.
    explicit FixedDaylightClock(bool daylight) : FDaylight(daylight) {}
    bool IsDaylightAt(std::int64_t) const override { return FDaylight; }
    std::int64_t StandardOffsetAt(std::int64_t) const override { return 0; }

private:
    bool FDaylight;
    qor::platform::ScopedTime FTime{this};  // last: the clock goes out of use first
};

constexpr double kEpoch = qor::platform::kUnixEpochDateTime;
// Date-time counts days, so one hour is 1/24.
constexpr double kHour = 1.0 / 24.0;

// Date-time of a local wall time given as seconds since 1970-01-01 00:00.
double Wall(std::int64_t seconds) { return kEpoch + static_cast<double>(seconds) / 86400.0; }

TEST(DeviceTime, ZeroInStandardAndDaylightTime) {
    {
        FixedDaylightClock clock(false);
        EXPECT_EQ(DeviceTimeToDateTime(0), kEpoch);
        EXPECT_EQ(DateTimeToDeviceTime(kEpoch), 0u);
    }
    {
        FixedDaylightClock clock(true);
        // With daylight on, device time 0 is shown one hour later on the wall clock.
        EXPECT_DOUBLE_EQ(DeviceTimeToDateTime(0), kEpoch + kHour);
        EXPECT_EQ(DateTimeToDeviceTime(DeviceTimeToDateTime(0)), 0u);
    }
}

// Central European time: standard UTC+1, daylight UTC+2 from the last Sunday
// of March 01:00 UTC to the last Sunday of October 01:00 UTC.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::int64_t k2024_01_15 = 1705276800;  // 00:00, seconds since 1970 on the same calendar
constexpr std::int64_t k2024_07_15 = 1721001600;
constexpr std::int64_t k2024_03_31 = 1711843200;
constexpr std::int64_t k2024_10_27 = 1729987200;

TEST(DeviceTime, DaylightIsDecidedForTheMomentConverted) {
    ScopedTimeZone tz(kCET);
    struct Case {
        const char* what;
        std::int64_t device;  // local standard seconds
        std::int64_t wall;    // local wall seconds
    };
    // For example, on the spring day device second 02:00 standard is already daylight time, so it
    // shows as 03:00; in summer, 11:00 device time is 12:00 on the wall.
    const Case cases[] = {
        {"winter noon", k2024_01_15 + 12 * 3600, k2024_01_15 + 12 * 3600},
        {"summer noon", k2024_07_15 + 11 * 3600, k2024_07_15 + 12 * 3600},
        {"last standard second before spring", k2024_03_31 + 2 * 3600 - 1, k2024_03_31 + 2 * 3600 - 1},
        {"first daylight second", k2024_03_31 + 2 * 3600, k2024_03_31 + 3 * 3600},
        {"last daylight second in autumn", k2024_10_27 + 2 * 3600 - 1, k2024_10_27 + 3 * 3600 - 1},
        {"first standard second in autumn", k2024_10_27 + 3 * 3600, k2024_10_27 + 3 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double value = DeviceTimeToDateTime(static_cast<std::uint32_t>(c.device));
        EXPECT_NEAR(value, Wall(c.wall), 1e-9);
        // Each case is converted from the wall time and from the converted value, and both must
        // give the device seconds.
        EXPECT_EQ(DateTimeToDeviceTime(Wall(c.wall)), static_cast<std::uint32_t>(c.device));
        EXPECT_EQ(DateTimeToDeviceTime(value), static_cast<std::uint32_t>(c.device));
    }
}

TEST(DeviceTime, WallTimesAroundTheChanges) {
    ScopedTimeZone tz(kCET);
    // 02:30 on the spring day never shows on a wall clock: taken as standard time.
    EXPECT_EQ(DateTimeToDeviceTime(Wall(k2024_03_31 + 2 * 3600 + 1800)),
              static_cast<std::uint32_t>(k2024_03_31 + 2 * 3600 + 1800));
    // 02:30 on the autumn day shows twice: taken as the first, daylight one.
    EXPECT_EQ(DateTimeToDeviceTime(Wall(k2024_10_27 + 2 * 3600 + 1800)),
              static_cast<std::uint32_t>(k2024_10_27 + 3600 + 1800));
}

TEST(DeviceTime, RoundTripOverYears) {
    ScopedTimeZone tz(kCET);
    // Every device second maps back to itself, save the standard-time copy of
    // the hour that autumn repeats.
    for (std::int64_t s = k2024_01_15 - 400LL * 86400; s < k2024_01_15 + 800LL * 86400; s += 7 * 3600 + 13 * 60 + 7) {
        const double value = DeviceTimeToDateTime(static_cast<std::uint32_t>(s));
        const auto back = DateTimeToDeviceTime(value);
        ASSERT_TRUE(back.has_value()) << s;
        // Subtracting the CET standard offset of one hour gives UTC, from which localtime_r tells
        // whether s falls in the standard copy of October's repeated 02:00 hour.
        std::time_t utc = static_cast<std::time_t>(s - 3600);
        std::tm local{};
        localtime_r(&utc, &local);
        const bool repeatedStandardHour = local.tm_isdst == 0 && local.tm_mon == 9 && local.tm_wday == 0 &&
                                          local.tm_mday > 24 && local.tm_hour == 2;
        if (!repeatedStandardHour) {
            EXPECT_EQ(*back, static_cast<std::uint32_t>(s)) << s;
        }
    }
}

TEST(DeviceTime, DatesOutside32BitSecondsAreRefused) {
    constexpr std::int64_t kMax = 0xFFFFFFFFLL;
    {
        FixedDaylightClock clock(false);
        struct Case {
            double value;
            std::optional<std::uint32_t> expected;
        };
        // Device time runs from 0 to 0xFFFFFFFF seconds. Any moment before 1970, even a fraction,
        // is refused, and fractions after it are dropped.
        const Case cases[] = {
            {kEpoch, 0u},
            {kEpoch - 1.0 / 86400.0, std::nullopt},
            {kEpoch - 0.4 / 86400.0, std::nullopt},  // a fraction before 1970 is still before it
            {kEpoch + 0.4 / 86400.0, 0u},            // fraction dropped
            {kEpoch + 61.7 / 86400.0, 61u},
            {Wall(kMax), 0xFFFFFFFFu},
            {Wall(kMax + 1), std::nullopt},
            {0.0, std::nullopt},
            {-1e300, std::nullopt},
            {1e300, std::nullopt},
            {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
            {std::numeric_limits<double>::infinity(), std::nullopt},
        };
        for (const auto& c : cases)
            EXPECT_EQ(DateTimeToDeviceTime(c.value), c.expected) << std::setprecision(17) << c.value;
        EXPECT_EQ(DeviceTimeToDateTime(0xFFFFFFFFu), Wall(kMax));
    }
    {
        // In daylight time the wall clock runs an hour ahead of the device.
        FixedDaylightClock clock(true);
        // Half an hour after the epoch on the wall is half an hour before it in device time, so it
        // is refused.
        EXPECT_EQ(DateTimeToDeviceTime(kEpoch + 0.5 * kHour), std::nullopt);
        // The hour of daylight moves the upper limit: wall kMax + 3600 is device kMax.
        EXPECT_EQ(DateTimeToDeviceTime(Wall(kMax + 3600)), 0xFFFFFFFFu);
        EXPECT_EQ(DateTimeToDeviceTime(Wall(kMax + 3601)), std::nullopt);
    }
}

}  // namespace
