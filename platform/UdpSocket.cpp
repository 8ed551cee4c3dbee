/*
 * Wraps one IPv4 UDP socket descriptor, with addresses and ports in host order at its interface
 * and converted to network order at the system calls. Create then Bind, or Open for both, makes
 * the socket; Close returns it to FFd -1, which the socket calls check before touching the
 * descriptor. A send either blocks, retrying interrupts, or goes non-blocking and polls for room
 * against a StopToken and a deadline. Every receive goes through ReceiveUntil, which polls the
 * socket and the optional stop descriptor until a datagram, a stop, an error or the deadline.
 */
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::platform {

bool ParseIPv4(std::string_view text, std::uint32_t& address) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned number = 0;
        std::size_t digits = 0;
        // Letting a fourth digit be read makes the check below reject it, and keeps number small
        // on a long run of digits.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            number = number * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || number > 255) return false;
        value = (value << 8) | number;
    }
    if (pos != text.size()) return false;
    address = value;
    return true;
}

std::string FormatIPv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

namespace {

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Create() {
    // A second Create on an open socket fails rather than drop the first descriptor; SOCK_CLOEXEC
    // keeps it from surviving an exec.
    if (FFd >= 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    FFd = fd;
    return true;
}

bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port) {
    if (FFd < 0) return false;
    const sockaddr_in a = MakeAddress(address, port);
    return ::bind(FFd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool UdpSocket::Open(std::uint16_t port, std::uint32_t bindAddress) {
    if (!Create()) return false;
    // A failed bind closes the new descriptor, so Open either succeeds whole or leaves the object
    // unopened.
    if (!Bind(bindAddress, port)) {
        Close();
        return false;
    }
    return true;
}

void UdpSocket::Close() {
    if (FFd < 0) return;
    ::close(FFd);
    FFd = -1;
    // The next socket starts again at the 1000 ms receive time-out.
    FReceiveTimeoutMs = 1000;
}

std::uint16_t UdpSocket::LocalPort() const {
    // 0 when closed or when getsockname fails; a socket bound to port 0 reports the port the
    // system chose.
    if (FFd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

std::uint32_t UdpSocket::LocalAddress() const {
    if (FFd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohl(a.sin_addr.s_addr);
}

bool UdpSocket::SetReceiveTimeout(int milliseconds) {
    if (FFd < 0 || milliseconds <= 0) return false;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs; the stored value is also the deadline of a ReceiveFrom
    // without a stop token.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    if (::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    FReceiveTimeoutMs = milliseconds;
    return true;
}

bool UdpSocket::SendTo(const std::uint8_t* data, std::size_t count, std::uint32_t address, std::uint16_t port) {
    if (FFd < 0 || (data == nullptr && count != 0)) return false;
    const sockaddr_in a = MakeAddress(address, port);
    // Only EINTR is retried, at most 100 times; a datagram sent short counts as failure.
    for (int tries = 0; tries < 100; ++tries) {
        const ssize_t n = ::sendto(FFd, data, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (n >= 0) return static_cast<std::size_t>(n) == count;
        if (errno != EINTR) return false;
    }
    return false;
}

bool UdpSocket::SendToUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count, std::uint32_t address,
                             std::uint16_t port, int timeoutMs) {
    if (FFd < 0 || (data == nullptr && count != 0) || stop.Signalled()) return false;
    using Clock = std::chrono::steady_clock;
    // A negative time-out counts as 0: with no room in the buffer the call returns false at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const sockaddr_in a = MakeAddress(address, port);
    for (;;) {
        const ssize_t n = ::sendto(FFd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a),
                                   sizeof a);
        if (n >= 0) return static_cast<std::size_t>(n) == count;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // No room in the send buffer: wait for it, the stop or the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{FFd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A stop or a socket error ends the call with false; anything else loops back to the send,
        // and the deadline check ends it once time is up.
        if (r < 0 || (p[1].revents & POLLIN) || (p[0].revents & (POLLERR | POLLNVAL))) return false;
    }
}

UdpSocket::Receive UdpSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& size,
                                          std::uint32_t& fromAddress, std::uint16_t& fromPort) {
    return ReceiveUntil(buffer, capacity, size, fromAddress, fromPort, nullptr, FReceiveTimeoutMs);
}

UdpSocket::Receive UdpSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& size,
                                          std::uint32_t& fromAddress, std::uint16_t& fromPort, const StopToken& stop,
                                          int timeoutMs) {
    return ReceiveUntil(buffer, capacity, size, fromAddress, fromPort, &stop, timeoutMs);
}

UdpSocket::Receive UdpSocket::ReceiveUntil(std::uint8_t* buffer, std::size_t capacity, std::size_t& size,
                                           std::uint32_t& fromAddress, std::uint16_t& fromPort, const StopToken* stop,
                                           int timeoutMs) {
    if (FFd < 0 || (buffer == nullptr && capacity != 0)) return Receive::Error;
    using Clock = std::chrono::steady_clock;
    // Unlike the send, a negative timeoutMs means no limit here: wait stays -1 and the deadline is
    // never read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Without a token the descriptor is -1, which poll skips.
    const int stopFd = stop != nullptr ? stop->Fd() : -1;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Whole milliseconds, rounded up: the wait never ends early.
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (micros <= 0) return Receive::TimedOut;
            // 1500 µs left gives a 2 ms wait.
            wait = static_cast<int>((micros + 999) / 1000);
        }
        pollfd p[2] = {{FFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int r = ::poll(p, 2, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[0].revents & (POLLERR | POLLNVAL))) return Receive::Error;
        // Checked before the data, so a stop wins over a waiting datagram; a socket error wins
        // over both.
        if (p[1].revents & POLLIN) return Receive::Stopped;
        if (r == 0 || !(p[0].revents & POLLIN)) continue;  // the deadline decides
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC makes the kernel report the datagram's real length, so a
        // longer one is seen rather than silently cut to the buffer.
        const ssize_t n = ::recvfrom(FFd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            // Readable but gone (a datagram dropped for its checksum): wait on.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Receive::Error;
        }
        size = static_cast<std::size_t>(n);
        fromAddress = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
        fromPort = from.sin_family == AF_INET ? ntohs(from.sin_port) : 0;
        // On Oversize, size holds the datagram's full length and the buffer its first capacity
        // bytes; the rest of it is gone.
        return size > capacity ? Receive::Oversize : Receive::Ok;
    }
}

std::size_t UdpSocket::DiscardPending(std::size_t maxCount) {
    if (FFd < 0) return 0;
    std::size_t dropped = 0;
    int interrupts = 0;
    std::uint8_t scrap[1];
    while (dropped < maxCount) {
        // With MSG_TRUNC each one-byte recv removes a whole datagram; the loop ends when the queue
        // is empty, on another error, after 100 interrupts or at maxCount.
        const ssize_t n = ::recv(FFd, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR && ++interrupts < 100) continue;
        if (n < 0) break;
        ++dropped;
    }
    return dropped;
}

}  // namespace qor::platform
