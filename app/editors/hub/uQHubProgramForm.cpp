// The hub program editor: the window, its page table, the common page with
// the monitoring link, the devices behind the hub, relays and keypads.
#include "app/editors/hub/uQHubProgramForm.h"

#include "app/editors/uEditorRegistry.h"
#include "app/uDialogLayout.h"
#include "app/uMessageSink.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kPimaType = THubCommonSettings::kPimaType;
// Column 1 of the device list holds the type, column 2 the ID and column 3 the reply time-out, the
// same columns DeviceRows builds.
constexpr int kIdColumn = 2;
constexpr int kTimeoutColumn = 3;

// Indices 0 to 3 are the relay activation types; StoreHubRelay clamps the combo index to this
// range, and RelayRows reads it through ShownAlarmType.
const QStringList kAlarmTypes = {QStringLiteral("Тревога"), QStringLiteral("Пожар"), QStringLiteral("Внимание"),
                                 QStringLiteral("Неисправность")};

// ID 0 shows as an empty cell; any other ID is upper-case hex padded to at least two digits, so
// 0x5 shows as "05" and 0x1A2B as "1A2B".
QString IdText(std::uint32_t id) {
    return id == 0 ? QString() : QString::number(id, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

QString TypeText(std::uint32_t id) { return QString::fromStdString(GetDeviceTypeName(id)); }

QString Ms(const QString& number) { return number + QStringLiteral(" мс"); }

// Backspace always passes; any other key is refused once the text has 8 characters, and hex digits
// pass in upper case, so 'a' becomes 'A'. A refused key gives a null QChar.
QChar HexKeyPress(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    if (text.size() >= 8) return QChar();
    return EditorIsHexDigit(ch) ? ch.toUpper() : QChar();
}

// Up to four digits may be typed; the 2 to 255 range is applied only when the field is left,
// through TimeoutExit.
QChar TimeoutKeyPress(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    return text.size() < 4 && EditorIsDigit(ch) ? ch : QChar();
}

// Two digits at most, matching the 0 to 99 range of the zone edit.
QChar ZoneKeyPress(const QString& text, QChar ch) {
    if (ch == kBackspaceChar) return ch;
    return text.size() < 2 && EditorIsDigit(ch) ? ch : QChar();
}

}  // namespace

// ---------------------------------------------------------------- creation and end

TQorProgramForm* CreateQHubProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream) {
    // Returns a new form; the stream and revision go to THubProgramData, which FData owns.
    return new TfrmQHubProgramForm(owner, ID, revision, stream);
}

TfrmQHubProgramForm::TfrmQHubProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream)
    : TQorPagedProgramForm(owner, ID, Revision), FData(std::make_unique<THubProgramData>(Revision, stream)) {
    setObjectName(QStringLiteral("frmQHubProgramForm"));
    // pcMainQHUB is taken from PageControl() after BuildFrame and before the page builders, which
    // parent their pages to it; FData is already made in the initializer list because the builders
    // ask it whether the hub has keypads.
    BuildFrame(QStringLiteral("pnlMainQHUB"), QStringLiteral("pcMainQHUB"));
    pcMainQHUB = PageControl();
    tsCommon = BuildCommonPage();
    tsDevices = BuildDevicesPage();
    tsRelays = BuildRelaysPage();
    tsKeyboards = BuildKeyboardsPage();
    // The page table needs the list views and page widgets the builders just created.
    BuildPageTable();
    AttachServiceMenus();
    // The clear-program item is renamed after AttachServiceMenus has set up the menus.
    mniClearProgramData->setText(QStringLiteral("Очистить программу Zentor"));
    // For ID 0x1A2B and revision 3 the title ends "(ID:1A2B, версия 3.0)" after the type name.
    StartEditor(QStringLiteral("Программа прибора ") + TypeText(DevID) + QStringLiteral(" (ID:") + IdText(DevID) +
                QStringLiteral(", версия ") + QString::number(DevRevision) + QStringLiteral(".0)"));
}

// ShutDown runs while FData and this form's widgets still exist.
TfrmQHubProgramForm::~TfrmQHubProgramForm() { ShutDown(); }

void TfrmQHubProgramForm::BuildPageTable() {
    using Row = TQorPageRow<THubPage>;
    // Each row ties a page to its list, current-row field, row builder, show, store and refresh
    // callbacks and its clear, copy and paste captions; the common page has no list, so those
    // entries are null.
    const Row rows[] = {
        {THubPage::Common, tsCommon, u"Общие", nullptr, nullptr, nullptr, [this] { ShowHubCommonSettings(); },
         [this] { StoreHubCommonSettings(); }, nullptr, u" общих настроек Zentor", u"Очистить общие настройки Zentor",
         nullptr, nullptr},
        {THubPage::Devices, tsDevices, u"Приборы", lvDeviceList, &CurrentDevice, [this] { return DeviceRows(); },
         [this] { ShowHubDevice(); }, [this] { StoreHubDevice(); }, [this] { RefreshDeviceRows(); },
         u" списка приборов, подключенных к Zentor", u"Очистить список приборов, подключенных к Zentor",
         u"Копировать настройки прибора", u"Установить настройки прибора"},
        {THubPage::Relays, tsRelays, u"Реле", lvRelayList, &CurrentRelay, [this] { return RelayRows(); },
         [this] { ShowHubRelay(); }, [this] { StoreHubRelay(); }, [this] { cbxActivationEventTypeChange(); },
         u" настроек реле Zentor", u"Очистить настройки реле Zentor", u"Копировать настройки реле Zentor",
         u"Установить настройки реле Zentor"},
        {THubPage::Keypads, tsKeyboards, u"Клавиатуры", lvKeyboardList, &CurrentKeyboard,
         [this] { return KeyboardRows(); }, [this] { ShowHubKeypad(); }, [this] { StoreHubKeypad(); },
         [this] { lvKeyboardList->Model()->SetText(CurrentKeyboard, 1, Ms(ebxKeyboardTimeout->text())); },
         u" настроек клавиатур Zentor", u"Очистить настройки клавиатур Zentor",
         u"Копировать настройки клавиатуры Zentor", u"Установить настройки клавиатуры Zentor"},
    };
    for (const Row& r : rows) {
        TQorEditorPage page = PageOfRow(r);
        // The keypad page is present only when the data reports keypads; the other three pages are
        // always present.
        page.Present = r.Page != THubPage::Keypads || FData->HasKeypads();
        const THubPage p = r.Page;
        // Clearing is left to FData, keyed by the page's enum value.
        page.Clear = [this, p] { FData->ClearPage(p); };
        if (r.CopyCaption != nullptr) {
            // The page enum doubles as the clipboard kind; a device item is kDeviceClipSize bytes,
            // a relay or keypad item one byte.
            page.ClipKind = static_cast<std::uint8_t>(p);
            page.ClipSize = p == THubPage::Devices ? THubProgramData::kDeviceClipSize : 1;
            page.CopyItem = [this, p](int index) { return FData->CopyItem(p, index); };
            if (p == THubPage::Devices) {
                // A device pasted over another keeps the table as the hub reads
                // it: its ID may not be in the table already.
                page.PasteItem = [this](int index, const std::vector<std::uint8_t>& data) {
                    if (data.size() != THubProgramData::kDeviceClipSize) return false;
                    // The first four bytes hold the ID, least significant first: bytes 01 02 03 04
                    // give 0x04030201.
                    const std::uint32_t id = static_cast<std::uint32_t>(data[0]) | (std::uint32_t{data[1]} << 8) |
                                             (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
                    const QString refusal = DeviceIDRefusalText(id);
                    if (!refusal.isEmpty()) {
                        ShowErrorMessage(refusal);
                        return false;
                    }
                    // PasteDevice gets a copy of index and reports the row the device ended in; a
                    // negative row leaves the selection where it was.
                    int row = index;
                    if (FData->PasteDevice(row, data) != THubIdRefusal::None) return false;
                    if (row >= 0) CurrentDevice = row;
                    TQorCommitHold hold(this);
                    // Every row is rebuilt, since pasting a device may shift other rows.
                    lvDeviceList->Model()->SetRows(DeviceRows());
                    lvDeviceList->SelectRow(CurrentDevice);
                    return true;
                };
            } else {
                page.PasteItem = [this, p](int index, const std::vector<std::uint8_t>& data) {
                    // Marks the relay as edited, so a later StoreHubRelay, which skips unedited
                    // relays, does not skip it.
                    if (p == THubPage::Relays) FRelayEdited = true;
                    return FData->PasteItem(p, index, data);
                };
            }
        }
        AddPage(std::move(page));
    }
}

void TfrmQHubProgramForm::InitLists() {
    // Entry t names link-channel type t, so the combo index equals the stored type number.
    static const char16_t* const kLinkTypes[] = {
        u"Отсутствует", u"\"МАЯК\" (\"STARS\")", u"\"CORTEX\"", u"\"PIMA\"", u"\"Contact ID\"", u"\"4+2\"", u"\"LARS\"",
        u"\"IP/GSM\""};
    TQorCommitHold hold(this);
    cbxRadioChannelType->clear();
    for (int t = 0; t < FData->LinkChannelTypeCount(); ++t)
        cbxRadioChannelType->addItem(QString::fromUtf16(kLinkTypes[t]));
    // The device time-out group applies only when the hub has keypads.
    gbxDeviceTimeout->setVisible(FData->HasKeypads());
}

void TfrmQHubProgramForm::ResetPageState() {
    // Clears both edit flags, so a freshly loaded image starts with no pending common or relay
    // edit.
    StationEdited = false;
    FRelayEdited = false;
}

// ---------------------------------------------------------------- the common page

QWidget* TfrmQHubProgramForm::BuildCommonPage() {
    auto* page = new QWidget(pcMainQHUB);
    page->setObjectName(QStringLiteral("tsCommon"));
    QGroupBox* link = MakeTitledGroup(page, QStringLiteral("pnlRadioChannelProp"), QStringLiteral(" Связь "));
    cbxRadioChannelType = MakeComboBox(link, QStringLiteral("cbxRadioChannelType"), {});
    // The hub keeps a number for PIMA, Contact ID and 4+2 only (none for CORTEX).
    BuildDeviceNumberRow(
        *this, link,
        {[this] { return SelectedLinkType(); }, kPimaType, kPimaType, THubCommonSettings::kMaxPimaDeviceNumber});
    // The interval counts units of 4.25 minutes, 0 to 255 as the edit allows; 4 means 17 minutes.
    lblTestSendInterval = MakeLabel(link, QStringLiteral("lblTestSendInterval"),
                                    QStringLiteral("Автотест ( x 4.25 мин)::"));
    ebxTestSendInterval = MakeNumberEdit(link, QStringLiteral("ebxTestSendInterval"), &udTestSendInterval, 0, 255);

    pcLinkChannels = new QStackedWidget(link);
    pcLinkChannels->setObjectName(QStringLiteral("pcLinkChannels"));
    // BuildLinkSheets creates the PIMA and Contact ID sheets; tsEmpty is added as the third sheet
    // and handed to ShowLinkTypeRows.
    BuildLinkSheets(*this, pcLinkChannels, false);
    tsEmpty = new QWidget(pcLinkChannels);
    tsEmpty->setObjectName(QStringLiteral("tsEmpty"));
    for (QWidget* sheet : {tsPimaProps, tsContactIDProps, tsEmpty}) pcLinkChannels->addWidget(sheet);

    auto* grid = new QGridLayout(link);
    AddGridRow(grid, 0, MakeLabel(link, QStringLiteral("lblRadioChannelType"), QStringLiteral("Тип канала связи :")),
               cbxRadioChannelType);
    AddGridRow(grid, 1, lblDeviceAccount, ebxDeviceAccount, udDeviceAccount);
    AddGridRow(grid, 2, lblTestSendInterval, ebxTestSendInterval, udTestSendInterval);
    // The link sheets span all three grid columns under the rows above.
    grid->addWidget(pcLinkChannels, 3, 0, 1, 3);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(link);
    layout->addStretch(1);

    Wire(cbxRadioChannelType, &QComboBox::currentIndexChanged, [this] { cbxRadioChannelTypeChange(); });
    return page;
}

int TfrmQHubProgramForm::SelectedLinkType() const {
    // Clamps the index into 0..count-1, so an empty selection (index -1) reads as type 0.
    return std::clamp(cbxRadioChannelType->currentIndex(), 0, FData->LinkChannelTypeCount() - 1);
}

void TfrmQHubProgramForm::ShowHubCommonSettings() {
    TQorCommitHold hold(this);
    const THubCommonSettings s = FData->CommonSettings();
    StationEdited = false;
    // RFDeviceAddress is set before the text, so DeviceNumberText formats the stored number for
    // the stored link type.
    RFDeviceAddress = s.DeviceNumber;
    cbxRadioChannelType->setCurrentIndex(s.LinkChannelType);
    if (FData->HasKeypads()) {
        ebxDeviceAccount->setText(DeviceNumberText(*this, s.LinkChannelType, RFDeviceAddress));
        ShowLinkSheets(*this, s);
        udTestSendInterval->SetPosition(s.SelfTestInterval);
    }
    // Without keypads only the link type is shown; this call then sets which rows and sheets are
    // visible for it.
    cbxRadioChannelTypeChange();
}

void TfrmQHubProgramForm::StoreHubCommonSettings() {
    // Starting from the stored settings keeps every field the form does not edit; without keypads
    // only the link type changes.
    THubCommonSettings s = FData->CommonSettings();
    s.LinkChannelType = static_cast<std::uint8_t>(SelectedLinkType());
    if (FData->HasKeypads()) {
        // The typed number is taken first, and RFDeviceAddress is read only after it and clamped
        // to 16 bits.
        TakeTypedDeviceNumber(*this);
        s.DeviceNumber = static_cast<std::uint16_t>(std::clamp(RFDeviceAddress, 0, 65535));
        s.SelfTestInterval = static_cast<std::uint8_t>(std::clamp(udTestSendInterval->Value(), 0, 255));
        TakeLinkSheets(*this, s);
    }
    FData->SetCommonSettings(s);
}

void TfrmQHubProgramForm::cbxRadioChannelTypeChange() {
    const int t = SelectedLinkType();
    // The radio-zone field is shown for every link type except 0, "Отсутствует".
    gbxMaxRFZone->setVisible(t > 0);
    PlaceDeviceTimeout();
    ShowLinkTypeRows(*this, *this, pcLinkChannels, tsEmpty, nullptr,
                     {lblTestSendInterval, ebxTestSendInterval, udTestSendInterval}, t, FData->HasKeypads());
}

// ---------------------------------------------------------------- time-outs

int TfrmQHubProgramForm::TimeoutOf(const QString& text) {
    const std::int64_t value = EditorDecimalValue(text);
    // Any value outside kMinTimeout..255 becomes kMinTimeout: "300" gives kMinTimeout, "40" gives
    // 40.
    return value >= THubProgramData::kMinTimeout && value <= 255 ? static_cast<int>(value)
                                                                 : THubProgramData::kMinTimeout;
}

// A time-out corrects itself silently: anything but 2 to 255 becomes 2.
bool TfrmQHubProgramForm::TimeoutExit(TQorKeyPressEdit* edit, TQorUpDown* upDown, TQorListView* list, int row,
                                      int column) {
    // While exit checks are suspended, the current IsAllowItemChanging is returned unchanged.
    if (ExitChecksSuspended()) return IsAllowItemChanging;
    const int value = TimeoutOf(edit->text());
    // The corrected value goes to the up-down, the edit and, when a row is selected, the list cell
    // with the ms suffix, so "999" turns into kMinTimeout in all three.
    upDown->SetPosition(value);
    edit->setText(QString::number(value));
    if (row >= 0) list->Model()->SetText(row, column, Ms(QString::number(value)));
    return Accept();
}

// ---------------------------------------------------------------- devices

QWidget* TfrmQHubProgramForm::BuildDevicesPage() {
    auto* page = new QWidget(pcMainQHUB);
    page->setObjectName(QStringLiteral("tsDevices"));
    QStringList columns = {QStringLiteral("Наименование"), QStringLiteral("Тип"), QStringLiteral("ID ")};
    // The time-out column exists only with keypads, which is why DeviceRows and the textChanged
    // handler also test HasKeypads.
    if (FData->HasKeypads()) columns << QStringLiteral("Таймаут ответа");
    lvDeviceList = MakeList(page, QStringLiteral("lvDeviceList"), columns, static_cast<int>(THubPage::Devices));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlDeviceList"),
                                         QStringLiteral(" Приборы, подключенные к Zentor "), lvDeviceList);
    pnlDeviceProps = MakeTitledGroup(page, QStringLiteral("pnlDeviceProps"), QStringLiteral(" Свойства прибора №"));
    QGroupBox* idGroup = MakeTitledGroup(pnlDeviceProps, QStringLiteral("gbxDeviceID"), QStringLiteral(" ID прибора "));
    ebxDeviceID = new TQorKeyPressEdit(idGroup);
    ebxDeviceID->setObjectName(QStringLiteral("ebxDeviceID"));
    // Eight hex digits hold a full 32-bit ID.
    ebxDeviceID->setMaxLength(8);
    ebxDeviceID->setValidator(new TQorCaseValidator(ebxDeviceID, true));
    ebxDeviceID->OnKeyPress = &HexKeyPress;
    AddExitCheck(ebxDeviceID, [this] { return ebxDeviceIDExit(); });
    (new QVBoxLayout(idGroup))->addWidget(ebxDeviceID);

    // The visibility of this group follows the link type in cbxRadioChannelTypeChange.
    gbxMaxRFZone = MakeTitledGroup(pnlDeviceProps, QStringLiteral("gbxMaxRFZone"), QString());
    ebxMaxRFZone = MakeNumberEdit(gbxMaxRFZone, QStringLiteral("ebxMaxRFZone"), &udMaxRFZone, 0, 99);
    ebxMaxRFZone->setMaxLength(2);
    ebxMaxRFZone->OnKeyPress = &ZoneKeyPress;
    AddExitCheck(ebxMaxRFZone, [this] {
        if (ExitChecksSuspended()) return IsAllowItemChanging;
        const std::int64_t value = EditorDecimalValue(ebxMaxRFZone->text());
        // A negative parse result sets the up-down to 0.
        udMaxRFZone->SetPosition(value < 0 ? 0 : static_cast<int>(value));
        return Accept();
    });
    AddGridRow(new QGridLayout(gbxMaxRFZone), 0,
               MakeLabel(gbxMaxRFZone, QStringLiteral("lblMaxRFZone"), QStringLiteral("Макс. № зоны (радиоканал) :")),
               ebxMaxRFZone, udMaxRFZone);

    // Shown only with keypads, as InitLists sets.
    gbxDeviceTimeout = MakeTitledGroup(pnlDeviceProps, QStringLiteral("gbxDeviceTimeout"), QString());
    ebxDeviceTimeout = MakeNumberEdit(gbxDeviceTimeout, QStringLiteral("ebxDeviceTimeout"), &udDeviceTimeout, 2, 255);
    ebxDeviceTimeout->OnKeyPress = &TimeoutKeyPress;
    AddExitCheck(ebxDeviceTimeout, [this] {
        return TimeoutExit(ebxDeviceTimeout, udDeviceTimeout, lvDeviceList, CurrentDevice, kTimeoutColumn);
    });
    AddGridRow(new QGridLayout(gbxDeviceTimeout), 0,
               MakeLabel(gbxDeviceTimeout, QStringLiteral("lblDeviceTimeout"), QStringLiteral("Таймаут ответа (мс):")),
               ebxDeviceTimeout, udDeviceTimeout);

    auto* props = new QVBoxLayout(pnlDeviceProps);
    props->addWidget(idGroup);
    props->addWidget(gbxMaxRFZone);
    props->addWidget(gbxDeviceTimeout);
    props->addStretch(1);

    // The ID and type cells follow each keystroke through ebxDeviceIDChange.
    Wire(ebxDeviceID, &QLineEdit::textChanged, [this] { ebxDeviceIDChange(); });
    Wire(ebxDeviceTimeout, &QLineEdit::textChanged, [this] {
        // The time-out cell exists only with keypads, so it is written only then.
        if (FData->HasKeypads())
            lvDeviceList->Model()->SetText(CurrentDevice, kTimeoutColumn, Ms(ebxDeviceTimeout->text()));
    });
    return ListAndProperties(page, listPanel, pnlDeviceProps);
}

// The time-out group sits 6 pixels below the radio-zone group when that is
// shown, else in its place: the layout spaces the visible groups.
void TfrmQHubProgramForm::PlaceDeviceTimeout() {
    if (auto* layout = qobject_cast<QVBoxLayout*>(pnlDeviceProps->layout())) layout->setSpacing(6);
}

// One row per device slot: slot 0 with ID 0x2A and time-out 10 gives "Прибор №1", its type name,
// "2A" and "10 мс".
std::vector<QStringList> TfrmQHubProgramForm::DeviceRows() const {
    std::vector<QStringList> rows;
    for (int d = 0; d < THubProgramData::kDeviceCount; ++d) {
        const THubDevice device = FData->Device(d);
        QStringList row = {QStringLiteral("Прибор №") + QString::number(d + 1), TypeText(device.ID), IdText(device.ID)};
        if (FData->HasKeypads()) row << Ms(QString::number(device.Timeout));
        rows.push_back(row);
    }
    return rows;
}

// Rewrites every column from 1 on and leaves the names in column 0 as they are.
void TfrmQHubProgramForm::RefreshDeviceRows() {
    const std::vector<QStringList> rows = DeviceRows();
    for (int d = 0; d < static_cast<int>(rows.size()); ++d)
        for (int c = 1; c < rows[static_cast<std::size_t>(d)].size(); ++c)
            lvDeviceList->Model()->SetText(d, c, rows[static_cast<std::size_t>(d)][c]);
}

void TfrmQHubProgramForm::ShowHubDevice() {
    // With no valid row selected nothing is shown.
    if (CurrentDevice < 0 || CurrentDevice >= THubProgramData::kDeviceCount) return;
    TQorCommitHold hold(this);
    const THubDevice device = FData->Device(CurrentDevice);
    pnlDeviceProps->setTitle(QStringLiteral(" Свойства прибора №") + QString::number(CurrentDevice + 1));
    ebxDeviceID->setText(IdText(device.ID));
    udMaxRFZone->SetPosition(device.MaxRFZone);
    if (FData->HasKeypads()) udDeviceTimeout->SetPosition(device.Timeout);
    // Every row is redrawn from the image, so cells changed while typing return to their stored
    // values.
    RefreshDeviceRows();
}

std::uint32_t TfrmQHubProgramForm::TypedDeviceID() const {
    // Blank, unparsable, zero or over-32-bit text gives ID 0, which IdText shows as an empty cell.
    const std::int64_t value = EditorHexValue(ebxDeviceID->text().trimmed());
    return value <= 0 || value > 0xFFFFFFFFLL ? 0u : static_cast<std::uint32_t>(value);
}

QString TfrmQHubProgramForm::DeviceIDRefusalText(std::uint32_t id) const {
    // The row is clamped so the check always names a valid slot, even when no row is selected.
    const int row = std::clamp(CurrentDevice, 0, THubProgramData::kDeviceCount - 1);
    switch (FData->CheckDeviceID(row, id)) {
        case THubIdRefusal::None: return QString();
        case THubIdRefusal::HubFamily:
            return QStringLiteral("Ошибка ввода данных. К Zentor нельзя подключить другой Zentor.");
        case THubIdRefusal::OtherFamily:
            return QStringLiteral("Ошибка ввода данных. Прибор с таким ID не может быть подключен к Zentor.");
        case THubIdRefusal::Duplicate: {
            // Finds the first other slot holding the same ID to name it in the message: a
            // duplicate of slot 3 gives "прибор №4".
            int other = 0;
            while (other < THubProgramData::kDeviceCount && (other == row || FData->Device(other).ID != id)) ++other;
            return QStringLiteral("Ошибка ввода данных. Прибор с таким ID уже подключен к Zentor (прибор №") +
                   QString::number(other + 1) + QStringLiteral(").");
        }
    }
    return QString();
}

// The hub ends its table at a foreign or repeated ID: such an ID is refused.
bool TfrmQHubProgramForm::ebxDeviceIDExit() {
    if (ExitChecksSuspended()) return IsAllowItemChanging;
    const QString refusal = DeviceIDRefusalText(TypedDeviceID());
    if (!refusal.isEmpty()) return Refuse(ebxDeviceID, refusal);
    return Accept();
}

void TfrmQHubProgramForm::StoreHubDevice() {
    if (CurrentDevice < 0 || CurrentDevice >= THubProgramData::kDeviceCount) return;
    THubDevice device;
    device.ID = TypedDeviceID();
    // An ID that did not parse is cleared from the edit, so the field matches the 0 that is
    // stored.
    if (device.ID == 0) {
        TQorCommitHold hold(this);
        ebxDeviceID->setText(QString());
    }
    // A refused ID never reaches the image (the list does not move while it is shown).
    if (!DeviceIDRefusalText(device.ID).isEmpty()) device.ID = FData->Device(CurrentDevice).ID;
    device.MaxRFZone = static_cast<std::uint8_t>(std::clamp(udMaxRFZone->Value(), 0, 255));
    // Without keypads the time-out is not shown and kMinTimeout is stored.
    device.Timeout = static_cast<std::uint8_t>(FData->HasKeypads() ? TimeoutOf(ebxDeviceTimeout->text())
                                                                   : THubProgramData::kMinTimeout);
    // SetDevice may move the device and reports the row it ended in; a refusal leaves the widgets
    // as they are, and a negative row means CurrentDevice.
    int row = CurrentDevice;
    if (FData->SetDevice(row, device) != THubIdRefusal::None) return;
    {
        TQorCommitHold hold(this);
        // The up-down then shows the zone limit as stored.
        udMaxRFZone->SetPosition(FData->Device(row >= 0 ? row : CurrentDevice).MaxRFZone);
    }
    // The table may have closed up: every row shows the image again.
    RefreshDeviceRows();
}

void TfrmQHubProgramForm::ebxDeviceIDChange() {
    const QString text = ebxDeviceID->text().trimmed();
    // Text that is not valid hex or is too large shows the type as "Неопределен".
    lvDeviceList->Model()->SetText(CurrentDevice, kIdColumn, text);
    const std::int64_t value = EditorHexValue(text);
    lvDeviceList->Model()->SetText(CurrentDevice, 1,
                                   value < 0 || value > 0xFFFFFFFFLL ? QStringLiteral("Неопределен")
                                                                     : TypeText(static_cast<std::uint32_t>(value)));
}

// ---------------------------------------------------------------- relays

QWidget* TfrmQHubProgramForm::BuildRelaysPage() {
    auto* page = new QWidget(pcMainQHUB);
    page->setObjectName(QStringLiteral("tsRelays"));
    lvRelayList = MakeList(page, QStringLiteral("lvRelayList"),
                           {QStringLiteral("Наименование"), QStringLiteral("Тип тревоги для активизации")},
                           static_cast<int>(THubPage::Relays));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlRelayList"), QStringLiteral(" Реле Zentor"),
                                         lvRelayList);
    pnlRelayProps = MakeTitledGroup(page, QStringLiteral("pnlRelayProps"), QStringLiteral(" Свойства реле №"));
    QGroupBox* group = MakeTitledGroup(pnlRelayProps, QStringLiteral("gbxActivationEventType"),
                                       QStringLiteral(" Тип тревоги для активизации "));
    cbxActivationEventType = MakeComboBox(group, QStringLiteral("cbxActivationEventType"), kAlarmTypes);
    (new QVBoxLayout(group))->addWidget(cbxActivationEventType);
    auto* props = new QVBoxLayout(pnlRelayProps);
    props->addWidget(group);
    props->addStretch(1);
    Wire(cbxActivationEventType, &QComboBox::currentIndexChanged, [this] {
        // Changes made while CommitsHeld() is true, such as ShowHubRelay setting the index, do not
        // mark the relay as edited.
        if (!CommitsHeld()) FRelayEdited = true;
        cbxActivationEventTypeChange();
    });
    return ListAndProperties(page, listPanel, pnlRelayProps);
}

std::vector<QStringList> TfrmQHubProgramForm::RelayRows() const {
    std::vector<QStringList> rows;
    for (int r = 0; r < THubProgramData::kRelayCount; ++r)
        rows.push_back({QStringLiteral("Реле №") + QString::number(r + 1),
                        kAlarmTypes[THubProgramData::ShownAlarmType(FData->RelayAlarmType(r))]});
    return rows;
}

// A stored type the list cannot show reads as "Тревога" and stays as stored
// until the installer picks a type.
void TfrmQHubProgramForm::ShowHubRelay() {
    if (CurrentRelay < 0 || CurrentRelay >= THubProgramData::kRelayCount) return;
    TQorCommitHold hold(this);
    pnlRelayProps->setTitle(QStringLiteral(" Свойства реле №") + QString::number(CurrentRelay + 1));
    cbxActivationEventType->setCurrentIndex(THubProgramData::ShownAlarmType(FData->RelayAlarmType(CurrentRelay)));
    // The flag is cleared after the index is set, so loading a relay never counts as an edit.
    FRelayEdited = false;
}

void TfrmQHubProgramForm::StoreHubRelay() {
    // An unedited relay is not written back; an edited one stores the index clamped to the four
    // listed types, 0 to 3.
    if (CurrentRelay < 0 || CurrentRelay >= THubProgramData::kRelayCount || !FRelayEdited) return;
    FData->SetRelayAlarmType(CurrentRelay,
                             static_cast<std::uint8_t>(std::clamp(cbxActivationEventType->currentIndex(), 0, 3)));
}

void TfrmQHubProgramForm::cbxActivationEventTypeChange() {
    // Only the type cell in column 1 of the current row changes.
    lvRelayList->Model()->SetText(CurrentRelay, 1, cbxActivationEventType->currentText());
}

// ---------------------------------------------------------------- keypads

QWidget* TfrmQHubProgramForm::BuildKeyboardsPage() {
    auto* page = new QWidget(pcMainQHUB);
    page->setObjectName(QStringLiteral("tsKeyboards"));
    lvKeyboardList = MakeList(page, QStringLiteral("lvKeyboardList"),
                              {QStringLiteral("Наименование"), QStringLiteral("Таймаут ответа")},
                              static_cast<int>(THubPage::Keypads));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlKeyboardList"), QStringLiteral(" Клавиатуры Zentor"),
                                         lvKeyboardList);
    pnlKeyboardProps = MakeTitledGroup(page, QStringLiteral("pnlKeyboardProps"),
                                       QStringLiteral(" Свойства клавиатуры №"));
    ebxKeyboardTimeout = MakeNumberEdit(pnlKeyboardProps, QStringLiteral("ebxKeyboardTimeout"), &udKeyboardTimeout, 2,
                                        255);
    ebxKeyboardTimeout->OnKeyPress = &TimeoutKeyPress;
    AddExitCheck(ebxKeyboardTimeout, [this] {
        return TimeoutExit(ebxKeyboardTimeout, udKeyboardTimeout, lvKeyboardList, CurrentKeyboard, 1);
    });
    auto* props = new QGridLayout(pnlKeyboardProps);
    AddGridRow(
        props, 0,
        MakeLabel(pnlKeyboardProps, QStringLiteral("lblKeyboardTimeout"), QStringLiteral("Таймаут ответа (мс):")),
        ebxKeyboardTimeout, udKeyboardTimeout);
    // Row 1 takes the spare height, so the time-out row stays at the top.
    props->setRowStretch(1, 1);
    Wire(ebxKeyboardTimeout, &QLineEdit::textChanged,
         [this] { lvKeyboardList->Model()->SetText(CurrentKeyboard, 1, Ms(ebxKeyboardTimeout->text())); });
    return ListAndProperties(page, listPanel, pnlKeyboardProps);
}

std::vector<QStringList> TfrmQHubProgramForm::KeyboardRows() const {
    std::vector<QStringList> rows;
    // Without keypads the list stays empty.
    if (!FData->HasKeypads()) return rows;
    for (int k = 0; k < THubProgramData::kKeypadCount; ++k)
        rows.push_back(
            {QStringLiteral("Клавиатура №") + QString::number(k + 1), Ms(QString::number(FData->KeypadTimeout(k)))});
    return rows;
}

void TfrmQHubProgramForm::ShowHubKeypad() {
    // Nothing is shown without keypads or a valid selected row.
    if (!FData->HasKeypads() || CurrentKeyboard < 0 || CurrentKeyboard >= THubProgramData::kKeypadCount) return;
    TQorCommitHold hold(this);
    pnlKeyboardProps->setTitle(QStringLiteral(" Свойства клавиатуры №") + QString::number(CurrentKeyboard + 1));
    udKeyboardTimeout->SetPosition(FData->KeypadTimeout(CurrentKeyboard));
}

void TfrmQHubProgramForm::StoreHubKeypad() {
    if (!FData->HasKeypads() || CurrentKeyboard < 0 || CurrentKeyboard >= THubProgramData::kKeypadCount) return;
    // TimeoutOf corrects the text, so out-of-range input stores kMinTimeout.
    FData->SetKeypadTimeout(CurrentKeyboard, static_cast<std::uint8_t>(TimeoutOf(ebxKeyboardTimeout->text())));
}
