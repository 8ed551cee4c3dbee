#include "tests/sim/SimDevice.h"

namespace qorsim {

Bytes IdentityReply(std::uint32_t id, std::uint8_t upgrade) {
    return {1, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 24), upgrade};
}

std::optional<Bytes> IdentityModel::Handle(const Bytes& request) {
    if (request.size() == 1 && request[0] == 1) return IdentityReply(FID, FUpgrade);
    return std::nullopt;
}

}  // namespace qorsim
