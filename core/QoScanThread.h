#pragma once
// The polling thread of one open channel.
//
// It walks the channel's devices over and over, from the last to the first:
// asks each panel and power supply for its status, keeps each device's online
// flag, reads a panel's new event-log messages as its log number grows,
// derives events from a power supply's status byte, and raises the
// connected, disconnected, status and log-message events through
// core/QoEventSender. On a hub-mode channel it first checks that each hub
// answers, then polls the devices behind it. After ten passes in a row in
// which nothing answered it restarts the serial port once, silently.
//
// Locking: the thread holds the channel lock for each device's lookup, poll
// and events, and lets it go during every pause (between status tries, after
// each device, after a silent pass) and between two log messages, so a
// command of the user-interface thread waits at most for one exchange. After
// every pause it finds the device in the tree again before it touches it: a
// device the user-interface thread removed meanwhile is never used.
//
// Every pause is cut short by Terminate(); the channel's StopScan then waits
// at most for the current exchange. When the thread ends it raises the
// disconnection events of the devices still online, on its own thread,
// before StopScan returns.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/QoCommon.h"
#include "platform/Thread.h"

class TQoChannel;
class TQoDevice;
class TQoControlDevice;
class TQoStatusByteDevice;
class TQoEventTarget;

class TQoScanThread : public qor::platform::Thread {
public:
    // Status tries of a device that was online, answer checks of a hub that
    // was online, and silent passes before the serial port is restarted.
    static constexpr unsigned kStatusTries = 5;
    static constexpr unsigned kHubTries = 5;
    static constexpr unsigned kFailedPassesBeforeRestart = 10;

    // Runs at once unless CreateSuspended (then Start() runs it).
    TQoScanThread(bool CreateSuspended, TQoChannel* AChannel);
    // Asks the thread to end and joins it.
    ~TQoScanThread() override;

    TQoChannel* Channel() const { return FChannel; }

    // One poll of one panel or power supply of this thread's channel: true
    // when the device answered its status request. False at once for another
    // family, a device no longer in the channel's tree, or a channel without
    // a controller. Called by the thread itself; a test may call it on a
    // thread that was never started.
    bool PollDevice(TQoDevice* Device);

protected:
    void Execute() override;

private:
    // What the thread last reported of a device, kept while it is online.
    struct TMemo {
        std::uint32_t LogNum = 0;           // a panel's log number, all messages before it delivered
        TQoStatusData Status{};             // a panel's status record
        std::uint8_t PowerStatus = 0;       // a power supply's status byte
        std::optional<std::uint32_t> Ring;  // records in a ring log, once learned
    };
    enum class TStatusRead { Answered, Silent, Abandoned };
    using TLock = std::unique_lock<TQoChannel>;

    void Pass(std::uint16_t& FailedPasses);
    void PollHub(TQoDevice* Hub, unsigned& Answered);
    void MarkAllOffline();
    void RaiseFinalDisconnections();

    bool PollPanel(TQoControlDevice& Panel, TLock& Lock, TQoEventTarget& Controller);
    bool PollStatusByte(TQoDevice& Device, TQoStatusByteDevice& Watched, TLock& Lock, TQoEventTarget& Controller);
    template <class F>
    TStatusRead ReadStatusOf(TQoDevice& Device, TLock& Lock, F&& ReadStatus);
    void StartupLogRead(TQoControlDevice& Panel, TLock& Lock, TQoEventTarget& Controller);
    // New messages of a linear log (Capacity: the most it keeps) and of a
    // ring log (LongestRing: the most one catch-up reads while the ring's
    // length is not known); see TQoFamilyTraits.
    void CatchUpLinear(TQoControlDevice& Panel, std::uint32_t Capacity, TLock& Lock, TQoEventTarget& Controller);
    void CatchUpRing(TQoControlDevice& Panel, std::uint32_t LongestRing, TLock& Lock, TQoEventTarget& Controller);
    // Reads message Number and raises it; false when the read failed.
    bool DeliverLogMsg(TQoControlDevice& Panel, std::uint32_t Number, TQoEventTarget& Controller);
    // Lets the lock go for a moment between two log messages; false when a
    // stop was asked or the device left the tree meanwhile.
    bool Breathe(TLock& Lock, const TQoDevice* Device);
    // The pause after a poll or a failed try, without the lock; false when a
    // stop was asked or the device left the tree meanwhile.
    bool PauseUnlocked(TLock& Lock, unsigned Milliseconds, const TQoDevice* Device);

    // Whether Device is in the channel's tree (a device of the channel, or
    // behind one of its hubs). The caller holds the channel lock.
    bool Holds(const TQoDevice* Device) const;

    TQoChannel* FChannel;
    std::unordered_map<const TQoDevice*, TMemo> FMemos;
};
