// The hub's and the power supply's reply checks on arbitrary replies: an
// operation either succeeds with data of the right form or leaves the
// device's fields and its out parameters as they were; a program read
// delivers all 257 bytes or nothing and leaves only valid children; a log
// read ends within the log's capacity; nothing is written past a buffer.
//
// Input: byte 0 picks the operation (bit 7: the power supply sits behind the
// hub), byte 1 its argument, then the replies the channel hands back, each a
// length byte and that many bytes (length 0: the exchange fails). As on a
// real link, every reply echoes the request's command byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/QoAmpora.h"
#include "core/QoHub.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;
using fuzz::FuzzPanel;
// A serial channel: a hub takes devices only on a serial or UDP channel.
using FuzzChannel = fuzz::ScriptedChannel<TQoSerialChannel>;

bool SameMsg(const TQoEventMsg& a, const TQoEventMsg& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = [] {
        for (std::uint8_t family : {kFamilyPelna, kFamilyVistor})
            OverrideDeviceCreator(family, [](TQoObject* owner, std::uint32_t id, const std::u16string& d,
                                             const TQoKey* c) { return std::make_unique<FuzzPanel>(owner, id, d, c); });
        return true;
    }();
    (void)registered;
    if (size < 2) return 0;
    const std::uint8_t op = data[0] & 0x7F;
    const bool behindHub = (data[0] & 0x80) != 0;
    const std::uint8_t arg = data[1];
    FuzzChannel channel(data + 2, size - 2, nullptr, 1, std::uint8_t{0}, u"");
    TQoHub* hub = nullptr;
    TQoAmpora* power = nullptr;
    // The hub's own operations, and the power supply's behind it; else the
    // power supply straight on the channel.
    if (behindHub || op % 12 < 7) {
        hub = dynamic_cast<TQoHub*>(channel.AddDevice(0x40000001, u"", nullptr));
        Check(hub != nullptr);
        power = dynamic_cast<TQoAmpora*>(hub->AddDevice(0x60000002, u"", nullptr));
        Check(hub->AddDevice(0x10000003, u"", nullptr) != nullptr);
    } else {
        power = dynamic_cast<TQoAmpora*>(channel.AddDevice(0x60000002, u"", nullptr));
    }
    Check(power != nullptr);
    TQoHub lone(nullptr, 0x40000009, u"", nullptr);

    switch (op % 12) {
        case 0: {
            const TQHubStatusData before = hub->StatusData();
            if (!hub->ReadStatus()) {
                Check(hub->StatusData().LogNum == before.LogNum &&
                      hub->StatusData().InboxMsgCount == before.InboxMsgCount);
            }
            break;
        }
        case 1: {
            TQoEventMsg msg;
            msg.Code = 0x5A;
            const TQoEventMsg before = msg;
            if (hub->DoReadLogMsg(arg, msg)) Check(msg.ID <= 32);
            else Check(SameMsg(msg, before));
            break;
        }
        case 2:
        case 3: {
            std::vector<std::uint8_t> buf(arg % 64);
            std::uint8_t count = arg;
            const bool ok = op % 12 == 2 ? hub->ReadMemory(0x10, count, buf) : hub->ReadRFMemory(0x10, count, buf);
            if (ok) Check(count >= 1 && count <= buf.size());
            else Check(count == arg);
            break;
        }
        case 4: {
            TQoMemoryStream s;
            const std::uint16_t before = hub->DeviceCount();
            if (hub->ReadProgram(&s, nullptr)) {
                Check(s.Size() == 1 + TQoHub::kProgramSize && s.Bytes()[0] == kFamilyHub);
                Check(hub->DeviceCount() <= TQoHub::kMaxChildren);
                for (std::uint16_t i = 0; i < hub->DeviceCount(); ++i) {
                    const std::uint8_t f = hub->GetDeviceByIndex(i)->Family();
                    Check(f == kFamilyPelna || f == kFamilyVistor || f == kFamilyPower);
                }
            } else {
                Check(s.Size() == 0 && hub->DeviceCount() == before);
            }
            break;
        }
        case 5: {
            // Success or not, whole records within the log's capacity (a read
            // that fails midway keeps those read before).
            TQoMemoryStream s;
            hub->ReadEventLog(&s, nullptr);
            Check(s.Size() % sizeof(TQoEventMsg) == 0);
            Check(s.Size() <= TQoHub::kLogCapacity * sizeof(TQoEventMsg));
            break;
        }
        case 6: {
            std::vector<std::uint8_t> image(1 + arg);
            image[0] = kFamilyHub;
            for (std::size_t i = 1; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
            TQoMemoryStream s(image);
            hub->WriteProgram(&s, nullptr);
            Check(s.Size() == image.size());
            Check(lone.ReadProgram(&s, nullptr) == false);
            break;
        }
        case 7: {
            const std::uint8_t before = power->Status();
            if (!power->ReadStatus()) Check(power->Status() == before);
            break;
        }
        case 8: {
            double v = -1.0;
            if (power->ReadValue(arg, v)) Check(!std::isnan(v));
            else Check(v == -1.0);
            break;
        }
        case 9: power->SendOutputForcedOff(arg); break;
        case 10: {
            std::uint32_t aid = 0x12345678;
            std::uint8_t upgrade = 0x99;
            if (!power->ReadID(aid, upgrade)) Check(aid == 0x12345678 && upgrade == 0x99);
            break;
        }
        case 11: power->IsDeviceConnected(); break;
    }
    return 0;
}
