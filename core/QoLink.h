#pragma once
// The device link: the request and reply frames, the serial receive ring, the
// channel base and the serial channel.
//
// One exchange is one request frame and one reply frame:
//   request, direct mode: R | 1B | address (1 or 4) | 02 | Len | data | CRC-8
//   request, hub mode:    R | 1B | address (1 or 4) | 02 | Len lo, hi | data | CRC-16 lo, hi
//   reply:                R'| 02 | length (1, or 2 in hub mode) | data (echo first) | check
// R is the key byte, sent plain; every later byte passes ScrambleByte with the
// running sum starting at kQoLinkSeed and the step R + 1.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/QoCommon.h"
#include "core/QoObject.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "platform/Thread.h"
#include "platform/UdpSocket.h"

// ---------------------------------------------------------------------------
// Frame

// Start value of the scrambler's running sum in every frame, both ways. Fixed
// by the devices' firmware; the simulators use this same constant.
inline constexpr std::uint8_t kQoLinkSeed = 0xA5;

inline constexpr std::uint8_t kQoRequestStart = 0x1B;
inline constexpr std::uint8_t kQoFrameStart = 0x02;
// A key byte of 255 is never valid.
inline constexpr std::uint8_t kQoInvalidKey = 0xFF;
// Longest reply data a frame can carry (the length is taken as 8 bits).
inline constexpr std::uint16_t kQoMaxReplyData = 255;
// Size of the serial receive ring.
inline constexpr std::size_t kQoRingSize = 512;
// An exchange gives up when this many bytes came without a valid reply, or
// after kQoReplyDeadlineMs, so a line that never stops sending cannot hold it.
inline constexpr std::size_t kQoReplyByteBudget = kQoRingSize;
inline constexpr int kQoReplyDeadlineMs = 2000;

// The fixed pauses of the device link: the one after every exchange (the
// channel's LinkAttemptDelay) and the hub's wait between a forward and its
// fetch. The program keeps them; tests against the simulators, which answer
// at once, shorten them (install before any exchange runs).
struct TQoLinkPauses {
    unsigned AttemptDelayCapMs = 0xFFFF;  // the pause after an exchange is at most this
    unsigned HubFetchDelayMs = 50;        // a device behind a hub needs this long to answer it
};
TQoLinkPauses QoLinkPauses();
void SetQoLinkPauses(const TQoLinkPauses& Pauses);

// Draws the key byte R of a request: uniform over 0..253. Thread-safe.
std::uint8_t QoDrawLinkKey();
// Replaces the source of key bytes (tests fix it); an empty function restores
// the random one. Install before any exchange runs.
void SetQoLinkKeySource(std::function<std::uint8_t()> source);

// Most data bytes one request may carry. On a serial line the frame after the
// key byte is built in a 256-byte buffer; over UDP the key byte shares it.
std::uint16_t QoMaxRequestData(bool hubMode, bool keyInBuffer);

// Builds a whole request frame, key byte first. False (frame untouched) when
// Len is 0 or above QoMaxRequestData.
bool QoBuildRequest(bool hubMode, std::uint8_t key, std::uint32_t id, const std::uint8_t* data, std::uint16_t len,
                    bool keyInBuffer, std::vector<std::uint8_t>& frame);

// Where a reply parse gets its bytes from.
class TQoReplySource {
public:
    virtual ~TQoReplySource() = default;
    // Next byte; false when none can be had (then the exchange fails at once).
    virtual bool GetData(std::uint8_t& Data) = 0;
};

enum class TQoReplyParse {
    Ok,       // a valid reply; its data are in the output
    Invalid,  // not a valid reply starting at the first byte
    NoData,   // a byte could not be had
};

// One parse attempt of a reply to a request for `id` whose command byte was
// `command`. A reply is refused before its data are read when its length is 0,
// above maxLen or above 255 (in hub mode: a non-zero high length byte). On Ok,
// data[0..len) holds the reply data, echo first; data needs kQoMaxReplyData bytes.
TQoReplyParse QoParseReply(TQoReplySource& source, bool hubMode, std::uint32_t id, std::uint8_t command,
                           std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len);

// The checks of one reply datagram of a UDP exchange: at most
// kQoNetFrameSize bytes, at least 5, and from its first byte one valid reply
// (key byte, start byte, length, echo, check) whose data all lie within the
// datagram; there is no second attempt. Bytes after the reply are ignored.
// On true, data[0..len) holds the reply data; data needs kQoMaxReplyData bytes.
inline constexpr std::size_t kQoNetFrameSize = 256;
bool QoParseReplyDatagram(const std::uint8_t* datagram, std::size_t size, bool hubMode, std::uint32_t id,
                          std::uint8_t command, std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len);

// ---------------------------------------------------------------------------
// The serial exchange, shared by the serial channel and the key reader

// The time-out of each reply byte, and the base of a write's time-out.
inline constexpr int kQoSerialReadTimeoutMs = 100;
inline constexpr int kQoSerialWriteTimeoutMs = 100;

// The receive ring of one serial exchange: N bytes, filled from its owner's
// ReadData (the serial channel's, the key reader's) one byte at a time. A
// failed parse attempt starts again one byte after the previous start,
// replaying the bytes already received before new ones are read. It reads
// at most N bytes from the port and nothing after kQoReplyDeadlineMs.
template <std::size_t N, class TOwner>
class TQoReplyRing : public TQoReplySource {
public:
    explicit TQoReplyRing(TOwner* Owner) : OwnerChannel(Owner) { Restart(); }

    // Empties the ring; the byte budget and the deadline start afresh.
    void Restart() {
        FIFO_IN = 0;
        FIFO_OUT = 0;
        I = 0xFFFF;
        FBytesRead = 0;
        FDeadline = qor::platform::MonotonicMicros() + std::int64_t{kQoReplyDeadlineMs} * 1000;
    }
    // The next parse attempt: one byte after the previous start.
    void Reset() {
        I = static_cast<std::uint16_t>((I + 1u) % N);
        FIFO_OUT = I;
    }
    bool GetData(std::uint8_t& Data) override {
        if (FIFO_OUT == FIFO_IN) {
            if (OwnerChannel == nullptr || FBytesRead >= N) return false;
            if (qor::platform::MonotonicMicros() > FDeadline) return false;
            std::uint16_t count = 1;
            std::uint8_t byte = 0;
            if (!OwnerChannel->ReadData(count, &byte, 1)) return false;
            Buffer[FIFO_IN] = byte;
            FIFO_IN = static_cast<std::uint32_t>((FIFO_IN + 1) % N);
            ++FBytesRead;
        }
        Data = Buffer[FIFO_OUT];
        FIFO_OUT = static_cast<std::uint32_t>((FIFO_OUT + 1) % N);
        return true;
    }

    std::size_t BytesRead() const { return FBytesRead; }

    std::uint16_t I = 0xFFFF;
    std::uint32_t FIFO_IN = 0;
    std::uint32_t FIFO_OUT = 0;
    std::array<std::uint8_t, N> Buffer{};
    TOwner* OwnerChannel = nullptr;

private:
    std::size_t FBytesRead = 0;
    std::int64_t FDeadline = 0;
};

class TQoSerialChannel;
// The receive ring of the serial channel.
using TQoSerialDataGrabber = TQoReplyRing<kQoRingSize, TQoSerialChannel>;

// Where a serial link's port object comes from (tests hand in a fake).
using TQoSerialPortFactory = std::function<std::unique_ptr<qor::platform::SerialPort>()>;

// Opens COM number Com exclusively on Port (made first by Factory, else a
// real port, when there is none yet) and sets it up as QoSetSerialLine does;
// a port that opens but cannot be set up is closed again.
bool QoOpenSerialPort(std::unique_ptr<qor::platform::SerialPort>& Port, const TQoSerialPortFactory& Factory,
                      std::uint8_t Com, unsigned Baud);
// Raw 8N1 at Baud, DTR on, RTS off, no flow control; received parity is
// ignored.
bool QoSetSerialLine(qor::platform::SerialPort& Port, unsigned Baud);

// The port steps of a serial link (the channel's and the key reader's
// WriteData and ReadData). Both fail at once unless Connected, Count is not
// 0, Buffer is given and Port is open; a Count above MaxLen fails with Count
// set to 0.
// Writes Count bytes within kQoSerialWriteTimeoutMs plus their transmission
// time at Baud (11 bits a byte with the parity bit), then drains the port.
// On failure Count is what was written (0 when all of it went but the drain
// failed).
bool QoSerialWriteData(bool Connected, qor::platform::SerialPort* Port, unsigned Baud, std::uint16_t& Count,
                       const std::uint8_t* Buffer, std::uint16_t MaxLen);
// Reads Count bytes, each within kQoSerialReadTimeoutMs and IntervalMs of the
// one before; Count becomes the number read, true when all came.
bool QoSerialReadData(bool Connected, qor::platform::SerialPort* Port, int IntervalMs, std::uint16_t& Count,
                      std::uint8_t* Buffer, std::uint16_t MaxLen);

// One serial exchange with the wake byte: builds the request to ID from
// Buf[0..Len) (Buf[0] is the command), purges the port, sends the key byte
// alone with mark parity, waits 11 bit times at Baud, sends the rest with
// space parity, then parses replies from Ring (restarted once the request is
// out), sliding one byte on after each failed attempt, until a valid reply
// of at most MaxReply data bytes or the ring gives no more. On success Buf
// holds the reply data and Len their count. Link is the serial channel or
// the key reader (ClearPortBuffer, SetCommPortParity, WriteData,
// DelayMicroseconds); the caller checks Len and Buf.
template <class TLink, class TRing>
bool QoSerialExchange(TLink& Link, TRing& Ring, bool HubMode, unsigned Baud, std::uint32_t ID,
                      std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxReply) {
    std::vector<std::uint8_t> frame;
    if (!QoBuildRequest(HubMode, QoDrawLinkKey(), ID, Buf, Len, false, frame)) return false;

    if (!Link.ClearPortBuffer()) return false;
    // The key byte alone with the ninth bit set wakes the devices; the rest
    // follows with it clear once 11 bit times have passed.
    if (!Link.SetCommPortParity(true)) return false;
    std::uint16_t count = 1;
    if (!Link.WriteData(count, frame.data(), 1)) return false;
    Link.DelayMicroseconds((11000000u + Baud / 2) / Baud);
    if (!Link.SetCommPortParity(false)) return false;
    count = static_cast<std::uint16_t>(frame.size() - 1);
    if (!Link.WriteData(count, frame.data() + 1, count)) return false;

    Ring.Restart();
    std::array<std::uint8_t, kQoMaxReplyData> reply{};
    for (;;) {
        Ring.Reset();
        std::uint16_t replyLen = 0;
        switch (QoParseReply(Ring, HubMode, ID, Buf[0], MaxReply, reply.data(), replyLen)) {
        case TQoReplyParse::Ok:
            std::copy_n(reply.begin(), replyLen, Buf);
            Len = replyLen;
            return true;
        case TQoReplyParse::NoData: return false;
        case TQoReplyParse::Invalid: break;  // slide on by one byte
        }
    }
}

// ---------------------------------------------------------------------------
// Channels

class TQoDevice;  // core/QoDevice.h: the channel's children are devices
class TQoChannel;

// Whether a device with this ID exists under the channel's controller (every
// channel, behind every hub); for a channel of no controller, on this channel,
// directly or behind one of its hubs. AddDevice of the channel and of a hub
// refuse such an ID.
bool QoIsDeviceIDInController(const TQoChannel& Channel, std::uint32_t AID);

// A driver class put in place of a family's own (a test's stand-in).
using TQoDeviceCreator = std::function<std::unique_ptr<TQoObject>(
    TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription, const TQoKey* AMasterCode)>;
// Puts Creator in place of the family's driver; an empty one puts the
// family's own (its row in kQoFamilies) back.
void OverrideDeviceCreator(std::uint8_t Family, TQoDeviceCreator Creator);
// The driver object for AID, by its family; null when the family has no
// driver or creating it fails.
std::unique_ptr<TQoObject> QoCreateDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                          const TQoKey* AMasterCode);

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
    std::uint16_t LinkTimeout() const { return FLinkTimeout; }
    void SetLinkTimeout(std::uint16_t Value);
    std::uint16_t LinkAttemptDelay() const { return FLinkAttemptDelay; }
    void SetLinkAttemptDelay(std::uint16_t Value);
    std::uint8_t MaxLinkAttempts() const { return FMaxLinkAttempts; }
    void SetMaxLinkAttempts(std::uint8_t Value);
    std::uint16_t LinkDelay() const { return FLinkDelay; }
    void SetLinkDelay(std::uint16_t Value);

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
    std::atomic<std::uint16_t> FLinkTimeout{100};
    std::atomic<std::uint16_t> FLinkAttemptDelay{100};
    std::atomic<std::uint8_t> FMaxLinkAttempts{2};
    std::atomic<std::uint16_t> FLinkDelay{100};
    std::uint8_t FChannelType = 0;
};

// RAII holder of a channel lock.
using TQoChannelLock = std::lock_guard<const TQoChannel>;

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

// A channel over a COM port (COM number N: $QOR_COM<N>, else /dev/ttyS<N-1>).
// 28800 baud, or 57600 in hub mode; each request opens with its key byte sent
// alone with the ninth (parity) bit set, which wakes the devices.
class TQoSerialChannel : public TQoChannel {
public:
    static constexpr const char* kClassName = "TQoSerialChannel";
    static constexpr unsigned kDirectBaud = 28800;
    static constexpr unsigned kHubBaud = 57600;
    // Time-out for each reply byte, and base of the write time-out.
    static constexpr int kReadTotalTimeoutMs = kQoSerialReadTimeoutMs;
    static constexpr int kWriteTotalTimeoutMs = kQoSerialWriteTimeoutMs;

    using TPortFactory = TQoSerialPortFactory;

    TQoSerialChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint8_t APort, const std::u16string& ADescription);
    ~TQoSerialChannel() override;
    static std::unique_ptr<TQoSerialChannel> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    bool WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    bool ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    bool DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) override;
    bool Open(bool StartScan) override;
    void Close() override;

    std::uint8_t Port() const { return FPort; }
    // Taken only while the channel is closed.
    void SetPort(std::uint8_t Value);

    // Clears the port's receive and transmit buffers.
    bool ClearPortBuffer();
    // Mark parity when OnOff, else space parity.
    bool SetCommPortParity(bool OnOff);
    // Closes and reopens the port silently (the polling thread does, after a
    // long silence); the channel stays connected either way.
    void PortSilentRestart();
    // Busy-waits N microseconds.
    void DelayMicroseconds(std::uint32_t N);

    // Where the port object comes from (tests hand in a fake). Set before Open.
    void SetPortFactory(TPortFactory Factory);
    // The baud rate of the open port (0 when closed).
    unsigned Baud() const { return FBaud; }

private:
    bool OpenPort();

    std::uint8_t FPort = 0;
    TPortFactory FPortFactory;
    std::unique_ptr<qor::platform::SerialPort> FPortDevice;
    std::atomic<unsigned> FBaud{0};
    int FReadIntervalMs = 100;
};

// A channel over UDP: each request goes to the device's IPv4 address and
// port in one datagram, and the reply comes back in one datagram from that
// address. The socket is bound to the device's port number on every local
// address, unless SetLocalPort says otherwise.
class TQoNetChannel : public TQoChannel {
public:
    static constexpr const char* kClassName = "TQoNetChannel";
    // The datagram the send operation takes at most.
    static constexpr std::uint16_t kSendBufferSize = 1024;
    // Queued datagrams dropped before a request at most (a flood cannot hold
    // the exchange).
    static constexpr std::size_t kStaleDatagramLimit = 64;

    TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort, std::uint32_t AIP,
                  const std::u16string& ADescription);
    TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort, const std::string& AIPString,
                  const std::u16string& ADescription);
    ~TQoNetChannel() override;
    static std::unique_ptr<TQoNetChannel> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    // Sends Count bytes (at most MaxLen and kSendBufferSize) as one datagram
    // to IP:Port; Count becomes the number sent (0 on failure).
    bool WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    // Receives one datagram of at most MaxLen + 1 bytes into Buffer, which
    // must hold MaxLen + 1 bytes. True, Count := its length, when it came
    // from IP (the sender's port is not compared). Time-out or error: false,
    // Count unchanged. A datagram from another address or a longer one is
    // consumed: false, Count := 0.
    bool ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    bool DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) override;
    // Binds the socket with a receive time-out of LinkTimeout x 10 ms. An
    // address or port of 0 is refused (it would send to this host).
    bool Open(bool StartScan) override;
    void Close() override;

    std::uint16_t Port() const { return FPort; }
    std::uint32_t IP() const { return FIP; }
    // "a.b.c.d"; "0.0.0.0" when not set.
    std::string IPString() const;
    // The setters take a value only while the channel is closed. A text that
    // is not a dotted IPv4 address, and 255.255.255.255, give 0.
    void SetPort(std::uint16_t Value);
    void SetIP(std::uint32_t Value);
    void SetIPString(const std::string& Value);

    // The local port the socket binds: unset (the default) is the device's
    // own port; 0 is any free port. A program that shares the machine with a
    // simulated device, which holds the device's port itself, sets it. Not
    // streamed; taken only while closed.
    void SetLocalPort(std::optional<std::uint16_t> Value);
    std::optional<std::uint16_t> LocalPort() const;
    // The port the open socket is bound to; 0 when closed.
    std::uint16_t BoundPort() const;
    // The open socket's receive time-out in ms; 0 when closed.
    int ReceiveTimeoutMs() const;

private:
    bool OpenSocket();

    std::atomic<std::uint16_t> FPort{0};
    std::atomic<std::uint32_t> FIP{0};
    std::optional<std::uint16_t> FLocalPort;
    qor::platform::UdpSocket UDPSocket;
};
