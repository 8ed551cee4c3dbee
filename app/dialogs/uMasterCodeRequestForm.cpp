/*
 * Asks for the device's master code and, on OK or Enter, checks it and converts it into the TQoKey
 * the caller passed in; the dialog is accepted only when that conversion succeeds. OK stays
 * disabled until IsMasterCodeEntryComplete accepts the text.
 */
#include "app/dialogs/uMasterCodeRequestForm.h"

#include "app/uDialogLayout.h"
#include "app/editors/uQorProgramForm.h"

TfrmMasterCodeRequestForm::TfrmMasterCodeRequestForm(QWidget* owner, TQoKey* PMasterCode)
    : QDialog(owner), PMC(PMasterCode) {
    setObjectName(QStringLiteral("frmMasterCodeRequestForm"));
    setWindowTitle(QStringLiteral("Авторизация доступа к прибору"));

    ebxMasterCode = MakeCodeEdit(this, QStringLiteral("ebxMasterCode"));
    gbxGroupBox01 = MakeGroupBox(this, QStringLiteral("gbxGroupBox01"));
    btCancel = MakeButton(this, QStringLiteral("btCancel"), QStringLiteral("&Отмена"));
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("OK"));
    Panel1 = MakeCaptionPanel(this, QStringLiteral("Panel1"));
    lblCaption = MakeCaptionLabel(Panel1, QStringLiteral("lblCaption"), QStringLiteral(" Мастер код прибора"));
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Мастер код:"));

    LayOutCodeDialog(this, Panel1, gbxGroupBox01, {{Label1, ebxMasterCode}}, btOK, btCancel);

    btOK->setDefault(true);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btOK, &QPushButton::clicked, this, &TfrmMasterCodeRequestForm::btOKClick);
    connect(ebxMasterCode, &QLineEdit::textChanged, this, &TfrmMasterCodeRequestForm::ebxMasterCodeChange);
    // Enter runs the OK path instead of being typed, and a null character is returned for it;
    // every other key goes through MasterCodeKeyPress.
    ebxMasterCode->OnKeyPress = [this](const QString& text, QChar ch) {
        if (ch == kEnterChar) {
            btOKClick();
            return QChar();
        }
        return MasterCodeKeyPress(text, ch);
    };
    FormCreate();
}

// The typed code is wiped before the widgets go away.
TfrmMasterCodeRequestForm::~TfrmMasterCodeRequestForm() { ebxMasterCode->clear(); }

void TfrmMasterCodeRequestForm::FormCreate() {
    ebxMasterCode->clear();
    btOK->setEnabled(false);
    ebxMasterCode->setFocus();
}

void TfrmMasterCodeRequestForm::ebxMasterCodeChange() {
    btOK->setEnabled(IsMasterCodeEntryComplete(ebxMasterCode->text()));
}

void TfrmMasterCodeRequestForm::btOKClick() {
    const QString code = ebxMasterCode->text().trimmed();
    ebxMasterCode->setText(code);
    // The trimmed text is written back first; TextToKey runs only after CheckKeyCode passes and
    // PMC is non-null, and any failure leaves the dialog open with the focus back in the edit.
    if (CheckKeyCode(code) && PMC != nullptr && TextToKey(code, *PMC)) {
        accept();
        return;
    }
    ebxMasterCode->setFocus();
}
