/*
 * Checks four checksum routines on the string "123456789": the byte updaters UpdateCrc16 and
 * UpdateCrc8 and the char16_t text routines CalcCrc16Ccitt and CalcCrc8. It also checks two
 * properties. Appending a CRC16 to its own data drives the sum to zero, and ScrambleByte undoes
 * itself when it is given the same key and starting sum.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/QoCRC.h"
#include "core/QoCommon.h"

TEST(QoCRC, CheckValuesOfTheFourRoutines) {
    const std::string digits = "123456789";
    std::uint16_t crc16 = 0, crc8 = 0;
    for (char c : digits) {
        UpdateCrc16(static_cast<std::uint8_t>(c), crc16);
        UpdateCrc8(static_cast<std::uint8_t>(c), crc8);
    }
    EXPECT_EQ(crc16, 0x2189);
    EXPECT_EQ(crc8, 0xA1);
    const std::u16string text = u"123456789";
    EXPECT_EQ(CalcCrc16Ccitt(text.c_str(), 9), 0x31C3);
    EXPECT_EQ(CalcCrc8(text.c_str(), 9), 0x56);
}

TEST(QoCRC, TextChecksStopAtCountOrZeroAndUseTheLowByte) {
    const std::u16string text = u"123456789";
    // Count 4 and a text cut by a 0 unit after 4 give the same.
    const std::u16string cut(u"1234\0" u"56789", 10);
    // The text routines stop at the count or at the first zero unit, whichever comes first, so
    // large counts on the cut text match count 4.
    EXPECT_EQ(CalcCrc16Ccitt(text.c_str(), 4), CalcCrc16Ccitt(cut.c_str(), 100));
    EXPECT_EQ(CalcCrc8(text.c_str(), 4), CalcCrc8(cut.c_str(), 200));
    // A unit above 255 counts with its low byte only.
    const std::u16string high = {char16_t(0x0131), u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9'};
    // The low byte of 0x0131 is 0x31, the code of '1', so the result matches the plain text.
    EXPECT_EQ(CalcCrc16Ccitt(high.c_str(), 9), 0x31C3);
    // A null text and a zero count both give 0.
    EXPECT_EQ(CalcCrc16Ccitt(nullptr, 5), 0);
    EXPECT_EQ(CalcCrc8(text.c_str(), 0), 0);
}

TEST(QoCRC, Crc16RunOverItsOwnCheckBytesGivesZero) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : {0x12, 0x02, 0x03, 0x00, 0x01, 0xAA, 0x55}) UpdateCrc16(b, crc);
    const std::uint8_t lo = static_cast<std::uint8_t>(crc), hi = static_cast<std::uint8_t>(crc >> 8);
    // The low byte goes first and the high byte second; this order is what leaves zero.
    UpdateCrc16(lo, crc);
    UpdateCrc16(hi, crc);
    EXPECT_EQ(crc, 0);
}

TEST(QoCRC, ScramblingTwiceWithTheSameSumGivesTheByteBack) {
    for (int key = 0; key < 256; key += 17) {
        for (int value = 0; value < 256; value += 13) {
            // ScrambleByte updates the sum in place; both sums start equal, and they must end
            // equal so that both ends stay in step over a longer run.
            std::uint8_t sumA = 0xA5, sumB = 0xA5;
            const std::uint8_t scrambled = ScrambleByte(static_cast<std::uint8_t>(value), sumA,
                                                        static_cast<std::uint8_t>(key));
            EXPECT_EQ(ScrambleByte(scrambled, sumB, static_cast<std::uint8_t>(key)), value);
            EXPECT_EQ(sumA, sumB);
        }
    }
}
