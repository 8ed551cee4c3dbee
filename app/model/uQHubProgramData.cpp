/*
 * Reads and writes a hub's program image: the link-channel settings, a device table of IDs with
 * RF-zone limits and time-outs, relay alarm types and keypad time-outs, plus the clipboard and
 * page clearing. Reading turns out-of-range stored values into defaults. Writing checks the record
 * before changing anything, then writes only the fields the chosen link type uses and zeroes the
 * rest. Device IDs are 32-bit little-endian values in the child table at kIDs. Each successful
 * SetDevice closes that table up, so DeviceCount can stop at the first zero ID. Bytes for keypads,
 * the device number and PIMA are written only when HasKeypads is true.
 */
#include "app/model/uQHubProgramData.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/QoCommon.h"
#include "core/QoFamily.h"
#include "core/QoHub.h"

namespace {

// Byte offsets into the image; the RF-zone and device time-out tables hold one byte per device
// index, and the ID table four bytes per device.
constexpr std::size_t kLinkType = 16;
constexpr std::size_t kDeviceNumber = 17;
constexpr std::size_t kPimaStation = 19;
constexpr std::size_t kPimaFrames = 20;
constexpr std::size_t kSelfTest = 21;
constexpr std::size_t kRelays = 22;
constexpr std::size_t kRFZones = 30;
constexpr std::size_t kDial1 = 62;
constexpr std::size_t kDial2 = 70;
constexpr std::size_t kDeviceTimeouts = 78;
constexpr std::size_t kKeypadTimeouts = 110;
constexpr std::size_t kIDs = TQoHub::kChildTableOffset;

// The packed empty dial number.
constexpr THubDialNumber kEmptyDial{};

// Throws std::out_of_range with "hub program: " and what.
void CheckRange(bool ok, const char* what) {
    if (!ok) throw std::out_of_range(std::string("hub program: ") + what);
}

}  // namespace

// ---- THubCommonSettings ------------------------------------------------------

std::uint16_t THubCommonSettings::ShownDeviceNumber() const {
    // Only the PIMA type caps the shown number: a stored 9000 shows as 8191.
    if (LinkChannelType == kPimaType) return std::min(DeviceNumber, kMaxPimaDeviceNumber);
    return DeviceNumber;
}

std::uint16_t THubCommonSettings::PimaStation() const { return PimaStationOfByte(PimaStationByte); }

bool THubCommonSettings::SetPimaStation(std::uint16_t station) { return PimaStationToByte(station, PimaStationByte); }

// ---- construction and streams ---------------------------------------------------

THubProgramData::THubProgramData(std::uint8_t revision) : TProgramImage(kFamilyByte, revision, kImageSize) {}

THubProgramData::THubProgramData(std::uint8_t revision, TQoStream& stream) : THubProgramData(revision) {
    if (stream.Size() > 1) ImageFillFrom(stream, 1, FData);
}

// ---- common settings ------------------------------------------------------------

THubCommonSettings THubProgramData::CommonSettings() const {
    THubCommonSettings s;
    // Without keypads only the link type is read, 0 to 2; every other field keeps its default.
    if (!HasKeypads()) {
        // A stored 3 or more reads as type 0.
        s.LinkChannelType = At(kLinkType) > 2 ? 0 : At(kLinkType);
        return s;
    }
    // Only the low nibble holds the type; 8 to 15 read as 0.
    const std::uint8_t type = At(kLinkType) & 0x0F;
    s.LinkChannelType = type > 7 ? 0 : type;
    // Little-endian: bytes 0x34 then 0x12 give 0x1234.
    s.DeviceNumber = static_cast<std::uint16_t>(At(kDeviceNumber) | (At(kDeviceNumber + 1) << 8));
    s.PimaStationByte = At(kPimaStation);
    // A stored 0x0E reads as frames 2 and packets 3.
    s.FramesPerPacket = At(kPimaFrames) & 0x03;
    s.PacketsPerMessage = (At(kPimaFrames) >> 2) & 0x03;
    s.SelfTestInterval = At(kSelfTest);
    std::copy_n(FData.begin() + kDial1, 8, s.DialNumber1.begin());
    std::copy_n(FData.begin() + kDial2, 8, s.DialNumber2.begin());
    return s;
}

void THubProgramData::SetCommonSettings(const THubCommonSettings& s) {
    // Both checks come before any write, so a refused record leaves the image unchanged.
    CheckRange(s.LinkChannelType < LinkChannelTypeCount(), "link-channel type");
    CheckRange(s.FramesPerPacket <= 3 && s.PacketsPerMessage <= 3, "PIMA packets");
    // The stored settings are read before any byte changes, so the PIMA limit can compare against
    // them.
    const THubCommonSettings stored = CommonSettings();
    // Written for every hub; without keypads nothing else is stored.
    At(kLinkType) = s.LinkChannelType;
    if (!HasKeypads()) return;
    const int t = s.LinkChannelType;
    // Types 0 to 2 store device number 0.
    std::uint16_t number = t > 2 ? s.DeviceNumber : 0;
    // The PIMA limit applies once the type or the number is changed: a PIMA
    // number above it that is written back as it was stays as stored.
    const bool kept = stored.LinkChannelType == t && stored.DeviceNumber == number;
    // For a stored PIMA number of 9000, writing it back as 9000 keeps 9000, while writing 9001
    // stores 8191.
    if (t == THubCommonSettings::kPimaType && !kept)
        number = std::min(number, THubCommonSettings::kMaxPimaDeviceNumber);
    At(kDeviceNumber) = static_cast<std::uint8_t>(number & 0xFF);
    At(kDeviceNumber + 1) = static_cast<std::uint8_t>(number >> 8);
    // The self-test interval is kept only for types above 2.
    At(kSelfTest) = t > 2 ? s.SelfTestInterval : 0;
    const bool pima = t == THubCommonSettings::kPimaType;
    At(kPimaStation) = pima ? s.PimaStationByte : 0;
    // Frames take bits 0-1 and packets bits 2-3: frames 2 with packets 3 gives 14.
    At(kPimaFrames) = pima ? static_cast<std::uint8_t>(s.FramesPerPacket + 4 * s.PacketsPerMessage) : 0;
    // Types below 4 store both dial numbers as the empty packed number.
    const bool dial = t >= 4;
    std::copy_n((dial ? s.DialNumber1 : kEmptyDial).begin(), 8, FData.begin() + kDial1);
    std::copy_n((dial ? s.DialNumber2 : kEmptyDial).begin(), 8, FData.begin() + kDial2);
}

// ---- devices --------------------------------------------------------------------

void THubProgramData::CheckIndex(int index, int count) { CheckRange(index >= 0 && index < count, "item index"); }

std::uint32_t THubProgramData::StoredID(int index) const {
    // Four bytes per device, least significant first.
    const std::size_t at = kIDs + 4 * static_cast<std::size_t>(index);
    return static_cast<std::uint32_t>(At(at)) | (static_cast<std::uint32_t>(At(at + 1)) << 8) |
           (static_cast<std::uint32_t>(At(at + 2)) << 16) | (static_cast<std::uint32_t>(At(at + 3)) << 24);
}

void THubProgramData::PutID(int index, std::uint32_t id) {
    const std::size_t at = kIDs + 4 * static_cast<std::size_t>(index);
    for (std::size_t k = 0; k < 4; ++k) At(at + k) = static_cast<std::uint8_t>(id >> (8 * k));
}

THubDevice THubProgramData::Device(int index) const {
    CheckIndex(index, kDeviceCount);
    THubDevice d;
    d.ID = StoredID(index);
    d.MaxRFZone = At(kRFZones + static_cast<std::size_t>(index));
    // A stored time-out below kMinTimeout, 0 included, reads as kMinTimeout.
    d.Timeout = std::max(kMinTimeout, At(kDeviceTimeouts + static_cast<std::size_t>(index)));
    return d;
}

int THubProgramData::DeviceCount() const {
    int n = 0;
    while (n < kDeviceCount && StoredID(n) != 0) ++n;
    return n;
}

THubIdRefusal THubProgramData::CheckDeviceID(int index, std::uint32_t id) const {
    CheckIndex(index, kDeviceCount);
    // ID 0 clears a row and is always accepted.
    if (id == 0) return THubIdRefusal::None;
    const std::uint8_t family = DeviceFamily(id);
    if (family == kFamilyHub) return THubIdRefusal::HubFamily;
    if (!IsBehindHubFamily(family)) return THubIdRefusal::OtherFamily;
    // Compares against every other row; the row being set may keep its own ID.
    for (int i = 0; i < kDeviceCount; ++i)
        if (i != index && StoredID(i) == id) return THubIdRefusal::Duplicate;
    return THubIdRefusal::None;
}

THubIdRefusal THubProgramData::SetDevice(int& index, const THubDevice& device) {
    CheckIndex(index, kDeviceCount);
    // Without keypads the time-out is neither checked nor written.
    if (HasKeypads()) CheckRange(device.Timeout >= kMinTimeout, "device time-out");
    const THubIdRefusal refusal = CheckDeviceID(index, device.ID);
    if (refusal != THubIdRefusal::None) return refusal;
    const std::size_t d = static_cast<std::size_t>(index);
    PutID(index, device.ID);
    // The RF-zone limit is capped at the loop count GetDeviceLoopCount gives for the ID.
    At(kRFZones + d) = std::min(device.MaxRFZone, GetDeviceLoopCount(device.ID));
    if (HasKeypads()) At(kDeviceTimeouts + d) = device.Timeout;
    // Close the table up; the device's row follows it.
    const std::uint32_t id = device.ID;
    // The close-up may move the row. For example, with rows A, 0, C, setting index 1 to B leaves
    // index 1. With rows A, B, C, setting index 0 to 0 gives B, C, 0 and index -1. Duplicates were
    // refused, so at most one row matches id.
    CloseTable();
    index = -1;
    if (id != 0)
        for (int i = 0; i < kDeviceCount; ++i)
            if (StoredID(i) == id) index = i;
    return THubIdRefusal::None;
}

void THubProgramData::CloseTable() {
    struct Row {
        std::uint32_t id;
        std::uint8_t zone, timeout;
    };
    std::vector<Row> rows;
    for (int i = 0; i < kDeviceCount; ++i) {
        const std::size_t d = static_cast<std::size_t>(i);
        rows.push_back({StoredID(i), At(kRFZones + d), At(kDeviceTimeouts + d)});
    }
    // stable_partition moves zero-ID rows to the end and keeps the order of the others, each row
    // taking its zone and time-out bytes with it.
    std::stable_partition(rows.begin(), rows.end(), [](const Row& r) { return r.id != 0; });
    for (int i = 0; i < kDeviceCount; ++i) {
        const std::size_t d = static_cast<std::size_t>(i);
        PutID(i, rows[d].id);
        At(kRFZones + d) = rows[d].zone;
        At(kDeviceTimeouts + d) = rows[d].timeout;
    }
}

// ---- relays and keypads ---------------------------------------------------------

std::uint8_t THubProgramData::RelayAlarmType(int index) const {
    CheckIndex(index, kRelayCount);
    // Read as stored, with no default for a value above 3.
    return At(kRelays + static_cast<std::size_t>(index));
}

void THubProgramData::SetRelayAlarmType(int index, std::uint8_t type) {
    CheckIndex(index, kRelayCount);
    CheckRange(type <= 3, "relay alarm type");
    At(kRelays + static_cast<std::size_t>(index)) = type;
}

std::uint8_t THubProgramData::KeypadTimeout(int index) const {
    CheckIndex(index, kKeypadCount);
    // Clamped up to kMinTimeout, like a device's time-out.
    return std::max(kMinTimeout, At(kKeypadTimeouts + static_cast<std::size_t>(index)));
}

void THubProgramData::SetKeypadTimeout(int index, std::uint8_t timeout) {
    CheckIndex(index, kKeypadCount);
    CheckRange(timeout >= kMinTimeout, "keypad time-out");
    // Without keypads the index and range are still checked, but nothing is written.
    if (HasKeypads()) At(kKeypadTimeouts + static_cast<std::size_t>(index)) = timeout;
}

// ---- clipboard ------------------------------------------------------------------

std::vector<std::uint8_t> THubProgramData::CopyItem(THubPage kind, int index) const {
    switch (kind) {
        case THubPage::Devices: {
            const THubDevice d = Device(index);
            // The device copy holds the four ID bytes least significant first, then the RF-zone
            // and time-out bytes as stored, unclamped.
            std::vector<std::uint8_t> data(kDeviceClipSize, 0);
            for (std::size_t k = 0; k < 4; ++k) data[k] = static_cast<std::uint8_t>(d.ID >> (8 * k));
            data[4] = At(kRFZones + static_cast<std::size_t>(index));
            data[5] = At(kDeviceTimeouts + static_cast<std::size_t>(index));
            return data;
        }
        case THubPage::Relays: return {RelayAlarmType(index)};
        case THubPage::Keypads:
            CheckIndex(index, kKeypadCount);
            return {At(kKeypadTimeouts + static_cast<std::size_t>(index))};
        // Only devices, relays and keypads can be copied; any other page throws.
        default: throw std::out_of_range("hub program: no such item kind");
    }
}

THubIdRefusal THubProgramData::PasteDevice(int& index, std::span<const std::uint8_t> data) {
    CheckIndex(index, kDeviceCount);
    // A wrong size throws here rather than returning false.
    CheckRange(data.size() == kDeviceClipSize, "device clipboard");
    THubDevice d;
    d.ID = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    d.MaxRFZone = data[4];
    // Clamping the time-out lets it pass SetDevice's check. The paste then goes through SetDevice,
    // so its refusals, the close-up and the index update all apply.
    d.Timeout = std::max(kMinTimeout, data[5]);
    return SetDevice(index, d);
}

bool THubProgramData::PasteItem(THubPage kind, int index, std::span<const std::uint8_t> data) {
    // Relay and keypad copies are one byte; devices paste through PasteDevice, and any other kind
    // returns false.
    if (data.size() != 1) return false;
    if (kind == THubPage::Relays) {
        CheckIndex(index, kRelayCount);
        // The byte is written as it was copied.
        At(kRelays + static_cast<std::size_t>(index)) = data[0];
        return true;
    }
    if (kind == THubPage::Keypads) {
        // Returns true even without keypads, when SetKeypadTimeout writes nothing.
        SetKeypadTimeout(index, std::max(kMinTimeout, data[0]));
        return true;
    }
    return false;
}

// ---- clearing -------------------------------------------------------------------

void THubProgramData::ClearProgram() { Zero(16, kImageSize - 1); }

void THubProgramData::ClearPage(THubPage page) {
    switch (page) {
        // Bytes 16 to 21: the link type, device number, PIMA station, frames and self-test
        // interval.
        case THubPage::Common: Zero(16, 21); break;
        case THubPage::Devices:
            Zero(kRFZones, kRFZones + kDeviceCount - 1);
            // The ID table runs from kIDs to the image's end.
            Zero(kIDs, kImageSize - 1);
            Zero(kDeviceTimeouts, kDeviceTimeouts + kDeviceCount - 1);
            break;
        case THubPage::Relays: Zero(kRelays, kRelays + kRelayCount - 1); break;
        case THubPage::Keypads: Zero(kKeypadTimeouts, kKeypadTimeouts + kKeypadCount - 1); break;
    }
}
