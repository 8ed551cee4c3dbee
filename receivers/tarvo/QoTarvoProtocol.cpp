#include "receivers/tarvo/QoTarvoProtocol.h"

#include <array>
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

// Where a field stands in a message: its first and last digit (1-based);
// First 0 where the class does not carry the field.
struct TFieldSpan {
    std::uint8_t First = 0;
    std::uint8_t Last = 0;
};

// The fields of one event message, in the order Code, Rank, Arg1, Arg2, Arg3.
using TEventMsgSpans = std::array<TFieldSpan, 5>;

// The layout of an object class that carries the current and the previous
// event message. The account is the field at Account, or with AccountHigh
// the low byte there and the high byte at AccountHigh.
struct TEventLayout {
    std::uint8_t Class;
    TTarvoMsgKind Kind;
    std::uint8_t Mode;  // the protocol mode of both messages
    bool TarvoOnly;     // the class and its format field exist in Tarvo only
    TFieldSpan Format;  // when carried: the field that must hold 2
    TFieldSpan Account;
    TFieldSpan AccountHigh;
    TFieldSpan PacketNum;
    TEventMsgSpans Current;
    TEventMsgSpans Previous;
};

constexpr TEventLayout kEventLayouts[] = {
    {1,
     TTarvoMsgKind::Packet,
     1,
     false,
     {},
     {9, 12},
     {},
     {13, 14},
     {{{17, 19}, {}, {15, 16}, {20, 23}, {}}},
     {{{26, 28}, {}, {24, 25}, {29, 32}, {}}}},
    {2,
     TTarvoMsgKind::LastMessage,
     2,
     false,
     {},
     {8, 11},
     {},
     {},
     {{{12, 12}, {}, {13, 13}, {14, 15}, {}}},
     {{{16, 16}, {}, {17, 17}, {18, 19}, {}}}},
    {3,
     TTarvoMsgKind::Packet,
     3,
     false,
     {},
     {7, 10},
     {},
     {21, 22},
     {{{11, 11}, {}, {12, 12}, {13, 14}, {}}},
     {{{15, 15}, {}, {16, 16}, {17, 18}, {}}}},
    {7,
     TTarvoMsgKind::Packet,
     7,
     false,
     {},
     {9, 10},
     {},
     {11, 12},
     {{{15, 16}, {}, {}, {}, {}}},
     {{{13, 14}, {}, {}, {}, {}}}},
    {15,
     TTarvoMsgKind::Packet,
     4,
     true,
     {7, 8},
     {15, 16},
     {17, 18},
     {13, 14},
     {{{19, 20}, {21, 22}, {23, 24}, {25, 28}, {29, 30}}},
     {{{31, 32}, {33, 34}, {35, 36}, {37, 40}, {41, 42}}}},
};

std::uint64_t ReadSpan(TFieldReader& f, TFieldSpan at) { return at.First == 0 ? 0 : f(at.First, at.Last); }

void ReadEventMsg(TFieldReader& f, const TEventMsgSpans& at, std::uint8_t mode, TQoTarvoEventMsg& msg) {
    // The record is packed: its fields are read into a plain array and stored by value.
    std::int32_t fields[] = {msg.Code, msg.Rank, msg.Arg1, msg.Arg2, msg.Arg3};
    static_assert(std::size(fields) == std::tuple_size_v<TEventMsgSpans>);
    for (std::size_t i = 0; i < at.size(); ++i)
        if (at[i].First != 0) fields[i] = static_cast<std::int32_t>(f(at[i].First, at[i].Last));
    msg.Code = fields[0];
    msg.Rank = fields[1];
    msg.Arg1 = fields[2];
    msg.Arg2 = fields[3];
    msg.Arg3 = fields[4];
    msg.Mode = mode;
}

// A class with an event layout; false when the class has none.
bool DecodeEventLayout(TFieldReader& f, TTarvoMessage& m, TTarvoDialect dialect) {
    for (const TEventLayout& l : kEventLayouts) {
        if (l.Class != m.Class) continue;
        if (l.TarvoOnly && dialect != TTarvoDialect::Tarvo) return true;
        if (l.Format.First != 0 && ReadSpan(f, l.Format) != 2) return true;
        m.Kind = l.Kind;
        m.PacketNum = static_cast<std::int32_t>(ReadSpan(f, l.PacketNum));
        const std::uint64_t account = ReadSpan(f, l.Account);
        m.Account = static_cast<std::uint16_t>(ReadSpan(f, l.AccountHigh) << 8 | account);
        ReadEventMsg(f, l.Current, l.Mode, m.Current);
        ReadEventMsg(f, l.Previous, l.Mode, m.Previous);
        m.RaiseRaw = true;
        return true;
    }
    return false;
}

void DecodeObject(TFieldReader& f, TTarvoMessage& m, TTarvoDialect dialect) {
    if (DecodeEventLayout(f, m, dialect)) return;
    auto& cur = m.Current;
    switch (m.Class) {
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
