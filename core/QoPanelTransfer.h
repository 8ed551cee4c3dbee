#pragma once
// The block transfers the Pelna and Vistor drivers share: a program image
// read or written through the panel's memory commands, block by block, with
// the transfer's progress.
//
// Every block read must carry exactly the bytes asked for: a short or long
// block fails the whole read, so an image is never shifted or holed. The
// caller holds the channel lock around a whole transfer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/QoMemoryMap.h"
#include "core/QoProgress.h"
#include "core/QoStream.h"

class TQoBaseDevice;

// The progress of one transfer: range 0 to 100 at 0 when it starts, back to
// 0 when it ends, whatever the outcome. Does nothing without a progress.
class TQoTransferProgress {
public:
    explicit TQoTransferProgress(TQoProgress* Progress);
    ~TQoTransferProgress();
    TQoTransferProgress(const TQoTransferProgress&) = delete;
    TQoTransferProgress& operator=(const TQoTransferProgress&) = delete;

    // Position (clamped to 0..100), then the user interface runs.
    void Step(std::uint64_t Done, std::uint64_t Total);
    // 100 and a repaint.
    void Finish();

private:
    TQoProgress* FProgress;
};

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

// The program image of a stream as a write takes it: the family byte first
// (at position 0), then the image, padded with zeros to ImageSize; bytes past
// ImageSize are left out. False, nothing read, when the stream does not begin
// with Family.
bool QoTakeImageFromStream(TQoMemoryStream& Stream, std::uint8_t Family, std::size_t ImageSize,
                           std::vector<std::uint8_t>& Image);
