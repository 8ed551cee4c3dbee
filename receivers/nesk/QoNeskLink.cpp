#include "receivers/nesk/QoNeskLink.h"

#include <algorithm>
#include <utility>

#include "platform/Clock.h"
#include "receivers/nesk/QoNeskManager.h"

namespace {

// Runs one event; a host's handler that throws loses only that event.
template <class F>
void Guarded(F&& f) {
    try {
        f();
    } catch (...) {}
}

// After a failed wait (a port that hung up), the thread rests this long
// before it looks again, so a dead line never spins.
constexpr int kErrorPauseMs = 50;

}  // namespace

// ---- comm thread -----------------------------------------------------------

TNeskCommThread::TNeskCommThread(TNeskLinkOwner* ownerChannel, qor::platform::SerialPort& port,
                                 unsigned activityIntervalMs)
    : FOwnerChannel(ownerChannel), FPort(port), FActivityInterval(activityIntervalMs) {}

TNeskCommThread::~TNeskCommThread() {
    Stop();
    WaitFor();
}

void TNeskCommThread::WriteReply(const TNeskReply& reply, std::size_t size) {
    // 10 bits a byte at 2400 baud, and some room; a failed write is not
    // retried. A receiver that stops reading holds the write up only until
    // the stop, so a switch-off joins this thread at once.
    const int timeoutMs = 100 + static_cast<int>(size * 10 * 1000 / kNeskBaudRate);
    FPort.WriteUnless(StopToken(), reply.data(), size, timeoutMs);
}

void TNeskCommThread::Loop() {
    using qor::platform::WaitResult;
    qor::platform::StopToken& stop = StopToken();
    TNeskRecordAssembler assembler;
    std::array<std::uint8_t, kNeskReadBuffer> buffer{};
    bool timerArmed = false;
    std::int64_t deadline = 0;  // monotonic microseconds

    while (!Terminated()) {
        int waitMs = -1;
        if (timerArmed) {
            const std::int64_t left = deadline - qor::platform::MonotonicMicros();
            if (left <= 0) {
                timerArmed = false;
                try {
                    FOwnerChannel->LinkActivityTimeout();
                } catch (...) {
                    // A host's handler that throws ends neither the expiry nor the thread.
                }
                continue;
            }
            waitMs = static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 1000000));
        }

        const WaitResult wait = FPort.WaitInput(stop, waitMs);
        if (wait == WaitResult::Stopped || Terminated()) break;
        if (wait == WaitResult::TimedOut) continue;
        std::size_t got = 0;
        if (wait == WaitResult::Ready) {
            const std::size_t queued = std::clamp<std::size_t>(FPort.InputCount(), 1, buffer.size());
            got = FPort.Read(buffer.data(), queued, 0, 0);
        }
        if (got == 0) {
            // A line that hung up or a readiness without bytes: rest, keeping
            // the timer's deadline.
            int pause = kErrorPauseMs;
            if (timerArmed) {
                const std::int64_t left = (deadline - qor::platform::MonotonicMicros() + 999) / 1000;
                pause = static_cast<int>(std::clamp<std::int64_t>(left, 0, kErrorPauseMs));
            }
            if (stop.Wait(pause)) break;
            continue;
        }

        for (std::size_t i = 0; i < got && !Terminated(); ++i) {
            if (assembler.Feed(buffer[i]) != TNeskRecordAssembler::Result::Record) continue;
            TNeskReply reply{};
            std::size_t size = 0;
            try {
                size = FOwnerChannel->LinkRecord(assembler.Record(), reply);
            } catch (...) {
                size = 0;
            }
            // The owner may have deactivated its channel from a handler: the
            // port is then closed and nothing more may touch it.
            if (size == 0 || Terminated()) continue;
            timerArmed = false;
            WriteReply(reply, std::min(size, reply.size()));
            timerArmed = true;
            deadline = qor::platform::MonotonicMicros() + static_cast<std::int64_t>(FActivityInterval) * 1000;
        }
    }
}

// ---- channel ---------------------------------------------------------------

TQoNeskChannel::TQoNeskChannel(TQoObject* AOwner, std::uint8_t AID, std::uint8_t APort, std::u16string ADescription)
    : TQoRxChannel(AOwner, AID, std::move(ADescription)), FPort(APort) {}

TQoNeskChannel::TQoNeskChannel(TQoObject* AOwner) : TQoRxChannel(AOwner) {}

TQoNeskChannel::~TQoNeskChannel() {
    if (Active()) SetActive(false);
    // Out of every list by now, so nothing else reaches the port: the thread
    // is joined and the port goes with the channel, without the receiver
    // lock. The last release of that lock may free this channel on another
    // channel's comm thread, whose wait for the lock here no stop would end
    // (a holder of the lock joining that thread would wait for ever).
    FComm.Stop();
}

std::unique_ptr<TQoObject> TQoNeskChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoNeskChannel>(AOwner);
}

void TQoNeskChannel::SetPort(std::uint8_t Value) {
    std::lock_guard guard(FLock);
    if (!Active()) FPort = Value;
}

void TQoNeskChannel::SetActivityTimerInterval(unsigned Value) {
    std::lock_guard guard(FLock);
    if (Value != 0) FActivityTimerInterval = Value;
}

bool TQoNeskChannel::ReapThread() {
    if (!FComm.Stop()) return false;
    std::unique_ptr<qor::platform::SerialPort> port;
    {
        std::lock_guard guard(FLock);
        port = std::move(FCommHandle);
    }
    if (port) port->Close();
    return true;
}

void TQoNeskChannel::ResetObjects() {
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        auto* object = static_cast<TQoNeskObject*>(FItems[i].get());
        ResetOffline(*object);
        object->FLastMsg.Mode = 0;
        object->FLastMsg.Code = 0;
    }
}

void TQoNeskChannel::SetActive(bool Value) {
    std::lock_guard guard(FLock);
    if (Value) {
        if (Active() || !FLife.MaySwitchOn()) return;
        RxCheckUIDsFree<TQoRxChannel>(*this);
        // A thread left by a deactivation from its own handler is joined
        // first; from that very thread the channel cannot open again.
        if (!ReapThread()) return;
        auto port = qor::platform::OpenReceiverPort(FPort, kNeskBaudRate);
        if (!port) return;
        FBSConnected = false;
        ResetObjects();
        auto thread = std::make_unique<TNeskCommThread>(static_cast<TNeskLinkOwner*>(this), *port,
                                                        FActivityTimerInterval);
        FCommHandle = std::move(port);
        FLife.SwitchedOn();
        if (!FComm.Start(std::move(thread))) {
            FLife.SwitchOnFailed();
            FCommHandle.reset();
        }
        return;
    }

    // Off from here on: the record or expiry in hand stops after the event
    // that called this. Nested in a switch-off's reports, this call raises
    // what is still owed before it returns.
    const TRxLife::TSwitchOff off(FLife);
    if (!off) return;
    // The thread is joined even by a holder of the lock (a handler on
    // another thread): its wait for the lock ends at the stop.
    if (off.First() && !ReapThread()) {
        // From a handler on the comm thread: the thread ends when the
        // handler returns and never touches the port again; it is joined
        // later, never by itself. The port is free at once.
        if (FCommHandle) FCommHandle->Close();
    }
    // A handler that throws costs only its own event: the channel closes.
    TakeAllOffline(&TQoRxChannel::DoObjectDisconnected);
    if (FBSConnected) {
        FBSConnected = false;
        if (TRxLinkEventSource* link = LinkEvents(); link != nullptr && link->OnBSDisconnected)
            Guarded([&] { link->OnBSDisconnected(this, FID); });
    }
}

TQoNeskObject* TQoNeskChannel::GetObjectByIndex(std::uint16_t Index) const {
    return static_cast<TQoNeskObject*>(TQoRxChannel::GetObjectByIndex(Index));
}

TQoNeskObject* TQoNeskChannel::GetObjectByID(std::uint16_t AID) const {
    return static_cast<TQoNeskObject*>(TQoRxChannel::GetObjectByID(AID));
}

TQoNeskObject* TQoNeskChannel::AddObject(std::uint16_t AID, const std::u16string& ADescription) {
    return AddObjectOf<TQoNeskObject>(AID, ADescription);
}

bool TQoNeskChannel::HoldsObject(const TQoObject& Child) const { return RxIsA<TQoNeskObject>(Child); }

void TQoNeskChannel::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = ReadChannelID(Stream);
        FPort = Stream.ReadU8();
        FDescription = ReadRxText(Stream);
        FObjectStatusValidTimeout = ReadRxTimeout(Stream);
    });
}

void TQoNeskChannel::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU8(FID);
        Stream.WriteU8(FPort);
        WriteRxText(Stream, FDescription);
        Stream.WriteU16(FObjectStatusValidTimeout);
    });
}

// ---- the link's records ----------------------------------------------------

std::size_t TQoNeskChannel::LinkRecord(const std::string& text, TNeskReply& reply) {
    // Decoded outside the lock; one turn at it for the tree work and the
    // events; the reply is built after and written by the thread.
    const TNeskRecord record = DecodeNeskRecord(text);
    if (record.Kind == TNeskRecordKind::Invalid) return 0;
    {
        // The wait for the lock ends at the thread's stop: the record is dropped.
        const TRxEntry entry(FLock);
        if (!entry) return 0;
        try {
            ApplyRecord(record, text);
        } catch (...) {
            // A host's handler failed: the record stays valid and is answered.
        }
        if (!Active()) return 0;
    }
    if (!record.TimeRequired) {
        reply[0] = kNeskAck;
        return 1;
    }
    reply = NeskTimeReply(qor::platform::Now());
    return reply.size();
}

void TQoNeskChannel::LinkActivityTimeout() {
    const TRxEntry entry(FLock);
    if (entry) ActivityTimerTick();
}

void TQoNeskChannel::ApplyRecord(const TNeskRecord& Record, const std::string& Msg) {
    // After every event: a handler that switched the channel off or removed
    // it drops the rest of the record.
    const TRxTurn turn(*this);
    const bool event = Record.Kind == TNeskRecordKind::Event && Record.Account != kNeskReceiverAccount;
    // The record's object, if the channel has it: a handler that removes it
    // drops the rest of the record.
    TQoNeskObject* object = event ? GetObjectByID(Record.Account) : nullptr;
    TRxLinkEventSource* link = LinkEvents();
    if (!FBSConnected) {
        FBSConnected = true;
        if (link != nullptr && link->OnBSConnected) {
            link->OnBSConnected(this, FID);
            if (!turn.On()) return;
        }
    }
    if (!event || (object != nullptr && !turn.Holds(object))) return;
    if (object != nullptr) ObjectStep(*object, Record, turn);
    if (!turn.On() || (object != nullptr && !turn.Holds(object))) return;
    link = LinkEvents();
    if (Record.Msg.Code != 1 && link != nullptr && link->OnRawMsg)
        link->OnRawMsg(this, FID, Record.Account, Record.ReceiveLevel, Msg);
}

void TQoNeskChannel::ObjectStep(TQoNeskObject& Object, const TNeskRecord& Record, const TRxTurn& Turn) {
    const TQoTarvoEventMsg& msg = Record.Msg;
    const std::uint16_t account = Record.Account;
    const bool restore355 = msg.Code == 355;
    if (msg.Code == 1) {
        if (Object.FConnected) Object.FReceiveLevel = Record.ReceiveLevel;
        return;
    }
    if (!Object.FConnected) {
        if (restore355 && msg.Mode == kNeskQualifierE) return;
        Object.FConnected = true;
        Object.FReceiveLevel = Record.ReceiveLevel;
        DoObjectConnected(account);
        if (restore355 && msg.Mode == kNeskQualifierR) return;
        // The handlers may have switched the channel off or removed the object.
        if (!Turn.On(&Object)) return;
        Object.FLastMsg = msg;
        ProcessObjectMsg(account, Record.ReceiverNum, Record.LineNum, Record.ReceiveLevel, msg);
        return;
    }
    if (restore355) {
        if (msg.Mode != kNeskQualifierE) return;
        Object.FConnected = false;
        Object.FReceiveLevel = 0;
        DoObjectResponseTimeout(account);
        return;
    }
    if (msg.Mode == kNeskQualifierP) {
        // A repeated report of a connected object: it only shows the
        // object's state is still current.
        const double now = qor::platform::Now();
        Object.FPrevStatus.StatusDate = now;
        if (Object.ExtMode())
            for (std::size_t i = 0; i < Object.SubObjectTotal(); ++i)
                Object.SubObjectAt(i)->FPrevStatus.StatusDate = now;
        return;
    }
    const TQoTarvoEventMsg& last = Object.FLastMsg;
    if (last.Mode == msg.Mode && last.Code == msg.Code && last.Arg1 == msg.Arg1 && last.Arg2 == msg.Arg2) return;
    Object.FReceiveLevel = Record.ReceiveLevel;
    Object.FLastMsg = msg;
    ProcessObjectMsg(account, Record.ReceiverNum, Record.LineNum, Record.ReceiveLevel, msg);
}

void TQoNeskChannel::ActivityTimerTick() {
    if (!Active() || !FBSConnected) return;
    // The receiver's time-out is owed once its objects' are out, whatever
    // their handlers did to the channel meanwhile. A handler that throws
    // costs only its own event.
    TRxLinkEventSource* link = LinkEvents();
    FBSConnected = false;
    TakeAllOffline(&TQoRxChannel::DoObjectResponseTimeout);
    if (link != nullptr && link->OnBSResponseTimeout) Guarded([&] { link->OnBSResponseTimeout(this, FID); });
}

// ---- object ----------------------------------------------------------------

std::unique_ptr<TQoObject> TQoNeskObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoNeskObject>(AOwner);
}

bool TQoNeskObject::HoldsSubObject(const TQoObject& Child) const { return RxIsA<TQoNeskSubObject>(Child); }

TQoNeskSubObject* TQoNeskObject::GetSubObjectByIndex(std::uint8_t Index) const {
    return static_cast<TQoNeskSubObject*>(SubObjectAt(Index));
}

TQoNeskSubObject* TQoNeskObject::GetSubObjectByID(std::uint8_t AID) const {
    return static_cast<TQoNeskSubObject*>(TQoRxZonedObject::GetSubObjectByID(AID));
}

TQoNeskSubObject* TQoNeskObject::AddSubObject(std::uint8_t AID, const std::u16string& ADescription) {
    return AddSubObjectOf<TQoNeskSubObject>(AID, ADescription);
}

void TQoNeskObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU16();
        FDescription = ReadRxText(Stream);
        FIsExtMode = ReadRxBool(Stream);
        FIsRedirectSubObjectAlarms = ReadRxBool(Stream);
        FPrevStatus = ReadTarvoPrevObjectStatus(Stream);
        FPrevZelkStatusExt = ReadZelkPrevStatusExt(Stream);
    });
}

void TQoNeskObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU16(FID);
        WriteRxText(Stream, FDescription);
        WriteRxBool(Stream, FIsExtMode);
        WriteRxBool(Stream, FIsRedirectSubObjectAlarms);
        WriteTarvoPrevObjectStatus(Stream, FPrevStatus);
        WriteZelkPrevStatusExt(Stream, FPrevZelkStatusExt);
    });
}

// ---- sub-object ------------------------------------------------------------

std::unique_ptr<TQoObject> TQoNeskSubObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoNeskSubObject>(AOwner);
}
