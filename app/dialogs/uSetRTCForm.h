#pragma once
// The clock dialog: the device's date and time, edited and handed back.
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>

// Date-time values as the core counts them: days since 1899-12-30, the
// fraction being the time of day.
QDateTime DateTimeToQDateTime(double value);
double QDateTimeToDateTime(const QDate& date, const QTime& time);

// The dates a device clock can hold (32-bit seconds from 1970-01-01), kept a
// day inside either end so that the daylight-saving hour never leaves the range.
inline const QDate kFirstDeviceDate(1970, 1, 2);
inline const QDate kLastDeviceDate(2106, 2, 6);

class TfrmSetRTCForm : public QDialog {
    Q_OBJECT
public:
    TfrmSetRTCForm(QWidget* owner, double* PRTCValue);

    QDateEdit* dtpDate = nullptr;
    QPushButton* btOK = nullptr;
    QPushButton* btCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QTimeEdit* dtpTime = nullptr;
    QPushButton* btnNow = nullptr;
    QGroupBox* gbxGroupBox01 = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* lblCaption = nullptr;

    double* PDT = nullptr;

    void btOKClick();
    void btnNowClick();

private:
    void FormCreate();
    void ShowValue(double value);
};
