#pragma once
// The main window against simulated devices: a pseudo-terminal or UDP on
// loopback carries the simulators of tests/sim; the settings point the
// program at them; the commands run through the real channel code.
#include "AppTestSupport.h"
#include "app/uMainForm.h"
#include "app/dialogs/uProgressForm.h"
#include "core/QoDeviceEx.h"
#include "core/QoLink.h"
#include "core/QoManager.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimPty.h"
#include "tests/sim/SimUdp.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

enum class TestLink { Pty, Udp };

inline std::string LinkName(const ::testing::TestParamInfo<TestLink>& info) {
    return info.param == TestLink::Pty ? "Pty" : "Udp";
}

// COM numbers of this test process (its own QOR_COM<N> variables).
inline constexpr std::uint8_t kDeviceCom = 201;
inline constexpr std::uint8_t kKeyReaderCom = 202;

// Every message box, with the status text at the moment it was shown.
class BoxRecorder {
public:
    struct Box {
        QString Text, Caption, Status;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
    };
    BoxRecorder() {
        FOld = SetMessageSink([this](const TQorMessage& m) {
            Boxes.push_back(
                {m.Text, m.Caption, frmMainForm ? frmMainForm->sbStatusBar->PanelText(0) : QString(), m.Icon});
            return QMessageBox::Ok;
        });
    }
    ~BoxRecorder() { SetMessageSink(FOld); }
    QStringList Texts() const {
        QStringList texts;
        for (const Box& b : Boxes) texts << b.Text;
        return texts;
    }
    void Clear() { Boxes.clear(); }
    std::vector<Box> Boxes;

private:
    TQorMessageSink FOld;
};

// Notes every status text and whether the progress panel was up, as often
// as the user interface runs (a transfer lets it run between its blocks).
class StatusWatch {
public:
    StatusWatch() {
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Sample(); });
        FTimer.start();
    }
    void Sample() {
        if (!frmMainForm) return;
        const QString text = frmMainForm->sbStatusBar->PanelText(0);
        if (Texts.isEmpty() || Texts.last() != text) Texts << text;
        if (frmProgressForm && !frmProgressForm->isHidden()) ProgressSeen = true;
    }
    QStringList Texts;
    bool ProgressSeen = false;

private:
    QTimer FTimer;
};

class DeviceCommandTest : public ::testing::TestWithParam<TestLink> {
protected:
    qor::platform::ScopedTime ReplyWait{SimLinkPauses()};

    void SetUp() override {
        Form = std::make_unique<TfrmMainForm>();
        Form->resize(1100, 760);
        if (GetParam() == TestLink::Pty) {
            Sim = std::make_unique<qorsim::LinkSim>();
            ASSERT_TRUE(Sim->Ok());
            qorsim::BindCom(kDeviceCom, Sim->SlavePath());
            QorSettings.ChannelType = 1;
            QorSettings.ComPort = kDeviceCom;
        } else {
            auto udp = std::make_unique<qorsim::UdpLinkSim>();
            ASSERT_TRUE(udp->Ok());
            QorSettings.ChannelType = 2;
            QorSettings.NetAddress = udp->Address();
            QorSettings.NetPort = udp->Port();
            Sim = std::move(udp);
            // The simulator holds the device's port on its own address.
            setenv("QOR_UDP_LOCAL_PORT", "0", 1);
        }
        QorSettings.UseKeyReader = false;
    }

    void TearDown() override {
        if (GetCurrentDevice() != nullptr) RunCommand(CmdSetDeviceLink);
        CloseChildForm();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Form.reset();
        QCoreApplication::processEvents();
        if (Sim) Sim->Stop();
        unsetenv("QOR_UDP_LOCAL_PORT");
    }

    // Runs a command as the main window's actions do.
    void RunCommand(void (*command)()) { Form->RunCommand(command); }

    // Connects through the action; the link then runs at its fastest pace.
    bool Connect() {
        Form->aSetDeviceLink->trigger();
        TQoChannel* channel = Channel();
        if (channel == nullptr) return false;
        channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        return GetCurrentDevice() != nullptr;
    }

    TQoChannel* Channel() const { return DeviceManager ? DeviceManager->GetChannelByIndex(0) : nullptr; }
    QString Status() const { return Form->sbStatusBar->PanelText(0); }

    template <class Model>
    std::shared_ptr<Model> Attach(std::shared_ptr<Model> model) {
        Sim->Add(model);
        return model;
    }

    std::unique_ptr<TfrmMainForm> Form;
    std::unique_ptr<qorsim::SimTransport> Sim;
};

// Types `code` into the master-code request dialog `dialog` and presses OK.
void AnswerCodeRequest(QWidget* dialog, const QString& code);

// A Pelna panel whose behaviour the test can bend: refuse master mode once
// some openings were allowed, fall silent on memory reads or writes after
// the first n (a panel that dies in the middle of a transfer), or leave
// closings of master mode unanswered. The counts run from ResetCounts.
class ScriptedPelna : public qorsim::PelnaModel {
public:
    using PelnaModel::PelnaModel;
    std::optional<qorsim::Bytes> Handle(const qorsim::Bytes& request) override;

    int OpensAllowed = -1;                      // -1: every opening goes through
    int ReadsAnswered = -1;                     // -1: every memory read answers
    int WritesAnswered = -1;                    // -1: every memory write answers
    int ClosesAnswered = -1;                    // -1: every close answers
    std::vector<std::uint16_t> WriteAddresses;  // of every memory write that came
    void ResetCounts() { FOpens = FReads = FWrites = FCloses = 0; }

private:
    int FOpens = 0, FReads = 0, FWrites = 0, FCloses = 0;
};
