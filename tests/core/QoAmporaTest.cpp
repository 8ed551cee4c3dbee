// The power-supply driver against the simulated power supply over a
// pseudo-terminal, straight on the channel and behind the simulated hub.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "tests/core/HubTestSupport.h"

using namespace hubtest;
using qorsim::ModelFault;

namespace {

struct PowerRig {
    explicit PowerRig(bool behindHub) : BehindHub(behindHub) {
        UseRealFamilies();
        qorsim::PowerState state;
        state.ID = kPowerID;
        state.Upgrade = 0x37;
        Model = std::make_shared<qorsim::PowerModel>(state);
        qorsim::BindCom(Com, Sim.SlavePath());
        Channel = Controller.Add(
            std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u""));
        Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        if (behindHub) {
            qorsim::HubState hub;
            hub.ID = kHubID;
            HubModel = std::make_shared<qorsim::HubDeviceModel>(hub);
            // In hub mode only the hub model sits on the simulated line, and the power model is
            // reached through it; in direct mode the power model is added to the simulator itself.
            HubModel->Attach(Model);
            Sim.Add(HubModel);
            // The dynamic_cast gives null if the channel created a different class for the ID;
            // SetUp asserts that Power is not null.
            Hub = dynamic_cast<TQoHub*>(Channel->AddDevice(kHubID, u"", nullptr));
            Power = dynamic_cast<TQoAmpora*>(Hub->AddDevice(kPowerID, u"", nullptr));
        } else {
            Sim.Add(Model);
            Power = dynamic_cast<TQoAmpora*>(Channel->AddDevice(kPowerID, u"", nullptr));
        }
        // Opened without polling, so every request the supply sees comes from the test itself and
        // the exact request lists below hold.
        Channel->Open(false);
    }
    // Closes the channel in the destructor body, which runs before any member, the simulator
    // included, is destroyed.
    ~PowerRig() { Channel->Close(); }

    // Runs f on the model while holding the simulator lock, so the simulator side never sees a
    // half-made change, and returns whatever f returns.
    template <class F>
    auto WithModel(F f) {
        auto lock = Sim.Lock();
        return f(*Model);
    }
    // What the power supply itself was asked since the last call: on the
    // line, or forwarded by the hub.
    std::vector<Bytes> PowerRequests() {
        std::vector<Bytes> out;
        if (!BehindHub) {
            for (const auto& r : Requests.Fresh(Sim)) {
                EXPECT_EQ(r.Mode, qorsim::LinkMode::Direct);
                out.push_back(r.Data);
            }
            return out;
        }
        for (const auto& r : Requests.Fresh(Sim)) {
            EXPECT_EQ(r.Mode, qorsim::LinkMode::Hub);
            EXPECT_EQ(r.Address, kHubID);
        }
        // Forwarded is filled on the simulator side, so it is read and cleared under its lock;
        // clearing it means the next call sees only newer requests.
        auto lock = Sim.Lock();
        for (const auto& [id, inner] : HubModel->State.Forwarded) {
            EXPECT_EQ(id, kPowerID);
            out.push_back(inner);
        }
        HubModel->State.Forwarded.clear();
        return out;
    }

    bool BehindHub;
    qorsim::LinkSim Sim;
    std::shared_ptr<qorsim::PowerModel> Model;
    std::shared_ptr<qorsim::HubDeviceModel> HubModel;
    unsigned Com = linktest::NextCom();
    devtest::RecordingController Controller;
    TQoSerialChannel* Channel = nullptr;
    TQoHub* Hub = nullptr;
    TQoAmpora* Power = nullptr;
    RequestLog Requests;
};

// The bool parameter is passed to PowerRig: false runs on the line directly, true behind the hub.
class PowerOps : public testing::TestWithParam<bool> {
protected:
    // Rig is declared before P, so the rig is built before P is bound to its power device.
    PowerRig Rig{GetParam()};
    TQoAmpora& P = *Rig.Power;
    void SetUp() override {
        ASSERT_TRUE(Rig.Channel->Connected());
        ASSERT_NE(Rig.Power, nullptr);
    }
};

// testing::Bool gives false and then true, which become the "Direct" and "BehindHub" instance
// names.
std::string ModeName(const testing::TestParamInfo<bool>& info) { return info.param ? "BehindHub" : "Direct"; }

}  // namespace

TEST_P(PowerOps, IdentificationReachesThePowerSupply) {
    // Behind a hub the presence check goes through the envelope, so the
    // polling thread can find the power supply there.
    EXPECT_TRUE(P.IsDeviceConnected());
    std::uint8_t revision = 0;
    ASSERT_TRUE(P.ReadRevision(revision));
    // Revision 7 comes from the model; only the ID and the upgrade value 0x37 were set by the rig.
    EXPECT_EQ(revision, 7);
    // Behind the hub, id starts as an unrelated value, so the check below shows that ReadID fills
    // it in from the reply.
    std::uint32_t id = GetParam() ? 0xDEADBEEF : kPowerID;
    std::uint8_t upgrade = 0;
    ASSERT_TRUE(P.ReadID(id, upgrade));
    EXPECT_EQ(id, kPowerID);
    EXPECT_EQ(upgrade, 0x37);
    const auto requests = Rig.PowerRequests();
    // The presence check, the revision read and the ID read each send the single command byte 1,
    // giving three identical requests.
    EXPECT_EQ(requests, (std::vector<Bytes>(3, Bytes{1})));
    EXPECT_EQ(P.IsBehindHub(), GetParam());

    // With the Silent fault the model gives no reply, so the same presence check now fails.
    Rig.WithModel([](qorsim::PowerModel& m) { m.Faults.Inject(ModelFault::Silent); });
    EXPECT_FALSE(P.IsDeviceConnected());
}

TEST_P(PowerOps, StatusAndForcedOff) {
    Rig.WithModel([](qorsim::PowerModel& m) { m.State.Status = 0x81; });
    ASSERT_TRUE(P.ReadStatus());
    EXPECT_EQ(P.Status(), 0x81);

    ASSERT_TRUE(P.SendOutputForcedOff(1));
    ASSERT_TRUE(P.ReadStatus());
    // Forcing the output off sets bit 0x10 in the model's status: 0x81 | 0x10 = 0x91.
    EXPECT_EQ(P.Status(), 0x91);
    ASSERT_TRUE(P.SendOutputForcedOff(0));
    // The model keeps each forced-off argument in the order received: 1, then 0.
    EXPECT_EQ(Rig.WithModel([](qorsim::PowerModel& m) { return m.State.ForcedOff; }), (Bytes{1, 0}));
    // Command 3 reads the status, and command 14 carries the forced-off argument as its second
    // byte.
    EXPECT_EQ(Rig.PowerRequests(), (std::vector<Bytes>{{3}, {14, 1}, {3}, {14, 0}}));

    // Replies of the wrong form change nothing.
    Rig.WithModel([](qorsim::PowerModel& m) {
        m.State.Status = 0x02;
        m.Faults.Inject(ModelFault::Long);       // a status of three bytes
        m.Faults.Inject(ModelFault::Short);      // the bare echo
        m.Faults.Inject(ModelFault::WrongEcho);  // not the echo of 3
        m.Faults.Inject(ModelFault::Long);       // forced off answered with two bytes
        m.Faults.Inject(ModelFault::Silent);
    });
    EXPECT_FALSE(P.ReadStatus());
    EXPECT_FALSE(P.ReadStatus());
    EXPECT_FALSE(P.ReadStatus());
    // Failed reads leave the cached status at 0x91, the value from the last good read.
    EXPECT_EQ(P.Status(), 0x91);
    EXPECT_FALSE(P.SendOutputForcedOff(1));
    EXPECT_FALSE(P.SendOutputForcedOff(1));
    ASSERT_TRUE(P.ReadStatus());
    // The expected 0x12 shows that the model still set the forced-off bit for the two commands
    // whose replies were rejected.
    EXPECT_EQ(P.Status(), 0x02 | 0x10);
}

TEST_P(PowerOps, Measurements) {
    // Each value is exact in float, so comparing the doubles with EXPECT_EQ is exact.
    Rig.WithModel([](qorsim::PowerModel& m) { m.State.Values = {13.75f, 231.5f, 12.25f, 1.5f, -0.25f}; });
    double v[5] = {};
    ASSERT_TRUE(P.ReadOutputVoltageValue(v[0]));
    ASSERT_TRUE(P.ReadMainVoltageValue(v[1]));
    ASSERT_TRUE(P.ReadBatteryVoltageValue(v[2]));
    ASSERT_TRUE(P.ReadOutputCurrentValue(v[3]));
    ASSERT_TRUE(P.ReadBatteryCurrentValue(v[4]));
    EXPECT_EQ(v[0], 13.75);
    EXPECT_EQ(v[1], 231.5);
    EXPECT_EQ(v[2], 12.25);
    EXPECT_EQ(v[3], 1.5);
    EXPECT_EQ(v[4], -0.25);
    // Command 16 takes the value index as its second byte: 0 output voltage, 1 mains, 2 battery
    // voltage, 3 output current, 4 battery current.
    EXPECT_EQ(Rig.PowerRequests(), (std::vector<Bytes>{{16, 0}, {16, 1}, {16, 2}, {16, 3}, {16, 4}}));

    // The bytes 00 00 20 41 are the single 10.0.
    Rig.WithModel([](qorsim::PowerModel& m) { m.State.Values[2] = std::bit_cast<float>(0x41200000u); });
    double value = 0;
    ASSERT_TRUE(P.ReadValue(2, value));
    EXPECT_EQ(value, 10.0);

    // A reading that is not a number is no reading; nor is a wrong reply.
    Rig.WithModel([](qorsim::PowerModel& m) {
        m.State.Values[1] = std::numeric_limits<float>::quiet_NaN();
        m.State.Values[3] = -std::numeric_limits<float>::signaling_NaN();
    });
    // The sentinel 7.0 shows that a failed read leaves the output untouched.
    value = 7.0;
    EXPECT_FALSE(P.ReadMainVoltageValue(value));
    EXPECT_FALSE(P.ReadOutputCurrentValue(value));
    EXPECT_EQ(value, 7.0);
    Rig.WithModel([](qorsim::PowerModel& m) {
        // Short and Long fail the next two reads in turn.
        m.Faults.Inject(ModelFault::Short);
        m.Faults.Inject(ModelFault::Long);
    });
    EXPECT_FALSE(P.ReadOutputVoltageValue(value));
    EXPECT_FALSE(P.ReadOutputVoltageValue(value));
    EXPECT_FALSE(P.ReadValue(5, value));  // the power supply has no sixth value
    EXPECT_EQ(value, 7.0);
}

INSTANTIATE_TEST_SUITE_P(Link, PowerOps, testing::Bool(), ModeName);

TEST(QoAmpora, ZelkStatusOnlyWhileOnline) {
    PowerRig rig(false);
    TQoAmpora& p = *rig.Power;
    EXPECT_EQ(p.UID(), 0x13004300u);
    struct Case {
        std::uint8_t Status;
        std::uint8_t DevStatus;
    };
    // Bit 7 (tamper) -> 0, bit 0 (mains) -> 1, bit 1 (battery) -> 2; others unused.
    const Case cases[] = {{0x00, 0}, {0x80, 1}, {0x01, 2}, {0x02, 4}, {0x83, 7}, {0x7C, 0}, {0xFF, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Status));
        rig.WithModel([&](qorsim::PowerModel& m) { m.State.Status = c.Status; });
        ASSERT_TRUE(p.ReadStatus());
        // While offline DevStatus is 0 whatever the status byte, so only the online result
        // reflects it.
        p.SetSMOnline(false);
        const TZelkStatusExt offline = p.ZelkStatusExt();
        EXPECT_EQ(offline.DevStatus, 0);
        p.SetSMOnline(true);
        const TZelkStatusExt online = p.ZelkStatusExt();
        EXPECT_EQ(online.DevStatus, c.DevStatus);
        // The loop and zone masks always stay empty for the power supply.
        for (const auto* mask :
             {&online.ZoneOnGuardMask, &online.LoopOnGuardMask, &online.LoopAlarmMask, &online.LoopFailureMask})
            EXPECT_EQ(*mask, TQoObjectLoopMask{});
    }
}

TEST(QoAmpora, WithoutAChannelNothingIsSent) {
    // A device with no channel: every operation returns false, leaves its output arguments as they
    // were, and keeps Status at 0.
    TQoAmpora lone(nullptr, kPowerID, u"");
    double value = 1.0;
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    EXPECT_FALSE(lone.ReadStatus());
    EXPECT_FALSE(lone.SendOutputForcedOff(1));
    EXPECT_FALSE(lone.ReadValue(0, value));
    EXPECT_FALSE(lone.ReadID(id, upgrade));
    EXPECT_FALSE(lone.IsDeviceConnected());
    EXPECT_EQ(value, 1.0);
    EXPECT_EQ(lone.Status(), 0);
}
