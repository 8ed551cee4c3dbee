#pragma once
// The container of program files (*.qor) and service-key list files (*.qok).
//
// Both kinds share one layout (integers little-endian):
//   0        16  magic text, ASCII, no terminator ("Melvotex QOR PRG" or
//                "Melvotex QOR SKL")
//   16       4   N, the length of the plain body
//   20       L   the body, scrambled: L is N rounded up to an even number
//                (an odd body gets one 0 byte); the bytes are taken as L/2
//                big-endian words, each passed through EncodeWord
//   20 + L   2   CRC-16 (KERMIT parameters, UpdateCrc16) of the L bytes
// so a file is exactly 22 + L bytes long.
//
// The scramble only keeps the bytes from being read or edited by eye; it is
// no secret. The key codes in these files are guarded by the file's mode
// (the commands create them readable by the user only).
#include "core/QoStream.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// One word through the 16 scramble passes, and back. DecodeWord undoes
// EncodeWord for every word.
std::uint16_t EncodeWord(std::uint16_t w);
std::uint16_t DecodeWord(std::uint16_t w);

// Replaces the plain body in `stream` with N, the scrambled body and the CRC,
// position 0. An empty stream stays empty. False (the stream unchanged) for a
// body longer than MaxDataBodySize.
bool EncodeStream(TQoMemoryStream& stream);

// Replaces N, the scrambled body and the CRC in `stream` with the plain body,
// position 0. False, the stream unchanged, unless the stream is exactly
// 4 + L + 2 bytes, N is at most MaxDataBodySize, the CRC matches and the pad
// byte of an odd body is 0. The
// stored length is checked against the bytes present before anything is
// allocated for it.
bool DecodeStream(TQoMemoryStream& stream);

// The largest plain body any model's editor writes: the family byte and the
// largest program image (the Pelna panel with 6223 user keys). Bodies above
// it are neither written nor read.
std::size_t MaxDataBodySize();

inline constexpr std::size_t kDataFileMagicSize = 16;
inline constexpr std::string_view kProgramFileMagic = "Melvotex QOR PRG";
inline constexpr std::string_view kServiceKeyListFileMagic = "Melvotex QOR SKL";
static_assert(kProgramFileMagic.size() == kDataFileMagicSize);
static_assert(kServiceKeyListFileMagic.size() == kDataFileMagicSize);

// The size of the largest file of either kind (22 + the largest L).
std::size_t MaxDataFileSize();

// The whole file for a plain body: the magic, then the encoded body. False
// when the body cannot be encoded.
bool EncodeDataFile(std::string_view magic, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& file);

// The plain body of a whole file: false, `body` untouched, when the file is
// shorter than the magic, begins with another magic, or its rest does not
// decode (see DecodeStream).
bool DecodeDataFile(std::string_view magic, std::span<const std::uint8_t> file, TQoMemoryStream& body);
