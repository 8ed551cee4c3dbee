/*
 * Builds the messages a simulated Bolva tracker sends: fix records in GG1A, a GG3A message
 * carrying an RMC sentence, BTID and BTIO notices, '<'-ended text, a 29-byte binary '$' frame and
 * a parenthesised one. Coordinates go out as degrees plus minutes with four decimals. Latitude()
 * and Longitude() read back those same rounded minutes, so a test's expected value matches what
 * the receiver parses. Report numbers a fix and sends it as one GG1A message.
 */
#include "tests/sim/receivers/SimBolvaTracker.h"

#include <charconv>
#include <cstdio>

namespace qorsim {

namespace {

std::string Format(const char* format, auto... args) {
    char buf[64];
    // A failed snprintf (a negative count) yields an empty string.
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Minutes as sent: 7 characters, four decimals.
std::string Minutes(double minutes) { return Format("%07.4f", minutes); }

double Coordinate(int degrees, double minutes, bool negative) {
    // Minutes are rounded through the sent text, so 12.34567 becomes "12.3457" and the value is
    // degrees plus 12.3457 / 60.
    const std::string text = Minutes(minutes);
    double sent = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), sent);
    const double v = degrees + sent / 60.0;
    return negative ? -v : v;
}

// Only the last two decimal digits are kept, so 1234 becomes 0x34.
std::uint8_t BcdByte(int value) { return static_cast<std::uint8_t>((value / 10 % 10) << 4 | value % 10); }

// The NMEA check: XOR of the characters between "$" and "*".
std::string NmeaSeal(const std::string& body) {
    unsigned x = 0;
    // Starts at 1 to skip the '$'; the body must not yet hold the '*'.
    for (std::size_t i = 1; i < body.size(); ++i) x ^= static_cast<unsigned char>(body[i]);
    return body + Format("*%02X", x);
}

}  // namespace

double BolvaFix::Latitude() const { return Coordinate(LatDegrees, LatMinutes, South); }
double BolvaFix::Longitude() const { return Coordinate(LonDegrees, LonMinutes, West); }

std::string BolvaRecord(const BolvaFix& f, char end) {
    std::string r = "120000";
    // For example, 55 degrees and 7.5 minutes north become "55", then "07.5000", then "0".
    r += Format("%02d", f.LatDegrees) + Minutes(f.LatMinutes) + (f.South ? '1' : '0');
    r += Format("%03d", f.LonDegrees) + Minutes(f.LonMinutes) + (f.West ? '1' : '0');
    r += Format("%03d%03d", f.Speed, f.Direction);
    r += "000000";
    r += f.Cmd;
    r += "00";
    r += Format("%03d", f.Packet);
    r += end;
    return r;
}

std::string BolvaGG1A(std::int64_t deviceID, const std::vector<BolvaFix>& records) {
    std::string m = ">GG1A/" + std::to_string(deviceID) + "/";
    for (const auto& r : records) m += BolvaRecord(r);
    return m;
}

std::string BolvaRmc(const BolvaFix& f, bool valid) {
    // An invalid fix sends a V-status sentence whose position fields are empty.
    if (!valid) return NmeaSeal("$GPRMC,120000.000,V,,,,,,,130326,,,N");
    std::string s = "$GPRMC,120000.000,A,";
    s += Format("%02d", f.LatDegrees) + Minutes(f.LatMinutes) + (f.South ? ",S," : ",N,");
    s += Format("%03d", f.LonDegrees) + Minutes(f.LonMinutes) + (f.West ? ",W," : ",E,");
    s += Format("%d.0,%d.0,130326,,,A", f.Speed, f.Direction);
    return NmeaSeal(s);
}

std::string BolvaGG3A(std::int64_t deviceID, const BolvaFix& f, const std::string& sentence) {
    return ">GG3A/" + std::to_string(deviceID) + "/" + Format("%03d", f.Packet) + f.Cmd + "0000/" + sentence;
}

std::string BolvaGG3A(std::int64_t deviceID, const BolvaFix& f) { return BolvaGG3A(deviceID, f, BolvaRmc(f)); }

std::string BolvaBTID(std::int64_t deviceID, const std::string& intIDHex) {
    return ">BTID/" + std::to_string(deviceID) + "/" + intIDHex;
}

std::string BolvaBTIO(std::int64_t deviceID, const std::string& intIDHex, char state) {
    return ">BTIO/" + std::to_string(deviceID) + "/" + intIDHex + "/" + state;
}

std::string BolvaText(const std::vector<std::string>& messages) {
    std::string all;
    for (const auto& m : messages) all += m + "<";
    return all;
}

std::string BolvaDollar(const BolvaBinaryFix& f) {
    // The frame starts as 29 zero bytes, so bytes 6-8 and 26-27, which are never set, stay 0.
    std::string b(29, '\0');
    auto put = [&](std::size_t at, int value) { b[at] = static_cast<char>(value); };
    put(0, '$');
    std::int64_t id = f.DeviceID;
    // Writes the ID's last ten decimal digits as BCD, most significant first: 1234567890 gives 12
    // 34 56 78 90.
    for (int i = 5; i >= 1; --i) {
        put(static_cast<std::size_t>(i), BcdByte(static_cast<int>(id % 100)));
        id /= 100;
    }
    // Date and time: 13.03.26 12:00:00 (not read by the receiver).
    const int stamp[] = {13, 3, 26, 12, 0, 0};
    for (int i = 0; i < 6; ++i) put(9 + static_cast<std::size_t>(i), BcdByte(stamp[i]));
    put(15, BcdByte(f.LatDegrees));
    // For 123456 (12.3456 minutes) the three bytes are 0x12, 0x34 and 0x56.
    put(16, BcdByte(f.LatMinutes10000 / 10000));
    put(17, BcdByte(f.LatMinutes10000 / 100));
    put(18, BcdByte(f.LatMinutes10000));
    // DDDMMmmmm: nine digits, the last in the high nibble of byte 23.
    const std::int64_t lon = static_cast<std::int64_t>(f.LonDegrees) * 1000000 + f.LonMinutes10000;
    // For 37 degrees and 123456, lon is 37123456, read as 037123456: the bytes are 0x03, 0x71,
    // 0x23 and 0x45, with 6 left for byte 23.
    put(19, BcdByte(static_cast<int>(lon / 10000000)));
    put(20, BcdByte(static_cast<int>(lon / 100000)));
    put(21, BcdByte(static_cast<int>(lon / 1000)));
    put(22, BcdByte(static_cast<int>(lon / 10)));
    // The last digit goes in the high nibble; in the low nibble, 0x02 marks north and 0x04 marks
    // east.
    put(23, static_cast<int>(lon % 10) << 4 | (f.North ? 0x02 : 0) | (f.East ? 0x04 : 0));
    put(24, f.SpeedKnots);
    put(25, f.DirectionHalf);
    put(28, f.StatusBits);
    return b;
}

std::string BolvaParen(std::int64_t deviceID, const std::string& fields) {
    return "(" + std::to_string(deviceID) + "," + fields + ")";
}

bool BolvaTracker::Report(BolvaFix fix) {
    // The counter rises before use and wraps into 0 to 999, so the first report is 1 and the
    // thousandth is 0.
    fix.Packet = ++FPacket % 1000;
    return SendMessages({BolvaGG1A(FDeviceID, {fix})});
}

}  // namespace qorsim
