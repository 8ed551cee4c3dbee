#pragma once
// The channel base: one link from the PC to its devices, with the device
// list, the link timing, the channel lock and the polling thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/QoCommon.h"
#include "core/QoObject.h"
#include "platform/Thread.h"

class TQoDevice;  // core/QoDevice.h: the channel's children are devices
class TQoChannel;

// The four link timings of a channel and of the key reader, in the order
// both stream them.
struct TQoLinkTiming {
    std::uint16_t LinkTimeout = 100;
    std::uint16_t LinkAttemptDelay = 100;
    std::uint8_t MaxLinkAttempts = 2;
    std::uint16_t LinkDelay = 100;
};
// Reads the four values; timing outside the setters' ranges fails the load
// (EQoStreamError), since it would stall the link.
TQoLinkTiming ReadLinkTiming(TQoStream& Stream);
void WriteLinkTiming(TQoStream& Stream, const TQoLinkTiming& Timing);

// The one walk over a channel's device tree (TQoChannel::ForEachDevice): the
// devices on the channel and, in hub mode, the devices behind each of them.
enum class TQoWalkOrder {
    Forward,         // first to last, each hub before the devices behind it
    Reverse,         // last to first, each hub before the devices behind it (last to first)
    ReverseHubLast,  // last to first, each hub after the devices behind it (last to first)
};
// Called for each device; Hub is the device it sits behind, null for a device
// on the channel itself. True stops the walk.
using TQoDeviceVisitor = std::function<bool(TQoDevice& Device, TQoDevice* Hub)>;

// What a channel asks of the object that owns it (the controller): whether
// a device ID is in use anywhere under it. A channel whose owner is not one
// answers for its own devices.
class TQoChannelOwner {
public:
    virtual ~TQoChannelOwner() = default;
    virtual bool IsDeviceIDAlreadyExists(std::uint32_t AID) const = 0;
};

// Whether a device with this ID exists under the channel's controller (every
// channel, behind every hub); for a channel of no controller, on this channel,
// directly or behind one of its hubs. AddDevice of the channel and of a hub
// refuse such an ID.
bool QoIsDeviceIDInController(const TQoChannel& Channel, std::uint32_t AID);

// A channel: one link from the PC to its devices (a COM port or a UDP
// endpoint). It owns the devices (in hub mode: hubs, which own the devices
// behind them), keeps the link timing, the lock that serialises every device
// transaction, and the polling thread while one runs.
class TQoChannel : public TQoObject {
public:
    TQoChannel(TQoObject* AOwner, std::uint32_t AChannelID, const std::u16string& ADescription);
    // Stops polling and frees the devices; a derived channel closes its port
    // in its own destructor first.
    ~TQoChannel() override;

    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    // The child block preceded by the hub-mode flag, for moving a channel's
    // devices into a channel of another type.
    void SaveChildItemsToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    // Link operations of the concrete channels. DataExchange builds the
    // request from ID, Len and Buf (Buf[0] is the command), sends it, and on
    // success leaves the reply data in Buf and their count in Len; it never
    // throws. The caller holds the lock.
    virtual bool WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) = 0;
    virtual bool ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) = 0;
    virtual bool DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) = 0;
    // Opens the link if needed and, when connected and asked, starts polling.
    // Returns Connected().
    virtual bool Open(bool StartScan);
    // Stops polling, releases the link.
    virtual void Close();

    // One exchange, then a pause of AttemptDelay ms whatever the outcome.
    // MaxAttempts is accepted (0 counts as 1) and repeats nothing.
    bool DoDataExchange(std::uint32_t AID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen,
                        std::uint8_t MaxAttempts, std::uint16_t AttemptDelay);

    // The channel lock: recursive; every device transaction, change of the
    // device tree and port restart holds it.
    // Const: getters that only read take it too.
    void Lock() const { FSyncObject.lock(); }
    void Unlock() const { FSyncObject.unlock(); }
    // For std::lock_guard / std::unique_lock.
    void lock() const { Lock(); }
    void unlock() const { Unlock(); }

    bool StartScan();
    void StopScan();
    // A tick of the device manager every 500 ms; nothing to do.
    void UpdateSMTickCounter() {}

    std::uint32_t ChannelID() const { return FChannelID; }
    void SetChannelID(std::uint32_t Value);
    std::uint8_t ChannelType() const { return FChannelType; }
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    bool HubMode() const { return FHubMode; }
    void SetHubMode(bool Value) { FHubMode = Value; }
    bool Connected() const { return FConnected; }
    bool ScanInProgress() const { return FScanInProgress; }
    // The link timings, read and set whole or one by one from any thread.
    TQoLinkTiming LinkTiming() const;
    std::uint16_t LinkTimeout() const { return LinkTiming().LinkTimeout; }
    void SetLinkTimeout(std::uint16_t Value);
    std::uint16_t LinkAttemptDelay() const { return LinkTiming().LinkAttemptDelay; }
    void SetLinkAttemptDelay(std::uint16_t Value);
    std::uint8_t MaxLinkAttempts() const { return LinkTiming().MaxLinkAttempts; }
    void SetMaxLinkAttempts(std::uint8_t Value);
    std::uint16_t LinkDelay() const { return LinkTiming().LinkDelay; }
    void SetLinkDelay(std::uint16_t Value);

    // Visits the device tree in Order under the channel lock (see
    // TQoWalkOrder); true when the visitor stopped the walk. The visitor
    // must not add or remove devices.
    bool ForEachDevice(TQoWalkOrder Order, const TQoDeviceVisitor& Visit) const;

    // Devices (direct children).
    std::uint16_t DeviceCount() const;
    TQoDevice* GetDeviceByIndex(std::uint16_t Index) const;
    TQoDevice* GetDeviceByID(std::uint32_t AID) const;
    bool IsDeviceIDAlreadyExists(std::uint32_t AID) const;
    // A hub (family 0x40: hub mode on), or a panel or power supply (0x10,
    // 0x18, 0x60: hub mode off), when the channel is empty or already in
    // that mode and no device of the controller has the ID; else null. The
    // mode may switch even when nothing is created (a family without a class).
    TQoDevice* AddDevice(std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);
    void RemoveDevice(TQoDevice* Device);
    // Frees the first device with that ID, under the lock. On a polled open
    // channel its leaving is reported first: the device-disconnected events
    // of a hub's children that carry a Tag, last to first, or of another
    // device itself when it carries one.
    void RemoveDeviceByID(std::uint32_t AID);
    // Finds the one device attached: a hub first (hub mode, 57600 baud on a
    // serial port), then a panel (28800 baud). Leaves the channel closed and
    // empty, hub mode as the last probe left it.
    bool DetectSingleDeviceID(std::uint32_t& AID);

    static constexpr std::uint16_t kMinLinkTime = 25;
    static constexpr std::uint16_t kMaxLinkTime = 1000;
    static constexpr std::uint8_t kMinLinkAttempts = 1;
    static constexpr std::uint8_t kMaxLinkAttempts = 10;
    // The ranges the setters take (also the key reader's). A stream with
    // timing outside them is refused: a read time-out of 0 or a pause of a
    // minute would stall the link.
    static constexpr bool IsLinkTimeInRange(std::uint16_t Value) {
        return Value >= kMinLinkTime && Value <= kMaxLinkTime;
    }
    static constexpr bool IsLinkAttemptsInRange(std::uint8_t Value) {
        return Value >= kMinLinkAttempts && Value <= kMaxLinkAttempts;
    }
    static constexpr bool IsLinkTimingInRange(std::uint16_t Timeout, std::uint16_t AttemptDelay, std::uint8_t Attempts,
                                              std::uint16_t Delay) {
        return IsLinkTimeInRange(Timeout) && IsLinkTimeInRange(AttemptDelay) && IsLinkAttemptsInRange(Attempts) &&
               IsLinkTimeInRange(Delay);
    }

protected:
    // Deletes every child under the lock.
    void ClearDevices();
    // The disconnection events of a device leaving a polled channel: a hub's
    // devices that carry a Tag, or the device itself when it carries one.
    void RaiseLeaving(TQoDevice& Device);

    std::atomic<std::uint32_t> FChannelID{0};
    std::u16string FDescription;
    std::atomic<bool> FHubMode{false};
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FScanInProgress{false};
    mutable std::recursive_mutex FSyncObject;
    std::unique_ptr<qor::platform::Thread> FScanThread;
    // The polling thread reads the timings while the user's thread may set
    // them: FTimingLock guards FTiming.
    mutable std::mutex FTimingLock;
    TQoLinkTiming FTiming;
    std::uint8_t FChannelType = 0;
};

// RAII holder of a channel lock.
using TQoChannelLock = std::lock_guard<const TQoChannel>;

// RAII holder of the lock of a channel that may be missing (an object not
// yet, or no longer, on a channel): holds nothing then.
class TQoOptionalChannelLock {
public:
    explicit TQoOptionalChannelLock(TQoChannel* Channel) : FChannel(Channel) {
        if (FChannel) FChannel->Lock();
    }
    ~TQoOptionalChannelLock() {
        if (FChannel) FChannel->Unlock();
    }
    TQoOptionalChannelLock(const TQoOptionalChannelLock&) = delete;
    TQoOptionalChannelLock& operator=(const TQoOptionalChannelLock&) = delete;

private:
    TQoChannel* FChannel;
};
