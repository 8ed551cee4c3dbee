/*
 * Turns one decoded event message into a Zelk event through constant rule tables, one per protocol
 * mode. FindTarvoRule first folds the message into a single code g with TarvoMessageCode, then
 * searches the mode's table and returns the first matching row together with g. TarvoRuleEvent and
 * TarvoRuleNumber then evaluate that row's argument sources against the same g and message, so
 * they must be given the hit FindTarvoRule returned for that message. A hit's row pointer points
 * into these static tables.
 */
#include "receivers/tarvo/QoTarvoRules.h"

#include <span>

namespace {

using S = TTarvoArgSource;
using K = TTarvoRuleKind;
using M = TTarvoLoopMask;
using R = TTarvoObjectReport;

constexpr TTarvoArg None{};
constexpr TTarvoArg C(std::int32_t k) { return {S::Const, k}; }
// The argument helpers describe values that Eval works out later; for example GM(1023) with g =
// 1030 yields 7.
constexpr TTarvoArg GM(std::int32_t k) { return {S::GMinus, k}; }
// GH(k) takes the high byte of g minus k: g = 1808 (0x0710) with GH(6) gives 7 - 6 = 1.
constexpr TTarvoArg GH(std::int32_t k) { return {S::GHighMinus, k}; }
// GL is the low byte of g, 16 for g = 1808.
constexpr TTarvoArg GL{S::GLow, 0};
constexpr TTarvoArg MA1{S::MsgArg1, 0};
constexpr TTarvoArg MA2{S::MsgArg2, 0};
constexpr std::uint8_t BG = kTarvoByGuard;

// Row builders, one per rule kind.
constexpr TTarvoRule Ev(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1, std::uint8_t status) {
    // Every other builder starts from Ev, so a row's Code is a constant everywhere except
    // Mode4Row, which overwrites it.
    TTarvoRule r;
    r.Lo = lo;
    r.Hi = hi;
    r.Code = C(code);
    r.Arg1 = a1;
    r.Kind = K::ObjectEvent;
    r.Status = status;
    return r;
}
constexpr TTarvoRule Disarm(std::int32_t g, std::int32_t code) {
    // A whole-object disarm matches one code only and always carries status 3.
    TTarvoRule r = Ev(g, g, code, None, 3);
    r.Kind = K::WholeDisarm;
    return r;
}
constexpr TTarvoRule Flag(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1, std::uint8_t bit, bool set,
                          std::uint8_t status) {
    TTarvoRule r = Ev(lo, hi, code, a1, status);
    r.Kind = K::DeviceFlag;
    r.Bit = bit;
    r.Set = set;
    return r;
}
constexpr TTarvoRule Part(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1, TTarvoArg a2, bool arm,
                          bool gate = false) {
    // Status follows the direction: 2 for arming, 3 for disarming. The gate flag asks
    // TarvoRuleEvent and TarvoRuleNumber to drop the arguments when g's low byte is 0.
    TTarvoRule r = Ev(lo, hi, code, a1, arm ? 2 : 3);
    r.Arg2 = a2;
    r.Kind = K::Partition;
    r.Set = arm;
    r.LowByteGate = gate;
    return r;
}
constexpr TTarvoRule Zone(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1, bool arm) {
    // A zone row has no Arg2; its Zone flag makes TarvoRuleNumber read Arg1 rather than Arg2.
    TTarvoRule r = Part(lo, hi, code, a1, None, arm);
    r.Zone = true;
    return r;
}
constexpr TTarvoRule Loop(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1, M mask, bool set, R report,
                          std::uint8_t status) {
    TTarvoRule r = Ev(lo, hi, code, a1, status);
    r.Kind = K::Loop;
    r.Mask = mask;
    r.Set = set;
    r.Report = report;
    return r;
}
constexpr TTarvoRule Reset(std::int32_t lo, std::int32_t hi, std::int32_t code, TTarvoArg a1) {
    TTarvoRule r = Ev(lo, hi, code, a1, BG);
    r.Kind = K::AlarmReset;
    return r;
}
// Mode 2 rows: the message's Arg1 and Arg2 narrow the match.
constexpr TTarvoRule On(TTarvoRule r, std::int32_t a1lo, std::int32_t a1hi, std::int32_t a2lo = INT32_MIN,
                        std::int32_t a2hi = INT32_MAX) {
    // The Arg2 range defaults to the whole int32 range, so a row narrowed only by Arg1 accepts any
    // Arg2.
    r.Arg1Lo = a1lo;
    r.Arg1Hi = a1hi;
    r.Arg2Lo = a2lo;
    r.Arg2Hi = a2hi;
    return r;
}
constexpr std::int32_t Any = INT32_MIN;
constexpr TTarvoRule On2(TTarvoRule r, std::int32_t a1, std::int32_t a2 = Any) {
    // Arg1 must equal a1 exactly, and a2 equal to Any leaves Arg2 open. For example, On2(Flag(9,
    // ...), 0, 1) matches Code 9 only with Arg1 0 and Arg2 1.
    return On(r, a1, a1, a2 == Any ? INT32_MIN : a2, a2 == Any ? INT32_MAX : a2);
}

// Modes 1 and 3 (G); the Zelk 200 row is mode 1's alone (kMode1Only).
constexpr TTarvoRule kMode13[] = {
    Disarm(768, 1),
    Disarm(769, 3),
    Ev(770, 770, 4, None, BG),
    Flag(771, 771, 13, None, 1, true, 4),
    Flag(772, 772, 14, None, 1, false, BG),
    Flag(773, 773, 15, None, 2, true, 4),
    Flag(774, 774, 16, None, 2, false, BG),
    Ev(775, 775, 27, None, 5),
    Ev(776, 776, 18, C(1), 5),
    Flag(777, 777, 34, C(1), 3, true, 5),
    Flag(778, 778, 35, C(1), 3, false, BG),
    Flag(784, 784, 25, None, 0, true, 5),
    Flag(785, 785, 26, None, 0, false, BG),
    Ev(786, 786, 28, None, 4),
    Ev(787, 787, 29, C(3), BG),
    Reset(801, 815, 8, GM(800)),
    Ev(817, 831, 9, GM(816), BG),
    Ev(832, 863, 31, GM(831), BG),
    Ev(864, 895, 32, GM(863), BG),
    Ev(896, 927, 33, GM(895), BG),
    Loop(1024, 1071, 23, GM(1023), M::Alarm, true, R::Computed, 5),
    Loop(1088, 1135, 17, GM(1087), M::Alarm, true, R::Own, 5),
    Loop(1152, 1199, 19, GM(1151), M::Alarm, true, R::Own, 5),
    Loop(1216, 1263, 30, GM(1215), M::Failure, true, R::None, 4),
    Loop(1280, 1327, 10, GM(1279), M::Failure, true, R::None, 4),
    Loop(1344, 1391, 24, GM(1343), M::Alarm, false, R::Own, BG),
    Ev(1536, 1791, 6, None, 2),
    Part(1792, 14079, 6, GL, GH(6), true, true),
    Ev(18176, 18431, 7, None, 3),
    Part(18432, 30719, 7, GL, GH(71), false, true),
};
// Searched only in mode 1, and only after kMode13 finds nothing. g = 0x8105 (33029) yields the
// argument 129 - 127 = 2.
constexpr TTarvoRule kMode1Only[] = {
    Ev(32768, 65280, 200, GH(127), BG),
};

// Mode 2: Lo..Hi is the message's Code; then its Arg1 (and Arg2).
constexpr TTarvoRule kMode2[] = {
    Part(1, 1, 7, MA2, MA1, false),
    Part(2, 2, 6, MA2, MA1, true),
    Loop(3, 3, 23, MA2, M::Alarm, true, R::Computed, 5),
    Loop(4, 4, 24, MA2, M::Alarm, false, R::Computed, BG),
    On2(Flag(9, 9, 34, C(1), 3, true, 5), 0, 1),
    On2(Flag(9, 9, 15, None, 2, true, 4), 0, 2),
    On2(Flag(9, 9, 13, None, 1, true, 4), 0, 3),
    On2(Flag(9, 9, 25, None, 0, true, 5), 0, 6),
    On2(Loop(9, 9, 11, MA2, M::Failure, true, R::None, 4), 1),
    On2(Loop(9, 9, 10, MA2, M::Failure, true, R::None, 4), 2),
    On2(Flag(10, 10, 35, C(1), 3, false, BG), 0, 1),
    On2(Flag(10, 10, 16, None, 2, false, BG), 0, 2),
    On2(Flag(10, 10, 14, None, 1, false, BG), 0, 3),
    On2(Flag(10, 10, 26, None, 0, false, BG), 0, 6),
    On2(Loop(10, 10, 12, MA2, M::Failure, false, R::None, BG), 1),
    Ev(13, 13, 4, None, BG),
    On2(Ev(15, 15, 27, None, 5), 0, 0),
    On2(Ev(15, 15, 18, C(1), 5), 0, 8),
    On2(Reset(15, 15, 8, MA2), 1),
    On2(Ev(15, 15, 9, MA2, BG), 2),
    On2(Loop(15, 15, 17, MA2, M::Alarm, true, R::Computed, 5), 3),
    On2(Loop(15, 15, 19, MA2, M::Alarm, true, R::Computed, 5), 4),
};

// Mode 4 (class 15): the message's own code plus 100 and its fields, only
// for an object outside ext mode.
constexpr TTarvoRule Mode4Row() {
    // Matches message codes 1..82 and emits the code plus 100 (Code 5 gives 105), passing the
    // message's Rank and Arg1..Arg3 straight through. FindTarvoRule drops the hit when the object
    // is in ext mode.
    TTarvoRule r = Ev(1, 82, 0, MA1, 2);
    r.Code = {S::GPlus, 100};
    r.Arg2 = MA2;
    r.Rank = {S::MsgRank, 0};
    r.Arg3 = {S::MsgArg3, 0};
    r.PlainOnly = true;
    return r;
}
constexpr TTarvoRule kMode4[] = {Mode4Row()};

// In mode 7, g is the message Code itself. For example, Code 10 falls in 9..12 and gives event 23
// with the argument 10 - 8 = 2.
constexpr TTarvoRule kMode7[] = {
    Loop(1, 4, 19, GM(0), M::Alarm, true, R::Computed, 5),
    Loop(5, 8, 17, GM(4), M::Alarm, true, R::Computed, 5),
    Loop(9, 12, 23, GM(8), M::Alarm, true, R::Computed, 5),
    Loop(13, 16, 22, GM(12), M::Alarm, true, R::Computed, 5),
    Loop(17, 20, 21, GM(16), M::Alarm, true, R::Computed, 5),
    Loop(21, 24, 24, GM(20), M::Alarm, false, R::Computed, 5),
    Flag(25, 25, 25, None, 0, true, 5),
    Flag(26, 26, 26, None, 0, false, BG),
    Ev(27, 28, 18, GM(26), 5),
    Ev(29, 29, 27, None, 5),
    Loop(31, 34, 11, GM(30), M::Failure, true, R::None, 4),
    Loop(35, 38, 10, GM(34), M::Failure, true, R::None, 4),
    Loop(39, 42, 12, GM(38), M::Failure, false, R::None, BG),
    Part(43, 57, 6, GM(42), C(1), true),
    Part(58, 72, 7, GM(57), C(1), false),
    Ev(73, 84, 9, GM(72), BG),
    Reset(85, 94, 8, GM(84)),
    Flag(95, 95, 15, None, 2, true, 4),
    Flag(97, 97, 15, None, 2, true, 4),
    Flag(98, 98, 16, None, 2, false, BG),
    Disarm(99, 1),
    Ev(100, 100, 4, None, BG),
    Flag(103, 103, 34, C(1), 3, true, 5),
    Flag(104, 104, 35, C(1), 3, false, BG),
    Flag(105, 105, 25, None, 0, true, 5),
    Flag(106, 106, 26, None, 0, false, BG),
    Flag(107, 107, 13, None, 1, true, 4),
    Flag(108, 108, 14, None, 1, false, BG),
    Ev(109, 109, 51, C(1), 5),
    Ev(111, 111, 51, C(2), 5),
    Ev(110, 110, 52, C(1), BG),
    Ev(112, 112, 52, C(2), BG),
    Part(119, 133, 6, GM(118), C(2), true),
    Part(134, 148, 7, GM(133), C(2), false),
};

// Mode 10: PIMA messages of an object in PIMA mode 0.
constexpr TTarvoRule kMode10[] = {
    Disarm(0, 1),
    Disarm(1, 3),
    Ev(2, 2, 4, None, BG),
    Flag(3, 3, 13, None, 1, true, 4),
    Flag(4, 4, 14, None, 1, false, BG),
    Flag(5, 5, 15, None, 2, true, 4),
    Flag(6, 6, 16, None, 2, false, BG),
    Ev(7, 7, 27, None, 5),
    Ev(8, 8, 18, C(1), 5),
    Flag(9, 9, 34, C(1), 3, true, 5),
    Flag(10, 10, 35, C(1), 3, false, BG),
    Flag(11, 11, 25, None, 0, true, 5),
    Flag(12, 12, 26, None, 0, false, BG),
    Ev(13, 13, 28, None, 4),
    Loop(16, 63, 23, GM(15), M::Alarm, true, R::Computed, 5),
    Loop(64, 111, 30, GM(63), M::Failure, true, R::None, 4),
    Loop(112, 159, 10, GM(111), M::Failure, true, R::None, 4),
    Loop(160, 207, 24, GM(159), M::Alarm, false, R::Computed, BG),
    Reset(208, 222, 8, GM(207)),
    Ev(223, 223, 48, None, 5),
    Ev(224, 238, 9, GM(223), BG),
    Ev(239, 239, 49, None, BG),
    Ev(240, 247, 32, GM(239), BG),
    Ev(248, 255, 33, GM(247), BG),
    Zone(256, 303, 6, GM(255), true),
    Zone(384, 431, 7, GM(383), false),
};

// Mode 11: PIMA messages of an object in PIMA mode 1.
constexpr TTarvoRule kMode11[] = {
    Loop(0, 15, 23, GM(-1), M::Alarm, true, R::Computed, 5),
    Loop(32, 47, 22, GM(31), M::Alarm, true, R::Computed, 5),
    Loop(64, 79, 21, GM(63), M::Alarm, true, R::Computed, 5),
    Loop(96, 111, 24, GM(95), M::Alarm, false, R::Computed, 5),
    Loop(128, 143, 17, GM(127), M::Alarm, true, R::Computed, 5),
    Ev(160, 175, 18, GM(159), 5),
    Loop(176, 191, 19, GM(175), M::Alarm, true, R::Computed, 5),
    Flag(208, 208, 25, None, 0, true, 5),
    Flag(209, 209, 26, None, 0, false, BG),
    Part(223, 230, 6, GM(222), C(1), true),
    Part(231, 254, 6, GM(222), C(2), true),
    Part(255, 262, 7, GM(254), C(1), false),
    Part(263, 286, 7, GM(254), C(2), false),
    Reset(287, 302, 8, GM(286)),
    Flag(303, 303, 35, C(1), 3, false, BG),
    Flag(304, 304, 35, C(2), 3, false, BG),
    Flag(305, 305, 26, None, 0, false, BG),
    Flag(306, 306, 14, None, 1, false, BG),
    Flag(307, 307, 16, None, 2, false, BG),
    Loop(343, 358, 10, GM(342), M::Failure, true, R::None, 4),
    Loop(375, 390, 12, GM(374), M::Failure, false, R::None, BG),
    Ev(407, 418, 9, GM(406), BG),
    Flag(423, 423, 34, C(1), 3, true, 5),
    Flag(425, 425, 13, None, 1, true, 4),
    Flag(426, 427, 15, None, 2, true, 4),
    Ev(428, 428, 27, None, 5),
    Flag(429, 429, 25, None, 0, true, 5),
    Ev(430, 430, 51, C(1), 5),
    Ev(432, 432, 51, C(2), 5),
    Ev(431, 431, 52, C(1), BG),
    Ev(433, 433, 52, C(2), BG),
    Disarm(474, 1),
    Ev(480, 480, 4, None, BG),
    Ev(487, 487, 50, None, 5),
};

// Rows are tried in table order and the first match wins. This order matters in kMode2, where
// several rows share a Code and differ only in their Arg1 and Arg2 ranges.
const TTarvoRule* Match(std::span<const TTarvoRule> rows, std::int32_t g, const TQoTarvoEventMsg& msg) {
    for (const auto& r : rows)
        if (g >= r.Lo && g <= r.Hi && msg.Arg1 >= r.Arg1Lo && msg.Arg1 <= r.Arg1Hi && msg.Arg2 >= r.Arg2Lo &&
            msg.Arg2 <= r.Arg2Hi)
            return &r;
    return nullptr;
}

// Works in int32. The callers cast the result to uint16, so a negative result wraps modulo 65536.
std::int32_t Eval(const TTarvoArg& a, std::int32_t g, const TQoTarvoEventMsg& msg) {
    switch (a.Source) {
        case S::Zero: return 0;
        case S::Const: return a.K;
        case S::GMinus: return g - a.K;
        case S::GPlus: return g + a.K;
        case S::GLow: return g & 0xFF;
        case S::GHighMinus: return (g >> 8) - a.K;
        case S::MsgRank: return msg.Rank;
        case S::MsgArg1: return msg.Arg1;
        case S::MsgArg2: return msg.Arg2;
        case S::MsgArg3: return msg.Arg3;
    }
    return 0;
}

}  // namespace

// These are exactly the modes that FindTarvoRule has a table for; any other mode never yields a
// rule.
bool IsTarvoConvertedMode(std::uint8_t mode) {
    switch (mode) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 7:
        case 10:
        case 11: return true;
        default: return false;
    }
}

std::int32_t TarvoMessageCode(const TQoTarvoEventMsg& msg) {
    switch (msg.Mode) {
        // Mode 1 combines the low byte of Code with the low byte of Arg2. Code 3 and Arg2 5 give
        // 773, which hits the Flag row for bit 2 in kMode13.
        case 1: return (msg.Code & 0xFF) * 256 + (msg.Arg2 & 0xFF);
        // Mode 3 packs the nibble of Code, the nibble of Arg1 and the byte of Arg2, so g stays
        // within 0..65535. Code 0, Arg1 7 and Arg2 0x10 give 1808, which matches the arming Part
        // row 1792..14079.
        case 3: return (msg.Code & 0xF) * 4096 + (msg.Arg1 & 0xF) * 256 + (msg.Arg2 & 0xFF);
        default: return msg.Code;
    }
}

std::optional<TTarvoRuleHit> FindTarvoRule(const TQoTarvoEventMsg& msg, bool extMode) {
    const std::int32_t g = TarvoMessageCode(msg);
    const TTarvoRule* row = nullptr;
    // Modes 1 and 3 share kMode13, and only mode 1 falls back to kMode1Only. An unlisted mode
    // leaves row null and returns nullopt.
    switch (msg.Mode) {
        case 1:
            row = Match(kMode13, g, msg);
            if (!row) row = Match(kMode1Only, g, msg);
            break;
        case 3: row = Match(kMode13, g, msg); break;
        case 2: row = Match(kMode2, g, msg); break;
        case 4: row = Match(kMode4, g, msg); break;
        case 7: row = Match(kMode7, g, msg); break;
        case 10: row = Match(kMode10, g, msg); break;
        case 11: row = Match(kMode11, g, msg); break;
        default: break;
    }
    // The PlainOnly check runs after the match, so in ext mode that row gives no hit at all; no
    // later row is tried.
    if (!row || (row->PlainOnly && extMode)) return std::nullopt;
    return TTarvoRuleHit{row, g};
}

TZelkEventMsg TarvoRuleEvent(const TTarvoRuleHit& hit, const TQoTarvoEventMsg& msg) {
    const TTarvoRule& r = *hit.Rule;
    TZelkEventMsg e;
    // Code, Rank and Arg3 are always evaluated. Arg1 and Arg2 keep e's initial values when the row
    // is gated and g's low byte is 0: mode-3 g = 1792 (0x0700) gives event 6 without the partition
    // arguments.
    e.Code = static_cast<std::uint16_t>(Eval(r.Code, hit.G, msg));
    e.Rank = static_cast<std::uint16_t>(Eval(r.Rank, hit.G, msg));
    e.Arg3 = static_cast<std::uint16_t>(Eval(r.Arg3, hit.G, msg));
    if (!r.LowByteGate || (hit.G & 0xFF) != 0) {
        e.Arg1 = static_cast<std::uint16_t>(Eval(r.Arg1, hit.G, msg));
        e.Arg2 = static_cast<std::uint16_t>(Eval(r.Arg2, hit.G, msg));
    }
    return e;
}

std::int32_t TarvoRuleNumber(const TTarvoRuleHit& hit, const TQoTarvoEventMsg& msg) {
    const TTarvoRule& r = *hit.Rule;
    // A gated row with a zero low byte addresses nothing and returns 0. A plain partition row
    // returns its Arg2: g = 1808 gives partition 1, while Arg1 carries 16.
    if (r.LowByteGate && (hit.G & 0xFF) == 0) return 0;
    if (r.Kind == TTarvoRuleKind::Partition && !r.Zone) return Eval(r.Arg2, hit.G, msg);
    return Eval(r.Arg1, hit.G, msg);
}

void SetTarvoMaskBit(TQoObjectLoopMask& mask, std::int32_t number, bool flag) {
    // Only numbers 1..64 are used, and number 1 maps to bit index 0; anything outside that range
    // leaves the mask untouched.
    if (number < 1 || number > 64) return;
    SetObjectLoopInMask(static_cast<std::uint8_t>(number - 1), mask, flag);
}
