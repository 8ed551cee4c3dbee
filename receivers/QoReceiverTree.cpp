#include "receivers/QoReceiverTree.h"

#include <cmath>
#include <string>
#include <utility>

#include "platform/Clock.h"

// ---- rules -----------------------------------------------------------------

std::int64_t RxMinutesBetween(double a, double b) {
    // A small allowance keeps a date exactly n minutes back at n, whatever
    // the rounding of the day fractions.
    return static_cast<std::int64_t>(std::floor(std::fabs(a - b) * 1440.0 + 1e-6));
}

bool RxStatusExpired(const TQoTarvoPrevObjectStatus& prev, std::uint16_t validMinutes, bool foreverAllowed,
                     double now) {
    if (prev.Status < kZelkStatusArmed) return true;
    if (foreverAllowed && validMinutes == kRxNever) return false;
    return RxMinutesBetween(now, prev.StatusDate) > validMinutes;
}

std::string RxUIDCollisionText(unsigned ChannelID, unsigned ActiveID) {
    return "Channel " + std::to_string(ChannelID) +
           " cannot be activated: its objects would have the same UIDs as "
           "those of active channel " +
           std::to_string(ActiveID);
}

// ---- comm thread -----------------------------------------------------------

namespace {

// A channel's class name without "TQo" and "Channel": "Sedra", "TarvoNet".
std::string ChannelKind(const TQoObject& Channel) {
    std::string kind = Channel.ClassName();
    if (kind.rfind("TQo", 0) == 0) kind.erase(0, 3);
    if (const auto at = kind.rfind("Channel"); at != std::string::npos && at + 7 == kind.size()) kind.erase(at);
    return kind;
}

}  // namespace

bool TRxCommThreadSlot::Start(std::unique_ptr<TRxCommThread> Thread) {
    if (!Thread || !Thread->StopToken().Valid()) return false;
    std::lock_guard guard(FLock);
    if (FThread) return false;
    // A use of the channel from now until the thread's loop has ended.
    if (FWake != nullptr && FChannel != nullptr) {
        Thread->FKeeper = FWake;
        Thread->FChannel = FChannel;
        FWake->BeginUse(FChannel);
    }
    // Named after its channel's kind ("rx Sedra", "rx TarvoNet"), so a
    // thread left over shows whose it was.
    if (FChannel != nullptr) Thread->SetName("rx " + ChannelKind(*FChannel));
    try {
        Thread->Start();
    } catch (...) {
        if (Thread->FKeeper != nullptr) Thread->FKeeper->EndUse(FChannel);
        return false;
    }
    FThread = std::move(Thread);
    return true;
}

bool TRxCommThreadSlot::Stop() {
    std::unique_ptr<TRxCommThread> thread;
    {
        std::lock_guard guard(FLock);
        if (!FThread) return true;
        FThread->Stop();
        // A thread waiting for the channel's lock gives up at once: the
        // caller may hold it.
        if (FWake != nullptr) FWake->WakeWaiters();
        if (FThread->IsCurrentThread()) return false;
        thread = std::move(FThread);
    }
    // Joined without the slot's lock: a handler on the thread may ask it.
    thread->WaitFor();
    return true;
}

bool TRxCommThreadSlot::Kept() const {
    std::lock_guard guard(FLock);
    return FThread != nullptr;
}

bool TRxCommThreadSlot::Running() const {
    std::lock_guard guard(FLock);
    return FThread && !FThread->Ended();
}

bool TRxCommThreadSlot::OnThread() const {
    std::lock_guard guard(FLock);
    return FThread && FThread->IsCurrentThread();
}

// ---- controller ------------------------------------------------------------

TQoRxController::~TQoRxController() { EndChannels(); }

// ---- channel ---------------------------------------------------------------

TQoRxChannel::TQoRxChannel(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(std::move(ADescription)) {}

bool TQoRxChannel::SiblingHasID(std::uint8_t AID) const { return RxSiblingHasID(*this, AID); }

void TQoRxChannel::SetID(std::uint8_t Value) {
    std::lock_guard guard(FLock);
    if (Active() || !IsRxChannelID(Value) || SiblingHasID(Value)) return;
    FID = Value;
}

void TQoRxChannel::SetObjectStatusValidTimeout(std::uint16_t Value) {
    if (Value != 0) FObjectStatusValidTimeout = Value;
}

std::uint8_t TQoRxChannel::ReadChannelID(TQoStream& Stream) const { return ReadRxChannelID(Stream, *this); }

bool TQoRxChannel::IsStatusExpired(const TQoTarvoPrevObjectStatus& Prev) const {
    return RxStatusExpired(Prev, FObjectStatusValidTimeout, HasForeverValidity(), qor::platform::Now());
}

TQoRxObject* TQoRxChannel::GetObjectByIndex(std::uint16_t Index) const {
    return static_cast<TQoRxObject*>(Item(Index));
}

TQoRxObject* TQoRxChannel::GetObjectByID(std::uint16_t AID) const {
    for (const auto& item : FItems) {
        auto* object = static_cast<TQoRxObject*>(item.get());
        if (object->ID() == AID) return object;
    }
    return nullptr;
}

TQoRxObject* TQoRxChannel::AppendObject(std::unique_ptr<TQoRxObject> Object) {
    std::lock_guard guard(FLock);
    if (!Object || IsObjectIDAlreadyExists(Object->ID())) return nullptr;
    TQoRxObject* raw = Object.get();
    FItems.push_back(std::move(Object));
    return raw;
}

void TQoRxChannel::RemoveObjectByID(std::uint16_t AID) {
    std::lock_guard guard(FLock);
    TakeOut(GetObjectByID(AID));
}

void TQoRxChannel::RemoveObject(TQoRxObject* Object) {
    // Nothing of Object is read before the lock: a handler on another thread
    // may remove it until then, and another object may take its ID.
    std::lock_guard guard(FLock);
    if (Object == nullptr) return;
    // Another owner's live object names its ID here; one removed meanwhile
    // names nothing.
    if (Object->Owner() == this) TakeOut(Object);
    else if (RxInLiveTree(Object)) TakeOut(GetObjectByID(Object->ID()));
}

void TQoRxChannel::TakeOut(TQoRxObject* Object) {
    if (Object == nullptr) return;
    if (Object->Connected()) DoObjectDisconnected(Object->ID());
    // A handler may have removed it already.
    if (Object->Owner() == this) LetGo(Object);
}

void TQoRxChannel::LetGo(TQoRxObject* Object) {
    std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, Object);
    if (!doomed) return;
    Object->Detach();
    // Code up the stack of the lock's holder may still look at it.
    FLock.FreeAfterRelease(std::move(doomed));
}

void TQoRxChannel::TakeAllOffline(void (TQoRxChannel::*Transition)(std::uint16_t), bool LastFirst) {
    std::lock_guard guard(FLock);
    const TRxTurn turn(*this);
    // Only objects the channel still holds; whether it is on plays no part.
    // A handler may add, remove or (calling the parse itself) connect
    // objects: every pass takes the ones connected at its start.
    for (;;) {
        std::vector<TQoRxObject*> connected;
        for (const auto& item : FItems)
            if (auto* object = static_cast<TQoRxObject*>(item.get()); object->FConnected) connected.push_back(object);
        if (connected.empty()) return;
        if (LastFirst) std::reverse(connected.begin(), connected.end());
        for (TQoRxObject* object : connected) {
            if (!turn.Holds(object) || !object->FConnected) continue;
            object->FConnected = false;
            try {
                (this->*Transition)(object->ID());
            } catch (...) {
                // A handler that throws costs only this object's reports: the
                // others are still owed theirs.
            }
        }
    }
}

void TQoRxChannel::ObjectOffline(TQoRxObject& Object) {
    Object.FConnected = false;
    Object.FStatus = kZelkStatusOffline;
    Object.FIsOnGuard = false;
    Object.FZelkStatusExt = TZelkStatusExt{};
    for (std::size_t i = 0; i < Object.SubObjectTotal(); ++i) {
        TQoRxSubObject* sub = Object.SubObjectAt(i);
        sub->FStatus = kZelkStatusOffline;
        sub->FIsOnGuard = false;
    }
}

void TQoRxChannel::ResetOffline(TQoRxObject& Object) {
    ObjectOffline(Object);
    Object.FZelkPending = false;
    for (std::size_t i = 0; i < Object.SubObjectTotal(); ++i) Object.SubObjectAt(i)->FZelkPending = false;
}

void TQoRxChannel::DoObjectConnected(std::uint16_t AID) {
    std::lock_guard guard(FLock);
    TQoRxObject* object = FOwner != nullptr ? GetObjectByID(AID) : nullptr;
    if (object == nullptr) return;
    const double now = qor::platform::Now();
    if (IsStatusExpired(object->FPrevStatus)) {
        object->FStatus = kZelkStatusDisarmed;
        object->FIsOnGuard = false;
        object->FPrevStatus = {kZelkStatusDisarmed, TarvoBool(false), now};
        object->FZelkStatusExt = TZelkStatusExt{};
        object->FPrevZelkStatusExt = {TZelkStatusExt{}, now};
        for (std::size_t i = 0; i < object->SubObjectTotal(); ++i)
            object->SubObjectAt(i)->SetStateKept(kZelkStatusDisarmed, false, now);
    } else {
        object->FStatus = object->FPrevStatus.Status;
        object->FIsOnGuard = object->FPrevStatus.IsOnGuard != 0;
        object->FPrevStatus.StatusDate = now;
        object->FZelkStatusExt = object->FPrevZelkStatusExt.Status;
        object->FPrevZelkStatusExt.StatusDate = now;
        for (std::size_t i = 0; i < object->SubObjectTotal(); ++i) {
            TQoRxSubObject* sub = object->SubObjectAt(i);
            if (IsStatusExpired(sub->FPrevStatus)) {
                sub->SetStateKept(kZelkStatusDisarmed, false, now);
            } else {
                sub->FStatus = sub->FPrevStatus.Status;
                sub->FIsOnGuard = sub->FPrevStatus.IsOnGuard != 0;
                sub->FPrevStatus.StatusDate = now;
            }
        }
    }
    // A handler may switch the channel off, remove it or the object: the
    // rest of the reports is then dropped (the switch-off took the object
    // offline with its own reports). Until its Zelk connected report is
    // reached the object (and, in ext mode, each sub-object) is pending: a
    // Zelk offline report would answer nothing.
    const TRxTurn turn(*this);
    const bool ext = object->ExtMode();
    object->FZelkPending = true;
    for (std::size_t i = 0; i < object->SubObjectTotal(); ++i) object->SubObjectAt(i)->FZelkPending = ext;
    if (TRxLinkEventSource* link = LinkEvents(); link != nullptr && link->OnObjectConnected) {
        link->OnObjectConnected(this, FID, AID);
        if (!turn.On(object)) return;
    }
    TZelkEventSource* zelk = ZelkEvents();
    const bool report = zelk != nullptr && zelk->OnZelkObjectConnected;
    object->FZelkPending = false;
    if (report) {
        zelk->OnZelkObjectConnected(this, object->UID(), object->Status(), object->ZelkStatusExt(),
                                    object->IsOnGuard());
        if (!turn.On(object)) return;
    }
    for (TQoRxSubObject* sub : object->SubObjects()) {
        if (!turn.On(object)) return;
        if (!turn.Holds(object, sub) || !std::exchange(sub->FZelkPending, false)) continue;
        if (report)
            zelk->OnZelkObjectConnected(this, sub->UID(), sub->Status(), sub->ZelkStatusExt(), sub->IsOnGuard());
    }
}

namespace {

// What the offline reports of an object name, taken before the first of
// them: a handler may remove the object or a sub-object meanwhile, and each
// is still owed its report (the lock keeps what it removes until the end).
struct TOfflineReport {
    std::uint32_t UID = 0;
    bool Zelk = false;  // its Zelk connected report was reached
    std::vector<std::pair<TQoRxSubObject*, std::uint32_t>> Subs;
};

}  // namespace

void TQoRxChannel::DoObjectDisconnected(std::uint16_t AID) {
    std::lock_guard guard(FLock);
    TQoRxObject* object = FOwner != nullptr ? GetObjectByID(AID) : nullptr;
    if (object == nullptr) return;
    ObjectOffline(*object);
    // The offline reports go on whatever a handler does meanwhile, to the
    // channel or to the object: each answers a connected report. The Zelk
    // ones skip what a handler kept from being reported online.
    TOfflineReport report{object->UID(), !std::exchange(object->FZelkPending, false), {}};
    const bool ext = object->ExtMode();
    for (TQoRxSubObject* sub : object->SubObjects())
        if (!std::exchange(sub->FZelkPending, false) && ext && !sub->FLeaving)
            report.Subs.emplace_back(sub, sub->UID());
    // The controller's events as they are now: a handler that removes the
    // channel does not cancel what is owed.
    TRxLinkEventSource* link = LinkEvents();
    TZelkEventSource* zelk = ZelkEvents();
    if (link != nullptr && link->OnObjectDisconnected) link->OnObjectDisconnected(this, FID, AID);
    if (zelk == nullptr || !zelk->OnZelkObjectDisconnected) return;
    if (report.Zelk) zelk->OnZelkObjectDisconnected(this, report.UID);
    for (const auto& [sub, uid] : report.Subs) zelk->OnZelkObjectDisconnected(this, uid);
}

void TQoRxChannel::DoObjectResponseTimeout(std::uint16_t AID) {
    std::lock_guard guard(FLock);
    TQoRxObject* object = FOwner != nullptr ? GetObjectByID(AID) : nullptr;
    if (object == nullptr) return;
    ObjectOffline(*object);
    TOfflineReport report{object->UID(), !std::exchange(object->FZelkPending, false), {}};
    const bool ext = object->ExtMode();
    for (TQoRxSubObject* sub : object->SubObjects())
        if (!std::exchange(sub->FZelkPending, false) && ext && !sub->FLeaving)
            report.Subs.emplace_back(sub, sub->UID());
    TRxLinkEventSource* link = LinkEvents();
    TZelkEventSource* zelk = ZelkEvents();
    if (link != nullptr && link->OnObjectResponseTimeout) link->OnObjectResponseTimeout(this, FID, AID);
    if (zelk == nullptr || !zelk->OnZelkObjectMsg) return;
    TZelkEventMsg msg;
    msg.Code = 253;
    // A removed object or sub-object is still there until the lock is let go.
    if (report.Zelk) {
        msg.UID = report.UID;
        zelk->OnZelkObjectMsg(this, msg.UID, msg, object->Status(), object->ZelkStatusExt(), object->IsOnGuard());
    }
    for (const auto& [sub, uid] : report.Subs) {
        msg.UID = uid;
        zelk->OnZelkObjectMsg(this, msg.UID, msg, sub->Status(), sub->ZelkStatusExt(), sub->IsOnGuard());
    }
}

// ---- turn ------------------------------------------------------------------

bool TRxTurn::Holds(const TQoRxObject* Object) const { return Object != nullptr && Object->Owner() == &FChannel; }

bool TRxTurn::Holds(const TQoRxObject* Object, const TQoRxSubObject* Sub) const {
    return Holds(Object) && Sub != nullptr && Sub->Owner() == Object;
}

// ---- object ----------------------------------------------------------------

TQoRxObject::TQoRxObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(std::move(ADescription)) {
    const double now = qor::platform::Now();
    FPrevStatus = {kZelkStatusOffline, TarvoBool(false), now};
    FPrevZelkStatusExt = {TZelkStatusExt{}, now};
}

std::uint32_t TQoRxObject::UID() const {
    const TQoRxChannel* channel = Channel();
    return channel != nullptr ? ZelkChannelUID(UIDFamily(), channel->ID(), FID) : 0;
}

std::vector<TQoRxSubObject*> TQoRxObject::SubObjects() const {
    std::vector<TQoRxSubObject*> subs;
    subs.reserve(SubObjectTotal());
    for (std::size_t i = 0; i < SubObjectTotal(); ++i) subs.push_back(SubObjectAt(i));
    return subs;
}

TZelkEventSource* TQoRxObject::ZelkEvents() const {
    const TQoRxChannel* channel = Channel();
    return channel != nullptr ? channel->ZelkEvents() : nullptr;
}

void TQoRxObject::SetStatusKept(std::uint8_t Value, double Now) {
    FStatus = Value;
    FPrevStatus.Status = Value;
    FPrevStatus.StatusDate = Now;
}

void TQoRxObject::SetGuardKept(bool Value) {
    FIsOnGuard = Value;
    FPrevStatus.IsOnGuard = TarvoBool(Value);
}

void TQoRxObject::KeepMasks(double Now) {
    FPrevZelkStatusExt.Status = FZelkStatusExt;
    FPrevZelkStatusExt.StatusDate = Now;
}

// ---- zoned object ----------------------------------------------------------

TQoRxSubObject* TQoRxZonedObject::SubObjectAt(std::size_t Index) const {
    return static_cast<TQoRxSubObject*>(Item(Index));
}

TQoRxSubObject* TQoRxZonedObject::GetSubObjectByID(std::uint8_t AID) const {
    for (const auto& item : FItems) {
        auto* sub = static_cast<TQoRxSubObject*>(item.get());
        if (sub->ID() == AID) return sub;
    }
    return nullptr;
}

std::uint8_t TQoRxZonedObject::Status() const {
    if (!FIsExtMode || !FIsRedirectSubObjectAlarms || FItems.empty()) return FStatus;
    if (FStatus == kZelkStatusAlarm) return kZelkStatusAlarm;
    for (const auto& item : FItems)
        if (static_cast<const TQoRxSubObject*>(item.get())->Status() == kZelkStatusAlarm) return kZelkStatusAlarm;
    return FStatus;
}

TZelkStatusExt TQoRxZonedObject::ZelkStatusExt() const {
    TZelkStatusExt ext{};
    if (!FConnected) return ext;
    ext.DevStatus = FZelkStatusExt.DevStatus;
    if (!FIsExtMode) {
        ext.ZoneOnGuardMask = FZelkStatusExt.ZoneOnGuardMask;
        ext.LoopAlarmMask = FZelkStatusExt.LoopAlarmMask;
        ext.LoopFailureMask = FZelkStatusExt.LoopFailureMask;
    } else if (FIsRedirectSubObjectAlarms) {
        ext.LoopAlarmMask = FZelkStatusExt.LoopAlarmMask;
    }
    return ext;
}

void TQoRxZonedObject::SetExtMode(bool Value) {
    // The owners are read under the lock: a handler on another thread may
    // remove this object or its channel until the lock is had.
    std::lock_guard guard(RxTreeLock());
    TQoRxChannel* channel = Channel();
    if (channel == nullptr || channel->Owner() == nullptr) return;
    if (Value == FIsExtMode) return;
    FIsExtMode = Value;
    if (FItems.empty()) return;
    const double now = qor::platform::Now();
    for (const auto& item : FItems) {
        auto* sub = static_cast<TQoRxSubObject*>(item.get());
        if (Value && FConnected) {
            if (channel->IsStatusExpired(sub->FPrevStatus)) {
                sub->SetStateKept(kZelkStatusDisarmed, false, now);
            } else {
                sub->FStatus = sub->FPrevStatus.Status;
                sub->FIsOnGuard = sub->FPrevStatus.IsOnGuard != 0;
                sub->FPrevStatus.StatusDate = now;
            }
        } else {
            sub->FStatus = kZelkStatusOffline;
            sub->FIsOnGuard = false;
        }
    }
    if (!FConnected || !channel->Active()) return;
    TZelkEventSource* zelk = channel->ZelkEvents();
    if (zelk == nullptr) return;
    // A handler may switch the channel off or remove this object or a
    // sub-object: the reports end with the object's place in the channel.
    const TRxTurn turn(*channel);
    for (TQoRxSubObject* sub : SubObjects()) {
        if (!turn.On(this)) return;
        if (!turn.Holds(this, sub) || sub->FLeaving) continue;
        if (Value) {
            if (zelk->OnZelkObjectConnected)
                zelk->OnZelkObjectConnected(this, sub->UID(), sub->Status(), sub->ZelkStatusExt(), sub->IsOnGuard());
        } else if (zelk->OnZelkObjectDisconnected) {
            zelk->OnZelkObjectDisconnected(this, sub->UID());
        }
    }
    if (turn.On(this) && FIsRedirectSubObjectAlarms && zelk->OnZelkObjectStatus)
        zelk->OnZelkObjectStatus(this, UID(), Status(), ZelkStatusExt(), IsOnGuard());
}

void TQoRxZonedObject::SetRedirectSubObjectAlarms(bool Value) {
    std::lock_guard guard(RxTreeLock());
    // Asked under the lock: removed meanwhile, the object reports to nobody.
    TQoRxChannel* channel = Channel();
    RxSetRedirectSubObjectAlarms(FIsRedirectSubObjectAlarms, Value, [&] {
        TZelkEventSource* zelk = channel != nullptr ? channel->ZelkEvents() : nullptr;
        if (zelk != nullptr && zelk->OnZelkObjectStatus)
            zelk->OnZelkObjectStatus(this, UID(), Status(), ZelkStatusExt(), IsOnGuard());
    });
}

TQoRxSubObject* TQoRxZonedObject::AppendSubObject(std::unique_ptr<TQoRxSubObject> SubObject) {
    std::lock_guard guard(RxTreeLock());
    TQoRxChannel* channel = Channel();
    if (!SubObject || IsSubObjectIDAlreadyExists(SubObject->ID())) return nullptr;
    TQoRxSubObject* sub = SubObject.get();
    FItems.push_back(std::move(SubObject));
    if (FConnected && FIsExtMode && channel != nullptr) {
        TZelkEventSource* zelk = channel->ZelkEvents();
        if (zelk != nullptr && zelk->OnZelkObjectConnected)
            zelk->OnZelkObjectConnected(this, sub->UID(), sub->Status(), sub->ZelkStatusExt(), sub->IsOnGuard());
    }
    return sub;
}

void TQoRxZonedObject::RemoveSubObjectByID(std::uint8_t AID) {
    std::lock_guard guard(RxTreeLock());
    TakeOut(GetSubObjectByID(AID));
}

void TQoRxZonedObject::RemoveSubObject(TQoRxSubObject* SubObject) {
    // Nothing of SubObject is read before the lock: a handler on another
    // thread may remove it until then, and another sub-object take its ID.
    std::lock_guard guard(RxTreeLock());
    if (SubObject == nullptr) return;
    // Another owner's live sub-object names its ID here; one removed
    // meanwhile names nothing.
    if (SubObject->Owner() == this) TakeOut(SubObject);
    else if (RxInLiveTree(SubObject)) TakeOut(GetSubObjectByID(SubObject->ID()));
}

void TQoRxZonedObject::TakeOut(TQoRxSubObject* SubObject) {
    // One whose removal is under way (a handler of its report removes it
    // again) is as good as gone.
    if (SubObject == nullptr || SubObject->FLeaving) return;
    // Its own offline report is the last it gets: a handler of it that
    // switches the channel off, or removes the object or the channel, leaves
    // it out of the object's offline reports. Owed only when its online
    // report went out.
    SubObject->FLeaving = true;
    TQoRxChannel* channel = Channel();
    if (FConnected && FIsExtMode && !std::exchange(SubObject->FZelkPending, false) && channel != nullptr &&
        channel->Active()) {
        if (TZelkEventSource* zelk = channel->ZelkEvents(); zelk != nullptr) {
            const TRxTurn turn(*channel);
            if (zelk->OnZelkObjectDisconnected) zelk->OnZelkObjectDisconnected(this, SubObject->UID());
            if (turn.On(this) && turn.Holds(this, SubObject) && FIsRedirectSubObjectAlarms &&
                zelk->OnZelkObjectStatus)
                zelk->OnZelkObjectStatus(this, UID(), Status(), ZelkStatusExt(), IsOnGuard());
        }
    }
    std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, SubObject);
    if (!doomed) return;
    SubObject->Detach();
    // Code up the stack of the lock's holder may still look at it, whether
    // the object is still its channel's or was removed before.
    RxTreeLock().FreeAfterRelease(std::move(doomed));
}

// ---- sub-object ------------------------------------------------------------

namespace {

std::uint8_t NewSubObjectStatus(const TQoObject* owner) {
    const auto* object = dynamic_cast<const TQoRxObject*>(owner);
    return object != nullptr && object->Connected() ? kZelkStatusDisarmed : kZelkStatusOffline;
}

}  // namespace

TQoRxSubObject::TQoRxSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoObject(AOwner), FStatus(NewSubObjectStatus(AOwner)), FID(AID), FDescription(std::move(ADescription)) {
    FPrevStatus = {FStatus, TarvoBool(false), qor::platform::Now()};
}

TQoRxSubObject::TQoRxSubObject(TQoObject* AOwner) : TQoObject(AOwner), FStatus(NewSubObjectStatus(AOwner)) {}

std::uint32_t TQoRxSubObject::UID() const {
    const TQoRxObject* object = Object();
    if (object == nullptr) return 0;
    const TQoRxChannel* channel = object->Channel();
    return channel != nullptr ? ZelkChannelUID(object->UIDFamily(), channel->ID(), object->ID(), FID) : 0;
}

TZelkStatusExt TQoRxSubObject::ZelkStatusExt() const {
    TZelkStatusExt ext{};
    const TQoRxObject* object = Object();
    if (object == nullptr || !object->Connected()) return ext;
    const TZelkStatusExt& own = object->FZelkStatusExt;
    ext.DevStatus = own.DevStatus;
    if (FID >= 1 && FID <= 64) {
        const auto bit = static_cast<std::uint8_t>(FID - 1);
        SetObjectLoopInMask(bit, ext.ZoneOnGuardMask, IsObjectLoopInMask(bit, own.ZoneOnGuardMask));
    }
    for (std::size_t i = 0; i < ext.LoopAlarmMask.size(); ++i) {
        ext.LoopAlarmMask[i] = own.LoopAlarmMask[i] & FLoopMask[i];
        ext.LoopFailureMask[i] = own.LoopFailureMask[i] & FLoopMask[i];
    }
    return ext;
}

void TQoRxSubObject::SetStatusKept(std::uint8_t Value, double Now) {
    FStatus = Value;
    FPrevStatus.Status = Value;
    FPrevStatus.StatusDate = Now;
}

void TQoRxSubObject::SetStateKept(std::uint8_t Value, bool Guard, double Now) {
    FStatus = Value;
    FIsOnGuard = Guard;
    FPrevStatus = {Value, TarvoBool(Guard), Now};
}

void TQoRxSubObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FLoopMask = ReadObjectLoopMask(Stream);
        FPrevStatus = ReadTarvoPrevObjectStatus(Stream);
    });
}

void TQoRxSubObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        WriteObjectLoopMask(Stream, FLoopMask);
        WriteTarvoPrevObjectStatus(Stream, FPrevStatus);
    });
}
