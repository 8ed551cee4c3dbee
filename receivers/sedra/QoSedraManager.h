#pragma once
// The Sedra controller: up to 16 channels (one COM port and modem each) and
// the family's events. A host creates it, builds or loads the tree, assigns
// the events and activates channels.
//
// Events come from a channel's communication thread (the poll, the hub) or
// from the host's own thread (its tree edits and setters), always under the
// channel's lock. Inside any handler the host may switch the channel off,
// remove the event's object or any other (object, node, sub-object), remove
// the channel through this controller, change settings and make node
// commands; none of it crashes, hangs or leaves a wrong state, and what
// cannot be finished on the calling thread is finished once the handler has
// returned (QoSedraLink.h tells the rule in full).
#include <cstdint>
#include <functional>
#include <string>

#include "core/QoObject.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/ZelkCommon.h"
#include "receivers/sedra/QoSedraLink.h"

class TQoSedraController : public TRxChannelList<TQoSedraChannel>, public TZelkEventSource {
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

    // The channel list and the receiver lock come from TRxChannelList: any
    // thread, any handler may use them beside the host's own thread.
    // Null when AID is outside 1..16 or already used.
    TQoSedraChannel* AddChannel(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);
};
