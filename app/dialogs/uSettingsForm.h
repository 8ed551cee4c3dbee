#pragma once
// The settings dialog: how the device is reached (serial port, or network
// address and port) and whether a key reader is used, and on which port.
#include "app/uInputRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

// The serial ports of this machine as "COM<N>" names, by number: every
// /sys/class/tty/ttyS<k> that has a device (COM k+1) and every QOR_COM<N>
// variable that is set, N from 1 to 255. Nothing when neither the tty folder
// can be read nor any variable is set.
std::optional<QStringList> ListComPorts(const QString& ttyClassFolder = QStringLiteral("/sys/class/tty"));

// IPv4 address (first octet in the high byte) as dotted text and back; a
// missing octet reads as 0.
QString IPAddressToText(std::uint32_t address);
std::uint32_t TextToIPAddress(const QString& text);

// A dotted IPv4 address entry.
class TQorIPAddressEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TQorIPAddressEdit(QWidget* parent = nullptr);
    std::uint32_t Address() const { return TextToIPAddress(text()); }
    void SetAddress(std::uint32_t address) { setText(IPAddressToText(address)); }
};

class TfrmSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSettingsForm(QWidget* owner);

    QGroupBox* gbxGroupBox01 = nullptr;
    QPushButton* btCancel = nullptr;
    QPushButton* btOK = nullptr;
    QFrame* pnlPanel01 = nullptr;
    QLabel* lblCaption = nullptr;
    QComboBox* cbxConnectionType = nullptr;
    QLabel* lblConnectionType = nullptr;
    QStackedWidget* pgcConnectionType = nullptr;
    QWidget* tsLocalConnection = nullptr;
    QWidget* tsEthernetConnection = nullptr;
    QComboBox* cbxPortList = nullptr;
    TQorKeyPressEdit* ebxNetPort = nullptr;
    TQorIPAddressEdit* ebxIPAddress = nullptr;
    QLabel* lblComPort = nullptr;
    QLabel* lblIPAddress = nullptr;
    QLabel* lblEthernetPort = nullptr;
    QFrame* pnlPanel02 = nullptr;
    QLabel* lblCaption2 = nullptr;
    QComboBox* cbxKeyPortList = nullptr;
    QLabel* StaticText1 = nullptr;
    QCheckBox* chkUseKeyManager = nullptr;

    int nNetPort = 0;  // the last accepted UDP port

    void cbxConnectionTypeChange();
    void ebxNetPortExit();
    void chkUseKeyManagerClick();
    void btOKClick();

    // Where the dialog takes its port list from; tests replace it.
    static std::function<std::optional<QStringList>()> PortListSource;
    // What OK hands the key reader (its port); empty until the reader is there.
    static std::function<void(std::uint8_t port)> OnKeyReaderPort;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
};
