// The serial line assembler on any byte stream.
#include <cstddef>
#include <cstdint>

#include "receivers/tarvo/QoTarvoProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TTarvoLineAssembler a;
    // Each input byte is repeated by the byte after it, so short inputs reach
    // the overlong limit too.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::size_t times = (data[i + 1] & 0x80) ? std::size_t{64} * (data[i + 1] & 0x7F) : 1;
        for (std::size_t k = 0; k < times; ++k) {
            if (a.Feed(data[i]) == TTarvoLineAssembler::Result::Line) {
                const auto& line = a.Line();
                fuzz::Check(line.size() < TTarvoLineAssembler::kMaxLine);
                fuzz::Check(line.find("\r\n") == std::string::npos);
            }
        }
    }
    return 0;
}
