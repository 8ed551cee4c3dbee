// The serial reply parser on arbitrary input: the channel must never store
// beyond the caller's buffer, must end within its byte budget, and must come
// to the same result whether the bytes arrive at once or in pieces.
//
// Input: byte 0 mode/MaxLen/command, byte 1 split seed, then the bytes the
// port delivers after the request.
#include <cstddef>
#include <cstdint>

#include "core/QoLink.h"
#include "platform/FakeSerialPort.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;

fuzz::ExchangeResult Run(bool hub, std::uint16_t maxLen, std::uint8_t command, const std::uint8_t* data,
                         std::size_t size, std::uint8_t splitSeed) {
    TQoSerialChannel channel(nullptr, 1, 99, u"");
    channel.SetHubMode(hub);
    qor::platform::FakeSerialPort* port = nullptr;
    fuzz::UseFakePort(channel, port);
    Check(channel.Open(false));
    fuzz::ReplyFeed feed(data, size, splitSeed);
    feed.Attach(*port);
    fuzz::ExchangeResult r;
    // A guard zone after MaxLen must stay untouched.
    r.Buf.assign(maxLen + 64u, 0xCC);
    r.Buf[0] = command;
    std::uint16_t len = 1;
    r.Ok = channel.DataExchange(0x10000005, len, r.Buf.data(), maxLen);
    r.Len = r.Ok ? len : 0;
    for (std::size_t i = maxLen; i < r.Buf.size(); ++i) Check(r.Buf[i] == 0xCC);
    if (r.Ok) Check(len != 0 && len <= maxLen && r.Buf[0] == command);
    Check(port->BytesRead() <= kQoReplyByteBudget);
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
    fuzz::CheckSameResult(Run(hub, maxLen, command, data + 2, size - 2, 0),
                          Run(hub, maxLen, command, data + 2, size - 2, seed));
    return 0;
}
