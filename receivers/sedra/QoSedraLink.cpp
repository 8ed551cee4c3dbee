#include "receivers/sedra/QoSedraLink.h"

#include <algorithm>
#include <cstring>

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

// Takes the channel's lock when the item sits under a channel.
std::unique_lock<std::recursive_mutex> LockTree(const TQoObject* item) {
    TQoSedraChannel* ch = SedraChannelOf(item);
    return ch ? std::unique_lock<std::recursive_mutex>(ch->Lock()) : std::unique_lock<std::recursive_mutex>();
}

void SetZone(TQoObjectLoopMask& mask, std::uint8_t id) {
    if (id >= 1 && id <= 64) SetObjectLoopInMask(static_cast<std::uint8_t>(id - 1), mask, true);  // 0-based
}

template <class T>
T* Child(const std::vector<std::unique_ptr<TQoObject>>& items, std::size_t index) {
    return index < items.size() ? static_cast<T*>(items[index].get()) : nullptr;
}

}  // namespace

TQoSedraChannel* SedraChannelOf(const TQoObject* item) {
    for (const TQoObject* p = item; p != nullptr; p = p->Owner())
        if (auto* ch = dynamic_cast<const TQoSedraChannel*>(p)) return const_cast<TQoSedraChannel*>(ch);
    return nullptr;
}

namespace sedra {

void ReportSubsStatus(TQoSedraController& c, TQoObject* sender, const TQoSedraObject& object) {
    if (!object.ExtMode() || object.SubObjectCount() == 0 || !c.OnZelkObjectStatus) return;
    for (std::uint8_t i = 0; i < object.SubObjectCount(); ++i)
        ReportByStatus(c, sender, *object.GetSubObjectByIndex(i));
}

}  // namespace sedra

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
    auto lock = LockTree(this);
    TQoSedraController* c = Controller();
    if (!c || Value == FIsExtMode) return;
    FIsExtMode = Value;
    if (SubObjectCount() == 0 || !Connected()) return;
    sedra::ReportByStatus(*c, this, *this);
    for (std::uint8_t i = 0; i < SubObjectCount(); ++i) {
        const TQoSedraSubObject& sub = *GetSubObjectByIndex(i);
        if (Value) sedra::ReportConnected(*c, this, sub);
        else sedra::ReportDisconnected(*c, this, sub);
    }
}

void TQoSedraObject::SetRedirectSubObjectAlarms(bool Value) {
    auto lock = LockTree(this);
    RxSetRedirectSubObjectAlarms(FIsRedirectSubObjectAlarms, Value, [this] {
        TQoSedraController* c = Controller();
        if (c && Connected()) sedra::ReportByStatus(*c, this, *this);
    });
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
    auto lock = LockTree(this);
    if (IsSubObjectIDAlreadyExists(AID)) return nullptr;
    auto sub = std::make_unique<TQoSedraSubObject>(this, AID, ADescription);
    TQoSedraSubObject* result = sub.get();
    FItems.push_back(std::move(sub));
    TQoSedraController* c = Controller();
    if (c && Connected() && FIsExtMode) sedra::ReportConnected(*c, this, *result);
    return result;
}

void TQoSedraObject::RemoveSubObject(TQoSedraSubObject* SubObject) {
    if (SubObject) RemoveSubObjectByID(SubObject->ID());
}

void TQoSedraObject::RemoveSubObjectByID(std::uint8_t AID) {
    auto lock = LockTree(this);
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        auto* sub = static_cast<TQoSedraSubObject*>(it->get());
        if (sub->ID() != AID) continue;
        TQoSedraController* c = Controller();
        if (c && Connected() && FIsExtMode) {
            sedra::ReportDisconnected(*c, this, *sub);
            sedra::ReportByStatus(*c, this, *this);  // the sub-object still counts
        }
        FItems.erase(it);
        return;
    }
}

void TQoSedraObject::GoOffline(TQoObject* Sender) {
    TQoSedraController* c = Controller();
    const TQoSedraNode* node = OwnerNode();
    const TQoSedraChannel* ch = OwnerChannel();
    if (c && node && ch && c->OnGroupDisconnected)
        for (unsigned i = 0; i < Groups(FGroupNum); ++i)
            if (FIntObjectStatus.GroupStatus[i] & kSedraGroupHeard)
                c->OnGroupDisconnected(Sender, ch->ID(), node->ID(), static_cast<std::uint8_t>(FStartAddress + i));
    FIntObjectStatus = {};
    if (!c || !node || !ch) return;
    if (c->OnObjectDisconnected) c->OnObjectDisconnected(Sender, ch->ID(), node->ID(), FID);
    if (c->OnZelkObjectDisconnected) {
        sedra::ReportDisconnected(*c, Sender, *this);
        if (FIsExtMode)
            for (std::uint8_t i = 0; i < SubObjectCount(); ++i)
                sedra::ReportDisconnected(*c, Sender, *GetSubObjectByIndex(i));
    }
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
    auto lock = LockTree(this);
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
    if (AObject) RemoveObjectByID(AObject->ID());
}

void TQoSedraNode::RemoveObjectByID(std::uint8_t AID) {
    auto lock = LockTree(this);
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        auto* o = static_cast<TQoSedraObject*>(it->get());
        if (o->ID() != AID) continue;
        if (o->Connected()) o->GoOffline(this);
        FItems.erase(it);
        return;
    }
}

bool TQoSedraNode::Accepted(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm) {
    TQoSedraChannel* ch = OwnerChannel();
    TSedraBytes reply;
    if (!ch || !ch->NodeCommand(Command, P1, P2, LongForm, reply)) return false;
    return IsSedraCommandAccepted(reply.data(), reply.size(), Command);
}

std::uint8_t TQoSedraNode::Result(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2) {
    TQoSedraChannel* ch = OwnerChannel();
    const TQoSedraHub* hub = OwnerHub();
    TSedraBytes reply;
    if (!ch || !hub || !hub->Connected() || !ch->NodeCommand(Command, P1, P2, true, reply)) return kSedraCommandFailed;
    return SedraCommandResult(reply.data(), reply.size(), Command);
}

bool TQoSedraNode::CheckNode() { return Accepted(kSedraCmdCheckNode, FID, 0, FNodeType == kSedraLongFormNodeType); }

bool TQoSedraNode::GetNodeItemStatus() {
    return Accepted(kSedraCmdGetItemStatus, FID, 0, FNodeType == kSedraLongFormNodeType);
}

std::uint8_t TQoSedraNode::ClearNodeObjects() { return Result(kSedraCmdClearObjects, FID, 0); }

std::uint8_t TQoSedraNode::SetNodeType(std::uint8_t Value) {
    return Result(Value != 0 ? kSedraCmdSetNodeTypeOn : kSedraCmdSetNodeType, FID, 0);
}

std::uint8_t TQoSedraNode::AddNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub) {
    return Result(UseObjHub ? kSedraCmdAddHubObject : kSedraCmdAddObject,
                  static_cast<std::uint8_t>((ObjType << 4) | FID), ObjID);
}

std::uint8_t TQoSedraNode::RemoveNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub) {
    return Result(UseObjHub ? kSedraCmdRemoveHubObject : kSedraCmdRemoveObject,
                  static_cast<std::uint8_t>((ObjType << 4) | FID), ObjID);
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
    auto lock = LockTree(this);
    if (IsNodeIDAlreadyExists(AID)) return nullptr;
    auto n = std::make_unique<TQoSedraNode>(this, AID, ANodeType, ADescription);
    TQoSedraNode* result = n.get();
    FItems.push_back(std::move(n));
    return result;
}

void TQoSedraHub::RemoveNode(TQoSedraNode* ANode) {
    if (ANode) RemoveNodeByID(ANode->ID());
}

void TQoSedraHub::RemoveNodeByID(std::uint8_t AID) {
    auto lock = LockTree(this);
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        auto* n = static_cast<TQoSedraNode*>(it->get());
        if (n->ID() != AID) continue;
        for (std::uint8_t i = 0; i < n->ObjectCount(); ++i) {
            TQoSedraObject* o = n->GetObjectByIndex(i);
            if (o->Connected()) o->GoOffline(this);
        }
        FItems.erase(it);
        return;
    }
}

bool TQoSedraHub::GetFWVer(std::uint8_t& FWVer, double& FWDate) {
    TQoSedraChannel* ch = OwnerChannel();
    TSedraBytes reply;
    if (!ch || !ch->NodeCommand(kSedraCmdGetFWVer, 0, 0, true, reply)) return false;
    if (!IsSedraCommandAccepted(reply.data(), reply.size(), kSedraCmdGetFWVer) || reply.size() < 5) return false;
    DecodeSedraFWVer(reply[3], reply[4], FWVer, FWDate);
    return true;
}

// ---- channel ---------------------------------------------------------------

TQoSedraChannel::TQoSedraChannel(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoSedraChannel::TQoSedraChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(std::move(ADescription)), FPort(APort) {
    FItems.push_back(std::make_unique<TQoSedraHub>(this, u""));
}

TQoSedraChannel::~TQoSedraChannel() {
    SetActive(false);
    FComm.Stop();
    FItems.clear();
}

std::unique_ptr<TQoObject> TQoSedraChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraChannel(AOwner));
}

bool TQoSedraChannel::CanHoldChild(const TQoObject& Child) const {
    return FItems.empty() && dynamic_cast<const TQoSedraHub*>(&Child) != nullptr;
}

void TQoSedraChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FPort = Stream.ReadU8();
        // An ID the setter refuses loads as stored: activation refuses the
        // channel only while a sibling with the same UIDs is active.
    });
}

void TQoSedraChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU8(FPort);
    });
}

TQoSedraHub* TQoSedraChannel::Hub() const {
    return FItems.empty() ? nullptr : static_cast<TQoSedraHub*>(FItems[0].get());
}

TQoSedraController* TQoSedraChannel::Controller() const { return dynamic_cast<TQoSedraController*>(FOwner); }

void TQoSedraChannel::SetID(std::uint8_t Value) {
    if (Active() || Value == FID || !IsRxChannelID(Value)) return;
    if (FOwner)
        for (std::size_t i = 0; i < FOwner->ItemCount(); ++i) {
            const auto* other = dynamic_cast<const TQoSedraChannel*>(FOwner->Item(i));
            if (other && other != this && other->ID() == Value) return;
        }
    FID = Value;
}

void TQoSedraChannel::SetPort(std::uint8_t Value) {
    if (!Active()) FPort = Value;
}

void TQoSedraChannel::SetActive(bool Value) {
    if (Value) {
        // A thread that deactivated its own channel is joined first (its
        // port closed); from that very thread the channel cannot open again.
        if (Active()) return;
        RxCheckUIDsFree(*this);
        if (!Hub() || !FComm.Stop()) return;
        FLink.Close();
        if (!FLink.Open(FPort)) return;
        FActive = true;
        if (!FComm.Start(std::make_unique<TSedraCommThread>(this))) {
            FActive = false;
            FLink.Close();
        }
        return;
    }
    if (!Active()) return;
    // The stop first: from here on no step of the thread reaches the modem.
    FLink.BeginStop();
    // From a handler on the comm thread only the stop: the port stays open
    // until the thread is joined, at the next activation or when the
    // channel goes.
    if (FComm.Stop()) FLink.Close();
    FActive = false;
}

void TQoSedraChannel::SetExchangeSeam(TExchangeSeam Seam) { FLink.SetExchangeSeam(std::move(Seam)); }

bool TQoSedraChannel::LinkUp() const { return Active() || FLink.HasExchangeSeam(); }

bool TQoSedraChannel::WriteData(std::uint8_t& Count, const std::uint8_t* Buf, std::uint8_t BufSize) {
    return FLink.WriteData(Count, Buf, BufSize);
}

bool TQoSedraChannel::ReadData(std::uint8_t& Count, std::uint8_t* Buf, std::uint8_t BufSize) {
    return FLink.ReadData(Count, Buf, BufSize);
}

bool TQoSedraChannel::SendModemCommand(const std::string& Cmd) { return FLink.SendModemCommand(Cmd); }
bool TQoSedraChannel::ReadModemReply(std::string& Reply) { return FLink.ReadModemReply(Reply); }
bool TQoSedraChannel::AnswerCall() { return Active() && FLink.AnswerCall(); }

bool TQoSedraChannel::DataExchange(std::uint8_t& Len, std::uint8_t* Buf, std::uint8_t BufSize) {
    if (!LinkUp()) return false;
    return FLink.DataExchange(Len, Buf, BufSize);
}

bool TQoSedraChannel::NodeCommand(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm,
                                  TSedraBytes& Reply) {
    Reply.clear();
    if (!LinkUp()) return false;
    return FLink.NodeCommand(Command, P1, P2, LongForm, Reply);
}

void TQoSedraChannel::ResetStatus() {
    std::lock_guard<std::recursive_mutex> g(Lock());
    TQoSedraHub* hub = Hub();
    if (!hub) return;
    hub->SetConnected(false);
    for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
        TQoSedraNode* node = hub->GetNodeByIndex(n);
        for (std::uint8_t o = 0; o < node->ObjectCount(); ++o) node->GetObjectByIndex(o)->IntStatus() = {};
    }
}

void TQoSedraChannel::HubHeard(TQoObject* Sender) {
    std::lock_guard<std::recursive_mutex> g(Lock());
    TQoSedraHub* hub = Hub();
    if (!hub || hub->Connected()) return;
    hub->SetConnected(true);
    TQoSedraController* c = Controller();
    if (c && c->OnHubConnected) c->OnHubConnected(Sender, FID);
}

void TQoSedraChannel::HubLost(TQoObject* Sender) {
    std::lock_guard<std::recursive_mutex> g(Lock());
    TQoSedraHub* hub = Hub();
    if (!hub || !hub->Connected()) return;
    for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
        TQoSedraNode* node = hub->GetNodeByIndex(n);
        for (std::uint8_t o = 0; o < node->ObjectCount(); ++o) {
            TQoSedraObject* object = node->GetObjectByIndex(o);
            if (object->Connected()) object->GoOffline(Sender);
        }
    }
    hub->SetConnected(false);
    TQoSedraController* c = Controller();
    if (c && c->OnHubDisconnected) c->OnHubDisconnected(Sender, FID);
}

// ---- communication thread --------------------------------------------------

TSedraCommThread::TSedraCommThread(TQoSedraChannel* AOwnerChannel)
    : TQoObject(AOwnerChannel), FChannel(AOwnerChannel) {}

TSedraCommThread::~TSedraCommThread() {
    Terminate();
    WaitFor();
}

void TSedraCommThread::Loop() {
    try {
        Run();
    } catch (...) {
        // An escaping error ends the thread like a stop.
    }
    try {
        FChannel->HubLost(this);
    } catch (...) {}
}

void TSedraCommThread::Run() {
    FChannel->ResetStatus();
    // The line's stop is the one stop: deactivation signals it before it asks
    // the thread to end, and every step below checks it.
    const auto stopping = [this] { return Terminated() || FChannel->Stopping(); };
    while (!stopping()) {
        if (!FChannel->AnswerCall()) {
            if (!FChannel->Pause(FChannel->Pauses().AnswerMs)) break;
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> g(FChannel->Lock());
            if (TQoSedraHub* hub = FChannel->Hub())
                for (std::uint8_t n = 0; n < hub->NodeCount() && !stopping(); ++n) {
                    TQoSedraNode* node = hub->GetNodeByIndex(n);
                    if (node->ObjectCount() > 0) node->GetNodeItemStatus();
                }
        }
        int failures = 0;
        while (!stopping() && failures <= kSedraMaxPollFailures) {
            if (FChannel->PollHub()) {
                FChannel->HubHeard(this);
                failures = 0;
            } else {
                ++failures;
            }
            if (failures <= kSedraMaxPollFailures) {
                if (!FChannel->Pause(FChannel->Pauses().PollMs)) break;
            } else {
                FChannel->HubLost(this);
            }
        }
    }
}
