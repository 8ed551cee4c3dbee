/*
 * Implements the recording fake port and a wrapper that keeps its own modem lines over a real
 * port. Every fake operation takes one mutex and appends an Event before deciding whether it
 * succeeds, so calls that fail or hit a closed port still appear in Events. A call succeeds only
 * while the fake is open and its Op is not in the failing list. QueueInput feeds a byte queue that
 * Read drains, with InputSource filling whatever the queue lacks, and FInputReady wakes WaitInput.
 * The OnWrite and OnModemLines hooks run after the lock is released.
 */
#include "platform/FakeSerialPort.h"

#include <algorithm>

namespace qor::platform {

namespace {
// Builds an event that carries only its kind, for operations with no arguments worth recording.
FakeSerialPort::Event Mark(FakeSerialPort::Op op) {
    FakeSerialPort::Event e;
    e.Kind = op;
    return e;
}
}  // namespace

// The caller must already hold FLock; this reads FFailing without locking.
bool FakeSerialPort::Fails(Op op) const { return std::find(FFailing.begin(), FFailing.end(), op) != FFailing.end(); }

void FakeSerialPort::FailOn(Op op, bool fail) {
    std::lock_guard lock(FLock);
    // Erasing before the push keeps each Op listed at most once, so FailOn(op) twice followed by
    // FailOn(op, false) clears it.
    FFailing.erase(std::remove(FFailing.begin(), FFailing.end(), op), FFailing.end());
    if (fail) FFailing.push_back(op);
}

bool FakeSerialPort::Open(const std::string& path) {
    std::lock_guard lock(FLock);
    Event e;
    e.Kind = Op::Open;
    e.Path = path;
    FEvents.push_back(e);
    // Opening a fake that is already open fails and leaves it open as it was.
    if (FOpen || Fails(Op::Open)) return false;
    FOpen = true;
    return true;
}

void FakeSerialPort::Close() {
    std::lock_guard lock(FLock);
    // A Close on a closed fake records no event.
    if (!FOpen) return;
    FEvents.push_back(Mark(Op::Close));
    FOpen = false;
    // Dropping queued input keeps bytes from one session from reaching reads after a reopen.
    FInput.clear();
    FInputReady.Signal();  // a wait in progress ends with an error
}

bool FakeSerialPort::IsOpen() const {
    std::lock_guard lock(FLock);
    return FOpen;
}

bool FakeSerialPort::SetLine(unsigned baud, Parity parity) {
    std::lock_guard lock(FLock);
    Event e;
    e.Kind = Op::SetLine;
    e.Value = baud;
    e.ParityBit = parity;
    FEvents.push_back(e);
    if (!FOpen || Fails(Op::SetLine)) return false;
    FBaud = baud;
    FParity = parity;
    return true;
}

bool FakeSerialPort::SetParity(Parity parity) {
    std::lock_guard lock(FLock);
    Event e;
    e.Kind = Op::SetParity;
    e.ParityBit = parity;
    FEvents.push_back(e);
    if (!FOpen || Fails(Op::SetParity)) return false;
    FParity = parity;
    return true;
}

bool FakeSerialPort::SetModemLines(bool dtr, bool rts) {
    {
        std::lock_guard lock(FLock);
        Event e;
        e.Kind = Op::ModemLines;
        // For example, DTR on and RTS off records 2.
        e.Value = (dtr ? 2u : 0u) | (rts ? 1u : 0u);
        FEvents.push_back(e);
        if (!FOpen || Fails(Op::ModemLines)) return false;
        FModem.Dtr = dtr;
        FModem.Rts = rts;
    }
    // The hook runs outside the lock because it may call back into the port, for example
    // SetModemInputs, which locks the non-recursive FLock.
    if (OnModemLines) OnModemLines(*this, dtr, rts);
    return true;
}

bool FakeSerialPort::SetDtr(bool on) {
    bool rts = false;
    {
        std::lock_guard lock(FLock);
        Event e;
        e.Kind = Op::SetDtr;
        e.Value = on ? 1u : 0u;
        FEvents.push_back(e);
        if (!FOpen || Fails(Op::SetDtr)) return false;
        FModem.Dtr = on;
        // RTS is captured under the lock, so the hook receives both outputs as they stood after
        // this change.
        rts = FModem.Rts;
    }
    if (OnModemLines) OnModemLines(*this, on, rts);
    return true;
}

bool FakeSerialPort::ReadModemStatus(ModemStatus& status) {
    std::lock_guard lock(FLock);
    FEvents.push_back(Mark(Op::ModemStatus));
    if (!FOpen || Fails(Op::ModemStatus)) return false;
    status = FModem;
    return true;
}

void FakeSerialPort::SetModemInputs(const ModemStatus& inputs) {
    std::lock_guard lock(FLock);
    FModem.Dsr = inputs.Dsr;
    FModem.Cts = inputs.Cts;
    FModem.Dcd = inputs.Dcd;
    FModem.Ring = inputs.Ring;
}

std::size_t FakeSerialPort::InputCount() {
    std::lock_guard lock(FLock);
    // A closed fake reports 0 even if QueueInput added bytes while it was closed.
    return FOpen ? FInput.size() : 0;
}

WaitResult FakeSerialPort::WaitInput(const StopToken& stop, int timeoutMs) {
    {
        std::lock_guard lock(FLock);
        Event e;
        e.Kind = Op::WaitInput;
        e.TimeoutMs = timeoutMs;
        // Recorded once per call, not once per wake-up of the loop below.
        FEvents.push_back(e);
    }
    for (;;) {
        {
            std::lock_guard lock(FLock);
            if (!FOpen || Fails(Op::WaitInput)) return WaitResult::Error;
            if (stop.Signalled()) return WaitResult::Stopped;
            // A set InputSource counts as input that is always ready.
            if (!FInput.empty() || InputSource) return WaitResult::Ready;
            FInputReady.Reset();
        }
        // A QueueInput after the check above signals FInputReady again. The
        // time-out starts over after each wake-up that brought nothing, which
        // a test port can afford.
        const WaitResult r = WaitReadable(FInputReady.Fd(), &stop, timeoutMs);
        // Ready here only means FInputReady was signalled. The loop rechecks under the lock, so a
        // wake caused by Close turns into Error on the next pass.
        if (r != WaitResult::Ready) return r;
    }
}

bool FakeSerialPort::Purge() {
    std::lock_guard lock(FLock);
    FEvents.push_back(Mark(Op::Purge));
    if (!FOpen || Fails(Op::Purge)) return false;
    FInput.clear();
    return true;
}

bool FakeSerialPort::Drain() {
    std::lock_guard lock(FLock);
    FEvents.push_back(Mark(Op::Drain));
    return FOpen && !Fails(Op::Drain);
}

std::size_t FakeSerialPort::Write(const std::uint8_t* data, std::size_t count, int timeoutMs) {
    // The bytes are copied before locking so the hook, which runs outside the lock, gets its own
    // vector.
    std::vector<std::uint8_t> bytes(data, data + count);
    {
        std::lock_guard lock(FLock);
        Event e;
        e.Kind = Op::Write;
        e.TimeoutMs = timeoutMs;
        e.Bytes = bytes;
        FEvents.push_back(e);
        // On success the whole count is reported as written; timeoutMs is only recorded.
        if (!FOpen || Fails(Op::Write)) return 0;
    }
    // OnWrite may queue an answer through QueueInput, which locks FLock, so it runs after the lock
    // is released.
    if (OnWrite) OnWrite(*this, bytes);
    return count;
}

std::size_t FakeSerialPort::Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int) {
    std::unique_lock lock(FLock);
    Event e;
    e.Kind = Op::Read;
    e.TimeoutMs = totalTimeoutMs;
    // A failed read is still recorded, with no bytes.
    if (!FOpen || Fails(Op::Read)) {
        FEvents.push_back(e);
        return 0;
    }
    std::size_t n = 0;
    while (n < count && !FInput.empty()) {
        data[n++] = FInput.front();
        FInput.pop_front();
    }
    // InputSource runs with FLock held, so it must not call into this port. For example, with
    // count 8 and 3 bytes queued, the queue gives 3 and the source is asked for 5.
    if (n < count && InputSource) n += InputSource(data + n, count - n);
    e.Bytes.assign(data, data + n);
    FBytesRead += n;
    FEvents.push_back(std::move(e));
    return n;
}

// Only recorded, with no waiting, so tests that use wake-byte gaps run at full speed.
void FakeSerialPort::SpinWaitMicros(unsigned micros) {
    std::lock_guard lock(FLock);
    Event e;
    e.Kind = Op::Wait;
    e.Value = micros;
    FEvents.push_back(e);
}

void FakeSerialPort::QueueInput(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(FLock);
    FInput.insert(FInput.end(), bytes.begin(), bytes.end());
    // Wakes a WaitInput blocked on FInputReady.
    FInputReady.Signal();
}

std::vector<FakeSerialPort::Event> FakeSerialPort::Events() const {
    std::lock_guard lock(FLock);
    // Returns a copy, so the caller can inspect it while other threads keep using the port.
    return FEvents;
}

void FakeSerialPort::ClearEvents() {
    std::lock_guard lock(FLock);
    FEvents.clear();
}

std::size_t FakeSerialPort::BytesRead() const {
    std::lock_guard lock(FLock);
    return FBytesRead;
}

unsigned FakeSerialPort::Baud() const {
    std::lock_guard lock(FLock);
    return FBaud;
}

Parity FakeSerialPort::CurrentParity() const {
    std::lock_guard lock(FLock);
    return FParity;
}

ModemOverridePort::ModemOverridePort(std::unique_ptr<SerialPort> inner) : FInner(std::move(inner)) {}

bool ModemOverridePort::SetModemLines(bool dtr, bool rts) {
    // A closed inner port fails these calls just as a real closed port would. The check comes
    // before the wrapper's own lock.
    if (!FInner->IsOpen()) return false;
    {
        std::lock_guard lock(FLock);
        FModem.Dtr = dtr;
        FModem.Rts = rts;
    }
    // Unlike the fake, the wrapper records no events.
    if (OnModemLines) OnModemLines(*this, dtr, rts);
    return true;
}

bool ModemOverridePort::SetDtr(bool on) {
    if (!FInner->IsOpen()) return false;
    bool rts = false;
    {
        std::lock_guard lock(FLock);
        FModem.Dtr = on;
        rts = FModem.Rts;
    }
    if (OnModemLines) OnModemLines(*this, on, rts);
    return true;
}

bool ModemOverridePort::ReadModemStatus(ModemStatus& status) {
    if (!FInner->IsOpen()) return false;
    std::lock_guard lock(FLock);
    // FailModemStatus affects only this read; setting DTR and RTS still succeeds.
    if (FFailStatus) return false;
    status = FModem;
    return true;
}

void ModemOverridePort::SetModemInputs(const ModemStatus& inputs) {
    std::lock_guard lock(FLock);
    FModem.Dsr = inputs.Dsr;
    FModem.Cts = inputs.Cts;
    FModem.Dcd = inputs.Dcd;
    FModem.Ring = inputs.Ring;
}

void ModemOverridePort::FailModemStatus(bool fail) {
    std::lock_guard lock(FLock);
    FFailStatus = fail;
}

}  // namespace qor::platform
