// The file commands of the command module: the docked editor's program and
// its service-key list to and from files (the container is uDataEncode).
#include "app/uCmdModule.h"

#include "app/eventlog/uEventLogExport.h"
#include "app/model/uDataEncode.h"
#include "app/uMessageSink.h"
#include "app/editors/uQorProgramForm.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// One kind of file: its container magic, its dialogs and texts, and the
// editor operations that give and take its body.
struct TQorDataFile {
    std::string_view Magic;
    QString Filter;      // as "description|pattern"
    QString DefaultExt;  // as "*.ext"
    QString SaveTitle, LoadTitle;
    QString Saving, Loading;
    QString SaveError, LoadError;
    bool (TQorProgramForm::*Save)(TQoMemoryStream&);
    bool (TQorProgramForm::*Load)(TQoMemoryStream&);
    bool ProgramBody;  // the family byte and the image, sized by revision
};

const TQorDataFile kProgramFile = {
    kProgramFileMagic,
    QStringLiteral("Файлы программы приборов Qor(*.qor) |*.qor"),
    QStringLiteral("*.qor"),
    QStringLiteral("Сохранить программу прибора"),
    QStringLiteral("Загрузить программу прибора"),
    QStringLiteral("Пожалуйста, подождите... Производится сохранение программы..."),
    QStringLiteral("Пожалуйста, подождите... Производится загрузка программы..."),
    QStringLiteral("Ошибка в процессе сохранения программы прибора"),
    QStringLiteral("Ошибка в процессе загрузки программы прибора"),
    &TQorProgramForm::SaveProgramToStream,
    &TQorProgramForm::LoadProgramFromStream,
    true,
};

const TQorDataFile kServiceKeyListFile = {
    kServiceKeyListFileMagic,
    QStringLiteral("Списки служебных ключей (*.qok) |*.qok"),
    QStringLiteral("*.qok"),
    QStringLiteral("Сохранить список служебных ключей"),
    QStringLiteral("Загрузить список служебных ключей"),
    QStringLiteral("Пожалуйста, подождите... Производится сохранение списка ключей..."),
    QStringLiteral("Пожалуйста, подождите... Производится загрузка списка ключей..."),
    QStringLiteral("Ошибка в процессе сохранения списка служебных ключей"),
    QStringLiteral("Ошибка в процессе загрузки списка служебных ключей"),
    &TQorProgramForm::SaveServiceKeyListToStream,
    &TQorProgramForm::LoadServiceKeyListFromStream,
    false,
};

// The program in a file of another revision of the same model: the image is
// cut or padded to the editor's size.
const QString kOtherSizeQuestion = QStringLiteral(
    "Программа в файле (%1 байт) отличается по размеру от программы прибора (%2 байт): вероятно, она записана "
    "для другой версии прибора. Данные сверх размера программы прибора будут потеряны, недостающие будут "
    "обнулены. Продолжить загрузку?");
const QString kConfirmCaption = QStringLiteral("Подтверждение");

TQorFileDialogRunner& DialogRunner() {
    static TQorFileDialogRunner runner;
    return runner;
}

// A sentence in the status bar and, with a final ".", in an error box.
void ReportFailure(const QString& sentence) {
    SetStatusText(sentence);
    ShowErrorMessage(sentence + QLatin1Char('.'));
}

// "description|pattern" as a Qt name filter: "description (pattern)", or the
// description alone when it already ends with the pattern in brackets.
QString NameFilter(const QString& filter) {
    const QString description = filter.section(QLatin1Char('|'), 0, 0).trimmed();
    const QString pattern = filter.section(QLatin1Char('|'), 1).trimmed();
    if (description.endsWith(QLatin1Char('(') + pattern + QLatin1Char(')'))) return description;
    return description + QStringLiteral(" (") + pattern + QLatin1Char(')');
}

// "*.ext" -> "ext".
QString Extension(const QString& defaultExt) { return defaultExt.section(QLatin1Char('.'), -1); }

// The file chosen in the kind's dialog, with the default extension added to
// a name that has none; empty when the user cancelled.
QString ChooseFile(const TQorDataFile& kind, bool save) {
    QFileDialog dialog(ShellWidget(), save ? kind.SaveTitle : kind.LoadTitle);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(NameFilter(kind.Filter));
    dialog.setDefaultSuffix(Extension(kind.DefaultExt));
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !save);
    const TQorFileDialogRunner runner = DialogRunner();
    const int result = runner ? runner(dialog) : dialog.exec();
    if (result != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return {};
    QString path = chosen.first();
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty()) return {};
    if (!name.contains(QLatin1Char('.'))) path += QLatin1Char('.') + Extension(kind.DefaultExt);
    return path;
}

// The file holds key codes: only its owner may read it.
bool WriteDataFile(const QString& path, const std::vector<std::uint8_t>& bytes) {
    const QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return CommitFile(path, data, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The whole file, refused unread beyond `limit` bytes.
bool ReadDataFile(const QString& path, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = file.read(static_cast<qint64>(limit) + 1);
    if (file.error() != QFileDevice::NoError || static_cast<std::size_t>(data.size()) > limit) return false;
    bytes.assign(data.begin(), data.end());
    return true;
}

TQorProgramForm* ActiveEditor() { return qobject_cast<TQorProgramForm*>(CurrentChildForm.data()); }

void SaveDataFile(const TQorDataFile& kind) {
    if (!IsProgramFormActive() || !PrepareActiveProgramData()) return;
    const QPointer<TQorProgramForm> editor = ActiveEditor();
    if (!editor) return;
    bool ok = false;
    try {
        TQoMemoryStream body;
        {
            TQorWaitCursor wait;
            ok = (editor->*kind.Save)(body);
        }
        if (ok) {
            const QString path = ChooseFile(kind, true);
            if (!path.isEmpty()) {
                SetStatusText(kind.Saving);
                TQorWaitCursor wait;
                std::vector<std::uint8_t> file;
                ok = EncodeDataFile(kind.Magic, body.Bytes(), file) && WriteDataFile(path, file);
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) ReportFailure(kind.SaveError);
    SetStatusText(QString());
}

// For a program body of the editor's family whose size is not the editor's:
// whether the installer wants it loaded all the same.
bool AcceptBodySize(const TQorDataFile& kind, const TQorProgramForm& editor, const TQoMemoryStream& body) {
    if (!kind.ProgramBody || body.Size() == 0) return true;
    const std::size_t expected = editor.ProgramStreamSize();
    const auto family = static_cast<std::uint8_t>(editor.DevID >> 24);
    // Another model's program is refused by the editor itself.
    if (expected == 0 || body.Bytes()[0] != family || body.Size() == expected) return true;
    return QorMessageBox(kOtherSizeQuestion.arg(body.Size() - 1).arg(expected - 1), kConfirmCaption,
                         QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void LoadDataFile(const TQorDataFile& kind) {
    if (!IsProgramFormActive()) return;
    bool ok = true;
    try {
        const QString path = ChooseFile(kind, false);
        if (!path.isEmpty()) {
            SetStatusText(kind.Loading);
            TQoMemoryStream body;
            {
                TQorWaitCursor wait;
                std::vector<std::uint8_t> file;
                ok = ReadDataFile(path, MaxDataFileSize(), file) && DecodeDataFile(kind.Magic, file, body);
            }
            const QPointer<TQorProgramForm> editor = ActiveEditor();
            if (ok) ok = editor != nullptr;
            if (ok && AcceptBodySize(kind, *editor, body) && editor) {
                TQorWaitCursor wait;
                body.SetPosition(0);
                ok = (editor->*kind.Load)(body);
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) ReportFailure(kind.LoadError);
    SetStatusText(QString());
}

}  // namespace

void SetFileDialogRunner(TQorFileDialogRunner runner) { DialogRunner() = std::move(runner); }

void CmdSaveProgramToFile() { SaveDataFile(kProgramFile); }
void CmdLoadProgramFromFile() { LoadDataFile(kProgramFile); }
void CmdSaveServiceKeyListToFile() { SaveDataFile(kServiceKeyListFile); }
void CmdLoadServiceKeyListFromFile() { LoadDataFile(kServiceKeyListFile); }
