#pragma once
// What the IP controller's stress tests share: a controller listening on a
// free loopback port with fast waits, pumped from the test thread.
#include <chrono>
#include <functional>
#include <memory>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/ip/QoIPManager.h"

namespace ipstress {

inline TQoIPSettings FastSettings() {
    TQoIPSettings s;
    s.Wait = {50, 10};
    s.WriteBlockPauseMs = 0;
    return s;
}

inline std::unique_ptr<TQoIPController> Listening(TQoIPSettings settings) {
    RegisterQoClasses();
    auto c = std::make_unique<TQoIPController>(nullptr, settings);
    c->SetPort(0);
    c->SetBindAddress(qor::platform::kLoopbackIPv4);
    c->SetActive(true);
    return c;
}

inline bool PumpUntil(TQoIPController& c, const std::function<bool()>& pred, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        c.Pump(5);
    }
    return true;
}

inline void PumpFor(TQoIPController& c, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) c.Pump(5);
}

}  // namespace ipstress
