#pragma once
// The program image of a hub (the Zentor controller), as the program editor
// holds it.
//
// The image is the hub's 256-byte program: bytes 0 to 15 the editor does not
// know (they travel unchanged, clearing included), the link-channel settings,
// the relays' alarm types, the highest radio zone and the response time-out of
// each of the 32 devices behind the hub, two dial numbers, the keypads'
// time-outs and, in the last 128 bytes, the table of the devices' IDs.
//
// The hub adds and removes the devices behind it by the ID table, and it ends
// the table at the first empty or foreign entry. So the table is kept as the
// hub reads it: an ID of a family the hub cannot have behind it, the hub's own
// family or an ID already in the table is refused, and the table stays
// gap-free (emptying a row moves the rows below it up, with their zones and
// time-outs; an ID entered below the last device lands in the first free row).
//
// Items are read into plain records with the reading rules applied and written
// back with the writing rules, which depend on the hub's revision (the
// monitoring link's details, time-outs and keypads from revision 3). A record
// field out of its range is refused with std::out_of_range, and so is an item
// index beyond the image; the image is then unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/model/uProgramImage.h"
#include "core/QoFamily.h"
#include "core/QoStream.h"

using THubDialNumber = std::array<std::uint8_t, 8>;

// The editor's pages in page order; Devices to Keypads are also the clipboard kinds.
enum class THubPage : int { Common = 0, Devices, Relays, Keypads };

struct THubCommonSettings {
    // 0 "Отсутствует", 1 "МАЯК", 2 "CORTEX"; from revision 3 also 3 "PIMA",
    // 4 "Contact ID", 5 "4+2", 6 "LARS", 7 "IP/GSM"
    std::uint8_t LinkChannelType = 0;
    // Bytes 17-18 as stored. With the PIMA type a value above 8191 is shown
    // as 8191 (ShownDeviceNumber) and stored as 8191 only when the settings
    // are written with that type after the type or the number was changed;
    // written back unchanged, the stored number stays.
    std::uint16_t DeviceNumber = 0;
    // Byte 19 as stored: the PIMA station minus 1792. A byte above 250 cannot
    // be shown; it is written back as it was unless SetPimaStation replaced it.
    std::uint8_t PimaStationByte = 0;
    std::uint8_t FramesPerPacket = 0;    // byte 20 bits 0-1: "5", "7", "10", "15"
    std::uint8_t PacketsPerMessage = 0;  // byte 20 bits 2-3: "3", "5", "7", "9"
    std::uint8_t SelfTestInterval = 0;   // byte 21, units of 4.25 minutes
    THubDialNumber DialNumber1{};        // bytes 62 to 69
    THubDialNumber DialNumber2{};        // bytes 70 to 77

    static constexpr std::uint16_t kFirstPimaStation = kImageFirstPimaStation;
    static constexpr std::uint16_t kLastPimaStation = kImageLastPimaStation;
    static constexpr std::uint16_t kMaxPimaDeviceNumber = 8191;
    static constexpr std::uint8_t kPimaType = 3;

    std::uint16_t ShownDeviceNumber() const;
    std::uint16_t PimaStation() const;
    bool IsPimaStationShowable() const { return IsPimaStationByteShowable(PimaStationByte); }
    // Takes a station 1792 to 2042; anything else is refused (false).
    bool SetPimaStation(std::uint16_t station);
};

// A device behind the hub: its ID (0 = none), the highest zone it reports
// over the radio link and its response time-out in milliseconds (2 to 255).
struct THubDevice {
    std::uint32_t ID = 0;
    std::uint8_t MaxRFZone = 0;
    std::uint8_t Timeout = 2;
};

// Why an ID cannot go into the device table.
enum class THubIdRefusal : int {
    None = 0,     // accepted
    HubFamily,    // a hub cannot be behind a hub
    OtherFamily,  // not a panel or power supply
    Duplicate,    // another row has it
};

class THubProgramData : public TProgramImage {
public:
    static constexpr std::size_t kImageSize = 256;
    static constexpr std::uint8_t kFamilyByte = kFamilyHub;
    static constexpr int kDeviceCount = 32;
    static constexpr int kRelayCount = 8;
    static constexpr int kKeypadCount = 4;
    static constexpr std::uint8_t kMinTimeout = 2;
    static constexpr std::size_t kDeviceClipSize = 8;

    explicit THubProgramData(std::uint8_t revision);
    // The image of a program stream (the family byte, then the image), as the
    // editor is created: filled from position 1 with as many bytes as the
    // stream holds, up to 256; the family byte is not examined.
    THubProgramData(std::uint8_t revision, TQoStream& stream);

    bool HasKeypads() const { return FRevision >= 3; }  // also the time-outs and the link details
    int LinkChannelTypeCount() const { return FRevision >= 3 ? 8 : 3; }
    // Program streams carry the family byte 0x40 (TProgramImage).

    THubCommonSettings CommonSettings() const;
    void SetCommonSettings(const THubCommonSettings& settings);

    THubDevice Device(int index) const;
    // Checks the ID as the device of row `index`: 0 is always accepted.
    THubIdRefusal CheckDeviceID(int index, std::uint32_t id) const;
    // Stores the device unless its ID is refused (the refusal is returned and
    // nothing changes). The radio zone is limited to the model's loop count;
    // the time-out is stored from revision 3. Then the table is closed up:
    // the returned row is where the device now is (index), or -1 for ID 0.
    THubIdRefusal SetDevice(int& index, const THubDevice& device);
    // The rows with a device: the first DeviceCount() rows.
    int DeviceCount() const;

    // Relay alarm type as stored (0 "Тревога", 1 "Пожар", 2 "Внимание",
    // 3 "Неисправность"; anything above 3 is shown as "Тревога").
    std::uint8_t RelayAlarmType(int index) const;
    static std::uint8_t ShownAlarmType(std::uint8_t stored) { return stored > 3 ? 0 : stored; }
    void SetRelayAlarmType(int index, std::uint8_t type);  // 0 to 3

    std::uint8_t KeypadTimeout(int index) const;             // below 2 reads as 2
    void SetKeypadTimeout(int index, std::uint8_t timeout);  // 2 to 255, revision 3 on

    // The clipboard: a device as 8 bytes (ID, zone, time-out, 2 zero
    // bytes), a relay or keypad as its one byte. Paste refuses data of the
    // wrong size (false); a device whose ID is refused returns the refusal.
    std::vector<std::uint8_t> CopyItem(THubPage kind, int index) const;
    THubIdRefusal PasteDevice(int& index, std::span<const std::uint8_t> data);
    bool PasteItem(THubPage kind, int index, std::span<const std::uint8_t> data);

    // Clearing: the whole program zeroes bytes 16 to 255 (bytes 0 to 15 stay
    // as they were); a page zeroes its own byte ranges.
    void ClearProgram() override;
    void ClearPage(THubPage page);

private:
    std::uint32_t StoredID(int index) const;
    void PutID(int index, std::uint32_t id);
    void CloseTable();
    static void CheckIndex(int index, int count);
};
