/*
 * Keeps the registered main window in a file-local pointer that the accessors read, and tells
 * which kind of widget is docked.
 */
#include "app/uQorShell.h"

#include "app/editors/uQorProgramForm.h"

#include <QWidget>

namespace {
TQorShellWindow* gShellWindow = nullptr;
}  // namespace

TQorShellWindow* ShellWindow() { return gShellWindow; }
void SetShellWindow(TQorShellWindow* window) { gShellWindow = window; }
QWidget* ShellWidget() { return gShellWindow != nullptr ? gShellWindow->ShellWidget() : nullptr; }

TQorChildKind ChildKindOf(const QWidget* child) {
    if (child == nullptr) return TQorChildKind::None;
    if (qobject_cast<const TQorProgramForm*>(child) != nullptr) return TQorChildKind::ProgramEditor;
    // The other two windows are matched by meta-object class name alone; renaming either class
    // turns it into Other.
    const char* cls = child->metaObject()->className();
    if (qstrcmp(cls, "TfrmEventLogForm") == 0) return TQorChildKind::EventLog;
    if (qstrcmp(cls, "TfrmRTMForm") == 0) return TQorChildKind::RTM;
    return TQorChildKind::Other;
}
