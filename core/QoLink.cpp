/*
 * Implements the device link shared by every channel: request framing and scrambling, reply
 * parsing, serial read and write helpers, device creation by family, and the serial and UDP
 * channel types. A request is framed by QoBuildRequest with a key byte drawn from QoDrawLinkKey
 * and sent through a channel's WriteData. The reply is parsed byte by byte by QoParseReply from a
 * TQoReplySource, which for UDP is one datagram, while serial channels hand QoSerialExchange a
 * ring object. Channel state (device list, port, socket, hub mode) is guarded by TQoChannelLock.
 * Close stops the scan thread before taking that lock. Process-wide settings are the key source,
 * behind a mutex, and two pause values held in atomics.
 */
#include "core/QoLink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/QoCRC.h"
#include "core/QoDevice.h"
#include "core/QoEventSender.h"
#include "core/QoManager.h"
#include "core/QoScanThread.h"
#include "platform/Clock.h"
#include "platform/ComPath.h"

// ---------------------------------------------------------------------------
// Key byte source

namespace {

// gKeySource, when set, replaces random keys. gKeyLock guards both it and the shared random
// engine, because channels on different threads may draw keys at the same time.
std::mutex gKeyLock;
std::function<std::uint8_t()> gKeySource;

// The pause limits start from the TQoLinkPauses defaults and are atomics, so DoDataExchange reads
// the cap without taking a lock.
std::atomic<unsigned> gAttemptDelayCapMs{TQoLinkPauses{}.AttemptDelayCapMs};
std::atomic<unsigned> gHubFetchDelayMs{TQoLinkPauses{}.HubFetchDelayMs};

std::uint8_t RandomKey() {
    static std::mt19937 engine{std::random_device{}()};
    // The range is 0 to 253, so key + 1, the value mixed into scrambling and the hub CRC, stays
    // within 1 to 254 without wrapping.
    static std::uniform_int_distribution<int> dist(0, 253);
    return static_cast<std::uint8_t>(dist(engine));
}

}  // namespace

// Each value is loaded separately, so a SetQoLinkPauses running at the same time can be seen half
// applied.
TQoLinkPauses QoLinkPauses() { return {gAttemptDelayCapMs.load(), gHubFetchDelayMs.load()}; }

void SetQoLinkPauses(const TQoLinkPauses& Pauses) {
    gAttemptDelayCapMs = Pauses.AttemptDelayCapMs;
    gHubFetchDelayMs = Pauses.HubFetchDelayMs;
}

std::uint8_t QoDrawLinkKey() {
    std::lock_guard lock(gKeyLock);
    // Without an installed source each request gets a fresh random key. The static engine is
    // touched only under gKeyLock.
    return gKeySource ? gKeySource() : RandomKey();
}

// Passing an empty function brings back random keys.
void SetQoLinkKeySource(std::function<std::uint8_t()> source) {
    std::lock_guard lock(gKeyLock);
    gKeySource = std::move(source);
}

// ---------------------------------------------------------------------------
// Frame

std::uint16_t QoMaxRequestData(bool hubMode, bool keyInBuffer) {
    // 256-byte buffer minus 0x1B, the long address, 0x02, the length and the check.
    const std::uint16_t max = hubMode ? 246 : 248;
    // For example, direct mode with the key counted in the buffer allows 248 - 1 = 247 data bytes,
    // while hub mode without it allows 246.
    return keyInBuffer ? static_cast<std::uint16_t>(max - 1) : max;
}

bool QoBuildRequest(bool hubMode, std::uint8_t key, std::uint32_t id, const std::uint8_t* data, std::uint16_t len,
                    bool keyInBuffer, std::vector<std::uint8_t>& frame) {
    // Refuses empty data, a null pointer and any length above QoMaxRequestData. On refusal frame
    // is left as it was.
    if (len == 0 || len > QoMaxRequestData(hubMode, keyInBuffer) || data == nullptr) return false;
    // k = key + 1 seeds the hub CRC and drives the scrambling. The key itself goes out unscrambled
    // as the first byte of the frame.
    const std::uint8_t k = static_cast<std::uint8_t>(key + 1);
    std::vector<std::uint8_t> plain;
    plain.reserve(len + 12u);
    plain.push_back(kQoRequestStart);
    if (hubMode) {
        // In hub mode an ID of 0 is sent as the single byte 0, and any other ID as four bytes,
        // high byte first.
        if (id != 0) {
            plain.push_back(static_cast<std::uint8_t>(id >> 24));
            plain.push_back(static_cast<std::uint8_t>(id >> 16));
            plain.push_back(static_cast<std::uint8_t>(id >> 8));
        }
        plain.push_back(static_cast<std::uint8_t>(id));
        plain.push_back(kQoFrameStart);
        // Hub frames carry a 16-bit length, low byte first.
        plain.push_back(static_cast<std::uint8_t>(len));
        plain.push_back(static_cast<std::uint8_t>(len >> 8));
        plain.insert(plain.end(), data, data + len);
        // The hub CRC-16 covers k and every plain byte from the request start through the data.
        // Its two bytes then follow, low byte first.
        std::uint16_t crc = 0;
        UpdateCrc16(k, crc);
        for (std::uint8_t b : plain) UpdateCrc16(b, crc);
        plain.push_back(static_cast<std::uint8_t>(crc));
        plain.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        // Direct mode sends one address byte unless the ID's top byte is nonzero. Then four bytes
        // go out with bit 7 set on the first, so ID 0x05000102 becomes 0x85 0x00 0x01 0x02.
        if ((id >> 24) != 0) {
            plain.push_back(static_cast<std::uint8_t>((id >> 24) | 0x80));
            plain.push_back(static_cast<std::uint8_t>(id >> 16));
            plain.push_back(static_cast<std::uint8_t>(id >> 8));
        }
        plain.push_back(static_cast<std::uint8_t>(id));
        plain.push_back(kQoFrameStart);
        plain.push_back(static_cast<std::uint8_t>(len));
        // The direct-mode CRC-8 starts from the low ID byte and covers only the length and the
        // data. Neither k nor the start bytes nor the upper address bytes are included.
        std::uint16_t crc = static_cast<std::uint8_t>(id);
        UpdateCrc8(static_cast<std::uint8_t>(len), crc);
        for (std::uint16_t i = 0; i < len; ++i) UpdateCrc8(data[i], crc);
        plain.insert(plain.end(), data, data + len);
        plain.push_back(static_cast<std::uint8_t>(crc));
    }
    frame.clear();
    frame.reserve(plain.size() + 1);
    frame.push_back(key);
    // sum restarts at kQoLinkSeed for every frame, and QoParseReply starts its own from the same
    // seed. Every plain byte, starting with kQoRequestStart, is scrambled in order.
    std::uint8_t sum = kQoLinkSeed;
    for (std::uint8_t b : plain) frame.push_back(ScrambleByte(b, sum, k));
    return true;
}

TQoReplyParse QoParseReply(TQoReplySource& source, bool hubMode, std::uint32_t id, std::uint8_t command,
                           std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len) {
    std::uint8_t b = 0;
    if (!source.GetData(b)) return TQoReplyParse::NoData;
    // The first reply byte is the reply's own key, sent in the clear. It need not match the
    // request's key, and kQoInvalidKey refuses the reply outright.
    if (b == kQoInvalidKey) return TQoReplyParse::Invalid;
    const std::uint8_t k = static_cast<std::uint8_t>(b + 1);
    std::uint8_t sum = kQoLinkSeed;

    if (!source.GetData(b)) return TQoReplyParse::NoData;
    if (ScrambleByte(b, sum, k) != kQoFrameStart) return TQoReplyParse::Invalid;

    std::uint16_t count = 0;
    std::uint16_t crc = 0;
    if (hubMode) {
        std::uint8_t lo = 0, hi = 0;
        if (!source.GetData(lo)) return TQoReplyParse::NoData;
        lo = ScrambleByte(lo, sum, k);
        if (!source.GetData(hi)) return TQoReplyParse::NoData;
        hi = ScrambleByte(hi, sum, k);
        // The hub length is 16 bits, but any high byte other than 0 is refused, so count stays
        // below 256.
        if (hi != 0) return TQoReplyParse::Invalid;
        count = lo;
        UpdateCrc16(k, crc);
        UpdateCrc16(kQoFrameStart, crc);
        UpdateCrc16(lo, crc);
        UpdateCrc16(hi, crc);
    } else {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        b = ScrambleByte(b, sum, k);
        count = b;
        // As in the request, the CRC-8 starts from the low byte of the expected ID, so a reply
        // carrying another address's check fails.
        crc = static_cast<std::uint8_t>(id);
        UpdateCrc8(b, crc);
    }
    // Refused before any data is read or stored.
    if (count == 0 || count > maxLen || count > kQoMaxReplyData) return TQoReplyParse::Invalid;

    for (std::uint16_t i = 0; i < count; ++i) {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        b = ScrambleByte(b, sum, k);
        if (hubMode) UpdateCrc16(b, crc);
        else UpdateCrc8(b, crc);
        data[i] = b;
    }
    // count is at least 1 here, so data[0] has been written. A reply whose first data byte is not
    // the request's command is refused.
    if (data[0] != command) return TQoReplyParse::Invalid;

    if (hubMode) {
        for (int i = 0; i < 2; ++i) {
            if (!source.GetData(b)) return TQoReplyParse::NoData;
            UpdateCrc16(ScrambleByte(b, sum, k), crc);
        }
        // The two received check bytes are fed through the CRC too, and the frame is accepted only
        // when the result is 0.
        if (crc != 0) return TQoReplyParse::Invalid;
    } else {
        if (!source.GetData(b)) return TQoReplyParse::NoData;
        if (ScrambleByte(b, sum, k) != static_cast<std::uint8_t>(crc)) return TQoReplyParse::Invalid;
    }
    // len is written only on success. After a refusal data may hold part of a reply while len
    // keeps its old value.
    len = count;
    return TQoReplyParse::Ok;
}

namespace {

// The bytes of one datagram, handed out once each.
class TDatagramSource : public TQoReplySource {
public:
    TDatagramSource(const std::uint8_t* bytes, std::size_t size) : FBytes(bytes), FSize(size) {}
    bool GetData(std::uint8_t& Data) override {
        // Returns false once every byte is handed out, which QoParseReply reports as NoData.
        if (FNext >= FSize) return false;
        Data = FBytes[FNext++];
        return true;
    }

private:
    const std::uint8_t* FBytes;
    std::size_t FSize;
    std::size_t FNext = 0;
};

}  // namespace

bool QoParseReplyDatagram(const std::uint8_t* datagram, std::size_t size, bool hubMode, std::uint32_t id,
                          std::uint8_t command, std::uint16_t maxLen, std::uint8_t* data, std::uint16_t& len) {
    // Datagrams under 5 bytes or over kQoNetFrameSize are refused before parsing. Only Ok counts,
    // so a truncated datagram that ends in NoData also fails.
    if (datagram == nullptr || data == nullptr || size < 5 || size > kQoNetFrameSize) return false;
    TDatagramSource source(datagram, size);
    return QoParseReply(source, hubMode, id, command, maxLen, data, len) == TQoReplyParse::Ok;
}

// ---------------------------------------------------------------------------
// The serial exchange

bool QoSetSerialLine(qor::platform::SerialPort& Port, unsigned Baud) {
    // Sets the baud with no parity, then the modem lines. A failure of either fails the whole
    // setup.
    return Port.SetLine(Baud, qor::platform::Parity::None) && Port.SetModemLines(true, false);
}

bool QoOpenSerialPort(std::unique_ptr<qor::platform::SerialPort>& Port, const TQoSerialPortFactory& Factory,
                      std::uint8_t Com, unsigned Baud) {
    // An existing port object is reused. Only a missing one is made, from Factory when one is
    // given, otherwise from the platform.
    if (!Port) {
        Port = Factory ? Factory() : qor::platform::CreateSerialPort();
        if (!Port) return false;
    }
    // Exclusive: a port another program (or another link of this one) holds
    // does not open.
    const std::string path = qor::platform::ComPortPath(Com);
    // A COM number with no path fails, as does a port that will not open.
    if (path.empty() || !Port->Open(path)) return false;
    if (!QoSetSerialLine(*Port, Baud)) {
        // A port that opened but could not take the line settings is closed again, so the caller
        // never keeps a half-set port.
        Port->Close();
        return false;
    }
    return true;
}

bool QoSerialWriteData(bool Connected, qor::platform::SerialPort* Port, unsigned Baud, std::uint16_t& Count,
                       const std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!Connected || Count == 0 || Buffer == nullptr || Port == nullptr || !Port->IsOpen() || Baud == 0) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    // The frame's own transmission time (11 bits a byte with the parity bit)
    // on top of the fixed 100 ms, so a full frame at 28800 baud fits.
    const int timeout = kQoSerialWriteTimeoutMs + static_cast<int>((Count * 11000u + Baud - 1) / Baud);
    const std::size_t written = Port->Write(Buffer, Count, timeout);
    if (written != Count || !Port->Drain()) {
        // After a short write, Count reports how many bytes went out. When all went out but Drain
        // failed, Count is set to 0.
        Count = static_cast<std::uint16_t>(written == Count ? 0 : written);
        return false;
    }
    return true;
}

bool QoSerialReadData(bool Connected, qor::platform::SerialPort* Port, int IntervalMs, std::uint16_t& Count,
                      std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!Connected || Count == 0 || Buffer == nullptr || Port == nullptr || !Port->IsOpen()) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    const std::size_t got = Port->Read(Buffer, Count, kQoSerialReadTimeoutMs, IntervalMs);
    const bool ok = got == Count;
    // Count always ends as the number of bytes actually read, and the result is true only when
    // every requested byte arrived.
    Count = static_cast<std::uint16_t>(got);
    return ok;
}

// ---------------------------------------------------------------------------
// Device families

namespace {

// One slot for each value of the family byte. An empty slot means the family table's creator is
// used.
std::array<TQoDeviceCreator, 256> gCreatorOverrides;

TQoDevice* AsDevice(TQoObject* item) { return dynamic_cast<TQoDevice*>(item); }

bool HasID(TQoObject* item, std::uint32_t id, TQoDevice*& device) {
    device = AsDevice(item);
    return device != nullptr && device->ID() == id;
}

}  // namespace

bool QoIsDeviceIDInController(const TQoChannel& Channel, std::uint32_t AID) {
    // Inside a controller the controller answers for all of its channels. Otherwise only this
    // channel and the level directly below its items are searched.
    if (const auto* controller = dynamic_cast<const TQoController*>(Channel.Owner()))
        return controller->IsDeviceIDAlreadyExists(AID);
    // A channel of no controller: its own devices and those behind its hubs.
    const TQoChannel& channel = Channel;
    TQoChannelLock lock(channel);
    for (std::size_t i = 0; i < channel.ItemCount(); ++i) {
        TQoDevice* device = nullptr;
        TQoObject* item = channel.Item(i);
        if (HasID(item, AID, device)) return true;
        for (std::size_t j = 0; item != nullptr && j < item->ItemCount(); ++j)
            if (HasID(item->Item(j), AID, device)) return true;
    }
    return false;
}

void OverrideDeviceCreator(std::uint8_t Family, TQoDeviceCreator Creator) {
    // Passing an empty creator removes the override for that family.
    gCreatorOverrides[Family] = std::move(Creator);
}

std::unique_ptr<TQoObject> QoCreateDevice(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription,
                                          const TQoKey* AMasterCode) {
    const auto& override = gCreatorOverrides[DeviceFamily(AID)];
    const TQoFamilyTraits* traits = QoFamilyTraitsOfID(AID);
    // An override wins over the family traits. An unknown family with no override yields nullptr,
    // as does a creator that throws.
    if (!override && (traits == nullptr || traits->Create == nullptr)) return nullptr;
    try {
        if (override) return override(AOwner, AID, ADescription, AMasterCode);
        return traits->Create(AOwner, AID, ADescription, AMasterCode);
    } catch (...) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// TQoChannel

TQoChannel::TQoChannel(TQoObject* AOwner, std::uint32_t AChannelID, const std::u16string& ADescription)
    : TQoObject(AOwner), FChannelID(AChannelID), FDescription(ADescription) {}

TQoChannel::~TQoChannel() {
    // The scan thread is stopped before the devices are freed, so it cannot be polling a device
    // while that device is destroyed.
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
        // The lock is held across the whole save so the fields are written as one consistent set.
        TQoChannelLock lock(*this);
        TQoObject::SaveToStream(Stream);
        Stream.WriteU32(FChannelID);
        Stream.WriteText32(FDescription);
        Stream.WriteBool32(FHubMode);
        WriteLinkTiming(Stream, {FLinkTimeout, FLinkAttemptDelay, FMaxLinkAttempts, FLinkDelay});
    });
}

void TQoChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoChannelLock lock(*this);
        TQoObject::LoadFromStream(Stream);
        // Every field is read before any is assigned. ReadLinkTiming throws on bad timing, so a
        // refused stream leaves the channel unchanged.
        const std::uint32_t id = Stream.ReadU32();
        std::u16string description = Stream.ReadText32();
        const bool hubMode = Stream.ReadBool32();
        const TQoLinkTiming timing = ReadLinkTiming(Stream);
        FChannelID = id;
        FDescription = std::move(description);
        FHubMode = hubMode;
        FLinkTimeout = timing.LinkTimeout;
        FLinkAttemptDelay = timing.LinkAttemptDelay;
        FMaxLinkAttempts = timing.MaxLinkAttempts;
        FLinkDelay = timing.LinkDelay;
    });
}

void TQoChannel::SaveChildItemsToStream(TQoStream& Stream) {
    TQoChannelLock lock(*this);
    // Hub mode is written ahead of the children so the loader has it before the devices are
    // recreated.
    Stream.WriteBool32(FHubMode);
    TQoObject::SaveChildItemsToStream(Stream);
}

void TQoChannel::LoadChildItemsFromStream(TQoStream& Stream) {
    TQoChannelLock lock(*this);
    FHubMode = Stream.ReadBool32();
    TQoObject::LoadChildItemsFromStream(Stream);
}

// The base channel has nothing to open. It starts scanning only when asked and always reports
// success.
bool TQoChannel::Open(bool StartScan) {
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
            ok = DataExchange(AID, Len, Buf, MaxLen);
        } catch (...) {
            ok = false;
        }
    }
    // The pause comes after the lock is released, so other users of the channel are not held up by
    // it. For example, AttemptDelay 300 with a cap of 50 sleeps 50 ms.
    const unsigned pause = std::min<unsigned>(AttemptDelay, gAttemptDelayCapMs.load());
    if (pause != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return ok;
}

bool TQoChannel::StartScan() {
    // Only one scan thread at a time, and only on a connected channel. If creating the thread
    // throws, the channel stays unscanned.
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
    // Terminate, then WaitFor: the thread has finished before its object is freed.
    if (FScanInProgress && FScanThread) {
        FScanThread->Terminate();
        FScanThread->WaitFor();
        FScanThread.reset();
    }
    // Cleared even when no thread existed, so a later StartScan is not blocked.
    FScanInProgress = false;
}

void TQoChannel::SetChannelID(std::uint32_t Value) {
    // A value already used by another channel under the same owner is silently ignored.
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
    // Read in the same order WriteLinkTiming writes: 2, 2, 1 and 2 bytes. Any field out of range
    // throws EQoStreamError, so the loader stops before assigning anything.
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

void TQoChannel::SetLinkTimeout(std::uint16_t Value) {
    if (IsLinkTimeInRange(Value)) FLinkTimeout = Value;
}
void TQoChannel::SetLinkAttemptDelay(std::uint16_t Value) {
    if (IsLinkTimeInRange(Value)) FLinkAttemptDelay = Value;
}
void TQoChannel::SetMaxLinkAttempts(std::uint8_t Value) {
    if (IsLinkAttemptsInRange(Value)) FMaxLinkAttempts = Value;
}
void TQoChannel::SetLinkDelay(std::uint16_t Value) {
    if (IsLinkTimeInRange(Value)) FLinkDelay = Value;
}

// The count is cut to 16 bits.
std::uint16_t TQoChannel::DeviceCount() const {
    TQoChannelLock lock(*this);
    return static_cast<std::uint16_t>(FItems.size());
}

TQoDevice* TQoChannel::GetDeviceByIndex(std::uint16_t Index) const {
    TQoChannelLock lock(*this);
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
    // The duplicate check spans the whole controller, not only this channel.
    if (QoIsDeviceIDInController(*this, AID)) return nullptr;
    const TQoFamilyTraits* traits = QoFamilyTraitsOfID(AID);
    const bool hub = traits != nullptr && traits->Hub;
    // A channel never mixes hubs with devices spoken to directly.
    if (!FItems.empty() && FHubMode != hub) return nullptr;
    if (FHubMode != hub) SetHubMode(hub);
    if (!hub && !IsBehindHubFamily(DeviceFamily(AID))) return nullptr;
    try {
        std::unique_ptr<TQoObject> item = QoCreateDevice(this, AID, ADescription, AMasterCode);
        TQoDevice* device = AsDevice(item.get());
        // A created object that is not a TQoDevice is refused here and freed along with item.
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
        // Disconnection events go out only while the channel is connected and scanning.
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
        // Walks the hub's devices from last to first.
        for (std::size_t i = Device.ItemCount(); i-- > 0;) {
            auto* behind = dynamic_cast<TQoDevice*>(Device.Item(i));
            if (behind != nullptr && behind->Tag() != 0) SendDeviceDisconnected(controller, *behind);
        }
    } else if (Device.Tag() != 0) {
        SendDeviceDisconnected(controller, Device);
    }
}

bool TQoChannel::DetectSingleDeviceID(std::uint32_t& AID) {
    // Each probe starts from a closed, empty channel in the given hub mode. It adds a single
    // device for the probe ID, opens without scanning, and asks that device for its ID.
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
        AID = 0;
        if (!device->ReadID(id, upgrade)) return false;
        AID = id;
        return true;
    };
    // The hub is tried first. A device spoken to directly is tried only if no hub answered, each
    // probe ID having its family in the top byte and zeros below.
    bool found = probe(std::uint32_t{kFamilyHub} << 24, true);
    if (!found) found = probe(std::uint32_t{kFamilyPelna} << 24, false);
    // Whatever the outcome, the channel is left closed and empty. AID holds a found ID only when
    // true is returned.
    Close();
    ClearDevices();
    return found;
}

// ---------------------------------------------------------------------------
// TQoSerialChannel

TQoSerialChannel::TQoSerialChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint8_t APort,
                                   const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort) {}

TQoSerialChannel::~TQoSerialChannel() { Close(); }

std::unique_ptr<TQoSerialChannel> TQoSerialChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // Made with ID 0, port 0 and an empty description for LoadFromStream to fill in.
    return std::make_unique<TQoSerialChannel>(AOwner, 0, 0, std::u16string());
}

void TQoSerialChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoChannel::SaveToStream(Stream);
        Stream.WriteU8(FPort);
    });
}

void TQoSerialChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoChannel::LoadFromStream(Stream);
        FPort = Stream.ReadU8();
    });
}

void TQoSerialChannel::SetPort(std::uint8_t Value) {
    if (!FConnected) FPort = Value;
}

void TQoSerialChannel::SetPortFactory(TPortFactory Factory) {
    TQoChannelLock lock(*this);
    if (FConnected) return;
    FPortFactory = std::move(Factory);
    // Dropped so the next OpenPort gets a port object from the new factory.
    FPortDevice.reset();
}

bool TQoSerialChannel::OpenPort() {
    // The baud follows hub mode at opening. FBaud then serves WriteData, DataExchange and
    // PortSilentRestart until Close.
    const unsigned baud = FHubMode ? kHubBaud : kDirectBaud;
    if (!QoOpenSerialPort(FPortDevice, FPortFactory, FPort, baud)) return false;
    FBaud = baud;
    // FLinkTimeout at opening becomes the read interval for the rest of the connection.
    FReadIntervalMs = FLinkTimeout;
    return true;
}

bool TQoSerialChannel::Open(bool StartScan) {
    {
        TQoChannelLock lock(*this);
        if (!FConnected) {
            try {
                FConnected = OpenPort();
            } catch (...) {
                FConnected = false;
            }
        }
    }
    if (FConnected) TQoChannel::Open(StartScan);
    return FConnected;
}

void TQoSerialChannel::Close() {
    // Polling stops first, without the lock: the thread may be finishing a
    // transaction, which takes it.
    if (FConnected) TQoChannel::Close();
    TQoChannelLock lock(*this);
    if (FPortDevice) FPortDevice->Close();
    FConnected = false;
    // With FBaud at 0, WriteData and DataExchange fall back to kDirectBaud.
    FBaud = 0;
}

// Reopens the same port object at the connection's baud and keeps FConnected. It does nothing
// while closed, and failures are not reported to the caller.
void TQoSerialChannel::PortSilentRestart() {
    if (!FConnected) return;
    TQoChannelLock lock(*this);
    if (!FPortDevice) return;
    FPortDevice->Close();
    const std::string path = qor::platform::ComPortPath(FPort);
    if (path.empty() || !FPortDevice->Open(path)) return;
    QoSetSerialLine(*FPortDevice, FBaud);
}

bool TQoSerialChannel::ClearPortBuffer() {
    return FConnected && FPortDevice && FPortDevice->IsOpen() && FPortDevice->Purge();
}

bool TQoSerialChannel::SetCommPortParity(bool OnOff) {
    return FConnected && FPortDevice && FPortDevice->IsOpen() &&
           FPortDevice->SetParity(OnOff ? qor::platform::Parity::Mark : qor::platform::Parity::Space);
}

void TQoSerialChannel::DelayMicroseconds(std::uint32_t N) {
    if (FPortDevice) FPortDevice->SpinWaitMicros(N);
    else qor::platform::SpinWaitMicros(N);
}

bool TQoSerialChannel::WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) {
    const unsigned baud = FBaud != 0 ? FBaud.load() : kDirectBaud;
    return QoSerialWriteData(FConnected, FPortDevice.get(), baud, Count, Buffer, MaxLen);
}

bool TQoSerialChannel::ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    return QoSerialReadData(FConnected, FPortDevice.get(), FReadIntervalMs, Count, Buffer, MaxLen);
}

bool TQoSerialChannel::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        if (!FConnected || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        // A new ring object is made for each exchange. Unlike the key controller, the full MaxLen
        // is passed on without a cap.
        TQoSerialDataGrabber ring(this);
        const unsigned baud = FBaud != 0 ? FBaud.load() : kDirectBaud;
        return QoSerialExchange(*this, ring, FHubMode, baud, ID, Len, Buf, MaxLen);
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// TQoNetChannel

TQoNetChannel::TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort, std::uint32_t AIP,
                             const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort), FIP(AIP) {}

TQoNetChannel::TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort,
                             const std::string& AIPString, const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort) {
    SetIPString(AIPString);
}

TQoNetChannel::~TQoNetChannel() { Close(); }

std::unique_ptr<TQoNetChannel> TQoNetChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoNetChannel>(AOwner, 0, 0, std::uint32_t{0}, std::u16string());
}

void TQoNetChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoChannel::SaveToStream(Stream);
        Stream.WriteU16(FPort);
        Stream.WriteU32(FIP);
    });
}

void TQoNetChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoChannel::LoadFromStream(Stream);
        FPort = Stream.ReadU16();
        FIP = Stream.ReadU32();
    });
}

std::string TQoNetChannel::IPString() const { return qor::platform::FormatIPv4(FIP); }

void TQoNetChannel::SetPort(std::uint16_t Value) {
    TQoChannelLock lock(*this);
    if (!FConnected) FPort = Value;
}

void TQoNetChannel::SetIP(std::uint32_t Value) {
    TQoChannelLock lock(*this);
    if (!FConnected) FIP = Value;
}

void TQoNetChannel::SetIPString(const std::string& Value) {
    std::uint32_t address = 0;
    if (!qor::platform::ParseIPv4(Value, address) || address == 0xFFFFFFFFu) address = 0;
    SetIP(address);
}

void TQoNetChannel::SetLocalPort(std::optional<std::uint16_t> Value) {
    TQoChannelLock lock(*this);
    if (!FConnected) FLocalPort = Value;
}

std::optional<std::uint16_t> TQoNetChannel::LocalPort() const {
    TQoChannelLock lock(*this);
    return FLocalPort;
}

std::uint16_t TQoNetChannel::BoundPort() const {
    TQoChannelLock lock(*this);
    // Reports 0 while closed.
    return FConnected ? UDPSocket.LocalPort() : 0;
}

int TQoNetChannel::ReceiveTimeoutMs() const {
    TQoChannelLock lock(*this);
    return FConnected ? UDPSocket.ReceiveTimeout() : 0;
}

bool TQoNetChannel::OpenSocket() {
    // Address 0 or port 0 would send every request to this host.
    if (FIP == 0 || FPort == 0) return false;
    if (!UDPSocket.Create()) return false;
    // With no local port set, the socket binds to the same port number as the remote one.
    const std::uint16_t local = FLocalPort ? *FLocalPort : FPort.load();
    // The receive timeout is ten times LinkTimeout, so a LinkTimeout of 50 gives 500. A socket
    // that cannot take it or bind is closed again.
    if (!UDPSocket.SetReceiveTimeout(int{FLinkTimeout} * 10) || !UDPSocket.Bind(0, local)) {
        UDPSocket.Close();
        return false;
    }
    return true;
}

bool TQoNetChannel::Open(bool StartScan) {
    {
        TQoChannelLock lock(*this);
        if (!FConnected) {
            try {
                FConnected = OpenSocket();
            } catch (...) {
                // Closes the socket if creating or binding threw partway.
                UDPSocket.Close();
                FConnected = false;
            }
        }
    }
    if (FConnected) TQoChannel::Open(StartScan);
    return FConnected;
}

void TQoNetChannel::Close() {
    // Polling stops first, without the lock (see TQoSerialChannel::Close).
    if (FConnected) TQoChannel::Close();
    TQoChannelLock lock(*this);
    UDPSocket.Close();
    FConnected = false;
}

bool TQoNetChannel::WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!FConnected || Count == 0 || Buffer == nullptr) return false;
    if (Count > MaxLen || Count > kSendBufferSize) {
        Count = 0;
        return false;
    }
    // Copied into a fixed kSendBufferSize buffer, which Count was already checked against.
    std::array<std::uint8_t, kSendBufferSize> send{};
    std::memcpy(send.data(), Buffer, Count);
    if (!UDPSocket.SendTo(send.data(), Count, FIP, FPort)) {
        Count = 0;
        return false;
    }
    return true;
}

bool TQoNetChannel::ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!FConnected || Count == 0 || Buffer == nullptr) return false;
    std::size_t size = 0;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    // Buffer must hold MaxLen + 1 bytes. Asking for one byte more lets a datagram that is too long
    // be told apart from one that exactly fills MaxLen.
    switch (UDPSocket.ReceiveFrom(Buffer, std::size_t{MaxLen} + 1, size, from, fromPort)) {
    case qor::platform::UdpSocket::Receive::Ok:
        // A datagram from another address is refused. The sender's port is not checked.
        if (from != FIP) {
            Count = 0;
            return false;
        }
        Count = static_cast<std::uint16_t>(size);
        return true;
    case qor::platform::UdpSocket::Receive::Oversize:
        // Longer than the caller's buffer: the kernel cut it, so it is refused.
        Count = 0;
        return false;
    case qor::platform::UdpSocket::Receive::TimedOut:
    case qor::platform::UdpSocket::Receive::Error:
    case qor::platform::UdpSocket::Receive::Stopped: break;
    }
    // A timeout, error or stop returns false and leaves Count unchanged.
    return false;
}

bool TQoNetChannel::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        if (!FConnected || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        const bool hub = FHubMode;
        std::vector<std::uint8_t> frame;
        // The key byte counts against the request data limit (keyInBuffer is true). A frame larger
        // than one datagram is refused before sending.
        if (!QoBuildRequest(hub, QoDrawLinkKey(), ID, Buf, Len, true, frame) || frame.size() > kQoNetFrameSize)
            return false;
        // A reply that came after its own exchange gave up would be taken for
        // this request's: drop what is queued before asking.
        UDPSocket.DiscardPending(kStaleDatagramLimit);
        std::uint16_t count = static_cast<std::uint16_t>(frame.size());
        if (!WriteData(count, frame.data(), count)) return false;

        std::array<std::uint8_t, kQoNetFrameSize> datagram{};
        // The read limit is one less than the array, leaving the extra byte that ReadData needs to
        // detect oversize datagrams.
        count = kQoNetFrameSize - 1;
        if (!ReadData(count, datagram.data(), kQoNetFrameSize - 1)) return false;
        std::array<std::uint8_t, kQoMaxReplyData> reply{};
        std::uint16_t replyLen = 0;
        // Parsed into a separate buffer so Buf, which still holds the request, is overwritten only
        // once the whole reply checks out. MaxLen bounds the reply length too.
        if (!QoParseReplyDatagram(datagram.data(), count, hub, ID, Buf[0], MaxLen, reply.data(), replyLen))
            return false;
        std::memcpy(Buf, reply.data(), replyLen);
        Len = replyLen;
        return true;
    } catch (...) {
        return false;
    }
}
