#pragma once
// Small helpers every group of core tests uses: hexadecimal text, loop sets
// from loop numbers, a time zone for the test's duration, a progress that
// records what a transfer told it, the requests a simulated line carried
// since the last look, and the turns of a loop that another thread's
// progress must overlap. The support headers of the groups (LinkTestSupport,
// DeviceTestSupport, ScanTestSupport...) build on it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/QoCommon.h"
#include "core/QoProgress.h"
#include "tests/sim/SimTransport.h"

namespace coretest {

inline std::string Hex(std::uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Loop sets from loop numbers (counted from 1).
inline TQoLoopMask Loops(std::initializer_list<int> loops) {
    TQoLoopMask m{};
    for (int l : loops) SetLoopInMask(static_cast<std::uint8_t>(l - 1), m, true);
    return m;
}
inline TQoObjectLoopMask ObjectLoops(std::initializer_list<int> loops) {
    TQoObjectLoopMask m{};
    for (int l : loops) SetObjectLoopInMask(static_cast<std::uint8_t>(l - 1), m, true);
    return m;
}

// Sets TZ for the test's time and restores the old value afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) FOld = old, FHadOld = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (FHadOld) setenv("TZ", FOld.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string FOld;
    bool FHadOld = false;
};

// Every range and position a transfer set, how often it let the user
// interface run and how often it repainted.
struct RecordingProgress : TQoProgress {
    int Min = -1, Max = -1;
    std::vector<int> Positions;
    int Processed = 0;
    int Repaints = 0;
    void SetRange(int min, int max) override {
        Min = min;
        Max = max;
    }
    void SetPosition(int p) override { Positions.push_back(p); }
    void Repaint() override { ++Repaints; }
    void ProcessMessages() override { ++Processed; }
    // Positions within 0..100 that never go down, but for the final return to 0.
    bool NeverFallsAndStaysInRange() const {
        for (std::size_t i = 0; i < Positions.size(); ++i) {
            if (Positions[i] < 0 || Positions[i] > 100) return false;
            if (i + 1 < Positions.size() - 1 && Positions[i + 1] < Positions[i]) return false;
        }
        return true;
    }
};

// The requests a simulated line carried since the last call (whatever their
// address), oldest first.
struct RequestLog {
    std::size_t Seen = 0;
    std::vector<qorsim::SimRequest> Fresh(const qorsim::SimTransport& sim) {
        std::vector<qorsim::SimRequest> all = sim.Requests();
        std::vector<qorsim::SimRequest> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(Seen, all.size())),
                                            all.end());
        Seen = all.size();
        return out;
    }
};

// The turns of a loop whose work another thread's progress must overlap (a
// walk among the changes, polls among the tree's changes): at least Least
// turns, then more until Enough() holds, however the threads are scheduled.
// The ceiling only ends a test that hangs; the test then finds Enough()
// false.
//     const TurnsUntil more(3000, [&] { return walked >= 1000; });
//     for (int i = 0; more(i); ++i) ...
class TurnsUntil {
public:
    TurnsUntil(int Least, std::function<bool()> Enough, std::chrono::seconds Ceiling = std::chrono::seconds(120))
        : FLeast(Least), FEnough(std::move(Enough)), FEnd(std::chrono::steady_clock::now() + Ceiling) {}
    bool operator()(int Turn) const { return Turn < FLeast || (!FEnough() && std::chrono::steady_clock::now() < FEnd); }

private:
    int FLeast;
    std::function<bool()> FEnough;
    std::chrono::steady_clock::time_point FEnd;
};

}  // namespace coretest
