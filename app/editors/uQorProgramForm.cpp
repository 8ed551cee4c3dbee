/*
 * Implements the program editors' shared base and the text codecs built around it. The base keeps
 * a one-item clipboard: subclasses fill it with StoreInClipBoard and test it with ClipBoardHolds
 * before a paste, and its default service-key stream hooks report failure. Static helpers move
 * line codes between shown and stored values and pack dial numbers into half-bytes. Key codes go
 * through one rule check, KeyCodeFault. CheckKeyCode turns its result into user messages,
 * IsValidKeyCodeText into a silent answer, and TextToKey and KeyToText convert text and key bytes
 * using the same decimal-or-hexadecimal split.
 */
#include "app/editors/uQorProgramForm.h"

#include "app/uMessageSink.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool IsCapitalHexLetter(QChar c) { return c.unicode() >= u'A' && c.unicode() <= u'F'; }

// Value of one hexadecimal digit (either case), or -1.
int HexValue(QChar c) {
    // The full UTF-16 code unit is compared, so a non-ASCII character never yields a digit value.
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    return -1;
}

// Messages shown by CheckKeyCode, one for each fault KeyCodeFault reports except an empty text,
// which is refused silently.
const QString kKeyCodeTooLong = QStringLiteral(
    "Ошибка ввода параметров ключа!  Вводимый код должен содержать не более 7 символов!");
const QString kKeyCodeNot14 = QStringLiteral(
    "Ошибка ввода параметров ключа!  Вводимый код должен состоять из 14 символов!");
const QString kKeyCodeAllZero = QStringLiteral(
    "Ошибка ввода параметров ключа!  Вводимый код не может полностью состоять из символов 0!");
const QString kKeyCodeBadChars = QStringLiteral(
    "Ошибка ввода параметров ключа!  Введенный код содержит недопустимые символы!");

// A decimal code has up to seven characters, one byte each. The hexadecimal form has fourteen
// digits, two per byte. Either way TextToKey fills at most seven bytes.
constexpr int kDecimalKeyMax = 7;
constexpr int kHexKeyLength = 14;

}  // namespace

// ---------------------------------------------------------------- the editor base

TQorProgramForm::TQorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision)
    : QWidget(owner), DevID(ID), DevRevision(Revision) {}

TQorProgramForm::~TQorProgramForm() = default;

// The base holds no service keys, so saving or loading them fails unless a subclass overrides
// these hooks.
bool TQorProgramForm::SaveServiceKeyListToStream(TQoMemoryStream&) { return false; }

bool TQorProgramForm::LoadServiceKeyListFromStream(TQoMemoryStream&) { return false; }

// One family byte plus the image: e.g. a 300-byte PProgramData gives 301.
std::size_t TQorProgramForm::ProgramStreamSize() const { return PProgramData.empty() ? 0 : 1 + PProgramData.size(); }

void TQorProgramForm::StoreInClipBoard(std::uint8_t kind, const std::uint8_t* item, std::size_t size) {
    // A different kind or size empties the clipboard first; an item of the same kind and size is
    // simply overwritten below.
    if (ClipBoard.DataType != kind || ClipBoard.Data.size() != size) ClearClipBoard();
    // Kind 0 marks an empty clipboard, so it is never stored as data.
    if (kind == 0 || item == nullptr) return;
    ClipBoard.Data.assign(item, item + size);
    ClipBoard.DataType = kind;
}

bool TQorProgramForm::ClipBoardHolds(std::uint8_t kind, std::size_t size) const {
    // Kind 0 never matches, not even an empty clipboard whose DataType is also 0.
    return kind != 0 && ClipBoard.DataType == kind && ClipBoard.Data.size() == size;
}

void TQorProgramForm::ClearClipBoard() {
    ClipBoard.DataType = 0;
    ClipBoard.Data.clear();
    // shrink_to_fit gives back the buffer as well as the contents.
    ClipBoard.Data.shrink_to_fit();
}

// ---------------------------------------------------------------- line codes

std::uint8_t TQorProgramForm::LineCodeToByte(std::uint8_t shown) {
    // Shown codes 81 to 95 move up by 128 (81 gives 209) and 177 to 191 move up by 48 (177 gives
    // 225); every other value is stored as shown.
    if (shown >= 81 && shown <= 95) return static_cast<std::uint8_t>(shown + 128);
    if (shown >= 177 && shown <= 191) return static_cast<std::uint8_t>(shown + 48);
    return shown;
}

std::uint8_t TQorProgramForm::ByteToLineCode(std::uint8_t stored) {
    // Undoes LineCodeToByte's two moved ranges: 209 to 223 go back to 81 to 95, and 225 to 239 go
    // back to 177 to 191.
    if (stored >= 209 && stored <= 223) return static_cast<std::uint8_t>(stored - 128);
    if (stored >= 225 && stored <= 239) return static_cast<std::uint8_t>(stored - 48);
    return stored;
}

// ---------------------------------------------------------------- dial numbers

QChar TQorProgramForm::PhoneDigitToChar(std::uint8_t digit) {
    static constexpr char16_t kChars[16] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',
                                            u'8', u'9', u'p', u'w', u' ', u',', u'*', u'#'};
    // Values 10 to 15 give the letters and signs at the end of the table; 16 or more gives a
    // space.
    return digit < 16 ? QChar(kChars[digit]) : QChar(u' ');
}

std::uint8_t TQorProgramForm::CharToPhoneDigit(QChar ch) {
    // The whole character is looked at: a letter outside ASCII never passes
    // for the digit its low byte happens to spell.
    const char16_t u = ch.unicode();
    if (u >= u'0' && u <= u'9') return static_cast<std::uint8_t>(u - u'0');
    // Capital and small p and w are both accepted; any other character, a space included, packs as
    // 0.
    switch (u) {
        case u'p':
        case u'P': return 10;
        case u'w':
        case u'W': return 11;
        case u',': return 13;
        case u'*': return 14;
        case u'#': return 15;
        default: return 0;
    }
}

QString TQorProgramForm::PhoneNumberToText(const TQorPhoneNumber& number) {
    // The count sits in byte 0's low half. E.g. bytes 0x53, 0x21, 0x04 unpack low half first to
    // "351240", and mid(1, 3) yields "512".
    const int n = number[0] & 0x0F;
    if (n == 0) return {};
    QString all;
    all.reserve(16);
    for (const std::uint8_t b : number) {
        all.append(PhoneDigitToChar(b & 0x0F));
        all.append(PhoneDigitToChar(b >> 4));
    }
    // Position 0 is the count's own half-byte, hence the skip.
    return all.mid(1, n);
}

bool TQorProgramForm::TextToPhoneNumber(const QString& text, TQorPhoneNumber& number) {
    if (text.size() > kMaxPhoneDigits) return false;
    // Packing into a zeroed copy leaves number as it was until the whole text is packed.
    TQorPhoneNumber packed{};
    packed[0] = static_cast<std::uint8_t>(text.size());
    // Character i (counted from 1) goes to the high half of byte (i-1)/2 when i is odd and the low
    // half of byte i/2 when i is even. So "512" packs as 0x53, 0x21, with the count 3 in byte 0's
    // low half.
    for (int i = 1; i <= text.size(); ++i) {
        const std::uint8_t digit = CharToPhoneDigit(text.at(i - 1));
        if (i % 2 == 1) packed[(i - 1) / 2] |= static_cast<std::uint8_t>(digit << 4);
        else packed[i / 2] |= digit;
    }
    number = packed;
    return true;
}

// ---------------------------------------------------------------- key codes

bool IsDecimalKeyCode(const QString& text) { return text.isEmpty() || text.at(0) != QChar(u'0'); }

// An empty text also counts as all zero, since all_of holds over no characters.
bool IsAllZeroText(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c == QChar(u'0'); });
}

namespace {

// Listed in the order KeyCodeFault tests them; only the first fault found is reported.
enum class TKeyCodeFault { None, Empty, TooLong, Not14, AllZero, BadChars };

// The first character picks the form, and the length is checked against that form before the zero
// and character rules. A decimal code never starts with "0", so AllZero can only come from
// fourteen zeros. E.g. "12A" is decimal and fails as BadChars, while "0000000000000A" passes.
TKeyCodeFault KeyCodeFault(const QString& text, bool smallHexLetters) {
    if (text.isEmpty()) return TKeyCodeFault::Empty;
    const bool decimal = IsDecimalKeyCode(text);
    if (decimal && text.size() > kDecimalKeyMax) return TKeyCodeFault::TooLong;
    if (!decimal && text.size() != kHexKeyLength) return TKeyCodeFault::Not14;
    if (IsAllZeroText(text)) return TKeyCodeFault::AllZero;
    for (const QChar c : text) {
        if (IsAsciiDigit(c)) continue;
        // Letters pass only in the hexadecimal form, and small a to f only when smallHexLetters is
        // set.
        if (!decimal && (IsCapitalHexLetter(c) || (smallHexLetters && HexValue(c) >= 0))) continue;
        return TKeyCodeFault::BadChars;
    }
    return TKeyCodeFault::None;
}

}  // namespace

bool CheckKeyCode(const QString& text) {
    // An exception thrown while showing a message is swallowed, and the code then counts as
    // invalid.
    try {
        switch (KeyCodeFault(text, false)) {
            case TKeyCodeFault::None: return true;
            // An empty text is refused without any message.
            case TKeyCodeFault::Empty: return false;
            case TKeyCodeFault::TooLong: ShowErrorMessage(kKeyCodeTooLong); return false;
            case TKeyCodeFault::Not14: ShowErrorMessage(kKeyCodeNot14); return false;
            case TKeyCodeFault::AllZero: ShowErrorMessage(kKeyCodeAllZero); return false;
            case TKeyCodeFault::BadChars: ShowErrorMessage(kKeyCodeBadChars); return false;
        }
    } catch (...) {}
    return false;
}

bool IsValidKeyCodeText(const QString& text) {
    // Small hexadecimal letters pass here, unlike in CheckKeyCode.
    const TKeyCodeFault fault = KeyCodeFault(text, true);
    return fault == TKeyCodeFault::None || fault == TKeyCodeFault::Empty;
}

QString KeyToText(const TQoKey& key) {
    QString text;
    // A zero high half in the first byte marks the hexadecimal form, printed as two capital digits
    // per byte. Otherwise each non-zero byte is one character: e.g. 0x31, 0x32, 0x33 then zeros
    // give "123", since 0x31 has high half 3.
    if ((key[0] >> 4) == 0) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (const std::uint8_t b : key) {
            text.append(QChar(kHex[b >> 4]));
            text.append(QChar(kHex[b & 0x0F]));
        }
    } else {
        for (const std::uint8_t b : key)
            if (b != 0) text.append(QChar(b));
    }
    // A key of zero bytes takes the hexadecimal path, prints as zeros and comes back as the empty
    // "no key" text.
    if (IsAllZeroText(text)) return {};
    return text;
}

bool TextToKey(const QString& text, TQoKey& key) {
    if (!IsValidKeyCodeText(text)) return false;
    TQoKey out{};
    if (IsDecimalKeyCode(text)) {
        // Each character's code unit becomes one byte: e.g. "123" gives 0x31, 0x32, 0x33 followed
        // by zero bytes.
        for (int i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text.at(i).unicode());
    } else {
        // Two digits per byte, high digit first, so "0A1B…" gives 0x0A, 0x1B. HexValue cannot
        // return -1 here because IsValidKeyCodeText has already checked every character.
        for (int i = 0; i < kHexKeyLength / 2; ++i)
            out[i] = static_cast<std::uint8_t>(HexValue(text.at(2 * i)) * 16 + HexValue(text.at(2 * i + 1)));
    }
    key = out;
    return true;
}
