#pragma once
// The tree the receiver families share: a controller that owns up to 16
// channels, a channel that owns monitored objects (16-bit accounts), an
// object that may own sub-objects (8-bit zones mapped onto its loops).
//
// A family derives its classes from these bases and adds only its rules:
// its class names and UID family code, its stream order (with the load
// checks below), whether its objects hold sub-objects, whether its channel
// knows a "forever" validity, and its own events. The bases carry the list
// operations, the status and Zelk-status getters, the ext-mode, redirect and
// sub-object rules with their events, and the connected, disconnected and
// response time-out transitions that the Tarvo, TarvoFlex and Nesk families
// share.
//
// Locking: every channel, of every controller, shares one recursive lock,
// the receiver lock (Lock(), RxTreeLock()). Controller operations, tree
// edits, setters that raise events, activation, deactivation, the
// transitions and each parse take it. Events are raised under it, so a
// handler must not block on another thread that may want it; a comm thread
// waits for it only until its stop is asked, so a switch-off made by a
// holder of the lock (on any thread) can join that thread.
//
// The host's handlers may do anything: switch the channel off, remove the
// event's object or any other, remove the channel through the controller,
// act on other channels, change settings. What a handler removes is freed once the lock's
// outermost holder lets go (a channel removed from inside its own events
// waits at the controller until its code has returned and its thread has
// ended); every piece of work that raised the event asks afterwards whether
// it may go on (TRxTurn), so after a switch-off or a removal made from a
// handler has returned the channel raises nothing more than the offline
// reports the switch-off owes, and no object of a channel that is off is
// online.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/QoObject.h"
#include "platform/StopToken.h"
#include "platform/Thread.h"
#include "receivers/QoRxCommThread.h"
#include "receivers/QoRxHost.h"
#include "receivers/ZelkCommon.h"
#include "receivers/tarvo/QoTarvoRecords.h"

class TQoRxController;
class TQoRxChannel;
class TQoRxObject;
class TQoRxZonedObject;
class TQoRxSubObject;
class TQoTarvoChannelBase;
class TQoTarvoChannel;
class TQoTarvoFlexChannel;
class TQoNeskChannel;
// Defined by the tests only: the state a message would produce, set directly.
class TRxTestAccess;

// ---- receiver streams ------------------------------------------------------
// Texts: a 16-bit count of UTF-16 code units, then the units as UTF-16LE.
// Booleans: 32 bits, true written as 0xFFFFFFFF, any non-zero value read as true.

inline std::u16string ReadRxText(TQoStream& s) { return s.ReadText16(); }
inline void WriteRxText(TQoStream& s, const std::u16string& text) { s.WriteText16(text); }
inline bool ReadRxBool(TQoStream& s) { return s.ReadBool32(); }
inline void WriteRxBool(TQoStream& s, bool value) { s.WriteBool32(value); }

// ---- load rules ------------------------------------------------------------
// Loading reads the fields straight in, without the setters. A value that a
// setter refuses but an earlier program could store (a channel ID outside
// 1..16 or a sibling's) loads as stored and is made harmless where it is
// used; only a value no program ever stored fails the load with the fixed
// text.

inline void RxLoadCheck(bool ok) {
    if (!ok) throw EQoError(kQoLoadError);
}

inline constexpr std::uint8_t kRxMaxChannelID = 16;
inline constexpr bool IsRxChannelID(unsigned id) { return id >= 1 && id <= kRxMaxChannelID; }

// Whether another channel of Channel's owner (of class TChannel, with ID())
// has that ID: the setters and Add keep channel IDs unique within a controller.
template <class TChannel>
bool RxSiblingHasID(const TChannel& Channel, std::uint8_t AID) {
    const TQoObject* owner = Channel.Owner();
    if (owner == nullptr) return false;
    for (std::size_t i = 0; i < owner->ItemCount(); ++i) {
        const auto* sibling = dynamic_cast<const TChannel*>(owner->Item(i));
        if (sibling != nullptr && sibling != &Channel && sibling->ID() == AID) return true;
    }
    return false;
}

// A stored channel ID, as stored (activation refuses a colliding one).
template <class TChannel>
std::uint8_t ReadRxChannelID(TQoStream& Stream, const TChannel&) {
    return Stream.ReadU8();
}

// The text of a refused activation: the channel's objects would report the
// same UIDs as those of an active sibling.
std::string RxUIDCollisionText(unsigned ChannelID, unsigned ActiveID);

// Activation of Channel: refused with an EQoError, before anything opens,
// when an active sibling (of class TChannel, with ID() and Active()) gives
// its objects the same UIDs, that is the same (ID - 1) and 0x0F. A lone
// channel 17 activates.
template <class TChannel>
void RxCheckUIDsFree(const TChannel& Channel) {
    const TQoObject* owner = Channel.Owner();
    if (owner == nullptr) return;
    for (std::size_t i = 0; i < owner->ItemCount(); ++i) {
        const auto* sibling = dynamic_cast<const TChannel*>(owner->Item(i));
        if (sibling != nullptr && sibling != &Channel && sibling->Active() &&
            ZelkChannelBits(sibling->ID()) == ZelkChannelBits(Channel.ID()))
            throw EQoError(RxUIDCollisionText(Channel.ID(), sibling->ID()));
    }
}

// A time-out in ticks or minutes: 0xFFFF means never (forever).
inline constexpr std::uint16_t kRxNever = 0xFFFF;

// A 16-bit time-out read from a stream; 0 fails the load (the setters ignore 0).
inline std::uint16_t ReadRxTimeout(TQoStream& s) {
    const std::uint16_t v = s.ReadU16();
    RxLoadCheck(v != 0);
    return v;
}

// The channel list of the controllers with threads (the shared one and the
// Sedra one), of channels of class TChannel (with ID(), SetActive() and a
// TRxLife FLife). Every operation takes the receiver
// lock, so a controller may be used from any thread and any handler beside
// the host's own thread.
//
// A channel leaves the list one way, whatever the cause (RemoveChannel, a
// load into the controller, a change of kind, the controller's end): out of
// the list first, so no look-up meets it any more; switched off with every
// report it owes, to this controller; then it belongs to nobody and the
// receiver lock keeps it while the hold that removed it lasts, its thread
// runs (the code on its own stack included), a node command uses it or a
// host's reference names it. Whoever ends the last of these frees it.
template <class TChannel>
class TRxChannelList : public TRxTreeRoot {
public:
    explicit TRxChannelList(TQoObject* AOwner) : TRxTreeRoot(AOwner) {}

    // Number of channels modulo 256.
    std::uint8_t ChannelCount() const {
        std::lock_guard guard(RxTreeLock());
        return static_cast<std::uint8_t>(FItems.size());
    }
    TChannel* GetChannelByIndex(std::uint8_t Index) const {
        std::lock_guard guard(RxTreeLock());
        return static_cast<TChannel*>(Item(Index));
    }
    // The first channel in list order with that ID, else null.
    TChannel* GetChannelByID(std::uint8_t AID) const {
        std::lock_guard guard(RxTreeLock());
        for (const auto& item : FItems)
            if (auto* channel = static_cast<TChannel*>(item.get()); channel->ID() == AID) return channel;
        return nullptr;
    }
    bool IsChannelIDAlreadyExists(std::uint8_t AID) const { return GetChannelByID(AID) != nullptr; }

    // Takes the channel out of the list, switches it off when active (its
    // thread joined, its offline reports raised to this controller), then
    // lets the lock free it with its tree. Null, a channel of another
    // controller or one already on its way out: nothing. It is marked as
    // being removed first (never switched on again); nested in a
    // switch-off's reports the switch-off raises what is still owed. From
    // inside one of the channel's own events (on its comm thread) the thread
    // is only stopped; the channel is freed once that code has returned and
    // the thread has ended.
    void RemoveChannel(TChannel* Channel) {
        std::lock_guard guard(RxTreeLock());
        if (Channel == nullptr || Channel->Owner() != this) return;
        LetChannelGo(Channel);
    }
    void RemoveChannelByID(std::uint8_t AID) {
        std::lock_guard guard(RxTreeLock());
        RemoveChannel(GetChannelByID(AID));
    }

    // The receiver lock (RxTreeLock()). A host that walks the list or reads
    // object state while comm threads run holds it for the walk
    // (std::lock_guard on Lock()).
    TRxLock& Lock() const { return RxTreeLock(); }

    // A load replaces the list under the lock, from any thread or handler:
    // the stream is read in full first (one that fails to load leaves the
    // list as it was), then every channel there was leaves the one way (a
    // channel a handler adds meanwhile too), then the loaded ones, all off,
    // take their place. While the controller goes, a load fails.
    void LoadFromStream(TQoStream& Stream) override { ReplaceChannels(Stream); }
    void LoadChildItemsFromStream(TQoStream& Stream) override { ReplaceChannels(Stream); }
    void SaveToStream(TQoStream& Stream) override {
        std::lock_guard guard(RxTreeLock());
        TQoObject::SaveToStream(Stream);
    }
    void SaveChildItemsToStream(TQoStream& Stream) override {
        std::lock_guard guard(RxTreeLock());
        TQoObject::SaveChildItemsToStream(Stream);
    }

protected:
    // Appends a new channel; null (and the channel freed) when its ID is
    // outside 1..16 or already used, or the controller is going.
    TChannel* AppendChannel(std::unique_ptr<TChannel> Channel) {
        std::lock_guard guard(RxTreeLock());
        if (FEnding || !Channel || !IsRxChannelID(Channel->ID()) || IsChannelIDAlreadyExists(Channel->ID()))
            return nullptr;
        TChannel* raw = Channel.get();
        FItems.push_back(std::move(Channel));
        return raw;
    }
    // The controller's end, called by the most derived controller's
    // destructor while its events still exist: adds and loads are refused
    // from now on, every channel leaves the one way (its offline reports
    // raised, to this controller), then what the caller's own hold kept of
    // them is freed and the end waits until no other hold, thread, node
    // command or other work with the lock let go has one (the switch-off
    // stopped their users, and none of these ends needs the lock, so the
    // end returns also when its caller holds it) and none is being freed.
    // Once it has returned, no channel of this controller
    // raises anything, and every one is destroyed but those a host's
    // reference still keeps (the end never waits for those: each goes at
    // its last drop) and the calling comm thread's own (it goes when that
    // thread ends).
    void EndChannels() {
        {
            std::lock_guard guard(RxTreeLock());
            FEnding = true;
            LetAllGo();
        }
        RxTreeLock().FreeKept(this);
    }

private:
    // Out of the list, switched off with its reports, kept (under the lock).
    void LetChannelGo(TChannel* Channel) {
        if (!Channel->FLife.BeginRemoval()) return;
        std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, Channel);
        if (!doomed) return;
        Keep(std::move(doomed), [&] {
            try {
                Channel->SetActive(false);
            } catch (...) {
                // A handler that throws costs only its own report: the
                // channel still leaves.
            }
        });
    }
    // Hands a channel taken out of the list to the lock, after Last (its
    // switch-off) has run: it reports to nobody from then on.
    template <class F>
    void Keep(std::unique_ptr<TQoObject> Doomed, F&& Last) {
        auto* channel = static_cast<TChannel*>(Doomed.get());
        Last();
        channel->FOwner = nullptr;
        // Kept while its hold, its thread or a node command still has it.
        RxTreeLock().FreeAfterRelease(std::move(Doomed), this);
    }
    // Every channel leaves, one handler's additions included.
    void LetAllGo() {
        while (!FItems.empty()) {
            auto* first = static_cast<TChannel*>(FItems.front().get());
            if (first->FLife.Removing()) {
                // On its way out already: it leaves the list all the same.
                Keep(RxTakeOut(FItems, first), [] {});
                continue;
            }
            LetChannelGo(first);
        }
    }
    void ReplaceChannels(TQoStream& Stream) {
        std::lock_guard guard(RxTreeLock());
        if (FEnding) throw EQoError(kQoLoadError);
        std::uint32_t tag = 0;
        std::vector<std::unique_ptr<TQoObject>> loaded = ReadBlockApart(Stream, tag);
        LetAllGo();
        // A handler of the reports may have begun the controller's end.
        if (FEnding) throw EQoError(kQoLoadError);
        FTag = tag;
        FItems = std::move(loaded);
    }

    bool FEnding = false;
};

// ---- UID and status rules --------------------------------------------------

// The UID of a channel family (top byte family | channel bits).
inline constexpr std::uint32_t ZelkChannelUID(std::uint8_t family, std::uint32_t channelID, std::uint16_t objectID,
                                              std::uint8_t subID = 0) {
    return MakeZelkUID(static_cast<std::uint8_t>(family | ZelkChannelBits(channelID)), objectID, subID);
}

inline constexpr std::uint8_t kZelkFamilyTarvo = 0x20;
inline constexpr std::uint8_t kZelkFamilyNesk = 0x30;
inline constexpr std::uint8_t kZelkFamilyTarvoFlex = 0x50;
inline constexpr std::uint8_t kZelkFamilyBolva = 0x60;
inline constexpr std::uint8_t kZelkFamilySedra = 0x70;

// Status "by guard": armed while on guard, else disarmed.
inline constexpr std::uint8_t RxStatusByGuard(bool onGuard) { return onGuard ? kZelkStatusArmed : kZelkStatusDisarmed; }

// Whole minutes between two dates (days since 1899-12-30), either order.
std::int64_t RxMinutesBetween(double a, double b);

// The validity rule of a stored previous status: expired when its status is
// below 2 (offline, or none yet), or when more whole minutes than
// validMinutes lie between its date and now; validMinutes 0xFFFF never
// expires when the family knows "forever".
bool RxStatusExpired(const TQoTarvoPrevObjectStatus& prev, std::uint16_t validMinutes, bool foreverAllowed, double now);

// The alarm-redirection setter, one reading for every family: the flag
// takes the value (stored when it differs), and then the object's status is
// reported on every set, a set to the current value included. Report raises
// OnZelkObjectStatus as far as the family's owners, its connection rule and
// the callback allow.
template <class TFlag, class TReport>
void RxSetRedirectSubObjectAlarms(TFlag& Flag, bool Value, TReport&& Report) {
    if (Flag != Value) Flag = Value;
    Report();
}

// ---- events ----------------------------------------------------------------
// Events are std::function members named On..., sender first; each is raised
// only when assigned, synchronously, under the receiver lock.

using TBSLinkEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel)>;
using TObjectLinkEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account)>;
// Msg is the message as received, one character per byte.
using TRawMsgEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account,
                                        std::uint8_t ReceiveLevel, const std::string& Msg)>;
using TObjectMsgEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::uint8_t ReceiverNum,
                       std::uint8_t LineNum, std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg)>;

// The four Zelk events, on every controller that reports through Zelk.
class TZelkEventSource {
public:
    virtual ~TZelkEventSource() = default;
    TZelkObjectConnectedEvent OnZelkObjectConnected;
    TZelkObjectDisconnectedEvent OnZelkObjectDisconnected;
    TZelkObjectMsgEvent OnZelkObjectMsg;
    TZelkObjectStatusEvent OnZelkObjectStatus;
};

// The link events of the families that hear a base station or receiver and
// keep object connections (Tarvo, TarvoFlex, Nesk).
class TRxLinkEventSource {
public:
    virtual ~TRxLinkEventSource() = default;
    TBSLinkEvent OnBSConnected;
    TBSLinkEvent OnBSDisconnected;
    TBSLinkEvent OnBSResponseTimeout;
    TObjectLinkEvent OnObjectConnected;
    TObjectLinkEvent OnObjectDisconnected;
    TObjectLinkEvent OnObjectResponseTimeout;
    TRawMsgEvent OnRawMsg;
};

// ---- controller ------------------------------------------------------------

class TQoRxController : public TRxChannelList<TQoRxChannel> {
public:
    explicit TQoRxController(TQoObject* AOwner) : TRxChannelList(AOwner) {}
    ~TQoRxController() override;

    bool CanHoldChild(const TQoObject& Child) const override { return HoldsChannel(Child); }

protected:
    // Whether a channel of that class belongs to this family.
    virtual bool HoldsChannel(const TQoObject& Child) const = 0;
};

// ---- channel ---------------------------------------------------------------

class TQoRxChannel : public TQoObject {
public:
    TQoRxChannel(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    // Load construction: the fields come from the stream.
    explicit TQoRxChannel(TQoObject* AOwner) : TQoObject(AOwner) {}

    bool Active() const { return FLife.Active(); }
    // On: opens the link and starts the comm thread. Off: the link closes,
    // every connected object is taken offline with its reports and a heard
    // base station is lost. The rules of TRxLife hold: a switch-on inside a
    // switch-off's reports or during a removal does nothing, and a switch-off
    // nested in another's reports raises what is still owed.
    virtual void SetActive(bool Value) = 0;

    std::uint8_t ID() const { return FID; }
    // Taken only while inactive, within 1..16 and not a sibling's ID.
    void SetID(std::uint8_t Value);
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    // Minutes a stored previous status stays valid (default 30); 0 ignored.
    std::uint16_t ObjectStatusValidTimeout() const { return FObjectStatusValidTimeout; }
    void SetObjectStatusValidTimeout(std::uint16_t Value);

    // The family's validity rule applied to a stored previous status, now.
    bool IsStatusExpired(const TQoTarvoPrevObjectStatus& Prev) const;

    TRxLock& Lock() const { return FLock; }

    // The owning controller, or null (also once the channel was removed).
    TQoRxController* Controller() const { return dynamic_cast<TQoRxController*>(FOwner); }
    TZelkEventSource* ZelkEvents() const { return dynamic_cast<TZelkEventSource*>(FOwner); }
    TRxLinkEventSource* LinkEvents() const { return dynamic_cast<TRxLinkEventSource*>(FOwner); }

    // Objects.
    std::uint16_t ObjectCount() const { return static_cast<std::uint16_t>(FItems.size()); }
    TQoRxObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoRxObject* GetObjectByID(std::uint16_t AID) const;
    bool IsObjectIDAlreadyExists(std::uint16_t AID) const { return GetObjectByID(AID) != nullptr; }
    // A connected object is first taken through the disconnected transition
    // (its events included); then it leaves the list, and is freed once the
    // lock's outermost holder lets go (at once from outside any event).
    // RemoveObject removes that very object; nothing when it was removed (a
    // handler removed it before the call had the lock); a live object of
    // another channel names its ID here.
    void RemoveObjectByID(std::uint16_t AID);
    void RemoveObject(TQoRxObject* Object);

    bool CanHoldChild(const TQoObject& Child) const override { return HoldsObject(Child); }

protected:
    friend class TQoRxController;
    friend class TRxChannelList<TQoRxChannel>;

    virtual bool HoldsObject(const TQoObject& Child) const = 0;
    // Whether ObjectStatusValidTimeout 0xFFFF means forever (not in Nesk).
    virtual bool HasForeverValidity() const { return true; }

    // Appends a new object under the lock; null (and freed) when its ID is used.
    TQoRxObject* AppendObject(std::unique_ptr<TQoRxObject> Object);
    template <class T>
    T* AddObjectOf(std::uint16_t AID, const std::u16string& ADescription) {
        std::lock_guard guard(FLock);
        if (IsObjectIDAlreadyExists(AID)) return nullptr;
        return static_cast<T*>(AppendObject(std::make_unique<T>(this, AID, ADescription)));
    }

    // Whether another channel of the same owner has that ID.
    bool SiblingHasID(std::uint8_t AID) const;
    // Stream: the channel ID as stored.
    std::uint8_t ReadChannelID(TQoStream& Stream) const;

    // A new session (under the lock).
    void NewSession() { FLife.NewSession(); }
    // Takes every connected object offline, in list order, each through
    // Transition (DoObjectDisconnected or DoObjectResponseTimeout) as long as
    // the object is still the channel's when its turn comes; a handler may
    // edit the list meanwhile. Under the lock.
    // LastFirst walks the list from its end.
    void TakeAllOffline(void (TQoRxChannel::*Transition)(std::uint16_t), bool LastFirst = false);
    // Detaches a removed object and hands it to the lock to free.
    void LetGo(TQoRxObject* Object);
    // The removal of one of its objects (null: nothing), under the lock.
    void TakeOut(TQoRxObject* Object);
    // Offline without reports, as a fresh link finds every object.
    void ResetOffline(TQoRxObject& Object);

    TRxLife FLife;
    std::uint8_t FID = 0;
    std::u16string FDescription;
    std::uint16_t FObjectStatusValidTimeout = 30;
    TRxLock& FLock{RxTreeLock()};
    // The comm thread of a family that reads a line (gone before the lock).
    TRxCommThreadSlot FComm{&FLock, this};

private:
    // The object transitions are the family's own: the parser, the comm
    // thread, the activity timer, UpdateObjectState, a removal and a
    // switch-off run them, each after its own test of the object's link
    // state, so that every online report is answered by one offline report.
    // No host calls them.
    friend class TQoTarvoChannelBase;
    friend class TQoNeskChannel;
    friend class TRxTurn;
    friend class TRxTestAccess;

    // Changes at every activation and deactivation: work that began in one
    // session does not go on in the next (TRxTurn).
    std::uint32_t Session() const { return FLife.Session(); }
    // The comm thread (if any) has ended: nothing uses the channel any more
    // (the receiver lock counts that use itself).
    bool CanGo() const { return !FComm.Running(); }

    // Transitions shared by the status-keeping families. Each finds the
    // first object with that account and does nothing without an owner or
    // such an object. The connected one is run by the caller, which has set
    // Connected; the other two set Connected false themselves, before their
    // events, so the object is reported offline once.
    void DoObjectConnected(std::uint16_t AID);
    void DoObjectDisconnected(std::uint16_t AID);
    void DoObjectResponseTimeout(std::uint16_t AID);

    // Offline: not connected, status 1, guard off, masks cleared; sub-objects
    // the same.
    void ObjectOffline(TQoRxObject& Object);
};

// One piece of a channel's work that raises events (a message, an expiry, a
// tick, a transition), taken under the receiver lock. A handler may switch
// the channel off (or on again), remove it, or remove objects; after each
// event the work asks whether it may go on:
// - On(): the channel is in the session the work began in and still its
//   controller's;
// - On(object): that too, and the object is still the channel's;
// - Holds(object) / Holds(object, sub): only that the object (and the
//   sub-object) are still there: the offline reports a switch-off owes go
//   on whatever happens to the channel.
class TRxTurn {
public:
    explicit TRxTurn(const TQoRxChannel& Channel) : FChannel(Channel), FSession(Channel.Session()) {}
    bool On() const { return FChannel.Session() == FSession && FChannel.Owner() != nullptr; }
    bool On(const TQoRxObject* Object) const { return On() && Holds(Object); }
    bool Holds(const TQoRxObject* Object) const;
    bool Holds(const TQoRxObject* Object, const TQoRxSubObject* Sub) const;

private:
    const TQoRxChannel& FChannel;
    std::uint32_t FSession;
};

// ---- object ----------------------------------------------------------------

class TQoRxObject : public TQoObject {
public:
    // Create: Status 1, PrevStatus (1, false, now), PrevZelkStatusExt (zero, now).
    TQoRxObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription);
    // Load construction: offline, status 1; the rest comes from the stream.
    explicit TQoRxObject(TQoObject* AOwner) : TQoObject(AOwner) {}

    std::uint16_t ID() const { return FID; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    bool Connected() const { return FConnected; }
    std::uint8_t ReceiveLevel() const { return FReceiveLevel; }
    bool IsOnGuard() const { return FIsOnGuard; }
    // The status byte (a zoned object computes it from its sub-objects).
    virtual std::uint8_t Status() const { return FStatus; }
    // The extended status as reported (a zoned object filters the masks).
    virtual TZelkStatusExt ZelkStatusExt() const { return FZelkStatusExt; }
    // 0 without an owner channel.
    virtual std::uint32_t UID() const;

    const TQoTarvoPrevObjectStatus& PrevStatus() const { return FPrevStatus; }
    const TZelkPrevStatusExt& PrevZelkStatusExt() const { return FPrevZelkStatusExt; }
    const TQoTarvoEventMsg& LastMsg() const { return FLastMsg; }

    TQoRxChannel* Channel() const { return dynamic_cast<TQoRxChannel*>(FOwner); }
    TZelkEventSource* ZelkEvents() const;

    // The family's top-byte code.
    virtual std::uint8_t UIDFamily() const = 0;
    // Sub-objects, in list order (none unless the family's objects hold them).
    virtual std::size_t SubObjectTotal() const { return 0; }
    virtual TQoRxSubObject* SubObjectAt(std::size_t) const { return nullptr; }
    virtual bool ExtMode() const { return false; }
    // The sub-objects as they are now: a walk that raises events goes over
    // this list and skips those a handler removed (TRxTurn::Holds).
    std::vector<TQoRxSubObject*> SubObjects() const;

protected:
    // ---- state the family's link code keeps; hosts read the properties ----
    // Written only by the family's own classes: no host can put an object
    // into a state that no message produced.
    friend class TQoRxChannel;
    friend class TQoRxSubObject;
    friend class TQoTarvoChannelBase;
    friend class TQoTarvoChannel;
    friend class TQoTarvoFlexChannel;
    friend class TQoNeskChannel;
    friend class TRxTestAccess;

    // Out of its owner's list: it belongs to nothing any more.
    void Detach() { FOwner = nullptr; }
    // Status := v with its previous copy dated now; guard unchanged.
    void SetStatusKept(std::uint8_t Value, double Now);
    // Guard flag := v with its previous copy.
    void SetGuardKept(bool Value);
    // PrevZelkStatusExt := the current masks, dated now.
    void KeepMasks(double Now);

    bool FConnected = false;
    // Its connection began but a handler cut it short before its Zelk
    // connected report: the Zelk offline reports then have nothing to answer
    // (the link ones still answer the link's connected report).
    bool FZelkPending = false;
    std::uint8_t FReceiveLevel = 0;
    std::uint8_t FStatus = kZelkStatusOffline;
    bool FIsOnGuard = false;
    TQoTarvoPrevObjectStatus FPrevStatus{};
    TZelkStatusExt FZelkStatusExt{};
    TZelkPrevStatusExt FPrevZelkStatusExt{};
    TQoTarvoEventMsg FLastMsg{};

    std::uint16_t FID = 0;
    std::u16string FDescription;
};

// An object that holds sub-objects, with ext mode and alarm redirection
// (Tarvo and Nesk).
class TQoRxZonedObject : public TQoRxObject {
public:
    using TQoRxObject::TQoRxObject;

    bool ExtMode() const override { return FIsExtMode; }
    // Only with an owner channel that has an owner, and a changed value.
    void SetExtMode(bool Value);
    bool RedirectSubObjectAlarms() const { return FIsRedirectSubObjectAlarms; }
    void SetRedirectSubObjectAlarms(bool Value);

    // Alarm when redirected and a sub-object is in alarm.
    std::uint8_t Status() const override;
    TZelkStatusExt ZelkStatusExt() const override;

    std::uint8_t SubObjectCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    std::size_t SubObjectTotal() const override { return FItems.size(); }
    TQoRxSubObject* SubObjectAt(std::size_t Index) const override;
    TQoRxSubObject* GetSubObjectByIndex(std::uint8_t Index) const { return SubObjectAt(Index); }
    TQoRxSubObject* GetSubObjectByID(std::uint8_t AID) const;
    bool IsSubObjectIDAlreadyExists(std::uint8_t AID) const { return GetSubObjectByID(AID) != nullptr; }
    // The sub-object leaves the list at once; it is freed once the channel's
    // lock is let go by its outermost holder. RemoveSubObject removes that
    // very sub-object; nothing when it was removed; a live one of another
    // object names its ID here.
    void RemoveSubObjectByID(std::uint8_t AID);
    void RemoveSubObject(TQoRxSubObject* SubObject);

    bool CanHoldChild(const TQoObject& Child) const override { return HoldsSubObject(Child); }

protected:
    virtual bool HoldsSubObject(const TQoObject& Child) const = 0;
    // Creates, appends and announces a sub-object; null when the ID is used.
    TQoRxSubObject* AppendSubObject(std::unique_ptr<TQoRxSubObject> SubObject);
    // The removal of one of its sub-objects (null: nothing), under the lock.
    void TakeOut(TQoRxSubObject* SubObject);
    template <class T>
    T* AddSubObjectOf(std::uint8_t AID, const std::u16string& ADescription) {
        std::lock_guard guard(RxTreeLock());
        if (IsSubObjectIDAlreadyExists(AID)) return nullptr;
        return static_cast<T*>(AppendSubObject(std::make_unique<T>(this, AID, ADescription)));
    }

    bool FIsExtMode = false;
    bool FIsRedirectSubObjectAlarms = false;
};

// ---- sub-object ------------------------------------------------------------

class TQoRxSubObject : public TQoObject {
public:
    // Status 3 when the owner is a connected object, else 1; PrevStatus the
    // same, guard off, dated now.
    TQoRxSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    // Load construction: the status the same way; the rest from the stream.
    explicit TQoRxSubObject(TQoObject* AOwner);

    std::uint8_t ID() const { return FID; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    const TQoObjectLoopMask& LoopMask() const { return FLoopMask; }
    void SetLoopMask(const TQoObjectLoopMask& Value) { FLoopMask = Value; }
    bool IsOnGuard() const { return FIsOnGuard; }
    std::uint8_t Status() const { return FStatus; }
    const TQoTarvoPrevObjectStatus& PrevStatus() const { return FPrevStatus; }
    // 0 without an owner object or without that object's channel.
    std::uint32_t UID() const;
    TZelkStatusExt ZelkStatusExt() const;

    TQoRxObject* Object() const { return dynamic_cast<TQoRxObject*>(FOwner); }

    // Stream: ID byte, Description, LoopMask 8 bytes, PrevStatus 13 bytes.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

protected:
    // State the family's link code keeps (hosts read the properties).
    friend class TQoRxChannel;
    friend class TQoRxZonedObject;
    friend class TQoTarvoChannelBase;
    friend class TQoTarvoChannel;
    friend class TQoTarvoFlexChannel;
    friend class TQoNeskChannel;
    friend class TRxTestAccess;

    void SetStatusKept(std::uint8_t Value, double Now);
    void Detach() { FOwner = nullptr; }
    // Status and guard := (v, g) with the previous copy dated now.
    void SetStateKept(std::uint8_t Value, bool Guard, double Now);

    bool FIsOnGuard = false;
    std::uint8_t FStatus = kZelkStatusOffline;
    TQoTarvoPrevObjectStatus FPrevStatus{};
    // As the object's mark, for the sub-object's own connected report.
    bool FZelkPending = false;
    // Its removal has raised (or is raising) its own offline report: the
    // object's offline walks and a nested removal leave it out.
    bool FLeaving = false;

    std::uint8_t FID = 0;
    std::u16string FDescription;
    TQoObjectLoopMask FLoopMask{};
};

// Whether Child is a T (or derived from one).
template <class T>
bool RxIsA(const TQoObject& Child) {
    return dynamic_cast<const T*>(&Child) != nullptr;
}
