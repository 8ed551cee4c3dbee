/*
 * Shows one device's type name, hexadecimal ID, base software version and revision in a captioned
 * group box. The constructor builds a label grid, fixes the dialog to its layout's size and then
 * calls FormCreate, which derives every shown value from DevID and DevRevision as stored at
 * construction.
 */
#include "app/dialogs/uDeviceInfoForm.h"

#include "app/uDialogLayout.h"
#include "core/QoCommon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

TfrmDeviceInfoForm::TfrmDeviceInfoForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision)
    : QDialog(owner), DevID(ID), DevRevision(Revision) {
    setObjectName(QStringLiteral("frmDeviceInfoForm"));
    setWindowTitle(QStringLiteral(" О приборе"));

    gbxGroupBox01 = MakeGroupBox(this, QStringLiteral("gbxGroupBox01"));
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("&ОK"));
    Panel1 = MakeCaptionPanel(this, QStringLiteral("Panel1"));
    lblCaption = MakeCaptionLabel(Panel1, QStringLiteral("lblCaption"), QStringLiteral(" Общие сведения о приборе"));
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Тип :"));
    lblDeviceType = MakeLabel(this, QStringLiteral("lblDeviceType"), QString());
    Label2 = MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("ID :"));
    lblDeviceID = MakeLabel(this, QStringLiteral("lblDeviceID"), QString());
    Label3 = MakeLabel(this, QStringLiteral("Label3"), QStringLiteral("Базовая версия ПО :"));
    lblBaseSoftwareVersion = MakeLabel(this, QStringLiteral("lblBaseSoftwareVersion"), QString());
    Label4 = MakeLabel(this, QStringLiteral("Label4"), QStringLiteral("Текущая версия ПО :"));
    lblSoftwareRevision = MakeLabel(this, QStringLiteral("lblSoftwareRevision"), QString());

    auto* grid = new QGridLayout(gbxGroupBox01);
    // Each pair becomes one grid row, with the caption right-aligned in column 0 and the value in
    // column 1.
    const QPair<QLabel*, QLabel*> rows[] = {{Label1, lblDeviceType},
                                            {Label2, lblDeviceID},
                                            {Label3, lblBaseSoftwareVersion},
                                            {Label4, lblSoftwareRevision}};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(rows[i].first, i, 0, Qt::AlignRight);
        grid->addWidget(rows[i].second, i, 1);
    }
    grid->setColumnMinimumWidth(1, 120);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(btOK);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Panel1);
    layout->addWidget(gbxGroupBox01);
    layout->addLayout(buttons);
    // The dialog takes its layout's size and cannot be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    btOK->setDefault(true);
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    FormCreate();
}

void TfrmDeviceInfoForm::FormCreate() {
    lblDeviceType->setText(QString::fromStdString(GetDeviceTypeName(DevID)));
    // Hexadecimal, padded to at least two digits and upper-cased: an ID of 0xA shows as "0A", and
    // 0x31234 as "31234".
    lblDeviceID->setText(QStringLiteral("%1").arg(DevID, 2, 16, QLatin1Char('0')).toUpper());
    // Bits 16 to 19 of the ID: for 0x31234 this is 3, shown as "3.0"; a zero shows "Неопределена"
    // instead.
    const unsigned base = (DevID >> 16) & 0x0F;
    lblBaseSoftwareVersion->setText(base == 0 ? QStringLiteral("Неопределена")
                                              : QString::number(base) + QStringLiteral(".0"));
    // The revision is printed in decimal with ".0" added, so 7 shows as "7.0".
    lblSoftwareRevision->setText(QString::number(DevRevision) + QStringLiteral(".0"));
}
