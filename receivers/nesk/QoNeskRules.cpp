/*
 * Maps Contact ID messages to Zelk events through a compile-time table of rules, one row per key,
 * kept in strictly ascending key order. NeskRuleKey turns a message into the same key that E and R
 * build for the rows, FindNeskRule finds its row by binary search, and NeskRuleEvent fills the
 * Zelk code and arguments from that row and the message. The mask helpers turn zone or group
 * numbers 1..64 into 0-based bit indexes and ignore any other number.
 */
#include "receivers/nesk/QoNeskRules.h"

#include <algorithm>
#include <array>

#include "receivers/nesk/QoNeskProtocol.h"

namespace {

using K = TNeskRuleKind;
using A = TNeskArgs;
using B = TNeskBit;
constexpr std::uint8_t BG = kNeskByGuard;

// E and R build the same keys as NeskRuleKey, so E(130) = 1130 matches code 130 with qualifier E,
// and R(130) = 2130 matches code 130 with any other qualifier.
constexpr std::uint16_t E(int code) { return static_cast<std::uint16_t>(1000 + code); }
constexpr std::uint16_t R(int code) { return static_cast<std::uint16_t>(2000 + code); }

// Row builders, one per rule kind.
constexpr TNeskRule Plain(std::uint16_t key, std::uint16_t code, A args, std::uint8_t status,
                          TNeskGuard guard = TNeskGuard::Keep) {
    // Every other builder starts from this row, so Key, ZelkCode, Args, Status and Guard are set
    // in one place; fields not named here keep the defaults of TNeskRule.
    TNeskRule r;
    r.Key = key;
    r.ZelkCode = code;
    r.Args = args;
    r.Kind = K::Plain;
    r.Status = status;
    r.Guard = guard;
    return r;
}
constexpr TNeskRule Device(std::uint16_t key, std::uint16_t code, A args, std::uint8_t status, std::uint8_t bit,
                           bool set) {
    // Device rows keep the Keep guard and always name the DevStatus bit, and DevBit picks which of
    // its bits is set or cleared.
    TNeskRule r = Plain(key, code, args, status);
    r.Kind = K::Device;
    r.Bit = B::DevStatus;
    r.DevBit = bit;
    r.Set = set;
    return r;
}
constexpr TNeskRule Zone(std::uint16_t key, std::uint16_t code, std::uint8_t status, B mask, bool set, bool redirect) {
    // Zone rows always take the zone as Arg1.
    TNeskRule r = Plain(key, code, A::Zone, status);
    r.Kind = K::Zone;
    r.Bit = mask;
    r.Set = set;
    r.Redirect = redirect;
    return r;
}
constexpr TNeskRule User(std::uint16_t key, std::uint16_t code, bool arm) {
    // Arming gives status 2 and disarming status 3, matching the two values kNeskByGuard stands
    // for.
    TNeskRule r = Plain(key, code, A::UserGroup, arm ? 2 : 3);
    r.Kind = K::User;
    r.Bit = B::ZoneOnGuard;
    r.Set = arm;
    return r;
}
constexpr TNeskRule System(std::uint16_t key, std::uint16_t code, TNeskGuard guard) {
    // System rows carry no arguments and always take status 3.
    TNeskRule r = Plain(key, code, A::None, 3, guard);
    r.Kind = K::System;
    return r;
}
// Only the kind changes, so the arguments, status and guard of the Plain row stay; this is how the
// DateOnly and Service rows are made.
constexpr TNeskRule With(TNeskRule r, K kind) {
    r.Kind = kind;
    return r;
}

// Sorted by key.
constexpr std::array kRules{
    Zone(E(110), 19, 5, B::LoopAlarm, true, true),                       // fire
    Zone(E(118), 30, 4, B::LoopFailure, true, false),                    // near alarm
    Zone(E(120), 17, 5, B::LoopAlarm, true, true),                       // panic
    Plain(E(121), 18, A::Zone, 5),                                       // duress (the user)
    Zone(E(130), 23, 5, B::LoopAlarm, true, true),                       // burglary
    Device(E(137), 25, A::None, 5, 0, true),                             // tamper
    Plain(E(200), 32, A::Zone, BG),                                      // fire supervisory
    Device(E(301), 13, A::None, 4, 1, true),                             // AC loss
    Device(E(302), 15, A::None, 4, 2, true),                             // low system battery
    System(E(305), 1, TNeskGuard::ClearWithPrev),                        // system reset
    System(E(308), 3, TNeskGuard::Keep),                                 // system shutdown
    Device(E(321), 34, A::Zone, 5, 3, true),                             // bell 1
    Plain(E(330), 28, A::None, 4),                                       // system peripheral trouble
    Zone(E(373), 10, 4, B::LoopFailure, true, false),                    // fire trouble
    User(E(401), 7, false),                                              // opening by user
    Plain(E(403), 7, A::None, 3, TNeskGuard::ClearWithPrev),             // automatic opening
    With(Plain(E(422), 39, A::UserGroup, kNeskUnchanged), K::DateOnly),  // access report by user
    Plain(E(461), 27, A::None, 5),                                       // wrong code entry
    Plain(E(627), 4, A::None, BG),                                       // program mode entry
    Zone(R(130), 24, BG, B::LoopAlarm, false, true),                     // burglary restore
    Device(R(137), 26, A::None, BG, 0, false),                           // tamper restore: as 337
    Plain(R(200), 33, A::Zone, BG),                                      // fire supervisory restore
    Device(R(301), 14, A::None, BG, 1, false),                           // AC restore
    Device(R(302), 16, A::None, BG, 2, false),                           // battery restore
    Device(R(321), 35, A::Zone, BG, 3, false),                           // bell 1 restore
    Plain(R(330), 29, A::Zone, BG),                                      // peripheral restore
    Device(R(337), 26, A::None, BG, 0, false),                           // expansion module DC loss restore
    Zone(R(373), 12, BG, B::LoopFailure, false, false),                  // fire trouble restore
    User(R(401), 6, true),                                               // closing by user
    Plain(R(403), 6, A::None, 2, TNeskGuard::Set),                       // automatic closing
    With(Plain(R(466), 8, A::Service, BG), K::Service),                  // service on/off premises
};

// Compares neighbours with >=, so two rows with the same key fail the check as surely as rows out
// of order; FindNeskRule's lower_bound relies on this order.
constexpr bool Sorted() {
    for (std::size_t i = 1; i < kRules.size(); ++i)
        if (kRules[i - 1].Key >= kRules[i].Key) return false;
    return true;
}
static_assert(Sorted(), "the Contact ID rows are looked up by key in order");

}  // namespace

std::uint16_t NeskRuleKey(const TQoTarvoEventMsg& msg) {
    // A message with code 130 and qualifier E gives 1130; the same code with any other qualifier
    // gives 2130.
    return static_cast<std::uint16_t>(msg.Code + (msg.Mode == kNeskQualifierE ? 1000 : 2000));
}

const TNeskRule* FindNeskRule(const TQoTarvoEventMsg& msg) {
    const std::uint16_t key = NeskRuleKey(msg);
    // Returns the first row whose key is not below the key sought, so the equality test after it
    // turns a key that falls between two rows into null.
    const auto it = std::lower_bound(kRules.begin(), kRules.end(), key,
                                     [](const TNeskRule& r, std::uint16_t k) { return r.Key < k; });
    return it != kRules.end() && it->Key == key ? &*it : nullptr;
}

TZelkEventMsg NeskRuleEvent(const TNeskRule& rule, const TQoTarvoEventMsg& msg) {
    TZelkEventMsg z;
    z.Code = rule.ZelkCode;
    // Arg2 of the message holds the zone or user number and is cut to 16 bits for the Zelk
    // arguments.
    const auto zone = static_cast<std::uint16_t>(msg.Arg2);
    switch (rule.Args) {
        case TNeskArgs::None: break;
        case TNeskArgs::Zone: z.Arg1 = zone; break;
        case TNeskArgs::UserGroup:
            // The group is in Arg1 of the message; for a group of 0 or below, both Zelk arguments
            // stay as z was built.
            if (msg.Arg1 > 0) {
                z.Arg1 = zone;
                z.Arg2 = static_cast<std::uint16_t>(msg.Arg1);
            }
            break;
        case TNeskArgs::Service:
            // Zone 16 gives code 9 with Arg1 1, and zone 20 gives code 9 with Arg1 5, while zone
            // 15 keeps the row's code with Arg1 15.
            if (msg.Arg2 >= 16) {
                z.Code = 9;
                z.Arg1 = static_cast<std::uint16_t>(msg.Arg2 - 15);
            } else {
                z.Arg1 = zone;
            }
            break;
    }
    return z;
}

// Number 1 gives index 0 and 64 gives 63, while 0 or 65 give -1.
int NeskMaskIndex(std::int32_t n) { return n >= 1 && n <= 64 ? n - 1 : -1; }

void SetNeskMaskBit(TQoObjectLoopMask& mask, std::int32_t n, bool flag) {
    const int index = NeskMaskIndex(n);
    // Only indexes 0..63 get this far, so the cast to 8 bits keeps the value.
    if (index >= 0) SetObjectLoopInMask(static_cast<std::uint8_t>(index), mask, flag);
}

bool NeskMaskHolds(const TQoObjectLoopMask& mask, std::int32_t n) {
    const int index = NeskMaskIndex(n);
    // An index of -1 stops the test before the mask is read, so such a number matches nothing.
    return index >= 0 && IsObjectLoopInMask(static_cast<std::uint8_t>(index), mask);
}
