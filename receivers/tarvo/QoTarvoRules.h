#pragma once
// How a Tarvo object message becomes a Zelk event and a change of the
// object's state: one table of rows per protocol mode, read by one
// interpreter (TQoTarvoChannel::ProcessObjectMsg). A row matches a range of
// the mode's code G (for mode 2: the message's Code, Arg1 and Arg2), names
// the Zelk code and arguments by formula, the kind of rule and the status.
#include <cstdint>
#include <optional>

#include "receivers/ZelkCommon.h"
#include "receivers/tarvo/QoTarvoRecords.h"

enum class TTarvoRuleKind : std::uint8_t {
    ObjectEvent,  // the object takes the status and is reported
    WholeDisarm,  // device flags and partitions 1..24 cleared, everything disarmed
    DeviceFlag,   // one DevStatus bit set or cleared
    Partition,    // a partition (or, mode 10, a zone) armed or disarmed
    Loop,         // a loop's alarm or failure bit set or cleared
    AlarmReset,   // every loop alarm and failure cleared
};

// Where a Zelk field's value comes from.
enum class TTarvoArgSource : std::uint8_t {
    Zero,
    Const,       // K
    GMinus,      // G - K
    GPlus,       // G + K
    GLow,        // G and 0xFF
    GHighMinus,  // (G shr 8) - K
    MsgRank,     // the message's own fields
    MsgArg1,
    MsgArg2,
    MsgArg3,
};

struct TTarvoArg {
    TTarvoArgSource Source = TTarvoArgSource::Zero;
    std::int32_t K = 0;
};

enum class TTarvoLoopMask : std::uint8_t { Alarm, Failure };
enum class TTarvoObjectReport : std::uint8_t { None, Computed, Own };

inline constexpr std::uint8_t kTarvoByGuard = 0;  // status 2 when on guard, else 3

struct TTarvoRule {
    // Match: Lo..Hi of G; mode 2 matches the message's Code on Lo..Hi and
    // its Arg1 and Arg2 on the two further ranges.
    std::int32_t Lo = 0, Hi = 0;
    std::int32_t Arg1Lo = INT32_MIN, Arg1Hi = INT32_MAX;
    std::int32_t Arg2Lo = INT32_MIN, Arg2Hi = INT32_MAX;

    TTarvoArg Code;
    TTarvoArg Arg1;
    TTarvoArg Arg2;
    TTarvoArg Rank;
    TTarvoArg Arg3;

    TTarvoRuleKind Kind = TTarvoRuleKind::ObjectEvent;
    std::uint8_t Status = kTarvoByGuard;  // 2..5, or by guard

    std::uint8_t Bit = 0;  // DeviceFlag: DevStatus bit
    bool Set = false;      // DeviceFlag and Loop: set (else clear); Partition: arm (else disarm)
    TTarvoLoopMask Mask = TTarvoLoopMask::Alarm;
    TTarvoObjectReport Report = TTarvoObjectReport::None;  // Loop, in ext mode with redirection
    bool Zone = false;                                     // Partition: the number is Arg1 (mode-10 zones), else Arg2
    bool LowByteGate = false;                              // Partition: arguments only when G and 0xFF is not 0
    bool PlainOnly = false;                                // the row applies only to an object outside ext mode
};

// The row that applies to a message, with the code it matched.
struct TTarvoRuleHit {
    const TTarvoRule* Rule = nullptr;
    std::int32_t G = 0;
};

// The modes the conversion handles: 1, 2, 3, 4, 7, 10 and 11.
bool IsTarvoConvertedMode(std::uint8_t mode);

// G of a message: mode 1 (Code and 0xFF) x 256 + (Arg2 and 0xFF); mode 3
// (Code and 15) x 4096 + (Arg1 and 15) x 256 + (Arg2 and 0xFF); the others
// their Code.
std::int32_t TarvoMessageCode(const TQoTarvoEventMsg& msg);

// The row for msg, or none (an unlisted value changes nothing).
std::optional<TTarvoRuleHit> FindTarvoRule(const TQoTarvoEventMsg& msg, bool extMode);

// The Zelk event of a hit; UID left 0.
TZelkEventMsg TarvoRuleEvent(const TTarvoRuleHit& hit, const TQoTarvoEventMsg& msg);

// The partition or zone number (Partition rows) or loop number (Loop rows):
// the Zelk argument the row names for it.
std::int32_t TarvoRuleNumber(const TTarvoRuleHit& hit, const TQoTarvoEventMsg& msg);

// Sets or clears bit (number - 1) of mask; numbers outside 1..64 change nothing.
void SetTarvoMaskBit(TQoObjectLoopMask& mask, std::int32_t number, bool flag);
