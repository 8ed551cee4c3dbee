// The IP controller end to end over loopback: connection and binding, the
// information read, every request, events, takeover, deactivation, and
// objects or the controller going while requests wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::SimIPPanel;

namespace {

// Counts exact matches of one event string, for the checks that an event was raised once or not at
// all.
std::size_t Count(const std::vector<std::string>& events, const std::string& e) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
}

}  // namespace

// Vistor panel 42 goes online, and the controller's information read asks for the ID (request 01)
// and the status (03); the answers fill DeviceID, DeviceUpgrade, StatusExt and ExtVersion.
TEST(IpController, ConnectsBindsReadsInfoAndAnswersEveryRequest) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u"Panel"));
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(rig.Activate());
    auto vistor = Vistor(0x18000007, 0x06);
    // Loop 0 under guard and log number 77 give the status read something to carry into StatusExt
    // and the zstat event.
    vistor->State.Status.LoopOnGuardMask[0] = 0x01;
    vistor->State.Status.LogNum = 77;
    SimIPPanel panel(42, vistor);
    ASSERT_TRUE(rig.Online(panel, 42));

    EXPECT_TRUE(obj->Connected());
    EXPECT_TRUE(obj->ExtVersion());
    EXPECT_EQ(obj->DeviceID(), 0x18000007u);
    EXPECT_EQ(obj->DeviceUpgrade(), 0x06);
    EXPECT_EQ(obj->StatusExt().LogNum, 77u);
    EXPECT_EQ((std::vector<std::string>{"01", "03"}), panel.Requests());
    // Every line is reported raw, the answers to the information read too.
    const auto events = rig.Events.Take();
    // Order matters: the raw login line comes first, then conn and zconn for UID 0x41002A00 (42 in
    // the middle bytes), then the raw answers of the information read, and zstat once the status
    // is known.
    const std::vector<std::string> expected = {"raw 42 $$$#0000000#0000042#LOG1(0)(36)(0)(0)",
                                               "conn 42",
                                               "zconn 41002A00 3",
                                               "raw 42 $$$#0000000#0000042#ANS1(010700001806)",
                                               "raw 42 $$$#0000000#0000042#ANS1(03"
                                               "0000000000000100000000000000000000000000000000000000000000000000"
                                               "00000000000000004D000000)",
                                               "zstat 41002A00 2 g"};
    EXPECT_EQ(events, expected);

    // Each request once.
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    // Each request below waits until the panel answers or the wait ends, and returns whether a
    // reply came.
    EXPECT_TRUE(obj->ReadID(id, upgrade));
    EXPECT_EQ(id, 0x18000007u);
    TQoStatusData status;
    EXPECT_TRUE(obj->ReadStatus(status));
    EXPECT_EQ(status.LogNum, 77u);
    EXPECT_TRUE(obj->OpenMasterMode(0));
    // The panel's model shows master mode open after the first request.
    EXPECT_TRUE(
        panel.WithModel([](qorsim::DeviceModel& m) { return static_cast<qorsim::VistorModel&>(m).State.MasterMode; }));
    EXPECT_TRUE(obj->CloseMasterMode(1));
    EXPECT_TRUE(obj->OpenMasterMode(1));  // answered by a LOG1 with code 4
    EXPECT_TRUE(obj->IsValidMasterCode());
    panel.WithModel([](qorsim::DeviceModel& m) {
        static_cast<qorsim::VistorModel&>(m).State.DeviceTime = 900000000;
        return 0;
    });
    double clock = 0;
    EXPECT_TRUE(obj->ReadRTC(clock));
    // The expected value goes through the same DeviceTimeToDateTime conversion as the read.
    EXPECT_DOUBLE_EQ(clock, DeviceTimeToDateTime(900000000));
    EXPECT_TRUE(obj->WriteRTC(DeviceTimeToDateTime(1000000)));
    std::uint8_t block[128] = {};
    std::uint8_t size = 16;
    panel.WithModel([](qorsim::DeviceModel& m) {
        auto& v = static_cast<qorsim::VistorModel&>(m);
        for (int i = 0; i < 16; ++i) v.State.Memory[0x100 + i] = static_cast<std::uint8_t>(i + 1);
        return 0;
    });
    EXPECT_TRUE(obj->ReadProgramBlock(0x100, size, block));
    EXPECT_EQ(size, 16);
    EXPECT_EQ(block[15], 16);
    const std::uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_TRUE(obj->WriteProgramBlock(0x200, 4, data));
    // Relay, activator and device commands return nothing, so the test waits on the panel's own
    // counts of requests and modem inits before checking them.
    obj->SendRelayCmd(2, 1);
    obj->SendActivatorCmd(3, 5);
    obj->SendDeviceCmd(1, 2, 3, TQoKey{1, 2, 3, 4, 5, 6, 7});
    obj->RestartModem();
    ASSERT_TRUE(panel.WaitRequests(16));
    ASSERT_TRUE(panel.WaitInits(1));
    // RestartModem shows on the panel as an init, not a request, and exactly one is expected.
    EXPECT_EQ(panel.InitCount(), 1u);
    // The last four requests are the block write, relay, activator and device command, in the
    // order they were sent, checked as the panel received them.
    const auto requests = panel.Requests();
    EXPECT_EQ(requests[requests.size() - 4],
              "07040002"
              "09080706");
    EXPECT_EQ(requests[requests.size() - 3],
              "0E3100000000000001"
              "02");
    EXPECT_EQ(requests[requests.size() - 2],
              "1E3100000000000005"
              "03");
    EXPECT_EQ(requests[requests.size() - 1],
              "04"
              "01020304050607"
              "010203");
    // The model confirms the effects: byte 0x203 holds 6, the last of the four written, the clock
    // is within a second of the value written, and activator 3 holds 5 at index 2.
    panel.WithModel([](qorsim::DeviceModel& m) {
        auto& v = static_cast<qorsim::VistorModel&>(m);
        EXPECT_EQ(v.State.Memory[0x203], 6);
        EXPECT_NEAR(static_cast<double>(v.State.DeviceTime), 1000000.0, 1.0);
        EXPECT_EQ(v.State.Activators[2], 5);
        return 0;
    });

    // A wrong code: master mode is refused, the request fails after its wait.
    obj->SetMasterCode(TQoKey{'9', 0, 0, 0, 0, 0, 0});
    // The panel refuses the wrong code, so OpenMasterMode returns false once the wait is over.
    EXPECT_FALSE(obj->OpenMasterMode(0));

    // An event: reported as it came, then as a Zelk message with the status
    // the panel gives (the object has ExtVersion, so the panel is asked).
    rig.Events.Take();
    panel.WithModel([](qorsim::DeviceModel& m) {
        // Loop 0 in alarm level 1 makes the panel report an alarm status, which the zmsg carries
        // as 5 and the object's Status takes as kZelkStatusAlarm.
        static_cast<qorsim::VistorModel&>(m).State.Status.AlarmLevel1Status.LoopMask[0] = 0x01;
        return 0;
    });
    ASSERT_TRUE(panel.SendEvent(0, 17, 1, 0));
    ASSERT_TRUE(rig.PumpUntil([&] { return !rig.Events.Only("zmsg").empty(); }));
    EXPECT_EQ(rig.Events.Only("msg"), (std::vector<std::string>{"msg 42 17"}));
    EXPECT_EQ(rig.Events.Only("zmsg"), (std::vector<std::string>{"zmsg 41002A00 17 5 g"}));
    EXPECT_EQ(obj->Status(), kZelkStatusAlarm);
}

// Lines from an unbound stranger bind nothing: garbage, a line whose first number is not zero, and
// a line with a non-digit ID raise no raw event, and nothing reaches the incoming message list.
TEST(IpController, StrangersAndMalformedLinesBindNothing) {
    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel stranger(77, Pelna());
    ASSERT_TRUE(stranger.Connect(rig.Port()));
    ASSERT_TRUE(stranger.Identify());
    ASSERT_TRUE(stranger.SendRaw("garbage\r\n$$$#0000001#0000042#LOG1(0)(6)\r\n$$$#0000000#00000x2#LOG1\r\n"));
    ASSERT_TRUE(rig.PumpUntil([&] { return !rig.Events.Events().empty(); }));
    // Settle lets any late events arrive before the list is taken.
    rig.Settle();
    EXPECT_EQ(rig.Events.Take(), (std::vector<std::string>{"raw 77 $$$#0000000#0000077#LOG1(0)(36)(0)(0)"}));
    EXPECT_TRUE(rig.C.IncomingMsgList().Snapshot().empty());

    // A panel that may speak only from another address is not taken from here.
    obj->SetAllowedAddress(0x7F000002);
    SimIPPanel panel(42, Pelna());
    ASSERT_TRUE(panel.Connect(rig.Port()));
    ASSERT_TRUE(panel.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return !rig.Events.Events().empty(); }));
    rig.Settle();
    EXPECT_EQ(rig.Events.Take(), (std::vector<std::string>{"raw 42 $$$#0000000#0000042#LOG1(0)(36)(0)(0)"}));
    EXPECT_FALSE(obj->Connected());
    // From its own address it is.
    obj->SetAllowedAddress(qor::platform::kLoopbackIPv4);
    // The same connection logs in again, and now it binds.
    ASSERT_TRUE(panel.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return obj->Connected(); }));

    // A client that says nothing and goes raises nothing.
    {
        // The scope closes this client before it says anything; with nothing bound, no disc
        // follows.
        SimIPPanel silent(5, Pelna());
        ASSERT_TRUE(silent.Connect(rig.Port()));
        rig.Settle();
    }
    rig.Events.Take();
    rig.Settle();
    EXPECT_TRUE(rig.Events.Only("disc").empty());
}

// A second connection naming 42 closes the first and keeps the object online; over the whole run
// the events hold one conn 42 and no disc 42.
TEST(IpController, ANewerConnectionTakesTheObjectOver) {
    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    auto model = Pelna();
    SimIPPanel first(42, model), second(42, Pelna(0x10000002));
    ASSERT_TRUE(rig.Online(first, 42));
    ASSERT_TRUE(second.Connect(rig.Port()));
    ASSERT_TRUE(second.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return first.PeerClosed(); }));
    rig.Settle();
    EXPECT_TRUE(obj->Connected());
    const auto events = rig.Events.Events();
    EXPECT_EQ(Count(events, "conn 42"), 1u);
    EXPECT_EQ(Count(events, "disc 42"), 0u);
    // Requests now go to the newer connection.
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    // ReadID reaches the second panel, whose model gives 0x10000002.
    EXPECT_TRUE(obj->ReadID(id, upgrade));
    EXPECT_EQ(id, 0x10000002u);
}

// Plain object 1 and hub 2, with hub object 1 behind it, go online. Switching the controller off
// must raise each offline event once, and a second switch-off raises nothing.
TEST(IpController, DeactivationTakesEveryObjectOfflineOnce) {
    Rig rig;
    rig.C.AddObject(1, false, u"");
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(2, true, u""));
    hub->AddHubObject(1, u"");
    ASSERT_TRUE(rig.Activate());
    rig.C.SetActive(true);  // the same value: nothing
    SimIPPanel a(1, Pelna()), b(2, Hub(), qorsim::IPDeviceKind::Hub);
    ASSERT_TRUE(rig.Online(a, 1));
    ASSERT_TRUE(rig.Online(b, 2, false));
    ASSERT_TRUE(b.SendEvent(1, 2));  // the device behind the hub reports
    ASSERT_TRUE(rig.PumpUntil([&] { return hub->GetHubObjectByID(1)->Connected(); }));
    rig.Events.Take();
    rig.C.SetActive(false);
    EXPECT_FALSE(rig.C.Active());
    const auto events = rig.Events.Take();
    EXPECT_EQ(Count(events, "disc 1"), 1u);
    EXPECT_EQ(Count(events, "disc 2"), 1u);
    EXPECT_EQ(Count(events, "hdisc 2.1"), 1u);
    // Hub object 1 goes offline as UID 0x40000201: hub 2 in the middle bytes and hub object 1 in
    // the low byte.
    EXPECT_EQ(Count(events, "zdisc 40000201"), 1u);
    EXPECT_FALSE(rig.C.GetObjectByID(1)->Connected());
    // The panel side sees its connection closed by the deactivation.
    EXPECT_TRUE(a.WaitUntil([&] { return a.PeerClosed(); }));
    rig.C.SetActive(false);
    EXPECT_TRUE(rig.Events.Take().empty());
}

// An orderly close by the panel raises one disc and the matching zdisc.
TEST(IpController, ASocketErrorOrCloseTakesTheObjectOffline) {
    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Pelna());
    ASSERT_TRUE(rig.Online(panel, 42));
    panel.Disconnect();
    ASSERT_TRUE(rig.PumpUntil([&] { return !obj->Connected(); }));
    EXPECT_EQ(rig.Events.Only("disc"), (std::vector<std::string>{"disc 42"}));
    EXPECT_TRUE(rig.Events.Has("zdisc 41002A00"));
}

// A reset from a stranger raises nothing. A reset from the bound panel raises a single disc and
// zdisc, and a fresh connection binds the object again.
TEST(IpController, AResetConnectionIsClosedAndReportedOnce) {
    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Pelna());
    ASSERT_TRUE(rig.Online(panel, 42));
    // An unbound client that resets raises nothing.
    SimIPPanel stranger(77, Pelna());
    ASSERT_TRUE(stranger.Connect(rig.Port()));
    ASSERT_TRUE(stranger.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("raw 77 $$$#0000000#0000077#LOG1(0)(36)(0)(0)"); }));
    rig.Events.Take();
    stranger.Reset();
    rig.Settle();
    EXPECT_TRUE(rig.Events.Take().empty());
    // The bound one goes offline once.
    panel.Reset();
    ASSERT_TRUE(rig.PumpUntil([&] { return !obj->Connected(); }));
    rig.Settle();
    EXPECT_EQ(rig.Events.Only("disc"), (std::vector<std::string>{"disc 42"}));
    EXPECT_EQ(rig.Events.Only("zdisc"), (std::vector<std::string>{"zdisc 41002A00"}));
    // It comes back on a new connection.
    ASSERT_TRUE(rig.Online(panel, 42));
    EXPECT_TRUE(obj->Connected());
}

// With SplitLines the panel breaks its lines across reads; the information read and the requests
// must still work, so the controller joins the pieces.
TEST(IpController, LinesSplitAcrossReadsAreJoinedAndOverlongOnesDropped) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u""));
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Vistor(0x18000009));
    panel.SetFaults({.SplitLines = true});
    ASSERT_TRUE(rig.Online(panel, 42));
    EXPECT_EQ(obj->DeviceID(), 0x18000009u);
    EXPECT_TRUE(obj->ExtVersion());
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    EXPECT_TRUE(obj->ReadID(id, upgrade));
    std::uint8_t block[128] = {};
    std::uint8_t size = 32;
    EXPECT_TRUE(obj->ReadProgramBlock(0x40, size, block));
    EXPECT_EQ(size, 32);
    // A line past the bound is dropped up to its line end; the next is read.
    panel.SetFaults({});
    rig.Events.Take();
    // The tail of a 5000-character line is dropped up to CRLF instead of being read as message 2,
    // and the event after it on the same connection still arrives.
    ASSERT_TRUE(panel.SendRaw("$$$#0000000#0000042#LOG1(0)(2)" + std::string(5000, '7') + "\r\n"));
    ASSERT_TRUE(panel.SendEvent(0, 3));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("msg 42 3"); }));
    EXPECT_TRUE(rig.Events.Only("msg 42 2").empty());
}

TEST(IpController, AnObjectRemovedDuringItsOwnRequestIsFreedAfterIt) {
    // A wait far longer than the test: the read can end early only through
    // the removal.
    TQoIPSettings settings = FastSettings();
    settings.Wait = {2000, 10};
    Rig rig(settings);
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Pelna());
    ASSERT_TRUE(rig.Online(panel, 42));
    panel.SetFaults({.Silent = true});
    // A stranger's line, handled inside the request's wait, removes the object.
    rig.C.OnRawMsg.Set([&](TQoObject*, std::uint16_t source, const std::string&) {
        if (source == 99) rig.C.RemoveObjectByID(42);
    });
    SimIPPanel stranger(99, Pelna());
    ASSERT_TRUE(stranger.Connect(rig.Port()));
    ASSERT_TRUE(stranger.Identify());
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    const auto start = std::chrono::steady_clock::now();
    // ReadID fails early, in under 10 seconds, once its object is removed, instead of running out
    // the long wait.
    EXPECT_FALSE(obj->ReadID(id, upgrade));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The object is gone from the controller and its connection is closed, yet obj stays allocated
    // until Settle below.
    EXPECT_EQ(rig.C.ObjectCount(), 0u);
    EXPECT_TRUE(panel.WaitUntil([&] { return panel.PeerClosed(); }));
    rig.Settle();  // the object is freed here
}

// Four silent panels each leave an information read waiting on the default wait. Destroying the
// controller with them pending must take under 2 seconds, so the reads are ended rather than
// waited out.
TEST(IpController, FreedWithInformationReadsWaiting) {
    auto rig = std::make_unique<Rig>(TQoIPSettings{});  // the family's own 4-second wait
    ASSERT_TRUE(rig->Activate());
    std::vector<std::unique_ptr<SimIPPanel>> panels;
    for (std::uint16_t id = 1; id <= 4; ++id) {
        rig->C.AddObject(id, false, u"");
        panels.push_back(std::make_unique<SimIPPanel>(id, Pelna()));
        panels.back()->SetFaults({.Silent = true});
        ASSERT_TRUE(panels.back()->Connect(rig->Port()));
        ASSERT_TRUE(panels.back()->Identify());
    }
    ASSERT_TRUE(rig->PumpUntil([&] {
        return std::all_of(panels.begin(), panels.end(), [](const auto& p) { return !p->Requests().empty(); });
    }));
    const auto start = std::chrono::steady_clock::now();
    rig.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ReadID runs on a worker thread while the main thread pumps; the answer arrives through the pump
// and wakes the worker. done is atomic, and id and ok are read only after join.
TEST(IpController, ARequestOnAnotherThreadWaitsWhileTheControllerPumps) {
    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Pelna(0x10000042));
    ASSERT_TRUE(rig.Online(panel, 42));
    std::atomic<bool> done{false};
    std::uint32_t id = 0;
    bool ok = false;
    std::thread worker([&] {
        std::uint8_t upgrade = 0;
        ok = obj->ReadID(id, upgrade);
        done = true;
    });
    EXPECT_TRUE(rig.PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, 0x10000042u);
}

TEST(IpController, RequestsNestOnlyToTheBoundedDepth) {
    TQoIPSettings settings = FastSettings();
    // Depth 3 bounds how many status asks can nest inside one another's waits.
    settings.MaxPumpDepth = 3;
    Rig rig(settings);
    constexpr std::uint16_t kPanels = 12;
    std::vector<std::unique_ptr<SimIPPanel>> panels;
    for (std::uint16_t id = 1; id <= kPanels; ++id) rig.C.AddObject(id, false, u"");
    ASSERT_TRUE(rig.Activate());
    for (std::uint16_t id = 1; id <= kPanels; ++id) {
        panels.push_back(std::make_unique<SimIPPanel>(id, Vistor()));
        ASSERT_TRUE(rig.Online(*panels.back(), id));
        // ExtVersion is what makes an event ask the panel for its status.
        ASSERT_TRUE(rig.C.GetObjectByID(id)->ExtVersion());
    }
    // An event of each panel, all sent before the pump: each asks its panel
    // for its status and waits out the whole wait (the panels answer
    // nothing), and the lines of the other panels are handled meanwhile
    // (one panel's own lines never nest). Past the depth the events are
    // reported from the stored record, unasked.
    std::size_t before = 0;
    for (auto& p : panels) {
        p->SetFaults({.Silent = true});
        before += p->Requests().size();
    }
    for (auto& p : panels) ASSERT_TRUE(p->SendEvent(0, 13));
    // All 12 events must still be reported, within 15 seconds.
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Only("zmsg").size() == kPanels; }, 15000));
    std::size_t after = 0;
    for (auto& p : panels) after += p->Requests().size();
    // Only the nested asks reach the panels and the other nine events are reported without a
    // request, so with depth 3, after minus before is 3.
    EXPECT_EQ(after - before, std::size_t{settings.MaxPumpDepth});
}

TEST(IpController, ObjectsAndStreams) {
    Rig rig;
    // The non-ASCII description checks that wide text survives the stream.
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(300, false, u"Склад"));
    // A second 300 is refused even as a hub.
    EXPECT_EQ(rig.C.AddObject(300, true, u""), nullptr);
    obj->AddSubObject(3, u"Zone 3")->SetLoopMask({0x05, 0, 0, 0, 0, 0, 0, 0});
    obj->SetExtMode(true);
    obj->SetRedirectSubObjectAlarms(true);
    obj->SetMasterCode(TQoKey{'4', '2', 0, 0, 0, 0, 0});
    obj->SetActivityTimeout(9);
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(7, true, u"Hub"));
    hub->AddHubObject(2, u"Pelna");
    // Defaults: a hub starts with master code "1234", a plain object with "1".
    EXPECT_EQ(hub->MasterCode(), (TQoKey{'1', '2', '3', '4', 0, 0, 0}));
    EXPECT_EQ(rig.C.AddObject(8, false, u"")->MasterCode(), (TQoKey{'1', 0, 0, 0, 0, 0, 0}));
    rig.C.SetLinkTimeout(0);  // ignored
    EXPECT_EQ(rig.C.LinkTimeout(), 15);

    TQoMemoryStream s;
    rig.C.SaveToStream(s);
    s.SetPosition(0);
    TQoIPController loaded(nullptr);
    loaded.LoadFromStream(s);
    // Three objects are loaded: 300, hub 7 and 8.
    ASSERT_EQ(loaded.ObjectCount(), 3u);
    auto* o2 = static_cast<TQoIPObject*>(loaded.GetObjectByID(300));
    ASSERT_NE(o2, nullptr);
    EXPECT_EQ(o2->Description(), u"Склад");
    EXPECT_TRUE(o2->ExtMode());
    EXPECT_TRUE(o2->RedirectSubObjectAlarms());
    EXPECT_EQ(o2->MasterCode(), (TQoKey{'4', '2', 0, 0, 0, 0, 0}));
    EXPECT_EQ(o2->ActivityTimeout(), 9);
    EXPECT_EQ(o2->GetSubObjectByID(3)->LoopMask()[0], 0x05);
    // The UID follows the ID: 300 is 0x012C in the middle bytes with sub-object 3 in the low byte,
    // while hub objects sit under the 0x40 prefix instead of 0x41.
    EXPECT_EQ(o2->UID(), 0x41012C00u);
    EXPECT_EQ(o2->GetSubObjectByID(3)->UID(), 0x41012C03u);
    auto* h2 = dynamic_cast<TQoIPHub*>(loaded.GetObjectByID(7));
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(h2->GetHubObjectByID(2)->UID(), 0x40000702u);
    EXPECT_EQ(loaded.Port(), 0);
    // A sub-object's UID resolves to the object that owns it.
    EXPECT_EQ(loaded.GetObjectByUID(0x41012C03u), o2);

    // The byte stream round-trips exactly.
    TQoMemoryStream again;
    loaded.SaveToStream(again);
    EXPECT_EQ(again.Bytes(), s.Bytes());

    // ChangeObjectType drops the sub-objects and keeps the description.
    auto* changed = rig.C.ChangeObjectType(300, true);
    ASSERT_NE(dynamic_cast<TQoIPHub*>(changed), nullptr);
    EXPECT_EQ(changed->Description(), u"Склад");
    EXPECT_EQ(static_cast<TQoIPHub*>(changed)->HubObjectCount(), 0);
    // Changing an object to the type it already has returns the same object, and an unknown ID
    // gives null.
    EXPECT_EQ(rig.C.ChangeObjectType(300, true), changed);
    EXPECT_EQ(rig.C.ChangeObjectType(301, true), nullptr);

    // GetObjectStatusByUID: a missing sub-object leaves the outputs alone.
    std::uint8_t st = 9;
    bool guard = true;
    // Object 8 exists but has no sub-object 0x99, so the call fails and st keeps 9.
    EXPECT_FALSE(rig.C.GetObjectStatusByUID(0x41000899u, st, guard));
    EXPECT_EQ(st, 9);
    EXPECT_TRUE(rig.C.GetObjectStatusByUID(0x99000800u, st, guard));  // the family byte is not compared
    // Low byte 0 names object 8 itself, which is offline and not guarded.
    EXPECT_EQ(st, kZelkStatusOffline);
    EXPECT_FALSE(guard);
}

// A controller with 255 sub-objects and 255 hub objects must load, and the same stream one byte
// short must fail with kQoLoadError.
TEST(IpController, CorruptStreamsFailToLoad) {
    Rig rig;
    auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(1, false, u""));
    for (int i = 1; i <= 255; ++i) ASSERT_NE(obj->AddSubObject(static_cast<std::uint8_t>(i), u""), nullptr);
    EXPECT_EQ(obj->AddSubObject(0, u""), nullptr);  // a 256th is refused
    EXPECT_EQ(obj->SubObjectCount(), 255);
    auto* hub = static_cast<TQoIPHub*>(rig.C.AddObject(2, true, u""));
    for (int i = 1; i <= 255; ++i) ASSERT_NE(hub->AddHubObject(static_cast<std::uint8_t>(i), u""), nullptr);
    EXPECT_EQ(hub->AddHubObject(0, u""), nullptr);
    EXPECT_EQ(hub->HubObjectCount(), 255);
    TQoMemoryStream good;
    rig.C.SaveToStream(good);
    const auto load = [](std::vector<std::uint8_t> bytes) {
        TQoMemoryStream s(std::move(bytes));
        TQoIPController c(nullptr);
        try {
            c.LoadFromStream(s);
            return std::string("loaded");
        } catch (const EQoError& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(load(good.Bytes()), "loaded");
    auto cut = good.Bytes();
    cut.resize(cut.size() - 1);
    EXPECT_EQ(load(cut), kQoLoadError);

    // One more sub-object, written by hand: a stored object with 256 loads.
    Rig small;
    auto* one = static_cast<TQoIPObject*>(small.C.AddObject(1, false, u""));
    one->AddSubObject(1, u"");
    TQoMemoryStream s1;
    small.C.SaveToStream(s1);
    // The sub-object count sits after the controller's tag, child count, the
    // class name of the object and the object's tag.
    auto bytes = s1.Bytes();
    // Class names are stored as 16-bit units, so the object's name takes twice its length in
    // bytes.
    const std::size_t nameUnits = std::char_traits<char>::length(TQoIPObject::kClassName);
    const std::size_t countAt = 4 + 4 + 4 + 2 * nameUnits + 4;
    // Copies the only sub-object's record: from just after the count through its name count, a
    // 14-unit class name and its fields.
    std::vector<std::uint8_t> sub(
        bytes.begin() + static_cast<std::ptrdiff_t>(countAt + 4),
        bytes.begin() + static_cast<std::ptrdiff_t>(countAt + 4 + 4 + 2 * 14 + 4 + 4 + 2 + 1 + 8));
    // The four count bytes become the little-endian value 0x0100, which is 256.
    bytes[countAt] = 0;
    bytes[countAt + 1] = 1;  // 256 children
    // 255 more copies of the record make up the 256 the count now claims.
    for (int i = 1; i < 256; ++i)
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(countAt + 4), sub.begin(), sub.end());
    EXPECT_EQ(load(bytes), "loaded");

    // An activity time-out of 0 is no stream of ours.
    Rig zero;
    zero.C.AddObject(5, false, u"");
    TQoMemoryStream s2;
    zero.C.SaveToStream(s2);
    auto z = s2.Bytes();
    // ID (2), then the time-out (2) after the description's count (2): the
    // object's fields come after its tag and child count.
    const std::size_t fields = 4 + 4 + 4 + 2 * nameUnits + 4 + 4;
    z[fields + 2 + 2] = 0;
    z[fields + 2 + 3] = 0;
    EXPECT_EQ(load(z), kQoLoadError);
}

TEST(IpController, AnObjectUnderAnythingButTheControllerFailsItsEventsWithAnInvalidCast) {
    // A panel object under a plain tree object: every operation
    // that raises events fails with the error and changes nothing; without
    // an owner they only store.
    RegisterQoClasses();
    TQoMemoryStream stream;
    {
        TQoIPController c(nullptr);
        c.AddObject(12, false, u"");
        c.SaveToStream(stream);  // its objects first, as a plain root reads them
    }
    stream.SetPosition(0);
    // The root is a plain tree object, so the loaded panel object's owner is not a controller.
    TQoObject root(nullptr);
    root.LoadFromStream(stream);
    ASSERT_EQ(root.ItemCount(), 1u);
    auto* obj = dynamic_cast<TQoIPObject*>(root.Item(0));
    ASSERT_NE(obj, nullptr);
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"ExtMode", [&] { obj->SetExtMode(true); }},
        {"RedirectSubObjectAlarms", [&] { obj->SetRedirectSubObjectAlarms(true); }},
        {"AddSubObject", [&] { obj->AddSubObject(1, u""); }},
        {"RemoveSubObjectByID", [&] { obj->RemoveSubObjectByID(1); }},
    };
    // Each operation must throw an error that mentions "Invalid cast"; reaching ADD_FAILURE means
    // it did not throw.
    for (const auto& [name, op] : ops) {
        try {
            op();
            ADD_FAILURE() << name << ": no error";
        } catch (const EQoError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid cast"), std::string::npos) << name << ": " << e.what();
        }
    }
    // The failed operations leave both flags off and add no sub-object.
    EXPECT_FALSE(obj->ExtMode());
    EXPECT_FALSE(obj->RedirectSubObjectAlarms());
    EXPECT_EQ(obj->SubObjectCount(), 0);

    // With no owner at all, the same setters only store, and adding a sub-object succeeds.
    TQoIPObject lone(nullptr, 13, u"");
    lone.SetRedirectSubObjectAlarms(true);
    EXPECT_TRUE(lone.RedirectSubObjectAlarms());
    EXPECT_NE(lone.AddSubObject(1, u""), nullptr);
}
