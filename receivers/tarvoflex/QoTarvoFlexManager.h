#pragma once
// The TarvoFlex controller: the Tarvo controller's channel list and events,
// without the GPS events, with its own object message event and the host's
// conversion callback, OnConvertObjectMsg.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexLink.h"

// The host's conversion of one object message: Msg (all zero on entry) and
// State (0 on entry) are filled; an event Code of 0 reports nothing.
using TConvertObjectMsgEvent = std::function<void(TQoObject* Sender, std::int32_t Template, std::uint16_t MsgCode,
                                                  TZelkEventMsg& Msg, std::uint8_t& State)>;

class TQoTarvoFlexController : public TQoTarvoControllerBase {
public:
    // This family's object message: the mode, the object's template and the
    // message code instead of the decoded message.
    using TObjectMsgEvent = std::function<void(
        TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
        std::uint8_t ReceiveLevel, std::uint8_t Mode, std::int32_t Template, std::uint16_t MsgCode)>;

    explicit TQoTarvoFlexController(TQoObject* AOwner = nullptr) : TQoTarvoControllerBase(AOwner) {}
    ~TQoTarvoFlexController() override;

    TObjectMsgEvent OnObjectMsg;
    TConvertObjectMsgEvent OnConvertObjectMsg;

    TQoTarvoFlexChannel* GetChannelByIndex(std::uint8_t Index) const {
        return static_cast<TQoTarvoFlexChannel*>(TQoRxController::GetChannelByIndex(Index));
    }
    TQoTarvoFlexChannel* GetChannelByID(std::uint8_t AID) const {
        return static_cast<TQoTarvoFlexChannel*>(TQoRxController::GetChannelByID(AID));
    }

    TQoTarvoFlexChannel* AddChannel(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);
    TQoTarvoFlexChannel* AddChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                    const std::u16string& ADescription);
    TQoTarvoFlexChannel* ChangeChannelType(std::uint8_t AID, std::uint8_t APort);
    TQoTarvoFlexChannel* ChangeChannelType(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID);

protected:
    bool HoldsChannel(const TQoObject& Child) const override { return RxIsA<TQoTarvoFlexChannel>(Child); }
    std::unique_ptr<TQoTarvoChannelBase> NewSerialChannel(std::uint8_t AID, std::uint8_t APort,
                                                          const std::u16string& ADescription) override;
    std::unique_ptr<TQoTarvoChannelBase> NewNetChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                       const std::u16string& ADescription) override;
};
