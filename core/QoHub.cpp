/*
 * Drives a hub by direct transactions to its own ID: memory, status, event log and the 256-byte
 * program. Reading or writing the program hands the image to SyncChildren, which frees the
 * children the child table no longer lists and creates the new ones through QoCreateDevice. Child
 * lookups and edits take the channel lock, and removing a child with a nonzero Tag raises its
 * disconnection through the controller before it is freed. ReadStatus fills FStatusData under
 * FFieldLock, and StatusData returns a copy.
 */
#include "core/QoHub.h"

#include <algorithm>

#include "core/QoAmpora.h"
#include "core/QoEventSender.h"
#include "core/QoMasterCode.h"
#include "core/QoTransfer.h"
#include "platform/Clock.h"

namespace {

// The program in its sixteen blocks, hub address = image offset.
std::vector<TQoMemoryBlock> ProgramBlocks() {
    std::vector<TQoMemoryBlock> blocks;
    // Offsets 0, 16, ... 240: sixteen blocks, each at the hub address equal to its place in the
    // image.
    for (std::size_t offset = 0; offset < TQoHub::kProgramSize; offset += TQoHub::kBlockSize)
        blocks.push_back({offset, static_cast<std::uint32_t>(offset), TQoHub::kBlockSize});
    return blocks;
}

}  // namespace

// ---------------------------------------------------------------------------

TQoHub::TQoHub(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode)
    : TQoBaseDevice(AOwner, AID, ADescription, AMasterCode) {
    if (AMasterCode == nullptr) TQoHub::ResetMasterCode();
}

std::unique_ptr<TQoHub> TQoHub::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // ID, description and master code come from the stream.
    static const TQoKey kNone{};
    // The code passed is not null, so the constructor skips ResetMasterCode; ID, description and
    // code are then taken from the stream.
    return std::make_unique<TQoHub>(AOwner, 0, std::u16string(), &kNone);
}

std::unique_ptr<TQoObject> TQoHub::CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                const std::u16string& ADescription, const TQoKey* AMasterCode) {
    return std::make_unique<TQoHub>(AOwner, AID, ADescription, AMasterCode);
}

std::unique_ptr<TQoObject> QoCreateHubDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                             const TQoKey* AMasterCode) {
    return TQoHub::CreateDevice(AOwner, AID, ADescription, AMasterCode);
}

TQoObjectClass QoHubClass() { return QoClassOf<TQoHub>(); }

bool TQoHub::CanHoldChild(const TQoObject& Child) const {
    // Accepts by concrete type, anything deriving from TQoControlDevice or TQoAmpora; AddDevice
    // also filters by family before it creates anything.
    return dynamic_cast<const TQoControlDevice*>(&Child) != nullptr ||
           dynamic_cast<const TQoAmpora*>(&Child) != nullptr;
}

// ---------------------------------------------------------------------------
// Memory: request = command, address (2), count, 0[, data]; a read's reply is
// the echo, four bytes that are not data, then the data.

bool TQoHub::DoReadMemory(std::uint8_t Command, std::uint16_t MaxLen, std::uint16_t Address, std::uint8_t& Count,
                          std::span<std::uint8_t> Buf) {
    TQoReply r;
    // The address goes low byte first, then a trailing zero; a reply of at least six bytes
    // guarantees at least one data byte.
    if (!TransactDirect(
            ID(), {Command, static_cast<std::uint8_t>(Address), static_cast<std::uint8_t>(Address >> 8), Count, 0},
            MaxLen, TQoReplyCheck::AtLeast(6), r))
        return false;
    // Five leading reply bytes are echo and non-data, so a 21-byte reply gives 16 data bytes.
    // Count is overwritten with what arrived, whatever was asked for.
    const std::size_t received = r.Len - 5u;
    if (received > Buf.size()) return false;
    std::copy_n(r.Data.begin() + 5, received, Buf.begin());
    Count = static_cast<std::uint8_t>(received);
    return true;
}

bool TQoHub::DoWriteMemory(std::uint8_t Command, std::uint16_t MaxLen, std::uint16_t Address, std::uint8_t Count,
                           std::span<const std::uint8_t> Buf) {
    // Request plus data must fit MaxLen: with 31 at most 26 data bytes go out (kMaxWriteData),
    // with 63 at most 58.
    if (Count > Buf.size() || Count + 5u > MaxLen) return false;
    std::vector<std::uint8_t> request(5u + Count);
    request[0] = Command;
    request[1] = static_cast<std::uint8_t>(Address);
    request[2] = static_cast<std::uint8_t>(Address >> 8);
    // request[4] stays zero from the vector's value-initialisation, and the data starts at index
    // 5.
    request[3] = Count;
    std::copy_n(Buf.begin(), Count, request.begin() + 5);
    TQoReply r;
    return TransactDirect(ID(), request, MaxLen, TQoReplyCheck::Exactly(1), r);
}

bool TQoHub::ReadMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) {
    return DoReadMemory(kQoCmdReadMemory, kMemoryMaxLen, Address, Count, Buf);
}

bool TQoHub::WriteMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) {
    return DoWriteMemory(kQoCmdWriteMemory, kMemoryMaxLen, Address, Count, Buf);
}

bool TQoHub::ReadRFMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) {
    return DoReadMemory(kQoCmdReadRFMemory, kRFMemoryMaxLen, Address, Count, Buf);
}

bool TQoHub::WriteRFMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) {
    return DoWriteMemory(kQoCmdWriteRFMemory, kRFMemoryMaxLen, Address, Count, Buf);
}

std::uint32_t TQoHub::GetLogMsgNum() const { return StatusData().LogNum; }

void TQoHub::ResetMasterCode() { SetMasterCode(QoMasterCodeDefaults().Hub); }

TQHubStatusData TQoHub::StatusData() const {
    std::lock_guard lock(FFieldLock);
    return FStatusData;
}

// ---------------------------------------------------------------------------
// Status and event log

bool TQoHub::ReadStatus() {
    TQoReply r;
    // Echo, the log count at 1..4, the inbox count at 5; both fields change together under
    // FFieldLock, so StatusData never sees a half-updated pair.
    if (!TransactDirect(ID(), {kQoCmdReadStatus}, 15, TQoReplyCheck::Exactly(6), r)) return false;
    std::lock_guard lock(FFieldLock);
    FStatusData.LogNum = r.U32(1);
    FStatusData.InboxMsgCount = r[5];
    return true;
}

bool TQoHub::DoReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) {
    // Reply: echo, five bytes not read, source number (0..32), device time
    // (4), code, two arguments, loop set (6).
    TQoReply r;
    // MsgNum goes low byte first, then a byte of 1; the reply must be exactly 20 bytes.
    if (!TransactDirect(ID(),
                        {kQoCmdReadLogMsg, static_cast<std::uint8_t>(MsgNum), static_cast<std::uint8_t>(MsgNum >> 8),
                         static_cast<std::uint8_t>(MsgNum >> 16), static_cast<std::uint8_t>(MsgNum >> 24), 1},
                        63, TQoReplyCheck::Exactly(20), r))
        return false;
    // Sources 0..32 are the hub and its 32 places; a higher number rejects the whole record.
    if (r[6] > kMaxChildren) return false;
    TQoEventMsg msg;
    msg.ID = r[6];
    msg.Date = DeviceTimeToDateTime(r.U32(7));
    msg.Code = r[11];
    msg.Arg1 = r[12];
    msg.Arg2 = r[13];
    // The six-byte loop set fills Arg3 from index 14 to the end of the 20-byte reply.
    std::copy_n(r.Data.begin() + 14, msg.Arg3.size(), msg.Arg3.begin());
    // Msg is assigned only after the record has been fully parsed, so a rejected reply leaves it
    // untouched.
    Msg = msg;
    return true;
}

bool TQoHub::ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    TQoChannelLock lock(*channel);
    if (!DoReadLogMsg(MsgNum, Msg)) return false;
    // The device time read by DoReadLogMsg is dropped: single live reads are dated with the PC
    // clock.
    Msg.Date = qor::platform::Now();
    return true;
}

bool TQoHub::ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    try {
        TQoChannelLock lock(*channel);
        std::uint8_t revision = 0;
        // Status and revision are read under the same lock as the walk; either failing empties the
        // stream before any record is written.
        if (!ReadStatus() || !ReadRevision(revision)) {
            Stream->Clear();
            return false;
        }
        TQoTransferProgress progress(ProgressBar);
        // Newest first: L - 1, L - 2, ... 0, then 0xFFFFFFFF, past the
        // oldest, which the hub answers with an empty record (or not at
        // all). The count comes from the device, so the walk stops at the
        // log's capacity whatever it says (the counter is wide enough for
        // any count).
        const std::uint64_t count = GetLogMsgNum();
        return QoReadEventLogRecords(*Stream, std::min<std::uint64_t>(count + 1, kLogCapacity), count, kLogCapacity,
                                     progress, [&](std::uint64_t i, TQoEventMsg& msg) {
                                         // For i equal to count the 64-bit difference is all ones,
                                         // and the 32-bit cast gives 0xFFFFFFFF, the request past
                                         // the oldest.
                                         return DoReadLogMsg(static_cast<std::uint32_t>(count - 1 - i), msg);
                                     });
    } catch (...) {
        // An exception, unlike a failed read midway, discards every record written so far.
        Stream->Clear();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Program

bool TQoHub::ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    const bool ok = QoTransferWithRevision(*this, [&](std::uint8_t) {
        TQoTransferProgress progress(ProgressBar);
        std::vector<std::uint8_t> image;
        // A short block would shift every later byte of the image (and of
        // the child table): the read fails instead.
        if (!QoReadImageBlocks(*this, ProgramBlocks(), kProgramSize, image, progress)) return false;
        // Children are synced only after the whole image was read and stored, so a failed block
        // leaves them as they were.
        QoPutImageIntoStream(*Stream, kFamilyHub, image);
        progress.Finish();
        SyncChildren(image);
        return true;
    });
    // A failure anywhere in the transfer leaves Stream empty rather than half-filled.
    if (!ok) Stream->Clear();
    return ok;
}

bool TQoHub::WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    // Only a hub program is ever sent to a hub: checked before any traffic.
    std::vector<std::uint8_t> image;
    // A stream whose first byte is not 0x40 is refused before the channel is touched.
    if (!QoTakeImageFromStream(*Stream, kFamilyHub, kProgramSize, image)) return false;
    return QoTransferWithRevision(*this, [&](std::uint8_t) {
        // The user interface does not run while the hub's program is written.
        TQoTransferProgress progress(ProgressBar, false);
        // All sixteen blocks, the first included.
        if (!QoWriteImageBlocks(*this, ProgramBlocks(), kProgramSize, image, progress)) return false;
        progress.Finish();
        SyncChildren(image);
        // Only a successful write rewinds the stream to its family byte.
        Stream->SetPosition(0);
        return true;
    });
}

std::vector<std::uint32_t> TQoHub::ChildTable(std::span<const std::uint8_t> Image) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kMaxChildren; ++i) {
        // Entry i sits at 128 + 4i; with a short image the walk ends at the last whole entry.
        const std::size_t at = kChildTableOffset + 4 * i;
        if (at + 4 > Image.size()) break;
        // Little-endian: bytes 05 00 00 10 give 0x10000005, family 0x10, accepted; an ID of 0 or a
        // hub ID (family 0x40) ends the table, and any entry after it is ignored.
        const std::uint32_t id = static_cast<std::uint32_t>(Image[at]) |
                                 (static_cast<std::uint32_t>(Image[at + 1]) << 8) |
                                 (static_cast<std::uint32_t>(Image[at + 2]) << 16) |
                                 (static_cast<std::uint32_t>(Image[at + 3]) << 24);
        if (id == 0 || !IsBehindHubFamily(DeviceFamily(id))) break;
        ids.push_back(id);
    }
    return ids;
}

void TQoHub::SyncChildren(std::span<const std::uint8_t> Image) {
    const std::vector<std::uint32_t> table = ChildTable(Image);
    TQoChannel* channel = OwnerChannel();
    TQoOptionalChannelLock lock(channel);
    TQoEventTarget* controller = QoControllerOf(channel);
    // Those no longer listed go, last to first.
    for (std::size_t i = FItems.size(); i-- > 0;) {
        // Walking from the back keeps erase from shifting entries not yet visited; objects that
        // are not TQoDevice are always removed, and a listed ID that appears twice in FItems keeps
        // both.
        auto* device = dynamic_cast<TQoDevice*>(FItems[i].get());
        if (device != nullptr && std::find(table.begin(), table.end(), device->ID()) != table.end()) continue;
        // Raised while the device still exists, and only when its Tag is nonzero; with no
        // controller the call does nothing.
        if (device != nullptr && device->Tag() != 0) SendDeviceDisconnected(controller, *device);
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The new ones come, in table order.
    for (std::uint32_t id : table)
        if (!IsDeviceIDPresent(id)) AddDevice(id, std::u16string(), nullptr);
}

// ---------------------------------------------------------------------------
// The devices behind the hub

bool TQoHub::FlushInternalBuffer() {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    return QoHubFlushInternalBuffer(*channel, ID());
}

std::uint16_t TQoHub::DeviceCount() const {
    TQoOptionalChannelLock lock(OwnerChannel());
    return static_cast<std::uint16_t>(FItems.size());
}

TQoDevice* TQoHub::GetDeviceByIndex(std::uint16_t Index) const {
    TQoOptionalChannelLock lock(OwnerChannel());
    return Index < FItems.size() ? dynamic_cast<TQoDevice*>(FItems[Index].get()) : nullptr;
}

TQoDevice* TQoHub::GetDeviceByID(std::uint32_t AID) const {
    TQoOptionalChannelLock lock(OwnerChannel());
    // Searching from the back makes the last child with a duplicate ID the one returned.
    for (std::size_t i = FItems.size(); i-- > 0;) {
        auto* device = dynamic_cast<TQoDevice*>(FItems[i].get());
        if (device != nullptr && device->ID() == AID) return device;
    }
    return nullptr;
}

bool TQoHub::IsDeviceIDPresent(std::uint32_t AID) const { return GetDeviceByID(AID) != nullptr; }

TQoDevice* TQoHub::AddDevice(std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode) {
    auto* channel = dynamic_cast<TQoChannel*>(Owner());
    if (dynamic_cast<TQoSerialChannel*>(channel) == nullptr && dynamic_cast<TQoNetChannel*>(channel) == nullptr)
        return nullptr;
    // No hub behind a hub; nothing but panels and power supplies.
    if (!IsBehindHubFamily(DeviceFamily(AID))) return nullptr;
    try {
        TQoChannelLock lock(*channel);
        // An ID the controller already has is refused; the check and the push_back happen under
        // one lock.
        if (QoIsDeviceIDInController(*channel, AID)) return nullptr;
        std::unique_ptr<TQoObject> item = QoCreateDevice(this, AID, ADescription, AMasterCode);
        auto* device = dynamic_cast<TQoDevice*>(item.get());
        // A rejected object is freed when item goes out of scope, before anything has been added.
        if (device == nullptr || !CanHoldChild(*device)) return nullptr;
        FItems.push_back(std::move(item));
        return device;
    } catch (...) {
        return nullptr;
    }
}

void TQoHub::RemoveDevice(TQoDevice* Device) {
    if (Device != nullptr) RemoveDeviceByID(Device->ID());
}

void TQoHub::RemoveDeviceByID(std::uint32_t AID) {
    TQoChannel* channel = OwnerChannel();
    TQoOptionalChannelLock lock(channel);
    // From the back and stopping at the first match, so with duplicate IDs only the last one is
    // removed, the same one GetDeviceByID returns.
    for (std::size_t i = FItems.size(); i-- > 0;) {
        auto* device = dynamic_cast<TQoDevice*>(FItems[i].get());
        if (device == nullptr || device->ID() != AID) continue;
        if (device->Tag() != 0) SendDeviceDisconnected(QoControllerOf(channel), *device);
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}
