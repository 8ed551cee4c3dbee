/*
 * Builds the yes/no question asked before a program is written into the device, with a check box
 * whose state is handed back through the pointer given to the constructor. The constructor lays
 * out the icon and text, the check box and a button row, then FormCreate sets the icon and clears
 * the check box. Yes writes the check box state through that pointer when it is not null and ends
 * the dialog with mrYes; No ends it with mrNo and leaves the pointed-to value untouched.
 */
#include "app/dialogs/uWriteProgramQueryForm.h"

#include "app/uDialogLayout.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

TfrmWriteProgramQueryForm::TfrmWriteProgramQueryForm(QWidget* owner, bool* ResetZoneState)
    : QDialog(owner), bResetZoneState(ResetZoneState) {
    setObjectName(QStringLiteral("frmWriteProgramQueryForm"));
    setWindowTitle(QStringLiteral("Подтверждение"));

    chkResetZoneState = new QCheckBox(QStringLiteral("Сохранить охрану"), this);
    chkResetZoneState->setObjectName(QStringLiteral("chkResetZoneState"));
    pnlPanel01 = new QFrame(this);
    pnlPanel01->setObjectName(QStringLiteral("pnlPanel01"));
    btYes = MakeButton(pnlPanel01, QStringLiteral("btYes"), QStringLiteral("&Да"));
    btNo = MakeButton(pnlPanel01, QStringLiteral("btNo"), QStringLiteral("Нет"));
    imgDlgImage = MakeLabel(this, QStringLiteral("imgDlgImage"), QString());
    lblText = MakeLabel(this, QStringLiteral("lblText"), QStringLiteral("Записать программу в память прибора?"));

    auto* question = new QHBoxLayout();
    question->addWidget(imgDlgImage, 0, Qt::AlignTop);
    question->addWidget(lblText, 1);
    auto* buttons = new QHBoxLayout(pnlPanel01);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    buttons->addWidget(btYes);
    buttons->addWidget(btNo);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(question);
    layout->addWidget(chkResetZoneState);
    layout->addWidget(pnlPanel01);
    // A fixed size constraint sizes the dialog to its contents and keeps the user from resizing
    // it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    btYes->setDefault(true);
    connect(btYes, &QPushButton::clicked, this, &TfrmWriteProgramQueryForm::btYesClick);
    connect(btNo, &QPushButton::clicked, this, [this] { done(mrNo); });
    FormCreate();
}

void TfrmWriteProgramQueryForm::FormCreate() {
    const QIcon icon = style()->standardIcon(QStyle::SP_MessageBoxQuestion);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    const QPixmap picture = icon.pixmap(size, size);
    imgDlgImage->setPixmap(picture);
    // If the style gives no pixmap, the label still keeps the metric size, so the text beside it
    // does not shift.
    imgDlgImage->setFixedSize(picture.size().isEmpty() ? QSize(size, size) : picture.size());
    chkResetZoneState->setChecked(false);
}

void TfrmWriteProgramQueryForm::btYesClick() {
    if (bResetZoneState != nullptr) *bResetZoneState = chkResetZoneState->isChecked();
    done(mrYes);
}
