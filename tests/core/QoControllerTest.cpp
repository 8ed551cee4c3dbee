// The controller: the mapping of device log messages to Zelk messages (one
// table of golden examples against a recording sink), the other dispatchers,
// channels (add, remove, change of type) and the device lookups.
#include <gtest/gtest.h>

#include "core/QoClasses.h"
#include "tests/core/ScanTestSupport.h"

using namespace scantest;
using qorsim::Bytes;

namespace {

// Fixed device IDs shared by the tests. AddDevice picks the driver class from the ID. The casts
// below show these IDs give a Vistor panel, a Pelna panel, a hub and a power supply.
constexpr std::uint32_t kVistorID = 0x18001234;
constexpr std::uint32_t kPelnaID = 0x10000012;
constexpr std::uint32_t kHubID = 0x40000007;
constexpr std::uint32_t kPowerID = 0x60000005;

// A Vistor panel (zones A = 1 with loop 2, B = 2 with loops 2 and 9) whose
// status was read from its simulator: zone A armed, loop 2 on guard; a power
// supply on a second channel. Every Zelk event goes into Lines by object name.
struct DispatchRig {
    // The simulator state is set before the model is added, so ReadStatus picks it up. The channel
    // is opened only long enough to read the panel's status, then closed, so the dispatch tests
    // send their events with no live scan. SetSMOnline(true) on the panel and the power supply
    // follows the read.
    DispatchRig() {
        RegisterDrivers();
        auto model = std::make_shared<qorsim::VistorModel>(kVistorID);
        // Zone bit 1 armed and loop 2 on guard. Zone A (number 1) therefore reports "2g", while
        // zone B (number 2), not armed, reports a plain "3" in every expected line.
        model->State.Status.ZoneOnGuardMask = Loops({1});
        model->State.Status.LoopOnGuardMask = Loops({2});
        Sim.Add(model);
        // The port number is bound to the in-process line before the channel is created on it. The
        // port factory then makes the serial channel talk to this simulator rather than to a real
        // device.
        qorsim::BindCom(Com, "/dev/qor-in-process-line");
        TQoChannel* channel = Controller.AddChannel(1, static_cast<std::uint8_t>(Com), u"");
        dynamic_cast<TQoSerialChannel*>(channel)->SetPortFactory([this] { return Sim.MakePort(); });
        // The shortest link attempt delay the channel accepts, so Open and ReadStatus do not wait
        // long between attempts.
        channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        Panel = dynamic_cast<TQoControlDevice*>(channel->AddDevice(kVistorID, u"", nullptr));
        // The zone numbers 1 and 2 match the bits of ZoneOnGuardMask. The loop masks decide which
        // zones an extended-mode loop message reaches: loop 2 reaches both A and B, loop 9 only B,
        // and loop 5 neither.
        ZoneA = Panel->AddSubDevice(1, u"A");
        ZoneB = Panel->AddSubDevice(2, u"B");
        ZoneA->SetLoopMask(ObjectLoops({2}));
        ZoneB->SetLoopMask(ObjectLoops({2, 9}));
        // Open(false) connects without a background scan; ReadStatus needs the open line, and
        // Close leaves the channel idle for the tests.
        channel->Open(false);
        Panel->ReadStatus();
        channel->Close();
        Panel->SetSMOnline(true);
        // A second channel on the same port number. It is never opened here, so the shared port is
        // not contended.
        Power = Controller.AddChannel(2, static_cast<std::uint8_t>(Com), u"")->AddDevice(kPowerID, u"", nullptr);
        Power->SetSMOnline(true);
        // Names turn UIDs into the single letters of the expected lines. Any other UID prints as
        // hex through Object. The power supply is keyed by ZelkCoreUID(kPowerID), the UID its Zelk
        // events carry.
        Names[Panel->UID()] = "P";
        Names[ZoneA->UID()] = "A";
        Names[ZoneB->UID()] = "B";
        Names[ZelkCoreUID(kPowerID)] = "S";
    }

    // Formats "name status", adding "g" when on guard. For example, zone B with status 3 and no
    // guard gives "B 3", and the panel with status 2 on guard gives "P 2g".
    std::string Object(std::uint32_t uid, std::uint8_t status, bool guard) const {
        const auto it = Names.find(uid);
        return (it == Names.end() ? Hex(uid) : it->second) + " " + std::to_string(status) + (guard ? "g" : "");
    }

    // Installs recording handlers on the controller. With zelkMsg false, the Zelk message handler
    // is cleared by assigning an empty function, which exercises the path where that handler is
    // absent.
    void Record(bool zelkMsg = true) {
        // Every device log message first raises OnDeviceLogMsg with the controller as sender. This
        // is why each expected list starts with "log".
        Controller.SetOnDeviceLogMsg([this](TQoObject* sender, std::uint32_t, const TQoEventMsg&) {
            EXPECT_EQ(sender, &Controller);
            Lines.push_back("log");
        });
        // Records the "status ..." lines that some codes emit after their message: power-on, the
        // master key, and a redirected disarm.
        Controller.SetOnZelkObjectStatus([this](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&,
                                                bool guard) { Lines.push_back("status " + Object(uid, st, guard)); });
        if (!zelkMsg) {
            Controller.SetOnZelkObjectMsg({});
            return;
        }
        // Checks that every mapped Zelk message carries its own UID in m.UID, with Rank and Arg3
        // always zero.
        Controller.SetOnZelkObjectMsg([this](TQoObject* sender, std::uint32_t uid, const TZelkEventMsg& m,
                                             std::uint8_t st, const TZelkStatusExt&, bool guard) {
            EXPECT_EQ(sender, &Controller);
            EXPECT_EQ(m.UID, uid);
            EXPECT_EQ(m.Rank, 0);
            EXPECT_EQ(m.Arg3, 0);
            // "P 17 2 5 2g": object, code, arguments, its status (g: on guard).
            const std::string object = Object(uid, st, guard);
            // Splits the name off at the first space, so code and arguments go between name and
            // status. For example, "P 2g" with code 17, Arg1 2 and Arg2 5 becomes "P 17 2 5 2g".
            const std::size_t space = object.find(' ');
            Lines.push_back(object.substr(0, space) + " " + std::to_string(m.Code) + " " + std::to_string(m.Arg1) +
                            " " + std::to_string(m.Arg2) + object.substr(space));
        });
    }

    ScopedScanPauses Pauses;
    qorsim::PortLinkSim Sim;
    unsigned Com = linktest::NextCom();
    TQoController Controller{nullptr};
    TQoControlDevice* Panel = nullptr;
    TQoSubDevice* ZoneA = nullptr;
    TQoSubDevice* ZoneB = nullptr;
    TQoDevice* Power = nullptr;
    std::map<std::uint32_t, std::string> Names;
    std::vector<std::string> Lines;
};

// Builds a device log message for the tests. Arg3 is the loop mask, which the loop codes expand
// into one message per set loop.
TQoEventMsg Msg(std::uint32_t id, std::uint8_t code, std::uint8_t arg1, std::uint8_t arg2, const TQoLoopMask& arg3) {
    TQoEventMsg m;
    m.ID = id;
    m.Code = code;
    m.Arg1 = arg1;
    m.Arg2 = arg2;
    m.Arg3 = arg3;
    return m;
}

}  // namespace

TEST(QoController, PanelLogMessagesMapToZelkMessages) {
    struct Case {
        const char* Name;
        bool Ext;
        bool Redirect;
        std::uint8_t Code;
        std::uint8_t Arg1;
        std::uint8_t Arg2;
        TQoLoopMask Arg3;
        std::vector<std::string> Expected;
    };
    // One loop byte, 0x12, for the access case. The expected key 4660 equals 0x12 * 256 + 0x34,
    // the first loop byte as the high byte and Arg1 as the low byte, in both modes.
    TQoLoopMask access{};
    access[0] = 0x12;
    // The table in short. Without extended mode everything goes to the panel; a loop code with
    // Arg1 0 gives one message per loop in Arg3, with that loop in Arg1. In extended mode, each
    // zone whose mask holds the loop gets the message in zone order, and with redirection the
    // panel follows per loop, except code 12. For codes 6 and 7, Arg2 names the zone, and an
    // unknown zone drops the message. Codes 1 and 8 reach the panel and then send every zone's
    // status.
    const Case cases[] = {
        // Not extended: everything goes to the panel.
        {"loop code, Arg1 0: one message per loop set",
         false,
         false,
         17,
         0,
         5,
         Loops({2, 9}),
         {"log", "P 17 2 5 2g", "P 17 9 5 2g"}},
        {"loop code, Arg1 names the loop", false, false, 21, 9, 7, Loops({2}), {"log", "P 21 9 7 2g"}},
        {"loop code with no loops: no message", false, false, 30, 0, 0, {}, {"log"}},
        {"access: key number from Arg1 and the first loop byte",
         false,
         false,
         39,
         0x34,
         3,
         access,
         {"log", "P 39 4660 3 2g"}},
        {"any other code", false, false, 2, 5, 6, Loops({3}), {"log", "P 2 5 6 2g"}},
        // Extended: zones by their loops, the panel by redirection.
        {"zones with each loop",
         true,
         false,
         17,
         0,
         5,
         Loops({2, 9}),
         {"log", "A 17 2 5 2g", "B 17 2 5 3", "B 17 9 5 3"}},
        {"with redirection the panel follows each loop",
         true,
         true,
         17,
         0,
         5,
         Loops({2, 9}),
         {"log", "A 17 2 5 2g", "B 17 2 5 3", "P 17 2 5 2g", "B 17 9 5 3", "P 17 9 5 2g"}},
        {"return from fault with redirection: zones only", true, true, 12, 0, 0, Loops({9}), {"log", "B 12 9 0 3"}},
        {"alarm naming its loop, redirected",
         true,
         true,
         21,
         2,
         7,
         {},
         {"log", "A 21 2 7 2g", "B 21 2 7 3", "P 21 2 7 2g"}},
        {"fire-loop verification naming its loop", true, false, 30, 2, 0, {}, {"log", "A 30 2 0 2g", "B 30 2 0 3"}},
        {"a loop no zone has", true, true, 23, 5, 0, {}, {"log", "P 23 5 0 2g"}},
        {"arming with neither key nor zone: the panel", true, false, 6, 0, 0, {}, {"log", "P 6 0 0 2g"}},
        {"arming of a zone: that zone", true, false, 6, 3, 2, {}, {"log", "B 6 3 2 3"}},
        {"disarming of a zone, redirected: then the panel's status",
         true,
         true,
         7,
         3,
         1,
         {},
         {"log", "A 7 3 1 2g", "status P 2g"}},
        {"arming of a zone the panel lacks", true, false, 6, 3, 9, {}, {"log"}},
        {"power-on: the panel, then every zone's status",
         true,
         false,
         1,
         0,
         0,
         {},
         {"log", "P 1 0 0 2g", "status A 2g", "status B 3"}},
        {"the master key likewise", true, true, 8, 1, 0, {}, {"log", "P 8 1 0 2g", "status A 2g", "status B 3"}},
        {"access in extended mode", true, false, 39, 0x34, 3, access, {"log", "P 39 4660 3 2g"}},
        {"any other code in extended mode", true, false, 40, 5, 6, Loops({2}), {"log", "P 40 5 6 2g"}},
    };
    // Each case gets a fresh rig, so mode flags and recorded lines never carry over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        DispatchRig rig;
        rig.Panel->SetExtMode(c.Ext);
        rig.Panel->SetRedirectSubDeviceAlarms(c.Redirect);
        rig.Record();
        // The expectation right after relies on the controller dispatching before SendDeviceLogMsg
        // returns.
        SendDeviceLogMsg(&rig.Controller, *rig.Panel, Msg(kVistorID, c.Code, c.Arg1, c.Arg2, c.Arg3));
        EXPECT_EQ(rig.Lines, c.Expected);
    }
}

// A power supply's message goes to its own Zelk UID with status 3 and no guard. Arg1 and Arg2 pass
// through unchanged, and the single loop in Arg3 still yields just one message.
TEST(QoController, PowerSupplyMessagesCarryStatusThreeAndNoGuard) {
    DispatchRig rig;
    rig.Record();
    SendDeviceLogMsg(&rig.Controller, *rig.Power, Msg(kPowerID, 13, 4, 5, Loops({1})));
    EXPECT_EQ(rig.Lines, (std::vector<std::string>{"log", "S 13 4 5 3"}));
}

TEST(QoController, WithoutAZelkMessageHandlerOnlyTheDeviceEventIsRaised) {
    DispatchRig rig;
    rig.Panel->SetExtMode(true);
    // In extended mode, codes 1, 6, 17 and 39 would otherwise yield zone messages and, for code 1,
    // status events. Without the Zelk message handler, even those status events are not raised.
    rig.Record(false);
    for (std::uint8_t code : {1, 6, 17, 39})
        SendDeviceLogMsg(&rig.Controller, *rig.Panel, Msg(kVistorID, code, 0, 1, Loops({2})));
    EXPECT_EQ(rig.Lines, std::vector<std::string>(4, "log"));
}

// The device-level event comes first, then the Zelk event for the panel. In extended mode the
// zones follow in zone order, with A armed and B not; without extended mode only the panel is
// reported.
TEST(QoController, ConnectionAndStatusEventsReachThePanelAndItsZones) {
    struct Case {
        const char* Name;
        bool Ext;
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"not extended", false, {"dev+", "z+ P 2g", "status", "zs P 2g", "dev-", "z- P"}},
        {"extended",
         true,
         {"dev+", "z+ P 2g", "z+ A 2g", "z+ B 3", "status", "zs P 2g", "zs A 2g", "zs B 3", "dev-", "z- P", "z- A",
          "z- B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        DispatchRig rig;
        rig.Panel->SetExtMode(c.Ext);
        std::vector<std::string>& lines = rig.Lines;
        // Any pointer serves as the payload; the handlers check that it arrives unchanged with
        // both the connected and the status events.
        const void* status = &rig;
        rig.Controller.SetOnDeviceConnected([&](TQoObject*, std::uint32_t id, const void* p) {
            EXPECT_EQ(id, kVistorID);
            EXPECT_EQ(p, status);
            lines.push_back("dev+");
        });
        rig.Controller.SetOnDeviceStatus([&](TQoObject*, std::uint32_t, const void* p) {
            EXPECT_EQ(p, status);
            lines.push_back("status");
        });
        rig.Controller.SetOnDeviceDisconnected([&](TQoObject*, std::uint32_t) { lines.push_back("dev-"); });
        rig.Controller.SetOnZelkObjectConnected([&](TQoObject*, std::uint32_t uid, std::uint8_t st,
                                                    const TZelkStatusExt&,
                                                    bool g) { lines.push_back("z+ " + rig.Object(uid, st, g)); });
        rig.Controller.SetOnZelkObjectStatus([&](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&,
                                                 bool g) { lines.push_back("zs " + rig.Object(uid, st, g)); });
        rig.Controller.SetOnZelkObjectDisconnected(
            [&](TQoObject*, std::uint32_t uid) { lines.push_back("z- " + rig.Object(uid, 0, false).substr(0, 1)); });
        SendDeviceConnected(&rig.Controller, *rig.Panel, status);
        SendDeviceStatus(&rig.Controller, *rig.Panel, status);
        SendDeviceDisconnected(&rig.Controller, *rig.Panel);
        EXPECT_EQ(lines, c.Expected);
    }
}

TEST(QoController, ZoneHubAndUnassignedEvents) {
    DispatchRig rig;
    std::vector<std::string> lines;
    // Nothing assigned: nothing happens.
    SendDeviceConnected(&rig.Controller, *rig.Panel, nullptr);
    SendHubConnected(&rig.Controller, *rig.Panel);
    rig.Controller.SetOnHubConnected([&](TQoObject* s, std::uint32_t id) {
        EXPECT_EQ(s, &rig.Controller);
        lines.push_back("hub+ " + Hex(id));
    });
    rig.Controller.SetOnHubDisconnected([&](TQoObject*, std::uint32_t id) { lines.push_back("hub- " + Hex(id)); });
    rig.Controller.SetOnZelkObjectConnected([&](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&,
                                                bool g) { lines.push_back("z+ " + rig.Object(uid, st, g)); });
    rig.Controller.SetOnZelkObjectDisconnected(
        [&](TQoObject*, std::uint32_t uid) { lines.push_back("z- " + Hex(uid)); });
    SendHubConnected(&rig.Controller, *rig.Panel);
    SendHubDisconnected(&rig.Controller, *rig.Panel);
    // The zone events are Zelk events only, with the zone's own status.
    rig.Panel->SetExtMode(true);
    // A zone connect raises only the Zelk event, with the zone's own status "3". Its disconnect is
    // recorded as raw hex of the zone UID, because that handler bypasses Names.
    SendSubDeviceConnected(&rig.Controller, *rig.ZoneB);
    SendSubDeviceDisconnected(&rig.Controller, *rig.ZoneB);
    EXPECT_EQ(lines, (std::vector<std::string>{"hub+ " + Hex(kVistorID), "hub- " + Hex(kVistorID), "z+ B 3",
                                               "z- " + Hex(rig.ZoneB->UID())}));
    // The event properties read back what was assigned.
    EXPECT_TRUE(static_cast<bool>(rig.Controller.OnHubConnected()));
    EXPECT_FALSE(static_cast<bool>(rig.Controller.OnDeviceLogMsg()));
    rig.Controller.SetOnHubConnected({});
    EXPECT_FALSE(static_cast<bool>(rig.Controller.OnHubConnected()));
}

TEST(QoController, AddsAndRemovesChannels) {
    TQoController controller(nullptr);
    EXPECT_EQ(controller.ChannelCount(), 0);
    // A std::uint8_t port selects a serial channel. The std::uint16_t port overloads, with a
    // numeric or text address, create network channels.
    TQoChannel* serial = controller.AddChannel(1, std::uint8_t{3}, u"one");
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial->ClassName(), "TQoSerialChannel");
    EXPECT_EQ(dynamic_cast<TQoSerialChannel*>(serial)->Port(), 3);
    EXPECT_EQ(serial->Owner(), &controller);
    EXPECT_FALSE(serial->Connected());
    // An ID in use: null, nothing added.
    EXPECT_EQ(controller.AddChannel(1, std::uint8_t{4}, u""), nullptr);
    EXPECT_EQ(controller.AddChannel(1, std::uint16_t{5000}, std::uint32_t{0x0A000001}, u""), nullptr);
    EXPECT_EQ(controller.ChannelCount(), 1);

    struct Case {
        const char* Address;
        bool Added;
    };
    // Address text must be four dotted numbers of at most 255. The broadcast form, words and empty
    // text are refused as well.
    const Case addresses[] = {
        {"10.0.0.2", true}, {"1.2.3.256", false}, {"255.255.255.255", false}, {"ten", false}, {"", false}};
    // id advances only when a channel is added, so the one accepted address takes ID 2 and the
    // count ends at 2.
    std::uint32_t id = 2;
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.Address);
        TQoChannel* net = controller.AddChannel(id, std::uint16_t{5000}, std::string(a.Address), u"net");
        EXPECT_EQ(net != nullptr, a.Added);
        if (net != nullptr) {
            EXPECT_EQ(dynamic_cast<TQoNetChannel*>(net)->IPString(), a.Address);
            EXPECT_EQ(dynamic_cast<TQoNetChannel*>(net)->Port(), 5000);
            ++id;
        }
    }
    EXPECT_EQ(controller.ChannelCount(), 2);
    // Indices start at 0, so index 1 is the second channel; an index past the end gives null.
    EXPECT_EQ(controller.GetChannelByIndex(1)->ChannelID(), 2u);
    EXPECT_EQ(controller.GetChannelByIndex(2), nullptr);
    EXPECT_EQ(controller.GetChannelByID(2), controller.GetChannelByIndex(1));
    EXPECT_TRUE(controller.IsChannelIDAlreadyExists(1));
    EXPECT_FALSE(controller.IsChannelIDAlreadyExists(7));

    // Removing nothing, or a channel of another owner, changes nothing.
    TQoSerialChannel stranger(nullptr, 9, 1, u"");
    controller.RemoveChannel(nullptr);
    controller.RemoveChannel(&stranger);
    controller.RemoveChannelByID(7);
    EXPECT_EQ(controller.ChannelCount(), 2);
    controller.RemoveChannelByID(1);
    EXPECT_EQ(controller.ChannelCount(), 1);
    EXPECT_EQ(controller.GetChannelByID(1), nullptr);
}

TEST(QoController, RemovingAnOpenChannelClosesItFirst) {
    ScanRig rig;
    rig.Sim.Add(std::make_shared<qorsim::VistorModel>(kVistorID));
    ASSERT_NE(rig.Channel->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor("dev+ " + Hex(kVistorID)));
    // Removing an open channel closes it first, so the panel's disconnect is the last device event
    // recorded.
    rig.Controller.RemoveChannel(rig.Channel);
    EXPECT_EQ(rig.Events.Events().back(), "dev- " + Hex(kVistorID));
    EXPECT_EQ(rig.Controller.ChannelCount(), 0);
    // Re-adds a channel at ID 1 so that rig.Channel points again at a channel the controller owns.
    rig.Channel = rig.Controller.AddChannel(1, static_cast<std::uint8_t>(rig.Com), u"");
}

TEST(QoController, FindsDevicesBehindHubsAndZonesByUID) {
    RegisterDrivers();
    TQoController controller(nullptr);
    TQoChannel* hubs = controller.AddChannel(1, std::uint8_t{1}, u"");
    TQoChannel* direct = controller.AddChannel(2, std::uint8_t{2}, u"");
    auto* hub = dynamic_cast<TQoHub*>(hubs->AddDevice(kHubID, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    auto* behind = dynamic_cast<TQoControlDevice*>(hub->AddDevice(kVistorID, u"", nullptr));
    ASSERT_NE(behind, nullptr);
    ASSERT_NE(direct->AddDevice(kPelnaID, u"", nullptr), nullptr);
    ASSERT_NE(hub->AddDevice(kPowerID, u"", nullptr), nullptr);
    // IDs are unique across the controller.
    EXPECT_EQ(direct->AddDevice(kVistorID, u"", nullptr), nullptr);
    EXPECT_EQ(hub->AddDevice(kPelnaID, u"", nullptr), nullptr);

    EXPECT_EQ(controller.GetDeviceByID(kVistorID), behind);
    EXPECT_EQ(controller.GetDeviceByID(kHubID), hub);
    EXPECT_EQ(controller.GetDeviceByID(kPelnaID), direct->GetDeviceByID(kPelnaID));
    EXPECT_TRUE(controller.IsDeviceIDAlreadyExists(kPowerID));
    EXPECT_EQ(controller.GetDeviceByID(0x18000099), nullptr);

    TQoSubDevice* zone = behind->AddSubDevice(5, u"");
    ASSERT_NE(zone, nullptr);
    // A zone UID shares the panel's UID apart from the zone part. GetDeviceByUID resolves a zone's
    // UID to its owning panel.
    EXPECT_EQ(zone->UID(), 0x12123405u);
    EXPECT_EQ(controller.GetDeviceByUID(zone->UID()), behind);
    EXPECT_EQ(controller.GetDeviceByUID(behind->UID()), behind);
    EXPECT_EQ(controller.GetDeviceByUID(ZelkCoreUID(kPowerID)), controller.GetDeviceByID(kPowerID));
    EXPECT_EQ(controller.GetDeviceByUID(0x12999900), nullptr);

    // The out-parameters are preset to other values to show they are written. A panel never
    // brought online reads offline and not on guard, and its zone reads the same.
    std::uint8_t status = 0;
    bool guard = true;
    EXPECT_TRUE(controller.GetDeviceStatusByUID(behind->UID(), status, guard));
    EXPECT_EQ(status, kZelkStatusOffline);
    EXPECT_FALSE(guard);
    status = 0;
    guard = true;
    EXPECT_TRUE(controller.GetDeviceStatusByUID(zone->UID(), status, guard));
    EXPECT_EQ(status, kZelkStatusOffline);
    EXPECT_FALSE(guard);
    // Preset to 9 to show that a false result leaves the outputs untouched. This holds both for a
    // missing zone and for a UID whose device is not a panel.
    status = 9;
    EXPECT_FALSE(controller.GetDeviceStatusByUID(behind->UID() | 6, status, guard));      // no zone 6
    EXPECT_FALSE(controller.GetDeviceStatusByUID(ZelkCoreUID(kPowerID), status, guard));  // not a panel
    EXPECT_EQ(status, 9);
}

TEST(QoController, ChangeChannelTypeMovesTheDevices) {
    RegisterQoClasses();
    RegisterDrivers();
    TQoController controller(nullptr);
    TQoChannel* old = controller.AddChannel(4, std::uint8_t{1}, u"line");
    // LinkDelay 500 is set on the old channel. The new channel's value of 100 shows that link
    // settings are not carried over by a type change.
    old->SetLinkDelay(500);
    auto* hub = dynamic_cast<TQoHub*>(old->AddDevice(kHubID, u"hub", nullptr));
    ASSERT_NE(hub, nullptr);
    hub->AddDevice(kVistorID, u"panel", nullptr);
    hub->AddDevice(kPelnaID, u"", nullptr);
    old->SetTag(77);

    // Same type: only the port changes.
    EXPECT_EQ(controller.ChangeChannelType(4, std::uint8_t{6}), old);
    EXPECT_EQ(dynamic_cast<TQoSerialChannel*>(old)->Port(), 6);
    // Unknown ID, bad address text: nothing.
    EXPECT_EQ(controller.ChangeChannelType(5, std::uint8_t{6}), nullptr);
    // "1.2.3" has three parts and is refused; channel 4 stays the original object.
    EXPECT_EQ(controller.ChangeChannelType(4, std::uint16_t{5000}, std::string("1.2.3")), nullptr);
    EXPECT_EQ(controller.GetChannelByID(4), old);

    // To UDP: a new channel, the devices moved into it.
    TQoChannel* net = controller.ChangeChannelType(4, std::uint16_t{5000}, std::string("10.1.2.3"));
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(controller.ChannelCount(), 1);
    EXPECT_EQ(controller.GetChannelByID(4), net);
    EXPECT_STREQ(net->ClassName(), "TQoNetChannel");
    EXPECT_EQ(net->Description(), u"line");
    EXPECT_EQ(net->LinkDelay(), 100);  // default link settings
    EXPECT_TRUE(net->HubMode());
    EXPECT_EQ(dynamic_cast<TQoNetChannel*>(net)->IPString(), "10.1.2.3");
    ASSERT_EQ(net->DeviceCount(), 1);
    auto* moved = dynamic_cast<TQoHub*>(net->GetDeviceByIndex(0));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->Description(), u"hub");
    ASSERT_EQ(moved->DeviceCount(), 2);
    EXPECT_EQ(moved->GetDeviceByIndex(0)->ID(), kVistorID);
    EXPECT_EQ(moved->GetDeviceByIndex(1)->ID(), kPelnaID);
    EXPECT_EQ(controller.GetDeviceByID(kVistorID)->Owner(), moved);

    // UDP to UDP: port and address only.
    EXPECT_EQ(controller.ChangeChannelType(4, std::uint16_t{6000}, std::uint32_t{0x0A000009}), net);
    EXPECT_EQ(dynamic_cast<TQoNetChannel*>(net)->Port(), 6000);
    // And back to serial.
    TQoChannel* serial = controller.ChangeChannelType(4, std::uint8_t{2});
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial->ClassName(), "TQoSerialChannel");
    EXPECT_EQ(dynamic_cast<TQoHub*>(serial->GetDeviceByIndex(0))->DeviceCount(), 2);
}

TEST(QoController, ChangeChannelTypeKeepsTheOldChannelOnFailure) {
    RegisterQoClasses();
    RegisterDrivers();
    ScanRig rig;
    // A power supply cannot be carried through a stream (its class is not
    // registered): the change fails and the old channel stays as it was.
    TQoChannel* withPower = rig.Controller.AddChannel(2, std::uint8_t{1}, u"");
    ASSERT_NE(withPower->AddDevice(kPowerID, u"", nullptr), nullptr);
    // The failed change leaves ID 2 on the original channel with its device. The count of 2
    // includes the rig's own channel 1.
    EXPECT_EQ(rig.Controller.ChangeChannelType(2, std::uint16_t{5000}, std::uint32_t{0x0A000001}), nullptr);
    EXPECT_EQ(rig.Controller.GetChannelByID(2), withPower);
    EXPECT_EQ(withPower->DeviceCount(), 1);
    EXPECT_EQ(rig.Controller.ChannelCount(), 2);
    // An open channel is not changed.
    rig.Sim.Add(std::make_shared<qorsim::VistorModel>(kVistorID));
    rig.Channel->AddDevice(kVistorID, u"", nullptr);
    // While the channel is open, changes to network and to serial are both refused, and the serial
    // port stays rig.Com.
    ASSERT_TRUE(rig.Channel->Open(false));
    EXPECT_EQ(rig.Controller.ChangeChannelType(1, std::uint16_t{5000}, std::uint32_t{0x0A000001}), nullptr);
    EXPECT_EQ(rig.Controller.ChangeChannelType(1, std::uint8_t{9}), nullptr);
    EXPECT_EQ(dynamic_cast<TQoSerialChannel*>(rig.Channel)->Port(), rig.Com);
}

// The controller leaves its scope with a channel open and scanning. Closing the channel during
// destruction still reaches the recorder: first the device disconnect, then the Zelk disconnect
// for the panel's core UID.
TEST(QoController, DestroyingTheControllerClosesItsChannelsWhileItsEventsStillArrive) {
    EventRecorder events;
    qorsim::PortLinkSim sim;
    ScopedScanPauses pauses;
    RegisterDrivers();
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, "/dev/qor-in-process-line");
    sim.Add(std::make_shared<qorsim::VistorModel>(kVistorID));
    {
        TQoController controller(nullptr);
        events.Attach(controller, true);
        TQoChannel* channel = controller.AddChannel(1, static_cast<std::uint8_t>(com), u"");
        dynamic_cast<TQoSerialChannel*>(channel)->SetPortFactory([&sim] { return sim.MakePort(); });
        channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        channel->AddDevice(kVistorID, u"", nullptr);
        ASSERT_TRUE(channel->Open(true));
        ASSERT_TRUE(events.WaitFor("dev+ " + Hex(kVistorID)));
    }
    // The recorder is declared before the inner scope, so it outlives the controller and keeps the
    // events raised during its destruction.
    const auto all = events.Events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "dev- " + Hex(kVistorID));
    EXPECT_EQ(all.back(), "z- " + Hex(ZelkCoreUID(kVistorID)));
}
