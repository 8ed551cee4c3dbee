#pragma once
// Simulated devices reached over UDP on loopback: a socket on its own
// loopback address (127.0.0.2 by default, a free port unless one is given),
// served by a thread that takes each datagram as one request, hands it to the
// device models and sends the reply datagram back to the sender, bent by the
// injected faults. A second socket on another loopback address (127.0.0.3)
// sends the replies of the ForeignSender fault.
//
// The program under test reaches it as a TQoNetChannel with IP = Address()
// and Port = Port(); since the simulator holds that port number on its own
// address, the channel binds another local port (SetLocalPort(0)).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/sim/SimTransport.h"

namespace qorsim {

inline constexpr std::uint32_t kSimUdpAddress = 0x7F000002;      // 127.0.0.2
inline constexpr std::uint32_t kSimForeignAddress = 0x7F000003;  // 127.0.0.3

class UdpLinkSim : public SimLine {
public:
    // address in host byte order; port 0 takes a free one.
    explicit UdpLinkSim(std::uint32_t address = kSimUdpAddress, std::uint16_t port = 0);
    ~UdpLinkSim() override;
    UdpLinkSim(const UdpLinkSim&) = delete;
    UdpLinkSim& operator=(const UdpLinkSim&) = delete;

    bool Ok() const override { return FSocket >= 0 && Running(); }
    // "address:port", what qosim prints.
    std::string SlavePath() const override;
    std::uint32_t Address() const { return FAddress; }
    std::uint16_t Port() const { return FPort; }

    // Datagrams received that held no request the devices speak.
    std::size_t JunkCount() const { return FJunk.load(); }

    // Sends raw bytes to the last peer that sent a datagram (from the
    // simulator's own address, or from the foreign one).
    void SendToPeer(const Bytes& bytes, bool foreign = false);

private:
    struct Peer {
        std::uint32_t Address = 0;
        std::uint16_t Port = 0;
    };
    void Run() override;
    void Serve(const SimRequest& request, const Peer& peer);
    // Sends the reply; true when a Late fault holds it back instead.
    bool Reply(const SimRequest& request, const Bytes& reply, const std::optional<Fault>& fault, const Peer& peer);
    void SendLate(const Bytes& frame);
    void Send(int fd, const Bytes& bytes, const Peer& peer);

    int FSocket = -1;
    int FForeign = -1;
    std::uint32_t FAddress = 0;
    std::uint16_t FPort = 0;
    std::optional<Bytes> FHeld;  // a reply held until the next request
    Peer FLatePeer;              // where a late reply goes
    Peer FLastPeer;              // under FLock
    std::atomic<std::size_t> FJunk{0};
};

}  // namespace qorsim
