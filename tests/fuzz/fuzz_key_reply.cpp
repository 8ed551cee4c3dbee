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

#include "core/QoKeyManager.h"
#include "platform/FakeSerialPort.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;

fuzz::ExchangeResult Run(std::uint16_t maxLen, std::uint8_t command, const std::uint8_t* data, std::size_t size,
                         std::uint8_t splitSeed) {
    TQoKeyController reader(nullptr);
    reader.SetPort(99);
    qor::platform::FakeSerialPort* port = nullptr;
    fuzz::UseFakePort(reader, port);
    Check(reader.Open());
    fuzz::ReplyFeed feed(data, size, splitSeed);
    feed.Attach(*port);
    fuzz::ExchangeResult r;
    r.Buf.assign(maxLen + 64u, 0xCC);
    r.Buf[0] = command;
    std::uint16_t len = 1;
    r.Ok = reader.DataExchange(0, len, r.Buf.data(), maxLen);
    r.Len = r.Ok ? len : 0;
    const std::size_t limit = std::min<std::size_t>(maxLen, kQoKeyMaxReplyData);
    for (std::size_t i = limit; i < r.Buf.size(); ++i) Check(r.Buf[i] == 0xCC);
    if (r.Ok) Check(len != 0 && len <= limit && r.Buf[0] == command);
    Check(port->BytesRead() <= kQoKeyRingSize);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    SetQoLinkKeySource([] { return std::uint8_t{0x10}; });
    const std::uint16_t maxLen = static_cast<std::uint16_t>(1 + (data[0] & 0x7F) * 3);
    const std::uint8_t command = static_cast<std::uint8_t>(data[0] & 0x80 ? 12 : 1);
    const std::uint8_t seed = static_cast<std::uint8_t>(data[1] | 1);
    fuzz::CheckSameResult(Run(maxLen, command, data + 2, size - 2, 0), Run(maxLen, command, data + 2, size - 2, seed));
    return 0;
}
