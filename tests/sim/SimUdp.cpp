/*
 * Serves the simulated line over UDP. One socket bound to the requested loopback endpoint takes
 * requests and sends replies; a second, bound to kSimForeignAddress on a port the system picks,
 * sends the ForeignSender replies. The serving thread polls the main socket and the wake eventfd,
 * sends noise bursts and due late frames, and passes each request found in a datagram to Serve,
 * which gets the answer from the shared line, first sends any frame held back, then has Reply bend
 * the frame, apply the UDP-only faults and send it. Replies go to the sender of the latest
 * datagram, kept in FLastPeer under FLock.
 */
#include "tests/sim/SimUdp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace qorsim {

namespace {

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// A datagram socket bound to address:port; -1 on failure.
int BoundSocket(std::uint32_t address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) return -1;
    const sockaddr_in a = MakeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace

// Fixed seeds make every run produce the same keys and noise; if either bind fails the serving
// thread is never started.
UdpLinkSim::UdpLinkSim(std::uint32_t address, std::uint16_t port) : SimLine(0x2545F491, 0x6C078965), FAddress(address) {
    FSocket = BoundSocket(address, port);
    FForeign = BoundSocket(kSimForeignAddress, 0);
    if (FSocket < 0 || FForeign < 0) return;
    FPort = PortOf(FSocket);
    StartThread();
}

UdpLinkSim::~UdpLinkSim() {
    Stop();
    for (int fd : {FSocket, FForeign})
        if (fd >= 0) ::close(fd);
}

std::string UdpLinkSim::SlavePath() const {
    return std::to_string(FAddress >> 24) + '.' + std::to_string((FAddress >> 16) & 0xFF) + '.' +
           std::to_string((FAddress >> 8) & 0xFF) + '.' + std::to_string(FAddress & 0xFF) + ':' + std::to_string(FPort);
}

void UdpLinkSim::Send(int fd, const Bytes& bytes, const Peer& peer) {
    // Port 0 means no request has arrived yet, so there is nowhere to send and the bytes are
    // dropped.
    if (peer.Port == 0) return;
    const sockaddr_in a = MakeAddress(peer.Address, peer.Port);
    for (int tries = 0; tries < 100; ++tries) {
        const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                                   sizeof a);
        // Success or any other error ends the loop; EINTR retries at once, EAGAIN waits up to 2 ms
        // for room, and after 100 tries the datagram is dropped.
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 2);
        }
    }
}

void UdpLinkSim::SendToPeer(const Bytes& bytes, bool foreign) {
    Peer peer;
    {
        std::lock_guard lock(FLock);
        // Copied under the lock because Run rewrites FLastPeer on each datagram.
        peer = FLastPeer;
    }
    Send(foreign ? FForeign : FSocket, bytes, peer);
}

void UdpLinkSim::Run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!Stopping()) {
        pollfd p[2] = {{FSocket, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        // A 1 ms timeout while noise is on keeps bursts coming about every millisecond; otherwise
        // 50 ms.
        const int r = ::poll(p, 2, NoiseOn() ? 1 : 50);
        if (Stopping()) break;
        if (BeginNoise()) {
            SendToPeer(Noise());
            EndNoise();
        }
        if (r > 0 && (p[1].revents & POLLIN)) DrainWake();
        // A released late frame goes out even when no request arrived.
        if (std::optional<Bytes> late = TakeLate(false)) SendLate(*late);
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        // Every datagram waiting, one request each.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(FSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                         &fromLen);
            if (n < 0) break;
            const Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
            {
                std::lock_guard lock(FLock);
                FLastPeer = peer;
            }
            bool direct = false, hub = false;
            Modes(direct, hub);
            const Bytes datagram(buffer.begin(), buffer.begin() + n);
            std::size_t consumed = 0;
            std::optional<SimRequest> request = FindRequest(datagram, direct, hub, consumed);
            if (!request) {
                // A datagram holding no request in the forms the models speak is counted in FJunk,
                // never recorded and gets no reply.
                ++FJunk;
                continue;
            }
            Serve(*request, peer);
        }
    }
}

void UdpLinkSim::Serve(const SimRequest& request, const Peer& peer) {
    std::optional<Fault> fault;
    const std::optional<Bytes> reply = Answer(request, fault);
    // A reply held back from the previous request goes first.
    if (std::optional<Bytes> late = TakeLate(true)) SendLate(*late);
    // A HoldUntilNext frame was already counted served with its own request; here it is only sent
    // and counted as a reply.
    if (FHeld) {
        Send(FSocket, *FHeld, peer);
        FHeld.reset();
        CountReply();
    }
    // Reply returns true only for a Late frame, whose Served call waits for SendLate; with noise
    // on, the reply is left out and the request is settled now.
    if (reply && !NoiseOn() && Reply(request, *reply, fault, peer)) return;  // held: served once sent
    Served();
}

void UdpLinkSim::SendLate(const Bytes& frame) {
    Send(FSocket, frame, FLatePeer);
    CountReply();
    Served();
}

bool UdpLinkSim::Reply(const SimRequest& request, const Bytes& reply, const std::optional<Fault>& fault,
                       const Peer& peer) {
    BentReply bent = Bend(request, reply, fault);
    if (bent.Silent) return false;
    if (bent.Late) {
        // The late frame goes back to this request's sender, even if another peer sends in the
        // meantime.
        FLatePeer = peer;
        HoldLate(std::move(bent.Frame));
        return true;
    }
    int fd = FSocket;
    if (fault) {
        switch (fault->What) {
            case Fault::ForeignSender: fd = FForeign; break;
            case Fault::Oversize: {
                const std::size_t size = fault->Param > 0 ? static_cast<std::size_t>(fault->Param) : 300u;
                while (bent.Frame.size() < size) bent.Frame.push_back(NoiseByte());
                break;
            }
            // The request is settled now but its frame counts as a reply only when the next
            // request sends it.
            case Fault::HoldUntilNext: FHeld = bent.Frame; return false;
            default: break;
        }
    }
    // A 9-byte frame goes as 4 bytes, then 5 after the delay, which blocks the serving thread; a
    // one-byte frame is sent whole.
    if (bent.SplitMs >= 0 && bent.Frame.size() > 1) {
        const std::size_t half = bent.Frame.size() / 2;
        Send(fd, Bytes(bent.Frame.begin(), bent.Frame.begin() + static_cast<std::ptrdiff_t>(half)), peer);
        std::this_thread::sleep_for(std::chrono::milliseconds(bent.SplitMs));
        Send(fd, Bytes(bent.Frame.begin() + static_cast<std::ptrdiff_t>(half), bent.Frame.end()), peer);
    } else {
        Send(fd, bent.Frame, peer);
    }
    CountReply();
    return false;
}

}  // namespace qorsim
