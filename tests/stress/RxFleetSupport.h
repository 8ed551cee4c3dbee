#pragma once
// What the many-channel receiver tests share: a fleet of channels of one
// threaded family (Tarvo serial or UDP, TarvoFlex, Nesk, Sedra) under one
// controller, each channel with a simulator of its own, driven by ID only;
// a journal of every event with the balance of online and offline reports;
// and a watchdog that ends the program when a call hangs.
//
// The fleet is reached by channel ID: a handler on any thread may remove a
// channel, and a removed channel is freed at the next outermost release of
// the receiver lock, whoever makes it. So every look-up and what is done
// with its result are made under that lock (which every channel of every
// controller shares), and neither the host nor a handler keeps a channel's
// pointer past it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/UdpSocket.h"
#include "receivers/bolva/QoBolvaManager.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxTestSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimNeskReceiver.h"
#include "tests/sim/receivers/SimSedraHub.h"
#include "tests/sim/receivers/SimTarvoStation.h"

namespace rxfleet {

// ---- watchdog ----------------------------------------------------------------

// Ends the test program with a message when it is not let go within the
// ceiling: a hung call must not hold the whole suite. Only a hang reaches it.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds ceiling) : FWhat(std::move(what)) {
        FThread = std::thread([this, ceiling] {
            std::unique_lock guard(FMutex);
            if (FChanged.wait_for(guard, ceiling, [this] { return FDone; })) return;
            std::fprintf(stderr, "FATAL: %s did not end within %lld s (a hang) at: %s\n", FWhat.c_str(),
                         static_cast<long long>(ceiling.count()), FStep.c_str());
            for (const auto& [who, step] : FParts) std::fprintf(stderr, "  %s at: %s\n", who.c_str(), step.c_str());
            std::fflush(stderr);
            std::_Exit(3);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard guard(FMutex);
            FDone = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // What the test is doing now, for the message.
    void Step(std::string step) {
        std::lock_guard guard(FMutex);
        FStep = std::move(step);
    }
    // What another thread of the test (who) is doing now, for the message
    // beside the main step.
    void Part(const std::string& who, std::string step) {
        std::lock_guard guard(FMutex);
        FParts[who] = std::move(step);
    }

private:
    std::string FWhat;
    std::string FStep = "start";
    std::map<std::string, std::string> FParts;
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FDone = false;
    std::thread FThread;
};

// The ceiling of a whole row; a row that works takes a few seconds at most,
// also under the sanitizers on a loaded machine.
inline constexpr std::chrono::seconds kRowCeiling{120};
// The ceiling of one wait for an event that must come.
inline constexpr auto kWaitCeiling = std::chrono::seconds(30);

// Repeats Step until it returns true, at most the ceiling. Step itself waits
// on the line (a message and its answer, a pump of the server), so the
// repetition is paced by the traffic, not by a clock.
template <class Step>
bool RepeatUntil(Step step, std::chrono::milliseconds ceiling = kWaitCeiling) {
    const auto end = std::chrono::steady_clock::now() + ceiling;
    while (!step())
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

// A count that a thread can wait for (rounds of traffic).
class Counter {
public:
    void Add() {
        {
            std::lock_guard guard(FMutex);
            ++FValue;
        }
        FChanged.notify_all();
    }
    long Value() const {
        std::lock_guard guard(FMutex);
        return FValue;
    }
    bool WaitAtLeast(long n) {
        std::unique_lock guard(FMutex);
        return FChanged.wait_for(guard, kWaitCeiling, [&] { return FValue >= n; });
    }

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    long FValue = 0;
};

// ---- journal -----------------------------------------------------------------

// One event: its kind ("BC", "BD", "BT" base station or hub; "OC", "OD",
// "OT" object link; "ZC", "ZD", "ZM", "ZS" Zelk; "RAW", "MSG" traffic), the
// channel it names and the account or UID.
struct Ev {
    std::string Kind;
    std::uint8_t Ch = 0;
    std::uint32_t Key = 0;
    int Code = 0;  // ZM: the Zelk code
    std::string Text() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s ch%u %X%s", Kind.c_str(), Ch, Key,
                      Kind == "ZM" ? (" " + std::to_string(Code)).c_str() : "");
        return buf;
    }
    bool Offline() const {
        return Kind == "BD" || Kind == "BT" || Kind == "OD" || Kind == "OT" || Kind == "ZD" ||
               (Kind == "ZM" && Code == 253);
    }
};

// The channel a Zelk UID names (its top byte's low four bits).
inline std::uint8_t ChannelOfUID(std::uint32_t uid) { return static_cast<std::uint8_t>(((uid >> 24) & 0x0F) + 1); }

// Every event in order, with the balance of each online and offline pair:
// the base station per channel ("bs"), an object's link per channel and
// account ("link"), a UID in Zelk ("zelk"). A pair that goes below 0 (an
// offline report without its online one) or above 1 (online twice) is
// recorded as a fault at once.
class Journal {
public:
    // Runs inside every event's handler, after it is recorded.
    std::function<void(const Ev&)> Hook;

    void Add(const Ev& e) {
        {
            std::lock_guard guard(FMutex);
            FEvents.push_back(e);
            if (e.Kind == "RAW" || e.Kind == "MSG") FCommThread[e.Ch] = std::this_thread::get_id();
            Count(e);
            ++FGeneration;
        }
        FChanged.notify_all();
        if (!Hook) return;
        Hook(e);
        // What the handler did is done: a waiter looks again.
        {
            std::lock_guard guard(FMutex);
            ++FGeneration;
        }
        FChanged.notify_all();
    }

    // Waits until pred holds, at most the ceiling, looking again at each
    // event recorded and each handler that returned. Pred runs outside the
    // journal's lock: it may read the receivers' state, whose lock a comm
    // thread holds while it records an event.
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds ceiling = kWaitCeiling) {
        const auto end = std::chrono::steady_clock::now() + ceiling;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard guard(FMutex);
                seen = FGeneration;
            }
            if (pred()) return true;
            std::unique_lock guard(FMutex);
            if (!FChanged.wait_until(guard, end, [&] { return FGeneration != seen; })) {
                guard.unlock();
                return pred();
            }
        }
    }

    std::size_t Size() const {
        std::lock_guard guard(FMutex);
        return FEvents.size();
    }
    std::vector<Ev> Events() const {
        std::lock_guard guard(FMutex);
        return FEvents;
    }
    std::size_t CountOf(const std::string& kind, std::uint8_t ch) const {
        std::lock_guard guard(FMutex);
        return static_cast<std::size_t>(
            std::count_if(FEvents.begin(), FEvents.end(), [&](const Ev& e) { return e.Kind == kind && e.Ch == ch; }));
    }
    // Waits until pred (over the events, under the journal's lock) holds.
    bool WaitFor(const std::function<bool(const std::vector<Ev>&)>& pred) {
        std::unique_lock guard(FMutex);
        return FChanged.wait_for(guard, kWaitCeiling, [&] { return pred(FEvents); });
    }
    bool WaitForEvent(const std::string& kind, std::uint8_t ch, std::size_t count = 1) {
        return WaitFor([&](const std::vector<Ev>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Ev& e) {
                       return e.Kind == kind && e.Ch == ch;
                   })) >= count;
        });
    }
    // The calling thread is the one that raised channel ch's traffic events.
    bool OnCommThreadOf(std::uint8_t ch) const {
        std::lock_guard guard(FMutex);
        const auto it = FCommThread.find(ch);
        return it != FCommThread.end() && it->second == std::this_thread::get_id();
    }

    // Forgets the pairs whose name starts with prefix ("link ch0 2B",
    // "zelk 41002B"): an object removed without reports (the IP family).
    void Forget(const std::string& prefix) {
        std::lock_guard guard(FMutex);
        for (auto it = FBalance.begin(); it != FBalance.end();)
            it = it->first.rfind(prefix, 0) == 0 ? FBalance.erase(it) : std::next(it);
    }

    // What is still online (pairs above 0) and every fault seen.
    std::vector<std::string> Unbalanced() const {
        std::lock_guard guard(FMutex);
        std::vector<std::string> out = FFaults;
        for (const auto& [who, n] : FBalance)
            if (n != 0) out.push_back(who + ": " + std::to_string(n) + " online reports more than offline ones");
        return out;
    }
    void ExpectBalanced(const std::string& context) const {
        const auto faults = Unbalanced();
        if (faults.empty()) return;
        std::ostringstream out;
        for (const auto& line : faults) out << "  " << line << "\n";
        ADD_FAILURE() << context << ": the reports do not balance:\n" << out.str() << "the last events:\n" << Tail();
    }
    std::string Tail(std::size_t n = 60) const {
        std::lock_guard guard(FMutex);
        std::ostringstream out;
        for (std::size_t i = FEvents.size() > n ? FEvents.size() - n : 0; i < FEvents.size(); ++i)
            out << "  " << FEvents[i].Text() << "\n";
        return out.str();
    }

private:
    void Count(const Ev& e) {
        char key[48];
        int delta = 0;
        if (e.Kind == "BC" || e.Kind == "BD" || e.Kind == "BT") {
            std::snprintf(key, sizeof key, "bs ch%u", e.Ch);
            delta = e.Kind == "BC" ? 1 : -1;
        } else if (e.Kind == "OC" || e.Kind == "OD" || e.Kind == "OT") {
            std::snprintf(key, sizeof key, "link ch%u %X", e.Ch, e.Key);
            delta = e.Kind == "OC" ? 1 : -1;
        } else if (e.Kind == "ZC" || e.Kind == "ZD" || (e.Kind == "ZM" && e.Code == 253)) {
            std::snprintf(key, sizeof key, "zelk %08X", e.Key);
            delta = e.Kind == "ZC" ? 1 : -1;
        } else {
            return;
        }
        const int n = FBalance[key] += delta;
        if (n < 0) FFaults.push_back(std::string(key) + ": reported offline without being online (" + e.Text() + ")");
        if (n > 1) FFaults.push_back(std::string(key) + ": reported online twice (" + e.Text() + ")");
    }

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    // Changes at every event recorded and every handler that returned.
    std::uint64_t FGeneration = 0;
    std::vector<Ev> FEvents;
    std::map<std::string, int> FBalance;
    std::vector<std::string> FFaults;
    std::map<std::uint8_t, std::thread::id> FCommThread;
};

// Faults a handler finds (on any thread), reported by the test thread.
class Faults {
public:
    void Add(std::string f) {
        std::lock_guard guard(FMutex);
        FFaults.push_back(std::move(f));
    }
    void Expect(const std::string& context) const {
        std::lock_guard guard(FMutex);
        for (const auto& f : FFaults) ADD_FAILURE() << context << ": " << f;
    }

private:
    mutable std::mutex FMutex;
    std::vector<std::string> FFaults;
};

// ---- fleet -------------------------------------------------------------------

inline constexpr std::uint8_t kMaxChannels = 16;

// The receiver lock held for one look-up and what is done with its result:
// a channel found under it is not freed before it is let go, whoever
// removes the channel meanwhile.
using Hold = std::lock_guard<TRxLock>;

// Waits, at most the ceiling, until the receiver lock keeps nothing that was
// removed and is freeing nothing. A channel removed while its comm thread
// still ran goes once that thread has ended; the wait frees it itself.
inline bool KeptGone(std::chrono::milliseconds ceiling = kWaitCeiling) {
    return RxTreeLock().WaitUntilNothingKept(static_cast<int>(ceiling.count()));
}

// A switch of one channel as it was at its look-up, for a call made while
// the channel is on its way out (removed, so no look-up finds it any more).
// It holds the receiver lock from the look-up until it is dropped, so the
// channel is not freed under it whoever removes it meanwhile. It is made,
// called and dropped on one thread, and dropped before that thread waits
// for traffic (the comm threads wait for the lock it holds). The call
// answers whether the channel is on once it has returned.
class KeptSwitch {
public:
    KeptSwitch(std::unique_lock<TRxLock> hold, std::function<bool(bool)> call)
        : FHold(std::move(hold)), FCall(std::move(call)) {}
    bool operator()(bool on) const { return FCall(on); }

private:
    std::unique_lock<TRxLock> FHold;
    std::function<bool(bool)> FCall;
};

// Channels 1..16 of one family under one controller, each channel's link
// leading to a simulator of its own (made with the fleet). Every operation
// names a channel by ID and looks it up afresh, holding the receiver lock
// from the look-up to the end of what it does with the channel, as the
// README asks of a host that reads or acts while the comm threads run; none
// keeps a channel's pointer past that.
class Fleet {
public:
    virtual ~Fleet() = default;
    Journal J;

    virtual std::string Name() const = 0;
    // The accounts (Sedra: object IDs) of every channel's objects; the first
    // has sub-object 1 where the family has sub-objects.
    virtual std::vector<std::uint16_t> Accounts() const = 0;

    // The receiver lock, which every channel of every controller of these
    // families shares.
    TRxLock& Lock() const { return RxTreeLock(); }

    // The controller's operations (nothing, false or 0 without a controller).
    virtual bool AddChannel(std::uint8_t id) = 0;  // with its objects; inactive
    virtual void RemoveChannel(std::uint8_t id) = 0;
    virtual bool HasChannel(std::uint8_t id) const = 0;
    virtual int ChannelCount() const = 0;
    // The controller's channels saved as the controller saves them.
    virtual std::vector<std::uint8_t> SaveTree() = 0;
    // Loads a saved tree into the controller, from any thread or handler (a
    // stream that fails throws as the controller's load does). The loaded
    // channels come in off and get the settings no stream carries, as
    // AddChannel gives them.
    virtual void LoadTree(const std::vector<std::uint8_t>& tree) = 0;
    // The controller's end, on the host's thread; the handlers of the
    // reports it raises still reach it through the fleet while it goes.
    virtual void DestroyController() = 0;
    // The old controller gone, a new empty one with the journal's events.
    virtual void RecreateController() = 0;
    // Moves inactive channel id to the other link kind (home false: a serial
    // channel to UDP, a UDP one to serial, on a port nobody opens) or back
    // to its own kind and simulator (home true). False when the controller
    // refused or the family has one kind only.
    virtual bool ChangeKind(std::uint8_t, bool /*home*/) { return false; }
    virtual bool HasKinds() const { return false; }

    // A channel's operations (nothing when it is not there).
    virtual void SetActive(std::uint8_t id, bool on) = 0;
    // A switch of channel id kept for a call made while the channel is on
    // its way out (see KeptSwitch: it holds the lock until it is dropped).
    virtual KeptSwitch Switch(std::uint8_t id) = 0;
    virtual bool Active(std::uint8_t id) const = 0;
    virtual int ObjectCount(std::uint8_t id) const = 0;
    virtual void RemoveObject(std::uint8_t id, std::uint16_t account) = 0;
    // The object, then its sub-object 1, the object's pointer kept across
    // (under the lock, which keeps what is removed until it is let go).
    virtual void RemoveObjectThenSubObject(std::uint8_t id, std::uint16_t account) = 0;
    virtual void AddObject(std::uint8_t id, std::uint16_t account) = 0;
    // The host's tick (Tarvo, TarvoFlex); nothing elsewhere.
    virtual void Tick(std::uint8_t) {}
    // Channel id and every item under it (Sedra hub and nodes, objects,
    // sub-objects), parents first, for a caller that holds the receiver
    // lock: the pointers are good only until it lets the lock go (a
    // reference, TRxRef, made meanwhile keeps one beyond).
    virtual std::vector<TQoObject*> ItemsOf(std::uint8_t id) const = 0;
    // The controller as it is now (null without one), for a caller that
    // holds the receiver lock; only to compare with, never to call.
    virtual const TQoObject* Root() const = 0;
    // What is online in channel id: its base station (hub) and objects.
    virtual std::vector<std::string> OnlineIn(std::uint8_t id) const = 0;

    // The simulators: one piece of traffic for channel id's object account
    // (round n); returns once it was answered or after a short wait.
    virtual void Send(std::uint8_t id, std::uint16_t account, int n) = 0;
    // Another opener can have channel id's port.
    virtual bool PortFree(std::uint8_t id) const = 0;

    // One line on channel id for a failure message: there or not, on or
    // off, its session, whether its comm thread runs, and what the family
    // adds (a UDP channel's port and bind and what its link took and
    // answered; its station's datagrams).
    virtual std::string Report(std::uint8_t id) const = 0;
    // What the family adds about the whole fleet; empty when nothing.
    virtual std::string Summary() const { return {}; }
    // A channel was ever added with ID id. Only such a channel's port is
    // the fleet's to judge: a slot never used may have lent its UDP port
    // number to another program meanwhile.
    bool Used(std::uint8_t id) const { return (FUsed.load() >> id & 1u) != 0; }

    // Whether the object account of channel id is online.
    bool ObjectOnline(std::uint8_t id, std::uint16_t account) const {
        for (const auto& s : OnlineIn(id))
            if (s == "object " + std::to_string(account)) return true;
        return false;
    }

protected:
    void MarkUsed(std::uint8_t id) { FUsed.fetch_or(1u << id); }

private:
    std::atomic<std::uint32_t> FUsed{0};
};

// The watchdog of the running test's row over fleet f.
inline std::unique_ptr<Watchdog> RowWatchdog(const Fleet& f) {
    return std::make_unique<Watchdog>(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + " / " + f.Name(), kRowCeiling);
}

// What the process's threads (those alive when asked) had of the
// processors: time run and time waited runnable for one, and how many are
// runnable now. A thread that waits long for a processor shows a starved
// machine rather than a stalled program.
struct CpuTimes {
    double RunS = 0, WaitS = 0;
    int Threads = 0, Runnable = 0;

    static CpuTimes Now();
    std::string Since(const CpuTimes& before) const;
};

// The process's threads that still run code of their own, by kernel thread
// ID, with their names. A thread in the system's exit path (its code has
// returned, and a join of it may have returned too) is left out: the system
// may list it a moment longer.
std::map<long, std::string> RunningThreads();
// The threads running now that did not run at before, but the receiver
// lock's reaper ("rx reaper"), each as "name (ID)". The library names its
// comm threads after their channel's kind ("rx Sedra").
std::vector<std::string> ThreadsBeyond(const std::map<long, std::string>& before);

// Node 3 of every Sedra channel holds the fleet's objects.
inline constexpr std::uint8_t kSedraNode = 3;

// The activity timer of the Nesk channels that fleet nesk adds (or loads)
// from now on.
void SetNeskActivityMs(Fleet& nesk, unsigned ms);

// The time-outs of channel id of a Tarvo or TarvoFlex fleet: its objects
// (and its station) time out at the next tick.
void SetTarvoTimeouts(Fleet& tarvo, std::uint8_t id, std::uint16_t objectTicks, std::uint16_t stationTicks);

// ---- Bolva and IP: pumped on the host's thread --------------------------------

// Every event of a Bolva controller into the journal: the link reports under
// their channel, the Zelk reports under their UID's.
void Record(TQoBolvaController& ctl, Journal& J);

// Every event of the IP controller into the journal, all under channel 0
// (the server has none).
void Record(TQoIPController& ctl, Journal& J);

// ---- the families --------------------------------------------------------------

struct Family {
    const char* Name;  // a test name part
    std::function<std::unique_ptr<Fleet>()> Make;
};

// Tarvo over a serial line and over UDP, TarvoFlex, Nesk and Sedra: a fleet
// of each, made afresh by Make.
const std::vector<Family>& ThreadedFamilies();

}  // namespace rxfleet
