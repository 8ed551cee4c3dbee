/*
 * Gives the hub its own commands on top of the forwarding it inherits, answering whatever HubModel
 * passes to AnswerOwn. AnswerOwn first offers each request to the shared master-code and clock
 * handling in Device, then serves identification, status, the two memory spaces and log reads
 * itself. The child table is not kept apart: SetChildTable and ChildTable work on the same program
 * memory bytes that commands 6 and 7 read and write. LogReply records every requested number
 * before building the record.
 */
#include "tests/sim/SimHubDevice.h"

#include <algorithm>

namespace qorsim {

// All 32 slots are written on every call, so a shorter list clears what a longer earlier one left
// and IDs past the 32nd are ignored; each ID goes low byte first, so 0x10000001 at slot i is 01 00
// 00 10 at 128 + 4i.
void HubDeviceModel::SetChildTable(const std::vector<std::uint32_t>& ids) {
    for (std::size_t i = 0; i < 32; ++i) {
        const std::uint32_t id = i < ids.size() ? ids[i] : 0;
        for (int b = 0; b < 4; ++b)
            Device.Memory[kChildTableOffset + 4 * i + b] = static_cast<std::uint8_t>(id >> (8 * b));
    }
}

// Always 32 entries, zeros included, however many IDs were set.
std::vector<std::uint32_t> HubDeviceModel::ChildTable() const {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < 32; ++i) ids.push_back(U32At(Device.Memory, kChildTableOffset + 4 * i));
    return ids;
}

std::uint32_t HubDeviceModel::LogNum() const {
    return Device.LogNumOverride.value_or(static_cast<std::uint32_t>(Device.Log.size()));
}

std::uint32_t HubDeviceModel::ClockNow() const { return Device.ClockNow(); }

Bytes HubDeviceModel::LogReply(std::uint32_t number) {
    Device.LogRequests.push_back(number);
    HubLogRecord record;
    const std::size_t count = Device.Log.size();
    // The first test also keeps count - number from wrapping; with 2000 records, number 1000 gives
    // 1000 (kept) and number 500 gives 1500, over kLogCapacity, so it is not kept.
    const bool kept = number < count && count - number <= kLogCapacity;
    if (kept) record = Device.Log[number];
    else if (Device.EndlessLog) record = HubLogRecord{0, 0, 1, static_cast<std::uint8_t>(number), 0, {}};
    else record = HubLogRecord{0, 0, 0, 0, 0, {}};  // empty
    // The reply is the echo, the number, a zero byte, source, time, code, both arguments and the
    // loop set, in that order.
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
    // When the shared handler claims a command (5, 8, 9, 11, 18), its reply is returned as is,
    // including no reply for a wrong length.
    if (std::optional<Bytes> reply; Device.Answer(request, reply)) return reply;
    switch (command) {
        case 1:
            if (n != 1) return std::nullopt;
            return IdentityReply(State.ID, State.Upgrade);
        case 3: {
            if (n != 1) return std::nullopt;
            Bytes body;
            if (Device.StatusOverride) {
                body = *Device.StatusOverride;
            } else {
                PutU32(body, LogNum());
                body.push_back(Device.InboxMsgCount);
            }
            // The echo goes in front only after the body is built, so a status override supplies
            // just the bytes that follow it.
            body.insert(body.begin(), std::uint8_t{3});
            return body;
        }
        case 6:
        case 31: {  // address (2), count, 0
            if (n != 5) return std::nullopt;
            const auto& memory = command == 6 ? Device.Memory : Device.RFMemory;
            // The hub frame puts the address first, low byte first, then the count; request[4] is
            // not checked.
            const std::size_t address = request[1] | (request[2] << 8);
            const std::size_t count = request[3];
            // The reply is 5 header bytes plus the data, so a count above 250 is refused, as is
            // any range running past the end of memory.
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
            // The length must match the count exactly: count 2 needs a 7-byte request.
            if (n != 5 + count || address + count > memory.size()) return std::nullopt;
            std::copy(request.begin() + 5, request.end(), memory.begin() + static_cast<std::ptrdiff_t>(address));
            // Only program memory writes are logged, by address; RF memory writes leave no trace.
            if (command == 7) Device.MemoryWrites.push_back(static_cast<std::uint16_t>(address));
            return Bytes{command};
        }
        case 10:  // record number (4), 1
            // Any byte other than 1 after the record number gets no reply.
            if (n != 6 || request[5] != 1) return std::nullopt;
            return LogReply(U32At(request, 1));
        default: return std::nullopt;
    }
}

}  // namespace qorsim
