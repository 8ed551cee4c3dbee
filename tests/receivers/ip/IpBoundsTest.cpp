// What one client of the IP server may hold: clients that never name an
// object are closed after the login time, a panel that reads nothing is
// closed when its send queue is full, and each connection of a panel gets
// an information read of its own, which ends as its connection goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::IPClientFaults;
using qorsim::SimIPPanel;

namespace {

// A panel that names itself and then reads nothing at all: its receive
// buffer is kept small, so what the server sends piles up on the server.
class NeverReadingPanel {
public:
    explicit NeverReadingPanel(std::uint16_t port) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(qor::platform::kLoopbackIPv4);
        a.sin_port = htons(port);
        FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NeverReadingPanel() { ::close(FFd); }
    NeverReadingPanel(const NeverReadingPanel&) = delete;
    NeverReadingPanel& operator=(const NeverReadingPanel&) = delete;
    bool Send(const std::string& bytes) {
        return FConnected && ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

private:
    int FFd = -1;
    bool FConnected = false;
};

TQoIPSettings WithLogin(unsigned ms) {
    TQoIPSettings s = FastSettings();
    s.Server.LoginTimeoutMs = ms;
    return s;
}

}  // namespace

TEST(IpBounds, ClientsThatBindNoObjectAreClosedAfterTheLoginTime) {
    // One login time, whichever of its two names set it.
    EXPECT_EQ(TQoIPSettings{}.Server.LoginTimeoutMs, 60000u);
    EXPECT_EQ(TQoIPSettings{}.LoginTimeoutMs, 60000u);
    for (const bool earlierName : {false, true}) {
        TQoIPSettings s = FastSettings();
        (earlierName ? s.LoginTimeoutMs : s.Server.LoginTimeoutMs) = 300;
        TQoIPController c(nullptr, s);
        EXPECT_EQ(c.Settings().Server.LoginTimeoutMs, 300u);
        EXPECT_EQ(c.Settings().LoginTimeoutMs, 300u);
    }
    Rig rig(WithLogin(200));
    EXPECT_EQ(rig.C.Settings().Server.LoginTimeoutMs, 200u);
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    SimIPPanel panel(42, Pelna());
    ASSERT_TRUE(rig.Online(panel, 42));
    // Silent, a line never ended, and lines of an object the receiver does
    // not know: none binds, so each goes once its login time is over.
    SimIPPanel silent(7, Pelna()), trickling(7, Pelna()), stranger(77, Pelna());
    ASSERT_TRUE(silent.Connect(rig.Port()));
    ASSERT_TRUE(trickling.Connect(rig.Port()));
    ASSERT_TRUE(trickling.SendRaw("$$$#0000000#0000042#LO"));
    ASSERT_TRUE(stranger.Connect(rig.Port()));
    ASSERT_TRUE(stranger.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("raw 77 $$$#0000000#0000077#LOG1(0)(36)(0)(0)"); }));
    ASSERT_TRUE(rig.PumpUntil(
        [&] { return silent.PeerClosed() && trickling.PeerClosed() && stranger.PeerClosed(); }, 20000));
    // The panel that named itself first stays, its login time long over.
    EXPECT_FALSE(panel.PeerClosed());
    EXPECT_TRUE(obj->Connected());
    EXPECT_TRUE(rig.Events.Only("disc").empty());
    EXPECT_TRUE(rig.C.LookupsAgree());
}

TEST(IpBounds, APanelThatReadsNothingIsClosedOnceItsSendQueueIsFull) {
    // The queue holds the largest program a panel is written at once.
    std::size_t largest = 0;
    for (const std::uint8_t family : {0x10, 0x18})
        for (const std::uint8_t revision : {3, 4, 5, 7})
            for (const std::uint8_t subModel : {0x00, 0x20}) {
                const auto layout = IPPanelLayout(family, revision, subModel);
                if (!layout) continue;
                std::size_t bytes = 0;
                const std::vector<std::uint8_t> image(layout->Total);
                for (const TIPBlock& b : layout->Write)
                    bytes += IPRequestLine(42, IPWriteBlockPayload(b.Address, b.Size, image.data() + b.Offset)).size();
                largest = std::max(largest, bytes);
            }
    EXPECT_GT(largest, 100000u);
    EXPECT_LE(largest, kIPMaxQueuedBytes);
    EXPECT_EQ(TQoIPSettings{}.Server.MaxQueuedBytes, kIPMaxQueuedBytes);

    Rig rig;
    auto* obj = rig.C.AddObject(42, false, u"");
    ASSERT_TRUE(rig.Activate());
    NeverReadingPanel panel(rig.Port());
    ASSERT_TRUE(panel.Send("$$$#0000000#0000042#LOG1(0)(36)(0)(0)\r\n"));
    ASSERT_TRUE(rig.PumpUntil([&] { return obj->Connected(); }));
    // Blocks go out until the queue is full; then the panel is dropped and
    // reported offline, and no write is taken any more.
    const std::vector<std::uint8_t> block(128, 0x5A);
    std::size_t written = 0;
    while (written < (std::size_t{4} << 20) && obj->WriteProgramBlock(0x100, 128, block.data())) written += 128;
    EXPECT_LT(written, std::size_t{4} << 20);
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("disc 42"); }));
    EXPECT_FALSE(obj->Connected());
    EXPECT_FALSE(obj->WriteProgramBlock(0x100, 128, block.data()));
    EXPECT_TRUE(rig.C.LookupsAgree());
}

TEST(IpBounds, EachConnectionOfAPanelIsReadForItself) {
    // The first connection never answers; a second one comes while the read
    // for the first waits, after the first has closed or taking it over.
    // The second's own read finds the device ID and the status; the wait
    // for the first ends with it.
    for (const bool firstClosesBefore : {true, false}) {
        SCOPED_TRACE(firstClosesBefore ? "reconnect" : "take-over");
        TQoIPSettings s = FastSettings();
        s.Wait = {6000, 10};  // a minute: only the connection's going ends it
        Rig rig(s);
        auto* obj = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u""));
        ASSERT_TRUE(rig.Activate());
        SimIPPanel first(42, Vistor(0x18000001)), second(42, Vistor(0x18000002));
        first.SetFaults({.Silent = true});
        ASSERT_TRUE(rig.Online(first, 42, false));
        ASSERT_TRUE(rig.PumpUntil([&] { return !first.Requests().empty(); }));
        if (firstClosesBefore) {
            first.Disconnect();
            ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("disc 42"); }));
        }
        ASSERT_TRUE(second.Connect(rig.Port()));
        ASSERT_TRUE(second.Identify());
        ASSERT_TRUE(rig.PumpUntil([&] { return obj->ExtVersion(); }, 20000));
        EXPECT_EQ(obj->DeviceID(), 0x18000002u);
        EXPECT_EQ(second.Requests(), (std::vector<std::string>{"01", "03"}));
        EXPECT_EQ(first.Requests(), (std::vector<std::string>{"01"}));
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.C.InfoReadsPending() == 0; }));
        EXPECT_EQ(rig.Events.Only("conn 42").size(), firstClosesBefore ? 2u : 1u);
    }
}

TEST(IpBounds, AReadWhoseConnectionWentFreesItsWorkerAtOnce) {
    TQoIPSettings s = FastSettings();
    s.InfoReadWorkers = 1;
    s.Wait = {6000, 10};  // a minute: only the connection's going ends it
    Rig rig(s);
    rig.C.AddObject(42, false, u"");
    auto* other = static_cast<TQoIPObject*>(rig.C.AddObject(43, false, u""));
    ASSERT_TRUE(rig.Activate());
    SimIPPanel gone(42, Pelna()), next(43, Vistor(0x18000043));
    gone.SetFaults({.Silent = true});
    ASSERT_TRUE(rig.Online(gone, 42, false));
    ASSERT_TRUE(rig.PumpUntil([&] { return !gone.Requests().empty(); }));
    ASSERT_TRUE(next.Connect(rig.Port()));
    ASSERT_TRUE(next.Identify());
    ASSERT_TRUE(rig.PumpUntil([&] { return other->Connected(); }));
    EXPECT_EQ(rig.C.InfoReadsPending(), 2u);  // the one worker waits for 42
    gone.Reset();
    ASSERT_TRUE(rig.PumpUntil([&] { return other->ExtVersion(); }, 20000));
    EXPECT_EQ(other->DeviceID(), 0x18000043u);
    EXPECT_EQ(gone.Requests(), (std::vector<std::string>{"01"}));
    EXPECT_EQ(rig.C.InfoReadThreads(), 1u);
}
