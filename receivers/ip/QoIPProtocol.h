#pragma once
// The IP family's text protocol: panels reach the PC over TCP and every line
// is ASCII text.
//
//   panel -> PC:  "$$$" "#" dest(7) "#" source(7) "#" command(4) parameters CR LF
//                 ANS1(<payload hex>) answers a request, LOG1(rank)(code)(arg1)(arg2)
//                 is an event; any other command is queued and not interpreted.
//   PC -> panel:  "$$$#" object(7) "#0000000#CMD1(" payload hex ")" CR LF,
//                 and the restart order "$$$#" object(7) "#0000000#INIT".
//
// Addresses are 7 decimal digits, zero-padded; the PC is 0. A request's
// payload is one device command of the core's command set, written in hex.
//
// Everything here is pure: the controller feeds it the lines it reads and
// the answers it finds, so the fuzz targets reach every parser directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/QoCommon.h"
#include "receivers/tarvo/QoTarvoRecords.h"

using TIPBytes = std::vector<std::uint8_t>;

// ---- text conversions ------------------------------------------------------

// Two upper-case hex digits per byte; empty for no bytes.
std::string BytesToHex(const std::uint8_t* data, std::size_t count);
std::string BytesToHex(const TIPBytes& bytes);
// length div 2 bytes (a trailing odd character is ignored); pair i gives
// byte i, either letter case. At the first pair that is not hex the
// conversion stops: that byte and all after it stay 0.
TIPBytes HexToBytes(std::string_view text);
// The object number in decimal, left-padded with "0" to 7 characters.
std::string FormatObjectAddress(std::uint16_t address);

// ---- numbers ---------------------------------------------------------------

// An address field: exactly 7 characters, decimal digits only.
std::optional<std::uint32_t> ParseIPAddressField(std::string_view field);
// A LOG1 group's number: an optional leading "-", then at least one decimal
// digit; nothing else (no spaces, no "+", no hex). A value outside signed 32
// bits is no number.
std::optional<std::int32_t> ParseIPNumber(std::string_view text);

// ---- lines from the panels -------------------------------------------------

struct TIPLine {
    std::string Raw;  // the line from "$$$" on, without CR LF
    std::uint16_t Source = 0;
    std::string Cmd;     // 4 characters
    std::string Params;  // the rest of the line
};

// How far a line got.
enum class TIPLineStage : std::uint8_t {
    Dropped,   // no "$$$", a bad address field or a destination other than the PC:
               // nothing is reported
    RawOnly,   // source read (Raw and Source are set), but the command is missing
    Complete,  // Raw, Source, Cmd and Params are set
};

// Parses one line (the text before its CR LF).
TIPLineStage ParseIPLine(std::string_view line, TIPLine& out);

inline constexpr std::string_view kIPAnswerCmd = "ANS1";
inline constexpr std::string_view kIPEventCmd = "LOG1";

// The four numbers of a LOG1 line, in their order; missing ones stay 0.
struct TIPLogGroups {
    std::int32_t Rank = 0;
    std::int32_t Code = 0;
    std::int32_t Arg1 = 0;
    std::int32_t Arg2 = 0;
};

// Reads up to four "(number)" groups from the start of the parameters; stops
// at text that does not start with "(" or holds no ")". False when a group
// is no number (the line is then abandoned).
bool ReadIPLogGroups(std::string_view params, TIPLogGroups& out);
// The event a LOG1 line carries: Mode 0, Arg3 0.
TQoTarvoEventMsg IPLogEvent(const TIPLogGroups& groups);
// Events with these codes are passed on to the event processing.
inline constexpr bool IsIPEventPassedOn(std::int32_t code) { return code > 0 && code != 36; }

// ---- lines to the panels ---------------------------------------------------

std::string IPRequestLine(std::uint16_t object, const TIPBytes& payload);
// No parameters and no CR LF.
std::string IPRestartLine(std::uint16_t object);

// ---- requests and their answers --------------------------------------------

enum class TIPRequest : std::uint8_t {
    ReadID,             // 01
    ReadStatus,         // 03
    SendDeviceCmd,      // 04, no answer
    OpenMasterMode,     // 05
    ReadProgramBlock,   // 06
    WriteProgramBlock,  // 07, no answer
    ReadRTC,            // 08
    WriteRTC,           // 09, no answer
    CloseMasterMode,    // 0B
    SendRelayCmd,       // 0E, no answer
    SendActivatorCmd,   // 1E, no answer
};

// The block read's buffer: an answer never carries more.
inline constexpr std::size_t kIPBlockBufferSize = 128;

TIPBytes IPReadIDPayload();
TIPBytes IPReadStatusPayload();
TIPBytes IPDeviceCmdPayload(std::uint8_t deviceCmd, std::uint8_t param1, std::uint8_t param2, const TQoKey& key);
TIPBytes IPOpenMasterModePayload(const TQoKey& masterCode, std::uint8_t mode);
TIPBytes IPReadBlockPayload(std::uint16_t address, std::uint8_t size);
TIPBytes IPWriteBlockPayload(std::uint16_t address, std::uint8_t size, const std::uint8_t* buffer);
TIPBytes IPReadRTCPayload();
TIPBytes IPWriteRTCPayload(const TQoKey& masterCode, std::uint32_t deviceTime);
TIPBytes IPCloseMasterModePayload(std::uint8_t mode);
TIPBytes IPRelayPayload(const TQoKey& masterCode, std::uint8_t relayNum, std::uint8_t relayCmd);
TIPBytes IPActivatorPayload(const TQoKey& masterCode, std::uint8_t activatorNum, std::uint8_t activatorCmd);

// What an outstanding request waits for.
struct TIPExpect {
    TIPExpect(TIPRequest request = TIPRequest::ReadID, std::uint8_t mode = 0, std::string requestHex = {},
              std::uint8_t askedSize = 0)
        : Request(request), Mode(mode), RequestHex(std::move(requestHex)), AskedSize(askedSize) {}

    TIPRequest Request = TIPRequest::ReadID;
    std::uint8_t Mode = 0;       // OpenMasterMode
    std::string RequestHex;      // ReadProgramBlock: the request payload in hex
    std::uint8_t AskedSize = 0;  // ReadProgramBlock
};

// What a matching answer carried.
struct TIPAnswer {
    std::uint32_t DeviceID = 0;
    std::uint8_t Upgrade = 0;
    TQoStatusData Status{};
    std::uint32_t DeviceTime = 0;
    std::uint8_t BlockSize = 0;
    std::array<std::uint8_t, kIPBlockBufferSize> Block{};
};

// One received line judged against a request.
enum class TIPVerdict : std::uint8_t {
    NoMatch,  // not the answer: keep waiting
    Match,    // the answer; out is filled
    Fail,     // the answer, but unusable: the request fails at once
};

// The command a request awaits ("ANS1", "LOG1" for a master mode other than
// 0), or empty for a request that awaits nothing.
std::string_view IPAwaitedCommand(TIPRequest request, std::uint8_t mode);
// Judges a line already known to come from the object with the awaited
// command. Only a Match writes out (a Fail of ReadStatus leaves Status
// cleared). Never reads or writes outside the parameters or the buffer.
TIPVerdict MatchIPAnswer(const TIPExpect& expect, std::string_view params, TIPAnswer& out);

// The 12- or 13-byte status answer (payload byte 0 is the command byte) into
// a status record cleared first. False for another length.
bool IPCompactStatus(const TIPBytes& payload, TQoStatusData& out);
