#include "core/QoClasses.h"

#include <mutex>

#include "core/QoDeviceEx.h"
#include "core/QoFamily.h"
#include "core/QoLink.h"
#include "core/QoObject.h"
#include "receivers/QoReceiverClasses.h"

void RegisterQoClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The registry, in this order (a class joins it at its place once it exists):
        //  1 TQoSerialChannel   2 TQoNetChannel   3 TQoHub   4 TQoPelna   5 TQoVistor
        //  6 TQoTarvoSerialChannel   7 TQoTarvoNetChannel   8 TQoTarvoObject   9 TQoTarvoSubObject
        // 10 TQoTarvoFlexSerialChannel   11 TQoTarvoFlexNetChannel   12 TQoTarvoFlexObject
        // 13 TQoNeskChannel   14 TQoNeskObject   15 TQoNeskSubObject
        // 16 TQoIPObject   17 TQoIPSubObject   18 TQoIPHub   19 TQoIPHubObject   20 TQoSubDevice
        // 21 TQoBolvaChannel   22 TQoBolvaObject
        // 23 TQoSedraChannel   24 TQoSedraHub   25 TQoSedraNode   26 TQoSedraObject   27 TQoSedraSubObject
        RegisterItemClasses({
            QoClassOf<TQoSerialChannel>(),
            QoClassOf<TQoNetChannel>(),
            QoHubClass(),
            QoPelnaClass(),
            QoVistorClass(),
        });
        RegisterReceiverClasses(TReceiverClassGroup::BeforeSubDevice);
        RegisterItemClasses({QoClassOf<TQoSubDevice>()});
        RegisterReceiverClasses(TReceiverClassGroup::AfterSubDevice);
    });
}
