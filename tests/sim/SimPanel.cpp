/*
 * Holds the little-endian byte helpers and the state and answers shared by the simulated panels.
 * MasterClockState::Answer serves the master-code, master-mode and clock commands for any model
 * that embeds it, and a claimed command never reaches the model's own switch. PanelModel::Handle
 * passes each non-empty request through Answer and then through the injected faults. Answer tries
 * the shared commands first and serves the panel-only ones in its own switch.
 */
#include "tests/sim/SimPanel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Clock.h"

namespace qorsim {

namespace {

void PutMask(Bytes& out, const TQoLoopMask& m) { out.insert(out.end(), m.begin(), m.end()); }

}  // namespace

// Low byte first, with no bounds check: the caller must have four bytes at offset.
std::uint32_t U32At(const Bytes& b, std::size_t offset) {
    return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies key.size() bytes with no bounds check; CodeAt checks the length before calling this.
TQoKey KeyAt(const Bytes& b, std::size_t offset) {
    TQoKey key{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

// Digits are stored as their ASCII bytes and the rest stays zero: "1234" fills the first four
// bytes.
TQoKey CodeKey(const char* digits) {
    TQoKey key{};
    for (std::size_t i = 0; i < key.size() && digits[i] != '\0'; ++i) key[i] = static_cast<std::uint8_t>(digits[i]);
    return key;
}

bool CodeOption(const SimArgs& args, const char* fallback, TQoKey& code, std::string& error) {
    const std::string digits = args.Text("code", fallback);
    // Only 1 to 7 decimal digits fit the key; "12345678" is refused.
    if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos) {
        error = "--code: 1 to 7 decimal digits";
        return false;
    }
    code = CodeKey(digits.c_str());
    return true;
}

// Gives 0 when the PC time cannot be converted.
std::uint32_t DeviceTimeNow() { return DateTimeToDeviceTime(qor::platform::Now()).value_or(0); }

// The zone and loop guard masks come first, then for each of the four alarm sets a mask byte and a
// loop mask, then the log number.
Bytes StatusBytes(const TQoStatusData& s) {
    Bytes out;
    PutMask(out, s.ZoneOnGuardMask);
    PutMask(out, s.LoopOnGuardMask);
    for (const TQoAlarmStruct* a : {&s.AlarmLevel1Status, &s.AlarmLevel2Status, &s.TroubleStatus, &s.WarningStatus}) {
        out.push_back(a->AlarmMask);
        PutMask(out, a->LoopMask);
    }
    PutU32(out, s.LogNum);
    return out;
}

std::uint32_t MasterClockState::ClockNow() const {
    // A stopped clock returns the stored time; a running one adds the whole seconds since it was
    // set: set to 1000, read 90.5 s later, it gives 1090.
    if (!ClockRunning) return DeviceTime;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ClockSetAt).count();
    return DeviceTime + static_cast<std::uint32_t>(elapsed);
}

void MasterClockState::StartClockNow() {
    DeviceTime = DeviceTimeNow();
    ClockSetAt = std::chrono::steady_clock::now();
    ClockRunning = true;
}

bool MasterClockState::CodeAt(const Bytes& request, std::size_t offset) const {
    // A request too short to hold 7 code bytes after offset never matches.
    return request.size() >= offset + 7 && KeyAt(request, offset) == MasterCode;
}

bool MasterClockState::Answer(const Bytes& request, std::optional<Bytes>& reply) {
    const std::uint8_t command = request[0];
    const std::size_t n = request.size();
    // A request of the wrong length goes unanswered; a wrong code gets result 0.
    const auto answer = [&](std::size_t length, bool needsCode, auto&& apply) {
        reply.reset();
        if (n != length) return true;
        if (needsCode && !CodeAt(request, 1)) {
            reply = Bytes{command, 0};
            return true;
        }
        reply = apply();
        return true;
    };
    switch (command) {
        case 5:  // code (7), mode
            // Only a correct code opens master mode and records the mode byte; a wrong code gets
            // result 0 and changes nothing.
            return answer(9, true, [&] {
                MasterMode = true;
                OpenedWithMode = request[8];
                return Bytes{5, 1};
            });
        case 8:
            return answer(1, false, [&] {
                Bytes out{8};
                PutU32(out, ClockNow());
                return out;
            });
        case 9:  // code (7), device time (4)
            return answer(12, true, [&] {
                // Resetting ClockSetAt makes the clock count on from the new time; whether it runs
                // is left as it was.
                DeviceTime = U32At(request, 8);
                ClockSetAt = std::chrono::steady_clock::now();
                return Bytes{9, 1};
            });
        case 11:  // flag (1); a request without it is still a close
            reply.reset();
            if (n > 2) return true;
            // A close with no flag byte is recorded as -1, so tests can tell it from every flag
            // value.
            CloseFlags.push_back(n == 2 ? request[1] : -1);
            MasterMode = false;
            reply = Bytes{11};
            return true;
        case 18:  // current code (7), new code (7)
            return answer(15, true, [&] {
                // The new code takes effect for the next request that checks it.
                MasterCode = KeyAt(request, 8);
                return Bytes{18, 1};
            });
        // Any other command is left for the model's own switch.
        default: return false;
    }
}

std::uint32_t PanelModel::ClockNow() const { return State.ClockNow(); }

bool PanelModel::CodeAt(const Bytes& request, std::size_t offset) const { return State.CodeAt(request, offset); }

std::optional<Bytes> PanelModel::Handle(const Bytes& request) {
    if (request.empty()) return std::nullopt;
    // An empty request gets no reply; every other answer, including none, goes through the
    // injected faults.
    return Faults.Apply(Answer(request));
}

Bytes PanelModel::StatusReply() const {
    Bytes out{3};
    const Bytes body = State.StatusOverride ? *State.StatusOverride : StatusBytes(State.Status);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<Bytes> PanelModel::Answer(const Bytes& request) {
    const std::uint8_t command = request[0];
    const std::size_t n = request.size();
    const auto result = [command](bool ok) { return Bytes{command, static_cast<std::uint8_t>(ok ? 1 : 0)}; };
    if (std::optional<Bytes> reply; State.Answer(request, reply)) return reply;
    switch (command) {
        case 1:
            if (n != 1) return std::nullopt;
            return IdentityReply(State.ID, State.Upgrade);
        case 3:
            if (n != 1) return std::nullopt;
            return StatusReply();
        case 4: {  // key (7), command, zone, filler: 1 byte on a Pelna panel, 6 on others
            // A Pelna ID (top byte 0x10) takes 1 filler byte, so its request is 11 bytes; any
            // other takes 6, giving 16.
            const std::size_t filler = (State.ID >> 24) == 0x10 ? 1 : 6;
            if (n != 10 + filler) return std::nullopt;
            State.LastDeviceCmd = request;
            const TQoKey key = KeyAt(request, 1);
            std::uint8_t type = 0;
            // When a key is listed more than once the last match wins; an unlisted key reports
            // type 0.
            for (const auto& [k, t] : State.KeyTypes)
                if (k == key) type = t;
            Bytes reply{4, type};
            const std::uint8_t code = request[8];
            // The extra byte is sent only for command codes 0, 2 and 3, and only when one is set.
            if ((code == 0 || code == 2 || code == 3) && State.DeviceCmdExtra) reply.push_back(*State.DeviceCmdExtra);
            return reply;
        }
        case 6:
        case 31: {  // count, address (2) -> echo, three bytes, data
            if (n != 4) return std::nullopt;
            // With MemoryNeedsMasterMode set, reads and writes get no reply until command 5 has
            // opened master mode.
            if (State.MemoryNeedsMasterMode && !State.MasterMode) return std::nullopt;
            const auto& memory = command == 6 ? State.Memory : State.RFMemory;
            const std::size_t count = request[1];
            // The panel frame puts the count first, then the address, low byte first: the reverse
            // of the hub frame.
            const std::size_t address = request[2] | (request[3] << 8);
            // The reply is 4 header bytes plus the data, so a count above 251 is refused.
            if (address + count > memory.size() || count + 4 > 255) return std::nullopt;
            Bytes reply{command, 0, 0, 0};
            reply.insert(reply.end(), memory.begin() + static_cast<std::ptrdiff_t>(address),
                         memory.begin() + static_cast<std::ptrdiff_t>(address + count));
            return reply;
        }
        case 7:
        case 32: {  // count, address (2), data -> bare echo
            if (n < 4) return std::nullopt;
            if (State.MemoryNeedsMasterMode && !State.MasterMode) return std::nullopt;
            auto& memory = command == 7 ? State.Memory : State.RFMemory;
            const std::size_t count = request[1];
            const std::size_t address = request[2] | (request[3] << 8);
            if (n != 4 + count || address + count > memory.size()) return std::nullopt;
            std::copy(request.begin() + 4, request.end(), memory.begin() + static_cast<std::ptrdiff_t>(address));
            return Bytes{command};
        }
        case 12: {
            if (n != 1) return std::nullopt;
            Bytes reply{12};
            reply.insert(reply.end(), State.LastKey.begin(), State.LastKey.end());
            return reply;
        }
        case 13: {
            if (n != 1) return std::nullopt;
            Bytes reply{13};
            reply.insert(reply.end(), State.Relays.begin(), State.Relays.end());
            return reply;
        }
        case 14: {  // code (7), relay command, relay number
            if (n != 10) return std::nullopt;
            const std::size_t relay = request[9];
            // Relays are numbered from 1 and use two bytes each, the state in the first: relay 3
            // is byte 4; relay 0 or one past the table gets result 0.
            if (!CodeAt(request, 1) || relay == 0 || 2 * relay > State.Relays.size()) return result(false);
            std::uint8_t& state = State.Relays[2 * (relay - 1)];
            // Commands 0, 1 and 2 clear, set and toggle bit 0x10 of the state byte; any other
            // command is accepted and changes nothing.
            switch (request[8]) {
                case 0: state = static_cast<std::uint8_t>(state & ~0x10); break;
                case 1: state = static_cast<std::uint8_t>(state | 0x10); break;
                case 2: state = static_cast<std::uint8_t>(state ^ 0x10); break;
                default: break;  // accepted, nothing to switch
            }
            return result(true);
        }
        case 17:  // channel -> channel, value
            // A channel index past the ADC table gets no reply.
            if (n != 2 || request[1] >= State.ADC.size()) return std::nullopt;
            return Bytes{17, request[1], State.ADC[request[1]]};
        case 30: {  // code (7), activator command, activator number
            if (n != 10) return std::nullopt;
            const std::size_t activator = request[9];
            // Activators are numbered from 1, so activator 1 is stored at index 0.
            if (!CodeAt(request, 1) || activator == 0 || activator > State.Activators.size()) return result(false);
            State.Activators[activator - 1] = request[8];
            return result(true);
        }
        default: return std::nullopt;
    }
}

}  // namespace qorsim
