// The UDP datagram gate and the decoder behind it on any datagram.
#include <cstddef>
#include <cstdint>

#include "receivers/tarvo/QoTarvoProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three header bytes: the monitor number, then the last packet ID big-endian, so 0x12 then
    // 0x34 give 0x1234.
    if (size < 3) return 0;
    const std::uint8_t monitor = data[0];
    const std::uint16_t last = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t* d = data + 3;
    const std::size_t n = size - 3;
    const auto g = ClassifyTarvoDatagram(d, n, monitor, last);
    // Parse is allowed only for at least three bytes whose third matches the monitor, with a
    // packet ID that is neither zero nor the last; Text must point into the datagram at offset 3.
    if (g.Action == TTarvoDatagramAction::Parse) {
        fuzz::Check(n >= 3 && d[2] == monitor && g.PacketID != 0 && g.PacketID != last);
        fuzz::Check(g.Text.size() == n - 3 && g.Text.data() == reinterpret_cast<const char*>(d) + 3);
        TTarvoMessage m;
        DecodeTarvoMessage(g.Text, TTarvoDialect::Tarvo, m);
    }
    // A monitor mismatch is always dropped, and a Reack only answers a repeat of a non-zero last
    // ID.
    if (n >= 3 && d[2] != monitor) fuzz::Check(g.Action == TTarvoDatagramAction::Drop);
    if (g.Action == TTarvoDatagramAction::Reack) fuzz::Check(g.PacketID == last && last != 0);
    return 0;
}
