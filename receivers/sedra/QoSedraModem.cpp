#include "receivers/sedra/QoSedraModem.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>

#include "platform/ComPath.h"

using qor::platform::ModemStatus;
using qor::platform::WaitResult;

namespace {

bool ContainsNoCase(const std::string& text, const std::string& what) {
    auto it = std::search(text.begin(), text.end(), what.begin(), what.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

}  // namespace

TQoSedraModemLink::~TQoSedraModemLink() { Close(); }

void TQoSedraModemLink::SetPortFactory(TPortFactory factory) {
    std::lock_guard<std::mutex> g(FSettingsLock);
    FPortFactory = std::move(factory);
}

TSedraPauses TQoSedraModemLink::Pauses() const {
    std::lock_guard<std::mutex> g(FSettingsLock);
    return FPauses;
}

void TQoSedraModemLink::SetPauses(const TSedraPauses& pauses) {
    std::lock_guard<std::mutex> g(FSettingsLock);
    FPauses = pauses;
}

bool TQoSedraModemLink::Open(std::uint8_t comNumber) {
    std::lock_guard g(FLine);
    if (FPort) return true;
    TPortFactory factory;
    {
        std::lock_guard<std::mutex> s(FSettingsLock);
        factory = FPortFactory;
    }
    // The session's own stop: one given to an earlier session stays given.
    auto stop = std::make_shared<qor::platform::StopToken>();
    if (!stop->Valid()) return false;
    // Raw 8N1 without flow control; the port's own queues stand in for the
    // 256-byte driver queues.
    FPort = qor::platform::OpenReceiverPort(comNumber, kSedraBaudRate, factory);
    if (!FPort) return false;
    FPackNum = 0;
    FCmdNum = 1;
    {
        std::lock_guard<std::mutex> gate(FGate);
        {
            std::lock_guard<std::mutex> s(FStopLock);
            FStop = std::move(stop);
        }
        FStopping = false;
    }
    FOpen = true;
    return true;
}

void TQoSedraModemLink::Close() {
    std::lock_guard g(FLine);
    FOpen = false;
    if (FPort) {
        FPort->Close();
        FPort.reset();
    }
}

std::shared_ptr<qor::platform::StopToken> TQoSedraModemLink::SessionStop() const {
    std::lock_guard<std::mutex> s(FStopLock);
    return FStop;
}

void TQoSedraModemLink::BeginStop() {
    // Marked and signalled before the gate: a write under way waits on the
    // stop beside the port and ends at once, so the gate comes free even when
    // the line takes no bytes; a write that takes the gate later sees the
    // mark. Once the gate is had, nothing more reaches the modem.
    FStopping = true;
    SessionStop()->Signal();
    const std::lock_guard<std::mutex> gate(FGate);
}

bool TQoSedraModemLink::SetDtr(bool on) {
    std::lock_guard<std::mutex> gate(FGate);
    return !FStopping.load() && FPort->SetDtr(on);
}

bool TQoSedraModemLink::Pause(unsigned ms) const {
    const auto stop = SessionStop();
    if (FStopping.load() || stop->Signalled()) return false;
    return !stop->Wait(static_cast<int>(ms));
}

bool TQoSedraModemLink::WriteData(std::uint8_t& count, const std::uint8_t* buf, std::uint8_t bufSize) {
    if (count == 0 || !FPort || !FPort->IsOpen()) {
        count = 0;
        return false;
    }
    const std::uint8_t asked = count;
    const std::uint8_t want = std::min(count, bufSize);
    std::lock_guard<std::mutex> gate(FGate);
    if (FStopping.load()) {
        count = 0;
        return false;
    }
    const std::size_t n = FPort->WriteUnless(*SessionStop(), buf, want,
                                             kSedraWriteConstantMs + kSedraWritePerByteMs * static_cast<int>(want));
    count = static_cast<std::uint8_t>(n);
    return n == asked;
}

bool TQoSedraModemLink::ReadData(std::uint8_t& count, std::uint8_t* buf, std::uint8_t bufSize) {
    const std::size_t want = std::min(count, bufSize);
    count = 0;
    if (!FPort || !FPort->IsOpen()) return false;
    const auto stop = SessionStop();
    // The port's time-outs (15 ms a byte plus 500 ms in all, 500 ms between
    // two bytes), waited on the port and the stop together.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSedraReadConstantMs +
                                                                   kSedraReadPerByteMs * static_cast<int>(want));
    std::size_t got = 0;
    while (got < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (got > 0) left = std::min<long long>(left, kSedraReadIntervalMs);
        if (FPort->WaitInput(*stop, static_cast<int>(left)) != WaitResult::Ready) break;
        const std::size_t n = FPort->Read(buf + got, want - got, 0, 0);
        if (n == 0) break;
        got += n;
    }
    count = static_cast<std::uint8_t>(got);
    return got == want && want > 0;
}

bool TQoSedraModemLink::SendModemCommand(const std::string& cmd) {
    if (cmd.empty() || cmd.size() > 255) return false;
    std::uint8_t count = static_cast<std::uint8_t>(cmd.size());
    return WriteData(count, reinterpret_cast<const std::uint8_t*>(cmd.data()), count);
}

bool TQoSedraModemLink::ReadModemReply(std::string& reply) {
    std::uint8_t buf[kSedraModemReplySize];
    std::uint8_t count = kSedraModemReplySize;
    ReadData(count, buf, kSedraModemReplySize);
    reply.assign(reinterpret_cast<const char*>(buf), count);
    return !reply.empty();
}

bool TQoSedraModemLink::LinesUp() {
    if (!FPort || !FPort->IsOpen()) return false;
    ModemStatus st;
    if (!FPort->ReadModemStatus(st)) return true;  // no modem lines to read
    return st.Dsr && st.Cts;
}

bool TQoSedraModemLink::ModemCheck(const char* cmd) {
    if (Stopping() || !FPort->Purge() || !SendModemCommand(cmd)) return false;
    std::string reply;
    if (!ReadModemReply(reply)) return false;
    return ContainsNoCase(reply, kSedraModemOk0) || ContainsNoCase(reply, kSedraModemOk);
}

bool TQoSedraModemLink::AnswerCall() {
    {
        // A node command under way ends first; later ones are refused until
        // the dialogue is over.
        std::lock_guard line(FLine);
        FAnswering = true;
    }
    struct TAnswered {
        std::atomic<bool>& Answering;
        ~TAnswered() { Answering = false; }
    } answered{FAnswering};
    if (Stopping() || !IsOpen() || !FPort || !FPort->IsOpen()) return false;
    if (!SetDtr(false) || !SetDtr(true)) return false;
    if (!LinesUp()) return false;
    if (!ModemCheck(kSedraModemReset) || !ModemCheck(kSedraModemEchoOff) || !ModemCheck(kSedraModemSetup)) return false;
    if (Stopping() || !LinesUp() || !FPort->Purge()) return false;
    if (!SendModemCommand(kSedraModemAnswer)) return false;
    if (const TAnswerSeam seam = AnswerSeam()) seam();
    // The hub may take any time to come on the line; only the stop ends this.
    if (FPort->WaitInput(*SessionStop(), -1) != WaitResult::Ready) return false;
    std::string reply;
    if (!ReadModemReply(reply) || !ContainsNoCase(reply, kSedraModemConnect)) return false;
    // The status must still be readable: the port is there (a port without
    // modem lines has none to read).
    ModemStatus st;
    if (!FPort->ReadModemStatus(st) && !FPort->IsOpen()) return false;
    return FPort->Purge();
}

void TQoSedraModemLink::SetAnswerSeam(TAnswerSeam seam) {
    std::lock_guard<std::mutex> s(FSettingsLock);
    FAnswerSeam = std::move(seam);
}

TQoSedraModemLink::TAnswerSeam TQoSedraModemLink::AnswerSeam() const {
    std::lock_guard<std::mutex> s(FSettingsLock);
    return FAnswerSeam;
}

void TQoSedraModemLink::SetExchangeSeam(TExchangeSeam seam) {
    std::lock_guard g(FLine);
    FSeam = std::move(seam);
    FHasSeam = static_cast<bool>(FSeam);
}

bool TQoSedraModemLink::DataExchange(std::uint8_t& len, std::uint8_t* buf, std::uint8_t bufSize) {
    if (!IsOpen() && !HasExchangeSeam()) return false;
    std::lock_guard line(FLine);
    // The line carries no packets while a call is being answered: the bytes
    // would reach the modem, and the purge and the reads would take the
    // replies the dialogue waits for. Nothing is sent and the number stays.
    if (FAnswering.load()) return false;
    const std::uint8_t packNum = FPackNum.load();
    struct Advance {
        std::atomic<std::uint8_t>& Num;
        ~Advance() { Num = static_cast<std::uint8_t>(Num.load() + 1); }
    } advance{FPackNum};
    if (FSeam) return FSeam(len, buf, bufSize);
    if (Stopping() || !FPort || !LinesUp()) return false;
    if (!FPort->Purge()) return false;
    const TSedraBytes packet = BuildSedraPacket(packNum, buf, len);
    if (packet.empty() || packet.size() > 255) return false;
    std::uint8_t count = static_cast<std::uint8_t>(packet.size());
    if (!WriteData(count, packet.data(), count)) return false;
    if (!Pause(Pauses().ExchangeMs)) return false;
    std::uint8_t head[3];
    count = 3;
    if (!ReadData(count, head, 3)) return false;
    std::size_t dataLen = 0;
    if (CheckSedraReplyHeader(head, packNum, bufSize, dataLen) != TSedraPacketCheck::Ok) return false;
    std::uint8_t body[kSedraPacketBufferSize];
    count = static_cast<std::uint8_t>(dataLen + 1);
    if (!ReadData(count, body, count)) return false;
    if (CheckSedraReplyBody(head[1], packNum, body) != TSedraPacketCheck::Ok) return false;
    std::memcpy(buf, body, dataLen);
    len = static_cast<std::uint8_t>(dataLen);
    return true;
}

bool TQoSedraModemLink::NodeCommand(std::uint8_t command, std::uint8_t p1, std::uint8_t p2, bool longForm,
                                    TSedraBytes& reply, const std::function<bool()>& mayGo) {
    reply.clear();
    std::lock_guard line(FLine);
    if (Stopping() && !HasExchangeSeam()) return false;
    if (FAnswering.load() || (mayGo && !mayGo())) return false;
    const std::uint8_t cmdNum = FCmdNum.load();
    const TSedraBytes request = BuildSedraNodeCommand(cmdNum, command, p1, p2, longForm);
    std::uint8_t buf[kSedraCommandBufferSize];
    std::memcpy(buf, request.data(), request.size());
    std::uint8_t len = static_cast<std::uint8_t>(request.size());
    const bool ok = DataExchange(len, buf, kSedraCommandBufferSize);
    FCmdNum = NextSedraCmdNum(cmdNum);
    if (ok) reply.assign(buf, buf + len);
    return ok;
}
