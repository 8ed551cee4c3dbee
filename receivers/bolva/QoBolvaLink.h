#pragma once
// The Bolva family's channel and tracked object.
//
// A channel is one TCP server (platform/TcpReactor) on its own port that GPS
// trackers connect to, in text mode (1) or binary mode (2). It owns the
// tracked objects, each known by its 16-bit ID (the account), the tracker's
// 64-bit device ID and an optional internal ID. The channel decodes what the
// trackers send (receivers/bolva/QoBolvaProtocol), brings objects online,
// binds each connection to its object (the connection's Data slot holds the
// object ID, 0 while unbound) and reports through its controller's events.
//
// Threads: none of its own. The host drives the channel from one thread: it
// calls Pump (which accepts, reads and raises every event), UpdateObjectState
// and every tree operation (adding and removing objects, Active, the
// setters) on that same thread, so the family takes no lock. A connection's
// messages are handled one at a time, in the order they came (a pump nested
// in a handler reads nothing more of that connection until it has returned).
//
// Never while the caller holds the receiver lock (a handler of a Tarvo,
// TarvoFlex, Nesk or Sedra channel, or a host holding it for a read): every
// call that pumps, raises events or changes the tree (Pump, SetActive,
// UpdateObjectState, the adds and removes of channels and objects,
// SetDeviceID, TestDecodeString, the DoObject... operations, the server's
// notifications, the streams) is then refused at once with the EQoError of
// RxRefuseUnderReceiverLock, and changes nothing. The getters, and the
// setters that only store a value, stay allowed under that lock. The family
// never takes the receiver lock itself.
//
// Handlers. Inside any handler the host may switch the channel off, remove
// the event's object or any other, remove the channel itself through its
// controller (even the channel that raised the event), and change settings;
// none of it crashes, hangs or leaves a wrong state. Once a switch-off or a
// removal made in a handler has returned, the channel raises nothing more of
// what it ended but the offline reports a switch-off owes (each object is
// reported offline once for each time it came online): the rest of the read
// in hand is dropped, no object of a channel that is off is online, and the
// port is free. The switching rules are those of every family (TRxLife): a
// switch-on made inside a switch-off's reports, or while the channel is
// being removed, does nothing; a switch-off (or a removal) made inside
// another switch-off's reports raises the reports still owed before it
// returns. A removed object's connections stay open, bound to nothing:
// what its tracker still sends is that of an unknown tracker (the raw report
// alone). An object removed while the channel's code is on the stack is out
// of the list at once and freed when that code has returned; a channel
// removed so is off and out of the list at once, and freed the same way
// (never by waiting). The code that runs after a handler looks every object
// up again.
// A message whose connection was closed meanwhile binds nothing and brings
// nothing online; it is still reported while its object is online, and
// dropped otherwise.
//
// Safety: trackers authenticate nothing, so the server can only be limited
// by where it listens (BindAddress, every interface by default) and by how
// many connections it holds (MaxConnections: by default what the process's
// descriptors allow less a reserve for the host, platform/Descriptors.h);
// connections that never identify are closed after LoginTimeoutMs, and by
// the activity tick that takes an object offline.
//
// Lookups do not walk lists: the objects are indexed by ID, device ID and
// internal ID (each finding the first in list order, as a walk would), and
// each object's bound connections and the unbound ones are kept beside the
// server's Data slots, so a message finds its object and a time-out its
// connections in constant or logarithmic time, whatever the fleet.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/QoObject.h"
#include "platform/TcpReactor.h"
#include "receivers/QoObjectIndex.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/bolva/QoBolvaProtocol.h"

class TQoBolvaController;
class TQoBolvaChannel;

// The start of every call of the host that pumps, raises events or changes
// the tree: refused at once while the calling thread holds the receiver lock.
inline void BolvaRefuseUnderReceiverLock() { RxRefuseUnderReceiverLock("Bolva"); }

#pragma pack(push, 1)
// An object message as the host receives it: the time of reception and the
// command character's code; the other fields are 0.
struct TQoBolvaEventMsg {
    double DT = 0.0;  // days since 1899-12-30, local time
    std::int32_t Code = 0;
    std::int32_t Rank = 0;
    std::int32_t Arg1 = 0;
    std::int32_t Arg2 = 0;
    std::int32_t Arg3 = 0;
};
static_assert(sizeof(TQoBolvaEventMsg) == 28);
#pragma pack(pop)

// One entry of an object's position history.
struct TQoBolvaPosition {
    double Latitude = 0.0;
    double Longitude = 0.0;
};

class TQoBolvaObject : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoBolvaObject";
    static constexpr std::size_t kHistoryDepth = 5;
    static constexpr std::uint16_t kNeverTimeout = kRxNever;

    TQoBolvaObject(TQoObject* AOwner, std::uint16_t AID, std::int64_t ADeviceID, const std::u16string& ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    // 0x60 OR the channel bits, the object ID, 0; 0 without an owner channel.
    std::uint32_t UID() const;
    std::uint16_t ID() const { return FID; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    std::int64_t DeviceID() const { return FDeviceID; }
    void SetDeviceID(std::int64_t Value);
    std::int64_t IntID() const { return FIntID; }
    bool Approximation() const { return FApproximation; }
    void SetApproximation(bool Value) { FApproximation = Value; }
    std::uint8_t ApproximationLevel() const { return FApproximationLevel; }
    void SetApproximationLevel(std::uint8_t Value) { FApproximationLevel = Value; }
    // The newest history entry, or with Approximation and a level of 2 to 5
    // the mean of the entries among the first `level` that are not 0.
    double Latitude() const;
    double Longitude() const;
    std::int32_t Speed() const { return FSpeed; }
    std::int32_t Direction() const { return FDirection; }
    bool Connected() const { return FConnected; }
    std::uint16_t ActivityTimeout() const { return FActivityTimeout; }
    void SetActivityTimeout(std::uint16_t Value);  // 0 is ignored
    // The status byte while connected, else 1.
    std::uint8_t Status() const { return FConnected ? FStatus : 1; }

    // Push a reported coordinate into the history; 0 (no fix) is not a
    // position and is not pushed.
    void PushLatitude(double Value);
    void PushLongitude(double Value);

    const std::array<TQoBolvaPosition, kHistoryDepth>& Positions() const { return FPosition; }
    std::int32_t ActivityCounter() const { return FActivityCounter; }
    std::int32_t PacketNum() const { return FPacketNum; }
    std::int32_t LastCmd() const { return FLastCmd; }

private:
    friend class TQoBolvaChannel;
    explicit TQoBolvaObject(TQoObject* AOwner);
    void ResetLink();  // offline, counter 0, no packet or command yet
    TQoBolvaChannel* Channel() const;
    double Average(double TQoBolvaPosition::*Coordinate) const;

    std::uint16_t FID = 0;
    std::u16string FDescription;
    std::int64_t FDeviceID = 0;
    std::int64_t FIntID = 0;
    std::array<TQoBolvaPosition, kHistoryDepth> FPosition{};
    std::int32_t FSpeed = 0;
    std::int32_t FDirection = 0;
    bool FConnected = false;
    bool FApproximation = false;
    std::uint8_t FApproximationLevel = 2;
    std::uint16_t FActivityTimeout = 4;
    std::int32_t FActivityCounter = 0;
    std::uint8_t FStatus = 1;
    std::int32_t FPacketNum = -1;
    std::int32_t FLastCmd = -1;
    // Its Zelk online report was due and a handler cut it short: its Zelk
    // offline report is not owed either.
    bool FZelkUnreported = false;
};

class TQoBolvaChannel : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoBolvaChannel";
    static constexpr std::uint8_t kModeText = 1;
    static constexpr std::uint8_t kModeBinary = 2;

    TQoBolvaChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t AMode, std::uint16_t APort,
                    const std::u16string& ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    // Closes the server without events, then frees the objects.
    ~TQoBolvaChannel() override;
    const char* ClassName() const override { return kClassName; }

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    void SaveChildItemsToStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    bool Active() const { return FLife.Active(); }
    // True listens (a port that cannot be had leaves the channel inactive);
    // false closes every connection and takes every connected object offline,
    // each with its reports. The rules of TRxLife hold: a switch-on inside a
    // switch-off's reports or during a removal does nothing, and a
    // switch-off nested in another's reports raises what is still owed
    // before it returns.
    void SetActive(bool Value);
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t Value);  // only while inactive
    // The port actually listened on (a Port of 0 takes a free one).
    std::uint16_t ListeningPort() const;
    std::uint8_t Mode() const { return FMode; }
    void SetMode(std::uint8_t Value) { FMode = Value; }
    std::uint8_t ID() const { return FID; }
    // Only while inactive, 1 to 16 and not the ID of another channel of the
    // controller (channel 17 would share channel 1's UIDs).
    void SetID(std::uint8_t Value);
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    std::uint16_t ObjectCount() const { return static_cast<std::uint16_t>(FItems.size()); }

    // Where the server listens (IPv4, host order; 0 every interface) and how
    // many connections it holds at most (0, the default: what the
    // descriptors allow less the host's reserve); both take effect at
    // activation and change only while inactive. Not streamed.
    std::uint32_t BindAddress() const { return FBindAddress; }
    void SetBindAddress(std::uint32_t Value);
    std::size_t MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(std::size_t Value);
    // The cap of the server now listening (0 while there is none).
    std::size_t ServerMaxConnections() const { return FServerSocket ? FServerMaxConnections : 0; }
    // A connection that has not bound to an object (by a position, "$" or
    // "(" message of a known tracker) this many ms after it was accepted is
    // closed; 0 never. Takes effect at activation, changes only while
    // inactive; not streamed.
    static constexpr unsigned kDefaultLoginTimeoutMs = 60000;
    unsigned LoginTimeoutMs() const { return FLoginTimeoutMs; }
    void SetLoginTimeoutMs(unsigned Value);

    // Drives the server: accepts, reads, parses and raises the events, waiting
    // at most timeoutMs for activity. Returns the notifications handled; 0
    // while inactive.
    int Pump(int timeoutMs);

    TQoBolvaObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoBolvaObject* GetObjectByID(std::uint16_t AID) const;
    bool IsObjectIDAlreadyExists(std::uint16_t AID) const { return GetObjectByID(AID) != nullptr; }
    TQoBolvaObject* GetObjectByDeviceID(std::int64_t ADeviceID) const;
    bool IsDeviceIDAlreadyExists(std::int64_t ADeviceID) const { return GetObjectByDeviceID(ADeviceID) != nullptr; }
    TQoBolvaObject* GetObjectByIntID(std::int64_t AIntID) const;
    bool IsIntIDAlreadyExists(std::int64_t AIntID) const { return GetObjectByIntID(AIntID) != nullptr; }

    // Null when the ID is in use; device IDs may repeat.
    TQoBolvaObject* AddObject(std::uint16_t AID, std::int64_t ADeviceID, const std::u16string& ADescription);
    void RemoveObject(TQoBolvaObject* AObject);
    void RemoveObjectByID(std::uint16_t AID);

    // The host's periodic activity tick.
    void UpdateObjectState();

    // Parses InputStr as text-mode data of a connection (mode 1 only), without
    // binding any connection.
    void TestDecodeString(TQoObject* Sender, std::string_view InputStr);

    // Event operations of the parsers; nothing for an unknown object or a
    // channel without an owner.
    void DoObjectConnected(std::uint16_t AID);
    void DoObjectDisconnected(std::uint16_t AID);
    void DoObjectResponseTimeout(std::uint16_t AID);
    void ProcessObjectMsg(std::uint16_t AID, const TQoBolvaEventMsg& Msg);
    void DoObjectStatus(std::uint16_t AID);

    // The server's notifications.
    void ServerSocketClientConnect(qor::platform::TcpReactor& Socket, const qor::platform::TcpConnectionInfo& Client);
    void ServerSocketClientDisconnect(qor::platform::TcpReactor& Socket,
                                      const qor::platform::TcpConnectionInfo& Client);
    void ServerSocketClientError(qor::platform::TcpReactor& Socket, const qor::platform::TcpConnectionInfo& Client,
                                 int& ErrorCode);
    void ServerSocketClientRead(qor::platform::TcpReactor& Socket, const qor::platform::TcpConnectionInfo& Client);

    // The open connections, accept order (for a host's view and the tests).
    std::vector<qor::platform::TcpConnectionInfo> Connections() const;
    // Whether the indexes and the bindings agree with a walk of the object
    // list and of the server's connections (a check for tests).
    bool LookupsAgree() const;

private:
    explicit TQoBolvaChannel(TQoObject* AOwner);
    friend class TQoBolvaController;
    // The channel's own code on the stack (a pump, a tick, an operation that
    // raises events): an object removed meanwhile is freed, and a channel
    // its controller removes meanwhile goes, when the last of it has
    // returned.
    class TBusy;
    struct TBolvaFix;
    static TBolvaFix TakeFix(TQoBolvaObject& Object, bool Unreported = false);
    int FBusy = 0;
    // Switched on or off, being removed, a switch-off raising its reports;
    // its session changes at every switch: what was begun in one ends there.
    TRxLife FLife;
    // Objects out of the list, kept until the channel's code has returned.
    std::vector<std::unique_ptr<TQoObject>> FRemoved;
    // Every connected object offline, each reported, from the last.
    void TakeAllOffline();
    struct TClient {
        TBolvaTextAssembler Text;
        TBolvaFrameAssembler Frames;
    };
    TQoBolvaController* Controller() const;
    void CreateServerSocket(std::size_t Cap, unsigned LoginTimeoutMs);
    // Applies one decoded message; Client 0: no connection to bind.
    void HandleMessage(TBolvaDecode Result, const TBolvaMessage& Msg, qor::platform::TcpConnectionId Client);
    void ApplyReport(std::uint16_t AID, const TBolvaReport& Report, bool TextReport);
    void DeliverCommand(std::uint16_t AID, std::int32_t Cmd, std::uint8_t Status);
    void CloseConnectionsOf(std::uint16_t AID);
    // The indexes: the whole list anew, or one object whose keys changed.
    friend class TQoBolvaObject;
    void Reindex();
    void Reindex(TQoBolvaObject& Object);
    // The bindings beside the server's Data slots.
    void Bind(qor::platform::TcpConnectionId Client, std::uint16_t AID);
    void ForgetClient(qor::platform::TcpConnectionId Client);
    void ForgetClients();

    std::unique_ptr<qor::platform::TcpReactor> FServerSocket;
    std::uint8_t FID = 0;
    std::uint8_t FMode = kModeText;
    std::u16string FDescription;
    std::uint16_t FPort = 0;
    std::uint32_t FBindAddress = 0;
    std::size_t FMaxConnections = 0;
    std::size_t FServerMaxConnections = 0;  // the cap the server was made with
    unsigned FLoginTimeoutMs = kDefaultLoginTimeoutMs;
    unsigned FServerLoginTimeoutMs = 0;  // the login time the server was made with
    int FPumpDepth = 0;
    std::map<qor::platform::TcpConnectionId, TClient> FClients;
    // Connections up to this number were open at the previous tick; a later
    // one is never closed for being unbound.
    qor::platform::TcpConnectionId FTickMark = 0;
    qor::platform::TcpConnectionId FLastClient = 0;
    TQoObjectIndex<std::uint16_t, TQoBolvaObject> FByID;
    TQoObjectIndex<std::int64_t, TQoBolvaObject> FByDeviceID;
    TQoObjectIndex<std::int64_t, TQoBolvaObject> FByIntID;
    // Open connections: the object each is bound to, each object's bound
    // ones and the unbound ones, in accept order.
    std::unordered_map<qor::platform::TcpConnectionId, std::uint16_t> FBindingOf;
    std::unordered_map<std::uint16_t, std::set<qor::platform::TcpConnectionId>> FBound;
    std::set<qor::platform::TcpConnectionId> FUnbound;
};
