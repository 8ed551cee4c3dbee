#include "boot/BootPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for events on fd until the deadline (monotonic ms); returns the revents,
// 0 on time-out, -1 on a failure of poll itself.
int PollUntil(int fd, short events, std::int64_t deadline) {
    for (;;) {
        const std::int64_t left = std::max<std::int64_t>(0, deadline - NowMs());
        struct pollfd p {};
        p.fd = fd;
        p.events = events;
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool Unsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

TBootSerialPort::~TBootSerialPort() { Close(); }

bool TBootSerialPort::Fail(int err) {
    FError = err;
    return false;
}

std::string TBootSerialPort::ErrorText() const { return std::strerror(FError); }

bool TBootSerialPort::Open(const std::string& path) {
    Close();
    if (path.empty()) return Fail(ENOENT);
    // Non-blocking: the open never waits for a carrier, and reads and writes
    // below wait only as long as their own time-outs.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    auto failOpen = [&](int err) {
        ::close(fd);
        return Fail(err);
    };
    struct termios probe {};
    if (tcgetattr(fd, &probe) != 0) return failOpen(errno);  // not a tty
    // Exclusive: TIOCEXCL keeps other openers out, flock also root (which
    // TIOCEXCL lets through) and other programs that lock their ports.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failOpen(errno == EWOULDBLOCK ? EBUSY : errno);
    if (ioctl(fd, TIOCEXCL) != 0) return failOpen(errno);
    if (const int err = BootSetLine8N1(fd, BaudRate); err != 0) {
        ioctl(fd, TIOCNXCL);
        return failOpen(err);
    }
    // DTR and RTS held off; a pseudo-terminal has no modem lines.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0 && !Unsupported(errno)) {
        const int err = errno;
        ioctl(fd, TIOCNXCL);
        return failOpen(err);
    }
    FFd = fd;
    FError = 0;
    // Line errors are counted from the open on.
    ReadCounters(FCountersSupported, FCounters);
    return true;
}

void TBootSerialPort::Close() {
    if (FFd < 0) return;
    // Give up exclusivity before closing: a tty that someone else keeps open
    // (a pseudo-terminal's other side) would otherwise stay locked to us.
    ioctl(FFd, TIOCNXCL);
    ::close(FFd);
    FFd = -1;
    FCountersSupported = false;
}

bool TBootSerialPort::Purge() {
    if (FFd < 0) return Fail(EBADF);
    if (tcflush(FFd, TCIOFLUSH) != 0) return Fail(errno);
    return true;
}

bool TBootSerialPort::Write(const std::uint8_t* data, std::size_t size, std::size_t& written) {
    written = 0;
    if (FFd < 0) return Fail(EBADF);
    const std::int64_t deadline = NowMs() + WriteTimeoutMs;
    while (written < size) {
        const ssize_t n = ::write(FFd, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Fail(errno);
        const int ev = PollUntil(FFd, POLLOUT, deadline);
        if (ev < 0) return Fail(errno);
        if (ev == 0) break;  // write time-out: a short write
        if (ev & (POLLERR | POLLHUP | POLLNVAL)) return Fail(EIO);
    }
    return true;
}

bool TBootSerialPort::Flush() {
    if (FFd < 0) return Fail(EBADF);
    // Bounded drain: tcdrain would wait forever on a device that stopped taking data.
    const std::int64_t deadline = NowMs() + FlushTimeoutMs;
    for (;;) {
        int pending = 0;
        if (ioctl(FFd, TIOCOUTQ, &pending) != 0) return Fail(errno);
        if (pending <= 0) return true;
        if (NowMs() >= deadline) return Fail(ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool TBootSerialPort::Read(std::uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (FFd < 0) return Fail(EBADF);
    if (size == 0) return true;
    int queued = 0;
    if (ioctl(FFd, FIONREAD, &queued) != 0) return Fail(errno);
    if (queued <= 0) {
        const int ev = PollUntil(FFd, POLLIN, NowMs() + ReadTimeoutMs);
        if (ev < 0) return Fail(errno);
        if (ev == 0) return true;  // nothing within the read time-out
        if ((ev & (POLLERR | POLLNVAL)) || ((ev & POLLHUP) && !(ev & POLLIN))) return Fail(EIO);
    }
    for (;;) {
        const ssize_t n = ::read(FFd, data, size);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return Fail(EIO);  // hung up: the device went away
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return Fail(errno);
    }
}

bool TBootSerialPort::ReadCounters(bool& supported, std::uint32_t counts[5]) {
    struct serial_icounter_struct ic {};
    if (ioctl(FFd, TIOCGICOUNT, &ic) != 0) {
        const int err = errno;
        supported = false;
        if (Unsupported(err)) return true;
        return Fail(err);
    }
    supported = true;
    counts[0] = static_cast<std::uint32_t>(ic.buf_overrun);
    counts[1] = static_cast<std::uint32_t>(ic.overrun);
    counts[2] = static_cast<std::uint32_t>(ic.parity);
    counts[3] = static_cast<std::uint32_t>(ic.frame);
    counts[4] = static_cast<std::uint32_t>(ic.brk);
    return true;
}

bool TBootSerialPort::Status(std::uint32_t& errors, std::size_t& queued) {
    errors = 0;
    queued = 0;
    if (FFd < 0) return Fail(EBADF);
    int n = 0;
    if (ioctl(FFd, FIONREAD, &n) != 0) return Fail(errno);
    queued = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (!FCountersSupported) return true;  // a pseudo-terminal counts no line errors
    bool supported = false;
    std::uint32_t now[5] = {};
    if (!ReadCounters(supported, now)) return false;
    if (!supported) {
        FCountersSupported = false;
        return true;
    }
    static constexpr std::uint32_t kFlags[5] = {BootLineRxOver, BootLineOverrun, BootLineParity, BootLineFrame,
                                                BootLineBreak};
    for (int i = 0; i < 5; ++i) {
        if (now[i] != FCounters[i]) errors |= kFlags[i];
        FCounters[i] = now[i];
    }
    return true;
}
