// The Tarvo channel as a host runs it: the parse of each message kind with
// its events and state, the conversion of delivered messages, the host's
// tick, and the serial and UDP links end to end against the base-station
// simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxTestSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimTarvoStation.h"

using namespace rxtest;
using namespace qorsim;

namespace {

// Records the Tarvo-only events beside the shared ones.
struct TarvoRig {
    FixedClock Clock;
    RecordingSink Sink;  // outlives the controller, whose closing still reports
    TQoTarvoController Ctl;
    TQoTarvoChannel* Ch = nullptr;
    TQoTarvoObject* Obj = nullptr;

    // Attaches the sink to both event-source bases and installs four callbacks that write
    // Tarvo-only events into the same sink. Shared and Tarvo lines therefore land in one list, in
    // the order the controller raised them. withObject false leaves Obj null and the channel with
    // no object.
    explicit TarvoRig(bool withObject = true) {
        // The static_casts pick which of the controller's two event-source bases each Attach
        // overload hooks.
        Sink.Attach(static_cast<TZelkEventSource&>(Ctl));
        Sink.Attach(static_cast<TRxLinkEventSource&>(Ctl));
        // Prints "RAW <channel> <account> <level> <sender>" and ignores the message text. For
        // example, object 0x1234 on channel 1 gives "RAW 1 4660 3 ch1".
        Ctl.OnRawMsg = [this](TQoObject* s, std::uint8_t ch, std::uint16_t acc, std::uint8_t lvl, const std::string&) {
            Sink.Add("RAW " + std::to_string(ch) + " " + std::to_string(acc) + " " + std::to_string(lvl) + " " +
                     SenderName(s));
        };
        // Prints account, mode, code and both arguments in decimal. Fields {0x03, 0, 0x01, 0x11,
        // 0} come out as "MSG 4660 m1 c3 a1 b17", with arg2 0x11 printed as 17.
        Ctl.OnObjectMsg = [this](TQoObject*, std::uint8_t, std::uint16_t acc, std::uint8_t, std::uint8_t, std::uint8_t,
                                 const TQoTarvoEventMsg& m) {
            Sink.Add("MSG " + std::to_string(acc) + " m" + std::to_string(m.Mode) + " c" + std::to_string(m.Code) +
                     " a" + std::to_string(m.Arg1) + " b" + std::to_string(m.Arg2));
        };
        // Keeps only the receiver and line numbers. A base-station power-on gives "POWER 1 2".
        Ctl.OnBSPowerOn = [this](TQoObject*, std::uint8_t, std::uint8_t rx, std::uint8_t line, std::uint8_t) {
            Sink.Add("POWER " + std::to_string(rx) + " " + std::to_string(line));
        };
        // Keeps only the account and the latitude, printed to five decimals so rows can compare
        // plain text. The GPS row expects "GPS 4660 50.00000".
        Ctl.OnObjectGPSCoordinates = [this](TQoObject*, std::uint8_t, std::uint16_t acc, std::uint8_t, std::uint8_t,
                                            std::uint8_t, std::uint16_t, double lat, double, std::uint8_t,
                                            std::uint8_t) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "GPS %u %.5f", acc, lat);
            Sink.Add(buf);
        };
        // The std::uint16_t port argument selects the network overload, which is what Net() relies
        // on; the serial overload takes a std::uint8_t COM number, as later tests use.
        Ch = Ctl.AddChannel(1, std::uint16_t{0}, 0, u"");
        // Account 0x1234 appears as 4660 in the event lines.
        if (withObject) Obj = Ch->AddObject(0x1234, u"");
    }

    // An unchecked downcast, valid only because the constructor added the channel through the port
    // overload.
    TQoTarvoNetChannel& Net() { return *static_cast<TQoTarvoNetChannel*>(Ch); }

    // The channel is switched on at the first message, on a port of the
    // system's choice: a channel that is off takes no message.
    bool Parse(const std::string& msg, bool* noReply = nullptr) {
        // Tests that need an off channel call TRxTestAccess::ParseMessage directly, because this
        // helper would switch the channel back on.
        if (!Ch->Active()) Ch->SetActive(true);
        bool nr = false;
        // ParseMessage returns whether the message was taken and sets nr when it wants no answer.
        // In the table, only the keep-alive sets it.
        const bool ok = TRxTestAccess::ParseMessage(*Ch, msg, nr);
        if (noReply) *noReply = nr;
        return ok;
    }
};

// Polls every 5 ms for ms / 5 rounds; the default 5000 ms gives 1000 rounds. A limit under 5 ms
// gives no rounds, only the final check.
template <class F>
bool WaitUntil(F&& done, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition reached during the final sleep.
    return done();
}

// QOR_COM<n> set for the test's life.
struct ScopedCom {
    unsigned N;
    ScopedCom(unsigned n, const std::string& path) : N(n) { BindCom(n, path); }
    // Rebuilds the same variable name from N, so the binding is removed when the test returns,
    // including after a failed assertion.
    ~ScopedCom() { ::unsetenv(("QOR_COM" + std::to_string(N)).c_str()); }
};

}  // namespace

// ---- the parse ---------------------------------------------------------------

TEST(TarvoParse, MessagesByKind) {
    // Each row runs on a fresh rig, so rows share no channel or object state.
    struct Row {
        const char* Name;
        std::vector<std::string> Before;  // parsed first, their events dropped
        std::string Msg;
        bool Ok, NoReply;
        std::vector<std::string> Events;
    };
    const TarvoFields a{0x03, 0, 0x01, 0x11, 0};  // mode 1, G = 0x311 (771)
    const TarvoFields b{0x03, 0, 0x02, 0x12, 0};  // G = 0x312 (786)
    // Swaps the last character between '0' and '1'. Any other character becomes '0', so the result
    // always differs from the valid message.
    std::string badSum = TarvoBaseStation(0, 1);
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    // The numbered rows show the repeat rules. The same number twice delivers nothing new. A gap
    // (5 then 7) first delivers the earlier fields the message carries, then the new ones. 255
    // followed by 1 counts as no gap and delivers only the new fields. Number 0 is never compared,
    // so it is delivered again.
    const Row rows[] = {
        {"wrong checksum", {}, badSum, false, false, {}},
        {"header not first", {}, "X" + TarvoBaseStation(0, 1), false, false, {}},
        {"keep-alive", {}, TarvoBaseStation(0, 0), true, true, {"BC 1 ch1"}},
        {"power-on", {}, TarvoBaseStation(0, 1), true, false, {"BC 1 ch1", "POWER 1 2", "RAW 1 0 0 ch1"}},
        {"second message only refreshes",
         {TarvoBaseStation(0, 0)},
         TarvoBaseStation(0, 1),
         true,
         false,
         {"POWER 1 2", "RAW 1 0 0 ch1"}},
        {"first object message connects",
         {},
         TarvoClass1(0x1234, 5, a),
         true,
         false,
         {"BC 1 ch1", "OC 1 4660 ch1", "ZC 20123400 3 0 ch1", "MSG 4660 m1 c3 a1 b17", "ZM 20123400 26 3 0 ch1",
          "RAW 1 4660 3 ch1"}},
        {"lost packet delivers the previous first",
         {TarvoClass1(0x1234, 5, a)},
         TarvoClass1(0x1234, 7, b, a),
         true,
         false,
         {"MSG 4660 m1 c3 a1 b17", "ZM 20123400 26 3 0 ch1", "MSG 4660 m1 c3 a2 b18", "ZM 20123400 28 4 0 ch1",
          "RAW 1 4660 3 ch1"}},
        {"255 then 1",
         {TarvoClass1(0x1234, 255, a)},
         TarvoClass1(0x1234, 1, b, a),
         true,
         false,
         {"MSG 4660 m1 c3 a2 b18", "ZM 20123400 28 4 0 ch1", "RAW 1 4660 3 ch1"}},
        {"repeat", {TarvoClass1(0x1234, 5, a)}, TarvoClass1(0x1234, 5, a), true, false, {"RAW 1 4660 3 ch1"}},
        {"unnumbered is never a repeat",
         {TarvoClass1(0x1234, 0, a)},
         TarvoClass1(0x1234, 0, a),
         true,
         false,
         {"MSG 4660 m1 c3 a1 b17", "ZM 20123400 26 3 0 ch1", "RAW 1 4660 3 ch1"}},
        {"class 2 repeat of the last message",
         {TarvoClass2(0x1234, {1, 2, 3})},
         TarvoClass2(0x1234, {1, 2, 3}),
         true,
         false,
         {"RAW 1 4660 3 ch1"}},
        {"class 2 after a missed message",
         {TarvoClass2(0x1234, {1, 2, 3})},
         TarvoClass2(0x1234, {2, 2, 3}, {1, 2, 4}),
         true,
         false,
         {"MSG 4660 m2 c1 a4 b0", "ZM 20123400 7 3 0 ch1", "MSG 4660 m2 c2 a3 b0", "ZM 20123400 6 2 1 ch1",
          "RAW 1 4660 3 ch1"}},
        {"unknown account", {}, TarvoClass1(0x4321, 5, a), true, false, {"BC 1 ch1", "RAW 1 17185 3 ch1"}},
        {"PIMA for another station", {}, TarvoPima(0x234, 1, 7), true, false, {"BC 1 ch1", "RAW 1 564 3 ch1"}},
        {"GPS coordinates",
         {},
         TarvoGpsCoordinates(0x1234, 3, 0, 0x4C4B40, 0, 0, 0),
         true,
         false,
         {"BC 1 ch1", "OC 1 4660 ch1", "ZC 20123400 3 0 ch1", "GPS 4660 50.00000", "RAW 1 4660 3 ch1"}},
        {"GPS repeat",
         {TarvoGpsCoordinates(0x1234, 3, 0, 1, 0, 0, 0)},
         TarvoGpsCoordinates(0x1234, 3, 0, 1, 0, 0, 0),
         true,
         false,
         {"RAW 1 4660 3 ch1"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TarvoRig rig;
        for (const auto& m : r.Before) EXPECT_TRUE(rig.Parse(m));
        // Take empties the sink, so the events of the Before messages are not compared.
        rig.Sink.Take();
        bool noReply = false;
        // Parsed through the helper, so the channel is on for every row.
        EXPECT_EQ(rig.Parse(r.Msg, &noReply), r.Ok);
        EXPECT_EQ(noReply, r.NoReply);
        EXPECT_EQ(rig.Sink.Take(), r.Events);
    }
}

TEST(TarvoParse, FailedMessagesChangeNoObjectAndAChannelWithoutControllerFails) {
    TarvoRig rig;
    std::string msg = TarvoClass1(0x1234, 5, {0x03, 0, 0x01, 0x11, 0});
    // Flipping the lowest bit of the last byte breaks the checksum.
    msg.back() ^= 1;
    EXPECT_FALSE(rig.Parse(msg));
    // A failed message leaves no base station or object connected and raises no event.
    EXPECT_FALSE(rig.Ch->BSConnected());
    EXPECT_FALSE(rig.Obj->Connected());
    EXPECT_TRUE(rig.Sink.Take().empty());

    // A channel built with a null controller rejects even a valid base-station message.
    TQoTarvoSerialChannel orphan(nullptr, 1, 1, u"");
    bool noReply = false;
    EXPECT_FALSE(TRxTestAccess::ParseMessage(orphan, TarvoBaseStation(0, 1), noReply));

    // A channel that is off (never on, or switched off) brings nothing online.
    TarvoRig off;
    // Called directly rather than through Parse, so the channel stays off.
    EXPECT_FALSE(TRxTestAccess::ParseMessage(*off.Ch, TarvoClass1(0x1234, 1, {0x03, 0, 0, 0x01, 0}), noReply));
    EXPECT_FALSE(off.Ch->BSConnected());
    EXPECT_FALSE(off.Obj->Connected());
    EXPECT_TRUE(off.Sink.Take().empty());
    // Switched on and heard once, then switched off. The deactivation events are dropped so that
    // only the later parse's events are checked.
    ASSERT_TRUE(off.Parse(TarvoBaseStation(0, 1)));
    off.Ch->SetActive(false);
    off.Sink.Take();
    EXPECT_FALSE(TRxTestAccess::ParseMessage(*off.Ch, TarvoClass1(0x1234, 2, {0x03, 0, 0, 0x01, 0}), noReply));
    EXPECT_FALSE(off.Obj->Connected());
    // The object keeps the offline status after the refused message.
    EXPECT_EQ(off.Obj->Status(), kZelkStatusOffline);
    EXPECT_TRUE(off.Sink.Take().empty());

    // A throwing callback fails the message.
    rig.Ctl.OnBSPowerOn = [](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
        throw std::runtime_error("host");
    };
    EXPECT_FALSE(rig.Parse(TarvoBaseStation(0, 1)));
}

// ---- the conversion ------------------------------------------------------------

TEST(TarvoStates, ArmingAndLoopEvents) {
    TarvoRig rig;
    TQoTarvoObject* o = rig.Obj;
    // Without OnZelkObjectMsg the state does not follow the messages.
    auto zelk = rig.Ctl.OnZelkObjectMsg;
    rig.Ctl.OnZelkObjectMsg = nullptr;
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 1, {0x07, 0, 0x01, 0x01, 0})));  // G 1793
    EXPECT_EQ(o->Status(), 3);
    rig.Ctl.OnZelkObjectMsg = zelk;
    rig.Sink.Take();

    // G 1793: user 1 arms partition 1.
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 2, {0x07, 0, 0x01, 0x01, 0})));
    EXPECT_EQ(o->Status(), 2);
    EXPECT_TRUE(o->IsOnGuard());
    EXPECT_EQ(o->ZelkStatusExt().ZoneOnGuardMask[0], 0x01);
    // Unary plus prints the 8-bit fields as numbers in failure output instead of as characters.
    EXPECT_EQ(+rig.Sink.LastMsg.Code, 6);
    EXPECT_EQ(+rig.Sink.LastMsg.Arg1, 1);
    EXPECT_EQ(+rig.Sink.LastMsg.Arg2, 1);
    // PrevStatus already holds the new status after the message.
    EXPECT_EQ(o->PrevStatus().Status, 2);
    // G 1792: code 6 without arguments, no mask change.
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 3, {0x07, 0, 0, 0x00, 0})));
    EXPECT_EQ(+rig.Sink.LastMsg.Code, 6);
    EXPECT_EQ(+rig.Sink.LastMsg.Arg1, 0);
    EXPECT_EQ(o->ZelkStatusExt().ZoneOnGuardMask[0], 0x01);

    // G 1024 in ext mode: both sub-objects holding loop 1 go to alarm, in
    // list order, then the object with its computed status.
    TQoTarvoSubObject* s1 = o->AddSubObject(1, u"");
    TQoTarvoSubObject* s2 = o->AddSubObject(2, u"");
    // Loop mask 0x01 holds loop 1 and 0x03 holds loops 1 and 2, so a loop-1 alarm reaches both
    // sub-objects.
    s1->SetLoopMask({0x01, 0, 0, 0, 0, 0, 0, 0});
    s2->SetLoopMask({0x03, 0, 0, 0, 0, 0, 0, 0});
    o->SetRedirectSubObjectAlarms(true);
    rig.Ch->SetID(1);
    // Private fields are set directly, so the object starts off guard and connected without a
    // message.
    TRxTestAccess::FIsOnGuard(*rig.Obj) = false;
    TRxTestAccess::FConnected(*o) = true;
    // ExtMode needs an owner chain only; the channel's activity gates events.
    o->SetExtMode(true);
    rig.Sink.Take();
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 4, {0x04, 0, 0, 0x00, 0})));
    // Each sub-object's message comes before the object's own message, in the order the
    // sub-objects were added.
    EXPECT_EQ(rig.Sink.Take(),
              (std::vector<std::string>{"MSG 4660 m1 c4 a0 b0", "ZM 20123401 23 5 0 ch1", "ZM 20123402 23 5 0 ch1",
                                        "ZM 20123400 23 5 0 ch1", "RAW 1 4660 3 ch1"}));
    EXPECT_EQ(s1->Status(), 5);
    // Only bit 0 is set, for loop 1.
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask[0], 0x01);
}

TEST(TarvoStates, DeviceFlagAndModesFourAndSeven) {
    TarvoRig rig;
    TQoTarvoObject* o = rig.Obj;
    // DevStatus 0x02 is bit 1, for flag 1.
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 1, {0x03, 0, 0, 0x03, 0})));  // G 771: flag 1 set
    EXPECT_EQ(o->Status(), 4);
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).DevStatus, 0x02);
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 2, {0x03, 0, 0, 0x04, 0})));  // G 772: cleared
    EXPECT_EQ(o->Status(), 3);
    EXPECT_EQ(o->PrevStatus().Status, 3);
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).DevStatus, 0);
    TQoTarvoObject* seven = rig.Ch->AddObject(0x34, u"");  // class 7 carries two account digits
    ASSERT_TRUE(rig.Parse(TarvoClass7(0x34, 3, 21)));      // mode 7, G 21: alarm bit 0 cleared, status 5
    EXPECT_EQ(seven->Status(), 5);
    rig.Sink.Take();
    // Class 15 is checked by its converted code and rank only.
    ASSERT_TRUE(rig.Parse(TarvoClass15(0x1234, 4, {5, 1, 2, 3, 4})));
    EXPECT_EQ(+rig.Sink.LastMsg.Code, 105);
    EXPECT_EQ(+rig.Sink.LastMsg.Rank, 1);
    EXPECT_EQ(o->Status(), 2);
}

// ---- the host's tick -------------------------------------------------------------

TEST(TarvoStates, TicksTimeOutTheBaseStationAndObjects) {
    TarvoRig rig;
    // The network link is switched on first, so the ticks run on a channel that is already on.
    ASSERT_NE(qorsim::SwitchOnAtTestPort(rig.Net()), 0);
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 1, {0x03, 0, 0, 0x03, 0})));
    // Set after the parse, so both counts start from the same message. A time-out of n ticks is
    // reported on tick n + 1: object at 2 on tick three, base station at 5 on tick six.
    rig.Obj->SetActivityTimeout(2);
    rig.Ch->SetBSActivityTimeout(5);
    rig.Sink.Take();
    rig.Ch->UpdateObjectState();
    rig.Ch->UpdateObjectState();
    EXPECT_TRUE(rig.Obj->Connected());
    EXPECT_TRUE(rig.Sink.Take().empty());
    rig.Ch->UpdateObjectState();  // third tick: the object's time-out
    EXPECT_FALSE(rig.Obj->Connected());
    // The object's packet number is back to -1 after the time-out.
    EXPECT_EQ(rig.Obj->PacketNum(), -1);
    EXPECT_EQ(rig.Sink.Take(), (std::vector<std::string>{"OT 1 4660 ch1", "ZM 20123400 253 1 0 ch1"}));
    rig.Ch->UpdateObjectState();
    rig.Ch->UpdateObjectState();
    rig.Ch->UpdateObjectState();  // sixth tick: the base station is lost
    EXPECT_FALSE(rig.Ch->BSConnected());
    EXPECT_EQ(rig.Sink.Take(), (std::vector<std::string>{"BT 1 ch1"}));
    // Once the base station is lost, further ticks raise nothing, so each time-out is reported
    // once.
    rig.Ch->UpdateObjectState();
    EXPECT_TRUE(rig.Sink.Take().empty());

    // With 0xFFFF neither is ever timed out.
    ASSERT_TRUE(rig.Parse(TarvoClass1(0x1234, 2, {0x03, 0, 0, 0x03, 0})));
    rig.Ch->SetBSActivityTimeout(0xFFFF);
    rig.Obj->SetActivityTimeout(0xFFFF);
    rig.Sink.Take();
    // One hundred ticks, well past any ordinary limit, still raise no time-out.
    for (int i = 0; i < 100; ++i) rig.Ch->UpdateObjectState();
    EXPECT_TRUE(rig.Obj->Connected());
    EXPECT_TRUE(rig.Sink.Take().empty());

    // Deactivation: each connected object, then the base station.
    rig.Ch->SetActive(false);
    EXPECT_EQ(rig.Sink.Take(), (std::vector<std::string>{"OD 1 4660 ch1", "ZD 20123400 ch1", "BD 1 ch1"}));
    EXPECT_FALSE(rig.Ch->Active());
}

// ---- the links end to end ----------------------------------------------------------

TEST(TarvoLinks, UdpAcknowledgesParsedDatagramsOnce) {
    TarvoRig rig;
    TarvoUdpStation station;
    ASSERT_TRUE(station.Ok());
    TQoTarvoNetChannel* net = &rig.Net();
    // Datagrams whose monitor byte is not 9 are not acknowledged.
    net->SetMonitorID(9);
    const std::uint16_t port = qorsim::SwitchOnAtTestPort(*net);
    ASSERT_NE(port, 0);
    station.Target(qor::platform::kLoopbackIPv4, port);

    station.Send(7, 9, TarvoBaseStation(0, 1));
    // The acknowledgement carries the packet ID the station sent.
    EXPECT_EQ(station.ReadAck(), std::optional<std::uint16_t>(7));
    EXPECT_EQ(net->LastPacketID(), 7);
    // A retransmission: the same acknowledgement, no second parse.
    station.Retransmit();
    EXPECT_EQ(station.ReadAck(), std::optional<std::uint16_t>(7));
    // A foreign monitor byte and a bad checksum: no acknowledgement.
    station.Send(8, 3, TarvoBaseStation(0, 1));
    std::string bad = TarvoBaseStation(0, 1);
    bad.back() ^= 1;
    station.Send(9, 9, bad);
    // One 300 ms wait covers both refused datagrams.
    EXPECT_EQ(station.ReadAck(300), std::nullopt);
    // A keep-alive refreshes, unacknowledged.
    station.SendRaw({0, 0});
    station.Send(10, 9, TarvoClass1(0x1234, 1, {0x03, 0, 0, 0x03, 0}));
    EXPECT_EQ(station.ReadAck(), std::optional<std::uint16_t>(10));
    ASSERT_TRUE(WaitUntil([&] { return rig.Obj->Connected(); }));
    const auto lines = rig.Sink.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POWER 1 2"), 1);
    // What the link reports of itself: bound on every address at the port,
    // its thread on, six datagrams taken and three acknowledged (the last
    // acknowledgement is counted once its send has returned).
    ASSERT_TRUE(WaitUntil([&] { return net->LinkReport().Answered == 3; })) << net->LinkReport().Answered;
    const auto on = net->LinkReport();
    EXPECT_TRUE(on.Open);
    EXPECT_TRUE(on.ThreadRunning);
    // Address 0 means the socket is bound on every local address.
    EXPECT_EQ(on.LocalAddress, 0u);
    EXPECT_EQ(on.LocalPort, port);
    EXPECT_EQ(on.OpenError, 0);
    EXPECT_EQ(on.Received, 6u);
    // Switching off closes the socket and stops the thread before SetActive returns, so the report
    // is read at once.
    rig.Ch->SetActive(false);
    EXPECT_FALSE(rig.Ch->Active());
    const auto off = net->LinkReport();
    EXPECT_FALSE(off.Open);
    EXPECT_FALSE(off.ThreadRunning);
    EXPECT_EQ(off.LocalPort, 0);
}

TEST(TarvoLinks, UdpTakesOnlyTheStationAddressWhenSet) {
    TarvoRig rig;
    // The stranger uses a different address from the one set as the station address below.
    TarvoUdpStation stranger(0x7F000005);
    TarvoUdpStation station(0x7F000006);
    rig.Net().SetStationAddress(0x7F000006);
    const std::uint16_t port = qorsim::SwitchOnAtTestPort(rig.Net());
    ASSERT_NE(port, 0);
    stranger.Target(qor::platform::kLoopbackIPv4, port);
    station.Target(qor::platform::kLoopbackIPv4, port);
    stranger.Send(1, 0, TarvoBaseStation(0, 1));
    // The stranger is refused without an acknowledgement, even though the message is valid.
    EXPECT_EQ(stranger.ReadAck(300), std::nullopt);
    station.Send(2, 0, TarvoBaseStation(0, 1));
    EXPECT_EQ(station.ReadAck(), std::optional<std::uint16_t>(2));
}

TEST(TarvoLinks, PortsThatCannotOpenLeaveTheChannelInactive) {
    TQoTarvoController ctl;
    qor::platform::UdpSocket holder;
    // The holder keeps the port busy, so the channel cannot bind it.
    ASSERT_TRUE(holder.Open(0));
    // The port overload makes this a network channel.
    TQoTarvoChannel* net = ctl.AddChannel(1, holder.LocalPort(), 0, u"");
    net->SetActive(true);
    EXPECT_FALSE(net->Active());
    // The report names why, and has no socket, thread or port.
    const auto failed = net->LinkReport();
    EXPECT_EQ(failed.OpenError, EADDRINUSE);
    EXPECT_FALSE(failed.Open);
    EXPECT_FALSE(failed.ThreadRunning);
    EXPECT_EQ(failed.LocalPort, 0);
    const unsigned com = linktest::NextCom();
    ScopedCom bound(com, "/dev/no-such-tarvo-port");
    // The std::uint8_t cast selects the serial overload, and the COM number resolves to the path
    // bound above.
    TQoTarvoChannel* serial = ctl.AddChannel(2, static_cast<std::uint8_t>(com), u"");
    serial->SetActive(true);
    EXPECT_FALSE(serial->Active());
    EXPECT_NE(serial->LinkReport().OpenError, 0);
    // A switch-on that opens forgets the error.
    ASSERT_NE(qorsim::SwitchOnAtTestPort(*static_cast<TQoTarvoNetChannel*>(net)), 0);
    EXPECT_EQ(net->LinkReport().OpenError, 0);
}

TEST(TarvoLinks, SerialRepliesLineByLine) {
    TarvoRig rig;
    TarvoSerialStation station;
    ASSERT_TRUE(station.Ok());
    const unsigned com = linktest::NextCom();
    ScopedCom bound(com, station.SlavePath());
    TQoTarvoChannel* ch = rig.Ctl.AddChannel(2, static_cast<std::uint8_t>(com), u"serial");
    ch->AddObject(0x1234, u"");
    ch->SetActive(true);
    ASSERT_TRUE(ch->Active());

    station.Send(TarvoBaseStation(0, 1));
    EXPECT_EQ(station.ReadReply(), "OK\r\n");
    // Byte-by-byte and split writes each still produce one reply, because the link assembles whole
    // lines before parsing.
    station.Send(TarvoClass1(0x1234, 1, {0x03, 0, 0, 0x03, 0}), TarvoSerialStation::Write::ByteByByte);
    EXPECT_EQ(station.ReadReply(), "OK\r\n");
    station.Send(TarvoClass1(0x1234, 2, {0x03, 0, 0, 0x04, 0}), TarvoSerialStation::Write::Split);
    EXPECT_EQ(station.ReadReply(), "OK\r\n");
    std::string bad = TarvoBaseStation(0, 1);
    bad.back() ^= 1;
    station.Send(bad);
    EXPECT_EQ(station.ReadReply(), "ERROR\r\n");
    station.Send(TarvoBaseStation(0, 0));  // keep-alive: no reply
    // An overlong line is refused with ERROR, and the link keeps reading.
    station.SendRaw(std::string(5000, 'A') + "\r\n");
    EXPECT_EQ(station.ReadReply(), "ERROR\r\n");
    station.Send(TarvoBaseStation(0, 1), TarvoSerialStation::Write::StrayLF);
    EXPECT_EQ(station.ReadReply(), "ERROR\r\n");  // the LF belongs to the line
    // After the refusals, a valid line is still answered with OK.
    station.Send(TarvoBaseStation(0, 1));
    EXPECT_EQ(station.ReadReply(), "OK\r\n");
    // The object was connected by the serial messages.
    EXPECT_TRUE(ch->GetObjectByID(0x1234)->Connected());
    ch->SetActive(false);
    EXPECT_FALSE(ch->Active());
}

TEST(TarvoLinks, AHandlerMayCloseItsOwnChannelAndFloodingStopsCleanly) {
    TarvoRig rig;
    TarvoUdpStation station;
    std::atomic<bool> closed{false};
    // The handler switches off its own channel from inside the callback.
    rig.Ctl.OnBSPowerOn = [&](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
        static_cast<TQoTarvoChannel*>(s)->SetActive(false);
        closed = true;
    };
    const std::uint16_t port = qorsim::SwitchOnAtTestPort(rig.Net());
    ASSERT_NE(port, 0);
    station.Target(qor::platform::kLoopbackIPv4, port);
    station.Send(1, 0, TarvoBaseStation(0, 1));
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_FALSE(rig.Ch->Active());
    std::atomic<int> heard{0};
    rig.Ctl.OnBSPowerOn = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) { ++heard; };
    // Swapped before switching on, so flood messages are counted and nothing closes the channel
    // again.
    rig.Ch->SetActive(true);  // joins the old thread first
    ASSERT_TRUE(rig.Ch->Active());

    // Deactivate and free the channel while the station floods it: the
    // channel has taken a good part of the flood and more is on its way.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // id | 1 keeps every packet ID odd, so no ID is zero even after the counter wraps.
        for (std::uint16_t id = 2; !stop; ++id)
            station.Send(static_cast<std::uint16_t>(id | 1), 0, TarvoBaseStation(0, 1));
    });
    // Waits up to 30 s for 50 power-on events before tearing down.
    const bool flooded = WaitUntil([&] { return heard.load() >= 50; }, 30000);
    // The channel is removed while datagrams are still arriving. The flood stops only afterwards,
    // so teardown runs under load.
    rig.Ctl.RemoveChannel(rig.Ch);
    stop = true;
    flood.join();
    // Checked only after the join, so the flooding thread is always joined even when the wait
    // failed.
    EXPECT_TRUE(flooded) << "the channel heard " << heard.load() << " messages of the flood";
    EXPECT_EQ(rig.Ctl.ChannelCount(), 0);
}

// ---- TarvoFlex through the host's conversion -------------------------------------

TEST(TarvoFlexStates, TheHostConvertsAndTheChannelApplies) {
    FixedClock clock;
    RecordingSink sink;
    TQoTarvoFlexController ctl;
    sink.Attach(static_cast<TZelkEventSource&>(ctl));
    std::vector<std::string> seen;
    ctl.OnObjectMsg = [&](TQoObject*, std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                          std::uint8_t mode, std::int32_t tpl, std::uint16_t code) {
        // Prints mode, template and code. For example, template 7 and code 0x2345 give "m1 t7
        // 00002345".
        seen.push_back("m" + std::to_string(mode) + " t" + std::to_string(tpl) + " " + Hex32(code));
    };
    struct Answer {
        std::uint16_t Code = 0, Arg1 = 0, Arg2 = 0;
        std::uint8_t State = 0;
    } answer;
    // The converter fills the message and state from answer, so each step below sets answer before
    // parsing.
    ctl.OnConvertObjectMsg = [&](TQoObject*, std::int32_t, std::uint16_t, TZelkEventMsg& m, std::uint8_t& state) {
        m.Code = answer.Code;
        m.Arg1 = answer.Arg1;
        m.Arg2 = answer.Arg2;
        state = answer.State;
    };
    TQoTarvoFlexChannel* ch = ctl.AddChannel(1, std::uint16_t{0}, 0, u"");
    ch->SetActive(true);
    TQoTarvoFlexObject* o = ch->AddObject(0x1234, u"");
    o->SetTemplate(7);
    bool noReply = false;

    // Code 0x123, Arg2 0x0045 reaches the host as 0x2345; code 0 reports nothing.
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoClass1(0x1234, 1, {0x123, 0, 0, 0x0045, 0}), noReply));
    EXPECT_EQ(seen, (std::vector<std::string>{"m1 t7 00002345"}));
    // With answer still all zero, the object's status is 3 after this first message.
    EXPECT_EQ(o->Status(), 3);
    sink.Take();

    answer = {6, 0, 2, 3};  // arm, partition 2
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoClass1(0x1234, 2, {0x07, 0, 0, 0x02, 0}), noReply));
    EXPECT_EQ(o->Status(), 2);
    EXPECT_TRUE(o->IsOnGuard());
    // Partition p sets bit p - 1, so partition 2 gives 0x02.
    EXPECT_EQ(o->ZelkStatusExt().ZoneOnGuardMask[0], 0x02);
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{"ZM 50123400 6 2 1 ch1"}));

    answer = {7, 0, 0, 7};  // partition 0: bit -1 changes nothing; state 7 goes by guard
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoClass1(0x1234, 3, {0x07, 0, 0, 0x03, 0}), noReply));
    EXPECT_EQ(o->ZelkStatusExt().ZoneOnGuardMask[0], 0x02);
    EXPECT_EQ(o->Status(), 2);

    // PIMA reaches the host as mode 12; class 15 is ignored.
    seen.clear();
    o->SetPIMAStationID(1792 + 4);
    // Neither message changes seen while no object has account 0x234.
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoPima(0x234, 4, 9), noReply));
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoClass15(0x1234, 5, {5, 1, 2, 3, 4}), noReply));
    EXPECT_TRUE(seen.empty());  // account 0x234 is not ours
    TQoTarvoFlexObject* pima = ch->AddObject(0x234, u"");
    pima->SetPIMAStationID(1792 + 4);
    ASSERT_TRUE(TRxTestAccess::ParseMessage(*ch, TarvoPima(0x234, 4, 9), noReply));
    EXPECT_EQ(seen, (std::vector<std::string>{"m12 t0 00000009"}));
}

TEST(TarvoLink, AHandlerRemovingAChannelWhileTheControllerClosesIsSafe) {
    // Each channel's base station is heard, so its deactivation raises the
    // base station's disconnection; the first handler removes the next
    // channel, which the closing walk must then skip.
    RecordingSink sink;
    // Held in a unique_ptr so that reset runs the controller's destructor mid-test, while the sink
    // is still alive.
    auto ctl = std::make_unique<TQoTarvoController>();
    std::vector<TQoTarvoChannel*> channels;
    for (std::uint8_t id = 1; id <= 3; ++id) {
        channels.push_back(ctl->AddChannel(id, std::uint16_t{0}, 0, u""));
        ASSERT_NE(qorsim::SwitchOnAtTestPort(*static_cast<TQoTarvoNetChannel*>(channels.back())), 0);
        bool noReply = false;
        // The keep-alive marks each channel's base station as heard, so closing raises a
        // disconnection for each.
        ASSERT_TRUE(TRxTestAccess::ParseMessage(*channels.back(), TarvoBaseStation(0, 0), noReply));
    }
    // The handler captures a raw pointer, since the unique_ptr itself is being reset when the
    // handler runs.
    TQoTarvoController* raw = ctl.get();
    ctl->OnBSDisconnected = [&sink, raw](TQoObject*, std::uint8_t ch) {
        sink.Add("BD " + std::to_string(ch));
        // Removing channel 2 inside the handler raises its own disconnection, so "BD 2" appears
        // once and the closing walk does not report it again.
        if (ch == 1) raw->RemoveChannelByID(2);
    };
    ctl.reset();
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{"BD 1", "BD 2", "BD 3"}));
}
