#pragma once
// A control panel as the link sees it: the commands every panel model
// answers (identification, status, master code and master mode, clock,
// memory and radio-module memory, ADC channels, relays, activators, the last
// key, device commands).
//
// The Pelna and Vistor models build on it: they set the state (ID and
// variant, memory size, status layout) and override Answer() for their own
// commands (configuration, feature block, event log, ...), handing every
// other request to PanelModel::Answer. All state is public and is read or
// changed under the LinkSim's lock (or the hub's) while the simulation runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/QoCommon.h"
#include "tests/sim/SimDevice.h"
#include "tests/sim/SimKinds.h"

namespace qorsim {

// A master code from its digits ("1234" -> '1','2','3','4',0,0,0).
TQoKey CodeKey(const char* digits);
// The option --code of a qosim kind: 1 to 7 decimal digits (Fallback when
// not given); false with a message otherwise.
bool CodeOption(const SimArgs& args, const char* fallback, TQoKey& code, std::string& error);
// The PC's time now in device seconds, where a simulated clock starts.
std::uint32_t DeviceTimeNow();
// The 44 bytes of a status record, as command 3 of a Vistor panel carries it.
Bytes StatusBytes(const TQoStatusData& status);

// Little-endian fields of requests and replies.
std::uint32_t U32At(const Bytes& b, std::size_t offset);
void PutU32(Bytes& out, std::uint32_t v);
TQoKey KeyAt(const Bytes& b, std::size_t offset);

// What a panel and the hub keep alike: the master code, master mode and the
// clock, and the commands that use them (echo first):
//   5 code (7), mode -> result; 11 flag -> bare echo (master mode);
//   8 -> device time (4); 9 code (7), device time (4) -> result;
//   18 code (7), new code (7) -> result.
struct MasterClockState {
    TQoKey MasterCode{};

    // Master mode: opened by command 5 with the right code, closed by 11.
    bool MasterMode = false;
    std::uint8_t OpenedWithMode = 0;
    // The flag byte of every close request, in order; -1 when a request came
    // without one.
    std::vector<int> CloseFlags;

    // Clock: device seconds (since 1970, local standard time). When running,
    // it advances with the steady clock from the moment it was last set.
    std::uint32_t DeviceTime = 0;
    bool ClockRunning = false;
    std::chrono::steady_clock::time_point ClockSetAt = std::chrono::steady_clock::now();

    // The clock as the device reads it now.
    std::uint32_t ClockNow() const;
    // The clock set to the PC's time and running.
    void StartClockNow();
    // The request carries the master code at offset.
    bool CodeAt(const Bytes& request, std::size_t offset) const;
    // Answers commands 5, 8, 9, 11 and 18 (reply: nullopt for a request of
    // the wrong length); false, reply untouched, for any other command.
    bool Answer(const Bytes& request, std::optional<Bytes>& reply);
};

struct PanelState : MasterClockState {
    PanelState() { MasterCode = CodeKey("1"); }

    std::uint32_t ID = 0x18000001;
    std::uint8_t Upgrade = 0x04;  // low nibble: revision

    // Command 3 answers the echo and these bytes (by default a full status record).
    TQoStatusData Status{};
    std::optional<Bytes> StatusOverride;

    std::vector<std::uint8_t> Memory = std::vector<std::uint8_t>(65536, 0);
    std::vector<std::uint8_t> RFMemory = std::vector<std::uint8_t>(256, 0);
    // Memory requests are answered only in master mode when set.
    bool MemoryNeedsMasterMode = false;

    std::vector<std::uint8_t> ADC = {10, 20, 30, 40};  // channel n: ADC[n]
    // Two bytes per relay, relay 1 first; bit 4 of the first byte: on.
    std::vector<std::uint8_t> Relays = std::vector<std::uint8_t>(8, 0);
    // The last command each activator got (activator n: Activators[n - 1]).
    std::vector<std::uint8_t> Activators = std::vector<std::uint8_t>(4, 0xFF);

    TQoKey LastKey{};
    // Device commands (4): the key type of each known key (0: unknown key),
    // and the extra byte answered to command codes 0, 2 and 3 when set.
    std::vector<std::pair<TQoKey, std::uint8_t>> KeyTypes;
    std::optional<std::uint8_t> DeviceCmdExtra;
    Bytes LastDeviceCmd;
};

class PanelModel : public DeviceModel {
public:
    PanelModel() = default;
    explicit PanelModel(PanelState state) : State(std::move(state)) {}

    std::uint32_t ID() const override { return State.ID; }
    // The reply of Answer(), bent by the next injected fault.
    std::optional<Bytes> Handle(const Bytes& request) override;

    // The clock as the panel reads it now.
    std::uint32_t ClockNow() const;
    bool CodeAt(const Bytes& request, std::size_t offset) const;

    PanelState State;
    ModelFaults Faults;

protected:
    // The reply to one request (echo first), or nullopt for silence. Models
    // override it for their own commands and pass the rest on.
    virtual std::optional<Bytes> Answer(const Bytes& request);
    // Command 3's reply.
    virtual Bytes StatusReply() const;
};

}  // namespace qorsim
