/*
 * Implements the Vistor panel's driver on top of TQoControlDevice: status, single log messages,
 * the whole event log, the program image and single user keys. Each transfer that depends on the
 * panel's revision first asks for it, then holds the channel lock for the whole exchange, through
 * QoTransferWithRevision or by hand in ReadEventLog. DoReadLogMsg is the unlocked command-10
 * exchange that both ReadLogMsg and the log read build on. Image size, blocks and key addresses
 * come per revision from the memory-map functions.
 */
#include "core/QoVistor.h"

#include <algorithm>
#include <vector>

#include "core/QoTransfer.h"
#include "platform/Clock.h"

TQoVistor::TQoVistor(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                     const TQoKey* AMasterCode)
    : TQoControlDevice(AOwner, AID, ADescription, AMasterCode) {}

// An empty device for loading: ID 0, no description or master code, and the byte argument is
// unused.
std::unique_ptr<TQoVistor> TQoVistor::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoVistor>(AOwner, 0, std::u16string(), nullptr);
}

std::unique_ptr<TQoObject> TQoVistor::CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey* AMasterCode) {
    return std::make_unique<TQoVistor>(AOwner, AID, ADescription, AMasterCode);
}

std::unique_ptr<TQoObject> QoCreateVistorDevice(TQoObject* AOwner, std::uint32_t AID,
                                                const std::u16string& ADescription, const TQoKey* AMasterCode) {
    return TQoVistor::CreateDevice(AOwner, AID, ADescription, AMasterCode);
}

TQoObjectClass QoVistorClass() { return QoClassOf<TQoVistor>(); }

bool TQoVistor::WriteNewMasterCode(const TQoKey& NewMasterCode) {
    // Command 18 is the same for this panel straight and behind a hub; the
    // base operation goes through the envelope when the panel is behind one.
    return TQoControlDevice::WriteNewMasterCode(NewMasterCode);
}

bool TQoVistor::ReadStatus() {
    TQoReply r;
    // A reply of any other length fails before parsing; bytes from 1 on are the status record.
    if (!Transact({kQoCmdReadStatus}, 63, TQoReplyCheck::Exactly(1 + sizeof(TQoStatusData)), r)) return false;
    try {
        // The echo byte is dropped, and a parse that throws counts as a failed read.
        TQoMemoryStream s(std::vector<std::uint8_t>(r.Data.begin() + 1, r.Data.begin() + 1 + sizeof(TQoStatusData)));
        SetStatusData(ReadStatusData(s));
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoVistor::DoReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) {
    TQoReply r;
    // The number follows the command byte low byte first: 0x00000102 is sent as 02 01 00 00.
    if (!Transact({kQoCmdReadLogMsg, static_cast<std::uint8_t>(MsgNum), static_cast<std::uint8_t>(MsgNum >> 8),
                   static_cast<std::uint8_t>(MsgNum >> 16), static_cast<std::uint8_t>(MsgNum >> 24)},
                  31, TQoReplyCheck::Exactly(18), r))
        return false;
    TQoEventMsg m;
    // The message is tagged with this panel's ID.
    m.ID = ID();
    // Reply bytes 1 to 4 are skipped; 5 to 8 carry the device time, 9 the code, 10 and 11 the
    // arguments, and from 12 on the loop bytes.
    m.Date = DeviceTimeToDateTime(r.U32(5));
    m.Code = r[9];
    m.Arg1 = r[10];
    m.Arg2 = r[11];
    std::copy_n(r.Data.begin() + 12, m.Arg3.size(), m.Arg3.begin());
    // Msg is written only once the whole reply is parsed, so a failed read leaves it untouched.
    Msg = m;
    return true;
}

bool TQoVistor::ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    try {
        TQoChannelLock lock(*channel);
        TQoEventMsg m;
        if (!DoReadLogMsg(MsgNum, m)) return false;
        // A live message carries the time it was received.
        m.Date = qor::platform::Now();
        Msg = m;
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoVistor::ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    TQoChannel* channel = OwnerChannel();
    std::uint8_t revision = 0;
    // ReadStatus refreshes the log number.
    if (channel == nullptr || !ReadStatus() || !ReadRevision(revision)) {
        Stream->Clear();
        return false;
    }
    try {
        TQoChannelLock lock(*channel);
        TQoTransferProgress progress(ProgressBar);
        // The bar is scaled to the log's capacity, not to the number of records on the panel.
        const std::uint32_t capacity = VistorLogLength(revision);
        const std::uint64_t count = LogMsgNum();
        // Records count - 1 down to 0, then the request for 0xFFFFFFFF (the
        // number below 0), which the panel answers with an empty record (or
        // not at all). The count comes from the device: the counter is wide
        // enough for any value, and no more records are taken than the log
        // holds.
        return QoReadEventLogRecords(*Stream, std::min<std::uint64_t>(count + 1, capacity), count, capacity, progress,
                                     [&](std::uint64_t i, TQoEventMsg& msg) {
                                         // With count 3 and room for 100, steps 0, 1 and 2 read
                                         // records 2, 1 and 0, and step 3 wraps to 0xFFFFFFFF, the
                                         // step passed as PastOldestStep. With count 0 the very
                                         // first request wraps, so an empty log yields no records.
                                         // When count reaches the capacity, the read stops there
                                         // before wrapping.
                                         return DoReadLogMsg(static_cast<std::uint32_t>(count - 1 - i), msg);
                                     });
    } catch (...) {
        Stream->Clear();
        return false;
    }
}

bool TQoVistor::ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    const bool ok = QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        TQoTransferProgress progress(ProgressBar);
        std::vector<std::uint8_t> image;
        // Cleared before the blocks are read, and again after any failure, so Stream never keeps
        // an old or partial image.
        Stream->Clear();
        if (!QoReadImageBlocks(*this, VistorTransferBlocks(revision), VistorImageSize(revision), image, progress))
            return false;
        QoPutImageIntoStream(*Stream, kVistorFamilyByte, image);
        progress.Finish();
        return true;
    });
    if (!ok) Stream->Clear();
    return ok;
}

bool TQoVistor::WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        TQoTransferProgress progress(ProgressBar);
        const std::size_t size = VistorImageSize(revision);
        std::vector<std::uint8_t> image;
        // Nothing is sent when the stream's family byte does not match.
        if (!QoTakeImageFromStream(*Stream, kVistorFamilyByte, size, image)) return false;
        if (!QoWriteImageBlocks(*this, VistorTransferBlocks(revision), size, image, progress)) return false;
        progress.Finish();
        // Rewound after a successful write; the stream's bytes stay as they were.
        Stream->SetPosition(0);
        return true;
    });
}

bool TQoVistor::ReadUserKey(std::uint16_t KeyNum, TVistorUserKey& Key) {
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        const auto address = VistorUserKeyAddress(revision, KeyNum);
        std::array<std::uint8_t, kVistorUserKeySize> data{};
        // A missing address, a key number this revision does not have, fails before any exchange.
        if (!address || !QoReadExact(*this, static_cast<std::uint16_t>(*address), kVistorUserKeySize, data.data()))
            return false;
        TVistorUserKey key{};
        // The bytes are the key, then the loop mask, then the access-system mask, back to back in
        // that order.
        auto from = data.begin();
        std::copy_n(from, key.Key.size(), key.Key.begin());
        from += static_cast<std::ptrdiff_t>(key.Key.size());
        std::copy_n(from, key.ZoneMask.size(), key.ZoneMask.begin());
        from += static_cast<std::ptrdiff_t>(key.ZoneMask.size());
        std::copy_n(from, key.ACS.size(), key.ACS.begin());
        Key = key;
        return true;
    });
}

bool TQoVistor::WriteUserKey(std::uint16_t KeyNum, const TVistorUserKey& Key) {
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        const auto address = VistorUserKeyAddress(revision, KeyNum);
        if (!address) return false;
        std::array<std::uint8_t, kVistorUserKeySize> data{};
        // Packed in the same order that ReadUserKey unpacks.
        auto to = std::copy(Key.Key.begin(), Key.Key.end(), data.begin());
        to = std::copy(Key.ZoneMask.begin(), Key.ZoneMask.end(), to);
        std::copy(Key.ACS.begin(), Key.ACS.end(), to);
        // Two transfers of 8 bytes, as the panel takes them.
        constexpr std::uint8_t kHalf = kVistorUserKeySize / 2;
        if (!WriteMemory(static_cast<std::uint16_t>(*address), kHalf,
                         std::span<const std::uint8_t>(data.data(), kHalf)))
            return false;
        // The second half starts kHalf bytes further on and is sent only after the first half was
        // accepted.
        return WriteMemory(static_cast<std::uint16_t>(*address + kHalf), kHalf,
                           std::span<const std::uint8_t>(data.data() + kHalf, kHalf));
    });
}
