#pragma once
// The command module: the program-wide state of the desktop program, the user
// settings, the shared routines of the windows (status text, docking of the one
// child window, the program and event-log menu items), the busy guard that
// keeps the windows alive while a command runs, the progress panel, the frame
// of a device command with its master-code loop, and the hand-over of device
// events to the user-interface thread.
#include "core/QoCommon.h"
#include "core/QoProgress.h"
#include "core/QoStream.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QSettings;
class TfrmProgressForm;
class TQorProgramForm;

// ---------------------------------------------------------------- user settings

struct TQorSettings {
    std::uint8_t ChannelType = 1;  // 1 serial link, anything else the network link
    std::uint8_t ComPort = 1;
    std::uint32_t NetAddress = 0;  // IPv4, first octet in the high byte
    std::uint16_t NetPort = 5000;
    std::uint8_t KeyReaderPort = 2;
    bool UseKeyReader = false;
    bool DrawEventLogGrid = true;
    bool DrawColorEventLog = true;

    bool operator==(const TQorSettings&) const = default;
};

// The settings in use, program-wide.
extern TQorSettings QorSettings;

// Where the settings live: organisation and application of QSettings, the
// user's own store (HKEY_CURRENT_USER\Software\Melvotex\... on Windows, a
// file under ~/.config/Melvotex/ on Linux).
inline constexpr const char* kSettingsOrganization = "Melvotex";
inline constexpr const char* kSettingsApplication = "Melvotex QO Programming Utility";

// Reads the eight values. False when one is missing, not a whole non-negative
// number, or outside the range of its field; `out` is then untouched.
bool ReadSettings(const QSettings& store, TQorSettings& out);
void WriteSettings(QSettings& store, const TQorSettings& values);

// Reads the store into `values`; a store that cannot be read whole is emptied
// and rewritten with the defaults, which are then in use.
void LoadSettingsFrom(QSettings& store, TQorSettings& values);

// At the main window's creation and closing.
void LoadSettings();
void SaveSettings();

// ---------------------------------------------------------------- the current device

// What the command frame needs of the device a command works on.
class TQorCmdDevice {
public:
    virtual ~TQorCmdDevice() = default;
    virtual std::uint32_t ID() const = 0;
    std::uint8_t Family() const { return static_cast<std::uint8_t>(ID() >> 24); }
    virtual bool ChannelConnected() = 0;   // the owner channel is open
    virtual bool IsDeviceConnected() = 0;  // the device answers
    virtual bool IsValidMasterCode() = 0;  // the stored master code opens master mode
    virtual void SetMasterCode(const TQoKey& code) = 0;
};

// The device of channel 1 (a hub in hub mode), or nullptr when not connected.
TQorCmdDevice* GetCurrentDevice();
// Replaces where GetCurrentDevice looks; an empty source means "not connected".
void SetCurrentDeviceSource(std::function<TQorCmdDevice*()> source);


// ---------------------------------------------------------------- windows

// The window docked in the main window's client area, or none.
extern QPointer<QWidget> CurrentChildForm;
// The progress panel while a transfer runs, else none.
extern QPointer<TfrmProgressForm> frmProgressForm;

void SetStatusText(const QString& text);

// Closes the current child (if any) and docks `form` in its place. The main
// window becomes its parent; it fills the client area.
void DockChildForm(QWidget* form);
// Closes the docked child; it is freed once control is back in the main loop,
// so a child whose own code asked for it is never freed under that code.
void CloseChildForm();

bool IsProgramFormActive();
bool IsEventLogFormActive();
bool IsRTMFormActive();
bool PrepareActiveProgramData();

// The program editor of the family that `ID` names, made from a program
// stream as a program read leaves it (the family byte, then the image) and
// docked in the main window (the last step of CmdReadProgram). Nothing
// (nullptr) for a family whose editor is not built yet. The editor takes its
// own copy of the data; the stream stays the caller's.
TQorProgramForm* DockProgramEditor(std::uint32_t ID, std::uint8_t revision, TQoStream& stream);

// Shows or hides the top-level action-bar items tagged 1 (program) or 2 (event log).
void ShowProgramActions(bool show);
void ShowEventLogActions(bool show);

// ---------------------------------------------------------------- busy guard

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

// The hourglass for the life of the object.
class TQorWaitCursor {
public:
    TQorWaitCursor();
    ~TQorWaitCursor();
    TQorWaitCursor(const TQorWaitCursor&) = delete;
    TQorWaitCursor& operator=(const TQorWaitCursor&) = delete;
};

// ---------------------------------------------------------------- progress panel

// The progress panel of one transfer: created and shown in the main window on
// construction, taken down by Close or the destructor. Progress() goes to the
// device method.
class TQorProgressPanel {
public:
    explicit TQorProgressPanel(QWidget* owner = nullptr);
    ~TQorProgressPanel();
    TQorProgressPanel(const TQorProgressPanel&) = delete;
    TQorProgressPanel& operator=(const TQorProgressPanel&) = delete;

    TQoProgress* Progress();
    void Close();

private:
    QPointer<TfrmProgressForm> FForm;
};

// ---------------------------------------------------------------- device command frame

struct TQorDeviceCommand {
    std::vector<std::uint8_t> Families;  // the families the command accepts; empty: any
    bool ClearStatusFirst = true;        // clear the status text before the command
    bool CheckDeviceAnswers = true;      // fail when the device does not answer
    QString ErrorSentence;               // status text of a failure; with "." in the box
};

enum class TQorCommandOutcome {
    NotRun,         // no current device, or one of another family
    ChannelClosed,  // "Ошибка! Закрыт канал связи."
    Done,
    Failed,         // reported with the error sentence
};

// Runs `body` inside the frame of a device command. The body returns false
// (or throws) to fail.
TQorCommandOutcome RunDeviceCommand(const TQorDeviceCommand& command,
                                    const std::function<bool(TQorCmdDevice& device)>& body);

enum class TQorAuthOutcome { Done, Failed, Cancelled };

// The master-code authorisation loop: runs `mainStep` once the device's stored
// code opens master mode, asking the user for the code while it does not.
// Cancelled when the user gives up; the command then ends silently.
TQorAuthOutcome RunMasterCodeLoop(TQorCmdDevice& device, const std::function<bool()>& mainStep);

// After a command that opened master mode: a close that failed leaves the
// device in programming mode, which the user must hear of. Returns `closed`.
bool CheckMasterModeClosed(bool closed);

// The status text of a master mode that did not close.
QString MasterModeNotClosedText();

// ---------------------------------------------------------------- key codes for the editors

// Where ReadKeyID gets the last key presented: the key reader when it is in
// use, else the device `AID`. Nothing when no key could be read.
using TQorKeyIDSource = std::function<std::optional<TQoKey>(std::uint32_t AID)>;
// Replaces the source; an empty one reads no key.
void SetKeyIDSource(TQorKeyIDSource source);

// The last key presented, for the key pages of the program editors; nothing
// when none could be read or another command is running. It runs as a command
// (the action manager suspended, the busy guard held, the hourglass shown), so
// the window that asked is never freed under the wait.
std::optional<TQoKey> ReadKeyID(std::uint32_t AID);

// ---------------------------------------------------------------- event hand-over

// Queues `deliver` to run on the user-interface thread and returns at once; it
// never waits for that thread. Safe from any thread.
void PostToGuiThread(std::function<void()> deliver);

// ---------------------------------------------------------------- commands

void CmdSettings();
void ShowAboutForm();

// The about dialog's values: each entry of `names` ("ProductName", ...)
// becomes "name=value"; `version` gets major, minor, release and build.
bool GetVersionInfoStrings(QStringList& names, std::uint16_t (&version)[4]);
