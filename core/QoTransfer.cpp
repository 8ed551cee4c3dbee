/*
 * Carries the transfer steps shared by the device drivers. TQoTransferProgress maps byte counts
 * onto a 0 to 100 bar, and QoTransferWithRevision wraps a transfer in the revision query and the
 * channel lock. The block and log functions move data between the device and a TQoMemoryStream. A
 * program read goes QoReadImageBlocks then QoPutImageIntoStream, and a write goes
 * QoTakeImageFromStream then QoWriteImageBlocks; both report through a TQoTransferProgress passed
 * in.
 */
#include "core/QoTransfer.h"

#include <algorithm>
#include <array>

#include "core/QoDeviceEx.h"

TQoTransferProgress::TQoTransferProgress(TQoProgress* Progress, bool LetUIRun)
    : FProgress(Progress), FLetUIRun(LetUIRun) {
    if (FProgress) {
        FProgress->SetRange(0, 100);
        FProgress->SetPosition(0);
    }
}

// Exceptions from the progress are swallowed so the destructor never throws, also while unwinding
// from a failed transfer.
TQoTransferProgress::~TQoTransferProgress() {
    if (!FProgress) return;
    try {
        FProgress->SetPosition(0);
    } catch (...) {}
}

void TQoTransferProgress::Step(std::uint64_t Done, std::uint64_t Total) {
    if (!FProgress) return;
    // Done 3 of Total 7 gives 300 / 7 = 42; a zero Total shows 100, and a Done past Total is held
    // at 100.
    const std::uint64_t position = Total == 0 ? 100 : std::min<std::uint64_t>(Done * 100 / Total, 100);
    FProgress->SetPosition(static_cast<int>(position));
    if (FLetUIRun) FProgress->ProcessMessages();
}

void TQoTransferProgress::Finish() {
    if (!FProgress) return;
    FProgress->SetPosition(100);
    FProgress->Repaint();
}

bool QoTransferWithRevision(TQoBaseDevice& Device, const std::function<bool(std::uint8_t Revision)>& Body) {
    TQoChannel* channel = Device.OwnerChannel();
    std::uint8_t revision = 0;
    // The revision is read first, without the lock, and no lock is taken at all when there is no
    // channel.
    if (channel == nullptr || !Device.ReadRevision(revision)) return false;
    try {
        // The lock lives exactly as long as Body runs; an exception from taking it or from Body
        // becomes false.
        TQoChannelLock lock(*channel);
        return Body(revision);
    } catch (...) {
        return false;
    }
}

bool QoReadExact(TQoBaseDevice& Device, std::uint16_t Address, std::uint8_t Length, std::uint8_t* Data) {
    // Room for exactly Length bytes: a reply carrying more is refused by
    // ReadMemory, one carrying fewer by the count.
    std::uint8_t count = Length;
    if (!Device.ReadMemory(Address, count, std::span<std::uint8_t>(Data, Length))) return false;
    return count == Length;
}

bool QoReadImageBlocks(TQoBaseDevice& Device, const std::vector<TQoMemoryBlock>& Blocks, std::size_t ImageSize,
                       std::vector<std::uint8_t>& Image, TQoTransferProgress& Progress) {
    // Zero-filled first, so bytes that no block covers read as 0.
    Image.assign(ImageSize, 0);
    for (const TQoMemoryBlock& b : Blocks) {
        // Each block must fit one exchange (1 to 255 bytes), the image and the 16-bit address
        // space: a block at 0xFFF0 of 32 bytes ends at 0x10010 and is refused before any traffic.
        if (b.Length == 0 || b.Length > 255 || b.Offset + b.Length > ImageSize || b.Address + b.Length > 0x10000)
            return false;
        if (!QoReadExact(Device, static_cast<std::uint16_t>(b.Address), static_cast<std::uint8_t>(b.Length),
                         Image.data() + b.Offset))
            return false;
        // Done is the end offset of this block, so blocks in rising offset order give a rising
        // bar.
        Progress.Step(b.Offset + b.Length, ImageSize);
    }
    return true;
}

bool QoWriteImageBlocks(TQoBaseDevice& Device, const std::vector<TQoMemoryBlock>& Blocks, std::size_t ImageSize,
                        const std::vector<std::uint8_t>& Image, TQoTransferProgress& Progress) {
    // Checked once up front so no block can take bytes from past the end of Image.
    if (Image.size() < ImageSize) return false;
    for (const TQoMemoryBlock& b : Blocks) {
        if (b.Length == 0 || b.Length > 255 || b.Offset + b.Length > ImageSize || b.Address + b.Length > 0x10000)
            return false;
        const std::span<const std::uint8_t> data(Image.data() + b.Offset, b.Length);
        if (!Device.WriteMemory(static_cast<std::uint16_t>(b.Address), static_cast<std::uint8_t>(b.Length), data))
            return false;
        Progress.Step(b.Offset + b.Length, ImageSize);
    }
    return true;
}

void QoPutImageIntoStream(TQoMemoryStream& Stream, std::uint8_t Family, const std::vector<std::uint8_t>& Image) {
    Stream.Clear();
    Stream.WriteU8(Family);
    Stream.WriteBuffer(Image.data(), Image.size());
    // Rewound so the caller reads or saves the stream from its start.
    Stream.SetPosition(0);
}

bool QoTakeImageFromStream(TQoMemoryStream& Stream, std::uint8_t Family, std::size_t ImageSize,
                           std::vector<std::uint8_t>& Image) {
    const std::vector<std::uint8_t>& bytes = Stream.Bytes();
    if (bytes.empty() || bytes[0] != Family) return false;
    // One family byte plus 100 image bytes with ImageSize 256 copies 100 and leaves 156 zeros; 300
    // image bytes copy only the first 256.
    const std::size_t available = std::min(bytes.size() - 1, ImageSize);
    Image.assign(ImageSize, 0);
    std::copy_n(bytes.begin() + 1, available, Image.begin());
    return true;
}

bool QoReadEventLogRecords(TQoMemoryStream& Stream, std::uint64_t Steps, std::optional<std::uint64_t> PastOldestStep,
                           std::uint64_t ProgressTotal, TQoTransferProgress& Progress,
                           const TQoLogRecordReader& ReadRecord) {
    std::vector<TQoEventMsg> records;
    bool failed = false;
    for (std::uint64_t step = 0; step < Steps; ++step) {
        TQoEventMsg msg;
        msg.Code = 0;
        if (!ReadRecord(step, msg)) {
            // No answer past the oldest record is the log's end; anywhere
            // else a record is missing.
            failed = !PastOldestStep || step != *PastOldestStep;
            break;
        }
        if (msg.Code == 0) break;  // an empty record: the log ends here
        records.push_back(msg);
        // Reports the index of the step just read, so the bar trails by one record and reaches 100
        // only through Finish.
        Progress.Step(step, ProgressTotal);
    }
    // The records read so far stay for the caller, also after a failed read.
    Stream.Clear();
    // The stream is rebuilt from scratch, so it holds only this read's records, in the order they
    // were read.
    for (const TQoEventMsg& m : records) WriteEventMsg(Stream, m);
    // A failed read leaves the bar where it stopped; the TQoTransferProgress destructor resets it
    // later.
    if (!failed) Progress.Finish();
    Stream.SetPosition(0);
    return !failed;
}
