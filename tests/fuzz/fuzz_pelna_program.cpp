// Program files and panel reads: any stream loads into a Pelna image of any
// revision and variant, every item reads, and writing back what was read is
// accepted and settles after one pass.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/model/uPelnaProgramData.h"

namespace {

// Reads every item and sets it straight back: the common settings, then loops and zones together
// up to DeviceMaxLoopCount, access systems, activators, outputs, user keys, and police and
// electrician keys together up to kServiceKeyCount.
void WriteBackEverything(TPelnaProgramData& image) {
    image.SetCommonSettings(image.CommonSettings());
    for (int i = 0; i < image.DeviceMaxLoopCount(); ++i) {
        image.SetLoop(i, image.Loop(i));
        image.SetZone(i, image.Zone(i));
    }
    for (int i = 0; i < image.DeviceMaxACSCount(); ++i) image.SetAccessSystem(i, image.AccessSystem(i));
    for (int i = 0; i < TPelnaProgramData::kActivatorCount; ++i) image.SetActivator(i, image.Activator(i));
    for (int i = 0; i < TPelnaProgramData::kOutputCount; ++i) image.SetOutput(i, image.Output(i));
    for (int i = 0; i < image.DeviceMaxUserKeyCount(); ++i) image.SetUserKey(i, image.UserKey(i));
    for (int i = 0; i < TPelnaProgramData::kServiceKeyCount; ++i) {
        image.SetPoliceKey(i, image.PoliceKey(i));
        image.SetElectricianKey(i, image.ElectricianKey(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two header bytes are needed; each is masked to its low nibble, so revision and variant each
    // range over 0..15 whatever the input.
    if (size < 2) return 0;
    const std::uint8_t revision = data[0] & 0x0F;
    const std::uint8_t variant = data[1] & 0x0F;
    std::vector<std::uint8_t> bytes(data + 2, data + size);

    TQoMemoryStream stream(bytes);
    TPelnaProgramData created(revision, variant, stream);
    TPelnaProgramData image(revision, variant);
    const bool loaded = image.LoadProgramFromStream(&stream);
    // A load must succeed exactly when the first payload byte is kPelnaFamilyByte, and empty input
    // must fail; a successful load must give the same bytes as the image built from the stream.
    if (loaded != (!bytes.empty() && bytes[0] == kPelnaFamilyByte)) std::abort();
    if (loaded && !std::equal(image.Bytes().begin(), image.Bytes().end(), created.Bytes().begin())) std::abort();

    WriteBackEverything(image);
    // Snapshot after the first write-back; a second pass must leave every byte as it was, so
    // writing back what was read settles after one pass.
    const std::vector<std::uint8_t> once(image.Bytes().begin(), image.Bytes().end());
    WriteBackEverything(image);
    if (!std::equal(once.begin(), once.end(), image.Bytes().begin())) std::abort();

    TQoMemoryStream keys(bytes);
    // A fresh stream over the same bytes: loading the service key list must succeed exactly when
    // the payload is non-empty.
    if (image.LoadServiceKeyListFromStream(&keys) == bytes.empty()) std::abort();
    TQoMemoryStream saved;
    // A save must succeed and be one byte longer than the image's Size.
    if (!image.SaveProgramToStream(saved) || saved.Size() != image.Size() + 1) std::abort();
    return 0;
}
