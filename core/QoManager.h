#pragma once
// The root of the device tree and the component that owns it.
//
// TQoController owns the channels, finds devices across all of them (by ID,
// by object UID, behind hubs too) and raises every event of the device side:
// the device-level event first, then the family-neutral Zelk events of the
// device and, for a panel in extended mode, of its zones. Devices, hubs,
// channels and polling threads reach it through core/QoEventSender.
//
// TQoManager owns one controller, ticks its channels every 500 ms, opens and
// closes all channels at once, saves and loads the whole tree, counts and
// trims the devices, and passes the controller's operations and events on.
//
// Events are std::function callbacks read and written through properties:
// a setter may run while a polling thread raises the event; the dispatcher
// copies the callback under a small lock and calls the copy outside it.
// Events come on the thread that caused them (mostly a channel's polling
// thread, holding that channel's lock): a handler copies what it needs and
// hands it on; it must not block, wait for the user-interface thread, close
// a channel or walk the tree (the lookups take other channels' locks).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/QoCommon.h"
#include "core/QoEventSender.h"
#include "core/QoLink.h"
#include "core/QoObject.h"
#include "platform/Thread.h"
#include "receivers/ZelkCommon.h"

class TQoDevice;
class TQoSubDevice;
class TQoControlDevice;

// Device-level events; the sender is the controller. PStatusData points to
// the device's status for the duration of the call: a panel's TQoStatusData,
// a power supply's status byte.
using THubConnectedEvent = std::function<void(TQoObject* Sender, std::uint32_t AID)>;
using THubDisconnectedEvent = std::function<void(TQoObject* Sender, std::uint32_t AID)>;
using TDeviceConnectedEvent = std::function<void(TQoObject* Sender, std::uint32_t AID, const void* PStatusData)>;
using TDeviceDisconnectedEvent = std::function<void(TQoObject* Sender, std::uint32_t AID)>;
using TDeviceStatusEvent = std::function<void(TQoObject* Sender, std::uint32_t AID, const void* PStatusData)>;
using TDeviceLogMsgEvent = std::function<void(TQoObject* Sender, std::uint32_t AID, const TQoEventMsg& Msg)>;

class TQoController : public TQoObject, public TQoEventTarget, public TQoChannelOwner {
public:
    static constexpr const char* kClassName = "TQoController";

    // Seeds nothing: the link's key bytes come from their own random source
    // (core/QoLink), seeded once per process.
    explicit TQoController(TQoObject* AOwner);
    // Closes every channel (stopping its polling thread, whose last events
    // still reach this controller), then frees them.
    ~TQoController() override;

    const char* ClassName() const override { return kClassName; }
    // The stream operations are those of TQoObject (tag, then the channels
    // by class name); loading holds the channel list so the manager's tick
    // never walks it half built.
    void LoadFromStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    // ---- channels ----------------------------------------------------------
    std::uint16_t ChannelCount() const;
    TQoChannel* GetChannelByIndex(std::uint16_t Index) const;
    // The first channel in list order with that ID.
    TQoChannel* GetChannelByID(std::uint32_t AChannelID) const;
    bool IsChannelIDAlreadyExists(std::uint32_t AChannelID) const;
    // A new closed channel appended to the list; null for an ID in use, an
    // address text that is not a dotted IPv4 address or is 255.255.255.255,
    // or a failed creation.
    TQoChannel* AddChannel(std::uint32_t ID, std::uint8_t Port, const std::u16string& Description);
    TQoChannel* AddChannel(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP, const std::u16string& Description);
    TQoChannel* AddChannel(std::uint32_t ID, std::uint16_t Port, const std::string& IPString,
                           const std::u16string& Description);
    // Closes the channel when connected (its polling thread stops and raises
    // the disconnection events of its online devices), then frees it with
    // its devices. Nothing for null or a channel of another owner.
    void RemoveChannel(TQoChannel* Channel);
    void RemoveChannelByID(std::uint32_t AChannelID);
    // Turns the closed channel with that ID into a serial or a UDP channel.
    // Same type: only the port (and address) change. Otherwise the devices
    // move, through their stream block, into a new channel of the new type
    // (same ID and description, default link settings), which replaces the
    // old one. Null, and nothing changed, for an unknown ID, an open channel,
    // an address text that does not convert or any failure on the way.
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint8_t Port);
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP);
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint16_t Port, const std::string& IPString);

    // ---- devices -----------------------------------------------------------
    // Channels from the last to the first, in each the devices from the last
    // to the first, a hub's devices (last to first) right after the hub.
    TQoDevice* GetDeviceByID(std::uint32_t AID) const;
    bool IsDeviceIDAlreadyExists(std::uint32_t AID) const override;
    // The device whose UID equals AUID with its low byte cleared (a zone UID
    // finds its panel).
    TQoDevice* GetDeviceByUID(std::uint32_t AUID) const;
    // Status byte and guard flag of a panel (low byte of AUID 0) or of its
    // zone (low byte = zone ID). False when no panel or no such zone.
    bool GetDeviceStatusByUID(std::uint32_t AUID, std::uint8_t& AStatus, bool& AIsOnGuard) const;

    // ---- events (properties) ----------------------------------------------
    THubConnectedEvent OnHubConnected() const;
    void SetOnHubConnected(THubConnectedEvent Value);
    THubDisconnectedEvent OnHubDisconnected() const;
    void SetOnHubDisconnected(THubDisconnectedEvent Value);
    TDeviceConnectedEvent OnDeviceConnected() const;
    void SetOnDeviceConnected(TDeviceConnectedEvent Value);
    TDeviceDisconnectedEvent OnDeviceDisconnected() const;
    void SetOnDeviceDisconnected(TDeviceDisconnectedEvent Value);
    TDeviceStatusEvent OnDeviceStatus() const;
    void SetOnDeviceStatus(TDeviceStatusEvent Value);
    TDeviceLogMsgEvent OnDeviceLogMsg() const;
    void SetOnDeviceLogMsg(TDeviceLogMsgEvent Value);
    TZelkObjectConnectedEvent OnZelkObjectConnected() const;
    void SetOnZelkObjectConnected(TZelkObjectConnectedEvent Value);
    TZelkObjectDisconnectedEvent OnZelkObjectDisconnected() const;
    void SetOnZelkObjectDisconnected(TZelkObjectDisconnectedEvent Value);
    TZelkObjectMsgEvent OnZelkObjectMsg() const;
    void SetOnZelkObjectMsg(TZelkObjectMsgEvent Value);
    TZelkObjectStatusEvent OnZelkObjectStatus() const;
    void SetOnZelkObjectStatus(TZelkObjectStatusEvent Value);

    // ---- dispatchers (through core/QoEventSender only) ---------------------
    void DoSubDeviceConnected(TQoSubDevice& Zone) override;
    void DoSubDeviceDisconnected(TQoSubDevice& Zone) override;
    void DoHubConnected(TQoDevice& Hub) override;
    void DoHubDisconnected(TQoDevice& Hub) override;
    void DoDeviceConnected(TQoDevice& Device, const void* PStatusData) override;
    void DoDeviceDisconnected(TQoDevice& Device) override;
    void DoDeviceStatus(TQoDevice& Device, const void* PStatusData) override;
    void DoDeviceLogMsg(TQoDevice& Device, const TQoEventMsg& Msg) override;
    void RaiseZelkObjectStatus(TQoObject* Sender, std::uint32_t AUID, std::uint8_t StatusData,
                               const TZelkStatusExt& StatusExt, bool GuardMode) override;

    // Calls f for every channel from the last to the first while holding the
    // channel list, so a thread other than the owner's (the manager's tick)
    // can walk it while the owner adds and removes channels.
    template <class F>
    void ForEachChannelReverse(F&& f) {
        std::lock_guard lock(FChannelListLock);
        for (std::size_t i = FItems.size(); i-- > 0;)
            if (auto* channel = dynamic_cast<TQoChannel*>(FItems[i].get())) f(*channel);
    }

private:
    // A Zelk object's status triple at the moment of the event.
    struct TZelkState {
        std::uint8_t Status = kZelkStatusOffline;
        TZelkStatusExt Ext{};
        bool Guard = false;
    };
    static bool StateOfDevice(TQoDevice& Device, TZelkState& State);
    static TZelkState StateOfZone(const TQoSubDevice& Zone);

    void RaiseZelkConnected(std::uint32_t AUID, const TZelkState& State);
    void RaiseZelkDisconnected(std::uint32_t AUID);
    void RaiseZelkStatus(std::uint32_t AUID, const TZelkState& State);
    void RaiseZelkMsg(std::uint32_t AUID, std::uint8_t Code, std::uint16_t Arg1, std::uint16_t Arg2,
                      const TZelkState& State);
    void PanelLogMsg(TQoControlDevice& Panel, const TQoEventMsg& E);

    TQoChannel* AppendChannel(std::unique_ptr<TQoChannel> Channel);
    void EraseChannel(TQoChannel* Channel);
    TQoChannel* ReplaceChannel(TQoChannel* Old, std::unique_ptr<TQoChannel> Fresh);
    template <class F>
    void WalkDevicesReverse(F&& f) const;

    template <class T>
    T Get(const T& Field) const {
        std::lock_guard lock(FEventSyncObject);
        return Field;
    }
    template <class T>
    void Set(T& Field, T Value) {
        {
            std::lock_guard lock(FEventSyncObject);
            std::swap(Field, Value);
        }
        // The replaced callback goes here, outside the lock.
    }

    // The small lock of the event fields: held only to copy or assign one.
    mutable std::mutex FEventSyncObject;
    // Held while the channel list changes or another thread walks it; never
    // held while a channel closes or a device is spoken to.
    mutable std::recursive_mutex FChannelListLock;

    THubConnectedEvent FOnHubConnected;
    THubDisconnectedEvent FOnHubDisconnected;
    TDeviceConnectedEvent FOnDeviceConnected;
    TDeviceDisconnectedEvent FOnDeviceDisconnected;
    TDeviceStatusEvent FOnDeviceStatus;
    TDeviceLogMsgEvent FOnDeviceLogMsg;
    TZelkObjectConnectedEvent FOnZelkObjectConnected;
    TZelkObjectDisconnectedEvent FOnZelkObjectDisconnected;
    TZelkObjectMsgEvent FOnZelkObjectMsg;
    TZelkObjectStatusEvent FOnZelkObjectStatus;
};

// The component through which the program owns and uses the device side.
class TQoManager {
public:
    static constexpr unsigned kTimerIntervalMs = 500;

    TQoManager();
    // Stops the tick, then frees the controller with every channel (closing
    // any still open). The program deactivates the manager first.
    ~TQoManager();
    TQoManager(const TQoManager&) = delete;
    TQoManager& operator=(const TQoManager&) = delete;

    TQoController* Controller() const { return FQoController.get(); }

    // The 500 ms tick: UpdateSMTickCounter of each channel, last to first;
    // any failure inside is swallowed. Runs on the manager's own tick thread.
    void TimerHandler();

    // Opens every channel with polling, from the last to the first.
    void ActivateQoController();
    // Closes every open channel, from the last to the first; each stops its
    // polling thread before its port goes.
    void DeactivateQoController();

    // From position 0: deactivates, then loads the controller (tag, then the
    // channels with their devices). False on any failure; the tree may then
    // be partly loaded.
    bool LoadFromStream(TQoStream& Stream);
    // Empties the stream and saves the controller into it. False on any failure.
    bool SaveToStream(TQoMemoryStream& Stream);

    // Devices of all channels: behind the hubs on a hub-mode channel (the
    // hubs themselves do not count), the channel's own on any other.
    std::uint32_t GetTotalDeviceCount() const;
    // Removes devices, last channel and last device first (behind hubs on a
    // hub-mode channel; hubs stay), until at most MaxDeviceCount remain.
    void NormalizeDeviceCount(std::uint32_t MaxDeviceCount);

    // ---- the controller's operations ---------------------------------------
    std::uint16_t ChannelCount() const { return FQoController->ChannelCount(); }
    TQoChannel* GetChannelByIndex(std::uint16_t Index) const { return FQoController->GetChannelByIndex(Index); }
    TQoChannel* GetChannelByID(std::uint32_t AChannelID) const { return FQoController->GetChannelByID(AChannelID); }
    bool IsChannelIDAlreadyExists(std::uint32_t AChannelID) const {
        return FQoController->IsChannelIDAlreadyExists(AChannelID);
    }
    TQoChannel* AddChannel(std::uint32_t ID, std::uint8_t Port, const std::u16string& Description) {
        return FQoController->AddChannel(ID, Port, Description);
    }
    TQoChannel* AddChannel(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP, const std::u16string& Description) {
        return FQoController->AddChannel(ID, Port, IP, Description);
    }
    TQoChannel* AddChannel(std::uint32_t ID, std::uint16_t Port, const std::string& IPString,
                           const std::u16string& Description) {
        return FQoController->AddChannel(ID, Port, IPString, Description);
    }
    void RemoveChannel(TQoChannel* Channel) { FQoController->RemoveChannel(Channel); }
    void RemoveChannelByID(std::uint32_t AChannelID) { FQoController->RemoveChannelByID(AChannelID); }
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint8_t Port) {
        return FQoController->ChangeChannelType(ID, Port);
    }
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint16_t Port, std::uint32_t IP) {
        return FQoController->ChangeChannelType(ID, Port, IP);
    }
    TQoChannel* ChangeChannelType(std::uint32_t ID, std::uint16_t Port, const std::string& IPString) {
        return FQoController->ChangeChannelType(ID, Port, IPString);
    }
    TQoDevice* GetDeviceByID(std::uint32_t AID) const { return FQoController->GetDeviceByID(AID); }
    bool IsDeviceIDAlreadyExists(std::uint32_t AID) const { return FQoController->IsDeviceIDAlreadyExists(AID); }

    // ---- the controller's events (the manager keeps none itself) -----------
    THubConnectedEvent OnHubConnected() const { return FQoController->OnHubConnected(); }
    void SetOnHubConnected(THubConnectedEvent Value) { FQoController->SetOnHubConnected(std::move(Value)); }
    THubDisconnectedEvent OnHubDisconnected() const { return FQoController->OnHubDisconnected(); }
    void SetOnHubDisconnected(THubDisconnectedEvent Value) { FQoController->SetOnHubDisconnected(std::move(Value)); }
    TDeviceConnectedEvent OnDeviceConnected() const { return FQoController->OnDeviceConnected(); }
    void SetOnDeviceConnected(TDeviceConnectedEvent Value) { FQoController->SetOnDeviceConnected(std::move(Value)); }
    TDeviceDisconnectedEvent OnDeviceDisconnected() const { return FQoController->OnDeviceDisconnected(); }
    void SetOnDeviceDisconnected(TDeviceDisconnectedEvent Value) {
        FQoController->SetOnDeviceDisconnected(std::move(Value));
    }
    TDeviceStatusEvent OnDeviceStatus() const { return FQoController->OnDeviceStatus(); }
    void SetOnDeviceStatus(TDeviceStatusEvent Value) { FQoController->SetOnDeviceStatus(std::move(Value)); }
    TDeviceLogMsgEvent OnDeviceLogMsg() const { return FQoController->OnDeviceLogMsg(); }
    void SetOnDeviceLogMsg(TDeviceLogMsgEvent Value) { FQoController->SetOnDeviceLogMsg(std::move(Value)); }
    TZelkObjectConnectedEvent OnZelkObjectConnected() const { return FQoController->OnZelkObjectConnected(); }
    void SetOnZelkObjectConnected(TZelkObjectConnectedEvent Value) {
        FQoController->SetOnZelkObjectConnected(std::move(Value));
    }
    TZelkObjectDisconnectedEvent OnZelkObjectDisconnected() const { return FQoController->OnZelkObjectDisconnected(); }
    void SetOnZelkObjectDisconnected(TZelkObjectDisconnectedEvent Value) {
        FQoController->SetOnZelkObjectDisconnected(std::move(Value));
    }
    TZelkObjectMsgEvent OnZelkObjectMsg() const { return FQoController->OnZelkObjectMsg(); }
    void SetOnZelkObjectMsg(TZelkObjectMsgEvent Value) { FQoController->SetOnZelkObjectMsg(std::move(Value)); }
    TZelkObjectStatusEvent OnZelkObjectStatus() const { return FQoController->OnZelkObjectStatus(); }
    void SetOnZelkObjectStatus(TZelkObjectStatusEvent Value) { FQoController->SetOnZelkObjectStatus(std::move(Value)); }

private:
    class TTimer;

    std::unique_ptr<TQoController> FQoController;
    std::unique_ptr<TTimer> FTimer;
};
