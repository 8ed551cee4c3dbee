// One request and its answer over loopback TCP: the reactor pumped by the
// requesting thread, lines carried over between reads, and the simulated
// panel answering from its memory model.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"
#include "receivers/QoLineAssembler.h"
#include "receivers/ip/QoIPIncoming.h"
#include "receivers/ip/QoIPProtocol.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/receivers/SimIPPanel.h"

using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

namespace {

// The least server: every complete line is queued, nothing is bound.
class Server {
public:
    Server() {
        FReactor.OnRead = [this](TcpReactor& r, const TcpConnectionInfo& c) {
            std::vector<std::uint8_t> bytes;
            r.Receive(c.Id, bytes);
            TQoLineAssembler& lines = FLines[c.Id];
            for (std::uint8_t b : bytes) {
                if (lines.Feed(b) != TQoLineAssembler::Result::Line) continue;
                TIPLine line;
                if (ParseIPLine(lines.Line(), line) == TIPLineStage::Complete)
                    List.Add(line.Source, line.Cmd, line.Params);
            }
        };
        FReactor.OnDisconnect = [this](TcpReactor&, const TcpConnectionInfo& c) { FLines.erase(c.Id); };
        EXPECT_TRUE(FReactor.Listen(0, qor::platform::kLoopbackIPv4));
    }
    std::uint16_t Port() const { return FReactor.LocalPort(); }
    bool WaitConnections(std::size_t n) {
        for (int i = 0; i < 500 && FReactor.ConnectionCount() < n; ++i) FReactor.Pump(10);
        return FReactor.ConnectionCount() == n;
    }
    bool Request(std::uint16_t object, const TIPBytes& payload, const TIPExpect& expect, TIPAnswer& answer,
                 TIPWaitSettings settings = {}) {
        const std::uint64_t sent = List.LastSeq();
        if (!FReactor.Send(FReactor.Connections().front().Id, IPRequestLine(object, payload))) return false;
        return WaitIPAnswer(List, sent, object, expect, answer, settings,
                            [this](int ms) { return FReactor.Pump(ms) >= 0; }, {});
    }
    void Send(const std::string& text) { FReactor.Send(FReactor.Connections().front().Id, text); }

    TIncomingMsgList List;

private:
    TcpReactor FReactor;
    std::map<TcpConnectionId, TQoLineAssembler> FLines;
};

}  // namespace

TEST(IpExchange, RequestsAreAnsweredOverLoopback) {
    Server server;
    auto pelna = std::make_shared<qorsim::PelnaModel>(0x10200042, 0x05);
    for (std::size_t i = 0; i < 16; ++i) pelna->State.Memory[0x20 + i] = static_cast<std::uint8_t>(0xA0 + i);
    pelna->State.Status.LogNum = 0x0102;
    qorsim::SimIPPanel panel(42, pelna);
    ASSERT_TRUE(panel.Connect(server.Port()));
    ASSERT_TRUE(server.WaitConnections(1));

    TIPAnswer a;
    ASSERT_TRUE(server.Request(42, IPReadIDPayload(), {TIPRequest::ReadID}, a));
    EXPECT_EQ(a.DeviceID, 0x10200042u);
    EXPECT_EQ(a.Upgrade, 0x05);
    ASSERT_TRUE(server.Request(42, IPReadStatusPayload(), {TIPRequest::ReadStatus}, a));
    EXPECT_EQ(std::uint32_t{a.Status.LogNum}, 0x0102u);

    // Answers split over two reads are carried over and still taken.
    panel.SetFaults({.SplitLines = true});
    const TIPBytes read = IPReadBlockPayload(0x20, 16);
    ASSERT_TRUE(server.Request(42, read, {TIPRequest::ReadProgramBlock, 0, BytesToHex(read), 16}, a));
    ASSERT_EQ(a.BlockSize, 16);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(a.Block[i], 0xA0 + i);

    // A missing answer fails after the deadline; the next request works again.
    panel.SetFaults({.DropAnswers = 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.Request(42, IPReadRTCPayload(), {TIPRequest::ReadRTC}, a, {20, 10}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(server.Request(42, IPCloseMasterModePayload(0), {TIPRequest::CloseMasterMode}, a));

    // The restart order has no line end; the request behind it still arrives.
    server.Send(IPRestartLine(42));
    EXPECT_TRUE(server.Request(42, IPReadIDPayload(), {TIPRequest::ReadID}, a));
    EXPECT_EQ(panel.InitCount(), 1u);
    EXPECT_EQ(panel.Requests().back(), "01");
}
