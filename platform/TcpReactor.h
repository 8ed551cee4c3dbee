#pragma once
// A TCP server driven by its owner's thread: one epoll set holds the
// listening socket, the connections and a wake-up eventfd, so a pump costs
// what the connections with something to say cost, however many are open.
//
// The driving thread calls Pump, which accepts, reads, finishes queued sends
// and raises the notifications (connect, disconnect, read, error) on that
// thread, never under the reactor's lock. Pump is re-entrant: a handler may
// pump again while it waits for an answer, and the nested pump raises the
// notifications that come meanwhile, with one exception that keeps each
// connection's story in order: while a connection's read notification is
// being handled, a nested pump raises nothing of that connection (no read,
// no error, no close by the peer); what came meanwhile is raised once the
// handler has returned. The handler may still take the connection's bytes
// itself (Receive), send on it and close it.
//
// Connections are named by a number that is never reused, so a stale number
// only fails. The connection table (address, port, Data slot) may be read and
// written from any thread. Send and Close from the driving thread act at
// once; from any other thread they go through a locked queue that the next
// pump works off, woken by the eventfd. Nothing throws.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/StopToken.h"

namespace qor::platform {

using TcpConnectionId = std::uint64_t;  // 0 never names a connection

struct TcpConnectionInfo {
    TcpConnectionId Id = 0;
    std::uint32_t RemoteAddress = 0;  // IPv4, host order (127.0.0.1 is 0x7F000001)
    std::uint16_t RemotePort = 0;
    std::uint32_t Data = 0;  // the owner's slot; 0 for a new connection
};

struct TcpReactorSettings {
    // Open connections at most; a connection beyond them is closed at once,
    // without a notification.
    std::size_t MaxConnections = 1024;
    // TCP keep-alive on every accepted connection: a peer that vanished
    // without a word is found after idle + interval * probes seconds.
    bool KeepAlive = true;
    int KeepAliveIdleSeconds = 60;
    int KeepAliveIntervalSeconds = 10;
    int KeepAliveProbes = 6;
    // Bytes waiting to be sent on one connection at most; a Send beyond them
    // is refused whole (a peer that stopped reading cannot eat the memory).
    std::size_t MaxQueuedBytes = std::size_t{64} << 20;
    // Bytes one Receive takes at most (at least 1): one connection's flood is
    // read a turn at a time, and the other connections' bytes are read
    // between its turns.
    std::size_t MaxReadPerTurn = std::size_t{64} << 10;
    // A connection whose Data slot is still 0 this long after it was
    // accepted is closed (as by Close: reported disconnected); 0 never.
    // The owner sets Data when the client has named itself. The time is
    // judged after what has already arrived has been read: bytes waiting at
    // the deadline get their read notification first (once), and a
    // connection whose read is being handled is judged when its handler has
    // returned. The times follow the platform's monotonic clock
    // (platform/Clock.h).
    unsigned LoginTimeoutMs = 0;
};

class TcpReactor {
public:
    explicit TcpReactor(TcpReactorSettings settings = {});
    // Closes everything without notifications.
    ~TcpReactor();
    TcpReactor(const TcpReactor&) = delete;
    TcpReactor& operator=(const TcpReactor&) = delete;

    // Notifications; set them before Listen. The info is the connection's as
    // the notification is raised (a disconnect carries its last Data).
    // A new connection, before any read notification of it.
    std::function<void(TcpReactor& reactor, const TcpConnectionInfo& connection)> OnConnect;
    // The connection is gone (the peer closed it, it failed, or Close or
    // Shutdown closed it); raised once per connection, after its error.
    std::function<void(TcpReactor& reactor, const TcpConnectionInfo& connection)> OnDisconnect;
    // Bytes are pending: the handler takes them with Receive. The next read
    // notification of the connection comes only after a Receive on it, so a
    // handler that leaves the bytes is not called again and again, and never
    // from a pump nested in this handler (see above).
    std::function<void(TcpReactor& reactor, const TcpConnectionInfo& connection)> OnRead;
    // The connection failed (errorCode: the errno value); it is closed and
    // reported disconnected right after, unless the handler closed it. The
    // handler may set errorCode to 0; the reactor raises nothing either way.
    std::function<void(TcpReactor& reactor, const TcpConnectionInfo& connection, int& errorCode)> OnError;

    // Listens on port (0: a free one) at bindAddress (0: every interface).
    // False when already listening or the port cannot be had (in use).
    bool Listen(std::uint16_t port, std::uint32_t bindAddress = 0);
    bool Listening() const;
    // The listening port; 0 when not listening.
    std::uint16_t LocalPort() const;
    // Stops listening and closes every connection, raising OnDisconnect for
    // each in accept order (call it on the driving thread).
    void Shutdown();

    // Waits at most timeoutMs (negative: without a time limit; 0: only what
    // is ready now) for activity and handles it; a login time due sooner
    // ends the wait then, however far off it is. Returns the notifications
    // raised. Only one thread drives a reactor: a Pump from another thread
    // while one runs returns -1 at once.
    int Pump(int timeoutMs);
    // Makes a Pump in progress (or the next one) return without waiting out
    // its time-out. Any thread.
    void Wake();

    // The connection table, any thread. Accept order.
    std::vector<TcpConnectionInfo> Connections() const;
    std::size_t ConnectionCount() const;
    bool Connection(TcpConnectionId id, TcpConnectionInfo& info) const;
    // False when there is no such connection.
    bool SetData(TcpConnectionId id, std::uint32_t data);
    // Bytes received on the connection and not taken yet.
    std::size_t PendingBytes(TcpConnectionId id) const;
    // Appends the bytes pending on the connection to out, at most
    // MaxReadPerTurn; returns how many. Normally from the read handler; what
    // it leaves raises the next read notification in a later pump. While the
    // connection's read notification is being handled, a nested pump that
    // finds new bytes of it returns at once, so the handler can take them.
    std::size_t Receive(TcpConnectionId id, std::vector<std::uint8_t>& out);

    // Queues bytes for the connection, in order; what the peer cannot take at
    // once is sent by later pumps. Never raises SIGPIPE. False when there is
    // no such connection or its queue would pass MaxQueuedBytes.
    bool Send(TcpConnectionId id, const std::uint8_t* data, std::size_t count);
    bool Send(TcpConnectionId id, std::string_view text);
    // Bytes queued and not yet handed to the system.
    std::size_t QueuedBytes(TcpConnectionId id) const;
    // Closes the connection; what is still queued for it is dropped. Its
    // disconnect notification comes from the pump, not from inside Close.
    void Close(TcpConnectionId id);

private:
    struct Conn {
        int Fd = -1;
        TcpConnectionInfo Info;
        std::vector<std::uint8_t> Out;  // unsent bytes from OutPos on
        std::size_t OutPos = 0;
        std::size_t Queued = 0;  // bytes in commands not yet worked off
        bool ReadArmed = true;
        // Its read notification is being handled: nested pumps raise
        // nothing of it. ReadSeen: a nested pump has found new bytes, which
        // the set stops reporting until the owner takes some. Parked: a
        // nested pump found it hung up or failed; it is out of the set until
        // the handler has returned, and the pump after that reports it.
        bool InRead = false;
        bool ReadSeen = false;
        bool Parked = false;
        // Its login time is over: judged once its read in hand is handled.
        bool LoginDue = false;
        // Its login time came with bytes waiting, which are read first.
        bool LoginGraced = false;
        int PendingError = 0;
        std::uint32_t Watched = 0;  // the events its epoll entry asks for now
    };
    struct Command {
        bool IsClose = false;
        TcpConnectionId Id = 0;
        std::vector<std::uint8_t> Bytes;
    };
    enum class NoticeKind { Disconnect };
    struct Notice {
        NoticeKind Kind = NoticeKind::Disconnect;
        TcpConnectionInfo Info;
    };

    bool OnDrivingThread() const;
    void RunCommands();
    int FailPending();
    int RaiseNotices();
    int AcceptWaiting();
    int HandleEvents(TcpConnectionId id, std::uint32_t events);
    int FailConnection(TcpConnectionId id, int error);
    // The wait shortened to the next login time (0 when one is due).
    int LoginWait(int wait) const;
    // Closes the connections whose login time has passed without a Data,
    // once what they sent before it has been read.
    void CloseUnnamed();
    // Its read notification has been handled: what nested pumps held back
    // is reported from now on, and a login time that passed meanwhile is
    // judged. Under FLock.
    void EndReadLocked(std::map<TcpConnectionId, Conn>::iterator it);
    // Under FLock.
    void FlushLocked(Conn& c);
    void CloseLocked(std::map<TcpConnectionId, Conn>::iterator it, bool notify);
    bool AppendLocked(Conn& c, const std::uint8_t* data, std::size_t count);
    void WatchLocked(Conn& c);
    void WatchListenerLocked(bool watch);
    void SetErrorLocked(Conn& c, int error);

    const TcpReactorSettings FSettings;
    mutable std::mutex FLock;
    int FListenFd = -1;
    int FSpareFd = -1;  // given up to refuse a client at the descriptor limit
    // The epoll set; each entry names its connection by number, never by
    // descriptor, so an event left over for a closed connection whose
    // descriptor a new one got meanwhile finds nothing.
    int FEpollFd = -1;
    bool FListenerWatched = false;  // off while accepting pauses
    std::map<TcpConnectionId, Conn> FConns;
    std::vector<TcpConnectionId> FFailed;  // with a PendingError to report
    TcpConnectionId FNextId = 1;
    std::deque<Command> FCommands;
    std::deque<Notice> FNotices;
    StopToken FWake;
    std::chrono::steady_clock::time_point FAcceptPausedUntil{};
    // Connections that must have named themselves by a time, in accept
    // order (so in the order of their times).
    std::deque<std::pair<std::chrono::steady_clock::time_point, TcpConnectionId>> FLogins;
    std::atomic<std::thread::id> FDriver{};
    std::atomic<int> FPumpDepth{0};
};

}  // namespace qor::platform
