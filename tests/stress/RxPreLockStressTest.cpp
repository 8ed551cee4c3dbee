// A host's call through a reference (TRxRef) that takes the receiver lock
// itself, while a handler on another thread removes the item, its owner or
// its channel, or loads the controller, before the call has the lock. Such
// a call reads nothing of the tree before it holds the lock: on an item
// removed meanwhile it acts on the detached remains alone, raises nothing
// on the live controller and changes nothing of the live tree. A remove
// that names a child removes that very child, never another one that took
// its ID meanwhile.
//
// Every call meets every removal that takes its item away, in two orders of
// the threads:
// - Waiting: the host holds the lock, starts the call on a thread of its
//   own, waits until that thread waits for the lock, removes and lets go.
//   Nothing is raised after the removal, and the live tree stays as the
//   removal left it.
// - Racing: the call and the removal start together, ordered by the
//   receiver lock alone, round after round. test.sh runs this under
//   ThreadSanitizer, which reports a read of the tree made before the lock
//   (the waiting order hides it: the wait for a waiter and the lock share a
//   mutex). Whichever thread wins a round, every event raised names an item
//   of the live tree, with a UID, and the live tree ends as the removal
//   alone leaves it.
//
// The channels stay off and their objects offline, as a removal leaves
// them; a switch-on that wins its race finds no port (COM 0 leads nowhere).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoStream.h"
#include "receivers/QoRxHost.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/receivers/RxTestAccess.h"
#include "tests/sim/receivers/SimTarvoStation.h"
#include "tests/stress/RxFleetSupport.h"

namespace {

// Only ends a test that hangs.
constexpr int kCeilingMs = 30000;
// Rounds of each racing row: the removal takes the lock first in about half
// of them.
constexpr int kRounds = 100;

enum class Family { Tarvo, TarvoUdp, TarvoFlex, Nesk, Sedra };

// What the other thread does, under the lock.
enum class Act {
    ObjectRemoved,      // object 0x1234 of channel 1 (Sedra: object 10 of node 3)
    ObjectReplaced,     // removed, and a new object with its ID added
    SubObjectReplaced,  // sub-object 1 of that object removed, a new one 1 added
    NodeRemoved,        // Sedra: node 3 of channel 1
    NodeReplaced,       // removed, and a new node 3 added
    ChannelRemoved,     // channel 1
    ChannelReplaced,    // removed, and a new channel 1 added
    ControllerLoaded,   // the tree as it was built, loaded into the controller
};

// The level of the item a call goes through.
enum class Level { Controller, Channel, Hub, Node, Object };

constexpr std::uint16_t kAccount = 0x1234;
constexpr std::uint8_t kSedraObject = 10;
constexpr std::uint8_t kSedraNode = 3;

// ---- what the live controller raises -------------------------------------------

struct Heard {
    std::string Kind;
    bool Zelk = false;
    std::uint32_t UID = 0;
    // The sender was in the live tree (or was the controller) when raised.
    bool SenderLive = false;
    std::string Text() const {
        std::ostringstream o;
        o << Kind << (Zelk ? " uid " + std::to_string(UID) : std::string())
          << (SenderLive ? "" : " from a removed item");
        return o.str();
    }
};

// Every tree event of a controller. A handler runs under the receiver lock,
// so whether its sender is still in the live tree is asked there.
class Recorder {
public:
    void Add(const char* kind, TQoObject* sender, bool zelk = false, std::uint32_t uid = 0) {
        const bool live = dynamic_cast<TRxTreeRoot*>(sender) != nullptr || RxInLiveTree(sender);
        std::lock_guard guard(FMutex);
        FHeard.push_back({kind, zelk, uid, live});
    }
    std::vector<Heard> Take() {
        std::lock_guard guard(FMutex);
        std::vector<Heard> out;
        out.swap(FHeard);
        return out;
    }

    void Attach(TZelkEventSource& z) {
        z.OnZelkObjectConnected = [this](TQoObject* s, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            Add("ZelkObjectConnected", s, true, uid);
        };
        z.OnZelkObjectDisconnected = [this](TQoObject* s, std::uint32_t uid) {
            Add("ZelkObjectDisconnected", s, true, uid);
        };
        z.OnZelkObjectMsg = [this](TQoObject* s, std::uint32_t uid, const TZelkEventMsg&, std::uint8_t,
                                   const TZelkStatusExt&, bool) { Add("ZelkObjectMsg", s, true, uid); };
        z.OnZelkObjectStatus = [this](TQoObject* s, std::uint32_t uid, std::uint8_t, const TZelkStatusExt&, bool) {
            Add("ZelkObjectStatus", s, true, uid);
        };
    }
    void Attach(TRxLinkEventSource& l) {
        l.OnBSConnected = [this](TQoObject* s, std::uint8_t) { Add("BSConnected", s); };
        l.OnBSDisconnected = [this](TQoObject* s, std::uint8_t) { Add("BSDisconnected", s); };
        l.OnBSResponseTimeout = [this](TQoObject* s, std::uint8_t) { Add("BSResponseTimeout", s); };
        l.OnObjectConnected = [this](TQoObject* s, std::uint8_t, std::uint16_t) { Add("ObjectConnected", s); };
        l.OnObjectDisconnected = [this](TQoObject* s, std::uint8_t, std::uint16_t) { Add("ObjectDisconnected", s); };
        l.OnObjectResponseTimeout = [this](TQoObject* s, std::uint8_t, std::uint16_t) {
            Add("ObjectResponseTimeout", s);
        };
        l.OnRawMsg = [this](TQoObject* s, std::uint8_t, std::uint16_t, std::uint8_t, const std::string&) {
            Add("RawMsg", s);
        };
    }
    void Attach(TQoSedraController& c) {
        Attach(static_cast<TZelkEventSource&>(c));
        c.OnHubConnected = [this](TQoObject* s, std::uint8_t) { Add("HubConnected", s); };
        c.OnHubDisconnected = [this](TQoObject* s, std::uint8_t) { Add("HubDisconnected", s); };
        c.OnObjectConnected = [this](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t) {
            Add("ObjectConnected", s);
        };
        c.OnObjectDisconnected = [this](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t) {
            Add("ObjectDisconnected", s);
        };
        c.OnGroupConnected = [this](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t) {
            Add("GroupConnected", s);
        };
        c.OnGroupDisconnected = [this](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t) {
            Add("GroupDisconnected", s);
        };
        c.OnSedraMsg = [this](TQoObject* s, std::uint8_t, std::uint8_t, std::uint8_t, const TQoSedraEventMsg&) {
            Add("SedraMsg", s);
        };
    }

private:
    std::mutex FMutex;
    std::vector<Heard> FHeard;
};

std::string Texts(const std::vector<Heard>& heard) {
    std::string out;
    for (const Heard& h : heard) out += "\n  " + h.Text();
    return out;
}

// ---- the tree, by family ---------------------------------------------------------

TQoObject* AddChannelTo(TQoObject* ctl, Family f, std::uint8_t id) {
    switch (f) {
        case Family::Tarvo: return static_cast<TQoTarvoController*>(ctl)->AddChannel(id, std::uint8_t{0}, u"channel");
        case Family::TarvoUdp:
            return static_cast<TQoTarvoController*>(ctl)->AddChannel(id, std::uint16_t{0}, std::uint8_t{7}, u"channel");
        case Family::TarvoFlex:
            return static_cast<TQoTarvoFlexController*>(ctl)->AddChannel(id, std::uint8_t{0}, u"channel");
        case Family::Nesk: return static_cast<TQoNeskController*>(ctl)->AddChannel(id, 0, u"channel");
        case Family::Sedra: return static_cast<TQoSedraController*>(ctl)->AddChannel(id, 0, u"channel");
    }
    return nullptr;
}

// An object of a channel (Sedra: of a node, two groups from address id).
TQoObject* AddObjectTo(TQoObject* owner, std::uint16_t id) {
    if (auto* t = dynamic_cast<TQoTarvoChannel*>(owner)) return t->AddObject(id, u"object");
    if (auto* x = dynamic_cast<TQoTarvoFlexChannel*>(owner)) return x->AddObject(id, u"object");
    if (auto* n = dynamic_cast<TQoNeskChannel*>(owner)) return n->AddObject(id, u"object");
    if (auto* s = dynamic_cast<TQoSedraNode*>(owner)) return s->AddObject(static_cast<std::uint8_t>(id), 2, u"object");
    return nullptr;
}

TQoObject* AddSubObjectTo(TQoObject* object, std::uint8_t id) {
    if (auto* t = dynamic_cast<TQoTarvoObject*>(object)) return t->AddSubObject(id, u"sub-object");
    if (auto* n = dynamic_cast<TQoNeskObject*>(object)) return n->AddSubObject(id, u"sub-object");
    if (auto* s = dynamic_cast<TQoSedraObject*>(object)) return s->AddSubObject(id, u"sub-object");
    return nullptr;
}

void SetExtModeOf(TQoObject* object, bool value) {
    if (auto* z = dynamic_cast<TQoRxZonedObject*>(object)) z->SetExtMode(value);
    if (auto* s = dynamic_cast<TQoSedraObject*>(object)) s->SetExtMode(value);
}

// One tree of a family: channels 1 and 2, each with the same objects (Tarvo,
// TarvoFlex, Nesk: objects 0x1234 and 0x99, the first in ext mode with
// sub-objects 1 and 2 where the family has them; Sedra: nodes 3 and 4, node
// 3 with objects 10 and 20, object 10 in ext mode with sub-objects 1 and 2).
// Its references name channel 1 and, below it, object 0x1234 (or 10) and
// sub-object 1 with their owners; they keep what the removals take.
struct Rig {
    Family Of = Family::Tarvo;
    // Before the controller: its end may still raise.
    std::unique_ptr<Recorder> Heard = std::make_unique<Recorder>();
    std::unique_ptr<TQoObject> Controller;
    std::vector<std::uint8_t> Stored;
    TRxRef<TQoObject> Channel, Hub, Node, Object, Sub;
    // Under the lock.
    std::function<void(Act)> Do;

    std::vector<std::uint8_t> Save() const {
        TQoMemoryStream out;
        Controller->SaveChildItemsToStream(out);
        return out.Bytes();
    }
};

Rig MakeRig(Family f) {
    Rig r;
    r.Of = f;
    switch (f) {
        case Family::Tarvo:
        case Family::TarvoUdp: {
            auto c = std::make_unique<TQoTarvoController>();
            r.Heard->Attach(static_cast<TZelkEventSource&>(*c));
            r.Heard->Attach(static_cast<TRxLinkEventSource&>(*c));
            r.Controller = std::move(c);
            break;
        }
        case Family::TarvoFlex: {
            auto c = std::make_unique<TQoTarvoFlexController>();
            r.Heard->Attach(static_cast<TZelkEventSource&>(*c));
            r.Heard->Attach(static_cast<TRxLinkEventSource&>(*c));
            r.Controller = std::move(c);
            break;
        }
        case Family::Nesk: {
            auto c = std::make_unique<TQoNeskController>();
            r.Heard->Attach(static_cast<TZelkEventSource&>(*c));
            r.Heard->Attach(static_cast<TRxLinkEventSource&>(*c));
            r.Controller = std::move(c);
            break;
        }
        case Family::Sedra: {
            auto c = std::make_unique<TQoSedraController>(nullptr);
            r.Heard->Attach(*c);
            r.Controller = std::move(c);
            break;
        }
    }
    TQoObject* ctl = r.Controller.get();
    std::lock_guard hold(RxTreeLock());
    TQoObject* channel = nullptr;
    TQoObject* hub = nullptr;
    TQoObject* node = nullptr;
    TQoObject* object = nullptr;
    TQoObject* sub = nullptr;
    for (std::uint8_t id : {1, 2}) {
        TQoObject* ch = AddChannelTo(ctl, f, id);
        TQoObject* owner = ch;
        if (f == Family::Sedra) {
            TQoSedraHub* h = static_cast<TQoSedraChannel*>(ch)->Hub();
            owner = h->AddNode(kSedraNode, 2, u"node");
            h->AddNode(4, 2, u"node");
            if (id == 1) {
                hub = h;
                node = owner;
            }
        }
        TQoObject* o = AddObjectTo(owner, f == Family::Sedra ? kSedraObject : kAccount);
        AddObjectTo(owner, f == Family::Sedra ? 20 : 0x99);
        TQoObject* s = nullptr;
        if (f != Family::TarvoFlex) {
            SetExtModeOf(o, true);
            s = AddSubObjectTo(o, 1);
            AddSubObjectTo(o, 2);
        }
        if (id == 1) {
            channel = ch;
            object = o;
            sub = s;
        }
    }
    r.Stored = r.Save();
    r.Channel = TRxRef(channel);
    r.Hub = TRxRef(hub);
    r.Node = TRxRef(node);
    r.Object = TRxRef(object);
    r.Sub = TRxRef(sub);
    // The pointers stay valid: the references keep what is removed.
    r.Do = [f, ctl, channel, node, hub, object, stored = r.Stored](Act a) {
        auto removeObject = [&] {
            if (f == Family::Sedra) static_cast<TQoSedraNode*>(node)->RemoveObjectByID(kSedraObject);
            else static_cast<TQoRxChannel*>(channel)->RemoveObjectByID(kAccount);
        };
        auto removeChannel = [&] {
            if (f == Family::Sedra)
                static_cast<TQoSedraController*>(ctl)->RemoveChannel(static_cast<TQoSedraChannel*>(channel));
            else static_cast<TQoRxController*>(ctl)->RemoveChannel(static_cast<TQoRxChannel*>(channel));
        };
        switch (a) {
            case Act::ObjectRemoved: removeObject(); break;
            case Act::ObjectReplaced:
                removeObject();
                AddObjectTo(f == Family::Sedra ? node : channel, f == Family::Sedra ? kSedraObject : kAccount);
                break;
            case Act::SubObjectReplaced:
                if (f == Family::Sedra) static_cast<TQoSedraObject*>(object)->RemoveSubObjectByID(1);
                else static_cast<TQoRxZonedObject*>(object)->RemoveSubObjectByID(1);
                AddSubObjectTo(object, 1);
                break;
            case Act::NodeRemoved: static_cast<TQoSedraHub*>(hub)->RemoveNodeByID(kSedraNode); break;
            case Act::NodeReplaced:
                static_cast<TQoSedraHub*>(hub)->RemoveNodeByID(kSedraNode);
                static_cast<TQoSedraHub*>(hub)->AddNode(kSedraNode, 2, u"node");
                break;
            case Act::ChannelRemoved: removeChannel(); break;
            case Act::ChannelReplaced:
                removeChannel();
                AddChannelTo(ctl, f, 1);
                break;
            case Act::ControllerLoaded: {
                TQoMemoryStream in(stored);
                ctl->LoadChildItemsFromStream(in);
                break;
            }
        }
    };
    return r;
}

// ---- the live tree as text -----------------------------------------------------

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

template <class T>
bool SerialPort(const TQoObject* x, std::ostringstream& o) {
    const auto* c = dynamic_cast<const T*>(x);
    if (c != nullptr) o << " port " << +c->Port();
    return c != nullptr;
}

template <class T>
bool NetPort(const TQoObject* x, std::ostringstream& o) {
    const auto* c = dynamic_cast<const T*>(x);
    if (c != nullptr)
        o << " port " << c->Port() << " monitor " << +c->MonitorID() << " bind " << c->BindAddress() << " station "
          << c->StationAddress();
    return c != nullptr;
}

// What a host could tell of one item: its kind, ID, settings and state.
std::string Describe(const TQoObject* x) {
    std::ostringstream o;
    o << x->ClassName();
    if (const auto* ch = dynamic_cast<const TQoRxChannel*>(x)) {
        o << " " << +ch->ID() << " '" << Narrow(ch->Description()) << "' on " << ch->Active();
        (void)(SerialPort<TQoTarvoSerialChannel>(x, o) || SerialPort<TQoTarvoFlexSerialChannel>(x, o) ||
               NetPort<TQoTarvoNetChannel>(x, o) || NetPort<TQoTarvoFlexNetChannel>(x, o) ||
               SerialPort<TQoNeskChannel>(x, o));
        if (const auto* n = dynamic_cast<const TQoNeskChannel*>(x)) o << " interval " << n->ActivityTimerInterval();
    } else if (const auto* ob = dynamic_cast<const TQoRxObject*>(x)) {
        o << " " << ob->ID() << " '" << Narrow(ob->Description()) << "' ext " << ob->ExtMode() << " connected "
          << ob->Connected() << " status " << +ob->Status();
        if (const auto* z = dynamic_cast<const TQoRxZonedObject*>(x)) o << " redirect " << z->RedirectSubObjectAlarms();
    } else if (const auto* s = dynamic_cast<const TQoRxSubObject*>(x)) {
        o << " " << +s->ID() << " '" << Narrow(s->Description()) << "' status " << +s->Status();
    } else if (const auto* sc = dynamic_cast<const TQoSedraChannel*>(x)) {
        o << " " << +sc->ID() << " '" << Narrow(sc->Description()) << "' on " << sc->Active() << " port "
          << +sc->Port();
    } else if (const auto* h = dynamic_cast<const TQoSedraHub*>(x)) {
        o << " '" << Narrow(h->Description()) << "' connected " << h->Connected();
    } else if (const auto* n = dynamic_cast<const TQoSedraNode*>(x)) {
        o << " " << +n->ID() << " type " << +n->NodeType() << " '" << Narrow(n->Description()) << "'";
    } else if (const auto* so = dynamic_cast<const TQoSedraObject*>(x)) {
        o << " " << +so->ID() << " groups " << +so->StartAddress() << "+" << +so->GroupNum() << " '"
          << Narrow(so->Description()) << "' ext " << so->ExtMode() << " redirect " << so->RedirectSubObjectAlarms()
          << " connected " << so->Connected();
    } else if (const auto* ss = dynamic_cast<const TQoSedraSubObject*>(x)) {
        o << " " << +ss->ID() << " '" << Narrow(ss->Description()) << "'";
    }
    return o.str();
}

void Walk(const TQoObject* x, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + Describe(x) + "\n";
    for (std::size_t i = 0; i < x->ItemCount(); ++i) Walk(x->Item(i), depth + 1, out);
}

// The live tree under the controller (the caller holds the lock).
std::string Shape(const Rig& r) {
    std::string out;
    for (std::size_t i = 0; i < r.Controller->ItemCount(); ++i) Walk(r.Controller->Item(i), 0, out);
    return out;
}

// ---- the calls ----------------------------------------------------------------

template <class T>
T* As(const TRxRef<TQoObject>& ref) {
    return dynamic_cast<T*>(ref.Kept());
}

// One call through the rig's references, on the item of its level.
struct CallRow {
    const char* Name;
    Level Of;
    std::vector<Family> Families;
    // Removals beyond those that take the item away: the identity cases.
    std::vector<Act> Extra;
    std::function<void(Rig&)> Make;
};

const std::vector<Family> kZoned = {Family::Tarvo, Family::Nesk, Family::Sedra};
const std::vector<Family> kRxChannels = {Family::Tarvo, Family::TarvoUdp, Family::TarvoFlex, Family::Nesk};
const std::vector<Family> kAll = {Family::Tarvo, Family::TarvoUdp, Family::TarvoFlex, Family::Nesk, Family::Sedra};

void SetPortOf(TQoObject* x, std::uint16_t port) {
    if (auto* t = dynamic_cast<TQoTarvoChannelBase*>(x)) t->SetLinkSettings(port, 7);
    if (auto* n = dynamic_cast<TQoNeskChannel*>(x)) n->SetPort(static_cast<std::uint8_t>(port));
    if (auto* s = dynamic_cast<TQoSedraChannel*>(x)) s->SetPort(static_cast<std::uint8_t>(port));
}

const std::vector<CallRow>& Calls() {
    static const std::vector<CallRow> rows = {
        // Objects with sub-objects (Tarvo, Nesk, Sedra).
        {"ObjectSetExtMode", Level::Object, kZoned, {}, [](Rig& r) { SetExtModeOf(r.Object.Kept(), false); }},
        {"ObjectSetRedirectSubObjectAlarms", Level::Object, kZoned, {},
         [](Rig& r) {
             if (auto* z = As<TQoRxZonedObject>(r.Object)) z->SetRedirectSubObjectAlarms(true);
             if (auto* s = As<TQoSedraObject>(r.Object)) s->SetRedirectSubObjectAlarms(true);
         }},
        {"ObjectAddSubObject", Level::Object, kZoned, {}, [](Rig& r) { AddSubObjectTo(r.Object.Kept(), 7); }},
        {"ObjectRemoveSubObjectByID", Level::Object, kZoned, {},
         [](Rig& r) {
             if (auto* z = As<TQoRxZonedObject>(r.Object)) z->RemoveSubObjectByID(1);
             if (auto* s = As<TQoSedraObject>(r.Object)) s->RemoveSubObjectByID(1);
         }},
        {"ObjectRemoveSubObject", Level::Object, kZoned, {Act::SubObjectReplaced},
         [](Rig& r) {
             if (auto* z = As<TQoRxZonedObject>(r.Object)) z->RemoveSubObject(As<TQoRxSubObject>(r.Sub));
             if (auto* s = As<TQoSedraObject>(r.Object)) s->RemoveSubObject(As<TQoSedraSubObject>(r.Sub));
         }},
        // Sedra nodes: tree edits and node commands (the channel is off: they fail).
        {"NodeAddObject", Level::Node, {Family::Sedra}, {}, [](Rig& r) { AddObjectTo(r.Node.Kept(), 40); }},
        {"NodeRemoveObjectByID", Level::Node, {Family::Sedra}, {},
         [](Rig& r) { As<TQoSedraNode>(r.Node)->RemoveObjectByID(kSedraObject); }},
        {"NodeRemoveObject", Level::Node, {Family::Sedra}, {Act::ObjectReplaced},
         [](Rig& r) { As<TQoSedraNode>(r.Node)->RemoveObject(As<TQoSedraObject>(r.Object)); }},
        {"NodeCheckNode", Level::Node, {Family::Sedra}, {},
         [](Rig& r) { EXPECT_FALSE(As<TQoSedraNode>(r.Node)->CheckNode()); }},
        {"NodeClearNodeObjects", Level::Node, {Family::Sedra}, {},
         [](Rig& r) { EXPECT_EQ(As<TQoSedraNode>(r.Node)->ClearNodeObjects(), kSedraCommandFailed); }},
        // The Sedra hub.
        {"HubAddNode", Level::Hub, {Family::Sedra}, {}, [](Rig& r) { As<TQoSedraHub>(r.Hub)->AddNode(9, 2, u""); }},
        {"HubRemoveNodeByID", Level::Hub, {Family::Sedra}, {},
         [](Rig& r) { As<TQoSedraHub>(r.Hub)->RemoveNodeByID(kSedraNode); }},
        {"HubRemoveNode", Level::Hub, {Family::Sedra}, {Act::NodeReplaced},
         [](Rig& r) { As<TQoSedraHub>(r.Hub)->RemoveNode(As<TQoSedraNode>(r.Node)); }},
        {"HubGetFWVer", Level::Hub, {Family::Sedra}, {},
         [](Rig& r) {
             std::uint8_t version = 0;
             double date = 0;
             EXPECT_FALSE(As<TQoSedraHub>(r.Hub)->GetFWVer(version, date));
         }},
        // Channels.
        {"ChannelAddObject", Level::Channel, kRxChannels, {}, [](Rig& r) { AddObjectTo(r.Channel.Kept(), 0x55); }},
        {"ChannelRemoveObjectByID", Level::Channel, kRxChannels, {},
         [](Rig& r) { As<TQoRxChannel>(r.Channel)->RemoveObjectByID(kAccount); }},
        {"ChannelRemoveObject", Level::Channel, kRxChannels, {Act::ObjectReplaced},
         [](Rig& r) { As<TQoRxChannel>(r.Channel)->RemoveObject(As<TQoRxObject>(r.Object)); }},
        {"ChannelSetID", Level::Channel, kAll, {},
         [](Rig& r) {
             if (auto* c = As<TQoRxChannel>(r.Channel)) c->SetID(5);
             if (auto* s = As<TQoSedraChannel>(r.Channel)) s->SetID(5);
         }},
        {"ChannelSetPort", Level::Channel, kAll, {}, [](Rig& r) { SetPortOf(r.Channel.Kept(), 9); }},
        {"ChannelSwitchOn", Level::Channel, {Family::Tarvo, Family::TarvoFlex, Family::Nesk, Family::Sedra}, {},
         [](Rig& r) {
             if (auto* c = As<TQoRxChannel>(r.Channel)) {
                 c->SetActive(true);
                 EXPECT_FALSE(c->Active());
             }
             if (auto* s = As<TQoSedraChannel>(r.Channel)) {
                 s->SetActive(true);
                 EXPECT_FALSE(s->Active());
             }
         }},
        {"ChannelSwitchOff", Level::Channel, kAll, {},
         [](Rig& r) {
             if (auto* c = As<TQoRxChannel>(r.Channel)) c->SetActive(false);
             if (auto* s = As<TQoSedraChannel>(r.Channel)) s->SetActive(false);
         }},
        {"ChannelUpdateObjectState", Level::Channel, {Family::Tarvo, Family::TarvoUdp, Family::TarvoFlex}, {},
         [](Rig& r) { As<TQoTarvoChannelBase>(r.Channel)->UpdateObjectState(); }},
        {"ChannelParseMessage", Level::Channel, {Family::Tarvo, Family::TarvoUdp, Family::TarvoFlex}, {},
         [](Rig& r) {
             bool noReply = false;
             EXPECT_FALSE(TRxTestAccess::ParseMessage(*As<TQoTarvoChannelBase>(r.Channel), qorsim::TarvoBaseStation(0, 1),
                                                       noReply));
         }},
        {"ChannelSetActivityTimerInterval", Level::Channel, {Family::Nesk}, {},
         [](Rig& r) { As<TQoNeskChannel>(r.Channel)->SetActivityTimerInterval(5000); }},
        {"ChannelSetMonitorID", Level::Channel, {Family::TarvoUdp}, {},
         [](Rig& r) { As<TQoTarvoNetChannel>(r.Channel)->SetMonitorID(9); }},
        {"ChannelSetBindAddress", Level::Channel, {Family::TarvoUdp}, {},
         [](Rig& r) { As<TQoTarvoNetChannel>(r.Channel)->SetBindAddress(0x7F000001); }},
        {"ChannelSetStationAddress", Level::Channel, {Family::TarvoUdp}, {},
         [](Rig& r) { As<TQoTarvoNetChannel>(r.Channel)->SetStationAddress(0x7F000001); }},
        // The live controller, given the kept channel.
        {"ControllerRemoveChannel", Level::Controller, kAll, {Act::ChannelReplaced},
         [](Rig& r) {
             if (auto* c = As<TQoRxChannel>(r.Channel))
                 static_cast<TQoRxController*>(r.Controller.get())->RemoveChannel(c);
             if (auto* s = As<TQoSedraChannel>(r.Channel))
                 static_cast<TQoSedraController*>(r.Controller.get())->RemoveChannel(s);
         }},
    };
    return rows;
}

// The removals that take an item of that level away.
std::vector<Act> Removals(Level level, Family f) {
    switch (level) {
        case Level::Object:
            if (f == Family::Sedra)
                return {Act::ObjectRemoved, Act::NodeRemoved, Act::ChannelRemoved, Act::ControllerLoaded};
            return {Act::ObjectRemoved, Act::ChannelRemoved, Act::ControllerLoaded};
        case Level::Node: return {Act::NodeRemoved, Act::ChannelRemoved, Act::ControllerLoaded};
        case Level::Hub:
        case Level::Channel: return {Act::ChannelRemoved, Act::ControllerLoaded};
        case Level::Controller: return {Act::ControllerLoaded};
    }
    return {};
}

struct Case {
    const CallRow* Row;
    Family Of;
    Act What;
};

const char* FamilyName(Family f) {
    switch (f) {
        case Family::Tarvo: return "Tarvo";
        case Family::TarvoUdp: return "TarvoUdp";
        case Family::TarvoFlex: return "TarvoFlex";
        case Family::Nesk: return "Nesk";
        case Family::Sedra: return "Sedra";
    }
    return "";
}

const char* ActName(Act a) {
    switch (a) {
        case Act::ObjectRemoved: return "ObjectRemoved";
        case Act::ObjectReplaced: return "ObjectReplaced";
        case Act::SubObjectReplaced: return "SubObjectReplaced";
        case Act::NodeRemoved: return "NodeRemoved";
        case Act::NodeReplaced: return "NodeReplaced";
        case Act::ChannelRemoved: return "ChannelRemoved";
        case Act::ChannelReplaced: return "ChannelReplaced";
        case Act::ControllerLoaded: return "ControllerLoaded";
    }
    return "";
}

std::string CaseName(const Case& c) {
    return std::string(FamilyName(c.Of)) + "_" + c.Row->Name + "_" + ActName(c.What);
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const CallRow& row : Calls())
        for (Family f : row.Families) {
            std::vector<Act> acts = Removals(row.Of, f);
            acts.insert(acts.end(), row.Extra.begin(), row.Extra.end());
            for (Act a : acts) cases.push_back({&row, f, a});
        }
    return cases;
}

std::string ParamName(const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param); }

void PrintTo(const Case& c, std::ostream* os) { *os << CaseName(c); }

// ---- the two orders ---------------------------------------------------------------

class PreLockWaiting : public ::testing::TestWithParam<Case> {};

// The removal lands while the call waits for the lock: the call finds its
// item removed and acts on nothing of the live tree.
TEST_P(PreLockWaiting, TheCallFindsItsItemGoneAndTouchesNothingLive) {
    const Case c = GetParam();
    RegisterQoClasses();
    ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    const rxfleet::Watchdog watchdog(CaseName(c), rxfleet::kRowCeiling);
    Rig rig = MakeRig(c.Of);
    std::vector<std::uint8_t> tree;
    std::string shape;
    bool waited = false;
    std::thread caller;
    {
        std::lock_guard hold(RxTreeLock());
        caller = std::thread([&] { c.Row->Make(rig); });
        waited = TRxTestAccess::WaitForWaiter(RxTreeLock(), kCeilingMs, caller.get_id());
        rig.Do(c.What);
        tree = rig.Save();
        shape = Shape(rig);
        // What the removal itself raised is not the call's.
        (void)rig.Heard->Take();
    }
    caller.join();
    EXPECT_TRUE(waited) << "the call did not wait for the receiver lock";
    const std::vector<Heard> heard = rig.Heard->Take();
    EXPECT_TRUE(heard.empty()) << "a call on a removed item raised on the live controller:" << Texts(heard);
    std::lock_guard hold(RxTreeLock());
    EXPECT_EQ(Shape(rig), shape) << "a call on a removed item changed the live tree";
    EXPECT_EQ(rig.Save(), tree) << "a call on a removed item changed the live tree";
}

INSTANTIATE_TEST_SUITE_P(Rx, PreLockWaiting, ::testing::ValuesIn(Cases()), ParamName);

class PreLockRacing : public ::testing::TestWithParam<Case> {};

// The call and the removal start together, ordered by the receiver lock
// alone. Whichever wins, nothing raised names a removed item or lacks its
// UID, and the live tree ends as the removal alone leaves it.
TEST_P(PreLockRacing, WhicheverThreadWinsOnlyTheLiveTreeIsReported) {
    const Case c = GetParam();
    RegisterQoClasses();
    ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    const rxfleet::Watchdog watchdog(CaseName(c), rxfleet::kRowCeiling);
    std::string expected;
    {
        Rig alone = MakeRig(c.Of);
        std::lock_guard hold(RxTreeLock());
        alone.Do(c.What);
        expected = Shape(alone);
    }
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        Rig rig = MakeRig(c.Of);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        const auto start = [&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
        };
        std::thread caller([&] {
            start();
            c.Row->Make(rig);
        });
        std::thread remover([&] {
            start();
            std::lock_guard hold(RxTreeLock());
            rig.Do(c.What);
        });
        while (ready.load() < 2) std::this_thread::yield();
        go = true;
        caller.join();
        remover.join();
        for (const Heard& h : rig.Heard->Take()) {
            EXPECT_TRUE(h.SenderLive && (!h.Zelk || h.UID != 0))
                << "round " << round << ": raised for an item out of the live tree: " << h.Text();
        }
        std::lock_guard hold(RxTreeLock());
        EXPECT_EQ(Shape(rig), expected) << "round " << round << ": the live tree is not as the removal left it";
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, PreLockRacing, ::testing::ValuesIn(Cases()), ParamName);

}  // namespace
