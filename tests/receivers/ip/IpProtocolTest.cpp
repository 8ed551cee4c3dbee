// The IP family's text protocol on its own: codecs, the line grammar with
// the LOG1 groups, the answer rules of every request, the compact status,
// the received-line list and the event code rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "receivers/ip/QoIPEventRules.h"
#include "receivers/ip/QoIPIncoming.h"
#include "receivers/ip/QoIPProtocol.h"

namespace {

// Unit tests for the IP receiver family's text protocol, driven by GoogleTest. Most tests are
// tables of rows, where each row's input goes through one parser, formatter or matcher and the
// result is compared field by field. The incoming-list tests run a waiter on the test thread and a
// helper thread that queues lines or signals. CountedStop and WaitUntil make the helper act only
// once the waiter is asleep. kCeiling bounds every cross-thread wait, so a broken wake shows up as
// a failed expectation instead of a hang.
std::string Hex(const TIPBytes& b) { return BytesToHex(b); }

// A ceiling that only ends a hung test.
constexpr auto kCeiling = std::chrono::seconds(20);
// A request's wait far beyond the ceiling: a wait that ends within the
// ceiling was ended by what it waits for, not by running out.
constexpr TIPWaitSettings kLongWait{60000, 10};

template <class Pred>
bool WaitUntil(Pred pred) {
    // The deadline is fixed once, before the loop. The predicate is checked before each 1 ms
    // sleep, so a predicate that is already true returns at once, and false is returned only after
    // the ceiling has passed.
    const auto end = std::chrono::steady_clock::now() + kCeiling;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A waiter's stop condition that counts its looks. The waiter looks once
// before its wait and again under the list's lock just before it sleeps: from
// the second look on, whatever another thread queues or signals comes while
// the waiter sleeps.
struct CountedStop {
    // Atomic because the waiter's thread increments it while the helper thread polls it through
    // Asleep.
    std::atomic<int> Looks{0};
    // Set by the test thread once WaitIPAnswer has returned. The helper thread polls it to decide
    // whether it must force the wait to end.
    std::atomic<bool> Returned{false};
    // The returned lambda captures this, so the CountedStop must outlive every call of it. Each
    // test block keeps it alive until its helper thread is joined.
    std::function<bool()> Stop(std::function<bool()> stop) {
        return [this, stop = std::move(stop)] {
            ++Looks;
            return stop();
        };
    }
    // Returns false only if the waiter has not looked twice within the ceiling, which the tests
    // report as the waiter never reaching its sleep.
    bool Asleep() const {
        return WaitUntil([this] { return Looks.load() >= 2; });
    }
};

}  // namespace

// FormatObjectAddress zero-pads to seven decimal digits, so 42 becomes "0000042". BytesToHex
// writes two upper-case digits per byte, so {5, 171} becomes "05AB".
TEST(IpProtocol, Codecs) {
    EXPECT_EQ(FormatObjectAddress(42), "0000042");
    EXPECT_EQ(FormatObjectAddress(65535), "0065535");
    EXPECT_EQ(FormatObjectAddress(0), "0000000");
    EXPECT_EQ(BytesToHex(TIPBytes{5, 171}), "05AB");
    EXPECT_EQ(BytesToHex(TIPBytes{}), "");
    struct Row {
        std::string Text;
        TIPBytes Bytes;
    };
    // HexToBytes sizes its output at half the text length, rounded down, so "0a1" gives one byte
    // and "7" gives none. From the first pair that is not hex onward, the bytes stay zero: in
    // "12G4AB" only 0x12 is read, yet the result still has three bytes.
    const Row rows[] = {
        {"0a1", {10}},             // odd character ignored
        {"0G12", {0, 0}},          // stops at the first bad pair: it and the rest stay 0
        {"12G4AB", {0x12, 0, 0}},  //
        {"ffFe", {0xFF, 0xFE}},    // either case
        {"", {}},
        {"7", {}},
    };
    // Streaming the text after the check names the failing row in the test output.
    for (const auto& r : rows) EXPECT_EQ(HexToBytes(r.Text), r.Bytes) << r.Text;
}

// ParseIPAddressField accepts exactly seven decimal digits: six or eight digits, a sign, a space
// or an "x" all give a result that tests false.
TEST(IpProtocol, Numbers) {
    EXPECT_EQ(ParseIPAddressField("0000042"), 42u);
    EXPECT_EQ(ParseIPAddressField("9999999"), 9999999u);
    for (const char* bad : {"000042", "00000042", "-000042", "+000042", " 000042", "00x0042", "0x00042"})
        EXPECT_FALSE(ParseIPAddressField(bad)) << bad;
    // ParseIPNumber reads a signed 32-bit decimal. A leading minus is allowed but a plus is not,
    // and any number of leading zeros is accepted (the 21-character row gives 12). A value one
    // past either end of the int32 range is rejected, as is a trailing character.
    EXPECT_EQ(ParseIPNumber("0"), 0);
    EXPECT_EQ(ParseIPNumber("-5"), -5);
    EXPECT_EQ(ParseIPNumber("2147483647"), 2147483647);
    EXPECT_EQ(ParseIPNumber("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(ParseIPNumber("000000000000000000012"), 12);
    for (const char* bad :
         {"", "-", "+1", " 1", "1 ", "x", "$1F", "0x1F", "2147483648", "-2147483649", "99999999999999999999", "1-"})
        EXPECT_FALSE(ParseIPNumber(bad)) << bad;
}

TEST(IpProtocol, LineGrammar) {
    struct Row {
        std::string Line;
        TIPLineStage Stage;
        std::string Raw;
        std::uint16_t Source;
        std::string Cmd, Params;
    };
    // Rows trace the grammar "$$$#" destination "#" source "#" command and parameters. Text before
    // the first "$$$" is skipped, and Raw starts at it, so the "xy" is lost. A destination of
    // 65536 passes because 65536 mod 65536 is 0, and a source of 65578 is stored as 65578 - 65536
    // = 42. When both addresses parse but the command is absent, cut to "AN", or not preceded by
    // "#", the stage is RawOnly. The Raw text and Source are still filled, but Cmd and Params stay
    // empty.
    const Row rows[] = {
        {"xy$$$#0000000#0000042#LOG1(0)(6)(3)(0)", TIPLineStage::Complete, "$$$#0000000#0000042#LOG1(0)(6)(3)(0)", 42,
         "LOG1", "(0)(6)(3)(0)"},
        {"$$$#0000000#0000042#ANS1(0B)", TIPLineStage::Complete, "$$$#0000000#0000042#ANS1(0B)", 42, "ANS1", "(0B)"},
        // the groups of a LOG1 line are read later; a minus sign stays in them
        {"$$$#0000000#0000042#LOG1(-1)(13)(0)(0)", TIPLineStage::Complete, "$$$#0000000#0000042#LOG1(-1)(13)(0)(0)", 42,
         "LOG1", "(-1)(13)(0)(0)"},
        // destination: its low 16 bits must be 0
        {"$$$#0000001#0000042#ANS1(0B)", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$#0065536#0000042#ANS1(0B)", TIPLineStage::Complete, "$$$#0065536#0000042#ANS1(0B)", 42, "ANS1", "(0B)"},
        // source modulo 65536
        {"$$$#0000000#0065578#PING", TIPLineStage::Complete, "$$$#0000000#0065578#PING", 42, "PING", ""},
        // the command is missing or cut short: reported raw, then abandoned
        {"$$$#0000000#0000042", TIPLineStage::RawOnly, "$$$#0000000#0000042", 42, "", ""},
        {"$$$#0000000#0000042#AN", TIPLineStage::RawOnly, "$$$#0000000#0000042#AN", 42, "", ""},
        {"$$$#0000000#0000042XANS1", TIPLineStage::RawOnly, "$$$#0000000#0000042XANS1", 42, "", ""},
        // broken fields
        {"", TIPLineStage::Dropped, "", 0, "", ""},
        {"#0000000#0000042#ANS1(0B)", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$0000000#0000042#ANS1(0B)", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$#000000#0000042#ANS1(0B)", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$#0000000#00000-2#ANS1", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$#0000000# 000042#ANS1", TIPLineStage::Dropped, "", 0, "", ""},
        {"$$$#0000000#000004", TIPLineStage::Dropped, "", 0, "", ""},
        // the first "$$$" counts
        {"$$$$$$#0000000#0000042#ANS1", TIPLineStage::Dropped, "", 0, "", ""},
    };
    for (const auto& r : rows) {
        TIPLine line;
        // ASSERT ends the test at the first wrong stage, so a line in an unexpected stage is never
        // checked field by field. Dropped rows skip the field checks because nothing is promised
        // about their fields.
        ASSERT_EQ(ParseIPLine(r.Line, line), r.Stage) << r.Line;
        if (r.Stage == TIPLineStage::Dropped) continue;
        EXPECT_EQ(line.Raw, r.Raw) << r.Line;
        EXPECT_EQ(line.Source, r.Source) << r.Line;
        EXPECT_EQ(line.Cmd, r.Cmd) << r.Line;
        EXPECT_EQ(line.Params, r.Params) << r.Line;
    }
}

TEST(IpProtocol, LogGroups) {
    struct Row {
        std::string Params;
        bool Ok;
        std::int32_t Rank, Code, Arg1, Arg2;
        bool PassedOn;
    };
    // ReadIPLogGroups fills Rank, Code, Arg1 and Arg2 from up to four "(n)" groups, and missing
    // groups stay 0. If any group fails ParseIPNumber the whole read fails, as with "()", "(+1)",
    // "( 3)" or a value past 32 bits. Text not starting with "(", or a group with no ")", ends the
    // read quietly, keeping what was already read. "(-0)" reads as 0.
    const Row rows[] = {
        {"(0)(6)(3)(0)", true, 0, 6, 3, 0, true},
        {"(3)(36)(1)(0)", true, 3, 36, 1, 0, false},
        {"(3)(0)", true, 3, 0, 0, 0, false},
        {"(3)(x)(1)", false, 0, 0, 0, 0, false},
        {"(-1)(17)(5)", true, -1, 17, 5, 0, true},  // a rank of 0 or less: the object itself
        {"(-0)(13)", true, 0, 13, 0, 0, true},
        {"(0)(-13)", true, 0, -13, 0, 0, false},
        {"(0x1)(13)", false, 0, 0, 0, 0, false},
        {"(--1)(13)", false, 0, 0, 0, 0, false},
        {"(1-)(13)", false, 0, 0, 0, 0, false},
        {"(2)(17)(5)(0)(99)", true, 2, 17, 5, 0, true},  // a fifth group is not read
        {"(2) (17)", true, 2, 0, 0, 0, false},           // stops at text without "("
        {"(2)(17", true, 2, 0, 0, 0, false},             // stops at a group without ")"
        {"", true, 0, 0, 0, 0, false},
        {"()", false, 0, 0, 0, 0, false},
        {"(+1)", false, 0, 0, 0, 0, false},
        {"(4294967295)", false, 0, 0, 0, 0, false},
        {"(1)(2)( 3)", false, 0, 0, 0, 0, false},
    };
    for (const auto& r : rows) {
        TIPLogGroups g;
        ASSERT_EQ(ReadIPLogGroups(r.Params, g), r.Ok) << r.Params;
        if (!r.Ok) continue;
        EXPECT_EQ(g.Rank, r.Rank) << r.Params;
        EXPECT_EQ(g.Code, r.Code) << r.Params;
        EXPECT_EQ(g.Arg1, r.Arg1) << r.Params;
        EXPECT_EQ(g.Arg2, r.Arg2) << r.Params;
        // The pass-on rule is checked on the parsed code: 6, 13 and 17 are passed on, while 0, 36
        // and -13 are not.
        EXPECT_EQ(IsIPEventPassedOn(g.Code), r.PassedOn) << r.Params;
        // IPLogEvent copies Code and Rank, keeping negative values such as -1 and -13, and leaves
        // Mode and Arg3 at 0.
        const TQoTarvoEventMsg m = IPLogEvent(g);
        EXPECT_EQ(m.Mode, 0);
        EXPECT_EQ(std::int32_t{m.Code}, r.Code);
        EXPECT_EQ(std::int32_t{m.Rank}, r.Rank);
        EXPECT_EQ(std::int32_t{m.Arg3}, 0);
    }
}

TEST(IpProtocol, OutgoingLinesAndPayloads) {
    // The request line addresses the object as destination with source 0, wraps the payload hex in
    // CMD1(...) and ends with CRLF. The restart line has no parameters and no line end.
    EXPECT_EQ(IPRequestLine(42, IPCloseMasterModePayload(1)), "$$$#0000042#0000000#CMD1(0B01)\r\n");
    EXPECT_EQ(IPRestartLine(7), "$$$#0000007#0000000#INIT");
    const TQoKey code{'1', '2', 0, 0, 0, 0, 0};
    const TQoKey key{1, 2, 3, 4, 5, 6, 7};
    const std::uint8_t block[3] = {0xAA, 0xBB, 0xCC};
    struct Row {
        TIPBytes Payload;
        std::string Hex;
    };
    // Each payload starts with its request code byte. Multi-byte numbers go low byte first, so
    // address 0x1234 is written "3412" and time 0x01020304 is written "04030201". A code key is
    // written as its seven raw bytes, so '1' and '2' become 31 32. A block read puts the size
    // before the address. The relay and activator payloads write their second argument before
    // their first: (3, 1) becomes "0103".
    const Row rows[] = {
        {IPReadIDPayload(), "01"},
        {IPReadStatusPayload(), "03"},
        {IPDeviceCmdPayload(9, 8, 7, key),
         "04010203040506070908"
         "07"},
        {IPOpenMasterModePayload(code, 2), "053132000000000002"},
        {IPReadBlockPayload(0x1234, 16), "06103412"},
        {IPWriteBlockPayload(0x0010, 3, block), "07031000AABBCC"},
        {IPReadRTCPayload(), "08"},
        {IPWriteRTCPayload(code, 0x01020304), "093132000000000004030201"},
        {IPCloseMasterModePayload(0), "0B00"},
        {IPRelayPayload(code, 3, 1), "0E313200000000000103"},
        {IPActivatorPayload(code, 5, 2), "1E313200000000000205"},
    };
    for (const auto& r : rows) EXPECT_EQ(Hex(r.Payload), r.Hex);
}

TEST(IpProtocol, AnswerRules) {
    // The expectation carries the request's own payload text (code 06, size 4, address 0x0010) and
    // the asked size of 4. The answer must contain that text.
    const TIPExpect block{TIPRequest::ReadProgramBlock, 0, "06041000", 4};
    struct Row {
        const char* What;
        TIPExpect Expect;
        std::string Params;
        TIPVerdict Verdict;
    };
    // The "03" prefix plus 88 zero digits, i.e. 44 more bytes, makes a 45-byte status. In the same
    // way, 24 digits make 13 bytes and 22 digits make 12.
    const std::string status45 = "(03" + std::string(88, '0') + ")";
    // Match takes the line as the answer. NoMatch passes over it. Fail treats it as this request's
    // answer but unusable, which the waiter test below shows ends the wait at once.
    const Row rows[] = {
        // ReadID: first byte 01, at least six bytes
        {"id right", {TIPRequest::ReadID}, "(0178563412A5)", TIPVerdict::Match},
        {"id long", {TIPRequest::ReadID}, "(0178563412A5FF)", TIPVerdict::Match},
        {"id wrong byte", {TIPRequest::ReadID}, "(0278563412A5)", TIPVerdict::NoMatch},
        {"id lower case", {TIPRequest::ReadID}, "(0a78563412A5)", TIPVerdict::NoMatch},
        {"id short", {TIPRequest::ReadID}, "(0178563412)", TIPVerdict::Fail},
        {"id bare", {TIPRequest::ReadID}, "(01)", TIPVerdict::Fail},
        // ReadStatus: 45, 13 or 12 bytes; any other length fails at once
        {"status 45", {TIPRequest::ReadStatus}, status45, TIPVerdict::Match},
        {"status 13", {TIPRequest::ReadStatus}, "(03" + std::string(24, '0') + ")", TIPVerdict::Match},
        {"status 12", {TIPRequest::ReadStatus}, "(03" + std::string(22, '0') + ")", TIPVerdict::Match},
        {"status 14", {TIPRequest::ReadStatus}, "(03" + std::string(26, '0') + ")", TIPVerdict::Fail},
        {"status 46", {TIPRequest::ReadStatus}, "(03" + std::string(90, '0') + ")", TIPVerdict::Fail},
        {"status wrong byte", {TIPRequest::ReadStatus}, "(04" + std::string(88, '0') + ")", TIPVerdict::NoMatch},
        // OpenMasterMode 0: exactly 05 01
        {"open right", {TIPRequest::OpenMasterMode, 0}, "(0501)", TIPVerdict::Match},
        {"open refused", {TIPRequest::OpenMasterMode, 0}, "(0500)", TIPVerdict::NoMatch},
        {"open long", {TIPRequest::OpenMasterMode, 0}, "(050100)", TIPVerdict::NoMatch},
        {"open short", {TIPRequest::OpenMasterMode, 0}, "(05)", TIPVerdict::NoMatch},
        {"open wrong byte", {TIPRequest::OpenMasterMode, 0}, "(0601)", TIPVerdict::NoMatch},
        // OpenMasterMode other than 0: a LOG1 whose code group is 4
        {"open log", {TIPRequest::OpenMasterMode, 1}, "(0)(4)(0)(0)", TIPVerdict::Match},
        {"open log only code", {TIPRequest::OpenMasterMode, 1}, "(9)(4)", TIPVerdict::Match},
        {"open log other code", {TIPRequest::OpenMasterMode, 1}, "(0)(5)(0)(0)", TIPVerdict::NoMatch},
        {"open log no group", {TIPRequest::OpenMasterMode, 1}, "(0)", TIPVerdict::NoMatch},
        {"open log bad", {TIPRequest::OpenMasterMode, 1}, "(0)(x)", TIPVerdict::NoMatch},
        // ReadProgramBlock: carries the request's hex; Size+4 bytes, Size within what was asked
        {"block right", block, "(06041000DEADBEEF)", TIPVerdict::Match},
        {"block long", block, "(06041000DEADBEEF0102)", TIPVerdict::Match},
        // the request's text may stand anywhere; what stands before it is read as
        // the answer (here a size of 0, which a program read refuses)
        {"block anywhere", block, "(xx06041000DEADBEEF)", TIPVerdict::Match},
        {"block other address", block, "(06041100DEADBEEF)", TIPVerdict::NoMatch},
        {"block short", block, "(06041000DEADBE)", TIPVerdict::Fail},
        {"block bigger than asked", block, "(06081000112233445566778806041000)", TIPVerdict::Fail},
        {"block beyond buffer",
         {TIPRequest::ReadProgramBlock, 0, "06FF1000", 255},
         "(06FF1000" + std::string(2 * 255, 'A') + ")",
         TIPVerdict::Fail},
        // ReadRTC: exactly five bytes
        {"rtc right", {TIPRequest::ReadRTC}, "(0804030201)", TIPVerdict::Match},
        {"rtc short", {TIPRequest::ReadRTC}, "(08040302)", TIPVerdict::NoMatch},
        {"rtc long", {TIPRequest::ReadRTC}, "(080403020100)", TIPVerdict::NoMatch},
        {"rtc wrong byte", {TIPRequest::ReadRTC}, "(0904030201)", TIPVerdict::NoMatch},
        // CloseMasterMode: first byte 0B
        {"close right", {TIPRequest::CloseMasterMode}, "(0B)", TIPVerdict::Match},
        {"close long", {TIPRequest::CloseMasterMode}, "(0B0001)", TIPVerdict::Match},
        {"close lower case", {TIPRequest::CloseMasterMode}, "(0b)", TIPVerdict::NoMatch},
        {"close wrong byte", {TIPRequest::CloseMasterMode}, "(0C)", TIPVerdict::NoMatch},
        // requests that await nothing match nothing
        {"write block", {TIPRequest::WriteProgramBlock}, "(07)", TIPVerdict::NoMatch},
    };
    // A fresh answer record per row keeps one row's decoded fields from leaking into the next.
    for (const auto& r : rows) {
        TIPAnswer a;
        EXPECT_EQ(MatchIPAnswer(r.Expect, r.Params, a), r.Verdict) << r.What;
    }

    // The ID's four bytes after 01 are read low byte first, 78 56 34 12 giving 0x12345678, and the
    // next byte A5 becomes Upgrade.
    TIPAnswer a;
    ASSERT_EQ(MatchIPAnswer({TIPRequest::ReadID}, "(0178563412A5)", a), TIPVerdict::Match);
    EXPECT_EQ(a.DeviceID, 0x12345678u);
    EXPECT_EQ(a.Upgrade, 0xA5);
    ASSERT_EQ(MatchIPAnswer({TIPRequest::ReadRTC}, "(0804030201)", a), TIPVerdict::Match);
    EXPECT_EQ(a.DeviceTime, 0x01020304u);
    // BlockSize comes from the asked size, 4. The trailing 99 is not copied, so Block[4] stays 0.
    ASSERT_EQ(MatchIPAnswer(block, "(06041000DEADBEEF99)", a), TIPVerdict::Match);
    EXPECT_EQ(a.BlockSize, 4);
    EXPECT_EQ(a.Block[0], 0xDE);
    EXPECT_EQ(a.Block[3], 0xEF);
    EXPECT_EQ(a.Block[4], 0);

    // IPAwaitedCommand gives the command name a waiter filters lines by. Requests that expect no
    // reply give an empty name.
    EXPECT_EQ(IPAwaitedCommand(TIPRequest::OpenMasterMode, 0), "ANS1");
    EXPECT_EQ(IPAwaitedCommand(TIPRequest::OpenMasterMode, 1), "LOG1");
    for (TIPRequest r : {TIPRequest::SendDeviceCmd, TIPRequest::WriteProgramBlock, TIPRequest::WriteRTC,
                         TIPRequest::SendRelayCmd, TIPRequest::SendActivatorCmd})
        EXPECT_TRUE(IPAwaitedCommand(r, 0).empty());
}

TEST(IpProtocol, StatusAnswers) {
    // The compact forms: one byte of each set, the log number in one or two bytes.
    const TIPBytes p13{0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x34, 0x12};
    TQoStatusData s;
    s.LoopOnGuardMask[3] = 0xFF;  // cleared first
    ASSERT_TRUE(IPCompactStatus(p13, s));
    EXPECT_EQ(s.ZoneOnGuardMask, (TQoLoopMask{0x11, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.LoopOnGuardMask, (TQoLoopMask{0x22, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.AlarmLevel1Status.AlarmMask, 0x33);
    EXPECT_EQ(s.AlarmLevel1Status.LoopMask[0], 0x44);
    EXPECT_EQ(s.AlarmLevel2Status.AlarmMask, 0x55);
    EXPECT_EQ(s.AlarmLevel2Status.LoopMask[0], 0x66);
    EXPECT_EQ(s.TroubleStatus.AlarmMask, 0x77);
    EXPECT_EQ(s.TroubleStatus.LoopMask[0], 0x88);
    EXPECT_EQ(s.WarningStatus.AlarmMask, 0x99);
    EXPECT_EQ(s.WarningStatus.LoopMask[0], 0xAA);
    EXPECT_EQ(std::uint32_t{s.LogNum}, 0x1234u);
    // Dropping the last byte leaves a one-byte log number, 0x34. Reusing s also shows that the
    // second call overwrites the earlier 0x1234.
    const TIPBytes p12(p13.begin(), p13.end() - 1);
    ASSERT_TRUE(IPCompactStatus(p12, s));
    EXPECT_EQ(std::uint32_t{s.LogNum}, 0x34u);
    // Fourteen bytes, all 3, have the right code byte but a length neither compact form allows.
    EXPECT_FALSE(IPCompactStatus(TIPBytes(14, 3), s));

    // The full record: 44 bytes in the record's order.
    TIPBytes full{0x03};
    // The record is 1 code byte, 40 mask bytes and a 4-byte log number, 45 bytes in all. Bytes 1-6
    // are the zones and 7-12 the loops. Each alarm block is 7 bytes, a mask then six loop bytes,
    // so the masks fall on 13, 20, 27 and 34, and the warning's last loop byte is 40.
    for (int i = 0; i < 40; ++i) full.push_back(static_cast<std::uint8_t>(i + 1));
    full.insert(full.end(), {0x78, 0x56, 0x34, 0x12});
    TIPAnswer a;
    ASSERT_EQ(MatchIPAnswer({TIPRequest::ReadStatus}, "(" + BytesToHex(full) + ")", a), TIPVerdict::Match);
    EXPECT_EQ(a.Status.ZoneOnGuardMask, (TQoLoopMask{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a.Status.LoopOnGuardMask, (TQoLoopMask{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(a.Status.AlarmLevel1Status.AlarmMask, 13);
    EXPECT_EQ(a.Status.AlarmLevel2Status.AlarmMask, 20);
    EXPECT_EQ(a.Status.TroubleStatus.AlarmMask, 27);
    EXPECT_EQ(a.Status.WarningStatus.AlarmMask, 34);
    EXPECT_EQ(a.Status.WarningStatus.LoopMask[5], 40);
    EXPECT_EQ(std::uint32_t{a.Status.LogNum}, 0x12345678u);
}

// Sequence numbers start at 1 and keep counting after the oldest line is dropped. The 201st Add
// evicts "0" and gets Seq 201, which LastSeq also reports.
TEST(IpIncomingList, KeepsTheNewest200AndNumbersThem) {
    TIncomingMsgList list;
    for (int i = 0; i < 200; ++i) list.Add(1, "LOG1", std::to_string(i));
    EXPECT_EQ(list.Count(), 200u);
    EXPECT_EQ(list.Snapshot().front().Params(), "0");
    list.Add(1, "LOG1", "200");
    const auto items = list.Snapshot();
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items.front().Params(), "1");
    EXPECT_EQ(items.back().Params(), "200");
    EXPECT_EQ(items.back().Seq(), 201u);
    EXPECT_EQ(list.LastSeq(), 201u);
    EXPECT_GT(items.back().Date(), 40000.0);
}

TEST(IpIncomingList, AWaiterTakesOnlyLinesQueuedAfterItsRequest) {
    TIncomingMsgList list;
    TIPWaitSettings fast{20, 5};
    list.Add(42, "ANS1", "(0B)");  // before the request: not its answer
    // A waiter takes only lines whose sequence is above the value given. The ANS1 already queued
    // has a sequence equal to sent, so the wait runs out and returns false.
    const std::uint64_t sent = list.LastSeq();
    TIPAnswer a;
    EXPECT_FALSE(WaitIPAnswer(list, sent, 42, {TIPRequest::CloseMasterMode}, a, fast, {}, {}));

    // An answer queued in the same millisecond as the request still counts;
    // two requests outstanding at once both take one answer.
    const std::uint64_t sent2 = list.LastSeq();
    // Both calls reuse sent2, which shows that a match does not consume the line: the same queued
    // ANS1 answers each of them.
    list.Add(42, "ANS1", "(0B)");
    EXPECT_TRUE(WaitIPAnswer(list, sent2, 42, {TIPRequest::CloseMasterMode}, a, fast, {}, {}));
    EXPECT_TRUE(WaitIPAnswer(list, sent2, 42, {TIPRequest::CloseMasterMode}, a, fast, {}, {}));
    // Another object's answer or another command is not it.
    const std::uint64_t sent3 = list.LastSeq();
    list.Add(43, "ANS1", "(0B)");
    list.Add(42, "LOG1", "(0B)");
    // The object 43 line fails on source, and the LOG1 line fails because CloseMasterMode awaits
    // ANS1, so nothing after sent3 qualifies.
    EXPECT_FALSE(WaitIPAnswer(list, sent3, 42, {TIPRequest::CloseMasterMode}, a, fast, {}, {}));
}

TEST(IpIncomingList, AWaiterOnAnotherThreadWakesWhenItsAnswerIsQueued) {
    TIncomingMsgList list;
    const std::uint64_t sent = list.LastSeq();
    {
        // The answer is queued while the waiter sleeps. Should it not wake
        // the waiter, the panel stops the wait after the ceiling.
        CountedStop waiter;
        std::atomic<bool> asleep{false}, released{false};
        // The panel queues the answer only once the waiter has looked twice, i.e. while it sleeps.
        // It then gives the waiter the full ceiling to return before forcing it out.
        std::thread panel([&] {
            asleep = waiter.Asleep();
            list.Add(42, "ANS1", "(0804030201)");
            if (!WaitUntil([&] { return waiter.Returned.load(); })) {
                released = true;
                list.Wake();
            }
        });
        TIPAnswer a;
        // The stop turns true only on the panel's forced release, so a success here means the
        // queued line itself woke and satisfied the waiter.
        EXPECT_TRUE(WaitIPAnswer(list, sent, 42, {TIPRequest::ReadRTC}, a, kLongWait, {},
                                 waiter.Stop([&] { return released.load(); })));
        // Setting Returned lets the panel leave its WaitUntil at once. Joining before the checks
        // means asleep and released are read only after the panel thread has finished.
        waiter.Returned = true;
        panel.join();
        EXPECT_TRUE(asleep);
        EXPECT_FALSE(released) << "the queued answer did not wake the waiter";
        EXPECT_EQ(a.DeviceTime, 0x01020304u);
    }
    {
        // A wrong status length fails without a wait (a wait would be stopped
        // at once) and leaves the record cleared.
        TIPAnswer a;
        // A non-zero log number makes it visible that the failed match clears the status record.
        a.Status.LogNum = 5;
        // The ReadRTC answer from the block above also comes after sent, but its first byte 08 is
        // NoMatch for a status request. This two-byte "(0300)" is the line that fails on length.
        list.Add(42, "ANS1", "(0300)");
        bool waited = false;
        EXPECT_FALSE(WaitIPAnswer(list, sent, 42, {TIPRequest::ReadStatus}, a, kLongWait, {}, [&] {
            waited = true;
            return true;
        }));
        EXPECT_FALSE(waited) << "a wrong status length is waited on";
        EXPECT_EQ(std::uint32_t{a.Status.LogNum}, 0u);
    }
    {
        // A stop ends a wait while it sleeps. Should it not, the answer queued
        // after the ceiling ends the wait, and the test fails.
        CountedStop waiter;
        std::atomic<bool> asleep{false}, stop{false}, released{false};
        std::thread stopper([&] {
            // The stopper sets stop and wakes the list only after the waiter sleeps. If the waiter
            // then does not return within the ceiling, it queues a ReadID answer so the test ends
            // instead of hanging.
            asleep = waiter.Asleep();
            stop = true;
            list.Wake();
            if (!WaitUntil([&] { return waiter.Returned.load(); })) {
                released = true;
                list.Add(42, "ANS1", "(0178563412A5)");
            }
        });
        TIPAnswer a;
        // LastSeq is read when the call is made, so none of the earlier lines count. The release
        // answer, queued later, would carry a higher sequence.
        EXPECT_FALSE(WaitIPAnswer(list, list.LastSeq(), 42, {TIPRequest::ReadID}, a, kLongWait, {},
                                  waiter.Stop([&] { return stop.load(); })));
        waiter.Returned = true;
        stopper.join();
        EXPECT_TRUE(asleep);
        EXPECT_FALSE(released) << "the stop did not end the wait";
    }
}

TEST(IpEventRules, RecordChanges) {
    struct Row {
        std::int32_t Code, Arg1, Arg2;
        TQoStatusData Before;
        TQoStatusData After;
    };
    TQoStatusData full;
    full.ZoneOnGuardMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Every alarm block and the zone mask are set to all ones, so each clearing row shows exactly
    // which bits its code removes. LoopOnGuardMask stays at its default.
    for (TQoAlarmStruct* a :
         {&full.AlarmLevel1Status, &full.AlarmLevel2Status, &full.TroubleStatus, &full.WarningStatus})
        *a = {0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    // Builds a default-constructed status, applies the edit and returns it, giving compact
    // expected values.
    const auto with = [](auto&& edit) {
        TQoStatusData s;
        edit(s);
        return s;
    };
    TQoStatusData cleared = full;
    cleared.ZoneOnGuardMask = {0, 0, 0, 0, 0xFF, 0xFF};
    TQoStatusData noAlarms = full;
    noAlarms.AlarmLevel1Status = noAlarms.AlarmLevel2Status = noAlarms.TroubleStatus = noAlarms.WarningStatus = {};
    // Zone edits use Arg2. Zone n is bit (n-1) mod 8 of byte (n-1)/8, so zone 3 is byte 0 bit 2,
    // and zone 48 is byte 5 bit 7. Zones 0 and 49 are outside 1-48 and change nothing. Loop edits
    // use Arg1 the same way, so loop 9 is byte 1 bit 0. Codes 13, 15, 25 and 34 set level-1 alarm
    // bits 2, 3, 0 and 6, and 14, 16, 26 and 35 clear the same bits. Code 1 zeroes zone bytes 0-3
    // only. Code 8 empties all four alarm blocks but leaves zones.
    const Row rows[] = {
        {1, 0, 0, full, cleared},
        {6, 0, 3, {}, with([](TQoStatusData& s) { s.ZoneOnGuardMask[0] = 0x04; })},  // zone 3 is bit 2
        {6, 0, 48, {}, with([](TQoStatusData& s) { s.ZoneOnGuardMask[5] = 0x80; })},
        {6, 0, 0, {}, {}},  // zone 0 changes nothing
        {6, 0, 49, {}, {}},
        {7, 0, 1, with([](TQoStatusData& s) { s.ZoneOnGuardMask[0] = 0x03; }),
         with([](TQoStatusData& s) { s.ZoneOnGuardMask[0] = 0x02; })},
        {8, 0, 0, full, noAlarms},
        {10, 5, 0, {}, with([](TQoStatusData& s) { s.TroubleStatus.LoopMask[0] = 0x10; })},  // loop 5 is bit 4
        {11, 48, 0, {}, with([](TQoStatusData& s) { s.TroubleStatus.LoopMask[5] = 0x80; })},
        {30, 0x101, 0, {}, with([](TQoStatusData& s) { s.TroubleStatus.LoopMask[0] = 0x01; })},  // L = Arg1 AND 0xFF
        {12, 1, 0, with([](TQoStatusData& s) { s.TroubleStatus.LoopMask[0] = 0x03; }),
         with([](TQoStatusData& s) { s.TroubleStatus.LoopMask[0] = 0x02; })},
        {17, 9, 0, {}, with([](TQoStatusData& s) { s.AlarmLevel1Status.LoopMask[1] = 0x01; })},
        {20, 9, 0, with([](TQoStatusData& s) { s.AlarmLevel1Status.LoopMask[1] = 0x01; }), {}},
        {13, 0, 0, {}, with([](TQoStatusData& s) { s.AlarmLevel1Status.AlarmMask = 0x04; })},
        {15, 0, 0, {}, with([](TQoStatusData& s) { s.AlarmLevel1Status.AlarmMask = 0x08; })},
        {25, 0, 0, {}, with([](TQoStatusData& s) { s.AlarmLevel1Status.AlarmMask = 0x01; })},
        {34, 0, 0, {}, with([](TQoStatusData& s) { s.AlarmLevel1Status.AlarmMask = 0x40; })},
        {14, 0, 0, full, with([&](TQoStatusData& s) { s = full, s.AlarmLevel1Status.AlarmMask = 0xFB; })},
        {16, 0, 0, full, with([&](TQoStatusData& s) { s = full, s.AlarmLevel1Status.AlarmMask = 0xF7; })},
        {26, 0, 0, full, with([&](TQoStatusData& s) { s = full, s.AlarmLevel1Status.AlarmMask = 0xFE; })},
        {35, 0, 0, full, with([&](TQoStatusData& s) { s = full, s.AlarmLevel1Status.AlarmMask = 0xBF; })},
        {18, 0, 0, {}, {}},
        {27, 0, 0, {}, {}},
        {2, 5, 5, full, full},
        {29, 0x10, 2, full, full},
    };
    for (const auto& r : rows) {
        // A code with no row gives nullptr, as the checks on 42 and -1 after the loop confirm.
        // ASSERT stops before dereferencing it.
        const TIPEventRule* rule = IPEventRule(r.Code);
        ASSERT_NE(rule, nullptr);
        TQoTarvoEventMsg m;
        m.Code = r.Code;
        m.Arg1 = r.Arg1;
        m.Arg2 = r.Arg2;
        TQoStatusData s = r.Before;
        ApplyIPStatusEdit(*rule, m, s);
        // The record is compared through IsSameStatusData, and the streamed code and arguments
        // name the failing row.
        EXPECT_TRUE(IsSameStatusData(s, r.After)) << "code " << r.Code << " arg1 " << r.Arg1 << " arg2 " << r.Arg2;
    }
    EXPECT_EQ(IPEventRule(42), nullptr);
    EXPECT_EQ(IPEventRule(-1), nullptr);
}

TEST(IpEventRules, WhoIsReported) {
    // code: reports at all, asks the panel (ExtVersion), sub-objects, redirect, hub reports
    struct Row {
        std::int32_t Code;
        bool Reports, Update;
        TIPSubReport Subs;
        TIPRedirect Redirect;
        bool Hub;
    };
    using S = TIPSubReport;
    using R = TIPRedirect;
    // Codes 0, 36, 37 and 40 have rows but report nothing. Codes 2, 28 and 41 report to the hub
    // without asking the panel for an update.
    const Row rows[] = {
        {0, false, false, S::None, R::None, false},       {36, false, false, S::None, R::None, false},
        {37, false, false, S::None, R::None, false},      {40, false, false, S::None, R::None, false},
        {1, true, true, S::AllStatus, R::None, true},     {6, true, true, S::Zone, R::ObjectStatus, false},
        {7, true, true, S::Zone, R::ObjectStatus, false}, {8, true, true, S::AllStatus, R::None, false},
        {10, true, true, S::Loop, R::None, false},        {12, true, true, S::Loop, R::None, false},
        {20, true, true, S::Loop, R::ObjectMsg, false},   {24, true, true, S::Loop, R::ObjectMsg, false},
        {17, true, true, S::Loop, R::ObjectMsg, false},   {23, true, true, S::Loop, R::ObjectMsg, false},
        {13, true, true, S::None, R::None, true},         {18, true, true, S::None, R::None, true},
        {35, true, true, S::None, R::None, true},         {2, true, false, S::None, R::None, true},
        {28, true, false, S::None, R::None, true},        {41, true, false, S::None, R::None, true},
    };
    for (const auto& r : rows) {
        const TIPEventRule* rule = IPEventRule(r.Code);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->Reports, r.Reports) << r.Code;
        EXPECT_EQ(rule->Update, r.Update) << r.Code;
        EXPECT_EQ(rule->Subs, r.Subs) << r.Code;
        EXPECT_EQ(rule->Redirect, r.Redirect) << r.Code;
        EXPECT_EQ(rule->HubReports, r.Hub) << r.Code;
    }
    // Code 28 counts as a hub device event for Arg1 0x18 but not for 0x60, so the check depends on
    // Arg1 and not only on the code.
    TQoTarvoEventMsg m;
    m.Code = 28;
    m.Arg1 = 0x18;
    EXPECT_TRUE(IsIPHubDeviceEvent(m));
    m.Arg1 = 0x60;
    EXPECT_FALSE(IsIPHubDeviceEvent(m));
}
