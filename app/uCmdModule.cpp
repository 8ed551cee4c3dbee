/*
 * Holds the application's shared command-layer state and the helpers around it. User settings are
 * kept in QorSettings, loaded from and saved to the native per-user settings store. The shell's
 * docked child form and the progress form are tracked through QPointers that null themselves when
 * the widget dies. A busy guard drops user input outside modal dialogs while commands run.
 * RunDeviceCommand and RunMasterCodeLoop frame device work with wait cursor, status text and error
 * messages. Key-code reading and queued hand-over of work to the GUI thread complete the file.
 */
#include "app/uCmdModule.h"

#include "QorVersion.h"
#include "app/dialogs/uAboutForm.h"
#include "app/dialogs/uMasterCodeRequestForm.h"
#include "app/dialogs/uProgressForm.h"
#include "app/dialogs/uSettingsForm.h"
#include "app/editors/uEditorRegistry.h"
#include "app/editors/uQorProgramForm.h"
#include "app/uMessageSink.h"

#include <QApplication>
#include <QCursor>
#include <QMetaObject>
#include <QSettings>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

// Program-wide settings: LoadSettings fills them, SaveSettings writes them, and the two Toggle
// functions flip their event-log flags.
TQorSettings QorSettings;
// Set by DockChildForm and cleared by CloseChildForm; being a QPointer, it also reads as null once
// the widget is destroyed elsewhere.
QPointer<QWidget> CurrentChildForm;
// The form of the most recently opened TQorProgressPanel; a panel clears it on Close only if it
// still points to that panel's own form.
QPointer<TfrmProgressForm> frmProgressForm;

// ---------------------------------------------------------------- user settings

namespace {

// One value as a whole non-negative number up to `max`; nothing when it is
// missing, of another kind, or out of range (never cut to fit).
std::optional<quint64> ReadNumber(const QSettings& store, const char* name, quint64 max) {
    const QString key = QString::fromLatin1(name);
    if (!store.contains(key)) return std::nullopt;
    const QVariant value = store.value(key);
    // Only strings and integer kinds are accepted; any other stored kind yields nothing. For
    // example "42" gives 42, while "-1" and " 7" fail the digit check.
    switch (value.typeId()) {
        case QMetaType::QString: {
            const QString text = value.toString();
            // Ten digits is enough for the dword maximum 4294967295; a ten-digit string such as
            // "4294967296" still passes here and is refused by the max check below.
            if (text.isEmpty() || text.size() > 10) return std::nullopt;
            for (const QChar c : text)
                if (c.unicode() < u'0' || c.unicode() > u'9') return std::nullopt;
            bool ok = false;
            const quint64 n = text.toULongLong(&ok, 10);
            if (!ok || n > max) return std::nullopt;
            return n;
        }
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar: {
            bool ok = false;
            const qlonglong n = value.toLongLong(&ok);
            // Negative integers are refused rather than wrapped, so a stored -1 gives nothing
            // instead of a large unsigned value.
            if (!ok || n < 0 || static_cast<quint64>(n) > max) return std::nullopt;
            return static_cast<quint64>(n);
        }
        default: return std::nullopt;
    }
}

constexpr quint64 kByteMax = 0xFF;
constexpr quint64 kWordMax = 0xFFFF;
constexpr quint64 kDwordMax = 0xFFFFFFFF;

}  // namespace

// All eight values are read before any field of `out` is set, so a single missing or out-of-range
// value returns false and leaves `out` unchanged. Any nonzero flag reads as true, for example
// UseKeyReader 2.
bool ReadSettings(const QSettings& store, TQorSettings& out) {
    const auto channelType = ReadNumber(store, "ChannelType", kByteMax);
    const auto comPort = ReadNumber(store, "ComPort", kByteMax);
    const auto netAddress = ReadNumber(store, "NetAddress", kDwordMax);
    const auto netPort = ReadNumber(store, "NetPort", kWordMax);
    const auto keyReaderPort = ReadNumber(store, "KeyReaderPort", kByteMax);
    const auto useKeyReader = ReadNumber(store, "UseKeyReader", kDwordMax);
    const auto drawGrid = ReadNumber(store, "DrawEventLogGrid", kDwordMax);
    const auto drawColor = ReadNumber(store, "DrawColorEventLog", kDwordMax);
    if (!channelType || !comPort || !netAddress || !netPort || !keyReaderPort || !useKeyReader || !drawGrid ||
        !drawColor)
        return false;
    out.ChannelType = static_cast<std::uint8_t>(*channelType);
    out.ComPort = static_cast<std::uint8_t>(*comPort);
    out.NetAddress = static_cast<std::uint32_t>(*netAddress);
    out.NetPort = static_cast<std::uint16_t>(*netPort);
    out.KeyReaderPort = static_cast<std::uint8_t>(*keyReaderPort);
    out.UseKeyReader = *useKeyReader != 0;
    out.DrawEventLogGrid = *drawGrid != 0;
    out.DrawColorEventLog = *drawColor != 0;
    return true;
}

// Every value is stored as quint32, an integer kind that ReadNumber accepts back; flags are stored
// as 1 or 0.
void WriteSettings(QSettings& store, const TQorSettings& v) {
    store.setValue(QStringLiteral("ChannelType"), static_cast<quint32>(v.ChannelType));
    store.setValue(QStringLiteral("ComPort"), static_cast<quint32>(v.ComPort));
    store.setValue(QStringLiteral("NetAddress"), static_cast<quint32>(v.NetAddress));
    store.setValue(QStringLiteral("NetPort"), static_cast<quint32>(v.NetPort));
    store.setValue(QStringLiteral("KeyReaderPort"), static_cast<quint32>(v.KeyReaderPort));
    store.setValue(QStringLiteral("UseKeyReader"), v.UseKeyReader ? 1u : 0u);
    store.setValue(QStringLiteral("DrawEventLogGrid"), v.DrawEventLogGrid ? 1u : 0u);
    store.setValue(QStringLiteral("DrawColorEventLog"), v.DrawColorEventLog ? 1u : 0u);
}

namespace {
const char* const kMasterCodeValues[] = {"PanelDefaultMasterCode", "HubDefaultMasterCode"};

// A master code given as 1 to 7 decimal digits.
std::optional<TQoKey> MasterCodeValue(const QSettings& store, const char* name) {
    const QString key = QString::fromLatin1(name);
    if (!store.contains(key)) return std::nullopt;
    const QVariant value = store.value(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > 7) return std::nullopt;
    TQoKey code{};
    for (int i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        code[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c);
    }
    return code;
}
}  // namespace

TQoMasterCodeDefaults ReadMasterCodeDefaults(const QSettings& store) {
    // Starts from the built-in defaults and replaces each one only when its stored value is valid;
    // an invalid entry silently keeps the built-in code.
    TQoMasterCodeDefaults defaults = QoBuiltInMasterCodeDefaults();
    if (const auto panel = MasterCodeValue(store, kMasterCodeValues[0])) defaults.Panel = *panel;
    if (const auto hub = MasterCodeValue(store, kMasterCodeValues[1])) defaults.Hub = *hub;
    return defaults;
}

void LoadSettingsFrom(QSettings& store, TQorSettings& values) {
    if (ReadSettings(store, values)) return;
    // Missing, unreadable or out of range: the whole key is made anew with
    // the defaults. When it cannot be written they stay in memory only. The
    // default master codes someone put there are not the program's to drop.
    QList<QPair<QString, QVariant>> kept;
    // The master-code entries are copied before clear() and put back after the defaults are
    // written, whatever their content, so a malformed entry survives too.
    for (const char* name : kMasterCodeValues)
        if (store.contains(QString::fromLatin1(name)))
            kept.append({QString::fromLatin1(name), store.value(QString::fromLatin1(name))});
    values = TQorSettings{};
    store.clear();
    WriteSettings(store, values);
    for (const auto& [name, value] : kept) store.setValue(name, value);
    // The result of the sync is not checked; on a write failure the defaults are in `values` only.
    store.sync();
}

void LoadSettings() {
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(kSettingsOrganization),
                    QString::fromLatin1(kSettingsApplication));
    // Settings are reset before the master codes are read from the same store, which works because
    // LoadSettingsFrom puts the stored master codes back.
    LoadSettingsFrom(store, QorSettings);
    SetQoMasterCodeDefaults(ReadMasterCodeDefaults(store));
}

void SaveSettings() {
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(kSettingsOrganization),
                    QString::fromLatin1(kSettingsApplication));
    // Only the eight settings are written; master-code entries already in the store are left as
    // they are.
    WriteSettings(store, QorSettings);
    store.sync();
}

// ---------------------------------------------------------------- windows

void SetStatusText(const QString& text) {
    if (TQorShellWindow* window = ShellWindow()) window->SetStatusText(text);
}

QWidget* DockedChild() { return CurrentChildForm.data(); }
QWidget* ProgressPanelWidget() { return frmProgressForm.data(); }

// Returns the flag's new value after the flip.
bool ToggleDrawColorEventLog() { return QorSettings.DrawColorEventLog = !QorSettings.DrawColorEventLog; }
bool ToggleDrawEventLogGrid() { return QorSettings.DrawEventLogGrid = !QorSettings.DrawEventLogGrid; }

std::optional<std::uint8_t> ConnectedFamily() {
    // Nothing when no device is current.
    if (TQorCmdDevice* device = GetCurrentDevice()) return device->Family();
    return std::nullopt;
}

void CloseChildForm() {
    // CurrentChildForm is cleared before close() runs, so code reacting to the close already sees
    // no current child. Each later step rechecks `child`, because close() or undocking may destroy
    // the widget, which nulls the QPointer.
    QPointer<QWidget> child = CurrentChildForm;
    CurrentChildForm = nullptr;
    if (!child) return;
    child->close();
    if (child && ShellWindow() != nullptr) ShellWindow()->UndockChild(child);
    if (child) {
        child->hide();
        // Freed when control is back in the main loop: its own close button's
        // code, or a command it is part of, may still be running.
        child->deleteLater();
    }
    if (ShellWindow() != nullptr) ShellWindow()->UpdateActions();
}

void DockChildForm(QWidget* form) {
    // The previous child is closed first. Qt::Widget turns the form from a top-level window into a
    // plain widget before the shell docks it. The form becomes current only after it is shown.
    if (form == nullptr) return;
    CloseChildForm();
    if (ShellWindow() != nullptr) {
        form->setWindowFlags(Qt::Widget);
        ShellWindow()->DockChild(form);
    }
    form->show();
    form->repaint();
    CurrentChildForm = form;
    if (ShellWindow() != nullptr) ShellWindow()->UpdateActions();
}

TQorProgramForm* DockProgramEditor(std::uint32_t ID, std::uint8_t revision, TQoStream& stream) {
    // When no editor is created, nothing is docked and the current child form stays open.
    TQorProgramForm* editor = CreateProgramEditor(ShellWidget(), ID, revision, stream);
    if (editor == nullptr) return nullptr;
    DockChildForm(editor);
    return editor;
}

bool IsProgramFormActive() { return ChildKindOf(CurrentChildForm.data()) == TQorChildKind::ProgramEditor; }
bool IsEventLogFormActive() { return ChildKindOf(CurrentChildForm.data()) == TQorChildKind::EventLog; }
bool IsRTMFormActive() { return ChildKindOf(CurrentChildForm.data()) == TQorChildKind::RTM; }

bool PrepareActiveProgramData() {
    // False when the current child is not a program editor, or when the editor's own preparation
    // fails.
    auto* editor = qobject_cast<TQorProgramForm*>(CurrentChildForm.data());
    return editor != nullptr && editor->PrepareProgramData();
}

void ShowProgramActions(bool show) {
    if (ShellWindow() != nullptr) ShellWindow()->SetTaggedItemsVisible(1, show);
}

void ShowEventLogActions(bool show) {
    if (ShellWindow() != nullptr) ShellWindow()->SetTaggedItemsVisible(2, show);
}

// ---------------------------------------------------------------- busy guard

namespace {

// Nesting depth of TQorBusyGuard objects; the input filter exists only while this is above zero.
int gBusyDepth = 0;

// Mouse, wheel, key, shortcut, context-menu, input-method, touch, tablet and drag-and-drop events
// count as user input; paint, timer and all other events pass untouched.
bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: return true;
        default: return false;
    }
}

// `w` is `top` or lies inside it, pop-up windows (menus, drop-down lists,
// calendars) counted as part of the widget that opened them.
bool IsInside(const QWidget* w, const QWidget* top) {
    for (; w != nullptr; w = w->parentWidget())
        if (w == top) return true;
    return false;
}

class TBusyInputFilter : public QObject {
public:
    // Installed on the application, so it sees every object's events. On a widget, user input is
    // let through only when the widget lies inside the active modal widget, such as a dialog
    // opened by the running command. With no modal widget open, all such input to widgets is
    // dropped.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!IsUserInput(event->type())) return false;
        if (!watched->isWidgetType()) {
            // Window-level input goes on to the widgets, where it is judged;
            // shortcuts of actions are not.
            return event->type() == QEvent::Shortcut;
        }
        const QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && IsInside(static_cast<QWidget*>(watched), modal)) return false;
        return true;  // dropped
    }
};

TBusyInputFilter* gBusyFilter = nullptr;

}  // namespace

TQorBusyGuard::TQorBusyGuard() {
    // Only the outermost guard installs the filter, and only when an application object exists;
    // nested guards just raise the depth.
    if (gBusyDepth++ == 0 && QCoreApplication::instance() != nullptr) {
        gBusyFilter = new TBusyInputFilter();
        QCoreApplication::instance()->installEventFilter(gBusyFilter);
    }
}

TQorBusyGuard::~TQorBusyGuard() {
    // The last guard removes and deletes the filter; if the application object is already gone,
    // the filter is only deleted.
    if (--gBusyDepth == 0 && gBusyFilter != nullptr) {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(gBusyFilter);
        delete gBusyFilter;
        gBusyFilter = nullptr;
    }
}

bool TQorBusyGuard::Busy() { return gBusyDepth > 0; }

TQorWaitCursor::TQorWaitCursor() {
    // The override cursor is set only under a GUI QApplication. Qt stacks override cursors, so
    // each constructor is matched by exactly one restore in the destructor.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

TQorWaitCursor::~TQorWaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) QApplication::restoreOverrideCursor();
}

// ---------------------------------------------------------------- progress panel

TQorProgressPanel::TQorProgressPanel(QWidget* owner) {
    // The parent defaults to the shell widget. The form is centred in the parent's frame size: for
    // an 800×600 frame and a 300×100 form it is moved to (250, 250) in the parent's coordinates.
    QWidget* parent = owner != nullptr ? owner : ShellWidget();
    auto* form = new TfrmProgressForm(parent);
    FForm = form;
    frmProgressForm = form;
    if (parent != nullptr) {
        const QRect outer = parent->frameGeometry();
        form->move((outer.width() - form->width()) / 2, (outer.height() - form->height()) / 2);
    }
    form->show();
    form->raise();
    form->repaint();
}

TQorProgressPanel::~TQorProgressPanel() { Close(); }

// Null after Close, or once the form has been destroyed elsewhere.
TQoProgress* TQorProgressPanel::Progress() { return FForm ? FForm->Progress() : nullptr; }

void TQorProgressPanel::Close() {
    if (!FForm) return;
    TfrmProgressForm* form = FForm.data();
    // FForm is cleared first, so a later Close, including the one in the destructor, does nothing.
    // The repaints show the form's final state before it is hidden and deleted.
    FForm = nullptr;
    form->pbProgressBar->repaint();
    form->repaint();
    form->hide();
    if (frmProgressForm == form) frmProgressForm = nullptr;
    delete form;
}

// ---------------------------------------------------------------- device command frame

namespace {
const QString kChannelClosed = QStringLiteral("Ошибка! Закрыт канал связи.");
const QString kMasterModeNotClosed = QStringLiteral("Ошибка! Невозможно выйти из режима программирования прибора");
}  // namespace

TQorCommandOutcome RunDeviceCommand(const TQorDeviceCommand& command,
                                    const std::function<bool(TQorCmdDevice& device)>& body) {
    // Outcomes: NotRun when no device is current, or when its family is not in a non-empty
    // Families list (an empty list accepts any family). ChannelClosed when the channel is closed.
    // Failed when the device does not answer and CheckDeviceAnswers is set, or when the body is
    // missing, returns false or throws; the error sentence is then shown in the status bar and in
    // a message ending in a period. In every case the status text is cleared before the wait
    // cursor ends.
    TQorCmdDevice* device = GetCurrentDevice();
    if (device == nullptr) return TQorCommandOutcome::NotRun;
    if (!command.Families.empty() &&
        std::find(command.Families.begin(), command.Families.end(), device->Family()) == command.Families.end())
        return TQorCommandOutcome::NotRun;
    if (command.ClearStatusFirst) SetStatusText(QString());

    TQorCommandOutcome outcome = TQorCommandOutcome::Done;
    {
        TQorWaitCursor wait;
        bool failed = false;
        try {
            if (!device->ChannelConnected()) {
                ShowErrorMessage(kChannelClosed);
                outcome = TQorCommandOutcome::ChannelClosed;
            } else if (command.CheckDeviceAnswers && !device->IsDeviceConnected()) {
                failed = true;
            } else {
                failed = !(body && body(*device));
            }
        } catch (...) {
            failed = true;
        }
        if (failed) {
            outcome = TQorCommandOutcome::Failed;
            SetStatusText(command.ErrorSentence);
            ShowErrorMessage(command.ErrorSentence + QLatin1Char('.'));
        }
        SetStatusText(QString());
    }
    return outcome;
}

TQorAuthOutcome RunMasterCodeLoop(TQorCmdDevice& device, const std::function<bool()>& mainStep) {
    // Repeats until the device holds a valid master code, asking for one with a dialog each time.
    // A cancelled dialog returns Cancelled, and the entered code is zeroed after every use. With a
    // valid code the main step runs once; a missing main step counts as Failed. The dialog is
    // destroyed before its code is handed to the device.
    for (;;) {
        if (device.IsValidMasterCode()) return mainStep && mainStep() ? TQorAuthOutcome::Done : TQorAuthOutcome::Failed;
        TQoKey code{};
        int result = QDialog::Rejected;
        {
            TfrmMasterCodeRequestForm dialog(ShellWidget(), &code);
            result = dialog.exec();
        }
        if (result != QDialog::Accepted) {
            code.fill(0);
            return TQorAuthOutcome::Cancelled;
        }
        device.SetMasterCode(code);
        code.fill(0);
    }
}

QString MasterModeNotClosedText() { return kMasterModeNotClosed; }

// Returns its argument unchanged, so callers can use it directly in a condition.
bool CheckMasterModeClosed(bool closed) {
    if (!closed) {
        SetStatusText(kMasterModeNotClosed);
        ShowErrorMessage(kMasterModeNotClosed + QLatin1Char('.'));
    }
    return closed;
}

// ---------------------------------------------------------------- key codes for the editors

namespace {
TQorKeyIDSource& KeyIDSource() {
    // Built on first use; empty until SetKeyIDSource is called.
    static TQorKeyIDSource source;
    return source;
}
}  // namespace

void SetKeyIDSource(TQorKeyIDSource source) { KeyIDSource() = std::move(source); }

std::optional<TQoKey> ReadKeyID(std::uint32_t AID) {
    std::optional<TQoKey> key;
    // The source is copied before the call, so replacing it meanwhile has no effect. With no
    // source set, ReadPresentedKey is used.
    const auto read = [&key, AID] {
        TQorWaitCursor wait;
        const TQorKeyIDSource source = KeyIDSource();
        key = source ? source(AID) : ReadPresentedKey(AID);
    };
    // With a shell window the read runs as a shell command. Without one it runs here under a busy
    // guard, and any exception yields nothing. The key is also empty when the read never ran.
    if (TQorShellWindow* window = ShellWindow()) {
        window->RunCommand(read);  // ignored while another command runs
    } else {
        TQorBusyGuard busy;
        try {
            read();
        } catch (...) {
            key.reset();
        }
    }
    return key;
}

// ---------------------------------------------------------------- event hand-over

void PostToGuiThread(std::function<void()> deliver) {
    // Queued to the application object, so `deliver` runs later from the event loop of the
    // application object's thread. Calls with no application or an empty function are dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !deliver) return;
    QMetaObject::invokeMethod(app, std::move(deliver), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- commands

void CmdSettings() {
    // The settings dialog opens only while no device is current.
    if (GetCurrentDevice() != nullptr) return;
    SetStatusText(QString());
    TfrmSettingsForm dialog(ShellWidget());
    dialog.exec();
}

void ShowAboutForm() {
    // `shown` tracks the open dialog, so a second call made during exec()'s nested event loop
    // returns at once; unique_ptr deletes the form after exec, which also nulls `shown`.
    static QPointer<TfrmAboutForm> shown;
    if (shown) return;
    // Freed here and only here, once the dialog has closed.
    std::unique_ptr<TfrmAboutForm> form(new TfrmAboutForm(nullptr));
    shown = form.get();
    form->exec();
}

bool GetVersionInfoStrings(QStringList& names, std::uint16_t (&version)[4]) {
    // Fills the version, then rewrites each "name=..." entry as name=value for the five known
    // names. Any other name gets an empty value, so "Foo=bar" becomes "Foo=". Always returns true.
    version[0] = QOR_VERSION_MAJOR;
    version[1] = QOR_VERSION_MINOR;
    version[2] = QOR_VERSION_RELEASE;
    version[3] = QOR_VERSION_BUILD;
    for (QString& entry : names) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        QString value;
        if (name == QLatin1String("ProductName")) value = QStringLiteral(QOR_PRODUCT_NAME);
        else if (name == QLatin1String("FileDescription")) value = QStringLiteral(QOR_FILE_DESCRIPTION);
        else if (name == QLatin1String("LegalCopyright")) value = QStringLiteral(QOR_LEGAL_COPYRIGHT);
        else if (name == QLatin1String("URL")) value = QStringLiteral(QOR_URL);
        else if (name == QLatin1String("CompanyName")) value = QStringLiteral(QOR_COMPANY_NAME);
        entry = name + QLatin1Char('=') + value;
    }
    return true;
}
