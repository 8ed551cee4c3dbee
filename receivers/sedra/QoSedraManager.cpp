/*
 * Specializes the receiver channel list for Sedra: only Sedra channels are accepted as children,
 * and new channels are built from an ID, a port and a description.
 */
#include "receivers/sedra/QoSedraManager.h"

#include <memory>

TQoSedraController::TQoSedraController(TQoObject* AOwner) : TRxChannelList(AOwner) {}

// While the events still exist: every channel stopped, then freed.
TQoSedraController::~TQoSedraController() { EndChannels(); }

bool TQoSedraController::CanHoldChild(const TQoObject& Child) const {
    // Subclasses of TQoSedraChannel pass this cast too.
    return dynamic_cast<const TQoSedraChannel*>(&Child) != nullptr;
}

TQoSedraChannel* TQoSedraController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                                const std::u16string& ADescription) {
    // An ID rejected by IsRxChannelID gives null before any channel object is built.
    if (!IsRxChannelID(AID)) return nullptr;
    return AppendChannel(std::make_unique<TQoSedraChannel>(this, AID, APort, ADescription));
}
