#include "receivers/QoRxHost.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/Thread.h"

namespace {

thread_local const qor::platform::StopToken* tlsThreadStop = nullptr;
// The channel whose comm thread this is.
thread_local const TQoObject* tlsThreadChannel = nullptr;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- lock ------------------------------------------------------------------

TRxLock::~TRxLock() {
    std::vector<TKeep*> left;
    {
        std::lock_guard state(FState);
        FReaperStop = true;
        FReapCame.notify_all();
        left.swap(FHold);
    }
    if (FReaper.joinable()) FReaper.join();
    for (TKeep* r : left) {
        r->Item.reset();
        delete r;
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

void TRxLock::unlock() {
    if (!Mine()) return;
    if (FDepth.load(std::memory_order_relaxed) > 1) {
        FDepth.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // What this hold kept is let go while the lock is still held: a later
    // holder's items never join it, and this thread frees only its own
    // (those nothing else keeps).
    std::vector<TKeep*> going;
    if (!FHold.empty()) {
        std::lock_guard state(FState);
        for (TKeep* r : FHold) {
            r->InHold = false;
            if (Settle(r, r->Tag != nullptr)) going.push_back(r);
        }
        FHold.clear();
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
    // its stack looks at them any more.
    if (!going.empty()) Free(std::move(going));
}

// ---- what is kept past its removal ---------------------------------------------

TRxLock::TKeep* TRxLock::RecordOf(const TQoObject* Item) {
    auto* r = static_cast<TKeep*>(Item->KeepRecord());
    if (r == nullptr) {
        r = new TKeep;
        r->Key = Item;
        Item->SetKeepRecord(r);
    }
    return r;
}

void TRxLock::Link(TKeep* R, const void* Tag) {
    TTag& tag = FTags[Tag];
    R->Tag = Tag;
    R->TagPrev = nullptr;
    R->TagNext = tag.First;
    if (tag.First != nullptr) tag.First->TagPrev = R;
    tag.First = R;
    if (R->Busy()) ++tag.Busy;
}

void TRxLock::Unlink(TKeep* R) {
    if (R->Tag == nullptr) return;
    auto it = FTags.find(R->Tag);
    TTag& tag = it->second;
    if (R->Busy() && --tag.Busy == 0) FKeptChanged.notify_all();
    if (R->TagPrev != nullptr) R->TagPrev->TagNext = R->TagNext;
    else tag.First = R->TagNext;
    if (R->TagNext != nullptr) R->TagNext->TagPrev = R->TagPrev;
    R->Tag = nullptr;
    R->TagPrev = R->TagNext = nullptr;
    if (tag.First == nullptr) FTags.erase(it);
}

bool TRxLock::Settle(TKeep* R, bool WasBusy) {
    if (!R->Item) {
        // Still in its tree: the record goes with its last reason.
        if (R->Idle()) {
            R->Key->SetKeepRecord(nullptr);
            delete R;
        }
        return false;
    }
    const bool going = !R->Freeing && R->Idle();
    if (going) R->Freeing = true;
    if (R->Tag != nullptr) {
        const bool busy = R->Busy();
        if (busy != WasBusy) {
            TTag& tag = FTags.find(R->Tag)->second;
            if (busy) ++tag.Busy;
            else if (--tag.Busy == 0) FKeptChanged.notify_all();
        }
    }
    return going;
}

void TRxLock::Freed(const std::vector<TKeep*>& Gone) {
    if (Gone.empty()) return;
    std::lock_guard state(FState);
    for (TKeep* r : Gone) {
        Unlink(r);
        delete r;
    }
    FKept -= Gone.size();
    if (FKept == 0) FKeptChanged.notify_all();
}

void TRxLock::Free(std::vector<TKeep*> Gone) {
    // Destroyed without FState: a channel's destructor joins its thread,
    // which may be telling the lock its end.
    for (TKeep* r : Gone) r->Item.reset();
    Freed(Gone);
}

void TRxLock::FreeAfterRelease(std::unique_ptr<TQoObject> Item, const void* Tag) {
    if (!Item) return;
    std::vector<TKeep*> going;
    {
        std::lock_guard state(FState);
        TKeep* r = RecordOf(Item.get());
        r->Item = std::move(Item);
        ++FKept;
        if (Mine()) {
            // Freed after this hold ends.
            r->InHold = true;
            FHold.push_back(r);
        }
        if (Tag != nullptr) Link(r, Tag);
        if (Settle(r, r->Tag != nullptr && r->Busy())) going.push_back(r);
    }
    // The caller does not hold the lock: at once, unless something else
    // keeps it.
    Free(std::move(going));
}

void TRxLock::BeginUse(const TQoObject* Item) {
    if (Item == nullptr) return;
    std::lock_guard state(FState);
    TKeep* r = RecordOf(Item);
    const bool was = r->Tag != nullptr && r->Busy();
    ++r->Uses;
    Settle(r, was);
}

void TRxLock::EndUse(const TQoObject* Item, bool OnItsOwnThread) {
    if (Item == nullptr) return;
    std::vector<TKeep*> going;
    {
        std::lock_guard state(FState);
        auto* r = static_cast<TKeep*>(Item->KeepRecord());
        if (r == nullptr || r->Uses == 0) return;
        const bool was = r->Tag != nullptr && r->Busy();
        --r->Uses;
        if (!Settle(r, was)) return;
        if (OnItsOwnThread) {
            // Its destructor joins this very thread: the reaper frees it.
            FReap.push_back(r);
            if (!FReaper.joinable()) FReaper = std::thread([this] { Reap(); });
            FReapCame.notify_one();
            return;
        }
        going.push_back(r);
    }
    Free(std::move(going));
}

void TRxLock::Reap() {
    qor::platform::NameThisThread("rx reaper");
    std::unique_lock state(FState);
    for (;;) {
        FReapCame.wait(state, [&] { return FReaperStop || !FReap.empty(); });
        if (FReap.empty()) return;
        std::vector<TKeep*> gone;
        gone.swap(FReap);
        state.unlock();
        Free(std::move(gone));
        state.lock();
    }
}

void TRxLock::Pin(const std::vector<const TQoObject*>& Chain) {
    std::lock_guard state(FState);
    for (const TQoObject* item : Chain) {
        TKeep* r = RecordOf(item);
        const bool was = r->Tag != nullptr && r->Busy();
        ++r->Pins;
        Settle(r, was);
    }
}

void TRxLock::Unpin(const std::vector<const TQoObject*>& Chain) {
    std::vector<TKeep*> going;
    {
        std::lock_guard state(FState);
        // Every count first, then the frees: an owner freed before its
        // item's count was lowered would take the item with it.
        for (const TQoObject* item : Chain) {
            auto* r = static_cast<TKeep*>(item->KeepRecord());
            if (r == nullptr || r->Pins == 0) continue;
            const bool was = r->Tag != nullptr && r->Busy();
            --r->Pins;
            if (Settle(r, was)) going.push_back(r);
        }
    }
    // The last reference to a removed item: it goes now.
    Free(std::move(going));
}

void TRxLock::FreeKept(const void* Tag) {
    if (Tag == nullptr) return;
    std::vector<TKeep*> going;
    {
        std::lock_guard state(FState);
        auto it = FTags.find(Tag);
        if (it == FTags.end()) return;
        const bool holder = Mine();
        bool tookFromHold = false;
        for (TKeep* r = it->second.First; r != nullptr;) {
            TKeep* next = r->TagNext;
            if (holder && r->InHold) {
                // What this hold kept of the controller goes with it.
                r->InHold = false;
                tookFromHold = true;
                if (Settle(r, true)) going.push_back(r);
            }
            r = next;
        }
        if (tookFromHold) std::erase_if(FHold, [](const TKeep* r) { return !r->InHold; });
        // The caller's own channel, when it is a comm thread of this
        // controller: it goes once this thread has ended, untagged.
        if (const TQoObject* own = tlsThreadChannel; own != nullptr)
            if (auto* r = static_cast<TKeep*>(own->KeepRecord()); r != nullptr && r->Tag == Tag) Unlink(r);
    }
    Free(std::move(going));
    std::unique_lock state(FState);
    // Its channels' threads were stopped with their switch-offs, node
    // commands end at once, and a free elsewhere finishes: each tells its
    // end. A pin is not waited for.
    FKeptChanged.wait(state, [&] {
        auto it = FTags.find(Tag);
        return it == FTags.end() || it->second.Busy == 0;
    });
    // What references still keep outlives the controller, untagged: the tag
    // may name another controller later.
    auto it = FTags.find(Tag);
    if (it == FTags.end()) return;
    for (TKeep* r = it->second.First; r != nullptr;) {
        TKeep* next = r->TagNext;
        r->Tag = nullptr;
        r->TagPrev = r->TagNext = nullptr;
        r = next;
    }
    FTags.erase(it);
}

std::size_t TRxLock::KeptCount() const {
    std::lock_guard state(FState);
    return FKept;
}

bool TRxLock::WaitUntilNothingKept(int TimeoutMs) {
    std::unique_lock state(FState);
    return FKeptChanged.wait_for(state, std::chrono::milliseconds(TimeoutMs), [&] { return FKept == 0; });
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

void TRxLock::WakeWaiters() {
    // Taken and let go so that a waiter is either asleep (and woken) or has
    // yet to look at the stop (and sees it).
    { std::lock_guard state(FState); }
    FFree.notify_all();
}

void TRxLock::SetThreadStop(const qor::platform::StopToken* Stop, const TQoObject* Channel) {
    tlsThreadStop = Stop;
    tlsThreadChannel = Channel;
}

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
