/*
 * Provides per-byte CRC update steps that fold one byte into a running 16-bit value: two use
 * 256-entry tables built at compile time, two work bit by bit. Two helpers feed the low byte of
 * each UTF-16 unit of a text into a bitwise step, starting from zero.
 */
#include "core/QoCRC.h"

#include <array>

namespace {

constexpr std::array<std::uint8_t, 256> MakeCrc8Table() {
    std::array<std::uint8_t, 256> table{};
    // Each entry is the CRC of index i after eight reflected shift steps, so one table lookup
    // stands in for the inner loop of the bitwise form.
    for (unsigned i = 0; i < 256; ++i) {
        std::uint8_t crc = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrc8Table = MakeCrc8Table();
constexpr auto kCrc16Table = MakeCrc16Table();

}  // namespace

// The 8-bit table yields values up to 0xFF, so the high byte of crc is 0 after every call.
void UpdateCrc8(std::uint8_t value, std::uint16_t& crc) { crc = kCrc8Table[(crc ^ value) & 0xFF]; }

void UpdateCrc16(std::uint8_t value, std::uint16_t& crc) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ value) & 0xFF]);
}

void UpdateCrc16Ccitt(std::uint8_t value, std::uint16_t& crc) {
    crc = static_cast<std::uint16_t>(crc ^ (value << 8));
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
}

void UpdateCrc8Bitwise(std::uint8_t value, std::uint16_t& crc) {
    for (int bit = 0; bit < 8; ++bit) {
        const std::uint16_t x = crc ^ (value & 1);
        value = static_cast<std::uint8_t>(value >> 1);
        crc = (x & 1) ? static_cast<std::uint16_t>((x >> 1) ^ 0xB8) : static_cast<std::uint16_t>(x >> 1);
    }
}

std::uint16_t CalcCrc16Ccitt(const char16_t* text, std::int32_t count) {
    std::uint16_t crc = 0;
    if (text == nullptr) return crc;
    // Stops at the first zero unit or after count units, and only the low byte of each unit is
    // used, so units 0x0141 and 0x0041 give the same CRC. A null text, or a count of 0 or less,
    // returns 0.
    for (std::int32_t i = 0; i < count && text[i] != 0; ++i) UpdateCrc16Ccitt(static_cast<std::uint8_t>(text[i]), crc);
    return crc;
}

std::uint8_t CalcCrc8(const char16_t* text, std::uint8_t count) {
    std::uint16_t crc = 0;
    if (text == nullptr) return 0;
    // count is 8-bit, so at most 255 units are read. Starting from 0, the bitwise step keeps crc
    // at or below 0xFF, so the cast drops nothing.
    for (unsigned i = 0; i < count && text[i] != 0; ++i) UpdateCrc8Bitwise(static_cast<std::uint8_t>(text[i]), crc);
    return static_cast<std::uint8_t>(crc);
}
