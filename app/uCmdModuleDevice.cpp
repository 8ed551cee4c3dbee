// The device commands of the command module: device information, master
// code, clock, and reading and writing the device's program.
#include "app/uCmdModule.h"

#include "app/dialogs/uDeviceInfoForm.h"
#include "app/uMessageSink.h"
#include "app/editors/uQorProgramForm.h"
#include "app/dialogs/uSetMasterCodeForm.h"
#include "app/dialogs/uSetRTCForm.h"
#include "app/dialogs/uWriteProgramQueryForm.h"

#include <QDialog>

namespace {

// The families whose clock, master code and program the commands work.
const std::vector<std::uint8_t> kProgrammable = QoFamiliesWith(&TQoFamilyTraits::ProgramEditor);

const QString kDeviceInfoError = QStringLiteral("Ошибка в процессе получения информации о приборе");
const QString kMasterCodeError = QStringLiteral("Ошибка в процессе изменения мастер-кода прибора");
const QString kClockReadError = QStringLiteral("Ошибка в процессе получения показаний часов прибора");
const QString kClockWriteError = QStringLiteral("Ошибка в процессе записи настроек часов прибора");
const QString kReadProgramError = QStringLiteral("Ошибка в процессе чтения программы прибора");
const QString kWriteProgramError = QStringLiteral("Ошибка в процессе записи программы прибора");
const QString kMasterModeRefused = QStringLiteral("Ошибка! Невозможно войти в режим программирования прибора");
const QString kReading = QStringLiteral("Пожалуйста, подождите... Идет чтение программы из памяти прибора.");
const QString kWriting = QStringLiteral("Пожалуйста, подождите... Идет запись программы в память прибора.");
// A family whose editor this program does not have.
const QString kNoEditor = QStringLiteral("Ошибка! Редактор программы этого прибора отсутствует");
// The program in the editor was read from another device (or another
// revision of its firmware): its image does not fit this one.
const QString kOtherDevice = QStringLiteral("Ошибка! Программа предназначена для другого прибора");

// A sentence in the status bar and, with a final ".", in an error box.
void Report(const QString& sentence) {
    SetStatusText(sentence);
    ShowErrorMessage(sentence + QLatin1Char('.'));
}

TQorDeviceCommand Command(std::vector<std::uint8_t> families, const QString& error, bool clearStatusFirst = true) {
    TQorDeviceCommand command;
    command.Families = std::move(families);
    command.ErrorSentence = error;
    command.ClearStatusFirst = clearStatusFirst;
    return command;
}

// A transfer under the progress panel. When it succeeds, `finish` (the
// closing of master mode) runs while the panel is still up; on a failure the
// panel goes first. Whatever happens, the panel is down when it returns;
// anything raised counts as a failure.
template <class Transfer, class Finish>
bool WithProgressPanel(const Transfer& transfer, const Finish& finish) {
    TQorProgressPanel panel(ShellWidget());
    bool ok = false;
    try {
        ok = transfer(panel.Progress());
        if (ok) finish();
    } catch (...) {
        ok = false;
    }
    panel.Close();
    return ok;
}

}  // namespace

bool HasProgramEditor(std::uint8_t family) { return HasProgramEditorFamily(family); }

void CmdDeviceInfo() {
    TQorDeviceCommand command = Command({}, kDeviceInfoError);
    command.CheckDeviceAnswers = false;
    RunDeviceCommand(command, [](TQorCmdDevice& device) {
        std::uint8_t revision = 0;
        if (!device.ReadRevision(revision)) return false;
        TfrmDeviceInfoForm dialog(ShellWidget(), device.ID(), revision);
        dialog.exec();
        return true;
    });
}

void CmdSetMasterCode() {
    RunDeviceCommand(Command(kProgrammable, kMasterCodeError), [](TQorCmdDevice& device) {
        const TQorAuthOutcome outcome = RunMasterCodeLoop(device, [&device] {
            TQoKey code{};
            int result = QDialog::Rejected;
            {
                TfrmSetMasterCodeForm dialog(ShellWidget(), &code);
                result = dialog.exec();
            }
            if (result != QDialog::Accepted) return true;  // cancelled: nothing to say
            const bool written = device.WriteNewMasterCode(code);
            if (written) device.SetMasterCode(code);
            code.fill(0);
            return written;
        });
        return outcome != TQorAuthOutcome::Failed;
    });
}

void CmdSetRTC() {
    RunDeviceCommand(Command(kProgrammable, kClockReadError), [](TQorCmdDevice& device) {
        const TQorAuthOutcome outcome = RunMasterCodeLoop(device, [&device] {
            double value = 0.0;
            if (!device.ReadRTC(value)) return false;
            // A write that fails is reported here, with its own sentence.
            bool written = true;
            try {
                TfrmSetRTCForm dialog(ShellWidget(), &value);
                if (dialog.exec() == QDialog::Accepted) written = device.WriteRTC(value);
            } catch (...) {
                written = false;
            }
            if (!written) Report(kClockWriteError);
            return true;
        });
        return outcome != TQorAuthOutcome::Failed;
    });
}

void CmdReadProgram() {
    TQoMemoryStream stream;
    RunDeviceCommand(Command(kProgrammable, kReadProgramError, false), [&stream](TQorCmdDevice& device) {
        // Nothing is read that no editor could show (a hub's read would also
        // rebuild the devices behind it).
        if (!HasProgramEditor(device.Family())) {
            Report(kNoEditor);
            return true;
        }
        const TQorAuthOutcome outcome = RunMasterCodeLoop(device, [&device, &stream] {
            if (!device.OpenMasterMode(0)) {
                Report(kMasterModeRefused);
                return true;
            }
            SetStatusText(kReading);
            std::uint8_t revision = 0;
            bool closed = false;
            const bool read = WithProgressPanel(
                [&](TQoProgress* progress) {
                    return device.ReadProgram(stream, progress) && device.ReadRevision(revision);
                },
                [&] { closed = device.CloseMasterMode(1); });
            if (!read) {
                device.CloseMasterMode(1);
                return false;
            }
            stream.SetPosition(0);
            if (DockProgramEditor(device.ID(), revision, stream) == nullptr) return false;
            CheckMasterModeClosed(closed);
            return true;
        });
        return outcome != TQorAuthOutcome::Failed;
    });
}

void CmdWriteProgram() {
    if (!IsProgramFormActive()) return;
    if (!PrepareActiveProgramData()) return;  // the editor has said why
    TQorCmdDevice* current = GetCurrentDevice();
    if (current == nullptr) return;
    const std::uint8_t family = current->Family();
    if (!HasProgramEditorFamily(family)) return;
    auto* editor = qobject_cast<TQorProgramForm*>(CurrentChildForm.data());
    if (editor == nullptr) return;
    const std::uint32_t editorID = editor->DevID;
    const std::uint8_t editorRevision = editor->DevRevision;

    TQoMemoryStream stream;
    bool saved = false;
    {
        TQorWaitCursor wait;
        try {
            saved = editor->SaveProgramToStream(stream);
        } catch (...) {
            saved = false;
        }
    }
    if (!saved) {
        Report(kWriteProgramError);
        SetStatusText(QString());
        return;
    }
    stream.SetPosition(0);

    RunDeviceCommand(Command(kProgrammable, kWriteProgramError, false), [&](TQorCmdDevice& device) {
        // Before master mode opens: the image goes only to the device it was
        // read from, never padded or cut onto another model.
        std::uint8_t revision = 0;
        if (!device.ReadRevision(revision)) return false;
        if (device.ID() != editorID || revision != editorRevision) {
            Report(kOtherDevice);
            return true;
        }
        const TQorAuthOutcome outcome = RunMasterCodeLoop(device, [&device, &stream] {
            bool keepGuard = false;
            int answer = TfrmWriteProgramQueryForm::mrNone;
            {
                TfrmWriteProgramQueryForm query(ShellWidget(), &keepGuard);
                answer = query.exec();
            }
            if (answer != TfrmWriteProgramQueryForm::mrYes) return true;
            if (!device.OpenMasterMode(1)) {
                Report(kMasterModeRefused);
                return true;
            }
            bool closed = false;
            const bool written = WithProgressPanel(
                [&](TQoProgress* progress) {
                    SetStatusText(kWriting);
                    stream.SetPosition(0);
                    return device.WriteProgram(stream, progress);
                },
                [&] { closed = device.CloseMasterMode(keepGuard ? 0 : 1); });
            if (!written) {
                device.CloseMasterMode(1);
                return false;
            }
            CheckMasterModeClosed(closed);
            return true;
        });
        return outcome != TQorAuthOutcome::Failed;
    });
}
