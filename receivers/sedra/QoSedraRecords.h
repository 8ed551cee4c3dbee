#pragma once
// The Sedra family's records and event types.
#include <cstdint>
#include <functional>

#include "core/QoCommon.h"

class TQoObject;

#pragma pack(push, 1)

// A family event, as the hub's records give it (codes in QoSedraLinkPoll).
struct TQoSedraEventMsg {
    std::int32_t Code = 0;
    std::int32_t Arg1 = 0;
    std::int32_t Arg2 = 0;
    std::int32_t Arg3 = 0;
};
static_assert(sizeof(TQoSedraEventMsg) == 16);

// An object's state as the hub polls fill it. Byte i of each 8-byte field
// belongs to the object's group i; bit b of a loop-mask byte to that group's
// loop b + 1, so the object's loop n is bit n - 1 of the 64-bit mask.
struct TQoSedraObjectStatus {
    std::uint8_t AlarmMask = 0;       // bit 0 alarm, bits 1 to 3 trouble
    TQoObjectLoopMask GroupStatus{};  // per group: 0x10 heard, 0x04 trouble, ...
    TQoObjectLoopMask LoopOnGuardMask{};
    TQoObjectLoopMask LoopAlarmMask{};
    TQoObjectLoopMask LoopFailureMask{};
};
static_assert(sizeof(TQoSedraObjectStatus) == 33);

#pragma pack(pop)

// The family's event types are declared in TQoSedraController (THubLinkEvent,
// TObjectLinkEvent, TGroupLinkEvent, TSedraMsgEvent), since other families
// use some of these names for events of their own.
