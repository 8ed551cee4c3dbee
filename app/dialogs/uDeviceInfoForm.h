/*
 * Declares the device facts dialog: its labels are public, and the ID and revision copied in by
 * the constructor are read once to fill them.
 */
#pragma once
// General facts about the connected device: model, ID and software versions.
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <cstdint>

class TfrmDeviceInfoForm : public QDialog {
    Q_OBJECT
public:
    TfrmDeviceInfoForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision);

    QGroupBox* gbxGroupBox01 = nullptr;
    QPushButton* btOK = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* lblCaption = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblDeviceType = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lblDeviceID = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lblBaseSoftwareVersion = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* lblSoftwareRevision = nullptr;

    // Its bits 16 to 19 give the base software version shown.
    std::uint32_t DevID = 0;
    std::uint8_t DevRevision = 0;

private:
    void FormCreate();
};
