#pragma once
// Byte streams for object trees, program images and event logs.
//
// A stream reads and writes exactly: a short read or a failed write throws
// EQoStreamError, which the object classes turn into their fixed error texts.
// Integers are little-endian on every stream, whatever the host.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EQoStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TQoStream {
public:
    virtual ~TQoStream() = default;

    // Reads up to count bytes at the position; returns how many were read.
    virtual std::size_t ReadSome(void* buffer, std::size_t count) = 0;
    // Writes count bytes at the position; returns how many were written.
    virtual std::size_t WriteSome(const void* buffer, std::size_t count) = 0;
    virtual std::uint64_t Position() const = 0;
    virtual void SetPosition(std::uint64_t position) = 0;
    virtual std::uint64_t Size() const = 0;

    // Bytes between the position and the end.
    std::uint64_t Remaining() const { return Size() > Position() ? Size() - Position() : 0; }

    // Exact transfers: throw EQoStreamError unless every byte moved.
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);

    std::uint8_t ReadU8();
    std::uint16_t ReadU16();
    std::uint32_t ReadU32();
    std::uint64_t ReadU64();
    double ReadDouble();
    // A stored 32-bit boolean: any non-zero value is true.
    bool ReadBool32() { return ReadU32() != 0; }

    void WriteU8(std::uint8_t v);
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteU64(std::uint64_t v);
    void WriteDouble(double v);
    // True is written as 0xFFFFFFFF, false as 0.
    void WriteBool32(bool v) { WriteU32(v ? 0xFFFFFFFFu : 0u); }

    // Texts: a count of UTF-16 code units (32 or 16 bits wide), then the
    // units in UTF-16LE. Reading checks the count against the bytes left and
    // against maxUnits before anything is allocated.
    std::u16string ReadText32(std::size_t maxUnits = kMaxTextUnits);
    std::u16string ReadText16(std::size_t maxUnits = kMaxTextUnits);
    void WriteText32(const std::u16string& text);
    void WriteText16(const std::u16string& text);

    // Longest text accepted from a stream by default.
    static constexpr std::size_t kMaxTextUnits = 65535;

private:
    std::u16string ReadUnits(std::uint64_t count, std::size_t maxUnits);
    void WriteUnits(const std::u16string& text);
};

// A growable stream in memory (the program images, logs and object trees).
class TQoMemoryStream : public TQoStream {
public:
    TQoMemoryStream() = default;
    explicit TQoMemoryStream(std::vector<std::uint8_t> bytes) : FData(std::move(bytes)) {}

    std::size_t ReadSome(void* buffer, std::size_t count) override;
    std::size_t WriteSome(const void* buffer, std::size_t count) override;
    std::uint64_t Position() const override { return FPosition; }
    void SetPosition(std::uint64_t position) override;
    std::uint64_t Size() const override { return FData.size(); }

    // Empties the stream and sets the position to 0.
    void Clear();
    // Sets the size; new bytes are zero; the position stays within the data.
    void SetSize(std::size_t size);

    const std::vector<std::uint8_t>& Bytes() const { return FData; }
    std::vector<std::uint8_t>& Bytes() { return FData; }

private:
    std::vector<std::uint8_t> FData;
    std::size_t FPosition = 0;
};
