// The Vistor program editor: the window, its page table, the common page with
// its two link channels, and the image operations.
#include "app/editors/vistor/uVistorProgramForm.h"

#include "app/editors/uEditorRegistry.h"
#include "app/uCmdModule.h"
#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Short name for the link type constant passed to BuildLinkGroup.
constexpr int kPimaType = TVistorCommonSettings::kPimaType;

// The page's enum value is used directly as the page index FillListPage takes.
int PageIndex(TVistorPage page) { return static_cast<int>(page); }

void SetAllVisible(std::initializer_list<QWidget*> widgets, bool visible) {
    for (QWidget* w : widgets) w->setVisible(visible);
}

}  // namespace

// Wraps the data model's text form of a flag mask as a QString for the widgets.
QString TfrmVistorProgramForm::MaskToText(std::uint64_t flags, int count) {
    return QString::fromStdString(TVistorProgramData::MaskToText(flags, count));
}

// ---------------------------------------------------------------- creation and end

TQorProgramForm* CreateVistorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream) {
    // The editor is parented to owner, so Qt deletes it along with owner when owner is not null.
    return new TfrmVistorProgramForm(owner, ID, revision, stream);
}

TfrmVistorProgramForm::TfrmVistorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream)
    : TQorPagedProgramForm(owner, ID, Revision), FData(std::make_unique<TVistorProgramData>(Revision, stream)) {
    setObjectName(QStringLiteral("frmVistorProgramForm"));
    // Read from the image before the window is built. TotalLoopCount later tells ResetPageState
    // and StoreCommonPage whether the loop lists need rebuilding.
    DeviceMaxUserKeyCount = static_cast<std::uint8_t>(FData->DeviceMaxUserKeyCount());
    TotalLoopCount = FData->LoopCount();
    BuildWindow();
    // DevID appears in capital hexadecimal padded to two digits and the revision gets ".0": e.g.
    // ID 0x0A, revision 6 give "(ID:0A, версия 6.0)".
    StartEditor(QStringLiteral("Программа прибора ") + QString::fromStdString(GetDeviceTypeName(DevID)) +
                QStringLiteral(" (ID:") + QString::number(DevID, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                QStringLiteral(", версия ") + QString::number(DevRevision) + QStringLiteral(".0)"));
}

// ShutDown runs while FData and the widgets still exist, before the members are destroyed.
TfrmVistorProgramForm::~TfrmVistorProgramForm() { ShutDown(); }

void TfrmVistorProgramForm::BuildWindow() {
    // The page control must exist before pages are built on it. BuildPageTable reads the tab and
    // list widgets the earlier steps create, so it comes after them.
    BuildFrame(QStringLiteral("pnlMainVistor"), QStringLiteral("pcMainVistor"));
    pcMainVistor = PageControl();
    BuildPanelPages(*this);
    tsExtModules = BuildExtModulesPage();
    BuildPageTable();
    AttachServiceMenus();
}

// ---------------------------------------------------------------- the page table

void TfrmVistorProgramForm::BuildPageTable() {
    using Row = TQorPageRow<TVistorPage>;
    // One row per page, added in this order. Null entries mark what a page lacks: e.g. the common
    // page has no list, no current index and no copy or paste captions.
    const Row rows[] = {
        {TVistorPage::Common, tsCommon, u"Общие", nullptr, nullptr, nullptr, [this] { ShowCommonPage(); },
         [this] { StoreCommonPage(); }, nullptr, u" общих настроек прибора", u"Очистить общие настройки прибора",
         nullptr, nullptr},
        {TVistorPage::Loops, tsLoops, u"Шлейфы", lvLoopList, &CurrentLoop, [this] { return LoopRows(); },
         [this] { ShowLoop(); }, [this] { StoreLoop(); },
         [this] {
             cbxLoopTypeChange();
             cbxLoopReactionChange();
         },
         u" настроек шлейфов прибора", u"Очистить настройки шлейфов прибора", u"Копировать настройки шлейфа",
         u"Установить настройки шлейфа"},
        {TVistorPage::Zones, tsZones, u"Зоны", lvZoneList, &CurrentZone, [this] { return ZoneRows(); },
         [this] { ShowZone(); }, [this] { StoreZone(); },
         [this] {
             clbxLoopsOfZoneClickCheck();
             UpdateLoopZonesColumn();
         },
         u" настроек зон прибора", u"Очистить настройки зон прибора", u"Копировать настройки зоны охраны",
         u"Установить настройки зоны охраны"},
        {TVistorPage::AccessSystems, tsAccessSystem, u"Контроль доступа", lvAccessList, &CurrentACS,
         [this] { return AccessRows(); }, [this] { ShowAccessSubsystem(); }, [this] { StoreAccessSubsystem(); },
         [this] {
             chkExitButtonClick();
             cbxKeyLoopACSChange();
         },
         u" настроек подсистем доступа прибора", u"Очистить настройки подсистем доступа прибора",
         u"Копировать настройки подсистемы доступа", u"Установить настройки подсистемы доступа"},
        {TVistorPage::Activators, tsActivators, u"Активаторы", lvActivatorsList, &CurrentActivator,
         [this] { return ActivatorRows(); }, [this] { ShowActivator(); }, [this] { StoreActivator(); },
         [this] {
             ShowAlarmLevelText(*this);
             ShowActivatorDurationText(*this);
             clbxActivatorLoopsClickCheck();
             clbxActivatorASCClickCheck();
         },
         u" настроек активаторов прибора", u"Очистить настройки активаторов прибора",
         u"Копировать настройки активатора", u"Установить настройки активатора"},
        {TVistorPage::Outputs, tsRelays, u"Исполнительные устройства", lvRelayList, &CurrentRelay,
         [this] { return RelayRows(); }, [this] { ShowRelay(); }, [this] { StoreRelay(); },
         [this] { clbxRelayActivatorListClickCheck(); }, u" настроек реле прибора",
         u"Очистить настройки исполнительных устройств прибора", u"Копировать настройки исполнительного устройства",
         u"Установить настройки исполнительного устройства"},
        {TVistorPage::UserKeys, tsUserKeys, u"Ключи ''Хозяин\"", lvUserKeysList, &CurrentUserKey,
         [this] { return UserKeyRows(); }, [this] { ShowUserKey(); }, [this] { StoreUserKey(); },
         [this] {
             ebxUserKeyIDChange();
             ChangeMasterKeyZones();
             ChangeMasterKeyACS();
         },
         u" настроек ключей \"Хозяин\" прибора", u"Очистить настройки ключей \"Хозяин\"",
         u"Копировать настройки ключа \"Хозяин\"", u"Установить параметры ключа \"Хозяин\""},
        {TVistorPage::PoliceKeys, tsGZKeys, u"Ключи ''ГЗ\"", lvPoliceKeysList, &CurrentPoliceKey,
         [this] { return ServiceKeyRowsOf(true, *FData); }, [this] { ShowServiceKeyOf(*this, true, *FData); },
         [this] { StoreServiceKeyOf(*this, true, *FData); }, nullptr, u" настроек ключей \"ГЗ\" прибора",
         u"Очистить настройки ключей \"ГЗ\"", nullptr, nullptr},
        {TVistorPage::ElectricianKeys, tsElectricKeys, u"Ключи ''Монтер\"", lvElectricKeysList, &CurrentElectricKey,
         [this] { return ServiceKeyRowsOf(false, *FData); }, [this] { ShowServiceKeyOf(*this, false, *FData); },
         [this] { StoreServiceKeyOf(*this, false, *FData); }, nullptr, u" настроек ключей \"Монтер\" прибора",
         u"Очистить настройки ключей \"Монтер\"", nullptr, nullptr},
        {TVistorPage::ExtModules, tsExtModules, u"Модули расширения", lvExtModulesList, &CurrentExtModule,
         [this] { return ExtModuleRows(); }, [this] { ShowExtModule(); }, [this] { StoreExtModule(); },
         [this] { ebxExtModuleTimeoutChange(); }, u" настроек модулей расширения прибора",
         u"Очистить настройки модулей расширения", nullptr, nullptr},
    };
    // Each row becomes a page, and the loop adds the parts the row does not carry.
    for (const Row& r : rows) {
        TQorEditorPage page = PageOfRow(r);
        // The extension modules page is present only when the image has extension modules; every
        // other page always is.
        page.Present = r.Page != TVistorPage::ExtModules || FData->HasExtModules();
        const TVistorPage p = r.Page;
        // p is captured by value, so each page clears only its own part of the image.
        page.Clear = [this, p] { FData->ClearPage(p); };
        page.ServiceKeys = p == TVistorPage::PoliceKeys || p == TVistorPage::ElectricianKeys;
        // Only rows with a copy caption get clipboard operations: the six list pages from Loops to
        // UserKeys. Each is paired with its item kind and that kind's fixed byte size.
        if (r.CopyCaption != nullptr) {
            // The item kind is the page's enum value cast across, so both enums must keep the same
            // numbering for copy and paste to reach the right item.
            const auto kind = static_cast<TVistorItemKind>(static_cast<int>(p));
            page.ClipKind = static_cast<std::uint8_t>(kind);
            page.ClipSize = TVistorProgramData::ItemSize(kind);
            page.CopyItem = [this, kind](int index) { return FData->CopyItem(kind, index); };
            page.PasteItem = [this, kind](int index, const std::vector<std::uint8_t>& data) {
                return FData->PasteItem(kind, index, data);
            };
        }
        AddPage(std::move(page));
    }
    SetKeyLists({lvUserKeysList, lvPoliceKeysList, lvElectricKeysList}, 1);
}

// ---------------------------------------------------------------- lists

// What depends only on the revision, built once.
void TfrmVistorProgramForm::InitLists() {
    // Revision-4 settings widgets are hidden on images that lack those settings.
    const bool r4 = FData->HasRevision4Settings();
    SetAllVisible(
        {lblEventLevel, cbxEventLevel, chkDuressIndication, chkIgnoreLinkChannelInGuardMode, chkHostLinkCheck}, r4);
    static const char16_t* const kLinkTypes[] = {
        u"Отсутствует", u"\"МАЯК\" (\"STARS\")", u"\"CORTEX\"", u"\"PIMA\"", u"\"Contact ID\"", u"\"4+2\"", u"\"LARS\"",
        u"\"IP/GSM\""};
    cbxRadioChannelType->clear();
    // Only the first LinkChannelTypeCount names are offered, so a combo index equals the stored
    // link type. The count must not exceed the eight names listed.
    for (int t = 0; t < FData->LinkChannelTypeCount(); ++t)
        cbxRadioChannelType->addItem(QString::fromUtf16(kLinkTypes[t]));
    RebuildLoopLists();
}

void TfrmVistorProgramForm::RebuildLoopLists() {
    // While the hold lives, CommitsHeld reports true, so handlers that check it write nothing back
    // while the lists are refilled.
    TQorCommitHold hold(this);
    for (TQorCheckListBox* box : {clbxLoopsOfZone, clbxActivatorLoops}) {
        box->clear();
        // Items are numbered from 1: e.g. 16 loops give "Шлейф №1" to "Шлейф №16".
        for (int i = 1; i <= TotalLoopCount; ++i) box->AddItem(QStringLiteral("Шлейф №") + QString::number(i));
    }
    cbxKeyLoopACS->clear();
    // Entry 0 means no loop, so combo index i names loop i.
    cbxKeyLoopACS->addItem(QStringLiteral("Отсутствует"));
    for (int i = 1; i <= TotalLoopCount; ++i) cbxKeyLoopACS->addItem(QStringLiteral("Шлейф №") + QString::number(i));
}

// A load or clear starts from the first link channel, with the loop count of
// the new image.
void TfrmVistorProgramForm::ResetPageState() {
    StationEdited = false;
    CurrentLinkChannel = 0;
    cbxLinkChannel->setCurrentIndex(0);
    // The channel selector is usable only when the image has more than one link channel.
    cbxLinkChannel->setEnabled(FData->LinkChannelCount() > 1);
    // The loop lists are rebuilt only when the new image has a different loop count.
    if (FData->LoopCount() != TotalLoopCount) {
        TotalLoopCount = FData->LoopCount();
        RebuildLoopLists();
    }
}

// The lists that depend on the number of loops, shown anew on their first
// item; only byte 0 of the image has changed.
void TfrmVistorProgramForm::ApplyLoopCount() {
    TQorCommitHold hold(this);
    RebuildLoopLists();
    // Only these four pages show loop lists, so only they are refilled.
    for (const TVistorPage page :
         {TVistorPage::Loops, TVistorPage::Zones, TVistorPage::AccessSystems, TVistorPage::Activators})
        FillListPage(PageIndex(page));
}

// ---------------------------------------------------------------- the common page

QWidget* TfrmVistorProgramForm::BuildCommonPage() {
    auto* page = new QWidget(pcMainVistor);
    page->setObjectName(QStringLiteral("tsCommon"));

    QGroupBox* device = BuildDeviceSettingsGroup(*this, page,
                                                 QStringLiteral("Запрет исключения общих шлейфов при взятии"));
    // Six entries, index 0 to 5, matching LoopCountCode; StoreCommonPage clamps the index to that
    // range.
    cbxLoopCount = MakeComboBox(
        device, QStringLiteral("cbxLoopCount"),
        {QStringLiteral("8 шлейфов"), QStringLiteral("16 шлейфов"), QStringLiteral("24 шлейфа"),
         QStringLiteral("32 шлейфа"), QStringLiteral("40 шлейфов"), QStringLiteral("48 шлейфов")});
    lblEventLevel = MakeLabel(device, QStringLiteral("lblEventLevel"), QStringLiteral("Уровень индикации событий :"));
    cbxEventLevel = MakeComboBox(device, QStringLiteral("cbxEventLevel"),
                                 {QStringLiteral("Уровень 0"), QStringLiteral("Уровень 1"), QStringLiteral("Уровень 2"),
                                  QStringLiteral("Уровень 3")});
    chkDuressIndication = MakeCheckBox(device, QStringLiteral("chkDuressIndication"),
                                       QStringLiteral("Индикация «ПРИНУЖДЕНИЕ» на Kelda"));
    chkHostLinkCheck = MakeCheckBox(device, QStringLiteral("chkHostLinkCheck"),
                                    QStringLiteral("Контроль связи с хостом"));
    auto* deviceLayout = new QGridLayout(device);
    AddGridRow(deviceLayout, 0,
               MakeLabel(device, QStringLiteral("lblLoopCount"), QStringLiteral("Количество шлейфов в приборе :")),
               cbxLoopCount);
    AddGridRow(deviceLayout, 1, lblEventLevel, cbxEventLevel);
    // Check boxes fill rows 2 onward, each spanning three columns below the two label-and-combo
    // rows.
    int row = 2;
    for (QCheckBox* box : {chkRestoreDeviceState, cbxNotExcludeCommonLoops, chkDuressIndication,
                           chkIgnoreLinkChannelInGuardMode, chkHostLinkCheck})
        deviceLayout->addWidget(box, row++, 0, 1, 3);

    QGroupBox* asos = MakeTitledGroup(page, QStringLiteral("pnlASOSProp"),
                                      QStringLiteral(" Автоматизированная система охраны "));
    QGridLayout* alesya = BuildAsosRows(*this, asos);
    // The card count edit sits inside the group that cbxASOSTypeChange shows only for type 2.
    ebxCardCount = MakeNumberEdit(gbxAlesyaParams, QStringLiteral("ebxCardCount"), &udCardCount, 1, 6);
    AddGridRow(alesya, 2,
               MakeLabel(gbxAlesyaParams, QStringLiteral("lblCardCount"), QStringLiteral("Количество карточек :")),
               ebxCardCount, udCardCount);

    QGroupBox* link = BuildLinkGroup(
        *this, page,
        {QStringLiteral("Канал связи:"),
         QStringLiteral(" Параметры канала связи №1 "),
         {[this] { return SelectedLinkType(); }, 2, kPimaType, TVistorCommonSettings::kMaxPimaAccount},
         48,
         true,
         false});

    FinishCommonPage(
        *this, page, {device, asos}, {link}, [this] { cbxASOSTypeChange(); }, [this] { cbxLinkChannelChange(); },
        [this] { cbxRadioChannelTypeChange(); });
    return page;
}

void TfrmVistorProgramForm::ShowCommonPage() {
    const TVistorCommonSettings s = FData->CommonSettings();
    // Commits are held while the widgets are filled, so their change handlers store none of the
    // partly shown values.
    TQorCommitHold hold(this);
    cbxLoopCount->setCurrentIndex(s.LoopCountCode);
    cbxEventLevel->setCurrentIndex(s.EventIndicationLevel);
    chkDuressIndication->setChecked(s.DuressIndication);
    chkHostLinkCheck->setChecked(s.HostLinkCheck);
    ShowPanelCommonRows(*this, s);
    udCardCount->SetPosition(s.AlesyaCardCount);
    // Called directly so the group visibility and the output box match the shown type.
    cbxASOSTypeChange();
    StationEdited = false;
    // Set before ShowLinkChannel and before the account text below is built from it.
    RFDeviceAddress = s.Account;
    ShowLinkChannel();
    udZonesByRadioChannel->SetPosition(s.MonitoredZoneCount);
    // Revision 6 and later images also carry the account, the link sheets and the PIN.
    if (DevRevision >= 6) {
        ebxDeviceAccount->setText(DeviceNumberText(*this, SelectedLinkType(), RFDeviceAddress));
        ShowLinkSheets(*this, s);
        ebxPINCode->setText(QString::number(s.PinCode));
    }
}

void TfrmVistorProgramForm::StoreCommonPage() {
    // Starts from the stored settings, so fields this page does not show keep their values.
    TVistorCommonSettings s = FData->CommonSettings();
    const int loopCode = std::clamp(cbxLoopCount->currentIndex(), 0, 5);
    s.LoopCountCode = static_cast<std::uint8_t>(loopCode);
    TakePanelCommonRows(*this, s);
    // Revision-4 fields are written only when the image has them; older images keep those bytes as
    // loaded.
    if (FData->HasRevision4Settings()) {
        s.EventIndicationLevel = static_cast<std::uint8_t>(std::clamp(cbxEventLevel->currentIndex(), 0, 3));
        s.DuressIndication = chkDuressIndication->isChecked();
        s.NoLinkCheckOnArming = chkIgnoreLinkChannelInGuardMode->isChecked();
        s.HostLinkCheck = chkHostLinkCheck->isChecked();
    }
    s.AlesyaCardCount = static_cast<std::uint8_t>(udCardCount->Value());
    // Only the channel now shown is taken from the widgets. The other channel keeps what
    // StoreLinkChannel wrote when the selector last left it.
    TVistorLinkChannel& channel = s.Channels[static_cast<std::size_t>(CurrentLinkChannel)];
    channel.Type = static_cast<std::uint8_t>(SelectedLinkType());
    // With no link type there is no self-test, so the interval is stored as 0 whatever the edit
    // shows.
    channel.SelfTestInterval = channel.Type == 0 ? 0 : static_cast<std::uint8_t>(udTestSendInterval->Value());
    s.MonitoredZoneCount = static_cast<std::uint8_t>(udZonesByRadioChannel->Value());
    if (DevRevision >= 6) {
        TakeTypedDeviceNumber(*this);
        // The account is clamped to 16 bits: e.g. 70000 is stored as 65535.
        s.Account = static_cast<std::uint16_t>(std::clamp(RFDeviceAddress, 0, 65535));
        TakeLinkSheets(*this, s);
        // An empty PIN counts as 0. A result outside 0 to 65535 leaves the stored PIN unchanged
        // rather than being clamped.
        const std::int64_t pin = EditorDecimalValue(ebxPINCode->text().isEmpty() ? QStringLiteral("0")
                                                                                 : ebxPINCode->text());
        if (pin >= 0 && pin <= 65535) s.PinCode = static_cast<std::uint16_t>(pin);
    }
    FData->SetCommonSettings(s, CurrentLinkChannel);
    // A new loop count code can change the number of loops; if it does, the loop-dependent lists
    // are rebuilt and refilled.
    if (FData->LoopCount() != TotalLoopCount) {
        TotalLoopCount = FData->LoopCount();
        ApplyLoopCount();
    }
}

void TfrmVistorProgramForm::cbxASOSTypeChange() {
    const int type = cbxASOSType->currentIndex();
    // Type 2 shows the card settings group and only type 1 enables the output box. Any other type
    // unchecks it, so a disabled box never stays set.
    gbxAlesyaParams->setVisible(type == 2);
    cbxATLASOutput->setEnabled(type == 1);
    if (type != 1) cbxATLASOutput->setChecked(false);
}

// ---------------------------------------------------------------- link channels

int TfrmVistorProgramForm::SelectedLinkType() const {
    // Clamping turns no selection (-1) into 0 and keeps the type below LinkChannelTypeCount.
    return std::clamp(cbxRadioChannelType->currentIndex(), 0, FData->LinkChannelTypeCount() - 1);
}

void TfrmVistorProgramForm::ShowLinkChannel() {
    TQorCommitHold hold(this);
    // Below revision 6 channel 0 is always shown, whatever CurrentLinkChannel holds.
    const int channel = DevRevision >= 6 ? CurrentLinkChannel : 0;
    // The title counts from 1: channel 1 is titled №2.
    gbxLinkChannelParams->setTitle(QStringLiteral(" Параметры канала связи №") + QString::number(channel + 1) +
                                   QLatin1Char(' '));
    const TVistorLinkChannel link = FData->LinkChannel(channel);
    // Only revision 6 and later keep a self-test interval to show.
    if (DevRevision >= 6) udTestSendInterval->SetPosition(link.SelfTestInterval);
    cbxRadioChannelType->setCurrentIndex(link.Type);
    // Called directly because setCurrentIndex emits no change when the index is already the same,
    // and the rows must still match the type.
    cbxRadioChannelTypeChange();
}

void TfrmVistorProgramForm::StoreLinkChannel() {
    TVistorLinkChannel link;
    link.Type = static_cast<std::uint8_t>(SelectedLinkType());
    link.SelfTestInterval = link.Type == 0 ? 0 : static_cast<std::uint8_t>(udTestSendInterval->Value());
    FData->SetLinkChannel(DevRevision >= 6 ? CurrentLinkChannel : 0, link);
}

void TfrmVistorProgramForm::cbxLinkChannelChange() {
    // While commits are held, the selector is being filled by code rather than changed by the
    // user, so nothing is stored.
    if (CommitsHeld()) return;
    // The channel being left is stored under the old CurrentLinkChannel before the index moves. In
    // the other order, its edits would land in the newly chosen channel.
    StoreLinkChannel();
    CurrentLinkChannel = std::clamp(cbxLinkChannel->currentIndex(), 0, FData->LinkChannelCount() - 1);
    ShowLinkChannel();
}

void TfrmVistorProgramForm::cbxRadioChannelTypeChange() {
    const int t = SelectedLinkType();
    // The zone count by link channel is shown only for a link type other than 0.
    SetAllVisible({lblZonesByRadioChannel, ebxZonesByRadioChannel, udZonesByRadioChannel}, t > 0);
    // Below revision 6 the panel keeps no link parameters beyond the type.
    ShowLinkTypeRows(*this, *this, pcLinkChannels, tsEmpty, tsGSMProps,
                     {lblTestSendInterval, ebxTestSendInterval, udTestSendInterval}, t, DevRevision >= 6);
}
