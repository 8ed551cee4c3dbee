#pragma once
// The IP controller on a loopback port, pumped from the test thread, with a
// recorder of every event it raises and the simulated panels that connect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/ip/QoIPManager.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimVistor.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimIPPanel.h"

namespace iptest {

// Fast waits: half a second for an answer, no pause between written blocks.
inline TQoIPSettings FastSettings() {
    TQoIPSettings s;
    s.Wait = {50, 10};
    s.WriteBlockPauseMs = 0;
    return s;
}

inline std::string HexUID(std::uint32_t uid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", uid);
    return buf;
}

// Every event as one line of text, in the order raised (any thread).
class Recorder {
public:
    void Attach(TQoIPController& c) {
        c.OnObjectMsg.Set([this](TQoObject*, std::uint16_t a, const TQoTarvoEventMsg& m) {
            Add("msg " + std::to_string(a) + " " + std::to_string(m.Code));
        });
        c.OnObjectConnected.Set([this](TQoObject*, std::uint16_t a) { Add("conn " + std::to_string(a)); });
        c.OnObjectDisconnected.Set([this](TQoObject*, std::uint16_t a) { Add("disc " + std::to_string(a)); });
        c.OnHubObjectConnected.Set([this](TQoObject*, std::uint16_t a, std::uint8_t h) {
            Add("hconn " + std::to_string(a) + "." + std::to_string(h));
        });
        c.OnHubObjectDisconnected.Set([this](TQoObject*, std::uint16_t a, std::uint8_t h) {
            Add("hdisc " + std::to_string(a) + "." + std::to_string(h));
        });
        c.OnRawMsg.Set(
            [this](TQoObject*, std::uint16_t a, const std::string& m) { Add("raw " + std::to_string(a) + " " + m); });
        c.OnZelkObjectConnected.Set(
            [this](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&, bool g) {
                Add("zconn " + HexUID(uid) + " " + std::to_string(st) + (g ? " g" : ""));
            });
        c.OnZelkObjectDisconnected.Set([this](TQoObject*, std::uint32_t uid) { Add("zdisc " + HexUID(uid)); });
        c.OnZelkObjectMsg.Set([this](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t st,
                                     const TZelkStatusExt&, bool g) {
            Add("zmsg " + HexUID(uid) + " " + std::to_string(m.Code) + " " + std::to_string(st) + (g ? " g" : ""));
        });
        c.OnZelkObjectStatus.Set([this](TQoObject*, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt&, bool g) {
            Add("zstat " + HexUID(uid) + " " + std::to_string(st) + (g ? " g" : ""));
        });
    }
    void Add(const std::string& e) {
        {
            std::lock_guard lock(FLock);
            FEvents.push_back(e);
        }
        if (After) After(e);
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(FLock);
        return std::exchange(FEvents, {});
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(FLock);
        return FEvents;
    }
    // Runs inside the handler of each event, once it is recorded (set it
    // before the controller raises anything).
    std::function<void(const std::string&)> After;

    bool Has(const std::string& e) const {
        std::lock_guard lock(FLock);
        for (const auto& x : FEvents)
            if (x == e) return true;
        return false;
    }
    // Events that start with prefix.
    std::vector<std::string> Only(const std::string& prefix) const {
        std::lock_guard lock(FLock);
        std::vector<std::string> out;
        for (const auto& x : FEvents)
            if (x.rfind(prefix, 0) == 0) out.push_back(x);
        return out;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEvents;
};

class Rig {
public:
    explicit Rig(TQoIPSettings settings = FastSettings()) : C(nullptr, settings) {
        RegisterQoClasses();
        Events.Attach(C);
        C.SetPort(0);
        C.SetBindAddress(qor::platform::kLoopbackIPv4);
    }
    // On a test port: whoever probes it once it is off finds it free.
    bool Activate() { return qorsim::SwitchOnAtTestPort(C) != 0; }
    std::uint16_t Port() const { return C.ListeningPort(); }
    // Pumps until pred holds, at most ms.
    bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            C.Pump(5);
        }
        return true;
    }
    void PumpFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) C.Pump(5);
    }
    // Connects a panel client and pumps until its object is online and its
    // information read has finished (the connected event and, with a status
    // answer, the status events are raised).
    bool Online(qorsim::SimIPPanel& panel, std::uint16_t id, bool readsInfo = true) {
        if (!panel.Connect(Port()) || !panel.Identify()) return false;
        TQoIPBasicObject* o = C.GetObjectByID(id);
        if (o == nullptr) return false;
        if (!PumpUntil([&] { return o->Connected(); })) return false;
        // The information read asks for the ID and the status.
        if (readsInfo && !PumpUntil([&] { return panel.Requests().size() >= 2; })) return false;
        // ... and has ended, whatever the machine's load made of its pace.
        if (readsInfo && !PumpUntil([&] { return C.InfoReadsPending() == 0; }, 20000)) return false;
        return Settle();
    }
    // Pumps a little, so what is under way comes in.
    bool Settle(int ms = 60) {
        PumpFor(ms);
        return true;
    }

    // The recorder outlives the controller: information reads may raise
    // events until the controller has joined them.
    Recorder Events;
    TQoIPController C;
};

inline std::shared_ptr<qorsim::PelnaModel> Pelna(std::uint32_t id = 0x10000001, std::uint8_t upgrade = 0x05) {
    return std::make_shared<qorsim::PelnaModel>(id, upgrade);
}
inline std::shared_ptr<qorsim::VistorModel> Vistor(std::uint32_t id = 0x18000001, std::uint8_t upgrade = 0x06) {
    return std::make_shared<qorsim::VistorModel>(id, upgrade);
}
inline std::shared_ptr<qorsim::HubDeviceModel> Hub() { return std::make_shared<qorsim::HubDeviceModel>(); }

// Object 42 online on a rig of its own, with its simulated panel.
struct OnePanel {
    explicit OnePanel(TQoIPSettings settings = FastSettings()) : R(settings) {
        Object = R.C.AddObject(42, false, u"");
        Ready = R.Activate() && R.Online(Panel, 42);
    }
    Rig R;
    TQoIPBasicObject* Object = nullptr;
    qorsim::SimIPPanel Panel{42, Pelna()};
    bool Ready = false;
};

}  // namespace iptest
