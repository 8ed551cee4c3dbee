/*
 * Implements the shared image helpers: the range refusal, the line-code and PIMA-station mappings,
 * the stream forms, zeroing, key codes and the clipboard. Each load reads into a fresh zeroed
 * vector and swaps or copies it into the image only after the whole read succeeds, so a stream
 * that throws leaves the image as it was. Each save clears the memory stream, writes, then rewinds
 * to position 0. ImageFillFrom is the one reader both load paths share.
 */
#include "app/model/uProgramImage.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

void ImageRequire(bool ok, const char* image, const char* what) {
    if (!ok) throw std::out_of_range(std::string(image) + ": " + what + " out of range");
}

std::uint8_t LineCodeToStored(std::uint8_t shown) {
    // Shown 81 to 95 are stored as 209 to 223, for example 90 becomes 218.
    if (shown >= 81 && shown <= 95) return static_cast<std::uint8_t>(shown + 128);
    // Shown 177 to 191 are stored as 225 to 239, for example 180 becomes 228; every other value is
    // stored as shown.
    if (shown >= 177 && shown <= 191) return static_cast<std::uint8_t>(shown + 48);
    return shown;
}

std::uint8_t StoredToLineCode(std::uint8_t stored) {
    // The inverse of LineCodeToStored: 218 reads as 90 and 228 as 180.
    if (stored >= 209 && stored <= 223) return static_cast<std::uint8_t>(stored - 128);
    if (stored >= 225 && stored <= 239) return static_cast<std::uint8_t>(stored - 48);
    return stored;
}

std::uint16_t PimaStationOfByte(std::uint8_t stored) {
    // Stored 10 shows 1802; a stored 251 shows 1792.
    return IsPimaStationByteShowable(stored) ? static_cast<std::uint16_t>(kImageFirstPimaStation + stored)
                                             : kImageFirstPimaStation;
}

bool PimaStationToByte(std::uint16_t station, std::uint8_t& stored) {
    // The range is checked before stored is written, so a refused station leaves the byte as it
    // was.
    if (station < kImageFirstPimaStation || station > kImageLastPimaStation) return false;
    stored = static_cast<std::uint8_t>(station - kImageFirstPimaStation);
    return true;
}

void ImageFillFrom(TQoStream& stream, std::uint64_t position, std::span<std::uint8_t> into) {
    std::fill(into.begin(), into.end(), 0);
    // A position at or past the stream's end gives 0 bytes to read, so into stays all zero. With a
    // 100-byte stream, position 1 and a 1024-byte buffer, 99 bytes are read and the rest stay 0.
    const std::uint64_t available = stream.Size() > position ? stream.Size() - position : 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), available));
    stream.SetPosition(position);
    stream.ReadBuffer(into.data(), count);
}

bool ImageLoadProgram(TQoStream* stream, std::uint8_t familyByte, std::vector<std::uint8_t>& image) {
    if (stream == nullptr || stream->Size() == 0) return false;
    try {
        stream->SetPosition(0);
        // A wrong family byte is refused before the image is touched.
        if (stream->ReadU8() != familyByte) return false;
        // The copy has the image's size, so the swap keeps the image's length whatever the stream
        // holds.
        std::vector<std::uint8_t> loaded(image.size(), 0);
        ImageFillFrom(*stream, 1, loaded);
        image.swap(loaded);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ImageSaveProgram(TQoMemoryStream& stream, std::uint8_t familyByte, std::span<const std::uint8_t> image) {
    try {
        // Clearing first drops any bytes left over from an earlier, longer save.
        stream.Clear();
        stream.WriteU8(familyByte);
        stream.WriteBuffer(image.data(), image.size());
        stream.SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ImageSavePart(TQoMemoryStream& stream, std::span<const std::uint8_t> part) {
    try {
        stream.Clear();
        stream.WriteBuffer(part.data(), part.size());
        stream.SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ImageLoadPart(TQoStream* stream, std::span<std::uint8_t> part) {
    if (stream == nullptr || stream->Size() == 0) return false;
    try {
        std::vector<std::uint8_t> loaded(part.size(), 0);
        ImageFillFrom(*stream, 0, loaded);
        // Copied only after the read succeeds, so a failing stream leaves the part unchanged.
        std::copy(loaded.begin(), loaded.end(), part.begin());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ImageZero(std::span<std::uint8_t> image, std::size_t from, std::size_t to) {
    // A from beyond the image or a reversed range zeroes nothing.
    if (from >= image.size() || to < from) return;
    // Clamps to the last byte: with 1024 bytes, zeroing 1000 to 2000 clears 1000 to 1023.
    to = std::min(to, image.size() - 1);
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to) + 1,
              0);
}

TQoKey ImageKey(std::span<const std::uint8_t> image, std::size_t offset) {
    TQoKey key;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

void SetImageKey(std::span<std::uint8_t> image, std::size_t offset, const TQoKey& key) {
    std::copy(key.begin(), key.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::uint8_t> ImageCopyItem(std::span<const std::uint8_t> item, bool startsWithKey) {
    std::vector<std::uint8_t> data(item.begin(), item.end());
    // The min keeps an item shorter than a key code from being overrun.
    if (startsWithKey) std::fill_n(data.begin(), std::min(data.size(), sizeof(TQoKey)), 0);
    return data;
}

bool ImagePasteItem(std::span<std::uint8_t> item, std::span<const std::uint8_t> data, bool startsWithKey) {
    if (data.size() != item.size()) return false;
    // Skipping the key bytes means the zeroed code in a copy never overwrites the target's own
    // code.
    const std::size_t from = startsWithKey ? std::min(data.size(), sizeof(TQoKey)) : 0;
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(),
              item.begin() + static_cast<std::ptrdiff_t>(from));
    return true;
}
