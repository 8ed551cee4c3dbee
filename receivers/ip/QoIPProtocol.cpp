/*
 * Converts between the panels' ASCII lines and byte payloads, and holds no state of its own.
 * Incoming lines are split into source, command and parameters, and a LOG1 line's number groups
 * become an event message. Outgoing lines wrap a hex payload that the payload builders assemble: a
 * command byte, then any key and arguments, with multi-byte values little-endian. MatchIPAnswer
 * uses the outstanding request to choose how a line's parameters are checked and decoded into a
 * TIPAnswer.
 */
#include "receivers/ip/QoIPProtocol.h"

#include <algorithm>
#include <limits>

namespace {

// Indexed by a nibble (0 to 15), so the output uses upper-case letters only.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The -1 for a non-hex character lets HexToBytes stop at the first bad pair.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "#" and a 7-character address field at the start of text.
std::optional<std::uint32_t> TakeAddress(std::string_view& text) {
    // Needs "#" plus seven characters. The text is shortened only on success, so a failed field
    // leaves it untouched.
    if (text.size() < 8 || text[0] != '#') return std::nullopt;
    const std::optional<std::uint32_t> value = ParseIPAddressField(text.substr(1, 7));
    if (value) text.remove_prefix(8);
    return value;
}

// Little-endian: 0x12345678 appends 78 56 34 12.
void PutU32(TIPBytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads what PutU32 writes. The caller must make sure bytes offset to offset+3 exist.
std::uint32_t U32At(const TIPBytes& b, std::size_t offset) {
    return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

// The key follows the command byte, so it starts at payload byte 1.
TIPBytes WithCode(std::uint8_t command, const TQoKey& code) {
    TIPBytes out{command};
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

// The answer's first payload byte is NN: the two characters after the "(".
bool FirstByteIs(std::string_view params, std::string_view nn) {
    // For "(01AB)", substr(1, 2) is "01". Shorter parameters can never match.
    return params.size() >= 3 && params.substr(1, 2) == nn;
}

// The payload: the parameters from their second character on (the closing
// ")" falls away by the div-2 rule).
TIPBytes AnswerPayload(std::string_view params) { return HexToBytes(params.empty() ? params : params.substr(1)); }

// Only the mask's first element is set: the compact answer carries one byte per mask.
void CopyMask(const TIPBytes& b, std::size_t index, TQoLoopMask& mask) { mask[0] = b[index]; }

// A full status record from payload bytes 1 to 44.
TQoStatusData FullStatus(const TIPBytes& b) {
    // The caller guarantees the 45-byte length. i walks the payload past the command byte at index
    // 0.
    TQoStatusData s{};
    std::size_t i = 1;
    // Copies m.size() bytes at i and advances i, so the order of the calls below fixes the byte
    // layout.
    const auto mask = [&](TQoLoopMask& m) {
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i), m.size(), m.begin());
        i += m.size();
    };
    mask(s.ZoneOnGuardMask);
    mask(s.LoopOnGuardMask);
    // Four alarm records follow in this order, each an alarm-mask byte followed by its loop mask.
    for (TQoAlarmStruct* a : {&s.AlarmLevel1Status, &s.AlarmLevel2Status, &s.TroubleStatus, &s.WarningStatus}) {
        a->AlarmMask = b[i++];
        mask(a->LoopMask);
    }
    // The log number is the four bytes after the last mask, little-endian.
    s.LogNum = U32At(b, i);
    return s;
}

}  // namespace

// ---- text conversions ------------------------------------------------------

std::string BytesToHex(const std::uint8_t* data, std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: 0x3C gives "3C".
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0F]);
    }
    return out;
}

std::string BytesToHex(const TIPBytes& bytes) { return BytesToHex(bytes.data(), bytes.size()); }

TIPBytes HexToBytes(std::string_view text) {
    // The vector is zero-filled up front, so stopping early leaves the remaining bytes 0. "0G12"
    // gives {0, 0}.
    TIPBytes out(text.size() / 2, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) break;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

std::string FormatObjectAddress(std::uint16_t address) {
    // A 16-bit value has at most 5 digits, so the padding count is at least 2. 42 gives "0000042".
    std::string digits = std::to_string(address);
    return std::string(7 - digits.size(), '0') + digits;
}

// ---- numbers ---------------------------------------------------------------

std::optional<std::uint32_t> ParseIPAddressField(std::string_view field) {
    // Seven digits top out at 9999999, so the value fits in 32 bits.
    if (field.size() != 7 || !std::all_of(field.begin(), field.end(), IsDigit)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : field) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

std::optional<std::int32_t> ParseIPNumber(std::string_view text) {
    // The sign is stripped before the digit check, so "-" alone fails as empty text.
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
    // The limit is 2^31 so that "-2147483648" parses. Checking inside the loop keeps a long digit
    // string from overflowing the 64-bit sum.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > kLimit) return std::nullopt;
    }
    if (negative) value = -value;
    // A positive 2147483648 passes the loop limit and is rejected here.
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// ---- lines from the panels -------------------------------------------------

TIPLineStage ParseIPLine(std::string_view line, TIPLine& out) {
    // Anything before "$$$" is ignored, and Raw starts at the marker.
    const std::size_t start = line.find("$$$");
    if (start == std::string_view::npos) return TIPLineStage::Dropped;
    const std::string_view raw = line.substr(start);
    std::string_view rest = raw.substr(3);
    const std::optional<std::uint32_t> destination = TakeAddress(rest);
    // Only the low 16 bits must be 0: "0000000" passes, and so does "0065536".
    if (!destination || (*destination & 0xFFFF) != 0) return TIPLineStage::Dropped;
    const std::optional<std::uint32_t> source = TakeAddress(rest);
    if (!source) return TIPLineStage::Dropped;
    out.Raw.assign(raw);
    // Truncated to 16 bits, so source "0065537" becomes object 1.
    out.Source = static_cast<std::uint16_t>(*source);
    // Cleared so that a RawOnly result carries nothing from an earlier call on the same out.
    out.Cmd.clear();
    out.Params.clear();
    // A command needs "#" plus four characters.
    if (rest.size() < 5 || rest[0] != '#') return TIPLineStage::RawOnly;
    out.Cmd.assign(rest.substr(1, 4));
    out.Params.assign(rest.substr(5));
    return TIPLineStage::Complete;
}

bool ReadIPLogGroups(std::string_view params, TIPLogGroups& out) {
    // The pointer order sets the group order. Groups not reached keep whatever out already held.
    std::int32_t* const values[] = {&out.Rank, &out.Code, &out.Arg1, &out.Arg2};
    for (std::int32_t* value : values) {
        if (params.empty() || params[0] != '(') break;
        const std::size_t close = params.find(')');
        if (close == std::string_view::npos) break;
        // For "(12)(-3)", this reads "12" and leaves "(-3)". An empty group "()" is no number and
        // fails.
        const std::optional<std::int32_t> number = ParseIPNumber(params.substr(1, close - 1));
        // Groups read before the bad one stay written in out.
        if (!number) return false;
        *value = *number;
        params.remove_prefix(close + 1);
    }
    return true;
}

TQoTarvoEventMsg IPLogEvent(const TIPLogGroups& groups) {
    TQoTarvoEventMsg msg;
    msg.Mode = 0;
    msg.Code = groups.Code;
    msg.Rank = groups.Rank;
    msg.Arg1 = groups.Arg1;
    msg.Arg2 = groups.Arg2;
    msg.Arg3 = 0;
    return msg;
}

// ---- lines to the panels ---------------------------------------------------

std::string IPRequestLine(std::uint16_t object, const TIPBytes& payload) {
    // Object 5 with payload {0x01} gives "$$$#0000005#0000000#CMD1(01)\r\n".
    return "$$$#" + FormatObjectAddress(object) + "#0000000#CMD1(" + BytesToHex(payload) + ")\r\n";
}

std::string IPRestartLine(std::uint16_t object) { return "$$$#" + FormatObjectAddress(object) + "#0000000#INIT"; }

// ---- requests and their answers --------------------------------------------

TIPBytes IPReadIDPayload() { return {0x01}; }
TIPBytes IPReadStatusPayload() { return {0x03}; }

TIPBytes IPDeviceCmdPayload(std::uint8_t deviceCmd, std::uint8_t param1, std::uint8_t param2, const TQoKey& key) {
    TIPBytes out = WithCode(0x04, key);
    // Layout: 04, key, deviceCmd, param1, param2.
    out.insert(out.end(), {deviceCmd, param1, param2});
    return out;
}

TIPBytes IPOpenMasterModePayload(const TQoKey& masterCode, std::uint8_t mode) {
    TIPBytes out = WithCode(0x05, masterCode);
    out.push_back(mode);
    return out;
}

TIPBytes IPReadBlockPayload(std::uint16_t address, std::uint8_t size) {
    // Address low byte first: address 0x1234 and size 16 give 06 10 34 12.
    return {0x06, size, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
}

TIPBytes IPWriteBlockPayload(std::uint16_t address, std::uint8_t size, const std::uint8_t* buffer) {
    TIPBytes out{0x07, size, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
    // buffer must hold at least size bytes.
    out.insert(out.end(), buffer, buffer + size);
    return out;
}

TIPBytes IPReadRTCPayload() { return {0x08}; }

TIPBytes IPWriteRTCPayload(const TQoKey& masterCode, std::uint32_t deviceTime) {
    TIPBytes out = WithCode(0x09, masterCode);
    PutU32(out, deviceTime);
    return out;
}

TIPBytes IPCloseMasterModePayload(std::uint8_t mode) { return {0x0B, mode}; }

TIPBytes IPRelayPayload(const TQoKey& masterCode, std::uint8_t relayNum, std::uint8_t relayCmd) {
    TIPBytes out = WithCode(0x0E, masterCode);
    // The command byte comes before the number, the reverse of the argument order.
    out.insert(out.end(), {relayCmd, relayNum});
    return out;
}

TIPBytes IPActivatorPayload(const TQoKey& masterCode, std::uint8_t activatorNum, std::uint8_t activatorCmd) {
    TIPBytes out = WithCode(0x1E, masterCode);
    out.insert(out.end(), {activatorCmd, activatorNum});
    return out;
}

std::string_view IPAwaitedCommand(TIPRequest request, std::uint8_t mode) {
    switch (request) {
        case TIPRequest::ReadID:
        case TIPRequest::ReadStatus:
        case TIPRequest::ReadProgramBlock:
        case TIPRequest::ReadRTC:
        case TIPRequest::CloseMasterMode: return kIPAnswerCmd;
        // A master mode other than 0 is confirmed by an event line instead of an answer.
        case TIPRequest::OpenMasterMode: return mode == 0 ? kIPAnswerCmd : kIPEventCmd;
        default: return {};
    }
}

TIPVerdict MatchIPAnswer(const TIPExpect& expect, std::string_view params, TIPAnswer& out) {
    switch (expect.Request) {
        case TIPRequest::ReadID: {
            // Another command byte gives NoMatch, so the request keeps waiting.
            if (!FirstByteIs(params, "01")) return TIPVerdict::NoMatch;
            const TIPBytes b = AnswerPayload(params);
            // Six bytes: the command, the 4-byte little-endian ID, then the upgrade byte.
            if (b.size() < 6) return TIPVerdict::Fail;
            out.DeviceID = U32At(b, 1);
            out.Upgrade = b[5];
            return TIPVerdict::Match;
        }
        case TIPRequest::ReadStatus: {
            if (!FirstByteIs(params, "03")) return TIPVerdict::NoMatch;
            const TIPBytes b = AnswerPayload(params);
            // 45 bytes is the full record. Otherwise the compact 12- or 13-byte form is tried, and
            // any other length fails with Status cleared.
            if (b.size() == 45) {
                out.Status = FullStatus(b);
                return TIPVerdict::Match;
            }
            if (IPCompactStatus(b, out.Status)) return TIPVerdict::Match;
            out.Status = TQoStatusData{};
            return TIPVerdict::Fail;
        }
        case TIPRequest::OpenMasterMode: {
            if (expect.Mode == 0) {
                if (!FirstByteIs(params, "05")) return TIPVerdict::NoMatch;
                const TIPBytes b = AnswerPayload(params);
                // Only exactly 05 01 matches. Any other payload is NoMatch, not Fail.
                return b.size() == 2 && b[1] == 1 ? TIPVerdict::Match : TIPVerdict::NoMatch;
            }
            // A LOG1 whose code group (the second) is 4.
            const std::size_t first = params.find(')');
            // For "(1)(4)(0)(0)", the first ")" is at 2, rest is "(4)(0)(0)", and the code group
            // "4" matches.
            if (first == std::string_view::npos) return TIPVerdict::NoMatch;
            const std::string_view rest = params.substr(first + 1);
            if (rest.empty() || rest[0] != '(') return TIPVerdict::NoMatch;
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos) return TIPVerdict::NoMatch;
            const std::optional<std::int32_t> code = ParseIPNumber(rest.substr(1, close - 1));
            return code && *code == 4 ? TIPVerdict::Match : TIPVerdict::NoMatch;
        }
        case TIPRequest::ReadProgramBlock: {
            // Recognised by the request's hex appearing anywhere in the parameters, not by the
            // first byte.
            if (expect.RequestHex.empty() || params.find(expect.RequestHex) == std::string_view::npos)
                return TIPVerdict::NoMatch;
            // The parameters without their parentheses.
            const TIPBytes b = HexToBytes(params.substr(1, params.size() - 2));
            // Block data starts at byte 4, after 06, the size byte and the two address bytes.
            if (b.size() < 2) return TIPVerdict::Fail;
            const std::uint8_t size = b[1];
            // The echoed size must not exceed the asked size or the buffer, and the payload must
            // really hold 4 + size bytes.
            if (size > expect.AskedSize || size > kIPBlockBufferSize || b.size() < std::size_t{size} + 4u)
                return TIPVerdict::Fail;
            out.BlockSize = size;
            std::copy_n(b.begin() + 4, size, out.Block.begin());
            return TIPVerdict::Match;
        }
        case TIPRequest::ReadRTC: {
            if (!FirstByteIs(params, "08")) return TIPVerdict::NoMatch;
            const TIPBytes b = AnswerPayload(params);
            // Exactly the command plus a 4-byte little-endian time; another length keeps the wait
            // going.
            if (b.size() != 5) return TIPVerdict::NoMatch;
            out.DeviceTime = U32At(b, 1);
            return TIPVerdict::Match;
        }
        // Only the command byte is checked here.
        case TIPRequest::CloseMasterMode: return FirstByteIs(params, "0B") ? TIPVerdict::Match : TIPVerdict::NoMatch;
        default: return TIPVerdict::NoMatch;
    }
}

bool IPCompactStatus(const TIPBytes& b, TQoStatusData& out) {
    // 12 bytes carry an 8-bit log number; 13 bytes carry a 16-bit one.
    if (b.size() != 12 && b.size() != 13) return false;
    out = TQoStatusData{};
    CopyMask(b, 1, out.ZoneOnGuardMask);
    CopyMask(b, 2, out.LoopOnGuardMask);
    out.AlarmLevel1Status.AlarmMask = b[3];
    CopyMask(b, 4, out.AlarmLevel1Status.LoopMask);
    out.AlarmLevel2Status.AlarmMask = b[5];
    CopyMask(b, 6, out.AlarmLevel2Status.LoopMask);
    out.TroubleStatus.AlarmMask = b[7];
    CopyMask(b, 8, out.TroubleStatus.LoopMask);
    out.WarningStatus.AlarmMask = b[9];
    CopyMask(b, 10, out.WarningStatus.LoopMask);
    // b[11] = 0x34 and b[12] = 0x12 give 0x34 + 256 * 0x12 = 4660.
    out.LogNum = b.size() == 12 ? b[11] : static_cast<std::uint32_t>(b[11] + 256 * b[12]);
    return true;
}
