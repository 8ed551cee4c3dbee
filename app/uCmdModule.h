#pragma once
// The command module: the program-wide state of the desktop program, the user
// settings, the shared routines of the windows (status text, docking of the one
// child window, the program and event-log menu items), the busy guard that
// keeps the windows alive while a command runs, the progress panel, the frame
// of a device command with its master-code loop, and the hand-over of device
// events to the user-interface thread.
#include "app/uQorShell.h"
#include "core/QoCommon.h"
#include "core/QoMasterCode.h"
#include "core/QoProgress.h"
#include "core/QoStream.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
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

// LoadSettings and SaveSettings (app/uQorShell.h): at the main window's
// creation and closing.

// ---------------------------------------------------------------- the current device

// What the commands need of the device they work on. The device operations
// return true on success; a device that has no such operation (a power
// supply has no master code, clock or program) answers false.
class TQorCmdDevice {
public:
    virtual ~TQorCmdDevice() = default;
    virtual std::uint32_t ID() const = 0;
    std::uint8_t Family() const { return static_cast<std::uint8_t>(ID() >> 24); }
    virtual bool ChannelConnected() = 0;   // the owner channel is open
    virtual bool IsDeviceConnected() = 0;  // the device answers
    virtual bool IsValidMasterCode() = 0;  // the stored master code opens master mode
    virtual void SetMasterCode(const TQoKey& code) = 0;

    virtual bool ReadRevision(std::uint8_t& revision) {
        (void)revision;
        return false;
    }
    virtual bool OpenMasterMode(std::uint8_t mode) {
        (void)mode;
        return false;
    }
    virtual bool CloseMasterMode(std::uint8_t mode) {
        (void)mode;
        return false;
    }
    virtual bool WriteNewMasterCode(const TQoKey& code) {
        (void)code;
        return false;
    }
    virtual bool ReadRTC(double& value) {
        (void)value;
        return false;
    }
    virtual bool WriteRTC(double value) {
        (void)value;
        return false;
    }
    // The program image after its family byte; a read leaves the stream
    // empty when it fails.
    virtual bool ReadProgram(TQoMemoryStream& stream, TQoProgress* progress) {
        (void)stream, (void)progress;
        return false;
    }
    virtual bool WriteProgram(TQoMemoryStream& stream, TQoProgress* progress) {
        (void)stream, (void)progress;
        return false;
    }
    // The whole event log, newest first; a read that fails midway leaves the
    // records read so far in the stream.
    virtual bool ReadEventLog(TQoMemoryStream& stream, TQoProgress* progress) {
        (void)stream, (void)progress;
        return false;
    }
};

// The device of channel 1 (a hub in hub mode), or nullptr when not connected.
// Valid until the next call, and never across a disconnection.
TQorCmdDevice* GetCurrentDevice();
// Replaces where GetCurrentDevice looks (tests); an empty source restores the
// device manager's channel 1.
void SetCurrentDeviceSource(std::function<TQorCmdDevice*()> source);

class TQoDevice;
// The commands' view of a core device (GetCurrentDevice gives it for the
// device of channel 1; tests reach a device behind a hub through it).
std::unique_ptr<TQorCmdDevice> CmdDeviceOf(TQoDevice* device);

// ---------------------------------------------------------------- managers

class TQoManager;
class TQoKeyManager;
class TQoObject;
struct TQoEventMsg;

// The device manager and the key-reader manager, from CreateManagers to
// DestroyManagers; none outside that time.
extern TQoManager* DeviceManager;
extern TQoKeyManager* KeyReaderManager;

// CreateManagers (app/uQorShell.h) creates both managers with the
// device-event handlers attached (the old ones, if any, are destroyed first);
// DestroyManagers closes the key reader and every channel (stopping the
// polling threads), then frees both managers.

// The device manager's events. They come on a channel's polling thread: each
// copies the record and queues its delivery to the user-interface thread,
// never waiting for that thread.
void DeviceLogMsgHandler(TQoObject* Sender, std::uint32_t AID, const TQoEventMsg& Msg);
void DeviceConnectedHandler(TQoObject* Sender, std::uint32_t AID, const void* PStatusData);
void DeviceDisconnectedHandler(TQoObject* Sender, std::uint32_t AID);

// The live-monitoring window takes the device events through this.
class TQorEventMsgReceiver {
public:
    virtual ~TQorEventMsgReceiver() = default;
    virtual void AddEventMsg(const TQoEventMsg& Msg) = 0;
};

// On the user-interface thread: hands a device event to the live-monitoring
// window when it is the docked child at this moment; otherwise drops it.
void DeliverDeviceEvent(const TQoEventMsg& Msg);

// The default master codes from the settings store: the optional text values
// "PanelDefaultMasterCode" and "HubDefaultMasterCode" (1 to 7 decimal digits).
// A value that is missing or not of that form leaves the built-in default.
// The codes are never written back, logged or shown.
TQoMasterCodeDefaults ReadMasterCodeDefaults(const QSettings& store);

// Testing aid: when the environment variable QOR_UDP_LOCAL_PORT holds a port
// number (0: any free port), the network channel binds that local port rather
// than the device's own, so a simulated device on this machine can hold the
// device's port. Empty when unset or not a port number.
std::optional<std::uint16_t> UdpLocalPortOverride();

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

// TQorBusyGuard is declared with the main window's side (app/uQorShell.h).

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
    Failed,  // reported with the error sentence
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
// Replaces the source (tests); an empty one restores ReadPresentedKey.
void SetKeyIDSource(TQorKeyIDSource source);

// The real source. With the key reader in use and open: its identification,
// then up to kKeyReaderPolls "last key" requests, a pause apart, until one
// returns a key whose first byte is not 0. Otherwise the last key of the
// connected Pelna or Vistor panel with ID `AID`. Nothing when no key came.
std::optional<TQoKey> ReadPresentedKey(std::uint32_t AID);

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

// The commands themselves are declared with the main window's side
// (app/uQorShell.h): the link, settings and device commands here, the
// event-log and monitoring commands in app/eventlog/uCmdModuleEventLog.cpp,
// and the program and service-key list files of the docked editor in
// uCmdModuleFile.cpp (saving asks the editor for its body and writes the file
// through a temporary one, so a failed save leaves an older file as it was;
// loading hands the body to the editor; both work on any program editor
// through the editor base).

class QFileDialog;
// Runs the file dialog of a file command and returns QDialog::Accepted or
// Rejected; the chosen file is the dialog's selected file. The program runs
// the dialog itself; tests set a runner that looks at the dialog and chooses
// for the user. An empty runner restores the real dialog.
using TQorFileDialogRunner = std::function<int(QFileDialog& dialog)>;
void SetFileDialogRunner(TQorFileDialogRunner runner);

// Whether this program has an editor for the family's program.
bool HasProgramEditor(std::uint8_t family);

// How often and how far apart ReadKeyID asks the key reader for a key
// (20 times, the time seam's KeyReaderPollMs apart: 500 ms); tests shorten the pause.
inline constexpr int kKeyReaderPolls = 20;

// The about dialog's values: each entry of `names` ("ProductName", ...)
// becomes "name=value"; `version` gets major, minor, release and build.
bool GetVersionInfoStrings(QStringList& names, std::uint16_t (&version)[4]);
