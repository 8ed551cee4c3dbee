#pragma once
// IPv4 datagram sockets (UDP) and the dotted address text.
//
// Addresses are 32-bit numbers in host byte order, the first dotted number in
// the top byte (192.168.1.10 is 0xC0A8010A). Every operation reports failure
// by its result; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/StopToken.h"

namespace qor::platform {

// Four decimal numbers 0 to 255 separated by dots, nothing else (no spaces,
// no signs, at most three digits each; a leading zero is still decimal).
// False, leaving address alone, for any other text.
bool ParseIPv4(std::string_view text, std::uint32_t& address);
// "a.b.c.d" from the top byte down.
std::string FormatIPv4(std::uint32_t address);

inline constexpr std::uint32_t kLoopbackIPv4 = 0x7F000001;  // 127.0.0.1

class UdpSocket {
public:
    enum class Receive {
        Ok,        // a whole datagram is in the buffer
        TimedOut,  // none came within the receive time-out
        Oversize,  // a datagram longer than the buffer came and was discarded
        Error,     // the socket failed (or is closed)
        Stopped,   // the stop token was signalled first (nothing was taken)
    };

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A new IPv4 datagram socket (close-on-exec). False when one is open.
    bool Create();
    // Binds to address:port (address 0: every local address; port 0: a free
    // one). No address reuse: a port another socket holds cannot be bound.
    bool Bind(std::uint32_t address, std::uint16_t port);
    // Create and Bind in one (address 0: every local address); closed again
    // when the bind fails.
    bool Open(std::uint16_t port, std::uint32_t bindAddress = 0);
    void Close();
    bool IsOpen() const { return FFd >= 0; }
    int Fd() const { return FFd; }

    // The port the socket is bound to; 0 when closed or not bound.
    std::uint16_t LocalPort() const;
    // The address it is bound to (0: every local address, or closed).
    std::uint32_t LocalAddress() const;

    // How long a receive waits for a datagram, in milliseconds (> 0). Also
    // handed to the system as the socket's receive time-out.
    bool SetReceiveTimeout(int milliseconds);
    // The receive time-out set; 0 when closed.
    int ReceiveTimeout() const { return FFd >= 0 ? FReceiveTimeoutMs : 0; }

    // Sends one datagram to address:port; true only when all of it went.
    // Waits, without a limit, while the socket's send buffer is full.
    bool SendTo(const std::uint8_t* data, std::size_t count, std::uint32_t address, std::uint16_t port);
    // The same, waiting for room at most timeoutMs and giving up the moment
    // stop is signalled (nothing is sent once it is): a socket that takes
    // nothing holds up its sender only until its owner asks it to stop.
    bool SendToUnless(const StopToken& stop, const std::uint8_t* data, std::size_t count, std::uint32_t address,
                      std::uint16_t port, int timeoutMs);

    // Waits at most the receive time-out for one datagram and takes it off
    // the queue. Ok: size is its length (<= capacity) and fromAddress,
    // fromPort its sender. Oversize: size is its real length, the buffer
    // holds its first capacity bytes, which must not be used.
    Receive ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& size, std::uint32_t& fromAddress,
                        std::uint16_t& fromPort);

    // The same, waiting at most timeoutMs (negative: without a time limit)
    // instead of the receive time-out, and ending with Stopped as soon as
    // stop is signalled; a stop wins over a datagram that is waiting, which
    // stays queued.
    Receive ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& size, std::uint32_t& fromAddress,
                        std::uint16_t& fromPort, const StopToken& stop, int timeoutMs);

    // Drops datagrams already queued, at most maxCount of them, without
    // waiting. Returns how many were dropped.
    std::size_t DiscardPending(std::size_t maxCount);

private:
    Receive ReceiveUntil(std::uint8_t* buffer, std::size_t capacity, std::size_t& size, std::uint32_t& fromAddress,
                         std::uint16_t& fromPort, const StopToken* stop, int timeoutMs);

    int FFd = -1;
    int FReceiveTimeoutMs = 1000;
};

}  // namespace qor::platform
