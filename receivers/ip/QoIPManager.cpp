// The IP controller: the TCP server, binding connections to objects, the
// request exchange, the object list and the events.
#include "receivers/ip/QoIPManager.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/Descriptors.h"

#include "receivers/ip/QoIPEventRules.h"
#include "receivers/ip/QoIPUse.h"

using qor::platform::TcpConnectionId;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

std::recursive_mutex& TreeLockOf(const TQoObject* object) {
    for (const TQoObject* o = object; o != nullptr; o = o->Owner())
        if (auto* c = dynamic_cast<const TQoIPController*>(o)) return c->TreeLock();
    static std::recursive_mutex loose;
    return loose;
}

namespace {

// The settings with the server's cap in place: the one given, or what the
// descriptors allow (the limit is raised first).
TQoIPSettings WithServerLimits(TQoIPSettings settings) {
    settings.Server.MaxConnections = settings.MaxConnections != 0 ? settings.MaxConnections
                                                                  : qor::platform::DefaultConnectionCap();
    // One login time, whichever name it was set under.
    constexpr unsigned kDefaultLogin = TQoIPSettings{}.LoginTimeoutMs;
    if (settings.LoginTimeoutMs == kDefaultLogin) settings.LoginTimeoutMs = settings.Server.LoginTimeoutMs;
    settings.Server.LoginTimeoutMs = settings.LoginTimeoutMs;
    return settings;
}

// The information read this thread runs, if any: its requests go to the
// connection it serves and stop when that connection is no longer wanted.
struct TIPInfoRead {
    const TQoIPBasicObject* Object = nullptr;
    TcpConnectionId Connection = 0;
};
thread_local const TIPInfoRead* tInfoRead = nullptr;

class TIPInfoReadScope {
public:
    TIPInfoReadScope(const TQoIPBasicObject& object, TcpConnectionId connection) : FRead{&object, connection} {
        tInfoRead = &FRead;
    }
    ~TIPInfoReadScope() { tInfoRead = nullptr; }
    TIPInfoReadScope(const TIPInfoReadScope&) = delete;
    TIPInfoReadScope& operator=(const TIPInfoReadScope&) = delete;

private:
    TIPInfoRead FRead;
};

const TIPInfoRead* InfoReadOf(const TQoIPBasicObject& object) {
    return tInfoRead != nullptr && tInfoRead->Object == &object ? tInfoRead : nullptr;
}

}  // namespace

// ---- life ------------------------------------------------------------------

TQoIPController::TQoIPController(TQoObject* AOwner, TQoIPSettings ASettings)
    : TQoObject(AOwner),
      FSettings(WithServerLimits(ASettings)),
      FServerSocket(FSettings.Server),
      FPumpThread(std::this_thread::get_id()),
      FInfoReaders(FSettings.InfoReadWorkers) {
    FServerSocket.OnConnect = [this](TcpReactor&, const TcpConnectionInfo& c) { ServerSocketClientConnect(c); };
    FServerSocket.OnDisconnect = [this](TcpReactor&, const TcpConnectionInfo& c) { ServerSocketClientDisconnect(c); };
    FServerSocket.OnRead = [this](TcpReactor&, const TcpConnectionInfo& c) { ServerSocketClientRead(c); };
    FServerSocket.OnError = [this](TcpReactor&, const TcpConnectionInfo& c, int& e) { ServerSocketClientError(c, e); };
}

TQoIPController::~TQoIPController() {
    // Every wait ends now; the reads not started are dropped and the running
    // ones joined before anything goes.
    FLife.BeginRemoval();
    FIncomingMsgList.Wake();
    FInfoReaders.Stop();
    FServerSocket.OnConnect = nullptr;
    FServerSocket.OnDisconnect = nullptr;
    FServerSocket.OnRead = nullptr;
    FServerSocket.OnError = nullptr;
}

bool TQoIPController::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoIPObject*>(&Child) != nullptr || dynamic_cast<const TQoIPHub*>(&Child) != nullptr;
}

int TQoIPController::Pump(int timeoutMs) {
    IPRefuseUnderReceiverLock();
    FPumpThread = std::this_thread::get_id();
    int raised = FServerSocket.Pump(timeoutMs);
    if (raised >= 0) raised += RaiseInfoReports();
    Reap();
    return raised;
}

bool TQoIPController::PumpNested(int ms) {
    ++FPumpDepth;
    const int raised = FServerSocket.Pump(ms);
    --FPumpDepth;
    if (raised < 0) return false;
    PullInHand();
    RaiseInfoReports();
    return true;
}

void TQoIPController::Reap() {
    std::vector<std::unique_ptr<TQoObject>> done;
    {
        std::lock_guard lock(FGraveLock);
        for (auto it = FGraveyard.begin(); it != FGraveyard.end();) {
            auto* o = static_cast<TQoIPBasicObject*>(it->get());
            if (o->FBusy.load() == 0) {
                done.push_back(std::move(*it));
                it = FGraveyard.erase(it);
            } else {
                ++it;
            }
        }
    }
    done.clear();
}

// ---- properties ------------------------------------------------------------

bool TQoIPController::Active() const { return FServerSocket.Listening(); }

void TQoIPController::SetPort(std::uint16_t Value) {
    if (!Active()) FPort = Value;
}

void TQoIPController::SetLinkTimeout(std::uint16_t Value) {
    if (Value != 0) FLinkTimeout = Value;
}

std::uint16_t TQoIPController::ObjectCount() const {
    std::lock_guard lock(FTreeLock);
    return static_cast<std::uint16_t>(ItemCount());
}

void TQoIPController::SetActive(bool Value) {
    IPRefuseUnderReceiverLock();
    if (Value) {
        // Inside the reports of a switch-off, and while the controller goes,
        // a switch-on does nothing: the server stays off.
        if (Active() || !FLife.MaySwitchOn()) return;
        WalkObjects([this](TQoIPBasicObject& o) {
            o.FIsExtVersion = false;
            o.FActivityCounter = 0;
            o.FInfoFor = 0;
            std::lock_guard lock(FTreeLock);
            if (auto* hub = dynamic_cast<TQoIPHub*>(&o))
                for (std::size_t j = 0; j < hub->ItemCount(); ++j)
                    static_cast<TQoIPHubObject*>(hub->Item(j))->FConnected = false;
            return true;
        });
        FPumpThread = std::this_thread::get_id();
        qor::platform::RaiseDescriptorLimit();
        // A port that cannot be had leaves the server inactive, unreported.
        if (FServerSocket.Listen(FPort, FBindAddress)) FLife.SwitchedOn();
        return;
    }
    // A switch-off inside the reports of another walks the objects too: it
    // returns only once every object is offline and reported so.
    const TRxLife::TSwitchOff off(FLife);
    if (!off) return;
    if (off.First()) {
        // The lines in hand are dropped (a new session); the connections'
        // closes take their objects offline first.
        FServerSocket.Shutdown();
        std::lock_guard lock(FBindLock);
        FBindingOf.clear();
        FBound.clear();
    }
    // Then every object still online (those the closes have not reached
    // yet, when a handler of their reports switched off again), and what is
    // still owed of the reports under way.
    WalkObjects([this](TQoIPBasicObject& o) {
        if (o.FInfoFor.exchange(0) != 0) FIncomingMsgList.Wake();
        if (o.GoOffline()) ReportOffline(o);
        else SettleOffline(o, o.LinkEpoch());
        return true;
    });
}

void TQoIPController::WalkObjects(const std::function<bool(TQoIPBasicObject&)>& Step) {
    for (std::uint16_t i = 0;; ++i) {
        std::optional<TIPObjectUse> use;
        TQoIPBasicObject* o = nullptr;
        {
            std::lock_guard lock(FTreeLock);
            if (i >= ItemCount()) return;
            o = static_cast<TQoIPBasicObject*>(Item(i));
            use.emplace(*o);
        }
        if (!Step(*o)) return;
    }
}

// ---- the object list -------------------------------------------------------

TQoIPBasicObject* TQoIPController::GetObjectByIndex(std::uint16_t Index) const {
    std::lock_guard lock(FTreeLock);
    return static_cast<TQoIPBasicObject*>(Item(Index));
}

TQoIPBasicObject* TQoIPController::GetObjectByID(std::uint16_t AID) const {
    std::lock_guard lock(FTreeLock);
    return FByID.Last(AID);
}

bool TQoIPController::IsObjectIDAlreadyExists(std::uint16_t AID) const { return GetObjectByID(AID) != nullptr; }

TQoIPBasicObject* TQoIPController::GetObjectByUID(std::uint32_t AUID) const {
    std::lock_guard lock(FTreeLock);
    // An object's UID carries its ID in the middle bytes.
    return FByID.FindLast(static_cast<std::uint16_t>(AUID >> 8),
                          [&](const TQoIPBasicObject& o) { return o.UID() == (AUID & 0xFFFFFF00u); });
}

bool TQoIPController::GetObjectStatusByUID(std::uint32_t AUID, std::uint8_t& AStatus, bool& AIsOnGuard) const {
    std::lock_guard lock(FTreeLock);
    if (ItemCount() == 0) return false;
    TQoIPBasicObject* o = GetObjectByID(static_cast<std::uint16_t>((AUID & 0xFFFF00u) >> 8));
    if (o == nullptr) return false;
    const TQoIPSimpleObject* found = o;
    if (const std::uint8_t sub = static_cast<std::uint8_t>(AUID & 0xFF); sub != 0) {
        if (auto* hub = dynamic_cast<TQoIPHub*>(o)) found = hub->GetHubObjectByID(sub);
        else found = static_cast<TQoIPObject*>(o)->GetSubObjectByID(sub);
        if (found == nullptr) return false;
    }
    AStatus = found->Status();
    AIsOnGuard = found->IsOnGuard();
    return true;
}

TQoIPBasicObject* TQoIPController::AddObject(std::uint16_t AID, bool AIsHub, const std::u16string& ADescription) {
    IPRefuseUnderReceiverLock();
    TQoIPBasicObject* o = nullptr;
    {
        std::lock_guard lock(FTreeLock);
        if (IsObjectIDAlreadyExists(AID)) return nullptr;
        if (AIsHub) FItems.push_back(std::make_unique<TQoIPHub>(this, AID, ADescription));
        else FItems.push_back(std::make_unique<TQoIPObject>(this, AID, ADescription));
        o = static_cast<TQoIPBasicObject*>(FItems.back().get());
        FByID.Append(o, AID);
    }
    o->UpdateObjectStatus();
    return o;
}

TQoIPBasicObject* TQoIPController::ChangeObjectType(std::uint16_t AID, bool AIsHub) {
    IPRefuseUnderReceiverLock();
    TQoIPBasicObject* o = GetObjectByID(AID);
    if (o == nullptr) return nullptr;
    if ((dynamic_cast<TQoIPHub*>(o) != nullptr) == AIsHub) return o;
    const std::u16string description = o->Description();
    RemoveObjectByID(AID);
    return AddObject(AID, AIsHub, description);
}

void TQoIPController::RemoveObject(TQoIPBasicObject* AObject) {
    IPRefuseUnderReceiverLock();
    if (AObject != nullptr) RemoveObjectByID(AObject->ID());
}

void TQoIPController::RemoveObjectByID(std::uint16_t AID) {
    IPRefuseUnderReceiverLock();
    std::unique_ptr<TQoObject> gone;
    {
        std::lock_guard lock(FTreeLock);
        TQoIPBasicObject* o = FByID.First(AID);
        if (o == nullptr) return;
        if (o->Connected() && AID != 0) {
            std::vector<TcpConnectionId> bound;
            {
                std::lock_guard bindLock(FBindLock);
                if (const auto b = FBound.find(AID); b != FBound.end())
                    bound.assign(b->second.rbegin(), b->second.rend());
            }
            for (TcpConnectionId c : bound) CloseConnection(c);
        }
        const auto it = std::find_if(FItems.begin(), FItems.end(), [o](const auto& item) { return item.get() == o; });
        FByID.Erase(o);
        gone = std::move(*it);
        FItems.erase(it);
    }
    // Its waits end now; it is freed once its requests have returned.
    static_cast<TQoIPBasicObject*>(gone.get())->FRemoved = true;
    FIncomingMsgList.Wake();
    {
        std::lock_guard lock(FGraveLock);
        FGraveyard.push_back(std::move(gone));
    }
    Reap();
}

// ---- connection and events -------------------------------------------------

TQoIPController::TZelkNote TQoIPController::NoteConnected(TQoObject* Sender, const TQoIPSimpleObject& Object) const {
    TZelkNote n{TZelkNote::Kind::Connected, Sender, Object.UID()};
    n.OwedOffline = Object.FZelkOnline.exchange(true);
    if (OnZelkObjectConnected.Assigned()) {
        n.Status = Object.Status();
        n.Ext = Object.ZelkStatusExt();
        n.OnGuard = Object.IsOnGuard();
    }
    return n;
}

TQoIPController::TZelkNote TQoIPController::NoteDisconnected(TQoObject* Sender, const TQoIPSimpleObject& Object) const {
    if (!Object.FZelkOnline.exchange(false)) return {};
    return {TZelkNote::Kind::Disconnected, Sender, Object.UID()};
}

TQoIPController::TZelkNote TQoIPController::NoteStatus(TQoObject* Sender, const TQoIPSimpleObject& Object) const {
    if (!OnZelkObjectStatus.Assigned()) return {};
    return {TZelkNote::Kind::Status, Sender, Object.UID(), Object.Status(), Object.ZelkStatusExt(), Object.IsOnGuard()};
}

TQoIPController::TZelkNote TQoIPController::NoteMsg(const TQoIPSimpleObject& Object, TZelkEventMsg Msg) {
    TZelkNote n{TZelkNote::Kind::Msg, this, Object.UID(), Object.Status(), Object.ZelkStatusExt(), Object.IsOnGuard()};
    Msg.UID = n.UID;
    n.Msg = Msg;
    return n;
}

void TQoIPController::Raise(const TZelkNote& Note) {
    switch (Note.What) {
        case TZelkNote::Kind::None: return;
        case TZelkNote::Kind::Connected:
            if (Note.OwedOffline) OnZelkObjectDisconnected(Note.Sender, Note.UID);
            OnZelkObjectConnected(Note.Sender, Note.UID, Note.Status, Note.Ext, Note.OnGuard);
            return;
        case TZelkNote::Kind::Disconnected: OnZelkObjectDisconnected(Note.Sender, Note.UID); return;
        case TZelkNote::Kind::Status:
            OnZelkObjectStatus(Note.Sender, Note.UID, Note.Status, Note.Ext, Note.OnGuard);
            return;
        case TZelkNote::Kind::Msg:
            OnZelkObjectMsg(Note.Sender, Note.UID, Note.Msg, Note.Status, Note.Ext, Note.OnGuard);
            return;
    }
}

bool TQoIPController::NoteSubObject(const TQoIPObject& Object, std::size_t Index,
                                    const std::function<void(const TQoIPSubObject&)>& Note) const {
    std::lock_guard lock(FTreeLock);
    if (Index >= Object.ItemCount()) return false;
    Note(*static_cast<const TQoIPSubObject*>(Object.Item(Index)));
    return true;
}

void TQoIPController::RaiseConnected(TQoObject* Sender, const TQoIPSimpleObject& Object) {
    Raise(NoteConnected(Sender, Object));
}

void TQoIPController::RaiseDisconnected(TQoObject* Sender, const TQoIPSimpleObject& Object) {
    Raise(NoteDisconnected(Sender, Object));
}

void TQoIPController::RaiseStatus(TQoObject* Sender, const TQoIPSimpleObject& Object) {
    Raise(NoteStatus(Sender, Object));
}

void TQoIPController::RaiseMsg(const TQoIPSimpleObject& Object, TZelkEventMsg Msg) { Raise(NoteMsg(Object, Msg)); }

bool TQoIPController::Reporting(const TQoIPBasicObject& Object, std::uint32_t Epoch) const {
    return !FLife.Removing() && !Object.FRemoved.load() && Object.LinkEpoch() == Epoch;
}

void TQoIPController::DoObjectConnected(std::uint16_t AID) {
    IPRefuseUnderReceiverLock();
    TIPHeld o(*this, AID);
    if (!o) return;
    // Each step only while no handler has removed the object or taken it
    // offline; a report a handler cuts short is not owed offline either.
    const std::uint32_t epoch = o->LinkEpoch();
    auto* obj = dynamic_cast<TQoIPObject*>(o.get());
    const bool subs = obj != nullptr && obj->ExtMode();
    OnObjectConnected(this, AID);
    if (Reporting(*o.get(), epoch)) {
        RaiseConnected(this, *o.get());
        for (std::size_t i = 0; subs && Reporting(*o.get(), epoch); ++i) {
            TZelkNote note;
            if (!NoteSubObject(*obj, i, [&](const TQoIPSubObject& sub) { note = NoteConnected(this, sub); })) break;
            Raise(note);
        }
    }
    if (Reporting(*o.get(), epoch)) StartObjectInfo(*o.get(), BoundConnection(AID));
}

void TQoIPController::DoObjectDisconnected(std::uint16_t AID) {
    IPRefuseUnderReceiverLock();
    TIPHeld o(*this, AID);
    if (o) ReportOffline(*o.get());
}

void TQoIPController::ReportOffline(TQoIPBasicObject& Object) {
    // The whole of it is owed (a handler that removes the object meanwhile
    // does not cut it short: the caller holds the object). When the object
    // comes online again meanwhile, its new online reports raise first what
    // is still owed of each UID's.
    const std::uint32_t epoch = Object.LinkEpoch();
    OnObjectDisconnected(this, Object.ID());
    SettleOffline(Object, epoch);
}

void TQoIPController::SettleOffline(TQoIPBasicObject& Object, std::uint32_t Epoch) {
    const auto owed = [&] { return !FLife.Removing() && Object.LinkEpoch() == Epoch; };
    if (!owed()) return;
    RaiseDisconnected(this, Object);
    if (auto* hub = dynamic_cast<TQoIPHub*>(&Object)) {
        TakeHubObjectsOffline(*hub, Epoch);
        return;
    }
    // Every sub-object reported online (in ExtMode) and not yet offline.
    auto& obj = static_cast<TQoIPObject&>(Object);
    for (std::size_t i = 0; owed(); ++i) {
        TZelkNote note;
        if (!NoteSubObject(obj, i, [&](const TQoIPSubObject& sub) { note = NoteDisconnected(this, sub); })) break;
        Raise(note);
    }
}

void TQoIPController::TakeHubObjectsOffline(TQoIPHub& Hub, std::uint32_t Epoch) {
    // Each pair is an offline report, owed whatever a handler removes.
    for (std::size_t i = 0; !FLife.Removing() && Hub.LinkEpoch() == Epoch; ++i) {
        std::uint8_t id = 0;
        std::uint32_t uid = 0;
        bool zelk = false;
        {
            std::lock_guard lock(FTreeLock);
            if (i >= Hub.ItemCount()) break;
            auto* h = static_cast<TQoIPHubObject*>(Hub.Item(i));
            if (!h->FConnected.exchange(false)) continue;
            id = h->ID();
            uid = h->UID();
            zelk = h->FZelkOnline.exchange(false);
        }
        OnHubObjectDisconnected(this, Hub.ID(), id);
        if (zelk) OnZelkObjectDisconnected(this, uid);
    }
}

void TQoIPController::StartObjectInfo(TQoIPBasicObject& Object, TcpConnectionId Connection) {
    if (dynamic_cast<TQoIPObject*>(&Object) == nullptr) return;  // a hub reads nothing
    // Each connection gets a read of its own; the one of an older connection
    // ends its waits now (they look at FInfoFor as they wake).
    if (Connection == 0) return;
    const TcpConnectionId older = Object.FInfoFor.exchange(Connection);
    if (older == Connection) return;
    if (older != 0) FIncomingMsgList.Wake();
    // A job queued or running reads for the new connection when it is done.
    if (Object.FInfoQueued.exchange(true)) return;
    // The job holds the object, so it may look at it whatever happened
    // meanwhile. One the list no longer finds under its ID (let go, or
    // behind a later object of that ID) is not read, and its mark goes, so
    // a later connection reads it.
    TQoIPBasicObject* token = &Object;
    const auto hold = std::make_shared<TIPObjectUse>(Object);
    const bool posted = FInfoReaders.Post([this, token, hold] {
        bool found = false;
        {
            std::lock_guard lock(FTreeLock);
            found = !token->FRemoved && GetObjectByID(token->ID()) == token;
        }
        if (found) RunObjectInfo(*token);
        else token->FInfoQueued = false;
    });
    if (!posted) Object.FInfoQueued = false;
}

void TQoIPController::RunObjectInfo(TQoIPBasicObject& Object) {
    for (;;) {
        const TcpConnectionId connection = Object.FInfoFor.load();
        if (connection != 0 && !Stopped(Object)) {
            TIPInfoReadScope scope(Object, connection);
            try {
                Object.ReadObjectInfo();
            } catch (...) {}
        }
        Object.FInfoQueued = false;
        // A connection that came meanwhile is read next: by this job, unless
        // its starter has posted one of its own since.
        if (Object.FInfoFor.load() == connection || Object.FInfoQueued.exchange(true)) return;
    }
}

void TQoIPController::EndObjectInfo(std::uint16_t AID, TcpConnectionId Connection) {
    TIPHeld o(*this, AID);
    if (!o) return;
    TcpConnectionId served = Connection;
    if (o->FInfoFor.compare_exchange_strong(served, 0)) FIncomingMsgList.Wake();
}

bool TQoIPController::RequestStopped(const TQoIPBasicObject& Object) const {
    return Stopped(Object) || IPInfoReadSuperseded(Object);
}

bool IPInfoReadSuperseded(const TQoIPBasicObject& Object) {
    const TIPInfoRead* read = InfoReadOf(Object);
    return read != nullptr && Object.FInfoFor.load() != read->Connection;
}

void TQoIPController::AddIncomingMsg(std::uint16_t AAddress, const std::string& ACmd, const std::string& AParams) {
    IPRefuseUnderReceiverLock();
    FIncomingMsgList.Add(AAddress, ACmd, AParams);
}

// ---- information reads -----------------------------------------------------

void TQoIPController::ReportInfoRead(TQoIPObject& Object) {
    if (!OnZelkObjectStatus.Assigned()) return;
    const std::uint32_t epoch = Object.LinkEpoch();
    if (OnControllerThread()) {
        RaiseInfoStatus(Object, epoch);
        return;
    }
    {
        std::lock_guard lock(FReportLock);
        FInfoReports.push_back({std::make_shared<TIPObjectUse>(Object), &Object, epoch});
    }
    FServerSocket.Wake();
}

int TQoIPController::RaiseInfoReports() {
    std::vector<TInfoReport> reports;
    {
        std::lock_guard lock(FReportLock);
        reports.swap(FInfoReports);
    }
    for (const TInfoReport& r : reports) RaiseInfoStatus(*r.Object, r.Epoch);
    return static_cast<int>(reports.size());
}

void TQoIPController::RaiseInfoStatus(TQoIPObject& Object, std::uint32_t Epoch) {
    if (!OnZelkObjectStatus.Assigned()) return;
    for (std::size_t i = 0; Object.ExtMode() && Reporting(Object, Epoch); ++i) {
        TZelkNote note;
        if (!NoteSubObject(Object, i, [&](const TQoIPSubObject& sub) { note = NoteStatus(&Object, sub); })) break;
        Raise(note);
    }
    if (Reporting(Object, Epoch)) RaiseStatus(&Object, Object);
}

// ---- requests --------------------------------------------------------------

bool TQoIPController::Exchange(TQoIPBasicObject& Object, const TIPBytes& payload, const TIPExpect& expect,
                               TIPAnswer& answer) {
    if (RequestStopped(Object)) return false;
    const bool pumps = OnControllerThread();
    // Requests nest inside the events of requests; past the bound they fail unsent.
    if (pumps && FPumpDepth >= FSettings.MaxPumpDepth) return false;
    // An information read speaks to the connection it serves.
    const TIPInfoRead* read = InfoReadOf(Object);
    const TcpConnectionId connection = read != nullptr ? read->Connection : BoundConnection(Object.ID());
    if (connection == 0) return false;
    TIPObjectUse use(Object);
    // The answer is kept for this request from before it goes out.
    const auto slot = EnterIPAnswerSlot(FIncomingMsgList, FIncomingMsgList.LastSeq(), Object.ID(), expect);
    if (!slot || !SendOn(connection, IPRequestLine(Object.ID(), payload))) return false;
    std::function<bool(int)> pump;
    if (pumps) pump = [this](int ms) { return PumpNested(ms); };
    const bool ok = WaitIPAnswer(*slot, expect, answer, FSettings.Wait, pump,
                                 [this, &Object] { return RequestStopped(Object); });
    return ok && !Object.FRemoved;
}

void TQoIPController::Pause(TQoIPBasicObject& Object, unsigned ms) {
    if (ms == 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || Stopped(Object)) return;
        if (OnControllerThread() && FPumpDepth < FSettings.MaxPumpDepth && PumpNested(static_cast<int>(left.count())))
            continue;
        FIncomingMsgList.WaitNewer(FIncomingMsgList.LastSeq(), left.count() * 1000,
                                   [this, &Object] { return Stopped(Object); });
    }
}

// ---- streams ---------------------------------------------------------------

void TQoIPController::LoadFromStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    GuardLoad([&] {
        LoadChildItemsFromStream(Stream);
        const std::uint16_t port = Stream.ReadU16();
        FLinkTimeout = Stream.ReadU16();
        SetPort(port);
    });
}

void TQoIPController::LoadChildItemsFromStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    // The objects of the list go first (freed once their requests have
    // returned); the index follows the new list.
    LetAllGo();
    LoadAndReindex([&] { ReadBlock(Stream); }, [&] { Reindex(); });
}

void TQoIPController::LetAllGo() {
    std::vector<std::unique_ptr<TQoObject>> gone;
    {
        std::lock_guard lock(FTreeLock);
        FByID.Clear();
        gone = std::move(FItems);
        FItems.clear();
    }
    if (gone.empty()) return;
    // Their waits end now; they are freed once their requests have returned.
    for (auto& o : gone) static_cast<TQoIPBasicObject*>(o.get())->FRemoved = true;
    FIncomingMsgList.Wake();
    {
        std::lock_guard lock(FGraveLock);
        for (auto& o : gone) FGraveyard.push_back(std::move(o));
    }
    Reap();
}

void TQoIPController::Reindex() {
    std::lock_guard lock(FTreeLock);
    FByID.Clear();
    for (const auto& item : FItems) {
        auto* o = static_cast<TQoIPBasicObject*>(item.get());
        FByID.Append(o, o->ID());
    }
}

void TQoIPController::Reindex(TQoIPBasicObject& Object) {
    std::lock_guard lock(FTreeLock);
    FByID.Rekey(&Object, Object.ID());
}

bool TQoIPController::LookupsAgree() const {
    std::lock_guard lock(FTreeLock);
    if (FByID.Count() != ItemCount()) return false;
    for (std::size_t i = 0; i < ItemCount(); ++i) {
        const auto* o = static_cast<const TQoIPBasicObject*>(Item(i));
        const TQoIPBasicObject* last = nullptr;
        for (std::size_t j = ItemCount(); j-- > 0 && last == nullptr;)
            if (static_cast<const TQoIPBasicObject*>(Item(j))->ID() == o->ID())
                last = static_cast<const TQoIPBasicObject*>(Item(j));
        if (FByID.Last(o->ID()) != last) return false;
    }
    // Every connection of the server is in the bindings under its Data, and
    // each object's first open connection is the first in accept order.
    std::map<std::uint16_t, TcpConnectionId> first;
    std::set<TcpConnectionId> open;
    std::lock_guard bindLock(FBindLock);
    for (const TcpConnectionInfo& c : FServerSocket.Connections()) {
        open.insert(c.Id);
        const auto was = FBindingOf.find(c.Id);
        if (c.Data == 0) {
            if (was != FBindingOf.end()) return false;
            continue;
        }
        if (was == FBindingOf.end() || was->second != c.Data) return false;
        first.emplace(static_cast<std::uint16_t>(c.Data), c.Id);
    }
    for (const auto& [id, c] : first) {
        const auto b = FBound.find(id);
        if (b == FBound.end()) return false;
        const auto live = std::find_if(b->second.begin(), b->second.end(), [&](auto x) { return open.count(x) != 0; });
        if (live == b->second.end() || *live != c) return false;
    }
    return true;
}

void TQoIPController::SaveToStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU16(FPort);
        Stream.WriteU16(FLinkTimeout);
    });
}

void TQoIPController::SaveChildItemsToStream(TQoStream& Stream) {
    IPRefuseUnderReceiverLock();
    TQoObject::SaveChildItemsToStream(Stream);
}
