// A fleet of IP panels or GPS trackers against one receiver host. The
// clients run in a second process (this program again, started with
// "--client"), so each side has its own descriptors; both raise their soft
// descriptor limit to the hard one.
//
//   ip N      N panels on loopback, each bound to its object by a first line,
//             then one LOG1 line a panel a second, spread over the second;
//   bolva N   the same for trackers, one text position report a second;
//   storm N   N panels connect and send their first line at once.
//
// Reported: the CPU the pumping thread spends per line, the delay from each
// send to the family's message event (p50, p99; the send time rides in the
// line, on one CLOCK_MONOTONIC for both processes), lines lost, the pump's
// CPU while every client is connected and quiet; for the storm, the time
// until every object is bound and connected, until every information read
// has finished (and how many failed), and the peak thread count.
// Targets (checked; FAIL printed and exit 1 when missed): CPU per line at
// 10,000 at most 1.5 times that at 1,000; p99 under 5 ms; nothing lost; idle
// pump CPU nil; the storm of 10,000 bound within 2 s and read within 30 s,
// none failed; peak threads within the information-read pool.
//
// Usage: bench_fleet [seconds=10] [small=1000] [large=10000]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/bolva/QoBolvaLink.h"
#include "receivers/bolva/QoBolvaManager.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/ip/QoIPProtocol.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

namespace {

using Clock = std::chrono::steady_clock;

// The information readers' pool as the receiver sets it by default, and the
// threads a receiver host has besides them (the pump, this program's sampler
// and pump drivers).
const long kReadPool = static_cast<long>(TQoIPSettings{}.InfoReadWorkers);
constexpr long kOtherThreads = 8;
constexpr int kReserve = 64;  // descriptors each side keeps beside the sockets

std::int64_t MonoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The soft limit raised to the hard one; returns the soft limit then.
rlim_t RaiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

long ThreadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

// ---- the lines, with the send time in them -----------------------------------
// The time is microseconds since the run's epoch (a CLOCK_MONOTONIC reading
// both processes know).

// IP: a LOG1 with a reported code that changes no status; the time in the
// two 16-bit arguments the message event carries.
constexpr int kIPCode = 2;
std::string IPLine(unsigned object, std::uint32_t us) {
    return "$$$#0000000#" + FormatObjectAddress(static_cast<std::uint16_t>(object)) + "#LOG1(0)(" +
           std::to_string(kIPCode) + ")(" + std::to_string(us & 0xFFFF) + ")(" + std::to_string(us >> 16) + ")\r\n";
}
std::uint32_t IPTime(const TZelkEventMsg& m) {
    return static_cast<std::uint32_t>(m.Arg1) | std::uint32_t{m.Arg2} << 16;
}

// Bolva: speed and direction carry the milliseconds (mod 10^6), the last
// three digits of the latitude's minutes the microseconds.
std::int64_t BolvaDevice(unsigned i) { return 3000000000LL + i; }
// The packet number moves on with each report (a repeated one is dropped).
std::string BolvaLine(unsigned i, std::uint32_t us, unsigned packet) {
    const std::uint32_t t = us % 1000000000u;
    qorsim::BolvaFix fix;
    fix.LatDegrees = 55;
    fix.LatMinutes = 10.0 + static_cast<double>(t % 1000) / 10000.0;
    fix.Speed = static_cast<int>(t / 1000000);
    fix.Direction = static_cast<int>(t / 1000 % 1000);
    fix.Packet = static_cast<int>(packet % 999 + 1);
    return qorsim::BolvaText({qorsim::BolvaGG1A(BolvaDevice(i), {fix})});
}
std::uint32_t BolvaTime(double latitude, std::int32_t speed, std::int32_t direction) {
    const long rem = std::lround((latitude - 55.0) * 60.0 * 10000.0) - 100000;
    return static_cast<std::uint32_t>(speed) * 1000000u + static_cast<std::uint32_t>(direction) * 1000u +
           static_cast<std::uint32_t>(rem);
}

// ---- the client process ---------------------------------------------------------

struct Peer {
    int Fd = -1;
    bool Open = false;  // connected (a storm's connect may still be under way)
    unsigned Lines = 0;
    std::string In;
};

// One thread and one epoll set for every panel or tracker. Commands on
// stdin ("load S", "quit"); reports on stdout ("ready", "sent N").
int RunClients(bool ip, bool storm, unsigned count, std::uint16_t port, std::int64_t epochNs) {
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    auto now = [&] { return static_cast<std::uint32_t>((MonoNs() - epochNs) / 1000); };
    std::vector<Peer> peers(count);
    auto line = [&](unsigned i) { return ip ? IPLine(i + 1, now()) : BolvaLine(i, now(), peers[i].Lines++); };
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~0ull;
    epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
    qorsim::PelnaModel model(0x10000001, 0x07);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(qor::platform::kLoopbackIPv4);
    a.sin_port = htons(port);
    std::size_t opened = 0;
    unsigned long answers = 0;
    auto writeAll = [](int fd, const std::string& s) {
        return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    for (unsigned i = 0; i < count; ++i) {
        Peer& p = peers[i];
        p.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (storm ? SOCK_NONBLOCK : 0), 0);
        if (p.Fd < 0) {
            std::printf("error socket %u: %s\n", i, std::strerror(errno));
            return 1;
        }
        const int one = 1;
        setsockopt(p.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int r = connect(p.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0 && !(storm && errno == EINPROGRESS)) {
            std::printf("error connect %u: %s\n", i, std::strerror(errno));
            return 1;
        }
        if (!storm) fcntl(p.Fd, F_SETFL, fcntl(p.Fd, F_GETFL) | O_NONBLOCK);
        p.Open = r == 0;
        ev.events = EPOLLIN | (p.Open ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, p.Fd, &ev);
        if (p.Open) {
            ++opened;
            // A first line binds the object; in the storm it is the timed one.
            writeAll(p.Fd, line(i));
        }
    }
    bool readySaid = false;
    std::fflush(stdout);
    // The load: the clients spread evenly over each second.
    std::int64_t loadStart = 0;
    unsigned loadSeconds = 0;
    std::uint64_t nextSend = 0, totalSends = 0, sent = 0;
    std::vector<epoll_event> events(1024);
    for (;;) {
        if (!readySaid && opened == count) {
            std::printf("ready\n");
            std::fflush(stdout);
            readySaid = true;
        }
        int timeout = 200;
        if (nextSend < totalSends) {
            const std::int64_t due = loadStart + static_cast<std::int64_t>(nextSend) * 1000000000 / count;
            timeout = static_cast<int>(std::max<std::int64_t>(0, (due - MonoNs()) / 1000000));
        }
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u64 == ~0ull) {
                char cmd[64] = {};
                const ssize_t got = read(0, cmd, sizeof cmd - 1);
                if (got <= 0 || std::strncmp(cmd, "quit", 4) == 0) return 0;
                if (std::strncmp(cmd, "load ", 5) == 0) {
                    loadSeconds = static_cast<unsigned>(std::atoi(cmd + 5));
                    loadStart = MonoNs();
                    nextSend = 0;
                    totalSends = std::uint64_t{loadSeconds} * count;
                }
                continue;
            }
            Peer& p = peers[events[k].data.u64];
            const unsigned i = static_cast<unsigned>(events[k].data.u64);
            if (!p.Open && (events[k].events & (EPOLLOUT | EPOLLERR))) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(p.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    std::printf("error connect %u: %s\n", i, std::strerror(err));
                    return 1;
                }
                p.Open = true;
                ++opened;
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_MOD, p.Fd, &ev);
                writeAll(p.Fd, line(i));
            }
            if (!(events[k].events & EPOLLIN)) continue;
            char buf[4096];
            const ssize_t got = recv(p.Fd, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                return 0;  // the receiver has closed down
            }
            p.In.append(buf, static_cast<std::size_t>(got));
            // Requests: "$$$#<object>#0000000#CMD1(<hex>)\r\n"; INIT carries no line end.
            for (std::size_t end; (end = p.In.find("\r\n")) != std::string::npos;) {
                const std::string m = p.In.substr(0, end);
                p.In.erase(0, end + 2);
                const std::size_t at = m.find("#CMD1(");
                if (!ip || at == std::string::npos || m.back() != ')') continue;
                const auto request = HexToBytes(std::string_view(m).substr(at + 6, m.size() - at - 7));
                const auto reply = request.empty() ? std::nullopt : model.Handle(request);
                if (!reply) continue;
                writeAll(p.Fd, "$$$#0000000#" + FormatObjectAddress(static_cast<std::uint16_t>(i + 1)) + "#ANS1(" +
                                   BytesToHex(*reply) + ")\r\n");
                ++answers;
            }
            if (p.In.size() > 4096) p.In.clear();
        }
        while (nextSend < totalSends &&
               MonoNs() >= loadStart + static_cast<std::int64_t>(nextSend) * 1000000000 / count) {
            const unsigned i = static_cast<unsigned>(nextSend % count);
            if (writeAll(peers[i].Fd, line(i))) ++sent;
            if (++nextSend == totalSends) {
                std::printf("sent %llu answers %lu\n", static_cast<unsigned long long>(sent), answers);
                std::fflush(stdout);
            }
        }
    }
}

// ---- the receiver side -------------------------------------------------------

// The client process, talked to over its standard input and output.
class Clients {
public:
    bool Start(const char* self, const std::string& mode, unsigned count, std::uint16_t port, std::int64_t epochNs) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        FPid = fork();
        if (FPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string n = std::to_string(count), p = std::to_string(port), e = std::to_string(epochNs);
            execl(self, self, "--client", mode.c_str(), n.c_str(), p.c_str(), e.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FIn = in[1];
        FOut = fdopen(out[0], "r");
        return FPid > 0 && FOut != nullptr;
    }
    void Say(const std::string& cmd) {
        const std::string s = cmd + "\n";
        if (write(FIn, s.data(), s.size()) < 0) std::perror("client");
    }
    // The client's next line ("" when it has gone).
    std::string Hear() {
        char buf[256];
        if (std::fgets(buf, sizeof buf, FOut) == nullptr) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // Ends the client process (before the receiver closes down).
    void Finish() {
        if (FPid > 0) {
            Say("quit");
            close(FIn);
            int status = 0;
            waitpid(FPid, &status, 0);
        }
        FPid = -1;
    }
    ~Clients() {
        Finish();
        if (FOut) std::fclose(FOut);
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    FILE* FOut = nullptr;
};

// What a run saw, filled by the receiver's events (the pump thread, and the
// information reads' threads).
struct Tally {
    std::mutex Lock;
    std::vector<std::int64_t> DelaysUs;
    std::atomic<unsigned long> Lines{0};
    std::atomic<unsigned> Connected{0};
    std::atomic<unsigned> StatusRead{0};
    std::vector<char> Seen;  // objects whose status came, by UID index
    std::int64_t EpochNs = 0;
    bool Recording = false;

    void Line(std::uint32_t sentUs) {
        const std::int64_t nowUs = (MonoNs() - EpochNs) / 1000;
        std::lock_guard lock(Lock);
        if (!Recording) return;
        ++Lines;
        DelaysUs.push_back(nowUs - static_cast<std::int64_t>(sentUs));
    }
};

// Runs a receiver (its set-up, its pump loop, its end) on a thread of its
// own and measures that thread's CPU.
class PumpThread {
public:
    void Start(std::function<bool()> setUp, std::function<void()> pump, std::function<void()> tearDown) {
        std::atomic<int> ready{0};
        FThread = std::thread([&, pump, tearDown] {
            ready = setUp() ? 1 : -1;
            while (!FStop.load()) {
                const double before = ThreadCpuSeconds();
                pump();
                FCpu.store(FCpu.load() + (ThreadCpuSeconds() - before));
                ++FPumps;
            }
            tearDown();
            FDone = true;
        });
        while (ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FOk = ready.load() == 1;
    }
    bool Ok() const { return FOk; }
    double Cpu() const { return FCpu.load(); }
    unsigned long Pumps() const { return FPumps.load(); }
    // The pump waits without a time limit (a timed wait costs CPU at every
    // time-out); poke makes it return.
    void SetPoke(std::function<void()> poke) { FPoke = std::move(poke); }
    void Stop() {
        FStop = true;
        while (FThread.joinable() && !FDone.load()) {
            if (FPoke) FPoke();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (FThread.joinable()) FThread.join();
    }
    ~PumpThread() { Stop(); }

private:
    std::thread FThread;
    std::function<void()> FPoke;
    std::atomic<bool> FStop{false}, FDone{false};
    std::atomic<double> FCpu{0};
    std::atomic<unsigned long> FPumps{0};
    bool FOk = false;
};

double Percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

bool WaitFor(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct LoadResult {
    unsigned Count = 0;
    bool Ran = false;
    double CpuPerLineUs = 0, IdleCpuShare = 0, IdlePumps = 0, P50 = 0, P99 = 0, Max = 0;
    unsigned long long Sent = 0, Received = 0;
};

struct StormResult {
    bool Ran = false;
    unsigned Count = 0;
    double BoundSeconds = -1, ReadSeconds = -1;
    unsigned Bound = 0, Read = 0;
    long PeakThreads = 0, ThreadsBefore = 0;
};

// The receiver for one run: an IP controller or a Bolva channel.
struct Receiver {
    std::function<bool()> SetUp;
    std::function<void()> Pump;
    std::function<void()> TearDown;
    std::function<std::uint16_t()> Port;
};

// A connection that comes and goes: ends a pump that waits without a limit.
void Poke(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(qor::platform::kLoopbackIPv4);
    a.sin_port = htons(port);
    if (fd >= 0) connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (fd >= 0) close(fd);
}

Receiver MakeIP(unsigned count, Tally& tally) {
    auto holder = std::make_shared<std::unique_ptr<TQoIPController>>();
    Receiver r;
    r.SetUp = [holder, count, &tally] {
        TQoIPSettings settings;
        settings.Server.MaxConnections = count + kReserve;
        auto c = std::make_unique<TQoIPController>(nullptr, settings);
        for (unsigned i = 0; i < count; ++i) c->AddObject(static_cast<std::uint16_t>(i + 1), false, u"");
        c->OnZelkObjectConnected.Set(
            [&tally](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++tally.Connected; });
        c->OnZelkObjectStatus.Set([&tally](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            std::lock_guard lock(tally.Lock);
            const std::size_t at = (uid >> 8) & 0xFFFF;
            if (at < tally.Seen.size() && !tally.Seen[at]) {
                tally.Seen[at] = 1;
                ++tally.StatusRead;
            }
        });
        c->OnZelkObjectMsg.Set(
            [&tally](TQoObject*, std::uint32_t, const TZelkEventMsg& m, std::uint8_t, const TZelkStatusExt&, bool) {
                if (m.Code == kIPCode) tally.Line(IPTime(m));
            });
        c->SetPort(0);
        c->SetBindAddress(qor::platform::kLoopbackIPv4);
        c->SetActive(true);
        const bool ok = c->Active();
        *holder = std::move(c);
        return ok;
    };
    r.Pump = [holder] { (*holder)->Pump(-1); };
    r.TearDown = [holder] {
        (*holder)->SetActive(false);
        holder->reset();
    };
    r.Port = [holder] { return (*holder)->ListeningPort(); };
    return r;
}

Receiver MakeBolva(unsigned count, Tally& tally) {
    struct Parts {
        std::unique_ptr<TQoBolvaController> Controller;
        TQoBolvaChannel* Channel = nullptr;
    };
    auto parts = std::make_shared<Parts>();
    Receiver r;
    r.SetUp = [parts, count, &tally] {
        parts->Controller = std::make_unique<TQoBolvaController>(nullptr);
        TQoBolvaChannel* ch = parts->Controller->AddChannel(2, TQoBolvaChannel::kModeText, 0, u"trackers");
        ch->SetBindAddress(qor::platform::kLoopbackIPv4);
        ch->SetMaxConnections(count + kReserve);
        for (unsigned i = 0; i < count; ++i) ch->AddObject(static_cast<std::uint16_t>(i + 1), BolvaDevice(i), u"");
        parts->Controller->SetOnZelkMobileObjectConnected([&tally](TQoObject*, std::uint32_t, std::uint8_t, double,
                                                                   double, std::int32_t,
                                                                   std::int32_t) { ++tally.Connected; });
        // A position report that moves the tracker raises its status event
        // (a message only when its command changes).
        parts->Controller->SetOnZelkMobileObjectStatus(
            [&tally](TQoObject*, std::uint32_t, std::uint8_t, double lat, double, std::int32_t speed,
                     std::int32_t direction) { tally.Line(BolvaTime(lat, speed, direction)); });
        ch->SetActive(true);
        parts->Channel = ch;
        return ch->Active();
    };
    r.Pump = [parts] { parts->Channel->Pump(-1); };
    r.TearDown = [parts] {
        parts->Channel->SetActive(false);
        parts->Controller.reset();
    };
    r.Port = [parts] { return parts->Channel->ListeningPort(); };
    return r;
}

LoadResult RunLoad(const char* self, bool ip, unsigned count, int seconds) {
    LoadResult res;
    res.Count = count;
    Tally tally;
    tally.EpochNs = MonoNs();
    tally.Seen.assign(65536, 0);
    Receiver rx = ip ? MakeIP(count, tally) : MakeBolva(count, tally);
    PumpThread pump;
    pump.Start(rx.SetUp, rx.Pump, rx.TearDown);
    if (!pump.Ok()) {
        std::printf("  cannot listen\n");
        return res;
    }
    pump.SetPoke([port = rx.Port()] { Poke(port); });
    Clients clients;
    if (!clients.Start(self, ip ? "ip" : "bolva", count, rx.Port(), tally.EpochNs)) return res;
    const std::string ready = clients.Hear();
    if (ready != "ready") {
        std::printf("  clients: %s\n", ready.empty() ? "gone" : ready.c_str());
        return res;
    }
    // Every object bound, and for IP every information read done.
    const bool bound = WaitFor([&] { return tally.Connected.load() >= count; }, 60);
    const bool read = !ip || WaitFor([&] { return tally.StatusRead.load() >= count; }, 120);
    if (!bound || !read) {
        std::printf("  only %u of %u bound, %u information reads finished; measuring anyway\n", tally.Connected.load(),
                    count, tally.StatusRead.load());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Idle: all connected, nobody sends.
    const double idleCpu0 = pump.Cpu();
    const unsigned long idlePumps0 = pump.Pumps();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleWall = Since(idle0);
    res.IdleCpuShare = (pump.Cpu() - idleCpu0) / idleWall;
    res.IdlePumps = static_cast<double>(pump.Pumps() - idlePumps0) / idleWall;

    {
        std::lock_guard lock(tally.Lock);
        tally.Recording = true;
    }
    const double cpu0 = pump.Cpu();
    clients.Say("load " + std::to_string(seconds));
    const std::string sentLine = clients.Hear();
    res.Sent = std::strtoull(sentLine.c_str() + (sentLine.rfind("sent ", 0) == 0 ? 5 : 0), nullptr, 10);
    WaitFor([&] { return tally.Lines.load() >= res.Sent; }, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything late, or doubled
    const double cpu = pump.Cpu() - cpu0;
    std::vector<std::int64_t> delays;
    {
        std::lock_guard lock(tally.Lock);
        tally.Recording = false;
        delays = tally.DelaysUs;
    }
    res.Received = delays.size();
    res.CpuPerLineUs = res.Received ? cpu * 1e6 / static_cast<double>(res.Received) : 0;
    res.P50 = Percentile(delays, 0.50);
    res.P99 = Percentile(delays, 0.99);
    res.Max = Percentile(delays, 1.0);
    res.Ran = true;
    clients.Finish();
    pump.Stop();
    return res;
}

StormResult RunStorm(const char* self, unsigned count) {
    StormResult res;
    res.Count = count;
    Tally tally;
    tally.EpochNs = MonoNs();
    tally.Seen.assign(65536, 0);
    Receiver rx = MakeIP(count, tally);
    PumpThread pump;
    pump.Start(rx.SetUp, rx.Pump, rx.TearDown);
    if (!pump.Ok()) return res;
    pump.SetPoke([port = rx.Port()] { Poke(port); });
    res.ThreadsBefore = ThreadsNow();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{res.ThreadsBefore};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak = std::max(peak.load(), ThreadsNow());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Clients clients;
    const auto start = Clock::now();
    if (clients.Start(self, "storm", count, rx.Port(), tally.EpochNs)) {
        if (WaitFor([&] { return tally.Connected.load() >= count; }, 60)) res.BoundSeconds = Since(start);
        res.Bound = tally.Connected.load();
        if (WaitFor([&] { return tally.StatusRead.load() >= count; }, 60)) res.ReadSeconds = Since(start);
        res.Ran = true;
    }
    res.Read = tally.StatusRead.load();
    sampling = false;
    sampler.join();
    res.PeakThreads = peak.load();
    clients.Finish();
    pump.Stop();
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--client") == 0) {
        const std::string mode = argv[2];
        return RunClients(mode != "bolva", mode == "storm", static_cast<unsigned>(std::atoi(argv[3])),
                          static_cast<std::uint16_t>(std::atoi(argv[4])), std::atoll(argv[5]));
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    unsigned small = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1000;
    unsigned large = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 10000;
    if (seconds <= 0 || small == 0 || large == 0) {
        std::fprintf(stderr, "usage: bench_fleet [seconds] [small] [large]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    RegisterQoClasses();
    const rlim_t limit = RaiseDescriptorLimit();
    const unsigned room = limit > static_cast<rlim_t>(2 * kReserve) ? static_cast<unsigned>(limit) - 2 * kReserve : 0;
    std::printf("bench_fleet: descriptor limit %llu a process\n", static_cast<unsigned long long>(limit));
    for (unsigned* n : {&small, &large}) {
        if (*n > room) {
            std::printf("  %u clients asked, the descriptor limit allows %u: %u used\n", *n, room, room);
            *n = room;
        }
    }
    bool ok = true;
    auto check = [&](bool good, const char* what) {
        std::printf("  %-58s %s\n", what, good ? "ok" : "FAIL");
        ok = ok && good;
    };
    char text[160];
    for (bool ip : {true, false}) {
        const char* kind = ip ? "IP panels" : "Bolva trackers";
        LoadResult r[2];
        int k = 0;
        for (unsigned n : {small, large}) {
            std::printf("%s: %u connected, one line each a second for %d s\n", kind, n, seconds);
            std::fflush(stdout);
            r[k] = RunLoad(argv[0], ip, n, seconds);
            const LoadResult& x = r[k++];
            std::printf(
                "  lines %llu sent, %llu received, %lld lost; pump CPU %.1f us a line; idle %.3f%% (%.0f pumps/s); "
                "send -> event p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                x.Sent, x.Received, static_cast<long long>(x.Sent) - static_cast<long long>(x.Received), x.CpuPerLineUs,
                100.0 * x.IdleCpuShare, x.IdlePumps, x.P50, x.P99, x.Max);
            std::snprintf(text, sizeof text, "%s %u: nothing lost", kind, n);
            check(x.Ran && x.Sent == x.Received && x.Sent == static_cast<unsigned long long>(seconds) * n, text);
            std::snprintf(text, sizeof text, "%s %u: p99 %.3f ms < 5 ms", kind, n, x.P99);
            check(x.Ran && x.P99 < 5.0, text);
            std::snprintf(text, sizeof text, "%s %u: idle pump CPU %.3f%% (nil: < 0.1%%)", kind, n,
                          100.0 * x.IdleCpuShare);
            check(x.Ran && x.IdleCpuShare < 0.001, text);
            std::fflush(stdout);
        }
        const double ratio = r[0].CpuPerLineUs > 0 ? r[1].CpuPerLineUs / r[0].CpuPerLineUs : 0;
        std::snprintf(text, sizeof text, "%s: CPU a line %u / %u = %.2f (<= 1.5)", kind, large, small, ratio);
        check(r[0].Ran && r[1].Ran && ratio <= 1.5, text);
    }

    std::printf("storm: %u IP panels connect and send their first line at once\n", large);
    std::fflush(stdout);
    const StormResult s = RunStorm(argv[0], large);
    auto when = [](double seconds) {
        char buf[64];
        if (seconds < 0) std::snprintf(buf, sizeof buf, "not all within 60 s");
        else std::snprintf(buf, sizeof buf, "all in %.3f s", seconds);
        return std::string(buf);
    };
    std::printf("  bound and connected: %u of %u, %s; information reads finished: %u of %u, %s\n", s.Bound, s.Count,
                when(s.BoundSeconds).c_str(), s.Read, s.Count, when(s.ReadSeconds).c_str());
    std::printf("  threads: %ld before, %ld at the peak\n", s.ThreadsBefore, s.PeakThreads);
    std::snprintf(text, sizeof text, "storm %u: all bound within 2 s", large);
    check(s.Ran && s.BoundSeconds >= 0 && s.BoundSeconds <= 2.0, text);
    std::snprintf(text, sizeof text, "storm %u: all reads finished within 30 s", large);
    check(s.Ran && s.ReadSeconds >= 0 && s.ReadSeconds <= 30.0, text);
    std::snprintf(text, sizeof text, "storm %u: reads failed or unfinished %u (none)", large, s.Count - s.Read);
    check(s.Ran && s.Read == s.Count, text);
    std::snprintf(text, sizeof text, "storm %u: peak threads %ld <= %ld (pool %ld + %ld)", large, s.PeakThreads,
                  kReadPool + kOtherThreads + s.ThreadsBefore, kReadPool, kOtherThreads + s.ThreadsBefore);
    check(s.Ran && s.PeakThreads <= kReadPool + kOtherThreads + s.ThreadsBefore, text);
    std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}
