// The Vistor panel model, and the qosim kind "vistor".
#include "tests/sim/SimVistor.h"

#include <algorithm>

#include "core/QoMemoryMap.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

// Stores only the ID, upgrade byte and master code; revision, image size and log length all follow
// from the upgrade byte, and Log stays empty until Ring() sizes it.
VistorModel::VistorModel(std::uint32_t id, std::uint8_t upgrade, const TQoKey& code) {
    State.ID = id;
    State.Upgrade = upgrade;
    State.MasterCode = code;
}

// For example, upgrade 0x06 gives revision 6, and upgrade 0x10 has a low nibble of 0, so it gives
// revision 4.
std::uint8_t VistorModel::Revision() const {
    const std::uint8_t nibble = State.Upgrade & 0x0F;
    return nibble == 0 ? 4 : nibble;
}

std::size_t VistorModel::ImageSize() const { return VistorImageSize(Revision()); }

std::uint32_t VistorModel::LogLength() const { return VistorLogLength(Revision()); }

// The range fits when it ends at or before the image end: with an image of 3424 bytes, address
// 3420 with 4 bytes ends at 3424 and fits, but 5 bytes do not.
bool VistorModel::InMemory(std::size_t Address, std::size_t Count) const { return Address + Count <= ImageSize(); }

// State.Memory must hold at least ImageSize() bytes; bytes past the image are not part of the
// copy.
std::vector<std::uint8_t> VistorModel::Image() const {
    return std::vector<std::uint8_t>(State.Memory.begin(),
                                     State.Memory.begin() + static_cast<std::ptrdiff_t>(ImageSize()));
}

// Copies at most the image size: a shorter image leaves the rest of memory as it was, and a longer
// one is cut.
void VistorModel::SetImage(const std::vector<std::uint8_t>& image) {
    std::copy_n(image.begin(), std::min(image.size(), ImageSize()), State.Memory.begin());
}

// The size is checked on every call, so a changed upgrade byte reshapes the ring; a resize keeps
// the places below the new length and adds empty records (code 0).
std::vector<VistorLogRecord>& VistorModel::Ring() {
    if (Log.size() != LogLength()) Log.resize(LogLength());
    return Log;
}

// With a ring of 256 and LogNum 300 the record lands in place 44, and LogNum becomes 301.
void VistorModel::AddEvent(const VistorLogRecord& record) {
    auto& ring = Ring();
    ring[State.Status.LogNum % ring.size()] = record;
    ++State.Status.LogNum;
}

// The request must hold at least the command byte, which is read before any size check.
std::optional<Bytes> VistorModel::Answer(const Bytes& request) {
    const std::uint8_t command = request[0];
    const std::size_t n = request.size();
    switch (command) {
        case 10: {
            // Command 10 is exactly the command byte plus a 4-byte number; any other length gets
            // no answer.
            if (n != 5) return std::nullopt;
            // The number is little-endian; the top byte is widened first so that shifting it into
            // bit 31 stays unsigned.
            const std::uint32_t number = request[1] | (request[2] << 8) | (request[3] << 16) |
                                         (static_cast<std::uint32_t>(request[4]) << 24);
            auto& ring = Ring();
            // Any number maps to a place, so with a ring of 256 the number 0xFFFFFFFF reads place
            // 255.
            const VistorLogRecord& r = ring[number % ring.size()];
            Bytes reply{10,
                        request[1],
                        request[2],
                        request[3],
                        request[4],
                        static_cast<std::uint8_t>(r.Time),
                        static_cast<std::uint8_t>(r.Time >> 8),
                        static_cast<std::uint8_t>(r.Time >> 16),
                        static_cast<std::uint8_t>(r.Time >> 24),
                        r.Code,
                        r.Arg1,
                        r.Arg2};
            // The loop mask follows the 12 fixed bytes.
            reply.insert(reply.end(), r.Loops.begin(), r.Loops.end());
            return reply;
        }
        case 6:
        case 7:
            // Byte 1 is the count and bytes 2-3 the little-endian address; a range reaching past
            // the image gets no answer, and one inside it goes to the generic panel.
            if (n < 4 || !InMemory(request[2] | (request[3] << 8), request[1])) return std::nullopt;
            return PanelModel::Answer(request);
        default: return PanelModel::Answer(request);
    }
}

// ---------------------------------------------------------------------------
// qosim vistor

namespace {

std::unique_ptr<SimRunner> StartVistor(const SimArgs& args, std::string& error) {
    if (!OnlyOptions(args, {"id", "upgrade", "code", "events", "hub", "hub-id", kTransportOption}, error))
        return nullptr;
    std::uint32_t id = 0, upgrade = 0, events = 0, hubID = 0;
    if (!args.Number("id", 0x18000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 6, 255, upgrade, error) ||
        !args.Number("events", 10, 1024, events, error) || !args.Number("hub-id", 0x40000001, 0xFFFFFFFF, hubID, error))
        return nullptr;
    // The top byte of the ID is the family, which must be 0x18 for a Vistor panel.
    if ((id >> 24) != 0x18) {
        error = "--id: a Vistor panel's ID begins with 0x18";
        return nullptr;
    }
    TQoKey code{};
    if (!CodeOption(args, "1", code, error)) return nullptr;
    auto panel = std::make_shared<VistorModel>(id, static_cast<std::uint8_t>(upgrade), code);
    // The clock starts at the PC's time and runs; the log holds the newest
    // events, one a minute up to now.
    panel->State.StartClockNow();
    const std::uint32_t now = panel->State.DeviceTime;
    // Capping at the log length keeps the seeded records from wrapping the ring.
    const std::uint32_t count = std::min(events, panel->LogLength());
    for (std::uint32_t i = 0; i < count; ++i) {
        VistorLogRecord r;
        // With 10 events the first record is stamped 600 seconds before now and the last 60
        // seconds before.
        r.Time = now - 60 * (count - i);
        // Codes run 1 to 40 and never reach 0, so every seeded place reads as a logged record
        // rather than an empty one.
        r.Code = static_cast<std::uint8_t>(1 + i % 40);
        r.Arg1 = static_cast<std::uint8_t>(1 + i % 48);
        SetLoopInMask(static_cast<std::uint8_t>(i % 48), r.Loops, true);
        panel->AddEvent(r);
    }

    auto sim = StartTransport(args, error);
    if (!sim) return nullptr;
    // The transport is started first, and then the panel is attached to it, either directly or
    // behind a hub with hubID.
    AddStraightOrBehindHub(*sim, panel, args.Has("hub"), hubID);
    return sim;
}

}  // namespace

SimKind VistorKind() {
    return {"vistor",
            "[--id N] [--upgrade N] [--code DIGITS] [--events N] [--hub] [--hub-id N] [--udp [ADDR:PORT]]"
            "  a Vistor panel, or one behind a hub",
            &StartVistor};
}

}  // namespace qorsim
