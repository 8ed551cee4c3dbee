#include "app/model/uPelnaProgramData.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Offsets of the image's regions.
constexpr std::size_t kCommon = 16;
constexpr std::size_t kAccess = 26;
constexpr std::size_t kLoops = 32;
constexpr std::size_t kZones = 56;
constexpr std::size_t kPinCode = 68;
constexpr std::size_t kActivators = 72;
constexpr std::size_t kOutputs = 120;
constexpr std::size_t kUserKeys = 136;
constexpr std::size_t kPoliceKeys = 256;
constexpr std::size_t kElectricianKeys = 376;
constexpr std::size_t kUserKeys16 = 496;
constexpr std::size_t kDialNumber1 = 1008;
constexpr std::size_t kDialNumber2 = 1016;
constexpr std::size_t kUserKeys80 = 1024;

constexpr std::uint8_t kBit(int n) { return static_cast<std::uint8_t>(1u << n); }
constexpr bool Has(std::uint8_t v, int bit) { return (v & kBit(bit)) != 0; }
constexpr std::uint8_t Flag(bool on, int bit) { return on ? kBit(bit) : 0; }

void Require(bool ok, const char* what) {
    if (!ok) throw std::out_of_range(std::string("Pelna program: ") + what + " out of range");
}

// The "Алеся" line code: two ranges of shown numbers are stored shifted.
std::uint8_t LineCodeToStored(std::uint8_t shown) {
    if (shown >= 81 && shown <= 95) return static_cast<std::uint8_t>(shown + 128);
    if (shown >= 177 && shown <= 191) return static_cast<std::uint8_t>(shown + 48);
    return shown;
}

std::uint8_t StoredToLineCode(std::uint8_t stored) {
    if (stored >= 209 && stored <= 223) return static_cast<std::uint8_t>(stored - 128);
    if (stored >= 225 && stored <= 239) return static_cast<std::uint8_t>(stored - 48);
    return stored;
}

}  // namespace

// ---- TPelnaCommonSettings ---------------------------------------------------

std::uint16_t TPelnaCommonSettings::ShownDeviceNumber() const {
    if (LinkChannelType == 3) return std::min(DeviceNumber, kMaxPimaDeviceNumber);
    return DeviceNumber;
}

std::uint16_t TPelnaCommonSettings::PimaStation() const {
    return IsPimaStationShowable() ? static_cast<std::uint16_t>(kFirstPimaStation + PimaStationByte) : kFirstPimaStation;
}

bool TPelnaCommonSettings::SetPimaStation(std::uint16_t station) {
    if (station < kFirstPimaStation || station > kLastPimaStation) return false;
    PimaStationByte = static_cast<std::uint8_t>(station - kFirstPimaStation);
    return true;
}

// ---- construction and capacities --------------------------------------------

TPelnaProgramData::TPelnaProgramData(std::uint8_t revision, std::uint8_t variant)
    : FRevision(revision),
      FVariant(variant),
      FLoopCount(PelnaLoopCount(variant)),
      FData(PelnaImageSize(revision, variant), 0) {}

TPelnaProgramData::TPelnaProgramData(std::uint8_t revision, std::uint8_t variant, TQoStream& stream)
    : TPelnaProgramData(revision, variant) {
    if (stream.Size() > 0) FillFrom(stream, 1, FData);
}

int TPelnaProgramData::DeviceMaxACSCount() const {
    if (FRevision <= 3) return 0;
    if (FRevision == 4) return FLoopCount == 2 ? 0 : (FLoopCount == 4 ? 1 : 2);
    return FLoopCount == 2 ? 1 : 2;
}

int TPelnaProgramData::DeviceMaxUDCount() const {
    if (FLoopCount == 2) return 1;
    if (FRevision >= 5) return 2;
    return FLoopCount == 6 ? 2 : 1;
}

int TPelnaProgramData::DeviceMaxUserKeyCount() const { return PelnaMaxUserKey(FRevision, FVariant); }

bool TPelnaProgramData::LinkChannelOffered() const { return FRevision >= 7 || FLoopCount > 2; }

bool TPelnaProgramData::AdcCorrectionOffered() const {
    return (FLoopCount > 2 && FRevision >= 5) || FRevision >= 7;
}

bool TPelnaProgramData::SirenFaultSourceOffered() const { return FRevision >= 5 && FLoopCount > 2; }

// ---- streams -------------------------------------------------------------------

// Reads the image part of a stream from position into a zeroed buffer of the
// image's size: as many bytes as the stream holds, up to that size.
void TPelnaProgramData::FillFrom(TQoStream& stream, std::uint64_t position, std::vector<std::uint8_t>& into) const {
    std::fill(into.begin(), into.end(), 0);
    const std::uint64_t available = stream.Size() > position ? stream.Size() - position : 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), available));
    stream.SetPosition(position);
    stream.ReadBuffer(into.data(), count);
}

bool TPelnaProgramData::LoadProgramFromStream(TQoStream* stream) {
    if (stream == nullptr || stream->Size() == 0) return false;
    try {
        stream->SetPosition(0);
        if (stream->ReadU8() != kPelnaFamilyByte) return false;
        std::vector<std::uint8_t> image(FData.size(), 0);
        FillFrom(*stream, 1, image);
        FData.swap(image);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TPelnaProgramData::SaveProgramToStream(TQoMemoryStream& stream) const {
    try {
        stream.Clear();
        stream.WriteU8(kPelnaFamilyByte);
        stream.WriteBuffer(FData.data(), FData.size());
        stream.SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TPelnaProgramData::SaveServiceKeyListToStream(TQoMemoryStream& stream) const {
    try {
        stream.Clear();
        stream.WriteBuffer(FData.data() + kServiceKeyListOffset, kServiceKeyListSize);
        stream.SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TPelnaProgramData::LoadServiceKeyListFromStream(TQoStream* stream) {
    if (stream == nullptr || stream->Size() == 0) return false;
    try {
        std::vector<std::uint8_t> list(kServiceKeyListSize, 0);
        FillFrom(*stream, 0, list);
        std::copy(list.begin(), list.end(), FData.begin() + kServiceKeyListOffset);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- common settings --------------------------------------------------------

std::uint8_t TPelnaProgramData::DecodeLinkType(std::uint8_t byte16) {
    return static_cast<std::uint8_t>((Has(byte16, 4) ? 1 : 0) | (Has(byte16, 5) ? 2 : 0) | (Has(byte16, 7) ? 4 : 0));
}

std::uint8_t TPelnaProgramData::EncodeLinkType(std::uint8_t type) {
    return static_cast<std::uint8_t>(Flag(type & 1, 4) | Flag(type & 2, 5) | Flag(type & 4, 7));
}

std::uint8_t TPelnaProgramData::StoredSecuritySystemType() const {
    const std::uint8_t type = At(kCommon) & 0x03;
    return type == 3 ? 0 : type;
}

TPelnaCommonSettings TPelnaProgramData::CommonSettings() const {
    TPelnaCommonSettings s;
    const std::uint8_t b16 = At(16), b18 = At(18), b24 = At(24);
    s.SecuritySystemType = StoredSecuritySystemType();
    s.RestoreStateAfterPowerFailure = Has(b16, 3);
    s.NoCommonLoopExclusion = Has(b16, 6);
    const std::uint8_t lineCode = StoredToLineCode(At(17));
    s.LineCode = lineCode > 200 ? 0 : lineCode;
    const std::uint8_t address = b18 & 0x03;
    s.StartCardAddress = (address == 0 || address == 3) ? 1 : address;
    s.SirenLoopFaultIndication = Has(b18, 6);
    s.NoLinkCheckOnArming = Has(b18, 7);
    if (FRevision >= 6) {
        s.LinkChannelType = DecodeLinkType(b16);
    } else {
        const std::uint8_t type = (b16 >> 4) & 0x03;
        s.LinkChannelType = type == 3 ? 0 : type;
    }
    s.MonitoredZoneCount = At(20) > 6 ? 0 : At(20);
    s.DeviceNumber = static_cast<std::uint16_t>(At(21) | (At(22) << 8));
    s.PimaStationByte = At(23);
    s.FramesPerPacket = b24 & 0x03;
    s.PacketsPerMessage = (b24 >> 2) & 0x03;
    s.ExtendedMessageSet = Has(b24, 7);
    s.SelfTestInterval = At(25);
    if (FData.size() >= kDialNumber2 + 8) {
        std::copy_n(FData.begin() + kDialNumber1, 8, s.DialNumber1.begin());
        std::copy_n(FData.begin() + kDialNumber2, 8, s.DialNumber2.begin());
    }
    s.PinCode = static_cast<std::uint16_t>(At(kPinCode) | (At(kPinCode + 1) << 8));
    return s;
}

// The common settings are written in the panel editor's order: byte 16
// cleared; its flags and the security-system type; the "Атлас" output bits
// cleared unless the type is "Атлас"; byte 17; byte 18; then the link channel.
// Link settings exist only where the panel offers them and, beyond the type,
// only from revision 6; every byte a link type does not use is written as 0.
void TPelnaProgramData::SetCommonSettings(const TPelnaCommonSettings& s) {
    Require(s.SecuritySystemType <= 2, "security-system type");
    Require(s.LineCode <= 200, "line code");
    Require(s.StartCardAddress == 1 || s.StartCardAddress == 2, "start card address");
    Require(s.LinkChannelType < LinkChannelTypeCount(), "link-channel type");
    Require(s.MonitoredZoneCount <= 6, "monitored zone count");
    Require(s.FramesPerPacket <= 3, "frames per packet");
    Require(s.PacketsPerMessage <= 3, "packets per message");

    std::uint8_t b16 = 0;
    b16 |= Flag(s.RestoreStateAfterPowerFailure, 3) | Flag(s.NoCommonLoopExclusion, 6);
    b16 |= s.SecuritySystemType;
    At(16) = b16;
    if (s.SecuritySystemType != 1)
        for (int i = 0; i < kOutputCount; ++i) At(kOutputs + 2 * i) &= static_cast<std::uint8_t>(~kBit(2));
    At(17) = LineCodeToStored(s.LineCode);
    At(18) = static_cast<std::uint8_t>(s.StartCardAddress | Flag(s.SirenLoopFaultIndication, 6) |
                                       Flag(s.NoLinkCheckOnArming, 7));

    if (!LinkChannelOffered()) {
        Zero(20, 25);
        return;
    }
    const std::uint8_t t = s.LinkChannelType;
    if (FRevision < 6) {
        At(16) = static_cast<std::uint8_t>(At(16) | (t << 4));
        Zero(20, 25);
        return;
    }
    At(16) = static_cast<std::uint8_t>((At(16) & 0x4F) | EncodeLinkType(t));
    At(20) = t == 0 ? 0 : s.MonitoredZoneCount;
    std::uint16_t number = t <= 1 ? 0 : s.DeviceNumber;
    if (t == 3) number = std::min(number, TPelnaCommonSettings::kMaxPimaDeviceNumber);
    At(21) = static_cast<std::uint8_t>(number);
    At(22) = static_cast<std::uint8_t>(number >> 8);
    At(25) = t <= 1 ? 0 : s.SelfTestInterval;
    if (t == 3) {
        At(23) = s.PimaStationByte;
        At(24) = static_cast<std::uint8_t>(s.FramesPerPacket | (s.PacketsPerMessage << 2) |
                                           Flag(s.ExtendedMessageSet, 7));
    } else {
        At(23) = 0;
        At(24) = 0;
    }
    if (FData.size() >= kDialNumber2 + 8) {
        const TPelnaDialNumber empty{};
        const TPelnaDialNumber& d1 = t >= 4 ? s.DialNumber1 : empty;
        const TPelnaDialNumber& d2 = t >= 4 ? s.DialNumber2 : empty;
        std::copy(d1.begin(), d1.end(), FData.begin() + kDialNumber1);
        std::copy(d2.begin(), d2.end(), FData.begin() + kDialNumber2);
    }
    if (t == 7) {
        At(kPinCode) = static_cast<std::uint8_t>(s.PinCode);
        At(kPinCode + 1) = static_cast<std::uint8_t>(s.PinCode >> 8);
    }
}

// ---- items -------------------------------------------------------------------

int TPelnaProgramData::ItemCount(TPelnaItemKind kind) const {
    switch (kind) {
        case TPelnaItemKind::Loop:
        case TPelnaItemKind::Zone: return FLoopCount;
        case TPelnaItemKind::AccessSystem: return DeviceMaxACSCount();
        case TPelnaItemKind::Activator: return kActivatorCount;
        case TPelnaItemKind::Output: return kOutputCount;
        case TPelnaItemKind::UserKey: return DeviceMaxUserKeyCount();
        case TPelnaItemKind::PoliceKey:
        case TPelnaItemKind::ElectricianKey: return kServiceKeyCount;
    }
    return 0;
}

void TPelnaProgramData::CheckIndex(TPelnaItemKind kind, int index) const {
    Require(index >= 0 && index < ItemCount(kind), "item index");
}

std::size_t TPelnaProgramData::ItemSize(TPelnaItemKind kind) {
    switch (kind) {
        case TPelnaItemKind::Loop: return 4;
        case TPelnaItemKind::Zone: return 2;
        case TPelnaItemKind::AccessSystem: return 3;
        case TPelnaItemKind::Activator: return 6;
        case TPelnaItemKind::Output: return 2;
        case TPelnaItemKind::UserKey:
        case TPelnaItemKind::PoliceKey:
        case TPelnaItemKind::ElectricianKey: return kPelnaKeySize;
    }
    return 0;
}

std::size_t TPelnaProgramData::ItemOffset(TPelnaItemKind kind, int index) const {
    CheckIndex(kind, index);
    const auto i = static_cast<std::size_t>(index);
    switch (kind) {
        case TPelnaItemKind::Loop: return kLoops + 4 * i;
        case TPelnaItemKind::Zone: return kZones + 2 * i;
        case TPelnaItemKind::AccessSystem: return kAccess + 3 * i;
        case TPelnaItemKind::Activator: return kActivators + 6 * i;
        case TPelnaItemKind::Output: return kOutputs + 2 * i;
        case TPelnaItemKind::UserKey: return *PelnaUserKeyOffset(FRevision, FVariant, static_cast<std::uint32_t>(index) + 1);
        case TPelnaItemKind::PoliceKey: return kPoliceKeys + kPelnaKeySize * i;
        case TPelnaItemKind::ElectricianKey: return kElectricianKeys + kPelnaKeySize * i;
    }
    return 0;
}

std::span<const std::uint8_t> TPelnaProgramData::Item(TPelnaItemKind kind, int index) const {
    return std::span<const std::uint8_t>(FData).subspan(ItemOffset(kind, index), ItemSize(kind));
}

TPelnaLoop TPelnaProgramData::Loop(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Loop, index);
    const std::uint8_t b0 = At(o), b1 = At(o + 1), b2 = At(o + 2);
    TPelnaLoop l;
    l.Type = b0 & 0x07;
    l.Reaction = (b0 >> 4) & 0x03;
    l.LinkedWithNext = Has(b0, 6);
    l.LinkedWithPrevious = Has(b0, 7);
    l.ExitDelay = b1;
    l.EntryDelay = b2;
    l.VerificationTime = b2;
    l.AdcCorrection = b1;
    l.OutputRelay = (b1 == 0 || b1 > 7) ? 1 : b1;
    return l;
}

void TPelnaProgramData::SetLoop(int index, const TPelnaLoop& l) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Loop, index);
    Require(l.Type <= 7, "loop type");
    Require(l.Reaction <= 3, "loop reaction");
    if (l.Type == 7) Require(l.OutputRelay >= 1 && l.OutputRelay <= 7, "output relay");
    std::uint8_t b1 = 0, b2 = 0;
    switch (l.Type) {
        case 0: b1 = l.ExitDelay; b2 = l.EntryDelay; break;
        case 7: b1 = l.OutputRelay; break;
        case 3: case 4: case 5: case 6:
            b2 = l.VerificationTime;
            b1 = AdcCorrectionOffered() ? l.AdcCorrection : 0;
            break;
        default: break;
    }
    At(o) = static_cast<std::uint8_t>(l.Reaction * 16 + l.Type) | Flag(l.LinkedWithNext, 6) |
            Flag(l.LinkedWithPrevious, 7);
    At(o + 1) = b1;
    At(o + 2) = b2;
    At(o + 3) = 0;
}

TPelnaZone TPelnaProgramData::Zone(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Zone, index);
    return {At(o), At(o + 1), Has(At(19), index)};
}

void TPelnaProgramData::SetZone(int index, const TPelnaZone& z) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Zone, index);
    At(o) = z.LoopMask & LoopBits();
    At(o + 1) = z.DisarmConfirmDelay;
    const bool shown = DeviceMaxUDCount() == 2 && z.ShownOnAccessDevice2;
    At(19) = static_cast<std::uint8_t>((At(19) & ~kBit(index)) | Flag(shown, index));
}

TPelnaAccessSystem TPelnaProgramData::AccessSystem(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::AccessSystem, index);
    const std::uint8_t b0 = At(o), b1 = At(o + 1);
    return {static_cast<std::uint8_t>(b0 & 0x3F), Has(b0, 6), Has(b0, 7),
            static_cast<std::uint8_t>(b1 & 0x3F), Has(b1, 6), Has(b1, 7), At(o + 2)};
}

void TPelnaProgramData::SetAccessSystem(int index, const TPelnaAccessSystem& a) {
    const std::size_t o = ItemOffset(TPelnaItemKind::AccessSystem, index);
    At(o) = static_cast<std::uint8_t>((a.ZoneMask & LoopBits()) | Flag(a.ExitButton, 6) |
                                      Flag(a.AnyKeyPassWhenDisarmed, 7));
    At(o + 1) = static_cast<std::uint8_t>((a.ButtonLoopMask & LoopBits()) | Flag(a.DisarmConfirmButton, 6) |
                                          Flag(a.ReportPassage, 7));
    At(o + 2) = a.ArmingDelay;
}

// Alarm level: the code in byte 0 bits 0-1 and the extended flag in byte 5
// bit 3. With the flag, code 1 is level 5 and any other code level 4.
TPelnaActivator TPelnaProgramData::Activator(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Activator, index);
    const std::uint8_t b0 = At(o), b5 = At(o + 5);
    TPelnaActivator a;
    const std::uint8_t code = b0 & 0x03;
    a.AlarmLevel = Has(b5, 3) ? (code == 1 ? 5 : 4) : code;
    a.FollowGuardState = Has(b0, 2);
    a.ResetByButton = Has(b0, 3);
    a.ReactionType = (b0 >> 4) & 0x03;
    a.ResetByKey = Has(b0, 6);
    a.DurationInMinutes = Has(b0, 7);
    a.Sources = At(o + 1) & 0x7F;
    a.LoopMask = At(o + 2);
    a.StartDelay = At(o + 3);
    a.Duration = At(o + 4);
    a.ByAccessSystem1 = Has(b5, 4);
    a.ByAccessSystem2 = Has(b5, 5);
    a.NoReset = Has(b5, 6);
    a.LogStateChanges = Has(b5, 7);
    return a;
}

void TPelnaProgramData::SetActivator(int index, const TPelnaActivator& a) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Activator, index);
    Require(a.AlarmLevel <= 5, "alarm level");
    Require(a.ReactionType <= 3, "reaction type");
    std::uint8_t code = a.AlarmLevel;
    bool extended = false;
    if (a.AlarmLevel == 4) {
        code = 0;
        extended = true;
    } else if (a.AlarmLevel == 5) {
        code = 1;
        extended = true;
    }
    const std::uint8_t sources = SirenFaultSourceOffered() ? 0x7F : 0x3F;
    const int acs = DeviceMaxACSCount();
    At(o) = static_cast<std::uint8_t>(code | (a.ReactionType << 4) | Flag(a.FollowGuardState, 2) |
                                      Flag(a.ResetByKey, 6) | Flag(a.ResetByButton, 3) |
                                      Flag(a.DurationInMinutes, 7));
    At(o + 1) = a.Sources & sources;
    At(o + 2) = a.LoopMask & LoopBits();
    At(o + 3) = a.StartDelay;
    At(o + 4) = a.Duration;
    At(o + 5) = static_cast<std::uint8_t>(Flag(extended, 3) | Flag(a.NoReset, 6) | Flag(a.LogStateChanges, 7) |
                                          Flag(acs >= 1 && a.ByAccessSystem1, 4) |
                                          Flag(acs >= 2 && a.ByAccessSystem2, 5));
}

TPelnaOutput TPelnaProgramData::Output(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Output, index);
    const std::uint8_t b0 = At(o);
    return {Has(b0, 0), Has(b0, 1), StoredSecuritySystemType() == 1 && Has(b0, 2), Has(b0, 3), Has(b0, 7), At(o + 1)};
}

// Bits 4 to 6 of byte 0 are the panel's own and stay; the "Атлас" bit is
// written only while the security-system type is "Атлас".
void TPelnaProgramData::SetOutput(int index, const TPelnaOutput& out) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Output, index);
    std::uint8_t keep = 0x70;
    std::uint8_t atlas = 0;
    if (StoredSecuritySystemType() == 1)
        atlas = Flag(out.AtlasOutput, 2);
    else
        keep |= kBit(2);
    At(o) = static_cast<std::uint8_t>((At(o) & keep) | atlas | Flag(out.NormallyEnergised, 0) |
                                      Flag(out.ResetRelay, 1) | Flag(out.ExitLastSecondIndication, 3) |
                                      Flag(out.ServiceLedIndication, 7));
    At(o + 1) = out.ActivatorMask;
}

TPelnaKey TPelnaProgramData::UserKeyRecord(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::UserKey, index);
    TPelnaKey k;
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o), k.Key.size(), k.Key.begin());
    k.AreaMask = At(o + 7);
    return k;
}

TPelnaUserKey TPelnaProgramData::UserKey(int index) const {
    const TPelnaKey record = UserKeyRecord(index);
    const std::uint8_t m = record.AreaMask;
    const auto zone = [this](int z) { return static_cast<std::uint8_t>(z > FLoopCount ? 0 : z); };
    return {record.Key, zone(m & 0x07), Has(m, 3), zone((m >> 4) & 0x07), Has(m, 7)};
}

void TPelnaProgramData::SetUserKey(int index, const TPelnaUserKey& key) {
    const std::size_t o = ItemOffset(TPelnaItemKind::UserKey, index);
    Require(key.Zone1 <= FLoopCount, "zone of access device 1");
    Require(key.Zone2 <= FLoopCount, "zone of access device 2");
    const int acs = DeviceMaxACSCount();
    std::uint8_t mask = key.Zone1;
    if (DeviceMaxUDCount() == 2) mask = static_cast<std::uint8_t>(mask | (key.Zone2 << 4));
    mask |= Flag(acs >= 1 && key.Access1, 3) | Flag(acs >= 2 && key.Access2, 7);
    std::copy(key.Key.begin(), key.Key.end(), FData.begin() + static_cast<std::ptrdiff_t>(o));
    At(o + 7) = mask;
}

TQoKey TPelnaProgramData::PoliceKey(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::PoliceKey, index);
    TQoKey k;
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o), k.size(), k.begin());
    return k;
}

void TPelnaProgramData::SetPoliceKey(int index, const TQoKey& key) {
    const std::size_t o = ItemOffset(TPelnaItemKind::PoliceKey, index);
    std::copy(key.begin(), key.end(), FData.begin() + static_cast<std::ptrdiff_t>(o));
}

TQoKey TPelnaProgramData::ElectricianKey(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::ElectricianKey, index);
    TQoKey k;
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o), k.size(), k.begin());
    return k;
}

void TPelnaProgramData::SetElectricianKey(int index, const TQoKey& key) {
    const std::size_t o = ItemOffset(TPelnaItemKind::ElectricianKey, index);
    std::copy(key.begin(), key.end(), FData.begin() + static_cast<std::ptrdiff_t>(o));
}

// ---- clipboard ---------------------------------------------------------------

std::vector<std::uint8_t> TPelnaProgramData::CopyItem(TPelnaItemKind kind, int index) const {
    const auto item = Item(kind, index);
    std::vector<std::uint8_t> data(item.begin(), item.end());
    if (kind == TPelnaItemKind::UserKey) std::fill_n(data.begin(), sizeof(TQoKey), 0);
    return data;
}

bool TPelnaProgramData::PasteItem(TPelnaItemKind kind, int index, std::span<const std::uint8_t> data) {
    const std::size_t o = ItemOffset(kind, index);
    if (data.size() != ItemSize(kind)) return false;
    std::size_t from = 0;
    if (kind == TPelnaItemKind::UserKey) from = sizeof(TQoKey);  // the key keeps its own code
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(),
              FData.begin() + static_cast<std::ptrdiff_t>(o + from));
    return true;
}

// ---- clearing ----------------------------------------------------------------

void TPelnaProgramData::Zero(std::size_t from, std::size_t to) {
    if (from >= FData.size()) return;
    to = std::min(to, FData.size() - 1);
    std::fill(FData.begin() + static_cast<std::ptrdiff_t>(from), FData.begin() + static_cast<std::ptrdiff_t>(to) + 1, 0);
}

// The header stays; every user key goes with the rest, so no key the
// installer meant to revoke is left in the panel.
void TPelnaProgramData::ClearProgram() { Zero(kHeaderSize, FData.size() - 1); }

void TPelnaProgramData::ClearPage(TPelnaPage page) {
    switch (page) {
        case TPelnaPage::Common:
            Zero(16, 19);
            if (FRevision < 6) {
                Zero(20, 23);
            } else {
                Zero(20, 25);
                Zero(kDialNumber1, kUserKeys80 - 1);
            }
            break;
        case TPelnaPage::Loops: Zero(kLoops, kZones - 1); break;
        case TPelnaPage::Zones: Zero(kZones, kPinCode - 1); break;
        case TPelnaPage::AccessSystems: Zero(kAccess, kLoops - 1); break;
        case TPelnaPage::Activators: Zero(kActivators, kOutputs - 1); break;
        case TPelnaPage::Outputs: Zero(kOutputs, kUserKeys - 1); break;
        case TPelnaPage::UserKeys:
            Zero(kUserKeys, kPoliceKeys - 1);
            Zero(kUserKeys16, kDialNumber1 - 1);
            Zero(kUserKeys80, FData.size() - 1);
            break;
        case TPelnaPage::PoliceKeys: Zero(kPoliceKeys, kElectricianKeys - 1); break;
        case TPelnaPage::ElectricianKeys: Zero(kElectricianKeys, kUserKeys16 - 1); break;
    }
}
