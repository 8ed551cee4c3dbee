/*
 * Shows a device's event log as a list filtered by category tabs. The constructor copies the whole
 * log stream into IntStream and builds the tabs; only then does it run FormCreate, which sets the
 * caption, the hub flag and the column widths before the first fill. Each tab change parses
 * IntStream again and replaces every row at once with the records ShowsUnderTab lets through.
 * GetEventLogData hands the same bytes back for the exports, and closing hides the log actions
 * that FormCreate showed.
 */
#include "app/eventlog/uEventLogForm.h"

#include "app/model/uEventDecode.h"
#include "app/uCmdModule.h"
#include "app/editors/uEditorControls.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace {

bool IsHub(std::uint32_t id) { return IsHubFamily(DeviceFamily(id)); }

QStringList Columns(std::uint32_t id) {
    QStringList columns{QStringLiteral("Тип"), QStringLiteral("Дата"), QStringLiteral("Время")};
    if (IsHub(id)) columns << QStringLiteral("Источник");
    columns << QStringLiteral("Сообщение");
    return columns;
}

}  // namespace

TfrmEventLogForm::TfrmEventLogForm(QWidget* owner, std::uint32_t ID, TQoStream& EventLogData, bool Partial)
    : TQorEventListForm(owner, ID, Columns(ID)), FPartial(Partial) {
    setObjectName(QStringLiteral("frmEventLogForm"));
    // The source's position is saved and restored so the caller's reading is not disturbed; an
    // empty stream leaves IntStream empty and the list blank.
    if (EventLogData.Size() > 0) {
        const std::uint64_t position = EventLogData.Position();
        EventLogData.SetPosition(0);
        IntStream.SetSize(static_cast<std::size_t>(EventLogData.Size()));
        EventLogData.ReadBuffer(IntStream.Bytes().data(), IntStream.Bytes().size());
        EventLogData.SetPosition(position);
    }
    dtsDockTabSet = new QTabBar(Panel1);
    dtsDockTabSet->setObjectName(QStringLiteral("dtsDockTabSet"));
    dtsDockTabSet->setShape(QTabBar::RoundedSouth);
    dtsDockTabSet->setExpanding(false);
    dtsDockTabSet->setDrawBase(false);
    for (const char* caption :
         {"Все события", "Тревоги", "Неисправности", "Постановка / снятие с охраны", "Контроль доступа"})
        dtsDockTabSet->addTab(QString::fromUtf8(caption));
    Panel1->layout()->addWidget(dtsDockTabSet);
    FormCreate();
    // Connected only after FormCreate has filled tab 0, so signals raised while the tabs were
    // built do not fill the list again.
    connect(dtsDockTabSet, &QTabBar::currentChanged, this, [this](int index) {
        bool allow = true;
        dtsDockTabSetChange(index, allow);
    });
}

TfrmEventLogForm::~TfrmEventLogForm() = default;

void TfrmEventLogForm::FormCreate() {
    QString caption = QStringLiteral(" Журнал событий прибора (ID: ") + DeviceIDText(DevID) + QLatin1Char(')');
    if (FPartial) caption += QStringLiteral(" - прочитан не полностью");
    pnlFormCaption->SetCaption(caption);
    // FHubMode must be set before FillEventList runs, since it decides whether rows carry a source
    // text.
    FHubMode = IsHub(DevID);
    lvListView->setShowGrid(QorSettings.DrawEventLogGrid);
    QList<int> widths{150, 90, 90};
    if (FHubMode) widths << 100;
    lvListView->SetColumnWidths(widths);
    dtsDockTabSet->setCurrentIndex(0);
    FillEventList(0);
    ShowEventLogActions(true);
}

bool TfrmEventLogForm::ShowsUnderTab(int category, int TabIndex) {
    switch (TabIndex) {
        case 0: return true;
        case 1: return category == ecAlarm;
        case 2: return category == ecFault;
        case 3: return category == ecArming || category == ecDisarming;
        case 4: return category == ecAccessControl;
        default: return false;
    }
}

void TfrmEventLogForm::FillEventList(int TabIndex) {
    if (IntStream.Size() == 0) return;
    std::vector<TQoEventMsg> records;
    try {
        // A log that fails to parse shows as an empty list, not as the records read before the
        // error.
        records = ReadEventLogRecords(IntStream);
    } catch (...) {
        records.clear();
    }
    std::deque<TQorEventRow> rows;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TQoEventMsg& msg = records[i];
        const int category = GetEventCategory(msg);
        if (!ShowsUnderTab(category, TabIndex)) continue;
        TQorEventRow row;
        row.Category = category;
        // Index is the record's place in the whole log, not in the filtered rows, so it still
        // finds the record under any tab.
        row.Index = static_cast<int>(i);
        row.Texts << EventDateText(msg.Date) << EventTimeText(msg.Date);
        if (FHubMode) row.Texts << HubSourceText(msg.ID);
        row.Texts << EventText(msg);
        rows.push_back(std::move(row));
    }
    // One reset of the list, however long the log: nothing pumps events here.
    lvListView->Model()->SetRows(std::move(rows));
    FormResize();
    // The newest shown record is selected after every refill.
    if (lvListView->Count() > 0) lvListView->SelectRow(0);
}

bool TfrmEventLogForm::GetEventLogData(TQoStream& Data) {
    try {
        // Writes at Data's current position; any exception from either stream becomes false.
        Data.WriteBuffer(IntStream.Bytes().data(), IntStream.Bytes().size());
        Data.SetPosition(0);
        return true;
    } catch (...) {
        return false;
    }
}

void TfrmEventLogForm::dtsDockTabSetChange(int NewTab, bool& AllowChange) {
    // Every tab change is allowed and refills the list.
    AllowChange = true;
    FillEventList(NewTab);
}

void TfrmEventLogForm::FormClose() { ShowEventLogActions(false); }

void TfrmEventLogForm::closeEvent(QCloseEvent* event) {
    // The log actions are hidden before the base class handles the close.
    FormClose();
    TQorEventListForm::closeEvent(event);
}
