// The TCP reactor over loopback, pumped from the test thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Clock.h"
#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"

using qor::platform::kLoopbackIPv4;
using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;
using qor::platform::TcpReactorSettings;

namespace {

// A blocking loopback client.
class Client {
public:
    Client() { FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    explicit Client(std::uint16_t port) : Client() { Connect(port); }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connect(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopbackIPv4);
        a.sin_port = htons(port);
        return ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    std::uint16_t LocalPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool Send(const std::string& text) {
        return ::send(FFd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads what is there, waiting at most timeoutMs for it. Empty on end of
    // stream or time-out; Closed() tells which.
    std::string Read(int timeoutMs, std::size_t max = 65536) {
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t n = ::recv(FFd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            FClosed = true;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // Reads until count bytes came or the stream ended.
    std::string ReadExactly(std::size_t count) {
        std::string all;
        while (all.size() < count && !FClosed) {
            const std::string piece = Read(20000, count - all.size());
            if (piece.empty()) break;
            all += piece;
        }
        return all;
    }
    // True when the server closed the connection (end of stream or reset).
    bool SeesClose() {
        while (!FClosed) {
            if (Read(10000).empty() && !FClosed) return false;
        }
        return true;
    }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }
    int Fd() const { return FFd; }
    // Without waiting: has the server closed it?
    bool ClosedNow() {
        Read(0);
        return FClosed;
    }

private:
    int FFd = -1;
    bool FClosed = false;
};

// Pumps until done() holds; the bound only keeps a broken reactor from
// hanging the run.
// Waits until done() holds (bytes the kernel has taken in, say), looking again
// each time this thread runs; false at the ceiling, which only ends a hung test.
bool WaitUntil(const std::function<bool()>& done) {
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > ceiling) return false;
        std::this_thread::yield();
    }
    return true;
}

bool PumpUntil(TcpReactor& reactor, const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        reactor.Pump(50);
    }
    return true;
}

// Records every notification; reads whatever is pending into the
// connection's text.
struct Recorder {
    std::vector<std::string> Log;
    std::map<TcpConnectionId, std::string> Text;
    std::map<TcpConnectionId, TcpConnectionInfo> Connected;
    std::map<TcpConnectionId, TcpConnectionInfo> Disconnected;
    std::vector<int> Errors;
    std::function<void(TcpReactor&, const TcpConnectionInfo&)> AfterRead;

    void Attach(TcpReactor& r) {
        r.OnConnect = [this](TcpReactor&, const TcpConnectionInfo& c) {
            Log.push_back("connect " + std::to_string(c.Id));
            Connected[c.Id] = c;
        };
        r.OnDisconnect = [this](TcpReactor&, const TcpConnectionInfo& c) {
            Log.push_back("disconnect " + std::to_string(c.Id));
            EXPECT_EQ(Disconnected.count(c.Id), 0u) << "reported twice";
            Disconnected[c.Id] = c;
        };
        r.OnRead = [this](TcpReactor& reactor, const TcpConnectionInfo& c) {
            EXPECT_GT(reactor.PendingBytes(c.Id), 0u);
            std::vector<std::uint8_t> bytes;
            reactor.Receive(c.Id, bytes);
            Text[c.Id].append(bytes.begin(), bytes.end());
            if (AfterRead) AfterRead(reactor, c);
        };
        r.OnError = [this](TcpReactor&, const TcpConnectionInfo& c, int& code) {
            Log.push_back("error " + std::to_string(c.Id));
            Errors.push_back(code);
            code = 0;
        };
    }
};

// The owner names a connection (its Data) by its first complete line.
void NameByFirstLine(Recorder& rec) {
    rec.AfterRead = [&rec](TcpReactor& r, const TcpConnectionInfo& c) {
        if (rec.Text[c.Id].find('\n') != std::string::npos) r.SetData(c.Id, 7);
    };
}

TcpReactorSettings WithLogin(unsigned ms) {
    TcpReactorSettings settings;
    settings.LoginTimeoutMs = ms;
    return settings;
}

// Connects the clients one after the other, each accepted before the next,
// and returns their connections' numbers in that order.
std::vector<TcpConnectionId> ConnectInTurn(TcpReactor& reactor, Recorder& rec, std::initializer_list<Client*> clients) {
    std::vector<TcpConnectionId> ids;
    for (Client* c : clients) {
        const std::size_t before = rec.Connected.size();
        EXPECT_TRUE(c->Connect(reactor.LocalPort()));
        EXPECT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == before + 1; }));
        ids.push_back(rec.Connected.rbegin()->first);
    }
    return ids;
}

// The monotonic clock the login times follow, moved by the test.
class MovingClock : public qor::platform::Clock {
public:
    std::int64_t MonotonicMicros() const override { return FNow.load(); }
    void AdvanceMs(std::int64_t ms) { FNow += ms * 1000; }

private:
    std::atomic<std::int64_t> FNow{std::int64_t{1} << 40};
    qor::platform::ScopedTime FTime{this};  // last: the clock goes out of use first
};

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

}  // namespace

TEST(TcpReactor, ManyClientsAndLinesSplitOverWrites) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    const std::uint16_t port = reactor.LocalPort();
    ASSERT_NE(port, 0);

    constexpr int kClients = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == kClients; }));

    // Which connection is which client: by the client's port.
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& [id, info] : rec.Connected) {
        EXPECT_EQ(info.RemoteAddress, kLoopbackIPv4);
        EXPECT_EQ(info.Data, 0u);
        byPort[info.RemotePort] = id;
    }
    ASSERT_EQ(byPort.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(byPort.count(clients[i]->LocalPort()), 1u);
        EXPECT_TRUE(reactor.SetData(byPort[clients[i]->LocalPort()], 1000u + static_cast<unsigned>(i)));
    }

    // Each line goes out in three pieces with pumps between them.
    auto lineOf = [](int i) { return "$$$#" + std::to_string(i) + "#LOG1#payload-" + std::to_string(i * i) + "\r\n"; };
    for (int piece = 0; piece < 3; ++piece) {
        for (int i = 0; i < kClients; ++i) {
            const std::string line = lineOf(i);
            const std::size_t a = line.size() / 3 * static_cast<std::size_t>(piece);
            const std::size_t b = piece == 2 ? line.size() : line.size() / 3 * static_cast<std::size_t>(piece + 1);
            ASSERT_TRUE(clients[i]->Send(line.substr(a, b - a)));
        }
        reactor.Pump(0);
    }
    ASSERT_TRUE(PumpUntil(reactor, [&] {
        for (int i = 0; i < kClients; ++i) {
            if (rec.Text[byPort[clients[i]->LocalPort()]].size() < lineOf(i).size()) return false;
        }
        return true;
    }));
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(rec.Text[byPort[clients[i]->LocalPort()]], lineOf(i));

    // The table lists them in accept order with their slots.
    const auto table = reactor.Connections();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kClients));
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].Id, table[i].Id);
    TcpConnectionInfo info;
    ASSERT_TRUE(reactor.Connection(byPort[clients[5]->LocalPort()], info));
    EXPECT_EQ(info.Data, 1005u);

    // Every close is reported once, with the slot it had.
    const std::uint16_t port7 = clients[7]->LocalPort();
    for (auto& c : clients) c->Close();
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == kClients; }));
    EXPECT_EQ(reactor.ConnectionCount(), 0u);
    EXPECT_EQ(rec.Disconnected[byPort[port7]].Data, 1007u);
    EXPECT_TRUE(rec.Errors.empty());

    // A stale number only fails.
    const TcpConnectionId gone = table.front().Id;
    EXPECT_FALSE(reactor.Send(gone, "x"));
    EXPECT_FALSE(reactor.SetData(gone, 1));
    EXPECT_EQ(reactor.PendingBytes(gone), 0u);
    EXPECT_FALSE(reactor.Connection(gone, info));
}

TEST(TcpReactor, ConnectComesBeforeReadAndEndOfStreamAfterTheLastBytes) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0));
    {
        Client c(reactor.LocalPort());
        // Bytes and the close arrive before the server pumps at all.
        ASSERT_TRUE(c.Send("hello\r\n"));
    }
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 1; }));
    ASSERT_EQ(rec.Log.size(), 2u);
    EXPECT_EQ(rec.Log[0], "connect 1");
    EXPECT_EQ(rec.Log[1], "disconnect 1");
    EXPECT_EQ(rec.Text[1], "hello\r\n");
}

TEST(TcpReactor, LargeSendToASlowReaderArrivesWholeAndInOrder) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client client(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 1; }));
    const TcpConnectionId id = rec.Connected.begin()->first;

    // Two sends back to back: far more than the socket buffers hold, so the
    // second waits behind the rest of the first.
    const std::string big = Pattern(6 << 20);
    ASSERT_TRUE(reactor.Send(id, big.substr(0, 4 << 20)));
    ASSERT_TRUE(reactor.Send(id, big.substr(4 << 20)));
    EXPECT_GT(reactor.QueuedBytes(id), 0u);  // the system took only part of it

    std::string got;
    std::thread reader([&] {
        // Slow: small reads.
        while (got.size() < big.size()) {
            const std::string piece = client.Read(20000, 4096);
            if (piece.empty()) break;
            got += piece;
        }
    });
    const bool done = PumpUntil(reactor, [&] { return reactor.QueuedBytes(id) == 0; });
    reader.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_TRUE(rec.Errors.empty());
}

TEST(TcpReactor, QueueCapRefusesASendWhole) {
    TcpReactorSettings settings;
    settings.MaxQueuedBytes = 1 << 20;
    TcpReactor reactor(settings);
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client client(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 1; }));
    const TcpConnectionId id = rec.Connected.begin()->first;
    EXPECT_FALSE(reactor.Send(id, Pattern((1 << 20) + 1)));
    EXPECT_EQ(reactor.QueuedBytes(id), 0u);
    // From a worker the bytes wait in the queue until the next pump: up to
    // the cap they are taken, one byte more is refused.
    std::thread worker([&] {
        EXPECT_TRUE(reactor.Send(id, Pattern((1 << 20) - 1)));
        EXPECT_TRUE(reactor.Send(id, "z"));
        EXPECT_FALSE(reactor.Send(id, "y"));
    });
    worker.join();
    EXPECT_EQ(reactor.QueuedBytes(id), std::size_t{1} << 20);
    // After the pump has handed bytes to the system there is room again.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return reactor.QueuedBytes(id) < (1u << 20); }));
    EXPECT_TRUE(reactor.Send(id, "y"));
    const std::string expected = Pattern((1 << 20) - 1) + "zy";
    std::string got;
    std::thread reader([&] { got = client.ReadExactly(expected.size()); });
    const bool sent = PumpUntil(reactor, [&] { return reactor.QueuedBytes(id) == 0; });
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == expected);
}

TEST(TcpReactor, AFloodIsReadATurnAtATimeAndTheOthersBetweenItsTurns) {
    TcpReactorSettings settings;
    settings.MaxReadPerTurn = 1024;
    TcpReactor reactor(settings);
    Recorder rec;
    rec.Attach(reactor);
    std::vector<std::size_t> takes;  // bytes of each read of the flood
    std::size_t floodWhenGood = 0;   // flood bytes read when the good line came
    TcpConnectionId floodId = 0, goodId = 0;
    std::size_t floodSeen = 0;
    rec.AfterRead = [&](TcpReactor&, const TcpConnectionInfo& c) {
        if (c.Id == floodId) takes.push_back(rec.Text[c.Id].size() - std::exchange(floodSeen, rec.Text[c.Id].size()));
        if (c.Id == goodId && rec.Text[c.Id] == "good\n") floodWhenGood = rec.Text[floodId].size();
    };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client flood(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 1; }));
    Client good(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 2; }));
    floodId = rec.Connected.begin()->first;
    goodId = rec.Connected.rbegin()->first;

    // The flood is waiting whole before the good line comes; then both are
    // read, the good line in the first turn, the flood over many.
    const std::string bytes = Pattern(32 * 1024);
    std::thread writer([&] { EXPECT_TRUE(flood.Send(bytes)); });
    const bool floodWaits = WaitUntil([&] { return reactor.PendingBytes(floodId) >= bytes.size(); }) &&
                            reactor.PendingBytes(floodId) == bytes.size();
    ASSERT_TRUE(good.Send("good\n"));
    WaitUntil([&] { return reactor.PendingBytes(goodId) >= 5; });
    const bool read = PumpUntil(reactor, [&] { return rec.Text[floodId].size() == bytes.size(); });
    writer.join();
    ASSERT_TRUE(floodWaits);
    ASSERT_TRUE(read);
    EXPECT_EQ(rec.Text[goodId], "good\n");
    EXPECT_LE(floodWhenGood, settings.MaxReadPerTurn);
    EXPECT_GE(takes.size(), bytes.size() / settings.MaxReadPerTurn);
    EXPECT_LE(*std::max_element(takes.begin(), takes.end()), settings.MaxReadPerTurn);
    EXPECT_TRUE(rec.Text[floodId] == bytes);
}

TEST(TcpReactor, AConnectionThatNamesNothingWithinItsLoginTimeIsClosed) {
    TcpReactor reactor(WithLogin(200));
    Recorder rec;
    rec.Attach(reactor);
    NameByFirstLine(rec);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client named(reactor.LocalPort());
    ASSERT_TRUE(named.Send("me\n"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Text.size() == 1; }));
    Client silent(reactor.LocalPort()), trickling(reactor.LocalPort());
    ASSERT_TRUE(trickling.Send("no line end"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 3; }));
    // Later than the named one's login time, too: it stays.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 2; }));
    EXPECT_TRUE(silent.SeesClose());
    EXPECT_TRUE(trickling.SeesClose());
    EXPECT_EQ(rec.Disconnected.count(rec.Connected.begin()->first), 0u);
    EXPECT_FALSE(named.ClosedNow());
    EXPECT_TRUE(rec.Errors.empty());
    EXPECT_EQ(reactor.ConnectionCount(), 1u);
}

TEST(TcpReactor, ClientClosingMidSendIsReportedOnceAndOthersCarryOn) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    rec.AfterRead = [](TcpReactor& r, const TcpConnectionInfo& c) { r.Send(c.Id, "echo\n"); };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    auto leaver = std::make_unique<Client>(reactor.LocalPort());
    Client stayer(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 2; }));
    TcpConnectionId leaverId = 0;
    for (const auto& [id, info] : rec.Connected) {
        if (info.RemotePort == leaver->LocalPort()) leaverId = id;
    }
    ASSERT_NE(leaverId, 0u);

    ASSERT_TRUE(reactor.Send(leaverId, Pattern(8 << 20)));
    ASSERT_GT(reactor.QueuedBytes(leaverId), 0u);
    EXPECT_FALSE(leaver->Read(10000, 1000).empty());
    leaver->Close();  // unread bytes: the system resets the connection
    leaver.reset();

    // No SIGPIPE (the test would die), one disconnect, perhaps an error first.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.count(leaverId) == 1; }));
    for (int e : rec.Errors) EXPECT_TRUE(e == ECONNRESET || e == EPIPE) << e;
    EXPECT_FALSE(reactor.Send(leaverId, "late"));

    ASSERT_TRUE(stayer.Send("ping"));
    std::string answer;
    ASSERT_TRUE(PumpUntil(reactor, [&] {
        answer += stayer.Read(0);
        return answer == "echo\n";
    }));
    EXPECT_EQ(rec.Disconnected.size(), 1u);
}

TEST(TcpReactor, SendAndCloseFromAnotherThreadWakeThePump) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    const auto driver = std::this_thread::get_id();
    std::atomic<int> foreignNotifications{0};
    auto previous = reactor.OnDisconnect;
    reactor.OnDisconnect = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        if (std::this_thread::get_id() != driver) ++foreignNotifications;
        previous(r, c);
    };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client client(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 1; }));
    const TcpConnectionId id = rec.Connected.begin()->first;

    // The pump waits without a time limit: only the wake-up can end it.
    std::thread sender([&] {
        EXPECT_TRUE(reactor.Send(id, "from a worker\r\n"));
        EXPECT_TRUE(reactor.SetData(id, 42));
    });
    std::string got;
    while (got.size() < 15) {
        reactor.Pump(-1);
        got += client.Read(0);
    }
    sender.join();
    got += client.ReadExactly(15 - got.size());
    EXPECT_EQ(got, "from a worker\r\n");

    std::thread closer([&] { reactor.Close(id); });
    closer.join();
    EXPECT_EQ(reactor.ConnectionCount(), 1u);  // closed by the driving thread's pump
    while (rec.Disconnected.empty()) reactor.Pump(-1);
    EXPECT_EQ(rec.Disconnected[id].Data, 42u);
    EXPECT_EQ(foreignNotifications.load(), 0);
    EXPECT_TRUE(client.SeesClose());

    // A pump from a second thread while the driver pumps is refused.
    std::atomic<bool> inside{false}, release{false};
    int refused = 0;
    reactor.OnRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        std::vector<std::uint8_t> scrap;
        r.Receive(c.Id, scrap);
        inside = true;
        while (!release) r.Pump(5);
    };
    Client other(reactor.LocalPort());
    ASSERT_TRUE(other.Send("x"));
    std::thread intruder([&] {
        while (!inside) std::this_thread::yield();
        refused = reactor.Pump(0);
        release = true;
    });
    ASSERT_TRUE(PumpUntil(reactor, [&] { return release.load(); }));
    intruder.join();
    EXPECT_EQ(refused, -1);
}

TEST(TcpReactor, NestedPumpDeliversTheAnswerAHandlerWaitsFor) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client asker, panel;
    const auto ids = ConnectInTurn(reactor, rec, {&asker, &panel});
    const TcpConnectionId askerId = ids[0], panelId = ids[1];

    // The asker's line makes the handler send a request to the panel and
    // pump until the panel's answer has been read by a nested read
    // notification; then it answers the asker.
    int depth = 0, deepest = 0;
    rec.AfterRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        ++depth;
        deepest = std::max(deepest, depth);
        if (c.Id == askerId && rec.Text[askerId] == "status?") {
            ASSERT_TRUE(r.Send(panelId, "CMD1"));
            while (rec.Text[panelId] != "ANS1") ASSERT_GE(r.Pump(1000), 0);
            ASSERT_TRUE(r.Send(askerId, "panel says " + rec.Text[panelId]));
        }
        --depth;
    };
    std::thread panelSide([&] {
        if (panel.ReadExactly(4) == "CMD1") panel.Send("ANS1");
    });
    ASSERT_TRUE(asker.Send("status?"));
    std::string reply;
    ASSERT_TRUE(PumpUntil(reactor, [&] {
        reply += asker.Read(0);
        return reply == "panel says ANS1";
    }));
    panelSide.join();
    EXPECT_EQ(deepest, 2);
}

TEST(TcpReactor, ConnectionsBeyondTheCapAreClosedAtOnce) {
    TcpReactorSettings settings;
    settings.MaxConnections = 3;
    TcpReactor reactor(settings);
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(reactor.LocalPort()));
        ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == static_cast<std::size_t>(i + 1); }));
    }
    Client extra(reactor.LocalPort());
    // The fourth is taken and closed without a notification.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return extra.ClosedNow(); }));
    EXPECT_EQ(rec.Connected.size(), 3u);
    EXPECT_EQ(reactor.ConnectionCount(), 3u);
    EXPECT_TRUE(rec.Disconnected.empty());

    // Room again after a close.
    clients[0]->Close();
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 1; }));
    Client again(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 4; }));
}

TEST(TcpReactor, CloseFromAHandlerAndShutdownReportEachConnectionOnce) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    // A second line from a client makes the server close every other
    // connection of the same client name (the newer one takes over).
    rec.AfterRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        r.SetData(c.Id, 7);
        for (const auto& other : r.Connections()) {
            if (other.Id != c.Id && other.Data == 7) r.Close(other.Id);
        }
    };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client older(reactor.LocalPort());
    ASSERT_TRUE(older.Send("id 7"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Text.size() == 1; }));
    Client newer(reactor.LocalPort());
    ASSERT_TRUE(newer.Send("id 7"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 1; }));
    EXPECT_EQ(rec.Disconnected.begin()->second.RemotePort, older.LocalPort());
    EXPECT_TRUE(older.SeesClose());
    EXPECT_EQ(reactor.ConnectionCount(), 1u);

    Client third(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return reactor.ConnectionCount() == 2; }));
    reactor.Shutdown();
    EXPECT_FALSE(reactor.Listening());
    EXPECT_EQ(reactor.LocalPort(), 0);
    EXPECT_EQ(reactor.ConnectionCount(), 0u);
    EXPECT_EQ(rec.Disconnected.size(), 3u);
    EXPECT_TRUE(newer.SeesClose());
    EXPECT_TRUE(third.SeesClose());
    EXPECT_EQ(reactor.Pump(0), 0);
}

TEST(TcpReactor, ListenRefusesAPortInUseAndListensAgainAfterShutdown) {
    TcpReactor a, b;
    ASSERT_TRUE(a.Listen(0, kLoopbackIPv4));
    EXPECT_FALSE(a.Listen(0, kLoopbackIPv4));  // already listening
    EXPECT_FALSE(b.Listen(a.LocalPort(), kLoopbackIPv4));
    EXPECT_FALSE(b.Listening());
    const std::uint16_t port = a.LocalPort();
    a.Shutdown();
    EXPECT_TRUE(b.Listen(port, kLoopbackIPv4));
    // Bound to loopback only: reachable there.
    Recorder rec;
    rec.Attach(b);
    Client c(port);
    ASSERT_TRUE(PumpUntil(b, [&] { return rec.Connected.size() == 1; }));
}

TEST(TcpReactor, AcceptAtTheDescriptorLimitRefusesTheClientAndDoesNotSpin) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client first, second;  // sockets made while descriptors are free
    ASSERT_GE(first.Fd(), 0);
    ASSERT_GE(second.Fd(), 0);

    // The reactor reads the clock through its seam; a sanitizer build checks
    // such a call's type the first time with a descriptor of its own, so the
    // first reading comes before the descriptors run out.
    (void)qor::platform::MonotonicMicros();
    (void)reactor.Pump(0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for exactly one more descriptor: the holes below the highest one
    // in use are filled, and the limit lets one above it open.
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    std::vector<int> fillers;
    for (;;) {
        const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(f, 0);
        if (f > highest) {
            ::close(f);
            break;
        }
        fillers.push_back(f);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    ASSERT_TRUE(first.Connect(reactor.LocalPort()));
    ASSERT_TRUE(second.Connect(reactor.LocalPort()));
    bool ok = PumpUntil(reactor, [&] { return rec.Connected.size() == 1; });
    // The second is refused (closed) rather than left waiting in the queue.
    ok = ok && PumpUntil(reactor, [&] { return second.ClosedNow(); });
    // Nothing is ready now: a pump with a time-out raises nothing and the
    // listener is not polled in a loop.
    int idleRaised = 0;
    for (int i = 0; i < 3; ++i) idleRaised += reactor.Pump(0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int f : fillers) ::close(f);
    EXPECT_TRUE(ok);
    EXPECT_EQ(idleRaised, 0);
    EXPECT_EQ(rec.Connected.size(), 1u);

    // With descriptors back, clients are taken again.
    Client third(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 2; }));
}

namespace {

// Raises the soft descriptor limit for one test and puts it back after.
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &FSaved);
        rlimit r = FSaved;
        if (r.rlim_cur < wanted) r.rlim_cur = std::min(wanted, r.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
        FEnough = r.rlim_cur >= wanted;
    }
    ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }
    bool Enough() const { return FEnough; }

private:
    rlimit FSaved{};
    bool FEnough = false;
};

// The process's descriptor connected to the given local port of a client,
// that is the server's end of that client's connection; -1 when none.
int ServerEndOf(const Client& client) {
    const std::uint16_t port = client.LocalPort();
    for (int fd = 0; fd < 65536; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (fd == client.Fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
        if (a.sin_family == AF_INET && ntohs(a.sin_port) == port) return fd;
    }
    return -1;
}

}  // namespace

TEST(TcpReactor, ManyQuietConnectionsAndAFewTalkingOnes) {
    // More connections talk at once than one pump takes events, and far more
    // stay quiet; every line reaches its own connection and nothing else is
    // raised for the quiet ones.
    constexpr std::size_t kClients = 1500, kTalking = 400;
    DescriptorRoom room(2 * kClients + 64);
    if (!room.Enough()) GTEST_SKIP() << "the descriptor limit is too low";
    TcpReactorSettings settings;
    settings.MaxConnections = kClients;
    TcpReactor reactor(settings);
    Recorder rec;
    rec.Attach(reactor);
    int reads = 0;
    rec.AfterRead = [&](TcpReactor&, const TcpConnectionInfo&) { ++reads; };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(reactor.LocalPort()));
        if (i % 100 == 99) reactor.Pump(0);  // the listen queue is bounded
    }
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == kClients; }));
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& [id, info] : rec.Connected) byPort[info.RemotePort] = id;

    // Quiet: nothing to raise.
    EXPECT_EQ(reactor.Pump(0), 0);
    EXPECT_EQ(reactor.Pump(20), 0);

    // Every seventh client talks, all before the next pump.
    std::vector<std::size_t> talking;
    for (std::size_t i = 0; talking.size() < kTalking; i += 7) talking.push_back(i % kClients);
    for (std::size_t i : talking) ASSERT_TRUE(clients[i]->Send("line " + std::to_string(i) + "\r\n"));
    ASSERT_TRUE(PumpUntil(reactor, [&] {
        std::size_t done = 0;
        for (std::size_t i : talking) done += rec.Text[byPort[clients[i]->LocalPort()]].size() > 0 ? 1 : 0;
        return done == kTalking;
    }));
    for (std::size_t i : talking) {
        EXPECT_EQ(rec.Text[byPort[clients[i]->LocalPort()]], "line " + std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(reads, static_cast<int>(kTalking));
    EXPECT_EQ(rec.Text.size(), kTalking);
    EXPECT_EQ(reactor.Pump(0), 0);
    EXPECT_TRUE(rec.Disconnected.empty());
    EXPECT_TRUE(rec.Errors.empty());
}

TEST(TcpReactor, LeftOverEventOfAClosedConnectionNeverReachesTheOneThatGotItsDescriptor) {
    // Two connections have hung up after their bytes, both before one pump.
    // The first one's read handler closes the other and, pumping again, takes
    // a new client, which gets the closed one's descriptor number and says
    // something its handler leaves unread for now. The outer pump's hang-up
    // event for the closed one is still to come: handed to the newcomer (the
    // same descriptor) it would close it, bytes and all. It must find nothing.
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    std::map<TcpConnectionId, int> readsOf;
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client a(reactor.LocalPort()), b(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 2; }));
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& [id, info] : rec.Connected) byPort[info.RemotePort] = id;
    const TcpConnectionId idA = byPort[a.LocalPort()], idB = byPort[b.LocalPort()];
    const int fdA = ServerEndOf(a), fdB = ServerEndOf(b);
    ASSERT_GE(fdA, 0);
    ASSERT_GE(fdB, 0);

    auto newcomer = std::make_unique<Client>();  // its socket made while the closed one's number is taken
    TcpConnectionId closed = 0, newId = 0;
    int reusedFd = -1;
    reactor.OnRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        ++readsOf[c.Id];
        if (c.Id != idA && c.Id != idB) {
            newId = c.Id;  // leaves the bytes: no more reads of it until a Receive
            return;
        }
        std::vector<std::uint8_t> bytes;
        r.Receive(c.Id, bytes);
        rec.Text[c.Id].append(bytes.begin(), bytes.end());
        if (closed != 0) return;
        closed = c.Id == idA ? idB : idA;
        const int closedFd = closed == idA ? fdA : fdB;
        r.Close(closed);
        // The system hands out the lowest free number: holes below the
        // closed one's are filled for the moment.
        std::vector<int> fillers;
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (; probe >= 0 && probe < closedFd; probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            fillers.push_back(probe);
        }
        if (probe >= 0) ::close(probe);
        ASSERT_TRUE(newcomer->Connect(r.LocalPort()));
        ASSERT_TRUE(newcomer->Send("unread"));
        while (newId == 0) ASSERT_GE(r.Pump(1000), 0);
        for (int f : fillers) ::close(f);
        if (ServerEndOf(*newcomer) == closedFd) reusedFd = closedFd;
    };
    ASSERT_TRUE(a.Send("from a"));
    ASSERT_TRUE(b.Send("from b"));
    ::shutdown(a.Fd(), SHUT_WR);
    ::shutdown(b.Fd(), SHUT_WR);
    reactor.Pump(1000);
    ASSERT_NE(newId, 0u);
    EXPECT_NE(reusedFd, -1) << "the new connection did not get the closed one's descriptor";
    EXPECT_EQ(readsOf.count(closed), 0u);
    EXPECT_EQ(readsOf[newId], 1);

    // The survivor's end of stream closes it; the newcomer stays, its bytes
    // still there, and talks on.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 2; }));
    EXPECT_EQ(rec.Disconnected.count(closed), 1u);
    EXPECT_EQ(rec.Disconnected.count(newId), 0u);
    EXPECT_EQ(reactor.ConnectionCount(), 1u);
    EXPECT_EQ(reactor.PendingBytes(newId), 6u);
    std::vector<std::uint8_t> bytes;
    reactor.Receive(newId, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "unread");
    ASSERT_TRUE(reactor.Send(newId, "welcome"));
    EXPECT_EQ(newcomer->ReadExactly(7), "welcome");
    ASSERT_TRUE(newcomer->Send("hello"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return readsOf[newId] == 2; }));
    EXPECT_TRUE(rec.Errors.empty());
}

TEST(TcpReactor, NestedPumpsThatAcceptAndCloseKeepEveryConnectionsStoryInOrder) {
    // A handler pumps again while connections come and go: it closes some
    // itself, some clients leave, new clients arrive and talk, and clients
    // whose bytes were in the outer pump's batch are among those closed.
    // Each connection's notifications stay in order: connect, reads,
    // disconnect once, nothing after.
    TcpReactor reactor;
    std::vector<std::pair<TcpConnectionId, std::string>> log;
    std::map<TcpConnectionId, std::string> text;
    reactor.OnConnect = [&](TcpReactor&, const TcpConnectionInfo& c) { log.emplace_back(c.Id, "connect"); };
    reactor.OnDisconnect = [&](TcpReactor&, const TcpConnectionInfo& c) { log.emplace_back(c.Id, "disconnect"); };
    reactor.OnError = [&](TcpReactor&, const TcpConnectionInfo& c, int& code) {
        log.emplace_back(c.Id, "error");
        code = 0;
    };
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<Client>> clients, newcomers;
    std::vector<TcpConnectionId> ids;  // of clients, by index
    int depth = 0;
    bool stirred = false;
    reactor.OnRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        log.emplace_back(c.Id, "read");
        std::vector<std::uint8_t> bytes;
        r.Receive(c.Id, bytes);
        text[c.Id].append(bytes.begin(), bytes.end());
        if (text[c.Id] != "stir" || stirred) return;
        stirred = true;
        ++depth;
        // Clients 1 to 4 closed here, 5 to 8 leave by themselves, four new
        // ones come and talk; pumps until all of it has been raised.
        for (int i = 1; i <= 4; ++i) r.Close(ids[i]);
        for (int i = 5; i <= 8; ++i) clients[i]->Close();
        for (int i = 0; i < 4; ++i) {
            newcomers.push_back(std::make_unique<Client>(r.LocalPort()));
            newcomers.back()->Send("new " + std::to_string(i));
        }
        const auto disconnects = [&] {
            return std::count_if(log.begin(), log.end(), [](const auto& e) { return e.second == "disconnect"; });
        };
        const auto newTalked = [&] {
            return std::count_if(text.begin(), text.end(),
                                 [](const auto& t) { return t.second.rfind("new ", 0) == 0; });
        };
        while (disconnects() < 8 || newTalked() < 4) ASSERT_GE(r.Pump(1000), 0);
        --depth;
    };
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(reactor.LocalPort()));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return reactor.ConnectionCount() == kClients; }));
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& info : reactor.Connections()) byPort[info.RemotePort] = info.Id;
    for (const auto& c : clients) ids.push_back(byPort.at(c->LocalPort()));

    // Everyone's bytes are waiting before the pump that reads the stir.
    for (int i = 1; i < kClients; ++i) ASSERT_TRUE(clients[i]->Send("x" + std::to_string(i)));
    ASSERT_TRUE(clients[0]->Send("stir"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return stirred && depth == 0; }));
    for (int i = 9; i < kClients; ++i) ASSERT_TRUE(clients[i]->Send("!"));
    ASSERT_TRUE(PumpUntil(reactor, [&] {
        for (int i = 9; i < kClients; ++i) {
            if (text[ids[i]] != "x" + std::to_string(i) + "!") return false;
        }
        return true;
    }));
    EXPECT_EQ(reactor.ConnectionCount(), static_cast<std::size_t>(kClients - 8 + 4));

    // The story of each connection.
    std::map<TcpConnectionId, std::vector<std::string>> story;
    for (const auto& [id, what] : log) story[id].push_back(what);
    EXPECT_EQ(story.size(), static_cast<std::size_t>(kClients + 4));
    for (const auto& [id, events] : story) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "connect") << id;
        EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 1) << id;
        const auto down = std::find(events.begin(), events.end(), "disconnect");
        if (down != events.end()) {
            EXPECT_EQ(down + 1, events.end()) << id << ": something after the disconnect";
        }
    }
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(story[ids[i]].back(), "disconnect") << i;
    for (int i = 9; i < kClients; ++i) EXPECT_NE(story[ids[i]].back(), "disconnect") << i;
    int newTexts = 0;
    for (const auto& [id, t] : text) newTexts += t.rfind("new ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(newTexts, 4);
}

TEST(TcpReactor, NestedPumpsRaiseNothingOfTheConnectionWhoseReadIsBeingHandled) {
    TcpReactor reactor;
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client a, b;
    const auto ids = ConnectInTurn(reactor, rec, {&a, &b});
    const TcpConnectionId aId = ids[0], bId = ids[1];

    // A's first read: while its handler pumps, A sends more and leaves, and
    // B talks. B is served; nothing of A comes until the handler is done.
    std::size_t aReads = 0;
    bool inHandler = false;
    rec.AfterRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        if (c.Id != aId) return;
        EXPECT_FALSE(inHandler) << "a read of A inside A's own handler";
        if (++aReads > 1) return;
        inHandler = true;
        ASSERT_TRUE(a.Send("more"));
        a.Close();
        ASSERT_TRUE(b.Send("b"));
        ASSERT_TRUE(WaitUntil([&] { return r.PendingBytes(aId) == 4; }));
        while (rec.Text[bId] != "b") ASSERT_GE(r.Pump(1000), 0);
        for (int i = 0; i < 5; ++i) ASSERT_GE(r.Pump(0), 0);
        EXPECT_EQ(rec.Disconnected.count(aId), 0u) << "A's close inside its own handler";
        inHandler = false;
    };
    ASSERT_TRUE(a.Send("first"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.count(aId) == 1; }));
    EXPECT_EQ(rec.Text[aId], "firstmore");
    EXPECT_EQ(aReads, 2u);
    EXPECT_TRUE(rec.Errors.empty());
    // A's story in order: connect, reads, disconnect last.
    std::vector<std::string> story;
    for (const auto& e : rec.Log)
        if (e == "connect " + std::to_string(aId) || e == "disconnect " + std::to_string(aId)) story.push_back(e);
    EXPECT_EQ(story, (std::vector<std::string>{"connect " + std::to_string(aId), "disconnect " + std::to_string(aId)}));
    EXPECT_EQ(rec.Log.back(), "disconnect " + std::to_string(aId));
}

TEST(TcpReactor, TheLoginTimeIsJudgedAfterWhatCameBeforeItIsRead) {
    MovingClock clock;
    TcpReactor reactor(WithLogin(200));
    Recorder rec;
    rec.Attach(reactor);
    NameByFirstLine(rec);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client late(reactor.LocalPort()), chatter(reactor.LocalPort()), silent(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 3; }));
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& info : reactor.Connections()) byPort[info.RemotePort] = info.Id;
    // Before the time is up the first line of one and a never-ended text of
    // another are in the kernel, unread; then the time passes.
    ASSERT_TRUE(late.Send("me\n"));
    ASSERT_TRUE(chatter.Send("no line end"));
    ASSERT_TRUE(WaitUntil([&] {
        return reactor.PendingBytes(byPort.at(late.LocalPort())) == 3 &&
               reactor.PendingBytes(byPort.at(chatter.LocalPort())) == 11;
    }));
    clock.AdvanceMs(201);
    // The line is read first and names its connection; the other two go.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.size() == 2; }));
    EXPECT_TRUE(chatter.SeesClose());
    EXPECT_TRUE(silent.SeesClose());
    EXPECT_EQ(rec.Text[byPort.at(chatter.LocalPort())], "no line end");
    EXPECT_FALSE(late.ClosedNow());
    TcpConnectionInfo info;
    ASSERT_TRUE(reactor.Connection(byPort.at(late.LocalPort()), info));
    EXPECT_EQ(info.Data, 7u);
}

TEST(TcpReactor, ALoginTimeThatPassesWhileItsReadIsHandledIsJudgedAfterTheHandler) {
    MovingClock clock;
    TcpReactor reactor(WithLogin(200));
    Recorder rec;
    rec.Attach(reactor);
    ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
    Client slow(reactor.LocalPort()), idle(reactor.LocalPort());
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 2; }));
    std::map<std::uint16_t, TcpConnectionId> byPort;
    for (const auto& c : reactor.Connections()) byPort[c.RemotePort] = c.Id;
    const TcpConnectionId slowId = byPort.at(slow.LocalPort()), idleId = byPort.at(idle.LocalPort());
    // The handler of its first bytes pumps past the login time, then names
    // it: it stays; the idle one goes inside the handler's pumps.
    rec.AfterRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        if (c.Id != slowId) return;
        clock.AdvanceMs(201);
        while (rec.Disconnected.count(idleId) == 0) ASSERT_GE(r.Pump(1000), 0);
        EXPECT_EQ(rec.Disconnected.count(slowId), 0u);
        r.SetData(c.Id, 7);
    };
    ASSERT_TRUE(slow.Send("hello"));
    ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Disconnected.count(idleId) == 1; }));
    for (int i = 0; i < 3; ++i) reactor.Pump(0);
    EXPECT_EQ(rec.Disconnected.count(slowId), 0u);
    EXPECT_FALSE(slow.ClosedNow());
    EXPECT_TRUE(idle.SeesClose());
}

TEST(TcpReactor, LoginTimesOfWeeksAreKeptToTheMillisecond) {
    // Beyond what a wait in milliseconds can say (24.8 days), up to the most
    // the setting holds (49.7 days).
    for (const unsigned login : {3'000'000'000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(login);
        MovingClock clock;
        TcpReactor reactor(WithLogin(login));
        Recorder rec;
        rec.Attach(reactor);
        ASSERT_TRUE(reactor.Listen(0, kLoopbackIPv4));
        Client idle(reactor.LocalPort());
        ASSERT_TRUE(PumpUntil(reactor, [&] { return rec.Connected.size() == 1; }));
        clock.AdvanceMs(std::int64_t{login} - 1);
        for (int i = 0; i < 3; ++i) ASSERT_GE(reactor.Pump(0), 0);
        EXPECT_TRUE(rec.Disconnected.empty()) << "closed before its time";
        // A pump that would wait long ends at once when one is due (the
        // minute only ends a hung test).
        clock.AdvanceMs(2);
        EXPECT_GE(reactor.Pump(60000), 1);
        EXPECT_EQ(rec.Disconnected.size(), 1u);
        EXPECT_TRUE(idle.SeesClose());
    }
}
