// The event-log and monitoring commands against the simulated panels and hub
// over the real channel code: the log read and shown newest first in its
// categories, a read that stops midway, the export through the save dialog,
// and the live window fed by the polling thread.
#include "../DeviceRig.h"
#include "../EventWindows.h"
#include "EventLogSupport.h"

#include "app/editors/uEditorControls.h"
#include "core/QoDevice.h"
#include "core/QoScanThread.h"
#include "platform/Clock.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimPower.h"
#include "tests/sim/SimVistor.h"

#include <QFileDialog>
#include <QTabBar>

#include <atomic>
#include <thread>

using namespace eventlogtest;

namespace {

// These are the simulated devices' IDs. The window captions print them as bare hex digits, so
// kPelnaID appears as 10050001.
constexpr std::uint32_t kPelnaID = 0x10050001;
constexpr std::uint32_t kVistorID = 0x18000002;
constexpr std::uint32_t kPowerID = 0x60000003;
constexpr std::uint32_t kLogTime = 1765000000;  // device seconds

// These texts are compared exactly with message boxes and the status line.
const QString kReadLogError = "Ошибка в процессе чтения журнала событий прибора";
const QString kReadingLog = "Пожалуйста, подождите... Идет чтение данных журнала событий прибора.";

// A Pelna panel that falls silent on log reads after the first `LogReadsAnswered`.
class SilencingPelna : public qorsim::PelnaModel {
public:
    using PelnaModel::PelnaModel;
    // Only log-read requests are counted. With LogReadsAnswered at -1 the short-circuit skips the
    // counter entirely. With 3, reads one to three are answered and the fourth onwards get no
    // reply (nullopt). With 0, even the first read goes unanswered.
    std::optional<qorsim::Bytes> Handle(const qorsim::Bytes& request) override {
        if (!request.empty() && request[0] == kQoCmdReadPelnaLogMsg && LogReadsAnswered >= 0 &&
            ++FLogReads > LogReadsAnswered)
            return std::nullopt;
        return PelnaModel::Handle(request);
    }
    // Tests set this after Connect, under the simulator lock.
    int LogReadsAnswered = -1;

private:
    int FLogReads = 0;
};

// Polls the predicate through WaitUntil with 30000 as its limit, for conditions met on the polling
// thread.
template <class Predicate>
bool WaitFor(Predicate done) {
    return WaitUntil(done, 30000);
}

class EventLogCommandTest : public DeviceCommandTest {
protected:
    // The settings are saved before the test and restored after the base teardown, so one test's
    // changes never reach the next.
    void SetUp() override {
        DeviceCommandTest::SetUp();
        FSettings = QorSettings;
    }
    void TearDown() override {
        DeviceCommandTest::TearDown();
        QorSettings = FSettings;
    }

    // Attaches a silencing panel with six records. The panel is returned so that tests can turn on
    // its silence later.
    std::shared_ptr<SilencingPelna> Pelna() {
        auto panel = Attach(std::make_shared<SilencingPelna>(kPelnaID, 0x06, qorsim::CodeKey("1")));
        auto lock = Sim->Lock();
        // Oldest first into the ring: a notification, access, disarming,
        // arming, a fault, an alarm.
        panel->AddEvent({kLogTime, 1, 0, 0, 0});
        // Each record is 60 device seconds after the previous one. Time order is therefore the
        // order added, and the last one (kLogTime + 300) must be listed first.
        panel->AddEvent({kLogTime + 60, 39, 7, 1, 0});
        panel->AddEvent({kLogTime + 120, 7, 2, 1, 0x03});
        panel->AddEvent({kLogTime + 180, 6, 2, 1, 0x03});
        panel->AddEvent({kLogTime + 240, 10, 4, 0, 0});
        panel->AddEvent({kLogTime + 300, 17, 0, 0, 0x05});
        return panel;
    }

    // Null when the current child is not an event-log window.
    TfrmEventLogForm* LogWindow() const { return qobject_cast<TfrmEventLogForm*>(CurrentChildForm.data()); }

    // Collects one column's texts from the top row down.
    static QStringList Column(const TQorEventListView* list, int column) {
        QStringList texts;
        for (int r = 0; r < list->Count(); ++r) texts << list->Model()->Text(r, column);
        return texts;
    }

    RussianLocale Locale;
    TQorSettings FSettings;
};

// These are the six records from Pelna() in the window's order, which is the reverse of the order
// they were added.
const QStringList kPanelTexts = {
    "Сработка тревожного шлейфа (шлейфы: 1,3)",          "Неисправность - обрыв шлейфа (шлейф: 4)",
    "Взятие под охрану (ключ: 2, зона: 1, шлейфы: 1,2)", "Снятие с охраны (ключ: 2, зона: 1, шлейфы: 1,2)",
    "Проход через подсистему доступа #1 (ключ: 7)",      "Включение прибора",
};
// The categories, row for row, in the same order as kPanelTexts.
const QStringList kPanelCaptions = {"Тревога",         "Неисправность",    "Постановка на охрану",
                                    "Снятие с охраны", "Контроль доступа", "Уведомление"};

}  // namespace

// Every test below runs once over the pseudo-terminal and once over UDP.
INSTANTIATE_TEST_SUITE_P(Links, EventLogCommandTest, ::testing::Values(TestLink::Pty, TestLink::Udp), LinkName);

TEST_P(EventLogCommandTest, PanelLogReadAndShownNewestFirst) {
    Pelna();
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    {
        // The watch is scoped to the trigger alone, so it sees only the status texts and progress
        // shown while the log is read.
        StatusWatch watch;
        Form->aShowEventLog->trigger();
        EXPECT_TRUE(watch.Texts.contains(kReadingLog)) << watch.Texts.join('|').toStdString();
        EXPECT_TRUE(watch.ProgressSeen);
    }
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    // Once the read is over, the status line is cleared and the progress form is gone.
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(frmProgressForm.data(), nullptr);
    TfrmEventLogForm* form = LogWindow();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->DevID, kPelnaID);
    EXPECT_EQ(form->pnlFormCaption->Caption(), " Журнал событий прибора (ID: 10050001)");
    EXPECT_EQ(Column(form->lvListView, 3), kPanelTexts);
    EXPECT_EQ(Column(form->lvListView, 0), kPanelCaptions);
    // The device's own time of the record.
    const double newest = DeviceTimeToDateTime(kLogTime + 300);
    EXPECT_EQ(form->lvListView->Model()->Text(0, 1), EventDateText(newest));
    EXPECT_EQ(form->lvListView->Model()->Text(0, 2), EventTimeText(newest));
    // The items tagged 2 form the log menu. They must show while an event-log window is current.
    for (QAction* item : Form->TaggedItems(2)) EXPECT_TRUE(item->isVisible());
    // The window is docked: the action is off until another child replaces it.
    Form->UpdateActions();
    EXPECT_FALSE(Form->aShowEventLog->isEnabled());

    // Read again over the docked window: the new one has the log menu.
    QPointer<TfrmEventLogForm> first = form;
    // The old window is held by a QPointer, so comparing with it stays valid even after the new
    // window has deleted it.
    RunCommand(CmdShowEventLog);
    ASSERT_NE(LogWindow(), nullptr);
    EXPECT_NE(LogWindow(), first.data());
    for (QAction* item : Form->TaggedItems(2)) EXPECT_TRUE(item->isVisible());
}

TEST_P(EventLogCommandTest, HubAndVistorLogs) {
    {
        qorsim::HubState hubState;
        hubState.ID = kHubID;
        hubState.Upgrade = 0x03;
        auto hub = Attach(std::make_shared<qorsim::HubDeviceModel>(hubState));
        auto lock = Sim->Lock();
        // The first field of each entry is its source. Source 0 is shown as the hub's own name and
        // the others as numbered devices. Newest first, the source column reads 3, 5, then the
        // hub.
        hub->Device.Log = {
            {0, kLogTime, 14, 0, 0, {}}, {5, kLogTime + 10, 28, 0x60, 2, {}}, {3, kLogTime + 20, 19, 2, 0, {}}};
    }
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    Form->aShowEventLog->trigger();
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    TfrmEventLogForm* form = LogWindow();
    ASSERT_NE(form, nullptr);
    // Hub mode adds a source column, which moves the event text from column 3 to column 4.
    EXPECT_TRUE(form->FHubMode);
    EXPECT_EQ(Column(form->lvListView, 3), QStringList({"прибор №3", "прибор №5", "Zentor"}));
    EXPECT_EQ(Column(form->lvListView, 4),
              QStringList({"Пожар (шлейф: 2)", "Связь с периферийным устройством потеряна (блок питания №2)",
                           "Восстановление сети 220В"}));
    EXPECT_EQ(Column(form->lvListView, 0), QStringList({"Тревога", "Неисправность", "Уведомление"}));
    RunCommand(CmdSetDeviceLink);
    EXPECT_EQ(CurrentChildForm.data(), nullptr);  // disconnecting closes the window

    // The same channel then serves a different kind of panel, whose log is read without hub mode.
    Sim->RemoveAll();
    auto vistor = Attach(std::make_shared<qorsim::VistorModel>(kVistorID, 0x06, qorsim::CodeKey("1")));
    {
        auto lock = Sim->Lock();
        vistor->AddEvent({kLogTime, 5, 0, 0, {}});
        vistor->AddEvent({kLogTime + 5, 34, 1, 0, {}});
    }
    ASSERT_TRUE(Connect());
    Form->aShowEventLog->trigger();
    form = LogWindow();
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->FHubMode);
    EXPECT_EQ(Column(form->lvListView, 3), QStringList({"Тревога сирены (сирена: 1)", "Установка часов прибора"}));
}

// With three log reads answered, the window shows the part that was read and adds a suffix to its
// caption. The box text is the message plus a full stop, the status copy has none, and the status
// line is cleared afterwards.
TEST_P(EventLogCommandTest, ReadStoppedMidwayShowsThePartWithTheError) {
    auto panel = Pelna();
    ASSERT_TRUE(Connect());
    {
        auto lock = Sim->Lock();
        panel->LogReadsAnswered = 3;
    }
    BoxRecorder boxes;
    Form->aShowEventLog->trigger();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, kReadLogError + ".");
    EXPECT_EQ(boxes.Boxes[0].Caption, "Ошибка");
    EXPECT_EQ(boxes.Boxes[0].Status, kReadLogError);
    EXPECT_EQ(Status(), "");
    TfrmEventLogForm* form = LogWindow();
    ASSERT_NE(form, nullptr);
    // The three newest, marked as part of the log.
    EXPECT_EQ(Column(form->lvListView, 3), kPanelTexts.mid(0, 3));
    EXPECT_EQ(form->pnlFormCaption->Caption(), " Журнал событий прибора (ID: 10050001) - прочитан не полностью");
    EXPECT_EQ(frmProgressForm.data(), nullptr);
}

// When no log read is answered at all, no window is opened. The monitoring window opened first
// stays current.
TEST_P(EventLogCommandTest, ReadFailingAtOnceKeepsThePreviousWindow) {
    auto panel = Pelna();
    ASSERT_TRUE(Connect());
    Form->aRTM->trigger();
    QPointer<QWidget> monitor = CurrentChildForm.data();
    ASSERT_TRUE(IsRTMFormActive());
    {
        auto lock = Sim->Lock();
        panel->LogReadsAnswered = 0;
    }
    BoxRecorder boxes;
    Form->aShowEventLog->trigger();
    EXPECT_EQ(boxes.Texts(), QStringList({kReadLogError + "."}));
    EXPECT_EQ(CurrentChildForm.data(), monitor.data());
    EXPECT_TRUE(IsRTMFormActive());
    EXPECT_EQ(frmProgressForm.data(), nullptr);
}

// A power supply has no log, so the log command opens nothing, yet monitoring opens. Saving with
// no log window does nothing and shows no box.
TEST_P(EventLogCommandTest, OnlyTheirFamiliesRunTheCommands) {
    qorsim::PowerState state;
    state.ID = kPowerID;
    Attach(std::make_shared<qorsim::PowerModel>(state));
    ASSERT_TRUE(Connect());
    BoxRecorder boxes;
    RunCommand(CmdShowEventLog);  // a power supply has no log
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    RunCommand(CmdRTM);
    auto* monitor = qobject_cast<TfrmRTMForm*>(CurrentChildForm.data());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->pnlFormCaption->Caption(), " Мониторинг событий прибора (ID: 60000003)");
    RunCommand(CmdSaveEventLog);  // no event-log window: nothing
    EXPECT_TRUE(boxes.Boxes.empty());
}

// Monitoring a hub opens no window.
TEST_P(EventLogCommandTest, MonitoringOfAHubDoesNothing) {
    qorsim::HubState hubState;
    hubState.ID = kHubID;
    hubState.Upgrade = 0x03;
    Attach(std::make_shared<qorsim::HubDeviceModel>(hubState));
    ASSERT_TRUE(Connect());
    RunCommand(CmdRTM);
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
}

// With the channel closed, each command shows the closed-channel box once and opens no child.
TEST_P(EventLogCommandTest, ClosedChannelShowsItsBox) {
    Pelna();
    ASSERT_TRUE(Connect());
    Channel()->Close();
    BoxRecorder boxes;
    RunCommand(CmdShowEventLog);
    RunCommand(CmdRTM);
    EXPECT_EQ(boxes.Texts(), QStringList({"Ошибка! Закрыт канал связи.", "Ошибка! Закрыт канал связи."}));
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
}

// The export through the save dialog: every record, whatever tab is shown.
TEST_P(EventLogCommandTest, SavedThroughTheDialogInEachFormat) {
    Pelna();
    ASSERT_TRUE(Connect());
    Form->aShowEventLog->trigger();
    TfrmEventLogForm* form = LogWindow();
    ASSERT_NE(form, nullptr);
    // The alarms tab shows one row. The export below still writes all six records: six CRLF lines
    // in the text file and six events in the XML.
    form->dtsDockTabSet->setCurrentIndex(1);  // alarms only
    ASSERT_EQ(form->lvListView->Count(), 1);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    // Filter indexes the dialog's name filters, and Typed is the name entered. Written is the file
    // expected, with the filter's extension added when it is missing: "log" under filter 0 becomes
    // log.xlsx.
    struct Row {
        int Filter;
        const char* Typed;
        const char* Written;
    };
    const Row rows[] = {{0, "log", "log.xlsx"}, {1, "log", "log.xml"}, {2, "log.txt", "log.txt"}};
    for (const Row& row : rows) {
        BoxRecorder boxes;
        QString title;
        WhenModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            dialog->selectNameFilter(dialog->nameFilters().at(row.Filter));
            dialog->selectFile(dir.filePath(row.Typed));
            // QFileDialog declares accept() protected, so it is called through QDialog. Being
            // virtual, the call still runs the file dialog's own accept.
            static_cast<QDialog*>(dialog)->accept();
        });
        Form->aSaveEventLog->trigger();
        EXPECT_EQ(title, "Сохранить журнал событий");
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Status(), "");
        ASSERT_TRUE(QFile::exists(dir.filePath(row.Written))) << row.Written;
    }
    QFile text(dir.filePath("log.txt"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_EQ(text.readAll().count("\r\n"), 6);
    EXPECT_EQ(RunTool("xmllint", {"--xpath", "count(/event_log/event)", dir.filePath("log.xml")}).trimmed(), "6");

    // Cancelled: nothing written, nothing said.
    BoxRecorder boxes;
    // A rejected dialog writes nothing and shows no box.
    WhenModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    Form->aSaveEventLog->trigger();
    EXPECT_TRUE(boxes.Boxes.empty());

    // A save that fails says so and leaves the old file.
    ASSERT_TRUE(QDir(dir.path()).mkdir("taken.xml"));
    WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        dialog->selectNameFilter(dialog->nameFilters().at(1));
        dialog->selectFile(dir.filePath("taken"));
        static_cast<QDialog*>(dialog)->accept();
    });
    Form->aSaveEventLog->trigger();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Ошибка в процессе сохранения журнала событий.");
    EXPECT_EQ(boxes.Boxes[0].Status, "Ошибка в процессе сохранения журнала событий");
    EXPECT_EQ(Status(), "");
}

// The live window while the polling thread runs: the panel's new records,
// the link lost and found again.
TEST_P(EventLogCommandTest, LiveRecordsAndTheLinkRows) {
    auto panel = Pelna();
    ASSERT_TRUE(Connect());
    Form->aRTM->trigger();
    auto* monitor = qobject_cast<TfrmRTMForm*>(CurrentChildForm.data());
    ASSERT_NE(monitor, nullptr);
    TQorEventListView* list = monitor->lvListView;
    // The records the polling thread finds at its first status read are the
    // panel's past, not news: add them once it has been there.
    ASSERT_TRUE(WaitFor([&] { return Channel()->GetDeviceByID(kPelnaID)->SMOnline(); }));
    {
        auto lock = Sim->Lock();
        panel->AddEvent({kLogTime + 400, 21, 5, 0, 0});
        panel->AddEvent({kLogTime + 401, 13, 0, 0, 0});
    }
    // Newest first: the second record above the first.
    ASSERT_TRUE(WaitFor([&] { return list->Model()->Text(0, 3) == "Нет сети 220В"; }));
    EXPECT_EQ(list->Model()->Text(0, 3), "Нет сети 220В");
    EXPECT_EQ(list->Model()->Text(0, 0), "Неисправность");
    EXPECT_EQ(list->Model()->Text(1, 3), "Тревога - обрыв шлейфа (шлейф: 5)");
    EXPECT_EQ(list->Model()->Text(1, 0), "Тревога");

    // The panel stops answering (the cable is pulled), then answers again.
    qor::platform::Pauses quickPolls = qor::platform::CurrentPauses();
    quickPolls.ScanSilentPassMs = 50;
    quickPolls.ScanStatusRetryMs = 10;
    const qor::platform::ScopedTime time(quickPolls);
    // Removing the panel silences it, and adding the same object back makes it answer again. The
    // "lost" row then moves down to row 1 beneath the "established" row.
    Sim->RemoveAll();
    ASSERT_TRUE(WaitFor([&] { return list->Model()->Text(0, 3) == "Соединение с прибором потеряно"; }));
    EXPECT_EQ(list->Model()->Text(0, 0), "Уведомление");
    Sim->Add(panel);
    ASSERT_TRUE(WaitFor([&] { return list->Model()->Text(0, 3) == "Соединение с прибором установлено"; }));
    EXPECT_EQ(list->Model()->Text(1, 3), "Соединение с прибором потеряно");
}

// Records keep coming from a polling thread while the window is closed and
// opened again; none reaches a window that is gone, the list never passes 100.
TEST_P(EventLogCommandTest, WindowClosedWhileRecordsArrive) {
    Pelna();
    ASSERT_TRUE(Connect());
    std::atomic<bool> stop{false};
    // This thread calls the record handler directly, with a null first argument, every 200
    // microseconds. Arg1 counts in a byte, so it wraps after 255.
    std::thread poller([&] {
        std::uint8_t n = 0;
        while (!stop) {
            TQoEventMsg msg;
            msg.ID = kPelnaID;
            msg.Code = 17;
            msg.Arg1 = ++n;
            DeviceLogMsgHandler(nullptr, kPelnaID, msg);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Each round opens the monitor and waits for the list to reach 100 rows. It then closes the
    // monitor with its button while records keep arriving.
    for (int round = 0; round < 5; ++round) {
        Form->aRTM->trigger();
        QPointer<TfrmRTMForm> monitor = qobject_cast<TfrmRTMForm*>(CurrentChildForm.data());
        ASSERT_FALSE(monitor.isNull());
        ASSERT_TRUE(WaitFor([&] { return monitor->lvListView->Count() == 100; }));
        monitor->pnlFormCaption->btnClose->click();
        QCoreApplication::processEvents();
        // Running the pending deferred deletes destroys the closed window now, so the QPointer
        // must be null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(monitor.isNull());
        // The short wait gives the poller time to deliver records while no window exists.
        QTest::qWait(5);
    }
    // The poller is stopped and joined before the last check, so no record arrives after it.
    stop = true;
    poller.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
}
