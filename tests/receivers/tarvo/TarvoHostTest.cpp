// A host's handler that switches the channel off, removes the object or
// removes the channel, inside every kind of event a Tarvo or TarvoFlex
// channel raises, over a serial line and over UDP, against the base-station
// simulator: the call returns, nothing but offline reports comes after it,
// nothing of a channel that is off stays online and its port is free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/UdpSocket.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimTarvoStation.h"

using namespace rxhost;
using namespace qorsim;

namespace {

constexpr std::uint16_t kAccount = 0x1234;

// Where the event comes from: the station's traffic (the comm thread), the
// host's tick timing out the object or the station, or the host removing
// the object (the host's thread, under the channel's lock).
enum class Stage { Traffic, ObjectTimeout, StationTimeout, HostRemoval };

struct Trigger {
    const char* Line;
    Stage From;
};

// A Tarvo or TarvoFlex controller with one channel (serial or UDP) and one
// object, driven by the simulated station; TController is the family's.
template <class TController>
struct Host {
    Journal J;
    std::unique_ptr<TController> Ctl = std::make_unique<TController>();
    TQoTarvoChannelBase* Ch = nullptr;
    TQoRxObject* Obj = nullptr;
    bool Udp;
    TarvoSerialStation Serial;
    TarvoUdpStation Net;
    unsigned Com = 0;
    std::uint16_t Port = 0;
    std::uint16_t NextID = 1;
    // Runs inside the triggering event, before the act.
    std::function<void()> BeforeAct;

    explicit Host(bool udp) : Udp(udp) {
        Attach(J, *Ctl, *Ctl);
        Ctl->OnBSPowerOn = [this](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
            J.Add("POWER");
        };
        if (Udp) {
            Ch = Ctl->AddChannel(1, std::uint16_t{0}, 0, u"");  // its port: at the switch-on
        } else {
            Com = linktest::NextCom();
            BindCom(Com, Serial.SlavePath());
            Ch = Ctl->AddChannel(1, static_cast<std::uint8_t>(Com), u"");
        }
    }
    ~Host() {
        Ctl.reset();
        if (!Udp) ::unsetenv(("QOR_COM" + std::to_string(Com)).c_str());
    }

    // Switched on (a UDP channel at a test port, which the station targets).
    bool SwitchOn() {
        if (!Udp) {
            Ch->SetActive(true);
            return Ch->Active();
        }
        Port = qorsim::OpenOnTestPort([this](std::uint16_t port) {
            Ch->SetLinkSettings(port, 0);
            Ch->SetActive(true);
            return Ch->Active();
        });
        Net.Target(qor::platform::kLoopbackIPv4, Port);
        return Port != 0;
    }

    void Configure(Stage stage) {
        auto* state = TQoTarvoChannelBase::LinkStateOf(Obj);
        Ch->SetBSActivityTimeout(stage == Stage::StationTimeout ? 1 : kRxNever);
        state->SetActivityTimeout(stage == Stage::ObjectTimeout ? 1 : kRxNever);
    }

    // The act of the row, done inside the triggering event.
    void Arm(const char* trigger, Act act) { J.Arm(trigger, ActOn(act, *Ctl, 1, kAccount, BeforeAct)); }

    // One message; returns once its reply or acknowledgement came or the
    // act has run (a channel switched off answers nothing).
    void Send(const std::string& msg) {
        if (Udp) Net.Send(NextID++, 0, msg);
        else Serial.Send(msg);
        const auto until = std::chrono::steady_clock::now() + kCeiling;
        while (std::chrono::steady_clock::now() < until && !J.Acted()) {
            if (Udp ? Net.ReadAck(20).has_value() : !Serial.ReadReply(20).empty()) return;
        }
    }

    // Another opener can have the port.
    bool PortFree() const {
        if (Udp) {
            qor::platform::UdpSocket again;
            return again.Open(Port, qor::platform::kLoopbackIPv4);
        }
        return qor::platform::OpenReceiverPort(Com, 9600) != nullptr;
    }

    // Runs the stage up to the trigger, then checks what the act left.
    void Run(Stage stage, const std::vector<std::string>& traffic, Act act) {
        const std::uint32_t uid = Obj->UID();
        for (const auto& msg : traffic) {
            if (J.Acted()) break;
            Send(msg);
        }
        if (!J.Acted()) {
            switch (stage) {
                case Stage::Traffic: break;
                case Stage::ObjectTimeout:
                case Stage::StationTimeout:
                    RunOnHostThread([this] {
                        Ch->UpdateObjectState();
                        Ch->UpdateObjectState();
                    });
                    break;
                case Stage::HostRemoval: RunOnHostThread([this] { Ch->RemoveObjectByID(kAccount); }); break;
            }
        }
        ASSERT_TRUE(J.WaitActed()) << J.Text();
        // The message or tick in hand has ended once the lock is free.
        { std::lock_guard guard(RxTreeLock()); }
        ExpectWhatTheActLeft(act, Ch, *Ctl, kAccount, [this] { return PortFree(); });
        // Every thread joined: the journal is complete.
        Ctl.reset();
        ExpectTheJournalSound(J, act, kAccount, uid);
    }
};

// The traffic every row sends: an alarm on loop 1 that both sub-objects
// share (their connection, their messages, the object's redirected report),
// a device flag (the sub-objects' status reports), a GPS position and the
// station's power-on.
std::vector<std::string> Traffic() {
    return {TarvoClass1(kAccount, 1, {0x04, 0, 0, 0x00, 0}), TarvoClass1(kAccount, 2, {0x03, 0, 0x01, 0x11, 0}),
            TarvoGpsCoordinates(kAccount, 3, 100, 0x1234567, 0x2345678, 1, 2), TarvoBaseStation(0, 1)};
}

const std::vector<Trigger> kTarvoTriggers = {
    {"BC", Stage::Traffic},
    {"OC", Stage::Traffic},
    {"ZC 20123400", Stage::Traffic},
    {"ZC 20123401", Stage::Traffic},
    {"MSG", Stage::Traffic},
    {"ZM 20123401", Stage::Traffic},
    {"ZM 20123400", Stage::Traffic},
    {"ZS 20123401", Stage::Traffic},
    {"GPS", Stage::Traffic},
    {"RAW", Stage::Traffic},
    {"POWER", Stage::Traffic},
    {"OT", Stage::ObjectTimeout},
    {"ZM 20123400 253", Stage::ObjectTimeout},
    {"ZM 20123402 253", Stage::ObjectTimeout},
    {"BT", Stage::StationTimeout},
    {"OD", Stage::HostRemoval},
    {"ZD 20123400", Stage::HostRemoval},
    {"ZD 20123401", Stage::HostRemoval},
};

const Act kActs[] = {Act::SwitchOff, Act::RemoveObject, Act::RemoveChannel};

}  // namespace

// Every row: each link kind, each trigger, each act, on a fresh host that
// Prepare gives its object and its family's events.
template <class TController, class TPrepare>
void EveryRow(const std::vector<Trigger>& triggers, TPrepare&& Prepare) {
    for (const bool udp : {false, true}) {
        for (const Trigger& trigger : triggers) {
            for (const Act act : kActs) {
                SCOPED_TRACE(std::string(udp ? "UDP" : "serial") + ", " + trigger.Line + ": " + ActName(act));
                Host<TController> h(udp);
                Prepare(h);
                h.Configure(trigger.From);
                ASSERT_TRUE(h.SwitchOn());
                h.Arm(trigger.Line, act);
                h.Run(trigger.From, Traffic(), act);
            }
        }
    }
}

TEST(TarvoHost, AHandlerMaySwitchOffOrRemoveInsideAnyEvent) {
    EveryRow<TQoTarvoController>(kTarvoTriggers, [](Host<TQoTarvoController>& h) {
        h.Ctl->OnObjectMsg = [&h](TQoObject*, std::uint8_t, std::uint16_t a, std::uint8_t, std::uint8_t, std::uint8_t,
                                  const TQoTarvoEventMsg&) { h.J.Add("MSG " + std::to_string(a)); };
        h.Ctl->OnObjectGPSCoordinates = [&h](TQoObject*, std::uint8_t, std::uint16_t a, std::uint8_t, std::uint8_t,
                                             std::uint8_t, std::uint16_t, double, double, std::uint8_t,
                                             std::uint8_t) { h.J.Add("GPS " + std::to_string(a)); };
        auto* obj = static_cast<TQoTarvoChannel*>(h.Ch)->AddObject(kAccount, u"");
        TQoObjectLoopMask loop1{};
        loop1[0] = 0x01;
        obj->AddSubObject(1, u"")->SetLoopMask(loop1);
        obj->AddSubObject(2, u"")->SetLoopMask(loop1);
        obj->SetExtMode(true);
        obj->SetRedirectSubObjectAlarms(true);
        h.Obj = obj;
    });
}

TEST(TarvoFlexHost, AHandlerMaySwitchOffOrRemoveInsideAnyEvent) {
    const std::vector<Trigger> triggers = {
        {"BC", Stage::Traffic},     {"OC", Stage::Traffic},          {"ZC 50123400", Stage::Traffic},
        {"MSG", Stage::Traffic},    {"CONVERT", Stage::Traffic},     {"ZM 50123400", Stage::Traffic},
        {"RAW", Stage::Traffic},    {"POWER", Stage::Traffic},       {"OT", Stage::ObjectTimeout},
        {"ZM 50123400 253", Stage::ObjectTimeout},                   {"BT", Stage::StationTimeout},
        {"OD", Stage::HostRemoval}, {"ZD 50123400", Stage::HostRemoval},
    };
    EveryRow<TQoTarvoFlexController>(triggers, [](Host<TQoTarvoFlexController>& h) {
        h.Ctl->OnObjectMsg = [&h](TQoObject*, std::uint8_t, std::uint16_t a, std::uint8_t, std::uint8_t, std::uint8_t,
                                  std::uint8_t, std::int32_t,
                                  std::uint16_t) { h.J.Add("MSG " + std::to_string(a)); };
        h.Ctl->OnConvertObjectMsg = [&h](TQoObject*, std::int32_t, std::uint16_t, TZelkEventMsg& m,
                                         std::uint8_t& state) {
            m.Code = 17;  // a loop alarm
            m.Arg1 = 1;
            state = 1;
            h.J.Add("CONVERT");
        };
        h.Obj = static_cast<TQoTarvoFlexChannel*>(h.Ch)->AddObject(kAccount, u"");
    });
}

// The host's tick times the station out while a message waits for the
// channel's lock; the handler switches the channel off, which joins the comm
// thread that waits for the lock its caller holds: the wait gives way.
TEST(TarvoHost, ASwitchOffOnTheHostsThreadDoesNotWaitForTheCommThreadWaitingForItsLock) {
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "serial");
        Host<TQoTarvoController> h(udp);
        h.Obj = static_cast<TQoTarvoChannel*>(h.Ch)->AddObject(kAccount, u"");
        h.Configure(Stage::StationTimeout);
        ASSERT_TRUE(h.SwitchOn());
        h.Send(TarvoClass1(kAccount, 1, {0x03, 0, 0x01, 0x11, 0}));
        h.BeforeAct = [&h] {
            const std::string msg = TarvoClass1(kAccount, 2, {0x03, 0, 0, 0x04, 0});
            if (h.Udp) h.Net.Send(h.NextID++, 0, msg);
            else h.Serial.Send(msg);
            EXPECT_TRUE(WaitForAWaiter(*h.Ch));
        };
        h.Arm("BT", Act::SwitchOff);
        h.Run(Stage::StationTimeout, {}, Act::SwitchOff);
    }
}
