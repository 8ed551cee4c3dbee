#pragma once
// The checksums of the system. None applies a final XOR; each update step
// keeps its running value in 16 bits.
#include <cstdint>

// Dallas/Maxim 1-Wire CRC-8 table step (polynomial 0x31, reflected 0x8C).
void UpdateCrc8(std::uint8_t value, std::uint16_t& crc);
// CRC-16 table step with the reflected polynomial 0x8408 (the KERMIT table).
void UpdateCrc16(std::uint8_t value, std::uint16_t& crc);
// Bitwise CRC-16, polynomial 0x1021, most significant bit first (XMODEM).
void UpdateCrc16Ccitt(std::uint8_t value, std::uint16_t& crc);
// Bitwise reflected CRC-8, polynomial 0x1D (reflected 0xB8).
void UpdateCrc8Bitwise(std::uint8_t value, std::uint16_t& crc);

// CRC-16/XMODEM of the low bytes of Text[0..Count), stopping at a 0 unit.
std::uint16_t CalcCrc16Ccitt(const char16_t* text, std::int32_t count);
// Reflected CRC-8 (0x1D) of the low bytes of Text[0..Count), stopping at a 0 unit.
std::uint8_t CalcCrc8(const char16_t* text, std::uint8_t count);
