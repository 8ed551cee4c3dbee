// The Nesk tree: defaults, UIDs, channel rules, the stream layout and its
// load checks, the registry entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoObject.h"
#include "core/QoStream.h"
#include "receivers/nesk/QoNeskManager.h"
#include "tests/receivers/nesk/NeskTestSupport.h"

using namespace nesktest;

namespace {

// Serializes the whole tree below root into a memory stream; the tests compare the resulting byte
// vectors whole, so any change in field order or width shows up as a mismatch.
std::vector<std::uint8_t> Save(TQoObject& root) {
    TQoMemoryStream out;
    root.SaveToStream(out);
    return out.Bytes();
}

// The clock is fixed at this value during the round trip, so every PrevStatus date, whether set or
// defaulted from the clock, is written as kPrev.
constexpr double kPrev = 46000.25;

// A controller, channel 3 on COM 9 (tag 5), object 4321 in ext mode with
// redirection, its sub-object 2 on loops {3, 5, 64}.
std::vector<std::uint8_t> Golden(std::uint8_t channelID = 3, std::uint16_t validity = 45) {
    rxtest::Bytes b;
    b.U32(0).U32(1).Name("TQoNeskChannel");
    b.U32(0).U32(1).Name("TQoNeskObject");
    b.U32(5).U32(1).Name("TQoNeskSubObject");
    b.U32(0).U32(0).U8(2).Text16(u"z2").Raw({0x14, 0, 0, 0, 0, 0, 0, 0x80});
    // Sub-object PrevStatus {2, true, kPrev}: a true IsOnGuard is written as the all-ones word, a
    // false one as zero (as at 248).
    b.U8(2).U32(0xFFFFFFFF).Double(kPrev);  // sub-object's PrevStatus
    b.U16(4321).Text16(u"Склад").U32(0xFFFFFFFF).U32(0xFFFFFFFF);
    b.U8(3).U32(0).Double(kPrev);       // PrevStatus
    // PrevZelkStatusExt: DevStatus 0x05, then 32 zero bytes, then the date that the fixed clock
    // gave it on creation.
    b.U8(0x05).Fill(32).Double(kPrev);  // PrevZelkStatusExt
    // The channel's own fields come last: ID, COM 9, description and validity timeout, 45 unless a
    // test passes another value.
    b.U8(channelID).U8(9).Text16(u"Приёмник").U16(validity);
    return b.B;
}

}  // namespace

TEST(NeskTree, DefaultsUidsAndChannelRules) {
    rxtest::FixedClock clock(kFixedNow);
    TQoNeskController c;
    // Channel IDs run from 1 to 16: 0 and 17 are refused, and so is a second 16, so the count
    // stays 1.
    EXPECT_EQ(c.AddChannel(0, 1, u""), nullptr);
    EXPECT_EQ(c.AddChannel(17, 1, u""), nullptr);
    TQoNeskChannel* ch = c.AddChannel(16, 7, u"d");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(c.AddChannel(16, 8, u""), nullptr);
    EXPECT_EQ(c.ChannelCount(), 1);
    EXPECT_EQ(c.GetChannelByID(16), ch);
    EXPECT_EQ(ch->Port(), 7);
    EXPECT_EQ(ch->Description(), u"d");
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 30);
    EXPECT_EQ(ch->ActivityTimerInterval(), 20000u);
    EXPECT_FALSE(ch->Active());
    EXPECT_FALSE(ch->BSConnected());
    // A timeout of 0 is ignored and the default of 30 stays; 0xFFFF, the top of the range, is
    // taken.
    ch->SetObjectStatusValidTimeout(0);
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 30);
    ch->SetObjectStatusValidTimeout(0xFFFF);
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 0xFFFF);

    TQoNeskObject* o = ch->AddObject(300, u"obj");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ch->AddObject(300, u""), nullptr);
    // 0x3F012C00 is the family code 3, channel nibble 16−1 = F, object 300 = 0x012C, and a low
    // byte of 0 for the object itself; sub-object 7 fills that byte (0x3F012C07).
    EXPECT_EQ(o->UID(), 0x3F012C00u);  // channel 16, object 300
    EXPECT_EQ(o->Status(), 1);
    EXPECT_FALSE(o->Connected());
    EXPECT_FALSE(o->ExtMode());
    EXPECT_FALSE(o->RedirectSubObjectAlarms());
    EXPECT_EQ(o->ReceiveLevel(), 0);
    EXPECT_EQ(+o->PrevStatus().Status, 1);
    EXPECT_DOUBLE_EQ(+o->PrevStatus().StatusDate, kFixedNow);
    EXPECT_DOUBLE_EQ(+o->PrevZelkStatusExt().StatusDate, kFixedNow);
    EXPECT_EQ(+o->LastMsg().Mode, 0);
    EXPECT_EQ(+o->LastMsg().Code, 0);
    TQoNeskSubObject* s = o->AddSubObject(7, u"zone");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(o->AddSubObject(7, u""), nullptr);
    EXPECT_EQ(s->UID(), 0x3F012C07u);
    EXPECT_EQ(s->Status(), 1);
    EXPECT_EQ(o->SubObjectCount(), 1);

    // Channel 2's UIDs carry 1 beside the family code.
    TQoNeskChannel* ch2 = c.AddChannel(2, 1, u"");
    EXPECT_EQ(ch2->AddObject(300, u"")->AddSubObject(7, u"")->UID(), 0x31012C07u);
    // A sibling's ID (16) and an out-of-range one (17) are both ignored; 5 is taken, and removal
    // then finds the channel under its new ID.
    ch2->SetID(16);  // a sibling's
    EXPECT_EQ(ch2->ID(), 2);
    ch2->SetID(17);
    EXPECT_EQ(ch2->ID(), 2);
    ch2->SetID(5);
    EXPECT_EQ(ch2->ID(), 5);
    c.RemoveChannelByID(5);
    EXPECT_EQ(c.ChannelCount(), 1);
}

TEST(NeskTree, StreamHasTheGoldenBytesAndRoundTrips) {
    RegisterQoClasses();
    rxtest::FixedClock clock(kPrev);
    TQoNeskController c;
    TQoNeskChannel* ch = c.AddChannel(3, 9, u"Приёмник");
    ch->SetObjectStatusValidTimeout(45);
    TQoNeskObject* o = ch->AddObject(4321, u"Склад");
    o->SetTag(5);
    o->SetExtMode(true);
    o->SetRedirectSubObjectAlarms(true);
    TRxTestAccess::FPrevStatus(*o) = {3, TarvoBool(false), kPrev};
    TRxTestAccess::FPrevZelkStatusExt(*o).Status.DevStatus = 0x05;
    TQoNeskSubObject* s = o->AddSubObject(2, u"z2");
    s->SetLoopMask({0x14, 0, 0, 0, 0, 0, 0, 0x80});
    TRxTestAccess::FPrevStatus(*s) = {2, TarvoBool(true), kPrev};
    const auto golden = Golden();
    ASSERT_EQ(Save(c), golden);

    // Moving the clock on means that any date not read back from the stream would differ from
    // kPrev and break the byte comparison below.
    clock.AddMinutes(5);
    TQoNeskController loaded;
    TQoMemoryStream in(golden);
    loaded.LoadFromStream(in);
    EXPECT_EQ(Save(loaded), golden);
    TQoNeskChannel* ch2 = loaded.GetChannelByID(3);
    ASSERT_NE(ch2, nullptr);
    EXPECT_EQ(ch2->Port(), 9);
    EXPECT_EQ(ch2->ObjectStatusValidTimeout(), 45);
    EXPECT_FALSE(ch2->BSConnected());
    EXPECT_EQ(ch2->ActivityTimerInterval(), 20000u);
    TQoNeskObject* o2 = ch2->GetObjectByID(4321);
    ASSERT_NE(o2, nullptr);
    EXPECT_EQ(o2->Tag(), 5u);
    EXPECT_TRUE(o2->ExtMode());
    // Runtime state is not restored: Connected, Status and LastMsg come back at their defaults,
    // while PrevStatus is loaded.
    EXPECT_FALSE(o2->Connected());
    EXPECT_EQ(o2->Status(), 1);
    EXPECT_EQ(+o2->LastMsg().Code, 0);
    EXPECT_EQ(+o2->PrevStatus().Status, 3);
    ASSERT_NE(o2->GetSubObjectByID(2), nullptr);
    EXPECT_EQ(o2->GetSubObjectByID(2)->Status(), 1);
    EXPECT_TRUE(+o2->GetSubObjectByID(2)->PrevStatus().IsOnGuard != 0);
}

TEST(NeskTree, StoredValuesNoSetterAllowsFailTheLoad) {
    RegisterQoClasses();
    // A stored timeout of 0, which the setter refuses, must make the load throw; a load that
    // returns counts as a failure.
    for (const auto& bytes : {Golden(3, 0)}) {
        TQoNeskController c;
        TQoMemoryStream in(bytes);
        try {
            c.LoadFromStream(in);
            ADD_FAILURE() << "loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), "Error loading object properties");
        }
    }
}

TEST(NeskTree, ClassesAreRegistered) {
    RegisterQoClasses();
    // These are the three class names written at the head of the stream, which a load has to be
    // able to create.
    for (const char16_t* name : {u"TQoNeskChannel", u"TQoNeskObject", u"TQoNeskSubObject"})
        EXPECT_TRUE(ObjectItemCreator.IsRegistered(name));
}
