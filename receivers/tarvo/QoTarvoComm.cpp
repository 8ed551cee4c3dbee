// The Tarvo and TarvoFlex links: activation and deactivation, the comm
// thread over a serial port or a UDP socket, and the parse of one message.
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "platform/StopToken.h"
#include "platform/Thread.h"
#include "platform/UdpSocket.h"
#include "receivers/tarvo/QoTarvoLink.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvo/QoTarvoProtocol.h"

namespace {

constexpr unsigned kTarvoBaud = 9600;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr int kReplyTimeoutMs = 2000;

}  // namespace

// The comm thread: runs the channel's receive loop until the stop.
class TTarvoCommThread : public TRxCommThread {
public:
    explicit TTarvoCommThread(TQoTarvoChannelBase* AOwnerChannel, bool Net) : FOwnerChannel(AOwnerChannel), FNet(Net) {}
    ~TTarvoCommThread() override {
        Stop();
        WaitFor();
    }

protected:
    void Loop() override {
        if (FNet) FOwnerChannel->NetLoop(StopToken());
        else FOwnerChannel->SerialLoop(StopToken());
    }

private:
    TQoTarvoChannelBase* FOwnerChannel;
    bool FNet;
};

// What the comm thread reads: the port or the socket, with the net link's
// settings. The thread itself is the channel's comm thread.
struct TTarvoLink {
    std::unique_ptr<qor::platform::SerialPort> Port;
    qor::platform::UdpSocket Socket;
    std::uint32_t StationAddress = 0;
    std::uint8_t MonitorID = 0;
    // What the comm thread took and answered (LinkReport).
    std::atomic<std::uint64_t> Received{0};
    std::atomic<std::uint64_t> Answered{0};

    // Closes the port or the socket. The link itself stays until the
    // thread is joined: a loop whose handler closed its own channel still
    // holds it (and touches nothing of it any more).
    void Close() {
        if (Port) Port->Close();
        Socket.Close();
    }
};

TQoTarvoChannelBase::TQoTarvoChannelBase(TQoObject* AOwner, std::uint8_t AID, std::u16string ADescription)
    : TQoRxChannel(AOwner, AID, std::move(ADescription)) {}

TQoTarvoChannelBase::TQoTarvoChannelBase(TQoObject* AOwner) : TQoRxChannel(AOwner) {}

TQoTarvoChannelBase::~TQoTarvoChannelBase() { EndLinkForDestruction(); }

void TQoTarvoChannelBase::EndLinkForDestruction() {
    if (FComm.Stop() && FLink) FLink->Close();
}

// ---- activation ------------------------------------------------------------

void TQoTarvoChannelBase::SetActive(bool Value) {
    std::lock_guard guard(FLock);
    if (Value) {
        if (Active() || !FLife.MaySwitchOn()) return;
        RxCheckUIDsFree<TQoRxChannel>(*this);
        // A thread that ended after closing its own channel is joined now;
        // from that very thread the channel cannot open again.
        if (!FComm.Stop()) return;
        FLink.reset();
        OpenLink();
        return;
    }
    // Off from here on: the work in hand (a message, a tick) stops after the
    // event that called this. Nested in a switch-off's reports, this call
    // raises what is still owed before it returns.
    const TRxLife::TSwitchOff off(FLife);
    if (!off) return;
    // The thread is joined even by a holder of the lock (a handler on
    // another thread): its wait for the lock ends at the stop.
    if (off.First()) CloseLink();
    TakeAllOffline(&TQoRxChannel::DoObjectDisconnected);
    if (!FBSConnected) return;
    // Lost once, before its event: a nested switch-off does not report it again.
    FBSConnected = false;
    FBSActivityCounter = 0;
    if (TRxLinkEventSource* link = LinkEvents(); link != nullptr && link->OnBSDisconnected)
        link->OnBSDisconnected(this, FID);
}

void TQoTarvoChannelBase::CloseLink() {
    if (!FLink) return;
    // From a handler on the comm thread the thread is only asked to stop: its
    // loop ends when the handler returns, and the join waits for the next
    // activation or the channel's end. The port or socket is free at once.
    const bool joined = FComm.Stop();
    FLink->Close();
    if (joined) FLink.reset();
}

void TQoTarvoChannelBase::ResetForActivation() {
    std::lock_guard guard(FLock);
    FBSConnected = false;
    FBSActivityCounter = 0;
    FLastPacketID = 0;
    for (auto& item : FItems) {
        auto* object = static_cast<TQoRxObject*>(item.get());
        ResetOffline(*object);
        if (TTarvoObjectLinkState* state = LinkStateOf(object)) {
            state->FActivityCounter = 0;
            state->FPacketNum = -1;
        }
        object->FLastMsg.Code = -1;
    }
}

bool TQoTarvoChannelBase::StartLink(bool Net) {
    ResetForActivation();
    FLife.SwitchedOn();
    if (FComm.Start(std::make_unique<TTarvoCommThread>(this, Net))) return true;
    FLife.SwitchOnFailed();
    FLink->Close();
    FLink.reset();
    return false;
}

bool TQoTarvoChannelBase::OpenSerialLink(std::uint8_t Port) {
    auto link = std::make_unique<TTarvoLink>();
    errno = 0;
    link->Port = qor::platform::OpenReceiverPort(Port, kTarvoBaud);
    if (!link->Port) {
        FOpenError = errno != 0 ? errno : ENODEV;
        return false;
    }
    FOpenError = 0;
    FLink = std::move(link);
    return StartLink(false);
}

bool TQoTarvoChannelBase::OpenNetLink(std::uint16_t Port, std::uint32_t BindAddress, std::uint32_t StationAddress,
                                      std::uint8_t MonitorID) {
    auto link = std::make_unique<TTarvoLink>();
    if (!link->Socket.Create() || !link->Socket.Bind(BindAddress, Port)) {
        FOpenError = errno;
        return false;
    }
    FOpenError = 0;
    link->StationAddress = StationAddress;
    link->MonitorID = MonitorID;
    FLink = std::move(link);
    return StartLink(true);
}

TQoTarvoChannelBase::TLinkReport TQoTarvoChannelBase::LinkReport() const {
    std::lock_guard guard(FLock);
    TLinkReport r;
    r.ThreadRunning = FComm.Running();
    r.OpenError = FOpenError;
    if (!FLink) return r;
    r.Open = FLink->Port ? FLink->Port->IsOpen() : FLink->Socket.IsOpen();
    r.LocalAddress = FLink->Socket.LocalAddress();
    r.LocalPort = FLink->Socket.LocalPort();
    r.Received = FLink->Received.load();
    r.Answered = FLink->Answered.load();
    return r;
}

// ---- receive loops ---------------------------------------------------------

void TQoTarvoChannelBase::SerialLoop(qor::platform::StopToken& Stop) {
    TTarvoLink& link = *FLink;
    qor::platform::SerialPort& port = *link.Port;
    TTarvoLineAssembler lines;
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    // A station that stops reading its replies holds the write up only
    // until the stop: a switch-off joins this thread at once, whoever calls
    // it (a holder of the receiver lock too).
    auto reply = [&](const char* text) {
        const std::size_t length = std::char_traits<char>::length(text);
        if (Active() &&
            port.WriteUnless(Stop, reinterpret_cast<const std::uint8_t*>(text), length, kReplyTimeoutMs) == length)
            ++link.Answered;
    };
    while (!Stop.Signalled()) {
        const qor::platform::WaitResult r = port.WaitInput(Stop, -1);
        if (r != qor::platform::WaitResult::Ready) break;
        std::size_t want = port.InputCount();
        if (want == 0) want = 1;
        if (want > buffer.size()) want = buffer.size();
        const std::size_t got = port.Read(buffer.data(), want, 0, 0);
        if (got == 0) {
            // Readable without bytes: a line that went away. Rest briefly
            // rather than spin; the stop still ends the rest at once.
            if (Stop.Wait(50)) break;
            continue;
        }
        for (std::size_t i = 0; i < got && !Stop.Signalled(); ++i) {
            switch (lines.Feed(buffer[i])) {
                case TTarvoLineAssembler::Result::Line: {
                    ++link.Received;
                    bool noReply = false;
                    const bool ok = ParseMessage(lines.Line(), noReply);
                    if (!noReply) reply(ok ? "OK\r\n" : "ERROR\r\n");
                    break;
                }
                case TTarvoLineAssembler::Result::Overlong: reply("ERROR\r\n"); break;
                case TTarvoLineAssembler::Result::None: break;
            }
        }
    }
}

void TQoTarvoChannelBase::NetLoop(qor::platform::StopToken& Stop) {
    TTarvoLink& link = *FLink;
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!Stop.Signalled()) {
        std::size_t size = 0;
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        const auto r = link.Socket.ReceiveFrom(buffer.data(), buffer.size(), size, from, fromPort, Stop, -1);
        if (r == qor::platform::UdpSocket::Receive::Stopped || r == qor::platform::UdpSocket::Receive::Error) break;
        if (r != qor::platform::UdpSocket::Receive::Ok) continue;
        ++link.Received;
        if (link.StationAddress != 0 && from != link.StationAddress) continue;
        HandleDatagram(buffer.data(), size, from, fromPort);
    }
}

namespace {

// An acknowledgement to the station. On the comm thread the send gives up
// at its stop, so a switch-off never waits for a socket that takes nothing.
void SendAck(TTarvoLink& Link, const std::uint8_t (&Ack)[2], std::uint32_t To, std::uint16_t ToPort) {
    const qor::platform::StopToken* stop = TRxLock::ThreadStop();
    const bool sent = stop != nullptr ? Link.Socket.SendToUnless(*stop, Ack, sizeof Ack, To, ToPort, kReplyTimeoutMs)
                                      : Link.Socket.SendTo(Ack, sizeof Ack, To, ToPort);
    if (sent) ++Link.Answered;
}

}  // namespace

void TQoTarvoChannelBase::HandleDatagram(const std::uint8_t* Data, std::size_t Size, std::uint32_t From,
                                         std::uint16_t FromPort) {
    TTarvoLink& link = *FLink;
    // Judged and decoded outside the lock; one turn at it for the tree work
    // and the events; the acknowledgement goes out after.
    const TTarvoDatagram d = ClassifyTarvoDatagram(Data, Size, link.MonitorID, FLastPacketID.load());
    std::uint8_t ack[2];
    TarvoAck(d.PacketID, ack);
    switch (d.Action) {
        case TTarvoDatagramAction::Drop: return;
        case TTarvoDatagramAction::KeepAlive: {
            const TRxEntry entry(FLock);
            if (entry && FOwner != nullptr) BaseStationHeard();
            return;
        }
        case TTarvoDatagramAction::Reack: {
            {
                const TRxEntry entry(FLock);
                if (!entry) return;
                if (FOwner != nullptr) BaseStationHeard();
            }
            if (Active()) SendAck(link, ack, From, FromPort);
            return;
        }
        case TTarvoDatagramAction::Parse: {
            TTarvoMessage m;
            const TTarvoDecode decoded = DecodeTarvoMessage(
                d.Text, FlexDialect() ? TTarvoDialect::TarvoFlex : TTarvoDialect::Tarvo, m);
            if (decoded == TTarvoDecode::BadFrame) return;
            {
                const TRxEntry entry(FLock);
                bool noReply = false;
                if (!entry || !ApplyMessage(m, decoded, d.Text, noReply) || !Active()) return;
                FLastPacketID = d.PacketID;
            }
            SendAck(link, ack, From, FromPort);
            return;
        }
    }
}

// ---- parse -----------------------------------------------------------------

void TQoTarvoChannelBase::BaseStationHeard() {
    if (FBSConnected) {
        FBSActivityCounter = 0;
        return;
    }
    FBSConnected = true;
    FBSActivityCounter = 0;
    if (TRxLinkEventSource* link = LinkEvents(); link != nullptr && link->OnBSConnected) link->OnBSConnected(this, FID);
}

bool TQoTarvoChannelBase::ParseMessage(std::string_view Msg, bool& NoReply) {
    NoReply = false;
    TTarvoMessage m;
    const TTarvoDecode decoded = DecodeTarvoMessage(Msg,
                                                    FlexDialect() ? TTarvoDialect::TarvoFlex : TTarvoDialect::Tarvo, m);
    if (decoded == TTarvoDecode::BadFrame) return false;
    // On the comm thread the wait ends at its stop: a switch-off by a holder
    // of the lock drops the message.
    const TRxEntry entry(FLock);
    return entry && ApplyMessage(m, decoded, Msg, NoReply);
}

bool TQoTarvoChannelBase::ApplyMessage(const TTarvoMessage& M, TTarvoDecode Decoded, std::string_view Msg,
                                       bool& NoReply) {
    NoReply = false;
    // A channel that is off brings nothing online.
    if (!Active() || dynamic_cast<TQoTarvoControllerBase*>(FOwner) == nullptr) return false;
    try {
        const TRxTurn turn(*this);
        // The object the message is about, if the channel has it: a handler
        // that removes it drops the rest of the message.
        TQoRxObject* subject = Decoded != TTarvoDecode::Ok || M.Kind == TTarvoMsgKind::BaseStation
                                   ? nullptr
                                   : GetObjectByID(M.Account);
        BaseStationHeard();
        if (Decoded != TTarvoDecode::Ok) return false;
        // A handler that switched the channel off or removed it drops the rest.
        if (!turn.On() || (subject != nullptr && !turn.Holds(subject))) return true;
        return ParseLocked(M, Msg, NoReply, turn, subject);
    } catch (...) {
        // A host's callback failed: the message counts as failed.
        return false;
    }
}

bool TQoTarvoChannelBase::ParseLocked(const TTarvoMessage& M, std::string_view Msg, bool& NoReply, const TRxTurn& Turn,
                                      const TQoRxObject* Subject) {
    auto* ctl = static_cast<TQoTarvoControllerBase*>(FOwner);
    const std::uint8_t rx = M.ReceiverNum, line = M.LineNum, level = M.ReceiveLevel;
    switch (M.Kind) {
        case TTarvoMsgKind::Ignored: return true;
        case TTarvoMsgKind::BaseStation: {
            if (M.KeepAlive) {
                NoReply = true;
                return true;
            }
            const TTarvoBaseStationInfo& b = M.BaseStation;
            switch (b.Type * 16 + b.Subtype) {
                case 0x01:
                    if (ctl->OnBSPowerOn) ctl->OnBSPowerOn(this, FID, rx, line, level);
                    break;
                case 0x02:
                    if (ctl->OnBSTamper) ctl->OnBSTamper(this, FID, rx, line, level, b.Flag);
                    break;
                case 0x10:
                    if (ctl->OnReceiverStatus) ctl->OnReceiverStatus(this, FID, rx, line, level, b.Value1);
                    break;
                case 0x20:
                    if (ctl->OnPowerSupplyChanged)
                        ctl->OnPowerSupplyChanged(this, FID, rx, line, level, b.Flag, b.Value1);
                    break;
                case 0x21:
                    if (ctl->OnPowerSupplyThermoStatus)
                        ctl->OnPowerSupplyThermoStatus(this, FID, rx, line, level, b.Flag, b.Value1);
                    break;
                case 0x22:
                    if (ctl->OnBatteryStatus)
                        ctl->OnBatteryStatus(this, FID, rx, line, level, b.Value1, b.Value2, b.Value3);
                    break;
                case 0x30:
                    if (ctl->OnTransmitterStatus)
                        ctl->OnTransmitterStatus(this, FID, rx, line, level, b.Value1, b.Value2);
                    break;
                case 0x31:
                    if (ctl->OnTransmitterThermoStatus)
                        ctl->OnTransmitterThermoStatus(this, FID, rx, line, level, b.Value1);
                    break;
                default: break;
            }
            break;
        }
        case TTarvoMsgKind::Packet: {
            TQoRxObject* object = UpdateObject(M, Turn);
            if (object == nullptr) break;
            TTarvoObjectLinkState* state = LinkStateOf(object);
            const double now = qor::platform::Now();
            // Packet 0 is unnumbered: never a repeat, never the packet number.
            if (M.PacketNum != 0 && M.PacketNum == state->FPacketNum) {
                object->FPrevStatus.StatusDate = now;
                object->FPrevZelkStatusExt.StatusDate = now;
                break;
            }
            const std::int32_t last = state->FPacketNum;
            if (last != -1 && M.PacketNum != 0 &&
                ((M.PacketNum > 1 && M.PacketNum != last + 1) || (M.PacketNum == 1 && last != 255))) {
                if (!Deliver(M, M.Previous, object, Turn)) break;
            }
            if (!Deliver(M, M.Current, object, Turn)) break;
            if (M.PacketNum != 0) state->FPacketNum = M.PacketNum;
            break;
        }
        case TTarvoMsgKind::LastMessage: {
            TQoRxObject* object = UpdateObject(M, Turn);
            if (object == nullptr) break;
            auto same = [](const TQoTarvoEventMsg& a, const TQoTarvoEventMsg& b) {
                return a.Code == b.Code && a.Arg1 == b.Arg1 && a.Arg2 == b.Arg2;
            };
            if (same(object->FLastMsg, M.Current)) break;
            if (object->FLastMsg.Code != -1 && !same(object->FLastMsg, M.Previous)) {
                if (!Deliver(M, M.Previous, object, Turn)) break;
            }
            if (!Deliver(M, M.Current, object, Turn)) break;
            object->FLastMsg = M.Current;
            break;
        }
        case TTarvoMsgKind::Pima: {
            TQoRxObject* found = GetObjectByID(M.Account);
            TTarvoObjectLinkState* state = found != nullptr ? LinkStateOf(found) : nullptr;
            if (state == nullptr || static_cast<std::uint8_t>(state->FPIMAStationID) != M.Station) break;
            TQoTarvoEventMsg msg;
            msg.Mode = PimaMode(*found);
            msg.Code = M.EventCode;
            TQoRxObject* object = UpdateObject(M, Turn);
            if (object == nullptr) break;
            if (object->FLastMsg.Code == msg.Code) {
                const double now = qor::platform::Now();
                object->FPrevStatus.StatusDate = now;
                object->FPrevZelkStatusExt.StatusDate = now;
                break;
            }
            if (!Deliver(M, msg, object, Turn)) break;
            object->FLastMsg = msg;
            break;
        }
        case TTarvoMsgKind::Gps: {
            TQoRxObject* object = UpdateObject(M, Turn);
            if (object == nullptr) break;
            TTarvoObjectLinkState* state = LinkStateOf(object);
            if (M.PacketNum != 0 && M.PacketNum == state->FPacketNum) break;
            RaiseGps(M);
            if (M.PacketNum != 0 && Turn.On(object)) state->FPacketNum = M.PacketNum;
            break;
        }
    }
    // Nothing more once a handler switched the channel off, removed it or
    // removed the message's object.
    if (M.RaiseRaw && Turn.On() && (Subject == nullptr || Turn.Holds(Subject)) && ctl->OnRawMsg)
        ctl->OnRawMsg(this, FID, M.Account, level, std::string(Msg));
    return true;
}

TQoRxObject* TQoTarvoChannelBase::UpdateObject(const TTarvoMessage& M, const TRxTurn& Turn) {
    TQoRxObject* object = GetObjectByID(M.Account);
    if (object == nullptr || LinkStateOf(object) == nullptr) return nullptr;
    object->FReceiveLevel = M.ReceiveLevel;
    LinkStateOf(object)->FProtocolType = M.Class == 4 ? 1 : M.Class == 15 ? 4 : M.Class;
    if (!object->FConnected) {
        object->FConnected = true;
        DoObjectConnected(M.Account);
        // A handler may have switched the channel off or removed the object.
        if (!Turn.On(object)) return nullptr;
    }
    LinkStateOf(object)->FActivityCounter = 0;
    return object;
}

bool TQoTarvoChannelBase::Deliver(const TTarvoMessage& M, const TQoTarvoEventMsg& Msg, TQoRxObject* Object,
                                  const TRxTurn& Turn) {
    ProcessObjectMsg(M.Account, M.ReceiverNum, M.LineNum, M.ReceiveLevel, Msg);
    return Turn.On(Object);
}

// ---- the host's tick -------------------------------------------------------

void TQoTarvoChannelBase::UpdateObjectState() {
    std::lock_guard guard(FLock);
    if (!Active() || !FBSConnected) return;
    // A handler may switch the channel off or remove it: the tick ends there.
    const TRxTurn turn(*this);
    if (FBSConnected && FBSActivityTimeout != kRxNever && ++FBSActivityCounter > FBSActivityTimeout) {
        // The station's time-out is owed once its objects' are out, whatever
        // their handlers did to the channel meanwhile.
        TRxLinkEventSource* link = LinkEvents();
        FBSConnected = false;
        FBSActivityCounter = 0;
        TakeAllOffline(&TQoRxChannel::DoObjectResponseTimeout, true);
        if (link != nullptr && link->OnBSResponseTimeout) link->OnBSResponseTimeout(this, FID);
    }
    if (!FBSConnected || !turn.On()) return;
    const double now = qor::platform::Now();
    std::vector<TQoRxObject*> objects;
    objects.reserve(FItems.size());
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) objects.push_back(static_cast<TQoRxObject*>(it->get()));
    for (TQoRxObject* object : objects) {
        TTarvoObjectLinkState* state = LinkStateOf(object);
        if (!turn.Holds(object) || !object->FConnected || state == nullptr) continue;
        if (state->FActivityTimeout != kRxNever && ++state->FActivityCounter > state->FActivityTimeout) {
            object->FConnected = false;
            state->FActivityCounter = 0;
            state->FPacketNum = -1;
            DoObjectResponseTimeout(object->ID());
            if (!turn.On()) return;
            continue;
        }
        object->FPrevStatus.StatusDate = now;
        object->FPrevZelkStatusExt.StatusDate = now;
        if (object->ExtMode())
            for (std::size_t k = 0; k < object->SubObjectTotal(); ++k)
                object->SubObjectAt(k)->FPrevStatus.StatusDate = now;
    }
}
