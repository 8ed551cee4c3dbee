#pragma once
// The device side of the link frame: find a request in the bytes a device
// receives and build its reply. A pseudo-terminal carries no parity bit, so a
// request is found by its content (key byte, start byte, address, length and
// check), wherever it begins.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qorsim {

enum class LinkMode { Direct, Hub };

struct SimRequest {
    std::uint8_t Key = 0;
    LinkMode Mode = LinkMode::Direct;
    std::uint32_t Address = 0;
    std::vector<std::uint8_t> Data;  // command byte first
};

// Looks for the first complete request of one of the modes in bytes.
// On success, `consumed` is the index after its last byte; otherwise it is
// the number of leading bytes that can never start a request.
std::optional<SimRequest> FindRequest(const std::vector<std::uint8_t>& bytes, bool direct, bool hub,
                                      std::size_t& consumed);

// The reply frame to a request: key byte, then the scrambled rest. In direct
// mode the check starts from the low byte of the request's address. A
// declaredLength >= 0 goes into the length field in place of the real count.
std::vector<std::uint8_t> BuildReply(LinkMode mode, std::uint8_t key, std::uint32_t requestAddress,
                                     const std::vector<std::uint8_t>& data, int declaredLength = -1);

}  // namespace qorsim
