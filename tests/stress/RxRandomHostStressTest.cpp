// A randomized host of our own over all six receiver families: traffic from
// the simulators, and the host and its handlers acting at random as the
// README allows (switch channels or the server off and on, remove objects,
// sub-objects and channels, add objects and channels, look up, tick, save
// the tree to a memory stream; with threads also load the tree back into
// the live controller and end the controller). The run is bounded by a number of steps, not
// by time. At the end, after everything is switched off, nothing is online,
// every port is free and each object and base station was reported offline
// once for each time it was reported online.
//
// The seed is printed with every failure; QOR_RX_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/receivers/SimBolvaTracker.h"
#include "tests/sim/receivers/SimIPPanel.h"
#include "tests/stress/RxFleetSupport.h"

using namespace rxfleet;

namespace {

// The run's seed: QOR_RX_SEED when set, else a fixed one per family.
unsigned Seed(unsigned fallback) {
    const char* env = std::getenv("QOR_RX_SEED");
    return env != nullptr && *env != '\0' ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : fallback;
}

// A seeded dice shared by the host and the handlers (any thread).
class Dice {
public:
    explicit Dice(unsigned seed) : FRandom(seed) {}
    int Roll(int n) {
        std::lock_guard guard(FMutex);
        return n <= 0 ? 0 : static_cast<int>(FRandom() % static_cast<unsigned>(n));
    }

private:
    std::mutex FMutex;
    std::mt19937 FRandom;
};

std::string SeedNote(unsigned seed) {
    return "seed " + std::to_string(seed) + " (repeat with QOR_RX_SEED=" + std::to_string(seed) + ")";
}

// ---- the threaded families ------------------------------------------------------

class RandomHost : public ::testing::TestWithParam<std::size_t> {};

// Channels 1..8 come and go: a handler may remove its own channel or add
// a missing one; the host removes channels, adds them again with the same
// ID, loads the tree it has just saved back into the live controller, or
// destroys the controller and makes a new one (its channels come back one
// by one through the host's additions). Each host act is made with the
// receiver lock held or not, at random, so a removed channel is freed both
// at the host's own release and at a comm thread's.
TEST_P(RandomHost, ActsAtRandomWhileTheSimulatorsSend) {
    const Family& family = ThreadedFamilies()[GetParam()];
    const unsigned seed = Seed(4200 + static_cast<unsigned>(GetParam()));
    SCOPED_TRACE(SeedNote(seed));
    RegisterQoClasses();
    Dice dice(seed);
    auto F = family.Make();
    Watchdog dog(std::string("RandomHost ") + family.Name + ", " + SeedNote(seed), kRowCeiling);
    constexpr std::uint8_t kIDs = 8;
    const auto accounts = F->Accounts();
    auto addOn = [&](std::uint8_t id) {
        if (F->AddChannel(id)) F->SetActive(id, true);
    };

    // Once the host clears up, the handlers only record: one that added a
    // channel back during the last removals' reports would outlive them.
    std::atomic<bool> clearing{false};
    static thread_local int depth = 0;
    F->J.Hook = [&](const Ev& e) {
        if (clearing || depth > 0 || e.Ch < 1 || e.Ch > kMaxChannels) return;
        ++depth;
        const int r = dice.Roll(100);
        const auto other = static_cast<std::uint8_t>(1 + dice.Roll(kIDs));
        const std::uint16_t account = accounts[static_cast<std::size_t>(dice.Roll(2))];
        if (r < 2) F->RemoveChannel(e.Ch);
        else if (r < 6) F->RemoveObject(other, account);
        else if (r < 8) F->RemoveObjectThenSubObject(e.Ch, account);
        else if (r < 11 && other != e.Ch) F->SetActive(other, false);
        else if (r < 14) F->AddObject(e.Ch, account);
        else if (r < 16) (void)F->HasChannel(other), (void)F->ChannelCount();
        else if (r < 17) addOn(other);
        --depth;
    };

    // One traffic thread for every ID, whether its channel is there or not.
    std::atomic<bool> stop{false};
    Counter rounds;
    std::vector<std::thread> traffic;
    dog.Step("switching on");
    for (std::uint8_t id = 1; id <= 3; ++id) addOn(id);
    for (std::uint8_t id = 1; id <= kIDs; ++id)
        traffic.emplace_back([&, id] {
            for (int n = 0; !stop; ++n) {
                F->Send(id, accounts[static_cast<std::size_t>(n / 2 % 2)], n);
                rounds.Add();
            }
        });
    for (int step = 0; step < 150; ++step) {
        const int r = dice.Roll(100);
        const auto id = static_cast<std::uint8_t>(1 + dice.Roll(kIDs));
        const std::uint16_t account = accounts[static_cast<std::size_t>(dice.Roll(2))];
        std::unique_lock hold(F->Lock(), std::defer_lock);
        if (dice.Roll(2) == 0) hold.lock();
        dog.Step("host step " + std::to_string(step) + (hold ? ", the lock held" : ""));
        if (r < 10) addOn(id);
        else if (r < 18) F->SetActive(id, false);
        else if (r < 28) F->SetActive(id, true);
        else if (r < 32) F->RemoveChannel(id);
        else if (r < 38) {
            // The same ID again at once.
            F->RemoveChannel(id);
            addOn(id);
        } else if (r < 42) {
            F->LoadTree(F->SaveTree());
        } else if (r < 44) {
            F->RecreateController();
        } else if (r < 50) F->RemoveObject(id, account);
        else if (r < 55) F->RemoveObjectThenSubObject(id, account);
        else if (r < 65) F->AddObject(id, account);
        else if (r < 75) F->Tick(id);
        else if (r < 82) (void)F->SaveTree();
        else (void)F->HasChannel(id), (void)F->ChannelCount();
        if (hold) hold.unlock();
        ASSERT_TRUE(rounds.WaitAtLeast(rounds.Value() + static_cast<long>(traffic.size())));
    }
    dog.Step("stopping the traffic");
    stop = true;
    for (auto& t : traffic) t.join();
    dog.Step("removing every channel");
    clearing = true;
    {
        // A handler that began before is done once the lock is free.
        std::lock_guard wait(F->Lock());
    }
    for (std::uint8_t id = 1; id <= kIDs; ++id) F->RemoveChannel(id);
    EXPECT_EQ(F->ChannelCount(), 0);
    for (std::uint8_t id = 1; id <= kIDs; ++id)
        if (F->Used(id)) {
            EXPECT_TRUE(F->J.WaitUntil([&] { return F->PortFree(id); }))
                << "the port of channel " << int(id) << " is held";
        }
    EXPECT_TRUE(KeptGone()) << RxTreeLock().KeptCount() << " removed channels are still kept";
    F->J.ExpectBalanced(std::string(family.Name) + ", " + SeedNote(seed));
    dog.Step("destroying the controller");
    F->DestroyController();
    F->J.ExpectBalanced(std::string(family.Name) + " after the controller went, " + SeedNote(seed));
}

INSTANTIATE_TEST_SUITE_P(Rx, RandomHost, ::testing::Values(0u, 1u, 2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(ThreadedFamilies()[info.param].Name);
                         });

// ---- Bolva: pumped on the host's thread ----------------------------------------

// Channel 2 with objects 5 and 6 (trackers 1001 and 1002); the host pumps
// it. Handlers switch the channel off, remove the event's object or remove
// the channel; the host switches it on and off, re-adds what is gone, ticks
// and saves the tree.
TEST(RandomHostBolva, ActsAtRandomWhileTheTrackersReport) {
    const unsigned seed = Seed(4300);
    SCOPED_TRACE(SeedNote(seed));
    Dice dice(seed);
    Watchdog dog("RandomHostBolva, " + SeedNote(seed), kRowCeiling);
    constexpr std::uint8_t kCh = 2;
    const std::uint16_t ids[2] = {5, 6};
    Journal J;
    auto ctl = std::make_unique<TQoBolvaController>(nullptr);
    auto channel = [&] { return ctl->GetChannelByID(kCh); };
    Record(*ctl, J);
    J.Hook = [&](const Ev& e) {
        const int r = dice.Roll(100);
        TQoBolvaChannel* ch = channel();
        if (ch == nullptr) return;
        if (r < 3) ch->SetActive(false);
        else if (r < 6 && e.Kind == "OC") ch->RemoveObjectByID(static_cast<std::uint16_t>(e.Key));
        else if (r < 6 && e.Kind == "ZM") ch->RemoveObjectByID(static_cast<std::uint16_t>((e.Key >> 8) & 0xFFFF));
        else if (r < 8) ctl->RemoveChannelByID(kCh);
    };
    auto setUp = [&] {
        TQoBolvaChannel* ch = ctl->AddChannel(kCh, TQoBolvaChannel::kModeText, 0, u"");
        ch->SetBindAddress(qor::platform::kLoopbackIPv4);
    };
    auto addObjects = [&] {
        if (TQoBolvaChannel* ch = channel())
            for (int i = 0; i < 2; ++i)
                if (ch->GetObjectByID(ids[i]) == nullptr) ch->AddObject(ids[i], 1001 + i, u"");
    };
    setUp();
    addObjects();
    channel()->SetActive(true);
    std::unique_ptr<qorsim::BolvaTracker> trackers[2];
    std::uint16_t connectedTo[2] = {0, 0};
    int packet = 0;
    for (int step = 0; step < 150; ++step) {
        dog.Step("step " + std::to_string(step));
        TQoBolvaChannel* ch = channel();
        // The trackers report to the port the channel listens on now.
        for (int i = 0; ch != nullptr && ch->Active() && i < 2; ++i) {
            if (!trackers[i] || connectedTo[i] != ch->ListeningPort()) {
                trackers[i] = std::make_unique<qorsim::BolvaTracker>(1001 + i);
                connectedTo[i] = trackers[i]->Connect(ch->ListeningPort()) ? ch->ListeningPort() : 0;
            }
            qorsim::BolvaFix fix;
            fix.Cmd = "ABC"[dice.Roll(3)];
            fix.Packet = ++packet % 100;
            (void)trackers[i]->Report(fix);
        }
        // Pumps until something was heard or a few turns went by.
        const std::size_t before = J.Size();
        for (int turn = 0; turn < 20 && J.Size() == before; ++turn)
            if (TQoBolvaChannel* c = channel()) c->Pump(5);
        const int r = dice.Roll(100);
        ch = channel();
        if (ch == nullptr) {
            if (r < 50) {
                setUp();
                addObjects();
            }
            continue;
        }
        if (r < 10) ch->SetActive(false);
        else if (r < 30) ch->SetActive(true);
        else if (r < 38) ch->RemoveObjectByID(ids[dice.Roll(2)]);
        else if (r < 50) addObjects();
        else if (r < 58) {
            for (int i = 0; i < 2; ++i)
                if (TQoBolvaObject* o = ch->GetObjectByID(ids[i])) o->SetActivityTimeout(1);
            ch->UpdateObjectState();
            if ((ch = channel()) != nullptr) ch->UpdateObjectState();
        } else if (r < 64) {
            TQoMemoryStream out;
            ctl->SaveChildItemsToStream(out);
        } else if (r < 68) ctl->RemoveChannelByID(kCh);
    }
    dog.Step("switching off");
    if (TQoBolvaChannel* ch = channel()) {
        const std::uint16_t port = ch->Active() ? ch->ListeningPort() : 0;
        ch->SetActive(false);
        if (TQoBolvaChannel* again = channel()) {
            for (int i = 0; i < 2; ++i)
                if (const TQoBolvaObject* o = again->GetObjectByID(ids[i])) {
                    EXPECT_FALSE(o->Connected()) << ids[i];
                }
        }
        if (port != 0) {
            qorsim::BolvaTracker probe;
            EXPECT_FALSE(probe.Connect(port)) << "the port is still listening";
        }
    }
    J.ExpectBalanced("Bolva, " + SeedNote(seed));
    ctl.reset();
    J.ExpectBalanced("Bolva after the controller went, " + SeedNote(seed));
}

// ---- IP: the server pumped on the host's thread ---------------------------------

// Objects 42 (sub-object 1, ext mode) and 43 with their panels. Handlers
// switch the server off, remove the event's object or ask its status (a
// request that pumps); the host switches the server on and off, removes and
// re-adds object 43 (an IP object's removal raises no event: its pairs are
// forgotten there) and saves the tree.
TEST(RandomHostIp, ActsAtRandomWhileThePanelsSend) {
    const unsigned seed = Seed(4400);
    SCOPED_TRACE(SeedNote(seed));
    Dice dice(seed);
    Watchdog dog("RandomHostIp, " + SeedNote(seed), kRowCeiling);
    RegisterQoClasses();
    Journal J;
    TQoIPSettings settings;
    settings.Wait = {50, 10};
    settings.WriteBlockPauseMs = 0;
    auto ctl = std::make_unique<TQoIPController>(nullptr, settings);
    ctl->SetPort(0);
    ctl->SetBindAddress(qor::platform::kLoopbackIPv4);
    Record(*ctl, J);
    auto remove = [&](std::uint16_t id) {
        ctl->RemoveObjectByID(id);
        char key[32];
        std::snprintf(key, sizeof key, "link ch0 %X", id);
        J.Forget(key);
        std::snprintf(key, sizeof key, "zelk %06X", ZelkIPObjectUID(id) >> 8);
        J.Forget(key);
    };
    auto addObjects = [&] {
        if (ctl->GetObjectByID(42) == nullptr) {
            auto* o = static_cast<TQoIPObject*>(ctl->AddObject(42, false, u""));
            o->AddSubObject(1, u"")->SetLoopMask({0x01, 0, 0, 0, 0, 0, 0, 0});
            o->SetExtMode(true);
        }
        if (ctl->GetObjectByID(43) == nullptr) ctl->AddObject(43, false, u"");
    };
    static thread_local int depth = 0;
    J.Hook = [&](const Ev& e) {
        if (depth > 0) return;
        ++depth;
        const int r = dice.Roll(100);
        const auto id = static_cast<std::uint16_t>(e.Kind == "ZC" || e.Kind == "ZM" ? (e.Key >> 8) & 0xFFFF : e.Key);
        if (r < 3) ctl->SetActive(false);
        else if (r < 6 && id == 43 && e.Kind != "OD") remove(43);
        else if (r < 9 && e.Kind == "RAW") {
            if (auto* o = dynamic_cast<TQoIPObject*>(ctl->GetObjectByID(id))) {
                TQoStatusData status;
                (void)o->ReadStatus(status);
            }
        }
        --depth;
    };
    addObjects();
    ctl->SetActive(true);
    ASSERT_TRUE(ctl->Active());
    const std::uint16_t objects[2] = {42, 43};
    std::unique_ptr<qorsim::SimIPPanel> panels[2];
    std::uint16_t connectedTo[2] = {0, 0};
    for (int step = 0; step < 150; ++step) {
        dog.Step("step " + std::to_string(step));
        for (int i = 0; ctl->Active() && i < 2; ++i) {
            if (!panels[i] || !panels[i]->Connected() || connectedTo[i] != ctl->ListeningPort()) {
                panels[i] = std::make_unique<qorsim::SimIPPanel>(
                    objects[i], std::make_shared<qorsim::PelnaModel>(0x10000001, 0x05));
                connectedTo[i] = panels[i]->Connect(ctl->ListeningPort()) && panels[i]->Identify()
                                     ? ctl->ListeningPort()
                                     : 0;
            }
            (void)panels[i]->SendEvent(0, 17, 1 + dice.Roll(2), 0);
        }
        const std::size_t before = J.Size();
        for (int turn = 0; turn < 20 && J.Size() == before; ++turn) ctl->Pump(5);
        const int r = dice.Roll(100);
        if (r < 10) ctl->SetActive(false);
        else if (r < 30) ctl->SetActive(true);
        else if (r < 36) remove(43);
        else if (r < 50) addObjects();
        else if (r < 56) {
            TQoMemoryStream out;
            ctl->SaveChildItemsToStream(out);
        }
    }
    dog.Step("switching off");
    const std::uint16_t port = ctl->Active() ? ctl->ListeningPort() : 0;
    ctl->SetActive(false);
    for (const std::uint16_t id : objects)
        if (const TQoIPBasicObject* o = ctl->GetObjectByID(id)) {
            EXPECT_FALSE(o->Connected()) << id;
        }
    if (port != 0) {
        qorsim::SimIPPanel probe(42, std::make_shared<qorsim::PelnaModel>(0x10000001, 0x05));
        EXPECT_FALSE(probe.Connect(port)) << "the port is still listening";
    }
    J.ExpectBalanced("IP, " + SeedNote(seed));
    ctl.reset();
    J.ExpectBalanced("IP after the controller went, " + SeedNote(seed));
}

}  // namespace
