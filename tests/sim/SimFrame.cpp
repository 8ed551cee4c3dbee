/*
 * Finds link requests in a device's received bytes and builds the scrambled replies. FindRequest
 * tries every start offset with each enabled mode and both address widths, handing each candidate
 * to TryAt. TryAt descrambles the candidate and checks the start bytes, the address, the length
 * and the check. FindRequest reports either the end of the first frame found or how many leading
 * bytes can be dropped. BuildReply lays out the reply framing and scrambles it with the key the
 * request carried.
 */
#include "tests/sim/SimFrame.h"

#include "core/QoCRC.h"
#include "core/QoCommon.h"
#include "core/QoLink.h"

namespace qorsim {

namespace {

// Found means a complete frame that passes its check; NeedMore means the bytes are valid so far
// but the buffer ends too early; Invalid means no frame of this shape starts here.
enum class Scan { Found, NeedMore, Invalid };

// Byte i (i >= 1) of a frame descrambled: the running sum after i steps is
// Seed + i * K.
std::uint8_t Plain(const std::vector<std::uint8_t>& b, std::size_t start, std::size_t i, std::uint8_t k) {
    // The key byte at index 0 is sent in the clear; for example, byte 3 is XORed with the low 8
    // bits of the seed plus 3 times k.
    return static_cast<std::uint8_t>(b[start + i] ^ static_cast<std::uint8_t>(kQoLinkSeed + i * k));
}

// The layout is key, request start, address (4 or 1 bytes), frame start, length (1 byte in direct
// mode, 2 bytes low byte first in hub mode), data, and check (CRC8 in direct mode, CRC16 low byte
// first in hub mode).
Scan TryAt(const std::vector<std::uint8_t>& b, std::size_t s, LinkMode mode, std::size_t addrLen, SimRequest& req,
           std::size_t& end) {
    const std::size_t n = b.size() - s;
    if (n < 2) return Scan::NeedMore;
    const std::uint8_t key = b[s];
    if (key == kQoInvalidKey) return Scan::Invalid;
    const std::uint8_t k = static_cast<std::uint8_t>(key + 1);
    if (Plain(b, s, 1, k) != kQoRequestStart) return Scan::Invalid;
    // This counts the bytes up to the end of the length field; for example, direct mode with a
    // 4-byte address gives 2+4+1+1 = 8, and hub mode with a 1-byte address gives 2+1+1+2 = 6.
    const std::size_t headLen = 2 + addrLen + 1 + (mode == LinkMode::Hub ? 2 : 1);
    if (n < headLen) return Scan::NeedMore;
    std::uint32_t address = 0;
    if (addrLen == 4) {
        std::uint8_t top = Plain(b, s, 2, k);
        if (mode == LinkMode::Direct) {
            // In direct mode a 4-byte address must have bit 31 set, and that bit is cleared from
            // the address that is kept.
            if (!(top & 0x80)) return Scan::Invalid;
            top &= 0x7F;
        }
        address = (std::uint32_t{top} << 24) | (std::uint32_t{Plain(b, s, 3, k)} << 16) |
                  (std::uint32_t{Plain(b, s, 4, k)} << 8) | Plain(b, s, 5, k);
    } else {
        address = Plain(b, s, 2, k);
    }
    std::size_t p = 2 + addrLen;
    if (Plain(b, s, p++, k) != kQoFrameStart) return Scan::Invalid;
    std::size_t len = Plain(b, s, p++, k);
    if (mode == LinkMode::Hub) len |= std::size_t{Plain(b, s, p++, k)} << 8;
    // Lengths run from 1 to 256; the 1-byte length field in direct mode cannot exceed 255.
    if (len == 0 || len > 256) return Scan::Invalid;
    const std::size_t checkLen = mode == LinkMode::Hub ? 2 : 1;
    if (n < p + len + checkLen) return Scan::NeedMore;
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = Plain(b, s, p + i, k);
    if (mode == LinkMode::Direct) {
        // The direct check is seeded with the address's low byte and then covers the length byte
        // and the data; only the low 8 bits are compared.
        std::uint16_t crc = static_cast<std::uint8_t>(address);
        UpdateCrc8(static_cast<std::uint8_t>(len), crc);
        for (std::uint8_t d : data) UpdateCrc8(d, crc);
        if (Plain(b, s, p + len, k) != static_cast<std::uint8_t>(crc)) return Scan::Invalid;
    } else {
        std::uint16_t crc = 0;
        // The hub check starts from k and covers every descrambled byte from the request start
        // through the last data byte.
        UpdateCrc16(k, crc);
        for (std::size_t i = 1; i < p + len; ++i) UpdateCrc16(Plain(b, s, i, k), crc);
        const std::uint16_t got = static_cast<std::uint16_t>(Plain(b, s, p + len, k) |
                                                             (Plain(b, s, p + len + 1, k) << 8));
        if (got != crc) return Scan::Invalid;
    }
    req.Key = key;
    req.Mode = mode;
    req.Address = address;
    req.Data = std::move(data);
    // This is the index just past the check bytes, so the caller can drop the whole frame.
    end = s + p + len + checkLen;
    return Scan::Found;
}

}  // namespace

// The first offset that yields a frame wins; at each offset direct mode goes before hub mode and
// the 4-byte address before the 1-byte one.
std::optional<SimRequest> FindRequest(const std::vector<std::uint8_t>& bytes, bool direct, bool hub,
                                      std::size_t& consumed) {
    std::optional<std::size_t> firstPending;
    for (std::size_t s = 0; s < bytes.size(); ++s) {
        bool pending = false;
        for (LinkMode mode : {LinkMode::Direct, LinkMode::Hub}) {
            if ((mode == LinkMode::Direct && !direct) || (mode == LinkMode::Hub && !hub)) continue;
            for (std::size_t addrLen : {std::size_t{4}, std::size_t{1}}) {
                SimRequest req;
                std::size_t end = 0;
                const Scan r = TryAt(bytes, s, mode, addrLen, req, end);
                if (r == Scan::Found) {
                    consumed = end;
                    return req;
                }
                if (r == Scan::NeedMore) pending = true;
            }
        }
        // The earliest offset that could still complete into a frame is kept so that its bytes are
        // not discarded.
        if (pending && !firstPending) firstPending = s;
    }
    // With no partial candidate every byte is unusable, so an empty buffer gives 0.
    consumed = firstPending ? *firstPending : bytes.size();
    return std::nullopt;
}

std::vector<std::uint8_t> BuildReply(LinkMode mode, std::uint8_t key, std::uint32_t requestAddress,
                                     const std::vector<std::uint8_t>& data, int declaredLength) {
    // The declared length is cut to 16 bits, and direct mode keeps only its low byte.
    const std::uint16_t len = declaredLength >= 0 ? static_cast<std::uint16_t>(declaredLength)
                                                  : static_cast<std::uint16_t>(data.size());
    const std::uint8_t k = static_cast<std::uint8_t>(key + 1);
    std::vector<std::uint8_t> plain;
    plain.push_back(kQoFrameStart);
    // A reply carries no request-start or address bytes; the hub CRC covers k, then the frame
    // start, the length and the data.
    if (mode == LinkMode::Hub) {
        plain.push_back(static_cast<std::uint8_t>(len));
        plain.push_back(static_cast<std::uint8_t>(len >> 8));
        plain.insert(plain.end(), data.begin(), data.end());
        std::uint16_t crc = 0;
        UpdateCrc16(k, crc);
        for (std::uint8_t b : plain) UpdateCrc16(b, crc);
        plain.push_back(static_cast<std::uint8_t>(crc));
        plain.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        plain.push_back(static_cast<std::uint8_t>(len));
        // The direct check starts from the request's address, which ties the reply to that
        // request.
        std::uint16_t crc = static_cast<std::uint8_t>(requestAddress);
        UpdateCrc8(static_cast<std::uint8_t>(len), crc);
        for (std::uint8_t b : data) UpdateCrc8(b, crc);
        plain.insert(plain.end(), data.begin(), data.end());
        plain.push_back(static_cast<std::uint8_t>(crc));
    }
    std::vector<std::uint8_t> frame{key};
    // The running sum starts at the same seed TryAt uses and is carried through each ScrambleByte
    // call.
    std::uint8_t sum = kQoLinkSeed;
    for (std::uint8_t b : plain) frame.push_back(ScrambleByte(b, sum, k));
    return frame;
}

}  // namespace qorsim
