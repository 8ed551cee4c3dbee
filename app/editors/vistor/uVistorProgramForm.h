#pragma once
// The program editor of the Vistor panel: ten pages (common settings with two
// link channels from revision 6, loops, zones, access control, activators,
// outputs, user, police and electrician keys, expansion modules from revision
// 6) over one program image (TVistorProgramData), the editor's only store.
//
// The frame, the page table's walks, the commit protocol and the input
// checks are the editors' shared machinery (uQorPagedProgramForm); this class
// holds the pages and the panel's rules. uVistorProgramForm.cpp holds the
// window, its page table and the common page; uVistorProgramFormPages.cpp the
// item pages.
#include "app/model/uVistorProgramData.h"
#include "app/editors/uQorPagedProgramForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>

#include <cstdint>
#include <memory>
#include <vector>

// The loop page, the link sheets, the service-key pages and the activator's
// main parameters are the framework's rows.
class TfrmVistorProgramForm : public TQorPagedProgramForm,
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
    TfrmVistorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream);
    ~TfrmVistorProgramForm() override;

    const TVistorProgramData& ProgramData() const { return *FData; }
    // The size of a program stream of this editor (the family byte and the image).
    std::size_t ProgramStreamSize() const override { return 1 + FData->Size(); }

    // A set of `count` flags as the lists show it: "1-3,5", "Не заданы" for none.
    static QString MaskToText(std::uint64_t flags, int count);

    // ---- fields
    std::uint8_t DeviceMaxUserKeyCount = 0;
    std::int32_t TotalLoopCount = 8;
    std::int32_t CurrentExtModule = 0;

    // ---- the window
    QStackedWidget* pcMainVistor = nullptr;
    QWidget* tsExtModules = nullptr;

    // ---- common settings
    QComboBox* cbxLoopCount = nullptr;
    QLabel* lblEventLevel = nullptr;
    QComboBox* cbxEventLevel = nullptr;
    QCheckBox* chkRestoreDeviceState = nullptr;
    QCheckBox* cbxNotExcludeCommonLoops = nullptr;
    QCheckBox* chkDuressIndication = nullptr;
    QCheckBox* chkIgnoreLinkChannelInGuardMode = nullptr;
    QCheckBox* chkHostLinkCheck = nullptr;
    QComboBox* cbxASOSType = nullptr;
    QGroupBox* gbxAlesyaParams = nullptr;
    TQorKeyPressEdit* ebxLineCode = nullptr;
    TQorUpDown* udLineCode = nullptr;
    TQorKeyPressEdit* ebxStartCardAddress = nullptr;
    TQorUpDown* udStartCardAddress = nullptr;
    TQorKeyPressEdit* ebxCardCount = nullptr;
    TQorUpDown* udCardCount = nullptr;
    QComboBox* cbxLinkChannel = nullptr;
    QLabel* lblZonesByRadioChannel = nullptr;
    TQorKeyPressEdit* ebxZonesByRadioChannel = nullptr;
    TQorUpDown* udZonesByRadioChannel = nullptr;
    QLabel* lblTestSendInterval = nullptr;
    TQorKeyPressEdit* ebxTestSendInterval = nullptr;
    TQorUpDown* udTestSendInterval = nullptr;
    QGroupBox* gbxLinkChannelParams = nullptr;
    QComboBox* cbxRadioChannelType = nullptr;
    QStackedWidget* pcLinkChannels = nullptr;
    QWidget* tsGSMProps = nullptr;
    TQorKeyPressEdit* ebxPINCode = nullptr;
    QWidget* tsEmpty = nullptr;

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
    QComboBox* cbxKeyLoopACS = nullptr;

    // ---- activators
    QGroupBox* pnlActivatorProps = nullptr;
    QTabBar* dtActivatorProps = nullptr;
    QStackedWidget* pcActivatorProps = nullptr;
    TQorCheckListBox* clbxActivatorSourceEvents = nullptr;
    QCheckBox* cbxActivatorStateWriteInLog = nullptr;
    TQorCheckListBox* clbxActivatorLoops = nullptr;
    TQorCheckListBox* clbxActivatorASC = nullptr;

    // ---- outputs
    TQorListView* lvRelayList = nullptr;
    QGroupBox* pnlRelayProps = nullptr;
    TQorCheckListBox* clbxActivatorList = nullptr;
    QCheckBox* cbxNormalPowered = nullptr;
    QCheckBox* cbxKeypadSounder = nullptr;
    QCheckBox* cbxResetRelay = nullptr;
    QCheckBox* cbxServiceLedIndication = nullptr;
    QCheckBox* cbxATLASOutput = nullptr;

    // ---- keys
    TQorListView* lvUserKeysList = nullptr;
    QGroupBox* pnlUserKeyProps = nullptr;
    TQorKeyPressEdit* ebxUserKeyID = nullptr;
    QToolButton* spbGetUserKeyID = nullptr;
    QTabBar* dtUserKeyProps = nullptr;
    QStackedWidget* pcUserKeyProps = nullptr;
    TQorCheckListBox* clbxUserKeyZones = nullptr;
    TQorCheckListBox* clbxUserKeyACS = nullptr;

    // ---- expansion modules
    TQorListView* lvExtModulesList = nullptr;
    QGroupBox* pnlExtModuleProps = nullptr;
    QLabel* lblExtModuleCaption = nullptr;
    TQorKeyPressEdit* ebxExtModuleTimeout = nullptr;
    TQorUpDown* udExtModuleTimeout = nullptr;

    // ---- named routines
    void ShowCommonPage();
    void StoreCommonPage();
    void ShowLinkChannel();
    void StoreLinkChannel();
    void ApplyLoopCount();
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
    void ShowExtModule();
    void StoreExtModule();
    QString GetLoopZonesText(int loop) const;

    // ---- event handlers
    void cbxLinkChannelChange();
    void cbxRadioChannelTypeChange();
    void cbxASOSTypeChange();
    void cbxLoopTypeChange();
    void cbxLoopReactionChange();
    void clbxLoopsOfZoneClickCheck();
    void chkExitButtonClick();
    void cbxKeyLoopACSChange();
    void ActivatorResetMode(QCheckBox* clicked);
    void clbxActivatorLoopsClickCheck();
    void clbxActivatorASCClickCheck();
    void clbxRelayActivatorListClickCheck();
    void ebxUserKeyIDChange();
    void ChangeMasterKeyZones();
    void ChangeMasterKeyACS();
    void ebxExtModuleTimeoutChange();

protected:
    void InitLists() override;
    void ResetPageState() override;
    TProgramImage& Image() override { return *FData; }

private:
    void BuildWindow();
    void BuildPageTable();
    QWidget* BuildCommonPage();
    QWidget* BuildLoopsPage();
    QWidget* BuildZonesPage();
    QWidget* BuildAccessPage();
    QWidget* BuildActivatorsPage();
    QWidget* BuildRelaysPage();
    QWidget* BuildUserKeysPage();
    QWidget* BuildExtModulesPage();
    // The loop lists of the zone, activator and access pages for TotalLoopCount loops.
    void RebuildLoopLists();

    std::vector<QStringList> LoopRows() const;
    std::vector<QStringList> ZoneRows() const;
    std::vector<QStringList> AccessRows() const;
    std::vector<QStringList> ActivatorRows() const;
    std::vector<QStringList> RelayRows() const;
    std::vector<QStringList> UserKeyRows() const;
    std::vector<QStringList> ExtModuleRows() const;
    void UpdateLoopZonesColumn();
    QString KeyLoopText(int loop) const;

    int SelectedLinkType() const;

    std::unique_ptr<TVistorProgramData> FData;
};
