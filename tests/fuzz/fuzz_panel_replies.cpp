// The Pelna and Vistor drivers on arbitrary replies: every operation either
// succeeds with a result of its exact form or fails and leaves its out
// parameters as they were; a program read delivers the whole image or
// nothing; an event log never holds more records than the panel's log.
//
// Input: byte 0 picks the operation (bit 7: a Vistor panel, else a Pelna
// panel), byte 1 its argument, then the replies the channel hands back, each
// a length byte and that many bytes (length 0: the exchange fails). As on a
// real link, every reply echoes the request's command byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/QoPelna.h"
#include "core/QoVistor.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::Check;
using FuzzChannel = fuzz::ScriptedChannel<TQoChannel>;

bool SameStatus(const TQoStatusData& a, const TQoStatusData& b) {
    return IsSameStatusData(a, b) && a.LogNum == b.LogNum;
}

// What both models share.
void Common(TQoControlDevice& panel, std::uint8_t op, std::uint8_t arg, std::size_t imageMax, std::size_t logMax,
            std::uint8_t family) {
    switch (op) {
        case 0: {
            const TQoStatusData before = panel.Status();
            if (!panel.ReadStatus()) Check(SameStatus(panel.Status(), before));
            break;
        }
        case 1: {
            TQoEventMsg msg;
            msg.Code = 0x5A;
            if (!panel.ReadLogMsg(arg * 0x01010101u, msg)) Check(msg.Code == 0x5A && msg.ID == 0);
            else Check(msg.ID == panel.ID());
            break;
        }
        case 2: {
            TQoMemoryStream s;
            s.WriteU8(1);
            if (panel.ReadProgram(&s, nullptr))
                Check(s.Size() >= 1 + 1008 && s.Size() <= 1 + imageMax && s.Bytes()[0] == family);
            else Check(s.Size() == 0);
            break;
        }
        case 3: {
            TQoMemoryStream s;
            s.WriteU8(1);
            panel.ReadEventLog(&s, nullptr);
            Check(s.Size() % sizeof(TQoEventMsg) == 0 && s.Size() <= logMax * sizeof(TQoEventMsg));
            break;
        }
        case 4: {
            TQoMemoryStream s(std::vector<std::uint8_t>(1 + arg, family));
            panel.WriteProgram(&s, nullptr);
            break;
        }
        case 5: {
            const TQoKey code = panel.MasterCode();
            const TQoKey next{'7', 0, 0, 0, 0, 0, 0};
            if (!panel.WriteNewMasterCode(next)) Check(panel.MasterCode() == code);
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool vistor = (data[0] & 0x80) != 0;
    const std::uint8_t op = data[0] & 0x7F;
    const std::uint8_t arg = data[1];
    FuzzChannel channel(data + 2, size - 2, nullptr, 1, u"");
    if (vistor) {
        auto* panel = channel.Own(std::make_unique<TQoVistor>(&channel, 0x18000005, u"", nullptr));
        if (op % 8 == 6) {
            TVistorUserKey key{};
            key.ACS = {9, 9, 9};
            if (!panel->ReadUserKey(arg, key)) Check(key.ACS == TVistorAccessSystemMask{9, 9, 9});
            return 0;
        }
        if (op % 8 == 7) {
            panel->WriteUserKey(arg, TVistorUserKey{});
            return 0;
        }
        Common(*panel, op % 8, arg, 5480, 1024, 0x18);
        return 0;
    }
    // Variant 5 (6 loops), or 2 (4 loops).
    auto* panel = channel.Own(std::make_unique<TQoPelna>(&channel, (arg & 1) ? 0x10500005 : 0x10200005, u"", nullptr));
    switch (op % 10) {
        case 6: {
            TPelnaKey key{};
            key.AreaMask = 0x99;
            if (!panel->ReadUserKey(static_cast<std::uint16_t>(arg * 25), key)) Check(key.AreaMask == 0x99);
            break;
        }
        case 7: {
            std::uint8_t upgrade = 1, config = 2;
            if (!panel->ReadConfig(upgrade, config)) Check(upgrade == 1 && config == 2);
            break;
        }
        case 8: {
            TPelnaFeatureStruct f{};
            f.Flags = 0x33;
            if (!panel->ReadFeature(f)) Check(f.Flags == 0x33);
            break;
        }
        case 9: panel->WriteUserKey(arg, TPelnaKey{}); break;
        default: Common(*panel, op % 10, arg, 50176, 16256, 0x10); break;
    }
    return 0;
}
