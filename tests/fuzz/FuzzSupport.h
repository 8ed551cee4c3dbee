#pragma once
// What the fuzz targets share: the check that ends a run, a channel that hands
// back scripted replies, a panel without the model-specific transfers, and
// the delivery of a reply on the fake serial port, whole or in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/QoDeviceEx.h"
#include "core/QoLink.h"
#include "platform/FakeSerialPort.h"

namespace fuzz {

inline void Check(bool condition) {
    if (!condition) std::abort();
}

// A channel (TChannel: TQoChannel or a concrete one) whose exchanges take
// their replies from the fuzz input: each a length byte and that many bytes
// (length 0: the exchange fails). As on a real link, every reply echoes the
// request's command byte. No pause between exchanges; always connected.
template <class TChannel>
class ScriptedChannel : public TChannel {
public:
    template <class... A>
    ScriptedChannel(const std::uint8_t* data, std::size_t size, A&&... args)
        : TChannel(std::forward<A>(args)...), FData(data), FSize(size) {
        this->FConnected = true;
        this->FTiming.LinkAttemptDelay = 0;
    }
    ~ScriptedChannel() override { this->FConnected = false; }

    bool WriteData(std::uint16_t&, const std::uint8_t*, std::uint16_t) override { return false; }
    bool ReadData(std::uint16_t&, std::uint8_t*, std::uint16_t) override { return false; }
    bool DataExchange(std::uint32_t, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) override {
        if (FPos >= FSize || Len == 0 || Len > MaxLen) return false;
        const std::size_t n = FData[FPos++];
        if (n == 0 || n > MaxLen || FPos + n > FSize) return false;
        const std::uint8_t command = Buf[0];
        std::memcpy(Buf, FData + FPos, n);
        Buf[0] = command;
        FPos += n;
        Len = static_cast<std::uint16_t>(n);
        return true;
    }
    // Makes child one of the channel's devices, whatever its class.
    template <class T>
    T* Own(std::unique_ptr<T> child) {
        T* c = child.get();
        this->FItems.push_back(std::move(child));
        return c;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

// A control panel with the model-specific transfers left out.
class FuzzPanel : public TQoControlDevice {
public:
    using TQoControlDevice::TQoControlDevice;
    bool ReadProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool WriteProgram(TQoMemoryStream*, TQoProgress*) override { return false; }
    bool ReadStatus() override { return false; }
    bool ReadLogMsg(std::uint32_t, TQoEventMsg&) override { return false; }
    bool ReadEventLog(TQoMemoryStream*, TQoProgress*) override { return false; }
};

// Makes Link (a serial channel or the key reader) open on a fake serial port;
// Port points to it once Link is open.
template <class TLink>
void UseFakePort(TLink& Link, qor::platform::FakeSerialPort*& Port) {
    Link.SetPortFactory([&Port] {
        auto p = std::make_unique<qor::platform::FakeSerialPort>();
        Port = p.get();
        return p;
    });
}

// Delivers the input on a fake serial port once a request's frame is written
// (after its lone wake byte): at once, or, with a split seed other than 0, in
// pieces of 1 to 7 bytes that each reach the port only when the ones before
// it are read.
class ReplyFeed {
public:
    ReplyFeed(const std::uint8_t* data, std::size_t size, std::uint8_t splitSeed)
        : FInput(data, data + size), FSeed(splitSeed) {}
    ReplyFeed(const ReplyFeed&) = delete;
    ReplyFeed& operator=(const ReplyFeed&) = delete;

    void Attach(qor::platform::FakeSerialPort& port) {
        port.OnWrite = [this](qor::platform::FakeSerialPort& p, const std::vector<std::uint8_t>& written) {
            if (written.size() == 1 || FSeed != 0) return;  // the wake byte; the reply follows the rest
            p.QueueInput(FInput);
            FNext = FInput.size();
        };
        if (FSeed == 0) return;
        port.InputSource = [this](std::uint8_t* out, std::size_t n) -> std::size_t {
            if (FNext >= FInput.size()) return 0;
            const std::size_t piece = 1 + (FNext * 31 + FSeed) % 7;
            const std::size_t take = std::min({n, piece, FInput.size() - FNext});
            std::memcpy(out, FInput.data() + FNext, take);
            FNext += take;
            return take;
        };
    }

private:
    std::vector<std::uint8_t> FInput;
    std::uint8_t FSeed;
    std::size_t FNext = 0;
};

// What one exchange gave: its result, the reply's length and the caller's
// buffer, with a guard zone after MaxLen that must stay untouched.
struct ExchangeResult {
    bool Ok = false;
    std::uint16_t Len = 0;
    std::vector<std::uint8_t> Buf;
};

// The same input, delivered whole or in pieces, came to the same result.
inline void CheckSameResult(const ExchangeResult& whole, const ExchangeResult& split) {
    Check(whole.Ok == split.Ok && whole.Len == split.Len);
    if (whole.Ok) Check(std::memcmp(whole.Buf.data(), split.Buf.data(), whole.Len) == 0);
}

}  // namespace fuzz
