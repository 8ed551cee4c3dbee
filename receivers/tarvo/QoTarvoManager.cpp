/*
 * Adds serial or UDP channels to a Tarvo-style controller and moves a channel from one link kind
 * to the other, all under the tree lock. The family-specific controller supplies the channel
 * factories and casts their results to its own channel class. A move saves the old channel's child
 * items into a memory stream and loads them into a new channel built by the factory. The old
 * channel is removed only after that load succeeds.
 */
#include "receivers/tarvo/QoTarvoManager.h"

TQoTarvoControllerBase::~TQoTarvoControllerBase() { EndChannels(); }

TQoTarvoChannelBase* TQoTarvoControllerBase::AddSerial(std::uint8_t AID, std::uint8_t APort,
                                                       const std::u16string& ADescription) {
    std::lock_guard guard(RxTreeLock());
    // An ID outside the channel range or one already in use returns null and creates nothing. The
    // lock keeps this check and the append together as one step.
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    return static_cast<TQoTarvoChannelBase*>(AppendChannel(NewSerialChannel(AID, APort, ADescription)));
}

TQoTarvoChannelBase* TQoTarvoControllerBase::AddNet(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                    const std::u16string& ADescription) {
    std::lock_guard guard(RxTreeLock());
    if (!IsRxChannelID(AID) || IsChannelIDAlreadyExists(AID)) return nullptr;
    return static_cast<TQoTarvoChannelBase*>(AppendChannel(NewNetChannel(AID, APort, AMonitorID, ADescription)));
}

TQoTarvoChannelBase* TQoTarvoControllerBase::ChangeKind(std::uint8_t AID, bool Net, std::uint16_t APort,
                                                        std::uint8_t AMonitorID) {
    std::lock_guard guard(RxTreeLock());
    auto* old = static_cast<TQoTarvoChannelBase*>(GetChannelByID(AID));
    // A missing or active channel is left as it is, and null is returned.
    if (old == nullptr || old->Active()) return nullptr;
    // Same kind: only the settings change and the same channel is returned. For a serial channel
    // SetLinkSettings keeps just the low byte of APort and ignores AMonitorID, so port 5 stays 5.
    if (old->IsNetLink() == Net) {
        old->SetLinkSettings(APort, AMonitorID);
        return old;
    }
    // The objects travel through the channel's own block (tag, objects and
    // their sub-objects); the settings of the channel itself are copied.
    TQoTarvoChannelBase* fresh = nullptr;
    try {
        TQoMemoryStream block;
        old->SaveChildItemsToStream(block);
        // The stream is rewound so that LoadChildItemsFromStream reads the block from its start.
        block.SetPosition(0);
        // The description carries over. For a serial target the port is cut to 8 bits, so 300
        // becomes 44.
        std::unique_ptr<TQoTarvoChannelBase> created = Net ? NewNetChannel(AID, APort, AMonitorID, old->Description())
                                                           : NewSerialChannel(AID, static_cast<std::uint8_t>(APort),
                                                                              old->Description());
        // These two time-outs are not in the child block, so they are copied by hand.
        created->SetBSActivityTimeout(old->BSActivityTimeout());
        created->SetObjectStatusValidTimeout(old->ObjectStatusValidTimeout());
        fresh = created.get();
        // Fresh joins FItems before its children load, so two channels with ID AID are listed
        // until RemoveChannel(old).
        FItems.push_back(std::move(created));
        fresh->LoadChildItemsFromStream(block);
        RemoveChannel(old);
        return fresh;
    } catch (...) {
        if (fresh != nullptr) {
            for (auto it = FItems.begin(); it != FItems.end(); ++it) {
                if (it->get() == fresh) {
                    FItems.erase(it);
                    break;
                }
            }
        }
        return nullptr;
    }
}

// ---- Tarvo -----------------------------------------------------------------

TQoTarvoController::~TQoTarvoController() { EndChannels(); }

std::unique_ptr<TQoTarvoChannelBase> TQoTarvoController::NewSerialChannel(std::uint8_t AID, std::uint8_t APort,
                                                                          const std::u16string& ADescription) {
    // The controller is the channel's owner.
    return std::make_unique<TQoTarvoSerialChannel>(this, AID, APort, ADescription);
}

std::unique_ptr<TQoTarvoChannelBase> TQoTarvoController::NewNetChannel(std::uint8_t AID, std::uint16_t APort,
                                                                       std::uint8_t AMonitorID,
                                                                       const std::u16string& ADescription) {
    return std::make_unique<TQoTarvoNetChannel>(this, AID, APort, AMonitorID, ADescription);
}

TQoTarvoChannel* TQoTarvoController::AddChannel(std::uint8_t AID, std::uint8_t APort,
                                                const std::u16string& ADescription) {
    // The cast holds because NewSerialChannel builds a TQoTarvoSerialChannel, which is a
    // TQoTarvoChannel.
    return static_cast<TQoTarvoChannel*>(AddSerial(AID, APort, ADescription));
}

TQoTarvoChannel* TQoTarvoController::AddChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                const std::u16string& ADescription) {
    return static_cast<TQoTarvoChannel*>(AddNet(AID, APort, AMonitorID, ADescription));
}

TQoTarvoChannel* TQoTarvoController::ChangeChannelType(std::uint8_t AID, std::uint8_t APort) {
    // A serial target takes no monitor ID, so 0 is passed, and APort widens to 16 bits for
    // ChangeKind.
    return static_cast<TQoTarvoChannel*>(ChangeKind(AID, false, APort, 0));
}

TQoTarvoChannel* TQoTarvoController::ChangeChannelType(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID) {
    return static_cast<TQoTarvoChannel*>(ChangeKind(AID, true, APort, AMonitorID));
}
