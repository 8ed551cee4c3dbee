// The event-log and monitoring windows docked in the real main window,
// driven by object name: rows, tabs, colours, grid, pop-up menu, caption bar,
// the 100-row cap of the monitoring list.
#include "../AppTestSupport.h"
#include "../EventWindows.h"
#include "EventLogSupport.h"

#include "app/model/uEventDecode.h"
#include "app/editors/uEditorControls.h"
#include "app/uMainForm.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QTabBar>

using namespace eventlogtest;

namespace {

// Each test docks real event windows into a fresh main window, then finds their widgets by object
// name. The global settings are saved before the test and restored after it, because the tests
// change the colour and grid settings through the pop-up menu.
class EventWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keep a copy of the global settings so TearDown can restore them, since the pop-up menu
        // tests turn DrawColorEventLog and DrawEventLogGrid off.
        FSettings = QorSettings;
        QorSettings.DrawColorEventLog = true;
        QorSettings.DrawEventLogGrid = true;
        Form = std::make_unique<TfrmMainForm>();
        Form->resize(1100, 700);
    }
    void TearDown() override {
        // The docked child is closed first and its deferred deletion is delivered while the main
        // window still exists. Only then is the main window destroyed and the settings restored.
        CloseChildForm();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Form.reset();
        QorSettings = FSettings;
    }

    // Builds a log window from the records with NewEventLogForm and docks it as the current child
    // window.
    TfrmEventLogForm* DockLog(std::uint32_t id, const std::vector<TQoEventMsg>& records) {
        auto* form = NewEventLogForm(id, records);
        DockChildForm(form);
        return form;
    }

    // Reads one column's text for each row the list shows now, top to bottom. With a filter tab
    // active, that means only the rows the tab keeps.
    static QStringList Column(const TQorEventListView* list, int column) {
        QStringList texts;
        for (int r = 0; r < list->Count(); ++r) texts << list->Model()->Text(r, column);
        return texts;
    }
    static QStringList Headers(const TQorEventListView* list) {
        QStringList captions;
        for (int c = 0; c < list->Model()->columnCount(); ++c)
            captions << list->Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        return captions;
    }
    // Takes the background of column 1, the date column. An invalid QVariant means the row has no
    // highlight.
    static QVariant Background(const TQorEventListView* list, int row) {
        return list->Model()->data(list->Model()->index(row, 1), Qt::BackgroundRole);
    }

    // Declared before Form, so the Russian locale is set before the main window is built and is
    // still set while it is destroyed, because members are destroyed in reverse order.
    RussianLocale Locale;
    std::unique_ptr<TfrmMainForm> Form;

private:
    TQorSettings FSettings;
};

}  // namespace

TEST_F(EventWindowTest, PanelLogNewestFirstInItsCategories) {
    TfrmEventLogForm* form = DockLog(kPanelID, PanelLog());
    EXPECT_TRUE(IsEventLogFormActive());
    EXPECT_EQ(form->findChild<TQorCaptionPanel*>("pnlFormCaption")->Caption(),
              " Журнал событий прибора (ID: 10000021)");
    EXPECT_EQ(form->findChild<TQorCaptionPanel*>("pnlFormCaption")->height(), 25);
    EXPECT_NE(form->findChild<QGroupBox*>("gbxGroupBox01"), nullptr);
    EXPECT_NE(form->findChild<QWidget*>("Panel1"), nullptr);
    EXPECT_FALSE(form->FHubMode);
    EXPECT_EQ(form->ilImageList01.size(), 6);

    auto* list = form->findChild<TQorEventListView*>("lvListView");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Headers(list), QStringList({"Тип", "Дата", "Время", "Сообщение"}));
    EXPECT_EQ(list->columnWidth(0), 150);
    EXPECT_EQ(list->columnWidth(1), 90);
    EXPECT_EQ(list->columnWidth(2), 90);
    EXPECT_TRUE(list->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(list->horizontalHeader()->sectionsClickable());

    // Stream order (newest first); captions and pictures by category.
    EXPECT_EQ(Column(list, 0), QStringList({"Тревога", "Неисправность", "Постановка на охрану", "Снятие с охраны",
                                            "Контроль доступа", "Тревога", "Уведомление", "Уведомление"}));
    // Dates come out as dd.MM.yyyy under the Russian locale. The 1999 record shows that the year
    // keeps all four digits.
    EXPECT_EQ(Column(list, 1), QStringList({"13.12.2026", "13.12.2026", "12.12.2026", "12.12.2026", "02.01.2026",
                                            "30.11.2025", "01.06.2025", "31.12.1999"}));
    EXPECT_EQ(Column(list, 2), QStringList({"01:47:17", "01:40:00", "23:59:59", "08:05:09", "00:00:00", "12:00:01",
                                            "10:20:30", "23:00:00"}));
    // Arg1 = 3 of the newest record appears as the loop number in the message.
    EXPECT_EQ(list->Model()->Text(0, 3), "Сработка тревожного шлейфа (шлейф: 3)");
    EXPECT_EQ(list->Model()->Text(5, 3), "Сработка тампера (клавиатура Kelda №2)");
    for (int r = 0; r < list->Count(); ++r) {
        const QModelIndex first = list->Model()->index(r, 0);
        EXPECT_FALSE(list->Model()->data(first, Qt::DecorationRole).value<QIcon>().isNull()) << r;
        // UserRole holds each row's index in the whole log. The filter checks below compare these
        // indexes.
        EXPECT_EQ(list->Model()->data(first, Qt::UserRole).toInt(), r);
    }
    EXPECT_EQ(list->SelectedRow(), 0);

    // The tabs filter; the rows keep their place in the log.
    auto* tabs = form->findChild<QTabBar*>("dtsDockTabSet");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 5);
    QStringList captions;
    for (int t = 0; t < 5; ++t) captions << tabs->tabText(t);
    EXPECT_EQ(captions, QStringList({"Все события", "Тревоги", "Неисправности", "Постановка / снятие с охраны",
                                     "Контроль доступа"}));
    EXPECT_EQ(tabs->currentIndex(), 0);
    // shown[t] lists the log indexes that tab t keeps. For example, tab 1 keeps 0 and 5, the two
    // alarm records. The unknown code 200 at index 7 is counted as a notification, so only "all
    // events" shows it.
    const std::vector<std::vector<int>> shown = {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 5}, {1}, {2, 3}, {4}};
    // Tab 0 is visited last, so returning to all events must bring back all eight rows in their
    // original order.
    for (int t : {1, 2, 3, 4, 0}) {
        tabs->setCurrentIndex(t);
        std::vector<int> indexes;
        for (int r = 0; r < list->Count(); ++r)
            indexes.push_back(list->Model()->data(list->Model()->index(r, 0), Qt::UserRole).toInt());
        EXPECT_EQ(indexes, shown[t]) << "tab " << t;
        if (list->Count() > 0) {
            EXPECT_EQ(list->SelectedRow(), 0);
        }
    }
}

TEST_F(EventWindowTest, HubLogHasTheSourceColumn) {
    TfrmEventLogForm* form = DockLog(kHubID, HubLog());
    EXPECT_TRUE(form->FHubMode);
    EXPECT_EQ(form->pnlFormCaption->Caption(), " Журнал событий прибора (ID: 40000007)");
    auto* list = form->lvListView;
    EXPECT_EQ(Headers(list), QStringList({"Тип", "Дата", "Время", "Источник", "Сообщение"}));
    EXPECT_EQ(list->columnWidth(3), 100);
    // Records with ID 0 name the hub itself. Any other ID appears as "прибор №" followed by that
    // number.
    EXPECT_EQ(Column(list, 3), QStringList({"Zentor", "прибор №5", "прибор №32", "прибор №12", "прибор №1", "Zentor"}));
    EXPECT_EQ(list->Model()->Text(0, 4), "Связь с периферийным устройством потеряна (блок питания №5)");
    EXPECT_EQ(Column(list, 0), QStringList({"Неисправность", "Тревога", "Постановка на охрану", "Снятие с охраны",
                                            "Контроль доступа", "Уведомление"}));
    // A short ID still has two digits.
    auto* small = NewEventLogForm(0x0A, {});
    EXPECT_EQ(small->pnlFormCaption->Caption(), " Журнал событий прибора (ID: 0A)");
    // This window was never docked, so it is deleted here by hand.
    delete small;
}

TEST_F(EventWindowTest, WindowKeepsItsOwnCopyOfTheLog) {
    TQoMemoryStream stream = StreamOf(PanelLog());
    stream.SetSize(stream.Size() + 7);  // a partial last record is left out
    auto* form = new TfrmEventLogForm(nullptr, kPanelID, stream);
    DockChildForm(form);
    // Clearing the source stream after the window is made shows the window keeps its own copy: all
    // eight rows remain.
    stream.Clear();
    EXPECT_EQ(form->lvListView->Count(), 8);
    TQoMemoryStream copy;
    ASSERT_TRUE(form->GetEventLogData(copy));
    EXPECT_EQ(copy.Position(), 0u);
    std::vector<std::uint8_t> whole = StreamOf(PanelLog()).Bytes();
    // The expected bytes are the eight records plus the seven zero bytes added by SetSize. The
    // partial tail is kept in the copy even though it makes no row.
    whole.resize(whole.size() + 7, 0);
    EXPECT_EQ(copy.Bytes(), whole);

    // An empty log: an empty list, no rows selected.
    TQoMemoryStream empty;
    auto* none = new TfrmEventLogForm(nullptr, kPanelID, empty);
    DockChildForm(none);
    EXPECT_EQ(none->lvListView->Count(), 0);
    TQoMemoryStream nothing;
    // An empty log still succeeds and gives back zero bytes.
    EXPECT_TRUE(none->GetEventLogData(nothing));
    EXPECT_EQ(nothing.Size(), 0u);
}

TEST_F(EventWindowTest, ColoursGridAndPopUpMenu) {
    TfrmEventLogForm* form = DockLog(kPanelID, PanelLog());
    auto* list = form->lvListView;
    EXPECT_TRUE(list->showGrid());
    // Colours in the platform's blue-green-red order: 0xB9B9FF is light red.
    const QColor expected[] = {QColor(0xFF, 0xB9, 0xB9), QColor(0xFF, 0xFF, 0x80), QColor(0xBE, 0xC8, 0xFF),
                               QColor(0xBE, 0xC8, 0xFF), QColor(0xB9, 0xFF, 0xB9), QColor(0xFF, 0xB9, 0xB9)};
    // The six categories are alarm, fault, arming, disarming, access and alarm. Arming and
    // disarming share a colour, and both alarms share light red.
    for (int r = 0; r < 6; ++r) EXPECT_EQ(Background(list, r).value<QColor>(), expected[r]) << r;
    // Rows 6 and 7 are notifications, including the unknown code, and get no background.
    EXPECT_FALSE(Background(list, 6).isValid());
    EXPECT_FALSE(Background(list, 7).isValid());

    // The pop-up menu shows the settings and runs the main window's actions.
    auto* menu = form->findChild<QMenu*>("pabEventLogPopupActionBar");
    ASSERT_NE(menu, nullptr);
    auto* n1 = form->findChild<QAction*>("N1");
    auto* n2 = form->findChild<QAction*>("N2");
    ASSERT_TRUE(n1 && n2);
    EXPECT_EQ(n1->text(), "Подсветка");
    EXPECT_EQ(n2->text(), "Сетка");
    QorSettings.DrawColorEventLog = false;
    // Called directly in place of opening the menu. The check marks are read from the settings at
    // pop-up time, so N1 shows the setting made just before, not the earlier state.
    form->pabEventLogPopupActionBarPopup();
    EXPECT_FALSE(n1->isChecked());
    EXPECT_TRUE(n2->isChecked());
    QorSettings.DrawColorEventLog = true;
    // The setting is true again, but N1's check mark is still off. Triggering N1 still turns the
    // setting off, which shows the action flips the setting itself rather than copying the check
    // mark.
    n1->trigger();  // colours off at once
    EXPECT_FALSE(QorSettings.DrawColorEventLog);
    EXPECT_FALSE(Background(list, 0).isValid());
    n2->trigger();  // grid off at once
    EXPECT_FALSE(QorSettings.DrawEventLogGrid);
    EXPECT_FALSE(list->showGrid());
    form->pabEventLogPopupActionBarPopup();
    EXPECT_FALSE(n1->isChecked());
    EXPECT_FALSE(n2->isChecked());
    // The main window's own action turns colours back on, and the already open list shows the
    // highlight at once.
    Form->aDrawColorEventLog->trigger();
    EXPECT_EQ(Background(list, 0).value<QColor>(), expected[0]);

    // A window opened with the grid off starts without it.
    auto* second = DockLog(kHubID, HubLog());
    EXPECT_FALSE(second->lvListView->showGrid());
}

TEST_F(EventWindowTest, CaptionButtonClosesTheWindowAndHidesTheLogMenu) {
    QPointer<TfrmEventLogForm> form = DockLog(kPanelID, PanelLog());
    // TaggedItems(2) are main-window menu actions that are visible only while an event-log window
    // is docked.
    for (QAction* item : Form->TaggedItems(2)) EXPECT_TRUE(item->isVisible());
    form->pnlFormCaption->btnClose->click();
    // The close button clears CurrentChildForm at once, but the widget itself is not yet deleted.
    EXPECT_EQ(CurrentChildForm.data(), nullptr);
    EXPECT_FALSE(IsEventLogFormActive());
    for (QAction* item : Form->TaggedItems(2)) EXPECT_FALSE(item->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The QPointer turns null only after the deferred deletes are delivered, which shows the close
    // uses deferred deletion.
    EXPECT_TRUE(form.isNull());
}

TEST_F(EventWindowTest, MonitoringListKeepsTheNewestHundred) {
    QPointer<TfrmRTMForm> form = new TfrmRTMForm(nullptr, 0x18000005);
    DockChildForm(form);
    EXPECT_TRUE(IsRTMFormActive());
    EXPECT_EQ(form->pnlFormCaption->Caption(), " Мониторинг событий прибора (ID: 18000005)");
    auto* list = form->findChild<TQorEventListView*>("lvListView");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Headers(list), QStringList({"Тип", "Дата", "Время", "Сообщение"}));
    EXPECT_EQ(list->columnWidth(0), 150);
    // The date and time columns here are 100 wide, against 90 in the log window.
    EXPECT_EQ(list->columnWidth(1), 100);
    EXPECT_EQ(list->columnWidth(2), 100);
    EXPECT_EQ(list->Count(), 0);

    const double start = DateOf(2026, 12, 13, 10, 0, 0);
    for (int i = 0; i < 150; ++i) {
        // Event i happens i seconds after 10:00:00 (i / 86400 of a day) and carries Arg1 = i + 1.
        // For example, i = 50 is the 51st event, with loop 51.
        TQoEventMsg msg = Msg(0x18000005, start + i / 86400.0, 17, static_cast<std::uint8_t>(i + 1));
        if (i == 148) msg = Msg(0, start + i / 86400.0, kEventLinkLost);
        if (i == 149) msg = Msg(0, start + i / 86400.0, kEventLinkRestored);
        DeliverDeviceEvent(msg);
        // The count grows by one for each event up to 100 and then stays at 100 as the oldest row
        // is dropped.
        EXPECT_EQ(list->Count(), std::min(i + 1, 100));
    }
    // Newest first: i = 149 (link restored) is row 0, i = 148 (link lost) is row 1, and i = 147
    // (loop 148) is row 2.
    EXPECT_EQ(list->Model()->Text(0, 3), "Соединение с прибором установлено");
    EXPECT_EQ(list->Model()->Text(1, 3), "Соединение с прибором потеряно");
    EXPECT_EQ(list->Model()->Text(0, 0), "Уведомление");
    // 10:00:00 plus 149 seconds is 10:02:29.
    EXPECT_EQ(list->Model()->Text(0, 2), "10:02:29");
    EXPECT_EQ(list->Model()->Text(0, 1), "13.12.2026");
    EXPECT_EQ(list->Model()->Text(2, 3), "Сработка тревожного шлейфа (шлейф: 148)");
    EXPECT_EQ(list->Model()->Text(2, 0), "Тревога");
    // The oldest kept is the 51st event.
    EXPECT_EQ(list->Model()->Text(99, 3), "Сработка тревожного шлейфа (шлейф: 51)");
    EXPECT_EQ(Background(list, 2).value<QColor>(), QColor(0xFF, 0xB9, 0xB9));
    // The link-restored row is a notification, so it has no background.
    EXPECT_FALSE(Background(list, 0).isValid());

    // Closed with its button and opened again: an empty list.
    form->pnlFormCaption->btnClose->click();
    EXPECT_FALSE(IsRTMFormActive());
    DeliverDeviceEvent(Msg(0x18000005, start, 1));  // dropped: no monitoring window
    auto* again = new TfrmRTMForm(nullptr, 0x18000005);
    DockChildForm(again);
    // A reopened monitoring window starts empty: the rows of the closed window are not carried
    // over.
    EXPECT_EQ(again->lvListView->Count(), 0);
}
