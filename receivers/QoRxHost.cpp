#include "receivers/QoRxHost.h"

#include <algorithm>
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
        kept.swap(FHold);
        for (auto& item : FLater) kept.push_back(std::move(item));
        FLater.clear();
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
    BeginWait();
    FFree.wait(state, [this] { return TryTake(); });
    EndWait();
}

void TRxLock::BeginWait() {
    // Counted before the look at the depth: a release that stores 0 after
    // that look sees the count and wakes a waiter.
    FWaiters.fetch_add(1, std::memory_order_seq_cst);
    FWaiting.push_back(std::this_thread::get_id());
    FWaiterCame.notify_all();
}

void TRxLock::EndWait() {
    FWaiters.fetch_sub(1, std::memory_order_seq_cst);
    FWaiting.erase(std::find(FWaiting.begin(), FWaiting.end(), std::this_thread::get_id()));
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
    BeginWait();
    bool taken = false;
    FFree.wait(state, [&] { return Stop.Signalled() || (taken = TryTake()); });
    EndWait();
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
    // What this hold kept is taken while the lock is still held: a later
    // holder's items never join it, and this thread frees only its own.
    std::vector<TKept> mine;
    std::uint64_t told = 0;
    if (!FHold.empty()) {
        std::lock_guard state(FState);
        mine.swap(FHold);
        told = BeginFreeing(mine);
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
    // Freed by the thread that let go, after the lock is free: nothing up
    // its stack looks at them any more, and nobody else can reach them.
    if (!mine.empty()) Settle(std::move(mine), told);
    // Then the items of released holds whose users have ended since.
    if (FLaterDue.load()) FreeLater();
}

std::uint64_t TRxLock::BeginFreeing(const std::vector<TKept>& Items) {
    FFreeing += Items.size();
    for (const auto& item : Items) {
        auto it = std::find_if(FFreeingTags.begin(), FFreeingTags.end(),
                               [&](const auto& tag) { return tag.first == item.Tag; });
        if (it == FFreeingTags.end()) FFreeingTags.emplace_back(item.Tag, 1);
        else ++it->second;
    }
    return FMayGoTold;
}

bool TRxLock::Settle(std::vector<TKept> Items, std::uint64_t Told, const TCanGo& MayJoin) {
    // Looked at and destroyed without FState: CanGo reads a channel's thread
    // slot, whose owner tells FState while it holds the slot's lock, and a
    // destructor joins a thread that may be telling FState.
    std::vector<const void*> settled;
    settled.reserve(Items.size());
    for (const auto& item : Items) settled.push_back(item.Tag);
    bool told = false;
    for (;;) {
        std::vector<char> pinned(Items.size(), 0);
        {
            std::lock_guard state(FState);
            for (std::size_t i = 0; i < Items.size(); ++i) pinned[i] = FPins.count(Items[i].Item.get()) != 0;
        }
        std::vector<TKept> stay;
        for (std::size_t i = 0; i < Items.size(); ++i) {
            TKept& item = Items[i];
            if (MayJoin && !MayJoin(*item.Item)) {
                // Its thread is the calling one: it goes later, with no tag.
                item.Tag = nullptr;
                stay.push_back(std::move(item));
            } else if (item.CanGo && !item.CanGo(*item.Item)) {
                stay.push_back(std::move(item));
            } else if (pinned[i]) {
                // A host's reference keeps it: it goes when the last one is
                // dropped. A controller's end does not wait for that.
                if (MayJoin && item.Tag != nullptr) {
                    item.Tag = nullptr;
                    told = true;
                }
                stay.push_back(std::move(item));
            } else {
                item.Item.reset();
                told = true;
            }
        }
        Items.clear();
        {
            std::lock_guard state(FState);
            if (!stay.empty() && FMayGoTold != Told) {
                // A use ended while these were looked at (its NoteMayGo and
                // its own look found them in this thread's hands): they are
                // looked at again here, not left for an unrelated event.
                Told = FMayGoTold;
                Items = std::move(stay);
                continue;
            }
            for (auto& item : stay) FLater.push_back(std::move(item));
            Unfree(settled);
            // The waits are told only when something went (or stopped
            // counting for a tag): a look that only put items back tells
            // nobody, so two waits never wake each other in turn.
            if (!told) return false;
            ++FKeptLooks;
        }
        FKeptLook.notify_all();
        return true;
    }
}

void TRxLock::Unfree(const std::vector<const void*>& Tags) {
    FFreeing -= Tags.size();
    for (const void* tag : Tags) {
        auto it = std::find_if(FFreeingTags.begin(), FFreeingTags.end(), [&](const auto& t) { return t.first == tag; });
        if (it != FFreeingTags.end() && --it->second == 0) FFreeingTags.erase(it);
    }
}

bool TRxLock::FreeLater(bool ByTag, const void* Tag, const TCanGo& MayJoin) {
    std::vector<TKept> going;
    std::uint64_t told = 0;
    {
        std::lock_guard state(FState);
        // Due again at the next NoteMayGo after this look (a look at one
        // tag's items leaves the others due).
        if (!ByTag) FLaterDue = false;
        for (auto it = FLater.begin(); it != FLater.end();) {
            if (!ByTag || it->Tag == Tag) {
                going.push_back(std::move(*it));
                it = FLater.erase(it);
            } else {
                ++it;
            }
        }
        // What this hold kept under Tag goes with its controller.
        if (ByTag && Mine())
            for (auto it = FHold.begin(); it != FHold.end();) {
                if (it->Tag == Tag) {
                    going.push_back(std::move(*it));
                    it = FHold.erase(it);
                } else {
                    ++it;
                }
            }
        told = BeginFreeing(going);
    }
    return !going.empty() && Settle(std::move(going), told, MayJoin);
}

bool TRxLock::MarkMayGo() {
    // Items being looked at count: one may go back to FLater after its
    // CanGo said no a moment before this.
    if (FLater.empty() && FFreeing == 0) return false;
    FLaterDue = true;
    ++FMayGoTold;
    ++FKeptLooks;
    return true;
}

void TRxLock::NoteMayGo() {
    bool marked = false;
    {
        std::lock_guard state(FState);
        marked = MarkMayGo();
    }
    if (marked) FKeptLook.notify_all();
}

void TRxLock::Pin(const std::vector<const TQoObject*>& Chain) {
    std::lock_guard state(FState);
    for (const TQoObject* item : Chain) ++FPins[item];
}

void TRxLock::Unpin(const std::vector<const TQoObject*>& Chain) {
    bool marked = false;
    {
        std::lock_guard state(FState);
        bool unpinned = false;
        for (const TQoObject* item : Chain) {
            auto it = FPins.find(item);
            if (it == FPins.end()) continue;
            if (--it->second == 0) {
                FPins.erase(it);
                unpinned = true;
            }
        }
        marked = unpinned && MarkMayGo();
    }
    if (!marked) return;
    FKeptLook.notify_all();
    // The last reference to a removed item: it goes now.
    FreeLater();
}

bool TRxLock::WaitUntilNothingKept(int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard state(FState);
            seen = FKeptLooks;
        }
        // A look of its own that told the waits does not wake this one.
        if (FreeLater()) ++seen;
        std::unique_lock state(FState);
        const auto nothing = [&] { return FHold.empty() && FLater.empty() && FFreeing == 0; };
        if (nothing()) return true;
        if (!FKeptLook.wait_until(state, end, [&] { return FKeptLooks != seen; })) return nothing();
    }
}

void TRxLock::FreeAfterRelease(std::unique_ptr<TQoObject> Item, TCanGo CanGo, const void* Tag) {
    if (!Item) return;
    std::vector<TKept> one;
    one.push_back({std::move(Item), std::move(CanGo), Tag});
    std::uint64_t told = 0;
    {
        std::lock_guard state(FState);
        if (Mine()) {
            // Freed after this hold ends.
            FHold.push_back(std::move(one.front()));
            return;
        }
        told = BeginFreeing(one);
    }
    // The caller does not hold the lock: at once (or kept until CanGo says
    // yes).
    Settle(std::move(one), told);
}

void TRxLock::FreeKept(const void* Tag, const TCanGo& MayJoin) {
    if (Tag == nullptr) return;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard state(FState);
            seen = FKeptLooks;
        }
        // What may go goes now; what is still used goes back to FLater.
        if (FreeLater(true, Tag, MayJoin)) ++seen;
        std::unique_lock state(FState);
        if (CountKept(Tag) == 0) return;
        // Its users were stopped with its switch-off: each tells its end
        // (NoteMayGo), and each freeing elsewhere its own.
        FKeptLook.wait(state, [&] { return FKeptLooks != seen; });
    }
}

std::size_t TRxLock::CountKept(const void* Tag) const {
    std::size_t n = 0;
    for (const auto& item : FHold) n += item.Tag == Tag;
    for (const auto& item : FLater) n += item.Tag == Tag;
    for (const auto& tag : FFreeingTags)
        if (tag.first == Tag) n += tag.second;
    return n;
}

std::size_t TRxLock::KeptCount() const {
    std::lock_guard state(FState);
    return FHold.size() + FLater.size() + FFreeing;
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

bool TRxLock::WaitForWaiter(int TimeoutMs, std::thread::id Thread) const {
    std::unique_lock state(FState);
    return FWaiterCame.wait_for(state, std::chrono::milliseconds(TimeoutMs), [&] {
        return Thread == std::thread::id{} ? FWaiters.load() != 0
                                           : std::find(FWaiting.begin(), FWaiting.end(), Thread) != FWaiting.end();
    });
}

bool TRxLock::Held() const { return FDepth.load() != 0; }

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

// ---- what a host keeps -------------------------------------------------------

bool RxInLiveTree(const TQoObject* Item) {
    for (const TQoObject* x = Item; x != nullptr;) {
        const TQoObject* owner = x->Owner();
        if (owner == nullptr) return false;
        bool listed = false;
        for (std::size_t i = 0; i < owner->ItemCount() && !listed; ++i) listed = owner->Item(i) == x;
        if (!listed) return false;
        if (dynamic_cast<const TRxTreeRoot*>(owner) != nullptr) return true;
        x = owner;
    }
    return false;
}

TRxKeptItem::TRxKeptItem(const TQoObject* Item) {
    if (Item == nullptr) return;
    TRxLock& lock = RxTreeLock();
    std::lock_guard hold(lock);
    // Up to its channel: the controller is the host's, never kept.
    for (const TQoObject* x = Item; x != nullptr && dynamic_cast<const TRxTreeRoot*>(x) == nullptr; x = x->Owner())
        FChain.push_back(x);
    lock.Pin(FChain);
}

TRxKeptItem::TRxKeptItem(const TRxKeptItem& Other) : FChain(Other.FChain) {
    if (!FChain.empty()) RxTreeLock().Pin(FChain);
}

void TRxKeptItem::Reset() {
    if (FChain.empty()) return;
    const std::vector<const TQoObject*> chain = std::move(FChain);
    FChain.clear();
    RxTreeLock().Unpin(chain);
}

bool TRxKeptItem::Live() const {
    if (FChain.empty()) return false;
    std::lock_guard hold(RxTreeLock());
    return RxInLiveTree(FChain.front());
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
