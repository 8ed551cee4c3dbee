// The Sedra packet reader on any bytes: the first two bytes choose the
// expected packet number and the caller's buffer size, the rest is the reply.
#include <cstddef>
#include <cstdint>

#include "receivers/sedra/QoSedraPacket.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t number = data[0];
    const std::size_t bufSize = data[1];
    const std::uint8_t* reply = data + 2;
    const std::size_t n = size - 2;
    TSedraBytes out;
    const auto r = ParseSedraReply(reply, n, number, bufSize, out);
    if (r != TSedraPacketCheck::Ok) {
        fuzz::Check(out.empty());
        return 0;
    }
    // A good reply: the header, the data within the buffer, the sum.
    fuzz::Check(n >= 4 && reply[0] == 0x01 && reply[2] == number);
    fuzz::Check(out.size() == static_cast<std::size_t>(reply[1] - 2) && out.size() <= bufSize);
    fuzz::Check(n >= out.size() + 4);
    fuzz::Check(SedraSum(reply + 1, out.size() + 2) == reply[out.size() + 3]);
    // The same data built as a packet comes back byte for byte.
    if (out.size() <= kSedraMaxRequestData) {
        const TSedraBytes again = BuildSedraPacket(number, out.data(), out.size());
        for (std::size_t i = 0; i < again.size(); ++i) fuzz::Check(again[i] == reply[i]);
    }
    return 0;
}
