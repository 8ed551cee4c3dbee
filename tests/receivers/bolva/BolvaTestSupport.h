/*
 * A shared test harness for the tracker tests. Events turns every controller callback into one
 * flat Event record, stores them in arrival order, and can call an optional After hook on each
 * one. Rig builds a controller with one channel, attaches an Events sink to it and binds the
 * channel to loopback. A test first adds objects, then calls Activate, then drives everything from
 * its own thread with PumpUntil, PumpHandled or PumpRaw. Each of these pumps the channel in 20 ms
 * slices and gives up with false after 20 seconds.
 */
#pragma once
// What the tracker family's tests share: a recording sink for the nine
// events and a controller with one channel listening on a free loopback
// port, pumped and ticked from the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receivers/bolva/QoBolvaManager.h"
#include "tests/sim/TestPorts.h"

namespace bolvatest {

struct Event {
    std::string Kind;  // msg, connected, disconnected, timeout, raw, z-connected, z-disconnected, z-msg, z-status
    TQoObject* Sender = nullptr;
    int Channel = 0;
    int Account = 0;
    std::int64_t DeviceID = 0;
    std::uint32_t UID = 0;
    int Status = 0;
    double Latitude = 0.0;
    double Longitude = 0.0;
    int Speed = 0;
    int Direction = 0;
    int Code = 0;  // the message's code, or the Zelk code
    double DT = 0.0;
    std::string Raw;
};

class Events {
public:
    // Registers one lambda per controller callback. Each lambda copies its arguments into an Event
    // and passes it to Add, so every event goes through the same recording path and reaches the
    // same After hook.
    void Attach(TQoBolvaController& c) {
        c.SetOnObjectMsg([this](TQoObject* s, std::uint8_t ch, std::uint16_t acc, std::int64_t dev, double lat,
                                double lon, const TQoBolvaEventMsg& m) {
            Event e = Object("msg", s, ch, acc, dev);
            e.Latitude = lat;
            e.Longitude = lon;
            e.Code = m.Code;
            e.DT = m.DT;
            Add(e);
        });
        // A factory for the three callbacks that share one signature. The kind is a string
        // literal, so the captured pointer stays valid for the life of the callback.
        auto link = [this](const char* kind) {
            return [this, kind](TQoObject* s, std::uint8_t ch, std::uint16_t acc, std::int64_t dev) {
                Add(Object(kind, s, ch, acc, dev));
            };
        };
        c.SetOnObjectConnected(link("connected"));
        c.SetOnObjectDisconnected(link("disconnected"));
        c.SetOnObjectResponseTimeout(link("timeout"));
        c.SetOnRawMsg([this](TQoObject* s, std::uint8_t ch, std::int64_t dev, const std::string& raw) {
            // A raw message carries no account, so its Account is recorded as 0.
            Event e = Object("raw", s, ch, 0, dev);
            e.Raw = raw;
            Add(e);
        });
        c.SetOnZelkMobileObjectConnected(
            [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, double lat, double lon, std::int32_t sp,
                   std::int32_t dir) { Add(Zelk("z-connected", s, uid, st, lat, lon, sp, dir)); });
        c.SetOnZelkMobileObjectDisconnected(
            [this](TQoObject* s, std::uint32_t uid, double lat, double lon, std::int32_t sp, std::int32_t dir) {
                // The disconnect callback has no status argument, so Status is recorded as 0.
                Add(Zelk("z-disconnected", s, uid, 0, lat, lon, sp, dir));
            });
        c.SetOnZelkMobileObjectMsg([this](TQoObject* s, std::uint32_t uid, const TZelkEventExtMsg& m, std::uint8_t st,
                                          double lat, double lon, std::int32_t sp, std::int32_t dir) {
            // The UID inside the message must agree with the separate uid argument. A mismatch
            // fails the running test but is still recorded.
            EXPECT_EQ(m.UID, uid);
            Event e = Zelk("z-msg", s, uid, st, lat, lon, sp, dir);
            e.Code = m.Code;
            e.DT = m.DT;
            Add(e);
        });
        c.SetOnZelkMobileObjectStatus(
            [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, double lat, double lon, std::int32_t sp,
                   std::int32_t dir) { Add(Zelk("z-status", s, uid, st, lat, lon, sp, dir)); });
    }

    std::vector<std::string> Kinds() const {
        std::vector<std::string> k;
        for (const auto& e : All) k.push_back(e.Kind);
        return k;
    }
    std::size_t Count(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& e : All) n += e.Kind == kind;
        return n;
    }
    // Searches from the newest event backward. The returned pointer points into All, so a later
    // Add or Clear can invalidate it.
    const Event* Last(const std::string& kind) const {
        for (auto it = All.rbegin(); it != All.rend(); ++it) {
            if (it->Kind == kind) return &*it;
        }
        return nullptr;
    }
    void Clear() { All.clear(); }

    std::vector<Event> All;
    std::function<void(const Event&)> After;  // runs after each event is recorded

private:
    static Event Object(const char* kind, TQoObject* s, int ch, int acc, std::int64_t dev) {
        Event e;
        e.Kind = kind;
        e.Sender = s;
        e.Channel = ch;
        e.Account = acc;
        e.DeviceID = dev;
        return e;
    }
    static Event Zelk(const char* kind, TQoObject* s, std::uint32_t uid, int st, double lat, double lon, int sp,
                      int dir) {
        Event e;
        e.Kind = kind;
        e.Sender = s;
        e.UID = uid;
        e.Status = st;
        e.Latitude = lat;
        e.Longitude = lon;
        e.Speed = sp;
        e.Direction = dir;
        return e;
    }
    // The event is stored before After runs, so the hook already finds it in All and in Count.
    void Add(const Event& e) {
        All.push_back(e);
        if (After) After(e);
    }
};

inline constexpr std::uint32_t kLoopback = 0x7F000001;

// A controller with channel ChannelID in the given mode, listening on a test
// port on loopback once activated, and the event sink attached.
struct Rig {
    // Attach runs before AddChannel, so the callbacks are in place before the channel or any
    // object on it exists.
    explicit Rig(std::uint8_t mode = TQoBolvaChannel::kModeText, std::uint8_t channelID = 2) {
        events.Attach(controller);
        channel = controller.AddChannel(channelID, mode, 0, u"trackers");
        channel->SetBindAddress(kLoopback);
    }
    TQoBolvaObject* Add(std::uint16_t id, std::int64_t deviceID) { return channel->AddObject(id, deviceID, u"car"); }
    // Activate reports success only when SwitchOnAtTestPort returns nonzero; Port is read from the
    // channel after that.
    bool Activate() { return qorsim::SwitchOnAtTestPort(*channel) != 0; }
    std::uint16_t Port() const { return channel->ListeningPort(); }
    // Pumps until done() holds; the bound only keeps a fault from hanging.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            channel->Pump(20);
        }
        return true;
    }
    // Pumps until a pump has handled something (bytes that came, say).
    bool PumpHandled() {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (channel->Pump(20) <= 0) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
        }
        return true;
    }
    // Pumps until count raw messages more than now have come.
    bool PumpRaw(std::size_t count = 1) {
        // The target is fixed before any pumping, so count means new raw events, not a running
        // total.
        const auto want = events.Count("raw") + count;
        return PumpUntil([&] { return events.Count("raw") >= want; });
    }
    // Hands text straight to the channel's decoder without a socket, so decoding can be tested
    // without a connection.
    void Decode(const std::string& text) { channel->TestDecodeString(nullptr, text); }

    TQoBolvaController controller{nullptr};
    TQoBolvaChannel* channel = nullptr;
    Events events;
};

}  // namespace bolvatest
