// What decoded messages do to the objects and which events they raise:
// TestDecodeString for the text kinds, the read handler over loopback for
// the binary frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/receivers/bolva/BolvaTestSupport.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

using namespace bolvatest;
using namespace qorsim;

namespace {

using Kinds = std::vector<std::string>;

// The events the first decoded message of an object raises, in this order; rows append the rest
// with Plus.
const Kinds kOnline = {"raw", "connected", "z-connected"};

// Takes a by value, so the shared lists such as kOnline stay unchanged.
Kinds Plus(Kinds a, const Kinds& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Speed 40 and direction 90 are fixed here, so rows expect 40 unless they change a copy; latMin
// defaults to 45.1234 minutes, the same position for every Fix of the same hemisphere.
BolvaFix Fix(char cmd, int packet, bool south = false, bool west = false, double latMin = 45.1234) {
    BolvaFix f;
    f.Cmd = cmd;
    f.Packet = packet;
    f.South = south;
    f.West = west;
    f.LatMinutes = latMin;
    f.Speed = 40;
    f.Direction = 90;
    return f;
}

}  // namespace

// Each row gets a fresh Rig with the car at account 5 and the van at 6, and checks the car's
// status, position and speed after all its inputs.
TEST(BolvaDecode, TextMessagesUpdateObjectsAndRaiseEventsInOrder) {
    constexpr std::int64_t kCar = 1001, kVan = 1002;
    struct Row {
        std::string Name;
        std::vector<std::string> Inputs;  // one TestDecodeString each
        Kinds Events;
        int Status;       // of the car afterwards
        double Lat, Lon;  // the car's reported position (approximation level 2)
        int Speed;
    };
    // Four fixes that differ only in hemisphere, each with packet 1.
    const BolvaFix ne = Fix('A', 1), se = Fix('A', 1, true), nw = Fix('A', 1, false, true),
                   sw = Fix('A', 1, true, true);
    // The second record of a pair: packet 2, other minutes and speed 41, so the expected speed is
    // the last record's while the position is the mean of both.
    auto second = [](BolvaFix f) {
        f.Packet = 2;
        f.LatMinutes = 47.1234;
        f.LonMinutes = 38.5678;
        f.Speed = 41;
        return f;
    };
    // With approximation on, the expected position is the average of the two fixes' Latitude() and
    // Longitude() values.
    auto mean = [](double a, double b) { return (a + b) / 2; };
    std::vector<Row> rows;
    // Every hemisphere enters the history and the average.
    for (const auto& f : {ne, se, nw, sw}) {
        const BolvaFix g = second(f);
        rows.push_back({std::string("hemisphere ") + (f.South ? "S" : "N") + (f.West ? "W" : "E"),
                        {BolvaText({BolvaGG1A(kCar, {f, g})})},
                        Plus(kOnline, {"msg", "z-msg", "z-status"}),
                        2,
                        mean(f.Latitude(), g.Latitude()),
                        mean(f.Longitude(), g.Longitude()),
                        41});
    }
    BolvaFix rmc = Fix('B', 7, true);
    rmc.Speed = 12;
    rows.push_back({"RMC with a fix",
                    {BolvaText({BolvaGG3A(kCar, rmc)})},
                    Plus(kOnline, {"msg", "z-msg"}),
                    5,
                    rmc.Latitude(),
                    rmc.Longitude(),
                    12});
    // The same fix with a record marked as having no fix: status and message events stay as with a
    // fix, but position and speed stay zero.
    rows.push_back({"RMC without a fix",
                    {BolvaText({BolvaGG3A(kCar, rmc, BolvaRmc(rmc, false))})},
                    Plus(kOnline, {"msg", "z-msg"}),
                    5,
                    0,
                    0,
                    0});
    // The second record reuses packet 5, so it adds only a raw event and the car keeps the first
    // record's status 2 and position, though its command 'B' would give status 5.
    rows.push_back({"repeated packet number",
                    {BolvaText({BolvaGG1A(kCar, {Fix('A', 5)}), BolvaGG1A(kCar, {Fix('B', 5, true)})})},
                    Plus(kOnline, {"msg", "z-msg", "raw"}),
                    2,
                    ne.Latitude(),
                    ne.Longitude(),
                    40});
    // Two texts with the same command and position: the second adds only raw, with no z-status.
    rows.push_back({"repeated command, nothing changed",
                    {BolvaText({BolvaGG3A(kCar, Fix('A', 1))}), BolvaText({BolvaGG3A(kCar, Fix('A', 2))})},
                    Plus(kOnline, {"msg", "z-msg", "raw"}),
                    2,
                    ne.Latitude(),
                    ne.Longitude(),
                    40});
    // Same command but latitude moved to 50.0 minutes: here the repeat adds z-status and the
    // latitude becomes the mean while longitude is unchanged.
    BolvaFix moved = Fix('A', 2, false, false, 50.0);
    rows.push_back({"repeated command, moved",
                    {BolvaText({BolvaGG3A(kCar, Fix('A', 1)), BolvaGG3A(kCar, moved)})},
                    Plus(kOnline, {"msg", "z-msg", "raw", "z-status"}),
                    2,
                    mean(ne.Latitude(), moved.Latitude()),
                    ne.Longitude(),
                    40});
    // An account-less device 999 raises only raw and leaves the car at status 1.
    rows.push_back({"unknown device", {BolvaText({BolvaGG1A(999, {ne})})}, {"raw"}, 1, 0, 0, 0});
    // A device ID that does not fit 64 bits raises no event at all, not even raw.
    rows.push_back(
        {"device ID beyond 64 bits", {BolvaText({">GG1A/18446744073709552617/" + BolvaRecord(ne)})}, {}, 1, 0, 0, 0});
    // The record cut to 44 characters does not stop the next message, whose 'C' gives status 4 at
    // the same default position.
    rows.push_back({"record shorter than 46 characters, then a good message",
                    {BolvaText({">GG1A/1001/" + BolvaRecord(ne).substr(0, 44) + "/", BolvaGG1A(kCar, {Fix('C', 9)})})},
                    Plus(kOnline, {"raw", "msg", "z-msg"}),
                    4,
                    ne.Latitude(),
                    ne.Longitude(),
                    40});
    // Two characters of the appended second record are replaced, yet the first record's effect and
    // events remain.
    rows.push_back(
        {"bad second record keeps the first",
         {BolvaText({BolvaGG1A(kCar, {ne}) + BolvaRecord(ne).substr(0, 6) + "xx" + BolvaRecord(ne).substr(8)})},
         Plus(kOnline, {"msg", "z-msg"}),
         2,
         ne.Latitude(),
         ne.Longitude(),
         40});
    // Status 2 shows the 'B' message after the last '<' is never applied; the leading "hello" and
    // the empty message raise nothing.
    rows.push_back({"no marker, empty messages, text after the last <",
                    {"hello<<" + BolvaGG1A(kCar, {ne}) + "<" + BolvaGG1A(kCar, {Fix('B', 3)})},
                    Plus(kOnline, {"msg", "z-msg"}),
                    2,
                    ne.Latitude(),
                    ne.Longitude(),
                    40});
    // A BTIO naming an internal ID no object has only brings the sending car online.
    rows.push_back(
        {"BTIO naming an unknown internal ID", {BolvaText({BolvaBTIO(kCar, "77", '0')})}, kOnline, 2, 0, 0, 0});

    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        Rig rig;
        auto* car = rig.Add(5, kCar);
        rig.Add(6, kVan);
        car->SetApproximation(true);
        ASSERT_TRUE(rig.Activate());
        for (const auto& in : r.Inputs) rig.Decode(in);
        EXPECT_EQ(rig.events.Kinds(), r.Events);
        EXPECT_EQ(car->Status(), r.Status);
        EXPECT_DOUBLE_EQ(car->Latitude(), r.Lat);
        EXPECT_DOUBLE_EQ(car->Longitude(), r.Lon);
        EXPECT_EQ(car->Speed(), r.Speed);
        // Every event comes from the channel; Zelk events carry the car's UID, the others channel
        // 2, account 5 and the car's device ID.
        for (const auto& e : rig.events.All) {
            EXPECT_EQ(e.Sender, rig.channel);
            if (e.Kind == "z-msg" || e.Kind == "z-connected" || e.Kind == "z-status") {
                EXPECT_EQ(e.UID, 0x61000500u);
            }
            if (e.Kind == "msg" || e.Kind == "connected") {
                EXPECT_EQ(e.Channel, 2);
                EXPECT_EQ(e.Account, 5);
                EXPECT_EQ(e.DeviceID, kCar);
            }
        }
    }
}

TEST(BolvaDecode, CommandCharactersSetStatusAndCodes) {
    struct Row {
        char Cmd;
        int Status, Zelk;
    };
    // Command character to the car's status and the Zelk code of the z-msg event; the plain msg
    // event carries the character itself.
    const Row rows[] = {{'A', 2, 201}, {'5', 5, 202}, {'7', 4, 15},  {'8', 4, 204}, {'C', 4, 207},
                        {'B', 5, 206}, {'e', 5, 208}, {'F', 2, 210}, {'d', 5, 226}, {'Y', 2, 223}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Cmd);
        Rig rig;
        auto* car = rig.Add(5, 77);
        ASSERT_TRUE(rig.Activate());
        rig.Decode(BolvaText({BolvaGG1A(77, {Fix(r.Cmd, 1)})}));
        EXPECT_EQ(car->Status(), r.Status);
        ASSERT_TRUE(rig.events.Last("msg"));
        EXPECT_EQ(rig.events.Last("msg")->Code, r.Cmd);
        EXPECT_EQ(rig.events.Last("z-msg")->Code, r.Zelk);
        EXPECT_EQ(rig.events.Last("z-msg")->Status, r.Status);
        EXPECT_EQ(car->LastCmd(), r.Cmd);
    }
}

TEST(BolvaDecode, InternalIDsNameOtherObjects) {
    Rig rig;
    auto* car = rig.Add(5, 1001);
    auto* van = rig.Add(6, 1002);
    ASSERT_TRUE(rig.Activate());
    // "00aB" gives internal ID 0xAB, with leading zeros and mixed case accepted; the car's "1"
    // makes 1 taken.
    rig.Decode(BolvaText({BolvaBTID(1002, "00aB"), BolvaBTID(1001, "1")}));
    EXPECT_EQ(van->IntID(), 0xAB);
    EXPECT_TRUE(van->Connected());
    EXPECT_EQ(rig.channel->GetObjectByIntID(0xAB), van);
    EXPECT_TRUE(rig.channel->IsIntIDAlreadyExists(1));

    rig.events.Clear();
    // The car names the van's ID: the first '0' reports the van (account 6, code 'E', Zelk 209,
    // status 5), the repeated '0' adds only raw, and '1' reports code 'F', leaving the van at
    // status 2.
    rig.Decode(BolvaText({BolvaBTIO(1001, "AB", '0'), BolvaBTIO(1001, "AB", '0'), BolvaBTIO(1001, "AB", '1')}));
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"raw", "msg", "z-msg", "raw", "raw", "msg", "z-msg"}));
    const auto& lost = rig.events.All[1];
    EXPECT_EQ(lost.Account, 6);
    EXPECT_EQ(lost.Code, 'E');
    EXPECT_EQ(rig.events.All[2].Code, 209);
    EXPECT_EQ(rig.events.All[2].Status, 5);
    EXPECT_EQ(rig.events.All[5].Code, 'F');
    EXPECT_EQ(van->Status(), 2);
    EXPECT_EQ(car->Status(), 2);

    // A malformed internal ID leaves the old one.
    rig.Decode(BolvaText({BolvaBTID(1002, "xyz")}));
    EXPECT_EQ(van->IntID(), 0xAB);

    // An offline object named by its internal ID is not brought online.
    rig.channel->SetActive(false);
    ASSERT_TRUE(rig.Activate());
    rig.events.Clear();
    rig.Decode(BolvaText({BolvaBTIO(1001, "AB", '0')}));
    EXPECT_EQ(rig.events.Kinds(), kOnline);
    EXPECT_FALSE(van->Connected());
    EXPECT_EQ(van->Status(), 1);
}

TEST(BolvaDecode, TextIsReadOnlyInTextMode) {
    // In binary mode TestDecodeString raises nothing and the car stays unconnected.
    Rig rig(TQoBolvaChannel::kModeBinary);
    auto* car = rig.Add(5, 77);
    rig.Decode(BolvaText({BolvaGG1A(77, {Fix('A', 1)})}));
    EXPECT_TRUE(rig.events.All.empty());
    EXPECT_FALSE(car->Connected());
}

TEST(BolvaDecode, BinaryFramesThroughTheReadHandler) {
    struct Row {
        std::string Name;
        std::string Frame;
        Kinds Events;  // after the first frame of the row's device
        int Status, Speed, Direction;
        double Lat, Lon;
        int MsgCode;
    };
    // Every row's fix uses the car's device ID; only hemisphere, speed, half-direction and status
    // bits vary.
    auto fix = [](bool north, bool east, int knots, int half, int bits) {
        BolvaBinaryFix f;
        f.DeviceID = 4512345678;
        f.North = north;
        f.East = east;
        f.SpeedKnots = static_cast<std::uint8_t>(knots);
        f.DirectionHalf = static_cast<std::uint8_t>(half);
        f.StatusBits = static_cast<std::uint8_t>(bits);
        return f;
    };
    // Degrees plus minutes over 60; hemisphere flags only flip the sign in the rows below.
    const double lat = 55 + 45.1234 / 60, lon = 37 + 36.5678 / 60;
    const Kinds status = Plus(kOnline, {"z-status"});
    // Expected values per row: 10 knots shows as 19 and 3 as 6, direction is twice the half value,
    // status bits 0x01 give 2, 0x05 give 5, 0x00 and 0x11 give 4; U01 values 7 and 8 give msg
    // codes '5' and '7', 9 no message, and a second field other than 1 nothing.
    const Row rows[] = {
        {"north east, armed", BolvaDollar(fix(true, true, 10, 45, 0x01)), status, 2, 19, 90, lat, lon, 0},
        {"south west", BolvaDollar(fix(false, false, 0, 0, 0x01)), status, 2, 0, 0, -lat, -lon, 0},
        {"south east, alarm", BolvaDollar(fix(false, true, 0, 0, 0x05)), status, 5, 0, 0, -lat, lon, 0},
        {"north west, bit 0 clear", BolvaDollar(fix(true, false, 3, 1, 0x00)), status, 4, 6, 2, lat, -lon, 0},
        {"trouble bit 4", BolvaDollar(fix(true, true, 0, 0, 0x11)), status, 4, 0, 0, lat, lon, 0},
        {"U01 P1 7", BolvaParen(4512345678, "1,U01,7"), Plus(kOnline, {"msg", "z-msg"}), 5, 0, 0, 0, 0, '5'},
        {"U01 P1 8", BolvaParen(4512345678, "1,U01,8"), Plus(kOnline, {"msg", "z-msg"}), 5, 0, 0, 0, 0, '7'},
        {"U01 P1 9", BolvaParen(4512345678, "1,U01,9"), kOnline, 2, 0, 0, 0, 0, 0},
        {"second field not 1", BolvaParen(4512345678, "2,U01,7"), {}, 1, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        Rig rig(TQoBolvaChannel::kModeBinary);
        auto* car = rig.Add(9, 4512345678);
        rig.Add(10, 1);
        ASSERT_TRUE(rig.Activate());
        BolvaTracker tracker;
        ASSERT_TRUE(tracker.Connect(rig.Port()));
        // A frame of another object follows, so the pump knows when the
        // row's frame has been handled.
        BolvaBinaryFix other;
        // Device 1 is the object added at account 10.
        other.DeviceID = 1;
        ASSERT_TRUE(tracker.Send(r.Frame + BolvaDollar(other)));
        ASSERT_TRUE(rig.PumpUntil([&] {
            const auto* e = rig.events.Last("raw");
            return e && e->DeviceID == 1;
        }));
        // Keeps only the events before the first that belongs to device 1 or carries the UID of
        // the object at account 10.
        Kinds mine;
        for (const auto& e : rig.events.All) {
            if (e.DeviceID == 1 || e.UID == 0x61000A00u) break;
            mine.push_back(e.Kind);
        }
        EXPECT_EQ(mine, r.Events);
        EXPECT_EQ(car->Status(), r.Status);
        EXPECT_EQ(car->Speed(), r.Speed);
        EXPECT_EQ(car->Direction(), r.Direction);
        EXPECT_DOUBLE_EQ(car->Latitude(), r.Lat);
        EXPECT_DOUBLE_EQ(car->Longitude(), r.Lon);
        if (r.MsgCode) {
            ASSERT_TRUE(rig.events.Last("msg"));
            EXPECT_EQ(rig.events.Last("msg")->Code, r.MsgCode);
        } else {
            EXPECT_EQ(rig.events.Count("msg"), 0u);
        }
        // Bound by its own frames only.
        const auto conns = rig.channel->Connections();
        // A single connection whose Data is 10, the account of the object whose frame came last.
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].Data, 10u);
    }
}

TEST(BolvaDecode, RepeatedFramesRaiseNothingNew) {
    Rig rig(TQoBolvaChannel::kModeBinary);
    auto* car = rig.Add(9, 77);
    ASSERT_TRUE(rig.Activate());
    BolvaTracker tracker;
    ASSERT_TRUE(tracker.Connect(rig.Port()));
    BolvaBinaryFix f;
    f.DeviceID = 77;
    const std::string u7 = BolvaParen(77, "1,U01,7");
    // Two identical "$" frames and two identical U01 7 frames: the second of each adds only raw.
    ASSERT_TRUE(tracker.Send(BolvaDollar(f) + BolvaDollar(f) + u7 + u7));
    // Waits for four raw events, one per frame sent.
    ASSERT_TRUE(rig.PumpRaw(4));
    EXPECT_EQ(rig.events.Kinds(), Plus(kOnline, {"z-status", "raw", "raw", "msg", "z-msg", "raw"}));
    EXPECT_EQ(car->Status(), 5);
    // A "$" frame never raises a message event, only status.
    f.StatusBits = 0x01;
    rig.events.Clear();
    ASSERT_TRUE(tracker.Send(BolvaDollar(f) + BolvaParen(77, "1,U01,8") + u7));
    ASSERT_TRUE(rig.PumpRaw(3));
    EXPECT_EQ(rig.events.Kinds(), (Kinds{"raw", "z-status", "raw", "msg", "z-msg", "raw", "msg", "z-msg"}));
}
