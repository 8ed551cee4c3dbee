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

// The pages every panel has, their shared rows and controls are the
// framework's (TQorPanelRows).
class TfrmVistorProgramForm : public TQorPagedProgramForm, public TQorPanelRows {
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
    QCheckBox* chkDuressIndication = nullptr;
    QCheckBox* chkHostLinkCheck = nullptr;
    TQorKeyPressEdit* ebxCardCount = nullptr;
    TQorUpDown* udCardCount = nullptr;

    // ---- zones

    // ---- access control
    QComboBox* cbxKeyLoopACS = nullptr;

    // ---- activators
    TQorCheckListBox* clbxActivatorASC = nullptr;

    // ---- outputs
    QCheckBox* cbxKeypadSounder = nullptr;

    // ---- keys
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

    // ---- each page's routines: show, store, list rows and event handlers
    // common settings and link channels
    void ShowCommonPage();
    void StoreCommonPage();
    void cbxASOSTypeChange();
    void ApplyLoopCount();
    void ShowLinkChannel();
    void StoreLinkChannel();
    void cbxLinkChannelChange();
    void cbxRadioChannelTypeChange();
    // loops
    void ShowLoop();
    void StoreLoop();
    QString GetLoopZonesText(int loop) const;
    void cbxLoopTypeChange();
    void cbxLoopReactionChange();
    // zones
    void ShowZone();
    void StoreZone();
    void clbxLoopsOfZoneClickCheck();
    // access control
    void ShowAccessSubsystem();
    void StoreAccessSubsystem();
    void chkExitButtonClick();
    void cbxKeyLoopACSChange();
    // activators
    void ShowActivator();
    void StoreActivator();
    void ActivatorResetMode(QCheckBox* clicked);
    void clbxActivatorLoopsClickCheck();
    void clbxActivatorASCClickCheck();
    // outputs
    void ShowRelay();
    void StoreRelay();
    void clbxRelayActivatorListClickCheck();
    // user keys
    void ShowUserKey();
    void StoreUserKey();
    void ebxUserKeyIDChange();
    void ChangeMasterKeyZones();
    void ChangeMasterKeyACS();
    // expansion modules
    void ShowExtModule();
    void StoreExtModule();
    void ebxExtModuleTimeoutChange();

protected:
    void InitLists() override;
    void ResetPageState() override;
    TProgramImage& Image() override { return *FData; }

private:
    void BuildWindow();
    void BuildPageTable();
    // The page builders and list rows, page by page.
    QWidget* BuildCommonPage() override;
    QWidget* BuildLoopsPage() override;
    std::vector<QStringList> LoopRows() const;
    QWidget* BuildZonesPage() override;
    std::vector<QStringList> ZoneRows() const;
    QWidget* BuildAccessPage() override;
    std::vector<QStringList> AccessRows() const;
    QWidget* BuildActivatorsPage() override;
    std::vector<QStringList> ActivatorRows() const;
    QWidget* BuildRelaysPage() override;
    std::vector<QStringList> RelayRows() const;
    QWidget* BuildUserKeysPage() override;
    std::vector<QStringList> UserKeyRows() const;
    QWidget* BuildExtModulesPage();
    std::vector<QStringList> ExtModuleRows() const;
    // The loop lists of the zone, activator and access pages for TotalLoopCount loops.
    void RebuildLoopLists();
    void UpdateLoopZonesColumn();
    QString KeyLoopText(int loop) const;

    int SelectedLinkType() const;

    std::unique_ptr<TVistorProgramData> FData;
};
