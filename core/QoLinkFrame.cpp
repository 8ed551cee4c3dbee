/*
 * Builds and parses the scrambled frames of the device link. A request is first assembled in plain
 * form: start byte, address, frame start, length, data and check. Every byte after the key byte is
 * then passed through ScrambleByte, with a running sum that starts at kQoLinkSeed and a step of
 * key + 1. A reply is read byte by byte from a TQoReplySource, unscrambled the same way and
 * checked as it arrives. Key bytes come from QoDrawLinkKey, which uses an installed source when
 * one is set and a random draw otherwise, both under one mutex.
 */
#include "core/QoLinkFrame.h"

#include <mutex>
#include <random>

#include "core/QoCRC.h"
#include "core/QoCommon.h"

// ---------------------------------------------------------------------------
// Key byte source

namespace {

// Guards both reading and replacing gKeySource, and it also serializes use of the static random
// engine, because RandomKey runs only under this lock.
std::mutex gKeyLock;
// Empty by default, and then RandomKey supplies the key.
std::function<std::uint8_t()> gKeySource;

std::uint8_t RandomKey() {
    // Seeded once from random_device on the first draw; the engine and the distribution are only
    // touched while gKeyLock is held.
    static std::mt19937 engine{std::random_device{}()};
    // The upper bound 253 keeps the key below kQoInvalidKey, so the step key + 1 lies in 1..254.
    static std::uniform_int_distribution<int> dist(0, 253);
    return static_cast<std::uint8_t>(dist(engine));
}

}  // namespace

std::uint8_t QoDrawLinkKey() {
    std::lock_guard lock(gKeyLock);
    // The installed source is called with the lock held, so it must not call QoDrawLinkKey or
    // SetQoLinkKeySource itself, or it deadlocks on this non-recursive mutex.
    return gKeySource ? gKeySource() : RandomKey();
}

void SetQoLinkKeySource(std::function<std::uint8_t()> source) {
    std::lock_guard lock(gKeyLock);
    gKeySource = std::move(source);
}

// ---------------------------------------------------------------------------
// Frame

std::uint16_t QoMaxRequestData(bool hubMode, bool keyInBuffer) {
    // 256-byte buffer minus 0x1B, the long address, 0x02, the length and the check.
    const std::uint16_t max = hubMode ? 246 : 248;
    // When the key byte shares the buffer, one byte less fits: 245 in hub mode, 247 in direct
    // mode.
    return keyInBuffer ? static_cast<std::uint16_t>(max - 1) : max;
}

bool QoBuildRequest(bool hubMode, std::uint8_t key, std::uint32_t id, const std::uint8_t* data, std::uint16_t len,
                    bool keyInBuffer, std::vector<std::uint8_t>& frame) {
    // Every refusal happens before frame is touched, so on false the caller's vector keeps its old
    // contents.
    if (len == 0 || len > QoMaxRequestData(hubMode, keyInBuffer) || data == nullptr) return false;
    const std::uint8_t k = static_cast<std::uint8_t>(key + 1);
    std::vector<std::uint8_t> plain;
    plain.reserve(len + 12u);
    plain.push_back(kQoRequestStart);
    if (hubMode) {
        // In hub mode, id 0 is sent as a one-byte address and any other id as four bytes,
        // big-endian; for example id 5 goes as 00 00 00 05.
        if (id != 0) {
            plain.push_back(static_cast<std::uint8_t>(id >> 24));
            plain.push_back(static_cast<std::uint8_t>(id >> 16));
            plain.push_back(static_cast<std::uint8_t>(id >> 8));
        }
        plain.push_back(static_cast<std::uint8_t>(id));
        plain.push_back(kQoFrameStart);
        // The hub-mode length is two bytes, low byte first.
        plain.push_back(static_cast<std::uint8_t>(len));
        plain.push_back(static_cast<std::uint8_t>(len >> 8));
        plain.insert(plain.end(), data, data + len);
        // The CRC-16 is seeded with the step k, then covers every plain byte from 0x1B onward, and
        // is appended low byte first.
        std::uint16_t crc = 0;
        UpdateCrc16(k, crc);
        for (std::uint8_t b : plain) UpdateCrc16(b, crc);
        plain.push_back(static_cast<std::uint8_t>(crc));
        plain.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        // In direct mode the four-byte address is sent only when the top byte is non-zero, and its
        // high bit is set as a marker; for example id 0x01000010 goes as 81 00 00 10.
        if ((id >> 24) != 0) {
            plain.push_back(static_cast<std::uint8_t>((id >> 24) | 0x80));
            plain.push_back(static_cast<std::uint8_t>(id >> 16));
            plain.push_back(static_cast<std::uint8_t>(id >> 8));
        }
        plain.push_back(static_cast<std::uint8_t>(id));
        plain.push_back(kQoFrameStart);
        plain.push_back(static_cast<std::uint8_t>(len));
        // The CRC-8 starts from the low address byte and covers the length and the data only.
        std::uint16_t crc = static_cast<std::uint8_t>(id);
        UpdateCrc8(static_cast<std::uint8_t>(len), crc);
        for (std::uint16_t i = 0; i < len; ++i) UpdateCrc8(data[i], crc);
        plain.insert(plain.end(), data, data + len);
        plain.push_back(static_cast<std::uint8_t>(crc));
    }
    frame.clear();
    frame.reserve(plain.size() + 1);
    // The key byte goes out plain; ScrambleByte updates sum for each later byte, so the bytes must
    // be scrambled in frame order.
    frame.push_back(key);
    std::uint8_t sum = kQoLinkSeed;
    for (std::uint8_t b : plain) frame.push_back(ScrambleByte(b, sum, k));
    return true;
}

TQoReplyParse QoParseReply(TQoReplySource& source, bool hubMode, std::uint32_t id, std::uint8_t command,
                           std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len) {
    std::uint8_t b = 0;
    if (!source.GetData(b)) return TQoReplyParse::NoData;
    // A first byte of kQoInvalidKey means that no reply starts here.
    if (b == kQoInvalidKey) return TQoReplyParse::Invalid;
    const std::uint8_t k = static_cast<std::uint8_t>(b + 1);
    std::uint8_t sum = kQoLinkSeed;

    if (!source.GetData(b)) return TQoReplyParse::NoData;
    // Replies carry no 0x1B and no address, so the frame start byte follows the key byte directly.
    if (ScrambleByte(b, sum, k) != kQoFrameStart) return TQoReplyParse::Invalid;

    std::uint16_t count = 0;
    std::uint16_t crc = 0;
    if (hubMode) {
        std::uint8_t lo = 0, hi = 0;
        if (!source.GetData(lo)) return TQoReplyParse::NoData;
        lo = ScrambleByte(lo, sum, k);
        if (!source.GetData(hi)) return TQoReplyParse::NoData;
        hi = ScrambleByte(hi, sum, k);
        // The hub-mode length takes two bytes, but only values up to 255 are accepted.
        if (hi != 0) return TQoReplyParse::Invalid;
        count = lo;
        // Mirrors the request: the CRC-16 is seeded with k, then takes in the unscrambled start
        // byte and both length bytes.
        UpdateCrc16(k, crc);
        UpdateCrc16(kQoFrameStart, crc);
        UpdateCrc16(lo, crc);
        UpdateCrc16(hi, crc);
    } else {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        b = ScrambleByte(b, sum, k);
        count = b;
        // Seeded with the low byte of the request's id, so a reply computed for another address
        // fails the final check.
        crc = static_cast<std::uint8_t>(id);
        UpdateCrc8(b, crc);
    }
    // Refused before any data is read or stored.
    if (count == 0 || count > maxLen || count > kQoMaxReplyData) return TQoReplyParse::Invalid;

    for (std::uint16_t i = 0; i < count; ++i) {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        b = ScrambleByte(b, sum, k);
        if (hubMode) UpdateCrc16(b, crc);
        else UpdateCrc8(b, crc);
        data[i] = b;
    }
    // The first data byte must echo the request's command byte.
    if (data[0] != command) return TQoReplyParse::Invalid;

    // Both received check bytes are fed into the running CRC-16, and the frame is accepted only
    // when the result is 0.
    if (hubMode) {
        for (int i = 0; i < 2; ++i) {
            if (!source.GetData(b)) return TQoReplyParse::NoData;
            UpdateCrc16(ScrambleByte(b, sum, k), crc);
        }
        if (crc != 0) return TQoReplyParse::Invalid;
    } else {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        if (ScrambleByte(b, sum, k) != static_cast<std::uint8_t>(crc)) return TQoReplyParse::Invalid;
    }
    // len is set only on Ok; on any other result, data may still hold bytes written by the loop
    // above.
    len = count;
    return TQoReplyParse::Ok;
}

namespace {

// The bytes of one datagram, handed out once each.
class TDatagramSource : public TQoReplySource {
public:
    // Keeps only the pointer, so the bytes must outlive this source.
    TDatagramSource(const std::uint8_t* bytes, std::size_t size) : FBytes(bytes), FSize(size) {}
    bool GetData(std::uint8_t& Data) override {
        // Reading past the end returns false, which QoParseReply reports as NoData.
        if (FNext >= FSize) return false;
        Data = FBytes[FNext++];
        return true;
    }

private:
    const std::uint8_t* FBytes;
    std::size_t FSize;
    std::size_t FNext = 0;
};

}  // namespace

bool QoParseReplyDatagram(const std::uint8_t* datagram, std::size_t size, bool hubMode, std::uint32_t id,
                          std::uint8_t command, std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len) {
    // The shortest direct-mode reply is 5 bytes: key, start byte, one-byte length, one data byte
    // and the CRC-8.
    if (datagram == nullptr || data == nullptr || size < 5 || size > kQoNetFrameSize) return false;
    TDatagramSource source(datagram, size);
    // NoData and Invalid both become false; the parse is not retried from a later byte.
    return QoParseReply(source, hubMode, id, command, maxLen, data, len) == TQoReplyParse::Ok;
}
