/*
 * StopToken wraps a non-blocking eventfd counter. Signal adds to the counter, and Reset reads it
 * back to zero. The descriptor being readable is the stopped state. Signalled polls it once
 * without waiting. Wait polls only the eventfd, and WaitReadable polls it beside a caller's
 * descriptor. Both retry on EINTR and work out the time left from a fixed steady-clock deadline,
 * so interruptions never lengthen the total wait.
 */
#include "platform/StopToken.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so a wait never ends early.
int MillisLeft(Clock::time_point deadline) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (micros <= 0) return 0;
    // With 1500 µs left, (1500+999)/1000 gives 2 ms. The 1,000,000 ms cap makes longer waits loop
    // in pieces.
    const auto ms = (micros + 999) / 1000;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

// EFD_NONBLOCK makes a Reset on a zero counter fail with EAGAIN instead of blocking. If eventfd
// fails, FFd becomes -1.
StopToken::StopToken() { FFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

StopToken::~StopToken() {
    if (FFd >= 0) ::close(FFd);
}

void StopToken::Signal() {
    if (FFd < 0) return;
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is near its maximum: it is signalled then.
    for (int tries = 0; tries < 100; ++tries) {
        if (::write(FFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno != EINTR) return;
    }
}

void StopToken::Reset() {
    if (FFd < 0) return;
    std::uint64_t value = 0;
    for (int tries = 0; tries < 100; ++tries) {
        // A single read returns the whole counter and sets it to zero; EAGAIN means it was already
        // zero.
        if (::read(FFd, &value, sizeof value) >= 0 || errno != EINTR) return;
    }
}

bool StopToken::Signalled() const {
    if (FFd < 0) return false;
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool StopToken::Wait(int timeoutMs) const {
    if (FFd < 0) {
        // Without an eventfd this only sleeps out the time-out, and a negative time-out returns at
        // once.
        if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p{FFd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : MillisLeft(deadline));
        if (r > 0) return (p.revents & POLLIN) != 0;
        // poll can report a time-out before the rounded deadline has passed; the loop then waits
        // again.
        if (r == 0 && timeoutMs >= 0 && MillisLeft(deadline) == 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

WaitResult WaitReadable(int fd, const StopToken* stop, int timeoutMs) {
    if (fd < 0) return WaitResult::Error;
    const int stopFd = stop != nullptr ? stop->Fd() : -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // A negative descriptor is ignored by poll().
        pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int r = ::poll(p, 2, timeoutMs < 0 ? -1 : MillisLeft(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (r == 0) {
            if (timeoutMs >= 0 && MillisLeft(deadline) == 0) return WaitResult::TimedOut;
            continue;
        }
        // Stopped is tested before Ready so that the stop wins.
        if (p[0].revents & POLLIN) return WaitResult::Stopped;
        if (p[1].revents & POLLIN) return WaitResult::Ready;
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::Error;
    }
}

}  // namespace qor::platform
