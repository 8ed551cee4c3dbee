#pragma once
// The Nesk controller: the root of a Nesk tree, which carries every event of
// the family and owns up to 16 channels, each the serial link to one Contact
// ID receiver. A host creates it, builds or loads the tree, assigns the
// events and activates channels. Creating it starts nothing; destroying it
// deactivates every active channel first (its comm thread joined).
//
// Events come on the thread that caused them: the tree operations on the
// caller's thread, everything a record or the activity time-out causes on
// the channel's comm thread (OnBSConnected, OnBSResponseTimeout, the object
// and Zelk events), always under the receiver lock, so a handler must not
// wait for another thread that may want the same channel. Inside any
// handler the host may switch a channel off, remove objects or a channel
// (the one that raised the event included) and change settings: see
// QoReceiverTree.h for what the library then guarantees.
#include <cstdint>
#include <string>

#include "receivers/QoReceiverTree.h"
#include "receivers/nesk/QoNeskLink.h"

class TQoNeskController : public TQoRxController, public TRxLinkEventSource, public TZelkEventSource {
public:
    explicit TQoNeskController(TQoObject* AOwner = nullptr) : TQoRxController(AOwner) {}
    ~TQoNeskController() override;

    TObjectMsgEvent OnObjectMsg;

    TQoNeskChannel* GetChannelByIndex(std::uint8_t Index) const {
        return static_cast<TQoNeskChannel*>(TQoRxController::GetChannelByIndex(Index));
    }
    TQoNeskChannel* GetChannelByID(std::uint8_t AID) const {
        return static_cast<TQoNeskChannel*>(TQoRxController::GetChannelByID(AID));
    }
    // Null when AID is outside 1..16 or already used.
    TQoNeskChannel* AddChannel(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);

protected:
    bool HoldsChannel(const TQoObject& Child) const override { return RxIsA<TQoNeskChannel>(Child); }
};
