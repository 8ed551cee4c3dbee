#include "receivers/bolva/QoBolvaManager.h"

#include <algorithm>

#include "receivers/QoReceiverTree.h"

TQoBolvaController::TQoBolvaController(TQoObject* AOwner) : TQoObject(AOwner) {}

bool TQoBolvaController::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoBolvaChannel*>(&Child) != nullptr;
}

void TQoBolvaController::LoadFromStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    TQoObject::LoadFromStream(Stream);
}

void TQoBolvaController::SaveToStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    TQoObject::SaveToStream(Stream);
}

void TQoBolvaController::LoadChildItemsFromStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    TQoObject::LoadChildItemsFromStream(Stream);
}

void TQoBolvaController::SaveChildItemsToStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    TQoObject::SaveChildItemsToStream(Stream);
}

TQoBolvaChannel* TQoBolvaController::GetChannelByIndex(std::uint8_t Index) const {
    return Index < FItems.size() ? static_cast<TQoBolvaChannel*>(FItems[Index].get()) : nullptr;
}

TQoBolvaChannel* TQoBolvaController::GetChannelByID(std::uint8_t AID) const {
    for (const auto& item : FItems) {
        auto* channel = static_cast<TQoBolvaChannel*>(item.get());
        if (channel->ID() == AID) return channel;
    }
    return nullptr;
}

TQoBolvaChannel* TQoBolvaController::AddChannel(std::uint8_t AID, std::uint8_t AMode, std::uint16_t APort,
                                                const std::u16string& ADescription) {
    BolvaRefuseUnderReceiverLock();
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    FItems.push_back(std::make_unique<TQoBolvaChannel>(this, AID, AMode, APort, ADescription));
    return static_cast<TQoBolvaChannel*>(FItems.back().get());
}

void TQoBolvaController::RemoveChannel(TQoBolvaChannel* Channel) {
    BolvaRefuseUnderReceiverLock();
    auto find = [&] {
        return std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == Channel; });
    };
    if (!Channel || find() == FItems.end() || !Channel->FLife.BeginRemoval()) return;
    // Off first, never to be switched on again: its offline reports, or,
    // nested in a switch-off's reports, those still owed.
    Channel->SetActive(false);
    // Work begun on it before does not go on.
    Channel->FLife.NewSession();
    // A handler of the deactivation events may have removed it already.
    const auto it = find();
    if (it == FItems.end()) return;
    std::unique_ptr<TQoObject> gone = std::move(*it);
    FItems.erase(it);
    // Removed from inside its own code (one of its handlers): freed when
    // that code has returned.
    if (Channel->FBusy > 0) FLeaving.push_back(std::move(gone));
}

void TQoBolvaController::ReleaseChannel(TQoBolvaChannel& Channel) {
    const auto it = std::find_if(FLeaving.begin(), FLeaving.end(), [&](const auto& p) { return p.get() == &Channel; });
    if (it != FLeaving.end()) FLeaving.erase(it);
}

void TQoBolvaController::RemoveChannelByID(std::uint8_t AID) {
    BolvaRefuseUnderReceiverLock();
    RemoveChannel(GetChannelByID(AID));
}
