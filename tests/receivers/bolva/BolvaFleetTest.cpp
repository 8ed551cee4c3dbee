// The channel's lookups at fleet scale: objects found by ID, device ID and
// internal ID through indexes, and each object's connections kept beside the
// server's Data slots. Trackers report over loopback while objects are
// bound, added, removed, re-keyed and loaded; after every step the indexes
// must agree with a walk of the list and of the server's connections, and
// every message must reach the object a walk would have found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoStream.h"
#include "platform/Descriptors.h"
#include "tests/receivers/bolva/BolvaTestSupport.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

using namespace bolvatest;
using namespace qorsim;

namespace {

std::uint32_t DataOf(const TQoBolvaChannel& channel, const TcpClient& client) {
    for (const auto& c : channel.Connections())
        if (c.RemotePort == client.LocalPort()) return c.Data;
    return 0xFFFFFFFF;
}

// The accounts that went online, in order.
std::vector<int> ConnectedAccounts(const Events& events) {
    std::vector<int> out;
    for (const auto& e : events.All)
        if (e.Kind == "connected") out.push_back(e.Account);
    return out;
}

}  // namespace

TEST(BolvaFleet, BindsTakesOverAndRemovesWhileTrackersReport) {
    Rig rig;
    constexpr int kTrackers = 30;
    std::vector<std::unique_ptr<BolvaTracker>> trackers;
    for (int i = 0; i < kTrackers; ++i) {
        ASSERT_TRUE(rig.Add(static_cast<std::uint16_t>(100 + i), 7000 + i));
        trackers.push_back(std::make_unique<BolvaTracker>(7000 + i));
    }
    // A second object with the first one's device ID, behind it in the list.
    auto* twin = rig.Add(200, 7000);
    ASSERT_TRUE(twin);
    ASSERT_TRUE(rig.channel->LookupsAgree());
    ASSERT_TRUE(rig.Activate());

    BolvaTracker idle;  // never says anything
    ASSERT_TRUE(idle.Connect(rig.Port()));
    for (auto& t : trackers) ASSERT_TRUE(t->Connect(rig.Port()));
    for (auto& t : trackers) ASSERT_TRUE(t->Report({}));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.events.Count("msg") == kTrackers; }));
    EXPECT_TRUE(rig.channel->LookupsAgree());
    EXPECT_FALSE(twin->Connected());
    for (int i = 0; i < kTrackers; ++i) EXPECT_EQ(DataOf(*rig.channel, *trackers[i]), 100u + i) << i;

    // A second connection of tracker 7005 binds to the same object.
    BolvaTracker again(7005);
    ASSERT_TRUE(again.Connect(rig.Port()));
    BolvaFix moved;
    moved.Cmd = 'B';
    ASSERT_TRUE(again.Report(moved));
    ASSERT_TRUE(rig.PumpUntil([&] { return DataOf(*rig.channel, again) == 105u; }));
    EXPECT_EQ(DataOf(*rig.channel, *trackers[5]), 105u);
    EXPECT_TRUE(rig.channel->LookupsAgree());

    // Reports are on their way while the list changes under them.
    for (auto& t : trackers) {
        BolvaFix f;
        f.Cmd = 'C';
        ASSERT_TRUE(t->Report(f));
    }
    rig.channel->RemoveObjectByID(110);  // online: reported offline; its connection stays open
    rig.channel->RemoveObjectByID(100);  // the twin now takes device 7000
    rig.channel->GetObjectByID(120)->SetDeviceID(9999);
    auto* newcomer = rig.Add(300, 7010);  // takes the removed object's tracker
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(rig.channel->LookupsAgree());
    EXPECT_EQ(rig.channel->GetObjectByDeviceID(7000), twin);
    EXPECT_EQ(rig.channel->GetObjectByDeviceID(7010), newcomer);
    EXPECT_EQ(rig.channel->GetObjectByDeviceID(7020), nullptr);
    EXPECT_EQ(rig.channel->GetObjectByDeviceID(9999), rig.channel->GetObjectByID(120));
    rig.events.Clear();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.events.Count("raw") == kTrackers; }));
    EXPECT_TRUE(rig.channel->LookupsAgree());
    EXPECT_EQ(ConnectedAccounts(rig.events), (std::vector<int>{200, 300}));
    EXPECT_TRUE(twin->Connected());
    EXPECT_TRUE(newcomer->Connected());
    EXPECT_EQ(DataOf(*rig.channel, *trackers[0]), 200u);
    EXPECT_EQ(DataOf(*rig.channel, *trackers[10]), 300u);
    // Tracker 7020 names no object now: its report raised only the raw message.
    for (const auto& e : rig.events.All) EXPECT_FALSE(e.Kind != "raw" && e.DeviceID == 7020) << e.Kind;

    // Internal IDs: one tracker names itself, another reports its state.
    ASSERT_TRUE(trackers[15]->SendMessages({BolvaBTID(7015, "A1B2")}));
    ASSERT_TRUE(rig.PumpRaw());
    EXPECT_EQ(rig.channel->GetObjectByIntID(0xA1B2), rig.channel->GetObjectByID(115));
    EXPECT_TRUE(rig.channel->LookupsAgree());
    rig.events.Clear();
    ASSERT_TRUE(trackers[16]->SendMessages({BolvaBTIO(7016, "a1b2", '0')}));
    ASSERT_TRUE(rig.PumpRaw());
    ASSERT_NE(rig.events.Last("msg"), nullptr);
    EXPECT_EQ(rig.events.Last("msg")->Account, 115);
    EXPECT_EQ(rig.events.Last("msg")->Code, 'E');

    // Object 105 times out: both its connections close, and the idle one
    // that was open at the previous tick; the others stay.
    rig.channel->GetObjectByID(105)->SetActivityTimeout(1);
    rig.channel->UpdateObjectState();
    rig.channel->UpdateObjectState();
    EXPECT_FALSE(rig.channel->GetObjectByID(105)->Connected());
    EXPECT_TRUE(trackers[5]->WaitClosedByPeer(10000));
    EXPECT_TRUE(again.WaitClosedByPeer(10000));
    EXPECT_TRUE(idle.WaitClosedByPeer(10000));
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.channel->Connections().size() == kTrackers - 1; }));
    EXPECT_FALSE(trackers[6]->ClosedByPeer());
    EXPECT_TRUE(rig.channel->LookupsAgree());

    // Deactivation forgets every connection.
    rig.channel->SetActive(false);
    EXPECT_TRUE(rig.channel->LookupsAgree());
}

TEST(BolvaFleet, IndexesFollowLoadsAndObjectsLoadedAnew) {
    RegisterQoClasses();
    Rig rig;
    rig.Add(1, 500);
    rig.Add(2, 500);
    rig.Add(3, 600);
    TQoMemoryStream saved;
    rig.controller.SaveToStream(saved);

    // The loaded tree finds what the saved one found: the first of a device ID.
    TQoBolvaController loaded(nullptr);
    Events events;
    events.Attach(loaded);
    TQoMemoryStream in(saved.Bytes());
    loaded.LoadFromStream(in);
    TQoBolvaChannel* ch = loaded.GetChannelByIndex(0);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->LookupsAgree());
    ASSERT_TRUE(ch->GetObjectByDeviceID(500));
    EXPECT_EQ(ch->GetObjectByDeviceID(500)->ID(), 1);
    ch->TestDecodeString(nullptr, BolvaText({BolvaGG1A(600, {BolvaFix{}})}));
    ASSERT_NE(events.Last("connected"), nullptr);
    EXPECT_EQ(events.Last("connected")->Account, 3);

    // An object of the list loads itself anew as another object: its ID and
    // device ID change in place, and it keeps its place in the list.
    TQoMemoryStream one;
    rig.channel->GetObjectByID(3)->SaveToStream(one);
    TQoMemoryStream back(one.Bytes());
    TQoBolvaObject* first = ch->GetObjectByID(1);
    first->LoadFromStream(back);
    EXPECT_TRUE(ch->LookupsAgree());
    EXPECT_EQ(ch->GetObjectByID(1), nullptr);
    EXPECT_EQ(ch->GetObjectByID(3), first);  // the first of the two with ID 3
    EXPECT_EQ(ch->GetObjectByDeviceID(600), first);
    EXPECT_EQ(ch->GetObjectByDeviceID(500), ch->GetObjectByID(2));
    ch->RemoveObjectByID(3);  // the first with the ID goes
    EXPECT_TRUE(ch->LookupsAgree());
    ASSERT_TRUE(ch->GetObjectByID(3));
    EXPECT_NE(ch->GetObjectByID(3), first);

    // The children alone, loaded again.
    TQoMemoryStream children;
    rig.channel->SaveChildItemsToStream(children);
    TQoMemoryStream childrenIn(children.Bytes());
    ch->LoadChildItemsFromStream(childrenIn);
    EXPECT_TRUE(ch->LookupsAgree());
    EXPECT_EQ(ch->ObjectCount(), 3);
    EXPECT_EQ(ch->GetObjectByDeviceID(500), ch->GetObjectByID(1));
}

TEST(BolvaFleet, TheConnectionCapComesFromTheDescriptors) {
    Rig rig;
    EXPECT_EQ(rig.channel->MaxConnections(), 0u);  // what the descriptors allow
    ASSERT_TRUE(rig.Activate());
    EXPECT_EQ(rig.channel->ServerMaxConnections(),
              qor::platform::ConnectionCapFor(qor::platform::RaiseDescriptorLimit()));
    rig.channel->SetActive(false);
    rig.channel->SetMaxConnections(2);  // lowered by the host
    ASSERT_TRUE(rig.Activate());
    EXPECT_EQ(rig.channel->ServerMaxConnections(), 2u);
}
