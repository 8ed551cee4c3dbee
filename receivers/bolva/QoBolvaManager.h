#pragma once
// The Bolva family's controller: the root of the tracker tree (up to 16
// channels) and the carrier of every event of the family. A host creates it,
// builds or loads the tree, assigns the events, activates the channels and
// drives each channel (Pump, UpdateObjectState) on its one thread; see
// QoBolvaLink.h. Every event is raised on that thread with the channel as
// its sender, and only when assigned. Any handler may remove any channel,
// the one that raised the event included: it goes off and out of the list at
// once, and is freed once its own code has returned.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QoObject.h"
#include "receivers/ZelkCommon.h"
#include "receivers/bolva/QoBolvaLink.h"

// The Zelk events of mobile objects: the UID, then what the event carries,
// then the position, speed and direction reported at that moment.
using TZelkMobileObjectConnectedEvent =
    std::function<void(TQoObject* Sender, std::uint32_t AUID, std::uint8_t StatusData, double Latitude,
                       double Longitude, std::int32_t Speed, std::int32_t Direction)>;
using TZelkMobileObjectDisconnectedEvent =
    std::function<void(TQoObject* Sender, std::uint32_t AUID, double Latitude, double Longitude, std::int32_t Speed,
                       std::int32_t Direction)>;
using TZelkMobileObjectMsgEvent =
    std::function<void(TQoObject* Sender, std::uint32_t AUID, const TZelkEventExtMsg& Msg, std::uint8_t StatusData,
                       double Latitude, double Longitude, std::int32_t Speed, std::int32_t Direction)>;
using TZelkMobileObjectStatusEvent =
    std::function<void(TQoObject* Sender, std::uint32_t AUID, std::uint8_t StatusData, double Latitude,
                       double Longitude, std::int32_t Speed, std::int32_t Direction)>;

class TQoBolvaController : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoBolvaController";

    // The family's own events (Channel: the channel ID; Account: the object ID).
    using TObjectMsgEvent =
        std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::int64_t DeviceID,
                           double Latitude, double Longitude, const TQoBolvaEventMsg& Msg)>;
    using TObjectLinkEvent =
        std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::int64_t DeviceID)>;
    using TRawMsgEvent =
        std::function<void(TQoObject* Sender, std::uint8_t Channel, std::int64_t DeviceID, const std::string& Msg)>;

    explicit TQoBolvaController(TQoObject* AOwner);
    const char* ClassName() const override { return kClassName; }
    bool CanHoldChild(const TQoObject& Child) const override;

    // Refused under the receiver lock, as every call that changes the tree.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    void SaveChildItemsToStream(TQoStream& Stream) override;

    std::uint8_t ChannelCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoBolvaChannel* GetChannelByIndex(std::uint8_t Index) const;
    TQoBolvaChannel* GetChannelByID(std::uint8_t AID) const;
    bool IsChannelIDAlreadyExists(std::uint8_t AID) const { return GetChannelByID(AID) != nullptr; }
    // Null when AID is not 1 to 16 or already used.
    TQoBolvaChannel* AddChannel(std::uint8_t AID, std::uint8_t AMode, std::uint16_t APort,
                                const std::u16string& ADescription);
    // An active channel is deactivated first (its events included); from
    // inside a switch-off's reports, the reports still owed are raised
    // first. A channel being removed is never switched on again.
    void RemoveChannel(TQoBolvaChannel* Channel);
    void RemoveChannelByID(std::uint8_t AID);

    const TObjectMsgEvent& OnObjectMsg() const { return FOnObjectMsg; }
    void SetOnObjectMsg(TObjectMsgEvent Value) { FOnObjectMsg = std::move(Value); }
    const TObjectLinkEvent& OnObjectConnected() const { return FOnObjectConnected; }
    void SetOnObjectConnected(TObjectLinkEvent Value) { FOnObjectConnected = std::move(Value); }
    const TObjectLinkEvent& OnObjectDisconnected() const { return FOnObjectDisconnected; }
    void SetOnObjectDisconnected(TObjectLinkEvent Value) { FOnObjectDisconnected = std::move(Value); }
    const TObjectLinkEvent& OnObjectResponseTimeout() const { return FOnObjectResponseTimeout; }
    void SetOnObjectResponseTimeout(TObjectLinkEvent Value) { FOnObjectResponseTimeout = std::move(Value); }
    const TRawMsgEvent& OnRawMsg() const { return FOnRawMsg; }
    void SetOnRawMsg(TRawMsgEvent Value) { FOnRawMsg = std::move(Value); }
    const TZelkMobileObjectConnectedEvent& OnZelkMobileObjectConnected() const { return FOnZelkMobileObjectConnected; }
    void SetOnZelkMobileObjectConnected(TZelkMobileObjectConnectedEvent Value) {
        FOnZelkMobileObjectConnected = std::move(Value);
    }
    const TZelkMobileObjectDisconnectedEvent& OnZelkMobileObjectDisconnected() const {
        return FOnZelkMobileObjectDisconnected;
    }
    void SetOnZelkMobileObjectDisconnected(TZelkMobileObjectDisconnectedEvent Value) {
        FOnZelkMobileObjectDisconnected = std::move(Value);
    }
    const TZelkMobileObjectMsgEvent& OnZelkMobileObjectMsg() const { return FOnZelkMobileObjectMsg; }
    void SetOnZelkMobileObjectMsg(TZelkMobileObjectMsgEvent Value) { FOnZelkMobileObjectMsg = std::move(Value); }
    const TZelkMobileObjectStatusEvent& OnZelkMobileObjectStatus() const { return FOnZelkMobileObjectStatus; }
    void SetOnZelkMobileObjectStatus(TZelkMobileObjectStatusEvent Value) {
        FOnZelkMobileObjectStatus = std::move(Value);
    }

private:
    friend class TQoBolvaChannel;
    // Frees a channel removed while its own code was on the stack.
    void ReleaseChannel(TQoBolvaChannel& Channel);
    // Channels removed from a handler of theirs, until it has returned.
    std::vector<std::unique_ptr<TQoObject>> FLeaving;

    TObjectMsgEvent FOnObjectMsg;
    TObjectLinkEvent FOnObjectConnected;
    TObjectLinkEvent FOnObjectDisconnected;
    TObjectLinkEvent FOnObjectResponseTimeout;
    TRawMsgEvent FOnRawMsg;
    TZelkMobileObjectConnectedEvent FOnZelkMobileObjectConnected;
    TZelkMobileObjectDisconnectedEvent FOnZelkMobileObjectDisconnected;
    TZelkMobileObjectMsgEvent FOnZelkMobileObjectMsg;
    TZelkMobileObjectStatusEvent FOnZelkMobileObjectStatus;
};
