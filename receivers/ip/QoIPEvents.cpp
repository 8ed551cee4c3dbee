// A panel's events: the status they change and what is reported, by the
// rows of QoIPEventRules.
#include "receivers/ip/QoIPEventRules.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/ip/QoIPUse.h"

namespace {

TZelkEventMsg ZelkOf(const TQoTarvoEventMsg& msg) {
    TZelkEventMsg z;
    z.Code = static_cast<std::uint16_t>(msg.Code & 0xFFFF);
    z.Arg1 = static_cast<std::uint16_t>(msg.Arg1 & 0xFFFF);
    z.Arg2 = static_cast<std::uint16_t>(msg.Arg2 & 0xFFFF);
    return z;
}

}  // namespace

void TQoIPController::ProcessObjectMsg(std::uint16_t AID, const TQoTarvoEventMsg& Msg) {
    IPRefuseUnderReceiverLock();
    TQoIPBasicObject* o = nullptr;
    std::optional<TIPObjectUse> use;
    {
        std::lock_guard lock(FTreeLock);
        o = GetObjectByID(AID);
        if (o == nullptr) return;
        use.emplace(*o);
    }
    // Every step after a handler only while no handler has removed the
    // object or taken it offline (a switch-off).
    const std::uint32_t epoch = o->LinkEpoch();
    const auto reporting = [&] { return Reporting(*o, epoch); };
    OnObjectMsg(this, AID, Msg);
    if (!OnZelkObjectMsg.Assigned() || !reporting()) return;
    auto* hub = dynamic_cast<TQoIPHub*>(o);
    const TZelkEventMsg zelk = ZelkOf(Msg);

    // A device behind a hub: its first report connects it.
    if (Msg.Rank > 0) {
        if (hub == nullptr) return;
        const auto id = static_cast<std::uint8_t>(Msg.Rank & 0xFF);
        TQoIPHubObject* target = hub->GetHubObjectByID(id);
        if (target == nullptr) return;
        if (!target->Connected()) {
            target->FConnected = true;
            OnHubObjectConnected(this, AID, id);
            if (!reporting() || (target = hub->GetHubObjectByID(id)) == nullptr) return;
            RaiseConnected(this, *target);
            // Before the event's own change, so it cannot wipe what the event sets.
            if (!reporting() || (target = hub->GetHubObjectByID(id)) == nullptr) return;
            target->ResetHubObjectStatus();
            if (!reporting() || (target = hub->GetHubObjectByID(id)) == nullptr) return;
        }
        const TIPEventRule* rule = IPEventRule(Msg.Code);
        if (rule == nullptr || !rule->Reports) return;
        target->EditStatus([&](TQoStatusData& s) { ApplyIPStatusEdit(*rule, Msg, s); });
        RaiseMsg(*target, zelk);
        return;
    }

    const TIPEventRule* rule = IPEventRule(Msg.Code);
    if (rule == nullptr || !rule->Reports) return;

    if (hub != nullptr) {
        if (!IsIPHubDeviceEvent(Msg)) {
            if (rule->HubReports) RaiseMsg(*hub, zelk);
            return;
        }
        // Code 28 or 29 about the panel in place Z: its hub object goes or comes.
        const auto id = static_cast<std::uint8_t>(Msg.Arg2 & 0xFF);
        TQoIPHubObject* h = hub->GetHubObjectByID(id);
        if (h == nullptr) return;
        if (Msg.Code == 28 && h->Connected()) {
            h->FConnected = false;
            const std::uint32_t uid = h->UID();
            const bool zelk = h->FZelkOnline.exchange(false);
            // The pair is its offline report, owed whatever a handler removes.
            OnHubObjectDisconnected(this, AID, id);
            if (zelk) OnZelkObjectDisconnected(this, uid);
        } else if (Msg.Code == 29 && !h->Connected()) {
            h->FConnected = true;
            h->EditStatus([](TQoStatusData& s) { std::fill_n(s.ZoneOnGuardMask.begin(), 4, 0); });
            OnHubObjectConnected(this, AID, id);
            if (reporting() && (h = hub->GetHubObjectByID(id)) != nullptr) RaiseConnected(this, *h);
        }
        return;
    }

    auto* obj = static_cast<TQoIPObject*>(o);
    if (rule->Update) {
        if (obj->ExtVersion()) obj->UpdateObjectStatus();
        else obj->EditStatus([&](TQoStatusData& s) { ApplyIPStatusEdit(*rule, Msg, s); });
    }
    if (!reporting()) return;
    if (!obj->ExtMode() || rule->Subs == TIPSubReport::None) {
        RaiseMsg(*obj, zelk);
        return;
    }
    if (rule->Subs == TIPSubReport::AllStatus) {
        RaiseMsg(*obj, zelk);
        for (std::uint8_t i = 0; reporting(); ++i) {
            TZelkNote note;
            if (!NoteSubObject(*obj, i, [&](const TQoIPSubObject& sub) { note = NoteStatus(this, sub); })) break;
            Raise(note);
            if (i == 254) break;
        }
        return;
    }
    // The sub-objects concerned: the zone's (the first with that ID) or every
    // one that holds the loop.
    const std::uint8_t loop = static_cast<std::uint8_t>((Msg.Arg1 & 0xFF) - 1);
    for (std::uint8_t i = 0; reporting(); ++i) {
        TZelkNote note;
        const bool more = NoteSubObject(*obj, i, [&](const TQoIPSubObject& sub) {
            const bool match = rule->Subs == TIPSubReport::Zone ? sub.ID() == Msg.Arg2
                                                                : IsObjectLoopInMask(loop, sub.LoopMask());
            if (match) note = NoteMsg(sub, zelk);
        });
        if (!more) break;
        Raise(note);
        if (note.What != TZelkNote::Kind::None && rule->Subs == TIPSubReport::Zone) break;
        if (i == 254) break;
    }
    if (!reporting() || !obj->RedirectSubObjectAlarms()) return;
    if (rule->Redirect == TIPRedirect::ObjectStatus) RaiseStatus(this, *obj);
    else if (rule->Redirect == TIPRedirect::ObjectMsg) RaiseMsg(*obj, zelk);
}
