#include "receivers/sedra/QoSedraManager.h"

#include <algorithm>

TQoSedraController::TQoSedraController(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoSedraController::~TQoSedraController() {
    // While the events still exist: every channel stopped, then freed; the
    // channels removed from their own events last (each has ended).
    FParked.Reap();
    RxDeactivateChannels<TQoSedraChannel>(*this);
    FItems.clear();
    FParked.Clear();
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
    FParked.Reap();
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    auto ch = std::make_unique<TQoSedraChannel>(this, AID, APort, ADescription);
    TQoSedraChannel* result = ch.get();
    FItems.push_back(std::move(ch));
    return result;
}

void TQoSedraController::RemoveChannel(TQoSedraChannel* Channel) {
    FParked.Reap();
    if (Channel == nullptr) return;
    auto held = [&] {
        return std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return item.get() == Channel; });
    };
    if (held() == FItems.end()) return;
    // Off this channel's own thread the switch-off joins its thread; from
    // inside its events it only stops it. A handler of the switch-off's
    // reports may remove the channel itself: then it is gone already.
    Channel->SetActive(false);
    std::unique_ptr<TQoObject> doomed = RxTakeOut(FItems, Channel);
    if (!doomed) return;
    {
        // A thread still finishing its poll reads the owner under the lock.
        std::lock_guard guard(Channel->Lock());
        Channel->Detach();
    }
    FParked.Retire(std::move(doomed), Channel->InUseHere(),
                   [](const TQoObject& parked) { return static_cast<const TQoSedraChannel&>(parked).CanGo(); });
}

void TQoSedraController::RemoveChannelByID(std::uint8_t AID) { RemoveChannel(GetChannelByID(AID)); }
