/*
 * Builds Tarvo messages as hex text and runs a serial and a UDP station that send them. Each
 * builder joins TarvoHead with fixed-width hex fields through H, and TarvoSeal then adds four hex
 * digits computed by UpdateCrc16Ccitt over the whole body. The serial station writes through a Pty
 * and keeps unread bytes in FPending until a CR LF ends a reply. The UDP station keeps its last
 * datagram in FLast for Retransmit, and counts sends, refusals and acknowledgements in atomics.
 */
#include "tests/sim/receivers/SimTarvoStation.h"

#include <cctype>
#include <chrono>

#include "core/QoCRC.h"

namespace qorsim {

// Fills the string from its last digit, taking the low four bits and then shifting, so higher
// digits are dropped: value 0x1A3 with 2 digits gives "A3", and digits 0 gives "".
std::string TarvoHex(std::uint64_t value, int digits) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return s;
}

// The checksum starts at 0 and runs over every body byte. lower changes only the hex letters of
// the checksum, never the body.
std::string TarvoSeal(const std::string& body, bool lower) {
    std::uint16_t crc = 0;
    for (const char c : body) UpdateCrc16Ccitt(static_cast<std::uint8_t>(c), crc);
    std::string sum = TarvoHex(crc, 4);
    if (lower)
        for (auto& c : sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return body + sum;
}

// Each field is one hex digit, so values above 15 keep only their low digit. TarvoHead(1, 3) gives
// "AA1312".
std::string TarvoHead(int cls, int level, int receiver, int line) {
    return "AA" + TarvoHex(static_cast<std::uint64_t>(cls), 1) + TarvoHex(static_cast<std::uint64_t>(level), 1) +
           TarvoHex(static_cast<std::uint64_t>(receiver), 1) + TarvoHex(static_cast<std::uint64_t>(line), 1);
}

namespace {
// A negative v is taken as its 32-bit unsigned value, so H(-1, 2) gives "FF".
std::string H(int v, int digits) { return TarvoHex(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)), digits); }
}  // namespace

// values is added as it stands, so the caller passes text that is already hex.
std::string TarvoBaseStation(int type, int subtype, const std::string& values, int level) {
    return TarvoSeal(TarvoHead(0, level) + H(type, 1) + H(subtype, 1) + values);
}

std::string TarvoClass1(int account, int packet, TarvoFields cur, TarvoFields prev, int level) {
    return TarvoSeal(TarvoHead(1, level) + "00" + H(account, 4) + H(packet, 2) + H(cur.Arg1, 2) + H(cur.Code, 3) +
                     H(cur.Arg2, 4) + H(prev.Arg1, 2) + H(prev.Code, 3) + H(prev.Arg2, 4));
}

std::string TarvoClass2(int account, TarvoFields cur, TarvoFields prev, int level) {
    return TarvoSeal(TarvoHead(2, level) + "0" + H(account, 4) + H(cur.Code, 1) + H(cur.Arg1, 1) + H(cur.Arg2, 2) +
                     H(prev.Code, 1) + H(prev.Arg1, 1) + H(prev.Arg2, 2));
}

std::string TarvoClass3(int account, int packet, TarvoFields cur, TarvoFields prev, int level) {
    return TarvoSeal(TarvoHead(3, level) + H(account, 4) + H(cur.Code, 1) + H(cur.Arg1, 1) + H(cur.Arg2, 2) +
                     H(prev.Code, 1) + H(prev.Arg1, 1) + H(prev.Arg2, 2) + "00" + H(packet, 2));
}

// The account has only two digits here, and the previous code comes before the current one.
std::string TarvoClass7(int account, int packet, int curCode, int prevCode, int level) {
    return TarvoSeal(TarvoHead(7, level) + "00" + H(account, 2) + H(packet, 2) + H(prevCode, 2) + H(curCode, 2));
}

// The account is written low byte first: account 0x1234 gives "34" and then "12".
std::string TarvoClass15(int account, int packet, TarvoFields cur, TarvoFields prev, int subtype, int level) {
    return TarvoSeal(TarvoHead(15, level) + H(subtype, 2) + "0000" + H(packet, 2) + H(account & 0xFF, 2) +
                     H(account >> 8, 2) + H(cur.Code, 2) + H(cur.Rank, 2) + H(cur.Arg1, 2) + H(cur.Arg2, 4) +
                     H(cur.Arg3, 2) + H(prev.Code, 2) + H(prev.Rank, 2) + H(prev.Arg1, 2) + H(prev.Arg2, 4) +
                     H(prev.Arg3, 2));
}

// line and receiver go to TarvoHead's receiver and line parameters in swapped order, and that swap
// is what places them as the existing comment says.
std::string TarvoPima(int account, int station, int eventCode, int line, int receiver, int level) {
    // Position 5 is the line number, 6 the receiver number in this class.
    return TarvoSeal(TarvoHead(5, level, line, receiver) + H(account, 3) + H(station, 2) + H(eventCode, 3));
}

std::string TarvoGpsCoordinates(int account, int packet, int time, std::uint32_t lat, std::uint32_t lon, int p1, int p2,
                                int level) {
    // The "40", "41" and "42" after the head are what tell the three class 4 builders apart; lat
    // and lon keep only their low 24 bits.
    return TarvoSeal(TarvoHead(4, level) + "40" + H(account, 4) + H(packet, 2) + H(time, 4) + TarvoHex(lat, 6) +
                     TarvoHex(lon, 6) + H(p1, 1) + H(p2, 1));
}

std::string TarvoGpsDriverID(int account, int packet, int time, std::uint64_t driverID, int p1, int level) {
    return TarvoSeal(TarvoHead(4, level) + "41" + H(account, 4) + H(packet, 2) + H(time, 4) + TarvoHex(driverID, 16) +
                     H(p1, 1));
}

std::string TarvoGpsSensor(int account, int packet, int time, int p1, int level) {
    return TarvoSeal(TarvoHead(4, level) + "42" + H(account, 4) + H(packet, 2) + H(time, 4) + H(p1, 1));
}

// ---- serial side -----------------------------------------------------------

TarvoSerialStation::TarvoSerialStation() = default;

void TarvoSerialStation::SendRaw(const std::string& bytes) {
    // Each call is one Pty write, so Split and ByteByByte hand their pieces over as separate
    // writes.
    FPty.Write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void TarvoSerialStation::Send(const std::string& msg, Write how) {
    const std::string line = msg + "\r\n";
    switch (how) {
        case Write::Whole: SendRaw(line); break;
        case Write::Split: {
            // Three pieces, the last cutting between CR and LF.
            const std::size_t a = line.size() / 3;
            SendRaw(line.substr(0, a));
            SendRaw(line.substr(a, line.size() - 1 - a));
            SendRaw(line.substr(line.size() - 1));
            break;
        }
        case Write::ByteByByte:
            for (const char c : line) SendRaw(std::string(1, c));
            break;
        case Write::StrayLF: SendRaw("\n" + line); break;
    }
}

// FPending keeps bytes left over from a read across calls, so a second reply that came in the same
// read is returned by the next call without reading. At the deadline any partial line stays in
// FPending.
std::string TarvoSerialStation::ReadReply(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto end = FPending.find("\r\n");
        if (end != std::string::npos) {
            std::string reply = FPending.substr(0, end + 2);
            FPending.erase(0, end + 2);
            FReplies.push_back(reply);
            return reply;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        // Each read waits only for the time left, so the whole call stays within timeoutMs.
        const auto bytes = FPty.Read(static_cast<int>(left));
        FPending.append(bytes.begin(), bytes.end());
    }
}

bool TarvoSerialStation::StallReplies(int timeoutMs) {
    // A line the PC cannot read as a message: 3 bytes that cost it a reply
    // of 7, so its replies fill their way long before its input does.
    std::string junk;
    // 512 lines of 3 bytes each give 1536 bytes to push.
    for (int i = 0; i < 512; ++i) junk += "?\r\n";
    return FPty.WriteUntilStuck(junk, timeoutMs);
}

// ---- UDP side --------------------------------------------------------------

TarvoUdpStation::TarvoUdpStation(std::uint32_t address) : FAddress(address) {
    // If creating or binding fails, the socket is closed, so Ok() reports false. Port 0 leaves the
    // choice of port to the system.
    if (!FSocket.Create() || !FSocket.Bind(address, 0)) FSocket.Close();
}

void TarvoUdpStation::Target(std::uint32_t address, std::uint16_t port) {
    FTargetAddress = address;
    FTargetPort = port;
}

void TarvoUdpStation::Send(std::uint16_t packetID, std::uint8_t monitor, const std::string& text) {
    // The packet ID goes high byte first: 0x0102 becomes 01 02, followed by the monitor byte.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(packetID >> 8), static_cast<std::uint8_t>(packetID), monitor};
    d.insert(d.end(), text.begin(), text.end());
    SendRaw(d);
}

void TarvoUdpStation::SendRaw(const std::vector<std::uint8_t>& bytes) {
    // FLast is stored before sending, so Retransmit repeats even a datagram whose send failed.
    FLast = bytes;
    SendNow(bytes);
}

void TarvoUdpStation::Retransmit() { SendNow(FLast); }

void TarvoUdpStation::SendNow(const std::vector<std::uint8_t>& bytes) {
    if (FSocket.SendTo(bytes.data(), bytes.size(), FTargetAddress, FTargetPort)) ++FSent;
    else ++FSendFailures;
}

std::optional<std::uint16_t> TarvoUdpStation::ReadAck(int timeoutMs) {
    // Any datagram that is not exactly 2 bytes is consumed and dropped without being recorded. The
    // sender's address and port are ignored.
    if (!FSocket.SetReceiveTimeout(timeoutMs)) return std::nullopt;
    std::uint8_t buf[64];
    std::size_t size = 0;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
    if (FSocket.ReceiveFrom(buf, sizeof buf, size, from, port) != qor::platform::UdpSocket::Receive::Ok || size != 2)
        return std::nullopt;
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    const auto id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
    FAcks.push_back(id);
    ++FAnswered;
    return id;
}

}  // namespace qorsim
