/*
 * Carries each request in one UDP datagram. DataExchange builds the frame, drains stale datagrams,
 * sends through WriteData, takes one reply through ReadData and parses it into the caller's
 * buffer. Open binds the socket under the channel lock and starts the base channel only after
 * success; Close stops the base channel first, then closes the socket. Port, address and local
 * port change only while closed. Port and address are atomics, so accessors that skip the lock
 * still read whole values.
 */
#include "core/QoNetChannel.h"

#include <array>
#include <cstring>
#include <vector>

#include "platform/Clock.h"

TQoNetChannel::TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort, std::uint32_t AIP,
                             const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort), FIP(AIP) {}

TQoNetChannel::TQoNetChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint16_t APort,
                             const std::string& AIPString, const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort) {
    // Text that does not parse leaves address 0, which Open refuses until a valid address is set.
    SetIPString(AIPString);
}

TQoNetChannel::~TQoNetChannel() { Close(); }

std::unique_ptr<TQoNetChannel> TQoNetChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // Zero port, address and ID: LoadFromStream fills them in.
    return std::make_unique<TQoNetChannel>(AOwner, 0, 0, std::uint32_t{0}, std::u16string());
}

void TQoNetChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoChannel::SaveToStream(Stream);
        // Order after the base block: port (2 bytes), then address (4); LoadFromStream reads them
        // in the same order.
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
    // A value given while connected is dropped without notice.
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
    // With local port 0 this is the port the system picked.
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
    // Unset means the device's own port number; load() reads the atomic so both branches have one
    // type.
    const std::uint16_t local = FLocalPort ? *FLocalPort : FPort.load();
    // If either step fails, the socket is closed again, so a half-set-up socket never stays open.
    if (!UDPSocket.SetReceiveTimeout(qor::platform::ReplyWaitMs(int{LinkTimeout()} * 10)) || !UDPSocket.Bind(0, local)) {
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
                // An exception from the socket calls leaves the channel closed rather than half
                // open.
                UDPSocket.Close();
                FConnected = false;
            }
        }
    }
    // The base channel opens only after a bind succeeded, outside the channel lock.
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
    // Too long for the caller's limit or for the send buffer: nothing is sent and Count is 0.
    if (Count > MaxLen || Count > kSendBufferSize) {
        Count = 0;
        return false;
    }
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
    // The buffer takes MaxLen + 1 bytes, one more than a valid reply, so the socket can report a
    // longer datagram as oversize.
    switch (UDPSocket.ReceiveFrom(Buffer, std::size_t{MaxLen} + 1, size, from, fromPort)) {
        case qor::platform::UdpSocket::Receive::Ok:
            // A datagram from another address has already been taken from the queue; only the
            // address is compared, not the port.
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
        // Time-out, error or stop leave Count as it was.
        case qor::platform::UdpSocket::Receive::Stopped: break;
    }
    return false;
}

bool TQoNetChannel::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        if (!FConnected || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        // Hub mode is read once so that building the request and parsing its reply use the same
        // mode.
        const bool hub = FHubMode;
        std::vector<std::uint8_t> frame;
        if (!QoBuildRequest(hub, QoDrawLinkKey(), ID, Buf, Len, true, frame) || frame.size() > kQoNetFrameSize)
            return false;
        // A reply that came after its own exchange gave up would be taken for
        // this request's: drop what is queued before asking.
        UDPSocket.DiscardPending(kStaleDatagramLimit);
        std::uint16_t count = static_cast<std::uint16_t>(frame.size());
        // The frame's own length serves as MaxLen, so only the send-buffer limit can refuse it.
        if (!WriteData(count, frame.data(), count)) return false;

        std::array<std::uint8_t, kQoNetFrameSize> datagram{};
        // The array holds kQoNetFrameSize bytes and MaxLen is one less, so ReadData's MaxLen + 1
        // read fits it exactly.
        count = kQoNetFrameSize - 1;
        if (!ReadData(count, datagram.data(), kQoNetFrameSize - 1)) return false;
        std::array<std::uint8_t, kQoMaxReplyData> reply{};
        std::uint16_t replyLen = 0;
        // The reply must match the mode, the ID and the request's first byte and fit MaxLen. Buf
        // and Len are written only after this check, so on any failure they still hold the
        // request.
        if (!QoParseReplyDatagram(datagram.data(), count, hub, ID, Buf[0], MaxLen, reply.data(), replyLen))
            return false;
        std::memcpy(Buf, reply.data(), replyLen);
        Len = replyLen;
        return true;
    } catch (...) {
        // Any exception becomes a failed exchange; nothing escapes to the polling caller.
        return false;
    }
}
