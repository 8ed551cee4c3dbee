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

// The pages every panel has, their shared rows and controls are the
// framework's (TQorPanelRows).
class TfrmPelnaProgramForm : public TQorPagedProgramForm, public TQorPanelRows {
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
    QGroupBox* pnlDeviceCommonParam = nullptr;
    QCheckBox* chkSirenLoopFailureIndication = nullptr;
    QGroupBox* pnlRadioChannelProp = nullptr;

    // ---- zones
    QLabel* lblZoneDelay = nullptr;
    QCheckBox* chkUD2Indication = nullptr;

    // ---- access control
    TQorCheckListBox* clbxAccessZones = nullptr;
    QLabel* lblAccessDelay = nullptr;
    TQorCheckListBox* clbxAccessLoops = nullptr;

    // ---- activators
    QWidget* tsActivatorProps = nullptr;
    QWidget* tsActivatorLoops = nullptr;
    QWidget* tsActivatorAccessSubSystems = nullptr;
    QCheckBox* cbxActivatorASC1 = nullptr;
    QCheckBox* cbxActivatorASC2 = nullptr;

    // ---- outputs
    QCheckBox* cbxExitIndication = nullptr;

    // ---- keys
    QLabel* lblUserKeyZones1 = nullptr;
    QComboBox* cbxUserKeyZones1 = nullptr;
    QLabel* lblUserKeyZones2 = nullptr;
    QComboBox* cbxUserKeyZones2 = nullptr;
    QGroupBox* gbxUserKeyACS = nullptr;
    QCheckBox* chkACS1Granted = nullptr;
    QCheckBox* chkACS2Granted = nullptr;

    // ---- each page's routines: show, store, list texts and event handlers
    // common settings and link channel
    void ShowCommonSettings();
    void StoreCommonSettings();
    void cbxASOSTypeSelect();
    void ShowLinkChannel();
    void StoreLinkChannelType();
    void cbxLinkChannelChange();
    void cbxRadioChannelTypeChange();
    static std::uint8_t DecodeLinkType(std::uint8_t byte16);
    static std::uint8_t EncodeLinkType(std::uint8_t type);
    // loops
    void ShowLoop();
    void StoreLoop();
    QString LoopZonesText(int loop) const;
    void cbxLoopTypeChange();
    void cbxLoopReactionChange();
    // zones
    void ShowZone();
    void StoreZone();
    QString ZoneLoopsText(int zone) const;
    void clbxLoopsOfZoneClickCheck();
    // access control
    void ShowAccessSubsystem();
    void StoreAccessSubsystem();
    QString AccessZonesText(int acs) const;
    void clbxAccessZonesClickCheck();
    void chkExitButtonClick();
    // activators
    void ShowActivator();
    void StoreActivator();
    QString ActivatorLoopsText(int activator) const;
    void ActivatorResetMode(QCheckBox* clicked);
    void clbxActivatorLoopsClickCheck();
    void ActivatorASCChange();
    // outputs
    void ShowRelay();
    void StoreRelay();
    QString RelayActivatorsText(int output) const;
    void clbxActivatorListClickCheck();
    // user keys
    void ShowUserKey();
    void StoreUserKey();
    void ebxUserKeyIDChange();
    void ChangeMasterKeyZones();
    void ChangeMasterKeyACS();
    void spbGetUserKeyIDClick();

protected:
    void InitLists() override;
    void ResetPageState() override;
    TProgramImage& Image() override { return *FData; }

private:
    void FormCreate();
    void BuildWindow();
    // The page table: one row per page, in page order.
    void BuildPageTable();
    QWidget* BuildCommonPage() override;
    QWidget* BuildLoopsPage() override;
    QWidget* BuildZonesPage() override;
    QWidget* BuildAccessPage() override;
    QWidget* BuildActivatorsPage() override;
    QWidget* BuildRelaysPage() override;
    QWidget* BuildUserKeysPage() override;
    // Rewrites the list texts of the current item of an item page (after a paste).
    void RefreshItemTexts(TPelnaPage page);
    std::vector<QStringList> LoopRows() const;
    std::vector<QStringList> ZoneRows() const;
    std::vector<QStringList> AccessRows() const;
    std::vector<QStringList> ActivatorRows() const;
    std::vector<QStringList> RelayRows() const;
    std::vector<QStringList> UserKeyRows() const;

    // The numbers of the set bits of `mask` below `count`, each after
    // `prefix`, joined by ", "; "Не заданы" for none.
    static QString ItemListText(std::uint64_t mask, int count, const QString& prefix = QString());
    // Access subsystems 1 and 2 as the lists show them ("1, 2" or, with a
    // prefix, "СКД1, СКД2").
    static QString AccessSystemsText(bool first, bool second, const QString& prefix = QString()) {
        return ItemListText((first ? 1u : 0u) | (second ? 2u : 0u), 2, prefix);
    }
    QString UserKeyZonesText(int zone1, int zone2) const;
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
