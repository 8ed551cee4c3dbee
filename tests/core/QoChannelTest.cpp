// The channel base and the serial channel on a recording fake port: settings,
// the device list mechanics, polling start and stop, the exchange pause, the
// port's life.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ChannelTestDevices.h"
#include "core/QoClasses.h"
#include "core/QoManager.h"

using namespace linktest;
using qor::platform::FakeSerialPort;

namespace {

// Counts the recorded port events of one kind.
std::size_t CountOps(const FakeSerialPort& port, FakeSerialPort::Op op) {
    std::size_t n = 0;
    for (const auto& e : port.Events()) n += e.Kind == op;
    return n;
}

}  // namespace

// The member pointers let one loop cover all three timing setters. Each keeps 25..1000 and ignores
// values outside that range, so the default of 100 stays.
TEST(QoChannel, SettersKeepTheirRanges) {
    TQoSerialChannel ch(nullptr, 1, 1, u"");
    struct Case {
        void (TQoChannel::*Set)(std::uint16_t);
        std::uint16_t (TQoChannel::*Get)() const;
    } cases[] = {{&TQoChannel::SetLinkTimeout, &TQoChannel::LinkTimeout},
                 {&TQoChannel::SetLinkAttemptDelay, &TQoChannel::LinkAttemptDelay},
                 {&TQoChannel::SetLinkDelay, &TQoChannel::LinkDelay}};
    for (const auto& c : cases) {
        EXPECT_EQ((ch.*c.Get)(), 100);
        for (std::uint16_t bad : {0, 24, 1001, 65535}) {
            (ch.*c.Set)(bad);
            EXPECT_EQ((ch.*c.Get)(), 100);
        }
        (ch.*c.Set)(25);
        EXPECT_EQ((ch.*c.Get)(), 25);
        (ch.*c.Set)(1000);
        EXPECT_EQ((ch.*c.Get)(), 1000);
    }
    // Link attempts accept 1..10; 0 and 11 leave the default of 2.
    EXPECT_EQ(ch.MaxLinkAttempts(), 2);
    ch.SetMaxLinkAttempts(0);
    ch.SetMaxLinkAttempts(11);
    EXPECT_EQ(ch.MaxLinkAttempts(), 2);
    ch.SetMaxLinkAttempts(10);
    EXPECT_EQ(ch.MaxLinkAttempts(), 10);
    ch.SetMaxLinkAttempts(1);
    EXPECT_EQ(ch.MaxLinkAttempts(), 1);
    EXPECT_EQ(ch.ChannelType(), 0);
    EXPECT_FALSE(ch.HubMode());
    EXPECT_FALSE(ch.Connected());
}

// Both channels are loaded through a stream into one root, which makes them siblings that share
// one set of IDs.
TEST(QoChannel, ChannelIDStaysUniqueAmongSiblings) {
    RegisterQoClasses();
    TQoSerialChannel a(nullptr, 1, 1, u""), b(nullptr, 2, 1, u"");
    TQoMemoryStream s;
    // The stream starts with a zero word and a child count of 2, then holds each child as its
    // class name followed by the child's own saved data.
    s.WriteU32(0);
    s.WriteU32(2);
    for (auto* c : {&a, &b}) {
        s.WriteText32(u"TQoSerialChannel");
        c->SaveToStream(s);
    }
    TQoObject root(nullptr);
    s.SetPosition(0);
    root.LoadFromStream(s);
    auto* first = dynamic_cast<TQoChannel*>(root.Item(0));
    auto* second = dynamic_cast<TQoChannel*>(root.Item(1));
    second->SetChannelID(1);
    // ID 1 belongs to the first channel, so the request is ignored and 2 stays.
    EXPECT_EQ(second->ChannelID(), 2u);
    second->SetChannelID(3);
    EXPECT_EQ(second->ChannelID(), 3u);
    first->SetChannelID(3);
    // ID 3 is taken by the second channel now, so the first keeps 1.
    EXPECT_EQ(first->ChannelID(), 1u);
}

// A channel holds either only hubs (HubMode true) or only other devices. Each case checks which
// IDs are accepted and the hub mode after every step.
TEST(QoChannel, AddDeviceModeAndDuplicateRules) {
    TestDeviceSide side;
    struct Step {
        std::uint32_t ID;
        bool Added;
        bool HubModeAfter;
    };
    struct Case {
        const char* Name;
        bool StartInHubMode;
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {"hub onto a channel with a panel is refused", false, {{0x10000001, true, false}, {0x40000001, false, false}}},
        {"panel onto an empty hub-mode channel switches hub mode off", true, {{0x10000001, true, false}}},
        {"hub onto an empty channel switches hub mode on", false, {{0x40000001, true, true}, {0x40000002, true, true}}},
        {"panel onto a channel of hubs is refused", false, {{0x40000001, true, true}, {0x18000001, false, true}}},
        {"duplicate ID is refused", false, {{0x10000001, true, false}, {0x10000001, false, false}}},
        {"family without a class creates nothing but may switch hub mode off", true, {{0x22000001, false, false}}},
        {"panels and power supplies share a direct channel",
         false,
         {{0x10000001, true, false}, {0x18000002, true, false}, {0x60000003, true, false}}},
        {"a failing creation adds nothing", false, {{0x1000DEAD, false, false}, {0x10000001, true, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh channel for each case, so no case sees another's devices.
        TQoSerialChannel ch(nullptr, 1, 1, u"");
        ch.SetHubMode(c.StartInHubMode);
        std::uint16_t count = 0;
        for (const auto& s : c.Steps) {
            TQoDevice* d = ch.AddDevice(s.ID, u"", nullptr);
            EXPECT_EQ(d != nullptr, s.Added) << std::hex << s.ID;
            // Only devices actually created are counted, and DeviceCount must match that count
            // after each step.
            count = static_cast<std::uint16_t>(count + (d != nullptr));
            if (d) {
                EXPECT_EQ(IDOf(d), s.ID);
            }
            EXPECT_EQ(ch.HubMode(), s.HubModeAfter);
            EXPECT_EQ(ch.DeviceCount(), count);
        }
    }
}

// IDs must be unique across all channels of one controller, not just within a channel.
TEST(QoChannel, AddDeviceRefusesAnIDOfAnotherChannelOfTheController) {
    TestDeviceSide side;
    TQoController controller(nullptr);
    auto* one = controller.AddChannel(1, std::uint8_t{1}, u"");
    auto* two = controller.AddChannel(2, std::uint8_t{1}, u"");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(one->AddDevice(0x10000007, u"", nullptr), nullptr);
    EXPECT_EQ(two->AddDevice(0x10000007, u"", nullptr), nullptr);
    EXPECT_EQ(two->DeviceCount(), 0);
    // Behind a hub of another channel counts too.
    ASSERT_NE(two->AddDevice(0x40000001, u"", nullptr), nullptr);
    EXPECT_EQ(one->AddDevice(0x40000001, u"", nullptr), nullptr);
}

TEST(QoChannel, DeviceLookupsAndRemoval) {
    TestDeviceSide side;
    DisconnectRecorder owner;
    FakeLink link(false, &owner);
    TQoChannel& ch = *link.Channel;
    for (std::uint32_t id : {0x10000001u, 0x10000002u, 0x60000003u}) ASSERT_NE(ch.AddDevice(id, u"", nullptr), nullptr);
    EXPECT_EQ(IDOf(ch.GetDeviceByIndex(2)), 0x60000003u);
    EXPECT_EQ(ch.GetDeviceByIndex(3), nullptr);
    EXPECT_EQ(IDOf(ch.GetDeviceByID(0x10000002)), 0x10000002u);
    EXPECT_EQ(ch.GetDeviceByID(0x10000009), nullptr);
    EXPECT_TRUE(ch.IsDeviceIDAlreadyExists(0x10000001));
    for (std::uint16_t i = 0; i < ch.DeviceCount(); ++i) ch.GetDeviceByIndex(i)->SetTag(1);

    // Closed channel: removal raises nothing.
    ch.RemoveDeviceByID(0x10000001);
    EXPECT_TRUE(owner.Left().empty());
    EXPECT_EQ(ch.DeviceCount(), 2);
    ch.RemoveDeviceByID(0x10000009);
    EXPECT_EQ(ch.DeviceCount(), 2);

    // Open and polled: a device the host marked (Tag) leaves with its
    // disconnection; an unmarked one leaves silently.
    ASSERT_TRUE(ch.Open(true));
    ASSERT_TRUE(ch.ScanInProgress());
    ch.RemoveDevice(ch.GetDeviceByID(0x60000003));
    EXPECT_EQ(owner.Left(), std::vector<std::uint32_t>{0x60000003});
    EXPECT_EQ(ch.DeviceCount(), 1);
    ch.GetDeviceByID(0x10000002)->SetTag(0);
    ch.RemoveDevice(ch.GetDeviceByID(0x10000002));
    EXPECT_EQ(owner.Left().size(), 1u);
    EXPECT_EQ(ch.DeviceCount(), 0);
    // Removing null is a no-op.
    ch.RemoveDevice(nullptr);
    ch.Close();
}

TEST(QoChannel, PollingRunsOnlyWhileOpen) {
    TestDeviceSide side;
    FakeLink link;
    TQoChannel& ch = *link.Channel;
    EXPECT_FALSE(ch.StartScan());  // closed
    ASSERT_TRUE(ch.Open(false));
    EXPECT_FALSE(ch.ScanInProgress());
    ASSERT_TRUE(ch.Open(true));  // already open: only starts polling
    EXPECT_TRUE(ch.ScanInProgress());
    // The second Open only started polling; the port itself was opened once.
    EXPECT_EQ(CountOps(*link.Port, FakeSerialPort::Op::Open), 1u);
    // A second StartScan is refused while a scan is already running.
    EXPECT_FALSE(ch.StartScan());  // one thread at a time
    EXPECT_TRUE(ch.ScanInProgress());
    ch.Close();
    EXPECT_FALSE(ch.ScanInProgress());
    EXPECT_FALSE(ch.Connected());
    const std::size_t events = link.Port->Events().size();
    ch.Close();  // closing a closed channel does nothing
    EXPECT_EQ(link.Port->Events().size(), events);
}

TEST(QoChannel, OpenFailsCleanlyAndPortWaitsForClose) {
    FakeLink link;
    TQoSerialChannel& ch = *link.Channel;
    // The factory makes the next port fail on Open, and the failed open must leave the channel
    // disconnected.
    ch.SetPortFactory([&] {
        auto port = std::make_unique<FakeSerialPort>();
        port->FailOn(FakeSerialPort::Op::Open);
        link.Port = port.get();
        return port;
    });
    EXPECT_FALSE(ch.Open(true));
    EXPECT_FALSE(ch.Connected());

    TQoSerialChannel missing(nullptr, 1, static_cast<std::uint8_t>(NextCom()), u"");
    // The port number is bound to a path that does not exist, so the real open fails.
    qorsim::BindCom(missing.Port(), "/nonexistent/tty-for-test");
    EXPECT_FALSE(missing.Open(false));
    EXPECT_FALSE(missing.Connected());
    // Port 0 cannot be opened at all.
    TQoSerialChannel zero(nullptr, 1, 0, u"");
    EXPECT_FALSE(zero.Open(false));

    FakeLink ok;
    ASSERT_TRUE(ok.Channel->Open(false));
    const std::uint8_t port = ok.Channel->Port();
    ok.Channel->SetPort(static_cast<std::uint8_t>(port + 1));
    // Changing the port while open is ignored; it takes effect only after Close.
    EXPECT_EQ(ok.Channel->Port(), port);
    ok.Channel->Close();
    ok.Channel->SetPort(static_cast<std::uint8_t>(port + 1));
    EXPECT_EQ(ok.Channel->Port(), port + 1);
    // With no open port, both line calls fail.
    EXPECT_FALSE(ok.Channel->ClearPortBuffer());
    EXPECT_FALSE(ok.Channel->SetCommPortParity(true));
}

TEST(QoChannel, FailingLineStepsFailTheExchange) {
    using Op = FakeSerialPort::Op;
    // Each line step made to fail in turn fails the exchange. Clearing the failure lets the very
    // next exchange succeed, so the channel stays usable.
    for (Op op : {Op::Purge, Op::SetParity, Op::Write, Op::Drain, Op::Read}) {
        FakeLink link;
        link.Answer = [](const qorsim::SimRequest& r) { return FakeLink::Reply(r, {1, 2}); };
        ASSERT_TRUE(link.Channel->Open(false));
        link.Port->FailOn(op);
        std::uint8_t buf[15] = {1};
        std::uint16_t len = 1;
        EXPECT_FALSE(link.Channel->DoDataExchange(0x10000001, len, buf, 15, 2, 0)) << static_cast<int>(op);
        link.Port->FailOn(op, false);
        len = 1;
        EXPECT_TRUE(link.Channel->DoDataExchange(0x10000001, len, buf, 15, 2, 0));
    }
}

TEST(QoChannel, DoDataExchangeMakesOneExchangeThenPauses) {
    FakeLink link;
    bool answer = true;
    link.Answer = [&](const qorsim::SimRequest& r) -> std::optional<Bytes> {
        if (!answer) return std::nullopt;
        return FakeLink::Reply(r, {1});
    };
    ASSERT_TRUE(link.Channel->Open(false));
    for (bool ok : {true, false}) {
        answer = ok;
        link.Port->ClearEvents();
        std::uint8_t buf[15] = {1};
        std::uint16_t len = 1;
        const auto start = std::chrono::steady_clock::now();
        // With 5 attempts allowed and a 100 ms pause, both a reply and silence take at least the
        // pause, and silence is not retried.
        EXPECT_EQ(link.Channel->DoDataExchange(0x10000001, len, buf, 15, 5, 100), ok);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        // One request (key byte + rest), however many attempts were allowed.
        EXPECT_EQ(CountOps(*link.Port, FakeSerialPort::Op::Write), 2u);
    }
}

TEST(QoChannel, SilentRestartReopensThePortAndKeepsTheChannelConnected) {
    FakeLink link(true);
    link.Answer = [](const qorsim::SimRequest& r) { return FakeLink::Reply(r, {1, 9}); };
    ASSERT_TRUE(link.Channel->Open(false));
    link.Port->ClearEvents();
    // A silent restart closes and reopens the port, then sets the line to 57600 baud with no
    // parity, as the event order checked below shows.
    link.Channel->PortSilentRestart();
    const auto ev = link.Port->Events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0].Kind, FakeSerialPort::Op::Close);
    EXPECT_EQ(ev[1].Kind, FakeSerialPort::Op::Open);
    EXPECT_EQ(ev[2].Kind, FakeSerialPort::Op::SetLine);
    EXPECT_EQ(ev[2].Value, 57600u);
    EXPECT_EQ(ev[2].ParityBit, qor::platform::Parity::None);
    EXPECT_TRUE(link.Channel->Connected());

    // A reopen that fails leaves the channel connected but every exchange failing,
    // until a later restart succeeds.
    link.Port->FailOn(FakeSerialPort::Op::Open);
    link.Channel->PortSilentRestart();
    EXPECT_TRUE(link.Channel->Connected());
    std::uint8_t buf[15] = {1};
    std::uint16_t len = 1;
    EXPECT_FALSE(link.Channel->DoDataExchange(0x40000001, len, buf, 15, 2, 0));
    link.Port->FailOn(FakeSerialPort::Op::Open, false);
    link.Channel->PortSilentRestart();
    len = 1;
    EXPECT_TRUE(link.Channel->DoDataExchange(0x40000001, len, buf, 15, 2, 0));
}

TEST(QoChannel, AReplyThatArrivedInTimeIsReadHoweverLateItsReaderLooks) {
    // A reader that the machine runs only every 1.5 s: by its second look the
    // reply's deadline has passed, but the whole reply had arrived at once.
    struct LaggingClock : qor::platform::Clock {
        // Each reading moves time forward 1.5 s, so any deadline has passed by the reader's next
        // look.
        std::int64_t MonotonicMicros() const override { return Now += 1'500'000; }
        // The field is mutable because the const reader changes it, and atomic in case another
        // thread reads the clock.
        mutable std::atomic<std::int64_t> Now{0};
    } clock;
    // The lagging clock is in use only within this test's scope.
    qor::platform::ScopedTime lagging(&clock);
    FakeLink link;
    link.Answer = [](const qorsim::SimRequest& r) { return FakeLink::Reply(r, {1, 0x42, 0x43}); };
    ASSERT_TRUE(link.Channel->Open(false));
    std::uint8_t buf[15] = {1};
    std::uint16_t len = 1;
    ASSERT_TRUE(link.Channel->DoDataExchange(0x10000001, len, buf, 15, 1, 0));
    // All three reply bytes are read even though the deadline passed, because they had all
    // arrived.
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{1, 0x42, 0x43}));
    // Past the deadline nothing more is waited for: a line that sends nothing
    // fails at once.
    link.Answer = [](const qorsim::SimRequest&) { return std::nullopt; };
    len = 1;
    EXPECT_FALSE(link.Channel->DoDataExchange(0x10000001, len, buf, 15, 1, 0));
}
