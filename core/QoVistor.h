#pragma once
// The Vistor control panel (family 0x18, up to 48 loops).
//
// What is particular to this model on top of TQoControlDevice: the size of
// its program image by revision and its block transfer (core/QoMemoryMap),
// the 16-byte user keys, the 44-byte status reply, the event log, and the
// master-code change behind a hub.
//
// Commands of this model (the lengths are those of the reply; behind a hub,
// of the inner reply):
//   3  status            -> 45 bytes: echo, TQoStatusData
//   10 log message n (4) -> 18 bytes: echo, 4 skipped, device time (4),
//                           code, two arguments, loops 1 to 48 (6)
//   18 new master code   -> 2 bytes: echo, result
//
// The revision is never cached: each operation that needs it asks the panel
// (one identification exchange) before it locks the channel.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QoDeviceEx.h"
#include "core/QoMemoryMap.h"

using TVistorLoopMask = std::array<std::uint8_t, 6>;
using TVistorAccessSystemMask = std::array<std::uint8_t, 3>;

#pragma pack(push, 1)
// A Vistor user key as the panel stores it.
struct TVistorUserKey {
    TQoKey Key{};
    TVistorLoopMask ZoneMask{};
    TVistorAccessSystemMask ACS{};
};
#pragma pack(pop)
static_assert(sizeof(TVistorUserKey) == 16);

class TQoVistor : public TQoControlDevice {
public:
    static constexpr const char* kClassName = "TQoVistor";

    TQoVistor(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);
    static std::unique_ptr<TQoVistor> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    // The driver of a family-0x18 ID, for the device-family registry.
    static std::unique_ptr<TQoObject> CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }

    // Command 18, straight or through the hub envelope; the stored code
    // changes only when the panel accepts it.
    bool WriteNewMasterCode(const TQoKey& NewMasterCode) override;
    // The program image, preceded by the family byte 0x18; on failure Stream
    // is empty.
    bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Writes the image of Stream (family byte 0x18 first, else nothing is
    // sent), padded with zeros to the panel's image size; every block is
    // written, addresses 0 to 15 included. A failure leaves the blocks sent
    // so far written.
    bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Command 3: Status is the 44-byte record of the reply.
    bool ReadStatus() override;
    // One log message with the PC's time of reception as its date.
    bool ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) override;
    // The log newest first (numbers LogMsgNum - 1 down), as 21-byte records;
    // it ends at the first empty record, with the request for record
    // 0xFFFFFFFF that follows record 0 (answered empty or not at all), or at
    // the log's capacity, whichever comes first. A read that fails midway
    // returns false with the records read so far in Stream; any other
    // failure leaves Stream empty.
    bool ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;

    // User key KeyNum (from 1); key 0 and numbers above the panel's highest
    // are refused without traffic. A write is two transfers of 8 bytes; when
    // the second fails the first half stays written.
    bool ReadUserKey(std::uint16_t KeyNum, TVistorUserKey& Key);
    bool WriteUserKey(std::uint16_t KeyNum, const TVistorUserKey& Key);
    // Command 10: one log message with the device's own time. Takes no lock
    // (its callers hold it).
    bool DoReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg);
};
