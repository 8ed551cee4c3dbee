/*
 * Implements the channel base. It owns its device list, guards device work with a recursive
 * channel lock and the link timings with a separate mutex, and runs a polling thread between
 * StartScan and StopScan. Concrete channels supply DataExchange, and DoDataExchange wraps it in
 * the lock, catches its exceptions and pauses afterwards. Adding a device checks the ID across the
 * controller and keeps hubs apart from devices on the channel itself, while removing one reports
 * its leaving to the controller during polling. Streams carry the ID, description, hub flag and
 * timings, with the hub flag ahead of the children.
 */
#include "core/QoChannel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/QoDevice.h"
#include "core/QoEventSender.h"
#include "core/QoFamilyRegistry.h"
#include "core/QoScanThread.h"
#include "platform/Clock.h"

namespace {

// Null for a child that is not a device.
TQoDevice* AsDevice(TQoObject* item) { return dynamic_cast<TQoDevice*>(item); }

// device is set even when the ID differs, so callers use it only on true.
bool HasID(TQoObject* item, std::uint32_t id, TQoDevice*& device) {
    device = AsDevice(item);
    return device != nullptr && device->ID() == id;
}

}  // namespace

bool QoIsDeviceIDInController(const TQoChannel& Channel, std::uint32_t AID) {
    if (const auto* controller = dynamic_cast<const TQoChannelOwner*>(Channel.Owner()))
        return controller->IsDeviceIDAlreadyExists(AID);
    // A channel of no controller: its own devices and those behind its hubs.
    return Channel.ForEachDevice(TQoWalkOrder::Forward,
                                 [&](TQoDevice& device, TQoDevice*) { return device.ID() == AID; });
}

TQoChannel::TQoChannel(TQoObject* AOwner, std::uint32_t AChannelID, const std::u16string& ADescription)
    : TQoObject(AOwner), FChannelID(AChannelID), FDescription(ADescription) {}

TQoChannel::~TQoChannel() {
    // Polling stops before the devices are freed, so the thread never walks a freed list.
    StopScan();
    ClearDevices();
}

void TQoChannel::ClearDevices() {
    TQoChannelLock lock(*this);
    FItems.clear();
}

bool TQoChannel::CanHoldChild(const TQoObject& Child) const {
    return dynamic_cast<const TQoDevice*>(&Child) != nullptr;
}

void TQoChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoChannelLock lock(*this);
        TQoObject::SaveToStream(Stream);
        Stream.WriteU32(FChannelID);
        Stream.WriteText32(FDescription);
        Stream.WriteBool32(FHubMode);
        WriteLinkTiming(Stream, LinkTiming());
    });
}

void TQoChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoChannelLock lock(*this);
        TQoObject::LoadFromStream(Stream);
        const std::uint32_t id = Stream.ReadU32();
        std::u16string description = Stream.ReadText32();
        const bool hubMode = Stream.ReadBool32();
        const TQoLinkTiming timing = ReadLinkTiming(Stream);
        // All four values are read into locals first, so a timing that throws in ReadLinkTiming
        // leaves this channel's ID, description, mode and timings unchanged.
        FChannelID = id;
        FDescription = std::move(description);
        FHubMode = hubMode;
        std::lock_guard timingLock(FTimingLock);
        FTiming = timing;
    });
}

void TQoChannel::SaveChildItemsToStream(TQoStream& Stream) {
    TQoChannelLock lock(*this);
    // The hub flag goes ahead of the children, so the loader sets the mode before any child is
    // created.
    Stream.WriteBool32(FHubMode);
    TQoObject::SaveChildItemsToStream(Stream);
}

void TQoChannel::LoadChildItemsFromStream(TQoStream& Stream) {
    TQoChannelLock lock(*this);
    FHubMode = Stream.ReadBool32();
    TQoObject::LoadChildItemsFromStream(Stream);
}

bool TQoChannel::Open(bool StartScan) {
    // The result of StartScan is not checked; the base reports success either way.
    if (StartScan) this->StartScan();
    return true;
}

void TQoChannel::Close() { StopScan(); }

bool TQoChannel::DoDataExchange(std::uint32_t AID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen,
                                std::uint8_t MaxAttempts, std::uint16_t AttemptDelay) {
    (void)MaxAttempts;  // stored and passed by the devices; an exchange is made once
    bool ok = false;
    {
        TQoChannelLock lock(*this);
        try {
            // Runs under the channel lock; any exception counts as failure.
            ok = DataExchange(AID, Len, Buf, MaxLen);
        } catch (...) {
            ok = false;
        }
    }
    // The pause comes after the lock is released, so other threads can use the channel meanwhile.
    // It is capped: with a cap of 200 ms, an AttemptDelay of 1000 sleeps 200 ms.
    const unsigned pause = std::min<unsigned>(AttemptDelay, qor::platform::CurrentPauses().LinkAttemptDelayCapMs);
    if (pause != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return ok;
}

bool TQoChannel::StartScan() {
    // Refuses when the link is down, a scan is running or a thread object still exists. A failed
    // thread creation also returns false and leaves FScanInProgress false.
    if (!FConnected || FScanInProgress || FScanThread) return false;
    try {
        FScanThread = std::make_unique<TQoScanThread>(false, this);
    } catch (...) {
        return false;
    }
    FScanInProgress = true;
    return true;
}

void TQoChannel::StopScan() {
    if (FScanInProgress && FScanThread) {
        // Terminate only asks the thread to stop; WaitFor blocks until it ends, so the object is
        // destroyed only after the thread has returned.
        FScanThread->Terminate();
        FScanThread->WaitFor();
        FScanThread.reset();
    }
    // Cleared even when no thread was running.
    FScanInProgress = false;
}

void TQoChannel::SetChannelID(std::uint32_t Value) {
    // A value already used by a sibling channel under the same owner is ignored without notice, so
    // callers should read ChannelID back.
    if (Value == FChannelID) return;
    if (FOwner != nullptr) {
        for (std::size_t i = 0; i < FOwner->ItemCount(); ++i) {
            const auto* other = dynamic_cast<const TQoChannel*>(FOwner->Item(i));
            if (other != nullptr && other != this && other->ChannelID() == Value) return;
        }
    }
    FChannelID = Value;
}

TQoLinkTiming ReadLinkTiming(TQoStream& Stream) {
    TQoLinkTiming t;
    t.LinkTimeout = Stream.ReadU16();
    t.LinkAttemptDelay = Stream.ReadU16();
    t.MaxLinkAttempts = Stream.ReadU8();
    t.LinkDelay = Stream.ReadU16();
    // The values are read in the order WriteLinkTiming writes them. A LinkTimeout of 0 or a
    // MaxLinkAttempts of 11 throws.
    if (!TQoChannel::IsLinkTimingInRange(t.LinkTimeout, t.LinkAttemptDelay, t.MaxLinkAttempts, t.LinkDelay))
        throw EQoStreamError("Link timing out of range");
    return t;
}

void WriteLinkTiming(TQoStream& Stream, const TQoLinkTiming& Timing) {
    Stream.WriteU16(Timing.LinkTimeout);
    Stream.WriteU16(Timing.LinkAttemptDelay);
    Stream.WriteU8(Timing.MaxLinkAttempts);
    Stream.WriteU16(Timing.LinkDelay);
}

TQoLinkTiming TQoChannel::LinkTiming() const {
    std::lock_guard lock(FTimingLock);
    return FTiming;
}

void TQoChannel::SetLinkTimeout(std::uint16_t Value) {
    std::lock_guard lock(FTimingLock);
    // Out-of-range values are dropped silently: SetLinkTimeout(20) keeps the old timeout, since 20
    // is below 25.
    if (IsLinkTimeInRange(Value)) FTiming.LinkTimeout = Value;
}
void TQoChannel::SetLinkAttemptDelay(std::uint16_t Value) {
    std::lock_guard lock(FTimingLock);
    if (IsLinkTimeInRange(Value)) FTiming.LinkAttemptDelay = Value;
}
void TQoChannel::SetMaxLinkAttempts(std::uint8_t Value) {
    std::lock_guard lock(FTimingLock);
    if (IsLinkAttemptsInRange(Value)) FTiming.MaxLinkAttempts = Value;
}
void TQoChannel::SetLinkDelay(std::uint16_t Value) {
    std::lock_guard lock(FTimingLock);
    if (IsLinkTimeInRange(Value)) FTiming.LinkDelay = Value;
}

bool TQoChannel::ForEachDevice(TQoWalkOrder Order, const TQoDeviceVisitor& Visit) const {
    TQoChannelLock lock(*this);
    // Take hubs A (behind it a1, a2) and B (b1, b2). Forward visits A a1 a2 B b1 b2, Reverse
    // visits B b2 b1 A a2 a1, and ReverseHubLast visits b2 b1 B a2 a1 A.
    const bool reverse = Order != TQoWalkOrder::Forward;
    const bool hubLast = Order == TQoWalkOrder::ReverseHubLast;
    // Hub mode is read once, so devices behind hubs are walked only if it was on when the walk
    // began.
    const bool hubMode = FHubMode;
    const auto behind = [&](TQoDevice& hub) {
        const std::size_t n = hub.ItemCount();
        for (std::size_t k = 0; k < n; ++k) {
            TQoDevice* device = AsDevice(hub.Item(reverse ? n - 1 - k : k));
            if (device != nullptr && Visit(*device, &hub)) return true;
        }
        return false;
    };
    const std::size_t n = FItems.size();
    for (std::size_t i = 0; i < n; ++i) {
        TQoDevice* device = AsDevice(FItems[reverse ? n - 1 - i : i].get());
        if (device == nullptr) continue;
        if (!hubLast && Visit(*device, nullptr)) return true;
        if (hubMode && behind(*device)) return true;
        if (hubLast && Visit(*device, nullptr)) return true;
    }
    return false;
}

std::uint16_t TQoChannel::DeviceCount() const {
    TQoChannelLock lock(*this);
    return static_cast<std::uint16_t>(FItems.size());
}

TQoDevice* TQoChannel::GetDeviceByIndex(std::uint16_t Index) const {
    TQoChannelLock lock(*this);
    // Null for an index past the end or for a child that is not a device.
    return Index < FItems.size() ? AsDevice(FItems[Index].get()) : nullptr;
}

TQoDevice* TQoChannel::GetDeviceByID(std::uint32_t AID) const {
    TQoChannelLock lock(*this);
    for (const auto& item : FItems) {
        TQoDevice* device = nullptr;
        if (HasID(item.get(), AID, device)) return device;
    }
    return nullptr;
}

bool TQoChannel::IsDeviceIDAlreadyExists(std::uint32_t AID) const { return GetDeviceByID(AID) != nullptr; }

TQoDevice* TQoChannel::AddDevice(std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode) {
    TQoChannelLock lock(*this);
    // Checked under the lock, so a second AddDevice with the same ID on this channel sees the
    // first.
    if (QoIsDeviceIDInController(*this, AID)) return nullptr;
    const TQoFamilyTraits* traits = QoFamilyTraitsOfID(AID);
    // An ID with no known family counts as a non-hub.
    const bool hub = traits != nullptr && traits->Hub;
    // A channel never mixes hubs with devices spoken to directly.
    if (!FItems.empty() && FHubMode != hub) return nullptr;
    // The mode is switched before the family check below, so an empty channel may change mode even
    // when the device is then refused.
    if (FHubMode != hub) SetHubMode(hub);
    if (!hub && !IsBehindHubFamily(DeviceFamily(AID))) return nullptr;
    try {
        // If the created object is null or not a device, the unique_ptr frees it on return. Any
        // exception during creation yields null.
        std::unique_ptr<TQoObject> item = QoCreateDevice(this, AID, ADescription, AMasterCode);
        TQoDevice* device = AsDevice(item.get());
        if (device == nullptr) return nullptr;
        FItems.push_back(std::move(item));
        return device;
    } catch (...) {
        return nullptr;
    }
}

void TQoChannel::RemoveDevice(TQoDevice* Device) {
    if (Device != nullptr) RemoveDeviceByID(Device->ID());
}

void TQoChannel::RemoveDeviceByID(std::uint32_t AID) {
    TQoChannelLock lock(*this);
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        TQoDevice* device = nullptr;
        if (!HasID(it->get(), AID, device)) continue;
        // The leaving events go out before erase, while the device and the devices behind it still
        // exist.
        if (FConnected && FScanInProgress) RaiseLeaving(*device);
        // Freed under the lock: the polling thread never holds it meanwhile.
        FItems.erase(it);
        return;
    }
}

void TQoChannel::RaiseLeaving(TQoDevice& Device) {
    // The host marks the devices it shows with a Tag; those leave with a
    // disconnection: a hub's devices, or the device itself.
    TQoEventTarget* controller = QoControllerOf(this);
    if (IsHubFamily(Device.Family())) {
        // Children are visited last to first; only those with a nonzero Tag are reported.
        for (std::size_t i = Device.ItemCount(); i-- > 0;) {
            auto* behind = dynamic_cast<TQoDevice*>(Device.Item(i));
            if (behind != nullptr && behind->Tag() != 0) SendDeviceDisconnected(controller, *behind);
        }
    } else if (Device.Tag() != 0) {
        SendDeviceDisconnected(controller, Device);
    }
}

bool TQoChannel::DetectSingleDeviceID(std::uint32_t& AID) {
    // Each probe closes and empties the channel, sets the mode, adds one device with the probe ID
    // and opens without polling.
    const auto probe = [&](std::uint32_t probeID, bool hub) {
        Close();
        ClearDevices();
        SetHubMode(hub);
        std::unique_ptr<TQoObject> item = QoCreateDevice(this, probeID, std::u16string(), nullptr);
        TQoDevice* device = AsDevice(item.get());
        if (device == nullptr) return false;
        {
            TQoChannelLock lock(*this);
            FItems.push_back(std::move(item));
        }
        if (!Open(false)) return false;
        // Address 0 reaches whatever device is attached.
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        // AID is zeroed before the read, so a failed probe leaves 0.
        AID = 0;
        if (!device->ReadID(id, upgrade)) return false;
        AID = id;
        return true;
    };
    // The family code fills the top byte of the probe ID, with the lower 24 bits zero. The panel
    // is tried only when the hub probe fails.
    bool found = probe(std::uint32_t{kFamilyHub} << 24, true);
    if (!found) found = probe(std::uint32_t{kFamilyPelna} << 24, false);
    // Whichever probe ran last, the channel ends closed and empty.
    Close();
    ClearDevices();
    return found;
}
