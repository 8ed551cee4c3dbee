// The serial channel against simulated devices on a pseudo-terminal: real
// termios port, real frames, the fault catalogue and recovery, exclusive
// opening, device detection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ChannelTestDevices.h"
#include "platform/SerialPort.h"
#include "tests/sim/SimLink.h"

using namespace linktest;
using qorsim::Fault;
using qorsim::LinkMode;

namespace {

// These are the identifiers of the direct-mode panel and the hub-mode device used in the
// exchanges.
constexpr std::uint32_t kPanel = 0x10000005;
constexpr std::uint32_t kHub = 0x40000007;

// A sim on its own COM number and a channel on it.
struct PtyLink {
    qorsim::LinkSim Sim;
    // Com is declared before Channel, so it already holds its number when Channel is built from
    // it.
    unsigned Com = NextCom();
    TQoSerialChannel Channel{nullptr, 1, static_cast<std::uint8_t>(Com), u""};

    explicit PtyLink(bool hub) {
        // BindCom points the COM number at the simulator's pseudo-terminal before Open uses it.
        qorsim::BindCom(Com, Sim.SlavePath());
        // The mode is chosen before Open. The first test checks that the line then runs at 57600
        // baud in hub mode and 28800 direct.
        Channel.SetHubMode(hub);
    }

    // Exchange sends a single command byte (1 unless given) and gets the reply back in the same
    // maxLen-byte buffer. The len argument goes in as the request length and comes back as the
    // reply length.
    bool Exchange(std::uint32_t id, Bytes& reply, std::uint8_t command = 1, std::uint16_t maxLen = 31) {
        std::vector<std::uint8_t> buf(maxLen, 0);
        buf[0] = command;
        std::uint16_t len = 1;
        const bool ok = Channel.DoDataExchange(id, len, buf.data(), maxLen, 2, 0);
        // On failure the reply is left empty, rather than holding whatever the buffer held.
        reply.assign(buf.begin(), buf.begin() + (ok ? len : 0));
        return ok;
    }
};

}  // namespace

TEST(QoSerialLink, ExchangesInBothModesWithTheirLineSettings) {
    for (bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub mode" : "direct");
        PtyLink link(hub);
        const std::uint32_t id = hub ? kHub : kPanel;
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x15, hub ? LinkMode::Hub : LinkMode::Direct));
        ASSERT_TRUE(link.Channel.Open(false));

        qor::platform::LineSettings line;
        // The settings are read from the simulator's side of the pseudo-terminal, so they are the
        // ones Open applied to the line.
        ASSERT_TRUE(qor::platform::QueryLineSettings(link.Sim.SlaveFd(), line));
        EXPECT_EQ(line.OutputBaud, hub ? 57600u : 28800u);
        EXPECT_EQ(line.InputBaud, hub ? 57600u : 28800u);
        EXPECT_EQ(line.DataBits, 8u);
        EXPECT_TRUE(line.Raw);
        EXPECT_TRUE(line.IgnoreParityErrors);
        EXPECT_FALSE(line.CheckParity);

        // Address 0 gets the same identity reply as the device's own identifier.
        for (std::uint32_t address : {id, 0u}) {
            Bytes reply;
            ASSERT_TRUE(link.Exchange(address, reply));
            EXPECT_EQ(reply, qorsim::IdentityReply(id, 0x15));
        }
        // (A pseudo-terminal drops the parity bit itself; the parity switches
        // are checked on the recording fake port.)
        ASSERT_TRUE(qor::platform::QueryLineSettings(link.Sim.SlaveFd(), line));
        EXPECT_EQ(line.OutputBaud, hub ? 57600u : 28800u);

        // A device of the other form never answers.
        Bytes reply;
        link.Sim.RemoveAll();
        // The device has the same identifier and reply but the other link mode, so the exchange
        // must fail.
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x15, hub ? LinkMode::Direct : LinkMode::Hub));
        EXPECT_FALSE(link.Exchange(id, reply));
    }
}

TEST(QoSerialLink, LongestRepliesAndRequestsPass) {
    for (bool hub : {false, true}) {
        PtyLink link(hub);
        link.Sim.Add(std::make_shared<qorsim::FunctionModel>(
            hub ? kHub : kPanel, hub ? LinkMode::Hub : LinkMode::Direct, [](const Bytes& req) -> std::optional<Bytes> {
                Bytes r(255, 0);
                for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 7);
                r[0] = req[0];
                r[1] = static_cast<std::uint8_t>(req.size());
                return r;
            }));
        ASSERT_TRUE(link.Channel.Open(false));
        // This is the largest request allowed in this mode; the 512-byte buffer holds both it and
        // the 255-byte reply.
        const std::uint16_t max = QoMaxRequestData(hub, false);
        Bytes buf(512, 0x42);
        buf[0] = 6;
        std::uint16_t len = max;
        ASSERT_TRUE(link.Channel.DoDataExchange(hub ? kHub : kPanel, len, buf.data(), 512, 2, 0));
        ASSERT_EQ(len, 255);
        EXPECT_EQ(buf[0], 6);
        // Byte 1 is the low byte of the request length the device received, so it shows the whole
        // request arrived.
        EXPECT_EQ(buf[1], static_cast<std::uint8_t>(max));
        // 254 * 7 = 1778, whose low byte is 242, so this shows the last byte of the reply
        // survived.
        EXPECT_EQ(buf[254], static_cast<std::uint8_t>(254 * 7));
    }
}

TEST(QoSerialLink, FaultsFailCleanlyOrGiveTheExactReplyAndTheLinkRecovers) {
    struct Case {
        const char* Name;
        Fault F;
        bool Ok;
        std::size_t Len;  // reply length on success
    };
    // Len 6 is the ordinary identity reply, while ShortReply and LongReply give valid frames of 5
    // and 7 bytes. That is why only the first min(6, Len) bytes are compared with the full reply.
    const Case cases[] = {
        {"silence", {Fault::Silence}, false, 0},
        {"garbage before the reply", {Fault::GarbageFirst, 7}, true, 6},
        {"reply split over two writes", {Fault::Split, 30}, true, 6},
        {"flipped bit in the check", {Fault::FlipBit}, false, 0},
        {"flipped bit in the data", {Fault::FlipBit, 5}, false, 0},
        {"dropped byte", {Fault::DropByte}, false, 0},
        {"truncated frame", {Fault::Truncated, 2}, false, 0},
        {"wrong echo", {Fault::WrongEcho}, false, 0},
        {"key byte 255", {Fault::Key255}, false, 0},
        {"short reply (valid frame)", {Fault::ShortReply}, true, 5},
        {"long reply (valid frame)", {Fault::LongReply}, true, 7},
        {"late reply", {Fault::Late}, false, 0},
    };
    for (bool hub : {false, true}) {
        PtyLink link(hub);
        const std::uint32_t id = hub ? kHub : kPanel;
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x03, hub ? LinkMode::Hub : LinkMode::Direct));
        ASSERT_TRUE(link.Channel.Open(false));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(hub ? "hub: " : "direct: ") + c.Name);
            // The case's fault is injected before this exchange; the recovery exchange below must
            // still get the plain identity reply.
            link.Sim.InjectFault(c.F);
            Bytes reply;
            EXPECT_EQ(link.Exchange(id, reply), c.Ok);
            if (c.Ok) {
                const Bytes full = qorsim::IdentityReply(id, 0x03);
                ASSERT_EQ(reply.size(), c.Len);
                EXPECT_EQ(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(6, c.Len)),
                          Bytes(full.begin(), full.begin() + std::min<std::size_t>(6, c.Len)));
            }
            // The exchange gave up: a late reply comes now, and must have
            // arrived (and been purged) before the next one.
            link.Sim.ReleaseLate();
            ASSERT_TRUE(link.Sim.WaitUntilQuiet());
            ASSERT_TRUE(link.Exchange(id, reply)) << "no recovery";
            EXPECT_EQ(reply, qorsim::IdentityReply(id, 0x03));
        }
    }
}

TEST(QoSerialLink, EndlessNoiseFailsTheExchangeAndTheLineComesBack) {
    PtyLink link(false);
    link.Sim.Add(std::make_shared<qorsim::IdentityModel>(kPanel, 0x01));
    ASSERT_TRUE(link.Channel.Open(false));
    link.Sim.InjectFault({Fault::EndlessNoise});
    Bytes reply;
    // Two failures in a row show the noise goes on after the first exchange gives up.
    EXPECT_FALSE(link.Exchange(kPanel, reply));
    EXPECT_FALSE(link.Exchange(kPanel, reply));
    link.Sim.ClearNoise();
    ASSERT_TRUE(link.Sim.WaitUntilQuiet());
    // Once the noise stops and the line is quiet, exchanging works again without reopening the
    // port.
    EXPECT_TRUE(link.Exchange(kPanel, reply));
}

TEST(QoSerialLink, PortIsExclusiveAndReleasedByCloseAndDestruction) {
    qorsim::LinkSim sim;
    const unsigned com = NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    auto first = std::make_unique<TQoSerialChannel>(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    TQoSerialChannel second(nullptr, 2, static_cast<std::uint8_t>(com), u"");
    ASSERT_TRUE(first->Open(false));
    // Both channels use the same COM number, so the second cannot open while the first holds the
    // port.
    EXPECT_FALSE(second.Open(false));
    first->Close();
    ASSERT_TRUE(second.Open(false));
    second.Close();
    ASSERT_TRUE(first->Open(false));
    first.reset();  // destroyed while open: closes the port
    EXPECT_TRUE(second.Open(false));
}

TEST(QoSerialLink, SilentRestartOnARealPortKeepsExchanging) {
    PtyLink link(false);
    link.Sim.Add(std::make_shared<qorsim::IdentityModel>(kPanel, 0x02));
    ASSERT_TRUE(link.Channel.Open(false));
    // The port restarts without the channel closing. The channel stays connected, an exchange
    // still works, and the direct-mode speed is in place again.
    link.Channel.PortSilentRestart();
    EXPECT_TRUE(link.Channel.Connected());
    Bytes reply;
    EXPECT_TRUE(link.Exchange(kPanel, reply));
    qor::platform::LineSettings line;
    ASSERT_TRUE(qor::platform::QueryLineSettings(link.Sim.SlaveFd(), line));
    EXPECT_EQ(line.OutputBaud, 28800u);
}
