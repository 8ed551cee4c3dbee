#include "boot/BootPort.h"

#include <cerrno>
#include <chrono>
#include <thread>

using qor::platform::LineErrors;
using qor::platform::Parity;
using qor::platform::WaitResult;

TBootSerialPort::TBootSerialPort() : FPort(qor::platform::CreateSerialPort()) {}

TBootSerialPort::~TBootSerialPort() { Close(); }

bool TBootSerialPort::Fail(int err) {
    FError = err;
    return false;
}

bool TBootSerialPort::FailFromPort() {
    const int err = FPort->LastError();
    return Fail(err != 0 ? err : EIO);
}

std::string TBootSerialPort::ErrorText() const { return qor::platform::SystemErrorText(FError); }

bool TBootSerialPort::IsOpen() const { return FPort->IsOpen(); }

bool TBootSerialPort::Open(const std::string& path) {
    Close();
    // The platform's port opens without waiting for a carrier and exclusively.
    if (!FPort->Open(path)) return FailFromPort();
    // Raw 8N1, DTR and RTS held off (a pseudo-terminal has no modem lines).
    if (!FPort->SetLine(BaudRate, Parity::None) || !FPort->SetModemLines(false, false)) {
        const int err = FPort->LastError();
        FPort->Close();
        return Fail(err != 0 ? err : EIO);
    }
    FError = 0;
    // Line errors are counted from the open on.
    if (!FPort->ReadLineErrors(FCounters)) FCounters = {};
    return true;
}

void TBootSerialPort::Close() {
    FPort->Close();
    FCounters = {};
}

bool TBootSerialPort::Purge() { return FPort->Purge() || FailFromPort(); }

bool TBootSerialPort::Write(const std::uint8_t* data, std::size_t size, std::size_t& written) {
    written = 0;
    if (!FPort->IsOpen()) return Fail(EBADF);
    written = FPort->Write(data, size, WriteTimeoutMs);
    // Short without an error: the write time-out, not a failure of the call.
    if (written < size && FPort->LastError() != 0) return FailFromPort();
    return true;
}

bool TBootSerialPort::Flush() {
    if (!FPort->IsOpen()) return Fail(EBADF);
    // Bounded drain: tcdrain would wait forever on a device that stopped taking data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FlushTimeoutMs);
    for (;;) {
        std::size_t pending = 0;
        if (!FPort->OutputQueued(pending)) return FailFromPort();
        if (pending == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return Fail(ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool TBootSerialPort::Read(std::uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (!FPort->IsOpen()) return Fail(EBADF);
    if (size == 0) return true;
    std::size_t queued = 0;
    if (!FPort->InputQueued(queued)) return FailFromPort();
    if (queued == 0) {
        const WaitResult wait = FPort->WaitInput(FNoStop, ReadTimeoutMs);
        if (wait == WaitResult::TimedOut) return true;  // nothing within the read time-out
        if (wait == WaitResult::Error) return Fail(EIO);
    }
    got = FPort->Read(data, size, 0, 0);
    if (got > 0) return true;
    if (FPort->LastError() != 0) return FailFromPort();
    // Readable and yet nothing came: a line that hung up fails here, anything
    // else is a read that found nothing.
    return FPort->InputQueued(queued) || FailFromPort();
}

bool TBootSerialPort::Status(std::uint32_t& errors, std::size_t& queued) {
    errors = 0;
    queued = 0;
    if (!FPort->IsOpen()) return Fail(EBADF);
    if (!FPort->InputQueued(queued)) return FailFromPort();
    if (!FCounters.Counted) return true;  // a pseudo-terminal counts no line errors
    LineErrors now;
    if (!FPort->ReadLineErrors(now)) return FailFromPort();
    if (now.Counted) {
        if (now.InputOverrun != FCounters.InputOverrun) errors |= BootLineRxOver;
        if (now.Overrun != FCounters.Overrun) errors |= BootLineOverrun;
        if (now.Parity != FCounters.Parity) errors |= BootLineParity;
        if (now.Frame != FCounters.Frame) errors |= BootLineFrame;
        if (now.Break != FCounters.Break) errors |= BootLineBreak;
    }
    FCounters = now;
    return true;
}
