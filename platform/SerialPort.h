#pragma once
// Serial ports: the interface the channels talk to, its termios implementation
// (CreateSerialPort) and, in FakeSerialPort.h, a recording fake for tests.
//
// Every operation reports failure by its result; nothing throws. A port is
// opened exclusively: a second open of the same device fails while the first
// holds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qor::platform {

enum class Parity { None, Mark, Space };

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Opens the device at path for reading and writing, exclusively.
    virtual bool Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // Raw line of 8 data bits and 1 stop bit at any baud rate, with the given
    // parity bit. Received parity is never checked: no byte is dropped for it.
    virtual bool SetLine(unsigned baud, Parity parity) = 0;
    // Changes only the parity bit. Waits first until every byte written so
    // far has left the port, so the switch never overtakes the byte before it.
    virtual bool SetParity(Parity parity) = 0;
    // DTR and RTS. A port without modem lines (a pseudo-terminal) succeeds.
    virtual bool SetModemLines(bool dtr, bool rts) = 0;
    // Discards what was received and not read and what was written and not sent.
    virtual bool Purge() = 0;
    // Waits until every byte written has left the port.
    virtual bool Drain() = 0;

    // Writes count bytes; gives up after timeoutMs. Returns the bytes written.
    virtual std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) = 0;
    // Reads up to count bytes: waits at most totalTimeoutMs for the whole read
    // and at most intervalTimeoutMs between two bytes (0: no interval limit).
    // Returns the bytes read; fewer than count means a time-out or an error.
    virtual std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) = 0;

    // Busy-waits the given microseconds (the gap after a wake byte is far
    // shorter than a scheduler tick, so it spins on the monotonic clock).
    virtual void SpinWaitMicros(unsigned micros);
};

// Busy wait on the steady clock.
void SpinWaitMicros(unsigned micros);

// A termios serial port (any baud rate through termios2).
std::unique_ptr<SerialPort> CreateSerialPort();

// Line settings as the kernel holds them for an open terminal; for tests and
// diagnostics.
struct LineSettings {
    unsigned InputBaud = 0;
    unsigned OutputBaud = 0;
    Parity ParityBit = Parity::None;
    bool ParityEnabled = false;
    bool IgnoreParityErrors = false;  // IGNPAR
    bool CheckParity = false;         // INPCK
    bool Raw = false;                 // no canonical mode, echo or signals
    unsigned DataBits = 0;
};
bool QueryLineSettings(int fd, LineSettings& settings);

}  // namespace qor::platform
