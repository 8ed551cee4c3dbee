#include "receivers/QoRxHost.h"

#include <chrono>
#include <utility>

namespace {

thread_local const qor::platform::StopToken* tlsThreadStop = nullptr;

}  // namespace

// ---- lock ------------------------------------------------------------------

TRxLock::~TRxLock() {
    std::vector<std::unique_ptr<TQoObject>> deferred;
    {
        std::lock_guard state(FState);
        deferred.swap(FDeferred);
    }
}

void TRxLock::TakeLocked() {
    FOwner = std::this_thread::get_id();
    FDepth = 1;
}

void TRxLock::lock() {
    std::unique_lock state(FState);
    if (FDepth != 0 && FOwner == std::this_thread::get_id()) {
        ++FDepth;
        return;
    }
    ++FWaiters;
    FFree.notify_all();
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
    FFree.notify_all();
    FFree.wait(state, [&] { return FDepth == 0 || Stop.Signalled(); });
    --FWaiters;
    if (Stop.Signalled()) return false;
    TakeLocked();
    return true;
}

void TRxLock::unlock() {
    std::vector<std::unique_ptr<TQoObject>> deferred;
    {
        std::lock_guard state(FState);
        if (FDepth == 0 || --FDepth != 0) return;
        FOwner = std::thread::id{};
        deferred.swap(FDeferred);
    }
    FFree.notify_all();
    // Freed by the thread that let go, after the lock is free: nothing up its
    // stack looks at them any more, and nobody else can reach them.
}

bool TRxLock::HeldHere() const {
    std::lock_guard state(FState);
    return FDepth != 0 && FOwner == std::this_thread::get_id();
}

bool TRxLock::WaitForWaiter(int TimeoutMs) const {
    std::unique_lock state(FState);
    return FFree.wait_for(state, std::chrono::milliseconds(TimeoutMs), [this] { return FWaiters != 0; });
}

bool TRxLock::Held() const {
    std::lock_guard state(FState);
    return FDepth != 0;
}

void TRxLock::FreeAfterRelease(std::unique_ptr<TQoObject> Item) {
    if (!Item) return;
    {
        std::lock_guard state(FState);
        if (FDepth != 0) {
            FDeferred.push_back(std::move(Item));
            return;
        }
    }
    Item.reset();
}

void TRxLock::WakeWaiters() {
    // Taken and let go so that a waiter is either asleep (and woken) or has
    // yet to look at the stop (and sees it).
    { std::lock_guard state(FState); }
    FFree.notify_all();
}

void TRxLock::SetThreadStop(const qor::platform::StopToken* Stop) { tlsThreadStop = Stop; }

const qor::platform::StopToken* TRxLock::ThreadStop() { return tlsThreadStop; }

// ---- entry -----------------------------------------------------------------

TRxEntry::TRxEntry(TRxLock& Lock) : FLock(Lock) {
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

// ---- parking ---------------------------------------------------------------

void TRxParking::Retire(std::unique_ptr<TQoObject> Channel, bool InUseHere, TCanGo CanGo) {
    if (!Channel) return;
    if (InUseHere || (CanGo && !CanGo(*Channel))) Park(std::move(Channel), std::move(CanGo));
}

void TRxParking::Park(std::unique_ptr<TQoObject> Channel, TCanGo CanGo) {
    if (!Channel) return;
    FParked.push_back({std::move(Channel), std::move(CanGo)});
}

void TRxParking::Reap() {
    if (FReaping) return;
    FReaping = true;
    std::vector<std::unique_ptr<TQoObject>> going;
    for (auto it = FParked.begin(); it != FParked.end();) {
        if (!it->CanGo || it->CanGo(*it->Channel)) {
            going.push_back(std::move(it->Channel));
            it = FParked.erase(it);
        } else {
            ++it;
        }
    }
    going.clear();
    FReaping = false;
}

void TRxParking::Clear() {
    std::vector<TParked> all;
    all.swap(FParked);
    all.clear();
}
