#pragma once
// What GPS trackers send to a Bolva channel, and nothing sent back.
//
// Text mode: messages ended by "<", each recognised by a marker (">GG1A/"
// position records, ">GG3A/" one NMEA report, ">BTID/" the tracker's
// internal ID, ">BTIO/" the state of another object named by its internal
// ID). Binary mode: the 29-byte BCD "$" frame and the text "(" frame that
// ends at ")".
//
// The decoders fill plain records and touch no object, so the fuzz targets
// reach them directly and the channel applies a message only as far as it is
// sound. A message has a head (its kind and the device ID: when that fails
// nothing at all happens) and a body; a body that fails part-way keeps what
// came before the fault (the position records before a bad one), as the
// trackers' own servers always did. Every field is checked against the
// characters present, never read past the end.
//
// The assemblers cut a connection's byte stream into messages or frames and
// carry an unended message over to the next read, so a TCP segment boundary
// loses nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- command characters ----------------------------------------------------

// Status byte a command character of a position report gives: 5 alarm,
// 4 trouble, 2 armed.
std::uint8_t BolvaCommandStatus(int cmd);
// Zelk event code of a command character (201 for one the table lacks).
std::uint16_t BolvaZelkCode(int cmd);

// ---- numbers ---------------------------------------------------------------

// Decimal digits only (leading zeros allowed); nothing for an empty text, any
// other character or a value beyond the signed 64-bit range.
std::optional<std::int64_t> BolvaDecimal(std::string_view text);
// Hexadecimal digits 0-9, A-F, a-f; at most 64 significant bits, taken as the
// bit pattern of a signed number.
std::optional<std::int64_t> BolvaHex(std::string_view text);
// Minutes: digits with at most one "." as the decimal separator, whatever the
// locale; at least one digit.
std::optional<double> BolvaMinutes(std::string_view text);

// ---- decoded messages ------------------------------------------------------

enum class TBolvaMsgKind : std::uint8_t {
    Positions,    // ">GG1A/": zero or more position records
    Nmea,         // ">GG3A/": at most one report
    IntID,        // ">BTID/": the tracker's internal ID
    OtherObject,  // ">BTIO/": the state of the object with an internal ID
    Binary,       // "$" frame: one report without a command character
    Paren,        // "(" frame: "U01" commands
};

// One position report.
struct TBolvaReport {
    double Latitude = 0.0;   // degrees; south negative
    double Longitude = 0.0;  // degrees; west negative
    std::int32_t Speed = 0;
    std::int32_t Direction = 0;
    std::int32_t PacketNum = -1;  // -1: none ("$" frames)
    std::int32_t Cmd = -1;        // command character code; -1: none ("$")
    std::uint8_t Status = 2;
};

struct TBolvaMessage {
    TBolvaMsgKind Kind = TBolvaMsgKind::Positions;
    std::int64_t DeviceID = 0;
    // The text the raw-message event carries: for text messages what follows
    // the device ID and its "/", for "$" frames the bytes in upper-case hex,
    // for "(" frames the whole frame.
    std::string Raw;
    // Position reports in order (">GG1A/", ">GG3A/", "$").
    std::vector<TBolvaReport> Reports;
    // ">BTID/": the tracker's own internal ID; ">BTIO/": the other object's.
    std::int64_t IntID = 0;
    // ">BTIO/" and "(": the command character to deliver, -1 none, and the
    // status it sets.
    std::int32_t Cmd = -1;
    std::uint8_t Status = 0;

    // Whether the message binds its connection to the tracker's object.
    bool BindsConnection() const { return Kind != TBolvaMsgKind::IntID && Kind != TBolvaMsgKind::OtherObject; }
};

enum class TBolvaDecode : std::uint8_t {
    Ignored,  // no marker, or not a frame: nothing happens
    BadHead,  // the device ID (or the "(" frame's fixed fields) failed:
              // nothing happens
    BadBody,  // head sound, a later field failed: the common steps and the
              // reports listed (those before the fault) still apply
    Ok,
};

// One text-mode message (without its "<"); bytes are 8-bit characters.
TBolvaDecode DecodeBolvaText(std::string_view msg, TBolvaMessage& out);

// A "$" frame (bytes past size read as 0) and a "(" frame (up to its first
// ")"; a frame without one fails its head).
inline constexpr std::size_t kBolvaDollarFrameSize = 29;
inline constexpr std::size_t kBolvaMaxParenFrame = 255;
TBolvaDecode DecodeBolvaDollarFrame(const std::uint8_t* data, std::size_t size, TBolvaMessage& out);
TBolvaDecode DecodeBolvaParenFrame(std::string_view frame, TBolvaMessage& out);
// Either kind by its first byte; Ignored for anything else.
TBolvaDecode DecodeBolvaFrame(const std::uint8_t* data, std::size_t size, TBolvaMessage& out);

// ---- assembling a connection's bytes ---------------------------------------

// Text mode: a message is the text before "<"; empty messages are skipped.
// Text after the last "<" waits for the next bytes, up to kMaxCarry bytes;
// beyond that it is dropped (a later message is found by its marker anyway).
// A read is never copied whole: the assembler keeps at most kMaxCarry bytes
// and, once nothing waits, no buffer at all, whatever the reads were.
class TBolvaTextAssembler {
public:
    static constexpr std::size_t kMaxCarry = 4096;

    // The messages the bytes complete, in order.
    std::vector<std::string> Feed(const std::uint8_t* data, std::size_t size);
    std::vector<std::string> Feed(std::string_view text) {
        return Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // Text waiting for its "<".
    const std::string& Pending() const { return FPending; }
    // Bytes the assembler holds (its buffer's capacity).
    std::size_t Capacity() const { return FPending.capacity(); }
    void Clear() { Keep({}); }

private:
    // Text as the new pending text, or added to it.
    void Keep(std::string_view text, bool append = false);
    std::string FPending;
};

// Every message of one text, as if it came in one read: text after the last
// "<" is dropped.
std::vector<std::string> SplitBolvaText(std::string_view text);

// Binary mode: frames by their own shape. A "$" frame is 29 bytes; a "("
// frame runs to its ")" within 255 bytes (a longer one is dropped from its
// "("); bytes before a "$" or "(" belong to no frame and are skipped. An
// unfinished frame waits for the next bytes.
class TBolvaFrameAssembler {
public:
    // Bytes held at most: an unfinished frame and the piece of a read looked
    // at with it.
    static constexpr std::size_t kCapacity = 1024;

    std::vector<std::vector<std::uint8_t>> Feed(const std::uint8_t* data, std::size_t size);
    std::size_t Pending() const { return FPending.size(); }
    // Bytes the assembler holds (its buffer's capacity).
    std::size_t Capacity() const { return FPending.capacity(); }
    void Clear() { std::vector<std::uint8_t>().swap(FPending); }

private:
    void Scan(std::vector<std::vector<std::uint8_t>>& frames);
    std::vector<std::uint8_t> FPending;
};
