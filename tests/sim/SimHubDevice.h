#pragma once
// The hub with its own memory, status, event log, program, master code and
// clock, on top of the forwarding of HubModel (SimHub.h). Panels and power
// supplies sit behind it (Attach); its program's child table lists them.
//
// Its own commands (hub-mode frame, echo first):
//   1 identification; 3 status: log number (4), inbox count (1);
//   5 code (7), mode -> result; 11 flag -> bare echo (master mode);
//   6 / 31 address (2), count, 0 -> echo, four bytes, data;
//   7 / 32 address (2), count, 0, data -> bare echo;
//   8 -> device time (4); 9 code (7), device time (4) -> result;
//   10 record number (4), 1 -> echo, number (4), 0, source, time (4), code,
//      two arguments, loop set (6): 20 bytes;
//   18 code (7), new code (7) -> result.
// The log holds the last kLogCapacity records, numbered from 0 (oldest);
// any other number (0xFFFFFFFF included) is answered with an empty record
// (code 0), which ends a log read.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/QoCommon.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimPanel.h"

namespace qorsim {

struct HubLogRecord {
    std::uint8_t Source = 0;  // 0: the hub itself, 1..32: the device of that place
    std::uint32_t Time = 0;   // device seconds
    std::uint8_t Code = 1;
    std::uint8_t Arg1 = 0;
    std::uint8_t Arg2 = 0;
    TQoLoopMask Loops{};
};

// The master code, master mode and clock are those a panel keeps.
struct HubDeviceState : MasterClockState {
    HubDeviceState() { MasterCode = CodeKey("1234"); }

    // 0..255: the program; 128..255 its child table.
    std::vector<std::uint8_t> Memory = std::vector<std::uint8_t>(4096, 0);
    std::vector<std::uint8_t> RFMemory = std::vector<std::uint8_t>(256, 0);

    // Record n is Log[n]; the log number reported is the record count
    // unless LogNumOverride says otherwise.
    std::vector<HubLogRecord> Log;
    std::optional<std::uint32_t> LogNumOverride;
    // Every record number is answered with a record (a hub whose count runs
    // away): a log read must still end.
    bool EndlessLog = false;
    std::uint8_t InboxMsgCount = 0;
    std::optional<Bytes> StatusOverride;  // command 3's bytes after the echo

    // What the hub was asked: log record numbers, and the address of every
    // memory write (command 7), in order.
    std::vector<std::uint32_t> LogRequests;
    std::vector<std::uint16_t> MemoryWrites;
};

class HubDeviceModel : public HubModel {
public:
    static constexpr std::size_t kLogCapacity = 1024;
    static constexpr std::size_t kChildTableOffset = 128;

    HubDeviceModel() = default;
    explicit HubDeviceModel(HubState hub, HubDeviceState state = {})
        : HubModel(std::move(hub)), Device(std::move(state)) {}

    // The child table of the program: these IDs, then zeros.
    void SetChildTable(const std::vector<std::uint32_t>& ids);
    // The 32 entries as they stand.
    std::vector<std::uint32_t> ChildTable() const;
    std::uint32_t LogNum() const;
    std::uint32_t ClockNow() const;

    HubDeviceState Device;

protected:
    std::optional<Bytes> AnswerOwn(const Bytes& request) override;

private:
    Bytes LogReply(std::uint32_t number);
};

}  // namespace qorsim
