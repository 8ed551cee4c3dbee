// What the hub's records do to an object: one table of records against the
// events they raise, the masks and the group flags, through a fake exchange
// and a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "receivers/sedra/QoSedraManager.h"
#include "tests/receivers/sedra/SedraTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraGroupRecord;
using qorsim::SedraNodeRecord;
using qorsim::SedraRecord;
using sedratest::EventLog;

namespace {

using Lines = std::vector<std::string>;

// Channel 1; node 3 (type 2) with the object of groups 10 to 13 (ID 10) and
// the object of groups 20 and 21; node 4 without objects.
struct PollRig {
    // A clock only the test moves; SetWall shifts the wall time apart from the elapsed time that
    // the repeat rule uses.
    sedratest::MovableClock Clock;
    TQoSedraController Controller{nullptr};
    TQoSedraChannel* Channel = nullptr;
    TQoSedraNode* Node = nullptr;
    TQoSedraObject* Object = nullptr;
    TQoSedraObject* Second = nullptr;
    // Logs each event the controller raises as one text line, with its sender. It is declared
    // after Controller so that Controller exists when the log is built from it.
    EventLog Log{Controller};
    // Poll replies waiting to be handed out, one per poll, in order.
    std::deque<std::vector<std::uint8_t>> Replies;
    // Every request the channel sent, polls and node commands alike, as the bytes it passed in.
    std::vector<std::vector<std::uint8_t>> Requests;
    bool FailPolls = false;

    // Builds the tree described above and puts the fake exchange in place of the modem, so PollHub
    // runs without a line.
    PollRig() {
        Channel = Controller.AddChannel(1, 1, u"");
        Node = Channel->Hub()->AddNode(3, 2, u"node 3");
        Channel->Hub()->AddNode(4, 2, u"node 4");
        Object = Node->AddObject(10, 4, u"object 10");
        Second = Node->AddObject(20, 2, u"object 20");
        TRxTestAccess::SetExchangeSeam(*Channel, [this](std::uint8_t& len, std::uint8_t* buf, std::uint8_t bufSize) {
            Requests.emplace_back(buf, buf + len);
            std::vector<std::uint8_t> reply;
            // A poll gets the next queued reply, or a bare 'D' with no records when none is
            // queued; FailPolls makes it fail like a broken exchange.
            if (buf[0] == 'Z') {
                if (FailPolls) return false;
                reply = {'D'};
                if (!Replies.empty()) {
                    reply = Replies.front();
                    Replies.pop_front();
                }
            } else if (buf[0] == 'K') {
                // A five-byte command is the long form, with the command in the third byte; a
                // shorter one is the short form, with the command in the second byte's low nibble.
                // Either way the reply echoes the number nibble and the command nibble with a zero
                // third byte, which reads as accepted.
                const std::uint8_t cmd = len == 5 ? buf[2] : static_cast<std::uint8_t>(buf[1] & 0x0F);
                reply = {'O', static_cast<std::uint8_t>((buf[1] & 0xF0) | (cmd & 0x0F)), 0, 0};
            }
            // As with the real link, a reply larger than the caller's buffer fails the exchange.
            if (reply.size() > bufSize) return false;
            std::copy(reply.begin(), reply.end(), buf);
            len = static_cast<std::uint8_t>(reply.size());
            return true;
        });
    }

    // Queues the records as one 'D' reply and runs one hub poll, which consumes it; the poll's own
    // result is returned.
    bool Poll(const std::vector<SedraRecord>& records) {
        std::vector<std::uint8_t> data{'D'};
        for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
        Replies.push_back(data);
        return TRxTestAccess::PollHub(*Channel);
    }
    // Item status requests (command 12) made so far.
    int ItemStatusRequests() const {
        int n = 0;
        for (const auto& r : Requests)
            if (r[0] == 'K' && ((r.size() == 4 && (r[1] & 0x0F) == 12) || (r.size() == 5 && r[2] == 12))) ++n;
        return n;
    }
    // The status of object 10, which most rows check.
    const TQoSedraObjectStatus& S() const { return Object->IntObjectStatus(); }
};

// A group record on node 3. Its loops argument uses the wire layout, with loop 1 in bit 7, whereas
// loop masks use bit 0 for loop 1 (0xA0 on the wire shows up as 0x05).
SedraRecord G(int address, int cls, int kind, int loops = 0) { return SedraGroupRecord(3, address, cls, kind, loops); }

struct Step {
    double AdvanceSeconds = 0;
    std::vector<SedraRecord> Records;
};

// Setup runs before the log and request list are cleared, so only the steps' events are compared.
// Each step first moves the clock, then polls its records unless it has none.
struct Row {
    const char* Name;
    std::function<void(PollRig&)> Setup;  // before the log is cleared
    std::vector<Step> Steps;
    Lines Expect;
    std::function<void(PollRig&)> Check;
};

// A class 4 kind 0 record is enough to connect the object through the given group.
void ConnectAt(PollRig& r, int address) { r.Poll({G(address, 4, 0)}); }
void Connect(PollRig& r) { ConnectAt(r, 10); }

// Gives object 10 sub-object 1 for loops 1 and 2 and sub-object 2 for loop 3, and puts it in ext
// mode.
void ExtWithSubs(PollRig& r, bool redirect = false) {
    auto* a = r.Object->AddSubObject(1, u"A");
    auto* b = r.Object->AddSubObject(2, u"B");
    TQoObjectLoopMask ma{}, mb{};
    ma[0] = 0x03;  // loops 1 and 2
    mb[0] = 0x04;  // loop 3
    a->SetLoopMask(ma);
    b->SetLoopMask(mb);
    r.Object->SetExtMode(true);
    r.Object->SetRedirectSubObjectAlarms(redirect);
}

}  // namespace

TEST(SedraPoll, RecordsRaiseTheirEventsAndChangeTheObject) {
    const Row rows[] = {
        {"the first record of a class without a row still connects the object",
         nullptr,
         {{0, {G(11, 4, 0)}}},
         {"grp+ 1 3 11", "obj+ 1 3 10", "z+ 70030A00 s=3 g=0"},
         [](PollRig& r) {
             // Address 11 is the object's second group, so its status sits at index 1.
             EXPECT_EQ(r.S().GroupStatus[1], 0x10);
             EXPECT_TRUE(r.Object->Connected());
             EXPECT_FALSE(r.Second->Connected());
         }},
        {"class 2 kind 0 for the second group: two loops, each its message",
         nullptr,
         {{0, {G(11, 2, 0, 0xA0)}}},
         {"grp+ 1 3 11", "obj+ 1 3 10", "z+ 70030A00 s=3 g=0", "msg 1 3 11 c=20 a1=1 a2=0",
          "zmsg 70030A00 c=19 a1=9 a2=0 s=5", "msg 1 3 11 c=20 a1=3 a2=0", "zmsg 70030A00 c=19 a1=11 a2=0 s=5"},
         [](PollRig& r) {
             // Loop bits 0xA0 mean loops 1 and 3, hence two message pairs and the mask 0x05.
             EXPECT_EQ(r.S().LoopAlarmMask[1], 0x05);
             EXPECT_EQ(r.S().GroupStatus[1], 0x18);
         }},
        {"class 0 kind 1 twice within 29 seconds, then after 30",
         Connect,
         {{0, {G(10, 0, 1)}}, {29, {G(10, 0, 1)}}, {30, {G(10, 0, 1)}}},
         {"msg 1 3 10 c=10 a1=0 a2=0", "zmsg 70030A00 c=25 a1=0 a2=0 s=5", "msg 1 3 10 c=10 a1=0 a2=0",
          "zst 70030A00 s=5 g=0", "msg 1 3 10 c=10 a1=0 a2=0", "zmsg 70030A00 c=25 a1=0 a2=0 s=5"},
         [](PollRig& r) {
             // The steps' seconds add up: the second record comes 29 s after the first and is
             // reported only as a status. The third comes 30 s after the second and is a fresh
             // message again.
             EXPECT_EQ(r.S().AlarmMask, 0x01);
             EXPECT_EQ(r.S().GroupStatus[0], 0x14);
             EXPECT_EQ(r.Object->PrevZelkMsgCode(), 25);
         }},
        {"a repeated class 5 record raises no Zelk event",
         Connect,
         {{0, {G(10, 5, 0, 0x27)}}, {10, {G(10, 5, 0, 0x27)}}},
         {"msg 1 3 10 c=19 a1=7 a2=0", "zmsg 70030A00 c=9 a1=7 a2=0 s=3", "msg 1 3 10 c=19 a1=7 a2=0"},
         [](PollRig& r) { EXPECT_EQ(r.ItemStatusRequests(), 0); }},
        {"class 5 kinds 1 to 15 ask for item status, repeat or not",
         Connect,
         {{0, {G(10, 5, 3, 0x02)}}, {1, {G(10, 5, 3, 0x02)}}},
         {"msg 1 3 10 c=18 a1=2 a2=0", "zmsg 70030A00 c=8 a1=2 a2=0 s=3", "msg 1 3 10 c=18 a1=2 a2=0"},
         [](PollRig& r) { EXPECT_EQ(r.ItemStatusRequests(), 2); }},
        {"arming in ext mode reports only the sub-objects that changed",
         [](PollRig& r) {
             ExtWithSubs(r);
             Connect(r);
         },
         {{0, {G(10, 1, 2, 0x80)}}},
         {"msg 1 3 10 c=16 a1=2 a2=128", "zmsg 70030A01 c=6 a1=2 a2=1 s=2"},
         [](PollRig& r) { EXPECT_EQ(r.S().LoopOnGuardMask[0], 0x01); }},
        {"arming in ext mode without sub-objects changes nothing",
         [](PollRig& r) {
             r.Object->SetExtMode(true);
             Connect(r);
         },
         {{0, {G(10, 1, 2, 0x80)}}},
         {"msg 1 3 10 c=16 a1=2 a2=128"},
         [](PollRig& r) { EXPECT_EQ(r.S().LoopOnGuardMask[0], 0); }},
        {"arming without ext mode: user 0, then user 5 disarming",
         Connect,
         {{0, {G(10, 1, 0, 0x80)}}, {0, {G(10, 3, 5, 0x80)}}},
         {"msg 1 3 10 c=16 a1=0 a2=128", "zmsg 70030A00 c=6 a1=0 a2=0 s=2", "msg 1 3 10 c=17 a1=5 a2=128",
          "zmsg 70030A00 c=7 a1=5 a2=1 s=3"},
         [](PollRig& r) { EXPECT_EQ(r.Object->PrevZelkMsgCode(), 0); }},
        {"a state report with S0: the object's trouble bit once",
         [](PollRig& r) {
             ConnectAt(r, 10);
             ConnectAt(r, 11);
         },
         {{0, {G(10, 15, 1)}}, {0, {G(11, 15, 1)}}},
         {"msg 1 3 10 c=7 a1=0 a2=0", "zmsg 70030A00 c=13 a1=0 a2=0 s=4", "zst 70030A00 s=4 g=0",
          "msg 1 3 11 c=7 a1=0 a2=0"},
         [](PollRig& r) {
             // The record for the object's second group raises only its channel-level message,
             // because the object's bit is already set.
             EXPECT_EQ(r.S().AlarmMask, 0x02);
             EXPECT_EQ(r.S().GroupStatus[0], 0x11);
             EXPECT_EQ(r.S().GroupStatus[1], 0x11);
         }},
        {"a state report that connects the object takes its bits and guard",
         nullptr,
         {{0, {G(12, 15, 0x0D, 0x40)}}},
         {"grp+ 1 3 12", "obj+ 1 3 10", "z+ 70030A00 s=3 g=0", "zst 70030A00 s=4 g=1"},
         [](PollRig& r) {
             EXPECT_EQ(r.S().GroupStatus[2], 0x15);  // bit 3 kept (clear), bits 0 and 2 from the report
             EXPECT_EQ(r.S().LoopOnGuardMask[2], 0x02);
         }},
        {"a state report with S2 clear after trouble clears the failures",
         [](PollRig& r) { r.Poll({G(10, 0, 4, 0x80)}); },
         {{0, {G(10, 15, 0)}}},
         {"zst 70030A00 s=3 g=0"},
         [](PollRig& r) {
             // The class 15 kind 0 report clears the loop failure left by the setup record and
             // brings the group status back to 0x10.
             EXPECT_EQ(r.S().LoopFailureMask[0], 0);
             EXPECT_EQ(r.S().GroupStatus[0], 0x10);
         }},
        {"class 6 kind 8 for loop 1 clears its alarm and asks for item status",
         [](PollRig& r) { r.Poll({G(10, 6, 0, 0x80)}); },
         {{0, {G(10, 6, 8, 0x80)}}},
         {"msg 1 3 10 c=25 a1=1 a2=0", "zmsg 70030A00 c=24 a1=1 a2=0 s=3"},
         [](PollRig& r) {
             // Kind 8 on loop 1 clears the alarm the setup's class 6 record raised, and one item
             // status request follows.
             EXPECT_EQ(r.S().LoopAlarmMask[0], 0);
             EXPECT_EQ(r.ItemStatusRequests(), 1);
         }},
        {"per loop in ext mode with redirection: sub-objects by message, the object by status",
         [](PollRig& r) {
             ExtWithSubs(r, true);
             Connect(r);
         },
         {{0, {G(10, 0, 4, 0xE0)}}},
         {"msg 1 3 10 c=12 a1=1 a2=0", "zmsg 70030A01 c=10 a1=1 a2=0 s=3", "zst 70030A00 s=3 g=0",
          "msg 1 3 10 c=12 a1=2 a2=0", "zmsg 70030A01 c=10 a1=2 a2=0 s=3", "zst 70030A00 s=3 g=0",
          "msg 1 3 10 c=12 a1=3 a2=0", "zmsg 70030A02 c=10 a1=3 a2=0 s=3", "zst 70030A00 s=3 g=0"},
         nullptr},
        {"class 8 kind 0 drops the group without link events",
         [](PollRig& r) { r.Poll({G(10, 0, 1)}); },
         {{0, {G(10, 8, 0, 0xFF)}}},
         {"msg 1 3 10 c=30 a1=0 a2=0", "zmsg 70030A00 c=3 a1=0 a2=0 s=1"},
         [](PollRig& r) {
             // The group is dropped without any grp-, obj- or z- line, yet the object is no longer
             // connected and its alarm mask is empty.
             EXPECT_FALSE(r.Object->Connected());
             EXPECT_EQ(r.S().AlarmMask, 0);
         }},
        {"class 8 kind 3 sets the group heard afresh",
         [](PollRig& r) { r.Poll({G(10, 2, 0, 0x80)}); },
         {{0, {G(10, 8, 3)}}},
         {"msg 1 3 10 c=29 a1=0 a2=0", "zmsg 70030A00 c=1 a1=0 a2=0 s=3"},
         [](PollRig& r) {
             EXPECT_EQ(r.S().GroupStatus[0], 0x10);
             EXPECT_EQ(r.S().LoopAlarmMask[0], 0);
         }},
        {"a node record of class 0 below 16 asks every node for item status",
         Connect,
         {{0, {SedraNodeRecord(3, 0, 0, 6, 3)}}},
         {"msg 1 0 0 c=2 a1=2 a2=3"},
         [](PollRig& r) { EXPECT_EQ(r.ItemStatusRequests(), 2); }},
        {"node records of 16 or more: the flag bits",
         nullptr,
         {{0, {SedraNodeRecord(3, 0x01, 15, 0, 0x30)}}, {0, {SedraNodeRecord(3, 0x40, 15, 0, 0x10)}}},
         {"msg 1 3 0 c=3 a1=1 a2=0", "msg 1 3 0 c=3 a1=2 a2=0", "msg 1 3 0 c=3 a1=5 a2=0", "msg 1 3 0 c=3 a1=1 a2=0",
          "msg 1 3 0 c=3 a1=5 a2=0", "msg 1 3 0 c=3 a1=6 a2=0", "msg 1 3 0 c=3 a1=7 a2=0", "msg 1 3 0 c=3 a1=8 a2=0",
          "msg 1 3 0 c=3 a1=9 a2=0", "msg 1 3 0 c=3 a1=10 a2=0"},
         nullptr},
        {"class 11 for the only heard group disconnects the object",
         Connect,
         {{0, {SedraNodeRecord(3, 10, 11, 0, 0)}}, {0, {SedraNodeRecord(3, 10, 11, 0, 0)}}},
         {"msg 1 3 10 c=4 a1=0 a2=0", "grp- 1 3 10", "obj- 1 3 10", "z- 70030A00"},
         [](PollRig& r) { EXPECT_FALSE(r.Object->Connected()); }},
        {"records without their node, object or group are skipped",
         nullptr,
         {{0,
           {SedraGroupRecord(5, 10, 2, 0, 0x80), SedraGroupRecord(4, 10, 2, 0, 0x80), G(14, 2, 0, 0x80),
            G(9, 2, 0, 0x80), SedraNodeRecord(3, 30, 11, 0, 0)}}},
         {},
         [](PollRig& r) { EXPECT_FALSE(r.Object->Connected()); }},
    };
    // Each row runs on a fresh rig, so no row sees another's state.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PollRig rig;
        if (row.Setup) row.Setup(rig);
        // The setup's own events and requests are dropped, so Expect and the request counts cover
        // only the steps.
        rig.Log.Clear();
        rig.Requests.clear();
        for (const auto& step : row.Steps) {
            rig.Clock.AdvanceSeconds(step.AdvanceSeconds);
            // A step without records only moves the clock.
            if (!step.Records.empty()) {
                EXPECT_TRUE(rig.Poll(step.Records));
            }
        }
        EXPECT_EQ(rig.Log.Lines(), row.Expect);
        // Every event must name the channel as its sender, whichever node or object it is about.
        for (TQoObject* sender : rig.Log.Senders()) EXPECT_EQ(sender, rig.Channel);
        if (row.Check) row.Check(rig);
    }
}

TEST(SedraPoll, RepliesThatAreNotRecordsDoNothingAndAFailedExchangeIsFalse) {
    PollRig rig;
    // Node 3 group records for addresses 10 to 13; only the first two are whole records in a 'D'
    // reply, so only groups 10 and 11 change.
    const std::vector<std::vector<std::uint8_t>> replies = {
        {'D', 3, 10, 0x20, 0x80},         // one record
        {'D', 3, 11, 0x20, 0x80, 3, 12},  // one whole record and a part
        {'D', 3, 12, 0x20},               // 4 bytes: none
        {'E', 3, 13, 0x20, 0x80},         // not "D"
        {},                               // empty
    };
    for (const auto& reply : replies) {
        rig.Replies.push_back(reply);
        // A poll whose reply holds no usable record still succeeds.
        EXPECT_TRUE(TRxTestAccess::PollHub(*rig.Channel));
    }
    // Class 2 kind 0 on loop 1 leaves 0x18 for groups 10 and 11; group 12 (cut off) and group 13
    // (not 'D') stay 0.
    EXPECT_EQ(rig.S().GroupStatus[0], 0x18);
    EXPECT_EQ(rig.S().GroupStatus[1], 0x18);
    EXPECT_EQ(rig.S().GroupStatus[2], 0);
    EXPECT_EQ(rig.S().GroupStatus[3], 0);
    rig.FailPolls = true;
    // Only a failed exchange makes the poll false.
    EXPECT_FALSE(TRxTestAccess::PollHub(*rig.Channel));
    EXPECT_EQ(rig.S().GroupStatus[0], 0x18);  // nothing of the tree changes
}

TEST(SedraPoll, TheRepeatRuleIsMeasuredOnTheMonotonicClock) {
    PollRig rig;
    Connect(rig);
    rig.Log.Clear();
    // Wall time is in days, the unit PrevZelkMsgDate reports, so 1.0 / 24 is an hour.
    const double wall = rig.Clock.Now();
    rig.Poll({G(10, 0, 1)});
    // Daylight saving ends: the wall clock goes back an hour while 40 s pass.
    rig.Clock.AdvanceSeconds(40);
    rig.Clock.SetWall(wall - 1.0 / 24);
    // The 40 elapsed seconds decide, not the wall clock that went back, so this record is a fresh
    // message.
    rig.Poll({G(10, 0, 1)});
    // The wall clock jumps ahead while 5 s pass: still a repeat.
    rig.Clock.AdvanceSeconds(5);
    rig.Clock.SetWall(wall + 3.0 / 24);
    rig.Poll({G(10, 0, 1)});
    EXPECT_EQ(rig.Log.Lines(),
              (Lines{"msg 1 3 10 c=10 a1=0 a2=0", "zmsg 70030A00 c=25 a1=0 a2=0 s=5", "msg 1 3 10 c=10 a1=0 a2=0",
                     "zmsg 70030A00 c=25 a1=0 a2=0 s=5", "msg 1 3 10 c=10 a1=0 a2=0", "zst 70030A00 s=5 g=0"}));
    // The stored date follows the wall clock of the latest record, the repeat included, while the
    // repeat decision used elapsed time.
    EXPECT_DOUBLE_EQ(rig.Object->PrevZelkMsgDate(), wall + 3.0 / 24);
}

// A handler acts at each event of a poll in turn: it removes the record's
// object, its node, a sub-object of it, or the whole channel. Whichever event
// it is, the poll goes on without touching what is gone: nothing more is
// raised about a removed object but its offline reports, nothing at all
// once the channel is removed, and the object is reported offline once.
TEST(SedraPoll, AHandlerMayRemoveWhatTheRecordIsAboutAtAnyEvent) {
    enum class Act { Object, Node, SubObject, Channel };
    // Every way of delivering: per loop to sub-objects with redirection,
    // arming in ext mode, a state report, single delivery with the item
    // status, a lost group, node records.
    const std::vector<SedraRecord> records = {
        G(10, 2, 0, 0xC0), G(10, 1, 2, 0xC0), G(11, 15, 1, 0x00), G(10, 0, 8, 0x80), G(11, 0, 1, 0),
        SedraNodeRecord(3, 11, 11, 0, 0), SedraNodeRecord(3, 0, 0, 6, 3), SedraNodeRecord(3, 0x01, 15, 0, 0x30),
        G(12, 2, 0, 0x80)};
    // Sub-objects with redirection and group 11 already connected let the records reach every
    // delivery path. The log is cleared so that event indices count only the poll's events.
    const auto arrange = [](PollRig& r) {
        ExtWithSubs(r, true);
        ConnectAt(r, 11);
        r.Log.Clear();
    };
    // A first run without removals counts the poll's events; each index is then tried as the point
    // of removal.
    std::size_t events = 0;
    {
        PollRig rig;
        arrange(rig);
        ASSERT_TRUE(rig.Poll(records));
        events = rig.Log.Lines().size();
        ASSERT_GT(events, 20u);
    }
    const auto isOffline = [](const std::string& l) {
        return l.rfind("grp- ", 0) == 0 || l.rfind("obj- ", 0) == 0 || l.rfind("z- ", 0) == 0;
    };
    for (Act act : {Act::Object, Act::Node, Act::SubObject, Act::Channel})
        for (std::size_t at = 0; at < events; ++at) {
            SCOPED_TRACE("act " + std::to_string(static_cast<int>(act)) + " at event " + std::to_string(at));
            PollRig rig;
            arrange(rig);
            std::size_t seen = 0;
            // The hook sees each logged line as it is raised. At the at-th line it removes the
            // chosen part of the tree from inside that event, while the poll is still walking its
            // records.
            rig.Log.SetHook([&](const std::string&) {
                if (seen++ != at) return;
                switch (act) {
                    case Act::Object: rig.Node->RemoveObjectByID(10); break;
                    case Act::Node: rig.Channel->Hub()->RemoveNodeByID(3); break;
                    case Act::SubObject: rig.Object->RemoveSubObjectByID(1); break;
                    case Act::Channel: rig.Controller.RemoveChannel(rig.Channel); break;
                }
            });
            ASSERT_TRUE(rig.Poll(records));
            const Lines lines = rig.Log.Lines();
            // The event at which the removal happened was itself logged.
            ASSERT_GT(lines.size(), at);
            // Only lines after the removal are checked.
            for (std::size_t i = at + 1; i < lines.size(); ++i) {
                const std::string& l = lines[i];
                // " 1 3 " marks a line about node 3 of channel 1; lines for the node's own records
                // carry address 0.
                const bool nodeLine = l.find(" 1 3 ") != std::string::npos;
                switch (act) {
                    case Act::Object:
                        // The node's own records (address 0) still come.
                        if (l.find("7003") != std::string::npos || (nodeLine && l.find(" 1 3 0 ") == std::string::npos)) {
                            EXPECT_TRUE(isOffline(l)) << l;
                        }
                        break;
                    case Act::Node:
                        // With the node gone, anything about it or its object may only report
                        // going offline.
                        if (l.find("7003") != std::string::npos || nodeLine) {
                            EXPECT_TRUE(isOffline(l)) << l;
                        }
                        break;
                    case Act::SubObject:
                        // Only lines with the id that the redirect row shows for loops 1 and 2,
                        // the loops of sub-object 1, are checked.
                        if (l.find("70030A01") != std::string::npos) {
                            EXPECT_TRUE(isOffline(l)) << l;
                        }
                        break;
                    // After the channel is removed, only offline reports may follow.
                    case Act::Channel: EXPECT_TRUE(isOffline(l)) << l; break;
                }
            }
            // Whenever the removal happens, the object and sub-object 1 are each reported offline
            // at most once.
            EXPECT_LE(std::count(lines.begin(), lines.end(), "z- 70030A00"), 1);
            EXPECT_LE(std::count(lines.begin(), lines.end(), "z- 70030A01"), 1);
            if (act == Act::Object || act == Act::Node) {
                // Removing the object or its node must report the object offline exactly once,
                // even in the middle of an event.
                EXPECT_EQ(std::count(lines.begin(), lines.end(), "obj- 1 3 10"), 1);
            }
        }
}
