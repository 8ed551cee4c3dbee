// The program editors' commit protocol: the exit checks of the entries, a
// refusal and its end, and leaving the focused entry before a commit.
#include "app/editors/uQorPagedProgramForm.h"

#include "app/uMessageSink.h"

#include <QFocusEvent>

#include <functional>

namespace {

// Runs an exit check; whatever it raises stays inside the editor.
void RunCheck(const std::function<bool()>& check) {
    try {
        check();
    } catch (...) {}
}

}  // namespace

// ---------------------------------------------------------------- exit checks

void TQorPagedProgramForm::AddExitCheck(QWidget* edit, std::function<bool()> check) {
    FExitChecks.insert(edit, std::move(check));
    edit->installEventFilter(this);
}

bool TQorPagedProgramForm::eventFilter(QObject* watched, QEvent* event) {
    if (FReady && event->type() == QEvent::FocusOut && !FSkipExitCheck && !FInExitCheck && !ExitChecksSuspended()) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching to another window or opening a menu does not leave the edit.
        const bool leaves = reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
                            reason != Qt::MenuBarFocusReason;
        const auto it = FExitChecks.constFind(watched);
        if (leaves && it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            RunCheck(it.value());
            FInExitCheck = false;
        }
    }
    return TQorProgramForm::eventFilter(watched, event);
}

bool TQorPagedProgramForm::LeaveFocusedEdit() {
    QWidget* focused = focusWidget();
    if (focused != nullptr && !ExitChecksSuspended() && !FInExitCheck) {
        const auto it = FExitChecks.constFind(focused);
        if (it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            RunCheck(it.value());
            FInExitCheck = false;
            if (!IsAllowItemChanging) return false;
        }
    }
    FSkipExitCheck = true;
    dtDockTabSet->setFocus(Qt::OtherFocusReason);
    FSkipExitCheck = false;
    return IsAllowItemChanging;
}

bool TQorPagedProgramForm::Refuse(QWidget* edit, const QString& message) {
    IsAllowItemChanging = false;
    if (edit != nullptr) edit->setFocus(Qt::OtherFocusReason);
    if (!message.isEmpty()) ShowErrorMessage(message);
    return false;
}

bool TQorPagedProgramForm::Accept() {
    IsAllowItemChanging = true;
    return true;
}
