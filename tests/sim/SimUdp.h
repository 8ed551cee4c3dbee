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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/SimTransport.h"

namespace qorsim {

inline constexpr std::uint32_t kSimUdpAddress = 0x7F000002;      // 127.0.0.2
inline constexpr std::uint32_t kSimForeignAddress = 0x7F000003;  // 127.0.0.3

class UdpLinkSim : public SimTransport {
public:
    // address in host byte order; port 0 takes a free one.
    explicit UdpLinkSim(std::uint32_t address = kSimUdpAddress, std::uint16_t port = 0);
    ~UdpLinkSim() override;
    UdpLinkSim(const UdpLinkSim&) = delete;
    UdpLinkSim& operator=(const UdpLinkSim&) = delete;

    bool Ok() const override { return FSocket >= 0 && FThread.joinable(); }
    // "address:port", what qosim prints.
    std::string SlavePath() const override;
    std::uint32_t Address() const { return FAddress; }
    std::uint16_t Port() const { return FPort; }

    void Add(std::shared_ptr<DeviceModel> model) override;
    void RemoveAll() override;
    void InjectFault(Fault fault) override;
    void ClearFaults() override;
    void ClearNoise() override;
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock<std::mutex>(FLock); }
    std::vector<SimRequest> Requests() const override;
    std::size_t RequestCount() const override;
    std::size_t ReplyCount() const override { return FReplies.load(); }
    // Datagrams received that held no request the devices speak.
    std::size_t JunkCount() const { return FJunk.load(); }
    void Stop() override;

    // Sends raw bytes to the last peer that sent a datagram (from the
    // simulator's own address, or from the foreign one).
    void SendToPeer(const Bytes& bytes, bool foreign = false);

private:
    struct Peer {
        std::uint32_t Address = 0;
        std::uint16_t Port = 0;
    };
    void Run();
    void Serve(const SimRequest& request, const Peer& peer);
    void Send(int fd, const Bytes& bytes, const Peer& peer);

    int FSocket = -1;
    int FForeign = -1;
    int FWake = -1;
    std::uint32_t FAddress = 0;
    std::uint16_t FPort = 0;
    mutable std::mutex FLock;
    std::vector<std::shared_ptr<DeviceModel>> FModels;
    std::deque<Fault> FFaults;
    std::vector<SimRequest> FRequests;
    std::optional<Bytes> FHeld;  // a reply held until the next request
    Peer FLastPeer;
    std::atomic<bool> FNoise{false};
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FReplies{0};
    std::atomic<std::size_t> FJunk{0};
    std::uint32_t FNoiseState = 0x2545F491;
    std::uint32_t FKeyState = 0x6C078965;
    std::thread FThread;
};

}  // namespace qorsim
