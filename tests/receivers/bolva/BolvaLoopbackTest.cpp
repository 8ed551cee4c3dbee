// Trackers over loopback TCP against a live channel, pumped and ticked from
// the test thread: connection, binding, the activity time-out and what it
// closes, shared device IDs, deactivation, trackers that vanish.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/receivers/bolva/BolvaTestSupport.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

using namespace bolvatest;
using namespace qorsim;

namespace {

using Kinds = std::vector<std::string>;

std::uint32_t DataOf(const TQoBolvaChannel& channel, const TcpClient& client) {
    for (const auto& c : channel.Connections()) {
        if (c.RemotePort == client.LocalPort()) return c.Data;
    }
    return 0xFFFFFFFF;
}

}  // namespace

TEST(BolvaLoopback, ConnectBindTimeOutOnTheFifthTickAndClose) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    ASSERT_TRUE(rig.Activate());
    ASSERT_NE(rig.Port(), 0);

    BolvaTracker tracker(1001), idle(0), late(0);
    ASSERT_TRUE(tracker.Connect(rig.Port()));
    ASSERT_TRUE(idle.Connect(rig.Port()));  // never says anything
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == 2; }));
    EXPECT_EQ(DataOf(*rig.channel, tracker), 0u);

    // A message split over two writes, the first part read before the
    // second is sent: with nothing else left to handle, the next pump that
    // handles something has read it.
    while (rig.channel->Pump(0) > 0) {}
    const std::string msg = BolvaText({BolvaGG1A(1001, {BolvaFix{}})});
    ASSERT_TRUE(tracker.Send(msg.substr(0, 25)));
    ASSERT_TRUE(rig.PumpHandled());
    EXPECT_TRUE(rig.events.All.empty());
    ASSERT_TRUE(tracker.Send(msg.substr(25)));
    ASSERT_TRUE(rig.PumpUntil([&] { return car->Connected(); }));
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"raw", "connected", "z-connected", "msg", "z-msg"}));
    EXPECT_EQ(DataOf(*rig.channel, tracker), 5u);
    EXPECT_EQ(car->Status(), 2);

    // Four ticks without a message keep it online; the fifth times it out.
    for (int tick = 1; tick <= 4; ++tick) {
        rig.channel->UpdateObjectState();
        EXPECT_TRUE(car->Connected()) << tick;
        EXPECT_EQ(car->ActivityCounter(), tick);
    }
    ASSERT_TRUE(late.Connect(rig.Port()));  // connects just before the fifth tick
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == 3; }));
    rig.events.Clear();
    rig.channel->UpdateObjectState();
    EXPECT_FALSE(car->Connected());
    EXPECT_EQ(car->Status(), 1);
    EXPECT_EQ(car->PacketNum(), -1);
    EXPECT_EQ(car->LastCmd(), -1);
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"timeout", "z-msg"}));
    EXPECT_EQ(rig.events.All[1].Code, 253);
    EXPECT_EQ(rig.events.All[1].Status, 1);

    // Its own connection and the old idle one close; the newcomer stays.
    EXPECT_TRUE(tracker.WaitClosedByPeer(10000));
    EXPECT_TRUE(idle.WaitClosedByPeer(10000));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == 1; }));
    EXPECT_FALSE(late.ClosedByPeer());

    // The tracker comes back.
    BolvaTracker back(1001);
    ASSERT_TRUE(back.Connect(rig.Port()));
    ASSERT_TRUE(back.Report({}));
    ASSERT_TRUE(rig.PumpUntil([&] { return car->Connected(); }));
}

TEST(BolvaLoopback, ConnectionsThatBindNoObjectAreClosedAfterTheLoginTime) {
    Rig rig;
    EXPECT_EQ(rig.channel->LoginTimeoutMs(), TQoBolvaChannel::kDefaultLoginTimeoutMs);
    rig.channel->SetLoginTimeoutMs(200);
    auto* car = rig.Add(5, 1001);
    ASSERT_TRUE(rig.Activate());
    rig.channel->SetLoginTimeoutMs(1);  // only while inactive
    EXPECT_EQ(rig.channel->LoginTimeoutMs(), 200u);

    BolvaTracker tracker(1001), silent(0), trickling(0), internal(1001), stranger(9999);
    ASSERT_TRUE(tracker.Connect(rig.Port()));
    ASSERT_TRUE(tracker.Report({}));
    ASSERT_TRUE(rig.PumpUntil([&] { return car->Connected(); }));
    // Nothing, a message never ended, a message that binds nothing, and a
    // tracker nobody knows: none binds, so each goes after its login time.
    ASSERT_TRUE(silent.Connect(rig.Port()));
    ASSERT_TRUE(trickling.Connect(rig.Port()));
    ASSERT_TRUE(trickling.Send(">GG1A/1001/"));
    ASSERT_TRUE(internal.Connect(rig.Port()));
    ASSERT_TRUE(internal.Send(">BTID/1001/AB12<"));
    ASSERT_TRUE(stranger.Connect(rig.Port()));
    ASSERT_TRUE(stranger.Report({}));
    ASSERT_TRUE(rig.PumpUntil([&] {
        return silent.ClosedByPeer() && trickling.ClosedByPeer() && internal.ClosedByPeer() && stranger.ClosedByPeer();
    }));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == 1; }));
    // The tracker that bound first stays, its login time long over.
    EXPECT_FALSE(tracker.ClosedByPeer());
    EXPECT_TRUE(car->Connected());
    EXPECT_EQ(car->IntID(), 0xAB12);
    EXPECT_EQ(rig.events.Count("raw"), 3u);
    EXPECT_TRUE(rig.channel->LookupsAgree());
}

TEST(BolvaLoopback, NeverTimeoutKeepsTheObjectOnline) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    car->SetActivityTimeout(0);
    EXPECT_EQ(car->ActivityTimeout(), 4);
    car->SetActivityTimeout(TQoBolvaObject::kNeverTimeout);
    ASSERT_TRUE(rig.Activate());
    rig.Decode(BolvaText({BolvaGG1A(1001, {BolvaFix{}})}));
    for (int i = 0; i < 100; ++i) rig.channel->UpdateObjectState();
    EXPECT_TRUE(car->Connected());
    EXPECT_EQ(rig.events.Count("timeout"), 0u);
}

TEST(BolvaLoopback, TwoObjectsWithOneDeviceID) {
    Rig rig;
    auto* first = rig.Add(5, 1001);
    auto* second = rig.Add(6, 1001);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(rig.Activate());
    BolvaTracker t(1001);
    ASSERT_TRUE(t.Connect(rig.Port()));
    ASSERT_TRUE(t.Report({}));
    ASSERT_TRUE(t.Report({}));
    ASSERT_TRUE(rig.PumpRaw(2));
    EXPECT_TRUE(first->Connected());
    EXPECT_FALSE(second->Connected());
    EXPECT_EQ(DataOf(*rig.channel, t), 5u);
    EXPECT_EQ(rig.channel->GetObjectByDeviceID(1001), first);
}

TEST(BolvaLoopback, DeactivationTakesEveryObjectOffline) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    auto* van = rig.Add(6, 1002);
    rig.Add(7, 1003);  // stays offline
    ASSERT_TRUE(rig.Activate());
    BolvaTracker a(1001), b(1002);
    ASSERT_TRUE(a.Connect(rig.Port()));
    ASSERT_TRUE(b.Connect(rig.Port()));
    ASSERT_TRUE(a.Report({}));
    ASSERT_TRUE(b.Report({}));
    ASSERT_TRUE(rig.PumpUntil([&] { return car->Connected() && van->Connected(); }));
    rig.events.Clear();
    rig.channel->SetActive(false);
    EXPECT_FALSE(rig.channel->Active());
    EXPECT_EQ(rig.events.Count("disconnected"), 2u);
    EXPECT_EQ(rig.events.Count("z-disconnected"), 2u);
    EXPECT_EQ(rig.events.Count("timeout"), 0u);
    EXPECT_FALSE(car->Connected());
    EXPECT_EQ(van->Status(), 1);
    EXPECT_TRUE(a.WaitClosedByPeer(10000));
    EXPECT_TRUE(b.WaitClosedByPeer(10000));
    EXPECT_TRUE(rig.channel->Connections().empty());
    rig.events.Clear();
    rig.channel->SetActive(false);  // again: nothing
    EXPECT_TRUE(rig.events.All.empty());

    // Removing the channel while active deactivates it first.
    ASSERT_TRUE(rig.Activate());
    rig.Decode(BolvaText({BolvaGG1A(1001, {BolvaFix{}})}));
    rig.events.Clear();
    rig.controller.RemoveChannelByID(2);
    EXPECT_EQ(rig.controller.ChannelCount(), 0);
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"disconnected", "z-disconnected"}));
}

TEST(BolvaLoopback, ATrackerThatClosesMidMessage) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    ASSERT_TRUE(rig.Activate());
    {
        BolvaTracker t(1001);
        ASSERT_TRUE(t.Connect(rig.Port()));
        ASSERT_TRUE(t.Send(BolvaText({BolvaBTID(1001, "12")}) + BolvaGG1A(1001, {BolvaFix{}}).substr(0, 30)));
        ASSERT_TRUE(rig.PumpRaw(1));
        t.Abort();
    }
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().empty(); }));
    // Online through its first message; the cut one is gone with the
    // connection, and the object waits for its time-out.
    EXPECT_TRUE(car->Connected());
    EXPECT_EQ(rig.events.Count("msg"), 0u);
    EXPECT_EQ(car->IntID(), 0x12);

    // A new connection starts clean: the rest of the old message means nothing.
    BolvaTracker t(1001);
    ASSERT_TRUE(t.Connect(rig.Port()));
    ASSERT_TRUE(t.Send(BolvaGG1A(1001, {BolvaFix{}}).substr(30) + "<" + BolvaText({BolvaBTID(1001, "34")})));
    ASSERT_TRUE(rig.PumpRaw(1));
    EXPECT_EQ(car->IntID(), 0x34);
    EXPECT_EQ(rig.events.Count("msg"), 0u);
}

TEST(BolvaLoopback, ManyTrackersAtOnce) {
    Rig rig;
    constexpr int kTrackers = 40;
    std::vector<std::unique_ptr<BolvaTracker>> trackers;
    for (int i = 0; i < kTrackers; ++i) {
        rig.Add(static_cast<std::uint16_t>(100 + i), 5000 + i);
        trackers.push_back(std::make_unique<BolvaTracker>(5000 + i));
    }
    ASSERT_TRUE(rig.Activate());
    for (auto& t : trackers) ASSERT_TRUE(t->Connect(rig.Port()));
    for (int round = 0; round < 3; ++round) {
        for (auto& t : trackers) {
            BolvaFix f;
            f.Cmd = static_cast<char>('A' + round);
            ASSERT_TRUE(t->Report(f));
        }
    }
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.events.Count("msg") == 3 * kTrackers; }));
    EXPECT_EQ(rig.events.Count("connected"), static_cast<std::size_t>(kTrackers));
    for (const auto& c : rig.channel->Connections()) EXPECT_GE(c.Data, 100u);
}

TEST(BolvaLoopback, ConnectionCapAndPortInUse) {
    Rig rig;
    rig.channel->SetMaxConnections(2);
    ASSERT_TRUE(rig.Activate());
    BolvaTracker a, b, c;
    ASSERT_TRUE(a.Connect(rig.Port()));
    ASSERT_TRUE(b.Connect(rig.Port()));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == 2; }));
    ASSERT_TRUE(c.Connect(rig.Port()));
    EXPECT_TRUE(rig.PumpUntil([&] { return c.ClosedByPeer(); }));
    EXPECT_EQ(rig.channel->Connections().size(), 2u);

    // A second channel on the same port stays inactive.
    auto* other = rig.controller.AddChannel(3, TQoBolvaChannel::kModeText, rig.Port(), u"same port");
    ASSERT_TRUE(other);
    other->SetBindAddress(kLoopback);
    other->SetActive(true);
    EXPECT_FALSE(other->Active());
    // Port and ID are fixed while active.
    const auto port = rig.channel->Port();
    rig.channel->SetPort(4242);
    rig.channel->SetID(9);
    EXPECT_EQ(rig.channel->Port(), port);
    EXPECT_EQ(rig.channel->ID(), 2);
}

TEST(BolvaLoopback, BinaryFramesMergedAndSplitOverWrites) {
    Rig rig(TQoBolvaChannel::kModeBinary);
    auto* car = rig.Add(5, 1001);
    auto* van = rig.Add(6, 1002);
    ASSERT_TRUE(rig.Activate());
    BolvaTracker t;
    ASSERT_TRUE(t.Connect(rig.Port()));
    BolvaBinaryFix a;
    a.DeviceID = 1001;
    a.StatusBits = 0x05;
    BolvaBinaryFix b;
    b.DeviceID = 1002;
    b.SpeedKnots = 20;
    const std::string all = BolvaDollar(a) + BolvaParen(1001, "1,U01,8") + BolvaDollar(b);
    ASSERT_TRUE(t.Send(all.substr(0, 40)));  // the first frame and part of the second
    ASSERT_TRUE(rig.PumpRaw(1));
    EXPECT_EQ(car->Status(), 5);
    ASSERT_TRUE(t.Send(all.substr(40, 10)));
    ASSERT_TRUE(rig.PumpRaw(1));
    ASSERT_TRUE(t.Send(all.substr(50)));
    ASSERT_TRUE(rig.PumpRaw(1));
    EXPECT_EQ(rig.events.Last("msg")->Code, '7');
    EXPECT_TRUE(van->Connected());
    EXPECT_EQ(van->Speed(), 37);  // 20 knots x 1.85
    EXPECT_EQ(van->Status(), 2);
    // The connection is bound to the object of its last frame.
    ASSERT_EQ(rig.channel->Connections().size(), 1u);
    EXPECT_EQ(rig.channel->Connections()[0].Data, 6u);
}

TEST(BolvaLoopback, AHandlerMayDeactivateTheChannelOrRemoveTheObject) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    rig.Add(6, 1002);
    ASSERT_TRUE(rig.Activate());
    // The van's arrival removes the van; the car's message deactivates all.
    rig.events.After = [&](const Event& e) {
        if (e.Kind == "connected" && e.Account == 6) rig.channel->RemoveObjectByID(6);
        if (e.Kind == "msg" && e.Account == 5) rig.channel->SetActive(false);
    };
    BolvaTracker t(0);
    ASSERT_TRUE(t.Connect(rig.Port()));
    ASSERT_TRUE(
        t.SendMessages({BolvaGG1A(1002, {BolvaFix{}}), BolvaGG1A(1001, {BolvaFix{}}), BolvaGG1A(1001, {BolvaFix{}})}));
    ASSERT_TRUE(rig.PumpUntil([&] { return !rig.channel->Active(); }));
    EXPECT_EQ(rig.channel->ObjectCount(), 1);
    EXPECT_FALSE(car->Connected());
    // The van goes with its disconnection event; its Zelk connection never
    // went out, so neither does its Zelk disconnection. After the switch-off
    // only the car's offline reports come: neither the rest of its message
    // event nor its second message.
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"raw", "connected", "disconnected", "raw", "connected", "z-connected", "msg",
                                         "disconnected", "z-disconnected"}));
    EXPECT_TRUE(t.WaitClosedByPeer(10000));
}
