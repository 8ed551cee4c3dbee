/*
 * Builds the identification reply that device models share, answers it in IdentityModel, and bends
 * a model's replies with queued one-shot faults taken in order.
 */
#include "tests/sim/SimDevice.h"

namespace qorsim {

// The echo byte 1 comes first, then the ID low byte first, then the upgrade byte; for example, id
// 0x12345678 with upgrade 3 gives {1, 0x78, 0x56, 0x34, 0x12, 3}.
Bytes IdentityReply(std::uint32_t id, std::uint8_t upgrade) {
    return {1,
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 24),
            upgrade};
}

std::optional<Bytes> IdentityModel::Handle(const Bytes& request) {
    if (request.size() == 1 && request[0] == 1) return IdentityReply(FID, FUpgrade);
    return std::nullopt;
}

std::optional<Bytes> ModelFaults::Apply(std::optional<Bytes> reply) {
    // A missing reply leaves the queue untouched, so the fault waits for the next reply that
    // exists.
    if (!reply || FFaults.empty()) return reply;
    const ModelFault fault = FFaults.front();
    FFaults.pop_front();
    Bytes& r = *reply;
    switch (fault) {
        case ModelFault::None: break;
        case ModelFault::Silent: return std::nullopt;
        case ModelFault::Short:
            if (!r.empty()) r.pop_back();
            break;
        case ModelFault::Long: r.push_back(0); break;
        case ModelFault::WrongEcho:
            // Flipping the top bit guarantees that the first byte differs from the command.
            if (!r.empty()) r[0] = static_cast<std::uint8_t>(r[0] ^ 0x80);
            break;
        case ModelFault::ZeroResult:
            if (r.size() > 1) r[1] = 0;
            break;
    }
    return reply;
}

}  // namespace qorsim
