#pragma once
// A hub as the link sees it: it speaks the hub-mode frame, carries forwarded
// requests (command 22) to the device models behind it and hands their
// replies back on command 21, oldest first.
//
//   22: device ID (4), n, inner request (n bytes) -> 22, 1 when taken (22, 0
//       for a device it does not have or a request that does not add up);
//   21: -> 21, device ID (4), inner length (1), inner reply; the bare echo
//       when no reply is waiting.
//
// The hub driver's engineer gives it its own memory, status, log and program
// by overriding AnswerOwn() (every command but 21 and 22 goes there; the
// default answers identification only). Behind it can sit any DeviceModel:
// panels, power supplies.
//
// Faults of its own (in State): a device slower than the driver's wait
// (ReplyDelayMs in real time, or LateFetches: deterministic), stale replies
// waiting from earlier requests (QueueStale), a hub that never stops
// returning data (EndlessData), a forward refused (RefuseForward).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tests/sim/SimDevice.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

struct HubState {
    std::uint32_t ID = 0x40000001;
    std::uint8_t Upgrade = 0x01;

    // A forwarded reply becomes ready this long after the forward...
    unsigned ReplyDelayMs = 0;
    // ...and only after this many fetches have found it not ready.
    unsigned LateFetches = 0;
    // Every fetch returns data, never the bare echo.
    bool EndlessData = false;
    // Forwards are answered 22, 0.
    bool RefuseForward = false;

    // What passed: the forwards' target IDs and inner requests, and the count
    // of fetches.
    std::vector<std::pair<std::uint32_t, Bytes>> Forwarded;
    std::size_t Fetches = 0;
};

class HubModel : public DeviceModel {
public:
    HubModel() = default;
    explicit HubModel(HubState state) : State(std::move(state)) {}

    std::uint32_t ID() const override { return State.ID; }
    LinkMode Mode() const override { return LinkMode::Hub; }
    std::optional<Bytes> Handle(const Bytes& request) override;

    // A device behind the hub; the first that takes an ID answers it.
    void Attach(std::shared_ptr<DeviceModel> device) { FDevices.push_back(std::move(device)); }
    // A reply left over from an earlier request, waiting to be fetched.
    void QueueStale(std::uint32_t deviceID, Bytes reply);
    std::size_t Waiting() const { return FQueue.size(); }

    HubState State;
    ModelFaults Faults;

    // Most replies the hub holds; the oldest goes first.
    static constexpr std::size_t kMaxWaiting = 32;

protected:
    // Every command but 21 and 22.
    virtual std::optional<Bytes> AnswerOwn(const Bytes& request);

private:
    struct Pending {
        std::uint32_t Device = 0;
        Bytes Reply;
        std::chrono::steady_clock::time_point ReadyAt;
        unsigned FetchesLeft = 0;
    };
    Bytes Forward(const Bytes& request);
    Bytes Fetch();
    void Queue(Pending entry);

    std::vector<std::shared_ptr<DeviceModel>> FDevices;
    std::deque<Pending> FQueue;
};

// Puts a device on the line, straight or (BehindHub) behind a plain hub
// with ID HubID: what the qosim kinds of a single device do with --hub.
void AddStraightOrBehindHub(SimTransport& line, std::shared_ptr<DeviceModel> device, bool behindHub,
                            std::uint32_t hubID);

}  // namespace qorsim
