/*
 * Shows events reported live for a device in a list capped at kMaxRows, newest on top, with no
 * source column. AddEventMsg trims the model, builds a row and inserts it first.
 */
#include "app/eventlog/uRTMForm.h"

#include "app/model/uEventDecode.h"
#include "app/editors/uEditorControls.h"

TfrmRTMForm::TfrmRTMForm(QWidget* owner, std::uint32_t ID)
    : TQorEventListForm(
          owner, ID,
          {QStringLiteral("Тип"), QStringLiteral("Дата"), QStringLiteral("Время"), QStringLiteral("Сообщение")}) {
    setObjectName(QStringLiteral("frmRTMForm"));
    lvListView->SetColumnWidths({150, 100, 100});
    FormCreate();
}

void TfrmRTMForm::FormCreate() {
    pnlFormCaption->SetCaption(QStringLiteral(" Мониторинг событий прибора (ID: ") + DeviceIDText(DevID) +
                               QLatin1Char(')'));
    lvListView->setShowGrid(QorSettings.DrawEventLogGrid);
}

void TfrmRTMForm::AddEventMsg(const TQoEventMsg& Msg) {
    TQorEventListModel* model = lvListView->Model();
    while (model->rowCount() >= kMaxRows) model->RemoveRow(model->rowCount() - 1);
    TQorEventRow row;
    row.Category = GetEventCategory(Msg);
    QString text;
    // The two link events get fixed texts instead of EventText's decoding.
    if (Msg.Code == kEventLinkRestored) text = QStringLiteral("Соединение с прибором установлено");
    else if (Msg.Code == kEventLinkLost) text = QStringLiteral("Соединение с прибором потеряно");
    else text = EventText(Msg);
    row.Texts << EventDateText(Msg.Date) << EventTimeText(Msg.Date) << text;
    model->InsertFirst(std::move(row));
}
