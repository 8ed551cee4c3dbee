/*
 * Checks how TVistorProgramData maps a program image whose size and layout depend on the revision:
 * 3424 bytes up to revision 3, 5448 from revision 4 with 255 user keys, and 5480 from revision 6
 * with two link channels and 11 extension modules. Images come from a family byte plus image
 * bytes, loaded through the constructor or LoadProgramFromStream, and are changed through typed
 * setters. The tests then compare them byte by byte with Diff, ZeroRanges and ByteAt. They fix the
 * item offsets, the read defaults for out-of-range bytes, which common bytes each channel type
 * writes, which mask bits of absent loops survive, and what clearing, clipboard and stream calls
 * touch.
 */
#include "app/model/uVistorProgramData.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Patch = std::vector<std::pair<std::size_t, std::uint8_t>>;
using Bytes = std::vector<std::uint8_t>;

// An image built as the editor builds it: from a program stream whose image
// bytes are 0 except the patched ones.
TVistorProgramData MakeImage(std::uint8_t revision, const Patch& patch = {}) {
    // VistorImageSize(revision) gives the image length; the extra leading byte holds
    // kVistorFamilyByte, and patch offsets count from the image start.
    Bytes stream(1 + VistorImageSize(revision), 0);
    stream[0] = kVistorFamilyByte;
    for (const auto& [offset, value] : patch) stream.at(1 + offset) = value;
    TQoMemoryStream s(std::move(stream));
    return TVistorProgramData(revision, s);
}

// An image whose every byte is `fill`.
TVistorProgramData FilledImage(std::uint8_t revision, std::uint8_t fill) {
    // Loads through LoadProgramFromStream rather than the constructor, so the EXPECT_TRUE also
    // checks that a full stream is accepted.
    TVistorProgramData image(revision);
    Bytes stream(1 + image.Size(), fill);
    stream[0] = kVistorFamilyByte;
    TQoMemoryStream s(std::move(stream));
    EXPECT_TRUE(image.LoadProgramFromStream(&s));
    return image;
}

// Maps each changed offset to its new byte; only after.size() positions are compared, so before
// must be at least as long.
std::map<std::size_t, std::uint8_t> Diff(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
    std::map<std::size_t, std::uint8_t> d;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (before[i] != after[i]) d[i] = after[i];
    return d;
}

// Inclusive ranges of zero bytes.
std::vector<std::pair<std::size_t, std::size_t>> ZeroRanges(std::span<const std::uint8_t> bytes) {
    // A zero extends the last range only if it directly follows it; bytes 0, 0, 5, 0 give {0,1}
    // and {3,3}.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) continue;
        if (!ranges.empty() && ranges.back().second + 1 == i) ranges.back().second = i;
        else ranges.push_back({i, i});
    }
    return ranges;
}

std::uint8_t ByteAt(const TVistorProgramData& image, std::size_t offset) { return image.Bytes()[offset]; }

// Dial numbers are 8 packed bytes, compared whole after a round trip.
const TVistorDialNumber kDial12pHash = {0x14, 0xA2, 0x0F, 0, 0, 0, 0, 0};
const TVistorDialNumber kDial555 = {0x53, 0x55, 0, 0, 0, 0, 0, 0};

}  // namespace

TEST(VistorProgramData, SizesAndCapacitiesByRevision) {
    struct Row {
        std::uint8_t revision;
        std::size_t size;
        int keys, channels, types;
        bool rev4, modules;
    };
    // Revision 0 behaves like 3, 5 like 4 and 15 like 6, so each band is checked at both ends.
    const Row rows[] = {
        {0, 3424, 128, 1, 3, false, false}, {3, 3424, 128, 1, 3, false, false}, {4, 5448, 255, 1, 3, true, false},
        {5, 5448, 255, 1, 3, true, false},  {6, 5480, 255, 2, 8, true, true},   {15, 5480, 255, 2, 8, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision));
        const TVistorProgramData image(r.revision);
        EXPECT_EQ(image.Size(), r.size);
        EXPECT_EQ(image.DeviceMaxUserKeyCount(), r.keys);
        EXPECT_EQ(image.ItemCount(TVistorItemKind::UserKey), r.keys);
        EXPECT_EQ(image.LinkChannelCount(), r.channels);
        EXPECT_EQ(image.LinkChannelTypeCount(), r.types);
        EXPECT_EQ(image.HasRevision4Settings(), r.rev4);
        EXPECT_EQ(image.ItemCount(TVistorItemKind::ExtModule), r.modules ? 11 : 0);
        // A blank image has loop count code 0, which means 8 loops.
        EXPECT_EQ(image.LoopCount(), 8);
    }
}

TEST(VistorProgramData, AFamilyByteAloneGivesTheDefaults) {
    // A stream holding only the family byte still loads, with every image byte zero.
    Bytes only = {kVistorFamilyByte};
    TQoMemoryStream s(only);
    const TVistorProgramData image(6, s);
    // The whole 5480-byte image is one zero range, yet the reads below give defaults rather than
    // zeros: card count 1, start address 1, station 1792 and module time-outs 2.
    EXPECT_EQ(ZeroRanges(image.Bytes()), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5479}}));
    const TVistorCommonSettings c = image.CommonSettings();
    EXPECT_EQ(image.LoopCount(), 8);
    EXPECT_EQ(c.SecuritySystemType, 0);
    EXPECT_EQ(c.Channels[0].Type, 0);
    EXPECT_EQ(c.AlesyaCardCount, 1);
    EXPECT_EQ(c.StartCardAddress, 1);
    EXPECT_EQ(c.PimaStation(), 1792);
    for (int m = 0; m < 11; ++m) EXPECT_EQ(image.ExtModuleTimeout(m), 2);
    // User key 254 exists at revision 6, and its zero bytes read as an empty key.
    EXPECT_EQ(image.UserKey(254).Key, TQoKey{});
}

TEST(VistorProgramData, ItemOffsets) {
    const TVistorProgramData r3(3), r6(6);
    struct Row {
        TVistorItemKind kind;
        int index;
        std::size_t offset, size;
    };
    // Each kind starts where the one before ends: 48 loops of 3 bytes from 16 end at 159, so zones
    // start at 160, and zone 47 is at 160 + 47 × 7 = 489.
    const Row rows[] = {
        {TVistorItemKind::Loop, 0, 16, 3},
        {TVistorItemKind::Loop, 47, 157, 3},
        {TVistorItemKind::Zone, 0, 160, 7},
        {TVistorItemKind::Zone, 47, 489, 7},
        {TVistorItemKind::AccessSystem, 23, 565, 3},
        {TVistorItemKind::Activator, 0, 568, 15},
        {TVistorItemKind::Activator, 27, 973, 15},
        {TVistorItemKind::Output, 27, 1123, 5},
        {TVistorItemKind::PoliceKey, 14, 1240, 8},
        {TVistorItemKind::ElectricianKey, 0, 1248, 8},
        {TVistorItemKind::ElectricianKey, 14, 1360, 8},
        {TVistorItemKind::UserKey, 0, 1368, 16},
        {TVistorItemKind::UserKey, 127, 3400, 16},
        {TVistorItemKind::ExtModule, 10, 5474, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.kind)) + "/" + std::to_string(r.index));
        EXPECT_EQ(r6.ItemOffset(r.kind, r.index), r.offset);
        EXPECT_EQ(TVistorProgramData::ItemSize(r.kind), r.size);
    }
    // User key 254 sits at 1368 + 254 × 16 = 5432, past the revision-3 end of 3424.
    EXPECT_EQ(r6.ItemOffset(TVistorItemKind::UserKey, 254), 5432u);
    // Revision 3 has 128 user keys and no extension modules; any revision has only 48 loops.
    EXPECT_THROW(r3.ItemOffset(TVistorItemKind::UserKey, 128), std::out_of_range);
    EXPECT_THROW(r3.ItemOffset(TVistorItemKind::ExtModule, 0), std::out_of_range);
    EXPECT_THROW(r6.ItemOffset(TVistorItemKind::Loop, 48), std::out_of_range);
}

TEST(VistorProgramData, MaskToText) {
    struct Row {
        std::uint64_t flags;
        int count;
        std::string text;
    };
    // Runs of three or more set bits become "first-last" and shorter runs are listed one by one:
    // 0b10111 gives "1-3,5", and 0b11 gives "1,2". Bits 46 and 47 are numbers 47 and 48, a run of
    // two, so they are listed. An empty mask gives a fixed text.
    const Row rows[] = {
        {0, 48, "Не заданы"},
        {0b1, 48, "1"},
        {0b1000, 8, "4"},
        {0b11, 48, "1,2"},
        {0b10111, 48, "1-3,5"},
        {0b1010101, 8, "1,3,5,7"},
        {0xFF, 8, "1-8"},
        {0xFF, 4, "1-4"},  // flags beyond the count do not show
        {0b110, 3, "2,3"},
        {(1ull << 47) | (1ull << 46) | 1, 48, "1,47,48"},
        {0xFFFFFFFFFFFFull, 48, "1-48"},
        {0b11101101, 8, "1,3,4,6-8"},
    };
    for (const Row& r : rows) EXPECT_EQ(TVistorProgramData::MaskToText(r.flags, r.count), r.text) << r.flags;
}

TEST(VistorProgramData, StreamsLoadSaveAndCrossRevisions) {
    // A revision-6 image into a revision-3 block keeps its first 3424 bytes.
    TVistorProgramData r6 = FilledImage(6, 0x5A);
    TQoMemoryStream saved;
    // Saved as the family byte plus 5480 image bytes and rewound to 0.
    ASSERT_TRUE(r6.SaveProgramToStream(saved));
    EXPECT_EQ(saved.Size(), 5481u);
    EXPECT_EQ(saved.Position(), 0u);
    EXPECT_EQ(saved.Bytes()[0], kVistorFamilyByte);
    TVistorProgramData r3(3);
    // The revision-3 image takes only the first 3424 bytes of the larger stream; all are 0x5A, so
    // no byte is zero.
    ASSERT_TRUE(r3.LoadProgramFromStream(&saved));
    EXPECT_EQ(ZeroRanges(r3.Bytes()).size(), 0u);
    EXPECT_EQ(r3.Size(), 3424u);

    // A revision-3 image into a revision-6 block leaves 3424 on zero.
    TQoMemoryStream small;
    ASSERT_TRUE(r3.SaveProgramToStream(small));
    TVistorProgramData into6 = FilledImage(6, 0x77);
    // The shorter stream fills bytes 0 to 3423 and zeros the rest of the larger image, over its
    // 0x77 fill.
    ASSERT_TRUE(into6.LoadProgramFromStream(&small));
    EXPECT_EQ(ZeroRanges(into6.Bytes()), (std::vector<std::pair<std::size_t, std::size_t>>{{3424, 5479}}));

    // Another family, an empty stream or none: refused, nothing changes.
    Bytes pelna(100, 1);
    // 0x10 is not kVistorFamilyByte, so this stream is of another family.
    pelna[0] = 0x10;
    TQoMemoryStream other(pelna), empty;
    const Bytes before(into6.Bytes().begin(), into6.Bytes().end());
    EXPECT_FALSE(into6.LoadProgramFromStream(&other));
    EXPECT_FALSE(into6.LoadProgramFromStream(&empty));
    EXPECT_FALSE(into6.LoadProgramFromStream(nullptr));
    EXPECT_EQ(Bytes(into6.Bytes().begin(), into6.Bytes().end()), before);
}

TEST(VistorProgramData, ServiceKeyList) {
    TVistorProgramData image = FilledImage(4, 0xEE);
    TQoMemoryStream list;
    // The list is the 15 police and 15 electrician keys of 8 bytes, 240 bytes from 1128 to 1367.
    ASSERT_TRUE(image.SaveServiceKeyListToStream(list));
    EXPECT_EQ(list.Size(), 240u);

    // 100 bytes fill the first 12 police keys and 4 bytes of the 13th; the
    // rest of the 240 is zeroed and nothing outside them changes.
    TQoMemoryStream hundred(Bytes(100, 0x31));
    ASSERT_TRUE(image.LoadServiceKeyListFromStream(&hundred));
    const auto d = Diff(FilledImage(4, 0xEE).Bytes(), image.Bytes());
    ASSERT_EQ(d.size(), 240u);
    // Exactly the 240 list bytes change, contiguous from the first police key to the last
    // electrician key.
    EXPECT_EQ(d.begin()->first, 1128u);
    EXPECT_EQ(d.rbegin()->first, 1367u);
    EXPECT_EQ(ByteAt(image, 1128 + 99), 0x31);
    EXPECT_EQ(ByteAt(image, 1128 + 100), 0);
    TQoMemoryStream none;
    // An empty stream is refused.
    EXPECT_FALSE(image.LoadServiceKeyListFromStream(&none));
}

TEST(VistorProgramData, ReadingRules) {
    const TVistorProgramData image = MakeImage(6, {{0, 7},        // loop count code 7
                                                   {2, 0x73},     // type 3, card code 7
                                                   {3, 250},      // line code above 200
                                                   {4, 0x9F},     // both nibbles above 7
                                                   {5, 49},       // monitored zones above 48
                                                   {8, 251},      // station byte above 250
                                                   {16 + 1, 26},  // loop 1 relay above 25
                                                   {16, 7},       // loop 1 type 7
                                                   {497, 9},      // access 1 key loop above 8 loops
                                                   {568, 6},      // activator 1 level 6
                                                   {5464, 1}});   // module time-out 1
    const TVistorCommonSettings c = image.CommonSettings();
    EXPECT_EQ(image.LoopCount(), 8);
    // Code 7 is out of range and reads as code 0, which means 8 loops.
    EXPECT_EQ(c.LoopCountCode, 0);
    // Byte 2 = 0x73 carries type 3 and card code 7, both unknown, read as type 0 and one card.
    EXPECT_EQ(c.SecuritySystemType, 0);
    EXPECT_EQ(c.AlesyaCardCount, 1);
    EXPECT_EQ(c.LineCode, 0);
    EXPECT_EQ(c.Channels[0].Type, 0);
    EXPECT_EQ(c.Channels[1].Type, 0);
    EXPECT_EQ(c.MonitoredZoneCount, 0);
    EXPECT_EQ(c.PimaStation(), 1792);
    EXPECT_FALSE(c.IsPimaStationShowable());
    // Loop 0 is type 7, whose relay 26 is above 25, so the relay reads as 1.
    EXPECT_EQ(image.Loop(0).OutputRelay, 1);
    // Key loop 9 exceeds the 8 loops, so it reads as 0.
    EXPECT_EQ(image.AccessSystem(0).KeyLoop, 0);
    EXPECT_EQ(image.Activator(0).AlarmLevel, 0);
    EXPECT_EQ(image.ExtModuleTimeout(0), 2);

    // Below revision 6 byte 4 is one type 0 to 2.
    EXPECT_EQ(MakeImage(5, {{4, 3}}).CommonSettings().Channels[0].Type, 0);
    EXPECT_EQ(MakeImage(5, {{4, 2}}).CommonSettings().Channels[0].Type, 2);
    // The account is shown limited for PIMA only.
    TVistorCommonSettings big;
    big.Account = 9000;
    // The argument is a channel type: for type 3 the account shows at most 8191, for type 4 as
    // stored.
    EXPECT_EQ(big.ShownAccount(3), 8191);
    EXPECT_EQ(big.ShownAccount(4), 9000);
}

// The channel-1-type by channel-2-type matrix: what bytes 5 to 13, the dial
// numbers and the PIN hold after the common page is committed over an image
// whose every byte was 0xAA.
TEST(VistorProgramData, LinkChannelMatrix) {
    struct Row {
        int t1, t2;
        std::uint16_t account;  // bytes 6-7
        bool pima, dial, pin;   // bytes 8-9 written, dial numbers written, PIN written
    };
    // Byte 4 packs channel 1's type in the low nibble and channel 2's in the high one, and bytes
    // 10 and 13 hold each channel's parameter only when its type is not 0. Station and packing
    // bytes 8-9 are written when either channel is type 3, the dial numbers when either is 4 or 5,
    // and the PIN in bytes 11-12 when either is 7. The account expected in bytes 6-7 is given per
    // row.
    const Row rows[] = {
        {0, 0, 0, false, false, false},      {1, 0, 0, false, false, false},      {2, 0, 0, false, false, false},
        {0, 2, 0x1234, false, false, false}, {3, 0, 0x1234, true, false, false},  {4, 0, 0x1234, false, true, false},
        {5, 0, 0x1234, false, true, false},  {6, 0, 0x1234, false, false, false}, {7, 0, 0x1234, false, false, true},
        {0, 3, 0, true, false, false},       {0, 4, 0, false, true, false},       {1, 7, 0, false, false, true},
        {2, 2, 0x1234, false, false, false}, {3, 5, 0x1234, true, true, false},   {4, 7, 0x1234, false, true, true},
        {7, 3, 0x1234, true, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.t1) + " x " + std::to_string(r.t2));
        TVistorProgramData image = FilledImage(6, 0xAA);
        TVistorCommonSettings s = image.CommonSettings();
        s.LoopCountCode = 1;
        s.Channels[0] = {static_cast<std::uint8_t>(r.t1), 11};
        s.Channels[1] = {static_cast<std::uint8_t>(r.t2), 22};
        s.MonitoredZoneCount = 40;
        s.Account = 0x1234;
        ASSERT_TRUE(s.SetPimaStation(2000));
        s.FramesPerPacket = 2;
        s.PacketsPerMessage = 3;
        s.ExtendedMessageSet = true;
        s.DialNumber1 = kDial12pHash;
        s.DialNumber2 = kDial555;
        s.PinCode = 0x4321;
        image.SetCommonSettings(s);

        EXPECT_EQ(ByteAt(image, 4), r.t1 | (r.t2 << 4));
        // The monitored-zone count in byte 5 is 40 unless both channels are type 0.
        EXPECT_EQ(ByteAt(image, 5), r.t1 == 0 && r.t2 == 0 ? 0 : 40);
        EXPECT_EQ(ByteAt(image, 6) | (ByteAt(image, 7) << 8), r.account);
        // Station 2000 is stored as 2000 − 1792 = 208; byte 9 packs frames 2 in bits 0-1, packets
        // 3 in bits 2-3 and the extended-message flag in bit 7, giving 0x8E.
        EXPECT_EQ(ByteAt(image, 8), r.pima ? 208 : 0);
        EXPECT_EQ(ByteAt(image, 9), r.pima ? 0x8E : 0);
        EXPECT_EQ(ByteAt(image, 10), r.t1 == 0 ? 0 : 11);
        // Where no channel is type 7, the PIN bytes keep the 0xAA fill, unlike the zeroed station
        // bytes.
        EXPECT_EQ(ByteAt(image, 11) | (ByteAt(image, 12) << 8), r.pin ? 0x4321 : 0xAAAA);
        EXPECT_EQ(ByteAt(image, 13), r.t2 == 0 ? 0 : 22);
        // Bytes 14 and 15 are never touched by the common write.
        EXPECT_EQ(ByteAt(image, 14), 0xAA);
        EXPECT_EQ(ByteAt(image, 15), 0xAA);
        // Dial numbers not written come back empty, so they are zeroed rather than kept.
        const TVistorCommonSettings back = image.CommonSettings();
        EXPECT_EQ(back.DialNumber1, r.dial ? kDial12pHash : TVistorDialNumber{});
        EXPECT_EQ(back.DialNumber2, r.dial ? kDial555 : TVistorDialNumber{});
    }
}

// The monitored-zone count is 0 only when both channels have none, whichever
// channel the editor shows at the commit.
TEST(VistorProgramData, MonitoredZonesSurviveAnEmptyShownChannel) {
    TVistorProgramData image(6);
    TVistorCommonSettings s = image.CommonSettings();
    s.Channels[0] = {4, 0};
    s.Channels[1] = {0, 0};
    s.MonitoredZoneCount = 12;
    // The second argument is the channel shown; channel 1 is type 0 with no zones, but channel 0
    // is type 4, so the count stays 12.
    image.SetCommonSettings(s, 1);
    EXPECT_EQ(ByteAt(image, 5), 12);
}

// The account is limited to 8191 only when it is committed with a PIMA channel shown.
TEST(VistorProgramData, PimaAccountLimitOnlyForThePimaChannel) {
    TVistorProgramData image(6);
    TVistorCommonSettings s = image.CommonSettings();
    s.Channels[0] = {4, 0};
    s.Channels[1] = {3, 0};
    s.Account = 0xFFFF;
    // Committed with channel 0 (type 4) shown, 0xFFFF is kept; with channel 1 (type 3) shown, it
    // is capped at 8191.
    image.SetCommonSettings(s, 0);
    EXPECT_EQ(image.CommonSettings().Account, 0xFFFF);
    image.SetCommonSettings(s, 1);
    EXPECT_EQ(image.CommonSettings().Account, 8191);
}

TEST(VistorProgramData, CommonSettingsWritingRules) {
    // Below revision 4 the later flags are written as 0; bit 6 of byte 1,
    // byte 3 (not "Алеся") and, below revision 6, bytes 6 to 15 stay.
    struct Row {
        std::uint8_t revision;
        std::uint8_t byte1;
    };
    for (const Row& r : {Row{3, 0x43}, Row{4, 0xFF}, Row{6, 0xFF}}) {
        SCOPED_TRACE(r.revision);
        TVistorProgramData image = FilledImage(r.revision, 0xFF);
        TVistorCommonSettings s = image.CommonSettings();
        s.SecuritySystemType = 1;
        s.Channels = {};
        s.Channels[0].Type = 1;
        image.SetCommonSettings(s);
        EXPECT_EQ(ByteAt(image, 0), 0);  // the stored 7 read as 8 loops
        EXPECT_EQ(ByteAt(image, 1), r.byte1);
        // Byte 2 takes type 1, with the other fields it holds written as 0.
        EXPECT_EQ(ByteAt(image, 2), 1);
        EXPECT_EQ(ByteAt(image, 3), 0xFF);
        if (r.revision < 6) {
            // Below revision 6 byte 4 is channel 1's type alone, 1 here.
            EXPECT_EQ(ByteAt(image, 4), 1);
            for (std::size_t b = 6; b <= 15; ++b) EXPECT_EQ(ByteAt(image, b), 0xFF) << b;
        }
    }
    // "Алеся": byte 3 from the line code, the cards and start address in byte 2.
    TVistorProgramData image(5);
    TVistorCommonSettings s = image.CommonSettings();
    s.SecuritySystemType = 2;
    s.LineCode = 90;
    s.AlesyaCardCount = 6;
    s.StartCardAddress = 2;
    s.LoopCountCode = 5;
    image.SetCommonSettings(s);
    // Security type 2, the card count, the start address and loop count code 5 end up in byte 2;
    // line code 90 is stored in byte 3 as 218 and reads back as 90, and code 5 gives 48 loops.
    EXPECT_EQ(ByteAt(image, 2), 0x80 | (5 << 4) | 2);
    EXPECT_EQ(ByteAt(image, 3), 218);
    EXPECT_EQ(image.LoopCount(), 48);
    const TVistorCommonSettings back = image.CommonSettings();
    EXPECT_EQ(back.LineCode, 90);
    EXPECT_EQ(back.AlesyaCardCount, 6);
    EXPECT_EQ(back.StartCardAddress, 2);

    // Out-of-range values are refused and change nothing.
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    TVistorCommonSettings bad = s;
    bad.Channels[0].Type = 3;  // no PIMA below revision 6
    // Each bad value is refused before any byte is written, so the image stays as it was.
    EXPECT_THROW(image.SetCommonSettings(bad), std::out_of_range);
    bad = s;
    bad.MonitoredZoneCount = 49;
    EXPECT_THROW(image.SetCommonSettings(bad), std::out_of_range);
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
}

TEST(VistorProgramData, LinkChannelsAloneAndPimaStation) {
    TVistorProgramData image = FilledImage(6, 0xAA);
    // Writing channel index 1 sets only the high nibble of byte 4, keeping the low A, and puts its
    // parameter in byte 13.
    image.SetLinkChannel(1, {5, 9});
    EXPECT_EQ(ByteAt(image, 4), 0x5A);
    EXPECT_EQ(ByteAt(image, 13), 9);
    // Type 0 clears the low nibble and stores 0 in byte 10 rather than the given 9.
    image.SetLinkChannel(0, {0, 9});
    EXPECT_EQ(ByteAt(image, 4), 0x50);
    EXPECT_EQ(ByteAt(image, 10), 0);

    // A station above 2042 cannot be taken; a stored byte above 250 is
    // written back as it was unless replaced.
    TVistorCommonSettings s = MakeImage(6, {{8, 255}, {4, 3}}).CommonSettings();
    // Stations run from 1792 to 2042, the stored byte range 0 to 250; 2047 and 1791 lie outside.
    EXPECT_FALSE(s.SetPimaStation(2047));
    EXPECT_FALSE(s.SetPimaStation(1791));
    TVistorProgramData kept = MakeImage(6, {{8, 255}, {4, 3}});
    // The unchanged settings write the stored 255 back; once 2042 is taken it is stored as 250.
    kept.SetCommonSettings(s);
    EXPECT_EQ(ByteAt(kept, 8), 255);
    ASSERT_TRUE(s.SetPimaStation(2042));
    kept.SetCommonSettings(s);
    EXPECT_EQ(ByteAt(kept, 8), 250);
}

TEST(VistorProgramData, LoopsByType) {
    struct Row {
        std::uint8_t type;
        std::uint8_t b1, b2;
    };
    // Bytes 1 and 2 depend on the type: exit and entry delays for 0, nothing for 1 and 2, ADC
    // correction and verification time for 3 and 6, and the output relay for 7.
    const Row rows[] = {{0, 11, 22}, {1, 0, 0}, {2, 0, 0}, {3, 44, 33}, {6, 44, 33}, {7, 25, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        TVistorProgramData image = FilledImage(3, 0xFF);
        TVistorLoop l;
        l.Type = r.type;
        l.Reaction = 3;
        l.LinkedWithPrevious = true;
        l.ExitDelay = 11;
        l.EntryDelay = 22;
        l.VerificationTime = 33;
        l.AdcCorrection = 44;
        l.OutputRelay = 25;
        image.SetLoop(47, l);
        // Byte 0 packs the linked flag as 0x80, reaction 3 as 0x30 and the type in the low bits.
        EXPECT_EQ(ByteAt(image, 157), 0x80 | 0x30 | r.type);
        EXPECT_EQ(ByteAt(image, 158), r.b1);
        EXPECT_EQ(ByteAt(image, 159), r.b2);
        // Byte 160 is zone 0, just after loop 47, and keeps the fill.
        EXPECT_EQ(ByteAt(image, 160), 0xFF);
    }
    TVistorProgramData image(3);
    TVistorLoop l;
    l.Type = 7;
    l.OutputRelay = 26;
    // Relay 26 is above 25 and throws.
    EXPECT_THROW(image.SetLoop(0, l), std::out_of_range);
}

TEST(VistorProgramData, ZoneAndActivatorMasksKeepBitsOfMissingLoops) {
    // 16 loops; every mask byte 0xFF: writing an empty mask clears only loops 1 to 16.
    TVistorProgramData image = FilledImage(6, 0xFF);
    TVistorCommonSettings s = image.CommonSettings();
    s.LoopCountCode = 1;
    // Loop count code 1 gives 16 loops.
    image.SetCommonSettings(s);
    EXPECT_EQ(image.LoopCount(), 16);
    EXPECT_EQ(image.Zone(0).LoopMask, 0xFFFFu);
    // Mask 0x8001 holds loops 1 and 16: byte 160 = 0x01, 161 = 0x80; bytes 162 to 165 cover loops
    // 17 to 48, absent here, so they keep 0xFF; byte 166 holds 5.
    image.SetZone(0, {0x8001, 5});
    EXPECT_EQ(ByteAt(image, 160), 0x01);
    EXPECT_EQ(ByteAt(image, 161), 0x80);
    for (std::size_t b = 162; b <= 165; ++b) EXPECT_EQ(ByteAt(image, b), 0xFF);
    EXPECT_EQ(ByteAt(image, 166), 5);

    // An activator's loop mask is bytes 6 to 11 and its access mask bytes 12 to 14, 24 bits for
    // the 24 access systems.
    TVistorActivator a = image.Activator(0);
    a.LoopMask = 0;
    a.AccessMask = 0x800001;
    image.SetActivator(0, a);
    EXPECT_EQ(ByteAt(image, 568 + 6), 0);
    EXPECT_EQ(ByteAt(image, 568 + 7), 0);
    EXPECT_EQ(ByteAt(image, 568 + 8), 0xFF);
    EXPECT_EQ(ByteAt(image, 568 + 12), 0x01);
    // Access mask 0x800001 sets bit 0 in byte 12 and bit 23 as 0x80 in byte 14.
    EXPECT_EQ(ByteAt(image, 568 + 14), 0x80);

    // A loop's zones: the zones whose masks hold it.
    TVistorProgramData zones(3);
    // Zone 2 holds loops 0 and 2, and zone 4 holds loop 2.
    zones.SetZone(2, {0b101, 0});
    zones.SetZone(4, {0b100, 0});
    // Loop 2 is in zones 2 and 4, giving bits 2 and 4: 0b10100.
    EXPECT_EQ(zones.LoopZoneMask(2), 0b10100u);
    EXPECT_EQ(zones.LoopZoneMask(0), 0b100u);
    EXPECT_EQ(zones.LoopZoneMask(1), 0u);
}

TEST(VistorProgramData, AccessActivatorOutputLayouts) {
    TVistorProgramData image = FilledImage(6, 0xFF);
    // Access system 23 is at 496 + 23 × 3 = 565; its three flags go into byte 0 (true, false, true
    // gives 0x05), then the key loop and the last value.
    image.SetAccessSystem(23, {true, false, true, 8, 200});
    EXPECT_EQ(ByteAt(image, 565), 0x05);
    EXPECT_EQ(ByteAt(image, 566), 8);
    EXPECT_EQ(ByteAt(image, 567), 200);
    // Key loop 9 exceeds the 8 loops of this image's loop count code.
    EXPECT_THROW(image.SetAccessSystem(0, {false, false, false, 9, 0}), std::out_of_range);  // 8 loops

    TVistorActivator a;
    a.AlarmLevel = 5;
    a.FollowGuardState = true;
    a.ReactionType = 3;
    a.DurationInMinutes = true;
    a.ResetByButton = true;
    a.LogStateChanges = true;
    a.StartDelay = 7;
    a.Duration = 9;
    a.Sources = 0x41;
    image.SetActivator(27, a);
    // Activator 27, the last of 28, starts at 568 + 15 × 27 = 973.
    const std::size_t o = 568 + 15 * 27;
    EXPECT_EQ(ByteAt(image, o), 0x15);
    EXPECT_EQ(ByteAt(image, o + 1), 0x13);
    EXPECT_EQ(ByteAt(image, o + 2), 0x82);
    EXPECT_EQ(ByteAt(image, o + 3), 7);
    EXPECT_EQ(ByteAt(image, o + 4), 9);
    EXPECT_EQ(ByteAt(image, o + 5), 0xC1);  // bit 7 stays
    const TVistorActivator back = image.Activator(27);
    EXPECT_EQ(back.AlarmLevel, 5);
    EXPECT_TRUE(back.ResetByButton);
    // ResetByKey was never set, so it reads back false.
    EXPECT_FALSE(back.ResetByKey);

    // Outputs: which bits each output takes; the "Атлас" bit only with that type.
    struct Row {
        int index;
        std::uint8_t atlasType, byte0;
    };
    // With every flag set, index 0 under security type 1 keeps only 0x08 while index 27 under type
    // 0 gets 0xC3, so the bits written depend on both index and type.
    for (const Row& r : {Row{0, 1, 0x08}, Row{1, 1, 0x4A}, Row{3, 1, 0xC7}, Row{27, 0, 0xC3}}) {
        SCOPED_TRACE(r.index);
        TVistorProgramData out = FilledImage(6, 0xFF);
        TVistorCommonSettings s = out.CommonSettings();
        s.SecuritySystemType = r.atlasType;
        out.SetCommonSettings(s);
        TVistorOutput o2{true, true, true, true, true, true, 0xFFFFFFFF};
        out.SetOutput(r.index, o2);
        // Outputs are 5 bytes each from 988; byte 4 holds the top of the activator mask.
        const std::size_t at = 988 + 5 * static_cast<std::size_t>(r.index);
        EXPECT_EQ(ByteAt(out, at), r.byte0);
        EXPECT_EQ(ByteAt(out, at + 4), 0x0F);
        // A full mask is cut to 28 bits, one per activator, so byte 4 reads 0x0F.
        EXPECT_EQ(out.Output(r.index).ActivatorMask, 0x0FFFFFFFu);
    }
}

TEST(VistorProgramData, KeysAndClipboard) {
    TVistorProgramData image = FilledImage(4, 0x11);
    TVistorUserKey key;
    key.Key = {'1', '2', '3', 0, 0, 0, 0};
    key.ZoneMask = {1, 2, 3, 4, 5, 6};
    key.ACS = {7, 8, 9};
    // A user key is 16 bytes: 7 key bytes, 6 zone-mask bytes and 3 ACS bytes; key 254 exists from
    // revision 4.
    image.SetUserKey(254, key);
    EXPECT_EQ(image.ItemOffset(TVistorItemKind::UserKey, 254), 5432u);
    // Byte 7 of the key is its first zone-mask byte, and 5447 is its last ACS byte.
    EXPECT_EQ(ByteAt(image, 5432 + 7), 1);
    EXPECT_EQ(ByteAt(image, 5447), 9);

    image.SetPoliceKey(0, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(ByteAt(image, 1128 + 7), 0x11);  // byte 7 stays

    // A user key copied carries only its masks; pasted, the target keeps its code.
    const auto copy = image.CopyItem(TVistorItemKind::UserKey, 254);
    // The copied key code is blanked, so copy[0] is 0 though key 254 starts with '1'.
    EXPECT_EQ(copy[0], 0);
    ASSERT_TRUE(image.PasteItem(TVistorItemKind::UserKey, 0, copy));
    EXPECT_EQ(image.UserKey(0).Key, (TQoKey{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(image.UserKey(0).ZoneMask, key.ZoneMask);
    EXPECT_EQ(image.UserKey(0).ACS, key.ACS);
    // A clip of one kind is refused for another.
    EXPECT_FALSE(image.PasteItem(TVistorItemKind::Loop, 0, copy));

    EXPECT_THROW(image.SetExtModuleTimeout(0, 5), std::out_of_range);  // revision 4: none
    TVistorProgramData r6(6);
    // Module 10 sits at 5464 + 10 = 5474; 200 is taken, while 1 throws.
    r6.SetExtModuleTimeout(10, 200);
    EXPECT_EQ(ByteAt(r6, 5474), 200);
    EXPECT_THROW(r6.SetExtModuleTimeout(0, 1), std::out_of_range);
}

TEST(VistorProgramData, ClearingRanges) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Row {
        std::uint8_t revision;
        int page;  // -1: the whole program
        Ranges zeroed;
    };
    // Page numbers index TVistorPage. At revision 6 the common page also clears 5448 to 5463, the
    // user-key page grows with the key count, and the module page clears nothing below revision 6.
    // ClearProgram at revision 6 clears through 5474, leaving bytes 5475 to 5479.
    const Row rows[] = {
        {3, 0, {{0, 5}}},       {6, 0, {{0, 15}, {5448, 5463}}},
        {3, 1, {{16, 159}}},    {3, 2, {{160, 495}}},
        {3, 3, {{496, 567}}},   {3, 4, {{568, 987}}},
        {3, 5, {{988, 1127}}},  {3, 6, {{1368, 3415}}},
        {4, 6, {{1368, 5447}}}, {6, 6, {{1368, 5447}}},
        {6, 7, {{1128, 1247}}}, {6, 8, {{1248, 1367}}},
        {6, 9, {{5464, 5474}}}, {3, 9, {}},
        {3, -1, {{0, 3423}}},   {5, -1, {{0, 5447}}},
        {6, -1, {{0, 5474}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision) + " page " + std::to_string(r.page));
        TVistorProgramData image = FilledImage(r.revision, 0xFF);
        if (r.page < 0) image.ClearProgram();
        else image.ClearPage(static_cast<TVistorPage>(r.page));
        EXPECT_EQ(ZeroRanges(image.Bytes()), r.zeroed);
    }
}
