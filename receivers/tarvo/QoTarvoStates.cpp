// A delivered Tarvo object message becomes a Zelk event and a change of the
// object's and sub-objects' state: the rows of QoTarvoRules, read here by one
// interpreter of the six rule kinds.
#include <vector>

#include "platform/Clock.h"
#include "receivers/tarvo/QoTarvoLink.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvo/QoTarvoProtocol.h"
#include "receivers/tarvo/QoTarvoRules.h"

namespace {

// A row Status of kTarvoByGuard is replaced by the guard-based status from RxStatusByGuard (2 on
// guard, else 3); any other row status passes through unchanged.
std::uint8_t Resolve(std::uint8_t status, bool onGuard) {
    return status == kTarvoByGuard ? RxStatusByGuard(onGuard) : status;
}

}  // namespace

// A Tarvo object whose PIMAMode() is 1 is read as mode 11; every other object, including one that
// is not a TQoTarvoObject, is read as mode 10.
std::uint8_t TQoTarvoChannel::PimaMode(const TQoRxObject& Object) const {
    const auto* tarvo = dynamic_cast<const TQoTarvoObject*>(&Object);
    return tarvo != nullptr && tarvo->PIMAMode() == 1 ? 11 : 10;
}

// Only subtypes 0x40, 0x41 and 0x42 reach a handler, each with the message's header fields and the
// GPS Time; other subtypes, an unset handler or an owner that is not a TQoTarvoController drop the
// message.
void TQoTarvoChannel::RaiseGps(const TTarvoMessage& M) {
    auto* ctl = dynamic_cast<TQoTarvoController*>(FOwner);
    if (ctl == nullptr) return;
    const TTarvoGpsInfo& g = M.Gps;
    switch (g.Subtype) {
        case 0x40:
            if (ctl->OnObjectGPSCoordinates)
                ctl->OnObjectGPSCoordinates(this, FID, M.Account, M.ReceiverNum, M.LineNum, M.ReceiveLevel, g.Time,
                                            g.Latitude, g.Longitude, g.Param1, g.Param2);
            break;
        case 0x41:
            if (ctl->OnObjectGPSDriverID)
                ctl->OnObjectGPSDriverID(this, FID, M.Account, M.ReceiverNum, M.LineNum, M.ReceiveLevel, g.Time,
                                         g.DriverID, g.Param1);
            break;
        case 0x42:
            if (ctl->OnObjectGPSSensorMsg)
                ctl->OnObjectGPSSensorMsg(this, FID, M.Account, M.ReceiverNum, M.LineNum, M.ReceiveLevel, g.Time,
                                          g.Param1);
            break;
        default: break;
    }
}

// Runs under FLock. The raw OnObjectMsg goes out first; then, for converted modes only, one rule
// row is found, and its Kind decides how the object's and sub-objects' state changes and which
// Zelk reports follow. An unknown account or an unlisted code changes nothing.
void TQoTarvoChannel::ProcessObjectMsg(std::uint16_t Account, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                                       std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) {
    std::lock_guard guard(FLock);
    auto* ctl = dynamic_cast<TQoTarvoController*>(FOwner);
    TQoTarvoObject* o = GetObjectByID(Account);
    if (ctl == nullptr || o == nullptr) return;
    // After every event: a handler that switched the channel off or removed
    // it or the object drops the rest of the message.
    const TRxTurn turn(*this);
    // The raw message is reported even when no rule matches or OnZelkObjectMsg is unset.
    if (ctl->OnObjectMsg) {
        ctl->OnObjectMsg(this, FID, Account, ReceiverNum, LineNum, ReceiveLevel, Msg);
        if (!turn.On(o)) return;
    }
    if (!ctl->OnZelkObjectMsg || !IsTarvoConvertedMode(Msg.Mode)) return;
    const std::optional<TTarvoRuleHit> hit = FindTarvoRule(Msg, o->ExtMode());
    if (!hit) return;
    const TTarvoRule& rule = *hit->Rule;
    TZelkEventMsg event = TarvoRuleEvent(*hit, Msg);
    // One time stamps every state change of this message, so the object and its sub-objects share
    // it.
    const double now = qor::platform::Now();
    const bool ext = o->ExtMode();
    const bool redirect = o->RedirectSubObjectAlarms();

    // Each report returns whether the message may go on.
    auto report = [&](bool computed) {
        event.UID = o->UID();
        ctl->OnZelkObjectMsg(this, event.UID, event, computed ? o->Status() : o->FStatus, o->ZelkStatusExt(),
                             o->IsOnGuard());
        return turn.On(o);
    };
    auto reportSub = [&](TQoRxSubObject* s) {
        TZelkEventMsg e = event;
        e.UID = s->UID();
        ctl->OnZelkObjectMsg(this, e.UID, e, s->Status(), s->ZelkStatusExt(), s->IsOnGuard());
        return turn.On(o);
    };
    auto statusReportSub = [&](TQoRxSubObject* s) {
        if (ctl->OnZelkObjectStatus)
            ctl->OnZelkObjectStatus(this, s->UID(), s->Status(), s->ZelkStatusExt(), s->IsOnGuard());
        return turn.On(o);
    };
    // Unlike the other reporters this returns nothing, so a caller cannot tell whether the message
    // may go on after it.
    auto statusReportObject = [&] {
        if (ctl->OnZelkObjectStatus)
            ctl->OnZelkObjectStatus(this, o->UID(), o->Status(), o->ZelkStatusExt(), o->IsOnGuard());
    };
    // The sub-objects as they are now; a handler may remove some.
    const std::vector<TQoRxSubObject*> subs = o->SubObjects();
    // A sub-object from the snapshot is touched only while turn still holds both it and the
    // object.
    auto held = [&](TQoRxSubObject* s) { return turn.Holds(o, s); };

    switch (rule.Kind) {
        case TTarvoRuleKind::ObjectEvent:
            // No mask changes here, but the kept ext status's StatusDate is still stamped.
            o->SetStatusKept(Resolve(rule.Status, o->IsOnGuard()), now);
            o->FPrevZelkStatusExt.StatusDate = now;
            report(false);
            break;
        case TTarvoRuleKind::WholeDisarm: {
            o->FZelkStatusExt.DevStatus = 0;
            for (int i = 0; i < 3; ++i) o->FZelkStatusExt.ZoneOnGuardMask[i] = 0;
            o->KeepMasks(now);
            o->SetStatusKept(kZelkStatusDisarmed, now);
            // Only event code 1 also drops the object's guard flag; other whole-disarm rows leave
            // IsOnGuard as it was.
            if (event.Code == 1) o->SetGuardKept(false);
            if (!report(false)) return;
            // Sub-objects are disarmed after the object's report: silently outside ext mode, each
            // with a status report in ext mode.
            for (TQoRxSubObject* s : subs) {
                if (!held(s)) continue;
                s->SetStateKept(kZelkStatusDisarmed, false, now);
                if (ext && !statusReportSub(s)) return;
            }
            break;
        }
        case TTarvoRuleKind::DeviceFlag: {
            std::uint8_t& dev = o->FZelkStatusExt.DevStatus;
            // Example: Bit 2 with Set turns DevStatus 0x01 into 0x05; the same row with Set false
            // turns 0x05 back into 0x01.
            dev = static_cast<std::uint8_t>(rule.Set ? dev | (1u << rule.Bit) : dev & ~(1u << rule.Bit));
            o->KeepMasks(now);
            o->SetStatusKept(Resolve(rule.Status, o->IsOnGuard()), now);
            // Outside ext mode only the object's event goes out; in ext mode every held sub-object
            // then gets a status report, though its state is unchanged.
            if (!report(false) || !ext) return;
            for (TQoRxSubObject* s : subs)
                if (held(s) && !statusReportSub(s)) return;
            break;
        }
        case TTarvoRuleKind::Partition: {
            // Partition 5 sets or clears bit 4 of ZoneOnGuardMask; a number outside 1..64 leaves
            // the mask as it is, but the status changes below still run.
            const std::int32_t number = TarvoRuleNumber(*hit, Msg);
            SetTarvoMaskBit(o->FZelkStatusExt.ZoneOnGuardMask, number, rule.Set);
            o->KeepMasks(now);
            const std::uint8_t status = rule.Set ? kZelkStatusArmed : kZelkStatusDisarmed;
            if (ext) {
                TQoRxSubObject* target = nullptr;
                // Only numbers 0..255 can name a sub-object ID; when none matches, only the
                // object's mask changes and no sub-object event goes out.
                if (number >= 0 && number <= 255) target = o->GetSubObjectByID(static_cast<std::uint8_t>(number));
                if (target != nullptr) {
                    target->SetStateKept(status, rule.Set, now);
                    if (!reportSub(target)) return;
                }
                // With redirection the object's status goes out after the sub-object's report,
                // even when no sub-object matched.
                if (redirect) statusReportObject();
            } else {
                // Outside ext mode the object itself takes armed or disarmed and the matching
                // guard flag.
                o->SetStatusKept(status, now);
                o->SetGuardKept(rule.Set);
                report(false);
            }
            break;
        }
        case TTarvoRuleKind::Loop: {
            const std::int32_t loop = TarvoRuleNumber(*hit, Msg);
            TQoObjectLoopMask& mask = rule.Mask == TTarvoLoopMask::Alarm ? o->FZelkStatusExt.LoopAlarmMask
                                                                         : o->FZelkStatusExt.LoopFailureMask;
            SetTarvoMaskBit(mask, loop, rule.Set);
            o->KeepMasks(now);
            // In ext mode the object's own status stays; only sub-objects whose LoopMask covers
            // the loop take the row status, each resolved against its own guard (loop 3 is bit 2
            // of the LoopMask).
            if (ext) {
                for (TQoRxSubObject* s : subs) {
                    if (!held(s) || loop < 1 || loop > 64 ||
                        !IsObjectLoopInMask(static_cast<std::uint8_t>(loop - 1), s->LoopMask()))
                        continue;
                    s->SetStatusKept(Resolve(rule.Status, s->IsOnGuard()), now);
                    if (!reportSub(s)) return;
                }
                // Computed sends the object's Status(), Own sends its stored FStatus; None sends
                // no object event.
                if (redirect && rule.Report != TTarvoObjectReport::None)
                    report(rule.Report == TTarvoObjectReport::Computed);
            } else {
                o->SetStatusKept(Resolve(rule.Status, o->IsOnGuard()), now);
                report(false);
            }
            break;
        }
        case TTarvoRuleKind::AlarmReset: {
            o->FZelkStatusExt.LoopAlarmMask = TQoObjectLoopMask{};
            o->FZelkStatusExt.LoopFailureMask = TQoObjectLoopMask{};
            o->KeepMasks(now);
            o->SetStatusKept(RxStatusByGuard(o->IsOnGuard()), now);
            auto resetSubs = [&] {
                for (TQoRxSubObject* s : subs) {
                    if (!held(s)) continue;
                    // Each sub-object keeps its own guard flag and takes the idle status that flag
                    // gives.
                    s->SetStateKept(RxStatusByGuard(s->IsOnGuard()), s->IsOnGuard(), now);
                    if (ext && !statusReportSub(s)) return false;
                }
                return true;
            };
            // Modes 2 and 10 reset and report the sub-objects before the object's event; other
            // modes send the object's event first, and the result of the later reset is not needed
            // because nothing follows it.
            const bool subsFirst = Msg.Mode == 2 || Msg.Mode == 10;
            if (subsFirst && !resetSubs()) return;
            if (!report(false)) return;
            if (!subsFirst) resetSubs();
            break;
        }
    }
}
