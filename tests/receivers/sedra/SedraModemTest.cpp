// The Sedra line against the modem and hub simulator on a pseudo-terminal:
// the answer dialogue, packet exchanges with their faults, node commands, and
// stops that end the waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "receivers/sedra/QoSedraModem.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraHubSim;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pairs a Sedra modem link with the hub simulator. The constructor binds a fresh COM number to the
// simulator's pseudo-terminal and gives the link the simulator's port factory, so Open below
// reaches the simulated modem.
struct LineRig {
    SedraHubSim Sim;
    TQoSedraModemLink Link;
    unsigned Com = linktest::NextCom();

    LineRig() {
        qorsim::BindCom(Com, Sim.SlavePath());
        Link.SetPortFactory(Sim.PortFactory());
        // Short pauses keep each test quick; the stop test below raises the first one instead.
        Link.SetPauses({20, 20, 20});
    }
    bool Open() { return Link.Open(static_cast<std::uint8_t>(Com)); }
    // Runs one exchange through a 256-byte buffer: len goes in as the request length and comes
    // back as the reply length. bufSize is how many reply bytes the caller accepts, and data is
    // replaced by the reply only on success, so a failed call leaves the request in place.
    bool Exchange(Bytes& data, std::uint8_t bufSize = kSedraPollBufferSize) {
        std::uint8_t buf[256] = {};
        std::copy(data.begin(), data.end(), buf);
        std::uint8_t len = static_cast<std::uint8_t>(data.size());
        const bool ok = Link.DataExchange(len, buf, bufSize);
        if (ok) data.assign(buf, buf + len);
        return ok;
    }
};

}  // namespace

TEST(SedraModem, AnswersACallWithTheSetupCommands) {
    LineRig rig;
    ASSERT_TRUE(rig.Sim.Ok());
    ASSERT_TRUE(rig.Open());
    // A freshly opened line starts at packet number 0 and command number 1.
    EXPECT_EQ(rig.Link.PackNum(), 0);
    EXPECT_EQ(rig.Link.CmdNum(), 1);
    ASSERT_TRUE(rig.Link.AnswerCall());
    // The setup commands go out in this order before the answer, and the hub counts one call.
    EXPECT_EQ(rig.Sim.Commands(), (std::vector<std::string>{"AT", "ATE0", "ATE V X1 C1 R2 Y0 S30=4", "ATA"}));
    EXPECT_EQ(rig.Sim.Calls(), 1);

    Bytes poll = SedraPollRequest();
    ASSERT_TRUE(rig.Exchange(poll));
    // With no records queued, the hub answers a poll with a bare 'D'.
    EXPECT_EQ(poll, Bytes{'D'});
    // Each exchange uses up one packet number.
    EXPECT_EQ(rig.Link.PackNum(), 1);
}

TEST(SedraModem, ACallIsNotAnsweredWhenTheModemRefusesOrTheLinesAreDown) {
    {
        LineRig rig;
        ASSERT_TRUE(rig.Open());
        rig.Sim.SetAnswer(SedraHubSim::Answer::Refuse);  // "3": no carrier
        EXPECT_FALSE(rig.Link.AnswerCall());
        EXPECT_EQ(rig.Sim.Commands().back(), "ATA");
    }
    {
        LineRig rig;
        ASSERT_TRUE(rig.Open());
        rig.Sim.SetLines(false, true);  // no DSR: not even "AT" goes out
        EXPECT_FALSE(rig.Link.AnswerCall());
        EXPECT_TRUE(rig.Sim.Commands().empty());
        // DSR up with the second line down also fails; only with both lines up is the call
        // answered.
        rig.Sim.SetLines(true, false);
        EXPECT_FALSE(rig.Link.AnswerCall());
        rig.Sim.SetLines(true, true);
        EXPECT_TRUE(rig.Link.AnswerCall());
    }
    // A link that was never opened refuses both calls.
    TQoSedraModemLink closed;
    EXPECT_FALSE(closed.AnswerCall());
    std::uint8_t len = 3;
    std::uint8_t buf[8] = {'Z', 0xFF, 0x55};
    EXPECT_FALSE(closed.DataExchange(len, buf, 8));
    EXPECT_EQ(closed.PackNum(), 0);  // nothing happens on a closed line
}

TEST(SedraModem, TheStopEndsTheWaitForTheAnswerWithoutATimeOut) {
    LineRig rig;
    ASSERT_TRUE(rig.Open());
    rig.Sim.SetAnswer(SedraHubSim::Answer::Silent);
    auto answer = std::async(std::launch::async, [&] { return rig.Link.AnswerCall(); });
    // Waits until the simulator has seen ATA, so the link is known to be inside its wait for the
    // answer.
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return !rig.Sim.Commands().empty() && rig.Sim.Commands().back() == "ATA"; }));
    // Still waiting: the wait has no time limit of its own.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The stop comes from this thread while the answer waits on another. It must end that wait
    // well within five seconds, and the call then reports failure.
    rig.Link.BeginStop();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(answer.get());
}

TEST(SedraModem, BadRepliesFailTheExchangeAndTheNumberStillAdvances) {
    LineRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Link.AnswerCall());
    // Each fault spoils the reply differently: a bad sum, another packet number, too few bytes, or
    // no reply at all.
    const SedraHubSim::Fault faults[] = {SedraHubSim::Fault::WrongSum, SedraHubSim::Fault::WrongNumber,
                                         SedraHubSim::Fault::ShortReply, SedraHubSim::Fault::Silent};
    std::uint8_t n = 0;
    for (const auto f : faults) {
        rig.Sim.InjectFault(f);
        Bytes poll = SedraPollRequest();
        EXPECT_FALSE(rig.Exchange(poll)) << int(f);
        // The number advances on failure too, so after the k-th fault PackNum is k.
        EXPECT_EQ(rig.Link.PackNum(), ++n);
    }
    // A reply longer than the caller's buffer fails too.
    rig.Sim.QueueRecords({{1, 2, 3, 4}, {5, 6, 7, 8}});
    Bytes poll = SedraPollRequest();
    // 'D' plus two four-byte records is 9 bytes, one more than the 8 the caller allows.
    EXPECT_FALSE(rig.Exchange(poll, 8));
    // And the line is good again afterwards.
    rig.Sim.QueueRecords({{1, 2, 3, 4}});
    poll = SedraPollRequest();
    ASSERT_TRUE(rig.Exchange(poll));
    EXPECT_EQ(poll, (Bytes{'D', 1, 2, 3, 4}));
    // The hub saw every packet with a good sum, numbered one after another.
    const auto packets = rig.Sim.Packets();
    // The four faults, the oversized reply and the good poll make six packets, numbered 0 to 5.
    // Whatever became of the replies, each request went out with a good sum and the next number.
    ASSERT_EQ(packets.size(), 6u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].Number, i);
        EXPECT_TRUE(packets[i].SumOk);
        EXPECT_TRUE(packets[i].NumberOk);
    }
}

TEST(SedraModem, AnExchangeNeedsTheModemLines) {
    LineRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Link.AnswerCall());
    rig.Sim.SetLines(true, false);
    Bytes poll = SedraPollRequest();
    EXPECT_FALSE(rig.Exchange(poll));
    // With the second line down nothing reaches the hub, yet the packet number is still spent.
    EXPECT_EQ(rig.Link.PackNum(), 1);
    EXPECT_TRUE(rig.Sim.Packets().empty());
}

TEST(SedraModem, TheStopEndsAnExchangeInProgress) {
    LineRig rig;
    // A long first pause means the five-second wait below can only be met through the stop.
    rig.Link.SetPauses({60000, 20, 20});
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Link.AnswerCall());
    auto ex = std::async(std::launch::async, [&] {
        Bytes poll = SedraPollRequest();
        return rig.Exchange(poll);
    });
    // Once the hub has the packet, the link is waiting on its reply.
    ASSERT_TRUE(rig.Sim.WaitFor([&] { return rig.Sim.Packets().size() == 1; }));
    rig.Link.BeginStop();
    ASSERT_EQ(ex.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(ex.get());
    // The interrupted exchange still spent its number.
    EXPECT_EQ(rig.Link.PackNum(), 1);
}

TEST(SedraModem, NodeCommandsAdvanceTheCommandNumberAroundFifteen) {
    LineRig rig;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Link.AnswerCall());
    Bytes reply;
    // Sixteen commands take the command number through 1 to 15 and back to 1; odd i use the short
    // form, even i the long one.
    for (int i = 1; i <= 16; ++i) {
        EXPECT_EQ(rig.Link.CmdNum(), i == 16 ? 1 : i);
        ASSERT_TRUE(rig.Link.NodeCommand(kSedraCmdCheckNode, 3, 0, i % 2 == 0, reply));
        EXPECT_TRUE(IsSedraCommandAccepted(reply.data(), reply.size(), kSedraCmdCheckNode));
    }
    const auto packets = rig.Sim.Packets();
    ASSERT_EQ(packets.size(), 16u);
    // Short form: the command number in the high nibble and the command in the low nibble (1 and 8
    // give 0x18). Long form: the number alone in the high nibble, then the command byte.
    EXPECT_EQ(packets[0].Data, (Bytes{'K', 0x18, 3, 0}));
    EXPECT_EQ(packets[1].Data, (Bytes{'K', 0x20, 8, 3, 0}));
    EXPECT_EQ(packets[14].Data, (Bytes{'K', 0xF8, 3, 0}));
    EXPECT_EQ(packets[15].Data, (Bytes{'K', 0x10, 8, 3, 0}));
    // A failed exchange still uses up its number.
    rig.Sim.InjectFault(SedraHubSim::Fault::Silent);
    EXPECT_FALSE(rig.Link.NodeCommand(kSedraCmdCheckNode, 3, 0, true, reply));
    EXPECT_TRUE(reply.empty());
    // The 16th command used number 1, so the failed one used 2 and the next is 3.
    EXPECT_EQ(rig.Link.CmdNum(), 3);
}
