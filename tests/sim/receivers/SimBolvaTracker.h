#pragma once
// A simulated GPS tracker: the message builders of both modes and a tracker
// that sends them to a Bolva channel over loopback TCP. Text messages end
// with "<" and go one or several to a write; binary frames go whole, several
// to a write or split over writes. Silence is a tracker that sends nothing;
// an abrupt close resets the connection.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/SimTcp.h"

namespace qorsim {

// ---- text mode -------------------------------------------------------------

// One position as the text messages carry it: whole degrees, minutes with
// four decimals (7 characters), hemisphere flags.
struct BolvaFix {
    int LatDegrees = 55;
    double LatMinutes = 45.1234;
    bool South = false;
    int LonDegrees = 37;
    double LonMinutes = 36.5678;
    bool West = false;
    int Speed = 0;
    int Direction = 0;
    char Cmd = 'A';
    int Packet = 1;

    double Latitude() const;  // signed degrees, as the receiver computes them
    double Longitude() const;
};

// One 46-character ">GG1A/" record, ended by end (its 46th character).
std::string BolvaRecord(const BolvaFix& fix, char end = '/');
// ">GG1A/" with the records (no "<").
std::string BolvaGG1A(std::int64_t deviceID, const std::vector<BolvaFix>& records);
// An RMC sentence with the fix (7-character minutes), or without a fix.
std::string BolvaRmc(const BolvaFix& fix, bool valid = true);
// ">GG3A/": packet and command of the fix, then the sentence (empty: none).
std::string BolvaGG3A(std::int64_t deviceID, const BolvaFix& fix, const std::string& sentence);
std::string BolvaGG3A(std::int64_t deviceID, const BolvaFix& fix);  // with BolvaRmc(fix)
// ">BTID/" and ">BTIO/" (state '0' = lost).
std::string BolvaBTID(std::int64_t deviceID, const std::string& intIDHex);
std::string BolvaBTIO(std::int64_t deviceID, const std::string& intIDHex, char state);

// Messages joined, each ended by "<".
std::string BolvaText(const std::vector<std::string>& messages);

// ---- binary mode -----------------------------------------------------------

struct BolvaBinaryFix {
    std::int64_t DeviceID = 0;  // 10 decimal digits
    int LatDegrees = 55;
    int LatMinutes10000 = 451234;  // 45.1234 minutes
    bool North = true;
    int LonDegrees = 37;
    int LonMinutes10000 = 365678;
    bool East = true;
    std::uint8_t SpeedKnots = 0;
    std::uint8_t DirectionHalf = 0;  // direction / 2
    std::uint8_t StatusBits = 0x01;  // byte 28
};

// The 29-byte "$" frame.
std::string BolvaDollar(const BolvaBinaryFix& fix);
// "(" deviceID "," fields ")".
std::string BolvaParen(std::int64_t deviceID, const std::string& fields);

// ---- the tracker -----------------------------------------------------------

class BolvaTracker : public TcpClient {
public:
    explicit BolvaTracker(std::int64_t deviceID = 0) : FDeviceID(deviceID) {}
    std::int64_t DeviceID() const { return FDeviceID; }

    // One ">GG1A/" message with one record, packet numbers counting up.
    bool Report(BolvaFix fix);
    // Text messages in one write.
    bool SendMessages(const std::vector<std::string>& messages) { return Send(BolvaText(messages)); }

private:
    std::int64_t FDeviceID;
    int FPacket = 0;
};

}  // namespace qorsim
