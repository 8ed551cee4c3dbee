/*
 * Builds a device's driver by the top byte of its ID: a creator set through OverrideDeviceCreator
 * wins over the family's row in kQoFamilies, and no creator or an exception gives null.
 */
#include "core/QoFamilyRegistry.h"

#include <array>

namespace {

// One slot for every possible family byte; an empty std::function means the table's creator is
// used.
std::array<TQoDeviceCreator, 256> gCreatorOverrides;

}  // namespace

void OverrideDeviceCreator(std::uint8_t Family, TQoDeviceCreator Creator) {
    gCreatorOverrides[Family] = std::move(Creator);
}

std::unique_ptr<TQoObject> QoCreateDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                          const TQoKey* AMasterCode) {
    const auto& override = gCreatorOverrides[DeviceFamily(AID)];
    const TQoFamilyTraits* traits = QoFamilyTraitsOfID(AID);
    if (!override && (traits == nullptr || traits->Create == nullptr)) return nullptr;
    try {
        if (override) return override(AOwner, AID, ADescription, AMasterCode);
        return traits->Create(AOwner, AID, ADescription, AMasterCode);
    } catch (...) {
        return nullptr;
    }
}
