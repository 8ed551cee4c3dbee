// The tracker tree: list operations, setters and defaults, the position
// history and its averaging, UIDs, and the streams with their load rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoObject.h"
#include "tests/receivers/bolva/BolvaTestSupport.h"

using namespace bolvatest;

namespace {

// Little-endian pieces of an expected stream.
struct Bytes {
    // Bytes appended so far; each helper appends in stream order and returns *this, so a whole
    // record is built as one chain of calls.
    std::vector<std::uint8_t> B;
    Bytes& U8(unsigned v) {
        B.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // Low byte first: U16(0x1234) appends 0x34 then 0x12. U32 and U64 build on it the same way,
    // writing the low half before the high half.
    Bytes& U16(unsigned v) { return U8(v & 0xFF).U8(v >> 8); }
    Bytes& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    Bytes& U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)).U32(static_cast<std::uint32_t>(v >> 32)); }
    Bytes& Name(const std::string& s) {  // class name: 32-bit count
        U32(static_cast<std::uint32_t>(s.size()));
        // Each char becomes one 16-bit unit with a zero high byte, so "TQoBolvaObject" is a count
        // of 14 followed by 28 bytes.
        for (char c : s) U16(static_cast<unsigned char>(c));
        return *this;
    }
    Bytes& Text(const std::string& s) {  // receiver text: 16-bit count
        // Same units as Name, but the count is 16-bit, so "ch" takes 2 count bytes and then 4
        // bytes.
        U16(static_cast<unsigned>(s.size()));
        for (char c : s) U16(static_cast<unsigned char>(c));
        return *this;
    }
};

// One object record as the golden stream lays it out: two zero 32-bit fields, the 16-bit object
// ID, the 64-bit device ID, the description "o", the 16-bit activity time-out, the 32-bit
// approximation field and a level byte of 3. The default approx of all ones is what the round-trip
// test's object, with approximation on, saves.
Bytes ObjectBlock(unsigned id, std::uint64_t device, unsigned timeout, std::uint32_t approx = 0xFFFFFFFF) {
    Bytes b;
    b.U32(0).U32(0).U16(id).U64(device).Text("o").U16(timeout).U32(approx).U8(3);
    return b;
}

// A controller with channel (id) holding the objects.
std::vector<std::uint8_t> Tree(const std::vector<std::pair<unsigned, std::vector<Bytes>>>& channels,
                               const std::vector<Bytes>& stray = {}) {
    Bytes b;
    // A leading 32-bit zero, then the child count, which covers the stray objects as well as the
    // channels, so a stray object is a direct child of the controller.
    b.U32(0).U32(static_cast<std::uint32_t>(channels.size() + stray.size()));
    for (const auto& [id, objects] : channels) {
        // Each channel writes its class name, a tag of 7 and its object count, then the object
        // records, and only after them its own fields.
        b.Name("TQoBolvaChannel").U32(7).U32(static_cast<std::uint32_t>(objects.size()));
        for (const auto& o : objects) {
            b.Name("TQoBolvaObject");
            b.B.insert(b.B.end(), o.B.begin(), o.B.end());
        }
        // The channel's fields: ID byte, description "ch", mode 2 and port 5000, the values the
        // round-trip test sets through the setters.
        b.U8(id).Text("ch").U8(2).U16(5000);
    }
    // Stray objects follow the channels with no channel around them; CorruptStreamsFailTheLoad
    // uses this to put an object straight under the controller.
    for (const auto& o : stray) {
        b.Name("TQoBolvaObject");
        b.B.insert(b.B.end(), o.B.begin(), o.B.end());
    }
    return b.B;
}

}  // namespace

// Channel IDs must be 1..16 and unique: 0 and 17 are refused with null, 16 is taken, and a second
// 16 is refused even with another mode and description.
TEST(BolvaTree, ChannelAndObjectLists) {
    TQoBolvaController c(nullptr);
    EXPECT_EQ(c.AddChannel(0, 1, 0, u"x"), nullptr);
    EXPECT_EQ(c.AddChannel(17, 1, 0, u"x"), nullptr);
    auto* ch16 = c.AddChannel(16, 1, 0, u"x");
    ASSERT_TRUE(ch16);
    EXPECT_EQ(c.AddChannel(16, 2, 0, u"y"), nullptr);
    auto* ch1 = c.AddChannel(1, 2, 4000, u"one");
    // Index lookups are zero-based: ch16 was added first, so index 1 is ch1 and index 2 is past
    // the end.
    EXPECT_EQ(c.ChannelCount(), 2);
    EXPECT_EQ(c.GetChannelByIndex(1), ch1);
    EXPECT_EQ(c.GetChannelByIndex(2), nullptr);
    EXPECT_EQ(c.GetChannelByID(16), ch16);
    EXPECT_TRUE(c.IsChannelIDAlreadyExists(1));
    EXPECT_EQ(ch1->Port(), 4000);
    EXPECT_EQ(ch1->Mode(), 2);
    EXPECT_EQ(ch1->Description(), u"one");
    // A new channel starts inactive.
    EXPECT_FALSE(ch1->Active());

    // The ID setter: 1..16, not a sibling's.
    for (int bad : {0, 17, 16}) {
        // Each bad value leaves the ID at 1: 0 and 17 are out of range, and 16 already belongs to
        // ch16.
        ch1->SetID(static_cast<std::uint8_t>(bad));
        EXPECT_EQ(ch1->ID(), 1) << bad;
    }
    ch1->SetID(5);
    EXPECT_EQ(ch1->ID(), 5);

    // Object IDs are unique within the channel but device IDs are not: ID 3 again is refused,
    // while ID 4 on device 1001 is accepted.
    auto* o = ch1->AddObject(3, 1001, u"car");
    ASSERT_TRUE(o);
    EXPECT_EQ(ch1->AddObject(3, 1002, u"dup"), nullptr);
    ASSERT_TRUE(ch1->AddObject(4, 1001, u"same device"));
    EXPECT_EQ(ch1->ObjectCount(), 2);
    EXPECT_EQ(ch1->GetObjectByID(4)->Description(), u"same device");
    // With two objects on device 1001, the lookup returns o, the one added first.
    EXPECT_EQ(ch1->GetObjectByDeviceID(1001), o);
    EXPECT_EQ(ch1->GetObjectByIndex(2), nullptr);
    EXPECT_TRUE(ch1->IsDeviceIDAlreadyExists(1001));
    EXPECT_FALSE(ch1->IsObjectIDAlreadyExists(5));

    // Defaults of a new object.
    EXPECT_EQ(o->ID(), 3);
    EXPECT_EQ(o->DeviceID(), 1001);
    EXPECT_EQ(o->IntID(), 0);
    EXPECT_FALSE(o->Approximation());
    EXPECT_EQ(o->ApproximationLevel(), 2);
    EXPECT_EQ(o->ActivityTimeout(), 4);
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(o->PacketNum(), -1);
    EXPECT_EQ(o->LastCmd(), -1);
    EXPECT_FALSE(o->Connected());
    EXPECT_EQ(o->Latitude(), 0.0);
    // The top byte of the UID comes from the channel and the next two bytes from the object ID, so
    // after SetID(5) object 3 gives 0x64000300.
    EXPECT_EQ(o->UID(), 0x64000300u);  // channel 5
    // An object with no channel gets UID 0.
    TQoBolvaObject loose(nullptr, 3, 1, u"");
    EXPECT_EQ(loose.UID(), 0u);

    ch1->RemoveObject(&loose);  // not in the list: nothing
    EXPECT_EQ(ch1->ObjectCount(), 2);
    // Removing by ID takes object 3 out and leaves the one with ID 4.
    ch1->RemoveObjectByID(3);
    EXPECT_EQ(ch1->ObjectCount(), 1);
    c.RemoveChannel(ch16);
    EXPECT_EQ(c.ChannelCount(), 1);
    // A null channel is ignored.
    c.RemoveChannel(nullptr);
    EXPECT_EQ(c.ChannelCount(), 1);
}

TEST(BolvaTree, UIDsCarryTheChannel) {
    TQoBolvaController c(nullptr);
    struct Row {
        std::uint8_t Channel;
        std::uint16_t Object;
        std::uint32_t UID;
    };
    // Worked rows: channel 1 gives top byte 0x60 and channel 16 gives 0x6F, that is 0x5F plus the
    // channel. The object ID fills bits 8..23 and the low byte stays 0.
    const Row rows[] = {{1, 1, 0x60000100}, {2, 0x1234, 0x61123400}, {16, 0xFFFF, 0x6FFFFF00}};
    for (const auto& r : rows) {
        auto* ch = c.AddChannel(r.Channel, 1, 0, u"");
        EXPECT_EQ(ch->AddObject(r.Object, 1, u"")->UID(), r.UID);
    }
}

TEST(BolvaTree, HistoryAndAveraging) {
    struct Row {
        std::vector<double> Pushes;  // oldest first
        bool Approximation;
        int Level;
        double Expected;
    };
    const Row rows[] = {
        {{50.3, 50.1}, true, 3, 50.2},  // entries 50.1, 50.3, 0: the 0 is left out
        {{50.3, 50.1}, true, 6, 50.1},  // a level beyond 5: the newest
        {{50.3, 50.1}, true, 1, 50.1},
        {{50.3, 50.1}, false, 3, 50.1},
        {{50.0, 0.0, 52.0}, true, 2, 51.0},  // a 0 is not pushed
        {{-50.3, -50.1}, true, 2, -50.2},    // south and west average too
        {{1, 2, 3, 4, 5, 6}, true, 5, 4.0},  // five deep: 6, 5, 4, 3, 2
        {{}, true, 5, 0.0},
    };
    // Each row uses a fresh object, pushes its values as latitude and their negatives as
    // longitude, and expects both averages to match with opposite signs.
    for (const auto& r : rows) {
        TQoBolvaObject o(nullptr, 1, 1, u"");
        for (double v : r.Pushes) {
            o.PushLatitude(v);
            o.PushLongitude(-v);
        }
        // Approximation and level are set after the pushes, so the averaging reads the history
        // already stored. With approximation off, at level 1 or above 5, only the newest value
        // comes back.
        o.SetApproximation(r.Approximation);
        o.SetApproximationLevel(static_cast<std::uint8_t>(r.Level));
        EXPECT_NEAR(o.Latitude(), r.Expected, 1e-12) << r.Level;
        EXPECT_NEAR(o.Longitude(), -r.Expected, 1e-12) << r.Level;
    }
    // Latitude and longitude are pushed apart.
    TQoBolvaObject o(nullptr, 1, 1, u"");
    o.PushLatitude(10);
    o.PushLongitude(0);
    o.PushLongitude(20);
    o.PushLatitude(0);
    // The zero pushes are skipped, so both coordinates land in slot 0 (latitude 10 with longitude
    // 20), and slot 1 stays empty.
    EXPECT_EQ(o.Positions()[0].Latitude, 10);
    EXPECT_EQ(o.Positions()[0].Longitude, 20);
    EXPECT_EQ(o.Positions()[1].Latitude, 0);
}

// The save must match Tree's bytes exactly, and a load of those bytes must save them back
// unchanged.
TEST(BolvaTree, StreamsRoundTripWithTheirGoldenBytes) {
    // Registers the class names, so the load can create channels and objects from the names in the
    // stream.
    RegisterQoClasses();
    // The expected stream holds channel 3 with object 0x0102 on device 0x0102030405060708 and
    // time-out 9. The helpers' fixed fields (tag 7, mode 2, port 5000, "ch", level 3) match the
    // setters below.
    const auto golden = Tree({{3, {ObjectBlock(0x0102, 0x0102030405060708ull, 9)}}});

    TQoBolvaController c(nullptr);
    auto* ch = c.AddChannel(3, 2, 5000, u"ch");
    ch->SetTag(7);
    auto* o = ch->AddObject(0x0102, 0x0102030405060708ll, u"o");
    o->SetActivityTimeout(9);
    o->SetApproximation(true);
    o->SetApproximationLevel(3);
    TQoMemoryStream s;
    c.SaveToStream(s);
    EXPECT_EQ(s.Bytes(), golden);

    // A loaded object starts offline, whatever it was.
    TQoBolvaController loaded(nullptr);
    TQoMemoryStream in(golden);
    loaded.LoadFromStream(in);
    auto* lch = loaded.GetChannelByID(3);
    ASSERT_TRUE(lch);
    EXPECT_EQ(lch->Tag(), 7u);
    EXPECT_EQ(lch->Mode(), 2);
    EXPECT_EQ(lch->Port(), 5000);
    EXPECT_EQ(lch->Description(), u"ch");
    EXPECT_FALSE(lch->Active());
    auto* lo = lch->GetObjectByID(0x0102);
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->DeviceID(), 0x0102030405060708ll);
    EXPECT_EQ(lo->ActivityTimeout(), 9);
    EXPECT_TRUE(lo->Approximation());
    EXPECT_EQ(lo->ApproximationLevel(), 3);
    EXPECT_FALSE(lo->Connected());
    EXPECT_EQ(lo->Status(), 1);
    EXPECT_EQ(lo->PacketNum(), -1);
    EXPECT_EQ(lo->LastCmd(), -1);
    EXPECT_EQ(lo->IntID(), 0);
    // Saving the loaded tree gives the golden bytes again, so the load loses and changes no field.
    TQoMemoryStream again;
    loaded.SaveToStream(again);
    EXPECT_EQ(again.Bytes(), golden);
}

// Channel and object can be created by class name, the controller cannot; a channel accepts an
// object as a child but not another channel.
TEST(BolvaTree, ChannelAndObjectAreRegistered) {
    RegisterQoClasses();
    TQoObject root(nullptr);
    auto channel = ObjectItemCreator.CreateItemByName(u"TQoBolvaChannel", &root);
    auto object = ObjectItemCreator.CreateItemByName(u"TQoBolvaObject", &root);
    ASSERT_NE(dynamic_cast<TQoBolvaChannel*>(channel.get()), nullptr);
    ASSERT_NE(dynamic_cast<TQoBolvaObject*>(object.get()), nullptr);
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoBolvaController"));
    // A loaded object starts with the defaults the stream does not carry.
    auto* o = static_cast<TQoBolvaObject*>(object.get());
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(o->PacketNum(), -1);
    EXPECT_EQ(o->LastCmd(), -1);
    EXPECT_FALSE(channel->CanHoldChild(*channel));
    EXPECT_TRUE(channel->CanHoldChild(*object));
}

// Each malformed stream must make LoadFromStream throw EQoError carrying kQoLoadError; a load that
// returns counts as a failure.
TEST(BolvaTree, CorruptStreamsFailTheLoad) {
    RegisterQoClasses();
    const Bytes good = ObjectBlock(1, 1, 4);
    auto truncated = Tree({{3, {good}}});
    // Dropping the last byte cuts the channel's 16-bit port short.
    truncated.pop_back();
    struct Row {
        std::string Name;
        std::vector<std::uint8_t> Stream;
    };
    const Row rows[] = {
        {"activity time-out 0", Tree({{3, {ObjectBlock(1, 1, 0)}}})},
        {"an object under the controller", Tree({}, {good})},
        {"truncated", truncated},
    };
    for (const auto& r : rows) {
        TQoBolvaController c(nullptr);
        TQoMemoryStream in(r.Stream);
        try {
            c.LoadFromStream(in);
            ADD_FAILURE() << r.Name << " loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), kQoLoadError) << r.Name;
        }
    }
    // Two channels of different IDs load.
    TQoBolvaController c(nullptr);
    // Channels 3 and 16 load side by side from one stream, 16 with no objects.
    TQoMemoryStream in(Tree({{3, {good}}, {16, {}}}));
    c.LoadFromStream(in);
    EXPECT_EQ(c.ChannelCount(), 2);
}
