/*
 * Builds the text records of a Nesk receiver and plays its serial side on a pseudo-terminal.
 * Records are fixed-position digit strings. Kind 8 carries a CRC-8 check byte computed here by its
 * own bit loop, and the expected PC time reply is built the same way so tests can compare bytes.
 * The serial side writes records with a 0x14 terminator in chosen pieces and buffers everything
 * read in FPending, which ReadReply and Silent share. A flood thread writes the same record and
 * drains the replies until StopFlood joins it.
 */
#include "tests/sim/receivers/SimNeskReceiver.h"

#include <chrono>
#include <cstdio>

namespace qorsim {

namespace {

constexpr char kTerminator = 0x14;

std::string Digits(int value, int width) {
    // Fixed width with leading zeros; higher digits are dropped, so Digits(1234, 2) gives "34".
    std::string s(static_cast<std::size_t>(width), '0');
    unsigned v = static_cast<unsigned>(value);
    for (int i = width - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return s;
}

// Positions 2-4 and 8-20 of an event record (position 5 a blank).
std::string EventBody(char kind, const NeskEvent& e, const std::string& at6) {
    // Twenty characters when at6 has two: kind, receiver (2), line, blank, at6, account (4),
    // qualifier, code (3), group (2), zone (3).
    return std::string(1, kind) + Digits(e.Receiver, 2) + Digits(e.Line, 1) + " " + at6 + Digits(e.Account, 4) +
           std::string(1, e.Qualifier) + Digits(e.Code, 3) + Digits(e.Group, 2) + Digits(e.Zone, 3);
}

std::string Hex2(unsigned v, bool lower) {
    char buf[3];
    std::snprintf(buf, sizeof buf, lower ? "%02x" : "%02X", v & 0xFF);
    return buf;
}

}  // namespace

std::uint8_t NeskSimCheck(const std::string& text) {
    // Written out bit by bit here, apart from the code under test.
    std::uint8_t crc = 0;
    for (const char ch : text) {
        std::uint8_t byte = static_cast<std::uint8_t>(ch);
        for (int i = 0; i < 8; ++i) {
            const std::uint8_t x = static_cast<std::uint8_t>(crc ^ (byte & 1));
            byte >>= 1;
            // Shifting right and XORing 0xB8 when the low bit was 1 takes each byte least
            // significant bit first.
            crc = static_cast<std::uint8_t>((x & 1) ? (x >> 1) ^ 0xB8 : x >> 1);
        }
    }
    return crc;
}

std::string NeskHeartbeat(bool askTime) {
    // Twenty characters, the same length as an event record.
    std::string r(20, ' ');
    r[0] = askTime ? '7' : '1';
    r[1] = '0';
    r[2] = '1';
    r[3] = '1';
    r[15] = '@';
    return r;
}

std::string NeskKind5(const NeskEvent& e, const std::string& messageType) { return EventBody('5', e, messageType); }

std::string NeskKind9(const NeskEvent& e) { return EventBody('9', e, Digits(e.Level, 2)); }

std::string NeskKind8(const NeskEvent& e, bool rightCheck, bool lowerCase) {
    const std::string body = EventBody('8', e, Digits(e.Level, 2)) + "000000000000";
    const std::uint8_t check = NeskSimCheck(body);
    // XOR with a non-zero constant always changes the byte, so the wrong check never matches by
    // chance.
    return body + Hex2(rightCheck ? check : check ^ 0x5A, lowerCase);
}

NeskBytes NeskExpectedTimeReply(int year, int month, int day, int hour, int minute, int second) {
    // Seconds first, year last as two digits: 2024-03-05 10:20:30 gives "6302010050324". That is
    // 13 characters, plus check and terminator, for the 15 bytes ReadReply expects.
    const std::string text = "6" + Digits(second, 2) + Digits(minute, 2) + Digits(hour, 2) + Digits(day, 2) +
                             Digits(month, 2) + Digits(year % 100, 2);
    NeskBytes out(text.begin(), text.end());
    out.push_back(NeskSimCheck(text));
    out.push_back(static_cast<std::uint8_t>(kTerminator));
    return out;
}

// ---- serial side -----------------------------------------------------------

NeskReceiverSim::NeskReceiverSim() = default;

NeskReceiverSim::~NeskReceiverSim() { StopFlood(); }

void NeskReceiverSim::SendRaw(const std::string& bytes) { FPty.Write(NeskBytes(bytes.begin(), bytes.end())); }

void NeskReceiverSim::Send(const std::string& record, Write how) {
    const std::string bytes = record + kTerminator;
    switch (how) {
        case Write::Whole: SendRaw(bytes); break;
        case Write::Split: {
            // Three pieces, the last the terminator alone.
            const std::size_t a = bytes.size() / 3;
            SendRaw(bytes.substr(0, a));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            SendRaw(bytes.substr(a, bytes.size() - 1 - a));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            SendRaw(bytes.substr(bytes.size() - 1));
            break;
        }
        case Write::ByteByByte:
            for (const char c : bytes) SendRaw(std::string(1, c));
            break;
    }
}

void NeskReceiverSim::SendTogether(const std::vector<std::string>& records) {
    std::string bytes;
    for (const auto& r : records) bytes += r + kTerminator;
    SendRaw(bytes);
}

NeskBytes NeskReceiverSim::ReadReply(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!FPending.empty()) {
            std::size_t size = 0;
            // An acknowledgement is one byte. A time reply is taken only once all 15 bytes are in,
            // and a shorter one keeps waiting for more.
            if (FPending[0] == 0x06) {
                size = 1;
            } else if (FPending[0] == '6') {
                if (FPending.size() >= 15) size = 15;
            } else {
                size = FPending.size();  // not a reply: hand it over as it is
            }
            if (size > 0) {
                NeskBytes reply(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(size));
                FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(size));
                return reply;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At the deadline whatever is buffered is returned, so a partial time reply comes back
        // short and no reply comes back empty.
        if (left <= 0) {
            NeskBytes partial;
            partial.swap(FPending);
            return partial;
        }
        const auto bytes = FPty.Read(static_cast<int>(left));
        FPending.insert(FPending.end(), bytes.begin(), bytes.end());
    }
}

bool NeskReceiverSim::Silent(int ms) {
    // Bytes already buffered count as arrived. Bytes read here stay in FPending for the next
    // ReadReply.
    if (!FPending.empty()) return false;
    const auto bytes = FPty.Read(ms);
    FPending.insert(FPending.end(), bytes.begin(), bytes.end());
    return FPending.empty();
}

bool NeskReceiverSim::StallReplies(int timeoutMs) {
    // 21 bytes that cost the PC a reply of 15: its replies fill their way
    // before its input does.
    std::string records;
    for (int i = 0; i < 64; ++i) records += NeskHeartbeat(true) + kTerminator;
    return FPty.WriteUntilStuck(records, timeoutMs);
}

void NeskReceiverSim::StartFlood(const std::string& record) {
    // Stopped first, so at most one flood thread writes.
    StopFlood();
    FFlooding = true;
    const std::string bytes = record + kTerminator;
    FFlood = std::thread([this, bytes] {
        const NeskBytes chunk(bytes.begin(), bytes.end());
        while (FFlooding) {
            FPty.Write(chunk);
            // A zero-timeout read drains the PC's replies so they do not fill the line and stall
            // the writes.
            FPty.Read(0);
        }
    });
}

void NeskReceiverSim::StopFlood() {
    FFlooding = false;
    if (FFlood.joinable()) FFlood.join();
}

}  // namespace qorsim
