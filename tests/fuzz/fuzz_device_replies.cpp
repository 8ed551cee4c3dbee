// The control device's reply checks on arbitrary replies: an operation
// either succeeds or leaves its out parameters as they were, and never
// writes past the caller's buffer.
//
// Input: byte 0 picks the operation (bit 7: the panel sits behind a hub),
// byte 1 its argument, then the replies the channel hands back, each a
// length byte and that many bytes (length 0: the exchange fails). As on a
// real link, every reply echoes the request's command byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/QoDeviceEx.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;
using fuzz::FuzzPanel;
using FuzzChannel = fuzz::ScriptedChannel<TQoChannel>;

// A hub as far as the panel needs one: a device that owns it.
class FuzzHub : public TQoSimpleDevice {
public:
    using TQoSimpleDevice::TQoSimpleDevice;
    bool CanHoldChild(const TQoObject&) const override { return true; }
    template <class T>
    T* Own(std::unique_ptr<T> child) {
        T* c = child.get();
        FItems.push_back(std::move(child));
        return c;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t op = data[0] & 0x7F;
    const bool behindHub = (data[0] & 0x80) != 0;
    const std::uint8_t arg = data[1];
    FuzzChannel channel(data + 2, size - 2, nullptr, 1, u"");
    channel.SetHubMode(behindHub);
    FuzzPanel* panel = nullptr;
    const std::uint32_t id = (arg & 1) ? 0x10000005 : 0x18000005;
    if (behindHub) {
        FuzzHub* hub = channel.Own(std::make_unique<FuzzHub>(&channel, 0x40000001, u""));
        panel = hub->Own(std::make_unique<FuzzPanel>(hub, id, u"", nullptr));
    } else {
        panel = channel.Own(std::make_unique<FuzzPanel>(&channel, id, u"", nullptr));
    }
    const TQoKey code = panel->MasterCode();

    switch (op % 14) {
        case 0: {
            std::uint32_t aid = 0x12345678;
            std::uint8_t upgrade = 0x99;
            if (!panel->ReadID(aid, upgrade)) Check(aid == 0x12345678 && upgrade == 0x99);
            break;
        }
        case 1: {
            double v = -1.0;
            if (!panel->ReadRTC(v)) Check(v == -1.0);
            break;
        }
        case 2: panel->WriteRTC(40000.0 + arg); break;
        case 3: panel->OpenMasterMode(arg); break;
        case 4: panel->CloseMasterMode(arg); break;
        case 5:
        case 6: {
            // A heap buffer of exactly the caller's size: a write past it shows.
            std::vector<std::uint8_t> buf(arg % 130);
            std::uint8_t count = arg;
            const bool ok = op % 14 == 5 ? panel->ReadMemory(0x100, count, buf) : panel->ReadRFMemory(0x10, count, buf);
            if (ok) Check(count <= buf.size());
            else Check(count == arg);
            break;
        }
        case 7: {
            std::uint8_t adc = 0x77;
            if (!panel->ReadADC(arg, adc)) Check(adc == 0x77);
            break;
        }
        case 8: {
            TQoKey key{9, 9, 9, 9, 9, 9, 9};
            if (!panel->ReadLastKeyID(key)) Check(key == (TQoKey{9, 9, 9, 9, 9, 9, 9}));
            break;
        }
        case 9: {
            bool on = true;
            if (!panel->ReadRelayStatus(arg, on)) Check(on);
            break;
        }
        case 10: panel->SendRelayCmd(arg, arg); break;
        case 11: {
            std::uint8_t type = 0x77;
            panel->SendDeviceCmd(arg, 1, code, type);
            break;
        }
        case 12: {
            const TQoKey next{'9', 0, 0, 0, 0, 0, 0};
            if (!panel->WriteNewMasterCode(next)) Check(panel->MasterCode() == code);
            break;
        }
        case 13: {
            TQoMemoryStream s;
            if (panel->ReadRFProgram(&s, nullptr)) Check(s.Size() == TQoBaseDevice::kRFImageSize);
            else Check(s.Size() == 0);
            break;
        }
    }
    return 0;
}
