#pragma once
// The base of every device driver, and the command bytes of the device link.
//
// A device is addressed on its link by its 32-bit ID; the top byte is the
// family (0x10 Pelna panel, 0x18 Vistor panel, 0x40 hub, 0x60 power supply),
// bits 20-23 the variant. Stream block after the TQoObject one: ID (4),
// Description (32-bit count of UTF-16 units, then the units).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/QoCommon.h"
#include "core/QoObject.h"

// ---------------------------------------------------------------------------
// Command bytes. Every request starts with one; every reply echoes it first.
// The drivers give the payloads of their own commands.

inline constexpr std::uint8_t kQoCmdReadID = 1;            // -> ID (4), upgrade byte (low nibble: revision)
inline constexpr std::uint8_t kQoCmdReadConfig = 2;        // Pelna: -> upgrade, configuration byte
inline constexpr std::uint8_t kQoCmdReadStatus = 3;        // -> the model's status
inline constexpr std::uint8_t kQoCmdDevice = 4;            // key (7), command, zone, 0xFF filler -> key type [, extra]
inline constexpr std::uint8_t kQoCmdOpenMasterMode = 5;    // code (7), mode -> result
inline constexpr std::uint8_t kQoCmdReadMemory = 6;        // panel: count, address (2); hub: address (2), count, 0
inline constexpr std::uint8_t kQoCmdWriteMemory = 7;       // as 6, then the data -> bare echo
inline constexpr std::uint8_t kQoCmdReadRTC = 8;           // -> device time (4)
inline constexpr std::uint8_t kQoCmdWriteRTC = 9;          // code (7), device time (4) -> result
inline constexpr std::uint8_t kQoCmdReadLogMsg = 10;       // Vistor, hub: one event-log message
inline constexpr std::uint8_t kQoCmdCloseMasterMode = 11;  // flag (1: mode not 0) -> bare echo
inline constexpr std::uint8_t kQoCmdReadLastKey = 12;      // -> key (7)
inline constexpr std::uint8_t kQoCmdReadRelays = 13;       // -> two bytes per relay
inline constexpr std::uint8_t kQoCmdRelay = 14;  // panel: code (7), command, relay -> result; power supply: output off
inline constexpr std::uint8_t kQoCmdReadFeatures = 15;     // Pelna: feature block (8)
inline constexpr std::uint8_t kQoCmdReadPelnaLogMsg = 16;  // Pelna: one log message; power supply: an analog value
inline constexpr std::uint8_t kQoCmdReadADC = 17;          // channel -> channel, value
inline constexpr std::uint8_t kQoCmdWriteMasterCode = 18;  // current code (7), new code (7) -> result
inline constexpr std::uint8_t kQoCmdHubFetch = 21;    // -> 5 bytes, then the forwarded device's reply; bare echo: none
inline constexpr std::uint8_t kQoCmdHubForward = 22;  // device ID (4), inner length, inner request -> 1 accepted
inline constexpr std::uint8_t kQoCmdActivator = 30;   // code (7), command, activator -> result
inline constexpr std::uint8_t kQoCmdReadRFMemory = 31;   // as 6, radio-module memory
inline constexpr std::uint8_t kQoCmdWriteRFMemory = 32;  // as 7, radio-module memory

// ---------------------------------------------------------------------------

class TQoDevice : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoDevice";

    TQoDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    // Identification (command 1) addressed to the value AID holds on entry
    // (0 reaches whatever device is attached); on success AID holds the ID
    // the device reported and Upgrade its upgrade byte.
    virtual bool ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) = 0;

    // Frees a device behind this one (a hub's), raising its disconnection
    // when its Tag is set; a device that holds none ignores it.
    virtual void RemoveDevice(TQoDevice* Device) { (void)Device; }

    // The device answers at its own address (the ID it reports is not compared).
    bool IsDeviceConnected();
    // The revision: the low nibble of the upgrade byte; a zero nibble reads
    // as 5 for a Pelna panel and 4 for a Vistor panel.
    bool ReadRevision(std::uint8_t& Revision);

    std::uint32_t ID() const { return FID.load(); }
    std::uint8_t Family() const { return DeviceFamily(FID.load()); }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    // Kept by the polling thread: the device answered at the last poll.
    bool SMOnline() const { return FSMOnline.load(); }
    void SetSMOnline(bool Value) { FSMOnline = Value; }
    std::int32_t SMTickCounter() const { return FSMTickCounter.load(); }
    void SetSMTickCounter(std::int32_t Value) { FSMTickCounter = Value; }

protected:
    std::atomic<std::uint32_t> FID{0};
    std::u16string FDescription;
    std::atomic<bool> FSMOnline{false};
    std::atomic<std::int32_t> FSMTickCounter{0};
    // Guards the small fields that one thread writes while another reads
    // them (a status record, the master code).
    mutable std::mutex FFieldLock;
};
