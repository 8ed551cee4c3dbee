// The event-log and monitoring commands of the command module: reading the
// device's event log into the event-log window, saving it in one of the three
// export formats, and docking the live-monitoring window.
#include "app/eventlog/uEventLogExport.h"
#include "app/eventlog/uEventLogForm.h"
#include "app/eventlog/uRTMForm.h"
#include "app/uCmdModule.h"
#include "app/uMessageSink.h"

#include <QFileDialog>

namespace {

const QString kReadLogError = QStringLiteral("Ошибка в процессе чтения журнала событий прибора");
const QString kReadingLog = QStringLiteral("Пожалуйста, подождите... Идет чтение данных журнала событий прибора.");
const QString kSaveLogError = QStringLiteral("Ошибка в процессе сохранения журнала событий");
const QString kSavingLog = QStringLiteral("Пожалуйста, подождите... Производится сохранение данных...");
const QString kRTMError = QStringLiteral("Ошибка в процессе запуска мониторинга состояния прибора");

// The save dialog's filters, in the order of TQorEventLogFormat.
const QStringList kSaveFilters = {
    QStringLiteral("Таблицы MS Excel (*.xlsx)"),
    QStringLiteral("Документы XML (*.xml)"),
    QStringLiteral("Текстовые файлы (*.txt)"),
};

TQorDeviceCommand Command(std::vector<std::uint8_t> families, const QString& error) {
    TQorDeviceCommand command;
    command.Families = std::move(families);
    command.ErrorSentence = error;
    command.ClearStatusFirst = false;
    return command;
}

void Report(const QString& sentence) {
    SetStatusText(sentence);
    ShowErrorMessage(sentence + QLatin1Char('.'));
}

}  // namespace

void CmdShowEventLog() {
    RunDeviceCommand(Command(QoFamiliesWith(&TQoFamilyTraits::ProgramEditor), kReadLogError),
                     [](TQorCmdDevice& device) {
                         SetStatusText(kReadingLog);
                         TQoMemoryStream stream;
                         bool read = false;
                         {
                             TQorProgressPanel panel;
                             read = device.ReadEventLog(stream, panel.Progress());
                             panel.Close();
                         }
                         // A read that stopped midway shows what it read, marked as partial,
                         // and then the error.
                         if (!read && stream.Size() < sizeof(TQoEventMsg)) return false;
                         stream.SetPosition(0);
                         // The old window goes before the new one is made, so its closing
                         // never hides the menu the new one shows.
                         CloseChildForm();
                         DockChildForm(new TfrmEventLogForm(nullptr, device.ID(), stream, !read));
                         return read;
                     });
}

void CmdSaveEventLog() {
    if (!IsEventLogFormActive()) return;
    auto* form = qobject_cast<TfrmEventLogForm*>(CurrentChildForm.data());
    if (form == nullptr) return;
    // What is saved is fixed here: the records, the device and its mode.
    TQoMemoryStream stream;
    if (!form->GetEventLogData(stream)) {
        Report(kSaveLogError);
        SetStatusText(QString());
        return;
    }
    const TQorEventLogExport log = EventLogExportOf(form->DevID, stream);

    QFileDialog dialog(ShellWidget(), QStringLiteral("Сохранить журнал событий"));
    dialog.setObjectName(QStringLiteral("dlgSaveEventLog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(kSaveFilters);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString chosen = dialog.selectedFiles().first();
    const qsizetype filter = kSaveFilters.indexOf(dialog.selectedNameFilter());
    const TQorEventLogFormat format = filter == 1   ? TQorEventLogFormat::Xml
                                      : filter == 2 ? TQorEventLogFormat::Text
                                                    : TQorEventLogFormat::Spreadsheet;
    {
        TQorWaitCursor wait;
        SetStatusText(kSavingLog);
        if (!SaveEventLog(format, log, chosen)) Report(kSaveLogError);
    }
    SetStatusText(QString());
}

void CmdRTM() {
    RunDeviceCommand(Command(QoFamiliesWith(&TQoFamilyTraits::Monitored), kRTMError), [](TQorCmdDevice& device) {
        CloseChildForm();
        DockChildForm(new TfrmRTMForm(nullptr, device.ID()));
        return true;
    });
}
