// The Pelna program editor: the loops, zones and access-control pages.
#include "app/uPelnaProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

// The loop types as the list shows them.
const QString kLoopTypeTexts[] = {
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

const QStringList kReactionTexts = {QStringLiteral("750 мс"), QStringLiteral("500 мс"), QStringLiteral("250 мс"),
                                    QStringLiteral(" 60 мс")};

// Index of the last entry in both type lists; cbxLoopTypeChange and StoreLoop both single out this
// type, whose only parameter is the relay number.
constexpr int kFireExtinguishingLoop = 7;

// Shows or hides a parameter row's label, number edit and up-down control together, so no part of
// a row is left visible without the others.
void SetRowVisible(QLabel* label, QWidget* edit, QWidget* upDown, bool visible) {
    label->setVisible(visible);
    edit->setVisible(visible);
    upDown->setVisible(visible);
}

}  // namespace

// Types outside 0..7 give an empty string rather than reading past the eight-entry array.
QString TfrmPelnaProgramForm::LoopTypeText(int type) { return type >= 0 && type < 8 ? kLoopTypeTexts[type] : QString(); }

// QStringList::value returns an empty string for an index outside 0..3, so an out-of-range stored
// reaction shows as a blank cell.
QString TfrmPelnaProgramForm::LoopReactionText(int reaction) { return kReactionTexts.value(reaction); }

// ---------------------------------------------------------------- loops

QWidget* TfrmPelnaProgramForm::BuildLoopsPage() {
    auto* page = new QWidget(pcMainPelna);
    page->setObjectName(QStringLiteral("tsLoops"));
    // The list's columns are name, type, reaction and zones; cbxLoopTypeChange,
    // cbxLoopReactionChange and UpdateLoopZonesColumn write to columns 1, 2 and 3 by index.
    lvLoopList = MakeList(page, QStringLiteral("lvLoopList"),
                          {QStringLiteral("Наименование"), QStringLiteral("Тип шлейфа"), QStringLiteral("Реакция"),
                           QStringLiteral("Зоны, в которые входит шлейф")},
                          static_cast<int>(TPelnaPage::Loops));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlLoopList"), QStringLiteral(" Шлейфы прибора"), lvLoopList);

    pnlLoopProps = MakeTitledGroup(page, QStringLiteral("pnlLoopProps"), QStringLiteral(" Свойства шлейфа №"));
    QGroupBox* typeGroup = MakeTitledGroup(pnlLoopProps, QStringLiteral("gbxLoopType"), QStringLiteral(" Тип шлейфа "));
    cbxLoopType = MakeComboBox(typeGroup, QStringLiteral("cbxLoopType"), kLoopTypeNames);
    (new QVBoxLayout(typeGroup))->addWidget(cbxLoopType);

    gbxCommonLoopParams = MakeTitledGroup(pnlLoopProps, QStringLiteral("gbxCommonLoopParams"), QString());
    lblLoopReaction = MakeLabel(gbxCommonLoopParams, QStringLiteral("lblLoopReaction"),
                                QStringLiteral("Время реакции шлейфа (c):"));
    cbxLoopReaction = MakeComboBox(gbxCommonLoopParams, QStringLiteral("cbxLoopReaction"), kReactionTexts);
    lblLoopParam1 = MakeLabel(gbxCommonLoopParams, QStringLiteral("lblLoopParam1"), QString());
    // Both parameter rows start at 0..255; cbxLoopTypeChange narrows row 1 to 1..6 for the
    // fire-extinguishing type.
    ebxLoopParam1 = MakeNumberEdit(gbxCommonLoopParams, QStringLiteral("ebxLoopParam1"), &udLoopParam1, 0, 255);
    lblLoopParam2 = MakeLabel(gbxCommonLoopParams, QStringLiteral("lblLoopParam2"), QString());
    ebxLoopParam2 = MakeNumberEdit(gbxCommonLoopParams, QStringLiteral("ebxLoopParam2"), &udLoopParam2, 0, 255);
    auto* params = new QGridLayout(gbxCommonLoopParams);
    AddGridRow(params, 0, lblLoopReaction, cbxLoopReaction);
    AddGridRow(params, 1, lblLoopParam1, ebxLoopParam1, udLoopParam1);
    AddGridRow(params, 2, lblLoopParam2, ebxLoopParam2, udLoopParam2);

    QGroupBox* links = MakeTitledGroup(pnlLoopProps, QStringLiteral("gbxLoopLinks"),
                                       QStringLiteral(" Связывание с другими шлейфами "));
    chkLoopLinkDown = MakeCheckBox(links, QStringLiteral("chkLoopLinkDown"), QStringLiteral("Связывание с предыдущим"));
    chkLoopLinkUp = MakeCheckBox(links, QStringLiteral("chkLoopLinkUp"), QStringLiteral("Связывание с последующим"));
    auto* linkLayout = new QVBoxLayout(links);
    linkLayout->addWidget(chkLoopLinkDown);
    linkLayout->addWidget(chkLoopLinkUp);

    auto* props = new QVBoxLayout(pnlLoopProps);
    props->addWidget(typeGroup);
    props->addWidget(gbxCommonLoopParams);
    props->addWidget(links);
    props->addStretch(1);

    // currentIndexChanged also fires when ShowLoop sets the index in code, so the parameter rows
    // and list cells follow both user and program changes.
    Wire(cbxLoopType, &QComboBox::currentIndexChanged, [this] { cbxLoopTypeChange(); });
    Wire(cbxLoopReaction, &QComboBox::currentIndexChanged, [this] { cbxLoopReactionChange(); });
    // textEdited fires only for typing, not for text set in code, so FLoopParam1Edited marks a
    // real installer change of row 1; StoreLoop relies on this to keep an out-of-range relay.
    Wire(ebxLoopParam1, &QLineEdit::textEdited, [this] { FLoopParam1Edited = true; });
    // Clicking the up-down control also counts as an edit of row 1.
    udLoopParam1->OnClick = [this](bool) { FLoopParam1Edited = true; };
    return ListAndProperties(page, listPanel, pnlLoopProps);
}

// One row per loop, numbered from 1, with the type and reaction texts and the zones that contain
// the loop.
std::vector<QStringList> TfrmPelnaProgramForm::LoopRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < DeviceMaxLoopCount; ++i) {
        const TPelnaLoop loop = FData->Loop(i);
        rows.push_back({QStringLiteral("Шлейф №") + QString::number(i + 1), LoopTypeText(loop.Type),
                        LoopReactionText(loop.Reaction), LoopZonesText(i)});
    }
    return rows;
}

// The index check guards FData->Loop against a missing or stale selection.
void TfrmPelnaProgramForm::ShowLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    TQorCommitHold hold(this);
    // Cleared before the controls are filled, so values loaded here never count as the installer's
    // edit.
    FLoopParam1Edited = false;
    pnlLoopProps->setTitle(QStringLiteral(" Свойства шлейфа №") + QString::number(CurrentLoop + 1));
    const TPelnaLoop loop = FData->Loop(CurrentLoop);
    cbxLoopType->setCurrentIndex(loop.Type);
    cbxLoopReaction->setCurrentIndex(loop.Reaction);
    // setCurrentIndex emits no signal when the index does not change, so the rows are refreshed
    // explicitly for a loop whose type matches the one shown before.
    cbxLoopTypeChange();
    chkLoopLinkDown->setChecked(loop.LinkedWithPrevious);
    chkLoopLinkUp->setChecked(loop.LinkedWithNext);
}

// The parameter rows of the selected type, filled from the loop's stored bytes.
void TfrmPelnaProgramForm::cbxLoopTypeChange() {
    // currentIndex is -1 while the box is empty; that case and a stale CurrentLoop are ignored.
    const int type = cbxLoopType->currentIndex();
    if (type < 0 || CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    // Values come from the stored loop, not the widgets, so switching the type shows the stored
    // value of the field that type uses and discards unsaved edits of the rows.
    const TPelnaLoop loop = FData->Loop(CurrentLoop);
    switch (type) {
        // Type 0 uses both rows, for the entry delay and the exit delay.
        case 0:
            lblLoopParam1->setText(QStringLiteral("Задержка входа (с):"));
            lblLoopParam2->setText(QStringLiteral("Задержка выхода (с): "));
            udLoopParam1->SetRange(0, 255);
            udLoopParam1->SetPosition(loop.EntryDelay);
            udLoopParam2->SetRange(0, 255);
            udLoopParam2->SetPosition(loop.ExitDelay);
            SetRowVisible(lblLoopParam1, ebxLoopParam1, udLoopParam1, true);
            SetRowVisible(lblLoopParam2, ebxLoopParam2, udLoopParam2, true);
            break;
        // Types 1 and 2 have no parameters, so both rows are hidden.
        case 1:
        case 2:
            lblLoopParam1->setText(QString());
            lblLoopParam2->setText(QString());
            SetRowVisible(lblLoopParam1, ebxLoopParam1, udLoopParam1, false);
            SetRowVisible(lblLoopParam2, ebxLoopParam2, udLoopParam2, false);
            break;
        case kFireExtinguishingLoop:
            lblLoopParam1->setText(QStringLiteral("№ исполнительного реле :"));
            lblLoopParam2->setText(QString());
            // Relays run 1 to 6 here; StoreLoop clamps the stored value to the same range unless
            // keepRelay applies.
            udLoopParam1->SetRange(1, 6);
            udLoopParam1->SetPosition(loop.OutputRelay);
            SetRowVisible(lblLoopParam1, ebxLoopParam1, udLoopParam1, true);
            SetRowVisible(lblLoopParam2, ebxLoopParam2, udLoopParam2, false);
            break;
        // Types 3 to 6 take a verification time in row 1; row 2 appears only when FData offers ADC
        // correction.
        default:  // the fire types
            lblLoopParam1->setText(QStringLiteral("Время верификации (с):"));
            udLoopParam1->SetRange(0, 255);
            udLoopParam1->SetPosition(loop.VerificationTime);
            SetRowVisible(lblLoopParam1, ebxLoopParam1, udLoopParam1, true);
            if (FData->AdcCorrectionOffered()) {
                lblLoopParam2->setText(QStringLiteral("Коррекция уровня АЦП :"));
                udLoopParam2->SetRange(0, 255);
                udLoopParam2->SetPosition(loop.AdcCorrection);
                SetRowVisible(lblLoopParam2, ebxLoopParam2, udLoopParam2, true);
            } else {
                lblLoopParam2->setText(QString());
                SetRowVisible(lblLoopParam2, ebxLoopParam2, udLoopParam2, false);
            }
            break;
    }
    // The type column changes at once, before StoreLoop writes the loop, so the list follows the
    // box while the installer edits.
    lvLoopList->Model()->SetText(CurrentLoop, 1, LoopTypeText(type));
}

void TfrmPelnaProgramForm::cbxLoopReactionChange() {
    // Like the type column, the reaction column follows the box before the loop is stored; an
    // index of -1 gives an empty cell.
    lvLoopList->Model()->SetText(CurrentLoop, 2, LoopReactionText(cbxLoopReaction->currentIndex()));
}

// Writes the controls back into the current loop; it starts from the stored loop, so fields the
// chosen type does not use keep their stored values.
void TfrmPelnaProgramForm::StoreLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    TPelnaLoop loop = FData->Loop(CurrentLoop);
    // Relay 7 of a fire-extinguishing loop cannot be shown (relays 1 to 6);
    // it stays as stored unless the installer sets the relay.
    const bool keepRelay = !FLoopParam1Edited && loop.Type == kFireExtinguishingLoop && loop.OutputRelay == 7;
    // The clamps keep each field in its table range: an empty box (-1) stores type 0 and reaction
    // 0.
    loop.Type = static_cast<std::uint8_t>(std::clamp(cbxLoopType->currentIndex(), 0, 7));
    loop.Reaction = static_cast<std::uint8_t>(std::clamp(cbxLoopReaction->currentIndex(), 0, 3));
    loop.LinkedWithNext = chkLoopLinkUp->isChecked();
    loop.LinkedWithPrevious = chkLoopLinkDown->isChecked();
    // Both rows are read whatever their visibility; the switch then decides which fields receive
    // them.
    const auto row1 = static_cast<std::uint8_t>(udLoopParam1->Value());
    const auto row2 = static_cast<std::uint8_t>(udLoopParam2->Value());
    switch (loop.Type) {
        case 0:
            loop.EntryDelay = row1;
            loop.ExitDelay = row2;
            break;
        case 1:
        case 2: break;
        case kFireExtinguishingLoop:
            // Values outside 1..6 are pulled to the nearest end: 0 becomes 1, 9 becomes 6.
            loop.OutputRelay = keepRelay ? 7 : std::clamp<std::uint8_t>(row1, 1, 6);
            break;
        default:
            // For types 3 to 6 row 2 is stored as AdcCorrection.
            loop.VerificationTime = row1;
            loop.AdcCorrection = row2;
            break;
    }
    FData->SetLoop(CurrentLoop, loop);
}

// Inverts the zone masks: bit z of the result is set when zone z's LoopMask holds bit loop. For
// loop 2, zone 0 with mask 0b0100 and zone 3 with mask 0b0110 give 0b1001, zones 1 and 4.
QString TfrmPelnaProgramForm::LoopZonesText(int loop) const {
    std::uint32_t zones = 0;
    // Zones are counted with DeviceMaxLoopCount, the same count used for loops throughout this
    // page set.
    for (int z = 0; z < DeviceMaxLoopCount; ++z)
        if ((FData->Zone(z).LoopMask >> loop) & 1u) zones |= 1u << z;
    return ItemListText(zones, DeviceMaxLoopCount);
}

// The zones column is derived from every zone's mask, so it is rebuilt for all loops after any
// zone is stored.
void TfrmPelnaProgramForm::UpdateLoopZonesColumn() {
    for (int j = 0; j < DeviceMaxLoopCount; ++j) lvLoopList->Model()->SetText(j, 3, LoopZonesText(j));
}

// ---------------------------------------------------------------- zones

QWidget* TfrmPelnaProgramForm::BuildZonesPage() {
    auto* page = new QWidget(pcMainPelna);
    page->setObjectName(QStringLiteral("tsZones"));
    // Columns are name and member loops; clbxLoopsOfZoneClickCheck writes column 1.
    lvZoneList = MakeList(page, QStringLiteral("lvZoneList"),
                          {QStringLiteral("Наименование"), QStringLiteral("Шлейфы, входящие в зону")},
                          static_cast<int>(TPelnaPage::Zones));
    QGroupBox* listPanel =
        MakeListPanel(page, QStringLiteral("pnlZoneList"), QStringLiteral(" Зоны охраны прибора"), lvZoneList);

    pnlZoneProps = MakeTitledGroup(page, QStringLiteral("pnlZoneProps"), QStringLiteral(" Свойства зоны №"));
    QGroupBox* loops = MakeTitledGroup(pnlZoneProps, QStringLiteral("gbxLoopsOfZone"),
                                       QStringLiteral(" Шлейфы, входящие в зону "));
    clbxLoopsOfZone = new TQorCheckListBox(loops, QStringLiteral("clbxLoopsOfZone"));
    (new QVBoxLayout(loops))->addWidget(clbxLoopsOfZone);
    lblZoneDelay = MakeLabel(pnlZoneProps, QStringLiteral("lblZoneDelay"),
                             QStringLiteral("Задержка подтверждения снятия (с) :"));
    ebxZoneDelay = MakeNumberEdit(pnlZoneProps, QStringLiteral("ebxZoneDelay"), &udZoneDelay, 0, 255);
    chkUD2Indication = MakeCheckBox(pnlZoneProps, QStringLiteral("chkUD2Indication"),
                                    QStringLiteral("Индикация на устройстве доступа №2"));
    auto* props = new QGridLayout(pnlZoneProps);
    props->addWidget(loops, 0, 0, 1, 3);
    AddGridRow(props, 1, lblZoneDelay, ebxZoneDelay, udZoneDelay);
    props->addWidget(chkUD2Indication, 2, 0, 1, 3);
    props->setRowStretch(3, 1);

    // The handler runs only when Ready() returns true.
    clbxLoopsOfZone->OnClickCheck = [this] {
        if (Ready()) clbxLoopsOfZoneClickCheck();
    };
    return ListAndProperties(page, listPanel, pnlZoneProps);
}

// One row per zone, numbered from 1, with the loops it contains.
std::vector<QStringList> TfrmPelnaProgramForm::ZoneRows() const {
    std::vector<QStringList> rows;
    for (int z = 0; z < DeviceMaxLoopCount; ++z)
        rows.push_back({QStringLiteral("Зона охраны №") + QString::number(z + 1), ZoneLoopsText(z)});
    return rows;
}

void TfrmPelnaProgramForm::ShowZone() {
    // The index check guards FData->Zone against a missing or stale selection.
    if (CurrentZone < 0 || CurrentZone >= DeviceMaxLoopCount) return;
    TQorCommitHold hold(this);
    pnlZoneProps->setTitle(QStringLiteral(" Свойства зоны №") + QString::number(CurrentZone + 1));
    const TPelnaZone zone = FData->Zone(CurrentZone);
    clbxLoopsOfZone->SetCheckedMask(zone.LoopMask, DeviceMaxLoopCount);
    udZoneDelay->SetPosition(zone.DisarmConfirmDelay);
    // The access-device-2 box is filled only on devices with two access devices; otherwise it
    // keeps whatever state it had.
    if (DeviceMaxUDCount == 2) chkUD2Indication->setChecked(zone.ShownOnAccessDevice2);
}

void TfrmPelnaProgramForm::StoreZone() {
    if (CurrentZone < 0 || CurrentZone >= DeviceMaxLoopCount) return;
    // A fresh zone is built, so every stored field comes from the controls rather than from the
    // previous value.
    TPelnaZone zone;
    // The cast keeps only the low eight bits of the checked mask.
    zone.LoopMask = static_cast<std::uint8_t>(clbxLoopsOfZone->CheckedMask(DeviceMaxLoopCount));
    zone.DisarmConfirmDelay = static_cast<std::uint8_t>(udZoneDelay->Value());
    // Devices with fewer or more than two access devices always store false here, whatever the box
    // shows.
    zone.ShownOnAccessDevice2 = DeviceMaxUDCount == 2 && chkUD2Indication->isChecked();
    FData->SetZone(CurrentZone, zone);
    // A zone's loop set feeds the zones column of the loops page, so that column is rebuilt after
    // each zone is stored.
    UpdateLoopZonesColumn();
}

// Updates the list from the check boxes on each click, before StoreZone writes the zone.
void TfrmPelnaProgramForm::clbxLoopsOfZoneClickCheck() {
    lvZoneList->Model()->SetText(CurrentZone, 1,
                                 ItemListText(clbxLoopsOfZone->CheckedMask(DeviceMaxLoopCount), DeviceMaxLoopCount));
}

QString TfrmPelnaProgramForm::ZoneLoopsText(int zone) const {
    return ItemListText(FData->Zone(zone).LoopMask, DeviceMaxLoopCount);
}

// ---------------------------------------------------------------- access control

QWidget* TfrmPelnaProgramForm::BuildAccessPage() {
    auto* page = new QWidget(pcMainPelna);
    page->setObjectName(QStringLiteral("tsAccessSystem"));
    // Columns are name, exit button and zones; chkExitButtonClick writes column 1 and
    // clbxAccessZonesClickCheck writes column 2.
    lvAccessList = MakeList(page, QStringLiteral("lvAccessList"),
                            {QStringLiteral("Наименование"), QStringLiteral("Кнопка выхода"),
                             QStringLiteral("Зоны, входящие в подсистему доступа")},
                            static_cast<int>(TPelnaPage::AccessSystems));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlAccessList"),
                                         QStringLiteral(" Подсистемы доступа прибора"), lvAccessList);

    pnlAccessProps =
        MakeTitledGroup(page, QStringLiteral("pnlAccessProps"), QStringLiteral(" Свойства подсистемы доступа №"));
    QGroupBox* zones = MakeTitledGroup(pnlAccessProps, QStringLiteral("gbxAccessZones"),
                                       QStringLiteral(" Зоны, входящие в подсистему доступа "));
    clbxAccessZones = new TQorCheckListBox(zones, QStringLiteral("clbxAccessZones"));
    (new QVBoxLayout(zones))->addWidget(clbxAccessZones);
    lblAccessDelay = MakeLabel(pnlAccessProps, QStringLiteral("lblAccessDelay"),
                               QStringLiteral("Задержка взятия на охрану (с) :"));
    ebxAccessDelay = MakeNumberEdit(pnlAccessProps, QStringLiteral("ebxAccessDelay"), &udAccessDelay, 0, 255);
    chkExitButton = MakeCheckBox(pnlAccessProps, QStringLiteral("chkExitButton"), QStringLiteral("Кнопка выхода"));
    chkAnyKeyFreePass = MakeCheckBox(pnlAccessProps, QStringLiteral("chkAnyKeyFreePass"),
                                     QStringLiteral("Проход по любому ключу если зона не на охране"));
    chkPassMsgToRadioChannel = MakeCheckBox(pnlAccessProps, QStringLiteral("chkPassMsgToRadioChannel"),
                                            QStringLiteral("Передавать сообщение о проходе в радиоканал"));
    QGroupBox* loops = MakeTitledGroup(pnlAccessProps, QStringLiteral("gbxAccessLoops"),
                                       QStringLiteral(" Шлейфы с установленной кнопкой СКД "));
    // The loop list carries one entry per loop plus, at index DeviceMaxLoopCount, an entry for the
    // disarm-confirm button, as ShowAccessSubsystem and StoreAccessSubsystem use it.
    clbxAccessLoops = new TQorCheckListBox(loops, QStringLiteral("clbxAccessLoops"));
    (new QVBoxLayout(loops))->addWidget(clbxAccessLoops);
    auto* props = new QGridLayout(pnlAccessProps);
    props->addWidget(zones, 0, 0, 1, 3);
    AddGridRow(props, 1, lblAccessDelay, ebxAccessDelay, udAccessDelay);
    props->addWidget(chkExitButton, 2, 0, 1, 3);
    props->addWidget(chkAnyKeyFreePass, 3, 0, 1, 3);
    props->addWidget(chkPassMsgToRadioChannel, 4, 0, 1, 3);
    props->addWidget(loops, 5, 0, 1, 3);

    // The handler runs only when Ready() returns true.
    clbxAccessZones->OnClickCheck = [this] {
        if (Ready()) clbxAccessZonesClickCheck();
    };
    // clicked fires only on user action, not on setChecked, so ShowAccessSubsystem filling the box
    // does not rewrite the list.
    Wire(chkExitButton, &QCheckBox::clicked, [this] { chkExitButtonClick(); });
    return ListAndProperties(page, listPanel, pnlAccessProps);
}

std::vector<QStringList> TfrmPelnaProgramForm::AccessRows() const {
    std::vector<QStringList> rows;
    // One row per access subsystem, numbered from 1, with the exit-button text and the member
    // zones.
    for (int a = 0; a < DeviceMaxACSCount; ++a) {
        const TPelnaAccessSystem acs = FData->AccessSystem(a);
        rows.push_back({QStringLiteral("Подсистема доступа №") + QString::number(a + 1),
                        acs.ExitButton ? QStringLiteral("Есть") : QStringLiteral("Нет"), AccessZonesText(a)});
    }
    return rows;
}

void TfrmPelnaProgramForm::ShowAccessSubsystem() {
    // The index check guards FData->AccessSystem against a missing or stale selection.
    if (CurrentACS < 0 || CurrentACS >= DeviceMaxACSCount) return;
    TQorCommitHold hold(this);
    pnlAccessProps->setTitle(QStringLiteral(" Свойства подсистемы доступа №") + QString::number(CurrentACS + 1));
    const TPelnaAccessSystem acs = FData->AccessSystem(CurrentACS);
    // Zones are counted with DeviceMaxLoopCount as well, matching the zones page.
    const int loops = DeviceMaxLoopCount;
    clbxAccessZones->SetCheckedMask(acs.ZoneMask, loops);
    chkExitButton->setChecked(acs.ExitButton);
    chkAnyKeyFreePass->setChecked(acs.AnyKeyPassWhenDisarmed);
    clbxAccessLoops->SetCheckedMask(acs.ButtonLoopMask, loops);
    // The entry after the loop entries carries DisarmConfirmButton rather than a loop.
    clbxAccessLoops->SetChecked(loops, acs.DisarmConfirmButton);
    chkPassMsgToRadioChannel->setChecked(acs.ReportPassage);
    udAccessDelay->SetPosition(acs.ArmingDelay);
}

void TfrmPelnaProgramForm::StoreAccessSubsystem() {
    if (CurrentACS < 0 || CurrentACS >= DeviceMaxACSCount) return;
    const int loops = DeviceMaxLoopCount;
    // A fresh record is built, so every stored field comes from the controls.
    TPelnaAccessSystem acs;
    // Both mask casts keep only the low eight bits of the checked masks.
    acs.ZoneMask = static_cast<std::uint8_t>(clbxAccessZones->CheckedMask(loops));
    acs.ExitButton = chkExitButton->isChecked();
    acs.AnyKeyPassWhenDisarmed = chkAnyKeyFreePass->isChecked();
    acs.ButtonLoopMask = static_cast<std::uint8_t>(clbxAccessLoops->CheckedMask(loops));
    // Reads the extra entry at index DeviceMaxLoopCount, the counterpart of SetChecked in
    // ShowAccessSubsystem.
    acs.DisarmConfirmButton = clbxAccessLoops->Checked(loops);
    acs.ReportPassage = chkPassMsgToRadioChannel->isChecked();
    acs.ArmingDelay = static_cast<std::uint8_t>(udAccessDelay->Value());
    FData->SetAccessSystem(CurrentACS, acs);
}

// Updates the zones column on each check click, before StoreAccessSubsystem writes the subsystem.
void TfrmPelnaProgramForm::clbxAccessZonesClickCheck() {
    lvAccessList->Model()->SetText(CurrentACS, 2,
                                   ItemListText(clbxAccessZones->CheckedMask(DeviceMaxLoopCount), DeviceMaxLoopCount));
}

// Keeps the exit-button column in step with the box as it is clicked.
void TfrmPelnaProgramForm::chkExitButtonClick() {
    lvAccessList->Model()->SetText(CurrentACS, 1,
                                   chkExitButton->isChecked() ? QStringLiteral("Есть") : QStringLiteral("Нет"));
}

// Formats the stored zone mask of one subsystem for the zones column, with the same count as the
// check list.
QString TfrmPelnaProgramForm::AccessZonesText(int acs) const {
    return ItemListText(FData->AccessSystem(acs).ZoneMask, DeviceMaxLoopCount);
}
