#include "receivers/sedra/QoSedraLink.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/Clock.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/sedra/QoSedraReport.h"

namespace {

// Groups an object's status holds for it.
unsigned Groups(std::uint8_t groupNum) { return std::min<unsigned>(groupNum, kSedraMaxGroups); }

// The range check of AddObject: at most eight groups, not past 255.
bool IsGroupRange(unsigned start, unsigned groupNum) {
    return groupNum <= kSedraMaxGroups && (groupNum == 0 || start + groupNum - 1 <= 255);
}

// Frees a removed item once the lock's outermost holder lets go: code up
// that holder's stack may still look at it, whether the item came from its
// channel's tree or from a node or object removed before.
void FreeLater(std::unique_ptr<TQoObject> item) { RxTreeLock().FreeAfterRelease(std::move(item)); }

void SetZone(TQoObjectLoopMask& mask, std::uint8_t id) {
    if (id >= 1 && id <= 64) SetObjectLoopInMask(static_cast<std::uint8_t>(id - 1), mask, true);  // 0-based
}

template <class T>
T* Child(const std::vector<std::unique_ptr<TQoObject>>& items, std::size_t index) {
    return index < items.size() ? static_cast<T*>(items[index].get()) : nullptr;
}

}  // namespace

// ---- turn ------------------------------------------------------------------

bool TSedraTurn::On() const { return FChannel.Session() == FSession && FChannel.Owner() != nullptr; }

bool TSedraTurn::Holds(const TQoSedraNode* Node) const {
    return Node != nullptr && Node->Owner() != nullptr && Node->Owner() == FChannel.Hub();
}

bool TSedraTurn::Holds(const TQoSedraObject* Object) const {
    // A removed object has no owner; a removed node is no longer the hub's.
    return Object != nullptr && Holds(Object->OwnerNode());
}

bool TSedraTurn::Holds(const TQoSedraObject* Object, const TQoSedraSubObject* Sub) const {
    return Holds(Object) && Sub != nullptr && Sub->Owner() == Object;
}

// ---- sub-object ------------------------------------------------------------

TQoSedraSubObject::TQoSedraSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(std::move(ADescription)) {}

std::unique_ptr<TQoObject> TQoSedraSubObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraSubObject(AOwner));
}

void TQoSedraSubObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FLoopMask = ReadObjectLoopMask(Stream);
    });
}

void TQoSedraSubObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        WriteObjectLoopMask(Stream, FLoopMask);
    });
}

TQoSedraObject* TQoSedraSubObject::OwnerObject() const { return dynamic_cast<TQoSedraObject*>(FOwner); }

std::uint32_t TQoSedraSubObject::UID() const {
    const TQoSedraObject* o = OwnerObject();
    const std::uint32_t base = o ? o->UID() : 0;
    return base == 0 ? 0 : base | FID;
}

bool TQoSedraSubObject::Live() const {
    const TQoSedraObject* o = OwnerObject();
    return o && o->Connected() && o->ExtMode();
}

bool TQoSedraSubObject::IsOnGuard() const {
    return Live() && ObjectLoopMasksIntersect(FLoopMask, OwnerObject()->IntObjectStatus().LoopOnGuardMask);
}

std::uint8_t TQoSedraSubObject::Status() const {
    if (!Live()) return kZelkStatusOffline;
    const TQoSedraObjectStatus& s = OwnerObject()->IntObjectStatus();
    if (ObjectLoopMasksIntersect(FLoopMask, s.LoopAlarmMask)) return kZelkStatusAlarm;
    const bool guard = IsOnGuard();
    if (guard && ObjectLoopMasksIntersect(FLoopMask, s.LoopFailureMask)) return kZelkStatusTrouble;
    return guard ? kZelkStatusArmed : kZelkStatusDisarmed;
}

TZelkStatusExt TQoSedraSubObject::ZelkStatusExt() const {
    TZelkStatusExt ext;
    if (!Live()) return ext;
    const TQoSedraObjectStatus& s = OwnerObject()->IntObjectStatus();
    ext.DevStatus = static_cast<std::uint8_t>(s.AlarmMask & 7);
    for (std::size_t i = 0; i < 8; ++i) {
        ext.LoopOnGuardMask[i] = static_cast<std::uint8_t>(s.LoopOnGuardMask[i] & FLoopMask[i]);
        ext.LoopAlarmMask[i] = static_cast<std::uint8_t>(s.LoopAlarmMask[i] & FLoopMask[i]);
        ext.LoopFailureMask[i] = static_cast<std::uint8_t>(s.LoopFailureMask[i] & FLoopMask[i]);
    }
    if (IsOnGuard()) SetZone(ext.ZoneOnGuardMask, FID);
    return ext;
}

// ---- object ----------------------------------------------------------------

TQoSedraObject::TQoSedraObject(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoSedraObject::TQoSedraObject(TQoObject* AOwner, std::uint8_t AStartAddress, std::uint8_t AGroupNum,
                               std::u16string ADescription)
    : TQoObject(AOwner),
      FID(AStartAddress),
      FDescription(std::move(ADescription)),
      FStartAddress(AStartAddress),
      FGroupNum(AGroupNum),
      FPrevZelkMsgDate(qor::platform::Now()),
      FPrevZelkMsgTicks(qor::platform::MonotonicMicros()) {}

std::unique_ptr<TQoObject> TQoSedraObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraObject(AOwner));
}

bool TQoSedraObject::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoSedraSubObject*>(&Child) != nullptr;
}

void TQoSedraObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FStartAddress = Stream.ReadU8();
        FGroupNum = Stream.ReadU8();
        FIsExtMode = ReadRxBool(Stream);
        FIsRedirectSubObjectAlarms = ReadRxBool(Stream);
        FHubMode = ReadRxBool(Stream);
        // More than eight groups or a range past 255 load as stored: the
        // status and the polls use the first eight groups, addresses to 255.
    });
}

void TQoSedraObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU8(FStartAddress);
        Stream.WriteU8(FGroupNum);
        WriteRxBool(Stream, FIsExtMode);
        WriteRxBool(Stream, FIsRedirectSubObjectAlarms);
        WriteRxBool(Stream, FHubMode);
    });
}

bool TQoSedraObject::HoldsGroup(std::uint8_t AGroupID) const {
    return FGroupNum > 0 && AGroupID >= FStartAddress && AGroupID - FStartAddress < FGroupNum;
}

TQoSedraNode* TQoSedraObject::OwnerNode() const { return dynamic_cast<TQoSedraNode*>(FOwner); }

TQoSedraChannel* TQoSedraObject::OwnerChannel() const {
    const TQoSedraNode* node = OwnerNode();
    return node ? node->OwnerChannel() : nullptr;
}

TQoSedraController* TQoSedraObject::Controller() const {
    const TQoSedraChannel* ch = OwnerChannel();
    return ch ? ch->Controller() : nullptr;
}

std::uint32_t TQoSedraObject::UID() const {
    const TQoSedraNode* node = OwnerNode();
    const TQoSedraChannel* ch = OwnerChannel();
    if (!node || !ch) return 0;
    return ZelkSedraUID(ch->ID(), node->ID(), FID);
}

bool TQoSedraObject::Connected() const {
    for (unsigned i = 0; i < Groups(FGroupNum); ++i)
        if (FIntObjectStatus.GroupStatus[i] & kSedraGroupHeard) return true;
    return false;
}

bool TQoSedraObject::IsOnGuard() const {
    if (!Connected() || FIsExtMode) return false;
    for (unsigned i = 0; i < Groups(FGroupNum); ++i)
        if (FIntObjectStatus.LoopOnGuardMask[i] != 0) return true;
    return false;
}

std::uint8_t TQoSedraObject::Status() const {
    if (!Connected()) return kZelkStatusOffline;
    const TQoSedraObjectStatus& s = FIntObjectStatus;
    const unsigned g = Groups(FGroupNum);
    if (s.AlarmMask & 0x01) return kZelkStatusAlarm;
    if (!FIsExtMode || FIsRedirectSubObjectAlarms)
        for (unsigned i = 0; i < g; ++i)
            if ((s.GroupStatus[i] & kSedraGroupHeard) && s.LoopAlarmMask[i] != 0) return kZelkStatusAlarm;
    if (s.AlarmMask & 0x0E) return kZelkStatusTrouble;
    if (!IsOnGuard()) return kZelkStatusDisarmed;
    if (!FIsExtMode)
        for (unsigned i = 0; i < g; ++i)
            if ((s.GroupStatus[i] & kSedraGroupHeard) &&
                ((s.GroupStatus[i] & kSedraGroupTrouble) || s.LoopFailureMask[i] != 0))
                return kZelkStatusTrouble;
    return kZelkStatusArmed;
}

TQoObjectLoopMask TQoSedraObject::SubObjectZones(const TQoObjectLoopMask& mask) const {
    TQoObjectLoopMask zones{};
    for (std::uint8_t i = 0; i < SubObjectCount(); ++i) {
        const TQoSedraSubObject* sub = GetSubObjectByIndex(i);
        if (ObjectLoopMasksIntersect(sub->LoopMask(), mask)) SetZone(zones, sub->ID());
    }
    return zones;
}

TZelkStatusExt TQoSedraObject::ZelkStatusExt() const {
    TZelkStatusExt ext;
    if (!Connected()) return ext;
    const TQoSedraObjectStatus& s = FIntObjectStatus;
    ext.DevStatus = static_cast<std::uint8_t>(s.AlarmMask & 7);
    bool anyGuard = false;
    for (unsigned i = 0; i < Groups(FGroupNum); ++i) {
        ext.LoopOnGuardMask[i] = s.LoopOnGuardMask[i];
        ext.LoopAlarmMask[i] = s.LoopAlarmMask[i];
        ext.LoopFailureMask[i] = s.LoopFailureMask[i];
        anyGuard = anyGuard || s.LoopOnGuardMask[i] != 0;
    }
    if (FIsExtMode || FIsRedirectSubObjectAlarms) ext.ZoneOnGuardMask = SubObjectZones(s.LoopOnGuardMask);
    else if (anyGuard) ext.ZoneOnGuardMask[0] = 0x01;
    return ext;
}

void TQoSedraObject::NoteZelkMsg(std::uint16_t Code) {
    FPrevZelkMsgCode = Code;
    FPrevZelkMsgDate = qor::platform::Now();
    FPrevZelkMsgTicks = qor::platform::MonotonicMicros();
}

bool TQoSedraObject::IsRepeat(std::uint16_t Code) const {
    if (FPrevZelkMsgCode != Code) return false;
    // Measured on the monotonic clock: a wall clock put back (the end of
    // daylight saving time) must not turn every message into a repeat.
    const std::int64_t elapsed = qor::platform::MonotonicMicros() - FPrevZelkMsgTicks;
    return elapsed / 1000000 < kSedraRepeatSeconds;
}

void TQoSedraObject::SetExtMode(bool Value) {
    std::lock_guard lock(RxTreeLock());
    TQoSedraController* c = Controller();
    if (!c || Value == FIsExtMode) return;
    FIsExtMode = Value;
    if (SubObjectCount() == 0 || !Connected()) return;
    const TSedraTurn turn(*OwnerChannel());
    const std::vector<TQoSedraSubObject*> subs = SubObjects();
    if (!Value) {
        // The sub-objects' offline reports are owed whatever a handler does:
        // the offline sequence no longer names them. Their UIDs are taken
        // now, while the chain up to the channel is whole.
        std::vector<std::uint32_t> uids;
        for (const TQoSedraSubObject* sub : subs)
            if (!sub->FLeaving) uids.push_back(sub->UID());
        sedra::ReportByStatus(*c, this, *this);
        for (std::uint32_t uid : uids)
            if (c->OnZelkObjectDisconnected) c->OnZelkObjectDisconnected(this, uid);
        return;
    }
    // A handler may switch the channel off or remove this object: the rest
    // of the reports is dropped (the offline sequence named every sub-object).
    sedra::ReportByStatus(*c, this, *this);
    for (const TQoSedraSubObject* sub : subs) {
        if (!turn.On(this)) return;
        if (turn.Holds(this, sub)) sedra::ReportConnected(*c, this, *sub);
    }
}

void TQoSedraObject::SetRedirectSubObjectAlarms(bool Value) {
    std::lock_guard lock(RxTreeLock());
    RxSetRedirectSubObjectAlarms(FIsRedirectSubObjectAlarms, Value, [this] {
        TQoSedraController* c = Controller();
        if (c && Connected()) sedra::ReportByStatus(*c, this, *this);
    });
}

std::vector<TQoSedraSubObject*> TQoSedraObject::SubObjects() const {
    std::vector<TQoSedraSubObject*> subs;
    subs.reserve(FItems.size());
    for (const auto& item : FItems) subs.push_back(static_cast<TQoSedraSubObject*>(item.get()));
    return subs;
}

void TQoSedraObject::ResetOffline() {
    FIntObjectStatus = {};
    FLinkPending = false;
    FZelkPending = false;
}

TQoSedraObject::TReported TQoSedraObject::TakeReported() {
    return {!std::exchange(FLinkPending, false), !std::exchange(FZelkPending, false)};
}

TQoSedraSubObject* TQoSedraObject::GetSubObjectByIndex(std::uint8_t Index) const {
    return Child<TQoSedraSubObject>(FItems, Index);
}

TQoSedraSubObject* TQoSedraObject::GetSubObjectByID(std::uint8_t AID) const {
    for (const auto& item : FItems)
        if (auto* sub = static_cast<TQoSedraSubObject*>(item.get()); sub->ID() == AID) return sub;
    return nullptr;
}

TQoSedraSubObject* TQoSedraObject::AddSubObject(std::uint8_t AID, const std::u16string& ADescription) {
    std::lock_guard lock(RxTreeLock());
    if (IsSubObjectIDAlreadyExists(AID)) return nullptr;
    auto sub = std::make_unique<TQoSedraSubObject>(this, AID, ADescription);
    TQoSedraSubObject* result = sub.get();
    FItems.push_back(std::move(sub));
    TQoSedraController* c = Controller();
    if (!c || !Connected() || !FIsExtMode) return result;
    const TSedraTurn turn(*OwnerChannel());
    sedra::ReportConnected(*c, this, *result);
    // A handler that removed it (or this object) leaves nothing to return.
    return turn.Holds(this, result) ? result : nullptr;
}

void TQoSedraObject::RemoveSubObject(TQoSedraSubObject* SubObject) {
    // Nothing of SubObject is read before the lock: a handler on another
    // thread may remove it until then, and another sub-object take its ID.
    std::lock_guard lock(RxTreeLock());
    if (!SubObject) return;
    // Another owner's live one names its ID here; one removed meanwhile
    // names nothing.
    if (SubObject->Owner() == this) TakeOut(SubObject);
    else if (RxInLiveTree(SubObject)) TakeOut(GetSubObjectByID(SubObject->ID()));
}

void TQoSedraObject::RemoveSubObjectByID(std::uint8_t AID) {
    std::lock_guard lock(RxTreeLock());
    TakeOut(GetSubObjectByID(AID));
}

void TQoSedraObject::TakeOut(TQoSedraSubObject* sub) {
    // One whose removal is under way (a handler of its report asks again) is
    // as good as gone.
    if (!sub || sub->FLeaving) return;
    TQoSedraController* c = Controller();
    if (c && Connected() && FIsExtMode) {
        const TSedraTurn turn(*OwnerChannel());
        sub->FLeaving = true;
        sedra::ReportDisconnected(*c, this, *sub);
        // The sub-object still counts; a handler that switched the channel
        // off or removed either of them has made this report moot.
        if (turn.On(this) && turn.Holds(this, sub)) sedra::ReportByStatus(*c, this, *this);
    }
    // Taken out even when a handler removed this object (or its node)
    // meanwhile: it is kept all the same until the lock is let go.
    if (std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, sub)) {
        sub->Detach();
        FreeLater(std::move(doomed));
    }
}

void TQoSedraObject::GoOffline(TQoObject* Sender) { GoOffline(Sender, Controller()); }

void TQoSedraObject::GoOffline(TQoObject* Sender, TQoSedraController* c) {
    const TQoSedraNode* node = OwnerNode();
    const TQoSedraChannel* ch = OwnerChannel();
    if (!c || !node || !ch) {
        ResetOffline();
        return;
    }
    // Taken before the first report: a handler may remove this object, its
    // node, a sub-object or the channel, or switch the channel off, and the
    // reports still name what went offline. With the status cleared first the
    // object is offline for every handler, so nothing reports it offline twice.
    // A report whose connected one never went out is left out.
    const TReported reported = TakeReported();
    const std::uint8_t channelID = ch->ID(), nodeID = node->ID(), objectID = FID;
    const std::uint32_t uid = UID();
    std::vector<std::uint8_t> groups;
    for (unsigned i = 0; i < Groups(FGroupNum); ++i)
        if (FIntObjectStatus.GroupStatus[i] & kSedraGroupHeard)
            groups.push_back(static_cast<std::uint8_t>(FStartAddress + i));
    std::vector<std::uint32_t> subs;
    if (FIsExtMode && reported.Zelk)
        for (const TQoSedraSubObject* sub : SubObjects())
            if (!sub->FLeaving) subs.push_back(sub->UID());
    FIntObjectStatus = {};
    for (std::uint8_t address : groups)
        if (c->OnGroupDisconnected) c->OnGroupDisconnected(Sender, channelID, nodeID, address);
    if (reported.Link && c->OnObjectDisconnected) c->OnObjectDisconnected(Sender, channelID, nodeID, objectID);
    if (!c->OnZelkObjectDisconnected) return;
    if (reported.Zelk) c->OnZelkObjectDisconnected(Sender, uid);
    for (std::uint32_t sub : subs) c->OnZelkObjectDisconnected(Sender, sub);
}

// ---- node ------------------------------------------------------------------

TQoSedraNode::TQoSedraNode(TQoObject* AOwner, std::uint8_t AID, std::uint8_t ANodeType, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FNodeType(ANodeType), FDescription(std::move(ADescription)) {}

std::unique_ptr<TQoObject> TQoSedraNode::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraNode(AOwner));
}

bool TQoSedraNode::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoSedraObject*>(&Child) != nullptr;
}

void TQoSedraNode::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FNodeType = Stream.ReadU8();
    });
}

void TQoSedraNode::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU8(FNodeType);
    });
}

TQoSedraHub* TQoSedraNode::OwnerHub() const { return dynamic_cast<TQoSedraHub*>(FOwner); }

TQoSedraChannel* TQoSedraNode::OwnerChannel() const {
    const TQoSedraHub* hub = OwnerHub();
    return hub ? hub->OwnerChannel() : nullptr;
}

TQoSedraObject* TQoSedraNode::GetObjectByIndex(std::uint8_t Index) const {
    return Child<TQoSedraObject>(FItems, Index);
}

TQoSedraObject* TQoSedraNode::GetObjectByID(std::uint8_t AID) const {
    for (const auto& item : FItems)
        if (auto* o = static_cast<TQoSedraObject*>(item.get()); o->ID() == AID) return o;
    return nullptr;
}

TQoSedraObject* TQoSedraNode::GetObjectByGroupID(std::uint8_t AGroupID) const {
    for (const auto& item : FItems)
        if (auto* o = static_cast<TQoSedraObject*>(item.get()); o->HoldsGroup(AGroupID)) return o;
    return nullptr;
}

TQoSedraObject* TQoSedraNode::AddObject(std::uint8_t AStartAddress, std::uint8_t AGroupNum,
                                        const std::u16string& ADescription) {
    std::lock_guard lock(RxTreeLock());
    if (!IsGroupRange(AStartAddress, AGroupNum) || IsObjectIDAlreadyExists(AStartAddress)) return nullptr;
    const unsigned first = AStartAddress;
    const unsigned last = first + AGroupNum;  // one past the end
    for (const auto& item : FItems) {
        const auto* o = static_cast<const TQoSedraObject*>(item.get());
        const unsigned ofirst = o->StartAddress();
        const unsigned olast = ofirst + o->GroupNum();
        if (first < olast && ofirst < last) return nullptr;
    }
    auto o = std::make_unique<TQoSedraObject>(this, AStartAddress, AGroupNum, ADescription);
    TQoSedraObject* result = o.get();
    FItems.push_back(std::move(o));
    return result;
}

void TQoSedraNode::RemoveObject(TQoSedraObject* AObject) {
    // Nothing of AObject is read before the lock: a handler on another thread
    // may remove it until then, and another object take its ID.
    std::lock_guard lock(RxTreeLock());
    if (!AObject) return;
    // Another owner's live one names its ID here; one removed meanwhile
    // names nothing.
    if (AObject->Owner() == this) TakeOut(AObject);
    else if (RxInLiveTree(AObject)) TakeOut(GetObjectByID(AObject->ID()));
}

void TQoSedraNode::RemoveObjectByID(std::uint8_t AID) {
    std::lock_guard lock(RxTreeLock());
    TakeOut(GetObjectByID(AID));
}

void TQoSedraNode::TakeOut(TQoSedraObject* o) {
    if (!o) return;
    if (o->Connected()) o->GoOffline(this);
    // A handler of its reports may have removed it already; one that removed
    // this node leaves it to be taken out here all the same.
    if (std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, o)) {
        o->Detach();
        FreeLater(std::move(doomed));
    }
}

bool TQoSedraNode::Accepted(std::uint8_t Command, std::uint8_t High, std::uint8_t P2) {
    TSedraLineCall call;
    {
        const TRxEntry entry(RxTreeLock());
        // A node a handler removed (or whose channel or controller's tree
        // went) while this waited for the lock is kept by the caller's
        // reference: it goes nowhere.
        if (!entry || !RxInLiveTree(this)) return false;
        call.Begin(OwnerChannel(), Command, static_cast<std::uint8_t>(High | FID), P2, LongForm());
    }
    // This node may be gone from here on: only the reply is looked at.
    TSedraBytes reply;
    return call.Make(reply) && IsSedraCommandAccepted(reply.data(), reply.size(), Command);
}

std::uint8_t TQoSedraNode::Result(std::uint8_t Command, std::uint8_t High, std::uint8_t P2) {
    TSedraLineCall call;
    {
        const TRxEntry entry(RxTreeLock());
        if (!entry || !RxInLiveTree(this)) return kSedraCommandFailed;
        const TQoSedraHub* hub = OwnerHub();
        if (!hub || !hub->Connected()) return kSedraCommandFailed;
        call.Begin(hub->OwnerChannel(), Command, static_cast<std::uint8_t>(High | FID), P2, true);
    }
    TSedraBytes reply;
    if (!call.Make(reply)) return kSedraCommandFailed;
    return SedraCommandResult(reply.data(), reply.size(), Command);
}

bool TQoSedraNode::CheckNode() { return Accepted(kSedraCmdCheckNode, 0, 0); }

bool TQoSedraNode::GetNodeItemStatus() { return Accepted(kSedraCmdGetItemStatus, 0, 0); }

std::uint8_t TQoSedraNode::ClearNodeObjects() { return Result(kSedraCmdClearObjects, 0, 0); }

std::uint8_t TQoSedraNode::SetNodeType(std::uint8_t Value) {
    return Result(Value != 0 ? kSedraCmdSetNodeTypeOn : kSedraCmdSetNodeType, 0, 0);
}

std::uint8_t TQoSedraNode::AddNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub) {
    return Result(UseObjHub ? kSedraCmdAddHubObject : kSedraCmdAddObject, static_cast<std::uint8_t>(ObjType << 4),
                  ObjID);
}

std::uint8_t TQoSedraNode::RemoveNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub) {
    return Result(UseObjHub ? kSedraCmdRemoveHubObject : kSedraCmdRemoveObject, static_cast<std::uint8_t>(ObjType << 4),
                  ObjID);
}

// ---- node commands from outside the communication thread --------------------

void TSedraLineCall::Begin(TQoSedraChannel* Channel, std::uint8_t Command, std::uint8_t P1, std::uint8_t P2,
                           bool LongForm) {
    End();
    if (Channel == nullptr) return;
    Channel->LineCallBegun();
    FChannel = Channel;
    FSession = Channel->Session();
    FCommand = Command;
    FP1 = P1;
    FP2 = P2;
    FLongForm = LongForm;
}

bool TSedraLineCall::Make(TSedraBytes& Reply) {
    Reply.clear();
    if (FChannel == nullptr) return false;
    const bool ok = FChannel->NodeCommand(FCommand, FP1, FP2, FLongForm, Reply, FSession);
    End();
    return ok;
}

void TSedraLineCall::End() {
    TQoSedraChannel* channel = std::exchange(FChannel, nullptr);
    if (channel == nullptr) return;
    // Without the receiver lock: a controller's end that holds it may be
    // waiting for this.
    channel->LineCallEnded();
}

// ---- hub -------------------------------------------------------------------

TQoSedraHub::TQoSedraHub(TQoObject* AOwner, std::u16string ADescription)
    : TQoObject(AOwner), FDescription(std::move(ADescription)) {}

std::unique_ptr<TQoObject> TQoSedraHub::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraHub(AOwner));
}

bool TQoSedraHub::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoSedraNode*>(&Child) != nullptr;
}

void TQoSedraHub::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FDescription = ReadRxText(Stream);
    });
}

void TQoSedraHub::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        WriteRxText(Stream, FDescription);
    });
}

TQoSedraChannel* TQoSedraHub::OwnerChannel() const { return dynamic_cast<TQoSedraChannel*>(FOwner); }

TQoSedraNode* TQoSedraHub::GetNodeByIndex(std::uint8_t Index) const { return Child<TQoSedraNode>(FItems, Index); }

TQoSedraNode* TQoSedraHub::GetNodeByID(std::uint8_t AID) const {
    for (const auto& item : FItems)
        if (auto* n = static_cast<TQoSedraNode*>(item.get()); n->ID() == AID) return n;
    return nullptr;
}

TQoSedraNode* TQoSedraHub::AddNode(std::uint8_t AID, std::uint8_t ANodeType, const std::u16string& ADescription) {
    std::lock_guard lock(RxTreeLock());
    if (IsNodeIDAlreadyExists(AID)) return nullptr;
    auto n = std::make_unique<TQoSedraNode>(this, AID, ANodeType, ADescription);
    TQoSedraNode* result = n.get();
    FItems.push_back(std::move(n));
    return result;
}

void TQoSedraHub::RemoveNode(TQoSedraNode* ANode) {
    // Nothing of ANode is read before the lock: a handler on another thread
    // may remove it until then, and another node take its ID.
    std::lock_guard lock(RxTreeLock());
    if (!ANode) return;
    // Another owner's live one names its ID here; one removed meanwhile
    // names nothing.
    if (ANode->Owner() == this) TakeOut(ANode);
    else if (RxInLiveTree(ANode)) TakeOut(GetNodeByID(ANode->ID()));
}

void TQoSedraHub::RemoveNodeByID(std::uint8_t AID) {
    std::lock_guard lock(RxTreeLock());
    TakeOut(GetNodeByID(AID));
}

void TQoSedraHub::TakeOut(TQoSedraNode* n) {
    if (!n) return;
    // The objects as they are now; a handler may remove some (they are then
    // no longer the node's) or take them offline itself. The reports go to
    // the controller of now, even when a handler removes the channel.
    const TQoSedraChannel* ch = OwnerChannel();
    TQoSedraController* c = ch ? ch->Controller() : nullptr;
    std::vector<TQoSedraObject*> objects;
    for (std::uint8_t i = 0; i < n->ObjectCount(); ++i) objects.push_back(n->GetObjectByIndex(i));
    for (TQoSedraObject* o : objects)
        if (o->Owner() == n && o->Connected()) o->GoOffline(this, c);
    if (std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, n)) {
        n->Detach();
        FreeLater(std::move(doomed));
    }
}

bool TQoSedraHub::GetFWVer(std::uint8_t& FWVer, double& FWDate) {
    TSedraLineCall call;
    {
        const TRxEntry entry(RxTreeLock());
        if (!entry || !RxInLiveTree(this)) return false;
        call.Begin(OwnerChannel(), kSedraCmdGetFWVer, 0, 0, true);
    }
    TSedraBytes reply;
    if (!call.Make(reply)) return false;
    if (!IsSedraCommandAccepted(reply.data(), reply.size(), kSedraCmdGetFWVer) || reply.size() < 5) return false;
    DecodeSedraFWVer(reply[3], reply[4], FWVer, FWDate);
    return true;
}
