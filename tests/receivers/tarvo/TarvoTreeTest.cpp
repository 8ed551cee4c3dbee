// The Tarvo tree as a host builds it: channel and object lists, setters,
// UIDs, the status getters, the ext-mode, redirect and sub-object rules with
// their events, streams (golden bytes, round trip, corrupt input) and the
// change of a channel's link kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/QoClasses.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/RxTestSupport.h"

using namespace rxtest;

namespace {

// A UDP channel whose link opens without a socket, so the rules that need an
// active channel can be driven without traffic.
class OpenNetChannel : public TQoTarvoNetChannel {
public:
    using TQoTarvoNetChannel::TQoTarvoNetChannel;

protected:
    // Marks the channel's life as switched on and reports success without opening a socket, so
    // SetActive(true) leaves the channel active. CloseLink then has nothing to release.
    bool OpenLink() override {
        FLife.SwitchedOn();
        return true;
    }
    void CloseLink() override {}
};

// UDP channels are built through the override below. With OpenNet false every request goes to the
// base factory, so tests that never set it get ordinary channels.
class TestController : public TQoTarvoController {
public:
    using TQoTarvoController::TQoTarvoController;
    bool OpenNet = false;

protected:
    // The factory is consulted when a UDP channel is created. OpenNet must therefore be set before
    // AddChannel or ChangeChannelType, as the fixture and the type-change test do.
    std::unique_ptr<TQoTarvoChannelBase> NewNetChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                       const std::u16string& ADescription) override {
        if (!OpenNet) return TQoTarvoController::NewNetChannel(AID, APort, AMonitorID, ADescription);
        return std::make_unique<OpenNetChannel>(this, AID, APort, AMonitorID, ADescription);
    }
};

// Connects an object as the parser does: the flag, then the transition.
void Connect(TQoTarvoChannel* ch, TQoTarvoObject* obj) {
    TRxTestAccess::FConnected(*obj) = true;
    // The transition fires the events the tests read from the sink: OC for the object, then ZC for
    // each UID it reports.
    TRxTestAccess::DoObjectConnected(*ch, obj->ID());
}

// Members are built in order: the fixed clock first, so every status date stamped during
// construction takes its time, then the sink, then the controller. Object 300 on channel 2 has UID
// 0x21012C00.
struct Fixture {
    FixedClock Clock;
    RecordingSink Sink;  // outlives the controller, whose closing still reports
    TestController Ctl;
    TQoTarvoChannel* Ch = nullptr;
    TQoTarvoObject* Obj = nullptr;

    explicit Fixture(bool active = true) {
        // Set before AddChannel, so channel 2 becomes an OpenNetChannel.
        Ctl.OpenNet = true;
        // Both event sources feed one sink, so object events (OC, OD, OT) and Zelk events (ZC, ZD,
        // ZS, ZM) land in one ordered list.
        Sink.Attach(static_cast<TZelkEventSource&>(Ctl));
        Sink.Attach(static_cast<TRxLinkEventSource&>(Ctl));
        Ch = Ctl.AddChannel(2, std::uint16_t{5000}, 1, u"net");
        // The channel is activated before the object is added, and the object starts offline with
        // status 1.
        if (active) Ch->SetActive(true);
        Obj = Ch->AddObject(300, u"site");
    }
};

}  // namespace

// ---- lists, setters, UIDs ----------------------------------------------------

TEST(TarvoTree, ChannelIDsAreOneToSixteenAndUnique) {
    TQoTarvoController ctl;
    // Both overloads refuse IDs 0 and 17. A uint8_t port makes a serial channel, and a uint16_t
    // port with a monitor ID makes a UDP one.
    EXPECT_EQ(ctl.AddChannel(0, std::uint8_t{1}, u"a"), nullptr);
    EXPECT_EQ(ctl.AddChannel(17, std::uint8_t{1}, u"a"), nullptr);
    EXPECT_EQ(ctl.AddChannel(0, std::uint16_t{1}, 0, u"a"), nullptr);
    EXPECT_EQ(ctl.AddChannel(17, std::uint16_t{1}, 0, u"a"), nullptr);
    TQoTarvoChannel* s = ctl.AddChannel(16, std::uint8_t{4}, u"serial");
    ASSERT_NE(s, nullptr);
    // ID 16 already belongs to the serial channel, so a UDP channel asking for it is refused.
    EXPECT_EQ(ctl.AddChannel(16, std::uint16_t{5000}, 0, u"dup"), nullptr);
    TQoTarvoChannel* n = ctl.AddChannel(1, std::uint16_t{5000}, 9, u"net");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ctl.ChannelCount(), 2);
    // Indexes follow the order of adding, not the IDs: channel 16 is index 0.
    EXPECT_EQ(ctl.GetChannelByIndex(0), s);
    EXPECT_EQ(ctl.GetChannelByIndex(2), nullptr);
    EXPECT_EQ(ctl.GetChannelByID(1), n);
    EXPECT_TRUE(ctl.IsChannelIDAlreadyExists(16));
    EXPECT_FALSE(ctl.IsChannelIDAlreadyExists(2));
    EXPECT_EQ(static_cast<TQoTarvoSerialChannel*>(s)->Port(), 4);
    EXPECT_EQ(static_cast<TQoTarvoNetChannel*>(n)->Port(), 5000);
    EXPECT_EQ(static_cast<TQoTarvoNetChannel*>(n)->MonitorID(), 9);
    EXPECT_EQ(s->Description(), u"serial");

    // The ID setter keeps every channel within 1..16 and apart from its siblings.
    for (std::uint8_t refused : {0, 17, 1}) {
        // 0 and 17 lie outside 1..16 and 1 belongs to the UDP channel, so each is refused and the
        // ID stays 16.
        s->SetID(refused);
        EXPECT_EQ(s->ID(), 16) << int(refused);
    }
    s->SetID(5);
    EXPECT_EQ(s->ID(), 5);

    // A null channel and a channel owned by another controller are both ignored, leaving two
    // channels.
    ctl.RemoveChannel(nullptr);
    TQoTarvoController other;
    TQoTarvoChannel* foreign = other.AddChannel(3, std::uint8_t{1}, u"");
    ctl.RemoveChannel(foreign);
    EXPECT_EQ(ctl.ChannelCount(), 2);
    // The serial channel is found by its new ID 5, and removing it moves the UDP channel to index
    // 0.
    ctl.RemoveChannelByID(5);
    EXPECT_EQ(ctl.ChannelCount(), 1);
    EXPECT_EQ(ctl.GetChannelByIndex(0), n);
}

TEST(TarvoTree, DefaultsAndSetters) {
    // Fixing the clock lets the previous-status dates stamped at creation be compared exactly.
    FixedClock clock(45123.25);
    TQoTarvoController ctl;
    auto* ch = static_cast<TQoTarvoNetChannel*>(ctl.AddChannel(1, std::uint16_t{7000}, 3, u"n"));
    EXPECT_FALSE(ch->Active());
    EXPECT_FALSE(ch->BSConnected());
    EXPECT_EQ(ch->BSActivityTimeout(), 1);
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 30);
    EXPECT_EQ(ch->BSActivityCounter(), 0);
    EXPECT_EQ(ch->LastPacketID(), 0);
    // Zero is refused for both time-outs, so the defaults 1 and 30 stay; 0xFFFF is accepted below.
    ch->SetBSActivityTimeout(0);
    ch->SetObjectStatusValidTimeout(0);
    EXPECT_EQ(ch->BSActivityTimeout(), 1);
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 30);
    ch->SetBSActivityTimeout(0xFFFF);
    ch->SetObjectStatusValidTimeout(5);
    EXPECT_EQ(ch->BSActivityTimeout(), 0xFFFF);
    EXPECT_EQ(ch->ObjectStatusValidTimeout(), 5);
    ch->SetPort(7001);
    ch->SetMonitorID(4);
    EXPECT_EQ(ch->Port(), 7001);
    EXPECT_EQ(ch->MonitorID(), 4);

    TQoTarvoObject* o = ch->AddObject(12, u"o");
    ASSERT_NE(o, nullptr);
    // A duplicate object ID is refused, and the count stays 1.
    EXPECT_EQ(ch->AddObject(12, u"again"), nullptr);
    EXPECT_EQ(ch->ObjectCount(), 1);
    EXPECT_EQ(ch->GetObjectByID(12), o);
    EXPECT_EQ(ch->GetObjectByIndex(1), nullptr);
    EXPECT_FALSE(o->ExtMode());
    EXPECT_FALSE(o->RedirectSubObjectAlarms());
    EXPECT_EQ(o->PIMAMode(), 0);
    EXPECT_EQ(o->PIMAStationID(), 1792);
    EXPECT_EQ(o->ActivityTimeout(), 30);
    EXPECT_EQ(o->ActivityCounter(), 0);
    EXPECT_FALSE(o->Connected());
    EXPECT_FALSE(o->IsOnGuard());
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(o->PrevStatus().Status, 1);
    EXPECT_EQ(+o->PrevStatus().IsOnGuard, 0u);
    EXPECT_EQ(+o->PrevStatus().StatusDate, 45123.25);
    EXPECT_EQ(+o->PrevZelkStatusExt().StatusDate, 45123.25);
    EXPECT_EQ(o->ProtocolType(), 1);
    EXPECT_EQ(o->ReceiveLevel(), 0);
    EXPECT_EQ(o->PacketNum(), -1);
    EXPECT_EQ(+o->LastMsg().Code, -1);

    // A station outside 1792..2042 reads back 1792 rather than the value held before. After 2042
    // was accepted, setting 1791 still gives 1792.
    o->SetPIMAStationID(2043);
    EXPECT_EQ(o->PIMAStationID(), 1792);
    o->SetPIMAStationID(2042);
    EXPECT_EQ(o->PIMAStationID(), 2042);
    o->SetPIMAStationID(1791);
    EXPECT_EQ(o->PIMAStationID(), 1792);
    // A non-zero mode is stored as 1 instead of being refused.
    o->SetPIMAMode(7);
    EXPECT_EQ(o->PIMAMode(), 1);
    o->SetPIMAMode(0);
    EXPECT_EQ(o->PIMAMode(), 0);
    // The object time-out refuses zero, like the channel's time-outs.
    o->SetActivityTimeout(0);
    EXPECT_EQ(o->ActivityTimeout(), 30);
    o->SetActivityTimeout(0xFFFF);
    EXPECT_EQ(o->ActivityTimeout(), 0xFFFF);

    // Sub-object IDs 0 and 255 are both accepted, and a duplicate ID is refused.
    TQoTarvoSubObject* sub = o->AddSubObject(0, u"zero");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(o->AddSubObject(0, u""), nullptr);
    EXPECT_NE(o->AddSubObject(255, u""), nullptr);
    EXPECT_EQ(o->SubObjectCount(), 2);
    // Sub-object indexes follow the order of adding.
    EXPECT_EQ(o->GetSubObjectByID(255), o->GetSubObjectByIndex(1));
    EXPECT_EQ(+sub->PrevStatus().StatusDate, 45123.25);
    // Null is ignored; removing ID 0 leaves sub-object 255.
    o->RemoveSubObject(nullptr);
    o->RemoveSubObjectByID(0);
    EXPECT_EQ(o->SubObjectCount(), 1);
    ch->RemoveObject(o);
    EXPECT_EQ(ch->ObjectCount(), 0);
}

TEST(TarvoTree, UIDsFollowTheChannelAndObjectNumbers) {
    TQoTarvoController ctl;
    // An object with no channel, and a sub-object with no object or whose object has no channel,
    // has UID 0.
    TQoTarvoObject loose(nullptr, 300, u"");
    TQoTarvoSubObject looseSub(nullptr, 7, u"");
    EXPECT_EQ(loose.UID(), 0u);
    EXPECT_EQ(looseSub.UID(), 0u);
    EXPECT_EQ(TQoTarvoSubObject(&loose, 7, u"").UID(), 0u);  // object without a channel

    struct Row {
        std::uint8_t Channel;
        std::uint16_t Object;
        std::uint8_t Sub;
        std::uint32_t Uid;
    };
    // Traced for channel 2, object 300, sub 7: the top byte is 0x20 with the channel minus one in
    // its low four bits (0x21), then the object in two bytes (0x012C), then the sub-object ID
    // (0x07). An object's own UID ends in 00.
    const Row rows[] = {
        {2, 300, 7, 0x21012C07}, {2, 300, 0, 0x21012C00}, {1, 0xFFFF, 255, 0x20FFFFFF},
        {16, 1, 1, 0x2F000101},  {1, 0, 0, 0x20000000},
    };
    for (const auto& r : rows) {
        TQoTarvoChannel* ch = ctl.GetChannelByID(r.Channel);
        // Channels and objects are reused across rows, so object 300 on channel 2 yields both its
        // own UID and that of sub 7.
        if (ch == nullptr) ch = ctl.AddChannel(r.Channel, std::uint8_t{1}, u"");
        TQoTarvoObject* o = ch->GetObjectByID(r.Object);
        if (o == nullptr) o = ch->AddObject(r.Object, u"");
        const std::uint32_t uid = r.Sub == 0 ? o->UID() : o->AddSubObject(r.Sub, u"")->UID();
        EXPECT_EQ(uid, r.Uid) << int(r.Channel) << "/" << r.Object << "/" << int(r.Sub);
    }
    // Channel 17 would share channel 1's UIDs: the setter never gives it.
    EXPECT_EQ(ZelkTarvoUID(17, 5), ZelkTarvoUID(1, 5));
}

// ---- status getters ----------------------------------------------------------

TEST(TarvoTree, StatusGettersFollowExtModeAndRedirection) {
    // Sub-objects 1 and 3 get loop masks selecting the low and high four bits of byte 0, and b
    // also the top bit of byte 7.
    Fixture f;
    TQoTarvoObject* o = f.Obj;
    TQoTarvoSubObject* a = o->AddSubObject(1, u"a");
    TQoTarvoSubObject* b = o->AddSubObject(3, u"b");
    a->SetLoopMask({0x0F, 0, 0, 0, 0, 0, 0, 0});
    b->SetLoopMask({0xF0, 0, 0, 0, 0, 0, 0, 0x80});
    // The stored extended status is written directly, and the getters derive every view from it.
    TRxTestAccess::FZelkStatusExt(*o).DevStatus = 0x05;
    TRxTestAccess::FZelkStatusExt(*o).ZoneOnGuardMask = {0x05, 0, 0, 0, 0, 0, 0, 0};  // partitions 1 and 3
    TRxTestAccess::FZelkStatusExt(*o).LoopOnGuardMask = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask = {0x11, 0, 0, 0, 0, 0, 0, 0x80};
    TRxTestAccess::FZelkStatusExt(*o).LoopFailureMask = {0x22, 0, 0, 0, 0, 0, 0, 0};

    // Offline: everything zero whatever is stored.
    EXPECT_EQ(o->ZelkStatusExt().DevStatus, 0);
    EXPECT_EQ(o->ZelkStatusExt().LoopAlarmMask, TQoObjectLoopMask{});
    EXPECT_EQ(a->ZelkStatusExt().DevStatus, 0);

    TRxTestAccess::FConnected(*o) = true;
    TRxTestAccess::FStatus(*o) = 3;
    // In plain mode the object's loop on-guard mask reads zero although 0xFF is stored; the other
    // masks pass through unchanged.
    TZelkStatusExt plain = o->ZelkStatusExt();
    EXPECT_EQ(plain.DevStatus, 0x05);
    EXPECT_EQ(plain.ZoneOnGuardMask, TRxTestAccess::FZelkStatusExt(*o).ZoneOnGuardMask);
    EXPECT_EQ(plain.LoopOnGuardMask, TQoObjectLoopMask{});
    EXPECT_EQ(plain.LoopAlarmMask, TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask);
    EXPECT_EQ(plain.LoopFailureMask, TRxTestAccess::FZelkStatusExt(*o).LoopFailureMask);

    // A sub-object ANDs the object's loop masks with its own loop mask and keeps only its own zone
    // bit. For a (ID 1, mask 0x0F): zone 0x05 & 0x01 = 0x01, alarm 0x11 & 0x0F = 0x01, failure
    // 0x22 & 0x0F = 0x02.
    const TZelkStatusExt sa = a->ZelkStatusExt();
    EXPECT_EQ(sa.DevStatus, 0x05);
    EXPECT_EQ(sa.ZoneOnGuardMask, (TQoObjectLoopMask{0x01, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sa.LoopAlarmMask, (TQoObjectLoopMask{0x01, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sa.LoopFailureMask, (TQoObjectLoopMask{0x02, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sa.LoopOnGuardMask, TQoObjectLoopMask{});
    // For b (ID 3, mask 0xF0 with 0x80 in byte 7): zone bit 0x04, alarm 0x10 plus 0x80 in byte 7,
    // and failure 0x20.
    const TZelkStatusExt sb = b->ZelkStatusExt();
    EXPECT_EQ(sb.ZoneOnGuardMask, (TQoObjectLoopMask{0x04, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sb.LoopAlarmMask, (TQoObjectLoopMask{0x10, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(sb.LoopFailureMask, (TQoObjectLoopMask{0x20, 0, 0, 0, 0, 0, 0, 0}));

    // A sub-object in alarm: the object reports alarm only in ext mode with redirection.
    TRxTestAccess::FStatus(*b) = 5;
    EXPECT_EQ(o->Status(), 3);
    o->SetExtMode(true);
    // Switching ext mode on while online re-reports the sub-objects, so b's alarm status is set
    // again afterwards.
    TRxTestAccess::FStatus(*b) = 5;
    EXPECT_EQ(o->Status(), 3);
    // Ext mode without redirection blanks the object's own loop alarm and zone masks, while
    // DevStatus stays.
    TZelkStatusExt ext = o->ZelkStatusExt();
    EXPECT_EQ(ext.DevStatus, 0x05);
    EXPECT_EQ(ext.LoopAlarmMask, TQoObjectLoopMask{});
    EXPECT_EQ(ext.ZoneOnGuardMask, TQoObjectLoopMask{});
    o->SetRedirectSubObjectAlarms(true);
    // With redirection the object takes the sub-object's status 5 and gets its loop alarm mask
    // back, while its zone and failure masks stay zero.
    EXPECT_EQ(o->Status(), 5);
    ext = o->ZelkStatusExt();
    EXPECT_EQ(ext.DevStatus, 0x05);
    EXPECT_EQ(ext.LoopAlarmMask, TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask);
    EXPECT_EQ(ext.ZoneOnGuardMask, TQoObjectLoopMask{});
    EXPECT_EQ(ext.LoopFailureMask, TQoObjectLoopMask{});

    // A sub-object numbered outside 1..64 carries no zone bit.
    TRxTestAccess::FZelkStatusExt(*o).ZoneOnGuardMask.fill(0xFF);
    EXPECT_EQ(o->AddSubObject(65, u"")->ZelkStatusExt().ZoneOnGuardMask, TQoObjectLoopMask{});
    EXPECT_EQ(o->AddSubObject(64, u"")->ZelkStatusExt().ZoneOnGuardMask,
              (TQoObjectLoopMask{0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// ---- rules with events ---------------------------------------------------------

// One row: a setup, an action and what the host hears and sees after it.
struct RuleRow {
    // Setup and Check may be null. Events is the exact list the sink must record during Act.
    const char* Name;
    std::function<void(Fixture&)> Setup;
    std::function<void(Fixture&)> Act;
    std::vector<std::string> Events;
    std::function<void(Fixture&)> Check;
};

// Each row runs on a fresh fixture: channel 2 active and object 300 offline. Setup events are
// discarded before Act, so only Act's events are compared.
TEST(TarvoTree, ExtModeRedirectAndSubObjectRules) {
    // UIDs: object 300 on channel 2 is 21012C00; its sub-objects 21012C01 and 21012C02.
    const RuleRow rows[] = {
        {"sub-object added offline",
         nullptr,
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         {},
         [](Fixture& f) { EXPECT_EQ(f.Obj->GetSubObjectByID(1)->Status(), 1); }},
        {"sub-object added online, plain",
         [](Fixture& f) { Connect(f.Ch, f.Obj); },
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         {},
         [](Fixture& f) { EXPECT_EQ(f.Obj->GetSubObjectByID(1)->Status(), 3); }},
        {"sub-object added online in ext mode",
         [](Fixture& f) {
             Connect(f.Ch, f.Obj);
             f.Obj->SetExtMode(true);
         },
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         {"ZC 21012C01 3 0 obj300"},
         [](Fixture& f) {
             // An online object in ext mode reports a newly added sub-object connected, with
             // status 3 and no guard.
             EXPECT_EQ(f.Obj->GetSubObjectByID(1)->Status(), 3);
             EXPECT_FALSE(f.Obj->GetSubObjectByID(1)->IsOnGuard());
         }},
        {"ext mode on, offline object",
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {},
         [](Fixture& f) {
             EXPECT_TRUE(f.Obj->ExtMode());
             EXPECT_EQ(f.Obj->GetSubObjectByID(1)->Status(), 1);
         }},
        {"ext mode on, online, fresh and expired previous status",
         [](Fixture& f) {
             Connect(f.Ch, f.Obj);
             // Sub 1's stored status is fresh, while sub 2's is 31 minutes old, past the default
             // validity of 30. Ext mode therefore reports sub 1 with its stored 2 and guard, sub 2
             // with 3, and restamps both dates to now.
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(1, u"")) = {2, 0xFFFFFFFF, f.Clock.Now()};
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(2, u"")) = {2, 0xFFFFFFFF, f.Clock.Now() - 31.0 / 1440};
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {"ZC 21012C01 2 1 obj300", "ZC 21012C02 3 0 obj300"},
         [](Fixture& f) {
             const TQoTarvoSubObject* b = f.Obj->GetSubObjectByID(2);
             EXPECT_EQ(b->PrevStatus().Status, 3);
             EXPECT_EQ(+b->PrevStatus().IsOnGuard, 0u);
             EXPECT_EQ(+b->PrevStatus().StatusDate, f.Clock.Now());
             EXPECT_EQ(+f.Obj->GetSubObjectByID(1)->PrevStatus().StatusDate, f.Clock.Now());
         }},
        {"ext mode on: a stored offline status counts as expired",
         [](Fixture& f) {
             // Validity 0xFFFF counts as forever, yet a stored status of 1 is still treated as
             // expired and replaced by 3.
             f.Ch->SetObjectStatusValidTimeout(0xFFFF);
             Connect(f.Ch, f.Obj);
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(1, u"")) = {1, 0xFFFFFFFF, f.Clock.Now()};
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {"ZC 21012C01 3 0 obj300"},
         nullptr},
        {"ext mode on: forever keeps an old status",
         [](Fixture& f) {
             f.Ch->SetObjectStatusValidTimeout(0xFFFF);
             Connect(f.Ch, f.Obj);
             // The stored date is 400 days back, and with forever validity status 5 is restored.
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(1, u"")) = {5, 0, f.Clock.Now() - 400};
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {"ZC 21012C01 5 0 obj300"},
         nullptr},
        {"ext mode on with redirection reports the object",
         [](Fixture& f) {
             // Redirection is set while offline. When ext mode comes on, the object's status is
             // reported after its sub-object's.
             f.Obj->SetRedirectSubObjectAlarms(true);
             Connect(f.Ch, f.Obj);
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(1, u"")) = {5, 0, f.Clock.Now()};
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {"ZC 21012C01 5 0 obj300", "ZS 21012C00 5 0 obj300"},
         nullptr},
        {"ext mode off",
         [](Fixture& f) {
             // Turning ext mode off reports each sub-object disconnected, and their statuses fall
             // back to 1.
             f.Obj->AddSubObject(1, u"");
             f.Obj->AddSubObject(2, u"");
             Connect(f.Ch, f.Obj);
             f.Obj->SetExtMode(true);
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(false); },
         {"ZD 21012C01 obj300", "ZD 21012C02 obj300"},
         [](Fixture& f) { EXPECT_EQ(f.Obj->GetSubObjectByID(2)->Status(), 1); }},
        {"ext mode on an inactive channel: no events",
         [](Fixture& f) {
             f.Obj->AddSubObject(1, u"");
             // A switch-off takes every object offline; this one is
             // connected afterwards, as a parse by the host would.
             f.Ch->SetActive(false);
             Connect(f.Ch, f.Obj);
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->SetExtMode(true); },
         {},
         [](Fixture& f) { EXPECT_EQ(f.Obj->GetSubObjectByID(1)->Status(), 3); }},
        {"ext mode set again: nothing",
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         [](Fixture& f) { f.Obj->SetExtMode(false); },
         {},
         nullptr},
        {"redirect fires the object's status whatever its connection",
         nullptr,
         [](Fixture& f) { f.Obj->SetRedirectSubObjectAlarms(true); },
         {"ZS 21012C00 1 0 obj300"},
         [](Fixture& f) { EXPECT_TRUE(f.Obj->RedirectSubObjectAlarms()); }},
        {"sub-object removed online in ext mode with redirection",
         [](Fixture& f) {
             // Removing a redirected sub-object in ext mode reports it disconnected and then
             // re-reports the object. Afterwards the object reads 3, taken from sub-object 2.
             Connect(f.Ch, f.Obj);
             TRxTestAccess::FPrevStatus(*f.Obj->AddSubObject(1, u"")) = {5, 0, f.Clock.Now()};
             f.Obj->AddSubObject(2, u"");
             f.Obj->SetExtMode(true);
             f.Obj->SetRedirectSubObjectAlarms(true);
             f.Sink.Take();
         },
         [](Fixture& f) { f.Obj->RemoveSubObjectByID(1); },
         {"ZD 21012C01 obj300", "ZS 21012C00 5 0 obj300"},
         [](Fixture& f) {
             EXPECT_EQ(f.Obj->SubObjectCount(), 1);
             EXPECT_EQ(f.Obj->Status(), 3);
         }},
        {"sub-object removed offline",
         [](Fixture& f) { f.Obj->AddSubObject(1, u""); },
         [](Fixture& f) { f.Obj->RemoveSubObjectByID(1); },
         {},
         [](Fixture& f) { EXPECT_EQ(f.Obj->SubObjectCount(), 0); }},
        {"connected object removed",
         [](Fixture& f) {
             // Removing a connected object reports OD for the object, then ZD for its own UID and
             // for each sub-object's.
             f.Obj->AddSubObject(1, u"");
             Connect(f.Ch, f.Obj);
             f.Obj->SetExtMode(true);
             f.Sink.Take();
         },
         [](Fixture& f) { f.Ch->RemoveObjectByID(300); },
         {"OD 2 300 ch2", "ZD 21012C00 ch2", "ZD 21012C01 ch2"},
         [](Fixture& f) { EXPECT_EQ(f.Ch->ObjectCount(), 0); }},
        {"offline object removed",
         nullptr,
         [](Fixture& f) { f.Ch->RemoveObjectByID(300); },
         {},
         [](Fixture& f) { EXPECT_EQ(f.Ch->ObjectCount(), 0); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        Fixture f;
        if (r.Setup) r.Setup(f);
        f.Sink.Take();
        r.Act(f);
        EXPECT_EQ(f.Sink.Take(), r.Events);
        if (r.Check) r.Check(f);
    }
}

// A sub-object removed while its object is online in ext mode is reported
// offline once, whatever the handler of that report does: switch the
// channel off, remove the channel or remove the object (each of which
// reports every online object's sub-objects offline).
TEST(TarvoTree, ARemovedSubObjectIsReportedOfflineOnceWhateverItsReportsHandlerDoes) {
    // Each act, run from inside the ZD handler, itself reports the object's sub-objects offline.
    const std::pair<const char*, std::function<void(Fixture&)>> acts[] = {
        {"the channel switched off", [](Fixture& f) { f.Ch->SetActive(false); }},
        {"the channel removed", [](Fixture& f) { f.Ctl.RemoveChannel(f.Ch); }},
        {"the object removed", [](Fixture& f) { f.Ch->RemoveObjectByID(300); }},
    };
    for (const auto& entry : acts) {
        SCOPED_TRACE(entry.first);
        const auto& act = entry.second;
        Fixture f;
        f.Obj->AddSubObject(1, u"");
        f.Obj->SetExtMode(true);
        Connect(f.Ch, f.Obj);
        bool acted = false;
        // The handler records ZD in its own format. std::exchange lets the act run on the first
        // report of sub 1 only, so a re-entered report is recorded without acting again.
        f.Ctl.OnZelkObjectDisconnected = [&](TQoObject*, std::uint32_t uid) {
            f.Sink.Add("ZD " + Hex32(uid));
            if (uid == 0x21012C01 && !std::exchange(acted, true)) act(f);
        };
        f.Sink.Take();
        f.Obj->RemoveSubObjectByID(1);
        const std::vector<std::string> events = f.Sink.Take();
        EXPECT_TRUE(acted);
        // Sub 1 must appear exactly once, even though the act's own sweep over the sub-objects
        // runs while its removal is still in progress.
        EXPECT_EQ(std::count(events.begin(), events.end(), "ZD 21012C01"), 1) << ::testing::PrintToString(events);
    }
}

TEST(TarvoTree, ObjectsWithoutOwnersTakeValuesAndFireNothing) {
    RecordingSink sink;
    TQoTarvoObject loose(nullptr, 5, u"");
    loose.AddSubObject(1, u"");
    loose.SetExtMode(true);
    EXPECT_FALSE(loose.ExtMode());  // no channel: not even the flag
    loose.SetRedirectSubObjectAlarms(true);
    EXPECT_TRUE(loose.RedirectSubObjectAlarms());

    // A channel without a controller: the flag changes, nothing fires.
    TQoTarvoSerialChannel orphan(nullptr, 1, 1, u"");
    TQoTarvoObject* o = orphan.AddObject(5, u"");
    o->SetExtMode(true);
    EXPECT_FALSE(o->ExtMode());
    TRxTestAccess::FConnected(*o) = true;
    TRxTestAccess::DoObjectConnected(orphan, 5);  // no owner: nothing
    EXPECT_EQ(o->Status(), 1);
    // Removal works on a channel that has no controller.
    orphan.RemoveObjectByID(5);
    EXPECT_EQ(orphan.ObjectCount(), 0);
}

// ---- connection transitions shared by the families ---------------------------

TEST(TarvoTree, TransitionsRestoreOrResetTheStoredStatus) {
    // Ext mode is on before the first connection, and sub-object 1 already exists.
    Fixture f;
    TQoTarvoObject* o = f.Obj;
    TQoTarvoSubObject* a = o->AddSubObject(1, u"");
    o->SetExtMode(true);
    f.Sink.Take();

    // A fresh armed status with masks comes back.
    TRxTestAccess::FPrevStatus(*o) = {2, 0xFFFFFFFF, f.Clock.Now() - 10.0 / 1440};
    TRxTestAccess::FPrevZelkStatusExt(*o).Status.LoopAlarmMask[0] = 0x01;
    TRxTestAccess::FPrevZelkStatusExt(*o).StatusDate = f.Clock.Now() - 10.0 / 1440;
    TRxTestAccess::FPrevStatus(*a) = {5, 0, f.Clock.Now() - 10.0 / 1440};
    Connect(f.Ch, o);
    // Connection reports OC, then ZC for the object and for sub-object 1 with their stored
    // statuses, and restamps both dates to now.
    EXPECT_EQ(f.Sink.Take(), (std::vector<std::string>{"OC 2 300 ch2", "ZC 21012C00 2 1 ch2", "ZC 21012C01 5 0 ch2"}));
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask[0], 0x01);
    EXPECT_EQ(+o->PrevStatus().StatusDate, f.Clock.Now());
    EXPECT_EQ(+a->PrevStatus().StatusDate, f.Clock.Now());

    // The flag is cleared first, mirroring Connect, which sets it first.
    TRxTestAccess::FConnected(*o) = false;
    TRxTestAccess::DoObjectResponseTimeout(*f.Ch, 300);
    EXPECT_EQ(f.Sink.Take(),
              (std::vector<std::string>{"OT 2 300 ch2", "ZM 21012C00 253 1 0 ch2", "ZM 21012C01 253 1 0 ch2"}));
    // After the time-out the status falls back to 1 and the live masks are cleared, while the
    // stored masks stay.
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask[0], 0);
    EXPECT_EQ(o->PrevZelkStatusExt().Status.LoopAlarmMask[0], 0x01);  // kept for the next connection

    // 40 minutes later the stored status has expired.
    f.Clock.AddMinutes(40);
    // The stored statuses were stamped at the last connection, 40 minutes back and past the
    // 30-minute validity. Both report 3 with no guard, and the stored masks are reset.
    Connect(f.Ch, o);
    EXPECT_EQ(f.Sink.Take(), (std::vector<std::string>{"OC 2 300 ch2", "ZC 21012C00 3 0 ch2", "ZC 21012C01 3 0 ch2"}));
    EXPECT_EQ(o->PrevZelkStatusExt().Status.LoopAlarmMask[0], 0);
    EXPECT_EQ(a->PrevStatus().Status, 3);

    // Disconnection reports OD and then ZD for each UID, and sets the sub-object back to 1.
    TRxTestAccess::DoObjectDisconnected(*f.Ch, 300);
    EXPECT_EQ(f.Sink.Take(), (std::vector<std::string>{"OD 2 300 ch2", "ZD 21012C00 ch2", "ZD 21012C01 ch2"}));
    EXPECT_EQ(a->Status(), 1);
}

TEST(TarvoTree, ExpiryCountsWholeMinutes) {
    // Dates are counted in days, so ages in minutes are divided by 1440.
    const double now = 46000.5;
    struct Row {
        std::uint8_t Status;
        double AgeMinutes;
        std::uint16_t Valid;
        bool Forever;
        bool Expired;
    };
    // Only whole minutes count: 30.9 minutes is within 30 and 31 is past it. Validity 0xFFFF keeps
    // a status 100000 minutes old only with Forever set. Statuses 0 and 1 expire even at age 0. A
    // future date counts by its distance too: 5 minutes ahead is valid, 31 ahead expired.
    const Row rows[] = {
        {2, 30, 30, true, false},         {2, 30.9, 30, true, false},       {2, 31, 30, true, true},
        {3, 100000, 0xFFFF, true, false}, {3, 100000, 0xFFFF, false, true}, {1, 0, 30, true, true},
        {0, 0, 0xFFFF, true, true},       {5, -5, 30, true, false},         {4, -31, 30, true, true},
    };
    for (const auto& r : rows) {
        TQoTarvoPrevObjectStatus p{r.Status, 0, now - r.AgeMinutes / 1440.0};
        EXPECT_EQ(RxStatusExpired(p, r.Valid, r.Forever, now), r.Expired)
            << int(r.Status) << " " << r.AgeMinutes << " " << r.Valid;
    }
}

// ---- streams -------------------------------------------------------------------

namespace {

// A day count used for every stored date in the golden stream.
constexpr double kNow = 46000.5;

// The parts of the small tree that the corrupt rows change.
struct TreeParams {
    // The defaults match BuildSmallTree, so GoldenTree() with no changes equals the saved small
    // tree.
    std::uint8_t SerialID = 1;
    std::uint8_t NetID = 2;
    std::uint16_t NetBSTimeout = 3;
    std::uint16_t NetValid = 60;
    std::uint8_t PIMAMode = 1;
    std::uint16_t PIMAStation = 1800;
    std::uint16_t ActivityTimeout = 45;
    std::string ObjectClass = "TQoTarvoObject";
    std::string SubClass = "TQoTarvoSubObject";
    std::string NetClass = "TQoTarvoNetChannel";
};

// Hand-assembled: a serial channel (ID 1, COM3, tag 0x11) holding object 300
// in ext mode with redirection, PIMA mode 1 at station 1800, time-out 45,
// with sub-objects 7 (loops 1 and 2) and 9; a UDP channel (ID 2, port 5000,
// monitor 7, base-station time-out 3, validity 60 minutes).
std::vector<std::uint8_t> GoldenTree(const TreeParams& p = {}) {
    // A sub-object writes its class name, tag 0 and child count 0, then its ID and description. An
    // 8-byte loop mask follows (the given first byte, then seven zeros), and last its previous
    // status: status 1, guard 0 and the date.
    auto sub = [&](std::uint8_t id, const std::u16string& desc, std::uint8_t loops) {
        Bytes b;
        b.Name(p.SubClass).U32(0).U32(0).U8(id).Text16(desc).U8(loops).Fill(7);
        b.U8(1).U32(0).Double(kNow);
        return b.B;
    };
    Bytes object;
    // Children come before an item's own fields: the object's two sub-objects are written ahead of
    // its ID.
    object.Name(p.ObjectClass).U32(0).U32(2).Raw(sub(7, u"A", 0x03)).Raw(sub(9, u"", 0));
    // ExtMode and redirection are both written as 0xFFFFFFFF for true.
    object.U16(300).Text16(u"O").U32(0xFFFFFFFF).U32(0xFFFFFFFF).U8(p.PIMAMode).U16(p.PIMAStation);
    // After the time-out come the object's previous status (1, 0 and the date), then 33 zero bytes
    // and a date for its previous extended status.
    object.U16(p.ActivityTimeout).U8(1).U32(0).Double(kNow).Fill(33).Double(kNow);
    Bytes tree;
    // The controller writes only its tag and its channel count of 2, with no fields of its own.
    tree.U32(0).U32(2);
    tree.Name("TQoTarvoSerialChannel").U32(0x11).U32(1).Raw(object.B);
    // The serial channel's fields follow its object: ID, description, base-station time-out 1 and
    // validity 30 at their defaults, then COM port 3 in one byte.
    tree.U8(p.SerialID).Text16(u"S").U16(1).U16(30).U8(3);
    // The UDP channel has no children. Its fields are the ID, description, the two time-outs, a
    // two-byte port and a one-byte monitor ID.
    tree.Name(p.NetClass).U32(0).U32(0).U8(p.NetID).Text16(u"N").U16(p.NetBSTimeout).U16(p.NetValid);
    tree.U16(5000).U8(7);
    return tree.B;
}

void BuildSmallTree(TQoTarvoController& ctl) {
    TQoTarvoChannel* s = ctl.AddChannel(1, std::uint8_t{3}, u"S");
    s->SetTag(0x11);
    TQoTarvoObject* o = s->AddObject(300, u"O");
    o->SetExtMode(true);
    o->SetRedirectSubObjectAlarms(true);
    o->SetPIMAMode(1);
    o->SetPIMAStationID(1800);
    o->SetActivityTimeout(45);
    o->AddSubObject(7, u"A")->SetLoopMask({0x03, 0, 0, 0, 0, 0, 0, 0});
    o->AddSubObject(9, u"");
    TQoTarvoChannel* n = ctl.AddChannel(2, std::uint16_t{5000}, 7, u"N");
    n->SetBSActivityTimeout(3);
    n->SetObjectStatusValidTimeout(60);
}

// Saves everything under the given root into memory and returns the bytes.
std::vector<std::uint8_t> Save(TQoObject& root) {
    TQoMemoryStream out;
    root.SaveToStream(out);
    return out.Bytes();
}

}  // namespace

TEST(TarvoTreeStream, SmallTreeHasTheGoldenBytesAndRoundTrips) {
    // The classes must be registered before loading so that the class names in the stream can be
    // created.
    RegisterQoClasses();
    FixedClock clock(kNow);
    TQoTarvoController ctl;
    BuildSmallTree(ctl);
    const std::vector<std::uint8_t> golden = GoldenTree();
    ASSERT_EQ(Save(ctl), golden);

    // Loading five minutes later must still give kNow dates, because stored dates come from the
    // stream and not from the clock.
    clock.AddMinutes(5);
    TQoTarvoController loaded;
    TQoMemoryStream in(golden);
    loaded.LoadFromStream(in);
    // The load must consume the stream exactly.
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(Save(loaded), golden);

    ASSERT_EQ(loaded.ChannelCount(), 2);
    auto* s = dynamic_cast<TQoTarvoSerialChannel*>(loaded.GetChannelByIndex(0));
    auto* n = dynamic_cast<TQoTarvoNetChannel*>(loaded.GetChannelByIndex(1));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(s->Tag(), 0x11u);
    EXPECT_EQ(s->Port(), 3);
    EXPECT_EQ(n->Port(), 5000);
    EXPECT_EQ(n->MonitorID(), 7);
    EXPECT_EQ(n->BSActivityTimeout(), 3);
    EXPECT_EQ(n->ObjectStatusValidTimeout(), 60);
    // Connection state and packet data are not streamed, so they load at their defaults.
    EXPECT_FALSE(n->BSConnected());
    TQoTarvoObject* o = s->GetObjectByID(300);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->Connected());
    EXPECT_EQ(o->Status(), 1);
    EXPECT_EQ(o->PacketNum(), -1);
    EXPECT_EQ(+o->LastMsg().Code, -1);
    EXPECT_TRUE(o->ExtMode());
    EXPECT_EQ(o->PIMAStationID(), 1800);
    EXPECT_EQ(+o->PrevStatus().StatusDate, kNow);
    ASSERT_EQ(o->SubObjectCount(), 2);
    EXPECT_EQ(o->GetSubObjectByIndex(0)->LoopMask()[0], 0x03);
    EXPECT_EQ(o->GetSubObjectByIndex(1)->Status(), 1);
}

TEST(TarvoTreeStream, AnyNonZeroBooleanLoadsAsTrue) {
    RegisterQoClasses();
    std::vector<std::uint8_t> bytes = GoldenTree();
    // The object's ExtMode flag follows its ID and description.
    const std::vector<std::uint8_t> marker = Bytes().U16(300).Text16(u"O").U32(0xFFFFFFFF).B;
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    // The marker ends with the ExtMode field, which starts 6 bytes into it. Its four bytes are
    // replaced by 1 followed by three zeros.
    const std::size_t flag = static_cast<std::size_t>(at - bytes.begin()) + 6;
    bytes[flag] = 0x01;
    bytes[flag + 1] = bytes[flag + 2] = bytes[flag + 3] = 0;
    TQoTarvoController ctl;
    TQoMemoryStream in(bytes);
    ctl.LoadFromStream(in);
    EXPECT_TRUE(ctl.GetChannelByID(1)->GetObjectByID(300)->ExtMode());
    EXPECT_EQ(Save(ctl), GoldenTree());  // written back as 0xFFFFFFFF
}

TEST(TarvoTreeStream, CorruptStreamsFailWithTheLoadText) {
    RegisterQoClasses();
    struct Row {
        const char* Name;
        std::function<void(TreeParams&)> Change;
        const char* Text;
    };
    // Values the setters refuse are refused on load as well, and a class in the wrong place fails
    // with the load text. Only the unregistered class has a message of its own.
    const Row rows[] = {
        {"base-station time-out 0", [](TreeParams& p) { p.NetBSTimeout = 0; }, kQoLoadError},
        {"validity time-out 0", [](TreeParams& p) { p.NetValid = 0; }, kQoLoadError},
        {"object time-out 0", [](TreeParams& p) { p.ActivityTimeout = 0; }, kQoLoadError},
        {"PIMA mode 2", [](TreeParams& p) { p.PIMAMode = 2; }, kQoLoadError},
        {"PIMA station 1791", [](TreeParams& p) { p.PIMAStation = 1791; }, kQoLoadError},
        {"PIMA station 2043", [](TreeParams& p) { p.PIMAStation = 2043; }, kQoLoadError},
        {"a sub-object directly under a channel", [](TreeParams& p) { p.ObjectClass = "TQoTarvoSubObject"; },
         kQoLoadError},
        {"an object under an object", [](TreeParams& p) { p.SubClass = "TQoTarvoObject"; }, kQoLoadError},
        {"an object directly under the controller", [](TreeParams& p) { p.NetClass = "TQoTarvoObject"; }, kQoLoadError},
        {"a core channel under the controller", [](TreeParams& p) { p.NetClass = "TQoSerialChannel"; }, kQoLoadError},
        {"a class nobody registered", [](TreeParams& p) { p.NetClass = "TQoNoSuchChannel"; },
         "Class \"TQoNoSuchChannel\" is not registered"},
    };
    for (const auto& r : rows) {
        TreeParams p;
        r.Change(p);
        TQoTarvoController ctl;
        TQoMemoryStream in(GoldenTree(p));
        try {
            ctl.LoadFromStream(in);
            ADD_FAILURE() << r.Name << ": loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), r.Text) << r.Name;
        }
    }

    // Every cut inside a channel fails with the load text; nothing leaks.
    const std::vector<std::uint8_t> golden = GoldenTree();
    // Cuts in the class names that the controller's own block reads leave
    // with the stream's error; the controller streams no fields of its own.
    auto nameRange = [&](const std::string& cls) {
        // Finds the byte range of a class name as it is written in the golden stream.
        const std::vector<std::uint8_t> name = Bytes().Name(cls).B;
        const auto at = std::search(golden.begin(), golden.end(), name.begin(), name.end());
        const auto from = static_cast<std::size_t>(at - golden.begin());
        return std::make_pair(from, from + name.size());
    };
    const auto serialName = nameRange("TQoTarvoSerialChannel");
    const auto netName = nameRange("TQoTarvoNetChannel");
    // The controller itself reads the serial channel's name and the UDP channel's name, so cuts
    // falling in those ranges interrupt its reads.
    auto inControllerBlock = [&](std::size_t cut) {
        return cut <= serialName.second || (cut >= netName.first && cut <= netName.second);
    };
    for (std::size_t cut = 0; cut < golden.size(); ++cut) {
        TQoTarvoController ctl;
        // Every proper prefix is loaded, from empty up to one byte short.
        TQoMemoryStream in(std::vector<std::uint8_t>(golden.begin(), golden.begin() + static_cast<long>(cut)));
        try {
            ctl.LoadFromStream(in);
            ADD_FAILURE() << "cut at " << cut << " loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), kQoLoadError) << cut;
            // A load-text error at a controller-block cut is accepted only right at the end of a
            // name, where the channel's own read begins.
            EXPECT_FALSE(inControllerBlock(cut) && cut != serialName.second && cut != netName.second) << cut;
        } catch (const EQoStreamError&) {
            // A stream error may come only from cuts inside the controller's own reads.
            EXPECT_TRUE(inControllerBlock(cut)) << cut;
        }
    }
}

TEST(TarvoTree, ChangeChannelTypeKeepsTheObjectsAndSettings) {
    RegisterQoClasses();
    FixedClock clock(kNow);
    TestController ctl;
    BuildSmallTree(ctl);
    TQoTarvoChannel* s = ctl.GetChannelByID(1);
    s->SetBSActivityTimeout(9);
    s->SetObjectStatusValidTimeout(120);
    TQoMemoryStream before;
    // The channel's children are saved so they can be compared after the change of kind.
    s->SaveChildItemsToStream(before);

    // Serial to UDP: same ID, description, tag, time-outs and objects, at the end.
    TQoTarvoChannel* n = ctl.ChangeChannelType(1, std::uint16_t{6000}, 4);
    ASSERT_NE(n, nullptr);
    auto* net = dynamic_cast<TQoTarvoNetChannel*>(n);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(ctl.ChannelCount(), 2);
    EXPECT_EQ(ctl.GetChannelByIndex(1), n);
    EXPECT_EQ(n->ID(), 1);
    EXPECT_EQ(n->Description(), u"S");
    EXPECT_EQ(n->Tag(), 0x11u);
    EXPECT_EQ(n->BSActivityTimeout(), 9);
    EXPECT_EQ(n->ObjectStatusValidTimeout(), 120);
    EXPECT_EQ(net->Port(), 6000);
    EXPECT_EQ(net->MonitorID(), 4);
    TQoMemoryStream after;
    n->SaveChildItemsToStream(after);
    EXPECT_EQ(after.Bytes(), before.Bytes());
    // The UID follows the channel ID, so channel 1 gives 0x20 in the top byte.
    EXPECT_EQ(n->GetObjectByID(300)->GetSubObjectByID(7)->UID(), 0x20012C07u);

    // Already UDP: the settings change in place.
    EXPECT_EQ(ctl.ChangeChannelType(1, std::uint16_t{6001}, 5), n);
    EXPECT_EQ(net->Port(), 6001);
    EXPECT_EQ(net->MonitorID(), 5);

    // And back to serial.
    TQoTarvoChannel* back = ctl.ChangeChannelType(1, std::uint8_t{8});
    ASSERT_NE(dynamic_cast<TQoTarvoSerialChannel*>(back), nullptr);
    EXPECT_EQ(static_cast<TQoTarvoSerialChannel*>(back)->Port(), 8);
    EXPECT_EQ(back->ObjectCount(), 1);
    EXPECT_EQ(ctl.GetChannelByIndex(1), back);
    EXPECT_EQ(ctl.ChangeChannelType(1, std::uint8_t{9}), back);
    EXPECT_EQ(static_cast<TQoTarvoSerialChannel*>(back)->Port(), 9);

    // Missing or active: null, nothing changes.
    EXPECT_EQ(ctl.ChangeChannelType(5, std::uint8_t{1}), nullptr);
    // Set before adding, so channel 3 can be activated without a socket.
    ctl.OpenNet = true;
    TQoTarvoChannel* open = ctl.AddChannel(3, std::uint16_t{7000}, 0, u"open");
    open->SetActive(true);
    ASSERT_TRUE(open->Active());
    EXPECT_EQ(ctl.ChangeChannelType(3, std::uint8_t{1}), nullptr);
    EXPECT_EQ(ctl.GetChannelByID(3), open);
    // While the channel is active, the port and ID setters keep their old values.
    static_cast<TQoTarvoNetChannel*>(open)->SetPort(1);
    EXPECT_EQ(static_cast<TQoTarvoNetChannel*>(open)->Port(), 7000);  // active: port kept
    open->SetID(4);
    EXPECT_EQ(open->ID(), 3);
}

TEST(TarvoTree, ControllerDestructionAndRemovalDeactivate) {
    FixedClock clock;
    RecordingSink sink;
    {
        // Removing one active channel, and destroying the controller with the other still active,
        // must both complete.
        TestController ctl;
        ctl.OpenNet = true;
        TQoTarvoChannel* a = ctl.AddChannel(1, std::uint16_t{1}, 0, u"");
        TQoTarvoChannel* b = ctl.AddChannel(2, std::uint16_t{2}, 0, u"");
        a->SetActive(true);
        b->SetActive(true);
        // Removing an active channel leaves its sibling running.
        ctl.RemoveChannel(a);
        EXPECT_EQ(ctl.ChannelCount(), 1);
        EXPECT_TRUE(b->Active());
    }
    SUCCEED();
}

TEST(TarvoTree, RegistryHoldsTheFourClassesInPlace) {
    RegisterQoClasses();
    std::vector<std::string> names;
    // Collects the class names in registration order.
    for (std::size_t i = 0; i < ObjectItemCreator.Count(); ++i) names.push_back(ObjectItemCreator.Entry(i).Name);
    // Other tests may register classes of their own first: look from the core's last panel.
    const auto vistor = std::find(names.begin(), names.end(), "TQoVistor");
    // TQoVistor must be followed by at least four entries.
    ASSERT_GE(names.end() - vistor, 5);
    EXPECT_EQ(std::vector<std::string>(vistor + 1, vistor + 5),
              (std::vector<std::string>{"TQoTarvoSerialChannel", "TQoTarvoNetChannel", "TQoTarvoObject",
                                        "TQoTarvoSubObject"}));
    // The controller and the channel base class are not registered.
    for (const char16_t* name : {u"TQoTarvoController", u"TQoTarvoChannel"})
        EXPECT_FALSE(ObjectItemCreator.IsRegistered(name));
}
