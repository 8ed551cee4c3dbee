#pragma once
// Stand-ins for the device side, so the channel's device mechanics can be
// tested on their own: a device object with an ID whose identification is a
// real exchange through its channel, and a polling thread that only idles.
// They reach the channel through the link plugs, as the real classes do.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "LinkTestSupport.h"
#include "core/QoLink.h"
#include "platform/Thread.h"

namespace linktest {

class TestDevice : public TQoObject {
public:
    static constexpr const char* kClassName = "TestDevice";
    TestDevice(TQoObject* owner, std::uint32_t id) : TQoObject(owner), ID(id) {}
    const char* ClassName() const override { return kClassName; }
    std::uint32_t ID;
};

// The channel sees devices only as opaque TQoDevice pointers.
inline TQoDevice* Handle(TestDevice* d) { return reinterpret_cast<TQoDevice*>(d); }
inline TestDevice* FromHandle(TQoDevice* d) { return reinterpret_cast<TestDevice*>(d); }
inline const TestDevice* FromHandle(const TQoDevice* d) { return reinterpret_cast<const TestDevice*>(d); }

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
        p.AsDevice = [](TQoObject* item) -> TQoDevice* {
            auto* d = dynamic_cast<TestDevice*>(item);
            return d ? Handle(d) : nullptr;
        };
        p.DeviceID = [](const TQoDevice& d) { return FromHandle(&d)->ID; };
        p.ReadID = [](TQoDevice& d, std::uint32_t& id, std::uint8_t& upgrade) {
            auto* channel = dynamic_cast<TQoChannel*>(FromHandle(&d)->Owner());
            if (channel == nullptr) return false;
            std::uint8_t buf[31] = {1};
            std::uint16_t len = 1;
            if (!channel->DoDataExchange(id, len, buf, 31, channel->MaxLinkAttempts(), 0) || len < 6) return false;
            id = buf[1] | (buf[2] << 8) | (buf[3] << 16) | (std::uint32_t{buf[4]} << 24);
            upgrade = buf[5];
            return true;
        };
        p.IsDeviceIDInController = [this](const TQoChannel& channel, std::uint32_t id) {
            if (!ControllerWideIDs || channel.Owner() == nullptr) return channel.IsDeviceIDAlreadyExists(id);
            for (std::size_t i = 0; i < channel.Owner()->ItemCount(); ++i) {
                auto* c = dynamic_cast<TQoChannel*>(channel.Owner()->Item(i));
                if (c != nullptr && c->IsDeviceIDAlreadyExists(id)) return true;
            }
            return false;
        };
        p.DeviceLeaving = [this](TQoChannel&, TQoDevice& d) { Left.push_back(FromHandle(&d)->ID); };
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

inline std::uint32_t IDOf(TQoDevice* d) { return d ? FromHandle(d)->ID : 0; }

}  // namespace linktest
