/*
 * Turns what Bolva trackers send into TBolvaMessage values, from three forms: text messages ended
 * by "<", fixed-size binary frames starting with "$", and text frames in parentheses. The
 * assemblers cut a byte stream into these units and carry an unfinished tail to the next read,
 * within a fixed bound. Each Decode function takes one unit, resets its output first, then fills
 * the kind, device ID, raw text and reports. Numbers go through the strict parsers here, which
 * refuse signs, blanks, stray characters and overflow, and command characters map to a status of
 * 2, 4 or 5.
 */
#include "receivers/bolva/QoBolvaProtocol.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "receivers/QoLineAssembler.h"

namespace {

// ---- command character tables ----------------------------------------------

constexpr std::string_view kAlarmCommands = "56BDEGHLMNOcde";
// Command characters in the first string give status 5, those in this one give 4, and all others
// give 2; see BolvaCommandStatus.
constexpr std::string_view kTroubleCommands = "78C";

struct TZelkCodeRow {
    char Cmd;
    std::uint16_t Code;
};

// BolvaZelkCode scans this in order. Some characters share a code: 'D' and 'e' both give 208. A
// character not listed falls to kZelkOtherCommand.
constexpr TZelkCodeRow kZelkCodes[] = {
    {'5', 202}, {'6', 203}, {'7', 15},  {'8', 204}, {'9', 205}, {'B', 206}, {'C', 207}, {'D', 208}, {'e', 208},
    {'E', 209}, {'F', 210}, {'G', 211}, {'H', 224}, {'I', 231}, {'J', 232}, {'K', 233}, {'L', 212}, {'M', 212},
    {'N', 213}, {'O', 213}, {'P', 214}, {'Q', 215}, {'R', 216}, {'S', 217}, {'T', 218}, {'U', 219}, {'V', 220},
    {'W', 221}, {'X', 222}, {'Y', 223}, {'a', 234}, {'b', 235}, {'c', 225}, {'d', 226},
};
constexpr std::uint16_t kZelkOtherCommand = 201;

// Gives -1 for anything that is not a hexadecimal digit, and BolvaHex takes that as a refusal.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Goes through uint8_t so a byte above 0x7F gives 128 to 255 rather than a negative value. This
// matches the 0 to 0xFF range that BolvaCommandStatus accepts.
std::int32_t CharCode(char c) { return static_cast<std::uint8_t>(c); }

// The text still to read, taken from the front.
class TTextCursor {
public:
    explicit TTextCursor(std::string_view text) : FRest(text) {}
    std::string_view Rest() const { return FRest; }
    bool Contains(char c) const { return FRest.find(c) != std::string_view::npos; }

    // The characters before the first sep, removed with it; nothing when the
    // separator is missing.
    std::optional<std::string_view> UpTo(char sep) {
        // Example: with "12/ab", UpTo('/') returns "12" and leaves "ab".
        const auto at = FRest.find(sep);
        if (at == std::string_view::npos) return std::nullopt;
        const auto field = FRest.substr(0, at);
        FRest.remove_prefix(at + 1);
        return field;
    }
    // Removes up to count characters.
    void Drop(std::size_t count) { FRest.remove_prefix(std::min(count, FRest.size())); }

private:
    std::string_view FRest;
};

// Characters first..first+count-1 (0-based) of text, as far as they exist.
std::string_view Slice(std::string_view text, std::size_t first, std::size_t count) {
    // substr would throw when first is past the end. An empty view lets the parsers refuse it
    // instead: a degree field "5" with two degree digits leaves empty minutes, which BolvaMinutes
    // rejects.
    if (first >= text.size()) return {};
    return text.substr(first, count);
}

// Example: "55" and "45.1234" give 55 + 45.1234 / 60 = 55.752057, negated when asked. A bad part
// in either gives nothing.
std::optional<double> Degrees(std::string_view degrees, std::string_view minutes, bool negate) {
    const auto d = BolvaDecimal(degrees);
    const auto m = BolvaMinutes(minutes);
    if (!d || !m) return std::nullopt;
    const double v = static_cast<double>(*d) + *m / 60.0;
    return negate ? -v : v;
}

// One ">GG1A/" record of exactly 46 characters.
std::optional<TBolvaReport> DecodeRecord(std::string_view r) {
    // The caller passes exactly kRecordSize characters, so every fixed offset lies inside r.
    // Latitude degrees and minutes sit at 6 and 8 with their sign flag at 15, longitude at 16 and
    // 19 with its flag at 26, speed at 27, direction at 30, the command at 39 and the packet
    // number at 42.
    TBolvaReport rep;
    const auto lat = Degrees(r.substr(6, 2), r.substr(8, 7), r[15] == '1');
    const auto lon = Degrees(r.substr(16, 3), r.substr(19, 7), r[26] == '1');
    const auto speed = BolvaDecimal(r.substr(27, 3));
    const auto direction = BolvaDecimal(r.substr(30, 3));
    const auto packet = BolvaDecimal(r.substr(42, 3));
    if (!lat || !lon || !speed || !direction || !packet) return std::nullopt;
    rep.Latitude = *lat;
    rep.Longitude = *lon;
    rep.Speed = static_cast<std::int32_t>(*speed);
    rep.Direction = static_cast<std::int32_t>(*direction);
    rep.PacketNum = static_cast<std::int32_t>(*packet);
    rep.Cmd = CharCode(r[39]);
    rep.Status = BolvaCommandStatus(rep.Cmd);
    return rep;
}

constexpr std::size_t kRecordSize = 46;

TBolvaDecode DecodePositions(TTextCursor& c, TBolvaMessage& out) {
    // A record is read while a "/" or "#" is left anywhere in the rest, 46 characters at a time.
    // Trailing text with no separator is left unread. Reports already pushed stay in out when a
    // later record fails.
    while (c.Contains('/') || c.Contains('#')) {
        // A separator remains but fewer than 46 characters do, so the record is cut.
        if (c.Rest().size() < kRecordSize) return TBolvaDecode::BadBody;
        const auto rep = DecodeRecord(c.Rest().substr(0, kRecordSize));
        if (!rep) return TBolvaDecode::BadBody;
        out.Reports.push_back(*rep);
        c.Drop(kRecordSize);
    }
    return TBolvaDecode::Ok;
}

// Latitude or longitude field of an RMC sentence and its hemisphere field;
// an empty field leaves the value 0.
bool RmcCoordinate(TTextCursor& c, std::size_t degreeDigits, char negative, double& value) {
    // Both fields must end with a comma before anything is read, so a sentence cut before the
    // hemisphere field fails even when the coordinate is empty.
    const auto field = c.UpTo(',');
    if (!field) return false;
    const auto hemisphere = c.UpTo(',');
    if (!hemisphere) return false;
    if (field->empty()) return true;
    // The minutes are the rest of the field, with as many decimals as the
    // tracker sends (4 or 5 as a rule), each of them read.
    const auto v = Degrees(Slice(*field, 0, degreeDigits), Slice(*field, degreeDigits, std::string_view::npos),
                           !hemisphere->empty() && hemisphere->front() == negative);
    // Example for longitude: "03745.1234" with "W" splits into "037" and "45.1234" and gives
    // -37.752057.
    if (!v) return false;
    value = *v;
    return true;
}

// Speed or course: when the field is not empty, the whole number before its
// ".", which must come before the next field.
bool RmcWhole(TTextCursor& c, std::int32_t& value) {
    // The comma is looked for but not required, so the last field may run to the end. Example:
    // "12.5,90.0" gives 12 here and 90 on the next call. A value with no "." or above the int32
    // range fails.
    const auto rest = c.Rest();
    const auto comma = rest.find(',');
    const auto field = rest.substr(0, comma);
    if (!field.empty()) {
        const auto dot = field.find('.');
        if (dot == std::string_view::npos) return false;
        const auto v = BolvaDecimal(field.substr(0, dot));
        if (!v || *v > std::numeric_limits<std::int32_t>::max()) return false;
        value = static_cast<std::int32_t>(*v);
    }
    c.Drop(comma == std::string_view::npos ? rest.size() : comma + 1);
    return true;
}

TBolvaDecode DecodeNmea(TTextCursor& c, TBolvaMessage& out) {
    // Without a "/" in the body there is nothing to report, so this returns Ok with no reports.
    if (!c.Contains('/')) return TBolvaDecode::Ok;
    const auto head = c.Rest();
    // The head is a three-digit packet number followed by the command character. The first nine
    // characters are then dropped, so the sentence must follow them directly.
    if (head.size() < 4) return TBolvaDecode::BadBody;
    const auto packet = BolvaDecimal(head.substr(0, 3));
    if (!packet) return TBolvaDecode::BadBody;
    TBolvaReport rep;
    rep.PacketNum = static_cast<std::int32_t>(*packet);
    rep.Cmd = CharCode(head[3]);
    rep.Status = BolvaCommandStatus(rep.Cmd);
    c.Drop(9);
    constexpr std::string_view kRmc = "$GPRMC,";
    // When the sentence is not RMC, the report keeps only its packet number, command and status,
    // with the other fields at their defaults.
    if (c.Rest().substr(0, kRmc.size()) == kRmc) {
        c.Drop(kRmc.size());
        // After "$GPRMC," the time and fix status are skipped. Then come latitude and its
        // hemisphere, longitude and its hemisphere, then speed and course.
        if (!c.UpTo(',') || !c.UpTo(',')) return TBolvaDecode::BadBody;  // time, status
        if (!RmcCoordinate(c, 2, 'S', rep.Latitude)) return TBolvaDecode::BadBody;
        if (!RmcCoordinate(c, 3, 'W', rep.Longitude)) return TBolvaDecode::BadBody;
        if (!RmcWhole(c, rep.Speed) || !RmcWhole(c, rep.Direction)) return TBolvaDecode::BadBody;
    }
    out.Reports.push_back(rep);
    return TBolvaDecode::Ok;
}

TBolvaDecode DecodeOtherObject(TTextCursor& c, TBolvaMessage& out) {
    // The body is a hexadecimal object ID, then "/", then a flag character. A "0" flag gives
    // command 'E' with status 5; anything else gives 'F' with status 2.
    const auto id = c.UpTo('/');
    if (!id) return TBolvaDecode::BadBody;
    const auto intID = BolvaHex(*id);
    if (!intID || c.Rest().empty()) return TBolvaDecode::BadBody;
    out.IntID = *intID;
    const bool lost = c.Rest().front() == '0';
    out.Cmd = lost ? 'E' : 'F';
    out.Status = lost ? 5 : 2;
    return TBolvaDecode::Ok;
}

// Packed BCD: 0x47 gives 47.
unsigned Bcd(std::uint8_t b) { return 10u * (b >> 4) + (b & 0x0Fu); }

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

std::uint8_t BolvaCommandStatus(int cmd) {
    // Any value outside one byte, such as a negative code, gives 2 with no table lookup. Examples:
    // 'B' gives 5, '8' gives 4, 'A' gives 2.
    if (cmd < 0 || cmd > 0xFF) return 2;
    const char c = static_cast<char>(cmd);
    if (kAlarmCommands.find(c) != std::string_view::npos) return 5;
    if (kTroubleCommands.find(c) != std::string_view::npos) return 4;
    return 2;
}

std::uint16_t BolvaZelkCode(int cmd) {
    for (const auto& row : kZelkCodes) {
        // Compared as codes 0 to 255, so cmd must come through CharCode to match characters above
        // 0x7F.
        if (CharCode(row.Cmd) == cmd) return row.Code;
    }
    return kZelkOtherCommand;
}

std::optional<std::int64_t> BolvaDecimal(std::string_view text) {
    // Accepts ASCII digits only, with no sign or blanks; "007" gives 7.
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // The check runs before multiplying and fails exactly when v * 10 + d would pass the int64
        // maximum.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> BolvaHex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = HexDigit(c);
        // A set top nibble means the next shift would lose bits, so at most 16 significant digits
        // are read. Leading zeros cost nothing.
        if (d < 0 || (v >> 60) != 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    // A value with the top bit set comes back negative: "FFFFFFFFFFFFFFFF" gives -1.
    return static_cast<std::int64_t>(v);
}

std::optional<double> BolvaMinutes(std::string_view text) {
    bool digit = false;
    bool dot = false;
    // Accepts digits with at most one ".", as in "45.1234", "12." or ".5". A sign, an exponent, a
    // second dot or any other character fails.
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return std::nullopt;
        }
    }
    // An empty text or a lone "." ends here.
    if (!digit) return std::nullopt;
    // from_chars reads the C locale's form whatever the process locale is; a
    // text like "12." or ".5" is completed so that every digit form reads.
    std::string s(text);
    if (s.front() == '.') s.insert(s.begin(), '0');
    if (s.back() == '.') s.push_back('0');
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    // The whole completed text must be consumed, so no character may remain after the number.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

TBolvaDecode DecodeBolvaText(std::string_view msg, TBolvaMessage& out) {
    // out starts empty on every call. On failure it holds only what this call set before the
    // failing step.
    out = TBolvaMessage{};
    struct TMarker {
        std::string_view Text;
        TBolvaMsgKind Kind;
    };
    static constexpr TMarker kMarkers[] = {
        {">GG1A/", TBolvaMsgKind::Positions},
        {">GG3A/", TBolvaMsgKind::Nmea},
        {">BTID/", TBolvaMsgKind::IntID},
        {">BTIO/", TBolvaMsgKind::OtherObject},
    };
    const TMarker* marker = nullptr;
    std::size_t at = std::string_view::npos;
    // Markers are tried in table order. The first one found anywhere in msg wins, even when
    // another marker lies earlier in the text.
    for (const auto& m : kMarkers) {
        at = msg.find(m.Text);
        if (at != std::string_view::npos) {
            marker = &m;
            break;
        }
    }
    if (!marker) return TBolvaDecode::Ignored;
    out.Kind = marker->Kind;
    // The decimal device ID and "/" come after the marker, and Raw keeps the body that follows.
    // Example: ">GG1A/123/..." gives DeviceID 123.
    TTextCursor c(msg.substr(at + marker->Text.size()));
    const auto idText = c.UpTo('/');
    if (!idText) return TBolvaDecode::BadHead;
    const auto id = BolvaDecimal(*idText);
    if (!id) return TBolvaDecode::BadHead;
    out.DeviceID = *id;
    out.Raw = std::string(c.Rest());
    switch (out.Kind) {
        case TBolvaMsgKind::Positions: return DecodePositions(c, out);
        case TBolvaMsgKind::Nmea: return DecodeNmea(c, out);
        case TBolvaMsgKind::IntID: {
            // The whole body must be hexadecimal, and an empty body fails.
            const auto intID = BolvaHex(c.Rest());
            if (!intID) return TBolvaDecode::BadBody;
            out.IntID = *intID;
            return TBolvaDecode::Ok;
        }
        case TBolvaMsgKind::OtherObject: return DecodeOtherObject(c, out);
        default: return TBolvaDecode::Ignored;
    }
}

TBolvaDecode DecodeBolvaDollarFrame(const std::uint8_t* data, std::size_t size, TBolvaMessage& out) {
    out = TBolvaMessage{};
    if (size == 0 || data[0] != '$') return TBolvaDecode::Ignored;
    out.Kind = TBolvaMsgKind::Binary;
    // A shorter input is copied into a zeroed frame, so missing bytes read as 0 rather than past
    // the end.
    std::uint8_t f[kBolvaDollarFrameSize] = {};
    std::copy_n(data, std::min(size, kBolvaDollarFrameSize), f);

    std::int64_t id = 0;
    // Bytes 1 to 5 hold ten BCD digits: 12 34 56 78 90 gives 1234567890.
    for (int i = 1; i <= 5; ++i) id = id * 100 + Bcd(f[i]);
    out.DeviceID = id;
    // Raw is the hexadecimal text of every byte given, including any beyond the frame size.
    out.Raw.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.Raw.push_back(kHexUpper[data[i] >> 4]);
        out.Raw.push_back(kHexUpper[data[i] & 0x0F]);
    }

    TBolvaReport rep;
    // Latitude: degrees, then minutes x 10000 in six digits.
    const unsigned latMinutes = Bcd(f[16]) * 10000u + Bcd(f[17]) * 100u + Bcd(f[18]);
    // Example: bytes 55 45 12 34 give latMinutes 451234, which is 45.1234 minutes, so 55 + 45.1234
    // / 60 = 55.752057.
    rep.Latitude = static_cast<double>(Bcd(f[15])) + (latMinutes / 10000.0) / 60.0;
    // Longitude: DDDMMmmmm in bytes 19-22 and the high nibble of byte 23.
    const std::uint64_t lon = ((static_cast<std::uint64_t>(Bcd(f[19])) * 100 + Bcd(f[20])) * 100 + Bcd(f[21])) * 10000 +
                              Bcd(f[22]) * 100u + (f[23] >> 4) * 10u;
    // Example: bytes 03 74 51 23 with a high nibble of 4 give lon 374512340. That is 37 degrees
    // and 4512340 / 100000 = 45.1234 minutes, so 37.752057. The fifth minute decimal is always 0.
    rep.Longitude = static_cast<double>(lon / 10000000u) + (static_cast<double>(lon % 10000000u) / 100000.0) / 60.0;
    // A clear bit 1 of byte 23 negates the latitude, and a clear bit 2 negates the longitude.
    if ((f[23] & 0x02) == 0) rep.Latitude = -rep.Latitude;
    if ((f[23] & 0x04) == 0) rep.Longitude = -rep.Longitude;
    // Example: 10 gives (1850 + 50) / 100 = 19.
    rep.Speed = static_cast<std::int32_t>((f[24] * 185u + 50u) / 100u);  // knots x 1.85, rounded
    rep.Direction = f[25] * 2;
    const std::uint8_t s = f[28];
    // Bit 2 comes first. With it clear, a clear bit 0 gives 4 whatever bits 3 to 5 hold. Cmd is
    // never set for this frame.
    if (s & 0x04) {
        rep.Status = 5;
    } else if ((s & 0x01) == 0) {
        rep.Status = 4;
    } else {
        rep.Status = (s & 0x38) ? 4 : 2;  // trouble bits 3, 4, 5
    }
    out.Reports.push_back(rep);
    return TBolvaDecode::Ok;
}

TBolvaDecode DecodeBolvaParenFrame(std::string_view frame, TBolvaMessage& out) {
    out = TBolvaMessage{};
    // Example: "(123,1,U01,7)" gives DeviceID 123, Cmd '5' and status 5. Only text up to the first
    // ")" is read.
    if (frame.empty() || frame.front() != '(') return TBolvaDecode::Ignored;
    out.Kind = TBolvaMsgKind::Paren;
    const auto close = frame.find(')');
    if (close == std::string_view::npos) return TBolvaDecode::BadHead;
    TTextCursor c(frame.substr(1, close - 1));
    const auto idText = c.UpTo(',');
    if (!idText) return TBolvaDecode::BadHead;
    const auto id = BolvaDecimal(*idText);
    if (!id) return TBolvaDecode::BadHead;
    const auto one = c.UpTo(',');
    const auto second = one ? *one : c.Rest();
    // The second field must be exactly "1", whether or not a comma follows it.
    if (second != "1") return TBolvaDecode::BadHead;
    out.DeviceID = *id;
    out.Raw = std::string(frame.substr(0, close + 1));
    if (!one) return TBolvaDecode::Ok;  // no command
    const auto command = c.UpTo(',');
    // Any command other than "U01", an empty one included, leaves the message with no command or
    // status.
    if ((command ? *command : c.Rest()) != "U01") return TBolvaDecode::Ok;
    std::string_view p1;
    if (command) {
        const auto field = c.UpTo(',');
        p1 = field ? *field : c.Rest();
    }
    std::int64_t value = 0;
    // A missing or empty first parameter reads as 0.
    if (!p1.empty()) {
        const auto v = BolvaDecimal(p1);
        if (!v) return TBolvaDecode::BadBody;
        value = *v;
    }
    // Values other than 7 and 8 leave Cmd unset, yet every U01 frame gets status 5.
    if (value == 7) out.Cmd = '5';
    if (value == 8) out.Cmd = '7';
    out.Status = 5;
    return TBolvaDecode::Ok;
}

TBolvaDecode DecodeBolvaFrame(const std::uint8_t* data, std::size_t size, TBolvaMessage& out) {
    out = TBolvaMessage{};
    if (size == 0) return TBolvaDecode::Ignored;
    // The first byte alone picks the decoder, and any other first byte is ignored.
    if (data[0] == '$') return DecodeBolvaDollarFrame(data, size, out);
    if (data[0] == '(') return DecodeBolvaParenFrame({reinterpret_cast<const char*>(data), size}, out);
    return TBolvaDecode::Ignored;
}

std::vector<std::string> TBolvaTextAssembler::Feed(const std::uint8_t* data, std::size_t size) {
    // The read is looked at where it lies; only what follows its last "<"
    // is kept, and never more than kMaxCarry of it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> messages;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('<', start);
        if (end == std::string_view::npos) break;
        // The first message of a read starts with the text carried from before, even when "<" is
        // the read's first byte. Example: carried "ab" and a read of "c<de<<f" give "abc" and
        // "de". The empty piece between "<<" is dropped, and "f" is carried.
        if (start == 0 && !FPending.empty()) {
            messages.emplace_back(FPending).append(text.substr(0, end));
        } else if (end > start) {
            messages.emplace_back(text.substr(start, end - start));
        }
        // Only the first message uses the carried text, so it is cleared once here.
        if (start == 0) Keep({});
        start = end + 1;
    }
    const std::string_view tail = text.substr(start);
    // When the carried text and this read together would pass kMaxCarry, everything carried is
    // dropped, not only the new part.
    if (start == 0) {
        // No "<" in the read: the unended message grows, up to the limit.
        if (FPending.size() + tail.size() > kMaxCarry) Keep({});
        else if (!tail.empty()) Keep(tail, true);
    } else {
        // A tail longer than kMaxCarry is dropped whole.
        Keep(tail.size() > kMaxCarry ? std::string_view{} : tail);
    }
    return messages;
}

void TBolvaTextAssembler::Keep(std::string_view text, bool append) {
    // Without append, the new text replaces what was carried.
    if (!append) FPending.clear();
    if (FPending.empty() && text.empty()) {
        std::string().swap(FPending);  // nothing waits: nothing held
        return;
    }
    ReserveWithin(FPending, FPending.size() + text.size(), kMaxCarry);
    FPending.append(text);
}

std::vector<std::string> SplitBolvaText(std::string_view text) {
    // Each call gets a fresh assembler, so text after the last "<" is dropped with it and nothing
    // carries between calls.
    TBolvaTextAssembler a;
    return a.Feed(text);
}

std::vector<std::vector<std::uint8_t>> TBolvaFrameAssembler::Feed(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> frames;
    // A piece at a time: what is left of a piece is less than one frame, so
    // the buffer never holds more than that and a piece.
    if (size != 0 && FPending.capacity() < kCapacity) FPending.reserve(kCapacity);
    while (size > 0) {
        // Each piece fills the buffer up to kCapacity, and Scan removes what it consumed before
        // the next piece.
        const std::size_t take = std::min(size, kCapacity - FPending.size());
        FPending.insert(FPending.end(), data, data + take);
        data += take;
        size -= take;
        Scan(frames);
    }
    // An empty buffer gives its memory back, so an idle assembler holds no allocation.
    if (FPending.empty()) std::vector<std::uint8_t>().swap(FPending);
    return frames;
}

void TBolvaFrameAssembler::Scan(std::vector<std::vector<std::uint8_t>>& frames) {
    const auto begin = FPending.begin();
    const std::size_t n = FPending.size();
    std::size_t pos = 0;
    while (pos < n) {
        const std::uint8_t b = FPending[pos];
        // A "$" starts a frame of fixed size, taken whatever its bytes hold.
        if (b == '$') {
            // A partial "$" frame stays at the front for the next read.
            if (n - pos < kBolvaDollarFrameSize) break;
            frames.emplace_back(begin + static_cast<std::ptrdiff_t>(pos),
                                begin + static_cast<std::ptrdiff_t>(pos + kBolvaDollarFrameSize));
            pos += kBolvaDollarFrameSize;
        } else if (b == '(') {
            // The search for ")" spans at most kBolvaMaxParenFrame bytes, the "(" included.
            const std::size_t limit = std::min(n, pos + kBolvaMaxParenFrame);
            const auto first = begin + static_cast<std::ptrdiff_t>(pos);
            const auto close = std::find(first + 1, begin + static_cast<std::ptrdiff_t>(limit), ')');
            if (close != begin + static_cast<std::ptrdiff_t>(limit)) {
                frames.emplace_back(first, close + 1);
                pos = static_cast<std::size_t>(close - begin) + 1;
            } else if (n - pos >= kBolvaMaxParenFrame) {
                ++pos;  // no ")" within the longest frame: not a frame
            } else {
                // There is no ")" yet and fewer bytes than the longest frame, so the frame waits
                // for more input.
                break;
            }
        } else {
            // Bytes outside any frame are skipped one at a time.
            ++pos;
        }
    }
    // Consumed bytes are removed in a single erase after the scan, so the iterators used above
    // stay valid throughout it.
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(pos));
}
