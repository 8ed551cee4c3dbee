#pragma once
// The touch-key reader on a COM port of its own: it speaks the device link
// frame in direct mode at address 0, at 28800 baud, and answers
// identification (command 1) and "last key" (command 12). TQoKeyController
// owns the port and makes the exchanges; TQoKeyManager owns the controller.
// The reader raises no events, is never polled, and takes no lock: its
// operations run on the user-interface thread, one command at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/QoCommon.h"
#include "core/QoLink.h"
#include "core/QoObject.h"
#include "platform/SerialPort.h"

inline constexpr std::size_t kQoKeyRingSize = 256;
// Longest reply data the reader's ring can replay: the key byte, start byte,
// length and check take the rest of the ring.
inline constexpr std::uint16_t kQoKeyMaxReplyData = kQoKeyRingSize - 4;

class TQoKeyController;
// The reader's receive ring, kept by the controller and restarted once each
// request is out.
using TQoKeyDataGrabber = TQoReplyRing<kQoKeyRingSize, TQoKeyController>;

class TQoKeyController : public TQoObject {
public:
    static constexpr const char* kClassName = "TQoKeyController";
    static constexpr unsigned kBaud = 28800;
    static constexpr int kReadTotalTimeoutMs = kQoSerialReadTimeoutMs;
    static constexpr int kWriteTotalTimeoutMs = kQoSerialWriteTimeoutMs;
    static constexpr std::uint8_t kReadIDCommand = 1;
    static constexpr std::uint8_t kLastKeyCommand = 12;

    using TPortFactory = TQoSerialPortFactory;

    explicit TQoKeyController(TQoObject* AOwner);
    ~TQoKeyController() override;
    static std::unique_ptr<TQoKeyController> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);

    const char* ClassName() const override { return kClassName; }
    // Own fields after the object block: Port (1), LinkTimeout (2),
    // LinkAttemptDelay (2), MaxLinkAttempts (1), LinkDelay (2). A stream with
    // timing outside the setters' ranges is refused.
    void LoadFromStream(TQoStream& Stream) override;
    void SaveToStream(TQoStream& Stream) override;

    // Opens COM Port at 28800 baud, 8N1, DTR on, exclusively. Returns Connected().
    bool Open();
    void Close();

    bool WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen);
    bool ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen);
    // ReadData of the bytes that have already arrived, without waiting.
    bool ReadArrived(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen);
    bool ClearPortBuffer();
    bool SetCommPortParity(bool OnOff);
    void DelayMicroseconds(std::uint32_t N);

    // One direct-mode exchange with the wake byte, whatever the ID: Buf[0]
    // is the command; on success Buf holds the reply data (at most MaxLen and
    // kQoKeyMaxReplyData bytes) and Len their count. Never throws.
    bool DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen);
    // One exchange, then a pause of AttemptDelay ms whatever the outcome.
    // MaxAttempts is accepted (0 counts as 1) and repeats nothing.
    bool SendCommand(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen,
                     std::uint8_t MaxAttempts, std::uint16_t AttemptDelay);
    // Identification at address 0: AID := reply bytes 1-4 (little-endian),
    // Upgrade := byte 5. A reply without all of them is refused.
    bool ReadID(std::uint32_t& AID, std::uint8_t& Upgrade);
    // "Last key": true only for a reply of exactly 8 bytes; LastKey := bytes 1-7.
    bool ReadLastKeyID(TQoKey& LastKey);

    std::uint8_t Port() const { return FPort; }
    // Taken only while closed.
    void SetPort(std::uint8_t Value);
    bool Connected() const { return FConnected; }
    std::uint16_t LinkTimeout() const { return FTiming.LinkTimeout; }
    void SetLinkTimeout(std::uint16_t Value);
    std::uint16_t LinkAttemptDelay() const { return FTiming.LinkAttemptDelay; }
    void SetLinkAttemptDelay(std::uint16_t Value);
    std::uint8_t MaxLinkAttempts() const { return FTiming.MaxLinkAttempts; }
    void SetMaxLinkAttempts(std::uint8_t Value);
    std::uint16_t LinkDelay() const { return FTiming.LinkDelay; }
    void SetLinkDelay(std::uint16_t Value);

    // Where the port object comes from (tests hand in a fake). Set while closed.
    void SetPortFactory(TPortFactory Factory);

private:
    bool OpenPort();

    std::unique_ptr<TQoKeyDataGrabber> FDataGrabber;
    bool FConnected = false;
    std::uint8_t FPort = 1;
    TPortFactory FPortFactory;
    std::unique_ptr<qor::platform::SerialPort> Handle;
    int FReadIntervalMs = 100;
    TQoLinkTiming FTiming;
};

// The component the application creates to own the key reader.
class TQoKeyManager {
public:
    TQoKeyManager();
    // Closes the reader's port, then frees the controller.
    ~TQoKeyManager();
    TQoKeyManager(const TQoKeyManager&) = delete;
    TQoKeyManager& operator=(const TQoKeyManager&) = delete;

    TQoKeyController* Controller() const { return FQoKeyController.get(); }

    // Opens the reader's port; returns whether it is open.
    bool ActivateKeyController();
    void DeactivateKeyController();

    // From position 0: closes the reader, then loads the controller. False
    // on any failure.
    bool LoadFromStream(TQoStream& Stream);
    // Empties the stream and saves the controller into it. False on any failure.
    bool SaveToStream(TQoMemoryStream& Stream);

private:
    std::unique_ptr<TQoKeyController> FQoKeyController;
};
