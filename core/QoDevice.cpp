/*
 * Reads and writes a device's stream block (ID, then Description) after its owner's block, and
 * builds two queries on the driver's ReadID: whether the device answers at its own address, and
 * its revision.
 */
#include "core/QoDevice.h"

TQoDevice::TQoDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(ADescription) {}

void TQoDevice::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoObject::SaveToStream(Stream);
        Stream.WriteU32(FID);
        Stream.WriteText32(FDescription);
    });
}

void TQoDevice::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoObject::LoadFromStream(Stream);
        const std::uint32_t id = Stream.ReadU32();
        std::u16string description = Stream.ReadText32();
        // Both fields are assigned only after both reads have succeeded, so a short stream throws
        // before the ID or the description changes.
        FID = id;
        FDescription = std::move(description);
    });
}

bool TQoDevice::IsDeviceConnected() {
    std::uint32_t id = ID();
    std::uint8_t upgrade = 0;
    return ReadID(id, upgrade);
}

bool TQoDevice::ReadRevision(std::uint8_t& Revision) {
    std::uint32_t id = ID();
    std::uint8_t upgrade = 0;
    if (!ReadID(id, upgrade)) return false;
    std::uint8_t revision = upgrade & 0x0F;
    // Example: an upgrade byte of 0x30 has a zero low nibble, so the family's RevisionWhenZero is
    // used (5 for a Pelna panel); for a family with no traits the revision stays 0.
    if (revision == 0) {
        if (const TQoFamilyTraits* traits = QoFamilyTraits(Family())) revision = traits->RevisionWhenZero;
    }
    Revision = revision;
    return true;
}
