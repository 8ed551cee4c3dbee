#pragma once
// A serial port that records what is done to it, for what a pseudo-terminal
// hides: parity switches, drains, the wake-byte wait and their order.
// Reads take bytes from a script (QueueInput, an input source, or what the
// OnWrite hook queues in answer to a write); an empty script reads nothing
// and returns at once, as a line that stays silent until its time-out.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace qor::platform {

class FakeSerialPort final : public SerialPort {
public:
    enum class Op {
        Open,
        Close,
        SetLine,
        SetParity,
        ModemLines,
        Purge,
        Drain,
        Write,
        Read,
        Wait,
        SetDtr,       // Value: 1 on, 0 off
        ModemStatus,  // a read of the modem lines
        WaitInput,    // TimeoutMs: the wait's time-out
    };

    struct Event {
        Op Kind = Op::Open;
        Parity ParityBit = Parity::None;  // SetLine, SetParity
        unsigned Value = 0;               // SetLine: baud; Wait: microseconds; ModemLines: dtr*2+rts; SetDtr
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
    bool SetDtr(bool on) override;
    // The inputs set with SetModemInputs, DTR and RTS as last set.
    bool ReadModemStatus(ModemStatus& status) override;
    std::size_t InputCount() override;
    // Ready while input is queued or an input source is set; a QueueInput
    // from another thread ends a wait in progress.
    WaitResult WaitInput(const StopToken& stop, int timeoutMs) override;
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

    // The modem inputs the next ReadModemStatus reports (Dsr, Cts, Dcd, Ring;
    // Dtr and Rts are ignored: they follow what the program sets).
    void SetModemInputs(const ModemStatus& inputs);
    // Called after each change of DTR or RTS with the new outputs (a modem
    // answering DTR with DSR, say). Runs without the fake's lock held.
    std::function<void(FakeSerialPort& port, bool dtr, bool rts)> OnModemLines;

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
    ModemStatus FModem;
    StopToken FInputReady;  // signalled by QueueInput
};

// A real port (a pseudo-terminal, usually) whose modem lines a test sets: every
// call goes to the inner port except the modem lines, which this port keeps
// (a pseudo-terminal has none). DTR and RTS follow what the program sets.
class ModemOverridePort final : public SerialPort {
public:
    explicit ModemOverridePort(std::unique_ptr<SerialPort> inner);

    bool Open(const std::string& path) override { return FInner->Open(path); }
    void Close() override { FInner->Close(); }
    bool IsOpen() const override { return FInner->IsOpen(); }
    bool SetLine(unsigned baud, Parity parity) override { return FInner->SetLine(baud, parity); }
    bool SetParity(Parity parity) override { return FInner->SetParity(parity); }
    bool SetModemLines(bool dtr, bool rts) override;
    bool SetDtr(bool on) override;
    bool ReadModemStatus(ModemStatus& status) override;
    bool Purge() override { return FInner->Purge(); }
    bool Drain() override { return FInner->Drain(); }
    std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) override {
        return FInner->Write(data, count, timeoutMs);
    }
    std::size_t WriteUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count,
                            int timeoutMs) override {
        return FInner->WriteUnless(stop, data, count, timeoutMs);
    }
    std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) override {
        return FInner->Read(data, count, totalTimeoutMs, intervalTimeoutMs);
    }
    std::size_t InputCount() override { return FInner->InputCount(); }
    bool InputQueued(std::size_t& count) override { return FInner->InputQueued(count); }
    bool OutputQueued(std::size_t& count) override { return FInner->OutputQueued(count); }
    bool ReadLineErrors(LineErrors& errors) override { return FInner->ReadLineErrors(errors); }
    int LastError() const override { return FInner->LastError(); }
    WaitResult WaitInput(const StopToken& stop, int timeoutMs) override { return FInner->WaitInput(stop, timeoutMs); }
    void SpinWaitMicros(unsigned micros) override { FInner->SpinWaitMicros(micros); }

    // Inputs reported from now on (Dtr and Rts are ignored).
    void SetModemInputs(const ModemStatus& inputs);
    // Called after each change of DTR or RTS, without the lock held.
    std::function<void(ModemOverridePort& port, bool dtr, bool rts)> OnModemLines;
    // Modem status reads fail from now on (a port that cannot tell).
    void FailModemStatus(bool fail);
    SerialPort& Inner() { return *FInner; }

private:
    std::unique_ptr<SerialPort> FInner;
    mutable std::mutex FLock;
    ModemStatus FModem;
    bool FFailStatus = false;
};

}  // namespace qor::platform
