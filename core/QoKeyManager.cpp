#include "core/QoKeyManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/Clock.h"
#include "platform/ComPath.h"

// ---------------------------------------------------------------------------
// TQoKeyDataGrabber

TQoKeyDataGrabber::TQoKeyDataGrabber(TQoKeyController* Channel) : OwnerChannel(Channel) { Restart(); }

void TQoKeyDataGrabber::Restart() {
    FIFO_IN = 0;
    FIFO_OUT = 0;
    I = 0xFFFF;
    FBytesRead = 0;
    FDeadline = qor::platform::MonotonicMicros() + std::int64_t{kQoReplyDeadlineMs} * 1000;
}

void TQoKeyDataGrabber::Reset() {
    I = static_cast<std::uint16_t>((I + 1u) % kQoKeyRingSize);
    FIFO_OUT = I;
}

bool TQoKeyDataGrabber::GetData(std::uint8_t& Data) {
    if (FIFO_OUT == FIFO_IN) {
        if (OwnerChannel == nullptr || FBytesRead >= kQoKeyRingSize) return false;
        if (qor::platform::MonotonicMicros() > FDeadline) return false;
        std::uint16_t count = 1;
        std::uint8_t byte = 0;
        if (!OwnerChannel->ReadData(count, &byte, 1)) return false;
        Buffer[FIFO_IN] = byte;
        FIFO_IN = static_cast<std::uint32_t>((FIFO_IN + 1) % kQoKeyRingSize);
        ++FBytesRead;
    }
    Data = Buffer[FIFO_OUT];
    FIFO_OUT = static_cast<std::uint32_t>((FIFO_OUT + 1) % kQoKeyRingSize);
    return true;
}

// ---------------------------------------------------------------------------
// TQoKeyController

TQoKeyController::TQoKeyController(TQoObject* AOwner)
    : TQoObject(AOwner), FDataGrabber(std::make_unique<TQoKeyDataGrabber>(this)) {}

TQoKeyController::~TQoKeyController() { Close(); }

std::unique_ptr<TQoKeyController> TQoKeyController::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoKeyController>(AOwner);
}

void TQoKeyController::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        TQoObject::SaveToStream(Stream);
        Stream.WriteU8(FPort);
        Stream.WriteU16(FLinkTimeout);
        Stream.WriteU16(FLinkAttemptDelay);
        Stream.WriteU8(FMaxLinkAttempts);
        Stream.WriteU16(FLinkDelay);
    });
}

void TQoKeyController::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        TQoObject::LoadFromStream(Stream);
        const std::uint8_t port = Stream.ReadU8();
        const std::uint16_t linkTimeout = Stream.ReadU16();
        const std::uint16_t attemptDelay = Stream.ReadU16();
        const std::uint8_t attempts = Stream.ReadU8();
        const std::uint16_t linkDelay = Stream.ReadU16();
        // As for the channels: timing outside the setters' ranges would
        // stall the reader (a pause of a minute after every request).
        const auto inRange = [](std::uint16_t v) {
            return v >= TQoChannel::kMinLinkTime && v <= TQoChannel::kMaxLinkTime;
        };
        if (!inRange(linkTimeout) || !inRange(attemptDelay) || !inRange(linkDelay) ||
            attempts < TQoChannel::kMinLinkAttempts || attempts > TQoChannel::kMaxLinkAttempts)
            throw EQoStreamError("Link timing out of range");
        FPort = port;
        FLinkTimeout = linkTimeout;
        FLinkAttemptDelay = attemptDelay;
        FMaxLinkAttempts = attempts;
        FLinkDelay = linkDelay;
    });
}

void TQoKeyController::SetPort(std::uint8_t Value) {
    if (!FConnected) FPort = Value;
}

void TQoKeyController::SetLinkTimeout(std::uint16_t Value) {
    if (Value >= TQoChannel::kMinLinkTime && Value <= TQoChannel::kMaxLinkTime) FLinkTimeout = Value;
}
void TQoKeyController::SetLinkAttemptDelay(std::uint16_t Value) {
    if (Value >= TQoChannel::kMinLinkTime && Value <= TQoChannel::kMaxLinkTime) FLinkAttemptDelay = Value;
}
void TQoKeyController::SetMaxLinkAttempts(std::uint8_t Value) {
    if (Value >= TQoChannel::kMinLinkAttempts && Value <= TQoChannel::kMaxLinkAttempts) FMaxLinkAttempts = Value;
}
void TQoKeyController::SetLinkDelay(std::uint16_t Value) {
    if (Value >= TQoChannel::kMinLinkTime && Value <= TQoChannel::kMaxLinkTime) FLinkDelay = Value;
}

void TQoKeyController::SetPortFactory(TPortFactory Factory) {
    if (FConnected) return;
    FPortFactory = std::move(Factory);
    Handle.reset();
}

bool TQoKeyController::OpenPort() {
    if (!Handle) {
        Handle = FPortFactory ? FPortFactory() : qor::platform::CreateSerialPort();
        if (!Handle) return false;
    }
    const std::string path = qor::platform::ComPortPath(FPort);
    // Exclusive: a port another program (or a channel of this one) holds
    // does not open.
    if (path.empty() || !Handle->Open(path)) return false;
    if (!Handle->SetLine(kBaud, qor::platform::Parity::None) || !Handle->SetModemLines(true, false)) {
        Handle->Close();
        return false;
    }
    FReadIntervalMs = FLinkTimeout;
    return true;
}

bool TQoKeyController::Open() {
    if (!FConnected) {
        try {
            FConnected = OpenPort();
        } catch (...) {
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
    if (!FConnected || Count == 0 || Buffer == nullptr || !Handle || !Handle->IsOpen()) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    // The frame's own transmission time (11 bits a byte) on top of the fixed 100 ms.
    const int timeout = kWriteTotalTimeoutMs + static_cast<int>((Count * 11000u + kBaud - 1) / kBaud);
    const std::size_t written = Handle->Write(Buffer, Count, timeout);
    if (written != Count || !Handle->Drain()) {
        Count = static_cast<std::uint16_t>(written == Count ? 0 : written);
        return false;
    }
    return true;
}

bool TQoKeyController::ReadData(std::uint16_t& Count, std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!FConnected || Count == 0 || Buffer == nullptr || !Handle || !Handle->IsOpen()) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    const std::size_t got = Handle->Read(Buffer, Count, kReadTotalTimeoutMs, FReadIntervalMs);
    const bool ok = got == Count;
    Count = static_cast<std::uint16_t>(got);
    return ok;
}

bool TQoKeyController::DataExchange(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen) {
    try {
        if (!FConnected || !FDataGrabber || Buf == nullptr || Len == 0 || Len > MaxLen) return false;
        FDataGrabber->Restart();
        const std::uint8_t key = QoDrawLinkKey();
        std::vector<std::uint8_t> frame;
        if (!QoBuildRequest(false, key, ID, Buf, Len, false, frame)) return false;

        if (!ClearPortBuffer()) return false;
        // The key byte alone with the ninth bit set wakes the reader; the
        // rest follows with it clear once 11 bit times have passed.
        if (!SetCommPortParity(true)) return false;
        std::uint16_t count = 1;
        if (!WriteData(count, frame.data(), 1)) return false;
        DelayMicroseconds((11000000u + kBaud / 2) / kBaud);
        if (!SetCommPortParity(false)) return false;
        count = static_cast<std::uint16_t>(frame.size() - 1);
        if (!WriteData(count, frame.data() + 1, count)) return false;

        // A reply longer than the ring could not be replayed: it is refused
        // from its length byte on, before its data are read.
        const std::uint16_t maxReply = std::min(MaxLen, kQoKeyMaxReplyData);
        std::array<std::uint8_t, kQoMaxReplyData> reply{};
        for (;;) {
            FDataGrabber->Reset();
            std::uint16_t replyLen = 0;
            switch (QoParseReply(*FDataGrabber, false, ID, Buf[0], maxReply, reply.data(), replyLen)) {
            case TQoReplyParse::Ok:
                std::memcpy(Buf, reply.data(), replyLen);
                Len = replyLen;
                return true;
            case TQoReplyParse::NoData: return false;
            case TQoReplyParse::Invalid: break;  // slide on by one byte
            }
        }
    } catch (...) {
        return false;
    }
}

bool TQoKeyController::SendCommand(std::uint32_t ID, std::uint16_t& Len, std::uint8_t* Buf, std::uint16_t MaxLen,
                                   std::uint8_t MaxAttempts, std::uint16_t AttemptDelay) {
    (void)MaxAttempts;  // passed along; an exchange is made once
    const bool ok = DataExchange(ID, Len, Buf, MaxLen);
    if (AttemptDelay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(AttemptDelay));
    return ok;
}

bool TQoKeyController::ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) {
    AID = 0;
    std::array<std::uint8_t, 31> buf{kReadIDCommand};
    std::uint16_t len = 1;
    if (!SendCommand(0, len, buf.data(), static_cast<std::uint16_t>(buf.size()), FMaxLinkAttempts, FLinkAttemptDelay))
        return false;
    if (len < 6) return false;
    AID = buf[1] | (std::uint32_t{buf[2]} << 8) | (std::uint32_t{buf[3]} << 16) | (std::uint32_t{buf[4]} << 24);
    Upgrade = buf[5];
    return true;
}

bool TQoKeyController::ReadLastKeyID(TQoKey& LastKey) {
    std::array<std::uint8_t, 15> buf{kLastKeyCommand};
    std::uint16_t len = 1;
    if (!SendCommand(0, len, buf.data(), static_cast<std::uint16_t>(buf.size()), FMaxLinkAttempts, FLinkAttemptDelay))
        return false;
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
    if (FQoKeyController->Connected()) FQoKeyController->Close();
}

bool TQoKeyManager::LoadFromStream(TQoStream& Stream) {
    try {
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
        Stream.Clear();
        FQoKeyController->SaveToStream(Stream);
        return true;
    } catch (...) {
        return false;
    }
}
