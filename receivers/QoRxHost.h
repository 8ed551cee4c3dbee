#pragma once
// What lets a host's handler do anything it likes: switch its channel off,
// remove the event's object or any other, remove the channel, from whichever
// thread raised the event, without the library using what is gone, joining
// a thread from itself or waiting for a lock its caller holds.
//
// TRxLock is a channel's recursive lock with three things more:
// - it knows the thread that holds it, so the library can tell that a call
//   comes from inside one of the channel's own events (HeldHere);
// - what is removed under it is freed only when its outermost holder lets
//   go (FreeAfterRelease), since code up that holder's stack may still look
//   at it after the handler returns;
// - a comm thread takes it through TRxEntry, whose wait ends when the
//   thread's stop is asked: a switch-off made by a holder of the lock (a
//   handler raised on the host's thread) can stop and join that thread.
//
// TRxParking keeps the channels that were removed while their own code was
// on the stack, until that code has returned (and their thread has ended).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/QoObject.h"
#include "platform/StopToken.h"

class TRxLock {
public:
    TRxLock() = default;
    TRxLock(const TRxLock&) = delete;
    TRxLock& operator=(const TRxLock&) = delete;
    // Frees what is still kept (nobody may hold the lock any more).
    ~TRxLock();

    // Recursive; for std::lock_guard and std::unique_lock.
    void lock();
    bool try_lock();
    // The outermost unlock frees what was removed under the lock.
    void unlock();

    // The calling thread holds the lock.
    bool HeldHere() const;
    // Some thread holds it.
    bool Held() const;
    // Waits at most TimeoutMs until some thread waits for the lock (for a
    // caller that holds it and must know another thread stands behind it).
    bool WaitForWaiter(int TimeoutMs) const;

    // Keeps Item until the lock's outermost holder lets go; freed at once
    // when nobody holds the lock. Item has been taken out of its owner's list.
    void FreeAfterRelease(std::unique_ptr<TQoObject> Item);

    // Ends the waits of TRxEntry that a stop just asked must cut short.
    void WakeWaiters();

    // For a comm thread: the stop that ends its waits for a channel's lock
    // (null: the thread is no comm thread). Set by the thread itself.
    static void SetThreadStop(const qor::platform::StopToken* Stop);
    static const qor::platform::StopToken* ThreadStop();

private:
    friend class TRxEntry;
    // Waits for the lock unless Stop is signalled first; false then.
    bool LockUnless(const qor::platform::StopToken& Stop);
    void TakeLocked();

    mutable std::mutex FState;
    // Told when the lock comes free and when a waiter comes.
    mutable std::condition_variable FFree;
    std::thread::id FOwner{};
    unsigned FDepth = 0;
    unsigned FWaiters = 0;
    std::vector<std::unique_ptr<TQoObject>> FDeferred;
};

// Holds a channel's lock for one piece of work that comes from outside (a
// message, an expiry, a tick). On a comm thread the wait ends when the
// thread's stop is asked: the entry is then empty and the work is dropped.
class TRxEntry {
public:
    explicit TRxEntry(TRxLock& Lock);
    ~TRxEntry();
    TRxEntry(const TRxEntry&) = delete;
    TRxEntry& operator=(const TRxEntry&) = delete;
    explicit operator bool() const { return FHeld; }

private:
    TRxLock& FLock;
    bool FHeld = false;
};

// Takes Item out of Items (its owner's child list); null when it is not
// there any more.
std::unique_ptr<TQoObject> RxTakeOut(std::vector<std::unique_ptr<TQoObject>>& Items, const TQoObject* Item);

// Channels removed while their own code was on the stack (a handler they
// raised removed them). Each waits until its test says it may go: nobody
// holds its lock and its thread, if any, has ended. Owned by the controller;
// Reap is called by its operations, and whatever is left goes with it.
class TRxParking {
public:
    using TCanGo = std::function<bool(const TQoObject&)>;

    TRxParking() = default;
    TRxParking(const TRxParking&) = delete;
    TRxParking& operator=(const TRxParking&) = delete;
    ~TRxParking() { Clear(); }

    void Park(std::unique_ptr<TQoObject> Channel, TCanGo CanGo);
    // A channel just taken out of the controller's list: freed now, unless
    // its own code is on the caller's stack (InUseHere) or it cannot go yet
    // (a thread of its own still ends); then parked.
    void Retire(std::unique_ptr<TQoObject> Channel, bool InUseHere, TCanGo CanGo);
    // Frees the channels that may go now.
    void Reap();
    // Frees every channel (their destructors join what still runs).
    void Clear();
    std::size_t Count() const { return FParked.size(); }

private:
    struct TParked {
        std::unique_ptr<TQoObject> Channel;
        TCanGo CanGo;
    };
    std::vector<TParked> FParked;
    bool FReaping = false;
};
