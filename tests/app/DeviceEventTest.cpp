// The device events on their way to the monitoring window, and the key
// presented at the key reader or at the panel.
#include "DeviceRig.h"
#include "EventWindows.h"

#include "app/dialogs/uSettingsForm.h"
#include "core/QoKeyManager.h"
#include "platform/Clock.h"
#include "tests/sim/SimKeyReader.h"

#include <chrono>
#include <future>
#include <thread>

namespace {

constexpr std::uint32_t kPelnaID = 0x10000021;

template <class Predicate>
bool WaitFor(Predicate done) {
    return WaitUntil(done, 20000);
}

bool HasCode(const std::vector<TQoEventMsg>& events, std::uint8_t code) {
    for (const TQoEventMsg& e : events)
        if (e.Code == code) return true;
    return false;
}

class DeviceEventTest : public DeviceCommandTest {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Pty, DeviceEventTest, ::testing::Values(TestLink::Pty), LinkName);

TEST_P(DeviceEventTest, EventsReachTheDockedMonitoringWindowOnly) {
    auto panel = Attach(std::make_shared<qorsim::PelnaModel>(kPelnaID, 0x06, qorsim::CodeKey("1")));
    auto* monitor = new RecordingRTMForm();
    QPointer<RecordingRTMForm> alive(monitor);
    DockChildForm(monitor);
    const double before = qor::platform::Now();
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitFor([&] { return HasCode(monitor->Events, 254); })) << "no connection event";
    for (const TQoEventMsg& e : monitor->Events) {
        if (e.Code != 254) continue;
        EXPECT_EQ(e.ID, 0u);
        EXPECT_EQ(e.Arg1, 0);
        EXPECT_GE(e.Date, before - 1.0 / 86400);
        EXPECT_LE(e.Date, qor::platform::Now() + 1.0 / 86400);
    }

    // A message logged by the panel comes as it was read (the first record
    // of an empty ring keeps the log number at 0; the second is new).
    {
        auto lock = Sim->Lock();
        panel->AddEvent({1700000000, 76, 1, 2, 0x01});
        panel->AddEvent({1700000000, 77, 3, 4, 0x05});
    }
    ASSERT_TRUE(WaitFor([&] { return HasCode(monitor->Events, 77); })) << "no log message";
    for (const TQoEventMsg& e : monitor->Events) {
        if (e.Code != 77) continue;
        EXPECT_EQ(e.ID, kPelnaID);
        EXPECT_EQ(e.Arg1, 3);
        EXPECT_EQ(e.Arg2, 4);
    }

    // The channel closing under the window: its polling thread reports the
    // panel gone.
    Channel()->Close();
    ASSERT_TRUE(WaitFor([&] { return HasCode(monitor->Events, 255); })) << "no disconnection event";

    // With the event-log window docked the events are dropped.
    auto* log = NewEventLogForm();
    DockChildForm(log);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    DeviceConnectedHandler(nullptr, kPelnaID, nullptr);
    TQoEventMsg msg;
    msg.Code = 5;
    DeviceLogMsgHandler(nullptr, kPelnaID, msg);
    QCoreApplication::processEvents();
    EXPECT_EQ(log->lvListView->Count(), 0);
}

TEST_P(DeviceEventTest, HandlersNeverWaitForTheUserInterface) {
    auto* monitor = new RecordingRTMForm();
    DockChildForm(monitor);
    constexpr int kCount = 500;
    // The user-interface thread is busy (it waits here without running its
    // events) while a polling thread raises events.
    auto raised = std::async(std::launch::async, [] {
        for (int i = 0; i < kCount; ++i) {
            TQoEventMsg msg;
            msg.ID = kPelnaID;
            msg.Code = static_cast<std::uint8_t>(1 + i % 200);
            msg.Arg1 = static_cast<std::uint8_t>(i);
            DeviceLogMsgHandler(nullptr, kPelnaID, msg);
            DeviceDisconnectedHandler(nullptr, kPelnaID);
        }
    });
    ASSERT_EQ(raised.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a handler waited";
    EXPECT_TRUE(monitor->Events.empty());  // nothing touched the window off its thread
    QCoreApplication::processEvents();
    ASSERT_EQ(monitor->Events.size(), 2u * kCount);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(monitor->Events[2 * i].Arg1, static_cast<std::uint8_t>(i));
        EXPECT_EQ(monitor->Events[2 * i + 1].Code, 255);
    }
}

TEST_P(DeviceEventTest, KeyFromTheKeyReader) {
    qorsim::LinkSim readerLine;
    ASSERT_TRUE(readerLine.Ok());
    qorsim::BindCom(kKeyReaderCom, readerLine.SlavePath());
    auto reader = std::make_shared<qorsim::KeyReaderModel>();
    readerLine.Add(reader);
    Attach(std::make_shared<qorsim::PelnaModel>(kPelnaID, 0x06, qorsim::CodeKey("1")));
    QorSettings.UseKeyReader = true;
    QorSettings.KeyReaderPort = kKeyReaderCom;
    ASSERT_TRUE(Connect());
    TQoKeyController* controller = KeyReaderManager->Controller();
    ASSERT_TRUE(controller->Connected());
    EXPECT_EQ(controller->Port(), kKeyReaderCom);

    const qorsim::KeyReaderModel::Key key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    reader->PresentKey(key);
    const std::optional<TQoKey> read = ReadKeyID(kPelnaID);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, TQoKey(key));

    // No key for 20 polls: none. A key whose first byte is 0 is no key.
    {
        qor::platform::Pauses shortPolls = qor::platform::CurrentPauses();
        shortPolls.KeyReaderPollMs = 1;
        const qor::platform::ScopedTime time(shortPolls);
        reader->PresentKey({0, 1, 2, 3, 4, 5, 6}, true);
        const std::size_t readsBefore = reader->KeyReads();
        EXPECT_FALSE(ReadKeyID(kPelnaID).has_value());
        EXPECT_EQ(reader->KeyReads() - readsBefore, static_cast<std::size_t>(kKeyReaderPolls));
    }

    // Disconnecting closes the reader's port.
    Form->aSetDeviceLink->trigger();
    EXPECT_FALSE(controller->Connected());
    readerLine.Stop();
}

TEST_P(DeviceEventTest, KeyFromThePanelWithoutTheReader) {
    auto panel = Attach(std::make_shared<qorsim::PelnaModel>(kPelnaID, 0x06, qorsim::CodeKey("1")));
    ASSERT_TRUE(Connect());
    EXPECT_FALSE(KeyReaderManager->Controller()->Connected());
    const TQoKey key{'4', '2', '4', '2', 0, 0, 0};
    {
        auto lock = Sim->Lock();
        panel->State.LastKey = key;
    }
    bool busy = false;
    SetKeyIDSource([&](std::uint32_t id) {
        busy = TQorBusyGuard::Busy();
        return ReadPresentedKey(id);
    });
    const std::optional<TQoKey> read = ReadKeyID(kPelnaID);
    SetKeyIDSource(nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, key);
    EXPECT_TRUE(busy);
    // Another device's ID reads nothing.
    EXPECT_FALSE(ReadKeyID(0x10000022).has_value());
}

TEST_P(DeviceEventTest, SettingsDialogHandsTheKeyReaderItsPort) {
    ASSERT_TRUE(TfrmSettingsForm::OnKeyReaderPort);
    TfrmSettingsForm::OnKeyReaderPort(9);
    EXPECT_EQ(KeyReaderManager->Controller()->Port(), 9);
}
