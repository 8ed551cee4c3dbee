// A randomized host of our own over all six receiver families: traffic from
// the simulators, and the host and its handlers acting at random as the
// README allows (switch channels or the server off and on, remove objects,
// sub-objects and channels, add objects and channels, look up, tick, save
// the tree to a memory stream; with threads also load the tree back into
// the live controller and end the controller). The run is bounded by a number of steps, not
// by time. At the end, after everything is switched off, nothing is online,
// every port is free and each object and base station was reported offline
// once for each time it was reported online; once the controllers' ends have
// returned, no thread of their channels runs any more.
//
// The seed is printed with every failure; QOR_RX_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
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

// Once every controller's destructor has returned, no thread runs but those
// that ran before the fleets had any channel (the simulators', the test's)
// and the receiver lock's reaper.
void ExpectNoThreadLeft(const std::map<long, std::string>& before, const std::string& context) {
    const std::vector<std::string> left = ThreadsBeyond(before);
    if (left.empty()) return;
    std::string names;
    for (const std::string& t : left) names += (names.empty() ? "" : ", ") + t;
    ADD_FAILURE() << context << ": threads still run after the controllers' ends: " << names;
}

// ---- the threaded families ------------------------------------------------------

// Channels 1..8 of the fleet.
constexpr std::uint8_t kIDs = 8;

void AddOn(Fleet& F, std::uint8_t id) {
    if (F.AddChannel(id)) F.SetActive(id, true);
}

// One act of the host on the fleet, as the roll r chose it, made with the
// receiver lock held or not as the caller holds it. Recreate ends the
// controller and makes a new one.
void HostActs(Fleet& F, int r, std::uint8_t id, std::uint16_t account, const std::function<void()>& recreate) {
    if (r < 10) AddOn(F, id);
    else if (r < 18) F.SetActive(id, false);
    else if (r < 28) F.SetActive(id, true);
    else if (r < 32) F.RemoveChannel(id);
    else if (r < 38) {
        // The same ID again at once.
        F.RemoveChannel(id);
        AddOn(F, id);
    } else if (r < 42) {
        F.LoadTree(F.SaveTree());
    } else if (r < 44) {
        recreate();
    } else if (r < 50) F.RemoveObject(id, account);
    else if (r < 55) F.RemoveObjectThenSubObject(id, account);
    else if (r < 65) F.AddObject(id, account);
    else if (r < 75) F.Tick(id);
    else if (r < 82) (void)F.SaveTree();
    else (void)F.HasChannel(id), (void)F.ChannelCount();
}

// One act of a handler of the fleet's event e (on the thread that raised
// it, the lock held), as the roll r chose it: other is another channel's
// ID. False when r chose none of them (r >= 17).
bool HandlerActs(Fleet& F, const Ev& e, int r, std::uint8_t other, std::uint16_t account) {
    if (r < 2) F.RemoveChannel(e.Ch);
    else if (r < 6) F.RemoveObject(other, account);
    else if (r < 8) F.RemoveObjectThenSubObject(e.Ch, account);
    else if (r < 11 && other != e.Ch) F.SetActive(other, false);
    else if (r < 14) F.AddObject(e.Ch, account);
    else if (r < 16) (void)F.HasChannel(other), (void)F.ChannelCount();
    else if (r < 17) AddOn(F, other);
    else return false;
    return true;
}

// Removes every channel of the fleet (channels 1..ids) and checks that none
// is left and that each port a channel ever had is free again.
void RemoveAllAndCheckPorts(Fleet& F, std::uint8_t ids) {
    for (std::uint8_t id = 1; id <= ids; ++id) F.RemoveChannel(id);
    EXPECT_EQ(F.ChannelCount(), 0) << F.Name();
    for (std::uint8_t id = 1; id <= ids; ++id)
        if (F.Used(id)) {
            EXPECT_TRUE(F.J.WaitUntil([&] { return F.PortFree(id); }))
                << F.Name() << ": the port of channel " << int(id) << " is held";
        }
}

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
    const auto accounts = F->Accounts();
    const std::map<long, std::string> threadsBefore = RunningThreads();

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
        (void)HandlerActs(*F, e, r, other, account);
        --depth;
    };

    // One traffic thread for every ID, whether its channel is there or not.
    std::atomic<bool> stop{false};
    Counter rounds;
    std::vector<std::thread> traffic;
    dog.Step("switching on");
    for (std::uint8_t id = 1; id <= 3; ++id) AddOn(*F, id);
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
        HostActs(*F, r, id, account, [&] { F->RecreateController(); });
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
    RemoveAllAndCheckPorts(*F, kIDs);
    EXPECT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock()) << " removed channels are still kept";
    F->J.ExpectBalanced(std::string(family.Name) + ", " + SeedNote(seed));
    dog.Step("destroying the controller");
    F->DestroyController();
    F->J.ExpectBalanced(std::string(family.Name) + " after the controller went, " + SeedNote(seed));
    ExpectNoThreadLeft(threadsBefore, std::string(family.Name) + ", " + SeedNote(seed));
}

INSTANTIATE_TEST_SUITE_P(Rx, RandomHost, ::testing::Values(0u, 1u, 2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(ThreadedFamilies()[info.param].Name);
                         });

// ---- the threaded families, with references kept across releases --------------

// The second controller's channels.
constexpr std::uint8_t kSecondIDs = 2;
// How many references a keeping thread holds at most, and the box.
constexpr std::size_t kKept = 8;
constexpr std::size_t kBoxed = 12;

// References that the threads hand to each other: a copy put in by one
// thread is taken out, called through and dropped by another, a handler
// included. A reference is never dropped under the box's mutex (a drop may
// free what it kept, with the destructors that go with it).
class RefBox {
public:
    void Put(const TRxRef<TQoObject>& ref, Dice& dice) {
        if (!ref) return;
        TRxRef<TQoObject> out;
        {
            std::lock_guard guard(FMutex);
            if (FRefs.size() < kBoxed) {
                FRefs.push_back(ref);
                return;
            }
            auto& slot = FRefs[static_cast<std::size_t>(dice.Roll(static_cast<int>(FRefs.size())))];
            std::swap(out, slot);
            slot = ref;
        }
    }
    TRxRef<TQoObject> Take(Dice& dice) {
        std::lock_guard guard(FMutex);
        if (FRefs.empty()) return {};
        const auto i = static_cast<std::size_t>(dice.Roll(static_cast<int>(FRefs.size())));
        TRxRef<TQoObject> out;
        std::swap(out, FRefs[i]);
        FRefs.erase(FRefs.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
    }
    TRxRef<TQoObject> Copy(Dice& dice) {
        std::lock_guard guard(FMutex);
        if (FRefs.empty()) return {};
        return FRefs[static_cast<std::size_t>(dice.Roll(static_cast<int>(FRefs.size())))];
    }
    std::vector<TRxRef<TQoObject>> TakeAll() {
        std::vector<TRxRef<TQoObject>> all;
        std::lock_guard guard(FMutex);
        all.swap(FRefs);
        return all;
    }

private:
    std::mutex FMutex;
    std::vector<TRxRef<TQoObject>> FRefs;
};

// The controllers' ends under way, for a host thread that frees what may go
// for as long as one goes (and sleeps otherwise).
class Ends {
public:
    // Runs End (a controller's end, from any thread, with the lock held or
    // not) as an end under way.
    template <class TEnd>
    void During(TEnd&& End) {
        {
            std::lock_guard guard(FMutex);
            ++FGoing;
        }
        FChanged.notify_all();
        End();
        std::lock_guard guard(FMutex);
        --FGoing;
    }
    bool Going() const {
        std::lock_guard guard(FMutex);
        return FGoing > 0;
    }
    // Waits until an end is under way (true) or Stop came (false).
    bool WaitForOne() {
        std::unique_lock guard(FMutex);
        FChanged.wait(guard, [&] { return FGoing > 0 || FStop; });
        return FGoing > 0;
    }
    void Stop() {
        {
            std::lock_guard guard(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
    }

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    int FGoing = 0;
    bool FStop = false;
};

// What a reference names, told by its item's class (a call through it
// needs no lock for that: the class of a kept item never changes).
std::string KindOf(const TQoObject* x) {
    if (dynamic_cast<const TQoSedraChannel*>(x) || dynamic_cast<const TQoRxChannel*>(x)) return "channel";
    if (dynamic_cast<const TQoSedraHub*>(x)) return "hub";
    if (dynamic_cast<const TQoSedraNode*>(x)) return "node";
    if (dynamic_cast<const TQoSedraObject*>(x) || dynamic_cast<const TQoRxObject*>(x)) return "object";
    if (dynamic_cast<const TQoSedraSubObject*>(x) || dynamic_cast<const TQoRxSubObject*>(x)) return "sub-object";
    return "item";
}

// A call through a reference without the lock, as the roll r chooses it by
// the item's class: what takes the lock itself (a switch, adds and removes
// of children, setters that raise reports, Sedra node commands, whose
// exchange may fail) or reads what never changes. Returns what it did.
std::string CallThrough(TQoObject* x, int r, bool on, std::uint16_t account) {
    if (auto* ch = dynamic_cast<TQoRxChannel*>(x)) {
        if (r < 40) {
            ch->SetActive(on);
            return on ? "SetActive(true)" : "SetActive(false)";
        }
        if (r < 70) {
            if (auto* t = dynamic_cast<TQoTarvoChannel*>(ch)) (void)t->AddObject(account, u"");
            else if (auto* f = dynamic_cast<TQoTarvoFlexChannel*>(ch)) (void)f->AddObject(account, u"");
            else if (auto* n = dynamic_cast<TQoNeskChannel*>(ch)) (void)n->AddObject(account, u"");
            return "AddObject";
        }
        ch->RemoveObjectByID(account);
        return "RemoveObjectByID";
    }
    if (auto* ch = dynamic_cast<TQoSedraChannel*>(x)) {
        ch->SetActive(on);
        return on ? "SetActive(true)" : "SetActive(false)";
    }
    if (auto* hub = dynamic_cast<TQoSedraHub*>(x)) {
        if (r < 60) {
            std::uint8_t version = 0;
            double date = 0;
            (void)hub->GetFWVer(version, date);
            return "GetFWVer";
        }
        if (r < 85) {
            (void)hub->AddNode(kSedraNode, 2, u"");
            return "AddNode";
        }
        hub->RemoveNodeByID(kSedraNode);
        return "RemoveNodeByID";
    }
    if (auto* node = dynamic_cast<TQoSedraNode*>(x)) {
        if (r < 25) return node->CheckNode(), "CheckNode";
        if (r < 45) return node->GetNodeItemStatus(), "GetNodeItemStatus";
        if (r < 55) return node->ClearNodeObjects(), "ClearNodeObjects";
        if (r < 80) {
            if (TQoSedraObject* o = node->AddObject(static_cast<std::uint8_t>(account), 4, u"")) (void)o;
            return "AddObject";
        }
        node->RemoveObjectByID(static_cast<std::uint8_t>(account));
        return "RemoveObjectByID";
    }
    if (auto* o = dynamic_cast<TQoSedraObject*>(x)) {
        if (r < 35) return o->AddSubObject(1, u""), "AddSubObject";
        if (r < 70) {
            o->RemoveSubObjectByID(1);
            return "RemoveSubObjectByID";
        }
        o->SetRedirectSubObjectAlarms(on);
        return "SetRedirectSubObjectAlarms";
    }
    if (auto* o = dynamic_cast<TQoRxZonedObject*>(x)) {
        if (r < 35) {
            if (auto* t = dynamic_cast<TQoTarvoObject*>(o)) (void)t->AddSubObject(1, u"");
            else if (auto* n = dynamic_cast<TQoNeskObject*>(o)) (void)n->AddSubObject(1, u"");
            return "AddSubObject";
        }
        if (r < 70) {
            o->RemoveSubObjectByID(1);
            return "RemoveSubObjectByID";
        }
        o->SetRedirectSubObjectAlarms(on);
        return "SetRedirectSubObjectAlarms";
    }
    if (auto* o = dynamic_cast<TQoRxObject*>(x)) return (void)o->ID(), "ID";
    if (auto* sub = dynamic_cast<TQoRxSubObject*>(x)) return (void)sub->ID(), "ID";
    if (auto* sub = dynamic_cast<TQoSedraSubObject*>(x)) return (void)sub->ID(), "ID";
    return "nothing";
}

// Under the lock: what an item given by Get() (its tree live) or kept after
// its removal shows. A live item's owners lead to one of the controllers
// there are now; a removed channel is off, a removed object offline, and
// so is every object of a channel that is off (the lock's holder is no
// handler: no switch-off is raising its reports meanwhile). Returns a fault
// or "".
std::string LookUnderTheLock(const TQoObject* x, bool live, const Fleet& a, const Fleet& b) {
    if (live) {
        const TQoObject* up = x;
        while (up != nullptr && up != a.Root() && up != b.Root()) up = up->Owner();
        if (up == nullptr) return "Get() gave a " + KindOf(x) + " outside every live controller";
    }
    if (const auto* ch = dynamic_cast<const TQoRxChannel*>(x)) {
        if (!live && ch->Active()) return "a removed channel kept by a reference is on";
        if (!ch->Active())
            for (std::uint16_t i = 0; i < ch->ObjectCount(); ++i)
                if (ch->GetObjectByIndex(i)->Connected())
                    return std::string(live ? "a" : "a removed") + " channel that is off has object " +
                           std::to_string(ch->GetObjectByIndex(i)->ID()) + " online";
    } else if (const auto* sch = dynamic_cast<const TQoSedraChannel*>(x)) {
        if (!live && sch->Active()) return "a removed Sedra channel kept by a reference is on";
        const TQoSedraHub* hub = sch->Hub();
        if (!sch->Active() && hub != nullptr) {
            if (hub->Connected()) return "the hub of a Sedra channel that is off is online";
            for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
                const TQoSedraNode* node = hub->GetNodeByIndex(n);
                for (std::uint8_t i = 0; i < node->ObjectCount(); ++i)
                    if (node->GetObjectByIndex(i)->Connected())
                        return "a Sedra channel that is off has object " +
                               std::to_string(node->GetObjectByIndex(i)->ID()) + " online";
            }
        }
    } else if (const auto* o = dynamic_cast<const TQoRxObject*>(x)) {
        if (!live && o->Connected()) return "a removed object kept by a reference is online";
        (void)o->Status(), (void)o->UID();
    } else if (const auto* so = dynamic_cast<const TQoSedraObject*>(x)) {
        if (!live && so->Connected()) return "a removed Sedra object kept by a reference is online";
        (void)so->Status(), (void)so->UID();
    } else if (const auto* sub = dynamic_cast<const TQoRxSubObject*>(x)) {
        (void)sub->Status(), (void)sub->UID();
    } else if (const auto* node = dynamic_cast<const TQoSedraNode*>(x)) {
        (void)node->ObjectCount();
    }
    return "";
}

class RandomHostWithReferences : public ::testing::TestWithParam<std::size_t> {};

// The randomized host above, and beside it a second controller of the same
// family (channels 1..2, with traffic of their own) and two more host
// threads that keep references (TRxRef) to channels, objects, sub-objects,
// Sedra hubs and nodes of both controllers, taken under the lock and kept
// across its releases. Those threads, at random: call Get() and use what it
// gives under the lock; call through the references without the lock
// (switch channels on and off, add and remove children, node commands);
// copy references and hand them over through a box; drop them with the lock
// held or not. The handlers of the first controller hand references over,
// drop them, and end the second controller (with the lock, as every handler
// holds it) or remove its channels; the host ends it too, holding the lock,
// and makes it again. So a controller ends, with the lock held or not,
// while other threads hold references into it, drop them and call through
// them. At the end, once every reference is dropped, the reports of both
// controllers balance, every port is free and nothing is kept.
TEST_P(RandomHostWithReferences, KeepsItemsAcrossReleasesWhileControllersEnd) {
    const Family& family = ThreadedFamilies()[GetParam()];
    const unsigned seed = Seed(4500 + static_cast<unsigned>(GetParam()));
    SCOPED_TRACE(SeedNote(seed));
    RegisterQoClasses();
    Dice dice(seed);
    RefBox box;
    Ends ends;
    Faults faults;
    // Once the host clears up, the handlers only record.
    std::atomic<bool> clearing{false};
    // The host ends the first controller without the lock: from the moment
    // it says so (under the lock) until the new one is there, the other
    // threads look nothing up through it.
    bool firstGoing = false;
    Watchdog dog(std::string("RandomHostWithReferences ") + family.Name + ", " + SeedNote(seed), kRowCeiling);
    // The second controller first: the first one's handlers use it, also
    // while the first fleet goes.
    auto G = family.Make();
    auto F = family.Make();
    const auto accounts = F->Accounts();
    const std::map<long, std::string> threadsBefore = RunningThreads();
    auto account = [&] { return accounts[static_cast<std::size_t>(dice.Roll(2))]; };

    // A reference to one of the items of fleet x's channel id, made in a
    // handler or under the lock; empty when there is none.
    auto refTo = [&](const Fleet& x, std::uint8_t id) {
        const std::vector<TQoObject*> items = x.ItemsOf(id);
        if (items.empty()) return TRxRef<TQoObject>();
        return TRxRef<TQoObject>(items[static_cast<std::size_t>(dice.Roll(static_cast<int>(items.size())))]);
    };
    // A reference of the box, called through from a handler (the lock held).
    auto useInHandler = [&] {
        TRxRef<TQoObject> ref = box.Copy(dice);
        if (!ref) return;
        if (TQoObject* x = ref.Get()) (void)LookUnderTheLock(x, true, *F, *G);
    };

    static thread_local int depth = 0;
    F->J.Hook = [&](const Ev& e) {
        if (clearing || depth > 0 || e.Ch < 1 || e.Ch > kMaxChannels) return;
        ++depth;
        const int r = dice.Roll(100);
        const auto other = static_cast<std::uint8_t>(1 + dice.Roll(kIDs));
        const std::uint16_t a = account();
        if (HandlerActs(*F, e, r, other, a)) {
        } else if (r < 18) {
            // Another controller's end, from a handler: with the lock held.
            dog.Part("a handler", "ending the second controller");
            ends.During([&] { G->DestroyController(); });
            dog.Part("a handler", "ended the second controller");
        } else if (r < 19) {
            G->RemoveChannel(static_cast<std::uint8_t>(1 + dice.Roll(kSecondIDs)));
        } else if (r < 22) {
            // Dropped inside a handler.
            box.Take(dice).Reset();
        } else if (r < 25) {
            box.Put(refTo(*F, e.Ch), dice);
        } else if (r < 27) {
            useInHandler();
        }
        --depth;
    };
    // Also inside the reports of the second controller's end that a handler
    // of the first one began.
    static thread_local int secondDepth = 0;
    G->J.Hook = [&](const Ev& e) {
        if (clearing || secondDepth > 0 || e.Ch < 1 || e.Ch > kSecondIDs) return;
        ++secondDepth;
        const int r = dice.Roll(100);
        if (r < 3) box.Take(dice).Reset();
        else if (r < 6) box.Put(refTo(*G, e.Ch), dice);
        --secondDepth;
    };
    // The second controller, made again when gone, with its channels on.
    auto growSecond = [&] {
        Hold hold(G->Lock());
        if (G->Root() == nullptr) G->RecreateController();
        for (std::uint8_t id = 1; id <= kSecondIDs; ++id) AddOn(*G, id);
    };

    // Traffic for every ID of both controllers, whether the channel is there
    // or not.
    std::atomic<bool> stop{false};
    Counter rounds;
    std::vector<std::thread> traffic;
    dog.Step("switching on");
    for (std::uint8_t id = 1; id <= 3; ++id) AddOn(*F, id);
    growSecond();
    auto send = [&](Fleet& x, std::uint8_t id) {
        return [&, id] {
            for (int n = 0; !stop; ++n) {
                x.Send(id, accounts[static_cast<std::size_t>(n / 2 % 2)], n);
                rounds.Add();
            }
        };
    };
    for (std::uint8_t id = 1; id <= kIDs; ++id) traffic.emplace_back(send(*F, id));
    for (std::uint8_t id = 1; id <= kSecondIDs; ++id) traffic.emplace_back(send(*G, id));

    // The threads that keep references, each step paced by a round of the
    // traffic; they go on until the host is done.
    std::atomic<bool> hostDone{false};
    auto keeper = [&](int number) {
        const std::string who = "keeper " + std::to_string(number);
        std::vector<TRxRef<TQoObject>> kept;
        auto pick = [&] { return static_cast<std::size_t>(dice.Roll(static_cast<int>(kept.size()))); };
        // Dropped with the lock held or not.
        auto drop = [&](std::size_t i) {
            TRxRef<TQoObject> ref = std::move(kept[i]);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            std::unique_lock hold(RxTreeLock(), std::defer_lock);
            if (dice.Roll(2) == 0) hold.lock();
            ref.Reset();
        };
        for (int step = 0; !hostDone; ++step) {
            const int r = dice.Roll(100);
            const std::string at = "step " + std::to_string(step) + ": ";
            if (r < 22 || kept.empty()) {
                dog.Part(who, at + "taking a reference");
                if (kept.size() >= kKept) drop(pick());
                const bool second = dice.Roll(3) == 0;
                Fleet& x = second ? *G : *F;
                const auto id = static_cast<std::uint8_t>(1 + dice.Roll(second ? kSecondIDs : kIDs));
                Hold hold(RxTreeLock());
                if (second || !firstGoing)
                    if (TRxRef<TQoObject> ref = refTo(x, id)) kept.push_back(std::move(ref));
            } else if (r < 42) {
                const std::size_t i = pick();
                dog.Part(who, at + "Get() of a " + KindOf(kept[i].Kept()));
                Hold hold(RxTreeLock());
                TQoObject* live = kept[i].Get();
                std::string fault = LookUnderTheLock(live != nullptr ? live : kept[i].Kept(), live != nullptr, *F, *G);
                if (!fault.empty()) faults.Add(who + ", " + at + fault);
                // And a switch of a live channel under the lock.
                if (live != nullptr && dice.Roll(4) == 0) {
                    if (auto* ch = dynamic_cast<TQoRxChannel*>(live)) ch->SetActive(dice.Roll(2) == 0);
                    else if (auto* sch = dynamic_cast<TQoSedraChannel*>(live)) sch->SetActive(dice.Roll(2) == 0);
                }
            } else if (r < 70) {
                const std::size_t i = pick();
                const int how = dice.Roll(100);
                const bool on = dice.Roll(2) == 0;
                const std::uint16_t a = account();
                TQoObject* x = kept[i].operator->();
                dog.Part(who, at + "a call through a reference to a " + KindOf(x));
                const std::string what = CallThrough(x, how, on, a);
                dog.Part(who, at + what + " through a reference to a " + KindOf(x) + " returned");
            } else if (r < 80) {
                dog.Part(who, at + "dropping a reference");
                drop(pick());
            } else if (r < 88) {
                dog.Part(who, at + "handing a copy over");
                box.Put(kept[pick()], dice);
            } else if (r < 95) {
                dog.Part(who, at + "taking one handed over");
                if (TRxRef<TQoObject> ref = box.Take(dice)) {
                    if (kept.size() >= kKept) drop(pick());
                    kept.push_back(std::move(ref));
                }
            } else if (kept.size() < kKept) {
                dog.Part(who, at + "copying a reference");
                kept.push_back(kept[pick()]);
            }
            dog.Part(who, at + "waiting for a round of traffic");
            if (!rounds.WaitAtLeast(rounds.Value() + 1)) {
                faults.Add(who + ": the traffic stopped");
                break;
            }
        }
        dog.Part(who, "dropping every reference");
        while (!kept.empty()) drop(kept.size() - 1);
        dog.Part(who, "done");
    };
    std::vector<std::thread> helpers;
    for (int k = 1; k <= 2; ++k) helpers.emplace_back(keeper, k);
    // And a host thread that waits, again and again, for what was removed to
    // go (it never all goes while references keep some): each wait frees
    // what may go whenever something kept may, without the lock, beside the
    // controllers' ends. Its verdict does not matter; the bound of a wait is
    // only for the end of the run, and once nothing is kept it waits for a
    // round of traffic instead.
    helpers.emplace_back([&] {
        for (int n = 0; !hostDone; ++n) {
            dog.Part("sweeper", "wait " + std::to_string(n) + " for what was removed to go");
            if (RxTreeLock().WaitUntilNothingKept(50) && !rounds.WaitAtLeast(rounds.Value() + 1)) break;
        }
        dog.Part("sweeper", "done");
    });
    // And one that, while a controller ends on another thread, frees what
    // may go over and over until that end has returned.
    helpers.emplace_back([&] {
        for (int n = 0; ends.WaitForOne(); ++n) {
            dog.Part("freeing thread", "freeing during end " + std::to_string(n));
            while (ends.Going()) (void)RxTreeLock().WaitUntilNothingKept(0);
            dog.Part("freeing thread", "waiting for an end");
        }
        dog.Part("freeing thread", "done");
    });

    bool trafficStopped = false;
    for (int step = 0; step < 150 && !trafficStopped; ++step) {
        const int r = dice.Roll(100);
        const auto id = static_cast<std::uint8_t>(1 + dice.Roll(kIDs));
        const std::uint16_t a = account();
        const int g = dice.Roll(100);
        std::unique_lock hold(F->Lock(), std::defer_lock);
        if (dice.Roll(2) == 0) hold.lock();
        const std::string at = "host step " + std::to_string(step) + (hold ? ", the lock held" : "");
        dog.Step(at);
        HostActs(*F, r, id, a, [&] {
            dog.Step(at + ": ending the first controller");
            {
                Hold going(F->Lock());
                firstGoing = true;
            }
            ends.During([&] { F->RecreateController(); });
            Hold made(F->Lock());
            firstGoing = false;
        });
        if (g < 6) {
            dog.Step(at + ": ending the second controller, the lock held");
            Hold ending(G->Lock());
            ends.During([&] { G->DestroyController(); });
        } else if (g < 12) {
            dog.Step(at + ": removing a channel of the second controller");
            G->RemoveChannel(static_cast<std::uint8_t>(1 + dice.Roll(kSecondIDs)));
        } else if (g < 40) {
            dog.Step(at + ": making the second controller and its channels");
            growSecond();
        } else if (g < 46) {
            dog.Step(at + ": dropping a reference handed over");
            box.Take(dice).Reset();
        }
        if (hold) hold.unlock();
        dog.Step("host step " + std::to_string(step) + ": waiting for the traffic");
        trafficStopped = !rounds.WaitAtLeast(rounds.Value() + static_cast<long>(traffic.size()));
        EXPECT_FALSE(trafficStopped) << "the traffic stopped";
    }
    dog.Step("the keeping threads drop their references");
    hostDone = true;
    ends.Stop();
    for (auto& t : helpers) t.join();
    faults.Expect(std::string(family.Name) + ", " + SeedNote(seed));
    dog.Step("stopping the traffic");
    stop = true;
    for (auto& t : traffic) t.join();
    dog.Step("removing every channel");
    clearing = true;
    {
        // A handler that began before is done once the lock is free.
        std::lock_guard wait(F->Lock());
    }
    {
        // No handler puts any more into the box: its last references, every
        // other one dropped with the lock held.
        std::vector<TRxRef<TQoObject>> last = box.TakeAll();
        for (std::size_t i = 0; i < last.size(); ++i) {
            std::unique_lock hold(RxTreeLock(), std::defer_lock);
            if (i % 2 == 0) hold.lock();
            last[i].Reset();
        }
    }
    RemoveAllAndCheckPorts(*F, kIDs);
    RemoveAllAndCheckPorts(*G, kSecondIDs);
    EXPECT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock()) << " removed items are still kept";
    F->J.ExpectBalanced(std::string(family.Name) + ", " + SeedNote(seed));
    G->J.ExpectBalanced(std::string(family.Name) + ", the second controller, " + SeedNote(seed));
    dog.Step("destroying the controllers");
    F->DestroyController();
    G->DestroyController();
    F->J.ExpectBalanced(std::string(family.Name) + " after the controller went, " + SeedNote(seed));
    G->J.ExpectBalanced(std::string(family.Name) + " after the second controller went, " + SeedNote(seed));
    ExpectNoThreadLeft(threadsBefore, std::string(family.Name) + ", " + SeedNote(seed));
}

INSTANTIATE_TEST_SUITE_P(Rx, RandomHostWithReferences, ::testing::Values(0u, 1u, 2u, 3u, 4u),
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
