/*
 * Drives the Pelna panel over its owner channel. Single exchanges (configuration, features,
 * status, log messages) go through Transact with a check on the reply length. Program, user-key
 * and master-code work goes through panel memory reads and writes. Operations that need the
 * revision run inside QoTransferWithRevision, whose lambda gets the revision and combines it with
 * the variant taken from the ID to pick the image size, blocks or key address. DoReadLogMsg takes
 * no lock; ReadLogMsg and ReadEventLog wrap it under the channel lock, and ReadEventLog relies on
 * ReadStatus having stored the newest log number through SetStatusData.
 */
#include "core/QoPelna.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/QoTransfer.h"
#include "platform/Clock.h"

namespace {

// Image bytes where the panel keeps its master code.
constexpr std::size_t kMasterCodeFirst = kPelnaMasterCodeAddress;
// Both bounds index the image as if image byte k held device address k; the half-open range spans
// sizeof(TQoKey) bytes.
constexpr std::size_t kMasterCodeEnd = kPelnaMasterCodeAddress + sizeof(TQoKey);
// The byte after the code, which a master-code write also carries.
constexpr std::uint16_t kMasterCodeSpare = kPelnaMasterCodeAddress + sizeof(TQoKey);

}  // namespace

TQoPelna::TQoPelna(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode)
    : TQoControlDevice(AOwner, AID, ADescription, AMasterCode) {}

// An empty driver: ID 0, no description, no master code; the byte parameter is not used.
std::unique_ptr<TQoPelna> TQoPelna::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoPelna>(AOwner, 0, std::u16string(), nullptr);
}

std::unique_ptr<TQoObject> TQoPelna::CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                  const std::u16string& ADescription, const TQoKey* AMasterCode) {
    return std::make_unique<TQoPelna>(AOwner, AID, ADescription, AMasterCode);
}

// Free-function entry point that only forwards to the static CreateDevice.
std::unique_ptr<TQoObject> QoCreatePelnaDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                               const TQoKey* AMasterCode) {
    return TQoPelna::CreateDevice(AOwner, AID, ADescription, AMasterCode);
}

TQoObjectClass QoPelnaClass() { return QoClassOf<TQoPelna>(); }

// The reply must be exactly 3 bytes; byte 0 is skipped, and both outputs stay untouched when the
// exchange fails.
bool TQoPelna::ReadConfig(std::uint8_t& Upgrade, std::uint8_t& Config) {
    TQoReply r;
    if (!Transact({kQoCmdReadConfig}, 15, TQoReplyCheck::Exactly(3), r)) return false;
    Upgrade = r[1];
    Config = r[2];
    return true;
}

// Exactly 9 bytes: byte 0 is skipped, bytes 1 and 2 become Flags and FireMask, and bytes 3 to 8
// fill the six ZoneLoop entries; the struct is built in a local so Feature changes only on
// success.
bool TQoPelna::ReadFeature(TPelnaFeatureStruct& Feature) {
    TQoReply r;
    if (!Transact({kQoCmdReadFeatures}, 63, TQoReplyCheck::Exactly(9), r)) return false;
    TPelnaFeatureStruct f;
    f.Flags = r[1];
    f.FireMask = r[2];
    std::copy_n(r.Data.begin() + 3, f.ZoneLoop.size(), f.ZoneLoop.begin());
    Feature = f;
    return true;
}

bool TQoPelna::ReadStatus() {
    // 13 bytes: the log number in bytes 11 and 12; 12 bytes: byte 11 alone.
    TQoReply r;
    // The check admits the two reply lengths decoded below; byte 0 is not used.
    if (!Transact({kQoCmdReadStatus}, 63, TQoReplyCheck{12, 13, false}, r)) return false;
    // Zero-initialised, so every mask array keeps 0 past element 0, the only one the reply fills.
    TQoStatusData s{};
    s.ZoneOnGuardMask[0] = r[1];
    s.LoopOnGuardMask[0] = r[2];
    s.AlarmLevel1Status.AlarmMask = r[3];
    s.AlarmLevel1Status.LoopMask[0] = r[4];
    s.AlarmLevel2Status.AlarmMask = r[5];
    s.AlarmLevel2Status.LoopMask[0] = r[6];
    s.TroubleStatus.AlarmMask = r[7];
    s.TroubleStatus.LoopMask[0] = r[8];
    s.WarningStatus.AlarmMask = r[9];
    s.WarningStatus.LoopMask[0] = r[10];
    // With 13 bytes, r[11] = 0x34 and r[12] = 0x12 give 0x1234 = 4660; with 12 bytes the number is
    // r[11] alone, so at most 255.
    s.LogNum = r.Len == 13 ? static_cast<std::uint32_t>(r[11] | (r[12] << 8)) : r[11];
    SetStatusData(s);
    return true;
}

bool TQoPelna::DoReadLogMsg(std::uint16_t MsgNum, TQoEventMsg& Msg) {
    TQoReply r;
    // The number goes low byte first, so 300 is sent as 0x2C, 0x01.
    if (!Transact({kQoCmdReadPelnaLogMsg, static_cast<std::uint8_t>(MsgNum), static_cast<std::uint8_t>(MsgNum >> 8)},
                  31, TQoReplyCheck::Exactly(11), r))
        return false;
    TQoEventMsg m;
    m.ID = ID();
    // Bytes 1 and 2 are skipped; the device time starts at byte 3, and the single loop byte r[10]
    // lands in Arg3[0].
    m.Date = DeviceTimeToDateTime(r.U32(3));
    m.Code = r[7];
    m.Arg1 = r[8];
    m.Arg2 = r[9];
    m.Arg3[0] = r[10];
    Msg = m;
    return true;
}

// The lock covers this one exchange only, and any exception becomes false. The number is cut to 16
// bits, so 70000 asks for message 4464.
bool TQoPelna::ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) {
    TQoChannel* channel = OwnerChannel();
    if (channel == nullptr) return false;
    try {
        TQoChannelLock lock(*channel);
        TQoEventMsg m;
        if (!DoReadLogMsg(static_cast<std::uint16_t>(MsgNum), m)) return false;
        // A live message carries the time it was received.
        m.Date = qor::platform::Now();
        Msg = m;
        return true;
    } catch (...) {
        return false;
    }
}

// The configuration byte is asked for only when the panel lacks large memory. If that read fails,
// PelnaLogLength gets no configuration instead of the call failing. Sends traffic without taking
// the channel lock itself.
std::uint32_t TQoPelna::LogLength(std::uint8_t Revision) {
    const std::uint8_t variant = DeviceVariantOfID(ID());
    std::optional<std::uint8_t> config;
    if (!PelnaHasLargeMemory(Revision, variant)) {
        std::uint8_t upgrade = 0, value = 0;
        if (ReadConfig(upgrade, value)) config = value;
    }
    return PelnaLogLength(Revision, variant, config);
}

std::optional<std::uint32_t> TQoPelna::ReadLogRingLength() {
    std::uint8_t revision = 0;
    // Empty only when the revision cannot be read; a failed configuration read still yields a
    // length.
    if (!ReadRevision(revision)) return std::nullopt;
    return LogLength(revision);
}

bool TQoPelna::ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    TQoChannel* channel = OwnerChannel();
    std::uint8_t revision = 0;
    // ReadStatus refreshes the newest log number.
    if (channel == nullptr || !ReadStatus() || !ReadRevision(revision)) {
        Stream->Clear();
        return false;
    }
    try {
        const std::uint32_t n = LogLength(revision);
        TQoChannelLock lock(*channel);
        TQoTransferProgress progress(ProgressBar);
        const std::uint32_t newest = LogMsgNum();
        // From the newest record down, wrapping from 0 to n - 1; the ring has
        // no request past its oldest record.
        return QoReadEventLogRecords(*Stream, n, std::nullopt, n, progress, [&](std::uint64_t i, TQoEventMsg& msg) {
            // For n = 100 and newest = 5: i = 0 reads 5, i = 5 reads 0, i = 6 reads 99 and i = 99
            // reads 6.
            const std::uint64_t number = i <= newest ? newest - i : n + newest - i;
            return DoReadLogMsg(static_cast<std::uint16_t>(number), msg);
        });
    } catch (...) {
        Stream->Clear();
        return false;
    }
}

bool TQoPelna::ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    // The stream is emptied before the read and again when any step fails, so a partial image
    // never stays in it; the progress goes back to 0 when the lambda returns.
    const bool ok = QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        TQoTransferProgress progress(ProgressBar);
        const std::uint8_t variant = DeviceVariantOfID(ID());
        std::vector<std::uint8_t> image;
        Stream->Clear();
        if (!QoReadImageBlocks(*this, PelnaReadBlocks(revision, variant), PelnaImageSize(revision, variant), image,
                               progress))
            return false;
        // The panel's master code never leaves the driver with the image.
        std::fill(image.begin() + kMasterCodeFirst, image.begin() + kMasterCodeEnd, 0);
        // Stores the image under the family byte that QoTakeImageFromStream checks when the image
        // is written back.
        QoPutImageIntoStream(*Stream, kPelnaFamilyByte, image);
        progress.Finish();
        return true;
    });
    if (!ok) Stream->Clear();
    return ok;
}

bool TQoPelna::WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    if (Stream == nullptr) return false;
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        TQoTransferProgress progress(ProgressBar);
        const std::uint8_t variant = DeviceVariantOfID(ID());
        const std::size_t size = PelnaImageSize(revision, variant);
        std::vector<std::uint8_t> image;
        // A stream that does not start with the family byte sends nothing; on any failure the
        // stream is not rewound.
        if (!QoTakeImageFromStream(*Stream, kPelnaFamilyByte, size, image)) return false;
        if (!QoWriteImageBlocks(*this, PelnaWriteBlocks(revision, variant), size, image, progress)) return false;
        progress.Finish();
        // Rewound only after the whole image was written.
        Stream->SetPosition(0);
        return true;
    });
}

bool TQoPelna::ReadUserKey(std::uint16_t KeyNum, TPelnaKey& Key) {
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        // An empty address (a refused key number) fails before any traffic.
        const auto address = PelnaUserKeyAddress(revision, DeviceVariantOfID(ID()), KeyNum);
        std::array<std::uint8_t, kPelnaKeySize> data{};
        if (!address || !QoReadExact(*this, static_cast<std::uint16_t>(*address), kPelnaKeySize, data.data()))
            return false;
        TPelnaKey key{};
        // Layout: the key bytes first, then the area mask in the byte right after them.
        std::copy_n(data.begin(), key.Key.size(), key.Key.begin());
        key.AreaMask = data[key.Key.size()];
        Key = key;
        return true;
    });
}

bool TQoPelna::WriteUserKey(std::uint16_t KeyNum, const TPelnaKey& Key) {
    return QoTransferWithRevision(*this, [&](std::uint8_t revision) {
        const auto address = PelnaUserKeyAddress(revision, DeviceVariantOfID(ID()), KeyNum);
        if (!address) return false;
        // Bytes after the area mask go out as zeros.
        std::array<std::uint8_t, kPelnaKeySize> data{};
        std::copy(Key.Key.begin(), Key.Key.end(), data.begin());
        data[Key.Key.size()] = Key.AreaMask;
        return WriteMemory(static_cast<std::uint16_t>(*address), kPelnaKeySize, data);
    });
}

bool TQoPelna::WriteNewMasterCode(const TQoKey& NewMasterCode) {
    TQoChannel* channel = OwnerChannel();
    // If master mode cannot be opened, nothing is closed; once it is open, it is closed below on
    // every path, after the lock is gone.
    if (channel == nullptr || !OpenMasterMode(1)) return false;
    bool ok = false;
    try {
        TQoChannelLock lock(*channel);
        // The code and the byte after it go in one write; that byte goes back
        // as the panel holds it, and nothing is written when it cannot be read.
        std::array<std::uint8_t, 8> data{};
        // The spare byte is read straight into its place after the code bytes.
        if (QoReadExact(*this, kMasterCodeSpare, 1, data.data() + sizeof(TQoKey))) {
            std::copy(NewMasterCode.begin(), NewMasterCode.end(), data.begin());
            ok = WriteMemory(kPelnaMasterCodeAddress, static_cast<std::uint8_t>(data.size()), data);
            // The stored code changes only after the panel accepted the write.
            if (ok) SetMasterCode(NewMasterCode);
        }
    } catch (...) {
        ok = false;
    }
    CloseMasterMode(1);
    return ok;
}
