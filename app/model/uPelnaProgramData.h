#pragma once
// The program image of a Pelna panel, as the program editor holds it.
//
// The image is the panel's configuration memory from address 0: a 16-byte
// header the editor passes on untouched, the common settings, the access
// subsystems, loops, zones, activators, outputs, the user, police and
// electrician keys, and from revision 6 two dial numbers. Its size and what it
// holds follow from the panel's revision and variant (core/QoMemoryMap.h).
//
// This class is the editor's only store. Each item is read into a plain record
// with the reading rules applied (out-of-range stored values read as the
// panel's default) and written back from one with the writing rules applied
// (bits of items the panel does not have are written as 0). A record's field
// that is out of its range is refused with std::out_of_range, and so is an
// item index beyond the panel's capacity; the image is then unchanged.
//
// Key codes stay 7-byte TQoKey values and dial numbers 8-byte packed values:
// their text forms are the editor's codecs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/model/uProgramImage.h"
#include "core/QoCommon.h"
#include "core/QoMemoryMap.h"
#include "core/QoStream.h"

// The dial numbers, pages and item kinds are those every panel's image has
// (uProgramImage.h); a Pelna panel has no expansion modules.
using TPelnaDialNumber = TImageDialNumber;
using TPelnaPage = TPanelPage;
using TPelnaItemKind = TPanelItemKind;

// Common settings (bytes 16 to 25, the PIN code at 68, the dial numbers at 1008).
struct TPelnaCommonSettings {
    std::uint8_t SecuritySystemType = 0;         // 0 "Автономный", 1 "Атлас", 2 "Алеся"
    bool RestoreStateAfterPowerFailure = false;  // byte 16 bit 3
    bool NoCommonLoopExclusion = false;          // byte 16 bit 6
    std::uint8_t LineCode = 0;                   // "Алеся" line code as shown, 0 to 200
    std::uint8_t StartCardAddress = 1;           // "Алеся" start card address, 1 or 2
    bool SirenLoopFaultIndication = false;       // byte 18 bit 6
    bool NoLinkCheckOnArming = false;            // byte 18 bit 7
    std::uint8_t LinkChannelType = 0;            // 0 to 2 below revision 6, else 0 to 7
    std::uint8_t MonitoredZoneCount = 0;         // byte 20, 0 to 6
    // Bytes 21-22 as stored. With the PIMA type (3) a value above 8191 is shown
    // as 8191 (ShownDeviceNumber) and stored as 8191 only when the settings are
    // written with that type.
    std::uint16_t DeviceNumber = 0;
    // Byte 23 as stored: the PIMA station number minus 1792. A byte above 250
    // cannot be shown; it is written back as it was unless SetPimaStation
    // replaced it.
    std::uint8_t PimaStationByte = 0;
    std::uint8_t FramesPerPacket = 0;    // byte 24 bits 0-1: "5", "7", "10", "15"
    std::uint8_t PacketsPerMessage = 0;  // byte 24 bits 2-3: "3", "5", "7", "9"
    bool ExtendedMessageSet = false;     // byte 24 bit 7
    std::uint8_t SelfTestInterval = 0;   // byte 25, units of 4.25 minutes
    TPelnaDialNumber DialNumber1{};      // bytes 1008 to 1015 (images of 1024 bytes and more)
    TPelnaDialNumber DialNumber2{};      // bytes 1016 to 1023
    std::uint16_t PinCode = 0;           // bytes 68-69

    static constexpr std::uint16_t kFirstPimaStation = kImageFirstPimaStation;
    static constexpr std::uint16_t kLastPimaStation = kImageLastPimaStation;
    static constexpr std::uint16_t kMaxPimaDeviceNumber = 8191;

    // The device number as the editor shows it for the current link type.
    std::uint16_t ShownDeviceNumber() const;
    // The PIMA station as shown: 1792 to 2042; a stored byte above 250 shows 1792.
    std::uint16_t PimaStation() const;
    // False when the stored station byte cannot be shown (251 to 255).
    bool IsPimaStationShowable() const { return IsPimaStationByteShowable(PimaStationByte); }
    // Takes a station 1792 to 2042; anything else is refused (false) and changes nothing.
    bool SetPimaStation(std::uint16_t station);
};

// Loop entry (4 bytes at 32 + 4i, the panel's loop record): the ADC
// correction only where the panel offers it; the output relay 1 to 6, a
// stored 0 or a value above 7 reads as 1, a stored 7 reads and writes back
// as 7.
using TPelnaLoop = TPanelLoop;

// Zone entry (2 bytes at 56 + 2i) and the zone's bit in byte 19.
struct TPelnaZone {
    std::uint8_t LoopMask = 0;            // bit j: loop j+1 forms the zone
    std::uint8_t DisarmConfirmDelay = 0;  // seconds
    bool ShownOnAccessDevice2 = false;    // byte 19 bit z (panels with two access devices)
};

// Access-subsystem entry (3 bytes at 26 + 3i).
struct TPelnaAccessSystem {
    std::uint8_t ZoneMask = 0;            // byte 0 bits 0-5
    bool ExitButton = false;              // byte 0 bit 6
    bool AnyKeyPassWhenDisarmed = false;  // byte 0 bit 7
    std::uint8_t ButtonLoopMask = 0;      // byte 1 bits 0-5: loops with an access button
    bool DisarmConfirmButton = false;     // byte 1 bit 6
    bool ReportPassage = false;           // byte 1 bit 7
    std::uint8_t ArmingDelay = 0;         // byte 2, seconds
};

// Activator entry (6 bytes at 72 + 6i).
struct TPelnaActivator {
    // 0 "Тревога", 1 "Тревога связывания", 2 "Неисправность", 3 "Предупреждение",
    // 4 "Многократная тревога", 5 "Неисправность на ПЦН"
    std::uint8_t AlarmLevel = 0;
    bool FollowGuardState = false;   // byte 0 bit 2
    bool ResetByButton = false;      // byte 0 bit 3
    std::uint8_t ReactionType = 0;   // byte 0 bits 4-5, 0 to 3
    bool ResetByKey = false;         // byte 0 bit 6
    bool DurationInMinutes = false;  // byte 0 bit 7
    std::uint8_t Sources = 0;        // byte 1 bits 0-6 (bit 6 only where the panel offers it)
    std::uint8_t LoopMask = 0;       // byte 2
    std::uint8_t StartDelay = 0;     // byte 3, seconds
    std::uint8_t Duration = 0;       // byte 4, in seconds or minutes
    bool ByAccessSystem1 = false;    // byte 5 bit 4
    bool ByAccessSystem2 = false;    // byte 5 bit 5
    bool NoReset = false;            // byte 5 bit 6
    bool LogStateChanges = false;    // byte 5 bit 7
};

// Output entry (2 bytes at 120 + 2i): 0 the buzzer, 1 the siren, 2 to 7 relays 1 to 6.
struct TPelnaOutput {
    bool NormallyEnergised = false;         // byte 0 bit 0
    bool ResetRelay = false;                // byte 0 bit 1
    bool AtlasOutput = false;               // byte 0 bit 2, only with security-system type 1
    bool ExitLastSecondIndication = false;  // byte 0 bit 3
    bool ServiceLedIndication = false;      // byte 0 bit 7
    std::uint8_t ActivatorMask = 0;         // byte 1
};

// User key: the key code and its AreaMask decoded.
struct TPelnaUserKey {
    TQoKey Key{};            // all zero: not set
    std::uint8_t Zone1 = 0;  // zone at access device 1: 0 none, 1 to L
    bool Access1 = false;    // passage through access subsystem 1
    std::uint8_t Zone2 = 0;  // zone at access device 2: 0 none, 1 to L
    bool Access2 = false;    // passage through access subsystem 2
};

class TPelnaProgramData : public TProgramImage {
public:
    static constexpr std::size_t kHeaderSize = 16;
    static constexpr int kActivatorCount = 8;
    static constexpr int kOutputCount = 8;
    static constexpr int kServiceKeyCount = 15;
    static constexpr std::size_t kServiceKeyListOffset = 256;
    static constexpr std::size_t kServiceKeyListSize = 240;

    // An all-zero image of the size for the revision and variant.
    TPelnaProgramData(std::uint8_t revision, std::uint8_t variant);
    // The image of a program stream (the family byte, then the image), as the
    // editor is created: filled from position 1 with as many bytes as the
    // stream holds, up to the image size; the family byte is not examined.
    // Throws EQoStreamError when the stream cannot be read.
    TPelnaProgramData(std::uint8_t revision, std::uint8_t variant, TQoStream& stream);

    std::uint8_t Variant() const { return FVariant; }

    // Capacities that follow from revision and variant.
    int DeviceMaxLoopCount() const { return FLoopCount; }  // loops and zones: 2, 4 or 6
    int DeviceMaxACSCount() const;                         // access subsystems: 0 to 2
    int DeviceMaxUDCount() const;                          // access devices: 1 or 2
    int DeviceMaxUserKeyCount() const;                     // 15, 79 or 6223
    bool LinkChannelOffered() const;                       // the " Связь" settings
    int LinkChannelTypeCount() const { return FRevision >= 6 ? 8 : 3; }
    bool AdcCorrectionOffered() const;     // byte 1 of fire loops
    bool SirenFaultSourceOffered() const;  // activation source bit 6

    // Program streams carry the family byte 0x10; the service-key list is
    // the 240 bytes at 256 (TProgramImage).

    // Common settings, read with the reading rules; written in the panel's
    // order with the writing rules (see uPelnaProgramData.cpp).
    TPelnaCommonSettings CommonSettings() const;
    void SetCommonSettings(const TPelnaCommonSettings& settings);

    // Items, by index from 0: loops and zones below DeviceMaxLoopCount, access
    // subsystems below DeviceMaxACSCount, 8 activators, 8 outputs, user keys
    // below DeviceMaxUserKeyCount (user key number = index + 1), 15 police and
    // 15 electrician keys.
    TPelnaLoop Loop(int index) const;
    void SetLoop(int index, const TPelnaLoop& loop);
    TPelnaZone Zone(int index) const;
    void SetZone(int index, const TPelnaZone& zone);
    TPelnaAccessSystem AccessSystem(int index) const;
    void SetAccessSystem(int index, const TPelnaAccessSystem& acs);
    TPelnaActivator Activator(int index) const;
    void SetActivator(int index, const TPelnaActivator& activator);
    TPelnaOutput Output(int index) const;
    void SetOutput(int index, const TPelnaOutput& output);
    TPelnaUserKey UserKey(int index) const;
    void SetUserKey(int index, const TPelnaUserKey& key);
    // The stored record of a user key, undecoded.
    TPelnaKey UserKeyRecord(int index) const;
    TQoKey PoliceKey(int index) const;
    void SetPoliceKey(int index, const TQoKey& key);  // byte 7 stays as it was
    TQoKey ElectricianKey(int index) const;
    void SetElectricianKey(int index, const TQoKey& key);

    // Where an item lies in the image and how long it is.
    std::size_t ItemOffset(TPelnaItemKind kind, int index) const;
    static std::size_t ItemSize(TPelnaItemKind kind);
    std::span<const std::uint8_t> Item(TPelnaItemKind kind, int index) const;
    // The clipboard: a copy of an item's bytes (a user key without its code,
    // so only its AreaMask travels), and pasting such a copy over an item (a
    // user key keeps its own code). Paste refuses (false, nothing changed)
    // data whose size is not the kind's item size.
    std::vector<std::uint8_t> CopyItem(TPelnaItemKind kind, int index) const;
    bool PasteItem(TPelnaItemKind kind, int index, std::span<const std::uint8_t> data);

    // Clearing: the whole program zeroes everything but the header; a page
    // zeroes its own byte ranges. Clearing the user keys clears every user key
    // the image holds, 80 to 6223 of the large panel included.
    void ClearProgram() override;
    void ClearPage(TPelnaPage page);

    // The 3-bit link-channel type from revision 6: bits 4 and 5 of byte 16
    // are type bits 0 and 1, bit 7 is type bit 2.
    static std::uint8_t DecodeLinkType(std::uint8_t byte16);
    static std::uint8_t EncodeLinkType(std::uint8_t type);

private:
    std::uint8_t StoredSecuritySystemType() const;
    std::uint8_t LoopBits() const { return static_cast<std::uint8_t>((1u << FLoopCount) - 1u); }
    void CheckIndex(TPelnaItemKind kind, int index) const;
    int ItemCount(TPelnaItemKind kind) const;

    std::uint8_t FVariant;
    int FLoopCount;
};
