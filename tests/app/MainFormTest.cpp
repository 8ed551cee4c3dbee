// The main window: actions, bars, update rules, view toggles, status bar,
// exit and the refusal to close while a command runs.
#include "AppTestSupport.h"
#include "app/uMainForm.h"
#include "app/editors/uQorProgramForm.h"
#include "app/dialogs/uSettingsForm.h"
#include "EventWindows.h"

#include <QStatusTipEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <memory>

namespace {

// A program editor whose overrides do nothing and report success, used only so the main window
// sees a docked program editor.
class StubEditor : public TQorProgramForm {
public:
    StubEditor() : TQorProgramForm(nullptr, 0x10000000, 5) {}
    bool CanPasteItem() override { return false; }
    bool PasteItemFromClipBoard() override { return false; }
    bool CopyItemToClipBoard() override { return false; }
    bool PrepareProgramData() override { return true; }
    void ClearProgramData() override {}
    void ClearCurrentProgramDataPage() override {}
    void RefreshData() override {}
    bool SaveProgramToStream(TQoMemoryStream&) override { return true; }
    bool LoadProgramFromStream(TQoMemoryStream&) override { return true; }
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        Form = std::make_unique<TfrmMainForm>();
        Form->resize(1024, 700);
    }
    void TearDown() override {
        // The child is closed and its deferred deletion run before the main window is destroyed.
        CloseChildForm();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Form.reset();
    }
    // Null if no child has that object name.
    QAction* Action(const char* name) const { return Form->findChild<QAction*>(name); }
    void ShowAndActivate() {
        Form->show();
        // Waits until the window is exposed, so the visibility and status-tip checks below see a
        // real shown window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        QApplication::setActiveWindow(Form.get());
    }

    std::unique_ptr<TfrmMainForm> Form;
};

// The object names of a menu's entries, "-" for a separator.
QStringList Entries(const QMenu* menu) {
    QStringList names;
    for (const QAction* a : menu->actions()) names << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    return names;
}

}  // namespace

TEST_F(MainFormTest, WindowSettings) {
    EXPECT_EQ(Form->objectName(), "frmMainForm");
    EXPECT_EQ(Form->windowTitle(), "Программатор QOR");
    EXPECT_EQ(Form->minimumSize(), QSize(800, 600));
    EXPECT_EQ(Form->palette().color(QPalette::Window), QColor(0xC3, 0xD2, 0xE1));
    EXPECT_EQ(Form->font().pixelSize(), 11);
    // The global frmMainForm points at the window just built.
    EXPECT_EQ(frmMainForm.data(), Form.get());
    // The pop-up bar holds only the exit item N1.
    EXPECT_EQ(Form->pabPopupActionBar->actions(), QList<QAction*>({Form->N1}));
    EXPECT_EQ(Form->N1->text(), "Выход");
    EXPECT_EQ(Form->N1->statusTip(), "Завершение работы приложения");
    EXPECT_EQ(Form->findChild<TQorActionManager*>("amActionManager"), Form->amActionManager);
}

TEST_F(MainFormTest, TheTwentyActions) {
    struct Row {
        const char* name;
        const char* category;
        const char* caption;
        const char* hint;
    };
    const Row rows[] = {
        {"aSetDeviceLink", "Файл", "Установить связь с прибором", "Установить / разорвать связь с прибором"},
        {"aSettings", "Файл", "Настройки...", ""},
        {"aExitAppication", "Файл", "Выход", "Завершение работы приложения"},
        {"aShowToolBar", "Вид", "Панель инструментов", "Показать/скрыть панель инструментов"},
        {"aShowStatusBar", "Вид", "Строка состояния", "Показать/скрыть строку состояния"},
        {"aAbout", "Справка", "О программе", "Дополнительная информация о программе"},
        {"aSaveEventLog", "Журнал событий", "Сохранить", "Сохранить журнал событий в файл"},
        {"aDrawColorEventLog", "Параметры отображения журнала событий", "Подсветка",
         "Включение / Отключение цветовой подсветки журнала событий"},
        {"aDrawEventLogGrid", "Параметры отображения журнала событий", "Сетка",
         "Отобразить / скрыть сетку в журнале событий"},
        {"aDeviceInfo", "Прибор", "О приборе", "Информация о приборе"},
        {"aReadProgram", "Прибор", "Программа", "Редактировать программу прибора"},
        {"aSetRTC", "Прибор", "Установка часов", "Установка часов прибора"},
        {"aSetMasterCode", "Прибор", "Изменить мастер-код", "Изменить мастер-код прибора"},
        {"aShowEventLog", "Прибор", "Журнал событий", "Просмотр журнала событий прибора"},
        {"aShowButtonCaptions", "Вид", "Надписи на кнопках", ""},
        {"aLoadProgramFromFile", "Программа", "Загрузить программу", "Загрузить программу из файла"},
        {"aSaveProgramToFile", "Программа", "Сохранить программу", "Сохранить программу в файл"},
        {"aWriteProgram", "Программа", "Записать программу", "Записать программу в прибор"},
        {"aLoadServiceKeyListFromFile", "Программа", "Загрузить список служебных ключей",
         "Загрузить список служебных ключей из файла"},
        {"aSaveServiceKeyListToFile", "Программа", "Сохранить список служебных ключей",
         "Сохранить список служебных ключей в файл"},
        {"aRTM", "Прибор", "Мониторинг", "Мониторинг состояния прибора"},
    };
    const QList<QAction*>& actions = Form->amActionManager->Actions;
    // Asserted first, so rows[i] is valid for every action; the manager's list must follow the
    // table's order.
    ASSERT_EQ(actions.size(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < actions.size(); ++i) {
        const Row& r = rows[i];
        QAction* a = actions[i];
        EXPECT_EQ(a->objectName(), r.name);
        EXPECT_EQ(a, Action(r.name));
        EXPECT_EQ(a->property("Category").toString(), QString::fromUtf8(r.category)) << r.name;
        EXPECT_EQ(a->text(), QString::fromUtf8(r.caption)) << r.name;
        EXPECT_EQ(a->statusTip(), QString::fromUtf8(r.hint)) << r.name;
        // No action has a keyboard shortcut.
        EXPECT_TRUE(a->shortcut().isEmpty()) << r.name;
    }
}

TEST_F(MainFormTest, MenuBarAndToolBar) {
    struct Menu {
        const char* title;
        int tag;
        QStringList entries;
    };
    const Menu menus[] = {
        {"Файл", 0, {"aSetDeviceLink", "aSettings", "-", "aExitAppication"}},
        {"Вид", 0, {"aShowToolBar", "aShowStatusBar", "-", "aShowButtonCaptions"}},
        {"Прибор", 0, {"aDeviceInfo", "-", "aReadProgram", "aSetRTC", "aSetMasterCode", "aShowEventLog", "aRTM"}},
        {"Программа",
         1,
         {"aLoadProgramFromFile", "aSaveProgramToFile", "-", "aWriteProgram", "-", "aLoadServiceKeyListFromFile",
          "aSaveServiceKeyListToFile"}},
        {"Журнал событий", 2, {"aSaveEventLog"}},
        {"Справка", 0, {"aAbout"}},
    };
    const QList<QAction*> top = Form->ambActionMainMenuBar->actions();
    ASSERT_EQ(top.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(top[i]->text(), QString::fromUtf8(menus[i].title));
        // The Tag ties a menu to the child window that shows it: 1 for the program menu, 2 for the
        // event-log menu, 0 for always shown.
        EXPECT_EQ(top[i]->property("Tag").toInt(), menus[i].tag) << menus[i].title;
        ASSERT_NE(top[i]->menu(), nullptr);
        EXPECT_EQ(Entries(top[i]->menu()), menus[i].entries) << menus[i].title;
    }

    struct Item {
        const char* action;  // nullptr: separator
        const char* caption;
        int tag;
    };
    const Item items[] = {
        {"aSetDeviceLink", "Связь", 0},      {nullptr, "", 0},
        {"aDeviceInfo", "О приборе", 0},     {nullptr, "", 0},
        {"aReadProgram", "Программа", 0},    {"aSetRTC", "Часы", 0},
        {"aSetMasterCode", "Мастер-код", 0}, {"aShowEventLog", "Журнал", 0},
        {"aRTM", "Мониторинг", 0},           {nullptr, "", 1},
        {"aWriteProgram", "Записать", 1},    {nullptr, "", 2},
        {"aSaveEventLog", "Сохранить", 2},
    };
    const QList<QAction*> tools = Form->atbActionToolBar->actions();
    ASSERT_EQ(tools.size(), static_cast<int>(std::size(items)));
    for (int i = 0; i < tools.size(); ++i) {
        // Separators carry tags too, so they are hidden and shown together with their group.
        EXPECT_EQ(tools[i]->property("Tag").toInt(), items[i].tag) << i;
        if (items[i].action == nullptr) {
            EXPECT_TRUE(tools[i]->isSeparator()) << i;
            continue;
        }
        // ToolBarItem maps an action to its tool-bar entry, whose caption is shorter than the
        // action's own.
        EXPECT_EQ(tools[i], Form->ToolBarItem(Action(items[i].action))) << items[i].action;
        EXPECT_EQ(tools[i]->text(), QString::fromUtf8(items[i].caption)) << items[i].action;
    }
    EXPECT_EQ(Form->atbActionToolBar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // The two list-display actions stand on no bar.
    EXPECT_EQ(Form->ToolBarItem(Action("aDrawColorEventLog")), nullptr);
    for (QAction* menu : top) {
        EXPECT_FALSE(menu->menu()->actions().contains(Action("aDrawColorEventLog")));
        EXPECT_FALSE(menu->menu()->actions().contains(Action("aDrawEventLogGrid")));
    }
}

// TaggedItems(tag) gives the menu, the separator and the button of one group. The two groups are
// shown and hidden independently; tag 0 items stay visible throughout.
TEST_F(MainFormTest, TaggedItemsAreHiddenUntilTheirWindowShowsThem) {
    for (int tag : {1, 2}) {
        const QList<QAction*> items = Form->TaggedItems(tag);
        ASSERT_EQ(items.size(), 3) << tag;  // the menu, a separator and a button
        for (QAction* item : items) EXPECT_FALSE(item->isVisible()) << tag;
    }
    ShowProgramActions(true);
    for (QAction* item : Form->TaggedItems(1)) EXPECT_TRUE(item->isVisible());
    for (QAction* item : Form->TaggedItems(2)) EXPECT_FALSE(item->isVisible());
    ShowEventLogActions(true);
    ShowProgramActions(false);
    for (QAction* item : Form->TaggedItems(1)) EXPECT_FALSE(item->isVisible());
    for (QAction* item : Form->TaggedItems(2)) EXPECT_TRUE(item->isVisible());
    for (QAction* item : Form->TaggedItems(0)) EXPECT_TRUE(item->isVisible());
}

TEST_F(MainFormTest, UpdateRules) {
    // Columns: aSettings aDeviceInfo aSetRTC aSetMasterCode aReadProgram
    //          aShowEventLog aRTM aLoadServiceKeyListFromFile aSaveServiceKeyListToFile
    const char* columns[] = {"aSettings",
                             "aDeviceInfo",
                             "aSetRTC",
                             "aSetMasterCode",
                             "aReadProgram",
                             "aShowEventLog",
                             "aRTM",
                             "aLoadServiceKeyListFromFile",
                             "aSaveServiceKeyListToFile"};
    // The child docked for a row: none, an editor, an event log or a monitor.
    enum Child { None, Editor, Log, Monitor };
    struct Row {
        std::uint32_t id;  // 0: not connected
        Child child;
        // One character per column, in the order of `columns`: '1' means enabled. "011101111"
        // disables aSettings and aReadProgram only; in each connected row, docking a form disables
        // the action that opens that kind of form.
        const char* enabled;
    };
    const Row rows[] = {
        {0, None, "100000000"},          {0, Editor, "100000000"},
        {0x10220001, None, "011111111"}, {0x10220001, Editor, "011101111"},
        {0x10220001, Log, "011110111"},  {0x10220001, Monitor, "011111011"},
        {0x18000002, None, "011111111"}, {0x18000002, Editor, "011101111"},
        {0x18000002, Log, "011110111"},  {0x18000002, Monitor, "011111011"},
        {0x40000003, None, "011111000"}, {0x40000003, Editor, "011101000"},
        {0x40000003, Log, "011110000"},  {0x40000003, Monitor, "011111000"},
        {0x60000004, None, "010000100"}, {0x60000004, Editor, "010000100"},
        {0x60000004, Log, "010000100"},  {0x60000004, Monitor, "010000000"},
        {0x20000005, None, "010000000"},
    };
    for (const Row& r : rows) {
        FakeDevice device(r.id);
        // ID 0 means no current device.
        CurrentDevice current(r.id != 0 ? &device : nullptr);
        switch (r.child) {
            // Closing or docking goes through the same calls the program uses, and UpdateActions
            // then applies the rules.
            case None: CloseChildForm(); break;
            case Editor: DockChildForm(new StubEditor()); break;
            case Log: DockChildForm(NewEventLogForm()); break;
            case Monitor: DockChildForm(new RecordingRTMForm()); break;
        }
        Form->UpdateActions();
        // Labels failures with the ID in hex and the child's index.
        const std::string where = QString("%1/%2").arg(r.id, 0, 16).arg(int(r.child)).toStdString();
        for (int c = 0; c < 9; ++c) {
            QAction* action = Action(columns[c]);
            const bool expected = r.enabled[c] == '1';
            EXPECT_EQ(action->isEnabled(), expected) << where << " " << columns[c];
            // When the action has a tool-bar entry, the entry's enabled state follows the action.
            if (QAction* item = Form->ToolBarItem(action)) {
                EXPECT_EQ(item->isEnabled(), expected) << where;
            }
        }
        // No rule: always enabled.
        for (const char* name : {"aSetDeviceLink", "aExitAppication", "aAbout", "aWriteProgram", "aSaveEventLog",
                                 "aLoadProgramFromFile", "aShowToolBar"})
            EXPECT_TRUE(Action(name)->isEnabled()) << where << " " << name;
        // The link action's text and image index follow the connection, while its tool-bar caption
        // stays "Связь".
        EXPECT_EQ(Action("aSetDeviceLink")->text(),
                  r.id != 0 ? "Разорвать связь с прибором" : "Установить связь с прибором");
        EXPECT_EQ(Action("aSetDeviceLink")->property("ImageIndex").toInt(), r.id != 0 ? 1 : 0);
        EXPECT_EQ(Form->ToolBarItem(Action("aSetDeviceLink"))->text(), "Связь");
    }
}

TEST_F(MainFormTest, ViewToggles) {
    ShowAndActivate();
    QAction* toolBar = Action("aShowToolBar");
    QAction* statusBar = Action("aShowStatusBar");
    QAction* captions = Action("aShowButtonCaptions");
    Form->UpdateActions();
    EXPECT_TRUE(toolBar->isChecked());
    EXPECT_TRUE(statusBar->isChecked());
    EXPECT_TRUE(captions->isChecked());  // the starting mode shows captions

    toolBar->trigger();
    EXPECT_FALSE(Form->atbActionToolBar->isVisible());
    EXPECT_FALSE(toolBar->isChecked());
    toolBar->trigger();
    EXPECT_TRUE(Form->atbActionToolBar->isVisible());
    EXPECT_TRUE(toolBar->isChecked());

    statusBar->trigger();
    EXPECT_FALSE(Form->sbStatusBar->isVisible());
    EXPECT_FALSE(statusBar->isChecked());
    statusBar->trigger();
    EXPECT_TRUE(Form->sbStatusBar->isVisible());
    EXPECT_TRUE(statusBar->isChecked());

    // The captions toggle switches between coNone and coAll, and the tool bar's button style
    // follows it.
    captions->trigger();  // first: hide the captions
    EXPECT_EQ(Form->CaptionOptions(), TQorCaptionOptions::coNone);
    EXPECT_EQ(Form->atbActionToolBar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(captions->isChecked());
    captions->trigger();  // second: all captions
    EXPECT_EQ(Form->CaptionOptions(), TQorCaptionOptions::coAll);
    EXPECT_EQ(Form->atbActionToolBar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_TRUE(captions->isChecked());
}

TEST_F(MainFormTest, EventListToggles) {
    // Each toggle is triggered twice, so the settings end as they began.
    const bool color = QorSettings.DrawColorEventLog;
    const bool grid = QorSettings.DrawEventLogGrid;
    Action("aDrawColorEventLog")->trigger();  // nothing docked: only the setting
    EXPECT_EQ(QorSettings.DrawColorEventLog, !color);
    Action("aDrawColorEventLog")->trigger();
    EXPECT_EQ(QorSettings.DrawColorEventLog, color);

    auto* log = NewEventLogForm();
    DockChildForm(log);
    // The docked log's table must follow the grid setting at once.
    auto* list = log->findChild<QTableView*>("lvListView");
    Action("aDrawEventLogGrid")->trigger();
    EXPECT_EQ(QorSettings.DrawEventLogGrid, !grid);
    EXPECT_EQ(list->showGrid(), !grid);
    Action("aDrawEventLogGrid")->trigger();
    EXPECT_EQ(QorSettings.DrawEventLogGrid, grid);
    EXPECT_EQ(list->showGrid(), grid);
}

TEST_F(MainFormTest, StatusPanelWidths) {
    ShowAndActivate();
    for (const int width : {800, 1024, 1333, 1900}) {
        Form->resize(width, 700);
        QCoreApplication::processEvents();
        TQorStatusBar* bar = Form->sbStatusBar;
        EXPECT_EQ(bar->PanelCount(), 3);
        // Panels 2 and 1 keep 150 and 200 pixels, and panel 0 takes the rest. A client width of
        // 1000 gives panel 0 650.
        EXPECT_EQ(bar->PanelWidth(2), 150);
        EXPECT_EQ(bar->PanelWidth(1), 200);
        EXPECT_EQ(bar->PanelWidth(0), bar->ClientWidth() - 350) << width;
        EXPECT_GT(bar->ClientWidth(), 700) << width;
    }
}

TEST_F(MainFormTest, StatusTextAndHints) {
    ShowAndActivate();
    SetStatusText("Пожалуйста, подождите...");
    EXPECT_EQ(Form->sbStatusBar->PanelText(0), "Пожалуйста, подождите...");
    EXPECT_EQ(Form->sbStatusBar->PanelText(1), "");
    // The status-tip part needs the window to be active; the test skips when the platform cannot
    // activate it.
    if (QApplication::activeWindow() != Form.get()) GTEST_SKIP() << "no window activation on this platform";
    // A status tip shows in panel 0, and an empty tip clears it.
    QStatusTipEvent tip(Action("aSetRTC")->statusTip());
    QApplication::sendEvent(Form.get(), &tip);
    EXPECT_EQ(Form->sbStatusBar->PanelText(0), "Установка часов прибора");
    QStatusTipEvent none(QString{});
    QApplication::sendEvent(Form.get(), &none);
    EXPECT_EQ(Form->sbStatusBar->PanelText(0), "");
    SetStatusText("");
}

TEST_F(MainFormTest, ExitAsksFirst) {
    ShowAndActivate();
    {
        // Answering No keeps the window open; the question's text, caption, icon and buttons are
        // checked.
        MessageRecorder boxes(QMessageBox::No);
        Action("aExitAppication")->trigger();
        ASSERT_EQ(boxes.Messages.size(), 1u);
        EXPECT_EQ(boxes.Messages[0].Text, "Завершить работу приложения?");
        EXPECT_EQ(boxes.Messages[0].Caption, "Завершение работы");
        EXPECT_EQ(boxes.Messages[0].Icon, QMessageBox::Question);
        EXPECT_EQ(boxes.Messages[0].Buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_TRUE(Form->isVisible());
    }
    MessageRecorder boxes(QMessageBox::Yes);
    // Answering Yes closes the window.
    Form->N1->trigger();  // the pop-up item runs the same
    EXPECT_EQ(boxes.Messages.size(), 1u);
    EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, RefusesToCloseWhileACommandRuns) {
    ShowAndActivate();
    // A fixed port list, so the settings dialog does not enumerate real ports; it is put back at
    // the end.
    TfrmSettingsForm::PortListSource = [] { return QStringList({"COM1"}); };
    MessageRecorder boxes(QMessageBox::Yes);
    bool sawDialog = false;
    // Runs while the settings dialog is modal, with the action manager suspended; it tries every
    // way to close or act, then presses Cancel to end the command.
    WhenModal([&](QWidget* dialog) {
        sawDialog = qobject_cast<TfrmSettingsForm*>(dialog) != nullptr;
        EXPECT_EQ(Form->amActionManager->State(), TQorActionManager::asSuspended);
        // Every way of closing the window is refused meanwhile.
        EXPECT_FALSE(Form->close());
        Action("aExitAppication")->trigger();
        Form->N1->trigger();
        // No message was recorded, so the refused exit did not even ask its question.
        EXPECT_TRUE(boxes.Messages.empty());  // not even the question
        // Actions are not run: the tool bar stays, no second command starts.
        Action("aShowToolBar")->trigger();
        EXPECT_FALSE(Form->atbActionToolBar->isHidden());
        Action("aSettings")->trigger();
        EXPECT_TRUE(Form->isVisible());
        // Input to the main window is dropped; the dialog still takes it.
        QTest::mouseClick(Form->atbActionToolBar->widgetForAction(Form->ToolBarItem(Action("aDeviceInfo"))),
                          Qt::LeftButton);
        QTest::mouseClick(static_cast<TfrmSettingsForm*>(dialog)->btCancel, Qt::LeftButton);
    });
    Action("aSettings")->trigger();  // the command: the settings dialog, modal
    EXPECT_TRUE(sawDialog);
    EXPECT_TRUE(Form->isVisible());
    // Once the command is over, the manager is back to normal and no busy guard remains.
    EXPECT_EQ(Form->amActionManager->State(), TQorActionManager::asNormal);
    EXPECT_FALSE(TQorBusyGuard::Busy());
    // Afterwards the exit asks its question and closes.
    Action("aExitAppication")->trigger();
    EXPECT_EQ(boxes.Texts(), QStringList({"Завершить работу приложения?"}));
    EXPECT_FALSE(Form->isVisible());
    TfrmSettingsForm::PortListSource = [] { return ListComPorts(); };
}

TEST_F(MainFormTest, SettingsOnlyWhileNotConnected) {
    FakeDevice device(0x10000001);
    CurrentDevice current(&device);
    bool opened = false;
    // A zero-delay timer that rejects any modal dialog that shows up, so a wrongly opened dialog
    // would be recorded instead of hanging the test.
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = true;
            static_cast<QDialog*>(modal)->reject();
        }
    });
    timer->start(0);
    // Connected to a device, CmdSettings returns without opening its dialog, so the timer finds no
    // modal widget.
    CmdSettings();  // connected: does nothing
    // Lets the timer fire before it is deleted.
    QCoreApplication::processEvents();
    delete timer;
    EXPECT_FALSE(opened);
}

TEST_F(MainFormTest, DockingReplacesTheChild) {
    // QPointer becomes null when the widget is deleted, which shows when the replaced child really
    // goes.
    QPointer<QWidget> first = new StubEditor();
    DockChildForm(first);
    EXPECT_EQ(CurrentChildForm.data(), first.data());
    EXPECT_EQ(Form->centralWidget(), first.data());
    EXPECT_TRUE(IsProgramFormActive());
    EXPECT_TRUE(PrepareActiveProgramData());
    QPointer<QWidget> second = new RecordingRTMForm();
    DockChildForm(second);
    EXPECT_TRUE(IsRTMFormActive());
    EXPECT_FALSE(IsProgramFormActive());
    // The replaced child goes once control is back in the main loop.
    EXPECT_FALSE(first.isNull());
    // A replaced child is hidden at once but deleted only once posted deletions run.
    EXPECT_FALSE(first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    CloseChildForm();
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    EXPECT_FALSE(IsRTMFormActive());
    // With no child docked, preparing program data reports failure.
    EXPECT_FALSE(PrepareActiveProgramData());
}
