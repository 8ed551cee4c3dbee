#pragma once
// The event-log and monitoring windows as the tests dock them. The
// monitoring window also notes every record it is handed (the class keeps its
// name, so the program takes it for the monitoring window).
#include "app/eventlog/uEventLogForm.h"
#include "app/eventlog/uRTMForm.h"
#include "core/QoCommon.h"
#include "core/QoStream.h"

#include <vector>

class RecordingRTMForm : public TfrmRTMForm {
public:
    explicit RecordingRTMForm(std::uint32_t id = 0x10000001) : TfrmRTMForm(nullptr, id) {}
    void AddEventMsg(const TQoEventMsg& Msg) override {
        Events.push_back(Msg);
        TfrmRTMForm::AddEventMsg(Msg);
    }
    std::vector<TQoEventMsg> Events;
};

// An event-log window over `records` (none: an empty log).
inline TfrmEventLogForm* NewEventLogForm(std::uint32_t id = 0x10000001, const std::vector<TQoEventMsg>& records = {}) {
    TQoMemoryStream stream;
    for (const TQoEventMsg& msg : records) WriteEventMsg(stream, msg);
    return new TfrmEventLogForm(nullptr, id, stream);
}
