/*
 * Answers the power supply's requests from PowerState, and passes each reply through the injected
 * faults in Faults before it reaches the line.
 */
#include "tests/sim/SimPower.h"

#include <bit>

namespace qorsim {

std::optional<Bytes> PowerModel::Handle(const Bytes& request) {
    // An empty request is silent here, before Answer reads request[0].
    if (request.empty()) return std::nullopt;
    return Faults.Apply(Answer(request));
}

std::optional<Bytes> PowerModel::Answer(const Bytes& request) {
    const std::size_t n = request.size();
    switch (request[0]) {
        case 1:
            if (n != 1) return std::nullopt;
            return IdentityReply(State.ID, State.Upgrade);
        case 3:
            if (n != 1) return std::nullopt;
            return Bytes{3, State.Status};
        case 14:
            if (n != 2) return std::nullopt;
            State.ForcedOff.push_back(request[1]);
            // Every command is recorded in ForcedOff, even one that changes nothing. For example,
            // with status 0x01, command 5 makes it 0x11 and command 0 makes it 0x01 again.
            if (request[1] != 0) State.Status = static_cast<std::uint8_t>(State.Status | 0x10);
            else State.Status = static_cast<std::uint8_t>(State.Status & ~0x10);
            return Bytes{14};
        case 16: {
            // An index of 5 or more gets no answer. bit_cast sends the float's own bits, low byte
            // first.
            if (n != 2 || request[1] >= State.Values.size()) return std::nullopt;
            const auto bits = std::bit_cast<std::uint32_t>(State.Values[request[1]]);
            return Bytes{16, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                         static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        }
        default: return std::nullopt;
    }
}

}  // namespace qorsim
