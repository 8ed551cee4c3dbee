#pragma once
// How a Contact ID message of a Nesk object becomes a Zelk event and a
// change of the object's state: one table of rows keyed by the event code
// plus 1000 (qualifier E) or plus 2000 (qualifiers R and P), read by one
// interpreter (TQoNeskChannel::ProcessObjectMsg). A row names the Zelk code,
// where its arguments come from, the kind of rule, the status and the bit it
// sets or clears.
#include <cstdint>

#include "receivers/ZelkCommon.h"
#include "receivers/tarvo/QoTarvoRecords.h"

enum class TNeskRuleKind : std::uint8_t {
    Plain,     // the object takes the status and is reported
    Device,    // a DevStatus bit, then the object and (ext mode) its sub-objects' status
    Zone,      // a loop's alarm or failure bit; the object or the matching sub-objects
    User,      // a group armed or disarmed by a user
    DateOnly,  // reported with the status as it is
    System,    // DevStatus and groups 1..24 cleared, everything disarmed
    Service,   // service on or off the premises
};

// Where Zelk Arg1 and Arg2 come from.
enum class TNeskArgs : std::uint8_t {
    None,
    Zone,       // Arg1 := zone or user
    UserGroup,  // group above 0: Arg1 := zone or user, Arg2 := group; else both 0
    Service,    // zone 16 and above: Arg1 := zone - 15; else Arg1 := zone
};

// The bit a row sets or clears.
enum class TNeskBit : std::uint8_t {
    None,
    DevStatus,    // DevStatus bit Bit
    LoopAlarm,    // LoopAlarmMask bit of the zone
    LoopFailure,  // LoopFailureMask bit of the zone
    ZoneOnGuard,  // ZoneOnGuardMask bit of the group
};

// What a row does to the object's guard flag beside its status.
enum class TNeskGuard : std::uint8_t {
    Keep,
    Set,            // IsOnGuard := true
    ClearWithPrev,  // IsOnGuard and PrevStatus.IsOnGuard := false
};

inline constexpr std::uint8_t kNeskByGuard = 0;       // 2 when on guard, else 3
inline constexpr std::uint8_t kNeskUnchanged = 0xFF;  // the status stays

struct TNeskRule {
    std::uint16_t Key = 0;
    std::uint16_t ZelkCode = 0;  // Service: the code below zone 16 (8); 9 from zone 16
    TNeskArgs Args = TNeskArgs::None;
    TNeskRuleKind Kind = TNeskRuleKind::Plain;
    std::uint8_t Status = kNeskByGuard;  // 2..5, by guard, or unchanged
    TNeskBit Bit = TNeskBit::None;
    std::uint8_t DevBit = 0;  // TNeskBit::DevStatus: which bit
    bool Set = false;         // set the bit (else clear); User: arm (else disarm)
    bool Redirect = false;    // Zone in ext mode with redirection: the object is reported after its sub-objects
    TNeskGuard Guard = TNeskGuard::Keep;
};

// The key of a message: Code + 1000 for qualifier E, else Code + 2000, in 16 bits.
std::uint16_t NeskRuleKey(const TQoTarvoEventMsg& msg);

// The row for msg, or null (a key without a row changes nothing).
const TNeskRule* FindNeskRule(const TQoTarvoEventMsg& msg);

// The Zelk event of a row for msg (UID left 0): Code, Arg1 and Arg2.
TZelkEventMsg NeskRuleEvent(const TNeskRule& rule, const TQoTarvoEventMsg& msg);

// The bit index of zone or group number n in a 64-bit mask: n - 1 for n in
// 1..64; -1 for any other number, which changes no bit and matches no
// sub-object.
int NeskMaskIndex(std::int32_t n);

// Sets or clears the bit of number n; numbers outside 1..64 change nothing.
void SetNeskMaskBit(TQoObjectLoopMask& mask, std::int32_t n, bool flag);

// The sub-object's loop mask holds zone n (never for n outside 1..64).
bool NeskMaskHolds(const TQoObjectLoopMask& mask, std::int32_t n);
