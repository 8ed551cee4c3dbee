#pragma once
// The event-log window: the whole log of the connected device, one row per
// record, newest first, filtered by category tabs and coloured by category.
// A hub's log has a source column. The window keeps its own copy of the
// log's records for the exports.
#include "app/eventlog/uEventListView.h"
#include "core/QoStream.h"

#include <QTabBar>

#include <cstdint>

class TfrmEventLogForm : public TQorEventListForm {
    Q_OBJECT
public:
    // Takes its own copy of the whole stream. `Partial`: the read stopped on
    // an error, so the window holds only the records read before it, and its
    // caption says so.
    TfrmEventLogForm(QWidget* owner, std::uint32_t ID, TQoStream& EventLogData, bool Partial = false);
    ~TfrmEventLogForm() override;

    // The category tabs at the bottom of Panel1.
    QTabBar* dtsDockTabSet = nullptr;

    TQoMemoryStream IntStream;  // the log's records, 21 bytes each
    bool FHubMode = false;      // the device is a hub (family 0x40)
    bool FPartial = false;

    // Copies the whole log into Data at its position and sets Data's
    // position to 0. False when that failed.
    bool GetEventLogData(TQoStream& Data);

    // Rebuilds the list for the tab: every record under tab 0, alarms under
    // 1, faults under 2, arming and disarming under 3, access control under 4.
    void FillEventList(int TabIndex);
    // Whether a record of the category shows under the tab.
    static bool ShowsUnderTab(int category, int TabIndex);

    // Callbacks.
    void FormCreate();
    void FormClose();
    void dtsDockTabSetChange(int NewTab, bool& AllowChange);

    static constexpr int kTabCount = 5;

protected:
    void closeEvent(QCloseEvent* event) override;
};
