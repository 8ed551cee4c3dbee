/*
 * Runs one tracker channel. A TCP reactor accepts trackers, and each connection's bytes are cut
 * into text or binary messages by a per-connection decoder; each message is matched to an object
 * of the channel by its DeviceID. Objects live in FItems and are indexed three ways (ID, DeviceID,
 * IntID); those lookups must be rekeyed whenever a key changes. A message binds its connection to
 * the object, brings the object online and turns its reports into position, status and command
 * events, both the family's own events and Zelk mobile-object events. A periodic UpdateObjectState
 * tick times out silent objects and closes their connections. Any handler may switch the channel
 * off or remove objects, so the code holds a TBusy mark, compares FLife.Session() after each
 * handler and looks objects up again by ID.
 */
#include "receivers/bolva/QoBolvaLink.h"

#include <algorithm>
#include <utility>

#include "platform/Clock.h"
#include "platform/Descriptors.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/ZelkCommon.h"
#include "receivers/bolva/QoBolvaManager.h"

using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

namespace {

// Zelk event code put in the mobile-object message that DoObjectResponseTimeout raises when an
// object's activity counter runs out.
constexpr std::uint16_t kZelkResponseTimeout = 253;

// Shifts the history of one coordinate and puts Value in front.
void Push(std::array<TQoBolvaPosition, TQoBolvaObject::kHistoryDepth>& history, double TQoBolvaPosition::*coordinate,
          double value) {
    // Walks from the back so no entry is overwritten before it is copied: with depth 3 and
    // latitudes [a, b, c], pushing v gives [v, a, b]; the other coordinate of each entry is left
    // where it was.
    for (std::size_t i = history.size() - 1; i > 0; --i) history[i].*coordinate = history[i - 1].*coordinate;
    history[0].*coordinate = value;
}

}  // namespace

// What an offline report carries of an object, kept for a report that
// outlives it; Unreported: its Zelk online report was cut short (the mark is
// taken off the object).
struct TQoBolvaChannel::TBolvaFix {
    // Taken by TakeFix before a handler runs, so the offline report can still be sent with these
    // values if the handler removes the object.
    std::uint32_t UID = 0;
    std::uint8_t Status = 1;
    double Latitude = 0.0, Longitude = 0.0;
    std::int32_t Speed = 0, Direction = 0;
    bool Unreported = false;
};

// Reads and clears the object's mark and ORs it into the flag passed in. A second call after a
// handler therefore keeps the first call's result: if the object was marked, TakeFix(*o) yields
// true and clears the mark, and the later TakeFix(*o, true) still yields true, so the Zelk offline
// report is skipped for an object whose Zelk online report never went out.
TQoBolvaChannel::TBolvaFix TQoBolvaChannel::TakeFix(TQoBolvaObject& Object, bool Unreported) {
    Unreported = std::exchange(Object.FZelkUnreported, false) || Unreported;
    return {Object.UID(),  Object.Status(),   Object.Latitude(), Object.Longitude(),
            Object.FSpeed, Object.FDirection, Unreported};
}

// Counts the channel's code currently on the stack; nested marks are allowed, and only the
// outermost one does the clean-up in the destructor.
class TQoBolvaChannel::TBusy {
public:
    explicit TBusy(TQoBolvaChannel& channel) : FChannel(channel) { ++FChannel.FBusy; }
    ~TBusy() {
        // The last of its code: the objects removed meanwhile are freed, a
        // channel removed meanwhile goes now, and nothing of it is touched
        // after.
        if (--FChannel.FBusy != 0) return;
        // FRemoved owns objects taken out of FItems while this code ran, so raw pointers held
        // further up the stack stayed valid until now.
        FChannel.FRemoved.clear();
        if (!FChannel.FLife.Removing()) return;
        if (auto* c = FChannel.Controller()) c->ReleaseChannel(FChannel);
    }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    TQoBolvaChannel& FChannel;
};

// ---- TQoBolvaObject ------------------------------------------------------------

TQoBolvaObject::TQoBolvaObject(TQoObject* AOwner, std::uint16_t AID, std::int64_t ADeviceID,
                               const std::u16string& ADescription)
    : TQoObject(AOwner), FID(AID), FDescription(ADescription), FDeviceID(ADeviceID) {}

// Used only for loading: the fields keep their defaults until LoadFromStream fills them.
TQoBolvaObject::TQoBolvaObject(TQoObject* AOwner) : TQoObject(AOwner) {}

std::unique_ptr<TQoObject> TQoBolvaObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoBolvaObject(AOwner));
}

// The fields are written in the exact order LoadFromStream reads them; runtime state such as
// FIntID, position history and status is not saved.
void TQoBolvaObject::SaveToStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU16(FID);
        Stream.WriteU64(static_cast<std::uint64_t>(FDeviceID));
        WriteRxText(Stream, FDescription);
        Stream.WriteU16(FActivityTimeout);
        WriteRxBool(Stream, FApproximation);
        Stream.WriteU8(FApproximationLevel);
    });
}

void TQoBolvaObject::LoadFromStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU16();
        // The u64 round trip restores a negative device ID unchanged.
        FDeviceID = static_cast<std::int64_t>(Stream.ReadU64());
        FDescription = ReadRxText(Stream);
        FActivityTimeout = ReadRxTimeout(Stream);
        FApproximation = ReadRxBool(Stream);
        FApproximationLevel = Stream.ReadU8();
    });
    // An object of the list that loads itself anew may change its keys.
    if (auto* channel = Channel()) channel->Reindex(*this);
}

// Null when the owner is not a Bolva channel, which includes an object detached by
// RemoveObjectByID.
TQoBolvaChannel* TQoBolvaObject::Channel() const { return dynamic_cast<TQoBolvaChannel*>(Owner()); }

void TQoBolvaObject::SetDeviceID(std::int64_t Value) {
    BolvaRefuseUnderReceiverLock();
    FDeviceID = Value;
    // Without the rekey, GetObjectByDeviceID would go on finding the object under its old ID, and
    // messages carrying the new ID would match nothing.
    if (auto* channel = Channel()) channel->Reindex(*this);
}

// Channel 3 and ID 0x0102 give top byte 0x60 | 2 = 0x62 and UID 0x62010200; an object without a
// channel has UID 0.
std::uint32_t TQoBolvaObject::UID() const {
    const auto* channel = dynamic_cast<const TQoBolvaChannel*>(Owner());
    return channel ? ZelkBolvaUID(channel->ID(), FID) : 0;
}

void TQoBolvaObject::SetActivityTimeout(std::uint16_t Value) {
    // A zero is ignored and the previous time-out stays.
    if (Value != 0) FActivityTimeout = Value;
}

void TQoBolvaObject::PushLatitude(double Value) {
    // A zero coordinate counts as no fix: it is never pushed, so the history keeps the last real
    // value.
    if (Value != 0.0) Push(FPosition, &TQoBolvaPosition::Latitude, Value);
}

void TQoBolvaObject::PushLongitude(double Value) {
    if (Value != 0.0) Push(FPosition, &TQoBolvaPosition::Longitude, Value);
}

// Returns the newest value unless approximation is on and the level is between 2 and
// kHistoryDepth. Otherwise it averages the first Level entries and skips zeros, which only
// unfilled history slots can hold: with level 3 and [50.2, 0, 50.0] it gives 50.1. If all of those
// entries are zero it returns 0.0.
double TQoBolvaObject::Average(double TQoBolvaPosition::*Coordinate) const {
    if (!FApproximation || FApproximationLevel < 2 || FApproximationLevel > kHistoryDepth)
        return FPosition[0].*Coordinate;
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < FApproximationLevel; ++i) {
        const double v = FPosition[i].*Coordinate;
        if (v != 0.0) {
            sum += v;
            ++count;
        }
    }
    return count ? sum / count : 0.0;
}

double TQoBolvaObject::Latitude() const { return Average(&TQoBolvaPosition::Latitude); }
double TQoBolvaObject::Longitude() const { return Average(&TQoBolvaPosition::Longitude); }

// Packet number and last command start at -1, so the first report or command that arrives is not
// taken as a repetition unless it also carries -1.
void TQoBolvaObject::ResetLink() {
    FConnected = false;
    FActivityCounter = 0;
    FPacketNum = -1;
    FLastCmd = -1;
}

// ---- TQoBolvaChannel -----------------------------------------------------------

TQoBolvaChannel::TQoBolvaChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t AMode, std::uint16_t APort,
                                 const std::u16string& ADescription)
    : TQoObject(AOwner), FID(AID), FMode(AMode), FDescription(ADescription), FPort(APort) {}

TQoBolvaChannel::TQoBolvaChannel(TQoObject* AOwner) : TQoObject(AOwner) {}

std::unique_ptr<TQoObject> TQoBolvaChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::unique_ptr<TQoObject>(new TQoBolvaChannel(AOwner));
}

// The lookups hold raw pointers into FItems, so they are emptied before the objects are freed.
TQoBolvaChannel::~TQoBolvaChannel() {
    // The reactor closes its connections without notifications.
    FServerSocket.reset();
    FByID.Clear();
    FByDeviceID.Clear();
    FByIntID.Clear();
    FItems.clear();
}

// The cap and login time are kept in FServerMaxConnections and FServerLoginTimeoutMs so SetActive
// can tell when it needs a new reactor. The callbacks capture this, which holds because the
// reactor is owned by the channel.
void TQoBolvaChannel::CreateServerSocket(std::size_t Cap, unsigned LoginTimeoutMs) {
    qor::platform::TcpReactorSettings settings;
    settings.MaxConnections = Cap;
    settings.LoginTimeoutMs = LoginTimeoutMs;
    settings.MaxQueuedBytes = 0;  // nothing is ever sent to a tracker
    FServerSocket = std::make_unique<TcpReactor>(settings);
    FServerMaxConnections = Cap;
    FServerLoginTimeoutMs = LoginTimeoutMs;
    FServerSocket->OnConnect = [this](TcpReactor& r, const TcpConnectionInfo& c) { ServerSocketClientConnect(r, c); };
    FServerSocket->OnDisconnect = [this](TcpReactor& r, const TcpConnectionInfo& c) {
        ServerSocketClientDisconnect(r, c);
    };
    FServerSocket->OnError = [this](TcpReactor& r, const TcpConnectionInfo& c, int& error) {
        ServerSocketClientError(r, c, error);
    };
    FServerSocket->OnRead = [this](TcpReactor& r, const TcpConnectionInfo& c) { ServerSocketClientRead(r, c); };
}

// Written in the order LoadFromStream reads: block, ID, description, mode, port.
void TQoBolvaChannel::SaveToStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU8(FMode);
        Stream.WriteU16(FPort);
    });
}

void TQoBolvaChannel::LoadFromStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    GuardLoad([&] {
        LoadChildItemsFromStream(Stream);
        // An ID the setter refuses loads as stored; activation refuses it
        // while an active sibling has the same UIDs (17 and 1).
        FID = ReadRxChannelID(Stream, *this);
        FDescription = ReadRxText(Stream);
        FMode = Stream.ReadU8();
        // SetPort only takes the value while the channel is inactive, so loading into an active
        // channel keeps the port it listens on.
        SetPort(Stream.ReadU16());
    });
}

void TQoBolvaChannel::LoadChildItemsFromStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    // The children of the block replace the old ones, so all three lookups are rebuilt from the
    // loaded list.
    LoadAndReindex([&] { ReadBlock(Stream); }, [&] { Reindex(); });
}

void TQoBolvaChannel::SaveChildItemsToStream(TQoStream& Stream) {
    BolvaRefuseUnderReceiverLock();
    TQoObject::SaveChildItemsToStream(Stream);
}

bool TQoBolvaChannel::CanHoldChild(const TQoObject& Child) const {
    // The static_casts to TQoBolvaObject on FItems in this file rely on this check.
    return dynamic_cast<const TQoBolvaObject*>(&Child) != nullptr;
}

TQoBolvaController* TQoBolvaChannel::Controller() const { return dynamic_cast<TQoBolvaController*>(Owner()); }

void TQoBolvaChannel::SetPort(std::uint16_t Value) {
    // This setter and the ones below are ignored while the channel is active; the new value takes
    // effect at the next activation.
    if (!Active()) FPort = Value;
}

// 0 while inactive; otherwise whatever port the reactor reports.
std::uint16_t TQoBolvaChannel::ListeningPort() const { return Active() ? FServerSocket->LocalPort() : 0; }

std::vector<TcpConnectionInfo> TQoBolvaChannel::Connections() const {
    return FServerSocket ? FServerSocket->Connections() : std::vector<TcpConnectionInfo>{};
}

void TQoBolvaChannel::SetID(std::uint8_t Value) {
    // A refused value is dropped without notice; this happens when the channel is active, the ID
    // is unchanged, the ID is not a valid channel ID, or a sibling already has it.
    if (Active() || Value == FID || !IsRxChannelID(Value) || RxSiblingHasID(*this, Value)) return;
    FID = Value;
}

void TQoBolvaChannel::SetBindAddress(std::uint32_t Value) {
    if (!Active()) FBindAddress = Value;
}

void TQoBolvaChannel::SetMaxConnections(std::size_t Value) {
    if (!Active()) FMaxConnections = Value;
}

void TQoBolvaChannel::SetLoginTimeoutMs(unsigned Value) {
    if (!Active()) FLoginTimeoutMs = Value;
}

void TQoBolvaChannel::SetActive(bool Value) {
    BolvaRefuseUnderReceiverLock();
    if (Value) {
        if (Active() || !FLife.MaySwitchOn()) return;
        RxCheckUIDsFree(*this);
        // Every object starts the new session offline, with fresh counters.
        for (auto& item : FItems) static_cast<TQoBolvaObject&>(*item).ResetLink();
        // The descriptors are raised to the hard limit first, so the cap
        // they allow is the system's, not the soft default.
        qor::platform::RaiseDescriptorLimit();
        const std::size_t cap = FMaxConnections != 0 ? FMaxConnections : qor::platform::DefaultConnectionCap();
        // The server comes with the first activation; the cap and the login
        // time are its own settings, so new ones take a new server (never
        // from inside the old one's pump).
        const bool changed = FServerMaxConnections != cap || FServerLoginTimeoutMs != FLoginTimeoutMs;
        // The reactor is created on the first activation. On a later one it is replaced only when
        // the cap or login time changed and no Pump of the old reactor is on the stack; otherwise
        // the old reactor is reused with its old settings.
        if (!FServerSocket || (changed && FPumpDepth == 0)) CreateServerSocket(cap, FLoginTimeoutMs);
        FClients.clear();
        ForgetClients();
        // Connection IDs up to FTickMark count as old to CloseConnectionsOf, so it starts at the
        // last ID seen.
        FTickMark = FLastClient;
        // If Listen fails, FLife is not switched on and the channel stays inactive.
        if (FServerSocket->Listen(FPort, FBindAddress)) FLife.SwitchedOn();
        return;
    }
    // Off from here on: the work in hand (a read, a tick) stops after the
    // event that called this. Nested in a switch-off's reports, this call
    // raises what is still owed before it returns.
    // (The switch-off ends before the busy mark: the last of the channel's
    // code may free a channel removed meanwhile.)
    TBusy busy(*this);
    const TRxLife::TSwitchOff off(FLife);
    // TSwitchOff decides whether this call has anything to do; only the first of nested
    // switch-offs shuts the server and drops the bindings.
    if (!off) return;
    if (off.First()) {
        FServerSocket->Shutdown();
        FClients.clear();
        ForgetClients();
    }
    // Every switch-off, nested ones included, finishes the offline reports still owed.
    TakeAllOffline();
}

void TQoBolvaChannel::TakeAllOffline() {
    // A handler may remove objects, add them, or bring them online through
    // TestDecodeString: nothing is held across it but a place in the list,
    // and passes follow until one finds nothing connected.
    for (bool any = true; any;) {
        any = false;
        for (std::size_t i = FItems.size(); i-- > 0;) {
            // A handler may shrink the list: with 5 items, if the report for index 4 removes two
            // objects, index 3 is now past the end and is skipped.
            if (i >= FItems.size()) continue;
            auto& object = static_cast<TQoBolvaObject&>(*FItems[i]);
            if (!object.FConnected) continue;
            any = true;
            object.FConnected = false;
            DoObjectDisconnected(object.FID);
        }
    }
}

int TQoBolvaChannel::Pump(int timeoutMs) {
    BolvaRefuseUnderReceiverLock();
    if (!Active()) return 0;
    TBusy busy(*this);
    // FPumpDepth tells SetActive that this reactor's Pump is on the stack, so it must not be
    // replaced.
    ++FPumpDepth;
    const int n = FServerSocket->Pump(timeoutMs);
    --FPumpDepth;
    return n;
}

TQoBolvaObject* TQoBolvaChannel::GetObjectByIndex(std::uint16_t Index) const {
    return Index < FItems.size() ? static_cast<TQoBolvaObject*>(FItems[Index].get()) : nullptr;
}

// Each lookup returns the earliest object in FItems order that has the key, so a duplicate
// DeviceID or IntID resolves to the object added first.
TQoBolvaObject* TQoBolvaChannel::GetObjectByID(std::uint16_t AID) const { return FByID.First(AID); }

TQoBolvaObject* TQoBolvaChannel::GetObjectByDeviceID(std::int64_t ADeviceID) const {
    return FByDeviceID.First(ADeviceID);
}

TQoBolvaObject* TQoBolvaChannel::GetObjectByIntID(std::int64_t AIntID) const { return FByIntID.First(AIntID); }

TQoBolvaObject* TQoBolvaChannel::AddObject(std::uint16_t AID, std::int64_t ADeviceID,
                                           const std::u16string& ADescription) {
    BolvaRefuseUnderReceiverLock();
    // A taken ID yields null and adds nothing.
    if (IsObjectIDAlreadyExists(AID)) return nullptr;
    FItems.push_back(std::make_unique<TQoBolvaObject>(this, AID, ADeviceID, ADescription));
    auto* o = static_cast<TQoBolvaObject*>(FItems.back().get());
    FByID.Append(o, o->FID);
    FByDeviceID.Append(o, o->FDeviceID);
    FByIntID.Append(o, o->FIntID);
    return o;
}

// Full rebuild in list order; it is needed after the children are replaced in bulk.
void TQoBolvaChannel::Reindex() {
    FByID.Clear();
    FByDeviceID.Clear();
    FByIntID.Clear();
    for (const auto& item : FItems) {
        auto* o = static_cast<TQoBolvaObject*>(item.get());
        FByID.Append(o, o->FID);
        FByDeviceID.Append(o, o->FDeviceID);
        FByIntID.Append(o, o->FIntID);
    }
}

void TQoBolvaChannel::Reindex(TQoBolvaObject& Object) {
    // Moves one object under its current keys; it is used after a load or a key setter changes
    // them.
    FByID.Rekey(&Object, Object.FID);
    FByDeviceID.Rekey(&Object, Object.FDeviceID);
    FByIntID.Rekey(&Object, Object.FIntID);
}

// A consistency check. Each lookup must hold every item once and return, for each key, the same
// object as a linear search would. Each open connection must be booked exactly once: unbound when
// its reactor Data is 0, otherwise under that object ID in both FBindingOf and FBound.
bool TQoBolvaChannel::LookupsAgree() const {
    if (FByID.Count() != FItems.size() || FByDeviceID.Count() != FItems.size() || FByIntID.Count() != FItems.size())
        return false;
    auto first = [&](auto key) {
        for (const auto& item : FItems)
            if (key(static_cast<const TQoBolvaObject&>(*item))) return static_cast<TQoBolvaObject*>(item.get());
        return static_cast<TQoBolvaObject*>(nullptr);
    };
    for (const auto& item : FItems) {
        const auto& o = static_cast<const TQoBolvaObject&>(*item);
        if (FByID.First(o.FID) != first([&](const TQoBolvaObject& x) { return x.FID == o.FID; })) return false;
        if (FByDeviceID.First(o.FDeviceID) !=
            first([&](const TQoBolvaObject& x) { return x.FDeviceID == o.FDeviceID; }))
            return false;
        if (FByIntID.First(o.FIntID) != first([&](const TQoBolvaObject& x) { return x.FIntID == o.FIntID; }))
            return false;
    }
    // The bindings hold exactly the open connections, each under its Data.
    const auto open = Connections();
    if (open.size() != FBindingOf.size() + FUnbound.size()) return false;
    for (const auto& c : open) {
        const auto was = FBindingOf.find(c.Id);
        if (c.Data == 0 ? (was != FBindingOf.end() || FUnbound.count(c.Id) == 0)
                        : (was == FBindingOf.end() || was->second != c.Data))
            return false;
        if (c.Data != 0) {
            const auto b = FBound.find(static_cast<std::uint16_t>(c.Data));
            if (b == FBound.end() || b->second.count(c.Id) == 0) return false;
        }
    }
    return true;
}

void TQoBolvaChannel::RemoveObject(TQoBolvaObject* AObject) {
    BolvaRefuseUnderReceiverLock();
    if (!AObject) return;
    TBusy busy(*this);
    const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == AObject; });
    // Only an object that is in this channel's list is removed; the work is done by ID.
    if (it != FItems.end()) RemoveObjectByID(AObject->ID());
}

void TQoBolvaChannel::RemoveObjectByID(std::uint16_t AID) {
    BolvaRefuseUnderReceiverLock();
    TBusy busy(*this);
    auto* object = GetObjectByID(AID);
    if (!object) return;
    // A connected object gets its offline reports before it leaves the lookups, so handlers can
    // still find it by ID.
    if (object->FConnected) {
        object->FConnected = false;
        DoObjectDisconnected(AID);
    }
    // A handler may have removed it meanwhile.
    const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == object; });
    if (it == FItems.end()) return;
    FByID.Erase(object);
    FByDeviceID.Erase(object);
    FByIntID.Erase(object);
    // Code up the stack may still ask whose it is: it belongs to nothing now
    // and goes once that code has returned.
    object->FOwner = nullptr;
    // FRemoved keeps the object alive until the outermost TBusy ends.
    FRemoved.push_back(std::move(*it));
    FItems.erase(it);
    // Its trackers' connections stay open, bound to nothing: a later message
    // binds them anew, else the tick's unbound rule closes them.
    if (const auto b = FBound.find(AID); Active() && b != FBound.end()) {
        const std::vector<TcpConnectionId> bound(b->second.begin(), b->second.end());
        // The IDs are copied first because Bind edits FBound[AID] while the loop runs.
        for (const TcpConnectionId c : bound) Bind(c, 0);
    }
}

// ---- activity --------------------------------------------------------------------

void TQoBolvaChannel::UpdateObjectState() {
    BolvaRefuseUnderReceiverLock();
    if (!Active()) return;
    TBusy busy(*this);
    // A handler that switches the channel off (or on anew) ends the tick.
    const std::uint32_t session = FLife.Session();
    // Taken at the start of the tick, so connections that arrive while handlers run count as new
    // at the next tick.
    const auto mark = FLastClient;
    for (std::size_t i = FItems.size(); i-- > 0;) {
        if (FLife.Session() != session) return;
        if (i >= FItems.size()) continue;
        auto& object = static_cast<TQoBolvaObject&>(*FItems[i]);
        if (!object.FConnected || object.FActivityTimeout == TQoBolvaObject::kNeverTimeout) continue;
        // Any handled message sets the counter back to 0. With a time-out of 3, ticks 1 to 3 count
        // up to 3 and pass; tick 4 reaches 4 and times the object out.
        if (++object.FActivityCounter <= object.FActivityTimeout) continue;
        const std::uint16_t id = object.FID;
        object.ResetLink();
        DoObjectResponseTimeout(id);
        if (FLife.Session() != session) return;
        // Done only after the handler, and only while the session holds, so a handler that
        // switched the channel off is not followed by closes on the shut server.
        CloseConnectionsOf(id);
    }
    // The mark moves only when the tick runs to its end.
    FTickMark = mark;
}

void TQoBolvaChannel::CloseConnectionsOf(std::uint16_t AID) {
    if (!Active()) return;
    // Its own connections, and the unbound ones that were open at the
    // previous tick already (a tracker that has just connected keeps its
    // chance), from the last to the first.
    std::vector<TcpConnectionId> close;
    // ID 0 also means unbound, so an object with ID 0 owns no bound connections.
    if (const auto b = FBound.find(AID); AID != 0 && b != FBound.end())
        close.assign(b->second.begin(), b->second.end());
    // FUnbound is ordered: with unbound {4, 7, 9} and mark 7, connections 4 and 7 are closed and 9
    // is kept.
    close.insert(close.end(), FUnbound.begin(), FUnbound.upper_bound(FTickMark));
    std::sort(close.rbegin(), close.rend());
    for (TcpConnectionId id : close) {
        // Data is cleared and the bookkeeping dropped before Close, so nothing the reactor reports
        // about the closed connection still finds it bound.
        if (FBindingOf.count(id) != 0) FServerSocket->SetData(id, 0);
        ForgetClient(id);
        FServerSocket->Close(id);
    }
}

void TQoBolvaChannel::Bind(TcpConnectionId Client, std::uint16_t AID) {
    // A connection the reactor no longer knows is not booked at all.
    if (!FServerSocket->SetData(Client, AID)) return;
    const auto was = FBindingOf.find(Client);
    if (was != FBindingOf.end() && was->second == AID) return;
    // The connection is taken out of its old place first, so it is never booked twice.
    ForgetClient(Client);
    if (AID == 0) {
        FUnbound.insert(Client);
    } else {
        FBindingOf.emplace(Client, AID);
        FBound[AID].insert(Client);
    }
}

void TQoBolvaChannel::ForgetClient(TcpConnectionId Client) {
    FUnbound.erase(Client);
    const auto was = FBindingOf.find(Client);
    if (was == FBindingOf.end()) return;
    if (const auto b = FBound.find(was->second); b != FBound.end()) {
        b->second.erase(Client);
        // Empty sets are erased, so FBound holds only objects that still have connections.
        if (b->second.empty()) FBound.erase(b);
    }
    FBindingOf.erase(was);
}

void TQoBolvaChannel::ForgetClients() {
    FBindingOf.clear();
    FBound.clear();
    FUnbound.clear();
}

// ---- events ----------------------------------------------------------------------

void TQoBolvaChannel::DoObjectConnected(std::uint16_t AID) {
    BolvaRefuseUnderReceiverLock();
    auto* c = Controller();
    auto* o = GetObjectByID(AID);
    if (!c || !o) return;
    TBusy busy(*this);
    const std::uint32_t session = FLife.Session();
    // The marker is set only when a Zelk connected handler exists. If the family handler switches
    // the channel off before the Zelk online report goes out, the marker stays set and the offline
    // path skips the matching Zelk offline report.
    o->FStatus = 2;
    const auto deviceID = o->FDeviceID;
    o->FZelkUnreported = static_cast<bool>(c->OnZelkMobileObjectConnected());
    if (auto f = c->OnObjectConnected()) f(this, FID, AID, deviceID);
    // Not after a handler switched the channel off (its offline report is out).
    if (FLife.Session() != session) return;
    // The object is looked up again because the handler may have removed it.
    if (auto f = c->OnZelkMobileObjectConnected(); f && (o = GetObjectByID(AID))) {
        o->FZelkUnreported = false;
        f(this, o->UID(), o->Status(), o->Latitude(), o->Longitude(), o->FSpeed, o->FDirection);
    }
}

void TQoBolvaChannel::DoObjectDisconnected(std::uint16_t AID) {
    BolvaRefuseUnderReceiverLock();
    auto* c = Controller();
    auto* o = GetObjectByID(AID);
    if (!c || !o) return;
    TBusy busy(*this);
    // Status is set to 1 before TakeFix, so the report carries it.
    o->FStatus = 1;
    const auto deviceID = o->FDeviceID;
    // The pair is its offline report: a handler that removes the object
    // meanwhile does not cut it short (its last position goes with it).
    const TBolvaFix last = TakeFix(*o);
    if (auto f = c->OnObjectDisconnected()) f(this, FID, AID, deviceID);
    // If the handler removed the object, the fix taken before the handler is reported instead.
    const TBolvaFix now = (o = GetObjectByID(AID)) != nullptr ? TakeFix(*o, last.Unreported) : last;
    if (auto f = c->OnZelkMobileObjectDisconnected(); f && !now.Unreported)
        f(this, now.UID, now.Latitude, now.Longitude, now.Speed, now.Direction);
}

void TQoBolvaChannel::DoObjectResponseTimeout(std::uint16_t AID) {
    BolvaRefuseUnderReceiverLock();
    auto* c = Controller();
    auto* o = GetObjectByID(AID);
    if (!c || !o) return;
    TBusy busy(*this);
    o->FStatus = 1;
    const auto deviceID = o->FDeviceID;
    // The pair is its offline report, as above.
    const TBolvaFix last = TakeFix(*o);
    if (auto f = c->OnObjectResponseTimeout()) f(this, FID, AID, deviceID);
    const TBolvaFix now = (o = GetObjectByID(AID)) != nullptr ? TakeFix(*o, last.Unreported) : last;
    if (auto f = c->OnZelkMobileObjectMsg(); f && !now.Unreported) {
        // Only UID, time and code are filled in; Rank and the arguments keep their default zeros.
        TZelkEventExtMsg msg;
        msg.UID = now.UID;
        msg.DT = qor::platform::Now();
        msg.Code = kZelkResponseTimeout;
        f(this, msg.UID, msg, now.Status, now.Latitude, now.Longitude, now.Speed, now.Direction);
    }
}

void TQoBolvaChannel::ProcessObjectMsg(std::uint16_t AID, const TQoBolvaEventMsg& Msg) {
    BolvaRefuseUnderReceiverLock();
    auto* c = Controller();
    auto* o = GetObjectByID(AID);
    if (!c || !o) return;
    TBusy busy(*this);
    const std::uint32_t session = FLife.Session();
    // The family handler gets the averaged position, as the Zelk report below does.
    if (auto f = c->OnObjectMsg()) f(this, FID, AID, o->FDeviceID, o->Latitude(), o->Longitude(), Msg);
    if (FLife.Session() != session) return;
    if (auto f = c->OnZelkMobileObjectMsg(); f && (o = GetObjectByID(AID))) {
        TZelkEventExtMsg msg;
        msg.UID = o->UID();
        msg.DT = Msg.DT;
        // The family's command code is mapped to a Zelk code by BolvaZelkCode before the Zelk
        // report.
        msg.Code = BolvaZelkCode(Msg.Code);
        f(this, msg.UID, msg, o->FStatus, o->Latitude(), o->Longitude(), o->FSpeed, o->FDirection);
    }
}

void TQoBolvaChannel::DoObjectStatus(std::uint16_t AID) {
    BolvaRefuseUnderReceiverLock();
    auto* c = Controller();
    auto* o = GetObjectByID(AID);
    if (!c || !o) return;
    TBusy busy(*this);
    if (auto f = c->OnZelkMobileObjectStatus())
        f(this, o->UID(), o->Status(), o->Latitude(), o->Longitude(), o->FSpeed, o->FDirection);
}

// ---- the server's notifications ------------------------------------------------

void TQoBolvaChannel::ServerSocketClientConnect(TcpReactor& Socket, const TcpConnectionInfo& Client) {
    BolvaRefuseUnderReceiverLock();
    // A notification from a reactor other than the current one (an old reactor after a
    // replacement) only has its Data cleared; no booking is made for it.
    if (&Socket == FServerSocket.get()) Bind(Client.Id, 0);
    else Socket.SetData(Client.Id, 0);
    // Creates the connection's decoder state, which keeps partial input between reads.
    FClients[Client.Id];
    // Tracks the highest connection ID seen; SetActive and the tick use it as the old/new
    // boundary.
    FLastClient = std::max(FLastClient, Client.Id);
}

void TQoBolvaChannel::ServerSocketClientDisconnect(TcpReactor& Socket, const TcpConnectionInfo& Client) {
    BolvaRefuseUnderReceiverLock();
    // The object stays online until its time-out.
    if (Client.Data != 0) Socket.SetData(Client.Id, 0);
    // Only the connection's bookkeeping goes; its object stays online, and its activity counter
    // keeps counting toward the time-out.
    FClients.erase(Client.Id);
    if (&Socket == FServerSocket.get()) ForgetClient(Client.Id);
}

void TQoBolvaChannel::ServerSocketClientError(TcpReactor& Socket, const TcpConnectionInfo& Client, int& ErrorCode) {
    BolvaRefuseUnderReceiverLock();
    // Only a bound connection is closed here; an unbound one stays open and is left to
    // CloseConnectionsOf.
    if (Client.Data != 0) {
        Socket.SetData(Client.Id, 0);
        Socket.Close(Client.Id);
        if (&Socket == FServerSocket.get()) ForgetClient(Client.Id);
    }
    ErrorCode = 0;
}

void TQoBolvaChannel::ServerSocketClientRead(TcpReactor& Socket, const TcpConnectionInfo& Client) {
    BolvaRefuseUnderReceiverLock();
    if (Socket.PendingBytes(Client.Id) == 0) return;
    // Channels in any other mode drain nothing, so their bytes stay pending in the reactor.
    if (FMode != kModeText && FMode != kModeBinary) return;  // not read in another mode
    TBusy busy(*this);
    std::vector<std::uint8_t> bytes;
    Socket.Receive(Client.Id, bytes);
    auto& client = FClients[Client.Id];
    // A handler that switches the channel off (or removes it) drops the rest.
    const std::uint32_t session = FLife.Session();
    TBolvaMessage msg;
    if (FMode == kModeText) {
        // The decoder returns only complete messages; a message cut across reads is finished on a
        // later read.
        for (const auto& text : client.Text.Feed(bytes.data(), bytes.size())) {
            if (FLife.Session() != session) return;
            HandleMessage(DecodeBolvaText(text, msg), msg, Client.Id);
        }
    } else {
        for (const auto& frame : client.Frames.Feed(bytes.data(), bytes.size())) {
            if (FLife.Session() != session) return;
            HandleMessage(DecodeBolvaFrame(frame.data(), frame.size(), msg), msg, Client.Id);
        }
    }
}

void TQoBolvaChannel::TestDecodeString(TQoObject*, std::string_view InputStr) {
    BolvaRefuseUnderReceiverLock();
    if (FMode != kModeText || InputStr.empty()) return;
    TBusy busy(*this);
    const std::uint32_t session = FLife.Session();
    TBolvaMessage msg;
    for (const auto& text : SplitBolvaText(InputStr)) {
        if (FLife.Session() != session) return;
        // Client 0 counts as open in HandleMessage, so test input can bring an object online but
        // never binds a connection.
        HandleMessage(DecodeBolvaText(text, msg), msg, 0);
    }
}

// ---- applying a message ----------------------------------------------------------

void TQoBolvaChannel::HandleMessage(TBolvaDecode Result, const TBolvaMessage& Msg, TcpConnectionId Client) {
    // BadBody still applies the reports but skips the kind-specific step at the end.
    if (Result != TBolvaDecode::Ok && Result != TBolvaDecode::BadBody) return;
    // Every step after a handler only while no handler has switched the
    // channel off (or removed it), and with the objects looked up again.
    const std::uint32_t session = FLife.Session();
    const auto open = [&] {
        TcpConnectionInfo info;
        return Client == 0 || (FServerSocket && FServerSocket->Connection(Client, info));
    };
    // A connection closed while its message waited (a handler's tick or
    // removal closed it): reported only while its object is online.
    if (!open()) {
        const auto* o = GetObjectByDeviceID(Msg.DeviceID);
        if (!o || !o->FConnected) return;
    }
    if (auto* c = Controller()) {
        if (auto f = c->OnRawMsg()) f(this, FID, Msg.DeviceID, Msg.Raw);
    }
    if (FLife.Session() != session) return;
    auto* object = GetObjectByDeviceID(Msg.DeviceID);
    if (!object) return;
    const std::uint16_t id = object->FID;
    // Only an open connection binds, and brings its object online.
    const bool binds = open();
    // Only messages that say they bind move a connection; others leave its binding as it is.
    if (binds && Client != 0 && Msg.BindsConnection()) Bind(Client, id);
    if (!object->FConnected) {
        // An offline object comes online only through an open connection.
        if (!binds) return;
        object->FConnected = true;
        DoObjectConnected(id);
    }
    const auto online = [&] {
        return FLife.Session() == session && (object = GetObjectByID(id)) != nullptr && object->FConnected;
    };
    if (!online()) return;
    // Every accepted message restarts the time-out count.
    object->FActivityCounter = 0;

    for (const auto& report : Msg.Reports) {
        if (!online()) return;
        // Every kind other than Binary is treated as a text report, which gets packet-number and
        // command checks.
        ApplyReport(id, report, Msg.Kind != TBolvaMsgKind::Binary);
    }
    if (Result != TBolvaDecode::Ok || !online()) return;
    switch (Msg.Kind) {
        case TBolvaMsgKind::IntID:
            object->FIntID = Msg.IntID;
            FByIntID.Rekey(object, object->FIntID);
            break;
        case TBolvaMsgKind::OtherObject: {
            // Names another object, which is not brought online by it.
            auto* other = GetObjectByIntID(Msg.IntID);
            // The named object must already be online; the message sets its command and status but
            // does not bring it online.
            if (other && other->FConnected) DeliverCommand(other->FID, Msg.Cmd, Msg.Status);
            break;
        }
        case TBolvaMsgKind::Paren:
            if (Msg.Cmd >= 0) DeliverCommand(id, Msg.Cmd, Msg.Status);
            break;
        default: break;
    }
}

void TQoBolvaChannel::DeliverCommand(std::uint16_t AID, std::int32_t Cmd, std::uint8_t Status) {
    auto* o = GetObjectByID(AID);
    // A repeated command is dropped, so the same command arriving on every report raises one
    // message.
    if (!o || o->FLastCmd == Cmd) return;
    o->FLastCmd = Cmd;
    o->FStatus = Status;
    TQoBolvaEventMsg msg;
    msg.DT = qor::platform::Now();
    msg.Code = Cmd;
    ProcessObjectMsg(AID, msg);
}

void TQoBolvaChannel::ApplyReport(std::uint16_t AID, const TBolvaReport& Report, bool TextReport) {
    auto* o = GetObjectByID(AID);
    if (!o) return;
    if (TextReport) {
        // A text report with the packet number just seen is a repetition and changes nothing.
        if (Report.PacketNum == o->FPacketNum) return;  // a repetition
        o->FPacketNum = Report.PacketNum;
    }
    auto update = [&] {
        o->FStatus = Report.Status;
        o->PushLatitude(Report.Latitude);
        o->PushLongitude(Report.Longitude);
        o->FSpeed = Report.Speed;
        o->FDirection = Report.Direction;
    };
    // A new command updates the fix and raises the command message; no separate status event goes
    // out for this report.
    if (TextReport && Report.Cmd != o->FLastCmd) {
        o->FLastCmd = Report.Cmd;
        update();
        TQoBolvaEventMsg msg;
        msg.DT = qor::platform::Now();
        msg.Code = Report.Cmd;
        ProcessObjectMsg(AID, msg);
        return;
    }
    // A zero coordinate never counts as a move: a report with latitude 0 and the stored longitude
    // 30.5 is not moved.
    const bool moved = (Report.Latitude != 0.0 && Report.Latitude != o->FPosition[0].Latitude) ||
                       (Report.Longitude != 0.0 && Report.Longitude != o->FPosition[0].Longitude);
    // A status event goes out only if status, position, speed or direction actually changed.
    if (Report.Status != o->FStatus || moved || Report.Speed != o->FSpeed || Report.Direction != o->FDirection) {
        update();
        DoObjectStatus(AID);
    }
}
