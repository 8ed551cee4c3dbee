/*
 * Hands device, zone and hub events to the event target that owns a channel. QoControllerOf finds
 * that target, and each Send helper calls its matching Do handler, doing nothing when the target
 * is null. Callers can pass QoControllerOf's result straight in without their own check.
 */
#include "core/QoEventSender.h"

#include "core/QoLink.h"

// Null for a null channel, and also when the channel's owner is not a TQoEventTarget, since the
// dynamic_cast then yields null.
TQoEventTarget* QoControllerOf(const TQoChannel* Channel) {
    return Channel != nullptr ? dynamic_cast<TQoEventTarget*>(Channel->Owner()) : nullptr;
}

void SendSubDeviceConnected(TQoEventTarget* Controller, TQoSubDevice& Zone) {
    if (Controller != nullptr) Controller->DoSubDeviceConnected(Zone);
}

void SendSubDeviceDisconnected(TQoEventTarget* Controller, TQoSubDevice& Zone) {
    if (Controller != nullptr) Controller->DoSubDeviceDisconnected(Zone);
}

void SendHubConnected(TQoEventTarget* Controller, TQoDevice& Hub) {
    if (Controller != nullptr) Controller->DoHubConnected(Hub);
}

void SendHubDisconnected(TQoEventTarget* Controller, TQoDevice& Hub) {
    if (Controller != nullptr) Controller->DoHubDisconnected(Hub);
}

// PStatusData goes to the handler unread and unchecked; its form is between the device's driver
// and the controller.
void SendDeviceConnected(TQoEventTarget* Controller, TQoDevice& Device, const void* PStatusData) {
    if (Controller != nullptr) Controller->DoDeviceConnected(Device, PStatusData);
}

void SendDeviceDisconnected(TQoEventTarget* Controller, TQoDevice& Device) {
    if (Controller != nullptr) Controller->DoDeviceDisconnected(Device);
}

void SendDeviceStatus(TQoEventTarget* Controller, TQoDevice& Device, const void* PStatusData) {
    if (Controller != nullptr) Controller->DoDeviceStatus(Device, PStatusData);
}

void SendDeviceLogMsg(TQoEventTarget* Controller, TQoDevice& Device, const TQoEventMsg& Msg) {
    if (Controller != nullptr) Controller->DoDeviceLogMsg(Device, Msg);
}
