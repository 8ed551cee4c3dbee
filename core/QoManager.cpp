/*
 * Keeps the controller's channel list and turns device callbacks into the controller's plain
 * events and its Zelk events, and wraps the controller in a manager driven by a timer thread.
 * TQoController owns its channels in FItems; adding and erasing take FChannelListLock, and a
 * removed channel is closed before it is freed. Device lookups walk the channels and their devices
 * from last to first, and the first match wins. Each Do* dispatcher raises the plain event first,
 * then holds the device's channel lock, derives a Zelk state for panels and status-byte devices,
 * and raises Zelk events for the device and, for an ext-mode panel, for each of its zones.
 * TQoManager's timer ticks every channel, and the manager also opens, closes, loads, saves and
 * trims the device count.
 */
#include "core/QoManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/QoDevice.h"
#include "core/QoDeviceEx.h"
#include "platform/UdpSocket.h"

namespace {

// A device counts as a panel only when its family says so and the object really is a
// TQoControlDevice; otherwise the result is null.
TQoControlDevice* AsPanel(TQoDevice& device) {
    return IsPanelFamily(device.Family()) ? dynamic_cast<TQoControlDevice*>(&device) : nullptr;
}

// Only a TQoSimpleDevice reports its channel; every other device kind gives null here.
TQoChannel* ChannelOf(TQoDevice& device) {
    auto* simple = dynamic_cast<TQoSimpleDevice*>(&device);
    return simple != nullptr ? simple->OwnerChannel() : nullptr;
}

// The panel's zones in list order (the caller holds the panel's channel).
std::vector<TQoSubDevice*> ZonesOf(const TQoControlDevice& panel) {
    std::vector<TQoSubDevice*> zones;
    const std::uint8_t count = panel.SubDeviceCount();
    zones.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i)
        if (TQoSubDevice* zone = panel.GetSubDeviceByIndex(i)) zones.push_back(zone);
    return zones;
}

// Codes whose first argument is a loop, and, when it is 0, whose loop set
// names the loops: loop faults and their return, panic, duress, fire and its
// return, alarms and their return, fire-loop verification.
bool IsLoopCode(std::uint8_t code) {
    return code == 10 || code == 11 || code == 12 || (code >= 17 && code <= 24) || code == 30;
}
// Alarm codes that also count for the panel when zone alarms are redirected.
bool IsAlarmCode(std::uint8_t code) { return code >= 17 && code <= 24; }

constexpr std::uint8_t kCodePowerOn = 1;
constexpr std::uint8_t kCodeArming = 6;
constexpr std::uint8_t kCodeDisarming = 7;
constexpr std::uint8_t kCodeMasterKey = 8;
constexpr std::uint8_t kCodeAccess = 39;
// eachLoop in PanelLogMsg walks loops 1..48 and tests bit loop - 1 of the loop set.
constexpr std::uint8_t kMaxPanelLoop = 48;

}  // namespace

// ---------------------------------------------------------------------------
// TQoController: life and channels

TQoController::TQoController(TQoObject* AOwner) : TQoObject(AOwner) {}

TQoController::~TQoController() {
    // Each channel stops polling while this controller can still take the
    // disconnection events of its last pass.
    for (std::size_t i = FItems.size(); i-- > 0;) {
        // Exceptions from Close are swallowed here, because a destructor must not throw.
        if (auto* channel = dynamic_cast<TQoChannel*>(FItems[i].get())) {
            try {
                channel->Close();
            } catch (...) {}
        }
    }
    // The list is emptied under the lock, but the channels are destroyed only when items goes out
    // of scope, after the lock is released.
    std::vector<std::unique_ptr<TQoObject>> items;
    {
        std::lock_guard lock(FChannelListLock);
        items.swap(FItems);
    }
}

void TQoController::LoadFromStream(TQoStream& Stream) {
    // The lock is held for the whole load, so AppendChannel and EraseChannel calls from other
    // threads wait until it ends.
    std::lock_guard lock(FChannelListLock);
    TQoObject::LoadFromStream(Stream);
}

bool TQoController::CanHoldChild(const TQoObject& Child) const {
    // Any child that is not a channel is refused.
    return dynamic_cast<const TQoChannel*>(&Child) != nullptr;
}

std::uint16_t TQoController::ChannelCount() const { return static_cast<std::uint16_t>(FItems.size()); }

TQoChannel* TQoController::GetChannelByIndex(std::uint16_t Index) const {
    // An index out of range gives null.
    return Index < FItems.size() ? dynamic_cast<TQoChannel*>(FItems[Index].get()) : nullptr;
}

TQoChannel* TQoController::GetChannelByID(std::uint32_t AChannelID) const {
    for (const auto& item : FItems) {
        auto* channel = dynamic_cast<TQoChannel*>(item.get());
        if (channel != nullptr && channel->ChannelID() == AChannelID) return channel;
    }
    return nullptr;
}

bool TQoController::IsChannelIDAlreadyExists(std::uint32_t AChannelID) const {
    return GetChannelByID(AChannelID) != nullptr;
}

// The raw pointer is taken before the move; the channel stays owned by FItems.
TQoChannel* TQoController::AppendChannel(std::unique_ptr<TQoChannel> Channel) {
    TQoChannel* added = Channel.get();
    std::lock_guard lock(FChannelListLock);
    FItems.push_back(std::move(Channel));
    return added;
}

void TQoController::EraseChannel(TQoChannel* Channel) {
    std::unique_ptr<TQoObject> gone;
    {
        std::lock_guard lock(FChannelListLock);
        const auto it = std::find_if(FItems.begin(), FItems.end(),
                                     [&](const auto& item) { return item.get() == Channel; });
        // A pointer that is not in the list is ignored.
        if (it == FItems.end()) return;
        gone = std::move(*it);
        FItems.erase(it);
    }
    // Freed outside the list lock; a channel closes itself first if needed.
    gone.reset();
}

TQoChannel* TQoController::AddChannel(std::uint32_t ID, std::uint8_t Port, const std::u16string& Description) {
    // A duplicate channel ID gives null, and so does any exception thrown while the channel is
    // made.
    if (IsChannelIDAlreadyExists(ID)) return nullptr;
    try {
        return AppendChannel(std::make_unique<TQoSerialChannel>(this, ID, Port, Description));
    } catch (...) {
        return nullptr;
    }
}

TQoChannel* TQoController::AddChannel(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP,
                                      const std::u16string& Description) {
    if (IsChannelIDAlreadyExists(ID)) return nullptr;
    try {
        return AppendChannel(std::make_unique<TQoNetChannel>(this, ID, Port, IP, Description));
    } catch (...) {
        return nullptr;
    }
}

namespace {

// A dotted IPv4 address other than 255.255.255.255.
bool ParseChannelAddress(const std::string& text, std::uint32_t& address) {
    // Besides needing a valid dotted address, the broadcast address is refused.
    return qor::platform::ParseIPv4(text, address) && address != 0xFFFFFFFFu;
}

}  // namespace

TQoChannel* TQoController::AddChannel(std::uint32_t ID, std::uint16_t Port, const std::string& IPString,
                                      const std::u16string& Description) {
    std::uint32_t address = 0;
    if (!ParseChannelAddress(IPString, address)) return nullptr;
    return AddChannel(ID, Port, address, Description);
}

void TQoController::RemoveChannel(TQoChannel* Channel) {
    if (Channel == nullptr) return;
    // Only this controller's own channels are removed; a foreign or stale pointer is ignored.
    const bool child = std::any_of(FItems.begin(), FItems.end(),
                                   [&](const auto& item) { return item.get() == Channel; });
    if (!child) return;
    // Closed before it goes: its polling thread stops and raises the
    // disconnection events of the devices still online.
    if (Channel->Connected()) Channel->Close();
    EraseChannel(Channel);
}

void TQoController::RemoveChannelByID(std::uint32_t AChannelID) { RemoveChannel(GetChannelByID(AChannelID)); }

// Copies Old's children into a memory stream, loads them into Fresh and only then removes Old. If
// either step fails, null is returned and Old stays in the list. While both channels are listed
// they share an ID, and GetChannelByID still finds Old, because Fresh was appended after it.
TQoChannel* TQoController::ReplaceChannel(TQoChannel* Old, std::unique_ptr<TQoChannel> Fresh) {
    TQoMemoryStream block;
    try {
        Old->SaveChildItemsToStream(block);
    } catch (...) {
        return nullptr;
    }
    TQoChannel* added = AppendChannel(std::move(Fresh));
    try {
        block.SetPosition(0);
        added->LoadChildItemsFromStream(block);
    } catch (...) {
        // Taking the fresh channel out again leaves the list as it was before the call.
        EraseChannel(added);
        return nullptr;
    }
    RemoveChannel(Old);
    return added;
}

// Only an existing channel that is not connected can be changed. A serial channel keeps its object
// and just gets the new port; any other kind is rebuilt as a serial channel with the same ID and
// description, and its devices are carried over.
TQoChannel* TQoController::ChangeChannelType(std::uint32_t ID, std::uint8_t Port) {
    TQoChannel* old = GetChannelByID(ID);
    if (old == nullptr || old->Connected()) return nullptr;
    if (auto* serial = dynamic_cast<TQoSerialChannel*>(old)) {
        serial->SetPort(Port);
        return serial;
    }
    try {
        return ReplaceChannel(old, std::make_unique<TQoSerialChannel>(this, ID, Port, old->Description()));
    } catch (...) {
        return nullptr;
    }
}

TQoChannel* TQoController::ChangeChannelType(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP) {
    TQoChannel* old = GetChannelByID(ID);
    if (old == nullptr || old->Connected()) return nullptr;
    // An existing network channel keeps its object and just gets the new port and IP.
    if (auto* net = dynamic_cast<TQoNetChannel*>(old)) {
        net->SetPort(Port);
        net->SetIP(IP);
        return net;
    }
    try {
        return ReplaceChannel(old, std::make_unique<TQoNetChannel>(this, ID, Port, IP, old->Description()));
    } catch (...) {
        return nullptr;
    }
}

TQoChannel* TQoController::ChangeChannelType(std::uint32_t ID, std::uint16_t Port, const std::string& IPString) {
    std::uint32_t address = 0;
    // A bad or broadcast address is refused before the channel is looked up.
    if (!ParseChannelAddress(IPString, address)) return nullptr;
    return ChangeChannelType(ID, Port, address);
}

// ---------------------------------------------------------------------------
// TQoController: devices

template <class F>
void TQoController::WalkDevicesReverse(F&& f) const {
    // Walks the channels from last to first, and the devices of each in reverse order; as soon as
    // f returns true and ForEachDevice reports the stop, the whole walk ends.
    for (std::size_t c = FItems.size(); c-- > 0;) {
        auto* channel = dynamic_cast<TQoChannel*>(FItems[c].get());
        if (channel == nullptr) continue;
        if (channel->ForEachDevice(TQoWalkOrder::Reverse, [&](TQoDevice& device, TQoDevice*) { return f(device); }))
            return;
    }
}

TQoDevice* TQoController::GetDeviceByID(std::uint32_t AID) const {
    TQoDevice* found = nullptr;
    WalkDevicesReverse([&](TQoDevice& device) {
        if (device.ID() != AID) return false;
        found = &device;
        return true;
    });
    return found;
}

bool TQoController::IsDeviceIDAlreadyExists(std::uint32_t AID) const { return GetDeviceByID(AID) != nullptr; }

TQoDevice* TQoController::GetDeviceByUID(std::uint32_t AUID) const {
    // The low byte is masked off, so for example UID 0x12345607 finds the device whose UID is
    // 0x12345600.
    const std::uint32_t wanted = AUID & 0xFFFFFF00u;
    TQoDevice* found = nullptr;
    WalkDevicesReverse([&](TQoDevice& device) {
        auto* simple = dynamic_cast<TQoSimpleDevice*>(&device);
        if (simple == nullptr || simple->UID() != wanted) return false;
        found = &device;
        return true;
    });
    return found;
}

bool TQoController::GetDeviceStatusByUID(std::uint32_t AUID, std::uint8_t& AStatus, bool& AIsOnGuard) const {
    const std::uint32_t wanted = AUID & 0xFFFFFF00u;
    // A low byte of 0 asks for the panel itself; any other value is a zone ID on that panel.
    const std::uint8_t zoneID = static_cast<std::uint8_t>(AUID);
    bool result = false;
    WalkDevicesReverse([&](TQoDevice& device) {
        TQoControlDevice* panel = AsPanel(device);
        if (panel == nullptr || panel->UID() != wanted) return false;
        if (zoneID == 0) {
            AStatus = panel->StatusEx();
            AIsOnGuard = panel->IsOnGuard();
            result = true;
        } else if (const TQoSubDevice* zone = panel->GetSubDeviceByID(zoneID)) {
            AStatus = zone->StatusEx();
            AIsOnGuard = zone->IsOnGuard();
            result = true;
        }
        return true;  // the first matching panel decides
    });
    return result;
}

// ---------------------------------------------------------------------------
// TQoController: event properties

THubConnectedEvent TQoController::OnHubConnected() const { return Get(FOnHubConnected); }
void TQoController::SetOnHubConnected(THubConnectedEvent Value) { Set(FOnHubConnected, std::move(Value)); }
THubDisconnectedEvent TQoController::OnHubDisconnected() const { return Get(FOnHubDisconnected); }
void TQoController::SetOnHubDisconnected(THubDisconnectedEvent Value) { Set(FOnHubDisconnected, std::move(Value)); }
TDeviceConnectedEvent TQoController::OnDeviceConnected() const { return Get(FOnDeviceConnected); }
void TQoController::SetOnDeviceConnected(TDeviceConnectedEvent Value) { Set(FOnDeviceConnected, std::move(Value)); }
TDeviceDisconnectedEvent TQoController::OnDeviceDisconnected() const { return Get(FOnDeviceDisconnected); }
void TQoController::SetOnDeviceDisconnected(TDeviceDisconnectedEvent Value) {
    Set(FOnDeviceDisconnected, std::move(Value));
}
TDeviceStatusEvent TQoController::OnDeviceStatus() const { return Get(FOnDeviceStatus); }
void TQoController::SetOnDeviceStatus(TDeviceStatusEvent Value) { Set(FOnDeviceStatus, std::move(Value)); }
TDeviceLogMsgEvent TQoController::OnDeviceLogMsg() const { return Get(FOnDeviceLogMsg); }
void TQoController::SetOnDeviceLogMsg(TDeviceLogMsgEvent Value) { Set(FOnDeviceLogMsg, std::move(Value)); }
TZelkObjectConnectedEvent TQoController::OnZelkObjectConnected() const { return Get(FOnZelkObjectConnected); }
void TQoController::SetOnZelkObjectConnected(TZelkObjectConnectedEvent Value) {
    Set(FOnZelkObjectConnected, std::move(Value));
}
TZelkObjectDisconnectedEvent TQoController::OnZelkObjectDisconnected() const { return Get(FOnZelkObjectDisconnected); }
void TQoController::SetOnZelkObjectDisconnected(TZelkObjectDisconnectedEvent Value) {
    Set(FOnZelkObjectDisconnected, std::move(Value));
}
TZelkObjectMsgEvent TQoController::OnZelkObjectMsg() const { return Get(FOnZelkObjectMsg); }
void TQoController::SetOnZelkObjectMsg(TZelkObjectMsgEvent Value) { Set(FOnZelkObjectMsg, std::move(Value)); }
TZelkObjectStatusEvent TQoController::OnZelkObjectStatus() const { return Get(FOnZelkObjectStatus); }
void TQoController::SetOnZelkObjectStatus(TZelkObjectStatusEvent Value) { Set(FOnZelkObjectStatus, std::move(Value)); }

// ---------------------------------------------------------------------------
// TQoController: Zelk states and raising

bool TQoController::StateOfDevice(TQoDevice& Device, TZelkState& State) {
    // A panel reports its own status and guard, and a status-byte device reports a fixed disarmed
    // state. Any other device has no Zelk state, so the dispatchers raise no Zelk events for it.
    if (TQoControlDevice* panel = AsPanel(Device)) {
        State.Status = panel->StatusEx();
        State.Ext = panel->ZelkStatusExt();
        State.Guard = panel->IsOnGuard();
        return true;
    }
    if (const auto* watched = dynamic_cast<const TQoStatusByteDevice*>(&Device)) {
        // Never armed: status 3, guard off.
        State.Status = kZelkStatusDisarmed;
        State.Ext = watched->ZelkStatusExt();
        State.Guard = false;
        return true;
    }
    return false;
}

TQoController::TZelkState TQoController::StateOfZone(const TQoSubDevice& Zone) {
    TZelkState state;
    state.Status = Zone.StatusEx();
    state.Ext = Zone.ZelkStatusExt();
    state.Guard = Zone.IsOnGuard();
    return state;
}

void TQoController::RaiseZelkConnected(std::uint32_t AUID, const TZelkState& State) {
    // Each raise reads its handler once through Get and does nothing when no handler is set.
    if (auto fn = Get(FOnZelkObjectConnected)) fn(this, AUID, State.Status, State.Ext, State.Guard);
}

void TQoController::RaiseZelkDisconnected(std::uint32_t AUID) {
    if (auto fn = Get(FOnZelkObjectDisconnected)) fn(this, AUID);
}

void TQoController::RaiseZelkStatus(std::uint32_t AUID, const TZelkState& State) {
    if (auto fn = Get(FOnZelkObjectStatus)) fn(this, AUID, State.Status, State.Ext, State.Guard);
}

// Unlike the other raises, passes the given Sender rather than this controller.
void TQoController::RaiseZelkObjectStatus(TQoObject* Sender, std::uint32_t AUID, std::uint8_t StatusData,
                                          const TZelkStatusExt& StatusExt, bool GuardMode) {
    if (auto fn = Get(FOnZelkObjectStatus)) fn(Sender, AUID, StatusData, StatusExt, GuardMode);
}

// ---------------------------------------------------------------------------
// TQoController: dispatchers

void TQoController::DoSubDeviceConnected(TQoSubDevice& Zone) { RaiseZelkConnected(Zone.UID(), StateOfZone(Zone)); }

void TQoController::DoSubDeviceDisconnected(TQoSubDevice& Zone) { RaiseZelkDisconnected(Zone.UID()); }

void TQoController::DoHubConnected(TQoDevice& Hub) {
    if (auto fn = Get(FOnHubConnected)) fn(this, Hub.ID());
}

void TQoController::DoHubDisconnected(TQoDevice& Hub) {
    if (auto fn = Get(FOnHubDisconnected)) fn(this, Hub.ID());
}

void TQoController::DoDeviceConnected(TQoDevice& Device, const void* PStatusData) {
    // The plain event is raised first and outside the channel lock.
    if (auto fn = Get(FOnDeviceConnected)) fn(this, Device.ID(), PStatusData);
    // The zones are walked under the channel lock, so none is freed meanwhile.
    TQoOptionalChannelLock hold(ChannelOf(Device));
    TZelkState state;
    if (!StateOfDevice(Device, state)) return;
    // The device's own Zelk UID is derived from its ID through ZelkCoreUID, while each zone uses
    // its stored UID.
    RaiseZelkConnected(ZelkCoreUID(Device.ID()), state);
    TQoControlDevice* panel = AsPanel(Device);
    // Zones are reported only for a panel in ext mode.
    if (panel == nullptr || !panel->ExtMode()) return;
    for (TQoSubDevice* zone : ZonesOf(*panel)) RaiseZelkConnected(zone->UID(), StateOfZone(*zone));
}

void TQoController::DoDeviceDisconnected(TQoDevice& Device) {
    if (auto fn = Get(FOnDeviceDisconnected)) fn(this, Device.ID());
    TQoOptionalChannelLock hold(ChannelOf(Device));
    TZelkState state;
    // StateOfDevice only filters here; a disconnection carries no state.
    if (!StateOfDevice(Device, state)) return;
    RaiseZelkDisconnected(ZelkCoreUID(Device.ID()));
    TQoControlDevice* panel = AsPanel(Device);
    if (panel == nullptr || !panel->ExtMode()) return;
    for (TQoSubDevice* zone : ZonesOf(*panel)) RaiseZelkDisconnected(zone->UID());
}

void TQoController::DoDeviceStatus(TQoDevice& Device, const void* PStatusData) {
    if (auto fn = Get(FOnDeviceStatus)) fn(this, Device.ID(), PStatusData);
    TQoOptionalChannelLock hold(ChannelOf(Device));
    TZelkState state;
    if (!StateOfDevice(Device, state)) return;
    RaiseZelkStatus(ZelkCoreUID(Device.ID()), state);
    TQoControlDevice* panel = AsPanel(Device);
    if (panel == nullptr || !panel->ExtMode()) return;
    for (TQoSubDevice* zone : ZonesOf(*panel)) RaiseZelkStatus(zone->UID(), StateOfZone(*zone));
}

void TQoController::RaiseZelkMsg(std::uint32_t AUID, std::uint8_t Code, std::uint16_t Arg1, std::uint16_t Arg2,
                                 const TZelkState& State) {
    if (auto fn = Get(FOnZelkObjectMsg)) {
        TZelkEventMsg msg;
        msg.UID = AUID;
        msg.Code = Code;
        msg.Rank = 0;
        msg.Arg1 = Arg1;
        msg.Arg2 = Arg2;
        msg.Arg3 = 0;
        fn(this, AUID, msg, State.Status, State.Ext, State.Guard);
    }
}

void TQoController::DoDeviceLogMsg(TQoDevice& Device, const TQoEventMsg& Msg) {
    if (auto fn = Get(FOnDeviceLogMsg)) fn(this, Device.ID(), Msg);
    // With no Zelk message handler set, nothing more happens and the channel lock is never taken.
    if (!Get(FOnZelkObjectMsg)) return;
    TQoOptionalChannelLock hold(ChannelOf(Device));
    if (dynamic_cast<const TQoStatusByteDevice*>(&Device) != nullptr) {
        TZelkState state;
        StateOfDevice(Device, state);
        // A status-byte device passes its message through unchanged to its own Zelk UID.
        RaiseZelkMsg(ZelkCoreUID(Device.ID()), Msg.Code, Msg.Arg1, Msg.Arg2, state);
        return;
    }
    if (TQoControlDevice* panel = AsPanel(Device)) PanelLogMsg(*panel, Msg);
}

void TQoController::PanelLogMsg(TQoControlDevice& Panel, const TQoEventMsg& E) {
    const std::uint32_t panelUID = Panel.UID();
    // Reads the panel's state afresh on each call, so every message carries the state at the
    // moment it is raised.
    const auto toPanel = [&](std::uint16_t arg1, std::uint16_t arg2) {
        TZelkState state;
        StateOfDevice(Panel, state);
        RaiseZelkMsg(panelUID, E.Code, arg1, arg2, state);
    };
    const auto toZone = [&](const TQoSubDevice& zone, std::uint16_t arg1, std::uint16_t arg2) {
        RaiseZelkMsg(zone.UID(), E.Code, arg1, arg2, StateOfZone(zone));
    };
    // Builds a 16-bit value from Arg3[0] as the high byte and Arg1 as the low byte; for example
    // 0x01 and 0x2C give 0x012C.
    const auto accessArg1 = [&] { return static_cast<std::uint16_t>((E.Arg3[0] << 8) | E.Arg1); };
    // Calls f for each loop from 1 to 48 whose bit loop - 1 is set in Arg3, lowest loop first.
    const auto eachLoop = [&](auto&& f) {
        for (std::uint8_t loop = 1; loop <= kMaxPanelLoop; ++loop)
            if (IsLoopInMask(static_cast<std::uint8_t>(loop - 1), E.Arg3)) f(loop);
    };

    // Outside ext mode every message goes to the panel, and a loop code with loop 0 is split into
    // one message for each loop named in Arg3.
    if (!Panel.ExtMode()) {
        if (E.Code == kCodeAccess) {
            toPanel(accessArg1(), E.Arg2);
        } else if (IsLoopCode(E.Code) && E.Arg1 == 0) {
            eachLoop([&](std::uint8_t loop) { toPanel(loop, E.Arg2); });
        } else {
            toPanel(E.Arg1, E.Arg2);
        }
        return;
    }

    const bool redirect = Panel.RedirectSubDeviceAlarms();
    const std::vector<TQoSubDevice*> zones = ZonesOf(Panel);
    // Sends to every zone whose loop mask contains this loop; a loop can belong to several zones,
    // or to none, in which case no zone message is sent.
    const auto zonesWithLoop = [&](std::uint8_t loop, std::uint16_t arg2) {
        for (const TQoSubDevice* zone : zones)
            if (IsObjectLoopInMask(static_cast<std::uint8_t>(loop - 1), zone->LoopMask())) toZone(*zone, loop, arg2);
    };

    // Power-on and master-key messages go to the panel, and then the status of every zone is
    // raised again.
    if (E.Code == kCodePowerOn || E.Code == kCodeMasterKey) {
        toPanel(E.Arg1, E.Arg2);
        if (Get(FOnZelkObjectStatus))
            for (const TQoSubDevice* zone : zones) RaiseZelkStatus(zone->UID(), StateOfZone(*zone));
    } else if (E.Code == kCodeArming || E.Code == kCodeDisarming) {
        // Arming and disarming with both arguments 0 concern the panel. Otherwise Arg2 is taken as
        // a zone ID, and the message goes to the first zone with that ID, if there is one.
        if (E.Arg1 == 0 && E.Arg2 == 0) {
            toPanel(0, 0);
        } else {
            const auto it = std::find_if(zones.begin(), zones.end(),
                                         [&](const TQoSubDevice* z) { return z->ID() == E.Arg2; });
            if (it != zones.end()) toZone(**it, E.Arg1, E.Arg2);
            // With redirection on, the panel's own status is raised as well after a zone's arming
            // change.
            if (redirect && Get(FOnZelkObjectStatus)) {
                TZelkState state;
                StateOfDevice(Panel, state);
                RaiseZelkStatus(panelUID, state);
            }
        }
    } else if (IsLoopCode(E.Code)) {
        // A loop code goes to the zones on its loop; an alarm code (17..24) also goes to the panel
        // when redirection is on, and loop 0 again fans out over the loops named in Arg3.
        const bool alsoPanel = redirect && IsAlarmCode(E.Code);
        if (E.Arg1 != 0) {
            zonesWithLoop(E.Arg1, E.Arg2);
            if (alsoPanel) toPanel(E.Arg1, E.Arg2);
        } else {
            eachLoop([&](std::uint8_t loop) {
                zonesWithLoop(loop, E.Arg2);
                if (alsoPanel) toPanel(loop, E.Arg2);
            });
        }
    } else if (E.Code == kCodeAccess) {
        toPanel(accessArg1(), E.Arg2);
    } else {
        // Every other code goes to the panel only.
        toPanel(E.Arg1, E.Arg2);
    }
}

// ---------------------------------------------------------------------------
// TQoManager

class TQoManager::TTimer : public qor::platform::Thread {
public:
    explicit TTimer(TQoManager& Manager) : FManager(Manager) {}
    // Terminates and joins the thread, so no tick can reach FManager after the timer is gone.
    ~TTimer() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override {
        while (Sleep(kTimerIntervalMs)) FManager.TimerHandler();
    }

private:
    TQoManager& FManager;
};

// The controller exists before the timer starts, so even the first tick finds it.
TQoManager::TQoManager() : FQoController(std::make_unique<TQoController>(nullptr)) {
    FTimer = std::make_unique<TTimer>(*this);
    FTimer->Start();
}

TQoManager::~TQoManager() {
    // The timer goes first, so its thread is joined before the controller it ticks is freed.
    FTimer.reset();
    FQoController.reset();
}

void TQoManager::TimerHandler() {
    try {
        // Any exception in a tick is swallowed, so the timer thread keeps running.
        FQoController->ForEachChannelReverse([](TQoChannel& channel) { channel.UpdateSMTickCounter(); });
    } catch (...) {}
}

void TQoManager::ActivateQoController() {
    // Opens every channel, from last to first.
    for (std::uint16_t i = FQoController->ChannelCount(); i-- > 0;)
        if (TQoChannel* channel = FQoController->GetChannelByIndex(i)) channel->Open(true);
}

void TQoManager::DeactivateQoController() {
    for (std::uint16_t i = FQoController->ChannelCount(); i-- > 0;) {
        TQoChannel* channel = FQoController->GetChannelByIndex(i);
        // Only connected channels are closed.
        if (channel != nullptr && channel->Connected()) channel->Close();
    }
}

bool TQoManager::LoadFromStream(TQoStream& Stream) {
    try {
        // Rewinds the stream and closes the channels before the controller reloads; if an
        // exception occurs, the result is false and the channels may already be closed.
        Stream.SetPosition(0);
        DeactivateQoController();
        FQoController->LoadFromStream(Stream);
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoManager::SaveToStream(TQoMemoryStream& Stream) {
    try {
        Stream.Clear();
        FQoController->SaveToStream(Stream);
        return true;
    } catch (...) {
        return false;
    }
}

std::uint32_t TQoManager::GetTotalDeviceCount() const {
    // In hub mode the devices behind the hubs; the hubs are not counted.
    std::uint32_t total = 0;
    for (std::uint16_t c = 0; c < FQoController->ChannelCount(); ++c) {
        TQoChannel* channel = FQoController->GetChannelByIndex(c);
        if (channel == nullptr) continue;
        channel->ForEachDevice(TQoWalkOrder::Forward, [&](TQoDevice&, TQoDevice* hub) {
            // A device behind a hub is always counted, and a top-level device only on a channel
            // without hub mode; for example, a hub channel with two hubs of three devices each
            // counts 6.
            if (hub != nullptr || !channel->HubMode()) ++total;
            return false;
        });
    }
    return total;
}

void TQoManager::NormalizeDeviceCount(std::uint32_t MaxDeviceCount) {
    std::uint32_t total = GetTotalDeviceCount();
    if (total <= MaxDeviceCount) return;
    // The last devices go first: channels, hubs and the devices behind them
    // from the last to the first.
    for (std::uint16_t c = FQoController->ChannelCount(); c-- > 0;) {
        TQoChannel* channel = FQoController->GetChannelByIndex(c);
        if (channel == nullptr) continue;
        // The channel lock is held while devices are gathered and removed, so the gathered
        // pointers stay valid.
        TQoChannelLock lock(*channel);
        std::vector<std::pair<TQoDevice*, TQoDevice*>> doomed;
        std::uint32_t left = total;
        // The walk only gathers devices, and removal happens after it, so the device lists are not
        // changed during the walk. The walk stops once enough devices are gathered; for example,
        // with a total of 10 and a maximum of 7 it stops after 3.
        channel->ForEachDevice(TQoWalkOrder::Reverse, [&](TQoDevice& device, TQoDevice* hub) {
            // On a hub channel the hubs themselves are never removed, only the devices behind
            // them.
            if (hub == nullptr && channel->HubMode()) return false;
            doomed.emplace_back(&device, hub);
            return --left <= MaxDeviceCount;
        });
        for (const auto& [device, hub] : doomed) {
            if (hub != nullptr) hub->RemoveDevice(device);
            else channel->RemoveDevice(device);
            // Returns as soon as the total reaches the maximum; otherwise it moves on to the
            // previous channel, with total lowered by the devices already removed.
            if (--total <= MaxDeviceCount) return;
        }
    }
}
