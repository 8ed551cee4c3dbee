/*
 * Implements the system clock on std::chrono and localtime_r. It also keeps the process-wide clock
 * and pauses that ScopedTime swaps in and out. The clock pointer is atomic, and the pauses are
 * copied under a mutex so a reader always gets a whole Pauses value.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace qor::platform {

double Clock::Now() const {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm local{};
    localtime_r(&secs, &local);
    // Seconds of local wall time since 1970-01-01 00:00 local.
    const std::int64_t localSecs = static_cast<std::int64_t>(secs) + local.tm_gmtoff;
    const double frac = static_cast<double>(us % 1000000) / 1e6;
    // At 1970-01-01 00:00 UTC in a zone one hour east, localSecs is 3600 and the result is 25569 +
    // 3600 / 86400, about 25569.0417.
    return kUnixEpochDateTime + (static_cast<double>(localSecs) + frac) / 86400.0;
}

std::int64_t Clock::MonotonicMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Clock::IsDaylightAt(std::int64_t unixSeconds) const {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    // A zone that reports daylight saving as unknown (negative tm_isdst) counts as standard time.
    return local.tm_isdst > 0;
}

std::int64_t Clock::StandardOffsetAt(std::int64_t unixSeconds) const {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // A failed conversion gives offset 0; at a gmtoff of 7200 during daylight saving the result is
    // 3600.
    if (localtime_r(&t, &local) == nullptr) return 0;
    // The devices know daylight saving only as a one-hour shift.
    return static_cast<std::int64_t>(local.tm_gmtoff) - (local.tm_isdst > 0 ? 3600 : 0);
}

namespace {

const Clock gSystemClock;
std::atomic<const Clock*> gClock{&gSystemClock};

std::mutex gPausesLock;
Pauses gPauses;

void Install(const Clock* clock, const Pauses& pauses) {
    // A null clock means the system clock, so CurrentClock never dereferences a null.
    gClock.store(clock != nullptr ? clock : &gSystemClock, std::memory_order_release);
    const std::lock_guard<std::mutex> hold(gPausesLock);
    gPauses = pauses;
}

}  // namespace

const Clock& CurrentClock() { return *gClock.load(std::memory_order_acquire); }

Pauses CurrentPauses() {
    const std::lock_guard<std::mutex> hold(gPausesLock);
    return gPauses;
}

int ReplyWaitMs(int ms) {
    const unsigned floor = CurrentPauses().ReplyWaitFloorMs;
    // With a floor of 1000, a wait of 200 becomes 1000 and one of 1500 stays 1500; with floor 0
    // the given ms comes back unchanged.
    return floor > static_cast<unsigned>(ms > 0 ? ms : 0) ? static_cast<int>(floor) : ms;
}

// Changes only the clock and keeps the pauses in use; the next constructor does the reverse.
ScopedTime::ScopedTime(const Clock* clock) : ScopedTime(clock, CurrentPauses()) {}

ScopedTime::ScopedTime(const Pauses& pauses) : ScopedTime(&CurrentClock(), pauses) {}

ScopedTime::ScopedTime(const Clock* clock, const Pauses& pauses)
    : FSavedClock(&CurrentClock()), FSavedPauses(CurrentPauses()) {
    Install(clock, pauses);
}

ScopedTime::~ScopedTime() { Install(FSavedClock, FSavedPauses); }

}  // namespace qor::platform
