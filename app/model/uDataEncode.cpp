#include "app/model/uDataEncode.h"

#include "core/QoCRC.h"
#include "core/QoHub.h"
#include "core/QoMemoryMap.h"

#include <algorithm>
#include <array>
#include <exception>

namespace {

// Indexed by bits 8 to 10 of the word. Every entry is below 256, so the XOR
// of a pass never changes the bits that chose it. Files are readable only by
// a program with this very table: never change it.
constexpr std::array<std::uint16_t, 8> kScrambleTable = {0x5A, 0xC3, 0x27, 0x9E, 0x61, 0xB4, 0x0D, 0xF8};
constexpr int kScramblePasses = 16;

constexpr std::uint16_t RotateRight(std::uint16_t w) { return static_cast<std::uint16_t>((w >> 1) | (w << 15)); }
constexpr std::uint16_t RotateLeft(std::uint16_t w) { return static_cast<std::uint16_t>((w << 1) | (w >> 15)); }

constexpr std::size_t LengthSize = 4;
constexpr std::size_t CrcSize = 2;

std::size_t EvenLength(std::size_t n) { return n + (n & 1u); }

std::uint16_t Crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t b : bytes) UpdateCrc16(b, crc);
    return crc;
}

// Each big-endian word of `bytes` (an even count) through `step`.
template <class Step>
void ForEachWord(std::vector<std::uint8_t>& bytes, Step step) {
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const auto w = static_cast<std::uint16_t>((bytes[k] << 8) | bytes[k + 1]);
        const std::uint16_t out = step(w);
        bytes[k] = static_cast<std::uint8_t>(out >> 8);
        bytes[k + 1] = static_cast<std::uint8_t>(out & 0xFF);
    }
}

std::size_t LargestBody() {
    std::size_t largest = 1 + TQoHub::kProgramSize;
    for (std::uint8_t revision = 0; revision < 16; ++revision) {
        largest = std::max(largest, 1 + VistorImageSize(revision));
        for (std::uint8_t variant = 0; variant < 16; ++variant)
            largest = std::max(largest, 1 + PelnaImageSize(revision, variant));
    }
    return largest;
}

}  // namespace

std::uint16_t EncodeWord(std::uint16_t w) {
    for (int pass = 0; pass < kScramblePasses; ++pass) {
        w ^= kScrambleTable[(w >> 8) & 7];
        w = RotateRight(w);
    }
    return w;
}

std::uint16_t DecodeWord(std::uint16_t w) {
    for (int pass = 0; pass < kScramblePasses; ++pass) {
        w = RotateLeft(w);
        w ^= kScrambleTable[(w >> 8) & 7];
    }
    return w;
}

std::size_t MaxDataBodySize() {
    static const std::size_t largest = LargestBody();
    return largest;
}

std::size_t MaxDataFileSize() { return kDataFileMagicSize + LengthSize + EvenLength(MaxDataBodySize()) + CrcSize; }

bool EncodeStream(TQoMemoryStream& stream) {
    try {
        const std::size_t n = stream.Bytes().size();
        if (n == 0) return true;
        if (n > MaxDataBodySize()) return false;
        std::vector<std::uint8_t> body(EvenLength(n), 0);
        std::copy(stream.Bytes().begin(), stream.Bytes().end(), body.begin());
        ForEachWord(body, EncodeWord);

        TQoMemoryStream out;
        out.WriteU32(static_cast<std::uint32_t>(n));
        out.WriteBuffer(body.data(), body.size());
        out.WriteU16(Crc(body));
        out.SetPosition(0);
        stream = std::move(out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DecodeStream(TQoMemoryStream& stream) {
    try {
        const std::vector<std::uint8_t>& bytes = stream.Bytes();
        if (bytes.size() < LengthSize) return false;
        const std::uint64_t n = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
                                std::uint64_t{bytes[3]} << 24;
        // The stored length must be one a body can have and account for
        // every byte present, before anything is allocated for it.
        if (n > MaxDataBodySize()) return false;
        const std::size_t l = EvenLength(static_cast<std::size_t>(n));
        if (bytes.size() != LengthSize + l + CrcSize) return false;

        const std::span<const std::uint8_t> scrambled(bytes.data() + LengthSize, l);
        const std::uint16_t stored = static_cast<std::uint16_t>(bytes[LengthSize + l] |
                                                                (bytes[LengthSize + l + 1] << 8));
        if (Crc(scrambled) != stored) return false;

        std::vector<std::uint8_t> body(scrambled.begin(), scrambled.end());
        ForEachWord(body, DecodeWord);
        // An odd body is padded with 0: any other pad means the length was
        // changed (an even body claiming one byte less).
        if (l != n && body.back() != 0) return false;
        body.resize(static_cast<std::size_t>(n));
        stream = TQoMemoryStream(std::move(body));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool EncodeDataFile(std::string_view magic, std::span<const std::uint8_t> body, std::vector<std::uint8_t>& file) {
    // A file that holds only the magic would never load again.
    if (magic.size() != kDataFileMagicSize || body.empty()) return false;
    TQoMemoryStream encoded(std::vector<std::uint8_t>(body.begin(), body.end()));
    if (!EncodeStream(encoded)) return false;
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    out.insert(out.end(), encoded.Bytes().begin(), encoded.Bytes().end());
    file = std::move(out);
    return true;
}

bool DecodeDataFile(std::string_view magic, std::span<const std::uint8_t> file, TQoMemoryStream& body) {
    if (magic.size() != kDataFileMagicSize || file.size() < kDataFileMagicSize) return false;
    if (!std::equal(magic.begin(), magic.end(), file.begin())) return false;
    if (file.size() > MaxDataFileSize()) return false;
    TQoMemoryStream rest(std::vector<std::uint8_t>(file.begin() + kDataFileMagicSize, file.end()));
    if (!DecodeStream(rest)) return false;
    body = std::move(rest);
    return true;
}
