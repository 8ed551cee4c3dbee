#pragma once
// The power supply as the link sees it (direct frame, or behind a hub):
//   1 identification;
//   3 -> status byte (bit 0 mains lost, bits 1-2 battery low, bit 4 output
//        switched off, bit 7 tamper);
//   14 command -> bare echo: output forced off (command not 0) or back on (0),
//        which sets or clears status bit 4;
//   16 index (0..4) -> the value as a little-endian IEEE single: output
//        voltage, mains voltage, battery voltage, output current, battery current.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/sim/SimDevice.h"

namespace qorsim {

struct PowerState {
    std::uint32_t ID = 0x60000001;
    std::uint8_t Upgrade = 0x02;
    std::uint8_t Status = 0;
    std::array<float, 5> Values{13.8f, 230.0f, 13.2f, 1.25f, 0.5f};
    // The forced-off commands received, in order.
    std::vector<std::uint8_t> ForcedOff;
};

class PowerModel : public DeviceModel {
public:
    PowerModel() = default;
    explicit PowerModel(PowerState state) : State(std::move(state)) {}

    std::uint32_t ID() const override { return State.ID; }
    std::optional<Bytes> Handle(const Bytes& request) override;

    PowerState State;
    ModelFaults Faults;

private:
    std::optional<Bytes> Answer(const Bytes& request);
};

}  // namespace qorsim
