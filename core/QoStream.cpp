/*
 * Implements exact little-endian transfers over the virtual ReadSome and WriteSome, and the
 * growable memory stream they run on. Integers are assembled byte by byte, doubles through the bit
 * pattern of a 64-bit integer. Texts are a unit count followed by UTF-16LE units.
 */
#include "core/QoStream.h"

#include <algorithm>
#include <bit>
#include <cstring>

void TQoStream::ReadBuffer(void* buffer, std::size_t count) {
    if (count == 0) return;
    // A zero count returns before ReadSome, so an empty read never throws, even at the end of the
    // stream.
    if (ReadSome(buffer, count) != count) throw EQoStreamError("Stream read error");
}

void TQoStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count == 0) return;
    if (WriteSome(buffer, count) != count) throw EQoStreamError("Stream write error");
}

namespace {

template <typename T>
T ReadLE(TQoStream& s) {
    std::uint8_t b[sizeof(T)];
    s.ReadBuffer(b, sizeof(T));
    T v = 0;
    // Byte i lands at bits 8i: the bytes 0x34 0x12 read as a U16 give 0x1234.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
    return v;
}

template <typename T>
void WriteLE(TQoStream& s, T v) {
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    s.WriteBuffer(b, sizeof(T));
}

}  // namespace

std::uint8_t TQoStream::ReadU8() { return ReadLE<std::uint8_t>(*this); }
std::uint16_t TQoStream::ReadU16() { return ReadLE<std::uint16_t>(*this); }
std::uint32_t TQoStream::ReadU32() { return ReadLE<std::uint32_t>(*this); }
std::uint64_t TQoStream::ReadU64() { return ReadLE<std::uint64_t>(*this); }
double TQoStream::ReadDouble() { return std::bit_cast<double>(ReadU64()); }

void TQoStream::WriteU8(std::uint8_t v) { WriteLE(*this, v); }
void TQoStream::WriteU16(std::uint16_t v) { WriteLE(*this, v); }
void TQoStream::WriteU32(std::uint32_t v) { WriteLE(*this, v); }
void TQoStream::WriteU64(std::uint64_t v) { WriteLE(*this, v); }
void TQoStream::WriteDouble(double v) { WriteU64(std::bit_cast<std::uint64_t>(v)); }

std::u16string TQoStream::ReadUnits(std::uint64_t count, std::size_t maxUnits) {
    // The maxUnits test runs first, so count * 2 is only computed for small counts and cannot
    // wrap; 10 units need 20 bytes left.
    if (count > maxUnits || count * 2 > Remaining()) throw EQoStreamError("Stream text length out of range");
    std::u16string text(static_cast<std::size_t>(count), u'\0');
    for (auto& unit : text) unit = static_cast<char16_t>(ReadU16());
    return text;
}

std::u16string TQoStream::ReadText32(std::size_t maxUnits) { return ReadUnits(ReadU32(), maxUnits); }
std::u16string TQoStream::ReadText16(std::size_t maxUnits) { return ReadUnits(ReadU16(), maxUnits); }

void TQoStream::WriteUnits(const std::u16string& text) {
    std::vector<std::uint8_t> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first, matching ReadU16 on the way back.
        bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    WriteBuffer(bytes.data(), bytes.size());
}

void TQoStream::WriteText32(const std::u16string& text) {
    // No length check here; a text longer than the reader's maxUnits, 65535 by default, is written
    // but rejected by ReadText32.
    WriteU32(static_cast<std::uint32_t>(text.size()));
    WriteUnits(text);
}

void TQoStream::WriteText16(const std::u16string& text) {
    if (text.size() > 0xFFFF) throw EQoStreamError("Stream text too long");
    WriteU16(static_cast<std::uint16_t>(text.size()));
    WriteUnits(text);
}

std::size_t TQoMemoryStream::ReadSome(void* buffer, std::size_t count) {
    // A position at or past the end reads 0 bytes, which makes ReadBuffer throw.
    const std::size_t n = FPosition < FData.size() ? std::min(count, FData.size() - FPosition) : 0;
    if (n != 0) std::memcpy(buffer, FData.data() + FPosition, n);
    FPosition += n;
    return n;
}

std::size_t TQoMemoryStream::WriteSome(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    // Writing past the end grows the data; resize zero-fills any gap left by SetPosition.
    if (FPosition + count > FData.size()) FData.resize(FPosition + count);
    std::memcpy(FData.data() + FPosition, buffer, count);
    FPosition += count;
    return count;
}

void TQoMemoryStream::SetPosition(std::uint64_t position) {
    // A position past the end is allowed; the next write fills the gap with zeros.
    FPosition = static_cast<std::size_t>(std::min<std::uint64_t>(position, SIZE_MAX / 2));
}

void TQoMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TQoMemoryStream::SetSize(std::size_t size) {
    FData.resize(size);
    // Shrinking below the position pulls the position back to the new end.
    FPosition = std::min(FPosition, size);
}
