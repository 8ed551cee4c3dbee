#include "platform/SerialPort.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/ComPath.h"
#include "platform/Termios2.h"

namespace qor::platform {

void SpinWaitMicros(unsigned micros) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void SerialPort::SpinWaitMicros(unsigned micros) { qor::platform::SpinWaitMicros(micros); }

// Defaults for ports that know nothing of modem lines or waits.
bool SerialPort::SetDtr(bool) { return false; }
bool SerialPort::ReadModemStatus(ModemStatus&) { return false; }
std::size_t SerialPort::InputCount() { return 0; }
WaitResult SerialPort::WaitInput(const StopToken&, int) { return WaitResult::Error; }

bool QueryLineSettings(int fd, LineSettings& settings) { return detail::ReadLine(fd, settings); }

namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

class TermiosSerialPort final : public SerialPort {
public:
    ~TermiosSerialPort() override { Close(); }

    bool Open(const std::string& path) override {
        if (FFd >= 0 || path.empty()) return false;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        // TIOCEXCL keeps other openers out; flock also holds against root,
        // which TIOCEXCL lets through.
        if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ioctl(fd, TIOCNXCL);
            ::close(fd);
            return false;
        }
        FFd = fd;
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
        return FFd >= 0 && baud > 0 && detail::ApplyLine(FFd, baud, parity);
    }

    bool SetParity(Parity parity) override {
        if (FFd < 0 || !Drain()) return false;
        return detail::ApplyParity(FFd, parity);
    }

    bool SetModemLines(bool dtr, bool rts) override {
        if (FFd < 0) return false;
        return ModemBit(TIOCM_DTR, dtr) && ModemBit(TIOCM_RTS, rts);
    }

    bool SetDtr(bool on) override { return FFd >= 0 && ModemBit(TIOCM_DTR, on); }

    bool ReadModemStatus(ModemStatus& status) override {
        int bits = 0;
        if (FFd < 0 || ioctl(FFd, TIOCMGET, &bits) != 0) return false;
        status.Dsr = (bits & TIOCM_DSR) != 0;
        status.Cts = (bits & TIOCM_CTS) != 0;
        status.Dcd = (bits & TIOCM_CAR) != 0;
        status.Ring = (bits & TIOCM_RNG) != 0;
        status.Dtr = (bits & TIOCM_DTR) != 0;
        status.Rts = (bits & TIOCM_RTS) != 0;
        return true;
    }

    std::size_t InputCount() override {
        int n = 0;
        if (FFd < 0 || ioctl(FFd, FIONREAD, &n) != 0 || n < 0) return 0;
        return static_cast<std::size_t>(n);
    }

    WaitResult WaitInput(const StopToken& stop, int timeoutMs) override {
        return FFd >= 0 ? WaitReadable(FFd, &stop, timeoutMs) : WaitResult::Error;
    }

    bool Purge() override { return FFd >= 0 && tcflush(FFd, TCIOFLUSH) == 0; }

    bool Drain() override {
        if (FFd < 0) return false;
        for (int tries = 0; tries < 100; ++tries) {
            if (tcdrain(FFd) == 0) return true;
            if (errno != EINTR) return false;
        }
        return false;
    }

    std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) override {
        if (FFd < 0 || data == nullptr) return 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(FFd, data + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) break;
            const int wait = MillisUntil(deadline);
            if (wait == 0) break;
            pollfd p{FFd, POLLOUT, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        }
        return done;
    }

    std::size_t Read(std::uint8_t* data, std::size_t count, int totalTimeoutMs, int intervalTimeoutMs) override {
        if (FFd < 0 || data == nullptr) return 0;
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
            // closed; treat it as a silent line. Anything else is an error.
            if (n < 0 && errno != EAGAIN && errno != EIO) break;
            int wait = MillisUntil(deadline);
            if (done > 0 && intervalTimeoutMs > 0 && intervalTimeoutMs < wait) wait = intervalTimeoutMs;
            if (wait == 0) break;
            pollfd p{FFd, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (p.revents & POLLNVAL)) break;
            if (!(p.revents & POLLIN)) {
                // Hang-up without data: wait out the time-out without spinning.
                ::poll(nullptr, 0, wait);
                break;
            }
        }
        return done;
    }

private:
    bool ModemBit(int bit, bool on) {
        if (ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
        // A pseudo-terminal has no modem lines.
        return errno == ENOTTY || errno == EINVAL;
    }

    int FFd = -1;
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TermiosSerialPort>(); }

bool SetReceiverLine(SerialPort& port, unsigned baud) {
    return port.SetLine(baud, Parity::None) && port.SetModemLines(false, false) && port.Purge();
}

std::unique_ptr<SerialPort> OpenReceiverPortPath(const std::string& path, unsigned baud,
                                                 const SerialPortFactory& factory) {
    if (path.empty() || baud == 0) return nullptr;
    std::unique_ptr<SerialPort> port = factory ? factory() : CreateSerialPort();
    if (!port || !port->Open(path)) return nullptr;
    if (!SetReceiverLine(*port, baud)) {
        port->Close();
        return nullptr;
    }
    return port;
}

std::unique_ptr<SerialPort> OpenReceiverPort(unsigned comNumber, unsigned baud, const SerialPortFactory& factory) {
    return OpenReceiverPortPath(ComPortPath(comNumber), baud, factory);
}

}  // namespace qor::platform
