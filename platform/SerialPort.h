#pragma once
// Serial ports: the interface the channels talk to, its termios implementation
// (CreateSerialPort) and, in FakeSerialPort.h, a recording fake for tests.
//
// Every operation reports failure by its result; nothing throws. A port is
// opened exclusively: a second open of the same device fails while the first
// holds it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/StopToken.h"

namespace qor::platform {

enum class Parity { None, Mark, Space };

// The modem lines as the port sees them: the inputs (DSR, CTS, DCD, RI) and
// the outputs this side drives (DTR, RTS).
struct ModemStatus {
    bool Dsr = false;
    bool Cts = false;
    bool Dcd = false;
    bool Ring = false;
    bool Dtr = false;
    bool Rts = false;
};

// The driver's counts of line errors since the device came up. Counted is
// false when the driver keeps none (a pseudo-terminal); the counts are 0 then.
struct LineErrors {
    bool Counted = false;
    std::uint32_t InputOverrun = 0;  // the input buffer overflowed
    std::uint32_t Overrun = 0;       // the UART lost a character
    std::uint32_t Parity = 0;
    std::uint32_t Frame = 0;
    std::uint32_t Break = 0;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Opens the device at path for reading and writing, exclusively. A
    // device someone else holds fails with EBUSY (LastError).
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
    // DTR alone, RTS as it is. A port without modem lines succeeds.
    virtual bool SetDtr(bool on);
    // Reads the modem lines. False when the port is closed or has no modem
    // lines (a pseudo-terminal): nothing is known about them then.
    virtual bool ReadModemStatus(ModemStatus& status);
    // Discards what was received and not read and what was written and not sent.
    virtual bool Purge() = 0;
    // Waits until every byte written has left the port.
    virtual bool Drain() = 0;

    // Writes count bytes; gives up after timeoutMs. Returns the bytes written.
    virtual std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) = 0;
    // The same, and gives up as well the moment stop is signalled (nothing
    // at all is written once it is): a line that stops taking bytes holds up
    // its writer only until its owner asks it to stop. A port that cannot
    // wait on the stop (the default) writes as Write does after a check.
    virtual std::size_t WriteUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count, int timeoutMs);
    // Reads up to count bytes: waits at most totalTimeoutMs for the whole read
    // and at most intervalTimeoutMs between two bytes (0: no interval limit).
    // Returns the bytes read; fewer than count means a time-out or an error.
    // Read(data, count, 0, 0) takes what has arrived without waiting.
    virtual std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) = 0;

    // Bytes received and not read yet (0 when closed or unknown).
    virtual std::size_t InputCount();
    // The same, and bytes written and not sent yet; false when the port is
    // closed or the driver does not tell (a line that hung up).
    virtual bool InputQueued(std::size_t& count);
    virtual bool OutputQueued(std::size_t& count);
    // The driver's line-error counters; true with Counted false when the
    // driver keeps none.
    virtual bool ReadLineErrors(LineErrors& errors);

    // The system's error number behind the last call that failed or fell
    // short; 0 when it succeeded or only ran out of time (a short Write or
    // Read that saw no error). EBADF for a call on a closed port.
    virtual int LastError() const;
    // The system's text for LastError ("Device or resource busy").
    std::string LastErrorText() const;
    // Waits until bytes are ready to read or stop is signalled, at most
    // timeoutMs (negative: without a time limit). Reads nothing, so no byte
    // that came before a stop is lost. Error when closed or the line hung up.
    virtual WaitResult WaitInput(const StopToken& stop, int timeoutMs);

    // Busy-waits the given microseconds (the gap after a wake byte is far
    // shorter than a scheduler tick, so it spins on the monotonic clock).
    virtual void SpinWaitMicros(unsigned micros);
};

// The system's text for an error number ("Device or resource busy").
std::string SystemErrorText(int err);

// Busy wait on the steady clock.
void SpinWaitMicros(unsigned micros);

// A termios serial port (any baud rate through termios2).
std::unique_ptr<SerialPort> CreateSerialPort();

// Where a link's port object comes from (tests hand in a fake or a wrapper).
using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;

// A receiver's line: raw 8 data bits, no parity, 1 stop bit at baud, no flow
// control, DTR and RTS off, both queues purged.
bool SetReceiverLine(SerialPort& port, unsigned baud);
// Opens COM number comNumber (through ComPortPath) exclusively on a port made
// by factory (a real port when unset) and sets it up with SetReceiverLine.
// Null when the port does not open or a step fails (it is closed again).
std::unique_ptr<SerialPort> OpenReceiverPort(unsigned comNumber, unsigned baud, const SerialPortFactory& factory = {});
// The same on a device path.
std::unique_ptr<SerialPort> OpenReceiverPortPath(const std::string& path, unsigned baud,
                                                 const SerialPortFactory& factory = {});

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
