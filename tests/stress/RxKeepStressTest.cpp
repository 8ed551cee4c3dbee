// What the receiver lock keeps of what was removed under it, and when it
// lets it go:
// - a hold's items are freed after that hold ends, by its own release, and
//   never by another thread's release while a later holder still has them
//   in hand, however the threads interleave (one core or two);
// - a kept item that something still uses (its CanGo says no) goes only
//   once nothing does, also at its controller's end;
// - "nothing kept" means nothing kept and nothing being freed: a wait for
//   it, and a controller's end, return only after a destructor running on
//   another thread has returned.
//
// Where a test must show that a call does not return too early, the item's
// destructor (or its user) waits for that call to return, up to a short
// bound: a call that returns early is caught every time, and one that waits
// as it should returns once the bound has passed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "receivers/QoRxHost.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/RxTestAccess.h"
#include "tests/stress/RxFleetSupport.h"

namespace {

using namespace std::chrono_literals;

// Only ends a test that hangs.
constexpr auto kCeiling = 30s;
constexpr std::chrono::seconds kCeilingS{30};
// How long a destructor (or a user) waits for a call that must not return
// before it does.
constexpr auto kBound = 300ms;

// A removed item whose destructor tells it went.
class Probe : public TQoObject {
public:
    using TGoing = std::function<void()>;
    explicit Probe(std::atomic<bool>& Freed, TGoing Going = {})
        : TQoObject(nullptr), FFreed(Freed), FGoing(std::move(Going)) {}
    ~Probe() override {
        if (FGoing) FGoing();
        FFreed = true;
    }

private:
    std::atomic<bool>& FFreed;
    TGoing FGoing;
};

// Something that happens once, waited for with a ceiling.
class Event {
public:
    void Set() {
        {
            std::lock_guard g(FLock);
            FSet = true;
        }
        FChanged.notify_all();
    }
    bool IsSet() const {
        std::lock_guard g(FLock);
        return FSet;
    }
    bool Wait(std::chrono::milliseconds ceiling) const {
        std::unique_lock g(FLock);
        return FChanged.wait_for(g, ceiling, [&] { return FSet; });
    }

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    bool FSet = false;
};

// The first `cores` processors the process may run on (all of them when it
// may run on fewer).
cpu_set_t Cores(int cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    return chosen;
}

void RunOn(const cpu_set_t& cores) { pthread_setaffinity_np(pthread_self(), sizeof cores, &cores); }

// ---- a hold's items, over many threads ----------------------------------------------------

struct KeepRow {
    const char* Name;
    int Cores;
    bool Yield;  // the keeper yields once while it looks at its item
};

class HoldKeeping : public ::testing::TestWithParam<KeepRow> {};

// Threads take turns at the lock; each turn keeps an item, looks whether it
// is still there while the lock is held, lets go, and then finds it freed:
// by its own release, not before, and not left to another thread's.
TEST_P(HoldKeeping, AHoldsItemsGoAtItsOwnReleaseAndNeverBefore) {
    const KeepRow row = GetParam();
    constexpr int kThreads = 4;
    constexpr int kTurns = 20000;
    TRxLock lock;
    const cpu_set_t cores = Cores(row.Cores);
    std::vector<std::unique_ptr<std::atomic<bool>[]>> freed;
    for (int t = 0; t < kThreads; ++t) freed.push_back(std::make_unique<std::atomic<bool>[]>(kTurns));
    std::atomic<long> freedWhileHeld{0}, keptAfterRelease{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            RunOn(cores);
            for (int turn = 0; turn < kTurns; ++turn) {
                std::atomic<bool>& gone = freed[t][turn];
                lock.lock();
                lock.FreeAfterRelease(std::make_unique<Probe>(gone));
                if (row.Yield) std::this_thread::yield();
                if (gone.load()) ++freedWhileHeld;
                lock.unlock();
                if (!gone.load()) ++keptAfterRelease;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(freedWhileHeld.load(), 0) << "items freed while their keeper still held the lock";
    EXPECT_EQ(keptAfterRelease.load(), 0) << "items its own release left to another thread";
    EXPECT_EQ(TRxTestAccess::KeptCount(lock), 0u);
}

INSTANTIATE_TEST_SUITE_P(RxLock, HoldKeeping,
                         ::testing::Values(KeepRow{"OneCore_YieldsWhileItLooks", 1, true},
                                           KeepRow{"OneCore_OnlyReads", 1, false},
                                           KeepRow{"TwoCores_YieldsWhileItLooks", 2, true},
                                           KeepRow{"TwoCores_OnlyReads", 2, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same through the tree: host threads, each on a controller of its own,
// take the receiver lock, add an object, remove it and read it before they
// let go, as a handler may read what it removed.
TEST(RxKeeping, AnObjectRemovedUnderAHoldStaysWholeUntilThatHoldEnds) {
    constexpr int kThreads = 3;
    constexpr int kTurns = 4000;
    std::atomic<long> changed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TQoTarvoController controller;
            TQoTarvoChannel* channel = controller.AddChannel(1, std::uint8_t{1}, u"");
            ASSERT_NE(channel, nullptr);
            const std::u16string text = u"object of host " + std::u16string(1, static_cast<char16_t>(u'A' + t));
            for (int turn = 0; turn < kTurns; ++turn) {
                std::lock_guard hold(RxTreeLock());
                TQoRxObject* object = channel->AddObject(0x1234, text);
                ASSERT_NE(object, nullptr);
                channel->RemoveObject(object);
                if (turn % 2 == 0) std::this_thread::yield();
                if (object->Description() != text || object->ID() != 0x1234) ++changed;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(changed.load(), 0);
}

// ---- what something still uses -------------------------------------------------------------

// An item kept while it is used (a channel's thread, a node command) goes
// at its controller's end only once its user has let it go: FreeKept waits
// for it.
TEST(RxKeeping, AControllersEndFreesNothingStillInUse) {
    TRxLock lock;
    const int tag = 0;
    std::atomic<bool> inUse{true}, freed{false}, freedInUse{false};
    Event ended;
    auto probe = std::make_unique<Probe>(freed, [&] { freedInUse = inUse.load(); });
    const TQoObject* item = probe.get();
    {
        std::lock_guard hold(lock);
        TRxTestAccess::BeginUse(lock, item);
        lock.FreeAfterRelease(std::move(probe), &tag);
    }
    ASSERT_FALSE(freed.load());
    ASSERT_EQ(TRxTestAccess::KeptCount(lock), 1u);
    std::thread end([&] {
        TRxTestAccess::FreeKept(lock, &tag);
        ended.Set();
    });
    // The user lets go once the end has returned, or after the bound.
    ended.Wait(kBound);
    inUse = false;
    TRxTestAccess::EndUse(lock, item);
    ASSERT_TRUE(ended.Wait(kCeiling));
    end.join();
    EXPECT_TRUE(freed.load());
    EXPECT_FALSE(freedInUse.load()) << "freed while its user still had it";
    EXPECT_EQ(TRxTestAccess::KeptCount(lock), 0u);
}

// ---- the last reason, wherever it ends -------------------------------------------------------

// Which reason ends last, and where.
enum class Last {
    TheUseOnAnotherThread,  // a node command's end beside the hold's release
    TheUseOnItsOwnThread,   // a comm thread's end: the reaper frees its channel
    TheReference,           // a host's last reference, dropped beside the release
};

struct LastRow {
    const char* Name;
    Last Ends;
    int Cores;
};

class LastReason : public ::testing::TestWithParam<LastRow> {};

// A holder removes an item that something else still keeps (a use or a
// reference) and lets go, while another thread ends that other reason at
// the same moment, in whatever order the scheduler gives: every item goes,
// each exactly once, whichever of the two ends last, with no further event
// and no look by anyone else. (A release that decided on an item while its
// use ended used to leave it kept until some unrelated event came.)
TEST_P(LastReason, TheItemGoesWhicheverReasonEndsLast) {
    const LastRow row = GetParam();
    constexpr int kTurns = 3000;
    TRxLock lock;
    const cpu_set_t cores = Cores(row.Cores);
    auto freed = std::make_unique<std::atomic<bool>[]>(kTurns);
    // One item at a time is handed from the holder to the other keeper; both
    // sleep while they wait for their turn (no spinning on a pinned core).
    std::mutex box;
    std::condition_variable changed;
    const TQoObject* handed = nullptr;
    // The other keeper: ends its reason as soon as the item is handed to it.
    std::thread other([&] {
        RunOn(cores);
        for (int seen = 0; seen < kTurns; ++seen) {
            const TQoObject* item = nullptr;
            {
                std::unique_lock g(box);
                if (!changed.wait_for(g, kCeiling, [&] { return handed != nullptr; })) return;
                item = std::exchange(handed, nullptr);
            }
            changed.notify_all();
            switch (row.Ends) {
                case Last::TheUseOnAnotherThread: TRxTestAccess::EndUse(lock, item); break;
                case Last::TheUseOnItsOwnThread: TRxTestAccess::EndUse(lock, item, true); break;
                case Last::TheReference: TRxTestAccess::Unpin(lock, {item}); break;
            }
        }
    });
    RunOn(cores);
    for (int t = 0; t < kTurns; ++t) {
        auto probe = std::make_unique<Probe>(freed[t]);
        const TQoObject* item = probe.get();
        lock.lock();
        if (row.Ends == Last::TheReference) TRxTestAccess::Pin(lock, {item});
        else TRxTestAccess::BeginUse(lock, item);
        lock.FreeAfterRelease(std::move(probe));
        // Handed over before the release, so the two ends race.
        {
            std::unique_lock g(box);
            changed.wait_for(g, kCeiling, [&] { return handed == nullptr; });
            handed = item;
        }
        changed.notify_all();
        lock.unlock();
    }
    // Every item goes, with nothing else happening from here on.
    const bool nothing = lock.WaitUntilNothingKept(static_cast<int>(std::chrono::milliseconds(kCeiling).count()));
    other.join();
    EXPECT_TRUE(nothing) << TRxTestAccess::KeptCount(lock) << " items left kept after both their reasons ended";
    int left = 0;
    for (int t = 0; t < kTurns; ++t) left += !freed[t].load();
    EXPECT_EQ(left, 0);
}

INSTANTIATE_TEST_SUITE_P(RxLock, LastReason,
                         ::testing::Values(LastRow{"AUseOnAnotherThread_OneCore", Last::TheUseOnAnotherThread, 1},
                                           LastRow{"AUseOnAnotherThread_TwoCores", Last::TheUseOnAnotherThread, 2},
                                           LastRow{"ACommThreadsEnd_OneCore", Last::TheUseOnItsOwnThread, 1},
                                           LastRow{"ACommThreadsEnd_TwoCores", Last::TheUseOnItsOwnThread, 2},
                                           LastRow{"AReference_OneCore", Last::TheReference, 1},
                                           LastRow{"AReference_TwoCores", Last::TheReference, 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A comm thread whose end is the last reason for its own channel cannot free
// it (the channel's destructor joins that thread): the lock's reaper does,
// on a thread of its own, and a wait until nothing is kept sees it go.
TEST(RxKeeping, ACommThreadsEndHandsItsChannelToTheReaper) {
    TRxLock lock;
    std::atomic<bool> freed{false};
    std::atomic<std::thread::id> freedOn{};
    auto probe = std::make_unique<Probe>(freed, [&] { freedOn = std::this_thread::get_id(); });
    const TQoObject* item = probe.get();
    std::thread::id endedOn;
    {
        std::lock_guard hold(lock);
        TRxTestAccess::BeginUse(lock, item);
        lock.FreeAfterRelease(std::move(probe));
    }
    std::thread comm([&] {
        endedOn = std::this_thread::get_id();
        TRxTestAccess::EndUse(lock, item, true);
    });
    comm.join();
    ASSERT_TRUE(lock.WaitUntilNothingKept(static_cast<int>(std::chrono::milliseconds(kCeiling).count())));
    EXPECT_TRUE(freed.load());
    EXPECT_NE(freedOn.load(), endedOn) << "freed on the thread whose end let it go";
}

// ---- a controller's end and the host's references ---------------------------------------------

enum class EndBy { AThreadWithoutTheLock, TheHolderWhileTheReferencesHolderWaits };

class EndBesideAReference : public ::testing::TestWithParam<EndBy> {};

// A controller's channel that a host's reference keeps, its thread ended:
// the end returns without waiting for the reference, also while another
// thread waits until nothing is kept, and also when the end is made by a
// holder of the lock while the reference's holder waits for that lock to
// drop it (it used to sleep until the drop, which could never come). The
// channel outlives the end, untagged, and goes at the drop.
TEST_P(EndBesideAReference, TheEndDoesNotWaitForTheDrop) {
    TRxLock lock;
    const int tag = 0;
    std::atomic<bool> freed{false};
    auto probe = std::make_unique<Probe>(freed);
    const TQoObject* item = probe.get();
    TRxTestAccess::Pin(lock, {item});
    {
        std::lock_guard hold(lock);
        lock.FreeAfterRelease(std::move(probe), &tag);
    }
    ASSERT_EQ(TRxTestAccess::KeptCount(lock), 1u);
    // A host thread waiting for nothing kept meanwhile.
    Event waiterIn;
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        waiterIn.Set();
        waited = lock.WaitUntilNothingKept(static_cast<int>(std::chrono::milliseconds(kCeiling).count()));
    });
    ASSERT_TRUE(waiterIn.Wait(kCeiling));
    Event ended;
    std::thread dropper;
    if (GetParam() == EndBy::AThreadWithoutTheLock) {
        std::thread end([&] {
            TRxTestAccess::FreeKept(lock, &tag);
            ended.Set();
        });
        // The drop comes only once the end has returned, or at the ceiling.
        const bool returned = ended.Wait(kCeiling);
        EXPECT_TRUE(returned) << "the controller's end waited for a host's reference";
        EXPECT_FALSE(freed.load());
        TRxTestAccess::Unpin(lock, {item});
        end.join();
    } else {
        lock.lock();
        dropper = std::thread([&] {
            // The reference's holder takes the lock to drop it.
            std::lock_guard hold(lock);
            TRxTestAccess::Unpin(lock, {item});
        });
        ASSERT_TRUE(TRxTestAccess::WaitForWaiter(lock, static_cast<int>(std::chrono::milliseconds(kCeiling).count()),
                                       dropper.get_id()));
        {
            // Ended by the holder itself; a hang fails the run with a name.
            rxfleet::Watchdog dog("a controller's end made by a holder of the lock beside a reference", kCeilingS);
            dog.Step("FreeKept while the reference's holder waits for the lock");
            TRxTestAccess::FreeKept(lock, &tag);
        }
        EXPECT_FALSE(freed.load());
        lock.unlock();
        dropper.join();
    }
    waiter.join();
    EXPECT_TRUE(waited.load()) << "the wait for nothing kept missed the drop";
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(TRxTestAccess::KeptCount(lock), 0u);
}

INSTANTIATE_TEST_SUITE_P(RxLock, EndBesideAReference,
                         ::testing::Values(EndBy::AThreadWithoutTheLock, EndBy::TheHolderWhileTheReferencesHolderWaits),
                         [](const auto& info) {
                             return std::string(info.param == EndBy::AThreadWithoutTheLock
                                                    ? "EndedWithoutTheLock"
                                                    : "EndedByTheHolderWhileTheDropperWaits");
                         });

// ---- what is being freed ---------------------------------------------------------------------

enum class Waiter { NothingKept, ControllersEnd };

class BeingFreed : public ::testing::TestWithParam<Waiter> {};

// A release on another thread frees a kept item whose destructor takes a
// while (a channel's joins its thread and closes its port). A wait until
// nothing is kept, or the end of the item's controller, made meanwhile
// returns only after that destructor has returned.
TEST_P(BeingFreed, AWaitReturnsOnlyAfterTheDestructorOnAnotherThread) {
    TRxLock lock;
    const int tag = 0;
    std::atomic<bool> freed{false}, doneAtReturn{false};
    Event destroying, returned;
    std::thread releaser([&] {
        std::lock_guard hold(lock);
        lock.FreeAfterRelease(std::make_unique<Probe>(freed,
                                                      [&] {
                                                          destroying.Set();
                                                          returned.Wait(kBound);
                                                      }),
                              &tag);
    });
    ASSERT_TRUE(destroying.Wait(kCeiling));
    bool nothing = false;
    std::thread waiter([&] {
        if (GetParam() == Waiter::NothingKept) {
            nothing = lock.WaitUntilNothingKept(static_cast<int>(std::chrono::milliseconds(kCeiling).count()));
        } else {
            TRxTestAccess::FreeKept(lock, &tag);
            nothing = true;
        }
        doneAtReturn = freed.load();
        returned.Set();
    });
    waiter.join();
    releaser.join();
    EXPECT_TRUE(nothing);
    EXPECT_TRUE(doneAtReturn.load()) << "returned while the item was still being destroyed";
    EXPECT_EQ(TRxTestAccess::KeptCount(lock), 0u);
}

INSTANTIATE_TEST_SUITE_P(RxLock, BeingFreed, ::testing::Values(Waiter::NothingKept, Waiter::ControllersEnd),
                         [](const auto& info) {
                             return std::string(info.param == Waiter::NothingKept ? "WaitUntilNothingKept"
                                                                                  : "FreeKept");
                         });

}  // namespace
