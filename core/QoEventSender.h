#pragma once
// How devices, hubs, channels and the polling thread hand their events to the
// controller at the root of their tree.
//
// The controller implements TQoEventTarget (its dispatchers raise the
// device-level event, then the Zelk events). Everything else calls the Send
// procedures below, which do nothing when there is no controller. Events are
// raised synchronously on the calling thread; handlers must not block.
#include <cstdint>

#include "core/QoCommon.h"
#include "receivers/ZelkCommon.h"

class TQoObject;
class TQoDevice;
class TQoSubDevice;
class TQoChannel;

class TQoEventTarget {
public:
    virtual ~TQoEventTarget() = default;

    virtual void DoSubDeviceConnected(TQoSubDevice& Zone) = 0;
    virtual void DoSubDeviceDisconnected(TQoSubDevice& Zone) = 0;
    virtual void DoHubConnected(TQoDevice& Hub) = 0;
    virtual void DoHubDisconnected(TQoDevice& Hub) = 0;
    // PStatusData: the device's status record (a panel's TQoStatusData, a
    // power supply's status byte), valid for the call.
    virtual void DoDeviceConnected(TQoDevice& Device, const void* PStatusData) = 0;
    virtual void DoDeviceDisconnected(TQoDevice& Device) = 0;
    virtual void DoDeviceStatus(TQoDevice& Device, const void* PStatusData) = 0;
    virtual void DoDeviceLogMsg(TQoDevice& Device, const TQoEventMsg& Msg) = 0;
    // Raises the controller's OnZelkObjectStatus, when it is assigned, with
    // this sender (a panel raises it for itself when its redirection changes
    // or a zone goes).
    virtual void RaiseZelkObjectStatus(TQoObject* Sender, std::uint32_t AUID, std::uint8_t StatusData,
                                       const TZelkStatusExt& StatusExt, bool GuardMode) = 0;
};

// The controller a channel belongs to: its owner when that is a controller.
TQoEventTarget* QoControllerOf(const TQoChannel* Channel);

void SendSubDeviceConnected(TQoEventTarget* Controller, TQoSubDevice& Zone);
void SendSubDeviceDisconnected(TQoEventTarget* Controller, TQoSubDevice& Zone);
void SendHubConnected(TQoEventTarget* Controller, TQoDevice& Hub);
void SendHubDisconnected(TQoEventTarget* Controller, TQoDevice& Hub);
void SendDeviceConnected(TQoEventTarget* Controller, TQoDevice& Device, const void* PStatusData);
void SendDeviceDisconnected(TQoEventTarget* Controller, TQoDevice& Device);
void SendDeviceStatus(TQoEventTarget* Controller, TQoDevice& Device, const void* PStatusData);
void SendDeviceLogMsg(TQoEventTarget* Controller, TQoDevice& Device, const TQoEventMsg& Msg);
