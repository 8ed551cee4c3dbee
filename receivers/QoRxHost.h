#pragma once
// What lets a host's handler do anything it likes: switch its channel off,
// remove the event's object or any other, remove the channel, from whichever
// thread raised the event, without the library using what is gone, joining
// a thread from itself or waiting for a lock its caller holds.
//
// Every channel of the threaded families (Tarvo, TarvoFlex, Nesk, Sedra), of
// every controller, is guarded by one recursive lock: RxTreeLock(). Its
// holder may act on any channel, object or controller of those families
// without waiting for another lock, so a handler that acts on another
// channel can never wait for a thread that waits for it. Alarm traffic is
// light: the comm threads take turns at it (bench_rx_lock measures what a
// turn costs).
//
// TRxLock is that recursive lock with three things more:
// - it knows the thread that holds it (HeldHere);
// - it keeps what is removed from a tree for as long as something keeps it,
//   counted: the hold that removed it (code up that holder's stack may
//   still look at it after the handler returns, so it is never freed by
//   another thread's release), its uses (a channel's comm thread, a node
//   command) and the host's references (TRxRef); whoever ends the last of
//   these frees it;
// - a comm thread takes it through TRxEntry, whose wait ends when the
//   thread's stop is asked: a switch-off made by a holder of the lock (a
//   handler raised on any thread) can stop and join that thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/QoObject.h"
#include "platform/StopToken.h"

class TRxLock {
public:
    TRxLock() = default;
    TRxLock(const TRxLock&) = delete;
    TRxLock& operator=(const TRxLock&) = delete;
    // Ends the reaper (joined: it finishes the frees handed to it) and frees
    // what the current hold's list still has (nobody may hold the lock any
    // more). What a use or a pin still keeps is left as it is: its keeper
    // outlives the lock only at the program's end (RxTreeLock is never
    // destroyed).
    ~TRxLock();

    // Recursive; for std::lock_guard and std::unique_lock.
    void lock();
    bool try_lock();
    // The outermost unlock frees what was removed under the lock.
    void unlock();

    // The calling thread holds the lock.
    bool HeldHere() const;

    // ---- what is kept past its removal ----
    // An item removed from its tree is kept, and counted, for as long as
    // any of these reasons lasts, each begun and ended where it arises:
    // - its remover's hold: removed by a holder of the lock, it is kept
    //   until that hold's outermost release, since code up the holder's
    //   stack may still look at it (never freed by another thread's
    //   release, whatever order the releases come in);
    // - its uses: a channel's comm thread (from its start to the end of its
    //   loop) and each piece of work that runs with the lock let go (a node
    //   command's exchange, an item status asked through TRxEntry::Outside)
    //   (BeginUse, EndUse). A use that work outside the lock begins ends
    //   before that thread waits for the lock again: no use's end needs the
    //   lock;
    // - its pins: the host's references (TRxRef) to it or to an item under
    //   it (Pin, Unpin).
    // Whoever ends the last reason frees it then and there, on its own
    // thread, lock held or not; a comm thread whose end is the last reason
    // for its own channel hands it to the lock's reaper thread instead
    // (the channel's destructor joins that thread). Nothing is looked for:
    // each change costs the same whatever else is kept, and no wait
    // depends on a thread looking at the right moment. A kept item's
    // destructor runs on whichever thread frees it, so it never takes the
    // receiver lock: a holder may be joining that very thread.

    // Keeps Item, taken out of its owner's list: with the hold the caller
    // has, until that hold's outermost release; at once when the caller
    // does not hold the lock (and nothing else keeps it). Tag (its
    // controller) lets FreeKept find it.
    void FreeAfterRelease(std::unique_ptr<TQoObject> Item, const void* Tag = nullptr);
    // Waits at most TimeoutMs until the lock keeps nothing: every removed
    // item destroyed, those another thread is destroying at that moment
    // included. For a host (or a test) that wants every removed channel
    // gone; the caller does not hold the lock (what its own hold kept goes
    // only at its release), and an item a reference keeps is kept until the
    // reference is dropped.
    bool WaitUntilNothingKept(int TimeoutMs);

    // Ends the waits of TRxEntry that a stop just asked must cut short (they
    // look at their stops again).
    void WakeWaiters();

    // The stop that ends the calling comm thread's waits for the receiver
    // lock; null on any other thread.
    static const qor::platform::StopToken* ThreadStop();

private:
    // The counted reasons below are the library's own: each begins and ends
    // where the library's code begins and ends it (a removal, a comm thread,
    // a node command, a reference). A count a host could change would free
    // an item a thread still uses, or keep one for ever.
    friend class TRxEntry;
    friend class TRxKeptItem;
    friend class TRxCommThread;
    friend class TRxCommThreadSlot;
    friend class TQoSedraChannel;
    template <class>
    friend class TRxChannelList;
    friend class TRxTestAccess;

    // For the tests and the benchmarks (through TRxTestAccess).
    // Items kept now, those being freed included (for tests of what churn
    // leaves behind).
    std::size_t KeptCount() const;
    // Waits at most TimeoutMs until some thread waits for the lock (for a
    // caller that holds it and must know another thread stands behind it);
    // with Thread, until that thread does.
    bool WaitForWaiter(int TimeoutMs, std::thread::id Thread = {}) const;
    // Where the lock's time goes, for the benchmarks: the turns taken and
    // how long they held it; the hand-overs (a release while another thread
    // waited) and how long the lock then stood free before the next holder
    // had it. Counted only while timing is on.
    struct TTimes {
        std::uint64_t Turns = 0;
        std::uint64_t HeldNs = 0;
        std::uint64_t Handovers = 0;
        std::uint64_t HandoverNs = 0;
    };
    void SetTiming(bool On);
    TTimes Times() const;

    // A use of Item begins (under the lock, while Item is in its tree) and
    // ends (any thread, lock held or not). The end of the last reason frees
    // a removed item on the calling thread; with OnItsOwnThread (the item's
    // comm thread ending) the reaper frees it.
    void BeginUse(const TQoObject* Item);
    void EndUse(const TQoObject* Item, bool OnItsOwnThread = false);
    // Frees what the caller's own hold kept under Tag (a controller that
    // goes), and returns once nothing else kept under Tag is in another
    // hold, used or being freed anywhere. The caller may hold the lock (a
    // handler, or a host holding it): none of these ends needs it. A comm
    // thread's use ends at the end of its loop, which its stop (given by the
    // switch-off, under the lock) ends, its waits for the lock included; a
    // use begun for work outside the lock (a node command, TRxEntry::Outside)
    // ends when that work returns, before its thread waits for the lock
    // again, and the switch-off's stop cuts that work short; a free under
    // way ends with its destructor. It never waits for a pin: what a host's
    // reference keeps loses its tag and goes when the last reference is
    // dropped; nor for the caller's own comm thread's channel, which goes
    // (untagged) once that thread has ended. Not from inside another
    // thread's hold that keeps an item of Tag (it would wait for that
    // hold's end).
    void FreeKept(const void* Tag);

    // What a host's references (TRxRef) keep: while Chain's first item is
    // named by one, neither it nor any other item of Chain (its owners up to
    // its channel) is freed, removed or not. Unpin frees on the calling
    // thread what the drop was the last reason for.
    void Pin(const std::vector<const TQoObject*>& Chain);
    void Unpin(const std::vector<const TQoObject*>& Chain);

    // For a comm thread: the stop that ends its waits for the receiver lock
    // (null: the thread is no comm thread), and the channel it serves.
    // Set by the thread itself.
    static void SetThreadStop(const qor::platform::StopToken* Stop, const TQoObject* Channel = nullptr);

    // Waits for the lock unless Stop is signalled first; false then.
    bool LockUnless(const qor::platform::StopToken& Stop);
    // The calling thread holds the lock exactly once.
    bool HeldOnceHere() const { return Mine() && FDepth.load(std::memory_order_relaxed) == 1; }
    // Takes the free lock; false when someone holds it.
    bool TryTake();
    bool Mine() const { return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // The lock itself: its depth (0 free) and holder. It is taken by one
    // compare-and-swap of the depth from 0 to 1 and let go by a store of 0,
    // so a turn that meets no waiter touches no mutex; the holder alone
    // changes them in between. Waiters sleep on FFree under FState, counted
    // in FWaiters, and a release that sees a waiter wakes one.
    std::atomic<unsigned> FDepth{0};
    std::atomic<std::thread::id> FOwner{};
    std::atomic<unsigned> FWaiters{0};
    mutable std::mutex FState;
    // The threads that wait for the lock now (under FState).
    std::vector<std::thread::id> FWaiting;
    void BeginWait();
    void EndWait();
    // Told when the lock comes free (one waiter) and at a stop (all).
    mutable std::condition_variable FFree;
    // Told when a waiter comes.
    mutable std::condition_variable FWaiterCame;

    // The record of an item that something keeps or uses (under FState),
    // found through the item's KeepRecord: made when the first reason
    // begins, gone when the last ends (with the item, once it was handed
    // over).
    struct TKeep {
        const TQoObject* Key = nullptr;
        std::unique_ptr<TQoObject> Item;  // once removed and handed over
        const void* Tag = nullptr;
        TKeep* TagPrev = nullptr;
        TKeep* TagNext = nullptr;
        unsigned Pins = 0;
        unsigned Uses = 0;
        bool InHold = false;
        bool Freeing = false;
        bool Idle() const { return !InHold && Uses == 0 && Pins == 0; }
        // What its controller's end waits for: a hold, a use, a free under
        // way (never a pin). Only what was handed over counts (a free under
        // way counts until it has finished, its item already destroyed).
        bool Busy() const { return Freeing || (Item && (InHold || Uses != 0)); }
    };
    struct TTag {
        TKeep* First = nullptr;
        std::size_t Busy = 0;
    };
    // The current hold's items, until its outermost release (only the
    // holder changes it, so it reads it without FState).
    std::vector<TKeep*> FHold;
    // The kept items of each controller that has some (a handful).
    std::unordered_map<const void*, TTag> FTags;
    // Items handed over and not yet destroyed.
    std::size_t FKept = 0;
    // Told when FKept comes to 0 or a tag's busy count does.
    mutable std::condition_variable FKeptChanged;

    // All under FState.
    TKeep* RecordOf(const TQoObject* Item);
    // After a change of R's reasons (its tag unchanged, Busy as it was
    // WasBusy): keeps its tag's count, drops a record that keeps nothing,
    // and returns true when R goes now (it is marked as being freed; the
    // caller frees it without FState, then calls Freed).
    bool Settle(TKeep* R, bool WasBusy);
    void Link(TKeep* R, const void* Tag);
    void Unlink(TKeep* R);
    void Freed(const std::vector<TKeep*>& Gone);
    // Destroys what Settle let go, without FState, then finishes them.
    void Free(std::vector<TKeep*> Gone);
    // The reaper: frees what a comm thread's end let go of its own channel.
    std::vector<TKeep*> FReap;
    std::condition_variable FReapCame;
    std::thread FReaper;
    bool FReaperStop = false;
    void Reap();

    // Timing.
    std::atomic<bool> FTiming{false};
    std::atomic<std::int64_t> FTakenAt{0};     // ns, the current turn began
    std::atomic<std::int64_t> FReleasedAt{0};  // ns, a release with waiters; 0 none
    std::atomic<std::uint64_t> FTurns{0}, FHeldNs{0}, FHandovers{0}, FHandoverNs{0};
};

// The one lock of every receiver tree of the threaded families.
TRxLock& RxTreeLock();

// The top of a receiver tree of the threaded families: a controller, whose
// list holds its channels. A controller is destroyed by the host, never
// kept by the receiver lock.
class TRxTreeRoot : public TQoObject {
public:
    using TQoObject::TQoObject;
};

// Under the receiver lock: Item is still in its controller's tree (it and
// each of its owners are in their owner's list, up to a controller). False
// once it, or anything above it, was removed.
bool RxInLiveTree(const TQoObject* Item);

// What a host keeps of a receiver tree across a release of the receiver
// lock: a channel, hub, node, object or sub-object of the threaded families
// (Tarvo, TarvoFlex, Nesk, Sedra). A plain pointer into the tree is good
// only while the host holds the lock (or inside a handler); a handler on
// another thread may remove the item, or a load or the controller's end
// take its channel, as soon as the lock is let go, and it is freed at that
// hold's release. A TRxRef, made while the lock is held, keeps the item
// and its owners up to its channel in memory until the reference is
// dropped, whatever is removed meanwhile:
// - Get() takes the lock itself and gives the item if it is in its
//   controller's tree at that moment, null once it (or its channel, or the
//   tree) was removed. What it gives is the kept item, valid memory while
//   the reference lives; but a caller without the lock may find it removed
//   right after Get() returned: to use it as part of the live tree (a walk,
//   a read of state that must agree with the tree), hold the lock across
//   Get() and the use;
// - operator-> gives the item kept, removed or not: a call through it never
//   reads freed memory, and the item's own calls that take the lock (a
//   Sedra node command, an add or remove of children, a setter, SetActive)
//   act on a removed item's detached remains and on nothing of the live
//   tree; a Sedra node command through it returns false (or 10) when its
//   node, channel or controller's tree went before it had the lock (see
//   TQoSedraNode for one whose node goes during its exchange).
// A reference is dropped on any thread, with the lock or without it, and
// copies freely. The last drop frees at once, on the dropping thread, what
// nothing else keeps: an item still in the hold that removed it goes at
// that hold's release, a channel whose thread or node command still runs
// when that ends. A controller's end does not wait for references: a
// channel one keeps outlives the controller until the last drop.
class TRxKeptItem {
public:
    TRxKeptItem() = default;
    // Takes the lock itself; call it while the item is alive (the lock held,
    // or in a handler).
    explicit TRxKeptItem(const TQoObject* Item);
    TRxKeptItem(const TRxKeptItem& Other);
    TRxKeptItem(TRxKeptItem&& Other) noexcept : FChain(std::move(Other.FChain)) { Other.FChain.clear(); }
    TRxKeptItem& operator=(TRxKeptItem Other) noexcept {
        FChain.swap(Other.FChain);
        return *this;
    }
    ~TRxKeptItem() { Reset(); }

    void Reset();
    const TQoObject* Item() const { return FChain.empty() ? nullptr : FChain.front(); }
    bool Live() const;

private:
    // The item, then its owners up to its channel, as they were when it was
    // kept.
    std::vector<const TQoObject*> FChain;
};

template <class T>
class TRxRef {
public:
    TRxRef() = default;
    explicit TRxRef(T* Item) : FKept(Item) {}

    // The item while it is in its controller's tree; null once removed.
    T* Get() const { return FKept.Live() ? Kept() : nullptr; }
    // The item as kept (removed or not): valid while this reference lives.
    T* Kept() const { return const_cast<T*>(static_cast<const T*>(FKept.Item())); }
    T* operator->() const { return Kept(); }
    T& operator*() const { return *Kept(); }
    explicit operator bool() const { return FKept.Item() != nullptr; }
    void Reset() { FKept.Reset(); }

private:
    TRxKeptItem FKept;
};

// The families pumped on the host's thread (IP, Bolva) are called from that
// thread only, never while the caller holds the receiver lock (a handler of
// a Tarvo, TarvoFlex, Nesk or Sedra channel, or a host holding it for a
// read): a request there would wait for the host's pump with every comm
// thread stopped behind it. Such a call is refused at once: this throws an
// EQoError that says so, naming Family ("IP", "Bolva"), when the calling
// thread holds the receiver lock.
void RxRefuseUnderReceiverLock(const char* Family);

// Holds the receiver lock for one piece of work that comes from outside (a
// message, an expiry, a tick). On a comm thread the wait ends when the
// thread's stop is asked: the entry is then empty and the work is dropped.
class TRxEntry {
public:
    explicit TRxEntry(TRxLock& Lock);
    ~TRxEntry();
    TRxEntry(const TRxEntry&) = delete;
    TRxEntry& operator=(const TRxEntry&) = delete;
    explicit operator bool() const { return FHeld; }

    // Runs Wait (an exchange on a line, a wait for a modem) without the
    // lock when this entry is the thread's only hold of it, then takes the
    // lock again. Wait's work on Using (an item in its tree, its channel)
    // is a use of it that the lock counts: begun before the lock is let go,
    // and ended once Wait has returned (or thrown), before the lock is
    // waited for again. So no use's end needs the lock: a controller's end
    // made under the lock waits for that use (its switch-off cuts Wait
    // short), never for this thread's wait for the lock. What the caller
    // reads once the lock is back is kept by its own thread or reference,
    // not by that use. Letting go frees what was removed under the hold, so
    // the caller keeps no pointer into a tree across the call and asks again
    // afterwards whether its work may go on (its session, its objects).
    // False when the lock could not be had again (the comm thread's stop
    // came first): the entry is empty from then on and the work is dropped.
    // When the caller holds the lock beside this entry, Wait runs under it.
    template <class F>
    bool Outside(const TQoObject* Using, F&& Wait) {
        if (!FHeld) return false;
        if (!FLock.HeldOnceHere()) {
            Wait();
            return true;
        }
        FLock.BeginUse(Using);
        FLock.unlock();
        FHeld = false;
        try {
            const TUse use{FLock, Using};
            Wait();
        } catch (...) {
            Take();
            throw;
        }
        Take();
        return FHeld;
    }

private:
    void Take();
    // Ends a use as it goes, lock or not.
    struct TUse {
        TRxLock& Lock;
        const TQoObject* Item;
        ~TUse() { Lock.EndUse(Item); }
    };

    TRxLock& FLock;
    bool FHeld = false;
};

// Takes Item out of Items (its owner's child list); null when it is not
// there any more.
std::unique_ptr<TQoObject> RxTakeOut(std::vector<std::unique_ptr<TQoObject>>& Items, const TQoObject* Item);

// The switching state of a channel (or server), and the two rules of it that
// every family follows:
// - a switch-on made while the channel is being removed, or while a
//   switch-off of it is raising its offline reports (from a handler of
//   those reports), does nothing: the channel stays off;
// - a switch-off made inside the reports of another switch-off of the same
//   channel raises the reports still owed itself before it returns: once any
//   switch-off has returned, no object of the channel is online.
// The session changes at every switch-on and switch-off: work that began in
// one session does not go on in the next. Changed under the receiver lock
// (IP and Bolva: on the host's thread, which drives them).
class TRxLife {
public:
    bool Active() const { return FActive.load(); }
    std::uint32_t Session() const { return FSession.load(); }
    bool Removing() const { return FRemoving.load(); }
    // A switch-off of the channel is raising its reports.
    bool Ending() const { return FEnding.load() != 0; }
    bool MaySwitchOn() const { return !Removing() && !Ending(); }

    // Marks the channel on its way out; false when it already was.
    bool BeginRemoval() { return !FRemoving.exchange(true); }
    // A switch-on has opened the link: a new session, and on.
    void SwitchedOn() {
        FSession.fetch_add(1);
        FActive = true;
    }
    // A switch-on that could not start its link after SwitchedOn.
    void SwitchOnFailed() { FActive = false; }
    // A new session without a change of state.
    void NewSession() { FSession.fetch_add(1); }

    // One switch-off call, held for as long as it raises reports. Empty when
    // the channel is off and no switch-off of it is raising reports; First()
    // when this call turned it off (a new session has begun, and the caller
    // closes its link), else a call nested inside another's reports, which
    // raises what is still owed all the same.
    class TSwitchOff {
    public:
        explicit TSwitchOff(TRxLife& Life);
        ~TSwitchOff();
        TSwitchOff(const TSwitchOff&) = delete;
        TSwitchOff& operator=(const TSwitchOff&) = delete;
        explicit operator bool() const { return FOn; }
        bool First() const { return FFirst; }

    private:
        TRxLife& FLife;
        bool FOn = false;
        bool FFirst = false;
    };

private:
    std::atomic<bool> FActive{false};
    std::atomic<std::uint32_t> FSession{0};
    std::atomic<bool> FRemoving{false};
    std::atomic<unsigned> FEnding{0};
};
