#pragma once
// Zelk: the family-neutral layer through which every source of monitoring
// information reports: the core's controller for the panels, zones and power
// supplies it polls, and each receiver family's controller for its objects.
// A watching host needs only this: a 32-bit object UID, a status byte, a
// guard flag, an extended status record and event messages.
//
// Header-only (CMake target qor_zelk), so the core can use it without the
// receiver families.
#include <cstdint>
#include <functional>

#include "core/QoCommon.h"
#include "core/QoStream.h"

class TQoObject;

#pragma pack(push, 1)

// One event of a monitored object.
struct TZelkEventMsg {
    std::uint32_t UID = 0;
    std::uint16_t Code = 0;  // event code of the source
    std::uint16_t Rank = 0;  // the core always sends 0
    std::uint16_t Arg1 = 0;
    std::uint16_t Arg2 = 0;
    std::uint16_t Arg3 = 0;
};
static_assert(sizeof(TZelkEventMsg) == 14);

// An event with its own time (the tracker family).
struct TZelkEventExtMsg {
    std::uint32_t UID = 0;
    double DT = 0.0;  // days since 1899-12-30
    std::uint16_t Code = 0;
    std::uint16_t Rank = 0;
    std::uint16_t Arg1 = 0;
    std::uint16_t Arg2 = 0;
    std::uint16_t Arg3 = 0;
};
static_assert(sizeof(TZelkEventExtMsg) == 22);

// Extended status of an object.
struct TZelkStatusExt {
    std::uint8_t DevStatus = 0;  // status flags of the device, per source
    TQoObjectLoopMask ZoneOnGuardMask{};
    TQoObjectLoopMask LoopOnGuardMask{};
    TQoObjectLoopMask LoopAlarmMask{};
    TQoObjectLoopMask LoopFailureMask{};
};
static_assert(sizeof(TZelkStatusExt) == 33);

// The last status of an object and when it was taken.
struct TZelkPrevStatusExt {
    TZelkStatusExt Status{};
    double StatusDate = 0.0;
};
static_assert(sizeof(TZelkPrevStatusExt) == 41);

#pragma pack(pop)

// ---- stream transfer (field by field, little-endian) -----------------------

inline TZelkEventMsg ReadZelkEventMsg(TQoStream& s) {
    TZelkEventMsg m;
    m.UID = s.ReadU32();
    m.Code = s.ReadU16();
    m.Rank = s.ReadU16();
    m.Arg1 = s.ReadU16();
    m.Arg2 = s.ReadU16();
    m.Arg3 = s.ReadU16();
    return m;
}

inline void WriteZelkEventMsg(TQoStream& s, const TZelkEventMsg& m) {
    s.WriteU32(m.UID);
    s.WriteU16(m.Code);
    s.WriteU16(m.Rank);
    s.WriteU16(m.Arg1);
    s.WriteU16(m.Arg2);
    s.WriteU16(m.Arg3);
}

inline TZelkEventExtMsg ReadZelkEventExtMsg(TQoStream& s) {
    TZelkEventExtMsg m;
    m.UID = s.ReadU32();
    m.DT = s.ReadDouble();
    m.Code = s.ReadU16();
    m.Rank = s.ReadU16();
    m.Arg1 = s.ReadU16();
    m.Arg2 = s.ReadU16();
    m.Arg3 = s.ReadU16();
    return m;
}

inline void WriteZelkEventExtMsg(TQoStream& s, const TZelkEventExtMsg& m) {
    s.WriteU32(m.UID);
    s.WriteDouble(m.DT);
    s.WriteU16(m.Code);
    s.WriteU16(m.Rank);
    s.WriteU16(m.Arg1);
    s.WriteU16(m.Arg2);
    s.WriteU16(m.Arg3);
}

inline TZelkStatusExt ReadZelkStatusExt(TQoStream& s) {
    TZelkStatusExt st;
    st.DevStatus = s.ReadU8();
    st.ZoneOnGuardMask = ReadObjectLoopMask(s);
    st.LoopOnGuardMask = ReadObjectLoopMask(s);
    st.LoopAlarmMask = ReadObjectLoopMask(s);
    st.LoopFailureMask = ReadObjectLoopMask(s);
    return st;
}

inline void WriteZelkStatusExt(TQoStream& s, const TZelkStatusExt& st) {
    s.WriteU8(st.DevStatus);
    WriteObjectLoopMask(s, st.ZoneOnGuardMask);
    WriteObjectLoopMask(s, st.LoopOnGuardMask);
    WriteObjectLoopMask(s, st.LoopAlarmMask);
    WriteObjectLoopMask(s, st.LoopFailureMask);
}

inline TZelkPrevStatusExt ReadZelkPrevStatusExt(TQoStream& s) {
    TZelkPrevStatusExt p;
    p.Status = ReadZelkStatusExt(s);
    p.StatusDate = s.ReadDouble();
    return p;
}

inline void WriteZelkPrevStatusExt(TQoStream& s, const TZelkPrevStatusExt& p) {
    WriteZelkStatusExt(s, p.Status);
    s.WriteDouble(p.StatusDate);
}

// ---- status byte -----------------------------------------------------------

inline constexpr std::uint8_t kZelkStatusOffline = 1;  // offline, or no status yet
inline constexpr std::uint8_t kZelkStatusArmed = 2;
inline constexpr std::uint8_t kZelkStatusDisarmed = 3;
inline constexpr std::uint8_t kZelkStatusTrouble = 4;
inline constexpr std::uint8_t kZelkStatusAlarm = 5;

// DevStatus of the core's panels and zones, from the OR of the panel's four
// alarm masks: bit 0 <- bit 0, bit 1 <- bit 2, bit 2 <- bit 3, bit 3 <- bit 6.
inline std::uint8_t ZelkPanelDevStatus(const TQoStatusData& status) {
    const unsigned all = status.AlarmLevel1Status.AlarmMask | status.AlarmLevel2Status.AlarmMask |
                         status.TroubleStatus.AlarmMask | status.WarningStatus.AlarmMask;
    return static_cast<std::uint8_t>(((all >> 0) & 1u) | (((all >> 2) & 1u) << 1) | (((all >> 3) & 1u) << 2) |
                                     (((all >> 6) & 1u) << 3));
}

// ---- object UID ------------------------------------------------------------
// Top byte: kind of source (and, for most receiver families, the channel);
// bits 8-23: the object; low byte: the sub-object (zone), 0 for the object.

inline constexpr std::uint32_t MakeZelkUID(std::uint8_t top, std::uint16_t object, std::uint8_t sub) {
    return (static_cast<std::uint32_t>(top) << 24) | (static_cast<std::uint32_t>(object) << 8) | sub;
}

inline constexpr std::uint8_t ZelkUIDKind(std::uint32_t uid) { return static_cast<std::uint8_t>(uid >> 24); }
inline constexpr std::uint16_t ZelkUIDObject(std::uint32_t uid) { return static_cast<std::uint16_t>(uid >> 8); }
inline constexpr std::uint8_t ZelkUIDSub(std::uint32_t uid) { return static_cast<std::uint8_t>(uid); }

// Channel part of a receiver family's top byte: channels 1 to 16 give 0 to
// 15; channel 17 comes round to channel 1's value.
inline constexpr std::uint8_t ZelkChannelBits(std::uint32_t channelID) {
    return static_cast<std::uint8_t>((channelID - 1) & 0x0F);
}

// Type code of a core device (hub 0, Pelna 1, Vistor 2, power supply 3), or
// -1 for a device of another family.
inline constexpr int ZelkCoreTypeCode(std::uint32_t deviceID) {
    const TQoFamilyTraits* traits = QoFamilyTraitsOfID(deviceID);
    return traits != nullptr ? traits->ZelkTypeCode : -1;
}

// A core device: top byte (type code OR 0x10), the low 16 bits of the device
// ID, and the zone number for a panel's zone (0 for the panel itself; hubs
// and power supplies have no zones). A device of another family has UID 0.
inline constexpr std::uint32_t ZelkCoreUID(std::uint32_t deviceID, std::uint8_t zone = 0) {
    const int type = ZelkCoreTypeCode(deviceID);
    if (type < 0) return 0;
    const bool panel = type == 1 || type == 2;
    return MakeZelkUID(static_cast<std::uint8_t>(type | 0x10), static_cast<std::uint16_t>(deviceID), panel ? zone : 0);
}

inline constexpr std::uint32_t ZelkTarvoUID(std::uint32_t channelID, std::uint16_t objectID, std::uint8_t subID = 0) {
    return MakeZelkUID(static_cast<std::uint8_t>(0x20 | ZelkChannelBits(channelID)), objectID, subID);
}

inline constexpr std::uint32_t ZelkTarvoFlexUID(std::uint32_t channelID, std::uint16_t objectID) {
    return MakeZelkUID(static_cast<std::uint8_t>(0x50 | ZelkChannelBits(channelID)), objectID, 0);
}

inline constexpr std::uint32_t ZelkNeskUID(std::uint32_t channelID, std::uint16_t objectID, std::uint8_t subID = 0) {
    return MakeZelkUID(static_cast<std::uint8_t>(0x30 | ZelkChannelBits(channelID)), objectID, subID);
}

// An IP hub (device 0) or a device behind it; IP UIDs carry no channel.
inline constexpr std::uint32_t ZelkIPHubUID(std::uint16_t hubID, std::uint8_t deviceNumber = 0) {
    return MakeZelkUID(0x40, hubID, deviceNumber);
}

// An IP object or one of its sub-objects.
inline constexpr std::uint32_t ZelkIPObjectUID(std::uint16_t objectID, std::uint8_t subID = 0) {
    return MakeZelkUID(0x41, objectID, subID);
}

inline constexpr std::uint32_t ZelkBolvaUID(std::uint32_t channelID, std::uint16_t objectID) {
    return MakeZelkUID(static_cast<std::uint8_t>(0x60 | ZelkChannelBits(channelID)), objectID, 0);
}

// Sedra: the node takes bits 16-23 and the object bits 8-15.
inline constexpr std::uint32_t ZelkSedraUID(std::uint32_t channelID, std::uint8_t nodeID, std::uint8_t objectID,
                                            std::uint8_t subID = 0) {
    return MakeZelkUID(static_cast<std::uint8_t>(0x70 | ZelkChannelBits(channelID)),
                       static_cast<std::uint16_t>((nodeID << 8) | objectID), subID);
}

// ---- events ----------------------------------------------------------------
// Raised by a controller (the sender). Records are passed for reading only: a
// handler copies what it keeps. Status, extended status and guard flag are
// those of the object named by the UID when the event is raised.

using TZelkObjectConnectedEvent = std::function<void(TQoObject* sender, std::uint32_t uid, std::uint8_t statusData,
                                                     const TZelkStatusExt& statusExt, bool guardMode)>;
using TZelkObjectDisconnectedEvent = std::function<void(TQoObject* sender, std::uint32_t uid)>;
using TZelkObjectMsgEvent =
    std::function<void(TQoObject* sender, std::uint32_t uid, const TZelkEventMsg& msg, std::uint8_t statusData,
                       const TZelkStatusExt& statusExt, bool guardMode)>;
using TZelkObjectStatusEvent = std::function<void(TQoObject* sender, std::uint32_t uid, std::uint8_t statusData,
                                                  const TZelkStatusExt& statusExt, bool guardMode)>;
