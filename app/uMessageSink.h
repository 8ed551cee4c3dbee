#pragma once
// Every message box of the program goes through one sink. The program shows
// real boxes; tests install a sink that records the texts and answers for the
// user.
#include <QMessageBox>
#include <QString>

#include <functional>

struct TQorMessage {
    QString Text;
    QString Caption;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
};

using TQorMessageSink = std::function<QMessageBox::StandardButton(const TQorMessage&)>;

// Installs a sink and returns the one it replaces; an empty sink restores the
// real message boxes.
TQorMessageSink SetMessageSink(TQorMessageSink sink);

// Shows one message box (through the sink) and returns the button pressed.
QMessageBox::StandardButton QorMessageBox(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// The program's usual error box: the caption "Ошибка", an error icon, OK.
void ShowErrorMessage(const QString& text);
