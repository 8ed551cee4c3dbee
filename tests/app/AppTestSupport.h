#pragma once
// Helpers of the GUI tests: a message-box recorder, handling of modal
// dialogs from inside their own event loop, the guard against windows no test
// expects, the device tests' pauses, and a fake current device.
#include "app/uCmdModule.h"
#include "app/uMessageSink.h"
#include "platform/Clock.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

// The pauses the device tests run with: every reply is waited for at least
// two seconds, since a simulator answers from a thread or process of its own,
// which a busy machine may not run within the link's 100 ms.
inline qor::platform::Pauses SimLinkPauses() {
    qor::platform::Pauses p = qor::platform::CurrentPauses();
    p.ReplyWaitFloorMs = 2000;
    return p;
}

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(QChar c, std::ostream* os) { *os << "U+" << std::hex << static_cast<int>(c.unicode()) << std::dec; }

// Records every message box and answers it.
class MessageRecorder {
public:
    explicit MessageRecorder(QMessageBox::StandardButton answer = QMessageBox::Ok) : Answer(answer) {
        FOld = SetMessageSink([this](const TQorMessage& msg) {
            Messages.push_back(msg);
            return Answer;
        });
    }
    ~MessageRecorder() { SetMessageSink(FOld); }
    QStringList Texts() const {
        QStringList texts;
        for (const auto& m : Messages) texts << m.Text;
        return texts;
    }

    std::vector<TQorMessage> Messages;
    QMessageBox::StandardButton Answer;

private:
    TQorMessageSink FOld;
};

// How many WhenModal handlers wait for a dialog, and the dialogs handed to
// them: while none waits, a modal window that opens, other than those, is one
// no test expects (see UnexpectedWindows).
inline int& ModalHandlersWaiting() {
    static int waiting = 0;
    return waiting;
}
inline std::vector<QPointer<QWidget>>& ModalsHandled() {
    static std::vector<QPointer<QWidget>> handled;
    return handled;
}
inline bool ModalExpected(QWidget* modal) {
    auto& handled = ModalsHandled();
    handled.erase(std::remove(handled.begin(), handled.end(), nullptr), handled.end());
    return ModalHandlersWaiting() > 0 || std::find(handled.begin(), handled.end(), modal) != handled.end();
}

// Calls `handle` with the next modal dialog once it is up (from within its
// event loop), other than `notThis`. Gives up with a test failure after the
// deadline, and then closes whatever modal dialog is up so the test ends.
inline void WhenModal(std::function<void(QWidget*)> handle, int deadlineMs = 10000,
                      QPointer<QWidget> notThis = nullptr) {
    auto* timer = new QTimer();
    auto* clock = new QElapsedTimer();
    clock->start();
    timer->setInterval(5);
    ++ModalHandlersWaiting();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, handle, deadlineMs, notThis] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal != notThis && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            --ModalHandlersWaiting();
            ModalsHandled().emplace_back(modal);
            handle(modal);
        } else if (clock->elapsed() > deadlineMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            --ModalHandlersWaiting();
            ADD_FAILURE() << "no modal dialog appeared";
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
        }
    });
    timer->start();
}

// In the test programs no real modal window stays open: a message box that
// no recorder takes, or a modal window that no WhenModal waits for, fails the
// test running at that moment, with its text, and is closed at once.
class UnexpectedWindows {
public:
    UnexpectedWindows() {
        SetMessageSink([](const TQorMessage& msg) {
            ADD_FAILURE() << "a message box no test expected: \"" << msg.Caption.toStdString() << "\": \""
                          << msg.Text.toStdString() << '"';
            return QMessageBox::Cancel;
        });
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible() || ModalExpected(modal)) return;
            ADD_FAILURE() << "a modal window no test expected: " << modal->metaObject()->className() << " \""
                          << modal->windowTitle().toStdString() << '"';
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            else modal->close();
        });
        FTimer.start();
    }
    ~UnexpectedWindows() { SetMessageSink({}); }

private:
    QTimer FTimer;
};

// Lets the user interface run until `done` holds or the deadline passes.
template <class Predicate>
bool WaitUntil(Predicate done, int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadlineMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// A device as the command frame sees it, scripted by the test.
class FakeDevice : public TQorCmdDevice {
public:
    explicit FakeDevice(std::uint32_t id) : FID(id) {}
    std::uint32_t ID() const override { return FID; }
    bool ChannelConnected() override { return Channel; }
    bool IsDeviceConnected() override { return Answers; }
    bool IsValidMasterCode() override {
        ++CodeChecks;
        return MasterCode == RightCode;
    }
    void SetMasterCode(const TQoKey& code) override { MasterCode = code; }

    std::uint32_t FID;
    bool Channel = true;
    bool Answers = true;
    TQoKey MasterCode{};
    TQoKey RightCode{};
    int CodeChecks = 0;
};

// Makes `device` (or none) the current device for the life of the object.
class CurrentDevice {
public:
    explicit CurrentDevice(TQorCmdDevice* device) {
        SetCurrentDeviceSource([device] { return device; });
    }
    ~CurrentDevice() { SetCurrentDeviceSource(nullptr); }
};

inline TQoKey DecimalKey(const char* digits) {
    TQoKey key{};
    for (int i = 0; i < 7 && digits[i] != '\0'; ++i) key[i] = static_cast<std::uint8_t>(digits[i]);
    return key;
}
