#pragma once
// A blocking TCP client on loopback, for simulated peers of the receivers'
// TCP servers (trackers, IP panels). Writes go out at once (TCP_NODELAY), so
// two writes reach the server as two segments.
#include <cstdint>
#include <string>
#include <string_view>

namespace qorsim {

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects to port at address (host order, 127.0.0.1 by default).
    bool Connect(std::uint16_t port, std::uint32_t address = 0x7F000001);
    bool Connected() const { return FFd >= 0; }
    std::uint16_t LocalPort() const;

    // Writes every byte; false when the connection is gone.
    bool Send(std::string_view bytes);
    // Closes in order (the server reads what was sent, then the end).
    void Close();
    // Closes with a reset: what the server has not read yet may be lost.
    void Abort();

    // Waits at most timeoutMs for the server to close the connection; bytes
    // the server sends meanwhile are read and dropped.
    bool WaitClosedByPeer(int timeoutMs);
    // Without waiting: has the server closed it?
    bool ClosedByPeer() { return WaitClosedByPeer(0); }

private:
    int FFd = -1;
    bool FPeerClosed = false;
};

}  // namespace qorsim
