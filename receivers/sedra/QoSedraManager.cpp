#include "receivers/sedra/QoSedraManager.h"

TQoSedraController::TQoSedraController(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoSedraController::~TQoSedraController() {
    // While the events still exist: every channel stopped, then freed.
    RxDeactivateChannels<TQoSedraChannel>(*this);
    FItems.clear();
}

bool TQoSedraController::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoSedraChannel*>(&Child) != nullptr;
}

TQoSedraChannel* TQoSedraController::GetChannelByIndex(std::uint8_t Index) const {
    return Index < FItems.size() ? static_cast<TQoSedraChannel*>(FItems[Index].get()) : nullptr;
}

TQoSedraChannel* TQoSedraController::GetChannelByID(std::uint8_t AID) const {
    for (const auto& item : FItems)
        if (auto* ch = static_cast<TQoSedraChannel*>(item.get()); ch->ID() == AID) return ch;
    return nullptr;
}

TQoSedraChannel* TQoSedraController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                                const std::u16string& ADescription) {
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    auto ch = std::make_unique<TQoSedraChannel>(this, AID, APort, ADescription);
    TQoSedraChannel* result = ch.get();
    FItems.push_back(std::move(ch));
    return result;
}

void TQoSedraController::RemoveChannel(TQoSedraChannel* Channel) {
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        if (it->get() != Channel) continue;
        Channel->SetActive(false);
        FItems.erase(it);
        return;
    }
}

void TQoSedraController::RemoveChannelByID(std::uint8_t AID) { RemoveChannel(GetChannelByID(AID)); }
