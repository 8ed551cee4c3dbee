// What the host's handlers may do inside the controller's events: switch the
// server off, remove the event's object, ask a panel (which pumps), edit the
// tree. Every handler kind with every act, against simulated panels over
// loopback: the act returns, nothing but offline reports follows a switch-off
// or a removal, a connection's lines stay in order, and once the server is
// off no object is online, every status reads offline, each object was
// reported offline once for each time it came online, and the port is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/receivers/ip/IpTestSupport.h"

using namespace iptest;
using qorsim::IPDeviceKind;
using qorsim::SimIPPanel;

namespace {

using Events = std::vector<std::string>;

// Panel 42 (two sub-objects, ExtMode), hub 9 with hub object 2, panel 43.
struct Scene {
    explicit Scene(bool panelOnline) {
        Panel42 = static_cast<TQoIPObject*>(rig.C.AddObject(42, false, u""));
        Panel42->AddSubObject(1, u"")->SetLoopMask({0x01, 0, 0, 0, 0, 0, 0, 0});
        Panel42->AddSubObject(2, u"")->SetLoopMask({0x02, 0, 0, 0, 0, 0, 0, 0});
        Panel42->SetExtMode(true);
        static_cast<TQoIPHub*>(rig.C.AddObject(9, true, u""))->AddHubObject(2, u"");
        rig.C.AddObject(43, false, u"");
        Ready = rig.Activate() && rig.Online(panel43, 43) && rig.Online(hub9, 9, false) &&
                (!panelOnline || rig.Online(panel42, 42));
        Port = rig.Port();
    }
    Rig rig;
    TQoIPObject* Panel42 = nullptr;
    SimIPPanel panel42{42, Pelna()};
    SimIPPanel hub9{9, Hub(), IPDeviceKind::Hub};
    SimIPPanel panel43{43, Pelna()};
    bool Ready = false;
    std::uint16_t Port = 0;
};

struct HandlerKind {
    const char* Name;
    std::uint16_t Object;                        // the event's object
    bool StartsOffline;                          // the event's object comes online with the trigger
    std::function<bool(const std::string&)> Is;  // the event to act in
    std::function<void(Scene&)> Send;
    Events Rest;  // what the rest of the read brings, when it is not dropped
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string UIDPrefix(std::uint16_t id);

// Whether the event is about the object (its sub-objects and hub objects included).
bool Names(const std::string& event, std::uint16_t id) {
    const std::string n = std::to_string(id);
    const std::vector<std::string> marks{"raw " + n + " ",   "msg " + n + " ",   "conn " + n,  "disc " + n,
                                         "hconn " + n + ".", "hdisc " + n + ".", UIDPrefix(id)};
    return std::any_of(marks.begin(), marks.end(),
                       [&](const std::string& m) { return event.find(m) != std::string::npos; });
}

// The UID of an object of the scene (9 is the hub), without its low byte.
std::string UIDPrefix(std::uint16_t id) {
    return HexUID(id == 9 ? ZelkIPHubUID(id) : ZelkIPObjectUID(id)).substr(0, 6);
}

// Each online report has its offline report: per object, per UID, per hub
// object; a removed object's reports stop with it.
void ExpectOfflineOnce(const Events& events, const std::vector<std::uint16_t>& removed) {
    std::map<std::string, int> balance;  // "42", "z41002A00", "h9.2"
    for (const auto& e : events) {
        const auto space = e.find(' ');
        const std::string kind = e.substr(0, space);
        std::string who = e.substr(space + 1);
        who = who.substr(0, who.find(' '));
        if (kind == "conn" || kind == "disc") balance[who] += kind == "conn" ? 1 : -1;
        if (kind == "zconn" || kind == "zdisc") balance["z" + who] += kind == "zconn" ? 1 : -1;
        if (kind == "hconn" || kind == "hdisc") balance["h" + who] += kind == "hconn" ? 1 : -1;
    }
    for (const auto& [key, count] : balance) {
        const std::string& who = key;
        const bool gone = std::any_of(removed.begin(), removed.end(), [&](std::uint16_t id) {
            const std::string n = std::to_string(id);
            return who == n || StartsWith(who, "h" + n + ".") || StartsWith(who, "z" + UIDPrefix(id));
        });
        if (!gone) {
            EXPECT_EQ(count, 0) << who << ": online and offline reports differ";
        }
    }
}

// Every object offline, every status 1, and a listener can have the port.
void ExpectAllOff(Scene& s) {
    EXPECT_FALSE(s.rig.C.Active());
    for (std::uint16_t i = 0; i < s.rig.C.ObjectCount(); ++i) {
        TQoIPBasicObject* o = s.rig.C.GetObjectByIndex(i);
        SCOPED_TRACE(o->ID());
        EXPECT_FALSE(o->Connected());
        EXPECT_EQ(o->Status(), 1);
        if (auto* obj = dynamic_cast<TQoIPObject*>(o)) {
            for (std::uint8_t j = 0; j < obj->SubObjectCount(); ++j)
                EXPECT_EQ(obj->GetSubObjectByIndex(j)->Status(), 1);
        } else if (auto* hub = dynamic_cast<TQoIPHub*>(o)) {
            for (std::uint8_t j = 0; j < hub->HubObjectCount(); ++j) {
                EXPECT_FALSE(hub->GetHubObjectByIndex(j)->Connected());
                EXPECT_EQ(hub->GetHubObjectByIndex(j)->Status(), 1);
            }
        }
    }
    qor::platform::TcpReactor probe;
    EXPECT_TRUE(probe.Listen(s.Port, qor::platform::kLoopbackIPv4)) << "the port is still held";
}

enum class Act { SwitchOff, Remove, Ask, Edit };

const char* Name(Act a) {
    switch (a) {
        case Act::SwitchOff: return "switch off";
        case Act::Remove: return "remove the object";
        case Act::Ask: return "ask a panel";
        case Act::Edit: return "edit the tree";
    }
    return "";
}

std::vector<HandlerKind> Kinds() {
    // Two more lines follow the one that raises the event, in the same write.
    const auto lines = [](std::int32_t code) {
        return [code](Scene& s) {
            ASSERT_TRUE(s.panel42.SendRaw(s.panel42.EventLine(0, code) + s.panel42.EventLine(0, 4) +
                                          s.panel42.EventLine(0, 5)));
        };
    };
    const auto connects = [](Scene& s) {
        ASSERT_TRUE(s.panel42.Connect(s.Port));
        ASSERT_TRUE(
            s.panel42.SendRaw(s.panel42.EventLine(0, 36) + s.panel42.EventLine(0, 4) + s.panel42.EventLine(0, 5)));
    };
    const Events rest42{"msg 42 4", "msg 42 5"};
    return {
        {"OnRawMsg", 42, false, [](const std::string& e) { return e == "raw 42 $$$#0000000#0000042#LOG1(0)(3)(0)(0)"; },
         lines(3), rest42},
        {"OnObjectMsg", 42, false, [](const std::string& e) { return e == "msg 42 3"; }, lines(3), rest42},
        {"OnZelkObjectMsg", 42, false, [](const std::string& e) { return StartsWith(e, "zmsg 41002A00 3 "); }, lines(3),
         rest42},
        {"OnObjectConnected", 42, true, [](const std::string& e) { return e == "conn 42"; }, connects, rest42},
        {"OnZelkObjectConnected", 42, true, [](const std::string& e) { return StartsWith(e, "zconn 41002A00 "); },
         connects, rest42},
        // Code 8 asks the panel for its status, then reports each sub-object's.
        {"OnZelkObjectStatus", 42, false, [](const std::string& e) { return StartsWith(e, "zstat 41002A01 "); },
         lines(8), rest42},
        {"OnHubObjectConnected",
         9,
         false,
         [](const std::string& e) { return e == "hconn 9.2"; },
         [](Scene& s) {
             ASSERT_TRUE(s.hub9.SendRaw(s.hub9.EventLine(2, 3) + s.hub9.EventLine(2, 4) + s.hub9.EventLine(0, 5)));
         },
         {"msg 9 4", "msg 9 5"}},
        // An offline report: the panel's last lines, then its close.
        {"OnObjectDisconnected",
         42,
         false,
         [](const std::string& e) { return e == "disc 42"; },
         [](Scene& s) {
             ASSERT_TRUE(s.panel42.SendRaw(s.panel42.EventLine(0, 3) + s.panel42.EventLine(0, 4)));
             s.panel42.Disconnect();
         },
         {}},
    };
}

}  // namespace

TEST(IpHandlers, EveryHandlerKindWithEveryAct) {
    for (const HandlerKind& kind : Kinds()) {
        for (const Act act : {Act::SwitchOff, Act::Remove, Act::Ask, Act::Edit}) {
            SCOPED_TRACE(std::string(kind.Name) + " / " + Name(act));
            Scene s(!kind.StartsOffline);
            ASSERT_TRUE(s.Ready);
            TQoIPController& c = s.rig.C;
            bool acted = false, asked = false;
            s.rig.Events.After = [&](const std::string& e) {
                if (acted || !kind.Is(e)) return;
                acted = true;
                s.rig.Events.Add("act");
                switch (act) {
                    case Act::SwitchOff: c.SetActive(false); break;
                    case Act::Remove: c.RemoveObjectByID(kind.Object); break;
                    case Act::Ask: {
                        // Its own panel when it is online (the answer comes
                        // behind the lines in hand), else another.
                        TQoIPBasicObject* o = c.GetObjectByID(kind.Object);
                        if (!o->Connected()) o = c.GetObjectByID(43);
                        std::uint32_t id = 0;
                        std::uint8_t upgrade = 0;
                        asked = o->ReadID(id, upgrade);
                        break;
                    }
                    case Act::Edit:
                        c.RemoveObjectByID(43);
                        c.AddObject(77, false, u"new");
                        c.GetObjectByID(kind.Object)->SetDescription(u"edited");
                        s.Panel42->SetRedirectSubObjectAlarms(true);
                        break;
                }
                s.rig.Events.Add("act done");
            };
            kind.Send(s);
            std::vector<std::uint16_t> removed;
            if (act == Act::Remove) removed.push_back(kind.Object);
            if (act == Act::Edit) removed.push_back(43);

            ASSERT_TRUE(s.rig.PumpUntil([&] {
                if (!s.rig.Events.Has("act done")) return false;
                // What the rest of the read brings, when it goes on.
                if (act == Act::Ask || act == Act::Edit)
                    for (const auto& e : kind.Rest)
                        if (!s.rig.Events.Has(e)) return false;
                return true;
            }));
            if (act == Act::SwitchOff) {
                // The server has closed every panel.
                EXPECT_TRUE(s.panel43.WaitUntil([&] { return s.panel43.PeerClosed(); }));
                EXPECT_TRUE(s.hub9.WaitUntil([&] { return s.hub9.PeerClosed(); }));
            }
            if (act == Act::Remove && kind.Object == 9) {
                EXPECT_TRUE(s.hub9.WaitUntil([&] { return s.hub9.PeerClosed(); }));
            }
            if (act == Act::Ask) {
                EXPECT_TRUE(asked);
            }
            s.rig.Settle();
            if (c.Active()) c.SetActive(false);
            // The whole story, from the first connection on.
            const Events events = s.rig.Events.Take();

            const auto done = std::find(events.begin(), events.end(), "act done");
            ASSERT_NE(done, events.end());
            const Events after(done + 1, events.end());
            switch (act) {
                case Act::SwitchOff:
                    for (const auto& e : after)
                        EXPECT_TRUE(StartsWith(e, "disc ") || StartsWith(e, "zdisc ") || StartsWith(e, "hdisc "))
                            << e << " after the switch-off";
                    break;
                case Act::Remove:
                    // What is left of an offline report under way may come.
                    for (const auto& e : after)
                        EXPECT_FALSE(Names(e, kind.Object) && !StartsWith(e, "zdisc ") && !StartsWith(e, "hdisc "))
                            << e << " after the removal";
                    EXPECT_EQ(c.GetObjectByID(kind.Object), nullptr);
                    break;
                case Act::Ask:
                case Act::Edit: {
                    // The rest of the read after the handler, in its order.
                    std::size_t at = 0;
                    for (const auto& want : kind.Rest) {
                        const auto it = std::find(after.begin() + static_cast<std::ptrdiff_t>(at), after.end(), want);
                        EXPECT_NE(it, after.end()) << want << " missing, or out of order";
                        if (it != after.end()) at = static_cast<std::size_t>(it - after.begin()) + 1;
                    }
                    if (act == Act::Edit) {
                        for (const auto& e : after) EXPECT_FALSE(Names(e, 43)) << e << " after 43 was removed";
                    }
                    break;
                }
            }
            ExpectOfflineOnce(events, removed);
            ExpectAllOff(s);
            EXPECT_TRUE(c.LookupsAgree());
        }
    }
}

// Object 42 online with its panel, for the tests of one panel's lines.
class IpHandlersOfOnePanel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(One.Ready); }
    OnePanel One;
    Rig& rig = One.R;
    TQoIPBasicObject* const obj = One.Object;
    SimIPPanel& panel = One.Panel;
};

TEST_F(IpHandlersOfOnePanel, APanelThatClosesWhileARequestInAHandlerWaitsEndsOffline) {
    // The raw report of its first line asks the panel, which has sent one
    // more line and closed: the close comes after that line, not inside the
    // request.
    bool asked = false, answered = true;
    rig.Events.After = [&](const std::string& e) {
        if (asked || e != "raw 42 $$$#0000000#0000042#LOG1(0)(3)(0)(0)") return;
        asked = true;
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        answered = obj->ReadID(id, upgrade);
        rig.Events.Add("asked");
    };
    rig.Events.Take();
    ASSERT_TRUE(panel.SendRaw(panel.EventLine(0, 3) + panel.EventLine(0, 4)));
    panel.Disconnect();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Events.Has("disc 42"); }));
    rig.Settle();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(obj->Connected());
    EXPECT_EQ(obj->Status(), 1);
    const auto events = rig.Events.Take();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("asked"), at("msg 42 4"));
    EXPECT_LT(at("msg 42 4"), at("disc 42"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "disc 42"), 1);
    // Nothing of it after its offline report but the rest of that report.
    for (auto it = events.begin() + at("disc 42") + 1; it != events.end(); ++it)
        EXPECT_EQ(it->rfind("zdisc ", 0), 0u) << *it;
    EXPECT_EQ(std::count(events.begin(), events.end(), "conn 42"), 0);
    EXPECT_TRUE(rig.C.LookupsAgree());
}

TEST_F(IpHandlersOfOnePanel, ABurstAboveOneReadIsHandledInOrderWhileItsFirstLineAsks) {
    // About 300 KiB of numbered lines in one write, far above what one read
    // takes; the first line's event asks the panel, whose answer lies behind
    // the whole burst.
    constexpr int kLines = 7000;
    std::string burst;
    for (int n = 0; n < kLines; ++n) burst += panel.EventLine(0, 3, n);
    ASSERT_GT(burst.size(), std::size_t{4} * TQoIPSettings{}.Server.MaxReadPerTurn);
    std::vector<int> order;
    bool asked = false;
    rig.Events.After = [&](const std::string& e) {
        const std::string head = "raw 42 $$$#0000000#0000042#LOG1(0)(3)(";
        if (e.rfind(head, 0) == 0) order.push_back(std::stoi(e.substr(head.size())));
        if (asked || e != "msg 42 3") return;
        asked = true;
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        obj->ReadID(id, upgrade);
    };
    std::thread sender([&] { panel.SendRaw(burst); });
    const bool all = rig.PumpUntil([&] { return order.size() >= static_cast<std::size_t>(kLines); }, 30000);
    sender.join();
    ASSERT_TRUE(all) << order.size() << " of " << kLines;
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kLines));
    for (int n = 0; n < kLines; ++n) ASSERT_EQ(order[static_cast<std::size_t>(n)], n) << "line out of order";
    EXPECT_TRUE(obj->Connected());
}
