// The switch-on rule, one table over every receiver family: a switch-on made
// from a handler of the offline reports of a switch-off, or of a removal,
// does nothing. Each row has two objects of one channel (the IP server)
// online; the host switches the channel off or removes it, and the handler
// of the first offline report that act raises switches the same channel on.
// Once the host's call has returned:
// - the channel is off (a removed one is gone from its controller), and the
//   switch-on had returned with it off;
// - each object was reported offline once for each time it was reported
//   online, and a base station's (hub's) loss was reported once;
// - the channel's port is free (the host's thread made the call, not the
//   channel's own);
// - after a switch-off the host can switch the channel on again as usual.
//
// The serial and UDP families (Tarvo serial and UDP, TarvoFlex, Nesk,
// Sedra) raise their traffic's events on their comm threads and are driven
// through a fleet of one channel; Bolva and IP raise everything on the
// thread that pumps them, here the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "platform/TcpReactor.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimBolvaTracker.h"
#include "tests/sim/receivers/SimIPPanel.h"
#include "tests/stress/RxFleetSupport.h"

using namespace rxfleet;

namespace {

// ---- the drivers -----------------------------------------------------------------

// One channel of a family (IP: the server) as the host sees it, with its
// objects and the simulators that bring them online. Every call is made on
// the test's thread.
class Driver {
public:
    virtual ~Driver() = default;
    virtual std::string Name() const = 0;
    virtual Journal& Events() = 0;
    // The two objects of the channel.
    virtual std::vector<std::uint16_t> Objects() const = 0;

    virtual void SwitchOn() = 0;
    virtual void SwitchOff() = 0;
    // Removes the channel through its controller.
    virtual void Remove() = 0;
    // A switch-on of the channel as it is now, kept for a call made while it
    // is on its way out; answers whether the channel is on once it returned.
    // Made, called and dropped on the test's thread; a threaded family's
    // switch holds the receiver lock until it is dropped (the channel is
    // not freed under it), so it is dropped before the next traffic.
    virtual std::function<bool()> KeptSwitchOn() = 0;
    virtual bool Active() const = 0;
    virtual int ChannelCount() const = 0;
    // Another opener can have the port the channel had when last switched on.
    virtual bool PortFree() const = 0;
    // What is online: the base station (hub) and the objects.
    virtual std::vector<std::string> OnlineIn() const = 0;

    // Traffic until the object is reported online once more.
    virtual bool BringOnline(std::uint16_t object) {
        const auto online = [&] {
            std::size_t n = 0;
            for (const Ev& e : Events().Events()) n += e.Kind == "OC" && e.Key == object;
            return n;
        };
        const std::size_t before = online();
        int n = 0;
        return RepeatUntil([&] {
            Traffic(object, n++);
            return online() > before;
        });
    }

protected:
    // One round of traffic for the object (round n): the threaded families'
    // simulators send and wait for the answer; the pumped ones pump too.
    virtual void Traffic(std::uint16_t object, int n) = 0;
};

// Channel 1 of a fleet of one of the threaded families.
class FleetDriver : public Driver {
public:
    static constexpr std::uint8_t kCh = 1;

    explicit FleetDriver(std::unique_ptr<Fleet> fleet) : F(std::move(fleet)) { F->AddChannel(kCh); }

    std::string Name() const override { return F->Name(); }
    Journal& Events() override { return F->J; }
    std::vector<std::uint16_t> Objects() const override { return F->Accounts(); }
    void SwitchOn() override { F->SetActive(kCh, true); }
    void SwitchOff() override { F->SetActive(kCh, false); }
    void Remove() override { F->RemoveChannel(kCh); }
    std::function<bool()> KeptSwitchOn() override {
        return [on = std::make_shared<KeptSwitch>(F->Switch(kCh))] { return (*on)(true); };
    }
    bool Active() const override { return F->Active(kCh); }
    int ChannelCount() const override { return F->ChannelCount(); }
    bool PortFree() const override { return F->PortFree(kCh); }
    std::vector<std::string> OnlineIn() const override { return F->OnlineIn(kCh); }

protected:
    void Traffic(std::uint16_t object, int n) override { F->Send(kCh, object, n); }

private:
    std::unique_ptr<Fleet> F;
};

// What the pumped families share: the port the channel listens on since its
// last switch-on (a test port, which nothing else takes while it is off), and
// the probe of it.
class PumpedDriver : public Driver {
public:
    Journal& Events() override { return J; }
    bool PortFree() const override {
        qor::platform::TcpReactor probe;
        return probe.Listen(FPort, qor::platform::kLoopbackIPv4);
    }

protected:
    // Declared first: the controller may raise events until it is gone.
    Journal J;
    std::uint16_t FPort = 0;
};

// Bolva channel 2 with objects 5 and 6 (trackers 1001 and 1002).
class BolvaDriver : public PumpedDriver {
public:
    static constexpr std::uint8_t kCh = 2;

    BolvaDriver() {
        Record(*Ctl, J);
        TQoBolvaChannel* ch = Ctl->AddChannel(kCh, TQoBolvaChannel::kModeText, qorsim::TestPort(), u"");
        ch->SetBindAddress(qor::platform::kLoopbackIPv4);
        for (const auto& [id, device] : kDevices) ch->AddObject(id, device, u"");
    }

    std::string Name() const override { return "Bolva"; }
    std::vector<std::uint16_t> Objects() const override { return {5, 6}; }
    void SwitchOn() override {
        TQoBolvaChannel* ch = Find();
        ch->SetActive(true);
        FPort = ch->Active() ? ch->ListeningPort() : 0;
        FTrackers.clear();
    }
    void SwitchOff() override { Find()->SetActive(false); }
    void Remove() override { Ctl->RemoveChannelByID(kCh); }
    std::function<bool()> KeptSwitchOn() override {
        return [ch = Find()] {
            ch->SetActive(true);
            return ch->Active();
        };
    }
    bool Active() const override { return Find() != nullptr && Find()->Active(); }
    int ChannelCount() const override { return Ctl->ChannelCount(); }
    std::vector<std::string> OnlineIn() const override {
        std::vector<std::string> out;
        const TQoBolvaChannel* ch = Find();
        for (std::uint16_t i = 0; ch != nullptr && i < ch->ObjectCount(); ++i) {
            const TQoBolvaObject* o = ch->GetObjectByIndex(i);
            if (o->Connected() || o->Status() != kZelkStatusOffline) out.push_back("object " + std::to_string(o->ID()));
        }
        return out;
    }

protected:
    // A report of the object's tracker every tenth round (the first one
    // connects it to the port of this switch-on); a short pump every round.
    void Traffic(std::uint16_t object, int n) override {
        TQoBolvaChannel* ch = Find();
        if (ch == nullptr || !ch->Active()) return;
        if (n % 10 == 0) {
            auto& tracker = FTrackers[object];
            if (!tracker) {
                tracker = std::make_unique<qorsim::BolvaTracker>(kDevices.at(object));
                (void)tracker->Connect(FPort);
            }
            (void)tracker->Report({});
        }
        ch->Pump(10);
    }

private:
    inline static const std::map<std::uint16_t, std::int64_t> kDevices{{5, 1001}, {6, 1002}};
    TQoBolvaChannel* Find() const { return Ctl->GetChannelByID(kCh); }

    std::unique_ptr<TQoBolvaController> Ctl = std::make_unique<TQoBolvaController>(nullptr);
    std::map<std::uint16_t, std::unique_ptr<qorsim::BolvaTracker>> FTrackers;
};

// The IP server with objects 42 (sub-object 1, ext mode) and 43 and their
// panels. The host cannot remove the server: its rows are switch-offs only.
class IpDriver : public PumpedDriver {
public:
    IpDriver() {
        RegisterQoClasses();
        TQoIPSettings settings;
        settings.Wait = {50, 10};
        settings.WriteBlockPauseMs = 0;
        Ctl = std::make_unique<TQoIPController>(nullptr, settings);
        Ctl->SetPort(qorsim::TestPort());
        Ctl->SetBindAddress(qor::platform::kLoopbackIPv4);
        Record(*Ctl, J);
        auto* o = static_cast<TQoIPObject*>(Ctl->AddObject(42, false, u""));
        o->AddSubObject(1, u"")->SetLoopMask({0x01, 0, 0, 0, 0, 0, 0, 0});
        o->SetExtMode(true);
        Ctl->AddObject(43, false, u"");
    }

    std::string Name() const override { return "IP"; }
    std::vector<std::uint16_t> Objects() const override { return {42, 43}; }
    void SwitchOn() override {
        Ctl->SetActive(true);
        FPort = Ctl->Active() ? Ctl->ListeningPort() : 0;
        FPanels.clear();
    }
    void SwitchOff() override { Ctl->SetActive(false); }
    void Remove() override { ADD_FAILURE() << "the IP server has no removal by the host"; }
    std::function<bool()> KeptSwitchOn() override {
        return [this] {
            Ctl->SetActive(true);
            return Ctl->Active();
        };
    }
    bool Active() const override { return Ctl->Active(); }
    int ChannelCount() const override { return 1; }
    std::vector<std::string> OnlineIn() const override {
        std::vector<std::string> out;
        for (std::uint16_t i = 0; i < Ctl->ObjectCount(); ++i) {
            const TQoIPBasicObject* o = Ctl->GetObjectByIndex(i);
            if (o->Connected() || o->Status() != kZelkStatusOffline) out.push_back("object " + std::to_string(o->ID()));
        }
        return out;
    }
    // Online, and the server's information read of the panel has ended, so
    // the switch-off meets no read under way.
    bool BringOnline(std::uint16_t object) override {
        return Driver::BringOnline(object) && RepeatUntil([&] {
                   Ctl->Pump(5);
                   return Ctl->InfoReadsPending() == 0;
               });
    }

protected:
    // The object's panel connects and names itself (every tenth round while
    // it is not connected); a short pump every round.
    void Traffic(std::uint16_t object, int n) override {
        if (!Ctl->Active()) return;
        auto& panel = FPanels[object];
        if (n % 10 == 0 && (!panel || !panel->Connected())) {
            panel = std::make_unique<qorsim::SimIPPanel>(object,
                                                         std::make_shared<qorsim::PelnaModel>(0x10000001, 0x05));
            (void)(panel->Connect(FPort) && panel->Identify());
        }
        Ctl->Pump(10);
    }

private:
    std::unique_ptr<TQoIPController> Ctl;
    std::map<std::uint16_t, std::unique_ptr<qorsim::SimIPPanel>> FPanels;
};

// ---- the table -------------------------------------------------------------------

struct Kind {
    const char* Name;
    bool Removable;   // the host can remove the channel
    bool HasStation;  // a base station (hub) whose loss is reported
    std::function<std::unique_ptr<Driver>()> Make;
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> out;
        for (const Family& family : ThreadedFamilies())
            out.push_back(
                {family.Name, true, true, [&family] { return std::make_unique<FleetDriver>(family.Make()); }});
        out.push_back({"Bolva", true, false, [] { return std::make_unique<BolvaDriver>(); }});
        out.push_back({"IP", false, false, [] { return std::make_unique<IpDriver>(); }});
        return out;
    }();
    return kinds;
}

// The host's act whose first offline report the switch-on is made in.
enum class Outer { SwitchOff, Removal };

struct Row {
    std::size_t Kind;
    Outer Act;
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (std::size_t k = 0; k < Kinds().size(); ++k) {
        rows.push_back({k, Outer::SwitchOff});
        if (Kinds()[k].Removable) rows.push_back({k, Outer::Removal});
    }
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(Kinds()[info.param.Kind].Name) +
           (info.param.Act == Outer::SwitchOff ? "_SwitchOff" : "_Removal");
}
void PrintTo(const Row& row, std::ostream* out) { *out << RowName({row, 0}); }

class SwitchOnRule : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        D = Kinds()[GetParam().Kind].Make();
        Dog = std::make_unique<Watchdog>("SwitchOnRule " + ::testing::PrintToString(GetParam()), kRowCeiling);
    }
    void TearDown() override {
        // A fleet that could not be made (no test port) failed SetUp: nothing to end.
        if (!Dog) return;
        Dog->Step("destroying the controller");
        D.reset();
        Dog.reset();
    }

    // Both objects online on a channel that is on.
    void BothOnline() {
        ASSERT_TRUE(D->Active()) << D->Name();
        for (const std::uint16_t object : D->Objects())
            ASSERT_TRUE(D->BringOnline(object)) << "object " << object << " never came online\n" << D->Events().Tail();
    }
    void ExpectOffAndFree(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(D->Active());
        EXPECT_TRUE(D->PortFree()) << "the port is held after the call returned";
        for (const auto& what : D->OnlineIn()) ADD_FAILURE() << "the channel is off, " << what << " is online";
        D->Events().ExpectBalanced(D->Name() + ", " + when);
    }

    // The handler's state: it may still be called while the driver goes.
    std::function<bool()> SwitchOnKept;
    std::atomic<bool> Armed{false}, Acted{false}, OnAfter{false};
    std::unique_ptr<Driver> D;
    std::unique_ptr<Watchdog> Dog;
};

TEST_P(SwitchOnRule, ASwitchOnInTheFirstOfflineReportDoesNothing) {
    const bool removal = GetParam().Act == Outer::Removal;
    Journal& J = D->Events();
    // Set before any comm thread runs; it acts once armed.
    J.Hook = [this](const Ev& e) {
        if (Armed && e.Offline() && !Acted.exchange(true)) OnAfter = SwitchOnKept();
    };
    Dog->Step("switching on");
    D->SwitchOn();
    BothOnline();

    SwitchOnKept = D->KeptSwitchOn();
    Armed = true;
    if (removal) {
        Dog->Step("the host removes the channel");
        D->Remove();
    } else {
        Dog->Step("the host switches the channel off");
        D->SwitchOff();
    }
    // Dropped before anything waits for traffic: a threaded family's kept
    // switch holds the receiver lock.
    Armed = false;
    SwitchOnKept = {};
    ASSERT_TRUE(Acted) << "no offline report came\n" << J.Tail();
    EXPECT_FALSE(OnAfter) << "the switch-on in the offline report turned the channel on";
    if (Kinds()[GetParam().Kind].HasStation) {
        std::size_t losses = 0;
        for (const Ev& e : J.Events()) losses += e.Kind == "BD" || e.Kind == "BT";
        EXPECT_EQ(losses, 1u) << "the base station's loss\n" << J.Tail();
    }
    if (removal) {
        EXPECT_EQ(D->ChannelCount(), 0) << "the removed channel is still in its controller";
        EXPECT_TRUE(D->PortFree()) << "the port is held after the removal returned";
        J.ExpectBalanced(D->Name() + ", after the removal");
        return;
    }
    EXPECT_EQ(D->ChannelCount(), 1);
    ExpectOffAndFree("after the switch-off");

    Dog->Step("the host switches the channel on again");
    D->SwitchOn();
    ASSERT_TRUE(D->Active()) << "the channel does not switch on after the switch-off";
    ASSERT_TRUE(D->BringOnline(D->Objects().front()))
        << "object " << D->Objects().front() << " never came online again\n"
        << J.Tail();
    Dog->Step("the host switches the channel off again");
    D->SwitchOff();
    ExpectOffAndFree("after the second switch-off");
}

INSTANTIATE_TEST_SUITE_P(Rx, SwitchOnRule, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
