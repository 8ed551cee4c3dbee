/*
 * Builds the table of rows for event codes 0 to 41 at compile time, hands out a pointer to a row
 * by code, and applies a row's status change to a status record. MakeRules starts every row as a
 * plain report and then overwrites the codes that do something else. IPEventRule is the only way
 * into the table. ApplyIPStatusEdit reads only the row's Edit, Set and Bit fields and the event's
 * Arg1 (loop) or Arg2 (zone).
 */
#include "receivers/ip/QoIPEventRules.h"

#include <algorithm>
#include <array>

#include "core/QoHelper.h"

namespace {

using E = TIPStatusEdit;
using S = TIPSubReport;
using R = TIPRedirect;

// Reports is false here, so codes 0, 36, 37 and 40 change and report nothing for any target.
constexpr TIPEventRule kNothing{};
// Reported as it came, for every target.
constexpr TIPEventRule kReport{.Reports = true, .HubReports = true};

// Rows that set or clear one bit of the level-1 alarm byte and are reported for a hub's own event
// too. With bit -1 (codes 18 and 27) the row only reports.
constexpr TIPEventRule Alarm(std::int8_t bit, bool set) {
    return {.Reports = true, .Update = true, .Edit = E::AlarmBit, .Set = set, .Bit = bit, .HubReports = true};
}

constexpr std::array<TIPEventRule, kIPMaxEventCode + 1> MakeRules() {
    std::array<TIPEventRule, kIPMaxEventCode + 1> rows{};
    for (auto& row : rows) row = kReport;  // 2 3 4 5 9 28 29 31 32 33 38 39 41
    for (int code : {0, 36, 37, 40}) rows[code] = kNothing;
    // Code 1 clears the zones on guard and reports every sub-object's status. It is the only row
    // besides the Alarm rows and the defaults with HubReports set.
    rows[1] = {.Reports = true, .Update = true, .Edit = E::ClearZonesOnGuard, .Subs = S::AllStatus, .HubReports = true};
    // Code 6 sets and code 7 clears bit Z-1 of the zones on guard. HubReports stays false, so a
    // hub's own 6 or 7 is not reported.
    for (int code : {6, 7})
        rows[code] = {.Reports = true,
                      .Update = true,
                      .Edit = E::ZoneOnGuard,
                      .Set = code == 6,
                      .Subs = S::Zone,
                      .Redirect = R::ObjectStatus};
    rows[8] = {.Reports = true, .Update = true, .Edit = E::ClearAlarms, .Subs = S::AllStatus};
    // Codes 10, 11 and 30 set bit L-1 of the trouble loops; code 12 clears it.
    for (int code : {10, 11, 30})
        rows[code] = {.Reports = true, .Update = true, .Edit = E::TroubleLoop, .Set = true, .Subs = S::Loop};
    rows[12] = {.Reports = true, .Update = true, .Edit = E::TroubleLoop, .Set = false, .Subs = S::Loop};
    for (int code : {20, 24})
        rows[code] = {.Reports = true,
                      .Update = true,
                      .Edit = E::AlarmLoop,
                      .Set = false,
                      .Subs = S::Loop,
                      .Redirect = R::ObjectMsg};
    for (int code : {17, 19, 21, 22, 23})
        rows[code] = {.Reports = true,
                      .Update = true,
                      .Edit = E::AlarmLoop,
                      .Set = true,
                      .Subs = S::Loop,
                      .Redirect = R::ObjectMsg};
    rows[13] = Alarm(2, true);
    rows[15] = Alarm(3, true);
    rows[14] = Alarm(2, false);
    rows[16] = Alarm(3, false);
    rows[26] = Alarm(0, false);
    rows[35] = Alarm(6, false);
    rows[18] = Alarm(-1, true);
    rows[27] = Alarm(-1, true);
    rows[25] = Alarm(0, true);
    rows[34] = Alarm(6, true);
    return rows;
}

// constexpr forces MakeRules to run at compile time, so the table needs no start-up code.
constexpr std::array<TIPEventRule, kIPMaxEventCode + 1> kRules = MakeRules();

// Loop or zone n (from 1) as a 0-based index; 0 becomes 255, which no set holds.
std::uint8_t IndexOf(std::int32_t number) { return static_cast<std::uint8_t>((number & 0xFF) - 1); }

}  // namespace

// Any code outside 0 to 41, negative ones included, gives null rather than an index past the
// array.
const TIPEventRule* IPEventRule(std::int32_t code) {
    return code >= 0 && code <= kIPMaxEventCode ? &kRules[static_cast<std::size_t>(code)] : nullptr;
}

void ApplyIPStatusEdit(const TIPEventRule& rule, const TQoTarvoEventMsg& msg, TQoStatusData& status) {
    switch (rule.Edit) {
        case E::None: break;
        case E::ClearZonesOnGuard: std::fill_n(status.ZoneOnGuardMask.begin(), 4, 0); break;
        // Only the low byte of Arg2 counts: an Arg2 of 0x0103 gives zone 3 and bit 2.
        case E::ZoneOnGuard: SetLoopInMask(IndexOf(msg.Arg2), status.ZoneOnGuardMask, rule.Set); break;
        case E::ClearAlarms:
            status.AlarmLevel1Status = {};
            status.AlarmLevel2Status = {};
            status.TroubleStatus = {};
            status.WarningStatus = {};
            break;
        case E::TroubleLoop: SetLoopInMask(IndexOf(msg.Arg1), status.TroubleStatus.LoopMask, rule.Set); break;
        case E::AlarmLoop: SetLoopInMask(IndexOf(msg.Arg1), status.AlarmLevel1Status.LoopMask, rule.Set); break;
        case E::AlarmBit:
            // A Bit of -1 leaves the alarm byte as it was.
            if (rule.Bit >= 0)
                SetBit(status.AlarmLevel1Status.AlarmMask, static_cast<std::uint8_t>(rule.Bit), rule.Set);
            break;
    }
}
