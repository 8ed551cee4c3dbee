/*
 * Implements the loopback TCP client over plain POSIX sockets. Connect opens a fresh socket with
 * Nagle's delay turned off, Send loops until every byte is written, Close and Abort release the
 * descriptor (Abort first sets a zero linger so the close sends a reset), and WaitClosedByPeer
 * reads and drops incoming bytes until a read reports the end, remembering that in FPeerClosed.
 */
#include "tests/sim/SimTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorsim {

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(std::uint16_t port, std::uint32_t address) {
    // Closing first means a reconnect never keeps the old descriptor, and clearing FPeerClosed
    // stops an earlier close from answering for the new connection.
    Close();
    FPeerClosed = false;
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) return false;
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    return true;
}

std::uint16_t TcpClient::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (FFd < 0 || ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool TcpClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (FFd < 0) return false;
        // MSG_NOSIGNAL makes a write to a reset connection return an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void TcpClient::Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

void TcpClient::Abort() {
    if (FFd < 0) return;
    const linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

bool TcpClient::WaitClosedByPeer(int timeoutMs) {
    if (FPeerClosed) return true;
    if (FFd < 0) return false;
    char buf[4096];
    for (;;) {
        pollfd p{FFd, POLLIN, 0};
        // A zero timeout makes this a single check without waiting, which is how ClosedByPeer uses
        // it.
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            FPeerClosed = true;
            return true;
        }
    }
}

}  // namespace qorsim
