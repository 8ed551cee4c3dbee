/*
 * Declares the new master-code dialog; once it is accepted, the code has been written into the
 * TQoKey passed to the constructor.
 */
#pragma once
// Entry of a new master code, typed twice.
#include "app/uInputRules.h"
#include "core/QoCommon.h"

#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

class TfrmSetMasterCodeForm : public QDialog {
    Q_OBJECT
public:
    TfrmSetMasterCodeForm(QWidget* owner, TQoKey* PNewMasterCode);
    ~TfrmSetMasterCodeForm() override;

    QGroupBox* gbxGroupBox01 = nullptr;
    QPushButton* btCancel = nullptr;
    QPushButton* btOK = nullptr;
    QFrame* pnlPanel01 = nullptr;
    QLabel* lblCaption = nullptr;
    QLabel* Label1 = nullptr;
    TQorKeyPressEdit* ebxMasterCode = nullptr;
    TQorKeyPressEdit* ebxConfirmation = nullptr;
    QLabel* Label2 = nullptr;

    // Target of the new code; when it is null, OK never accepts.
    TQoKey* PNMC = nullptr;

    void MasterKeyChange();
    void btOKClick();

private:
    void FormCreate();
};
