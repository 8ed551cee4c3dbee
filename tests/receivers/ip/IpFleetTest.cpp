// The IP controller at fleet scale: objects found through an index by ID,
// each object's connections kept beside the server's Data slots, the
// information reads on a bounded pool of workers, and every awaited answer
// kept for its reader however fast the list of received lines turns over.
// Panels speak over loopback while objects are bound, taken over, removed,
// changed and loaded; after every step the lookups must agree with a walk of
// the object list and of the server's connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/QoStream.h"
#include "platform/Descriptors.h"
#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::SimIPPanel;

namespace {

std::size_t Count(const std::vector<std::string>& events, const std::string& e) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
}

struct Fleet {
    explicit Fleet(Rig& rig) : R(rig) {}
    SimIPPanel& Add(std::uint16_t id) {
        Panels.push_back(std::make_unique<SimIPPanel>(id, Vistor(0x18000000u + id)));
        return *Panels.back();
    }
    bool AllOnline(std::uint16_t from, std::uint16_t to) {
        return R.PumpUntil([&] {
            for (std::uint16_t id = from; id <= to; ++id) {
                TQoIPBasicObject* o = R.C.GetObjectByID(id);
                if (o == nullptr || !o->Connected()) return false;
            }
            return true;
        });
    }
    Rig& R;
    std::vector<std::unique_ptr<SimIPPanel>> Panels;
};

// One information-read worker, held by the read of panel 1 (it answers
// nothing), and the read of object 2's panel queued behind it.
struct QueuedRead {
    QueuedRead(TIPWaitSettings wait, std::shared_ptr<qorsim::DeviceModel> second)
        : R(Settings(wait)), Second(2, second) {
        R.C.AddObject(1, false, u"");
        Object = R.C.AddObject(2, false, u"");
        Silent.SetFaults({.Silent = true});
        Ready = R.Activate() && Silent.Connect(R.Port()) && Silent.Identify() &&
                R.PumpUntil([&] { return !Silent.Requests().empty(); }) && Second.Connect(R.Port()) &&
                Second.Identify() && R.PumpUntil([&] { return Object->Connected(); }) && R.C.InfoReadsPending() == 2;
    }
    static TQoIPSettings Settings(TIPWaitSettings wait) {
        TQoIPSettings s = FastSettings();
        s.InfoReadWorkers = 1;
        s.Wait = wait;
        return s;
    }
    Rig R;
    TQoIPBasicObject* Object = nullptr;
    SimIPPanel Silent{1, Vistor()};
    SimIPPanel Second;
    bool Ready = false;
};

}  // namespace

TEST(IpFleet, BindsTakesOverAndRemovesWhileLinesArrive) {
    Rig rig;
    constexpr std::uint16_t kPanels = 20;
    Fleet fleet(rig);
    for (std::uint16_t id = 1; id <= kPanels; ++id) {
        ASSERT_TRUE(rig.C.AddObject(id, false, u"panel"));
        fleet.Add(id);
    }
    ASSERT_TRUE(rig.C.LookupsAgree());
    ASSERT_TRUE(rig.Activate());
    for (auto& p : fleet.Panels) ASSERT_TRUE(p->Connect(rig.Port()) && p->Identify());
    ASSERT_TRUE(fleet.AllOnline(1, kPanels));
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_EQ(rig.C.GetObjectByUID(rig.C.GetObjectByID(3)->UID() | 0x07), rig.C.GetObjectByID(3));

    // Panel 5 comes again on a new connection: the old one is closed
    // silently and requests go to the new one.
    SimIPPanel again(5, Vistor(0x18000099u));
    ASSERT_TRUE(again.Connect(rig.Port()) && again.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return fleet.Panels[4]->PeerClosed(); }));
    EXPECT_TRUE(rig.C.LookupsAgree());
    std::uint32_t device = 0;
    std::uint8_t upgrade = 0;
    EXPECT_TRUE(rig.C.GetObjectByID(5)->ReadID(device, upgrade));
    EXPECT_EQ(device, 0x18000099u);
    EXPECT_EQ(Count(rig.Events.Events(), "conn 5"), 1u);

    // Every panel reports while the list changes under its lines.
    for (auto& p : fleet.Panels) p->SendEvent(0, 17, 1, 0);
    rig.C.RemoveObjectByID(7);        // online: its connection is closed
    rig.C.ChangeObjectType(8, true);  // the panel object goes, a hub takes its ID
    ASSERT_TRUE(rig.C.AddObject(kPanels + 1, false, u"late"));
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_EQ(rig.C.GetObjectByID(7), nullptr);
    ASSERT_NE(dynamic_cast<TQoIPHub*>(rig.C.GetObjectByID(8)), nullptr);
    EXPECT_TRUE(rig.PumpUntil([&] { return fleet.Panels[6]->PeerClosed() && fleet.Panels[7]->PeerClosed(); }));
    rig.Settle();
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_FALSE(rig.C.GetObjectByID(8)->Connected());  // its panel's line was on the closed connection
    SimIPPanel late(kPanels + 1, Vistor(0x18000077u));
    ASSERT_TRUE(late.Connect(rig.Port()) && late.Identify());
    ASSERT_TRUE(fleet.AllOnline(kPanels + 1, kPanels + 1));
    EXPECT_TRUE(rig.C.LookupsAgree());

    // A panel that hangs up takes its object offline and leaves no binding.
    fleet.Panels[9]->Disconnect();
    ASSERT_TRUE(rig.PumpUntil([&] { return !rig.C.GetObjectByID(10)->Connected(); }));
    EXPECT_TRUE(rig.C.LookupsAgree());

    // The list loaded anew while connections stay bound: the new objects come
    // online with the next line of their panels.
    TQoMemoryStream saved;
    rig.C.SaveToStream(saved);
    TQoMemoryStream in(saved.Bytes());
    rig.C.LoadFromStream(in);
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_EQ(rig.C.ObjectCount(), kPanels + 1 - 1);
    EXPECT_FALSE(rig.C.GetObjectByID(3)->Connected());
    fleet.Panels[2]->SendEvent(0, 17, 1, 0);
    ASSERT_TRUE(fleet.AllOnline(3, 3));
    EXPECT_TRUE(rig.C.LookupsAgree());

    // An object of the list that loads itself as another takes that ID in
    // place: the last of the two is the one found, the first the one removed.
    TQoMemoryStream one;
    rig.C.GetObjectByID(12)->SaveToStream(one);
    TQoIPBasicObject* first = rig.C.GetObjectByID(2);
    TQoMemoryStream back(one.Bytes());
    first->LoadFromStream(back);
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_EQ(rig.C.GetObjectByID(2), nullptr);
    EXPECT_NE(rig.C.GetObjectByID(12), first);
    rig.C.RemoveObjectByID(12);
    EXPECT_TRUE(rig.C.LookupsAgree());
    EXPECT_NE(rig.C.GetObjectByID(12), nullptr);

    rig.C.SetActive(false);
    EXPECT_TRUE(rig.C.LookupsAgree());
}

TEST(IpFleet, ManyPanelsAtOnceAreReadByAFewWorkers) {
    TQoIPSettings settings = FastSettings();
    settings.InfoReadWorkers = 3;
    Rig rig(settings);
    constexpr std::uint16_t kPanels = 36;
    Fleet fleet(rig);
    std::mutex lock;
    std::set<std::thread::id> readers;
    std::atomic<int> statuses{0};
    for (std::uint16_t id = 1; id <= kPanels; ++id) {
        ASSERT_TRUE(rig.C.AddObject(id, false, u""));
        fleet.Add(id);
    }
    // The reads run on the workers; what they bring is reported on the
    // controller's thread, like every event of the family.
    rig.C.OnZelkObjectStatus.Set([&](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) {
        std::lock_guard hold(lock);
        readers.insert(std::this_thread::get_id());
        ++statuses;
    });
    ASSERT_TRUE(rig.Activate());
    for (auto& p : fleet.Panels) ASSERT_TRUE(p->Connect(rig.Port()) && p->Identify());
    // Every read finishes and succeeds: the ID and the status of each panel.
    ASSERT_TRUE(rig.PumpUntil(
        [&] {
            for (std::uint16_t id = 1; id <= kPanels; ++id)
                if (!rig.C.GetObjectByID(id)->ExtVersion()) return false;
            return rig.C.InfoReadsPending() == 0;
        },
        30000));
    EXPECT_LE(rig.C.InfoReadThreads(), 3u);
    EXPECT_EQ(statuses.load(), kPanels);
    {
        std::lock_guard hold(lock);
        EXPECT_EQ(readers, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    for (std::uint16_t id = 1; id <= kPanels; ++id) {
        EXPECT_EQ(rig.C.GetObjectByID(id)->DeviceID(), 0x18000000u + id);
        EXPECT_EQ((std::vector<std::string>{"01", "03"}), fleet.Panels[id - 1]->Requests()) << id;
    }
    const auto events = rig.Events.Events();
    for (std::uint16_t id = 1; id <= kPanels; ++id) EXPECT_EQ(Count(events, "conn " + std::to_string(id)), 1u);
}

TEST(IpFleet, AReadWhoseObjectWentBeforeItStartedIsDropped) {
    // Panel 1's read holds the one worker a while; panel 2's waits meanwhile.
    QueuedRead q(FastSettings().Wait, Vistor(0x18000002u));
    ASSERT_TRUE(q.Ready);
    Rig& rig = q.R;
    SimIPPanel& queued = q.Second;
    // Object 2 goes and another takes its ID: the queued read reads neither.
    rig.C.RemoveObjectByID(2);
    auto* replacement = rig.C.AddObject(2, false, u"");
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.C.InfoReadsPending() == 0; }, 10000));
    EXPECT_TRUE(queued.Requests().empty());
    EXPECT_FALSE(replacement->Connected());
    EXPECT_FALSE(rig.C.GetObjectByID(1)->ExtVersion());
    // Its panel comes back: the new object is read as any other.
    SimIPPanel back(2, Vistor(0x18000022u));
    ASSERT_TRUE(rig.Online(back, 2));
    EXPECT_EQ(replacement->DeviceID(), 0x18000022u);
}

TEST(IpFleet, AQueuedReadWhoseObjectChangedItsIDStillReadsIt) {
    // Panel 1's read holds the one worker until its connection goes (a
    // minute's wait); panel 2's waits in the queue.
    QueuedRead q({6000, 10}, Vistor(0x18000002u));
    ASSERT_TRUE(q.Ready);
    Rig& rig = q.R;
    TQoIPBasicObject* const obj = q.Object;
    SimIPPanel& silent = q.Silent;
    SimIPPanel& renamed = q.Second;
    // Meanwhile the object loads itself anew as object 3, and its panel is
    // renumbered with it: the list no longer finds it under the ID it was
    // queued with, but it is still the object of that read.
    TQoIPObject as3(nullptr, 3, u"");
    TQoMemoryStream stream;
    as3.SaveToStream(stream);
    stream.SetPosition(0);
    obj->LoadFromStream(stream);
    ASSERT_EQ(rig.C.GetObjectByID(3), obj);
    renamed.SetObject(3);
    silent.Reset();
    ASSERT_TRUE(rig.PumpUntil([&] { return obj->ExtVersion() && rig.C.InfoReadsPending() == 0; }, 20000));
    EXPECT_EQ(obj->DeviceID(), 0x18000002u);
    EXPECT_EQ(renamed.Requests(), (std::vector<std::string>{"01", "03"}));
    // Its next connection is read again, as every connection is.
    SimIPPanel again(3, Vistor(0x18000033u));
    ASSERT_TRUE(again.Connect(rig.Port()) && again.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return obj->DeviceID() == 0x18000033u && rig.C.InfoReadsPending() == 0; }, 20000));
    EXPECT_EQ(again.Requests(), (std::vector<std::string>{"01", "03"}));
    EXPECT_TRUE(rig.C.LookupsAgree());
}

TEST(IpFleet, TheConnectionCapComesFromTheDescriptors) {
    const std::size_t cap = qor::platform::ConnectionCapFor(qor::platform::RaiseDescriptorLimit());
    TQoIPController automatic(nullptr);
    EXPECT_EQ(automatic.Settings().Server.MaxConnections, cap);
    TQoIPSettings lowered;
    lowered.MaxConnections = 2;
    TQoIPController low(nullptr, lowered);
    EXPECT_EQ(low.Settings().Server.MaxConnections, 2u);
}

TEST(IpIncomingList, AnAnswerIsKeptForItsReaderWhateverPassesThroughTheList) {
    TIncomingMsgList list;
    TIPWaitSettings fast{20, 5};
    const auto slot = EnterIPAnswerSlot(list, list.LastSeq(), 42, {TIPRequest::ReadID});
    ASSERT_TRUE(slot);
    EXPECT_EQ(list.SlotCount(), 1u);
    list.Add(42, "ANS1", "(010700001806)");
    // A storm of other lines, and the panel's own events, push it out of the list.
    for (int i = 0; i < 500; ++i) list.Add(static_cast<std::uint16_t>(100 + i % 50), "ANS1", "(010100001806)");
    for (int i = 0; i < 10; ++i) list.Add(42, "LOG1", "(0)(6)(1)(0)");
    ASSERT_EQ(list.Count(), TIncomingMsgList::kCapacity);
    for (const auto& m : list.Snapshot()) ASSERT_FALSE(m.Address() == 42 && m.Cmd() == "ANS1");
    TIPAnswer a;
    EXPECT_TRUE(WaitIPAnswer(*slot, {TIPRequest::ReadID}, a, fast, {}, {}));
    EXPECT_EQ(a.DeviceID, 0x18000007u);
    EXPECT_EQ(a.Upgrade, 0x06);

    // Of two answers the newer decides, as a scan from the newest would.
    const auto twice = EnterIPAnswerSlot(list, list.LastSeq(), 42, {TIPRequest::ReadRTC});
    list.Add(42, "ANS1", "(0801000000)");
    list.Add(42, "ANS1", "(0802000000)");
    for (int i = 0; i < 300; ++i) list.Add(7, "LOG1", "(0)(6)(1)(0)");
    EXPECT_TRUE(WaitIPAnswer(*twice, {TIPRequest::ReadRTC}, a, fast, {}, {}));
    EXPECT_EQ(a.DeviceTime, 2u);

    // A status answer of a wrong length decides too: the read fails at once
    // and its record is cleared.
    const auto wrong = EnterIPAnswerSlot(list, list.LastSeq(), 42, {TIPRequest::ReadStatus});
    list.Add(42, "ANS1", "(0300)");
    for (int i = 0; i < 300; ++i) list.Add(7, "LOG1", "(0)(6)(1)(0)");
    a.Status.LogNum = 5;
    EXPECT_FALSE(WaitIPAnswer(*wrong, {TIPRequest::ReadStatus}, a, fast, {}, {}));
    EXPECT_EQ(std::uint32_t{a.Status.LogNum}, 0u);

    // A reader that gives up leaves nothing behind.
    const auto none = EnterIPAnswerSlot(list, list.LastSeq(), 42, {TIPRequest::ReadID});
    EXPECT_FALSE(WaitIPAnswer(*none, {TIPRequest::ReadID}, a, fast, {}, {}));
    EXPECT_EQ(EnterIPAnswerSlot(list, 0, 42, {TIPRequest::SendDeviceCmd}), nullptr);  // awaits nothing
}

TEST(IpIncomingList, SlotsLeaveTheListWithTheirReaders) {
    TIncomingMsgList list;
    {
        const auto a = EnterIPAnswerSlot(list, 0, 1, {TIPRequest::ReadID});
        const auto b = EnterIPAnswerSlot(list, 0, 1, {TIPRequest::ReadID});
        EXPECT_EQ(list.SlotCount(), 2u);
        list.Add(1, "ANS1", "(010100001806)");
        EXPECT_TRUE(a->Kept().has_value());
        EXPECT_TRUE(b->Kept().has_value());
    }
    EXPECT_EQ(list.SlotCount(), 0u);
    list.Add(1, "ANS1", "(010100001806)");  // no reader left to judge it for
}
