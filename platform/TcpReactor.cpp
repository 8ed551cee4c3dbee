#include "platform/TcpReactor.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Clock.h"

namespace qor::platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kAcceptsPerPump = 64;                            // others wait for the next pump
constexpr int kEventsPerPump = 256;                            // others wait for the next pump
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after an accept at the descriptor limit
constexpr std::size_t kReceiveChunk = 65536;
constexpr std::size_t kKeptSendBuffer = 65536;  // a drained send buffer larger than this is let go

// Login times are kept on the platform's monotonic clock, which tests can move.
Steady::time_point LoginNow() { return Steady::time_point(std::chrono::microseconds(MonotonicMicros())); }

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void SetOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// What an epoll entry carries besides the connection numbers (0 names no
// connection; the numbers never come near the top).
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};

// Every entry is level-triggered: what is left unread is reported again.
bool EpollControl(int epollFd, int op, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    return ::epoll_ctl(epollFd, op, fd, &e) == 0;
}

// Marks the calling thread as the one pumping, for as long as the pump runs.
class PumpScope {
public:
    PumpScope(std::atomic<std::thread::id>& driver, std::atomic<int>& depth) : FDriver(driver), FDepth(depth) {}
    bool Enter() {
        const auto me = std::this_thread::get_id();
        if (FDepth.load() > 0 && FDriver.load() != me) return false;
        FDriver.store(me);
        ++FDepth;
        FEntered = true;
        return true;
    }
    ~PumpScope() {
        if (FEntered) --FDepth;
    }

private:
    std::atomic<std::thread::id>& FDriver;
    std::atomic<int>& FDepth;
    bool FEntered = false;
};

}  // namespace

TcpReactor::TcpReactor(TcpReactorSettings settings) : FSettings(settings) {
    FEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpollFd >= 0 && FWake.Valid()) EpollControl(FEpollFd, EPOLL_CTL_ADD, FWake.Fd(), EPOLLIN, kWakeTag);
}

TcpReactor::~TcpReactor() {
    std::lock_guard lock(FLock);
    while (!FConns.empty()) CloseLocked(FConns.begin(), false);
    if (FListenFd >= 0) ::close(FListenFd);
    if (FSpareFd >= 0) ::close(FSpareFd);
    if (FEpollFd >= 0) ::close(FEpollFd);
    FListenFd = FSpareFd = FEpollFd = -1;
}

bool TcpReactor::OnDrivingThread() const { return FDriver.load() == std::this_thread::get_id(); }

bool TcpReactor::Listen(std::uint16_t port, std::uint32_t bindAddress) {
    std::lock_guard lock(FLock);
    if (FListenFd >= 0) return false;
    if (FEpollFd < 0) {
        // Made at construction unless the descriptors ran out then.
        FEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (FEpollFd < 0) return false;
        if (FWake.Valid()) EpollControl(FEpollFd, EPOLL_CTL_ADD, FWake.Fd(), EPOLLIN, kWakeTag);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    // A restarted server gets its port back while old connections linger in
    // TIME_WAIT; a port another socket listens on still fails.
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(bindAddress);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    FListenFd = fd;
    FListenerWatched = false;
    FAcceptPausedUntil = {};
    WatchListenerLocked(true);
    if (!FListenerWatched) {
        ::close(fd);
        FListenFd = -1;
        return false;
    }
    if (FSpareFd < 0) FSpareFd = OpenSpare();
    FDriver.store(std::this_thread::get_id());
    return true;
}

bool TcpReactor::Listening() const {
    std::lock_guard lock(FLock);
    return FListenFd >= 0;
}

std::uint16_t TcpReactor::LocalPort() const {
    std::lock_guard lock(FLock);
    if (FListenFd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

void TcpReactor::Shutdown() {
    {
        std::lock_guard lock(FLock);
        WatchListenerLocked(false);
        if (FListenFd >= 0) ::close(FListenFd);
        FListenFd = -1;
        FCommands.clear();
        FLogins.clear();
        while (!FConns.empty()) CloseLocked(FConns.begin(), true);
    }
    RaiseNotices();
}

void TcpReactor::Wake() { FWake.Signal(); }

// ---- the connection table ----

std::vector<TcpConnectionInfo> TcpReactor::Connections() const {
    std::lock_guard lock(FLock);
    std::vector<TcpConnectionInfo> list;
    list.reserve(FConns.size());
    for (const auto& [id, c] : FConns) list.push_back(c.Info);
    return list;
}

std::size_t TcpReactor::ConnectionCount() const {
    std::lock_guard lock(FLock);
    return FConns.size();
}

bool TcpReactor::Connection(TcpConnectionId id, TcpConnectionInfo& info) const {
    std::lock_guard lock(FLock);
    const auto it = FConns.find(id);
    if (it == FConns.end()) return false;
    info = it->second.Info;
    return true;
}

bool TcpReactor::SetData(TcpConnectionId id, std::uint32_t data) {
    std::lock_guard lock(FLock);
    const auto it = FConns.find(id);
    if (it == FConns.end()) return false;
    it->second.Info.Data = data;
    return true;
}

std::size_t TcpReactor::PendingBytes(TcpConnectionId id) const {
    std::lock_guard lock(FLock);
    const auto it = FConns.find(id);
    int n = 0;
    if (it == FConns.end() || ::ioctl(it->second.Fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

std::size_t TcpReactor::Receive(TcpConnectionId id, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(FLock);
    const auto it = FConns.find(id);
    if (it == FConns.end()) return 0;
    Conn& c = it->second;
    c.ReadArmed = true;
    c.ReadSeen = false;
    WatchLocked(c);
    const std::size_t limit = std::max<std::size_t>(1, FSettings.MaxReadPerTurn);
    std::size_t total = 0;
    while (total < limit) {
        const std::size_t at = out.size();
        const std::size_t chunk = std::min(kReceiveChunk, limit - total);
        out.resize(at + chunk);
        const ssize_t n = ::recv(c.Fd, out.data() + at, chunk, MSG_DONTWAIT);
        out.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // 0: the peer closed (the pump reports it); EAGAIN: all taken.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) SetErrorLocked(c, errno);
        break;
    }
    return total;
}

// ---- sending and closing ----

bool TcpReactor::AppendLocked(Conn& c, const std::uint8_t* data, std::size_t count) {
    const std::size_t waiting = c.Out.size() - c.OutPos + c.Queued;
    if (count > FSettings.MaxQueuedBytes || waiting > FSettings.MaxQueuedBytes - count) return false;
    if (c.OutPos > 0 && c.OutPos == c.Out.size()) {
        c.Out.clear();
        c.OutPos = 0;
    }
    c.Out.insert(c.Out.end(), data, data + count);
    return true;
}

void TcpReactor::FlushLocked(Conn& c) {
    while (c.OutPos < c.Out.size() && c.PendingError == 0) {
        const ssize_t n = ::send(c.Fd, c.Out.data() + c.OutPos, c.Out.size() - c.OutPos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.OutPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // EPOLLOUT finishes it
        SetErrorLocked(c, n < 0 ? errno : EPIPE);
    }
    if (c.OutPos == c.Out.size()) {
        c.Out.clear();
        c.OutPos = 0;
        // A burst is over: its buffer goes with it.
        if (c.Out.capacity() > kKeptSendBuffer) std::vector<std::uint8_t>().swap(c.Out);
    } else if (c.OutPos >= (std::size_t{1} << 20) && c.OutPos * 2 >= c.Out.size()) {
        c.Out.erase(c.Out.begin(), c.Out.begin() + static_cast<std::ptrdiff_t>(c.OutPos));
        c.OutPos = 0;
    }
    WatchLocked(c);
}

void TcpReactor::WatchLocked(Conn& c) {
    // Armed: its bytes and a hang-up. Not armed (the owner left the last
    // bytes): only a hang-up. While its read is being handled, nothing more
    // once a nested pump has seen new bytes, until the owner takes some.
    std::uint32_t events = 0;
    if (c.InRead) events = c.ReadArmed && !c.ReadSeen ? EPOLLIN | EPOLLRDHUP : 0;
    else events = c.ReadArmed ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    if (c.OutPos < c.Out.size()) events |= EPOLLOUT;
    if (c.Parked) {
        // Out of the set while its read is being handled; back in after,
        // and what it holds (its hang-up, its error) is reported then.
        if (c.InRead) return;
        if (!EpollControl(FEpollFd, EPOLL_CTL_ADD, c.Fd, events, c.Info.Id)) {
            SetErrorLocked(c, errno != 0 ? errno : ENOMEM);
            return;
        }
        c.Parked = false;
        c.Watched = events;
        return;
    }
    if (events == c.Watched) return;
    // Only fails for a descriptor the set does not hold, which never happens
    // to an open connection.
    if (EpollControl(FEpollFd, EPOLL_CTL_MOD, c.Fd, events, c.Info.Id)) c.Watched = events;
}

void TcpReactor::WatchListenerLocked(bool watch) {
    if (FListenFd < 0 || FListenerWatched == watch) return;
    if (EpollControl(FEpollFd, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, FListenFd, EPOLLIN, kListenerTag)) {
        FListenerWatched = watch;
    }
}

void TcpReactor::SetErrorLocked(Conn& c, int error) {
    if (c.PendingError != 0) return;
    c.PendingError = error;
    FFailed.push_back(c.Info.Id);
}

bool TcpReactor::Send(TcpConnectionId id, std::string_view text) {
    return Send(id, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool TcpReactor::Send(TcpConnectionId id, const std::uint8_t* data, std::size_t count) {
    if (data == nullptr && count != 0) return false;
    {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it == FConns.end()) return false;
        Conn& c = it->second;
        if (count == 0) return true;
        if (OnDrivingThread()) {
            if (!AppendLocked(c, data, count)) return false;
            FlushLocked(c);
            // A failure is reported by the pump, never from inside Send.
            if (c.PendingError != 0) FWake.Signal();
            return true;
        }
        const std::size_t waiting = c.Out.size() - c.OutPos + c.Queued;
        if (count > FSettings.MaxQueuedBytes || waiting > FSettings.MaxQueuedBytes - count) return false;
        c.Queued += count;
        FCommands.push_back(Command{false, id, std::vector<std::uint8_t>(data, data + count)});
    }
    FWake.Signal();
    return true;
}

std::size_t TcpReactor::QueuedBytes(TcpConnectionId id) const {
    std::lock_guard lock(FLock);
    const auto it = FConns.find(id);
    if (it == FConns.end()) return 0;
    return it->second.Out.size() - it->second.OutPos + it->second.Queued;
}

void TcpReactor::Close(TcpConnectionId id) {
    {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it == FConns.end()) return;
        if (OnDrivingThread()) {
            CloseLocked(it, true);
            return;
        }
        FCommands.push_back(Command{true, id, {}});
    }
    FWake.Signal();
}

void TcpReactor::CloseLocked(std::map<TcpConnectionId, Conn>::iterator it, bool notify) {
    // Out of the set first: a copy of the descriptor in a child process
    // would otherwise keep the entry, and its events, alive.
    ::epoll_ctl(FEpollFd, EPOLL_CTL_DEL, it->second.Fd, nullptr);
    ::close(it->second.Fd);
    if (notify) FNotices.push_back(Notice{NoticeKind::Disconnect, it->second.Info});
    FConns.erase(it);
}

// ---- the pump ----

void TcpReactor::RunCommands() {
    std::deque<Command> commands;
    {
        std::lock_guard lock(FLock);
        commands.swap(FCommands);
    }
    for (Command& cmd : commands) {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(cmd.Id);
        if (it == FConns.end()) continue;
        Conn& c = it->second;
        if (cmd.IsClose) {
            CloseLocked(it, true);
            continue;
        }
        c.Queued -= cmd.Bytes.size();
        // Checked against the cap when queued; appended whole here.
        if (c.OutPos > 0 && c.OutPos == c.Out.size()) {
            c.Out.clear();
            c.OutPos = 0;
        }
        c.Out.insert(c.Out.end(), cmd.Bytes.begin(), cmd.Bytes.end());
        FlushLocked(c);
    }
}

int TcpReactor::RaiseNotices() {
    int raised = 0;
    for (;;) {
        Notice n;
        {
            std::lock_guard lock(FLock);
            if (FNotices.empty()) break;
            n = FNotices.front();
            FNotices.pop_front();
        }
        ++raised;
        if (OnDisconnect) OnDisconnect(*this, n.Info);
    }
    return raised;
}

int TcpReactor::FailConnection(TcpConnectionId id, int error) {
    TcpConnectionInfo info;
    {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it == FConns.end()) return 0;
        info = it->second.Info;
    }
    int code = error;
    if (OnError) OnError(*this, info, code);
    {
        // Unless the handler closed it already (its disconnect is queued).
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it != FConns.end()) CloseLocked(it, true);
    }
    return 1 + RaiseNotices();
}

int TcpReactor::AcceptWaiting() {
    int raised = 0;
    for (int i = 0; i < kAcceptsPerPump; ++i) {
        TcpConnectionInfo info;
        {
            std::lock_guard lock(FLock);
            if (FListenFd < 0) break;
            sockaddr_in a{};
            socklen_t len = sizeof a;
            const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;  // that client is gone; next
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                if ((e == EMFILE || e == ENFILE) && FSpareFd >= 0) {
                    // Out of descriptors: give up the spare one to take the
                    // waiting client off the queue and close it, so it is
                    // refused rather than left to wake every pump.
                    ::close(FSpareFd);
                    const int victim = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (victim >= 0) ::close(victim);
                    FSpareFd = OpenSpare();
                }
                // No descriptors (or memory): listen again a little later.
                FAcceptPausedUntil = Steady::now() + kAcceptPause;
                WatchListenerLocked(false);
                break;
            }
            if (FConns.size() >= FSettings.MaxConnections) {
                ::close(fd);
                continue;
            }
            if (FSettings.KeepAlive) {
                SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
                SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, FSettings.KeepAliveIdleSeconds);
                SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, FSettings.KeepAliveIntervalSeconds);
                SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, FSettings.KeepAliveProbes);
            }
            // Lines and short answers: no waiting to fill a segment.
            SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
            Conn c;
            c.Fd = fd;
            c.Info.Id = FNextId;
            c.Info.RemoteAddress = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
            c.Info.RemotePort = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
            c.Watched = EPOLLIN | EPOLLRDHUP;
            if (!EpollControl(FEpollFd, EPOLL_CTL_ADD, fd, c.Watched, c.Info.Id)) {
                ::close(fd);  // the system's watch limit: refused like one over the cap
                continue;
            }
            ++FNextId;
            info = c.Info;
            FConns.emplace(info.Id, std::move(c));
            if (FSettings.LoginTimeoutMs > 0)
                FLogins.emplace_back(LoginNow() + std::chrono::milliseconds(FSettings.LoginTimeoutMs), info.Id);
        }
        ++raised;
        if (OnConnect) OnConnect(*this, info);
    }
    return raised;
}

int TcpReactor::HandleEvents(TcpConnectionId id, std::uint32_t events) {
    TcpConnectionInfo info;
    bool armed = false;
    int error = 0;
    int fd = -1;
    {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        // Gone meanwhile (closed by a handler or a nested pump; its
        // descriptor may belong to a new connection by now): nothing to do.
        if (it == FConns.end()) return 0;
        Conn& c = it->second;
        if (c.InRead) {
            // Its read is being handled further up this thread: its sends go
            // on; its bytes, its hang-up and its error wait for the handler,
            // so its story stays in order. New bytes take its reads out of
            // the set until the owner takes some; a hang-up or an error
            // (which the set reports whatever it asks for) takes it out
            // whole until the handler has returned.
            if (c.Parked) return 0;
            if (events & EPOLLOUT) FlushLocked(c);
            if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                ::epoll_ctl(FEpollFd, EPOLL_CTL_DEL, c.Fd, nullptr);
                c.Parked = true;
                c.Watched = 0;
            } else if (events & EPOLLIN) {
                c.ReadSeen = true;
                WatchLocked(c);
            }
            return 0;
        }
        fd = c.Fd;
        // The events may be older than a nested pump that has dealt with
        // them already; each step below finds out afresh what is left.
        if (events & EPOLLOUT) FlushLocked(c);
        if (c.PendingError == 0 && (events & EPOLLERR)) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) c.PendingError = err;
        }
        error = c.PendingError;
        c.PendingError = 0;
        armed = c.ReadArmed;
        // A read notification the owner has not answered with a Receive
        // yet: the set stops reporting the bytes until it does.
        if (!armed) WatchLocked(c);
        info = c.Info;
    }
    if (error != 0) return FailConnection(id, error);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) return 0;
    if (!armed) {
        // The owner has not taken the last bytes yet; only a hang-up matters.
        if (!(events & (EPOLLHUP | EPOLLRDHUP))) return 0;
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it != FConns.end()) CloseLocked(it, true);
        return 0;
    }
    std::uint8_t probe = 0;
    const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        if (OnRead) {
            {
                // Disarmed for the set only if the handler leaves the bytes
                // (below, or when a nested pump sees them again), so the
                // usual handler that takes them costs no change to the set.
                std::lock_guard lock(FLock);
                const auto it = FConns.find(id);
                if (it == FConns.end()) return 0;
                it->second.ReadArmed = false;
                it->second.InRead = true;
            }
            // However the handler ends.
            struct ReadEnd {
                TcpReactor& Reactor;
                TcpConnectionId Id;
                ~ReadEnd() {
                    std::lock_guard lock(Reactor.FLock);
                    const auto it = Reactor.FConns.find(Id);
                    if (it != Reactor.FConns.end()) Reactor.EndReadLocked(it);
                }
            } end{*this, id};
            OnRead(*this, info);
        } else {
            std::vector<std::uint8_t> scrap;
            Receive(id, scrap);  // nobody listens: dropped
        }
        return 1;
    }
    if (n == 0) {
        std::lock_guard lock(FLock);
        const auto it = FConns.find(id);
        if (it != FConns.end()) CloseLocked(it, true);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;  // taken meanwhile
    return FailConnection(id, errno);
}

int TcpReactor::Pump(int timeoutMs) {
    PumpScope scope(FDriver, FPumpDepth);
    if (!scope.Enter()) return -1;
    int raised = 0;
    RunCommands();
    raised += FailPending();
    raised += RaiseNotices();

    auto wait = timeoutMs;
    {
        std::lock_guard lock(FLock);
        if (FListenFd >= 0 && !FListenerWatched) {
            // Accepting paused at the descriptor limit: back when the pause
            // is over, and the wait ends then at the latest.
            const auto now = Steady::now();
            if (now >= FAcceptPausedUntil) {
                WatchListenerLocked(true);
            } else {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(FAcceptPausedUntil - now).count() + 1;
                if (wait < 0 || left < wait) wait = static_cast<int>(left);
            }
        }
    }
    wait = LoginWait(wait);
    if (raised > 0) wait = 0;

    // Each pump has its own batch: a nested pump's batch may leave stale
    // entries in the outer one, which HandleEvents tells apart by number.
    std::array<epoll_event, kEventsPerPump> events;
    int ready = 0;
    if (FEpollFd >= 0) {
        ready = ::epoll_wait(FEpollFd, events.data(), kEventsPerPump, wait);
    } else if (FWake.Wait(wait)) {
        events[0].events = EPOLLIN;
        events[0].data.u64 = kWakeTag;
        ready = 1;
    }
    if (ready > 0) {
        // The commands first, then the waiting clients, then the connections.
        bool woken = false, accepting = false;
        for (int i = 0; i < ready; ++i) {
            woken = woken || events[i].data.u64 == kWakeTag;
            accepting = accepting || events[i].data.u64 == kListenerTag;
        }
        if (woken) {
            FWake.Reset();
            RunCommands();
        }
        if (accepting) raised += AcceptWaiting();
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag != kWakeTag && tag != kListenerTag) raised += HandleEvents(tag, events[i].events);
        }
    }
    raised += FailPending();
    // The login times last, once what came before them has been read.
    CloseUnnamed();
    raised += RaiseNotices();
    return raised;
}

void TcpReactor::EndReadLocked(std::map<TcpConnectionId, Conn>::iterator it) {
    Conn& c = it->second;
    c.InRead = false;
    c.ReadSeen = false;
    WatchLocked(c);
    if (!c.LoginDue) return;
    c.LoginDue = false;
    if (c.Info.Data == 0) CloseLocked(it, true);
}

int TcpReactor::LoginWait(int wait) const {
    std::lock_guard lock(FLock);
    if (FLogins.empty()) return wait;
    const auto left = FLogins.front().first - LoginNow();
    if (left <= Steady::duration::zero()) return 0;
    // Rounded up, and never past what a wait can say: a login time of weeks
    // is waited out a piece at a time.
    const auto ms = std::min<std::chrono::milliseconds::rep>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                                             std::numeric_limits<int>::max());
    return wait < 0 || ms < wait ? static_cast<int>(ms) : wait;
}

void TcpReactor::CloseUnnamed() {
    std::lock_guard lock(FLock);
    const auto now = LoginNow();
    std::vector<TcpConnectionId> graced;
    while (!FLogins.empty() && FLogins.front().first <= now) {
        const TcpConnectionId id = FLogins.front().second;
        FLogins.pop_front();
        const auto it = FConns.find(id);
        if (it == FConns.end() || it->second.Info.Data != 0) continue;
        Conn& c = it->second;
        if (c.InRead) {
            // A line in hand may name it yet.
            c.LoginDue = true;
            continue;
        }
        // Bytes that came before the time was up are read first (once: a
        // client that keeps talking without naming itself still goes).
        int waiting = 0;
        if (!c.LoginGraced && c.ReadArmed && ::ioctl(c.Fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            c.LoginGraced = true;
            graced.push_back(id);
            continue;
        }
        CloseLocked(it, true);
    }
    // Judged again at the end of the next pump, which reads them.
    for (auto g = graced.rbegin(); g != graced.rend(); ++g) FLogins.emplace_front(now, *g);
}

int TcpReactor::FailPending() {
    std::vector<std::pair<TcpConnectionId, int>> failed;
    {
        std::lock_guard lock(FLock);
        std::vector<TcpConnectionId> later;  // their read is being handled: reported after it
        for (TcpConnectionId id : FFailed) {
            const auto it = FConns.find(id);
            if (it == FConns.end() || it->second.PendingError == 0) continue;
            if (it->second.InRead) {
                later.push_back(id);
                continue;
            }
            failed.emplace_back(id, it->second.PendingError);
            it->second.PendingError = 0;
        }
        FFailed.swap(later);
    }
    int raised = 0;
    for (const auto& [id, error] : failed) raised += FailConnection(id, error);
    return raised;
}

}  // namespace qor::platform
