#pragma once
// The program images an IP object or hub reads and writes, block by block:
// the family byte, then the device memory in address order. The block sizes
// and address ranges are the family's own.
//
//   Pelna (0x10), revision up to 5    1008 bytes; read in 16-byte blocks,
//                                     written from address 16 in 16-byte blocks
//   Pelna, revision 7, sub-model      50176 bytes; read in 16-byte blocks, written
//     other than 0x20 and 0x30        as 48 bytes at 16, then 64-byte blocks; image
//                                     offsets 1024 on lie at device address offset + 0x3C00
//   Pelna, any other                  1024 bytes, as the first kind
//   Vistor (0x18)                     3424 (revision up to 3), 5448 (4, 5) or 5480
//                                     bytes; read in 32-byte blocks, written in 16-byte
//                                     blocks below 12832 (up to 5) or 5472, 8 above;
//                                     the last block carries only what remains
//   hub (0x40)                        256 bytes in 16-byte blocks; bytes 128 to 255 are
//                                     its child table
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct TIPBlock {
    std::size_t Offset = 0;     // in the image (after the family byte)
    std::uint16_t Address = 0;  // in the device
    std::uint8_t Size = 0;
    friend bool operator==(const TIPBlock&, const TIPBlock&) = default;
};

struct TIPLayout {
    std::size_t Total = 0;
    std::vector<TIPBlock> Read;
    std::vector<TIPBlock> Write;
};

// The revision of an upgrade byte: its low nibble, 0 read as 5 for a Pelna
// panel and 4 for a Vistor panel.
std::uint8_t IPRevision(std::uint8_t family, std::uint8_t upgrade);
// The layout of a panel's image by family, revision and sub-model (device ID
// shifted right by 16, AND 0xF0); none for another family.
std::optional<TIPLayout> IPPanelLayout(std::uint8_t family, std::uint8_t revision, std::uint8_t subModel);
TIPLayout IPHubLayout();

// Bytes a connection may have waiting to be sent: a whole program write (the
// largest image in its request lines) and room besides.
inline constexpr std::size_t kIPMaxQueuedBytes = std::size_t{256} << 10;

inline constexpr std::size_t kIPHubImageSize = 256;
inline constexpr std::size_t kIPHubChildTable = 128;
// The leading entries of a hub image's child table that name a Pelna, Vistor
// or power-supply device.
std::size_t IPHubChildCount(const std::vector<std::uint8_t>& image);
