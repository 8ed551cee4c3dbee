#pragma once
// Device drivers' common classes:
//   TQoSimpleDevice   a device on a channel (or behind a hub): UID, identification,
//                     and Transact, the one way every driver talks to its device;
//   TQoBaseDevice     a programmable device with a master code: the sixteen
//                     operations every model fills in, in their fixed order;
//   TQoSubDevice      a zone of a control panel (a loop set with its own UID);
//   TQoControlDevice  what the Pelna and Vistor panels share: status and its
//                     Zelk forms, zones, host settings, memory, clock, relays...
// and the hub forwarding envelope through which a device behind a hub is reached.
//
// Every device operation returns false on any failure (no channel, no answer,
// a reply of the wrong form) and then leaves the device's fields and the
// caller's out parameters as they were. None throws.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/QoDevice.h"
#include "core/QoLink.h"
#include "core/QoProgress.h"
#include "platform/Clock.h"
#include "receivers/ZelkCommon.h"

// ---------------------------------------------------------------------------
// Replies and their checks

// Room for any reply (a reply carries at most 255 data bytes; the hub's
// buffer flush allows for 512).
inline constexpr std::uint16_t kQoExchangeBufferSize = 512;

// A device's reply, echo of the command first. Behind a hub: the inner reply.
struct TQoReply {
    std::array<std::uint8_t, kQoExchangeBufferSize> Data{};
    std::uint16_t Len = 0;

    std::uint8_t operator[](std::size_t Index) const { return Data[Index]; }
    // Four bytes from Offset, little-endian.
    std::uint32_t U32(std::size_t Offset) const;
};

// The form a reply must have to be taken. The echo of the command is always
// checked; Len must lie in [MinLen, MaxLen]; with ResultByte, byte 1 is the
// device's result and must not be 0.
struct TQoReplyCheck {
    std::uint16_t MinLen = 1;
    std::uint16_t MaxLen = kQoExchangeBufferSize;
    bool ResultByte = false;

    static constexpr TQoReplyCheck Exactly(std::uint16_t n) { return {n, n, false}; }
    static constexpr TQoReplyCheck AtLeast(std::uint16_t n) { return {n, kQoExchangeBufferSize, false}; }
    // Echo and a result byte that is not 0: exactly two bytes.
    static constexpr TQoReplyCheck Result() { return {2, 2, true}; }

    bool Accepts(const TQoReply& Reply, std::uint8_t Command) const;
};

// ---------------------------------------------------------------------------
// Hub forwarding envelope
//
// A device behind a hub is reached through its hub, always under one holding
// of the channel lock:
//   1. flush: request 21 to the hub, again and again, until the hub answers
//      with the bare echo (nothing held) or an exchange fails;
//   2. forward: 22, device ID (4, little-endian), n, inner request (n bytes);
//      the hub must answer exactly 22, 1;
//   3. wait kQoHubFetchDelayMs (the time seam's HubFetchDelayMs);
//   4. fetch: 21; the reply is 21, five bytes, then the device's own reply.
// No step is retried; any failure fails the operation.

inline constexpr unsigned kQoHubFetchDelayMs = qor::platform::Pauses{}.HubFetchDelayMs;
// A hub that keeps returning data is given up after this many flush rounds.
inline constexpr unsigned kQoHubFlushMaxRounds = 64;
// Bytes in front of the inner request (22, ID, n) and of the inner reply (21 and five).
inline constexpr std::uint16_t kQoHubForwardHeader = 6;
inline constexpr std::uint16_t kQoHubFetchHeader = 6;
inline constexpr std::uint16_t kQoHubFlushMaxLen = kQoExchangeBufferSize;

// Step 1 on its own (the hub driver's FlushInternalBuffer). False only when
// the hub still returned data after kQoHubFlushMaxRounds rounds.
bool QoHubFlushInternalBuffer(TQoChannel& Channel, std::uint32_t HubID);

// Steps 1 to 4: Request (RequestLen bytes, command first) to DeviceID behind
// HubID; MaxLen is the capacity of the forward and the fetch. On success
// Reply holds the device's reply (at least one byte). The inner echo is the
// caller's to check.
bool QoHubForwardExchange(TQoChannel& Channel, std::uint32_t HubID, std::uint32_t DeviceID, const std::uint8_t* Request,
                          std::uint16_t RequestLen, std::uint16_t MaxLen, TQoReply& Reply);

// ---------------------------------------------------------------------------

class TQoSubDevice;

// A device on a channel, or behind a hub on a hub-mode channel.
class TQoSimpleDevice : public TQoDevice {
public:
    static constexpr const char* kClassName = "TQoSimpleDevice";
    using TQoDevice::TQoDevice;

    const char* ClassName() const override { return kClassName; }

    // Command 1 straight to the address AID holds on entry; the reply must
    // carry the ID and the upgrade byte (at least 6 bytes).
    bool ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) override;

    // The channel the device is reached through: its owner, or its hub's
    // owner; null when neither is a channel (then every operation fails
    // without traffic).
    TQoChannel* OwnerChannel() const;
    // Zelk UID: (type code OR 0x10) in the top byte, the low 16 bits of the ID
    // below it; 0 for a family without a type code.
    std::uint32_t UID() const;
    // Requests go through the hub envelope on this call: the device sits
    // behind a hub and the channel is in hub mode.
    bool IsBehindHub() const;

protected:
    // One transaction with the device, holding the channel lock: Request
    // (command first) goes straight to the device, or through the hub
    // envelope when IsBehindHub(); MaxLen is the capacity of the exchange
    // buffer, as the device's firmware expects it. True only when the reply
    // (behind a hub: the inner reply) passes Check; then it is in Reply.
    bool Transact(const std::vector<std::uint8_t>& Request, std::uint16_t MaxLen, const TQoReplyCheck& Check,
                  TQoReply& Reply);
    // The same, always straight to Address on the channel.
    bool TransactDirect(std::uint32_t Address, const std::vector<std::uint8_t>& Request, std::uint16_t MaxLen,
                        const TQoReplyCheck& Check, TQoReply& Reply);
};

// A programmable device with a master code. The virtual operations after
// ReadID keep this order; the models fill in the abstract ones.
//
// Stream block after TQoDevice's: MasterCode (7).
class TQoBaseDevice : public TQoSimpleDevice {
public:
    static constexpr const char* kClassName = "TQoBaseDevice";

    // AMasterCode null: the model's default code (each class that fills in
    // ResetMasterCode calls it from its own constructor, since a base
    // constructor cannot reach it).
    TQoBaseDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    TQoKey MasterCode() const;
    void SetMasterCode(const TQoKey& Value);
    // Number of the newest event-log message as last read.
    std::uint32_t LogMsgNum() const { return GetLogMsgNum(); }

    // 1-4: memory and radio-module memory. Count in: bytes wanted; out: bytes
    // received, copied to the start of Buf. A reply with more data than Buf
    // holds is refused.
    virtual bool ReadMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) = 0;
    virtual bool WriteMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) = 0;
    virtual bool ReadRFMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) = 0;
    virtual bool WriteRFMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) = 0;
    // 5: read accessor of LogMsgNum.
    virtual std::uint32_t GetLogMsgNum() const = 0;
    // 6: the model's default master code into MasterCode.
    virtual void ResetMasterCode() = 0;
    // 7-9: command 18 (the new code becomes MasterCode), 5 and 11.
    virtual bool WriteNewMasterCode(const TQoKey& NewMasterCode);
    virtual bool OpenMasterMode(std::uint8_t Mode);
    virtual bool CloseMasterMode(std::uint8_t Mode);
    // 10-11: the program image.
    virtual bool ReadProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) = 0;
    virtual bool WriteProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar) = 0;
    // 12-13: commands 8 and 9. A date the device cannot hold is refused
    // before anything is sent.
    virtual bool ReadRTC(double& Value);
    virtual bool WriteRTC(double Value);
    // 14-16: status and event log.
    virtual bool ReadStatus() = 0;
    virtual bool ReadLogMsg(std::uint32_t MsgNum, TQoEventMsg& Msg) = 0;
    virtual bool ReadEventLog(TQoMemoryStream* Stream, TQoProgress* ProgressBar) = 0;

    // The stored code opens master mode (which is then closed again).
    bool IsValidMasterCode();
    // The radio module's memory image, kRFImageSize bytes in blocks of
    // kRFBlockSize, under one holding of the channel lock. A read delivers the
    // whole image or nothing; a write takes exactly kRFImageSize bytes.
    bool ReadRFProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar);
    bool WriteRFProgram(TQoMemoryStream* Stream, TQoProgress* ProgressBar);

    static constexpr std::size_t kRFImageSize = 256;
    static constexpr std::uint8_t kRFBlockSize = 16;

protected:
    // The base transactions with the exchange capacity given (a panel behind
    // a hub needs more room for the envelope).
    bool DoOpenMasterMode(std::uint8_t Mode, std::uint16_t MaxLen);
    bool DoReadRTC(double& Value, std::uint16_t MaxLen);
    bool DoWriteRTC(double Value, std::uint16_t MaxLen);

    TQoKey FMasterCode{};  // guarded by FFieldLock
};

class TQoControlDevice;

// A device the polling thread watches through one status byte whose bits
// stand for conditions (a power supply): its driver says which event codes a
// change raises and what its extended Zelk status is. It is never armed.
class TQoStatusByteDevice {
public:
    virtual ~TQoStatusByteDevice() = default;
    // Reads the status byte; Status() then holds it.
    virtual bool ReadStatus() = 0;
    virtual std::uint8_t Status() const = 0;
    // The event codes a change of the status byte from Before to After raises, in order.
    virtual std::vector<std::uint8_t> StatusEventCodes(std::uint8_t Before, std::uint8_t After) const = 0;
    virtual TZelkStatusExt ZelkStatusExt() const = 0;
};

// A zone of a control panel: an ID unique within the panel (1 to 255), a
// description and the panel loops that belong to it.
//
// Stream block after the TQoObject one: ID (1), Description (16-bit count of
// UTF-16 units, then the units), LoopMask (8).
class TQoSubDevice : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoSubDevice";

    TQoSubDevice(TQoObject* AOwner, std::uint8_t AID, const std::u16string& ADescription);
    static std::unique_ptr<TQoSubDevice> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    std::uint8_t ID() const { return FID.load(); }
    // Refused (no change) for 0 or an ID another zone of the panel has.
    void SetID(std::uint8_t Value);
    const std::u16string& Description() const { return FDescription; }
    void SetDescription(const std::u16string& Value) { FDescription = Value; }
    TQoObjectLoopMask LoopMask() const;
    void SetLoopMask(const TQoObjectLoopMask& Value);

    // The owning panel, or null.
    TQoControlDevice* Panel() const;
    // The panel's UID with the zone number in the low byte; 0 without a panel.
    std::uint32_t UID() const;
    // Status byte, guard flag and extended status, from the panel's last
    // status; offline (1, false, all zero) unless the panel is online and in
    // extended mode.
    std::uint8_t StatusEx() const;
    bool IsOnGuard() const;
    TZelkStatusExt ZelkStatusExt() const;

private:
    std::atomic<std::uint8_t> FID{0};
    std::u16string FDescription;
    mutable std::mutex FMaskLock;
    TQoObjectLoopMask FLoopMask{};
};

// What the Pelna and Vistor panels share. Each operation goes straight to the
// panel, or through the hub envelope when the panel sits behind a hub on a
// hub-mode channel (decided on each call).
//
// Stream block after TQoBaseDevice's: ExtMode (4), RedirectSubDeviceAlarms
// (4), IsStartupLogRead (4), StartupLogReadEventCount (1); the zones are its
// children.
class TQoControlDevice : public TQoBaseDevice {
public:
    static constexpr const char* kClassName = "TQoControlDevice";

    TQoControlDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                     const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;
    void LoadChildItemsFromStream(TQoStream& Stream) override;
    bool CanHoldChild(const TQoObject& Child) const override;

    bool ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) override;
    bool ReadMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) override;
    bool WriteMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) override;
    bool ReadRFMemory(std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf) override;
    bool WriteRFMemory(std::uint16_t Address, std::uint8_t Count, std::span<const std::uint8_t> Buf) override;
    std::uint32_t GetLogMsgNum() const override;
    void ResetMasterCode() override;
    bool OpenMasterMode(std::uint8_t Mode) override;
    bool CloseMasterMode(std::uint8_t Mode) override;
    bool ReadRTC(double& Value) override;
    bool WriteRTC(double Value) override;

    // Command 17: ADC gets the value only when the reply names ChannelNum.
    virtual bool ReadADC(std::uint8_t ChannelNum, std::uint8_t& ADC);
    // Command 13: the state of relay RelayNum (from 1).
    virtual bool ReadRelayStatus(std::uint8_t RelayNum, bool& IsRelayOn);
    // Command 14; on success the panel logs code 80, 81 or 82 (RelayCmd 0,
    // 1, 2; 0 for others) with Arg1 = RelayNum through the controller.
    virtual bool SendRelayCmd(std::uint8_t RelayNum, std::uint8_t RelayCmd);
    // Command 30.
    virtual bool SendActivatorCmd(std::uint8_t ActivatorNum, std::uint8_t ActivatorCmd);
    // The length of a ring event log (see TQoFamilyTraits::LogRing), read
    // from the panel where it depends on its revision or configuration;
    // none when the model has no ring or the panel does not answer.
    virtual std::optional<std::uint32_t> ReadLogRingLength() { return std::nullopt; }
    // Command 12: the key last presented at the panel.
    bool ReadLastKeyID(TQoKey& LastKey);
    // Command 4. KeyType gets byte 1 of any reply with the right echo that
    // has one; true when the reply has its full form and byte 1 is not 0.
    bool SendDeviceCmd(std::uint8_t DeviceCmd, std::uint8_t ZoneNum, const TQoKey& Key, std::uint8_t& KeyType);

    // The last status record read by the model's ReadStatus.
    TQoStatusData Status() const;
    // Zelk status byte: 1 offline, 2 armed, 3 disarmed, 4 trouble, 5 alarm.
    std::uint8_t StatusEx() const;
    // Online and some loop on guard.
    bool IsOnGuard() const;
    TZelkStatusExt ZelkStatusExt() const;

    bool ExtMode() const { return FIsExtMode.load(); }
    void SetExtMode(bool Value);
    bool RedirectSubDeviceAlarms() const { return FIsRedirectSubDeviceAlarms.load(); }
    void SetRedirectSubDeviceAlarms(bool Value);
    bool IsStartupLogRead() const { return FIsStartupLogRead.load(); }
    void SetIsStartupLogRead(bool Value) { FIsStartupLogRead = Value; }
    std::uint8_t StartupLogReadEventCount() const { return FStartupLogReadEventCount.load(); }
    // 0 also clears IsStartupLogRead; above kMaxStartupLogReadEventCount stores that.
    void SetStartupLogReadEventCount(std::uint8_t Value);

    // Zones. Adding, removing and the lookups hold the channel lock when the
    // panel has a channel, so they never overlap an event dispatch that walks
    // the zones. AddSubDevice refuses ID 0 and an ID that exists (null).
    TQoSubDevice* AddSubDevice(std::uint8_t AID, const std::u16string& ADescription);
    void RemoveSubDevice(TQoSubDevice* SubDevice);
    void RemoveSubDeviceByID(std::uint8_t AID);
    TQoSubDevice* GetSubDeviceByID(std::uint8_t AID) const;
    bool IsSubDeviceIDAlreadyExists(std::uint8_t AID) const;
    TQoSubDevice* GetSubDeviceByIndex(std::uint8_t Index) const;
    std::uint8_t SubDeviceCount() const;

    static constexpr std::uint8_t kMaxStartupLogReadEventCount = 20;
    // Exchange capacities the panels' firmware works with.
    static constexpr std::uint16_t kMemoryMaxLen = 127;
    // Most data bytes one memory write carries, straight and behind a hub.
    static constexpr std::uint8_t kMaxWriteData = kMemoryMaxLen - 4;
    static constexpr std::uint8_t kMaxWriteDataBehindHub = kMemoryMaxLen - 4 - kQoHubForwardHeader;

protected:
    // For the models' ReadStatus.
    void SetStatusData(const TQoStatusData& Value);

    bool DoReadMemory(std::uint8_t Command, std::uint16_t Address, std::uint8_t& Count, std::span<std::uint8_t> Buf);
    bool DoWriteMemory(std::uint8_t Command, std::uint16_t Address, std::uint8_t Count,
                       std::span<const std::uint8_t> Buf);

    TQoStatusData FStatusData{};  // guarded by FFieldLock
    std::atomic<bool> FIsStartupLogRead{false};
    std::atomic<std::uint8_t> FStartupLogReadEventCount{0};
    std::atomic<bool> FIsExtMode{false};
    std::atomic<bool> FIsRedirectSubDeviceAlarms{false};

private:
    // Refuses a zone list no panel can hold: a zone 0, more than 255 zones.
    void CheckLoadedZones() const;
    void RaiseOwnStatus();
};
