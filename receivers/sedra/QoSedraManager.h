#pragma once
// The Sedra controller: up to 16 channels (one COM port and modem each) and
// the family's events. A host creates it, builds or loads the tree, assigns
// the events and activates channels.
#include <cstdint>
#include <functional>
#include <string>

#include "core/QoObject.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/ZelkCommon.h"
#include "receivers/sedra/QoSedraLink.h"

class TQoSedraController : public TQoObject, public TZelkEventSource {
public:
    using THubLinkEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel)>;
    using TObjectLinkEvent =
        std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t Node, std::uint8_t ObjectID)>;
    using TGroupLinkEvent =
        std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t Node, std::uint8_t Address)>;
    using TSedraMsgEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t Node,
                                              std::uint8_t Address, const TQoSedraEventMsg& Msg)>;

    explicit TQoSedraController(TQoObject* AOwner);
    // Frees the channels, each deactivated first.
    ~TQoSedraController() override;
    bool CanHoldChild(const TQoObject& Child) const override;

    THubLinkEvent OnHubConnected;
    THubLinkEvent OnHubDisconnected;
    TObjectLinkEvent OnObjectConnected;
    TObjectLinkEvent OnObjectDisconnected;
    TGroupLinkEvent OnGroupConnected;
    TGroupLinkEvent OnGroupDisconnected;
    TSedraMsgEvent OnSedraMsg;
    // OnZelkObjectConnected, OnZelkObjectDisconnected, OnZelkObjectMsg and
    // OnZelkObjectStatus come from TZelkEventSource.

    std::uint8_t ChannelCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoSedraChannel* GetChannelByIndex(std::uint8_t Index) const;
    TQoSedraChannel* GetChannelByID(std::uint8_t AID) const;
    bool IsChannelIDAlreadyExists(std::uint8_t AID) const { return GetChannelByID(AID) != nullptr; }
    // Null when AID is outside 1..16 or already used.
    TQoSedraChannel* AddChannel(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);
    // Deactivates an active channel (its thread joined), then frees it.
    void RemoveChannel(TQoSedraChannel* Channel);
    void RemoveChannelByID(std::uint8_t AID);
};
