#pragma once
// Inside the IP family: holding an object while a request or an event of it
// is in progress, and the lock of the children lists.
#include <mutex>
#include <optional>

#include "receivers/ip/QoIPManager.h"

// Counts a use of the object: the controller frees an object it has let go
// only once no use is left.
class TIPObjectUse {
public:
    explicit TIPObjectUse(TQoIPBasicObject& object) : FObject(object) { ++FObject.FBusy; }
    ~TIPObjectUse() { --FObject.FBusy; }
    TIPObjectUse(const TIPObjectUse&) = delete;
    TIPObjectUse& operator=(const TIPObjectUse&) = delete;

private:
    TQoIPBasicObject& FObject;
};

// Every call of the host into the family that pumps, waits, raises events or
// changes the tree begins here: refused at once with an EQoError while the
// calling thread holds the receiver lock (a handler of a threaded family, or
// a host that holds it for a read), since the call may wait for the
// controller's thread with every comm thread stopped behind it.
inline void IPRefuseUnderReceiverLock() { RxRefuseUnderReceiverLock("IP"); }

// A call of the host into an object (a request, a change of its children, a
// setter that raises events): refused under the receiver lock before
// anything is done, then counted as a use while it runs.
class TIPCall {
public:
    explicit TIPCall(TQoIPBasicObject& object) : FUse(object) {}
    TIPCall(const TIPCall&) = delete;
    TIPCall& operator=(const TIPCall&) = delete;

private:
    struct TRefusal {
        TRefusal() { IPRefuseUnderReceiverLock(); }
    };
    // First: a refused call counts no use.
    TRefusal FRefusal;
    TIPObjectUse FUse;
};

// An object of the controller held for the length of a handler: found under
// the tree lock and counted before the lock goes, so it cannot be freed
// under the handler.
class TIPHeld {
public:
    TIPHeld(const TQoIPController& c, std::uint16_t id) {
        std::lock_guard lock(c.TreeLock());
        FObject = c.GetObjectByID(id);
        if (FObject != nullptr) FUse.emplace(*FObject);
    }
    TQoIPBasicObject* get() const { return FObject; }
    TQoIPBasicObject* operator->() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

private:
    TQoIPBasicObject* FObject = nullptr;
    std::optional<TIPObjectUse> FUse;
};

// Whether the information read this thread runs for the object serves a
// connection that is no longer wanted (a newer one came, or it went): what it
// read is not applied.
bool IPInfoReadSuperseded(const TQoIPBasicObject& Object);

// The tree lock of the controller above the object, or, for an object that
// hangs under no controller, one lock of its own kind.
std::recursive_mutex& TreeLockOf(const TQoObject* object);
