// The fleets of the threaded families: compiled once here, so that each
// stress test that drives a fleet parses and builds only what it calls.
#include "tests/stress/RxFleetSupport.h"

namespace rxfleet {

// ---- the controllers with threads: what their fleets do alike ----------------

// A fleet over one of the two controllers with threads (the shared one or the
// Sedra one), whose channel lists are one template: finding, removing and
// switching channels, the Zelk events in the journal, the tree saved and
// loaded, the controller's end. The most derived fleet assigns the events
// (Wire) once its own parts are made.
template <class TController, class TChannel>
class ListFleet : public Fleet {
public:
    ListFleet() : Ctl(std::make_unique<TController>(nullptr)) {}

    // Replaced by the host's thread under the receiver lock; read under it
    // by the handlers on any thread.
    std::unique_ptr<TController> Ctl;

    // Channel id, for a caller that holds the receiver lock: the pointer is
    // good only until the caller lets the lock go.
    TChannel* Find(std::uint8_t id) const {
        return Ctl ? static_cast<TChannel*>(Ctl->TRxChannelList<TChannel>::GetChannelByID(id)) : nullptr;
    }

    void RemoveChannel(std::uint8_t id) override {
        Hold hold(Lock());
        if (Ctl) Ctl->RemoveChannelByID(id);
    }
    std::vector<TQoObject*> ItemsOf(std::uint8_t id) const override {
        std::vector<TQoObject*> out;
        if (TChannel* ch = Find(id)) Walk(ch, out);
        return out;
    }
    const TQoObject* Root() const override { return Ctl.get(); }
    bool HasChannel(std::uint8_t id) const override {
        Hold hold(Lock());
        return Find(id) != nullptr;
    }
    int ChannelCount() const override {
        Hold hold(Lock());
        return Ctl ? Ctl->ChannelCount() : 0;
    }
    void SetActive(std::uint8_t id, bool on) override {
        Hold hold(Lock());
        if (TChannel* ch = Find(id)) ch->SetActive(on);
    }
    KeptSwitch Switch(std::uint8_t id) override {
        std::unique_lock hold(Lock());
        TChannel* ch = Find(id);
        return KeptSwitch(std::move(hold), [ch](bool on) {
            if (ch == nullptr) return false;
            ch->SetActive(on);
            return ch->Active();
        });
    }
    bool Active(std::uint8_t id) const override {
        Hold hold(Lock());
        const TChannel* ch = Find(id);
        return ch != nullptr && ch->Active();
    }
    // The lock is waited for a short while only: a report must not hang
    // where a stuck holder is the very thing to report.
    std::string Report(std::uint8_t id) const override {
        std::string line = "ch" + std::to_string(id) + ": ";
        {
            std::unique_lock hold(Lock(), std::defer_lock);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!hold.try_lock() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            if (!hold.owns_lock()) {
                line += "not looked at: the receiver lock was not free once in 2 s";
            } else if (const TChannel* ch = Find(id)) {
                line += std::string(ch->Active() ? "on" : "off") + ", session " + std::to_string(TRxTestAccess::Session(*ch)) +
                        ", thread " + (TRxTestAccess::CanGo(*ch) ? "not running" : "running") + LinkDetail(*ch);
            } else {
                line += "not there";
            }
        }
        return line + SimDetail(id);
    }
    std::vector<std::uint8_t> SaveTree() override {
        Hold hold(Lock());
        TQoMemoryStream out;
        if (Ctl) Ctl->SaveChildItemsToStream(out);
        return out.Bytes();
    }
    void LoadTree(const std::vector<std::uint8_t>& tree) override {
        Hold hold(Lock());
        if (!Ctl) return;
        TQoMemoryStream in(tree);
        Ctl->LoadChildItemsFromStream(in);
        for (std::uint8_t i = 0; i < Ctl->ChannelCount(); ++i)
            Settle(*static_cast<TChannel*>(Ctl->TRxChannelList<TChannel>::GetChannelByIndex(i)));
    }
    void DestroyController() override {
        if (!Ctl) return;
        // Freed where it stands: while it goes, the handlers of its reports
        // still reach it through Ctl (a load there fails, an add is
        // refused). Once its destructor has returned none of its channels
        // raises anything, and Ctl is cleared under the lock the handlers
        // of other controllers read it under.
        Ctl.get_deleter()(Ctl.get());
        Hold hold(Lock());
        (void)Ctl.release();
    }
    void RecreateController() override {
        DestroyController();
        auto fresh = std::make_unique<TController>(nullptr);
        Hold hold(Lock());
        Ctl = std::move(fresh);
        Wire();
    }

protected:
    // The controller's events into the journal; each fleet adds its own.
    virtual void Wire() {
        Ctl->OnZelkObjectConnected = [this](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZC", ChannelOfUID(uid), uid});
        };
        Ctl->OnZelkObjectDisconnected = [this](TQoObject*, std::uint32_t uid) {
            J.Add({"ZD", ChannelOfUID(uid), uid});
        };
        Ctl->OnZelkObjectMsg = [this](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t,
                                      const TZelkStatusExt&, bool) {
            J.Add({"ZM", ChannelOfUID(uid), uid, m.Code});
        };
        Ctl->OnZelkObjectStatus = [this](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZS", ChannelOfUID(uid), uid});
        };
    }
    // What AddChannel gives a channel beyond what a stream carries (under
    // the lock, the channel off).
    virtual void Settle(TChannel&) {}
    // Report's additions: of the channel's link (under the lock), and of
    // its simulator (without it).
    virtual std::string LinkDetail(const TChannel&) const { return {}; }
    virtual std::string SimDetail(std::uint8_t) const { return {}; }

private:
    static void Walk(TQoObject* x, std::vector<TQoObject*>& out) {
        out.push_back(x);
        for (std::size_t i = 0; i < x->ItemCount(); ++i) Walk(x->Item(i), out);
    }
};

// ---- Tarvo, TarvoFlex, Nesk: the shared controller ----------------------------

template <class TController>
class RxFleet : public ListFleet<TController, TQoRxChannel> {
public:
    using Base = ListFleet<TController, TQoRxChannel>;
    using Base::Ctl;
    using Base::Find;
    using Base::J;

    void RemoveObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        if (TQoRxChannel* ch = Find(id)) ch->RemoveObjectByID(account);
    }
    void RemoveObjectThenSubObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        TQoRxChannel* ch = Find(id);
        auto* object = ch ? dynamic_cast<TQoRxZonedObject*>(ch->GetObjectByID(account)) : nullptr;
        if (object == nullptr) return;
        ch->RemoveObject(object);
        object->RemoveSubObjectByID(1);
    }
    int ObjectCount(std::uint8_t id) const override {
        Hold hold(this->Lock());
        const TQoRxChannel* ch = Find(id);
        return ch != nullptr ? ch->ObjectCount() : 0;
    }
    std::vector<std::string> OnlineIn(std::uint8_t id) const override {
        Hold hold(this->Lock());
        std::vector<std::string> out;
        const TQoRxChannel* ch = Find(id);
        if (ch == nullptr) return out;
        if (BSConnected(*ch)) out.push_back("base station");
        for (std::uint16_t i = 0; i < ch->ObjectCount(); ++i) {
            const TQoRxObject* o = ch->GetObjectByIndex(i);
            if (o->Connected() || o->Status() != kZelkStatusOffline) out.push_back("object " + std::to_string(o->ID()));
        }
        return out;
    }

protected:
    void Wire() override {
        Base::Wire();
        Ctl->OnBSConnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BC", ch}); };
        Ctl->OnBSDisconnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BD", ch}); };
        Ctl->OnBSResponseTimeout = [this](TQoObject*, std::uint8_t ch) { J.Add({"BT", ch}); };
        Ctl->OnObjectConnected = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OC", ch, a}); };
        Ctl->OnObjectDisconnected = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OD", ch, a}); };
        Ctl->OnObjectResponseTimeout = [this](TQoObject*, std::uint8_t ch, std::uint16_t a) { J.Add({"OT", ch, a}); };
        Ctl->OnRawMsg = [this](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t, const std::string&) {
            J.Add({"RAW", ch, a});
        };
    }
    virtual bool BSConnected(const TQoRxChannel& ch) const = 0;
};

// The system's UDP counts (every process's): datagrams delivered, those
// for a port nobody bound, those dropped at a full receive queue, and the
// packets dropped before any socket (a full input backlog of a processor).
struct UdpCounts {
    long long In = 0, NoPorts = 0, QueueFull = 0, BacklogDrops = 0;

    static UdpCounts Now() {
        UdpCounts c;
        std::ifstream snmp("/proc/net/snmp");
        std::string names, values;
        while (std::getline(snmp, names) && std::getline(snmp, values)) {
            if (names.rfind("Udp:", 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string name, skip;
            long long value = 0;
            n >> skip;
            v >> skip;
            while (n >> name && v >> value) {
                if (name == "InDatagrams") c.In = value;
                else if (name == "NoPorts") c.NoPorts = value;
                else if (name == "RcvbufErrors") c.QueueFull = value;
            }
            break;
        }
        std::ifstream softnet("/proc/net/softnet_stat");
        std::string processed, dropped;
        while (softnet >> processed >> dropped) {
            c.BacklogDrops += std::stoll(dropped, nullptr, 16);
            softnet.ignore(1 << 12, '\n');
        }
        return c;
    }
    std::string Since(const UdpCounts& before) const {
        return "the system's UDP since the fleet was made: " + std::to_string(In - before.In) + " delivered, " +
               std::to_string(NoPorts - before.NoPorts) + " to no port, " +
               std::to_string(QueueFull - before.QueueFull) + " dropped at a full queue; " +
               std::to_string(BacklogDrops - before.BacklogDrops) + " packets dropped at a full backlog";
    }
};

CpuTimes CpuTimes::Now() {
    CpuTimes c;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            const std::string dir = std::string("/proc/self/task/") + t->d_name;
            long long run = 0, wait = 0;
            if (std::ifstream(dir + "/schedstat") >> run >> wait) {
                c.RunS += static_cast<double>(run) / 1e9;
                c.WaitS += static_cast<double>(wait) / 1e9;
            }
            std::string stat;
            std::getline(std::ifstream(dir + "/stat"), stat);
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++c.Runnable;
            ++c.Threads;
        }
        ::closedir(tasks);
    }
    return c;
}
std::string CpuTimes::Since(const CpuTimes& before) const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "this process since the fleet was made: its threads ran %.1f s and waited %.1f s for a "
                  "processor; %d threads, %d runnable now",
                  RunS - before.RunS, WaitS - before.WaitS, Threads, Runnable);
    return text;
}

std::map<long, std::string> RunningThreads() {
    // The kernel's flag of a task in its exit path (PF_EXITING).
    constexpr unsigned long kExiting = 0x4;
    std::map<long, std::string> running;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            const std::string dir = std::string("/proc/self/task/") + t->d_name;
            std::string stat;
            // Gone meanwhile: it ran no more.
            if (!std::getline(std::ifstream(dir + "/stat"), stat)) continue;
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
            std::istringstream fields(stat.substr(close + 1));
            std::string state, skip;
            unsigned long flags = 0;
            fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
            if (!fields || state == "Z" || state == "X" || (flags & kExiting) != 0) continue;
            std::string name;
            std::getline(std::ifstream(dir + "/comm"), name);
            running[std::strtol(t->d_name, nullptr, 10)] = name;
        }
        ::closedir(tasks);
    }
    return running;
}

std::vector<std::string> ThreadsBeyond(const std::map<long, std::string>& before) {
    std::vector<std::string> beyond;
    for (const auto& [id, name] : RunningThreads())
        if (before.count(id) == 0 && name != "rx reaper") beyond.push_back(name + " (" + std::to_string(id) + ")");
    return beyond;
}

inline std::string AddressText(std::uint32_t address, std::uint16_t port) {
    return (address == 0 ? std::string("*") : qor::platform::FormatIPv4(address)) + ":" + std::to_string(port);
}

// Tarvo or TarvoFlex over a serial line or UDP: one station each.
template <class TController, class TChannel>
class TarvoFleet : public RxFleet<TController> {
public:
    explicit TarvoFleet(bool udp, bool flex) : FUdp(udp), FFlex(flex) {
        // A slot keeps its test port through every removal and new channel;
        // the stations' own ports are the system's choice, never one of those.
        for (std::uint8_t id = 1; id <= kMaxChannels; ++id) {
            auto& s = FSlots[id - 1];
            if (FUdp) {
                // A fleet without a port or a station's socket would only
                // show as silence.
                s.Port = qorsim::TestPort();
                if (s.Port == 0)
                    throw std::runtime_error("no test port left for channel " + std::to_string(id) +
                                             ": every block is spent or claimed by other processes");
                s.Net = std::make_unique<qorsim::TarvoUdpStation>();
                if (!s.Net->Ok())
                    throw std::runtime_error("the station of channel " + std::to_string(id) +
                                             " has no socket: " + std::strerror(errno));
                s.Net->Target(qor::platform::kLoopbackIPv4, s.Port);
            } else {
                s.Com = linktest::NextCom();
                s.Serial = std::make_unique<qorsim::TarvoSerialStation>();
                qorsim::BindCom(s.Com, s.Serial->SlavePath());
            }
        }
        FUdpAtStart = UdpCounts::Now();
        this->Wire();
    }
    ~TarvoFleet() override {
        this->DestroyController();
        for (auto& s : FSlots)
            if (!FUdp) ::unsetenv(("QOR_COM" + std::to_string(s.Com)).c_str());
    }

    std::string Name() const override {
        return std::string(FFlex ? "TarvoFlex" : "Tarvo") + (FUdp ? " UDP" : " serial");
    }
    std::vector<std::uint16_t> Accounts() const override { return {0x0101, 0x0102}; }

    bool AddChannel(std::uint8_t id) override {
        const auto& s = FSlots[id - 1];
        Hold hold(this->Lock());
        if (!this->Ctl) return false;
        TChannel* ch = FUdp ? this->Ctl->AddChannel(id, s.Port, 0, u"")
                            : this->Ctl->AddChannel(id, static_cast<std::uint8_t>(s.Com), u"");
        if (ch == nullptr) return false;
        this->MarkUsed(id);
        for (const std::uint16_t a : Accounts()) AddObjectTo(*ch, a);
        Settle(*ch);
        return true;
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(this->Lock());
        if (auto* ch = static_cast<TChannel*>(this->Find(id))) AddObjectTo(*ch, account);
    }
    void Tick(std::uint8_t id) override {
        Hold hold(this->Lock());
        if (auto* ch = static_cast<TChannel*>(this->Find(id))) ch->UpdateObjectState();
    }
    // Objects (and the station) time out at the next tick.
    void SetTimeouts(std::uint8_t id, std::uint16_t objectTicks, std::uint16_t stationTicks) {
        Hold hold(this->Lock());
        auto* ch = static_cast<TChannel*>(this->Find(id));
        if (ch == nullptr) return;
        ch->SetBSActivityTimeout(stationTicks);
        for (std::uint16_t i = 0; i < ch->ObjectCount(); ++i)
            TQoTarvoChannelBase::LinkStateOf(ch->GetObjectByIndex(i))->SetActivityTimeout(objectTicks);
    }
    bool HasKinds() const override { return true; }
    bool ChangeKind(std::uint8_t id, bool home) override {
        const auto& s = FSlots[id - 1];
        Hold hold(this->Lock());
        if (!this->Ctl) return false;
        TChannel* ch = nullptr;
        if (home == FUdp) ch = this->Ctl->ChangeChannelType(id, home ? s.Port : kSparePort, std::uint8_t{0});
        else ch = this->Ctl->ChangeChannelType(id, home ? static_cast<std::uint8_t>(s.Com) : kSpareCom);
        if (ch == nullptr) return false;
        Settle(*ch);
        return true;
    }

    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        const int packet = n % 200 + 1;
        // An alarm on loop 1, then its restore (sub-object 1 follows loop 1).
        const std::string msg = n % 2 == 0 ? qorsim::TarvoClass1(account, packet, {0x04, 0, 0, 0x00, 0})
                                           : qorsim::TarvoClass1(account, packet, {0x03, 0, 0x01, 0x11, 0});
        if (FUdp) {
            std::lock_guard guard(s.Mutex);
            if (++s.NextID == 0) s.NextID = 1;
            s.Net->Send(s.NextID, 0, msg);
            (void)s.Net->ReadAck(40);
        } else {
            std::lock_guard guard(s.Mutex);
            s.Serial->Send(msg);
            (void)s.Serial->ReadReply(40);
        }
    }
    bool PortFree(std::uint8_t id) const override {
        const auto& s = FSlots[id - 1];
        if (FUdp) {
            qor::platform::UdpSocket again;
            return again.Open(s.Port, qor::platform::kLoopbackIPv4);
        }
        return qor::platform::OpenReceiverPort(s.Com, 9600) != nullptr;
    }

    std::string Summary() const override { return FUdp ? UdpCounts::Now().Since(FUdpAtStart) : std::string(); }

protected:
    bool BSConnected(const TQoRxChannel& ch) const override {
        return static_cast<const TQoTarvoChannelBase&>(ch).BSConnected();
    }
    // The port asked for, where the socket is bound (or why it is not), and
    // what the link took and answered since its switch-on.
    std::string LinkDetail(const TQoRxChannel& channel) const override {
        const auto r = static_cast<const TQoTarvoChannelBase&>(channel).LinkReport();
        std::string out;
        if (FUdp) out += ", its port " + std::to_string(FSlots[channel.ID() - 1].Port);
        if (r.Open) out += FUdp ? ", bound " + AddressText(r.LocalAddress, r.LocalPort) : ", open";
        else if (r.OpenError != 0) out += std::string(", open failed: ") + std::strerror(r.OpenError);
        else out += ", closed";
        return out + ", took " + std::to_string(r.Received) + ", answered " + std::to_string(r.Answered);
    }
    // The station's own address, where it sends, and what it sent and heard.
    std::string SimDetail(std::uint8_t id) const override {
        if (!FUdp) return {};
        const auto& n = *FSlots[id - 1].Net;
        return "; station " + AddressText(n.Address(), n.Port()) + " sent " + std::to_string(n.Sent()) + " to port " +
               std::to_string(n.TargetPort()) +
               (n.SendFailures() != 0 ? " (" + std::to_string(n.SendFailures()) + " refused)" : std::string()) + ", " +
               std::to_string(n.Answered()) + " answered";
    }
    // Neither the station nor an object times out unless a row says so.
    void Settle(TQoRxChannel& channel) override {
        auto& ch = static_cast<TChannel&>(channel);
        ch.SetBSActivityTimeout(kRxNever);
        for (std::uint16_t i = 0; i < ch.ObjectCount(); ++i)
            TQoTarvoChannelBase::LinkStateOf(ch.GetObjectByIndex(i))->SetActivityTimeout(kRxNever);
    }

private:
    // The other kind's port while a channel is away from its own: never
    // opened, since a channel away is never switched on (so no test port).
    static constexpr std::uint16_t kSparePort = 9;
    static constexpr std::uint8_t kSpareCom = 250;

    void AddObjectTo(TChannel& ch, std::uint16_t account) {
        auto* o = ch.AddObject(account, u"");
        if (o == nullptr) return;
        o->SetActivityTimeout(kRxNever);
        if constexpr (std::is_same_v<TChannel, TQoTarvoChannel>) {
            if (account == Accounts().front()) {
                TQoObjectLoopMask loop1{};
                loop1[0] = 0x01;
                o->AddSubObject(1, u"")->SetLoopMask(loop1);
                o->SetExtMode(true);
            }
        }
    }

    struct Slot {
        std::mutex Mutex;
        unsigned Com = 0;
        std::uint16_t Port = 0;
        std::uint16_t NextID = 0;
        std::unique_ptr<qorsim::TarvoSerialStation> Serial;
        std::unique_ptr<qorsim::TarvoUdpStation> Net;
    };
    bool FUdp;
    bool FFlex;
    Slot FSlots[kMaxChannels];
    UdpCounts FUdpAtStart;
};

using TarvoSerialFleet = TarvoFleet<TQoTarvoController, TQoTarvoChannel>;
using TarvoFlexFleet = TarvoFleet<TQoTarvoFlexController, TQoTarvoFlexChannel>;

// A simulator of kind TSim for each channel slot, on a COM number of its own
// from the fleet's making to its end; the fleet's destructor ends its
// controller before the slots go.
template <class TSim>
class SimSlots {
public:
    struct Slot {
        std::mutex Mutex;
        unsigned Com = 0;
        std::unique_ptr<TSim> Sim;
    };
    SimSlots() {
        for (auto& s : FItems) {
            s.Com = linktest::NextCom();
            s.Sim = std::make_unique<TSim>();
            qorsim::BindCom(s.Com, s.Sim->SlavePath());
        }
    }
    ~SimSlots() {
        for (auto& s : FItems) ::unsetenv(("QOR_COM" + std::to_string(s.Com)).c_str());
    }
    SimSlots(const SimSlots&) = delete;
    SimSlots& operator=(const SimSlots&) = delete;
    Slot& operator[](std::size_t i) { return FItems[i]; }
    const Slot& operator[](std::size_t i) const { return FItems[i]; }

private:
    Slot FItems[kMaxChannels];
};

class NeskFleet : public RxFleet<TQoNeskController> {
public:
    NeskFleet() { Wire(); }
    ~NeskFleet() override { DestroyController(); }

    std::string Name() const override { return "Nesk"; }
    std::vector<std::uint16_t> Accounts() const override { return {1101, 1102}; }

    bool AddChannel(std::uint8_t id) override {
        Hold hold(Lock());
        if (!Ctl) return false;
        TQoNeskChannel* ch = Ctl->AddChannel(id, static_cast<std::uint8_t>(FSlots[id - 1].Com), u"");
        if (ch == nullptr) return false;
        this->MarkUsed(id);
        for (const std::uint16_t a : Accounts()) AddObjectTo(*ch, a);
        Settle(*ch);
        return true;
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        if (auto* ch = static_cast<TQoNeskChannel*>(Find(id))) AddObjectTo(*ch, account);
    }
    // The activity timer of the channels added (or loaded) from now on.
    void SetActivityMs(unsigned ms) { FActivityMs = ms; }

    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        qorsim::NeskEvent e;
        e.Account = account;
        e.Qualifier = n % 2 == 0 ? 'E' : 'R';
        e.Code = 130;
        e.Group = 1;
        e.Zone = 1;
        std::lock_guard guard(s.Mutex);
        s.Sim->Send(qorsim::NeskKind9(e));
        (void)s.Sim->ReadReply(40);
    }
    bool PortFree(std::uint8_t id) const override {
        return qor::platform::OpenReceiverPort(FSlots[id - 1].Com, kNeskBaudRate) != nullptr;
    }

protected:
    void Wire() override {
        RxFleet::Wire();
        Ctl->OnObjectMsg = [this](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t, std::uint8_t,
                                  std::uint8_t, const TQoTarvoEventMsg&) {
            J.Add({"MSG", ch, a});
        };
    }
    bool BSConnected(const TQoRxChannel& ch) const override {
        return static_cast<const TQoNeskChannel&>(ch).BSConnected();
    }
    // The receiver never counts as silent unless a row says so.
    void Settle(TQoRxChannel& ch) override { static_cast<TQoNeskChannel&>(ch).SetActivityTimerInterval(FActivityMs); }

private:
    void AddObjectTo(TQoNeskChannel& ch, std::uint16_t account) {
        auto* o = ch.AddObject(account, u"");
        if (o == nullptr || account != Accounts().front()) return;
        TQoObjectLoopMask zone1{};
        zone1[0] = 0x01;
        o->AddSubObject(1, u"")->SetLoopMask(zone1);
        o->SetExtMode(true);
    }

    std::atomic<unsigned> FActivityMs{600000};
    SimSlots<qorsim::NeskReceiverSim> FSlots;
};

// ---- Sedra: its own controller ----------------------------------------------

// Node 3 of every channel holds objects 10 (groups 10..13) and 20 (groups
// 20..23); object 10 has sub-object 1 on its first loop. Not in ext mode:
// a Sedra object's connection reports no sub-object, while its offline
// sequence reports each in ext mode, so the pairs of sub-objects would not
// balance by design.
class SedraFleet : public ListFleet<TQoSedraController, TQoSedraChannel> {
public:
    static constexpr std::uint8_t kNode = kSedraNode;

    SedraFleet() { Wire(); }
    ~SedraFleet() override { DestroyController(); }

    std::string Name() const override { return "Sedra"; }
    std::vector<std::uint16_t> Accounts() const override { return {10, 20}; }

    // For a caller that holds the receiver lock.
    TQoSedraNode* FindNode(std::uint8_t id) const {
        TQoSedraChannel* ch = Find(id);
        return ch && ch->Hub() ? ch->Hub()->GetNodeByID(kNode) : nullptr;
    }

    bool AddChannel(std::uint8_t id) override {
        auto& s = FSlots[id - 1];
        Hold hold(Lock());
        if (!Ctl) return false;
        TQoSedraChannel* ch = Ctl->AddChannel(id, static_cast<std::uint8_t>(s.Com), u"");
        if (ch == nullptr) return false;
        MarkUsed(id);
        Settle(*ch);
        ch->Hub()->AddNode(kNode, 2, u"");
        for (const std::uint16_t a : Accounts()) AddObject(id, a);
        return true;
    }
    void RemoveObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        if (TQoSedraNode* node = FindNode(id)) node->RemoveObjectByID(static_cast<std::uint8_t>(account));
    }
    void RemoveObjectThenSubObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        TQoSedraNode* node = FindNode(id);
        TQoSedraObject* object = node ? node->GetObjectByID(static_cast<std::uint8_t>(account)) : nullptr;
        if (object == nullptr) return;
        node->RemoveObject(object);
        object->RemoveSubObjectByID(1);
    }
    void AddObject(std::uint8_t id, std::uint16_t account) override {
        Hold hold(Lock());
        TQoSedraNode* node = FindNode(id);
        if (node == nullptr) return;
        TQoSedraObject* o = node->AddObject(static_cast<std::uint8_t>(account), 4, u"");
        if (o == nullptr || account != Accounts().front()) return;
        TQoObjectLoopMask first{};
        SetObjectLoopInMask(0, first, true);
        if (TQoSedraSubObject* sub = o->AddSubObject(1, u"")) sub->SetLoopMask(first);
    }
    int ObjectCount(std::uint8_t id) const override {
        Hold hold(Lock());
        const TQoSedraNode* node = FindNode(id);
        return node != nullptr ? node->ObjectCount() : 0;
    }
    std::vector<std::string> OnlineIn(std::uint8_t id) const override {
        Hold hold(Lock());
        std::vector<std::string> out;
        const TQoSedraChannel* ch = Find(id);
        if (ch == nullptr || ch->Hub() == nullptr) return out;
        if (ch->Hub()->Connected()) out.push_back("hub");
        for (std::uint8_t n = 0; n < ch->Hub()->NodeCount(); ++n) {
            const TQoSedraNode* node = ch->Hub()->GetNodeByIndex(n);
            for (std::uint8_t i = 0; i < node->ObjectCount(); ++i) {
                const TQoSedraObject* o = node->GetObjectByIndex(i);
                if (o->Connected() || o->Status() != kZelkStatusOffline)
                    out.push_back("object " + std::to_string(o->ID()));
            }
        }
        return out;
    }

    // One poll's records: the object's first group in alarm (or restored),
    // which brings it online; waits until the hub was polled again.
    void Send(std::uint8_t id, std::uint16_t account, int n) override {
        auto& s = FSlots[id - 1];
        std::lock_guard guard(s.Mutex);
        const int before = s.Sim->Polls();
        s.Sim->QueueRecords({qorsim::SedraGroupRecord(kNode, account, 2, 0, n % 2 == 0 ? 0x80 : 0x00)});
        (void)s.Sim->WaitFor([&] { return s.Sim->Polls() > before; }, 60);
    }
    bool PortFree(std::uint8_t id) const override {
        const auto port = qor::platform::CreateSerialPort();
        if (!port->Open(FSlots[id - 1].Sim->SlavePath())) return false;
        port->Close();
        return true;
    }

protected:
    void Wire() override {
        ListFleet::Wire();
        Ctl->OnHubConnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BC", ch}); };
        Ctl->OnHubDisconnected = [this](TQoObject*, std::uint8_t ch) { J.Add({"BD", ch}); };
        Ctl->OnObjectConnected = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t o) {
            J.Add({"OC", ch, o});
        };
        Ctl->OnObjectDisconnected = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t o) {
            J.Add({"OD", ch, o});
        };
        Ctl->OnSedraMsg = [this](TQoObject*, std::uint8_t ch, std::uint8_t, std::uint8_t a, const TQoSedraEventMsg&) {
            J.Add({"MSG", ch, a});
        };
    }
    // The modem lines come through the simulator's ports; short pauses.
    void Settle(TQoSedraChannel& ch) override {
        if (!IsRxChannelID(ch.ID())) return;
        const auto& s = FSlots[ch.ID() - 1];
        ch.SetPortFactory(s.Sim->PortFactory());
        ch.SetPauses({20, 20, 20});
    }

private:
    SimSlots<qorsim::SedraHubSim> FSlots;
};

void Record(TQoBolvaController& ctl, Journal& J) {
    auto link = [&J](const char* kind) {
        return [&J, kind](TQoObject*, std::uint8_t ch, std::uint16_t a, std::int64_t) { J.Add({kind, ch, a}); };
    };
    ctl.SetOnObjectConnected(link("OC"));
    ctl.SetOnObjectDisconnected(link("OD"));
    ctl.SetOnObjectResponseTimeout(link("OT"));
    ctl.SetOnRawMsg([&J](TQoObject*, std::uint8_t ch, std::int64_t dev, const std::string&) {
        J.Add({"RAW", ch, static_cast<std::uint32_t>(dev)});
    });
    ctl.SetOnZelkMobileObjectConnected(
        [&J](TQoObject*, std::uint32_t uid, std::uint8_t, double, double, std::int32_t, std::int32_t) {
            J.Add({"ZC", ChannelOfUID(uid), uid});
        });
    ctl.SetOnZelkMobileObjectDisconnected(
        [&J](TQoObject*, std::uint32_t uid, double, double, std::int32_t, std::int32_t) {
            J.Add({"ZD", ChannelOfUID(uid), uid});
        });
    ctl.SetOnZelkMobileObjectMsg([&J](TQoObject*, std::uint32_t uid, const TZelkEventExtMsg& m, std::uint8_t, double,
                                      double, std::int32_t, std::int32_t) {
        J.Add({"ZM", ChannelOfUID(uid), uid, m.Code});
    });
}

void Record(TQoIPController& ctl, Journal& J) {
    ctl.OnObjectConnected.Set([&J](TQoObject*, std::uint16_t a) { J.Add({"OC", 0, a}); });
    ctl.OnObjectDisconnected.Set([&J](TQoObject*, std::uint16_t a) { J.Add({"OD", 0, a}); });
    ctl.OnRawMsg.Set([&J](TQoObject*, std::uint16_t a, const std::string&) { J.Add({"RAW", 0, a}); });
    ctl.OnZelkObjectConnected.Set([&J](TQoObject*, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
        J.Add({"ZC", 0, uid});
    });
    ctl.OnZelkObjectDisconnected.Set([&J](TQoObject*, std::uint32_t uid) { J.Add({"ZD", 0, uid}); });
    ctl.OnZelkObjectMsg.Set(
        [&J](TQoObject*, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t, const TZelkStatusExt&, bool) {
            J.Add({"ZM", 0, uid, m.Code});
        });
}


void SetTarvoTimeouts(Fleet& tarvo, std::uint8_t id, std::uint16_t objectTicks, std::uint16_t stationTicks) {
    if (auto* serial = dynamic_cast<TarvoSerialFleet*>(&tarvo))
        serial->SetTimeouts(id, objectTicks, stationTicks);
    else
        dynamic_cast<TarvoFlexFleet&>(tarvo).SetTimeouts(id, objectTicks, stationTicks);
}

void SetNeskActivityMs(Fleet& nesk, unsigned ms) { dynamic_cast<NeskFleet&>(nesk).SetActivityMs(ms); }

const std::vector<Family>& ThreadedFamilies() {
    static const std::vector<Family> families = {
        {"TarvoSerial", [] { return std::make_unique<TarvoSerialFleet>(false, false); }},
        {"TarvoUdp", [] { return std::make_unique<TarvoSerialFleet>(true, false); }},
        {"TarvoFlex", [] { return std::make_unique<TarvoFlexFleet>(true, true); }},
        {"Nesk", [] { return std::make_unique<NeskFleet>(); }},
        {"Sedra", [] { return std::make_unique<SedraFleet>(); }},
    };
    return families;
}

}  // namespace rxfleet
