// The serial reply parser on arbitrary input: the channel must never store
// beyond the caller's buffer, must end within its byte budget, and must come
// to the same result whether the bytes arrive at once or in pieces.
//
// Input: byte 0 mode/MaxLen/command, byte 1 split seed, then the bytes the
// port delivers after the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/QoLink.h"
#include "platform/FakeSerialPort.h"

namespace {

struct Result {
    bool Ok = false;
    std::uint16_t Len = 0;
    std::vector<std::uint8_t> Buf;
};

Result Run(bool hub, std::uint16_t maxLen, std::uint8_t command, const std::uint8_t* data, std::size_t size,
           std::uint8_t splitSeed) {
    TQoSerialChannel channel(nullptr, 1, 99, u"");
    channel.SetHubMode(hub);
    qor::platform::FakeSerialPort* port = nullptr;
    std::vector<std::uint8_t> input(data, data + size);
    channel.SetPortFactory([&] {
        auto p = std::make_unique<qor::platform::FakeSerialPort>();
        port = p.get();
        return p;
    });
    if (!channel.Open(false)) std::abort();
    // Deliver the input once the request is written: at once, or in pieces
    // that each reach the port only when the previous ones are read.
    std::size_t next = 0;
    port->OnWrite = [&](qor::platform::FakeSerialPort& p, const std::vector<std::uint8_t>& w) {
        if (w.size() == 1) return;  // the key byte; the reply follows the rest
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
    // A guard zone after MaxLen must stay untouched.
    r.Buf.assign(maxLen + 64u, 0xCC);
    r.Buf[0] = command;
    std::uint16_t len = 1;
    r.Ok = channel.DataExchange(0x10000005, len, r.Buf.data(), maxLen);
    r.Len = r.Ok ? len : 0;
    for (std::size_t i = maxLen; i < r.Buf.size(); ++i)
        if (r.Buf[i] != 0xCC) std::abort();
    if (r.Ok && (len == 0 || len > maxLen || r.Buf[0] != command)) std::abort();
    if (port->BytesRead() > kQoReplyByteBudget) std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    SetQoLinkKeySource([] { return std::uint8_t{0x10}; });
    const bool hub = data[0] & 1;
    const std::uint16_t maxLen = static_cast<std::uint16_t>(1 + ((data[0] >> 1) & 0x3F) * 4);
    const std::uint8_t command = static_cast<std::uint8_t>(1 + (data[0] >> 7));
    const std::uint8_t seed = static_cast<std::uint8_t>(data[1] | 1);
    const Result whole = Run(hub, maxLen, command, data + 2, size - 2, 0);
    const Result split = Run(hub, maxLen, command, data + 2, size - 2, seed);
    if (whole.Ok != split.Ok || whole.Len != split.Len) std::abort();
    if (whole.Ok && std::memcmp(whole.Buf.data(), split.Buf.data(), whole.Len) != 0) std::abort();
    return 0;
}
