#pragma once
// The master codes a device takes when none is known for it (a device just
// detected, a panel added by a hub's program). One place for the whole
// program: built-in values that the desktop program may replace from its
// settings. Codes are secrets: never log, print or show them in clear.
#include "core/QoCommon.h"

struct TQoMasterCodeDefaults {
    TQoKey Panel{};  // Pelna and Vistor panels: one ASCII digit, then zero bytes
    TQoKey Hub{};    // hub: four ASCII digits, then zero bytes
};

// The built-in defaults ("1" for panels, "1234" for the hub).
TQoMasterCodeDefaults QoBuiltInMasterCodeDefaults();
// The defaults in force. Thread-safe.
TQoMasterCodeDefaults QoMasterCodeDefaults();
// Replaces the defaults; refused (false, nothing changes) unless each is a
// master code: 1 to 7 ASCII digits from the first byte, zero bytes after.
bool SetQoMasterCodeDefaults(const TQoMasterCodeDefaults& Defaults);
// A master code of that form.
bool IsMasterCodeForm(const TQoKey& Code);
