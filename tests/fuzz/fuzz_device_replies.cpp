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
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/QoDeviceEx.h"

namespace {

class FuzzChannel : public TQoChannel {
public:
    FuzzChannel(const std::uint8_t* data, std::size_t size) : TQoChannel(nullptr, 1, u""), FData(data), FSize(size) {
        FConnected = true;
        FLinkAttemptDelay = 0;  // no pauses between fuzzed exchanges
    }
    bool WriteData(std::uint16_t&, const std::uint8_t*, std::uint16_t) override { return false; }
    bool ReadData(std::uint16_t&, std::uint8_t*, std::uint16_t) override { return false; }
    bool DataExchange(std::uint32_t, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) override {
        if (FPos >= FSize || Len == 0 || Len > MaxLen) return false;
        const std::size_t n = FData[FPos++];
        if (n == 0 || n > 255 || n > MaxLen || FPos + n > FSize) return false;
        const std::uint8_t command = Buf[0];
        std::memcpy(Buf, FData + FPos, n);
        Buf[0] = command;
        FPos += n;
        Len = static_cast<std::uint16_t>(n);
        return true;
    }
    template <class T>
    T* Own(std::unique_ptr<T> child) {
        T* c = child.get();
        FItems.push_back(std::move(child));
        return c;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

class FuzzPanel : public TQoControlDevice {
public:
    using TQoControlDevice::TQoControlDevice;
    bool ReadProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool WriteProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool ReadStatus() override { return false; }
    bool ReadLogMsg(std::uint32_t, TQoEventMsg&) override { return false; }
    bool ReadEventLog(TQoMemoryStream*, TQoProgress*) override { return false; }
};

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

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t op = data[0] & 0x7F;
    const bool behindHub = (data[0] & 0x80) != 0;
    const std::uint8_t arg = data[1];
    FuzzChannel channel(data + 2, size - 2);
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
