/*
 * Registers the receiver families' item classes with the class registry in two separate batches,
 * one per TReceiverClassGroup value. The caller makes one call per group, so each batch can land
 * at a different point in the program's class table.
 */
#include "receivers/QoReceiverClasses.h"

#include "core/QoObject.h"
#include "receivers/bolva/QoBolvaLink.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/nesk/QoNeskLink.h"
#include "receivers/sedra/QoSedraLink.h"
#include "receivers/tarvo/QoTarvoLink.h"
#include "receivers/tarvoflex/QoTarvoFlexLink.h"

// A Group value that is neither enumerator falls through the switch and registers nothing. Calling
// twice with the same group passes the same classes to RegisterItemClasses again.
void RegisterReceiverClasses(TReceiverClassGroup Group) {
    switch (Group) {
        case TReceiverClassGroup::BeforeSubDevice:
            RegisterItemClasses({
                QoClassOf<TQoTarvoSerialChannel>(),
                QoClassOf<TQoTarvoNetChannel>(),
                QoClassOf<TQoTarvoObject>(),
                QoClassOf<TQoTarvoSubObject>(),
                QoClassOf<TQoTarvoFlexSerialChannel>(),
                QoClassOf<TQoTarvoFlexNetChannel>(),
                QoClassOf<TQoTarvoFlexObject>(),
                QoClassOf<TQoNeskChannel>(),
                QoClassOf<TQoNeskObject>(),
                QoClassOf<TQoNeskSubObject>(),
                QoClassOf<TQoIPObject>(),
                QoClassOf<TQoIPSubObject>(),
                QoClassOf<TQoIPHub>(),
                QoClassOf<TQoIPHubObject>(),
            });
            break;
        case TReceiverClassGroup::AfterSubDevice:
            // Sedra's hub and node classes come between its channel class and its object classes.
            RegisterItemClasses({
                QoClassOf<TQoBolvaChannel>(),
                QoClassOf<TQoBolvaObject>(),
                QoClassOf<TQoSedraChannel>(),
                QoClassOf<TQoSedraHub>(),
                QoClassOf<TQoSedraNode>(),
                QoClassOf<TQoSedraObject>(),
                QoClassOf<TQoSedraSubObject>(),
            });
            break;
    }
}
