/*
 * Provides shared helpers: fixed-layout stream readers and writers for keys, loop masks, and
 * status and event records; bit access on loop masks; and conversion between device time and
 * date-time values. Each writer emits fields in the order its reader consumes them, so each pair
 * must change together. Device time counts local standard-time seconds from 1970. The conversions
 * rely on platform lookups of the standard offset and of daylight saving, with a fixed one-hour
 * shift.
 */
#include "core/QoCommon.h"

#include <cmath>

#include "platform/Clock.h"

// ---- stream transfer -------------------------------------------------------

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> ReadBytes(TQoStream& stream) {
    // Zero-filled before the read. Keys take 7 bytes, loop masks 6 and object loop masks 8.
    std::array<std::uint8_t, N> bytes{};
    stream.ReadBuffer(bytes.data(), N);
    return bytes;
}

}  // namespace

TQoKey ReadKey(TQoStream& stream) { return ReadBytes<7>(stream); }
void WriteKey(TQoStream& stream, const TQoKey& key) { stream.WriteBuffer(key.data(), key.size()); }

TQoLoopMask ReadLoopMask(TQoStream& stream) { return ReadBytes<6>(stream); }
void WriteLoopMask(TQoStream& stream, const TQoLoopMask& mask) { stream.WriteBuffer(mask.data(), mask.size()); }

TQoObjectLoopMask ReadObjectLoopMask(TQoStream& stream) { return ReadBytes<8>(stream); }
void WriteObjectLoopMask(TQoStream& stream, const TQoObjectLoopMask& mask) {
    stream.WriteBuffer(mask.data(), mask.size());
}

TQoAlarmStruct ReadAlarmStruct(TQoStream& stream) {
    TQoAlarmStruct value;
    // One mask byte, then a 6-byte loop mask; WriteAlarmStruct keeps the same order.
    value.AlarmMask = stream.ReadU8();
    value.LoopMask = ReadLoopMask(stream);
    return value;
}

void WriteAlarmStruct(TQoStream& stream, const TQoAlarmStruct& value) {
    stream.WriteU8(value.AlarmMask);
    WriteLoopMask(stream, value.LoopMask);
}

TQoStatusData ReadStatusData(TQoStream& stream) {
    TQoStatusData value;
    // Two loop masks, four alarm records in the order level 1, level 2, trouble, warning, then the
    // log number last.
    value.ZoneOnGuardMask = ReadLoopMask(stream);
    value.LoopOnGuardMask = ReadLoopMask(stream);
    value.AlarmLevel1Status = ReadAlarmStruct(stream);
    value.AlarmLevel2Status = ReadAlarmStruct(stream);
    value.TroubleStatus = ReadAlarmStruct(stream);
    value.WarningStatus = ReadAlarmStruct(stream);
    value.LogNum = stream.ReadU32();
    return value;
}

void WriteStatusData(TQoStream& stream, const TQoStatusData& value) {
    WriteLoopMask(stream, value.ZoneOnGuardMask);
    WriteLoopMask(stream, value.LoopOnGuardMask);
    WriteAlarmStruct(stream, value.AlarmLevel1Status);
    WriteAlarmStruct(stream, value.AlarmLevel2Status);
    WriteAlarmStruct(stream, value.TroubleStatus);
    WriteAlarmStruct(stream, value.WarningStatus);
    stream.WriteU32(value.LogNum);
}

TQoEventMsg ReadEventMsg(TQoStream& stream) {
    TQoEventMsg value;
    value.ID = stream.ReadU32();
    value.Date = stream.ReadDouble();
    value.Code = stream.ReadU8();
    value.Arg1 = stream.ReadU8();
    value.Arg2 = stream.ReadU8();
    value.Arg3 = ReadLoopMask(stream);
    return value;
}

void WriteEventMsg(TQoStream& stream, const TQoEventMsg& value) {
    stream.WriteU32(value.ID);
    stream.WriteDouble(value.Date);
    stream.WriteU8(value.Code);
    stream.WriteU8(value.Arg1);
    stream.WriteU8(value.Arg2);
    WriteLoopMask(stream, value.Arg3);
}

// ---- loop sets -------------------------------------------------------------

namespace {

template <std::size_t N>
bool LoopBit(std::uint8_t loop, const std::array<std::uint8_t, N>& mask) {
    // Bits are numbered from the low bit of each byte, so loop 10 tests bit 2 of byte 1. Loops
    // past the mask (48 or more for a 6-byte mask) read as absent.
    if (loop >= N * 8) return false;
    return (mask[loop / 8] >> (loop % 8)) & 1u;
}

template <std::size_t N>
void SetLoopBit(std::uint8_t loop, std::array<std::uint8_t, N>& mask, bool flag) {
    // Out-of-range loops leave the mask unchanged.
    if (loop >= N * 8) return;
    const auto bit = static_cast<std::uint8_t>(1u << (loop % 8));
    if (flag) mask[loop / 8] |= bit;
    else mask[loop / 8] &= static_cast<std::uint8_t>(~bit);
}

}  // namespace

bool IsLoopInMask(std::uint8_t loop, const TQoLoopMask& mask) { return LoopBit(loop, mask); }
bool IsObjectLoopInMask(std::uint8_t loop, const TQoObjectLoopMask& mask) { return LoopBit(loop, mask); }
void SetLoopInMask(std::uint8_t loop, TQoLoopMask& mask, bool flag) { SetLoopBit(loop, mask, flag); }
void SetObjectLoopInMask(std::uint8_t loop, TQoObjectLoopMask& mask, bool flag) { SetLoopBit(loop, mask, flag); }

bool ObjectLoopMasksIntersect(const TQoObjectLoopMask& a, const TQoObjectLoopMask& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] & b[i]) != 0) return true;
    return false;
}

bool LoopMasksIntersect(const TQoObjectLoopMask& a, const TQoLoopMask& b) {
    // Only the first b.size() bytes are compared, so object loops 48 to 63 never count as an
    // intersection.
    for (std::size_t i = 0; i < b.size(); ++i)
        if ((a[i] & b[i]) != 0) return true;
    return false;
}

TQoLoopMask AndLoopMask(const TQoObjectLoopMask& a, const TQoLoopMask& b) {
    TQoLoopMask result{};
    // The result keeps only loops 0 to 47 of a that are also set in b.
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = static_cast<std::uint8_t>(a[i] & b[i]);
    return result;
}

// ---- device time -----------------------------------------------------------

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaylightShift = 3600;

// The UTC moment of a count of local standard-time seconds since 1970. The
// zone's standard offset is looked up near that moment, so a zone that
// changed its standard offset in the past is still read right.
std::int64_t StandardToUtc(std::int64_t standardSeconds) {
    // The first lookup treats the local count as if it were UTC; the second uses the resulting
    // estimate, which is nearer the true moment.
    const std::int64_t guess = standardSeconds - qor::platform::StandardOffsetAt(standardSeconds);
    return standardSeconds - qor::platform::StandardOffsetAt(guess);
}

}  // namespace

double DeviceTimeToDateTime(std::uint32_t seconds) {
    const std::int64_t standard = seconds;
    // During daylight saving the wall clock runs one hour ahead of the stored standard time. For
    // example, 86400 outside daylight gives kUnixEpochDateTime + 1.0, one day after the epoch.
    const bool daylight = qor::platform::IsDaylightAt(StandardToUtc(standard));
    const std::int64_t wall = standard + (daylight ? kDaylightShift : 0);
    return qor::platform::kUnixEpochDateTime + static_cast<double>(wall) / static_cast<double>(kSecondsPerDay);
}

std::optional<std::uint32_t> DateTimeToDeviceTime(double value) {
    // NaN or infinite input gives no value.
    if (!std::isfinite(value)) return std::nullopt;
    // Date-times are taken to the millisecond first, so a value that came
    // from DeviceTimeToDateTime never loses a second to rounding.
    const double ms = (value - qor::platform::kUnixEpochDateTime) * static_cast<double>(kSecondsPerDay) * 1000.0;
    // Far outside the device's range: refuse before converting to an integer.
    if (ms < -1e14 || ms > 1e14) return std::nullopt;
    const std::int64_t wallMs = std::llround(ms);
    // Whole seconds, fraction dropped (floor, so a moment before 1970 stays before it).
    const std::int64_t wall = wallMs >= 0 ? wallMs / 1000 : -((-wallMs + 999) / 1000);

    // The wall time is daylight time when, read as daylight time, it falls in
    // the daylight period; otherwise it is standard time.
    const std::int64_t asDaylight = wall - kDaylightShift;
    const bool daylight = qor::platform::IsDaylightAt(StandardToUtc(asDaylight));
    // For a wall time W: if W minus 3600, read as standard time, falls in daylight saving, the
    // device stores W minus 3600; otherwise it stores W.
    const std::int64_t standard = daylight ? asDaylight : wall;

    // Times before 1970 or beyond the 32-bit range give no value.
    if (standard < 0 || standard > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(standard);
}

// ---- status, models --------------------------------------------------------

bool IsSameStatusData(const TQoStatusData& a, const TQoStatusData& b) {
    // LogNum is not compared, so records that differ only in it count as equal.
    return a.ZoneOnGuardMask == b.ZoneOnGuardMask && a.LoopOnGuardMask == b.LoopOnGuardMask &&
           a.AlarmLevel1Status.AlarmMask == b.AlarmLevel1Status.AlarmMask &&
           a.AlarmLevel1Status.LoopMask == b.AlarmLevel1Status.LoopMask &&
           a.AlarmLevel2Status.AlarmMask == b.AlarmLevel2Status.AlarmMask &&
           a.AlarmLevel2Status.LoopMask == b.AlarmLevel2Status.LoopMask &&
           a.TroubleStatus.AlarmMask == b.TroubleStatus.AlarmMask &&
           a.TroubleStatus.LoopMask == b.TroubleStatus.LoopMask &&
           a.WarningStatus.AlarmMask == b.WarningStatus.AlarmMask &&
           a.WarningStatus.LoopMask == b.WarningStatus.LoopMask;
}

std::string GetDeviceTypeName(std::uint32_t id) {
    // A variant name takes precedence over a family name; an unknown ID gets a fixed fallback
    // name.
    if (const TQoFamilyVariant* v = QoFamilyVariantOfID(id)) return v->Name;
    if (const TQoFamilyTraits* t = QoFamilyTraitsOfID(id)) return t->Name;
    return "Неизвестный тип прибора";
}
