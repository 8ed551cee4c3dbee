// The tracker messages on their own: command tables, numbers, the text and
// frame decoders, the assemblers, and the tracker simulator against the real
// reactor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <chrono>
#include <clocale>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/TcpReactor.h"
#include "receivers/bolva/QoBolvaProtocol.h"
#include "tests/sim/receivers/SimBolvaTracker.h"

using namespace qorsim;
using qor::platform::TcpConnectionInfo;
using qor::platform::TcpReactor;

namespace {

// Views the string's storage as bytes without copying. The pointer stays valid only while the
// string lives and is unchanged.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TBolvaDecode Text(const std::string& msg, TBolvaMessage& m) { return DecodeBolvaText(msg, m); }

// Passes the string's size, not a zero-terminated length, so zero bytes inside a binary frame
// still count toward it.
TBolvaDecode Frame(const std::string& frame, TBolvaMessage& m) {
    return DecodeBolvaFrame(Bytes(frame), frame.size(), m);
}

}  // namespace

// Known command characters map to fixed status and Zelk pairs. Several characters share a code
// ('D' and 'e', 'L' and 'M', 'N' and 'O'). Any character not in the map, including a byte above
// 0x7F, falls back to status 2 and code 201.
TEST(BolvaProtocol, CommandCharactersGiveStatusAndZelkCode) {
    struct Row {
        char Cmd;
        int Status;
        int Zelk;
    };
    const Row rows[] = {
        {'5', 5, 202}, {'6', 5, 203}, {'7', 4, 15},  {'8', 4, 204},    {'9', 2, 205}, {'B', 5, 206}, {'C', 4, 207},
        {'D', 5, 208}, {'e', 5, 208}, {'E', 5, 209}, {'F', 2, 210},    {'G', 5, 211}, {'H', 5, 224}, {'I', 2, 231},
        {'J', 2, 232}, {'K', 2, 233}, {'L', 5, 212}, {'M', 5, 212},    {'N', 5, 213}, {'O', 5, 213}, {'P', 2, 214},
        {'Q', 2, 215}, {'R', 2, 216}, {'S', 2, 217}, {'T', 2, 218},    {'U', 2, 219}, {'V', 2, 220}, {'W', 2, 221},
        {'X', 2, 222}, {'Y', 2, 223}, {'a', 2, 234}, {'b', 2, 235},    {'c', 5, 225}, {'d', 5, 226}, {'A', 2, 201},
        {'0', 2, 201}, {'Z', 2, 201}, {'f', 2, 201}, {'\xC0', 2, 201},
    };
    for (const auto& r : rows) {
        // Casting through uint8_t turns '\xC0' into 192 rather than a negative int where char is
        // signed.
        const int code = static_cast<std::uint8_t>(r.Cmd);
        EXPECT_EQ(BolvaCommandStatus(code), r.Status) << r.Cmd;
        EXPECT_EQ(BolvaZelkCode(code), r.Zelk) << r.Cmd;
    }
}

// BolvaDecimal takes bare digits only; leading zeros are fine. INT64_MAX is the largest value, and
// one past it gives nullopt instead of wrapping. Signs, spaces and prefixes are all rejected.
TEST(BolvaProtocol, NumbersAreReadStrictly) {
    EXPECT_EQ(BolvaDecimal("0012"), 12);
    EXPECT_EQ(BolvaDecimal("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(BolvaDecimal("9223372036854775808"), std::nullopt);
    EXPECT_EQ(BolvaDecimal("99999999999999999999"), std::nullopt);
    for (const char* bad : {"", " 1", "1 ", "+1", "-1", "1a", "0x1"}) EXPECT_EQ(BolvaDecimal(bad), std::nullopt) << bad;

    // BolvaHex ignores case. Leading zeros do not count toward the width, so 20 digits are read
    // when only "1F" is significant. Sixteen F digits fill 64 bits and read as -1, while a
    // seventeenth significant digit is rejected.
    EXPECT_EQ(BolvaHex("aBc1"), 0xABC1);
    EXPECT_EQ(BolvaHex("0000000000000000001F"), 0x1F);
    EXPECT_EQ(BolvaHex("FFFFFFFFFFFFFFFF"), -1);
    EXPECT_EQ(BolvaHex("10000000000000000"), std::nullopt);
    for (const char* bad : {"", "G", "1 ", "$1F"}) EXPECT_EQ(BolvaHex(bad), std::nullopt) << bad;

    // BolvaMinutes takes digits with at most one dot, and the dot may open or close the text. A
    // lone dot, a comma, an exponent, a sign, a space or "inf" gives nullopt.
    EXPECT_DOUBLE_EQ(*BolvaMinutes("45.1234"), 45.1234);
    EXPECT_DOUBLE_EQ(*BolvaMinutes("0045123"), 45123.0);
    EXPECT_DOUBLE_EQ(*BolvaMinutes(".5"), 0.5);
    EXPECT_DOUBLE_EQ(*BolvaMinutes("5."), 5.0);
    for (const char* bad : {"", ".", "45,1234", "4.5.1", "1e3", "-1.0", " 1.0", "inf"})
        EXPECT_EQ(BolvaMinutes(bad), std::nullopt) << bad;
}

// Under a comma-decimal locale, a locale-aware parser would stop reading "45.1234" at the dot, so
// this checks that BolvaMinutes does not depend on LC_NUMERIC.
TEST(BolvaProtocol, MinutesIgnoreTheNumericLocale) {
    // Copied into a std::string because the text setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma = nullptr;
    for (const char* name : {"de_DE.UTF-8", "ru_RU.UTF-8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    }
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const auto v = BolvaMinutes("45.1234");
    // The old locale is restored before any ASSERT can end the test, so a failure cannot leave
    // later tests running under the changed locale.
    std::setlocale(LC_NUMERIC, old.c_str());
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(*v, 45.1234);
}

TEST(BolvaProtocol, TextMessagesDecodeByTheirMarker) {
    BolvaFix north;  // 55 45.1234 N, 37 36.5678 E
    north.Speed = 42;
    north.Direction = 270;
    north.Cmd = '5';
    north.Packet = 17;
    // southWest copies north and sets both hemisphere flags, so its decoded coordinates come out
    // as the negatives of north's (checked at the end of this test).
    BolvaFix southWest = north;
    southWest.South = southWest.West = true;
    southWest.Cmd = '7';
    southWest.Packet = 18;

    struct Row {
        std::string Msg;
        TBolvaDecode Result;
        TBolvaMsgKind Kind;
        std::int64_t DeviceID;
        std::size_t Reports;
    };
    // One GG1A record for north, used below as raw material: the cases cut it short or splice bad
    // characters into it.
    const std::string record = BolvaRecord(north);
    const Row rows[] = {
        // the first marker in the order GG1A, GG3A, BTID, BTIO wins
        {"junk" + BolvaGG1A(1234567890, {north, southWest}), TBolvaDecode::Ok, TBolvaMsgKind::Positions, 1234567890, 2},
        {BolvaBTID(5, "AB") + BolvaGG1A(6, {north}), TBolvaDecode::Ok, TBolvaMsgKind::Positions, 6, 1},
        {BolvaGG1A(7, {}), TBolvaDecode::Ok, TBolvaMsgKind::Positions, 7, 0},
        {BolvaGG3A(8, north), TBolvaDecode::Ok, TBolvaMsgKind::Nmea, 8, 1},
        {">GG3A/8/017A0000", TBolvaDecode::Ok, TBolvaMsgKind::Nmea, 8, 0},  // no "/": nothing more
        {BolvaBTID(9, "00ff"), TBolvaDecode::Ok, TBolvaMsgKind::IntID, 9, 0},
        {BolvaBTIO(10, "1F", '0'), TBolvaDecode::Ok, TBolvaMsgKind::OtherObject, 10, 0},
        {"GG1A/1/" + record, TBolvaDecode::Ignored, TBolvaMsgKind::Positions, 0, 0},
        // the device ID: missing "/", not digits, beyond 64 bits
        {">GG1A/12", TBolvaDecode::BadHead, TBolvaMsgKind::Positions, 0, 0},
        {">GG1A/1x/" + record, TBolvaDecode::BadHead, TBolvaMsgKind::Positions, 0, 0},
        {">GG1A//" + record, TBolvaDecode::BadHead, TBolvaMsgKind::Positions, 0, 0},
        {">BTID/99999999999999999999/1", TBolvaDecode::BadHead, TBolvaMsgKind::IntID, 0, 0},
        // a record shorter than 46 characters, a bad field: the records
        // before it stand
        {BolvaGG1A(11, {north}) + record.substr(0, 44) + "/", TBolvaDecode::BadBody, TBolvaMsgKind::Positions, 11, 1},
        {BolvaGG1A(11, {north}) + record.substr(0, 45), TBolvaDecode::Ok, TBolvaMsgKind::Positions, 11,
         1},  // no separator left
        {BolvaGG1A(11, {north}) + "#", TBolvaDecode::BadBody, TBolvaMsgKind::Positions, 11, 1},
        {">GG1A/11/" + record.substr(0, 8) + "45,1234" + record.substr(15), TBolvaDecode::BadBody,
         TBolvaMsgKind::Positions, 11, 0},
        {">GG1A/11/" + record.substr(0, 27) + "4 2" + record.substr(30), TBolvaDecode::BadBody,
         TBolvaMsgKind::Positions, 11, 0},
        {">GG3A/12/1x3A0000/", TBolvaDecode::BadBody, TBolvaMsgKind::Nmea, 12, 0},
        {">GG3A/12/01/", TBolvaDecode::BadBody, TBolvaMsgKind::Nmea, 12, 0},
        {BolvaGG3A(12, north, "$GPRMC,1,A,5545.1234,N"), TBolvaDecode::BadBody, TBolvaMsgKind::Nmea, 12, 0},
        {BolvaGG3A(12, north, "$GPRMC,1,A,5545.1234,N,03736.5678,E,12,0.0,"), TBolvaDecode::BadBody,
         TBolvaMsgKind::Nmea, 12, 0},
        {BolvaGG3A(12, north, "$GPRMC,1,A,55x5.1234,N,03736.5678,E,1.0,2.0,"), TBolvaDecode::BadBody,
         TBolvaMsgKind::Nmea, 12, 0},
        {BolvaBTID(13, ""), TBolvaDecode::BadBody, TBolvaMsgKind::IntID, 13, 0},
        {BolvaBTID(13, "12G"), TBolvaDecode::BadBody, TBolvaMsgKind::IntID, 13, 0},
        {">BTIO/14/1F", TBolvaDecode::BadBody, TBolvaMsgKind::OtherObject, 14, 0},
        {">BTIO/14/1F/", TBolvaDecode::BadBody, TBolvaMsgKind::OtherObject, 14, 0},
        {">BTIO/14/xyz/1", TBolvaDecode::BadBody, TBolvaMsgKind::OtherObject, 14, 0},
    };
    for (const auto& r : rows) {
        TBolvaMessage m;
        ASSERT_EQ(Text(r.Msg, m), r.Result) << r.Msg;
        // Ignored and BadHead give no usable message, so only the result is checked. A BadBody
        // message still keeps its kind, its device ID and the reports decoded before the bad
        // record.
        if (r.Result == TBolvaDecode::Ignored || r.Result == TBolvaDecode::BadHead) continue;
        EXPECT_EQ(m.Kind, r.Kind) << r.Msg;
        EXPECT_EQ(m.DeviceID, r.DeviceID) << r.Msg;
        EXPECT_EQ(m.Reports.size(), r.Reports) << r.Msg;
    }

    TBolvaMessage m;
    ASSERT_EQ(Text(BolvaGG1A(1, {north, southWest}), m), TBolvaDecode::Ok);
    // Raw holds only the record text after the marker and device ID, with the records joined end
    // to end.
    EXPECT_EQ(m.Raw, BolvaRecord(north) + BolvaRecord(southWest));
    ASSERT_EQ(m.Reports.size(), 2u);
    const auto& a = m.Reports[0];
    // Latitude is degrees plus minutes divided by 60: 55 + 45.1234/60 ≈ 55.752057.
    EXPECT_DOUBLE_EQ(a.Latitude, 55 + 45.1234 / 60);
    EXPECT_DOUBLE_EQ(a.Longitude, 37 + 36.5678 / 60);
    EXPECT_EQ(a.Speed, 42);
    EXPECT_EQ(a.Direction, 270);
    EXPECT_EQ(a.Cmd, '5');
    EXPECT_EQ(a.Status, 5);
    EXPECT_EQ(a.PacketNum, 17);
    const auto& b = m.Reports[1];
    EXPECT_DOUBLE_EQ(b.Latitude, -(55 + 45.1234 / 60));
    EXPECT_DOUBLE_EQ(b.Longitude, -(37 + 36.5678 / 60));
    EXPECT_EQ(b.Cmd, '7');
    EXPECT_EQ(b.Status, 4);
    EXPECT_EQ(b.PacketNum, 18);

    ASSERT_EQ(Text(BolvaBTID(9, "00ff"), m), TBolvaDecode::Ok);
    EXPECT_EQ(m.IntID, 0xFF);
    EXPECT_EQ(m.Raw, "00ff");
    // BTID and BTIO messages do not bind the connection to a device; binary dollar frames do.
    EXPECT_FALSE(m.BindsConnection());
    // The last BTIO argument selects the command: '0' gives 'E' with status 5 and '1' gives 'F'
    // with status 2, the same pairs as the command table.
    ASSERT_EQ(Text(BolvaBTIO(10, "1F", '0'), m), TBolvaDecode::Ok);
    EXPECT_EQ(m.IntID, 0x1F);
    EXPECT_EQ(m.Cmd, 'E');
    EXPECT_EQ(m.Status, 5);
    EXPECT_FALSE(m.BindsConnection());
    ASSERT_EQ(Text(BolvaBTIO(10, "1F", '1'), m), TBolvaDecode::Ok);
    EXPECT_EQ(m.Cmd, 'F');
    EXPECT_EQ(m.Status, 2);
}

// The GG3A header always yields one report with its packet number and command. The sentence only
// fills position, speed and course: an RMC without a fix, an empty sentence or a non-RMC sentence
// leave them at 0. Speed and course lose their fraction: 7.25 gives 7 and 8.9 gives 8.
TEST(BolvaProtocol, RmcSentencesWithAndWithoutAFix) {
    BolvaFix f;
    f.South = true;
    f.Speed = 12;
    f.Direction = 355;
    f.Cmd = 'B';
    f.Packet = 321;
    struct Row {
        std::string Sentence;
        double Lat, Lon;
        int Speed, Direction;
    };
    // f.South is set, so a sentence built by BolvaRmc(f) decodes to a negative latitude. The
    // hand-written rows carry their own N or S and E or W.
    const double lat = -(55 + 45.1234 / 60), lon = 37 + 36.5678 / 60;
    const Row rows[] = {
        {BolvaRmc(f), lat, lon, 12, 355},
        {BolvaRmc(f, false), 0, 0, 0, 0},
        {"", 0, 0, 0, 0},                                                             // no sentence
        {"$GPGGA,1,2,3", 0, 0, 0, 0},                                                 // not RMC
        {"$GPRMC,1,A,5545.1234,N,03736.5678,W,0.5,", 55 + 45.1234 / 60, -lon, 0, 0},  // course missing
        {"$GPRMC,1,A,5545.123456,N,03736.5678123,E,7.25,8.9", 55 + 45.123456 / 60, 37 + 36.5678123 / 60, 7,
         8},  // longer fields, read whole
    };
    for (const auto& r : rows) {
        TBolvaMessage m;
        const std::string msg = BolvaGG3A(4, f, r.Sentence);
        ASSERT_EQ(Text(msg, m), TBolvaDecode::Ok) << msg;
        ASSERT_EQ(m.Reports.size(), 1u) << msg;
        const auto& rep = m.Reports[0];
        EXPECT_EQ(rep.PacketNum, 321);
        EXPECT_EQ(rep.Cmd, 'B');
        EXPECT_EQ(rep.Status, 5);
        EXPECT_DOUBLE_EQ(rep.Latitude, r.Lat) << msg;
        EXPECT_DOUBLE_EQ(rep.Longitude, r.Lon) << msg;
        EXPECT_EQ(rep.Speed, r.Speed) << msg;
        EXPECT_EQ(rep.Direction, r.Direction) << msg;
    }
}

// Minutes are read at whatever width they are sent, with no fixed number of decimals. Any
// malformed coordinate rejects the whole message as BadBody.
TEST(BolvaProtocol, RmcMinutesOfAnyWidthReadExactly) {
    BolvaFix f;
    struct Row {
        const char* Lat;
        const char* Lon;
        double Latitude, Longitude;  // NaN: the message is dropped
    };
    // NaN marks rows that must be rejected. std::isnan is the test for them, since NaN never
    // compares equal, even to itself.
    const double drop = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"5545.1234", "03736.5678", 55 + 45.1234 / 60, 37 + 36.5678 / 60},
        {"5545.12345", "03736.56789", 55 + 45.12345 / 60, 37 + 36.56789 / 60},
        {"5545.123", "03736.567", 55 + 45.123 / 60, 37 + 36.567 / 60},
        {"5545.1", "03736.5", 55 + 45.1 / 60, 37 + 36.5 / 60},
        {"5545", "03736", 55 + 45.0 / 60, 37 + 36.0 / 60},
        {"5545.1234567", "03736.12345678", 55 + 45.1234567 / 60, 37 + 36.12345678 / 60},
        {"55.", "03736.5678", drop, drop},         // minutes without a digit
        {"5545.1234", "037", drop, drop},          // no minutes at all
        {"5545.12a4", "03736.5678", drop, drop},   // not a number
        {"5545.1234", "03736.56.78", drop, drop},  // two separators
    };
    for (const Row& r : rows) {
        const std::string sentence = std::string("$GPRMC,1,A,") + r.Lat + ",N," + r.Lon + ",E,1.0,2.0,";
        const std::string msg = BolvaGG3A(4, f, sentence);
        TBolvaMessage m;
        if (std::isnan(r.Latitude)) {
            EXPECT_EQ(Text(msg, m), TBolvaDecode::BadBody) << msg;
            continue;
        }
        ASSERT_EQ(Text(msg, m), TBolvaDecode::Ok) << msg;
        ASSERT_EQ(m.Reports.size(), 1u) << msg;
        EXPECT_DOUBLE_EQ(m.Reports[0].Latitude, r.Latitude) << msg;
        EXPECT_DOUBLE_EQ(m.Reports[0].Longitude, r.Longitude) << msg;
    }
}

TEST(BolvaProtocol, DollarFramesDecodeTheirBcdFields) {
    struct Row {
        BolvaBinaryFix Fix;
        double Lat, Lon;
        int Speed, Direction, Status;
    };
    const double lat = 55 + 45.1234 / 60, lon = 37 + 36.5678 / 60;
    // Builds a binary fix. Speed is given in knots and direction in half-degrees, and the decoder
    // scales both.
    auto fix = [](std::int64_t id, bool north, bool east, int knots, int half, int bits) {
        BolvaBinaryFix f;
        f.DeviceID = id;
        f.North = north;
        f.East = east;
        f.SpeedKnots = static_cast<std::uint8_t>(knots);
        f.DirectionHalf = static_cast<std::uint8_t>(half);
        f.StatusBits = static_cast<std::uint8_t>(bits);
        return f;
    };
    // Expected speed is knots × 1.85 rounded: 10 → 18.5 → 19, 255 → 471.75 → 472. Direction is
    // twice the half-degree value: 179 → 358. Status is 5 when bit 2 is set. Otherwise it is 4
    // when bit 0 is clear or any of bits 3 to 5 is set, and 2 in all other cases.
    const Row rows[] = {
        {fix(1234567890, true, true, 0, 0, 0x01), lat, lon, 0, 0, 2},
        {fix(9876543210, false, true, 10, 45, 0x01), -lat, lon, 19, 90, 2},  // 18.5 rounds up
        {fix(1, true, false, 100, 179, 0x05), lat, -lon, 185, 358, 5},
        {fix(2, false, false, 255, 1, 0x04), -lat, -lon, 472, 2, 5},  // 471.75
        {fix(3, true, true, 3, 0, 0x00), lat, lon, 6, 0, 4},          // 5.55; bit 0 clear
        {fix(4, true, true, 0, 0, 0x09), lat, lon, 0, 0, 4},          // bit 3
        {fix(5, true, true, 0, 0, 0x11), lat, lon, 0, 0, 4},          // bit 4
        {fix(6, true, true, 0, 0, 0x21), lat, lon, 0, 0, 4},          // bit 5
        {fix(7, true, true, 0, 0, 0xC3), lat, lon, 0, 0, 2},          // bits 1, 6, 7: no trouble
    };
    for (const auto& r : rows) {
        const std::string frame = BolvaDollar(r.Fix);
        TBolvaMessage m;
        ASSERT_EQ(Frame(frame, m), TBolvaDecode::Ok);
        EXPECT_EQ(m.Kind, TBolvaMsgKind::Binary);
        EXPECT_TRUE(m.BindsConnection());
        EXPECT_EQ(m.DeviceID, r.Fix.DeviceID);
        // 58 hex characters, two per byte of the 29-byte frame.
        EXPECT_EQ(m.Raw.size(), 58u);
        ASSERT_EQ(m.Reports.size(), 1u);
        const auto& rep = m.Reports[0];
        EXPECT_DOUBLE_EQ(rep.Latitude, r.Lat) << r.Fix.DeviceID;
        EXPECT_DOUBLE_EQ(rep.Longitude, r.Lon) << r.Fix.DeviceID;
        EXPECT_EQ(rep.Speed, r.Speed) << r.Fix.DeviceID;
        EXPECT_EQ(rep.Direction, r.Direction) << r.Fix.DeviceID;
        EXPECT_EQ(rep.Status, r.Status) << r.Fix.DeviceID;
        // Dollar frames carry neither a command nor a packet number, so both read as -1.
        EXPECT_EQ(rep.Cmd, -1);
        EXPECT_EQ(rep.PacketNum, -1);
    }
    // The raw text is the frame in upper-case hex.
    TBolvaMessage m;
    ASSERT_EQ(Frame(BolvaDollar(fix(1234567890, true, true, 0, 0, 0xAB)), m), TBolvaDecode::Ok);
    // The '$' byte shows as 24, followed by the device ID's BCD digits exactly as sent.
    EXPECT_EQ(m.Raw.substr(0, 12), "241234567890");
    EXPECT_EQ(m.Raw.substr(56), "AB");
    // Bytes not received read as 0: a frame cut after the device ID.
    const std::string cut = BolvaDollar(fix(42, true, true, 9, 9, 0x01)).substr(0, 6);
    ASSERT_EQ(Frame(cut, m), TBolvaDecode::Ok);
    EXPECT_EQ(m.DeviceID, 42);
    EXPECT_EQ(m.Raw, "240000000042");
    EXPECT_DOUBLE_EQ(m.Reports[0].Latitude, -0.0);
    EXPECT_EQ(m.Reports[0].Status, 4);
}

// A paren frame must start with "(", have a decimal ID, have "1" as its second field and end in
// ")". Only U01 with P1 7 or 8 sets a command ('5' or '7'). Any other text after the "1" is
// accepted without a command, except a P1 that is not a number.
TEST(BolvaProtocol, ParenFramesCarryU01Commands) {
    struct Row {
        std::string Frame;
        TBolvaDecode Result;
        std::int64_t DeviceID;
        int Cmd;
    };
    const Row rows[] = {
        {BolvaParen(77, "1,U01,7"), TBolvaDecode::Ok, 77, '5'},
        {BolvaParen(77, "1,U01,8,1,2"), TBolvaDecode::Ok, 77, '7'},
        {BolvaParen(77, "1,U01,9"), TBolvaDecode::Ok, 77, -1},
        {BolvaParen(77, "1,U01,"), TBolvaDecode::Ok, 77, -1},  // empty P1 counts as 0
        {BolvaParen(77, "1,U01"), TBolvaDecode::Ok, 77, -1},
        {BolvaParen(77, "1,U02,7"), TBolvaDecode::Ok, 77, -1},
        {BolvaParen(77, "1"), TBolvaDecode::Ok, 77, -1},
        {BolvaParen(77, "1,U01,x"), TBolvaDecode::BadBody, 77, -1},
        {BolvaParen(77, "2,U01,7"), TBolvaDecode::BadHead, 0, -1},
        {BolvaParen(77, "11,U01,7"), TBolvaDecode::BadHead, 0, -1},
        {"(77)", TBolvaDecode::BadHead, 0, -1},
        {"(7a,1,U01,7)", TBolvaDecode::BadHead, 0, -1},
        {"(77,1,U01,7", TBolvaDecode::BadHead, 0, -1},  // no ")"
        {"x(77,1,U01,7)", TBolvaDecode::Ignored, 0, -1},
    };
    for (const auto& r : rows) {
        TBolvaMessage m;
        ASSERT_EQ(Frame(r.Frame, m), r.Result) << r.Frame;
        // On BadHead the device ID stays 0; from BadBody on it has already been stored.
        EXPECT_EQ(m.DeviceID, r.DeviceID) << r.Frame;
        EXPECT_EQ(m.Cmd, r.Cmd) << r.Frame;
        if (r.Result == TBolvaDecode::Ok) {
            EXPECT_EQ(m.Raw, r.Frame);
            EXPECT_TRUE(m.Reports.empty());
            if (r.Cmd >= 0) {
                EXPECT_EQ(m.Status, 5);
            }
        }
    }
}

// '<' ends a message, and empty messages between two '<' are dropped. Text after the last '<'
// waits in Pending until a later Feed ends it.
TEST(BolvaProtocol, TextAssemblerCarriesUnendedText) {
    TBolvaTextAssembler a;
    EXPECT_EQ(a.Feed("<<one<tw"), (std::vector<std::string>{"one"}));
    EXPECT_EQ(a.Pending(), "tw");
    EXPECT_EQ(a.Feed("o<three"), (std::vector<std::string>{"two"}));
    EXPECT_EQ(a.Feed(""), (std::vector<std::string>{}));
    EXPECT_EQ(a.Feed("<"), (std::vector<std::string>{"three"}));
    EXPECT_EQ(a.Pending(), "");

    // Unended text beyond the limit is dropped, the limit itself kept.
    const std::string full(TBolvaTextAssembler::kMaxCarry, 'x');
    EXPECT_TRUE(a.Feed(full).empty());
    EXPECT_EQ(a.Pending().size(), TBolvaTextAssembler::kMaxCarry);
    EXPECT_TRUE(a.Feed("y").empty());
    EXPECT_EQ(a.Pending(), "");
    EXPECT_EQ(a.Feed("z<"), (std::vector<std::string>{"z"}));
    a.Feed("left");
    // Clear drops the pending "left", so the next '<' ends only an empty message and yields
    // nothing.
    a.Clear();
    EXPECT_EQ(a.Feed("<"), (std::vector<std::string>{}));

    // One text: what follows the last "<" is dropped.
    EXPECT_EQ(SplitBolvaText("a<b<c"), (std::vector<std::string>{"a", "b"}));
}

// A '$' frame is a fixed 29 bytes, and the assembler waits until all of them have arrived. A '('
// frame runs to ')' with at most 255 bytes. A longer run is thrown away, and scanning resumes
// after it. Bytes that start no frame are skipped.
TEST(BolvaProtocol, FrameAssemblerFramesByShape) {
    BolvaBinaryFix f;
    f.DeviceID = 1;
    const std::string d1 = BolvaDollar(f);
    f.DeviceID = 2;
    const std::string d2 = BolvaDollar(f);
    const std::string p = BolvaParen(3, "1,U01,7");

    struct Row {
        std::vector<std::string> Writes;
        std::vector<std::string> Frames;
        std::size_t Pending;
    };
    const Row rows[] = {
        {{d1 + p + d2}, {d1, p, d2}, 0},                                                // merged
        {{d1.substr(0, 10), d1.substr(10) + p.substr(0, 3), p.substr(3)}, {d1, p}, 0},  // split
        {{"\x01junk" + d1 + "zz"}, {d1}, 0},                                            // bytes outside frames skipped
        {{d1.substr(0, 28)}, {}, 28},                                                   // waits for the 29th byte
        {{"(" + std::string(253, 'x') + ")"}, {"(" + std::string(253, 'x') + ")"}, 0},  // 255 bytes
        {{"(" + std::string(254, 'x') + ")" + p}, {p}, 0},                              // 256: not a frame
        {{"(" + std::string(100, 'x')}, {}, 101},                                       // waits for ")"
        {{"(" + std::string(100, 'x'), std::string(200, 'y') + d1}, {d1}, 0},
    };
    for (const auto& r : rows) {
        TBolvaFrameAssembler a;
        std::vector<std::string> got;
        for (const auto& w : r.Writes) {
            // Frames come back as byte containers and are copied into strings so they compare with
            // the expected text.
            for (const auto& frame : a.Feed(Bytes(w), w.size())) got.emplace_back(frame.begin(), frame.end());
        }
        EXPECT_EQ(got, r.Frames);
        EXPECT_EQ(a.Pending(), r.Pending);
    }
}

// ---- the simulator against the reactor ---------------------------------------

namespace {

// What a channel does with a connection, reduced to the decoded messages.
class DecodingServer {
public:
    // Each connection gets its own assembler, so half a message from one tracker can never join
    // another's bytes.
    explicit DecodingServer(bool binary) : FBinary(binary) {
        // operator[] creates both assemblers empty when a connection opens.
        FReactor.OnConnect = [this](TcpReactor&, const TcpConnectionInfo& c) {
            FText[c.Id];
            FFrames[c.Id];
        };
        FReactor.OnDisconnect = [this](TcpReactor&, const TcpConnectionInfo& c) {
            // Erasing the assemblers discards any unended message along with the connection.
            FText.erase(c.Id);
            FFrames.erase(c.Id);
            ++Disconnects;
        };
        FReactor.OnRead = [this](TcpReactor& r, const TcpConnectionInfo& c) {
            std::vector<std::uint8_t> bytes;
            BytesRead += r.Receive(c.Id, bytes);
            // One message object is reused for every decode, and push_back stores a copy of each
            // successful one. Failed decodes are dropped without a record.
            TBolvaMessage m;
            if (FBinary) {
                for (const auto& f : FFrames[c.Id].Feed(bytes.data(), bytes.size())) {
                    if (DecodeBolvaFrame(f.data(), f.size(), m) == TBolvaDecode::Ok) Messages.push_back(m);
                }
            } else {
                for (const auto& t : FText[c.Id].Feed(bytes.data(), bytes.size())) {
                    if (DecodeBolvaText(t, m) == TBolvaDecode::Ok) Messages.push_back(m);
                }
            }
        };
        EXPECT_TRUE(FReactor.Listen(0, 0x7F000001));
    }
    std::uint16_t Port() const { return FReactor.LocalPort(); }
    // Returns false after 20 seconds so a stuck test fails its ASSERT instead of hanging.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            FReactor.Pump(20);
        }
        return true;
    }
    std::size_t Connections() const { return FReactor.ConnectionCount(); }

    std::vector<TBolvaMessage> Messages;
    std::size_t BytesRead = 0;
    int Disconnects = 0;

private:
    bool FBinary;
    TcpReactor FReactor;
    std::map<qor::platform::TcpConnectionId, TBolvaTextAssembler> FText;
    std::map<qor::platform::TcpConnectionId, TBolvaFrameAssembler> FFrames;
};

}  // namespace

TEST(BolvaProtocol, TrackersOverLoopbackTextMode) {
    DecodingServer server(false);
    constexpr int kTrackers = 30;
    std::vector<std::unique_ptr<BolvaTracker>> trackers;
    for (int i = 0; i < kTrackers; ++i) {
        // Device IDs 1000 to 1029, one tracker each.
        trackers.push_back(std::make_unique<BolvaTracker>(1000 + i));
        ASSERT_TRUE(trackers.back()->Connect(server.Port()));
    }
    // All 30 connections must be accepted before any tracker reports.
    ASSERT_TRUE(server.PumpUntil([&] { return server.Connections() == kTrackers; }));
    for (auto& t : trackers) ASSERT_TRUE(t->Report({}));
    ASSERT_TRUE(server.PumpUntil([&] { return server.Messages.size() == kTrackers; }));

    // Several messages in one write, and one split over two writes with the
    // server reading in between.
    server.Messages.clear();
    server.BytesRead = 0;
    BolvaTracker& t = *trackers[0];
    const std::string two = BolvaText({BolvaBTID(1000, "A1"), BolvaGG3A(1000, BolvaFix{})});
    ASSERT_TRUE(t.Send(two.substr(0, 20)));
    // Waiting until exactly 20 bytes have been read keeps the two halves in separate reads. The
    // second message can then only decode if the assembler carried the first half over.
    ASSERT_TRUE(server.PumpUntil([&] { return server.BytesRead == 20; }));
    ASSERT_TRUE(t.Send(two.substr(20)));
    ASSERT_TRUE(server.PumpUntil([&] { return server.Messages.size() == 2; }));
    EXPECT_EQ(server.Messages[0].Kind, TBolvaMsgKind::IntID);
    EXPECT_EQ(server.Messages[1].Kind, TBolvaMsgKind::Nmea);

    // An abrupt close mid-message loses that message only.
    server.Messages.clear();
    // 30 bytes are not enough to finish this GG1A message. The abort then closes the connection,
    // and the unfinished text is erased with its assembler.
    ASSERT_TRUE(trackers[1]->Send(BolvaGG1A(1001, {BolvaFix{}}).substr(0, 30)));
    trackers[1]->Abort();
    ASSERT_TRUE(trackers[2]->SendMessages({BolvaBTID(1002, "B2")}));
    // Tracker 1002's message must still arrive, so the abort has cost only tracker 1001's
    // unfinished message.
    ASSERT_TRUE(server.PumpUntil([&] { return server.Disconnects == 1 && server.Messages.size() == 1; }));
    EXPECT_EQ(server.Messages[0].DeviceID, 1002);
}

TEST(BolvaProtocol, TrackersOverLoopbackBinaryMode) {
    DecodingServer server(true);
    BolvaTracker t(0);
    ASSERT_TRUE(t.Connect(server.Port()));
    BolvaBinaryFix f;
    std::string all;
    for (int i = 1; i <= 3; ++i) {
        f.DeviceID = i;
        all += BolvaDollar(f);
    }
    all += BolvaParen(4, "1,U01,7");
    // 40 bytes hold the first 29-byte dollar frame and 11 bytes of the second.
    ASSERT_TRUE(t.Send(all.substr(0, 40)));  // one frame and a part
    ASSERT_TRUE(server.PumpUntil([&] { return server.Messages.size() == 1; }));
    ASSERT_TRUE(t.Send(all.substr(40)));
    ASSERT_TRUE(server.PumpUntil([&] { return server.Messages.size() == 4; }));
    // The three dollar frames carry IDs 1 to 3 and the paren frame carries 4, in the order they
    // were sent.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(server.Messages[static_cast<std::size_t>(i)].DeviceID, i + 1);
    EXPECT_EQ(server.Messages[3].Cmd, '5');
}
