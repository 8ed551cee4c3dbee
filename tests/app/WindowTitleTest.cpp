// The titles the window manager shows (run under Xvfb; skipped offscreen):
// exactly the window's own title, with nothing of the program appended.
#include "AppTestSupport.h"

#include "app/uMessageSink.h"
#include "app/dialogs/uSettingsForm.h"
#include "app/dialogs/uWriteProgramQueryForm.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

// The window's _NET_WM_NAME as the X server holds it, or a null string.
QString ShownTitle(QWidget* window) {
    // Runs xprop on the window id and takes the text between the first and the last double quote
    // of its output, with \" turned back into a quote.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_NAME")});
    // An xprop that hangs yields a null string after five seconds, and the comparison then fails
    // instead of blocking the test.
    if (!xprop.waitForFinished(5000)) return {};
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const qsizetype first = out.indexOf(QLatin1Char('"'));
    const qsizetype last = out.lastIndexOf(QLatin1Char('"'));
    // No quote, or only one, means the property was not there.
    if (first < 0 || last <= first) return {};
    return out.mid(first + 1, last - first - 1).replace(QStringLiteral("\\\""), QStringLiteral("\""));
}

// Both the xcb platform and an xprop on PATH are needed; without either, both tests skip.
bool UnderX() {
    return QGuiApplication::platformName() == QStringLiteral("xcb") &&
           !QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty();
}

}  // namespace

TEST(XvfbTitles, DialogsShowTheirOwnTitles) {
    if (!UnderX()) GTEST_SKIP() << "needs an X server and xprop";
    TfrmSettingsForm settings(nullptr);
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    EXPECT_EQ(ShownTitle(&settings), QStringLiteral(" Настройки"));

    bool keepGuard = false;
    TfrmWriteProgramQueryForm query(nullptr, &keepGuard);
    query.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&query));
    EXPECT_EQ(ShownTitle(&query), QStringLiteral("Подтверждение"));
}

TEST(XvfbTitles, MessageBoxesShowTheirCaption) {
    if (!UnderX()) GTEST_SKIP() << "needs an X server and xprop";
    // Passing null makes QorMessageBox show a real QMessageBox; the sink it returns is put back as
    // soon as the box has been answered.
    const TQorMessageSink real = SetMessageSink(nullptr);  // the real boxes
    QString shown;
    WhenModal([&shown](QWidget* box) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        shown = ShownTitle(box);
        // Clicking No closes the modal box and is also the answer checked after the call returns.
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::No)->click();
    });
    const auto answer = QorMessageBox(QStringLiteral("Завершить работу приложения?"),
                                      QStringLiteral("Завершение работы"), QMessageBox::Question,
                                      QMessageBox::Yes | QMessageBox::No);
    SetMessageSink(real);
    EXPECT_EQ(answer, QMessageBox::No);
    EXPECT_EQ(shown, QStringLiteral("Завершение работы"));
}
