// The receiver record decoder, the record assembler, the replies and the
// Contact ID table, on their own; the comm thread over a pseudo-terminal with
// the simulated receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/QoCRC.h"
#include "platform/Clock.h"
#include "receivers/nesk/QoNeskLink.h"
#include "receivers/nesk/QoNeskProtocol.h"
#include "receivers/nesk/QoNeskRules.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/sim/receivers/SimNeskReceiver.h"

using namespace qorsim;

namespace {

// Days since 1899-12-30 of a local date and time.
double DateTime(int y, int mo, int d, int h, int mi, int s) {
    using namespace std::chrono;
    // sys_days subtraction gives whole days, and the time of day is added as a fraction of 86400
    // seconds, so noon adds 0.5.
    const auto days = sys_days{year{y} / mo / d} - sys_days{year{1899} / December / 30};
    return static_cast<double>(days.count()) + (h * 3600 + mi * 60 + s) / 86400.0;
}

}  // namespace

// The same 0x56 comes from the core CRC on UTF-16 text, from the link's check byte and from the
// simulator's check, so the simulator and the link agree.
TEST(NeskProtocol, CheckByteIsTheReflectedCrc8OfTheText) {
    const std::u16string digits = u"123456789";
    EXPECT_EQ(CalcCrc8(digits.data(), 9), 0x56);
    EXPECT_EQ(NeskCheckByte("123456789"), 0x56);
    EXPECT_EQ(NeskSimCheck("123456789"), 0x56);
}

// Every field of the event has a distinct value, so each decoded field can be matched to its
// source.
TEST(NeskProtocol, RecordsDecodeOrAreRefused) {
    NeskEvent e;
    e.Account = 4321;
    e.Qualifier = 'R';
    e.Code = 401;
    e.Group = 7;
    e.Zone = 12;
    e.Receiver = 23;
    e.Line = 4;
    e.Level = 56;
    struct Row {
        std::string Text;
        TNeskRecordKind Kind;
        bool Time;
        int Level;
    };
    // Positions are 1-based: at(s, 12, c) replaces s[11].
    auto at = [](std::string s, std::size_t pos, char c) {
        s[pos - 1] = c;
        return s;
    };
    const std::string hb = NeskHeartbeat();
    const std::string k9 = NeskKind9(e);
    // Each row gives the decoded kind, whether a time reply is asked for and, for events, the
    // level. Kind 5 always decodes to level 100, whatever the event's level is.
    const Row rows[] = {
        {hb, TNeskRecordKind::Heartbeat, false, 0},
        {NeskHeartbeat(true), TNeskRecordKind::Heartbeat, true, 0},
        {at(at(hb, 5, 'x'), 20, 'y'), TNeskRecordKind::Heartbeat, false, 0},  // free positions
        {at(hb, 4, '2'), TNeskRecordKind::Invalid, false, 0},                 // "012"
        {hb.substr(0, 19), TNeskRecordKind::Invalid, false, 0},
        {hb + " ", TNeskRecordKind::Invalid, false, 0},
        {at(hb, 16, '#'), TNeskRecordKind::Invalid, false, 0},
        {NeskKind5(e), TNeskRecordKind::Event, false, 100},
        {NeskKind5(e, "98"), TNeskRecordKind::Invalid, false, 0},
        {k9, TNeskRecordKind::Event, false, 56},
        {NeskKind8(e), TNeskRecordKind::Event, true, 56},
        {NeskKind8(e, true, true), TNeskRecordKind::Event, true, 56},
        {NeskKind8(e, false), TNeskRecordKind::Invalid, false, 0},
        {at(NeskKind8(e), 34, 'G'), TNeskRecordKind::Invalid, false, 0},
        {NeskKind8(e).substr(0, 20), TNeskRecordKind::Invalid, false, 0},
        {k9 + std::string(14, '0'), TNeskRecordKind::Invalid, false, 0},  // kind 9 of kind 8's length
        {at(k9, 12, 'X'), TNeskRecordKind::Invalid, false, 0},
        {at(k9, 12, 'e'), TNeskRecordKind::Invalid, false, 0},
        {at(k9, 8, '+'), TNeskRecordKind::Invalid, false, 0},   // sign
        {at(k9, 13, ' '), TNeskRecordKind::Invalid, false, 0},  // space
        {at(k9, 16, 'x'), TNeskRecordKind::Invalid, false, 0},
        {at(k9, 20, 'A'), TNeskRecordKind::Invalid, false, 0},  // no hex in decimal fields
        {at(k9, 2, '-'), TNeskRecordKind::Invalid, false, 0},
        {at(k9, 6, ' '), TNeskRecordKind::Invalid, false, 0},
        {at(k9, 5, '?'), TNeskRecordKind::Event, false, 56},  // position 5 is free
        {at(k9, 1, '6'), TNeskRecordKind::Invalid, false, 0},
        {"", TNeskRecordKind::Invalid, false, 0},
        {"5", TNeskRecordKind::Invalid, false, 0},
    };
    for (const auto& r : rows) {
        const TNeskRecord d = DecodeNeskRecord(r.Text);
        EXPECT_EQ(d.Kind, r.Kind) << "[" << r.Text << "]";
        EXPECT_EQ(d.TimeRequired, r.Time) << r.Text;
        // Only events carry fields: the group becomes Arg1, the zone Arg2, and Rank and Arg3 stay
        // 0.
        if (d.Kind != TNeskRecordKind::Event) continue;
        EXPECT_EQ(d.ReceiveLevel, r.Level) << r.Text;
        EXPECT_EQ(d.ReceiverNum, 23) << r.Text;
        EXPECT_EQ(d.LineNum, 4) << r.Text;
        EXPECT_EQ(d.Account, 4321) << r.Text;
        EXPECT_EQ(+d.Msg.Mode, kNeskQualifierR) << r.Text;
        EXPECT_EQ(+d.Msg.Code, 401) << r.Text;
        EXPECT_EQ(+d.Msg.Rank, 0) << r.Text;
        EXPECT_EQ(+d.Msg.Arg1, 7) << r.Text;
        EXPECT_EQ(+d.Msg.Arg2, 12) << r.Text;
        EXPECT_EQ(+d.Msg.Arg3, 0) << r.Text;
    }
    // The three qualifiers.
    for (const auto& [q, mode] : {std::pair{'E', 1}, std::pair{'R', 2}, std::pair{'P', 3}}) {
        e.Qualifier = q;
        EXPECT_EQ(+DecodeNeskRecord(NeskKind9(e)).Msg.Mode, mode) << q;
    }
}

TEST(NeskProtocol, TimeReplyCarriesTheLocalTimeAndItsRawCheckByte) {
    const auto r = NeskTimeReply(DateTime(2026, 12, 13, 1, 2, 3));
    EXPECT_EQ(NeskBytes(r.begin(), r.end()), NeskExpectedTimeReply(2026, 12, 13, 1, 2, 3));
    // The first 13 bytes are plain digits. Byte 13 is the check byte and byte 14 is 0x14.
    EXPECT_EQ(std::string(r.begin(), r.begin() + 13), "6030201131226");
    const auto y2k = NeskTimeReply(DateTime(2000, 1, 1, 23, 59, 59));
    EXPECT_EQ(NeskBytes(y2k.begin(), y2k.end()), NeskExpectedTimeReply(2000, 1, 1, 23, 59, 59));
    // A time a hair below a whole second reads as that second.
    const auto hair = NeskTimeReply(DateTime(2026, 3, 4, 5, 6, 7) - 1e-10);
    EXPECT_EQ(NeskBytes(hair.begin(), hair.end()), NeskExpectedTimeReply(2026, 3, 4, 5, 6, 7));

    // The check byte goes out as it is, even as the terminator or the
    // acknowledgement byte.
    bool sawTerminator = false, sawAck = false;
    // Steps one second at a time through a day and stops early once the check byte has been 0x14
    // and 0x06. The terminator at byte 14 is checked every step.
    for (int s = 0; s < 86400 && !(sawTerminator && sawAck); ++s) {
        const auto t = NeskTimeReply(DateTime(2026, 5, 6, 0, 0, 0) + s / 86400.0);
        EXPECT_EQ(t[14], 0x14);
        sawTerminator |= t[13] == 0x14;
        sawAck |= t[13] == 0x06;
    }
    EXPECT_TRUE(sawTerminator);
    EXPECT_TRUE(sawAck);
}

TEST(NeskProtocol, AssemblerCutsRecordsAndDropsOverlongOnes) {
    TNeskRecordAssembler a;
    std::vector<std::string> records;
    int overlong = 0;
    auto feed = [&](const std::string& bytes) {
        for (const char c : bytes) {
            const auto r = a.Feed(static_cast<std::uint8_t>(c));
            if (r == TNeskRecordAssembler::Result::Record) records.push_back(a.Record());
            if (r == TNeskRecordAssembler::Result::Overlong) ++overlong;
        }
    };
    const std::string t(1, '\x14');
    // A record may span several feeds: "ab" and "c" join into "abc".
    feed("ab");
    feed("c" + t + "de" + t);
    feed(std::string(64, 'x') + t);         // the longest record
    feed(std::string(65, 'y') + "zz" + t);  // one too long: dropped with what follows
    // After the dropped record the next 0x14 gives an empty record, "", and then "ok" follows as
    // usual.
    feed(t + "ok" + t);
    EXPECT_EQ(records, (std::vector<std::string>{"abc", "de", std::string(64, 'x'), "", "ok"}));
    EXPECT_EQ(overlong, 1);
    // 100000 bytes with no terminator leave the assembler in the middle of a record; Clear resets
    // it, so "after" comes out whole.
    feed(std::string(100000, 'q'));
    a.Clear();
    feed("after" + t);
    EXPECT_EQ(records.back(), "after");
}

// Each row maps a qualifier, code, group and zone to the ZM code, its two arguments, the rule kind
// and the status.
TEST(NeskRules, KeysSelectTheirRows) {
    struct Row {
        char Q;
        int Code, Group, Zone;
        int ZelkCode, Arg1, Arg2;
        TNeskRuleKind Kind;
        int Status;
    };
    using K = TNeskRuleKind;
    const int BG = kNeskByGuard;
    const Row rows[] = {
        {'E', 110, 1, 7, 19, 7, 0, K::Zone, 5},     {'E', 118, 1, 7, 30, 7, 0, K::Zone, 4},
        {'E', 120, 1, 7, 17, 7, 0, K::Zone, 5},     {'E', 121, 1, 7, 18, 7, 0, K::Plain, 5},
        {'E', 130, 1, 3, 23, 3, 0, K::Zone, 5},     {'E', 137, 1, 7, 25, 0, 0, K::Device, 5},
        {'E', 200, 1, 7, 32, 7, 0, K::Plain, BG},   {'E', 301, 1, 7, 13, 0, 0, K::Device, 4},
        {'E', 302, 1, 7, 15, 0, 0, K::Device, 4},   {'E', 305, 1, 7, 1, 0, 0, K::System, 3},
        {'E', 308, 1, 7, 3, 0, 0, K::System, 3},    {'E', 321, 1, 7, 34, 7, 0, K::Device, 5},
        {'E', 330, 1, 7, 28, 0, 0, K::Plain, 4},    {'E', 373, 1, 7, 10, 7, 0, K::Zone, 4},
        {'E', 401, 2, 7, 7, 7, 2, K::User, 3},      {'E', 401, 0, 7, 7, 0, 0, K::User, 3},
        {'E', 403, 1, 7, 7, 0, 0, K::Plain, 3},     {'E', 422, 4, 9, 39, 9, 4, K::DateOnly, kNeskUnchanged},
        {'E', 461, 1, 7, 27, 0, 0, K::Plain, 5},    {'E', 627, 1, 7, 4, 0, 0, K::Plain, BG},
        {'R', 130, 1, 3, 24, 3, 0, K::Zone, BG},    {'P', 130, 1, 3, 24, 3, 0, K::Zone, BG},
        {'R', 137, 1, 7, 26, 0, 0, K::Device, BG},  {'P', 137, 1, 7, 26, 0, 0, K::Device, BG},
        {'R', 200, 1, 7, 33, 7, 0, K::Plain, BG},   {'R', 301, 1, 7, 14, 0, 0, K::Device, BG},
        {'R', 302, 1, 7, 16, 0, 0, K::Device, BG},  {'R', 321, 1, 7, 35, 7, 0, K::Device, BG},
        {'R', 330, 1, 7, 29, 7, 0, K::Plain, BG},   {'R', 337, 1, 7, 26, 0, 0, K::Device, BG},
        {'R', 373, 1, 7, 12, 7, 0, K::Zone, BG},    {'R', 401, 2, 7, 6, 7, 2, K::User, 2},
        {'R', 403, 1, 7, 6, 0, 0, K::Plain, 2},     {'R', 466, 1, 20, 9, 5, 0, K::Service, BG},
        {'R', 466, 1, 16, 9, 1, 0, K::Service, BG}, {'R', 466, 1, 15, 8, 15, 0, K::Service, BG},
        {'R', 466, 1, 3, 8, 3, 0, K::Service, BG},
    };
    for (const auto& r : rows) {
        TQoTarvoEventMsg m;
        // E, R and P become modes 1, 2 and 3, as the decoder gives them.
        m.Mode = r.Q == 'E' ? 1 : r.Q == 'R' ? 2 : 3;
        m.Code = r.Code;
        m.Arg1 = r.Group;
        m.Arg2 = r.Zone;
        const TNeskRule* rule = FindNeskRule(m);
        // An ASSERT is used because a missing row would be dereferenced on the next line.
        ASSERT_NE(rule, nullptr) << r.Q << r.Code;
        const TZelkEventMsg z = NeskRuleEvent(*rule, m);
        EXPECT_EQ(+z.Code, r.ZelkCode) << r.Q << r.Code;
        EXPECT_EQ(+z.Arg1, r.Arg1) << r.Q << r.Code;
        EXPECT_EQ(+z.Arg2, r.Arg2) << r.Q << r.Code;
        EXPECT_EQ(+z.Rank, 0);
        EXPECT_EQ(+z.Arg3, 0);
        EXPECT_EQ(rule->Kind, r.Kind) << r.Q << r.Code;
        EXPECT_EQ(rule->Status, r.Status) << r.Q << r.Code;
    }
    // Keys without a row.
    for (const auto& [mode, code] : {std::pair{1, 150}, std::pair{2, 110}, std::pair{3, 305}, std::pair{1, 466},
                                     std::pair{1, 999}, std::pair{2, 0}}) {
        TQoTarvoEventMsg m;
        m.Mode = static_cast<std::uint8_t>(mode);
        m.Code = code;
        EXPECT_EQ(FindNeskRule(m), nullptr) << mode << " " << code;
    }
}

TEST(NeskRules, MaskNumbersBeyondSixtyFourChangeNothing) {
    struct Row {
        int N, Index;
    };
    // Numbers 1 to 64 map to indexes 0 to 63, and any other number maps to -1.
    for (const auto& r : {Row{1, 0}, Row{64, 63}, Row{0, -1}, Row{65, -1}, Row{257, -1}, Row{999, -1}, Row{-1, -1}})
        EXPECT_EQ(NeskMaskIndex(r.N), r.Index) << r.N;
    TQoObjectLoopMask m{};
    // Setting an out-of-range number, such as 257 or 0, leaves the mask unchanged.
    SetNeskMaskBit(m, 257, true);
    SetNeskMaskBit(m, 0, true);
    EXPECT_EQ(m, TQoObjectLoopMask{});
    SetNeskMaskBit(m, 3, true);
    SetNeskMaskBit(m, 64, true);
    // Index i goes to byte i/8, bit i%8: 3 gives 0x04 in byte 0 and 64 gives 0x80 in byte 7.
    EXPECT_EQ(m, (TQoObjectLoopMask{0x04, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_TRUE(NeskMaskHolds(m, 3));
    EXPECT_FALSE(NeskMaskHolds(m, 259));  // 259 mod 256 would be 3
    SetNeskMaskBit(m, 3, false);
    EXPECT_FALSE(NeskMaskHolds(m, 3));
}

// ---- the comm thread over a pseudo-terminal ----------------------------------

namespace {

// An owner that answers by the decoder alone and counts the expiries.
class RecordingOwner : public TNeskLinkOwner {
public:
    // Stores the text before decoding it, so records that get no reply, and the one that throws,
    // still show in Records(). It returns the number of reply bytes, and 0 means no reply.
    std::size_t LinkRecord(const std::string& text, TNeskReply& reply) override {
        {
            std::lock_guard lock(FLock);
            FRecords.push_back(text);
        }
        if (text == "throw") throw std::runtime_error("handler failed");
        const TNeskRecord r = DecodeNeskRecord(text);
        if (r.Kind == TNeskRecordKind::Invalid) return 0;
        if (!r.TimeRequired) {
            reply[0] = kNeskAck;
            return 1;
        }
        // The time comes from the platform clock, which each test sets with ScopedTime.
        reply = NeskTimeReply(qor::platform::Now());
        return reply.size();
    }
    void LinkActivityTimeout() override { ++Timeouts; }

    std::vector<std::string> Records() {
        std::lock_guard lock(FLock);
        return FRecords;
    }
    // Atomic because the comm thread increments it while the test reads it.
    std::atomic<int> Timeouts{0};

private:
    std::mutex FLock;
    std::vector<std::string> FRecords;
};

class FixedClock : public qor::platform::Clock {
public:
    explicit FixedClock(double now) : FNow(now) {}
    double Now() const override { return FNow; }

private:
    double FNow;
};

// The system's steady clock, moved on by the test.
class SteppedClock : public qor::platform::Clock {
public:
    // Adds the test's offset to the system's monotonic time, so the activity timer sees time pass
    // only through Advance.
    std::int64_t MonotonicMicros() const override { return Clock::MonotonicMicros() + FAhead.load(); }
    void Advance(std::chrono::minutes by) {
        // Six minutes adds 360000000 microseconds.
        FAhead += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
    }

private:
    std::atomic<std::int64_t> FAhead{0};
};

struct ThreadRig {
    NeskReceiverSim Sim;
    RecordingOwner Owner;
    std::unique_ptr<qor::platform::SerialPort> Port;
    std::unique_ptr<TNeskCommThread> Thread;

    // Binds a fresh COM number to the simulator's pseudo-terminal. If the port does not open,
    // Thread stays null, and every test asserts that it was created.
    explicit ThreadRig(unsigned intervalMs = kNeskActivityInterval) {
        const unsigned com = linktest::NextCom();
        BindCom(com, Sim.SlavePath());
        Port = qor::platform::OpenReceiverPort(com, kNeskBaudRate);
        if (!Port) return;
        Thread = std::make_unique<TNeskCommThread>(&Owner, *Port, intervalMs);
        Thread->Start();
    }
    // Stop asks the thread to end and WaitFor joins it, so the thread is gone before its port and
    // owner are destroyed.
    ~ThreadRig() {
        if (Thread) {
            Thread->Stop();
            Thread->WaitFor();
        }
    }
};

template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

const NeskBytes kAck{0x06};

}  // namespace

TEST(NeskCommThread, RepliesToEachRecordHoweverItArrives) {
    FixedClock clock(DateTime(2026, 2, 3, 4, 5, 6));
    const qor::platform::ScopedTime time(&clock);
    {
        ThreadRig rig;
        ASSERT_TRUE(rig.Thread);
        NeskEvent e;
        rig.Sim.Send(NeskHeartbeat());
        EXPECT_EQ(rig.Sim.ReadReply(), kAck);
        rig.Sim.Send(NeskHeartbeat(true), NeskReceiverSim::Write::Split);
        EXPECT_EQ(rig.Sim.ReadReply(), NeskExpectedTimeReply(2026, 2, 3, 4, 5, 6));
        rig.Sim.Send(NeskKind9(e), NeskReceiverSim::Write::ByteByByte);
        EXPECT_EQ(rig.Sim.ReadReply(), kAck);
        // Three records in one write get three replies in order: an acknowledgement, the time
        // reply that kind 8 asks for, and another acknowledgement.
        rig.Sim.SendTogether({NeskKind5(e), NeskKind8(e), NeskKind9(e)});
        EXPECT_EQ(rig.Sim.ReadReply(), kAck);
        EXPECT_EQ(rig.Sim.ReadReply(), NeskExpectedTimeReply(2026, 2, 3, 4, 5, 6));
        EXPECT_EQ(rig.Sim.ReadReply(), kAck);

        // Garbage, a wrong check byte, an overlong text: no reply; the next
        // record is answered as usual.
        rig.Sim.SendRaw("\x01\xff garbage \x14");
        rig.Sim.Send(NeskKind8(e, false));
        rig.Sim.SendRaw(std::string(200, '5') + "\x14");
        // The owner throws on this text after storing it, and the thread must survive that without
        // sending a reply.
        rig.Sim.Send("throw");
        EXPECT_TRUE(rig.Sim.Silent());
        rig.Sim.Send(NeskHeartbeat());
        EXPECT_EQ(rig.Sim.ReadReply(), kAck);
        const auto records = rig.Owner.Records();
        ASSERT_GE(records.size(), 4u);
        // The owner's last three texts are the kind 8 record with the wrong check, "throw" and the
        // final heartbeat.
        EXPECT_EQ(records[records.size() - 2], "throw");  // the overlong text never reached the owner
        EXPECT_EQ(records[records.size() - 3], NeskKind8(e, false));
    }
}

TEST(NeskCommThread, ActivityTimerExpiresOnlyAfterAnAcknowledgedRecord) {
    // The timer's time passes only when the test moves the clock on: the
    // interval is ten minutes. The thread looks at its timer after each
    // record, before it waits for more bytes, so a record that reaches the
    // owner after the one sent after a step shows the timer was looked at
    // after the step.
    SteppedClock clock;
    const qor::platform::ScopedTime time(&clock);
    ThreadRig rig(600000);
    ASSERT_TRUE(rig.Thread);
    // A record sent and taken by the owner.
    const auto heard = [&](const std::string& record) {
        // Waits until the owner has stored one more record than before, which proves the thread
        // has read this one.
        const std::size_t before = rig.Owner.Records().size();
        rig.Sim.Send(record);
        return WaitUntil([&] { return rig.Owner.Records().size() > before; }, 20000);
    };
    const std::string noise = "noise";  // gets no reply
    const auto minutes = [](int n) { return std::chrono::minutes(n); };

    // Nothing answered yet: no expiry, however long the silence.
    ASSERT_TRUE(heard(NeskKind8(NeskEvent{}, false)));
    clock.Advance(minutes(30));
    ASSERT_TRUE(heard(noise));
    rig.Sim.Send(NeskHeartbeat());
    EXPECT_EQ(rig.Sim.ReadReply(20000), kAck);
    EXPECT_EQ(rig.Owner.Timeouts, 0);

    // A reply arms it (by the time the next record is read); records that get
    // none do not restart it.
    ASSERT_TRUE(heard(noise));
    // Two steps of six minutes make twelve since the heartbeat's reply, past the ten-minute
    // interval. The unanswered noise between the steps does not restart the timer.
    clock.Advance(minutes(6));
    ASSERT_TRUE(heard(noise));
    clock.Advance(minutes(6));
    ASSERT_TRUE(heard(noise));
    ASSERT_TRUE(WaitUntil([&] { return rig.Owner.Timeouts == 1; }, 20000));

    // Once expired it stays quiet until the next reply.
    clock.Advance(minutes(30));
    ASSERT_TRUE(heard(noise));
    rig.Sim.Send(NeskHeartbeat());
    EXPECT_EQ(rig.Sim.ReadReply(20000), kAck);
    EXPECT_EQ(rig.Owner.Timeouts, 1);
    ASSERT_TRUE(heard(noise));
    // Eleven minutes after the second heartbeat's reply are past the interval, so the second
    // expiry comes.
    clock.Advance(minutes(11));
    ASSERT_TRUE(heard(noise));
    EXPECT_TRUE(WaitUntil([&] { return rig.Owner.Timeouts == 2; }, 20000));
}

TEST(NeskCommThread, StopsAtOnceWhileTheReceiverFloods) {
    // Three rounds, each stopping a thread busy with a flood of heartbeats, and each stop must end
    // within two seconds.
    for (int round = 0; round < 3; ++round) {
        auto rig = std::make_unique<ThreadRig>();
        ASSERT_TRUE(rig->Thread);
        rig->Sim.StartFlood(NeskHeartbeat());
        ASSERT_TRUE(WaitUntil([&] { return rig->Owner.Records().size() > 20; }));
        const auto start = std::chrono::steady_clock::now();
        rig->Thread->Stop();
        rig->Thread->WaitFor();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // The thread was built on a reference to the port, so the thread is destroyed first. The
        // flood stops only after both are gone.
        rig->Thread.reset();
        rig->Port.reset();
        rig->Sim.StopFlood();
    }
}
