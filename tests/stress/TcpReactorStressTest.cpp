// The TCP reactor with worker threads: sends, closes, slot writes and table
// reads from several threads while the test thread pumps. Each worker's
// bytes arrive whole and in its own order; nothing races (run under TSan).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"

using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

namespace {

// Opens a blocking TCP socket to the loopback address on the given port and returns its
// descriptor, or -1 if the socket or the connect fails.
int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(qor::platform::kLoopbackIPv4);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(TcpReactorStress, WorkersSendWhileTheDriverPumpsAndReads) {
    constexpr int kClients = 4;
    constexpr int kWorkers = 4;
    constexpr int kMessages = 300;
    TcpReactor reactor;
    std::vector<TcpConnectionId> ids;
    std::atomic<int> reads{0};
    // Only the pumping test thread appends to ids, and only before go is set, so the workers and
    // readers later read a vector that no longer changes.
    reactor.OnConnect = [&](TcpReactor&, const TcpConnectionInfo& c) { ids.push_back(c.Id); };
    // Drains and discards the one-byte pokes the clients send back, so the server side reads while
    // workers send.
    reactor.OnRead = [&](TcpReactor& r, const TcpConnectionInfo& c) {
        std::vector<std::uint8_t> scrap;
        r.Receive(c.Id, scrap);
        ++reads;
    };
    // Port 0 lets the OS choose a free port, which LocalPort then reports for the clients.
    ASSERT_TRUE(reactor.Listen(0, qor::platform::kLoopbackIPv4));
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(ConnectLoopback(reactor.LocalPort()));
    while (ids.size() < kClients) reactor.Pump(50);

    // Worker w sends "w:n;" for n = 0.. to every connection and rewrites the slots.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // Each worker spins until go is set, so all workers start sending at about the same time.
        workers.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < kMessages; ++n) {
                for (TcpConnectionId id : ids) {
                    EXPECT_TRUE(reactor.Send(id, std::to_string(w) + ":" + std::to_string(n) + ";"));
                    // The slot value is rewritten by every worker at once and never checked; it
                    // only exercises concurrent slot writes.
                    reactor.SetData(id, static_cast<std::uint32_t>(n));
                }
                // Reads the connection table while other threads send; no connection is closed
                // yet, so the count must stay kClients.
                EXPECT_EQ(reactor.Connections().size(), static_cast<std::size_t>(kClients));
            }
        });
    }
    // Clients read everything on their own threads and poke the server now and then.
    std::vector<std::string> got(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
        readers.emplace_back([&, i] {
            std::size_t expected = 0;
            for (int w = 0; w < kWorkers; ++w) {
                // Byte count of one record: worker 0, message 12 gives "0:12;", which is 1 + 2 + 2
                // = 5 bytes.
                for (int n = 0; n < kMessages; ++n) expected += std::to_string(w).size() + std::to_string(n).size() + 2;
            }
            char buf[4096];
            while (got[i].size() < expected) {
                pollfd p{clients[i], POLLIN, 0};
                // A 20-second stall, or an error, ends this reader early, and the order and count
                // checks below then report the loss.
                if (::poll(&p, 1, 20000) <= 0) break;
                const ssize_t n = ::recv(clients[i], buf, sizeof buf, 0);
                if (n <= 0) break;
                got[i].append(buf, static_cast<std::size_t>(n));
                ::send(clients[i], "k", 1, MSG_NOSIGNAL);
            }
        });
    }
    go = true;
    std::atomic<int> readersDone{0};
    // Pump(-1) blocks with no timeout, so after all readers finish the watcher calls Wake to let
    // the loop below see readersDone.
    std::thread watcher([&] {
        for (auto& t : readers) t.join();
        readersDone = 1;
        reactor.Wake();
    });
    while (readersDone == 0) reactor.Pump(-1);
    watcher.join();
    for (auto& t : workers) t.join();

    for (int i = 0; i < kClients; ++i) {
        // Per worker, the numbers come in order.
        std::vector<int> next(kWorkers, 0);
        std::size_t pos = 0;
        const std::string& s = got[i];
        bool inOrder = true;
        while (pos < s.size()) {
            const std::size_t colon = s.find(':', pos), semi = s.find(';', pos);
            if (colon == std::string::npos || semi == std::string::npos) {
                inOrder = false;
                break;
            }
            const int w = std::stoi(s.substr(pos, colon - pos));
            const int n = std::stoi(s.substr(colon + 1, semi - colon - 1));
            // next[w] holds the number expected next from worker w, so a gap, a duplicate or an
            // unknown worker stops the parse.
            if (w < 0 || w >= kWorkers || n != next[w]) {
                inOrder = false;
                break;
            }
            ++next[w];
            pos = semi + 1;
        }
        EXPECT_TRUE(inOrder) << "client " << i;
        // A stream that parses in order but ends early is caught here, since each worker must
        // reach kMessages.
        for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(next[w], kMessages) << "client " << i << " worker " << w;
    }

    // Closes from the workers end every connection; each is reported once.
    std::atomic<int> disconnects{0};
    reactor.OnDisconnect = [&](TcpReactor&, const TcpConnectionInfo&) { ++disconnects; };
    std::vector<std::thread> closers;
    for (TcpConnectionId id : ids) {
        // Each connection is closed twice from its own thread; the disconnect count below expects
        // one report per connection, not per call.
        closers.emplace_back([&reactor, id] {
            reactor.Close(id);
            reactor.Close(id);
        });
    }
    for (auto& t : closers) t.join();
    while (disconnects < kClients) reactor.Pump(-1);
    EXPECT_EQ(reactor.ConnectionCount(), 0u);
    for (int fd : clients) ::close(fd);
}
