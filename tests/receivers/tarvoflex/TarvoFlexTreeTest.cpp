// The TarvoFlex tree: the Tarvo channels with the family's object, its UID
// family, stream order and template, and the classes each parent holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/receivers/RxTestSupport.h"

using namespace rxtest;

namespace {

// The fixed clock time: new objects take it as their previous-status date, and it appears twice in
// the golden object bytes.
constexpr double kNow = 46100.25;

// Serializes the whole tree under root into a memory stream and returns the bytes, so a test can
// compare exact stream order against a hand-built golden stream.
std::vector<std::uint8_t> Save(TQoObject& root) {
    TQoMemoryStream out;
    root.SaveToStream(out);
    return out.Bytes();
}

// A UDP channel (ID 3, port 6000, monitor 2) holding object 0x1234 with
// template -2, PIMA station 2000 and time-out 0xFFFF.
std::vector<std::uint8_t> GoldenFlexTree(const std::string& channelClass = "TQoTarvoFlexNetChannel",
                                         const std::string& objectClass = "TQoTarvoFlexObject",
                                         std::uint16_t station = 2000) {
    Bytes object;
    // The template -2 is written as the 32-bit two's-complement word 0xFFFFFFFE.
    object.Name(objectClass).U32(0).U32(0).U16(0x1234).Text16(u"flex").U16(station).U16(0xFFFF).U32(0xFFFFFFFE);
    object.U8(1).U32(0).Double(kNow).Fill(33).Double(kNow);
    Bytes tree;
    // The object bytes sit inside the channel record, ahead of the channel's own fields on the
    // next line, so a parent's children are streamed before its settings.
    tree.U32(0).U32(1).Name(channelClass).U32(0).U32(1).Raw(object.B);
    tree.U8(3).Text16(u"N").U16(1).U16(30).U16(6000).U8(2);
    return tree.B;
}

}  // namespace

// The std::uint8_t overload makes a serial channel, as ChangeChannelType below shows. ID 17 is
// refused, and a second channel with ID 3 is refused even though its type differs.
TEST(TarvoFlexTree, ObjectsHaveTheFamilyDefaultsAndUIDs) {
    FixedClock clock(kNow);
    TQoTarvoFlexController ctl;
    EXPECT_EQ(ctl.AddChannel(17, std::uint8_t{1}, u""), nullptr);
    TQoTarvoFlexChannel* ch = ctl.AddChannel(3, std::uint16_t{6000}, 2, u"N");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ctl.AddChannel(3, std::uint8_t{1}, u""), nullptr);
    TQoTarvoFlexObject* o = ch->AddObject(0x1234, u"flex");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ch->AddObject(0x1234, u""), nullptr);
    // Worked value: object ID 0x1234 shifted left by 8 gives 0x123400, and 0x52 fills the top
    // byte.
    EXPECT_EQ(o->UID(), 0x52123400u);
    EXPECT_EQ(o->Template(), 0);
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(o->PIMAStationID(), 1792);
    EXPECT_EQ(o->ActivityTimeout(), 30);
    EXPECT_EQ(o->PacketNum(), -1);
    EXPECT_EQ(+o->LastMsg().Code, -1);
    // The previous-status date comes from the FixedClock, not the system clock.
    EXPECT_EQ(+o->PrevStatus().StatusDate, kNow);
    EXPECT_EQ(o->SubObjectTotal(), 0u);
    EXPECT_FALSE(o->ExtMode());

    // Status and extended status are the stored ones, connected or not.
    TRxTestAccess::FStatus(*o) = 4;
    TRxTestAccess::FZelkStatusExt(*o).LoopOnGuardMask[2] = 0x40;
    TRxTestAccess::FZelkStatusExt(*o).DevStatus = 3;
    EXPECT_EQ(o->Status(), 4);
    EXPECT_EQ(o->ZelkStatusExt().LoopOnGuardMask[2], 0x40);
    EXPECT_EQ(o->ZelkStatusExt().DevStatus, 3);
}

TEST(TarvoFlexTree, StreamHasTheFamilyOrderAndRoundTrips) {
    // Registration is needed before LoadFromStream, which creates each child from the class name
    // in the stream.
    RegisterQoClasses();
    FixedClock clock(kNow);
    TQoTarvoFlexController ctl;
    TQoTarvoFlexObject* o = ctl.AddChannel(3, std::uint16_t{6000}, 2, u"N")->AddObject(0x1234, u"flex");
    o->SetTemplate(-2);
    o->SetPIMAStationID(2000);
    o->SetActivityTimeout(0xFFFF);
    const std::vector<std::uint8_t> golden = GoldenFlexTree();
    ASSERT_EQ(Save(ctl), golden);

    TQoTarvoFlexController loaded;
    TQoMemoryStream in(golden);
    loaded.LoadFromStream(in);
    EXPECT_EQ(Save(loaded), golden);
    TQoTarvoFlexObject* back = loaded.GetChannelByID(3)->GetObjectByID(0x1234);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Template(), -2);
    // A loaded object starts disconnected; the connection state is not part of the stream.
    EXPECT_FALSE(back->Connected());

    // To serial and back keeps the object.
    TQoTarvoFlexChannel* serial = loaded.ChangeChannelType(3, std::uint8_t{5});
    ASSERT_NE(dynamic_cast<TQoTarvoFlexSerialChannel*>(serial), nullptr);
    EXPECT_EQ(serial->GetObjectByID(0x1234)->Template(), -2);
    TQoTarvoFlexChannel* net = loaded.ChangeChannelType(3, std::uint16_t{6000}, 2);
    ASSERT_NE(dynamic_cast<TQoTarvoFlexNetChannel*>(net), nullptr);
    EXPECT_EQ(Save(loaded), golden);
}

TEST(TarvoFlexTree, EachParentHoldsOnlyItsFamilysChildren) {
    RegisterQoClasses();
    struct Row {
        const char* Name;
        bool Flex;  // load under a TarvoFlex controller (else Tarvo)
        std::vector<std::uint8_t> Stream;
        bool Loads;
    };
    const Row rows[] = {
        {"TarvoFlex tree", true, GoldenFlexTree(), true},
        {"PIMA station outside its range", true, GoldenFlexTree("TQoTarvoFlexNetChannel", "TQoTarvoFlexObject", 2043),
         false},
        {"TarvoFlex object under a Tarvo channel", false, GoldenFlexTree("TQoTarvoNetChannel"), false},
        {"Tarvo channel under a TarvoFlex controller", true, GoldenFlexTree("TQoTarvoNetChannel", "TQoTarvoObject"),
         false},
        {"TarvoFlex channel under a Tarvo controller", false, GoldenFlexTree(), false},
        {"sub-object under a TarvoFlex object", true,
         [] {
             Bytes b;
             b.U32(0).U32(1).Name("TQoTarvoFlexSerialChannel").U32(0).U32(1);
             b.Name("TQoTarvoFlexObject").U32(0).U32(1).Name("TQoTarvoSubObject");
             b.Fill(64);
             return b.B;
         }(),
         false},
    };
    // Each row loads into a fresh root of its family. A refused stream must raise EQoError
    // carrying kQoLoadError; any other exception escapes and fails the test.
    for (const auto& r : rows) {
        std::unique_ptr<TQoObject> root;
        if (r.Flex) root = std::make_unique<TQoTarvoFlexController>();
        else root = std::make_unique<TQoTarvoController>();
        TQoMemoryStream in(r.Stream);
        try {
            root->LoadFromStream(in);
            EXPECT_TRUE(r.Loads) << r.Name;
        } catch (const EQoError& e) {
            EXPECT_FALSE(r.Loads) << r.Name;
            EXPECT_STREQ(e.what(), kQoLoadError) << r.Name;
        }
    }
}

// The registry's order is checked: the three TarvoFlex classes must come right after
// TQoTarvoSubObject.
TEST(TarvoFlexTree, RegistryHoldsTheThreeClassesAfterTarvo) {
    RegisterQoClasses();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ObjectItemCreator.Count(); ++i) names.push_back(ObjectItemCreator.Entry(i).Name);
    const auto tarvo = std::find(names.begin(), names.end(), "TQoTarvoSubObject");
    // If the name is missing, tarvo equals end and the difference is 0. The assert then stops the
    // test before tarvo + 4 could run past the end.
    ASSERT_GE(names.end() - tarvo, 4);
    EXPECT_EQ(std::vector<std::string>(tarvo + 1, tarvo + 4),
              (std::vector<std::string>{"TQoTarvoFlexSerialChannel", "TQoTarvoFlexNetChannel", "TQoTarvoFlexObject"}));
}
