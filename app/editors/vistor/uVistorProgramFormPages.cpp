// The Vistor program editor: the item pages (loops, zones, access control,
// activators, outputs, the three key pages, expansion modules).
#include "app/editors/vistor/uVistorProgramForm.h"

#include "app/uDialogLayout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Limit handed to both ShowLoopTypeRows and TakeLoopRows, so the loop parameter rows are shown and
// read back with the same bound.
constexpr int kMaxOutputRelay = 25;
// Output indices from here up are relays. Index 0 is the buzzer and indices 1 and 2 are the
// sirens, so index 3 is listed as relay 1 (i - 2).
constexpr int kFirstRelayOutput = 3;
// The ID column of the user key list. The column order comes from BuildUserKeysPage: name, ID,
// zones, access subsystems.
constexpr int kIdColumn = 1;

// Packs bytes little-endian: byte i fills bits 8i to 8i+7. For example, {0x05, 0x01} gives 0x0105,
// which has bits 0, 2 and 8 set, so flags 1, 3 and 9 are set. It is used to turn the user keys'
// byte-array masks into the integer masks that the check lists and MaskToText take.
std::uint64_t BytesToMask(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < count; ++i) mask |= std::uint64_t{bytes[i]} << (8 * i);
    return mask;
}

// Inverse of BytesToMask for an N-byte array: byte i receives bits 8i to 8i+7. Bits at 8N and
// above are dropped, so only the first 8N flags reach the array.
template <std::size_t N>
void MaskToBytes(std::uint64_t mask, std::array<std::uint8_t, N>& bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(mask >> (8 * i));
}

// The expansion modules: the name of each group and its size.
struct TModuleGroup {
    // Prefix of the list row. ExtModuleRows appends the module's number within its group.
    const char16_t* Row;
    // Prefix of the properties caption. ShowExtModule appends the module's number within its
    // group.
    const char16_t* Caption;
    // How many consecutive module indices this group takes.
    int Count;
};
// Module indices run through the groups in this order: 0–1 are Tessa, 2–4 Galvo, 5–7 Kelda and
// 8–10 Kelda-2, eleven in all. Reordering or resizing a group renumbers every module after it.
const TModuleGroup kModuleGroups[] = {
    {u"Модуль Tessa №", u" Свойства модуля Tessa №", 2},
    {u"Модуль Galvo №", u" Свойства модуля Galvo №", 3},
    {u"Клавиатура Kelda №", u" Свойства клавиатуры Kelda №", 3},
    {u"Клавиатура Kelda-2 №", u" Свойства клавиатуры Kelda-2 №", 3},
};

// The group of module `index` and its number within the group.
std::pair<const TModuleGroup*, int> ModuleOf(int index) {
    // Subtracts each group's size until the index falls inside a group. For example, index 6 fails
    // Tessa (6 ≥ 2, leaving 4) and fails Galvo (4 ≥ 3, leaving 1), then falls in Kelda, giving
    // Kelda number 2.
    for (const TModuleGroup& group : kModuleGroups) {
        if (index < group.Count) return {&group, index + 1};
        index -= group.Count;
    }
    // Past the last group the result has a null group. ExtModuleRows and ShowExtModule dereference
    // the group without a check, so every index they pass must lie within the eleven listed
    // modules.
    return {nullptr, 0};
}

// Makes a titled group holding a check list that fills it. The new box is written through `box` so
// the caller's member is set, and the group is returned for the caller's own layout.
QGroupBox* CheckListGroup(QWidget* parent, const QString& name, const QString& title, TQorCheckListBox** box,
                          const QString& boxName) {
    QGroupBox* group = MakeTitledGroup(parent, name, title);
    *box = new TQorCheckListBox(group, boxName);
    (new QVBoxLayout(group))->addWidget(*box);
    return group;
}

// A tab strip over its sheets, for the property panels (always switches).
QStackedWidget* SubPages(QWidget* parent, QTabBar* tabs, const QList<QPair<QString, QWidget*>>& sheets) {
    // Sheets are added to the tab bar and the stack in the same order, so a tab index is also the
    // stack index. Each sheet is reparented into the stack, which then owns it.
    auto* pages = new QStackedWidget(parent);
    for (const auto& [caption, sheet] : sheets) {
        tabs->addTab(caption);
        sheet->setParent(pages);
        pages->addWidget(sheet);
    }
    // The guard drops the -1 that QTabBar reports when it has no current tab.
    QObject::connect(tabs, &QTabBar::currentChanged, pages, [pages](int tab) {
        if (tab >= 0) pages->setCurrentIndex(tab);
    });
    return pages;
}

}  // namespace

// ---------------------------------------------------------------- loops

QWidget* TfrmVistorProgramForm::BuildLoopsPage() {
    // Built by the shared loop-page builder. It is given this page's index, CurrentLoop as the
    // selection to track, and cbxLoopTypeChange as the type-change handler.
    QWidget* page = BuildLoopPage(*this, static_cast<int>(TVistorPage::Loops), &CurrentLoop,
                                  [this] { cbxLoopTypeChange(); });
    // Both parameter edits accept at most three characters.
    ebxLoopParam1->setMaxLength(3);
    ebxLoopParam2->setMaxLength(3);
    return page;
}

// Only the first TotalLoopCount loops get rows, even if the image holds more. Each row's zone text
// comes from GetLoopZonesText.
std::vector<QStringList> TfrmVistorProgramForm::LoopRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < TotalLoopCount; ++i) rows.push_back(LoopRow(i, FData->Loop(i), GetLoopZonesText(i)));
    return rows;
}

// The loop's zone membership as FData reports it, shown over all kZoneCount zones.
QString TfrmVistorProgramForm::GetLoopZonesText(int loop) const {
    return MaskToText(FData->LoopZoneMask(loop), TVistorProgramData::kZoneCount);
}

// Called from StoreZone. It rewrites column 3 of every visible loop row with the same text
// LoopRows supplies, read back from FData after the zone store.
void TfrmVistorProgramForm::UpdateLoopZonesColumn() {
    for (int i = 0; i < TotalLoopCount; ++i) lvLoopList->Model()->SetText(i, 3, GetLoopZonesText(i));
}

// The guard also covers a selection left beyond a lowered TotalLoopCount.
void TfrmVistorProgramForm::ShowLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= TotalLoopCount) return;
    // The hold is scoped to the whole call, so it also covers the parameter rows that
    // cbxLoopTypeChange rebuilds below.
    TQorCommitHold hold(this);
    ShowLoopRows(*this, CurrentLoop, FData->Loop(CurrentLoop));
    // The parameter rows depend on the type just placed in the combo, so they are rebuilt after
    // the common rows are filled.
    cbxLoopTypeChange();
}

// The parameter rows of the chosen type, read from the loop's stored bytes.
void TfrmVistorProgramForm::cbxLoopTypeChange() {
    // A combo with nothing selected (-1) or a loop outside the visible range leaves the rows as
    // they are.
    const int type = cbxLoopType->currentIndex();
    if (type < 0 || CurrentLoop < 0 || CurrentLoop >= TotalLoopCount) return;
    // Parameters are taken from the stored loop, not from the edits. Switching the type therefore
    // shows the stored bytes under the new type, and unsaved edits to the old type's rows are not
    // carried over.
    ShowLoopTypeRows(*this, CurrentLoop, type, LoopParamsOf(FData->Loop(CurrentLoop)), kMaxOutputRelay, true);
}

void TfrmVistorProgramForm::cbxLoopReactionChange() { ShowLoopReactionText(*this, CurrentLoop); }

// A read-modify-write: it starts from the stored loop, so any field TakeLoopRows does not set
// keeps its stored value.
void TfrmVistorProgramForm::StoreLoop() {
    if (CurrentLoop < 0 || CurrentLoop >= TotalLoopCount) return;
    TVistorLoop loop = FData->Loop(CurrentLoop);
    TakeLoopRows(*this, loop, kMaxOutputRelay);
    FData->SetLoop(CurrentLoop, loop);
}

// ---------------------------------------------------------------- zones

QWidget* TfrmVistorProgramForm::BuildZonesPage() {
    // Two list columns, name and member loops. The loop column is index 1, which
    // clbxLoopsOfZoneClickCheck rewrites.
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Zones, {QStringLiteral("Наименование"), QStringLiteral("Шлейфы, входящие в зону")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* loops = CheckListGroup(pnlZoneProps, QStringLiteral("gbxLoopsOfZone"),
                                      QStringLiteral(" Шлейфы, входящие в зону "), &clbxLoopsOfZone,
                                      QStringLiteral("clbxLoopsOfZone"));
    // Range 0..255, which fits the uint8 cast in StoreZone.
    ebxZoneDelay = MakeNumberEdit(pnlZoneProps, QStringLiteral("ebxZoneDelay"), &udZoneDelay, 0, 255);
    auto* props = new QGridLayout(pnlZoneProps);
    props->addWidget(loops, 0, 0, 1, 3);
    AddGridRow(
        props, 1,
        MakeLabel(pnlZoneProps, QStringLiteral("lblZoneDelay"), QStringLiteral("Задержка подтверждения снятия (с) :")),
        ebxZoneDelay, udZoneDelay);
    // Each click updates the zone's list cell at once. The image changes only when StoreZone runs.
    WireCheckList(clbxLoopsOfZone, [this] { clbxLoopsOfZoneClickCheck(); });
    return ListAndProperties(page, listPanel, pnlZoneProps);
}

// One row per zone for all kZoneCount zones. The loop column is formatted with TotalLoopCount as
// its count.
std::vector<QStringList> TfrmVistorProgramForm::ZoneRows() const {
    std::vector<QStringList> rows;
    for (int z = 0; z < TVistorProgramData::kZoneCount; ++z)
        rows.push_back({QStringLiteral("Зона охраны №") + QString::number(z + 1),
                        MaskToText(FData->Zone(z).LoopMask, TotalLoopCount)});
    return rows;
}

void TfrmVistorProgramForm::ShowZone() {
    if (CurrentZone < 0 || CurrentZone >= TVistorProgramData::kZoneCount) return;
    TQorCommitHold hold(this);
    pnlZoneProps->setTitle(QStringLiteral(" Свойства зоны №") + QString::number(CurrentZone + 1));
    const TVistorZone zone = FData->Zone(CurrentZone);
    // The check list shows only the first TotalLoopCount loops of the stored mask.
    clbxLoopsOfZone->SetCheckedMask(zone.LoopMask, TotalLoopCount);
    udZoneDelay->SetPosition(zone.DisarmConfirmDelay);
}

// Builds a fresh TVistorZone rather than reading the stored one. Any field other than the two set
// here therefore takes the struct's default.
void TfrmVistorProgramForm::StoreZone() {
    if (CurrentZone < 0 || CurrentZone >= TVistorProgramData::kZoneCount) return;
    TVistorZone zone;
    zone.LoopMask = clbxLoopsOfZone->CheckedMask(TotalLoopCount);
    zone.DisarmConfirmDelay = static_cast<std::uint8_t>(udZoneDelay->Value());
    FData->SetZone(CurrentZone, zone);
    UpdateLoopZonesColumn();
}

// Reflects the unsaved check state in the list, using the same format as ZoneRows.
void TfrmVistorProgramForm::clbxLoopsOfZoneClickCheck() {
    lvZoneList->Model()->SetText(CurrentZone, 1,
                                 MaskToText(clbxLoopsOfZone->CheckedMask(TotalLoopCount), TotalLoopCount));
}

// ---------------------------------------------------------------- access control

QWidget* TfrmVistorProgramForm::BuildAccessPage() {
    // Three columns: name, exit button (index 1) and key loop (index 2). The two handlers below
    // rewrite these columns.
    const TItemPageFrame frame = BuildItemPageFrame(*this, TPanelPage::AccessSystems,
                                                    {QStringLiteral("Наименование"), QStringLiteral("Кнопка выхода"),
                                                     QStringLiteral(" Шлейф c кнопкой взятия и прохода ")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* keyLoop = MakeTitledGroup(pnlAccessProps, QStringLiteral("gbxKeyLoopACS"),
                                         QStringLiteral(" Шлейф с кнопкой взятия и прохода "));
    // Created empty. Its index means the key loop number, with 0 meaning none, as
    // ShowAccessSubsystem and StoreAccessSubsystem use it. Its items must therefore be "none"
    // followed by loops 1 to TotalLoopCount.
    cbxKeyLoopACS = MakeComboBox(keyLoop, QStringLiteral("cbxKeyLoopACS"), {});
    (new QVBoxLayout(keyLoop))->addWidget(cbxKeyLoopACS);
    auto* props = new QGridLayout(pnlAccessProps);
    AddGridRow(
        props, 0,
        MakeLabel(pnlAccessProps, QStringLiteral("lblAccessDelay"), QStringLiteral("Задержка взятия на охрану (с) :")),
        ebxAccessDelay, udAccessDelay);
    props->addWidget(chkExitButton, 1, 0, 1, 3);
    props->addWidget(chkAnyKeyFreePass, 2, 0, 1, 3);
    props->addWidget(chkPassMsgToRadioChannel, 3, 0, 1, 3);
    props->addWidget(keyLoop, 4, 0, 1, 3);
    // The stretch row below the controls keeps them packed at the top.
    props->setRowStretch(5, 1);
    Wire(chkExitButton, &QCheckBox::clicked, [this] { chkExitButtonClick(); });
    Wire(cbxKeyLoopACS, &QComboBox::currentIndexChanged, [this] { cbxKeyLoopACSChange(); });
    return ListAndProperties(page, listPanel, pnlAccessProps);
}

// 0, or a loop beyond TotalLoopCount, reads as absent. For example, with 8 loops, KeyLoop 9 shows
// "Отсутствует".
QString TfrmVistorProgramForm::KeyLoopText(int loop) const {
    return loop >= 1 && loop <= TotalLoopCount ? QStringLiteral("Шлейф №") + QString::number(loop)
                                               : QStringLiteral("Отсутствует");
}

// One row per access subsystem. Column 2 uses KeyLoopText, while live edits write the combo's own
// text (see cbxKeyLoopACSChange).
std::vector<QStringList> TfrmVistorProgramForm::AccessRows() const {
    std::vector<QStringList> rows;
    for (int a = 0; a < TVistorProgramData::kAccessSystemCount; ++a) {
        const TVistorAccessSystem acs = FData->AccessSystem(a);
        rows.push_back({QStringLiteral("Подсистема доступа №") + QString::number(a + 1),
                        acs.ExitButton ? QStringLiteral("Да") : QStringLiteral("Нет"), KeyLoopText(acs.KeyLoop)});
    }
    return rows;
}

void TfrmVistorProgramForm::ShowAccessSubsystem() {
    if (CurrentACS < 0 || CurrentACS >= TVistorProgramData::kAccessSystemCount) return;
    TQorCommitHold hold(this);
    pnlAccessProps->setTitle(QStringLiteral(" Свойства подсистемы доступа №") + QString::number(CurrentACS + 1));
    const TVistorAccessSystem acs = FData->AccessSystem(CurrentACS);
    chkExitButton->setChecked(acs.ExitButton);
    chkAnyKeyFreePass->setChecked(acs.AnyKeyPassWhenDisarmed);
    chkPassMsgToRadioChannel->setChecked(acs.ReportPassage);
    udAccessDelay->SetPosition(acs.ArmingDelay);
    // A stored key loop above TotalLoopCount is shown as index 0 (none). The next store then
    // writes 0 over it.
    cbxKeyLoopACS->setCurrentIndex(acs.KeyLoop <= TotalLoopCount ? acs.KeyLoop : 0);
}

void TfrmVistorProgramForm::StoreAccessSubsystem() {
    if (CurrentACS < 0 || CurrentACS >= TVistorProgramData::kAccessSystemCount) return;
    TVistorAccessSystem acs;
    acs.ExitButton = chkExitButton->isChecked();
    acs.AnyKeyPassWhenDisarmed = chkAnyKeyFreePass->isChecked();
    acs.ReportPassage = chkPassMsgToRadioChannel->isChecked();
    acs.ArmingDelay = static_cast<std::uint8_t>(udAccessDelay->Value());
    // The clamp maps an empty combo's -1 to 0 and keeps the value within the loops shown.
    acs.KeyLoop = static_cast<std::uint8_t>(std::clamp(cbxKeyLoopACS->currentIndex(), 0, TotalLoopCount));
    FData->SetAccessSystem(CurrentACS, acs);
}

// Live update of the exit-button column with the same Да/Нет text that AccessRows uses.
void TfrmVistorProgramForm::chkExitButtonClick() {
    lvAccessList->Model()->SetText(CurrentACS, 1,
                                   chkExitButton->isChecked() ? QStringLiteral("Да") : QStringLiteral("Нет"));
}

// Writes the combo item's text. Rows rebuilt by AccessRows use KeyLoopText instead, so the two
// match only if the combo items read the same.
void TfrmVistorProgramForm::cbxKeyLoopACSChange() {
    lvAccessList->Model()->SetText(CurrentACS, 2, cbxKeyLoopACS->currentText());
}

// ---------------------------------------------------------------- activators

QWidget* TfrmVistorProgramForm::BuildActivatorsPage() {
    // Five columns. Loops are at index 3 and access subsystems at index 4, matching the two
    // live-update handlers.
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Activators,
        {QStringLiteral("Наименование"), QStringLiteral("Уровень тревоги"), QStringLiteral("Длительность"),
         QStringLiteral("Активирующие шлейфы"), QStringLiteral("Активирующие СКД")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    // setExpanding(false) keeps the tabs at their natural width instead of stretching them across
    // the panel.
    dtActivatorProps = new QTabBar(pnlActivatorProps);
    dtActivatorProps->setObjectName(QStringLiteral("dtActivatorProps"));
    dtActivatorProps->setExpanding(false);

    // Created without a parent; SubPages reparents it into the property stack.
    auto* params = new QWidget();
    params->setObjectName(QStringLiteral("tsActivatorProps"));
    QGroupBox* main = BuildActivatorParams(*this, params);
    QGroupBox* sources = CheckListGroup(params, QStringLiteral("gbxActivatorSources"),
                                        QStringLiteral(" Источники активации "), &clbxActivatorSourceEvents,
                                        QStringLiteral("clbxActivatorSourceEvents"));
    // The source list is filled once here from ActivationSourceTexts. ShowPanelActivatorRows and
    // TakePanelActivatorRows work with it afterwards.
    for (const QString& source : ActivationSourceTexts()) clbxActivatorSourceEvents->AddItem(source);
    // The reset group reports the clicked box, so ActivatorResetMode can tell which mode was
    // chosen.
    QGroupBox* reset = BuildActivatorReset(*this, params, [this](QCheckBox* box) { ActivatorResetMode(box); });
    cbxActivatorStateWriteInLog = MakeCheckBox(params, QStringLiteral("cbxActivatorStateWriteInLog"),
                                               QStringLiteral("Фиксировать изменения состояния в журнале"));
    auto* paramsLayout = new QGridLayout(params);
    paramsLayout->addWidget(main, 0, 0, 1, 2);
    paramsLayout->addWidget(sources, 1, 0);
    paramsLayout->addWidget(reset, 1, 1);
    paramsLayout->addWidget(cbxActivatorStateWriteInLog, 2, 0, 1, 2);

    auto* loops = new QWidget();
    loops->setObjectName(QStringLiteral("tsActivatorLoops"));
    (new QVBoxLayout(loops))
        ->addWidget(CheckListGroup(loops, QStringLiteral("gbxActivatorLoops"), QStringLiteral(" Активирующие шлейфы "),
                                   &clbxActivatorLoops, QStringLiteral("clbxActivatorLoops")));
    auto* access = new QWidget();
    access->setObjectName(QStringLiteral("tsActivatorAccessSubSystems"));
    (new QVBoxLayout(access))
        ->addWidget(CheckListGroup(access, QStringLiteral("gbxActivatorASC"),
                                   QStringLiteral(" Активирующие подсистемы доступа "), &clbxActivatorASC,
                                   QStringLiteral("clbxActivatorASC")));
    // One item per access subsystem, numbered from 1. Item order is bit order for the access mask.
    for (int i = 1; i <= TVistorProgramData::kAccessSystemCount; ++i)
        clbxActivatorASC->AddItem(QStringLiteral("Подсистема доступа №") + QString::number(i));
    // Tab order Parameters, Loops, Access subsystems gives stack indices 0, 1 and 2.
    pcActivatorProps = SubPages(pnlActivatorProps, dtActivatorProps,
                                {{QStringLiteral("Параметры"), params},
                                 {QStringLiteral("Шлейфы"), loops},
                                 {QStringLiteral("Подсистемы доступа"), access}});
    pcActivatorProps->setObjectName(QStringLiteral("pcActivatorProps"));
    auto* props = new QVBoxLayout(pnlActivatorProps);
    props->addWidget(dtActivatorProps);
    props->addWidget(pcActivatorProps, 1);

    // Check clicks refresh list columns 3 and 4 at once; the image waits for StoreActivator.
    WireCheckList(clbxActivatorLoops, [this] { clbxActivatorLoopsClickCheck(); });
    WireCheckList(clbxActivatorASC, [this] { clbxActivatorASCClickCheck(); });
    return ListAndProperties(page, listPanel, pnlActivatorProps);
}

// The duration text combines the stored number with the minutes flag. Both masks are formatted
// against their own counts.
std::vector<QStringList> TfrmVistorProgramForm::ActivatorRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < TVistorProgramData::kActivatorCount; ++i) {
        const TVistorActivator a = FData->Activator(i);
        rows.push_back({QStringLiteral("Активатор №") + QString::number(i + 1), AlarmLevelText(a.AlarmLevel),
                        ActivatorDurationText(QString::number(a.Duration), a.DurationInMinutes),
                        MaskToText(a.LoopMask, TotalLoopCount),
                        MaskToText(a.AccessMask, TVistorProgramData::kAccessSystemCount)});
    }
    return rows;
}

void TfrmVistorProgramForm::ShowActivator() {
    if (CurrentActivator < 0 || CurrentActivator >= TVistorProgramData::kActivatorCount) return;
    TQorCommitHold hold(this);
    pnlActivatorProps->setTitle(QStringLiteral(" Свойства активатора №") + QString::number(CurrentActivator + 1));
    const TVistorActivator a = FData->Activator(CurrentActivator);
    // Levels above 5 are shown as index 0. StoreActivator clamps to 0..5, so an out-of-range
    // stored level becomes 0 on the next store.
    cbxAlarmLevel->setCurrentIndex(a.AlarmLevel <= 5 ? a.AlarmLevel : 0);
    ShowPanelActivatorRows(*this, a);
    clbxActivatorLoops->SetCheckedMask(a.LoopMask, TotalLoopCount);
    clbxActivatorASC->SetCheckedMask(a.AccessMask, TVistorProgramData::kAccessSystemCount);
}

// Builds a fresh TVistorActivator. Only what TakePanelActivatorRows and the lines below set
// reaches the image.
void TfrmVistorProgramForm::StoreActivator() {
    if (CurrentActivator < 0 || CurrentActivator >= TVistorProgramData::kActivatorCount) return;
    TVistorActivator a;
    a.AlarmLevel = static_cast<std::uint8_t>(std::clamp(cbxAlarmLevel->currentIndex(), 0, 5));
    TakePanelActivatorRows(*this, a);
    // Set after TakePanelActivatorRows, so this line alone decides the minutes flag: any combo
    // index other than 0 means minutes.
    a.DurationInMinutes = cbxActivatorActionTimeInMinutes->currentIndex() != 0;
    a.LoopMask = clbxActivatorLoops->CheckedMask(TotalLoopCount);
    // The access mask field is 32 bits wide.
    a.AccessMask = static_cast<std::uint32_t>(clbxActivatorASC->CheckedMask(TVistorProgramData::kAccessSystemCount));
    FData->SetActivator(CurrentActivator, a);
}

// Keeps "no reset" exclusive of the two reset modes. Checking it clears both, and checking either
// mode clears it. Unchecking does nothing, so all three may end up unchecked.
void TfrmVistorProgramForm::ActivatorResetMode(QCheckBox* clicked) {
    if (!clicked->isChecked()) return;
    if (clicked == chkActivatorNoReset) {
        chkActivatorResetByKey->setChecked(false);
        chkActivatorResetByButton->setChecked(false);
    } else {
        chkActivatorNoReset->setChecked(false);
    }
}

void TfrmVistorProgramForm::clbxActivatorLoopsClickCheck() {
    lvActivatorsList->Model()->SetText(CurrentActivator, 3,
                                       MaskToText(clbxActivatorLoops->CheckedMask(TotalLoopCount), TotalLoopCount));
}

void TfrmVistorProgramForm::clbxActivatorASCClickCheck() {
    lvActivatorsList->Model()->SetText(CurrentActivator, 4,
                                       MaskToText(clbxActivatorASC->CheckedMask(TVistorProgramData::kAccessSystemCount),
                                                  TVistorProgramData::kAccessSystemCount));
}

// ---------------------------------------------------------------- outputs

QWidget* TfrmVistorProgramForm::BuildRelaysPage() {
    // The panel's starting title is the buzzer's, the output at index 0. ShowRelay retitles it for
    // every other output.
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::Outputs, {QStringLiteral("Наименование"), QStringLiteral("Воздействующие активаторы")},
        QStringLiteral(" Свойства зуммера "));
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    QGroupBox* activators = CheckListGroup(pnlRelayProps, QStringLiteral("gbxActivatorList"),
                                           QStringLiteral(" Воздействующие активаторы "), &clbxActivatorList,
                                           QStringLiteral("clbxActivatorList"));
    // One item per activator, numbered from 1; item order is bit order for ActivatorMask.
    for (int i = 1; i <= TVistorProgramData::kActivatorCount; ++i)
        clbxActivatorList->AddItem(QStringLiteral("Активатор №") + QString::number(i));
    // One box serves two fields. ShowRelay changes its text and meaning for each output, so the
    // text given here is only the starting one.
    cbxNormalPowered = MakeCheckBox(pnlRelayProps, QStringLiteral("cbxNormalPowered"),
                                    QStringLiteral("Индикация последней секунды выхода"));
    cbxKeypadSounder = MakeCheckBox(pnlRelayProps, QStringLiteral("cbxKeypadSounder"),
                                    QStringLiteral("Вывод на сирену клавиатуры"));
    auto* props = new QVBoxLayout(pnlRelayProps);
    props->addWidget(activators, 1);
    for (QCheckBox* box : {cbxNormalPowered, cbxKeypadSounder, cbxResetRelay, cbxServiceLedIndication, cbxATLASOutput})
        props->addWidget(box);
    WireCheckList(clbxActivatorList, [this] { clbxRelayActivatorListClickCheck(); });
    return ListAndProperties(page, listPanel, pnlRelayProps);
}

// Names follow the index. For example, 0 is "Зуммер", 2 is "Сирена №2" and 4 is "Реле №2" (4 - 2).
std::vector<QStringList> TfrmVistorProgramForm::RelayRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < TVistorProgramData::kOutputCount; ++i) {
        const QString name = i == 0  ? QStringLiteral("Зуммер")
                             : i < 3 ? QStringLiteral("Сирена №") + QString::number(i)
                                     : QStringLiteral("Реле №") + QString::number(i - 2);
        rows.push_back({name, MaskToText(FData->Output(i).ActivatorMask, TVistorProgramData::kActivatorCount)});
    }
    return rows;
}

void TfrmVistorProgramForm::ShowRelay() {
    if (CurrentRelay < 0 || CurrentRelay >= TVistorProgramData::kOutputCount) return;
    TQorCommitHold hold(this);
    const int i = CurrentRelay;
    pnlRelayProps->setTitle(i == 0  ? QStringLiteral(" Свойства зуммера ")
                            : i < 3 ? QStringLiteral(" Свойства сирены №") + QString::number(i)
                                    : QStringLiteral(" Свойства реле №") + QString::number(i - 2));
    const TVistorOutput out = FData->Output(i);
    clbxActivatorList->SetCheckedMask(out.ActivatorMask, TVistorProgramData::kActivatorCount);
    // Relays (index 3 and up) use the shared box for NormallyEnergised; the buzzer and sirens use
    // it for ExitLastSecondIndication.
    const bool relay = i >= kFirstRelayOutput;
    cbxNormalPowered->setText(relay ? QStringLiteral("Нормально запитанное")
                                    : QStringLiteral("Индикация последней секунды выхода"));
    cbxNormalPowered->setChecked(relay ? out.NormallyEnergised : out.ExitLastSecondIndication);
    // The buzzer (index 0) hides the keypad-sounder and reset boxes. Their checks are cleared as
    // well, so a state left over from another output is not shown.
    cbxKeypadSounder->setVisible(i >= 1);
    cbxResetRelay->setVisible(i >= 1);
    cbxKeypadSounder->setChecked(i >= 1 && out.KeypadSounder);
    cbxResetRelay->setChecked(i >= 1 && out.ResetRelay);
    // The service-LED and ATLAS boxes apply only to relays.
    cbxServiceLedIndication->setVisible(relay);
    cbxATLASOutput->setVisible(relay);
    cbxServiceLedIndication->setChecked(relay && out.ServiceLedIndication);
    // ATLAS can be edited only when the common settings' SecuritySystemType is 1. Otherwise the
    // box is disabled and shown unchecked.
    const bool atlas = FData->CommonSettings().SecuritySystemType == 1;
    cbxATLASOutput->setEnabled(atlas);
    cbxATLASOutput->setChecked(relay && atlas && out.AtlasOutput);
}

// Builds a fresh TVistorOutput. The field the shared box does not cover for this output, and any
// field hidden for it, is stored as the struct's default, not as its old value.
void TfrmVistorProgramForm::StoreRelay() {
    if (CurrentRelay < 0 || CurrentRelay >= TVistorProgramData::kOutputCount) return;
    const int i = CurrentRelay;
    const bool relay = i >= kFirstRelayOutput;
    TVistorOutput out;
    out.ActivatorMask = static_cast<std::uint32_t>(clbxActivatorList->CheckedMask(TVistorProgramData::kActivatorCount));
    if (relay) out.NormallyEnergised = cbxNormalPowered->isChecked();
    else out.ExitLastSecondIndication = cbxNormalPowered->isChecked();
    // The index guards ignore hidden boxes, whatever check state they hold.
    out.KeypadSounder = i >= 1 && cbxKeypadSounder->isChecked();
    out.ResetRelay = i >= 1 && cbxResetRelay->isChecked();
    out.ServiceLedIndication = relay && cbxServiceLedIndication->isChecked();
    // Stored only while the box is enabled, so with SecuritySystemType other than 1 the store
    // writes false.
    out.AtlasOutput = relay && cbxATLASOutput->isEnabled() && cbxATLASOutput->isChecked();
    FData->SetOutput(i, out);
}

void TfrmVistorProgramForm::clbxRelayActivatorListClickCheck() {
    lvRelayList->Model()->SetText(CurrentRelay, 1,
                                  MaskToText(clbxActivatorList->CheckedMask(TVistorProgramData::kActivatorCount),
                                             TVistorProgramData::kActivatorCount));
}

// ---------------------------------------------------------------- user keys

QWidget* TfrmVistorProgramForm::BuildUserKeysPage() {
    // Four columns. ID is at index 1 (kIdColumn), zones at 2 and access subsystems at 3, as the
    // live-update handlers expect.
    const TItemPageFrame frame = BuildItemPageFrame(
        *this, TPanelPage::UserKeys,
        {QStringLiteral("Наименование"), QStringLiteral("ID"), QStringLiteral("Зоны охраны"),
         QStringLiteral("Подсистемы доступа")});
    QWidget* page = frame.Page;
    QGroupBox* listPanel = frame.ListPanel;
    // The ID group comes from the shared frame and is placed above the tabs.
    QGroupBox* id = frame.KeyID;
    dtUserKeyProps = new QTabBar(pnlUserKeyProps);
    dtUserKeyProps->setObjectName(QStringLiteral("dtUserKeyProps"));
    dtUserKeyProps->setExpanding(false);
    auto* zones = new QWidget();
    zones->setObjectName(QStringLiteral("tsUserKeyZones"));
    (new QVBoxLayout(zones))
        ->addWidget(CheckListGroup(zones, QStringLiteral("gbxUserKeyZones"), QStringLiteral(" Зоны охраны "),
                                   &clbxUserKeyZones, QStringLiteral("clbxUserKeyZones")));
    // One item per zone, numbered from 1; item order is bit order for ZoneMask.
    for (int i = 1; i <= TVistorProgramData::kZoneCount; ++i)
        clbxUserKeyZones->AddItem(QStringLiteral("Зона охраны №") + QString::number(i));
    auto* access = new QWidget();
    access->setObjectName(QStringLiteral("tsUserKeyACS"));
    (new QVBoxLayout(access))
        ->addWidget(CheckListGroup(access, QStringLiteral("gbxUserKeyACS"), QStringLiteral(" Подсистемы доступа "),
                                   &clbxUserKeyACS, QStringLiteral("clbxUserKeyACS")));
    for (int i = 1; i <= TVistorProgramData::kAccessSystemCount; ++i)
        clbxUserKeyACS->AddItem(QStringLiteral("Подсистема доступа №") + QString::number(i));
    pcUserKeyProps = SubPages(pnlUserKeyProps, dtUserKeyProps,
                              {{QStringLiteral("Зоны охраны"), zones}, {QStringLiteral("Подсистемы доступа"), access}});
    pcUserKeyProps->setObjectName(QStringLiteral("pcUserKeyProps"));
    auto* props = new QVBoxLayout(pnlUserKeyProps);
    props->addWidget(id);
    props->addWidget(dtUserKeyProps);
    props->addWidget(pcUserKeyProps, 1);
    // Every keystroke rewrites the ID cell before any check, so the cell may show a code that
    // StoreUserKey later refuses.
    Wire(ebxUserKeyID, &QLineEdit::textChanged, [this] { ebxUserKeyIDChange(); });
    // The button hands the ID edit to FetchKeyInto.
    Wire(spbGetUserKeyID, &QToolButton::clicked, [this] { FetchKeyInto(ebxUserKeyID); });
    WireCheckList(clbxUserKeyZones, [this] { ChangeMasterKeyZones(); });
    WireCheckList(clbxUserKeyACS, [this] { ChangeMasterKeyACS(); });
    return ListAndProperties(page, listPanel, pnlUserKeyProps);
}

// The number of rows comes from DeviceMaxUserKeyCount, not from a fixed constant. The byte-array
// masks are widened with BytesToMask for MaskToText.
std::vector<QStringList> TfrmVistorProgramForm::UserKeyRows() const {
    std::vector<QStringList> rows;
    rows.reserve(DeviceMaxUserKeyCount);
    for (int k = 0; k < DeviceMaxUserKeyCount; ++k) {
        const TVistorUserKey key = FData->UserKey(k);
        rows.push_back(
            {QStringLiteral("Ключ \"Хозяин\" №") + QString::number(k + 1), KeyIDText(KeyToText(key.Key)),
             MaskToText(BytesToMask(key.ZoneMask.data(), key.ZoneMask.size()), TVistorProgramData::kZoneCount),
             MaskToText(BytesToMask(key.ACS.data(), key.ACS.size()), TVistorProgramData::kAccessSystemCount)});
    }
    return rows;
}

void TfrmVistorProgramForm::ShowUserKey() {
    // Keys at or beyond DeviceMaxUserKeyCount are never shown, even if the image holds them.
    if (CurrentUserKey < 0 || CurrentUserKey >= DeviceMaxUserKeyCount) return;
    TQorCommitHold hold(this);
    pnlUserKeyProps->setTitle(QStringLiteral(" Свойства ключа \"Хозяин\" №") + QString::number(CurrentUserKey + 1));
    const TVistorUserKey key = FData->UserKey(CurrentUserKey);
    ebxUserKeyID->setText(KeyToText(key.Key));
    clbxUserKeyZones->SetCheckedMask(BytesToMask(key.ZoneMask.data(), key.ZoneMask.size()),
                                     TVistorProgramData::kZoneCount);
    clbxUserKeyACS->SetCheckedMask(BytesToMask(key.ACS.data(), key.ACS.size()), TVistorProgramData::kAccessSystemCount);
}

// A code the checks refuse is not stored, and neither are the masks.
void TfrmVistorProgramForm::StoreUserKey() {
    // Two checks come first: IsStorableKeyText on the text, then TextToKey parsing into the local
    // copy. On either failure FData stays untouched.
    if (CurrentUserKey < 0 || CurrentUserKey >= DeviceMaxUserKeyCount) return;
    const QString text = ebxUserKeyID->text();
    if (!IsStorableKeyText(text)) return;
    // Starts from the stored key, so any field other than Key and the two masks keeps its stored
    // value.
    TVistorUserKey key = FData->UserKey(CurrentUserKey);
    if (!TextToKey(text, key.Key)) return;
    // Writes as many bytes as the key's array holds. Flags above its width are dropped.
    MaskToBytes(clbxUserKeyZones->CheckedMask(TVistorProgramData::kZoneCount), key.ZoneMask);
    MaskToBytes(clbxUserKeyACS->CheckedMask(TVistorProgramData::kAccessSystemCount), key.ACS);
    FData->SetUserKey(CurrentUserKey, key);
}

void TfrmVistorProgramForm::ebxUserKeyIDChange() {
    lvUserKeysList->Model()->SetText(CurrentUserKey, kIdColumn, KeyIDText(ebxUserKeyID->text()));
}

// Live update of column 2 from the unsaved zone checks.
void TfrmVistorProgramForm::ChangeMasterKeyZones() {
    lvUserKeysList->Model()->SetText(
        CurrentUserKey, 2,
        MaskToText(clbxUserKeyZones->CheckedMask(TVistorProgramData::kZoneCount), TVistorProgramData::kZoneCount));
}

// Live update of column 3 from the unsaved access checks.
void TfrmVistorProgramForm::ChangeMasterKeyACS() {
    lvUserKeysList->Model()->SetText(CurrentUserKey, 3,
                                     MaskToText(clbxUserKeyACS->CheckedMask(TVistorProgramData::kAccessSystemCount),
                                                TVistorProgramData::kAccessSystemCount));
}

// ---------------------------------------------------------------- police and electrician keys

// ---------------------------------------------------------------- expansion modules

QWidget* TfrmVistorProgramForm::BuildExtModulesPage() {
    // Built without BuildItemPageFrame, so this page makes its own list, list panel and properties
    // group.
    auto* page = new QWidget(pcMainVistor);
    page->setObjectName(QStringLiteral("tsExtModules"));
    lvExtModulesList = MakeList(page, QStringLiteral("lvExtModulesList"),
                                {QStringLiteral("Наименование"), QStringLiteral("Таймаут ответа")},
                                static_cast<int>(TVistorPage::ExtModules));
    QGroupBox* listPanel = MakeListPanel(page, QStringLiteral("pnlExtModulesList"),
                                         QStringLiteral(" Модули расширения прибора"), lvExtModulesList);
    pnlExtModuleProps = MakeTitledGroup(page, QStringLiteral("pnlExtModuleProps"), QString());
    lblExtModuleCaption = MakeLabel(pnlExtModuleProps, QStringLiteral("lblExtModuleCaption"), QString());
    // The up-down runs from 2 to 255, the same floor that ShowExtModule and StoreExtModule apply.
    ebxExtModuleTimeout = MakeNumberEdit(pnlExtModuleProps, QStringLiteral("ebxExtModuleTimeout"), &udExtModuleTimeout,
                                         2, 255);
    auto* props = new QGridLayout(pnlExtModuleProps);
    props->addWidget(lblExtModuleCaption, 0, 0, 1, 3);
    AddGridRow(
        props, 1,
        MakeLabel(pnlExtModuleProps, QStringLiteral("lblExtModuleTimeout"), QStringLiteral("Таймаут ответа (мс):")),
        ebxExtModuleTimeout, udExtModuleTimeout);
    props->setRowStretch(2, 1);
    // Each keystroke refreshes the list cell only. The image changes in StoreExtModule.
    Wire(ebxExtModuleTimeout, &QLineEdit::textChanged, [this] { ebxExtModuleTimeoutChange(); });
    return ListAndProperties(page, listPanel, pnlExtModuleProps);
}

// Returns no rows when the image has no module block, which leaves the list empty. For example,
// index 6 gives "Клавиатура Kelda №2" with its time-out shown as "N мс".
std::vector<QStringList> TfrmVistorProgramForm::ExtModuleRows() const {
    std::vector<QStringList> rows;
    if (!FData->HasExtModules()) return rows;
    for (int i = 0; i < TVistorProgramData::kExtModuleCount; ++i) {
        const auto [group, number] = ModuleOf(i);
        rows.push_back({QString::fromUtf16(group->Row) + QString::number(number),
                        QString::number(FData->ExtModuleTimeout(i)) + QStringLiteral(" мс")});
    }
    return rows;
}

void TfrmVistorProgramForm::ShowExtModule() {
    if (!FData->HasExtModules() || CurrentExtModule < 0 || CurrentExtModule >= TVistorProgramData::kExtModuleCount)
        return;
    TQorCommitHold hold(this);
    const auto [group, number] = ModuleOf(CurrentExtModule);
    lblExtModuleCaption->setText(QString::fromUtf16(group->Caption) + QString::number(number));
    // A stored time-out below 2 is shown as 2 (for example, 0 shows 2). The image keeps the old
    // value until StoreExtModule writes it.
    udExtModuleTimeout->SetPosition(std::max<int>(FData->ExtModuleTimeout(CurrentExtModule), 2));
}

// A time-out below 2, above 255 or not a number becomes 2.
void TfrmVistorProgramForm::StoreExtModule() {
    if (!FData->HasExtModules() || CurrentExtModule < 0 || CurrentExtModule >= TVistorProgramData::kExtModuleCount)
        return;
    // For example, "150" stays 150, while "300" or "1" becomes the minimum.
    std::int64_t value = EditorDecimalValue(ebxExtModuleTimeout->text());
    if (value < TVistorProgramData::kMinModuleTimeout || value > 255) value = TVistorProgramData::kMinModuleTimeout;
    {
        // The corrected value is written back to the up-down inside its own hold scope, which
        // closes before the image write.
        TQorCommitHold hold(this);
        udExtModuleTimeout->SetPosition(static_cast<int>(value));
    }
    FData->SetExtModuleTimeout(CurrentExtModule, static_cast<std::uint8_t>(value));
    // The cell is read from the edit after the write-back, so it follows whatever the edit holds
    // at that point.
    lvExtModulesList->Model()->SetText(CurrentExtModule, 1, ebxExtModuleTimeout->text() + QStringLiteral(" мс"));
}

void TfrmVistorProgramForm::ebxExtModuleTimeoutChange() {
    // Mirrors the raw edit text with the " мс" suffix, before any range check.
    lvExtModulesList->Model()->SetText(CurrentExtModule, 1, ebxExtModuleTimeout->text() + QStringLiteral(" мс"));
}
