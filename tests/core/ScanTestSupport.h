#pragma once
// Shared pieces of the controller, manager and polling tests: short polling
// pauses, a switch that silences a simulated device, a recorder of the controller's events that
// tests can wait on, and a rig that puts a controller's channel on a
// simulated line (a device falls silent when its model leaves the line).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/QoAmpora.h"
#include "core/QoHub.h"
#include "core/QoManager.h"
#include "core/QoMemoryMap.h"
#include "core/QoPelna.h"
#include "core/QoScanThread.h"
#include "core/QoVistor.h"
#include "platform/Clock.h"
#include "tests/core/DeviceTestSupport.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPanel.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimPortLink.h"
#include "tests/sim/SimPower.h"
#include "tests/sim/SimVistor.h"

namespace scantest {

using Bytes = std::vector<std::uint8_t>;

using coretest::Hex;
using coretest::Loops;
using coretest::ObjectLoops;
using devtest::RegisterDrivers;
using devtest::UseRealFamilies;

// Short fixed pauses while alive (the link's own timing is the channel's).
class ScopedScanPauses {
public:
    explicit ScopedScanPauses(unsigned silentPassMs = 20, unsigned statusRetryMs = 10)
        : FTime(With(silentPassMs, statusRetryMs)) {}

private:
    static qor::platform::Pauses With(unsigned silentPassMs, unsigned statusRetryMs) {
        qor::platform::Pauses p = qor::platform::CurrentPauses();
        p.ScanSilentPassMs = silentPassMs;
        p.ScanStatusRetryMs = statusRetryMs;
        return p;
    }
    qor::platform::ScopedTime FTime;
};

// Puts a device model on the line (or behind a hub) so that a test can make
// it fall silent and come back; it keeps the command byte of every request
// that reached it, answered or not. Read and change it under the line's lock.
class Switchable : public qorsim::DeviceModel {
public:
    explicit Switchable(std::shared_ptr<qorsim::DeviceModel> inner) : Inner(std::move(inner)) {}
    std::uint32_t ID() const override { return Inner->ID(); }
    qorsim::LinkMode Mode() const override { return Inner->Mode(); }
    bool Accepts(std::uint32_t address) const override { return Inner->Accepts(address); }
    std::optional<Bytes> Handle(const Bytes& request) override {
        const std::uint8_t command = request.empty() ? 0 : request[0];
        Commands.push_back(command);
        if (SilenceAt && *SilenceAt == command) {
            Silent = true;
            SilenceAt.reset();
        }
        if (Silent) return std::nullopt;
        return Inner->Handle(request);
    }

    std::shared_ptr<qorsim::DeviceModel> Inner;
    bool Silent = false;
    // Falls silent from the next request with this command on (that one included).
    std::optional<std::uint8_t> SilenceAt;
    std::vector<std::uint8_t> Commands;
};

// Every event the controller raised, one line each, in order; tests wait on
// it with a deadline.
class EventRecorder {
public:
    // Records the device-level events (the Zelk ones only when asked).
    void Attach(TQoController& controller, bool zelk = false) {
        controller.SetOnHubConnected([this](TQoObject*, std::uint32_t id) { Add("hub+ " + Hex(id)); });
        controller.SetOnHubDisconnected([this](TQoObject*, std::uint32_t id) { Add("hub- " + Hex(id)); });
        controller.SetOnDeviceConnected([this](TQoObject*, std::uint32_t id, const void*) { Add("dev+ " + Hex(id)); });
        controller.SetOnDeviceDisconnected([this](TQoObject*, std::uint32_t id) { Add("dev- " + Hex(id)); });
        controller.SetOnDeviceStatus([this](TQoObject*, std::uint32_t id, const void*) { Add("status " + Hex(id)); });
        controller.SetOnDeviceLogMsg([this](TQoObject*, std::uint32_t id, const TQoEventMsg& m) {
            Add("log " + Hex(id) + " " + std::to_string(m.Code));
        });
        if (!zelk) return;
        controller.SetOnZelkObjectConnected([this](TQoObject*, std::uint32_t uid, std::uint8_t st,
                                                   const TZelkStatusExt&,
                                                   bool) { Add("z+ " + Hex(uid) + " " + std::to_string(st)); });
        controller.SetOnZelkObjectDisconnected([this](TQoObject*, std::uint32_t uid) { Add("z- " + Hex(uid)); });
        controller.SetOnZelkObjectStatus([this](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&,
                                                bool) { Add("zs " + Hex(uid) + " " + std::to_string(st)); });
    }

    void Add(const std::string& line) {
        {
            std::lock_guard lock(FLock);
            FEvents.push_back(line);
        }
        FChanged.notify_all();
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(FLock);
        return FEvents;
    }
    std::size_t Count(const std::string& line) const {
        std::lock_guard lock(FLock);
        std::size_t n = 0;
        for (const auto& e : FEvents) n += e == line;
        return n;
    }
    // Events from index `from` on.
    std::vector<std::string> Since(std::size_t from) const {
        std::lock_guard lock(FLock);
        return std::vector<std::string>(FEvents.begin() + static_cast<std::ptrdiff_t>(std::min(from, FEvents.size())),
                                        FEvents.end());
    }
    std::size_t Size() const {
        std::lock_guard lock(FLock);
        return FEvents.size();
    }
    // Waits until `line` has been recorded `times` times in all.
    bool WaitFor(const std::string& line, std::size_t times = 1, int deadlineMs = 20000) {
        return WaitUntil(
            [&](const std::vector<std::string>& events) {
                std::size_t n = 0;
                for (const auto& e : events) n += e == line;
                return n >= times;
            },
            deadlineMs);
    }
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done, int deadlineMs = 20000) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return done(FEvents); });
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
};

// The command bytes of the requests the line carried from index `from` on
// (any address).
inline std::vector<std::uint8_t> CommandsSince(const qorsim::SimTransport& sim, std::size_t from) {
    std::vector<std::uint8_t> commands;
    const auto requests = sim.Requests();
    for (std::size_t i = from; i < requests.size(); ++i)
        if (!requests[i].Data.empty()) commands.push_back(requests[i].Data[0]);
    return commands;
}

// Waits (at most deadlineMs) until the line has carried n requests in all.
inline bool WaitForRequests(const qorsim::SimTransport& sim, std::size_t n, int deadlineMs = 20000) {
    return sim.WaitForRequests(n, deadlineMs);
}

// Waits (at most deadlineMs) until pred() holds, checking under the line's
// lock (pred must not ask the line itself for anything).
template <class Pred>
bool WaitForSim(qorsim::SimTransport& sim, Pred pred, int deadlineMs = 20000) {
    return sim.WaitUntil(pred, deadlineMs);
}

// A controller whose serial channel 1 is on a simulated line, short pauses,
// the driver classes registered and the events recorded. The simulators
// answer through an in-process port in the polling thread itself, so a
// device is silent only when the test makes it so, however busy the machine.
struct ScanRig {
    explicit ScanRig(bool zelk = false) {
        RegisterDrivers();
        qorsim::BindCom(Com, "/dev/qor-in-process-line");
        Channel = Controller.AddChannel(1, static_cast<std::uint8_t>(Com), u"");
        OnLine(Channel);
        Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        Channel->SetLinkDelay(TQoChannel::kMinLinkTime);
        Events.Attach(Controller, zelk);
    }
    ~ScanRig() { Channel->Close(); }

    // Puts another serial channel of the test's on the rig's line.
    void OnLine(TQoChannel* channel) {
        if (auto* serial = dynamic_cast<TQoSerialChannel*>(channel))
            serial->SetPortFactory([this] { return Sim.MakePort(); });
    }

    ScopedScanPauses Pauses;
    qorsim::PortLinkSim Sim;
    unsigned Com = linktest::NextCom();
    EventRecorder Events;  // outlives the controller, which raises the last events
    TQoController Controller{nullptr};
    TQoChannel* Channel = nullptr;
};

}  // namespace scantest
