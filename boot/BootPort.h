#pragma once
// The virtual COM port of the boot loader: raw 8N1, no flow control, DTR and RTS
// held off. A read returns at once with whatever bytes are queued, or waits up to
// 100 ms for the first byte; a write gives up after 100 ms.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/SerialPort.h"

// Line-error flags reported by TBootPort::Status (the same bits as the Windows
// communication error mask, so the values mean the same to anyone reading a trace).
enum : std::uint32_t {
    BootLineRxOver = 0x0001,   // input buffer overflow
    BootLineOverrun = 0x0002,  // character lost by the UART
    BootLineParity = 0x0004,
    BootLineFrame = 0x0008,
    BootLineBreak = 0x0010,
};

// The port operations the boot tool needs. Every operation returns false on a
// failure and leaves the reason for ErrorText().
class TBootPort {
public:
    virtual ~TBootPort() = default;

    // Opens an existing device, exclusively, and sets it up (line, time-outs,
    // modem lines). A failure leaves the port closed.
    virtual bool Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Discards both the transmit and the receive queue.
    virtual bool Purge() = 0;
    // Writes up to size bytes; written tells how many went out before the write
    // time-out. A short write is not a failure of the call.
    virtual bool Write(const std::uint8_t* data, std::size_t size, std::size_t& written) = 0;
    // Waits until the written bytes have left the port's queue.
    virtual bool Flush() = 0;
    // Reads up to size bytes: what is queued, else waits up to the read time-out
    // for the first byte. got = 0 after the time-out.
    virtual bool Read(std::uint8_t* data, std::size_t size, std::size_t& got) = 0;
    // Line errors since the last call (BootLine* flags) and the bytes queued for reading.
    virtual bool Status(std::uint32_t& errors, std::size_t& queued) = 0;
    // The system's text for the last failure.
    virtual std::string ErrorText() const = 0;
};

// TBootPort over the platform's serial port on a Linux tty (a USB-CDC ACM
// device, any serial device, or a pseudo-terminal, which has no modem lines and
// no error counters): the boot loader's line and time-outs on top of it.
class TBootSerialPort : public TBootPort {
public:
    static constexpr int ReadTimeoutMs = 100;
    static constexpr int WriteTimeoutMs = 100;
    // The longest wait for written bytes to leave the port, after which Flush fails.
    static constexpr int FlushTimeoutMs = 500;
    // The baud rate field of the line settings; a USB-CDC device ignores it.
    static constexpr std::uint32_t BaudRate = 1234567890u;

    TBootSerialPort();
    ~TBootSerialPort() override;
    TBootSerialPort(const TBootSerialPort&) = delete;
    TBootSerialPort& operator=(const TBootSerialPort&) = delete;

    bool Open(const std::string& path) override;
    void Close() override;
    bool IsOpen() const override;
    bool Purge() override;
    bool Write(const std::uint8_t* data, std::size_t size, std::size_t& written) override;
    bool Flush() override;
    bool Read(std::uint8_t* data, std::size_t size, std::size_t& got) override;
    bool Status(std::uint32_t& errors, std::size_t& queued) override;
    std::string ErrorText() const override;

private:
    bool Fail(int err);
    bool FailFromPort();

    std::unique_ptr<qor::platform::SerialPort> FPort;
    qor::platform::StopToken FNoStop;  // never signalled: waits end on input or time-out
    int FError = 0;
    qor::platform::LineErrors FCounters;  // at the last Status (or the open)
};
