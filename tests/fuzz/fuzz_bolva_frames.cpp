// The tracker frame parser: the input is cut into reads at the bytes 0xFF,
// framed by one connection's assembler, and every frame is decoded.
#include <cstddef>
#include <cstdint>

#include "receivers/bolva/QoBolvaProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TBolvaFrameAssembler a;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        for (const auto& frame : a.Feed(data + start, i - start)) {
            fuzz::Check(!frame.empty() && frame.size() <= kBolvaMaxParenFrame);
            fuzz::Check(frame[0] == '$' ? frame.size() == kBolvaDollarFrameSize : frame.back() == ')');
            TBolvaMessage m;
            const auto r = DecodeBolvaFrame(frame.data(), frame.size(), m);
            fuzz::Check(r != TBolvaDecode::Ignored);
            if (frame[0] == '$') fuzz::Check(r == TBolvaDecode::Ok && m.Raw.size() == 2 * frame.size());
        }
        fuzz::Check(a.Pending() < kBolvaMaxParenFrame);
        start = i + 1;
    }
    // Any bytes as one frame, as a short read would hand them over.
    TBolvaMessage m;
    DecodeBolvaFrame(data, size, m);
    return 0;
}
