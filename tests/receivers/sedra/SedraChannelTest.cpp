// A Sedra channel end to end: the real channel and its communication thread
// on a pseudo-terminal, against the modem and hub simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receivers/sedra/QoSedraManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/receivers/sedra/SedraTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraGroupRecord;
using qorsim::SedraHubSim;
using sedratest::EventLog;

namespace {

using Lines = std::vector<std::string>;

struct ChannelRig {
    SedraHubSim Sim;
    // Declared before the controller, so it outlives it: the channel's thread
    // reports the hub lost while the controller closes it.
    EventLog Log;
    TQoSedraController Controller{nullptr};
    TQoSedraChannel* Channel = nullptr;
    TQoSedraNode* Node = nullptr;
    TQoSedraObject* Object = nullptr;

    explicit ChannelRig(std::uint8_t id = 1) {
        Log.Attach(Controller);
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, Sim.SlavePath());
        Channel = Controller.AddChannel(id, static_cast<std::uint8_t>(com), u"");
        Channel->SetPortFactory(Sim.PortFactory());
        Channel->SetPauses({20, 20, 20});
        Node = Channel->Hub()->AddNode(3, 2, u"");
        Object = Node->AddObject(10, 4, u"");
    }
    bool WaitLine(const std::string& line, int ms = 15000) {
        return Sim.WaitFor([&] { return Log.Has(line); }, ms);
    }
    // Lines from the first one equal to from.
    Lines From(const std::string& from) const {
        Lines all = Log.Lines(), out;
        bool on = false;
        for (const auto& l : all) {
            on = on || l == from;
            if (on) out.push_back(l);
        }
        return out;
    }
    void ExpectCleanPackets() const {
        for (const auto& p : Sim.Packets()) {
            EXPECT_TRUE(p.SumOk);
            EXPECT_TRUE(p.NumberOk);
        }
    }
};

bool IsItemStatus(const std::vector<std::uint8_t>& d, std::uint8_t node) {
    return d.size() == 4 && d[0] == 'K' && (d[1] & 0x0F) == 12 && d[2] == node;
}

}  // namespace

TEST(SedraChannel, AnsweredCallPollsTheHubAndAppliesItsRecords) {
    ChannelRig rig;
    ASSERT_TRUE(rig.Sim.Ok());
    rig.Sim.QueueRecords({SedraGroupRecord(3, 11, 2, 0, 0x80)});
    rig.Channel->SetActive(true);
    ASSERT_TRUE(rig.Channel->Active());
    ASSERT_TRUE(rig.WaitLine("hub+ 1"));
    EXPECT_TRUE(rig.Channel->Hub()->Connected());
    EXPECT_EQ(rig.Log.Lines(), (Lines{"grp+ 1 3 11", "obj+ 1 3 10", "z+ 70030A00 s=3 g=0", "msg 1 3 11 c=20 a1=1 a2=0",
                                      "zmsg 70030A00 c=19 a1=9 a2=0 s=5", "hub+ 1"}));
    const auto senders = rig.Log.Senders();
    for (std::size_t i = 0; i + 1 < senders.size(); ++i) EXPECT_EQ(senders[i], rig.Channel);
    EXPECT_NE(senders.back(), rig.Channel);  // the communication thread
    EXPECT_NE(senders.back(), nullptr);
    // To the host the thread is a sender and nothing more: no cast makes a
    // thread of it that a host could stop or join.
    EXPECT_NE(dynamic_cast<TSedraCommThread*>(senders.back()), nullptr);
    EXPECT_EQ(dynamic_cast<TRxCommThread*>(senders.back()), nullptr);
    EXPECT_EQ(dynamic_cast<qor::platform::Thread*>(senders.back()), nullptr);

    // The call: item status of the node with objects, then polls.
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.Polls() >= 3; }));
    const auto packets = rig.Sim.Packets();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_TRUE(IsItemStatus(packets[0].Data, 3));
    EXPECT_EQ(packets[1].Data, (std::vector<std::uint8_t>{'Z', 0xFF, 0x55}));
    EXPECT_EQ(packets[0].Number, 0);

    // A node command from the host goes between the polls with its own number.
    double date = 0;
    std::uint8_t ver = 0;
    rig.Sim.SetFirmware(0x3C, 5);
    ASSERT_TRUE(rig.Channel->Hub()->GetFWVer(ver, date));
    EXPECT_EQ(ver, 3);
    EXPECT_EQ(date, 9467.0);  // 1925-12-01
    EXPECT_EQ(rig.Node->ClearNodeObjects(), 0);
    rig.Sim.SetCommandResult(2, 7);
    EXPECT_EQ(rig.Node->SetNodeType(1), 7);
    EXPECT_FALSE(rig.Node->CheckNode());

    // The switch-off ends whatever the thread waits for (how promptly, with
    // waits that only the stop can end, DeactivationEndsEveryWaitAtOnce
    // shows); here only a hang would be a fault.
    rxhost::RunOnHostThread([&] { rig.Channel->SetActive(false); });
    EXPECT_FALSE(rig.Channel->Active());
    EXPECT_EQ(rig.From("grp- 1 3 11"), (Lines{"grp- 1 3 11", "obj- 1 3 10", "z- 70030A00", "hub- 1"}));
    // The switch-off reports the hub lost in the thread's name, as the
    // thread itself does.
    const auto all = rig.Log.Senders();
    for (std::size_t i = all.size() - 4; i < all.size(); ++i) EXPECT_EQ(all[i], senders.back());
    EXPECT_FALSE(rig.Object->Connected());
    rig.ExpectCleanPackets();
}

TEST(SedraChannel, AHandlerOnTheThreadMayCloseItsOwnChannel) {
    ChannelRig rig;
    ASSERT_TRUE(rig.Sim.Ok());
    std::atomic<bool> closed{false};
    auto record = rig.Controller.OnHubConnected;
    rig.Controller.OnHubConnected = [&](TQoObject* sender, std::uint8_t ch) {
        record(sender, ch);
        if (!closed.exchange(true)) rig.Channel->SetActive(false);
    };
    rig.Sim.QueueRecords({SedraGroupRecord(3, 11, 2, 0, 0x80)});
    rig.Channel->SetActive(true);
    // The switch-off reports the hub lost from inside the handler; the
    // thread ends once the handler returns.
    ASSERT_TRUE(rig.WaitLine("hub- 1"));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(rig.Channel->Active());
    // The ended thread is joined when the channel opens again.
    rig.Channel->SetActive(true);
    EXPECT_TRUE(rig.Channel->Active());
    rig.Channel->SetActive(false);
    EXPECT_FALSE(rig.Channel->Active());
}

TEST(SedraChannel, SixFailedPollsLoseTheHubAndTheNextCallIsAnswered) {
    ChannelRig rig;
    rig.Sim.QueueRecords({SedraGroupRecord(3, 10, 4, 0, 0)});
    rig.Channel->SetActive(true);
    ASSERT_TRUE(rig.WaitLine("hub+ 1"));
    // Five bad replies are borne; the sixth in a row ends the call.
    rig.Sim.InjectFault(SedraHubSim::Fault::WrongSum);
    rig.Sim.InjectFault(SedraHubSim::Fault::WrongNumber);
    rig.Sim.InjectFault(SedraHubSim::Fault::ShortReply);
    rig.Sim.InjectFault(SedraHubSim::Fault::Silent, 3);
    ASSERT_TRUE(rig.WaitLine("hub- 1", 30000));
    const Lines lost = rig.From("grp- 1 3 10");
    ASSERT_GE(lost.size(), 4u);
    EXPECT_EQ(Lines(lost.begin(), lost.begin() + 4), (Lines{"grp- 1 3 10", "obj- 1 3 10", "z- 70030A00", "hub- 1"}));
    const auto lines = rig.Log.Lines();
    const auto senders = rig.Log.Senders();
    TQoObject* thread = nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "hub+ 1") thread = senders[i];
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "grp- 1 3 10" || lines[i] == "obj- 1 3 10" || lines[i] == "z- 70030A00" ||
            lines[i] == "hub- 1") {
            EXPECT_EQ(senders[i], thread);
        }
    // The thread answers again and the hub comes back.
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.Calls() >= 2; }));
    ASSERT_TRUE(rig.Sim.WaitFor([&] {
        const Lines l = rig.Log.Lines();
        return std::count(l.begin(), l.end(), "hub+ 1") == 2;
    }));
    rig.Channel->SetActive(false);
}

TEST(SedraChannel, ARefusedCallIsTriedAgainAndTheLinesMustBeUp) {
    ChannelRig rig;
    rig.Sim.SetAnswer(SedraHubSim::Answer::Refuse);
    rig.Channel->SetActive(true);
    auto atas = [&] {
        int n = 0;
        for (const auto& c : rig.Sim.Commands()) n += c == "ATA";
        return n;
    };
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return atas() >= 2; }));
    EXPECT_FALSE(rig.Log.Has("hub+ 1"));
    EXPECT_TRUE(rig.Sim.Packets().empty());

    // Lines down: once a dialogue under way has ended, no command goes out.
    // Each attempt at a call begins by dropping and raising DTR, before it
    // looks at the lines: two changes after the lines went down mean the
    // dialogue under way has ended, and two more that a whole attempt went
    // by with the lines down.
    rig.Sim.SetLines(false, false);
    const int down = rig.Sim.DtrChanges();
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.DtrChanges() >= down + 2; }));
    const std::size_t settled = rig.Sim.Commands().size();
    const int attempt = rig.Sim.DtrChanges();
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.DtrChanges() >= attempt + 2; }));
    EXPECT_EQ(rig.Sim.Commands().size(), settled);

    // Lines up and the hub answers: the call goes through.
    rig.Sim.SetAnswer(SedraHubSim::Answer::Connect);
    rig.Sim.SetLines(true, true);
    ASSERT_TRUE(rig.WaitLine("hub+ 1"));
    rig.Channel->SetActive(false);
}

TEST(SedraChannel, LinesDroppingDuringACallEndIt) {
    ChannelRig rig;
    rig.Sim.QueueRecords({SedraGroupRecord(3, 10, 4, 0, 0)});
    rig.Channel->SetActive(true);
    ASSERT_TRUE(rig.WaitLine("hub+ 1"));
    const std::size_t packets = rig.Sim.Packets().size();
    rig.Sim.SetLines(true, false);  // CTS drops
    ASSERT_TRUE(rig.WaitLine("hub- 1"));
    EXPECT_LE(rig.Sim.Packets().size(), packets + 1);  // no exchange without the lines
    EXPECT_FALSE(rig.Object->Connected());
    rig.Sim.SetLines(true, true);
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.Calls() >= 2; }));
    rig.Channel->SetActive(false);
}

TEST(SedraChannel, DeactivationEndsEveryWaitAtOnce) {
    // Every pause is ten minutes, and the wait for the modem has no limit at
    // all: a switch-off that returns within the ceiling was ended by the
    // deactivation, not by a wait running out.
    constexpr unsigned kLong = 600000;
    {
        // Waiting for the modem after "ATA", which has no time limit.
        ChannelRig rig;
        rig.Sim.SetAnswer(SedraHubSim::Answer::Silent);
        rig.Channel->SetActive(true);
        ASSERT_TRUE(rig.Sim.WaitFor([&] {
            const auto c = rig.Sim.Commands();
            return !c.empty() && c.back() == "ATA";
        }));
        rxhost::RunOnHostThread([&] { rig.Channel->SetActive(false); });
        EXPECT_FALSE(rig.Log.Has("hub- 1"));  // the hub was never heard
    }
    {
        // In the middle of an exchange (a long pause before the reply).
        ChannelRig rig;
        rig.Channel->SetPauses({kLong, 20, 20});
        rig.Channel->SetActive(true);
        ASSERT_TRUE(rig.Sim.WaitFor([&] { return !rig.Sim.Packets().empty(); }));
        rxhost::RunOnHostThread([&] { rig.Channel->SetActive(false); });
    }
    {
        // Between polls (a long pause), with the hub connected.
        ChannelRig rig;
        rig.Channel->SetPauses({20, kLong, 20});
        rig.Channel->SetActive(true);
        ASSERT_TRUE(rig.WaitLine("hub+ 1"));
        rxhost::RunOnHostThread([&] { rig.Channel->SetActive(false); });
        EXPECT_TRUE(rig.Log.Has("hub- 1"));
    }
}

TEST(SedraChannel, FreeingTheControllerUnderTrafficStopsEveryChannel) {
    SedraHubSim sims[2];
    for (int round = 0; round < 2; ++round) {
        auto controller = std::make_unique<TQoSedraController>(nullptr);
        EventLog log(*controller);
        for (int i = 0; i < 2; ++i) {
            const unsigned com = linktest::NextCom();
            qorsim::BindCom(com, sims[i].SlavePath());
            auto* ch = controller->AddChannel(static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(com), u"");
            ch->SetPortFactory(sims[i].PortFactory());
            ch->SetPauses({1, 1, 1});
            auto* node = ch->Hub()->AddNode(3, 1, u"");
            node->AddObject(10, 8, u"")->AddSubObject(1, u"");
            for (int k = 0; k < 40; ++k)
                sims[i].QueueRecords({SedraGroupRecord(3, 10 + k % 8, 2, 0, 0xFF), SedraGroupRecord(3, 10, 15, 1, 0xFF),
                                      SedraGroupRecord(3, 11, 1, 2, 0x0F)});
            ch->SetActive(true);
        }
        // A host editing the tree while the threads poll.
        TQoSedraNode* node = controller->GetChannelByID(1)->Hub()->GetNodeByID(3);
        ASSERT_TRUE(sims[0].WaitFor([&] { return sims[0].Polls() > round * 3 + 2; }));
        for (int k = 0; k < 20; ++k) {
            auto* o = node->AddObject(static_cast<std::uint8_t>(100 + k), 1, u"");
            node->GetObjectByID(10)->SetExtMode(k % 2 == 0);
            node->RemoveObject(o);
        }
        if (round == 1) controller->RemoveChannelByID(2);
        controller.reset();
    }
}
