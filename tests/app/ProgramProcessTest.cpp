// The QOR program as a process: one copy per user, and a screenshot of the
// main window for a person to look at.
#include "AppTestSupport.h"
#include "app/uMainForm.h"
#include "core/QoManager.h"
#include "platform/SingleInstance.h"
#include "tests/sim/SimPty.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <memory>

#include <sys/stat.h>

namespace {

constexpr int kDeadlineMs = 30000;

QProcessEnvironment ProgramEnvironment(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// Waits until `holder` holds the program's lock in `dir`. Looks at the
// kernel's lock table rather than trying the lock, so it never gets in the
// way of the copy it watches.
bool WaitForLockHolder(const QTemporaryDir& dir, QProcess& holder) {
    const QString path = dir.filePath(QString::fromStdString(qor::platform::LockFileName(kSingleInstanceName)));
    const QString pid = QString::number(holder.processId());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kDeadlineMs && holder.state() != QProcess::NotRunning) {
        struct stat st {};
        if (::stat(path.toLocal8Bit().constData(), &st) == 0) {
            QFile locks("/proc/locks");
            if (locks.open(QIODevice::ReadOnly)) {
                const QString inode = QString(":%1 ").arg(static_cast<qulonglong>(st.st_ino));
                for (const QString& line : QString::fromLatin1(locks.readAll()).split('\n')) {
                    const QStringList fields = line.simplified().split(' ');
                    if (line.contains("FLOCK") && line.contains(inode) && fields.contains(pid)) return true;
                }
            }
        }
        QTest::qWait(20);
    }
    return false;
}

}  // namespace

TEST(SingleInstance, SecondCopyEndsAtOnceWithoutAWindow) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess first;
    first.setProcessEnvironment(ProgramEnvironment(dir));
    first.start(QOR_PROGRAM_PATH, {});
    ASSERT_TRUE(first.waitForStarted(kDeadlineMs));
    ASSERT_TRUE(WaitForLockHolder(dir, first))
        << "the first copy never took its lock: " << first.readAllStandardError().toStdString() << " exit "
        << first.exitCode();

    QProcess second;
    second.setProcessEnvironment(ProgramEnvironment(dir));
    second.start(QOR_PROGRAM_PATH, {});
    ASSERT_TRUE(second.waitForStarted(kDeadlineMs));
    ASSERT_TRUE(second.waitForFinished(kDeadlineMs)) << "the second copy did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    // The second copy never got as far as its settings: the first one's file
    // is the only one and the first copy runs on undisturbed.
    EXPECT_EQ(first.state(), QProcess::Running);

    // A copy that died leaves no lock behind.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(kDeadlineMs));
    QProcess third;
    third.setProcessEnvironment(ProgramEnvironment(dir));
    third.start(QOR_PROGRAM_PATH, {});
    ASSERT_TRUE(third.waitForStarted(kDeadlineMs));
    EXPECT_TRUE(WaitForLockHolder(dir, third));
    third.kill();
    third.waitForFinished(kDeadlineMs);
}

// The main window connected to a panel simulated by qosim, its program
// read into the docked editor.
TEST(Screenshot, MainWindow) {
    if (qEnvironmentVariableIsSet("QOR_SCREENSHOT_REQUIRED")) {
        EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    }
    // qosim answers from a process of its own.
    qor::platform::ScopedTime replyWait(SimLinkPauses());
    QProcess qosim;
    qosim.start(QOSIM_PROGRAM_PATH, {"pelna", "--id", "0x10000001", "--upgrade", "6"});
    ASSERT_TRUE(qosim.waitForStarted(kDeadlineMs));
    QElapsedTimer clock;
    clock.start();
    while (!qosim.canReadLine() && clock.elapsed() < kDeadlineMs) qosim.waitForReadyRead(100);
    const QString path = QString::fromLocal8Bit(qosim.readLine()).trimmed();
    ASSERT_FALSE(path.isEmpty()) << qosim.readAllStandardError().toStdString();
    qorsim::BindCom(231, path.toStdString());

    auto form = std::make_unique<TfrmMainForm>();
    const TQorSettings saved = QorSettings;
    QorSettings.ChannelType = 1;
    QorSettings.ComPort = 231;
    QorSettings.UseKeyReader = false;
    form->resize(1024, 700);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    MessageRecorder boxes;
    form->aSetDeviceLink->trigger();
    ASSERT_NE(GetCurrentDevice(), nullptr) << boxes.Texts().join('|').toStdString();
    DeviceManager->GetChannelByIndex(0)->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    form->aReadProgram->trigger();
    EXPECT_TRUE(IsProgramFormActive()) << boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(boxes.Messages.empty());
    // Whatever the read left queued for the window (layout, repaints) is
    // done before the picture is taken.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QPixmap picture = form->grab();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(QDir().mkpath(QOR_SCREENSHOT_DIR));
    const QString file = QString(QOR_SCREENSHOT_DIR) + "/main-window-" + QGuiApplication::platformName() + ".png";
    EXPECT_TRUE(picture.save(file, "PNG")) << file.toStdString();
    std::cout << "screenshot: " << file.toStdString() << std::endl;

    form->aSetDeviceLink->trigger();  // disconnect
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    form.reset();
    // The polling thread's last event (the panel gone) is delivered here,
    // to no window, rather than to the next test's.
    QCoreApplication::processEvents();
    QorSettings = saved;
    qosim.terminate();
    EXPECT_TRUE(qosim.waitForFinished(kDeadlineMs));
}
