// The polling thread against simulated devices over a pseudo-terminal (and,
// for the port restart, the recording fake port), with short pauses: devices
// that fall silent and come back, startup log reading, log catch-up across a
// Pelna ring's end and a Vistor log reset, power-supply bit events, hubs that
// take their devices with them, the silent-port restart, the events of
// closing, and stops that cut every pause short.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/core/ScanTestSupport.h"

using namespace scantest;
using qorsim::Bytes;

namespace {

// Identifiers of the simulated devices. PanelModelFor tells the two panel kinds apart only through
// DeviceFamily, and the expected event lines carry them through Hex.
constexpr std::uint32_t kVistorID = 0x18000021;
constexpr std::uint32_t kPelnaID = 0x10000012;
constexpr std::uint32_t kHubID = 0x40000007;
constexpr std::uint32_t kPowerID = 0x60000005;

// These build the exact text the rig's event record holds, such as "dev+ " followed by the hex
// identifier, so whole event lists can be compared. LogLine adds the message code in decimal: code
// 6 gives "log " + Hex(id) + " 6".
std::string Line(const char* what, std::uint32_t id) { return std::string(what) + " " + Hex(id); }
std::string LogLine(std::uint32_t id, int code) { return "log " + Hex(id) + " " + std::to_string(code); }

// Any identifier outside the Pelna family gets a Vistor model, so this helper is used only for the
// two panel identifiers.
std::shared_ptr<qorsim::DeviceModel> PanelModelFor(std::uint32_t id) {
    if (DeviceFamily(id) == kFamilyPelna) return std::make_shared<qorsim::PelnaModel>(id);
    return std::make_shared<qorsim::VistorModel>(id);
}

// Logs messages whose code is their own number until the panel's log number
// is `logNum` (Pelna: the newest record's place; Vistor: the count).
void FillLog(qorsim::DeviceModel& model, std::uint32_t logNum) {
    // Pelna: a log never written to starts at place 0, and each later message goes to the place
    // after the newest, wrapping at LogLength. Filling an empty log to 10 therefore logs eleven
    // messages with codes 0 to 10, the newest at place 10. The code is truncated to a byte, so
    // places above 255 repeat earlier codes.
    if (auto* pelna = dynamic_cast<qorsim::PelnaModel*>(&model)) {
        while (!pelna->Pelna.Logged || pelna->State.Status.LogNum != logNum) {
            const std::uint32_t next = pelna->Pelna.Logged ? (pelna->State.Status.LogNum + 1) % pelna->LogLength() : 0;
            pelna->AddEvent({0, static_cast<std::uint8_t>(next), 0, 0, 0});
        }
    } else if (auto* vistor = dynamic_cast<qorsim::VistorModel*>(&model)) {
        // Vistor: each code is the count before its message is added. Filling an empty log to 10
        // logs codes 0 to 9, so the newest message is 9, one below the log number.
        while (vistor->State.Status.LogNum != logNum)
            vistor->AddEvent({0, static_cast<std::uint8_t>(vistor->State.Status.LogNum), 0, 0, {}});
    }
}

// Log numbers asked by command 10 (4 bytes) or 16 (2 bytes), from request `from` on.
std::vector<std::uint32_t> LogNumbersAsked(const qorsim::SimTransport& sim, std::size_t from) {
    // Requests are scanned from index `from` of the simulator's whole list. Callers pass a
    // RequestCount taken earlier to skip what came before it.
    std::vector<std::uint32_t> numbers;
    const auto requests = sim.Requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const Bytes& d = requests[i].Data;
        // The length tells the two forms apart: 5 bytes for command 10 with a little-endian 4-byte
        // number, and 3 bytes for command 16 with a 2-byte one. For example, {10, 0xFF, 0x01, 0,
        // 0} gives 511. Any other request is skipped.
        if (d.size() == 5 && d[0] == 10)
            numbers.push_back(d[1] | (d[2] << 8) | (d[3] << 16) | (static_cast<std::uint32_t>(d[4]) << 24));
        else if (d.size() == 3 && d[0] == 16) numbers.push_back(d[1] | (d[2] << 8));
    }
    return numbers;
}

std::size_t CountOf(const std::vector<std::uint8_t>& commands, std::uint8_t command, std::size_t from = 0) {
    // A start at or past the end counts nothing, instead of forming an iterator beyond end().
    if (from >= commands.size()) return 0;
    return static_cast<std::size_t>(
        std::count(commands.begin() + static_cast<std::ptrdiff_t>(from), commands.end(), command));
}

}  // namespace

TEST(QoScanThread, APanelThatStopsAnsweringIsTriedFiveTimesThenReportedOnce) {
    ScanRig rig;
    auto panel = std::make_shared<Switchable>(PanelModelFor(kVistorID));
    rig.Sim.Add(panel);
    ASSERT_NE(rig.Channel->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));

    std::size_t from = 0;
    {
        // Silencing and taking the command count happen under the simulator's lock. This way
        // `from` marks the first command the silent panel receives, and no answered command slips
        // in after it.
        auto lock = rig.Sim.Lock();
        panel->Silent = true;
        from = panel->Commands.size();
    }
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev-", kVistorID)));
    // Three more passes of silence.
    ASSERT_TRUE(WaitForSim(rig.Sim, [&] { return CountOf(panel->Commands, kQoCmdReadID, from) >= 3; }));
    std::vector<std::uint8_t> silent;
    {
        auto lock = rig.Sim.Lock();
        silent.assign(panel->Commands.begin() + static_cast<std::ptrdiff_t>(from), panel->Commands.end());
    }
    // Five status tries, then one identification a pass and nothing else.
    ASSERT_GE(silent.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(silent.begin(), silent.begin() + 5),
              std::vector<std::uint8_t>(5, kQoCmdReadStatus));
    EXPECT_EQ(CountOf(silent, kQoCmdReadID), silent.size() - 5);
    // Across all the silent passes the device goes offline once: there is no repeated dev- and no
    // new dev+.
    EXPECT_EQ(rig.Events.Events(), (std::vector<std::string>{Line("dev+", kVistorID), Line("dev-", kVistorID)}));
    EXPECT_FALSE(rig.Channel->GetDeviceByID(kVistorID)->SMOnline());
}

TEST(QoScanThread, APanelThatComesBackReadsItsNewestMessages) {
    struct Case {
        const char* Name;
        std::uint32_t ID;
        std::vector<int> AtFirstConnect;  // log number 10, three messages asked
        std::vector<int> AtReturn;        // two more logged while it was away
    };
    // With log number 10 and three messages asked, Pelna raises 8, 9, 10 and Vistor raises 7, 8, 9
    // (see FillLog). Once the log reaches 12, the startup read of three is made again on return.
    // The message last raised before the silence (10 or 9) is therefore raised a second time.
    const Case cases[] = {
        {"Pelna: the newest message is number L", kPelnaID, {8, 9, 10}, {10, 11, 12}},
        {"Vistor: the newest message is number L - 1", kVistorID, {7, 8, 9}, {9, 10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets a fresh rig, so its event list starts with its own dev+.
        ScanRig rig;
        auto panel = std::make_shared<Switchable>(PanelModelFor(c.ID));
        FillLog(*panel->Inner, 10);
        rig.Sim.Add(panel);
        auto* device = dynamic_cast<TQoControlDevice*>(rig.Channel->AddDevice(c.ID, u"", nullptr));
        ASSERT_NE(device, nullptr);
        // This turns on reading the newest messages at connection, three of them.
        device->SetIsStartupLogRead(true);
        device->SetStartupLogReadEventCount(3);
        ASSERT_TRUE(rig.Channel->Open(true));

        std::vector<std::string> expected{Line("dev+", c.ID)};
        for (int n : c.AtFirstConnect) expected.push_back(LogLine(c.ID, n));
        // The wait is for at least as many events as expected, and then the whole list is
        // compared, so extra or reordered events still fail.
        ASSERT_TRUE(rig.Events.WaitUntil([&](const auto& e) { return e.size() >= expected.size(); }));
        EXPECT_EQ(rig.Events.Events(), expected);

        {
            auto lock = rig.Sim.Lock();
            panel->Silent = true;
        }
        ASSERT_TRUE(rig.Events.WaitFor(Line("dev-", c.ID)));
        // Events from this mark on belong to the panel's return.
        const std::size_t mark = rig.Events.Size();
        {
            // Two messages are logged while the panel is silent, and it answers again in the same
            // locked step. The first poll after the return therefore already sees log number 12.
            auto lock = rig.Sim.Lock();
            FillLog(*panel->Inner, 12);
            panel->Silent = false;
        }
        std::vector<std::string> back{Line("dev+", c.ID)};
        for (int n : c.AtReturn) back.push_back(LogLine(c.ID, n));
        ASSERT_TRUE(rig.Events.WaitUntil([&](const auto& e) { return e.size() >= mark + back.size(); }));
        EXPECT_EQ(rig.Events.Since(mark), back);
    }
}

TEST(QoScanThread, AVistorLogOfNothingOrOneThatGoesDownIsNoFloodOfReads) {
    ScanRig rig;
    auto model = std::make_shared<qorsim::VistorModel>(kVistorID);
    rig.Sim.Add(model);
    auto* device = dynamic_cast<TQoControlDevice*>(rig.Channel->AddDevice(kVistorID, u"", nullptr));
    ASSERT_NE(device, nullptr);
    device->SetIsStartupLogRead(true);
    // Twenty messages are asked at connection, far more than this log ever holds.
    device->SetStartupLogReadEventCount(20);
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    // Log number 0: nothing to read at connection.
    const std::size_t polled = rig.Sim.RequestCount();
    ASSERT_TRUE(WaitForRequests(rig.Sim, polled + 3));
    EXPECT_TRUE(LogNumbersAsked(rig.Sim, 0).empty());

    // Two messages: 0 and 1.
    std::size_t from = rig.Sim.RequestCount();
    {
        auto lock = rig.Sim.Lock();
        model->AddEvent({0, 50, 0, 0, {}});
        model->AddEvent({0, 51, 0, 0, {}});
    }
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 51)));
    // With count 2 and nothing read yet, exactly records 0 and 1 are asked, not twenty.
    EXPECT_EQ(LogNumbersAsked(rig.Sim, from), (std::vector<std::uint32_t>{0, 1}));

    // The panel's log starts again (its number goes down to 1): no reads...
    from = rig.Sim.RequestCount();
    {
        auto lock = rig.Sim.Lock();
        // The log is wiped and restarted under the lock, so the next poll sees the count fall from
        // 2 to 1 in one step.
        model->Log.assign(model->LogLength(), {});
        model->State.Status.LogNum = 0;
        model->AddEvent({0, 60, 0, 0, {}});
    }
    // The drop is taken as the new starting point: message 60, though new, is never asked for, as
    // checked at the end.
    ASSERT_TRUE(WaitForRequests(rig.Sim, from + 3));
    EXPECT_TRUE(LogNumbersAsked(rig.Sim, from).empty());
    // ...and counting goes on from there.
    from = rig.Sim.RequestCount();
    {
        auto lock = rig.Sim.Lock();
        // The count is 2 again, one past the new starting point, so only record 1 is asked.
        model->AddEvent({0, 61, 0, 0, {}});
    }
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 61)));
    EXPECT_EQ(LogNumbersAsked(rig.Sim, from), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(rig.Events.Count(LogLine(kVistorID, 60)), 0u);
}

TEST(QoScanThread, PelnaMessagesAroundTheEndOfTheRingAreAllRead) {
    struct Case {
        const char* Name;
        std::uint8_t Config;
        std::uint32_t Start;
        std::vector<std::uint32_t> Asked;
    };
    // Config 0x00 and 0x40 give the ring sizes the case names state. With the newest message two
    // places before the end, the four new messages land on the last place and then on 0, 1 and 2.
    const Case cases[] = {
        {"128 records", 0x00, 126, {127, 0, 1, 2}},
        {"512 records", 0x40, 510, {511, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScanRig rig;
        auto model = std::make_shared<qorsim::PelnaModel>(kPelnaID);
        // Config is set before FillLog, which wraps its places at the model's LogLength.
        model->Pelna.Config = c.Config;
        FillLog(*model, c.Start);
        rig.Sim.Add(model);
        ASSERT_NE(rig.Channel->AddDevice(kPelnaID, u"", nullptr), nullptr);
        ASSERT_TRUE(rig.Channel->Open(true));
        ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kPelnaID)));
        // The count is taken after connection, so only the reads of the four new messages are
        // checked.
        const std::size_t from = rig.Sim.RequestCount();
        {
            auto lock = rig.Sim.Lock();
            // All four are logged in one locked step, so a poll sees them together and has to read
            // across the wrap.
            for (std::uint8_t code = 201; code <= 204; ++code) model->AddEvent({0, code, 0, 0, 0});
        }
        ASSERT_TRUE(rig.Events.WaitFor(LogLine(kPelnaID, 204)));
        EXPECT_EQ(LogNumbersAsked(rig.Sim, from), c.Asked);
        const auto events = rig.Events.Events();
        // The last four events must be the four codes in logging order; the wrap must not reorder
        // them.
        EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
                  (std::vector<std::string>{LogLine(kPelnaID, 201), LogLine(kPelnaID, 202), LogLine(kPelnaID, 203),
                                            LogLine(kPelnaID, 204)}));
        // The ring's length was asked once (configuration, command 2).
        EXPECT_EQ(CountOf(CommandsSince(rig.Sim, 0), kQoCmdReadConfig), 1u);
    }
}

TEST(QoScanThread, AStatusReadByAnotherThreadDoesNotHideNewMessages) {
    ScanRig rig;
    auto model = std::make_shared<qorsim::VistorModel>(kVistorID);
    rig.Sim.Add(model);
    auto* device = dynamic_cast<TQoControlDevice*>(rig.Channel->AddDevice(kVistorID, u"", nullptr));
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    {
        // The user-interface thread reads the status (as the event-log
        // window does) while polling waits for the channel.
        TQoChannelLock transaction(*rig.Channel);
        {
            auto lock = rig.Sim.Lock();
            // The message is logged while the channel is held, so the polling thread cannot see
            // the new count before ReadStatus does.
            model->AddEvent({0, 77, 0, 0, {}});
        }
        // ReadStatus brings the device's log number to 1 itself. After the lock is released, the
        // polling thread must still read message 77 rather than treat the stored number as already
        // seen.
        ASSERT_TRUE(device->ReadStatus());
        EXPECT_EQ(device->LogMsgNum(), 1u);
    }
    EXPECT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 77)));
    // The message is raised exactly once: it is neither hidden nor raised twice.
    EXPECT_EQ(rig.Events.Count(LogLine(kVistorID, 77)), 1u);
}

TEST(QoScanThread, APanelStatusEventComesOnlyWithNewMessages) {
    ScanRig rig;
    auto model = std::make_shared<qorsim::VistorModel>(kVistorID);
    rig.Sim.Add(model);
    ASSERT_NE(rig.Channel->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    // A status change alone raises nothing.
    std::size_t from = rig.Sim.RequestCount();
    {
        auto lock = rig.Sim.Lock();
        // This changes the status alone, with no message logged.
        model->State.Status.LoopOnGuardMask[0] = 0x03;
    }
    // After three requests, the only event is still the dev+ from connection.
    ASSERT_TRUE(WaitForRequests(rig.Sim, from + 3));
    EXPECT_EQ(rig.Events.Size(), 1u);
    // With a new message: the status, then the message.
    {
        auto lock = rig.Sim.Lock();
        model->AddEvent({0, 6, 1, 1, {}});
    }
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 6)));
    // Since(1) skips the connection's dev+. The status event must come before its message.
    EXPECT_EQ(rig.Events.Since(1), (std::vector<std::string>{Line("status", kVistorID), LogLine(kVistorID, 6)}));
    EXPECT_EQ(rig.Channel->GetDeviceByID(kVistorID) != nullptr, true);
    // A new message without a status change: the message alone.
    {
        auto lock = rig.Sim.Lock();
        model->AddEvent({0, 9, 0, 0, {}});
    }
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 9)));
    // Since(3) skips dev+, the status event and message 6, so the second message brings no status
    // event with it.
    EXPECT_EQ(rig.Events.Since(3), (std::vector<std::string>{LogLine(kVistorID, 9)}));
}

TEST(QoScanThread, PowerSupplyStatusBitsBecomeEvents) {
    struct Step {
        std::uint8_t Status;
        std::vector<int> Codes;  // after the status event
    };
    const Step steps[] = {
        {0x81, {13, 25}},  // mains lost, tamper
        {0x80, {14}},      // mains back
        {0x00, {26}},      // tamper gone
        {0x10, {3}},       // switched off
        {0x00, {}},        // bit 4 clears: the status alone
        {0x02, {15}},      // battery low
        {0x06, {15}},      // the other battery bit as well
        {0x04, {}},        // one of them still set
        {0x00, {16}},      // both clear: battery restored
    };
    ScanRig rig;
    // The power supply has only its ID set; the steps below drive its status byte.
    qorsim::PowerState power;
    power.ID = kPowerID;
    auto model = std::make_shared<qorsim::PowerModel>(power);
    rig.Sim.Add(model);
    ASSERT_NE(rig.Channel->AddDevice(kPowerID, u"", nullptr), nullptr);
    // The messages vector keeps each full message for the field checks at the end. The mutex is
    // needed because the handler runs on the polling thread while the test thread reads the
    // vector.
    std::vector<TQoEventMsg> messages;
    std::mutex messagesLock;
    rig.Controller.SetOnDeviceLogMsg([&](TQoObject*, std::uint32_t id, const TQoEventMsg& m) {
        {
            std::lock_guard lock(messagesLock);
            messages.push_back(m);
        }
        // The handler still records the line, so the waits on rig.Events keep working with this
        // handler in place.
        rig.Events.Add(LogLine(id, m.Code));
    });
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kPowerID)));
    for (const auto& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.Status));
        const std::size_t mark = rig.Events.Size();
        {
            auto lock = rig.Sim.Lock();
            // Each step writes the whole status byte, and the expected codes follow from the bits
            // that changed since the previous step. For example, going from 0x81 to 0x80 clears
            // bit 0 and gives code 14 alone.
            model->State.Status = step.Status;
        }
        std::vector<std::string> expected{Line("status", kPowerID)};
        for (int code : step.Codes) expected.push_back(LogLine(kPowerID, code));
        // The wait is for at least the status event plus the step's codes; the exact comparison
        // comes after one more poll.
        ASSERT_TRUE(rig.Events.WaitUntil([&](const auto& e) { return e.size() >= mark + expected.size(); }));
        // One more poll, so nothing further is pending.
        const std::size_t polled = rig.Sim.RequestCount();
        ASSERT_TRUE(WaitForRequests(rig.Sim, polled + 2));
        EXPECT_EQ(rig.Events.Since(mark), expected);
    }
    std::lock_guard lock(messagesLock);
    ASSERT_FALSE(messages.empty());
    for (const auto& m : messages) {
        // Packed fields are copied before they are compared.
        const std::uint32_t id = m.ID;
        const double date = m.Date;
        const TQoLoopMask loops = m.Arg3;
        EXPECT_EQ(id, kPowerID);
        EXPECT_EQ(m.Arg1 + m.Arg2, 0);
        EXPECT_EQ(loops, TQoLoopMask{});
        EXPECT_GT(date, 40000.0);  // the PC's date and time
    }
}

TEST(QoScanThread, AHubThatFallsSilentTakesItsDevicesOfflineAfterItself) {
    ScanRig rig;
    auto hubModel = std::make_shared<qorsim::HubModel>();
    hubModel->State.ID = kHubID;
    // The Vistor panel is attached and added first and the Pelna panel second, so the expected
    // events list them in reverse.
    hubModel->Attach(PanelModelFor(kVistorID));
    hubModel->Attach(PanelModelFor(kPelnaID));
    auto hub = std::make_shared<Switchable>(hubModel);
    rig.Sim.Add(hub);
    // The panels are added to the hub's driver, not to the channel, so they are polled through the
    // hub.
    auto* driver = dynamic_cast<TQoHub*>(rig.Channel->AddDevice(kHubID, u"", nullptr));
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(driver->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_NE(driver->AddDevice(kPelnaID, u"", nullptr), nullptr);
    ASSERT_TRUE(rig.Channel->Open(true));
    // The hub first, then its devices from the last to the first.
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    EXPECT_EQ(rig.Events.Events(),
              (std::vector<std::string>{Line("hub+", kHubID), Line("dev+", kPelnaID), Line("dev+", kVistorID)}));

    // Silent from its next answer check on: a poll of a device behind it
    // that is under way ends first.
    std::size_t from = 0;
    {
        auto lock = rig.Sim.Lock();
        hub->SilenceAt = kQoCmdReadID;
        from = hub->Commands.size();
    }
    ASSERT_TRUE(rig.Events.WaitFor(Line("hub-", kHubID)));
    // Silent passes: one answer check each, no forward to the devices.
    ASSERT_TRUE(WaitForSim(rig.Sim, [&] { return CountOf(hub->Commands, kQoCmdReadID, from) >= 8; }));
    // Since(3) skips the three connection events. Going offline keeps the hub-first, last-to-first
    // order of connecting.
    EXPECT_EQ(rig.Events.Since(3),
              (std::vector<std::string>{Line("hub-", kHubID), Line("dev-", kPelnaID), Line("dev-", kVistorID)}));
    {
        auto lock = rig.Sim.Lock();
        // Commands before the first check may belong to the poll that was under way. From that
        // check on, every command must be an identification of the hub.
        std::vector<std::uint8_t> asked(hub->Commands.begin() + static_cast<std::ptrdiff_t>(from), hub->Commands.end());
        const auto firstCheck = std::find(asked.begin(), asked.end(), kQoCmdReadID);
        EXPECT_TRUE(std::all_of(firstCheck, asked.end(), [](std::uint8_t c) { return c == kQoCmdReadID; }));
        // The hub is allowed to answer again.
        hub->Silent = false;
    }
    // Back: the hub, then its devices again.
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID), 2));
    // Since(6) skips the three connection and three disconnection events.
    EXPECT_EQ(rig.Events.Since(6),
              (std::vector<std::string>{Line("hub+", kHubID), Line("dev+", kPelnaID), Line("dev+", kVistorID)}));
}

TEST(QoScanThread, TheSerialPortRestartsAfterTenPassesWithoutAnswers) {
    RegisterDrivers();
    ScopedScanPauses pauses;
    // The rig is built by hand on the recording fake port instead of ScanRig, so that port opens
    // can be counted.
    TQoController controller(nullptr);
    linktest::FakeLink link(true, &controller);
    // The shortest link delays keep each pass short, so twenty-odd passes fit within the deadline
    // below.
    link.Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    link.Channel->SetLinkDelay(TQoChannel::kMinLinkTime);
    // The hub answers its identification; the panel behind it never answers.
    std::mutex lock;
    std::vector<std::string> seen;
    // One open is counted already, because Open below opens the port before any request reaches
    // Answer.
    std::size_t opens = 1;
    // This runs for each request the channel sends. A rise in the fake port's Open count since the
    // last request is written as "restart" before this request's own entry.
    link.Answer = [&](const qorsim::SimRequest& r) -> std::optional<Bytes> {
        std::size_t nowOpen = 0;
        for (const auto& e : link.Port->Events()) nowOpen += e.Kind == qor::platform::FakeSerialPort::Op::Open;
        std::lock_guard hold(lock);
        if (nowOpen != opens) seen.push_back("restart");
        opens = nowOpen;
        // Only the hub's identification gets a reply. Every other request, including each one
        // forwarded to the panel, goes unanswered.
        if (r.Address == kHubID && r.Data == Bytes{kQoCmdReadID}) {
            seen.push_back("hub");
            return linktest::FakeLink::Reply(r, qorsim::IdentityReply(kHubID, 1));
        }
        return std::nullopt;
    };
    auto* hub = dynamic_cast<TQoHub*>(link.Channel->AddDevice(kHubID, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(hub->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_TRUE(link.Channel->Open(true));
    // The deadline fails the test instead of letting it hang if the restarts never come.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard hold(lock);
            // The loop stops once two restarts are seen and the hub has been checked again after
            // the second one.
            if (std::count(seen.begin(), seen.end(), "restart") >= 2 && seen.back() == "hub") break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    link.Channel->Close();
    std::lock_guard hold(lock);
    // Ten passes (one hub check each), a restart, ten more, a restart.
    std::vector<std::string> expected(10, "hub");
    expected.push_back("restart");
    expected.insert(expected.end(), 10, "hub");
    expected.push_back("restart");
    expected.push_back("hub");
    // Only the first 23 entries are compared, because more checks may land between the stop and
    // Close.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 23), expected);
    // Hub mode survives both restarts.
    EXPECT_TRUE(link.Channel->HubMode());
}

TEST(QoScanThread, ClosingRaisesTheDisconnectionsBeforeCloseReturns) {
    struct Case {
        const char* Name;
        bool Hub;
        std::vector<std::string> Expected;
    };
    // Closing takes the panels offline with the last added first. Behind a hub, the hub itself
    // goes last, the reverse of the order seen when a hub falls silent.
    const Case cases[] = {
        {"direct", false, {Line("dev-", kPelnaID), Line("dev-", kVistorID)}},
        {"behind a hub", true, {Line("dev-", kPelnaID), Line("dev-", kVistorID), Line("hub-", kHubID)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScanRig rig;
        if (c.Hub) {
            auto hubModel = std::make_shared<qorsim::HubModel>();
            hubModel->State.ID = kHubID;
            hubModel->Attach(PanelModelFor(kVistorID));
            hubModel->Attach(PanelModelFor(kPelnaID));
            rig.Sim.Add(hubModel);
            auto* hub = dynamic_cast<TQoHub*>(rig.Channel->AddDevice(kHubID, u"", nullptr));
            ASSERT_NE(hub, nullptr);
            hub->AddDevice(kVistorID, u"", nullptr);
            hub->AddDevice(kPelnaID, u"", nullptr);
        } else {
            rig.Sim.Add(PanelModelFor(kVistorID));
            rig.Sim.Add(PanelModelFor(kPelnaID));
            rig.Channel->AddDevice(kVistorID, u"", nullptr);
            rig.Channel->AddDevice(kPelnaID, u"", nullptr);
        }
        ASSERT_TRUE(rig.Channel->Open(true));
        ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
        ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kPelnaID)));
        const std::size_t mark = rig.Events.Size();
        rig.Channel->Close();
        // The events are compared straight after Close with no wait, so every disconnection must
        // be raised before Close returns.
        EXPECT_EQ(rig.Events.Since(mark), c.Expected);
        EXPECT_FALSE(rig.Channel->ScanInProgress());
    }
}

TEST(QoScanThread, DestroyingAnOpenChannelStopsPollingFirst) {
    ScanRig rig;
    rig.Sim.Add(PanelModelFor(kVistorID));
    // A channel of the controller's that the test owns itself.
    auto channel = std::make_unique<TQoSerialChannel>(&rig.Controller, 9, static_cast<std::uint8_t>(rig.Com), u"");
    rig.OnLine(channel.get());
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    ASSERT_NE(channel->AddDevice(kVistorID, u"", nullptr), nullptr);
    ASSERT_TRUE(channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    // The channel is destroyed while polling runs. The last event is checked without waiting, so
    // its dev- must come before destruction finishes.
    channel.reset();
    EXPECT_EQ(rig.Events.Events().back(), Line("dev-", kVistorID));
}

TEST(QoScanThread, AStopCutsEveryPauseShort) {
    struct Case {
        const char* Name;
        bool Online;  // answers first, then falls silent: the pause between status tries
    };
    const Case cases[] = {{"the pause after a pass without answers", false}, {"the pause between status tries", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScanRig rig;
        // Ten minutes each: a stop that did not cut them short would hang.
        ScopedScanPauses pauses(600000, 600000);
        auto panel = std::make_shared<Switchable>(PanelModelFor(kVistorID));
        // In the offline case the panel is silent from the start. It never connects, and the
        // thread reaches the pause after a pass without answers.
        panel->Silent = !c.Online;
        rig.Sim.Add(panel);
        ASSERT_NE(rig.Channel->AddDevice(kVistorID, u"", nullptr), nullptr);
        ASSERT_TRUE(rig.Channel->Open(true));
        std::size_t from = 0;
        if (c.Online) {
            ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
            // The lock is held until the end of this block, so `from` counts the commands up to
            // the silence.
            auto lock = rig.Sim.Lock();
            panel->Silent = true;
            from = panel->Commands.size();
        }
        // Asked and not answered: the thread is in its pause or about to be.
        ASSERT_TRUE(WaitForSim(rig.Sim, [&] { return panel->Commands.size() > from; }));
        // Close runs on its own thread, so the test can give up after 30 seconds instead of
        // hanging.
        auto closing = std::async(std::launch::async, [&] { rig.Channel->Close(); });
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(rig.Channel->ScanInProgress());
        // A device still counted online leaves with its event.
        if (c.Online) {
            EXPECT_EQ(rig.Events.Events().back(), Line("dev-", kVistorID));
        }
    }
}

TEST(QoScanThread, AHandlerThatThrowsCostsOnlyItsPass) {
    ScanRig rig;
    auto model = std::make_shared<qorsim::VistorModel>(kVistorID);
    rig.Sim.Add(model);
    ASSERT_NE(rig.Channel->AddDevice(kVistorID, u"", nullptr), nullptr);
    rig.Controller.SetOnDeviceLogMsg([&](TQoObject*, std::uint32_t id, const TQoEventMsg& m) {
        rig.Events.Add(LogLine(id, m.Code));
        // The handler throws after recording, so the event list shows it was reached for code 1.
        if (m.Code == 1) throw std::runtime_error("handler fails");
    });
    ASSERT_TRUE(rig.Channel->Open(true));
    ASSERT_TRUE(rig.Events.WaitFor(Line("dev+", kVistorID)));
    {
        auto lock = rig.Sim.Lock();
        model->AddEvent({0, 1, 0, 0, {}});
        model->AddEvent({0, 2, 0, 0, {}});
    }
    // The failing message is not raised again; the next one still comes.
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 2)));
    {
        auto lock = rig.Sim.Lock();
        // A third message after the throw shows that later passes still read the log.
        model->AddEvent({0, 3, 0, 0, {}});
    }
    ASSERT_TRUE(rig.Events.WaitFor(LogLine(kVistorID, 3)));
    // Code 1 appears once: the message whose handler threw is not read again.
    EXPECT_EQ(rig.Events.Count(LogLine(kVistorID, 1)), 1u);
    rig.Channel->Close();
    // Polling was still running at Close, so the device leaves with its dev- event.
    EXPECT_EQ(rig.Events.Events().back(), Line("dev-", kVistorID));
}

TEST(QoScanThread, PollDeviceRefusesWhatItCannotPoll) {
    ScanRig rig;
    rig.Sim.Add(PanelModelFor(kVistorID));
    TQoDevice* panel = rig.Channel->AddDevice(kVistorID, u"", nullptr);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(rig.Channel->Open(false));
    TQoScanThread thread(true, rig.Channel);  // never started
    // A null device is refused.
    EXPECT_FALSE(thread.PollDevice(nullptr));
    // A device of another tree is not touched.
    TQoVistor stranger(nullptr, kVistorID, u"", nullptr);
    EXPECT_FALSE(thread.PollDevice(&stranger));
    // The channel's own device is polled directly. It goes online and raises its dev+, the one
    // event in the list.
    EXPECT_TRUE(thread.PollDevice(panel));
    EXPECT_TRUE(panel->SMOnline());
    EXPECT_EQ(rig.Events.Events(), std::vector<std::string>{Line("dev+", kVistorID)});
    // Without a controller nothing is polled.
    TQoSerialChannel orphan(nullptr, 2, static_cast<std::uint8_t>(rig.Com), u"");
    TQoScanThread lone(true, &orphan);
    // The device is added to the orphan channel, yet PollDevice still refuses it.
    EXPECT_FALSE(lone.PollDevice(orphan.AddDevice(kVistorID, u"", nullptr)));
}
