/*
 * Tests a panel program image, a byte block whose size and capacities are fixed by revision and
 * variant. Typed setters write items at fixed offsets, and getters read them back through reading
 * rules that turn out-of-range stored values into defaults. Most tests build an image from a zero
 * or filled stream, run one operation, then compare a byte diff or the zero runs against a table.
 * Program streams carry a family byte before the image; refused loads leave the image unchanged,
 * and saves cut the stream to its new length and leave it at position 0.
 */
#include "app/model/uPelnaProgramData.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Patch = std::vector<std::pair<std::size_t, std::uint8_t>>;
using Bytes = std::vector<std::uint8_t>;

// Label of a revision and variant for SCOPED_TRACE, so a failing row names its panel.
std::string Name(std::uint8_t revision, std::uint8_t variant) {
    return "revision " + std::to_string(revision) + " variant " + std::to_string(variant);
}

// An image built as the editor builds it: from a program stream whose image
// bytes are 0 except the patched ones.
TPelnaProgramData MakeImage(std::uint8_t revision, std::uint8_t variant, const Patch& patch = {}) {
    // One byte longer than the image because byte 0 of a program stream is the family byte, which
    // is why patch offsets (image offsets) are shifted by 1. at() throws on a patch past the
    // image, for example offset 1008 on a 1008-byte image.
    Bytes stream(1 + PelnaImageSize(revision, variant), 0);
    stream[0] = kPelnaFamilyByte;
    for (const auto& [offset, value] : patch) stream.at(1 + offset) = value;
    TQoMemoryStream s(std::move(stream));
    // Built through the stream constructor, the same path the editor takes.
    return TPelnaProgramData(revision, variant, s);
}

// An image whose every byte, header included, is `fill`.
TPelnaProgramData FilledImage(std::uint8_t revision, std::uint8_t variant, std::uint8_t fill) {
    // The image's own Size() sets the stream length, so the fill covers all of it, and the load
    // must succeed. A filled image makes bytes that are later cleared stand out as zeros.
    TPelnaProgramData image(revision, variant);
    Bytes stream(1 + image.Size(), fill);
    stream[0] = kPelnaFamilyByte;
    TQoMemoryStream s(std::move(stream));
    EXPECT_TRUE(image.LoadProgramFromStream(&s));
    return image;
}

// Changed bytes: offset -> new value.
std::map<std::size_t, std::uint8_t> Diff(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
    // Walks the length of after and indexes before with it, so before must be at least as long.
    // Before {0,5,3} and after {0,7,3} give {1: 7}.
    std::map<std::size_t, std::uint8_t> d;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (before[i] != after[i]) d[i] = after[i];
    return d;
}

// Inclusive ranges of zero bytes.
std::vector<std::pair<std::size_t, std::size_t>> ZeroRanges(std::span<const std::uint8_t> bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) continue;
        // A zero extends the last range only if it comes right after it, so bytes {0,0,4,0} give
        // {0,1} and {3,3}.
        if (!ranges.empty() && ranges.back().second + 1 == i) ranges.back().second = i;
        else ranges.push_back({i, i});
    }
    return ranges;
}

// Dial numbers for the link-settings rows, written at offsets 1008 and 1016. Only their nonzero
// bytes show in a diff against a zero image.
const TPelnaDialNumber kDial12pHash = {0x14, 0xA2, 0x0F, 0, 0, 0, 0, 0};
const TPelnaDialNumber kDial555 = {0x53, 0x55, 0, 0, 0, 0, 0, 0};

// A stream that claims more bytes than it can deliver.
class TBrokenStream : public TQoStream {
public:
    // Reads deliver only FHead while Size() reports FClaimed, so a load that trusts the size
    // reaches the end of the data early.
    explicit TBrokenStream(Bytes head, std::uint64_t claimed) : FHead(std::move(head)), FClaimed(claimed) {}
    std::size_t ReadSome(void* buffer, std::size_t count) override {
        // At or past the end of FHead a read returns 0.
        const std::size_t n = FPos < FHead.size() ? std::min(count, FHead.size() - FPos) : 0;
        std::copy_n(FHead.begin() + static_cast<std::ptrdiff_t>(FPos), n, static_cast<std::uint8_t*>(buffer));
        FPos += n;
        return n;
    }
    // Every write is refused by returning 0.
    std::size_t WriteSome(const void*, std::size_t) override { return 0; }
    std::uint64_t Position() const override { return FPos; }
    void SetPosition(std::uint64_t p) override { FPos = static_cast<std::size_t>(p); }
    // For example 1025, a family byte plus a 1024-byte image, although only four bytes exist.
    std::uint64_t Size() const override { return FClaimed; }

private:
    Bytes FHead;
    std::uint64_t FClaimed;
    std::size_t FPos = 0;
};

}  // namespace

// One row per panel. Revisions 6 and up use 1024 bytes and 8 link types, while lower ones use 1008
// bytes and 3. Only 7/5 reaches 50176 bytes and 6223 user keys, and revision 15 has the same
// capacities as 7/3.
TEST(PelnaProgramData, SizesAndCapacitiesByRevisionAndVariant) {
    struct Row {
        std::uint8_t revision, variant;
        std::size_t size;
        int loops, acs, ud, keys;
        bool link;
        int linkTypes;
        bool adc, sirenSource;
    };
    const Row rows[] = {
        {1, 5, 1008, 6, 0, 2, 15, true, 3, false, false},  {3, 3, 1008, 2, 0, 1, 15, false, 3, false, false},
        {4, 3, 1008, 2, 0, 1, 79, false, 3, false, false}, {4, 2, 1008, 4, 1, 1, 79, true, 3, false, false},
        {4, 5, 1008, 6, 2, 2, 79, true, 3, false, false},  {5, 3, 1008, 2, 1, 1, 79, false, 3, false, false},
        {5, 2, 1008, 4, 2, 2, 79, true, 3, true, true},    {6, 3, 1024, 2, 1, 1, 79, false, 8, false, false},
        {6, 0, 1024, 6, 2, 2, 79, true, 8, true, true},    {7, 3, 1024, 2, 1, 1, 79, true, 8, true, false},
        {7, 2, 1024, 4, 2, 2, 79, true, 8, true, true},    {7, 5, 50176, 6, 2, 2, 6223, true, 8, true, true},
        {8, 1, 1024, 6, 2, 2, 79, true, 8, true, true},    {15, 3, 1024, 2, 1, 1, 79, true, 8, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(Name(r.revision, r.variant));
        const TPelnaProgramData image(r.revision, r.variant);
        EXPECT_EQ(image.Size(), r.size);
        EXPECT_EQ(image.DeviceMaxLoopCount(), r.loops);
        EXPECT_EQ(image.DeviceMaxACSCount(), r.acs);
        EXPECT_EQ(image.DeviceMaxUDCount(), r.ud);
        EXPECT_EQ(image.DeviceMaxUserKeyCount(), r.keys);
        EXPECT_EQ(image.LinkChannelOffered(), r.link);
        EXPECT_EQ(image.LinkChannelTypeCount(), r.linkTypes);
        EXPECT_EQ(image.AdcCorrectionOffered(), r.adc);
        EXPECT_EQ(image.SirenFaultSourceOffered(), r.sirenSource);
        // A newly made image is all zeros, and the ASSERT stops at the first byte that is not.
        for (std::uint8_t b : image.Bytes()) ASSERT_EQ(b, 0);
    }
}

// Each row starts from MakeImage with its patch, runs one setter and expects exactly the listed
// bytes to change, so a setter that touches a neighbour's byte fails.
TEST(PelnaProgramData, EachFieldWritesExactlyItsBytes) {
    struct Row {
        const char* what;
        std::uint8_t revision, variant;
        Patch before;
        std::function<void(TPelnaProgramData&)> write;
        std::map<std::size_t, std::uint8_t> changed;
    };
    // A PIMA link (type 3). The device number 9000 is above the limit of 8191, so bytes 21 and 22
    // get 0x1FFF low byte first (0xFF, 0x1F). Station 2000 is stored in byte 23 as 2000 - 1792 =
    // 208.
    TPelnaCommonSettings pima;
    pima.SecuritySystemType = 2;
    pima.RestoreStateAfterPowerFailure = true;
    pima.NoCommonLoopExclusion = true;
    pima.LineCode = 90;
    pima.StartCardAddress = 2;
    pima.SirenLoopFaultIndication = true;
    pima.NoLinkCheckOnArming = true;
    pima.LinkChannelType = 3;
    pima.MonitoredZoneCount = 4;
    pima.DeviceNumber = 9000;
    // SetPimaStation refuses stations outside 1792 to 2042, and 2000 lies inside that range.
    EXPECT_TRUE(pima.SetPimaStation(2000));
    pima.FramesPerPacket = 2;
    pima.PacketsPerMessage = 3;
    pima.ExtendedMessageSet = true;
    pima.SelfTestInterval = 7;
    pima.DialNumber1 = kDial12pHash;
    pima.PinCode = 1234;

    // The base for the other link types. With type 7 the dial numbers and PIN are written, and
    // 0xABCD lands in bytes 21 and 22 as 0xCD, 0xAB.
    TPelnaCommonSettings gsm;
    gsm.LinkChannelType = 7;
    gsm.MonitoredZoneCount = 6;
    gsm.DeviceNumber = 0xABCD;
    gsm.PimaStationByte = 5;
    gsm.FramesPerPacket = 1;
    gsm.SelfTestInterval = 200;
    gsm.DialNumber1 = kDial12pHash;
    gsm.DialNumber2 = kDial555;
    gsm.PinCode = 0x1234;
    gsm.LineCode = 182;

    // The copies differ only in LinkChannelType, so the rows for types 4, 1 and 0 show which bytes
    // each type keeps, zeroes or writes.
    TPelnaCommonSettings contactId = gsm;
    contactId.LinkChannelType = 4;

    TPelnaCommonSettings stars = gsm;
    stars.LinkChannelType = 1;

    TPelnaCommonSettings none = gsm;
    none.LinkChannelType = 0;

    // Security-system type 1 is the Атлас type of the row labels; link type 2 is used here.
    TPelnaCommonSettings cortex;
    cortex.LinkChannelType = 2;
    cortex.SecuritySystemType = 1;

    // Nonzero starting values for every byte the common settings touch, so a row can tell a byte
    // written as 0 from one left alone.
    const Patch linkBytesSet = {{16, 0xB0}, {20, 0xFF}, {21, 0xFF},   {22, 0xFF},   {23, 0xFF},
                                {24, 0xFF}, {25, 0xFF}, {1008, 0x14}, {1016, 0x14}, {68, 0x11}};
    // Keeps only bytes 16 and 20 to 25, because a 1008-byte image has no offset 1008 or 1016 and
    // MakeImage would throw on them.
    const Patch linkBytesBelow6(linkBytesSet.begin(), linkBytesSet.begin() + 7);
    // Wraps a copy of the settings into a row's write step.
    const auto common = [](TPelnaCommonSettings s) { return [s](TPelnaProgramData& p) { p.SetCommonSettings(s); }; };

    // Output i (0 to 7) starts at 120 + 2i, so this patch fills the first byte of all eight
    // outputs.
    Patch allOutputsAtlas;
    for (std::size_t i = 0; i < 8; ++i) allOutputsAtlas.push_back({120 + 2 * i, 0xFF});
    std::map<std::size_t, std::uint8_t> atlasCleared = {{17, 230}, {18, 1}};
    // Clearing bit 2 of 0xFF gives 0xFB. Bytes 17 and 18 hold the values the common write stores
    // on its own.
    for (std::size_t i = 0; i < 8; ++i) atlasCleared[120 + 2 * i] = 0xFB;

    // Loops are 4 bytes each from offset 32, so loop 6 (index 5) starts at 32 + 20 = 52.
    TPelnaLoop intrusion{0, 2, true, true, 10, 20, 99, 98, 5};
    TPelnaLoop extinguish{7, 0, false, false, 10, 20, 30, 40, 3};
    TPelnaLoop fire{4, 3, false, true, 10, 20, 30, 40, 3};
    TPelnaLoop dayNight{1, 1, false, false, 10, 20, 30, 40, 3};

    // Every flag and mask is set to its maximum so the rows show how far each panel cuts them.
    // Activators are 6 bytes each from 72, so activator 3 is at 84 and activator 8 at 114.
    TPelnaActivator act;
    act.AlarmLevel = 5;
    act.ReactionType = 2;
    act.FollowGuardState = act.ResetByButton = act.ResetByKey = act.DurationInMinutes = true;
    act.Sources = 0xFF;
    act.LoopMask = 0xFF;
    act.StartDelay = 5;
    act.Duration = 6;
    act.ByAccessSystem1 = act.ByAccessSystem2 = act.NoReset = act.LogStateChanges = true;
    TPelnaActivator act4 = act;
    act4.AlarmLevel = 4;

    // A user key is 8 bytes: the seven code bytes fill bytes 0 to 6, and the zones and flags land
    // in byte 7.
    TPelnaUserKey key{{1, 2, 3, 4, 5, 6, 7}, 3, true, 5, true};
    TPelnaUserKey key4{{0x31, 0x32, 0, 0, 0, 0, 0}, 4, true, 3, true};

    // Key offsets in these rows: keys 1 to 15 at 136 + 8(n-1), keys 16 to 79 from 496, and keys
    // from 80 on from 1024, so key 6223 is at 1024 + 6143*8 = 50168. Police keys start at 256 and
    // electrician keys at 376.
    const std::vector<Row> rows = {
        {"common, PIMA: device number limited to 8191, station byte, dial numbers and PIN untouched",
         6,
         0,
         {},
         common(pima),
         {{16, 0x7A}, {17, 218}, {18, 0xC2}, {20, 4}, {21, 0xFF}, {22, 0x1F}, {23, 208}, {24, 0x8E}, {25, 7}}},
        {"common, IP/GSM: dial numbers and PIN written, PIMA bytes 0",
         6,
         0,
         linkBytesSet,
         common(gsm),
         {{16, 0xB0},
          {17, 182 + 48},
          {18, 1},
          {20, 6},
          {21, 0xCD},
          {22, 0xAB},
          {23, 0},
          {24, 0},
          {25, 200},
          {1008, 0x14},
          {1009, 0xA2},
          {1010, 0x0F},
          {1016, 0x53},
          {1017, 0x55},
          {68, 0x34},
          {69, 0x12}}},
        {"common, Contact ID: dial numbers written, PIN left as it was",
         6,
         0,
         {{68, 0x11}},
         common(contactId),
         {{16, 0x80},
          {17, 230},
          {18, 1},
          {20, 6},
          {21, 0xCD},
          {22, 0xAB},
          {25, 200},
          {1008, 0x14},
          {1009, 0xA2},
          {1010, 0x0F},
          {1016, 0x53},
          {1017, 0x55}}},
        {"common, STARS: device number, self-test and dial numbers 0",
         6,
         0,
         linkBytesSet,
         common(stars),
         {{16, 0x10}, {17, 230}, {18, 1}, {20, 6}, {21, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}, {1008, 0}, {1016, 0}}},
        {"common, no link channel: bytes 20 to 25 and dial numbers 0",
         6,
         0,
         linkBytesSet,
         common(none),
         {{16, 0}, {17, 230}, {18, 1}, {20, 0}, {21, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}, {1008, 0}, {1016, 0}}},
        {"common below revision 6: two type bits, bytes 20 to 25 zero",
         5,
         2,
         linkBytesBelow6,
         common(cortex),
         {{16, 0x21}, {18, 1}, {20, 0}, {21, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}}},
        {"common, link settings not offered: type bits and bytes 20 to 25 zero, dial numbers kept",
         6,
         3,
         linkBytesSet,
         common(cortex),
         {{16, 0x01}, {18, 1}, {20, 0}, {21, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}}},
        {"common with a type other than Атлас clears bit 2 of every output", 6, 0, allOutputsAtlas, common(none),
         atlasCleared},
        {"common with type Атлас keeps the outputs", 6, 0, allOutputsAtlas, common(cortex), {{16, 0x21}, {18, 1}}},
        {"loop 1 intrusion: reaction, links, exit and entry delays, byte 3 cleared",
         6,
         0,
         {{35, 0x55}},
         [&](TPelnaProgramData& p) { p.SetLoop(0, intrusion); },
         {{32, 0xE0}, {33, 10}, {34, 20}, {35, 0}}},
        {"loop 6 extinguishing: relay number in byte 1",
         6,
         0,
         {{54, 0x77}},
         [&](TPelnaProgramData& p) { p.SetLoop(5, extinguish); },
         {{52, 0x07}, {53, 3}, {54, 0}}},
        {"loop 2 fire with level correction",
         6,
         0,
         {},
         [&](TPelnaProgramData& p) { p.SetLoop(1, fire); },
         {{36, 0xB4}, {37, 40}, {38, 30}}},
        {"loop 2 fire on a 2-loop panel below revision 7: no level correction",
         6,
         3,
         {{37, 0x66}},
         [&](TPelnaProgramData& p) { p.SetLoop(1, fire); },
         {{36, 0xB4}, {37, 0}, {38, 30}}},
        {"loop 1 24-hour: bytes 1 and 2 zero",
         6,
         0,
         {{33, 9}, {34, 9}},
         [&](TPelnaProgramData& p) { p.SetLoop(0, dayNight); },
         {{32, 0x11}, {33, 0}, {34, 0}}},
        {"zone 2: loops of the panel only, delay, indication on access device 2",
         6,
         0,
         {},
         [](TPelnaProgramData& p) {
             // Mask 0xFF is cut to the panel's six loops (0x3F). Zones are 2 bytes each from 56,
             // so zone 2 is at 58.
             p.SetZone(1, {0xFF, 9, true});
         },
         {{58, 0x3F}, {59, 9}, {19, 0x02}}},
        {"zone 1 of a panel with one access device: its bit of byte 19 written 0",
         4,
         2,
         {{19, 0xFF}},
         [](TPelnaProgramData& p) {
             // A 4-loop panel cuts the mask to 0x0F and writes bit 0 of byte 19 as 0 over the
             // patched 0xFF.
             p.SetZone(0, {0xFF, 0, true});
         },
         {{56, 0x0F}, {19, 0xFE}}},
        {"access subsystem 2",
         6,
         0,
         {},
         [](TPelnaProgramData& p) {
             // Access subsystems are 3 bytes each from 26, so subsystem 2 is at 29.
             p.SetAccessSystem(1, {0xFF, true, true, 0xFF, true, true, 15});
         },
         {{29, 0xFF}, {30, 0xFF}, {31, 15}}},
        {"access subsystem 1 of a 2-loop panel: masks of two loops",
         5,
         3,
         {},
         [](TPelnaProgramData& p) {
             // Loop masks are cut to two loops, so 0xFF becomes 0x03.
             p.SetAccessSystem(0, {0xFF, false, false, 0xFF, true, false, 1});
         },
         {{26, 0x03}, {27, 0x43}, {28, 1}}},
        {"activator 3: level 5, every flag, seven sources",
         6,
         0,
         {},
         [&](TPelnaProgramData& p) { p.SetActivator(2, act); },
         {{84, 0xED}, {85, 0x7F}, {86, 0x3F}, {87, 5}, {88, 6}, {89, 0xF8}}},
        {"activator 1 of a 2-loop panel: six sources, two loops, one access subsystem",
         6,
         3,
         {{77, 0x07}},
         [&](TPelnaProgramData& p) { p.SetActivator(0, act4); },
         {{72, 0xEC}, {73, 0x3F}, {74, 0x03}, {75, 5}, {76, 6}, {77, 0xD8}}},
        {"activator 8 without access subsystems",
         3,
         5,
         {},
         [&](TPelnaProgramData& p) { p.SetActivator(7, act4); },
         {{114, 0xEC}, {115, 0x3F}, {116, 0x3F}, {117, 5}, {118, 6}, {119, 0xC8}}},
        {"output 1 stand-alone: Атлас bit and bits 4 to 6 stay",
         6,
         0,
         {{120, 0x74}},
         [](TPelnaProgramData& p) {
             // Byte 120 starts as 0x74 and ends as 0x7F. Its bit 2 and bits 4 to 6 are kept, while
             // the record sets the remaining bits.
             p.SetOutput(0, {true, true, false, true, false, 0xA5});
         },
         {{120, 0x7F}, {121, 0xA5}}},
        {"output 8 with Атлас: its bit follows the record",
         6,
         0,
         {{16, 0x01}, {134, 0x84}},
         [](TPelnaProgramData& p) {
             // With byte 16 at 0x01 (security-system type 1) the Атлас bit follows the record, so
             // 0x84 loses bit 2 and becomes 0x80.
             p.SetOutput(7, {false, false, false, false, true, 0x01});
         },
         {{134, 0x80}, {135, 0x01}}},
        {"user key 3: code, both zones, both access subsystems",
         6,
         0,
         {},
         [&](TPelnaProgramData& p) { p.SetUserKey(2, key); },
         {{152, 1}, {153, 2}, {154, 3}, {155, 4}, {156, 5}, {157, 6}, {158, 7}, {159, 0xDB}}},
        {"user key 16 of a 4-loop revision-4 panel: one device, one subsystem",
         4,
         2,
         {},
         [&](TPelnaProgramData& p) { p.SetUserKey(15, key4); },
         {{496, 0x31}, {497, 0x32}, {503, 0x0C}}},
        {"user key 15 of a revision-3 panel: no access subsystem, two devices",
         3,
         5,
         {},
         [&](TPelnaProgramData& p) { p.SetUserKey(14, key4); },
         {{248, 0x31}, {249, 0x32}, {255, 0x34}}},
        {"user key 6223",
         7,
         5,
         {},
         [&](TPelnaProgramData& p) { p.SetUserKey(6222, key4); },
         {{50168, 0x31}, {50169, 0x32}, {50175, 0xBC}}},
        {"police key 1: byte 7 stays",
         6,
         0,
         {{263, 0x99}},
         [](TPelnaProgramData& p) {
             // Police key 1 is at 256; only the nonzero code bytes differ, and byte 263 keeps
             // 0x99.
             p.SetPoliceKey(0, {0x31, 0x32, 0x33, 0, 0, 0, 0});
         },
         {{256, 0x31}, {257, 0x32}, {258, 0x33}}},
        {"electrician key 15",
         6,
         0,
         {{488, 0x55}},
         [](TPelnaProgramData& p) {
             // Electrician key 15 is at 376 + 14*8 = 488.
             p.SetElectricianKey(14, {0x01, 0, 0, 0, 0, 0, 0xFE});
         },
         {{488, 0x01}, {494, 0xFE}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ", " + Name(r.revision, r.variant));
        TPelnaProgramData image = MakeImage(r.revision, r.variant, r.before);
        const Bytes before(image.Bytes().begin(), image.Bytes().end());
        r.write(image);
        auto expected = r.changed;
        // A listed byte equal to its starting value would never show in Diff and would fail the
        // comparison, so such entries are dropped first.
        for (auto it = expected.begin(); it != expected.end();)  // rows may list unchanged bytes
            it = before.at(it->first) == it->second ? expected.erase(it) : std::next(it);
        EXPECT_EQ(Diff(before, image.Bytes()), expected);
    }
}

// Each block stores bytes that are out of range or depend on the revision, and checks the value
// the getter reports for them.
TEST(PelnaProgramData, StoredValuesReadByTheReadingRules) {
    {
        const auto s = MakeImage(5, 5, {{16, 0x33}, {17, 250}, {18, 0x03}, {20, 7}}).CommonSettings();
        EXPECT_EQ(s.SecuritySystemType, 0);
        EXPECT_EQ(s.LineCode, 0);
        EXPECT_EQ(s.StartCardAddress, 1);
        EXPECT_EQ(s.LinkChannelType, 0);  // 3 does not exist below revision 6
        EXPECT_EQ(s.MonitoredZoneCount, 0);
    }
    {
        const auto s = MakeImage(6, 0, {{16, 0xB2}, {17, 218}, {18, 0x02}, {20, 6}, {24, 0x8E}}).CommonSettings();
        EXPECT_EQ(s.SecuritySystemType, 2);
        EXPECT_EQ(s.LineCode, 90);
        EXPECT_EQ(s.StartCardAddress, 2);
        EXPECT_EQ(s.LinkChannelType, 7);
        EXPECT_EQ(s.MonitoredZoneCount, 6);
        EXPECT_EQ(s.FramesPerPacket, 2);
        EXPECT_EQ(s.PacketsPerMessage, 3);
        EXPECT_TRUE(s.ExtendedMessageSet);
        EXPECT_EQ(MakeImage(6, 0, {{17, 230}}).CommonSettings().LineCode, 182);
        EXPECT_EQ(MakeImage(6, 0, {{18, 0x00}}).CommonSettings().StartCardAddress, 1);
    }
    // Loop type 7: the relay number outside 1 to 7 reads as 1.
    for (auto [stored, shown] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {6, 6}, {7, 7}, {8, 1}, {9, 1}}) {
        // Byte 32 sets loop 1 to type 7, and byte 33 holds its stored relay number.
        const auto loop = MakeImage(6, 0, {{32, 0x07}, {33, static_cast<std::uint8_t>(stored)}}).Loop(0);
        EXPECT_EQ(loop.OutputRelay, shown) << "stored " << stored;
    }
    // Alarm level from the code and the extended flag.
    const int levels[2][4] = {{0, 1, 2, 3}, {4, 5, 4, 4}};
    for (int ext = 0; ext < 2; ++ext)
        for (int code = 0; code < 4; ++code) {
            const auto a = MakeImage(6, 0, {{72, static_cast<std::uint8_t>(code)}, {77, ext ? 0x08 : 0}}).Activator(0);
            EXPECT_EQ(a.AlarmLevel, levels[ext][code]) << "code " << code << " extended " << ext;
        }
    // A key's zone above the panel's loops reads as none.
    const auto k = MakeImage(6, 2, {{143, 0x35}}).UserKey(0);
    EXPECT_EQ(k.Zone1, 0);
    EXPECT_EQ(k.Zone2, 3);
    EXPECT_EQ(MakeImage(6, 2, {{143, 0x04}}).UserKey(0).Zone1, 4);
    // The Атлас bit of an output reads only with security-system type 1.
    EXPECT_FALSE(MakeImage(6, 0, {{120, 0x04}}).Output(0).AtlasOutput);
    EXPECT_TRUE(MakeImage(6, 0, {{16, 0x01}, {120, 0x04}}).Output(0).AtlasOutput);
    // A read never writes.
    const auto image = MakeImage(6, 0, {{16, 0x33}, {17, 250}, {33, 9}});
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    (void)image.CommonSettings();
    (void)image.Loop(0);
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
}

TEST(PelnaProgramData, ReadThenWriteBackKeepsEveryItemByte) {
    // Bytes that the reading rules accept survive a round trip unchanged.
    auto image = MakeImage(7, 5,
                           {{32, 0xF3},
                            {33, 9},
                            {34, 8},
                            {56, 0x05},
                            {57, 30},
                            {19, 0x01},
                            {26, 0xC5},
                            {27, 0x41},
                            {28, 3},
                            {72, 0xFD},
                            {73, 0x7F},
                            {74, 0x21},
                            {77, 0xF8},
                            {120, 0x8B},
                            {121, 0x11},
                            {1031, 0xD2},
                            {1024, 0x42}});
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    // Each item is read and written back unchanged, so a reading rule that alters an accepted
    // value would show up in the diff.
    image.SetLoop(0, image.Loop(0));
    image.SetZone(0, image.Zone(0));
    image.SetAccessSystem(0, image.AccessSystem(0));
    image.SetActivator(0, image.Activator(0));
    image.SetOutput(0, image.Output(0));
    image.SetUserKey(79, image.UserKey(79));
    EXPECT_EQ(Diff(before, image.Bytes()), (std::map<std::size_t, std::uint8_t>{}));
}

TEST(PelnaProgramData, UserKeyPlacement) {
    const TPelnaProgramData large(7, 5);
    // Key 79 is at 496 + 63*8 = 1000, and key 80 starts the area at 1024.
    const std::pair<int, std::size_t> keys[] = {{1, 136}, {15, 248}, {16, 496}, {79, 1000}, {80, 1024}, {6223, 50168}};
    for (auto [number, offset] : keys)
        EXPECT_EQ(large.ItemOffset(TPelnaItemKind::UserKey, number - 1), offset) << number;
    // Index 6223 would be key 6224, one past the last key of the largest panel; -1 is refused too.
    EXPECT_THROW(large.ItemOffset(TPelnaItemKind::UserKey, 6223), std::out_of_range);
    EXPECT_THROW(large.ItemOffset(TPelnaItemKind::UserKey, -1), std::out_of_range);

    const TPelnaProgramData small(7, 2);
    // 7/2 holds 79 keys, so index 78 is at 1000 and index 79 throws.
    EXPECT_EQ(small.ItemOffset(TPelnaItemKind::UserKey, 78), 1000u);
    EXPECT_THROW(small.UserKey(79), std::out_of_range);
    // 3/5 holds 15 keys, all between 136 and 255.
    const TPelnaProgramData old(3, 5);
    EXPECT_EQ(old.ItemOffset(TPelnaItemKind::UserKey, 14), 248u);
    EXPECT_THROW(old.UserKey(15), std::out_of_range);

    // The image and the driver's map agree on every key.
    for (int k = 1; k <= 6223; ++k)
        ASSERT_EQ(large.ItemOffset(TPelnaItemKind::UserKey, k - 1), *PelnaUserKeyOffset(7, 5, k));
}

// Each row fills an image with 0xFF, clears the program or one page, and compares the zero runs,
// so a clear that misses or overruns even one byte changes the ranges.
TEST(PelnaProgramData, ClearingZeroesItsRanges) {
    struct Row {
        std::uint8_t revision, variant;
        std::function<void(TPelnaProgramData&)> clear;
        std::vector<std::pair<std::size_t, std::size_t>> zeroed;
    };
    const auto page = [](TPelnaPage p) { return [p](TPelnaProgramData& d) { d.ClearPage(p); }; };
    const auto program = [](TPelnaProgramData& d) { d.ClearProgram(); };
    const std::vector<Row> rows = {
        {5, 5, program, {{16, 1007}}},
        {6, 0, program, {{16, 1023}}},
        {7, 2, program, {{16, 1023}}},
        {7, 5, program, {{16, 50175}}},  // user keys 80 to 6223 go with the rest
        {5, 5, page(TPelnaPage::Common), {{16, 23}}},
        {6, 0, page(TPelnaPage::Common), {{16, 25}, {1008, 1023}}},
        {6, 0, page(TPelnaPage::Loops), {{32, 55}}},
        {6, 0, page(TPelnaPage::Zones), {{56, 67}}},
        {6, 0, page(TPelnaPage::AccessSystems), {{26, 31}}},
        {6, 0, page(TPelnaPage::Activators), {{72, 119}}},
        {6, 0, page(TPelnaPage::Outputs), {{120, 135}}},
        {6, 0, page(TPelnaPage::UserKeys), {{136, 255}, {496, 1007}}},
        {3, 5, page(TPelnaPage::UserKeys), {{136, 255}, {496, 1007}}},
        {7, 5, page(TPelnaPage::UserKeys), {{136, 255}, {496, 1007}, {1024, 50175}}},
        {6, 0, page(TPelnaPage::PoliceKeys), {{256, 375}}},
        {6, 0, page(TPelnaPage::ElectricianKeys), {{376, 495}}},
    };
    for (const auto& r : rows) {
        // The first range tells apart rows for the same panel.
        SCOPED_TRACE(Name(r.revision, r.variant) + ", first range " + std::to_string(r.zeroed.front().first));
        auto image = FilledImage(r.revision, r.variant, 0xFF);
        r.clear(image);
        EXPECT_EQ(ZeroRanges(image.Bytes()), r.zeroed);
    }
}

TEST(PelnaProgramData, ClearedLargePanelRevokesEveryUserKey) {
    // 0x37 fills every key, so after the clear all 6223 keys must read empty, those from 1024 on
    // included.
    auto image = FilledImage(7, 5, 0x37);
    image.ClearPage(TPelnaPage::UserKeys);
    for (int i = 0; i < image.DeviceMaxUserKeyCount(); ++i)
        ASSERT_EQ(image.UserKey(i).Key, TQoKey{}) << "user key " << i + 1;
}

TEST(PelnaProgramData, StreamEdgeCases) {
    // Only the family byte: an all-zero image that reads as the defaults.
    {
        TQoMemoryStream s(Bytes{kPelnaFamilyByte});
        const TPelnaProgramData image(6, 0, s);
        EXPECT_EQ(ZeroRanges(image.Bytes()), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1023}}));
        EXPECT_EQ(image.Loop(0).Type, 0);
        EXPECT_EQ(image.Loop(0).Reaction, 0);
        EXPECT_EQ(image.UserKey(0).Key, TQoKey{});
        EXPECT_EQ(image.CommonSettings().SecuritySystemType, 0);
        // The zero image reads StartCardAddress as 1, not 0.
        EXPECT_EQ(image.CommonSettings().StartCardAddress, 1);
    }
    // An empty stream at creation gives an all-zero image.
    {
        TQoMemoryStream s;
        // A single zero run means the whole block is zero.
        EXPECT_EQ(ZeroRanges(TPelnaProgramData(5, 5, s).Bytes()).size(), 1u);
    }
    // A 1008-byte image in a revision-6 block: the dial numbers stay empty.
    Bytes old(1 + 1008, 0xFF);
    old[0] = kPelnaFamilyByte;
    {
        TQoMemoryStream s(old);
        const TPelnaProgramData created(6, 0, s);
        // Creating from the short stream leaves bytes 1008 to 1023 zero.
        EXPECT_EQ(ZeroRanges(created.Bytes()), (std::vector<std::pair<std::size_t, std::size_t>>{{1008, 1023}}));
        auto loaded = FilledImage(6, 0, 0x55);
        EXPECT_TRUE(loaded.LoadProgramFromStream(&s));
        // Loading the same short data over a 0x55 image also zeroes those 16 bytes, giving the
        // same image as creation.
        EXPECT_EQ(Bytes(loaded.Bytes().begin(), loaded.Bytes().end()),
                  Bytes(created.Bytes().begin(), created.Bytes().end()));
        EXPECT_EQ(loaded.CommonSettings().DialNumber1, TPelnaDialNumber{});
    }
    // A longer image is cut to the block.
    {
        Bytes big(1 + 50176, 0);
        big[0] = kPelnaFamilyByte;
        // Each byte is its index mod 256, so the equality check shows that the first 1008 bytes
        // arrived in order.
        for (std::size_t i = 1; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
        TQoMemoryStream s(big);
        TPelnaProgramData image(5, 5);
        EXPECT_TRUE(image.LoadProgramFromStream(&s));
        // The block keeps its revision's size, whatever the stream's length.
        ASSERT_EQ(image.Size(), 1008u);
        EXPECT_TRUE(std::equal(image.Bytes().begin(), image.Bytes().end(), big.begin() + 1));
    }
    // Refused loads leave the image unchanged.
    {
        auto image = FilledImage(6, 0, 0x5A);
        const Bytes before(image.Bytes().begin(), image.Bytes().end());
        Bytes vistor(1 + 5480, 0);
        vistor[0] = kVistorFamilyByte;
        TQoMemoryStream wrongFamily(vistor);
        TQoMemoryStream empty;
        // Claims 1025 bytes but holds only four.
        TBrokenStream broken(Bytes{kPelnaFamilyByte, 1, 2, 3}, 1025);
        EXPECT_FALSE(image.LoadProgramFromStream(&wrongFamily));
        EXPECT_FALSE(image.LoadProgramFromStream(&empty));
        EXPECT_FALSE(image.LoadProgramFromStream(nullptr));
        EXPECT_FALSE(image.LoadProgramFromStream(&broken));
        // None of the refused loads left even a partial copy in the image.
        EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
    }
    // Saving: the family byte and the whole block, position 0, nothing left of
    // what the stream held before.
    {
        // Image offsets 0 and 1023 are stream bytes 1 and 1024.
        auto image = MakeImage(6, 0, {{0, 0xAA}, {1023, 0xBB}});
        TQoMemoryStream s(Bytes(5000, 0xEE));
        s.SetPosition(17);
        ASSERT_TRUE(image.SaveProgramToStream(s));
        EXPECT_EQ(s.Position(), 0u);
        // The old 5000 bytes are gone, because the stream is cut to 1025.
        ASSERT_EQ(s.Size(), 1025u);
        EXPECT_EQ(s.Bytes()[0], kPelnaFamilyByte);
        EXPECT_EQ(s.Bytes()[1], 0xAA);
        EXPECT_EQ(s.Bytes()[1024], 0xBB);
        TPelnaProgramData again(6, 0);
        // Position 0 after saving lets the stream be loaded at once.
        ASSERT_TRUE(again.LoadProgramFromStream(&s));
        EXPECT_EQ(Bytes(again.Bytes().begin(), again.Bytes().end()), Bytes(image.Bytes().begin(), image.Bytes().end()));
    }
}

// The service key list is the 240 bytes from 256 to 495, police and electrician keys together.
TEST(PelnaProgramData, ServiceKeyListIsTheSliceAt256) {
    auto image = FilledImage(6, 0, 0x11);
    TQoMemoryStream hundred(Bytes(100, 0x22));
    ASSERT_TRUE(image.LoadServiceKeyListFromStream(&hundred));
    for (std::size_t i = 0; i < image.Size(); ++i) {
        // A 100-byte list fills 256 to 355, the rest of the slice (356 to 495) is zeroed, and
        // bytes outside the slice keep 0x11.
        const std::uint8_t expected = i < 256 || i >= 496 ? 0x11 : (i < 356 ? 0x22 : 0x00);
        ASSERT_EQ(image.Bytes()[i], expected) << i;
    }
    Bytes longList(300);
    for (std::size_t i = 0; i < longList.size(); ++i) longList[i] = static_cast<std::uint8_t>(i);
    TQoMemoryStream longStream(longList);
    ASSERT_TRUE(image.LoadServiceKeyListFromStream(&longStream));
    // A 300-byte list is cut to 240 bytes, and byte 496, just past the slice, stays.
    EXPECT_TRUE(std::equal(longList.begin(), longList.begin() + 240, image.Bytes().begin() + 256));
    EXPECT_EQ(image.Bytes()[496], 0x11);

    TQoMemoryStream saved(Bytes(999, 0xEE));
    ASSERT_TRUE(image.SaveServiceKeyListToStream(saved));
    EXPECT_EQ(saved.Position(), 0u);
    // Saving writes exactly the 240-byte slice, cuts the 999-byte stream and returns to position
    // 0.
    EXPECT_EQ(saved.Bytes(), Bytes(longList.begin(), longList.begin() + 240));

    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    TQoMemoryStream empty;
    // Empty and null sources are refused without a change.
    EXPECT_FALSE(image.LoadServiceKeyListFromStream(&empty));
    EXPECT_FALSE(image.LoadServiceKeyListFromStream(nullptr));
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);
}

TEST(PelnaProgramData, ClipboardCarriesItemsAndOnlyTheAreaMaskOfAUserKey) {
    auto image = MakeImage(7, 5);
    image.SetUserKey(2, {{0x31, 0x33, 0, 0, 0, 0, 0}, 2, true, 4, false});
    image.SetUserKey(89, {{0x39, 0x30, 0, 0, 0, 0, 0}, 0, false, 0, true});
    const auto copied = image.CopyItem(TPelnaItemKind::UserKey, 2);
    // A copied user key is 8 bytes with the code bytes zeroed, so only byte 7 carries data.
    ASSERT_EQ(copied.size(), 8u);
    EXPECT_EQ(Bytes(copied.begin(), copied.begin() + 7), Bytes(7, 0));
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    // Pasting writes only byte 7 of key 90 (1024 + 10*8 = 1104 on 7/5), and its own code stays.
    ASSERT_TRUE(image.PasteItem(TPelnaItemKind::UserKey, 89, copied));
    const std::size_t key90 = image.ItemOffset(TPelnaItemKind::UserKey, 89);
    EXPECT_EQ(Diff(before, image.Bytes()), (std::map<std::size_t, std::uint8_t>{{key90 + 7, 0x4A}}));
    EXPECT_EQ(image.UserKey(89).Key, (TQoKey{0x39, 0x30, 0, 0, 0, 0, 0}));
    EXPECT_EQ(image.UserKey(2).Key, (TQoKey{0x31, 0x33, 0, 0, 0, 0, 0}));

    image.SetLoop(0, {4, 1, true, false, 0, 0, 12, 34, 1});
    // A loop is copied whole, so loop 6 then equals loop 1 byte for byte.
    ASSERT_TRUE(image.PasteItem(TPelnaItemKind::Loop, 5, image.CopyItem(TPelnaItemKind::Loop, 0)));
    EXPECT_TRUE(std::equal(image.Item(TPelnaItemKind::Loop, 0).begin(), image.Item(TPelnaItemKind::Loop, 0).end(),
                           image.Item(TPelnaItemKind::Loop, 5).begin()));
    // A zone's two bytes are not a loop.
    const Bytes unchanged(image.Bytes().begin(), image.Bytes().end());
    EXPECT_FALSE(image.PasteItem(TPelnaItemKind::Loop, 1, image.CopyItem(TPelnaItemKind::Zone, 0)));
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), unchanged);
}

// The editor shows the PIMA device number and station through reading rules;
// the stored values change only when they are written.
TEST(PelnaProgramData, PimaValuesShownAndStored) {
    // Bytes 21 and 22 hold 0x2328 = 9000, low byte first.
    auto image = MakeImage(6, 0, {{16, 0x20}, {21, 0x28}, {22, 0x23}, {23, 253}});  // CORTEX, 9000, station byte 253
    auto s = image.CommonSettings();
    EXPECT_EQ(s.ShownDeviceNumber(), 9000);
    s.LinkChannelType = 3;  // looking at PIMA
    // Under PIMA, ShownDeviceNumber is capped at 8191 while DeviceNumber keeps 9000, so switching
    // the type back restores the view.
    EXPECT_EQ(s.ShownDeviceNumber(), 8191);
    EXPECT_EQ(s.DeviceNumber, 9000);
    s.LinkChannelType = 2;  // and back, then committed
    image.SetCommonSettings(s);
    // Committed with type 2, bytes 21 and 22 still hold 9000.
    EXPECT_EQ(image.Bytes()[21], 0x28);
    EXPECT_EQ(image.Bytes()[22], 0x23);

    s.LinkChannelType = 3;
    EXPECT_FALSE(s.IsPimaStationShowable());
    // Station byte 253 is past 250, the byte for 2042, so it cannot be shown and PimaStation
    // reports 1792, the value of byte 0.
    EXPECT_EQ(s.PimaStation(), 1792);
    image.SetCommonSettings(s);  // committed as PIMA: number limited, station left as stored
    EXPECT_EQ(image.CommonSettings().DeviceNumber, 8191);
    // A PIMA commit leaves the stored station byte untouched.
    EXPECT_EQ(image.Bytes()[23], 253);

    // 1791 is below 1792, and 2043 and 2047 are above 2042; each refusal leaves the byte at 253.
    for (std::uint16_t refused : {1791, 2043, 2047}) {
        EXPECT_FALSE(s.SetPimaStation(refused));
        EXPECT_EQ(s.PimaStationByte, 253);
    }
    ASSERT_TRUE(s.SetPimaStation(2042));
    image.SetCommonSettings(s);
    // 2042 - 1792 = 250.
    EXPECT_EQ(image.Bytes()[23], 250);
    EXPECT_EQ(image.CommonSettings().PimaStation(), 2042);
    ASSERT_TRUE(s.SetPimaStation(1792));
    EXPECT_EQ(s.PimaStationByte, 0);
}

// Each lambda puts one value or index just outside its range on a 6/2 panel (4 loops, 2 access
// subsystems, 79 keys) and must throw std::out_of_range. The last check proves that none of them
// wrote a byte before throwing.
TEST(PelnaProgramData, OutOfRangeValuesAndIndexesAreRefusedWithoutAChange) {
    auto image = MakeImage(6, 2);
    const Bytes before(image.Bytes().begin(), image.Bytes().end());
    TPelnaCommonSettings bad;
    const std::vector<std::function<void()>> refused = {
        [&] {
            TPelnaLoop l;
            l.Type = 8;
            image.SetLoop(0, l);
        },
        [&] {
            TPelnaLoop l;
            l.Reaction = 4;
            image.SetLoop(0, l);
        },
        [&] {
            TPelnaLoop l;
            l.Type = 7;
            // Type 7 needs a relay from 1 to 7.
            l.OutputRelay = 0;
            image.SetLoop(0, l);
        },
        [&] { image.SetLoop(4, {}); },  // a 4-loop panel
        [&] { image.SetZone(4, {}); },
        [&] { image.SetAccessSystem(2, {}); },
        [&] { image.SetActivator(8, {}); },
        [&] {
            TPelnaActivator a;
            a.AlarmLevel = 6;
            image.SetActivator(0, a);
        },
        [&] {
            TPelnaActivator a;
            a.ReactionType = 4;
            image.SetActivator(0, a);
        },
        [&] { image.SetOutput(8, {}); },
        [&] {
            TPelnaUserKey k;
            k.Zone1 = 5;
            image.SetUserKey(0, k);
        },
        [&] {
            TPelnaUserKey k;
            k.Zone2 = 5;
            image.SetUserKey(0, k);
        },
        [&] { image.SetUserKey(79, {}); },
        [&] { image.SetPoliceKey(15, {}); },
        [&] { image.SetElectricianKey(-1, {}); },
        [&] {
            // bad is reset each time, so only one field is out of range.
            bad = {};
            bad.SecuritySystemType = 3;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.LineCode = 201;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.StartCardAddress = 0;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.LinkChannelType = 8;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.MonitoredZoneCount = 7;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.FramesPerPacket = 4;
            image.SetCommonSettings(bad);
        },
        [&] {
            bad = {};
            bad.PacketsPerMessage = 4;
            image.SetCommonSettings(bad);
        },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), std::out_of_range) << "case " << i;
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), before);

    TPelnaProgramData old(5, 2);
    TPelnaCommonSettings pima;
    pima.LinkChannelType = 3;  // PIMA does not exist below revision 6
    EXPECT_THROW(old.SetCommonSettings(pima), std::out_of_range);
    // 3/5 has no access subsystems, so even reading index 0 throws.
    EXPECT_THROW(TPelnaProgramData(3, 5).AccessSystem(0), std::out_of_range);
}
