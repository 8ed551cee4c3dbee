#pragma once
// Event texts and categories: what the event-log window, its exports and the
// live-monitoring window say about one 21-byte event record. The codes and
// the meaning of their arguments are fixed by the devices; this unit is the
// one place that names them.
//
// Plain functions over a record, no state. Texts are UTF-8.
#include "core/QoCommon.h"

#include <cstdint>
#include <string>
#include <vector>

class TQoStream;

// The display categories of the event codes.
enum TQorEventCategory : int {
    ecAlarm = 1,
    ecFault = 2,
    ecArming = 3,
    ecDisarming = 4,
    ecAccessControl = 5,
    ecNotification = 6,
};

// The link records the program makes itself (never logged by a device).
inline constexpr std::uint8_t kEventLinkRestored = 254;
inline constexpr std::uint8_t kEventLinkLost = 255;

// 1 to 6 by the record's Code; every code without a category of its own
// (0, the unknown ones, the link records) is a notification.
int GetEventCategory(const TQoEventMsg& Msg);

// The loops of a mask as "1,5,17", in order; an empty mask gives "0".
std::string LoopMaskToText(const TQoLoopMask& Mask);

// The peripheral a tamper or peripheral-link record speaks of, as
// " (text)", or empty for the device itself. A record whose ID is above 32
// names the peripheral by its bus address in Arg2; a hub's record (ID 0 to
// 32, the number of the hub's device) by its kind in Arg1 and number in Arg2.
std::string GetEventSourceText(const TQoEventMsg& Msg);

// The sentence of a record. The link records 254 and 255 are not the
// devices' and have their own texts in the monitoring window.
std::string GetEventText(const TQoEventMsg& Msg);

// The records of an event log as a device's ReadEventLog leaves it: whole
// 21-byte records from position 0 (a partial last record is left out). The
// stream's position is left at the end of the last record read.
std::vector<TQoEventMsg> ReadEventLogRecords(TQoStream& Stream);
