#pragma once
// Shared pieces of the Sedra tests: a sink that records every controller
// event as a line of text (with its sender), and a clock the tests move.
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "receivers/sedra/QoSedraManager.h"
#include "tests/receivers/RxTestAccess.h"

namespace sedratest {

inline std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Every event of the controller, in order, as text:
//   "hub+ 1", "hub- 1", "obj+ 1 3 10", "obj- 1 3 10", "grp+ 1 3 10", "grp- 1 3 10",
//   "msg 1 3 10 c=20 a1=1 a2=0", "z+ 70030A00 s=2 g=1", "z- 70030A00",
//   "zmsg 70030A00 c=19 a1=9 a2=0 s=5", "zst 70030A00 s=5 g=0"
class EventLog {
public:
    EventLog() = default;
    explicit EventLog(TQoSedraController& c) { Attach(c); }
    // Records c's events from now on. A recorder that outlives its controller
    // also hears what the controller's threads report while it closes.
    void Attach(TQoSedraController& c) {
        c.OnHubConnected = [this](TQoObject* s, std::uint8_t ch) { Add(s, "hub+ " + N(ch)); };
        c.OnHubDisconnected = [this](TQoObject* s, std::uint8_t ch) { Add(s, "hub- " + N(ch)); };
        c.OnObjectConnected = [this](TQoObject* s, std::uint8_t ch, std::uint8_t n, std::uint8_t o) {
            Add(s, "obj+ " + N(ch) + " " + N(n) + " " + N(o));
        };
        c.OnObjectDisconnected = [this](TQoObject* s, std::uint8_t ch, std::uint8_t n, std::uint8_t o) {
            Add(s, "obj- " + N(ch) + " " + N(n) + " " + N(o));
        };
        c.OnGroupConnected = [this](TQoObject* s, std::uint8_t ch, std::uint8_t n, std::uint8_t a) {
            Add(s, "grp+ " + N(ch) + " " + N(n) + " " + N(a));
        };
        c.OnGroupDisconnected = [this](TQoObject* s, std::uint8_t ch, std::uint8_t n, std::uint8_t a) {
            Add(s, "grp- " + N(ch) + " " + N(n) + " " + N(a));
        };
        c.OnSedraMsg = [this](TQoObject* s, std::uint8_t ch, std::uint8_t n, std::uint8_t a,
                              const TQoSedraEventMsg& m) {
            Add(s,
                "msg " + N(ch) + " " + N(n) + " " + N(a) + " c=" + N(m.Code) + " a1=" + N(m.Arg1) + " a2=" + N(m.Arg2));
        };
        c.OnZelkObjectConnected = [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt& ext,
                                         bool g) { Add(s, "z+ " + Hex(uid) + " s=" + N(st) + " g=" + N(g), ext); };
        c.OnZelkObjectDisconnected = [this](TQoObject* s, std::uint32_t uid) { Add(s, "z- " + Hex(uid)); };
        c.OnZelkObjectMsg = [this](TQoObject* s, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t st,
                                   const TZelkStatusExt& ext, bool) {
            Add(s, "zmsg " + Hex(uid) + " c=" + N(m.Code) + " a1=" + N(m.Arg1) + " a2=" + N(m.Arg2) + " s=" + N(st),
                ext);
            std::lock_guard<std::mutex> g(FLock);
            FMsgs.push_back(m);
        };
        c.OnZelkObjectStatus = [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt& ext,
                                      bool g) { Add(s, "zst " + Hex(uid) + " s=" + N(st) + " g=" + N(g), ext); };
    }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(FLock);
        return FLines;
    }
    std::vector<TQoObject*> Senders() const {
        std::lock_guard<std::mutex> g(FLock);
        return FSenders;
    }
    TZelkStatusExt LastExt() const {
        std::lock_guard<std::mutex> g(FLock);
        return FLastExt;
    }
    std::vector<TZelkEventMsg> Msgs() const {
        std::lock_guard<std::mutex> g(FLock);
        return FMsgs;
    }
    // Called with each line right after it is recorded, on the thread and
    // inside the handler that raised it (set before the events can come).
    void SetHook(std::function<void(const std::string&)> hook) { FHook = std::move(hook); }

    bool Has(const std::string& line) const {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(FLock);
        FLines.clear();
        FSenders.clear();
        FMsgs.clear();
    }

private:
    template <class T>
    static std::string N(T v) {
        return std::to_string(static_cast<long long>(v));
    }
    void Add(TQoObject* sender, std::string line, const TZelkStatusExt& ext = {}) {
        {
            std::lock_guard<std::mutex> g(FLock);
            FLines.push_back(line);
            FSenders.push_back(sender);
            FLastExt = ext;
        }
        if (FHook) FHook(line);
    }

    mutable std::mutex FLock;
    std::vector<std::string> FLines;
    std::vector<TQoObject*> FSenders;
    std::vector<TZelkEventMsg> FMsgs;
    TZelkStatusExt FLastExt{};
    std::function<void(const std::string&)> FHook;
};

// A clock the test moves (monotonic and wall), installed while alive.
class MovableClock : public qor::platform::Clock {
public:
    double Now() const override { return FNow.load(); }
    std::int64_t MonotonicMicros() const override { return FMono.load(); }
    void AdvanceSeconds(double s) {
        FMono += static_cast<std::int64_t>(s * 1e6);
        FNow = FNow.load() + s / 86400.0;
    }
    // The wall clock alone (daylight saving ends, say).
    void SetWall(double now) { FNow = now; }

private:
    std::atomic<double> FNow{46000.5};
    std::atomic<std::int64_t> FMono{1000000000};
    qor::platform::ScopedTime FTime{this};  // last: the clock goes out of use first
};

}  // namespace sedratest
