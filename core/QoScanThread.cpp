/*
 * Runs the background poll of one channel. Execute marks every device offline, repeats passes
 * until terminated, and finally raises disconnections for the devices still online. Each pass
 * walks the channel's items from last to first: a hub gets a connection check and then its
 * children are polled, and any other device goes through PollDevice, which dispatches to PollPanel
 * or PollStatusByte. The channel lock is taken per device and let go during pauses and between log
 * reads, so after each reacquire Holds checks that the device is still in the tree. FMemos keeps
 * what this thread last reported per device (status, log number, ring length) and is pruned when
 * devices leave or go offline.
 */
#include "core/QoScanThread.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/QoDeviceEx.h"
#include "core/QoEventSender.h"
#include "core/QoLink.h"
#include "platform/Clock.h"

// A null channel is allowed; Execute then returns at once.
TQoScanThread::TQoScanThread(bool CreateSuspended, TQoChannel* AChannel) : FChannel(AChannel) {
    if (!CreateSuspended) Start();
}

// Terminate first so the loop stops at its next check; WaitFor then blocks until Execute, final
// disconnection events included, has returned.
TQoScanThread::~TQoScanThread() {
    Terminate();
    WaitFor();
}

// Compares addresses only and never dereferences Device, so it can be asked about a pointer kept
// across a released lock.
bool TQoScanThread::Holds(const TQoDevice* Device) const {
    if (Device == nullptr || FChannel == nullptr) return false;
    return FChannel->ForEachDevice(TQoWalkOrder::Forward,
                                   [&](TQoDevice& device, TQoDevice*) { return &device == Device; });
}

// The lock is let go for the sleep so others can use the channel. Returns false when Sleep returns
// false or the device left the tree meanwhile; the caller must then leave the device alone.
bool TQoScanThread::PauseUnlocked(TLock& Lock, unsigned Milliseconds, const TQoDevice* Device) {
    Lock.unlock();
    const bool go = Sleep(Milliseconds);
    Lock.lock();
    return go && Holds(Device);
}

// The same release as PauseUnlocked, with a yield in place of a timed sleep; used between
// consecutive log reads.
bool TQoScanThread::Breathe(TLock& Lock, const TQoDevice* Device) {
    Lock.unlock();
    std::this_thread::yield();
    Lock.lock();
    return !Terminated() && Holds(Device);
}

// ---------------------------------------------------------------------------
// The loop

void TQoScanThread::Execute() {
    if (FChannel == nullptr) return;
    try {
        // Starting with every device offline makes the first answer of each one raise a connected
        // event; a failure here does not stop the loop.
        MarkAllOffline();
    } catch (...) {}
    // Counts consecutive passes in which no device answered.
    std::uint16_t failedPasses = 0;
    while (!Terminated()) {
        try {
            Pass(failedPasses);
        } catch (...) {
            // A failing handler or device costs this pass only.
        }
        if (failedPasses >= kFailedPassesBeforeRestart) {
            try {
                // A channel that is not serial only gets its counter reset.
                if (auto* serial = dynamic_cast<TQoSerialChannel*>(FChannel)) serial->PortSilentRestart();
            } catch (...) {}
            failedPasses = 0;
        }
    }
    RaiseFinalDisconnections();
}

// Sets the flags without raising any event and drops every memo.
void TQoScanThread::MarkAllOffline() {
    TQoChannelLock lock(*FChannel);
    FChannel->ForEachDevice(TQoWalkOrder::Forward, [](TQoDevice& device, TQoDevice*) {
        device.SetSMOnline(false);
        return false;
    });
    FMemos.clear();
}

void TQoScanThread::Pass(std::uint16_t& FailedPasses) {
    const qor::platform::Pauses pauses = qor::platform::CurrentPauses();
    std::size_t count = 0;
    {
        TQoChannelLock lock(*FChannel);
        // Devices added after this count are polled from the next pass on.
        count = FChannel->ItemCount();
        // What was kept of devices that have left the tree goes.
        for (auto it = FMemos.begin(); it != FMemos.end();) it = Holds(it->first) ? std::next(it) : FMemos.erase(it);
    }
    if (count == 0) {
        // An empty channel is not a failed pass, so it never leads to a port restart.
        Sleep(pauses.ScanSilentPassMs);
        FailedPasses = 0;
        return;
    }
    unsigned answered = 0;
    // Last to first: count = 3 visits items 2, 1 and 0.
    for (std::size_t i = count; i-- > 0 && !Terminated();) {
        TQoDevice* device = nullptr;
        bool hub = false;
        {
            TQoChannelLock lock(*FChannel);
            device = dynamic_cast<TQoDevice*>(FChannel->Item(i));
            // A hub family counts as a hub only in hub mode; otherwise it is polled as an ordinary
            // device.
            hub = device != nullptr && FChannel->HubMode() && IsHubFamily(device->Family());
        }
        if (device == nullptr) continue;
        if (hub) {
            PollHub(device, answered);
        } else {
            if (PollDevice(device)) ++answered;
            // Hubs pause once per child inside PollHub instead.
            Sleep(FChannel->LinkDelay());
        }
    }
    // A pass cut short leaves the failed-pass counter as it was.
    if (Terminated()) return;
    if (answered == 0) {
        Sleep(pauses.ScanSilentPassMs);
        ++FailedPasses;
    } else {
        FailedPasses = 0;
    }
}

// An online hub gets up to kHubTries connection checks with a pause between them, an offline one a
// single check. Only the hub's children add to Answered, so a hub that answers while its children
// stay silent still makes a silent pass.
void TQoScanThread::PollHub(TQoDevice* Hub, unsigned& Answered) {
    TQoEventTarget* controller = QoControllerOf(FChannel);
    TLock lock(*FChannel);
    if (!Holds(Hub)) return;
    const bool wasOnline = Hub->SMOnline();
    bool answers = false;
    for (unsigned attempt = 0; attempt < (wasOnline ? kHubTries : 1u); ++attempt) {
        answers = Hub->IsDeviceConnected();
        if (answers || !wasOnline) break;
        if (!PauseUnlocked(lock, FChannel->LinkDelay(), Hub)) return;
    }
    if (answers != wasOnline) {
        Hub->SetSMOnline(answers);
        if (answers) {
            SendHubConnected(controller, *Hub);
        } else {
            // Every device behind it goes offline with it, after it.
            std::vector<TQoDevice*> lost;
            // Children are set offline and their memos dropped before any event goes out; then the
            // hub's event, then one per child that was online, last child first.
            for (std::size_t k = Hub->ItemCount(); k-- > 0;) {
                auto* behind = dynamic_cast<TQoDevice*>(Hub->Item(k));
                if (behind == nullptr || !behind->SMOnline()) continue;
                behind->SetSMOnline(false);
                FMemos.erase(behind);
                lost.push_back(behind);
            }
            SendHubDisconnected(controller, *Hub);
            for (TQoDevice* behind : lost) SendDeviceDisconnected(controller, *behind);
        }
    }
    if (!Hub->SMOnline()) return;
    // The child count is taken under the lock, which is then freed because PollDevice takes its
    // own for each child.
    const std::size_t children = Hub->ItemCount();
    lock.unlock();
    for (std::size_t k = children; k-- > 0 && !Terminated();) {
        TQoDevice* behind = nullptr;
        {
            TQoChannelLock hold(*FChannel);
            // A hub removed between two children ends its round.
            if (!Holds(Hub)) return;
            behind = dynamic_cast<TQoDevice*>(Hub->Item(k));
        }
        if (behind == nullptr) continue;
        if (PollDevice(behind)) ++Answered;
        Sleep(FChannel->LinkDelay());
    }
}

void TQoScanThread::RaiseFinalDisconnections() {
    TQoEventTarget* controller = QoControllerOf(FChannel);
    // Each event on its own: a failing handler does not keep the others back.
    const auto raise = [](auto&& f) {
        try {
            f();
        } catch (...) {}
    };
    try {
        // The devices behind a hub before the hub, from the last to the first.
        const bool hubMode = FChannel->HubMode();
        FChannel->ForEachDevice(TQoWalkOrder::ReverseHubLast, [&](TQoDevice& device, TQoDevice* hub) {
            // Only devices still online get an event, and each is set offline before its event.
            if (!device.SMOnline()) return false;
            device.SetSMOnline(false);
            // Only a top-level hub in hub mode gets a hub event; devices behind a hub get device
            // events.
            if (hub == nullptr && hubMode && IsHubFamily(device.Family()))
                raise([&] { SendHubDisconnected(controller, device); });
            else raise([&] { SendDeviceDisconnected(controller, device); });
            return false;
        });
    } catch (...) {}
    FMemos.clear();
}

// ---------------------------------------------------------------------------
// One device

bool TQoScanThread::PollDevice(TQoDevice* Device) {
    // True only when the device answered its status read; without a controller, nothing is polled.
    if (Device == nullptr || FChannel == nullptr) return false;
    TQoEventTarget* controller = QoControllerOf(FChannel);
    if (controller == nullptr) return false;
    // Held for the whole poll; let go only inside pauses and between log reads.
    TLock lock(*FChannel);
    if (!Holds(Device)) return false;
    if (IsPanelFamily(Device->Family())) {
        auto* panel = dynamic_cast<TQoControlDevice*>(Device);
        // A panel-family device that is not a TQoControlDevice is not polled.
        return panel != nullptr && PollPanel(*panel, lock, *controller);
    }
    if (auto* watched = dynamic_cast<TQoStatusByteDevice*>(Device))
        return PollStatusByte(*Device, *watched, lock, *controller);
    return false;
}

// An offline device gets one connection check and one status read, with no retries. An online one
// gets up to kStatusTries reads with a pause after each failure. Abandoned means a pause ended the
// wait, and the device must not be touched.
template <class F>
TQoScanThread::TStatusRead TQoScanThread::ReadStatusOf(TQoDevice& Device, TLock& Lock, F&& ReadStatus) {
    if (!Device.SMOnline())
        return Device.IsDeviceConnected() && ReadStatus() ? TStatusRead::Answered : TStatusRead::Silent;
    const unsigned pause = qor::platform::CurrentPauses().ScanStatusRetryMs;
    for (unsigned attempt = 0; attempt < kStatusTries; ++attempt) {
        if (ReadStatus()) return TStatusRead::Answered;
        if (!PauseUnlocked(Lock, pause, &Device)) return TStatusRead::Abandoned;
    }
    return TStatusRead::Silent;
}

bool TQoScanThread::PollStatusByte(TQoDevice& Device, TQoStatusByteDevice& Watched, TLock& Lock,
                                   TQoEventTarget& Controller) {
    const bool wasOnline = Device.SMOnline();
    const TStatusRead read = ReadStatusOf(Device, Lock, [&] { return Watched.ReadStatus(); });
    // Abandoned changes nothing, not even the online flag.
    if (read == TStatusRead::Abandoned) return false;
    if (read == TStatusRead::Silent) {
        // Only the change from online to silent raises a disconnection.
        if (wasOnline) {
            Device.SetSMOnline(false);
            FMemos.erase(&Device);
            SendDeviceDisconnected(&Controller, Device);
        }
        return false;
    }
    const std::uint8_t status = Watched.Status();
    TMemo& memo = FMemos[&Device];
    if (!wasOnline) {
        Device.SetSMOnline(true);
        // A fresh connection takes the current byte as its baseline and raises no change events
        // for it.
        memo = TMemo{};
        memo.PowerStatus = status;
        SendDeviceConnected(&Controller, Device, &status);
        return true;
    }
    const std::uint8_t before = memo.PowerStatus;
    memo.PowerStatus = status;
    if (status == before) return true;
    SendDeviceStatus(&Controller, Device, &status);
    TQoEventMsg msg;
    msg.ID = Device.ID();
    msg.Date = qor::platform::Now();
    // One log message for each code that StatusEventCodes derives from the old and new byte; all
    // carry the same PC time, and only Code differs.
    for (std::uint8_t code : Watched.StatusEventCodes(before, status)) {
        msg.Code = code;
        SendDeviceLogMsg(&Controller, Device, msg);
    }
    return true;
}

bool TQoScanThread::PollPanel(TQoControlDevice& Panel, TLock& Lock, TQoEventTarget& Controller) {
    const bool wasOnline = Panel.SMOnline();
    const TStatusRead read = ReadStatusOf(Panel, Lock, [&] { return Panel.ReadStatus(); });
    if (read == TStatusRead::Abandoned) return false;
    if (read == TStatusRead::Silent) {
        if (wasOnline) {
            Panel.SetSMOnline(false);
            FMemos.erase(&Panel);
            SendDeviceDisconnected(&Controller, Panel);
        }
        return false;
    }
    const TQoStatusData status = Panel.Status();
    if (!wasOnline) {
        Panel.SetSMOnline(true);
        TMemo& memo = FMemos[&Panel];
        memo = TMemo{};
        // The baseline log number comes from this status, so messages already in the log are not
        // caught up; only the startup read, when enabled with a positive count, delivers some of
        // them.
        memo.Status = status;
        memo.LogNum = status.LogNum;
        SendDeviceConnected(&Controller, Panel, &status);
        if (Panel.IsStartupLogRead() && Panel.StartupLogReadEventCount() > 0 && Holds(&Panel))
            StartupLogRead(Panel, Lock, Controller);
        return true;
    }
    TMemo& memo = FMemos[&Panel];
    // Compared with what this thread last reported, not with the driver's
    // fields: a status read by the user-interface thread meanwhile (the
    // event-log window reads one) must not hide new messages.
    if (status.LogNum == memo.LogNum) return true;
    const bool changed = !IsSameStatusData(status, memo.Status);
    memo.Status = status;
    // Sent only when the status differs from the one last reported.
    if (changed) SendDeviceStatus(&Controller, Panel, &status);
    if (!Holds(&Panel)) return true;
    const TQoFamilyTraits* traits = QoFamilyTraits(Panel.Family());
    // A family without traits gets no log catch-up.
    if (traits == nullptr) return true;
    if (traits->LogRing) CatchUpRing(Panel, traits->LogCapacity, Lock, Controller);
    else CatchUpLinear(Panel, traits->LogCapacity, Lock, Controller);
    return true;
}

// ---------------------------------------------------------------------------
// Event-log reading

bool TQoScanThread::DeliverLogMsg(TQoControlDevice& Panel, std::uint32_t Number, TQoEventTarget& Controller) {
    TQoEventMsg msg;
    // ReadLogMsg dates the message with the PC time; a failed read sends nothing.
    if (!Panel.ReadLogMsg(Number, msg)) return false;
    SendDeviceLogMsg(&Controller, Panel, msg);
    return true;
}

void TQoScanThread::StartupLogRead(TQoControlDevice& Panel, TLock& Lock, TQoEventTarget& Controller) {
    // Signed and wide: a log number of 0 reads nothing.
    // A loaded tree may hold more than the setter allows; never read more.
    const std::int64_t n = std::min(Panel.StartupLogReadEventCount(), TQoControlDevice::kMaxStartupLogReadEventCount);
    const std::int64_t last = Panel.LogMsgNum();
    std::int64_t first = 0;
    std::int64_t end = 0;  // one past the last number read
    const TQoFamilyTraits* traits = QoFamilyTraits(Panel.Family());
    if (traits != nullptr && traits->LogRing) {
        // The newest message is number L: L - N + 1 to L, never below 1.
        first = std::max<std::int64_t>(last - n, 0) + 1;
        end = last + 1;
    } else {
        // The newest message is number L - 1: L - N to L - 1, or 1 to L - 1.
        first = n < last ? last - n : 1;
        end = last;
    }
    for (std::int64_t number = first; number < end; ++number) {
        // The first failed read ends the startup read; no Breathe follows the last message.
        if (!DeliverLogMsg(Panel, static_cast<std::uint32_t>(number), Controller)) return;
        if (number + 1 < end && !Breathe(Lock, &Panel)) return;
    }
}

// One message per round and at most Capacity rounds per poll; the log number and memo are looked
// up again after each Breathe. Example: Capacity 100, memo 10, L 250: next becomes max(10, 150) =
// 150, and messages 150 to 249 follow, 100 reads.
void TQoScanThread::CatchUpLinear(TQoControlDevice& Panel, std::uint32_t Capacity, TLock& Lock,
                                  TQoEventTarget& Controller) {
    // Messages memo.LogNum to L - 1 are new. A log number that went down is a
    // reset of the panel's log: nothing to read, counting starts again there.
    // More new messages than the log holds: only the newest ones are there.
    for (std::uint32_t reads = 0; reads < Capacity; ++reads) {
        TMemo& memo = FMemos[&Panel];
        const std::int64_t last = Panel.LogMsgNum();
        std::int64_t next = memo.LogNum;
        if (last <= next) {
            memo.LogNum = static_cast<std::uint32_t>(last);
            return;
        }
        next = std::max<std::int64_t>(next, last - Capacity);
        // The memo moves past the message before it is read; a failed read then sets it to L
        // below.
        memo.LogNum = static_cast<std::uint32_t>(next + 1);
        if (!DeliverLogMsg(Panel, static_cast<std::uint32_t>(next), Controller)) {
            // The rest is given up, as a device that stops answering would.
            FMemos[&Panel].LogNum = static_cast<std::uint32_t>(last);
            return;
        }
        if (!Breathe(Lock, &Panel)) return;
    }
}

// Example: ring of 100, memo 98, L 2. Since last < done, the ring length is fetched, and 99, 0, 1
// and 2 are read, one per round: (2 - 98) mod 100 = 4 messages.
void TQoScanThread::CatchUpRing(TQoControlDevice& Panel, std::uint32_t LongestRing, TLock& Lock,
                                TQoEventTarget& Controller) {
    // The log is a ring of N records, the newest numbered L. The new records
    // follow the last one reported, round the ring: (L - last) mod N of them.
    const auto ring = [&]() -> std::optional<std::uint32_t> {
        TMemo& memo = FMemos[&Panel];
        // Fetched only when a wrap is seen and kept until the memo is dropped; an empty result is
        // asked for again on the next wrap.
        if (!memo.Ring) memo.Ring = Panel.ReadLogRingLength();
        return memo.Ring;
    };
    std::uint32_t budget = LongestRing;
    for (std::uint32_t reads = 0; reads < budget; ++reads) {
        const std::int64_t last = Panel.LogMsgNum();
        const std::int64_t done = FMemos[&Panel].LogNum;
        if (last == done) return;
        std::int64_t next = done + 1;
        if (last < done) {
            // Round the end of the ring.
            const std::optional<std::uint32_t> n = ring();
            // An unknown ring length, or numbers outside it: the memo jumps to L, and those
            // messages are skipped.
            if (!n || last >= *n || done >= *n) {
                FMemos[&Panel].LogNum = static_cast<std::uint32_t>(last);
                return;
            }
            // The budget never exceeds the ring length, so one catch-up reads at most one full
            // round.
            budget = std::min(budget, *n);
            next = (done + 1) % *n;
        } else if (const std::optional<std::uint32_t> known = FMemos[&Panel].Ring) {
            // Without a wrap the ring is checked only when already known; a log number at or past
            // it resyncs the memo to L.
            if (last >= *known) {
                FMemos[&Panel].LogNum = static_cast<std::uint32_t>(last);
                return;
            }
            budget = std::min(budget, *known);
        }
        if (!Holds(&Panel)) return;
        // Advanced before the read; a failed read sets the memo to L, and the rest is given up.
        FMemos[&Panel].LogNum = static_cast<std::uint32_t>(next);
        if (!DeliverLogMsg(Panel, static_cast<std::uint32_t>(next), Controller)) {
            FMemos[&Panel].LogNum = static_cast<std::uint32_t>(last);
            return;
        }
        if (!Breathe(Lock, &Panel)) return;
    }
}
