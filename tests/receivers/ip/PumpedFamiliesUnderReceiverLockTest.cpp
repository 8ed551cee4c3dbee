// The families pumped on the host's thread (IP, Bolva) refuse a call made
// while the caller holds the receiver lock: from a handler of a live Tarvo
// UDP channel, and from a host thread that holds the lock itself. The call
// throws the EQoError that names the family and the lock and changes
// nothing; the Tarvo channel goes on; the same call from the host's thread
// without the lock does its work.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/QoStream.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/bolva/BolvaTestSupport.h"
#include "tests/receivers/ip/IpTestSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimBolvaTracker.h"
#include "tests/sim/receivers/SimTarvoStation.h"

namespace {

// IP object 42 online through its panel; Bolva object 5 online on channel 2
// through its tracker; a Tarvo UDP channel whose station's every power-on
// report runs the test's call inside the handler, on the comm thread.
struct World {
    iptest::Rig Ip;
    qorsim::SimIPPanel Panel{42, iptest::Pelna()};
    TQoIPBasicObject* IpObject = nullptr;
    bolvatest::Rig Bolva;
    qorsim::BolvaTracker Tracker{1001};
    TQoBolvaObject* Car = nullptr;
    TQoMemoryStream Saved;

    qorsim::TarvoUdpStation Station;
    std::uint16_t TarvoPort = qorsim::TestPort();
    std::uint16_t NextPacket = 1;
    std::mutex HandlerLock;
    std::function<void()> InHandler;
    int PowerOns = 0;
    // Declared last: it goes first, its thread joined before the rest goes.
    std::unique_ptr<TQoTarvoController> Tarvo = std::make_unique<TQoTarvoController>();

    World() {
        IpObject = Ip.C.AddObject(42, false, u"");
        Car = Bolva.Add(5, 1001);
        Tarvo->OnBSPowerOn = [this](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
            std::lock_guard guard(HandlerLock);
            if (InHandler) InHandler();
            InHandler = nullptr;
            ++PowerOns;
        };
        Tarvo->AddChannel(1, TarvoPort, 0, u"");
        Station.Target(qor::platform::kLoopbackIPv4, TarvoPort);
    }
    ~World() { Tarvo.reset(); }

    bool Ready() {
        Tarvo->GetChannelByID(1)->SetActive(true);
        return Tarvo->GetChannelByID(1)->Active() && Ip.Activate() && Ip.Online(Panel, 42) && Bolva.Activate() &&
               Tracker.Connect(Bolva.Port()) && Tracker.Report({}) &&
               Bolva.PumpUntil([this] { return Car->Connected(); });
    }

    // One power-on report of the station, with Call run inside its handler;
    // true once the channel has acknowledged it (after the handler returned).
    bool Traffic(std::function<void()> Call = {}) {
        {
            std::lock_guard guard(HandlerLock);
            InHandler = std::move(Call);
        }
        const std::uint16_t id = NextPacket++;
        Station.Send(id, 0, qorsim::TarvoBaseStation(0, 1));
        const bool acknowledged = Station.ReadAck() == std::optional<std::uint16_t>(id);
        // What the handler left is this thread's to read from here on.
        std::lock_guard guard(HandlerLock);
        return acknowledged;
    }
    int PowerOnsSeen() {
        std::lock_guard guard(HandlerLock);
        return PowerOns;
    }
};

struct Row {
    const char* Family;
    const char* Call;
    // Sets up what the call would act on (may be empty).
    std::function<bool(World&)> Prepare;
    // The call; true when it did its work (asked on the host's thread).
    std::function<bool(World&)> Do;
    // What the call changes, as text.
    std::function<std::string(World&)> State;
};

// What a call made under the receiver lock came to.
struct Outcome {
    bool Refused = false;
    bool OtherError = false;
    std::string Text;
    std::string StateAfter;
};

Outcome Attempt(const Row& row, World& w) {
    Outcome o;
    try {
        row.Do(w);
    } catch (const EQoError& e) {
        o.Refused = true;
        o.Text = e.what();
    } catch (...) {
        o.OtherError = true;
    }
    o.StateAfter = row.State(w);
    return o;
}

void ExpectRefused(const Row& row, const Outcome& o, const std::string& before) {
    EXPECT_TRUE(o.Refused) << (o.OtherError ? "another error" : "the call went through");
    EXPECT_NE(o.Text.find(std::string(row.Family) + " controller"), std::string::npos) << o.Text;
    EXPECT_NE(o.Text.find("receiver lock"), std::string::npos) << o.Text;
    EXPECT_EQ(o.StateAfter, before) << "the refused call changed something";
}

std::string Count(const char* what, std::size_t n) { return std::string(what) + " " + std::to_string(n); }

std::string OnOff(bool on) { return on ? "on" : "off"; }

// Pumps until an event more than now has come (a refused pump raises none).
bool PumpIpEvent(World& w) {
    const std::size_t n = w.Ip.Events.Events().size();
    return w.Ip.PumpUntil([&] { return w.Ip.Events.Events().size() > n; });
}

bool PumpBolvaEvent(World& w) {
    const std::size_t n = w.Bolva.events.All.size();
    return w.Bolva.PumpUntil([&] { return w.Bolva.events.All.size() > n; });
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"IP", "Pump", [](World& w) { return w.Panel.SendEvent(0, 130, 1); }, PumpIpEvent,
         [](World& w) { return Count("events", w.Ip.Events.Events().size()); }},
        {"IP",
         "a request on an object",
         {},
         [](World& w) {
             std::uint32_t id = 0;
             std::uint8_t upgrade = 0;
             // One request more than the information read's two: the refused
             // ones sent nothing.
             return w.IpObject->ReadID(id, upgrade) && id == 0x10000001 && w.Panel.Requests().size() == 3;
         },
         [](World& w) { return Count("requests", w.Panel.Requests().size()); }},
        {"IP",
         "SetActive",
         {},
         [](World& w) {
             w.Ip.C.SetActive(false);
             return !w.Ip.C.Active() && !w.IpObject->Connected();
         },
         [](World& w) { return OnOff(w.Ip.C.Active()) + " " + OnOff(w.IpObject->Connected()); }},
        {"IP",
         "AddObject",
         {},
         [](World& w) { return w.Ip.C.AddObject(43, false, u"") != nullptr && w.Ip.C.ObjectCount() == 2; },
         [](World& w) { return Count("objects", w.Ip.C.ObjectCount()); }},
        {"IP",
         "a stream save",
         {},
         [](World& w) {
             w.Saved.Clear();
             w.Ip.C.SaveToStream(w.Saved);
             return w.Saved.Size() > 0;
         },
         [](World& w) { return Count("saved", w.Saved.Size()); }},
        {"Bolva", "Pump",
         [](World& w) {
             qorsim::BolvaFix moved;
             moved.LatMinutes = 46.0;
             return w.Tracker.Report(moved);
         },
         PumpBolvaEvent, [](World& w) { return Count("events", w.Bolva.events.All.size()); }},
        {"Bolva",
         "SetActive",
         {},
         [](World& w) {
             w.Bolva.channel->SetActive(false);
             return !w.Bolva.channel->Active() && !w.Car->Connected();
         },
         [](World& w) { return OnOff(w.Bolva.channel->Active()) + " " + OnOff(w.Car->Connected()); }},
        {"Bolva",
         "AddChannel",
         {},
         [](World& w) {
             return w.Bolva.controller.AddChannel(3, TQoBolvaChannel::kModeText, 0, u"") != nullptr &&
                    w.Bolva.controller.ChannelCount() == 2;
         },
         [](World& w) { return Count("channels", w.Bolva.controller.ChannelCount()); }},
        {"Bolva",
         "UpdateObjectState",
         {},
         [](World& w) {
             w.Bolva.channel->UpdateObjectState();
             return w.Car->ActivityCounter() == 1;
         },
         [](World& w) { return Count("ticks", static_cast<std::size_t>(w.Car->ActivityCounter())); }},
        {"Bolva",
         "a stream save",
         {},
         [](World& w) {
             w.Saved.Clear();
             w.Bolva.controller.SaveToStream(w.Saved);
             return w.Saved.Size() > 0;
         },
         [](World& w) { return Count("saved", w.Saved.Size()); }},
    };
    return rows;
}

}  // namespace

TEST(PumpedFamiliesUnderReceiverLock, EveryCallIsRefusedAtOnceAndChangesNothing) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(std::string(row.Family) + ": " + row.Call);
        World w;
        ASSERT_TRUE(w.Ready());
        if (row.Prepare) {
            ASSERT_TRUE(row.Prepare(w));
        }
        const std::string before = row.State(w);

        {
            SCOPED_TRACE("from a handler of a Tarvo channel");
            Outcome o;
            ASSERT_TRUE(w.Traffic([&] { o = Attempt(row, w); }));
            ExpectRefused(row, o, before);
        }
        {
            SCOPED_TRACE("from a host thread that holds the receiver lock");
            std::lock_guard guard(RxTreeLock());
            ExpectRefused(row, Attempt(row, w), before);
        }
        // The Tarvo channel goes on as before.
        ASSERT_TRUE(w.Traffic());
        EXPECT_EQ(w.PowerOnsSeen(), 2);
        {
            SCOPED_TRACE("from the host's thread without the lock");
            bool worked = false;
            EXPECT_NO_THROW(worked = row.Do(w));
            EXPECT_TRUE(worked);
            EXPECT_NE(row.State(w), before);
        }
    }
}
