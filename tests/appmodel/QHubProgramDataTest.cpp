/*
 * Checks how THubProgramData reads and writes a 256-byte image that follows one family byte in a
 * program stream. The image holds the common settings in bytes 16 to 21, dial numbers from byte
 * 62, one byte per relay from 22 and per keypad from 110, and a 32-row device table: zones at 30,
 * time-outs at 78 and 4-byte little-endian IDs at 128. Images are built from streams by MakeImage
 * and FilledImage, changed through the setters, then checked byte by byte through Bytes(). The
 * tests cover what each revision accepts, which fields each link channel type writes, how device
 * rows stay packed and refuse IDs, and what clipboard, clear and stream calls touch.
 */
#include "app/model/uQHubProgramData.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Patch = std::vector<std::pair<std::size_t, std::uint8_t>>;

// Builds an image from one family byte plus kImageSize zero bytes; patch offsets count from the
// image start, so the +1 skips the family byte, and at() throws on an offset past the image.
THubProgramData MakeImage(std::uint8_t revision, const Patch& patch = {}) {
    Bytes stream(1 + THubProgramData::kImageSize, 0);
    stream[0] = THubProgramData::kFamilyByte;
    for (const auto& [offset, value] : patch) stream.at(1 + offset) = value;
    TQoMemoryStream s(std::move(stream));
    return THubProgramData(revision, s);
}

// Every stream byte is fill, the first one included, yet the clearing test still expects each
// image byte to read back as fill.
THubProgramData FilledImage(std::uint8_t revision, std::uint8_t fill) {
    Bytes stream(1 + THubProgramData::kImageSize, fill);
    TQoMemoryStream s(std::move(stream));
    return THubProgramData(revision, s);
}

// Reads a row's device ID straight from the bytes: four little-endian bytes at 128 + 4 × row, so
// row 1 is bytes 132 to 135.
std::uint32_t IdAt(const THubProgramData& image, int row) {
    const auto b = image.Bytes();
    const std::size_t at = 128 + 4 * static_cast<std::size_t>(row);
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// IDs shared by the tests; each is accepted as a device, and kPelna also serves as the duplicate
// in the refusal test.
constexpr std::uint32_t kPelna = 0x10200001;  // two-loop variant or not, a panel
constexpr std::uint32_t kVistor = 0x18000005;
constexpr std::uint32_t kPower = 0x60000007;

}  // namespace

TEST(QHubProgramData, CommonSettingsReadByRevision) {
    const Patch patch = {{16, 0xF3}, {17, 0x34}, {18, 0x12}, {19, 251}, {20, 0xFE}, {21, 77}, {62, 0x21}, {63, 0x50}};
    // Revision 2 reads types only up to 2, so 0xF3 reads as 0; it also keeps no device number,
    // which reads as 0.
    const THubCommonSettings old = MakeImage(2, patch).CommonSettings();
    EXPECT_EQ(old.LinkChannelType, 0);  // 0xF3 is above 2
    EXPECT_EQ(old.DeviceNumber, 0);
    EXPECT_EQ(MakeImage(2, {{16, 2}}).CommonSettings().LinkChannelType, 2);

    // Revision 3 takes the type from the low nibble of byte 16 (0xF3 gives 3) and the device
    // number little-endian from bytes 17-18 (0x34, 0x12 gives 0x1234 = 4660). Byte 20 packs frames
    // in bits 0-1 and packets in bits 2-3, so 0xFE gives 2 and 3.
    const THubCommonSettings s = MakeImage(3, patch).CommonSettings();
    EXPECT_EQ(s.LinkChannelType, 3);
    EXPECT_EQ(s.DeviceNumber, 0x1234);
    EXPECT_EQ(s.ShownDeviceNumber(), 4660);
    // Station byte 19 holds an offset from 1792; 251 is out of range, so the station reads as the
    // base 1792.
    EXPECT_EQ(s.PimaStation(), 1792);  // 251 cannot be shown
    EXPECT_EQ(s.FramesPerPacket, 2);
    EXPECT_EQ(s.PacketsPerMessage, 3);
    EXPECT_EQ(s.SelfTestInterval, 77);
    EXPECT_EQ(s.DialNumber1[0], 0x21);
    // 0x0A has low nibble 10, above 7, so the type falls back to 0.
    EXPECT_EQ(MakeImage(3, {{16, 0x0A}}).CommonSettings().LinkChannelType, 0);  // low nibble above 7
}

TEST(QHubProgramData, DeviceNumberClampedOnlyWhenWrittenAsPima) {
    THubProgramData image = MakeImage(3, {{16, 3}, {17, 0xFF}, {18, 0xFF}});
    THubCommonSettings s = image.CommonSettings();
    // With type 3, ShownDeviceNumber caps 0xFFFF at 8191 for display, while DeviceNumber keeps the
    // stored value.
    EXPECT_EQ(s.ShownDeviceNumber(), 8191);
    EXPECT_EQ(s.DeviceNumber, 0xFFFF);  // looking changes nothing
    image.SetCommonSettings(s);         // nor does writing it back as it was
    EXPECT_EQ(image.Bytes()[17] | (image.Bytes()[18] << 8), 0xFFFF);
    // With type 4 no cap applies, neither on display nor when written.
    s.LinkChannelType = 4;
    EXPECT_EQ(s.ShownDeviceNumber(), 0xFFFF);
    image.SetCommonSettings(s);
    EXPECT_EQ(image.Bytes()[17], 0xFF);
    EXPECT_EQ(image.Bytes()[18], 0xFF);
    s.LinkChannelType = 3;
    // Writing type 3 over an image whose stored type is now 4 stores the capped 8191.
    image.SetCommonSettings(s);
    EXPECT_EQ(image.Bytes()[17] | (image.Bytes()[18] << 8), 8191);
}

TEST(QHubProgramData, CommonSettingsWrittenByType) {
    struct Row {
        std::uint8_t revision, type;
        bool number, selfTest, pima, dial;
    };
    // Each row says which field groups a write at that revision and type keeps: the device number,
    // the self-test interval, station and packing bytes 19-20, and the dial numbers from byte 62;
    // groups not kept are written as 0.
    const Row rows[] = {{2, 2, false, false, false, false}, {3, 0, false, false, false, false},
                        {3, 2, false, false, false, false}, {3, 3, true, true, true, false},
                        {3, 4, true, true, false, true},    {3, 7, true, true, false, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision) + " type " + std::to_string(r.type));
        // The 0x55 fill shows which bytes a write touches and which it leaves.
        THubProgramData image = FilledImage(r.revision, 0x55);
        THubCommonSettings s;
        s.LinkChannelType = r.type;
        s.DeviceNumber = 0x0102;
        // 1800 is in range and is stored as 1800 − 1792 = 8 in byte 19.
        ASSERT_TRUE(s.SetPimaStation(1800));
        s.FramesPerPacket = 1;
        s.PacketsPerMessage = 2;
        s.SelfTestInterval = 9;
        s.DialNumber1 = {0x13, 0x21, 0x03};
        s.DialNumber2 = {0x11, 0x90};
        image.SetCommonSettings(s);
        const auto b = image.Bytes();
        EXPECT_EQ(b[16], r.type);
        // Revision 2 writes only the type byte; bytes 17 to 21 keep the fill.
        if (r.revision < 3) {
            for (std::size_t i = 17; i < 22; ++i) EXPECT_EQ(b[i], 0x55) << i;
            continue;
        }
        EXPECT_EQ(b[17] | (b[18] << 8), r.number ? 0x0102 : 0);
        EXPECT_EQ(b[21], r.selfTest ? 9 : 0);
        EXPECT_EQ(b[19], r.pima ? 8 : 0);
        // Frames 1 in bits 0-1 plus packets 2 in bits 2-3 give 1 + 4 × 2 = 9.
        EXPECT_EQ(b[20], r.pima ? 1 + 4 * 2 : 0);
        EXPECT_EQ(b[62], r.dial ? 0x13 : 0);
        // Dial number 2 starts at byte 70, eight bytes after dial number 1.
        EXPECT_EQ(b[70], r.dial ? 0x11 : 0);
        EXPECT_EQ(b[63], r.dial ? 0x21 : 0);
    }
    // A blank revision-2 image refuses type 3 with std::out_of_range, since that revision takes
    // types only up to 2.
    THubProgramData image(2);
    THubCommonSettings s;
    s.LinkChannelType = 3;
    EXPECT_THROW(image.SetCommonSettings(s), std::out_of_range);
}

TEST(QHubProgramData, DevicesReadAndWritten) {
    // Row 0's zone is byte 30 and its time-out byte 78; ID bytes 128 = 0x01 and 131 = 0x10 make
    // 0x10000001. Row 1's time-out is byte 79.
    THubProgramData image = MakeImage(3, {{30, 9}, {78, 1}, {79, 40}, {128, 0x01}, {131, 0x10}});
    EXPECT_EQ(image.Device(0).ID, 0x10000001u);
    EXPECT_EQ(image.Device(0).MaxRFZone, 9);
    EXPECT_EQ(image.Device(0).Timeout, 2);  // below 2 reads as 2
    EXPECT_EQ(image.Device(1).Timeout, 40);

    int row = 1;
    // SetDevice takes the row by reference and may move it; row 1 directly follows the device in
    // row 0, so it stays 1.
    ASSERT_EQ(image.SetDevice(row, {kPower, 12, 200}), THubIdRefusal::None);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(IdAt(image, 1), kPower);
    EXPECT_EQ(image.Bytes()[31], 0);  // a power supply has no loops
    EXPECT_EQ(image.Bytes()[79], 200);
    row = 1;
    ASSERT_EQ(image.SetDevice(row, {kVistor, 60, 3}), THubIdRefusal::None);
    EXPECT_EQ(image.Bytes()[31], 48);  // limited to the Vistor's loops

    // Revision 2 keeps no time-outs: writing row 0 zeros its time-out byte 78 and leaves row 1's
    // byte 79 as it was.
    THubProgramData old = MakeImage(2, {{79, 77}});
    row = 0;
    ASSERT_EQ(old.SetDevice(row, {kPelna, 1, 9}), THubIdRefusal::None);
    EXPECT_EQ(old.Bytes()[78], 0);  // no time-outs below revision 3
    EXPECT_EQ(old.Bytes()[79], 77);
    // Rows run 0 to 31, so 32 throws.
    EXPECT_THROW(image.Device(32), std::out_of_range);
}

TEST(QHubProgramData, DeviceTableRefusesWhatTheHubWouldDrop) {
    THubProgramData image(3);
    int row = 0;
    ASSERT_EQ(image.SetDevice(row, {kPelna, 0, 2}), THubIdRefusal::None);
    row = 1;
    ASSERT_EQ(image.SetDevice(row, {kVistor, 0, 2}), THubIdRefusal::None);
    // Snapshot of every byte, to show that each refused call writes nothing.
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    struct Row {
        std::uint32_t id;
        THubIdRefusal refusal;
    };
    const Row rows[] = {{0x40000001, THubIdRefusal::HubFamily},
                        {0x20000001, THubIdRefusal::OtherFamily},
                        {0x00000005, THubIdRefusal::OtherFamily},
                        {kPelna, THubIdRefusal::Duplicate}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        int at = 2;
        // Row 2 is free; CheckDeviceID and SetDevice must give the same refusal for each ID, and
        // SetDevice must leave the image unchanged.
        EXPECT_EQ(image.CheckDeviceID(2, r.id), r.refusal);
        EXPECT_EQ(image.SetDevice(at, {r.id, 0, 2}), r.refusal);
        EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
    }
    // The row's own ID is no duplicate of itself.
    EXPECT_EQ(image.CheckDeviceID(0, kPelna), THubIdRefusal::None);
    // A pasted duplicate is refused too.
    int at = 2;
    // The clip of row 0 carries kPelna, so pasting it into row 2 meets the same Duplicate refusal
    // as SetDevice.
    EXPECT_EQ(image.PasteDevice(at, image.CopyItem(THubPage::Devices, 0)), THubIdRefusal::Duplicate);
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
}

TEST(QHubProgramData, DeviceTableStaysWithoutGaps) {
    THubProgramData image(3);
    int row = 5;  // below the last device: lands in the first free row
    ASSERT_EQ(image.SetDevice(row, {kPelna, 3, 10}), THubIdRefusal::None);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(IdAt(image, 0), kPelna);
    EXPECT_EQ(IdAt(image, 5), 0u);
    // With one device present, row 9 likewise lands in the first free row, 1.
    row = 9;
    ASSERT_EQ(image.SetDevice(row, {kVistor, 7, 20}), THubIdRefusal::None);
    EXPECT_EQ(row, 1);
    row = 2;
    ASSERT_EQ(image.SetDevice(row, {kPower, 0, 30}), THubIdRefusal::None);
    EXPECT_EQ(image.DeviceCount(), 3);

    // Emptying the first row moves the others up with their zones and time-outs.
    row = 0;
    // ID 0 empties the row; the reference comes back as -1 because the device no longer has a row,
    // and the count drops from 3 to 2.
    ASSERT_EQ(image.SetDevice(row, {0, 0, 2}), THubIdRefusal::None);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(image.DeviceCount(), 2);
    EXPECT_EQ(image.Device(0).ID, kVistor);
    EXPECT_EQ(image.Device(0).MaxRFZone, 7);
    EXPECT_EQ(image.Device(0).Timeout, 20);
    EXPECT_EQ(image.Device(1).ID, kPower);
    EXPECT_EQ(image.Device(1).Timeout, 30);
    // The last row vacated by the shift reads as empty.
    EXPECT_EQ(image.Device(2).ID, 0u);
}

TEST(QHubProgramData, RelaysKeypadsAndClipboard) {
    // Relays take one byte each from 22, keypads one byte each from 110.
    THubProgramData image = MakeImage(3, {{22, 7}, {23, 2}, {110, 0}, {111, 50}});
    EXPECT_EQ(image.RelayAlarmType(0), 7);
    // ShownAlarmType maps the stored 7 to 0 for display, while RelayAlarmType returns the stored
    // 7.
    EXPECT_EQ(THubProgramData::ShownAlarmType(7), 0);
    EXPECT_EQ(image.RelayAlarmType(1), 2);
    // 4 is out of range for a relay alarm type and throws.
    EXPECT_THROW(image.SetRelayAlarmType(0, 4), std::out_of_range);
    image.SetRelayAlarmType(2, 3);
    EXPECT_EQ(image.Bytes()[24], 3);
    // Keypad 0's byte is 0, which reads as 2; writing a time-out of 1 is refused.
    EXPECT_EQ(image.KeypadTimeout(0), 2);
    EXPECT_EQ(image.KeypadTimeout(1), 50);
    EXPECT_THROW(image.SetKeypadTimeout(0, 1), std::out_of_range);

    // Relay 1 copied onto relay 5 sets byte 22 + 5 = 27 to 2; keypad 1 onto keypad 3 sets byte 110
    // + 3 = 113 to 50.
    EXPECT_TRUE(image.PasteItem(THubPage::Relays, 5, image.CopyItem(THubPage::Relays, 1)));
    EXPECT_EQ(image.Bytes()[27], 2);
    EXPECT_TRUE(image.PasteItem(THubPage::Keypads, 3, image.CopyItem(THubPage::Keypads, 1)));
    EXPECT_EQ(image.Bytes()[113], 50);
    // A clip of the wrong size is refused.
    EXPECT_FALSE(image.PasteItem(THubPage::Keypads, 3, Bytes{1, 2}));

    int row = 0;
    ASSERT_EQ(image.SetDevice(row, {kPelna, 4, 33}), THubIdRefusal::None);
    const Bytes clip = image.CopyItem(THubPage::Devices, 0);
    // A device clip is 8 bytes: the ID little-endian (0x10200001 gives 01 00 20 10), then zone and
    // time-out, then two zero bytes.
    EXPECT_EQ(clip, (Bytes{0x01, 0x00, 0x20, 0x10, 4, 33, 0, 0}));
    row = 0;
    ASSERT_EQ(image.SetDevice(row, {0, 0, 2}), THubIdRefusal::None);
    row = 6;
    // Pasting into row 6 of an empty table lands in row 0, as SetDevice does.
    EXPECT_EQ(image.PasteDevice(row, clip), THubIdRefusal::None);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(image.Device(0).ID, kPelna);
    EXPECT_EQ(image.Device(0).Timeout, 33);
}

TEST(QHubProgramData, ClearingKeepsTheUnknownHeader) {
    // Every byte is 0xA5, so the zeroed bytes show how far each clear reaches.
    THubProgramData image = FilledImage(3, 0xA5);
    // Clearing devices zeros the 32 zone bytes at 30, the 32 time-outs at 78 and the 128 ID bytes
    // from 128, and keeps the header 0-15 and the common and dial bytes.
    image.ClearPage(THubPage::Devices);
    for (std::size_t i = 0; i < 256; ++i) {
        const bool cleared = (i >= 30 && i <= 61) || (i >= 78 && i <= 109) || i >= 128;
        EXPECT_EQ(image.Bytes()[i], cleared ? 0 : 0xA5) << i;
    }
    image = FilledImage(3, 0xA5);
    // Common, relays and keypads zero bytes 16 to 29 and 110 to 113; the dial bytes 62 to 77 are
    // left as they were.
    image.ClearPage(THubPage::Common);
    image.ClearPage(THubPage::Relays);
    image.ClearPage(THubPage::Keypads);
    for (std::size_t i = 0; i < 256; ++i) {
        const bool cleared = (i >= 16 && i <= 29) || (i >= 110 && i <= 113);
        EXPECT_EQ(image.Bytes()[i], cleared ? 0 : 0xA5) << i;
    }
    image = FilledImage(3, 0xA5);
    // ClearProgram zeros everything from byte 16 and keeps only the 16-byte header.
    image.ClearProgram();
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(image.Bytes()[i], i < 16 ? 0xA5 : 0) << i;
}

TEST(QHubProgramData, ProgramStreams) {
    // The patches mark the first and last image byte, 0 and 255.
    THubProgramData image = MakeImage(3, {{0, 1}, {255, 0x10}});
    TQoMemoryStream saved;
    ASSERT_TRUE(image.SaveProgramToStream(saved));
    // Saving writes the family byte and then the 256 image bytes, and rewinds to 0 so the stream
    // can be loaded at once.
    EXPECT_EQ(saved.Size(), 257u);
    EXPECT_EQ(saved.Position(), 0u);

    THubProgramData other(3);
    ASSERT_TRUE(other.LoadProgramFromStream(&saved));
    EXPECT_EQ(Bytes(other.Bytes().begin(), other.Bytes().end()), Bytes(image.Bytes().begin(), image.Bytes().end()));

    TQoMemoryStream vistor(Bytes{0x18, 1, 2, 3});
    // A stream starting with 0x18 is of another family; it is refused and byte 0 still holds 1.
    EXPECT_FALSE(other.LoadProgramFromStream(&vistor));
    EXPECT_EQ(other.Bytes()[0], 1);
    TQoMemoryStream empty;
    EXPECT_FALSE(other.LoadProgramFromStream(&empty));
    EXPECT_FALSE(other.LoadProgramFromStream(nullptr));
    // A two-byte stream is accepted: its single image byte lands in byte 0 and every later byte is
    // zeroed, including byte 255 that held 0x10.
    TQoMemoryStream shortStream(Bytes{0x40, 9});
    ASSERT_TRUE(other.LoadProgramFromStream(&shortStream));
    EXPECT_EQ(other.Bytes()[0], 9);
    EXPECT_EQ(other.Bytes()[255], 0);
}
