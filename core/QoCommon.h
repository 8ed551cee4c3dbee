#pragma once
// Records shared by the devices, the desktop program and the receiver
// families, and the small helpers around them.
//
// Every record here crosses a wire or a file: it is packed (no gaps) and is
// read and written field by field, little-endian, through a TQoStream.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/QoFamily.h"
#include "core/QoStream.h"

// A key code or master code as the panels store it: 7 bytes. A master code is
// ASCII decimal digits from the first byte, padded with zero bytes.
using TQoKey = std::array<std::uint8_t, 7>;
static_assert(sizeof(TQoKey) == 7);
using PQoKey = TQoKey*;

// One step of the link scrambler: the running sum advances by Key and the
// byte is XOR-ed with it. The same call scrambles and descrambles.
inline std::uint8_t ScrambleByte(std::uint8_t value, std::uint8_t& sum, std::uint8_t key) {
    sum = static_cast<std::uint8_t>(sum + key);
    return static_cast<std::uint8_t>(value ^ sum);
}

// Loops 1 to 48: loop n is bit (n-1) mod 8 of byte (n-1) div 8, bit 0 lowest.
using TQoLoopMask = std::array<std::uint8_t, 6>;
static_assert(sizeof(TQoLoopMask) == 6);

// Loops 1 to 64, same bit order.
using TQoObjectLoopMask = std::array<std::uint8_t, 8>;
static_assert(sizeof(TQoObjectLoopMask) == 8);

#pragma pack(push, 1)

// One message of a device's event log, as read from the device and as kept in
// event-log streams.
struct TQoEventMsg {
    std::uint32_t ID = 0;   // device that logged it
    double Date = 0.0;      // days since 1899-12-30, converted from device time
    std::uint8_t Code = 0;  // event code
    std::uint8_t Arg1 = 0;  // zone, user or device number, by code
    std::uint8_t Arg2 = 0;
    TQoLoopMask Arg3{};  // loops concerned
};
static_assert(sizeof(TQoEventMsg) == 21);

struct TQoAlarmStruct {
    std::uint8_t AlarmMask = 0;  // bits of the alarm kinds
    TQoLoopMask LoopMask{};      // loops in that state
};
static_assert(sizeof(TQoAlarmStruct) == 7);

// Status of a control panel.
struct TQoStatusData {
    TQoLoopMask ZoneOnGuardMask{};
    TQoLoopMask LoopOnGuardMask{};
    TQoAlarmStruct AlarmLevel1Status{};
    TQoAlarmStruct AlarmLevel2Status{};
    TQoAlarmStruct TroubleStatus{};
    TQoAlarmStruct WarningStatus{};
    std::uint32_t LogNum = 0;  // number of the newest event-log message
};
static_assert(sizeof(TQoStatusData) == 44);

#pragma pack(pop)

// Stream transfer of the records; reads throw EQoStreamError on a short stream.
TQoKey ReadKey(TQoStream& stream);
void WriteKey(TQoStream& stream, const TQoKey& key);
TQoLoopMask ReadLoopMask(TQoStream& stream);
void WriteLoopMask(TQoStream& stream, const TQoLoopMask& mask);
TQoObjectLoopMask ReadObjectLoopMask(TQoStream& stream);
void WriteObjectLoopMask(TQoStream& stream, const TQoObjectLoopMask& mask);
TQoAlarmStruct ReadAlarmStruct(TQoStream& stream);
void WriteAlarmStruct(TQoStream& stream, const TQoAlarmStruct& value);
TQoStatusData ReadStatusData(TQoStream& stream);
void WriteStatusData(TQoStream& stream, const TQoStatusData& value);
TQoEventMsg ReadEventMsg(TQoStream& stream);
void WriteEventMsg(TQoStream& stream, const TQoEventMsg& value);

// Loop sets; Loop is a 0-based loop index. Indexes past the set read as false
// and are never written.
bool IsLoopInMask(std::uint8_t loop, const TQoLoopMask& mask);
bool IsObjectLoopInMask(std::uint8_t loop, const TQoObjectLoopMask& mask);
void SetLoopInMask(std::uint8_t loop, TQoLoopMask& mask, bool flag);
void SetObjectLoopInMask(std::uint8_t loop, TQoObjectLoopMask& mask, bool flag);
// Some loop is in both sets (all 8 bytes).
bool ObjectLoopMasksIntersect(const TQoObjectLoopMask& a, const TQoObjectLoopMask& b);
// Some loop is in both sets (the first 6 bytes of A).
bool LoopMasksIntersect(const TQoObjectLoopMask& a, const TQoLoopMask& b);
// Byte i of the result is A[i] AND B[i], i = 0 to 5.
TQoLoopMask AndLoopMask(const TQoObjectLoopMask& a, const TQoLoopMask& b);

// Device time: the devices count seconds since 1970-01-01 00:00 in local
// standard time all year round. The PC's date-time is local wall time, so a
// moment that falls in daylight saving time is one hour ahead of the device's
// count. Daylight saving is decided for the moment being converted, never
// for the present, so a message logged in winter reads the same in summer.
//
// Device seconds to local wall date-time (days since 1899-12-30).
double DeviceTimeToDateTime(std::uint32_t seconds);
// Local wall date-time to device seconds, fraction of a second dropped.
// Empty when the value is not a date the device can hold (before 1970-01-01
// 00:00 standard time, past 32-bit seconds, or not a number).
// A wall time that occurs twice (the hour repeated when daylight saving ends)
// is taken as the first, daylight one; one that never occurs (the hour
// skipped when it begins) is taken as standard time.
std::optional<std::uint32_t> DateTimeToDeviceTime(double value);

// Two panel states are the same: the four alarm masks and all six loop sets
// agree. LogNum is not compared.
bool IsSameStatusData(const TQoStatusData& a, const TQoStatusData& b);
