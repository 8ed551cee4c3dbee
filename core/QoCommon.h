#pragma once
// Records shared by the devices, the desktop program and the receiver
// families, and the small helpers around them.
#include <array>
#include <cstdint>

// A key code or master code as the panels store it: 7 bytes. A master code is
// ASCII decimal digits from the first byte, padded with zero bytes.
using TQoKey = std::array<std::uint8_t, 7>;
static_assert(sizeof(TQoKey) == 7);

// One step of the link scrambler: the running sum advances by Key and the
// byte is XOR-ed with it. The same call scrambles and descrambles.
inline std::uint8_t ScrambleByte(std::uint8_t value, std::uint8_t& sum, std::uint8_t key) {
    sum = static_cast<std::uint8_t>(sum + key);
    return static_cast<std::uint8_t>(value ^ sum);
}
