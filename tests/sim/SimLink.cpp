#include "tests/sim/SimLink.h"

#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qorsim {

namespace {

// More bytes than any request could take without one being found.
constexpr std::size_t kMaxInput = 4096;

}  // namespace

LinkSim::LinkSim() {
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FPty.Ok() && FWake >= 0) FThread = std::thread([this] { Run(); });
}

LinkSim::~LinkSim() {
    Stop();
    if (FWake >= 0) close(FWake);
}

void LinkSim::Stop() {
    FStop = true;
    if (FWake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(FWake, &one, sizeof one);
    }
    if (FThread.joinable()) FThread.join();
}

void LinkSim::Add(std::shared_ptr<DeviceModel> model) {
    std::lock_guard lock(FLock);
    FModels.push_back(std::move(model));
}

void LinkSim::RemoveAll() {
    std::lock_guard lock(FLock);
    FModels.clear();
}

void LinkSim::InjectFault(Fault fault) {
    if (fault.What == Fault::EndlessNoise) {
        FNoise = true;
        return;
    }
    std::lock_guard lock(FLock);
    FFaults.push_back(fault);
}

void LinkSim::ClearFaults() {
    std::lock_guard lock(FLock);
    FFaults.clear();
}

void LinkSim::ClearNoise() { FNoise = false; }

std::vector<SimRequest> LinkSim::Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
}

std::size_t LinkSim::RequestCount() const {
    std::lock_guard lock(FLock);
    return FRequests.size();
}

void LinkSim::SendNoise() {
    std::vector<std::uint8_t> noise(64);
    for (auto& b : noise) b = static_cast<std::uint8_t>(NextRandom(FNoiseState));
    FPty.Write(noise);
}

void LinkSim::Run() {
    while (!FStop) {
        pollfd p[2] = {{FPty.Master(), POLLIN, 0}, {FWake, POLLIN, 0}};
        const int r = ::poll(p, 2, FNoise ? 1 : 50);
        if (FStop) break;
        if (FNoise) SendNoise();
        if (r <= 0 || !(p[0].revents & POLLIN)) {
            // A hang-up with no slave open cannot happen (we keep one open),
            // so this is a time-out: go round again.
            continue;
        }
        const std::vector<std::uint8_t> got = FPty.Read(0);
        FInput.insert(FInput.end(), got.begin(), got.end());
        for (;;) {
            bool direct = false, hub = false;
            {
                std::lock_guard lock(FLock);
                for (const auto& m : FModels) (m->Mode() == LinkMode::Hub ? hub : direct) = true;
            }
            std::size_t consumed = 0;
            std::optional<SimRequest> request = FindRequest(FInput, direct, hub, consumed);
            FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(consumed));
            if (!request) break;
            Serve(*request);
        }
        if (FInput.size() > kMaxInput)
            FInput.erase(FInput.begin(), FInput.end() - static_cast<std::ptrdiff_t>(kMaxInput));
    }
}

void LinkSim::Serve(const SimRequest& request) {
    std::optional<Bytes> reply;
    std::optional<Fault> fault;
    {
        std::lock_guard lock(FLock);
        FRequests.push_back(request);
        for (const auto& m : FModels) {
            if (m->Mode() != request.Mode || !m->Accepts(request.Address)) continue;
            reply = m->Handle(request.Data);
            break;
        }
        if (!reply) return;
        if (!FFaults.empty()) {
            fault = FFaults.front();
            FFaults.pop_front();
        }
    }
    if (FNoise) return;
    BentReply bent = BendReply(request, *reply, fault, FKeyState, FNoiseState);
    if (bent.Silent) return;
    if (bent.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(bent.DelayMs));
    const Bytes& frame = bent.Frame;
    const int splitMs = bent.SplitMs;
    if (splitMs >= 0 && frame.size() > 1) {
        const std::size_t half = frame.size() / 2;
        FPty.Write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
        std::this_thread::sleep_for(std::chrono::milliseconds(splitMs));
        FPty.Write(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
    } else {
        FPty.Write(frame);
    }
    ++FReplies;
}

}  // namespace qorsim
