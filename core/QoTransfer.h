#pragma once
// The long transfers the device drivers share: a program image read or
// written block by block through a device's memory commands, and an event
// log read record by record, each with the transfer's progress.
//
// Every block read must carry exactly the bytes asked for: a short or long
// block fails the whole read, so an image is never shifted or holed. The
// caller holds the channel lock around a whole transfer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/QoCommon.h"
#include "core/QoMemoryMap.h"
#include "core/QoProgress.h"
#include "core/QoStream.h"

class TQoBaseDevice;

// The progress of one transfer: range 0 to 100 at 0 when it starts, back to
// 0 when it ends, whatever the outcome. Does nothing without a progress.
class TQoTransferProgress {
public:
    // LetUIRun: each step lets the user interface run (not during a hub's
    // program write, which must not be interrupted).
    explicit TQoTransferProgress(TQoProgress* Progress, bool LetUIRun = true);
    ~TQoTransferProgress();
    TQoTransferProgress(const TQoTransferProgress&) = delete;
    TQoTransferProgress& operator=(const TQoTransferProgress&) = delete;

    // Position Done * 100 / Total (clamped to 0..100), then the user
    // interface runs when the transfer lets it.
    void Step(std::uint64_t Done, std::uint64_t Total);
    // 100 and a repaint.
    void Finish();

private:
    TQoProgress* FProgress;
    bool FLetUIRun;
};

// Reads the device's revision (one identification exchange, before the
// channel lock is taken), then runs Body(Revision) holding the lock for the
// whole transfer. False without a channel, when the revision cannot be read,
// or when Body returns false or throws.
bool QoTransferWithRevision(TQoBaseDevice& Device, const std::function<bool(std::uint8_t Revision)>& Body);

// Reads the blocks into Image (sized to ImageSize first); false on the first
// block that fails or does not carry exactly its length. Progress after each
// block: the image offset reached out of ImageSize.
bool QoReadImageBlocks(TQoBaseDevice& Device, const std::vector<TQoMemoryBlock>& Blocks, std::size_t ImageSize,
                       std::vector<std::uint8_t>& Image, TQoTransferProgress& Progress);

// Writes each block's bytes of Image (at least ImageSize bytes); false on the
// first write that fails (the blocks before it stay written).
bool QoWriteImageBlocks(TQoBaseDevice& Device, const std::vector<TQoMemoryBlock>& Blocks, std::size_t ImageSize,
                        const std::vector<std::uint8_t>& Image, TQoTransferProgress& Progress);

// Reads Length bytes at Address in one exchange into Data; true only when
// exactly Length bytes came.
bool QoReadExact(TQoBaseDevice& Device, std::uint16_t Address, std::uint8_t Length, std::uint8_t* Data);

// The program stream of an image: cleared, then the family byte and the
// image, position 0.
void QoPutImageIntoStream(TQoMemoryStream& Stream, std::uint8_t Family, const std::vector<std::uint8_t>& Image);

// The program image of a stream as a write takes it: the family byte first
// (at position 0), then the image, padded with zeros to ImageSize; bytes past
// ImageSize are left out. False, nothing read, when the stream does not begin
// with Family.
bool QoTakeImageFromStream(TQoMemoryStream& Stream, std::uint8_t Family, std::size_t ImageSize,
                           std::vector<std::uint8_t>& Image);

// One record of an event-log read: Step counts from 0 at the newest record;
// Msg comes in with Code 0. False when the record could not be read.
using TQoLogRecordReader = std::function<bool(std::uint64_t Step, TQoEventMsg& Msg)>;

// An event log read newest first, the same way for every driver. Reads at
// most Steps records. The log ends, and the read succeeds, after Steps
// records, at the first empty record (Code 0), or when the request past the
// oldest record (step PastOldestStep, where the device has one) goes
// unanswered. A record that cannot be read anywhere else fails the read.
// Either way Stream then holds the records read (21 bytes each, newest
// first), position 0, so a caller can show them with the error. Progress
// after each record: Step out of ProgressTotal.
bool QoReadEventLogRecords(TQoMemoryStream& Stream, std::uint64_t Steps, std::optional<std::uint64_t> PastOldestStep,
                           std::uint64_t ProgressTotal, TQoTransferProgress& Progress,
                           const TQoLogRecordReader& ReadRecord);
