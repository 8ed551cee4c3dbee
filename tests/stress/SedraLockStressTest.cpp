// The Sedra channel never waits on its line while it holds the receiver lock,
// which every threaded channel of every controller shares: the item status
// the communication thread asks after a call is answered and while a poll's
// records are applied, and the node commands of the host, run with the lock
// free, in the same order on the line and among the events as before; a
// node command that runs while a handler removes its node or its channel, or
// switches the channel off, or while the host destroys the controller,
// returns without using what is gone; and nothing but the channel's own
// thread reaches a line it was not meant for: a node command, the item
// status a host's poll reply asks, or a poll made off the thread never goes
// to the next activation's line or to a modem in the middle of answering a
// call, whose answer stays the thread's.
//
// An exchange is held open by a pause before its reply far longer than the
// tests' ceiling (the channel's stop ends it), so "the exchange is under way"
// is an event (the hub has the request) and not a moment in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoStream.h"
#include "receivers/QoRxHost.h"
#include "receivers/sedra/QoSedraManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/sedra/SedraTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraGroupRecord;
using qorsim::SedraHubSim;
using qorsim::SedraNodeRecord;
using sedratest::EventLog;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Only ends a test that hangs; nothing here takes this long when it works.
constexpr int kCeilingMs = 30000;
// A pause before an exchange's reply that outlasts the ceiling: only the
// channel's stop ends it.
constexpr unsigned kEndlessMs = 600000;

// The node commands the hub has had, in order.
std::vector<Bytes> Commands(const SedraHubSim& sim) {
    std::vector<Bytes> out;
    for (const auto& p : sim.Packets())
        if (!p.Data.empty() && p.Data[0] == 'K') out.push_back(p.Data);
    return out;
}

std::size_t CommandCount(const SedraHubSim& sim) { return Commands(sim).size(); }

// Waits until done holds, looking again after each of the simulator's
// rounds, at most the ceiling.
bool WaitFor(const SedraHubSim& sim, const std::function<bool()>& done) { return sim.WaitFor(done, kCeilingMs); }

// Channel ID of c on sim: node 3 (short form) with object 10 (groups 10 to
// 13), node 4 without objects, node 5 (long form) with object 20.
TQoSedraChannel* AddChannel(TQoSedraController& c, SedraHubSim& sim, std::uint8_t id) {
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    TQoSedraChannel* ch = c.AddChannel(id, static_cast<std::uint8_t>(com), u"");
    ch->SetPortFactory(sim.PortFactory());
    ch->SetPauses({20, 20, 20});
    ch->Hub()->AddNode(3, 2, u"")->AddObject(10, 4, u"");
    ch->Hub()->AddNode(4, 2, u"");
    ch->Hub()->AddNode(5, kSedraLongFormNodeType, u"")->AddObject(20, 1, u"");
    return ch;
}

struct Rig {
    SedraHubSim Sim;
    EventLog Log;
    TQoSedraController Controller{nullptr};
    TQoSedraChannel* Channel = AddChannel(Controller, Sim, 1);

    Rig() { Log.Attach(Controller); }
    bool WaitCommands(std::size_t n) {
        return WaitFor(Sim, [&] { return CommandCount(Sim) >= n; });
    }
};

// Takes the receiver lock on a thread of its own and runs WhileHeld under
// it. True when that happened within the ceiling; the thread is joined once
// Unblock (a switch-off, which ends any exchange) has run.
bool TakeTheLock(const std::function<void()>& WhileHeld, const std::function<void()>& Unblock) {
    std::promise<void> done;
    std::future<void> taken = done.get_future();
    std::thread taker([&] {
        std::lock_guard guard(RxTreeLock());
        WhileHeld();
        done.set_value();
    });
    const bool took = taken.wait_for(std::chrono::milliseconds(kCeilingMs)) == std::future_status::ready;
    Unblock();
    taker.join();
    return took;
}

struct FreeRow {
    const char* Name;
    // The first poll's records; none: the call's own item status.
    std::vector<qorsim::SedraRecord> Records;
    // The event whose handler makes the next exchange endless (the item
    // status the record asks for); empty: endless from the start.
    std::string Hook;
    // Node commands the hub has when the endless one is under way.
    std::size_t Asked;
    // An event that comes only after that exchange (under the lock).
    std::string After;
};

const std::vector<FreeRow>& FreeRows() {
    static const std::vector<FreeRow> rows = {
        {"AfterTheCallIsAnswered", {}, "", 1, ""},
        {"ForAPollRecordThatAsksItsNode",
         {SedraGroupRecord(3, 10, 5, 3, 0x02), SedraGroupRecord(3, 11, 2, 0, 0x80)},
         "msg 1 3 10 c=18",
         3,
         "msg 1 3 11 c=20"},
        {"ForANodeRecordThatAsksEveryNode",
         {SedraNodeRecord(3, 0, 0, 6, 3), SedraGroupRecord(3, 11, 2, 0, 0x80)},
         "msg 1 0 0 c=2",
         3,
         "msg 1 3 11 c=20"},
    };
    return rows;
}

class SedraItemStatus : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SedraItemStatus, IsAskedWithTheReceiverLockFree) {
    const FreeRow& row = FreeRows()[GetParam()];
    Rig r;
    ASSERT_TRUE(r.Sim.Ok());
    if (row.Hook.empty()) {
        r.Channel->SetPauses({kEndlessMs, 20, 20});
    } else {
        r.Sim.QueueRecords(row.Records);
        r.Log.SetHook([&](const std::string& line) {
            if (line.rfind(row.Hook, 0) == 0) r.Channel->SetPauses({kEndlessMs, 20, 20});
        });
    }
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Channel->Active());
    ASSERT_TRUE(r.WaitCommands(row.Asked));

    // The comm thread waits for the hub's reply: another thread has the lock
    // meanwhile, and while it holds it the channel raises nothing and asks
    // nothing more.
    std::size_t askedWhileHeld = 0;
    bool afterWhileHeld = false;
    const bool took = TakeTheLock(
        [&] {
            askedWhileHeld = CommandCount(r.Sim);
            afterWhileHeld = !row.After.empty() && r.Log.Has(row.After);
        },
        [&] { r.Channel->SetActive(false); });
    EXPECT_TRUE(took) << "the receiver lock stayed taken while the item status was asked";
    EXPECT_EQ(askedWhileHeld, row.Asked);
    EXPECT_FALSE(afterWhileHeld);
    EXPECT_FALSE(r.Channel->Active());
}

INSTANTIATE_TEST_SUITE_P(Sedra, SedraItemStatus, ::testing::Range<std::size_t>(0, FreeRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(FreeRows()[info.param].Name);
                         });

// The item status goes out as it always did: after the answer for the nodes
// with objects in list order, each in its node's form; in a poll between the
// record that asks for it and the next one, every node of the hub for a node
// record. Each event is checked against the commands the hub had when it
// came.
TEST(SedraItemStatus, GoesOutInTheOrderOfTheRecords) {
    Rig r;
    ASSERT_TRUE(r.Sim.Ok());
    r.Sim.QueueRecords(
        {SedraGroupRecord(3, 10, 5, 3, 0x02), SedraNodeRecord(3, 0, 0, 6, 3), SedraGroupRecord(3, 11, 2, 0, 0x80)});
    std::vector<std::pair<std::string, std::size_t>> seen;
    r.Log.SetHook([&](const std::string& line) {
        for (const char* head : {"msg 1 3 10 c=18", "msg 1 0 0 c=2", "msg 1 3 11 c=20"})
            if (line.rfind(head, 0) == 0) seen.emplace_back(head, CommandCount(r.Sim));
    });
    r.Channel->SetActive(true);
    ASSERT_TRUE(WaitFor(r.Sim, [&] { return r.Log.Has("hub+ 1"); }));
    r.Channel->SetActive(false);

    using Seen = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(seen, (Seen{{"msg 1 3 10 c=18", 2}, {"msg 1 0 0 c=2", 3}, {"msg 1 3 11 c=20", 6}}));
    // Short form: 'K', number and command, node, 0; long form: 'K', number,
    // command, node, 0. The numbers run from 1.
    const std::vector<Bytes> expected = {{'K', 0x1C, 3, 0}, {'K', 0x20, 12, 5, 0}, {'K', 0x3C, 3, 0},
                                         {'K', 0x4C, 3, 0}, {'K', 0x5C, 4, 0},     {'K', 0x60, 12, 5, 0}};
    EXPECT_EQ(Commands(r.Sim), expected);
    // The first poll after the answer's two commands, the next after the
    // record's four.
    const auto packets = r.Sim.Packets();
    ASSERT_GE(packets.size(), 7u);
    EXPECT_EQ(packets[2].Data, (Bytes{'Z', 0xFF, 0x55}));
    for (const auto& p : packets) {
        EXPECT_TRUE(p.SumOk);
        EXPECT_TRUE(p.NumberOk);
    }
}

// ---- node commands and polls of the host ------------------------------------

enum class Act {
    RemoveNode,
    RemoveChannel,
    LoadController,
    SwitchOff,
    SwitchOffByTheHost,
    DestroyControllerByTheHost,
    DestroyControllerByTheHostHoldingTheLock,
    // By a handler of a channel of another controller (under the lock).
    DestroyControllerByAHandlerOfAnother
};
// When the act comes: while the command's exchange is under way, or while
// the command waits for the receiver lock that the acting handler holds.
enum class When { InItsExchange, WaitingForTheLock };
// The calls that let the receiver lock go during their work: the host's node
// commands, and a poll reply whose record asks its node's item status, given
// by the host, or polled from the hub off the channel's thread (the
// channel's own poll, reached as its code reaches it).
enum class Command { CheckNode, ClearNodeObjects, GetFWVer, ApplyPollReply, PollHub };

struct NodeRow {
    When Moment;
    Act What;
};

const char* ActName(Act a) {
    switch (a) {
        case Act::RemoveNode: return "RemoveNodeByAHandler";
        case Act::RemoveChannel: return "RemoveChannelByAHandler";
        case Act::LoadController: return "LoadControllerByAHandler";
        case Act::SwitchOff: return "SwitchOffByAHandler";
        case Act::SwitchOffByTheHost: return "SwitchOffByTheHost";
        case Act::DestroyControllerByTheHost: return "DestroyControllerByTheHost";
        case Act::DestroyControllerByTheHostHoldingTheLock: return "DestroyControllerByTheHostHoldingTheLock";
        case Act::DestroyControllerByAHandlerOfAnother: return "DestroyControllerByAHandlerOfAnother";
    }
    return "";
}

const char* CommandName(Command c) {
    switch (c) {
        case Command::CheckNode: return "CheckNode";
        case Command::ClearNodeObjects: return "ClearNodeObjects";
        case Command::GetFWVer: return "GetFWVer";
        case Command::ApplyPollReply: return "ApplyPollReply";
        case Command::PollHub: return "PollHub";
    }
    return "";
}

// Makes command c through the references, on the calling thread; a poll
// reply (given, or polled from the hub) carries the record asking. The
// command's outcome: whether it was accepted (not 10 for a byte-valued one),
// whether the poll's exchange succeeded; false for a poll reply given.
bool MakeCommand(Command c, const TRxRef<TQoSedraNode>& node, const TRxRef<TQoSedraHub>& hub,
                 const TRxRef<TQoSedraChannel>& channel, const qorsim::SedraRecord& asking) {
    switch (c) {
        case Command::CheckNode: return node->CheckNode();
        case Command::ClearNodeObjects: return node->ClearNodeObjects() != kSedraCommandFailed;
        case Command::GetFWVer: {
            std::uint8_t version = 0;
            double date = 0;
            return hub->GetFWVer(version, date);
        }
        case Command::ApplyPollReply: {
            Bytes reply{'D'};
            reply.insert(reply.end(), asking.begin(), asking.end());
            TRxTestAccess::ApplyPollReply(*channel, reply.data(), reply.size());
            return false;
        }
        case Command::PollHub: return TRxTestAccess::PollHub(*channel);
    }
    return false;
}

using NodeCase = std::tuple<NodeRow, Command>;

// Every act at both moments for the node commands; the controller's ends
// during the item status exchange of the polls.
std::vector<NodeCase> NodeCases() {
    const Act ends[] = {Act::DestroyControllerByTheHost, Act::DestroyControllerByTheHostHoldingTheLock,
                        Act::DestroyControllerByAHandlerOfAnother};
    std::vector<NodeCase> cases;
    for (Command c : {Command::CheckNode, Command::ClearNodeObjects, Command::GetFWVer}) {
        for (Act a : {Act::RemoveNode, Act::RemoveChannel, Act::LoadController, Act::SwitchOff, Act::SwitchOffByTheHost})
            cases.push_back({{When::InItsExchange, a}, c});
        for (Act a : ends) cases.push_back({{When::InItsExchange, a}, c});
        for (Act a : {Act::RemoveNode, Act::RemoveChannel, Act::LoadController, Act::SwitchOff})
            cases.push_back({{When::WaitingForTheLock, a}, c});
    }
    for (Command c : {Command::ApplyPollReply, Command::PollHub})
        for (Act a : ends) cases.push_back({{When::InItsExchange, a}, c});
    return cases;
}

class SedraNodeCommand : public ::testing::TestWithParam<NodeCase> {};

// Channel 1 makes the host's node command on a thread that does not hold the
// receiver lock, through references to its node and hub taken under the
// lock. A handler of channel 2 (on its communication thread, under the lock)
// removes channel 1's node or channel 1 itself, loads the controller or
// switches channel 1 off: either once the command's exchange is under way
// (the hub never answers it in time), or while the command waits for the
// lock that handler holds. Or the host, from another thread, switches the
// channel off or destroys the controller (holding the receiver lock or not)
// during the exchange, or a handler of a channel of another controller
// destroys it. The command returns and fails (the switch-off that ends it
// comes last after a node's removal), one that waited for the lock sends
// nothing, and nothing of what went is used: what was removed is freed once
// the command and its references have let go of it.
//
// The polls are made the same way, through a reference to channel 1: a poll
// reply given to the channel, or the channel's own poll of the hub, whose
// record asks its node's item status; the controller's end comes while that
// exchange is under way, and returns.
TEST_P(SedraNodeCommand, ReturnsWhateverGoesMeanwhile) {
    const NodeRow row = std::get<0>(GetParam());
    const Act act = row.What;
    const Command command = std::get<1>(GetParam());
    const bool waiting = row.Moment == When::WaitingForTheLock;
    const bool poll = command == Command::ApplyPollReply || command == Command::PollHub;
    RegisterQoClasses();
    SedraHubSim sims[2];
    ASSERT_TRUE(sims[0].Ok() && sims[1].Ok());
    SedraHubSim& sim = sims[0];
    EventLog log;
    auto controller = std::make_unique<TQoSedraController>(nullptr);
    auto another = std::make_unique<TQoSedraController>(nullptr);
    log.Attach(*controller);
    log.Attach(*another);
    TQoSedraChannel* first = AddChannel(*controller, sims[0], 1);
    TQoSedraChannel* second =
        AddChannel(act == Act::DestroyControllerByAHandlerOfAnother ? *another : *controller, sims[1], 2);
    TQoMemoryStream saved;
    controller->SaveChildItemsToStream(saved);
    const std::vector<std::uint8_t> tree = saved.Bytes();
    TRxRef<TQoSedraNode> node;
    TRxRef<TQoSedraHub> hub;
    TRxRef<TQoSedraChannel> channel;
    {
        std::lock_guard hold(RxTreeLock());
        node = TRxRef(first->Hub()->GetNodeByID(3));
        hub = TRxRef(first->Hub());
        channel = TRxRef(first);
    }

    std::atomic<bool> armed{false}, acted{false};
    std::atomic<std::thread::id> hostThread{};  // set before the handler is armed
    std::promise<void> handlerHolds;
    std::future<void> handlerHeld = handlerHolds.get_future();
    bool hostWaited = false;
    std::size_t keptAfterTheEnd = 0;
    const auto actOnFirst = [&] {
        switch (act) {
            case Act::RemoveNode: first->Hub()->RemoveNodeByID(3); break;
            case Act::RemoveChannel: controller->RemoveChannel(first); break;
            case Act::LoadController: {
                TQoMemoryStream in(tree);
                try {
                    controller->LoadChildItemsFromStream(in);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "the load failed: " << e.what();
                }
                break;
            }
            case Act::SwitchOff:
            case Act::SwitchOffByTheHost: first->SetActive(false); break;
            case Act::DestroyControllerByTheHost:
            case Act::DestroyControllerByAHandlerOfAnother:
                controller.reset();
                keptAfterTheEnd = TRxTestAccess::KeptCount(RxTreeLock());
                break;
            case Act::DestroyControllerByTheHostHoldingTheLock: {
                std::lock_guard hold(RxTreeLock());
                controller.reset();
                keptAfterTheEnd = TRxTestAccess::KeptCount(RxTreeLock());
                break;
            }
        }
        acted = true;
    };
    const bool destroyed = act == Act::DestroyControllerByTheHost ||
                           act == Act::DestroyControllerByTheHostHoldingTheLock ||
                           act == Act::DestroyControllerByAHandlerOfAnother;
    const bool byTheHost = act == Act::SwitchOffByTheHost || act == Act::DestroyControllerByTheHost ||
                           act == Act::DestroyControllerByTheHostHoldingTheLock;
    // The record of the host's poll: its event, then its node's item status.
    const qorsim::SedraRecord asking = SedraGroupRecord(3, 10, 5, 3, 0x02);
    log.SetHook([&](const std::string& line) {
        // Within channel 1's first poll, after its exchange: from then on its
        // thread rests between polls for good, and the next exchange on its
        // line waits for ever for its reply (for a poll of the host, the one
        // after the poll: the item status its record asks).
        if (line == "grp+ 1 3 12") first->SetPauses({poll ? 20u : kEndlessMs, kEndlessMs, 20});
        if (poll && line.rfind("msg 1 3 10 c=18", 0) == 0) first->SetPauses({kEndlessMs, kEndlessMs, 20});
        if (line == "grp+ 2 3 11" && armed.exchange(false)) {
            if (waiting) {
                // The turn is held until the command's thread waits for it.
                handlerHolds.set_value();
                hostWaited = TRxTestAccess::WaitForWaiter(RxTreeLock(), kCeilingMs, hostThread.load());
            }
            actOnFirst();
        }
    });
    sim.QueueRecords({SedraGroupRecord(3, 12, 4, 0, 0)});

    first->SetActive(true);
    second->SetActive(true);
    ASSERT_TRUE(WaitFor(sim, [&] { return log.Has("hub+ 1") && log.Has("hub+ 2"); }));
    if (command == Command::PollHub) sim.QueueRecords({asking});

    const std::size_t asked = CommandCount(sim);
    std::atomic<bool> returned{false};
    bool ok = true;
    std::thread host([&, node = std::move(node), hub = std::move(hub), channel = std::move(channel)]() mutable {
        if (waiting && handlerHeld.wait_for(std::chrono::milliseconds(kCeilingMs)) != std::future_status::ready) return;
        ok = MakeCommand(command, node, hub, channel, asking);
        // What the command kept goes with its references, here.
        node.Reset();
        hub.Reset();
        channel.Reset();
        returned = true;
    });
    hostThread = host.get_id();
    bool underWay = true;
    std::thread other;
    if (waiting) {
        armed = true;
        sims[1].QueueRecords({SedraGroupRecord(3, 11, 4, 0, 0)});
    } else {
        underWay = WaitFor(sim, [&] { return CommandCount(sim) > asked; });
        if (byTheHost) {
            other = std::thread(actOnFirst);
        } else {
            armed = true;
            sims[1].QueueRecords({SedraGroupRecord(3, 11, 4, 0, 0)});
        }
    }
    const bool didAct = WaitFor(sims[1], [&] { return acted.load(); });
    // After a removal of the node alone it still waits for its reply (the
    // hub's command does not concern the node).
    if (act == Act::RemoveNode) first->SetActive(false);
    if (!WaitFor(sim, [&] { return returned.load(); })) {
        // A hung thread still uses the rig: it is left to the process's end.
        host.detach();
        if (other.joinable()) other.detach();
        (void)controller.release();
        (void)another.release();
        FAIL() << "the call did not return";
    }
    host.join();
    if (other.joinable()) other.join();

    EXPECT_TRUE(underWay);
    EXPECT_TRUE(didAct);
    if (!poll) {
        EXPECT_FALSE(ok);
    }
    if (waiting) {
        EXPECT_TRUE(hostWaited) << "the handler acted before the command waited for the lock";
        if (act != Act::RemoveNode || command != Command::GetFWVer) {
            EXPECT_EQ(CommandCount(sim), asked) << "a command that waited sent its packet all the same";
        }
    }
    if (destroyed) {
        // The end waited for the command's exchange (only the command's
        // references may have kept the channel beyond it), and they are gone.
        EXPECT_LE(keptAfterTheEnd, 1u);
        EXPECT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
        return;
    }
    if (act == Act::RemoveChannel || act == Act::LoadController) {
        EXPECT_EQ(controller->ChannelCount(), act == Act::RemoveChannel ? 1 : 2);
        // Freed once the command, its references and the handler's hold have
        // let it go.
        EXPECT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    } else {
        EXPECT_FALSE(first->Active());
    }
    if (act == Act::RemoveNode) {
        EXPECT_EQ(first->Hub()->GetNodeByID(3), nullptr);
        EXPECT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    }
    controller.reset();
}

INSTANTIATE_TEST_SUITE_P(Sedra, SedraNodeCommand, ::testing::ValuesIn(NodeCases()),
                         [](const ::testing::TestParamInfo<NodeCase>& info) {
                             const NodeRow row = std::get<0>(info.param);
                             return std::string(row.Moment == When::WaitingForTheLock ? "Waiting_" : "InExchange_") +
                                    ActName(row.What) + "_" + CommandName(std::get<1>(info.param));
                         });

// ---- a switch-off that waits for the lock while a holder switches on --------

// What the line does while the switch-off comes: the hub never comes on
// the line after "ATA" (the thread waits for it, which has no time limit);
// or the hub calls and the thread answers, but the modem leaves the echo
// command unanswered (the thread's read ends at the line's time-out, and
// the thread then rests before it answers again). Every pause outlasts the
// ceiling: only the stop of the session the switch-off ends can end the
// thread's wait, and a switch-off that holds the lock for the line's
// time-out holds it for good.
enum class Line { HubSilent, HubCalling };
// What a holder of the lock does once the host's switch-off waits for it:
// switches the channel (off until then) on, or switches it (on until then)
// off and on again.
enum class Holder { SwitchesOn, SwitchesOffAndOn };

struct SwitchOffRow {
    Line Hub;
    Holder Does;
};

const SwitchOffRow kSwitchOffRows[] = {{Line::HubSilent, Holder::SwitchesOn},
                                       {Line::HubSilent, Holder::SwitchesOffAndOn},
                                       {Line::HubCalling, Holder::SwitchesOn},
                                       {Line::HubCalling, Holder::SwitchesOffAndOn}};

// Rounds of each row: the new session's thread and the host's switch-off
// take the lock after the holder in either order.
constexpr int kSwitchOffRounds = 6;

class SedraSwitchOffWaiting : public ::testing::TestWithParam<SwitchOffRow> {};

// The host switches channel 1 off through a reference, on a thread of its
// own, while a holder of the receiver lock makes a new session before the
// switch-off has the lock. The switch-off ends the session it finds once it
// holds the lock: it returns (a stop lost to a stale look, or cleared by the
// new session's opening, leaves it joining a thread that waits for good,
// with the lock held), and the channel is off.
TEST_P(SedraSwitchOffWaiting, EndsTheSessionItFindsOnceItHasTheLock) {
    const SwitchOffRow row = GetParam();
    auto r = std::make_unique<Rig>();
    ASSERT_TRUE(r->Sim.Ok());
    if (row.Hub == Line::HubSilent) r->Sim.SetAnswer(SedraHubSim::Answer::Silent);
    else r->Sim.SetSilentCommand("ATE0");
    r->Channel->SetPauses({kEndlessMs, kEndlessMs, kEndlessMs});
    TRxRef<TQoSedraChannel> channel;
    {
        std::lock_guard hold(RxTreeLock());
        channel = TRxRef(r->Channel);
    }
    // The waits the thread has come to: the hub's call after "ATA", or the
    // echo command's answer.
    const char* last = row.Hub == Line::HubSilent ? "ATA" : "ATE0";
    const auto waits = [&] {
        const auto commands = r->Sim.Commands();
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), last));
    };
    for (int round = 0; round < kSwitchOffRounds && !HasFailure(); ++round) {
        if (row.Does == Holder::SwitchesOffAndOn) {
            const std::size_t before = waits();
            r->Channel->SetActive(true);
            ASSERT_TRUE(r->Channel->Active());
            ASSERT_TRUE(WaitFor(r->Sim, [&] { return waits() > before; }));
        }
        std::atomic<bool> returned{false};
        bool waited = false;
        std::thread host;
        {
            std::lock_guard hold(RxTreeLock());
            host = std::thread([&] {
                channel->SetActive(false);
                returned = true;
            });
            waited = TRxTestAccess::WaitForWaiter(RxTreeLock(), kCeilingMs, host.get_id());
            if (row.Does == Holder::SwitchesOffAndOn) r->Channel->SetActive(false);
            r->Channel->SetActive(true);
        }
        if (!WaitFor(r->Sim, [&] { return returned.load(); })) {
            // The switch-off holds the lock for good: the rig is left as it is.
            host.detach();
            (void)r.release();
            FAIL() << "round " << round << ": the switch-off did not return";
        }
        host.join();
        EXPECT_TRUE(waited) << "round " << round << ": the switch-off had the lock before the holder";
        EXPECT_FALSE(r->Channel->Active()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Sedra, SedraSwitchOffWaiting, ::testing::ValuesIn(kSwitchOffRows),
                         [](const ::testing::TestParamInfo<SwitchOffRow>& info) {
                             return std::string(info.param.Hub == Line::HubSilent ? "HubSilent_" : "HubCalling_") +
                                    (info.param.Does == Holder::SwitchesOn ? "SwitchedOn" : "SwitchedOffAndOn");
                         });

// The command numbers of the node commands the hub has had (either form).
std::vector<std::uint8_t> CommandBytes(const SedraHubSim& sim) {
    std::vector<std::uint8_t> out;
    for (const Bytes& c : Commands(sim)) out.push_back(c.size() == 5 ? c[2] : static_cast<std::uint8_t>(c[1] & 0x0F));
    return out;
}

// A node command begun in one activation of its channel is not made in the
// next: taken under the lock, then the channel is switched off and on again
// (the hub calls again) before the exchange; the command fails and the hub
// never has it.
TEST(SedraLineCall, BegunBeforeASwitchOffAndOnIsNotMadeOnTheNextActivationsLine) {
    Rig r;
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Sim.WaitFor([&] { return r.Log.Has("hub+ 1"); }, kCeilingMs));
    const std::unique_ptr<TSedraLineCall> call = TRxTestAccess::NewLineCall();
    {
        std::lock_guard hold(RxTreeLock());
        TRxTestAccess::BeginLineCall(*call, r.Channel, kSedraCmdCheckNode, 4, 0, false);
    }
    r.Channel->SetActive(false);
    r.Log.Clear();
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Sim.WaitFor([&] { return r.Log.Has("hub+ 1"); }, kCeilingMs));
    const std::uint8_t number = r.Channel->CmdNum();
    TSedraBytes reply;
    EXPECT_FALSE(TRxTestAccess::MakeLineCall(*call, reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(r.Channel->CmdNum(), number);
    r.Channel->SetActive(false);
    for (std::uint8_t command : CommandBytes(r.Sim)) EXPECT_NE(command, kSedraCmdCheckNode);
}

// ---- the line answers to its thread ------------------------------------------

// Where the channel's thread stands in the modem dialogue of a call when a
// call of another thread reaches for the line: "ATA" sent and the hub not on
// the line yet (the thread waits for it); or "ATA" sent, the thread held
// there (a seam, before its wait) and the modem's answer already come.
enum class Dialogue { HubSilent, AnswerCome };
// The calls that reach for the line: the host's node commands and poll
// reply (whose record asks its node's item status), and the channel's own
// poll made off its thread.
struct DialogueRow {
    Dialogue At;
    Command Call;
};

const DialogueRow kDialogueRows[] = {
    {Dialogue::HubSilent, Command::CheckNode},       {Dialogue::HubSilent, Command::GetFWVer},
    {Dialogue::HubSilent, Command::ApplyPollReply},  {Dialogue::HubSilent, Command::PollHub},
    {Dialogue::AnswerCome, Command::CheckNode},      {Dialogue::AnswerCome, Command::GetFWVer},
    {Dialogue::AnswerCome, Command::ApplyPollReply}, {Dialogue::AnswerCome, Command::PollHub},
};

class SedraDialogue : public ::testing::TestWithParam<DialogueRow> {};

// A call made on a thread of its own through references, while channel 1's
// thread is in the modem dialogue of a call, fails at once and sends
// nothing: no byte reaches the modem, the packet and command numbers stay,
// and nothing of the modem's answer is purged or read. The thread then
// connects to the call that came. An exchange that reaches the line all the
// same waits for its reply longer than the ceiling, so a call that takes the
// line shows as a hang, not as a measured time.
TEST_P(SedraDialogue, ACallOfAnotherThreadLeavesTheDialogueAlone) {
    const DialogueRow row = GetParam();
    Rig r;
    ASSERT_TRUE(r.Sim.Ok());
    r.Sim.SetAnswer(SedraHubSim::Answer::Silent);
    // The thread, held after "ATA" until the call has returned.
    std::promise<void> atAnswer, letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::atomic<bool> held{false};
    if (row.At == Dialogue::AnswerCome)
        TRxTestAccess::SetAnswerSeam(*r.Channel, [&, released] {
            if (held.exchange(true)) return;
            atAnswer.set_value();
            (void)released.wait_for(std::chrono::milliseconds(kCeilingMs));
        });
    TRxRef<TQoSedraChannel> channel;
    TRxRef<TQoSedraNode> node;
    TRxRef<TQoSedraHub> hub;
    {
        std::lock_guard hold(RxTreeLock());
        channel = TRxRef(r.Channel);
        node = TRxRef(r.Channel->Hub()->GetNodeByID(3));
        hub = TRxRef(r.Channel->Hub());
    }
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Channel->Active());
    if (row.At == Dialogue::AnswerCome) {
        ASSERT_EQ(atAnswer.get_future().wait_for(std::chrono::milliseconds(kCeilingMs)), std::future_status::ready);
        r.Sim.CallIn();
    } else {
        ASSERT_TRUE(r.Sim.WaitFor(
            [&] { return !r.Sim.Commands().empty() && r.Sim.Commands().back() == "ATA"; }, kCeilingMs));
    }
    ASSERT_TRUE(r.Sim.WaitQuiet(kCeilingMs));
    const std::size_t heard = r.Sim.BytesIn();
    const std::uint8_t command = r.Channel->CmdNum();
    const std::uint8_t packet = r.Channel->PackNum();
    r.Channel->SetPauses({kEndlessMs, 20, 20});

    std::atomic<bool> returned{false};
    bool ok = false;
    std::thread caller([&] {
        ok = MakeCommand(row.Call, node, hub, channel, SedraGroupRecord(3, 10, 5, 3, 0x02));
        returned = true;
    });
    const bool callReturned = r.Sim.WaitFor([&] { return returned.load(); }, kCeilingMs);
    ASSERT_TRUE(r.Sim.WaitQuiet(kCeilingMs));
    const std::size_t sent = r.Sim.BytesIn() - heard;
    const std::uint8_t commandAfter = r.Channel->CmdNum();
    const std::uint8_t packetAfter = r.Channel->PackNum();

    // The hub comes on the line (or has come, and the thread goes on).
    r.Channel->SetPauses({20, 20, 20});
    if (row.At == Dialogue::HubSilent) r.Sim.CallIn();
    else letGo.set_value();
    const bool connected = r.Sim.WaitFor([&] { return r.Log.Has("hub+ 1"); }, kCeilingMs);
    // Ends an exchange that took the line and a thread that waits for good.
    r.Channel->SetActive(false);
    caller.join();
    TRxTestAccess::SetAnswerSeam(*r.Channel, nullptr);

    EXPECT_TRUE(callReturned) << "the call took the line and waited for its reply";
    if (row.Call != Command::ApplyPollReply) {
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(sent, 0u) << "bytes of the call reached the modem";
    EXPECT_EQ(commandAfter, command);
    EXPECT_EQ(packetAfter, packet);
    EXPECT_TRUE(connected) << "the thread did not connect to the call that came";
    EXPECT_EQ(r.Sim.Calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sedra, SedraDialogue, ::testing::ValuesIn(kDialogueRows),
                         [](const ::testing::TestParamInfo<DialogueRow>& info) {
                             return std::string(info.param.At == Dialogue::HubSilent ? "HubSilent_" : "AnswerCome_") +
                                    CommandName(info.param.Call);
                         });

// The item status a host's poll reply asks goes out only in the session the
// reply began in. The host holds the receiver lock (so the exchanges run
// under it and the new session's thread waits for it) and gives a node
// record that asks every node; during the first node's exchange, on the
// host's thread, the channel is switched off and on. The other nodes are
// not asked on the next activation's line.
TEST(SedraLineCall, AHostsPollReplyAsksNothingOnTheNextActivationsLine) {
    Rig r;
    ASSERT_TRUE(r.Sim.Ok());
    std::atomic<std::thread::id> comm{};
    r.Log.SetHook([&](const std::string& line) {
        if (line == "hub+ 1") comm = std::this_thread::get_id();
    });
    r.Channel->SetActive(true);
    ASSERT_TRUE(r.Sim.WaitFor([&] { return r.Log.Has("hub+ 1"); }, kCeilingMs));
    const std::uint32_t first = TRxTestAccess::Session(*r.Channel);

    // Node commands that reached the seam, with the session they went out in.
    std::vector<std::pair<Bytes, std::uint32_t>> asked;
    {
        std::lock_guard hold(RxTreeLock());
        // The thread stands at the lock with its poll's records, off the line.
        ASSERT_TRUE(TRxTestAccess::WaitForWaiter(RxTreeLock(), kCeilingMs, comm.load()));
        TRxTestAccess::SetExchangeSeam(*r.Channel, [&](std::uint8_t& len, std::uint8_t* buf, std::uint8_t bufSize) {
            if (len == 0 || buf[0] != 'K') return false;
            asked.emplace_back(Bytes(buf, buf + len), TRxTestAccess::Session(*r.Channel));
            if (asked.size() == 1) {
                r.Channel->SetActive(false);
                r.Channel->SetActive(true);
            }
            const std::uint8_t cmd = len == 5 ? buf[2] : static_cast<std::uint8_t>(buf[1] & 0x0F);
            const Bytes reply{'O', static_cast<std::uint8_t>((buf[1] & 0xF0) | (cmd & 0x0F)), 0, 0};
            if (reply.size() > bufSize) return false;
            std::copy(reply.begin(), reply.end(), buf);
            len = static_cast<std::uint8_t>(reply.size());
            return true;
        });
        const qorsim::SedraRecord everyNode = SedraNodeRecord(3, 0, 0, 6, 3);
        Bytes reply{'D'};
        reply.insert(reply.end(), everyNode.begin(), everyNode.end());
        TRxTestAccess::ApplyPollReply(*r.Channel, reply.data(), reply.size());
        TRxTestAccess::SetExchangeSeam(*r.Channel, nullptr);
    }
    EXPECT_TRUE(r.Channel->Active());
    EXPECT_NE(TRxTestAccess::Session(*r.Channel), first);
    ASSERT_EQ(asked.size(), 1u) << "node commands of the old session went out on the new line";
    EXPECT_EQ(asked[0].first, (Bytes{'K', static_cast<std::uint8_t>((asked[0].first[1] & 0xF0) | 12), 3, 0}));
    EXPECT_EQ(asked[0].second, first);
    // The new session goes on as usual.
    r.Log.Clear();
    EXPECT_TRUE(r.Sim.WaitFor([&] { return r.Log.Has("hub+ 1"); }, kCeilingMs));
    r.Channel->SetActive(false);
}

}  // namespace
