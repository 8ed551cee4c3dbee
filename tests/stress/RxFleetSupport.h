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

// ---- the controllers with threads: what their fleets do alike ----------------

// A fleet over one of the two controllers with threads (the shared one or the
// Sedra one), whose channel lists are one template: finding, removing and
// switching channels, the Zelk events in the journal, the tree saved and
// loaded, the controller's end. The most derived fleet assigns the events
// (Wire) once its own parts are made.
template <class TController, class TChannel>
class ListFleet : public Fleet {
public:
    ListFleet() : Ctl(std::make_unique<TController>(nullptr)) {}

    // Replaced by the host's thread under the receiver lock; read under it
    // by the handlers on any thread.
    std::unique_ptr<TController> Ctl;

    // Channel id, for a caller that holds the receiver lock: the pointer is
    // good only until the caller lets the lock go.
    TChannel* Find(std::uint8_t id) const {
        return Ctl ? static_cast<TChannel*>(Ctl->TRxChannelList<TChannel>::GetChannelByID(id)) : nullptr;
    }

    void RemoveChannel(std::uint8_t id) override {
        Hold hold(Lock());
        if (Ctl) Ctl->RemoveChannelByID(id);
    }
    std::vector<TQoObject*> ItemsOf(std::uint8_t id) const override {
        std::vector<TQoObject*> out;
        if (TChannel* ch = Find(id)) Walk(ch, out);
        return out;
    }
    const TQoObject* Root() const override { return Ctl.get(); }
    bool HasChannel(std::uint8_t id) const override {
        Hold hold(Lock());
        return Find(id) != nullptr;
    }
    int ChannelCount() const override {
        Hold hold(Lock());
        return Ctl ? Ctl->ChannelCount() : 0;
    }
    void SetActive(std::uint8_t id, bool on) override {
        Hold hold(Lock());
        if (TChannel* ch = Find(id)) ch->SetActive(on);
    }
    KeptSwitch Switch(std::uint8_t id) override {
        std::unique_lock hold(Lock());
        TChannel* ch = Find(id);
        return KeptSwitch(std::move(hold), [ch](bool on) {
            if (ch == nullptr) return false;
            ch->SetActive(on);
            return ch->Active();
        });
    }
    bool Active(std::uint8_t id) const override {
        Hold hold(Lock());
        const TChannel* ch = Find(id);
        return ch != nullptr && ch->Active();
    }
    // The lock is waited for a short while only: a report must not hang
    // where a stuck holder is the very thing to report.
    std::string Report(std::uint8_t id) const override {
        std::string line = "ch" + std::to_string(id) + ": ";
        {
            std::unique_lock hold(Lock(), std::defer_lock);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!hold.try_lock() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            if (!hold.owns_lock()) {
                line += "not looked at: the receiver lock was not free once in 2 s";
            } else if (const TChannel* ch = Find(id)) {
                line += std::string(ch->Active() ? "on" : "off") + ", session " + std::to_string(ch->Session()) +
                        ", thread " + (ch->CanGo() ? "not running" : "running") + LinkDetail(*ch);
            } else {
                line += "not there";
            }
        }
        return line + SimDetail(id);
    }
    std::vector<std::uint8_t> SaveTree() override {
        Hold hold(Lock());
        TQoMemoryStream out;
        if (Ctl) Ctl->SaveChildItemsToStream(out);
        return out.Bytes();
    }
    void LoadTree(const std::vector<std::uint8_t>& tree) override {
        Hold hold(Lock());
        if (!Ctl) return;
        TQoMemoryStream in(tree);
        Ctl->LoadChildItemsFromStream(in);
        for (std::uint8_t i = 0; i < Ctl->ChannelCount(); ++i)
            Settle(*static_cast<TChannel*>(Ctl->TRxChannelList<TChannel>::GetChannelByIndex(i)));
    }
    void DestroyController() override {
        if (!Ctl) return;
        // Freed where it stands: while it goes, the handlers of its reports
        // still reach it through Ctl (a load there fails, an add is
        // refused). Once its destructor has returned none of its channels
        // raises anything, and Ctl is cleared under the lock the handlers
        // of other controllers read it under.
        Ctl.get_deleter()(Ctl.get());
        Hold hold(Lock());
        (void)Ctl.release();
    }
    void RecreateController() override {
        DestroyController();
        auto fresh = std::make_unique<TController>(nullptr);
        Hold hold(Lock());
        Ctl = std::move(fresh);
        Wire();
    }

protected:
    // The controller's events into the journal; each fleet adds its own.
    virtual void Wire() {
        Ctl->OnZelkObjectConnected = [this](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZC", ChannelOfUID(uid), uid});
        };
        Ctl->OnZelkObjectDisconnected = [this](TQoObject*, std::uint32_t uid) {
            J.Add({"ZD", ChannelOfUID(uid), uid});
        };
        Ctl->OnZelkObjectMsg = [this](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t,
                                      const TZelkStatusExt&, bool) {
            J.Add({"ZM", ChannelOfUID(uid), uid, m.Code});
        };
        Ctl->OnZelkObjectStatus = [this](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZS", ChannelOfUID(uid), uid});
        };
    }
    // What AddChannel gives a channel beyond what a stream carries (under
    // the lock, the channel off).
    virtual void Settle(TChannel&) {}
    // Report's additions: of the channel's link (under the lock), and of
    // its simulator (without it).
    virtual std::string LinkDetail(const TChannel&) const { return {}; }
    virtual std::string SimDetail(std::uint8_t) const { return {}; }

private:
    static void Walk(TQoObject* x, std::vector<TQoObject*>& out) {
        out.push_back(x);
        for (std::size_t i = 0; i < x->ItemCount(); ++i) Walk(x->Item(i), out);
    }
};

// ---- Tarvo, TarvoFlex, Nesk: the shared controller ----------------------------

template <class TController>
class RxFleet : public ListFleet<TController, TQoRxChannel> {
public:
    using Base = ListFleet<TController, TQoRxChannel>;
    using Base::Ctl;
    using Base::Find;
    using Base::J;

    void RemoveObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        if (TQoRxChannel* ch = Find(id)) ch->RemoveObjectByID(account);
    }
    void RemoveObjectThenSubObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        TQoRxChannel* ch = Find(id);
        auto* object = ch ? dynamic_cast<TQoRxZonedObject*>(ch->GetObjectByID(account)) : nullptr;
        if (object == nullptr) return;
        ch->RemoveObject(object);
        object->RemoveSubObjectByID(1);
    }
    int ObjectCount(std::uint8_t id) const override {
        Hold hold(this->Lock());
        const TQoRxChannel* ch = Find(id);
        return ch != nullptr ? ch->ObjectCount() : 0;
    }
    std::vector<std::string> OnlineIn(std::uint8_t id) const override {
        Hold hold(this->Lock());
        std::vector<std::string> out;
        const TQoRxChannel* ch = Find(id);
        if (ch == nullptr) return out;
        if (BSConnected(*ch)) out.push_back("base station");
        for (std::uint16_t i = 0; i < ch->ObjectCount(); ++i) {
            const TQoRxObject* o = ch->GetObjectByIndex(i);
            if (o->Connected() || o->Status() != kZelkStatusOffline) out.push_back("object " + std::to_string(o->ID()));
        }
        return out;
    }

protected:
    void Wire() override {
        Base::Wire();
        Ctl->OnBSConnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BC", ch}); };
        Ctl->OnBSDisconnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BD", ch}); };
        Ctl->OnBSResponseTimeout = [this](TQoObject*, std::uint8_t ch) { J.Add({"BT", ch}); };
        Ctl->OnObjectConnected = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OC", ch, a}); };
        Ctl->OnObjectDisconnected = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OD", ch, a}); };
        Ctl->OnObjectResponseTimeout = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OT", ch, a}); };
        Ctl->OnRawMsg = [this](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t, const std::string&) {
            J.Add({"RAW", ch, a});
        };
    }
    virtual bool BSConnected(const TQoRxChannel& ch) const = 0;
};

// The system's UDP counts (every process's): datagrams delivered, those
// for a port nobody bound, those dropped at a full receive queue, and the
// packets dropped before any socket (a full input backlog of a processor).
struct UdpCounts {
    long long In = 0, NoPorts = 0, QueueFull = 0, BacklogDrops = 0;

    static UdpCounts Now() {
        UdpCounts c;
        std::ifstream snmp("/proc/net/snmp");
        std::string names, values;
        while (std::getline(snmp, names) && std::getline(snmp, values)) {
            if (names.rfind("Udp:", 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string name, skip;
            long long value = 0;
            n >> skip;
            v >> skip;
            while (n >> name && v >> value) {
                if (name == "InDatagrams") c.In = value;
                else if (name == "NoPorts") c.NoPorts = value;
                else if (name == "RcvbufErrors") c.QueueFull = value;
            }
            break;
        }
        std::ifstream softnet("/proc/net/softnet_stat");
        std::string processed, dropped;
        while (softnet >> processed >> dropped) {
            c.BacklogDrops += std::stoll(dropped, nullptr, 16);
            softnet.ignore(1 << 12, '\n');
        }
        return c;
    }
    std::string Since(const UdpCounts& before) const {
        return "the system's UDP since the fleet was made: " + std::to_string(In - before.In) + " delivered, " +
               std::to_string(NoPorts - before.NoPorts) + " to no port, " +
               std::to_string(QueueFull - before.QueueFull) + " dropped at a full queue; " +
               std::to_string(BacklogDrops - before.BacklogDrops) + " packets dropped at a full backlog";
    }
};

// What the process's threads (those alive when asked) had of the
// processors: time run and time waited runnable for one, and how many are
// runnable now. A thread that waits long for a processor shows a starved
// machine rather than a stalled program.
struct CpuTimes {
    double RunS = 0, WaitS = 0;
    int Threads = 0, Runnable = 0;

    static CpuTimes Now() {
        CpuTimes c;
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (const dirent* t = ::readdir(tasks)) {
                if (t->d_name[0] == '.') continue;
                const std::string dir = std::string("/proc/self/task/") + t->d_name;
                long long run = 0, wait = 0;
                if (std::ifstream(dir + "/schedstat") >> run >> wait) {
                    c.RunS += static_cast<double>(run) / 1e9;
                    c.WaitS += static_cast<double>(wait) / 1e9;
                }
                std::string stat;
                std::getline(std::ifstream(dir + "/stat"), stat);
                const auto close = stat.rfind(')');
                if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++c.Runnable;
                ++c.Threads;
            }
            ::closedir(tasks);
        }
        return c;
    }
    std::string Since(const CpuTimes& before) const {
        char text[160];
        std::snprintf(text, sizeof text,
                      "this process since the fleet was made: its threads ran %.1f s and waited %.1f s for a "
                      "processor; %d threads, %d runnable now",
                      RunS - before.RunS, WaitS - before.WaitS, Threads, Runnable);
        return text;
    }
};

inline std::string AddressText(std::uint32_t address, std::uint16_t port) {
    return (address == 0 ? std::string("*") : qor::platform::FormatIPv4(address)) + ":" + std::to_string(port);
}

// Tarvo or TarvoFlex over a serial line or UDP: one station each.
template <class TController, class TChannel>
class TarvoFleet : public RxFleet<TController> {
public:
    explicit TarvoFleet(bool udp, bool flex) : FUdp(udp), FFlex(flex) {
        // A slot keeps its test port through every removal and new channel;
        // the stations' own ports are the system's choice, never one of those.
        for (std::uint8_t id = 1; id <= kMaxChannels; ++id) {
            auto& s = FSlots[id - 1];
            if (FUdp) {
                // A fleet without a port or a station's socket would only
                // show as silence.
                s.Port = qorsim::TestPort();
                if (s.Port == 0)
                    throw std::runtime_error("no test port left for channel " + std::to_string(id) +
                                             ": every block is spent or claimed by other processes");
                s.Net = std::make_unique<qorsim::TarvoUdpStation>();
                if (!s.Net->Ok())
                    throw std::runtime_error("the station of channel " + std::to_string(id) +
                                             " has no socket: " + std::strerror(errno));
                s.Net->Target(qor::platform::kLoopbackIPv4, s.Port);
            } else {
                s.Com = linktest::NextCom();
                s.Serial = std::make_unique<qorsim::TarvoSerialStation>();
                qorsim::BindCom(s.Com, s.Serial->SlavePath());
            }
        }
        FUdpAtStart = UdpCounts::Now();
        this->Wire();
    }
    ~TarvoFleet() override {
        this->DestroyController();
        for (auto& s : FSlots)
            if (!FUdp) ::unsetenv(("QOR_COM" + std::to_string(s.Com)).c_str());
    }

    std::string Name() const override {
        return std::string(FFlex ? "TarvoFlex" : "Tarvo") + (FUdp ? " UDP" : " serial");
    }
    std::vector<std::uint16_t> Accounts() const override { return {0x0101, 0x0102}; }

    bool AddChannel(std::uint8_t id) override {
        const auto& s = FSlots[id - 1];
        Hold hold(this->Lock());
        if (!this->Ctl) return false;
        TChannel* ch = FUdp ? this->Ctl->AddChannel(id, s.Port, 0, u"")
                            : this->Ctl->AddChannel(id, static_cast<std::uint8_t>(s.Com), u"");
        if (ch == nullptr) return false;
        this->MarkUsed(id);
        for (const std::uint16_t a : Accounts()) AddObjectTo(*ch, a);
        Settle(*ch);
        return true;
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        if (auto* ch = static_cast<TChannel*>(this->Find(id))) AddObjectTo(*ch, account);
    }
    void Tick(std::uint8_t id) override {
        Hold hold(this->Lock());
        if (auto* ch = static_cast<TChannel*>(this->Find(id))) ch->UpdateObjectState();
    }
    // Objects (and the station) time out at the next tick.
    void SetTimeouts(std::uint8_t id, std::uint16_t objectTicks, std::uint16_t stationTicks) {
        Hold hold(this->Lock());
        auto* ch = static_cast<TChannel*>(this->Find(id));
        if (ch == nullptr) return;
        ch->SetBSActivityTimeout(stationTicks);
        for (std::uint16_t i = 0; i < ch->ObjectCount(); ++i)
            TQoTarvoChannelBase::LinkStateOf(ch->GetObjectByIndex(i))->SetActivityTimeout(objectTicks);
    }
    bool HasKinds() const override { return true; }
    bool ChangeKind(std::uint8_t id, bool home) override {
        const auto& s = FSlots[id - 1];
        Hold hold(this->Lock());
        if (!this->Ctl) return false;
        TChannel* ch = nullptr;
        if (home == FUdp) ch = this->Ctl->ChangeChannelType(id, home ? s.Port : kSparePort, std::uint8_t{0});
        else ch = this->Ctl->ChangeChannelType(id, home ? static_cast<std::uint8_t>(s.Com) : kSpareCom);
        if (ch == nullptr) return false;
        Settle(*ch);
        return true;
    }

    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        const int packet = n % 200 + 1;
        // An alarm on loop 1, then its restore (sub-object 1 follows loop 1).
        const std::string msg = n % 2 == 0 ? qorsim::TarvoClass1(account, packet, {0x04, 0, 0, 0x00, 0})
                                           : qorsim::TarvoClass1(account, packet, {0x03, 0, 0x01, 0x11, 0});
        if (FUdp) {
            std::lock_guard guard(s.Mutex);
            if (++s.NextID == 0) s.NextID = 1;
            s.Net->Send(s.NextID, 0, msg);
            (void)s.Net->ReadAck(40);
        } else {
            std::lock_guard guard(s.Mutex);
            s.Serial->Send(msg);
            (void)s.Serial->ReadReply(40);
        }
    }
    bool PortFree(std::uint8_t id) const override {
        const auto& s = FSlots[id - 1];
        if (FUdp) {
            qor::platform::UdpSocket again;
            return again.Open(s.Port, qor::platform::kLoopbackIPv4);
        }
        return qor::platform::OpenReceiverPort(s.Com, 9600) != nullptr;
    }

    std::string Summary() const override { return FUdp ? UdpCounts::Now().Since(FUdpAtStart) : std::string(); }

protected:
    bool BSConnected(const TQoRxChannel& ch) const override {
        return static_cast<const TQoTarvoChannelBase&>(ch).BSConnected();
    }
    // The port asked for, where the socket is bound (or why it is not), and
    // what the link took and answered since its switch-on.
    std::string LinkDetail(const TQoRxChannel& channel) const override {
        const auto r = static_cast<const TQoTarvoChannelBase&>(channel).LinkReport();
        std::string out;
        if (FUdp) out += ", its port " + std::to_string(FSlots[channel.ID() - 1].Port);
        if (r.Open) out += FUdp ? ", bound " + AddressText(r.LocalAddress, r.LocalPort) : ", open";
        else if (r.OpenError != 0) out += std::string(", open failed: ") + std::strerror(r.OpenError);
        else out += ", closed";
        return out + ", took " + std::to_string(r.Received) + ", answered " + std::to_string(r.Answered);
    }
    // The station's own address, where it sends, and what it sent and heard.
    std::string SimDetail(std::uint8_t id) const override {
        if (!FUdp) return {};
        const auto& n = *FSlots[id - 1].Net;
        return "; station " + AddressText(n.Address(), n.Port()) + " sent " + std::to_string(n.Sent()) + " to port " +
               std::to_string(n.TargetPort()) +
               (n.SendFailures() != 0 ? " (" + std::to_string(n.SendFailures()) + " refused)" : std::string()) + ", " +
               std::to_string(n.Answered()) + " answered";
    }
    // Neither the station nor an object times out unless a row says so.
    void Settle(TQoRxChannel& channel) override {
        auto& ch = static_cast<TChannel&>(channel);
        ch.SetBSActivityTimeout(kRxNever);
        for (std::uint16_t i = 0; i < ch.ObjectCount(); ++i)
            TQoTarvoChannelBase::LinkStateOf(ch.GetObjectByIndex(i))->SetActivityTimeout(kRxNever);
    }

private:
    // The other kind's port while a channel is away from its own: never
    // opened, since a channel away is never switched on (so no test port).
    static constexpr std::uint16_t kSparePort = 9;
    static constexpr std::uint8_t kSpareCom = 250;

    void AddObjectTo(TChannel& ch, std::uint16_t account) {
        auto* o = ch.AddObject(account, u"");
        if (o == nullptr) return;
        o->SetActivityTimeout(kRxNever);
        if constexpr (std::is_same_v<TChannel, TQoTarvoChannel>) {
            if (account == Accounts().front()) {
                TQoObjectLoopMask loop1{};
                loop1[0] = 0x01;
                o->AddSubObject(1, u"")->SetLoopMask(loop1);
                o->SetExtMode(true);
            }
        }
    }

    struct Slot {
        std::mutex Mutex;
        unsigned Com = 0;
        std::uint16_t Port = 0;
        std::uint16_t NextID = 0;
        std::unique_ptr<qorsim::TarvoSerialStation> Serial;
        std::unique_ptr<qorsim::TarvoUdpStation> Net;
    };
    bool FUdp;
    bool FFlex;
    Slot FSlots[kMaxChannels];
    UdpCounts FUdpAtStart;
};

using TarvoSerialFleet = TarvoFleet<TQoTarvoController, TQoTarvoChannel>;
using TarvoFlexFleet = TarvoFleet<TQoTarvoFlexController, TQoTarvoFlexChannel>;

class NeskFleet : public RxFleet<TQoNeskController> {
public:
    NeskFleet() {
        for (auto& s : FSlots) {
            s.Com = linktest::NextCom();
            s.Sim = std::make_unique<qorsim::NeskReceiverSim>();
            qorsim::BindCom(s.Com, s.Sim->SlavePath());
        }
        Wire();
    }
    ~NeskFleet() override {
        DestroyController();
        for (auto& s : FSlots) ::unsetenv(("QOR_COM" + std::to_string(s.Com)).c_str());
    }

    std::string Name() const override { return "Nesk"; }
    std::vector<std::uint16_t> Accounts() const override { return {1101, 1102}; }

    bool AddChannel(std::uint8_t id) override {
        Hold hold(Lock());
        if (!Ctl) return false;
        TQoNeskChannel* ch = Ctl->AddChannel(id, static_cast<std::uint8_t>(FSlots[id - 1].Com), u"");
        if (ch == nullptr) return false;
        this->MarkUsed(id);
        for (const std::uint16_t a : Accounts()) AddObjectTo(*ch, a);
        Settle(*ch);
        return true;
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        if (auto* ch = static_cast<TQoNeskChannel*>(Find(id))) AddObjectTo(*ch, account);
    }
    // The activity timer of the channels added (or loaded) from now on.
    void SetActivityMs(unsigned ms) { FActivityMs = ms; }

    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        qorsim::NeskEvent e;
        e.Account = account;
        e.Qualifier = n % 2 == 0 ? 'E' : 'R';
        e.Code = 130;
        e.Group = 1;
        e.Zone = 1;
        std::lock_guard guard(s.Mutex);
        s.Sim->Send(qorsim::NeskKind9(e));
        (void)s.Sim->ReadReply(40);
    }
    bool PortFree(std::uint8_t id) const override {
        return qor::platform::OpenReceiverPort(FSlots[id - 1].Com, kNeskBaudRate) != nullptr;
    }

protected:
    void Wire() override {
        RxFleet::Wire();
        Ctl->OnObjectMsg = [this](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t, std::uint8_t,
                                  std::uint8_t, const TQoTarvoEventMsg&) {
            J.Add({"MSG", ch, a});
        };
    }
    bool BSConnected(const TQoRxChannel& ch) const override {
        return static_cast<const TQoNeskChannel&>(ch).BSConnected();
    }
    // The receiver never counts as silent unless a row says so.
    void Settle(TQoRxChannel& ch) override { static_cast<TQoNeskChannel&>(ch).SetActivityTimerInterval(FActivityMs); }

private:
    void AddObjectTo(TQoNeskChannel& ch, std::uint16_t account) {
        auto* o = ch.AddObject(account, u"");
        if (o == nullptr || account != Accounts().front()) return;
        TQoObjectLoopMask zone1{};
        zone1[0] = 0x01;
        o->AddSubObject(1, u"")->SetLoopMask(zone1);
        o->SetExtMode(true);
    }

    struct Slot {
        std::mutex Mutex;
        unsigned Com = 0;
        std::unique_ptr<qorsim::NeskReceiverSim> Sim;
    };
    std::atomic<unsigned> FActivityMs{600000};
    Slot FSlots[kMaxChannels];
};

// ---- Sedra: its own controller ----------------------------------------------

// Node 3 of every channel holds objects 10 (groups 10..13) and 20 (groups
// 20..23); object 10 has sub-object 1 on its first loop. Not in ext mode:
// a Sedra object's connection reports no sub-object, while its offline
// sequence reports each in ext mode, so the pairs of sub-objects would not
// balance by design.
class SedraFleet : public ListFleet<TQoSedraController, TQoSedraChannel> {
public:
    static constexpr std::uint8_t kNode = 3;

    SedraFleet() {
        for (auto& s : FSlots) {
            s.Com = linktest::NextCom();
            s.Sim = std::make_unique<qorsim::SedraHubSim>();
            qorsim::BindCom(s.Com, s.Sim->SlavePath());
        }
        Wire();
    }
    ~SedraFleet() override {
        DestroyController();
        for (auto& s : FSlots) ::unsetenv(("QOR_COM" + std::to_string(s.Com)).c_str());
    }

    std::string Name() const override { return "Sedra"; }
    std::vector<std::uint16_t> Accounts() const override { return {10, 20}; }

    // For a caller that holds the receiver lock.
    TQoSedraNode* FindNode(std::uint8_t id) const {
        TQoSedraChannel* ch = Find(id);
        return ch && ch->Hub() ? ch->Hub()->GetNodeByID(kNode) : nullptr;
    }

    bool AddChannel(std::uint8_t id) override {
        auto& s = FSlots[id - 1];
        Hold hold(Lock());
        if (!Ctl) return false;
        TQoSedraChannel* ch = Ctl->AddChannel(id, static_cast<std::uint8_t>(s.Com), u"");
        if (ch == nullptr) return false;
        MarkUsed(id);
        Settle(*ch);
        ch->Hub()->AddNode(kNode, 2, u"");
        for (const std::uint16_t a : Accounts()) AddObject(id, a);
        return true;
    }
    void RemoveObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        if (TQoSedraNode* node = FindNode(id)) node->RemoveObjectByID(static_cast<std::uint8_t>(account));
    }
    void RemoveObjectThenSubObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        TQoSedraNode* node = FindNode(id);
        TQoSedraObject* object = node ? node->GetObjectByID(static_cast<std::uint8_t>(account)) : nullptr;
        if (object == nullptr) return;
        node->RemoveObject(object);
        object->RemoveSubObjectByID(1);
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        TQoSedraNode* node = FindNode(id);
        if (node == nullptr) return;
        TQoSedraObject* o = node->AddObject(static_cast<std::uint8_t>(account), 4, u"");
        if (o == nullptr || account != Accounts().front()) return;
        TQoObjectLoopMask first{};
        SetObjectLoopInMask(0, first, true);
        if (TQoSedraSubObject* sub = o->AddSubObject(1, u"")) sub->SetLoopMask(first);
    }
    int ObjectCount(std::uint8_t id) const override {
        Hold hold(Lock());
        const TQoSedraNode* node = FindNode(id);
        return node != nullptr ? node->ObjectCount() : 0;
    }
    std::vector<std::string> OnlineIn(std::uint8_t id) const override {
        Hold hold(Lock());
        std::vector<std::string> out;
        const TQoSedraChannel* ch = Find(id);
        if (ch == nullptr || ch->Hub() == nullptr) return out;
        if (ch->Hub()->Connected()) out.push_back("hub");
        for (std::uint8_t n = 0; n < ch->Hub()->NodeCount(); ++n) {
            const TQoSedraNode* node = ch->Hub()->GetNodeByIndex(n);
            for (std::uint8_t i = 0; i < node->ObjectCount(); ++i) {
                const TQoSedraObject* o = node->GetObjectByIndex(i);
                if (o->Connected() || o->Status() != kZelkStatusOffline)
                    out.push_back("object " + std::to_string(o->ID()));
            }
        }
        return out;
    }

    // One poll's records: the object's first group in alarm (or restored),
    // which brings it online; waits until the hub was polled again.
    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        std::lock_guard guard(s.Mutex);
        const int before = s.Sim->Polls();
        s.Sim->QueueRecords({qorsim::SedraGroupRecord(kNode, account, 2, 0, n % 2 == 0 ? 0x80 : 0x00)});
        (void)s.Sim->WaitFor([&] { return s.Sim->Polls() > before; }, 60);
    }
    bool PortFree(std::uint8_t id) const override {
        const auto port = qor::platform::CreateSerialPort();
        if (!port->Open(FSlots[id - 1].Sim->SlavePath())) return false;
        port->Close();
        return true;
    }

protected:
    void Wire() override {
        ListFleet::Wire();
        Ctl->OnHubConnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BC", ch}); };
        Ctl->OnHubDisconnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BD", ch}); };
        Ctl->OnObjectConnected = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t o) {
            J.Add({"OC", ch, o});
        };
        Ctl->OnObjectDisconnected = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t o) {
            J.Add({"OD", ch, o});
        };
        Ctl->OnSedraMsg = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t a, const TQoSedraEventMsg&) {
            J.Add({"MSG", ch, a});
        };
    }
    // The modem lines come through the simulator's ports; short pauses.
    void Settle(TQoSedraChannel& ch) override {
        if (!IsRxChannelID(ch.ID())) return;
        const auto& s = FSlots[ch.ID() - 1];
        ch.SetPortFactory(s.Sim->PortFactory());
        ch.SetPauses({20, 20, 20});
    }

private:
    struct Slot {
        std::mutex Mutex;
        unsigned Com = 0;
        std::unique_ptr<qorsim::SedraHubSim> Sim;
    };
    Slot FSlots[kMaxChannels];
};

// ---- Bolva and IP: pumped on the host's thread --------------------------------

// Every event of a Bolva controller into the journal: the link reports under
// their channel, the Zelk reports under their UID's.
inline void Record(TQoBolvaController& ctl, Journal& J) {
    auto link = [&J](const char* kind) {
        return [&J, kind](TQoObject*, std::uint8_t ch, std::uint16_t a, std::int64_t) { J.Add({kind, ch, a}); };
    };
    ctl.SetOnObjectConnected(link("OC"));
    ctl.SetOnObjectDisconnected(link("OD"));
    ctl.SetOnObjectResponseTimeout(link("OT"));
    ctl.SetOnRawMsg([&J](TQoObject*, std::uint8_t ch, std::int64_t dev, const std::string&) {
        J.Add({"RAW", ch, static_cast<std::uint32_t>(dev)});
    });
    ctl.SetOnZelkMobileObjectConnected(
        [&J](TQoObject*, std::uint32_t uid, std::uint8_t, double, double, std::int32_t, std::int32_t) {
            J.Add({"ZC", ChannelOfUID(uid), uid});
        });
    ctl.SetOnZelkMobileObjectDisconnected(
        [&J](TQoObject*, std::uint32_t uid, double, double, std::int32_t, std::int32_t) {
            J.Add({"ZD", ChannelOfUID(uid), uid});
        });
    ctl.SetOnZelkMobileObjectMsg([&J](TQoObject*, std::uint32_t uid, const TZelkEventExtMsg& m, std::uint8_t, double,
                                      double, std::int32_t, std::int32_t) {
        J.Add({"ZM", ChannelOfUID(uid), uid, m.Code});
    });
}

// Every event of the IP controller into the journal, all under channel 0
// (the server has none).
inline void Record(TQoIPController& ctl, Journal& J) {
    ctl.OnObjectConnected.Set([&J](TQoObject*, std::uint16_t a) { J.Add({"OC", 0, a}); });
    ctl.OnObjectDisconnected.Set([&J](TQoObject*, std::uint16_t a) { J.Add({"OD", 0, a}); });
    ctl.OnRawMsg.Set([&J](TQoObject*, std::uint16_t a, const std::string&) { J.Add({"RAW", 0, a}); });
    ctl.OnZelkObjectConnected.Set([&J](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
        J.Add({"ZC", 0, uid});
    });
    ctl.OnZelkObjectDisconnected.Set([&J](TQoObject*, std::uint32_t uid) { J.Add({"ZD", 0, uid}); });
    ctl.OnZelkObjectMsg.Set(
        [&J](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZM", 0, uid, m.Code});
        });
}

// ---- the families --------------------------------------------------------------

struct Family {
    const char* Name;  // a test name part
    std::function<std::unique_ptr<Fleet>()> Make;
};

inline const std::vector<Family>& ThreadedFamilies() {
    static const std::vector<Family> families = {
        {"TarvoSerial", [] { return std::make_unique<TarvoSerialFleet>(false, false); }},
        {"TarvoUdp", [] { return std::make_unique<TarvoSerialFleet>(true, false); }},
        {"TarvoFlex", [] { return std::make_unique<TarvoFlexFleet>(true, true); }},
        {"Nesk", [] { return std::make_unique<NeskFleet>(); }},
        {"Sedra", [] { return std::make_unique<SedraFleet>(); }},
    };
    return families;
}

}  // namespace rxfleet
