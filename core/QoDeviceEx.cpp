/*
 * Layers the device drivers' link traffic. TQoSimpleDevice sends a request straight over its owner
 * channel, or, behind a hub, wraps it in the hub's envelope: flush, forward, pause, then fetch.
 * TQoReplyCheck then checks the echo and length of each reply. TQoBaseDevice adds the master-code,
 * clock and radio-image commands, with the master code guarded by FFieldLock. TQoControlDevice is
 * a panel whose children are TQoSubDevice zones; it stores the last status record, and both it and
 * its zones derive their reported status from that record. Steps that must not interleave with
 * other exchanges hold the channel lock throughout.
 */
#include "core/QoDeviceEx.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/QoEventSender.h"
#include "core/QoMasterCode.h"
#include "core/QoTransfer.h"
#include "platform/Clock.h"

namespace {

// Appends the value low byte first: 0x12345678 goes out as 78 56 34 12.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends all 7 key bytes, so each key or code field in a request has a fixed width.
void PutKey(std::vector<std::uint8_t>& out, const TQoKey& key) { out.insert(out.end(), key.begin(), key.end()); }

template <std::size_t N>
bool AnyByte(const std::array<std::uint8_t, N>& bytes) {
    // True when any byte is nonzero, that is, when the loop set is not empty.
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

TQoLoopMask OrMask(const TQoLoopMask& a, const TQoLoopMask& b) {
    TQoLoopMask r{};
    // Byte-wise union of two 6-byte loop sets.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(a[i] | b[i]);
    return r;
}

// The first six bytes of an 8-byte loop set from a 6-byte one.
TQoObjectLoopMask Widen(const TQoLoopMask& m) {
    // Bytes 6 and 7 stay zero, so loops 49 to 64 are never set in the widened set.
    TQoObjectLoopMask r{};
    std::copy(m.begin(), m.end(), r.begin());
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies

std::uint32_t TQoReply::U32(std::size_t Offset) const {
    // Little-endian read of bytes Offset to Offset+3; callers first pass a reply check that makes
    // Len cover them, e.g. AtLeast(6) before U32(1).
    return static_cast<std::uint32_t>(Data[Offset]) | (static_cast<std::uint32_t>(Data[Offset + 1]) << 8) |
           (static_cast<std::uint32_t>(Data[Offset + 2]) << 16) | (static_cast<std::uint32_t>(Data[Offset + 3]) << 24);
}

bool TQoReplyCheck::Accepts(const TQoReply& Reply, std::uint8_t Command) const {
    // Rejects an empty reply, a length beyond the buffer, or a first byte that is not the echo of
    // the request's command.
    if (Reply.Len == 0 || Reply.Len > Reply.Data.size() || Reply.Data[0] != Command) return false;
    if (Reply.Len < MinLen || Reply.Len > MaxLen) return false;
    // With ResultByte set, byte 1 is the device's result and 0 means refused; a bare one-byte echo
    // also fails here.
    if (ResultByte && (Reply.Len < 2 || Reply.Data[1] == 0)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Hub forwarding envelope

bool QoHubFlushInternalBuffer(TQoChannel& Channel, std::uint32_t HubID) {
    // The lock spans every round, so no other exchange can leave a new reply in the hub while it
    // is drained.
    TQoChannelLock lock(Channel);
    std::array<std::uint8_t, kQoHubFlushMaxLen> buf{};
    // Each round fetches one reply the hub still holds; buf is reused and its first byte rewritten
    // each time, since the exchange overwrites it.
    for (unsigned round = 0; round < kQoHubFlushMaxRounds; ++round) {
        buf[0] = kQoCmdHubFetch;
        std::uint16_t len = 1;
        // No pause between rounds: the hub hands over what it holds at once.
        if (!Channel.DoDataExchange(HubID, len, buf.data(), kQoHubFlushMaxLen, 1, 0)) return true;
        // A reply of just the echo means the hub holds nothing more.
        if (len == 1) return true;
    }
    // The hub still handed over data after the last round, so the caller does not forward.
    return false;
}

bool QoHubForwardExchange(TQoChannel& Channel, std::uint32_t HubID, std::uint32_t DeviceID, const std::uint8_t* Request,
                          std::uint16_t RequestLen, std::uint16_t MaxLen, TQoReply& Reply) {
    // The inner length must fit the one-byte length field, and header plus request must fit
    // MaxLen: with MaxLen 31, a request can be at most 31 minus kQoHubForwardHeader bytes.
    if (Request == nullptr || RequestLen == 0 || RequestLen > 255 || MaxLen > kQoExchangeBufferSize ||
        RequestLen + kQoHubForwardHeader > MaxLen)
        return false;
    TQoChannelLock lock(Channel);
    // Stale replies are drained first, so the fetch below returns the answer to this request and
    // not an older one.
    if (!QoHubFlushInternalBuffer(Channel, HubID)) return false;

    std::array<std::uint8_t, kQoExchangeBufferSize> buf{};
    buf[0] = kQoCmdHubForward;
    // The target device's ID goes into bytes 1 to 4, low byte first; the inner length goes into
    // byte 5, and the inner request follows the header.
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(DeviceID >> (8 * i));
    buf[5] = static_cast<std::uint8_t>(RequestLen);
    std::memcpy(buf.data() + kQoHubForwardHeader, Request, RequestLen);
    std::uint16_t len = static_cast<std::uint16_t>(RequestLen + kQoHubForwardHeader);
    if (!Channel.DoDataExchange(HubID, len, buf.data(), MaxLen, Channel.MaxLinkAttempts(), Channel.LinkAttemptDelay()))
        return false;
    // The hub accepts with exactly two bytes, the echo and 1; any other reply means the request
    // was not taken.
    if (len != 2 || buf[1] != 1) return false;

    // The device behind the hub needs this long to answer the hub.
    std::this_thread::sleep_for(std::chrono::milliseconds(qor::platform::CurrentPauses().HubFetchDelayMs));

    // The fetch reuses the same buffer; its reply replaces the forward request.
    buf[0] = kQoCmdHubFetch;
    len = 1;
    if (!Channel.DoDataExchange(HubID, len, buf.data(), MaxLen, Channel.MaxLinkAttempts(), Channel.LinkAttemptDelay()))
        return false;
    // Nothing behind the header (the bare echo: no reply waiting) fails.
    if (len <= kQoHubFetchHeader || len > MaxLen) return false;
    // The hub's header is stripped, so Reply begins with the inner device's own echo; e.g. a
    // 12-byte fetch reply leaves 12 minus kQoHubFetchHeader bytes.
    Reply.Len = static_cast<std::uint16_t>(len - kQoHubFetchHeader);
    std::memcpy(Reply.Data.data(), buf.data() + kQoHubFetchHeader, Reply.Len);
    return true;
}

// ---------------------------------------------------------------------------
// TQoSimpleDevice

TQoChannel* TQoSimpleDevice::OwnerChannel() const {
    // A device owned directly by a channel exchanges on that channel.
    TQoObject* owner = Owner();
    if (auto* channel = dynamic_cast<TQoChannel*>(owner)) return channel;
    // Only a hub holds devices, so a device owned by a device is behind a hub.
    if (auto* hub = dynamic_cast<TQoDevice*>(owner)) return dynamic_cast<TQoChannel*>(hub->Owner());
    return nullptr;
}

bool TQoSimpleDevice::IsBehindHub() const {
    const TQoChannel* channel = OwnerChannel();
    // HubMode must be on and the device's owner must not be the channel itself, which is the case
    // only for a device owned by a hub.
    return channel != nullptr && channel->HubMode() && Owner() != channel;
}

std::uint32_t TQoSimpleDevice::UID() const { return ZelkCoreUID(ID()); }

bool TQoSimpleDevice::TransactDirect(std::uint32_t Address, const std::vector<std::uint8_t>& Request,
                                     std::uint16_t MaxLen, const TQoReplyCheck& Check, TQoReply& Reply) {
    TQoChannel* channel = OwnerChannel();
    // Rejects a missing channel, an empty request, or a request or MaxLen that does not fit the
    // exchange buffer.
    if (channel == nullptr || Request.empty() || Request.size() > MaxLen || MaxLen > kQoExchangeBufferSize)
        return false;
    try {
        TQoChannelLock lock(*channel);
        TQoReply reply;
        // The request is copied into the reply buffer, which DoDataExchange overwrites in place;
        // len goes in as the request length and comes back as the reply length.
        std::copy(Request.begin(), Request.end(), reply.Data.begin());
        std::uint16_t len = static_cast<std::uint16_t>(Request.size());
        if (!channel->DoDataExchange(Address, len, reply.Data.data(), MaxLen, channel->MaxLinkAttempts(),
                                     channel->LinkAttemptDelay()))
            return false;
        reply.Len = len;
        // The check compares the echo with the request's command, Request[0].
        if (!Check.Accepts(reply, Request[0])) return false;
        // Reply is written only on success, so a failed call leaves the caller's record unchanged.
        Reply = reply;
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoSimpleDevice::Transact(const std::vector<std::uint8_t>& Request, std::uint16_t MaxLen,
                               const TQoReplyCheck& Check, TQoReply& Reply) {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr || Request.empty()) return false;
    try {
        TQoChannelLock lock(*channel);
        // The lock is taken before the route is chosen, so the hub test and the exchange see the
        // same tree.
        if (!IsBehindHub()) return TransactDirect(ID(), Request, MaxLen, Check, Reply);
        const auto* hub = dynamic_cast<const TQoDevice*>(Owner());
        // A hub is found only as the owner; the inner request must fit the envelope's one-byte
        // length field.
        if (hub == nullptr || Request.size() > 255) return false;
        TQoReply reply;
        if (!QoHubForwardExchange(*channel, hub->ID(), ID(), Request.data(), static_cast<std::uint16_t>(Request.size()),
                                  MaxLen, reply))
            return false;
        // The check applies to the inner reply, whose first byte is the forwarded device's own
        // echo.
        if (!Check.Accepts(reply, Request[0])) return false;
        Reply = reply;
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoSimpleDevice::ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) {
    TQoReply r;
    // Always sent straight to AID, even for a device behind a hub, so 0 or another address can be
    // probed; the reply must hold the echo, 4 ID bytes and the upgrade byte.
    if (!TransactDirect(AID, {kQoCmdReadID}, 31, TQoReplyCheck::AtLeast(6), r)) return false;
    AID = r.U32(1);
    Upgrade = r[5];
    return true;
}

// ---------------------------------------------------------------------------
// TQoBaseDevice

TQoBaseDevice::TQoBaseDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                             const TQoKey* AMasterCode)
    : TQoSimpleDevice(AOwner, AID, ADescription) {
    // Without a code the field keeps its declared initial value; TQoControlDevice then sets the
    // panel default.
    if (AMasterCode != nullptr) FMasterCode = *AMasterCode;
}

void TQoBaseDevice::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoSimpleDevice::SaveToStream(Stream);
        // The master code follows the simple-device block; LoadFromStream reads it back in the
        // same order.
        WriteKey(Stream, MasterCode());
    });
}

void TQoBaseDevice::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoSimpleDevice::LoadFromStream(Stream);
        SetMasterCode(ReadKey(Stream));
    });
}

TQoKey TQoBaseDevice::MasterCode() const {
    // Returned by value under FFieldLock, so a reader never sees a code half written by another
    // thread.
    std::lock_guard lock(FFieldLock);
    return FMasterCode;
}

void TQoBaseDevice::SetMasterCode(const TQoKey& Value) {
    std::lock_guard lock(FFieldLock);
    FMasterCode = Value;
}

bool TQoBaseDevice::WriteNewMasterCode(const TQoKey& NewMasterCode) {
    std::vector<std::uint8_t> request{kQoCmdWriteMasterCode};
    // The request carries the stored code and then the new one: command plus 14 bytes.
    PutKey(request, MasterCode());
    PutKey(request, NewMasterCode);
    TQoReply r;
    if (!Transact(request, 31, TQoReplyCheck::Result(), r)) return false;
    // Stored only after the device has accepted it with a nonzero result, so the driver keeps the
    // code the device now holds.
    SetMasterCode(NewMasterCode);
    return true;
}

bool TQoBaseDevice::DoOpenMasterMode(std::uint8_t Mode, std::uint16_t MaxLen) {
    std::vector<std::uint8_t> request{kQoCmdOpenMasterMode};
    // The request is the command, the 7-byte code and the mode, 9 bytes in all; MaxLen lets the
    // hub variant allow a longer reply.
    PutKey(request, MasterCode());
    request.push_back(Mode);
    TQoReply r;
    return Transact(request, MaxLen, TQoReplyCheck::Result(), r);
}

// 15 bytes is the reply limit for a direct link.
bool TQoBaseDevice::OpenMasterMode(std::uint8_t Mode) { return DoOpenMasterMode(Mode, 15); }

bool TQoBaseDevice::CloseMasterMode(std::uint8_t Mode) {
    TQoReply r;
    // Any nonzero mode is sent as flag 1; the device must answer with the bare one-byte echo.
    return Transact({kQoCmdCloseMasterMode, static_cast<std::uint8_t>(Mode != 0 ? 1 : 0)}, 15,
                    TQoReplyCheck::Exactly(1), r);
}

bool TQoBaseDevice::DoReadRTC(double& Value, std::uint16_t MaxLen) {
    TQoReply r;
    if (!Transact({kQoCmdReadRTC}, MaxLen, TQoReplyCheck::Exactly(5), r)) return false;
    // Bytes 1 to 4 hold the device's seconds; daylight saving is decided for that moment, not for
    // the present.
    Value = DeviceTimeToDateTime(r.U32(1));
    return true;
}

bool TQoBaseDevice::ReadRTC(double& Value) { return DoReadRTC(Value, 15); }

bool TQoBaseDevice::DoWriteRTC(double Value, std::uint16_t MaxLen) {
    // Worked out before the channel is locked; a date the device's 32-bit
    // seconds cannot hold is never sent.
    const std::optional<std::uint32_t> seconds = DateTimeToDeviceTime(Value);
    if (!seconds) return false;
    std::vector<std::uint8_t> request{kQoCmdWriteRTC};
    PutKey(request, MasterCode());
    // The request is the command, the 7-byte code and the 4-byte seconds, low byte first: 12
    // bytes.
    PutU32(request, *seconds);
    TQoReply r;
    return Transact(request, MaxLen, TQoReplyCheck::Result(), r);
}

bool TQoBaseDevice::WriteRTC(double Value) { return DoWriteRTC(Value, 15); }

bool TQoBaseDevice::IsValidMasterCode() {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    // The lock spans both steps, so no other command runs while master mode is open.
    TQoChannelLock lock(*channel);
    // Opening succeeds only when the device accepts the stored code; the close result is ignored,
    // since the code has already been proven.
    if (!OpenMasterMode(0)) return false;
    CloseMasterMode(0);
    return true;
}

bool TQoBaseDevice::ReadRFProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    bool ok = false;
    try {
        // The lock is held for the whole image, so no other command interleaves with the block
        // reads.
        TQoChannelLock lock(*channel);
        TQoTransferProgress progress(ProgressBar);
        // The stream is cleared first, so on success it holds exactly the image.
        Stream->Clear();
        std::vector<std::uint8_t> image;
        image.reserve(kRFImageSize);
        // Blocks are read from address 0 in steps of kRFBlockSize up to kRFImageSize.
        for (std::size_t address = 0; address < kRFImageSize; address += kRFBlockSize) {
            std::array<std::uint8_t, kRFBlockSize> block{};
            std::uint8_t count = kRFBlockSize;
            // A short block would leave a hole in the image: the read fails.
            if (!ReadRFMemory(static_cast<std::uint16_t>(address), count, block) || count != kRFBlockSize)
                throw EQoStreamError("RF block");
            image.insert(image.end(), block.begin(), block.end());
            progress.Step(address + kRFBlockSize, kRFImageSize);
        }
        // The image goes into the stream only once it is complete.
        Stream->WriteBuffer(image.data(), image.size());
        progress.Finish();
        // The stream is rewound so the caller reads it from the start.
        Stream->SetPosition(0);
        ok = true;
    } catch (...) {
        ok = false;
    }
    // Any failure, including a short block, leaves the stream empty and not partly filled.
    if (!ok) Stream->Clear();
    return ok;
}

bool TQoBaseDevice::WriteRFProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    try {
        TQoChannelLock lock(*channel);
        TQoTransferProgress progress(ProgressBar);
        // The image as ReadRFProgram delivers it, whole.
        if (Stream->Size() != kRFImageSize) return false;
        // Rewound so that block n comes from stream offset n times kRFBlockSize, matching its
        // device address.
        Stream->SetPosition(0);
        for (std::size_t address = 0; address < kRFImageSize; address += kRFBlockSize) {
            std::array<std::uint8_t, kRFBlockSize> block{};
            Stream->ReadBuffer(block.data(), block.size());
            // A refused block stops the write at once; blocks already sent stay written on the
            // device.
            if (!WriteRFMemory(static_cast<std::uint16_t>(address), kRFBlockSize, block)) return false;
            progress.Step(address + kRFBlockSize, kRFImageSize);
        }
        progress.Finish();
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// TQoSubDevice

TQoSubDevice::TQoSubDevice(TQoObject* AOwner, std::uint8_t AID, const std::u16string& ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(ADescription) {}

std::unique_ptr<TQoSubDevice> TQoSubDevice::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // A blank zone for LoadFromStream to fill; the second argument is ignored.
    return std::make_unique<TQoSubDevice>(AOwner, 0, std::u16string());
}

void TQoSubDevice::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoObject::SaveToStream(Stream);
        // Zone block after the object block: ID (1), description (16-bit count), loop set (8).
        Stream.WriteU8(FID);
        Stream.WriteText16(FDescription);
        WriteObjectLoopMask(Stream, LoopMask());
    });
}

void TQoSubDevice::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoObject::LoadFromStream(Stream);
        const std::uint8_t id = Stream.ReadU8();
        std::u16string description = Stream.ReadText16();
        const TQoObjectLoopMask mask = ReadObjectLoopMask(Stream);
        // Assigned only after all three reads, so a short stream changes nothing.
        FID = id;
        FDescription = std::move(description);
        SetLoopMask(mask);
    });
}

TQoControlDevice* TQoSubDevice::Panel() const { return dynamic_cast<TQoControlDevice*>(Owner()); }

void TQoSubDevice::SetID(std::uint8_t Value) {
    // 0 is never a zone number, and an unchanged ID needs no duplicate check.
    if (Value == 0 || Value == FID) return;
    TQoControlDevice* panel = Panel();
    // A zone with no panel takes any nonzero ID unchecked.
    if (panel == nullptr) {
        FID = Value;
        return;
    }
    TQoOptionalChannelLock lock(panel->OwnerChannel());
    // An ID already used by another zone of the panel is dropped silently and the old ID stays.
    if (panel->IsSubDeviceIDAlreadyExists(Value)) return;
    FID = Value;
}

TQoObjectLoopMask TQoSubDevice::LoopMask() const {
    // FMaskLock lets status readers copy the set while another thread replaces it.
    std::lock_guard lock(FMaskLock);
    return FLoopMask;
}

void TQoSubDevice::SetLoopMask(const TQoObjectLoopMask& Value) {
    std::lock_guard lock(FMaskLock);
    FLoopMask = Value;
}

std::uint32_t TQoSubDevice::UID() const {
    const TQoControlDevice* panel = Panel();
    if (panel == nullptr) return 0;
    const int type = ZelkCoreTypeCode(panel->ID());
    // A panel ID with no core type code gives UID 0.
    if (type < 0) return 0;
    // Built from the panel's type code with 0x10 added, the low 16 bits of the panel ID, and the
    // zone number.
    return MakeZelkUID(static_cast<std::uint8_t>(type | 0x10), static_cast<std::uint16_t>(panel->ID()), ID());
}

std::uint8_t TQoSubDevice::StatusEx() const {
    const TQoControlDevice* panel = Panel();
    // A zone reports offline unless its panel is online and in extended mode.
    if (panel == nullptr || !panel->SMOnline() || !panel->ExtMode()) return kZelkStatusOffline;
    const TQoStatusData status = panel->Status();
    const TQoObjectLoopMask loops = LoopMask();
    // An alarm ranks above everything else: any of the zone's loops in a level 1 or level 2 alarm.
    if (LoopMasksIntersect(loops, status.AlarmLevel2Status.LoopMask) ||
        LoopMasksIntersect(loops, status.AlarmLevel1Status.LoopMask))
        return kZelkStatusAlarm;
    // Zone n is bit n-1 of ZoneOnGuardMask; e.g. zone 9 is bit 0 of byte 1.
    const bool armed = IsLoopInMask(static_cast<std::uint8_t>(ID() - 1), status.ZoneOnGuardMask);
    // Trouble is reported only for an armed zone; a disarmed zone with troubled loops reads as
    // disarmed.
    if (armed && LoopMasksIntersect(loops, status.TroubleStatus.LoopMask)) return kZelkStatusTrouble;
    return armed ? kZelkStatusArmed : kZelkStatusDisarmed;
}

bool TQoSubDevice::IsOnGuard() const {
    const TQoControlDevice* panel = Panel();
    if (panel == nullptr || !panel->SMOnline() || !panel->ExtMode()) return false;
    return IsLoopInMask(static_cast<std::uint8_t>(ID() - 1), panel->Status().ZoneOnGuardMask);
}

TZelkStatusExt TQoSubDevice::ZelkStatusExt() const {
    TZelkStatusExt ext{};
    const TQoControlDevice* panel = Panel();
    // Offline, or not in extended mode: every mask stays zero.
    if (panel == nullptr || !panel->SMOnline() || !panel->ExtMode()) return ext;
    const TQoStatusData status = panel->Status();
    const TQoObjectLoopMask loops = LoopMask();
    ext.DevStatus = ZelkPanelDevStatus(status);
    // Each set keeps only the zone's own loops: e.g. zone loops {1, 2} with alarms on loops 2 and
    // 5 give {2}.
    ext.LoopAlarmMask = Widen(
        AndLoopMask(loops, OrMask(status.AlarmLevel1Status.LoopMask, status.AlarmLevel2Status.LoopMask)));
    ext.LoopOnGuardMask = Widen(AndLoopMask(loops, status.LoopOnGuardMask));
    ext.LoopFailureMask = Widen(
        AndLoopMask(loops, OrMask(status.TroubleStatus.LoopMask, status.WarningStatus.LoopMask)));
    const auto bit = static_cast<std::uint8_t>(ID() - 1);
    // Only the zone's own bit is set, and only when that zone is armed.
    if (IsLoopInMask(bit, status.ZoneOnGuardMask)) {
        TQoObjectLoopMask zones{};
        SetObjectLoopInMask(bit, zones, true);
        ext.ZoneOnGuardMask = zones;
    }
    return ext;
}

// ---------------------------------------------------------------------------
// TQoControlDevice

TQoControlDevice::TQoControlDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                   const TQoKey* AMasterCode)
    : TQoBaseDevice(AOwner, AID, ADescription, AMasterCode) {
    // Without a given code, a panel starts with the panel default code.
    if (AMasterCode == nullptr) TQoControlDevice::ResetMasterCode();
}

bool TQoControlDevice::CanHoldChild(const TQoObject& Child) const {
    // Only zones may be children of a panel.
    return dynamic_cast<const TQoSubDevice*>(&Child) != nullptr;
}

void TQoControlDevice::CheckLoadedZones() const {
    // At most 255 zones, each a TQoSubDevice with a nonzero ID; anything else aborts the load with
    // EQoStreamError.
    if (FItems.size() > 255) throw EQoStreamError("Too many zones");
    for (const auto& item : FItems) {
        const auto* zone = dynamic_cast<const TQoSubDevice*>(item.get());
        if (zone == nullptr || zone->ID() == 0) throw EQoStreamError("Invalid zone");
    }
}

void TQoControlDevice::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoBaseDevice::SaveToStream(Stream);
        // The panel block: three 32-bit flags, then the one-byte count.
        Stream.WriteBool32(FIsExtMode);
        Stream.WriteBool32(FIsRedirectSubDeviceAlarms);
        Stream.WriteBool32(FIsStartupLogRead);
        Stream.WriteU8(FStartupLogReadEventCount);
    });
}

void TQoControlDevice::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoBaseDevice::LoadFromStream(Stream);
        // Zones held at this point must pass the same checks as those loaded as children.
        CheckLoadedZones();
        const bool extMode = Stream.ReadBool32();
        const bool redirect = Stream.ReadBool32();
        const bool startupLogRead = Stream.ReadBool32();
        // Read into locals first, so a short stream throws before any field changes.
        const std::uint8_t count = Stream.ReadU8();
        // Set directly: loading raises no events and clamps nothing, so a
        // stored tree saves back byte for byte (only the setter clamps).
        FIsExtMode = extMode;
        FIsRedirectSubDeviceAlarms = redirect;
        FIsStartupLogRead = startupLogRead;
        FStartupLogReadEventCount = count;
    });
}

void TQoControlDevice::LoadChildItemsFromStream(TQoStream& Stream) {
    TQoBaseDevice::LoadChildItemsFromStream(Stream);
    // Children read from the stream must pass the same zone checks.
    CheckLoadedZones();
}

bool TQoControlDevice::ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) {
    // Directly linked, the request goes to AID as given, so a probe to another address still
    // works.
    if (!IsBehindHub()) return TQoSimpleDevice::ReadID(AID, Upgrade);
    // Behind a hub the request goes to the panel's own ID inside the envelope.
    TQoReply r;
    // Behind a hub, AID on entry is not used as the address; the panel's own ID is.
    if (!Transact({kQoCmdReadID}, 15, TQoReplyCheck::AtLeast(6), r)) return false;
    AID = r.U32(1);
    Upgrade = r[5];
    return true;
}

bool TQoControlDevice::DoReadMemory(std::uint8_t Command, std::uint16_t Address, std::uint8_t& Count,
                                    std::span<std::uint8_t> Buf) {
    TQoReply r;
    // Request: command, count, address low byte, address high byte; the reply must have at least
    // the echo and three more bytes.
    if (!Transact({Command, Count, static_cast<std::uint8_t>(Address), static_cast<std::uint8_t>(Address >> 8)},
                  kMemoryMaxLen, TQoReplyCheck::AtLeast(4), r))
        return false;
    // Three bytes after the echo are not data.
    const std::size_t received = r.Len - 4u;
    // Data too large for Buf fails without copying anything.
    if (received > Buf.size()) return false;
    std::copy_n(r.Data.begin() + 4, received, Buf.begin());
    Count = static_cast<std::uint8_t>(received);
    return true;
}

bool TQoControlDevice::DoWriteMemory(std::uint8_t Command, std::uint16_t Address, std::uint8_t Count,
                                     std::span<const std::uint8_t> Buf) {
    if (Count > Buf.size()) return false;
    // The data limit is smaller behind a hub, where the envelope header shares the buffer.
    if (Count > (IsBehindHub() ? kMaxWriteDataBehindHub : kMaxWriteData)) return false;
    std::vector<std::uint8_t> request{Command, Count, static_cast<std::uint8_t>(Address),
                                      static_cast<std::uint8_t>(Address >> 8)};
    // The request is the 4-byte header followed by the first Count bytes of Buf.
    request.insert(request.end(), Buf.begin(), Buf.begin() + Count);
    TQoReply r;
    // The device acknowledges with the bare one-byte echo.
    return Transact(request, kMemoryMaxLen, TQoReplyCheck::Exactly(1), r);
}

bool TQoControlDevice::ReadMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) {
    return DoReadMemory(kQoCmdReadMemory, Address, Count, Buf);
}

bool TQoControlDevice::WriteMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) {
    return DoWriteMemory(kQoCmdWriteMemory, Address, Count, Buf);
}

bool TQoControlDevice::ReadRFMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) {
    return DoReadMemory(kQoCmdReadRFMemory, Address, Count, Buf);
}

bool TQoControlDevice::WriteRFMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) {
    return DoWriteMemory(kQoCmdWriteRFMemory, Address, Count, Buf);
}

// The number comes from the last stored status, not from the device.
std::uint32_t TQoControlDevice::GetLogMsgNum() const { return Status().LogNum; }

void TQoControlDevice::ResetMasterCode() { SetMasterCode(QoMasterCodeDefaults().Panel); }

bool TQoControlDevice::OpenMasterMode(std::uint8_t Mode) {
    if (!IsBehindHub()) return TQoBaseDevice::OpenMasterMode(Mode);
    // Behind a hub the reply may be up to 20 bytes.
    return DoOpenMasterMode(Mode, 20);
}

bool TQoControlDevice::CloseMasterMode(std::uint8_t Mode) {
    if (!IsBehindHub()) return TQoBaseDevice::CloseMasterMode(Mode);
    // Both inner bytes are declared, so the mode flag reaches the panel; any
    // inner reply with the echo closes.
    TQoReply r;
    return Transact({kQoCmdCloseMasterMode, static_cast<std::uint8_t>(Mode != 0 ? 1 : 0)}, 15,
                    TQoReplyCheck::AtLeast(1), r);
}

bool TQoControlDevice::ReadRTC(double& Value) {
    if (!IsBehindHub()) return TQoBaseDevice::ReadRTC(Value);
    // The reply limit is 15 bytes on both routes.
    return DoReadRTC(Value, 15);
}

bool TQoControlDevice::WriteRTC(double Value) {
    if (!IsBehindHub()) return TQoBaseDevice::WriteRTC(Value);
    // Behind a hub the reply may be up to 20 bytes.
    return DoWriteRTC(Value, 20);
}

bool TQoControlDevice::ReadADC(std::uint8_t ChannelNum, std::uint8_t& ADC) {
    TQoReply r;
    if (!Transact({kQoCmdReadADC, ChannelNum}, 15, TQoReplyCheck::Exactly(3), r)) return false;
    // Reply: echo, channel, value; a reply for another channel fails.
    if (r[1] != ChannelNum) return false;
    ADC = r[2];
    return true;
}

bool TQoControlDevice::ReadLastKeyID(TQoKey& LastKey) {
    TQoReply r;
    if (!Transact({kQoCmdReadLastKey}, 15, TQoReplyCheck::Exactly(8), r)) return false;
    // The 7 key bytes follow the echo.
    std::copy_n(r.Data.begin() + 1, LastKey.size(), LastKey.begin());
    return true;
}

bool TQoControlDevice::ReadRelayStatus(std::uint8_t RelayNum, bool& IsRelayOn) {
    // Relays are numbered from 1.
    if (RelayNum == 0) return false;
    TQoReply r;
    if (!Transact({kQoCmdReadRelays}, 255, TQoReplyCheck::AtLeast(2), r)) return false;
    // Two bytes per relay after the echo, relay 1 first; bit 4 of the first: on.
    const std::size_t data = r.Len - 1u;
    // E.g. relay 3 has offset 4, so it needs more than 4 data bytes (Len at least 6) and reads
    // byte 5.
    const std::size_t offset = 2u * (RelayNum - 1u);
    if (offset >= data) return false;
    IsRelayOn = (r[1 + offset] & 0x10) != 0;
    return true;
}

bool TQoControlDevice::SendRelayCmd(std::uint8_t RelayNum, std::uint8_t RelayCmd) {
    std::vector<std::uint8_t> request{kQoCmdRelay};
    PutKey(request, MasterCode());
    request.push_back(RelayCmd);
    request.push_back(RelayNum);
    TQoReply r;
    // The device must accept the code and command with a nonzero result.
    if (!Transact(request, 31, TQoReplyCheck::Result(), r)) return false;
    // Logged after the channel is released, through the controller.
    TQoEventMsg msg;
    msg.ID = ID();
    msg.Date = qor::platform::Now();
    // Commands 0 to 2 are logged as codes 80 to 82 (command 1 gives 81); any other command is
    // logged with code 0.
    msg.Code = RelayCmd <= 2 ? static_cast<std::uint8_t>(80 + RelayCmd) : 0;
    msg.Arg1 = RelayNum;
    SendDeviceLogMsg(QoControllerOf(OwnerChannel()), *this, msg);
    return true;
}

bool TQoControlDevice::SendActivatorCmd(std::uint8_t ActivatorNum, std::uint8_t ActivatorCmd) {
    std::vector<std::uint8_t> request{kQoCmdActivator};
    PutKey(request, MasterCode());
    request.push_back(ActivatorCmd);
    request.push_back(ActivatorNum);
    TQoReply r;
    return Transact(request, 31, TQoReplyCheck::Result(), r);
}

bool TQoControlDevice::SendDeviceCmd(std::uint8_t DeviceCmd, std::uint8_t ZoneNum, const TQoKey& Key,
                                     std::uint8_t& KeyType) {
    std::vector<std::uint8_t> request{kQoCmdDevice};
    PutKey(request, Key);
    request.push_back(DeviceCmd);
    request.push_back(ZoneNum);
    // The filler after the zone is the model's (one byte on a Pelna, six on a Vistor).
    const TQoFamilyTraits* traits = QoFamilyTraits(Family());
    // A family with no traits gets six filler bytes.
    request.insert(request.end(), traits != nullptr ? traits->KeyQueryFiller : 6, 0xFF);
    TQoReply r;
    // The reply must hold at least the echo and the key type.
    if (!Transact(request, 31, TQoReplyCheck::AtLeast(1), r)) return false;
    if (r.Len < 2) return false;
    // KeyType is written even when the call then fails.
    KeyType = r[1];
    const bool extra = DeviceCmd == 0 || DeviceCmd == 2 || DeviceCmd == 3;
    // Commands 0, 2 and 3 may add one extra byte; a longer reply fails, e.g. a 3-byte reply to
    // command 1.
    if (r.Len > (extra ? 3 : 2)) return false;
    // A key type of 0 counts as failure.
    return r[1] != 0;
}

TQoStatusData TQoControlDevice::Status() const {
    // Returned by value under FFieldLock, so the polling thread can replace the record
    // concurrently.
    std::lock_guard lock(FFieldLock);
    return FStatusData;
}

void TQoControlDevice::SetStatusData(const TQoStatusData& Value) {
    std::lock_guard lock(FFieldLock);
    FStatusData = Value;
}

std::uint8_t TQoControlDevice::StatusEx() const {
    if (!SMOnline()) return kZelkStatusOffline;
    const TQoStatusData s = Status();
    const bool ext = ExtMode();
    // Loop alarms count for the panel itself unless its zones report them.
    const bool loopsCount = !ext || RedirectSubDeviceAlarms();
    // Checked in order: level 2, then level 1, then trouble, and the first match wins.
    if (s.AlarmLevel2Status.AlarmMask != 0) return kZelkStatusAlarm;
    if (loopsCount && AnyByte(s.AlarmLevel2Status.LoopMask)) return kZelkStatusAlarm;
    if (s.AlarmLevel1Status.AlarmMask != 0) return kZelkStatusAlarm;
    if (loopsCount && AnyByte(s.AlarmLevel1Status.LoopMask)) return kZelkStatusAlarm;
    // Trouble bits in 0x41 rank as alarm, those in 0x0C as trouble.
    if ((s.TroubleStatus.AlarmMask & 0x41) != 0) return kZelkStatusAlarm;
    if ((s.TroubleStatus.AlarmMask & 0x0C) != 0) return kZelkStatusTrouble;
    const bool onGuard = AnyByte(s.LoopOnGuardMask);
    // Outside extended mode, an armed loop that is also in trouble makes the panel troubled.
    if (onGuard && !ext) {
        for (std::size_t i = 0; i < s.LoopOnGuardMask.size(); ++i)
            if ((s.TroubleStatus.LoopMask[i] & s.LoopOnGuardMask[i]) != 0) return kZelkStatusTrouble;
    }
    return onGuard ? kZelkStatusArmed : kZelkStatusDisarmed;
}

// Armed when any loop is armed.
bool TQoControlDevice::IsOnGuard() const { return SMOnline() && AnyByte(Status().LoopOnGuardMask); }

TZelkStatusExt TQoControlDevice::ZelkStatusExt() const {
    TZelkStatusExt ext{};
    if (!SMOnline()) return ext;
    const TQoStatusData s = Status();
    ext.DevStatus = ZelkPanelDevStatus(s);
    // In extended mode without redirection, the loop sets stay empty because the zones report
    // them.
    if (!ExtMode() || RedirectSubDeviceAlarms()) {
        ext.LoopAlarmMask = Widen(OrMask(s.AlarmLevel1Status.LoopMask, s.AlarmLevel2Status.LoopMask));
        ext.LoopFailureMask = Widen(OrMask(s.TroubleStatus.LoopMask, s.WarningStatus.LoopMask));
        ext.LoopOnGuardMask = Widen(s.LoopOnGuardMask);
        ext.ZoneOnGuardMask = Widen(s.ZoneOnGuardMask);
    }
    return ext;
}

void TQoControlDevice::RaiseOwnStatus() {
    // The status is raised only when the channel has a controller.
    if (TQoEventTarget* controller = QoControllerOf(OwnerChannel()))
        controller->RaiseZelkObjectStatus(this, UID(), StatusEx(), ZelkStatusExt(), IsOnGuard());
}

void TQoControlDevice::SetExtMode(bool Value) {
    TQoChannel* channel = OwnerChannel();
    TQoEventTarget* controller = QoControllerOf(channel);
    // With no controller the flag is not changed at all.
    if (controller == nullptr) return;
    TQoChannelLock lock(*channel);
    if (FIsExtMode == Value) return;
    FIsExtMode = Value;
    // The flag is already set; events follow only when zones exist, the panel is online and the
    // channel is connected.
    if (FItems.empty() || !SMOnline() || !channel->Connected()) return;
    for (const auto& item : FItems) {
        auto* zone = dynamic_cast<TQoSubDevice*>(item.get());
        if (zone == nullptr) continue;
        // Entering extended mode announces each zone as connected; leaving it announces each as
        // disconnected.
        if (Value) SendSubDeviceConnected(controller, *zone);
        else SendSubDeviceDisconnected(controller, *zone);
    }
}

void TQoControlDevice::SetRedirectSubDeviceAlarms(bool Value) {
    TQoOptionalChannelLock lock(OwnerChannel());
    if (FIsRedirectSubDeviceAlarms == Value) return;
    FIsRedirectSubDeviceAlarms = Value;
    // The panel status is raised again because redirection changes which loop alarms count for the
    // panel.
    RaiseOwnStatus();
}

void TQoControlDevice::SetStartupLogReadEventCount(std::uint8_t Value) {
    // A count of 0 also turns off the startup log read; larger values are clamped to
    // kMaxStartupLogReadEventCount.
    if (Value == 0) FIsStartupLogRead = false;
    FStartupLogReadEventCount = std::min(Value, kMaxStartupLogReadEventCount);
}

TQoSubDevice* TQoControlDevice::GetSubDeviceByIndex(std::uint8_t Index) const {
    TQoOptionalChannelLock lock(OwnerChannel());
    // An index past the zones gives null.
    return Index < FItems.size() ? dynamic_cast<TQoSubDevice*>(FItems[Index].get()) : nullptr;
}

TQoSubDevice* TQoControlDevice::GetSubDeviceByID(std::uint8_t AID) const {
    TQoOptionalChannelLock lock(OwnerChannel());
    for (const auto& item : FItems) {
        auto* zone = dynamic_cast<TQoSubDevice*>(item.get());
        if (zone != nullptr && zone->ID() == AID) return zone;
    }
    return nullptr;
}

bool TQoControlDevice::IsSubDeviceIDAlreadyExists(std::uint8_t AID) const { return GetSubDeviceByID(AID) != nullptr; }

std::uint8_t TQoControlDevice::SubDeviceCount() const {
    TQoOptionalChannelLock lock(OwnerChannel());
    return static_cast<std::uint8_t>(FItems.size());
}

TQoSubDevice* TQoControlDevice::AddSubDevice(std::uint8_t AID, const std::u16string& ADescription) {
    // Zone 0 would share the panel's own UID.
    if (AID == 0) return nullptr;
    TQoChannel* channel = OwnerChannel();
    TQoOptionalChannelLock lock(channel);
    // A duplicate ID is refused and returns null.
    if (IsSubDeviceIDAlreadyExists(AID)) return nullptr;
    try {
        auto zone = std::make_unique<TQoSubDevice>(this, AID, ADescription);
        TQoSubDevice* added = zone.get();
        // FItems owns the zone; the returned pointer stays valid until the zone is removed.
        FItems.push_back(std::move(zone));
        TQoEventTarget* controller = QoControllerOf(channel);
        // The zone is announced only when the panel is online and in extended mode.
        if (controller != nullptr && SMOnline() && ExtMode()) SendSubDeviceConnected(controller, *added);
        return added;
    } catch (...) {
        return nullptr;
    }
}

void TQoControlDevice::RemoveSubDeviceByID(std::uint8_t AID) {
    TQoOptionalChannelLock lock(OwnerChannel());
    // An unknown ID gives null, and RemoveSubDevice ignores it.
    RemoveSubDevice(GetSubDeviceByID(AID));
}

void TQoControlDevice::RemoveSubDevice(TQoSubDevice* SubDevice) {
    if (SubDevice == nullptr) return;
    TQoChannel* channel = OwnerChannel();
    TQoOptionalChannelLock lock(channel);
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [&](const auto& item) { return item.get() == SubDevice; });
    // A zone that is not this panel's child is ignored.
    if (it == FItems.end()) return;
    if (SMOnline() && ExtMode()) {
        if (TQoEventTarget* controller = QoControllerOf(channel)) {
            // The zone's disconnection is raised while it still exists, followed by the panel's
            // own status.
            SendSubDeviceDisconnected(controller, *SubDevice);
            RaiseOwnStatus();
        }
    }
    // Erasing destroys the zone; pointers to it are invalid afterwards.
    FItems.erase(it);
}
