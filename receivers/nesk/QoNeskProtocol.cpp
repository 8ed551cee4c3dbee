/*
 * Cuts the serial byte stream into records, checks and decodes them, and builds the time reply.
 * Bytes fed to TNeskRecordAssembler::Feed come out as record texts, which DecodeNeskRecord turns
 * into a heartbeat or an event value or rejects whole. NeskCheckByte serves both the check of kind
 * "8" records and the time reply that NeskTimeReply builds from a day-count time.
 */
#include "receivers/nesk/QoNeskProtocol.h"

#include <chrono>
#include <cmath>

#include "core/QoCRC.h"

namespace {

constexpr std::size_t kShortRecord = 20;
constexpr std::size_t kLongRecord = 34;
constexpr std::size_t kCheckedPart = 32;

// Upper and lower case both count, so "a3" and "A3" give the same byte; -1 marks anything else.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads decimal fields at 1-based positions; the first bad field sticks.
class TDecimalReader {
public:
    explicit TDecimalReader(std::string_view text) : FText(text) {}
    // Reads the inclusive 1-based span first..last, so (8, 11) reads text[7] to text[10]. A span
    // off the text or a non-digit gives 0 and clears Ok for good. Spans are at most four digits,
    // so the value fits.
    std::int32_t operator()(std::size_t first, std::size_t last) {
        if (first == 0 || last < first || last > FText.size()) {
            FOk = false;
            return 0;
        }
        std::int32_t value = 0;
        for (std::size_t i = first - 1; i < last; ++i) {
            const char c = FText[i];
            if (c < '0' || c > '9') {
                FOk = false;
                return 0;
            }
            value = value * 10 + (c - '0');
        }
        return value;
    }
    bool Ok() const { return FOk; }

private:
    std::string_view FText;
    bool FOk = true;
};

void AppendTwoDigits(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

// At most 255 characters count, since the length passes as a byte.
std::uint8_t NeskCheckByte(std::string_view text) {
    // Every byte stands for the character of the same code.
    std::u16string chars;
    for (const char c : text.substr(0, 255)) chars.push_back(static_cast<unsigned char>(c));
    return CalcCrc8(chars.data(), static_cast<std::uint8_t>(chars.size()));
}

TNeskRecord DecodeNeskRecord(std::string_view text) {
    TNeskRecord invalid;
    if (text.empty()) return invalid;
    const char type = text[0];

    if (type == '1' || type == '7') {
        // A heartbeat needs 20 characters, "011" after the type and '@' at index 15; its other
        // characters are not read.
        if (text.size() != kShortRecord || text.substr(1, 3) != "011" || text[15] != '@') return invalid;
        TNeskRecord r;
        r.Kind = TNeskRecordKind::Heartbeat;
        r.Type = type;
        r.TimeRequired = type == '7';
        return r;
    }

    if (type != '5' && type != '8' && type != '9') return invalid;
    if (text.size() != (type == '8' ? kLongRecord : kShortRecord)) return invalid;
    // The two hex digits at indices 32 and 33 must equal the check byte of the first 32
    // characters.
    if (type == '8') {
        const int hi = HexDigit(text[32]);
        const int lo = HexDigit(text[33]);
        if (hi < 0 || lo < 0) return invalid;
        if (NeskCheckByte(text.substr(0, kCheckedPart)) != static_cast<std::uint8_t>(hi << 4 | lo)) return invalid;
    }
    if (type == '5' && text.substr(5, 2) != "18") return invalid;

    TNeskRecord r;
    r.Type = type;
    TDecimalReader f(text);
    r.ReceiverNum = static_cast<std::uint8_t>(f(2, 3));
    r.LineNum = static_cast<std::uint8_t>(f(4, 4));
    // Kind "5" has "18" where the other kinds carry the level, so its level is fixed at 100.
    r.ReceiveLevel = type == '5' ? 100 : static_cast<std::uint8_t>(f(6, 7));
    r.Account = static_cast<std::uint16_t>(f(8, 11));
    switch (text[11]) {
        case 'E': r.Msg.Mode = kNeskQualifierE; break;
        case 'R': r.Msg.Mode = kNeskQualifierR; break;
        case 'P': r.Msg.Mode = kNeskQualifierP; break;
        default: return invalid;
    }
    r.Msg.Code = f(13, 15);
    r.Msg.Arg1 = f(16, 17);
    r.Msg.Arg2 = f(18, 20);
    if (!f.Ok()) return invalid;
    r.Kind = TNeskRecordKind::Event;
    r.TimeRequired = type == '8';
    return r;
}

std::array<std::uint8_t, kNeskTimeReplySize> NeskTimeReply(double now) {
    using namespace std::chrono;
    // To the millisecond first, so a time a hair below a whole second does
    // not lose that second to the floor below.
    const double msValue = std::isfinite(now) ? now * 86400000.0 : 0.0;
    // The clamp to plus or minus 1e15 ms keeps llround in range. For example, 0.5 - 1e-12 days
    // rounds to 43200000 ms, which gives 12:00:00 and not 11:59:59.
    const auto ms = static_cast<std::int64_t>(std::llround(msValue < -1e15 ? -1e15 : msValue > 1e15 ? 1e15 : msValue));
    std::int64_t days = ms / 86400000;
    std::int64_t inDay = ms % 86400000;
    // Floor division for times before the epoch: -0.25 gives -21600000 ms, which becomes day -1 at
    // 18:00:00, that is 1899-12-29.
    if (inDay < 0) {
        inDay += 86400000;
        --days;
    }
    const year_month_day date{sys_days{year{1899} / December / 30} + std::chrono::days{days}};
    const auto seconds = static_cast<unsigned>(inDay / 1000);

    std::string text = "6";
    AppendTwoDigits(text, seconds % 60);
    AppendTwoDigits(text, seconds / 60 % 60);
    AppendTwoDigits(text, seconds / 3600);
    AppendTwoDigits(text, static_cast<unsigned>(date.day()));
    AppendTwoDigits(text, static_cast<unsigned>(date.month()));
    const int y = static_cast<int>(date.year());
    AppendTwoDigits(text, static_cast<unsigned>(((y % 100) + 100) % 100));

    std::array<std::uint8_t, kNeskTimeReplySize> reply{};
    for (std::size_t i = 0; i < text.size(); ++i) reply[i] = static_cast<std::uint8_t>(text[i]);
    reply[13] = NeskCheckByte(text);
    reply[14] = kNeskTerminator;
    return reply;
}

// ---- record assembly -------------------------------------------------------

TNeskRecordAssembler::Result TNeskRecordAssembler::Feed(std::uint8_t byte) {
    // The text moves to FDone by swap, and FText is cleared because it now holds the previous
    // record. An empty record still yields Record, and the decoder rejects it.
    if (byte == kNeskTerminator) {
        if (FOverlong) {
            FOverlong = false;
            return Result::Overlong;
        }
        FDone.swap(FText);
        FText.clear();
        return Result::Record;
    }
    if (FOverlong) return Result::None;
    // The 65th character marks the record overlong and drops what was kept; the following bytes
    // are ignored until the next terminator.
    if (FText.size() >= kMaxRecord) {
        FOverlong = true;
        FText.clear();
        return Result::None;
    }
    FText.push_back(static_cast<char>(byte));
    return Result::None;
}

void TNeskRecordAssembler::Clear() {
    FText.clear();
    FDone.clear();
    FOverlong = false;
}
