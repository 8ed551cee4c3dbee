#pragma once
// A simulated line: a pseudo-terminal whose master side is served by a thread
// that finds requests, hands them to the device models on the line and writes
// their replies, bent by the faults injected for the next replies.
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

namespace qorsim {

struct Fault {
    enum Kind {
        Silence,       // no reply at all
        GarbageFirst,  // Param bytes of noise (default 3) before the reply
        FlipBit,       // bit 0 of reply byte Param flipped (default: the last byte)
        DropByte,      // reply byte Param left out (default: the last data byte)
        ShortReply,    // a valid frame, one data byte short
        LongReply,     // a valid frame, one data byte (0) too many
        WrongEcho,     // a valid frame whose first data byte is not the command
        Key255,        // a frame under the never-valid key byte 255
        Truncated,     // the frame without its last Param bytes (default 1)
        Late,          // the reply after Param milliseconds
        Split,         // the reply in two writes, Param milliseconds apart
        EndlessNoise,  // no reply; noise on the line until ClearNoise()
    };
    Kind What = Silence;
    int Param = -1;
};

class LinkSim : public SimRunner {
public:
    LinkSim();
    ~LinkSim() override;

    bool Ok() const { return FPty.Ok(); }
    std::string SlavePath() const override { return FPty.SlavePath(); }
    int SlaveFd() const { return FPty.SlaveFd(); }

    // Devices on the line; the first that takes a request answers it.
    void Add(std::shared_ptr<DeviceModel> model);
    void RemoveAll();

    // Faults for the next replies, one each, in order.
    void InjectFault(Fault fault);
    void ClearFaults();
    void ClearNoise();

    // Hold while reading or changing a model's state from another thread.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(FLock); }

    // Requests seen (whatever their address), oldest first.
    std::vector<SimRequest> Requests() const;
    std::size_t RequestCount() const;
    std::size_t ReplyCount() const { return FReplies.load(); }

    void Stop();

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
