#pragma once
// Time as the system sees it, behind one replaceable seam so tests can fix it.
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

// The clock in use: the system clock unless a test installed another.
const Clock& CurrentClock();

// Installs a clock (nullptr restores the system clock). The caller keeps it
// alive while installed; tests install one before starting any thread.
void SetClock(const Clock* clock);

// Shorthands through CurrentClock().
inline double Now() { return CurrentClock().Now(); }
inline std::int64_t MonotonicMicros() { return CurrentClock().MonotonicMicros(); }
inline bool IsDaylightAt(std::int64_t unixSeconds) { return CurrentClock().IsDaylightAt(unixSeconds); }
inline std::int64_t StandardOffsetAt(std::int64_t unixSeconds) { return CurrentClock().StandardOffsetAt(unixSeconds); }

// Days between 1899-12-30 and 1970-01-01.
inline constexpr double kUnixEpochDateTime = 25569.0;

}  // namespace qor::platform
