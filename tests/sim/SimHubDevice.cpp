#include "tests/sim/SimHubDevice.h"

#include <algorithm>

namespace qorsim {

namespace {

std::uint32_t U32At(const Bytes& b, std::size_t offset) {
    return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TQoKey KeyAt(const Bytes& b, std::size_t offset) {
    TQoKey key{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

}  // namespace

void HubDeviceModel::SetChildTable(const std::vector<std::uint32_t>& ids) {
    for (std::size_t i = 0; i < 32; ++i) {
        const std::uint32_t id = i < ids.size() ? ids[i] : 0;
        for (int b = 0; b < 4; ++b) Device.Memory[kChildTableOffset + 4 * i + b] = static_cast<std::uint8_t>(id >> (8 * b));
    }
}

std::vector<std::uint32_t> HubDeviceModel::ChildTable() const {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < 32; ++i) ids.push_back(U32At(Device.Memory, kChildTableOffset + 4 * i));
    return ids;
}

std::uint32_t HubDeviceModel::LogNum() const {
    return Device.LogNumOverride.value_or(static_cast<std::uint32_t>(Device.Log.size()));
}

std::uint32_t HubDeviceModel::ClockNow() const {
    if (!Device.ClockRunning) return Device.DeviceTime;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Device.ClockSetAt).count();
    return Device.DeviceTime + static_cast<std::uint32_t>(elapsed);
}

Bytes HubDeviceModel::LogReply(std::uint32_t number) {
    Device.LogRequests.push_back(number);
    HubLogRecord record;
    const std::size_t count = Device.Log.size();
    const bool kept = number < count && count - number <= kLogCapacity;
    if (kept) record = Device.Log[number];
    else if (Device.EndlessLog) record = HubLogRecord{0, 0, 1, static_cast<std::uint8_t>(number), 0, {}};
    else record = HubLogRecord{0, 0, 0, 0, 0, {}};  // empty
    Bytes reply{10};
    PutU32(reply, number);
    reply.push_back(0);
    reply.push_back(record.Source);
    PutU32(reply, record.Time);
    reply.push_back(record.Code);
    reply.push_back(record.Arg1);
    reply.push_back(record.Arg2);
    reply.insert(reply.end(), record.Loops.begin(), record.Loops.end());
    return reply;
}

std::optional<Bytes> HubDeviceModel::AnswerOwn(const Bytes& request) {
    const std::uint8_t command = request[0];
    const std::size_t n = request.size();
    const auto result = [command](bool ok) { return Bytes{command, static_cast<std::uint8_t>(ok ? 1 : 0)}; };
    const auto codeAt = [&](std::size_t offset) { return n >= offset + 7 && KeyAt(request, offset) == Device.MasterCode; };
    switch (command) {
    case 1:
        if (n != 1) return std::nullopt;
        return IdentityReply(State.ID, State.Upgrade);
    case 3: {
        if (n != 1) return std::nullopt;
        Bytes reply{3};
        if (Device.StatusOverride) {
            reply.insert(reply.end(), Device.StatusOverride->begin(), Device.StatusOverride->end());
        } else {
            PutU32(reply, LogNum());
            reply.push_back(Device.InboxMsgCount);
        }
        return reply;
    }
    case 5:  // code (7), mode
        if (n != 9) return std::nullopt;
        if (!codeAt(1)) return result(false);
        Device.MasterMode = true;
        Device.OpenedWithMode = request[8];
        return result(true);
    case 6:
    case 31: {  // address (2), count, 0
        if (n != 5) return std::nullopt;
        const auto& memory = command == 6 ? Device.Memory : Device.RFMemory;
        const std::size_t address = request[1] | (request[2] << 8);
        const std::size_t count = request[3];
        if (address + count > memory.size() || count + 5 > 255) return std::nullopt;
        Bytes reply{command, 0, 0, 0, 0};
        reply.insert(reply.end(), memory.begin() + static_cast<std::ptrdiff_t>(address),
                     memory.begin() + static_cast<std::ptrdiff_t>(address + count));
        return reply;
    }
    case 7:
    case 32: {  // address (2), count, 0, data
        if (n < 5) return std::nullopt;
        auto& memory = command == 7 ? Device.Memory : Device.RFMemory;
        const std::size_t address = request[1] | (request[2] << 8);
        const std::size_t count = request[3];
        if (n != 5 + count || address + count > memory.size()) return std::nullopt;
        std::copy(request.begin() + 5, request.end(), memory.begin() + static_cast<std::ptrdiff_t>(address));
        if (command == 7) Device.MemoryWrites.push_back(static_cast<std::uint16_t>(address));
        return Bytes{command};
    }
    case 8: {
        if (n != 1) return std::nullopt;
        Bytes reply{8};
        PutU32(reply, ClockNow());
        return reply;
    }
    case 9:  // code (7), device time (4)
        if (n != 12) return std::nullopt;
        if (!codeAt(1)) return result(false);
        Device.DeviceTime = U32At(request, 8);
        Device.ClockSetAt = std::chrono::steady_clock::now();
        return result(true);
    case 10:  // record number (4), 1
        if (n != 6 || request[5] != 1) return std::nullopt;
        return LogReply(U32At(request, 1));
    case 11:
        if (n > 2) return std::nullopt;
        Device.CloseFlags.push_back(n == 2 ? request[1] : -1);
        Device.MasterMode = false;
        return Bytes{11};
    case 18:  // current code (7), new code (7)
        if (n != 15) return std::nullopt;
        if (!codeAt(1)) return result(false);
        Device.MasterCode = KeyAt(request, 8);
        return result(true);
    default: return std::nullopt;
    }
}

}  // namespace qorsim
