/*
 * Takes a new master code typed twice and, on OK or Enter, stores it into the TQoKey the caller
 * passed in. OK is enabled only while the first entry is complete and the confirmation matches it
 * exactly. On OK both fields are trimmed, a mismatch is reported in a message box, and the dialog
 * is accepted only when CheckKeyCode and TextToKey succeed.
 */
#include "app/dialogs/uSetMasterCodeForm.h"

#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"
#include "app/editors/uQorProgramForm.h"

TfrmSetMasterCodeForm::TfrmSetMasterCodeForm(QWidget* owner, TQoKey* PNewMasterCode)
    : QDialog(owner), PNMC(PNewMasterCode) {
    setObjectName(QStringLiteral("frmSetMasterCodeForm"));
    setWindowTitle(QStringLiteral("Изменение мастер-кода прибора"));

    gbxGroupBox01 = MakeGroupBox(this, QStringLiteral("gbxGroupBox01"));
    btCancel = MakeButton(this, QStringLiteral("btCancel"), QStringLiteral("&Отмена"));
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("OK"));
    pnlPanel01 = MakeCaptionPanel(this, QStringLiteral("pnlPanel01"));
    lblCaption = MakeCaptionLabel(pnlPanel01, QStringLiteral("lblCaption"),
                                  QStringLiteral(" Введите новый мастер-код прибора"));
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Новый мастер-код:"));
    ebxMasterCode = MakeCodeEdit(this, QStringLiteral("ebxMasterCode"));
    ebxConfirmation = MakeCodeEdit(this, QStringLiteral("ebxConfirmation"));
    Label2 = MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("Подтверждение:"));

    LayOutCodeDialog(this, pnlPanel01, gbxGroupBox01, {{Label1, ebxMasterCode}, {Label2, ebxConfirmation}}, btOK,
                     btCancel);

    btOK->setDefault(true);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btOK, &QPushButton::clicked, this, &TfrmSetMasterCodeForm::btOKClick);
    // Both edits share the same handlers: a change in either one rechecks the pair, and Enter in
    // either one runs the OK path.
    for (TQorKeyPressEdit* edit : {ebxMasterCode, ebxConfirmation}) {
        connect(edit, &QLineEdit::textChanged, this, &TfrmSetMasterCodeForm::MasterKeyChange);
        edit->OnKeyPress = [this](const QString& text, QChar ch) {
            if (ch == kEnterChar) {
                btOKClick();
                return QChar();
            }
            return MasterCodeKeyPress(text, ch);
        };
    }
    FormCreate();
}

// Both typed codes are wiped before the widgets go away.
TfrmSetMasterCodeForm::~TfrmSetMasterCodeForm() {
    ebxMasterCode->clear();
    ebxConfirmation->clear();
}

void TfrmSetMasterCodeForm::FormCreate() {
    ebxMasterCode->clear();
    ebxConfirmation->clear();
    btOK->setEnabled(false);
    ebxMasterCode->setFocus();
}

void TfrmSetMasterCodeForm::MasterKeyChange() {
    const QString code = ebxMasterCode->text();
    // Compares the texts as typed, before any trimming.
    btOK->setEnabled(IsMasterCodeEntryComplete(code) && ebxConfirmation->text() == code);
}

void TfrmSetMasterCodeForm::btOKClick() {
    const QString code = ebxMasterCode->text().trimmed();
    const QString confirmation = ebxConfirmation->text().trimmed();
    ebxMasterCode->setText(code);
    ebxConfirmation->setText(confirmation);
    // A mismatch leaves the dialog open, with both fields showing their trimmed text.
    if (code != confirmation) {
        QorMessageBox(QStringLiteral("Ошибка! Новый мастер-код прибора и его подтверждение не совпадают."),
                      QStringLiteral("Внимание"), QMessageBox::Critical, QMessageBox::Ok);
        return;
    }
    // A code that fails CheckKeyCode or TextToKey, or a null PNMC, leaves the dialog open with no
    // message.
    if (CheckKeyCode(code) && PNMC != nullptr && TextToKey(code, *PNMC)) accept();
}
