/*
 * Reads and writes the settings of one panel program image, a byte vector FData with each region
 * at a fixed offset. The revision and variant fixed at construction decide the image size, the
 * loop count and which features the panel offers. The capacity methods derive item counts and
 * feature gates from them, and setters use those gates to mask or zero the bits of features that
 * are absent. Items are located through ItemOffset, which checks the index against ItemCount
 * before any byte is touched, and ItemSize; these two also drive the byte-level clipboard copy and
 * paste. Getters decode bit fields into the settings structs, while setters validate with Require
 * and re-encode, so a read after a write can differ where a field was clamped or dropped.
 */
#include "app/model/uPelnaProgramData.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Offsets of the image's regions.
constexpr std::size_t kCommon = 16;
// The regions follow each other in this order, and ClearPage clears each from its offset up to the
// next: 26–31 access systems, 32–55 loops, 56–67 zones, 68–69 the PIN code, 72–119 activators,
// 120–135 outputs.
constexpr std::size_t kAccess = 26;
constexpr std::size_t kLoops = 32;
constexpr std::size_t kZones = 56;
constexpr std::size_t kPinCode = 68;
constexpr std::size_t kActivators = 72;
constexpr std::size_t kOutputs = 120;
constexpr std::size_t kUserKeys = 136;
constexpr std::size_t kPoliceKeys = 256;
constexpr std::size_t kElectricianKeys = 376;
// User keys are split over three regions, at 136, 496 and 1024, and PelnaUserKeyOffset decides
// which region a key number falls in. Between the second and third regions sit the two 8-byte dial
// numbers, at 1008 and 1016.
constexpr std::size_t kUserKeys16 = 496;
constexpr std::size_t kDialNumber1 = 1008;
constexpr std::size_t kDialNumber2 = 1016;
constexpr std::size_t kUserKeys80 = 1024;

// Passes this image's label to ImageRequire, so each failed check names both the image and the
// field.
void Require(bool ok, const char* what) { ImageRequire(ok, "Pelna program", what); }

}  // namespace

// ---- TPelnaCommonSettings ---------------------------------------------------

std::uint16_t TPelnaCommonSettings::ShownDeviceNumber() const {
    // For link type 3 the stored number is capped at kMaxPimaDeviceNumber, the same cap
    // SetCommonSettings applies when writing. Other types show the number as stored.
    if (LinkChannelType == 3) return std::min(DeviceNumber, kMaxPimaDeviceNumber);
    return DeviceNumber;
}

std::uint16_t TPelnaCommonSettings::PimaStation() const { return PimaStationOfByte(PimaStationByte); }

bool TPelnaCommonSettings::SetPimaStation(std::uint16_t station) { return PimaStationToByte(station, PimaStationByte); }

// ---- construction and capacities --------------------------------------------

TPelnaProgramData::TPelnaProgramData(std::uint8_t revision, std::uint8_t variant)
    : TProgramImage(kPelnaFamilyByte, revision, PelnaImageSize(revision, variant), kServiceKeyListOffset,
                    kServiceKeyListSize),
      FVariant(variant),
      FLoopCount(PelnaLoopCount(variant)) {}

// A non-empty stream is copied in by ImageFillFrom. An empty one leaves the zeroed image that the
// delegating constructor built.
TPelnaProgramData::TPelnaProgramData(std::uint8_t revision, std::uint8_t variant, TQoStream& stream)
    : TPelnaProgramData(revision, variant) {
    if (stream.Size() > 0) ImageFillFrom(stream, 1, FData);
}

// Before revision 4 there are no access systems. At revision 4 the count grows with the loops: 2
// loops give 0, 4 loops give 1, and others give 2. From revision 5 a 2-loop panel gets 1 and
// others get 2; for example, revision 4 with 6 loops gives 2.
int TPelnaProgramData::DeviceMaxACSCount() const {
    if (FRevision <= 3) return 0;
    if (FRevision == 4) return FLoopCount == 2 ? 0 : (FLoopCount == 4 ? 1 : 2);
    return FLoopCount == 2 ? 1 : 2;
}

// A 2-loop panel has one access device at any revision. Others have two from revision 5, and
// before that only the 6-loop variant has two.
int TPelnaProgramData::DeviceMaxUDCount() const {
    if (FLoopCount == 2) return 1;
    if (FRevision >= 5) return 2;
    return FLoopCount == 6 ? 2 : 1;
}

int TPelnaProgramData::DeviceMaxUserKeyCount() const { return PelnaMaxUserKey(FRevision, FVariant); }

// Revision 7 offers the link channel on every variant; earlier revisions offer it only on panels
// with more than 2 loops.
bool TPelnaProgramData::LinkChannelOffered() const { return FRevision >= 7 || FLoopCount > 2; }

// ADC correction is offered on panels with more than 2 loops from revision 5, and on every panel
// from revision 7.
bool TPelnaProgramData::AdcCorrectionOffered() const { return (FLoopCount > 2 && FRevision >= 5) || FRevision >= 7; }

bool TPelnaProgramData::SirenFaultSourceOffered() const { return FRevision >= 5 && FLoopCount > 2; }

// ---- streams -------------------------------------------------------------------

// ---- common settings --------------------------------------------------------

std::uint8_t TPelnaProgramData::DecodeLinkType(std::uint8_t byte16) {
    // The 3-bit type is scattered over bits 4, 5 and 7 of byte 16, because bit 6 is
    // NoCommonLoopExclusion. For example, bits 4 and 7 set give type 5, and EncodeLinkType puts
    // the bits back the same way.
    return static_cast<std::uint8_t>((ImageHas(byte16, 4) ? 1 : 0) | (ImageHas(byte16, 5) ? 2 : 0) |
                                     (ImageHas(byte16, 7) ? 4 : 0));
}

std::uint8_t TPelnaProgramData::EncodeLinkType(std::uint8_t type) {
    return static_cast<std::uint8_t>(ImageFlag(type & 1, 4) | ImageFlag(type & 2, 5) | ImageFlag(type & 4, 7));
}

std::uint8_t TPelnaProgramData::StoredSecuritySystemType() const {
    // The value 3 in the two low bits is not a type and reads as 0.
    const std::uint8_t type = At(kCommon) & 0x03;
    return type == 3 ? 0 : type;
}

TPelnaCommonSettings TPelnaProgramData::CommonSettings() const {
    TPelnaCommonSettings s;
    const std::uint8_t b16 = At(16), b18 = At(18), b24 = At(24);
    s.SecuritySystemType = StoredSecuritySystemType();
    s.RestoreStateAfterPowerFailure = ImageHas(b16, 3);
    s.NoCommonLoopExclusion = ImageHas(b16, 6);
    const std::uint8_t lineCode = StoredToLineCode(At(17));
    // Codes above 200 read as 0, matching the 0–200 range that SetCommonSettings accepts.
    s.LineCode = lineCode > 200 ? 0 : lineCode;
    const std::uint8_t address = b18 & 0x03;
    // Address values 0 and 3 read as 1, so the result is always 1 or 2.
    s.StartCardAddress = (address == 0 || address == 3) ? 1 : address;
    s.SirenLoopFaultIndication = ImageHas(b18, 6);
    s.NoLinkCheckOnArming = ImageHas(b18, 7);
    // From revision 6 the type uses three scattered bits. Before that it uses only bits 4–5, where
    // 3 reads as 0.
    if (FRevision >= 6) {
        s.LinkChannelType = DecodeLinkType(b16);
    } else {
        const std::uint8_t type = (b16 >> 4) & 0x03;
        s.LinkChannelType = type == 3 ? 0 : type;
    }
    // A count above 6 is out of range and reads as 0.
    s.MonitoredZoneCount = At(20) > 6 ? 0 : At(20);
    s.DeviceNumber = static_cast<std::uint16_t>(At(21) | (At(22) << 8));
    s.PimaStationByte = At(23);
    s.FramesPerPacket = b24 & 0x03;
    s.PacketsPerMessage = (b24 >> 2) & 0x03;
    s.ExtendedMessageSet = ImageHas(b24, 7);
    s.SelfTestInterval = At(25);
    // Dial numbers are read only from images long enough to hold both; otherwise the struct keeps
    // its defaults.
    if (FData.size() >= kDialNumber2 + 8) {
        std::copy_n(FData.begin() + kDialNumber1, 8, s.DialNumber1.begin());
        std::copy_n(FData.begin() + kDialNumber2, 8, s.DialNumber2.begin());
    }
    // A little-endian 16-bit value in bytes 68–69.
    s.PinCode = static_cast<std::uint16_t>(At(kPinCode) | (At(kPinCode + 1) << 8));
    return s;
}

// The common settings are written in the panel editor's order: byte 16
// cleared; its flags and the security-system type; the "Атлас" output bits
// cleared unless the type is "Атлас"; byte 17; byte 18; then the link channel.
// Link settings exist only where the panel offers them and, beyond the type,
// only from revision 6; every byte a link type does not use is written as 0.
void TPelnaProgramData::SetCommonSettings(const TPelnaCommonSettings& s) {
    // All checks run before the first byte is written.
    Require(s.SecuritySystemType <= 2, "security-system type");
    Require(s.LineCode <= 200, "line code");
    Require(s.StartCardAddress == 1 || s.StartCardAddress == 2, "start card address");
    Require(s.LinkChannelType < LinkChannelTypeCount(), "link-channel type");
    Require(s.MonitoredZoneCount <= 6, "monitored zone count");
    Require(s.FramesPerPacket <= 3, "frames per packet");
    Require(s.PacketsPerMessage <= 3, "packets per message");

    // Byte 16 is rebuilt from zero, which drops the old link-type bits; they are added back below
    // only where a link channel is offered.
    std::uint8_t b16 = 0;
    b16 |= ImageFlag(s.RestoreStateAfterPowerFailure, 3) | ImageFlag(s.NoCommonLoopExclusion, 6);
    b16 |= s.SecuritySystemType;
    At(16) = b16;
    // Under any security-system type other than 1, bit 2 of each output's first byte is cleared,
    // because Output honours that bit only under type 1.
    if (s.SecuritySystemType != 1)
        for (int i = 0; i < kOutputCount; ++i) At(kOutputs + 2 * i) &= static_cast<std::uint8_t>(~ImageBit(2));
    At(17) = LineCodeToStored(s.LineCode);
    At(18) = static_cast<std::uint8_t>(s.StartCardAddress | ImageFlag(s.SirenLoopFaultIndication, 6) |
                                       ImageFlag(s.NoLinkCheckOnArming, 7));

    // Without a link channel, bytes 20–25 are zeroed and the link-type bits of byte 16 stay clear.
    if (!LinkChannelOffered()) {
        Zero(20, 25);
        return;
    }
    const std::uint8_t t = s.LinkChannelType;
    // Before revision 6 the type goes unencoded into bits 4–5 of byte 16, and the other link bytes
    // are zeroed.
    if (FRevision < 6) {
        At(16) = static_cast<std::uint8_t>(At(16) | (t << 4));
        Zero(20, 25);
        return;
    }
    // The mask 0x4F keeps bits 0–3 and 6 and clears bits 4, 5 and 7 before the encoded type is
    // written into them.
    At(16) = static_cast<std::uint8_t>((At(16) & 0x4F) | EncodeLinkType(t));
    At(20) = t == 0 ? 0 : s.MonitoredZoneCount;
    // Types 0 and 1 store no device number, and type 3 is capped the same way ShownDeviceNumber
    // shows it.
    std::uint16_t number = t <= 1 ? 0 : s.DeviceNumber;
    if (t == 3) number = std::min(number, TPelnaCommonSettings::kMaxPimaDeviceNumber);
    At(21) = static_cast<std::uint8_t>(number);
    At(22) = static_cast<std::uint8_t>(number >> 8);
    At(25) = t <= 1 ? 0 : s.SelfTestInterval;
    // Bytes 23 and 24 are used only by type 3; every other type writes them as 0.
    if (t == 3) {
        At(23) = s.PimaStationByte;
        At(24) = static_cast<std::uint8_t>(s.FramesPerPacket | (s.PacketsPerMessage << 2) |
                                           ImageFlag(s.ExtendedMessageSet, 7));
    } else {
        At(23) = 0;
        At(24) = 0;
    }
    // Dial numbers are written for types 4 and above and as zeros otherwise, and only when the
    // image is long enough to hold both.
    if (FData.size() >= kDialNumber2 + 8) {
        const TPelnaDialNumber empty{};
        const TPelnaDialNumber& d1 = t >= 4 ? s.DialNumber1 : empty;
        const TPelnaDialNumber& d2 = t >= 4 ? s.DialNumber2 : empty;
        std::copy(d1.begin(), d1.end(), FData.begin() + kDialNumber1);
        std::copy(d2.begin(), d2.end(), FData.begin() + kDialNumber2);
    }
    // The PIN is written only for type 7; other types leave bytes 68–69 as they were.
    if (t == 7) {
        At(kPinCode) = static_cast<std::uint8_t>(s.PinCode);
        At(kPinCode + 1) = static_cast<std::uint8_t>(s.PinCode >> 8);
    }
}

// ---- items -------------------------------------------------------------------

int TPelnaProgramData::ItemCount(TPelnaItemKind kind) const {
    // Loops and zones share the count FLoopCount. Kinds without a case count 0, so CheckIndex
    // rejects every index for them.
    switch (kind) {
        case TPelnaItemKind::Loop:
        case TPelnaItemKind::Zone: return FLoopCount;
        case TPelnaItemKind::AccessSystem: return DeviceMaxACSCount();
        case TPelnaItemKind::Activator: return kActivatorCount;
        case TPelnaItemKind::Output: return kOutputCount;
        case TPelnaItemKind::UserKey: return DeviceMaxUserKeyCount();
        case TPelnaItemKind::PoliceKey:
        case TPelnaItemKind::ElectricianKey: return kServiceKeyCount;
        default: break;  // no expansion modules
    }
    return 0;
}

void TPelnaProgramData::CheckIndex(TPelnaItemKind kind, int index) const {
    Require(index >= 0 && index < ItemCount(kind), "item index");
}

// Bytes per item, equal to the stride that ItemOffset uses for each region.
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
        default: break;
    }
    return 0;
}

// The index is checked first, so an out-of-range index never yields an offset. User keys span
// three regions, so they are looked up by 1-based number, with index 0 being key 1. Each other
// kind is its region start plus size times index; for example, police key 2 sits at 256 + 2 *
// kPelnaKeySize.
std::size_t TPelnaProgramData::ItemOffset(TPelnaItemKind kind, int index) const {
    CheckIndex(kind, index);
    const auto i = static_cast<std::size_t>(index);
    switch (kind) {
        case TPelnaItemKind::Loop: return kLoops + 4 * i;
        case TPelnaItemKind::Zone: return kZones + 2 * i;
        case TPelnaItemKind::AccessSystem: return kAccess + 3 * i;
        case TPelnaItemKind::Activator: return kActivators + 6 * i;
        case TPelnaItemKind::Output: return kOutputs + 2 * i;
        case TPelnaItemKind::UserKey:
            return *PelnaUserKeyOffset(FRevision, FVariant, static_cast<std::uint32_t>(index) + 1);
        case TPelnaItemKind::PoliceKey: return kPoliceKeys + kPelnaKeySize * i;
        case TPelnaItemKind::ElectricianKey: return kElectricianKeys + kPelnaKeySize * i;
        default: break;
    }
    return 0;
}

// A read-only view of exactly one item's bytes.
std::span<const std::uint8_t> TPelnaProgramData::Item(TPelnaItemKind kind, int index) const {
    return std::span<const std::uint8_t>(FData).subspan(ItemOffset(kind, index), ItemSize(kind));
}

TPelnaLoop TPelnaProgramData::Loop(int index) const {
    return ImageLoop<TPelnaLoop>(FData, ItemOffset(TPelnaItemKind::Loop, index), 7);
}

void TPelnaProgramData::SetLoop(int index, const TPelnaLoop& l) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Loop, index);
    SetImageLoop(FData, o, l, 7, AdcCorrectionOffered(), "Pelna program");
    // This setter writes the fourth loop byte as 0, whatever SetImageLoop left there.
    At(o + 3) = 0;
}

TPelnaZone TPelnaProgramData::Zone(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Zone, index);
    // The access-device display flag is bit index of byte 19, one bit per zone.
    return {At(o), At(o + 1), ImageHas(At(19), index)};
}

void TPelnaProgramData::SetZone(int index, const TPelnaZone& z) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Zone, index);
    // Masking with LoopBits drops loops that this variant lacks.
    At(o) = z.LoopMask & LoopBits();
    At(o + 1) = z.DisarmConfirmDelay;
    // The flag is kept only on panels with two access devices; otherwise the zone's bit in byte 19
    // is cleared.
    const bool shown = DeviceMaxUDCount() == 2 && z.ShownOnAccessDevice2;
    At(19) = static_cast<std::uint8_t>((At(19) & ~ImageBit(index)) | ImageFlag(shown, index));
}

// Byte 0 holds the zone mask in bits 0–5 plus flags in bits 6 and 7. Byte 1 lays out the button
// loop mask the same way, and byte 2 is the arming delay.
TPelnaAccessSystem TPelnaProgramData::AccessSystem(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::AccessSystem, index);
    const std::uint8_t b0 = At(o), b1 = At(o + 1);
    return {static_cast<std::uint8_t>(b0 & 0x3F),
            ImageHas(b0, 6),
            ImageHas(b0, 7),
            static_cast<std::uint8_t>(b1 & 0x3F),
            ImageHas(b1, 6),
            ImageHas(b1, 7),
            At(o + 2)};
}

void TPelnaProgramData::SetAccessSystem(int index, const TPelnaAccessSystem& a) {
    const std::size_t o = ItemOffset(TPelnaItemKind::AccessSystem, index);
    At(o) = static_cast<std::uint8_t>((a.ZoneMask & LoopBits()) | ImageFlag(a.ExitButton, 6) |
                                      ImageFlag(a.AnyKeyPassWhenDisarmed, 7));
    At(o + 1) = static_cast<std::uint8_t>((a.ButtonLoopMask & LoopBits()) | ImageFlag(a.DisarmConfirmButton, 6) |
                                          ImageFlag(a.ReportPassage, 7));
    At(o + 2) = a.ArmingDelay;
}

// Alarm level: the code in byte 0 bits 0-1 and the extended flag in byte 5
// bit 3. With the flag, code 1 is level 5 and any other code level 4.
TPelnaActivator TPelnaProgramData::Activator(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Activator, index);
    const std::uint8_t b0 = At(o), b5 = At(o + 5);
    TPelnaActivator a;
    const std::uint8_t code = b0 & 0x03;
    a.AlarmLevel = ImageHas(b5, 3) ? (code == 1 ? 5 : 4) : code;
    a.FollowGuardState = ImageHas(b0, 2);
    a.ResetByButton = ImageHas(b0, 3);
    a.ReactionType = (b0 >> 4) & 0x03;
    a.ResetByKey = ImageHas(b0, 6);
    a.DurationInMinutes = ImageHas(b0, 7);
    // Seven source bits are read here, but the setter keeps bit 6 only where a siren fault is
    // offered as a source.
    a.Sources = At(o + 1) & 0x7F;
    a.LoopMask = At(o + 2);
    a.StartDelay = At(o + 3);
    a.Duration = At(o + 4);
    a.ByAccessSystem1 = ImageHas(b5, 4);
    a.ByAccessSystem2 = ImageHas(b5, 5);
    a.NoReset = ImageHas(b5, 6);
    a.LogStateChanges = ImageHas(b5, 7);
    return a;
}

void TPelnaProgramData::SetActivator(int index, const TPelnaActivator& a) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Activator, index);
    Require(a.AlarmLevel <= 5, "alarm level");
    Require(a.ReactionType <= 3, "reaction type");
    // Levels 0–3 are stored as their own code. Levels 4 and 5 become codes 0 and 1 with the
    // extended flag set; for example, level 5 stores code 1 and byte 5 bit 3, which Activator
    // reads back as 5.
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
    At(o) = static_cast<std::uint8_t>(code | (a.ReactionType << 4) | ImageFlag(a.FollowGuardState, 2) |
                                      ImageFlag(a.ResetByKey, 6) | ImageFlag(a.ResetByButton, 3) |
                                      ImageFlag(a.DurationInMinutes, 7));
    At(o + 1) = a.Sources & sources;
    At(o + 2) = a.LoopMask & LoopBits();
    At(o + 3) = a.StartDelay;
    At(o + 4) = a.Duration;
    // Byte 5 is rebuilt whole, so bits 0–2 are cleared. The access-system bits are set only for
    // systems the panel has.
    At(o + 5) = static_cast<std::uint8_t>(
        ImageFlag(extended, 3) | ImageFlag(a.NoReset, 6) | ImageFlag(a.LogStateChanges, 7) |
        ImageFlag(acs >= 1 && a.ByAccessSystem1, 4) | ImageFlag(acs >= 2 && a.ByAccessSystem2, 5));
}

TPelnaOutput TPelnaProgramData::Output(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::Output, index);
    const std::uint8_t b0 = At(o);
    // The type-1 output bit reads as false whenever the stored security-system type is not 1, even
    // if the bit is set.
    return {ImageHas(b0, 0), ImageHas(b0, 1), StoredSecuritySystemType() == 1 && ImageHas(b0, 2),
            ImageHas(b0, 3), ImageHas(b0, 7), At(o + 1)};
}

// Bits 4 to 6 of byte 0 are the panel's own and stay; the "Атлас" bit is
// written only while the security-system type is "Атлас".
void TPelnaProgramData::SetOutput(int index, const TPelnaOutput& out) {
    const std::size_t o = ItemOffset(TPelnaItemKind::Output, index);
    // 0x70 keeps bits 4–6, and bit 2 is also kept while the type is not 1, so it survives a later
    // switch back.
    std::uint8_t keep = 0x70;
    std::uint8_t atlas = 0;
    if (StoredSecuritySystemType() == 1) atlas = ImageFlag(out.AtlasOutput, 2);
    else keep |= ImageBit(2);
    At(o) = static_cast<std::uint8_t>((At(o) & keep) | atlas | ImageFlag(out.NormallyEnergised, 0) |
                                      ImageFlag(out.ResetRelay, 1) | ImageFlag(out.ExitLastSecondIndication, 3) |
                                      ImageFlag(out.ServiceLedIndication, 7));
    At(o + 1) = out.ActivatorMask;
}

// The record is the key bytes followed by its area mask at offset 7.
TPelnaKey TPelnaProgramData::UserKeyRecord(int index) const {
    const std::size_t o = ItemOffset(TPelnaItemKind::UserKey, index);
    TPelnaKey k;
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o), k.Key.size(), k.Key.begin());
    k.AreaMask = At(o + 7);
    return k;
}

// The area mask holds the zone of access device 1 in bits 0–2 and its flag in bit 3, then zone 2
// in bits 4–6 and its flag in bit 7. A zone above FLoopCount reads as 0; for example, zone 6 on a
// 4-loop panel reads as 0.
TPelnaUserKey TPelnaProgramData::UserKey(int index) const {
    const TPelnaKey record = UserKeyRecord(index);
    const std::uint8_t m = record.AreaMask;
    const auto zone = [this](int z) { return static_cast<std::uint8_t>(z > FLoopCount ? 0 : z); };
    return {record.Key, zone(m & 0x07), ImageHas(m, 3), zone((m >> 4) & 0x07), ImageHas(m, 7)};
}

void TPelnaProgramData::SetUserKey(int index, const TPelnaUserKey& key) {
    const std::size_t o = ItemOffset(TPelnaItemKind::UserKey, index);
    Require(key.Zone1 <= FLoopCount, "zone of access device 1");
    Require(key.Zone2 <= FLoopCount, "zone of access device 2");
    const int acs = DeviceMaxACSCount();
    std::uint8_t mask = key.Zone1;
    // Zone 2 is stored only when the panel has two access devices; otherwise bits 4–6 stay 0.
    if (DeviceMaxUDCount() == 2) mask = static_cast<std::uint8_t>(mask | (key.Zone2 << 4));
    mask |= ImageFlag(acs >= 1 && key.Access1, 3) | ImageFlag(acs >= 2 && key.Access2, 7);
    std::copy(key.Key.begin(), key.Key.end(), FData.begin() + static_cast<std::ptrdiff_t>(o));
    At(o + 7) = mask;
}

TQoKey TPelnaProgramData::PoliceKey(int index) const {
    return ImageKey(FData, ItemOffset(TPelnaItemKind::PoliceKey, index));
}

void TPelnaProgramData::SetPoliceKey(int index, const TQoKey& key) {
    SetImageKey(FData, ItemOffset(TPelnaItemKind::PoliceKey, index), key);
}

TQoKey TPelnaProgramData::ElectricianKey(int index) const {
    return ImageKey(FData, ItemOffset(TPelnaItemKind::ElectricianKey, index));
}

void TPelnaProgramData::SetElectricianKey(int index, const TQoKey& key) {
    SetImageKey(FData, ItemOffset(TPelnaItemKind::ElectricianKey, index), key);
}

// ---- clipboard ---------------------------------------------------------------

std::vector<std::uint8_t> TPelnaProgramData::CopyItem(TPelnaItemKind kind, int index) const {
    // The flag passed to the shared helper is true only for user keys.
    return ImageCopyItem(Item(kind, index), kind == TPelnaItemKind::UserKey);
}

bool TPelnaProgramData::PasteItem(TPelnaItemKind kind, int index, std::span<const std::uint8_t> data) {
    // The helper's result is returned as is.
    const std::size_t o = ItemOffset(kind, index);  // an index out of range throws first
    return ImagePasteItem(std::span(FData).subspan(o, ItemSize(kind)), data, kind == TPelnaItemKind::UserKey);
}

// ---- clearing ----------------------------------------------------------------

// The header stays; every user key goes with the rest, so no key the
// installer meant to revoke is left in the panel.
void TPelnaProgramData::ClearProgram() { Zero(kHeaderSize, FData.size() - 1); }

// Zero clears an inclusive range, so each page ends one byte before the next region's offset.
void TPelnaProgramData::ClearPage(TPelnaPage page) {
    switch (page) {
        case TPelnaPage::Common:
            // This page also clears byte 19, which holds the zones' display flags. From revision 6
            // it clears the link bytes up to 25 and both dial numbers.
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
        // User keys take three regions, the last running to the end of the image.
        case TPelnaPage::UserKeys:
            Zero(kUserKeys, kPoliceKeys - 1);
            Zero(kUserKeys16, kDialNumber1 - 1);
            Zero(kUserKeys80, FData.size() - 1);
            break;
        case TPelnaPage::PoliceKeys: Zero(kPoliceKeys, kElectricianKeys - 1); break;
        case TPelnaPage::ElectricianKeys: Zero(kElectricianKeys, kUserKeys16 - 1); break;
        default: break;
    }
}
