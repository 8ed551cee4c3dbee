// The tracker text parser: the input is cut into reads at the bytes 0xFF, fed
// through one connection's assembler, and every message is decoded.
#include <cstddef>
#include <cstdint>

#include "receivers/bolva/QoBolvaProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TBolvaTextAssembler a;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        for (const auto& msg : a.Feed(data + start, i - start)) {
            fuzz::Check(!msg.empty() && msg.find('<') == std::string::npos);
            TBolvaMessage m;
            const auto r = DecodeBolvaText(msg, m);
            if (r == TBolvaDecode::Ok || r == TBolvaDecode::BadBody) {
                fuzz::Check(m.DeviceID >= 0);
                fuzz::Check(m.Raw.size() < msg.size());
                for (const auto& rep : m.Reports) {
                    fuzz::Check(rep.Cmd >= 0 && rep.Cmd <= 0xFF);
                    fuzz::Check(rep.Status == 2 || rep.Status == 4 || rep.Status == 5);
                }
            }
        }
        fuzz::Check(a.Pending().size() <= TBolvaTextAssembler::kMaxCarry);
        start = i + 1;
    }
    return 0;
}
