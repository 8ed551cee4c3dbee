// The IP family's tree objects: fields, streams, UIDs, the status rules and
// the panel requests.
#include <algorithm>
#include <typeinfo>

#include "core/QoMasterCode.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/ip/QoIPUse.h"

namespace {

// Defines the IP family's tree objects: panels with sub-objects, and hubs with hub objects.
// TQoIPSimpleObject holds the description and the stream load/save order. TQoIPBasicObject adds
// the ID, master code, connection flag and requests, which reach the owning controller through
// Exchange (waits for a matched answer) or SendOnly (sends a line on the bound connection). Panels
// and hub objects keep a status record under FStatusLock, and PanelStatus and PanelZelk turn it
// into status bytes. Sub-objects read their owner's record through their own loop mask. Adding and
// removing children changes the list under the tree lock, notes reports while the child is still
// listed, and raises them after the lock is released; AnyBit, used throughout, is true when any
// byte of a mask is nonzero.
bool AnyBit(const TQoLoopMask& m) {
    return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
}

// Walks the length of a; both arguments are the same mask type. Example: a[0]=0x04 and b[0]=0x06
// share bit 2, so the result is true.
bool AnyCommon(const TQoLoopMask& a, const TQoLoopMask& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] & b[i]) != 0) return true;
    return false;
}

// Merges two masks byte by byte, for example 0x01 | 0x04 = 0x05. It is used to combine the level 1
// and level 2 loop alarms.
TQoLoopMask OrMask(const TQoLoopMask& a, const TQoLoopMask& b) {
    TQoLoopMask out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] | b[i]);
    return out;
}

// Copies every byte of the loop mask into the front of the object mask, so the target must be at
// least as long as the source.
void Put6(TQoObjectLoopMask& to, const TQoLoopMask& from) { std::copy(from.begin(), from.end(), to.begin()); }

// The status byte of a panel's record (rules 2 to 9; rule 1, offline, is the
// caller's). loops: the loop sets count; rule8: the trouble-on-guard rule applies.
std::uint8_t PanelStatus(const TQoStatusData& s, bool loops, bool onGuard, bool rule8) {
    // The rules run in priority order and the first match wins: alarm, then trouble, then armed or
    // disarmed. Whole-panel alarm bits count even when loops is false.
    if (s.AlarmLevel2Status.AlarmMask != 0) return kZelkStatusAlarm;
    // Loop masks count only when loops is true. Otherwise a loop alarm alone leaves the panel
    // armed or disarmed.
    if (loops && AnyBit(s.AlarmLevel2Status.LoopMask)) return kZelkStatusAlarm;
    if (s.AlarmLevel1Status.AlarmMask != 0) return kZelkStatusAlarm;
    if (loops && AnyBit(s.AlarmLevel1Status.LoopMask)) return kZelkStatusAlarm;
    // Trouble bits split in two. Bits in 0x41 escalate to alarm, and bits in 0x0C give trouble.
    // Example: a mask of 0x08 misses 0x41 but hits 0x0C, so the result is trouble. A mask of 0x02
    // hits neither and falls through.
    if ((s.TroubleStatus.AlarmMask & 0x41) != 0) return kZelkStatusAlarm;
    if ((s.TroubleStatus.AlarmMask & 0x0C) != 0) return kZelkStatusTrouble;
    // Loop trouble counts only on guard and only under rule8, and only for loops that are both in
    // trouble and on guard.
    if (onGuard && rule8 && AnyCommon(s.TroubleStatus.LoopMask, s.LoopOnGuardMask)) return kZelkStatusTrouble;
    return onGuard ? kZelkStatusArmed : kZelkStatusDisarmed;
}

// The extended status of a panel's record when its loop sets count.
TZelkStatusExt PanelZelk(const TQoStatusData& s, bool masks) {
    TZelkStatusExt z{};
    // DevStatus is always filled. When masks is false, every mask stays zero.
    z.DevStatus = ZelkPanelDevStatus(s);
    if (!masks) return z;
    Put6(z.ZoneOnGuardMask, s.ZoneOnGuardMask);
    Put6(z.LoopOnGuardMask, s.LoopOnGuardMask);
    // The alarm mask reports a loop alarmed at either level.
    Put6(z.LoopAlarmMask, OrMask(s.AlarmLevel1Status.LoopMask, s.AlarmLevel2Status.LoopMask));
    Put6(z.LoopFailureMask, s.TroubleStatus.LoopMask);
    return z;
}

}  // namespace

// ---- TQoIPSimpleObject -----------------------------------------------------

TQoIPSimpleObject::TQoIPSimpleObject(TQoObject* AOwner, std::u16string ADescription)
    : TQoObject(AOwner), FDescription(std::move(ADescription)) {}

std::u16string TQoIPSimpleObject::Description() const {
    // The lock guards only the description; a copy is returned so callers hold no reference into
    // the object.
    std::lock_guard lock(FDescriptionLock);
    return FDescription;
}

void TQoIPSimpleObject::SetDescription(const std::u16string& Value) {
    std::lock_guard lock(FDescriptionLock);
    FDescription = Value;
}

// Loading reads the block first and then the fields. SaveToStream writes in the same order, and
// the two must stay mirrored for saved data to load.
void TQoIPSimpleObject::LoadFromStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    GuardLoad([&] {
        ReadBlock(Stream);
        LoadFields(Stream);
    });
}

void TQoIPSimpleObject::SaveToStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    GuardSave([&] {
        WriteBlock(Stream);
        SaveFields(Stream);
    });
}

// Child lists go through the base class after the same receiver-lock check as the object's own
// load.
void TQoIPSimpleObject::LoadChildItemsFromStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    TQoObject::LoadChildItemsFromStream(Stream);
}

void TQoIPSimpleObject::SaveChildItemsToStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    TQoObject::SaveChildItemsToStream(Stream);
}

// The description is the first field of every record. Each derived LoadFields and SaveFields calls
// this first and then appends its own fields.
void TQoIPSimpleObject::LoadFields(TQoStream& Stream) { SetDescription(ReadRxText(Stream)); }

void TQoIPSimpleObject::SaveFields(TQoStream& Stream) { WriteRxText(Stream, Description()); }

// ---- TQoIPBasicObject ------------------------------------------------------

TQoIPBasicObject::TQoIPBasicObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription)
    : TQoIPSimpleObject(AOwner, std::move(ADescription)), FID(AID) {}

// Leaves the ID at its default and the description empty; LoadFields fills both from the stream.
TQoIPBasicObject::TQoIPBasicObject(TQoObject* AOwner, ForLoad) : TQoIPSimpleObject(AOwner, {}) {}

// ReadObjectInfo and SetExtMode check FRemoved before they report anything.
TQoIPBasicObject::~TQoIPBasicObject() { FRemoved = true; }

bool TQoIPBasicObject::GoOnline() {
    // exchange returns the old value, so only a real offline-to-online change bumps FLinkEpoch and
    // returns true. Example: epoch 4 becomes 5, and a second call returns false with the epoch
    // still at 5.
    if (FConnected.exchange(true)) return false;
    ++FLinkEpoch;
    return true;
}

bool TQoIPBasicObject::GoOffline() {
    if (!FConnected.exchange(false)) return false;
    ++FLinkEpoch;
    return true;
}

TQoKey TQoIPBasicObject::MasterCode() const {
    std::lock_guard lock(FStatusLock);
    return FMasterCode;
}

void TQoIPBasicObject::SetMasterCode(const TQoKey& Value) {
    std::lock_guard lock(FStatusLock);
    FMasterCode = Value;
}

void TQoIPBasicObject::SetActivityTimeout(std::uint16_t Value) {
    // Zero is ignored, and the previous timeout stays.
    if (Value != 0) FActivityTimeout = Value;
}

std::uint32_t TQoIPBasicObject::DeviceID() const {
    std::lock_guard lock(FStatusLock);
    return FDeviceID;
}

std::uint8_t TQoIPBasicObject::DeviceUpgrade() const {
    std::lock_guard lock(FStatusLock);
    return FDeviceUpgrade;
}

// Returns null when there is no owner or the owner is not a controller.
TQoIPController* TQoIPBasicObject::Controller() const { return dynamic_cast<TQoIPController*>(Owner()); }

TQoIPController* TQoIPBasicObject::EventController() const {
    TQoIPController* c = Controller();
    // Throws only when an owner exists and is not a controller. With no owner it returns null, so
    // callers still check for null.
    if (c == nullptr && Owner() != nullptr)
        throw EQoError("Invalid cast: the owner of IP object " + std::to_string(FID) + " is not an IP controller");
    return c;
}

// Field order is description, u16 ID, timeout and master key. SaveFields writes the timeout as a
// u16 in the same position.
void TQoIPBasicObject::LoadFields(TQoStream& Stream) {
    TQoIPSimpleObject::LoadFields(Stream);
    FID = Stream.ReadU16();
    FActivityTimeout = ReadRxTimeout(Stream);
    SetMasterCode(ReadKey(Stream));
    // An object of the list that loads itself anew may change its ID.
    if (TQoIPController* c = Controller()) c->Reindex(*this);
}

void TQoIPBasicObject::SaveFields(TQoStream& Stream) {
    TQoIPSimpleObject::SaveFields(Stream);
    Stream.WriteU16(FID);
    Stream.WriteU16(FActivityTimeout);
    WriteKey(Stream, MasterCode());
}

bool TQoIPBasicObject::Exchange(const TIPBytes& payload, const TIPExpect& expect, TIPAnswer& answer) {
    TQoIPController* c = Controller();
    // Without a controller or a connection, nothing is sent and the call fails. Otherwise the
    // controller sends the payload and matches the answer against expect.
    if (c == nullptr || !Connected()) return false;
    return c->Exchange(*this, payload, expect, answer);
}

TQoIPBasicObject::SendResult TQoIPBasicObject::SendOnly(const std::string& line) {
    TQoIPController* c = Controller();
    if (c == nullptr || !Connected()) return SendResult::NotConnected;
    // A connection id of 0 means no connection is bound to this ID. It and a failed send both
    // report Unbound.
    const qor::platform::TcpConnectionId id = c->BoundConnection(FID);
    if (id == 0 || !c->SendOn(id, line)) return SendResult::Unbound;
    return SendResult::Sent;
}

bool TQoIPBasicObject::ReadID(std::uint32_t& AID, std::uint8_t& AUpgrade) {
    const TIPCall call(*this);
    TIPAnswer a;
    // The outputs are written only when the exchange succeeds.
    if (!Exchange(IPReadIDPayload(), {TIPRequest::ReadID}, a)) return false;
    AID = a.DeviceID;
    AUpgrade = a.Upgrade;
    return true;
}

bool TQoIPBasicObject::OpenMasterMode(std::uint8_t Mode) {
    const TIPCall call(*this);
    TIPAnswer a;
    // The expectation carries the mode as well as the request kind.
    return Exchange(IPOpenMasterModePayload(MasterCode(), Mode), {TIPRequest::OpenMasterMode, Mode}, a);
}

bool TQoIPBasicObject::CloseMasterMode(std::uint8_t Mode) {
    const TIPCall call(*this);
    TQoIPController* c = Controller();
    // Nothing to close without a panel to speak to.
    if (c == nullptr || !Connected() || c->BoundConnection(FID) == 0) return true;
    TIPAnswer a;
    // This is reached only with a bound, connected panel.
    return Exchange(IPCloseMasterModePayload(Mode), {TIPRequest::CloseMasterMode}, a);
}

bool TQoIPBasicObject::IsValidMasterCode() {
    const TIPCall call(*this);
    // The code counts as valid when opening mode 0 succeeds. The result of the close is ignored.
    if (!OpenMasterMode(0)) return false;
    CloseMasterMode(0);
    return true;
}

bool TQoIPBasicObject::ReadRTC(double& Value) {
    const TIPCall call(*this);
    TIPAnswer a;
    if (!Exchange(IPReadRTCPayload(), {TIPRequest::ReadRTC}, a)) return false;
    Value = DeviceTimeToDateTime(a.DeviceTime);
    return true;
}

bool TQoIPBasicObject::WriteRTC(double Value) {
    const TIPCall call(*this);
    const std::optional<std::uint32_t> seconds = DateTimeToDeviceTime(Value);
    // A time that DateTimeToDeviceTime cannot convert fails before anything is sent. Success means
    // only that the line was sent, since no answer is awaited.
    if (!seconds) return false;
    return SendOnly(IPRequestLine(FID, IPWriteRTCPayload(MasterCode(), *seconds))) == SendResult::Sent;
}

bool TQoIPBasicObject::ReadProgramBlock(std::uint16_t Address, std::uint8_t& Size, std::uint8_t* Buffer) {
    const TIPCall call(*this);
    // Size is in and out: the requested count on entry, the answered BlockSize on success.
    // Requests over kIPBlockBufferSize fail before sending.
    if (Buffer == nullptr || Size > kIPBlockBufferSize) return false;
    const TIPBytes payload = IPReadBlockPayload(Address, Size);
    TIPAnswer a;
    // The hex of the request payload and the size go into the expectation, which ties the answer
    // to this read.
    if (!Exchange(payload, {TIPRequest::ReadProgramBlock, 0, BytesToHex(payload), Size}, a)) return false;
    Size = a.BlockSize;
    std::copy_n(a.Block.begin(), a.BlockSize, Buffer);
    return true;
}

bool TQoIPBasicObject::WriteProgramBlock(std::uint16_t Address, std::uint8_t Size, const std::uint8_t* Buffer) {
    const TIPCall call(*this);
    // A null buffer is accepted only for a zero-size write. Like WriteRTC, it sends without
    // waiting for an answer.
    if (Buffer == nullptr && Size != 0) return false;
    const TIPBytes payload = IPWriteBlockPayload(Address, Size, Buffer);
    return SendOnly(IPRequestLine(FID, payload)) == SendResult::Sent;
}

void TQoIPBasicObject::RestartModem() {
    const TIPCall call(*this);
    // The send result is not reported.
    SendOnly(IPRestartLine(FID));
}

// ---- TQoIPObject -----------------------------------------------------------

TQoIPObject::TQoIPObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription)
    : TQoIPBasicObject(AOwner, AID, std::move(ADescription)) {
    // A new panel starts with the default panel master code. The load constructor skips this,
    // because the code comes from the stream.
    ResetMasterCode();
}

TQoIPObject::TQoIPObject(TQoObject* AOwner, ForLoadTag) : TQoIPBasicObject(AOwner, ForLoad{}) {}

std::unique_ptr<TQoObject> TQoIPObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // The second argument is not used.
    return std::unique_ptr<TQoObject>(new TQoIPObject(AOwner, ForLoadTag{}));
}

// Only sub-objects can be children of a panel.
bool TQoIPObject::CanHoldChild(const TQoObject& Child) const { return RxIsA<TQoIPSubObject>(Child); }

void TQoIPObject::ResetMasterCode() { SetMasterCode(QoMasterCodeDefaults().Panel); }

void TQoIPObject::LoadFields(TQoStream& Stream) {
    TQoIPBasicObject::LoadFields(Stream);
    // Panel fields follow the basic ones: the ext mode flag, then the redirect flag.
    FIsExtMode = ReadRxBool(Stream);
    FIsRedirectSubObjectAlarms = ReadRxBool(Stream);
}

void TQoIPObject::SaveFields(TQoStream& Stream) {
    TQoIPBasicObject::SaveFields(Stream);
    WriteRxBool(Stream, FIsExtMode);
    WriteRxBool(Stream, FIsRedirectSubObjectAlarms);
}

TQoStatusData TQoIPObject::StatusExt() const {
    std::lock_guard lock(FStatusLock);
    return FStatusExt;
}

void TQoIPObject::EditStatus(const std::function<void(TQoStatusData&)>& edit) {
    std::lock_guard lock(FStatusLock);
    // The callback runs with FStatusLock held.
    edit(FStatusExt);
}

void TQoIPObject::SetStatus(const TQoStatusData& status) {
    std::lock_guard lock(FStatusLock);
    FStatusExt = status;
}

TQoIPObject::Snapshot TQoIPObject::Take() const {
    // Later rules work on this one copy of the record and flags instead of rereading fields that
    // may change between checks.
    Snapshot s;
    s.Record = StatusExt();
    s.Connected = Connected();
    s.ExtMode = ExtMode();
    s.Redirect = RedirectSubObjectAlarms();
    return s;
}

std::uint8_t TQoIPObject::SubObjectCount() const {
    std::lock_guard lock(TreeLockOf(this));
    // AddSubObject caps the list at 255, so the count fits in a byte.
    return static_cast<std::uint8_t>(ItemCount());
}

std::uint32_t TQoIPObject::UID() const { return ZelkIPObjectUID(FID); }

bool TQoIPObject::AnySubObjectOnGuard() const {
    std::lock_guard lock(TreeLockOf(this));
    for (std::size_t i = 0; i < ItemCount(); ++i)
        if (static_cast<const TQoIPSubObject*>(Item(i))->IsOnGuard()) return true;
    return false;
}

bool TQoIPObject::IsOnGuard() const {
    const Snapshot s = Take();
    // Offline is never on guard. Without ext mode, any loop on guard counts. In ext mode, only
    // redirected sub-objects count.
    if (!s.Connected) return false;
    if (!s.ExtMode) return AnyBit(s.Record.LoopOnGuardMask);
    return s.Redirect && AnySubObjectOnGuard();
}

std::uint8_t TQoIPObject::Status() const {
    const Snapshot s = Take();
    if (!s.Connected) return kZelkStatusOffline;
    // Loops count without ext mode or with redirect; rule 8 applies only without ext mode.
    // Example: ext mode with no redirect ignores loop alarms, and IsOnGuard is false, so only
    // whole-panel bits can raise it above disarmed.
    return PanelStatus(s.Record, !s.ExtMode || s.Redirect, IsOnGuard(), !s.ExtMode);
}

TZelkStatusExt TQoIPObject::ZelkStatusExt() const {
    const Snapshot s = Take();
    // Offline gives a zeroed extended status.
    if (!s.Connected) return {};
    return PanelZelk(s.Record, !s.ExtMode || s.Redirect);
}

bool TQoIPObject::ReadStatus(TQoStatusData& StatusData) {
    const TIPCall call(*this);
    TIPAnswer a;
    // The caller's record is preloaded into the answer, so a failed exchange can hand it back.
    a.Status = StatusData;
    const bool ok = Exchange(IPReadStatusPayload(), {TIPRequest::ReadStatus}, a);
    // A wrong length clears the record; no answer leaves it as it was.
    StatusData = a.Status;
    return ok;
}

void TQoIPObject::SendDeviceCmd(std::uint8_t DeviceCmd, std::uint8_t Param1, std::uint8_t Param2, const TQoKey& Key) {
    const TIPCall call(*this);
    SendOnly(IPRequestLine(FID, IPDeviceCmdPayload(DeviceCmd, Param1, Param2, Key)));
}

void TQoIPObject::SendRelayCmd(std::uint8_t RelayNum, std::uint8_t RelayCmd) {
    const TIPCall call(*this);
    SendOnly(IPRequestLine(FID, IPRelayPayload(MasterCode(), RelayNum, RelayCmd)));
}

void TQoIPObject::SendActivatorCmd(std::uint8_t ActivatorNum, std::uint8_t ActivatorCmd) {
    const TIPCall call(*this);
    SendOnly(IPRequestLine(FID, IPActivatorPayload(MasterCode(), ActivatorNum, ActivatorCmd)));
}

void TQoIPObject::ReadObjectInfo() {
    const TIPCall call(*this);
    // Starting from the stored values keeps them if ReadID fails.
    std::uint32_t id = DeviceID();
    std::uint8_t upgrade = DeviceUpgrade();
    // The ID is stored only after a successful read that no newer connection has superseded.
    if (ReadID(id, upgrade) && !IPInfoReadSuperseded(*this)) {
        std::lock_guard lock(FStatusLock);
        FDeviceID = id;
        FDeviceUpgrade = upgrade;
    }
    TQoStatusData record = StatusExt();
    const bool ok = ReadStatus(record);
    // A read for a connection that went, or that a newer one replaced,
    // decides nothing: the newer connection's read does.
    if (IPInfoReadSuperseded(*this)) return;
    // ExtVersion records whether the status read succeeded. A failed read also clears the record.
    FIsExtVersion = ok;
    SetStatus(ok ? record : TQoStatusData{});
    TQoIPController* c = Controller();
    // Reported on the controller's thread, like every event of the family.
    if (ok && c != nullptr && !FRemoved) c->ReportInfoRead(*this);
}

void TQoIPObject::UpdateObjectStatus() {
    const TIPCall call(*this);
    // Only panels whose last info read succeeded are polled. The outcome of ReadStatus is stored
    // even on failure, following the rules in ReadStatus.
    if (!ExtVersion()) return;
    TQoStatusData record = StatusExt();
    ReadStatus(record);
    SetStatus(record);
}

void TQoIPObject::RaiseObjectStatus(TQoObject* Sender) {
    // Throws through EventController when the owner is not a controller.
    if (TQoIPController* c = EventController()) c->RaiseStatus(Sender, *this);
}

void TQoIPObject::SetExtMode(bool Value) {
    const TIPCall call(*this);
    // The owner check comes first, so a wrong owner throws before the flag changes.
    TQoIPController* c = EventController();
    if (Owner() == nullptr || Value == ExtMode()) return;
    FIsExtMode = Value;
    // With no sub-objects, only the flag changes.
    if (ItemCount() == 0) return;
    if (Value) UpdateObjectStatus();
    if (c == nullptr || !Connected() || !c->Active() || FRemoved) return;
    // Notes are built inside the NoteSubObject callback and raised after it returns. The loop ends
    // when NoteSubObject returns false.
    for (std::size_t i = 0;; ++i) {
        TQoIPController::TZelkNote note;
        if (!c->NoteSubObject(*this, i, [&](const TQoIPSubObject& sub) {
                note = Value ? c->NoteConnected(this, sub) : c->NoteDisconnected(this, sub);
            }))
            break;
        c->Raise(note);
    }
    // A redirected panel's own status depends on ext mode, so it is raised again.
    if (RedirectSubObjectAlarms()) RaiseObjectStatus(this);
}

void TQoIPObject::SetRedirectSubObjectAlarms(bool Value) {
    const TIPCall call(*this);
    // Called only for its owner check, which may throw.
    EventController();
    RxSetRedirectSubObjectAlarms(FIsRedirectSubObjectAlarms, Value, [this] {
        // The callback raises a status only when the panel has an owner.
        if (Owner() != nullptr) RaiseObjectStatus(this);
    });
}

TQoIPSubObject* TQoIPObject::AddSubObject(std::uint8_t AID, const std::u16string& ADescription) {
    const TIPCall call(*this);
    TQoIPController* c = EventController();
    TQoIPSubObject* sub = nullptr;
    {
        std::lock_guard lock(TreeLockOf(this));
        // Fails with null on a duplicate ID or once 255 sub-objects exist.
        if (IsSubObjectIDAlreadyExists(AID) || ItemCount() >= 255) return nullptr;
        FItems.push_back(std::make_unique<TQoIPSubObject>(this, AID, ADescription));
        sub = static_cast<TQoIPSubObject*>(FItems.back().get());
    }
    UpdateObjectStatus();
    if (c != nullptr && Connected() && ExtMode()) {
        TQoIPController::TZelkNote note;
        {
            std::lock_guard lock(TreeLockOf(this));
            // Looked up again by ID, because the list was unlocked while the status was read.
            if (TQoIPSubObject* now = GetSubObjectByID(AID)) note = c->NoteConnected(this, *now);
        }
        c->Raise(note);
    }
    std::lock_guard lock(TreeLockOf(this));
    // Returns null if, by now, the ID belongs to another object or to none.
    return GetSubObjectByID(AID) == sub ? sub : nullptr;
}

void TQoIPObject::RemoveSubObject(TQoIPSubObject* ASubObject) {
    IPRefuseUnderReceiverLock();
    if (ASubObject != nullptr) RemoveSubObjectByID(ASubObject->ID());
}

void TQoIPObject::RemoveSubObjectByID(std::uint8_t AID) {
    const TIPCall call(*this);
    TQoIPController* c = EventController();
    // Its reports are noted while it is still in the list and raised once
    // it is out, with no lock held.
    TQoIPController::TZelkNote offline, status;
    std::unique_ptr<TQoObject> gone;
    {
        std::lock_guard lock(TreeLockOf(this));
        TQoIPSubObject* sub = GetSubObjectByID(AID);
        if (sub == nullptr) return;
        // Notes are made only while connected, in ext mode and with an active controller. The
        // status note is added only with redirect.
        if (c != nullptr && Connected() && ExtMode() && c->Active()) {
            offline = c->NoteDisconnected(this, *sub);
            if (RedirectSubObjectAlarms()) status = c->NoteStatus(this, *this);
        }
        const auto it = std::find_if(FItems.begin(), FItems.end(),
                                     [sub](const auto& item) { return item.get() == sub; });
        // Moving the object into gone keeps it alive until the function returns, after both notes
        // are raised.
        gone = std::move(*it);
        FItems.erase(it);
    }
    // Without a controller, no notes were made.
    if (c == nullptr) return;
    c->Raise(offline);
    c->Raise(status);
}

TQoIPSubObject* TQoIPObject::GetSubObjectByID(std::uint8_t AID) const {
    std::lock_guard lock(TreeLockOf(this));
    // Returns the first match by linear search.
    for (const auto& item : FItems)
        if (auto* sub = static_cast<TQoIPSubObject*>(item.get()); sub->ID() == AID) return sub;
    return nullptr;
}

bool TQoIPObject::IsSubObjectIDAlreadyExists(std::uint8_t AID) const { return GetSubObjectByID(AID) != nullptr; }

TQoIPSubObject* TQoIPObject::GetSubObjectByIndex(std::uint8_t Index) const {
    std::lock_guard lock(TreeLockOf(this));
    // The index is passed to Item unchecked.
    return static_cast<TQoIPSubObject*>(Item(Index));
}

// ---- TQoIPSubObject --------------------------------------------------------

TQoIPSubObject::TQoIPSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoIPSimpleObject(AOwner, std::move(ADescription)), FID(AID) {}

std::unique_ptr<TQoObject> TQoIPSubObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // Created with ID 0 and an empty description; LoadFields sets both.
    return std::make_unique<TQoIPSubObject>(AOwner, 0, std::u16string{});
}

// Null when the owner is not a panel. UID, Status and the guard checks all handle that case.
TQoIPObject* TQoIPSubObject::OwnerObject() const { return dynamic_cast<TQoIPObject*>(Owner()); }

TQoIPController* TQoIPSubObject::Controller() const {
    TQoIPObject* owner = OwnerObject();
    return owner != nullptr ? dynamic_cast<TQoIPController*>(owner->Owner()) : nullptr;
}

TQoObjectLoopMask TQoIPSubObject::LoopMask() const {
    // The loop mask shares the description lock.
    std::lock_guard lock(FDescriptionLock);
    return FLoopMask;
}

void TQoIPSubObject::SetLoopMask(const TQoObjectLoopMask& Value) {
    std::lock_guard lock(FDescriptionLock);
    FLoopMask = Value;
}

void TQoIPSubObject::LoadFields(TQoStream& Stream) {
    TQoIPSimpleObject::LoadFields(Stream);
    // Sub-object fields follow the description: a u8 ID, then the loop mask.
    FID = Stream.ReadU8();
    SetLoopMask(ReadObjectLoopMask(Stream));
}

void TQoIPSubObject::SaveFields(TQoStream& Stream) {
    TQoIPSimpleObject::SaveFields(Stream);
    Stream.WriteU8(FID);
    WriteObjectLoopMask(Stream, LoopMask());
}

std::uint32_t TQoIPSubObject::UID() const {
    const TQoIPObject* owner = OwnerObject();
    // Without a panel owner, the UID is 0.
    return owner != nullptr ? ZelkIPObjectUID(owner->ID(), FID) : 0;
}

namespace {

// The zone bit of a sub-object (ID from 1) in its owner's zones on guard; ID 0
// lies outside the set.
bool ZoneOnGuard(std::uint8_t id, const TQoStatusData& s) {
    // Example: ID 3 tests bit 2. ID 0 becomes 255 after the cast.
    return IsLoopInMask(static_cast<std::uint8_t>(id - 1), s.ZoneOnGuardMask);
}

}  // namespace

std::uint8_t TQoIPSubObject::Status() const {
    const TQoIPObject* owner = OwnerObject();
    // A sub-object is offline unless its panel is connected and in ext mode. Whole-panel alarm
    // bits do not count here, only loops shared with the sub-object's mask.
    if (owner == nullptr || !owner->Connected() || !owner->ExtMode()) return kZelkStatusOffline;
    const TQoStatusData s = owner->StatusExt();
    const TQoObjectLoopMask loops = LoopMask();
    if (LoopMasksIntersect(loops, s.AlarmLevel1Status.LoopMask) ||
        LoopMasksIntersect(loops, s.AlarmLevel2Status.LoopMask))
        return kZelkStatusAlarm;
    const bool g = ZoneOnGuard(FID, s);
    // Trouble counts only when the sub-object's zone is on guard.
    if (g && LoopMasksIntersect(loops, s.TroubleStatus.LoopMask)) return kZelkStatusTrouble;
    return g ? kZelkStatusArmed : kZelkStatusDisarmed;
}

bool TQoIPSubObject::IsOnGuard() const {
    const TQoIPObject* owner = OwnerObject();
    if (owner == nullptr || !owner->Connected() || !owner->ExtMode()) return false;
    return ZoneOnGuard(FID, owner->StatusExt());
}

TZelkStatusExt TQoIPSubObject::ZelkStatusExt() const {
    const TQoIPObject* owner = OwnerObject();
    if (owner == nullptr || !owner->Connected() || !owner->ExtMode()) return {};
    const TQoStatusData s = owner->StatusExt();
    const TQoObjectLoopMask loops = LoopMask();
    TZelkStatusExt z{};
    z.DevStatus = ZelkPanelDevStatus(s);
    // Each mask is cut to the sub-object's loops. Example: loops 0x03 and owner loops on guard
    // 0x06 give 0x02.
    Put6(z.LoopAlarmMask, AndLoopMask(loops, OrMask(s.AlarmLevel1Status.LoopMask, s.AlarmLevel2Status.LoopMask)));
    Put6(z.LoopOnGuardMask, AndLoopMask(loops, s.LoopOnGuardMask));
    Put6(z.LoopFailureMask, AndLoopMask(loops, s.TroubleStatus.LoopMask));
    // ID 0 never passes ZoneOnGuard, so FID - 1 is never used for it. The zone mask holds only
    // this sub-object's own bit.
    if (ZoneOnGuard(FID, s)) SetObjectLoopInMask(static_cast<std::uint8_t>(FID - 1), z.ZoneOnGuardMask, true);
    return z;
}

// ---- TQoIPHub --------------------------------------------------------------

TQoIPHub::TQoIPHub(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription)
    : TQoIPBasicObject(AOwner, AID, std::move(ADescription)) {
    // A new hub starts with the default hub master code.
    ResetMasterCode();
}

TQoIPHub::TQoIPHub(TQoObject* AOwner, ForLoadTag) : TQoIPBasicObject(AOwner, ForLoad{}) {}

std::unique_ptr<TQoObject> TQoIPHub::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoIPHub(AOwner, ForLoadTag{}));
}

// Only hub objects can be children of a hub.
bool TQoIPHub::CanHoldChild(const TQoObject& Child) const { return RxIsA<TQoIPHubObject>(Child); }

void TQoIPHub::ResetMasterCode() { SetMasterCode(QoMasterCodeDefaults().Hub); }

std::uint8_t TQoIPHub::HubObjectCount() const {
    std::lock_guard lock(TreeLockOf(this));
    return static_cast<std::uint8_t>(ItemCount());
}

std::uint32_t TQoIPHub::UID() const { return ZelkIPHubUID(FID); }

// A hub keeps no status record. It reports only offline or disarmed.
std::uint8_t TQoIPHub::Status() const { return Connected() ? kZelkStatusDisarmed : kZelkStatusOffline; }

TQoIPHubObject* TQoIPHub::AddHubObject(std::uint8_t AID, const std::u16string& ADescription) {
    const TIPCall call(*this);
    TQoIPController* c = EventController();
    TQoIPHubObject* added = nullptr;
    {
        std::lock_guard lock(TreeLockOf(this));
        // Fails with null on a duplicate ID or once 255 hub objects exist.
        if (IsHubObjectIDAlreadyExists(AID) || ItemCount() >= 255) return nullptr;
        FItems.push_back(std::make_unique<TQoIPHubObject>(this, AID, ADescription));
        added = static_cast<TQoIPHubObject*>(FItems.back().get());
    }
    // While the hub is offline, the new object is returned with no reset or reports.
    if (!Connected()) return added;
    added->ResetHubObjectStatus();
    // Each step looks the ID up again, because the list is unlocked between steps.
    TQoIPHubObject* now = GetHubObjectByID(AID);
    if (now != nullptr && now->Connected() && c != nullptr) {
        c->OnHubObjectConnected(this, FID, AID);
        if ((now = GetHubObjectByID(AID)) != nullptr) c->RaiseConnected(this, *now);
    }
    // Returns null if the ID no longer maps to the added object.
    return GetHubObjectByID(AID) == added ? added : nullptr;
}

void TQoIPHub::RemoveHubObject(TQoIPHubObject* AHubObject) {
    IPRefuseUnderReceiverLock();
    if (AHubObject != nullptr) RemoveHubObjectByID(AHubObject->ID());
}

void TQoIPHub::RemoveHubObjectByID(std::uint8_t AID) {
    const TIPCall call(*this);
    TQoIPController* c = EventController();
    // Its offline report is noted while it is in the list and raised once it
    // is out, with no lock held.
    bool offline = false;
    TQoIPController::TZelkNote zelk;
    std::unique_ptr<TQoObject> gone;
    {
        std::lock_guard lock(TreeLockOf(this));
        TQoIPHubObject* h = GetHubObjectByID(AID);
        if (h == nullptr) return;
        // Reports are noted only when both the hub and the hub object are connected. In that case
        // c is non-null, so the calls after the lock are valid.
        if (c != nullptr && Connected() && h->Connected()) {
            offline = true;
            zelk = c->NoteDisconnected(this, *h);
        }
        const auto it = std::find_if(FItems.begin(), FItems.end(), [h](const auto& item) { return item.get() == h; });
        // Ownership moves into gone, so the object outlives the reports raised below.
        gone = std::move(*it);
        FItems.erase(it);
    }
    if (!offline) return;
    // The controller learns of the disconnect before the note is raised.
    c->OnHubObjectDisconnected(this, FID, AID);
    c->Raise(zelk);
}

TQoIPHubObject* TQoIPHub::GetHubObjectByID(std::uint8_t AID) const {
    std::lock_guard lock(TreeLockOf(this));
    for (const auto& item : FItems)
        if (auto* h = static_cast<TQoIPHubObject*>(item.get()); h->ID() == AID) return h;
    return nullptr;
}

bool TQoIPHub::IsHubObjectIDAlreadyExists(std::uint8_t AID) const { return GetHubObjectByID(AID) != nullptr; }

TQoIPHubObject* TQoIPHub::GetHubObjectByIndex(std::uint8_t Index) const {
    std::lock_guard lock(TreeLockOf(this));
    // The index is passed to Item unchecked.
    return static_cast<TQoIPHubObject*>(Item(Index));
}

// ---- TQoIPHubObject --------------------------------------------------------

TQoIPHubObject::TQoIPHubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoIPSimpleObject(AOwner, std::move(ADescription)), FID(AID) {}

std::unique_ptr<TQoObject> TQoIPHubObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // Created with ID 0 and an empty description; LoadFields reads the ID.
    return std::make_unique<TQoIPHubObject>(AOwner, 0, std::u16string{});
}

TQoIPHub* TQoIPHubObject::OwnerHub() const { return dynamic_cast<TQoIPHub*>(Owner()); }

TQoIPController* TQoIPHubObject::Controller() const {
    TQoIPHub* hub = OwnerHub();
    // Null unless the hub object sits under a hub whose owner is a controller.
    return hub != nullptr ? dynamic_cast<TQoIPController*>(hub->Owner()) : nullptr;
}

void TQoIPHubObject::LoadFields(TQoStream& Stream) {
    TQoIPSimpleObject::LoadFields(Stream);
    // The only hub object field after the description is a u8 ID.
    FID = Stream.ReadU8();
}

void TQoIPHubObject::SaveFields(TQoStream& Stream) {
    TQoIPSimpleObject::SaveFields(Stream);
    Stream.WriteU8(FID);
}

TQoStatusData TQoIPHubObject::StatusExt() const {
    std::lock_guard lock(FStatusLock);
    return FStatusExt;
}

void TQoIPHubObject::EditStatus(const std::function<void(TQoStatusData&)>& edit) {
    std::lock_guard lock(FStatusLock);
    edit(FStatusExt);
}

std::uint32_t TQoIPHubObject::UID() const {
    const TQoIPHub* hub = OwnerHub();
    return hub != nullptr ? ZelkIPHubUID(hub->ID(), FID) : 0;
}

// On guard means connected with at least one loop on guard.
bool TQoIPHubObject::IsOnGuard() const { return Connected() && AnyBit(StatusExt().LoopOnGuardMask); }

std::uint8_t TQoIPHubObject::Status() const {
    const TQoIPHub* hub = OwnerHub();
    if (hub == nullptr || !hub->Connected() || !Connected()) return kZelkStatusOffline;
    // Offline unless both the hub and the hub object are connected. Loops and rule 8 always apply,
    // as for a panel without ext mode.
    return PanelStatus(StatusExt(), true, IsOnGuard(), true);
}

TZelkStatusExt TQoIPHubObject::ZelkStatusExt() const {
    // Only the hub object's own connection is checked here. When connected, every mask is filled.
    if (!Connected()) return {};
    return PanelZelk(StatusExt(), true);
}

void TQoIPHubObject::ResetHubObjectStatus() {
    // The record is cleared under the lock, then a status is raised when a controller exists.
    EditStatus([](TQoStatusData& s) { s = TQoStatusData{}; });
    TQoIPController* c = Controller();
    if (c != nullptr) c->RaiseStatus(this, *this);
}
