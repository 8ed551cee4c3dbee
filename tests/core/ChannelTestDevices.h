#pragma once
// Stand-ins for the device side, so the channel's device mechanics can be
// tested on their own: a plain device (its identification is the real one of
// TQoSimpleDevice, and the polling thread passes it by: it is neither a panel
// nor a power supply), installed through the device families as the real
// classes are, and a target that records the events a channel raises.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "core/QoDeviceEx.h"
#include "core/QoEventSender.h"
#include "core/QoLink.h"

namespace linktest {

class TestDevice : public TQoSimpleDevice {
public:
    static constexpr const char* kClassName = "TestDevice";
    TestDevice(TQoObject* owner, std::uint32_t id) : TQoSimpleDevice(owner, id, u"") {}
    const char* ClassName() const override { return kClassName; }
};

// Puts the stand-in in place of families 0x10, 0x18, 0x40 and 0x60 while alive.
struct TestDeviceSide {
    TestDeviceSide() {
        for (std::uint8_t family : {0x10, 0x18, 0x40, 0x60})
            OverrideDeviceCreator(family, [](TQoObject* owner, std::uint32_t id, const std::u16string&, const TQoKey*) {
                if ((id & 0xFFFF) == 0xDEAD) throw std::runtime_error("creation fails");
                return std::make_unique<TestDevice>(owner, id);
            });
    }
    ~TestDeviceSide() {
        for (std::uint8_t family : {0x10, 0x18, 0x40, 0x60}) OverrideDeviceCreator(family, {});
    }
};

// The owner of a channel under test: records the IDs of the devices whose
// disconnection the channel raised.
class DisconnectRecorder : public TQoObject, public TQoEventTarget {
public:
    DisconnectRecorder() : TQoObject(nullptr) {}
    void DoSubDeviceConnected(TQoSubDevice&) override {}
    void DoSubDeviceDisconnected(TQoSubDevice&) override {}
    void DoHubConnected(TQoDevice&) override {}
    void DoHubDisconnected(TQoDevice&) override {}
    void DoDeviceConnected(TQoDevice&, const void*) override {}
    void DoDeviceDisconnected(TQoDevice& device) override {
        std::lock_guard lock(FLock);
        FLeft.push_back(device.ID());
    }
    void DoDeviceStatus(TQoDevice&, const void*) override {}
    void DoDeviceLogMsg(TQoDevice&, const TQoEventMsg&) override {}
    void RaiseZelkObjectStatus(TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) override {}

    std::vector<std::uint32_t> Left() const {
        std::lock_guard lock(FLock);
        return FLeft;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::uint32_t> FLeft;
};

inline std::uint32_t IDOf(TQoDevice* d) { return d ? d->ID() : 0; }

}  // namespace linktest
