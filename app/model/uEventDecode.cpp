/*
 * Turns a 21-byte event record into a category and a Russian sentence. GetEventText first handles
 * codes 6, 7 and 39, whose sentence depends on several arguments. For other codes it looks the
 * code up in kEvents and builds the sentence by the row's TTextKind; codes missing from the table
 * get a hexadecimal "unknown" text. Tamper and peripheral-link rows append GetEventSourceText,
 * which picks one of two source tables by the record's ID. ReadEventLogRecords cuts a stream into
 * whole records for these functions, and nothing but the constant tables is shared between calls.
 */
#include "app/model/uEventDecode.h"

#include "core/QoStream.h"

#include <array>
#include <cstdio>

namespace {

// How a code's sentence is made from its record.
enum class TTextKind {
    Plain,       // the head alone
    LoopOrMask,  // Arg1 > 0: "head (one: Arg1)", else "head (many: loops)"
    Number,      // "head (one: Arg1)"
    WithSource,  // the head, then the source text
};

// One row per event code. Head is nullptr for codes 6, 7 and 39, which GetEventText builds before
// it reaches the table, so those rows only serve GetEventCategory. One is read by the Number and
// LoopOrMask kinds; Many is read only by LoopOrMask.
struct TEventRow {
    std::uint8_t Code;
    TQorEventCategory Category;
    TTextKind Kind;
    const char* Head;
    const char* One = nullptr;   // label of a single number
    const char* Many = nullptr;  // label of a loop list
};

// Codes 6, 7 and 39 take more than one pattern; they are made below.
constexpr TEventRow kEvents[] = {
    {1, ecNotification, TTextKind::Plain, "Включение прибора"},
    {2, ecFault, TTextKind::Plain, "Горячий сбой прибора"},
    {3, ecNotification, TTextKind::Plain, "Отключение прибора"},
    {4, ecNotification, TTextKind::Plain, "Переход в режим программирования прибора"},
    {5, ecNotification, TTextKind::Plain, "Установка часов прибора"},
    {6, ecArming, TTextKind::Plain, nullptr},
    {7, ecDisarming, TTextKind::Plain, nullptr},
    {8, ecNotification, TTextKind::Number, "Предъявление ключа \"ГЗ\"", "ключ"},
    {9, ecNotification, TTextKind::Number, "Предъявление ключа \"Монтер\"", "ключ"},
    {10, ecFault, TTextKind::LoopOrMask, "Неисправность - обрыв шлейфа", "шлейф", "шлейфы"},
    {11, ecFault, TTextKind::LoopOrMask, "Неисправность - КЗ шлейфа", "шлейф", "шлейфы"},
    {12, ecNotification, TTextKind::LoopOrMask, "Нормализация из неисправности", "шлейф", "шлейфы"},
    {13, ecFault, TTextKind::Plain, "Нет сети 220В"},
    {14, ecNotification, TTextKind::Plain, "Восстановление сети 220В"},
    {15, ecFault, TTextKind::Plain, "Разряд АКБ"},
    {16, ecNotification, TTextKind::Plain, "Восстановление АКБ"},
    {17, ecAlarm, TTextKind::LoopOrMask, "Сработка тревожного шлейфа", "шлейф", "шлейфы"},
    {18, ecAlarm, TTextKind::LoopOrMask, "Принуждение", "зона", "зоны"},
    {19, ecAlarm, TTextKind::LoopOrMask, "Пожар", "шлейф", "шлейфы"},
    {20, ecNotification, TTextKind::LoopOrMask, "Нормализация из пожара", "шлейф", "шлейфы"},
    {21, ecAlarm, TTextKind::LoopOrMask, "Тревога - обрыв шлейфа", "шлейф", "шлейфы"},
    {22, ecAlarm, TTextKind::LoopOrMask, "Тревога - КЗ шлейфа", "шлейф", "шлейфы"},
    {23, ecAlarm, TTextKind::LoopOrMask, "Тревога - сработка датчика", "шлейф", "шлейфы"},
    {24, ecNotification, TTextKind::LoopOrMask, "Нормализация из тревоги", "шлейф", "шлейфы"},
    {25, ecAlarm, TTextKind::WithSource, "Сработка тампера"},
    {26, ecNotification, TTextKind::WithSource, "Нормализация тампера"},
    {27, ecAlarm, TTextKind::Plain, "Подбор ключа"},
    {28, ecFault, TTextKind::WithSource, "Связь с периферийным устройством потеряна"},
    {29, ecNotification, TTextKind::WithSource, "Связь с периферийным устройством восстановлена"},
    {30, ecFault, TTextKind::Number, "Верификация пожарного шлейфа", "шлейф"},
    {31, ecNotification, TTextKind::Number, "Запуск задержки активатора", "активатор"},
    {32, ecNotification, TTextKind::Number, "Включение активатора", "активатор"},
    {33, ecNotification, TTextKind::Number, "Выключение активатора", "активатор"},
    {34, ecAlarm, TTextKind::Number, "Тревога сирены", "сирена"},
    {35, ecNotification, TTextKind::Number, "Нормализация сирены", "сирена"},
    {38, ecNotification, TTextKind::Plain, "Обновление версии ПО прибора"},
    {39, ecAccessControl, TTextKind::Plain, nullptr},
    {40, ecFault, TTextKind::Number, "Сбой контроллера", "код"},
    {41, ecNotification, TTextKind::Plain, "Установка пароля прибора"},
};

// Linear search over the table. The codes 0, 36 and 37, anything above 41, and the link records
// 254 and 255 have no row and give nullptr.
const TEventRow* FindEvent(std::uint8_t code) {
    for (const TEventRow& row : kEvents)
        if (row.Code == code) return &row;
    return nullptr;
}

std::string Num(unsigned value) { return std::to_string(value); }

// "head (label: value)"
std::string Bracketed(const char* head, const char* label, const std::string& value) {
    return std::string(head) + " (" + label + ": " + value + ")";
}

// Arg1 holds the key number, and 0 means the change was automatic, so only the loop mask in Arg3
// is shown. For example, Arg1 = 5, Arg2 = 2 and mask bits 0 and 2 give "byKey (ключ: 5, зона: 2,
// шлейфы: 1,3)".
std::string ArmingText(const TQoEventMsg& msg, const char* automatic, const char* byKey) {
    if (msg.Arg1 == 0) return Bracketed(automatic, "шлейфы", LoopMaskToText(msg.Arg3));
    return std::string(byKey) + " (ключ: " + Num(msg.Arg1) + ", зона: " + Num(msg.Arg2) +
           ", шлейфы: " + LoopMaskToText(msg.Arg3) + ")";
}

// Prints the code in uppercase hexadecimal with no prefix, so code 200 gives "C8".
std::string UnknownText(std::uint8_t code) {
    // Two hex digits of a byte plus the terminator fit in 4 chars.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(code));
    return Bracketed("Неизвестное событие", "код", hex);
}

// A source by its kind: a fixed name, or a name followed by a number.
struct TSourceRow {
    std::uint8_t First, Last;  // the range of the kind byte
    const char* Name;          // nullptr: the device itself (no text)
    bool Numbered;
};

// A device's own bus: Arg2 is the peripheral's address; numbered ones count
// from 1 at the first address of their range.
constexpr TSourceRow kBusSources[] = {
    {0x00, 0x00, nullptr, false},
    {0x10, 0x10, nullptr, false},
    {0x18, 0x18, nullptr, false},
    {0x60, 0x60, nullptr, false},
    {0x20, 0x23, "клавиатура Kelda №", true},
    {0x24, 0x27, "клавиатура Kelda-2 №", true},
    {0x28, 0x2B, "клавиатура Kelda-2 №", true},
    {0x30, 0x30, "модуль Mirta", false},
    {0x31, 0x31, "модуль Sivra", false},
    {0x32, 0x32, "модуль Dalma", false},
    {0x33, 0x33, "модуль Sorel", false},
    {0x34, 0x34, "модуль Fenta", false},
    {0x38, 0x38, "модуль Norva", false},
    {0x50, 0x53, "модуль Tessa №", true},
    {0x54, 0x56, "модуль Galvo №", true},
};

// A hub's log: Arg1 is the kind of the source, Arg2 its number.
constexpr TSourceRow kHubSources[] = {
    {0x00, 0x00, nullptr, false},
    {0x10, 0x10, "прибор Pelna №", true},
    {0x18, 0x18, "прибор Vistor-K №", true},
    {0x20, 0x20, "клавиатура Kelda №", true},
    {0x24, 0x24, "клавиатура Kelda-2 №", true},
    {0x28, 0x28, "клавиатура Kelda-2 №", true},
    {0x30, 0x30, "модуль Mirta", false},
    {0x31, 0x31, "модуль Sivra", false},
    {0x32, 0x32, "модуль Dalma", false},
    {0x33, 0x33, "модуль Sorel", false},
    {0x34, 0x34, "модуль Fenta", false},
    {0x38, 0x38, "модуль Norva", false},
    {0x50, 0x50, "модуль Tessa №", true},
    {0x54, 0x54, "модуль Galvo №", true},
    {0x60, 0x60, "блок питания №", true},
};

// Records of a hub's log carry the number of the hub's device (0 to 32)
// where the others carry a device ID.
constexpr std::uint32_t kHubSourceMaxID = 32;

// Returns the text of the first row whose range holds kind: empty for a nameless row, the bare
// name, or the name plus a number. With fromRangeStart the number is kind's place in its range, so
// kind 0x22 in the 0x20–0x23 row gives the name plus "3". Otherwise the passed number is used. A
// kind matching no row gives the unknown-device text.
template <std::size_t N>
std::string SourceName(const TSourceRow (&table)[N], std::uint8_t kind, unsigned number, bool fromRangeStart) {
    for (const TSourceRow& row : table) {
        if (kind < row.First || kind > row.Last) continue;
        if (row.Name == nullptr) return std::string();
        if (!row.Numbered) return row.Name;
        return row.Name + Num(fromRangeStart ? kind - row.First + 1u : number);
    }
    return "неизвестный прибор";
}

}  // namespace

// Codes without a table row fall back to ecNotification.
int GetEventCategory(const TQoEventMsg& Msg) {
    const TEventRow* row = FindEvent(Msg.Code);
    return row != nullptr ? row->Category : ecNotification;
}

// Bit b of byte i stands for loop 8*i + b + 1, so bytes {0x05, 0x01} give "1,3,9". Each number is
// appended with a leading comma, and the first comma is dropped at the end.
std::string LoopMaskToText(const TQoLoopMask& Mask) {
    std::string text;
    for (std::size_t byte = 0; byte < Mask.size(); ++byte)
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((Mask[byte] >> bit) & 1u) text += "," + Num(static_cast<unsigned>(8 * byte + bit + 1));
    return text.empty() ? "0" : text.substr(1);
}

// An ID above kHubSourceMaxID marks a device's own record. Its Arg2 is a bus address numbered from
// its range start, so the number argument is unused. Otherwise the record is a hub's, with the
// kind in Arg1 and the number in Arg2.
std::string GetEventSourceText(const TQoEventMsg& Msg) {
    const std::string name = Msg.ID > kHubSourceMaxID ? SourceName(kBusSources, Msg.Arg2, 0, true)
                                                      : SourceName(kHubSources, Msg.Arg1, Msg.Arg2, false);
    // A nameless source (the device itself) yields an empty string rather than " ()".
    return name.empty() ? name : " (" + name + ")";
}

std::string GetEventText(const TQoEventMsg& Msg) {
    switch (Msg.Code) {
        case 6: return ArmingText(Msg, "Автоматическое взятие под охрану", "Взятие под охрану");
        case 7: return ArmingText(Msg, "Автоматическое снятие с охраны", "Снятие с охраны");
        case 39:
            // The key number spans two fields, Arg1 plus 256 times the first byte of Arg3. For
            // example, Arg1 = 10 and Arg3[0] = 2 give key 522.
            return "Проход через подсистему доступа #" + Num(Msg.Arg2) +
                   " (ключ: " + Num(Msg.Arg1 + 256u * Msg.Arg3[0]) + ")";
        default: break;
    }
    const TEventRow* row = FindEvent(Msg.Code);
    // Codes with no row, such as 36, get the hexadecimal "unknown" sentence.
    if (row == nullptr) return UnknownText(Msg.Code);
    switch (row->Kind) {
        case TTextKind::Plain: return row->Head;
        case TTextKind::Number: return Bracketed(row->Head, row->One, Num(Msg.Arg1));
        case TTextKind::LoopOrMask:
            return Msg.Arg1 > 0 ? Bracketed(row->Head, row->One, Num(Msg.Arg1))
                                : Bracketed(row->Head, row->Many, LoopMaskToText(Msg.Arg3));
        // Only tamper and peripheral-link codes use this kind, and the source text is appended
        // with no separator beyond its own leading space.
        case TTextKind::WithSource: return row->Head + GetEventSourceText(Msg);
    }
    // Reached only if Kind holds a value outside the four enumerators, since each listed kind
    // returns above.
    return UnknownText(Msg.Code);
}

std::vector<TQoEventMsg> ReadEventLogRecords(TQoStream& Stream) {
    // The count is taken from the size before reading, so a trailing partial record is never read;
    // a 50-byte stream gives 2 records.
    const std::uint64_t count = Stream.Size() / sizeof(TQoEventMsg);
    std::vector<TQoEventMsg> records;
    records.reserve(static_cast<std::size_t>(count));
    // Reading starts at 0 whatever position the caller left, and the reserve above is exact.
    Stream.SetPosition(0);
    for (std::uint64_t i = 0; i < count; ++i) records.push_back(ReadEventMsg(Stream));
    return records;
}
