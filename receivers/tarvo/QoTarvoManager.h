#pragma once
// The Tarvo controller: the root of a Tarvo tree, which carries every event
// of the family and owns up to 16 channels. A host creates it, builds or
// loads the tree, assigns the events, activates channels and calls each
// channel's UpdateObjectState periodically. Creating it starts nothing;
// destroying it deactivates every active channel. Inside any handler the
// host may switch a channel off, remove objects or a channel (the one that
// raised the event included) and change settings: see QoReceiverTree.h for
// what the library then guarantees.
//
// TQoTarvoControllerBase is shared with the TarvoFlex controller: the
// base-station and object link events, and the channel list operations with
// the two channel kinds.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "receivers/QoReceiverTree.h"
#include "receivers/tarvo/QoTarvoLink.h"

using TBSPowerOnEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum,
                                           std::uint8_t LineNum, std::uint8_t ReceiveLevel)>;
using TBSTamperEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum,
                                          std::uint8_t LineNum, std::uint8_t ReceiveLevel, bool TamperOpen)>;
using TReceiverStatusEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum,
                                                std::uint8_t LineNum, std::uint8_t ReceiveLevel, std::uint8_t Status)>;
using TPowerSupplyChangedEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                       std::uint8_t ReceiveLevel, bool BatteryMode, std::uint8_t Current)>;
using TPowerSupplyThermoStatusEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                       std::uint8_t ReceiveLevel, bool Overheat, std::uint8_t ThermoStatus)>;
using TBatteryStatusEvent = std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum,
                                               std::uint8_t LineNum, std::uint8_t ReceiveLevel, std::uint8_t Voltage,
                                               std::uint8_t ChargingRate, std::uint8_t Status)>;
using TTransmitterStatusEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                       std::uint8_t ReceiveLevel, std::uint8_t TransmittedPower, std::uint8_t VSWR)>;
using TTransmitterThermoStatusEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                       std::uint8_t ReceiveLevel, std::uint8_t ThermoStatus)>;
using TObjectGPSCoordinatesEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::uint8_t ReceiverNum,
                       std::uint8_t LineNum, std::uint8_t ReceiveLevel, std::uint16_t Time, double Latitude,
                       double Longitude, std::uint8_t Param1, std::uint8_t Param2)>;
using TObjectGPSDriverIDEvent = std::function<void(
    TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
    std::uint8_t ReceiveLevel, std::uint16_t Time, std::int64_t DriverID, std::uint8_t Param1)>;
using TObjectGPSSensorMsgEvent =
    std::function<void(TQoObject* Sender, std::uint8_t Channel, std::uint16_t Account, std::uint8_t ReceiverNum,
                       std::uint8_t LineNum, std::uint8_t ReceiveLevel, std::uint16_t Time, std::uint8_t Param1)>;

class TQoTarvoControllerBase : public TQoRxController, public TRxLinkEventSource, public TZelkEventSource {
public:
    explicit TQoTarvoControllerBase(TQoObject* AOwner) : TQoRxController(AOwner) {}
    ~TQoTarvoControllerBase() override;

    TBSPowerOnEvent OnBSPowerOn;
    TBSTamperEvent OnBSTamper;
    TReceiverStatusEvent OnReceiverStatus;
    TPowerSupplyChangedEvent OnPowerSupplyChanged;
    TPowerSupplyThermoStatusEvent OnPowerSupplyThermoStatus;
    TBatteryStatusEvent OnBatteryStatus;
    TTransmitterStatusEvent OnTransmitterStatus;
    TTransmitterThermoStatusEvent OnTransmitterThermoStatus;

protected:
    virtual std::unique_ptr<TQoTarvoChannelBase> NewSerialChannel(std::uint8_t AID, std::uint8_t APort,
                                                                  const std::u16string& ADescription) = 0;
    virtual std::unique_ptr<TQoTarvoChannelBase> NewNetChannel(std::uint8_t AID, std::uint16_t APort,
                                                               std::uint8_t AMonitorID,
                                                               const std::u16string& ADescription) = 0;

    TQoTarvoChannelBase* AddSerial(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);
    TQoTarvoChannelBase* AddNet(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                const std::u16string& ADescription);
    // Moves channel AID to the other link kind (or resets the settings of
    // one of the right kind); null when it is missing, active or the move fails.
    TQoTarvoChannelBase* ChangeKind(std::uint8_t AID, bool Net, std::uint16_t APort, std::uint8_t AMonitorID);
};

class TQoTarvoController : public TQoTarvoControllerBase {
public:
    explicit TQoTarvoController(TQoObject* AOwner = nullptr) : TQoTarvoControllerBase(AOwner) {}
    ~TQoTarvoController() override;

    TObjectMsgEvent OnObjectMsg;
    TObjectGPSCoordinatesEvent OnObjectGPSCoordinates;
    TObjectGPSDriverIDEvent OnObjectGPSDriverID;
    TObjectGPSSensorMsgEvent OnObjectGPSSensorMsg;

    TQoTarvoChannel* GetChannelByIndex(std::uint8_t Index) const {
        return static_cast<TQoTarvoChannel*>(TQoRxController::GetChannelByIndex(Index));
    }
    TQoTarvoChannel* GetChannelByID(std::uint8_t AID) const {
        return static_cast<TQoTarvoChannel*>(TQoRxController::GetChannelByID(AID));
    }

    // A serial channel; null when AID is outside 1..16 or already used.
    TQoTarvoChannel* AddChannel(std::uint8_t AID, std::uint8_t APort, const std::u16string& ADescription);
    // A UDP channel; the same rules.
    TQoTarvoChannel* AddChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                const std::u16string& ADescription);
    // To a serial channel on APort / a UDP channel on APort with AMonitorID.
    TQoTarvoChannel* ChangeChannelType(std::uint8_t AID, std::uint8_t APort);
    TQoTarvoChannel* ChangeChannelType(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID);

protected:
    bool HoldsChannel(const TQoObject& Child) const override { return RxIsA<TQoTarvoChannel>(Child); }
    std::unique_ptr<TQoTarvoChannelBase> NewSerialChannel(std::uint8_t AID, std::uint8_t APort,
                                                          const std::u16string& ADescription) override;
    std::unique_ptr<TQoTarvoChannelBase> NewNetChannel(std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                                                       const std::u16string& ADescription) override;
};
