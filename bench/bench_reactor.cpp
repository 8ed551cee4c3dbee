// The TCP reactor under a receiver's load: 1,000 loopback clients, each
// sending one 60-byte line a second, spread evenly over the second.
// Reports the pump thread's CPU use while every client is connected and
// silent, its CPU use under the load, and the delay from each send to the
// read notification that delivered the line's end (p50, p99, max).
// Targets: no CPU while idle, p99 under 5 ms.
//
// Usage: bench_reactor [clients=1000] [seconds=10]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/TcpReactor.h"
#include "platform/UdpSocket.h"

using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;
using qor::platform::TcpReactorSettings;
using Clock = std::chrono::steady_clock;

namespace {

// Every line a client sends is exactly this long, "\r\n" included; the reader counts only lines of
// exactly this size that start with '$'.
constexpr std::size_t kLineSize = 60;

// Sender and reader share this process and this steady clock, so subtracting two of these values
// gives a send-to-read delay.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Raises only the soft limit, capped at the hard limit, and succeeds only if the result reaches
// `wanted`. For example, 1,000 clients want 2,064 descriptors, which fails under a hard limit of
// 1,024.
bool RaiseDescriptorLimit(rlim_t wanted) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= wanted) return true;
    r.rlim_cur = std::min(wanted, r.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= wanted;
}

// The server side: the reactor on its own driving thread.
class Server {
public:
    explicit Server(std::size_t clients) {
        TcpReactorSettings settings;
        settings.MaxConnections = clients + 16;
        FReactor = std::make_unique<TcpReactor>(settings);
        FReactor->OnConnect = [this](TcpReactor&, const TcpConnectionInfo&) { ++FConnected; };
        FReactor->OnRead = [this](TcpReactor& r, const TcpConnectionInfo& c) { Read(r, c); };
    }

    // Listen runs on the driving thread, and the promise hands its result back, so Start blocks
    // until listening has succeeded or failed. Capturing `listening` by reference is sound only
    // because Start waits on the future. Pump(-1) waits with no timeout, and CPU is added up
    // around each pump.
    bool Start() {
        std::promise<bool> listening;
        auto ready = listening.get_future();
        FThread = std::thread([this, &listening] {
            listening.set_value(FReactor->Listen(0, qor::platform::kLoopbackIPv4));
            while (!FStop.load()) {
                const double before = ThreadCpuSeconds();
                FReactor->Pump(-1);
                FCpu.store(FCpu.load() + (ThreadCpuSeconds() - before));
            }
            FReactor->Shutdown();
        });
        return ready.get();
    }
    // The flag is set before Wake so that a Pump(-1) blocked with nothing to do returns and the
    // loop sees the flag. Without Wake, the join could wait for the next socket event.
    void Stop() {
        FStop = true;
        FReactor->Wake();
        if (FThread.joinable()) FThread.join();
    }
    std::uint16_t Port() const { return FReactor->LocalPort(); }
    std::size_t Connected() const { return FConnected.load(); }
    // CPU seconds of the pump thread so far (measured around each pump, so
    // the blocking poll's own entry and exit count too).
    double CpuSeconds() const { return FCpu.load(); }
    // Moves the delays out under the lock; main calls it only after Stop.
    std::vector<std::int64_t> TakeDelays() {
        std::lock_guard lock(FLock);
        return std::move(FDelays);
    }

private:
    // The time is taken before Receive, so the delay ends at the notification, not at parsing. One
    // read can hold part of a line or several lines, so each connection keeps its own buffer until
    // '\n'. For example, a 60-byte line arriving as 25 then 35 bytes leaves 25 bytes buffered
    // after the first call and records its delay at the second. Lines of the wrong size are
    // dropped when their newline arrives.
    void Read(TcpReactor& r, const TcpConnectionInfo& c) {
        const std::int64_t at = NowNs();
        std::vector<std::uint8_t> bytes;
        r.Receive(c.Id, bytes);
        std::string& line = FPartial[c.Id];
        for (std::uint8_t b : bytes) {
            line.push_back(static_cast<char>(b));
            if (b != '\n') continue;
            // "$<send time in ns>,<padding>\r\n"
            if (line.size() == kLineSize && line[0] == '$') {
                // strtoll stops at the ',' after the digits.
                const std::int64_t sent = std::strtoll(line.c_str() + 1, nullptr, 10);
                std::lock_guard lock(FLock);
                FDelays.push_back(at - sent);
            }
            line.clear();
        }
    }

    std::unique_ptr<TcpReactor> FReactor;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FConnected{0};
    std::atomic<double> FCpu{0};
    std::map<std::uint64_t, std::string> FPartial;  // pump thread only
    std::mutex FLock;
    std::vector<std::int64_t> FDelays;
};

// A 19-digit timestamp gives "$" plus 19 digits plus "," (21 chars), then 37 'x' to reach 58, then
// "\r\n" to make 60.
std::string MakeLine() {
    std::string line = "$" + std::to_string(NowNs()) + ",";
    line.resize(kLineSize - 2, 'x');
    line += "\r\n";
    return line;
}

// k = min(n-1, floor(p*n)); with n = 10,000, p 0.99 picks index 9,900 and p 1.0 is clamped to
// 9,999, the maximum. nth_element reorders the caller's vector, and the result is in ms.
double Percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return 0;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0 and is rejected just below.
    const std::size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (clients == 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_reactor [clients] [seconds]\n");
        return 2;
    }
    // Both ends live in this process: two descriptors a client, and some spare.
    if (!RaiseDescriptorLimit(static_cast<rlim_t>(clients * 2 + 64))) {
        std::fprintf(stderr, "cannot raise the descriptor limit to %zu\n", clients * 2 + 64);
        return 1;
    }
    Server server(clients);
    if (!server.Start()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::vector<int> fds;
    // Each blocking connect completes before the next socket is made.
    for (std::size_t i = 0; i < clients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(qor::platform::kLoopbackIPv4);
        a.sin_port = htons(server.Port());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "client %zu cannot connect\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    while (server.Connected() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Idle: every client connected, nobody sends.
    const double idleCpu0 = server.CpuSeconds();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleWall = std::chrono::duration<double>(Clock::now() - idle0).count();
    const double idleCpu = server.CpuSeconds() - idleCpu0;

    // Load: each client one line a second, the clients spread over the second.
    const double loadCpu0 = server.CpuSeconds();
    const auto start = Clock::now();
    std::size_t sent = 0;
    for (int s = 0; s < seconds; ++s) {
        // Client i is due i/clients of a second into second s; with 1,000 clients, client 250
        // sends 250 ms in. sleep_until returns at once for a time already past, so a late sender
        // bunches its sends rather than shifting the schedule. Only complete sends are counted.
        for (std::size_t i = 0; i < clients; ++i) {
            const auto due = start + std::chrono::seconds(s) +
                             std::chrono::microseconds(static_cast<long long>(1000000.0 * static_cast<double>(i) /
                                                                              static_cast<double>(clients)));
            std::this_thread::sleep_until(due);
            const std::string line = MakeLine();
            if (send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) ++sent;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last lines land
    const double loadWall = std::chrono::duration<double>(Clock::now() - start).count();
    const double loadCpu = server.CpuSeconds() - loadCpu0;

    // Clients close while the reactor still runs, before Stop ends the pump loop.
    for (int fd : fds) close(fd);
    server.Stop();
    auto delays = server.TakeDelays();

    std::printf("bench_reactor: %zu clients, %d s, one %zu-byte line per client per second\n", clients, seconds,
                kLineSize);
    std::printf("  idle:  pump thread CPU %.3f%% over %.1f s (target: none)\n", 100.0 * idleCpu / idleWall, idleWall);
    std::printf("  load:  pump thread CPU %.2f%% over %.1f s\n", 100.0 * loadCpu / loadWall, loadWall);
    std::printf("  lines: %zu sent, %zu read\n", sent, delays.size());
    const double p50 = Percentile(delays, 0.50), p99 = Percentile(delays, 0.99), p100 = Percentile(delays, 1.0);
    std::printf("  send -> read notification: p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 5 ms)\n", p50, p99,
                p100);
    // Every counted send must have been read, p99 must be under 5 ms, and idle CPU must be under
    // 0.1 % of wall time.
    const bool ok = delays.size() == sent && p99 < 5.0 && idleCpu / idleWall < 0.001;
    std::printf("  %s\n", ok ? "targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}
