#pragma once
// The main window: the frame of the programmer application. Its menu bar and
// tool bar offer every command as an action of one action manager; its client
// area shows at most one docked child window; its status bar shows hints and
// the texts of the commands.
#include "app/uQorShell.h"

#include <QAction>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QStatusBar>
#include <QToolBar>

#include <cstdint>
#include <functional>
#include <optional>

// The kinds of window that can be docked, as the update rules see them.
// What the update rules look at.
struct TQorActionState {
    bool Connected = false;
    std::uint8_t Family = 0;  // of the current device, when connected
    TQorChildKind Child = TQorChildKind::None;
};

// The enabled state an action's update rule gives it, or nothing for the
// actions without an enabling rule (they stay enabled).
std::optional<bool> ActionEnabledRule(const QString& actionName, const TQorActionState& state);

// The action manager: the actions in the order of the action list, the two
// action bars, and the state (suspended while a command runs).
class TQorActionManager : public QObject {
    Q_OBJECT
public:
    enum TState { asNormal, asSuspended };
    explicit TQorActionManager(QObject* parent);

    TState State() const { return FState; }
    void SetState(TState state) { FState = state; }

    QList<QAction*> Actions;
    QList<QWidget*> ActionBars;  // 0: the menu bar, 1: the tool bar

private:
    TState FState = asNormal;
};

// The three-panel status bar; only panel 0 ever gets text.
class TQorStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit TQorStatusBar(QWidget* parent);

    int PanelCount() const { return 3; }
    int PanelWidth(int index) const;
    QString PanelText(int index) const;
    void SetPanelWidth(int index, int width);
    void SetPanelText(int index, const QString& text);
    int ClientWidth() const;

    std::function<void()> OnResize;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int FWidths[3] = {0, 200, 150};
    QString FTexts[3];
};

// Caption mode of the tool bar items.
enum class TQorCaptionOptions { coNone, coSelective, coAll };

class TfrmMainForm : public QMainWindow, public TQorShellWindow {
    Q_OBJECT
public:
    explicit TfrmMainForm(QWidget* parent = nullptr);
    ~TfrmMainForm() override;

    // Components, in declaration order.
    QMenu* pabPopupActionBar = nullptr;
    QAction* N1 = nullptr;
    QMenuBar* ambActionMainMenuBar = nullptr;
    QToolBar* atbActionToolBar = nullptr;
    TQorStatusBar* sbStatusBar = nullptr;
    QList<QPixmap> ilMenuImages;
    TQorActionManager* amActionManager = nullptr;
    QAction* aSetDeviceLink = nullptr;
    QAction* aSettings = nullptr;
    QAction* aExitAppication = nullptr;
    QAction* aShowToolBar = nullptr;
    QAction* aShowStatusBar = nullptr;
    QAction* aAbout = nullptr;
    QAction* aSaveEventLog = nullptr;
    QAction* aDrawColorEventLog = nullptr;
    QAction* aDrawEventLogGrid = nullptr;
    QAction* aDeviceInfo = nullptr;
    QAction* aReadProgram = nullptr;
    QAction* aSetRTC = nullptr;
    QAction* aSetMasterCode = nullptr;
    QAction* aShowEventLog = nullptr;
    QAction* aShowButtonCaptions = nullptr;
    QAction* aLoadProgramFromFile = nullptr;
    QAction* aSaveProgramToFile = nullptr;
    QAction* aWriteProgram = nullptr;
    QAction* aLoadServiceKeyListFromFile = nullptr;
    QAction* aSaveServiceKeyListToFile = nullptr;
    QAction* aRTM = nullptr;
    QList<QPixmap> ilDisabledMenuImages;

    // Runs one command with the action manager suspended and the program busy.
    // Ignored while another command runs.
    // ---- the shell window the commands see
    QWidget* ShellWidget() override { return this; }
    void SetStatusText(const QString& text) override;
    void DockChild(QWidget* child) override;
    void UndockChild(QWidget* child) override;
    void TriggerAction(const QString& name) override;
    void RunCommand(const std::function<void()>& command) override;

    // Runs every update rule now (also run on a short timer).
    void UpdateActions() override;
    TQorActionState CurrentActionState() const;

    // Top-level items of both action bars whose tag is `tag`.
    void SetTaggedItemsVisible(int tag, bool visible) override;
    QList<QAction*> TaggedItems(int tag) const;

    TQorCaptionOptions CaptionOptions() const { return FCaptionOptions; }
    QAction* ToolBarItem(QAction* action) const;  // the tool bar item that runs `action`, or nullptr

    // The application's hint handler: panel 0 of the active window's status bar.
    void ApplicationHint(const QString& hint);

    // Callbacks.
    void aSetDeviceLinkExecute();
    void aSettingsExecute();
    void aExitAppicationExecute();
    void aShowToolBarExecute();
    void aShowStatusBarExecute();
    void aAboutExecute();
    void aSaveEventLogExecute();
    void aDrawColorEventLogExecute();
    void aDrawEventLogGridExecute();
    void aDeviceInfoExecute();
    void aReadProgramExecute();
    void aSetRTCExecute();
    void aSetMasterCodeExecute();
    void aShowEventLogExecute();
    void aShowButtonCaptionsExecute();
    void aLoadProgramFromFileExecute();
    void aSaveProgramToFileExecute();
    void aWriteProgramExecute();
    void aLoadServiceKeyListFromFileExecute();
    void aSaveServiceKeyListToFileExecute();
    void aRTMExecute();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void FormResize();
    void SetStatusPanelWidths();
    QAction* MakeAction(const char* name, const QString& category, const QString& caption, const QString& hint,
                        void (TfrmMainForm::*execute)());
    void BuildBars();
    QAction* AddToolBarItem(QAction* action, const QString& caption = QString(), int tag = 0);
    void ApplyImage(QAction* action, int index);

    // One action: its name, the field that holds it, category, caption, hint,
    // image index, shortcut (nullptr: none), whether it toggles, its handler.
    struct TQorActionRow {
        const char* Name;
        QAction* TfrmMainForm::*Field;
        QString Category;
        QString Caption;
        QString Hint;
        int Image;
        const char* Shortcut;
        bool Checkable;
        void (TfrmMainForm::*Execute)();
    };
    // The actions in list order.
    static const TQorActionRow kActionRows[];

    TQorCaptionOptions FCaptionOptions = TQorCaptionOptions::coSelective;
    QList<QPair<QAction*, QAction*>> FToolBarItems;  // (action, tool bar item)
};

// The main window, set when the application creates it.
extern QPointer<TfrmMainForm> frmMainForm;

inline const QString kMainWindowTitle = QStringLiteral("Программатор QOR");
inline constexpr const char* kSingleInstanceName = "Melvotex QOR Programming Utility";
