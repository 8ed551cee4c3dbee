#pragma once
// Stand-ins for the device side, so the channel's device mechanics can be
// tested on their own: a plain device (its identification is the real one of
// TQoSimpleDevice) and a polling thread that only idles, installed through
// the device families and the link plugs, as the real classes are.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "LinkTestSupport.h"
#include "core/QoDeviceEx.h"
#include "core/QoLink.h"
#include "platform/Thread.h"

namespace linktest {

class TestDevice : public TQoSimpleDevice {
public:
    static constexpr const char* kClassName = "TestDevice";
    TestDevice(TQoObject* owner, std::uint32_t id) : TQoSimpleDevice(owner, id, u"") {}
    const char* ClassName() const override { return kClassName; }
};

class IdleScanThread : public qor::platform::Thread {
public:
    explicit IdleScanThread(std::atomic<int>& alive) : FAlive(alive) {}
    ~IdleScanThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override {
        ++FAlive;
        while (Sleep(5)) {
        }
        --FAlive;
    }

private:
    std::atomic<int>& FAlive;
};

// Installs the stand-ins for families 0x10, 0x18, 0x40 and 0x60 while alive.
struct TestDeviceSide {
    std::vector<std::uint32_t> Left;  // IDs passed to DeviceLeaving
    std::atomic<int> ThreadsAlive{0};
    std::atomic<int> ThreadsMade{0};
    bool ControllerWideIDs = false;
    std::unique_ptr<ScopedPlugs> Plugs;

    TestDeviceSide() {
        for (std::uint8_t family : {0x10, 0x18, 0x40, 0x60})
            RegisterDeviceFamily(family, [](TQoObject* owner, std::uint32_t id, const std::u16string&, const TQoKey*) {
                if ((id & 0xFFFF) == 0xDEAD) throw std::runtime_error("creation fails");
                return std::make_unique<TestDevice>(owner, id);
            });
        TQoLinkPlugs p;
        p.IsDeviceIDInController = [this](const TQoChannel& channel, std::uint32_t id) {
            if (!ControllerWideIDs || channel.Owner() == nullptr) return channel.IsDeviceIDAlreadyExists(id);
            for (std::size_t i = 0; i < channel.Owner()->ItemCount(); ++i) {
                auto* c = dynamic_cast<TQoChannel*>(channel.Owner()->Item(i));
                if (c != nullptr && c->IsDeviceIDAlreadyExists(id)) return true;
            }
            return false;
        };
        p.DeviceLeaving = [this](TQoChannel&, TQoDevice& d) { Left.push_back(d.ID()); };
        p.CreateScanThread = [this](TQoChannel&) -> std::unique_ptr<qor::platform::Thread> {
            ++ThreadsMade;
            auto t = std::make_unique<IdleScanThread>(ThreadsAlive);
            t->Start();
            return t;
        };
        Plugs = std::make_unique<ScopedPlugs>(std::move(p));
    }

    ~TestDeviceSide() {
        Plugs.reset();
        for (std::uint8_t family : {0x10, 0x18, 0x40, 0x60}) RegisterDeviceFamily(family, {});
    }
};

inline std::uint32_t IDOf(TQoDevice* d) { return d ? d->ID() : 0; }

}  // namespace linktest
