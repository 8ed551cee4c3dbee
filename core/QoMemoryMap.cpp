/*
 * Computes Pelna and Vistor image sizes, block lists, user-key positions and log lengths from the
 * revision and variant alone. PelnaHasLargeMemory chooses between the flat layout and the split
 * large layout. Every block list comes from BlocksOf, given the image size, the block size and a
 * mapping from offset to device address. Write blocks are the read blocks with the protected low
 * addresses cut away.
 */
#include "core/QoMemoryMap.h"

#include <algorithm>

namespace {

constexpr std::size_t kPelnaSmallImage = 1008;
constexpr std::size_t kPelnaImage = 1024;
constexpr std::size_t kPelnaLargeImage = 50176;
// Image offsets of the three user-key areas.
constexpr std::size_t kPelnaKeys1Offset = 136;    // keys 1 to 15
constexpr std::size_t kPelnaKeys16Offset = 496;   // keys 16 to 79
constexpr std::size_t kPelnaKeys80Offset = 1024;  // keys 80 to 6223

// Cuts size bytes into blockSize pieces, the last holding the remainder: Vistor 3424 bytes gives
// 107 blocks of 32, and 5448 gives 170 of 32 plus one of 8. Each block takes the address of its
// first byte, so the mapping must be continuous inside a block.
std::vector<TQoMemoryBlock> BlocksOf(std::size_t size, std::size_t blockSize, std::uint32_t (*address)(std::size_t)) {
    std::vector<TQoMemoryBlock> blocks;
    // Ceiling division, so the partial last block is counted.
    blocks.reserve((size + blockSize - 1) / blockSize);
    for (std::size_t o = 0; o < size; o += blockSize) blocks.push_back({o, address(o), std::min(blockSize, size - o)});
    return blocks;
}

// Offsets below 1024 keep their value; from 1024 on they move up to 16384, so 1024 maps to 16384
// and 50175 to 65535. 1024 is a multiple of 64, so no 64-byte block straddles the jump.
std::uint32_t LargeAddress(std::size_t offset) {
    return offset < kPelnaKeys80Offset
               ? static_cast<std::uint32_t>(offset)
               : static_cast<std::uint32_t>(offset - kPelnaKeys80Offset + kPelnaUpperKeyAddress);
}

std::uint32_t SameAddress(std::size_t offset) { return static_cast<std::uint32_t>(offset); }

}  // namespace

int PelnaLoopCount(std::uint8_t variant) {
    switch (variant) {
        case 2: return 4;
        case 3: return 2;
        default: return 6;
    }
}

bool PelnaHasLargeMemory(std::uint8_t revision, std::uint8_t variant) {
    return revision == 7 && variant != 2 && variant != 3;
}

std::size_t PelnaImageSize(std::uint8_t revision, std::uint8_t variant) {
    if (PelnaHasLargeMemory(revision, variant)) return kPelnaLargeImage;
    // Revision 6, revision 7 with variant 2 or 3, and revision 8 on all get the 1024-byte image
    // here.
    return revision <= 5 ? kPelnaSmallImage : kPelnaImage;
}

std::size_t PelnaBlockSize(std::uint8_t revision, std::uint8_t variant) {
    return PelnaHasLargeMemory(revision, variant) ? 64 : 16;
}

std::optional<std::uint32_t> PelnaDeviceAddress(std::uint8_t revision, std::uint8_t variant, std::size_t offset) {
    if (offset >= PelnaImageSize(revision, variant)) return std::nullopt;
    return PelnaHasLargeMemory(revision, variant) ? LargeAddress(offset) : SameAddress(offset);
}

std::uint16_t PelnaMaxUserKey(std::uint8_t revision, std::uint8_t variant) {
    if (PelnaHasLargeMemory(revision, variant)) return 6223;
    return revision < 4 ? 15 : 79;
}

std::optional<std::size_t> PelnaUserKeyOffset(std::uint8_t revision, std::uint8_t variant, std::uint32_t keyNum) {
    // Below revision 4 only keys 1 to 15 exist; key 0 never does.
    if (keyNum == 0 || keyNum > PelnaMaxUserKey(revision, variant)) return std::nullopt;
    // Key 15 lies at 136 + 8 x 14 = 248 and key 16 at 496. Key 79 lies at 496 + 8 x 63 = 1000 and
    // ends at 1008, the small image's end. Key 6223 lies at 1024 + 8 x 6143 = 50168 and ends at
    // 50176.
    if (keyNum <= 15) return kPelnaKeys1Offset + kPelnaKeySize * (keyNum - 1);
    if (keyNum <= 79) return kPelnaKeys16Offset + kPelnaKeySize * (keyNum - 16);
    return kPelnaKeys80Offset + kPelnaKeySize * (keyNum - 80);
}

std::optional<std::uint32_t> PelnaUserKeyAddress(std::uint8_t revision, std::uint8_t variant, std::uint32_t keyNum) {
    const auto offset = PelnaUserKeyOffset(revision, variant, keyNum);
    if (!offset) return std::nullopt;
    // Keys from 80 on lie at image offsets from 1024, so their device addresses come out from
    // 16384.
    return PelnaDeviceAddress(revision, variant, *offset);
}

std::uint32_t PelnaLogLength(std::uint8_t revision, std::uint8_t variant, std::optional<std::uint8_t> config) {
    if (PelnaHasLargeMemory(revision, variant)) return 16256;
    return config && (*config & 0x40) ? 512 : 128;
}

std::vector<TQoMemoryBlock> PelnaReadBlocks(std::uint8_t revision, std::uint8_t variant) {
    return BlocksOf(PelnaImageSize(revision, variant), PelnaBlockSize(revision, variant),
                    PelnaHasLargeMemory(revision, variant) ? LargeAddress : SameAddress);
}

std::vector<TQoMemoryBlock> PelnaWriteBlocks(std::uint8_t revision, std::uint8_t variant) {
    std::vector<TQoMemoryBlock> blocks;
    for (TQoMemoryBlock b : PelnaReadBlocks(revision, variant)) {
        // Blocks lying wholly below address 16 are dropped. A block that starts lower is cut, with
        // offset and address moved by the same amount so the same image bytes still go to the same
        // device bytes; below 1024 offset and address are equal.
        if (b.Address + b.Length <= kPelnaProtectedBytes) continue;
        if (b.Address < kPelnaProtectedBytes) {
            const std::size_t skip = kPelnaProtectedBytes - b.Address;
            b.Offset += skip;
            b.Address += static_cast<std::uint32_t>(skip);
            b.Length -= skip;
        }
        blocks.push_back(b);
    }
    return blocks;
}

std::size_t VistorImageSize(std::uint8_t revision) {
    if (revision <= 3) return 3424;
    return revision <= 5 ? 5448 : 5480;
}

std::optional<std::uint32_t> VistorDeviceAddress(std::uint8_t revision, std::size_t offset) {
    if (offset >= VistorImageSize(revision)) return std::nullopt;
    return static_cast<std::uint32_t>(offset);
}

std::uint16_t VistorMaxUserKey(std::uint8_t revision) { return revision < 4 ? 128 : 255; }

std::optional<std::uint32_t> VistorUserKeyAddress(std::uint8_t revision, std::uint32_t keyNum) {
    if (keyNum == 0 || keyNum > VistorMaxUserKey(revision)) return std::nullopt;
    // Key 1 lies at 1368 and key 255 at 1368 + 16 x 254 = 5432, ending at 5448. Key 128 ends at
    // 3416, inside the 3424-byte image.
    return kVistorFirstKeyAddress + static_cast<std::uint32_t>(kVistorUserKeySize * (keyNum - 1));
}

std::uint32_t VistorLogLength(std::uint8_t revision) { return revision <= 3 ? 256 : 1024; }

std::vector<TQoMemoryBlock> VistorTransferBlocks(std::uint8_t revision) {
    return BlocksOf(VistorImageSize(revision), kVistorBlockSize, SameAddress);
}
