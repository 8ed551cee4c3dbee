// The QOR program: one copy per user, the main window, the message loop.
#include "app/uMainForm.h"
#include "core/QoClasses.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The classes that object-tree streams may name, before anything else.
    RegisterQoClasses();
    // A second copy ends at once, without a window or a word.
    if (!qor::platform::CheckSingleInstance(kSingleInstanceName)) return 0;

    // The window is laid out in pixels, not scaled by screen density (a
    // user's own QT_ENABLE_HIGHDPI_SCALING still wins).
    if (!qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING")) qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    // No application display name: Qt would append it to the title of every
    // dialog and message box.
    auto* mainForm = new TfrmMainForm();
    mainForm->setAttribute(Qt::WA_DeleteOnClose);
    mainForm->showMaximized();
    app.exec();
    return 0;
}
