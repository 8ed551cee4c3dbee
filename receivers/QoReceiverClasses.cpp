#include "receivers/QoReceiverClasses.h"

#include "core/QoObject.h"
#include "receivers/bolva/QoBolvaLink.h"
#include "receivers/tarvo/QoTarvoLink.h"

void RegisterReceiverClasses(TReceiverClassGroup Group) {
    switch (Group) {
        case TReceiverClassGroup::BeforeSubDevice:
            RegisterItemClasses({
                QoClassOf<TQoTarvoSerialChannel>(),
                QoClassOf<TQoTarvoNetChannel>(),
                QoClassOf<TQoTarvoObject>(),
                QoClassOf<TQoTarvoSubObject>(),
            });
            break;
        case TReceiverClassGroup::AfterSubDevice:
            RegisterItemClasses({
                QoClassOf<TQoBolvaChannel>(),
                QoClassOf<TQoBolvaObject>(),
            });
            break;
    }
}
