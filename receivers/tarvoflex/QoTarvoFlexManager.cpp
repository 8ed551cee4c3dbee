/*
 * Channel factories and typed wrappers of the TarvoFlex controller: NewSerialChannel and
 * NewNetChannel build this family's serial and net channel classes, and AddChannel and
 * ChangeChannelType pass to the base's AddSerial, AddNet and ChangeKind and cast the result to
 * TQoTarvoFlexChannel.
 */
#include "receivers/tarvoflex/QoTarvoFlexManager.h"

// EndChannels runs in this destructor's body, while OnObjectMsg and OnConvertObjectMsg still
// exist; members are destroyed only after the body returns.
TQoTarvoFlexController::~TQoTarvoFlexController() { EndChannels(); }

std::unique_ptr<TQoTarvoChannelBase> TQoTarvoFlexController::NewSerialChannel(std::uint8_t AID, std::uint8_t APort,
                                                                              const std::u16string& ADescription) {
    return std::make_unique<TQoTarvoFlexSerialChannel>(this, AID, APort, ADescription);
}

std::unique_ptr<TQoTarvoChannelBase> TQoTarvoFlexController::NewNetChannel(std::uint8_t AID, std::uint16_t APort,
                                                                           std::uint8_t AMonitorID,
                                                                           const std::u16string& ADescription) {
    return std::make_unique<TQoTarvoFlexNetChannel>(this, AID, APort, AMonitorID, ADescription);
}

TQoTarvoFlexChannel* TQoTarvoFlexController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                                        const std::u16string& ADescription) {
    return static_cast<TQoTarvoFlexChannel*>(AddSerial(AID, APort, ADescription));
}

TQoTarvoFlexChannel* TQoTarvoFlexController::AddChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                        const std::u16string& ADescription) {
    return static_cast<TQoTarvoFlexChannel*>(AddNet(AID, APort, AMonitorID, ADescription));
}

TQoTarvoFlexChannel* TQoTarvoFlexController::ChangeChannelType(std::uint8_t AID, std::uint8_t APort) {
    // The serial overload passes false and a monitor ID of 0 to ChangeKind; the net overload below
    // passes true and its own monitor ID.
    return static_cast<TQoTarvoFlexChannel*>(ChangeKind(AID, false, APort, 0));
}

TQoTarvoFlexChannel* TQoTarvoFlexController::ChangeChannelType(std::uint8_t AID, std::uint16_t APort,
                                                               std::uint8_t AMonitorID) {
    return static_cast<TQoTarvoFlexChannel*>(ChangeKind(AID, true, APort, AMonitorID));
}
