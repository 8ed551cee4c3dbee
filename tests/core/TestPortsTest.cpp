// The ports the tests and benchmarks give their channels: each one this
// process's alone and outside the kernel's ephemeral range, none that
// another process of the tests is given, none that a socket holds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"
#include "tests/sim/TestPorts.h"

using qorsim::kTestPortBlock;
using qorsim::TestPort;

namespace {

// More than a block's worth, so that a second block is claimed.
constexpr int kMany = kTestPortBlock * 3 / 2;

std::vector<std::uint16_t> Take(int n) {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < n; ++i) out.push_back(TestPort());
    return out;
}

// A port whose next one is in its block and free now (a port of the block
// may still be held by a connection of the process that had it before).
std::uint16_t PortWithAFreeNextOne() {
    std::uint16_t p = 0;
    do p = TestPort();
    while (p != 0 &&
           (p % kTestPortBlock == kTestPortBlock - 1 || !qorsim::FreeForUdpAndTcp(static_cast<std::uint16_t>(p + 1))));
    return p;
}

}  // namespace

TEST(TestPorts, DistinctNonzeroAndOutsideTheEphemeralRange) {
    unsigned first = 0, last = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    ASSERT_LT(first, last);
    std::set<std::uint16_t> seen;
    for (const std::uint16_t p : Take(kMany)) {
        ASSERT_NE(p, 0);
        EXPECT_TRUE(p < first || p > last) << p << " is in " << first << "-" << last;
        EXPECT_TRUE(seen.insert(p).second) << p << " given twice";
    }
}

// A child of fork that takes n ports, hands them over and lives on until
// Release, so that its locks hold while the others take theirs.
class PortTaker {
public:
    explicit PortTaker(int n) : FCount(n) {
        if (::pipe(FPorts) != 0 || ::pipe(FRelease) != 0) return;
        FPid = ::fork();
        if (FPid != 0) {
            ::close(FPorts[1]);
            ::close(FRelease[0]);
            return;
        }
        ::close(FPorts[0]);
        ::close(FRelease[1]);
        const std::vector<std::uint16_t> ports = Take(n);
        const std::size_t bytes = ports.size() * sizeof ports[0];
        const bool sent = ::write(FPorts[1], ports.data(), bytes) == static_cast<ssize_t>(bytes);
        char go;
        (void)::read(FRelease[0], &go, 1);  // a byte, or the end when this process is gone
        ::_exit(sent ? 0 : 1);
    }
    ~PortTaker() { Release(); }

    bool Started() const { return FPid > 0; }
    // Its ports; fewer when it failed.
    std::vector<std::uint16_t> Ports() {
        std::vector<std::uint16_t> ports(static_cast<std::size_t>(FCount));
        auto* to = reinterpret_cast<char*>(ports.data());
        const std::size_t want = ports.size() * sizeof ports[0];
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(FPorts[0], to + got, want - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ports.resize(got / sizeof ports[0]);
        return ports;
    }
    // Lets it end; true when it ended well.
    bool Release() {
        if (FPid <= 0) return false;
        const char go = 1;
        (void)::write(FRelease[1], &go, 1);
        ::close(FRelease[1]);
        ::close(FPorts[0]);
        int status = 0;
        const bool ok = ::waitpid(FPid, &status, 0) == FPid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        FPid = 0;
        return ok;
    }

private:
    int FCount;
    int FPorts[2] = {-1, -1};
    int FRelease[2] = {-1, -1};
    pid_t FPid = 0;
};

// Two children of fork start alike, with this process's state: each must
// still claim blocks of its own, apart from this process's and each other's.
TEST(TestPorts, EveryProcessIsGivenOtherPorts) {
    const std::vector<std::uint16_t> before = Take(3);
    PortTaker first(kMany), second(kMany);
    ASSERT_TRUE(first.Started() && second.Started());
    std::vector<std::vector<std::uint16_t>> sets = {first.Ports(), second.Ports(), Take(kMany)};
    EXPECT_TRUE(first.Release());
    EXPECT_TRUE(second.Release());
    sets[2].insert(sets[2].end(), before.begin(), before.end());
    std::map<std::uint16_t, std::size_t> owner;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        ASSERT_GE(sets[i].size(), static_cast<std::size_t>(kMany)) << "process " << i;
        for (const std::uint16_t p : sets[i]) {
            ASSERT_NE(p, 0);
            const auto [at, fresh] = owner.emplace(p, i);
            EXPECT_TRUE(fresh) << p << " given to processes " << at->second << " and " << i;
        }
    }
}

TEST(TestPorts, APortASocketHoldsIsSkipped) {
    using qor::platform::kLoopbackIPv4;
    struct Row {
        const char* Name;
        std::function<bool(std::uint16_t)> Hold;  // holds the port until the next row
        bool Skipped;
    };
    std::unique_ptr<qor::platform::UdpSocket> udp;
    std::unique_ptr<qor::platform::TcpReactor> tcp;
    const Row rows[] = {
        {"nothing holds it", [](std::uint16_t) { return true; }, false},
        {"UDP on loopback",
         [&](std::uint16_t p) {
             udp = std::make_unique<qor::platform::UdpSocket>();
             return udp->Open(p, kLoopbackIPv4);
         },
         true},
        {"UDP on every address",
         [&](std::uint16_t p) {
             udp = std::make_unique<qor::platform::UdpSocket>();
             return udp->Open(p);
         },
         true},
        {"a TCP listener on loopback",
         [&](std::uint16_t p) {
             tcp = std::make_unique<qor::platform::TcpReactor>();
             return tcp->Listen(p, kLoopbackIPv4);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::uint16_t p = PortWithAFreeNextOne();
        ASSERT_NE(p, 0);
        const auto next = static_cast<std::uint16_t>(p + 1);
        ASSERT_TRUE(row.Hold(next));
        const std::uint16_t q = TestPort();
        if (row.Skipped) EXPECT_NE(q, next);
        else EXPECT_EQ(q, next);
        udp.reset();
        tcp.reset();
    }
}

// A port another program bound between its check and the channel's bind is
// met by the next one; an open that never succeeds ends after the attempts.
TEST(TestPorts, AnOpenOnATestPortMovesOnFromAPortTakenMeanwhile) {
    qor::platform::UdpSocket other, mine;
    std::vector<std::uint16_t> tried;
    const std::uint16_t port = qorsim::OpenOnTestPort([&](std::uint16_t p) {
        tried.push_back(p);
        if (!other.IsOpen()) other.Open(p);  // taken after its check
        return mine.Open(p, qor::platform::kLoopbackIPv4);
    });
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_EQ(port, tried[1]);
    EXPECT_EQ(mine.LocalPort(), port);

    tried.clear();
    EXPECT_EQ(qorsim::OpenOnTestPort([&](std::uint16_t p) {
                  tried.push_back(p);
                  return false;
              }),
              0);
    EXPECT_EQ(tried.size(), static_cast<std::size_t>(qorsim::kTestPortAttempts));
    EXPECT_EQ(std::set<std::uint16_t>(tried.begin(), tried.end()).size(), tried.size());
}
