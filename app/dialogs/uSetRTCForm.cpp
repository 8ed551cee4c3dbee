/*
 * Converts between the core's day-count date values and Qt dates and times, and edits one such
 * value with a date picker and a time picker. FormCreate shows the value behind PDT, btnNow
 * reloads both pickers from qor::platform::Now(), and OK writes the pickers back through the same
 * pointer and always accepts.
 */
#include "app/dialogs/uSetRTCForm.h"

#include "app/uDialogLayout.h"
#include "platform/Clock.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
// Day 0 of the core's count; 1 is 1899-12-31 and 25569 is 1970-01-01.
const QDate kDateBase(1899, 12, 30);
constexpr qint64 kMsecsPerDay = 86400000;
}  // namespace

QDateTime DateTimeToQDateTime(double value) {
    // NaN and infinities become 0, that is 1899-12-30 at 00:00.
    if (!std::isfinite(value)) value = 0;
    // Clamped so that addDays and the millisecond product below stay within range.
    value = std::clamp(value, -700000.0, 3000000.0);
    // floor keeps the fraction non-negative: 45000.75 gives day 45000 at 18:00, and -1.25 gives
    // day -2 at 18:00.
    const double days = std::floor(value);
    qint64 msecs = std::llround((value - days) * kMsecsPerDay);
    QDate date = kDateBase.addDays(static_cast<qint64>(days));
    // Rounding can reach a whole day, as 0.9999999999 rounds to 86400000 ms; that rolls over to
    // 00:00 of the next day.
    if (msecs >= kMsecsPerDay) {
        msecs -= kMsecsPerDay;
        date = date.addDays(1);
    }
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs)));
}

double QDateTimeToDateTime(const QDate& date, const QTime& time) {
    // The inverse for a date after the base: 1970-01-02 at 12:00 gives 25570 + 0.5 = 25570.5.
    return static_cast<double>(kDateBase.daysTo(date)) +
           static_cast<double>(time.msecsSinceStartOfDay()) / static_cast<double>(kMsecsPerDay);
}

TfrmSetRTCForm::TfrmSetRTCForm(QWidget* owner, double* PRTCValue) : QDialog(owner), PDT(PRTCValue) {
    setObjectName(QStringLiteral("frmSetRTCForm"));
    setWindowTitle(QStringLiteral("Настройка часов прибора"));

    dtpDate = new QDateEdit(this);
    dtpDate->setObjectName(QStringLiteral("dtpDate"));
    dtpDate->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    dtpDate->setCalendarPopup(true);
    dtpDate->setDateRange(kFirstDeviceDate, kLastDeviceDate);
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("OK"));
    btCancel = MakeButton(this, QStringLiteral("btCancel"), QStringLiteral("&Отмена"));
    Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("Дата:"));
    Label2 = MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("Время:"));
    dtpTime = new QTimeEdit(this);
    dtpTime->setObjectName(QStringLiteral("dtpTime"));
    dtpTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    btnNow = MakeButton(this, QStringLiteral("btnNow"), QStringLiteral("Текущие"));
    gbxGroupBox01 = MakeGroupBox(this, QStringLiteral("gbxGroupBox01"));
    Panel1 = MakeCaptionPanel(this, QStringLiteral("Panel1"));
    lblCaption = MakeCaptionLabel(Panel1, QStringLiteral("lblCaption"), QStringLiteral(" Дата / Время"));

    auto* grid = new QGridLayout(gbxGroupBox01);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(dtpDate, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(dtpTime, 1, 1);
    grid->addWidget(btnNow, 1, 2);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(btOK);
    buttons->addWidget(btCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Panel1);
    layout->addWidget(gbxGroupBox01);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    btOK->setDefault(true);
    connect(btOK, &QPushButton::clicked, this, &TfrmSetRTCForm::btOKClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnNow, &QPushButton::clicked, this, &TfrmSetRTCForm::btnNowClick);
    FormCreate();
}

void TfrmSetRTCForm::ShowValue(double value) {
    const QDateTime dt = DateTimeToQDateTime(value);
    dtpDate->setDate(dt.date());  // kept inside the device's range by the picker
    dtpTime->setTime(dt.time());
}

void TfrmSetRTCForm::FormCreate() {
    if (PDT != nullptr) ShowValue(*PDT);
}

// The platform value goes through the same conversion as a stored one.
void TfrmSetRTCForm::btnNowClick() { ShowValue(qor::platform::Now()); }

void TfrmSetRTCForm::btOKClick() {
    // Without a target nothing is written, but the dialog is still accepted.
    if (PDT != nullptr) *PDT = QDateTimeToDateTime(dtpDate->date(), dtpTime->time());
    accept();
}
