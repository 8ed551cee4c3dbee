#pragma once
// The Tarvo base-station message: one text line of bytes, each byte one
// character. "AA", the class digit, receive level, receiver and line number,
// the class's hexadecimal fields at fixed positions (counted from 1), and the
// CRC-16/XMODEM of everything before it as the last four hex digits.
//
// DecodeTarvoMessage checks and decodes a whole message into a plain record
// without touching any object, so the channel's parse changes state only for
// a message whose every field is sound. The line assembler of the serial link
// and the datagram gate of the UDP link live here too: both are pure state
// machines that the comm threads drive and the fuzz targets reach directly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receivers/QoLineAssembler.h"
#include "receivers/tarvo/QoTarvoRecords.h"

// Which family's rules the decoder follows.
enum class TTarvoDialect : std::uint8_t {
    Tarvo,      // GPS (class 4) and class 15 handled; PIMA as mode 10/11
    TarvoFlex,  // classes 4 and 15 ignored; PIMA as mode 12
};

// What a message asks of the channel.
enum class TTarvoMsgKind : std::uint8_t {
    Ignored,      // classes 6, 8..14 and unknown class 4/15 subtypes: no object, no raw event
    BaseStation,  // class 0
    Packet,       // classes 1, 3, 7, 15: packet rule
    LastMessage,  // class 2: last-message rule
    Pima,         // class 5
    Gps,          // class 4, subtypes 0x40..0x42
};

// Class-0 values (only those of the type and subtype are filled).
struct TTarvoBaseStationInfo {
    std::uint8_t Type = 0;
    std::uint8_t Subtype = 0;
    bool Flag = false;        // TamperOpen, BatteryMode, Overheat
    std::uint8_t Value1 = 0;  // Status, Current, ThermoStatus, Voltage, TransmittedPower
    std::uint8_t Value2 = 0;  // ChargingRate, VSWR
    std::uint8_t Value3 = 0;  // battery Status
};

struct TTarvoGpsInfo {
    std::uint8_t Subtype = 0;  // 0x40 coordinates, 0x41 driver ID, 0x42 sensor
    std::uint16_t Time = 0;
    double Latitude = 0.0;
    double Longitude = 0.0;
    std::uint8_t Param1 = 0;
    std::uint8_t Param2 = 0;
    std::int64_t DriverID = 0;  // all 16 digits as an unsigned 64-bit number
};

struct TTarvoMessage {
    std::uint8_t Class = 0;
    std::uint8_t ReceiveLevel = 0;
    std::uint8_t ReceiverNum = 0;
    std::uint8_t LineNum = 0;
    TTarvoMsgKind Kind = TTarvoMsgKind::Ignored;
    bool KeepAlive = false;  // class 0, type 0, subtype 0
    bool RaiseRaw = false;   // OnRawMsg follows the handling
    std::uint16_t Account = 0;
    std::int32_t PacketNum = 0;  // 0: unnumbered
    TQoTarvoEventMsg Current{};
    TQoTarvoEventMsg Previous{};
    std::uint8_t Station = 0;     // class 5
    std::uint16_t EventCode = 0;  // class 5
    TTarvoBaseStationInfo BaseStation{};
    TTarvoGpsInfo Gps{};
};

// How far a message got.
enum class TTarvoDecode : std::uint8_t {
    BadFrame,   // header, checksum or the four head digits: nothing may change
    BadFields,  // the frame is sound but a class field is not: the base station
                // was heard, nothing else changes
    Ok,
};

// The numeric value of the hex digits at 1-based positions first..last of a
// message of which the last four characters are the checksum: digits 0-9,
// A-F, a-f only; a field reaching into the checksum is beyond the text.
std::optional<std::uint64_t> TarvoHexField(std::string_view msg, std::size_t first, std::size_t last);

// Checks and decodes msg. For BadFields the head (class, level, receiver and
// line numbers) is filled; for Ok everything the class carries.
TTarvoDecode DecodeTarvoMessage(std::string_view msg, TTarvoDialect dialect, TTarvoMessage& out);

// The checksum of a message body, as four upper-case hex digits.
std::uint16_t TarvoChecksum(std::string_view body);

// ---- serial line assembly --------------------------------------------------

// Splits the serial byte stream into messages: a message is the bytes before
// CR LF (receivers/QoLineAssembler.h).
using TTarvoLineAssembler = TQoLineAssembler;

// ---- UDP datagrams ---------------------------------------------------------

// What the UDP link does with one datagram.
enum class TTarvoDatagramAction : std::uint8_t {
    Drop,       // too short, a foreign monitor byte: nothing at all
    KeepAlive,  // refresh the base station; no parse, no acknowledgement
    Reack,      // a retransmission of the last datagram acknowledged:
                // refresh the base station, send the same acknowledgement again
    Parse,      // refresh happens in the parse; acknowledge when it succeeds
};

struct TTarvoDatagram {
    TTarvoDatagramAction Action = TTarvoDatagramAction::Drop;
    std::uint16_t PacketID = 0;
    std::string_view Text;  // bytes 3.. of the datagram (Parse only)
};

// Judges one datagram by its packet ID (bytes 0-1, most significant first;
// 0 = keep-alive) and monitor byte (byte 2, checked whenever present).
TTarvoDatagram ClassifyTarvoDatagram(const std::uint8_t* data, std::size_t size, std::uint8_t monitorID,
                                     std::uint16_t lastPacketID);

// The 2-byte acknowledgement of a packet ID.
inline void TarvoAck(std::uint16_t packetID, std::uint8_t out[2]) {
    out[0] = static_cast<std::uint8_t>(packetID >> 8);
    out[1] = static_cast<std::uint8_t>(packetID);
}
