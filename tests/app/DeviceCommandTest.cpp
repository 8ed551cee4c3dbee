// The connection and device commands of the main window against simulated
// devices (a Pelna panel, a hub, a power supply) over a pseudo-terminal and
// over UDP: connect and disconnect, device information, the clock, the master
// code, the closed channel and the texts of the status bar and message boxes.
#include "DeviceRig.h"

#include "app/dialogs/uDeviceInfoForm.h"
#include "app/dialogs/uSetMasterCodeForm.h"
#include "app/dialogs/uSetRTCForm.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimPower.h"

#include <QCursor>

namespace {

constexpr std::uint32_t kPelnaID = 0x10050001;  // base software 5, 6 loops
constexpr std::uint32_t kHubID = 0x40000007;
constexpr std::uint32_t kPowerID = 0x60000003;

const QString kLinkNotFound = "Ошибка в процессе установки связи с прибором.\r\nПрибор не обнаружен.";
const QString kChannelClosed = "Ошибка! Закрыт канал связи.";

// Builds the panel with kPelnaID, 0x06 and the master code `code`. DeviceInformationOfEachKind
// expects this panel to show revision "6.0".
std::shared_ptr<qorsim::PelnaModel> Pelna(const char* code = "1") {
    return std::make_shared<qorsim::PelnaModel>(kPelnaID, 0x06, qorsim::CodeKey(code));
}

// The ID and Upgrade go on the hub state and the master code on the device state. The tests later
// read DeviceTime and MasterCode from that device state. DeviceInformationOfEachKind expects
// Upgrade 0x03 to show as revision "3.0".
std::shared_ptr<qorsim::HubDeviceModel> Hub(const char* code = "1234") {
    qorsim::HubState hub;
    hub.ID = kHubID;
    hub.Upgrade = 0x03;
    qorsim::HubDeviceState device;
    device.MasterCode = qorsim::CodeKey(code);
    return std::make_shared<qorsim::HubDeviceModel>(hub, device);
}

// Only the ID is set and every other field keeps the PowerState defaults.
// DeviceInformationOfEachKind expects these defaults to show revision "2.0".
std::shared_ptr<qorsim::PowerModel> Power() {
    qorsim::PowerState state;
    state.ID = kPowerID;
    return std::make_shared<qorsim::PowerModel>(state);
}

}  // namespace

// Every TEST_P in this file runs twice, once over the pseudo-terminal and once over UDP. LinkName
// names the two runs "Pty" and "Udp".
INSTANTIATE_TEST_SUITE_P(Links, DeviceCommandTest, ::testing::Values(TestLink::Pty, TestLink::Udp), LinkName);

TEST_P(DeviceCommandTest, ConnectsToEachKindOfDeviceAndDisconnects) {
    struct Row {
        const char* what;
        std::shared_ptr<qorsim::DeviceModel> model;
        std::uint32_t id;
        bool hubMode;
    };
    const Row rows[] = {
        {"panel", Pelna(), kPelnaID, false},
        {"hub", Hub(), kHubID, true},
        {"power supply", Power(), kPowerID, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BoxRecorder boxes;
        // Emptying the simulator before adding the row's model makes that model the only device
        // that can answer.
        Sim->RemoveAll();
        Sim->Add(row.model);
        // The status text is preset so that the empty status checked after connecting shows the
        // connect cleared it.
        SetStatusText("left over");
        ASSERT_TRUE(Connect());
        EXPECT_TRUE(boxes.Boxes.empty());
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        ASSERT_EQ(DeviceManager->ChannelCount(), 1);
        EXPECT_EQ(Channel()->ChannelID(), 1u);
        EXPECT_TRUE(Channel()->Connected());
        EXPECT_TRUE(Channel()->ScanInProgress());
        EXPECT_EQ(Channel()->HubMode(), row.hubMode);
        EXPECT_EQ(GetCurrentDevice()->ID(), row.id);
        // The actions are refreshed explicitly before their enabled state and text are read.
        Form->UpdateActions();
        EXPECT_FALSE(Form->aSettings->isEnabled());
        EXPECT_EQ(Form->aSetDeviceLink->text(), "Разорвать связь с прибором");

        // A device is now current, so the same action that connected now disconnects.
        Form->aSetDeviceLink->trigger();  // disconnect
        EXPECT_EQ(DeviceManager->ChannelCount(), 0);
        EXPECT_EQ(GetCurrentDevice(), nullptr);
        Form->UpdateActions();
        EXPECT_TRUE(Form->aSettings->isEnabled());
        EXPECT_EQ(Form->aSetDeviceLink->text(), "Установить связь с прибором");
        EXPECT_TRUE(boxes.Boxes.empty());
    }
}

// No model is added, so the connect attempt finds nothing and reports a single critical box. The
// status bar was already empty when that box was shown.
TEST_P(DeviceCommandTest, NothingAttachedLeavesNoChannel) {
    BoxRecorder boxes;
    Form->aSetDeviceLink->trigger();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, kLinkNotFound);
    EXPECT_EQ(boxes.Boxes[0].Caption, "Ошибка");
    EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Boxes[0].Status, "");
    EXPECT_EQ(DeviceManager->ChannelCount(), 0);
    Form->UpdateActions();
    EXPECT_TRUE(Form->aSettings->isEnabled());
    // The next try finds the device that came meanwhile.
    Sim->Add(Pelna());
    EXPECT_TRUE(Connect());
}

TEST_P(DeviceCommandTest, DeviceInformationOfEachKind) {
    struct Row {
        const char* what;
        std::shared_ptr<qorsim::DeviceModel> model;
        std::uint32_t id;
        QString base, revision;
    };
    const Row rows[] = {
        {"panel", Pelna(), kPelnaID, "5.0", "6.0"},
        {"hub", Hub(), kHubID, "Неопределена", "3.0"},
        {"power supply", Power(), kPowerID, "Неопределена", "2.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BoxRecorder boxes;
        Sim->RemoveAll();
        Sim->Add(row.model);
        ASSERT_TRUE(Connect());
        // These locals are filled inside the modal callback and checked only after trigger()
        // returns.
        QString type, id, base, revision;
        bool waitCursor = false;
        // The callback runs while the info dialog is open. It copies the labels before OK closes
        // the dialog and notes whether a wait cursor is set at that moment.
        WhenModal([&](QWidget* modal) {
            auto* info = qobject_cast<TfrmDeviceInfoForm*>(modal);
            ASSERT_NE(info, nullptr);
            type = info->lblDeviceType->text();
            id = info->lblDeviceID->text();
            base = info->lblBaseSoftwareVersion->text();
            revision = info->lblSoftwareRevision->text();
            waitCursor = QApplication::overrideCursor() != nullptr;
            info->btOK->click();
        });
        SetStatusText("left over");
        Form->aDeviceInfo->trigger();
        EXPECT_EQ(type, QString::fromStdString(GetDeviceTypeName(row.id)));
        // The ID is shown as upper-case hexadecimal. For example, kHubID 0x40000007 shows as
        // "40000007".
        EXPECT_EQ(id, QString::number(row.id, 16).toUpper());
        // Neither the hub nor the power supply has a base software version, so both show
        // "Неопределена".
        EXPECT_EQ(base, row.base);
        EXPECT_EQ(revision, row.revision);
        EXPECT_TRUE(waitCursor);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(Status(), "");  // cleared first
        EXPECT_TRUE(boxes.Boxes.empty());
        // Disconnecting here lets the next row start with no channel open.
        RunCommand(CmdSetDeviceLink);
    }
}

TEST_P(DeviceCommandTest, ClockIsReadShownAndWritten) {
    for (const bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub" : "panel");
        BoxRecorder boxes;
        // Both models are built on every pass but only one is added. The clock is then set on
        // both, so whichever model is attached starts at `start`.
        auto panel = Pelna();
        auto hubModel = Hub();
        Sim->RemoveAll();
        if (hub) Sim->Add(hubModel);
        else Sim->Add(panel);
        const std::uint32_t start = 1700000000;  // 2023-11-14
        {
            // The model state is changed only while the simulator's lock is held.
            auto lock = Sim->Lock();
            panel->State.DeviceTime = start;
            hubModel->Device.DeviceTime = start;
        }
        ASSERT_TRUE(Connect());
        const QDate date(2031, 7, 15);
        const QTime time(8, 9, 10);
        double shown = 0;
        WhenModal([&](QWidget* modal) {
            auto* clock = qobject_cast<TfrmSetRTCForm*>(modal);
            ASSERT_NE(clock, nullptr);
            // Records the date and time the dialog first shows, before the test overwrites them.
            shown = QDateTimeToDateTime(clock->dtpDate->date(), clock->dtpTime->time());
            clock->dtpDate->setDate(date);
            clock->dtpTime->setTime(time);
            clock->btOK->click();
        });
        Form->aSetRTC->trigger();
        // Mapping the shown value back to device time must give `start`, which proves the dialog
        // was filled from the device clock. DateTimeToDeviceTime returns an optional.
        EXPECT_EQ(DateTimeToDeviceTime(shown), start);
        // The expected value goes through the same two conversions the program uses, so the check
        // does not depend on how device time is counted.
        const std::uint32_t expected = *DateTimeToDeviceTime(QDateTimeToDateTime(date, time));
        {
            auto lock = Sim->Lock();
            EXPECT_EQ(hub ? hubModel->Device.DeviceTime : panel->State.DeviceTime, expected);
        }
        EXPECT_TRUE(boxes.Boxes.empty());
        EXPECT_EQ(Status(), "");

        // Cancel writes nothing.
        WhenModal([](QWidget* modal) { qobject_cast<TfrmSetRTCForm*>(modal)->btCancel->click(); });
        RunCommand(CmdSetRTC);
        {
            auto lock = Sim->Lock();
            EXPECT_EQ(hub ? hubModel->Device.DeviceTime : panel->State.DeviceTime, expected);
        }
        EXPECT_TRUE(boxes.Boxes.empty());
        // Disconnect so the next pass can attach the other kind of device.
        RunCommand(CmdSetDeviceLink);
    }
}

TEST_P(DeviceCommandTest, ClockWriteRefusedIsReportedWithItsOwnSentence) {
    // Attach hands back the model so the callback can change its master code.
    auto panel = Attach(Pelna());
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    WhenModal([&](QWidget* modal) {
        {
            // The panel's code changes while the dialog is open.
            auto lock = Sim->Lock();
            // The code the program holds no longer matches the panel, so the clock write that
            // follows is refused.
            panel->State.MasterCode = qorsim::CodeKey("777");
        }
        qobject_cast<TfrmSetRTCForm*>(modal)->btOK->click();
    });
    Form->aSetRTC->trigger();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Ошибка в процессе записи настроек часов прибора.");
    // The status text at the moment of the box is the sentence without its final period, and the
    // status is cleared again afterwards.
    EXPECT_EQ(boxes.Boxes[0].Status, "Ошибка в процессе записи настроек часов прибора");
    EXPECT_EQ(Status(), "");
}

TEST_P(DeviceCommandTest, MasterCodeChangedAfterAWrongThenTheRightCode) {
    for (const bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub" : "panel");
        BoxRecorder boxes;
        // Each kind of device gets its own code, and both codes differ from the stored default.
        auto panel = Pelna("4321");
        auto hubModel = Hub("9876");
        const QString right = hub ? "9876" : "4321";
        Sim->RemoveAll();
        if (hub) Sim->Add(hubModel);
        else Sim->Add(panel);
        ASSERT_TRUE(Connect());
        int requests = 0;
        bool newCodeAsked = false;
        // The stored default code is refused: the request comes, a wrong code
        // brings it back, the right one leads on to the new code.
        WhenModal([&](QWidget* first) {
            ++requests;
            // A QPointer becomes null once its dialog is deleted. The nested handler is passed
            // this pointer to the dialog it follows.
            QPointer<QWidget> closing(first);
            WhenModal(
                [&](QWidget* second) {
                    ++requests;
                    QPointer<QWidget> closing2(second);
                    WhenModal(
                        [&](QWidget* entry) {
                            auto* form = qobject_cast<TfrmSetMasterCodeForm*>(entry);
                            ASSERT_NE(form, nullptr);
                            newCodeAsked = true;
                            QTest::keyClicks(form->ebxMasterCode, "5555");
                            QTest::keyClicks(form->ebxConfirmation, "5555");
                            form->btOK->click();
                        },
                        10000, closing2);
                    // The second request gets the right code, which leads on to the new-code form.
                    AnswerCodeRequest(second, right);
                },
                10000, closing);
            AnswerCodeRequest(first, "999");
        });
        Form->aSetMasterCode->trigger();
        // Exactly two requests were shown, one for the wrong code and one for the right one.
        EXPECT_EQ(requests, 2);
        EXPECT_TRUE(newCodeAsked);
        {
            auto lock = Sim->Lock();
            // The device itself now holds "5555", not only the program.
            EXPECT_EQ(hub ? hubModel->Device.MasterCode : panel->State.MasterCode, qorsim::CodeKey("5555"));
        }
        EXPECT_TRUE(boxes.Boxes.empty());
        EXPECT_EQ(Status(), "");

        // The device keeps the new code: the next command asks for nothing.
        WhenModal([](QWidget* modal) { qobject_cast<TfrmSetRTCForm*>(modal)->btCancel->click(); });
        RunCommand(CmdSetRTC);

        // Cancelling the request ends the command without a word.
        {
            auto lock = Sim->Lock();
            (hub ? hubModel->Device.MasterCode : panel->State.MasterCode) = qorsim::CodeKey("1111");
        }
        // The request dialog is rejected directly through QDialog::reject.
        WhenModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
        RunCommand(CmdSetMasterCode);
        EXPECT_TRUE(boxes.Boxes.empty());
        EXPECT_EQ(Status(), "");
        RunCommand(CmdSetDeviceLink);
    }
}

TEST_P(DeviceCommandTest, ClosedChannelShowsOnlyItsBox) {
    Attach(Pelna());
    ASSERT_TRUE(Connect());
    // The channel is closed under the current device, and the device stays current.
    Channel()->Close();
    // Each of the four commands is run with a fresh recorder on the closed channel.
    for (void (*command)() : {CmdDeviceInfo, CmdSetRTC, CmdSetMasterCode, CmdReadProgram}) {
        BoxRecorder boxes;
        RunCommand(command);
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Text, kChannelClosed);
        // The box appears while the status bar is still empty, and nothing is left in it
        // afterwards.
        EXPECT_EQ(boxes.Boxes[0].Status, "");
        EXPECT_EQ(Status(), "");
    }
}

TEST_P(DeviceCommandTest, SilentDeviceGivesTheCommandsSentence) {
    Attach(Pelna());
    ASSERT_TRUE(Connect());
    // The channel stays open, but no model answers any request.
    Sim->RemoveAll();
    struct Row {
        void (*command)();
        QString sentence;
    };
    const Row rows[] = {
        {CmdDeviceInfo, "Ошибка в процессе получения информации о приборе"},
        {CmdSetRTC, "Ошибка в процессе получения показаний часов прибора"},
        {CmdSetMasterCode, "Ошибка в процессе изменения мастер-кода прибора"},
        {CmdReadProgram, "Ошибка в процессе чтения программы прибора"},
    };
    for (const Row& row : rows) {
        BoxRecorder boxes;
        RunCommand(row.command);
        // The failing sentence is streamed into the message, so a failed row names its command.
        ASSERT_EQ(boxes.Boxes.size(), 1u) << row.sentence.toStdString();
        // The box text is the row's sentence with a final period. The status shown during the box
        // is the bare sentence.
        EXPECT_EQ(boxes.Boxes[0].Text, row.sentence + ".");
        EXPECT_EQ(boxes.Boxes[0].Status, row.sentence);
        EXPECT_EQ(Status(), "");
    }
}

TEST_P(DeviceCommandTest, PowerSupplyTakesOnlyTheCommandsOfItsFamily) {
    Attach(Power());
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    SetStatusText("left over");
    // None of the four commands shows a box.
    for (void (*command)() : {CmdSetRTC, CmdSetMasterCode, CmdReadProgram, CmdWriteProgram}) RunCommand(command);
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_EQ(Status(), "left over");  // none of them ran
}

TEST_P(DeviceCommandTest, DeviceTakesTheDefaultMasterCodeInForceWhenConnected) {
    TQoMasterCodeDefaults defaults = QoBuiltInMasterCodeDefaults();
    defaults.Panel = qorsim::CodeKey("2468");
    // Changes the program's default panel code to match the device added on the next line.
    ASSERT_TRUE(SetQoMasterCodeDefaults(defaults));
    Attach(Pelna("2468"));
    const bool connected = Connect();
    // The built-in defaults are restored before the connect result is asserted. A failed connect
    // therefore cannot leave the changed defaults in place for later tests.
    SetQoMasterCodeDefaults(QoBuiltInMasterCodeDefaults());
    ASSERT_TRUE(connected);
    // The clock dialog comes straight away: no code was asked for.
    bool clockFirst = false;
    WhenModal([&](QWidget* modal) {
        clockFirst = qobject_cast<TfrmSetRTCForm*>(modal) != nullptr;
        static_cast<QDialog*>(modal)->reject();
    });
    RunCommand(CmdSetRTC);
    EXPECT_TRUE(clockFirst);
}
