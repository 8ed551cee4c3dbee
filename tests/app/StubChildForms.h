#pragma once
// Stand-ins for the event-log and monitoring windows, known to the program by
// their class names. The monitoring stand-in keeps the device events it is
// handed.
#include "app/uCmdModule.h"
#include "core/QoCommon.h"

#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

class TfrmEventLogForm : public QWidget, public TQorEventMsgReceiver {
    Q_OBJECT
public:
    TfrmEventLogForm() {
        auto* list = new QTableView(this);
        list->setObjectName("lvListView");
        (new QVBoxLayout(this))->addWidget(list);
    }
    // Never called: events reach only the monitoring window.
    void AddEventMsg(const TQoEventMsg& Msg) override { Events.push_back(Msg); }
    std::vector<TQoEventMsg> Events;
};

class TfrmRTMForm : public QWidget, public TQorEventMsgReceiver {
    Q_OBJECT
public:
    void AddEventMsg(const TQoEventMsg& Msg) override { Events.push_back(Msg); }
    std::vector<TQoEventMsg> Events;
};
