#pragma once
// The program editor of the Pelna panel: nine pages (common settings, loops,
// zones, access control, activators, outputs, user, police and electrician
// keys) over one program image (TPelnaProgramData), which is the editor's
// only store (the base's PProgramData stays empty).
//
// Each item page shows one item in its panel. The item is written back into
// the image when the user moves to another item or page, before copying,
// pasting and saving, and when PrepareProgramData runs. An entry that its
// check refuses (a number out of range, a bad or duplicate key code) keeps
// the focus and blocks every item change, page change, save and write until it
// is corrected; filling the pages anew (load, clear) lifts the refusal.
//
// The implementation is split by page group: uPelnaProgramForm.cpp (window,
// commit protocol, editor operations), uPelnaProgramFormBuild.cpp (the
// window's frame and service menu), uPelnaProgramFormCommon.cpp (common
// settings and the number checks), uPelnaProgramFormLoops.cpp (loops, zones,
// access control), uPelnaProgramFormActivators.cpp (activators, outputs) and
// uPelnaProgramFormKeys.cpp (the three key pages).
#include "app/model/uPelnaProgramData.h"
#include "app/uEditorControls.h"
#include "app/uInputRules.h"
#include "app/uQorProgramForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <memory>

class TfrmPelnaProgramForm : public TQorProgramForm {
    Q_OBJECT
public:
    // Builds the image from the program stream the panel driver produced (the
    // family byte, then the image) and creates the window.
    TfrmPelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream);
    ~TfrmPelnaProgramForm() override;

    // ---- overrides of the editor base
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

    // The image being edited.
    const TPelnaProgramData& ProgramData() const { return *FData; }
    // The page shown (0 common settings ... 8 electrician keys).
    int ActivePage() const;

    // ---- fields
    std::uint32_t ExitFlag = 0;
    std::uint8_t DeviceMaxLoopCount = 0;
    std::uint8_t DeviceMaxACSCount = 0;
    std::uint8_t DeviceMaxUDCount = 0;
    std::int32_t DeviceMaxUserKeyCount = 0;
    std::int32_t CurrentLinkChannel = 0;
    std::int32_t CurrentLoop = 0;
    std::int32_t CurrentZone = 0;
    std::int32_t CurrentACS = 0;
    std::int32_t CurrentActivator = 0;
    std::int32_t CurrentRelay = 0;
    std::int32_t CurrentUserKey = 0;
    std::int32_t CurrentPoliceKey = 0;
    std::int32_t CurrentElectricKey = 0;
    bool IsAllowItemChanging = true;
    std::int32_t RFDeviceAddress = 0;

    // ---- the window
    TQorCaptionPanel* pnlFormCaption = nullptr;
    QWidget* pnlMainPelna = nullptr;
    QTabBar* dtDockTabSet = nullptr;
    QStackedWidget* pcMainPelna = nullptr;
    QWidget* tsCommon = nullptr;
    QWidget* tsLoops = nullptr;
    QWidget* tsZones = nullptr;
    QWidget* tsAccessSystem = nullptr;
    QWidget* tsActivators = nullptr;
    QWidget* tsRelays = nullptr;
    QWidget* tsUserKeys = nullptr;
    QWidget* tsGZKeys = nullptr;
    QWidget* tsElectricKeys = nullptr;
    QMenu* mnuServicePopupMenu = nullptr;
    QAction* mniCopyItemToClipBoard = nullptr;
    QAction* mniPasteItemFromClipBoard = nullptr;
    QAction* mniSeparator1 = nullptr;
    QAction* mniSelectAllItemsInList = nullptr;
    QAction* mniDeselectAllItemsInList = nullptr;
    QAction* mniSeparator2 = nullptr;
    QAction* mniClearProgramPageData = nullptr;
    QAction* mniClearProgramData = nullptr;

    // ---- common settings
    QGroupBox* pnlASOSProp = nullptr;
    QComboBox* cbxASOSType = nullptr;
    QGroupBox* gbxAlesyaParams = nullptr;
    TQorKeyPressEdit* ebxLineCode = nullptr;
    TQorUpDown* udLineCode = nullptr;
    TQorKeyPressEdit* ebxStartCardAddress = nullptr;
    TQorUpDown* udStartCardAddress = nullptr;
    QGroupBox* pnlDeviceCommonParam = nullptr;
    QCheckBox* chkRestoreDeviceState = nullptr;
    QCheckBox* cbxNotExcludeCommonLoops = nullptr;
    QCheckBox* chkIgnoreLinkChannelInGuardMode = nullptr;
    QCheckBox* chkSirenLoopFailureIndication = nullptr;
    QGroupBox* pnlRadioChannelProp = nullptr;
    QComboBox* cbxLinkChannel = nullptr;
    QGroupBox* gbxLinkChannelParams = nullptr;
    QComboBox* cbxRadioChannelType = nullptr;
    QLabel* lblDeviceAccount = nullptr;
    TQorKeyPressEdit* ebxDeviceAccount = nullptr;
    TQorUpDown* udDeviceAccount = nullptr;
    QStackedWidget* pcLinkChannels = nullptr;
    QWidget* tsPimaProps = nullptr;
    TQorKeyPressEdit* ebxStationNumber = nullptr;
    TQorUpDown* udStationNumber = nullptr;
    QComboBox* cbxFrameInSendCount = nullptr;
    QComboBox* cbxSendCount = nullptr;
    QCheckBox* chkUseExtendedMessagseSet = nullptr;
    QWidget* tsContactIDProps = nullptr;
    TQorKeyPressEdit* ebxDialPhone1 = nullptr;
    TQorKeyPressEdit* ebxDialPhone2 = nullptr;
    QWidget* tsEmpty = nullptr;
    QWidget* tsGSMProps = nullptr;
    TQorKeyPressEdit* ebxPINCode = nullptr;
    QLabel* lblZonesByRadioChannel = nullptr;
    TQorKeyPressEdit* ebxZonesByRadioChannel = nullptr;
    TQorUpDown* udZonesByRadioChannel = nullptr;
    QLabel* lblTestSendInterval = nullptr;
    TQorKeyPressEdit* ebxTestSendInterval = nullptr;
    TQorUpDown* udTestSendInterval = nullptr;

    // ---- loops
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

    // ---- zones
    TQorListView* lvZoneList = nullptr;
    QGroupBox* pnlZoneProps = nullptr;
    TQorCheckListBox* clbxLoopsOfZone = nullptr;
    QLabel* lblZoneDelay = nullptr;
    TQorKeyPressEdit* ebxZoneDelay = nullptr;
    TQorUpDown* udZoneDelay = nullptr;
    QCheckBox* chkUD2Indication = nullptr;

    // ---- access control
    TQorListView* lvAccessList = nullptr;
    QGroupBox* pnlAccessProps = nullptr;
    TQorCheckListBox* clbxAccessZones = nullptr;
    QLabel* lblAccessDelay = nullptr;
    TQorKeyPressEdit* ebxAccessDelay = nullptr;
    TQorUpDown* udAccessDelay = nullptr;
    QCheckBox* chkExitButton = nullptr;
    QCheckBox* chkAnyKeyFreePass = nullptr;
    QCheckBox* chkPassMsgToRadioChannel = nullptr;
    TQorCheckListBox* clbxAccessLoops = nullptr;

    // ---- activators
    TQorListView* lvActivatorsList = nullptr;
    QGroupBox* pnlActivatorProps = nullptr;
    QTabBar* dtActivatorProps = nullptr;
    QStackedWidget* pcActivatorProps = nullptr;
    QWidget* tsActivatorProps = nullptr;
    QCheckBox* cbxActivatorStateWriteInLog = nullptr;
    TQorCheckListBox* clbxActivatorSourceEvents = nullptr;
    QCheckBox* chkActivatorResetByButton = nullptr;
    QCheckBox* chkActivatorResetByKey = nullptr;
    QCheckBox* chkActivatorNoReset = nullptr;
    QComboBox* cbxAlarmLevel = nullptr;
    QComboBox* cbxActivatorMode = nullptr;
    TQorKeyPressEdit* ebxActivatorStartDelay = nullptr;
    TQorUpDown* udActivatorStartDelay = nullptr;
    TQorKeyPressEdit* ebxActivatorDurationTime = nullptr;
    TQorUpDown* udActivatorDurationTime = nullptr;
    QComboBox* cbxActivatorActionTimeInMinutes = nullptr;
    QCheckBox* cbxActivatorCheckGuardState = nullptr;
    QWidget* tsActivatorLoops = nullptr;
    TQorCheckListBox* clbxActivatorLoops = nullptr;
    QWidget* tsActivatorAccessSubSystems = nullptr;
    QCheckBox* cbxActivatorASC1 = nullptr;
    QCheckBox* cbxActivatorASC2 = nullptr;

    // ---- outputs
    TQorListView* lvRelayList = nullptr;
    QGroupBox* pnlRelayProps = nullptr;
    TQorCheckListBox* clbxActivatorList = nullptr;
    QCheckBox* cbxExitIndication = nullptr;
    QCheckBox* cbxNormalPowered = nullptr;
    QCheckBox* cbxResetRelay = nullptr;
    QCheckBox* cbxATLASOutput = nullptr;
    QCheckBox* cbxServiceLedIndication = nullptr;

    // ---- keys
    TQorListView* lvUserKeysList = nullptr;
    QGroupBox* pnlUserKeyProps = nullptr;
    TQorKeyPressEdit* ebxUserKeyID = nullptr;
    QToolButton* spbGetUserKeyID = nullptr;
    QLabel* lblUserKeyZones1 = nullptr;
    QComboBox* cbxUserKeyZones1 = nullptr;
    QLabel* lblUserKeyZones2 = nullptr;
    QComboBox* cbxUserKeyZones2 = nullptr;
    QGroupBox* gbxUserKeyACS = nullptr;
    QCheckBox* chkACS1Granted = nullptr;
    QCheckBox* chkACS2Granted = nullptr;
    TQorListView* lvPoliceKeysList = nullptr;
    QGroupBox* pnlPoliceKeyProps = nullptr;
    TQorKeyPressEdit* ebxPoliceKeyID = nullptr;
    QToolButton* spbGetPoliceKeyID = nullptr;
    TQorListView* lvElectricKeysList = nullptr;
    QGroupBox* pnlElectricKeyProps = nullptr;
    TQorKeyPressEdit* ebxElectricKeyID = nullptr;
    QToolButton* spbGetElectricKeyID = nullptr;

    // ---- named routines
    void InitLists();
    void FillAllLists();
    // Commits the active page (false when the image refused a value).
    bool StoreCurrentPage();
    void ShowCommonSettings();
    void StoreCommonSettings();
    void ShowLinkChannel();
    void StoreLinkChannelType();
    static std::uint8_t DecodeLinkType(std::uint8_t byte16);
    static std::uint8_t EncodeLinkType(std::uint8_t type);
    void ShowLoop();
    void StoreLoop();
    void ShowZone();
    void StoreZone();
    void ShowAccessSubsystem();
    void StoreAccessSubsystem();
    void ShowActivator();
    void StoreActivator();
    void ShowRelay();
    void StoreRelay();
    void ShowUserKey();
    void StoreUserKey();
    void ShowPoliceKey();
    void StorePoliceKey();
    void ShowElectricKey();
    void StoreElectricKey();
    QString LoopZonesText(int loop) const;
    QString ZoneLoopsText(int zone) const;
    QString AccessZonesText(int acs) const;
    QString ActivatorLoopsText(int activator) const;
    QString RelayActivatorsText(int output) const;
    QString ReadPresentedKeyText();
    bool IsKeyCodeUnique(const QString& text) const;

    // ---- event handlers
    void dtDockTabSetChange(int newTab);
    void cbxASOSTypeSelect();
    void cbxLinkChannelChange();
    void cbxRadioChannelTypeChange();
    void cbxLoopTypeChange();
    void cbxLoopReactionChange();
    void clbxLoopsOfZoneClickCheck();
    void clbxAccessZonesClickCheck();
    void chkExitButtonClick();
    void ActivatorResetMode(QCheckBox* clicked);
    void cbxAlarmLevelChange();
    void ActivatorDurationValueChange();
    void clbxActivatorLoopsClickCheck();
    void ActivatorASCChange();
    void clbxActivatorListClickCheck();
    void ebxUserKeyIDChange();
    void ChangeMasterKeyZones();
    void ChangeMasterKeyACS();
    void ebxPoliceKeyIDChange();
    void ebxElectricKeyIDChange();
    void spbGetUserKeyIDClick();
    void spbGetPoliceKeyIDClick();
    void spbGetElectricKeyIDClick();
    void udDeviceAccountClick(bool up);
    // The service menu as it opens over `component` (a check-list box or anything else).
    void mnuServicePopupMenuPopup(QWidget* component);
    void CheckAllItemsInList(TQorCheckListBox* box, bool checked);

    // ---- input checks (the exit checks return IsAllowItemChanging)
    bool CheckExitBoxInput(TQorKeyPressEdit* edit);
    bool CheckDialPhoneEditBoxInput(TQorKeyPressEdit* edit);
    bool ebxDeviceAccountExit();
    bool ebxPINCodeExit();
    bool CheckKeyExitBoxInput(TQorKeyPressEdit* edit);
    static QChar CheckDigitsOnlyInput(const QString& text, QChar ch);
    static QChar CheckDialPhoneInput(const QString& text, QChar ch);
    static QChar KeyInputCheck(const QString& text, QChar ch);
    QChar ebxDeviceAccountKeyPress(const QString& text, QChar ch) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TPelnaCommitHold;

    void FormCreate();
    void FormClose();
    void BuildWindow();
    QWidget* BuildCommonPage();
    QWidget* BuildLoopsPage();
    QWidget* BuildZonesPage();
    QWidget* BuildAccessPage();
    QWidget* BuildActivatorsPage();
    QWidget* BuildRelaysPage();
    QWidget* BuildUserKeysPage();
    QWidget* BuildServiceKeysPage(bool police);
    void BuildServiceMenu();
    TQorKeyPressEdit* MakeNumberEdit(QWidget* parent, const QString& name, TQorUpDown** upDown, int min, int max);
    TQorKeyPressEdit* MakeKeyEdit(QWidget* parent, const QString& name);
    // A page's item list; `veto`: it does not move while an entry is refused.
    TQorListView* MakeList(QWidget* parent, const QString& name, const QStringList& columns, int page, bool veto);
    // A group box titled `caption` holding `list`.
    QGroupBox* MakeListPanel(QWidget* parent, const QString& name, const QString& caption, TQorListView* list);
    void ShowServiceMenu(QWidget* component, const QPoint& globalPos);
    void AttachServiceMenu(TQorCheckListBox* box);
    // Connects a signal to a handler that runs only while the window is ready.
    template <typename Sender, typename Signal>
    void Wire(Sender* sender, Signal signal, std::function<void()> handler) {
        connect(sender, signal, this, [this, handler] {
            if (FReady) handler();
        });
    }
    QToolButton* MakeKeyFetchButton(QWidget* parent, const QString& name);
    void AddExitCheck(QWidget* edit, std::function<bool()> check);

    // Runs the exit check of the edit that has the focus (when it has one)
    // and, when it accepts, moves the focus to the tab set, as leaving the
    // edit would. Returns IsAllowItemChanging.
    bool LeaveFocusedEdit();
    // A refused entry: blocks item changes, puts the focus back into the edit
    // and tells the user why. Returns false.
    bool Refuse(QWidget* edit, const QString& message);
    bool Accept();
    // Exit checks run only for the installer's own typing: never while the
    // window closes or the program fills or shows the pages.
    bool ExitChecksSuspended() const { return ExitFlag != 0 || FHoldCommits > 0; }

    int PageOfTab(int tab) const;
    int TabOfPage(int page) const;
    void ShowPage(int page);
    // The list of an item page (nullptr for the common page) and its current index.
    TQorListView* PageList(int page) const;
    std::int32_t* PageCurrentIndex(int page);
    void ShowCurrentItem(int page);
    bool StorePage(int page);
    // The selection handler of every item list: commit, take the new index, show.
    void ListSelectItem(int page, int row);
    bool lvListViewChanging() const { return IsAllowItemChanging; }
    bool DataHotKeyClick(QKeyEvent* event);
    // Refreshes a page's list texts of the current item after a paste.
    void RefreshItemTexts(int page);
    void FillItemLists();
    void FillLoopList();
    void FillZoneList();
    void FillAccessList();
    void FillActivatorList();
    void FillRelayList();
    void FillUserKeyList();
    void FillServiceKeyList(bool police);

    QString ItemListText(std::uint32_t mask, int count) const;
    static QString LoopTypeText(int type);
    static QString LoopReactionText(int reaction);
    static QString AlarmLevelText(int level);
    static QString ActivatorDurationText(const QString& number, bool minutes);
    static QString ActivatorACSText(bool first, bool second);
    QString UserKeyZonesText(int zone1, int zone2) const;
    static QString UserKeyAccessText(bool first, bool second);
    static QString KeyIDText(const QString& text);
    void UpdateLoopZonesColumn();
    void ApplyAtlasOutputVisibility(bool atlas);
    void FetchKeyInto(TQorKeyPressEdit* edit);
    // A key-code text the commit may store: empty, or one CheckKeyCode would
    // accept. Asked without a word to the user (commits run during paste,
    // clear and load too).
    static bool IsStorableKeyText(const QString& text);
    // The device number as the edit shows it for link type t.
    QString DeviceAccountText(int type, std::int64_t value) const;
    static std::int64_t DeviceAccountLimit(int type);
    // The number in `text` for link type t (decimal below 4, else
    // hexadecimal), or -1 when it is not one.
    static std::int64_t ParseDeviceAccount(int type, const QString& text);
    int SelectedLinkType() const;
    void TakeTypedDeviceAccount();

    std::unique_ptr<TPelnaProgramData> FData;
    QHash<QObject*, std::function<bool()>> FExitChecks;
    bool FReady = false;          // built; false again once the window is being freed
    int FHoldCommits = 0;         // the program fills or shows pages: no commit, no exit check
    bool FSkipExitCheck = false;  // the focus is being moved after an explicit check
    bool FInExitCheck = false;
    bool FChangingTab = false;
    int FShownTab = 0;
    QWidget* FMenuComponent = nullptr;  // what the service menu was opened on
    // Stored values the editor cannot show stay as they are unless edited:
    // a PIMA station byte above 250 and a fire-extinguishing loop's relay 7.
    bool FStationEdited = false;
    bool FLoopParam1Edited = false;
};

// Holds commits and exit checks while the program fills or shows the pages.
class TPelnaCommitHold {
public:
    explicit TPelnaCommitHold(TfrmPelnaProgramForm* form) : FForm(form) { ++FForm->FHoldCommits; }
    ~TPelnaCommitHold() { --FForm->FHoldCommits; }
    TPelnaCommitHold(const TPelnaCommitHold&) = delete;
    TPelnaCommitHold& operator=(const TPelnaCommitHold&) = delete;

private:
    TfrmPelnaProgramForm* FForm;
};
