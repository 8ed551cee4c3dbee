// Event texts and categories, from the 21 bytes of a record to its sentence.
#include "app/model/uEventDecode.h"
#include "core/QoStream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Both this ID and kVistorID are above 32. Records that carry them are therefore read as coming
// from a device with peripherals on its bus, not from a hub's log (IDs 0 to 32).
constexpr std::uint32_t kPanelID = 0x10000021;  // a record of a panel's own log
constexpr std::uint32_t kVistorID = 0x18000005;

// A record as a device's log delivers it: ID, date, code, three arguments,
// little-endian, 21 bytes.
TQoEventMsg Record(std::uint32_t id, std::uint8_t code, std::uint8_t arg1 = 0, std::uint8_t arg2 = 0,
                   TQoLoopMask loops = {}) {
    // The bytes follow the record's field order, and the 4-byte ID goes low byte first, so
    // 0x10000021 is laid down as 21 00 00 10.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    // The date is an 8-byte little-endian IEEE double. Seven zero bytes and a top byte of 0x40
    // make exactly 2.0, which RecordsOfALogStream reads back.
    for (int i = 0; i < 8; ++i) bytes.push_back(i == 7 ? 0x40 : 0);  // 2.0 (a date that is not looked at)
    // The code and its two arguments come next, then the loop mask. Since 4 + 8 + 3 = 15, the mask
    // gets 6 of the 21 bytes, which is 48 loops.
    bytes.insert(bytes.end(), {code, arg1, arg2});
    bytes.insert(bytes.end(), loops.begin(), loops.end());
    // Fails if TQoEventMsg is not the 21 bytes built here, so a change to the record layout shows
    // up before any text is compared.
    EXPECT_EQ(bytes.size(), sizeof(TQoEventMsg));
    TQoMemoryStream stream(std::move(bytes));
    // The record is decoded by ReadEventMsg, the same path a log stream takes, rather than being
    // filled in field by field.
    return ReadEventMsg(stream);
}

// One row of kTexts: the record's ID, code, two arguments and loop mask, and the exact sentence
// GetEventText must produce for them.
struct TextCase {
    std::uint32_t ID;
    std::uint8_t Code, Arg1, Arg2;
    TQoLoopMask Loops;
    const char* Text;
};

// Loops 1 and 2; loops 1, 5 and 17; every loop of bytes 0 and 5.
constexpr TQoLoopMask kLoops12{0x03};
// Loop n sits in bit (n-1) mod 8 of byte (n-1)/8. Here 0x11 in byte 0 sets bits 0 and 4 (loops 1
// and 5), and 0x01 in byte 2 sets bit 0 (loop 17).
constexpr TQoLoopMask kLoops1_5_17{0x11, 0x00, 0x01};
// 0x81 sets bits 0 and 7 of byte 0 (loops 1 and 8). 0x80 in byte 5 is bit 7, loop 5*8 + 8 = 48,
// the last loop a mask can hold.
constexpr TQoLoopMask kEdgeLoops{0x81, 0, 0, 0, 0, 0x80};

// Loop and zone codes come in pairs. A nonzero Arg1 names one loop or zone, while Arg1 0 prints
// the mask instead, and an empty mask prints as 0. For code 6, Arg1 0 gives the automatic form and
// Arg2 is not shown (9 in one row). For code 39 the key is Arg1 plus 256 times mask byte 0 (0x34 +
// 0x100 = 308), and Arg2 is the subsystem. Unknown codes print in hex, so 36 shows as 24 and 200
// as C8.
const TextCase kTexts[] = {
    {kPanelID, 1, 0, 0, {}, "Включение прибора"},
    {kPanelID, 2, 7, 7, kLoops12, "Горячий сбой прибора"},
    {kPanelID, 3, 0, 0, {}, "Отключение прибора"},
    {kPanelID, 4, 0, 0, {}, "Переход в режим программирования прибора"},
    {kPanelID, 5, 0, 0, {}, "Установка часов прибора"},
    {kPanelID, 6, 0, 0, {}, "Автоматическое взятие под охрану (шлейфы: 0)"},
    {kPanelID, 6, 0, 9, kLoops1_5_17, "Автоматическое взятие под охрану (шлейфы: 1,5,17)"},
    {kPanelID, 6, 3, 2, kLoops12, "Взятие под охрану (ключ: 3, зона: 2, шлейфы: 1,2)"},
    {kPanelID, 6, 255, 0, {}, "Взятие под охрану (ключ: 255, зона: 0, шлейфы: 0)"},
    {kPanelID, 7, 0, 0, kEdgeLoops, "Автоматическое снятие с охраны (шлейфы: 1,8,48)"},
    {kPanelID, 7, 12, 4, kLoops1_5_17, "Снятие с охраны (ключ: 12, зона: 4, шлейфы: 1,5,17)"},
    {kPanelID, 8, 17, 0, {}, "Предъявление ключа \"ГЗ\" (ключ: 17)"},
    {kPanelID, 9, 0, 0, {}, "Предъявление ключа \"Монтер\" (ключ: 0)"},
    {kPanelID, 10, 4, 0, kLoops12, "Неисправность - обрыв шлейфа (шлейф: 4)"},
    {kPanelID, 10, 0, 0, kLoops12, "Неисправность - обрыв шлейфа (шлейфы: 1,2)"},
    {kPanelID, 11, 48, 0, {}, "Неисправность - КЗ шлейфа (шлейф: 48)"},
    {kPanelID, 11, 0, 0, {}, "Неисправность - КЗ шлейфа (шлейфы: 0)"},
    {kPanelID, 12, 2, 0, {}, "Нормализация из неисправности (шлейф: 2)"},
    {kPanelID, 12, 0, 0, kLoops1_5_17, "Нормализация из неисправности (шлейфы: 1,5,17)"},
    {kPanelID, 13, 0, 0, {}, "Нет сети 220В"},
    {kPanelID, 14, 0, 0, {}, "Восстановление сети 220В"},
    {kPanelID, 15, 0, 0, {}, "Разряд АКБ"},
    {kPanelID, 16, 0, 0, {}, "Восстановление АКБ"},
    {kPanelID, 17, 1, 0, {}, "Сработка тревожного шлейфа (шлейф: 1)"},
    {kPanelID, 17, 0, 0, kEdgeLoops, "Сработка тревожного шлейфа (шлейфы: 1,8,48)"},
    {kPanelID, 18, 3, 0, {}, "Принуждение (зона: 3)"},
    {kPanelID, 18, 0, 0, kLoops12, "Принуждение (зоны: 1,2)"},
    {kPanelID, 19, 6, 0, {}, "Пожар (шлейф: 6)"},
    {kPanelID, 19, 0, 0, kLoops12, "Пожар (шлейфы: 1,2)"},
    {kPanelID, 20, 6, 0, {}, "Нормализация из пожара (шлейф: 6)"},
    {kPanelID, 20, 0, 0, kLoops12, "Нормализация из пожара (шлейфы: 1,2)"},
    {kPanelID, 21, 9, 0, {}, "Тревога - обрыв шлейфа (шлейф: 9)"},
    {kPanelID, 21, 0, 0, kLoops12, "Тревога - обрыв шлейфа (шлейфы: 1,2)"},
    {kPanelID, 22, 9, 0, {}, "Тревога - КЗ шлейфа (шлейф: 9)"},
    {kPanelID, 22, 0, 0, kLoops12, "Тревога - КЗ шлейфа (шлейфы: 1,2)"},
    {kPanelID, 23, 9, 0, {}, "Тревога - сработка датчика (шлейф: 9)"},
    {kPanelID, 23, 0, 0, kLoops12, "Тревога - сработка датчика (шлейфы: 1,2)"},
    {kPanelID, 24, 9, 0, {}, "Нормализация из тревоги (шлейф: 9)"},
    {kPanelID, 24, 0, 0, kLoops12, "Нормализация из тревоги (шлейфы: 1,2)"},
    {kPanelID, 25, 0, 0x21, {}, "Сработка тампера (клавиатура Kelda №2)"},
    {kPanelID, 25, 0, 0x10, {}, "Сработка тампера"},
    {kPanelID, 26, 0, 0x30, {}, "Нормализация тампера (модуль Mirta)"},
    {kPanelID, 27, 0, 0, {}, "Подбор ключа"},
    {kPanelID, 28, 0, 0x56, {}, "Связь с периферийным устройством потеряна (модуль Galvo №3)"},
    {5, 28, 0x60, 5, {}, "Связь с периферийным устройством потеряна (блок питания №5)"},
    {kPanelID, 29, 0, 0x50, {}, "Связь с периферийным устройством восстановлена (модуль Tessa №1)"},
    {kPanelID, 30, 5, 0, {}, "Верификация пожарного шлейфа (шлейф: 5)"},
    {kPanelID, 31, 2, 0, {}, "Запуск задержки активатора (активатор: 2)"},
    {kPanelID, 32, 28, 0, {}, "Включение активатора (активатор: 28)"},
    {kPanelID, 33, 1, 0, {}, "Выключение активатора (активатор: 1)"},
    {kPanelID, 34, 1, 0, {}, "Тревога сирены (сирена: 1)"},
    {kPanelID, 35, 2, 0, {}, "Нормализация сирены (сирена: 2)"},
    {kPanelID, 38, 0, 0, {}, "Обновление версии ПО прибора"},
    {kPanelID, 39, 0x34, 2, {0x01, 0xFF}, "Проход через подсистему доступа #2 (ключ: 308)"},
    {kPanelID, 39, 0xFF, 255, {0xFF}, "Проход через подсистему доступа #255 (ключ: 65535)"},
    {kPanelID, 40, 200, 0, {}, "Сбой контроллера (код: 200)"},
    {kPanelID, 41, 0, 0, {}, "Установка пароля прибора"},
    {kPanelID, 0, 0, 0, {}, "Неизвестное событие (код: 0)"},
    {kPanelID, 36, 1, 2, kLoops12, "Неизвестное событие (код: 24)"},
    {kPanelID, 37, 0, 0, {}, "Неизвестное событие (код: 25)"},
    {kPanelID, 42, 0, 0, {}, "Неизвестное событие (код: 2A)"},
    {kPanelID, 200, 0, 0, {}, "Неизвестное событие (код: C8)"},
    {kPanelID, 253, 0, 0, {}, "Неизвестное событие (код: FD)"},
};

// Compares every row's sentence, then requires at least one row for each code from 0 to 41, so a
// code in that range without a row fails here.
TEST(EventDecode, TextOfEveryCode) {
    std::set<int> seen;
    for (const TextCase& c : kTexts) {
        EXPECT_EQ(GetEventText(Record(c.ID, c.Code, c.Arg1, c.Arg2, c.Loops)), c.Text)
            << "code " << int(c.Code) << " arg1 " << int(c.Arg1);
        seen.insert(c.Code);
    }
    for (int code = 0; code <= 41; ++code) EXPECT_TRUE(seen.count(code)) << "no case for code " << code;
}

// Walks all 256 codes. Codes in alarm map to 1 and codes in fault to 2; code 6 maps to 3, code 7
// to 4 and code 39 to 5; every other code, unknown ones included, maps to 6.
TEST(EventDecode, CategoryOfEveryCode) {
    const std::set<int> alarm{17, 18, 19, 21, 22, 23, 25, 27, 34};
    const std::set<int> fault{2, 10, 11, 13, 15, 28, 30, 40};
    for (int code = 0; code <= 255; ++code) {
        int expected = 6;
        if (alarm.count(code)) expected = 1;
        else if (fault.count(code)) expected = 2;
        else if (code == 6) expected = 3;
        else if (code == 7) expected = 4;
        else if (code == 39) expected = 5;
        // The category hangs on the code alone, whatever the arguments.
        EXPECT_EQ(GetEventCategory(Record(kPanelID, static_cast<std::uint8_t>(code))), expected) << code;
        // The same code again, this time from a hub ID with nonzero arguments and the edge mask;
        // the category must not change.
        EXPECT_EQ(GetEventCategory(Record(3, static_cast<std::uint8_t>(code), 0x10, 3, kEdgeLoops)), expected) << code;
    }
    // The named link event constants are checked against the named category as well, apart from
    // the numeric table above.
    EXPECT_EQ(GetEventCategory(Record(0, kEventLinkRestored)), ecNotification);
    EXPECT_EQ(GetEventCategory(Record(0, kEventLinkLost)), ecNotification);
}

// An empty mask prints as 0. Set loops print in ascending order, joined by commas without spaces,
// and the full mask must list every loop from 1 to 48.
TEST(EventDecode, LoopMaskText) {
    EXPECT_EQ(LoopMaskToText({}), "0");
    EXPECT_EQ(LoopMaskToText(kLoops1_5_17), "1,5,17");
    TQoLoopMask all;
    all.fill(0xFF);
    std::string expected;
    // Builds 1,2,...,48 by putting the comma before every loop except the first.
    for (int loop = 1; loop <= 48; ++loop) expected += (loop > 1 ? "," : "") + std::to_string(loop);
    EXPECT_EQ(LoopMaskToText(all), expected);
    EXPECT_EQ(LoopMaskToText({0, 0, 0, 0, 0, 0x80}), "48");
}

// Every peripheral address of a device's bus (records whose ID is above 32).
TEST(EventDecode, SourceOnADevicesBus) {
    // Expected suffix for bus address Arg2. Addresses 0x00, 0x10, 0x18 and 0x60 add nothing.
    // Numbered ranges count from 1 at their first address, so 0x22 gives Kelda №3, and the two
    // Kelda-2 ranges both number 1 to 4. Six single addresses name modules, and any other address
    // is an unknown device.
    auto expected = [](int address) -> std::string {
        if (address == 0x00 || address == 0x10 || address == 0x18 || address == 0x60) return "";
        if (address >= 0x20 && address <= 0x23)
            return " (клавиатура Kelda №" + std::to_string(address - 0x20 + 1) + ")";
        if (address >= 0x24 && address <= 0x27)
            return " (клавиатура Kelda-2 №" + std::to_string(address - 0x24 + 1) + ")";
        if (address >= 0x28 && address <= 0x2B)
            return " (клавиатура Kelda-2 №" + std::to_string(address - 0x28 + 1) + ")";
        if (address >= 0x50 && address <= 0x53) return " (модуль Tessa №" + std::to_string(address - 0x50 + 1) + ")";
        if (address >= 0x54 && address <= 0x56) return " (модуль Galvo №" + std::to_string(address - 0x54 + 1) + ")";
        switch (address) {
            case 0x30: return " (модуль Mirta)";
            case 0x31: return " (модуль Sivra)";
            case 0x32: return " (модуль Dalma)";
            case 0x33: return " (модуль Sorel)";
            case 0x34: return " (модуль Fenta)";
            case 0x38: return " (модуль Norva)";
            default: return " (неизвестный прибор)";
        }
    };
    // 33 is the smallest device ID and 0xFFFFFFFF the largest, so together they bracket the panel
    // IDs.
    for (const std::uint32_t id : {33u, kPanelID, kVistorID, 0xFFFFFFFFu}) {
        for (int address = 0; address <= 255; ++address) {
            // Arg1 has no say here.
            const TQoEventMsg msg = Record(id, 25, 0x60, static_cast<std::uint8_t>(address));
            EXPECT_EQ(GetEventSourceText(msg), expected(address)) << id << " " << address;
        }
    }
    // 0x2C is one past the second Kelda-2 range and 0x2B is its last address, numbered 0x2B - 0x28
    // + 1 = 4.
    EXPECT_EQ(GetEventSourceText(Record(kPanelID, 28, 0, 0x2C)), " (неизвестный прибор)");
    EXPECT_EQ(GetEventSourceText(Record(kPanelID, 28, 0, 0x2B)), " (клавиатура Kelda-2 №4)");
}

// Every source kind of a hub's log (records whose ID is the hub's device
// number, 0 to 32).
TEST(EventDecode, SourceInAHubsLog) {
    // A source kind in a hub's log: the Arg1 value that selects it, its name, and whether Arg2 is
    // appended as its number.
    struct Kind {
        int Arg1;
        const char* Name;
        bool Numbered;
    };
    const Kind kinds[] = {
        {0x10, "прибор Pelna №", true},       {0x18, "прибор Vistor-K №", true},    {0x20, "клавиатура Kelda №", true},
        {0x24, "клавиатура Kelda-2 №", true}, {0x28, "клавиатура Kelda-2 №", true}, {0x30, "модуль Mirta", false},
        {0x31, "модуль Sivra", false},        {0x32, "модуль Dalma", false},        {0x33, "модуль Sorel", false},
        {0x34, "модуль Fenta", false},        {0x38, "модуль Norva", false},        {0x50, "модуль Tessa №", true},
        {0x54, "модуль Galvo №", true},       {0x60, "блок питания №", true},
    };
    // 0 and 32 are the two ends of the hub range, and 5 lies inside it.
    for (const std::uint32_t id : {0u, 5u, 32u}) {
        for (int arg1 = 0; arg1 <= 255; ++arg1) {
            // Numbered kinds print Arg2 as given, so 0 and 255 appear unchanged.
            for (const int number : {0, 7, 255}) {
                const TQoEventMsg msg = Record(id, 29, static_cast<std::uint8_t>(arg1),
                                               static_cast<std::uint8_t>(number));
                // Arg1 0 means no source. Any Arg1 not listed in kinds, including addresses inside
                // the bus ranges, is an unknown device.
                std::string expected = arg1 == 0 ? "" : " (неизвестный прибор)";
                for (const Kind& k : kinds)
                    if (k.Arg1 == arg1)
                        expected = std::string(" (") + k.Name + (k.Numbered ? std::to_string(number) : "") + ")";
                EXPECT_EQ(GetEventSourceText(msg), expected) << id << " " << arg1 << " " << number;
            }
        }
    }
    // In a hub's log the bus addresses mean nothing: Kelda and Tessa ranges
    // are single kinds there.
    EXPECT_EQ(GetEventSourceText(Record(1, 25, 0x21, 2)), " (неизвестный прибор)");
    EXPECT_EQ(GetEventSourceText(Record(1, 25, 0x51, 2)), " (неизвестный прибор)");
    // The suffix is joined to the event sentence; 0x18 selects the Vistor-K kind and 12 is its
    // number.
    EXPECT_EQ(GetEventText(Record(0, 26, 0x18, 12)), "Нормализация тампера (прибор Vistor-K №12)");
    // Arg1 0 in a hub's log leaves the sentence bare.
    EXPECT_EQ(GetEventText(Record(32, 25, 0, 0)), "Сработка тампера");
}

}  // namespace

namespace {

// Writes two whole records back to back, followed by three stray bytes; ReadEventLogRecords must
// return just the two, decoded in order.
TEST(EventDecode, RecordsOfALogStream) {
    TQoMemoryStream stream;
    const TQoEventMsg first = Record(kPanelID, 17, 3, 0, kLoops12);
    // ID 7 is a hub ID, so 0x60 in Arg1 selects the power unit and Arg2 5 is its number.
    const TQoEventMsg second = Record(7, 28, 0x60, 5);
    WriteEventMsg(stream, first);
    WriteEventMsg(stream, second);
    stream.WriteBuffer("\x01\x02\x03", 3);  // a partial last record is left out
    const std::vector<TQoEventMsg> records = ReadEventLogRecords(stream);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(GetEventText(records[0]), "Сработка тревожного шлейфа (шлейф: 3)");
    EXPECT_EQ(GetEventText(records[1]), "Связь с периферийным устройством потеряна (блок питания №5)");
    // The date written by Record survives a write and a read.
    EXPECT_EQ(double{records[1].Date}, 2.0);
    TQoMemoryStream empty;
    // An empty stream gives no records.
    EXPECT_TRUE(ReadEventLogRecords(empty).empty());
}

}  // namespace
