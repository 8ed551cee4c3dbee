#pragma once
// How the Sedra tree and poll raise the controller's events: each only when
// assigned, with the status, extended status and guard flag of the object or
// sub-object as they are at that moment.
#include "receivers/sedra/QoSedraManager.h"

namespace sedra {

// T is TQoSedraObject or TQoSedraSubObject.
template <class T>
void ReportConnected(TQoSedraController& c, TQoObject* sender, const T& item) {
    if (c.OnZelkObjectConnected)
        c.OnZelkObjectConnected(sender, item.UID(), item.Status(), item.ZelkStatusExt(), item.IsOnGuard());
}

template <class T>
void ReportDisconnected(TQoSedraController& c, TQoObject* sender, const T& item) {
    if (c.OnZelkObjectDisconnected) c.OnZelkObjectDisconnected(sender, item.UID());
}

template <class T>
void ReportByStatus(TQoSedraController& c, TQoObject* sender, const T& item) {
    if (c.OnZelkObjectStatus)
        c.OnZelkObjectStatus(sender, item.UID(), item.Status(), item.ZelkStatusExt(), item.IsOnGuard());
}

// msg goes out with the item's UID.
template <class T>
void ReportByMessage(TQoSedraController& c, TQoObject* sender, const T& item, TZelkEventMsg msg) {
    if (!c.OnZelkObjectMsg) return;
    msg.UID = item.UID();
    c.OnZelkObjectMsg(sender, msg.UID, msg, item.Status(), item.ZelkStatusExt(), item.IsOnGuard());
}

}  // namespace sedra
