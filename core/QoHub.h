#pragma once
// The hub driver (family 0x40): the device through which the PC reaches up
// to 32 panels and power supplies. A hub-mode channel holds one or more hubs;
// each hub owns the driver objects of the devices behind it (TQoPelna,
// TQoVistor, TQoAmpora), which reach their devices through the hub envelope
// (core/QoDeviceEx.h). The hub itself is always spoken to directly.
//
// Its program is 256 bytes at hub memory 0..255; the second half is the child
// table: 32 IDs (4 bytes each, little-endian) of the devices behind the hub.
// Reading or writing the program brings the hub's children into line with
// that table. In a program stream the image follows one family byte (0x40).
//
// Stream block: that of TQoBaseDevice; the devices behind the hub are its
// children.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/QoDeviceEx.h"

#pragma pack(push, 1)
// The hub's status (reply to command 3).
struct TQHubStatusData {
    std::uint32_t LogNum = 0;        // number of log messages the hub has counted
    std::uint8_t InboxMsgCount = 0;  // messages waiting in its inbox
};
#pragma pack(pop)
static_assert(sizeof(TQHubStatusData) == 5);

class TQoHub : public TQoBaseDevice {
public:
    static constexpr const char* kClassName = "TQoHub";

    // AMasterCode null: the hub's default code.
    TQoHub(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);
    static std::unique_ptr<TQoHub> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    // The creator of family 0x40 (its row in kQoFamilies).
    static std::unique_ptr<TQoObject> CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }
    // Panels and power supplies; never a hub.
    bool CanHoldChild(const TQoObject& Child) const override;

    // The hub's own memory: commands 6, 7 (capacity 31) and 31, 32 (capacity
    // 63). No lock: the callers hold it. A read delivers the data the reply
    // carries (at least one byte; more than Buf holds is refused).
    bool ReadMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) override;
    bool WriteMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) override;
    bool ReadRFMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) override;
    bool WriteRFMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) override;
    std::uint32_t GetLogMsgNum() const override;
    void ResetMasterCode() override;

    // The 256-byte program, after the family byte, block by block (16 bytes
    // each). Every block must carry exactly 16 bytes. On success the children
    // follow the child table; on failure they stay as they were (and a read
    // leaves Stream empty).
    bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Stream: 0x40, then the image (padded with zeros to 256 bytes; bytes
    // past 256 are not sent). Any other first byte is refused before anything
    // is sent. A write that fails midway leaves the blocks sent so far written.
    bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;

    // Command 3: exactly six bytes, then StatusData holds them.
    bool ReadStatus() override;
    // One log record, dated with the PC's time now.
    bool ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) override;
    // The event log, newest first, as 21-byte records: from the newest
    // message down, until a record is empty (code 0), the request past the
    // oldest (0xFFFFFFFF) is answered empty or not at all, or kLogCapacity
    // records were read. A read that fails midway returns false with the
    // records read so far in Stream; any other failure leaves Stream empty.
    bool ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;

    // One log record with its device time. Msg.ID is the source number
    // (0..32: the hub itself or the device of that place), not a device ID.
    bool DoReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg);
    // Empties the hub's buffer of forwarded replies. False only when the hub
    // never stops returning data.
    bool FlushInternalBuffer();

    TQHubStatusData StatusData() const;

    // The devices behind the hub. All of these hold the channel lock (when
    // the hub has a channel), so they never overlap the polling thread's walk.
    std::uint16_t DeviceCount() const;
    TQoDevice* GetDeviceByIndex(std::uint16_t Index) const;
    // The last child with that ID.
    TQoDevice* GetDeviceByID(std::uint32_t AID) const;
    bool IsDeviceIDPresent(std::uint32_t AID) const;
    // A child for a panel (0x10, 0x18) or power supply (0x60) whose ID no
    // device of the controller has; null (nothing added) otherwise, or when
    // the hub is not on a serial or UDP channel. Raises no event.
    TQoDevice* AddDevice(std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);
    void RemoveDevice(TQoDevice* Device) override;
    // Raises the device's disconnection (when its Tag is set), then frees it.
    void RemoveDeviceByID(std::uint32_t AID);

    // The valid leading entries of the child table in a 256-byte image: not
    // 0, family 0x10, 0x18 or 0x60; the first other entry ends the table.
    static std::vector<std::uint32_t> ChildTable(std::span<const std::uint8_t> Image);

    static constexpr std::size_t kProgramSize = 256;
    static constexpr std::uint8_t kBlockSize = 16;
    static constexpr std::size_t kChildTableOffset = 128;
    static constexpr std::size_t kMaxChildren = 32;
    // Records the hub's log holds; a log read never asks for more.
    static constexpr std::uint32_t kLogCapacity = 1024;
    // Exchange capacities of the hub's firmware, and the most data one
    // memory write carries within them.
    static constexpr std::uint16_t kMemoryMaxLen = 31;
    static constexpr std::uint16_t kRFMemoryMaxLen = 63;
    static constexpr std::uint8_t kMaxWriteData = kMemoryMaxLen - 5;
    static constexpr std::uint8_t kMaxRFWriteData = kRFMemoryMaxLen - 5;

private:
    bool DoReadMemory(std::uint8_t Command, std::uint16_t MaxLen, std::uint16_t Address, std::uint8_t& Count,
                      std::span<std::uint8_t> Buf);
    bool DoWriteMemory(std::uint8_t Command, std::uint16_t MaxLen, std::uint16_t Address, std::uint8_t Count,
                       std::span<const std::uint8_t> Buf);
    // Brings the children into line with the child table of Image. The
    // caller holds the channel lock.
    void SyncChildren(std::span<const std::uint8_t> Image);

    TQHubStatusData FStatusData{};  // guarded by FFieldLock
};
