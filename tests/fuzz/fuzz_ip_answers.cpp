// The IP family's answer rules on any answer text: nothing is read or
// written outside the parameters or the block buffer, and a block that
// matches carries at most what was asked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receivers/ip/QoIPProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0 chooses the request, byte 1 the size asked for a block read.
    const auto request = static_cast<TIPRequest>(data[0] % 11);
    const std::uint8_t asked = data[1];
    const std::string params(reinterpret_cast<const char*>(data) + 2, size - 2);
    TIPExpect expect(request, data[0] & 0x10 ? 1 : 0, BytesToHex(IPReadBlockPayload(0x0010, asked)), asked);
    TIPAnswer answer;
    const TIPVerdict verdict = MatchIPAnswer(expect, params, answer);
    if (request == TIPRequest::ReadProgramBlock && verdict == TIPVerdict::Match) {
        fuzz::Check(answer.BlockSize <= asked);
        fuzz::Check(answer.BlockSize <= kIPBlockBufferSize);
    }
    TQoStatusData status;
    (void)IPCompactStatus(HexToBytes(params), status);
    return 0;
}
