#pragma once
// The machinery every program editor shares: the frame (caption panel, tab
// set over a page control, service menu), the page table, the commit
// protocol, the list-page pattern and the input checks of the entries.
//
// An editor describes each page once, as a row of the page table
// (TQorEditorPage): its sheet, its list and current index (an item page) and
// its show, store, clear and clipboard steps. Page switching, filling,
// clearing, copy and paste then walk the table; the editor itself holds only
// its pages' controls and its model's rules.
//
// Commit protocol: an item is written back into the program image when the
// installer selects another row, changes the page, copies, pastes, saves or
// writes. Exit checks (AddExitCheck) run when an edit loses the focus (not
// for a window switch or a menu) and, explicitly, for the focused edit before
// a page change or PrepareProgramData. A refusal (Refuse) keeps the focus in
// the edit and blocks row changes, page changes, saves and writes until an
// entry is accepted (Accept). While the program fills or shows pages
// (TQorCommitHold) no item is committed and no exit check runs; filling every
// page lifts a refusal, so a load or clear never leaves the editor refusing
// with nothing to correct.
#include "app/editors/uEditorControls.h"
#include "app/editors/uQorPagedProgramFormChecks.h"
#include "app/editors/uQorProgramForm.h"
#include "app/model/uProgramImage.h"
#include "app/uInputRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

// The PIMA station numbers the link sheets take: those the images keep.
inline constexpr int kQorFirstPimaStation = kImageFirstPimaStation;
inline constexpr int kQorLastPimaStation = kImageLastPimaStation;
// The loop type whose first parameter row is the output relay.
inline constexpr int kQorFireExtinguishingLoop = 7;

// One page of an editor.
struct TQorEditorPage {
    QWidget* Sheet = nullptr;  // the page in the page control
    QString Caption;           // its tab's text
    bool Present = true;       // false: the device has no such page (no tab, never shown nor stored)

    // An item page: its list and the index of the item its panel shows.
    TQorListView* List = nullptr;
    std::int32_t* Current = nullptr;
    // The rows of the list, built from the image.
    std::function<std::vector<QStringList>()> Rows;

    // Show the current item (or the page) from the image; store it back.
    std::function<void()> Show;
    std::function<void()> Store;
    // Rewrites the list texts of the current item from the panel (after a paste).
    std::function<void()> RefreshTexts;

    // Clearing: zero the page's range of the image; the question's words and
    // the menu item's caption.
    std::function<void()> Clear;
    QString ClearWords;
    QString ClearCaption;

    // The clipboard kind of the page's items (0: none), their size, and the
    // copy and paste of one item at byte level.
    std::uint8_t ClipKind = 0;
    std::size_t ClipSize = 0;
    std::function<std::vector<std::uint8_t>(int index)> CopyItem;
    std::function<bool(int index, const std::vector<std::uint8_t>& data)> PasteItem;
    QString CopyCaption;
    QString PasteCaption;

    // Its items are part of the service-key list (saving that list commits
    // the page first).
    bool ServiceKeys = false;
};

// A page as an editor's table of pages writes it: the page (its index in
// the model's page enumeration), sheet, tab caption, list and current index,
// list rows, show, store and list-text steps, the clearing question's words
// and menu caption, and the copy and paste captions (none: no clipboard).
// PageOfRow makes the page-table row of it; the editor adds what its model
// decides (present, clearing, clipboard).
template <class TPage>
struct TQorPageRow {
    TPage Page;
    QWidget* Sheet;
    const char16_t* Caption;
    TQorListView* List;
    std::int32_t* Current;
    std::function<std::vector<QStringList>()> Rows;
    std::function<void()> Show, Store, RefreshTexts;
    const char16_t* Words;
    const char16_t* ClearCaption;
    const char16_t* CopyCaption;
    const char16_t* PasteCaption;
};

template <class TPage>
TQorEditorPage PageOfRow(const TQorPageRow<TPage>& r) {
    TQorEditorPage page;
    page.Sheet = r.Sheet;
    page.Caption = QString::fromUtf16(r.Caption);
    page.List = r.List;
    page.Current = r.Current;
    page.Rows = r.Rows;
    page.Show = r.Show;
    page.Store = r.Store;
    page.RefreshTexts = r.RefreshTexts;
    page.ClearWords = QString::fromUtf16(r.Words);
    page.ClearCaption = QString::fromUtf16(r.ClearCaption);
    if (r.CopyCaption != nullptr) {
        page.CopyCaption = QString::fromUtf16(r.CopyCaption);
        page.PasteCaption = QString::fromUtf16(r.PasteCaption);
    }
    return page;
}

// The pages every panel's editor has, and the item each item page shows
// (the police and electrician keys' are the service-key rows').
struct TQorPanelPages {
    std::int32_t CurrentLinkChannel = 0;
    std::int32_t CurrentLoop = 0;
    std::int32_t CurrentZone = 0;
    std::int32_t CurrentACS = 0;
    std::int32_t CurrentRelay = 0;
    std::int32_t CurrentUserKey = 0;
    QWidget* tsCommon = nullptr;
    QWidget* tsLoops = nullptr;
    QWidget* tsZones = nullptr;
    QWidget* tsAccessSystem = nullptr;
    QWidget* tsActivators = nullptr;
    QWidget* tsRelays = nullptr;
    QWidget* tsUserKeys = nullptr;
    QWidget* tsGZKeys = nullptr;
    QWidget* tsElectricKeys = nullptr;
};

// ---- list-page rows the panel editors share --------------------------------
// A set of controls named as on the page, which an editor takes as a public
// base; the framework builds the page, shows its rows and takes them back
// over the panel's own record.

// The loop page: the loops' list beside the loop's type, its reaction, the two
// parameter rows of its type and the links to the neighbouring loops.
struct TQorLoopPageRows {
    TQorListView* lvLoopList = nullptr;
    QGroupBox* pnlLoopProps = nullptr;
    QComboBox* cbxLoopType = nullptr;
    QGroupBox* gbxCommonLoopParams = nullptr;
    QLabel* lblLoopReaction = nullptr;
    QComboBox* cbxLoopReaction = nullptr;
    QLabel* lblLoopParam1 = nullptr;
    TQorKeyPressEdit* ebxLoopParam1 = nullptr;
    TQorUpDown* udLoopParam1 = nullptr;
    QLabel* lblLoopParam2 = nullptr;
    TQorKeyPressEdit* ebxLoopParam2 = nullptr;
    TQorUpDown* udLoopParam2 = nullptr;
    QCheckBox* chkLoopLinkDown = nullptr;
    QCheckBox* chkLoopLinkUp = nullptr;
};

// What the parameter rows of a loop show, whatever its type.
struct TQorLoopParams {
    int EntryDelay = 0;
    int ExitDelay = 0;
    int OutputRelay = 1;
    int VerificationTime = 0;
    int AdcCorrection = 0;
};

// A loop record of a panel (its fields as the panels' images name them).
template <class TLoop>
TQorLoopParams LoopParamsOf(const TLoop& loop) {
    return {loop.EntryDelay, loop.ExitDelay, loop.OutputRelay, loop.VerificationTime, loop.AdcCorrection};
}

// The link-channel sheets the panel editors share: the PIMA settings and the
// two dial numbers of "Contact ID".
struct TQorLinkSheetRows {
    // Set when the installer edits the station: a stored station the editor
    // cannot show stays as it is until then.
    bool StationEdited = false;
    QWidget* tsPimaProps = nullptr;
    TQorKeyPressEdit* ebxStationNumber = nullptr;
    TQorUpDown* udStationNumber = nullptr;
    QComboBox* cbxFrameInSendCount = nullptr;
    QComboBox* cbxSendCount = nullptr;
    QCheckBox* chkUseExtendedMessagseSet = nullptr;
    QWidget* tsContactIDProps = nullptr;
    TQorKeyPressEdit* ebxDialPhone1 = nullptr;
    TQorKeyPressEdit* ebxDialPhone2 = nullptr;
};

// The device number ("Номер прибора :"): an edit with up-down buttons that
// are not attached to it. What it takes follows the link type chosen: a
// decimal number for the types FirstDecimal to 3 (the PIMA type 3 up to
// PimaLimit), four hexadecimal digits for the types above, up to 5; the
// other types have no number.
struct TQorDeviceNumberRules {
    std::function<int()> LinkType;  // the link type chosen
    int FirstTyped = 2;             // the first type with a number
    int FirstDecimal = 3;           // the first type whose number is decimal
    std::int64_t PimaLimit = 8191;
    bool FourCapitals = true;  // at most four characters, small letters typed as capitals
};

struct TQorDeviceNumberRow {
    QLabel* lblDeviceAccount = nullptr;
    TQorKeyPressEdit* ebxDeviceAccount = nullptr;
    TQorUpDown* udDeviceAccount = nullptr;
    // The number as stored; it changes only when the installer changes what
    // the edit shows, so a PIMA limit that shows it smaller keeps it.
    std::int32_t RFDeviceAddress = 0;
    TQorDeviceNumberRules DeviceNumberRules;
};

// The police ("ГЗ") and electrician ("Монтер") key pages: each a key list
// beside the key's code and the button that reads a presented key.
struct TQorServiceKeyRows {
    std::int32_t CurrentPoliceKey = 0;
    std::int32_t CurrentElectricKey = 0;
    TQorListView* lvPoliceKeysList = nullptr;
    QGroupBox* pnlPoliceKeyProps = nullptr;
    TQorKeyPressEdit* ebxPoliceKeyID = nullptr;
    QToolButton* spbGetPoliceKeyID = nullptr;
    TQorListView* lvElectricKeysList = nullptr;
    QGroupBox* pnlElectricKeyProps = nullptr;
    TQorKeyPressEdit* ebxElectricKeyID = nullptr;
    QToolButton* spbGetElectricKeyID = nullptr;
};

// The activator's main parameters: alarm level, reaction type, start delay,
// duration with its unit, and whether it follows the guard state.
struct TQorActivatorParamRows {
    // The activators' list and the activator shown: the level and duration
    // chosen show in its row (columns 1 and 2).
    TQorListView* lvActivatorsList = nullptr;
    std::int32_t CurrentActivator = 0;
    QComboBox* cbxAlarmLevel = nullptr;
    QComboBox* cbxActivatorMode = nullptr;
    TQorKeyPressEdit* ebxActivatorStartDelay = nullptr;
    TQorUpDown* udActivatorStartDelay = nullptr;
    TQorKeyPressEdit* ebxActivatorDurationTime = nullptr;
    TQorUpDown* udActivatorDurationTime = nullptr;
    QComboBox* cbxActivatorActionTimeInMinutes = nullptr;
    QCheckBox* cbxActivatorCheckGuardState = nullptr;
    // How the activator is switched off (the group " Отключение активатора ").
    QCheckBox* chkActivatorResetByButton = nullptr;
    QCheckBox* chkActivatorResetByKey = nullptr;
    QCheckBox* chkActivatorNoReset = nullptr;
};

// What a panel's editor is made of beside the frame: the pages every panel
// has with their shared rows, and the controls both panels' pages hold (each
// editor adds its own). The framework builds the pages in page order through
// the editor's page builders (BuildPanelPages).
struct TQorPanelRows : TQorPanelPages,
                       TQorLoopPageRows,
                       TQorLinkSheetRows,
                       TQorDeviceNumberRow,
                       TQorServiceKeyRows,
                       TQorActivatorParamRows {
    virtual ~TQorPanelRows() = default;

    // ---- common settings
    QCheckBox* chkRestoreDeviceState = nullptr;
    QCheckBox* cbxNotExcludeCommonLoops = nullptr;
    QCheckBox* chkIgnoreLinkChannelInGuardMode = nullptr;
    QComboBox* cbxASOSType = nullptr;
    QGroupBox* gbxAlesyaParams = nullptr;
    TQorKeyPressEdit* ebxLineCode = nullptr;
    TQorUpDown* udLineCode = nullptr;
    TQorKeyPressEdit* ebxStartCardAddress = nullptr;
    TQorUpDown* udStartCardAddress = nullptr;
    QComboBox* cbxLinkChannel = nullptr;
    QGroupBox* gbxLinkChannelParams = nullptr;
    QComboBox* cbxRadioChannelType = nullptr;
    QStackedWidget* pcLinkChannels = nullptr;
    QWidget* tsEmpty = nullptr;
    QWidget* tsGSMProps = nullptr;
    TQorKeyPressEdit* ebxPINCode = nullptr;
    QLabel* lblZonesByRadioChannel = nullptr;
    TQorKeyPressEdit* ebxZonesByRadioChannel = nullptr;
    TQorUpDown* udZonesByRadioChannel = nullptr;
    QLabel* lblTestSendInterval = nullptr;
    TQorKeyPressEdit* ebxTestSendInterval = nullptr;
    TQorUpDown* udTestSendInterval = nullptr;

    // ---- zones
    TQorListView* lvZoneList = nullptr;
    QGroupBox* pnlZoneProps = nullptr;
    TQorCheckListBox* clbxLoopsOfZone = nullptr;
    TQorKeyPressEdit* ebxZoneDelay = nullptr;
    TQorUpDown* udZoneDelay = nullptr;

    // ---- access control
    TQorListView* lvAccessList = nullptr;
    QGroupBox* pnlAccessProps = nullptr;
    TQorKeyPressEdit* ebxAccessDelay = nullptr;
    TQorUpDown* udAccessDelay = nullptr;
    QCheckBox* chkExitButton = nullptr;
    QCheckBox* chkAnyKeyFreePass = nullptr;
    QCheckBox* chkPassMsgToRadioChannel = nullptr;

    // ---- activators
    QGroupBox* pnlActivatorProps = nullptr;
    QTabBar* dtActivatorProps = nullptr;
    QStackedWidget* pcActivatorProps = nullptr;
    QCheckBox* cbxActivatorStateWriteInLog = nullptr;
    TQorCheckListBox* clbxActivatorSourceEvents = nullptr;
    TQorCheckListBox* clbxActivatorLoops = nullptr;

    // ---- outputs
    TQorListView* lvRelayList = nullptr;
    QGroupBox* pnlRelayProps = nullptr;
    TQorCheckListBox* clbxActivatorList = nullptr;
    QCheckBox* cbxNormalPowered = nullptr;
    QCheckBox* cbxResetRelay = nullptr;
    QCheckBox* cbxServiceLedIndication = nullptr;
    QCheckBox* cbxATLASOutput = nullptr;

    // ---- user keys
    TQorListView* lvUserKeysList = nullptr;
    QGroupBox* pnlUserKeyProps = nullptr;
    TQorKeyPressEdit* ebxUserKeyID = nullptr;
    QToolButton* spbGetUserKeyID = nullptr;

    // ---- the page builders, one for each page the editor builds itself
    // (the police and electrician key pages are the framework's)
    virtual QWidget* BuildCommonPage() = 0;
    virtual QWidget* BuildLoopsPage() = 0;
    virtual QWidget* BuildZonesPage() = 0;
    virtual QWidget* BuildAccessPage() = 0;
    virtual QWidget* BuildActivatorsPage() = 0;
    virtual QWidget* BuildRelaysPage() = 0;
    virtual QWidget* BuildUserKeysPage() = 0;
};

// The common page's rows both panels have, over a panel's settings record
// (its fields as the panels' images name them): the flags, the security
// system's type and the "Алеся" parameters.
template <class TSettings>
void ShowPanelCommonRows(TQorPanelRows& rows, const TSettings& s) {
    rows.chkRestoreDeviceState->setChecked(s.RestoreStateAfterPowerFailure);
    rows.cbxNotExcludeCommonLoops->setChecked(s.NoCommonLoopExclusion);
    rows.chkIgnoreLinkChannelInGuardMode->setChecked(s.NoLinkCheckOnArming);
    rows.cbxASOSType->setCurrentIndex(s.SecuritySystemType);
    rows.udLineCode->SetPosition(s.LineCode);
    rows.udStartCardAddress->SetPosition(s.StartCardAddress);
}

// Takes back what ShowPanelCommonRows shows but the link check on arming,
// which not every panel's revision stores.
template <class TSettings>
void TakePanelCommonRows(const TQorPanelRows& rows, TSettings& s) {
    s.SecuritySystemType = static_cast<std::uint8_t>(std::clamp(rows.cbxASOSType->currentIndex(), 0, 2));
    s.RestoreStateAfterPowerFailure = rows.chkRestoreDeviceState->isChecked();
    s.NoCommonLoopExclusion = rows.cbxNotExcludeCommonLoops->isChecked();
    s.LineCode = static_cast<std::uint8_t>(rows.udLineCode->Value());
    s.StartCardAddress = static_cast<std::uint8_t>(rows.udStartCardAddress->Value());
}

// The activator's rows both panels show, over a panel's activator record
// (the alarm level, the loops and the access subsystems are the panel's own).
template <class TActivator>
void ShowPanelActivatorRows(TQorPanelRows& rows, const TActivator& a) {
    rows.cbxActivatorMode->setCurrentIndex(a.ReactionType);
    rows.cbxActivatorCheckGuardState->setChecked(a.FollowGuardState);
    rows.cbxActivatorActionTimeInMinutes->setCurrentIndex(a.DurationInMinutes ? 1 : 0);
    rows.chkActivatorResetByKey->setChecked(a.ResetByKey);
    rows.chkActivatorResetByButton->setChecked(a.ResetByButton);
    rows.chkActivatorNoReset->setChecked(a.NoReset);
    rows.cbxActivatorStateWriteInLog->setChecked(a.LogStateChanges);
    rows.udActivatorStartDelay->SetPosition(a.StartDelay);
    rows.udActivatorDurationTime->SetPosition(a.Duration);
    rows.clbxActivatorSourceEvents->SetCheckedMask(a.Sources, rows.clbxActivatorSourceEvents->Count());
}

template <class TActivator>
void TakePanelActivatorRows(const TQorPanelRows& rows, TActivator& a) {
    a.ReactionType = static_cast<std::uint8_t>(std::clamp(rows.cbxActivatorMode->currentIndex(), 0, 3));
    a.FollowGuardState = rows.cbxActivatorCheckGuardState->isChecked();
    a.ResetByKey = rows.chkActivatorResetByKey->isChecked();
    a.ResetByButton = rows.chkActivatorResetByButton->isChecked();
    a.NoReset = rows.chkActivatorNoReset->isChecked();
    a.LogStateChanges = rows.cbxActivatorStateWriteInLog->isChecked();
    a.StartDelay = static_cast<std::uint8_t>(rows.udActivatorStartDelay->Value());
    a.Duration = static_cast<std::uint8_t>(rows.udActivatorDurationTime->Value());
    a.Sources = static_cast<std::uint8_t>(
        rows.clbxActivatorSourceEvents->CheckedMask(rows.clbxActivatorSourceEvents->Count()));
}

class TQorPagedProgramForm : public TQorProgramForm {
    Q_OBJECT
public:
    TQorPagedProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision);
    ~TQorPagedProgramForm() override;

    // ---- the editor operations, over the page table
    bool CanPasteItem() override;
    bool PasteItemFromClipBoard() override;
    bool CopyItemToClipBoard() override;
    bool PrepareProgramData() override;
    void ClearProgramData() override;
    void ClearCurrentProgramDataPage() override;
    void RefreshData() override;
    bool SaveProgramToStream(TQoMemoryStream& stream) override;
    bool LoadProgramFromStream(TQoMemoryStream& stream) override;
    bool SaveServiceKeyListToStream(TQoMemoryStream& stream) override;
    bool LoadServiceKeyListFromStream(TQoMemoryStream& stream) override;

    // The page shown (its row in the page table).
    int ActivePage() const;
    int PageCount() const { return static_cast<int>(FPages.size()); }
    const TQorEditorPage& Page(int page) const { return FPages.at(static_cast<std::size_t>(page)); }
    // The tab of a page and back (pages without a tab are skipped; -1: none).
    int PageOfTab(int tab) const;
    int TabOfPage(int page) const;
    // Commits the active page (false when the image refused a value).
    bool StoreCurrentPage();
    // Shows every page from the image: current indexes 0, refusal lifted.
    void FillAllLists();

    // The service menu as it opens over `component` (a check-list box or anything else).
    void mnuServicePopupMenuPopup(QWidget* component);
    void CheckAllItemsInList(TQorCheckListBox* box, bool checked);

    // ---- input checks (the exit checks return IsAllowItemChanging)
    // A numeric edit with its up-down "ud" + the edit's name without "ebx".
    bool CheckExitBoxInput(TQorKeyPressEdit* edit);
    bool CheckPinCodeInput(TQorKeyPressEdit* edit);
    bool CheckDialPhoneEditBoxInput(TQorKeyPressEdit* edit);
    bool CheckKeyExitBoxInput(TQorKeyPressEdit* edit);
    static QChar CheckDigitsOnlyInput(const QString& text, QChar ch);
    static QChar CheckDialPhoneInput(const QString& text, QChar ch);
    static QChar KeyInputCheck(const QString& text, QChar ch);
    // No other row of the key lists shows the code (the key's own row follows its edit).
    bool IsKeyCodeUnique(const QString& text) const;
    QString ReadPresentedKeyText();

    // ---- fields
    std::uint32_t ExitFlag = 0;
    bool IsAllowItemChanging = true;

    // ---- the frame
    TQorCaptionPanel* pnlFormCaption = nullptr;
    QTabBar* dtDockTabSet = nullptr;
    QMenu* mnuServicePopupMenu = nullptr;
    QAction* mniCopyItemToClipBoard = nullptr;
    QAction* mniPasteItemFromClipBoard = nullptr;
    QAction* mniSeparator1 = nullptr;
    QAction* mniSelectAllItemsInList = nullptr;
    QAction* mniDeselectAllItemsInList = nullptr;
    QAction* mniSeparator2 = nullptr;
    QAction* mniClearProgramPageData = nullptr;
    QAction* mniClearProgramData = nullptr;

protected:
    friend class TQorCommitHold;

    // ---- what each editor gives
    virtual void InitLists() {}
    // Editor state reset before the pages are filled (link channel shown, edit marks).
    virtual void ResetPageState() {}
    // The whole image: zeroed, saved (family byte and image) and loaded.
    // The editor's program image (zeroed, saved, loaded and its service-key
    // list, where it has one, saved and loaded through it).
    virtual TProgramImage& Image() = 0;

    // ---- building
    // The frame: caption panel, a panel `mainName` holding the tab set over
    // the page control `pageControlName`, and the service menu. The pages
    // are added afterwards with AddPage, in page order.
    void BuildFrame(const QString& mainName, const QString& pageControlName);
    QStackedWidget* PageControl() const { return FPageControl; }
    // Appends a row to the page table (its sheet to the page control, its
    // tab when present); returns its page index.
    int AddPage(TQorEditorPage page);
    // The pages every panel has, in page order: the editor's own builders,
    // then the police and electrician key pages.
    void BuildPanelPages(TQorPanelRows& rows);
    // ---- the common page's rows both panels have
    // In `group`: the security system's type and, below it, the "Алеся"
    // parameters (line code, start card address); returns the parameters'
    // grid, rows from 2 free for the panel's own.
    QGridLayout* BuildAsosRows(TQorPanelRows& rows, QGroupBox* group);
    // The panel's settings group (" Общие настройки прибора") in `page` with
    // the flags both panels have: state restored after a power failure, common
    // loops not excluded (captioned notExcludeCaption), no link check on arming.
    QGroupBox* BuildDeviceSettingsGroup(TQorPanelRows& rows, QWidget* page, const QString& notExcludeCaption);
    // The link's counts (zones controlled, at most maxZones, and the self-test
    // interval) in `parent`, laid out from `firstRow` of `grid`.
    void BuildLinkCountRows(TQorPanelRows& rows, QWidget* parent, QGridLayout* grid, int firstRow, int maxZones);
    // The link parameters' group: the link type and the device number (built
    // already), and below them the link sheets (PIMA, "Contact ID", the GSM
    // sheet with the SIM card's PIN code, an empty sheet) in pcLinkChannels,
    // the GSM sheet after the empty one when gsmLast.
    void BuildLinkChannelSheets(TQorPanelRows& rows, bool gsmLast);
    // The link group (" Связь", pnlRadioChannelProp) in `page`: the channel chosen,
    // the link parameters' group (device number, link sheets), the link counts.
    struct TLinkGroupShape {
        QString ChannelCaption;  // the channel's label
        QString ParamsTitle;     // the link parameters' group title
        TQorDeviceNumberRules DeviceNumberRules;
        int MaxZones = 0;
        bool CountsFirst = false;  // the counts above the link parameters
        bool GsmLast = false;      // see BuildLinkChannelSheets
    };
    QGroupBox* BuildLinkGroup(TQorPanelRows& rows, QWidget* page, TLinkGroupShape shape);
    // ---- the item pages' frame both panels have
    // An item page of a panel in the page control: its sheet, its list (the
    // given columns; veto: a refused entry keeps the row) in a list panel and
    // the properties group, named and captioned as the panels' page is (the
    // zones, access control, activators, outputs and user keys pages). The
    // page's list and properties group are set in `rows`, and so are the rows
    // both panels' page holds: the access control's delay edit and its three
    // flags, the outputs' reset relay, service LED and "Атлас" flags, the user
    // key's code edit and fetch button in their group (KeyID).
    struct TItemPageFrame {
        QWidget* Page = nullptr;
        QGroupBox* ListPanel = nullptr;
        QGroupBox* KeyID = nullptr;
    };
    TItemPageFrame BuildItemPageFrame(TQorPanelRows& rows, TPanelPage page, const QStringList& columns,
                                      const QString& propsCaption = QString(), bool veto = true);
    // The common page's groups in two columns, and its combo boxes (security
    // system, link channel, link type) to their handlers.
    void FinishCommonPage(TQorPanelRows& rows, QWidget* page, std::initializer_list<QWidget*> left,
                          std::initializer_list<QWidget*> right, std::function<void()> asosType,
                          std::function<void()> linkChannel, std::function<void()> linkType);
    // After the pages: the service menu over the page control and every check list.
    void AttachServiceMenus();
    // The keyboard order, caption, clipboard, first page, InitLists,
    // FillAllLists, program actions.
    void StartEditor(const QString& caption);
    // Tab walks every page's controls as the page draws them (after the
    // pages are built; StartEditor does it).
    void ChainFocusAsDrawn();
    // Unhooks every handler; the window is being freed (called by the editor's
    // destructor while its own parts still live).
    void ShutDown();

    TQorKeyPressEdit* MakeNumberEdit(QWidget* parent, const QString& name, TQorUpDown** upDown, int min, int max);
    TQorKeyPressEdit* MakeKeyEdit(QWidget* parent, const QString& name);
    QToolButton* MakeKeyFetchButton(QWidget* parent, const QString& name);
    // A page's item list; `veto`: it does not move while an entry is refused.
    TQorListView* MakeList(QWidget* parent, const QString& name, const QStringList& columns, int page,
                           bool veto = true);
    // A group box titled `caption` holding `list`.
    static QGroupBox* MakeListPanel(QWidget* parent, const QString& name, const QString& caption, TQorListView* list);
    // A page of two columns of groups, each as wide as the other, each
    // group at its natural height.
    static void PlaceInTwoColumns(QWidget* page, std::initializer_list<QWidget*> left,
                                  std::initializer_list<QWidget*> right);
    // A page of a list panel beside a property panel.
    static QWidget* ListAndProperties(QWidget* page, QWidget* listPanel, QWidget* properties);
    // The " ID ключа " group: the code and the button that reads a presented key.
    static QGroupBox* KeyIDGroup(QWidget* parent, const QString& name, QWidget* edit, QWidget* button);
    // Connects a signal to a handler that runs only while the window is ready.
    template <typename Sender, typename Signal>
    void Wire(Sender* sender, Signal signal, std::function<void()> handler) {
        connect(sender, signal, this, [this, handler] {
            if (FReady) handler();
        });
    }
    // A check list's click handler, run only while the window is ready.
    void WireCheckList(TQorCheckListBox* box, std::function<void()> handler);
    void AddExitCheck(QWidget* edit, std::function<bool()> check);
    // The lists whose ID column (`column`) IsKeyCodeUnique compares.
    void SetKeyLists(std::vector<TQorListView*> lists, int column);

    // ---- list-page rows
    // The loop page (tsLoops) of page-table row `page`. A type chosen runs
    // typeChanged; a reaction chosen rewrites the reaction of list row
    // *current.
    QWidget* BuildLoopPage(TQorLoopPageRows& rows, int page, const std::int32_t* current,
                           std::function<void()> typeChanged);
    // Shows the parameter rows of `type` with the values p (the output relay
    // 1 to maxRelay; the ADC correction only where adcShown) and the type's
    // text in list row `index`.
    static void ShowLoopTypeRows(TQorLoopPageRows& rows, int index, int type, const TQorLoopParams& p, int maxRelay,
                                 bool adcShown);
    // Shows a loop's title, type, reaction and links (the caller then shows
    // the parameter rows of its type).
    template <class TLoop>
    static void ShowLoopRows(TQorLoopPageRows& rows, int index, const TLoop& loop) {
        rows.pnlLoopProps->setTitle(QStringLiteral(" Свойства шлейфа №") + QString::number(index + 1));
        rows.cbxLoopType->setCurrentIndex(loop.Type);
        rows.cbxLoopReaction->setCurrentIndex(loop.Reaction);
        rows.chkLoopLinkDown->setChecked(loop.LinkedWithPrevious);
        rows.chkLoopLinkUp->setChecked(loop.LinkedWithNext);
    }
    // Takes the rows back into a loop: the type's parameters only, the relay
    // kept within 1 to maxRelay; what other types use stays as stored.
    template <class TLoop>
    static void TakeLoopRows(const TQorLoopPageRows& rows, TLoop& loop, int maxRelay) {
        loop.Type = static_cast<std::uint8_t>(std::clamp(rows.cbxLoopType->currentIndex(), 0, 7));
        loop.Reaction = static_cast<std::uint8_t>(std::clamp(rows.cbxLoopReaction->currentIndex(), 0, 3));
        loop.LinkedWithNext = rows.chkLoopLinkUp->isChecked();
        loop.LinkedWithPrevious = rows.chkLoopLinkDown->isChecked();
        const auto row1 = static_cast<std::uint8_t>(rows.udLoopParam1->Value());
        const auto row2 = static_cast<std::uint8_t>(rows.udLoopParam2->Value());
        switch (loop.Type) {
            case 0:
                loop.EntryDelay = row1;
                loop.ExitDelay = row2;
                break;
            case 1:
            case 2: break;
            case kQorFireExtinguishingLoop:
                loop.OutputRelay = static_cast<std::uint8_t>(std::clamp<int>(row1, 1, maxRelay));
                break;
            default:
                loop.VerificationTime = row1;
                loop.AdcCorrection = row2;
                break;
        }
    }
    // A loop's row in the list: its name, type, reaction and zones.
    template <class TLoop>
    static QStringList LoopRow(int index, const TLoop& loop, const QString& zones) {
        return {QStringLiteral("Шлейф №") + QString::number(index + 1), LoopTypeText(loop.Type),
                LoopReactionText(loop.Reaction), zones};
    }
    static QString LoopTypeText(int type);
    static QString LoopReactionText(int reaction);
    // The reaction chosen, in list row `index`.
    static void ShowLoopReactionText(TQorLoopPageRows& rows, int index) {
        rows.lvLoopList->Model()->SetText(index, 2, LoopReactionText(rows.cbxLoopReaction->currentIndex()));
    }
    // The PIMA and "Contact ID" sheets over `parent` (the station 1792 to
    // 2042; the extended message set where the panel offers it).
    void BuildLinkSheets(TQorLinkSheetRows& rows, QWidget* parent, bool extendedSet = true);
    // The sheets from a panel's link settings and back; the station only
    // when the installer edited it, a dial number only when it is one.
    template <class TSettings>
    static void ShowLinkSheets(TQorLinkSheetRows& rows, const TSettings& s) {
        rows.udStationNumber->SetPosition(s.PimaStation());
        rows.cbxFrameInSendCount->setCurrentIndex(s.FramesPerPacket);
        rows.cbxSendCount->setCurrentIndex(s.PacketsPerMessage);
        if constexpr (requires { s.ExtendedMessageSet; })
            rows.chkUseExtendedMessagseSet->setChecked(s.ExtendedMessageSet);
        rows.ebxDialPhone1->setText(PhoneNumberToText(s.DialNumber1));
        rows.ebxDialPhone2->setText(PhoneNumberToText(s.DialNumber2));
    }
    template <class TSettings>
    static void TakeLinkSheets(const TQorLinkSheetRows& rows, TSettings& s) {
        if (rows.StationEdited) s.SetPimaStation(static_cast<std::uint16_t>(rows.udStationNumber->Value()));
        s.FramesPerPacket = static_cast<std::uint8_t>(std::clamp(rows.cbxFrameInSendCount->currentIndex(), 0, 3));
        s.PacketsPerMessage = static_cast<std::uint8_t>(std::clamp(rows.cbxSendCount->currentIndex(), 0, 3));
        if constexpr (requires { s.ExtendedMessageSet; })
            s.ExtendedMessageSet = rows.chkUseExtendedMessagseSet->isChecked();
        // An entry the checks would refuse keeps the stored number.
        TextToPhoneNumber(rows.ebxDialPhone1->text(), s.DialNumber1);
        TextToPhoneNumber(rows.ebxDialPhone2->text(), s.DialNumber2);
    }
    // The rows of link type `type`. With the link details `offered`: its sheet
    // in `sheetPages` (PIMA; "Contact ID" for 4 and 5; `gsmSheet`, where the
    // panel has one, for 7; else `emptySheet`), the device number where the
    // type has one (shown with the PIMA limit from the first type with a
    // number on) and the `selfTest` rows for every type but none. Without
    // them, the empty sheet and neither row.
    void ShowLinkTypeRows(TQorLinkSheetRows& sheets, TQorDeviceNumberRow& number, QStackedWidget* sheetPages,
                          QWidget* emptySheet, QWidget* gsmSheet, std::initializer_list<QWidget*> selfTest, int type,
                          bool offered);
    // The device number row over `parent` (label, edit, up-down), following `rules`.
    void BuildDeviceNumberRow(TQorDeviceNumberRow& row, QWidget* parent, TQorDeviceNumberRules rules);
    // The number as the edit shows it for link type `type`.
    static QString DeviceNumberText(const TQorDeviceNumberRow& row, int type, std::int64_t value);
    // Takes the number the edit shows when the installer changed it and it is acceptable.
    void TakeTypedDeviceNumber(TQorDeviceNumberRow& row) const;
    // The police or electrician key page of page-table row `page`; the code
    // typed shows in the list row of the current key.
    QWidget* BuildServiceKeyPage(TQorServiceKeyRows& rows, bool police, int page);
    // The police or electrician keys of a panel's image (PoliceKey,
    // ElectricianKey, their setters and kServiceKeyCount): the list rows, and
    // the current key shown and stored.
    template <class TImage>
    static std::vector<QStringList> ServiceKeyRowsOf(bool police, const TImage& image) {
        return ServiceKeyListRows(police, TImage::kServiceKeyCount,
                                  [&](int i) { return police ? image.PoliceKey(i) : image.ElectricianKey(i); });
    }
    template <class TImage>
    void ShowServiceKeyOf(TQorServiceKeyRows& rows, bool police, const TImage& image) {
        const int i = police ? rows.CurrentPoliceKey : rows.CurrentElectricKey;
        if (i < 0 || i >= TImage::kServiceKeyCount) return;
        ShowServiceKey(rows, police, i, police ? image.PoliceKey(i) : image.ElectricianKey(i));
    }
    template <class TImage>
    static void StoreServiceKeyOf(const TQorServiceKeyRows& rows, bool police, TImage& image) {
        const int i = police ? rows.CurrentPoliceKey : rows.CurrentElectricKey;
        if (i < 0 || i >= TImage::kServiceKeyCount) return;
        TQoKey key{};
        if (!TakeServiceKey(rows, police, key)) return;
        if (police) image.SetPoliceKey(i, key);
        else image.SetElectricianKey(i, key);
    }
    // The list rows of `count` police or electrician keys; key(i) is the code
    // of key i.
    static std::vector<QStringList> ServiceKeyListRows(bool police, int count, const std::function<TQoKey(int)>& key);
    // Shows the title and the code of key `index`.
    void ShowServiceKey(TQorServiceKeyRows& rows, bool police, int index, const TQoKey& key);
    // The code typed, into key, when a commit may store it.
    static bool TakeServiceKey(const TQorServiceKeyRows& rows, bool police, TQoKey& key);
    // The code typed, in list row `index`.
    static void ShowServiceKeyText(TQorServiceKeyRows& rows, bool police, int index);
    // A key code as the key lists show it ("Не задан" when empty).
    static QString KeyIDText(const QString& text);
    // The group " Основные параметры " of an activator's parameters sheet.
    QGroupBox* BuildActivatorParams(TQorActivatorParamRows& rows, QWidget* parent);
    // The level and the duration chosen, in the list row of the activator shown.
    static void ShowAlarmLevelText(TQorActivatorParamRows& rows);
    static void ShowActivatorDurationText(TQorActivatorParamRows& rows);
    // The group " Отключение активатора " of the parameters sheet; a click on
    // one of its boxes runs `clicked` with that box (the panel's own rule).
    QGroupBox* BuildActivatorReset(TQorActivatorParamRows& rows, QWidget* parent,
                                   std::function<void(QCheckBox*)> clicked);
    static QString AlarmLevelText(int level);
    static QString ActivatorDurationText(const QString& number, bool minutes);
    // The activation sources in bit order (the last one, the siren fault, only
    // where the panel offers it).
    static const QStringList& ActivationSourceTexts();

    // ---- the commit protocol
    // Runs the exit check of the focused edit (when it has one) and, when it
    // accepts, moves the focus to the tab set, as leaving the edit would.
    // Returns IsAllowItemChanging.
    bool LeaveFocusedEdit();
    // A refused entry: blocks item changes, puts the focus back into the edit
    // and tells the user why (no message when `message` is empty: the check
    // has told him). Returns false.
    bool Refuse(QWidget* edit, const QString& message);
    bool Accept();
    // Exit checks run only for the installer's own typing: never while the
    // window closes or the program fills or shows the pages.
    bool ExitChecksSuspended() const { return ExitFlag != 0 || FHoldCommits > 0; }
    bool CommitsHeld() const { return FHoldCommits > 0; }
    bool Ready() const { return FReady; }

    void ShowCurrentItem(int page);
    bool StorePage(int page);
    // Fills one item page's list from the image and shows its first item.
    void FillListPage(int page);
    void ListSelectItem(int page, int row);
    bool DataHotKeyClick(QKeyEvent* event);
    // Reads a presented key into `edit` (a command: the window may close meanwhile).
    void FetchKeyInto(TQorKeyPressEdit* edit);
    // A key-code text a commit may store: empty, or one CheckKeyCode would
    // accept. Asked without a word to the user.
    static bool IsStorableKeyText(const QString& text);

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void dtDockTabSetChange(int newTab);
    void ShowServiceMenu(QWidget* component, const QPoint& globalPos);
    void FormClose();

    std::vector<TQorEditorPage> FPages;
    QStackedWidget* FPageControl = nullptr;
    QHash<QObject*, std::function<bool()>> FExitChecks;
    std::vector<TQorListView*> FKeyLists;
    int FKeyColumn = 1;
    bool FReady = false;          // built; false again once the window is being freed
    int FHoldCommits = 0;         // the program fills or shows pages: no commit, no exit check
    bool FSkipExitCheck = false;  // the focus is being moved after an explicit check
    bool FInExitCheck = false;
    bool FChangingTab = false;
    int FShownTab = 0;
    QWidget* FMenuComponent = nullptr;  // what the service menu was opened on
};

// Holds commits and exit checks while the program fills or shows the pages.
class TQorCommitHold {
public:
    explicit TQorCommitHold(TQorPagedProgramForm* form) : FForm(form) { ++FForm->FHoldCommits; }
    ~TQorCommitHold() { --FForm->FHoldCommits; }
    TQorCommitHold(const TQorCommitHold&) = delete;
    TQorCommitHold& operator=(const TQorCommitHold&) = delete;

private:
    TQorPagedProgramForm* FForm;
};
