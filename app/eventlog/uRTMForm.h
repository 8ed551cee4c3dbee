#pragma once
// The live-monitoring window: the events the polling thread reports for the
// connected device, newest first, with the moments the link to the device is
// found and lost. It reads nothing from the device; the command module hands
// it the device events on the user-interface thread while it is docked.
#include "app/eventlog/uEventListView.h"
#include "app/uCmdModule.h"

#include <cstdint>

class TfrmRTMForm : public TQorEventListForm, public TQorEventMsgReceiver {
    Q_OBJECT
public:
    TfrmRTMForm(QWidget* owner, std::uint32_t ID);

    // Adds one row at the top; the oldest row goes when 100 are there.
    // User-interface thread only; it never pumps events.
    void AddEventMsg(const TQoEventMsg& Msg) override;

    void FormCreate();

    static constexpr int kMaxRows = 100;
};
