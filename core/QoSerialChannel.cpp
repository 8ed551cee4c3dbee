/*
 * Implements the serial channel on the shared serial-exchange helpers. Open takes the channel lock
 * to open the port at the hub or direct baud and starts the base channel's polling only once the
 * port is open. Close stops polling before it takes the lock. The read and write steps and
 * DataExchange hand the port, the connected flag and the current baud to QoSerialWriteData,
 * QoSerialReadData and QoSerialExchange. Each exchange gets a fresh receive ring.
 */
#include "core/QoSerialChannel.h"

#include "platform/Clock.h"
#include "platform/ComPath.h"

TQoSerialChannel::TQoSerialChannel(TQoObject* AOwner, std::uint32_t AChannelID, std::uint8_t APort,
                                   const std::u16string& ADescription)
    : TQoChannel(AOwner, AChannelID, ADescription), FPort(APort) {}

TQoSerialChannel::~TQoSerialChannel() { Close(); }

std::unique_ptr<TQoSerialChannel> TQoSerialChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    // An empty channel with ID 0 and port 0, for LoadFromStream to fill.
    return std::make_unique<TQoSerialChannel>(AOwner, 0, 0, std::u16string());
}

void TQoSerialChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoChannel::SaveToStream(Stream);
        // The port byte follows the base channel's fields, so LoadFromStream must read them in the
        // same order.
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
    // A change made while connected is dropped without notice, so FPort always names the port that
    // is open.
    if (!FConnected) FPort = Value;
}

void TQoSerialChannel::SetPortFactory(TPortFactory Factory) {
    TQoChannelLock lock(*this);
    if (FConnected) return;
    FPortFactory = std::move(Factory);
    // Dropping the port object makes the next OpenPort build one from the new factory, since
    // QoOpenSerialPort creates a port only when there is none.
    FPortDevice.reset();
}

bool TQoSerialChannel::OpenPort() {
    const unsigned baud = FHubMode ? kHubBaud : kDirectBaud;
    if (!QoOpenSerialPort(FPortDevice, FPortFactory, FPort, baud)) return false;
    FBaud = baud;
    // Reads made later in this channel use the link's time-out as the interval between reply
    // bytes.
    FReadIntervalMs = LinkTimeout();
    return true;
}

bool TQoSerialChannel::Open(bool StartScan) {
    {
        TQoChannelLock lock(*this);
        if (!FConnected) {
            try {
                FConnected = OpenPort();
            } catch (...) {
                // An exception while opening counts as a failed open: the channel stays
                // disconnected and polling is not started.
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
    // FBaud 0 marks the port closed; Baud() reports it, and WriteData and DataExchange then fall
    // back to kDirectBaud.
    FBaud = 0;
}

void TQoSerialChannel::PortSilentRestart() {
    if (!FConnected) return;
    TQoChannelLock lock(*this);
    if (!FPortDevice) return;
    FPortDevice->Close();
    const std::string path = qor::platform::ComPortPath(FPort);
    // The reopen uses FBaud as it was, not a new hub or direct choice; if it fails, FConnected
    // stays true but every read and write fails on IsOpen.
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
    // While FBaud is still 0, kDirectBaud keeps the write time-out computable instead of failing
    // QoSerialWriteData's Baud check.
    const unsigned baud = FBaud != 0 ? FBaud.load() : kDirectBaud;
    return QoSerialWriteData(FConnected, FPortDevice.get(), baud, Count, Buffer, MaxLen);
}

bool TQoSerialChannel::ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    return QoSerialReadData(FConnected, FPortDevice.get(), FReadIntervalMs, Count, Buffer, MaxLen);
}

bool TQoSerialChannel::ReadArrived(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    // Wait false: only bytes already received are returned, which the reply ring uses once its
    // deadline has passed.
    return QoSerialReadData(FConnected, FPortDevice.get(), FReadIntervalMs, Count, Buffer, MaxLen, false);
}

bool TQoSerialChannel::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        // Len is the request length and MaxLen bounds both the request and the reply data, so a
        // request longer than the buffer is refused before anything is sent.
        if (!FConnected || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        TQoSerialDataGrabber ring(this);
        const unsigned baud = FBaud != 0 ? FBaud.load() : kDirectBaud;
        return QoSerialExchange(*this, ring, FHubMode, baud, ID, Len, Buf, MaxLen);
    } catch (...) {
        return false;
    }
}
