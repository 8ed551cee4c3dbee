/*
 * Implements the key reader's controller and the manager that owns it. The controller opens its
 * serial port through the shared link helpers in QoLink. Each command runs SendCommand, then
 * DataExchange, then QoSerialExchange, with the controller's own ring as the reply source. The
 * port number and link timing persist through SaveToStream and LoadFromStream. The setters change
 * them only when in range, and the port only while closed. The manager wraps opening, closing and
 * stream load and save, closes the port before a load, and turns any exception into false.
 */
#include "core/QoKeyManager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/Clock.h"

// ---------------------------------------------------------------------------
// TQoKeyController

TQoKeyController::TQoKeyController(TQoObject* AOwner)
    : TQoObject(AOwner), FDataGrabber(std::make_unique<TQoKeyDataGrabber>(this)) {}

// Closes the port handle if one exists, so freeing a connected controller does not leave its port
// open.
TQoKeyController::~TQoKeyController() { Close(); }

std::unique_ptr<TQoKeyController> TQoKeyController::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoKeyController>(AOwner);
}

void TQoKeyController::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoObject::SaveToStream(Stream);
        Stream.WriteU8(FPort);
        WriteLinkTiming(Stream, FTiming);
    });
}

void TQoKeyController::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoObject::LoadFromStream(Stream);
        // Both values are read before either field is assigned. ReadLinkTiming throws on
        // out-of-range timing, so a stream refused there leaves the port and timing as they were.
        const std::uint8_t port = Stream.ReadU8();
        const TQoLinkTiming timing = ReadLinkTiming(Stream);
        FPort = port;
        FTiming = timing;
    });
}

void TQoKeyController::SetPort(std::uint8_t Value) {
    if (!FConnected) FPort = Value;
}

void TQoKeyController::SetLinkTimeout(std::uint16_t Value) {
    if (TQoChannel::IsLinkTimeInRange(Value)) FTiming.LinkTimeout = Value;
}
void TQoKeyController::SetLinkAttemptDelay(std::uint16_t Value) {
    if (TQoChannel::IsLinkTimeInRange(Value)) FTiming.LinkAttemptDelay = Value;
}
void TQoKeyController::SetMaxLinkAttempts(std::uint8_t Value) {
    if (TQoChannel::IsLinkAttemptsInRange(Value)) FTiming.MaxLinkAttempts = Value;
}
void TQoKeyController::SetLinkDelay(std::uint16_t Value) {
    if (TQoChannel::IsLinkTimeInRange(Value)) FTiming.LinkDelay = Value;
}

void TQoKeyController::SetPortFactory(TPortFactory Factory) {
    if (FConnected) return;
    FPortFactory = std::move(Factory);
    // The handle is dropped so that the next OpenPort asks the new factory for a port object
    // instead of reusing one made by the old factory.
    Handle.reset();
}

bool TQoKeyController::OpenPort() {
    if (!QoOpenSerialPort(Handle, FPortFactory, FPort, kBaud)) return false;
    // The read interval takes LinkTimeout as it stands at opening. A later SetLinkTimeout takes
    // effect only at the next Open.
    FReadIntervalMs = FTiming.LinkTimeout;
    return true;
}

bool TQoKeyController::Open() {
    if (!FConnected) {
        try {
            FConnected = OpenPort();
        } catch (...) {
            // If opening throws, the handle is closed when it was already created, so the port is
            // not held while the controller reports itself closed.
            if (Handle) Handle->Close();
            FConnected = false;
        }
    }
    return FConnected;
}

void TQoKeyController::Close() {
    if (Handle) Handle->Close();
    FConnected = false;
}

bool TQoKeyController::ClearPortBuffer() { return FConnected && Handle && Handle->IsOpen() && Handle->Purge(); }

bool TQoKeyController::SetCommPortParity(bool OnOff) {
    return FConnected && Handle && Handle->IsOpen() &&
           Handle->SetParity(OnOff ? qor::platform::Parity::Mark : qor::platform::Parity::Space);
}

void TQoKeyController::DelayMicroseconds(std::uint32_t N) {
    if (Handle) Handle->SpinWaitMicros(N);
    else qor::platform::SpinWaitMicros(N);
}

bool TQoKeyController::WriteData(std::uint16_t& Count, const std::uint8_t* Buffer, std::uint16_t MaxLen) {
    return QoSerialWriteData(FConnected, Handle.get(), kBaud, Count, Buffer, MaxLen);
}

bool TQoKeyController::ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    return QoSerialReadData(FConnected, Handle.get(), FReadIntervalMs, Count, Buffer, MaxLen);
}

bool TQoKeyController::ReadArrived(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    return QoSerialReadData(FConnected, Handle.get(), FReadIntervalMs, Count, Buffer, MaxLen, false);
}

bool TQoKeyController::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        // Len counts the request bytes in Buf, with the command in Buf[0]. A Len of zero or above
        // MaxLen is refused before any I/O.
        if (!FConnected || !FDataGrabber || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        // A reply longer than the ring could not be replayed: it is refused
        // from its length byte on, before its data are read.
        return QoSerialExchange(*this, *FDataGrabber, false, kBaud, ID, Len, Buf, std::min(MaxLen, kQoKeyMaxReplyData));
    } catch (...) {
        return false;
    }
}

bool TQoKeyController::SendCommand(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen,
                                   std::uint8_t MaxAttempts, std::uint16_t AttemptDelay) {
    (void)MaxAttempts;  // passed along; an exchange is made once
    const bool ok = DataExchange(ID, Len, Buf, MaxLen);
    // The pause is capped by the platform's LinkAttemptDelayCapMs and taken even after a failed
    // exchange. For example, AttemptDelay 500 with a cap of 100 sleeps 100 ms, and a cap of 0
    // skips the sleep.
    const unsigned pause = std::min<unsigned>(AttemptDelay, qor::platform::CurrentPauses().LinkAttemptDelayCapMs);
    if (pause != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return ok;
}

bool TQoKeyController::ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) {
    AID = 0;
    // The buffer starts as the command byte followed by zeros, and len 1 sends only that byte. The
    // reply is written back into the same 31-byte buffer.
    std::array<std::uint8_t, 31> buf{kReadIDCommand};
    std::uint16_t len = 1;
    if (!SendCommand(0, len, buf.data(), static_cast<std::uint16_t>(buf.size()), FTiming.MaxLinkAttempts,
                     FTiming.LinkAttemptDelay))
        return false;
    // On a short reply AID keeps the 0 set above and Upgrade is not touched.
    if (len < 6) return false;
    // Little-endian: reply bytes 1 to 4 of 0x78 0x56 0x34 0x12 give AID 0x12345678.
    AID = buf[1] | (std::uint32_t{buf[2]} << 8) | (std::uint32_t{buf[3]} << 16) | (std::uint32_t{buf[4]} << 24);
    Upgrade = buf[5];
    return true;
}

bool TQoKeyController::ReadLastKeyID(TQoKey& LastKey) {
    std::array<std::uint8_t, 15> buf{kLastKeyCommand};
    std::uint16_t len = 1;
    if (!SendCommand(0, len, buf.data(), static_cast<std::uint16_t>(buf.size()), FTiming.MaxLinkAttempts,
                     FTiming.LinkAttemptDelay))
        return false;
    // The reply must be exactly 8 bytes with the command echoed in byte 0. On refusal LastKey is
    // left unchanged.
    if (len != 8 || buf[0] != kLastKeyCommand) return false;
    std::copy(buf.begin() + 1, buf.begin() + 8, LastKey.begin());
    return true;
}

// ---------------------------------------------------------------------------
// TQoKeyManager

TQoKeyManager::TQoKeyManager() : FQoKeyController(std::make_unique<TQoKeyController>(nullptr)) {}

TQoKeyManager::~TQoKeyManager() { DeactivateKeyController(); }

bool TQoKeyManager::ActivateKeyController() { return FQoKeyController->Open(); }

void TQoKeyManager::DeactivateKeyController() {
    // Called by the destructor and by LoadFromStream, so the port is closed only when it is
    // actually open.
    if (FQoKeyController->Connected()) FQoKeyController->Close();
}

bool TQoKeyManager::LoadFromStream(TQoStream& Stream) {
    try {
        // Rewinds so a stream just filled by SaveToStream is read from its start. The reader is
        // closed first because the controller's LoadFromStream writes FPort directly, bypassing
        // SetPort's closed-only rule.
        Stream.SetPosition(0);
        DeactivateKeyController();
        FQoKeyController->LoadFromStream(Stream);
        return true;
    } catch (...) {
        return false;
    }
}

bool TQoKeyManager::SaveToStream(TQoMemoryStream& Stream) {
    try {
        // Cleared first so the stream holds only this controller's block. A save that throws
        // leaves a partial block behind and returns false.
        Stream.Clear();
        FQoKeyController->SaveToStream(Stream);
        return true;
    } catch (...) {
        return false;
    }
}
