/*
 * Serves a simulated line in the caller's own thread. Each write the program makes to its
 * FakeSerialPort is added to FInput, split into requests, answered by the device models and bent
 * by the faults, and the reply is queued as port input before the write returns. FInput keeps the
 * bytes of an unfinished request between writes. While noise is on, reads get noise bytes and
 * every reply is dropped. A late reply is held until the next write, or dropped by LateGone when
 * faults are cleared or late replies released.
 */
#include "tests/sim/SimPortLink.h"

#include <mutex>

namespace qorsim {

namespace {

// More bytes than any request could take without one being found.
constexpr std::size_t kMaxInput = 4096;

}  // namespace

PortLinkSim::PortLinkSim() : SimLine(0x12345678, 0x9E3779B9) {}

PortLinkSim::~PortLinkSim() { Stop(); }

std::unique_ptr<qor::platform::SerialPort> PortLinkSim::MakePort() {
    auto port = std::make_unique<qor::platform::FakeSerialPort>();
    // Both callbacks capture this, so a port must not outlive the PortLinkSim that made it.
    port->OnWrite = [this](qor::platform::FakeSerialPort& p, const Bytes& bytes) { Written(p, bytes); };
    // With noise off this returns 0, so reads get only the queued replies; with noise on, every
    // read is filled to its full length with noise bytes.
    port->InputSource = [this](std::uint8_t* data, std::size_t n) {
        if (!NoiseOn()) return std::size_t{0};
        for (std::size_t i = 0; i < n; ++i) data[i] = NoiseByte();
        return n;
    };
    return port;
}

void PortLinkSim::ClearFaults() {
    SimLine::ClearFaults();
    LateGone();
}

void PortLinkSim::ReleaseLate() {
    SimLine::ReleaseLate();
    LateGone();
}

// A held late reply is counted and served here without ever reaching a port, as if the purge of
// the next request had taken it.
void PortLinkSim::LateGone() {
    DrainWake();
    if (!TakeLate(false)) return;
    CountReply();
    Served();
}

void PortLinkSim::Written(qor::platform::FakeSerialPort& port, const Bytes& bytes) {
    // A late reply arrives once its next request is out: the program has
    // given up on it by then.
    if (const std::optional<Bytes> late = TakeLate(true)) {
        // The late reply is queued before this write's own reply, so the program reads it first,
        // after the purge that came before this request.
        port.QueueInput(*late);
        CountReply();
        Served();
    }
    FInput.insert(FInput.end(), bytes.begin(), bytes.end());
    for (;;) {
        bool direct = false, hub = false;
        Modes(direct, hub);
        std::size_t consumed = 0;
        const std::optional<SimRequest> request = FindRequest(FInput, direct, hub, consumed);
        // The consumed bytes are dropped even when no request is found, so bytes that FindRequest
        // skipped are not parsed again on the next write.
        FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (!request) break;
        std::optional<Fault> fault;
        const std::optional<Bytes> reply = Answer(*request, fault);
        // Requests without an answer, and every request while noise is on, are marked served with
        // nothing queued.
        if (!reply || NoiseOn()) {
            Served();
            continue;
        }
        BentReply bent = Bend(*request, *reply, fault);
        if (bent.Silent) {
            Served();
        } else if (bent.Late) {
            HoldLate(std::move(bent.Frame));
        } else {
            port.QueueInput(bent.Frame);
            CountReply();
            Served();
        }
    }
    // Keeps only the newest kMaxInput bytes, so a stream that never forms a request cannot grow
    // the buffer without bound.
    if (FInput.size() > kMaxInput) FInput.erase(FInput.begin(), FInput.end() - static_cast<std::ptrdiff_t>(kMaxInput));
}

}  // namespace qorsim
