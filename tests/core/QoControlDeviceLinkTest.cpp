// Every operation of the device base classes and the control device against
// the simulated panel over a pseudo-terminal, straight on the channel and
// through the simulated hub: success, bad replies that change nothing, and
// the hub's own faults, which end in a clean false.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "core/QoMasterCode.h"
#include "platform/Clock.h"
#include "tests/core/DeviceTestSupport.h"
#include "tests/sim/SimUdp.h"

using namespace devtest;
using qorsim::ModelFault;

namespace {

// Suffix for the parameterized test names: false gives "Direct" and true gives "BehindHub", so
// each PanelOps case runs and reports twice, e.g. PanelOps.Clock/BehindHub.
std::string ModeName(const testing::TestParamInfo<bool>& info) { return info.param ? "BehindHub" : "Direct"; }

// Each test gets a fresh PanelRig built with the parameter as its behind-hub flag. P refers into
// that rig, so it must stay declared after Rig, because members are initialised in declaration
// order.
class PanelOps : public testing::TestWithParam<bool> {
protected:
    PanelRig Rig{GetParam()};
    TestPanel& P = *Rig.Panel;

    // An ASSERT failing in SetUp skips the test body, so no operation runs on a channel that never
    // connected.
    void SetUp() override { ASSERT_TRUE(Rig.Channel->Connected()); }
    // Returns a copy of the simulated panel's state taken under the simulator lock, so a check
    // never reads the state while the simulator is changing it.
    qorsim::PanelState Model() {
        auto lock = Rig.Sim.Lock();
        return Rig.Model->State;
    }
    // Requests the panel itself received since the last call: on the line,
    // or forwarded by the hub.
    std::vector<Bytes> PanelRequests() {
        std::vector<Bytes> out;
        // Straight on the channel, what crossed the line is exactly what the panel received.
        if (!Rig.BehindHub) {
            for (const auto& r : Rig.NewRequests()) out.push_back(r.Data);
            return out;
        }
        // Behind a hub, the line carries hub envelopes. The panel's view is the hub model's
        // Forwarded list of target ID and inner request. Every entry must name this panel, and the
        // list is cleared so the next call returns only newer requests. The rig's own NewRequests
        // queue is not drained on this path.
        auto lock = Rig.Sim.Lock();
        auto& fwd = Rig.HubModel->State.Forwarded;
        for (const auto& [id, inner] : fwd) {
            EXPECT_EQ(id, P.ID());
            out.push_back(inner);
        }
        fwd.clear();
        return out;
    }
};

}  // namespace

TEST_P(PanelOps, IdentificationRevisionAndPresence) {
    // ReadID takes the ID in and out. Behind a hub it starts with a bogus value to show that the
    // request is built from the panel's own ID, whatever the caller passed.
    std::uint32_t id = Rig.BehindHub ? 0xDEADBEEF : P.ID();
    std::uint8_t upgrade = 0;
    ASSERT_TRUE(P.ReadID(id, upgrade));
    EXPECT_EQ(id, P.ID());
    EXPECT_EQ(upgrade, 0x13);
    std::uint8_t revision = 0;
    ASSERT_TRUE(P.ReadRevision(revision));
    EXPECT_EQ(revision, 3);
    EXPECT_TRUE(P.IsDeviceConnected());
    if (Rig.BehindHub) {
        // The value in AID on entry is not used: the request went to the
        // hub with the panel's own ID inside.
        for (const auto& r : Rig.NewRequests()) EXPECT_EQ(r.Address, kHub);
        // The inner request of an ID read is the single command byte 1, with no arguments.
        EXPECT_EQ(PanelRequests().front(), Bytes{1});
    }
    {
        auto lock = Rig.Sim.Lock();
        Rig.Model->State.Upgrade = 0x20;  // revision nibble 0 on a Vistor panel
    }
    // The revision comes from the upgrade byte: 0x13 gave 3 above, while 0x20 has a zero low
    // nibble and falls back to 4.
    ASSERT_TRUE(P.ReadRevision(revision));
    EXPECT_EQ(revision, 4);
}

TEST_P(PanelOps, MasterModeAndMasterCode) {
    // The model records the mode byte that OpenMasterMode sent.
    ASSERT_TRUE(P.OpenMasterMode(1));
    EXPECT_TRUE(Model().MasterMode);
    EXPECT_EQ(Model().OpenedWithMode, 1);
    // Closing with 2 and then 0 is recorded as flags 1 and 0, so any nonzero mode is sent as flag
    // 1.
    EXPECT_TRUE(P.CloseMasterMode(2));
    EXPECT_FALSE(Model().MasterMode);
    EXPECT_TRUE(P.CloseMasterMode(0));
    // The mode flag reaches the panel both ways (behind a hub the envelope
    // declares both inner bytes).
    EXPECT_EQ(Model().CloseFlags, (std::vector<int>{1, 0}));
    const auto requests = PanelRequests();
    // The open request is command 5, the seven key bytes ('1' then zeros), then the mode byte.
    // PanelRequests gives inner bytes in both modes, so the same expectations hold behind a hub.
    EXPECT_EQ(requests[0], (Bytes{5, '1', 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(requests[1], (Bytes{11, 1}));

    // The check succeeds with the right code and still leaves the panel out of master mode
    // afterwards.
    EXPECT_TRUE(P.IsValidMasterCode());
    EXPECT_FALSE(Model().MasterMode);

    const TQoKey next = qorsim::CodeKey("4321");
    // A successful write updates both the code kept in the panel object and the one in the model.
    ASSERT_TRUE(P.WriteNewMasterCode(next));
    EXPECT_EQ(P.MasterCode(), next);
    EXPECT_EQ(Model().MasterCode, next);
    EXPECT_TRUE(P.IsValidMasterCode());

    // SetMasterCode changes only the local copy. With a code the model does not share, validating,
    // opening and writing all fail. The failed write keeps both the local "999" and the model's
    // code.
    P.SetMasterCode(qorsim::CodeKey("999"));
    EXPECT_FALSE(P.IsValidMasterCode());
    EXPECT_FALSE(P.OpenMasterMode(0));
    EXPECT_FALSE(P.WriteNewMasterCode(qorsim::CodeKey("5")));
    EXPECT_EQ(P.MasterCode(), qorsim::CodeKey("999"));
    EXPECT_EQ(Model().MasterCode, next);
}

TEST_P(PanelOps, Clock) {
    // 2021-06-15 12:34:56 local wall time.
    const double value = 44362.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0;
    ASSERT_TRUE(P.WriteRTC(value));
    // The model holds device seconds, so the expectation converts through DateTimeToDeviceTime,
    // whose optional result is present for this in-range date.
    EXPECT_EQ(Model().DeviceTime, DateTimeToDeviceTime(value).value());
    double read = 0;
    ASSERT_TRUE(P.ReadRTC(read));
    // Date values count days, so 0.5 / 86400 is a tolerance of half a second.
    EXPECT_NEAR(read, value, 0.5 / 86400.0);

    // A date the device's seconds cannot hold is refused before anything is sent.
    PanelRequests();
    Rig.NewRequests();
    EXPECT_FALSE(P.WriteRTC(20000.0));  // 1954
    EXPECT_FALSE(P.WriteRTC(std::nan("")));
    EXPECT_TRUE(Rig.NewRequests().empty());

    // Writing the clock depends on the master code. With a wrong one the write fails and the model
    // keeps the earlier time.
    P.SetMasterCode(qorsim::CodeKey("2"));
    EXPECT_FALSE(P.WriteRTC(value + 1));
    EXPECT_EQ(Model().DeviceTime, DateTimeToDeviceTime(value).value());
}

TEST_P(PanelOps, MemoryAndRadioMemory) {
    Bytes data(64);
    // 7 is odd, so i * 7 + 1 gives 64 distinct byte values, and any misplaced byte shows up in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(P.WriteMemory(0x1234, 64, data));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), Model().Memory.begin() + 0x1234));
    // The buffer is larger than the count and prefilled with 0xEE, so back[64] proves the read
    // wrote only count bytes.
    Bytes back(128, 0xEE);
    std::uint8_t count = 64;
    ASSERT_TRUE(P.ReadMemory(0x1234, count, back));
    EXPECT_EQ(count, 64);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[64], 0xEE);
    const auto requests = PanelRequests();
    // The write request is command 7, the count, then the address low byte first (0x1234 becomes
    // 0x34, 0x12), followed by the data. Only the first four bytes are compared. The read request
    // has the same layout with command 6 and no data.
    EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 4), (Bytes{7, 64, 0x34, 0x12}));
    EXPECT_EQ(requests[1], (Bytes{6, 64, 0x34, 0x12}));

    // A reply with no data after the three skipped bytes.
    count = 0;
    // count is in and out: it holds the length asked for and then the length received, here 0.
    ASSERT_TRUE(P.ReadMemory(0x10, count, back));
    EXPECT_EQ(count, 0);

    // The longest write that fits the exchange buffer, and one byte more.
    const std::uint8_t most = Rig.BehindHub ? TQoControlDevice::kMaxWriteDataBehindHub
                                            : TQoControlDevice::kMaxWriteData;
    Bytes big(200, 0x5A);
    EXPECT_TRUE(P.WriteMemory(0x2000, most, big));
    EXPECT_FALSE(P.WriteMemory(0x2000, static_cast<std::uint8_t>(most + 1), big));
    // Count beyond the caller's buffer.
    EXPECT_FALSE(P.WriteMemory(0x2000, 10, std::span<const std::uint8_t>(big.data(), 9)));

    ASSERT_TRUE(P.WriteRFMemory(0x30, 16, data));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, Model().RFMemory.begin() + 0x30));
    count = 16;
    std::array<std::uint8_t, 16> rf{};
    ASSERT_TRUE(P.ReadRFMemory(0x30, count, rf));
    EXPECT_TRUE(std::equal(rf.begin(), rf.end(), data.begin()));
    // Radio memory uses command 31 with the same count and little-endian address layout as main
    // memory.
    EXPECT_EQ(PanelRequests().back(), (Bytes{31, 16, 0x30, 0}));
}

TEST_P(PanelOps, RadioModuleImage) {
    TQoMemoryStream image;
    // 256 bytes counting down from 255 to 0, so a shifted or reversed block would not match.
    for (int i = 0; i < 256; ++i) image.WriteU8(static_cast<std::uint8_t>(255 - i));
    struct Progress : TQoProgress {
        std::vector<int> Positions;
        void SetRange(int, int) override {}
        void SetPosition(int p) override { Positions.push_back(p); }
    } progress;
    ASSERT_TRUE(P.WriteRFProgram(&image, &progress));
    // The whole radio memory of the model equals the 256-byte image.
    EXPECT_EQ(Model().RFMemory, image.Bytes());
    // The last two positions show progress reaching 100 and then being reset to 0.
    EXPECT_EQ(progress.Positions.back(), 0);
    EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);

    TQoMemoryStream read;
    read.WriteU8(1);
    // The stream starts with one stray byte. After the read it holds only the image and is rewound
    // to position 0, so it can be passed straight to WriteRFProgram. A null progress is accepted.
    ASSERT_TRUE(P.ReadRFProgram(&read, nullptr));
    // What was read can be written back: both are 256 bytes.
    EXPECT_EQ(read.Bytes(), image.Bytes());
    EXPECT_EQ(read.Position(), 0u);
    EXPECT_TRUE(P.WriteRFProgram(&read, nullptr));

    TQoMemoryStream wrongSize(Bytes(255, 0));
    // An image of 255 bytes is refused, and so is a null stream below.
    EXPECT_FALSE(P.WriteRFProgram(&wrongSize, nullptr));
    EXPECT_FALSE(P.ReadRFProgram(nullptr, nullptr));

    // A block that fails midway leaves no partial image behind.
    {
        auto lock = Rig.Sim.Lock();
        // Five exchanges succeed and the sixth gets a short reply, so the read fails after several
        // blocks, and the stream is left empty rather than partly filled.
        for (int i = 0; i < 5; ++i) Rig.Model->Faults.Inject(ModelFault::None);
        Rig.Model->Faults.Inject(ModelFault::Short);
    }
    EXPECT_FALSE(P.ReadRFProgram(&read, nullptr));
    EXPECT_EQ(read.Size(), 0u);
}

TEST_P(PanelOps, AdcKeysRelaysActivatorsDeviceCommands) {
    std::uint8_t adc = 0;
    // Channel 2 reads 30 from the model's default state.
    ASSERT_TRUE(P.ReadADC(2, adc));
    EXPECT_EQ(adc, 30);
    adc = 0;
    // On failure adc keeps its prior 0.
    EXPECT_FALSE(P.ReadADC(9, adc));  // no such channel: the panel is silent
    EXPECT_EQ(adc, 0);

    {
        auto lock = Rig.Sim.Lock();
        Rig.Model->State.LastKey = {1, 2, 3, 4, 5, 6, 7};
        // The model answers a device command for code "777" with key type 3.
        Rig.Model->State.KeyTypes = {{qorsim::CodeKey("777"), 3}};
        Rig.Model->State.DeviceCmdExtra = 0x42;
    }
    TQoKey key{};
    ASSERT_TRUE(P.ReadLastKeyID(key));
    EXPECT_EQ(key, (TQoKey{1, 2, 3, 4, 5, 6, 7}));

    // on starts true to show the read really sets false for relay 2.
    bool on = true;
    ASSERT_TRUE(P.ReadRelayStatus(2, on));
    EXPECT_FALSE(on);
    ASSERT_TRUE(P.SendRelayCmd(2, 1));
    ASSERT_TRUE(P.ReadRelayStatus(2, on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(P.SendRelayCmd(2, 5));  // accepted: logged with code 0
    on = true;
    // Relay numbers run from 1 to 4. Out-of-range reads fail and leave on as it was.
    EXPECT_FALSE(P.ReadRelayStatus(0, on));
    EXPECT_FALSE(P.ReadRelayStatus(5, on));  // four relays
    EXPECT_TRUE(on);
    EXPECT_FALSE(P.SendRelayCmd(7, 1));  // the panel refuses

    // One entry for each accepted relay command. The refused command on relay 7 logs nothing.
    ASSERT_EQ(Rig.Controller.LogMsgs.size(), 2u);
    EXPECT_EQ(Rig.Controller.LogMsgs[0].Code, 81);
    EXPECT_EQ(Rig.Controller.LogMsgs[0].Arg1, 2);
    EXPECT_EQ(Rig.Controller.LogMsgs[0].ID, P.ID());
    // The log date is in days, so 60 / 86400 allows one minute from now.
    EXPECT_NEAR(Rig.Controller.LogMsgs[0].Date, qor::platform::Now(), 60.0 / 86400.0);
    EXPECT_EQ(Rig.Controller.LogMsgs[1].Code, 0);

    ASSERT_TRUE(P.SendActivatorCmd(3, 7));
    // Activators are numbered from 1: activator 3 lands at index 2.
    EXPECT_EQ(Model().Activators[2], 7);
    EXPECT_FALSE(P.SendActivatorCmd(5, 7));

    std::uint8_t type = 0xEE;
    // The key type comes back from the panel's reply.
    ASSERT_TRUE(P.SendDeviceCmd(2, 4, qorsim::CodeKey("777"), type));
    EXPECT_EQ(type, 3);
    // A Vistor panel takes six filler bytes: a 16-byte request.
    EXPECT_EQ(Model().LastDeviceCmd, (Bytes{4, '7', '7', '7', 0, 0, 0, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(P.SendDeviceCmd(1, 4, qorsim::CodeKey("777"), type));
    type = 0xEE;
    // A key the model does not know is still a success at the link level, but the type comes back
    // 0.
    EXPECT_FALSE(P.SendDeviceCmd(1, 4, qorsim::CodeKey("1"), type));  // unknown key: type 0
    EXPECT_EQ(type, 0);
}

TEST_P(PanelOps, StatusOfTheModel) {
    TQoStatusData status{};
    status.LoopOnGuardMask[0] = 0x05;
    status.AlarmLevel1Status.AlarmMask = 0x01;
    status.LogNum = 1234;
    {
        auto lock = Rig.Sim.Lock();
        Rig.Model->State.Status = status;
    }
    // ReadStatus copies the model's whole status block into Status(), and LogMsgNum reports its
    // LogNum.
    ASSERT_TRUE(P.ReadStatus());
    EXPECT_TRUE(IsSameStatusData(P.Status(), status));
    EXPECT_EQ(P.LogMsgNum(), 1234u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PanelOps, testing::Values(false, true), ModeName);

TEST(PanelOpsPelna, DeviceCommandCarriesOneFillerByte) {
    // A Pelna panel, straight on the channel. The return value is ignored, because only the
    // request that reached the model is checked.
    PanelRig rig(false, kPelna);
    std::uint8_t type = 0;
    rig.Panel->SendDeviceCmd(1, 2, qorsim::CodeKey("1"), type);
    auto lock = rig.Sim.Lock();
    // Eleven bytes: the same fields as on a Vistor panel, with a single 0xFF filler.
    EXPECT_EQ(rig.Model->State.LastDeviceCmd, (Bytes{4, '1', 0, 0, 0, 0, 0, 0, 1, 2, 0xFF}));
}

// ---------------------------------------------------------------------------
// Bad replies: each operation fails and leaves the device and its out
// parameters as they were.

namespace {

// A case is one operation plus the faults it must fail under. Run returns true when the operation
// reports success or changed the device, its out parameters or the log, so every fault must give
// false and a clean run must give true.
struct BadReplyCase {
    const char* Name;
    std::vector<ModelFault> Faults;  // each must fail the operation
    std::function<bool(TestPanel&, RecordingController&)> Run;
};

// The master code that reset installs in both the model and the panel, so master-mode operations
// succeed on a clean run.
const TQoKey kCode = qorsim::CodeKey("1");

std::vector<BadReplyCase> BadReplyCases() {
    using F = ModelFault;
    return {
        {"ReadID",
         {F::Silent, F::Short, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             // Starting from the panel's own ID makes any change by a failed read visible.
             std::uint32_t id = p.ID();
             std::uint8_t upgrade = 0x77;
             const bool ok = p.ReadID(id, upgrade);
             return ok || id != p.ID() || upgrade != 0x77;
         }},
        {"OpenMasterMode",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController&) { return p.OpenMasterMode(0); }},
        {"CloseMasterMode",
         {F::Silent, F::WrongEcho},
         [](TestPanel& p, RecordingController&) { return p.CloseMasterMode(0); }},
        {"WriteNewMasterCode",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController&) {
             // A failed write must also leave the stored code at kCode.
             return p.WriteNewMasterCode(qorsim::CodeKey("55")) || p.MasterCode() != kCode;
         }},
        {"ReadRTC",
         {F::Silent, F::Short, F::Long, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             double v = 123.0;
             // v starts at a value no successful read is expected to return, so any overwrite
             // shows.
             return p.ReadRTC(v) || v != 123.0;
         }},
        {"WriteRTC",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController&) { return p.WriteRTC(44000.5); }},
        {"ReadMemory",
         {F::Silent, F::WrongEcho, F::Long},
         [](TestPanel& p, RecordingController&) {
             // The buffer holds exactly what was asked: one byte more is refused.
             std::array<std::uint8_t, 8> buf;
             buf.fill(0xEE);
             std::uint8_t count = 8;
             const bool ok = p.ReadMemory(0x100, count, buf);
             // With the fault, count and the buffer's first byte must be untouched.
             return ok || count != 8 || buf[0] != 0xEE;
         }},
        {"WriteMemory",
         {F::Silent, F::Long, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             const Bytes data(16, 1);
             return p.WriteMemory(0x100, 16, data);
         }},
        {"ReadRFMemory",
         {F::Silent, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             std::array<std::uint8_t, 16> buf{};
             std::uint8_t count = 16;
             // A failed read must leave the requested count of 16 in place.
             return p.ReadRFMemory(0, count, buf) || count != 16;
         }},
        {"WriteRFMemory",
         {F::Silent, F::Long, F::WrongEcho},
         [](TestPanel& p, RecordingController&) { return p.WriteRFMemory(0, 1, Bytes{9}); }},
        {"ReadADC",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController&) {
             std::uint8_t adc = 0x77;
             return p.ReadADC(2, adc) || adc != 0x77;
         }},
        {"ReadLastKeyID",
         {F::Silent, F::Short, F::Long, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             TQoKey key{9, 9, 9, 9, 9, 9, 9};
             // A recognisable key of all 9s must survive a failed read.
             return p.ReadLastKeyID(key) || key != TQoKey{9, 9, 9, 9, 9, 9, 9};
         }},
        {"ReadRelayStatus",
         {F::Silent, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             bool on = true;
             // on must stay true after a failed read.
             return p.ReadRelayStatus(1, on) || !on;
         }},
        {"SendRelayCmd",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController& c) { return p.SendRelayCmd(1, 1) || !c.LogMsgs.empty(); }},
        {"SendActivatorCmd",
         {F::Silent, F::Short, F::Long, F::WrongEcho, F::ZeroResult},
         [](TestPanel& p, RecordingController&) { return p.SendActivatorCmd(1, 1); }},
        {"SendDeviceCmd",
         {F::Silent, F::Short, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             // No byte 1 to take the key type from: it stays.
             std::uint8_t type = 0x77;
             return p.SendDeviceCmd(1, 1, kCode, type) || type != 0x77;
         }},
        {"SendDeviceCmdLongOrZero",
         {F::Long, F::ZeroResult},
         [](TestPanel& p, RecordingController&) {
             // For these two faults only the result is checked, not the type.
             std::uint8_t type = 0x77;
             return p.SendDeviceCmd(1, 1, kCode, type);
         }},
        {"ReadStatus",
         {F::Silent, F::Short, F::Long, F::WrongEcho},
         [](TestPanel& p, RecordingController&) {
             // Faults run before the clean run, so the panel's Status still holds LogNum 0 while
             // the model holds 99. A stray copy would show as a nonzero value, and the clean run
             // then reads 99.
             const bool ok = p.ReadStatus();
             return ok || p.Status().LogNum != 0;
         }},
    };
}

}  // namespace

class PanelBadReplies : public testing::TestWithParam<bool> {};

TEST_P(PanelBadReplies, FailAndChangeNothing) {
    // One rig serves every case and fault, so reset brings back the shared state each time.
    PanelRig rig(GetParam());
    // Clears pending faults, puts kCode in the model and panel, maps kCode to key type 2, sets
    // LogNum 99 and empties the log.
    const auto reset = [&] {
        auto lock = rig.Sim.Lock();
        rig.Model->Faults.Clear();
        rig.Model->State.MasterCode = kCode;
        rig.Model->State.KeyTypes = {{kCode, 2}};
        rig.Model->State.Status.LogNum = 99;
        rig.Panel->SetMasterCode(kCode);
        rig.Controller.LogMsgs.clear();
    };
    for (const auto& c : BadReplyCases()) {
        for (ModelFault fault : c.Faults) {
            SCOPED_TRACE(std::string(c.Name) + " fault " + std::to_string(static_cast<int>(fault)));
            reset();
            {
                auto lock = rig.Sim.Lock();
                rig.Model->Faults.Inject(fault);
            }
            // Run returns true when the operation succeeded or changed something.
            EXPECT_FALSE(c.Run(*rig.Panel, rig.Controller));
            auto lock = rig.Sim.Lock();
            // No fault left pending proves this operation's reply consumed it, instead of the
            // fault leaking into the next case.
            EXPECT_EQ(rig.Model->Faults.Pending(), 0u);  // the fault met this operation's reply
        }
        // Without a fault the same operation succeeds.
        SCOPED_TRACE(std::string(c.Name) + " clean");
        reset();
        // The same check in reverse: the case must succeed when nothing is injected.
        EXPECT_TRUE(c.Run(*rig.Panel, rig.Controller));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PanelBadReplies, testing::Values(false, true), ModeName);

// ---------------------------------------------------------------------------
// The hub's own faults.

namespace {

// Counts requests by their first byte. This reads Data[0], so every request must carry at least
// one byte.
std::size_t Count(const std::vector<qorsim::SimRequest>& requests, std::uint8_t command) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.Data[0] == command; }));
}

template <class F>
double Seconds(F f) {
    // steady_clock measures elapsed time without being moved by changes to the wall clock.
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(HubForwarding, TheEnvelopeOnTheLine) {
    PanelRig rig(true);
    double value = 0;
    ASSERT_TRUE(rig.Panel->ReadRTC(value));
    const auto requests = rig.NewRequests();
    // flush (one 21 answered with the bare echo), forward, fetch.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.Address, kHub);
        EXPECT_EQ(r.Mode, qorsim::LinkMode::Hub);
    }
    EXPECT_EQ(requests[0].Data, Bytes{21});
    // Command 22 is a forward. It carries four bytes that name the target, then the number of
    // inner bytes (1), then the inner clock read (8).
    EXPECT_EQ(requests[1].Data, (Bytes{22, 0x21, 0, 0, 0x18, 1, 8}));
    EXPECT_EQ(requests[2].Data, Bytes{21});

    // Close master mode declares the two inner bytes it carries.
    rig.Panel->CloseMasterMode(1);
    // Index 1 is the forward, after the single flush fetch.
    EXPECT_EQ(rig.NewRequests()[1].Data, (Bytes{22, 0x21, 0, 0, 0x18, 2, 11, 1}));
}

TEST(HubForwarding, RefusedForwardSendsNoFetch) {
    PanelRig rig(true);
    {
        auto lock = rig.Sim.Lock();
        // The hub refuses the forward, so the operation must stop there.
        rig.HubModel->State.RefuseForward = true;
    }
    double value = 5;
    EXPECT_FALSE(rig.Panel->ReadRTC(value));
    // The read fails, value keeps 5, and the last request on the line is the forward itself, with
    // no fetch after it.
    EXPECT_EQ(value, 5);
    const auto requests = rig.NewRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Data[0], 22);

    // A forward answered with anything but the two bytes 22, 1 fails too.
    {
        auto lock = rig.Sim.Lock();
        rig.HubModel->State.RefuseForward = false;
        rig.HubModel->Faults.Inject(ModelFault::None);  // the flush's bare echo
        rig.HubModel->Faults.Inject(ModelFault::Long);  // 22, 1, 0
    }
    EXPECT_FALSE(rig.Panel->ReadRTC(value));
    // Again nothing follows the rejected forward.
    EXPECT_EQ(rig.NewRequests().back().Data[0], 22);
}

TEST(HubForwarding, APanelSlowerThanTheWaitFailsAndItsLateReplyIsFlushed) {
    PanelRig rig(true);
    {
        auto lock = rig.Sim.Lock();
        // The hub holds back the panel's reply through one fetch.
        rig.HubModel->State.LateFetches = 1;
        rig.Model->State.DeviceTime = 1000;
    }
    double value = 5;
    // The fetch finds no reply, so the read fails and value keeps 5.
    EXPECT_FALSE(rig.Panel->ReadRTC(value));  // the fetch finds nothing yet
    EXPECT_EQ(value, 5);
    {
        auto lock = rig.Sim.Lock();
        // The held-back reply reached the hub after the read had already failed.
        EXPECT_EQ(rig.HubModel->Waiting(), 1u);  // the late reply arrived after all
        rig.HubModel->State.LateFetches = 0;
        rig.Model->State.DeviceTime = 2000;
    }
    // The next operation flushes the late reply and gets its own.
    ASSERT_TRUE(rig.Panel->ReadRTC(value));
    EXPECT_EQ(value, DeviceTimeToDateTime(2000));
    auto lock = rig.Sim.Lock();
    EXPECT_EQ(rig.HubModel->Waiting(), 0u);
}

TEST(HubForwarding, StaleRepliesAreFlushedFirst) {
    PanelRig rig(true);
    {
        auto lock = rig.Sim.Lock();
        // Old replies of the same command and of others, waiting in the hub.
        for (int i = 0; i < 5; ++i) rig.HubModel->QueueStale(rig.Panel->ID(), Bytes{8, 1, 2, 3, 4});
        // A stale reply for another device is queued too: the flush drains everything regardless
        // of device or command.
        rig.HubModel->QueueStale(0x60000001, Bytes{3, 0x81});
        rig.Model->State.DeviceTime = 3000;
    }
    double value = 0;
    ASSERT_TRUE(rig.Panel->ReadRTC(value));
    // The value comes from the fresh reply, not from any of the stale ones.
    EXPECT_EQ(value, DeviceTimeToDateTime(3000));
    EXPECT_EQ(Count(rig.NewRequests(), 21), 8u);  // six flushed, the bare echo, the fetch
}

TEST(HubForwarding, AHubThatNeverStopsReturningDataIsGivenUp) {
    PanelRig rig(true);
    {
        auto lock = rig.Sim.Lock();
        // Every fetch keeps returning data, so the flush never meets its ending bare echo.
        rig.HubModel->State.EndlessData = true;
    }
    double value = 5;
    bool ok = true;
    const double took = Seconds([&] { ok = rig.Panel->ReadRTC(value); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, 5);
    const auto requests = rig.NewRequests();
    // The flush gives up after kQoHubFlushMaxRounds fetches and fails without forwarding.
    EXPECT_EQ(Count(requests, 21), kQoHubFlushMaxRounds);
    EXPECT_EQ(Count(requests, 22), 0u);  // nothing forwarded into a full hub
    EXPECT_LT(took, 60.0);               // bounded, whatever the machine
}

TEST(HubForwarding, FetchRepliesWithoutAnInnerReplyFail) {
    PanelRig rig(true);
    // The panel's bare echo to close master mode comes back as 7 bytes; one
    // byte short leaves the six-byte header alone.
    {
        auto lock = rig.Sim.Lock();
        rig.HubModel->Faults.Inject(ModelFault::None);   // flush
        rig.HubModel->Faults.Inject(ModelFault::None);   // forward
        rig.HubModel->Faults.Inject(ModelFault::Short);  // fetch
    }
    EXPECT_FALSE(rig.Panel->CloseMasterMode(0));
    // The injected fault is consumed, so the next close works with no leftover effect.
    EXPECT_TRUE(rig.Panel->CloseMasterMode(0));

    // A silent panel: the fetch gets the bare echo.
    {
        auto lock = rig.Sim.Lock();
        // The panel does not answer, so the fetch returns the hub's bare echo with no inner reply.
        rig.Model->Faults.Inject(ModelFault::Silent);
    }
    EXPECT_FALSE(rig.Panel->CloseMasterMode(0));

    // Fetch replies of 10 and 12 bytes to a clock read (inner 4 or 6 bytes).
    for (ModelFault f : {ModelFault::Short, ModelFault::Long}) {
        {
            auto lock = rig.Sim.Lock();
            rig.Model->Faults.Inject(f);
        }
        double value = 5;
        // Both lengths fail and leave value at 5.
        EXPECT_FALSE(rig.Panel->ReadRTC(value));
        EXPECT_EQ(value, 5);
    }
}

TEST(HubForwarding, ASilentHubEndsTheFlushAndFailsTheOperation) {
    PanelRig rig(true);
    {
        auto lock = rig.Sim.Lock();
        rig.HubModel->Faults.Inject(ModelFault::Silent);  // flush: no answer ends it
    }
    double value = 0;
    // A hub that does not answer during the flush only ends the flush, and the read still
    // succeeds.
    EXPECT_TRUE(rig.Panel->ReadRTC(value));
    // These are faults on the simulated line itself, not in the hub model. With silence on both
    // the flush and the forward, the read fails.
    rig.Sim.InjectFault({qorsim::Fault::Silence});  // flush
    rig.Sim.InjectFault({qorsim::Fault::Silence});  // forward
    EXPECT_FALSE(rig.Panel->ReadRTC(value));
}

// ---------------------------------------------------------------------------

TEST(PanelWithoutChannel, EveryOperationFailsWithoutTraffic) {
    // No channel and no owner: every call below must return false before any traffic could be
    // sent.
    TestPanel panel(nullptr, kVistor, u"", nullptr);
    std::uint32_t id = 0;
    std::uint8_t b = 0;
    bool flag = false;
    TQoKey key{};
    double value = 0;
    std::array<std::uint8_t, 16> buf{};
    TQoMemoryStream s(Bytes(256, 0));
    EXPECT_EQ(panel.OwnerChannel(), nullptr);
    EXPECT_FALSE(panel.ReadID(id, b));
    EXPECT_FALSE(panel.IsDeviceConnected());
    EXPECT_FALSE(panel.ReadRevision(b));
    EXPECT_FALSE(panel.OpenMasterMode(0));
    EXPECT_FALSE(panel.CloseMasterMode(0));
    EXPECT_FALSE(panel.IsValidMasterCode());
    EXPECT_FALSE(panel.WriteNewMasterCode(key));
    EXPECT_FALSE(panel.ReadRTC(value));
    EXPECT_FALSE(panel.WriteRTC(44000));
    EXPECT_FALSE(panel.ReadMemory(0, b, buf));
    EXPECT_FALSE(panel.WriteMemory(0, 1, buf));
    EXPECT_FALSE(panel.ReadRFMemory(0, b, buf));
    EXPECT_FALSE(panel.WriteRFMemory(0, 1, buf));
    EXPECT_FALSE(panel.ReadRFProgram(&s, nullptr));
    EXPECT_FALSE(panel.WriteRFProgram(&s, nullptr));
    EXPECT_FALSE(panel.ReadADC(0, b));
    EXPECT_FALSE(panel.ReadLastKeyID(key));
    EXPECT_FALSE(panel.ReadRelayStatus(1, flag));
    EXPECT_FALSE(panel.SendRelayCmd(1, 1));
    EXPECT_FALSE(panel.SendActivatorCmd(1, 1));
    EXPECT_FALSE(panel.SendDeviceCmd(1, 1, key, b));
    EXPECT_FALSE(panel.ReadStatus());
    // Without a channel, SetExtMode(true) leaves ExtMode false.
    panel.SetExtMode(true);
    EXPECT_FALSE(panel.ExtMode());
}

TEST(PanelOnAClosedChannel, OperationsFail) {
    PanelRig rig(false);
    rig.Channel->Close();
    // Drops the traffic from opening, so the check below sees only what the read tried to send.
    rig.NewRequests();
    double value = 0;
    EXPECT_FALSE(rig.Panel->ReadRTC(value));
    EXPECT_FALSE(rig.Panel->IsDeviceConnected());
    EXPECT_TRUE(rig.NewRequests().empty());
}

TEST(DeviceIdentification, DirectRepliesMustCarryIDAndUpgrade) {
    ScopedFamilies families;
    qorsim::LinkSim sim;
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    channel.SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    Bytes reply;
    // A device at 0x18000001 that reports another ID, or a short reply.
    sim.Add(std::make_shared<qorsim::FunctionModel>(0x18000001, qorsim::LinkMode::Direct,
                                                    [&](const Bytes&) -> std::optional<Bytes> { return reply; }));
    TQoDevice* device = channel.AddDevice(0x18000001, u"", nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(channel.Open(false));

    const auto setReply = [&](Bytes r) {
        auto lock = sim.Lock();
        reply = std::move(r);
    };
    setReply(qorsim::IdentityReply(0x18000099, 0x30));
    EXPECT_TRUE(device->IsDeviceConnected());  // the reported ID is not compared
    std::uint8_t revision = 0;
    ASSERT_TRUE(device->ReadRevision(revision));
    // The reported upgrade 0x30 has a zero low nibble, so the revision falls back to 4.
    EXPECT_EQ(revision, 4);  // Vistor, zero nibble

    // Replies cut to 1, 2 or 5 bytes are all too short, so ReadID fails and leaves id at 0 and
    // upgrade at 0x55.
    for (std::size_t len : {1u, 2u, 5u}) {
        const Bytes full = qorsim::IdentityReply(0x18000099, 0x31);
        setReply(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)));
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0x55;
        EXPECT_FALSE(device->ReadID(id, upgrade)) << len;
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(upgrade, 0x55);
    }
    channel.Close();
}

TEST(DeviceIdentification, RevisionDefaultsByFamily) {
    struct Case {
        std::uint32_t ID;
        std::uint8_t Upgrade;
        std::uint8_t Revision;
    };
    // A nonzero low nibble wins, as in 0x27 giving 7. A zero nibble falls back to a value per ID
    // family, as in 0x20 giving 5 for the same ID.
    for (const Case c : {Case{0x18000001, 0x10, 4}, Case{0x10000001, 0x20, 5}, Case{0x40000001, 0x30, 0},
                         Case{0x60000001, 0x00, 0}, Case{0x10000001, 0x27, 7}}) {
        SCOPED_TRACE(c.ID);
        qorsim::LinkSim sim;
        // IDs with top byte 0x40 are answered in hub mode, so the channel is switched to match.
        const bool hub = (c.ID >> 24) == 0x40;
        sim.Add(std::make_shared<qorsim::IdentityModel>(c.ID, c.Upgrade,
                                                        hub ? qorsim::LinkMode::Hub : qorsim::LinkMode::Direct));
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, sim.SlavePath());
        TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
        channel.SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        channel.SetHubMode(hub);
        ASSERT_TRUE(channel.Open(false));
        TestHub device(&channel, c.ID);  // a plain device, not in the list
        std::uint8_t revision = 0xEE;
        ASSERT_TRUE(device.ReadRevision(revision));
        EXPECT_EQ(revision, c.Revision);
        channel.Close();
    }
}

TEST(PanelOverUdp, StraightAndBehindAHub) {
    for (bool behindHub : {false, true}) {
        SCOPED_TRACE(behindHub ? "behind a hub" : "straight");
        ScopedFamilies families;
        qorsim::UdpLinkSim sim;
        ASSERT_TRUE(sim.Ok());
        auto model = std::make_shared<qorsim::PanelModel>();
        TQoNetChannel channel(nullptr, 1, sim.Port(), sim.Address(), u"");
        channel.SetLocalPort(0);
        channel.SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        TestPanel* panel = nullptr;
        if (behindHub) {
            auto hub = std::make_shared<qorsim::HubModel>();
            hub->Attach(model);
            sim.Add(hub);
            // Behind a hub, only the hub is added to the channel, and the panel is then added
            // under the hub device. The dynamic_cast checks that the channel created a TestHub for
            // that ID.
            auto* hubDevice = dynamic_cast<TestHub*>(channel.AddDevice(hub->ID(), u"", nullptr));
            ASSERT_NE(hubDevice, nullptr);
            panel = hubDevice->AddPanel(model->ID());
        } else {
            sim.Add(model);
            panel = dynamic_cast<TestPanel*>(channel.AddDevice(model->ID(), u"", nullptr));
        }
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(channel.Open(false));
        // IsBehindHub reflects how the panel was added, not any traffic.
        EXPECT_EQ(panel->IsBehindHub(), behindHub);

        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        ASSERT_TRUE(panel->ReadID(id, upgrade));
        EXPECT_EQ(id, model->ID());
        EXPECT_TRUE(panel->IsValidMasterCode());
        const Bytes data(64, 0x3C);
        ASSERT_TRUE(panel->WriteMemory(0x400, 64, data));
        std::array<std::uint8_t, 64> back{};
        std::uint8_t count = 64;
        ASSERT_TRUE(panel->ReadMemory(0x400, count, back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        const double when = 45000.25;
        ASSERT_TRUE(panel->WriteRTC(when));
        double read = 0;
        ASSERT_TRUE(panel->ReadRTC(read));
        // Here the tolerance is a whole second (1 / 86400 of a day).
        EXPECT_NEAR(read, when, 1.0 / 86400.0);
        channel.Close();
    }
}
