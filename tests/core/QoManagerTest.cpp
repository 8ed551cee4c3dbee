// The device manager: the whole tree to a stream and back (byte for byte),
// corrupt streams refused, the 72-byte controller, opening and closing all
// channels, the device count and its trimming, and the events it passes on.
#include <gtest/gtest.h>

#include "core/QoClasses.h"
#include "tests/core/ScanTestSupport.h"

using namespace scantest;
using qorsim::Bytes;

namespace {

// The tree tests depend on the device factory turning each ID into its family's class: after a
// load kVistorID comes back as a TQoVistor, kPelnaID as a TQoPelna and kHubID as a TQoHub, while
// kPowerID makes a device whose class the loader refuses.
constexpr std::uint32_t kVistorID = 0x18000021;
constexpr std::uint32_t kPelnaID = 0x10000012;
constexpr std::uint32_t kHubID = 0x40000007;
constexpr std::uint32_t kPowerID = 0x60000005;

// Writes each UTF-16 code unit low byte first, with no length and no terminator, the way class
// names appear inside a stream; u"AB" gives {0x41, 0, 0x42, 0}.
Bytes U16LE(const std::u16string& text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// Joins the parts in the order given, so an expected stream can be written as head, name and body
// pieces.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A tree with something of everything that streams: a serial channel of
// hubs (a Vistor panel with settings and zones, a Pelna panel behind it) and
// a UDP channel with a panel of its own; tags on every level.
void BuildTree(TQoManager& manager) {
    // The uint8_t port picks the serial channel overload; further down, a uint16_t port with an
    // address text gives the UDP channel.
    TQoChannel* serial = manager.AddChannel(1, std::uint8_t{3}, u"линия");
    serial->SetTag(11);
    serial->SetLinkTimeout(200);
    // The hub is the serial channel's only device, and the two panels are added under it, so they
    // load back with the hub as their owner.
    auto* hub = dynamic_cast<TQoHub*>(serial->AddDevice(kHubID, u"хаб", nullptr));
    hub->SetMasterCode(qorsim::CodeKey("4321"));
    hub->SetTag(12);
    auto* vistor = dynamic_cast<TQoControlDevice*>(hub->AddDevice(kVistorID, u"склад", nullptr));
    vistor->SetIsStartupLogRead(true);
    vistor->SetStartupLogReadEventCount(7);
    vistor->SetTag(13);
    // Zone 3 carries a loop mask so the mask bytes take part in the round trip; zone 9 has an
    // empty description so an empty text is streamed too.
    TQoSubDevice* zone = vistor->AddSubDevice(3, u"зона");
    TQoObjectLoopMask loops{};
    loops[0] = 0x05;
    zone->SetLoopMask(loops);
    vistor->AddSubDevice(9, u"");
    hub->AddDevice(kPelnaID, u"", nullptr);
    // The net panel is the third counted device: with the Vistor and the Pelna it gives the total
    // of 3 the round-trip test expects, since the hub does not count.
    TQoChannel* net = manager.AddChannel(2, std::uint16_t{5000}, std::string("192.168.1.20"), u"сеть");
    net->AddDevice(0x18000099, u"", nullptr);
}

// EXPECT rather than ASSERT lets the helper still return the bytes, so a failed save shows up both
// here and in the comparison that follows.
Bytes Saved(TQoManager& manager) {
    TQoMemoryStream s;
    EXPECT_TRUE(manager.SaveToStream(s));
    return s.Bytes();
}

}  // namespace

TEST(QoManager, AControllerWithOneSerialChannelSavesAs72Bytes) {
    UseRealFamilies();
    TQoManager manager;
    ASSERT_NE(manager.AddChannel(1, std::uint8_t{3}, u""), nullptr);
    // One serial channel's body, 28 bytes: tag and child count (8), ID 1 (4), an empty
    // description's length (4), hub mode off (4), the 7 bytes of default link settings, and the
    // port byte 3 last.
    const Bytes channel{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x64, 0, 2, 0x64, 0, 3};
    // The controller's head is its tag, a child count of 1 and the class name's length 16; the
    // name takes 32 bytes, so 12 + 32 + 28 = 72.
    const Bytes expected = Cat({{0, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0}, U16LE(u"TQoSerialChannel"), channel});
    ASSERT_EQ(expected.size(), 72u);
    EXPECT_EQ(Saved(manager), expected);
}

TEST(QoManager, SavesAndLoadsTheWholeTree) {
    UseRealFamilies();
    TQoManager original;
    BuildTree(original);
    const Bytes first = Saved(original);

    TQoManager copy;
    TQoMemoryStream in(first);
    in.SetPosition(in.Size());  // loading starts from the beginning whatever the position
    ASSERT_TRUE(copy.LoadFromStream(in));
    // Saving the loaded copy must give the very same bytes, so nothing that streams is lost or
    // reordered on the way.
    EXPECT_EQ(Saved(copy), first);

    ASSERT_EQ(copy.ChannelCount(), 2);
    TQoChannel* serial = copy.GetChannelByID(1);
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial->ClassName(), "TQoSerialChannel");
    // Channels load as children of the manager's controller.
    EXPECT_EQ(serial->Owner(), copy.Controller());
    EXPECT_TRUE(serial->HubMode());
    EXPECT_EQ(serial->LinkTimeout(), 200);
    EXPECT_EQ(serial->Tag(), 11u);
    auto* hub = dynamic_cast<TQoHub*>(copy.GetDeviceByID(kHubID));
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->MasterCode(), qorsim::CodeKey("4321"));
    auto* vistor = dynamic_cast<TQoVistor*>(copy.GetDeviceByID(kVistorID));
    ASSERT_NE(vistor, nullptr);
    EXPECT_EQ(vistor->Owner(), hub);
    EXPECT_EQ(vistor->Description(), u"склад");
    EXPECT_TRUE(vistor->IsStartupLogRead());
    EXPECT_EQ(vistor->StartupLogReadEventCount(), 7);
    ASSERT_EQ(vistor->SubDeviceCount(), 2);
    EXPECT_EQ(vistor->GetSubDeviceByID(3)->Description(), u"зона");
    EXPECT_EQ(vistor->GetSubDeviceByID(3)->LoopMask()[0], 0x05);
    EXPECT_NE(dynamic_cast<TQoPelna*>(copy.GetDeviceByID(kPelnaID)), nullptr);
    auto* net = dynamic_cast<TQoNetChannel*>(copy.GetChannelByID(2));
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->IPString(), "192.168.1.20");
    EXPECT_EQ(net->Port(), 5000);
    // Three counted devices: the Vistor, the Pelna and the net panel; the hub is not counted.
    EXPECT_EQ(copy.GetTotalDeviceCount(), 3u);

    // Loading replaces the tree that was there.
    TQoMemoryStream again(first);
    ASSERT_TRUE(copy.LoadFromStream(again));
    // Still 2 rather than 4, with the same bytes, so the second load did not add to the first
    // tree.
    EXPECT_EQ(copy.ChannelCount(), 2);
    EXPECT_EQ(Saved(copy), first);
}

TEST(QoManager, SavingReplacesWhateverTheStreamHeld) {
    UseRealFamilies();
    TQoManager manager;
    manager.AddChannel(1, std::uint8_t{3}, u"");
    // 1000 bytes of 0xAA with the position in the middle: a save that wrote at the position or
    // kept the old tail would leave the size at 1000, not 72.
    TQoMemoryStream s(Bytes(1000, 0xAA));
    s.SetPosition(500);
    ASSERT_TRUE(manager.SaveToStream(s));
    EXPECT_EQ(s.Size(), 72u);
    EXPECT_EQ(s.Bytes(), Saved(manager));
}

TEST(QoManager, ACorruptStreamGivesFalse) {
    UseRealFamilies();
    TQoManager source;
    BuildTree(source);
    const Bytes good = Saved(source);

    // Every shortened stream fails, and never crashes or hangs.
    for (std::size_t n = 0; n < good.size(); ++n) {
        TQoManager target;
        // Each prefix from 0 bytes up to one byte short of the whole stream, so every field
        // boundary gets cut at least once.
        TQoMemoryStream s(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_FALSE(target.LoadFromStream(s)) << n << " bytes";
    }

    // Wraps a body as a controller with one child of the named class; only the low byte of the
    // name length is filled, which is enough for names under 256 characters.
    const auto block = [](const std::u16string& className, const Bytes& body) {
        Bytes name{static_cast<std::uint8_t>(className.size()), 0, 0, 0};
        return Cat({{0, 0, 0, 0, 1, 0, 0, 0}, name, U16LE(className), body});
    };
    const Bytes serialBody{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x64, 0, 2, 0x64, 0, 3};
    Bytes badTiming = serialBody;
    // Offset 20 follows tag and count (8), ID (4), description length (4) and hub mode (4): it is
    // the link time-out's low byte, 0x64 = 100 in the default body.
    badTiming[20] = 0;  // a link time-out of 0
    // A power supply under a saved channel: its class is not registered.
    TQoManager withPower;
    withPower.AddChannel(1, std::uint8_t{3}, u"")->AddDevice(kPowerID, u"", nullptr);

    struct Case {
        const char* Name;
        Bytes Stream;
    };
    // In the child-count case the 4 bytes after the controller's tag claim 0x7FFFFFFF children and
    // nothing follows them.
    const Case cases[] = {
        {"empty", {}},
        {"a class that is not registered", block(u"TQoAmpora", serialBody)},
        {"a zone straight under the controller",
         block(u"TQoSubDevice", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"a channel's timing out of range", block(u"TQoSerialChannel", badTiming)},
        {"a child count far beyond the bytes", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"a power supply in the tree", Saved(withPower)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TQoManager target;
        TQoMemoryStream s(c.Stream);
        EXPECT_FALSE(target.LoadFromStream(s));
    }
    // The good stream itself loads.
    TQoManager target;
    TQoMemoryStream s(good);
    EXPECT_TRUE(target.LoadFromStream(s));
}

TEST(QoManager, LoadingClosesEveryChannelFirstEvenWhenItFails) {
    UseRealFamilies();
    ScopedScanPauses pauses;
    qorsim::LinkSim sim;
    sim.Add(std::make_shared<qorsim::VistorModel>(kVistorID));
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    EventRecorder events;
    TQoManager manager;
    events.Attach(*manager.Controller());
    TQoChannel* channel = manager.AddChannel(1, static_cast<std::uint8_t>(com), u"");
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    channel->AddDevice(kVistorID, u"", nullptr);
    manager.ActivateQoController();
    // The channel scans only after ActivateQoController, and the panel must be seen connected so
    // that the closing has a device to report gone.
    ASSERT_TRUE(channel->ScanInProgress());
    ASSERT_TRUE(events.WaitFor("dev+ " + Hex(kVistorID)));

    TQoMemoryStream empty;
    // An empty stream fails at its first read, yet by then the load has already closed the
    // channels.
    EXPECT_FALSE(manager.LoadFromStream(empty));
    // Nothing was read, so the channel is still there: closed.
    ASSERT_EQ(manager.GetChannelByID(1), channel);
    EXPECT_FALSE(channel->Connected());
    EXPECT_FALSE(channel->ScanInProgress());
    // Closing the channel reports the connected panel as gone, so its removal is the last event.
    EXPECT_EQ(events.Events().back(), "dev- " + Hex(kVistorID));
}

TEST(QoManager, ActivatesAndDeactivatesEveryChannel) {
    UseRealFamilies();
    ScopedScanPauses pauses;
    qorsim::LinkSim first, second;
    TQoManager manager;
    std::vector<TQoChannel*> channels;
    // Each pass binds a fresh COM number to one simulator and adds a channel, with IDs 1 and 2 in
    // turn.
    for (auto* sim : {&first, &second}) {
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, sim->SlavePath());
        channels.push_back(
            manager.AddChannel(static_cast<std::uint32_t>(channels.size() + 1), static_cast<std::uint8_t>(com), u""));
    }
    manager.ActivateQoController();
    for (TQoChannel* c : channels) {
        EXPECT_TRUE(c->Connected());
        EXPECT_TRUE(c->ScanInProgress());
    }
    manager.TimerHandler();  // the tick touches every channel and cannot fail
    manager.DeactivateQoController();
    for (TQoChannel* c : channels) {
        EXPECT_FALSE(c->Connected());
        EXPECT_FALSE(c->ScanInProgress());
    }
    manager.DeactivateQoController();  // nothing open: nothing to do
}

TEST(QoManager, CountsAndTrimsDevices) {
    UseRealFamilies();
    {
        // Three panels on one channel: a limit of 2 removes the third only,
        // a limit of 0 the rest.
        TQoManager manager;
        TQoChannel* channel = manager.AddChannel(1, std::uint8_t{1}, u"");
        for (std::uint32_t id : {0x18000001u, 0x18000002u, 0x18000003u}) channel->AddDevice(id, u"", nullptr);
        EXPECT_EQ(manager.GetTotalDeviceCount(), 3u);
        // A limit equal to the count changes nothing.
        manager.NormalizeDeviceCount(3);
        EXPECT_EQ(channel->DeviceCount(), 3);
        manager.NormalizeDeviceCount(2);
        ASSERT_EQ(channel->DeviceCount(), 2);
        // The first two survive, 0x18000002 at index 1, so trimming works from the end.
        EXPECT_EQ(channel->GetDeviceByIndex(1)->ID(), 0x18000002u);
        manager.NormalizeDeviceCount(0);
        EXPECT_EQ(channel->DeviceCount(), 0);
    }
    {
        // Two hubs with 2 and 3 devices: the hubs do not count and stay; a
        // limit of 3 takes the last two devices of the second hub.
        TQoManager manager;
        TQoChannel* channel = manager.AddChannel(1, std::uint8_t{1}, u"");
        auto* hub1 = dynamic_cast<TQoHub*>(channel->AddDevice(0x40000001, u"", nullptr));
        auto* hub2 = dynamic_cast<TQoHub*>(channel->AddDevice(0x40000002, u"", nullptr));
        for (std::uint32_t id : {0x18000011u, 0x18000012u}) hub1->AddDevice(id, u"", nullptr);
        // Hub 2 holds devices of three families; all of them count and the hubs do not, so the
        // total is 2 + 3 = 5.
        for (std::uint32_t id : {0x18000021u, 0x10000022u, 0x60000023u}) hub2->AddDevice(id, u"", nullptr);
        EXPECT_EQ(manager.GetTotalDeviceCount(), 5u);
        // From 5 down to 3: the two newest devices of the last hub, 0x10000022 and 0x60000023, go,
        // and hub 1 keeps both of its own.
        manager.NormalizeDeviceCount(3);
        EXPECT_EQ(hub1->DeviceCount(), 2);
        ASSERT_EQ(hub2->DeviceCount(), 1);
        EXPECT_EQ(hub2->GetDeviceByIndex(0)->ID(), 0x18000021u);
        manager.NormalizeDeviceCount(0);
        EXPECT_EQ(manager.GetTotalDeviceCount(), 0u);
        // Both hubs stay on the channel even though no counted device is left.
        EXPECT_EQ(channel->DeviceCount(), 2);
    }
    {
        // The last channel first.
        TQoManager manager;
        TQoChannel* direct = manager.AddChannel(1, std::uint8_t{1}, u"");
        direct->AddDevice(0x18000031, u"", nullptr);
        direct->AddDevice(0x60000032, u"", nullptr);
        TQoChannel* hubs = manager.AddChannel(2, std::uint8_t{2}, u"");
        auto* hub = dynamic_cast<TQoHub*>(hubs->AddDevice(0x40000003, u"", nullptr));
        hub->AddDevice(0x10000033, u"", nullptr);
        EXPECT_EQ(manager.GetTotalDeviceCount(), 3u);
        // From 3 down to 1: the hub channel's panel goes first, then 0x60000032 from the end of
        // the first channel, leaving 0x18000031.
        manager.NormalizeDeviceCount(1);
        EXPECT_EQ(hub->DeviceCount(), 0);
        ASSERT_EQ(direct->DeviceCount(), 1);
        EXPECT_EQ(direct->GetDeviceByIndex(0)->ID(), 0x18000031u);
    }
}

TEST(QoManager, TrimmingAPolledChannelReportsTheMarkedDevicesLastFirst) {
    UseRealFamilies();
    ScopedScanPauses pauses;
    qorsim::LinkSim sim;
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    EventRecorder events;
    TQoManager manager;
    events.Attach(*manager.Controller());
    TQoChannel* channel = manager.AddChannel(1, static_cast<std::uint8_t>(com), u"");
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    for (std::uint32_t id : {0x18000001u, 0x18000002u, 0x18000003u}) {
        sim.Add(std::make_shared<qorsim::VistorModel>(id));
        // The host marks the devices it shows.
        channel->AddDevice(id, u"", nullptr)->SetTag(1);
    }
    manager.ActivateQoController();
    ASSERT_TRUE(events.WaitFor("dev+ 18000001"));
    // Events before this mark are the connections; everything after it comes from the trim.
    const std::size_t mark = events.Size();
    manager.NormalizeDeviceCount(0);
    EXPECT_EQ(channel->DeviceCount(), 0);
    // All three removals are reported, newest first, although only the first connection was
    // awaited.
    EXPECT_EQ(events.Since(mark), (std::vector<std::string>{"dev- 18000003", "dev- 18000002", "dev- 18000001"}));
    manager.DeactivateQoController();
    // Deactivating afterwards adds no events, since the trimmed devices are already gone.
    EXPECT_EQ(events.Size(), mark + 3);
}

TEST(QoManager, ItsEventsAreTheControllersEvents) {
    UseRealFamilies();
    TQoManager manager;
    std::vector<std::string> seen;
    // A handler set on the manager is stored on the controller, which is why the sender seen here
    // is the controller.
    manager.SetOnDeviceLogMsg([&](TQoObject* sender, std::uint32_t id, const TQoEventMsg& m) {
        EXPECT_EQ(sender, manager.Controller());
        seen.push_back(Hex(id) + " " + std::to_string(m.Code));
    });
    manager.SetOnZelkObjectMsg([&](TQoObject*, std::uint32_t uid, const TZelkEventMsg&, std::uint8_t,
                                   const TZelkStatusExt&, bool) { seen.push_back("zelk " + Hex(uid)); });
    // The manager reads its handlers back from the controller: the one set is present on both, and
    // the one never set stays empty.
    EXPECT_TRUE(static_cast<bool>(manager.Controller()->OnDeviceLogMsg()));
    EXPECT_TRUE(static_cast<bool>(manager.OnDeviceLogMsg()));
    EXPECT_FALSE(static_cast<bool>(manager.OnDeviceConnected()));
    TQoDevice* panel = manager.AddChannel(1, std::uint8_t{1}, u"")->AddDevice(kVistorID, u"", nullptr);
    TQoEventMsg msg;
    msg.Code = 40;
    // One log message gives two events in this order: the log message with the panel's ID and code
    // 40, then a Zelk object message for the panel's core UID.
    SendDeviceLogMsg(manager.Controller(), *panel, msg);
    EXPECT_EQ(seen, (std::vector<std::string>{Hex(kVistorID) + " 40", "zelk " + Hex(ZelkCoreUID(kVistorID))}));
    // Assigning on the controller shows through the manager.
    manager.Controller()->SetOnDeviceLogMsg({});
    EXPECT_FALSE(static_cast<bool>(manager.OnDeviceLogMsg()));
}
