// The QOR program: one copy per user, the main window, the message loop.
#include "app/uMainForm.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char** argv) {
    // A second copy ends at once, without a window or a word.
    if (!qor::platform::CheckSingleInstance(kSingleInstanceName)) return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(kMainWindowTitle);
    auto* mainForm = new TfrmMainForm();
    mainForm->setAttribute(Qt::WA_DeleteOnClose);
    mainForm->showMaximized();
    app.exec();
    return 0;
}
