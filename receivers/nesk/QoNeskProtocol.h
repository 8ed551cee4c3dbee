#pragma once
// The Nesk receiver's records: short texts of single-byte characters, each
// ended by the byte 0x14 (not part of the record). Heartbeats ("1..." and
// "7...", 20 characters) show the receiver is alive; event records ("5" and
// "9", 20 characters, "8", 34 characters with a check byte) carry one
// Contact ID message: account, qualifier, event code, group, zone or user.
//
// DecodeNeskRecord checks and decodes a whole record into a plain value
// without touching any object, so the channel changes state only for a record
// whose every field is sound. The record assembler that cuts the serial byte
// stream into records and the replies live here too: pure code that the comm
// thread drives and the fuzz target reaches directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receivers/tarvo/QoTarvoRecords.h"

inline constexpr std::uint8_t kNeskTerminator = 0x14;
inline constexpr std::uint8_t kNeskAck = 0x06;
inline constexpr std::size_t kNeskTimeReplySize = 15;
// The account of the receiver's own test records: acknowledged, nothing else.
inline constexpr std::uint16_t kNeskReceiverAccount = 999;

// Contact ID qualifiers as TQoTarvoEventMsg.Mode.
inline constexpr std::uint8_t kNeskQualifierE = 1;  // new event / opening
inline constexpr std::uint8_t kNeskQualifierR = 2;  // restore / closing
inline constexpr std::uint8_t kNeskQualifierP = 3;  // previous event, repeated

enum class TNeskRecordKind : std::uint8_t {
    Invalid,    // no reply, no event, no change
    Heartbeat,  // "1" or "7"
    Event,      // "5", "8" or "9"
};

struct TNeskRecord {
    TNeskRecordKind Kind = TNeskRecordKind::Invalid;
    char Type = 0;              // the first character
    bool TimeRequired = false;  // "7" and "8": the reply carries the PC's time
    std::uint8_t ReceiverNum = 0;
    std::uint8_t LineNum = 0;
    std::uint8_t ReceiveLevel = 0;  // 100 for kind "5"
    std::uint16_t Account = 0;
    // Mode: qualifier (1 E, 2 R, 3 P); Code: event code; Arg1: group;
    // Arg2: zone or user; Rank and Arg3 always 0.
    TQoTarvoEventMsg Msg{};
};

// Checks and decodes one record (without its terminator). Decimal fields take
// the digits 0-9 only: no sign, space or prefix.
TNeskRecord DecodeNeskRecord(std::string_view text);

// The check byte of a kind "8" record or of a time reply: the reflected
// CRC-8 (0x1D) of the characters' low bytes, stopping at a 0 byte.
std::uint8_t NeskCheckByte(std::string_view text);

// The time reply: "6", seconds, minutes, hours, day, month and year modulo
// 100 as two decimal digits each (local date-time now, days since
// 1899-12-30), the check byte of those 13 characters, raw, and 0x14.
std::array<std::uint8_t, kNeskTimeReplySize> NeskTimeReply(double now);

// ---- record assembly -------------------------------------------------------

// Cuts the serial byte stream into records: a record is the bytes before
// 0x14. A record that grows beyond kMaxRecord characters is dropped up to the
// next 0x14, which yields one Overlong result.
class TNeskRecordAssembler {
public:
    static constexpr std::size_t kMaxRecord = 64;

    enum class Result : std::uint8_t { None, Record, Overlong };

    // Feeds one byte. Record: Record() holds the text (without 0x14) until
    // the next Feed.
    Result Feed(std::uint8_t byte);
    const std::string& Record() const { return FDone; }
    void Clear();

private:
    std::string FText;
    std::string FDone;
    bool FOverlong = false;
};
