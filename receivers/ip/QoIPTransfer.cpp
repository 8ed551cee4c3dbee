// Program transfers of the IP object and the IP hub.
#include "receivers/ip/QoIPTransfer.h"

#include <algorithm>
#include <array>

#include "core/QoFamily.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/ip/QoIPUse.h"

namespace {

// Image offset from which the large Pelna layout moves its blocks into the upper device range;
// AddBlocks receives it as upperFrom.
constexpr std::uint32_t kPelnaUpperOffset = 1024;
// Added to each image offset at or past kPelnaUpperOffset to get the device address: offset 1024
// lies at 1024 + 0x3C00 = 0x4000.
constexpr std::uint32_t kPelnaUpperShift = 0x3C00;

// Blocks of size bytes from offset first up to total; the last carries what
// remains. Device addresses: the offset, or offset + shift from upperFrom on.
void AddBlocks(std::vector<TIPBlock>& out, std::size_t first, std::size_t total, std::size_t size,
               std::size_t upperFrom = SIZE_MAX) {
    // Example: first 16, total 1008, size 16 gives 62 blocks at offsets 16 to 992 of 16 bytes
    // each; with total 1010 one more block at 1008 carries 2 bytes.
    for (std::size_t offset = first; offset < total; offset += size) {
        const std::size_t n = std::min(size, total - offset);
        // The address is cut to 16 bits below; the largest Pelna offset, 50160, plus 0x3C00 is
        // 65520, which still fits.
        const std::size_t address = offset >= upperFrom ? offset + kPelnaUpperShift : offset;
        out.push_back({offset, static_cast<std::uint16_t>(address), static_cast<std::uint8_t>(n)});
    }
}

// Drives an optional progress bar in percent; each method does nothing without a bar, and the
// destructor sets the bar back to zero on every exit, failed or not.
class TProgress {
public:
    explicit TProgress(TQoProgress* p) : FP(p) {}
    void Start() {
        if (!FP) return;
        FP->SetRange(0, 100);
        FP->SetPosition(0);
    }
    void Step(std::size_t done, std::size_t total) {
        if (!FP) return;
        // Called once per block, and a block exists only below its layout's total, so total is
        // never zero here; for example 512 of 1024 shows 50.
        FP->SetPosition(static_cast<int>(done * 100 / total));
        FP->ProcessMessages();
    }
    void Finish() {
        if (!FP) return;
        FP->SetPosition(100);
        FP->Repaint();
    }
    ~TProgress() {
        if (FP) FP->SetPosition(0);
    }

private:
    TQoProgress* FP;
};

}  // namespace

// The low nibble of the upgrade byte wins, so upgrade 0x37 gives 7; a zero nibble falls back by
// family: 5 for 0x10, 4 for 0x18, 0 otherwise.
std::uint8_t IPRevision(std::uint8_t family, std::uint8_t upgrade) {
    const auto r = static_cast<std::uint8_t>(upgrade & 0x0F);
    if (r != 0) return r;
    return family == 0x10 ? 5 : family == 0x18 ? 4 : 0;
}

std::optional<TIPLayout> IPPanelLayout(std::uint8_t family, std::uint8_t revision, std::uint8_t subModel) {
    TIPLayout l;
    if (family == 0x10) {
        // Only revision 7 qualifies; its sub-models 0x20 and 0x30 keep the 1024-byte layout, as
        // does revision 6.
        const bool large = revision == 7 && subModel != 0x20 && subModel != 0x30;
        l.Total = revision <= 5 ? 1008 : large ? 50176 : 1024;
        AddBlocks(l.Read, 0, l.Total, 16, kPelnaUpperOffset);
        if (!large) {
            // Writes start at offset 16, so the first 16 bytes are read but never sent.
            AddBlocks(l.Write, 16, l.Total, 16);
        } else {
            // One 48-byte block covers offsets 16 to 63, then 64-byte blocks follow from 64; both
            // reads and writes shift their device addresses from offset 1024 on.
            l.Write.push_back({16, 16, 48});
            AddBlocks(l.Write, 64, l.Total, 64, kPelnaUpperOffset);
        }
        return l;
    }
    if (family == 0x18) {
        l.Total = revision <= 3 ? 3424 : revision <= 5 ? 5448 : 5480;
        AddBlocks(l.Read, 0, l.Total, 32);
        // For revisions up to 5 the boundary 12832 exceeds the total, so every write block is 16
        // bytes; from revision 6 a single 8-byte block covers 5472 to 5480.
        const std::size_t boundary = revision <= 5 ? 12832 : 5472;
        AddBlocks(l.Write, 0, std::min(boundary, l.Total), 16);
        if (boundary < l.Total) AddBlocks(l.Write, boundary, l.Total, 8);
        return l;
    }
    return std::nullopt;
}

TIPLayout IPHubLayout() {
    TIPLayout l;
    l.Total = kIPHubImageSize;
    AddBlocks(l.Read, 0, l.Total, 16);
    // The hub reads and writes the same 16 blocks of 16 bytes, each at a device address equal to
    // its offset.
    l.Write = l.Read;
    return l;
}

std::size_t IPHubChildCount(const std::vector<std::uint8_t>& image) {
    std::size_t n = 0;
    // Entries of 4 bytes start at offset 128 and stop at the end of the image or at 256, whichever
    // comes first, so there are at most 32.
    for (std::size_t at = kIPHubChildTable; at + 4 <= std::min(image.size(), kIPHubImageSize); at += 4) {
        const std::uint32_t id = image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
                                 (static_cast<std::uint32_t>(image[at + 3]) << 24);
        const std::uint8_t family = static_cast<std::uint8_t>(id >> 24);
        // The count ends at the first zero or unknown-family entry, so later entries after such a
        // gap are not counted.
        if (id == 0 || (family != 0x10 && family != 0x18 && family != 0x60)) break;
        ++n;
    }
    return n;
}

// ---- reading ---------------------------------------------------------------

namespace {

// Reads the blocks into the stream after the family byte; every block must
// bring exactly the bytes asked, so the image is never shifted.
bool ReadBlocks(TQoIPBasicObject& o, const std::vector<TIPBlock>& blocks, std::size_t total, TQoMemoryStream& stream,
                TProgress& progress) {
    std::array<std::uint8_t, kIPBlockBufferSize> buffer{};
    for (const TIPBlock& b : blocks) {
        std::uint8_t size = b.Size;
        // Size is passed in and comes back as the bytes the device gave; a short block fails the
        // whole read, so later bytes never shift to wrong offsets.
        if (!o.ReadProgramBlock(b.Address, size, buffer.data()) || size != b.Size) return false;
        stream.WriteBuffer(buffer.data(), size);
        // Progress uses the block's end offset, so the last block reaches 100 percent.
        progress.Step(b.Offset + b.Size, total);
    }
    return true;
}

}  // namespace

// ---- the image, block by block ---------------------------------------------

bool TQoIPBasicObject::ReadImage(std::uint8_t Family, const TIPLayout& Layout, TQoMemoryStream& Stream,
                                 TQoProgress* ProgressBar) {
    TProgress progress(ProgressBar);
    progress.Start();
    Stream.Clear();
    // The family byte leads the stream; WriteImage sends a stream only when this byte matches the
    // device's family.
    Stream.WriteU8(Family);
    if (!ReadBlocks(*this, Layout.Read, Layout.Total, Stream, progress)) {
        // A failed read leaves an empty stream rather than a partial image.
        Stream.Clear();
        return false;
    }
    progress.Finish();
    Stream.SetPosition(0);
    return true;
}

namespace {

// The image after the family byte, padded with zeros or cut to total.
std::vector<std::uint8_t> ImageOf(const TQoMemoryStream& stream, std::size_t total) {
    // Skips the family byte; callers ensure at least one byte. A 500-byte stream against total
    // 1008 becomes 499 bytes plus 509 zeros.
    std::vector<std::uint8_t> image(stream.Bytes().begin() + 1, stream.Bytes().end());
    image.resize(total, 0);
    return image;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> TQoIPBasicObject::WriteImage(std::uint8_t Family, const TIPLayout* Layout,
                                                                      TQoMemoryStream& Stream,
                                                                      TQoProgress* ProgressBar) {
    TProgress progress(ProgressBar);
    progress.Start();
    // Repainted at once so the reset bar shows before the first block is sent.
    if (ProgressBar) ProgressBar->Repaint();
    // Another family's image, or a model without a layout: nothing is sent.
    if (Layout == nullptr || Stream.Bytes().empty() || Stream.Bytes()[0] != Family) return std::nullopt;
    // Sized to the total, so every write block's offset plus size stays inside the image.
    std::vector<std::uint8_t> image = ImageOf(Stream, Layout->Total);
    TQoIPController* c = Controller();
    for (const TIPBlock& b : Layout->Write) {
        // A failure stops at that block; blocks sent before it stay written on the device.
        if (!WriteProgramBlock(b.Address, b.Size, image.data() + b.Offset)) return std::nullopt;
        // Pauses after each block only when there is a controller, for as long as its settings
        // say.
        if (c != nullptr) c->Pause(*this, c->Settings().WriteBlockPauseMs);
        progress.Step(b.Offset + b.Size, Layout->Total);
    }
    progress.Finish();
    Stream.SetPosition(0);
    // Returned exactly as sent, padded or cut, so the hub syncs its children from what the device
    // now holds.
    return image;
}

namespace {

// A panel's layout by its identification.
std::optional<TIPLayout> PanelLayoutOf(std::uint32_t id, std::uint8_t upgrade) {
    const auto family = static_cast<std::uint8_t>(id >> 24);
    // The family is the ID's top byte; the sub-model is the high nibble of bits 16 to 23.
    return IPPanelLayout(family, IPRevision(family, upgrade), static_cast<std::uint8_t>((id >> 16) & 0xF0));
}

}  // namespace

bool TQoIPObject::ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    // Refuses the call under the receiver lock and counts a use of the object until the call
    // returns.
    const TIPCall call(*this);
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    if (Stream == nullptr || !ReadID(id, upgrade)) return false;
    const std::optional<TIPLayout> layout = PanelLayoutOf(id, upgrade);
    if (!layout) {
        // No layout for this device: the stream is cleared so no stale image remains.
        Stream->Clear();
        return false;
    }
    return ReadImage(static_cast<std::uint8_t>(id >> 24), *layout, *Stream, ProgressBar);
}

bool TQoIPHub::ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    const TIPCall call(*this);
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    if (Stream == nullptr || !ReadID(id, upgrade)) return false;
    if ((id >> 24) != kFamilyHub) {
        Stream->Clear();
        return false;
    }
    if (!ReadImage(kFamilyHub, IPHubLayout(), *Stream, ProgressBar)) return false;
    // Children follow the table in the image just read, without the family byte.
    SyncHubObjects(std::vector<std::uint8_t>(Stream->Bytes().begin() + 1, Stream->Bytes().end()));
    return true;
}

bool TQoIPObject::WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    const TIPCall call(*this);
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    if (Stream == nullptr || !ReadID(id, upgrade)) return false;
    const std::optional<TIPLayout> layout = PanelLayoutOf(id, upgrade);
    // A missing layout is passed as null, which makes WriteImage send nothing and this call return
    // false.
    return WriteImage(static_cast<std::uint8_t>(id >> 24), layout ? &*layout : nullptr, *Stream, ProgressBar)
        .has_value();
}

bool TQoIPHub::WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) {
    const TIPCall call(*this);
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    if (Stream == nullptr || !ReadID(id, upgrade)) return false;
    const TIPLayout layout = IPHubLayout();
    const std::optional<std::vector<std::uint8_t>> image = WriteImage(static_cast<std::uint8_t>(id >> 24), &layout,
                                                                      *Stream, ProgressBar);
    if (!image) return false;
    // The children follow the table that was just written.
    SyncHubObjects(*image);
    return true;
}

void TQoIPHub::SyncHubObjects(const std::vector<std::uint8_t>& image) {
    const std::size_t n = IPHubChildCount(image);
    const std::size_t h = ItemCount();  // HubObjectCount wraps past 255
    if (n > 0 && h == 0) {
        for (std::size_t id = 1; id <= n; ++id) AddHubObject(static_cast<std::uint8_t>(id), {});
    } else if (n > 0 && h < n) {
        for (std::size_t id = h; id <= n; ++id) AddHubObject(static_cast<std::uint8_t>(id), {});
    } else if (n > 0 && h > n) {
        // Removes IDs from h down to n + 1, the highest first.
        for (std::size_t id = h; id > n; --id) RemoveHubObjectByID(static_cast<std::uint8_t>(id));
    } else if (n == 0) {
        // No child entries: removes the last object until none remain; the loop also stops if a
        // removal leaves the count unchanged, so it cannot spin.
        while (HubObjectCount() > 0) {
            const std::uint8_t before = HubObjectCount();
            RemoveHubObject(GetHubObjectByIndex(static_cast<std::uint8_t>(before - 1)));
            if (HubObjectCount() == before) break;
        }
    }
}
