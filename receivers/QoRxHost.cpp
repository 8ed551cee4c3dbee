#include "receivers/QoRxHost.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

thread_local const qor::platform::StopToken* tlsThreadStop = nullptr;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- lock ------------------------------------------------------------------

TRxLock::~TRxLock() {
    std::vector<TKept> kept;
    {
        std::lock_guard state(FState);
        kept.swap(FKept);
    }
}

TRxLock& RxTreeLock() {
    // Never destroyed: a comm thread or a host's static may still let it go
    // while the program ends.
    static TRxLock* lock = new TRxLock;
    return *lock;
}

void TRxLock::TakeLocked() {
    FOwner = std::this_thread::get_id();
    FDepth = 1;
    if (!FTiming) return;
    FTakenAt = NowNs();
    ++FTimes.Turns;
    if (FReleasedAt != 0) {
        ++FTimes.Handovers;
        FTimes.HandoverNs += static_cast<std::uint64_t>(FTakenAt - FReleasedAt);
        FReleasedAt = 0;
    }
}

void TRxLock::lock() {
    std::unique_lock state(FState);
    if (FDepth != 0 && FOwner == std::this_thread::get_id()) {
        ++FDepth;
        return;
    }
    ++FWaiters;
    FWaiterCame.notify_all();
    FFree.wait(state, [this] { return FDepth == 0; });
    --FWaiters;
    TakeLocked();
}

bool TRxLock::try_lock() {
    std::lock_guard state(FState);
    if (FDepth != 0 && FOwner == std::this_thread::get_id()) {
        ++FDepth;
        return true;
    }
    if (FDepth != 0) return false;
    TakeLocked();
    return true;
}

bool TRxLock::LockUnless(const qor::platform::StopToken& Stop) {
    std::unique_lock state(FState);
    if (FDepth != 0 && FOwner == std::this_thread::get_id()) {
        ++FDepth;
        return true;
    }
    ++FWaiters;
    FWaiterCame.notify_all();
    FFree.wait(state, [&] { return FDepth == 0 || Stop.Signalled(); });
    --FWaiters;
    if (Stop.Signalled()) {
        // The lock's release may have woken this waiter alone: the next one
        // is woken in its place.
        if (FDepth == 0 && FWaiters != 0) FFree.notify_one();
        return false;
    }
    TakeLocked();
    return true;
}

bool TRxLock::LetGoIfOnce() {
    {
        std::lock_guard state(FState);
        if (FDepth != 1 || FOwner != std::this_thread::get_id()) return false;
    }
    unlock();
    return true;
}

void TRxLock::unlock() {
    std::vector<TKept> going;
    {
        std::lock_guard state(FState);
        if (FDepth == 0 || --FDepth != 0) return;
        FOwner = std::thread::id{};
        if (FTiming) {
            const std::int64_t now = NowNs();
            FTimes.HeldNs += static_cast<std::uint64_t>(now - FTakenAt);
            FReleasedAt = FWaiters != 0 ? now : 0;
        }
        // Everything kept is looked at: what was removed under this hold,
        // and the channels removed earlier whose threads have ended since.
        going.swap(FKept);
    }
    // One waiter is enough: whoever takes the lock wakes the next at its own
    // release (a waiter that gives up at its stop passes the turn on).
    FFree.notify_one();
    // Freed by the thread that let go, after the lock is free: nothing up its
    // stack looks at them any more, and nobody else can reach them.
    if (!going.empty()) FreeWhatMayGo(std::move(going));
}

void TRxLock::FreeWhatMayGo(std::vector<TKept> Items) {
    std::vector<TKept> stay;
    for (auto& item : Items)
        if (item.CanGo && !item.CanGo(*item.Item)) stay.push_back(std::move(item));
    if (!stay.empty()) {
        std::lock_guard state(FState);
        for (auto& item : stay) FKept.push_back(std::move(item));
    }
    Items.clear();
}

std::vector<TRxLock::TKept> TRxLock::TakeKept(const void* Tag) {
    std::vector<TKept> taken;
    for (auto it = FKept.begin(); it != FKept.end();) {
        if (it->Tag == Tag) {
            taken.push_back(std::move(*it));
            it = FKept.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void TRxLock::FreeKept(const void* Tag, const TCanGo& MayJoin) {
    if (Tag == nullptr) return;
    std::vector<TKept> going;
    {
        std::lock_guard state(FState);
        going = TakeKept(Tag);
    }
    std::vector<TKept> stay;
    for (auto& item : going) {
        if (!MayJoin || MayJoin(*item.Item) || !item.CanGo || item.CanGo(*item.Item)) continue;
        item.Tag = nullptr;
        stay.push_back(std::move(item));
    }
    if (!stay.empty()) {
        std::lock_guard state(FState);
        for (auto& item : stay) FKept.push_back(std::move(item));
    }
    // Each destructor joins the thread it may still have (stopped already).
    going.clear();
}

std::size_t TRxLock::KeptCount() const {
    std::lock_guard state(FState);
    return FKept.size();
}

void TRxLock::SetTiming(bool On) {
    std::lock_guard state(FState);
    FTiming = On;
    FTimes = {};
    FReleasedAt = 0;
    FTakenAt = NowNs();
}

TRxLock::TTimes TRxLock::Times() const {
    std::lock_guard state(FState);
    return FTimes;
}

bool TRxLock::HeldHere() const {
    std::lock_guard state(FState);
    return FDepth != 0 && FOwner == std::this_thread::get_id();
}

bool TRxLock::WaitForWaiter(int TimeoutMs) const {
    std::unique_lock state(FState);
    return FWaiterCame.wait_for(state, std::chrono::milliseconds(TimeoutMs), [this] { return FWaiters != 0; });
}

bool TRxLock::Held() const {
    std::lock_guard state(FState);
    return FDepth != 0;
}

void TRxLock::FreeAfterRelease(std::unique_ptr<TQoObject> Item, TCanGo CanGo, const void* Tag) {
    if (!Item) return;
    {
        std::lock_guard state(FState);
        if (FDepth != 0) {
            FKept.push_back({std::move(Item), std::move(CanGo), Tag});
            return;
        }
    }
    std::vector<TKept> one;
    one.push_back({std::move(Item), std::move(CanGo), Tag});
    FreeWhatMayGo(std::move(one));
}

void TRxLock::WakeWaiters() {
    // Taken and let go so that a waiter is either asleep (and woken) or has
    // yet to look at the stop (and sees it).
    { std::lock_guard state(FState); }
    FFree.notify_all();
}

void TRxLock::SetThreadStop(const qor::platform::StopToken* Stop) { tlsThreadStop = Stop; }

const qor::platform::StopToken* TRxLock::ThreadStop() { return tlsThreadStop; }

void RxRefuseUnderReceiverLock(const char* Family) {
    if (!RxTreeLock().HeldHere()) return;
    throw EQoError(std::string(Family) +
                   " controller: refused while the receiver lock is held (from a handler of a Tarvo, TarvoFlex, "
                   "Nesk or Sedra channel, or by a host holding that lock); call it from the thread that pumps it");
}

// ---- entry -----------------------------------------------------------------

TRxEntry::TRxEntry(TRxLock& Lock) : FLock(Lock) { Take(); }

void TRxEntry::Take() {
    if (const qor::platform::StopToken* stop = TRxLock::ThreadStop(); stop != nullptr) {
        FHeld = FLock.LockUnless(*stop);
    } else {
        FLock.lock();
        FHeld = true;
    }
}

TRxEntry::~TRxEntry() {
    if (FHeld) FLock.unlock();
}

// ---- removal ---------------------------------------------------------------

std::unique_ptr<TQoObject> RxTakeOut(std::vector<std::unique_ptr<TQoObject>>& Items, const TQoObject* Item) {
    for (auto it = Items.begin(); it != Items.end(); ++it) {
        if (it->get() != Item) continue;
        std::unique_ptr<TQoObject> out = std::move(*it);
        Items.erase(it);
        return out;
    }
    return nullptr;
}

// ---- switching ---------------------------------------------------------------

TRxLife::TSwitchOff::TSwitchOff(TRxLife& Life) : FLife(Life) {
    if (FLife.FActive.exchange(false)) {
        FFirst = true;
        FLife.NewSession();
    } else if (FLife.FEnding.load() == 0) {
        return;
    }
    FOn = true;
    FLife.FEnding.fetch_add(1);
}

TRxLife::TSwitchOff::~TSwitchOff() {
    if (FOn) FLife.FEnding.fetch_sub(1);
}
