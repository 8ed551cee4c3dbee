/*
 * Implements serial ports on termios: the defaults of the base interface, a port class over one
 * non-blocking descriptor, and helpers that open a port and set it up for a receiver. Each call of
 * the termios port ends through Done, Fail or Short, which store the error number that LastError
 * reports. Read and Write loop on non-blocking system calls and, whenever nothing moves, poll
 * against a deadline computed once per call. A write may also wake on the stop token's descriptor.
 * OpenReceiverPortPath makes a port through the factory, opens it, then applies SetReceiverLine,
 * and closes the port if any step fails.
 */
#include "platform/SerialPort.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <system_error>

#include "platform/ComPath.h"
#include "platform/Termios2.h"

namespace qor::platform {

// Burns CPU until the steady clock passes the end. With 0 microseconds it returns at once.
void SpinWaitMicros(unsigned micros) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (std::chrono::steady_clock::now() < end) {}
}

// The member forwards to the free function, so a port such as the fake can override the wait and
// record it instead.
void SerialPort::SpinWaitMicros(unsigned micros) { qor::platform::SpinWaitMicros(micros); }

std::string SystemErrorText(int err) { return std::generic_category().message(err); }

std::string SerialPort::LastErrorText() const { return SystemErrorText(LastError()); }

// Defaults for ports that know nothing of modem lines or waits.
bool SerialPort::SetDtr(bool) { return false; }
bool SerialPort::ReadModemStatus(ModemStatus&) { return false; }
std::size_t SerialPort::InputCount() { return 0; }
WaitResult SerialPort::WaitInput(const StopToken&, int) { return WaitResult::Error; }
// The stop is checked once, before the write. A stop signalled during the write does not cut it
// short.
std::size_t SerialPort::WriteUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count, int timeoutMs) {
    return stop.Signalled() ? 0 : Write(data, count, timeoutMs);
}
bool SerialPort::InputQueued(std::size_t& count) {
    count = InputCount();
    return IsOpen();
}
bool SerialPort::OutputQueued(std::size_t& count) {
    count = 0;
    return IsOpen();
}
bool SerialPort::ReadLineErrors(LineErrors& errors) {
    errors = {};
    return IsOpen();
}
int SerialPort::LastError() const { return 0; }

bool QueryLineSettings(int fd, LineSettings& settings) { return detail::ReadLine(fd, settings); }

namespace {

using Clock = std::chrono::steady_clock;

// Clamps the time left into poll's int argument. A passed deadline gives 0, and anything over
// 1000000 ms gives 1000000. For example, 250.7 ms left truncates to 250.
int MillisUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Driver answers that mean "not on this device" rather than a failure.
bool Unsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

class TermiosSerialPort final : public SerialPort {
public:
    // Closing on destruction releases the lock and the exclusive flag.
    ~TermiosSerialPort() override { Close(); }

    bool Open(const std::string& path) override {
        // A second Open on the same object fails with EBUSY and leaves the held descriptor
        // untouched.
        if (FFd >= 0) return Fail(EBUSY);
        if (path.empty()) return Fail(ENOENT);
        // O_NONBLOCK keeps read and write from blocking, so every wait is a poll bounded by a
        // deadline. O_NOCTTY keeps the device from becoming the process's controlling terminal.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Fail(errno);
        // The descriptor is not yet stored in FFd, so each failure after open must close it here.
        auto failOpen = [&](int err) {
            ::close(fd);
            return Fail(err);
        };
        if (!isatty(fd)) return failOpen(errno);
        // flock first: it holds also against root, which TIOCEXCL lets
        // through, and a second opener that fails here must not touch the
        // exclusive flag of the one that holds the device.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failOpen(errno == EWOULDBLOCK ? EBUSY : errno);
        // TIOCEXCL keeps other openers out, also those that take no lock.
        if (ioctl(fd, TIOCEXCL) != 0) return failOpen(errno);
        // FFd is set only once every step has passed, so IsOpen never reports a half-opened
        // device.
        FFd = fd;
        FError = 0;
        return true;
    }

    void Close() override {
        if (FFd < 0) return;
        // Clear exclusive mode: a pseudo-terminal keeps the flag after the
        // last close while its master lives, which would lock us out.
        ioctl(FFd, TIOCNXCL);
        flock(FFd, LOCK_UN);
        ::close(FFd);
        FFd = -1;
    }

    bool IsOpen() const override { return FFd >= 0; }

    bool SetLine(unsigned baud, Parity parity) override {
        if (FFd < 0) return Fail(EBADF);
        // A baud of 0 is rejected before reaching termios.
        if (baud == 0) return Fail(EINVAL);
        return detail::ApplyLine(FFd, baud, parity) ? Done() : Fail(errno);
    }

    bool SetParity(Parity parity) override {
        if (FFd < 0) return Fail(EBADF);
        // If the drain fails, its error stays in FError and the parity is not changed.
        if (!Drain()) return false;
        return detail::ApplyParity(FFd, parity) ? Done() : Fail(errno);
    }

    bool SetModemLines(bool dtr, bool rts) override {
        if (FFd < 0) return Fail(EBADF);
        // DTR is set before RTS; if DTR fails, RTS is not touched. Done is needed because ModemBit
        // can return true for an unsupported request without clearing FError.
        return ModemBit(TIOCM_DTR, dtr) && ModemBit(TIOCM_RTS, rts) && Done();
    }

    bool SetDtr(bool on) override {
        if (FFd < 0) return Fail(EBADF);
        return ModemBit(TIOCM_DTR, on) && Done();
    }

    bool ReadModemStatus(ModemStatus& status) override {
        int bits = 0;
        if (FFd < 0) return Fail(EBADF);
        // A pseudo-terminal fails here, so the call returns false as the interface documents.
        if (ioctl(FFd, TIOCMGET, &bits) != 0) return Fail(errno);
        status.Dsr = (bits & TIOCM_DSR) != 0;
        status.Cts = (bits & TIOCM_CTS) != 0;
        status.Dcd = (bits & TIOCM_CAR) != 0;
        status.Ring = (bits & TIOCM_RNG) != 0;
        status.Dtr = (bits & TIOCM_DTR) != 0;
        status.Rts = (bits & TIOCM_RTS) != 0;
        return Done();
    }

    std::size_t InputCount() override {
        std::size_t n = 0;
        // A failed query reads as 0, the same as an empty queue.
        return InputQueued(n) ? n : 0;
    }

    bool InputQueued(std::size_t& count) override { return Queued(FIONREAD, count); }
    bool OutputQueued(std::size_t& count) override { return Queued(TIOCOUTQ, count); }

    bool ReadLineErrors(LineErrors& errors) override {
        errors = {};
        if (FFd < 0) return Fail(EBADF);
        struct serial_icounter_struct ic {};
        // An answer meaning the device keeps no counters returns true with Counted false. Any
        // other error fails.
        if (ioctl(FFd, TIOCGICOUNT, &ic) != 0) return Unsupported(errno) ? Done() : Fail(errno);
        errors.Counted = true;
        errors.InputOverrun = static_cast<std::uint32_t>(ic.buf_overrun);
        errors.Overrun = static_cast<std::uint32_t>(ic.overrun);
        errors.Parity = static_cast<std::uint32_t>(ic.parity);
        errors.Frame = static_cast<std::uint32_t>(ic.frame);
        errors.Break = static_cast<std::uint32_t>(ic.brk);
        return Done();
    }

    int LastError() const override { return FError.load(std::memory_order_relaxed); }

    WaitResult WaitInput(const StopToken& stop, int timeoutMs) override {
        return FFd >= 0 ? WaitReadable(FFd, &stop, timeoutMs) : WaitResult::Error;
    }

    bool Purge() override {
        if (FFd < 0) return Fail(EBADF);
        return tcflush(FFd, TCIOFLUSH) == 0 ? Done() : Fail(errno);
    }

    bool Drain() override {
        if (FFd < 0) return Fail(EBADF);
        // tcdrain is retried when a signal interrupts it, up to 100 times; after that the call
        // fails with EINTR.
        for (int tries = 0; tries < 100; ++tries) {
            if (tcdrain(FFd) == 0) return Done();
            if (errno != EINTR) return Fail(errno);
        }
        return Fail(EINTR);
    }

    std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) override {
        return WriteWaiting(nullptr, data, count, timeoutMs);
    }

    std::size_t WriteUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count,
                            int timeoutMs) override {
        return WriteWaiting(&stop, data, count, timeoutMs);
    }

    std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) override {
        if (FFd < 0) return Short(EBADF);
        if (data == nullptr) return Short(EINVAL);
        // Cleared at the start, so a read that only times out reports 0. The EIO case below can
        // set it again.
        FError = 0;
        // One deadline covers every poll of the read. For example, with a 1000 ms total and two
        // polls of 300 ms, at most 400 ms remain for the rest.
        const auto deadline = Clock::now() + std::chrono::milliseconds(totalTimeoutMs);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(FFd, data + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN: nothing yet. EIO: a pseudo-terminal whose other side is
            // closed; treat it as a silent line, but tell it by LastError.
            // Anything else is an error.
            if (n < 0 && errno == EIO) FError = EIO;
            if (n < 0 && errno != EAGAIN && errno != EIO) return Short(errno, done);
            int wait = MillisUntil(deadline);
            // The interval applies only after the first byte. For example, with a 1000 ms total
            // and a 50 ms interval, once a byte arrives any 50 ms of silence ends the read.
            if (done > 0 && intervalTimeoutMs > 0 && intervalTimeoutMs < wait) wait = intervalTimeoutMs;
            // With a total of 0 this breaks at once, returning only what the first read call gave.
            if (wait == 0) break;
            pollfd p{FFd, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Short(errno, done);
            // A poll time-out returns the partial count, with FError still 0 unless EIO was noted.
            if (r == 0) break;
            // The descriptor is no longer valid, so the read stops with EBADF.
            if (p.revents & POLLNVAL) return Short(EBADF, done);
            // A hung-up line (the device gone, the other side of a pseudo-
            // terminal closed) reads nothing for ever, though poll may call it
            // readable: wait out the time-out without spinning.
            if (!(p.revents & POLLIN) || (n == 0 && (p.revents & (POLLHUP | POLLERR)))) {
                ::poll(nullptr, 0, wait);
                return Short(EIO, done);
            }
        }
        return done;
    }

private:
    // Writes until all went out, the time-out or the stop (when given).
    std::size_t WriteWaiting(const StopToken* stop, const std::uint8_t* data, std::size_t count, int timeoutMs) {
        if (FFd < 0) return Short(EBADF);
        if (data == nullptr) return Short(EINVAL);
        FError = 0;
        // With no stop, -1 is passed, which poll skips.
        const int stopFd = stop != nullptr ? stop->Fd() : -1;
        // An already signalled stop writes nothing and leaves FError at 0.
        if (stop != nullptr && stop->Signalled()) return 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(FFd, data + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Only EAGAIN, a full output queue, goes on to wait for room.
            if (n < 0 && errno != EAGAIN) return Short(errno, done);
            const int wait = MillisUntil(deadline);
            if (wait == 0) break;
            // A negative descriptor (no stop) is ignored by poll().
            pollfd p[2] = {{FFd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            const int r = ::poll(p, 2, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Short(errno, done);
            if (r == 0) break;
            // A stop ends the write with the bytes sent so far and no error.
            if (p[1].revents & POLLIN) break;
            // A hung-up or invalid line ends the write with EIO.
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Short(EIO, done);
        }
        return done;
    }

    bool ModemBit(int bit, bool on) {
        // TIOCMBIS raises the bit and TIOCMBIC clears it.
        if (ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
        // A pseudo-terminal has no modem lines.
        return Unsupported(errno) || Fail(errno);
    }

    bool Queued(unsigned long request, std::size_t& count) {
        count = 0;
        if (FFd < 0) return Fail(EBADF);
        int n = 0;
        if (ioctl(FFd, request, &n) != 0) return Fail(errno);
        // A negative count from the driver is clamped to 0.
        count = n > 0 ? static_cast<std::size_t>(n) : 0;
        return Done();
    }

    bool Done() {
        FError = 0;
        return true;
    }
    bool Fail(int err) {
        FError = err;
        return false;
    }
    std::size_t Short(int err, std::size_t done = 0) {
        FError = err;
        return done;
    }

    // -1 while closed. Every operation checks it before touching the device.
    int FFd = -1;
    // Atomic: a port's waits and writes may run on two threads.
    std::atomic<int> FError{0};
};

}  // namespace

// The base interface is returned, so callers never see the termios class.
std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TermiosSerialPort>(); }

bool SetReceiverLine(SerialPort& port, unsigned baud) {
    // The order matters: the line is set first, then DTR and RTS are dropped, and the purge last
    // discards anything received or queued before the new settings took hold. Short-circuiting
    // stops at the first failure.
    return port.SetLine(baud, Parity::None) && port.SetModemLines(false, false) && port.Purge();
}

std::unique_ptr<SerialPort> OpenReceiverPortPath(const std::string& path, unsigned baud,
                                                 const SerialPortFactory& factory) {
    // An empty path or a baud of 0 is rejected before any port is made.
    if (path.empty() || baud == 0) return nullptr;
    // An empty factory falls back to a real termios port.
    std::unique_ptr<SerialPort> port = factory ? factory() : CreateSerialPort();
    if (!port || !port->Open(path)) return nullptr;
    if (!SetReceiverLine(*port, baud)) {
        // Closing before the port is dropped releases the device's exclusive hold.
        port->Close();
        return nullptr;
    }
    return port;
}

std::unique_ptr<SerialPort> OpenReceiverPort(unsigned comNumber, unsigned baud, const SerialPortFactory& factory) {
    return OpenReceiverPortPath(ComPortPath(comNumber), baud, factory);
}

}  // namespace qor::platform
