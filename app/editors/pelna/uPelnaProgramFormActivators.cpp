// The Pelna program editor: the activators and outputs pages.
#include "app/editors/pelna/uPelnaProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

// Outputs 0 and 1 are the buzzer and the siren, and the relays follow them. Output 2 is therefore
// named "Реле №1".
constexpr int kBuzzer = 0;
constexpr int kSiren = 1;

}  // namespace

// ---------------------------------------------------------------- activators

QWidget* TfrmPelnaProgramForm::BuildActivatorsPage() {
    // The frame is built with four list columns. ActivatorRows adds a fifth text when the device
    // has access subsystems, and ActivatorASCChange checks for that column before writing it.
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Activators,
        {QStringLiteral("Наименование"), QStringLiteral("Уровень тревоги"), QStringLiteral("Длительность"),
         QStringLiteral("Активирующие шлейфы")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    dtActivatorProps = new QTabBar(pnlActivatorProps);
    dtActivatorProps->setObjectName(QStringLiteral("dtActivatorProps"));
    dtActivatorProps->setExpanding(false);
    // The three tabs match the three sheets added to pcActivatorProps further down, in the same
    // order. The tab index is passed unchanged to the stack, so the two orders must stay in step.
    for (const char16_t* caption : {u"Параметры", u"Шлейфы", u"Подсистемы доступа"})
        dtActivatorProps->addTab(QString::fromUtf16(caption));
    pcActivatorProps = new QStackedWidget(pnlActivatorProps);
    pcActivatorProps->setObjectName(QStringLiteral("pcActivatorProps"));

    // Parameters.
    tsActivatorProps = new QWidget(pcActivatorProps);
    tsActivatorProps->setObjectName(QStringLiteral("tsActivatorProps"));
    cbxActivatorStateWriteInLog = MakeCheckBox(tsActivatorProps, QStringLiteral("cbxActivatorStateWriteInLog"),
                                               QStringLiteral("Фиксировать изменения состояния в журнале"));
    QGroupBox* sources = MakeTitledGroup(tsActivatorProps, QStringLiteral("gbxActivatorSources"),
                                         QStringLiteral(" Источники активации "));
    clbxActivatorSourceEvents = new TQorCheckListBox(sources, QStringLiteral("clbxActivatorSourceEvents"));
    for (const QString& source : ActivationSourceTexts()) clbxActivatorSourceEvents->AddItem(source);
    (new QVBoxLayout(sources))->addWidget(clbxActivatorSourceEvents);
    // The reset group reports which box was clicked, and that box is passed to ActivatorResetMode,
    // which keeps the choices consistent.
    QGroupBox* reset = BuildActivatorReset(*this, tsActivatorProps,
                                           [this](QCheckBox* box) { ActivatorResetMode(box); });
    QGroupBox* main = BuildActivatorParams(*this, tsActivatorProps);
    auto* propsLayout = new QGridLayout(tsActivatorProps);
    propsLayout->addWidget(cbxActivatorStateWriteInLog, 0, 0, 1, 2);
    propsLayout->addWidget(sources, 1, 0);
    propsLayout->addWidget(reset, 1, 1);
    propsLayout->addWidget(main, 2, 0, 1, 2);

    // Activating loops and access subsystems.
    tsActivatorLoops = new QWidget(pcActivatorProps);
    tsActivatorLoops->setObjectName(QStringLiteral("tsActivatorLoops"));
    QGroupBox* loops = MakeTitledGroup(tsActivatorLoops, QStringLiteral("gbxActivatorLoops"),
                                       QStringLiteral(" Активирующие шлейфы "));
    clbxActivatorLoops = new TQorCheckListBox(loops, QStringLiteral("clbxActivatorLoops"));
    (new QVBoxLayout(loops))->addWidget(clbxActivatorLoops);
    (new QVBoxLayout(tsActivatorLoops))->addWidget(loops);
    tsActivatorAccessSubSystems = new QWidget(pcActivatorProps);
    tsActivatorAccessSubSystems->setObjectName(QStringLiteral("tsActivatorAccessSubSystems"));
    QGroupBox* access = MakeTitledGroup(tsActivatorAccessSubSystems, QStringLiteral("gbxActivatorAccess"),
                                        QStringLiteral(" Активирующие подсистемы доступа "));
    cbxActivatorASC1 = MakeCheckBox(access, QStringLiteral("cbxActivatorASC1"),
                                    QStringLiteral("Подсистема доступа №1"));
    cbxActivatorASC2 = MakeCheckBox(access, QStringLiteral("cbxActivatorASC2"),
                                    QStringLiteral("Подсистема доступа №2"));
    auto* accessLayout = new QVBoxLayout(access);
    accessLayout->addWidget(cbxActivatorASC1);
    accessLayout->addWidget(cbxActivatorASC2);
    accessLayout->addStretch(1);
    (new QVBoxLayout(tsActivatorAccessSubSystems))->addWidget(access);
    for (QWidget* sheet : {tsActivatorProps, tsActivatorLoops, tsActivatorAccessSubSystems})
        pcActivatorProps->addWidget(sheet);

    auto* props = new QVBoxLayout(pnlActivatorProps);
    props->addWidget(dtActivatorProps);
    props->addWidget(pcActivatorProps, 1);

    // The property tabs always change.
    connect(dtActivatorProps, &QTabBar::currentChanged, this, [this](int tab) {
        // A negative index, such as -1 when the bar has no current tab, is ignored and the stack
        // keeps its current sheet.
        if (tab >= 0) pcActivatorProps->setCurrentIndex(tab);
    });
    // The handler runs only while Ready() returns true. It then rewrites the loops column from the
    // boxes as they are now checked.
    clbxActivatorLoops->OnClickCheck = [this] {
        if (Ready()) clbxActivatorLoopsClickCheck();
    };
    Wire(cbxActivatorASC1, &QCheckBox::clicked, [this] { ActivatorASCChange(); });
    Wire(cbxActivatorASC2, &QCheckBox::clicked, [this] { ActivatorASCChange(); });
    return ListAndProperties(page, listPanel, pnlActivatorProps);
}

// Builds one row per activator. The access column is added only when DeviceMaxACSCount > 0, and
// subsystem 2 counts only when the device has two. With one subsystem and both flags set in the
// image, the column shows "1".
std::vector<QStringList> TfrmPelnaProgramForm::ActivatorRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < TPelnaProgramData::kActivatorCount; ++i) {
        const TPelnaActivator a = FData->Activator(i);
        QStringList row = {QStringLiteral("Активатор №") + QString::number(i + 1), AlarmLevelText(a.AlarmLevel),
                           ActivatorDurationText(QString::number(a.Duration), a.DurationInMinutes),
                           ActivatorLoopsText(i)};
        if (DeviceMaxACSCount > 0)
            row << AccessSystemsText(a.ByAccessSystem1, DeviceMaxACSCount == 2 && a.ByAccessSystem2);
        rows.push_back(row);
    }
    return rows;
}

void TfrmPelnaProgramForm::ShowActivator() {
    // An out-of-range index, such as -1, returns without touching the panel.
    if (CurrentActivator < 0 || CurrentActivator >= TPelnaProgramData::kActivatorCount) return;
    // The hold is a local object, so it covers the whole fill and ends when the function returns.
    TQorCommitHold hold(this);
    pnlActivatorProps->setTitle(QStringLiteral(" Свойства активатора №") + QString::number(CurrentActivator + 1));
    const TPelnaActivator a = FData->Activator(CurrentActivator);
    cbxAlarmLevel->setCurrentIndex(a.AlarmLevel);
    ShowPanelActivatorRows(*this, a);
    clbxActivatorLoops->SetCheckedMask(a.LoopMask, DeviceMaxLoopCount);
    // With a single subsystem, the second box is left as it was. StoreActivator ignores it in that
    // case.
    if (DeviceMaxACSCount > 0) {
        cbxActivatorASC1->setChecked(a.ByAccessSystem1);
        if (DeviceMaxACSCount == 2) cbxActivatorASC2->setChecked(a.ByAccessSystem2);
    }
}

void TfrmPelnaProgramForm::StoreActivator() {
    if (CurrentActivator < 0 || CurrentActivator >= TPelnaProgramData::kActivatorCount) return;
    // The activator is rebuilt from the controls rather than read from the image. Fields not set
    // here are either filled by TakePanelActivatorRows or keep TPelnaActivator's initial values.
    TPelnaActivator a;
    // The clamp keeps the level in 0..5, so a combo with no selection (-1) stores level 0.
    a.AlarmLevel = static_cast<std::uint8_t>(std::clamp(cbxAlarmLevel->currentIndex(), 0, 5));
    TakePanelActivatorRows(*this, a);
    // Only the first DeviceMaxLoopCount boxes are read, and the cast keeps the low eight bits of
    // the mask.
    a.LoopMask = static_cast<std::uint8_t>(clbxActivatorLoops->CheckedMask(DeviceMaxLoopCount));
    // Index 1 of the unit combo means minutes. Any other index, including -1, stores the duration
    // as not in minutes.
    a.DurationInMinutes = cbxActivatorActionTimeInMinutes->currentIndex() == 1;
    // A subsystem flag is stored as true only when the device has that subsystem, so a box that
    // was left checked but is not used never reaches the image.
    a.ByAccessSystem1 = DeviceMaxACSCount > 0 && cbxActivatorASC1->isChecked();
    a.ByAccessSystem2 = DeviceMaxACSCount == 2 && cbxActivatorASC2->isChecked();
    FData->SetActivator(CurrentActivator, a);
}

// A reset by button or key and "no reset" exclude each other.
void TfrmPelnaProgramForm::ActivatorResetMode(QCheckBox* clicked) {
    // Clicking reset by button or by key clears "no reset". Checking "no reset" clears both of
    // them, while unchecking it changes nothing.
    if (clicked == chkActivatorResetByButton || clicked == chkActivatorResetByKey) {
        chkActivatorNoReset->setChecked(false);
    } else if (clicked == chkActivatorNoReset && chkActivatorNoReset->isChecked()) {
        chkActivatorResetByButton->setChecked(false);
        chkActivatorResetByKey->setChecked(false);
    }
}

void TfrmPelnaProgramForm::clbxActivatorLoopsClickCheck() {
    // The loops column of the current row is written from the boxes, not from the image, so the
    // list shows an edit before it is stored.
    lvActivatorsList->Model()->SetText(
        CurrentActivator, 3, ItemListText(clbxActivatorLoops->CheckedMask(DeviceMaxLoopCount), DeviceMaxLoopCount));
}

void TfrmPelnaProgramForm::ActivatorASCChange() {
    // Returns when the device has no access subsystems or the list has fewer than five columns,
    // since column 4 would not exist.
    if (DeviceMaxACSCount == 0 || lvActivatorsList->Model()->columnCount() < 5) return;
    lvActivatorsList->Model()->SetText(
        CurrentActivator, 4,
        AccessSystemsText(cbxActivatorASC1->isChecked(), DeviceMaxACSCount == 2 && cbxActivatorASC2->isChecked()));
}

QString TfrmPelnaProgramForm::ActivatorLoopsText(int activator) const {
    return ItemListText(FData->Activator(activator).LoopMask, DeviceMaxLoopCount);
}

// ---------------------------------------------------------------- outputs

QWidget* TfrmPelnaProgramForm::BuildRelaysPage() {
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Outputs, {QStringLiteral("Наименование"), QStringLiteral("Воздействующие активаторы")},
        QString(), false);
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* activators = MakeTitledGroup(pnlRelayProps, QStringLiteral("gbxRelayActivators"),
                                            QStringLiteral(" Воздействующие активаторы "));
    clbxActivatorList = new TQorCheckListBox(activators, QStringLiteral("clbxActivatorList"));
    (new QVBoxLayout(activators))->addWidget(clbxActivatorList);
    cbxExitIndication = MakeCheckBox(pnlRelayProps, QStringLiteral("cbxExitIndication"),
                                     QStringLiteral("Индикация последней секунды выхода"));
    cbxNormalPowered = MakeCheckBox(pnlRelayProps, QStringLiteral("cbxNormalPowered"),
                                    QStringLiteral("Нормально запитанное"));
    auto* props = new QVBoxLayout(pnlRelayProps);
    props->addWidget(activators);
    for (QCheckBox* box : {cbxExitIndication, cbxNormalPowered, cbxResetRelay, cbxATLASOutput, cbxServiceLedIndication})
        props->addWidget(box);
    props->addStretch(1);

    clbxActivatorList->OnClickCheck = [this] {
        if (Ready()) clbxActivatorListClickCheck();
    };
    return ListAndProperties(page, listPanel, pnlRelayProps);
}

std::vector<QStringList> TfrmPelnaProgramForm::RelayRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < TPelnaProgramData::kOutputCount; ++i) {
        // The name follows the output index: 0 is "Зуммер", 1 is "Сирена", and i ≥ 2 is "Реле №"
        // followed by i−1 (so 3 gives "Реле №2").
        QString name = i == kBuzzer  ? QStringLiteral("Зуммер")
                       : i == kSiren ? QStringLiteral("Сирена")
                                     : QStringLiteral("Реле №") + QString::number(i - 1);
        rows.push_back({name, RelayActivatorsText(i)});
    }
    return rows;
}

void TfrmPelnaProgramForm::ShowRelay() {
    if (CurrentRelay < 0 || CurrentRelay >= TPelnaProgramData::kOutputCount) return;
    TQorCommitHold hold(this);
    if (CurrentRelay == kBuzzer) pnlRelayProps->setTitle(QStringLiteral(" Свойства зуммера "));
    else if (CurrentRelay == kSiren) pnlRelayProps->setTitle(QStringLiteral(" Свойства сирены "));
    else pnlRelayProps->setTitle(QStringLiteral(" Свойства реле №") + QString::number(CurrentRelay - 1));
    const TPelnaOutput out = FData->Output(CurrentRelay);
    cbxExitIndication->setChecked(out.ExitLastSecondIndication);
    cbxNormalPowered->setChecked(out.NormallyEnergised);
    cbxResetRelay->setChecked(out.ResetRelay);
    cbxServiceLedIndication->setChecked(out.ServiceLedIndication);
    // The ATLAS box depends on the security-system type saved in the image's common settings (type
    // 1), not on the common page's controls.
    const bool atlas = FData->CommonSettings().SecuritySystemType == 1;
    ApplyAtlasOutputVisibility(atlas);
    // When the type is not 1, the box is not updated and keeps its earlier state.
    if (atlas) cbxATLASOutput->setChecked(out.AtlasOutput);
    clbxActivatorList->SetCheckedMask(out.ActivatorMask, TPelnaProgramData::kActivatorCount);
}

void TfrmPelnaProgramForm::StoreRelay() {
    if (CurrentRelay < 0 || CurrentRelay >= TPelnaProgramData::kOutputCount) return;
    TPelnaOutput out;
    out.ExitLastSecondIndication = cbxExitIndication->isChecked();
    out.NormallyEnergised = cbxNormalPowered->isChecked();
    out.ResetRelay = cbxResetRelay->isChecked();
    out.ServiceLedIndication = cbxServiceLedIndication->isChecked();
    out.AtlasOutput = cbxATLASOutput->isChecked();  // taken only while the type is "Атлас"
    // Reads kActivatorCount boxes and keeps the low eight bits as the output's activator mask.
    out.ActivatorMask = static_cast<std::uint8_t>(clbxActivatorList->CheckedMask(TPelnaProgramData::kActivatorCount));
    FData->SetOutput(CurrentRelay, out);
}

void TfrmPelnaProgramForm::clbxActivatorListClickCheck() {
    // Column 1 of the current output's row is rewritten from the boxes, using the same number list
    // that RelayActivatorsText builds from the image.
    lvRelayList->Model()->SetText(CurrentRelay, 1,
                                  ItemListText(clbxActivatorList->CheckedMask(TPelnaProgramData::kActivatorCount),
                                               TPelnaProgramData::kActivatorCount));
}

QString TfrmPelnaProgramForm::RelayActivatorsText(int output) const {
    return ItemListText(FData->Output(output).ActivatorMask, TPelnaProgramData::kActivatorCount);
}
