// What a host's handler may do inside any Sedra event, end to end against
// the modem and hub simulator: switch the channel off, remove the event's
// object or its node, or remove the whole channel through the controller,
// from a handler on the channel's communication thread (its poll, the hub)
// or on the host's own thread (its removals and setters, raised under the
// channel's lock while the communication thread runs).
//
// Each row of the table is one event and one act. Whatever it is, the act
// returns (a hang fails the row instead of the suite); afterwards only the
// offline reports the act owes come, and for the removed object none but
// those; nothing of a channel that is off is online; the object is reported
// offline once; the port of a channel switched off or removed can be opened
// again as soon as the act returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"
#include "receivers/sedra/QoSedraManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/sedra/SedraTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraGroupRecord;
using qorsim::SedraHubSim;
using qorsim::SedraNodeRecord;
using sedratest::EventLog;

namespace {

using Lines = std::vector<std::string>;

// Only ends a test that hangs; nothing here takes this long when it works.
constexpr int kCeilingMs = 30000;

// The nested removals take out, after the node (or the object), one of its
// objects (or sub-objects): both are kept until the handler's caller is done.
enum class Act { SwitchOff, RemoveObject, RemoveNode, RemoveChannel, RemoveNodeThenObject, RemoveObjectThenSubObject };

const char* ActName(Act a) {
    switch (a) {
        case Act::SwitchOff: return "SwitchOff";
        case Act::RemoveObject: return "RemoveObject";
        case Act::RemoveNode: return "RemoveNode";
        case Act::RemoveChannel: return "RemoveChannel";
        case Act::RemoveNodeThenObject: return "RemoveNodeThenObject";
        case Act::RemoveObjectThenSubObject: return "RemoveObjectThenSubObject";
    }
    return "";
}

// A channel on the simulator with node 3 and object 10 (groups 10 to 13);
// the object's sub-objects 1 (loop 1) and 2 (loop 9) matter in ext mode.
struct Rig {
    SedraHubSim Sim;
    // Declared before the controller: it hears what the channels report
    // while the controller closes them.
    EventLog Log;
    std::unique_ptr<TQoSedraController> Controller = std::make_unique<TQoSedraController>(nullptr);
    TQoSedraChannel* Channel = nullptr;
    TQoSedraNode* Node = nullptr;
    TQoSedraObject* Object = nullptr;

    Rig() {
        Log.Attach(*Controller);
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, Sim.SlavePath());
        Channel = Controller->AddChannel(1, static_cast<std::uint8_t>(com), u"");
        Channel->SetPortFactory(Sim.PortFactory());
        Channel->SetPauses({20, 20, 20});
        Node = Channel->Hub()->AddNode(3, 2, u"");
        Object = Node->AddObject(10, 4, u"");
        TQoObjectLoopMask first{}, ninth{};
        SetObjectLoopInMask(0, first, true);
        SetObjectLoopInMask(8, ninth, true);
        Object->AddSubObject(1, u"")->SetLoopMask(first);
        Object->AddSubObject(2, u"")->SetLoopMask(ninth);
    }
    bool WaitLine(const std::string& line) {
        return Sim.WaitFor([&] { return Log.Has(line); }, kCeilingMs);
    }
};

struct Kind {
    const char* Name;
    // Before activation: the records the hub sends, the object's modes.
    std::function<void(Rig&)> Arrange;
    // The event whose handler acts: the first line that starts so.
    std::string Hook;
    // Once the hub is heard: what raises the event on the host's thread
    // (null: the event comes from the communication thread), or what makes
    // the communication thread raise it.
    std::function<void(Rig&)> HostOp;
    std::function<void(Rig&)> Then;
};

// Poll 1: two loops of group 11 in alarm (the object connects), a state
// report of group 12, a trouble restored on group 10 (with the node's item
// status); then the hub is heard. Poll 2: an alarm on group 13.
void BusyPolls(Rig& r) {
    r.Sim.QueueRecords({SedraGroupRecord(3, 11, 2, 0, 0xC0), SedraGroupRecord(3, 12, 15, 1, 0x00),
                        SedraGroupRecord(3, 10, 0, 8, 0x80)});
    r.Sim.QueueRecords({SedraGroupRecord(3, 13, 2, 0, 0x80)});
}

// Poll 1 only connects the object (a class without a row).
void Connects(Rig& r) { r.Sim.QueueRecords({SedraGroupRecord(3, 11, 4, 0, 0)}); }

// The same with the object in ext mode from the start.
void ExtBusyPolls(Rig& r) {
    r.Object->SetExtMode(true);
    BusyPolls(r);
}
void ExtConnects(Rig& r) {
    r.Object->SetExtMode(true);
    Connects(r);
}

// Poll 2 loses the object's only group, then raises an alarm on another.
void LosesTheGroup(Rig& r) {
    Connects(r);
    r.Sim.QueueRecords({SedraNodeRecord(3, 11, 11, 0, 0), SedraGroupRecord(3, 12, 2, 0, 0x80)});
}

// Six bad replies in a row once the hub is heard: the hub is lost.
void SixBadReplies(Rig& r) { r.Sim.InjectFault(SedraHubSim::Fault::WrongSum, 6); }

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        // The poll, on the communication thread.
        {"GroupConnected", BusyPolls, "grp+ 1 3 11", nullptr, nullptr},
        {"ObjectConnected", BusyPolls, "obj+ 1 3 10", nullptr, nullptr},
        {"ZelkObjectConnected", BusyPolls, "z+ 70030A00", nullptr, nullptr},
        {"GroupConnectedInExtMode", ExtBusyPolls, "grp+ 1 3 11", nullptr, nullptr},
        {"ObjectConnectedInExtMode", ExtBusyPolls, "obj+ 1 3 10", nullptr, nullptr},
        {"SedraMsg", BusyPolls, "msg 1 3 11 c=20 a1=1", nullptr, nullptr},
        {"ZelkObjectMsg", BusyPolls, "zmsg 70030A00 c=19 a1=9", nullptr, nullptr},
        {"ZelkObjectStatus", BusyPolls, "zst 70030A00", nullptr, nullptr},
        {"ZelkObjectMsgOfASubObject", ExtBusyPolls, "zmsg 70030A02", nullptr, nullptr},
        {"ZelkObjectStatusOfASubObject", ExtBusyPolls, "zst 70030A01", nullptr, nullptr},
        {"HubConnected", BusyPolls, "hub+ 1", nullptr, nullptr},
        {"SedraMsgOfALostGroup", LosesTheGroup, "msg 1 3 11 c=4", nullptr, nullptr},
        {"GroupDisconnectedByALostGroup", LosesTheGroup, "grp- 1 3 11", nullptr, nullptr},
        {"ObjectDisconnectedByALostGroup", LosesTheGroup, "obj- 1 3 10", nullptr, nullptr},
        {"ObjectDisconnectedByTheHubLost", Connects, "obj- 1 3 10", nullptr, SixBadReplies},
        {"ZelkObjectDisconnectedByTheHubLost", Connects, "z- 70030A00", nullptr, SixBadReplies},
        {"HubDisconnected", Connects, "hub- 1", nullptr, SixBadReplies},
        // The host's own operations, on its thread, under the channel's lock.
        {"GroupDisconnectedByRemoveNode", Connects, "grp- 1 3 11", [](Rig& r) { r.Channel->Hub()->RemoveNodeByID(3); },
         nullptr},
        {"ObjectDisconnectedByRemoveObject", Connects, "obj- 1 3 10", [](Rig& r) { r.Node->RemoveObjectByID(10); },
         nullptr},
        {"ZelkObjectDisconnectedByRemoveObject", Connects, "z- 70030A00", [](Rig& r) { r.Node->RemoveObjectByID(10); },
         nullptr},
        {"ZelkObjectStatusBySetExtMode", Connects, "zst 70030A00", [](Rig& r) { r.Object->SetExtMode(true); }, nullptr},
        {"ZelkObjectConnectedBySetExtMode", Connects, "z+ 70030A01", [](Rig& r) { r.Object->SetExtMode(true); },
         nullptr},
        {"ZelkObjectDisconnectedBySetExtModeOff", ExtConnects, "z- 70030A01",
         [](Rig& r) { r.Object->SetExtMode(false); }, nullptr},
        {"ZelkObjectConnectedByAddSubObject", ExtConnects, "z+ 70030A03",
         [](Rig& r) { r.Object->AddSubObject(3, u""); }, nullptr},
        {"ZelkObjectDisconnectedByRemoveSubObject", ExtConnects, "z- 70030A01",
         [](Rig& r) { r.Object->RemoveSubObjectByID(1); }, nullptr},
        {"ZelkObjectStatusBySetRedirect", Connects, "zst 70030A00",
         [](Rig& r) { r.Object->SetRedirectSubObjectAlarms(true); }, nullptr},
    };
    return kinds;
}

bool IsOfflineReport(const std::string& line) {
    for (const char* head : {"grp- ", "obj- ", "z- ", "hub- "})
        if (line.rfind(head, 0) == 0) return true;
    return false;
}

// A line about node 3 or its object (events name node 3 or a UID 7003....).
bool IsAboutTheObject(const std::string& line) {
    return line.find(" 1 3 ") != std::string::npos || line.find(" 7003") != std::string::npos;
}

std::size_t Count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Lines that start with head (a Zelk connected report carries the status).
std::size_t CountStarting(const Lines& lines, const std::string& head) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; }));
}

// Every connected report answered by one offline report of its pair (the
// object's link and Zelk reports, each group's, the hub's); a sub-object
// reported offline at most once, and only after its object went online.
void ExpectEveryOnlineAnswered(const Lines& lines) {
    EXPECT_LE(Count(lines, "obj+ 1 3 10"), 1u);
    EXPECT_EQ(Count(lines, "obj- 1 3 10"), Count(lines, "obj+ 1 3 10"));
    EXPECT_EQ(Count(lines, "z- 70030A00"), CountStarting(lines, "z+ 70030A00 "));
    for (int group = 10; group <= 13; ++group) {
        const std::string address = " 1 3 " + std::to_string(group);
        EXPECT_EQ(Count(lines, "grp-" + address), Count(lines, "grp+" + address)) << "group " << group;
    }
    EXPECT_LE(Count(lines, "hub+ 1"), 1u);
    EXPECT_EQ(Count(lines, "hub- 1"), Count(lines, "hub+ 1"));
    for (const char* sub : {"z- 70030A01", "z- 70030A02", "z- 70030A03"})
        EXPECT_LE(Count(lines, sub), std::min<std::size_t>(1u, CountStarting(lines, "z+ 70030A00 "))) << sub;
}

// The port can be opened again (the channel's is exclusive while held).
bool PortFree(const Rig& r) {
    const auto port = qor::platform::CreateSerialPort();
    if (!port->Open(r.Sim.SlavePath())) return false;
    port->Close();
    return true;
}

class SedraHandlerAct : public ::testing::TestWithParam<std::tuple<std::size_t, Act>> {};

TEST_P(SedraHandlerAct, ReturnsAndLeavesNothingWrongBehind) {
    const Kind& kind = Kinds()[std::get<0>(GetParam())];
    const Act act = std::get<1>(GetParam());
    auto rig = std::make_unique<Rig>();
    Rig& r = *rig;
    ASSERT_TRUE(r.Sim.Ok());
    kind.Arrange(r);

    // The handler: on the hooked event, the act; then what it left.
    std::atomic<bool> acting{false}, acted{false}, portOpenAfter{true};
    std::atomic<std::size_t> mark{0};
    r.Log.SetHook([&](const std::string& line) {
        if (line.rfind(kind.Hook, 0) != 0 || acting.exchange(true)) return;
        mark = r.Log.Lines().size();
        switch (act) {
            case Act::SwitchOff: r.Channel->SetActive(false); break;
            case Act::RemoveObject: r.Node->RemoveObjectByID(10); break;
            case Act::RemoveNode: r.Channel->Hub()->RemoveNodeByID(3); break;
            case Act::RemoveChannel: r.Controller->RemoveChannel(r.Channel); break;
            case Act::RemoveNodeThenObject:
                // Looked up afresh: the host's own operation may have removed them.
                if (TQoSedraNode* node = r.Channel->Hub()->GetNodeByID(3)) {
                    r.Channel->Hub()->RemoveNodeByID(3);
                    node->RemoveObjectByID(10);
                }
                break;
            case Act::RemoveObjectThenSubObject:
                if (TQoSedraNode* node = r.Channel->Hub()->GetNodeByID(3))
                    if (TQoSedraObject* object = node->GetObjectByID(10)) {
                        node->RemoveObjectByID(10);
                        object->RemoveSubObjectByID(1);
                    }
                break;
        }
        portOpenAfter = r.Sim.PortOpen();
        acted = true;
    });

    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Channel->Active());
    if (kind.HostOp || kind.Then) {
        ASSERT_TRUE(r.WaitLine("hub+ 1"));
        if (kind.Then) kind.Then(r);
    }
    // The host's operation runs on a thread of its own, so that a handler
    // that hangs it fails the row instead of hanging the suite.
    std::atomic<bool> hostDone{false};
    std::thread host;
    if (kind.HostOp)
        host = std::thread([&] {
            kind.HostOp(r);
            hostDone = true;
        });
    const bool returned = r.Sim.WaitFor([&] { return acted.load() && (!kind.HostOp || hostDone.load()); }, kCeilingMs);
    if (!returned) {
        // A hung thread still uses the rig: it is left to the process's end.
        const bool hung = acting || (kind.HostOp && !hostDone);
        if (host.joinable()) host.detach();
        if (hung) (void)rig.release();
        FAIL() << (acting ? "the act did not return" : "the hooked event never came");
    }
    if (host.joinable()) host.join();

    // Every event has come once the channel's thread has ended. The host's
    // own operation may have removed the object or its node: looked up afresh.
    const auto object = [&r]() -> TQoSedraObject* {
        const TQoSedraNode* node = r.Channel->Hub()->GetNodeByID(3);
        return node ? node->GetObjectByID(10) : nullptr;
    };
    switch (act) {
        case Act::SwitchOff: {
            EXPECT_FALSE(portOpenAfter);
            EXPECT_TRUE(PortFree(r));
            ASSERT_TRUE(r.Sim.WaitFor([&] { return TRxTestAccess::CanGo(*r.Channel); }, kCeilingMs));
            EXPECT_FALSE(r.Channel->Active());
            EXPECT_FALSE(r.Channel->Hub()->Connected());
            if (const TQoSedraObject* o = object()) {
                EXPECT_FALSE(o->Connected());
                EXPECT_EQ(o->Status(), kZelkStatusOffline);
                for (std::uint8_t i = 0; i < o->SubObjectCount(); ++i)
                    EXPECT_EQ(o->GetSubObjectByIndex(i)->Status(), kZelkStatusOffline);
            }
            break;
        }
        case Act::RemoveObject:
        case Act::RemoveNode:
        case Act::RemoveNodeThenObject:
        case Act::RemoveObjectThenSubObject:
            r.Channel->SetActive(false);
            EXPECT_EQ(object(), nullptr);
            if (act == Act::RemoveNode || act == Act::RemoveNodeThenObject) {
                EXPECT_EQ(r.Channel->Hub()->GetNodeByID(3), nullptr);
            }
            break;
        case Act::RemoveChannel:
            EXPECT_FALSE(portOpenAfter);
            EXPECT_TRUE(PortFree(r));
            EXPECT_EQ(r.Controller->ChannelCount(), 0);
            // Frees the channel that waited for its own code to return.
            r.Controller.reset();
            break;
    }

    const Lines lines = r.Log.Lines();
    ASSERT_LE(mark.load(), lines.size());
    for (std::size_t i = mark; i < lines.size(); ++i) {
        const bool allowed = act == Act::SwitchOff || act == Act::RemoveChannel
                                 ? IsOfflineReport(lines[i])
                                 : IsOfflineReport(lines[i]) || !IsAboutTheObject(lines[i]);
        EXPECT_TRUE(allowed) << "after the act: " << lines[i];
    }
    // Offline once for each time online, per pair of reports, counting the
    // online reports that went out: a handler may act before the object's
    // link or Zelk connected report. A sub-object's offline report follows
    // its object's Zelk online report.
    ExpectEveryOnlineAnswered(lines);
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<std::size_t, Act>>& info) {
    return std::string(Kinds()[std::get<0>(info.param)].Name) + "_" + ActName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(SedraEveryEvent, SedraHandlerAct,
                         ::testing::Combine(::testing::Range<std::size_t>(0, Kinds().size()),
                                            ::testing::Values(Act::SwitchOff, Act::RemoveObject, Act::RemoveNode,
                                                              Act::RemoveChannel, Act::RemoveNodeThenObject,
                                                              Act::RemoveObjectThenSubObject)),
                         RowName);

}  // namespace

namespace {

// A switch-on made by a handler of a switch-off's offline reports, or of a
// removal's, from the host's thread or from the communication thread (the
// outer act made by the handler of the hub's connection): it does nothing.
// The channel stays off (a removed one is never switched on again, its
// thread ends and its port is free), and every report still comes: each
// object offline once for each time online, the hub's loss once.
enum class Outer { SwitchOff, RemoveChannel };

struct SwitchOnRow {
    const char* Name;
    Outer Act;
    bool OnCommThread;
    // The offline report whose handler switches the channel on.
    std::string Hook;
};

std::vector<SwitchOnRow> SwitchOnRows() {
    std::vector<SwitchOnRow> rows;
    const std::pair<const char*, std::string> hooks[] = {
        {"GroupDisconnected", "grp- 1 3 11"},
        {"ObjectDisconnected", "obj- 1 3 10"},
        {"ZelkObjectDisconnected", "z- 70030A00"},
        {"HubDisconnected", "hub- 1"},
    };
    for (const auto& [name, hook] : hooks)
        for (const Outer act : {Outer::SwitchOff, Outer::RemoveChannel})
            for (const bool comm : {false, true}) rows.push_back({name, act, comm, hook});
    return rows;
}

class SedraSwitchOnInside : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SedraSwitchOnInside, DoesNothingAndEveryReportStillComes) {
    const SwitchOnRow row = SwitchOnRows()[GetParam()];
    auto rig = std::make_unique<Rig>();
    Rig& r = *rig;
    ASSERT_TRUE(r.Sim.Ok());
    ASSERT_NE(r.Node->AddObject(20, 1, u""), nullptr);
    // Both objects online, then the hub heard.
    r.Sim.QueueRecords({SedraGroupRecord(3, 11, 4, 0, 0), SedraGroupRecord(3, 20, 4, 0, 0)});

    const auto outer = [&r, &row] {
        if (row.Act == Outer::SwitchOff) r.Channel->SetActive(false);
        else r.Controller->RemoveChannel(r.Channel);
    };
    std::atomic<bool> outerStarted{false}, switchedOn{false}, activeAfter{false}, outerDone{false};
    r.Log.SetHook([&](const std::string& line) {
        if (row.OnCommThread && line == "hub+ 1" && !outerStarted.exchange(true)) {
            outer();
            outerDone = true;
            return;
        }
        if (line != row.Hook || switchedOn.exchange(true)) return;
        r.Channel->SetActive(true);
        activeAfter = r.Channel->Active();
    });

    // The host reads the channel afterwards through a reference: removed
    // from its own thread, it would otherwise go as soon as its thread ends.
    TRxRef<TQoSedraChannel> kept;
    {
        std::lock_guard hold(RxTreeLock());
        kept = TRxRef(r.Channel);
    }
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.WaitLine("hub+ 1"));
    std::thread host;
    if (!row.OnCommThread)
        host = std::thread([&] {
            outer();
            outerDone = true;
        });
    if (!r.Sim.WaitFor([&] { return outerDone.load(); }, kCeilingMs)) {
        // A hung thread still uses the rig: it is left to the process's end.
        if (host.joinable()) host.detach();
        (void)rig.release();
        FAIL() << "the outer act did not return";
    }
    if (host.joinable()) host.join();

    EXPECT_TRUE(switchedOn.load());
    EXPECT_FALSE(activeAfter.load());
    if (row.Act == Outer::SwitchOff || row.OnCommThread) {
        // Switched off, or removed from its own thread: its thread ends.
        ASSERT_TRUE(r.Sim.WaitFor([&] { return TRxTestAccess::CanGo(*kept); }, kCeilingMs));
        EXPECT_FALSE(kept->Active());
        EXPECT_FALSE(kept->Hub()->Connected());
    }
    EXPECT_FALSE(r.Sim.PortOpen());
    EXPECT_TRUE(PortFree(r));
    if (row.Act == Outer::RemoveChannel) {
        EXPECT_EQ(r.Controller->ChannelCount(), 0);
        r.Controller.reset();
    } else {
        for (const std::uint8_t id : {10, 20}) EXPECT_FALSE(r.Node->GetObjectByID(id)->Connected()) << int(id);
    }

    const Lines lines = r.Log.Lines();
    ExpectEveryOnlineAnswered(lines);
    EXPECT_EQ(Count(lines, "hub- 1"), 1u);
    for (const char* online : {"obj+ 1 3 10", "obj+ 1 3 20", "grp+ 1 3 20"}) EXPECT_EQ(Count(lines, online), 1u);
    EXPECT_EQ(Count(lines, "obj- 1 3 20"), 1u);
    EXPECT_EQ(Count(lines, "grp- 1 3 20"), 1u);
    EXPECT_EQ(CountStarting(lines, "z+ 70031400 "), 1u);
    EXPECT_EQ(Count(lines, "z- 70031400"), 1u);
}

std::string SwitchOnRowName(const ::testing::TestParamInfo<std::size_t>& info) {
    const SwitchOnRow row = SwitchOnRows()[info.param];
    return std::string(row.Name) + (row.Act == Outer::SwitchOff ? "_SwitchOff" : "_RemoveChannel") +
           (row.OnCommThread ? "_FromTheCommThread" : "_FromTheHostThread");
}

INSTANTIATE_TEST_SUITE_P(SedraSwitchOn, SedraSwitchOnInside, ::testing::Range<std::size_t>(0, SwitchOnRows().size()),
                         SwitchOnRowName);

}  // namespace
