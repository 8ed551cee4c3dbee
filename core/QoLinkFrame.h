#pragma once
// The frames of the device link: the request builder, the reply parser and
// the key byte.
//
// One exchange is one request frame and one reply frame:
//   request, direct mode: R | 1B | address (1 or 4) | 02 | Len | data | CRC-8
//   request, hub mode:    R | 1B | address (1 or 4) | 02 | Len lo, hi | data | CRC-16 lo, hi
//   reply:                R'| 02 | length (1, or 2 in hub mode) | data (echo first) | check
// R is the key byte, sent plain; every later byte passes ScrambleByte with the
// running sum starting at kQoLinkSeed and the step R + 1.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Start value of the scrambler's running sum in every frame, both ways. Fixed
// by the devices' firmware; the simulators use this same constant.
inline constexpr std::uint8_t kQoLinkSeed = 0xA5;

inline constexpr std::uint8_t kQoRequestStart = 0x1B;
inline constexpr std::uint8_t kQoFrameStart = 0x02;
// A key byte of 255 is never valid.
inline constexpr std::uint8_t kQoInvalidKey = 0xFF;
// Longest reply data a frame can carry (the length is taken as 8 bits).
inline constexpr std::uint16_t kQoMaxReplyData = 255;

// Draws the key byte R of a request: uniform over 0..253. Thread-safe.
std::uint8_t QoDrawLinkKey();
// Replaces the source of key bytes (tests fix it); an empty function restores
// the random one. Install before any exchange runs.
void SetQoLinkKeySource(std::function<std::uint8_t()> source);

// Most data bytes one request may carry. On a serial line the frame after the
// key byte is built in a 256-byte buffer; over UDP the key byte shares it.
std::uint16_t QoMaxRequestData(bool hubMode, bool keyInBuffer);

// Builds a whole request frame, key byte first. False (frame untouched) when
// Len is 0 or above QoMaxRequestData.
bool QoBuildRequest(bool hubMode, std::uint8_t key, std::uint32_t id, const std::uint8_t* data, std::uint16_t len,
                    bool keyInBuffer, std::vector<std::uint8_t>& frame);

// Where a reply parse gets its bytes from.
class TQoReplySource {
public:
    virtual ~TQoReplySource() = default;
    // Next byte; false when none can be had (then the exchange fails at once).
    virtual bool GetData(std::uint8_t& Data) = 0;
};

enum class TQoReplyParse {
    Ok,       // a valid reply; its data are in the output
    Invalid,  // not a valid reply starting at the first byte
    NoData,   // a byte could not be had
};

// One parse attempt of a reply to a request for `id` whose command byte was
// `command`. A reply is refused before its data are read when its length is 0,
// above maxLen or above 255 (in hub mode: a non-zero high length byte). On Ok,
// data[0..len) holds the reply data, echo first; data needs kQoMaxReplyData bytes.
TQoReplyParse QoParseReply(TQoReplySource& source, bool hubMode, std::uint32_t id, std::uint8_t command,
                           std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len);

// The checks of one reply datagram of a UDP exchange: at most
// kQoNetFrameSize bytes, at least 5, and from its first byte one valid reply
// (key byte, start byte, length, echo, check) whose data all lie within the
// datagram; there is no second attempt. Bytes after the reply are ignored.
// On true, data[0..len) holds the reply data; data needs kQoMaxReplyData bytes.
inline constexpr std::size_t kQoNetFrameSize = 256;
bool QoParseReplyDatagram(const std::uint8_t* datagram, std::size_t size, bool hubMode, std::uint32_t id,
                          std::uint8_t command, std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len);
