#pragma once
// The channel over UDP.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/QoChannel.h"
#include "core/QoLinkFrame.h"
#include "platform/UdpSocket.h"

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
