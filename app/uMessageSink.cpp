/*
 * Every message box passes through one process-wide sink, held in a function-local static so it
 * exists before first use. QorMessageBox calls the installed sink when one is set, and otherwise
 * shows a real modal QMessageBox. SetMessageSink swaps the sink and returns the previous one so
 * the caller can restore it later.
 */
#include "app/uMessageSink.h"

#include <QApplication>
#include <QWidget>

namespace {

TQorMessageSink& Sink() {
    static TQorMessageSink sink;
    return sink;
}

QMessageBox::StandardButton ShowRealBox(const TQorMessage& msg) {
    QWidget* parent = QApplication::activeModalWidget();
    // Without a modal dialog the box is parented to the active window; with neither it has no
    // parent.
    if (parent == nullptr) parent = QApplication::activeWindow();
    QMessageBox box(msg.Icon, msg.Caption, msg.Text, msg.Buttons, parent);
    // The first button is the default one: Yes of Yes/No, OK of OK.
    if (msg.Buttons.testFlag(QMessageBox::Yes)) box.setDefaultButton(QMessageBox::Yes);
    else if (msg.Buttons.testFlag(QMessageBox::Ok)) box.setDefaultButton(QMessageBox::Ok);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

TQorMessageSink SetMessageSink(TQorMessageSink sink) {
    // The old sink is moved out before the new one is assigned, so the returned sink is exactly
    // the one that was installed, or empty.
    TQorMessageSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

QMessageBox::StandardButton QorMessageBox(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                          QMessageBox::StandardButtons buttons) {
    const TQorMessage msg{text, caption, icon, buttons};
    if (Sink()) return Sink()(msg);
    return ShowRealBox(msg);
}

void ShowErrorMessage(const QString& text) {
    QorMessageBox(text, QStringLiteral("Ошибка"), QMessageBox::Critical, QMessageBox::Ok);
}
