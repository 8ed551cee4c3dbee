#pragma once
// A Vistor control panel (family 0x18) with real memory for its revision,
// its event-log ring, user keys and master code.
//
// Memory: device addresses 0 up to the image size of its revision (3424,
// 5448 or 5480 bytes); a memory request (6, 7) reaching past it gets no
// answer. User keys lie at 1368 + 16 (k - 1). The master code is
// State.MasterCode, changed by command 18.
//
// Log: a ring of LogLength() places (256 up to revision 3, 1024 after).
// State.Status.LogNum counts the records ever logged; record n lies in place
// n mod LogLength(). Command 10 answers the place of the number asked, so a
// number the panel never logged (the request for 0xFFFFFFFF that follows
// record 0 included) reads as the empty record (code 0) until the ring has
// wrapped.
//   10 n (4) -> 10, n (4), device time (4), code, two arguments, loops (6)
// Everything else is PanelModel's (status: the 44-byte record).
#include <cstdint>
#include <vector>

#include "core/QoCommon.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimPanel.h"

namespace qorsim {

// One place of a Vistor panel's log ring; Code 0 is an empty place.
struct VistorLogRecord {
    std::uint32_t Time = 0;  // device seconds
    std::uint8_t Code = 0;
    std::uint8_t Arg1 = 0;
    std::uint8_t Arg2 = 0;
    TQoLoopMask Loops{};
};

class VistorModel : public PanelModel {
public:
    explicit VistorModel(std::uint32_t id = 0x18000001, std::uint8_t upgrade = 0x06, const TQoKey& code = CodeKey("1"));

    // The low nibble of the upgrade byte, 0 read as 4.
    std::uint8_t Revision() const;
    std::size_t ImageSize() const;
    std::uint32_t LogLength() const;
    bool InMemory(std::size_t Address, std::size_t Count) const;

    std::vector<std::uint8_t> Image() const;
    void SetImage(const std::vector<std::uint8_t>& image);

    // The ring, sized to the log length.
    std::vector<VistorLogRecord>& Ring();
    // Logs a record as number State.Status.LogNum and counts it.
    void AddEvent(const VistorLogRecord& record);

    std::vector<VistorLogRecord> Log;

protected:
    std::optional<Bytes> Answer(const Bytes& request) override;
};

}  // namespace qorsim
