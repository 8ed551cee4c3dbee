#pragma once
// The question before a program is written into the device.
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

class TfrmWriteProgramQueryForm : public QDialog {
    Q_OBJECT
public:
    // exec() returns one of these.
    enum TResult { mrNone = 0, mrYes = 6, mrNo = 7 };

    TfrmWriteProgramQueryForm(QWidget* owner, bool* ResetZoneState);

    QCheckBox* chkResetZoneState = nullptr;
    QFrame* pnlPanel01 = nullptr;
    QPushButton* btYes = nullptr;
    QPushButton* btNo = nullptr;
    QLabel* imgDlgImage = nullptr;
    QLabel* lblText = nullptr;

    bool* bResetZoneState = nullptr;

    void btYesClick();

private:
    void FormCreate();
};
