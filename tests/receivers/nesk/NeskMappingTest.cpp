// The Contact ID rows, fed as whole records through the real link: an object
// with sub-objects 1 (loops {3}) and 2 (loops {3, 5}), with and without ext
// mode and alarm redirection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "receivers/nesk/QoNeskManager.h"
#include "tests/receivers/nesk/NeskTestSupport.h"

using namespace qorsim;
using namespace nesktest;

namespace {

// Object, sub-object 1 and sub-object 2 as their UIDs appear in the events.
const std::string O = "3004D200", S1 = "3004D201", S2 = "3004D202";

// Builds one expected ZM line: the UID, the code, two arguments, the status and the guard flag,
// ending with the channel's name.
std::string ZM(const std::string& uid, int code, int a1, int a2, int st, int g) {
    return "ZM " + uid + " " + std::to_string(code) + " " + std::to_string(a1) + " " + std::to_string(a2) + " " +
           std::to_string(st) + " " + std::to_string(g) + " ch1";
}
// Builds one expected ZS line: a status report carrying a status and a guard flag.
std::string ZS(const std::string& uid, int st, int g) {
    return "ZS " + uid + " " + std::to_string(st) + " " + std::to_string(g) + " ch1";
}

using Obj = TQoNeskObject;
// Only ids 1 and 2 are asked for, and each run adds both of them before a row's Pre or Check runs.
TQoRxSubObject& Sub(Obj& o, int id) { return *o.GetSubObjectByID(static_cast<std::uint8_t>(id)); }

// One Contact ID row: the record's qualifier, code, group and zone, the setup, the three sets of
// expected ZM and ZS lines, and the state checks.
struct MapRow {
    const char* Name;
    char Q;
    int Code, Group, Zone;
    // Runs under the channel's lock once the connecting E150 record has been answered; it seeds
    // the state that the row's record should change.
    std::function<void(Obj&)> Pre;  // after the object connected
    Lines Plain;                    // events without ext mode
    Lines Ext;                      // in ext mode
    // Added after the Ext lines only when both ext mode and redirection are on; without ext mode
    // redirection adds nothing.
    Lines Redirect;                 // follow in ext mode with redirection
    // Runs under the channel's lock with the ext flag, because several rows expect opposite values
    // in the two modes.
    std::function<void(Obj&, bool ext)> Check;
    // Set only for the P130 and P137 rows: there is no connecting record and no Pre, so the row's
    // own record connects the object.
    bool Fresh = false;  // sent to the disconnected object
};

const TQoObjectLoopMask kNone{};
// Numbers are 1-based and go to bit n-1, so Bits({3, 5}) sets indices 2 and 4.
TQoObjectLoopMask Bits(std::initializer_list<int> numbers) {
    TQoObjectLoopMask m{};
    for (int n : numbers) SetObjectLoopInMask(static_cast<std::uint8_t>(n - 1), m, true);
    return m;
}

// Sets both the current guard flag and the one in the previous status, so a row can see each of
// them cleared.
void GuardOn(Obj& o) {
    TRxTestAccess::FIsOnGuard(o) = true;
    TRxTestAccess::FPrevStatus(o).IsOnGuard = TarvoBool(true);
}

// In ext mode an event goes to each sub-object whose loops hold the zone, so zone 3 reaches both
// sub-objects, zone 5 only sub-object 2, and zone 257 none; with redirection an object ZM follows.
const MapRow kRows[] = {
    {"E130 zone 3",
     'E',
     130,
     1,
     3,
     nullptr,
     {ZM(O, 23, 3, 0, 5, 0)},
     {ZM(S1, 23, 3, 0, 5, 0), ZM(S2, 23, 3, 0, 5, 0)},
     {ZM(O, 23, 3, 0, 3, 0)},
     [](Obj& o, bool ext) {
         // The alarm bit is set in both the current and the previous ext status. The object's
         // status is 3 in ext mode, where the sub-objects carry 5, and 5 otherwise.
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask, Bits({3}));
         EXPECT_EQ(TRxTestAccess::FPrevZelkStatusExt(o).Status.LoopAlarmMask, Bits({3}));
         EXPECT_EQ(TRxTestAccess::FStatus(o), ext ? 3 : 5);
         EXPECT_EQ(+o.PrevStatus().Status, ext ? 3 : 5);
         EXPECT_EQ(Sub(o, 1).Status(), ext ? 5 : 3);
         EXPECT_EQ(Sub(o, 2).PrevStatus().Status, ext ? 5 : 3);
     }},
    {"E130 zone 5",
     'E',
     130,
     1,
     5,
     nullptr,
     {ZM(O, 23, 5, 0, 5, 0)},
     {ZM(S2, 23, 5, 0, 5, 0)},
     {ZM(O, 23, 5, 0, 3, 0)},
     [](Obj& o, bool ext) {
         // Zone 5 is outside sub-object 1's loops, so it keeps status 3 in both modes.
         EXPECT_EQ(Sub(o, 1).Status(), 3);
         EXPECT_EQ(Sub(o, 2).Status(), ext ? 5 : 3);
     }},
    {"E130 zone 257",
     'E',
     130,
     1,
     257,
     nullptr,
     {ZM(O, 23, 257, 0, 5, 0)},
     {},
     {ZM(O, 23, 257, 0, 3, 0)},
     [](Obj& o, bool) {
         // Zone 257 is beyond the mask's 64 numbers, so no bit is set, which matches
         // NeskMaskIndex(257) being -1.
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask, kNone);
         EXPECT_EQ(Sub(o, 1).Status(), 3);
     }},
    {"E110 zone 3",
     'E',
     110,
     1,
     3,
     nullptr,
     {ZM(O, 19, 3, 0, 5, 0)},
     {ZM(S1, 19, 3, 0, 5, 0), ZM(S2, 19, 3, 0, 5, 0)},
     {ZM(O, 19, 3, 0, 3, 0)},
     nullptr},
    {"R130 zone 3 on guard",
     'R',
     130,
     1,
     3,
     [](Obj& o) {
         // The alarm mask holds loops 3 and 9 and only sub-object 1 is on guard. The restore
         // clears loop 3, keeps 9, and reports sub-object 1 with guard flag 1 and sub-object 2
         // with flag 0.
         GuardOn(o);
         TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask = Bits({3, 9});
         TRxTestAccess::FIsOnGuard(Sub(o, 1)) = true;
     },
     {ZM(O, 24, 3, 0, 2, 1)},
     {ZM(S1, 24, 3, 0, 2, 1), ZM(S2, 24, 3, 0, 3, 0)},
     {ZM(O, 24, 3, 0, 3, 1)},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask, Bits({9})); }},
    {"P130 as R130",
     'P',
     130,
     1,
     3,
     nullptr,
     {ZM(O, 24, 3, 0, 3, 0)},
     {ZM(S1, 24, 3, 0, 3, 0), ZM(S2, 24, 3, 0, 3, 0)},
     {ZM(O, 24, 3, 0, 3, 0)},
     nullptr,
     true},
    {"E118 zone 3",
     'E',
     118,
     1,
     3,
     nullptr,
     {ZM(O, 30, 3, 0, 4, 0)},
     {ZM(S1, 30, 3, 0, 4, 0), ZM(S2, 30, 3, 0, 4, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopFailureMask, Bits({3})); }},
    {"E373 zone 5", 'E', 373, 1, 5, nullptr, {ZM(O, 10, 5, 0, 4, 0)}, {ZM(S2, 10, 5, 0, 4, 0)}, {}, nullptr},
    {"R373 zone 5",
     'R',
     373,
     1,
     5,
     [](Obj& o) { TRxTestAccess::FZelkStatusExt(o).LoopFailureMask = Bits({5}); },
     {ZM(O, 12, 5, 0, 3, 0)},
     {ZM(S2, 12, 5, 0, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopFailureMask, kNone); }},
    {"E137 tamper",
     'E',
     137,
     1,
     3,
     nullptr,
     {ZM(O, 25, 0, 0, 5, 0)},
     {ZM(O, 25, 0, 0, 5, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) {
         // The tamper sets device bit 0x01 in the current and the previous ext status and gives
         // the object status 5.
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0x01);
         EXPECT_EQ(TRxTestAccess::FPrevZelkStatusExt(o).Status.DevStatus, 0x01);
         EXPECT_EQ(TRxTestAccess::FStatus(o), 5);
     }},
    {"R137 as R337",
     'R',
     137,
     1,
     3,
     [](Obj& o) { TRxTestAccess::FZelkStatusExt(o).DevStatus = 0x0F; },
     {ZM(O, 26, 0, 0, 3, 0)},
     {ZM(O, 26, 0, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0x0E); }},
    {"P137",
     'P',
     137,
     1,
     3,
     nullptr,
     {ZM(O, 26, 0, 0, 3, 0)},
     {ZM(O, 26, 0, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     nullptr,
     true},
    {"R337",
     'R',
     337,
     1,
     3,
     [](Obj& o) { TRxTestAccess::FZelkStatusExt(o).DevStatus = 0x01; },
     {ZM(O, 26, 0, 0, 3, 0)},
     {ZM(O, 26, 0, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0); }},
    {"E301 AC loss",
     'E',
     301,
     1,
     3,
     nullptr,
     {ZM(O, 13, 0, 0, 4, 0)},
     {ZM(O, 13, 0, 0, 4, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0x02); }},
    {"R321 bell restore",
     'R',
     321,
     1,
     3,
     [](Obj& o) { TRxTestAccess::FZelkStatusExt(o).DevStatus = 0x08; },
     {ZM(O, 35, 3, 0, 3, 0)},
     {ZM(O, 35, 3, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0); }},
    {"E401 group 2",
     'E',
     401,
     2,
     7,
     [](Obj& o) {
         // Groups 2 and 3 are on guard. E401 of group 2 clears only bit 2, so bit 3 stays set.
         GuardOn(o);
         TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask = Bits({2, 3});
         TRxTestAccess::FIsOnGuard(Sub(o, 2)) = true;
     },
     {ZM(O, 7, 7, 2, 3, 0)},
     {ZM(S2, 7, 7, 2, 3, 0)},
     {ZS(O, 3, 1)},
     [](Obj& o, bool ext) {
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask, Bits({3}));
         // In ext mode the object keeps its guard and sub-object 2 loses its own; without ext mode
         // it is the other way round.
         EXPECT_EQ(o.IsOnGuard(), ext);
         EXPECT_EQ(+o.PrevStatus().IsOnGuard != 0, ext);
         EXPECT_EQ(Sub(o, 2).IsOnGuard(), !ext);
     }},
    {"R401 group 2",
     'R',
     401,
     2,
     7,
     nullptr,
     {ZM(O, 6, 7, 2, 2, 1)},
     {ZM(S2, 6, 7, 2, 2, 1)},
     {ZS(O, 3, 0)},
     [](Obj& o, bool ext) {
         // R401 sets bit 2. Without ext mode the object goes on guard; in ext mode sub-object 2
         // does, with status 2.
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask, Bits({2}));
         EXPECT_EQ(o.IsOnGuard(), !ext);
         EXPECT_EQ(Sub(o, 2).Status(), ext ? 2 : 3);
         EXPECT_EQ(Sub(o, 2).PrevStatus().IsOnGuard != 0, ext);
     }},
    {"R401 group 9, no sub-object 9",
     'R',
     401,
     9,
     7,
     nullptr,
     {ZM(O, 6, 7, 9, 2, 1)},
     {},
     {ZS(O, 3, 0)},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask, Bits({9})); }},
    {"E401 group 0",
     'E',
     401,
     0,
     7,
     [](Obj& o) { TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask = Bits({1}); },
     {ZM(O, 7, 0, 0, 3, 0)},
     {},
     {ZS(O, 3, 0)},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask, Bits({1})); }},
    {"R401 group 70",
     'R',
     401,
     70,
     7,
     nullptr,
     {ZM(O, 6, 7, 70, 2, 1)},
     {},
     {ZS(O, 3, 0)},
     [](Obj& o, bool) { EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask, kNone); }},
    {"E403 clears the guard",
     'E',
     403,
     1,
     3,
     GuardOn,
     {ZM(O, 7, 0, 0, 3, 0)},
     {ZM(O, 7, 0, 0, 3, 0)},
     {},
     [](Obj& o, bool) {
         // E403 takes the object off guard in both the current and the previous status and leaves
         // status 3.
         EXPECT_FALSE(o.IsOnGuard());
         EXPECT_EQ(+o.PrevStatus().IsOnGuard, 0u);
         EXPECT_EQ(+o.PrevStatus().Status, 3);
     }},
    {"R403 sets the guard",
     'R',
     403,
     1,
     3,
     nullptr,
     {ZM(O, 6, 0, 0, 2, 1)},
     {ZM(O, 6, 0, 0, 2, 1)},
     {},
     [](Obj& o, bool) {
         EXPECT_TRUE(o.IsOnGuard());
         EXPECT_EQ(+o.PrevStatus().Status, 2);
     }},
    {"E305 system reset",
     'E',
     305,
     1,
     3,
     [](Obj& o) {
         // Every guard, device and sub-object flag is set beforehand, so the reset can be seen
         // clearing each one.
         GuardOn(o);
         TRxTestAccess::FZelkStatusExt(o).DevStatus = 0x0F;
         TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask.fill(0xFF);
         TRxTestAccess::FIsOnGuard(Sub(o, 1)) = true;
         TRxTestAccess::FStatus(Sub(o, 1)) = 2;
     },
     {ZM(O, 1, 0, 0, 3, 0)},
     {ZM(O, 1, 0, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) {
         // The device status is cleared. Only the first three bytes of the group guard mask are
         // cleared; the other five stay 0xFF.
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).DevStatus, 0);
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).ZoneOnGuardMask,
                   (TQoObjectLoopMask{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
         EXPECT_FALSE(o.IsOnGuard());
         EXPECT_EQ(+o.PrevStatus().IsOnGuard, 0u);
         // The reset also takes sub-object 1 off guard and returns it to status 3, both now and in
         // its previous status.
         EXPECT_FALSE(Sub(o, 1).IsOnGuard());
         EXPECT_EQ(Sub(o, 1).Status(), 3);
         EXPECT_EQ(Sub(o, 1).PrevStatus().Status, 3);
     }},
    {"E308 keeps the guard",
     'E',
     308,
     1,
     3,
     GuardOn,
     {ZM(O, 3, 0, 0, 3, 1)},
     {ZM(O, 3, 0, 0, 3, 1), ZS(S1, 3, 0), ZS(S2, 3, 0)},
     {},
     [](Obj& o, bool) { EXPECT_TRUE(o.IsOnGuard()); }},
    {"R466 zone 20", 'R', 466, 1, 20, GuardOn, {ZM(O, 9, 5, 0, 2, 1)}, {ZM(O, 9, 5, 0, 2, 1)}, {}, nullptr},
    {"R466 zone 3",
     'R',
     466,
     1,
     3,
     [](Obj& o) {
         // Both masks start full, so the check below shows that R466 on zone 3 clears every bit,
         // not only loop 3's.
         TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask.fill(0xFF);
         TRxTestAccess::FZelkStatusExt(o).LoopFailureMask.fill(0xFF);
         TRxTestAccess::FIsOnGuard(Sub(o, 2)) = true;
     },
     {ZM(O, 8, 3, 0, 3, 0)},
     {ZM(O, 8, 3, 0, 3, 0), ZS(S1, 3, 0), ZS(S2, 2, 1)},
     {},
     [](Obj& o, bool) {
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopAlarmMask, kNone);
         EXPECT_EQ(TRxTestAccess::FZelkStatusExt(o).LoopFailureMask, kNone);
         // Sub-object 2 was on guard before, and the ZS for it carries status 2 and guard flag 1.
         EXPECT_EQ(Sub(o, 2).Status(), 2);
     }},
    {"E422 access report", 'E', 422, 4, 9, nullptr, {ZM(O, 39, 9, 4, 3, 0)}, {ZM(O, 39, 9, 4, 3, 0)}, {}, nullptr},
    {"E121 duress", 'E', 121, 1, 7, nullptr, {ZM(O, 18, 7, 0, 5, 0)}, {ZM(O, 18, 7, 0, 5, 0)}, {}, nullptr},
    {"E627 program mode", 'E', 627, 1, 3, nullptr, {ZM(O, 4, 0, 0, 3, 0)}, {ZM(O, 4, 0, 0, 3, 0)}, {}, nullptr},
    {"E150 has no row", 'E', 150, 1, 3, nullptr, {}, {}, {}, nullptr},
};

// The parameter is (ext mode, redirection), and all four combinations run the whole table.
class NeskMapping : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

}  // namespace

TEST_P(NeskMapping, EveryRowThroughTheParser) {
    const auto [ext, redirect] = GetParam();
    rxtest::FixedClock clock(kFixedNow);
    Rig rig;
    ASSERT_TRUE(rig.Open());
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.Name);
        // Each row starts from a fresh object. On the first row there is no object to remove.
        rig.Channel->RemoveObjectByID(1234);
        Obj* o = rig.Channel->AddObject(1234, u"");
        o->AddSubObject(1, u"")->SetLoopMask(Bits({3}));
        o->AddSubObject(2, u"")->SetLoopMask(Bits({3, 5}));
        o->SetExtMode(ext);
        o->SetRedirectSubObjectAlarms(redirect);
        if (!row.Fresh) {
            // E150 has no row, so it connects the object without raising any ZM or ZS line of its
            // own.
            ASSERT_EQ(rig.Exchange(NeskKind9(Ev('E', 150))), kAck);  // connects; no row
            std::lock_guard lock(rig.Channel->Lock());
            if (row.Pre) row.Pre(*o);
        }
        // The connection events are dropped, so the comparison below covers only the row's record.
        rig.Log.Take();
        ASSERT_EQ(rig.Exchange(NeskKind9(Ev(row.Q, row.Code, row.Group, row.Zone))), kAck);
        Lines zelk;
        for (const auto& line : rig.Log.Take())
            if (line.rfind("ZM", 0) == 0 || line.rfind("ZS", 0) == 0) zelk.push_back(line);
        Lines expected = ext ? row.Ext : row.Plain;
        if (ext && redirect) expected.insert(expected.end(), row.Redirect.begin(), row.Redirect.end());
        EXPECT_EQ(zelk, expected);
        std::lock_guard lock(rig.Channel->Lock());
        if (row.Check) row.Check(*o, ext);
    }
}

INSTANTIATE_TEST_SUITE_P(ExtAndRedirect, NeskMapping, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Without a ZM handler the message is still delivered as an OM line, but neither the object's
// status nor its loop mask is changed.
TEST(NeskMappingHost, WithoutAZelkMessageHandlerTheStateStays) {
    rxtest::FixedClock clock(kFixedNow);
    Rig rig;
    Obj* o = rig.Channel->AddObject(1234, u"");
    rig.Controller->OnZelkObjectMsg = nullptr;
    ASSERT_TRUE(rig.Open());
    ASSERT_EQ(rig.Exchange(NeskKind9(Ev('E', 110))), kAck);
    const Lines events = rig.Log.Take();
    EXPECT_NE(std::find(events.begin(), events.end(), "OM 1 1234 2/3/44 1:110:1:3"), events.end());
    std::lock_guard lock(rig.Channel->Lock());
    EXPECT_TRUE(o->Connected());
    EXPECT_EQ(TRxTestAccess::FStatus(*o), 3);
    EXPECT_EQ(TRxTestAccess::FZelkStatusExt(*o).LoopAlarmMask, kNone);
}
