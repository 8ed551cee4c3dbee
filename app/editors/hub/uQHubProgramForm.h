#pragma once
// The program editor of the hub (the Zentor controller): four pages (common
// settings with the link types by revision, the 32 devices behind the hub,
// relays, keypads from revision 3) over one program image (THubProgramData),
// the editor's only store.
//
// The frame, the page table's walks, the commit protocol and the input checks
// are the editors' shared machinery (uQorPagedProgramForm); this class holds
// the pages and the hub's rules.
#include "app/model/uQHubProgramData.h"
#include "app/editors/uQorPagedProgramForm.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStackedWidget>

#include <cstdint>
#include <memory>

class TfrmQHubProgramForm : public TQorPagedProgramForm, public TQorLinkSheetRows, public TQorDeviceNumberRow {
    Q_OBJECT
public:
    // Builds the image from the program stream the hub driver produced (the
    // family byte, then the image) and creates the window.
    TfrmQHubProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision, TQoStream& stream);
    ~TfrmQHubProgramForm() override;

    const THubProgramData& ProgramData() const { return *FData; }
    std::size_t ProgramStreamSize() const override { return 1 + THubProgramData::kImageSize; }

    // ---- fields
    std::int32_t CurrentDevice = 0;
    std::int32_t CurrentRelay = 0;
    std::int32_t CurrentKeyboard = 0;

    // ---- the window
    QStackedWidget* pcMainQHUB = nullptr;
    QWidget* tsCommon = nullptr;
    QWidget* tsDevices = nullptr;
    QWidget* tsRelays = nullptr;
    QWidget* tsKeyboards = nullptr;

    // ---- common settings
    QComboBox* cbxRadioChannelType = nullptr;
    QLabel* lblTestSendInterval = nullptr;
    TQorKeyPressEdit* ebxTestSendInterval = nullptr;
    TQorUpDown* udTestSendInterval = nullptr;
    QStackedWidget* pcLinkChannels = nullptr;
    QWidget* tsEmpty = nullptr;

    // ---- devices
    TQorListView* lvDeviceList = nullptr;
    QGroupBox* pnlDeviceProps = nullptr;
    TQorKeyPressEdit* ebxDeviceID = nullptr;
    QGroupBox* gbxMaxRFZone = nullptr;
    TQorKeyPressEdit* ebxMaxRFZone = nullptr;
    TQorUpDown* udMaxRFZone = nullptr;
    QGroupBox* gbxDeviceTimeout = nullptr;
    TQorKeyPressEdit* ebxDeviceTimeout = nullptr;
    TQorUpDown* udDeviceTimeout = nullptr;

    // ---- relays
    TQorListView* lvRelayList = nullptr;
    QGroupBox* pnlRelayProps = nullptr;
    QComboBox* cbxActivationEventType = nullptr;

    // ---- keypads
    TQorListView* lvKeyboardList = nullptr;
    QGroupBox* pnlKeyboardProps = nullptr;
    TQorKeyPressEdit* ebxKeyboardTimeout = nullptr;
    TQorUpDown* udKeyboardTimeout = nullptr;

    // ---- named routines
    void ShowHubCommonSettings();
    void StoreHubCommonSettings();
    void ShowHubDevice();
    void StoreHubDevice();
    void ShowHubRelay();
    void StoreHubRelay();
    void ShowHubKeypad();
    void StoreHubKeypad();

    // ---- event handlers
    void cbxRadioChannelTypeChange();
    void ebxDeviceIDChange();
    bool ebxDeviceIDExit();
    void cbxActivationEventTypeChange();

protected:
    void InitLists() override;
    void ResetPageState() override;
    TProgramImage& Image() override { return *FData; }

private:
    void BuildPageTable();
    QWidget* BuildCommonPage();
    QWidget* BuildDevicesPage();
    QWidget* BuildRelaysPage();
    QWidget* BuildKeyboardsPage();
    std::vector<QStringList> DeviceRows() const;
    std::vector<QStringList> RelayRows() const;
    std::vector<QStringList> KeyboardRows() const;
    void RefreshDeviceRows();
    void PlaceDeviceTimeout();
    // A time-out edit's text as taken: 2 to 255, anything else 2.
    static int TimeoutOf(const QString& text);
    bool TimeoutExit(TQorKeyPressEdit* edit, TQorUpDown* upDown, TQorListView* list, int row, int column);
    // The message for a refused device ID, empty when it is accepted.
    QString DeviceIDRefusalText(std::uint32_t id) const;
    std::uint32_t TypedDeviceID() const;

    int SelectedLinkType() const;

    std::unique_ptr<THubProgramData> FData;
    bool FRelayEdited = false;  // a stored alarm type the list cannot show stays unless edited
};
