#pragma once
// The Nesk tree under the controller (channels, objects, sub-objects) and its
// receiver link: one comm thread per channel reads the serial port
// (2400 8N1), cuts the bytes into records, hands each record to its channel
// and writes the reply the channel gives back. The channel's activity timer
// runs inside the thread, as the deadline of its wait on the monotonic clock:
// it is armed after each acknowledged record, and its expiry is handed to the
// channel on the same thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/SerialPort.h"
#include "platform/StopToken.h"
#include "platform/Thread.h"
#include "receivers/QoReceiverTree.h"
#include "receivers/nesk/QoNeskProtocol.h"

inline constexpr unsigned kNeskBaudRate = 2400;
inline constexpr unsigned kNeskActivityInterval = 20000;  // ms
inline constexpr std::size_t kNeskReadBuffer = 256;

using TNeskReply = std::array<std::uint8_t, kNeskTimeReplySize>;

// What the comm thread asks of its channel; both calls come on the thread.
class TNeskLinkOwner {
public:
    virtual ~TNeskLinkOwner() = default;
    // One record without its terminator. Returns the reply's length in
    // reply (0: no reply, and the activity timer is left as it is).
    virtual std::size_t LinkRecord(const std::string& text, TNeskReply& reply) = 0;
    // The activity timer expired (it is disarmed until the next reply).
    virtual void LinkActivityTimeout() = 0;
};

class TNeskCommThread : public TRxCommThread {
public:
    // The port and the owner outlive the thread: the owner stops and joins
    // it before either goes.
    TNeskCommThread(TNeskLinkOwner* ownerChannel, qor::platform::SerialPort& port, unsigned activityIntervalMs);
    ~TNeskCommThread() override;

protected:
    void Loop() override;

private:
    void WriteReply(const TNeskReply& reply, std::size_t size);

    TNeskLinkOwner* FOwnerChannel;
    qor::platform::SerialPort& FPort;
    unsigned FActivityInterval;
};

class TQoNeskObject;
class TQoNeskSubObject;

// ---- channel ---------------------------------------------------------------

// One receiver on one COM port. The channel owns the port and its comm
// thread while active. The activity timer (20 s unless set otherwise) is the
// thread's wait deadline, restarted after each acknowledged record; when it
// expires the time-out transition runs on the comm thread under the lock.
class TQoNeskChannel : public TQoRxChannel, private TNeskLinkOwner {
public:
    static constexpr const char* kClassName = "TQoNeskChannel";

    TQoNeskChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription);
    // Load construction: the fields come from the stream.
    explicit TQoNeskChannel(TQoObject* AOwner);
    // Deactivates the channel and joins its comm thread.
    ~TQoNeskChannel() override;
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    // Opens the port and starts the comm thread, or makes the channel
    // inactive at once, stops and joins the thread, closes the port and
    // reports every connected object disconnected (and the receiver, when
    // it was heard). A port that does not open leaves the channel inactive.
    // Any handler may deactivate the channel: one on the comm thread only
    // stops the thread (it ends when the handler returns and is joined at
    // the next activation or when the channel goes), one on the host's
    // thread joins it although it holds the lock. Either way the port is
    // free when the call returns, and the record in hand raises nothing more.
    void SetActive(bool Value) override;

    // The COM port number; stored only while the channel is inactive.
    std::uint8_t Port() const { return FPort; }
    void SetPort(std::uint8_t Value);
    // The receiver sent a valid record since the port opened or the last time-out.
    bool BSConnected() const { return FBSConnected.load(); }
    // Milliseconds without an acknowledged record before the receiver and
    // its objects count as lost (default 20000); 0 ignored. Taken at activation.
    unsigned ActivityTimerInterval() const { return FActivityTimerInterval; }
    void SetActivityTimerInterval(unsigned Value);

    TQoNeskObject* GetObjectByIndex(std::uint16_t Index) const;
    TQoNeskObject* GetObjectByID(std::uint16_t AID) const;
    // Null when the ID is already used.
    TQoNeskObject* AddObject(std::uint16_t AID, const std::u16string& ADescription);

    // Stream: ID byte, Port byte, Description, ObjectStatusValidTimeout 16-bit.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

protected:
    bool HoldsObject(const TQoObject& Child) const override;
    // A stored status expires after ObjectStatusValidTimeout minutes, always.
    bool HasForeverValidity() const override { return false; }

private:
    // One decoded record, under the lock. A handler that throws loses the
    // rest of that record's events only.
    void ApplyRecord(const TNeskRecord& Record, const std::string& Msg);
    void ObjectStep(TQoNeskObject& Object, const TNeskRecord& Record, const TRxTurn& Turn);
    // The activity timer's expiry.
    void ActivityTimerTick();
    // A delivered Contact ID message into state and Zelk events.
    void ProcessObjectMsg(std::uint16_t AID, std::uint8_t ReceiverNum, std::uint8_t LineNum, std::uint8_t ReceiveLevel,
                          const TQoTarvoEventMsg& Msg);

    std::size_t LinkRecord(const std::string& text, TNeskReply& reply) override;
    void LinkActivityTimeout() override;

    // Every object offline (status 1) without events, as a fresh link finds them.
    void ResetObjects();
    // Stops and joins the comm thread, then closes and frees the port;
    // false, with only the stop, on that thread itself.
    bool ReapThread();

    std::uint8_t FPort = 0;
    std::atomic<bool> FBSConnected{false};
    unsigned FActivityTimerInterval = kNeskActivityInterval;
    std::unique_ptr<qor::platform::SerialPort> FCommHandle;
};

// ---- object ----------------------------------------------------------------

class TQoNeskObject : public TQoRxZonedObject {
public:
    static constexpr const char* kClassName = "TQoNeskObject";

    using TQoRxZonedObject::TQoRxZonedObject;
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }

    std::uint8_t UIDFamily() const override { return kZelkFamilyNesk; }

    TQoNeskSubObject* GetSubObjectByIndex(std::uint8_t Index) const;
    TQoNeskSubObject* GetSubObjectByID(std::uint8_t AID) const;
    // Null when the ID is already used; any other ID 0..255 is taken.
    TQoNeskSubObject* AddSubObject(std::uint8_t AID, const std::u16string& ADescription);

    // Stream: ID 16-bit, Description, ExtMode, RedirectSubObjectAlarms,
    // PrevStatus 13 bytes, PrevZelkStatusExt 41 bytes.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

protected:
    bool HoldsSubObject(const TQoObject& Child) const override;
};

// ---- sub-object ------------------------------------------------------------

class TQoNeskSubObject : public TQoRxSubObject {
public:
    static constexpr const char* kClassName = "TQoNeskSubObject";
    using TQoRxSubObject::TQoRxSubObject;
    static std::unique_ptr<TQoObject> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    const char* ClassName() const override { return kClassName; }
};
