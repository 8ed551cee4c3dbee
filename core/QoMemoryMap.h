#pragma once
// Memory maps of the Pelna and Vistor panels.
//
// The drivers, the simulators, the program images and the editors all take
// their sizes from here, so a panel's image is laid out the same way by every
// part of the program. Every function is pure: it only computes from the
// device revision (the low nibble of the upgrade byte, already read as the
// panel's default when zero) and, for the Pelna panel, the variant (bits 20 to
// 23 of the device ID).
//
// Pelna panel (family 0x10):
//   revision <= 5                      1008-byte image, 16-byte blocks
//   revision 6, 7 with variant 2 or 3,
//   revision >= 8                      1024-byte image, 16-byte blocks
//   revision 7, any other variant      50176-byte image, 64-byte blocks; image
//                                      bytes 1024 on lie at device address 16384 on
// Device addresses 0 to 15 (the master code lies at 8 to 14) are never written
// by a program transfer.
//
// Vistor panel (family 0x18): 3424, 5448 or 5480 bytes at device addresses 0
// up, 32-byte blocks, the last one holding what remains.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/QoCommon.h"

// Family byte that precedes a panel's image in a program stream.
inline constexpr std::uint8_t kPelnaFamilyByte = kFamilyPelna;
inline constexpr std::uint8_t kVistorFamilyByte = kFamilyVistor;

// Bits 20 to 23 of a device ID: the Pelna variant (2: 4 loops, 3: 2 loops,
// anything else: 6 loops).
inline constexpr std::uint8_t DeviceVariantOfID(std::uint32_t id) {
    return static_cast<std::uint8_t>((id >> 20) & 0x0F);
}

// One transfer of a program image: Length bytes of the image from Offset,
// held by the panel at device address Address.
struct TQoMemoryBlock {
    std::size_t Offset = 0;
    std::uint32_t Address = 0;
    std::size_t Length = 0;
    friend bool operator==(const TQoMemoryBlock&, const TQoMemoryBlock&) = default;
};

// ---- Pelna panel ---------------------------------------------------------

// A Pelna user key as the panel stores it: the key code, then the zones and
// access subsystems the key may use.
#pragma pack(push, 1)
struct TPelnaKey {
    TQoKey Key{};
    std::uint8_t AreaMask = 0;
};
#pragma pack(pop)
static_assert(sizeof(TPelnaKey) == 8);

inline constexpr std::size_t kPelnaKeySize = 8;
// Device addresses below this are never written by a program transfer.
inline constexpr std::uint32_t kPelnaProtectedBytes = 16;
// Where the panel keeps its master code (7 bytes, then one spare byte).
inline constexpr std::uint32_t kPelnaMasterCodeAddress = 8;
// Where the second part of the large image lies in the panel.
inline constexpr std::uint32_t kPelnaUpperKeyAddress = 16384;

// Loops (and zones) of a Pelna variant: 2, 4 or 6.
int PelnaLoopCount(std::uint8_t variant);
// Revision 7 with 6 loops: the panel with 6223 user keys and the long log.
bool PelnaHasLargeMemory(std::uint8_t revision, std::uint8_t variant);
std::size_t PelnaImageSize(std::uint8_t revision, std::uint8_t variant);
std::size_t PelnaBlockSize(std::uint8_t revision, std::uint8_t variant);
// Device address of an image offset; none beyond the image.
std::optional<std::uint32_t> PelnaDeviceAddress(std::uint8_t revision, std::uint8_t variant, std::size_t offset);
// Highest user key number: 6223 on the large panel, 15 below revision 4, else 79.
std::uint16_t PelnaMaxUserKey(std::uint8_t revision, std::uint8_t variant);
// Image offset and device address of user key keyNum (counted from 1); none
// for key number 0 or above the highest key number.
std::optional<std::size_t> PelnaUserKeyOffset(std::uint8_t revision, std::uint8_t variant, std::uint32_t keyNum);
std::optional<std::uint32_t> PelnaUserKeyAddress(std::uint8_t revision, std::uint8_t variant, std::uint32_t keyNum);
// Records in the event-log ring: 16256 on the large panel; otherwise 512 when
// bit 6 of the configuration byte is set, 128 when it is clear or the
// configuration could not be read (config empty).
std::uint32_t PelnaLogLength(std::uint8_t revision, std::uint8_t variant, std::optional<std::uint8_t> config);
// The blocks of a whole-image read, in image order.
std::vector<TQoMemoryBlock> PelnaReadBlocks(std::uint8_t revision, std::uint8_t variant);
// The blocks of a whole-image write: as the read, without device addresses 0
// to 15 (the first 16-byte block is left out; the first 64-byte block is sent
// as 48 bytes at address 16).
std::vector<TQoMemoryBlock> PelnaWriteBlocks(std::uint8_t revision, std::uint8_t variant);

// ---- Vistor panel --------------------------------------------------------

inline constexpr std::size_t kVistorBlockSize = 32;
inline constexpr std::size_t kVistorUserKeySize = 16;
inline constexpr std::uint32_t kVistorFirstKeyAddress = 1368;

std::size_t VistorImageSize(std::uint8_t revision);
// The image lies at device address 0 up: the address is the offset itself.
std::optional<std::uint32_t> VistorDeviceAddress(std::uint8_t revision, std::size_t offset);
// Highest user key number: 128 below revision 4, else 255.
std::uint16_t VistorMaxUserKey(std::uint8_t revision);
// Device address (and image offset) of user key keyNum (counted from 1);
// none for key number 0 or above the highest key number.
std::optional<std::uint32_t> VistorUserKeyAddress(std::uint8_t revision, std::uint32_t keyNum);
// Records in the event log: 256 up to revision 3, 1024 from revision 4.
std::uint32_t VistorLogLength(std::uint8_t revision);
// The blocks of a whole-image transfer (read and write alike).
std::vector<TQoMemoryBlock> VistorTransferBlocks(std::uint8_t revision);
