// A panel's events through the controller: (kind, ExtMode, ExtVersion,
// rank, code, arguments) -> record changes and the events in their order;
// and the status rules of objects, sub-objects and hub objects.
#include <gtest/gtest.h>

#include <functional>

#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::SimIPPanel;

namespace {

// One table row: the trace name, an optional setup step, the panel that sends, the event's rank,
// code and two arguments, and the events expected after the fixed raw and "msg" pair. An empty
// Events list means the handling raised nothing beyond that pair.
struct EventRow {
    const char* Name;
    std::function<void()> Before;  // switches a flag first
    qorsim::SimIPPanel* Panel;
    std::int32_t Rank, Code, Arg1, Arg2;
    std::vector<std::string> Events;  // after "msg <object> <code>"
};

// Rows run in order on one rig, so anything a row's Before switches stays switched for every later
// row. Each row's events are compared only after its own event has been echoed back as "msg".
void RunRows(Rig& rig, const std::vector<EventRow>& rows) {
    for (const EventRow& r : rows) {
        SCOPED_TRACE(r.Name);
        if (r.Before) r.Before();
        // Drains events left by setup or by the previous row, so that only this row's output is
        // compared.
        rig.Events.Take();
        // An ASSERT here returns from RunRows, so a failing row skips the rows after it.
        ASSERT_TRUE(r.Panel->SendEvent(r.Rank, r.Code, r.Arg1, r.Arg2));
        // For example, object 5 and code 6 give "msg 5 6".
        const std::string first = "msg " + std::to_string(r.Panel->Object()) + " " + std::to_string(r.Code);
        // Pumps until the controller has raised the event as it came; a row whose event never
        // arrives fails here.
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has(first); }));
        auto events = rig.Events.Take();
        // Answers to what the handling asked are reported raw as they come.
        std::erase_if(events, [](const std::string& e) { return e.find("#ANS1(") != std::string::npos; });
        // The raw report comes first, then the event as it came.
        ASSERT_GE(events.size(), 2u);
        // Passing 0 as the start position makes rfind a prefix test: the first entry must begin
        // with "raw ".
        EXPECT_EQ(events[0].rfind("raw ", 0), 0u);
        EXPECT_EQ(events[1], first);
        // Drops the fixed pair so that the remainder compares directly with the row's Events.
        events.erase(events.begin(), events.begin() + 2);
        EXPECT_EQ(events, r.Events);
    }
}

// A Pelna panel whose status answer has the wrong length: the object gets
// no ExtVersion, so events change its stored record.
std::shared_ptr<qorsim::PelnaModel> NoStatusPelna() {
    auto p = Pelna();
    // Five bytes are not a status answer of the right length, so the object stays without
    // ExtVersion, as the test on object 5 asserts after it comes online.
    p->State.StatusOverride = qorsim::Bytes{1, 2, 3, 4, 5};
    return p;
}

}  // namespace

// Object 5 has sub-objects 3 and 4 on loop 5 and sub-object 6 on loop 1. In the expected lines,
// the last two digits of the id name the sub-object, and 00 names the object itself.
TEST(IpEvents, IPObjectRows) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(5, false, u""));
    // Bit L-1 marks loop L: 0x10 is bit 4 of byte 0, so loop 5.
    obj->AddSubObject(3, u"")->SetLoopMask({0x10, 0, 0, 0, 0, 0, 0, 0});  // loop 5
    obj->AddSubObject(4, u"")->SetLoopMask({0x10, 0, 0, 0, 0, 0, 0, 0});  // loop 5
    obj->AddSubObject(6, u"")->SetLoopMask({0x01, 0, 0, 0, 0, 0, 0, 0});  // loop 1
    obj->SetExtMode(true);
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(5, NoStatusPelna());
    ASSERT_TRUE(rig.Online(panel, 5));
    // Without ExtVersion, events edit the stored record instead of asking the panel; the next test
    // covers the other case.
    ASSERT_FALSE(obj->ExtVersion());
    // These build Before steps; the inner lambda copies on and the object pointer, so each row
    // gets its own setting.
    const auto redirect = [&](bool on) { return [=] { obj->SetRedirectSubObjectAlarms(on); }; };
    const auto ext = [&](bool on) { return [=] { obj->SetExtMode(on); }; };

    // The record builds up across rows: "g" stays on sub-object 3 while its zone is armed. After
    // redirect(true) and ext(false), those settings hold for every later row.
    const std::vector<EventRow> rows = {
        // ExtMode, no redirect
        {"zone 3 armed: bit 2, its sub-object", nullptr, &panel, 0, 6, 0, 3, {"zmsg 41000503 6 2 g"}},
        {"zone 9: no sub-object", nullptr, &panel, 0, 6, 0, 9, {}},
        {"loop 5 alarm: both sub-objects of loop 5",
         nullptr,
         &panel,
         0,
         17,
         5,
         0,
         {"zmsg 41000503 17 5 g", "zmsg 41000504 17 5"}},
        {"loop 9 alarm: none", nullptr, &panel, 0, 17, 9, 0, {}},
        {"alarm restored", nullptr, &panel, 0, 20, 5, 0, {"zmsg 41000503 20 2 g", "zmsg 41000504 20 3"}},
        {"power on: object, then every status",
         nullptr,
         &panel,
         0,
         1,
         0,
         0,
         {"zmsg 41000500 1 3", "zstat 41000503 3", "zstat 41000504 3", "zstat 41000506 3"}},
        {"loop 1 trouble", nullptr, &panel, 0, 10, 1, 0, {"zmsg 41000506 10 3"}},
        {"tamper bit", nullptr, &panel, 0, 13, 0, 0, {"zmsg 41000500 13 5"}},
        {"a negative rank: the object itself", nullptr, &panel, -1, 13, 0, 0, {"zmsg 41000500 13 5"}},
        {"reset clears the alarms",
         nullptr,
         &panel,
         0,
         8,
         0,
         0,
         {"zmsg 41000500 8 3", "zstat 41000503 3", "zstat 41000504 3", "zstat 41000506 3"}},
        {"plain code", nullptr, &panel, 0, 2, 7, 7, {"zmsg 41000500 2 3"}},
        {"code 37: nothing", nullptr, &panel, 0, 37, 0, 0, {}},
        {"code above 41: nothing", nullptr, &panel, 0, 50, 0, 0, {}},
        {"a rank on an object: nothing", nullptr, &panel, 1, 13, 0, 0, {}},
        // ExtMode with redirect
        {"zone 3 armed, then the object's status",
         redirect(true),
         &panel,
         0,
         6,
         0,
         3,
         {"zmsg 41000503 6 2 g", "zstat 41000500 2 g"}},
        {"loop 5 alarm, then the object",
         nullptr,
         &panel,
         0,
         17,
         5,
         0,
         {"zmsg 41000503 17 5 g", "zmsg 41000504 17 5", "zmsg 41000500 17 5 g"}},
        {"trouble restored: no object", nullptr, &panel, 0, 12, 1, 0, {"zmsg 41000506 12 3"}},
        {"alarm restored, then the object",
         nullptr,
         &panel,
         0,
         24,
         5,
         0,
         {"zmsg 41000503 24 2 g", "zmsg 41000504 24 3", "zmsg 41000500 24 2 g"}},
        // No ExtMode: the object alone
        {"zone 3 armed without ExtMode", ext(false), &panel, 0, 7, 0, 3, {"zmsg 41000500 7 3"}},
        {"loop 5 alarm without ExtMode", nullptr, &panel, 0, 17, 5, 0, {"zmsg 41000500 17 5"}},
        {"restored", nullptr, &panel, 0, 20, 5, 0, {"zmsg 41000500 20 3"}},
        {"loop 48", nullptr, &panel, 0, 11, 48, 0, {"zmsg 41000500 11 3"}},
    };
    // The final record is checked only after all rows have run, so it shows the sum of their
    // changes.
    RunRows(rig, rows);
    // The stored record took each change at bit L-1 and Z-1.
    const TQoStatusData s = obj->StatusExt();
    // Zone 3 is bit 2 of byte 0.
    EXPECT_EQ(s.ZoneOnGuardMask[0], 0x00);  // zone 3 armed, then disarmed
    // Loop 48 is bit 47: (48-1)/8 = 5 and (48-1)%8 = 7, so byte 5 holds 0x80.
    EXPECT_EQ(s.TroubleStatus.LoopMask[5], 0x80);
    // The loop 5 alarm bit set earlier is no longer there by the end of the rows.
    EXPECT_EQ(s.AlarmLevel1Status.LoopMask[0], 0x00);
}

// With ExtVersion, code 17 makes the controller send one request to the panel and report the
// panel's record instead of setting a loop bit itself.
TEST(IpEvents, AnObjectWithExtVersionAsksThePanel) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(5, false, u""));
    ASSERT_TRUE(rig.Activate());
    auto vistor = Vistor();
    SimIPPanel panel(5, vistor);
    ASSERT_TRUE(rig.Online(panel, 5));
    ASSERT_TRUE(obj->ExtVersion());
    // Edits the simulated panel's own status, and only its trouble byte, so the answer carries
    // trouble and no loop alarm.
    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::VistorModel&>(m).State.Status.TroubleStatus.AlarmMask = 0x04;
        return 0;
    });
    // The request count is taken before the event, so exactly one new request can be checked.
    const std::size_t before = panel.Requests().size();
    // Code 17 would set a loop bit; the panel's own record has none, only trouble.
    RunRows(rig, {{"asks", nullptr, &panel, 0, 17, 5, 0, {"zmsg 41000500 17 4"}}});
    EXPECT_EQ(panel.Requests().size(), before + 1);
    EXPECT_EQ(panel.Requests().back(), "03");
    // The local loop bit stays clear because the status came from the panel's answer.
    EXPECT_EQ(obj->StatusExt().AlarmLevel1Status.LoopMask[0], 0);
    // A plain code asks nothing.
    RunRows(rig, {{"plain", nullptr, &panel, 0, 3, 0, 0, {"zmsg 41000500 3 4"}}});
    // The count is unchanged: the plain code sent no request.
    EXPECT_EQ(panel.Requests().size(), before + 1);
}

// On a hub, the rank picks the hub object, while rank 0 or a negative rank means the hub itself.
// Codes 28 and 29 connect and disconnect hub objects by the second argument.
TEST(IpEvents, HubRows) {
    Rig rig;
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(9, true, u""));
    hub->AddHubObject(2, u"");
    hub->AddHubObject(3, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(9, Hub(), qorsim::IPDeviceKind::Hub);
    ASSERT_TRUE(rig.Online(panel, 9, false));

    // Rows depend on order: device 2's first report connects it, later reports do not, and hub
    // object 3 must be found before it can be lost.
    const std::vector<EventRow> rows = {
        {"a device's first report connects it, resets it, then the event",
         nullptr,
         &panel,
         2,
         13,
         0,
         0,
         {"hconn 9.2", "zconn 40000902 3", "zstat 40000902 3", "zmsg 40000902 13 5"}},
        {"its next report", nullptr, &panel, 2, 14, 0, 0, {"zmsg 40000902 14 3"}},
        {"loop 5 alarm of the device", nullptr, &panel, 2, 17, 5, 0, {"zmsg 40000902 17 5"}},
        {"zone 1 armed", nullptr, &panel, 2, 6, 0, 1, {"zmsg 40000902 6 5"}},
        {"reset", nullptr, &panel, 2, 8, 0, 0, {"zmsg 40000902 8 3"}},
        {"no such device", nullptr, &panel, 5, 13, 0, 0, {}},
        {"the hub's own zone event: nothing", nullptr, &panel, 0, 6, 0, 1, {}},
        {"the hub's own tamper", nullptr, &panel, 0, 13, 0, 0, {"zmsg 40000900 13 3"}},
        {"a negative rank: the hub itself", nullptr, &panel, -2, 13, 0, 0, {"zmsg 40000900 13 3"}},
        {"device found: hub object 3", nullptr, &panel, 0, 29, 0x10, 3, {"hconn 9.3", "zconn 40000903 3"}},
        {"found again: nothing", nullptr, &panel, 0, 29, 0x18, 3, {}},
        {"device lost", nullptr, &panel, 0, 28, 0x18, 3, {"hdisc 9.3", "zdisc 40000903"}},
        {"lost, not there", nullptr, &panel, 0, 28, 0x18, 7, {}},
        {"found with another family: a plain message", nullptr, &panel, 0, 29, 0x60, 3, {"zmsg 40000900 29 3"}},
    };
    RunRows(rig, rows);
    // Zone 1 maps to bit 0 of byte 0.
    EXPECT_EQ(hub->GetHubObjectByID(2)->StatusExt().ZoneOnGuardMask[0], 0x01);  // zone 1 is bit 0

    // Without a Zelk message handler only the event as it came is raised,
    // and nothing changes, not even for codes 28 and 29.
    rig.C.OnZelkObjectMsg.Set(nullptr);
    // Empty Events: only the raw report and the plain "msg" line come.
    RunRows(rig, {{"found, unheard", nullptr, &panel, 0, 29, 0x10, 3, {}}});
    // Hub object 3 was lost in an earlier row, and this found event leaves it disconnected.
    EXPECT_FALSE(hub->GetHubObjectByID(3)->Connected());
}

TEST(IpStatusRules, ObjectAndSubObject) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(1, false, u""));
    auto* sub = obj->AddSubObject(2, u"");
    // 0x03 sets bits 0 and 1, so loops 1 and 2 belong to the sub-object.
    sub->SetLoopMask({0x03, 0, 0, 0, 0, 0, 0, 0});  // loops 1 and 2
    auto* zero = obj->AddSubObject(0, u"");
    // Sub-object 0 owns no loops, and its zone would lie at bit -1, so no zone bit can ever reach
    // it.
    zero->SetLoopMask({0x00, 0, 0, 0, 0, 0, 0, 0});
    // Offline: 1 everywhere.
    EXPECT_EQ(obj->Status(), kZelkStatusOffline);
    EXPECT_EQ(sub->Status(), kZelkStatusOffline);
    EXPECT_FALSE(obj->IsOnGuard());
    ASSERT_TRUE(rig.Activate());
    auto vistor = Vistor();
    SimIPPanel panel(1, vistor);
    ASSERT_TRUE(rig.Online(panel, 1));

    struct Row {
        const char* Name;
        std::function<void(TQoStatusData&)> Edit;
        bool Ext, Redirect;
        std::uint8_t ObjStatus;
        bool ObjGuard;
        std::uint8_t SubStatus;
        bool SubGuard;
    };
    // Sets the bit for loop or zone n, counting from 1: n = 3 gives byte 0 |= 0x04, and n = 9
    // gives byte 1 |= 0x01.
    const auto loop = [](TQoLoopMask& m, int n) { m[(n - 1) / 8] |= static_cast<std::uint8_t>(1 << ((n - 1) % 8)); };
    // Loop 3 lies outside the sub-object's loops 1 and 2, so it leaves the sub-object at 3, while
    // loop 2 puts it in alarm (5). The object sees sub-object loops only when alarms are
    // redirected.
    const Row rows[] = {
        {"nothing", [](TQoStatusData&) {}, false, false, 3, false, 1, false},
        {"a loop on guard", [&](TQoStatusData& s) { loop(s.LoopOnGuardMask, 1); }, false, false, 2, true, 1, false},
        {"level 2 alarm byte", [](TQoStatusData& s) { s.AlarmLevel2Status.AlarmMask = 1; }, false, false, 5, false, 1,
         false},
        {"level 1 loop", [&](TQoStatusData& s) { loop(s.AlarmLevel1Status.LoopMask, 3); }, false, false, 5, false, 1,
         false},
        {"level 1 loop in ExtMode: loops do not count",
         [&](TQoStatusData& s) { loop(s.AlarmLevel1Status.LoopMask, 3); }, true, false, 3, false, 3, false},
        {"the sub-object's loop in alarm", [&](TQoStatusData& s) { loop(s.AlarmLevel2Status.LoopMask, 2); }, true,
         false, 3, false, 5, false},
        {"redirected: loops count", [&](TQoStatusData& s) { loop(s.AlarmLevel2Status.LoopMask, 2); }, true, true, 5,
         false, 5, false},
        {"trouble bits 0x41", [](TQoStatusData& s) { s.TroubleStatus.AlarmMask = 0x40; }, false, false, 5, false, 1,
         false},
        {"trouble bits 0x0C", [](TQoStatusData& s) { s.TroubleStatus.AlarmMask = 0x08; }, false, false, 4, false, 1,
         false},
        {"trouble on a guarded loop",
         [&](TQoStatusData& s) {
             loop(s.LoopOnGuardMask, 1);
             loop(s.TroubleStatus.LoopMask, 1);
         },
         false, false, 4, true, 1, false},
        {"zone 2 on guard", [&](TQoStatusData& s) { loop(s.ZoneOnGuardMask, 2); }, true, false, 3, false, 2, true},
        {"zone 2 on guard, its loop in trouble",
         [&](TQoStatusData& s) {
             loop(s.ZoneOnGuardMask, 2);
             loop(s.TroubleStatus.LoopMask, 1);
         },
         true, false, 3, false, 4, true},
        {"redirected: on guard through the sub-object", [&](TQoStatusData& s) { loop(s.ZoneOnGuardMask, 2); }, true,
         true, 2, true, 2, true},
    };
    // Each row clears the panel's status before applying its own edit, so rows here do not depend
    // on one another.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        panel.WithModel([&](qorsim::DeviceModel& m) {
            auto& v = static_cast<qorsim::VistorModel&>(m);
            v.State.Status = {};
            r.Edit(v.State.Status);
            return 0;
        });
        obj->SetExtMode(r.Ext);
        obj->SetRedirectSubObjectAlarms(r.Redirect);
        // The expected values are read after the status update, with ExtMode and redirect already
        // set for this row.
        obj->UpdateObjectStatus();
        EXPECT_EQ(obj->Status(), r.ObjStatus);
        EXPECT_EQ(obj->IsOnGuard(), r.ObjGuard);
        EXPECT_EQ(sub->Status(), r.SubStatus);
        EXPECT_EQ(sub->IsOnGuard(), r.SubGuard);
        // Sub-object 0 is never on guard: its zone bit lies outside the set.
        EXPECT_FALSE(zero->IsOnGuard());
    }

    // The extended status of the object and the sub-object.
    panel.WithModel([&](qorsim::DeviceModel& m) {
        auto& s = static_cast<qorsim::VistorModel&>(m).State.Status;
        s = {};
        // Each status pair is an alarm byte followed by a six-byte loop mask.
        s.AlarmLevel1Status = {0x01, {0x01, 0, 0, 0, 0, 0x80}};
        s.AlarmLevel2Status = {0x00, {0x02, 0, 0, 0, 0, 0}};
        s.TroubleStatus = {0x48, {0x04, 0, 0, 0, 0, 0}};
        s.WarningStatus = {0x04, {}};
        s.ZoneOnGuardMask = {0x02, 0, 0, 0, 0, 0x01};
        s.LoopOnGuardMask = {0x03, 0, 0, 0, 0, 0};
        return 0;
    });
    obj->SetExtMode(false);
    obj->UpdateObjectStatus();
    TZelkStatusExt z = obj->ZelkStatusExt();
    // The alarm bytes OR to 0x01 | 0x00 | 0x48 | 0x04 = 0x4D.
    EXPECT_EQ(z.DevStatus, 0x0F);  // bits 0, 2, 3, 6 of the OR of the four alarm bytes
    // The six-byte panel masks widen to eight bytes, with the last two set to zero.
    EXPECT_EQ(z.ZoneOnGuardMask, (TQoObjectLoopMask{0x02, 0, 0, 0, 0, 0x01, 0, 0}));
    EXPECT_EQ(z.LoopOnGuardMask, (TQoObjectLoopMask{0x03, 0, 0, 0, 0, 0, 0, 0}));
    // Loop alarms are the OR of the level 1 and level 2 loop masks: 0x01 | 0x02 = 0x03 in byte 0,
    // and 0x80 in byte 5.
    EXPECT_EQ(z.LoopAlarmMask, (TQoObjectLoopMask{0x03, 0, 0, 0, 0, 0x80, 0, 0}));
    // The trouble loop mask 0x04 marks loop 3.
    EXPECT_EQ(z.LoopFailureMask, (TQoObjectLoopMask{0x04, 0, 0, 0, 0, 0, 0, 0}));
    // In ExtMode the loops count only when redirected.
    obj->SetExtMode(true);
    z = obj->ZelkStatusExt();
    EXPECT_EQ(z.LoopAlarmMask, (TQoObjectLoopMask{0x03, 0, 0, 0, 0, 0x80, 0, 0}));
    obj->SetRedirectSubObjectAlarms(false);
    z = obj->ZelkStatusExt();
    EXPECT_EQ(z.DevStatus, 0x0F);
    // Without redirect, the object's loop alarms vanish while DevStatus keeps its value.
    EXPECT_EQ(z.LoopAlarmMask, TQoObjectLoopMask{});
    // The sub-object keeps only the bits of its own loops 1 and 2: byte 5 is dropped, and failing
    // loop 3 leaves its failure mask empty.
    z = sub->ZelkStatusExt();
    EXPECT_EQ(z.DevStatus, 0x0F);
    EXPECT_EQ(z.ZoneOnGuardMask, (TQoObjectLoopMask{0x02, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(z.LoopAlarmMask, (TQoObjectLoopMask{0x03, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(z.LoopOnGuardMask, (TQoObjectLoopMask{0x03, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(z.LoopFailureMask, TQoObjectLoopMask{});
    // Offline again: all zero.
    panel.Disconnect();
    // Waits until the controller has seen the disconnect before checking the offline values.
    ASSERT_TRUE(rig.PumpUntil([&] { return !obj->Connected(); }));
    EXPECT_EQ(obj->ZelkStatusExt().DevStatus, 0);
    EXPECT_EQ(sub->ZelkStatusExt().DevStatus, 0);
}

TEST(IpStatusRules, HubAndHubObject) {
    Rig rig;
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(9, true, u""));
    auto* h = hub->AddHubObject(1, u"");
    EXPECT_EQ(hub->Status(), kZelkStatusOffline);
    EXPECT_EQ(h->Status(), kZelkStatusOffline);
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(9, Hub(), qorsim::IPDeviceKind::Hub);
    ASSERT_TRUE(rig.Online(panel, 9, false));
    // The hub itself comes online disarmed and not on guard.
    EXPECT_EQ(hub->Status(), kZelkStatusDisarmed);
    EXPECT_FALSE(hub->IsOnGuard());
    EXPECT_EQ(h->Status(), kZelkStatusOffline);  // not heard from yet
    // Sends from rank 1, hub object 1, and waits until one more "msg" event has arrived.
    const auto send = [&](int code, int arg1) {
        const std::size_t n = rig.Events.Only("msg").size();
        ASSERT_TRUE(panel.SendEvent(1, code, arg1, 0));
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Only("msg").size() > n; }));
    };
    send(2, 0);
    EXPECT_EQ(h->Status(), kZelkStatusDisarmed);
    send(10, 1);  // trouble loop: counts only on guard
    EXPECT_EQ(h->Status(), kZelkStatusDisarmed);
    // The failure bit for loop 1 is recorded even though the status stays disarmed.
    EXPECT_EQ(h->ZelkStatusExt().LoopFailureMask[0], 0x01);
    send(17, 2);  // loops always count for a hub object
    EXPECT_EQ(h->Status(), kZelkStatusAlarm);
    // Loop 2 is bit 1, 0x02.
    EXPECT_EQ(h->ZelkStatusExt().LoopAlarmMask[0], 0x02);
    send(8, 0);
    // Code 8 takes the hub object back from alarm to disarmed.
    EXPECT_EQ(h->Status(), kZelkStatusDisarmed);
    send(15, 0);
    EXPECT_EQ(h->Status(), kZelkStatusAlarm);
    // Code 15 leaves a device status of 0x04, and the hub object is in alarm without being on
    // guard.
    EXPECT_EQ(h->ZelkStatusExt().DevStatus, 0x04);
    EXPECT_FALSE(h->IsOnGuard());
    std::uint8_t st = 0;
    // g starts as true, so the later false check shows the lookup wrote it.
    bool g = true;
    // The id 0x40000901 is that of hub 9's object 1, the same form as the hub ids in the event
    // rows.
    EXPECT_TRUE(rig.C.GetObjectStatusByUID(0x40000901, st, g));
    EXPECT_EQ(st, kZelkStatusAlarm);
    EXPECT_FALSE(g);
}
