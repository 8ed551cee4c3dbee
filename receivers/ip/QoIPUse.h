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
