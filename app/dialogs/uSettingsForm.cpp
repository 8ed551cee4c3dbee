/*
 * Lists serial ports from a tty class folder and from QOR_COM<n> environment variables, converts
 * IPv4 addresses between numbers and dotted text, and runs the connection settings dialog.
 * FormCreate fills the two port lists from PortListSource and the fields from the shared
 * QorSettings. The network port edit is checked whenever it loses the focus to another control,
 * and nNetPort keeps the last valid value. OK writes the chosen ports, channel type, address and
 * network port back into QorSettings, passes the key reader port to OnKeyReaderPort if it is set,
 * and accepts; with no port number chosen it does nothing.
 */
#include "app/dialogs/uSettingsForm.h"

#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"

#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <map>

namespace {

constexpr int kMaxComNumber = 255;
// Placeholder for an empty port list; it contains no "COM", so PortFromEntry finds no port in it.
const QString kNoPort = QStringLiteral("-----");

// "COM<N>" with N from 1 to 255, else nothing.
std::optional<std::uint8_t> ComNumber(const QString& digits) {
    // One to three ASCII digits only: "007" gives 7, while "0", "256", "1234" and "+5" give
    // nothing.
    if (digits.isEmpty() || digits.size() > 3) return std::nullopt;
    for (const QChar c : digits)
        if (c.unicode() < u'0' || c.unicode() > u'9') return std::nullopt;
    const int n = digits.toInt();
    if (n < 1 || n > kMaxComNumber) return std::nullopt;
    return static_cast<std::uint8_t>(n);
}

// The port number after "COM" in a list entry; nothing when there is no
// "COM" or what follows is not a port number.
std::optional<std::uint8_t> PortFromEntry(const QString& entry, bool* foundCom) {
    // foundCom tells whether the entry named a port at all, apart from whether its number is
    // valid: "COM3" gives 3, "COM" gives nothing with foundCom true, and "-----" gives nothing
    // with foundCom false.
    const int at = entry.indexOf(QLatin1String("COM"));
    *foundCom = at >= 0;
    if (at < 0) return std::nullopt;
    QString rest = entry;
    // Removes the first "COM" wherever it stands; the trimmed remainder must then be digits only.
    rest.remove(at, 3);
    return ComNumber(rest.trimmed());
}

}  // namespace

std::optional<QStringList> ListComPorts(const QString& ttyClassFolder) {
    // Keyed by number, so a port found twice appears once and COM10 sorts after COM9, not after
    // COM1.
    std::map<int, QString> ports;
    bool readable = false;
    const QDir dir(ttyClassFolder);
    if (dir.exists() && dir.isReadable()) {
        // Records that the folder could be scanned, so an empty result then means no ports rather
        // than an unreadable folder.
        readable = true;
        static const QRegularExpression ttyS(QStringLiteral("^ttyS([0-9]{1,3})$"));
        for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
            const QRegularExpressionMatch m = ttyS.match(name);
            if (!m.hasMatch()) continue;
            if (!QFileInfo::exists(dir.filePath(name + QStringLiteral("/device")))) continue;
            // Numbers are shifted by one: ttyS0 becomes COM1, and ttyS255 would be COM256, so it
            // is dropped.
            const int number = m.captured(1).toInt() + 1;
            if (number >= 1 && number <= kMaxComNumber) ports[number] = QStringLiteral("COM%1").arg(number);
        }
    }
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    static const QRegularExpression comVar(QStringLiteral("^QOR_COM([0-9]{1,3})$"));
    for (const QString& key : env.keys()) {
        const QRegularExpressionMatch m = comVar.match(key);
        // A variable such as QOR_COM12 with any non-empty value adds COM12; an empty value, or
        // QOR_COM0, adds nothing.
        if (!m.hasMatch() || env.value(key).isEmpty()) continue;
        if (const auto number = ComNumber(m.captured(1))) ports[*number] = QStringLiteral("COM%1").arg(*number);
    }
    // nullopt only when the folder could not be read and no variable named a port; a readable
    // folder with no ports gives an empty list.
    if (!readable && ports.empty()) return std::nullopt;
    QStringList list;
    for (const auto& [number, name] : ports) list.append(name);
    return list;
}

QString IPAddressToText(std::uint32_t a) {
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
}

std::uint32_t TextToIPAddress(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        int octet = 0;
        if (i < parts.size()) {
            bool ok = false;
            octet = parts[i].trimmed().toInt(&ok);
            if (!ok || octet < 0 || octet > 255) octet = 0;
        }
        address = (address << 8) | static_cast<std::uint32_t>(octet);
    }
    return address;
}

TQorIPAddressEdit::TQorIPAddressEdit(QWidget* parent) : QLineEdit(parent) {
    // Octets from 0 to 255 with no leading zero, so "01" does not match; the validator lets
    // through only text that is, or can still become, four such octets joined by dots.
    const QString octet = QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])");
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^%1\\.%1\\.%1\\.%1$").arg(octet)), this));
}

// ---------------------------------------------------------------- the dialog

std::function<std::optional<QStringList>()> TfrmSettingsForm::PortListSource = [] { return ListComPorts(); };
// Empty unless set; btOKClick calls it only when it holds a function.
std::function<void(std::uint8_t)> TfrmSettingsForm::OnKeyReaderPort;

TfrmSettingsForm::TfrmSettingsForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmSettingsForm"));
    setWindowTitle(QStringLiteral(" Настройки"));

    gbxGroupBox01 = MakeGroupBox(this, QStringLiteral("gbxGroupBox01"));
    btCancel = MakeButton(this, QStringLiteral("btCancel"), QStringLiteral("&Отмена"));
    btOK = MakeButton(this, QStringLiteral("btOK"), QStringLiteral("OK"));
    pnlPanel01 = new QFrame(gbxGroupBox01);
    pnlPanel01->setObjectName(QStringLiteral("pnlPanel01"));
    lblCaption = MakeLabel(pnlPanel01, QStringLiteral("lblCaption"),
                           QStringLiteral("  Параметры соединения с прибором"));
    cbxConnectionType = new QComboBox(pnlPanel01);
    cbxConnectionType->setObjectName(QStringLiteral("cbxConnectionType"));
    cbxConnectionType->addItems(
        {QStringLiteral("Локальное подключение"), QStringLiteral("Подключение по сети Ethernet")});
    lblConnectionType = MakeLabel(pnlPanel01, QStringLiteral("lblConnectionType"), QStringLiteral("Тип соединения: "));
    pgcConnectionType = new QStackedWidget(pnlPanel01);
    pgcConnectionType->setObjectName(QStringLiteral("pgcConnectionType"));
    tsLocalConnection = new QWidget(pgcConnectionType);
    tsLocalConnection->setObjectName(QStringLiteral("tsLocalConnection"));
    tsEthernetConnection = new QWidget(pgcConnectionType);
    tsEthernetConnection->setObjectName(QStringLiteral("tsEthernetConnection"));
    pgcConnectionType->addWidget(tsLocalConnection);
    pgcConnectionType->addWidget(tsEthernetConnection);
    cbxPortList = new QComboBox(tsLocalConnection);
    cbxPortList->setObjectName(QStringLiteral("cbxPortList"));
    ebxNetPort = new TQorKeyPressEdit(tsEthernetConnection);
    ebxNetPort->setObjectName(QStringLiteral("ebxNetPort"));
    // Five digits are enough for the largest port, 65535.
    ebxNetPort->setMaxLength(5);
    ebxIPAddress = new TQorIPAddressEdit(tsEthernetConnection);
    ebxIPAddress->setObjectName(QStringLiteral("ebxIPAddress"));
    lblComPort = MakeLabel(tsLocalConnection, QStringLiteral("lblComPort"), QStringLiteral("COM порт:"));
    lblIPAddress = MakeLabel(tsEthernetConnection, QStringLiteral("lblIPAddress"), QStringLiteral("IP адрес:"));
    lblEthernetPort = MakeLabel(tsEthernetConnection, QStringLiteral("lblEthernetPort"), QStringLiteral("Порт:"));
    pnlPanel02 = new QFrame(gbxGroupBox01);
    pnlPanel02->setObjectName(QStringLiteral("pnlPanel02"));
    lblCaption2 = MakeLabel(pnlPanel02, QStringLiteral("lblCaption2"), QStringLiteral(" Настройки ввода ключей "));
    cbxKeyPortList = new QComboBox(pnlPanel02);
    cbxKeyPortList->setObjectName(QStringLiteral("cbxKeyPortList"));
    StaticText1 = MakeLabel(pnlPanel02, QStringLiteral("StaticText1"), QStringLiteral("COM порт:"));
    chkUseKeyManager = new QCheckBox(QStringLiteral("Использовать внешний считыватель для ввода ключей"), pnlPanel02);
    chkUseKeyManager->setObjectName(QStringLiteral("chkUseKeyManager"));

    for (QLabel* caption : {lblCaption, lblCaption2}) {
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
    }

    // Layout.
    auto* local = new QFormLayout(tsLocalConnection);
    local->addRow(lblComPort, cbxPortList);
    auto* ethernet = new QFormLayout(tsEthernetConnection);
    ethernet->addRow(lblIPAddress, ebxIPAddress);
    ethernet->addRow(lblEthernetPort, ebxNetPort);
    auto* connection = new QVBoxLayout(pnlPanel01);
    connection->addWidget(lblCaption);
    auto* typeRow = new QFormLayout();
    typeRow->addRow(lblConnectionType, cbxConnectionType);
    connection->addLayout(typeRow);
    connection->addWidget(pgcConnectionType);
    auto* keys = new QVBoxLayout(pnlPanel02);
    keys->addWidget(lblCaption2);
    keys->addWidget(chkUseKeyManager);
    auto* keyRow = new QFormLayout();
    keyRow->addRow(StaticText1, cbxKeyPortList);
    keys->addLayout(keyRow);
    auto* group = new QVBoxLayout(gbxGroupBox01);
    group->addWidget(pnlPanel01);
    group->addWidget(pnlPanel02);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(btOK);
    buttons->addWidget(btCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbxGroupBox01);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    btOK->setDefault(true);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btOK, &QPushButton::clicked, this, &TfrmSettingsForm::btOKClick);
    connect(cbxConnectionType, &QComboBox::currentIndexChanged, this, &TfrmSettingsForm::cbxConnectionTypeChange);
    connect(chkUseKeyManager, &QCheckBox::clicked, this, &TfrmSettingsForm::chkUseKeyManagerClick);
    ebxNetPort->OnKeyPress = [](const QString& text, QChar ch) {
        if (ch == kEnterChar) return ch;  // Enter belongs to the dialog's buttons
        return NetPortKeyPress(text, ch);
    };
    // Focus-out on this edit reaches eventFilter, which runs ebxNetPortExit.
    ebxNetPort->installEventFilter(this);
    FormCreate();
}

void TfrmSettingsForm::FormCreate() {
    const TQorSettings& s = QorSettings;
    // 1.
    cbxPortList->clear();
    cbxKeyPortList->clear();
    // 2.
    if (const std::optional<QStringList> ports = PortListSource ? PortListSource() : std::nullopt) {
        cbxPortList->addItems(*ports);
        cbxKeyPortList->addItems(*ports);
        // 3.
        if (cbxPortList->count() == 0) {
            cbxPortList->addItem(kNoPort);
            btOK->setEnabled(false);
            cbxKeyPortList->addItem(kNoPort);
            cbxKeyPortList->setCurrentIndex(0);
            chkUseKeyManager->setChecked(false);
            chkUseKeyManager->setEnabled(false);
        }
    }
    // 4.
    const int port = cbxPortList->findText(QStringLiteral("COM%1").arg(s.ComPort));
    // Selects the saved port if it is listed, else the first entry, else none.
    cbxPortList->setCurrentIndex(port >= 0 ? port : (cbxPortList->count() > 0 ? 0 : -1));
    // 5.
    ebxIPAddress->SetAddress(s.NetAddress);
    nNetPort = s.NetPort;
    ebxNetPort->setText(QString::number(s.NetPort));
    // 6.
    cbxConnectionType->setCurrentIndex(s.ChannelType == 1 ? 0 : 1);
    // Called directly because setCurrentIndex emits currentIndexChanged only when the index
    // changes, and index 0 may already be current.
    cbxConnectionTypeChange();
    // 7.
    if (chkUseKeyManager->isEnabled()) {
        const int keyPort = cbxKeyPortList->findText(QStringLiteral("COM%1").arg(s.KeyReaderPort));
        if (keyPort >= 0) {
            cbxKeyPortList->setCurrentIndex(keyPort);
            chkUseKeyManager->setChecked(s.UseKeyReader);
        } else {
            cbxKeyPortList->setCurrentIndex(cbxKeyPortList->count() > 0 ? 0 : -1);
            chkUseKeyManager->setChecked(false);
        }
    }
    // 8.
    chkUseKeyManagerClick();
}

void TfrmSettingsForm::cbxConnectionTypeChange() {
    // Index 1 shows the Ethernet page; 0, or -1 for no selection, shows the local page.
    pgcConnectionType->setCurrentIndex(cbxConnectionType->currentIndex() == 1 ? 1 : 0);
}

void TfrmSettingsForm::ebxNetPortExit() {
    // Skipped while the edit is not shown, as on the local page, so no error appears there.
    if (!ebxNetPort->isVisible()) return;
    // An emptied field becomes "0", which then fails the range check below.
    if (ebxNetPort->text().isEmpty()) ebxNetPort->setText(QStringLiteral("0"));
    const QString text = ebxNetPort->text();
    // At most nine digits keeps toInt below 2^31, so the conversion cannot overflow.
    bool isNumber = !text.isEmpty() && text.size() <= 9;
    for (const QChar c : text)
        if (c.unicode() < u'0' || c.unicode() > u'9') isNumber = false;
    // On this error and the range error, the focus goes back to the edit and nNetPort keeps its
    // last valid value: "80a" fails here, "70000" fails below.
    if (!isNumber) {
        ebxNetPort->setFocus();
        ShowErrorMessage(QStringLiteral("Ошибка ввода данных. Обнаружены недопустимые символы."));
        return;
    }
    const int value = text.toInt();
    if (value < 1 || value > 65535) {
        ebxNetPort->setFocus();
        ShowErrorMessage(QStringLiteral("Ошибка ввода данных. Превышен диапазон допустимых значений (1..65535)"));
        return;
    }
    // Only here does a typed port become the value that OK saves.
    nNetPort = value;
}

// Also called at the end of FormCreate, because clicked fires only on user clicks and not on
// setChecked.
void TfrmSettingsForm::chkUseKeyManagerClick() { cbxKeyPortList->setEnabled(chkUseKeyManager->isChecked()); }

void TfrmSettingsForm::btOKClick() {
    TQorSettings& s = QorSettings;
    // 1., 2.
    bool foundCom = false;
    // An empty list, the placeholder or an entry with no valid number all give nothing here.
    const std::optional<std::uint8_t> comPort = PortFromEntry(cbxPortList->currentText(), &foundCom);
    if (!comPort) return;  // no port chosen: the dialog stays open
    // 3.
    s.ComPort = *comPort;
    // Matches FormCreate: index 1 stores 2, any other index stores 1.
    s.ChannelType = cbxConnectionType->currentIndex() == 1 ? 2 : 1;
    s.NetAddress = ebxIPAddress->Address();
    // nNetPort is saved, not the edit text, so an invalid entry that was never corrected leaves
    // the last valid port.
    s.NetPort = static_cast<std::uint16_t>(nNetPort);
    // 4.
    if (chkUseKeyManager->isEnabled()) {
        bool keyCom = false;
        const std::optional<std::uint8_t> keyPort = PortFromEntry(cbxKeyPortList->currentText(), &keyCom);
        // An entry without "COM" leaves both key reader settings unchanged; one with "COM" but no
        // valid number clears them.
        if (keyCom) {
            if (keyPort) {
                s.KeyReaderPort = *keyPort;
                s.UseKeyReader = chkUseKeyManager->isChecked();
            } else {
                s.KeyReaderPort = 0;
                s.UseKeyReader = false;
            }
        }
    } else {
        // A disabled key reader, as with the placeholder list, clears both settings.
        s.KeyReaderPort = 0;
        s.UseKeyReader = false;
    }
    // 5.
    if (OnKeyReaderPort) OnKeyReaderPort(s.KeyReaderPort);
    accept();
}

bool TfrmSettingsForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ebxNetPort && event->type() == QEvent::FocusOut) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Leaving the field for another control of the dialog; a message box
        // or another window taking over is not leaving it.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) ebxNetPortExit();
    }
    // The focus-out is passed on and never consumed.
    return QDialog::eventFilter(watched, event);
}
