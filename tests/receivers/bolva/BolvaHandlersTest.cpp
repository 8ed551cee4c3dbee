// What the host's handlers may do inside a channel's events: switch the
// channel off, remove the event's object, remove the channel itself through
// the controller. Every handler kind with every act, against simulated
// trackers over loopback: the act returns, nothing but offline reports
// follows it, no object of a channel that is off is online, each object was
// reported offline once for each time it came online, and the port is free.
// Run under the address sanitizer, it also shows that nothing freed by the
// act is touched after it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/TcpReactor.h"
#include "receivers/ZelkCommon.h"
#include "tests/receivers/bolva/BolvaTestSupport.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

using namespace bolvatest;
using namespace qorsim;

namespace {

constexpr std::uint8_t kChannel = 2;  // the Rig's
constexpr std::uint32_t kUID5 = ZelkBolvaUID(kChannel, 5);

// Objects 5 (tracker 1001) and 6 (tracker 1002) on one channel; 6 online.
struct Scene {
    explicit Scene(bool fiveOnline) {
        rig.Add(5, 1001);
        rig.Add(6, 1002);
        Ready = rig.Activate() && Five.Connect(rig.Port()) && Six.Connect(rig.Port()) && Six.Report({}) &&
                rig.PumpUntil([&] { return rig.channel->GetObjectByID(6)->Connected(); });
        if (Ready && fiveOnline)
            Ready = Five.Report({}) && rig.PumpUntil([&] { return rig.channel->GetObjectByID(5)->Connected(); });
        Port = rig.Port();
    }
    Rig rig;
    BolvaTracker Five{1001}, Six{1002};
    bool Ready = false;
    std::uint16_t Port = 0;
    bool Gone = false;  // the channel was removed
};

BolvaFix Fix(char cmd, int packet, double latMinutes = 45.1234) {
    BolvaFix f;
    f.Cmd = cmd;
    f.Packet = packet;
    f.LatMinutes = latMinutes;
    return f;
}

struct HandlerKind {
    const char* Name;
    bool StartsOffline;  // object 5 comes online with the trigger
    std::function<bool(const Event&)> Is;
    std::function<void(Scene&)> Trigger;
};

// Three messages of tracker 1001 in one write, each with a new command (the
// first only moves it, when cmd is the one it had).
void ThreeMessages(Scene& s, char first) {
    ASSERT_TRUE(s.Five.SendMessages(
        {BolvaGG1A(1001, {Fix(first, 11, 46.5)}), BolvaGG1A(1001, {Fix('B', 12)}), BolvaGG1A(1001, {Fix('C', 13)})}));
}

std::vector<HandlerKind> Kinds() {
    return {
        {"OnRawMsg", false, [](const Event& e) { return e.Kind == "raw" && e.DeviceID == 1001; },
         [](Scene& s) { ThreeMessages(s, 'D'); }},
        {"OnObjectMsg", false, [](const Event& e) { return e.Kind == "msg" && e.Account == 5; },
         [](Scene& s) { ThreeMessages(s, 'D'); }},
        {"OnZelkMobileObjectMsg", false, [](const Event& e) { return e.Kind == "z-msg" && e.UID == kUID5; },
         [](Scene& s) { ThreeMessages(s, 'D'); }},
        {"OnObjectConnected", true, [](const Event& e) { return e.Kind == "connected" && e.Account == 5; },
         [](Scene& s) { ThreeMessages(s, 'A'); }},
        {"OnZelkMobileObjectConnected", true, [](const Event& e) { return e.Kind == "z-connected" && e.UID == kUID5; },
         [](Scene& s) { ThreeMessages(s, 'A'); }},
        // The same command, moved: a status event.
        {"OnZelkMobileObjectStatus", false, [](const Event& e) { return e.Kind == "z-status" && e.UID == kUID5; },
         [](Scene& s) { ThreeMessages(s, 'A'); }},
        // The tick times both out, the last object first.
        {"OnObjectResponseTimeout", false, [](const Event& e) { return e.Kind == "timeout"; },
         [](Scene& s) {
             s.rig.channel->GetObjectByID(5)->SetActivityTimeout(1);
             s.rig.channel->GetObjectByID(6)->SetActivityTimeout(1);
             for (int i = 0; i < 2 && !s.Gone; ++i) s.rig.channel->UpdateObjectState();
         }},
        // The host removes object 6: its offline report.
        {"OnObjectDisconnected", false, [](const Event& e) { return e.Kind == "disconnected" && e.Account == 6; },
         [](Scene& s) { s.rig.channel->RemoveObjectByID(6); }},
    };
}

enum class Act { SwitchOff, RemoveObject, RemoveChannel };

const char* Name(Act a) {
    switch (a) {
        case Act::SwitchOff: return "switch off";
        case Act::RemoveObject: return "remove the object";
        case Act::RemoveChannel: return "remove the channel";
    }
    return "";
}

bool OfflineReport(const Event& e) {
    return e.Kind == "disconnected" || e.Kind == "z-disconnected" || e.Kind == "timeout" ||
           (e.Kind == "z-msg" && e.Code == 253);
}

}  // namespace

TEST(BolvaHandlers, EveryHandlerKindWithEveryAct) {
    for (const HandlerKind& kind : Kinds()) {
        for (const Act act : {Act::SwitchOff, Act::RemoveObject, Act::RemoveChannel}) {
            SCOPED_TRACE(std::string(kind.Name) + " / " + Name(act));
            Scene s(!kind.StartsOffline);
            ASSERT_TRUE(s.Ready);
            TQoBolvaChannel* channel = s.rig.channel;
            bool acted = false;
            int removed = 0;
            std::size_t done = 0;
            s.rig.events.After = [&](const Event& e) {
                if (acted || !kind.Is(e)) return;
                acted = true;
                switch (act) {
                    case Act::SwitchOff: channel->SetActive(false); break;
                    case Act::RemoveObject:
                        removed = e.Account != 0 ? e.Account : 5;
                        channel->RemoveObjectByID(static_cast<std::uint16_t>(removed));
                        break;
                    case Act::RemoveChannel:
                        s.rig.controller.RemoveChannel(channel);
                        s.Gone = true;
                        break;
                }
                done = s.rig.events.All.size();  // the act has returned
            };
            kind.Trigger(s);
            // Stops pumping once the act is done: a removed channel is gone.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!acted && std::chrono::steady_clock::now() < giveUp) channel->Pump(20);
            ASSERT_TRUE(acted);
            ASSERT_GT(done, 0u);
            if (!s.Gone && act == Act::SwitchOff) {
                EXPECT_TRUE(s.Five.WaitClosedByPeer(10000));
                EXPECT_TRUE(s.Six.WaitClosedByPeer(10000));
            }
            if (s.Gone) {
                EXPECT_EQ(s.rig.controller.ChannelCount(), 0);
                EXPECT_TRUE(s.Six.WaitClosedByPeer(10000));
            } else {
                // Whatever still comes of the read in hand.
                if (channel->Active()) {
                    for (int i = 0; i < 5; ++i) channel->Pump(0);
                    channel->SetActive(false);
                }
                for (std::uint16_t i = 0; i < channel->ObjectCount(); ++i) {
                    const TQoBolvaObject* o = channel->GetObjectByIndex(i);
                    EXPECT_FALSE(o->Connected()) << o->ID();
                    EXPECT_EQ(o->Status(), 1) << o->ID();
                }
            }
            const std::vector<Event>& events = s.rig.events.All;
            for (std::size_t i = done; i < events.size(); ++i) {
                const Event& e = events[i];
                if (act == Act::RemoveObject) {
                    // A removed object's tracker is an unknown one (its raw
                    // report alone); what is left of its offline report may
                    // come, nothing else of it.
                    EXPECT_FALSE(!OfflineReport(e) &&
                                 (e.Account == removed || e.UID == ZelkBolvaUID(kChannel, removed)))
                        << e.Kind << " of the removed object after the act";
                } else {
                    EXPECT_TRUE(OfflineReport(e)) << e.Kind << " after the act";
                }
            }
            // Each online report has its offline report (a time-out is one).
            std::map<int, int> link;
            std::map<std::uint32_t, int> zelk;
            for (const Event& e : events) {
                if (e.Kind == "connected") ++link[e.Account];
                if (e.Kind == "disconnected" || e.Kind == "timeout") --link[e.Account];
                if (e.Kind == "z-connected") ++zelk[e.UID];
                if (e.Kind == "z-disconnected" || (e.Kind == "z-msg" && e.Code == 253)) --zelk[e.UID];
            }
            for (const auto& [account, n] : link) EXPECT_EQ(n, 0) << "object " << account;
            for (const auto& [uid, n] : zelk) EXPECT_EQ(n, 0) << "UID " << std::hex << uid;
            qor::platform::TcpReactor probe;
            EXPECT_TRUE(probe.Listen(s.Port, kLoopback)) << "the port is still held";
        }
    }
}

namespace {

// The host's two ways of taking the channel off, each raising the offline
// reports of objects 5 and 6 (6 first).
enum class Off { SwitchOff, RemoveChannel };

void TakeOff(Scene& s, Off how) {
    if (how == Off::SwitchOff) {
        s.rig.channel->SetActive(false);
    } else {
        s.rig.controller.RemoveChannel(s.rig.channel);
        s.Gone = true;
    }
}

// Each online report of the scene has exactly one offline report.
void ExpectEachOnlineReportAnswered(const std::vector<Event>& events) {
    std::map<int, int> online, offline;
    std::map<std::uint32_t, int> zelkOnline, zelkOffline;
    for (const Event& e : events) {
        if (e.Kind == "connected") ++online[e.Account];
        if (e.Kind == "disconnected" || e.Kind == "timeout") ++offline[e.Account];
        if (e.Kind == "z-connected") ++zelkOnline[e.UID];
        if (e.Kind == "z-disconnected" || (e.Kind == "z-msg" && e.Code == 253)) ++zelkOffline[e.UID];
    }
    EXPECT_EQ(online, offline);
    EXPECT_EQ(zelkOnline, zelkOffline);
    EXPECT_EQ(online.size(), 2u);
    EXPECT_EQ(zelkOnline.size(), 2u);
}

bool AnyOnline(const TQoBolvaChannel& channel) {
    for (std::uint16_t i = 0; i < channel.ObjectCount(); ++i)
        if (channel.GetObjectByIndex(i)->Connected()) return true;
    return false;
}

}  // namespace

// A handler of the offline reports of a switch-off or a removal acts on the
// channel again. A switch-on does nothing: the channel stays off. A
// switch-off (or a removal) raises the reports still owed before it returns,
// so no object is online once it has. Either way every object is reported
// offline once, the trackers are cut off and the port is free. A message
// decoded there brings its object online again, and the switch-off takes it
// offline again before it returns.
TEST(BolvaHandlers, ActsInsideOfflineReports) {
    enum class Inner { SwitchOn, SwitchOff, RemoveChannel, Decode };
    struct Row {
        const char* Name;
        Off Outer;
        Inner Act;
    };
    // A removal inside a removal is the same removal: it returns at once.
    const Row rows[] = {
        {"switch-off / switch-on", Off::SwitchOff, Inner::SwitchOn},
        {"removal / switch-on", Off::RemoveChannel, Inner::SwitchOn},
        {"switch-off / switch-off", Off::SwitchOff, Inner::SwitchOff},
        {"switch-off / removal", Off::SwitchOff, Inner::RemoveChannel},
        {"removal / switch-off", Off::RemoveChannel, Inner::SwitchOff},
        {"switch-off / decode", Off::SwitchOff, Inner::Decode},
    };
    for (const Row& row : rows) {
        for (const char* report : {"disconnected", "z-disconnected"}) {
            SCOPED_TRACE(std::string(row.Name) + " / " + report);
            Scene s(true);
            ASSERT_TRUE(s.Ready);
            TQoBolvaChannel* channel = s.rig.channel;
            bool acted = false, onAfter = true, onlineAfter = true;
            s.rig.events.After = [&](const Event& e) {
                if (acted || e.Kind != report) return;
                acted = true;
                switch (row.Act) {
                    case Inner::SwitchOn: channel->SetActive(true); break;
                    case Inner::SwitchOff: TakeOff(s, Off::SwitchOff); break;
                    case Inner::RemoveChannel: TakeOff(s, Off::RemoveChannel); break;
                    case Inner::Decode: s.rig.Decode(BolvaText({BolvaGG1A(1002, {Fix('A', 21)})})); break;
                }
                onAfter = channel->Active();
                onlineAfter = AnyOnline(*channel);
            };
            TakeOff(s, row.Outer);
            ASSERT_TRUE(acted);
            EXPECT_FALSE(onAfter) << "the channel is on once the inner call has returned";
            if (row.Act != Inner::SwitchOn && row.Act != Inner::Decode) {
                EXPECT_FALSE(onlineAfter) << "an object is online once the inner call has returned";
            }
            if (s.Gone) {
                EXPECT_EQ(s.rig.controller.ChannelCount(), 0);
            } else {
                EXPECT_FALSE(channel->Active());
                EXPECT_FALSE(AnyOnline(*channel));
            }
            ExpectEachOnlineReportAnswered(s.rig.events.All);
            EXPECT_TRUE(s.Five.WaitClosedByPeer(10000));
            EXPECT_TRUE(s.Six.WaitClosedByPeer(10000));
            qor::platform::TcpReactor probe;
            EXPECT_TRUE(probe.Listen(s.Port, kLoopback)) << "the port is still held";
        }
    }
}

// The host removes object 5; the handler of its offline report removes it
// too and adds object 7, which the allocator may place where 5 was. The
// outer removal still takes out only what it removed.
TEST(BolvaHandlers, ObjectRemovedInsideItsOwnRemovalIsKeptUntilThatReturns) {
    Scene s(true);
    ASSERT_TRUE(s.Ready);
    TQoBolvaChannel* channel = s.rig.channel;
    bool acted = false;
    s.rig.events.After = [&](const Event& e) {
        if (acted || e.Kind != "disconnected" || e.Account != 5) return;
        acted = true;
        channel->RemoveObjectByID(5);
        EXPECT_NE(channel->AddObject(7, 1007, u"van"), nullptr);
    };
    channel->RemoveObjectByID(5);
    ASSERT_TRUE(acted);
    EXPECT_EQ(channel->GetObjectByID(5), nullptr);
    ASSERT_NE(channel->GetObjectByID(7), nullptr);
    EXPECT_EQ(channel->GetObjectByID(7)->DeviceID(), 1007);
    EXPECT_EQ(channel->ObjectCount(), 2);
    EXPECT_TRUE(channel->LookupsAgree());
}
