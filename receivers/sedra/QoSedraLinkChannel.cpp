// The Sedra channel: activation and the switch-off, the line's steps, the
// hub's state and the communication thread that answers calls and polls.
#include <algorithm>

#include "platform/Clock.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/sedra/QoSedraLink.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/sedra/QoSedraReport.h"

// ---- channel ---------------------------------------------------------------

TQoSedraChannel::TQoSedraChannel(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoSedraChannel::TQoSedraChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(std::move(ADescription)), FPort(APort) {
    FItems.push_back(std::make_unique<TQoSedraHub>(this, u""));
}

TQoSedraChannel::~TQoSedraChannel() {
    // A channel that leaves its controller is off already: only one freed
    // while on (outside any controller) is switched off here.
    if (Active()) SetActive(false);
    // A thread stopped from itself is joined here (a channel removed from
    // its own events is freed only once that thread has ended).
    FComm.Stop();
    FItems.clear();
}

std::unique_ptr<TQoObject> TQoSedraChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoSedraChannel(AOwner));
}

bool TQoSedraChannel::CanHoldChild(const TQoObject& Child) const {
    return FItems.empty() && dynamic_cast<const TQoSedraHub*>(&Child) != nullptr;
}

void TQoSedraChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FPort = Stream.ReadU8();
        // An ID the setter refuses loads as stored: activation refuses the
        // channel only while a sibling with the same UIDs is active.
    });
}

void TQoSedraChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU8(FPort);
    });
}

TQoSedraHub* TQoSedraChannel::Hub() const {
    return FItems.empty() ? nullptr : static_cast<TQoSedraHub*>(FItems[0].get());
}

TQoSedraController* TQoSedraChannel::Controller() const { return dynamic_cast<TQoSedraController*>(FOwner); }

void TQoSedraChannel::SetID(std::uint8_t Value) {
    std::lock_guard guard(Lock());
    if (Active() || !IsRxChannelID(Value) || RxSiblingHasID(*this, Value)) return;
    FID = Value;
}

void TQoSedraChannel::SetPort(std::uint8_t Value) {
    // Under the lock, as a switch-on reads it.
    std::lock_guard guard(Lock());
    if (!Active()) FPort = Value;
}

void TQoSedraChannel::SetActive(bool Value) {
    if (Value) {
        std::lock_guard guard(Lock());
        // Not while it is removed, nor from the reports of its own switch-off
        // (their sender is the thread that is about to go).
        if (Active() || !FLife.MaySwitchOn() || !Hub()) return;
        RxCheckUIDsFree(*this);
        // A thread that deactivated its own channel is joined first; from
        // that very thread the channel cannot open again.
        if (!FComm.Stop()) return;
        FCommThread = nullptr;
        FLink.Close();
        if (!FLink.Open(FPort)) return;
        FLife.SwitchedOn();
        auto* started = new TSedraCommThread(this);
        if (!FComm.Start(std::unique_ptr<TRxCommThread>(static_cast<TRxCommThread*>(started)))) {
            FLife.SwitchOnFailed();
            FLink.Close();
            return;
        }
        FCommThread = started;
        return;
    }
    // Nothing is looked at before the lock is held: until then a holder may
    // switch the channel on, or off and on, and this call ends the session
    // it finds.
    std::lock_guard guard(Lock());
    // Off from here on: the work in hand (a poll, a setter's reports) stops
    // after the event that called this. Nested in a switch-off's reports,
    // this call raises what is still owed before it returns.
    const TRxLife::TSwitchOff off(FLife);
    if (!off) return;
    // The stop of the session this call ends, first: from here on no step of
    // its thread reaches the modem and each of its waits (a node command's
    // on its line too) ends at once, so the join below waits for no line.
    if (off.First()) FLink.BeginStop();
    // The hub-lost reports the thread owes, raised here in its name: the
    // thread may not get the lock again (the caller may hold it while it
    // joins), and no object of a channel that is off is online.
    try {
        TakeOffline(FCommThread != nullptr ? static_cast<TQoObject*>(FCommThread) : this);
    } catch (...) {
        // A handler that throws costs only the rest of the reports: the
        // channel still goes off, nothing of it stays online and its port is
        // freed.
        ClearStatus();
    }
    if (!off.First()) return;
    // Joined even by a holder of the lock (a handler on another thread): the
    // thread's wait for the lock ends at its stop. From a handler on the
    // thread itself only the stop: the thread ends when the handler returns
    // and is joined at the next activation or when the channel goes. The
    // port is free either way: the thread, once stopped, never uses it again.
    if (FComm.Stop()) FCommThread = nullptr;
    FLink.Close();
}

void TQoSedraChannel::SetExchangeSeam(TExchangeSeam Seam) { FLink.SetExchangeSeam(std::move(Seam)); }

bool TQoSedraChannel::LinkUp() const { return Active() || FLink.HasExchangeSeam(); }

bool TQoSedraChannel::WriteData(std::uint8_t& Count, const std::uint8_t* Buf, std::uint8_t BufSize) {
    return FLink.WriteData(Count, Buf, BufSize);
}

bool TQoSedraChannel::ReadData(std::uint8_t& Count, std::uint8_t* Buf, std::uint8_t BufSize) {
    return FLink.ReadData(Count, Buf, BufSize);
}

bool TQoSedraChannel::SendModemCommand(const std::string& Cmd) { return FLink.SendModemCommand(Cmd); }
bool TQoSedraChannel::ReadModemReply(std::string& Reply) { return FLink.ReadModemReply(Reply); }
bool TQoSedraChannel::AnswerCall() { return Active() && FLink.AnswerCall(); }

bool TQoSedraChannel::DataExchange(std::uint8_t& Len, std::uint8_t* Buf, std::uint8_t BufSize) {
    if (!LinkUp()) return false;
    return FLink.DataExchange(Len, Buf, BufSize);
}

bool TQoSedraChannel::NodeCommand(std::uint8_t Command, std::uint8_t P1, std::uint8_t P2, bool LongForm,
                                  TSedraBytes& Reply, std::uint32_t InSession) {
    Reply.clear();
    if (!LinkUp()) return false;
    return FLink.NodeCommand(Command, P1, P2, LongForm, Reply, [&] { return Session() == InSession; });
}

bool TQoSedraChannel::NodeItemStatus(std::uint8_t NodeID, bool LongForm, std::uint32_t InSession) {
    TSedraBytes reply;
    return NodeCommand(kSedraCmdGetItemStatus, NodeID, 0, LongForm, reply, InSession) &&
           IsSedraCommandAccepted(reply.data(), reply.size(), kSedraCmdGetItemStatus);
}

std::vector<TSedraNodeAddress> TQoSedraChannel::NodeAddresses(bool WithObjects) const {
    std::vector<TSedraNodeAddress> nodes;
    const TQoSedraHub* hub = Hub();
    if (!hub) return nodes;
    for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
        const TQoSedraNode* node = hub->GetNodeByIndex(n);
        if (!WithObjects || node->ObjectCount() > 0) nodes.push_back({node->ID(), node->LongForm()});
    }
    return nodes;
}

bool TQoSedraChannel::NodeItemStatusOutside(TRxEntry& Entry, const std::vector<TSedraNodeAddress>& Nodes,
                                            std::uint32_t InSession) {
    // A use of the channel while the lock is let go, ended with the
    // exchanges, before the lock is waited for again: a controller's end
    // made under the lock waits for that use, never for this thread's wait
    // for the lock. What the caller reads afterwards is kept by its own
    // thread (the communication thread) or reference (a host's).
    return Entry.Outside(this, [&] {
        FLineCalls.fetch_add(1);
        struct TCounted {
            std::atomic<unsigned>& Calls;
            ~TCounted() { Calls.fetch_sub(1); }
        } counted{FLineCalls};
        for (const TSedraNodeAddress& node : Nodes) NodeItemStatus(node.ID, node.LongForm, InSession);
    });
}

void TQoSedraChannel::LineCallBegun() {
    FLineCalls.fetch_add(1);
    Lock().BeginUse(this);
}

void TQoSedraChannel::LineCallEnded() {
    FLineCalls.fetch_sub(1);
    // Nothing of the caller looks at this channel from here on: removed
    // meanwhile and used by nothing else, it goes now (on the communication
    // thread its thread still counts, and it goes once that has ended).
    Lock().EndUse(this);
}

void TQoSedraChannel::ResetStatus() {
    const TRxEntry entry(Lock());
    if (!entry || Stopping()) return;
    ClearStatus();
}

void TQoSedraChannel::ClearStatus() {
    TQoSedraHub* hub = Hub();
    if (!hub) return;
    hub->SetConnected(false);
    for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
        TQoSedraNode* node = hub->GetNodeByIndex(n);
        for (std::uint8_t o = 0; o < node->ObjectCount(); ++o) node->GetObjectByIndex(o)->ResetOffline();
    }
}

void TQoSedraChannel::HubHeardLocked(TQoObject* Sender) {
    // Once deactivation has begun the hub is not heard any more, even though
    // the poll before was good.
    if (Stopping()) return;
    TQoSedraHub* hub = Hub();
    if (!hub || hub->Connected()) return;
    hub->SetConnected(true);
    TQoSedraController* c = Controller();
    if (c && c->OnHubConnected) c->OnHubConnected(Sender, FID);
}

void TQoSedraChannel::HubLost(TQoObject* Sender) {
    const TRxEntry entry(Lock());
    // A stopped thread leaves the reports to the switch-off that stopped it.
    if (!entry || Stopping()) return;
    TakeOffline(Sender);
}

void TQoSedraChannel::TakeOffline(TQoObject* Sender) {
    TQoSedraHub* hub = Hub();
    if (!hub) return;
    // Only objects the channel still holds, whether it is on or not. A
    // handler may edit the tree, or switch the channel off (whose own pass
    // takes the rest offline): every pass takes the objects connected at its
    // start, and the offline sequence leaves each one disconnected.
    // The reports go where they went when this began, even when a handler
    // removes the channel meanwhile.
    TQoSedraController* c = Controller();
    const TSedraTurn turn(*this);
    for (;;) {
        std::vector<TQoSedraObject*> connected;
        for (std::uint8_t n = 0; n < hub->NodeCount(); ++n) {
            const TQoSedraNode* node = hub->GetNodeByIndex(n);
            for (std::uint8_t o = 0; o < node->ObjectCount(); ++o)
                if (TQoSedraObject* object = node->GetObjectByIndex(o); object->Connected())
                    connected.push_back(object);
        }
        if (connected.empty()) break;
        for (TQoSedraObject* object : connected)
            if (turn.Holds(object) && object->Connected()) object->GoOffline(Sender, c);
    }
    // Lost once: a handler's switch-off may have reported it already.
    if (!hub->Connected()) return;
    hub->SetConnected(false);
    if (c && c->OnHubDisconnected) c->OnHubDisconnected(Sender, FID);
}

// ---- communication thread --------------------------------------------------

TSedraCommThread::TSedraCommThread(TQoSedraChannel* AOwnerChannel)
    : TQoObject(AOwnerChannel), FChannel(AOwnerChannel) {}

TSedraCommThread::~TSedraCommThread() {
    Terminate();
    WaitFor();
}

bool TSedraCommThread::Stopping() const { return Terminated() || FChannel->Stopping(); }

void TSedraCommThread::Loop() {
    try {
        Run();
    } catch (...) {
        // An escaping error ends the thread like a stop.
    }
    // A thread that ends on its own loses the hub; a stopped one leaves that
    // to the switch-off that stopped it.
    try {
        FChannel->HubLost(this);
    } catch (...) {}
}

void TSedraCommThread::Run() {
    FChannel->ResetStatus();
    // The line's stop is the one stop: deactivation signals it before it asks
    // the thread to end, and every step below checks it.
    while (!Stopping()) {
        if (!FChannel->AnswerCall()) {
            if (!FChannel->Pause(FChannel->Pauses().AnswerMs)) break;
            continue;
        }
        // The item status of every node with objects, before the first poll.
        // The nodes' IDs and forms are taken under the lock; the exchanges,
        // a pause and a reply each, are made without it (a handler may remove
        // a node meanwhile: it is still asked, as it was named).
        std::vector<TSedraNodeAddress> nodes;
        std::uint32_t session = 0;
        {
            const TRxEntry entry(FChannel->Lock());
            if (!entry) break;
            nodes = FChannel->NodeAddresses(true);
            session = FChannel->Session();
        }
        for (const TSedraNodeAddress& node : nodes) {
            if (Stopping()) break;
            FChannel->NodeItemStatus(node.ID, node.LongForm, session);
        }
        int failures = 0;
        while (!Stopping() && failures <= kSedraMaxPollFailures) {
            // A good poll's records and the hub heard take one turn of the lock.
            if (FChannel->Poll(this)) {
                failures = 0;
            } else {
                ++failures;
            }
            if (failures <= kSedraMaxPollFailures) {
                if (!FChannel->Pause(FChannel->Pauses().PollMs)) break;
            } else {
                FChannel->HubLost(this);
            }
        }
    }
}
