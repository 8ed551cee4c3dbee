// The Pelna program editor: the window's life, page switching, the commit
// protocol and the editor operations the commands call.
#include "app/uPelnaProgramForm.h"

#include "app/uCmdModule.h"
#include "app/uMessageSink.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QKeyEvent>

#include <exception>

namespace {

const QString kConfirmCaption = QStringLiteral("Подтверждение");
const QString kClearProgramQuestion = QStringLiteral("Произвести очистку программы прибора?");
const QString kClearPageQuestion = QStringLiteral("Произвести очистку");

// The words of the page-clearing question, by page.
const QString kClearPageWords[] = {
    QStringLiteral(" общих настроек прибора"),
    QStringLiteral(" настроек шлейфов прибора"),
    QStringLiteral(" настроек зон прибора"),
    QStringLiteral(" настроек подсистем доступа прибора"),
    QStringLiteral(" настроек активаторов прибора"),
    QStringLiteral(" настроек реле прибора"),
    QStringLiteral(" настроек ключей \"Хозяин\" прибора"),
    QStringLiteral(" настроек ключей \"ГЗ\" прибора"),
    QStringLiteral(" настроек ключей \"Монтер\" прибора"),
};

// Page indices run from 0 (common settings) to 8; pages 1 to 8 each have a list and a current-item
// field (see PageList and PageCurrentIndex).
constexpr int kPageCount = 9;
// The page of the access subsystems; its tab is removed when the device has none, which shifts
// every later tab left by one.
constexpr int kAccessPage = 3;

// The clipboard kind of an item page (pages 1 to 6), else 0.
TPelnaItemKind KindOfPage(int page) { return static_cast<TPelnaItemKind>(page); }
// Only pages 1 to 6 take part in copy and paste; page 0 and the service-key pages 7 and 8 never
// reach the clipboard.
bool IsClipBoardPage(int page) { return page >= 1 && page <= 6; }

}  // namespace

// ---------------------------------------------------------------- creation and end

TfrmPelnaProgramForm::TfrmPelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream)
    : TQorProgramForm(owner, ID, Revision),
      FData(std::make_unique<TPelnaProgramData>(Revision, DeviceVariantOfID(ID), stream)) {
    setObjectName(QStringLiteral("frmPelnaProgramForm"));
    FormCreate();
}

TfrmPelnaProgramForm::~TfrmPelnaProgramForm() {
    // From here on no handler may run: the children go after this object's
    // own part is gone, and losing the focus or a selection on the way must
    // not reach it.
    FReady = false;
    ExitFlag = 0xFFFFFFFFu;
    // Dropping the filter stops FocusOut events, raised while the children are torn down, from
    // reaching eventFilter and running exit checks.
    for (QObject* child : findChildren<QObject*>()) {
        child->removeEventFilter(this);
        QObject::disconnect(child, nullptr, this, nullptr);
    }
    // The On... callbacks are plain members rather than connections, so the disconnect above
    // leaves them set; each kind of control has them cleared here.
    for (TQorListView* list : findChildren<TQorListView*>()) {
        list->OnChanging = nullptr;
        list->OnSelectItem = nullptr;
        list->OnHotKey = nullptr;
    }
    for (TQorCheckListBox* box : findChildren<TQorCheckListBox*>()) box->OnClickCheck = nullptr;
    for (TQorUpDown* upDown : findChildren<TQorUpDown*>()) upDown->OnClick = nullptr;
    for (TQorKeyPressEdit* edit : findChildren<TQorKeyPressEdit*>()) edit->OnKeyPress = nullptr;
    if (pnlFormCaption != nullptr) pnlFormCaption->OnClose = nullptr;
}

void TfrmPelnaProgramForm::FormCreate() {
    ExitFlag = 0;
    BuildWindow();
    // For DevID 10 and revision 3 the caption ends "(ID:0A, версия 3.0)": the ID is shown in
    // upper-case hex, padded to two digits.
    pnlFormCaption->SetCaption(QStringLiteral("Программа прибора ") + QString::fromStdString(GetDeviceTypeName(DevID)) +
                               QStringLiteral(" (ID:") +
                               QString::number(DevID, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                               QStringLiteral(", версия ") + QString::number(DevRevision) + QStringLiteral(".0)"));
    ClearClipBoard();
    DeviceMaxLoopCount = static_cast<std::uint8_t>(FData->DeviceMaxLoopCount());
    DeviceMaxACSCount = static_cast<std::uint8_t>(FData->DeviceMaxACSCount());
    DeviceMaxUDCount = static_cast<std::uint8_t>(FData->DeviceMaxUDCount());
    DeviceMaxUserKeyCount = FData->DeviceMaxUserKeyCount();
    IsAllowItemChanging = true;
    // This runs while FReady is still false, so the tab change it may cause is ignored by
    // dtDockTabSetChange.
    if (DeviceMaxACSCount == 0) dtDockTabSet->removeTab(kAccessPage);
    FShownTab = 0;
    dtDockTabSet->setCurrentIndex(0);
    // FReady is set only after the tabs are arranged, so tab changes made during setup never store
    // or show a page.
    FReady = true;
    InitLists();
    FillAllLists();
    ShowProgramActions(true);
}

void TfrmPelnaProgramForm::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TfrmPelnaProgramForm::FormClose() {
    // A nonzero ExitFlag makes the close logic run at most once, so ShowProgramActions(false) is
    // not repeated.
    if (ExitFlag != 0) return;
    ExitFlag = 0xFFFFFFFFu;  // from now on no exit check runs
    ShowProgramActions(false);
}

// ---------------------------------------------------------------- exit checks

void TfrmPelnaProgramForm::AddExitCheck(QWidget* edit, std::function<bool()> check) {
    // A second check for the same edit replaces the first; the filter routes the edit's focus loss
    // to eventFilter.
    FExitChecks.insert(edit, std::move(check));
    edit->installEventFilter(this);
}

bool TfrmPelnaProgramForm::eventFilter(QObject* watched, QEvent* event) {
    // FSkipExitCheck is set while LeaveFocusedEdit moves the focus itself, and FInExitCheck while
    // a check runs, so neither a deliberate focus move nor a check that refocuses or shows a box
    // starts another check.
    if (FReady && event->type() == QEvent::FocusOut && !FSkipExitCheck && !FInExitCheck &&
        !ExitChecksSuspended()) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching to another window or opening a menu does not leave the edit.
        const bool leaves = reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
                            reason != Qt::MenuBarFocusReason;
        const auto it = FExitChecks.constFind(watched);
        if (leaves && it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            // An exception from a check is swallowed so focus handling goes on; the check reports
            // its verdict through IsAllowItemChanging (Refuse or Accept).
            try {
                it.value()();
            } catch (...) {
            }
            FInExitCheck = false;
        }
    }
    // The event is always passed on, so the filter never consumes a focus change.
    return TQorProgramForm::eventFilter(watched, event);
}

// The focused edit's check is run directly rather than waiting for its FocusOut. The focus is then
// moved to the tab set under FSkipExitCheck, so that move does not run the same check again. If no
// check exists, the result is whatever IsAllowItemChanging already holds.
bool TfrmPelnaProgramForm::LeaveFocusedEdit() {
    QWidget* focused = focusWidget();
    if (focused != nullptr && !ExitChecksSuspended() && !FInExitCheck) {
        const auto it = FExitChecks.constFind(focused);
        if (it != FExitChecks.constEnd()) {
            FInExitCheck = true;
            try {
                it.value()();
            } catch (...) {
            }
            FInExitCheck = false;
            // On refusal the focus is left where Refuse put it, on the offending edit.
            if (!IsAllowItemChanging) return false;
        }
    }
    FSkipExitCheck = true;
    dtDockTabSet->setFocus(Qt::OtherFocusReason);
    FSkipExitCheck = false;
    return IsAllowItemChanging;
}

// The edit is focused before the box appears so the user returns to it. Returning false lets a
// check end with "return Refuse(...)".
bool TfrmPelnaProgramForm::Refuse(QWidget* edit, const QString& message) {
    IsAllowItemChanging = false;
    if (edit != nullptr) edit->setFocus(Qt::OtherFocusReason);
    ShowErrorMessage(message);
    return false;
}

bool TfrmPelnaProgramForm::Accept() {
    IsAllowItemChanging = true;
    return true;
}

// ---------------------------------------------------------------- pages

int TfrmPelnaProgramForm::ActivePage() const { return pcMainPelna->currentIndex(); }

int TfrmPelnaProgramForm::PageOfTab(int tab) const {
    // Without access subsystems (DeviceMaxACSCount 0), tab 3 shows page 4 (activators) and tab 7
    // shows page 8; TabOfPage maps page 4 back to tab 3.
    return tab >= kAccessPage && DeviceMaxACSCount == 0 ? tab + 1 : tab;
}

int TfrmPelnaProgramForm::TabOfPage(int page) const {
    return page > kAccessPage && DeviceMaxACSCount == 0 ? page - 1 : page;
}

void TfrmPelnaProgramForm::ShowPage(int page) {
    if (page < 0 || page >= kPageCount) return;
    pcMainPelna->setCurrentIndex(page);
}

void TfrmPelnaProgramForm::dtDockTabSetChange(int newTab) {
    // FChangingTab blocks the change signal raised when the refused switch is undone below.
    if (!FReady || FChangingTab || newTab < 0) return;
    LeaveFocusedEdit();
    if (!IsAllowItemChanging) {
        FChangingTab = true;
        dtDockTabSet->setCurrentIndex(FShownTab);
        FChangingTab = false;
        return;
    }
    // ActivePage still names the page being left here, so its panel is committed before ShowPage
    // switches away.
    StoreCurrentPage();
    FShownTab = newTab;
    ShowPage(PageOfTab(newTab));
    if (TQorListView* list = PageList(ActivePage())) list->setFocus(Qt::OtherFocusReason);
}

TQorListView* TfrmPelnaProgramForm::PageList(int page) const {
    switch (page) {
        case 1: return lvLoopList;
        case 2: return lvZoneList;
        case 3: return lvAccessList;
        case 4: return lvActivatorsList;
        case 5: return lvRelayList;
        case 6: return lvUserKeysList;
        case 7: return lvPoliceKeysList;
        case 8: return lvElectricKeysList;
        default: return nullptr;
    }
}

// Returns the address of the page's current-row field so callers read and set the selection
// through one path; it is null for page 0 and for indices outside 1 to 8.
std::int32_t* TfrmPelnaProgramForm::PageCurrentIndex(int page) {
    switch (page) {
        case 1: return &CurrentLoop;
        case 2: return &CurrentZone;
        case 3: return &CurrentACS;
        case 4: return &CurrentActivator;
        case 5: return &CurrentRelay;
        case 6: return &CurrentUserKey;
        case 7: return &CurrentPoliceKey;
        case 8: return &CurrentElectricKey;
        default: return nullptr;
    }
}

void TfrmPelnaProgramForm::ShowCurrentItem(int page) {
    // As in FillAllLists, commits are held while the panel's controls are set from the data.
    TPelnaCommitHold hold(this);
    switch (page) {
        case 0: ShowCommonSettings(); break;
        case 1: ShowLoop(); break;
        case 2: ShowZone(); break;
        case 3: if (DeviceMaxACSCount > 0) ShowAccessSubsystem(); break;
        case 4: ShowActivator(); break;
        case 5: ShowRelay(); break;
        case 6: ShowUserKey(); break;
        case 7: ShowPoliceKey(); break;
        case 8: ShowElectricKey(); break;
        default: break;
    }
}

bool TfrmPelnaProgramForm::StoreCurrentPage() { return StorePage(ActivePage()); }

// Only std::exception is turned into false; exceptions of any other type leave this method. Page 3
// stores nothing when the device has no access subsystems.
bool TfrmPelnaProgramForm::StorePage(int page) {
    try {
        switch (page) {
            case 0: StoreCommonSettings(); break;
            case 1: StoreLoop(); break;
            case 2: StoreZone(); break;
            case 3: if (DeviceMaxACSCount > 0) StoreAccessSubsystem(); break;
            case 4: StoreActivator(); break;
            case 5: StoreRelay(); break;
            case 6: StoreUserKey(); break;
            case 7: StorePoliceKey(); break;
            case 8: StoreElectricKey(); break;
            default: break;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TfrmPelnaProgramForm::ListSelectItem(int page, int row) {
    // A reselection caused while commits are held, such as filling a list, changes nothing.
    if (!FReady || FHoldCommits > 0 || row < 0) return;
    std::int32_t* current = PageCurrentIndex(page);
    if (current == nullptr || row == *current) return;
    // An access list with fewer than two rows has nothing to switch between, so the selection is
    // ignored.
    if (page == kAccessPage && lvAccessList->Model()->rowCount() < 2) return;
    // The item being left is written back first; the list only moves while
    // every entry is acceptable, so this never stores a refused value.
    StorePage(page);
    *current = row;
    ShowCurrentItem(page);
}

bool TfrmPelnaProgramForm::DataHotKeyClick(QKeyEvent* event) {
    // Returning true tells the caller that Ctrl+C or Ctrl+V was handled; any other key is left to
    // it.
    if (!event->modifiers().testFlag(Qt::ControlModifier)) return false;
    if (event->key() == Qt::Key_C) {
        CopyItemToClipBoard();
        return true;
    }
    if (event->key() == Qt::Key_V) {
        PasteItemFromClipBoard();
        return true;
    }
    return false;
}

// Every page is filled from the image. Commits and exit checks are held
// meanwhile and every current index is reset first, so selecting the first
// row of a list never writes the old panel's values over an item of the
// new image; a refused entry ends with the pages it was made on.
void TfrmPelnaProgramForm::FillAllLists() {
    TPelnaCommitHold hold(this);
    IsAllowItemChanging = true;
    CurrentLoop = CurrentZone = CurrentACS = CurrentActivator = CurrentRelay = 0;
    CurrentUserKey = CurrentPoliceKey = CurrentElectricKey = 0;
    FStationEdited = false;
    FLoopParam1Edited = false;
    if (FData->LinkChannelOffered()) {
        CurrentLinkChannel = 0;
        cbxLinkChannel->setCurrentIndex(0);
        cbxLinkChannel->setEnabled(false);
    }
    ShowCommonSettings();
    FillItemLists();
}

void TfrmPelnaProgramForm::FillItemLists() {
    FillLoopList();
    FillZoneList();
    if (DeviceMaxACSCount > 0) FillAccessList();
    FillActivatorList();
    FillRelayList();
    FillUserKeyList();
    FillServiceKeyList(true);
    FillServiceKeyList(false);
}

// With mask 5 (binary 101) and count 3 the text is "1, 3"; bits at or above count are ignored, and
// with no bit set the text is "Не заданы".
QString TfrmPelnaProgramForm::ItemListText(std::uint32_t mask, int count) const {
    QStringList numbers;
    for (int i = 0; i < count; ++i)
        if ((mask >> i) & 1u) numbers << QString::number(i + 1);
    return numbers.isEmpty() ? QStringLiteral("Не заданы") : numbers.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------- editor operations

bool TfrmPelnaProgramForm::CanPasteItem() {
    const int page = ActivePage();
    // The clipboard must hold an item of the active page's kind and of that kind's item size.
    return IsClipBoardPage(page) && ClipBoard.DataType == page &&
           ClipBoardHolds(static_cast<std::uint8_t>(page), TPelnaProgramData::ItemSize(KindOfPage(page)));
}

// The current page is committed first, so the clipboard receives the values the panel shows, not
// older data.
bool TfrmPelnaProgramForm::CopyItemToClipBoard() {
    const int page = ActivePage();
    if (!IsClipBoardPage(page)) return false;
    try {
        // A refused entry is never copied; the commit itself says nothing.
        if (!IsAllowItemChanging || !StoreCurrentPage()) return false;
        const std::vector<std::uint8_t> item = FData->CopyItem(KindOfPage(page), *PageCurrentIndex(page));
        StoreInClipBoard(static_cast<std::uint8_t>(page), item.data(), item.size());
        return true;
    } catch (...) {
        return false;
    }
}

bool TfrmPelnaProgramForm::PasteItemFromClipBoard() {
    const int page = ActivePage();
    try {
        // The page is committed before pasting, so a refused or unstorable entry stops the paste
        // before it overwrites the item.
        if (!IsAllowItemChanging || !StoreCurrentPage()) return false;
        if (!CanPasteItem()) return false;
        if (!FData->PasteItem(KindOfPage(page), *PageCurrentIndex(page), ClipBoard.Data)) return false;
        // After the data changes, the panel is shown again and the change handlers are rerun so
        // that dependent texts match the pasted item.
        ShowCurrentItem(page);
        RefreshItemTexts(page);
        return true;
    } catch (...) {
        return false;
    }
}

// Calls the same change handlers the page's controls would fire, so derived labels and list
// columns follow data that was set directly.
void TfrmPelnaProgramForm::RefreshItemTexts(int page) {
    switch (page) {
        case 1:
            cbxLoopTypeChange();
            cbxLoopReactionChange();
            break;
        case 2:
            clbxLoopsOfZoneClickCheck();
            UpdateLoopZonesColumn();
            break;
        case 3:
            clbxAccessZonesClickCheck();
            chkExitButtonClick();
            break;
        case 4:
            clbxActivatorLoopsClickCheck();
            ActivatorDurationValueChange();
            cbxAlarmLevelChange();
            ActivatorASCChange();
            break;
        case 5: clbxActivatorListClickCheck(); break;
        case 6:
            ebxUserKeyIDChange();
            ChangeMasterKeyZones();
            ChangeMasterKeyACS();
            break;
        default: break;
    }
}

// Used before saving: the focused edit must pass its check and the current page must commit
// without an exception.
bool TfrmPelnaProgramForm::PrepareProgramData() {
    LeaveFocusedEdit();
    if (!IsAllowItemChanging) return false;
    return StoreCurrentPage();
}

void TfrmPelnaProgramForm::ClearProgramData() {
    try {
        if (QorMessageBox(kClearProgramQuestion, kConfirmCaption, QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        // The indices are reset before the clear, so the refill selects the first item of every
        // list.
        CurrentLoop = CurrentZone = CurrentACS = CurrentActivator = CurrentRelay = 0;
        CurrentUserKey = CurrentPoliceKey = CurrentElectricKey = 0;
        FData->ClearProgram();
        // Any exception ends the operation without a message; the lists are refilled only after
        // ClearProgram returns.
        FillAllLists();
    } catch (...) {
    }
}

void TfrmPelnaProgramForm::ClearCurrentProgramDataPage() {
    try {
        const int page = ActivePage();
        if (page < 0 || page >= kPageCount) return;
        // For page 5 the question reads "Произвести очистку настроек реле прибора?", built from
        // the common start, the page's words and a question mark.
        if (QorMessageBox(kClearPageQuestion + kClearPageWords[page] + QLatin1Char('?'), kConfirmCaption,
                          QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        FData->ClearPage(static_cast<TPelnaPage>(page));
        if (std::int32_t* current = PageCurrentIndex(page)) *current = 0;
        FillAllLists();
    } catch (...) {
    }
}

void TfrmPelnaProgramForm::RefreshData() { FillAllLists(); }

// Saving is refused when an entry stands refused or the current page cannot be committed.
bool TfrmPelnaProgramForm::SaveProgramToStream(TQoMemoryStream& stream) {
    if (!PrepareProgramData()) return false;
    try {
        return FData->SaveProgramToStream(stream);
    } catch (...) {
        return false;
    }
}

bool TfrmPelnaProgramForm::LoadProgramFromStream(TQoMemoryStream& stream) {
    try {
        if (!FData->LoadProgramFromStream(&stream)) return false;
        RefreshData();
        return true;
    } catch (...) {
        return false;
    }
}

bool TfrmPelnaProgramForm::SaveServiceKeyListToStream(TQoMemoryStream& stream) {
    const int page = ActivePage();
    // Only when a service-key page (7 or 8) is active is the editor committed first; from other
    // pages the key lists are saved as FData holds them.
    if ((page == 7 || page == 8) && !PrepareProgramData()) return false;
    try {
        return FData->SaveServiceKeyListToStream(stream);
    } catch (...) {
        return false;
    }
}

bool TfrmPelnaProgramForm::LoadServiceKeyListFromStream(TQoMemoryStream& stream) {
    try {
        // An empty stream is rejected before anything is stored or changed.
        if (stream.Size() == 0) return false;
        // The pages are filled anew after the load: what the installer has
        // entered on another page is kept, not thrown away with the refill.
        const int page = ActivePage();
        // On pages 7 and 8 the entry is not stored before the load, and nothing is stored while an
        // entry stands refused.
        if (page != 7 && page != 8 && IsAllowItemChanging) StoreCurrentPage();
        if (!FData->LoadServiceKeyListFromStream(&stream)) return false;
        RefreshData();
        return true;
    } catch (...) {
        return false;
    }
}
