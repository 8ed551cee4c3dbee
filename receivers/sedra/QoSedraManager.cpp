#include "receivers/sedra/QoSedraManager.h"

#include <algorithm>
#include <mutex>

TQoSedraController::TQoSedraController(TQoObject* AOwner) : TQoObject(AOwner) {}

// While the events still exist: every channel stopped, then freed.
TQoSedraController::~TQoSedraController() { RxEndChannels<TQoSedraChannel>(*this, FItems); }

bool TQoSedraController::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoSedraChannel*>(&Child) != nullptr;
}

std::uint8_t TQoSedraController::ChannelCount() const {
    std::lock_guard guard(RxTreeLock());
    return static_cast<std::uint8_t>(FItems.size());
}

TQoSedraChannel* TQoSedraController::GetChannelByIndex(std::uint8_t Index) const {
    std::lock_guard guard(RxTreeLock());
    return Index < FItems.size() ? static_cast<TQoSedraChannel*>(FItems[Index].get()) : nullptr;
}

TQoSedraChannel* TQoSedraController::GetChannelByID(std::uint8_t AID) const {
    return RxChannelByID<TQoSedraChannel>(FItems, AID);
}

TQoSedraChannel* TQoSedraController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                                const std::u16string& ADescription) {
    const TRxControllerOp op(this);
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    auto ch = std::make_unique<TQoSedraChannel>(this, AID, APort, ADescription);
    TQoSedraChannel* result = ch.get();
    FItems.push_back(std::move(ch));
    return result;
}

void TQoSedraController::RemoveChannel(TQoSedraChannel* Channel) { RxRemoveChannel(*this, FItems, Channel); }

void TQoSedraController::RemoveChannelByID(std::uint8_t AID) {
    std::lock_guard guard(RxTreeLock());
    RemoveChannel(GetChannelByID(AID));
}

void TQoSedraController::LoadFromStream(TQoStream& Stream) {
    std::lock_guard guard(RxTreeLock());
    TQoObject::LoadFromStream(Stream);
}

void TQoSedraController::SaveToStream(TQoStream& Stream) {
    std::lock_guard guard(RxTreeLock());
    TQoObject::SaveToStream(Stream);
}
