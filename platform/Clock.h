#pragma once
// Time as the system sees it, behind one seam so tests can fix it: the clock
// and the fixed pauses the program waits out.
//
//  - Now():          local date-time as days since 1899-12-30 (fraction = time of day)
//  - MonotonicMicros(): a steady microsecond count for time-outs and waits
//  - IsDaylightAt(t): whether daylight saving time is in effect in the local
//                     time zone at the moment t (seconds since 1970-01-01 UTC)
//  - StandardOffsetAt(t): the local zone's standard-time offset from UTC in
//                     seconds (east positive) at the moment t, daylight saving left out
#include <cstdint>

namespace qor::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double Now() const;
    virtual std::int64_t MonotonicMicros() const;
    virtual bool IsDaylightAt(std::int64_t unixSeconds) const;
    virtual std::int64_t StandardOffsetAt(std::int64_t unixSeconds) const;
};

// The fixed pauses of the device link, of polling and of the key reader. The
// program keeps the defaults; tests against the simulators, which answer at
// once, shorten them. (The link's own timing, LinkDelay and LinkAttemptDelay,
// is each channel's.)
struct Pauses {
    unsigned LinkAttemptDelayCapMs = 0xFFFF;  // the pause after a device exchange is at most this
    unsigned HubFetchDelayMs = 50;            // a device behind a hub needs this long to answer it
    unsigned ScanSilentPassMs = 2000;         // polling: after a pass in which nothing answered, or with no devices
    unsigned ScanStatusRetryMs = 300;         // polling: after each failed status try of an online device
    unsigned KeyReaderPollMs = 500;           // between two polls of the key reader
    // Every wait for a device's reply lasts at least this long (0: the link's
    // own time-outs). Tests whose simulated devices answer from threads of
    // their own, and that are not about the link's timing, lengthen it, so a
    // busy machine's scheduler cannot make a normal answer late.
    unsigned ReplyWaitFloorMs = 0;
};

// The clock in use: the system clock unless a test installed another.
const Clock& CurrentClock();
// The pauses in use.
Pauses CurrentPauses();

// The one way to change the clock or the pauses: while it lives, the given
// clock (nullptr: the system clock) and pauses are in use, and its end puts
// back what was in use before. The caller keeps the clock alive meanwhile;
// tests install one before starting the threads that read it.
class ScopedTime {
public:
    explicit ScopedTime(const Clock* clock);
    explicit ScopedTime(const Pauses& pauses);
    ScopedTime(const Clock* clock, const Pauses& pauses);
    ~ScopedTime();
    ScopedTime(const ScopedTime&) = delete;
    ScopedTime& operator=(const ScopedTime&) = delete;

private:
    const Clock* FSavedClock;
    Pauses FSavedPauses;
};

// Shorthands through CurrentClock().
inline double Now() { return CurrentClock().Now(); }
inline std::int64_t MonotonicMicros() { return CurrentClock().MonotonicMicros(); }
inline bool IsDaylightAt(std::int64_t unixSeconds) { return CurrentClock().IsDaylightAt(unixSeconds); }
inline std::int64_t StandardOffsetAt(std::int64_t unixSeconds) { return CurrentClock().StandardOffsetAt(unixSeconds); }

// A wait for a device's reply of ms milliseconds, or the longer floor in use.
int ReplyWaitMs(int ms);

// Days between 1899-12-30 and 1970-01-01.
inline constexpr double kUnixEpochDateTime = 25569.0;

}  // namespace qor::platform
