/*
 * Serves a pseudo-terminal line on a thread that the constructor starts only when the terminal
 * opened. Each pass of Run waits on the master side and a wake descriptor, writes line noise when
 * due, sends a held late reply if one is ready, and then pulls complete requests out of the input
 * buffer for the modes in use. Serve asks the models for an answer and Reply bends it by the
 * pending fault before writing. Served is called once per request, or later by SendLate when a
 * reply is held.
 */
#include "tests/sim/SimLink.h"

#include <chrono>
#include <poll.h>
#include <thread>

namespace qorsim {

namespace {

// More bytes than any request could take without one being found.
constexpr std::size_t kMaxInput = 4096;

}  // namespace

LinkSim::LinkSim() : SimLine(0x12345678, 0x9E3779B9) {
    if (FPty.Ok()) StartThread();
}

LinkSim::~LinkSim() { Stop(); }

void LinkSim::Run() {
    while (!Stopping()) {
        pollfd p[2] = {{FPty.Master(), POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        // The wait is 1 ms while noise is on, so noise keeps flowing, and 50 ms otherwise.
        const int r = ::poll(p, 2, NoiseOn() ? 1 : 50);
        if (Stopping()) break;
        if (BeginNoise()) {
            FPty.Write(Noise());
            EndNoise();
        }
        if (r > 0 && (p[1].revents & POLLIN)) DrainWake();
        if (std::optional<Bytes> late = TakeLate(false)) SendLate(*late);
        if (r <= 0 || !(p[0].revents & POLLIN)) {
            // A hang-up with no slave open cannot happen (we keep one open),
            // so this is a time-out: go round again.
            continue;
        }
        const std::vector<std::uint8_t> got = FPty.Read(0);
        FInput.insert(FInput.end(), got.begin(), got.end());
        for (;;) {
            bool direct = false, hub = false;
            Modes(direct, hub);
            std::size_t consumed = 0;
            std::optional<SimRequest> request = FindRequest(FInput, direct, hub, consumed);
            // Bytes FindRequest consumed are dropped even when it found no request, so skipped
            // junk does not pile up.
            FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(consumed));
            if (!request) break;
            // A held reply still waiting goes out before the next request is served.
            if (std::optional<Bytes> late = TakeLate(true)) SendLate(*late);
            Serve(*request);
        }
        // When the buffer grows past the cap, only the last 4096 bytes are kept.
        if (FInput.size() > kMaxInput)
            FInput.erase(FInput.begin(), FInput.end() - static_cast<std::ptrdiff_t>(kMaxInput));
    }
}

void LinkSim::Serve(const SimRequest& request) {
    std::optional<Fault> fault;
    const std::optional<Bytes> reply = Answer(request, fault);
    // While noise is on, a reply is not written; the request is still counted as served.
    if (reply && !NoiseOn() && Reply(request, *reply, fault)) return;  // held: served once sent
    Served();
}

void LinkSim::SendLate(const Bytes& frame) {
    FPty.Write(frame);
    CountReply();
    Served();
}

bool LinkSim::Reply(const SimRequest& request, const Bytes& reply, const std::optional<Fault>& fault) {
    BentReply bent = Bend(request, reply, fault);
    if (bent.Silent) return false;
    if (bent.Late) {
        HoldLate(std::move(bent.Frame));
        return true;
    }
    const Bytes& frame = bent.Frame;
    // The frame is written in two halves with a pause between them: a 9-byte frame goes as 4
    // bytes, then 5.
    if (bent.SplitMs >= 0 && frame.size() > 1) {
        const std::size_t half = frame.size() / 2;
        FPty.Write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
        std::this_thread::sleep_for(std::chrono::milliseconds(bent.SplitMs));
        FPty.Write(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
    } else {
        FPty.Write(frame);
    }
    CountReply();
    return false;
}

}  // namespace qorsim
