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
// The commit protocol, the page table's walks and the input checks are the
// editors' shared machinery (uQorPagedProgramForm); this class holds the
// pages and the panel's rules. The implementation is split by page group:
// uPelnaProgramForm.cpp (window, page table, image operations),
// uPelnaProgramFormBuild.cpp (the window's pages and InitLists),
// uPelnaProgramFormCommon.cpp (common settings, link channel, device number), uPelnaProgramFormLoops.cpp (loops, zones,
// access control), uPelnaProgramFormActivators.cpp (activators, outputs) and
// uPelnaProgramFormKeys.cpp (the three key pages).
#include "app/model/uPelnaProgramData.h"
#include "app/editors/uQorPagedProgramForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <memory>

// The loop page, the link sheets, the service-key pages and the activator's
// main parameters are the framework's rows.
class TfrmPelnaProgramForm : public TQorPagedProgramForm,
                             public TQorPanelPages,
                             public TQorLoopPageRows,
                             public TQorLinkSheetRows,
                             public TQorDeviceNumberRow,
                             public TQorServiceKeyRows,
                             public TQorActivatorParamRows {
    Q_OBJECT
public:
    // Builds the image from the program stream the panel driver produced (the
    // family byte, then the image) and creates the window.
    TfrmPelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream);
    ~TfrmPelnaProgramForm() override;

    // The size of a program stream of this editor (the family byte and the image).
    std::size_t ProgramStreamSize() const override { return 1 + FData->Size(); }

    // The image being edited.
    const TPelnaProgramData& ProgramData() const { return *FData; }
    // ---- fields
    std::uint8_t DeviceMaxLoopCount = 0;
    std::uint8_t DeviceMaxACSCount = 0;
    std::uint8_t DeviceMaxUDCount = 0;
    std::int32_t DeviceMaxUserKeyCount = 0;

    // ---- the window
    QWidget* pnlMainPelna = nullptr;
    QStackedWidget* pcMainPelna = nullptr;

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
    QGroupBox* pnlActivatorProps = nullptr;
    QTabBar* dtActivatorProps = nullptr;
    QStackedWidget* pcActivatorProps = nullptr;
    QWidget* tsActivatorProps = nullptr;
    QCheckBox* cbxActivatorStateWriteInLog = nullptr;
    TQorCheckListBox* clbxActivatorSourceEvents = nullptr;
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

    // ---- named routines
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
    QString LoopZonesText(int loop) const;
    QString ZoneLoopsText(int zone) const;
    QString AccessZonesText(int acs) const;
    QString ActivatorLoopsText(int activator) const;
    QString RelayActivatorsText(int output) const;

    // ---- event handlers
    void cbxASOSTypeSelect();
    void cbxLinkChannelChange();
    void cbxRadioChannelTypeChange();
    void cbxLoopTypeChange();
    void cbxLoopReactionChange();
    void clbxLoopsOfZoneClickCheck();
    void clbxAccessZonesClickCheck();
    void chkExitButtonClick();
    void ActivatorResetMode(QCheckBox* clicked);
    void clbxActivatorLoopsClickCheck();
    void ActivatorASCChange();
    void clbxActivatorListClickCheck();
    void ebxUserKeyIDChange();
    void ChangeMasterKeyZones();
    void ChangeMasterKeyACS();
    void spbGetUserKeyIDClick();

    // ---- input checks (the exit checks return IsAllowItemChanging)
    bool ebxPINCodeExit() { return CheckPinCodeInput(ebxPINCode); }

protected:
    void InitLists() override;
    void ResetPageState() override;
    TProgramImage& Image() override { return *FData; }

private:
    void FormCreate();
    void BuildWindow();
    // The page table: one row per page, in page order.
    void BuildPageTable();
    QWidget* BuildCommonPage();
    QWidget* BuildLoopsPage();
    QWidget* BuildZonesPage();
    QWidget* BuildAccessPage();
    QWidget* BuildActivatorsPage();
    QWidget* BuildRelaysPage();
    QWidget* BuildUserKeysPage();
    // Rewrites the list texts of the current item of an item page (after a paste).
    void RefreshItemTexts(TPelnaPage page);
    std::vector<QStringList> LoopRows() const;
    std::vector<QStringList> ZoneRows() const;
    std::vector<QStringList> AccessRows() const;
    std::vector<QStringList> ActivatorRows() const;
    std::vector<QStringList> RelayRows() const;
    std::vector<QStringList> UserKeyRows() const;

    QString ItemListText(std::uint64_t mask, int count) const;
    static QString ActivatorACSText(bool first, bool second);
    QString UserKeyZonesText(int zone1, int zone2) const;
    static QString UserKeyAccessText(bool first, bool second);
    void UpdateLoopZonesColumn();
    void ApplyAtlasOutputVisibility(bool atlas);
    int SelectedLinkType() const;

    // The relays a fire-extinguishing loop's row offers (the panel stores up to 7).
    static constexpr int kShownRelayCount = 6;

    std::unique_ptr<TPelnaProgramData> FData;
    // A fire-extinguishing loop's relay 7, which the editor cannot show,
    // stays as it is unless edited (and so does a PIMA station byte above
    // 250: the link sheets' StationEdited).
    bool FLoopParam1Edited = false;
};
