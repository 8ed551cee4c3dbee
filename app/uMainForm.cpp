/*
 * Builds the main window from a table of action rows: each row becomes a QAction with its caption,
 * hint, image and handler, and BuildBars places them in menus and in tool bar items that mirror
 * their source actions. A 200 ms timer, each menu opening and each finished command call
 * UpdateActions, which derives a TQorActionState from the link and the docked child and applies
 * ActionEnabledRule. Commands run through RunCommand, which suspends the action manager and holds
 * a busy guard so that neither another command nor a close starts meanwhile. FormCreate creates
 * the device managers and loads settings; an accepted close saves settings and destroys the
 * managers.
 */
#include "app/uMainForm.h"

#include "app/uMessageSink.h"
#include "core/QoFamily.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QKeySequence>
#include <QPainter>
#include <QResizeEvent>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <exception>

// A QPointer, so it turns null by itself if the window is deleted; the destructor compares it
// before tearing down the managers.
QPointer<TfrmMainForm> frmMainForm;

namespace {

// Fixed widths of status panels 1 and 2; panel 0 gets the rest of the bar.
constexpr int kStatusPanel1Width = 200;
constexpr int kStatusPanel2Width = 150;
// Period of the timer that reruns UpdateActions.
constexpr int kUpdateIntervalMs = 200;

// Dynamic property names: Tag groups bar items for SetTaggedItemsVisible, Category holds an
// action's category, and ImageIndex remembers which image ApplyImage last set.
const char* const kTagProperty = "Tag";
const char* const kCategoryProperty = "Category";
const char* const kImageIndexProperty = "ImageIndex";

// UpdateActions swaps these as the connect action's text.
const QString kConnectCaption = QStringLiteral("Установить связь с прибором");
const QString kDisconnectCaption = QStringLiteral("Разорвать связь с прибором");

// Clock, master code, program and event log: the families whose program is
// read and written.
bool IsEditableFamily(std::uint8_t f) { return HasProgramEditorFamily(f); }

// Icons of the actions, by image index. Index 0 and 1 are the two states of
// the connect action.
const QStyle::StandardPixmap kImages[] = {
    QStyle::SP_DriveNetIcon,            // 0  connect
    QStyle::SP_BrowserStop,             // 1  disconnect
    QStyle::SP_FileDialogDetailedView,  // 2  settings
    QStyle::SP_DialogCloseButton,       // 3  exit
    QStyle::SP_TitleBarShadeButton,     // 4  tool bar
    QStyle::SP_TitleBarUnshadeButton,   // 5  status bar
    QStyle::SP_MessageBoxInformation,   // 6  about
    QStyle::SP_DialogSaveButton,        // 7  save event log
    QStyle::SP_DialogApplyButton,       // 8  colours
    QStyle::SP_FileDialogListView,      // 9  grid
    QStyle::SP_ComputerIcon,            // 10 device info
    QStyle::SP_FileDialogContentsView,  // 11 read program
    QStyle::SP_BrowserReload,           // 12 clock
    QStyle::SP_DialogYesButton,         // 13 master code
    QStyle::SP_FileDialogInfoView,      // 14 event log
    QStyle::SP_TitleBarMenuButton,      // 15 button captions
    QStyle::SP_DialogOpenButton,        // 16 load program
    QStyle::SP_DriveFDIcon,             // 17 save program
    QStyle::SP_ArrowDown,               // 18 write program
    QStyle::SP_DirOpenIcon,             // 19 load key list
    QStyle::SP_DirClosedIcon,           // 20 save key list
    QStyle::SP_MediaPlay,               // 21 monitoring
};

// Stored on each action as its Category property; the menu titles are given separately in
// BuildBars.
const QString kFileCategory = QStringLiteral("Файл");
const QString kViewCategory = QStringLiteral("Вид");
const QString kHelpCategory = QStringLiteral("Справка");
const QString kLogCategory = QStringLiteral("Журнал событий");
const QString kLogViewCategory = QStringLiteral("Параметры отображения журнала событий");
const QString kDeviceCategory = QStringLiteral("Прибор");
const QString kProgramCategory = QStringLiteral("Программа");

}  // namespace

// The actions in list order (the connect action's second image, index 1, is
// its "disconnect" state).
const TfrmMainForm::TQorActionRow TfrmMainForm::kActionRows[] = {
    {"aSetDeviceLink", &TfrmMainForm::aSetDeviceLink, kFileCategory, kConnectCaption,
     QStringLiteral("Установить / разорвать связь с прибором"), 0, nullptr, false,
     &TfrmMainForm::aSetDeviceLinkExecute},
    {"aSettings", &TfrmMainForm::aSettings, kFileCategory, QStringLiteral("Настройки..."), QString(), 2, nullptr, false,
     &TfrmMainForm::aSettingsExecute},
    {"aExitAppication", &TfrmMainForm::aExitAppication, kFileCategory, QStringLiteral("Выход"),
     QStringLiteral("Завершение работы приложения"), 3, nullptr, false, &TfrmMainForm::aExitAppicationExecute},
    {"aShowToolBar", &TfrmMainForm::aShowToolBar, kViewCategory, QStringLiteral("Панель инструментов"),
     QStringLiteral("Показать/скрыть панель инструментов"), 4, nullptr, true, &TfrmMainForm::aShowToolBarExecute},
    {"aShowStatusBar", &TfrmMainForm::aShowStatusBar, kViewCategory, QStringLiteral("Строка состояния"),
     QStringLiteral("Показать/скрыть строку состояния"), 5, nullptr, true, &TfrmMainForm::aShowStatusBarExecute},
    {"aAbout", &TfrmMainForm::aAbout, kHelpCategory, QStringLiteral("О программе"),
     QStringLiteral("Дополнительная информация о программе"), 6, nullptr, false, &TfrmMainForm::aAboutExecute},
    {"aSaveEventLog", &TfrmMainForm::aSaveEventLog, kLogCategory, QStringLiteral("Сохранить"),
     QStringLiteral("Сохранить журнал событий в файл"), 7, nullptr, false, &TfrmMainForm::aSaveEventLogExecute},
    {"aDrawColorEventLog", &TfrmMainForm::aDrawColorEventLog, kLogViewCategory, QStringLiteral("Подсветка"),
     QStringLiteral("Включение / Отключение цветовой подсветки журнала событий"), 8, nullptr, false,
     &TfrmMainForm::aDrawColorEventLogExecute},
    {"aDrawEventLogGrid", &TfrmMainForm::aDrawEventLogGrid, kLogViewCategory, QStringLiteral("Сетка"),
     QStringLiteral("Отобразить / скрыть сетку в журнале событий"), 9, nullptr, false,
     &TfrmMainForm::aDrawEventLogGridExecute},
    {"aDeviceInfo", &TfrmMainForm::aDeviceInfo, kDeviceCategory, QStringLiteral("О приборе"),
     QStringLiteral("Информация о приборе"), 10, nullptr, false, &TfrmMainForm::aDeviceInfoExecute},
    {"aReadProgram", &TfrmMainForm::aReadProgram, kDeviceCategory, QStringLiteral("Программа"),
     QStringLiteral("Редактировать программу прибора"), 11, nullptr, false, &TfrmMainForm::aReadProgramExecute},
    {"aSetRTC", &TfrmMainForm::aSetRTC, kDeviceCategory, QStringLiteral("Установка часов"),
     QStringLiteral("Установка часов прибора"), 12, nullptr, false, &TfrmMainForm::aSetRTCExecute},
    {"aSetMasterCode", &TfrmMainForm::aSetMasterCode, kDeviceCategory, QStringLiteral("Изменить мастер-код"),
     QStringLiteral("Изменить мастер-код прибора"), 13, nullptr, false, &TfrmMainForm::aSetMasterCodeExecute},
    {"aShowEventLog", &TfrmMainForm::aShowEventLog, kDeviceCategory, QStringLiteral("Журнал событий"),
     QStringLiteral("Просмотр журнала событий прибора"), 14, nullptr, false, &TfrmMainForm::aShowEventLogExecute},
    {"aShowButtonCaptions", &TfrmMainForm::aShowButtonCaptions, kViewCategory, QStringLiteral("Надписи на кнопках"),
     QString(), 15, nullptr, true, &TfrmMainForm::aShowButtonCaptionsExecute},
    {"aLoadProgramFromFile", &TfrmMainForm::aLoadProgramFromFile, kProgramCategory,
     QStringLiteral("Загрузить программу"), QStringLiteral("Загрузить программу из файла"), 16, nullptr, false,
     &TfrmMainForm::aLoadProgramFromFileExecute},
    {"aSaveProgramToFile", &TfrmMainForm::aSaveProgramToFile, kProgramCategory, QStringLiteral("Сохранить программу"),
     QStringLiteral("Сохранить программу в файл"), 17, nullptr, false, &TfrmMainForm::aSaveProgramToFileExecute},
    {"aWriteProgram", &TfrmMainForm::aWriteProgram, kProgramCategory, QStringLiteral("Записать программу"),
     QStringLiteral("Записать программу в прибор"), 18, nullptr, false, &TfrmMainForm::aWriteProgramExecute},
    {"aLoadServiceKeyListFromFile", &TfrmMainForm::aLoadServiceKeyListFromFile, kProgramCategory,
     QStringLiteral("Загрузить список служебных ключей"), QStringLiteral("Загрузить список служебных ключей из файла"),
     19, nullptr, false, &TfrmMainForm::aLoadServiceKeyListFromFileExecute},
    {"aSaveServiceKeyListToFile", &TfrmMainForm::aSaveServiceKeyListToFile, kProgramCategory,
     QStringLiteral("Сохранить список служебных ключей"), QStringLiteral("Сохранить список служебных ключей в файл"),
     20, nullptr, false, &TfrmMainForm::aSaveServiceKeyListToFileExecute},
    {"aRTM", &TfrmMainForm::aRTM, kDeviceCategory, QStringLiteral("Мониторинг"),
     QStringLiteral("Мониторинг состояния прибора"), 21, nullptr, false, &TfrmMainForm::aRTMExecute},
};

namespace {

// The list of the event-log or monitoring window, when one is docked.
QWidget* DockedEventList() {
    // Only the event-log and monitoring windows have this list; null for any other docked child or
    // when the list is not found.
    const TQorChildKind kind = ChildKindOf(DockedChild());
    if (kind != TQorChildKind::EventLog && kind != TQorChildKind::RTM) return nullptr;
    return DockedChild()->findChild<QWidget*>(QStringLiteral("lvListView"));
}

}  // namespace

// ---------------------------------------------------------------- update rules

std::optional<bool> ActionEnabledRule(const QString& name, const TQorActionState& s) {
    // Returns nullopt for actions it has no rule for, and UpdateActions then leaves their enabled
    // state as it is.
    const std::uint8_t f = s.Family;
    const bool editable = s.Connected && IsEditableFamily(f);
    // Settings can be opened only while there is no link.
    if (name == QLatin1String("aSettings")) return !s.Connected;
    if (name == QLatin1String("aDeviceInfo")) return s.Connected;
    if (name == QLatin1String("aSetRTC") || name == QLatin1String("aSetMasterCode")) return editable;
    // Each window action is disabled while its own window is docked. Example: connected, editable
    // family, program editor docked gives aReadProgram false but aSetRTC and aShowEventLog true.
    if (name == QLatin1String("aReadProgram")) return s.Child != TQorChildKind::ProgramEditor && editable;
    if (name == QLatin1String("aShowEventLog")) return s.Child != TQorChildKind::EventLog && editable;
    // Monitoring depends on IsMonitoredFamily rather than on the editable families.
    if (name == QLatin1String("aRTM")) return s.Child != TQorChildKind::RTM && s.Connected && IsMonitoredFamily(f);
    if (name == QLatin1String("aLoadServiceKeyListFromFile") || name == QLatin1String("aSaveServiceKeyListToFile"))
        return s.Connected && IsPanelFamily(f);
    return std::nullopt;
}

// ---------------------------------------------------------------- action manager and status bar

TQorActionManager::TQorActionManager(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("amActionManager"));
}

TQorStatusBar::TQorStatusBar(QWidget* parent) : QStatusBar(parent) { setSizeGripEnabled(false); }

// Three panels; an index outside 0..2 reads as width 0 or empty text, and the setters ignore it.
int TQorStatusBar::PanelWidth(int index) const { return index >= 0 && index < 3 ? FWidths[index] : 0; }

QString TQorStatusBar::PanelText(int index) const { return index >= 0 && index < 3 ? FTexts[index] : QString(); }

void TQorStatusBar::SetPanelWidth(int index, int width) {
    // An unchanged value causes no repaint, which matters since SetStatusPanelWidths runs on every
    // resize.
    if (index < 0 || index >= 3 || FWidths[index] == width) return;
    FWidths[index] = width;
    update();
}

void TQorStatusBar::SetPanelText(int index, const QString& text) {
    if (index < 0 || index >= 3 || FTexts[index] == text) return;
    FTexts[index] = text;
    update();
}

int TQorStatusBar::ClientWidth() const { return contentsRect().width(); }

// Draws the three panels left to right itself. Example: client width 800 with widths 450, 200 and
// 150 places them at x 0, 450 and 650; the last panel is widened to reach the right edge if room
// is left over.
void TQorStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect client = contentsRect();
    int x = client.left();
    for (int i = 0; i < 3; ++i) {
        const int w = i == 2 ? std::max(FWidths[i], client.right() + 1 - x) : FWidths[i];
        // A panel of width 0 or less is skipped; panel 0 goes negative when the bar is narrower
        // than panels 1 and 2 together.
        if (w <= 0) continue;
        const QRect cell(x, client.top(), w, client.height());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(cell.adjusted(0, 1, -2, -1));
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textRect = cell.adjusted(4, 1, -6, -1);
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(FTexts[i], Qt::ElideRight, textRect.width()));
        x += w;
    }
}

void TQorStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    // FormCreate sets this hook to recompute the panel widths.
    if (OnResize) OnResize();
}

// ---------------------------------------------------------------- the window

TfrmMainForm::TfrmMainForm(QWidget* parent) : QMainWindow(parent) {
    // Set first, so code run from FormCreate below already finds the window through it.
    frmMainForm = this;
    SetShellWindow(this);
    setObjectName(QStringLiteral("frmMainForm"));
    setWindowTitle(kMainWindowTitle);
    setMinimumSize(800, 600);
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);

    pabPopupActionBar = new QMenu(this);
    pabPopupActionBar->setObjectName(QStringLiteral("pabPopupActionBar"));
    // The pop-up menu holds only an exit item, wired to the same handler as aExitAppication.
    N1 = pabPopupActionBar->addAction(QStringLiteral("Выход"));
    N1->setObjectName(QStringLiteral("N1"));
    N1->setStatusTip(QStringLiteral("Завершение работы приложения"));
    connect(N1, &QAction::triggered, this, [this] { aExitAppicationExecute(); });

    ambActionMainMenuBar = new QMenuBar(this);
    ambActionMainMenuBar->setObjectName(QStringLiteral("ambActionMainMenuBar"));
    setMenuBar(ambActionMainMenuBar);

    atbActionToolBar = new QToolBar(this);
    atbActionToolBar->setObjectName(QStringLiteral("atbActionToolBar"));
    atbActionToolBar->setMovable(false);
    atbActionToolBar->setFloatable(false);
    // The tool bar's own toggle action and context menu are hidden, leaving aShowToolBar as the
    // way to hide it.
    atbActionToolBar->toggleViewAction()->setVisible(false);
    atbActionToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    atbActionToolBar->setIconSize(QSize(24, 24));
    atbActionToolBar->setStyleSheet(QStringLiteral("QToolBar { border-bottom: 1px solid palette(mid); }"));
    addToolBar(Qt::TopToolBarArea, atbActionToolBar);

    sbStatusBar = new TQorStatusBar(this);
    sbStatusBar->setObjectName(QStringLiteral("sbStatusBar"));
    setStatusBar(sbStatusBar);

    // Two parallel pixmap lists, normal and disabled, indexed by image index as in kImages.
    for (const QStyle::StandardPixmap sp : kImages) {
        const QIcon icon = style()->standardIcon(sp);
        ilMenuImages.append(icon.pixmap(24, 24));
        ilDisabledMenuImages.append(icon.pixmap(24, 24, QIcon::Disabled));
    }

    amActionManager = new TQorActionManager(this);
    // Each row becomes an action whose pointer lands in the member named by row.Field; BuildBars
    // needs all of them, and FormCreate runs after BuildBars because it hides bar items by tag.
    for (const TQorActionRow& row : kActionRows) {
        QAction* action = MakeAction(row.Name, row.Category, row.Caption, row.Hint, row.Execute);
        action->setCheckable(row.Checkable);
        if (row.Shortcut != nullptr) action->setShortcut(QKeySequence(QString::fromLatin1(row.Shortcut)));
        ApplyImage(action, row.Image);
        this->*row.Field = action;
    }

    BuildBars();
    FormCreate();

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &TfrmMainForm::UpdateActions);
    timer->start(kUpdateIntervalMs);
    // Called once straight away so the first state does not wait for the first tick.
    UpdateActions();
}

TfrmMainForm::~TfrmMainForm() {
    if (ShellWindow() == this) SetShellWindow(nullptr);
    if (frmMainForm != this) return;
    // A window freed without closing takes the link with it all the same.
    DestroyManagers();
    frmMainForm = nullptr;
}

QAction* TfrmMainForm::MakeAction(const char* name, const QString& category, const QString& caption,
                                  const QString& hint, void (TfrmMainForm::*execute)()) {
    auto* action = new QAction(caption, amActionManager);
    action->setObjectName(QString::fromLatin1(name));
    action->setProperty(kCategoryProperty, category);
    action->setStatusTip(hint);
    action->setShortcutContext(Qt::WidgetShortcut);
    // The lambda calls the row's member function on this window.
    connect(action, &QAction::triggered, this, [this, execute] { (this->*execute)(); });
    // Actions is the list that UpdateActions and TriggerAction walk.
    amActionManager->Actions.append(action);
    return action;
}

void TfrmMainForm::ApplyImage(QAction* action, int index) {
    if (index < 0 || index >= ilMenuImages.size()) return;
    // Skipped when the same image is already set, since the timer asks for it every 200 ms.
    if (action->property(kImageIndexProperty).toInt() == index && !action->icon().isNull()) return;
    action->setProperty(kImageIndexProperty, index);
    QIcon icon;
    icon.addPixmap(ilMenuImages[index], QIcon::Normal);
    icon.addPixmap(ilDisabledMenuImages[index], QIcon::Disabled);
    action->setIcon(icon);
}

// The tool bar gets its own QAction that copies enabled state, icon, check state and hint from the
// source on every change and forwards triggers to it. The text is not copied, so a custom caption
// such as the connect button's stays while the source action's text changes.
QAction* TfrmMainForm::AddToolBarItem(QAction* action, const QString& caption, int tag) {
    auto* item = new QAction(caption.isEmpty() ? action->text() : caption, atbActionToolBar);
    item->setProperty(kTagProperty, tag);
    auto sync = [action, item] {
        item->setEnabled(action->isEnabled());
        item->setIcon(action->icon());
        item->setCheckable(action->isCheckable());
        item->setChecked(action->isChecked());
        item->setStatusTip(action->statusTip());
    };
    sync();
    connect(action, &QAction::changed, item, sync);
    connect(item, &QAction::triggered, action, [action] { action->trigger(); });
    atbActionToolBar->addAction(item);
    // The filter lets eventFilter swallow the button's tool-tip events.
    if (QWidget* button = atbActionToolBar->widgetForAction(item)) button->installEventFilter(this);
    FToolBarItems.append(qMakePair(action, item));
    return item;
}

void TfrmMainForm::BuildBars() {
    // TaggedItems searches exactly these two bars.
    amActionManager->ActionBars = {ambActionMainMenuBar, atbActionToolBar};
    auto menu = [this](const QString& title, int tag, const QList<QAction*>& entries) {
        QMenu* m = ambActionMainMenuBar->addMenu(title);
        m->menuAction()->setProperty(kTagProperty, tag);
        for (QAction* a : entries) {
            // A null entry becomes a separator.
            if (a == nullptr) m->addSeparator();
            else m->addAction(a);
        }
        // Opening a menu refreshes the states at once instead of waiting for the timer.
        connect(m, &QMenu::aboutToShow, this, &TfrmMainForm::UpdateActions);
    };
    menu(QStringLiteral("Файл"), 0, {aSetDeviceLink, aSettings, nullptr, aExitAppication});
    menu(QStringLiteral("Вид"), 0, {aShowToolBar, aShowStatusBar, nullptr, aShowButtonCaptions});
    menu(QStringLiteral("Прибор"), 0,
         {aDeviceInfo, nullptr, aReadProgram, aSetRTC, aSetMasterCode, aShowEventLog, aRTM});
    // Tag 1 marks the Program menu and tag 2 the Event log menu; tool bar items and separators
    // with the same tags are shown and hidden with them.
    menu(QStringLiteral("Программа"), 1,
         {aLoadProgramFromFile, aSaveProgramToFile, nullptr, aWriteProgram, nullptr, aLoadServiceKeyListFromFile,
          aSaveServiceKeyListToFile});
    menu(QStringLiteral("Журнал событий"), 2, {aSaveEventLog});
    menu(QStringLiteral("Справка"), 0, {aAbout});

    auto separator = [this](int tag) { atbActionToolBar->addSeparator()->setProperty(kTagProperty, tag); };
    AddToolBarItem(aSetDeviceLink, QStringLiteral("Связь"));
    separator(0);
    AddToolBarItem(aDeviceInfo);
    separator(0);
    AddToolBarItem(aReadProgram);
    AddToolBarItem(aSetRTC, QStringLiteral("Часы"));
    AddToolBarItem(aSetMasterCode, QStringLiteral("Мастер-код"));
    AddToolBarItem(aShowEventLog, QStringLiteral("Журнал"));
    AddToolBarItem(aRTM);
    separator(1);
    AddToolBarItem(aWriteProgram, QStringLiteral("Записать"), 1);
    separator(2);
    AddToolBarItem(aSaveEventLog, QString(), 2);
}

QAction* TfrmMainForm::ToolBarItem(QAction* action) const {
    for (const auto& pair : FToolBarItems)
        if (pair.first == action) return pair.second;
    return nullptr;
}

// Items without the property read as tag 0, so every untagged item belongs to group 0.
QList<QAction*> TfrmMainForm::TaggedItems(int tag) const {
    QList<QAction*> items;
    for (QWidget* bar : amActionManager->ActionBars)
        for (QAction* item : bar->actions())
            if (item->property(kTagProperty).toInt() == tag) items.append(item);
    return items;
}

void TfrmMainForm::SetStatusText(const QString& text) {
    if (sbStatusBar != nullptr) sbStatusBar->SetPanelText(0, text);
}

// The window takes ownership of the child; UndockChild gives it back through takeCentralWidget.
void TfrmMainForm::DockChild(QWidget* child) { setCentralWidget(child); }

void TfrmMainForm::UndockChild(QWidget* child) {
    // Nothing happens if another widget is central.
    if (centralWidget() == child) takeCentralWidget();
}

// Triggers every action with that object name; an unknown name does nothing.
void TfrmMainForm::TriggerAction(const QString& name) {
    for (QAction* action : amActionManager->Actions)
        if (action->objectName() == name) action->trigger();
}

void TfrmMainForm::SetTaggedItemsVisible(int tag, bool visible) {
    for (QAction* item : TaggedItems(tag)) item->setVisible(visible);
}

void TfrmMainForm::FormCreate() {
    // 1. Hints reach panel 0 through event() (status tips).
    // 2.
    // 3. Background 0xE1D2C3 in blue-green-red order.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xC3, 0xD2, 0xE1));
    setPalette(pal);
    setAutoFillBackground(true);
    // 4.
    CreateManagers();
    // 5.
    LoadSettings();
    // 6.
    SetTaggedItemsVisible(2, false);
    // The Program and Event log groups (tags 1 and 2) start hidden.
    SetTaggedItemsVisible(1, false);
    // 7. Glyph above caption.
    atbActionToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // 8.
    sbStatusBar->OnResize = [this] { SetStatusPanelWidths(); };
    // Set once now, then again on each status bar resize through OnResize.
    SetStatusPanelWidths();
}

// Settings are saved before the managers go.
void TfrmMainForm::FormClose() {
    SaveSettings();
    DestroyManagers();
}

// Panels 2 and 1 are fixed first so that panel 0 takes the remainder: a client width of 800 leaves
// 800 - 200 - 150 = 450.
void TfrmMainForm::SetStatusPanelWidths() {
    sbStatusBar->SetPanelWidth(2, kStatusPanel2Width);
    sbStatusBar->SetPanelWidth(1, kStatusPanel1Width);
    sbStatusBar->SetPanelWidth(0, sbStatusBar->ClientWidth() - sbStatusBar->PanelWidth(1) - sbStatusBar->PanelWidth(2));
}

void TfrmMainForm::FormResize() {
    SetStatusPanelWidths();
    if (QWidget* panel = ProgressPanelWidget()) {
        const QRect outer = frameGeometry();
        // Centre within the window's outer size, in client coordinates.
        panel->move((outer.width() - panel->width()) / 2, (outer.height() - panel->height()) / 2);
    }
}

void TfrmMainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

// Status tips reaching the window are shown through ApplicationHint instead of the default
// handling.
bool TfrmMainForm::event(QEvent* event) {
    if (event->type() == QEvent::StatusTip) {
        ApplicationHint(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    if (event->type() == QEvent::ToolTip) return true;  // the bars show no tool tips
    return QMainWindow::event(event);
}

bool TfrmMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip) return true;
    return QMainWindow::eventFilter(watched, event);
}

// Writes to panel 0 of the status bar named sbStatusBar among the active window's direct children,
// so a dialog with its own such bar gets the hint; with no active window or no such child nothing
// happens.
void TfrmMainForm::ApplicationHint(const QString& hint) {
    QWidget* active = QApplication::activeWindow();
    if (active == nullptr) return;
    for (QObject* child : active->children()) {
        if (child->objectName() == QLatin1String("sbStatusBar")) {
            if (auto* bar = qobject_cast<TQorStatusBar*>(child)) bar->SetPanelText(0, hint);
            return;
        }
    }
}

void TfrmMainForm::closeEvent(QCloseEvent* event) {
    // Never while a command runs, whatever asked for the close.
    if (amActionManager->State() != TQorActionManager::asNormal || TQorBusyGuard::Busy()) {
        event->ignore();
        return;
    }
    // FormClose runs only for a close that is accepted.
    FormClose();
    event->accept();
}

// ---------------------------------------------------------------- update rules

TQorActionState TfrmMainForm::CurrentActionState() const {
    TQorActionState state;
    // Connected is set only when ConnectedFamily yields a family; otherwise Family keeps its
    // default.
    if (const std::optional<std::uint8_t> family = ConnectedFamily()) {
        state.Connected = true;
        state.Family = *family;
    }
    state.Child = ChildKindOf(DockedChild());
    return state;
}

void TfrmMainForm::UpdateActions() {
    const TQorActionState state = CurrentActionState();
    // aSetDeviceLinkUpdate
    ApplyImage(aSetDeviceLink, state.Connected ? 1 : 0);
    aSetDeviceLink->setText(state.Connected ? kDisconnectCaption : kConnectCaption);
    // Only actions covered by ActionEnabledRule are touched.
    for (QAction* action : amActionManager->Actions)
        if (const std::optional<bool> enabled = ActionEnabledRule(action->objectName(), state))
            action->setEnabled(*enabled);
    // The view toggles' check marks.
    aShowToolBar->setChecked(!atbActionToolBar->isHidden());
    // The check marks follow the bars' real visibility, not the actions' own toggled state.
    aShowStatusBar->setChecked(!sbStatusBar->isHidden());
    aShowButtonCaptions->setChecked(FCaptionOptions != TQorCaptionOptions::coNone);
}

// ---------------------------------------------------------------- commands

void TfrmMainForm::RunCommand(const std::function<void()>& command) {
    // Guards against nesting: a command asked for while another runs, for example from the event
    // loop of a pause, returns at once.
    if (amActionManager->State() != TQorActionManager::asNormal) return;
    amActionManager->SetState(TQorActionManager::asSuspended);
    {
        // Held only for the command itself; its scope ends before the state is reset.
        TQorBusyGuard busy;
        try {
            if (command) command();
        } catch (const std::exception& e) {
            // An exception is reported and any other throw is swallowed, so the state is always
            // reset and the window is never left suspended.
            ShowErrorMessage(QString::fromUtf8(e.what()));
        } catch (...) {}
    }
    amActionManager->SetState(TQorActionManager::asNormal);
    UpdateActions();
}

namespace {
bool Suspended(const TfrmMainForm* form) { return form->amActionManager->State() != TQorActionManager::asNormal; }
}  // namespace

// Each device and file command goes through RunCommand.
void TfrmMainForm::aSetDeviceLinkExecute() { RunCommand(CmdSetDeviceLink); }
void TfrmMainForm::aSettingsExecute() { RunCommand(CmdSettings); }
void TfrmMainForm::aDeviceInfoExecute() { RunCommand(CmdDeviceInfo); }
void TfrmMainForm::aSetMasterCodeExecute() { RunCommand(CmdSetMasterCode); }
void TfrmMainForm::aSetRTCExecute() { RunCommand(CmdSetRTC); }
void TfrmMainForm::aReadProgramExecute() { RunCommand(CmdReadProgram); }
void TfrmMainForm::aWriteProgramExecute() { RunCommand(CmdWriteProgram); }
void TfrmMainForm::aShowEventLogExecute() { RunCommand(CmdShowEventLog); }
void TfrmMainForm::aRTMExecute() { RunCommand(CmdRTM); }
void TfrmMainForm::aSaveEventLogExecute() { RunCommand(CmdSaveEventLog); }
void TfrmMainForm::aLoadProgramFromFileExecute() { RunCommand(CmdLoadProgramFromFile); }
void TfrmMainForm::aSaveProgramToFileExecute() { RunCommand(CmdSaveProgramToFile); }
void TfrmMainForm::aLoadServiceKeyListFromFileExecute() { RunCommand(CmdLoadServiceKeyListFromFile); }
void TfrmMainForm::aSaveServiceKeyListToFileExecute() { RunCommand(CmdSaveServiceKeyListToFile); }

void TfrmMainForm::aExitAppicationExecute() {
    if (Suspended(this)) return;
    // close() goes through closeEvent, which still refuses while a command runs.
    if (QorMessageBox(QStringLiteral("Завершить работу приложения?"), QStringLiteral("Завершение работы"),
                      QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        close();
}

void TfrmMainForm::aAboutExecute() {
    if (Suspended(this)) return;
    ShowAboutForm();
}

void TfrmMainForm::aShowToolBarExecute() {
    // The bar toggles only when not suspended, but UpdateActions always runs, so the check mark,
    // which a checkable action flips on trigger, returns to the bar's real visibility.
    if (!Suspended(this)) atbActionToolBar->setHidden(!atbActionToolBar->isHidden());
    UpdateActions();
}

void TfrmMainForm::aShowStatusBarExecute() {
    if (!Suspended(this)) sbStatusBar->setHidden(!sbStatusBar->isHidden());
    UpdateActions();
}

void TfrmMainForm::aShowButtonCaptionsExecute() {
    if (!Suspended(this)) {
        // Captions switch between all and none, and the tool bar's button style follows.
        FCaptionOptions = FCaptionOptions == TQorCaptionOptions::coNone ? TQorCaptionOptions::coAll
                                                                        : TQorCaptionOptions::coNone;
        atbActionToolBar->setToolButtonStyle(
            FCaptionOptions == TQorCaptionOptions::coNone ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
        atbActionToolBar->update();
    }
    UpdateActions();
}

void TfrmMainForm::aDrawColorEventLogExecute() {
    if (Suspended(this)) return;
    ToggleDrawColorEventLog();
    if (QWidget* list = DockedEventList()) {
        if (auto* view = qobject_cast<QAbstractItemView*>(list)) view->viewport()->update();
        list->update();
    }
}

void TfrmMainForm::aDrawEventLogGridExecute() {
    if (Suspended(this)) return;
    const bool grid = ToggleDrawEventLogGrid();
    if (QWidget* list = DockedEventList()) {
        // A QTableView draws the grid itself; any other list gets a GridLines property instead.
        if (auto* table = qobject_cast<QTableView*>(list)) table->setShowGrid(grid);
        else list->setProperty("GridLines", grid);
        if (auto* view = qobject_cast<QAbstractItemView*>(list)) view->viewport()->update();
        list->update();
    }
}
