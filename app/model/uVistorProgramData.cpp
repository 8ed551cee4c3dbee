/*
 * Holds the Vistor panel's program image, sized by revision, and turns its bytes into records and
 * back: common settings and link channels, then items (loops, zones, access systems, activators,
 * outputs, user and service keys, extension modules) at fixed offsets. Every item accessor gets
 * its position from ItemOffset, which checks the index before any byte is read or written. Loop
 * masks are cut to the loops that exist, and that count comes from byte 0. Reading maps
 * out-of-range codes to 0 or a minimum, and writing refuses them through Require. Some writers
 * look at bytes already stored, such as the security-system type for outputs.
 */
#include "app/model/uVistorProgramData.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Offsets of the image's regions.
constexpr std::size_t kLoops = 16;
// Each region ends where the next one begins, and ClearPage zeroes them one by one on that basis.
// For example, zones run from 160 to 495, which is 336 bytes or 48 records of 7. Loops take 144
// bytes from 16, room for 48 records of 3.
constexpr std::size_t kZones = 160;
constexpr std::size_t kAccess = 496;
constexpr std::size_t kActivators = 568;
constexpr std::size_t kOutputs = 988;
constexpr std::size_t kPoliceKeys = 1128;
constexpr std::size_t kElectricianKeys = 1248;
constexpr std::size_t kUserKeys = 1368;
constexpr std::size_t kDialNumber1 = 5448;
constexpr std::size_t kDialNumber2 = 5456;
constexpr std::size_t kExtModules = 5464;
constexpr std::size_t kLastClearedByProgram = 5474;  // from revision 6 the five bytes after stay

// Record sizes per item kind, used by ItemSize and ItemOffset; clipboard copies are exactly this
// long.
constexpr std::size_t kLoopSize = 3;
constexpr std::size_t kZoneSize = 7;
constexpr std::size_t kAccessSize = 3;
constexpr std::size_t kActivatorSize = 15;
constexpr std::size_t kOutputSize = 5;
constexpr std::size_t kServiceKeySize = 8;

// The setters call this before their first write, so a refused value leaves the image as it was.
void Require(bool ok, const char* what) { ImageRequire(ok, "Vistor program", what); }

}  // namespace

// ---- TVistorCommonSettings -------------------------------------------------

std::uint16_t TVistorCommonSettings::ShownAccount(int type) const {
    // Only the PIMA type caps the shown account; every other type shows the stored value.
    return type == kPimaType ? std::min(Account, kMaxPimaAccount) : Account;
}

std::uint16_t TVistorCommonSettings::PimaStation() const { return PimaStationOfByte(PimaStationByte); }

// Hands the station and PimaStationByte to PimaStationToByte and returns its result.
bool TVistorCommonSettings::SetPimaStation(std::uint16_t station) {
    return PimaStationToByte(station, PimaStationByte);
}

// ---- construction, capacities, streams ----------------------------------------

TVistorProgramData::TVistorProgramData(std::uint8_t revision)
    : TProgramImage(kVistorFamilyByte, revision, VistorImageSize(revision), kServiceKeyListOffset,
                    kServiceKeyListSize) {}

// The first constructor sizes the image for the revision. Position 0 of the stream is the family
// byte, so filling starts at 1. An empty stream leaves the image as that constructor made it.
TVistorProgramData::TVistorProgramData(std::uint8_t revision, TQoStream& stream) : TVistorProgramData(revision) {
    if (stream.Size() > 0) ImageFillFrom(stream, 1, FData);
}

// The low three bits of byte 0 are a code from 0 to 5, and 6 or 7 read as 0. Code 0 gives 8 loops
// and code 5 gives 8·5+8 = 48.
int TVistorProgramData::LoopCount() const {
    const int code = At(0) & 0x07;
    return 8 * (code > 5 ? 0 : code) + 8;
}

int TVistorProgramData::DeviceMaxUserKeyCount() const { return VistorMaxUserKey(FRevision); }

// ---- masks ------------------------------------------------------------------------

std::uint64_t TVistorProgramData::ReadMask(std::size_t offset, int bytes) const {
    // Little-endian: byte offset+k supplies bits 8k to 8k+7. For example, bytes 0x01, 0x80 give
    // 0x8001.
    std::uint64_t mask = 0;
    for (int k = 0; k < bytes; ++k)
        mask |= static_cast<std::uint64_t>(At(offset + static_cast<std::size_t>(k))) << (8 * k);
    return mask;
}

// Only the bits set in `bits` change; all others keep their stored value. With bits 0xFF and mask
// 0x103, byte 0 becomes (b & 0) | 0x03 and byte 1 is left untouched, so loop bits beyond the count
// survive.
void TVistorProgramData::WriteMask(std::size_t offset, int bytes, std::uint64_t mask, std::uint64_t bits) {
    for (int k = 0; k < bytes; ++k) {
        const auto keep = static_cast<std::uint8_t>(~(bits >> (8 * k)));
        const auto set = static_cast<std::uint8_t>((mask & bits) >> (8 * k));
        std::uint8_t& b = At(offset + static_cast<std::size_t>(k));
        b = static_cast<std::uint8_t>((b & keep) | set);
    }
}

// With 16 loops this gives 0xFFFF. The 64 case avoids a shift by the type's full width.
std::uint64_t TVistorProgramData::ExistingLoopBits() const {
    return LoopCount() >= 64 ? ~0ull : (1ull << LoopCount()) - 1;
}

// Numbers are 1-based. A run of three or more is written "a-b", a run of two "a,b", and a lone bit
// "a". For example, bits 0, 2, 3, 4, 6 with count 7 give "1,3-5,7". No set bit gives the fixed
// text.
std::string TVistorProgramData::MaskToText(std::uint64_t flags, int count) {
    // The clamp keeps every shift in `set` below 64. Because `set` also rejects i < 0, bit 0
    // always counts as a run start.
    count = std::clamp(count, 0, 64);
    const auto set = [&](int i) { return i >= 0 && i < count && ((flags >> i) & 1u) != 0; };
    std::string text;
    for (int i = 0; i < count; ++i) {
        // A run is written once, from its first bit, and the inner loop then walks to its end.
        if (!set(i) || set(i - 1)) continue;
        int last = i;
        while (set(last + 1)) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(i + 1);
        if (last >= i + 2) text += '-' + std::to_string(last + 1);
        else if (last == i + 1) text += ',' + std::to_string(last + 1);
    }
    return text.empty() ? std::string("Не заданы") : text;
}

// ---- common settings --------------------------------------------------------------

std::uint8_t TVistorProgramData::StoredSecuritySystemType() const {
    // Byte 2 bits 0-1; the value 3 reads as 0. Outputs use this stored type to decide whether the
    // Atlas flag exists.
    const std::uint8_t type = At(2) & 0x03;
    return type == 3 ? 0 : type;
}

// Below revision 6, every channel reads byte 4 as a whole (above 2 reads 0) and byte 10. From
// revision 6, channel 0 has byte 4's low nibble and byte 10, and channel 1 has the high nibble and
// byte 13. For example, 0x53 gives types 3 and 5.
TVistorLinkChannel TVistorProgramData::LinkChannel(int channel) const {
    Require(channel >= 0 && channel < LinkChannelCount(), "link channel");
    TVistorLinkChannel link;
    if (FRevision < 6) {
        link.Type = At(4) > 2 ? 0 : At(4);
        link.SelfTestInterval = At(10);
        return link;
    }
    const std::uint8_t type = channel == 0 ? (At(4) & 0x0F) : (At(4) >> 4);
    link.Type = type > 7 ? 0 : type;
    link.SelfTestInterval = At(channel == 0 ? 10 : 13);
    return link;
}

void TVistorProgramData::SetLinkChannel(int channel, const TVistorLinkChannel& link) {
    Require(channel >= 0 && channel < LinkChannelCount(), "link channel");
    Require(link.Type < LinkChannelTypeCount(), "link-channel type");
    if (FRevision < 6) {
        At(4) = link.Type;  // byte 10 is not the channel's below revision 6
        return;
    }
    // Only the channel's own nibble changes, so setting one channel keeps the other's type.
    if (channel == 0) At(4) = static_cast<std::uint8_t>((At(4) & 0xF0) | link.Type);
    else At(4) = static_cast<std::uint8_t>((At(4) & 0x0F) | (link.Type << 4));
    // A channel of type 0 stores its self-test interval as 0, whatever the record holds.
    At(channel == 0 ? 10 : 13) = link.Type == 0 ? 0 : link.SelfTestInterval;
}

// Out-of-range codes read as 0 here: loop-count code above 5, line code above 200, monitored zones
// above 48.
TVistorCommonSettings TVistorProgramData::CommonSettings() const {
    TVistorCommonSettings s;
    const std::uint8_t b1 = At(1), b2 = At(2), b9 = At(9);
    const std::uint8_t code = At(0) & 0x07;
    s.LoopCountCode = code > 5 ? 0 : code;
    s.RestoreStateAfterPowerFailure = ImageHas(b1, 0);
    s.NoCommonLoopExclusion = ImageHas(b1, 1);
    s.DuressIndication = ImageHas(b1, 2);
    s.NoLinkCheckOnArming = ImageHas(b1, 3);
    s.EventIndicationLevel = (b1 >> 4) & 0x03;
    s.HostLinkCheck = ImageHas(b1, 7);
    s.SecuritySystemType = StoredSecuritySystemType();
    const std::uint8_t cards = (b2 >> 4) & 0x07;
    // Bits 4-6 store the card count minus 1, so 0 to 5 read as 1 to 6, and 6 or 7 read as 1.
    s.AlesyaCardCount = static_cast<std::uint8_t>((cards > 5 ? 0 : cards) + 1);
    // Bit 7 set means start address 2, clear means 1.
    s.StartCardAddress = ImageHas(b2, 7) ? 2 : 1;
    const std::uint8_t lineCode = StoredToLineCode(At(3));
    s.LineCode = lineCode > 200 ? 0 : lineCode;
    // Only the first LinkChannelCount entries are filled.
    for (int c = 0; c < LinkChannelCount(); ++c) s.Channels[static_cast<std::size_t>(c)] = LinkChannel(c);
    s.MonitoredZoneCount = At(5) > 48 ? 0 : At(5);
    // Bytes 6-7 little-endian; the stored value is kept even when above the PIMA cap (see
    // ShownAccount).
    s.Account = static_cast<std::uint16_t>(At(6) | (At(7) << 8));
    s.PimaStationByte = At(8);
    s.FramesPerPacket = b9 & 0x03;
    s.PacketsPerMessage = (b9 >> 2) & 0x03;
    s.ExtendedMessageSet = ImageHas(b9, 7);
    s.PinCode = static_cast<std::uint16_t>(At(11) | (At(12) << 8));
    // Below revision 6 the dial numbers stay at the record's defaults.
    if (FRevision >= 6) {
        std::copy_n(FData.begin() + kDialNumber1, 8, s.DialNumber1.begin());
        std::copy_n(FData.begin() + kDialNumber2, 8, s.DialNumber2.begin());
    }
    return s;
}

// The common settings are written in the panel editor's order: bytes 1 and 5
// cleared (bit 6 of byte 1, whose meaning the editor does not know, stays);
// byte 0; byte 1's flags; byte 2 (the type; the "Алеся" cards and byte 3 only
// for that type); the link channels; then the link parameters, each by the
// channel types that use it. Below revision 6 only the type and byte 5 of the
// link settings exist; bytes 6 to 15 stay as they were.
void TVistorProgramData::SetCommonSettings(const TVistorCommonSettings& s, int shownChannel) {
    Require(s.LoopCountCode <= 5, "loop count");
    Require(s.EventIndicationLevel <= 3, "event indication level");
    Require(s.SecuritySystemType <= 2, "security-system type");
    Require(s.AlesyaCardCount >= 1 && s.AlesyaCardCount <= 6, "card count");
    Require(s.StartCardAddress == 1 || s.StartCardAddress == 2, "start card address");
    Require(s.LineCode <= 200, "line code");
    Require(s.MonitoredZoneCount <= 48, "monitored zone count");
    Require(s.FramesPerPacket <= 3, "frames per packet");
    Require(s.PacketsPerMessage <= 3, "packets per message");
    Require(shownChannel >= 0 && shownChannel < LinkChannelCount(), "link channel");
    for (int c = 0; c < LinkChannelCount(); ++c)
        Require(s.Channels[static_cast<std::size_t>(c)].Type < LinkChannelTypeCount(), "link-channel type");

    // Only bit 6 survives this mask.
    At(1) &= ImageBit(6);
    At(5) = 0;
    At(0) = s.LoopCountCode;
    At(1) |= ImageFlag(s.RestoreStateAfterPowerFailure, 0) | ImageFlag(s.NoCommonLoopExclusion, 1);
    // Below revision 4 these flags are not written, so after the mask above they end up cleared.
    if (FRevision >= 4)
        At(1) |= static_cast<std::uint8_t>((s.EventIndicationLevel << 4) | ImageFlag(s.DuressIndication, 2) |
                                           ImageFlag(s.NoLinkCheckOnArming, 3) | ImageFlag(s.HostLinkCheck, 7));
    // Writing the whole byte drops the cards and start address. They are set again only for type
    // 2, and byte 3 is left as it was for the other types.
    At(2) = s.SecuritySystemType;
    if (s.SecuritySystemType == 2) {
        At(3) = LineCodeToStored(s.LineCode);
        At(2) |= static_cast<std::uint8_t>(ImageFlag(s.StartCardAddress == 2, 7) | ((s.AlesyaCardCount - 1) << 4));
    }
    // The checks above repeat SetLinkChannel's own, so these calls cannot refuse after the image
    // has been partly written.
    for (int c = 0; c < LinkChannelCount(); ++c) SetLinkChannel(c, s.Channels[static_cast<std::size_t>(c)]);

    const TVistorLinkChannel& ch1 = s.Channels[0];
    if (FRevision < 6) {
        At(5) = ch1.Type == 0 ? 0 : s.MonitoredZoneCount;
        return;
    }
    const TVistorLinkChannel& ch2 = s.Channels[1];
    At(5) = ch1.Type == 0 && ch2.Type == 0 ? 0 : s.MonitoredZoneCount;
    std::uint16_t account = 0;
    // The account is stored only when channel 1's type is above 2 or channel 2 is type 2, and is
    // otherwise 0. The PIMA cap follows the type of the channel being shown, not of every channel.
    if (ch1.Type > 2 || ch2.Type == 2) {
        account = s.Account;
        if (s.Channels[static_cast<std::size_t>(shownChannel)].Type == TVistorCommonSettings::kPimaType)
            account = std::min(account, TVistorCommonSettings::kMaxPimaAccount);
    }
    At(6) = static_cast<std::uint8_t>(account);
    At(7) = static_cast<std::uint8_t>(account >> 8);
    // Without a PIMA channel, bytes 8 and 9 are zeroed. With one, byte 9 packs frames in bits 0-1,
    // packets in bits 2-3 and the extended set in bit 7.
    if (s.AnyChannelOfType(TVistorCommonSettings::kPimaType)) {
        At(8) = s.PimaStationByte;
        At(9) = static_cast<std::uint8_t>(s.FramesPerPacket | (s.PacketsPerMessage << 2) |
                                          ImageFlag(s.ExtendedMessageSet, 7));
    } else {
        At(8) = 0;
        At(9) = 0;
    }
    // The dial numbers are kept only when a channel is of type 4 or 5; otherwise both are zeroed.
    const bool dial = s.AnyChannelOfType(4) || s.AnyChannelOfType(5);
    const TVistorDialNumber empty{};
    const TVistorDialNumber& d1 = dial ? s.DialNumber1 : empty;
    const TVistorDialNumber& d2 = dial ? s.DialNumber2 : empty;
    std::copy(d1.begin(), d1.end(), FData.begin() + kDialNumber1);
    std::copy(d2.begin(), d2.end(), FData.begin() + kDialNumber2);
    // Bytes 11-12 are written only for type 7; otherwise they keep their stored value.
    if (s.AnyChannelOfType(7)) {
        At(11) = static_cast<std::uint8_t>(s.PinCode);
        At(12) = static_cast<std::uint8_t>(s.PinCode >> 8);
    }
}

// ---- items ---------------------------------------------------------------------------

int TVistorProgramData::ItemCount(TVistorItemKind kind) const {
    // Without extension modules the count is 0, so every module index is refused.
    switch (kind) {
        case TVistorItemKind::Loop: return kMaxLoopCount;
        case TVistorItemKind::Zone: return kZoneCount;
        case TVistorItemKind::AccessSystem: return kAccessSystemCount;
        case TVistorItemKind::Activator: return kActivatorCount;
        case TVistorItemKind::Output: return kOutputCount;
        case TVistorItemKind::UserKey: return DeviceMaxUserKeyCount();
        case TVistorItemKind::PoliceKey:
        case TVistorItemKind::ElectricianKey: return kServiceKeyCount;
        case TVistorItemKind::ExtModule: return HasExtModules() ? kExtModuleCount : 0;
    }
    return 0;
}

void TVistorProgramData::CheckIndex(TVistorItemKind kind, int index) const {
    Require(index >= 0 && index < ItemCount(kind), "item index");
}

std::size_t TVistorProgramData::ItemSize(TVistorItemKind kind) {
    switch (kind) {
        case TVistorItemKind::Loop: return kLoopSize;
        case TVistorItemKind::Zone: return kZoneSize;
        case TVistorItemKind::AccessSystem: return kAccessSize;
        case TVistorItemKind::Activator: return kActivatorSize;
        case TVistorItemKind::Output: return kOutputSize;
        case TVistorItemKind::UserKey: return kVistorUserKeySize;
        case TVistorItemKind::PoliceKey:
        case TVistorItemKind::ElectricianKey: return kServiceKeySize;
        case TVistorItemKind::ExtModule: return 1;
    }
    return 0;
}

// The index is checked first, so an accessor that begins here refuses a bad index before touching
// the image. User keys are numbered from 1 for VistorUserKeyAddress.
std::size_t TVistorProgramData::ItemOffset(TVistorItemKind kind, int index) const {
    CheckIndex(kind, index);
    const auto i = static_cast<std::size_t>(index);
    switch (kind) {
        case TVistorItemKind::Loop: return kLoops + kLoopSize * i;
        case TVistorItemKind::Zone: return kZones + kZoneSize * i;
        case TVistorItemKind::AccessSystem: return kAccess + kAccessSize * i;
        case TVistorItemKind::Activator: return kActivators + kActivatorSize * i;
        case TVistorItemKind::Output: return kOutputs + kOutputSize * i;
        case TVistorItemKind::UserKey: return *VistorUserKeyAddress(FRevision, static_cast<std::uint32_t>(index) + 1);
        case TVistorItemKind::PoliceKey: return kPoliceKeys + kServiceKeySize * i;
        case TVistorItemKind::ElectricianKey: return kElectricianKeys + kServiceKeySize * i;
        case TVistorItemKind::ExtModule: return kExtModules + i;
    }
    return 0;
}

TVistorLoop TVistorProgramData::Loop(int index) const {
    return ImageLoop<TVistorLoop>(FData, ItemOffset(TVistorItemKind::Loop, index), 25);
}

void TVistorProgramData::SetLoop(int index, const TVistorLoop& l) {
    const std::size_t o = ItemOffset(TVistorItemKind::Loop, index);
    SetImageLoop(FData, o, l, 25, true, "Vistor program");
}

TVistorZone TVistorProgramData::Zone(int index) const {
    const std::size_t o = ItemOffset(TVistorItemKind::Zone, index);
    // The first 6 bytes are the loop mask, cut to existing loops, and byte 6 is the disarm-confirm
    // delay.
    return {ReadMask(o, 6) & ExistingLoopBits(), At(o + 6)};
}

void TVistorProgramData::SetZone(int index, const TVistorZone& z) {
    const std::size_t o = ItemOffset(TVistorItemKind::Zone, index);
    // Bits of loops beyond LoopCount keep their stored values, so a later rise in the loop count
    // brings them back.
    WriteMask(o, 6, z.LoopMask, ExistingLoopBits());
    At(o + 6) = z.DisarmConfirmDelay;
}

// This builds the reverse view: bit z is set when zone z's raw mask contains the loop, without the
// cut to existing loops. For example, a loop in zones 0 and 5 gives 0x21.
std::uint64_t TVistorProgramData::LoopZoneMask(int loop) const {
    Require(loop >= 0 && loop < kMaxLoopCount, "loop");
    std::uint64_t zones = 0;
    for (int z = 0; z < kZoneCount; ++z)
        if ((ReadMask(kZones + kZoneSize * static_cast<std::size_t>(z), 6) >> loop) & 1u) zones |= 1ull << z;
    return zones;
}

TVistorAccessSystem TVistorProgramData::AccessSystem(int index) const {
    const std::size_t o = ItemOffset(TVistorItemKind::AccessSystem, index);
    const std::uint8_t b0 = At(o);
    // A stored key loop above LoopCount reads as 0, and SetAccessSystem refuses such a value.
    const std::uint8_t loop = At(o + 1) > LoopCount() ? 0 : At(o + 1);
    return {ImageHas(b0, 0), ImageHas(b0, 1), ImageHas(b0, 2), loop, At(o + 2)};
}

void TVistorProgramData::SetAccessSystem(int index, const TVistorAccessSystem& a) {
    const std::size_t o = ItemOffset(TVistorItemKind::AccessSystem, index);
    Require(a.KeyLoop <= LoopCount(), "key loop");
    At(o) = static_cast<std::uint8_t>(ImageFlag(a.ExitButton, 0) | ImageFlag(a.AnyKeyPassWhenDisarmed, 1) |
                                      ImageFlag(a.ReportPassage, 2));
    At(o + 1) = a.KeyLoop;
    At(o + 2) = a.ArmingDelay;
}

TVistorActivator TVistorProgramData::Activator(int index) const {
    const std::size_t o = ItemOffset(TVistorItemKind::Activator, index);
    const std::uint8_t b0 = At(o), b1 = At(o + 1), b2 = At(o + 2);
    TVistorActivator a;
    // Bits 0-2 hold the level; 6 or 7 read as 0.
    const std::uint8_t level = b0 & 0x07;
    a.AlarmLevel = level > 5 ? 0 : level;
    a.FollowGuardState = ImageHas(b0, 4);
    a.ReactionType = b1 & 0x03;
    a.DurationInMinutes = ImageHas(b1, 4);
    a.ResetByKey = ImageHas(b2, 0);
    a.ResetByButton = ImageHas(b2, 1);
    a.NoReset = ImageHas(b2, 2);
    a.LogStateChanges = ImageHas(b2, 7);
    a.StartDelay = At(o + 3);
    a.Duration = At(o + 4);
    // Byte o+5 bit 7 is not part of Sources. SetActivator keeps that bit as stored.
    a.Sources = At(o + 5) & 0x7F;
    a.LoopMask = ReadMask(o + 6, 6) & ExistingLoopBits();
    // The access mask has 24 bits from 3 bytes, and all of them are written back.
    a.AccessMask = static_cast<std::uint32_t>(ReadMask(o + 12, 3));
    return a;
}

void TVistorProgramData::SetActivator(int index, const TVistorActivator& a) {
    const std::size_t o = ItemOffset(TVistorItemKind::Activator, index);
    Require(a.AlarmLevel <= 5, "alarm level");
    Require(a.ReactionType <= 3, "reaction type");
    At(o) = static_cast<std::uint8_t>(a.AlarmLevel | ImageFlag(a.FollowGuardState, 4));
    At(o + 1) = static_cast<std::uint8_t>(a.ReactionType | ImageFlag(a.DurationInMinutes, 4));
    At(o + 2) = static_cast<std::uint8_t>(ImageFlag(a.ResetByKey, 0) | ImageFlag(a.ResetByButton, 1) |
                                          ImageFlag(a.NoReset, 2) | ImageFlag(a.LogStateChanges, 7));
    At(o + 3) = a.StartDelay;
    At(o + 4) = a.Duration;
    At(o + 5) = static_cast<std::uint8_t>((At(o + 5) & 0x80) | (a.Sources & 0x7F));
    WriteMask(o + 6, 6, a.LoopMask, ExistingLoopBits());
    WriteMask(o + 12, 3, a.AccessMask, 0xFFFFFF);
}

TVistorOutput TVistorProgramData::Output(int index) const {
    const std::size_t o = ItemOffset(TVistorItemKind::Output, index);
    const std::uint8_t b0 = At(o);
    TVistorOutput out;
    // Which flags exist depends on the output index: indexes 0-2 have exit last-second indication,
    // from 1 keypad sounder and reset relay, from 3 the rest. The Atlas flag needs security-system
    // type 1 as well. A flag that does not exist reads false.
    out.ExitLastSecondIndication = index <= 2 && ImageHas(b0, 3);
    out.NormallyEnergised = index >= 3 && ImageHas(b0, 0);
    out.KeypadSounder = index >= 1 && ImageHas(b0, 6);
    out.ResetRelay = index >= 1 && ImageHas(b0, 1);
    out.ServiceLedIndication = index >= 3 && ImageHas(b0, 7);
    out.AtlasOutput = index >= 3 && StoredSecuritySystemType() == 1 && ImageHas(b0, 2);
    // 28 activator bits. On writing, the top 4 bits of byte o+4 are cleared.
    out.ActivatorMask = static_cast<std::uint32_t>(ReadMask(o + 1, 4)) & 0x0FFFFFFFu;
    return out;
}

void TVistorProgramData::SetOutput(int index, const TVistorOutput& out) {
    const std::size_t o = ItemOffset(TVistorItemKind::Output, index);
    // Starts from 0, so the bits that do not apply to this index are cleared.
    std::uint8_t b0 = 0;
    if (index <= 2) b0 |= ImageFlag(out.ExitLastSecondIndication, 3);
    if (index >= 1) b0 |= ImageFlag(out.KeypadSounder, 6) | ImageFlag(out.ResetRelay, 1);
    if (index >= 3) {
        b0 |= ImageFlag(out.NormallyEnergised, 0) | ImageFlag(out.ServiceLedIndication, 7);
        // The type already stored in byte 2 decides. When the type changes, the common settings
        // must be written first or the Atlas flag is dropped.
        if (StoredSecuritySystemType() == 1) b0 |= ImageFlag(out.AtlasOutput, 2);
    }
    At(o) = b0;
    WriteMask(o + 1, 4, out.ActivatorMask & 0x0FFFFFFFu, 0xFFFFFFFFu);
}

TVistorUserKey TVistorProgramData::UserKey(int index) const {
    const std::size_t o = ItemOffset(TVistorItemKind::UserKey, index);
    TVistorUserKey k;
    // Raw copies at o, o+7 and o+13, with no range checks on the contents.
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o), k.Key.size(), k.Key.begin());
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o + 7), k.ZoneMask.size(), k.ZoneMask.begin());
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(o + 13), k.ACS.size(), k.ACS.begin());
    return k;
}

void TVistorProgramData::SetUserKey(int index, const TVistorUserKey& k) {
    const std::size_t o = ItemOffset(TVistorItemKind::UserKey, index);
    std::copy(k.Key.begin(), k.Key.end(), FData.begin() + static_cast<std::ptrdiff_t>(o));
    std::copy(k.ZoneMask.begin(), k.ZoneMask.end(), FData.begin() + static_cast<std::ptrdiff_t>(o + 7));
    std::copy(k.ACS.begin(), k.ACS.end(), FData.begin() + static_cast<std::ptrdiff_t>(o + 13));
}

TQoKey TVistorProgramData::PoliceKey(int index) const {
    return ImageKey(FData, ItemOffset(TVistorItemKind::PoliceKey, index));
}

void TVistorProgramData::SetPoliceKey(int index, const TQoKey& key) {
    SetImageKey(FData, ItemOffset(TVistorItemKind::PoliceKey, index), key);
}

TQoKey TVistorProgramData::ElectricianKey(int index) const {
    return ImageKey(FData, ItemOffset(TVistorItemKind::ElectricianKey, index));
}

void TVistorProgramData::SetElectricianKey(int index, const TQoKey& key) {
    SetImageKey(FData, ItemOffset(TVistorItemKind::ElectricianKey, index), key);
}

std::uint8_t TVistorProgramData::ExtModuleTimeout(int index) const {
    const std::uint8_t v = At(ItemOffset(TVistorItemKind::ExtModule, index));
    // Stored values below the minimum read as the minimum; the setter refuses them.
    return v < kMinModuleTimeout ? kMinModuleTimeout : v;
}

void TVistorProgramData::SetExtModuleTimeout(int index, std::uint8_t timeout) {
    const std::size_t o = ItemOffset(TVistorItemKind::ExtModule, index);
    Require(timeout >= kMinModuleTimeout, "module time-out");
    At(o) = timeout;
}

// ---- clipboard ------------------------------------------------------------------------

std::vector<std::uint8_t> TVistorProgramData::CopyItem(TVistorItemKind kind, int index) const {
    // The span is exactly ItemSize bytes at the item's offset. The flag tells the shared helper
    // that the item is a user key.
    const std::size_t o = ItemOffset(kind, index);
    return ImageCopyItem(std::span(FData).subspan(o, ItemSize(kind)), kind == TVistorItemKind::UserKey);
}

bool TVistorProgramData::PasteItem(TVistorItemKind kind, int index, std::span<const std::uint8_t> data) {
    const std::size_t o = ItemOffset(kind, index);  // an index out of range throws first
    return ImagePasteItem(std::span(FData).subspan(o, ItemSize(kind)), data, kind == TVistorItemKind::UserKey);
}

// ---- clearing -------------------------------------------------------------------------

void TVistorProgramData::ClearProgram() { Zero(0, FRevision >= 6 ? kLastClearedByProgram : FData.size() - 1); }

// Clearing byte 0 sets the loop-count code to 0, so afterwards only 8 loops exist and the loop
// masks are cut to 0xFF.
void TVistorProgramData::ClearPage(TVistorPage page) {
    switch (page) {
        case TVistorPage::Common:
            if (FRevision < 6) {
                // Below revision 6 the common page is bytes 0-5. From revision 6 it is bytes 0-15
                // plus the two dial numbers, 5448 to 5463.
                Zero(0, 5);
            } else {
                Zero(0, 15);
                Zero(kDialNumber1, kExtModules - 1);
            }
            break;
        case TVistorPage::Loops: Zero(kLoops, kZones - 1); break;
        case TVistorPage::Zones: Zero(kZones, kAccess - 1); break;
        case TVistorPage::AccessSystems: Zero(kAccess, kActivators - 1); break;
        case TVistorPage::Activators: Zero(kActivators, kOutputs - 1); break;
        case TVistorPage::Outputs: Zero(kOutputs, kPoliceKeys - 1); break;
        case TVistorPage::UserKeys:
            // Zeroes only the keys this revision holds, at kVistorUserKeySize bytes each from
            // kUserKeys.
            Zero(kUserKeys, kUserKeys + kVistorUserKeySize * static_cast<std::size_t>(DeviceMaxUserKeyCount()) - 1);
            break;
        case TVistorPage::PoliceKeys: Zero(kPoliceKeys, kElectricianKeys - 1); break;
        case TVistorPage::ElectricianKeys: Zero(kElectricianKeys, kUserKeys - 1); break;
        case TVistorPage::ExtModules:
            // Bytes 5464 to 5474 inclusive, and nothing when the revision has no modules.
            if (HasExtModules()) Zero(kExtModules, kLastClearedByProgram);
            break;
    }
}
