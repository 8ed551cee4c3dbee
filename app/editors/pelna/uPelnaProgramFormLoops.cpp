// The Pelna program editor: the loops, zones and access-control pages.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

// ---------------------------------------------------------------- loops

QWidget* TfrmPelnaProgramForm::BuildLoopsPage() {
    // BuildLoopPage gets a pointer to CurrentLoop so the shared loop page can update the
    // selection, and it gets the type-change handler to call.
    QWidget* page = BuildLoopPage(*this, static_cast<int>(TPelnaPage::Loops), &CurrentLoop,
                                  [this] { cbxLoopTypeChange(); });
    // FLoopParam1Edited records whether the installer touched parameter 1, by typing or by the
    // up-down. StoreLoop relies on it to keep relay 7.
    Wire(ebxLoopParam1, &QLineEdit::textEdited, [this] { FLoopParam1Edited = true; });
    udLoopParam1->OnClick = [this](bool) { FLoopParam1Edited = true; };
    return page;
}

std::vector<QStringList> TfrmPelnaProgramForm::LoopRows() const {
    std::vector<QStringList> rows;
    // Each row's zones column comes from LoopZonesText, which looks the loop up in every zone's
    // mask.
    for (int i = 0; i < DeviceMaxLoopCount; ++i) rows.push_back(LoopRow(i, FData->Loop(i), LoopZonesText(i)));
    return rows;
}

void TfrmPelnaProgramForm::ShowLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    TQorCommitHold hold(this);
    // The flag is cleared before showing, so it reflects only edits made since this loop was
    // shown.
    FLoopParam1Edited = false;
    ShowLoopRows(*this, CurrentLoop, FData->Loop(CurrentLoop));
    // The type handler is called directly after the rows are filled, so the parameter rows match
    // the loop's stored type.
    cbxLoopTypeChange();
}

// The parameter rows of the selected type, filled from the loop's stored bytes.
void TfrmPelnaProgramForm::cbxLoopTypeChange() {
    const int type = cbxLoopType->currentIndex();
    // A type of -1 (empty combo) or a loop outside the range shows nothing.
    if (type < 0 || CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    // Only kShownRelayCount relays are offered in the rows. Whether ADC correction rows appear
    // depends on the panel data.
    ShowLoopTypeRows(*this, CurrentLoop, type, LoopParamsOf(FData->Loop(CurrentLoop)), kShownRelayCount,
                     FData->AdcCorrectionOffered());
}

void TfrmPelnaProgramForm::cbxLoopReactionChange() { ShowLoopReactionText(*this, CurrentLoop); }

void TfrmPelnaProgramForm::StoreLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= DeviceMaxLoopCount) return;
    TPelnaLoop loop = FData->Loop(CurrentLoop);
    // Relay 7 of a fire-extinguishing loop cannot be shown (relays 1 to 6);
    // it stays as stored unless the installer sets the relay.
    const bool keepRelay = !FLoopParam1Edited && loop.Type == kQorFireExtinguishingLoop && loop.OutputRelay == 7;
    TakeLoopRows(*this, loop, kShownRelayCount);
    if (keepRelay && loop.Type == kQorFireExtinguishingLoop) loop.OutputRelay = 7;
    FData->SetLoop(CurrentLoop, loop);
}

// This reverses the zones' masks. Bit z of the result is set when zone z includes this loop. For
// example, loop 2 in zones 0 and 3 gives 0b1001, which ItemListText turns into the list text.
QString TfrmPelnaProgramForm::LoopZonesText(int loop) const {
    std::uint32_t zones = 0;
    for (int z = 0; z < DeviceMaxLoopCount; ++z)
        if ((FData->Zone(z).LoopMask >> loop) & 1u) zones |= 1u << z;
    return ItemListText(zones, DeviceMaxLoopCount);
}

// After one zone changes, any loop's zone list may change, so column 3 is rebuilt for every loop.
void TfrmPelnaProgramForm::UpdateLoopZonesColumn() {
    for (int j = 0; j < DeviceMaxLoopCount; ++j) lvLoopList->Model()->SetText(j, 3, LoopZonesText(j));
}

// ---------------------------------------------------------------- zones

QWidget* TfrmPelnaProgramForm::BuildZonesPage() {
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Zones, {QStringLiteral("Наименование"), QStringLiteral("Шлейфы, входящие в зону")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* loops = MakeTitledGroup(pnlZoneProps, QStringLiteral("gbxLoopsOfZone"),
                                       QStringLiteral(" Шлейфы, входящие в зону "));
    // The items are added in InitLists, one per loop, so item i is bit i of the zone's LoopMask.
    clbxLoopsOfZone = new TQorCheckListBox(loops, QStringLiteral("clbxLoopsOfZone"));
    (new QVBoxLayout(loops))->addWidget(clbxLoopsOfZone);
    lblZoneDelay = MakeLabel(pnlZoneProps, QStringLiteral("lblZoneDelay"),
                             QStringLiteral("Задержка подтверждения снятия (с) :"));
    // The 0 to 255 range fits the one-byte DisarmConfirmDelay that StoreZone writes.
    ebxZoneDelay = MakeNumberEdit(pnlZoneProps, QStringLiteral("ebxZoneDelay"), &udZoneDelay, 0, 255);
    chkUD2Indication = MakeCheckBox(pnlZoneProps, QStringLiteral("chkUD2Indication"),
                                    QStringLiteral("Индикация на устройстве доступа №2"));
    auto* props = new QGridLayout(pnlZoneProps);
    props->addWidget(loops, 0, 0, 1, 3);
    AddGridRow(props, 1, lblZoneDelay, ebxZoneDelay, udZoneDelay);
    props->addWidget(chkUD2Indication, 2, 0, 1, 3);
    props->setRowStretch(3, 1);

    // Ready() keeps check clicks made before the form is ready from rewriting the zones list.
    clbxLoopsOfZone->OnClickCheck = [this] {
        if (Ready()) clbxLoopsOfZoneClickCheck();
    };
    return ListAndProperties(page, listPanel, pnlZoneProps);
}

std::vector<QStringList> TfrmPelnaProgramForm::ZoneRows() const {
    std::vector<QStringList> rows;
    for (int z = 0; z < DeviceMaxLoopCount; ++z)
        rows.push_back({QStringLiteral("Зона охраны №") + QString::number(z + 1), ZoneLoopsText(z)});
    return rows;
}

void TfrmPelnaProgramForm::ShowZone() {
    if (CurrentZone < 0 || CurrentZone >= DeviceMaxLoopCount) return;
    TQorCommitHold hold(this);
    pnlZoneProps->setTitle(QStringLiteral(" Свойства зоны №") + QString::number(CurrentZone + 1));
    const TPelnaZone zone = FData->Zone(CurrentZone);
    clbxLoopsOfZone->SetCheckedMask(zone.LoopMask, DeviceMaxLoopCount);
    udZoneDelay->SetPosition(zone.DisarmConfirmDelay);
    // The device-2 indication box is set only with two access devices. Otherwise InitLists has
    // hidden it.
    if (DeviceMaxUDCount == 2) chkUD2Indication->setChecked(zone.ShownOnAccessDevice2);
}

void TfrmPelnaProgramForm::StoreZone() {
    if (CurrentZone < 0 || CurrentZone >= DeviceMaxLoopCount) return;
    TPelnaZone zone;
    // LoopMask is one byte, with bit i standing for loop i.
    zone.LoopMask = static_cast<std::uint8_t>(clbxLoopsOfZone->CheckedMask(DeviceMaxLoopCount));
    zone.DisarmConfirmDelay = static_cast<std::uint8_t>(udZoneDelay->Value());
    zone.ShownOnAccessDevice2 = DeviceMaxUDCount == 2 && chkUD2Indication->isChecked();
    FData->SetZone(CurrentZone, zone);
    // The loops' zone column is refreshed only after SetZone, because LoopZonesText reads the
    // masks from FData.
    UpdateLoopZonesColumn();
}

void TfrmPelnaProgramForm::clbxLoopsOfZoneClickCheck() {
    // Column 1 follows the checks as they are clicked. The mask itself reaches FData only in
    // StoreZone.
    lvZoneList->Model()->SetText(CurrentZone, 1,
                                 ItemListText(clbxLoopsOfZone->CheckedMask(DeviceMaxLoopCount), DeviceMaxLoopCount));
}

QString TfrmPelnaProgramForm::ZoneLoopsText(int zone) const {
    return ItemListText(FData->Zone(zone).LoopMask, DeviceMaxLoopCount);
}

// ---------------------------------------------------------------- access control

QWidget* TfrmPelnaProgramForm::BuildAccessPage() {
    const TItemPageFrame frame = BuildItemPageFrame(*this, TPanelPage::AccessSystems,
                                                    {QStringLiteral("Наименование"), QStringLiteral("Кнопка выхода"),
                                                     QStringLiteral("Зоны, входящие в подсистему доступа")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* zones = MakeTitledGroup(pnlAccessProps, QStringLiteral("gbxAccessZones"),
                                       QStringLiteral(" Зоны, входящие в подсистему доступа "));
    // InitLists adds one item per zone here. That happens only when DeviceMaxACSCount > 0.
    clbxAccessZones = new TQorCheckListBox(zones, QStringLiteral("clbxAccessZones"));
    (new QVBoxLayout(zones))->addWidget(clbxAccessZones);
    lblAccessDelay = MakeLabel(pnlAccessProps, QStringLiteral("lblAccessDelay"),
                               QStringLiteral("Задержка взятия на охрану (с) :"));
    QGroupBox* loops = MakeTitledGroup(pnlAccessProps, QStringLiteral("gbxAccessLoops"),
                                       QStringLiteral(" Шлейфы с установленной кнопкой СКД "));
    clbxAccessLoops = new TQorCheckListBox(loops, QStringLiteral("clbxAccessLoops"));
    (new QVBoxLayout(loops))->addWidget(clbxAccessLoops);
    auto* props = new QGridLayout(pnlAccessProps);
    props->addWidget(zones, 0, 0, 1, 3);
    AddGridRow(props, 1, lblAccessDelay, ebxAccessDelay, udAccessDelay);
    props->addWidget(chkExitButton, 2, 0, 1, 3);
    props->addWidget(chkAnyKeyFreePass, 3, 0, 1, 3);
    props->addWidget(chkPassMsgToRadioChannel, 4, 0, 1, 3);
    props->addWidget(loops, 5, 0, 1, 3);

    // As on the zones page, Ready() blocks list updates from check clicks made before the form is
    // ready.
    clbxAccessZones->OnClickCheck = [this] {
        if (Ready()) clbxAccessZonesClickCheck();
    };
    Wire(chkExitButton, &QCheckBox::clicked, [this] { chkExitButtonClick(); });
    return ListAndProperties(page, listPanel, pnlAccessProps);
}

std::vector<QStringList> TfrmPelnaProgramForm::AccessRows() const {
    std::vector<QStringList> rows;
    // There is one row per access system, so with DeviceMaxACSCount of 0 the list stays empty.
    for (int a = 0; a < DeviceMaxACSCount; ++a) {
        const TPelnaAccessSystem acs = FData->AccessSystem(a);
        rows.push_back({QStringLiteral("Подсистема доступа №") + QString::number(a + 1),
                        acs.ExitButton ? QStringLiteral("Есть") : QStringLiteral("Нет"), AccessZonesText(a)});
    }
    return rows;
}

void TfrmPelnaProgramForm::ShowAccessSubsystem() {
    if (CurrentACS < 0 || CurrentACS >= DeviceMaxACSCount) return;
    TQorCommitHold hold(this);
    pnlAccessProps->setTitle(QStringLiteral(" Свойства подсистемы доступа №") + QString::number(CurrentACS + 1));
    const TPelnaAccessSystem acs = FData->AccessSystem(CurrentACS);
    const int loops = DeviceMaxLoopCount;
    clbxAccessZones->SetCheckedMask(acs.ZoneMask, loops);
    chkExitButton->setChecked(acs.ExitButton);
    chkAnyKeyFreePass->setChecked(acs.AnyKeyPassWhenDisarmed);
    // The first `loops` items are the loop bits. Item `loops` is the disarm-confirmation button
    // that InitLists added last. With 8 loops, items 0 to 7 form ButtonLoopMask and item 8 is the
    // button.
    clbxAccessLoops->SetCheckedMask(acs.ButtonLoopMask, loops);
    clbxAccessLoops->SetChecked(loops, acs.DisarmConfirmButton);
    chkPassMsgToRadioChannel->setChecked(acs.ReportPassage);
    udAccessDelay->SetPosition(acs.ArmingDelay);
}

void TfrmPelnaProgramForm::StoreAccessSubsystem() {
    if (CurrentACS < 0 || CurrentACS >= DeviceMaxACSCount) return;
    const int loops = DeviceMaxLoopCount;
    TPelnaAccessSystem acs;
    acs.ZoneMask = static_cast<std::uint8_t>(clbxAccessZones->CheckedMask(loops));
    acs.ExitButton = chkExitButton->isChecked();
    acs.AnyKeyPassWhenDisarmed = chkAnyKeyFreePass->isChecked();
    acs.ButtonLoopMask = static_cast<std::uint8_t>(clbxAccessLoops->CheckedMask(loops));
    // The button is read from the item after the loops, the same index ShowAccessSubsystem sets.
    acs.DisarmConfirmButton = clbxAccessLoops->Checked(loops);
    acs.ReportPassage = chkPassMsgToRadioChannel->isChecked();
    acs.ArmingDelay = static_cast<std::uint8_t>(udAccessDelay->Value());
    FData->SetAccessSystem(CurrentACS, acs);
}

void TfrmPelnaProgramForm::clbxAccessZonesClickCheck() {
    // Column 2 follows the zone checks live. StoreAccessSubsystem writes the mask to FData.
    lvAccessList->Model()->SetText(CurrentACS, 2,
                                   ItemListText(clbxAccessZones->CheckedMask(DeviceMaxLoopCount), DeviceMaxLoopCount));
}

void TfrmPelnaProgramForm::chkExitButtonClick() {
    // The text matches the exit-button column that AccessRows builds from the stored flag.
    lvAccessList->Model()->SetText(CurrentACS, 1,
                                   chkExitButton->isChecked() ? QStringLiteral("Есть") : QStringLiteral("Нет"));
}

QString TfrmPelnaProgramForm::AccessZonesText(int acs) const {
    return ItemListText(FData->AccessSystem(acs).ZoneMask, DeviceMaxLoopCount);
}
