#pragma once
// A serial port that records what is done to it, for what a pseudo-terminal
// hides: parity switches, drains, the wake-byte wait and their order.
// Reads take bytes from a script (QueueInput, an input source, or what the
// OnWrite hook queues in answer to a write); an empty script reads nothing
// and returns at once, as a line that stays silent until its time-out.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace qor::platform {

class FakeSerialPort final : public SerialPort {
public:
    enum class Op { Open, Close, SetLine, SetParity, ModemLines, Purge, Drain, Write, Read, Wait };

    struct Event {
        Op Kind = Op::Open;
        Parity ParityBit = Parity::None;  // SetLine, SetParity
        unsigned Value = 0;               // SetLine: baud; Wait: microseconds; ModemLines: dtr*2+rts
        int TimeoutMs = 0;                // Write, Read (total)
        std::vector<std::uint8_t> Bytes;  // Write: the bytes; Read: what was delivered
        std::string Path;                 // Open
    };

    bool Open(const std::string& path) override;
    void Close() override;
    bool IsOpen() const override;
    bool SetLine(unsigned baud, Parity parity) override;
    bool SetParity(Parity parity) override;
    bool SetModemLines(bool dtr, bool rts) override;
    bool Purge() override;
    bool Drain() override;
    std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) override;
    std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) override;
    void SpinWaitMicros(unsigned micros) override;

    // Bytes the next reads deliver (after those already queued).
    void QueueInput(const std::vector<std::uint8_t>& bytes);
    // Called with every write; may queue an answer. Runs without the fake's
    // lock held, on the writing thread.
    std::function<void(FakeSerialPort& port, const std::vector<std::uint8_t>& written)> OnWrite;
    // Read when the queue is empty: fills up to n bytes, returns how many
    // (endless noise, for instance). Unset: an empty queue reads nothing.
    std::function<std::size_t(std::uint8_t* data, std::size_t n)> InputSource;

    // Operations that fail from now on (Open, SetLine, SetParity, Purge, Write...).
    void FailOn(Op op, bool fail = true);

    std::vector<Event> Events() const;
    void ClearEvents();
    // Total bytes delivered by Read since creation.
    std::size_t BytesRead() const;
    unsigned Baud() const;
    Parity CurrentParity() const;

private:
    bool Fails(Op op) const;

    mutable std::mutex FLock;
    std::vector<Event> FEvents;
    std::deque<std::uint8_t> FInput;
    std::vector<Op> FFailing;
    bool FOpen = false;
    unsigned FBaud = 0;
    Parity FParity = Parity::None;
    std::size_t FBytesRead = 0;
};

}  // namespace qor::platform
