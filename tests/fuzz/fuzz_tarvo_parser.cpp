// The base-station message decoder on any bytes, in both dialects.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receivers/tarvo/QoTarvoProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view msg(reinterpret_cast<const char*>(data), size);
    for (const auto dialect : {TTarvoDialect::Tarvo, TTarvoDialect::TarvoFlex}) {
        TTarvoMessage m;
        const auto r = DecodeTarvoMessage(msg, dialect, m);
        if (r == TTarvoDecode::BadFrame) continue;
        // Whatever passes the frame check has the header, no NUL and its checksum.
        fuzz::Check(size >= 10 && msg.substr(0, 2) == "AA");
        fuzz::Check(msg.find('\0') == std::string_view::npos);
        fuzz::Check(TarvoHexField(msg, 3, 3) == m.Class);
        if (r == TTarvoDecode::BadFields) {
            fuzz::Check(m.Kind == TTarvoMsgKind::Ignored && !m.RaiseRaw);
            continue;
        }
        fuzz::Check(!(m.KeepAlive && m.RaiseRaw));
        if (dialect == TTarvoDialect::TarvoFlex) fuzz::Check(m.Kind != TTarvoMsgKind::Gps);
    }
    return 0;
}
