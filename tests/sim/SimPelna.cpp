// The Pelna panel model, and the qosim kind "pelna".
#include "tests/sim/SimPelna.h"

#include <algorithm>

#include "core/QoMemoryMap.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

namespace {

// The master code's place in device memory. The constructor, SetImage and Answer keep the 7 bytes
// there in step with State.MasterCode.
constexpr std::size_t kCodeAddress = kPelnaMasterCodeAddress;

}  // namespace

PelnaModel::PelnaModel(std::uint32_t id, std::uint8_t upgrade, const TQoKey& code) {
    State.ID = id;
    State.Upgrade = upgrade;
    State.MasterCode = code;
    // Memory holds the code from the start, so a read at the code address gives back the code the
    // panel checks even before any request.
    std::copy(code.begin(), code.end(), State.Memory.begin() + kCodeAddress);
}

std::uint8_t PelnaModel::Revision() const {
    const std::uint8_t nibble = State.Upgrade & 0x0F;
    // For example, upgrade 0x06 gives revision 6, and 0x30 has a zero low nibble, so it reads as
    // 5.
    return nibble == 0 ? 5 : nibble;
}

std::uint8_t PelnaModel::Variant() const { return DeviceVariantOfID(State.ID); }

std::size_t PelnaModel::ImageSize() const { return PelnaImageSize(Revision(), Variant()); }

// The log length depends on Pelna.Config as well as on the revision and variant. Changing any of
// them changes the length, and Ring() resizes the log on its next call.
std::uint32_t PelnaModel::LogLength() const { return PelnaLogLength(Revision(), Variant(), Pelna.Config); }

bool PelnaModel::InMemory(std::size_t Address, std::size_t Count) const {
    // The low range is capped at 1024 bytes even when the image is larger. For example, with a
    // 512-byte image, 20 bytes at address 500 end at 520. That is past the low range, so the
    // request is in memory only if the panel has large memory, the address lies at or above
    // kPelnaUpperKeyAddress, and the end is at most 65536. A request that straddles the two ranges
    // is refused.
    const std::size_t low = std::min<std::size_t>(ImageSize(), 1024);
    if (Address + Count <= low) return true;
    return PelnaHasLargeMemory(Revision(), Variant()) && Address >= kPelnaUpperKeyAddress && Address + Count <= 65536;
}

std::vector<std::uint8_t> PelnaModel::Image() const {
    std::vector<std::uint8_t> image(ImageSize());
    // Each image offset is read from the device address that PelnaDeviceAddress maps it to, so the
    // result is in image order whatever the memory layout.
    for (std::size_t o = 0; o < image.size(); ++o)
        image[o] = State.Memory[*PelnaDeviceAddress(Revision(), Variant(), o)];
    return image;
}

void PelnaModel::SetImage(const std::vector<std::uint8_t>& image) {
    // At most ImageSize bytes are copied; a shorter image leaves the rest of memory as it was.
    for (std::size_t o = 0; o < image.size() && o < ImageSize(); ++o)
        State.Memory[*PelnaDeviceAddress(Revision(), Variant(), o)] = image[o];
    // Reloading the code from memory means an image that carries a different code changes the code
    // the panel checks.
    std::copy_n(State.Memory.begin() + kCodeAddress, State.MasterCode.size(), State.MasterCode.begin());
}

std::vector<PelnaLogRecord>& PelnaModel::Ring() {
    // resize keeps the records at the front. It drops records past the new length, or adds empty
    // ones with Code 0.
    if (Pelna.Log.size() != LogLength()) Pelna.Log.resize(LogLength());
    return Pelna.Log;
}

void PelnaModel::AddEvent(const PelnaLogRecord& record) {
    auto& ring = Ring();
    // The first record ever added goes to slot 0; each later one goes after LogNum and wraps. For
    // example, in a 256-place ring with LogNum 255, the next record lands in slot 0. Logged is
    // what separates "no record yet" from "newest at slot 0".
    const std::uint32_t slot = Pelna.Logged ? (State.Status.LogNum + 1) % ring.size() : 0;
    ring[slot] = record;
    State.Status.LogNum = slot;
    Pelna.Logged = true;
}

Bytes PelnaModel::StatusReply() const {
    // An override replaces everything after the echo byte.
    if (State.StatusOverride) {
        Bytes out{3};
        out.insert(out.end(), State.StatusOverride->begin(), State.StatusOverride->end());
        return out;
    }
    const TQoStatusData& s = State.Status;
    // Only the first byte of each mask array is sent.
    Bytes out{3,
              s.ZoneOnGuardMask[0],
              s.LoopOnGuardMask[0],
              s.AlarmLevel1Status.AlarmMask,
              s.AlarmLevel1Status.LoopMask[0],
              s.AlarmLevel2Status.AlarmMask,
              s.AlarmLevel2Status.LoopMask[0],
              s.TroubleStatus.AlarmMask,
              s.TroubleStatus.LoopMask[0],
              s.WarningStatus.AlarmMask,
              s.WarningStatus.LoopMask[0],
              static_cast<std::uint8_t>(s.LogNum)};
    // The full reply is 13 bytes, with the log number low byte first; for example, LogNum 0x0123
    // sends 0x23, then 0x01. ShortStatus stops at the 0x23, 12 bytes in all.
    if (!Pelna.ShortStatus) out.push_back(static_cast<std::uint8_t>(s.LogNum >> 8));
    return out;
}

std::optional<Bytes> PelnaModel::Answer(const Bytes& request) {
    const std::uint8_t command = request[0];
    const std::size_t n = request.size();
    switch (command) {
        case 2:
            if (n != 1) return std::nullopt;
            return Bytes{2, State.Upgrade, Pelna.Config};
        case 15: {
            if (n != 1) return std::nullopt;
            Bytes reply{15};
            reply.insert(reply.end(), Pelna.Feature.begin(), Pelna.Feature.end());
            return reply;
        }
        case 16: {
            if (n != 3) return std::nullopt;
            // The record number is little-endian: bytes 0x2C then 0x01 give 300. In a 256-place
            // ring that number is past the end, so the request gets no answer.
            const std::size_t number = request[1] | (request[2] << 8);
            auto& ring = Ring();
            if (number >= ring.size()) return std::nullopt;
            const PelnaLogRecord& r = ring[number];
            return Bytes{16,
                         request[1],
                         request[2],
                         static_cast<std::uint8_t>(r.Time),
                         static_cast<std::uint8_t>(r.Time >> 8),
                         static_cast<std::uint8_t>(r.Time >> 16),
                         static_cast<std::uint8_t>(r.Time >> 24),
                         r.Code,
                         r.Arg1,
                         r.Arg2,
                         r.Loops};
        }
        case 6:
        case 7: {
            // The bounds check runs before PanelModel::Answer sees the request, so a request
            // outside the panel's memory gets no answer at all.
            if (n < 4) return std::nullopt;
            const std::size_t count = request[1];
            const std::size_t address = request[2] | (request[3] << 8);
            if (!InMemory(address, count)) return std::nullopt;
            // The code the panel checks is the one in its memory.
            std::copy(State.MasterCode.begin(), State.MasterCode.end(), State.Memory.begin() + kCodeAddress);
            std::optional<Bytes> reply = PanelModel::Answer(request);
            // Copying back after the request means a memory write over those 7 bytes becomes the
            // code the panel checks; a read leaves both copies as they were.
            std::copy_n(State.Memory.begin() + kCodeAddress, State.MasterCode.size(), State.MasterCode.begin());
            return reply;
        }
        default: {
            // Requests not handled above go to PanelModel::Answer. Memory at the code address is
            // rewritten after every one of them.
            std::optional<Bytes> reply = PanelModel::Answer(request);
            // Command 18 changes the code the panel keeps in memory.
            std::copy(State.MasterCode.begin(), State.MasterCode.end(), State.Memory.begin() + kCodeAddress);
            return reply;
        }
    }
}

// ---------------------------------------------------------------------------
// qosim pelna

namespace {

std::unique_ptr<SimRunner> StartPelna(const SimArgs& args, std::string& error) {
    if (!OnlyOptions(args, {"id", "upgrade", "code", "config", "events", "hub", "hub-id", kTransportOption}, error))
        return nullptr;
    std::uint32_t id = 0, upgrade = 0, config = 0, events = 0, hubID = 0;
    // Each option has its default and range here. The events option allows up to 16256, but the
    // log length caps the count later.
    if (!args.Number("id", 0x10000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 6, 255, upgrade, error) ||
        !args.Number("config", 0, 255, config, error) || !args.Number("events", 10, 16256, events, error) ||
        !args.Number("hub-id", 0x40000001, 0xFFFFFFFF, hubID, error))
        return nullptr;
    // The family is the ID's top byte. For example, 0x18000001 has family 0x18, so it is refused.
    if ((id >> 24) != 0x10) {
        error = "--id: a Pelna panel's ID begins with 0x10";
        return nullptr;
    }
    TQoKey code{};
    if (!CodeOption(args, "1", code, error)) return nullptr;
    auto panel = std::make_shared<PelnaModel>(id, static_cast<std::uint8_t>(upgrade), code);
    panel->Pelna.Config = static_cast<std::uint8_t>(config);
    // The clock starts at the PC's time and runs; the log holds the newest
    // events, one a minute up to now.
    panel->State.StartClockNow();
    const std::uint32_t now = panel->State.DeviceTime;
    // At most one ring's worth of events is created. For example, with the default of 10 events
    // and a longer ring, there are 10 records, timed from now-600 to now-60.
    const std::uint32_t count = std::min(events, panel->LogLength());
    for (std::uint32_t i = 0; i < count; ++i) {
        PelnaLogRecord r;
        // The events run oldest first: i = 0 is count minutes before now, and the last is one
        // minute before now. AddEvent therefore leaves the newest at LogNum = count-1.
        r.Time = now - 60 * (count - i);
        r.Code = static_cast<std::uint8_t>(1 + i % 40);
        r.Arg1 = static_cast<std::uint8_t>(1 + i % 6);
        // Code cycles through 1 to 40 and Arg1 through 1 to 6. Loops holds a single bit that moves
        // from bit 0 to bit 5.
        r.Loops = static_cast<std::uint8_t>(1u << (i % 6));
        panel->AddEvent(r);
    }

    auto sim = StartTransport(args, error);
    if (!sim) return nullptr;
    // The panel is attached only after the transport has started, either straight on the line or
    // behind a hub with the ID hubID.
    AddStraightOrBehindHub(*sim, panel, args.Has("hub"), hubID);
    return sim;
}

}  // namespace

SimKind PelnaKind() {
    return {"pelna",
            "[--id N] [--upgrade N] [--code DIGITS] [--config N] [--events N] [--hub] [--hub-id N] [--udp [ADDR:PORT]]"
            "  a Pelna panel, or one behind a hub",
            &StartPelna};
}

}  // namespace qorsim
