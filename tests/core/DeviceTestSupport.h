#pragma once
// Shared pieces of the device tests: the driver classes installed as the
// program has them, a concrete panel (the model-specific operations a test
// needs, status as a 44-byte record), a stand-in hub that owns panels, a
// controller that records every event, and a rig that puts a panel on a
// simulated line, straight or behind a simulated hub.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/QoAmpora.h"
#include "core/QoClasses.h"
#include "core/QoDeviceEx.h"
#include "core/QoEventSender.h"
#include "core/QoHub.h"
#include "core/QoLink.h"
#include "core/QoPelna.h"
#include "core/QoVistor.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPanel.h"

namespace devtest {

using Bytes = std::vector<std::uint8_t>;
using coretest::Hex;
using coretest::Loops;
using coretest::ObjectLoops;
using coretest::RecordingProgress;

// The driver classes of every family, whatever stand-in another test left.
inline void RegisterDrivers() {
    for (const TQoFamilyTraits& family : kQoFamilies) OverrideDeviceCreator(family.Family, {});
}

// The class registry filled and the driver classes installed, as the program
// has them.
inline void UseRealFamilies() {
    RegisterQoClasses();
    RegisterDrivers();
}

// A panel whose status is the 44-byte record of command 3; the program and
// log transfers belong to the real models and fail here.
class TestPanel : public TQoControlDevice {
public:
    static constexpr const char* kClassName = "TestPanel";
    using TQoControlDevice::TQoControlDevice;

    const char* ClassName() const override { return kClassName; }
    bool ReadProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool WriteProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool ReadLogMsg(std::uint32_t, TQoEventMsg&) override { return false; }
    bool ReadEventLog(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool ReadStatus() override {
        TQoReply r;
        if (!Transact({kQoCmdReadStatus}, 63, TQoReplyCheck::Exactly(45), r)) return false;
        TQoMemoryStream s(Bytes(r.Data.begin() + 1, r.Data.begin() + 45));
        SetStatusData(ReadStatusData(s));
        return true;
    }
    void SetStatusForTest(const TQoStatusData& status) { SetStatusData(status); }
    using TQoSimpleDevice::Transact;
};

// A hub as far as its panels need one: a device that owns them.
class TestHub : public TQoSimpleDevice {
public:
    static constexpr const char* kClassName = "TestHub";
    TestHub(TQoObject* owner, std::uint32_t id) : TQoSimpleDevice(owner, id, u"") {}
    const char* ClassName() const override { return kClassName; }
    bool CanHoldChild(const TQoObject& child) const override { return dynamic_cast<const TQoDevice*>(&child); }
    // A panel of class T (a test panel, or a real driver) behind the hub.
    template <class T = TestPanel>
    T* AddPanel(std::uint32_t id, const TQoKey* code = nullptr) {
        auto panel = std::make_unique<T>(this, id, u"", code);
        T* p = panel.get();
        FItems.push_back(std::move(panel));
        return p;
    }
};

// Every event the device side raised, as one line each.
class RecordingController : public TQoObject, public TQoEventTarget {
public:
    RecordingController() : TQoObject(nullptr) {}
    ~RecordingController() override;

    bool CanHoldChild(const TQoObject& child) const override { return dynamic_cast<const TQoChannel*>(&child); }
    template <class T>
    T* Add(std::unique_ptr<T> child) {
        T* c = child.get();
        FItems.push_back(std::move(child));
        return c;
    }

    void DoSubDeviceConnected(TQoSubDevice& zone) override;
    void DoSubDeviceDisconnected(TQoSubDevice& zone) override;
    void DoHubConnected(TQoDevice& hub) override;
    void DoHubDisconnected(TQoDevice& hub) override;
    void DoDeviceConnected(TQoDevice& device, const void*) override;
    void DoDeviceDisconnected(TQoDevice& device) override;
    void DoDeviceStatus(TQoDevice& device, const void*) override;
    void DoDeviceLogMsg(TQoDevice& device, const TQoEventMsg& msg) override;
    void RaiseZelkObjectStatus(TQoObject* sender, std::uint32_t uid, std::uint8_t status, const TZelkStatusExt& ext,
                               bool guard) override;

    std::vector<std::string> Events;
    std::vector<TQoEventMsg> LogMsgs;
    TQoObject* LastStatusSender = nullptr;
};

// Installs the test classes for the panel and hub families while alive.
class ScopedFamilies {
public:
    ScopedFamilies();
    ~ScopedFamilies();
};

inline constexpr std::uint32_t kVistor = 0x18000021;
inline constexpr std::uint32_t kPelna = 0x10000012;
inline constexpr std::uint32_t kHub = 0x40000007;

// A panel on a simulated line, straight on the channel or behind a hub.
struct PanelRig {
    explicit PanelRig(bool behindHub, std::uint32_t panelID = kVistor);
    ~PanelRig();

    // Requests the line carried since the last call (or since opening).
    std::vector<qorsim::SimRequest> NewRequests() { return Requests.Fresh(Sim); }
    // Runs f with the simulation stopped from changing state.
    template <class F>
    auto WithSim(F f) {
        auto lock = Sim.Lock();
        return f();
    }

    linktest::ScopedLinkPauses Pauses;
    ScopedFamilies Families;
    bool BehindHub;
    qorsim::LinkSim Sim;
    std::shared_ptr<qorsim::PanelModel> Model;
    std::shared_ptr<qorsim::HubModel> HubModel;
    unsigned Com = linktest::NextCom();
    RecordingController Controller;
    TQoSerialChannel* Channel = nullptr;
    TestHub* Hub = nullptr;
    TestPanel* Panel = nullptr;
    coretest::RequestLog Requests;
};

// ---------------------------------------------------------------------------

inline RecordingController::~RecordingController() {
    // Channels close (and stop polling) before the events go.
    for (auto& item : FItems)
        if (auto* channel = dynamic_cast<TQoChannel*>(item.get())) channel->Close();
    FItems.clear();
}

inline void RecordingController::DoSubDeviceConnected(TQoSubDevice& zone) {
    Events.push_back("zone+ " + Hex(zone.UID()));
}
inline void RecordingController::DoSubDeviceDisconnected(TQoSubDevice& zone) {
    Events.push_back("zone- " + Hex(zone.UID()));
}
inline void RecordingController::DoHubConnected(TQoDevice& hub) { Events.push_back("hub+ " + Hex(hub.ID())); }
inline void RecordingController::DoHubDisconnected(TQoDevice& hub) { Events.push_back("hub- " + Hex(hub.ID())); }
inline void RecordingController::DoDeviceConnected(TQoDevice& device, const void*) {
    Events.push_back("device+ " + Hex(device.ID()));
}
inline void RecordingController::DoDeviceDisconnected(TQoDevice& device) {
    Events.push_back("device- " + Hex(device.ID()));
}
inline void RecordingController::DoDeviceStatus(TQoDevice& device, const void*) {
    Events.push_back("status " + Hex(device.ID()));
}
inline void RecordingController::DoDeviceLogMsg(TQoDevice& device, const TQoEventMsg& msg) {
    Events.push_back("log " + Hex(device.ID()) + " " + std::to_string(msg.Code));
    LogMsgs.push_back(msg);
}
inline void RecordingController::RaiseZelkObjectStatus(TQoObject* sender, std::uint32_t uid, std::uint8_t status,
                                                       const TZelkStatusExt&, bool guard) {
    Events.push_back("zelk-status " + Hex(uid) + " " + std::to_string(status) + (guard ? " guard" : ""));
    LastStatusSender = sender;
}

inline ScopedFamilies::ScopedFamilies() {
    for (std::uint8_t family : {kFamilyPelna, kFamilyVistor})
        OverrideDeviceCreator(family,
                              [](TQoObject* owner, std::uint32_t id, const std::u16string& d, const TQoKey* code) {
                                  return std::make_unique<TestPanel>(owner, id, d, code);
                              });
    OverrideDeviceCreator(kFamilyHub, [](TQoObject* owner, std::uint32_t id, const std::u16string&, const TQoKey*) {
        return std::make_unique<TestHub>(owner, id);
    });
}

inline ScopedFamilies::~ScopedFamilies() {
    for (std::uint8_t family : {kFamilyPelna, kFamilyVistor, kFamilyHub}) OverrideDeviceCreator(family, {});
}

inline PanelRig::PanelRig(bool behindHub, std::uint32_t panelID) : BehindHub(behindHub) {
    qorsim::PanelState state;
    state.ID = panelID;
    state.Upgrade = 0x13;
    state.MasterCode = qorsim::CodeKey("1");
    Model = std::make_shared<qorsim::PanelModel>(state);
    qorsim::BindCom(Com, Sim.SlavePath());
    Channel = Controller.Add(std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u""));
    Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    if (behindHub) {
        qorsim::HubState hub;
        hub.ID = kHub;
        HubModel = std::make_shared<qorsim::HubModel>(hub);
        HubModel->Attach(Model);
        Sim.Add(HubModel);
        Hub = dynamic_cast<TestHub*>(Channel->AddDevice(kHub, u"", nullptr));
        Panel = Hub->AddPanel(panelID);
    } else {
        Sim.Add(Model);
        Panel = dynamic_cast<TestPanel*>(Channel->AddDevice(panelID, u"", nullptr));
    }
    Channel->Open(false);
}

inline PanelRig::~PanelRig() { Channel->Close(); }

}  // namespace devtest
