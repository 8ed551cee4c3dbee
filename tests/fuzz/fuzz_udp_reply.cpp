// The checks of a UDP reply datagram on arbitrary input: nothing is stored
// beyond the reply buffer, an accepted reply respects MaxLen and the echo,
// and it is exactly what the serial parser finds at the datagram's start.
//
// Input: byte 0 mode/MaxLen/command, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/QoLink.h"

namespace {

class Bytes : public TQoReplySource {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    bool GetData(std::uint8_t& Data) override {
        if (FNext >= FSize) return false;
        Data = FData[FNext++];
        return true;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FNext = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool hub = data[0] & 1;
    const std::uint16_t maxLen = static_cast<std::uint16_t>(1 + ((data[0] >> 1) & 0x3F) * 5);
    const std::uint8_t command = static_cast<std::uint8_t>(1 + (data[0] >> 7));
    const std::uint32_t id = hub ? 0x40000007 : 0x10000005;
    // Exactly the size the parser may use, so the sanitizer sees any overrun.
    auto reply = std::make_unique<std::uint8_t[]>(kQoMaxReplyData);
    std::uint16_t len = 0;
    const bool ok = QoParseReplyDatagram(data + 1, size - 1, hub, id, command, maxLen, reply.get(), len);
    if (ok && (len == 0 || len > maxLen || reply[0] != command)) std::abort();
    if (ok && (size - 1 < 5 || size - 1 > kQoNetFrameSize)) std::abort();

    if (size - 1 <= kQoNetFrameSize) {
        auto again = std::make_unique<std::uint8_t[]>(kQoMaxReplyData);
        std::uint16_t againLen = 0;
        Bytes source(data + 1, size - 1);
        const bool serialOk = QoParseReply(source, hub, id, command, maxLen, again.get(), againLen) ==
                                  TQoReplyParse::Ok &&
                              size - 1 >= 5;
        if (serialOk != ok) std::abort();
        if (ok && (againLen != len || std::memcmp(again.get(), reply.get(), len) != 0)) std::abort();
    }
    return 0;
}
