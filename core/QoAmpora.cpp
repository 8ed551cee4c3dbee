/*
 * Each query builds a command, sends it through Transact with the firmware's exchange limit and a
 * reply-length check, then unpacks the reply. ReadStatus keeps the status byte in an atomic, and
 * StatusEventCodes and ZelkStatusExt derive events and a packed status from such bytes. Only
 * ReadID chooses its path by whether the device sits behind a hub.
 */
#include "core/QoAmpora.h"

#include <bit>
#include <cmath>

TQoAmpora::TQoAmpora(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription)
    : TQoSimpleDevice(AOwner, AID, ADescription) {}

// The parameter is unused, and the object starts with ID 0 and no description.
std::unique_ptr<TQoAmpora> TQoAmpora::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoAmpora>(AOwner, 0, std::u16string());
}

namespace {

// Event codes of the status byte's conditions.
constexpr std::uint8_t kCodeSwitchedOff = 3;
constexpr std::uint8_t kCodeMainsLost = 13;
constexpr std::uint8_t kCodeMainsRestored = 14;
constexpr std::uint8_t kCodeBatteryLow = 15;
constexpr std::uint8_t kCodeBatteryRestored = 16;
constexpr std::uint8_t kCodeTamper = 25;
constexpr std::uint8_t kCodeTamperRestored = 26;

}  // namespace

std::vector<std::uint8_t> TQoAmpora::StatusEventCodes(std::uint8_t Before, std::uint8_t After) const {
    std::vector<std::uint8_t> codes;
    // rose is true when a masked bit is set in After but not in Before; fell is the reverse.
    const auto rose = [&](std::uint8_t mask) { return (After & ~Before & mask) != 0; };
    const auto fell = [&](std::uint8_t mask) { return (Before & ~After & mask) != 0; };
    if (rose(0x01)) codes.push_back(kCodeMainsLost);
    if (fell(0x01)) codes.push_back(kCodeMainsRestored);
    // The change 0x02 to 0x06 sets bit 2, so battery low is reported, and 0x06 to 0x00 reports
    // battery restored. The change 0x06 to 0x02 reports nothing, because no bit sets and one stays
    // set.
    if (((Before ^ After) & 0x06) != 0) {
        if (rose(0x06)) codes.push_back(kCodeBatteryLow);
        else if ((After & 0x06) == 0) codes.push_back(kCodeBatteryRestored);
    }
    if (rose(0x10)) codes.push_back(kCodeSwitchedOff);
    if (rose(0x80)) codes.push_back(kCodeTamper);
    if (fell(0x80)) codes.push_back(kCodeTamperRestored);
    return codes;
}

std::unique_ptr<TQoObject> TQoAmpora::CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey*) {
    return std::make_unique<TQoAmpora>(AOwner, AID, ADescription);
}

std::unique_ptr<TQoObject> QoCreatePowerDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                               const TQoKey* AMasterCode) {
    return TQoAmpora::CreateDevice(AOwner, AID, ADescription, AMasterCode);
}

bool TQoAmpora::ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) {
    if (!IsBehindHub()) return TQoSimpleDevice::ReadID(AID, Upgrade);
    TQoReply r;
    // The ID is taken from bytes 1-4 and Upgrade from byte 5.
    if (!Transact({kQoCmdReadID}, kMaxLen, TQoReplyCheck::AtLeast(6), r)) return false;
    AID = r.U32(1);
    Upgrade = r[5];
    return true;
}

bool TQoAmpora::ReadStatus() {
    TQoReply r;
    if (!Transact({kQoCmdReadStatus}, kMaxLen, TQoReplyCheck::Exactly(2), r)) return false;
    FStatusData = r[1];
    return true;
}

bool TQoAmpora::SendOutputForcedOff(std::uint8_t Cmd) {
    TQoReply r;
    return Transact({kQoCmdRelay, Cmd}, kMaxLen, TQoReplyCheck::Exactly(1), r);
}

bool TQoAmpora::ReadValue(std::uint8_t Index, double& Value) {
    TQoReply r;
    if (!Transact({kQoCmdReadPelnaLogMsg, Index}, kMaxLen, TQoReplyCheck::Exactly(5), r)) return false;
    // The four bytes are read as the bit pattern of a float, not as an integer value.
    const float reading = std::bit_cast<float>(r.U32(1));
    if (std::isnan(reading)) return false;
    Value = static_cast<double>(reading);
    return true;
}

TZelkStatusExt TQoAmpora::ZelkStatusExt() const {
    TZelkStatusExt ext{};
    if (!SMOnline()) return ext;
    const std::uint8_t s = Status();
    // Status 0x83 gives DevStatus 0x07, and status 0x01 gives 0x02.
    ext.DevStatus = static_cast<std::uint8_t>(((s >> 7) & 1u) | ((s & 1u) << 1) | (((s >> 1) & 1u) << 2));
    return ext;
}
