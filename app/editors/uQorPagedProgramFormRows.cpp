// The list-page rows the editors share: the loop page, the link sheets, the
// service-key pages and the activator's main parameters.
#include "app/editors/uQorPagedProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

// ---------------------------------------------------------------- list-page rows

namespace {

// The loop types as the list shows them.
const QStringList kLoopTypeTexts = {
    QStringLiteral("Охранный"),           QStringLiteral("Круглосуточный"),
    QStringLiteral("Тревожный"),          QStringLiteral("Пожарный на 4 состояния"),
    QStringLiteral("Пожарный замкнутый"), QStringLiteral("Пожарный разомкнутый"),
    QStringLiteral("Пожарный дымовой"),   QStringLiteral("Контроль пожаротушения"),
};

// The loop types as the type box names them.
const QStringList kLoopTypeNames = {
    QStringLiteral("Охранный"),
    QStringLiteral("Круглосуточный"),
    QStringLiteral("Тревожный"),
    QStringLiteral("Пожарный на 4 состояния"),
    QStringLiteral("Пожарный замкнутый (сработка на обрыв)"),
    QStringLiteral("Пожарный разомкнутый (сработка на КЗ)"),
    QStringLiteral("Пожарный дымовой 2-х проводный"),
    QStringLiteral("Контроль пожаротушения"),
};

// The reaction code is the index into this list, and the same list fills the reaction box, so the
// box's index and the stored code stay equal; LoopReactionText reads it with value(), so a code
// outside 0..3 gives an empty cell.
const QStringList kLoopReactionTexts = {QStringLiteral("750 мс"), QStringLiteral("500 мс"), QStringLiteral("250 мс"),
                                        QStringLiteral(" 60 мс")};

// The label, the entry and its up-down are always shown or hidden together, so a parameter row is
// never half visible.
void SetRowVisible(QLabel* label, QWidget* edit, QWidget* upDown, bool visible) {
    label->setVisible(visible);
    edit->setVisible(visible);
    upDown->setVisible(visible);
}

}  // namespace

// QStringList::value returns an empty string for an index out of range, so an unknown type leaves
// the list cell empty. This short list must keep the same order as kLoopTypeNames, which fills the
// type box, so that one index means the same type in both.
QString TQorPagedProgramForm::LoopTypeText(int type) { return kLoopTypeTexts.value(type); }

QString TQorPagedProgramForm::LoopReactionText(int reaction) { return kLoopReactionTexts.value(reaction); }

// The lambda wired below keeps both `rows` and `current` by address and reads `*current` at each
// signal, so both must outlive the page; the reaction text then lands on whichever loop is current
// at that moment, not on the one current at build time.
QWidget* TQorPagedProgramForm::BuildLoopPage(TQorLoopPageRows& rows, int pageIndex, const std::int32_t* current,
                                             std::function<void()> typeChanged) {
    auto* page = new QWidget(FPageControl);
    page->setObjectName(QStringLiteral("tsLoops"));
    // ShowLoopTypeRows writes column 1 (the type); the reaction handler below writes through
    // ShowLoopReactionText.
    rows.lvLoopList = MakeList(page, QStringLiteral("lvLoopList"),
                               {QStringLiteral("Наименование"), QStringLiteral("Тип шлейфа"), QStringLiteral("Реакция"),
                                QStringLiteral("Зоны, в которые входит шлейф")},
                               pageIndex);
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlLoopList"), QStringLiteral(" Шлейфы прибора"),
                                         rows.lvLoopList);

    rows.pnlLoopProps = MakeTitledGroup(page, QStringLiteral("pnlLoopProps"), QStringLiteral(" Свойства шлейфа №"));
    QGroupBox* typeGroup = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxLoopType"),
                                           QStringLiteral(" Тип шлейфа "));
    rows.cbxLoopType = MakeComboBox(typeGroup, QStringLiteral("cbxLoopType"), kLoopTypeNames);
    (new QVBoxLayout(typeGroup))->addWidget(rows.cbxLoopType);

    // The two parameter rows start with empty labels and a 0..255 range; ShowLoopTypeRows
    // relabels, re-ranges and shows or hides them for each loop type.
    QGroupBox* params = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxCommonLoopParams"), QString());
    rows.gbxCommonLoopParams = params;
    rows.lblLoopReaction = MakeLabel(params, QStringLiteral("lblLoopReaction"),
                                     QStringLiteral("Время реакции шлейфа (c):"));
    rows.cbxLoopReaction = MakeComboBox(params, QStringLiteral("cbxLoopReaction"), kLoopReactionTexts);
    rows.lblLoopParam1 = MakeLabel(params, QStringLiteral("lblLoopParam1"), QString());
    rows.ebxLoopParam1 = MakeNumberEdit(params, QStringLiteral("ebxLoopParam1"), &rows.udLoopParam1, 0, 255);
    rows.lblLoopParam2 = MakeLabel(params, QStringLiteral("lblLoopParam2"), QString());
    rows.ebxLoopParam2 = MakeNumberEdit(params, QStringLiteral("ebxLoopParam2"), &rows.udLoopParam2, 0, 255);
    // Row 0 holds the reaction box, rows 1 and 2 the two parameter entries with their up-downs.
    auto* grid = new QGridLayout(params);
    AddGridRow(grid, 0, rows.lblLoopReaction, rows.cbxLoopReaction);
    AddGridRow(grid, 1, rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1);
    AddGridRow(grid, 2, rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2);

    QGroupBox* links = MakeTitledGroup(rows.pnlLoopProps, QStringLiteral("gbxLoopLinks"),
                                       QStringLiteral(" Связывание с другими шлейфами "));
    rows.chkLoopLinkDown = MakeCheckBox(links, QStringLiteral("chkLoopLinkDown"),
                                        QStringLiteral("Связывание с предыдущим"));
    rows.chkLoopLinkUp = MakeCheckBox(links, QStringLiteral("chkLoopLinkUp"),
                                      QStringLiteral("Связывание с последующим"));
    auto* linkLayout = new QVBoxLayout(links);
    linkLayout->addWidget(rows.chkLoopLinkDown);
    linkLayout->addWidget(rows.chkLoopLinkUp);

    auto* props = new QVBoxLayout(rows.pnlLoopProps);
    props->addWidget(typeGroup);
    props->addWidget(params);
    props->addWidget(links);
    props->addStretch(1);

    // The caller supplies the type-change reaction, which typically ends in ShowLoopTypeRows.
    Wire(rows.cbxLoopType, &QComboBox::currentIndexChanged, std::move(typeChanged));
    Wire(rows.cbxLoopReaction, &QComboBox::currentIndexChanged,
         [&rows, current] { ShowLoopReactionText(rows, *current); });
    return ListAndProperties(page, listPanel, rows.pnlLoopProps);
}

// Chooses what the two parameter rows mean for a loop type, then rewrites the type cell of list
// row `index`. Type 0 shows entry and exit delays, types 1 and 2 hide both rows,
// kQorFireExtinguishingLoop shows only the relay number, and every other type, including any past
// the list, takes the default branch.
void TQorPagedProgramForm::ShowLoopTypeRows(TQorLoopPageRows& rows, int index, int type, const TQorLoopParams& p,
                                            int maxRelay, bool adcShown) {
    switch (type) {
        case 0:
            rows.lblLoopParam1->setText(QStringLiteral("Задержка входа (с):"));
            rows.lblLoopParam2->setText(QStringLiteral("Задержка выхода (с): "));
            // The range for the new meaning is set before the position, so the position is applied
            // under this type's range rather than the previous type's.
            rows.udLoopParam1->SetRange(0, 255);
            rows.udLoopParam1->SetPosition(p.EntryDelay);
            rows.udLoopParam2->SetRange(0, 255);
            rows.udLoopParam2->SetPosition(p.ExitDelay);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, true);
            break;
        // These types have no parameters; the labels are cleared as well as hidden.
        case 1:
        case 2:
            rows.lblLoopParam1->setText(QString());
            rows.lblLoopParam2->setText(QString());
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, false);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            break;
        case kQorFireExtinguishingLoop:
            rows.lblLoopParam1->setText(QStringLiteral("№ исполнительного реле :"));
            rows.lblLoopParam2->setText(QString());
            // The relay number starts at 1 and goes up to the caller's `maxRelay`, unlike the
            // 0-based delays.
            rows.udLoopParam1->SetRange(1, maxRelay);
            rows.udLoopParam1->SetPosition(p.OutputRelay);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            break;
        // Verification time always; the ADC correction row only when the caller says the device
        // has one.
        default:  // the fire types
            rows.lblLoopParam1->setText(QStringLiteral("Время верификации (с):"));
            rows.udLoopParam1->SetRange(0, 255);
            rows.udLoopParam1->SetPosition(p.VerificationTime);
            SetRowVisible(rows.lblLoopParam1, rows.ebxLoopParam1, rows.udLoopParam1, true);
            if (adcShown) {
                rows.lblLoopParam2->setText(QStringLiteral("Коррекция уровня АЦП :"));
                rows.udLoopParam2->SetRange(0, 255);
                rows.udLoopParam2->SetPosition(p.AdcCorrection);
                SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, true);
            } else {
                rows.lblLoopParam2->setText(QString());
                SetRowVisible(rows.lblLoopParam2, rows.ebxLoopParam2, rows.udLoopParam2, false);
            }
            break;
    }
    // Column 1 is the type column, so the list follows the box immediately.
    rows.lvLoopList->Model()->SetText(index, 1, LoopTypeText(type));
}

// Builds the PIMA sheet and the Contact ID sheet as children of `parent`; BuildLinkChannelSheets
// then adds them to its stack. When `extendedSet` is false the extended-set box is not created
// here and is not put into the grid.
void TQorPagedProgramForm::BuildLinkSheets(TQorLinkSheetRows& rows, QWidget* parent, bool extendedSet) {
    rows.tsPimaProps = new QWidget(parent);
    QWidget* pimaSheet = rows.tsPimaProps;
    pimaSheet->setObjectName(QStringLiteral("tsPimaProps"));
    // The station entry is bounded by kQorFirstPimaStation and kQorLastPimaStation through its
    // up-down.
    rows.ebxStationNumber = MakeNumberEdit(pimaSheet, QStringLiteral("ebxStationNumber"), &rows.udStationNumber,
                                           kQorFirstPimaStation, kQorLastPimaStation);
    rows.cbxFrameInSendCount = MakeComboBox(
        pimaSheet, QStringLiteral("cbxFrameInSendCount"),
        {QStringLiteral("5"), QStringLiteral("7"), QStringLiteral("10"), QStringLiteral("15")});
    rows.cbxSendCount = MakeComboBox(
        pimaSheet, QStringLiteral("cbxSendCount"),
        {QStringLiteral("3"), QStringLiteral("5"), QStringLiteral("7"), QStringLiteral("9")});
    if (extendedSet)
        rows.chkUseExtendedMessagseSet = MakeCheckBox(pimaSheet, QStringLiteral("chkUseExtendedMessagseSet"),
                                                      QStringLiteral("Использовать расширенный набор извещений"));
    auto* pima = new QGridLayout(pimaSheet);
    AddGridRow(pima, 0, MakeLabel(pimaSheet, QStringLiteral("lblStationNumber"), QStringLiteral("Номер станции :")),
               rows.ebxStationNumber, rows.udStationNumber);
    AddGridRow(pima, 1,
               MakeLabel(pimaSheet, QStringLiteral("lblFrameInSendCount"), QStringLiteral("Число кадров в посылке :")),
               rows.cbxFrameInSendCount);
    AddGridRow(
        pima, 2,
        MakeLabel(pimaSheet, QStringLiteral("lblSendCount"), QStringLiteral("Число посылок для одного извещения :")),
        rows.cbxSendCount);
    if (extendedSet) pima->addWidget(rows.chkUseExtendedMessagseSet, 3, 0, 1, 3);
    // The station changes only when the installer edits it, so a stored
    // station the editor cannot show survives a commit.
    Wire(rows.ebxStationNumber, &QLineEdit::textEdited, [&rows] { rows.StationEdited = true; });
    // The up-down's direction argument is ignored; any click counts as an edit. Both handlers keep
    // `rows` by reference, so `rows` must outlive the sheet.
    rows.udStationNumber->OnClick = [&rows](bool) { rows.StationEdited = true; };

    // The Contact ID sheet has two phone rows built by the same loop.
    rows.tsContactIDProps = new QWidget(parent);
    QWidget* contactSheet = rows.tsContactIDProps;
    contactSheet->setObjectName(QStringLiteral("tsContactIDProps"));
    auto* contact = new QGridLayout(contactSheet);
    // phoneRow is 0 and then 1; the names and captions use phoneRow + 1, so they read "1" and "2".
    int phoneRow = 0;
    // Iterating over the addresses of the two fields lets one loop body store each new edit into
    // its own field.
    for (TQorKeyPressEdit** phone : {&rows.ebxDialPhone1, &rows.ebxDialPhone2}) {
        const QString number = QString::number(phoneRow + 1);
        auto* edit = new TQorKeyPressEdit(contactSheet);
        edit->setObjectName(QStringLiteral("ebxDialPhone") + number);
        // Length, validator and key filter limit what can be typed; the exit check added below
        // checks the whole number when focus leaves the edit, through the event filter that
        // AddExitCheck installs.
        edit->setMaxLength(kMaxPhoneDigits);
        edit->setValidator(new TQorCaseValidator(edit, false));
        edit->OnKeyPress = &TQorPagedProgramForm::CheckDialPhoneInput;
        AddExitCheck(edit, [this, edit] { return CheckDialPhoneEditBoxInput(edit); });
        *phone = edit;
        AddGridRow(contact, phoneRow,
                   MakeLabel(contactSheet, QStringLiteral("lblDialPhone") + number,
                             QStringLiteral("Телефон №") + number + QLatin1Char(':')),
                   edit);
        ++phoneRow;
    }
}

namespace {

// The kind is put, already in quotes, into list names and captions, so both service-key pages
// share one text pattern.
QString ServiceKeyKind(bool police) { return police ? QStringLiteral("\"ГЗ\"") : QStringLiteral("\"Монтер\""); }

}  // namespace

// An empty key text is shown as the "not set" text in lists, never as an empty cell.
QString TQorPagedProgramForm::KeyIDText(const QString& text) {
    return text.isEmpty() ? QStringLiteral("Не задан") : text;
}

// Builds the ASOS type box and the Alesya group (line code 0..200, start card 1..2) inside
// `group`. The Alesya grid is returned so a caller can add more rows to it; the outer grid puts
// the type on row 0 and the Alesya group on row 1 across three columns.
QGridLayout* TQorPagedProgramForm::BuildAsosRows(TQorPanelRows& rows, QGroupBox* group) {
    rows.cbxASOSType = MakeComboBox(
        group, QStringLiteral("cbxASOSType"),
        {QStringLiteral("Автономный"), QStringLiteral("\"Атлас\""), QStringLiteral("\"Алеся\"")});
    rows.gbxAlesyaParams = MakeTitledGroup(group, QStringLiteral("gbxAlesyaParams"),
                                           QStringLiteral(" Параметры АСОС \"Алеся\" "));
    QGroupBox* alesyaGroup = rows.gbxAlesyaParams;
    rows.ebxLineCode = MakeNumberEdit(alesyaGroup, QStringLiteral("ebxLineCode"), &rows.udLineCode, 0, 200);
    rows.ebxStartCardAddress = MakeNumberEdit(alesyaGroup, QStringLiteral("ebxStartCardAddress"),
                                              &rows.udStartCardAddress, 1, 2);
    auto* alesya = new QGridLayout(alesyaGroup);
    AddGridRow(alesya, 0, MakeLabel(alesyaGroup, QStringLiteral("lblLineCode"), QStringLiteral("Код линии :")),
               rows.ebxLineCode, rows.udLineCode);
    AddGridRow(
        alesya, 1,
        MakeLabel(alesyaGroup, QStringLiteral("lblStartCardAddress"), QStringLiteral("Адрес начальной карточки :")),
        rows.ebxStartCardAddress, rows.udStartCardAddress);
    auto* asos = new QGridLayout(group);
    AddGridRow(asos, 0, MakeLabel(group, QStringLiteral("lblASOSType"), QStringLiteral("Тип АСОС :")),
               rows.cbxASOSType);
    asos->addWidget(alesyaGroup, 1, 0, 1, 3);
    return alesya;
}

// The caption of the loop-exclusion box differs between editors, so the caller passes it in.
QGroupBox* TQorPagedProgramForm::BuildDeviceSettingsGroup(TQorPanelRows& rows, QWidget* page,
                                                          const QString& notExcludeCaption) {
    QGroupBox* group = MakeTitledGroup(page, QStringLiteral("pnlDeviceCommonParam"),
                                       QStringLiteral(" Общие настройки прибора"));
    rows.chkRestoreDeviceState = MakeCheckBox(group, QStringLiteral("chkRestoreDeviceState"),
                                              QStringLiteral("Восстановление состояния прибора после сбоя питания"));
    rows.cbxNotExcludeCommonLoops = MakeCheckBox(group, QStringLiteral("cbxNotExcludeCommonLoops"), notExcludeCaption);
    rows.chkIgnoreLinkChannelInGuardMode = MakeCheckBox(
        group, QStringLiteral("chkIgnoreLinkChannelInGuardMode"),
        QStringLiteral("Не контролировать канал связи при взятии на охрану"));
    return group;
}

// Adds two rows to the caller's grid at `firstRow` and `firstRow + 1`: the zone count
// (0..maxZones) and the self-test interval (0..255).
void TQorPagedProgramForm::BuildLinkCountRows(TQorPanelRows& rows, QWidget* parent, QGridLayout* grid, int firstRow,
                                              int maxZones) {
    rows.lblZonesByRadioChannel = MakeLabel(parent, QStringLiteral("lblZonesByRadioChannel"),
                                            QStringLiteral("Число контролируемых зон :"));
    rows.ebxZonesByRadioChannel = MakeNumberEdit(parent, QStringLiteral("ebxZonesByRadioChannel"),
                                                 &rows.udZonesByRadioChannel, 0, maxZones);
    rows.lblTestSendInterval = MakeLabel(parent, QStringLiteral("lblTestSendInterval"),
                                         QStringLiteral("Автотест ( x 4.25 мин):"));
    rows.ebxTestSendInterval = MakeNumberEdit(parent, QStringLiteral("ebxTestSendInterval"), &rows.udTestSendInterval,
                                              0, 255);
    AddGridRow(grid, firstRow, rows.lblZonesByRadioChannel, rows.ebxZonesByRadioChannel, rows.udZonesByRadioChannel);
    AddGridRow(grid, firstRow + 1, rows.lblTestSendInterval, rows.ebxTestSendInterval, rows.udTestSendInterval);
}

// Needs gbxLinkChannelParams, cbxRadioChannelType and the device number row to exist already;
// BuildLinkGroup creates them first. The stack order is PIMA, Contact ID, then GSM and empty, or
// empty and GSM when `gsmLast` is set.
void TQorPagedProgramForm::BuildLinkChannelSheets(TQorPanelRows& rows, bool gsmLast) {
    rows.pcLinkChannels = new QStackedWidget(rows.gbxLinkChannelParams);
    rows.pcLinkChannels->setObjectName(QStringLiteral("pcLinkChannels"));
    // The PIMA and Contact ID sheets are created as children of the stack, but they become its
    // pages only in the loop below.
    BuildLinkSheets(rows, rows.pcLinkChannels);
    rows.tsEmpty = new QWidget(rows.pcLinkChannels);
    rows.tsEmpty->setObjectName(QStringLiteral("tsEmpty"));
    rows.tsGSMProps = new QWidget(rows.pcLinkChannels);
    rows.tsGSMProps->setObjectName(QStringLiteral("tsGSMProps"));
    // The GSM sheet holds one entry: a PIN of at most five characters, filtered to digits while
    // typed and checked as a whole by CheckPinCodeInput when focus leaves it.
    TQorKeyPressEdit* pin = new TQorKeyPressEdit(rows.tsGSMProps);
    rows.ebxPINCode = pin;
    pin->setObjectName(QStringLiteral("ebxPINCode"));
    pin->setMaxLength(5);
    pin->OnKeyPress = &TQorPagedProgramForm::CheckDigitsOnlyInput;
    AddExitCheck(pin, [this, pin] { return CheckPinCodeInput(pin); });
    AddGridRow(new QGridLayout(rows.tsGSMProps), 0,
               MakeLabel(rows.tsGSMProps, QStringLiteral("lblPINCode"), QStringLiteral("PIN-код SIM карты GSM :")),
               pin);
    // ShowLinkTypeRows selects sheets by widget, not by index.
    for (QWidget* sheet : {rows.tsPimaProps, rows.tsContactIDProps, gsmLast ? rows.tsEmpty : rows.tsGSMProps,
                           gsmLast ? rows.tsGSMProps : rows.tsEmpty})
        rows.pcLinkChannels->addWidget(sheet);

    // The parameters group lays out the channel type on row 0, the device number row on row 1 and
    // the sheet stack on row 2 across three columns.
    auto* params = new QGridLayout(rows.gbxLinkChannelParams);
    AddGridRow(params, 0,
               MakeLabel(rows.gbxLinkChannelParams, QStringLiteral("lblRadioChannelType"),
                         QStringLiteral("Тип канала связи :")),
               rows.cbxRadioChannelType);
    AddGridRow(params, 1, rows.lblDeviceAccount, rows.ebxDeviceAccount, rows.udDeviceAccount);
    params->addWidget(rows.pcLinkChannels, 2, 0, 1, 3);
}

// The order of the calls matters: the parameters group and the type box must exist before
// BuildDeviceNumberRow and BuildLinkChannelSheets, which place widgets in them. With CountsFirst
// the counts take rows 1 and 2 and the parameters group row 3; otherwise the parameters group
// takes row 1 and the counts rows 2 and 3.
QGroupBox* TQorPagedProgramForm::BuildLinkGroup(TQorPanelRows& rows, QWidget* page, TLinkGroupShape shape) {
    QGroupBox* link = MakeTitledGroup(page, QStringLiteral("pnlRadioChannelProp"), QStringLiteral(" Связь"));
    rows.cbxLinkChannel = MakeComboBox(link, QStringLiteral("cbxLinkChannel"),
                                       {QStringLiteral("Канал связи №1"), QStringLiteral("Канал связи №2")});
    rows.gbxLinkChannelParams = MakeTitledGroup(link, QStringLiteral("gbxLinkChannelParams"), shape.ParamsTitle);
    // The type box starts with no items.
    rows.cbxRadioChannelType = MakeComboBox(rows.gbxLinkChannelParams, QStringLiteral("cbxRadioChannelType"), {});
    // `shape` is taken by value, so its rules can be moved into the row.
    BuildDeviceNumberRow(rows, rows.gbxLinkChannelParams, std::move(shape.DeviceNumberRules));
    BuildLinkChannelSheets(rows, shape.GsmLast);

    auto* grid = new QGridLayout(link);
    AddGridRow(grid, 0, MakeLabel(link, QStringLiteral("lblLinkChannel"), shape.ChannelCaption), rows.cbxLinkChannel);
    BuildLinkCountRows(rows, link, grid, shape.CountsFirst ? 1 : 2, shape.MaxZones);
    grid->addWidget(rows.gbxLinkChannelParams, shape.CountsFirst ? 3 : 1, 0, 1, 3);
    return link;
}

// Builds the list-and-properties frame of an item page from a table of object names and captions
// picked by `page`. The list and properties pointers are written into the matching fields of
// `rows`; page-specific widgets are created inside the properties group but not laid out here.
// Only the key page fills frame.KeyID.
TQorPagedProgramForm::TItemPageFrame TQorPagedProgramForm::BuildItemPageFrame(TQorPanelRows& rows, TPanelPage page,
                                                                              const QStringList& columns,
                                                                              const QString& propsCaption, bool veto) {
    // The names are UTF-16 literals, turned into QStrings below; a null PropsCaption means the
    // caller's caption is used.
    struct TNames {
        const char16_t *Sheet, *List, *ListPanel, *ListCaption, *Props, *PropsCaption;
        TQorListView** ListField;
        QGroupBox** PropsField;
    };
    // The lambda runs immediately, so `n` is const and every field is set on each path.
    const TNames n = [&]() -> TNames {
        switch (page) {
            case TPanelPage::Zones:
                return {u"tsZones",      u"lvZoneList",       u"pnlZoneList",   u" Зоны охраны прибора",
                        u"pnlZoneProps", u" Свойства зоны №", &rows.lvZoneList, &rows.pnlZoneProps};
            case TPanelPage::AccessSystems:
                return {u"tsAccessSystem",  u"lvAccessList",
                        u"pnlAccessList",   u" Подсистемы доступа прибора",
                        u"pnlAccessProps",  u" Свойства подсистемы доступа №",
                        &rows.lvAccessList, &rows.pnlAccessProps};
            case TPanelPage::Activators:
                return {u"tsActivators",        u"lvActivatorsList",    u"pnlActivatorList",
                        u" Активаторы прибора", u"pnlActivatorProps",   u" Свойства активатора №",
                        &rows.lvActivatorsList, &rows.pnlActivatorProps};
            // Outputs is the only entry without its own properties caption, so only for this page
            // is `propsCaption` used.
            case TPanelPage::Outputs:
                return {u"tsRelays",      u"lvRelayList", u"pnlRelayList",   u" Исполнительные устройства прибора",
                        u"pnlRelayProps", nullptr,        &rows.lvRelayList, &rows.pnlRelayProps};
            // Every page not named above, user keys included, gets the user-key names.
            default:
                return {u"tsUserKeys",        u"lvUserKeysList",
                        u"pnlUserKeyList",    u" Ключи \"Хозяин\" прибора",
                        u"pnlUserKeyProps",   u" Свойства ключа \"Хозяин\" №",
                        &rows.lvUserKeysList, &rows.pnlUserKeyProps};
        }
    }();
    TItemPageFrame frame;
    frame.Page = new QWidget(FPageControl);
    frame.Page->setObjectName(QString::fromUtf16(n.Sheet));
    *n.ListField = MakeList(frame.Page, QString::fromUtf16(n.List), columns, static_cast<int>(page), veto);
    // The list panel wraps the list just stored through n.ListField.
    frame.ListPanel = MakeListPanel(frame.Page, QString::fromUtf16(n.ListPanel), QString::fromUtf16(n.ListCaption),
                                    *n.ListField);
    *n.PropsField = MakeTitledGroup(frame.Page, QString::fromUtf16(n.Props),
                                    n.PropsCaption ? QString::fromUtf16(n.PropsCaption) : propsCaption);
    QGroupBox* props = *n.PropsField;
    // These widgets are parented to the properties group but left for the caller to lay out.
    if (page == TPanelPage::AccessSystems) {
        rows.ebxAccessDelay = MakeNumberEdit(props, QStringLiteral("ebxAccessDelay"), &rows.udAccessDelay, 0, 255);
        rows.chkExitButton = MakeCheckBox(props, QStringLiteral("chkExitButton"), QStringLiteral("Кнопка выхода"));
        rows.chkAnyKeyFreePass = MakeCheckBox(props, QStringLiteral("chkAnyKeyFreePass"),
                                              QStringLiteral("Проход по любому ключу если зона не на охране"));
        rows.chkPassMsgToRadioChannel = MakeCheckBox(props, QStringLiteral("chkPassMsgToRadioChannel"),
                                                     QStringLiteral("Передавать сообщение о проходе в радиоканал"));
    } else if (page == TPanelPage::Outputs) {
        rows.cbxResetRelay = MakeCheckBox(props, QStringLiteral("cbxResetRelay"), QStringLiteral("Реле сброса"));
        rows.cbxServiceLedIndication = MakeCheckBox(props, QStringLiteral("cbxServiceLedIndication"),
                                                    QStringLiteral("Вывод на служебный светодиод клавиатуры"));
        rows.cbxATLASOutput = MakeCheckBox(props, QStringLiteral("cbxATLASOutput"),
                                           QStringLiteral("Вывод на \"Атлас\""));
    } else if (page == TPanelPage::UserKeys) {
        rows.ebxUserKeyID = MakeKeyEdit(props, QStringLiteral("ebxUserKeyID"));
        rows.spbGetUserKeyID = MakeKeyFetchButton(props, QStringLiteral("spbGetUserKeyID"));
        // The key entry and its fetch button are grouped, and the group is handed back in
        // frame.KeyID for the caller to place.
        frame.KeyID = KeyIDGroup(props, QStringLiteral("gbxUserKeyID"), rows.ebxUserKeyID, rows.spbGetUserKeyID);
    }
    return frame;
}

// The three boxes wired here must already exist, so BuildAsosRows and BuildLinkGroup must have run
// for `rows` before this call.
void TQorPagedProgramForm::FinishCommonPage(TQorPanelRows& rows, QWidget* page, std::initializer_list<QWidget*> left,
                                            std::initializer_list<QWidget*> right, std::function<void()> asosType,
                                            std::function<void()> linkChannel, std::function<void()> linkType) {
    PlaceInTwoColumns(page, left, right);
    Wire(rows.cbxASOSType, &QComboBox::currentIndexChanged, std::move(asosType));
    Wire(rows.cbxLinkChannel, &QComboBox::currentIndexChanged, std::move(linkChannel));
    Wire(rows.cbxRadioChannelType, &QComboBox::currentIndexChanged, std::move(linkType));
}

// Pages are built in tab order; the two service-key pages share BuildServiceKeyPage and differ
// only in the flag and the page index.
void TQorPagedProgramForm::BuildPanelPages(TQorPanelRows& rows) {
    rows.tsCommon = rows.BuildCommonPage();
    rows.tsLoops = rows.BuildLoopsPage();
    rows.tsZones = rows.BuildZonesPage();
    rows.tsAccessSystem = rows.BuildAccessPage();
    rows.tsActivators = rows.BuildActivatorsPage();
    rows.tsRelays = rows.BuildRelaysPage();
    rows.tsUserKeys = rows.BuildUserKeysPage();
    rows.tsGZKeys = BuildServiceKeyPage(rows, true, static_cast<int>(TPanelPage::PoliceKeys));
    rows.tsElectricKeys = BuildServiceKeyPage(rows, false, static_cast<int>(TPanelPage::ElectricianKeys));
}

// The `police` flag picks the object names, the captions, the current-index field and the fields
// of `rows` that receive the widgets. `current` points into `rows` and is read at each text
// change, so `rows` must outlive the page.
QWidget* TQorPagedProgramForm::BuildServiceKeyPage(TQorServiceKeyRows& rows, bool police, int pageIndex) {
    const std::int32_t* current = police ? &rows.CurrentPoliceKey : &rows.CurrentElectricKey;
    const QString kind = ServiceKeyKind(police);
    auto* page = new QWidget(FPageControl);
    page->setObjectName(police ? QStringLiteral("tsGZKeys") : QStringLiteral("tsElectricKeys"));
    // The list has two columns, name and ID; ShowServiceKeyText rewrites column 1.
    TQorListView* list = MakeList(page,
                                  police ? QStringLiteral("lvPoliceKeysList") : QStringLiteral("lvElectricKeysList"),
                                  {QStringLiteral("Наименование"), QStringLiteral("ID")}, pageIndex);
    QGroupBox* listPanel = MakeListPanel(
        page, police ? QStringLiteral("pnlPoliceKeyList") : QStringLiteral("pnlElectricKeyList"),
        QStringLiteral(" Ключи ") + kind + QStringLiteral(" прибора"), list);
    QGroupBox* props = MakeTitledGroup(
        page, police ? QStringLiteral("pnlPoliceKeyProps") : QStringLiteral("pnlElectricKeyProps"),
        QStringLiteral(" Свойства ключа ") + kind + QStringLiteral(" №"));
    TQorKeyPressEdit* edit = MakeKeyEdit(
        props, police ? QStringLiteral("ebxPoliceKeyID") : QStringLiteral("ebxElectricKeyID"));
    QToolButton* button = MakeKeyFetchButton(
        props, police ? QStringLiteral("spbGetPoliceKeyID") : QStringLiteral("spbGetElectricKeyID"));
    auto* layout = new QVBoxLayout(props);
    layout->addWidget(KeyIDGroup(props, police ? QStringLiteral("gbxPoliceKeyID") : QStringLiteral("gbxElectricKeyID"),
                                 edit, button));
    layout->addStretch(1);
    (police ? rows.lvPoliceKeysList : rows.lvElectricKeysList) = list;
    (police ? rows.pnlPoliceKeyProps : rows.pnlElectricKeyProps) = props;
    (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID) = edit;
    (police ? rows.spbGetPoliceKeyID : rows.spbGetElectricKeyID) = button;
    // The conditional assignments above work because both branches are lvalues of the same type,
    // so each picks the field to write. Every change of the key text, typed or fetched, updates
    // the ID cell of the key current at that moment.
    Wire(edit, &QLineEdit::textChanged, [&rows, police, current] { ShowServiceKeyText(rows, police, *current); });
    // The fetch button writes into this page's edit, which in turn updates the list through the
    // handler above.
    Wire(button, &QToolButton::clicked, [this, edit] { FetchKeyInto(edit); });
    return ListAndProperties(page, listPanel, props);
}

// For example, with `police` set and `count` 2 the rows are the police-kind name numbered 1 and 2,
// each with its key text, or the "not set" text when the key text is empty. A count of 0 or less
// gives an empty vector.
std::vector<QStringList> TQorPagedProgramForm::ServiceKeyListRows(bool police, int count,
                                                                  const std::function<TQoKey(int)>& key) {
    const QString name = QStringLiteral("Ключ ") + ServiceKeyKind(police) + QStringLiteral(" №");
    std::vector<QStringList> rows;
    for (int i = 0; i < count; ++i) rows.push_back({name + QString::number(i + 1), KeyIDText(KeyToText(key(i)))});
    return rows;
}

// The hold lives until return, around the caption and the setText; that setText also emits
// textChanged, which through the wiring in BuildServiceKeyPage rewrites the list's ID cell. The
// caption number is `index + 1`.
void TQorPagedProgramForm::ShowServiceKey(TQorServiceKeyRows& rows, bool police, int index, const TQoKey& key) {
    TQorCommitHold hold(this);
    (police ? rows.pnlPoliceKeyProps : rows.pnlElectricKeyProps)
        ->setTitle(QStringLiteral(" Свойства ключа ") + ServiceKeyKind(police) + QStringLiteral(" №") +
                   QString::number(index + 1));
    (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->setText(KeyToText(key));
}

// The && stops early, so `key` is left untouched and false is returned when the text is not
// storable; TextToKey runs only on storable text.
bool TQorPagedProgramForm::TakeServiceKey(const TQorServiceKeyRows& rows, bool police, TQoKey& key) {
    const QString text = (police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->text();
    return IsStorableKeyText(text) && TextToKey(text, key);
}

// The entry's text goes straight to column 1, with an empty text shown as "not set".
void TQorPagedProgramForm::ShowServiceKeyText(TQorServiceKeyRows& rows, bool police, int index) {
    TQorListView* list = police ? rows.lvPoliceKeysList : rows.lvElectricKeysList;
    list->Model()->SetText(index, 1, KeyIDText((police ? rows.ebxPoliceKeyID : rows.ebxElectricKeyID)->text()));
}

namespace {

// The alarm level is the index into this list, which also fills cbxAlarmLevel, so box index and
// stored level match.
const QStringList kAlarmLevels = {
    QStringLiteral("Тревога"),        QStringLiteral("Тревога связывания"),   QStringLiteral("Неисправность"),
    QStringLiteral("Предупреждение"), QStringLiteral("Многократная тревога"), QStringLiteral("Неисправность на ПЦН"),
};

// Handed out by reference through ActivationSourceTexts, so callers share this one list.
const QStringList kActivationSources = {
    QStringLiteral("Тампер прибора"),        QStringLiteral("Подбор ключа"),
    QStringLiteral("Отсутствие сети 220 В"), QStringLiteral("Разряд АКБ"),
    QStringLiteral("Принуждение"),           QStringLiteral("Неисправность канала связи"),
    QStringLiteral("Неисправность сирены"),
};

}  // namespace

// A level outside the list, or -1 from a box with no selection, shows as an empty cell.
QString TQorPagedProgramForm::AlarmLevelText(int level) { return kAlarmLevels.value(level); }

// For example, "10" with `minutes` set gives "10 мин"; otherwise the seconds suffix is added.
QString TQorPagedProgramForm::ActivatorDurationText(const QString& number, bool minutes) {
    return number + (minutes ? QStringLiteral(" мин") : QStringLiteral(" c"));
}

const QStringList& TQorPagedProgramForm::ActivationSourceTexts() { return kActivationSources; }

// Builds the activator's main parameters. Delay and duration are 0..255; the unit box's index 1
// means minutes, as ShowActivatorDurationText reads it. Changes to the level, the duration or the
// unit rewrite columns 1 and 2 of the list row rows.CurrentActivator, read at signal time.
QGroupBox* TQorPagedProgramForm::BuildActivatorParams(TQorActivatorParamRows& rows, QWidget* parent) {
    QGroupBox* main = MakeTitledGroup(parent, QStringLiteral("gbxActivatorParams"),
                                      QStringLiteral(" Основные параметры "));
    rows.cbxAlarmLevel = MakeComboBox(main, QStringLiteral("cbxAlarmLevel"), kAlarmLevels);
    rows.cbxActivatorMode = MakeComboBox(main, QStringLiteral("cbxActivatorMode"),
                                         {QStringLiteral("Непрерывный"), QStringLiteral("Пульсирующий"),
                                          QStringLiteral("Неисправность"), QStringLiteral("Предупреждение")});
    rows.ebxActivatorStartDelay = MakeNumberEdit(main, QStringLiteral("ebxActivatorStartDelay"),
                                                 &rows.udActivatorStartDelay, 0, 255);
    rows.ebxActivatorDurationTime = MakeNumberEdit(main, QStringLiteral("ebxActivatorDurationTime"),
                                                   &rows.udActivatorDurationTime, 0, 255);
    rows.cbxActivatorActionTimeInMinutes = MakeComboBox(main, QStringLiteral("cbxActivatorActionTimeInMinutes"),
                                                        {QStringLiteral("с"), QStringLiteral("мин")});
    rows.cbxActivatorCheckGuardState = MakeCheckBox(main, QStringLiteral("cbxActivatorCheckGuardState"),
                                                    QStringLiteral("Отслеживать режим охраны"));
    auto* grid = new QGridLayout(main);
    AddGridRow(grid, 0, MakeLabel(main, QStringLiteral("lblAlarmLevel"), QStringLiteral("Уровень тревоги :")),
               rows.cbxAlarmLevel);
    AddGridRow(grid, 1, MakeLabel(main, QStringLiteral("lblActivatorMode"), QStringLiteral("Тип реакции :")),
               rows.cbxActivatorMode);
    AddGridRow(grid, 2,
               MakeLabel(main, QStringLiteral("lblActivatorStartDelay"), QStringLiteral("Задержка срабатывания (c) :")),
               rows.ebxActivatorStartDelay, rows.udActivatorStartDelay);
    // The duration, its up-down and its unit side by side.
    auto* duration = new QHBoxLayout();
    // No spacing keeps the up-down flush against its entry; the 6-pixel gap separates the unit
    // box.
    duration->setSpacing(0);
    duration->addWidget(rows.ebxActivatorDurationTime);
    duration->addWidget(rows.udActivatorDurationTime);
    duration->addSpacing(6);
    duration->addWidget(rows.cbxActivatorActionTimeInMinutes);
    duration->addStretch(1);
    // The duration row is added by hand because its right side is a layout, not a single widget.
    grid->addWidget(
        MakeLabel(main, QStringLiteral("lblActivatorDurationTime"), QStringLiteral("Длительность срабатывания:")), 3,
        0);
    grid->addLayout(duration, 3, 1);
    // The guard-mode box spans both columns of row 4.
    grid->addWidget(rows.cbxActivatorCheckGuardState, 4, 0, 1, 2);
    Wire(rows.cbxAlarmLevel, &QComboBox::currentIndexChanged, [&rows] { ShowAlarmLevelText(rows); });
    Wire(rows.ebxActivatorDurationTime, &QLineEdit::textChanged, [&rows] { ShowActivatorDurationText(rows); });
    Wire(rows.cbxActivatorActionTimeInMinutes, &QComboBox::currentIndexChanged,
         [&rows] { ShowActivatorDurationText(rows); });
    return main;
}

void TQorPagedProgramForm::ShowAlarmLevelText(TQorActivatorParamRows& rows) {
    rows.lvActivatorsList->Model()->SetText(rows.CurrentActivator, 1,
                                            AlarmLevelText(rows.cbxAlarmLevel->currentIndex()));
}

// Column 2 shows the typed text unparsed plus the unit chosen in the box.
void TQorPagedProgramForm::ShowActivatorDurationText(TQorActivatorParamRows& rows) {
    rows.lvActivatorsList->Model()->SetText(
        rows.CurrentActivator, 2,
        ActivatorDurationText(rows.ebxActivatorDurationTime->text(),
                              rows.cbxActivatorActionTimeInMinutes->currentIndex() == 1));
}

// ---------------------------------------------------------------- the device number

namespace {

// A type takes a typed number from FirstTyped up to 5; it is decimal from FirstDecimal up to 3 and
// hexadecimal otherwise. For example, with FirstTyped 1 and FirstDecimal 3, types 1, 2, 4 and 5
// are hexadecimal, 3 is decimal, and 0 and 6 upward take no number.
bool NumberTyped(const TQorDeviceNumberRules& rules, int type) { return type >= rules.FirstTyped && type <= 5; }
bool NumberDecimal(const TQorDeviceNumberRules& rules, int type) { return type >= rules.FirstDecimal && type <= 3; }
// Type 3 is also the type for which ShowLinkTypeRows shows the PIMA sheet.
constexpr int kPimaLinkType = 3;

// Only the PIMA type has its own limit; every other typed number is bounded by 65535, the largest
// value with four hexadecimal digits.
std::int64_t NumberLimit(const TQorDeviceNumberRules& rules, int type) {
    return type == kPimaLinkType ? rules.PimaLimit : 65535;
}

// The number in `text` for link type `type`, or -1 when it is not one.
std::int64_t ParseNumber(const TQorDeviceNumberRules& rules, int type, const QString& text) {
    // Both readers saturate far above every limit, so an overlong number compares greater than the
    // limit instead of wrapping, and -1 marks text that is not a number.
    return NumberDecimal(rules, type) ? EditorDecimalValue(text) : EditorHexValue(text);
}

}  // namespace

// Decimal types print the plain value, with a PIMA value shown clamped to PimaLimit while the
// stored value is left as it is. Other types print at least four uppercase hexadecimal digits,
// zero-padded: 255 gives "00FF" and 65535 gives "FFFF".
QString TQorPagedProgramForm::DeviceNumberText(const TQorDeviceNumberRow& row, int type, std::int64_t value) {
    const TQorDeviceNumberRules& rules = row.DeviceNumberRules;
    if (NumberDecimal(rules, type))
        return QString::number(type == kPimaLinkType ? std::min<std::int64_t>(value, rules.PimaLimit) : value);
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// Stores the typed number into RFDeviceAddress only when the type takes one, the entry is visible,
// the text parses within the limit, and the text differs from how the stored number is shown. That
// last test keeps an out-of-range stored number: with a PimaLimit of 999 and a stored 1500 the
// entry shows "999", and leaving that text unchanged keeps 1500.
void TQorPagedProgramForm::TakeTypedDeviceNumber(TQorDeviceNumberRow& row) const {
    const TQorDeviceNumberRules& rules = row.DeviceNumberRules;
    const int t = rules.LinkType();
    // A hidden entry may hold text from an earlier type, so it is never read.
    if (!NumberTyped(rules, t) || !row.ebxDeviceAccount->isVisibleTo(this)) return;
    const QString text = row.ebxDeviceAccount->text();
    const std::int64_t value = ParseNumber(rules, t, text);
    if (value < 0 || value > NumberLimit(rules, t) || text == DeviceNumberText(row, t, row.RFDeviceAddress)) return;
    row.RFDeviceAddress = static_cast<std::int32_t>(value);
}

// The rules are moved into the row first, because the key filter, the up-down and the exit check
// below all read them from the row, which they keep by reference.
void TQorPagedProgramForm::BuildDeviceNumberRow(TQorDeviceNumberRow& row, QWidget* parent,
                                                TQorDeviceNumberRules rules) {
    row.DeviceNumberRules = std::move(rules);
    row.lblDeviceAccount = MakeLabel(parent, QStringLiteral("lblDeviceAccount"), QStringLiteral("Номер прибора :"));
    auto* edit = new TQorKeyPressEdit(parent);
    row.ebxDeviceAccount = edit;
    edit->setObjectName(QStringLiteral("ebxDeviceAccount"));
    // A four-capital entry gets a length limit and a validator; any other entry is only narrowed.
    if (row.DeviceNumberRules.FourCapitals) {
        edit->setMaxLength(4);
        edit->setValidator(new TQorCaseValidator(edit, true));
    } else {
        edit->setMaximumWidth(80);
    }
    // Digits for a decimal number, hexadecimal digits for the others.
    edit->OnKeyPress = [&row](const QString&, QChar ch) {
        // The link type is read on every key, so the filter follows type changes without being
        // rewired.
        const int t = row.DeviceNumberRules.LinkType();
        // Backspace always passes, so a bad character can be removed in any type.
        if (ch == kBackspaceChar) return ch;
        if (NumberDecimal(row.DeviceNumberRules, t)) return EditorIsDigit(ch) ? ch : QChar();
        // Returning a null QChar rejects the key; a type with no typed number lets every key
        // through, since its entry is hidden then.
        if (NumberTyped(row.DeviceNumberRules, t)) return EditorIsHexDigit(ch) ? ch : QChar();
        return ch;
    };
    // The up-down's range is the widest limit; the real stepping and bounds are done in OnClick
    // below.
    row.udDeviceAccount = new TQorUpDown(parent, QStringLiteral("udDeviceAccount"));
    row.udDeviceAccount->SetRange(0, 65535);
    // The buttons step from the number shown, when it is acceptable, else
    // from the stored one within the limit.
    row.udDeviceAccount->OnClick = [this, &row](bool up) {
        // Clicks before the form is ready are ignored.
        if (!Ready()) return;
        const TQorDeviceNumberRules& r = row.DeviceNumberRules;
        const int t = r.LinkType();
        if (!NumberTyped(r, t)) return;
        const std::int64_t limit = NumberLimit(r, t);
        const std::int64_t typed = ParseNumber(r, t, row.ebxDeviceAccount->text());
        // For example, a hexadecimal type showing "00FF" steps up to 256 and shows "0100". With
        // unreadable text and a stored 70000, the start is clamped to 65535, so up stays at 65535
        // and down gives 65534. Up never passes the limit and down never goes below 0.
        std::int64_t value = typed >= 0 && typed <= limit ? typed
                                                          : std::clamp<std::int64_t>(row.RFDeviceAddress, 0, limit);
        if (up && value < limit) ++value;
        if (!up && value > 0) --value;
        // A click stores at once, unlike typed text, which is stored only by the exit check.
        row.RFDeviceAddress = static_cast<std::int32_t>(value);
        row.ebxDeviceAccount->setText(DeviceNumberText(row, t, row.RFDeviceAddress));
    };
    // An entry that is hidden (its type changed) is never stored as typed, so
    // hiding it also ends a refusal of it; otherwise the editor would refuse
    // every page change with nothing left to correct.
    AddExitCheck(edit, [this, &row] {
        // While the checks are suspended, the current verdict is returned unchanged.
        if (ExitChecksSuspended()) return IsAllowItemChanging;
        const TQorDeviceNumberRules& r = row.DeviceNumberRules;
        const int t = r.LinkType();
        // Accept sets IsAllowItemChanging, so a hidden entry or a type without a number never
        // keeps the editor refusing.
        if (!row.ebxDeviceAccount->isVisibleTo(this) || !NumberTyped(r, t)) return Accept();
        // An emptied entry is read as zero rather than as text with no number in it.
        if (row.ebxDeviceAccount->text().isEmpty()) row.ebxDeviceAccount->setText(QStringLiteral("0"));
        const std::int64_t limit = NumberLimit(r, t);
        const std::int64_t value = ParseNumber(r, t, row.ebxDeviceAccount->text());
        // Refuse clears IsAllowItemChanging, puts focus back on the entry and shows the message,
        // so LeaveFocusedEdit then returns false and the commit stops.
        if (value < 0) return Refuse(row.ebxDeviceAccount, kEditorBadCharacters);
        // The upper bound in the message is written as the type shows numbers: "FFFF" for
        // hexadecimal types, PimaLimit in decimal for PIMA.
        if (value > limit)
            return Refuse(row.ebxDeviceAccount,
                          EditorRangeMessage(QStringLiteral("0"), DeviceNumberText(row, t, limit)));
        // Store first, then show the stored value in canonical form: a hexadecimal "FF" becomes
        // 255 and is shown as "00FF", and a decimal "007" is shown as "7".
        TakeTypedDeviceNumber(row);
        row.ebxDeviceAccount->setText(DeviceNumberText(row, t, row.RFDeviceAddress));
        return Accept();
    });
}

// The three reset boxes do not act on each other here; each click calls `clicked` with the box
// that was clicked, and the caller decides how the others react.
QGroupBox* TQorPagedProgramForm::BuildActivatorReset(TQorActivatorParamRows& rows, QWidget* parent,
                                                     std::function<void(QCheckBox*)> clicked) {
    QGroupBox* reset = MakeTitledGroup(parent, QStringLiteral("gbxActivatorReset"),
                                       QStringLiteral(" Отключение активатора "));
    rows.chkActivatorResetByButton = MakeCheckBox(reset, QStringLiteral("chkActivatorResetByButton"),
                                                  QStringLiteral("Сброс кнопкой"));
    rows.chkActivatorResetByKey = MakeCheckBox(reset, QStringLiteral("chkActivatorResetByKey"),
                                               QStringLiteral("Сброс ключом"));
    rows.chkActivatorNoReset = MakeCheckBox(reset, QStringLiteral("chkActivatorNoReset"), QStringLiteral("Без сброса"));
    auto* resetLayout = new QVBoxLayout(reset);
    for (QCheckBox* box : {rows.chkActivatorResetByButton, rows.chkActivatorResetByKey, rows.chkActivatorNoReset}) {
        resetLayout->addWidget(box);
        // The handler keeps its own copy of `clicked` and the box, so each box reports itself.
        Wire(box, &QCheckBox::clicked, [clicked, box] { clicked(box); });
    }
    return reset;
}

// Shows the sheet and rows that fit link type `type`: PIMA for type 3, Contact ID for 4 and 5, GSM
// for 7 when the editor has a GSM sheet, and the empty sheet otherwise. The device number row is
// visible only for typed types and the self-test widgets only for a type above 0. A hidden number
// entry is then accepted by its exit check, which ends any refusal of it.
void TQorPagedProgramForm::ShowLinkTypeRows(TQorLinkSheetRows& sheets, TQorDeviceNumberRow& number,
                                            QStackedWidget* sheetPages, QWidget* emptySheet, QWidget* gsmSheet,
                                            std::initializer_list<QWidget*> selfTest, int type, bool offered) {
    const std::initializer_list<QWidget*> numberRow = {number.lblDeviceAccount, number.ebxDeviceAccount,
                                                       number.udDeviceAccount};
    if (!offered) {
        // The device keeps no link parameters beyond the type, so no entry is
        // offered whose value would be dropped.
        sheetPages->setCurrentWidget(emptySheet);
        // Both lists are hidden in one pass, and the number text is left as it was.
        for (const std::initializer_list<QWidget*>& row : {numberRow, selfTest})
            for (QWidget* w : row) w->setVisible(false);
        return;
    }
    QWidget* sheet = emptySheet;
    if (type == kPimaLinkType) sheet = sheets.tsPimaProps;
    else if (type == 4 || type == 5) sheet = sheets.tsContactIDProps;
    else if (type == 7 && gsmSheet != nullptr) sheet = gsmSheet;
    // The sheet is chosen by widget, so it does not depend on the order the sheets were added to
    // the stack.
    sheetPages->setCurrentWidget(sheet);
    for (QWidget* w : numberRow) w->setVisible(NumberTyped(number.DeviceNumberRules, type));
    for (QWidget* w : selfTest) w->setVisible(type > 0);
    // The PIMA limit applies to what is shown; the number itself stays as it
    // was until the installer edits it or the settings are committed.
    if (type >= number.DeviceNumberRules.FirstTyped)
        number.ebxDeviceAccount->setText(DeviceNumberText(number, type, number.RFDeviceAddress));
}
