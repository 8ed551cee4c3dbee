// What the host's handlers may do inside the controller's events: switch the
// server off, remove the event's object, ask a panel (which pumps), edit the
// tree. Every handler kind with every act, against simulated panels over
// loopback: the act returns, nothing but offline reports follows a switch-off
// or a removal, a connection's lines stay in order, and once the server is
// off no object is online, every status reads offline, each object was
// reported offline once for each time it came online, and the port is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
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
    // What waited behind the line in hand while the request waited stayed
    // within two reads' worth.
    EXPECT_LE(rig.C.MostLineBytesInHand(), 2 * TQoIPSettings{}.Server.MaxReadPerTurn);
}

// ---- the lines of a connection while a request in a handler waits ---------

namespace {

// A request's wait long enough for any load: it ends when its answer comes.
TQoIPSettings PatientSettings() {
    TQoIPSettings s = FastSettings();
    s.Wait = {1000, 10};
    return s;
}

const std::string kLine3 = "$$$#0000000#0000042#LOG1(0)(3)(0)(0)";
const std::string kLine4 = "$$$#0000000#0000042#LOG1(0)(4)(0)(0)";

std::ptrdiff_t IndexOf(const Events& events, const std::string& prefix) {
    const auto it = std::find_if(events.begin(), events.end(),
                                 [&](const std::string& e) { return StartsWith(e, prefix); });
    return it == events.end() ? -1 : it - events.begin();
}

}  // namespace

TEST(IpHandlers, TheAnswerARequestWaitsForIsRaisedInsideTheWaitWhileEventsWaitTheirTurn) {
    // Two events in one write; a handler of the first asks the panel for its
    // status. The answer's raw report comes inside the wait (before the
    // first event's Zelk message), the second event after the handler.
    struct Row {
        const char* Name;
        std::string Trigger;  // the event to ask in (a prefix)
        bool BeforeZelk;      // it comes before the first event's Zelk message
    };
    const std::vector<Row> rows{{"OnRawMsg", "raw 42 " + kLine3, true},
                                {"OnObjectMsg", "msg 42 3", true},
                                {"OnZelkObjectMsg", "zmsg 41002A00 3 ", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        OnePanel one(PatientSettings());
        ASSERT_TRUE(one.Ready);
        Rig& rig = one.R;
        auto* obj = static_cast<TQoIPObject*>(one.Object);
        bool asked = false, answered = false;
        rig.Events.After = [&](const std::string& e) {
            if (asked || !StartsWith(e, row.Trigger)) return;
            asked = true;
            rig.Events.Add("ask");
            TQoStatusData status{};
            answered = obj->ReadStatus(status);
            rig.Events.Add("asked");
        };
        rig.Events.Take();
        ASSERT_TRUE(one.Panel.SendRaw(one.Panel.EventLine(0, 3) + one.Panel.EventLine(0, 4)));
        ASSERT_TRUE(rig.PumpUntil([&] { return !rig.Events.Only("zmsg 41002A00 4 ").empty(); }));
        EXPECT_TRUE(answered);
        const Events events = rig.Events.Take();
        const std::ptrdiff_t ask = IndexOf(events, "ask"),
                             answer = IndexOf(events, "raw 42 $$$#0000000#0000042#ANS1(03"),
                             done = IndexOf(events, "asked"), zmsg = IndexOf(events, "zmsg 41002A00 3 "),
                             second = IndexOf(events, "raw 42 " + kLine4);
        ASSERT_GE(answer, 0);
        EXPECT_LT(ask, answer);
        EXPECT_LT(answer, done) << "the answer's raw report comes after the request";
        if (row.BeforeZelk) {
            EXPECT_LT(answer, zmsg);
        }
        EXPECT_LT(done, second) << "the second event is handled inside the first one's handler";
        EXPECT_TRUE(obj->Connected());
    }
}

TEST(IpHandlers, TheReceivedLineListKeepsTheOrderTheLinesCameInAndNoDroppedLine) {
    // Lines 3 and 4 in one write; the handler of 3 asks the panel, which
    // sends line 5 and then the answer. With the server on, the list holds
    // them in the order they came; a switch-off after the request drops 4
    // and 5 unhandled, and neither stays listed.
    struct Row {
        const char* Name;
        bool SwitchOff;
        std::vector<std::string> Listed;
    };
    const std::string answer = "ANS1(011000000105)";
    const std::vector<Row> rows{
        {"server on", false, {"LOG1(0)(3)(0)(0)", "LOG1(0)(4)(0)(0)", "LOG1(0)(5)(0)(0)", answer}},
        {"switched off after the request", true, {"LOG1(0)(3)(0)(0)", answer}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        OnePanel one(PatientSettings());
        ASSERT_TRUE(one.Ready);
        Rig& rig = one.R;
        SimIPPanel& panel = one.Panel;
        panel.SetFaults({.DropAnswers = 1});  // it answers through the thread below
        const std::size_t requests = panel.Requests().size();
        const std::uint64_t before = rig.C.IncomingMsgList().LastSeq();
        bool done = false, answered = false;
        rig.Events.After = [&](const std::string& e) {
            if (done || e != "msg 42 3") return;
            std::uint32_t id = 0;
            std::uint8_t upgrade = 0;
            answered = one.Object->ReadID(id, upgrade);
            if (row.SwitchOff) rig.C.SetActive(false);
            done = true;
        };
        // The panel's side: line 5, then the answer, once the request came.
        std::thread replier([&] {
            if (panel.WaitRequests(requests + 1, 20000))
                panel.SendRaw(panel.EventLine(0, 5) + "$$$#0000000#0000042#" + answer + "\r\n");
        });
        ASSERT_TRUE(panel.SendRaw(panel.EventLine(0, 3) + panel.EventLine(0, 4)));
        const bool finished = rig.PumpUntil([&] { return done && (row.SwitchOff || rig.Events.Has("msg 42 5")); },
                                            20000);
        replier.join();
        ASSERT_TRUE(finished);
        EXPECT_TRUE(answered);
        std::vector<std::string> listed;
        for (const TIncomingObjectMsg& m : rig.C.IncomingMsgList().Snapshot())
            if (m.Seq() > before && m.Address() == 42) listed.push_back(m.Cmd() + m.Params());
        EXPECT_EQ(listed, row.Listed);
    }
}

// ---- reports of objects that handlers act on --------------------------------

namespace {

// The online and offline reports of one UID, in order.
std::string ZelkStory(const Events& events, std::uint32_t uid) {
    std::string story;
    for (const auto& e : events) {
        if (e.rfind("zconn " + HexUID(uid), 0) == 0) story += "+";
        if (e == "zdisc " + HexUID(uid)) story += "-";
    }
    return story;
}

bool Alternates(const std::string& story) {
    for (std::size_t i = 0; i < story.size(); ++i)
        if (story[i] != (i % 2 == 0 ? '+' : '-')) return false;
    return story.size() % 2 == 0;
}

}  // namespace

TEST(IpHandlers, AnObjectOnlineAgainInsideItsOfflineReportIsFirstReportedOffline) {
    // Panel 42 (two sub-objects, ExtMode) closes; the handler of its offline
    // report asks panel 43 (which pumps) until a newer connection of 42 has
    // brought it online again. Each UID's online reports and offline reports
    // then alternate, one offline report for each online one.
    Scene s(true);
    ASSERT_TRUE(s.Ready);
    TQoIPController& c = s.rig.C;
    SimIPPanel again{42, Pelna()};
    ASSERT_TRUE(again.Connect(s.Port));
    bool acted = false;
    s.rig.Events.After = [&](const std::string& e) {
        if (acted || e != "disc 42") return;
        acted = true;
        ASSERT_TRUE(again.Identify());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!s.Panel42->Connected() && std::chrono::steady_clock::now() < end) {
            std::uint32_t id = 0;
            std::uint8_t upgrade = 0;
            c.GetObjectByID(43)->ReadID(id, upgrade);
        }
    };
    s.panel42.Disconnect();
    ASSERT_TRUE(s.rig.PumpUntil([&] { return acted && s.Panel42->Connected(); }));
    ASSERT_TRUE(s.rig.PumpUntil([&] { return c.InfoReadsPending() == 0; }, 20000));
    c.SetActive(false);
    const Events events = s.rig.Events.Take();
    for (const std::uint32_t uid : {ZelkIPObjectUID(42), ZelkIPObjectUID(42, 1), ZelkIPObjectUID(42, 2)}) {
        const std::string story = ZelkStory(events, uid);
        EXPECT_TRUE(Alternates(story)) << HexUID(uid) << ": " << story;
        EXPECT_EQ(story.size(), 4u) << HexUID(uid) << ": " << story;
    }
    ExpectOfflineOnce(events, {});
    ExpectAllOff(s);
}

TEST(IpHandlers, SubObjectAndHubObjectReportsHoldNoLock) {
    // Inside each report of a sub-object or hub object another thread can
    // take the controller's tree lock: nothing is held while the report is
    // raised (a request made there would hold it for its whole wait).
    struct Row {
        const char* Name;
        bool PanelOnline;
        std::string Event;  // a prefix
        std::function<void(Scene&)> Do;
    };
    const std::string sub1 = HexUID(ZelkIPObjectUID(42, 1));
    const std::string hubObject = HexUID(ZelkIPHubUID(9, 2));
    const auto connect = [](Scene& s) {
        ASSERT_TRUE(s.panel42.Connect(s.Port));
        ASSERT_TRUE(s.panel42.Identify());
    };
    const auto hubObjectOnline = [](Scene& s) {
        ASSERT_TRUE(s.hub9.SendEvent(2, 3));
        ASSERT_TRUE(s.rig.PumpUntil([&] { return s.rig.Events.Has("hconn 9.2"); }));
    };
    const auto hub = [](Scene& s) { return static_cast<TQoIPHub*>(s.rig.C.GetObjectByID(9)); };
    const std::vector<Row> rows{
        {"online report", false, "zconn " + sub1, connect},
        {"status from the information read", false, "zstat " + sub1, connect},
        {"status after an event", true, "zstat " + sub1, [](Scene& s) { ASSERT_TRUE(s.panel42.SendEvent(0, 8)); }},
        {"message of its zone", true, "zmsg " + sub1, [](Scene& s) { ASSERT_TRUE(s.panel42.SendEvent(0, 6, 0, 1)); }},
        {"message of its loop", true, "zmsg " + sub1, [](Scene& s) { ASSERT_TRUE(s.panel42.SendEvent(0, 17, 1)); }},
        {"offline report", true, "zdisc " + sub1, [](Scene& s) { s.panel42.Disconnect(); }},
        {"ExtMode off", true, "zdisc " + sub1, [](Scene& s) { s.Panel42->SetExtMode(false); }},
        {"ExtMode on", true, "zconn " + sub1,
         [](Scene& s) {
             s.Panel42->SetExtMode(false);
             s.Panel42->SetExtMode(true);
         }},
        {"added", true, "zconn " + HexUID(ZelkIPObjectUID(42, 3)), [](Scene& s) { s.Panel42->AddSubObject(3, u""); }},
        {"removed", true, "zdisc " + sub1, [](Scene& s) { s.Panel42->RemoveSubObjectByID(1); }},
        {"hub object removed: its link", true, "hdisc 9.2",
         [&](Scene& s) {
             hubObjectOnline(s);
             hub(s)->RemoveHubObjectByID(2);
         }},
        {"hub object removed: its Zelk report", true, "zdisc " + hubObject,
         [&](Scene& s) {
             hubObjectOnline(s);
             hub(s)->RemoveHubObjectByID(2);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Scene s(row.PanelOnline);
        ASSERT_TRUE(s.Ready);
        TQoIPController& c = s.rig.C;
        std::future<bool> probe;
        bool reported = false, free = false;
        s.rig.Events.After = [&](const std::string& e) {
            if (reported || !StartsWith(e, row.Event)) return;
            reported = true;
            probe = std::async(std::launch::async, [&c] {
                std::lock_guard lock(c.TreeLock());
                return true;
            });
            // Ready at once unless this thread holds the lock; the ceiling
            // only ends what would otherwise wait for ever.
            free = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        };
        row.Do(s);
        ASSERT_TRUE(s.rig.PumpUntil([&] { return reported; }));
        probe.get();
        EXPECT_TRUE(free) << "the tree lock is held while " << row.Event << " is raised";
        s.rig.Events.After = nullptr;
        c.SetActive(false);
    }
}

TEST(IpHandlers, ASwitchOnOrOffInsideTheReportsOfASwitchOff) {
    // Objects 43, hub 9 with hub object 2 and 42 with its sub-objects
    // online; the host switches the server off and a handler of one of the
    // offline reports switches it on or off again. A switch-on does nothing:
    // it returns with the server off. A switch-off returns once no object is
    // online and every object was reported offline once for each time it
    // came online.
    struct Row {
        const char* Name;
        std::function<bool(const std::string&)> In;
        bool On;
    };
    const auto first = [](const char* prefix) {
        return [prefix](const std::string& e) { return StartsWith(e, prefix); };
    };
    const auto is = [](const char* what) { return [what](const std::string& e) { return e == what; }; };
    const std::vector<Row> rows{
        {"switch on in the first offline report", first("disc "), true},
        {"switch on in 42's offline report", is("disc 42"), true},
        {"switch on in the first Zelk offline report", first("zdisc "), true},
        {"switch on in a hub object's offline report", is("hdisc 9.2"), true},
        {"switch off in the first offline report", first("disc "), false},
        {"switch off in 42's offline report", is("disc 42"), false},
        {"switch off in the first Zelk offline report", first("zdisc "), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        Scene s(true);
        ASSERT_TRUE(s.Ready);
        TQoIPController& c = s.rig.C;
        ASSERT_TRUE(s.hub9.SendEvent(2, 3));
        ASSERT_TRUE(s.rig.PumpUntil([&] { return s.rig.Events.Has("hconn 9.2"); }));
        bool acted = false;
        s.rig.Events.After = [&](const std::string& e) {
            if (acted || !row.In(e)) return;
            acted = true;
            if (row.On) {
                c.SetActive(true);
                EXPECT_FALSE(c.Active()) << "switched on inside a switch-off";
                return;
            }
            c.SetActive(false);
            // Now, with the outer switch-off still under way.
            ExpectOfflineOnce(s.rig.Events.Events(), {});
            ExpectAllOff(s);
        };
        c.SetActive(false);
        EXPECT_TRUE(acted);
        s.rig.Events.After = nullptr;
        ExpectOfflineOnce(s.rig.Events.Take(), {});
        ExpectAllOff(s);
    }
}
