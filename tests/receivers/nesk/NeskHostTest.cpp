// A host's handler that switches the channel off, removes the object or
// removes the channel, inside every kind of event a Nesk channel raises,
// against the simulated receiver: the call returns, nothing but offline
// reports comes after it, nothing of a channel that is off stays online and
// its port is free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "receivers/nesk/QoNeskManager.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/receivers/nesk/NeskTestSupport.h"

using namespace rxhost;
using namespace qorsim;

namespace {

constexpr std::uint16_t kAccount = 1234;

// Where the event comes from: the receiver's records, the activity timer's
// expiry (both on the comm thread), or the host removing the object (the
// host's thread, under the channel's lock).
enum class Stage { Traffic, Expiry, HostRemoval };

struct Trigger {
    const char* Line;
    Stage From;
};

struct Host {
    NeskReceiverSim Sim;
    Journal J;
    std::unique_ptr<TQoNeskController> Ctl = std::make_unique<TQoNeskController>();
    TQoNeskChannel* Ch = nullptr;
    TQoNeskObject* Obj = nullptr;
    unsigned Com = linktest::NextCom();
    // Runs inside the triggering event, before the act.
    std::function<void()> BeforeAct;

    explicit Host(Stage stage) {
        BindCom(Com, Sim.SlavePath());
        Attach(J, *Ctl, *Ctl);
        Ctl->OnObjectMsg = [this](TQoObject*, std::uint8_t, std::uint16_t a, std::uint8_t, std::uint8_t, std::uint8_t,
                                  const TQoTarvoEventMsg&) { J.Add("MSG " + std::to_string(a)); };
        Ch = Ctl->AddChannel(1, static_cast<std::uint8_t>(Com), u"");
        // The expiry rows let the receiver fall silent after the records.
        Ch->SetActivityTimerInterval(stage == Stage::Expiry ? 200 : 600000);
        Obj = Ch->AddObject(kAccount, u"");
        TQoObjectLoopMask zone1{};
        zone1[0] = 0x01;
        Obj->AddSubObject(1, u"")->SetLoopMask(zone1);
        Obj->AddSubObject(2, u"")->SetLoopMask(zone1);
        Obj->SetExtMode(true);
        Obj->SetRedirectSubObjectAlarms(true);
    }
    ~Host() {
        Ctl.reset();
        ::unsetenv(("QOR_COM" + std::to_string(Com)).c_str());
    }

    void Arm(const char* trigger, Act act) { J.Arm(trigger, ActOn(act, *Ctl, 1, kAccount, BeforeAct)); }

    // One record; returns once its reply came or the act has run.
    void Send(const std::string& record) {
        Sim.Send(record);
        const auto until = std::chrono::steady_clock::now() + kCeiling;
        while (std::chrono::steady_clock::now() < until && !J.Acted())
            if (!Sim.ReadReply(20).empty()) return;
    }

    void Run(Stage stage, Act act) {
        const std::uint32_t uid = Obj->UID();
        // A zone alarm on zone 1 that both sub-objects hold, then an AC loss
        // (a device flag: the sub-objects' status reports).
        for (const auto& record : {NeskKind9(nesktest::Ev('E', 130, 1, 1)), NeskKind9(nesktest::Ev('E', 301, 1, 1))}) {
            if (J.Acted()) break;
            Send(record);
        }
        if (!J.Acted() && stage == Stage::HostRemoval)
            RunOnHostThread([this] { Ch->RemoveObjectByID(kAccount); });
        ASSERT_TRUE(J.WaitActed()) << J.Text();
        // The record or expiry in hand has ended once the lock is free.
        { std::lock_guard guard(RxTreeLock()); }
        ExpectWhatTheActLeft(act, Ch, *Ctl, kAccount,
                             [this] { return qor::platform::OpenReceiverPort(Com, kNeskBaudRate) != nullptr; });
        Ctl.reset();
        ExpectTheJournalSound(J, act, kAccount, uid);
    }
};

}  // namespace

TEST(NeskHost, AHandlerMaySwitchOffOrRemoveInsideAnyEvent) {
    const Trigger triggers[] = {
        {"BC", Stage::Traffic},          {"OC", Stage::Traffic},          {"ZC 3004D200", Stage::Traffic},
        {"ZC 3004D201", Stage::Traffic}, {"MSG", Stage::Traffic},         {"ZM 3004D201", Stage::Traffic},
        {"ZM 3004D200", Stage::Traffic}, {"ZS 3004D201", Stage::Traffic}, {"RAW", Stage::Traffic},
        {"OT", Stage::Expiry},           {"ZM 3004D200 253", Stage::Expiry}, {"ZM 3004D202 253", Stage::Expiry},
        {"BT", Stage::Expiry},           {"OD", Stage::HostRemoval},      {"ZD 3004D200", Stage::HostRemoval},
        {"ZD 3004D201", Stage::HostRemoval},
    };
    for (const Trigger& trigger : triggers) {
        for (const Act act : {Act::SwitchOff, Act::RemoveObject, Act::RemoveChannel}) {
            SCOPED_TRACE(std::string(trigger.Line) + ": " + ActName(act));
            Host h(trigger.From);
            h.Ch->SetActive(true);
            ASSERT_TRUE(h.Ch->Active());
            h.Arm(trigger.Line, act);
            h.Run(trigger.From, act);
        }
    }
}

// The host removes a connected object whose disconnection handler switches
// the channel off: the object is reported offline once.
TEST(NeskHost, AnObjectRemovedByTheHostIsReportedOfflineOnceWhateverItsHandlerDoes) {
    Host h(Stage::HostRemoval);
    h.Ch->SetActive(true);
    ASSERT_TRUE(h.Ch->Active());
    h.Arm("OD", Act::SwitchOff);
    h.Run(Stage::HostRemoval, Act::SwitchOff);
    int od = 0;
    for (const auto& line : h.J.Lines()) od += line == "OD 1234";
    EXPECT_EQ(od, 1) << h.J.Text();
}

// The host removes a connected object while a record waits for the
// channel's lock; the disconnection handler switches the channel off, which
// joins the comm thread that waits for the lock its caller holds: the wait
// gives way.
TEST(NeskHost, ASwitchOffOnTheHostsThreadDoesNotWaitForTheCommThreadWaitingForItsLock) {
    Host h(Stage::HostRemoval);
    h.Ch->SetActive(true);
    ASSERT_TRUE(h.Ch->Active());
    h.BeforeAct = [&h] {
        h.Sim.Send(NeskKind9(nesktest::Ev('R', 130, 1, 1)));
        EXPECT_TRUE(WaitForAWaiter(*h.Ch));
    };
    h.Arm("OD", Act::SwitchOff);
    h.Run(Stage::HostRemoval, Act::SwitchOff);
}
