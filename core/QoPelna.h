#pragma once
// The Pelna control panel (family 0x10; 2, 4 or 6 loops by variant).
//
// What is particular to this model on top of TQoControlDevice: its program
// image and the block transfer of it (core/QoMemoryMap gives the sizes by
// revision and variant), the 8-byte user keys, the packed status reply, the
// configuration and feature replies, the event log, and a master-code change
// made by writing panel memory.
//
// Commands of this model (the lengths are those of the reply; behind a hub,
// of the inner reply):
//   3  status            -> 13 bytes (log number 16-bit) or 12 (8-bit)
//   2  configuration     -> 3 bytes: echo, upgrade, configuration byte
//   15 feature block     -> 9 bytes: echo, TPelnaFeatureStruct
//   16 log message n (2) -> 11 bytes: echo, 2 skipped, device time (4),
//                           code, two arguments, loops 1 to 8
//
// The revision and the variant are never cached: each operation that needs
// them asks the panel (one identification exchange) before it locks the
// channel. A program or log transfer then holds the channel lock for its
// whole run, so polling cannot come in between.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/QoDeviceEx.h"
#include "core/QoMemoryMap.h"

#pragma pack(push, 1)
// The panel's feature block (command 15).
struct TPelnaFeatureStruct {
    std::uint8_t Flags = 0;
    std::uint8_t FireMask = 0;
    std::array<std::uint8_t, 6> ZoneLoop{};
};
#pragma pack(pop)
static_assert(sizeof(TPelnaFeatureStruct) == 8);

class TQoPelna : public TQoControlDevice {
public:
    static constexpr const char* kClassName = "TQoPelna";

    TQoPelna(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);
    static std::unique_ptr<TQoPelna> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    // The driver of a family-0x10 ID, for the device-family registry.
    static std::unique_ptr<TQoObject> CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }

    // Opens master mode (1), writes the new code into the 8 bytes at device
    // address 8 (byte 15 is sent back as the panel holds it), closes master
    // mode (1) on every path. The stored code changes only on success.
    bool WriteNewMasterCode(const TQoKey& NewMasterCode) override;
    // The program image, preceded by the family byte 0x10. The bytes where
    // the panel keeps its master code (image bytes 8 to 14) are read as zeros:
    // a program read never carries the code on. On failure Stream is empty.
    bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Writes the image of Stream (family byte 0x10 first, else nothing is
    // sent), padded with zeros to the panel's image size; device addresses 0
    // to 15 are never written. A failure leaves the blocks sent so far written.
    bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Command 3; fills Status (all bytes the reply does not carry stay 0).
    bool ReadStatus() override;
    // One log message with the PC's time of reception as its date (the low
    // 16 bits of MsgNum are sent).
    bool ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) override;
    // The whole ring, newest first, as 21-byte records; it ends at the first
    // empty place. A read that fails midway returns false with the records
    // read so far in Stream; any other failure leaves Stream empty.
    bool ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) override;
    // Revision, then (on panels whose ring length depends on it) command 2.
    std::optional<std::uint32_t> ReadLogRingLength() override;

    // User key KeyNum (from 1); key 0 and numbers above the panel's highest
    // are refused without traffic.
    bool ReadUserKey(std::uint16_t KeyNum, TPelnaKey& Key);
    bool WriteUserKey(std::uint16_t KeyNum, const TPelnaKey& Key);
    // Command 2.
    bool ReadConfig(std::uint8_t& Upgrade, std::uint8_t& Config);
    // Command 15.
    bool ReadFeature(TPelnaFeatureStruct& Feature);
    // Command 16: one log message with the device's own time. Takes no lock
    // (its callers hold it).
    bool DoReadLogMsg(std::uint16_t MsgNum, TQoEventMsg& Msg);

private:
    // Records in the panel's event-log ring (asks the configuration where the
    // size depends on it).
    std::uint32_t LogLength(std::uint8_t Revision);
};
