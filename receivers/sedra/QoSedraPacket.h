#pragma once
// The Sedra hub's packets, node commands and poll records, as plain data:
// what goes on the line and what a reply means, without the port.
//
// Packet (both ways): 0x01, L, packet number, data (L - 2 bytes), sum; L
// counts the number, the data and the sum; the sum is the 8-bit sum of L, the
// number and the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "receivers/sedra/QoSedraConsts.h"

using TSedraBytes = std::vector<std::uint8_t>;

// 8-bit sum of n bytes.
std::uint8_t SedraSum(const std::uint8_t* bytes, std::size_t n);

// The whole packet of len data bytes (len + 4 bytes); empty when len is
// above kSedraMaxRequestData.
TSedraBytes BuildSedraPacket(std::uint8_t packNum, const std::uint8_t* data, std::size_t len);

enum class TSedraPacketCheck {
    Ok,
    Short,      // fewer bytes than the header or L ask for
    BadStart,   // first byte not 0x01
    BadNumber,  // not the request's packet number
    BadLength,  // L below 2, or more data than the caller's buffer holds
    BadSum,
};

// The three header bytes of a reply (start, L, number). On Ok, dataLen is the
// data length L - 2, which fits bufSize.
TSedraPacketCheck CheckSedraReplyHeader(const std::uint8_t* head, std::uint8_t packNum, std::size_t bufSize,
                                        std::size_t& dataLen);
// The L - 1 bytes after the header (data and sum), with L and the number.
TSedraPacketCheck CheckSedraReplyBody(std::uint8_t l, std::uint8_t packNum, const std::uint8_t* body);
// A whole reply in one buffer; on Ok, data holds the reply's data. Bytes
// after the packet are not looked at.
TSedraPacketCheck ParseSedraReply(const std::uint8_t* bytes, std::size_t n, std::uint8_t packNum, std::size_t bufSize,
                                  TSedraBytes& data);

// ---- node commands ---------------------------------------------------------

// The number of the command after cmdNum: 1..15 round, 15 or more to 1.
std::uint8_t NextSedraCmdNum(std::uint8_t cmdNum);

// Long form: "K", cmdNum shl 4, command, p1, p2.
// Short form: "K", (cmdNum shl 4) or command, p1, 0.
TSedraBytes BuildSedraNodeCommand(std::uint8_t cmdNum, std::uint8_t command, std::uint8_t p1, std::uint8_t p2,
                                  bool longForm);

// An "O" reply to command: "O" and the command byte's low four bits in the
// low four bits of the second byte, and a result byte.
bool IsSedraCommandReply(const std::uint8_t* reply, std::size_t len, std::uint8_t command);
// Such a reply with result 0.
bool IsSedraCommandAccepted(const std::uint8_t* reply, std::size_t len, std::uint8_t command);
// The byte a node command returns: 10 (kSedraCommandFailed) unless the reply
// is an "O" reply to command; then 0 for result 0, else the fourth byte (10
// when the reply ends before it).
std::uint8_t SedraCommandResult(const std::uint8_t* reply, std::size_t len, std::uint8_t command);

// Firmware version and date from bytes 3 and 4 of the hub's reply to command
// 7: version = high four bits of b3, month = low four (outside 1..12 reads as
// 1), year 1900 + b4 for 90..99 and 1920 + b4 otherwise; the date is the first
// of that month, as days since 1899-12-30.
void DecodeSedraFWVer(std::uint8_t b3, std::uint8_t b4, std::uint8_t& version, double& date);

// ---- hub poll --------------------------------------------------------------

// The poll request's data: "Z", 0xFF, 0x55.
TSedraBytes SedraPollRequest();

// One record of a poll reply.
struct TSedraRecord {
    std::uint8_t B[4] = {0, 0, 0, 0};

    std::uint8_t Node() const { return B[0] & 0x0F; }
    // Bits 4 and 5 of byte 0: both clear for a group record.
    bool IsNodeRecord() const { return (B[0] & 0x30) != 0; }
    std::uint8_t Address() const { return B[1]; }
    std::uint8_t Class() const { return B[2] >> 4; }
    std::uint8_t Kind() const { return B[2] & 0x0F; }
    std::uint8_t Param() const { return B[3]; }
    // Whether loop j (1..8) of the group is named: bit 7 is loop 1.
    bool HasLoop(int j) const { return j >= 1 && j <= 8 && (B[3] & (0x80 >> (j - 1))) != 0; }
    // Loop j as its bit in a group's byte of a loop mask (bit 0 = loop 1).
    static std::uint8_t LoopBit(int j) { return static_cast<std::uint8_t>(1u << (j - 1)); }
    // The record's loops as a group's byte of a loop mask.
    std::uint8_t LoopBits() const;
};

// The records of a poll reply's data: none unless it starts with "D" and has
// at least 5 bytes; a partial record at the end is dropped.
std::vector<TSedraRecord> DecodeSedraPollReply(const std::uint8_t* data, std::size_t len);
