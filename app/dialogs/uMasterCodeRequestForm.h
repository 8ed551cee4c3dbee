/*
 * Declares the master-code request dialog, which writes an accepted code into a TQoKey given to
 * its constructor.
 */
#pragma once
// The master-code request: asks for the code that opens the device's
// programming mode.
#include "app/uInputRules.h"
#include "core/QoCommon.h"

#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

class TfrmMasterCodeRequestForm : public QDialog {
    Q_OBJECT
public:
    TfrmMasterCodeRequestForm(QWidget* owner, TQoKey* PMasterCode);
    ~TfrmMasterCodeRequestForm() override;

    TQorKeyPressEdit* ebxMasterCode = nullptr;
    QGroupBox* gbxGroupBox01 = nullptr;
    QPushButton* btCancel = nullptr;
    QPushButton* btOK = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* lblCaption = nullptr;
    QLabel* Label1 = nullptr;

    // Target of the entered code, passed in by the caller; when it is null, OK never accepts.
    TQoKey* PMC = nullptr;

    void ebxMasterCodeChange();
    void btOKClick();

private:
    void FormCreate();
};
