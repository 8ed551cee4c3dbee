#include "receivers/tarvo/QoTarvoProtocol.h"

#include <utility>

#include "core/QoCRC.h"

namespace {

constexpr std::size_t kCrcDigits = 4;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the fields of one message; the first bad field sticks.
class TFieldReader {
public:
    explicit TFieldReader(std::string_view msg) : FMsg(msg) {}
    std::uint64_t operator()(std::size_t first, std::size_t last) {
        const auto v = TarvoHexField(FMsg, first, last);
        if (!v) {
            FOk = false;
            return 0;
        }
        return *v;
    }
    std::uint8_t U8(std::size_t first, std::size_t last) { return static_cast<std::uint8_t>((*this)(first, last)); }
    std::int32_t I32(std::size_t first, std::size_t last) { return static_cast<std::int32_t>((*this)(first, last)); }
    bool Ok() const { return FOk; }

private:
    std::string_view FMsg;
    bool FOk = true;
};

void DecodeBaseStation(TFieldReader& f, TTarvoMessage& m) {
    auto& bs = m.BaseStation;
    bs.Type = f.U8(7, 7);
    bs.Subtype = f.U8(8, 8);
    if (!f.Ok()) return;
    m.Kind = TTarvoMsgKind::BaseStation;
    m.KeepAlive = bs.Type == 0 && bs.Subtype == 0;
    m.RaiseRaw = !m.KeepAlive;
    switch (bs.Type * 16 + bs.Subtype) {
        case 0x02: bs.Flag = f(9, 9) == 1; break;
        case 0x10: bs.Value1 = f.U8(9, 10); break;
        case 0x20:
        case 0x21:
            bs.Flag = f(10, 10) > 0;
            bs.Value1 = f.U8(11, 12);
            break;
        case 0x22:
            bs.Value1 = f.U8(9, 10);
            bs.Value2 = f.U8(11, 12);
            bs.Value3 = f.U8(13, 14);
            break;
        case 0x30:
            bs.Value1 = f.U8(9, 10);
            bs.Value2 = f.U8(11, 12);
            break;
        case 0x31: bs.Value1 = f.U8(9, 10); break;
        default: break;
    }
}

void DecodeObject(TFieldReader& f, TTarvoMessage& m, TTarvoDialect dialect) {
    auto& cur = m.Current;
    auto& prev = m.Previous;
    switch (m.Class) {
        case 1:
            m.Kind = TTarvoMsgKind::Packet;
            m.Account = static_cast<std::uint16_t>(f(9, 12));
            m.PacketNum = f.I32(13, 14);
            cur.Arg1 = f.I32(15, 16);
            cur.Code = f.I32(17, 19);
            cur.Arg2 = f.I32(20, 23);
            prev.Arg1 = f.I32(24, 25);
            prev.Code = f.I32(26, 28);
            prev.Arg2 = f.I32(29, 32);
            cur.Mode = prev.Mode = 1;
            break;
        case 2:
            m.Kind = TTarvoMsgKind::LastMessage;
            m.Account = static_cast<std::uint16_t>(f(8, 11));
            cur.Code = f.I32(12, 12);
            cur.Arg1 = f.I32(13, 13);
            cur.Arg2 = f.I32(14, 15);
            prev.Code = f.I32(16, 16);
            prev.Arg1 = f.I32(17, 17);
            prev.Arg2 = f.I32(18, 19);
            cur.Mode = prev.Mode = 2;
            break;
        case 3:
            m.Kind = TTarvoMsgKind::Packet;
            m.Account = static_cast<std::uint16_t>(f(7, 10));
            cur.Code = f.I32(11, 11);
            cur.Arg1 = f.I32(12, 12);
            cur.Arg2 = f.I32(13, 14);
            prev.Code = f.I32(15, 15);
            prev.Arg1 = f.I32(16, 16);
            prev.Arg2 = f.I32(17, 18);
            m.PacketNum = f.I32(21, 22);
            cur.Mode = prev.Mode = 3;
            break;
        case 7:
            m.Kind = TTarvoMsgKind::Packet;
            m.Account = static_cast<std::uint16_t>(f(9, 10));
            m.PacketNum = f.I32(11, 12);
            prev.Code = f.I32(13, 14);
            cur.Code = f.I32(15, 16);
            cur.Mode = prev.Mode = 7;
            break;
        case 15: {
            if (dialect != TTarvoDialect::Tarvo) return;
            if (f(7, 8) != 2) return;
            m.Kind = TTarvoMsgKind::Packet;
            m.PacketNum = f.I32(13, 14);
            const auto low = f(15, 16);
            const auto high = f(17, 18);
            m.Account = static_cast<std::uint16_t>(high << 8 | low);
            cur.Code = f.I32(19, 20);
            cur.Rank = f.I32(21, 22);
            cur.Arg1 = f.I32(23, 24);
            cur.Arg2 = f.I32(25, 28);
            cur.Arg3 = f.I32(29, 30);
            prev.Code = f.I32(31, 32);
            prev.Rank = f.I32(33, 34);
            prev.Arg1 = f.I32(35, 36);
            prev.Arg2 = f.I32(37, 40);
            prev.Arg3 = f.I32(41, 42);
            cur.Mode = prev.Mode = 4;
            break;
        }
        case 4: {
            if (dialect != TTarvoDialect::Tarvo) return;
            auto& g = m.Gps;
            g.Subtype = f.U8(7, 8);
            if (!f.Ok() || g.Subtype < 0x40 || g.Subtype > 0x42) return;
            m.Kind = TTarvoMsgKind::Gps;
            m.Account = static_cast<std::uint16_t>(f(9, 12));
            m.PacketNum = f.I32(13, 14);
            g.Time = static_cast<std::uint16_t>(f(15, 18));
            if (g.Subtype == 0x40) {
                g.Latitude = static_cast<double>(f(19, 24)) * 0.00001;
                g.Longitude = static_cast<double>(f(25, 30)) * 0.00001;
                g.Param1 = f.U8(31, 31);
                g.Param2 = f.U8(32, 32);
            } else if (g.Subtype == 0x41) {
                g.DriverID = static_cast<std::int64_t>(f(19, 34));
                g.Param1 = f.U8(35, 35);
            } else {
                g.Param1 = f.U8(19, 19);
            }
            break;
        }
        case 5:
            m.Kind = TTarvoMsgKind::Pima;
            // In this class position 5 holds the line number, 6 the receiver.
            std::swap(m.ReceiverNum, m.LineNum);
            m.Account = static_cast<std::uint16_t>(f(7, 9));
            m.Station = f.U8(10, 11);
            m.EventCode = static_cast<std::uint16_t>(f(12, 14));
            cur.Code = m.EventCode;
            break;
        default: return;  // classes 6, 8..14: nothing the parser uses
    }
    m.RaiseRaw = true;
}

}  // namespace

std::optional<std::uint64_t> TarvoHexField(std::string_view msg, std::size_t first, std::size_t last) {
    if (first == 0 || last < first || last - first >= 16) return std::nullopt;
    if (msg.size() < kCrcDigits || last > msg.size() - kCrcDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = first - 1; i < last; ++i) {
        const int d = HexDigit(msg[i]);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

std::uint16_t TarvoChecksum(std::string_view body) {
    std::uint16_t crc = 0;
    for (const char c : body) {
        if (c == 0) break;
        UpdateCrc16Ccitt(static_cast<std::uint8_t>(c), crc);
    }
    return crc;
}

TTarvoDecode DecodeTarvoMessage(std::string_view msg, TTarvoDialect dialect, TTarvoMessage& out) {
    out = TTarvoMessage{};
    // A NUL would end the string checksum early and leave the rest unchecked.
    if (msg.find('\0') != std::string_view::npos) return TTarvoDecode::BadFrame;
    if (msg.size() < 2 + kCrcDigits || msg.substr(0, 2) != "AA") return TTarvoDecode::BadFrame;
    std::uint16_t crc = 0;
    for (std::size_t i = msg.size() - kCrcDigits; i < msg.size(); ++i) {
        const int d = HexDigit(msg[i]);
        if (d < 0) return TTarvoDecode::BadFrame;
        crc = static_cast<std::uint16_t>(crc << 4 | d);
    }
    if (crc != TarvoChecksum(msg.substr(0, msg.size() - kCrcDigits))) return TTarvoDecode::BadFrame;

    TFieldReader f(msg);
    out.Class = f.U8(3, 3);
    out.ReceiveLevel = f.U8(4, 4);
    out.ReceiverNum = f.U8(5, 5);
    out.LineNum = f.U8(6, 6);
    if (!f.Ok()) return TTarvoDecode::BadFrame;

    if (out.Class == 0) {
        DecodeBaseStation(f, out);
    } else {
        DecodeObject(f, out, dialect);
        if (out.Kind == TTarvoMsgKind::Pima && dialect == TTarvoDialect::TarvoFlex) out.Current.Mode = 12;
    }
    if (!f.Ok()) {
        TTarvoMessage head;
        head.Class = out.Class;
        head.ReceiveLevel = out.ReceiveLevel;
        head.ReceiverNum = out.ReceiverNum;
        head.LineNum = out.LineNum;
        out = head;
        return TTarvoDecode::BadFields;
    }
    return TTarvoDecode::Ok;
}

// ---- UDP datagrams ---------------------------------------------------------

TTarvoDatagram ClassifyTarvoDatagram(const std::uint8_t* data, std::size_t size, std::uint8_t monitorID,
                                     std::uint16_t lastPacketID) {
    TTarvoDatagram d;
    if (data == nullptr || size < 2) return d;
    d.PacketID = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    if (size == 2) {
        // A bare keep-alive: no monitor byte to check, nothing to acknowledge.
        if (d.PacketID == 0 || d.PacketID == lastPacketID) d.Action = TTarvoDatagramAction::KeepAlive;
        return d;
    }
    // Every datagram that carries a monitor byte must carry ours, keep-alives
    // and retransmissions included.
    if (data[2] != monitorID) return d;
    if (d.PacketID == 0) {
        d.Action = TTarvoDatagramAction::KeepAlive;
    } else if (d.PacketID == lastPacketID) {
        d.Action = TTarvoDatagramAction::Reack;
    } else {
        d.Action = TTarvoDatagramAction::Parse;
        d.Text = std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3);
    }
    return d;
}
