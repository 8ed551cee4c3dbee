#pragma once
// Shared pieces of the hub and power-supply tests: the real device families
// installed, and a rig that puts a TQoHub on a simulated line with the
// simulated hub (its memory, status, log and program) and the devices behind it.
#include <memory>
#include <vector>

#include "core/QoAmpora.h"
#include "core/QoHub.h"
#include "tests/core/DeviceTestSupport.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimPower.h"
#include "tests/sim/SimVistor.h"

namespace hubtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kHubID = 0x40000031;
inline constexpr std::uint32_t kPelnaID = 0x10000041;
inline constexpr std::uint32_t kVistorID = 0x18000042;
inline constexpr std::uint32_t kPowerID = 0x60000043;

using coretest::RecordingProgress;
using coretest::RequestLog;
using devtest::UseRealFamilies;

// A hub on a simulated serial line, its channel open without polling.
struct HubRig {
    explicit HubRig(qorsim::HubDeviceState state = {}) {
        UseRealFamilies();
        qorsim::HubState hub;
        hub.ID = kHubID;
        hub.Upgrade = 0x21;
        Model = std::make_shared<qorsim::HubDeviceModel>(hub, std::move(state));
        Sim.Add(Model);
        qorsim::BindCom(Com, Sim.SlavePath());
        Channel = Controller.Add(
            std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u""));
        Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        Hub = dynamic_cast<TQoHub*>(Channel->AddDevice(kHubID, u"", nullptr));
        Channel->Open(false);
    }
    ~HubRig() { Channel->Close(); }

    // A device model behind the hub.
    template <class M>
    std::shared_ptr<M> Behind(std::shared_ptr<M> model) {
        auto lock = Sim.Lock();
        Model->Attach(model);
        return model;
    }
    // Changes the simulated hub's state with the simulation held.
    template <class F>
    auto WithModel(F f) {
        auto lock = Sim.Lock();
        return f(*Model);
    }
    std::vector<std::uint32_t> ChildIDs() const {
        std::vector<std::uint32_t> ids;
        for (std::uint16_t i = 0; i < Hub->DeviceCount(); ++i) ids.push_back(Hub->GetDeviceByIndex(i)->ID());
        return ids;
    }

    linktest::ScopedLinkPauses Pauses;
    qorsim::LinkSim Sim;
    std::shared_ptr<qorsim::HubDeviceModel> Model;
    unsigned Com = linktest::NextCom();
    devtest::RecordingController Controller;
    TQoSerialChannel* Channel = nullptr;
    TQoHub* Hub = nullptr;
    RequestLog Requests;
};

// The 256-byte program image with this child table and a recognisable first half.
inline Bytes ProgramImage(const std::vector<std::uint32_t>& children, std::uint8_t seed = 1) {
    Bytes image(256, 0);
    for (std::size_t i = 0; i < 128; ++i) image[i] = static_cast<std::uint8_t>(i * 3 + seed);
    for (std::size_t i = 0; i < children.size() && i < 32; ++i)
        for (int b = 0; b < 4; ++b) image[128 + 4 * i + b] = static_cast<std::uint8_t>(children[i] >> (8 * b));
    return image;
}

}  // namespace hubtest
