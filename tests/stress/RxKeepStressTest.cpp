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
#include <vector>

#include "receivers/QoRxHost.h"
#include "receivers/tarvo/QoTarvoManager.h"

namespace {

using namespace std::chrono_literals;

// Only ends a test that hangs.
constexpr auto kCeiling = 30s;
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
    EXPECT_EQ(lock.KeptCount(), 0u);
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

// An item kept while it is used (its CanGo says no) goes at its
// controller's end only once its user has let it go: FreeKept waits for it.
TEST(RxKeeping, AControllersEndFreesNothingStillInUse) {
    TRxLock lock;
    const int tag = 0;
    std::atomic<bool> inUse{true}, freed{false}, freedInUse{false};
    Event ended;
    {
        std::lock_guard hold(lock);
        lock.FreeAfterRelease(
            std::make_unique<Probe>(freed, [&] { freedInUse = inUse.load(); }),
            [&](const TQoObject&) { return !inUse.load(); }, &tag);
    }
    ASSERT_FALSE(freed.load());
    ASSERT_EQ(lock.KeptCount(), 1u);
    std::thread end([&] {
        lock.FreeKept(&tag);
        ended.Set();
    });
    // The user lets go once the end has returned, or after the bound.
    ended.Wait(kBound);
    inUse = false;
    lock.NoteMayGo();
    ASSERT_TRUE(ended.Wait(kCeiling));
    end.join();
    EXPECT_TRUE(freed.load());
    EXPECT_FALSE(freedInUse.load()) << "freed while its user still had it";
    EXPECT_EQ(lock.KeptCount(), 0u);
}

// ---- a use that ends while a release decides --------------------------------------------------

// What comes after the use has ended and told the lock.
enum class Next { TheUserFreesWhatMayGo, AnotherReleaseComes };

class UseEndsWhileDeciding : public ::testing::TestWithParam<Next> {};

// An outermost release looks at an item something still uses (its CanGo
// says no), and right after that look, before the release has put the item
// back, the use ends: the user tells the lock (NoteMayGo), then frees what
// may go itself, or another thread takes and lets go the lock. Neither finds
// the item, which is in the deciding release's hands. Once both have
// returned the item is freed: it is not left for some later, unrelated
// event.
TEST_P(UseEndsWhileDeciding, TheItemGoesWithoutAnotherEvent) {
    TRxLock lock;
    std::atomic<bool> inUse{true}, freed{false};
    std::atomic<int> looks{0};
    Event looked, ended;
    std::thread user([&] {
        if (!looked.Wait(kCeiling)) return;
        inUse = false;
        lock.NoteMayGo();
        if (GetParam() == Next::TheUserFreesWhatMayGo) {
            lock.FreeWhatMayGo();
        } else {
            lock.lock();
            lock.unlock();
        }
        ended.Set();
    });
    {
        std::lock_guard hold(lock);
        lock.FreeAfterRelease(std::make_unique<Probe>(freed), [&](const TQoObject&) {
            const bool mayGo = !inUse.load();
            if (looks++ == 0) {
                looked.Set();
                ended.Wait(kCeiling);
            }
            return mayGo;
        });
    }
    user.join();
    EXPECT_TRUE(ended.IsSet());
    EXPECT_TRUE(freed.load()) << "a use that ended while a release decided left the item kept";
    EXPECT_EQ(lock.KeptCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RxLock, UseEndsWhileDeciding,
                         ::testing::Values(Next::TheUserFreesWhatMayGo, Next::AnotherReleaseComes),
                         [](const auto& info) {
                             return std::string(info.param == Next::TheUserFreesWhatMayGo ? "TheUserFreesWhatMayGo"
                                                                                          : "AnotherReleaseComes");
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
                              {}, &tag);
    });
    ASSERT_TRUE(destroying.Wait(kCeiling));
    bool nothing = false;
    std::thread waiter([&] {
        if (GetParam() == Waiter::NothingKept) {
            nothing = lock.WaitUntilNothingKept(static_cast<int>(std::chrono::milliseconds(kCeiling).count()));
        } else {
            lock.FreeKept(&tag);
            nothing = true;
        }
        doneAtReturn = freed.load();
        returned.Set();
    });
    waiter.join();
    releaser.join();
    EXPECT_TRUE(nothing);
    EXPECT_TRUE(doneAtReturn.load()) << "returned while the item was still being destroyed";
    EXPECT_EQ(lock.KeptCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RxLock, BeingFreed, ::testing::Values(Waiter::NothingKept, Waiter::ControllersEnd),
                         [](const auto& info) {
                             return std::string(info.param == Waiter::NothingKept ? "WaitUntilNothingKept"
                                                                                  : "FreeKept");
                         });

}  // namespace
