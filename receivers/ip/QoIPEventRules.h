#pragma once
// What a panel's event code does to the status it concerns, as data: one row
// per code 0 to 41. The controller walks a row for the target of the event
// (a device behind an IP hub, an IP object, or the IP hub itself); codes
// above 41 change and report nothing.
//
// Loop and zone numbers count from 1: an event for loop L changes bit L-1
// of a loop set, one for zone Z bit Z-1 of the zone set, as the status
// reading tests them. Loop or zone 0 changes nothing.
#include <cstdint>

#include "core/QoCommon.h"
#include "receivers/tarvo/QoTarvoRecords.h"

// The change to a status record.
enum class TIPStatusEdit : std::uint8_t {
    None,
    ClearZonesOnGuard,  // bytes 0 to 3 of the zones on guard
    ZoneOnGuard,        // bit Z-1 of the zones on guard
    ClearAlarms,        // alarm level 1, alarm level 2, trouble and warning
    TroubleLoop,        // bit L-1 of the trouble loops
    AlarmLoop,          // bit L-1 of the level-1 alarm loops
    AlarmBit,           // a bit of the level-1 alarm byte
};

// Which sub-objects of an IP object in ExtMode the event concerns.
enum class TIPSubReport : std::uint8_t {
    None,       // the object is reported
    AllStatus,  // the object is reported, then every sub-object's status
    Zone,       // the first sub-object whose ID is Arg2 is reported
    Loop,       // every sub-object holding loop L is reported
};

// After the sub-objects of a Zone or Loop row, with RedirectSubObjectAlarms.
enum class TIPRedirect : std::uint8_t {
    None,
    ObjectStatus,  // the object's status
    ObjectMsg,     // the object's message
};

struct TIPEventRule {
    bool Reports = false;  // false: nothing for any target
    bool Update = false;   // an IP object with ExtVersion asks the panel instead of Edit
    TIPStatusEdit Edit = TIPStatusEdit::None;
    bool Set = false;      // set (true) or clear the bit
    std::int8_t Bit = -1;  // AlarmBit: the bit; -1 changes nothing
    TIPSubReport Subs = TIPSubReport::None;
    TIPRedirect Redirect = TIPRedirect::None;
    bool HubReports = false;  // an IP hub's own event is reported
};

inline constexpr std::int32_t kIPMaxEventCode = 41;

// The row of a code; null for codes below 0 or above 41.
const TIPEventRule* IPEventRule(std::int32_t code);

// Applies the row's change to a status record (L = Arg1 AND 0xFF,
// Z = Arg2 AND 0xFF).
void ApplyIPStatusEdit(const TIPEventRule& rule, const TQoTarvoEventMsg& msg, TQoStatusData& status);

// Codes 28 (device lost) and 29 (device found) of a hub about a panel behind
// it (Arg1 the Pelna or Vistor family) concern its hub object Z.
inline constexpr bool IsIPHubDeviceEvent(const TQoTarvoEventMsg& msg) {
    return (msg.Code == 28 || msg.Code == 29) && (msg.Arg1 == kFamilyPelna || msg.Arg1 == kFamilyVistor);
}
