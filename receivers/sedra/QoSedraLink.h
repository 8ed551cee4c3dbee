#pragma once
// The Sedra tree under the controller: a channel (one COM port and modem)
// owns exactly one hub, the hub owns nodes, a node owns objects (runs of
// consecutive group addresses, eight loops to a group) and an object owns
// sub-objects (partitions mapped onto its loops).
//
// Locking: the channel's one recursive lock (Lock()) is taken by packet
// exchanges, whole node commands, the host's tree edits and the
// communication thread while it applies one poll's records and raises their
// events. It is never held across a pause, the wait for the modem's answer
// or a join. Events are raised under it: a handler must not block on another
// thread that wants the same channel.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/QoObject.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/ZelkCommon.h"
#include "receivers/sedra/QoSedraModem.h"
#include "receivers/sedra/QoSedraRecords.h"

class TQoSedraController;
class TQoSedraChannel;
class TQoSedraHub;
class TQoSedraNode;
class TQoSedraObject;
class TQoSedraSubObject;
struct TSedraRecord;
class TRxTestAccess;
namespace sedra {
class TPollApplier;
}

// ---- sub-object ------------------------------------------------------------

class TQoSedraSubObject : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSedraSubObject";
    const char* ClassName() const override { return kClassName; }

    TQoSedraSubObject(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    std::uint8_t ID() const { return FID; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    const TQoObjectLoopMask& LoopMask() const { return FLoopMask; }
    void SetLoopMask(const TQoObjectLoopMask& Value) { FLoopMask = Value; }

    TQoSedraObject* OwnerObject() const;
    // 0 unless the owners up to the channel exist.
    std::uint32_t UID() const;
    // All answer as disconnected while the object is missing, not connected
    // or not in ext mode.
    bool IsOnGuard() const;
    std::uint8_t Status() const;
    TZelkStatusExt ZelkStatusExt() const;

private:
    explicit TQoSedraSubObject(TQoObject* AOwner) : TQoObject(AOwner) {}
    bool Live() const;

    std::uint8_t FID = 0;
    std::u16string FDescription;
    TQoObjectLoopMask FLoopMask{};
};

// ---- object ----------------------------------------------------------------

class TQoSedraObject : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSedraObject";
    const char* ClassName() const override { return kClassName; }

    TQoSedraObject(TQoObject* AOwner, std::uint8_t AStartAddress, std::uint8_t AGroupNum, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    std::uint8_t ID() const { return FID; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    std::uint8_t StartAddress() const { return FStartAddress; }
    std::uint8_t GroupNum() const { return FGroupNum; }
    // Whether the object's range holds the group address.
    bool HoldsGroup(std::uint8_t AGroupID) const;

    bool ExtMode() const { return FIsExtMode; }
    void SetExtMode(bool Value);
    bool RedirectSubObjectAlarms() const { return FIsRedirectSubObjectAlarms; }
    void SetRedirectSubObjectAlarms(bool Value);
    bool HubMode() const { return FHubMode; }
    void SetHubMode(bool Value) { FHubMode = Value; }

    std::uint32_t UID() const;
    bool Connected() const;
    bool IsOnGuard() const;
    std::uint8_t Status() const;
    TZelkStatusExt ZelkStatusExt() const;

    // The state the hub polls fill (read by the getters); not streamed.
    // Only the family writes it.
    const TQoSedraObjectStatus& IntObjectStatus() const { return FIntObjectStatus; }
    // The repeat memory: the last Zelk code sent for the object and when
    // (FPrevZelkMsgDate the date, FPrevZelkMsgTicks the monotonic clock the
    // repeat rule measures on).
    std::uint16_t PrevZelkMsgCode() const { return FPrevZelkMsgCode; }
    double PrevZelkMsgDate() const { return FPrevZelkMsgDate; }
    // Remembers code as sent now.
    void NoteZelkMsg(std::uint16_t Code);
    // Whether code was sent fewer than 30 whole seconds ago.
    bool IsRepeat(std::uint16_t Code) const;

    std::uint8_t SubObjectCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoSedraSubObject* GetSubObjectByIndex(std::uint8_t Index) const;
    TQoSedraSubObject* GetSubObjectByID(std::uint8_t AID) const;
    bool IsSubObjectIDAlreadyExists(std::uint8_t AID) const { return GetSubObjectByID(AID) != nullptr; }
    TQoSedraSubObject* AddSubObject(std::uint8_t AID, const std::u16string& ADescription);
    void RemoveSubObject(TQoSedraSubObject* SubObject);
    void RemoveSubObjectByID(std::uint8_t AID);

    TQoSedraNode* OwnerNode() const;
    TQoSedraChannel* OwnerChannel() const;
    TQoSedraController* Controller() const;

    // The offline sequence: the heard groups' disconnection, the status
    // cleared, the object's and (in ext mode) its sub-objects' disconnection.
    void GoOffline(TQoObject* Sender);

private:
    friend class TQoSedraChannel;
    friend class sedra::TPollApplier;
    friend class TRxTestAccess;
    TQoSedraObjectStatus& IntStatus() { return FIntObjectStatus; }

    explicit TQoSedraObject(TQoObject* AOwner);
    // Bit (ID - 1) of every sub-object that shares a loop with mask.
    TQoObjectLoopMask SubObjectZones(const TQoObjectLoopMask& mask) const;

    std::uint8_t FID = 0;
    std::u16string FDescription;
    std::uint8_t FStartAddress = 0;
    std::uint8_t FGroupNum = 0;
    std::uint16_t FPrevZelkMsgCode = 0;
    double FPrevZelkMsgDate = 0.0;
    std::int64_t FPrevZelkMsgTicks = 0;
    TQoSedraObjectStatus FIntObjectStatus{};
    bool FIsExtMode = false;
    bool FIsRedirectSubObjectAlarms = false;
    bool FHubMode = false;
};

// ---- node ------------------------------------------------------------------

class TQoSedraNode : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSedraNode";
    const char* ClassName() const override { return kClassName; }

    TQoSedraNode(TQoObject* AOwner, std::uint8_t AID, std::uint8_t ANodeType, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    std::uint8_t ID() const { return FID; }
    std::uint8_t NodeType() const { return FNodeType; }
    // The property's write (SetNodeType is the node command of that name).
    void StoreNodeType(std::uint8_t Value) { FNodeType = Value; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }

    std::uint8_t ObjectCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoSedraObject* GetObjectByIndex(std::uint8_t Index) const;
    TQoSedraObject* GetObjectByID(std::uint8_t AID) const;
    bool IsObjectIDAlreadyExists(std::uint8_t AID) const { return GetObjectByID(AID) != nullptr; }
    TQoSedraObject* GetObjectByGroupID(std::uint8_t AGroupID) const;
    bool IsGroupIDAlreadyUsed(std::uint8_t AGroupID) const { return GetObjectByGroupID(AGroupID) != nullptr; }
    // Null when the range shares an address with another object's, holds
    // more than eight groups or runs past address 255.
    TQoSedraObject* AddObject(std::uint8_t AStartAddress, std::uint8_t AGroupNum, const std::u16string& ADescription);
    void RemoveObject(TQoSedraObject* AObject);
    void RemoveObjectByID(std::uint8_t AID);

    // Node commands (the channel must be active).
    bool CheckNode();
    bool GetNodeItemStatus();
    // These also need the hub connected; 10 when not sent or not answered.
    std::uint8_t ClearNodeObjects();
    std::uint8_t SetNodeType(std::uint8_t Value);
    std::uint8_t AddNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub);
    std::uint8_t RemoveNodeObject(std::uint8_t ObjID, std::uint8_t ObjType, bool UseObjHub);

    TQoSedraHub* OwnerHub() const;
    TQoSedraChannel* OwnerChannel() const;

private:
    explicit TQoSedraNode(TQoObject* AOwner) : TQoObject(AOwner) {}
    bool Accepted(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm);
    std::uint8_t Result(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2);

    std::uint8_t FID = 0;
    std::uint8_t FNodeType = 0;
    std::u16string FDescription;
};

// ---- hub -------------------------------------------------------------------

class TQoSedraHub : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSedraHub";
    const char* ClassName() const override { return kClassName; }

    TQoSedraHub(TQoObject* AOwner, std::u16string ADescription);
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    // A call is up and the hub answers polls (the channel's thread keeps it).
    bool Connected() const { return FConnected.load(); }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }

    std::uint8_t NodeCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoSedraNode* GetNodeByIndex(std::uint8_t Index) const;
    TQoSedraNode* GetNodeByID(std::uint8_t AID) const;
    bool IsNodeIDAlreadyExists(std::uint8_t AID) const { return GetNodeByID(AID) != nullptr; }
    TQoSedraNode* AddNode(std::uint8_t AID, std::uint8_t ANodeType, const std::u16string& ADescription);
    void RemoveNode(TQoSedraNode* ANode);
    void RemoveNodeByID(std::uint8_t AID);

    // The hub's firmware version and date (the first of its month).
    bool GetFWVer(std::uint8_t& FWVer, double& FWDate);

    TQoSedraChannel* OwnerChannel() const;

private:
    friend class TQoSedraChannel;
    friend class TRxTestAccess;
    void SetConnected(bool Value) { FConnected = Value; }

    explicit TQoSedraHub(TQoObject* AOwner) : TQoObject(AOwner) {}

    std::atomic<bool> FConnected{false};
    std::u16string FDescription;
};

// ---- communication thread --------------------------------------------------

// Answers calls and polls the hub while a call lasts. It is the sender of
// the hub's connection events and of the hub-lost sequence (a TQoObject
// owned by the channel, outside its child list).
class TSedraCommThread : public TRxCommThread, public TQoObject {
public:
    explicit TSedraCommThread(TQoSedraChannel* AOwnerChannel);
    ~TSedraCommThread() override;

protected:
    void Loop() override;

private:
    void Run();
    TQoSedraChannel* FChannel;
};

// ---- channel ---------------------------------------------------------------

class TQoSedraChannel : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSedraChannel";
    const char* ClassName() const override { return kClassName; }

    TQoSedraChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription);
    // Deactivates (stop, join) before the lock and the children go.
    ~TQoSedraChannel() override;
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    // One hub, and only while there is none.
    bool CanHoldChild(const TQoObject& Child) const override;

    bool Active() const { return FActive.load(); }
    // Opens the port and starts the communication thread; a channel without
    // its hub stays inactive. Off: stops and joins the thread, closes the port.
    void SetActive(bool Value);
    std::uint8_t ID() const { return FID; }
    // Taken only while inactive, within 1..16, not a sibling's ID.
    void SetID(std::uint8_t Value);
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    std::uint8_t Port() const { return FPort; }
    // Taken only while inactive.
    void SetPort(std::uint8_t Value);
    TQoSedraHub* Hub() const;
    TQoSedraController* Controller() const;

    // Settings: the pauses, and where the port comes from (a real port
    // unless a test gives another).
    TSedraPauses Pauses() const { return FLink.Pauses(); }
    void SetPauses(const TSedraPauses& Value) { FLink.SetPauses(Value); }
    void SetPortFactory(TQoSedraModemLink::TPortFactory Factory) { FLink.SetPortFactory(std::move(Factory)); }

    std::recursive_mutex& Lock() { return FLink.Lock(); }
    std::uint8_t PackNum() const { return FLink.PackNum(); }
    std::uint8_t CmdNum() const { return FLink.CmdNum(); }

    // The line (used by the communication thread and the node commands).
    bool WriteData(std::uint8_t& Count, const std::uint8_t* Buf, std::uint8_t BufSize);
    bool ReadData(std::uint8_t& Count, std::uint8_t* Buf, std::uint8_t BufSize);
    bool SendModemCommand(const std::string& Cmd);
    bool ReadModemReply(std::string& Reply);
    bool AnswerCall();
    bool DataExchange(std::uint8_t& Len, std::uint8_t* Buf, std::uint8_t BufSize);
    // One node command under the lock; false when the channel is inactive or
    // the exchange failed. Reply gets the reply's data.
    bool NodeCommand(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm, TSedraBytes& Reply);
    // Polls the hub and applies the records; false only when the exchange failed.
    bool PollHub();
    // Applies one poll reply's data (what PollHub does after its exchange).
    void ApplyPollReply(const std::uint8_t* Data, std::size_t Len);

    // Test seam: exchanges go to Seam instead of the line, and the channel
    // counts as active for node commands (no port, no thread). Unset: the line.
    using TExchangeSeam = std::function<bool(std::uint8_t& Len, std::uint8_t* Buf, std::uint8_t BufSize)>;
    void SetExchangeSeam(TExchangeSeam Seam);

    // The communication thread's steps.
    bool Pause(unsigned Ms) const { return FLink.Pause(Ms); }
    // Deactivation has begun: nothing more goes to the line.
    bool Stopping() const { return FLink.Stopping(); }
    // Hub not connected, every object's status cleared, without events.
    void ResetStatus();
    // When the hub is connected: the offline sequence of every connected
    // object, then the hub disconnected and OnHubDisconnected.
    void HubLost(TQoObject* Sender);
    // OnHubConnected when the hub was not connected yet.
    void HubHeard(TQoObject* Sender);

private:
    explicit TQoSedraChannel(TQoObject* AOwner);
    bool LinkUp() const;

    std::atomic<bool> FActive{false};
    std::uint8_t FID = 0;
    std::u16string FDescription;
    std::uint8_t FPort = 0;
    TQoSedraModemLink FLink;  // the port, the lock, the packet and command numbers
    TRxCommThreadSlot FComm;
    TExchangeSeam FExchangeSeam;
};

// The channel of any object of the tree (null when the chain is broken).
TQoSedraChannel* SedraChannelOf(const TQoObject* Item);
