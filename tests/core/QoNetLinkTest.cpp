// The UDP channel: its address and port, its stream fields, opening the
// socket, and exchanges over loopback against the simulator's UDP transport,
// with the faults of a datagram link (a reply from another address, a late or
// oversize reply, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ChannelTestDevices.h"
#include "core/QoClasses.h"
#include "tests/sim/SimUdp.h"
#include "tests/sim/TestPorts.h"

using namespace linktest;
using qorsim::Fault;
using qorsim::LinkMode;

namespace {

// kHub is the device used whenever a test runs the link in hub mode, and kPanel when it runs
// direct.
constexpr std::uint32_t kPanel = 0x10000005;
constexpr std::uint32_t kHub = 0x40000007;

// Answers command c with c, then the request's second byte and the bytes
// after it counting up: each reply tells which request it answers.
std::shared_ptr<qorsim::FunctionModel> CountingModel(std::uint32_t id, LinkMode mode, std::size_t length = 12) {
    return std::make_shared<qorsim::FunctionModel>(id, mode, [length](const Bytes& req) -> std::optional<Bytes> {
        Bytes r(length);
        r[0] = req[0];
        const std::uint8_t start = req.size() > 1 ? req[1] : 0;
        for (std::size_t i = 1; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(start + i - 1);
        return r;
    });
}

// Builds the exact bytes CountingModel sends, so a reply can be compared with the request it
// should answer.
Bytes CountingReply(std::uint8_t command, std::uint8_t start, std::size_t length = 12) {
    Bytes r(length);
    r[0] = command;
    for (std::size_t i = 1; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(start + i - 1);
    return r;
}

// The buffer must hold both the request and the largest reply allowed, hence the larger of the two
// sizes. len goes in as the request length and comes back as the reply length. On failure the
// reply is left empty, so a stale earlier reply cannot pass a later check.
bool Exchange(TQoChannel& channel, std::uint32_t id, const Bytes& request, Bytes& reply, std::uint16_t maxLen = 63) {
    std::vector<std::uint8_t> buf(std::max<std::size_t>(maxLen, request.size()), 0);
    std::copy(request.begin(), request.end(), buf.begin());
    std::uint16_t len = static_cast<std::uint16_t>(request.size());
    const bool ok = channel.DoDataExchange(id, len, buf.data(), maxLen, 2, 0);
    reply.assign(buf.begin(), buf.begin() + (ok ? len : 0));
    return ok;
}

}  // namespace

TEST(QoNetChannel, AddressTextConvertsBothWays) {
    struct Case {
        const char* Text;
        std::uint32_t IP;
        const char* ReadBack;
    };
    const Case cases[] = {
        {"192.168.1.10", 0xC0A8010A, "192.168.1.10"},
        {"10.0.0.1", 0x0A000001, "10.0.0.1"},
        {"127.0.0.2", 0x7F000002, "127.0.0.2"},
        {"001.002.003.010", 0x0102030A, "1.2.3.10"},  // leading zeros are decimal
        {"255.255.255.255", 0, "0.0.0.0"},            // the all-ones address is refused
        {"0.0.0.0", 0, "0.0.0.0"},
        {"256.1.1.1", 0, "0.0.0.0"},
        {"1.2.3", 0, "0.0.0.0"},
        {"1.2.3.4.5", 0, "0.0.0.0"},
        {" 1.2.3.4", 0, "0.0.0.0"},
        {"1.2.3.4 ", 0, "0.0.0.0"},
        {"1..2.3", 0, "0.0.0.0"},
        {"1.2.3.0004", 0, "0.0.0.0"},
        {"-1.2.3.4", 0, "0.0.0.0"},
        {"panel", 0, "0.0.0.0"},
        {"", 0, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TQoNetChannel ch(nullptr, 1, 5000, 0x01010101u, u"");
        ch.SetIPString(c.Text);
        EXPECT_EQ(ch.IP(), c.IP);
        EXPECT_EQ(ch.IPString(), c.ReadBack);
        // The constructor that takes text must parse exactly like SetIPString.
        TQoNetChannel made(nullptr, 1, 5000, std::string(c.Text), u"");
        EXPECT_EQ(made.IP(), c.IP);
    }
    TQoNetChannel ch(nullptr, 1, 5000, 0xC0A8010Au, u"");
    EXPECT_EQ(ch.IPString(), "192.168.1.10");
    EXPECT_EQ(ch.Port(), 5000);
}

TEST(QoNetChannel, SavesItsFieldsAfterTheChannelsAndLoadsThemByClassName) {
    RegisterQoClasses();
    // Registration order puts the serial channel first and the UDP channel second.
    EXPECT_STREQ(ObjectItemCreator.Entry(0).Name, "TQoSerialChannel");
    EXPECT_STREQ(ObjectItemCreator.Entry(1).Name, "TQoNetChannel");

    TQoNetChannel ch(nullptr, 1, 5000, "192.168.1.10", u"");
    TQoMemoryStream s;
    ch.SaveToStream(s);
    // A UDP channel streams the common channel fields first, then its own port and address; 5000
    // is 0x1388, written low byte first.
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // tag, no children
        0x01, 0x00, 0x00, 0x00,                          // ID
        0x00, 0x00, 0x00, 0x00,                          // description length
        0x00, 0x00, 0x00, 0x00,                          // hub mode
        0x64, 0x00, 0x64, 0x00, 0x02, 0x64, 0x00,        // link settings
        0x88, 0x13,                                      // port 5000
        0x0A, 0x01, 0xA8, 0xC0,                          // 192.168.1.10, host order, little-endian
    };
    EXPECT_EQ(s.Bytes(), expected);

    TQoNetChannel source(nullptr, 7, 6123, 0x0A000002u, u"Склад");
    source.SetHubMode(true);
    source.SetLinkTimeout(250);
    source.SetTag(42);
    TQoMemoryStream tree;
    // A hand-made tree head: the root's tag, one child and the class name in lower case, which the
    // loader still matches to TQoNetChannel.
    tree.WriteU32(0);
    tree.WriteU32(1);
    tree.WriteText32(u"tqonetchannel");
    source.SaveToStream(tree);
    tree.SetPosition(0);
    // A bare TQoObject with no owner serves as the root and creates its child from the class name
    // it reads.
    TQoObject root(nullptr);
    root.LoadFromStream(tree);
    auto* loaded = dynamic_cast<TQoNetChannel*>(root.Item(0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ChannelID(), 7u);
    EXPECT_EQ(loaded->Port(), 6123);
    EXPECT_EQ(loaded->IP(), 0x0A000002u);
    EXPECT_EQ(loaded->Description(), u"Склад");
    EXPECT_TRUE(loaded->HubMode());
    EXPECT_EQ(loaded->LinkTimeout(), 250);
    EXPECT_EQ(loaded->Tag(), 42u);
    // Loading restores the settings but does not open the socket.
    EXPECT_FALSE(loaded->Connected());
    TQoMemoryStream again, original;
    loaded->SaveToStream(again);
    source.SaveToStream(original);
    // Saving the loaded channel again gives the source's bytes.
    EXPECT_EQ(again.Bytes(), original.Bytes());

    // A stream that ends inside the address.
    TQoMemoryStream cut(Bytes(expected.begin(), expected.end() - 2));
    TQoNetChannel target(nullptr, 1, 1, 1u, u"");
    try {
        // The manager answers false on a bad stream, but a channel's own load throws EQoError
        // carrying the load error text.
        target.LoadFromStream(cut);
        ADD_FAILURE() << "loaded";
    } catch (const EQoError& e) {
        EXPECT_STREQ(e.what(), kQoLoadError);
    }
}

TEST(QoNetChannel, OpenRefusesAnAddressOrPortOfZero) {
    struct Case {
        const char* Name;
        std::uint16_t Port;
        std::uint32_t IP;
    };
    const Case cases[] = {{"address 0", 5000, 0}, {"port 0", 0, qorsim::kSimUdpAddress}, {"both", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TQoNetChannel ch(nullptr, 1, c.Port, c.IP, u"");
        // Local port 0 asks for any free local port, so only the zero device address or port can
        // cause the refusal; a BoundPort of 0 means no socket was bound.
        ch.SetLocalPort(0);
        EXPECT_FALSE(ch.Open(false));
        EXPECT_FALSE(ch.Connected());
        EXPECT_EQ(ch.BoundPort(), 0);
    }
}

TEST(QoNetChannel, BindsTheDevicePortExclusivelyUnlessToldOtherwise) {
    const std::uint16_t port = qorsim::TestPort();
    ASSERT_NE(port, 0);
    TQoNetChannel first(nullptr, 1, port, qorsim::kSimUdpAddress, u"");
    TQoNetChannel second(nullptr, 2, port, qorsim::kSimUdpAddress, u"");
    // With no local port set, the channel binds the device's own port number locally.
    ASSERT_TRUE(first.Open(false));
    EXPECT_EQ(first.BoundPort(), port);
    // A second channel on the same port cannot open while the first is open.
    EXPECT_FALSE(second.Open(false));
    first.Close();
    // Closing releases the port, and BoundPort reads 0 again.
    EXPECT_EQ(first.BoundPort(), 0);
    EXPECT_TRUE(second.Open(false));
    second.Close();

    // A device simulated on this machine holds the port number itself: the
    // channel then binds a free local port through the seam.
    qorsim::UdpLinkSim sim;
    ASSERT_TRUE(sim.Ok());
    TQoNetChannel ch(nullptr, 3, sim.Port(), sim.Address(), u"");
    EXPECT_FALSE(ch.Open(false));
    EXPECT_FALSE(ch.LocalPort().has_value());
    ch.SetLocalPort(0);
    ASSERT_TRUE(ch.Open(false));
    EXPECT_NE(ch.BoundPort(), 0);
    // The free port granted is never the simulator's own.
    EXPECT_NE(ch.BoundPort(), sim.Port());
}

TEST(QoNetChannel, SettersChangeNothingWhileOpen) {
    UdpLink link;
    ASSERT_TRUE(link.Channel.Open(false));
    const std::uint16_t port = link.Channel.Port();
    const std::uint16_t bound = link.Channel.BoundPort();
    link.Channel.SetPort(static_cast<std::uint16_t>(port + 1));
    link.Channel.SetIPString("10.1.2.3");
    link.Channel.SetIP(0x0A010203);
    link.Channel.SetLocalPort(std::nullopt);
    EXPECT_EQ(link.Channel.Port(), port);
    EXPECT_EQ(link.Channel.IP(), qorsim::kSimUdpAddress);
    // The local port keeps the 0 it had, and the nullopt is ignored like the other setters.
    EXPECT_EQ(link.Channel.LocalPort(), std::optional<std::uint16_t>(0));
    EXPECT_EQ(link.Channel.BoundPort(), bound);
    // A second Open of an open channel keeps its socket.
    EXPECT_TRUE(link.Channel.Open(false));
    EXPECT_EQ(link.Channel.BoundPort(), bound);
    link.Channel.Close();
    // Once the channel is closed, the setters take effect again.
    link.Channel.SetIPString("10.1.2.3");
    EXPECT_EQ(link.Channel.IPString(), "10.1.2.3");
}

TEST(QoNetChannel, ReceiveTimeOutIsTenTimesTheLinkTimeoutFromTheNextOpen) {
    UdpLink link;
    struct Case {
        std::uint16_t LinkTimeout;
        int Expected;
    };
    // The receive time-out is ten times the link time-out, in milliseconds: 25 gives 250 and 1000
    // gives 10000.
    for (const Case c : {Case{25, 250}, Case{100, 1000}, Case{1000, 10000}}) {
        SCOPED_TRACE(c.LinkTimeout);
        link.Channel.SetLinkTimeout(c.LinkTimeout);
        ASSERT_TRUE(link.Channel.Open(false));
        EXPECT_EQ(link.Channel.ReceiveTimeoutMs(), c.Expected);
        // A change while open waits for the next Open.
        link.Channel.SetLinkTimeout(500);
        EXPECT_EQ(link.Channel.ReceiveTimeoutMs(), c.Expected);
        link.Channel.Close();
    }
    // A closed channel reports a time-out of 0.
    EXPECT_EQ(link.Channel.ReceiveTimeoutMs(), 0);

    // A device that stays silent fails the exchange once the time-out has passed.
    link.Sim.Add(std::make_shared<qorsim::IdentityModel>(kPanel, 1));
    link.Channel.SetLinkTimeout(25);
    ASSERT_TRUE(link.Channel.Open(false));
    link.Sim.InjectFault({Fault::Silence});
    Bytes reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Exchange(link.Channel, kPanel, {1}, reply));
    // The failed exchange lasted at least the full 250 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // The fault covers one exchange only; the next one gets its answer.
    EXPECT_TRUE(Exchange(link.Channel, kPanel, {1}, reply));
}

TEST(QoNetLink, IdentifiesADeviceInBothModesOneDatagramEachWay) {
    for (bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub mode" : "direct");
        UdpLink link(hub);
        const std::uint32_t id = hub ? kHub : kPanel;
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x15, hub ? LinkMode::Hub : LinkMode::Direct));
        ASSERT_TRUE(link.Channel.Open(false));
        // Address 0 is answered too, and the simulator records each request with the address it
        // carried.
        for (std::uint32_t address : {id, 0u}) {
            Bytes reply;
            ASSERT_TRUE(Exchange(link.Channel, address, {1}, reply, 31));
            EXPECT_EQ(reply, qorsim::IdentityReply(id, 0x15));
        }
        const auto requests = link.Sim.Requests();
        // Two exchanges, two requests recorded and no junk, so each exchange was one datagram out
        // and one back.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Address, id);
        EXPECT_EQ(requests[1].Address, 0u);
        EXPECT_EQ(requests[0].Mode, hub ? LinkMode::Hub : LinkMode::Direct);
        EXPECT_EQ(link.Sim.JunkCount(), 0u);

        // A device of the other form never answers.
        link.Sim.RemoveAll();
        // The device now expects the other framing; with a link time-out of 25 the unanswered
        // exchange ends after 250 ms.
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x15, hub ? LinkMode::Direct : LinkMode::Hub));
        link.Channel.Close();
        link.Channel.SetLinkTimeout(25);
        ASSERT_TRUE(link.Channel.Open(false));
        Bytes reply;
        EXPECT_FALSE(Exchange(link.Channel, id, {1}, reply, 31));
    }
}

TEST(QoNetLink, LongestRequestsAndRepliesFitTheFrameBufferAndNoMore) {
    for (bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub mode" : "direct");
        UdpLink link(hub);
        const std::uint32_t id = hub ? kHub : kPanel;
        // Replies as long as the request's second byte asks, telling the request's length.
        link.Sim.Add(std::make_shared<qorsim::FunctionModel>(id, hub ? LinkMode::Hub : LinkMode::Direct,
                                                             [](const Bytes& req) -> std::optional<Bytes> {
                                                                 // The reply is as long as the request's second byte,
                                                                 // at least 2. Byte 0 echoes the command, byte 1
                                                                 // reports the request's length, and the remaining
                                                                 // bytes count up in steps of 7.
                                                                 Bytes r(std::max<std::size_t>(req[1], 2));
                                                                 for (std::size_t i = 0; i < r.size(); ++i)
                                                                     r[i] = static_cast<std::uint8_t>(i * 7);
                                                                 r[0] = req[0];
                                                                 r[1] = static_cast<std::uint8_t>(req.size());
                                                                 return r;
                                                             }));
        link.Channel.SetLinkTimeout(25);
        ASSERT_TRUE(link.Channel.Open(false));

        // Requests: the key byte shares the 256-byte frame buffer.
        const std::uint16_t maxRequest = QoMaxRequestData(hub, true);
        // Hub framing leaves two bytes less room than direct: 245 bytes of request data against
        // 247.
        EXPECT_EQ(maxRequest, hub ? 245 : 247);
        Bytes request(maxRequest, 0x42);
        request[0] = 6;
        request[1] = 20;
        Bytes reply;
        ASSERT_TRUE(Exchange(link.Channel, id, request, reply, 512));
        ASSERT_EQ(reply.size(), 20u);
        // The full-length request arrived whole, as the length echoed in byte 1 shows.
        EXPECT_EQ(reply[1], static_cast<std::uint8_t>(maxRequest));
        request.push_back(0x42);
        const std::size_t seen = link.Sim.RequestCount();
        // One byte over the limit is refused before anything is sent, which the unchanged request
        // count proves.
        EXPECT_FALSE(Exchange(link.Channel, id, request, reply, 512));
        EXPECT_EQ(link.Sim.RequestCount(), seen) << "an over-long request was sent";

        // Replies: the longest whose frame fills 256 bytes passes whole...
        const std::uint8_t longest = hub ? 250 : 252;
        ASSERT_TRUE(Exchange(link.Channel, id, {6, longest}, reply, 512));
        ASSERT_EQ(reply.size(), longest);
        // The last byte holds (longest − 1) × 7 cut to 8 bits, so no byte of the reply was lost or
        // shifted.
        EXPECT_EQ(reply[longest - 1], static_cast<std::uint8_t>((longest - 1) * 7));
        // ...one byte more is an oversize datagram and fails the exchange.
        EXPECT_FALSE(Exchange(link.Channel, id, {6, static_cast<std::uint8_t>(longest + 1)}, reply, 512));

        // A reply longer than the caller's buffer fails, and nothing is
        // written past it.
        Bytes buf(40, 0xCC);
        buf[0] = 6;
        buf[1] = 31;
        std::uint16_t len = 2;
        // With len 2 the request {6, 31} asks for 31 bytes while at most 30 may be written, so the
        // 0xCC from index 30 on must stay untouched.
        EXPECT_FALSE(link.Channel.DoDataExchange(id, len, buf.data(), 30, 2, 0));
        for (std::size_t i = 30; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC) << i;

        // And the link is fine afterwards.
        ASSERT_TRUE(Exchange(link.Channel, id, {6, 9}, reply));
        EXPECT_EQ(reply.size(), 9u);
    }
}

TEST(QoNetLink, FaultsFailCleanlyOrGiveTheExactReplyAndTheLinkRecovers) {
    struct Case {
        const char* Name;
        Fault F;
        bool Ok;
        std::size_t Len;  // reply length on success
    };
    // Only the two changed reply lengths and trailing noise succeed: a frame shorter or longer
    // than usual passes as long as it is valid, and every other fault fails.
    const Case cases[] = {
        {"silence", {Fault::Silence}, false, 0},
        {"garbage before the reply (no resynchronisation over UDP)", {Fault::GarbageFirst, 2}, false, 0},
        {"flipped bit in the check", {Fault::FlipBit}, false, 0},
        {"flipped bit in the data", {Fault::FlipBit, 5}, false, 0},
        {"flipped bit in the start byte", {Fault::FlipBit, 1}, false, 0},
        {"dropped byte", {Fault::DropByte}, false, 0},
        {"truncated frame", {Fault::Truncated, 2}, false, 0},
        {"frame shorter than 5 bytes", {Fault::Truncated, 6}, false, 0},
        {"wrong echo", {Fault::WrongEcho}, false, 0},
        {"key byte 255", {Fault::Key255}, false, 0},
        {"short reply (valid frame)", {Fault::ShortReply}, true, 5},
        {"long reply (valid frame)", {Fault::LongReply}, true, 7},
        {"reply from another address", {Fault::ForeignSender}, false, 0},
        {"oversize datagram holding a valid frame", {Fault::Oversize, 300}, false, 0},
        {"datagram of 257 bytes", {Fault::Oversize, 257}, false, 0},
        {"noise after the frame within 256 bytes", {Fault::Oversize, 256}, true, 6},
        {"reply in two datagrams", {Fault::Split, 20}, false, 0},
    };
    for (bool hub : {false, true}) {
        UdpLink link(hub);
        const std::uint32_t id = hub ? kHub : kPanel;
        link.Sim.Add(std::make_shared<qorsim::IdentityModel>(id, 0x03, hub ? LinkMode::Hub : LinkMode::Direct));
        link.Channel.SetLinkTimeout(25);
        ASSERT_TRUE(link.Channel.Open(false));
        // One open socket serves every case in turn, so each case also checks that the previous
        // fault left nothing behind.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(hub ? "hub: " : "direct: ") + c.Name);
            link.Sim.InjectFault(c.F);
            // The reply count is taken before the exchange so the wait below knows when the faulty
            // reply has been sent.
            const std::size_t replies = link.Sim.ReplyCount();
            Bytes reply;
            EXPECT_EQ(Exchange(link.Channel, id, {1}, reply, 31), c.Ok);
            if (c.Ok) {
                const Bytes full = qorsim::IdentityReply(id, 0x03);
                ASSERT_EQ(reply.size(), c.Len);
                // Only the bytes both replies have are compared, at most 6: all 5 of the short
                // reply, the first 6 of the long one's 7.
                const std::size_t common = std::min<std::size_t>(6, c.Len);
                EXPECT_EQ(Bytes(reply.begin(), reply.begin() + common), Bytes(full.begin(), full.begin() + common));
            }
            // What is left of the reply has arrived before the next request.
            if (c.F.What != Fault::Silence) {
                ASSERT_TRUE(WaitForReplies(link.Sim, replies + 1));
            }
            if (c.F.What == Fault::Split) {
                // A split reply's second datagram must already be queued, so the recovery exchange
                // has to get past it.
                ASSERT_TRUE(WaitForQueuedDatagram(link.Channel.BoundPort()));
            }
            ASSERT_TRUE(Exchange(link.Channel, id, {1}, reply, 31)) << "no recovery";
            EXPECT_EQ(reply, qorsim::IdentityReply(id, 0x03));
        }
    }
}

TEST(QoNetLink, ALateReplyNeverAnswersALaterRequest) {
    UdpLink link;
    link.Sim.Add(CountingModel(kPanel, LinkMode::Direct));
    link.Channel.SetLinkTimeout(25);  // 250 ms
    ASSERT_TRUE(link.Channel.Open(false));
    Bytes reply;

    // The reply comes after the exchange gave up and waits in the socket:
    // the next exchange drops it and gets its own.
    link.Sim.InjectFault({Fault::Late});
    // The request {5, 10} would be answered with {5, 10, 11, ...}; getting a reply that starts 5,
    // 20 proves the stale one was dropped.
    EXPECT_FALSE(Exchange(link.Channel, kPanel, {5, 10}, reply));
    link.Sim.ReleaseLate();
    ASSERT_TRUE(WaitForReplies(link.Sim, 1));
    ASSERT_TRUE(WaitForQueuedDatagram(link.Channel.BoundPort()));
    ASSERT_TRUE(Exchange(link.Channel, kPanel, {5, 20}, reply));
    EXPECT_EQ(reply, CountingReply(5, 20));

    // The late reply arrives while the next exchange waits (just before that
    // exchange's own reply): the next exchange fails, the one after succeeds.
    link.Sim.InjectFault({Fault::HoldUntilNext});
    EXPECT_FALSE(Exchange(link.Channel, kPanel, {5, 30}, reply));
    const std::size_t replies = link.Sim.ReplyCount();
    EXPECT_FALSE(Exchange(link.Channel, kPanel, {6, 40}, reply));
    // Both the held reply and the reply to {6, 40} must have been sent, and one must still be
    // queued, before the final exchange, which has to skip it and take its own {7, 50, ...}.
    ASSERT_TRUE(WaitForReplies(link.Sim, replies + 2));
    ASSERT_TRUE(WaitForQueuedDatagram(link.Channel.BoundPort()));
    ASSERT_TRUE(Exchange(link.Channel, kPanel, {7, 50}, reply));
    EXPECT_EQ(reply, CountingReply(7, 50));
}

TEST(QoNetLink, AFloodOfNoiseFailsTheExchangeAndTheLinkComesBack) {
    UdpLink link;
    link.Sim.Add(std::make_shared<qorsim::IdentityModel>(kPanel, 1));
    link.Channel.SetLinkTimeout(25);
    ASSERT_TRUE(link.Channel.Open(false));
    Bytes reply;
    ASSERT_TRUE(Exchange(link.Channel, kPanel, {1}, reply));  // the simulator learns where we are
    // While the noise lasts the simulator answers nothing.
    link.Sim.InjectFault({Fault::EndlessNoise});
    EXPECT_FALSE(Exchange(link.Channel, kPanel, {1}, reply));
    link.Sim.ClearNoise();
    ASSERT_TRUE(link.Sim.WaitUntilQuiet());
    // Noise still queued is dropped a bounded number of datagrams at a time.
    bool back = false;
    // Five attempts are allowed for draining the noise left in the socket, and the first success
    // must carry the real reply.
    for (int i = 0; i < 5 && !back; ++i) back = Exchange(link.Channel, kPanel, {1}, reply);
    EXPECT_TRUE(back);
    EXPECT_EQ(reply, qorsim::IdentityReply(kPanel, 1));
}

TEST(QoNetLink, ClosedChannelAndEmptyTransfersFail) {
    UdpLink link;
    link.Sim.Add(std::make_shared<qorsim::IdentityModel>(kPanel, 1));
    // Only the first byte is 1 and the rest are 0; 300 bytes leave room beyond every MaxLen used
    // here.
    std::uint8_t buf[300] = {1};
    std::uint16_t len = 1;
    // The channel is not open yet, so all three calls fail.
    EXPECT_FALSE(link.Channel.DataExchange(kPanel, len, buf, 31));
    std::uint16_t count = 1;
    EXPECT_FALSE(link.Channel.WriteData(count, buf, 31));
    EXPECT_FALSE(link.Channel.ReadData(count, buf, 31));

    ASSERT_TRUE(link.Channel.Open(false));
    count = 0;
    // Zero-length transfers fail even on an open channel and send nothing, as the request count of
    // 0 shows.
    EXPECT_FALSE(link.Channel.WriteData(count, buf, 31));
    EXPECT_FALSE(link.Channel.ReadData(count, buf, 31));
    len = 0;
    EXPECT_FALSE(link.Channel.DataExchange(kPanel, len, buf, 31));
    EXPECT_EQ(link.Sim.RequestCount(), 0u);
    // Raw datagrams both ways.
    count = 1;
    ASSERT_TRUE(link.Channel.WriteData(count, buf, 31));
    // count comes back as the number of bytes sent.
    EXPECT_EQ(count, 1);
    // The simulator has taken it (as no request) and knows where we are.
    ASSERT_TRUE(link.Sim.WaitUntil([&] { return link.Sim.JunkCount() > 0; }, 5000));
    ASSERT_EQ(link.Sim.JunkCount(), 1u);
    link.Sim.SendToPeer({9, 8, 7});
    count = 1;
    ASSERT_TRUE(link.Channel.ReadData(count, buf, 31));
    // count comes back as the datagram's length, 3, not the 1 passed in.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(buf[0], 9);
    // The second argument sends the datagram from another address.
    link.Sim.SendToPeer({9, 8, 7}, true);
    count = 1;
    EXPECT_FALSE(link.Channel.ReadData(count, buf, 31));
    EXPECT_EQ(count, 0) << "a datagram from another address is consumed";
    // ReadData takes up to MaxLen + 1 bytes; a longer datagram is refused.
    link.Sim.SendToPeer(Bytes(32, 1));
    count = 1;
    EXPECT_TRUE(link.Channel.ReadData(count, buf, 31));
    EXPECT_EQ(count, 32);
    link.Sim.SendToPeer(Bytes(33, 1));
    count = 1;
    EXPECT_FALSE(link.Channel.ReadData(count, buf, 31));
    EXPECT_EQ(count, 0);
}

TEST(QoNetLink, DetectSingleDeviceTriesAHubFirstThenAPanel) {
    TestDeviceSide side;
    struct Case {
        const char* Name;
        std::shared_ptr<qorsim::DeviceModel> Device;
        bool Found;
        std::uint32_t ID;
        bool HubMode;
    };
    const Case cases[] = {
        {"a hub", std::make_shared<qorsim::IdentityModel>(kHub, 0, LinkMode::Hub), true, kHub, true},
        {"a panel", std::make_shared<qorsim::IdentityModel>(0x18000042, 4), true, 0x18000042, false},
        {"nothing", nullptr, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        UdpLink link;
        if (c.Device) link.Sim.Add(c.Device);
        link.Channel.SetLinkTimeout(25);
        link.Channel.SetLinkAttemptDelay(25);
        // Starting from 0xFFFFFFFF shows that the ID is written on failure too, as 0.
        std::uint32_t id = 0xFFFFFFFF;
        EXPECT_EQ(link.Channel.DetectSingleDeviceID(id), c.Found);
        EXPECT_EQ(id, c.ID);
        // Hub mode is left at what was found: on for the hub, off for a panel or when nothing
        // answers.
        EXPECT_EQ(link.Channel.HubMode(), c.HubMode);
        // Detection leaves the channel closed and adds no device.
        EXPECT_FALSE(link.Channel.Connected());
        EXPECT_EQ(link.Channel.DeviceCount(), 0);
        // Every detection request went to address 0.
        for (const auto& r : link.Sim.Requests()) EXPECT_EQ(r.Address, 0u);
    }
}
