#pragma once
// A simulated line: a pseudo-terminal whose master side is served by a thread
// that finds requests, hands them to the device models on the line and writes
// their replies, bent by the faults injected for the next replies (Fault,
// SimTransport.h; the UDP-only kinds are served as plain replies here).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/SimDevice.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimPty.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

class LinkSim : public SimTransport {
public:
    LinkSim();
    ~LinkSim() override;

    bool Ok() const override { return FPty.Ok(); }
    std::string SlavePath() const override { return FPty.SlavePath(); }
    int SlaveFd() const { return FPty.SlaveFd(); }

    // Devices on the line; the first that takes a request answers it.
    void Add(std::shared_ptr<DeviceModel> model) override;
    void RemoveAll() override;

    // Faults for the next replies, one each, in order.
    void InjectFault(Fault fault) override;
    void ClearFaults() override;
    void ClearNoise() override;

    // Hold while reading or changing a model's state from another thread.
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock<std::mutex>(FLock); }

    // Requests seen (whatever their address), oldest first.
    std::vector<SimRequest> Requests() const override;
    std::size_t RequestCount() const override;
    std::size_t ReplyCount() const override { return FReplies.load(); }

    void Stop() override;

private:
    void Run();
    void Serve(const SimRequest& request);
    void SendNoise();

    Pty FPty;
    mutable std::mutex FLock;
    std::vector<std::shared_ptr<DeviceModel>> FModels;
    std::deque<Fault> FFaults;
    std::vector<SimRequest> FRequests;
    std::vector<std::uint8_t> FInput;
    std::atomic<bool> FNoise{false};
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FReplies{0};
    std::uint32_t FNoiseState = 0x12345678;
    std::uint32_t FKeyState = 0x9E3779B9;
    int FWake = -1;
    std::thread FThread;
};

}  // namespace qorsim
