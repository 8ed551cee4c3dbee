#pragma once
// Constants of the Sedra family: the dial-up hub reached through a modem.
#include <cstdint>

// ---- line and modem --------------------------------------------------------

inline constexpr unsigned kSedraBaudRate = 2400;
// Read: at most 500 ms between two bytes, 15 ms a byte plus 500 ms in all.
inline constexpr int kSedraReadIntervalMs = 500;
inline constexpr int kSedraReadPerByteMs = 15;
inline constexpr int kSedraReadConstantMs = 500;
// Write: 10 ms a byte plus 100 ms.
inline constexpr int kSedraWritePerByteMs = 10;
inline constexpr int kSedraWriteConstantMs = 100;
// One modem reply is one read of at most this many bytes.
inline constexpr std::uint8_t kSedraModemReplySize = 128;

inline constexpr const char* kSedraModemReset = "AT\r\n";
inline constexpr const char* kSedraModemEchoOff = "ATE0\r\n";
inline constexpr const char* kSedraModemSetup = "ATE V X1 C1 R2 Y0 S30=4\r\n";
inline constexpr const char* kSedraModemAnswer = "ATA\r\n";
// What a set-up reply must hold (either, without regard to case), and what
// the answer to "ATA" must hold.
inline constexpr const char* kSedraModemOk0 = "0";
inline constexpr const char* kSedraModemOk = "OK";
inline constexpr const char* kSedraModemConnect = "10";

// Pauses (ms), each a setting of the channel with this default: before the
// reply of an exchange is read, between two polls, after a failed answer.
inline constexpr unsigned kSedraDefaultPauseMs = 1000;

// ---- packets ---------------------------------------------------------------

inline constexpr std::uint8_t kSedraPacketStart = 0x01;
// The packet buffer holds 256 bytes: start, length, number, data and sum.
inline constexpr std::size_t kSedraPacketBufferSize = 256;
inline constexpr std::uint8_t kSedraMaxRequestData = 252;
// Reply buffers of the poll and of the node commands.
inline constexpr std::uint8_t kSedraPollBufferSize = 127;
inline constexpr std::uint8_t kSedraCommandBufferSize = 63;

// ---- node commands ---------------------------------------------------------

inline constexpr std::uint8_t kSedraCommandTag = 'K';
inline constexpr std::uint8_t kSedraReplyTag = 'O';
inline constexpr std::uint8_t kSedraCmdAddObject = 1;
inline constexpr std::uint8_t kSedraCmdAddHubObject = 0x11;
inline constexpr std::uint8_t kSedraCmdRemoveObject = 2;
inline constexpr std::uint8_t kSedraCmdRemoveHubObject = 0x12;
inline constexpr std::uint8_t kSedraCmdClearObjects = 5;
inline constexpr std::uint8_t kSedraCmdGetFWVer = 7;
inline constexpr std::uint8_t kSedraCmdCheckNode = 8;
inline constexpr std::uint8_t kSedraCmdSetNodeType = 9;
inline constexpr std::uint8_t kSedraCmdSetNodeTypeOn = 0x29;
inline constexpr std::uint8_t kSedraCmdGetItemStatus = 12;
// Node type that takes the long command form.
inline constexpr std::uint8_t kSedraLongFormNodeType = 1;
// The result of a byte-valued node command that was not sent or not answered.
inline constexpr std::uint8_t kSedraCommandFailed = 10;
inline constexpr std::uint8_t kSedraMaxCmdNum = 15;

// ---- hub poll --------------------------------------------------------------

inline constexpr std::uint8_t kSedraPollTag = 'Z';
inline constexpr std::uint8_t kSedraPollArg1 = 0xFF;
inline constexpr std::uint8_t kSedraPollArg2 = 0x55;
inline constexpr std::uint8_t kSedraPollReplyTag = 'D';
inline constexpr std::size_t kSedraRecordSize = 4;
// Six failed polls in a row end the call.
inline constexpr int kSedraMaxPollFailures = 5;

// ---- tree and status -------------------------------------------------------

inline constexpr std::uint8_t kSedraMaxGroups = 8;
// GroupStatus flags.
inline constexpr std::uint8_t kSedraGroupHeard = 0x10;
inline constexpr std::uint8_t kSedraGroupTrouble = 0x04;
// The repeat rule: the same Zelk code within this many seconds is a repeat.
inline constexpr int kSedraRepeatSeconds = 30;
