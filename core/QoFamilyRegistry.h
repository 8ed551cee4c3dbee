#pragma once
// The driver of each device family: the creator of its row in kQoFamilies,
// unless a test has put a stand-in in its place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/QoCommon.h"
#include "core/QoObject.h"

// A driver class put in place of a family's own (a test's stand-in).
using TQoDeviceCreator = std::function<std::unique_ptr<TQoObject>(
    TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode)>;
// Puts Creator in place of the family's driver; an empty one puts the
// family's own (its row in kQoFamilies) back.
void OverrideDeviceCreator(std::uint8_t Family, TQoDeviceCreator Creator);
// The driver object for AID, by its family; null when the family has no
// driver or creating it fails.
std::unique_ptr<TQoObject> QoCreateDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                          const TQoKey* AMasterCode);
