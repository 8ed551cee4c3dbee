// The Nesk link end to end: a controller with one channel whose COM number
// leads to the simulated receiver's pseudo-terminal, the events in a
// recording sink, records in and replies out through the real link.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "receivers/nesk/QoNeskManager.h"
#include "tests/receivers/nesk/NeskTestSupport.h"

using namespace qorsim;
using namespace nesktest;

// ---- records through the link --------------------------------------------------

TEST(NeskLink, RecordsGetTheirRepliesEventsAndState) {
    // The clock is pinned so that every time reply below can be compared byte for byte with the
    // one NeskExpectedTimeReply builds for the same fixed moment.
    rxtest::FixedClock clock(kFixedNow);
    Rig rig;
    // The object is kept so that its connection state and last message can be read under the
    // channel's lock after the rows have run.
    TQoNeskObject* obj = rig.Channel->AddObject(1234, u"site");
    ASSERT_TRUE(rig.Open());
    const NeskBytes timeReply = NeskExpectedTimeReply(2026, 2, 3, 4, 5, 6);
    const NeskBytes none{};
    // The heartbeat text is reused to build the malformed heartbeats in the rows: a changed prefix
    // and a cut to 19 characters.
    const std::string hb = NeskHeartbeat();
    using W = NeskReceiverSim::Write;
    // Each row sends its records, reads the expected replies in order, then compares the events
    // raised since the previous row.
    struct Row {
        const char* Name;
        // With more than one record the texts go out in one write through SendTogether, and How is
        // not used.
        std::vector<std::string> Records;  // sent together when more than one
        W How;
        std::vector<NeskBytes> Replies;  // none: silence expected
        Lines Events;
        // Compared with the object's Connected() only when it is 0 or 1.
        int Connected;  // -1: not checked
    };
    // The defaults give group 1, zone 3 and account 1234, so each row names only the field it
    // varies.
    auto r9 = [](char q, int code, int group = 1, int zone = 3, int account = 1234) {
        return NeskKind9(Ev(q, code, group, zone, account));
    };
    const std::string r5_98 = NeskKind5(Ev('E', 130), "98");
    // Position 12 (index 11) holds the qualifier; the decoder test also refuses 'X' at that
    // position.
    std::string badQualifier = r9('E', 130);
    badQualifier[11] = 'X';
    // The rows share one rig and one object, so their order matters. "second heartbeat" raises
    // nothing because BC came with the first. "the same again" is not delivered because the E130
    // before it was. E355 of the connected object disconnects it (Connected 0), and the last row
    // connects it again.
    const Row rows[] = {
        {"garbage before anything", {"\x01garbage"}, W::Whole, {}, {}, 0},
        {"first heartbeat", {hb}, W::Whole, {kAck}, {"BC 1 ch1"}, 0},
        {"second heartbeat", {hb}, W::Split, {kAck}, {}, 0},
        {"heartbeat asking the time", {NeskHeartbeat(true)}, W::ByteByByte, {timeReply}, {}, 0},
        {"heartbeat 012", {"1012" + hb.substr(4)}, W::Whole, {}, {}, 0},
        {"heartbeat of 19", {hb.substr(0, 19)}, W::Whole, {}, {}, 0},
        {"kind 5 type 98", {r5_98}, W::Whole, {}, {}, 0},
        {"kind 8 wrong check", {NeskKind8(Ev('E', 130), false)}, W::Whole, {}, {}, 0},
        {"qualifier X", {badQualifier}, W::Whole, {}, {}, 0},
        {"overlong", {std::string(80, '9')}, W::Whole, {}, {}, 0},
        {"account 999", {r9('E', 130, 1, 3, 999)}, W::Whole, {kAck}, {}, 0},
        {"no such object", {r9('E', 130, 1, 3, 77)}, W::Whole, {kAck}, {"Raw 1 77 44 " + r9('E', 130, 1, 3, 77)}, 0},
        {"code 1", {r9('E', 1)}, W::Whole, {kAck}, {}, 0},
        {"E355 while disconnected", {r9('E', 355)}, W::Whole, {kAck}, {"Raw 1 1234 44 " + r9('E', 355)}, 0},
        {"R355 connects without delivery",
         {r9('R', 355)},
         W::Whole,
         {kAck},
         {"OC 1 1234 ch1", "ZC 3004D200 3 0 ch1", "Raw 1 1234 44 " + r9('R', 355)},
         1},
        {"E130 delivered",
         {r9('E', 130)},
         W::Whole,
         {kAck},
         {"OM 1 1234 2/3/44 1:130:1:3", "ZM 3004D200 23 3 0 5 0 ch1", "Raw 1 1234 44 " + r9('E', 130)},
         1},
        {"the same again: not delivered", {r9('E', 130)}, W::Whole, {kAck}, {"Raw 1 1234 44 " + r9('E', 130)}, 1},
        {"P of a connected object: dates only", {r9('P', 130)}, W::Whole, {kAck}, {"Raw 1 1234 44 " + r9('P', 130)}, 1},
        {"kind 8 run together with kind 5",
         {NeskKind8(Ev('R', 130)), NeskKind5(Ev('E', 461))},
         W::Whole,
         {timeReply, kAck},
         {"OM 1 1234 2/3/44 2:130:1:3", "ZM 3004D200 24 3 0 3 0 ch1", "Raw 1 1234 44 " + NeskKind8(Ev('R', 130)),
          "OM 1 1234 2/3/100 1:461:1:3", "ZM 3004D200 27 0 0 5 0 ch1", "Raw 1 1234 100 " + NeskKind5(Ev('E', 461))},
         1},
        {"code 1 of a connected object", {r9('E', 1)}, W::Whole, {kAck}, {}, 1},
        {"E355 of a connected object",
         {r9('E', 355)},
         W::Whole,
         {kAck},
         {"OT 1 1234 ch1", "ZM 3004D200 253 0 0 1 0 ch1", "Raw 1 1234 44 " + r9('E', 355)},
         0},
        {"P connects and delivers",
         {r9('P', 401, 2, 7)},
         W::Split,
         {kAck},
         {"OC 1 1234 ch1", "ZC 3004D200 5 0 ch1", "OM 1 1234 2/3/44 3:401:2:7", "ZM 3004D200 6 7 2 2 1 ch1",
          "Raw 1 1234 44 " + r9('P', 401, 2, 7)},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // A single record is written whole, split, or one byte at a time, as the row says, so the
        // assembler is tested on every arrival pattern.
        if (row.Records.size() == 1) rig.Sim.Send(row.Records[0], row.How);
        else rig.Sim.SendTogether(row.Records);
        // Replies are read in the order the records were sent: for the kind 8 and kind 5 pair that
        // is the time reply first, then the acknowledgement.
        for (const auto& reply : row.Replies) EXPECT_EQ(rig.Sim.ReadReply(), reply);
        // A row that expects no reply needs 200 ms of silence instead of a read, or a late reply
        // would be taken by the next row.
        if (row.Replies.empty()) {
            EXPECT_TRUE(rig.Sim.Silent(200));
        }
        // Take returns and clears what was logged, so each row sees only its own events.
        EXPECT_EQ(rig.Log.Take(), row.Events);
        if (row.Connected >= 0) {
            // The comm thread changes the object under this lock, so it is held for the read.
            std::lock_guard lock(rig.Channel->Lock());
            EXPECT_EQ(obj->Connected(), row.Connected == 1);
        }
    }
    {
        std::lock_guard lock(rig.Channel->Lock());
        // These values come from the last row, "P connects and delivers": level 44 as in its Raw
        // line, qualifier P and code 401. The receiver has counted as connected since the first
        // heartbeat.
        EXPECT_EQ(obj->ReceiveLevel(), 44);
        EXPECT_EQ(+obj->LastMsg().Mode, kNeskQualifierP);
        EXPECT_EQ(+obj->LastMsg().Code, 401);
        EXPECT_TRUE(rig.Channel->BSConnected());
    }
}

TEST(NeskLink, PRecordOfAConnectedObjectRefreshesTheDatesOnly) {
    rxtest::FixedClock clock(kFixedNow);
    Rig rig;
    TQoNeskObject* obj = rig.Channel->AddObject(1234, u"");
    obj->AddSubObject(1, u"");
    ASSERT_TRUE(rig.Open());
    obj->SetExtMode(true);
    // E130 connects the object and is delivered; its code stays in LastMsg.
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('E', 130))), kAck);  // connects, delivers
    // The clock moves ten minutes, so a refreshed date can be told apart from the date the object
    // connected at.
    clock.AddMinutes(10);
    // The connection events are dropped, so only what the P record raises is compared.
    rig.Log.Take();
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('P', 401, 1, 9))), kAck);
    EXPECT_EQ(rig.Log.Take(), Lines{"Raw 1 1234 44 " + NeskKind9(Ev('P', 401, 1, 9))});
    {
        std::lock_guard lock(rig.Channel->Lock());
        // Both the object's status date and sub-object 1's status date move to the advanced time,
        // while the message code and the guard stay as they were.
        EXPECT_DOUBLE_EQ(+obj->PrevStatus().StatusDate, clock.Now());
        EXPECT_DOUBLE_EQ(+obj->GetSubObjectByID(1)->PrevStatus().StatusDate, clock.Now());
        EXPECT_EQ(+obj->LastMsg().Code, 130);  // not stored
        EXPECT_EQ(obj->IsOnGuard(), false);
    }
    // Later messages are delivered as usual: the P of one record stops nothing.
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('R', 401, 1, 9))), kAck);
    const Lines events = rig.Log.Take();
    ASSERT_GE(events.size(), 2u);
    // The 2 in "2:401" is the R qualifier's mode, so the record after the P one is delivered as a
    // message.
    EXPECT_EQ(events[0], "OM 1 1234 2/3/44 2:401:1:9");
}

TEST(NeskLink, TimeOutThenClosingRaiseTheirEventsInOrder) {
    rxtest::FixedClock clock(kFixedNow);
    Rig rig(2, 150);
    rig.Channel->AddObject(10, u"");
    rig.Channel->AddObject(20, u"");
    ASSERT_TRUE(rig.Open());
    // Both objects connect, so each one times out on its own before the receiver does.
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('E', 130, 1, 3, 10))), kAck);
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('E', 130, 1, 3, 20))), kAck);
    rig.Log.Take();
    // Five events are waited for: an OT and ZM pair for each object, then BT.
    ASSERT_TRUE(WaitUntil([&] { return rig.EventCount() >= 5; }));
    // Each object's OT comes before its ZM, objects come in account order, and the receiver's BT
    // comes last.
    EXPECT_EQ(rig.Log.Take(), (Lines{"OT 2 10 ch2", "ZM 31000A00 253 0 0 1 0 ch2", "OT 2 20 ch2",
                                     "ZM 31001400 253 0 0 1 0 ch2", "BT 2 ch2"}));
    EXPECT_FALSE(rig.Channel->BSConnected());

    // Heard again, then closed: each connected object, then the receiver.
    EXPECT_EQ(rig.Exchange(NeskHeartbeat(true)), NeskExpectedTimeReply(2026, 2, 3, 4, 5, 6));
    // Only object 20 connects again, so closing reports only that object offline.
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('E', 461, 1, 3, 20))), kAck);
    rig.Log.Take();
    // SetActive(false) raises its events before it returns, which is why Take can read them at
    // once: OD and ZD for each connected object, then BD for the receiver.
    rig.Channel->SetActive(false);
    EXPECT_FALSE(rig.Channel->Active());
    EXPECT_EQ(rig.Log.Take(), (Lines{"OD 2 20 ch2", "ZD 31001400 ch2", "BD 2 ch2"}));
    // Closed: nothing is read or answered.
    rig.Sim.Send(NeskHeartbeat());
    EXPECT_TRUE(rig.Sim.Silent(200));
    // Opened again: everything starts offline, the receiver unheard.
    ASSERT_TRUE(rig.Open());
    EXPECT_EQ(rig.Exchange(NeskHeartbeat()), kAck);
    // After reopening, the first heartbeat raises BC again, so the receiver's heard state does not
    // carry over the close.
    EXPECT_EQ(rig.Log.Take(), Lines{"BC 2 ch2"});
}

TEST(NeskLink, ClosingWhileTheReceiverFloodsFreesTheChannel) {
    // Each round closes a different way under flood: removing the channel, switching it off, or
    // only destroying the controller.
    for (int round = 0; round < 3; ++round) {
        Rig rig(1, 50);
        rig.Channel->AddObject(1234, u"");
        ASSERT_TRUE(rig.Open());
        rig.Sim.StartFlood(NeskKind9(Ev('E', 130)));
        // More than ten events means the comm thread is busy with the flood when the close begins.
        ASSERT_TRUE(WaitUntil([&] { return rig.EventCount() > 10; }));
        if (round == 0) {
            rig.Controller->RemoveChannel(rig.Channel);
            EXPECT_EQ(rig.Controller->ChannelCount(), 0);
        } else if (round == 1) {
            rig.Channel->SetActive(false);
        }
        rig.Controller.reset();  // deactivates and joins what is still active
        // The flood stops only after the controller is gone, so every close ran while records kept
        // arriving.
        rig.Sim.StopFlood();
    }
}

TEST(NeskLink, AHandlerMayCloseItsOwnChannelAndAThrowingHandlerLosesNothing) {
    rxtest::FixedClock clock(kFixedNow);
    Rig rig;
    rig.Channel->AddObject(1234, u"");
    // The first Raw event throws and the second switches the channel off, which separates the two
    // cases.
    int raws = 0;
    rig.Controller->OnRawMsg = [&](TQoObject*, std::uint8_t, std::uint16_t, std::uint8_t, const std::string&) {
        if (++raws == 1) throw std::runtime_error("host failure");
        rig.Channel->SetActive(false);  // from the comm thread
    };
    ASSERT_TRUE(rig.Open());
    EXPECT_EQ(rig.Exchange(NeskKind9(Ev('E', 130))), kAck);  // answered though the handler threw
    // The second record's Raw handler closes the channel before its reply goes out.
    rig.Sim.Send(NeskKind9(Ev('E', 461)));
    EXPECT_TRUE(rig.Sim.Silent(300));  // the channel closed before its reply
    EXPECT_TRUE(WaitUntil([&] { return !rig.Channel->Active(); }));
    // Open again from the host: the old thread is joined first.
    {
        // The handler may still be returning on the comm thread, under the lock.
        std::lock_guard lock(rig.Channel->Lock());
        // The handler is cleared so that records on the reopened channel do not close it again.
        rig.Controller->OnRawMsg = nullptr;
    }
    ASSERT_TRUE(rig.Open());
    EXPECT_EQ(rig.Exchange(NeskHeartbeat()), kAck);
}
