#pragma once
// The Sedra tree under the controller: a channel (one COM port and modem)
// owns exactly one hub, the hub owns nodes, a node owns objects (runs of
// consecutive group addresses, eight loops to a group) and an object owns
// sub-objects (partitions mapped onto its loops).
//
// Locking: the receiver lock (Lock(), RxTreeLock(), which every channel of
// the threaded families shares) is taken by the host's tree edits,
// activation and deactivation, and by the communication thread while it
// applies one poll's records and raises their events. The thread gives up
// waiting for it once it is asked to stop, so a switch-off made by a holder
// of the lock can join the thread. Events are raised under it: a handler
// must not block on another thread that may want it. Packet exchanges and
// whole node commands take the line's own lock (after the receiver lock,
// never before it), and none of them waits under the receiver lock: a modem's
// round trip holds up no other channel of any controller. The item status the
// thread asks after answering a call takes the nodes' IDs and forms under the
// lock and makes the exchanges without it; the item status a poll's records
// ask lets go of the lock for the exchange (TRxEntry::Outside) and looks the
// tree up afresh afterwards; a node command of the host (or of a handler, on
// any thread) reads what it needs under the lock and makes its exchange
// without it, keeping the channel meanwhile (TSedraLineCall). Either keep
// ends when the exchange returns, before the lock is waited for again, so a
// controller's end made under the lock (which waits for it) never waits for
// a thread that waits for that lock; what a host's call reads afterwards is
// kept by its reference (TRxRef). Only a caller that holds the lock itself
// (a handler's or a lock-holding host's node command) makes the exchange
// under it: that wait is the caller's choice, and a switch-off waits for it
// like any holder's turn.
//
// The line answers to the communication thread. Its steps, its poll and the
// poll's records are the channel's own; from outside the line is reached
// only through the node commands, which go nowhere during the modem
// dialogue of a call and never outside the session they began in.
//
// Inside any handler, on the communication thread or on the host's own
// thread, the host may switch the channel off (or on again), remove the
// event's object or any other object, node or sub-object, remove the channel
// through the controller, change settings and make node commands. Nothing
// it removes is freed before the lock's outermost holder lets go; a channel
// removed from inside its own events is kept until its code has returned and
// its thread has ended (that end frees it). Every piece of work that raised the
// event asks afterwards whether it may go on (TSedraTurn): once a switch-off
// or removal made from a handler has returned, the channel raises nothing
// more than the offline reports the switch-off owes, the rest of the poll
// (or record) in hand is dropped, no object of a channel that is off is
// online, and its port is free. An object is reported offline once for each
// time it was reported online, report by report (its groups', its own link
// report, its Zelk report): the offline sequence clears its status before its
// first report, and leaves out the report whose connected one a handler cut
// short. The one thing a handler cannot do is switch the channel on
// again from its own communication thread or from inside the reports of its
// own switch-off; that does nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
class TSedraLineCall;
namespace sedra {
class TPollApplier;
}

// A node as a node command names it: its ID and whether it takes the long
// form. Taken under the receiver lock, used without it.
struct TSedraNodeAddress {
    std::uint8_t ID = 0;
    bool LongForm = false;
};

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
    friend class TQoSedraObject;
    explicit TQoSedraSubObject(TQoObject* AOwner) : TQoObject(AOwner) {}
    bool Live() const;
    // Out of its object's list: it belongs to nothing any more.
    void Detach() { FOwner = nullptr; }
    // Its removal has reported it offline: no other report names it again.
    bool FLeaving = false;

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
    // repeat rule measures on). Only the hub's polls write it.
    std::uint16_t PrevZelkMsgCode() const { return FPrevZelkMsgCode; }
    double PrevZelkMsgDate() const { return FPrevZelkMsgDate; }

    std::uint8_t SubObjectCount() const { return static_cast<std::uint8_t>(FItems.size()); }
    TQoSedraSubObject* GetSubObjectByIndex(std::uint8_t Index) const;
    TQoSedraSubObject* GetSubObjectByID(std::uint8_t AID) const;
    bool IsSubObjectIDAlreadyExists(std::uint8_t AID) const { return GetSubObjectByID(AID) != nullptr; }
    // The sub-objects as they are now: a walk that raises events goes over
    // this list and skips those a handler removed.
    std::vector<TQoSedraSubObject*> SubObjects() const;
    // Null also when a handler of its connection report removed it.
    TQoSedraSubObject* AddSubObject(std::uint8_t AID, const std::u16string& ADescription);
    // The sub-object leaves the list after its reports; it is freed once the
    // lock is let go by its outermost holder, also when the object (or its
    // node) was removed before. RemoveSubObject removes that very
    // sub-object; nothing when it was removed; a live one of another object
    // names its ID here.
    void RemoveSubObject(TQoSedraSubObject* SubObject);
    void RemoveSubObjectByID(std::uint8_t AID);

    TQoSedraNode* OwnerNode() const;
    TQoSedraChannel* OwnerChannel() const;
    TQoSedraController* Controller() const;

private:
    // The object's status, its repeat memory and its offline sequence are
    // the family's: the hub's polls, a removal, a switch-off and the loss of
    // the hub change them, under the receiver lock, so that each report
    // answers a change the hub made and every online report gets its
    // offline one.
    friend class TQoSedraChannel;
    friend class TQoSedraNode;
    friend class TQoSedraHub;
    friend class sedra::TPollApplier;
    friend class TRxTestAccess;
    TQoSedraObjectStatus& IntStatus() { return FIntObjectStatus; }
    // Remembers code as sent now.
    void NoteZelkMsg(std::uint16_t Code);
    // Whether code was sent fewer than 30 whole seconds ago.
    bool IsRepeat(std::uint16_t Code) const;
    // The offline sequence: the heard groups' disconnection, the status
    // cleared, the object's and (in ext mode) its sub-objects' disconnection.
    // What the reports name is taken and the status cleared before the first
    // of them, so the object is no longer connected for any handler and the
    // reports all go out whatever a handler removes or switches off.
    void GoOffline(TQoObject* Sender);
    // The removal of one of its sub-objects (null: nothing), under the lock.
    void TakeOut(TQoSedraSubObject* SubObject);
    // The offline sequence with its reports going to c (the controller the
    // channel had when a switch-off began).
    void GoOffline(TQoObject* Sender, TQoSedraController* c);
    // Out of its node's list: it belongs to nothing any more.
    void Detach() { FOwner = nullptr; }
    // Offline without reports, as a fresh link finds it: status cleared,
    // nothing owed.
    void ResetOffline();
    // Which of its connected reports went out for its present connection
    // (the object's link report, its Zelk report); the marks are cleared:
    // the caller raises the offline reports that answer them.
    struct TReported {
        bool Link = true;
        bool Zelk = true;
    };
    TReported TakeReported();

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
    // Its connection began but a handler cut it short (a removal, a
    // switch-off) before its link, or its Zelk, connected report was
    // reached: the matching offline report then answers nothing and is left
    // out (in ext mode the sub-objects' Zelk ones with the object's). The
    // groups' offline reports always answer their own connected reports.
    bool FLinkPending = false;
    bool FZelkPending = false;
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
    // Whether its node commands take the long form (by its type).
    bool LongForm() const { return FNodeType == kSedraLongFormNodeType; }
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
    // A connected object first goes through the offline sequence (sender the
    // node); then it leaves the list, and is freed once the receiver lock is
    // let go by its outermost holder, also when the node was removed before.
    // RemoveObject removes that very object; nothing when it was removed; a
    // live one of another node names its ID here.
    void RemoveObject(TQoSedraObject* AObject);
    void RemoveObjectByID(std::uint8_t AID);

    // Node commands (the channel must be active). Any thread: the node's ID
    // and form, its channel and the hub's state are read under the receiver
    // lock, the exchange made without it (under it when the caller holds it).
    // A caller that does not hold the lock calls through a TRxRef, which
    // keeps the node. A handler may remove the node or its channel, load the
    // controller or switch the channel off, before the call has the lock or
    // during its exchange: the call still returns and uses nothing removed.
    // It returns false (or 10) and sends nothing when the node had left its
    // controller's tree before the call had the lock, or the channel was off
    // by then; a switch-off during the exchange (a removal of the channel or
    // a load switches it off) cuts it short: false (or 10). A removal of the
    // node alone during the exchange changes nothing of it: the command has
    // gone to the hub, and the hub's answer is returned.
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
    friend class TQoSedraHub;
    friend class TQoSedraObject;
    explicit TQoSedraNode(TQoObject* AOwner) : TQoObject(AOwner) {}
    // Out of the hub's list: it belongs to nothing any more.
    void Detach() { FOwner = nullptr; }
    // The removal of one of its objects (null: nothing), under the lock.
    void TakeOut(TQoSedraObject* AObject);
    // One node command whose first parameter is High with the node's ID in
    // its low bits: Accepted in the node's form, Result in the long form
    // with the hub connected.
    bool Accepted(std::uint8_t Command, std::uint8_t High, std::uint8_t P2);
    std::uint8_t Result(std::uint8_t Command, std::uint8_t High, std::uint8_t P2);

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
    // Each connected object of the node first goes through the offline
    // sequence (sender the hub); then the node leaves the list, and is freed
    // once the receiver lock is let go by its outermost holder. RemoveNode
    // removes that very node; nothing when it was removed; a live one of
    // another hub names its ID here.
    void RemoveNode(TQoSedraNode* ANode);
    void RemoveNodeByID(std::uint8_t AID);

    // The hub's firmware version and date (the first of its month); a node
    // command, made as the nodes' are (through a TRxRef off the lock).
    bool GetFWVer(std::uint8_t& FWVer, double& FWDate);

    TQoSedraChannel* OwnerChannel() const;

private:
    friend class TQoSedraChannel;
    friend class TRxTestAccess;
    void SetConnected(bool Value) { FConnected = Value; }
    // The removal of one of its nodes (null: nothing), under the lock.
    void TakeOut(TQoSedraNode* ANode);

    explicit TQoSedraHub(TQoObject* AOwner) : TQoObject(AOwner) {}

    std::atomic<bool> FConnected{false};
    std::u16string FDescription;
};

// ---- communication thread --------------------------------------------------

// Answers calls and polls the hub while a call lasts. It is the sender of
// the hub's connection events and of the hub-lost sequence (a TQoObject
// owned by the channel, outside its child list); a switch-off raises its
// offline reports in the thread's name too.
//
// Only its channel makes, starts, stops and joins it: the thread is the
// line's one speaker. A host sees it only as the sender of those reports, a
// TQoObject; its thread side is a private base, so neither a cast nor a
// call reaches it from outside.
class TSedraCommThread : private TRxCommThread, public TQoObject {
public:
    ~TSedraCommThread() override;

private:
    friend class TQoSedraChannel;
    explicit TSedraCommThread(TQoSedraChannel* AOwnerChannel);
    void Loop() override;
    void Run();
    // Deactivation has begun or the thread is asked to stop.
    bool Stopping() const;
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

    bool Active() const { return FLife.Active(); }
    // On: opens the port (the line's session with a stop of its own) and
    // starts the communication thread; a channel without its hub stays
    // inactive. Off: looks at nothing before it holds the receiver lock,
    // and ends the session it then finds: gives that session's stop (every
    // wait of its thread, and of a node command on its line, ends at once),
    // then every connected object goes through the offline sequence and a
    // connected hub is lost (the thread's hub-lost reports, raised by the
    // caller), then the thread is joined and the port closed. It waits for
    // no line: only for the lock (a holder's turn) and for steps its stop
    // has cut short. Called from a handler on the
    // communication thread it only stops the thread, which ends once the
    // handler has returned; the port is closed all the same. Switching on
    // from the communication thread, or from a handler of the switch-off's
    // own reports, does nothing.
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
    // Null also once the channel was removed from it.
    TQoSedraController* Controller() const;

    // Settings: the pauses, and where the port comes from (a real port
    // unless a test gives another).
    TSedraPauses Pauses() const { return FLink.Pauses(); }
    void SetPauses(const TSedraPauses& Value) { FLink.SetPauses(Value); }
    void SetPortFactory(TQoSedraModemLink::TPortFactory Factory) { FLink.SetPortFactory(std::move(Factory)); }

    TRxLock& Lock() const { return FLink.Lock(); }
    std::uint8_t PackNum() const { return FLink.PackNum(); }
    std::uint8_t CmdNum() const { return FLink.CmdNum(); }

private:
    friend class TQoSedraController;
    friend class TSedraCommThread;
    friend class TRxChannelList<TQoSedraChannel>;
    friend class TSedraLineCall;
    friend class sedra::TPollApplier;
    friend class TSedraTurn;
    friend class TRxTestAccess;
    explicit TQoSedraChannel(TQoObject* AOwner);

    // Changes at every activation and deactivation: work that began in one
    // session does not go on in the next (TSedraTurn).
    std::uint32_t Session() const { return FLife.Session(); }
    // The communication thread (if any) has ended and no node command's
    // exchange runs on the line without the lock: nothing uses the channel
    // any more (the receiver lock counts these uses itself).
    bool CanGo() const { return !FComm.Running() && FLineCalls.load() == 0; }

    // Test seam (through TRxTestAccess): exchanges go to Seam instead of the
    // line, and the channel counts as active for node commands (no port, no
    // thread). Unset: the line.
    using TExchangeSeam = TQoSedraModemLink::TExchangeSeam;
    void SetExchangeSeam(TExchangeSeam Seam);

    // The line: the channel's own, used by its communication thread and,
    // for the host's node commands and the item status a poll's records
    // ask, through NodeCommand alone (which keeps to the session and the
    // modem dialogue). No host call reaches the others.
    bool WriteData(std::uint8_t& Count, const std::uint8_t* Buf, std::uint8_t BufSize);
    bool ReadData(std::uint8_t& Count, std::uint8_t* Buf, std::uint8_t BufSize);
    bool SendModemCommand(const std::string& Cmd);
    bool ReadModemReply(std::string& Reply);
    bool AnswerCall();
    // False at once, with nothing sent, during the modem dialogue of a call.
    bool DataExchange(std::uint8_t& Len, std::uint8_t* Buf, std::uint8_t BufSize);
    // One node command under the line's lock, only while the channel is
    // still in session InSession (asked under the line's lock, so a
    // switch-off and on meanwhile never lets the command reach the next
    // activation's line); false when it is not, when the channel is
    // inactive or the exchange failed. Reply gets the reply's data.
    bool NodeCommand(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm, TSedraBytes& Reply,
                     std::uint32_t InSession);
    // The item status of a node named by its ID and form, through
    // NodeCommand in InSession: it touches no node, so it runs without the
    // receiver lock while a handler may remove the node. True when the hub
    // accepted it.
    bool NodeItemStatus(std::uint8_t NodeID, bool LongForm, std::uint32_t InSession);
    // Under the receiver lock: the hub's nodes in list order (only those with
    // objects when WithObjects), as node commands name them.
    std::vector<TSedraNodeAddress> NodeAddresses(bool WithObjects) const;
    // Polls the hub and applies the records; false only when the exchange
    // failed.
    bool PollHub();
    // Applies one poll reply's data, as the communication thread applies
    // what its poll brings; the thread's own step (the tests reach it
    // through TRxTestAccess). A handler that switches the channel off or
    // removes it drops the rest; one that removes the record's object, node
    // or sub-object drops the rest of that record. The item status a record
    // asks goes to the line as a node command does: only in the session the
    // call began in, and never during the modem dialogue of a call (it fails
    // and sends nothing then). Made without the lock, the exchange runs with
    // it let go; made under it, under it.
    void ApplyPollReply(const std::uint8_t* Data, std::size_t Len);
    // PollHub, and then, with HeardBy (the thread), the hub heard in the
    // same turn of the lock as the records.
    bool Poll(TQoObject* HeardBy);
    void ApplyPoll(const std::uint8_t* Data, std::size_t Len, TQoObject* HeardBy);

    // The communication thread's steps. Each takes the lock as the thread
    // does (giving up at the thread's stop) and does nothing once
    // deactivation has begun.
    bool Pause(unsigned Ms) const { return FLink.Pause(Ms); }
    // Deactivation has begun: nothing more goes to the line.
    bool Stopping() const { return FLink.Stopping(); }
    // Hub not connected, every object's status cleared, without events.
    void ResetStatus();
    // The offline sequence of every connected object, then, when the hub is
    // connected, the hub disconnected and OnHubDisconnected.
    void HubLost(TQoObject* Sender);
    // OnHubConnected when the hub was not connected yet, under the lock the
    // caller holds.
    void HubHeardLocked(TQoObject* Sender);
    bool LinkUp() const;
    // The item status of Nodes in session InSession, asked while the
    // receiver lock that Entry holds is let go (under it when the caller
    // holds the lock beside Entry), the channel kept meanwhile. False when
    // the lock could not be had again (the communication thread's stop came
    // first): the work is dropped.
    bool NodeItemStatusOutside(TRxEntry& Entry, const std::vector<TSedraNodeAddress>& Nodes, std::uint32_t InSession);
    // Under the lock: the offline sequence of every connected object, in
    // tree order, as long as it is still the channel's when its turn comes
    // (a handler may edit the tree meanwhile); then the hub lost once.
    void TakeOffline(TQoObject* Sender);
    // Hub not connected, every object's status cleared, without events.
    void ClearStatus();
    TRxLife FLife;
    std::uint8_t FID = 0;
    std::u16string FDescription;
    std::uint8_t FPort = 0;
    TQoSedraModemLink FLink;  // the port, the lock, the packet and command numbers
    TRxCommThreadSlot FComm{&FLink.Lock(), this};
    // The thread FComm keeps (the sender of its reports); under the lock.
    TSedraCommThread* FCommThread = nullptr;
    // Exchanges on the line made without the receiver lock by others than
    // the communication thread (which is a use of the channel itself): each
    // is a use of the channel that the receiver lock counts, begun under the
    // lock before it is let go (LineCallBegun) and ended after the exchange
    // (LineCallEnded, called last: a removed channel may go then).
    std::atomic<unsigned> FLineCalls{0};
    void LineCallBegun();
    void LineCallEnded();
};

// One node command made from outside the communication thread's own steps
// (a call of the host, or of a handler, on any thread). Begin runs under the
// receiver lock: it takes the channel the command goes to (with what the
// command needs, read there too, and the channel's session) and keeps it,
// since a handler on another thread may remove the channel, or the host's
// thread destroy its controller, while the exchange runs. Make runs without
// the lock (under it when the caller holds it itself): the exchange, only
// while the channel is in the session of Begin, then the keep ends (without
// the lock: a controller's end waits for it while it may hold the lock), so
// a channel removed meanwhile and kept by nothing else goes then, on the
// caller's thread. A switch-off
// meanwhile cuts the exchange short: the line's stop ends its waits.
//
// Only the node and hub commands make one: they alone know which command
// a node or hub takes and when (the hub connected for those that change a
// node).
class TSedraLineCall {
public:
    ~TSedraLineCall() { End(); }
    TSedraLineCall(const TSedraLineCall&) = delete;
    TSedraLineCall& operator=(const TSedraLineCall&) = delete;

private:
    friend class TQoSedraNode;
    friend class TQoSedraHub;
    friend class TRxTestAccess;
    TSedraLineCall() = default;

    // Under the receiver lock. A null channel: the command goes nowhere.
    void Begin(TQoSedraChannel* Channel, std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm);
    // False when there was no channel or the exchange failed.
    bool Make(TSedraBytes& Reply);
    void End();

    TQoSedraChannel* FChannel = nullptr;
    std::uint32_t FSession = 0;
    std::uint8_t FCommand = 0;
    std::uint8_t FP1 = 0;
    std::uint8_t FP2 = 0;
    bool FLongForm = true;
};

// One piece of a channel's work that raises events (a poll's records, a
// setter's reports), taken under the receiver lock. A handler may switch
// the channel off (or on again), remove it, or remove nodes, objects and
// sub-objects; after each event the work asks whether it may go on:
// - On(): the channel is in the session the work began in (TRxLife) and
//   still its controller's, as TRxTurn asks of the other families' channels;
// - On(object): that too, and the object is still in the channel's tree;
// - Holds(...): only that the node, object or sub-object is still in the
//   channel's tree, for reports owed whatever happens to the channel.
// The node level is the Sedra tree's own.
class TSedraTurn {
public:
    explicit TSedraTurn(const TQoSedraChannel& Channel) : FChannel(Channel), FSession(Channel.Session()) {}
    bool On() const;
    bool On(const TQoSedraObject* Object) const { return On() && Holds(Object); }
    bool Holds(const TQoSedraNode* Node) const;
    bool Holds(const TQoSedraObject* Object) const;
    bool Holds(const TQoSedraObject* Object, const TQoSedraSubObject* Sub) const;
    // The session the work began in: what it sends to the line goes only
    // while the channel is still in it.
    std::uint32_t Session() const { return FSession; }

private:
    const TQoSedraChannel& FChannel;
    std::uint32_t FSession;
};
