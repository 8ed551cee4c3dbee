#pragma once
// The channel over a COM port.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QoChannel.h"
#include "core/QoSerialExchange.h"
#include "platform/SerialPort.h"

class TQoSerialChannel;
// The receive ring of the serial channel.
using TQoSerialDataGrabber = TQoReplyRing<kQoRingSize, TQoSerialChannel>;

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

    TQoSerialChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint8_t APort,
                     const std::u16string& ADescription);
    ~TQoSerialChannel() override;
    static std::unique_ptr<TQoSerialChannel> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    const char* ClassName() const override { return kClassName; }
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    bool WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    bool ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) override;
    // ReadData of the bytes that have already arrived, without waiting.
    bool ReadArrived(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen);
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
