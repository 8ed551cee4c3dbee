#pragma once
// A Pelna control panel (family 0x10) with real memory for its revision and
// variant, its event-log ring, user keys and master code.
//
// Memory: the panel answers memory requests (6, 7) only inside its own
// memory: device addresses 0 up to its image size (at most 1024) and, on the
// large panel (revision 7 with 6 loops), 16384 to 65535. A request that
// reaches past it gets no answer. The master code is the 7 bytes at address
// 8: State.MasterCode is the code the panel checks, memory at 8 follows it
// before every request, and a memory write there changes it (so does
// SetImage). The user keys lie at their addresses (core/QoMemoryMap.h).
//
// Its own commands:
//   2  -> 2, upgrade, configuration byte (bit 6: the 512-record log)
//   3  -> 3, ten status bytes, log number (2 bytes; 1 byte with ShortStatus)
//   15 -> 15, the 8-byte feature block
//   16 n (2) -> 16, n (2), device time (4), code, two arguments, loops 1-8;
//            silent for a number past the ring
// Everything else is PanelModel's.
#include <array>
#include <cstdint>
#include <vector>

#include "core/QoCommon.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimPanel.h"

namespace qorsim {

// One place of a Pelna panel's log ring; Code 0 is an empty place.
struct PelnaLogRecord {
    std::uint32_t Time = 0;  // device seconds
    std::uint8_t Code = 0;
    std::uint8_t Arg1 = 0;
    std::uint8_t Arg2 = 0;
    std::uint8_t Loops = 0;  // loops 1 to 8
};

struct PelnaState {
    std::uint8_t Config = 0;
    std::array<std::uint8_t, 8> Feature{};
    // Status replies of 12 bytes, the log number in one byte.
    bool ShortStatus = false;
    // The log ring: Ring() sizes it to the panel's log length. The newest
    // record's number is State.Status.LogNum.
    std::vector<PelnaLogRecord> Log;
    bool Logged = false;  // some record was ever added
};

class PelnaModel : public PanelModel {
public:
    explicit PelnaModel(std::uint32_t id = 0x10000001, std::uint8_t upgrade = 0x06, const TQoKey& code = CodeKey("1"));

    // The low nibble of the upgrade byte, 0 read as 5; the variant of the ID.
    std::uint8_t Revision() const;
    std::uint8_t Variant() const;
    std::size_t ImageSize() const;
    std::uint32_t LogLength() const;
    // Whether Count bytes from Address lie in the panel's memory.
    bool InMemory(std::size_t Address, std::size_t Count) const;

    // The program image as the panel holds it (image offsets mapped to device
    // addresses), and its replacement.
    std::vector<std::uint8_t> Image() const;
    void SetImage(const std::vector<std::uint8_t>& image);

    // The ring, sized to the log length.
    std::vector<PelnaLogRecord>& Ring();
    // Puts a record after the newest and makes it the newest.
    void AddEvent(const PelnaLogRecord& record);

    PelnaState Pelna;

protected:
    std::optional<Bytes> Answer(const Bytes& request) override;
    Bytes StatusReply() const override;
};

}  // namespace qorsim
