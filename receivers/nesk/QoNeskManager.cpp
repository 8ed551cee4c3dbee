#include "receivers/nesk/QoNeskManager.h"

#include <memory>

TQoNeskController::~TQoNeskController() {
    // While the events still exist: each channel leaves with its reports.
    EndChannels();
}

TQoNeskChannel* TQoNeskController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                              const std::u16string& ADescription) {
    return static_cast<TQoNeskChannel*>(
        AppendChannel(std::make_unique<TQoNeskChannel>(this, AID, APort, ADescription)));
}
