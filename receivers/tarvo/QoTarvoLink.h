#pragma once
// The Tarvo tree under the controller: channels (serial or UDP link to one
// base station), the monitored objects heard through it and their
// sub-objects. The channel base, the two link kinds and the object's link
// state are shared with the TarvoFlex family, which differs only in its
// object class (receivers/tarvoflex).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "receivers/QoReceiverTree.h"

class TQoTarvoObject;
class TQoTarvoSubObject;

// What a Tarvo or TarvoFlex object keeps of its link: the time-out in ticks
// of UpdateObjectState, the packet number of the last accepted message, the
// kind of the last message and the PIMA station it answers to.
class TTarvoObjectLinkState {
public:
    static constexpr std::uint16_t kMinPIMAStationID = 1792;
    static constexpr std::uint16_t kMaxPIMAStationID = 2042;

    virtual ~TTarvoObjectLinkState() = default;

    std::uint16_t ActivityTimeout() const { return FActivityTimeout; }
    // 0 is ignored; 0xFFFF: never.
    void SetActivityTimeout(std::uint16_t Value) {
        if (Value != 0) FActivityTimeout = Value;
    }
    std::uint16_t PIMAStationID() const { return FPIMAStationID; }
    // Outside 1792..2042 stores 1792.
    void SetPIMAStationID(std::uint16_t Value) { FPIMAStationID = IsPIMAStationID(Value) ? Value : kMinPIMAStationID; }
    static constexpr bool IsPIMAStationID(unsigned v) { return v >= kMinPIMAStationID && v <= kMaxPIMAStationID; }

    std::int32_t ActivityCounter() const { return FActivityCounter; }
    std::int32_t PacketNum() const { return FPacketNum; }
    std::uint8_t ProtocolType() const { return FProtocolType; }

protected:
    // The link state is the family's: hosts read it.
    friend class TQoTarvoChannelBase;
    friend class TQoTarvoChannel;
    friend class TQoTarvoFlexChannel;
    friend class TRxTestAccess;

    std::uint16_t FActivityTimeout = 30;
    std::int32_t FActivityCounter = 0;
    std::int32_t FPacketNum = -1;  // -1: none yet
    std::uint8_t FProtocolType = 1;
    std::uint16_t FPIMAStationID = kMinPIMAStationID;
};

// ---- channel base of the Tarvo and TarvoFlex families ----------------------

struct TTarvoMessage;
enum class TTarvoDecode : std::uint8_t;
class TTarvoCommThread;
struct TTarvoLink;

class TQoTarvoChannelBase : public TQoRxChannel {
public:
    TQoTarvoChannelBase(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    explicit TQoTarvoChannelBase(TQoObject* AOwner);
    ~TQoTarvoChannelBase() override;

    // Opens or closes the link. Opening resets the base station and every
    // object (offline, packet numbers and last messages forgotten) and starts
    // the channel's comm thread; a port or socket that cannot be opened
    // leaves the channel inactive. Closing makes the channel inactive at
    // once, stops and joins the thread, frees the port or socket, then
    // reports every connected object disconnected and the base station
    // disconnected. Any handler may close the channel: one on the comm
    // thread only stops it (the thread ends when the handler returns and is
    // joined at the next activation or at destruction), one on the host's
    // thread joins it although it holds the lock. Either way the port is
    // free when the call returns, and the message or tick in hand raises
    // nothing more.
    void SetActive(bool Value) override;

    bool BSConnected() const { return FBSConnected; }
    std::int32_t BSActivityCounter() const { return FBSActivityCounter; }
    // Ticks without traffic before the base station counts as lost (default
    // 1, 0xFFFF never); 0 ignored.
    std::uint16_t BSActivityTimeout() const { return FBSActivityTimeout; }
    void SetBSActivityTimeout(std::uint16_t Value) {
        if (Value != 0) FBSActivityTimeout = Value;
    }

    // What the link is doing, for a host that shows it (read under the
    // receiver lock). The counts start again at each switch-on.
    struct TLinkReport {
        bool Open = false;           // the port or socket is open
        bool ThreadRunning = false;  // the comm thread's loop has not ended
        // UDP: the local address (0: every one) and port the socket is bound to.
        std::uint32_t LocalAddress = 0;
        std::uint16_t LocalPort = 0;
        // The system's error code of the last switch-on that could not open
        // the port or bind the socket; 0 once one did.
        int OpenError = 0;
        std::uint64_t Received = 0;  // datagrams (serial: lines) the comm thread took
        std::uint64_t Answered = 0;  // acknowledgements (serial: replies) it sent
    };
    TLinkReport LinkReport() const;

    // The link kind and its settings, for ChangeChannelType.
    virtual bool IsNetLink() const = 0;
    virtual void SetLinkSettings(std::uint16_t APort, std::uint8_t AMonitorID) = 0;

    // The object's link state (every object of these families has one).
    static TTarvoObjectLinkState* LinkStateOf(TQoRxObject* Object) {
        return dynamic_cast<TTarvoObjectLinkState*>(Object);
    }

    // One tick of the host's timer: counts the base station's and each
    // object's silence and times them out.
    void UpdateObjectState();

protected:
    friend class TTarvoCommThread;

    // Opens the port or socket and starts the thread; false leaves the
    // channel inactive.
    virtual bool OpenLink() { return false; }
    bool OpenSerialLink(std::uint8_t Port);
    bool OpenNetLink(std::uint16_t Port, std::uint32_t BindAddress, std::uint32_t StationAddress,
                     std::uint8_t MonitorID);
    // Stops the thread and joins it (unless called on it), closes the port.
    virtual void CloseLink();
    // For the most derived destructor: the thread never outlives the class
    // whose virtual operations it calls.
    void EndLinkForDestruction();

    // The fields every Tarvo-style channel streams first.
    void LoadBaseFields(TQoStream& Stream);
    void SaveBaseFields(TQoStream& Stream);

    // The base station was heard: connected (with its event) or refreshed.
    void BaseStationHeard();

    bool FBSConnected = false;
    std::uint16_t FBSActivityTimeout = 1;
    std::int32_t FBSActivityCounter = 0;
    // Written by the comm thread (under the lock), read by it without.
    std::atomic<std::uint16_t> FLastPacketID{0};

private:
    friend class TRxTestAccess;

    // Handles one base-station message (one character per byte). True when
    // it was valid and fully handled; NoReply is set for the keep-alive.
    // The comm thread's own step, once for each message it receives: the
    // packet numbers, the last messages and the objects' link state follow
    // the station's traffic alone.
    bool ParseMessage(std::string_view Msg, bool& NoReply);

    // The family's rules.
    virtual bool FlexDialect() const = 0;
    // The mode of a PIMA message for this object.
    virtual std::uint8_t PimaMode(const TQoRxObject& Object) const = 0;
    // Hands one delivered object message to the family's conversion.
    virtual void ProcessObjectMsg(std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                                  std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) = 0;
    // A GPS message of a known subtype (the Tarvo family only).
    virtual void RaiseGps(const TTarvoMessage&) {}

    // Starts the comm thread over the opened link; false closes it again.
    bool StartLink(bool Net);
    void ResetForActivation();
    void SerialLoop(qor::platform::StopToken& Stop);
    void NetLoop(qor::platform::StopToken& Stop);
    void HandleDatagram(const std::uint8_t* Data, std::size_t Size, std::uint32_t From, std::uint16_t FromPort);
    // The parse of a decoded message, under the lock (the caller holds it):
    // false for a channel that is off or no longer its controller's.
    bool ApplyMessage(const TTarvoMessage& M, TTarvoDecode Decoded, std::string_view Msg, bool& NoReply);
    // Subject: the message's object as the channel had it before any event.
    bool ParseLocked(const TTarvoMessage& M, std::string_view Msg, bool& NoReply, const TRxTurn& Turn,
                     const TQoRxObject* Subject);
    // The object of a message, connected (with its events) when it was not;
    // null when there is none or a handler switched the channel off or
    // removed it.
    TQoRxObject* UpdateObject(const TTarvoMessage& M, const TRxTurn& Turn);
    // Hands Msg to the family's conversion; false when a handler switched
    // the channel off or removed Object meanwhile: the rest is dropped.
    bool Deliver(const TTarvoMessage& M, const TQoTarvoEventMsg& Msg, TQoRxObject* Object, const TRxTurn& Turn);

    std::unique_ptr<TTarvoLink> FLink;
    int FOpenError = 0;
};

// The serial link kind over a family's channel base.
template <class Base>
class TTarvoSerialChannelOf : public Base {
public:
    TTarvoSerialChannelOf(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription)
        : Base(AOwner, AID, std::move(ADescription)), FPort(APort) {}
    explicit TTarvoSerialChannelOf(TQoObject* AOwner) : Base(AOwner) {}

    // The COM port number; stored only while the channel is inactive.
    std::uint8_t Port() const { return FPort; }
    void SetPort(std::uint8_t Value) {
        std::lock_guard guard(this->Lock());
        if (!this->Active()) FPort = Value;
    }

    bool IsNetLink() const override { return false; }
    void SetLinkSettings(std::uint16_t APort, std::uint8_t) override { SetPort(static_cast<std::uint8_t>(APort)); }

protected:
    bool OpenLink() override { return this->OpenSerialLink(FPort); }

public:
    void LoadFromStream(TQoStream& Stream) override {
        TQoObject::GuardLoad([&] {
            this->LoadBaseFields(Stream);
            FPort = Stream.ReadU8();
        });
    }
    void SaveToStream(TQoStream& Stream) override {
        TQoObject::GuardSave([&] {
            this->SaveBaseFields(Stream);
            Stream.WriteU8(FPort);
        });
    }

protected:
    std::uint8_t FPort = 0;
};

// The UDP link kind over a family's channel base.
template <class Base>
class TTarvoNetChannelOf : public Base {
public:
    TTarvoNetChannelOf(TQoObject* AOwner, std::uint8_t AID, std::uint16_t APort, std::uint8_t AMonitorID,
                       std::u16string ADescription)
        : Base(AOwner, AID, std::move(ADescription)), FPort(APort), FMonitorID(AMonitorID) {}
    explicit TTarvoNetChannelOf(TQoObject* AOwner) : Base(AOwner) {}

    // The local UDP port and the monitor ID datagrams must carry; stored
    // only while the channel is inactive.
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t Value) {
        std::lock_guard guard(this->Lock());
        if (!this->Active()) FPort = Value;
    }
    std::uint8_t MonitorID() const { return FMonitorID; }
    void SetMonitorID(std::uint8_t Value) {
        std::lock_guard guard(this->Lock());
        if (!this->Active()) FMonitorID = Value;
    }
    // The last datagram ID acknowledged (0 after each activation).
    std::uint16_t LastPacketID() const { return this->FLastPacketID.load(); }

    // Settings of the host, not streamed; 0 means any. BindAddress: the local
    // address the port is bound on. StationAddress: the only sender whose
    // datagrams are taken.
    std::uint32_t BindAddress() const { return FBindAddress; }
    void SetBindAddress(std::uint32_t Value) {
        std::lock_guard guard(this->Lock());
        if (!this->Active()) FBindAddress = Value;
    }
    std::uint32_t StationAddress() const { return FStationAddress; }
    void SetStationAddress(std::uint32_t Value) {
        std::lock_guard guard(this->Lock());
        if (!this->Active()) FStationAddress = Value;
    }

    bool IsNetLink() const override { return true; }
    void SetLinkSettings(std::uint16_t APort, std::uint8_t AMonitorID) override {
        SetPort(APort);
        SetMonitorID(AMonitorID);
    }

protected:
    bool OpenLink() override { return this->OpenNetLink(FPort, FBindAddress, FStationAddress, FMonitorID); }

public:
    void LoadFromStream(TQoStream& Stream) override {
        TQoObject::GuardLoad([&] {
            this->LoadBaseFields(Stream);
            FPort = Stream.ReadU16();
            FMonitorID = Stream.ReadU8();
        });
    }
    void SaveToStream(TQoStream& Stream) override {
        TQoObject::GuardSave([&] {
            this->SaveBaseFields(Stream);
            Stream.WriteU16(FPort);
            Stream.WriteU8(FMonitorID);
        });
    }

protected:
    std::uint16_t FPort = 0;
    std::uint8_t FMonitorID = 0;
    std::uint32_t FBindAddress = 0;
    std::uint32_t FStationAddress = 0;
};

// ---- Tarvo -----------------------------------------------------------------

class TQoTarvoChannel : public TQoTarvoChannelBase {
public:
    using TQoTarvoChannelBase::TQoTarvoChannelBase;

    TQoTarvoObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoTarvoObject* GetObjectByID(std::uint16_t AID) const;
    // Null when the ID is already used.
    TQoTarvoObject* AddObject(std::uint16_t AID, const std::u16string& ADescription);

protected:
    bool HoldsObject(const TQoObject& Child) const override;

private:
    bool FlexDialect() const override { return false; }
    std::uint8_t PimaMode(const TQoRxObject& Object) const override;
    void ProcessObjectMsg(std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                          std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) override;
    void RaiseGps(const TTarvoMessage& M) override;
};

class TQoTarvoSerialChannel : public TTarvoSerialChannelOf<TQoTarvoChannel> {
public:
    static constexpr const char* kClassName = "TQoTarvoSerialChannel";
    using TTarvoSerialChannelOf::TTarvoSerialChannelOf;
    ~TQoTarvoSerialChannel() override { EndLinkForDestruction(); }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};

class TQoTarvoNetChannel : public TTarvoNetChannelOf<TQoTarvoChannel> {
public:
    static constexpr const char* kClassName = "TQoTarvoNetChannel";
    using TTarvoNetChannelOf::TTarvoNetChannelOf;
    ~TQoTarvoNetChannel() override { EndLinkForDestruction(); }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};

class TQoTarvoObject : public TQoRxZonedObject, public TTarvoObjectLinkState {
public:
    static constexpr const char* kClassName = "TQoTarvoObject";

    TQoTarvoObject(TQoObject* AOwner, std::uint16_t AID, const std::u16string& ADescription)
        : TQoRxZonedObject(AOwner, AID, ADescription) {
        FLastMsg.Code = -1;
    }
    explicit TQoTarvoObject(TQoObject* AOwner) : TQoRxZonedObject(AOwner) { FLastMsg.Code = -1; }
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    std::uint8_t UIDFamily() const override { return kZelkFamilyTarvo; }

    // 0 and 1 stored as they are, anything else as 1.
    std::uint8_t PIMAMode() const { return FPIMAMode; }
    void SetPIMAMode(std::uint8_t Value) { FPIMAMode = Value <= 1 ? Value : 1; }

    TQoTarvoSubObject* GetSubObjectByIndex(std::uint8_t Index) const;
    TQoTarvoSubObject* GetSubObjectByID(std::uint8_t AID) const;
    // Null when the ID is already used; any other ID 0..255 is taken.
    TQoTarvoSubObject* AddSubObject(std::uint8_t AID, const std::u16string& ADescription);

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

protected:
    bool HoldsSubObject(const TQoObject& Child) const override;

    std::uint8_t FPIMAMode = 0;
};

class TQoTarvoSubObject : public TQoRxSubObject {
public:
    static constexpr const char* kClassName = "TQoTarvoSubObject";
    using TQoRxSubObject::TQoRxSubObject;
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};
