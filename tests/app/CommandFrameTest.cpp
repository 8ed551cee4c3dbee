// The frame of a device command, the master-code loop, the busy guard, the
// progress panel and the hand-over of events to the user-interface thread.
#include "AppTestSupport.h"
#include "app/uMainForm.h"
#include "app/dialogs/uMasterCodeRequestForm.h"
#include "app/dialogs/uProgressForm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

const QString kInfoError = "Ошибка в процессе получения информации о приборе";

class CommandFrameTest : public ::testing::Test {
protected:
    void SetUp() override { Form = std::make_unique<TfrmMainForm>(); }
    // The docked child is closed and pending deferred deletes are run while the main form still
    // exists, so nothing the test queued is left for the form's destruction or for the next test.
    void TearDown() override {
        CloseChildForm();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Form.reset();
    }
    QString Status() const { return Form->sbStatusBar->PanelText(0); }

    std::unique_ptr<TfrmMainForm> Form;
};

// A sink that also notes the status text at the moment each box is shown.
struct BoxWithStatus {
    QString Text, Caption, StatusAtBox;
    QMessageBox::Icon Icon;
};

// Like MessageRecorder, but it also notes the main form's first status panel as each box is shown,
// which proves the frame writes the status before the box; with no main form the noted status is
// empty.
class StatusRecorder {
public:
    StatusRecorder() {
        FOld = SetMessageSink([this](const TQorMessage& m) {
            Boxes.push_back(
                {m.Text, m.Caption, frmMainForm ? frmMainForm->sbStatusBar->PanelText(0) : QString(), m.Icon});
            return QMessageBox::Ok;
        });
    }
    ~StatusRecorder() { SetMessageSink(FOld); }
    std::vector<BoxWithStatus> Boxes;

private:
    TQorMessageSink FOld;
};

// Without CheckDeviceAnswers the frame does not first ask whether the device answers, and Families
// keeps its default; the table shows this command running its body on a silent device and on the
// ID that ClockCommand does not run on.
TQorDeviceCommand InfoCommand() {
    TQorDeviceCommand c;
    c.ErrorSentence = kInfoError;
    c.CheckDeviceAnswers = false;
    return c;
}

// With families listed, the table's ID 0x60000001 ends NotRun without a box, while the other IDs
// given to it pass on to the channel and answer checks.
TQorDeviceCommand ClockCommand() {
    TQorDeviceCommand c;
    c.Families = {kFamilyPelna, kFamilyVistor, kFamilyHub};
    c.ErrorSentence = "Ошибка в процессе получения показаний часов прибора";
    return c;
}

}  // namespace

// Each row sets up the fake device and the command, then checks the outcome, whether the body ran,
// the wait cursor during the body and its removal afterwards, and any error box with the status at
// that moment. An error box reads the ErrorSentence plus a period while the status bar holds the
// sentence without it; a closed channel shows its own text with an empty status.
TEST_F(CommandFrameTest, OutcomesTable) {
    enum Body { Succeeds, ReturnsFalse, Throws };
    struct Case {
        const char* what;
        std::uint32_t id;  // 0: none
        bool channel, answers;
        TQorDeviceCommand command;
        Body body;
        TQorCommandOutcome outcome;
        bool bodyRuns;
        QString box;  // empty: no box
        QString statusAtBox;
    };
    const QString clockError = ClockCommand().ErrorSentence;
    const Case cases[] = {
        {"no device", 0, true, true, ClockCommand(), Succeeds, TQorCommandOutcome::NotRun, false, "", ""},
        {"power supply refused", 0x60000001, true, true, ClockCommand(), Succeeds, TQorCommandOutcome::NotRun, false,
         "", ""},
        {"closed channel", 0x10000001, false, true, ClockCommand(), Succeeds, TQorCommandOutcome::ChannelClosed, false,
         "Ошибка! Закрыт канал связи.", ""},
        {"silent device", 0x18000001, true, false, ClockCommand(), Succeeds, TQorCommandOutcome::Failed, false,
         clockError + ".", clockError},
        {"info does not ask first", 0x60000001, true, false, InfoCommand(), Succeeds, TQorCommandOutcome::Done, true,
         "", ""},
        {"body fails", 0x40000001, true, true, ClockCommand(), ReturnsFalse, TQorCommandOutcome::Failed, true,
         clockError + ".", clockError},
        {"body throws", 0x40000001, true, true, ClockCommand(), Throws, TQorCommandOutcome::Failed, true,
         clockError + ".", clockError},
        {"info fails", 0x20000001, true, true, InfoCommand(), ReturnsFalse, TQorCommandOutcome::Failed, true,
         kInfoError + ".", kInfoError},
        {"done", 0x10000001, true, true, ClockCommand(), Succeeds, TQorCommandOutcome::Done, true, "", ""},
    };
    for (const Case& c : cases) {
        FakeDevice device(c.id);
        device.Channel = c.channel;
        device.Answers = c.answers;
        // With ID 0 no device is current, and the frame returns NotRun without a box.
        CurrentDevice current(c.id != 0 ? &device : nullptr);
        StatusRecorder boxes;
        // Set before every run so the final check can tell a cleared status from one left alone.
        SetStatusText("left over");
        bool ran = false;
        bool waitCursor = false;
        const TQorCommandOutcome outcome = RunDeviceCommand(c.command, [&](TQorCmdDevice& d) {
            ran = true;
            EXPECT_EQ(&d, &device);
            // Read inside the body, where the frame must already have set the wait cursor; after
            // the call no override cursor may remain, also when the body throws.
            waitCursor = QApplication::overrideCursor() != nullptr &&
                         QApplication::overrideCursor()->shape() == Qt::WaitCursor;
            if (c.body == Throws) throw std::runtime_error("lost");
            return c.body == Succeeds;
        });
        EXPECT_EQ(outcome, c.outcome) << c.what;
        EXPECT_EQ(ran, c.bodyRuns) << c.what;
        if (ran) {
            EXPECT_TRUE(waitCursor) << c.what;
        }
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << c.what;
        if (c.box.isEmpty()) {
            EXPECT_TRUE(boxes.Boxes.empty()) << c.what;
        } else {
            ASSERT_EQ(boxes.Boxes.size(), 1u) << c.what;
            EXPECT_EQ(boxes.Boxes[0].Text, c.box) << c.what;
            EXPECT_EQ(boxes.Boxes[0].Caption, "Ошибка");
            EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
            EXPECT_EQ(boxes.Boxes[0].StatusAtBox, c.statusAtBox) << c.what;
        }
        // A command that ran leaves the status bar empty; one that did not run leaves it alone.
        EXPECT_EQ(Status(), c.outcome == TQorCommandOutcome::NotRun ? QString("left over") : QString()) << c.what;
    }
}

// ClearStatusFirst clears by default, as the second run shows; set to false, the body still sees
// the earlier text.
TEST_F(CommandFrameTest, StatusTextClearedFirstOnlyWhenAsked) {
    FakeDevice device(0x10000001);
    CurrentDevice current(&device);
    TQorDeviceCommand keep = ClockCommand();
    keep.ClearStatusFirst = false;
    QString seen;
    SetStatusText("before");
    RunDeviceCommand(keep, [&](TQorCmdDevice&) {
        seen = Status();
        return true;
    });
    EXPECT_EQ(seen, "before");
    SetStatusText("before");
    RunDeviceCommand(ClockCommand(), [&](TQorCmdDevice&) {
        seen = Status();
        return true;
    });
    EXPECT_EQ(seen, "");
}

// ---------------------------------------------------------------- master-code loop

namespace {

// Types `code` into the request dialog and presses OK (or Enter).
void AnswerRequest(QWidget* modal, const QString& code, bool enter = false) {
    auto* dialog = qobject_cast<TfrmMasterCodeRequestForm*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Авторизация доступа к прибору");
    EXPECT_EQ(dialog->ebxMasterCode->text(), "");
    EXPECT_FALSE(dialog->btOK->isEnabled());
    QTest::keyClicks(dialog->ebxMasterCode, code);
    if (enter) QTest::keyClick(dialog->ebxMasterCode, Qt::Key_Return);
    else QTest::mouseClick(dialog->btOK, Qt::LeftButton);
}

}  // namespace

// The stored code 1111 fails the first check, so a request dialog opens; 1234 fails again and a
// second dialog opens, and 5678 passes. That makes three checks: the stored code and two entries.
// The main step runs once, after the right code, and the right code stays set on the device.
TEST_F(CommandFrameTest, WrongThenRightMasterCode) {
    FakeDevice device(0x10000001);
    device.MasterCode = DecimalKey("1111");
    device.RightCode = DecimalKey("5678");
    CurrentDevice current(&device);
    StatusRecorder boxes;
    int steps = 0;
    QPointer<QWidget> first;
    WhenModal([&](QWidget* modal) {
        first = modal;
        // The second handler is set before the first dialog is answered, so a waiter exists when
        // the second dialog opens and UnexpectedWindows stays quiet; notThis skips the first
        // dialog while it may still be the active modal widget.
        WhenModal([&](QWidget* second) { AnswerRequest(second, "5678", true); }, 10000, modal);
        AnswerRequest(modal, "1234");
    });
    TQorAuthOutcome auth = TQorAuthOutcome::Cancelled;
    const TQorCommandOutcome outcome = RunDeviceCommand(ClockCommand(), [&](TQorCmdDevice& d) {
        auth = RunMasterCodeLoop(d, [&] {
            ++steps;
            return true;
        });
        return auth != TQorAuthOutcome::Failed;
    });
    EXPECT_EQ(outcome, TQorCommandOutcome::Done);
    EXPECT_EQ(auth, TQorAuthOutcome::Done);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(device.MasterCode, DecimalKey("5678"));
    EXPECT_EQ(device.CodeChecks, 3);
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_TRUE(first.isNull());  // each dialog is released
}

// The stored code differs from the right one, so a dialog opens. "0123" starts with 0 and is taken
// as hexadecimal of the wrong length, which shows one refusal box and keeps the dialog open;
// Cancel then ends the loop as Cancelled without the main step. The body treats only Failed as
// failure, so the command is Done with no error box, and SetMasterCode is never called.
TEST_F(CommandFrameTest, CancelledRequestEndsSilently) {
    FakeDevice device(0x40000001);
    device.RightCode = DecimalKey("1");
    CurrentDevice current(&device);
    StatusRecorder boxes;
    bool stepRan = false;
    WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<TfrmMasterCodeRequestForm*>(modal);
        ASSERT_NE(dialog, nullptr);
        // A refused entry keeps the dialog open with its text.
        QTest::keyClicks(dialog->ebxMasterCode, "0123");
        QTest::keyClick(dialog->ebxMasterCode, Qt::Key_Return);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->ebxMasterCode->text(), "0123");
        QTest::mouseClick(dialog->btCancel, Qt::LeftButton);
    });
    TQorAuthOutcome auth = TQorAuthOutcome::Done;
    const TQorCommandOutcome outcome = RunDeviceCommand(ClockCommand(), [&](TQorCmdDevice& d) {
        auth = RunMasterCodeLoop(d, [&] {
            stepRan = true;
            return true;
        });
        return auth != TQorAuthOutcome::Failed;
    });
    EXPECT_EQ(auth, TQorAuthOutcome::Cancelled);
    EXPECT_EQ(outcome, TQorCommandOutcome::Done);
    EXPECT_FALSE(stepRan);
    ASSERT_EQ(boxes.Boxes.size(), 1u);  // only the refusal of the entry
    EXPECT_EQ(boxes.Boxes[0].Text, "Ошибка ввода параметров ключа!  Вводимый код должен состоять из 14 символов!");
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(device.MasterCode, TQoKey{});
}

// The main step returning false makes the loop's result other than Done, so the body returns false
// and the frame shows ClockCommand's sentence with a period.
TEST_F(CommandFrameTest, FailedMainStepGivesTheErrorSentence) {
    FakeDevice device(0x18000001);
    CurrentDevice current(&device);  // stored code right from the start: no dialog
    StatusRecorder boxes;
    const TQorCommandOutcome outcome = RunDeviceCommand(ClockCommand(), [&](TQorCmdDevice& d) {
        return RunMasterCodeLoop(d, [] { return false; }) == TQorAuthOutcome::Done;
    });
    EXPECT_EQ(outcome, TQorCommandOutcome::Failed);
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Ошибка в процессе получения показаний часов прибора.");
}

// On true no box appears; on false the text goes to the status bar and then, with a period, into a
// critical box.
TEST_F(CommandFrameTest, MasterModeLeftOpenIsReported) {
    StatusRecorder boxes;
    EXPECT_TRUE(CheckMasterModeClosed(true));
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_FALSE(CheckMasterModeClosed(false));
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, MasterModeNotClosedText() + ".");
    EXPECT_EQ(boxes.Boxes[0].StatusAtBox, MasterModeNotClosedText());
    EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
}

// ---------------------------------------------------------------- busy guard

TEST_F(CommandFrameTest, BusyGuardLetsOnlyTheModalDialogHaveInput) {
    QWidget window;
    auto* button = new QPushButton("press", &window);
    auto* edit = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(button);
    layout->addWidget(edit);
    window.show();
    int presses = 0;
    QObject::connect(button, &QPushButton::clicked, [&presses] { ++presses; });
    {
        // While the guard lives, clicks and keys sent to the plain window are dropped; Busy is
        // asked on the class, and it is clear again once the guard leaves scope.
        TQorBusyGuard busy;
        EXPECT_TRUE(TQorBusyGuard::Busy());
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClicks(edit, "abc");
        EXPECT_EQ(presses, 0);
        EXPECT_EQ(edit->text(), "");

        // A modal dialog of the command still gets its input.
        QDialog dialog(&window);
        auto* ok = new QPushButton("ok", &dialog);
        auto* field = new QLineEdit(&dialog);
        (new QVBoxLayout(&dialog))->addWidget(field);
        dialog.layout()->addWidget(ok);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        // The handler runs inside the dialog's own exec loop; the click on the button behind the
        // dialog is dropped, as the presses count staying 0 shows.
        WhenModal([&](QWidget*) {
            QTest::keyClicks(field, "12");
            QTest::mouseClick(button, Qt::LeftButton);  // the window under it: nothing
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(field->text(), "12");
        EXPECT_EQ(presses, 0);
    }
    EXPECT_FALSE(TQorBusyGuard::Busy());
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClicks(edit, "abc");
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(edit->text(), "abc");
}

// CloseChildForm during a command clears CurrentChildForm at once, but the widget survives the
// events processed inside the command and is freed only when deferred deletes are flushed after
// it.
TEST_F(CommandFrameTest, AChildClosedDuringACommandOutlivesIt) {
    QPointer<QWidget> child = new QWidget();
    DockChildForm(child);
    bool aliveDuringCommand = false;
    Form->RunCommand([&] {
        CloseChildForm();
        QCoreApplication::processEvents();  // as a transfer lets the interface run
        aliveDuringCommand = !child.isNull();
    });
    EXPECT_TRUE(aliveDuringCommand);
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(child.isNull());
}

// The exception's message becomes the box text, and the frame still puts the action manager back
// to asNormal and releases the busy guard.
TEST_F(CommandFrameTest, ACommandThatThrowsIsReportedAndEnds) {
    MessageRecorder boxes;
    Form->RunCommand([] { throw std::runtime_error("device gone"); });
    EXPECT_EQ(boxes.Texts(), QStringList({"device gone"}));
    EXPECT_EQ(Form->amActionManager->State(), TQorActionManager::asNormal);
    EXPECT_FALSE(TQorBusyGuard::Busy());
}

// ---------------------------------------------------------------- progress panel

TEST_F(CommandFrameTest, ProgressPanel) {
    Form->resize(1000, 700);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    QPointer<TfrmProgressForm> shown;
    {
        // The panel shows frmProgressForm as a child of the main form, centred in its frame
        // geometry: an outer width of 1000 puts the left edge at (1000 − 383) / 2 = 308 by integer
        // division.
        TQorProgressPanel panel;
        shown = frmProgressForm;
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(shown->parentWidget(), Form.get());
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(shown->size(), QSize(383, 36));
        EXPECT_EQ(shown->pbProgressBar->geometry(), QRect(16, 12, 353, 13));
        const QRect outer = Form->frameGeometry();
        EXPECT_EQ(shown->pos(), QPoint((outer.width() - 383) / 2, (outer.height() - 36) / 2));
        TQoProgress* progress = panel.Progress();
        ASSERT_NE(progress, nullptr);
        progress->SetRange(0, 40);
        progress->SetPosition(10);
        EXPECT_EQ(shown->pbProgressBar->value(), 10);
        // A position past the range is held at its maximum, 40 here.
        progress->SetPosition(400);
        EXPECT_EQ(shown->pbProgressBar->value(), 40);
        progress->Repaint();
        progress->ProcessMessages();
        // The panel follows a resize of the form and centres itself again.
        Form->resize(1200, 800);
        QCoreApplication::processEvents();
        const QRect bigger = Form->frameGeometry();
        EXPECT_EQ(shown->pos(), QPoint((bigger.width() - 383) / 2, (bigger.height() - 36) / 2));
    }
    // Leaving the panel's scope destroys the form, and with it the global pointer goes null.
    EXPECT_TRUE(shown.isNull());
    EXPECT_TRUE(frmProgressForm.isNull());
}

// ---------------------------------------------------------------- event hand-over

TEST_F(CommandFrameTest, HandOverNeverWaitsForTheInterface) {
    // The interface thread waits for the worker (as closing a channel waits for
    // its polling thread) while the worker hands events over.
    constexpr int kThreads = 4, kEach = 500;
    // Only the user-interface thread touches this vector, once the posted calls run, so it needs
    // no lock.
    std::vector<int> delivered;
    std::atomic<int> posted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int value = t * kEach + i;
                PostToGuiThread([&delivered, value] { delivered.push_back(value); });
                ++posted;
            }
        });
    for (auto& w : workers) w.join();  // would hang if a hand-over waited
    EXPECT_EQ(posted.load(), kThreads * kEach);
    EXPECT_TRUE(delivered.empty());  // nothing runs on the worker threads
    // One processEvents call runs all 2000 posted calls.
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's events arrive in the order they were raised.
    std::vector<int> last(kThreads, -1);
    // v / kEach gives the worker and v % kEach its index, so 1203 is worker 2's item 203, which
    // must exceed the last index seen from that worker.
    for (const int v : delivered) {
        EXPECT_GT(v % kEach, last[v / kEach]);
        last[v / kEach] = v % kEach;
    }
}
