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

bool TRxLock::TryTake() {
    unsigned free = 0;
    if (!FDepth.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) return false;
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (FTiming.load(std::memory_order_relaxed)) {
        const std::int64_t now = NowNs();
        FTakenAt.store(now, std::memory_order_relaxed);
        FTurns.fetch_add(1, std::memory_order_relaxed);
        if (const std::int64_t released = FReleasedAt.exchange(0, std::memory_order_relaxed); released != 0) {
            FHandovers.fetch_add(1, std::memory_order_relaxed);
            FHandoverNs.fetch_add(static_cast<std::uint64_t>(now - released), std::memory_order_relaxed);
        }
    }
    return true;
}

void TRxLock::lock() {
    // Again by its holder: no other thread is involved.
    if (Mine()) {
        FDepth.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (TryTake()) return;
    std::unique_lock state(FState);
    // Counted before the look at the depth: a release that stores 0 after
    // that look sees the count and wakes a waiter.
    FWaiters.fetch_add(1, std::memory_order_seq_cst);
    FWaiterCame.notify_all();
    FFree.wait(state, [this] { return TryTake(); });
    FWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

bool TRxLock::try_lock() {
    if (Mine()) {
        FDepth.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return TryTake();
}

bool TRxLock::LockUnless(const qor::platform::StopToken& Stop) {
    if (Mine()) {
        FDepth.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!Stop.Signalled() && TryTake()) return true;
    std::unique_lock state(FState);
    FWaiters.fetch_add(1, std::memory_order_seq_cst);
    FWaiterCame.notify_all();
    bool taken = false;
    FFree.wait(state, [&] { return Stop.Signalled() || (taken = TryTake()); });
    FWaiters.fetch_sub(1, std::memory_order_seq_cst);
    if (taken) return true;
    // The lock's release may have woken this waiter alone: the next one is
    // woken in its place.
    if (FDepth.load() == 0 && FWaiters.load() != 0) FFree.notify_one();
    return false;
}

bool TRxLock::LetGoIfOnce() {
    if (!Mine() || FDepth.load(std::memory_order_relaxed) != 1) return false;
    unlock();
    return true;
}

void TRxLock::unlock() {
    if (!Mine()) return;
    if (FDepth.load(std::memory_order_relaxed) > 1) {
        FDepth.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    if (FTiming.load(std::memory_order_relaxed)) {
        const std::int64_t now = NowNs();
        FHeldNs.fetch_add(static_cast<std::uint64_t>(now - FTakenAt.load(std::memory_order_relaxed)),
                          std::memory_order_relaxed);
        FReleasedAt.store(FWaiters.load(std::memory_order_relaxed) != 0 ? now : 0, std::memory_order_relaxed);
    }
    FOwner.store(std::thread::id{}, std::memory_order_relaxed);
    FDepth.store(0, std::memory_order_seq_cst);
    if (FWaiters.load(std::memory_order_seq_cst) != 0) {
        // Taken and let go so that the waiter is either asleep (and woken)
        // or has yet to look at the depth (and sees it 0). One waiter is
        // enough: whoever takes the lock wakes the next at its own release
        // (a waiter that gives up at its stop passes the turn on).
        { std::lock_guard state(FState); }
        FFree.notify_one();
    }
    // Everything kept is looked at: what was removed under this hold, and
    // the channels removed earlier whose threads have ended since. Freed by
    // the thread that let go, after the lock is free: nothing up its stack
    // looks at them any more, and nobody else can reach them.
    if (!FHasKept.load()) return;
    std::vector<TKept> going;
    {
        std::lock_guard state(FState);
        going.swap(FKept);
        FHasKept = false;
    }
    if (going.empty()) return;
    FreeWhatMayGo(std::move(going));
    TellKeptLook();
}

void TRxLock::TellKeptLook() {
    {
        std::lock_guard state(FState);
        ++FKeptLooks;
    }
    FKeptLook.notify_all();
}

void TRxLock::NoteThreadEnded() {
    if (FHasKept.load()) TellKeptLook();
}

bool TRxLock::WaitUntilNothingKept(int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard state(FState);
            seen = FKeptLooks;
        }
        // The release frees what may go now.
        lock();
        unlock();
        std::unique_lock state(FState);
        if (FKept.empty()) return true;
        if (!FKeptLook.wait_until(state, end, [&] { return FKeptLooks != seen; })) return FKept.empty();
    }
}

void TRxLock::Keep(TKept Item) {
    std::lock_guard state(FState);
    FKept.push_back(std::move(Item));
    FHasKept = true;
}

void TRxLock::FreeWhatMayGo(std::vector<TKept> Items) {
    std::vector<TKept> stay;
    for (auto& item : Items)
        if (item.CanGo && !item.CanGo(*item.Item)) stay.push_back(std::move(item));
    for (auto& item : stay) Keep(std::move(item));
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
    FHasKept = !FKept.empty();
    return taken;
}

void TRxLock::FreeKept(const void* Tag, const TCanGo& MayJoin) {
    if (Tag == nullptr) return;
    std::vector<TKept> going;
    {
        std::lock_guard state(FState);
        going = TakeKept(Tag);
    }
    for (auto& item : going) {
        if (!MayJoin || MayJoin(*item.Item) || !item.CanGo || item.CanGo(*item.Item)) continue;
        item.Tag = nullptr;
        Keep(std::move(item));
    }
    // Each destructor joins the thread it may still have (stopped already);
    // what was kept again above is empty here.
    going.clear();
}

std::size_t TRxLock::KeptCount() const {
    std::lock_guard state(FState);
    return FKept.size();
}

void TRxLock::SetTiming(bool On) {
    FTurns = 0;
    FHeldNs = 0;
    FHandovers = 0;
    FHandoverNs = 0;
    FReleasedAt = 0;
    FTakenAt = NowNs();
    FTiming = On;
}

TRxLock::TTimes TRxLock::Times() const {
    TTimes t;
    t.Turns = FTurns.load();
    t.HeldNs = FHeldNs.load();
    t.Handovers = FHandovers.load();
    t.HandoverNs = FHandoverNs.load();
    return t;
}

bool TRxLock::HeldHere() const { return Mine(); }

bool TRxLock::WaitForWaiter(int TimeoutMs) const {
    std::unique_lock state(FState);
    return FWaiterCame.wait_for(state, std::chrono::milliseconds(TimeoutMs), [this] { return FWaiters.load() != 0; });
}

bool TRxLock::Held() const { return FDepth.load() != 0; }

void TRxLock::FreeAfterRelease(std::unique_ptr<TQoObject> Item, TCanGo CanGo, const void* Tag) {
    if (!Item) return;
    // Kept while anyone holds the lock: its release frees it. (A caller that
    // does not hold it and races a release leaves it to the next one.)
    if (FDepth.load() != 0) {
        Keep({std::move(Item), std::move(CanGo), Tag});
        return;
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
