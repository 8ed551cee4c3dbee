// The Pelna program editor: the window's life, its page table and the image
// operations the editor machinery calls.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/editors/uEditorRegistry.h"
#include "app/uCmdModule.h"

// ---------------------------------------------------------------- creation and end

TQorProgramForm* CreatePelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream) {
    // Passes the driver's stream straight to the constructor, so the image is read from it before
    // any widget exists.
    return new TfrmPelnaProgramForm(owner, ID, revision, stream);
}

TfrmPelnaProgramForm::TfrmPelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream)
    : TQorPagedProgramForm(owner, ID, Revision),
      FData(std::make_unique<TPelnaProgramData>(Revision, DeviceVariantOfID(ID), stream)) {
    setObjectName(QStringLiteral("frmPelnaProgramForm"));
    FormCreate();
}

TfrmPelnaProgramForm::~TfrmPelnaProgramForm() { ShutDown(); }

void TfrmPelnaProgramForm::FormCreate() {
    // The limits are copied from the image before BuildWindow runs, so code that reads these
    // fields sees this device's counts; the page table, for example, uses DeviceMaxACSCount to
    // decide whether the access page is present. The cast keeps only the low byte.
    DeviceMaxLoopCount = static_cast<std::uint8_t>(FData->DeviceMaxLoopCount());
    DeviceMaxACSCount = static_cast<std::uint8_t>(FData->DeviceMaxACSCount());
    DeviceMaxUDCount = static_cast<std::uint8_t>(FData->DeviceMaxUDCount());
    DeviceMaxUserKeyCount = FData->DeviceMaxUserKeyCount();
    BuildWindow();
    // The title shows the ID in upper-case hex, padded to two digits, and the revision with ".0"
    // appended: ID 10 at revision 3 gives "(ID:0A, версия 3.0)".
    StartEditor(QStringLiteral("Программа прибора ") + QString::fromStdString(GetDeviceTypeName(DevID)) +
                QStringLiteral(" (ID:") + QString::number(DevID, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                QStringLiteral(", версия ") + QString::number(DevRevision) + QStringLiteral(".0)"));
}

// ---------------------------------------------------------------- the page table

void TfrmPelnaProgramForm::BuildPageTable() {
    // Fills the row fields that every item page shares. Only kinds that compare less than or equal
    // to UserKey get the clipboard fields (ClipKind, ClipSize, copy and paste) and the
    // RefreshTexts callback. Rows of later kinds keep whatever defaults TQorEditorPage gives them.
    const auto itemPage = [this](TPelnaPage page, TPelnaItemKind kind, QWidget* sheet, const QString& caption,
                                 TQorListView* list, std::int32_t* current) {
        TQorEditorPage row;
        row.Sheet = sheet;
        row.Caption = caption;
        row.List = list;
        row.Current = current;
        // Captures the page by value, so each row clears only its own page of the image, whatever
        // page is current when Clear runs.
        row.Clear = [this, page] { FData->ClearPage(page); };
        if (kind <= TPelnaItemKind::UserKey) {
            // Uses the kind's numeric value as the clipboard tag, and
            // TPelnaProgramData::ItemSize(kind) as the byte size of one copied item.
            row.ClipKind = static_cast<std::uint8_t>(kind);
            row.ClipSize = TPelnaProgramData::ItemSize(kind);
            row.CopyItem = [this, kind](int index) { return FData->CopyItem(kind, index); };
            row.PasteItem = [this, kind](int index, const std::vector<std::uint8_t>& data) {
                return FData->PasteItem(kind, index, data);
            };
            // The captured page selects the branch of RefreshItemTexts that rewrites this page's
            // list columns.
            row.RefreshTexts = [this, page] { RefreshItemTexts(page); };
        }
        return row;
    };

    // The common page has no list, no current index and no clipboard fields. It gets only show,
    // store and clear callbacks, plus the clear captions.
    TQorEditorPage common;
    common.Sheet = tsCommon;
    common.Caption = QStringLiteral("Общие");
    common.Show = [this] { ShowCommonSettings(); };
    common.Store = [this] { StoreCommonSettings(); };
    common.Clear = [this] { FData->ClearPage(TPelnaPage::Common); };
    common.ClearWords = QStringLiteral(" общих настроек прибора");
    common.ClearCaption = QStringLiteral("Очистить общие настройки прибора");
    AddPage(std::move(common));

    TQorEditorPage loops = itemPage(TPelnaPage::Loops, TPelnaItemKind::Loop, tsLoops, QStringLiteral("Шлейфы"),
                                    lvLoopList, &CurrentLoop);
    loops.Rows = [this] { return LoopRows(); };
    loops.Show = [this] { ShowLoop(); };
    loops.Store = [this] { StoreLoop(); };
    loops.ClearWords = QStringLiteral(" настроек шлейфов прибора");
    loops.ClearCaption = QStringLiteral("Очистить настройки шлейфов прибора");
    loops.CopyCaption = QStringLiteral("Копировать настройки шлейфа");
    loops.PasteCaption = QStringLiteral("Установить настройки шлейфа");
    AddPage(std::move(loops));

    TQorEditorPage zones = itemPage(TPelnaPage::Zones, TPelnaItemKind::Zone, tsZones, QStringLiteral("Зоны"),
                                    lvZoneList, &CurrentZone);
    zones.Rows = [this] { return ZoneRows(); };
    zones.Show = [this] { ShowZone(); };
    zones.Store = [this] { StoreZone(); };
    zones.ClearWords = QStringLiteral(" настроек зон прибора");
    zones.ClearCaption = QStringLiteral("Очистить настройки зон прибора");
    zones.CopyCaption = QStringLiteral("Копировать настройки зоны охраны");
    zones.PasteCaption = QStringLiteral("Установить настройки зоны охраны");
    AddPage(std::move(zones));

    TQorEditorPage access = itemPage(TPelnaPage::AccessSystems, TPelnaItemKind::AccessSystem, tsAccessSystem,
                                     QStringLiteral("Контроль доступа"), lvAccessList, &CurrentACS);
    // The access row is added even for devices without access subsystems. Present is false only
    // when DeviceMaxACSCount is 0.
    access.Present = DeviceMaxACSCount > 0;
    access.Rows = [this] { return AccessRows(); };
    access.Show = [this] { ShowAccessSubsystem(); };
    access.Store = [this] { StoreAccessSubsystem(); };
    access.ClearWords = QStringLiteral(" настроек подсистем доступа прибора");
    access.ClearCaption = QStringLiteral("Очистить настройки подсистем доступа прибора");
    access.CopyCaption = QStringLiteral("Копировать настройки подсистемы доступа");
    access.PasteCaption = QStringLiteral("Установить настройки подсистемы доступа");
    AddPage(std::move(access));

    TQorEditorPage activators = itemPage(TPelnaPage::Activators, TPelnaItemKind::Activator, tsActivators,
                                         QStringLiteral("Активаторы"), lvActivatorsList, &CurrentActivator);
    activators.Rows = [this] { return ActivatorRows(); };
    activators.Show = [this] { ShowActivator(); };
    activators.Store = [this] { StoreActivator(); };
    activators.ClearWords = QStringLiteral(" настроек активаторов прибора");
    activators.ClearCaption = QStringLiteral("Очистить настройки активаторов прибора");
    activators.CopyCaption = QStringLiteral("Копировать настройки активатора");
    activators.PasteCaption = QStringLiteral("Установить настройки активатора");
    AddPage(std::move(activators));

    TQorEditorPage relays = itemPage(TPelnaPage::Outputs, TPelnaItemKind::Output, tsRelays,
                                     QStringLiteral("Исполнительные устройства"), lvRelayList, &CurrentRelay);
    relays.Rows = [this] { return RelayRows(); };
    relays.Show = [this] { ShowRelay(); };
    relays.Store = [this] { StoreRelay(); };
    relays.ClearWords = QStringLiteral(" настроек реле прибора");
    relays.ClearCaption = QStringLiteral("Очистить настройки исполнительных устройств прибора");
    relays.CopyCaption = QStringLiteral("Копировать настройки исполнительного устройства");
    relays.PasteCaption = QStringLiteral("Установить настройки исполнительного устройства");
    AddPage(std::move(relays));

    TQorEditorPage userKeys = itemPage(TPelnaPage::UserKeys, TPelnaItemKind::UserKey, tsUserKeys,
                                       QStringLiteral("Ключи ''Хозяин\""), lvUserKeysList, &CurrentUserKey);
    userKeys.Rows = [this] { return UserKeyRows(); };
    userKeys.Show = [this] { ShowUserKey(); };
    userKeys.Store = [this] { StoreUserKey(); };
    userKeys.ClearWords = QStringLiteral(" настроек ключей \"Хозяин\" прибора");
    userKeys.ClearCaption = QStringLiteral("Очистить настройки ключей \"Хозяин\"");
    userKeys.CopyCaption = QStringLiteral("Копировать настройки ключа \"Хозяин\"");
    userKeys.PasteCaption = QStringLiteral("Установить параметры ключа \"Хозяин\"");
    AddPage(std::move(userKeys));

    TQorEditorPage police = itemPage(TPelnaPage::PoliceKeys, TPelnaItemKind::PoliceKey, tsGZKeys,
                                     QStringLiteral("Ключи ''ГЗ\""), lvPoliceKeysList, &CurrentPoliceKey);
    // The police and electrician pages share one set of helpers. The bool argument picks the key
    // set: true for police keys, false for electrician keys.
    police.Rows = [this] { return ServiceKeyRowsOf(true, *FData); };
    police.Show = [this] { ShowServiceKeyOf(*this, true, *FData); };
    police.Store = [this] { StoreServiceKeyOf(*this, true, *FData); };
    police.ClearWords = QStringLiteral(" настроек ключей \"ГЗ\" прибора");
    police.ClearCaption = QStringLiteral("Очистить настройки ключей \"ГЗ\"");
    // ServiceKeys is set only on these two rows, marking them apart from the user-key page.
    police.ServiceKeys = true;
    AddPage(std::move(police));

    TQorEditorPage electric = itemPage(TPelnaPage::ElectricianKeys, TPelnaItemKind::ElectricianKey, tsElectricKeys,
                                       QStringLiteral("Ключи ''Монтер\""), lvElectricKeysList, &CurrentElectricKey);
    electric.Rows = [this] { return ServiceKeyRowsOf(false, *FData); };
    electric.Show = [this] { ShowServiceKeyOf(*this, false, *FData); };
    electric.Store = [this] { StoreServiceKeyOf(*this, false, *FData); };
    electric.ClearWords = QStringLiteral(" настроек ключей \"Монтер\" прибора");
    electric.ClearCaption = QStringLiteral("Очистить настройки ключей \"Монтер\"");
    electric.ServiceKeys = true;
    AddPage(std::move(electric));

    // Registers the three key lists together, in this order.
    SetKeyLists({lvUserKeysList, lvPoliceKeysList, lvElectricKeysList}, 1);
}

// Each branch reruns the handlers that rebuild the current row's list texts from the panel's
// controls. The common page and any other page not listed fall to the default branch, which
// changes nothing.
void TfrmPelnaProgramForm::RefreshItemTexts(TPelnaPage page) {
    switch (page) {
        case TPelnaPage::Loops:
            cbxLoopTypeChange();
            cbxLoopReactionChange();
            break;
        case TPelnaPage::Zones:
            // The zones branch also calls UpdateLoopZonesColumn, so a pasted zone refreshes that
            // column as well as the zone's own row.
            clbxLoopsOfZoneClickCheck();
            UpdateLoopZonesColumn();
            break;
        case TPelnaPage::AccessSystems:
            clbxAccessZonesClickCheck();
            chkExitButtonClick();
            break;
        case TPelnaPage::Activators:
            clbxActivatorLoopsClickCheck();
            // Activator texts are rebuilt column by column: loops, then duration and alarm level
            // (both helpers take the form itself), then access subsystems.
            ShowActivatorDurationText(*this);
            ShowAlarmLevelText(*this);
            ActivatorASCChange();
            break;
        case TPelnaPage::Outputs: clbxActivatorListClickCheck(); break;
        case TPelnaPage::UserKeys:
            ebxUserKeyIDChange();
            ChangeMasterKeyZones();
            ChangeMasterKeyACS();
            break;
        default: break;
    }
}

// A load or clear starts from the first link channel and forgets what was
// edited on the pages that keep values they cannot show.
void TfrmPelnaProgramForm::ResetPageState() {
    // Clearing both flags means a later store writes the values the controls show, rather than
    // keeping the hidden values that the image had before the load or clear.
    StationEdited = false;
    FLoopParam1Edited = false;
    // The link-channel selector is reset only when the image offers a choice of channel. When it
    // does, the selector returns to channel 0 and is disabled.
    if (FData->LinkChannelOffered()) {
        CurrentLinkChannel = 0;
        cbxLinkChannel->setCurrentIndex(0);
        cbxLinkChannel->setEnabled(false);
    }
}

// Bit i stands for item i+1, and only bits below count are looked at. For example, mask 0b1010
// with count 4 and prefix "СКД" gives "СКД2, СКД4", while mask 0 gives "Не заданы".
QString TfrmPelnaProgramForm::ItemListText(std::uint64_t mask, int count, const QString& prefix) {
    QStringList numbers;
    for (int i = 0; i < count; ++i)
        if ((mask >> i) & 1u) numbers << prefix + QString::number(i + 1);
    return numbers.isEmpty() ? QStringLiteral("Не заданы") : numbers.join(QStringLiteral(", "));
}
