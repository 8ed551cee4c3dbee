// The Contact ID mapping: a delivered message of a Nesk object into the
// object's state and the Zelk events, by the row of QoNeskRules.
#include "platform/Clock.h"
#include "receivers/nesk/QoNeskLink.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/nesk/QoNeskRules.h"

namespace {

// Sets or clears one bit of a device status byte, counting from the low end: bit 3 gives the mask
// 0x08.
void SetDevBit(std::uint8_t& dev, std::uint8_t bit, bool set) {
    const auto m = static_cast<std::uint8_t>(1u << bit);
    dev = static_cast<std::uint8_t>(set ? dev | m : dev & ~m);
}

}  // namespace

// Runs on the comm thread under the lock, with AID taken as the object's account. The raw
// OnObjectMsg goes out first; the object's state and the Zelk events follow only when
// OnZelkObjectMsg is assigned and the message matches a rule, so with no Zelk handler the object
// does not change.
void TQoNeskChannel::ProcessObjectMsg(std::uint16_t AID, std::uint8_t ReceiverNum, std::uint8_t LineNum,
                                      std::uint8_t ReceiveLevel, const TQoTarvoEventMsg& Msg) {
    TQoNeskObject* object = GetObjectByID(AID);
    auto* controller = dynamic_cast<TQoNeskController*>(FOwner);
    // An account with no object, or an owner that is not a Nesk controller, drops the message
    // before any event.
    if (object == nullptr || controller == nullptr) return;
    // After every event: a handler that switched the channel off or removed
    // it or the object drops the rest of the message.
    const TRxTurn turn(*this);
    if (controller->OnObjectMsg) {
        controller->OnObjectMsg(this, FID, AID, ReceiverNum, LineNum, ReceiveLevel, Msg);
        if (!turn.On(object)) return;
    }
    if (!controller->OnZelkObjectMsg) return;
    // A message that matches no rule changes no state and raises no Zelk event.
    const TNeskRule* rule = FindNeskRule(Msg);
    if (rule == nullptr) return;

    TZelkObjectMsgEvent& onMsg = controller->OnZelkObjectMsg;
    const TZelkObjectStatusEvent& onStatus = controller->OnZelkObjectStatus;
    // One event value serves every report; only its UID is rewritten before each call.
    TZelkEventMsg z = NeskRuleEvent(*rule, Msg);
    const double now = qor::platform::Now();
    TQoNeskObject& o = *object;
    TZelkStatusExt& ext = o.FZelkStatusExt;
    const bool extMode = o.ExtMode();
    const std::int32_t zone = Msg.Arg2;
    // The sub-objects as they are now; a handler may remove some.
    const std::vector<TQoRxSubObject*> subs = o.SubObjects();

    // A kNeskByGuard rule takes its status from the guard flag of the object or sub-object being
    // set; any other rule gives its fixed status.
    auto status = [&](bool onGuard) { return rule->Status == kNeskByGuard ? RxStatusByGuard(onGuard) : rule->Status; };
    // Each report returns whether the message may go on.
    auto eventO = [&] {
        z.UID = o.UID();
        onMsg(this, z.UID, z, o.FStatus, o.ZelkStatusExt(), o.IsOnGuard());
        return turn.On(object);
    };
    auto eventSub = [&](TQoRxSubObject& sub) {
        z.UID = sub.UID();
        onMsg(this, z.UID, z, sub.Status(), sub.ZelkStatusExt(), sub.IsOnGuard());
        return turn.On(object);
    };
    // Reports only in ext mode with a status handler, but always checks the turn, so a handler
    // that removed the object or stopped the channel ends the loop.
    auto statusSub = [&](TQoRxSubObject& sub) {
        if (extMode && onStatus) onStatus(this, sub.UID(), sub.Status(), sub.ZelkStatusExt(), sub.IsOnGuard());
        return turn.On(object);
    };
    // Every sub-object changed by change, each reported after its change in ext mode.
    auto everySub = [&](auto change) {
        for (TQoRxSubObject* sub : subs) {
            if (!turn.Holds(object, sub)) continue;
            change(*sub);
            if (!statusSub(*sub)) return;
        }
    };
    // Alarm and failure bits are indexed by the message's zone and guard bits by the event's Arg2;
    // a rule with no bit leaves every mask alone.
    auto flipMask = [&] {
        switch (rule->Bit) {
            case TNeskBit::DevStatus: SetDevBit(ext.DevStatus, rule->DevBit, rule->Set); break;
            case TNeskBit::LoopAlarm: SetNeskMaskBit(ext.LoopAlarmMask, zone, rule->Set); break;
            case TNeskBit::LoopFailure: SetNeskMaskBit(ext.LoopFailureMask, zone, rule->Set); break;
            case TNeskBit::ZoneOnGuard: SetNeskMaskBit(ext.ZoneOnGuardMask, z.Arg2, rule->Set); break;
            case TNeskBit::None: break;
        }
    };

    switch (rule->Kind) {
        case TNeskRuleKind::Plain:
            o.SetStatusKept(status(o.IsOnGuard()), now);
            if (rule->Guard == TNeskGuard::Set) o.FIsOnGuard = true;
            if (rule->Guard == TNeskGuard::ClearWithPrev) o.SetGuardKept(false);
            o.FPrevZelkStatusExt.StatusDate = now;
            eventO();
            break;

        // The object is reported first, then each sub-object still held gets a status report, in
        // ext mode only.
        case TNeskRuleKind::Device:
            o.SetStatusKept(status(o.IsOnGuard()), now);
            flipMask();
            o.KeepMasks(now);
            if (!eventO()) return;
            for (TQoRxSubObject* sub : subs)
                if (turn.Holds(object, sub) && !statusSub(*sub)) return;
            break;

        // In ext mode only sub-objects whose loop mask holds the zone take the status and an
        // event; the object itself is reported only when both the rule and the object redirect
        // sub-object alarms.
        case TNeskRuleKind::Zone:
            flipMask();
            o.KeepMasks(now);
            if (!extMode) {
                o.SetStatusKept(status(o.IsOnGuard()), now);
                eventO();
                break;
            }
            for (TQoRxSubObject* sub : subs) {
                if (!turn.Holds(object, sub) || !NeskMaskHolds(sub->LoopMask(), zone)) continue;
                sub->SetStatusKept(status(sub->IsOnGuard()), now);
                if (!eventSub(*sub)) return;
            }
            if (rule->Redirect && o.RedirectSubObjectAlarms()) eventO();
            break;

        // Arms on Set, disarms otherwise. Without ext mode the object's guard, status and previous
        // status are written directly; in ext mode the sub-object whose ID equals the group takes
        // the state (group 3 goes to sub-object 3).
        case TNeskRuleKind::User: {
            flipMask();
            o.KeepMasks(now);
            const std::uint8_t s = rule->Set ? kZelkStatusArmed : kZelkStatusDisarmed;
            if (!extMode) {
                o.FIsOnGuard = rule->Set;
                o.FStatus = s;
                o.FPrevStatus = {s, TarvoBool(rule->Set), now};
                eventO();
                break;
            }
            // Groups beyond 64 name no sub-object; group 0 (no group) only a sub-object 0.
            if (z.Arg2 <= 64) {
                if (TQoRxSubObject* sub = o.GetSubObjectByID(static_cast<std::uint8_t>(z.Arg2))) {
                    sub->SetStateKept(s, rule->Set, now);
                    if (!eventSub(*sub)) return;
                }
            }
            if (o.RedirectSubObjectAlarms() && onStatus)
                onStatus(this, o.UID(), o.Status(), o.ZelkStatusExt(), o.IsOnGuard());
            break;
        }

        // Only the status date moves; status, masks and guard stay.
        case TNeskRuleKind::DateOnly:
            o.FPrevZelkStatusExt.StatusDate = now;
            eventO();
            break;

        // Clears the device bits and the first three guard bytes, disarms and reports the object,
        // then disarms and reports every sub-object still held.
        case TNeskRuleKind::System:
            ext.DevStatus = 0;
            for (std::size_t i = 0; i < 3; ++i) ext.ZoneOnGuardMask[i] = 0;  // groups 1..24
            o.KeepMasks(now);
            o.SetStatusKept(kZelkStatusDisarmed, now);
            if (rule->Guard == TNeskGuard::ClearWithPrev) o.SetGuardKept(false);
            if (!eventO()) return;
            everySub([&](TQoRxSubObject& sub) { sub.SetStateKept(kZelkStatusDisarmed, false, now); });
            break;

        // A zone of 16 or more only restamps status and date; a lower zone also clears every alarm
        // and failure loop bit and gives each sub-object the rule's status.
        case TNeskRuleKind::Service:
            if (zone >= 16) {
                o.SetStatusKept(status(o.IsOnGuard()), now);
                o.FPrevZelkStatusExt.StatusDate = now;
                eventO();
                break;
            }
            ext.LoopAlarmMask = TQoObjectLoopMask{};
            ext.LoopFailureMask = TQoObjectLoopMask{};
            o.KeepMasks(now);
            o.SetStatusKept(status(o.IsOnGuard()), now);
            if (!eventO()) return;
            everySub([&](TQoRxSubObject& sub) { sub.SetStatusKept(status(sub.IsOnGuard()), now); });
            break;
    }
}
