// The key reader's reply parsing on arbitrary input through its 256-byte
// ring: it never stores beyond the caller's buffer, never accepts more than
// the ring can replay, reads at most a ring's worth of bytes, and comes to
// the same result whether the bytes arrive at once or in pieces.
//
// Input: byte 0 MaxLen/command, byte 1 split seed, then the bytes the port
// delivers after the request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/QoKeyManager.h"
#include "platform/FakeSerialPort.h"

namespace {

struct Result {
    bool Ok = false;
    std::uint16_t Len = 0;
    std::vector<std::uint8_t> Buf;
};

Result Run(std::uint16_t maxLen, std::uint8_t command, const std::uint8_t* data, std::size_t size,
           std::uint8_t splitSeed) {
    TQoKeyController reader(nullptr);
    reader.SetPort(99);
    qor::platform::FakeSerialPort* port = nullptr;
    std::vector<std::uint8_t> input(data, data + size);
    reader.SetPortFactory([&] {
        auto p = std::make_unique<qor::platform::FakeSerialPort>();
        port = p.get();
        return p;
    });
    if (!reader.Open()) std::abort();
    std::size_t next = 0;
    port->OnWrite = [&](qor::platform::FakeSerialPort& p, const std::vector<std::uint8_t>& w) {
        if (w.size() == 1) return;  // the wake byte; the reply follows the rest
        if (splitSeed == 0) {
            p.QueueInput(input);
            next = input.size();
        }
    };
    if (splitSeed != 0) {
        port->InputSource = [&](std::uint8_t* out, std::size_t n) -> std::size_t {
            if (next >= input.size()) return 0;
            const std::size_t piece = 1 + (next * 31 + splitSeed) % 7;
            const std::size_t take = std::min({n, piece, input.size() - next});
            std::memcpy(out, input.data() + next, take);
            next += take;
            return take;
        };
    }
    Result r;
    r.Buf.assign(maxLen + 64u, 0xCC);
    r.Buf[0] = command;
    std::uint16_t len = 1;
    r.Ok = reader.DataExchange(0, len, r.Buf.data(), maxLen);
    r.Len = r.Ok ? len : 0;
    const std::size_t limit = std::min<std::size_t>(maxLen, kQoKeyMaxReplyData);
    for (std::size_t i = limit; i < r.Buf.size(); ++i)
        if (r.Buf[i] != 0xCC) std::abort();
    if (r.Ok && (len == 0 || len > limit || r.Buf[0] != command)) std::abort();
    if (port->BytesRead() > kQoKeyRingSize) std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    SetQoLinkKeySource([] { return std::uint8_t{0x10}; });
    const std::uint16_t maxLen = static_cast<std::uint16_t>(1 + (data[0] & 0x7F) * 3);
    const std::uint8_t command = static_cast<std::uint8_t>(data[0] & 0x80 ? 12 : 1);
    const std::uint8_t seed = static_cast<std::uint8_t>(data[1] | 1);
    const Result whole = Run(maxLen, command, data + 2, size - 2, 0);
    const Result split = Run(maxLen, command, data + 2, size - 2, seed);
    if (whole.Ok != split.Ok || whole.Len != split.Len) std::abort();
    if (whole.Ok && std::memcmp(whole.Buf.data(), split.Buf.data(), whole.Len) != 0) std::abort();
    return 0;
}
