#pragma once
// The IP family: panels and hubs that reach the PC over TCP (port 5000 by
// default) and speak the text lines of QoIPProtocol.h.
//
//   TQoIPController            the TCP server, the received lines, every event
//     TQoIPObject              one panel under a 16-bit object number
//       TQoIPSubObject         a partition of the site: a set of the panel's loops
//     TQoIPHub                 a hub reached the same way
//       TQoIPHubObject         a device behind the hub, numbered from 1
//
// Threads. The host creates the controller and pumps it (Pump) from one
// thread, the controller's thread, and switches it on and off there: every
// notification of the server, the parsing, binding and every event run
// there (the status an information read brings is reported there too, by
// the pump after the read). A request made on that thread pumps while it
// waits, so the lines of other connections (and further requests inside
// their handlers, at most MaxPumpDepth deep) are handled meanwhile; a
// request made on any other thread only waits for its answer to be queued.
// Never while the caller holds the receiver lock (a handler of a Tarvo,
// TarvoFlex, Nesk or Sedra channel, or a host holding it for a read): every
// call that pumps, waits, raises events or changes the tree (Pump,
// SetActive, the requests, the adds and removes, ChangeObjectType,
// SetExtMode, SetRedirectSubObjectAlarms, DoObject..., ProcessObjectMsg,
// AddIncomingMsg, the streams) is then refused at once with the EQoError of
// RxRefuseUnderReceiverLock, and changes nothing. The getters, and the
// setters that only store a value, stay allowed under that lock. The family
// never takes the receiver lock itself.
//
// A connection's lines are handled one at a time, in the order they came.
// While the lines of one read are being handled, what a nested pump reads
// of that connection is queued behind them (two reads' worth at most), and
// the close of the connection by the panel comes after them. An answer that
// a waiting request takes is handled as soon as it is found, so its raw
// report comes inside the wait; the lines that carry events wait their turn
// (an awaited answer that carries an event is listed at once and handled in
// its turn). The received-line list keeps the order the lines were read in,
// and a line dropped unhandled is not on it.
//
// Handlers. Inside any handler the host may switch the server off, remove
// the event's object or any other, change settings and make requests; none
// of it crashes, hangs or leaves a wrong state. Once a switch-off or a
// removal made in a handler has returned, the controller raises nothing
// more of what it ended but the offline reports a switch-off owes (each
// object is reported offline once for each time it came online): the rest
// of the read in hand is dropped, no object of a server that is off is
// online, and the port is free. A switch-on inside the reports of a
// switch-off, or while the controller goes, does nothing: the server stays
// off. A switch-off inside those reports returns once every object is
// offline and reported so. An object that comes online again inside its
// own offline report (a request there pumps, and a newer connection speaks)
// has what is still owed of its Zelk offline reports raised before its new
// online reports. The code that runs after a handler never
// touches an object the handler removed: it holds the object until it is
// done. A line whose connection closed, or whose server went off, while it
// waited its turn binds nothing and brings nothing online; with the server
// on, it is still reported (raw, queued, its event) when its object is
// online through another connection (one that took it over), so an alarm
// already received is not lost, and dropped when its object is offline or
// gone (the host has had the offline report, and nothing follows it).
//
// When a panel comes online its information read is queued for a bounded
// pool of worker threads that the controller owns (InfoReadWorkers, a few
// dozen), so a storm of thousands of panels reconnecting costs no more
// threads than that; the pool stops (waits end at once, reads not started
// are dropped) and is joined before the controller goes. A queued read holds
// its object; one whose object was removed before it started is dropped.
// Each connection of a panel is read for itself: a newer connection ends the
// read of the older one, and a read whose connection went ends at once. An
// object removed while one of its requests waits is freed only after that
// request has returned; the request fails.
//
// Lookups on the receive path do not walk lists: the objects are indexed by
// ID (under the tree lock), and the connections bound to each object are
// kept beside the server's Data slots (under a lock of their own), so a line
// finds its object, its take-over check and a request its connection in
// constant or logarithmic time, whatever the size of the fleet.
//
// Each object's status record, device ID and flags have a lock of their own;
// the children lists have the controller's tree lock. Events are raised with
// no lock held, the tree lock included (a sub-object's or hub object's
// report is noted under it and raised after); handlers copy what they keep
// and never block.
//
// Master codes and keys cross the network in clear and sit in the stored
// tree in clear (the panels speak so): such a receiver belongs on a trusted
// network. No code is ever written to a log or a trace.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/QoCommon.h"
#include "core/QoHelper.h"
#include "core/QoObject.h"
#include "core/QoProgress.h"
#include "core/QoStream.h"
#include "platform/TcpReactor.h"
#include "receivers/QoLineAssembler.h"
#include "receivers/QoObjectIndex.h"
#include "receivers/QoRxHost.h"
#include "receivers/ZelkCommon.h"
#include "receivers/ip/QoIPIncoming.h"
#include "receivers/ip/QoIPProtocol.h"
#include "receivers/ip/QoIPTransfer.h"
#include "receivers/ip/QoIPWorkers.h"
#include "receivers/tarvo/QoTarvoRecords.h"

class TQoIPController;
class TQoIPObject;
class TQoIPHub;

// An event slot: set from any thread, raised with a copy, so a handler may be
// replaced while another thread raises it.
template <class F>
class TQoIPEvent {
public:
    F Get() const {
        std::lock_guard lock(FLock);
        return FFn;
    }
    void Set(F fn) {
        std::lock_guard lock(FLock);
        FFn = std::move(fn);
    }
    bool Assigned() const {
        std::lock_guard lock(FLock);
        return static_cast<bool>(FFn);
    }
    template <class... A>
    void operator()(A&&... args) const {
        const F fn = Get();
        if (fn) fn(std::forward<A>(args)...);
    }

private:
    mutable std::mutex FLock;
    F FFn;
};

// ---- objects ---------------------------------------------------------------

class TQoIPSimpleObject : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoIPSimpleObject";
    TQoIPSimpleObject(TQoObject* AOwner, std::u16string ADescription);
    const char* ClassName() const override { return kClassName; }

    std::u16string Description() const;
    void SetDescription(const std::u16string& Value);

    virtual std::uint32_t UID() const = 0;
    virtual std::uint8_t Status() const = 0;
    virtual bool IsOnGuard() const = 0;
    virtual TZelkStatusExt ZelkStatusExt() const = 0;

    // Refused under the receiver lock, as every call that changes the tree.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    void SaveChildItemsToStream(TQoStream& Stream) override;

protected:
    // The description and what follows it in the class's stream block.
    virtual void LoadFields(TQoStream& Stream);
    virtual void SaveFields(TQoStream& Stream);
    // The controller this object reports to (its owner's owner for a
    // sub-object or hub object); null when it hangs under anything else.
    virtual TQoIPController* Controller() const = 0;

    mutable std::mutex FDescriptionLock;
    std::u16string FDescription;

private:
    friend class TQoIPController;
    // Its online report to the Zelk layer went out and its offline report
    // has not yet: each UID is reported offline once for each online report
    // raised, and a new online report raises the one still owed first.
    mutable std::atomic<bool> FZelkOnline{false};
};

class TQoIPBasicObject : public TQoIPSimpleObject {
public:
    static constexpr const char* kClassName = "TQoIPBasicObject";
    TQoIPBasicObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription);
    ~TQoIPBasicObject() override;
    const char* ClassName() const override { return kClassName; }

    std::uint16_t ID() const { return FID; }
    bool Connected() const { return FConnected.load(); }
    bool ExtVersion() const { return FIsExtVersion.load(); }
    TQoKey MasterCode() const;
    void SetMasterCode(const TQoKey& Value);
    std::uint16_t ActivityTimeout() const { return FActivityTimeout; }
    void SetActivityTimeout(std::uint16_t Value);
    std::int32_t ActivityCounter() const { return FActivityCounter.load(); }
    void SetActivityCounter(std::int32_t Value) { FActivityCounter = Value; }
    std::uint32_t DeviceID() const;
    std::uint8_t DeviceUpgrade() const;
    // The one remote IPv4 address (host order) the panel may speak from; 0,
    // the default, is any. Not streamed. A line from another address binds
    // nothing and reaches only OnRawMsg.
    std::uint32_t AllowedAddress() const { return FAllowedAddress.load(); }
    void SetAllowedAddress(std::uint32_t Value) { FAllowedAddress = Value; }

    // Requests (one line each; those that await an answer wait for it).
    bool ReadID(std::uint32_t& AID, std::uint8_t& AUpgrade);
    bool OpenMasterMode(std::uint8_t Mode);
    bool CloseMasterMode(std::uint8_t Mode);
    bool IsValidMasterCode();
    bool ReadRTC(double& Value);
    bool WriteRTC(double Value);
    // Buffer holds 128 bytes; Size is what was asked on entry and what came.
    bool ReadProgramBlock(std::uint16_t Address, std::uint8_t& Size, std::uint8_t* Buffer);
    bool WriteProgramBlock(std::uint16_t Address, std::uint8_t Size, const std::uint8_t* Buffer);
    void RestartModem();

    virtual void ResetMasterCode() = 0;
    virtual void ReadObjectInfo() = 0;
    virtual void UpdateObjectStatus() = 0;
    virtual bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) = 0;
    virtual bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) = 0;

protected:
    friend class TQoIPController;
    friend class TIPObjectUse;
    friend bool IPInfoReadSuperseded(const TQoIPBasicObject& Object);
    struct ForLoad {};
    TQoIPBasicObject(TQoObject* AOwner, ForLoad);
    void LoadFields(TQoStream& Stream) override;
    void SaveFields(TQoStream& Stream) override;
    TQoIPController* Controller() const override;
    // The controller an operation that raises events reports to: null
    // without an owner (the operation only stores); an owner that is not an
    // IP controller fails the operation with EQoError (an invalid cast).
    TQoIPController* EventController() const;

    // One request: false when it could not be sent or no answer completed it.
    bool Exchange(const TIPBytes& payload, const TIPExpect& expect, TIPAnswer& answer);
    // A line that awaits nothing. Unbound: connected, but no connection is
    // bound to the object.
    enum class SendResult { Sent, NotConnected, Unbound };
    SendResult SendOnly(const std::string& line);
    // A program image block by block: read into Stream after the family byte
    // (cleared when a block fails), or written from Stream (the image sent;
    // none when it is another family's, there is no layout or a block could
    // not be sent).
    bool ReadImage(std::uint8_t Family, const TIPLayout& Layout, TQoMemoryStream& Stream, TQoProgress* ProgressBar);
    std::optional<std::vector<std::uint8_t>> WriteImage(std::uint8_t Family, const TIPLayout* Layout,
                                                        TQoMemoryStream& Stream, TQoProgress* ProgressBar);

    std::uint16_t FID = 0;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FIsExtVersion{false};
    std::uint16_t FActivityTimeout = 4;
    std::atomic<std::int32_t> FActivityCounter{0};
    std::atomic<std::uint32_t> FAllowedAddress{0};

    // The status record (of the derived classes), the device ID and upgrade
    // byte and the master code.
    mutable std::mutex FStatusLock;
    TQoKey FMasterCode{};
    std::uint32_t FDeviceID = 0;
    std::uint8_t FDeviceUpgrade = 0;

    // The link: online or not, and how many times that changed. A report in
    // progress ends when the count moves (a handler took the object
    // offline). The controller's thread alone changes it.
    bool GoOnline();   // false when it was online already
    bool GoOffline();  // false when it was offline already
    std::uint32_t LinkEpoch() const { return FLinkEpoch.load(); }
    std::atomic<std::uint32_t> FLinkEpoch{0};

    // Lifetime: requests in progress and queued information reads, whether
    // the controller has let the object go, whether an information read of
    // it is queued or running, and the connection the read wanted now serves
    // (0: none; a read of another connection stops).
    std::atomic<int> FBusy{0};
    std::atomic<bool> FRemoved{false};
    std::atomic<bool> FInfoQueued{false};
    std::atomic<qor::platform::TcpConnectionId> FInfoFor{0};
};

class TQoIPSubObject : public TQoIPSimpleObject {
public:
    static constexpr const char* kClassName = "TQoIPSubObject";
    TQoIPSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    std::uint8_t ID() const { return FID; }
    TQoObjectLoopMask LoopMask() const;
    void SetLoopMask(const TQoObjectLoopMask& Value);

    std::uint32_t UID() const override;
    std::uint8_t Status() const override;
    bool IsOnGuard() const override;
    TZelkStatusExt ZelkStatusExt() const override;

protected:
    void LoadFields(TQoStream& Stream) override;
    void SaveFields(TQoStream& Stream) override;
    TQoIPController* Controller() const override;

private:
    TQoIPObject* OwnerObject() const;
    std::uint8_t FID = 0;
    TQoObjectLoopMask FLoopMask{};
};

class TQoIPHubObject : public TQoIPSimpleObject {
public:
    static constexpr const char* kClassName = "TQoIPHubObject";
    TQoIPHubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    std::uint8_t ID() const { return FID; }
    bool Connected() const { return FConnected.load(); }
    TQoStatusData StatusExt() const;

    std::uint32_t UID() const override;
    std::uint8_t Status() const override;
    bool IsOnGuard() const override;
    TZelkStatusExt ZelkStatusExt() const override;

    // Does nothing.
    void UpdateHubObjectStatus() {}

protected:
    void LoadFields(TQoStream& Stream) override;
    void SaveFields(TQoStream& Stream) override;
    TQoIPController* Controller() const override;

private:
    friend class TQoIPHub;
    friend class TQoIPController;
    TQoIPHub* OwnerHub() const;
    // Clears the status record and reports it; Connected stays as it is.
    void ResetHubObjectStatus();
    void EditStatus(const std::function<void(TQoStatusData&)>& edit);

    std::uint8_t FID = 0;
    std::atomic<bool> FConnected{false};
    mutable std::mutex FStatusLock;
    TQoStatusData FStatusExt{};
};

class TQoIPObject : public TQoIPBasicObject {
public:
    static constexpr const char* kClassName = "TQoIPObject";
    TQoIPObject(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
    bool CanHoldChild(const TQoObject& Child) const override;

    bool ExtMode() const { return FIsExtMode.load(); }
    void SetExtMode(bool Value);
    bool RedirectSubObjectAlarms() const { return FIsRedirectSubObjectAlarms.load(); }
    void SetRedirectSubObjectAlarms(bool Value);
    TQoStatusData StatusExt() const;
    // The count as a byte: a stored object with 256 sub-objects loads them
    // all and shows 0 here (the index lookups reach the first 256).
    std::uint8_t SubObjectCount() const;

    std::uint32_t UID() const override;
    std::uint8_t Status() const override;
    bool IsOnGuard() const override;
    TZelkStatusExt ZelkStatusExt() const override;

    bool ReadStatus(TQoStatusData& StatusData);
    void SendDeviceCmd(std::uint8_t DeviceCmd, std::uint8_t Param1, std::uint8_t Param2, const TQoKey& Key);
    void SendRelayCmd(std::uint8_t RelayNum, std::uint8_t RelayCmd);
    void SendActivatorCmd(std::uint8_t ActivatorNum, std::uint8_t ActivatorCmd);

    // A 256th sub-object is refused (null): the count could not hold it.
    TQoIPSubObject* AddSubObject(std::uint8_t AID, const std::u16string& ADescription);
    void RemoveSubObject(TQoIPSubObject* ASubObject);
    void RemoveSubObjectByID(std::uint8_t AID);
    TQoIPSubObject* GetSubObjectByID(std::uint8_t AID) const;
    bool IsSubObjectIDAlreadyExists(std::uint8_t AID) const;
    TQoIPSubObject* GetSubObjectByIndex(std::uint8_t Index) const;

    void ResetMasterCode() override;
    void ReadObjectInfo() override;
    void UpdateObjectStatus() override;
    bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;

private:
    friend class TQoIPController;
    friend class TQoIPSubObject;
    struct ForLoadTag {};
    TQoIPObject(TQoObject* AOwner, ForLoadTag);
    void LoadFields(TQoStream& Stream) override;
    void SaveFields(TQoStream& Stream) override;
    void EditStatus(const std::function<void(TQoStatusData&)>& edit);
    void SetStatus(const TQoStatusData& status);
    // The object's status triple from one copy of its record.
    struct Snapshot {
        TQoStatusData Record{};
        bool Connected = false, ExtMode = false, Redirect = false;
    };
    Snapshot Take() const;
    bool AnySubObjectOnGuard() const;
    void RaiseObjectStatus(TQoObject* Sender);

    std::atomic<bool> FIsExtMode{false};
    std::atomic<bool> FIsRedirectSubObjectAlarms{false};
    TQoStatusData FStatusExt{};
};

class TQoIPHub : public TQoIPBasicObject {
public:
    static constexpr const char* kClassName = "TQoIPHub";
    TQoIPHub(TQoObject* AOwner, std::uint16_t AID, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
    bool CanHoldChild(const TQoObject& Child) const override;

    // The count as a byte: a stored hub with 256 hub objects loads them all
    // and shows 0 here (the index lookups reach the first 256).
    std::uint8_t HubObjectCount() const;

    std::uint32_t UID() const override;
    std::uint8_t Status() const override;
    bool IsOnGuard() const override { return false; }
    TZelkStatusExt ZelkStatusExt() const override { return {}; }

    // A 256th hub object is refused (null).
    TQoIPHubObject* AddHubObject(std::uint8_t AID, const std::u16string& ADescription);
    void RemoveHubObject(TQoIPHubObject* AHubObject);
    void RemoveHubObjectByID(std::uint8_t AID);
    TQoIPHubObject* GetHubObjectByID(std::uint8_t AID) const;
    bool IsHubObjectIDAlreadyExists(std::uint8_t AID) const;
    TQoIPHubObject* GetHubObjectByIndex(std::uint8_t Index) const;

    void ResetMasterCode() override;
    void ReadObjectInfo() override {}
    void UpdateObjectStatus() override {}
    bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;

private:
    struct ForLoadTag {};
    TQoIPHub(TQoObject* AOwner, ForLoadTag);
    // Brings the hub objects in line with the child table of a hub image.
    void SyncHubObjects(const std::vector<std::uint8_t>& image);
};

// ---- controller ------------------------------------------------------------

// Settings of the controller (the defaults are the family's).
struct TQoIPSettings {
    // A request's wait: 400 polls of 10 ms.
    TIPWaitSettings Wait{};
    // Requests that pump inside requests on the controller's thread, at most.
    // A request that would go deeper fails at once without sending.
    unsigned MaxPumpDepth = 8;
    // The pause after every block a program write sends.
    unsigned WriteBlockPauseMs = 100;
    // The server: keep-alive, queued bytes (a panel's whole program goes
    // out at once at most: a connection that does not take it is closed),
    // bytes read a turn, and the login time: a connection that has not bound
    // to an object (by a first complete line of a known object) this long
    // after it was accepted is closed. Its cap on open connections is
    // MaxConnections below.
    qor::platform::TcpReactorSettings Server{.MaxQueuedBytes = kIPMaxQueuedBytes, .LoginTimeoutMs = 60000};
    // The same login time under its earlier name. The controller makes one
    // login time of the two: the one changed from 60000 (this one when both
    // were), and its Settings() show it under both names.
    unsigned LoginTimeoutMs = 60000;
    // Open connections at most; 0, the default, is what the process's
    // descriptors allow less a reserve for the host (platform/Descriptors.h).
    std::size_t MaxConnections = 0;
    // Worker threads for the information reads at most (at least one).
    // Reads beyond them wait in a queue, each for its turn.
    std::size_t InfoReadWorkers = 32;
};

class TQoIPController : public TQoObject {
public:
    // The family's own event types (the sender first).
    using TObjectMsgEvent = std::function<void(TQoObject* Sender, std::uint16_t Account, const TQoTarvoEventMsg& Msg)>;
    using TObjectLinkEvent = std::function<void(TQoObject* Sender, std::uint16_t Account)>;
    using THubObjectLinkEvent = std::function<void(TQoObject* Sender, std::uint16_t Account, std::uint8_t HubObject)>;
    using TRawMsgEvent = std::function<void(TQoObject* Sender, std::uint16_t Account, const std::string& Msg)>;

    static constexpr const char* kClassName = "TQoIPController";
    explicit TQoIPController(TQoObject* AOwner, TQoIPSettings ASettings = {});
    ~TQoIPController() override;
    const char* ClassName() const override { return kClassName; }
    bool CanHoldChild(const TQoObject& Child) const override;

    // Runs the server's notifications for at most timeoutMs on this thread,
    // which becomes the controller's thread.
    int Pump(int timeoutMs);

    bool Active() const;
    void SetActive(bool Value);
    std::uint16_t Port() const { return FPort.load(); }
    void SetPort(std::uint16_t Value);
    // The port the server listens on while active (Port 0 takes a free one).
    std::uint16_t ListeningPort() const { return FServerSocket.LocalPort(); }
    // The local IPv4 address (host order) the server listens on; 0, the
    // default, is every interface. Takes effect on the next activation.
    std::uint32_t BindAddress() const { return FBindAddress.load(); }
    void SetBindAddress(std::uint32_t Value) { FBindAddress = Value; }
    std::uint16_t LinkTimeout() const { return FLinkTimeout; }
    void SetLinkTimeout(std::uint16_t Value);
    std::uint16_t ObjectCount() const;
    const TQoIPSettings& Settings() const { return FSettings; }

    TQoIPBasicObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoIPBasicObject* GetObjectByID(std::uint16_t AID) const;
    bool IsObjectIDAlreadyExists(std::uint16_t AID) const;
    TQoIPBasicObject* GetObjectByUID(std::uint32_t AUID) const;
    bool GetObjectStatusByUID(std::uint32_t AUID, std::uint8_t& AStatus, bool& AIsOnGuard) const;
    TQoIPBasicObject* AddObject(std::uint16_t AID, bool AIsHub, const std::u16string& ADescription);
    TQoIPBasicObject* ChangeObjectType(std::uint16_t AID, bool AIsHub);
    void RemoveObject(TQoIPBasicObject* AObject);
    void RemoveObjectByID(std::uint16_t AID);

    void DoObjectConnected(std::uint16_t AID);
    void DoObjectDisconnected(std::uint16_t AID);
    void AddIncomingMsg(std::uint16_t AAddress, const std::string& ACmd, const std::string& AParams);
    void ProcessObjectMsg(std::uint16_t AID, const TQoTarvoEventMsg& Msg);

    const TIncomingMsgList& IncomingMsgList() const { return FIncomingMsgList; }

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    void SaveChildItemsToStream(TQoStream& Stream) override;

    // Events (the sender first).
    TQoIPEvent<TObjectMsgEvent> OnObjectMsg;
    TQoIPEvent<TObjectLinkEvent> OnObjectConnected;
    TQoIPEvent<TObjectLinkEvent> OnObjectDisconnected;
    TQoIPEvent<TObjectLinkEvent> OnObjectResponseTimeout;  // never raised by the family
    TQoIPEvent<THubObjectLinkEvent> OnHubObjectConnected;
    TQoIPEvent<THubObjectLinkEvent> OnHubObjectDisconnected;
    TQoIPEvent<TRawMsgEvent> OnRawMsg;
    TQoIPEvent<TZelkObjectConnectedEvent> OnZelkObjectConnected;
    TQoIPEvent<TZelkObjectDisconnectedEvent> OnZelkObjectDisconnected;
    TQoIPEvent<TZelkObjectMsgEvent> OnZelkObjectMsg;
    TQoIPEvent<TZelkObjectStatusEvent> OnZelkObjectStatus;

    // The children lists (objects, sub-objects, hub objects) change under it.
    std::recursive_mutex& TreeLock() const { return FTreeLock; }

    // Threads the information reads have started (at most InfoReadWorkers),
    // and reads queued or running.
    std::size_t InfoReadThreads() const { return FInfoReaders.Threads(); }
    std::size_t InfoReadsPending() const { return FInfoReaders.Pending(); }
    // Whether the object index and the bindings agree with a walk of the
    // object list and of the server's connections (a check for tests).
    bool LookupsAgree() const;
    // The most bytes of lines one connection has held at once, waiting
    // their turn (a check for tests; the controller's thread).
    std::size_t MostLineBytesInHand() const { return FMostLineBytesInHand; }

private:
    friend class TQoIPBasicObject;
    friend class TQoIPObject;
    friend class TQoIPHub;
    friend class TQoIPHubObject;

    // The server's notifications.
    void ServerSocketClientConnect(const qor::platform::TcpConnectionInfo& Connection);
    void ServerSocketClientDisconnect(const qor::platform::TcpConnectionInfo& Connection);
    void ServerSocketClientError(const qor::platform::TcpConnectionInfo& Connection, int& ErrorCode);
    void ServerSocketClientRead(const qor::platform::TcpConnectionInfo& Connection);

    // A connection's lines: the end of a line still to come, and the lines
    // read and not handled yet (controller's thread only).
    struct TLineInHand {
        std::string Text;
        std::uint64_t Seq = 0;  // its place in the received-line list, taken as it was read
        bool Listed = false;    // on the list already (an awaited answer that carries an event)
    };
    struct TConnectionLines {
        TQoLineAssembler Assembler;
        std::deque<TLineInHand> InHand;
        std::size_t InHandBytes = 0;
        bool Handling = false;  // its lines are being handled further up the stack
        bool Closed = false;    // closed meanwhile: forgotten when the handling ends
    };
    // Receives what the connection holds and cuts it into lines in hand;
    // the bytes taken.
    std::size_t TakeLines(const qor::platform::TcpConnectionInfo& Connection, TConnectionLines& Lines);
    // Drops the lines in hand (those listed ahead of their turn leave the list).
    void DropLines(TConnectionLines& Lines);
    // Queues a line on the received-line list ahead of its turn, when it is
    // a line of a known object from where it may speak.
    bool QueueAsRead(const qor::platform::TcpConnectionInfo& Connection, const TIPLine& Line, std::uint64_t Seq);
    // What nested pumps find of the connections whose lines are being
    // handled goes behind those lines (up to a bound); of it, the answers
    // that requests wait for are taken out (TakeAnswers).
    void PullInHand();
    // The lines in hand from From on that requests wait for: one that
    // carries no event is handled now, so its raw report comes inside the
    // wait; one that carries an event is queued now and handled in its turn.
    void TakeAnswers(const qor::platform::TcpConnectionInfo& Connection, TConnectionLines& Lines, std::size_t From);
    void HandleLine(const qor::platform::TcpConnectionInfo& Connection, const TLineInHand& Line, bool Open,
                    std::uint32_t Activation);
    // Pumps the server inside a request or a pause on the controller's
    // thread; false when it could not.
    bool PumpNested(int ms);

    bool OnControllerThread() const { return FPumpThread.load() == std::this_thread::get_id(); }
    // The first connection bound to the object, or 0.
    qor::platform::TcpConnectionId BoundConnection(std::uint16_t AID) const;
    // The object the connection is bound to, or 0.
    std::uint16_t BindingOf(qor::platform::TcpConnectionId Connection) const;
    // Queues a line; a connection that cannot take it (its queue full: the
    // peer reads nothing) is closed, and false returned.
    bool SendOn(qor::platform::TcpConnectionId Connection, const std::string& Line);
    // Sets the connection's Data slot and the bindings beside it (0 unbinds).
    void Bind(qor::platform::TcpConnectionId Connection, std::uint16_t AID);
    // Closes a connection; it is bound to nothing from now on.
    void CloseConnection(qor::platform::TcpConnectionId Connection);
    void ForgetConnection(qor::platform::TcpConnectionId Connection);
    // Walks the list by index, each object held while Step runs (its events'
    // handlers may change the list); a Step that returns false ends it.
    void WalkObjects(const std::function<bool(TQoIPBasicObject&)>& Step);
    // Lets every object go (before a load replaces the list) and indexes the list anew.
    void LetAllGo();
    void Reindex();
    void Reindex(TQoIPBasicObject& Object);
    bool Exchange(TQoIPBasicObject& Object, const TIPBytes& payload, const TIPExpect& expect, TIPAnswer& answer);
    // Waits ms on any thread; the controller's thread pumps meanwhile.
    void Pause(TQoIPBasicObject& Object, unsigned ms);
    // Wants the object's information read for the connection: one for an
    // older connection stops, and one job of the pool reads for the newest.
    void StartObjectInfo(TQoIPBasicObject& Object, qor::platform::TcpConnectionId Connection);
    void RunObjectInfo(TQoIPBasicObject& Object);
    // The connection went: a read for it stops at once.
    void EndObjectInfo(std::uint16_t AID, qor::platform::TcpConnectionId Connection);
    // Whether a request of the object must stop: it went, the controller
    // stops, or the information read this thread runs for it is no longer
    // wanted.
    bool RequestStopped(const TQoIPBasicObject& Object) const;
    // Frees the objects let go whose requests have all returned.
    void Reap();
    bool Stopped(const TQoIPBasicObject& Object) const { return FLife.Removing() || Object.FRemoved.load(); }

    // One Zelk report of an object: noted from the object (a sub-object or
    // hub object under the tree lock) and raised with no lock held, so a
    // handler that removes what it reports, or waits for a request, finds
    // nothing held.
    struct TZelkNote {
        enum class Kind { None, Connected, Disconnected, Status, Msg };
        Kind What = Kind::None;
        TQoObject* Sender = nullptr;
        std::uint32_t UID = 0;
        std::uint8_t Status = 0;
        TZelkStatusExt Ext{};
        bool OnGuard = false;
        bool OwedOffline = false;  // Connected: the offline report of its last online report goes first
        TZelkEventMsg Msg{};
    };
    TZelkNote NoteConnected(TQoObject* Sender, const TQoIPSimpleObject& Object) const;
    // None when no online report of it is unanswered.
    TZelkNote NoteDisconnected(TQoObject* Sender, const TQoIPSimpleObject& Object) const;
    TZelkNote NoteStatus(TQoObject* Sender, const TQoIPSimpleObject& Object) const;
    TZelkNote NoteMsg(const TQoIPSimpleObject& Object, TZelkEventMsg Msg);
    void Raise(const TZelkNote& Note);
    // Runs Note on the sub-object at Index under the tree lock; false past the end.
    bool NoteSubObject(const TQoIPObject& Object, std::size_t Index,
                       const std::function<void(const TQoIPSubObject&)>& Note) const;
    // For an object the caller holds.
    void RaiseConnected(TQoObject* Sender, const TQoIPSimpleObject& Object);
    void RaiseDisconnected(TQoObject* Sender, const TQoIPSimpleObject& Object);
    void RaiseStatus(TQoObject* Sender, const TQoIPSimpleObject& Object);
    void RaiseMsg(const TQoIPSimpleObject& Object, TZelkEventMsg Msg);
    // Whether the reports of the object begun at its link epoch go on: it is
    // still in the list and no handler has taken it offline (or online anew).
    bool Reporting(const TQoIPBasicObject& Object, std::uint32_t Epoch) const;
    // The offline reports of an object that has just gone offline.
    void ReportOffline(TQoIPBasicObject& Object);
    // What is still owed of the offline reports of an object that is offline
    // (its Zelk report, its sub-objects', its hub objects'), while it stays
    // offline from Epoch on.
    void SettleOffline(TQoIPBasicObject& Object, std::uint32_t Epoch);
    // The hub objects that are online go offline, each reported.
    void TakeHubObjectsOffline(TQoIPHub& Hub, std::uint32_t Epoch);
    // The status an information read brought: reported at once on the
    // controller's thread, else by its next pump.
    void ReportInfoRead(TQoIPObject& Object);
    void RaiseInfoStatus(TQoIPObject& Object, std::uint32_t Epoch);
    int RaiseInfoReports();

    const TQoIPSettings FSettings;
    qor::platform::TcpReactor FServerSocket;
    TIncomingMsgList FIncomingMsgList;
    std::atomic<std::uint16_t> FPort{5000};
    std::atomic<std::uint32_t> FBindAddress{0};
    std::uint16_t FLinkTimeout = 15;
    std::atomic<std::thread::id> FPumpThread;
    unsigned FPumpDepth = 0;  // request pumps in progress on the controller's thread
    mutable std::recursive_mutex FTreeLock;
    std::map<qor::platform::TcpConnectionId, TConnectionLines> FLines;
    // The connections whose lines are being handled, innermost last.
    std::vector<qor::platform::TcpConnectionId> FHandling;
    std::size_t FMostLineBytesInHand = 0;
    // The server's switching state and its rules, as in every family: the
    // session changes at each switch-on and switch-off (the lines of a read
    // begun before one are dropped), a switch-on inside a switch-off's
    // reports or while the controller goes does nothing, a nested switch-off
    // raises what is still owed. Removing: the controller is going.
    TRxLife FLife;
    std::mutex FGraveLock;
    std::vector<std::unique_ptr<TQoObject>> FGraveyard;
    // The objects by ID, in list order (under the tree lock).
    TQoObjectIndex<std::uint16_t, TQoIPBasicObject> FByID;
    // The bound connections: the Data slot of each, and each object's
    // connections in accept order (connection numbers only grow).
    mutable std::mutex FBindLock;
    std::unordered_map<qor::platform::TcpConnectionId, std::uint16_t> FBindingOf;
    std::unordered_map<std::uint16_t, std::set<qor::platform::TcpConnectionId>> FBound;
    // Information reads done on a worker, to be reported on the
    // controller's thread: the object (held), and its link epoch then.
    struct TInfoReport {
        std::shared_ptr<void> Hold;
        TQoIPObject* Object = nullptr;
        std::uint32_t Epoch = 0;
    };
    std::mutex FReportLock;
    std::vector<TInfoReport> FInfoReports;
    // Declared last: stopped in the destructor before the rest goes.
    TIPWorkerPool FInfoReaders;
};
