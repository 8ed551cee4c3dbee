#pragma once
// The program image of a Vistor panel, as the program editor holds it.
//
// The image is the panel's configuration memory from address 0: the common
// settings, 48 loops, 48 zones, 24 access subsystems, 28 activators, 28
// outputs, the police and electrician keys, the user keys and, from revision
// 6, two dial numbers and the expansion modules' response time-outs. Its size
// follows from the panel's revision (core/QoMemoryMap.h): 3424 bytes up to
// revision 3, 5448 for revisions 4 and 5, 5480 from revision 6.
//
// This class is the editor's only store. Each item is read into a plain record
// with the reading rules applied (out-of-range stored values read as the
// panel's default) and written back from one with the writing rules applied.
// A record's field out of its range is refused with std::out_of_range, and so
// is an item index beyond the image; the image is then unchanged.
//
// Bytes whose meaning the editor does not know travel unchanged: bytes 14 and
// 15, bytes 6 to 15 below revision 6, bit 6 of byte 1, the reserved tails and
// byte 7 of each police and electrician key.
//
// Bit sets (loops, zones, access subsystems, activators) are handed over as
// 64-bit masks: bit i stands for item i+1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/model/uProgramImage.h"
#include "core/QoCommon.h"
#include "core/QoMemoryMap.h"
#include "core/QoStream.h"
#include "core/QoVistor.h"

// The dial numbers (see the editor's dial-number codec), pages and item kinds
// every panel's image has (uProgramImage.h).
using TVistorDialNumber = TImageDialNumber;
using TVistorPage = TPanelPage;
using TVistorItemKind = TPanelItemKind;

// One link channel: its type (0 none ... 7 "IP/GSM"; below revision 6 only 0
// to 2) and its self-test interval in units of 4.25 minutes.
struct TVistorLinkChannel {
    std::uint8_t Type = 0;
    std::uint8_t SelfTestInterval = 0;
};

// Common settings (bytes 0 to 13, the dial numbers at 5448).
struct TVistorCommonSettings {
    std::uint8_t LoopCountCode = 0;                // n: 8n+8 loops, 0 to 5
    bool RestoreStateAfterPowerFailure = false;    // byte 1 bit 0
    bool NoCommonLoopExclusion = false;            // byte 1 bit 1
    bool DuressIndication = false;                 // byte 1 bit 2 (revision 4 on)
    bool NoLinkCheckOnArming = false;              // byte 1 bit 3 (revision 4 on)
    std::uint8_t EventIndicationLevel = 0;         // byte 1 bits 4-5 (revision 4 on)
    bool HostLinkCheck = false;                    // byte 1 bit 7 (revision 4 on)
    std::uint8_t SecuritySystemType = 0;           // 0 "Автономный", 1 "Атлас", 2 "Алеся"
    std::uint8_t AlesyaCardCount = 1;              // 1 to 6
    std::uint8_t StartCardAddress = 1;             // 1 or 2
    std::uint8_t LineCode = 0;                     // as shown, 0 to 200
    std::array<TVistorLinkChannel, 2> Channels{};  // the second from revision 6
    std::uint8_t MonitoredZoneCount = 0;           // byte 5, 0 to 48
    // Bytes 6-7 as stored. With the PIMA type a value above 8191 is shown as
    // 8191 (ShownAccount) and stored as 8191 only when the settings are
    // written with a PIMA channel shown.
    std::uint16_t Account = 0;
    // Byte 8 as stored: the PIMA station minus 1792. A byte above 250 cannot
    // be shown; it is written back as it was unless SetPimaStation replaced it.
    std::uint8_t PimaStationByte = 0;
    std::uint8_t FramesPerPacket = 0;    // byte 9 bits 0-1: "5", "7", "10", "15"
    std::uint8_t PacketsPerMessage = 0;  // byte 9 bits 2-3: "3", "5", "7", "9"
    bool ExtendedMessageSet = false;     // byte 9 bit 7
    TVistorDialNumber DialNumber1{};     // bytes 5448 to 5455
    TVistorDialNumber DialNumber2{};     // bytes 5456 to 5463
    std::uint16_t PinCode = 0;           // bytes 11-12

    static constexpr std::uint16_t kFirstPimaStation = kImageFirstPimaStation;
    static constexpr std::uint16_t kLastPimaStation = kImageLastPimaStation;
    static constexpr std::uint16_t kMaxPimaAccount = 8191;
    static constexpr int kPimaType = 3;

    // The account as the editor shows it for a channel of `type`.
    std::uint16_t ShownAccount(int type) const;
    std::uint16_t PimaStation() const;
    bool IsPimaStationShowable() const { return IsPimaStationByteShowable(PimaStationByte); }
    // Takes a station 1792 to 2042; anything else is refused (false).
    bool SetPimaStation(std::uint16_t station);
    // Either channel has the type.
    bool AnyChannelOfType(int type) const { return Channels[0].Type == type || Channels[1].Type == type; }
};

// Loop entry (3 bytes at 16 + 3i, the panel's loop record): the output relay
// 1 to 25 (0 or above 25 reads as 1).
using TVistorLoop = TPanelLoop;

// Zone entry (7 bytes at 160 + 7i).
struct TVistorZone {
    std::uint64_t LoopMask = 0;           // loops 1 to 48
    std::uint8_t DisarmConfirmDelay = 0;  // seconds
};

// Access-subsystem entry (3 bytes at 496 + 3i).
struct TVistorAccessSystem {
    bool ExitButton = false;              // byte 0 bit 0
    bool AnyKeyPassWhenDisarmed = false;  // byte 0 bit 1
    bool ReportPassage = false;           // byte 0 bit 2
    std::uint8_t KeyLoop = 0;             // byte 1: 0 none, else the loop (above the loop count reads as 0)
    std::uint8_t ArmingDelay = 0;         // byte 2, seconds
};

// Activator entry (15 bytes at 568 + 15i).
struct TVistorActivator {
    // 0 "Тревога", 1 "Тревога связывания", 2 "Неисправность", 3 "Предупреждение",
    // 4 "Многократная тревога", 5 "Неисправность на ПЦН"; 6 and 7 read as 0
    std::uint8_t AlarmLevel = 0;
    bool FollowGuardState = false;   // byte 0 bit 4
    std::uint8_t ReactionType = 0;   // byte 1 bits 0-1
    bool DurationInMinutes = false;  // byte 1 bit 4
    bool ResetByKey = false;         // byte 2 bit 0
    bool ResetByButton = false;      // byte 2 bit 1
    bool NoReset = false;            // byte 2 bit 2
    bool LogStateChanges = false;    // byte 2 bit 7
    std::uint8_t StartDelay = 0;     // byte 3, seconds
    std::uint8_t Duration = 0;       // byte 4
    std::uint8_t Sources = 0;        // byte 5 bits 0-6
    std::uint64_t LoopMask = 0;      // bytes 6-11, loops 1 to 48 (existing loops only)
    std::uint32_t AccessMask = 0;    // bytes 12-14, access subsystems 1 to 24
};

// Output entry (5 bytes at 988 + 5i): 0 the buzzer, 1 and 2 the sirens, 3 to
// 27 relays 1 to 25.
struct TVistorOutput {
    bool ExitLastSecondIndication = false;  // bit 3, outputs 0 to 2
    bool NormallyEnergised = false;         // bit 0, outputs 3 to 27
    bool KeypadSounder = false;             // bit 6, outputs 1 to 27
    bool ResetRelay = false;                // bit 1, outputs 1 to 27
    bool ServiceLedIndication = false;      // bit 7, outputs 3 to 27
    bool AtlasOutput = false;               // bit 2, outputs 3 to 27 with security-system type 1
    std::uint32_t ActivatorMask = 0;        // bytes 1-4, activators 1 to 28
};

class TVistorProgramData : public TProgramImage {
public:
    static constexpr int kMaxLoopCount = 48;
    static constexpr int kZoneCount = 48;
    static constexpr int kAccessSystemCount = 24;
    static constexpr int kActivatorCount = 28;
    static constexpr int kOutputCount = 28;
    static constexpr int kServiceKeyCount = 15;
    static constexpr int kExtModuleCount = 11;
    static constexpr std::size_t kServiceKeyListOffset = 1128;
    static constexpr std::size_t kServiceKeyListSize = 240;
    static constexpr std::uint8_t kMinModuleTimeout = 2;

    // An all-zero image of the size for the revision.
    explicit TVistorProgramData(std::uint8_t revision);
    // The image of a program stream (the family byte, then the image), as the
    // editor is created: filled from position 1 with as many bytes as the
    // stream holds, up to the image size; the family byte is not examined.
    // Throws EQoStreamError when the stream cannot be read.
    TVistorProgramData(std::uint8_t revision, TQoStream& stream);

    // Capacities.
    int LoopCount() const;              // 8 to 48, from byte 0
    int DeviceMaxUserKeyCount() const;  // 128 or 255
    int LinkChannelCount() const { return FRevision >= 6 ? 2 : 1; }
    int LinkChannelTypeCount() const { return FRevision >= 6 ? 8 : 3; }
    bool HasRevision4Settings() const { return FRevision >= 4; }
    bool HasExtModules() const { return FRevision >= 6; }

    // Program streams carry the family byte 0x18; the service-key list is
    // the 240 bytes at 1128 (TProgramImage).

    // Common settings, read with the reading rules and written in the panel's
    // order (see the .cpp). `shownChannel` is the link channel the editor
    // shows when the settings are written: a PIMA account is limited only
    // when it is committed for a PIMA channel.
    TVistorCommonSettings CommonSettings() const;
    void SetCommonSettings(const TVistorCommonSettings& settings, int shownChannel = 0);
    // One link channel's type and self-test interval alone (the interval is 0
    // for type 0; below revision 6 the interval is not stored).
    TVistorLinkChannel LinkChannel(int channel) const;
    void SetLinkChannel(int channel, const TVistorLinkChannel& link);

    // Items by index from 0: 48 loop entries (the editor shows LoopCount()),
    // 48 zones, 24 access subsystems, 28 activators, 28 outputs, user keys
    // below DeviceMaxUserKeyCount, 15 police and 15 electrician keys, 11
    // expansion modules from revision 6.
    TVistorLoop Loop(int index) const;
    void SetLoop(int index, const TVistorLoop& loop);
    // Zone and activator loop masks: only the bits of existing loops are read
    // and written; the others keep their stored values.
    TVistorZone Zone(int index) const;
    void SetZone(int index, const TVistorZone& zone);
    // The zones whose masks hold the loop (index from 0).
    std::uint64_t LoopZoneMask(int loop) const;
    TVistorAccessSystem AccessSystem(int index) const;
    void SetAccessSystem(int index, const TVistorAccessSystem& acs);
    TVistorActivator Activator(int index) const;
    void SetActivator(int index, const TVistorActivator& activator);
    TVistorOutput Output(int index) const;
    void SetOutput(int index, const TVistorOutput& output);
    TVistorUserKey UserKey(int index) const;
    void SetUserKey(int index, const TVistorUserKey& key);
    TQoKey PoliceKey(int index) const;
    void SetPoliceKey(int index, const TQoKey& key);  // byte 7 stays as it was
    TQoKey ElectricianKey(int index) const;
    void SetElectricianKey(int index, const TQoKey& key);
    // Milliseconds, 2 to 255; a stored value below 2 reads as 2.
    std::uint8_t ExtModuleTimeout(int index) const;
    void SetExtModuleTimeout(int index, std::uint8_t timeout);

    std::size_t ItemOffset(TVistorItemKind kind, int index) const;
    static std::size_t ItemSize(TVistorItemKind kind);
    int ItemCount(TVistorItemKind kind) const;
    // The clipboard: a copy of an item's bytes (a user key without its code,
    // so only its masks travel), and pasting one over an item (a user key
    // keeps its own code). Paste refuses data of another size.
    std::vector<std::uint8_t> CopyItem(TVistorItemKind kind, int index) const;
    bool PasteItem(TVistorItemKind kind, int index, std::span<const std::uint8_t> data);

    // Clearing: the whole program (from revision 6 the last five reserved
    // bytes stay) or one page's byte ranges.
    void ClearProgram() override;
    void ClearPage(TVistorPage page);

    // A set of `count` flags (bit i = item i+1) as text: runs of three or
    // more as "first-last", the rest one by one, joined by ","; "Не заданы"
    // when none is set. UTF-8.
    static std::string MaskToText(std::uint64_t flags, int count);

private:
    std::uint64_t ReadMask(std::size_t offset, int bytes) const;
    // Writes the bits of `mask` selected by `bits`, keeping the others.
    void WriteMask(std::size_t offset, int bytes, std::uint64_t mask, std::uint64_t bits);
    std::uint64_t ExistingLoopBits() const;
    std::uint8_t StoredSecuritySystemType() const;
    void CheckIndex(TVistorItemKind kind, int index) const;
};
