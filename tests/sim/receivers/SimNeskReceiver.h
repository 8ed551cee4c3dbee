#pragma once
// A simulated Contact ID alarm receiver of the Nesk kind: the record builder
// (heartbeats, event records of kinds 5, 8 and 9, the check byte), and a
// serial side on a pseudo-terminal that sends records whole, split over
// several writes, byte by byte or run together, sends garbage, overlong
// texts or a flood, and reads the PC's replies (0x06 or the 15-byte time
// reply) or finds that none came.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/SimPty.h"

namespace qorsim {

using NeskBytes = std::vector<std::uint8_t>;

// ---- record builder --------------------------------------------------------

// A heartbeat: "1" (or "7" when it asks for the time), "011", blanks, "@" at 16.
std::string NeskHeartbeat(bool askTime = false);

struct NeskEvent {
    int Account = 1234;
    char Qualifier = 'E';
    int Code = 130;
    int Group = 1;
    int Zone = 3;
    int Receiver = 1;
    int Line = 1;
    int Level = 42;  // kinds 8 and 9
};

// Kind "5": "18" at 6-7 (or another message type).
std::string NeskKind5(const NeskEvent& e, const std::string& messageType = "18");
// Kind "9": the receive level at 6-7.
std::string NeskKind9(const NeskEvent& e);
// Kind "8": kind 9's fields, 12 characters, and the check byte as two hex
// digits (a wrong one when asked; lower case when asked).
std::string NeskKind8(const NeskEvent& e, bool rightCheck = true, bool lowerCase = false);

// The check byte of text (reflected CRC-8, polynomial 0x1D, from 0).
std::uint8_t NeskSimCheck(const std::string& text);

// The time reply the PC must send for local date-time parts.
NeskBytes NeskExpectedTimeReply(int year, int month, int day, int hour, int minute, int second);

// ---- serial side -----------------------------------------------------------

class NeskReceiverSim {
public:
    enum class Write { Whole, Split, ByteByByte };

    NeskReceiverSim();
    ~NeskReceiverSim();
    NeskReceiverSim(const NeskReceiverSim&) = delete;
    NeskReceiverSim& operator=(const NeskReceiverSim&) = delete;

    bool Ok() const { return FPty.Ok(); }
    const std::string& SlavePath() const { return FPty.SlavePath(); }

    // One record and its terminator, the given way.
    void Send(const std::string& record, Write how = Write::Whole);
    // Several records with their terminators in one write.
    void SendTogether(const std::vector<std::string>& records);
    // Bytes as they are (garbage, a stray terminator, an overlong text).
    void SendRaw(const std::string& bytes);

    // The next reply: 0x06 alone, or the 15 bytes of a time reply, waiting
    // at most timeoutMs; empty when none came. Bytes of anything else are
    // returned as they came, so a test sees them.
    NeskBytes ReadReply(int timeoutMs = 5000);
    // True when nothing arrives within ms.
    bool Silent(int ms = 300);

    // A receiver that stops reading the PC's replies: sends heartbeats that
    // ask for the time and reads none of the time replies, until the line is
    // full both ways (the PC, stuck writing a reply, takes no more bytes).
    // False when it did not come to that within timeoutMs.
    bool StallReplies(int timeoutMs = 20000);

    // Sends record again and again from a thread of its own, throwing the
    // replies away, until StopFlood.
    void StartFlood(const std::string& record);
    void StopFlood();

private:
    Pty FPty;
    NeskBytes FPending;
    std::atomic<bool> FFlooding{false};
    std::thread FFlood;
};

}  // namespace qorsim
