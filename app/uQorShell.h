#pragma once
// The one interface between the main window and the command module, so that
// neither includes the other's header.
//
// The window side (TQorShellWindow) is what the commands and the docked
// windows ask of the main window: a parent for dialogs, the status text, the
// client area for the one docked child, the actions. The main window
// registers itself while it lives.
//
// The command side is what the main window asks of the command module: its
// start and end, the commands its actions run, and the state its enabling
// rules read.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QWidget;

// ---------------------------------------------------------------- the window side

class TQorShellWindow {
public:
    virtual ~TQorShellWindow() = default;
    // The parent of dialogs and docked windows.
    virtual QWidget* ShellWidget() = 0;
    // Panel 0 of the status bar.
    virtual void SetStatusText(const QString& text) = 0;
    // The docked child fills the client area; undocking takes it out again
    // (when it is still there).
    virtual void DockChild(QWidget* child) = 0;
    virtual void UndockChild(QWidget* child) = 0;
    // Applies the enabling rules to the actions.
    virtual void UpdateActions() = 0;
    // Shows or hides the top-level action-bar items tagged 1 (program) or 2 (event log).
    virtual void SetTaggedItemsVisible(int tag, bool visible) = 0;
    // Runs `command` as the actions do (actions suspended, busy guard held);
    // ignored while another command runs.
    virtual void RunCommand(const std::function<void()>& command) = 0;
    // Triggers the action named `name` (as its menu item would).
    virtual void TriggerAction(const QString& name) = 0;
};

// The main window while it lives, else nullptr.
TQorShellWindow* ShellWindow();
void SetShellWindow(TQorShellWindow* window);
// ShellWindow()'s widget, or nullptr.
QWidget* ShellWidget();

// What is docked in the client area.
enum class TQorChildKind { None, ProgramEditor, EventLog, RTM, Other };
TQorChildKind ChildKindOf(const QWidget* child);

// ---------------------------------------------------------------- the command side

// The window's start and end: the device and key-reader managers and the
// user settings.
void CreateManagers();
void DestroyManagers();
void LoadSettings();
void SaveSettings();

// The docked child, the progress panel while a transfer runs, and the
// family of the connected device; none when there is none.
QWidget* DockedChild();
QWidget* ProgressPanelWidget();
std::optional<std::uint8_t> ConnectedFamily();

// The event-log and monitoring windows' drawing settings, switched by the
// view actions; each returns the new value.
bool ToggleDrawColorEventLog();
bool ToggleDrawEventLogGrid();

// While one exists the program is busy with a command: user input reaches only
// the active modal dialog (and its pop-ups), the main window refuses to close,
// and windows closed meanwhile are freed only after the command returns.
class TQorBusyGuard {
public:
    TQorBusyGuard();
    ~TQorBusyGuard();
    TQorBusyGuard(const TQorBusyGuard&) = delete;
    TQorBusyGuard& operator=(const TQorBusyGuard&) = delete;

    static bool Busy();
};

// The commands of the actions.
void CmdSetDeviceLink();
void CmdSettings();
void CmdDeviceInfo();
void CmdSetMasterCode();
void CmdSetRTC();
void CmdReadProgram();
void CmdWriteProgram();
void CmdShowEventLog();
void CmdSaveEventLog();
void CmdRTM();
void CmdSaveProgramToFile();
void CmdLoadProgramFromFile();
void CmdSaveServiceKeyListToFile();
void CmdLoadServiceKeyListFromFile();
void ShowAboutForm();
