#pragma once
// Simulated devices. A model answers requests addressed to it; the link
// (SimLink.h) finds the requests on the line, hands each to the model that
// takes it and sends the reply back in the request's own form.
//
// A new device kind is a class deriving from DeviceModel in a file of its own
// (a panel, a hub that forwards to the models behind it, a power supply, a
// key reader...), plus, for qosim, one line in the kind table of qosim.cpp.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "tests/sim/SimFrame.h"

namespace qorsim {

using Bytes = std::vector<std::uint8_t>;

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    virtual std::uint32_t ID() const = 0;
    // The frame form the device speaks: panels, power supplies and the key
    // reader directly, a hub in hub mode. A request in the other form is
    // noise to it (on a real line it would come at the wrong baud rate).
    virtual LinkMode Mode() const { return LinkMode::Direct; }
    // Whether the device takes a request to this address: its own ID, or 0,
    // which every device answers.
    virtual bool Accepts(std::uint32_t address) const { return address == 0 || address == ID(); }
    // The reply data (echo of the command byte first) to the request data;
    // nullopt: the device stays silent.
    virtual std::optional<Bytes> Handle(const Bytes& request) = 0;
};

// A device whose answers come from a function (tests shape any reply with it).
class FunctionModel : public DeviceModel {
public:
    using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;
    FunctionModel(std::uint32_t id, LinkMode mode, Handler handler)
        : FID(id), FMode(mode), FHandler(std::move(handler)) {}
    std::uint32_t ID() const override { return FID; }
    LinkMode Mode() const override { return FMode; }
    std::optional<Bytes> Handle(const Bytes& request) override { return FHandler ? FHandler(request) : std::nullopt; }

private:
    std::uint32_t FID;
    LinkMode FMode;
    Handler FHandler;
};

// The least device: answers identification (command 1) with its ID
// (4 bytes, little-endian) and its upgrade byte (low nibble: revision), and
// nothing else.
class IdentityModel : public DeviceModel {
public:
    IdentityModel(std::uint32_t id, std::uint8_t upgrade, LinkMode mode = LinkMode::Direct)
        : FID(id), FUpgrade(upgrade), FMode(mode) {}
    std::uint32_t ID() const override { return FID; }
    LinkMode Mode() const override { return FMode; }
    std::optional<Bytes> Handle(const Bytes& request) override;

private:
    std::uint32_t FID;
    std::uint8_t FUpgrade;
    LinkMode FMode;
};

// The identification reply every device model gives to command 1.
Bytes IdentityReply(std::uint32_t id, std::uint8_t upgrade);

// Faults a model applies to its own next replies, one each, in order. On the
// line LinkSim's faults bend whole frames; these bend what the device itself
// says, so they also reach the caller through a hub (as the inner reply).
enum class ModelFault {
    None,        // the reply as it is (to reach a later reply)
    Silent,      // no reply
    Short,       // the last byte left out (a bare echo: nothing left)
    Long,        // one byte (0) too many
    WrongEcho,   // the first byte is not the command
    ZeroResult,  // byte 1 (the result, where there is one) is 0
};

class ModelFaults {
public:
    void Inject(ModelFault fault) { FFaults.push_back(fault); }
    void Clear() { FFaults.clear(); }
    std::size_t Pending() const { return FFaults.size(); }
    // The reply bent by the next fault; a missing reply takes none.
    std::optional<Bytes> Apply(std::optional<Bytes> reply);

private:
    std::deque<ModelFault> FFaults;
};

}  // namespace qorsim
