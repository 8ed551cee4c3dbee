#pragma once
// A host whose handler acts: on a chosen event it switches the channel off,
// removes the object the traffic is about or removes the channel, and the
// journal of every event then shows what came after the act.
//
// Lines: "BC", "BD", "BT" (base station), "OC <acc>", "OD <acc>", "OT <acc>"
// (object link), "ZC <uid>", "ZD <uid>", "ZM <uid> <code>", "ZS <uid>"
// (Zelk), and what a family adds ("MSG <acc>", "RAW <acc>", ...). The act
// runs inside the first event whose line starts with the trigger, and the
// line "ACT" follows once it has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receivers/QoReceiverTree.h"
#include "tests/receivers/RxTestSupport.h"

namespace rxhost {

enum class Act { SwitchOff, RemoveObject, RemoveChannel };

inline const char* ActName(Act a) {
    switch (a) {
        case Act::SwitchOff: return "switch off";
        case Act::RemoveObject: return "remove the object";
        case Act::RemoveChannel: return "remove the channel";
    }
    return "?";
}

// Who makes a call on a channel: the host's own thread, the host while it
// holds the receiver lock, or a handler of another channel (on its comm
// thread, holding the lock).
enum class Caller { HostThread, HostHoldingTheLock, HandlerOfAnotherChannel };

inline const char* CallerName(Caller c) {
    switch (c) {
        case Caller::HostThread: return "the host's thread";
        case Caller::HostHoldingTheLock: return "the host holding the receiver lock";
        case Caller::HandlerOfAnotherChannel: return "a handler of another channel";
    }
    return "?";
}

// A ceiling that only ends a hung test.
inline constexpr auto kCeiling = std::chrono::seconds(20);

class Journal {
public:
    // From now on the first event whose line starts with trigger runs act.
    void Arm(std::string trigger, std::function<void()> act) {
        std::lock_guard guard(FMutex);
        FTrigger = std::move(trigger);
        FAct = std::move(act);
    }

    void Add(const std::string& line) {
        std::function<void()> act;
        {
            std::lock_guard guard(FMutex);
            FLines.push_back(line);
            if (!FAct || FActed || line.rfind(FTrigger, 0) != 0) return;
            FActed = true;
            act = FAct;
        }
        act();
        {
            std::lock_guard guard(FMutex);
            FLines.push_back("ACT");
            FDone = true;
        }
        FChanged.notify_all();
    }

    bool Acted() const {
        std::lock_guard guard(FMutex);
        return FDone;
    }
    // Waits for the act to have returned, at most the ceiling.
    bool WaitActed() {
        std::unique_lock guard(FMutex);
        return FChanged.wait_for(guard, kCeiling, [this] { return FDone; });
    }

    std::vector<std::string> Lines() const {
        std::lock_guard guard(FMutex);
        return FLines;
    }
    std::vector<std::string> AfterAct() const {
        std::lock_guard guard(FMutex);
        for (std::size_t i = 0; i < FLines.size(); ++i)
            if (FLines[i] == "ACT") return {FLines.begin() + static_cast<long>(i) + 1, FLines.end()};
        return {};
    }
    std::string Text() const {
        std::ostringstream out;
        for (const auto& line : Lines()) out << "  " << line << "\n";
        return out.str();
    }

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
    std::string FTrigger;
    std::function<void()> FAct;
    bool FActed = false;
    bool FDone = false;
};

// An offline report: what a switch-off or a time-out owes an object or the
// base station.
inline bool IsOfflineReport(const std::string& line) {
    for (const char* kind : {"OD ", "OT ", "ZD "})
        if (line.rfind(kind, 0) == 0) return true;
    if (line == "BD" || line == "BT") return true;
    return line.rfind("ZM ", 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, " 253") == 0;
}

// Nothing but offline reports after the act; after the removal of an object
// (named by the words given) nothing else that names it.
inline void ExpectOnlyOfflineReportsAfterTheAct(const Journal& j, const std::vector<std::string>& removed = {}) {
    for (const auto& line : j.AfterAct()) {
        if (IsOfflineReport(line)) continue;
        if (removed.empty()) {
            ADD_FAILURE() << "after the act: " << line << "\n" << j.Text();
            continue;
        }
        for (const auto& name : removed)
            EXPECT_EQ(line.find(name), std::string::npos) << "after the removal: " << line << "\n" << j.Text();
    }
}

// Every object reported offline once for each time it went online, on the
// link (OC against OD and OT) and in Zelk (ZC against ZD and ZM 253).
inline void ExpectOfflineOncePerOnline(const Journal& j) {
    std::map<std::string, int> balance;
    for (const auto& line : j.Lines()) {
        std::istringstream in(line);
        std::string kind, who, code;
        in >> kind >> who >> code;
        if (kind == "OC") ++balance["link " + who];
        if (kind == "OD" || kind == "OT") --balance["link " + who];
        if (kind == "ZC") ++balance["zelk " + who];
        if (kind == "ZD" || (kind == "ZM" && code == "253")) --balance["zelk " + who];
    }
    for (const auto& [who, n] : balance)
        EXPECT_EQ(n, 0) << who << ": online reports less offline reports\n" << j.Text();
}

// The object and its sub-objects are offline with status 1.
inline void ExpectOffline(const TQoRxObject& o) {
    EXPECT_FALSE(o.Connected()) << "object " << o.ID();
    EXPECT_EQ(o.Status(), kZelkStatusOffline) << "object " << o.ID();
    for (std::size_t i = 0; i < o.SubObjectTotal(); ++i)
        EXPECT_EQ(o.SubObjectAt(i)->Status(), kZelkStatusOffline) << "sub-object " << int(o.SubObjectAt(i)->ID());
}

// Every object of a channel that is off is offline.
inline void ExpectNothingOnline(const TQoRxChannel& ch) {
    EXPECT_FALSE(ch.Active());
    for (std::uint16_t i = 0; i < ch.ObjectCount(); ++i) ExpectOffline(*ch.GetObjectByIndex(i));
}

// Waits until a thread waits for the channel's lock (a message the comm
// thread took and cannot handle while the caller holds the lock).
inline bool WaitForAWaiter(const TQoRxChannel& ch) {
    return TRxTestAccess::WaitForWaiter(ch.Lock(), static_cast<int>(std::chrono::milliseconds(kCeiling).count()));
}

// The row's act on channel AID of a controller (its object Account), done
// inside the triggering event after Before (when set).
template <class TController>
std::function<void()> ActOn(Act act, TController& ctl, std::uint8_t AID, std::uint16_t Account,
                            const std::function<void()>& Before) {
    return [act, &ctl, AID, Account, &Before] {
        if (Before) Before();
        TQoRxChannel* ch = ctl.GetChannelByID(AID);
        switch (act) {
            case Act::SwitchOff: ch->SetActive(false); break;
            case Act::RemoveObject: ch->RemoveObjectByID(Account); break;
            case Act::RemoveChannel: ctl.RemoveChannelByID(AID); break;
        }
    };
}

// What the act left, once the work in hand has ended: a channel switched
// off has nothing online and its port free; a removed channel is gone from
// its controller with its port free (the host never touches it again: the
// lock frees it once its thread has ended, and the journal shows its
// reports); a removed object is gone from a channel still on.
inline void ExpectWhatTheActLeft(Act act, const TQoRxChannel* ch, const TQoRxController& ctl, std::uint16_t account,
                                 const std::function<bool()>& portFree) {
    switch (act) {
        case Act::SwitchOff:
            ExpectNothingOnline(*ch);
            EXPECT_TRUE(portFree()) << "the port is still held";
            break;
        case Act::RemoveChannel:
            EXPECT_EQ(ctl.ChannelCount(), 0);
            EXPECT_TRUE(portFree()) << "the port is still held";
            break;
        case Act::RemoveObject:
            EXPECT_TRUE(ch->Active());
            EXPECT_EQ(ch->GetObjectByID(account), nullptr);
            break;
    }
}

// The journal once every thread has ended: after the act only offline
// reports (after the removal of the object, nothing else that names it:
// its account or the UID of the object and its sub-objects), and every
// object reported offline once for each time it went online.
inline void ExpectTheJournalSound(const Journal& j, Act act, std::uint16_t account, std::uint32_t uid) {
    ExpectOnlyOfflineReportsAfterTheAct(
        j, act == Act::RemoveObject ? std::vector<std::string>{std::to_string(account), rxtest::Hex32(uid).substr(0, 6)}
                                    : std::vector<std::string>{});
    ExpectOfflineOncePerOnline(j);
}

// Runs a host's call on a thread of its own and waits for it at most the
// ceiling: a call that hangs (a deadlock) fails the test program at once
// instead of holding the suite.
inline void RunOnHostThread(const std::function<void()>& call) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread host([&] {
        call();
        {
            std::lock_guard guard(m);
            done = true;
        }
        cv.notify_all();
    });
    std::unique_lock guard(m);
    if (!cv.wait_for(guard, kCeiling, [&] { return done; })) {
        std::fprintf(stderr, "FATAL: the host's call did not return within %lld s (a deadlock)\n",
                     static_cast<long long>(kCeiling.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    guard.unlock();
    host.join();
}

// Attaches the shared link and Zelk events of a controller to the journal.
inline void Attach(Journal& j, TRxLinkEventSource& link, TZelkEventSource& zelk) {
    link.OnBSConnected = [&j](TQoObject*, std::uint8_t) { j.Add("BC"); };
    link.OnBSDisconnected = [&j](TQoObject*, std::uint8_t) { j.Add("BD"); };
    link.OnBSResponseTimeout = [&j](TQoObject*, std::uint8_t) { j.Add("BT"); };
    link.OnObjectConnected = [&j](TQoObject*, std::uint8_t, std::uint16_t a) { j.Add("OC " + std::to_string(a)); };
    link.OnObjectDisconnected = [&j](TQoObject*, std::uint8_t, std::uint16_t a) { j.Add("OD " + std::to_string(a)); };
    link.OnObjectResponseTimeout = [&j](TQoObject*, std::uint8_t, std::uint16_t a) {
        j.Add("OT " + std::to_string(a));
    };
    link.OnRawMsg = [&j](TQoObject*, std::uint8_t, std::uint16_t a, std::uint8_t, const std::string&) {
        j.Add("RAW " + std::to_string(a));
    };
    zelk.OnZelkObjectConnected = [&j](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
        j.Add("ZC " + rxtest::Hex32(uid));
    };
    zelk.OnZelkObjectDisconnected = [&j](TQoObject*, std::uint32_t uid) { j.Add("ZD " + rxtest::Hex32(uid)); };
    zelk.OnZelkObjectMsg = [&j](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t,
                                const TZelkStatusExt&,
                                bool) { j.Add("ZM " + rxtest::Hex32(uid) + " " + std::to_string(m.Code)); };
    zelk.OnZelkObjectStatus = [&j](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
        j.Add("ZS " + rxtest::Hex32(uid));
    };
}

}  // namespace rxhost
