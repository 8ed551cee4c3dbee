/*
 * Channel and object classes of the TarvoFlex family: typed lookups over the base channel's
 * objects, factories for loading from a stream, the object's saved fields, and the object message
 * path. There is no rule table: the host's OnConvertObjectMsg turns a message code, built per
 * mode, into a Zelk event and a state hint. The channel then sets the object's status and guard
 * from the hint, updates the device and mask bits the event code names, stamps the kept state and
 * reports once. Objects have no sub-objects, so each message yields at most one Zelk event.
 */
#include "receivers/tarvoflex/QoTarvoFlexLink.h"

#include <optional>

#include "platform/Clock.h"
#include "receivers/tarvo/QoTarvoRules.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"

// Only TQoTarvoFlexObject children are accepted into this channel.
bool TQoTarvoFlexChannel::HoldsObject(const TQoObject& Child) const { return RxIsA<TQoTarvoFlexObject>(Child); }

TQoTarvoFlexObject* TQoTarvoFlexChannel::GetObjectByIndex(std::uint16_t Index) const {
    return static_cast<TQoTarvoFlexObject*>(TQoRxChannel::GetObjectByIndex(Index));
}

TQoTarvoFlexObject* TQoTarvoFlexChannel::GetObjectByID(std::uint16_t AID) const {
    return static_cast<TQoTarvoFlexObject*>(TQoRxChannel::GetObjectByID(AID));
}

TQoTarvoFlexObject* TQoTarvoFlexChannel::AddObject(std::uint16_t AID, const std::u16string& ADescription) {
    return AddObjectOf<TQoTarvoFlexObject>(AID, ADescription);
}

std::unique_ptr<TQoObject> TQoTarvoFlexSerialChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoFlexSerialChannel>(AOwner);
}

std::unique_ptr<TQoObject> TQoTarvoFlexNetChannel::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoFlexNetChannel>(AOwner);
}

std::unique_ptr<TQoObject> TQoTarvoFlexObject::CreateForLoad(TQoObject* AOwner, std::uint8_t) {
    return std::make_unique<TQoTarvoFlexObject>(AOwner);
}

// Fields are read in exactly the order SaveToStream writes them; the PIMA station ID is checked
// with IsPIMAStationID before the remaining fields are read.
void TQoTarvoFlexObject::LoadFromStream(TQoStream& Stream) {
    GuardLoad([&] {
        ReadBlock(Stream);
        FID = Stream.ReadU16();
        FDescription = ReadRxText(Stream);
        FPIMAStationID = Stream.ReadU16();
        RxLoadCheck(IsPIMAStationID(FPIMAStationID));
        FActivityTimeout = ReadRxTimeout(Stream);
        // The template is stored as its unsigned 32-bit pattern and cast back, so negative
        // templates survive a save and load.
        FTemplate = static_cast<std::int32_t>(Stream.ReadU32());
        FPrevStatus = ReadTarvoPrevObjectStatus(Stream);
        FPrevZelkStatusExt = ReadZelkPrevStatusExt(Stream);
    });
}

void TQoTarvoFlexObject::SaveToStream(TQoStream& Stream) {
    GuardSave([&] {
        WriteBlock(Stream);
        Stream.WriteU16(FID);
        WriteRxText(Stream, FDescription);
        Stream.WriteU16(FPIMAStationID);
        Stream.WriteU16(FActivityTimeout);
        Stream.WriteU32(static_cast<std::uint32_t>(FTemplate));
        WriteTarvoPrevObjectStatus(Stream, FPrevStatus);
        WriteZelkPrevStatusExt(Stream, FPrevZelkStatusExt);
    });
}

// ---- conversion through the host -------------------------------------------

namespace {

// The message code the host's conversion is keyed on; none for other modes.
std::optional<std::uint16_t> FlexMessageCode(const TQoTarvoEventMsg& m) {
    // Mode 1: Code 0x12 and Arg2 0x34 give 0x1234. Modes 2 and 3 pack the low nibble of Code, the
    // low nibble of Arg1 and the low byte of Arg2: Code 1, Arg1 2, Arg2 0x34 give 1x4096 + 2x256 +
    // 0x34 = 0x1234. Modes 7 and 12 pass Code as it is.
    switch (m.Mode) {
        case 1: return static_cast<std::uint16_t>((m.Code & 0xFF) * 256 + (m.Arg2 & 0xFF));
        case 2:
        case 3: return static_cast<std::uint16_t>((m.Code & 0xF) * 4096 + (m.Arg1 & 0xF) * 256 + (m.Arg2 & 0xFF));
        case 7:
        case 12: return static_cast<std::uint16_t>(m.Code);
        default: return std::nullopt;
    }
}

// The mask change of a returned event code (P = Arg2, L = Arg1); false when
// the code changes no mask.
bool ApplyFlexMasks(TZelkStatusExt& ext, const TZelkEventMsg& e) {
    const std::int32_t p = e.Arg2;
    const std::int32_t l = e.Arg1;
    // Sets or clears one DevStatus bit; codes 13..16, 25, 26, 34 and 35 each name a fixed bit.
    auto dev = [&](unsigned bit, bool set) {
        ext.DevStatus = static_cast<std::uint8_t>(set ? ext.DevStatus | (1u << bit) : ext.DevStatus & ~(1u << bit));
    };
    switch (e.Code) {
        case 1:
        case 3:
            ext.DevStatus = 0;
            for (int i = 0; i < 3; ++i) ext.ZoneOnGuardMask[i] = 0;
            return true;
        case 6: SetTarvoMaskBit(ext.ZoneOnGuardMask, p, true); return true;
        case 7: SetTarvoMaskBit(ext.ZoneOnGuardMask, p, false); return true;
        case 8:
            ext.LoopAlarmMask = TQoObjectLoopMask{};
            ext.LoopFailureMask = TQoObjectLoopMask{};
            return true;
        case 10:
        case 11:
        case 30: SetTarvoMaskBit(ext.LoopFailureMask, l, true); return true;
        case 12: SetTarvoMaskBit(ext.LoopFailureMask, l, false); return true;
        case 13: dev(1, true); return true;
        case 14: dev(1, false); return true;
        case 15: dev(2, true); return true;
        case 16: dev(2, false); return true;
        case 17:
        case 19:
        case 21:
        case 22:
        case 23: SetTarvoMaskBit(ext.LoopAlarmMask, l, true); return true;
        case 20:
        case 24: SetTarvoMaskBit(ext.LoopAlarmMask, l, false); return true;
        case 25: dev(0, true); return true;
        case 26: dev(0, false); return true;
        case 34: dev(3, true); return true;
        case 35: dev(3, false); return true;
        default: return false;
    }
}

}  // namespace

void TQoTarvoFlexChannel::ProcessObjectMsg(std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                                           std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) {
    std::lock_guard guard(FLock);
    auto* ctl = dynamic_cast<TQoTarvoFlexController*>(FOwner);
    TQoTarvoFlexObject* o = GetObjectByID(Account);
    if (ctl == nullptr || o == nullptr) return;
    const std::optional<std::uint16_t> code = FlexMessageCode(Msg);
    // Modes other than 1, 2, 3, 7 and 12 stop here, before even the raw OnObjectMsg.
    if (!code) return;
    // After every event: a handler that switched the channel off or removed
    // it or the object drops the rest of the message.
    const TRxTurn turn(*this);
    if (ctl->OnObjectMsg) {
        ctl->OnObjectMsg(this, FID, Account, ReceiverNum, LineNum, ReceiveLevel, Msg.Mode, o->Template(), *code);
        if (!turn.On(o)) return;
    }
    if (!ctl->OnConvertObjectMsg || !ctl->OnZelkObjectMsg) return;
    TZelkEventMsg event{};
    std::uint8_t state = 0;
    // The event starts zeroed and state at 0, so a host that fills nothing leaves Code 0 and
    // nothing is reported.
    ctl->OnConvertObjectMsg(this, o->Template(), *code, event, state);
    // The turn and the handler are checked again because the host's conversion ran in between.
    if (event.Code == 0 || !turn.On(o) || !ctl->OnZelkObjectMsg) return;
    event.UID = o->UID();
    // States 3 and 4 also set the guard flag; states 1 and 2 keep it; any other value keeps it and
    // takes the status that guard gives.
    switch (state) {
        case 1: o->FStatus = kZelkStatusAlarm; break;
        case 2: o->FStatus = kZelkStatusTrouble; break;
        case 3:
            o->FStatus = kZelkStatusArmed;
            o->FIsOnGuard = true;
            break;
        case 4:
            o->FStatus = kZelkStatusDisarmed;
            o->FIsOnGuard = false;
            break;
        default: o->FStatus = RxStatusByGuard(o->FIsOnGuard); break;
    }
    const double now = qor::platform::Now();
    // The kept ext status is copied only when the event code changed a mask; StatusDate and
    // FPrevStatus are stamped for every reported event.
    if (ApplyFlexMasks(o->FZelkStatusExt, event)) o->FPrevZelkStatusExt.Status = o->FZelkStatusExt;
    o->FPrevZelkStatusExt.StatusDate = now;
    o->FPrevStatus = {o->FStatus, TarvoBool(o->FIsOnGuard), now};
    ctl->OnZelkObjectMsg(this, event.UID, event, o->FStatus, o->ZelkStatusExt(), o->IsOnGuard());
}
