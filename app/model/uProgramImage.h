#pragma once
// What the program images of the panels and hubs share: the image is the
// device's configuration memory as a byte vector the editor holds, its
// items at fixed offsets. These helpers carry the stream forms, the
// clearing, the key codes and the clipboard over such a vector, so each
// image class keeps only its own layout and rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/QoCommon.h"
#include "core/QoStream.h"

// A dial number in its packed form: the number of characters in the low half
// of byte 0, the characters as half-bytes from the high half of byte 0 on.
using TImageDialNumber = std::array<std::uint8_t, 8>;

// The pages of a panel's editor in page order; a panel without expansion
// modules has no ExtModules page.
enum class TPanelPage : int {
    Common = 0,
    Loops,
    Zones,
    AccessSystems,
    Activators,
    Outputs,
    UserKeys,
    PoliceKeys,
    ElectricianKeys,
    ExtModules,
};

// A panel image's item kinds; Loop to UserKey are also the editor's clipboard
// kinds.
enum class TPanelItemKind : int {
    Loop = 1,
    Zone,
    AccessSystem,
    Activator,
    Output,
    UserKey,
    PoliceKey,
    ElectricianKey,
    ExtModule,
};

// ---- bits, checks and shared settings ----------------------------------------

constexpr std::uint8_t ImageBit(int n) { return static_cast<std::uint8_t>(1u << n); }
constexpr bool ImageHas(std::uint8_t value, int bit) { return (value & ImageBit(bit)) != 0; }
constexpr std::uint8_t ImageFlag(bool on, int bit) { return on ? ImageBit(bit) : 0; }

// Refuses a record's field out of its range: throws std::out_of_range with
// "<image>: <what> out of range".
void ImageRequire(bool ok, const char* image, const char* what);

// The "Алеся" line code: two ranges of shown numbers are stored shifted.
std::uint8_t LineCodeToStored(std::uint8_t shown);
std::uint8_t StoredToLineCode(std::uint8_t stored);

// The PIMA station: stored as one byte, the station minus 1792, for the
// stations 1792 to 2042.
inline constexpr std::uint16_t kImageFirstPimaStation = 1792;
inline constexpr std::uint16_t kImageLastPimaStation = 2042;
constexpr bool IsPimaStationByteShowable(std::uint8_t stored) {
    return stored <= kImageLastPimaStation - kImageFirstPimaStation;
}
// The station as shown; a byte that cannot be shown (251 to 255) shows 1792.
std::uint16_t PimaStationOfByte(std::uint8_t stored);
// The byte of a station 1792 to 2042; anything else is refused (false) and
// leaves stored as it was.
bool PimaStationToByte(std::uint16_t station, std::uint8_t& stored);

// ---- streams, clearing, keys and the clipboard --------------------------------

// Zeroes into, then reads into it what stream holds from position on, at
// most its size. Throws EQoStreamError when the stream cannot be read.
void ImageFillFrom(TQoStream& stream, std::uint64_t position, std::span<std::uint8_t> into);

// A program stream: the family byte, then the image.
// Load: false, and the image unchanged, for an absent or empty stream,
// another family byte or a stream that cannot be read; otherwise the image
// is zeroed and filled from position 1 with up to its size.
bool ImageLoadProgram(TQoStream* stream, std::uint8_t familyByte, std::vector<std::uint8_t>& image);
// Save: the stream becomes the family byte and the whole image, position 0.
bool ImageSaveProgram(TQoMemoryStream& stream, std::uint8_t familyByte, std::span<const std::uint8_t> image);

// A part of the image as a stream of its own (a service-key list).
// Save: the stream becomes the part's bytes, position 0.
bool ImageSavePart(TQoMemoryStream& stream, std::span<const std::uint8_t> part);
// Load: false for an absent or empty stream or one that cannot be read, and
// the part unchanged; otherwise the part is zeroed and filled from position
// 0 with up to its size.
bool ImageLoadPart(TQoStream* stream, std::span<std::uint8_t> part);

// Zeroes bytes from to to inclusive, cut at the image's end; nothing when
// from lies beyond it.
void ImageZero(std::span<std::uint8_t> image, std::size_t from, std::size_t to);

// The 7-byte key code at offset.
TQoKey ImageKey(std::span<const std::uint8_t> image, std::size_t offset);
void SetImageKey(std::span<std::uint8_t> image, std::size_t offset, const TQoKey& key);

// The clipboard. A copy is the item's bytes; an item that starts with a key
// code (a user key) travels without it, so only its settings are copied.
std::vector<std::uint8_t> ImageCopyItem(std::span<const std::uint8_t> item, bool startsWithKey);
// Pastes a copy over the item: false, and nothing changed, when its size is
// not the item's; an item that starts with a key code keeps its own code.
bool ImagePasteItem(std::span<std::uint8_t> item, std::span<const std::uint8_t> data, bool startsWithKey);

// ---- the loop entry the panels share ---------------------------------------
// The panels' loop record: every meaning of bytes 1 and 2 is read from the
// stored bytes, and the writer takes the ones of the loop's type.
struct TPanelLoop {
    std::uint8_t Type = 0;              // 0 to 7
    std::uint8_t Reaction = 0;          // 0 "750 мс", 1 "500 мс", 2 "250 мс", 3 " 60 мс"
    bool LinkedWithNext = false;        // byte 0 bit 6
    bool LinkedWithPrevious = false;    // byte 0 bit 7
    std::uint8_t ExitDelay = 0;         // type 0: byte 1
    std::uint8_t EntryDelay = 0;        // type 0: byte 2
    std::uint8_t VerificationTime = 0;  // types 3 to 6: byte 2
    std::uint8_t AdcCorrection = 0;     // types 3 to 6: byte 1
    std::uint8_t OutputRelay = 1;       // type 7: byte 1
};

// Byte 0: the type (bits 0-2), the reaction (bits 4-5), linked with the next
// (bit 6) and with the previous loop (bit 7). Bytes 1 and 2 by type: 0 the
// exit and the entry delay; 3 to 6 the ADC correction and the verification
// time; 7 the output relay, 1 to maxRelay (another stored value reads as 1).
// Every meaning is read from the stored bytes; TLoop is the panel's record.
template <class TLoop>
TLoop ImageLoop(std::span<const std::uint8_t> image, std::size_t offset, std::uint8_t maxRelay) {
    const std::uint8_t b0 = image[offset], b1 = image[offset + 1], b2 = image[offset + 2];
    TLoop l;
    l.Type = b0 & 0x07;
    l.Reaction = (b0 >> 4) & 0x03;
    l.LinkedWithNext = ImageHas(b0, 6);
    l.LinkedWithPrevious = ImageHas(b0, 7);
    l.ExitDelay = b1;
    l.EntryDelay = b2;
    l.VerificationTime = b2;
    l.AdcCorrection = b1;
    l.OutputRelay = (b1 == 0 || b1 > maxRelay) ? 1 : b1;
    return l;
}

// Writes the bytes of the loop's type (the others as 0; the ADC correction
// only where the panel offers it). A type, reaction or relay out of range is
// refused (ImageRequire with imageName) before anything changes.
template <class TLoop>
void SetImageLoop(std::span<std::uint8_t> image, std::size_t offset, const TLoop& l, std::uint8_t maxRelay,
                  bool adcOffered, const char* imageName) {
    ImageRequire(l.Type <= 7, imageName, "loop type");
    ImageRequire(l.Reaction <= 3, imageName, "loop reaction");
    if (l.Type == 7) ImageRequire(l.OutputRelay >= 1 && l.OutputRelay <= maxRelay, imageName, "output relay");
    std::uint8_t b1 = 0, b2 = 0;
    switch (l.Type) {
        case 0:
            b1 = l.ExitDelay;
            b2 = l.EntryDelay;
            break;
        case 7: b1 = l.OutputRelay; break;
        case 3:
        case 4:
        case 5:
        case 6:
            b1 = adcOffered ? l.AdcCorrection : 0;
            b2 = l.VerificationTime;
            break;
        default: break;
    }
    image[offset] = static_cast<std::uint8_t>(l.Type | (l.Reaction << 4) | ImageFlag(l.LinkedWithNext, 6) |
                                              ImageFlag(l.LinkedWithPrevious, 7));
    image[offset + 1] = b1;
    image[offset + 2] = b2;
}

// ---- the image classes' common part -------------------------------------------

// What every program image holds the same way: its revision, its bytes and
// the program stream (the family byte, then the image); a panel's image adds
// its service-key list, a part of the image as a stream of its own.
class TProgramImage {
public:
    virtual ~TProgramImage() = default;
    // Zeroes the whole program (what each image keeps is its own rule).
    virtual void ClearProgram() = 0;
    bool HasServiceKeyList() const { return FKeyListSize > 0; }
    std::uint8_t Revision() const { return FRevision; }
    std::size_t Size() const { return FData.size(); }
    std::span<const std::uint8_t> Bytes() const { return FData; }

    // Load: false, and the image unchanged, for an absent or empty stream,
    // another family byte or a stream that cannot be read; otherwise the
    // image is zeroed and filled from position 1 with up to its size, whatever
    // revision the stream came from.
    bool LoadProgramFromStream(TQoStream* stream) { return ImageLoadProgram(stream, FFamilyByte, FData); }
    // Save: the stream becomes the family byte and the whole image, position 0.
    bool SaveProgramToStream(TQoMemoryStream& stream) const { return ImageSaveProgram(stream, FFamilyByte, FData); }

    // The service-key list (a panel's police keys, then its electrician
    // keys); empty for an image without one. Load: false for an absent or
    // empty stream; otherwise those bytes are zeroed and filled from position
    // 0 with up to the list's size.
    bool SaveServiceKeyListToStream(TQoMemoryStream& stream) const { return ImageSavePart(stream, ServiceKeyList()); }
    bool LoadServiceKeyListFromStream(TQoStream* stream) {
        return ImageLoadPart(stream, std::span(FData).subspan(FKeyListOffset, FKeyListSize));
    }

protected:
    // An all-zero image of `size` bytes; the service-key list, if any, at
    // keyListOffset.
    TProgramImage(const TProgramImage&) = default;
    TProgramImage& operator=(const TProgramImage&) = default;
    TProgramImage(std::uint8_t familyByte, std::uint8_t revision, std::size_t size, std::size_t keyListOffset = 0,
                  std::size_t keyListSize = 0)
        : FRevision(revision),
          FData(size, 0),
          FFamilyByte(familyByte),
          FKeyListOffset(keyListOffset),
          FKeyListSize(keyListSize) {}

    std::uint8_t At(std::size_t offset) const { return FData[offset]; }
    std::uint8_t& At(std::size_t offset) { return FData[offset]; }
    void Zero(std::size_t from, std::size_t to) { ImageZero(FData, from, to); }  // inclusive, within the image
    std::span<const std::uint8_t> ServiceKeyList() const {
        return std::span(FData).subspan(FKeyListOffset, FKeyListSize);
    }

    std::uint8_t FRevision;
    std::vector<std::uint8_t> FData;

private:
    std::uint8_t FFamilyByte;
    std::size_t FKeyListOffset;
    std::size_t FKeyListSize;
};
