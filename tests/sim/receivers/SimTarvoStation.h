#pragma once
// A simulated Tarvo base station: the message builder (class fields and the
// checksum), a serial side on a pseudo-terminal that writes lines whole,
// split, byte by byte or with a stray LF and reads the PC's replies, and a
// UDP side that sends datagrams from a chosen loopback address, reads the
// acknowledgements and can retransmit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UdpSocket.h"
#include "tests/sim/SimPty.h"

namespace qorsim {

// ---- message builder -------------------------------------------------------

// value as digits upper-case hex digits (the low digits of value).
std::string TarvoHex(std::uint64_t value, int digits);

// body followed by its checksum (four hex digits, upper case unless lower).
std::string TarvoSeal(const std::string& body, bool lower = false);

// The common head: "AA", class, receive level, receiver and line number.
std::string TarvoHead(int cls, int level = 0, int receiver = 1, int line = 2);

struct TarvoFields {
    int Code = 0, Rank = 0, Arg1 = 0, Arg2 = 0, Arg3 = 0;
};

// Whole messages (checksum included). level/receiver/line as in TarvoHead.
std::string TarvoBaseStation(int type, int subtype, const std::string& values = "", int level = 0);
std::string TarvoClass1(int account, int packet, TarvoFields cur, TarvoFields prev = {}, int level = 3);
std::string TarvoClass2(int account, TarvoFields cur, TarvoFields prev = {}, int level = 3);
std::string TarvoClass3(int account, int packet, TarvoFields cur, TarvoFields prev = {}, int level = 3);
std::string TarvoClass7(int account, int packet, int curCode, int prevCode = 0, int level = 3);
std::string TarvoClass15(int account, int packet, TarvoFields cur, TarvoFields prev = {}, int subtype = 2,
                         int level = 3);
// Class 5: account (3 digits), station, event code (3 digits); line and
// receiver in positions 5 and 6.
std::string TarvoPima(int account, int station, int eventCode, int line = 2, int receiver = 1, int level = 3);
std::string TarvoGpsCoordinates(int account, int packet, int time, std::uint32_t lat, std::uint32_t lon, int p1, int p2,
                                int level = 3);
std::string TarvoGpsDriverID(int account, int packet, int time, std::uint64_t driverID, int p1, int level = 3);
std::string TarvoGpsSensor(int account, int packet, int time, int p1, int level = 3);

// ---- serial side -----------------------------------------------------------

class TarvoSerialStation {
public:
    enum class Write { Whole, Split, ByteByByte, StrayLF };

    TarvoSerialStation();
    bool Ok() const { return FPty.Ok(); }
    const std::string& SlavePath() const { return FPty.SlavePath(); }

    // Writes msg and CR LF the given way. StrayLF puts an LF before the
    // message, which the PC takes as part of the line.
    void Send(const std::string& msg, Write how = Write::Whole);
    // Raw bytes as they are.
    void SendRaw(const std::string& bytes);

    // The next reply line (with its CR LF), waiting at most timeoutMs for it;
    // empty when none came. Every reply read is kept in Replies().
    std::string ReadReply(int timeoutMs = 5000);
    const std::vector<std::string>& Replies() const { return FReplies; }

    // A station that stops reading its replies: sends lines the PC answers
    // "ERROR" and reads none of the answers, until the line is full both
    // ways (the PC, stuck writing a reply, takes no more bytes). False when
    // it did not come to that within timeoutMs.
    bool StallReplies(int timeoutMs = 20000);

private:
    Pty FPty;
    std::string FPending;
    std::vector<std::string> FReplies;
};

// ---- UDP side --------------------------------------------------------------

class TarvoUdpStation {
public:
    // Sends from address (a loopback address, host order), a free port.
    explicit TarvoUdpStation(std::uint32_t address = 0x7F000004);
    bool Ok() const { return FSocket.IsOpen(); }
    std::uint32_t Address() const { return FAddress; }
    std::uint16_t Port() const { return FSocket.LocalPort(); }

    // Where the datagrams go.
    void Target(std::uint32_t address, std::uint16_t port);
    std::uint16_t TargetPort() const { return FTargetPort; }

    // One datagram: packet ID (MSB first), monitor byte, text.
    void Send(std::uint16_t packetID, std::uint8_t monitor, const std::string& text);
    // Bytes as they are (a 2-byte keep-alive, a short datagram).
    void SendRaw(const std::vector<std::uint8_t>& bytes);
    // The last datagram again.
    void Retransmit();

    // The next acknowledgement's packet ID, waiting at most timeoutMs; none
    // when nothing came or the datagram was not 2 bytes long. Every one
    // read is kept in Acks().
    std::optional<std::uint16_t> ReadAck(int timeoutMs = 5000);
    const std::vector<std::uint16_t>& Acks() const { return FAcks; }

    // What the station did so far, readable from any thread while another
    // sends: the datagrams the system took, those it refused, and the
    // acknowledgements read.
    std::size_t Sent() const { return FSent.load(); }
    std::size_t SendFailures() const { return FSendFailures.load(); }
    std::size_t Answered() const { return FAnswered.load(); }

private:
    void SendNow(const std::vector<std::uint8_t>& bytes);

    qor::platform::UdpSocket FSocket;
    std::uint32_t FAddress = 0;
    std::uint32_t FTargetAddress = 0;
    std::uint16_t FTargetPort = 0;
    std::vector<std::uint8_t> FLast;
    std::vector<std::uint16_t> FAcks;
    std::atomic<std::size_t> FSent{0}, FSendFailures{0}, FAnswered{0};
};

}  // namespace qorsim
