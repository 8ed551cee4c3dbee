// The hub poll: the request, the records of its reply and what each record
// does to the object that owns its group, with the events it raises.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "receivers/sedra/QoSedraLink.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/sedra/QoSedraReport.h"

namespace {

// What a row of the group record table changes in a group's loop masks.
enum class TMaskOp : std::uint8_t { None, SetFailure, ClearFailure, SetAlarm, ClearAlarm };
enum class TDelivery : std::uint8_t { Single, PerLoop };
// Arg1 of a single delivery: none, byte 3 and 0x0F, or 1.
enum class TArg : std::uint8_t { None, Param, One };
enum class TSpecial : std::uint8_t {
    None,
    GroupOff,      // flags and the group's masks := 0; AlarmMask := 0 once no group is heard
    GroupOn,       // flags := 0x10 and the group's masks := 0
    AlarmPerLoop,  // each loop's alarm bit set just before that loop's events
};

struct TGroupRow {
    std::uint8_t Class, KindFirst, KindLast;
    std::uint8_t SetFlags;    // group flag bits set
    std::uint8_t SetAlarm;    // AlarmMask bits set
    std::uint8_t ClearAlarm;  // AlarmMask bits cleared
    TMaskOp Mask;
    std::int32_t SedraCode;
    std::uint16_t ZelkCode;
    TDelivery Delivery;
    TArg Arg;
    bool SubsStatus;  // afterwards: every sub-object by status (ext mode)
    bool ItemStatus;  // afterwards: the node's item status
    TSpecial Special;
};

constexpr auto S = TDelivery::Single;
constexpr auto P = TDelivery::PerLoop;

// Group records of every class but 1, 3 and 15.
constexpr TGroupRow kGroupRows[] = {
    // cls kinds    flags alarm+ alarm-  mask                  sedra zelk
    {0, 0, 0, 0x04, 0x04, 0, TMaskOp::None, 9, 15, S, TArg::None, true, false, TSpecial::None},
    {0, 1, 1, 0x04, 0x01, 0, TMaskOp::None, 10, 25, S, TArg::None, true, false, TSpecial::None},
    {0, 9, 9, 0, 0, 0x01, TMaskOp::None, 11, 26, S, TArg::None, true, false, TSpecial::None},
    {0, 4, 4, 0x04, 0, 0, TMaskOp::SetFailure, 12, 10, P, TArg::None, false, false, TSpecial::None},
    {0, 5, 5, 0x04, 0, 0, TMaskOp::SetFailure, 13, 11, P, TArg::None, false, false, TSpecial::None},
    {0, 13, 13, 0x04, 0, 0, TMaskOp::SetFailure, 15, 30, P, TArg::None, false, false, TSpecial::None},
    {0, 8, 8, 0, 0, 0, TMaskOp::ClearFailure, 14, 12, P, TArg::None, false, true, TSpecial::None},
    {2, 0, 0, 0x08, 0, 0, TMaskOp::SetAlarm, 20, 19, P, TArg::None, false, false, TSpecial::None},
    {2, 8, 8, 0, 0, 0, TMaskOp::ClearAlarm, 21, 20, P, TArg::None, false, true, TSpecial::None},
    {5, 0, 0, 0, 0, 0, TMaskOp::None, 19, 9, S, TArg::Param, false, false, TSpecial::None},
    {5, 1, 15, 0, 0, 0, TMaskOp::None, 18, 8, S, TArg::Param, false, true, TSpecial::None},
    {6, 0, 0, 0x08, 0, 0, TMaskOp::SetAlarm, 23, 22, P, TArg::None, false, false, TSpecial::None},
    {6, 1, 1, 0x08, 0, 0, TMaskOp::SetAlarm, 22, 21, P, TArg::None, false, false, TSpecial::None},
    {6, 2, 3, 0x08, 0, 0, TMaskOp::SetAlarm, 24, 23, P, TArg::None, false, false, TSpecial::None},
    {6, 8, 8, 0, 0, 0, TMaskOp::ClearAlarm, 25, 24, P, TArg::None, false, true, TSpecial::None},
    {6, 4, 4, 0x08, 0, 0, TMaskOp::None, 26, 27, S, TArg::None, false, false, TSpecial::None},
    {6, 5, 5, 0x08, 0x01, 0, TMaskOp::None, 10, 25, S, TArg::None, true, false, TSpecial::None},
    {7, 0, 0, 0x02, 0, 0, TMaskOp::None, 27, 17, P, TArg::None, false, false, TSpecial::AlarmPerLoop},
    {7, 1, 1, 0x08, 0, 0, TMaskOp::SetAlarm, 20, 19, P, TArg::None, false, false, TSpecial::None},
    {7, 8, 8, 0, 0, 0, TMaskOp::ClearAlarm, 21, 20, P, TArg::None, false, true, TSpecial::None},
    {7, 3, 3, 0x08, 0, 0, TMaskOp::None, 28, 18, S, TArg::One, false, false, TSpecial::None},
    {8, 0, 0, 0, 0, 0, TMaskOp::None, 30, 3, S, TArg::None, true, false, TSpecial::GroupOff},
    {8, 1, 1, 0, 0, 0, TMaskOp::None, 31, 4, S, TArg::None, false, false, TSpecial::None},
    {8, 3, 3, 0, 0, 0, TMaskOp::None, 29, 1, S, TArg::None, true, false, TSpecial::GroupOn},
};

const TGroupRow* FindRow(std::uint8_t cls, std::uint8_t kind) {
    for (const auto& row : kGroupRows)
        if (row.Class == cls && kind >= row.KindFirst && kind <= row.KindLast) return &row;
    return nullptr;
}

// Node flag bits of byte 1 of a node state record, with their Arg1.
constexpr struct {
    std::uint8_t Mask;
    std::int32_t Arg;
} kNodeFlagBits[] = {{0xC1, 5}, {0xC2, 6}, {0xC4, 7}, {0xC8, 8}, {0xD0, 9}, {0xE0, 10}};

void ClearGroup(TQoSedraObjectStatus& s, unsigned idx) {
    s.LoopOnGuardMask[idx] = 0;
    s.LoopAlarmMask[idx] = 0;
    s.LoopFailureMask[idx] = 0;
}

bool AnyGroupFlag(const TQoSedraObject& o, std::uint8_t bit) {
    const unsigned g = o.GroupNum() < kSedraMaxGroups ? o.GroupNum() : kSedraMaxGroups;
    for (unsigned i = 0; i < g; ++i)
        if (o.IntObjectStatus().GroupStatus[i] & bit) return true;
    return false;
}

TZelkEventMsg ZelkMsg(std::uint16_t code, std::int32_t arg1 = 0, std::int32_t arg2 = 0) {
    TZelkEventMsg m;
    m.Code = code;
    m.Arg1 = static_cast<std::uint16_t>(arg1);
    m.Arg2 = static_cast<std::uint16_t>(arg2);
    return m;
}

}  // namespace

namespace sedra {

// One poll reply applied to the channel's tree (the family's writer of the
// objects' status), under the receiver lock that Entry holds. A handler may
// switch the channel off, remove it, or remove nodes, objects and
// sub-objects: after each event the record asks its turn whether it may go
// on, and stops when not. Only the offline reports of a lost group go on
// whatever happens to the channel: the object is already offline, and it is
// reported so once.
//
// The item status a record asks for is an exchange on the line: it is made
// with the lock let go (under it when the caller holds the lock itself: a
// handler, or a host holding it), between the record's events and the next
// record's, and ends the record. It goes out only in the session the work
// began in and never during the modem dialogue of a call (NodeCommand
// refuses it there). Letting go frees what handlers removed, so the
// caller asks its turn again before the next record, which looks its node
// and object up afresh; when the lock cannot be had again (the
// communication thread's stop came first) Entry is empty and the rest of
// the poll is dropped.
class TPollApplier {
public:
    TPollApplier(TQoSedraChannel& ch, const TSedraTurn& turn, TRxEntry& entry)
        : FCh(ch), FC(ch.Controller()), FHub(ch.Hub()), FTurn(turn), FEntry(entry) {}

    void Apply(const TSedraRecord& r) {
        if (!FHub) return;
        if (r.IsNodeRecord()) NodeRecord(r);
        else GroupRecord(r);
    }

private:
    // Each raises its event when assigned and tells whether the record may
    // go on: the channel is as it was and o (when given) still in its tree.
    bool SedraMsg(const TQoSedraObject* o, std::uint8_t node, std::uint8_t address, std::int32_t code,
                  std::int32_t arg1 = 0, std::int32_t arg2 = 0) {
        if (FC && FC->OnSedraMsg) {
            TQoSedraEventMsg m;
            m.Code = code;
            m.Arg1 = arg1;
            m.Arg2 = arg2;
            FC->OnSedraMsg(&FCh, FCh.ID(), node, address, m);
        }
        return o ? FTurn.On(o) : FTurn.On();
    }
    template <class T>
    bool ByMessage(const TQoSedraObject& o, const T& item, const TZelkEventMsg& m) {
        if (FC) sedra::ReportByMessage(*FC, &FCh, item, m);
        return FTurn.On(&o);
    }
    template <class T>
    bool ByStatus(const TQoSedraObject& o, const T& item) {
        if (FC) sedra::ReportByStatus(*FC, &FCh, item);
        return FTurn.On(&o);
    }
    // In ext mode, every sub-object by status, in list order.
    bool SubsStatus(const TQoSedraObject& o) {
        if (!FC || !o.ExtMode() || o.SubObjectCount() == 0 || !FC->OnZelkObjectStatus) return true;
        for (const TQoSedraSubObject* sub : o.SubObjects()) {
            if (!FTurn.Holds(&o, sub)) continue;
            if (!ByStatus(o, *sub)) return false;
        }
        return true;
    }
    // The item status of the record's node, when it is still the hub's; the
    // record ends with it.
    void ItemStatus(const TQoSedraNode& node) {
        if (FTurn.On() && FTurn.Holds(&node)) AskOutside({{node.ID(), node.LongForm()}});
    }
    // The exchanges of Nodes with the lock let go, each only while the
    // channel is still in the session the work began in. Nothing found
    // before is used afterwards: the controller and the hub are asked again.
    void AskOutside(const std::vector<TSedraNodeAddress>& nodes) {
        if (nodes.empty() || !FCh.NodeItemStatusOutside(FEntry, nodes, FTurn.Session())) return;
        FC = FCh.Controller();
        FHub = FCh.Hub();
    }

    // The node and object of a group record; false when the record is skipped.
    bool Find(const TSedraRecord& r, TQoSedraNode*& node, TQoSedraObject*& o, unsigned& idx) {
        if (FHub->NodeCount() == 0) return false;
        node = FHub->GetNodeByID(r.Node());
        if (!node || node->ObjectCount() == 0) return false;
        o = node->GetObjectByGroupID(r.Address());
        if (!o) return false;
        idx = static_cast<unsigned>(r.Address() - o->StartAddress());
        return idx < kSedraMaxGroups;  // the status holds eight groups
    }

    void GroupRecord(const TSedraRecord& r) {
        TQoSedraNode* node = nullptr;
        TQoSedraObject* o = nullptr;
        unsigned idx = 0;
        if (!Find(r, node, o, idx)) return;
        TQoSedraObjectStatus& s = o->IntStatus();
        bool wasConnected = true;
        if (!(s.GroupStatus[idx] & kSedraGroupHeard)) {
            wasConnected = o->Connected();
            s.GroupStatus[idx] = kSedraGroupHeard;
            ClearGroup(s, idx);
            // Until each of its connected reports is reached the object is
            // pending for it: a handler that takes it offline before (a
            // removal, a switch-off) leaves out the offline report that
            // would answer it.
            if (!wasConnected) o->FLinkPending = o->FZelkPending = true;
            if (FC && FC->OnGroupConnected) {
                FC->OnGroupConnected(&FCh, FCh.ID(), node->ID(), r.Address());
                if (!FTurn.On(o)) return;
            }
            // A handler that took this connection offline and brought the
            // object back (a poll of its own) has reported it already.
            if (!wasConnected && std::exchange(o->FLinkPending, false) && FC && FC->OnObjectConnected) {
                FC->OnObjectConnected(&FCh, FCh.ID(), node->ID(), o->ID());
                if (!FTurn.On(o)) return;
            }
            if (!wasConnected && std::exchange(o->FZelkPending, false) && FC) {
                sedra::ReportConnected(*FC, &FCh, *o);
                if (!FTurn.On(o)) return;
            }
        }
        switch (r.Class()) {
            case 1:
            case 3: Guard(r, *node, *o, idx); break;
            case 15: State(r, *node, *o, idx, wasConnected); break;
            default:
                if (const TGroupRow* row = FindRow(r.Class(), r.Kind())) Row(*row, r, *node, *o, idx);
        }
    }

    void Row(const TGroupRow& row, const TSedraRecord& r, TQoSedraNode& node, TQoSedraObject& o, unsigned idx) {
        TQoSedraObjectStatus& s = o.IntStatus();
        const std::uint8_t loops = r.LoopBits();
        s.GroupStatus[idx] = static_cast<std::uint8_t>(s.GroupStatus[idx] | row.SetFlags);
        s.AlarmMask = static_cast<std::uint8_t>((s.AlarmMask | row.SetAlarm) & ~row.ClearAlarm);
        switch (row.Special) {
            case TSpecial::GroupOff:
                s.GroupStatus[idx] = 0;
                ClearGroup(s, idx);
                // Offline without link events: nothing is owed.
                if (!o.Connected()) {
                    s.AlarmMask = 0;
                    o.TakeReported();
                }
                break;
            case TSpecial::GroupOn:
                s.GroupStatus[idx] = kSedraGroupHeard;
                ClearGroup(s, idx);
                break;
            default: break;
        }
        switch (row.Mask) {
            case TMaskOp::SetFailure: s.LoopFailureMask[idx] |= loops; break;
            case TMaskOp::ClearFailure: s.LoopFailureMask[idx] &= static_cast<std::uint8_t>(~loops); break;
            case TMaskOp::SetAlarm: s.LoopAlarmMask[idx] |= loops; break;
            case TMaskOp::ClearAlarm: s.LoopAlarmMask[idx] &= static_cast<std::uint8_t>(~loops); break;
            case TMaskOp::None: break;
        }

        if (row.Delivery == TDelivery::Single) {
            const std::int32_t arg = row.Arg == TArg::Param ? (r.Param() & 0x0F) : row.Arg == TArg::One ? 1 : 0;
            if (!SedraMsg(&o, node.ID(), r.Address(), row.SedraCode, arg)) return;
            if (!o.IsRepeat(row.ZelkCode)) {
                if (!ByMessage(o, o, ZelkMsg(row.ZelkCode, arg))) return;
            } else if (row.Class != 5) {
                // A repeat within 30 seconds: the status only.
                if (!ByStatus(o, o)) return;
            }
            o.NoteZelkMsg(row.ZelkCode);
        } else {
            for (int j = 1; j <= 8; ++j) {
                if (!r.HasLoop(j)) continue;
                if (row.Special == TSpecial::AlarmPerLoop) s.LoopAlarmMask[idx] |= TSedraRecord::LoopBit(j);
                if (!SedraMsg(&o, node.ID(), r.Address(), row.SedraCode, j)) return;
                if (!FC || !FC->OnZelkObjectMsg) continue;
                const auto loop = static_cast<std::uint8_t>(8 * idx + static_cast<unsigned>(j));
                const TZelkEventMsg m = ZelkMsg(row.ZelkCode, loop);
                if (!o.ExtMode()) {
                    if (!ByMessage(o, o, m)) return;
                    continue;
                }
                for (const TQoSedraSubObject* sub : o.SubObjects()) {
                    if (!FTurn.Holds(&o, sub)) continue;
                    if (IsObjectLoopInMask(static_cast<std::uint8_t>(loop - 1), sub->LoopMask()) &&
                        !ByMessage(o, *sub, m))
                        return;
                }
                if (o.RedirectSubObjectAlarms()) {
                    if (!(row.Class == 0 ? ByStatus(o, o) : ByMessage(o, o, m))) return;
                }
            }
            o.NoteZelkMsg(row.ZelkCode);
        }
        if (row.SubsStatus && !SubsStatus(o)) return;
        if (row.ItemStatus) ItemStatus(node);
    }

    // Classes 1 and 3: armed or disarmed by user U (the kind).
    void Guard(const TSedraRecord& r, TQoSedraNode& node, TQoSedraObject& o, unsigned idx) {
        const bool arm = r.Class() == 1;
        const std::uint8_t user = r.Kind();
        if (!SedraMsg(&o, node.ID(), r.Address(), arm ? 16 : 17, user, r.Param())) return;
        TQoSedraObjectStatus& s = o.IntStatus();
        const std::uint8_t guard = s.LoopOnGuardMask[idx];
        const auto newGuard = static_cast<std::uint8_t>(arm ? guard | r.LoopBits() : guard & ~r.LoopBits());
        const std::uint16_t code = arm ? 6 : 7;
        if (!o.ExtMode()) {
            s.LoopOnGuardMask[idx] = newGuard;
            ByMessage(o, o, ZelkMsg(code, user, user != 0 ? 1 : 0));
            return;
        }
        if (o.SubObjectCount() == 0) return;
        // Who was armed before, by list position (the first 64 count).
        const std::vector<TQoSedraSubObject*> subs = o.SubObjects();
        std::vector<bool> before(subs.size(), false);
        for (std::size_t i = 0; i < subs.size() && i < 64; ++i) before[i] = subs[i]->IsOnGuard();
        s.LoopOnGuardMask[idx] = newGuard;
        if (FC && FC->OnZelkObjectMsg)
            for (std::size_t i = 0; i < subs.size(); ++i) {
                const TQoSedraSubObject* sub = subs[i];
                if (!FTurn.Holds(&o, sub) || sub->IsOnGuard() == before[i]) continue;
                if (!ByMessage(o, *sub, ZelkMsg(code, user, sub->ID()))) return;
            }
        if (o.RedirectSubObjectAlarms()) ByStatus(o, o);
    }

    // Class 15: the group's state report.
    void State(const TSedraRecord& r, TQoSedraNode& node, TQoSedraObject& o, unsigned idx, bool wasConnected) {
        TQoSedraObjectStatus& s = o.IntStatus();
        std::uint8_t& flags = s.GroupStatus[idx];
        const std::uint8_t k = r.Kind();
        const bool s0 = k & 1, s1 = k & 2, s2 = k & 4, s3 = k & 8;
        bool changed = false;
        if (!wasConnected) {
            flags = static_cast<std::uint8_t>((flags & ~0x07) | (k & 0x07));
            s.LoopOnGuardMask[idx] |= r.LoopBits();
            changed = true;
        } else {
            if (s0 != static_cast<bool>(flags & 0x01)) {
                flags = static_cast<std::uint8_t>(s0 ? flags | 0x01 : flags & ~0x01);
                if (!SedraMsg(&o, node.ID(), r.Address(), s0 ? 7 : 8)) return;
                const bool a = AnyGroupFlag(o, 0x01);
                if (a != static_cast<bool>(s.AlarmMask & 0x02)) {
                    s.AlarmMask = static_cast<std::uint8_t>(a ? s.AlarmMask | 0x02 : s.AlarmMask & ~0x02);
                    if (!ByMessage(o, o, ZelkMsg(a ? 13 : 14))) return;
                    changed = true;
                }
            }
            if (s2 != static_cast<bool>(flags & 0x04)) {
                changed = true;
                flags = static_cast<std::uint8_t>(s2 ? flags | 0x04 : flags & ~0x04);
                if (!s2) {
                    s.LoopFailureMask[idx] = 0;
                    s.AlarmMask &= static_cast<std::uint8_t>(~0x05);
                }
            }
            if (s3 != static_cast<bool>(flags & 0x08) || s1 != static_cast<bool>(flags & 0x02)) {
                changed = true;
                flags = static_cast<std::uint8_t>((flags & ~0x0A) | (s3 ? 0x08 : 0) | (s1 ? 0x02 : 0));
                if (!s3 && !s1) {
                    s.LoopAlarmMask[idx] = 0;
                    s.AlarmMask &= static_cast<std::uint8_t>(~0x09);
                }
            }
            const auto guard = static_cast<std::uint8_t>(s.LoopOnGuardMask[idx] | r.LoopBits());
            if (guard != s.LoopOnGuardMask[idx]) {
                changed = true;
                s.LoopOnGuardMask[idx] = guard;
            }
        }
        if (changed && ByStatus(o, o)) SubsStatus(o);
    }

    void NodeRecord(const TSedraRecord& r) {
        const std::uint8_t cls = r.Class();
        if (cls == 0 || cls == 15) {
            if (r.Param() < 16) {
                std::int32_t arg1 = 0, arg2 = 0;
                switch (r.Kind()) {
                    case 5: arg1 = 3; break;
                    case 6: arg1 = 2, arg2 = r.Param() & 0x0F; break;
                    case 7:
                    case 15: arg1 = 1, arg2 = r.Param() & 0x0F; break;
                    default: break;
                }
                if (!SedraMsg(nullptr, 0, 0, cls == 0 ? 2 : 1, arg1, arg2)) return;
                // Every node of the hub as the list is now, asked in one
                // stretch without the lock.
                AskOutside(FCh.NodeAddresses(false));
                return;
            }
            const TQoSedraNode* node = FHub->GetNodeByID(r.Node());
            if (!node || !FC || !FC->OnSedraMsg) return;
            // The node's messages end with its place in the hub.
            const auto flag = [&](std::int32_t arg) {
                return SedraMsg(nullptr, node->ID(), 0, 3, arg) && FTurn.Holds(node);
            };
            for (int bit = 4; bit <= 7; ++bit)
                if ((r.Param() & (1u << bit)) && !flag(bit - 3)) return;
            if (r.Address() != 0)
                for (const auto& f : kNodeFlagBits)
                    if ((r.Address() & f.Mask) && !flag(f.Arg)) return;
            return;
        }
        if (cls != 11) return;
        GroupLost(r);
    }

    // A class 11 node record: the group is lost.
    void GroupLost(const TSedraRecord& r) {
        TQoSedraNode* node = nullptr;
        TQoSedraObject* o = nullptr;
        unsigned idx = 0;
        if (!Find(r, node, o, idx) || !o->Connected()) return;
        TQoSedraObjectStatus& s = o->IntStatus();
        s.GroupStatus[idx] = 0;
        ClearGroup(s, idx);
        const bool offline = !o->Connected();
        if (offline) s.AlarmMask = 0;
        const TQoSedraObject::TReported reported = offline ? o->TakeReported() : TQoSedraObject::TReported{};
        // The group's and (when it was the last) the object's offline reports
        // are owed whatever a handler does: nothing else reports them now that
        // the group is not heard. What they name is taken now.
        const std::uint8_t channelID = FCh.ID(), nodeID = node->ID(), objectID = o->ID();
        const std::uint32_t uid = o->UID();
        SedraMsg(o, nodeID, r.Address(), 4);
        if (FC && FC->OnGroupDisconnected) FC->OnGroupDisconnected(&FCh, channelID, nodeID, r.Address());
        if (!offline) return;
        if (reported.Link && FC && FC->OnObjectDisconnected)
            FC->OnObjectDisconnected(&FCh, channelID, nodeID, objectID);
        if (reported.Zelk && FC && FC->OnZelkObjectDisconnected) FC->OnZelkObjectDisconnected(&FCh, uid);
        if (!FTurn.On(o) || !o->ExtMode()) return;
        for (const TQoSedraSubObject* sub : o->SubObjects())
            if (FTurn.Holds(o, sub) && !ByStatus(*o, *sub)) return;
    }

    TQoSedraChannel& FCh;
    TQoSedraController* FC;
    TQoSedraHub* FHub;
    const TSedraTurn& FTurn;
    TRxEntry& FEntry;
};

}  // namespace sedra

bool TQoSedraChannel::PollHub() { return Poll(nullptr); }

bool TQoSedraChannel::Poll(TQoObject* HeardBy) {
    std::uint8_t buf[kSedraPollBufferSize];
    const TSedraBytes request = SedraPollRequest();
    std::copy(request.begin(), request.end(), buf);
    std::uint8_t len = static_cast<std::uint8_t>(request.size());
    if (!DataExchange(len, buf, kSedraPollBufferSize)) return false;
    ApplyPoll(buf, len, HeardBy);
    return true;
}

void TQoSedraChannel::ApplyPollReply(const std::uint8_t* Data, std::size_t Len) { ApplyPoll(Data, Len, nullptr); }

void TQoSedraChannel::ApplyPoll(const std::uint8_t* Data, std::size_t Len, TQoObject* HeardBy) {
    // Decoded outside the lock; the records and the hub heard in one turn.
    const std::vector<TSedraRecord> records = DecodeSedraPollReply(Data, Len);
    if (records.empty() && HeardBy == nullptr) return;
    // On the communication thread the wait ends at its stop: a switch-off by
    // a holder of the lock drops the poll.
    TRxEntry entry(Lock());
    if (!entry) return;
    {
        const TSedraTurn turn(*this);
        sedra::TPollApplier applier(*this, turn, entry);
        for (const TSedraRecord& r : records) {
            // A handler that switched the channel off or removed it drops the
            // rest, as does a stop that kept the lock from the thread after an
            // item status exchange.
            if (!entry || !turn.On()) break;
            applier.Apply(r);
        }
    }
    if (entry && HeardBy != nullptr) HubHeardLocked(HeardBy);
}
